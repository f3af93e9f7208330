// What the service host uses of the server library TrovixServiceUtil and of
// zavio32: the exported functions and data, nothing else.
#pragma once

#include <platform/services.h>
#include <platform/wintypes.h>

extern "C" {
int KOVEX_ServiceStart(void);
int KOVEX_ServiceStop(void);
BOOL KOVEX_ReportStatusToSCMgr(DWORD dwCurrentState, DWORD dwWin32ExitCode, DWORD dwWaitHint);
void KOVEX_LastErrorLog(const char* text);
int KOVEX_DisplayDialog(const char* text);
extern SERVICE_STATUS ssStatus;
extern SERVICE_STATUS_HANDLE sshStatusHandle;
extern int bConsole;

char* ZavLastErrorTextGetA(char* buffer, int32_t size);
}
