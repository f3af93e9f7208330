/* The exports of the server library TrovixServiceUtil, as the service host uses them. */
#ifndef TROVIX_SERVER_KOVEX_SERVICE_H
#define TROVIX_SERVER_KOVEX_SERVICE_H

#include <platform/wintypes.h>

#define KOVEX_API extern "C" __attribute__((visibility("default")))

/* The service status record of the service control manager's interface. */
#ifndef TROVIX_SERVICE_STATUS_DEFINED
#define TROVIX_SERVICE_STATUS_DEFINED
typedef struct _SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;
typedef void* SERVICE_STATUS_HANDLE;
#endif

KOVEX_API SERVICE_STATUS ssStatus;
KOVEX_API SERVICE_STATUS_HANDLE sshStatusHandle;
KOVEX_API int bConsole;

KOVEX_API int KOVEX_ServiceStart(void);
KOVEX_API int KOVEX_ServiceStop(void);
KOVEX_API BOOL KOVEX_ReportStatusToSCMgr(DWORD currentState, DWORD exitCode, DWORD waitHint);
KOVEX_API void KOVEX_LastErrorLog(const char* text);
KOVEX_API int KOVEX_DisplayDialog(const char* text);

/* The status report of the service control manager; the host's layer provides it. */
extern "C" BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) __attribute__((weak));

#endif
