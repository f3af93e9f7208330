// The exports of the setup library TrovixSetup, for installer programs and the
// installation utility. Version codes: major * 100 + minor * 10 + build; -1 a
// missing file or service, -2 no version resource or no device, -3 any other failure.
// Built with TROVIX_PREVIOUS_GENERATION it is the previous generation's vtlsetup,
// whose exports differ where marked.
#pragma once

#include <platform/wintypes.h>

#define TROVIX_SETUP_API TROVIX_EXTERN_C __attribute__((visibility("default")))

TROVIX_SETUP_API int ULONKACCESSINIT(void);
TROVIX_SETUP_API BOOL ULONKACCESSTERMINATE(void);
TROVIX_SETUP_API int ULONREGINITIALIZE(const char* displayName);
TROVIX_SETUP_API void ULONREGTERMINATE(void);
#ifdef TROVIX_PREVIOUS_GENERATION
TROVIX_SETUP_API int ULONSKEYSCREATE(const char* folder, const char* subfolder, DWORD options);
TROVIX_SETUP_API const char* ULONKDEVICEREGISTER(const char* infInformation);
TROVIX_SETUP_API const char* ULONUNREGISTER(BOOL ignored);
// The version the control device reports; -1 without the device, 0 when it does not answer.
TROVIX_SETUP_API int DRIVERVERSIONGET(void);
TROVIX_SETUP_API const char* ULONSERVICEUNREGISTER(void);
TROVIX_SETUP_API const char* ULONCLEANUPANDUPDATE(HWND window, const char* infInformation, BOOL skipUpdate,
                                                  BOOL* reboot);
#else
TROVIX_SETUP_API int ULONSKEYSCREATE(BOOL userMode, const char* displayName, const char* directoryName,
                                     const char* moduleFolder, const char* installFolder, DWORD options);
TROVIX_SETUP_API const char* ULONKDEVICEREGISTER(const char* path, BOOL userMode);
TROVIX_SETUP_API const char* ULONUNREGISTER(BOOL previousGeneration, BOOL rebootAllowed);
TROVIX_SETUP_API int RUNNINGDRIVERVERSIONGET(void);
TROVIX_SETUP_API int SERVICEINSTALLED(void);
TROVIX_SETUP_API int DRIVERINSTALLED(void);
TROVIX_SETUP_API int LEGACYSERVICEINSTALLED(void);
TROVIX_SETUP_API int LEGACYDRIVERINSTALLED(void);
TROVIX_SETUP_API int UPDATEDRIVERANDMARKUNPLUGGED(HWND window, const char* infPath, BOOL* reboot);
TROVIX_SETUP_API int ISWINDOWSOSSUPPORTED(DWORD* minimumHigh, DWORD* minimumLow);
#endif
TROVIX_SETUP_API const char* ULONSERVICEREGISTER(DWORD flags);
TROVIX_SETUP_API DWORD INFFILECOPY(const char* infPath, char* destination, DWORD size);
TROVIX_SETUP_API DWORD INFFILEDELETE(const char* infPath);
TROVIX_SETUP_API DWORD CLASSCOINSTALLERREGISTER(void);
TROVIX_SETUP_API int ISINSTALLEVENTSPENDING(void);
TROVIX_SETUP_API const char* ULONSERVICESTART(void);
TROVIX_SETUP_API const char* ULONSERVICESTOP(void);
TROVIX_SETUP_API DWORD DRIVERUNINSTALL(const char* infPath, DWORD flags, BOOL* reboot);
TROVIX_SETUP_API int VERSIONINSTALLED(const char* infPath);
TROVIX_SETUP_API int WAITTILLNOPENDINGEVENTS(DWORD timeoutMs);
TROVIX_SETUP_API DWORD ZAVREENUMERATE(const char* enumerator);
TROVIX_SETUP_API int DRIVERUPDATEVTL(HWND window, const char* infPath, BOOL* reboot);
TROVIX_SETUP_API BOOL INSTALLSETUPCLASS(HWND window, const char* infPath);
TROVIX_SETUP_API INT PROMPTREBOOT(void* fileQueue);
