// TrovixInstall: runs one export of the 64-bit setup library for a 32-bit one
// and ends with its result as exit code. Built with TROVIX_PREVIOUS_GENERATION
// it is zinstall, which loads vtlsetup and knows only the first five verbs.
#include "InstallCommand.h"

#include <platform/files.h>
#include <platform/kernel.h>

#include <cstring>
#include <string>
#include <vector>

using namespace trovix::install;

namespace {

using TProbe = int (*)();

// The folder of this program's own file, ending in its separator.
std::optional<std::string> OwnFolder() {
  std::vector<char> path(512);
  for (;;) {
    DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::nullopt;
    if (length < path.size()) {
      std::string file(path.data(), length);
      size_t cut = file.find_last_of("\\/:");
      if (cut == std::string::npos) return std::nullopt;
      return file.substr(0, cut + 1);
    }
    path.resize(path.size() * 2);
  }
}

// 0 on "Success", 1 when the text tells of a failed creation, 2 for any other failure.
DWORD RegisterResult(const char* text) {
  if (text && std::strncmp(text, "Success", 7) == 0) return 0;
  return text && std::strstr(text, "create") ? 1 : 2;
}

DWORD Run(const TInstallCommand& command, HMODULE library, bool& reboot) {
  auto bind = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(library, name)); };
  switch (command.verb) {
    case TVerb::Update: {
      auto update = reinterpret_cast<int (*)(HWND, const char*, BOOL*)>(bind("DRIVERUPDATEVTL"));
      if (!update) return GetLastError();
      BOOL flag = FALSE;
      int done = update(nullptr, command.argument.c_str(), &flag);
      reboot = flag != FALSE;
      return done ? 0 : GetLastError();
    }
    case TVerb::Uninstall: {
      auto uninstall = reinterpret_cast<DWORD (*)(const char*, DWORD, BOOL*)>(bind("DRIVERUNINSTALL"));
      if (!uninstall) return GetLastError();
      BOOL flag = FALSE;
      DWORD result = uninstall(command.argument.c_str(), command.flags, &flag);
      reboot = flag != FALSE;
      return result;
    }
    case TVerb::ServiceRegister:
    case TVerb::DriverRegister: {
      auto initialize = reinterpret_cast<int (*)(const char*)>(bind("ULONREGINITIALIZE"));
      auto terminate = reinterpret_cast<void (*)()>(bind("ULONREGTERMINATE"));
      auto serviceRegister = reinterpret_cast<const char* (*)(DWORD)>(bind("ULONSERVICEREGISTER"));
#ifdef TROVIX_PREVIOUS_GENERATION
      auto driverRegister = reinterpret_cast<const char* (*)(const char*)>(bind("ULONKDEVICEREGISTER"));
#else
      auto driverRegister = reinterpret_cast<const char* (*)(const char*, BOOL)>(bind("ULONKDEVICEREGISTER"));
#endif
      bool service = command.verb == TVerb::ServiceRegister;
      if (!initialize || !terminate || (service ? !serviceRegister : !driverRegister)) return GetLastError();
      if (!initialize(service ? command.argument.c_str() : "")) return GetLastError();
#ifdef TROVIX_PREVIOUS_GENERATION
      const char* text = service ? serviceRegister(command.flags) : driverRegister(command.argument.c_str());
#else
      const char* text = service ? serviceRegister(command.flags)
                                 : driverRegister(command.argument.c_str(), command.flags != 0);
#endif
      DWORD result = RegisterResult(text);
      terminate();
      return result;
    }
    case TVerb::VersionInstalled: {
      auto probe = reinterpret_cast<int (*)(const char*)>(bind("VERSIONINSTALLED"));
      return probe ? static_cast<DWORD>(probe(command.argument.c_str())) : GetLastError();
    }
    default: {
      const char* names[] = {"SERVICEINSTALLED", "DRIVERINSTALLED", "LEGACYSERVICEINSTALLED", "LEGACYDRIVERINSTALLED"};
      auto probe = reinterpret_cast<TProbe>(
          bind(names[static_cast<int>(command.verb) - static_cast<int>(TVerb::ServiceInstalled)]));
      return probe ? static_cast<DWORD>(probe()) : GetLastError();
    }
  }
}

}  // namespace

int main() {
  auto folder = OwnFolder();
  if (!folder) ExitProcess(kBadCommandLine);
  const char* commandLine = GetCommandLineA();
  auto command = ParseInstallCommand(ArgumentsOf(commandLine ? commandLine : ""));
  if (!command) ExitProcess(kBadCommandLine);
#ifdef TROVIX_PREVIOUS_GENERATION
  if (command->verb > TVerb::VersionInstalled) ExitProcess(kBadCommandLine);
  constexpr const char* kSetupLibrary = "Vtlsetup.dll";
#else
  constexpr const char* kSetupLibrary = "TrovixSetup.dll";
#endif

  // A flag left by an earlier run must not be taken for this run's request.
  const std::string rebootFlag = *folder + "VtlRboot.xxx";
  DeleteFileA(rebootFlag.c_str());

  HMODULE library = LoadLibraryA((*folder + kSetupLibrary).c_str());
  if (!library) ExitProcess(GetLastError());
  bool reboot = false;
  DWORD code = Run(*command, library, reboot);
  if (reboot) {
    HANDLE flag = CreateFileA(rebootFlag.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (flag != INVALID_HANDLE_VALUE) CloseHandle(flag);
  }
  FreeLibrary(library);
  ExitProcess(code);
}
