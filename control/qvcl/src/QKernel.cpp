#include <qvcl/QKernel.h>

#include <cstring>

namespace qvcl {
inline namespace QKernel {

const AnsiString sNil;

void MemClear(void* p, std::int32_t count) {
  if (count > 0) std::memset(p, 0, static_cast<std::size_t>(count));
}

}  // namespace QKernel
}  // namespace qvcl
