// The local boards as the Modules page and its dialogs see them.
#pragma once

#include <vcl/System.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace Main {

using vcl::AnsiString;

// A local board: its name, its operating system and that system's interface version times 100.
struct TLocalZavInfo {
  // Asks the board for its system and version.
  explicit TLocalZavInfo(const AnsiString& boardName);
  TLocalZavInfo(const AnsiString& boardName, const AnsiString& operatingSystem, std::int32_t interfaceVersion)
      : Name(boardName.substr(0, 255)), OperatingSystem(operatingSystem), InterfaceVersion(interfaceVersion) {}
  AnsiString Name;
  AnsiString OperatingSystem;
  std::int32_t InterfaceVersion = 100;
};
class TLocalZavList : public std::vector<std::unique_ptr<TLocalZavInfo>> {
 public:
  void Fill();
};

}  // namespace Main
