/* Why a call of the client library failed. A failing call stores its code as
   the calling thread's last error: GetLastError answers it, ZavLastErrorTextGetA
   gives its text, and SetLastError sets it (to 0 before a call whose failure
   is told by the last error alone). The codes' names (ZAV_E_..., ZAV_W_...)
   come from the library's message table. Plain C; link libplatform, which has
   GetLastError and SetLastError (pkg-config's "zavio32" lists it). */
#ifndef ZAVIO32_ERRORS_H
#define ZAVIO32_ERRORS_H

#include <stdint.h>

typedef uint32_t DWORD;

#include <zavio32_messages.h>

#ifdef __cplusplus
extern "C" {
#endif

DWORD GetLastError(void);
void SetLastError(DWORD dwErrCode);

#ifdef __cplusplus
}
#endif

#endif
