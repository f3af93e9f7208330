/* Service control manager: the database of services, their start and stop,
   and the calls a service program makes to report to the manager. The manager
   is the scmd daemon of the system root; these calls reach it over its socket. */
#ifndef TROVIX_PLATFORM_SERVICES_H
#define TROVIX_PLATFORM_SERVICES_H

#include <platform/security.h>
#include <platform/wintypes.h>
#include <platform/winerror.h>

/* The two struct tags are only named here, so callers can pass these handles around but not look
   inside, and the compiler rejects a status handle where an SC_HANDLE is wanted. Manager and
   service handles share one type, however, so mixing those two up still compiles. */
typedef struct SC_HANDLE__* SC_HANDLE;
typedef SC_HANDLE* LPSC_HANDLE;
typedef struct SERVICE_STATUS_HANDLE__* SERVICE_STATUS_HANDLE;

#define SERVICES_ACTIVE_DATABASEA "ServicesActive"

/* Manager rights. */
#define SC_MANAGER_CONNECT 0x0001
#define SC_MANAGER_CREATE_SERVICE 0x0002
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004
#define SC_MANAGER_LOCK 0x0008
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020
/* The standard rights 0xF0000 plus the six manager bits, 0x01 to 0x20, which add up to 0x3F. It is
   a literal, so a new right must be added here by hand. */
#define SC_MANAGER_ALL_ACCESS 0xF003F

/* Service rights. */
#define SERVICE_QUERY_CONFIG 0x0001
/* The same bit means something else on a manager handle, where 0x0002 is the right to create
   services. A mask can only be read together with the kind of handle it belongs to. */
#define SERVICE_CHANGE_CONFIG 0x0002
#define SERVICE_QUERY_STATUS 0x0004
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008
#define SERVICE_START 0x0010
#define SERVICE_STOP 0x0020
#define SERVICE_PAUSE_CONTINUE 0x0040
#define SERVICE_INTERROGATE 0x0080
#define SERVICE_USER_DEFINED_CONTROL 0x0100
#define SERVICE_ALL_ACCESS 0xF01FF

/* Types, start types, error control. */
#define SERVICE_KERNEL_DRIVER 0x00000001
#define SERVICE_FILE_SYSTEM_DRIVER 0x00000002
#define SERVICE_WIN32_OWN_PROCESS 0x00000010
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020
/* A flag added to one of the two Win32 process types, as in 0x10 | 0x100 = 0x110, so test the type
   by its bits rather than by equality. */
#define SERVICE_INTERACTIVE_PROCESS 0x00000100
/* Start types are consecutive numbers, not bits. Compare them with ==, since demand start (3) &
   auto start (2) is not zero. */
#define SERVICE_BOOT_START 0x00000000
#define SERVICE_SYSTEM_START 0x00000001
#define SERVICE_AUTO_START 0x00000002
#define SERVICE_DEMAND_START 0x00000003
#define SERVICE_DISABLED 0x00000004
#define SERVICE_ERROR_IGNORE 0x00000000
#define SERVICE_ERROR_NORMAL 0x00000001
#define SERVICE_ERROR_SEVERE 0x00000002
#define SERVICE_ERROR_CRITICAL 0x00000003
/* Leaves a numeric setting as it is in ChangeServiceConfigA. Zero could not serve, because it is
   already boot start and ignore-errors. */
#define SERVICE_NO_CHANGE 0xFFFFFFFF

/* States. */
#define SERVICE_STOPPED 0x00000001
#define SERVICE_START_PENDING 0x00000002
#define SERVICE_STOP_PENDING 0x00000003
#define SERVICE_RUNNING 0x00000004
#define SERVICE_CONTINUE_PENDING 0x00000005
#define SERVICE_PAUSE_PENDING 0x00000006
#define SERVICE_PAUSED 0x00000007

/* Controls and the controls a service accepts. */
#define SERVICE_CONTROL_STOP 0x00000001
#define SERVICE_CONTROL_PAUSE 0x00000002
#define SERVICE_CONTROL_CONTINUE 0x00000003
#define SERVICE_CONTROL_INTERROGATE 0x00000004
#define SERVICE_CONTROL_SHUTDOWN 0x00000005
/* Accepted controls form a bit mask numbered apart from the control codes above. Accepting stop
   and shutdown gives 1 | 4 = 5, which as a control code would be shutdown alone; pause and
   continue share one bit. */
#define SERVICE_ACCEPT_STOP 0x00000001
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004

#define SC_STATUS_PROCESS_INFO 0
#define SERVICE_CONFIG_DESCRIPTION 1

typedef struct _SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  /* By the Win32 convention this counts only when dwWin32ExitCode is ERROR_SERVICE_SPECIFIC_ERROR. */
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

/* The first seven fields repeat SERVICE_STATUS in the same order and with the same types. Keep
   both in step, so that code can copy the common part field by field or as a block. */
typedef struct _SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
} SERVICE_STATUS_PROCESS, *LPSERVICE_STATUS_PROCESS;

typedef struct _QUERY_SERVICE_CONFIGA {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPSTR lpBinaryPathName;
  LPSTR lpLoadOrderGroup;
  DWORD dwTagId;
  /* By the Win32 convention, several names in a row, each ending in a null, with one more null
     after the last: "A\0B\0\0". Ordinary string functions see only the first name. */
  LPSTR lpDependencies;
  LPSTR lpServiceStartName;
  LPSTR lpDisplayName;
} QUERY_SERVICE_CONFIGA, *LPQUERY_SERVICE_CONFIGA;

typedef struct _SERVICE_DESCRIPTIONA {
  LPSTR lpDescription;
} SERVICE_DESCRIPTIONA, *LPSERVICE_DESCRIPTIONA;

typedef void (*LPSERVICE_MAIN_FUNCTIONA)(DWORD dwNumServicesArgs, LPSTR* lpServiceArgVectors);
typedef void (*LPHANDLER_FUNCTION)(DWORD dwControl);
/* Unlike the plain handler, this one returns a result and receives the lpContext given at
   registration, so it can reach its state without globals. */
typedef DWORD (*LPHANDLER_FUNCTION_EX)(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData, LPVOID lpContext);

/* The dispatcher is given no count, so a table must end with an entry whose two members are null. */
typedef struct _SERVICE_TABLE_ENTRYA {
  LPSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
} SERVICE_TABLE_ENTRYA, *LPSERVICE_TABLE_ENTRYA;

/* The manager and its database. lpMachineName: NULL, "" or the local computer. */
TROVIX_PLATFORM_API SC_HANDLE OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess);
TROVIX_PLATFORM_API SC_HANDLE CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName,
                                             DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                             DWORD dwErrorControl, LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup,
                                             LPDWORD lpdwTagId, LPCSTR lpDependencies, LPCSTR lpServiceStartName,
                                             LPCSTR lpPassword);
TROVIX_PLATFORM_API SC_HANDLE OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess);
TROVIX_PLATFORM_API BOOL ChangeServiceConfigA(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType,
                                              DWORD dwErrorControl, LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup,
                                              LPDWORD lpdwTagId, LPCSTR lpDependencies, LPCSTR lpServiceStartName,
                                              LPCSTR lpPassword, LPCSTR lpDisplayName);
TROVIX_PLATFORM_API BOOL ChangeServiceConfig2A(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo);
/* The buffer is untyped, and dwInfoLevel decides its layout: SERVICE_DESCRIPTIONA for
   SERVICE_CONFIG_DESCRIPTION. The strings need room beyond the structure itself, hence the needed
   size that comes back through pcbBytesNeeded. */
TROVIX_PLATFORM_API BOOL QueryServiceConfig2A(SC_HANDLE hService, DWORD dwInfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                                              LPDWORD pcbBytesNeeded);
/* No state comes back from here, so a caller that needs the service running has to ask
   QueryServiceStatus until the state leaves SERVICE_START_PENDING. */
TROVIX_PLATFORM_API BOOL StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors);
TROVIX_PLATFORM_API BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);
TROVIX_PLATFORM_API BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);
TROVIX_PLATFORM_API BOOL QueryServiceStatusEx(SC_HANDLE hService, DWORD InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                                              LPDWORD pcbBytesNeeded);
TROVIX_PLATFORM_API BOOL QueryServiceConfigA(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGA lpServiceConfig,
                                             DWORD cbBufSize, LPDWORD pcbBytesNeeded);
/* Win32 asks for the DELETE right (0x10000) on the handle, which SERVICE_ALL_ACCESS (0xF01FF)
   includes. The handle must still be closed afterwards. */
TROVIX_PLATFORM_API BOOL DeleteService(SC_HANDLE hService);
/* A service's access list decides who may open it with which rights; without
   one, administrators may do everything and everyone may read. */
TROVIX_PLATFORM_API BOOL SetServiceObjectSecurity(SC_HANDLE hService, SECURITY_INFORMATION dwSecurityInformation,
                                                  PSECURITY_DESCRIPTOR lpSecurityDescriptor);
/* The caller supplies the buffer here, unlike GetSecurityInfo, whose descriptor is allocated and
   released with LocalFree. */
TROVIX_PLATFORM_API BOOL QueryServiceObjectSecurity(SC_HANDLE hService, SECURITY_INFORMATION dwSecurityInformation,
                                                    PSECURITY_DESCRIPTOR lpSecurityDescriptor, DWORD cbBufSize,
                                                    LPDWORD pcbBytesNeeded);
/* Takes manager and service handles alike; CloseHandle is not the call for them. */
TROVIX_PLATFORM_API BOOL CloseServiceHandle(SC_HANDLE hSCObject);

/* The service program's side. The dispatcher answers 1063 in a program that
   the manager did not start. */
TROVIX_PLATFORM_API BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable);
/* Called from the service's main function, which the dispatcher runs, and before the first
   SetServiceStatus, since that call needs the handle returned here. */
TROVIX_PLATFORM_API SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR lpServiceName,
                                                                      LPHANDLER_FUNCTION lpHandlerProc);
TROVIX_PLATFORM_API SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR lpServiceName,
                                                                        LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                                        LPVOID lpContext);
TROVIX_PLATFORM_API BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);

#endif
