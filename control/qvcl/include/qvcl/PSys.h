// Byte moves, powers of ten and byte scans with a signed direction.
#pragma once

#include <qvcl/QKernel.h>

namespace qvcl {
inline namespace PSys {

void MoveLeft(const void* src, void* dst, std::uint16_t count);
void MoveRight(const void* src, void* dst, std::uint16_t count);
long double PwrOfTen(std::int32_t n);
// Count >= 0 scans forward and answers 0.. or Count; Count < 0 scans backward and answers 0, -1, .. or Count.
std::int32_t ScanEq(std::int32_t count, std::uint8_t ch, const void* p);
std::int32_t ScanNe(std::int32_t count, std::uint8_t ch, const void* p);

}  // namespace PSys
}  // namespace qvcl
