/* Device installation services: the device-interface enumeration the system
   uses to find its board devices. */
#ifndef TROVIX_PLATFORM_SETUPAPI_H
#define TROVIX_PLATFORM_SETUPAPI_H

#include <platform/wintypes.h>

typedef PVOID HDEVINFO;

#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

#define SPINT_ACTIVE 0x00000001
#define SPINT_DEFAULT 0x00000002
#define SPINT_REMOVED 0x00000004

typedef struct _SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  DWORD cbSize; /* sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A): 8 */
  CHAR DevicePath[ANYSIZE_ARRAY];
} SP_DEVICE_INTERFACE_DETAIL_DATA_A, *PSP_DEVICE_INTERFACE_DETAIL_DATA_A;

TROVIX_PLATFORM_API HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent,
                                                  DWORD Flags);
TROVIX_PLATFORM_API BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                     const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                                     PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
TROVIX_PLATFORM_API BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet,
                                                          PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                                          DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                          PSP_DEVINFO_DATA DeviceInfoData);
TROVIX_PLATFORM_API BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

/* The class key of a device setup class, SYSTEM\CurrentControlSet\Control\Class\{guid}; it exists
   once the class is installed. INVALID_HANDLE_VALUE with ERROR_INVALID_CLASS when it does not. */
#define ERROR_INVALID_CLASS 0xE0000209u
TROVIX_PLATFORM_API HKEY SetupDiOpenClassRegKey(const GUID* ClassGuid, REGSAM samDesired);

/* The driver store: INF files copied to the windows folder's Inf\oemNN.inf, each
   with a oemNN.PNF beside it that records the folder it came from. */
#define SPOST_NONE 0
#define SPOST_PATH 1
#define SPOST_URL 2
#define SP_COPY_REPLACEONLY 0x0000002
#define SP_COPY_NOOVERWRITE 0x0000008
#define SUOI_FORCEDELETE 0x00000001
TROVIX_PLATFORM_API BOOL SetupCopyOEMInfA(PCSTR SourceInfFileName, PCSTR OEMSourceMediaLocation,
                                          DWORD OEMSourceMediaType, DWORD CopyStyle, PSTR DestinationInfFileName,
                                          DWORD DestinationInfFileNameSize, PDWORD RequiredSize,
                                          PSTR* DestinationInfFileNameComponent);
TROVIX_PLATFORM_API BOOL SetupUninstallOEMInfA(PCSTR InfFileName, DWORD Flags, PVOID Reserved);


/* Device information elements: the device nodes of SYSTEM\CurrentControlSet\Enum,
   which stay when a board is unplugged. A set of a setup class lists the nodes of
   that class, a set with an enumerator ("PCI", "USB") the nodes below it, either
   only the present ones with DIGCF_PRESENT. */
TROVIX_PLATFORM_API BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                               PSP_DEVINFO_DATA DeviceInfoData);
#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_SERVICE 0x00000004
#define SPDRP_CLASSGUID 0x00000008
#define SPDRP_DRIVER 0x00000009
#define SPDRP_CONFIGFLAGS 0x0000000A
#define CONFIGFLAG_DISABLED 0x00000001
#define CONFIGFLAG_REINSTALL 0x00000020
TROVIX_PLATFORM_API BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                           DWORD Property, PDWORD PropertyRegDataType,
                                                           PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                                           PDWORD RequiredSize);
TROVIX_PLATFORM_API BOOL SetupDiSetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                           DWORD Property, const BYTE* PropertyBuffer,
                                                           DWORD PropertyBufferSize);
/* Installation functions the class installers and co-installers are called with. */
typedef UINT DI_FUNCTION;
#define DIF_SELECTDEVICE 0x01
#define DIF_INSTALLDEVICE 0x02
#define DIF_REMOVE 0x05
#define DIF_SELECTBESTCOMPATDRV 0x17
#define DIF_ALLOW_INSTALL 0x18
#define DIF_INSTALLDEVICEFILES 0x15
#define DIF_PROPERTYCHANGE 0x12
#define DIF_REGISTER_COINSTALLERS 0x22
#define DIF_INSTALLINTERFACES 0x20
#define DIF_NEWDEVICEWIZARD_FINISHINSTALL 0x1E
#define DIF_FINISHINSTALL_ACTION 0x2A
#define ERROR_DI_DO_DEFAULT 0xE000020Eu
#define ERROR_NO_SUCH_DEVINST 0xE000020Bu
#define ERROR_DEVICE_INTERFACE_ACTIVE 0xE000021Bu
#define ERROR_NO_DRIVER_SELECTED 0xE0000203u
#define ERROR_INVALID_CLASS_INSTALLER 0xE000020Du
#define ERROR_DI_BAD_PATH 0xE0000214u
#define ERROR_DRIVER_PACKAGE_NOT_IN_STORE 0xE0000302u
#define ERROR_IN_WOW64 0xE0000235u
#define ERROR_NO_CLASSINSTALL_PARAMS 0xE0000215u
typedef struct _SP_CLASSINSTALL_HEADER {
  DWORD cbSize;
  DI_FUNCTION InstallFunction;
} SP_CLASSINSTALL_HEADER, *PSP_CLASSINSTALL_HEADER;
#define DICS_ENABLE 0x00000001
#define DICS_DISABLE 0x00000002
#define DICS_FLAG_GLOBAL 0x00000001
#define DICS_FLAG_CONFIGSPECIFIC 0x00000002
#define DI_REMOVEDEVICE_GLOBAL 0x00000001
typedef struct _SP_PROPCHANGE_PARAMS {
  SP_CLASSINSTALL_HEADER ClassInstallHeader;
  DWORD StateChange;
  DWORD Scope;
  DWORD HwProfile;
} SP_PROPCHANGE_PARAMS, *PSP_PROPCHANGE_PARAMS;
typedef struct _SP_REMOVEDEVICE_PARAMS {
  SP_CLASSINSTALL_HEADER ClassInstallHeader;
  DWORD Scope;
  DWORD HwProfile;
} SP_REMOVEDEVICE_PARAMS, *PSP_REMOVEDEVICE_PARAMS;
TROVIX_PLATFORM_API BOOL SetupDiSetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                       PSP_CLASSINSTALL_HEADER ClassInstallParams,
                                                       DWORD ClassInstallParamsSize);
/* The class install parameters set for an element (the new-device wizard's
   pages while DIF_NEWDEVICEWIZARD_FINISHINSTALL runs). */
TROVIX_PLATFORM_API BOOL SetupDiGetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                       PSP_CLASSINSTALL_HEADER ClassInstallParams,
                                                       DWORD ClassInstallParamsSize, PDWORD RequiredSize);

/* A wizard page (platform/prsht.h). */
typedef struct _TROVIX_PROPSHEETPAGE* HPROPSHEETPAGE;
#define MAX_INSTALLWIZARD_DYNAPAGES 20
#define NDW_INSTALLFLAG_NEEDRESTART 0x00000002
typedef struct _SP_NEWDEVICEWIZARD_DATA {
  SP_CLASSINSTALL_HEADER ClassInstallHeader;
  DWORD Flags;
  HPROPSHEETPAGE DynamicPages[MAX_INSTALLWIZARD_DYNAPAGES];
  DWORD NumDynamicPages;
  HWND hwndWizardDlg;
} SP_NEWDEVICEWIZARD_DATA, *PSP_NEWDEVICEWIZARD_DATA;

/* Carries out the state change or removal set by SetupDiSetClassInstallParamsA. */
TROVIX_PLATFORM_API BOOL SetupDiChangeState(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData);
TROVIX_PLATFORM_API BOOL SetupDiRemoveDevice(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData);
TROVIX_PLATFORM_API BOOL SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                                   PSP_DEVINFO_DATA DeviceInfoData);
/* Removes an interface's registration; an active interface cannot be removed. */
TROVIX_PLATFORM_API BOOL SetupDiRemoveDeviceInterface(HDEVINFO DeviceInfoSet,
                                                      PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
/* Installs a device setup class from an INF's Version section (Class, ClassGuid):
   the class key is made and owned by SYSTEM. */
#define DI_QUIETINSTALL 0x00800000
TROVIX_PLATFORM_API BOOL SetupDiInstallClassA(HWND hwndParent, PCSTR InfFileName, DWORD Flags, PVOID FileQueue);
/* Asks whether to restart now; the answer comes from TROVIX_PROMPT_REBOOT ("yes": restart wanted). */
#define SPFILEQ_REBOOT_RECOMMENDED 0x00000002
#define SPFILEQ_REBOOT_IN_PROGRESS 0x00000004
TROVIX_PLATFORM_API INT SetupPromptReboot(PVOID FileQueue, HWND Owner, BOOL ScanOnly);

/* Configuration manager: a node's status and re-enumeration. DevInst values
   come from SP_DEVINFO_DATA or CM_Locate_DevNodeA. */
typedef DWORD DEVINST, *PDEVINST;
typedef DWORD CONFIGRET;
#define CR_SUCCESS 0x00000000
#define CR_FAILURE 0x00000013
#define CR_INVALID_DEVNODE 0x00000005
#define CR_NO_SUCH_DEVNODE 0x0000000D
#define CR_ACCESS_DENIED 0x00000033
#define DN_STARTED 0x00000008
#define DN_DISABLEABLE 0x00002000
#define DN_HAS_PROBLEM 0x00000400
#define CM_PROB_FAILED_START 0x0000000A
#define CM_PROB_DISABLED 0x00000016
#define CM_PROB_FAILED_INSTALL 0x0000001C
#define CM_LOCATE_DEVNODE_NORMAL 0x00000000
#define CM_REENUMERATE_SYNCHRONOUS 0x00000001
TROVIX_PLATFORM_API CONFIGRET CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst,
                                                    ULONG ulFlags);
TROVIX_PLATFORM_API CONFIGRET CM_Locate_DevNodeA(PDEVINST pdnDevInst, const char* pDeviceID, ULONG ulFlags);
TROVIX_PLATFORM_API CONFIGRET CM_Reenumerate_DevNode(DEVINST dnDevInst, ULONG ulFlags);

/* Driver packages (difxapi): removes a stored package and the driver from the
   devices that use it. */
#define DRIVER_PACKAGE_DELETE_FILES 0x00000020
#define DRIVER_PACKAGE_FORCE 0x00000004
TROVIX_PLATFORM_API DWORD DriverPackageUninstallA(PCSTR DriverPackageInfPath, DWORD Flags, PVOID pInstallerInfo,
                                                  BOOL* pNeedReboot);

/* INF files. Field 0 of a line is its key; fields 1.. follow the '='. %name%
   is replaced from the Strings section. */
typedef PVOID HINF;
typedef struct _INFCONTEXT {
  PVOID Inf;
  PVOID CurrentInf;
  UINT Section;
  UINT Line;
} INFCONTEXT, *PINFCONTEXT;
#define INF_STYLE_WIN4 0x00000002
#define ERROR_SECTION_NOT_FOUND 0xE0000101u
#define ERROR_LINE_NOT_FOUND 0xE0000102u
#define SRCINFO_PATH 1
#define SRCINFO_TAGFILE 2
#define SRCINFO_DESCRIPTION 3
TROVIX_PLATFORM_API HINF SetupOpenInfFileA(PCSTR FileName, PCSTR InfClass, DWORD InfStyle, PUINT ErrorLine);
TROVIX_PLATFORM_API void SetupCloseInfFile(HINF InfHandle);
TROVIX_PLATFORM_API BOOL SetupFindFirstLineA(HINF InfHandle, PCSTR Section, PCSTR Key, PINFCONTEXT Context);
TROVIX_PLATFORM_API BOOL SetupFindNextLine(PINFCONTEXT ContextIn, PINFCONTEXT ContextOut);
TROVIX_PLATFORM_API DWORD SetupGetFieldCount(PINFCONTEXT Context);
TROVIX_PLATFORM_API BOOL SetupGetStringFieldA(PINFCONTEXT Context, DWORD FieldIndex, PSTR ReturnBuffer,
                                              DWORD ReturnBufferSize, PDWORD RequiredSize);
TROVIX_PLATFORM_API BOOL SetupGetSourceInfoA(HINF InfHandle, UINT SourceId, UINT InfoDesired, PSTR ReturnBuffer,
                                             DWORD ReturnBufferSize, PDWORD RequiredSize);

/* Device installation: a set element's install parameters and selected driver,
   as class installers and co-installers see them while a device is installed. */
#define DI_NEEDRESTART 0x00000080
#define DI_NEEDREBOOT 0x00000100
#define DI_INSTALLDISABLED 0x00040000
#define DI_FLAGSEX_FINISHINSTALL_ACTION 0x00000008
typedef struct _SP_DEVINSTALL_PARAMS_A {
  DWORD cbSize;
  DWORD Flags;
  DWORD FlagsEx;
  HWND hwndParent;
  PVOID InstallMsgHandler;
  PVOID InstallMsgHandlerContext;
  PVOID FileQueue;
  ULONG_PTR ClassInstallReserved;
  DWORD Reserved;
  CHAR DriverPath[MAX_PATH];
} SP_DEVINSTALL_PARAMS_A, *PSP_DEVINSTALL_PARAMS_A;
typedef struct _SP_DRVINFO_DATA_A {
  DWORD cbSize;
  DWORD DriverType;
  ULONG_PTR Reserved;
  CHAR Description[256];
  CHAR MfgName[256];
  CHAR ProviderName[256];
  FILETIME DriverDate;
  DWORDLONG DriverVersion;
} SP_DRVINFO_DATA_A, *PSP_DRVINFO_DATA_A;
typedef struct _SP_DRVINFO_DETAIL_DATA_A {
  DWORD cbSize;
  FILETIME InfDate;
  DWORD CompatIDsOffset;
  DWORD CompatIDsLength;
  ULONG_PTR Reserved;
  CHAR SectionName[256];
  CHAR InfFileName[MAX_PATH];
  CHAR DrvDescription[256];
  CHAR HardwareID[ANYSIZE_ARRAY];
} SP_DRVINFO_DETAIL_DATA_A, *PSP_DRVINFO_DETAIL_DATA_A;
#define SPDIT_CLASSDRIVER 0x00000001
TROVIX_PLATFORM_API BOOL SetupDiGetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                        PSP_DEVINSTALL_PARAMS_A DeviceInstallParams);
TROVIX_PLATFORM_API BOOL SetupDiSetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                        PSP_DEVINSTALL_PARAMS_A DeviceInstallParams);
TROVIX_PLATFORM_API BOOL SetupDiGetSelectedDriverA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                   PSP_DRVINFO_DATA_A DriverInfoData);
TROVIX_PLATFORM_API BOOL SetupDiGetDriverInfoDetailA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                     PSP_DRVINFO_DATA_A DriverInfoData,
                                                     PSP_DRVINFO_DETAIL_DATA_A DriverInfoDetailData,
                                                     DWORD DriverInfoDetailDataSize, PDWORD RequiredSize);
/* Class installers and co-installers: exports "DLL,ENTRY" named by the class key's
   Installer32, Control\CoDeviceInstallers and a device's CoInstallers32, loaded
   from the system folder only. */
typedef DWORD (*PCLASS_INSTALLER)(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                  PSP_DEVINFO_DATA DeviceInfoData);

/* newdev: installs a driver package's driver on every present device of a hardware
   identifier, with the class installer and co-installers, files, service and a restart. */
#define INSTALLFLAG_FORCE 0x00000001
TROVIX_PLATFORM_API BOOL UpdateDriverForPlugAndPlayDevicesA(HWND hwndParent, LPCSTR HardwareId, LPCSTR FullInfPath,
                                                            DWORD InstallFlags, PBOOL bRebootRequired);

/* The installation of a board that arrived without a driver, as the system runs
   it in a process of its own: the first stored package with a model for one of
   the node's hardware identifiers, with the new-device steps of its installers.
   Returns the error code. */
TROVIX_PLATFORM_API DWORD TrovixInstallNewDevice(const char* InstanceId);

/* Asks for a disk: a path where the file (or the tag file) is found answers at
   once; otherwise TROVIX_PROMPT_FOR_DISK answers: a folder, or "cancel". */
#define DPROMPT_SUCCESS 0
#define DPROMPT_CANCEL 1
#define DPROMPT_SKIPFILE 2
#define DPROMPT_BUFFERTOOSMALL 3
#define DPROMPT_OUTOFMEMORY 4
#define IDF_NOSKIP 0x00000002
#define IDF_NOBROWSE 0x00000001
TROVIX_PLATFORM_API UINT SetupPromptForDiskA(HWND hwndParent, PCSTR DialogTitle, PCSTR DiskName, PCSTR PathToSource,
                                             PCSTR FileSought, PCSTR TagFile, DWORD DiskPromptStyle, PSTR PathBuffer,
                                             DWORD PathBufferSize, PDWORD PathRequiredSize);

#ifdef __cplusplus
static_assert(sizeof(SP_DRVINFO_DETAIL_DATA_A) == 808, "detail record as 64-bit Windows lays it out");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8, "detail record size word");
#endif

#endif
