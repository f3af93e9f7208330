// The module's outer shape: the entry routine, which attaches and detaches through the run-time
// support, and the three exports (versions, compatibility check, command installation).
#include "command_table.h"
#include "runtime_support.h"
#include "zavl3.h"

namespace {

constexpr u32 kBuildVersion = 152;
constexpr u32 kInterfaceVersion = 104;

struct ModuleVersionInfo {
  u32 size;
  u32 build;
  u32 interface;
};

struct CommandInfo {
  u32 size;
  u32 flags;
  u32 reserved;  // always 0x80000000
  const char* syntax;
};

int InstallTable(void* module, const CommandEntry* table, CommandInfo& info) {
  int result = 1;
  for (const CommandEntry* row = table; row->name != nullptr; ++row) {
    info.syntax = row->syntax ? *row->syntax : nullptr;
    if (CommandInstall(module, row->name, reinterpret_cast<void*>(row->entry), &info) == 0)
      result = 0;
  }
  return result;
}

}  // namespace

extern "C" {

// The guard is set during the attach, so this frame carries none.
__attribute__((no_stack_protector)) int ZAVLAPI ModuleEntryPoint(void* module, u32 reason, void* reserved) {
  if (reason == 1)
    runtime::AttachModule(module);
  else if (reason == 0)
    runtime::DetachModule();
  return 1;
}

int ZAVLAPI ModuleCompatibilityCheck(u32 osVersion, u32 interfaceVersion, u32) {
  return osVersion <= 199 && interfaceVersion <= 104 ? 1 : 0;
}

int ZAVLAPI ModuleVersion(ModuleVersionInfo* info) {
  if (info->size < 12) return 0;
  info->build = kBuildVersion;
  info->interface = kInterfaceVersion;
  return 1;
}

int ZAVLAPI ModuleInstall(void* module) {
  CommandInfo info = {sizeof(CommandInfo), 0, 0x80000000u, nullptr};
  int main = InstallTable(module, kMainCommands, info);
  info.flags = 0x4000;
  int spectral = InstallTable(module, kSpectralCommands, info);
  return main && spectral;
}

}
