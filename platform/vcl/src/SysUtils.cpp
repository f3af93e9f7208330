#include <vcl/SysUtils.h>

#include <platform/kernel.h>
#include <platform/message.h>

namespace vcl {
inline namespace SysUtils {

AnsiString SysErrorMessage(DWORD code) {
  char buffer[1024];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                           nullptr, code, 0, buffer, sizeof buffer, nullptr);
  AnsiString text(buffer, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text;
}

void RaiseLastOSError() { RaiseLastOSError(GetLastError()); }

void RaiseLastOSError(DWORD code) {
  AnsiString text = SysErrorMessage(code);
  if (text.empty()) text = Format("System Error.  Code: %u", static_cast<unsigned>(code));
  throw EOSError(text, code);
}

}  // namespace SysUtils
}  // namespace vcl
