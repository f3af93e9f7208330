// Integer arithmetic with defined rounding and saturation.
#pragma once

#include <qvcl/QKernel.h>

namespace qvcl {
inline namespace QIntUtil {

std::uint32_t dwPo2(std::uint8_t n);
std::uint32_t dwMultW(std::uint16_t a, std::uint16_t b);
std::int32_t lMultSI(std::int16_t a, std::int16_t b);
std::uint32_t dwAverageMinus(std::uint32_t a, std::uint32_t b);
std::uint32_t dwAveragePlus(std::uint32_t a, std::uint32_t b);
std::int32_t iAverageMinus(std::int32_t a, std::int32_t b);
std::int32_t iAveragePlus(std::int32_t a, std::int32_t b);
inline std::uint32_t dwMin(std::uint32_t a, std::uint32_t b) { return a < b ? a : b; }
inline std::uint32_t dwMax(std::uint32_t a, std::uint32_t b) { return a > b ? a : b; }
inline std::int32_t lMin(std::int32_t a, std::int32_t b) { return a < b ? a : b; }
inline std::int32_t lMax(std::int32_t a, std::int32_t b) { return a > b ? a : b; }
inline std::int32_t iMin(std::int32_t a, std::int32_t b) { return a < b ? a : b; }
inline std::int32_t iMax(std::int32_t a, std::int32_t b) { return a > b ? a : b; }
inline bool bRangeDW(std::uint32_t x, std::uint32_t lo, std::uint32_t hi) { return lo <= x && x <= hi; }
inline bool bRangeI(std::int32_t x, std::int32_t lo, std::int32_t hi) { return lo <= x && x <= hi; }
std::int32_t iAdd(std::int32_t a, std::int32_t b);
std::int32_t iSub(std::int32_t a, std::int32_t b);
std::int32_t iNeg(std::int32_t a);
// A*B/C rounded to nearest, halves upward; EDivByZero for C = 0 or a quotient beyond 32 bits.
std::int32_t iScale(std::int32_t a, std::int32_t b, std::int32_t c);
void RatioSetI(std::int32_t& num, std::int32_t& den, long double x);

}  // namespace QIntUtil
}  // namespace qvcl
