#include <qvcl/QMemOps.h>

#include <cstring>

namespace qvcl {
inline namespace QMemOps {

TECompare ecMem(const void* p1, const void* p2, std::int32_t count) {
  auto* a = static_cast<const std::uint8_t*>(p1);
  auto* b = static_cast<const std::uint8_t*>(p2);
  for (std::int32_t i = 0; i < count; ++i)
    if (a[i] != b[i]) return a[i] > b[i] ? cGreater : cLess;
  return cEqual;
}

void MemSet(void* p, std::int32_t count) {
  if (count > 0) std::memset(p, 0xFF, static_cast<std::size_t>(count));
}

std::int32_t caMemScanEqL(const void* p, std::int32_t count, std::uint8_t ch) {
  auto* b = static_cast<const std::uint8_t*>(p);
  for (std::int32_t i = 0; i < count; ++i)
    if (b[i] == ch) return i;
  return count;
}
std::int32_t caMemScanNeL(const void* p, std::int32_t count, std::uint8_t ch) {
  auto* b = static_cast<const std::uint8_t*>(p);
  for (std::int32_t i = 0; i < count; ++i)
    if (b[i] != ch) return i;
  return count;
}
std::int32_t caMemScanEqR(const void* p, std::int32_t count, std::uint8_t ch) {
  auto* b = static_cast<const std::uint8_t*>(p);
  for (std::int32_t i = count - 1; i >= 0; --i)
    if (b[i] == ch) return i;
  return -1;
}
std::int32_t caMemScanNeR(const void* p, std::int32_t count, std::uint8_t ch) {
  auto* b = static_cast<const std::uint8_t*>(p);
  for (std::int32_t i = count - 1; i >= 0; --i)
    if (b[i] != ch) return i;
  return -1;
}

}  // namespace QMemOps
}  // namespace qvcl
