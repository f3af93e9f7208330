// What is installed, by the version records of its files: shared by the setup
// library and the class installer. Version codes: major * 100 + minor * 10 +
// build; -1 a missing file, -2 no version resource, -3 any other failure.
#pragma once

#include <platform/version.h>
#include <platform/wintypes.h>

#include <optional>
#include <string>

namespace trovix::setup {

inline constexpr int kMissing = -1, kNoVersion = -2, kFailed = -3;
inline constexpr int kUserModeCode = 0x10000;  // on top of the user-mode driver's code

std::string SystemFolder();
bool ServiceExists(const char* name);
std::optional<VS_FIXEDFILEINFO> FixedVersion(const std::string& file, DWORD& error);
// The version code of a file (kind 0: product version, 1: file version).
int FileVersionCode(const std::string& file, int kind);
// The DriverVer of an INF's Version section as a code; 0 when it cannot be read.
int InfDriverVerCode(const std::string& infPath);
// The user-mode driver's code + 0x10000 when its service exists (a negative code as it is), else 0.
int InstalledUserModeCode();
// The kernel-mode driver file's code when its service exists and it is positive,
// else the user-mode one's.
int InstalledDriverCode();
// The version the control device "\\.\ULONK" reports: -1 when it cannot be
// opened, 0 when it does not answer.
int ControlDeviceVersion();
// The installed server program against an INF: 0 the same, 1 the INF newer, 2 older, -1 nothing installed.
int CompareServerWithInf(const std::string& infPath);
// The same for the previous generation's UlonS alone; a program without a
// readable version counts as older (1).
int ComparePreviousServerWithInf(const std::string& infPath);

}  // namespace trovix::setup
