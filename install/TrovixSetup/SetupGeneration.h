// The names by which the previous generation's installation (setup library
// vtlsetup, utility zinstall, class installer vtlinstl; driver UlonK, server
// UlonS) differs from the current one. The build switch
// TROVIX_PREVIOUS_GENERATION selects them.
#pragma once

namespace trovix::setup {

#ifdef TROVIX_PREVIOUS_GENERATION
inline constexpr bool kPreviousGeneration = true;
inline constexpr char kSetupModuleName[] = "vtlsetup";
inline constexpr char kSetupLibraryFile[] = "Vtlsetup.dll";
inline constexpr char kUtilityProgram[] = "Zinstall.exe";
inline constexpr char kClassInstallerFile[] = "vtlinstl.dll";
inline constexpr char kServerService[] = "UlonS";
inline constexpr char kServerProgram[] = "UlonS.exe";
#else
inline constexpr bool kPreviousGeneration = false;
inline constexpr char kSetupModuleName[] = "TrovixSetup";
inline constexpr char kSetupLibraryFile[] = "TrovixSetup.dll";
inline constexpr char kUtilityProgram[] = "TrovixInstall.exe";
inline constexpr char kClassInstallerFile[] = "Trovixinstl.dll";
inline constexpr char kServerService[] = "TrovixService";
inline constexpr char kServerProgram[] = "TrovixService.exe";
#endif

}  // namespace trovix::setup
