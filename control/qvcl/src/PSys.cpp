#include <qvcl/PSys.h>

#include <cmath>
#include <cstring>

namespace qvcl {
inline namespace PSys {

void MoveLeft(const void* src, void* dst, std::uint16_t count) { std::memmove(dst, src, count); }
void MoveRight(const void* src, void* dst, std::uint16_t count) { std::memmove(dst, src, count); }

long double PwrOfTen(std::int32_t n) { return std::exp(static_cast<long double>(n) * std::log(10.0L)); }

template <bool Equal>
static std::int32_t Scan(std::int32_t count, std::uint8_t ch, const void* p) {
  auto* b = static_cast<const std::uint8_t*>(p);
  if (count >= 0) {
    for (std::int32_t i = 0; i < count; ++i)
      if ((b[i] == ch) == Equal) return i;
    return count;
  }
  for (std::int32_t i = 0; i > count; --i)
    if ((b[i] == ch) == Equal) return i;
  return count;
}

std::int32_t ScanEq(std::int32_t count, std::uint8_t ch, const void* p) { return Scan<true>(count, ch, p); }
std::int32_t ScanNe(std::int32_t count, std::uint8_t ch, const void* p) { return Scan<false>(count, ch, p); }

}  // namespace PSys
}  // namespace qvcl
