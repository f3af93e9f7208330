// Appending number writers: each appends to the text passed by reference.
#pragma once

#include <qvcl/QKernel.h>

namespace qvcl {
inline namespace QStrInt {

void TsBits(std::uint32_t value, std::int32_t count, AnsiString& s);
void TsHex(std::uint32_t value, std::int32_t digits, AnsiString& s);
inline void TsHexB(std::uint8_t v, AnsiString& s) { TsHex(v, 2, s); }
inline void TsHexW(std::uint16_t v, AnsiString& s) { TsHex(v, 4, s); }
inline void TsHexL(std::uint32_t v, AnsiString& s) { TsHex(v, 8, s); }
inline void TsPointer(std::uint32_t v, AnsiString& s) { TsHexL(v, s); }
void TsCharHex(char c, AnsiString& s);

}  // namespace QStrInt
}  // namespace qvcl
