// Byte-block compare, fill and scans.
#pragma once

#include <qvcl/QKernel.h>

namespace qvcl {
inline namespace QMemOps {

TECompare ecMem(const void* p1, const void* p2, std::int32_t count);
void MemSet(void* p, std::int32_t count);
std::int32_t caMemScanEqL(const void* p, std::int32_t count, std::uint8_t ch);
std::int32_t caMemScanNeL(const void* p, std::int32_t count, std::uint8_t ch);
std::int32_t caMemScanEqR(const void* p, std::int32_t count, std::uint8_t ch);
std::int32_t caMemScanNeR(const void* p, std::int32_t count, std::uint8_t ch);

}  // namespace QMemOps
}  // namespace qvcl
