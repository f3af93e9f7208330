// The few names and numbers by which the server built for the previous
// generation's driver (UlonK, service UlonS, library ulonsvc) differs from the
// current one. The build switch TROVIX_PREVIOUS_GENERATION selects them.
#pragma once

#include <cstdint>

#ifdef TROVIX_PREVIOUS_GENERATION
inline constexpr bool kPreviousGeneration = true;
inline constexpr char kServerServiceName[] = "UlonS";
inline constexpr char kServerLibraryName[] = "ulonsvc";
inline constexpr uint32_t kServerVersion = 741;
inline constexpr uint32_t kDriverVersionRequired = 441;
inline constexpr char kDriverFileName[] = "UlonK.sys";
// What the server tells a USB board of the host software.
inline constexpr uint32_t kUsbHostVersions[] = {700, 41, 1};
// The serial text is kept whole: as much as a string descriptor can hold.
inline constexpr uint32_t kUsbSerialTextLimit = 127;
#else
inline constexpr bool kPreviousGeneration = false;
inline constexpr char kServerServiceName[] = "TrovixService";
inline constexpr char kServerLibraryName[] = "TrovixServiceUtil";
inline constexpr uint32_t kServerVersion = 800;
inline constexpr uint32_t kDriverVersionRequired = 500;
inline constexpr char kDriverFileName[] = "kernel driver";
inline constexpr uint32_t kUsbHostVersions[] = {800, 1};
inline constexpr uint32_t kUsbSerialTextLimit = 31;
#endif
