/* The exports of the server library TrovixServiceUtil, as the service host uses them. */
#ifndef TROVIX_SERVER_KOVEX_SERVICE_H
#define TROVIX_SERVER_KOVEX_SERVICE_H

#include <platform/services.h>
#include <platform/wintypes.h>

#define KOVEX_API extern "C" __attribute__((visibility("default")))

KOVEX_API SERVICE_STATUS ssStatus;
KOVEX_API SERVICE_STATUS_HANDLE sshStatusHandle;
KOVEX_API int bConsole;

KOVEX_API int KOVEX_ServiceStart(void);
KOVEX_API int KOVEX_ServiceStop(void);
KOVEX_API BOOL KOVEX_ReportStatusToSCMgr(DWORD currentState, DWORD exitCode, DWORD waitHint);
KOVEX_API void KOVEX_LastErrorLog(const char* text);
KOVEX_API int KOVEX_DisplayDialog(const char* text);

#endif
