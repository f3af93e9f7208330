#include <qvcl/QIntUtil.h>

#include <cmath>
#include <limits>

namespace qvcl {
inline namespace QIntUtil {

std::uint32_t dwPo2(std::uint8_t n) { return 1u << (n % 32); }
std::uint32_t dwMultW(std::uint16_t a, std::uint16_t b) { return std::uint32_t(a) * b; }
std::int32_t lMultSI(std::int16_t a, std::int16_t b) { return std::int32_t(a) * b; }

std::uint32_t dwAverageMinus(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>((std::uint64_t(a) + b) >> 1);
}
std::uint32_t dwAveragePlus(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>((std::uint64_t(a) + b + 1) >> 1);
}
// Arithmetic shifts of the 33-bit sum round toward minus infinity.
std::int32_t iAverageMinus(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>((std::int64_t(a) + b) >> 1);
}
std::int32_t iAveragePlus(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>((std::int64_t(a) + b + 1) >> 1);
}

static std::int32_t Saturate(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}
std::int32_t iAdd(std::int32_t a, std::int32_t b) { return Saturate(std::int64_t(a) + b); }
std::int32_t iSub(std::int32_t a, std::int32_t b) { return Saturate(std::int64_t(a) - b); }
std::int32_t iNeg(std::int32_t a) { return Saturate(-std::int64_t(a)); }

std::int32_t iScale(std::int32_t a, std::int32_t b, std::int32_t c) {
  if (c == 0) throw EDivByZero("Division by zero");
  std::int64_t p = std::int64_t(a) * b;
  std::int64_t d = c;
  if (d < 0) {  // same rounding for a negative divisor
    p = -p;
    d = -d;
  }
  if (p >= 0) p += d >> 1;
  else p -= (d - 1) >> 1;
  std::int64_t q = p / d;
  if (q > std::numeric_limits<std::int32_t>::max() || q < std::numeric_limits<std::int32_t>::min())
    throw EDivByZero("Division by zero");
  return static_cast<std::int32_t>(q);
}

void RatioSetI(std::int32_t& num, std::int32_t& den, long double x) {
  den = 1000000000;
  while (std::fabs(x) / (1000000000.0L / den) > 2.0L && den > 1) den /= 10;
  num = static_cast<std::int32_t>(std::llrintl(den * x));
}

}  // namespace QIntUtil
}  // namespace qvcl
