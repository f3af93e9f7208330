// System error texts and the operating-system error exception.
#pragma once

#include <vcl/System.h>

#include <platform/wintypes.h>

namespace vcl {
inline namespace SysUtils {

// The system's message text for an error code.
AnsiString SysErrorMessage(DWORD code);
// Raises EOSError for the calling thread's last error; its text is the system message.
[[noreturn]] void RaiseLastOSError();
[[noreturn]] void RaiseLastOSError(DWORD code);

}  // namespace SysUtils
}  // namespace vcl
