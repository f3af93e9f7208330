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

#ifdef __cplusplus
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8, "detail record size word");
#endif

#endif
