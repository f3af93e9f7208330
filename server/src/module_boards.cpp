// Modules on the boards: the commands that load and delete them through the
// configure channel, the queries that list them through the query channel,
// each board key's start-up list, and the loading of that list when a board
// starts or its operating system is loaded again.
#include <classlib/errtext.h>
#include <classlib/pe_image.h>
#include <platform/registry.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "board_dialogue.h"
#include "board_pci.h"
#include "modules.h"
#include "registry_config.h"
#include "sys_channel.h"

namespace {

// Repair allows drastic steps: one pipe reset and resend in CommandRun, a reload of the operating
// system in ModuleLoadOnBoard, and a pipe reset before a forced delete.
constexpr uint32_t kFlagRepair = 0x04;
// With this flag a load request leaves a module of that name already on the board as it is,
// whatever its build.
constexpr uint32_t kFlagKeep = 0x08;
constexpr uint32_t kFlagCascade = 0x20;
constexpr uint32_t kListBytes = 1020;

// Any family other than ZAVL3000 counts as ZAVL2000; the result picks the module files and the
// registry entries.
const char* TargetOf(const TZavInfo& board) {
  return strcasecmp(board.osFamily, "ZAVL3000") == 0 ? "ZAVL3000" : "ZAVL2000";
}

bool Contains(const std::vector<std::string>& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& entry) { return strcasecmp(entry.c_str(), name.c_str()) == 0; });
}

// A text list answer: NUL-separated entries up to the first empty one.
std::vector<std::string> ListQuery(TZavInfo& board, const std::string& text) {
  char answer[kListBytes + 1] = {};
  uint32_t size = kListBytes, type = 0;
  if (DWORD code = BoardQuery(board, text.c_str(), &size, answer, &type, true)) ModuleFail(code);
  // The size that comes back is capped at the buffer, since the loop below trusts it as its bound.
  size = std::min(size, kListBytes);
  std::vector<std::string> entries;
  // The bytes "A", NUL, "BC", NUL, NUL give A and BC: the position goes 0, 2, 5 and stops there on
  // the empty entry.
  for (uint32_t at = 0; at < size && answer[at];) {
    const size_t length = strnlen(answer + at, size - at);
    entries.emplace_back(answer + at, length);
    at += static_cast<uint32_t>(length) + 1;
  }
  return entries;
}

// The board's commands that may be repeated once after a reset of its system pipes.
void CommandRun(TZavInfo& board, const std::string& text, const std::vector<uint8_t>* image, uint32_t flags) {
  // Each attempt copies the image into a fresh buffer, because the call gets writable data and
  // size and a repeat must send the original bytes. Without an image the size is 0, yet a 64-byte
  // buffer is still handed over.
  auto send = [&] {
    std::vector<uint8_t> buffer(std::max<size_t>(image ? image->size() : 0, 64));
    if (image) std::memcpy(buffer.data(), image->data(), image->size());
    uint32_t size = image ? static_cast<uint32_t>(image->size()) : 0;
    return SysCommandSend(board, text.c_str(), &size, static_cast<uint32_t>(buffer.size()), buffer.data());
  };
  DWORD code = send();
  if (code && (flags & kFlagRepair)) {
    TServerHandle temporary(&board, 0x40000000u | kKindBoard, 0, 1);
    // A successful reset lets the second send decide the result; if the reset fails, the code of
    // the first send is the one raised.
    if (SysPipesReset(&temporary) == 0) code = send();
  }
  if (code) ModuleFail(code);
}

void InstallCommand(TZavInfo& board, const std::string& module, const std::vector<uint8_t>& image, uint32_t flags) {
  CommandRun(board, "ZavlModuleInstall_sys " + module, &image, flags);
}

[[noreturn]] void FailNaming(uint32_t code, const std::string& module, TZavInfo& board, const std::string& other) {
  ErrorInsertsSet(3, module.c_str(), board.EventName().c_str(), other.c_str());
  ModuleFail(code);
}

void ConfigureCheck(TZavInfo& board) {
  if (!ConfigChannelReady(board)) ModuleFail(ZAV_E_CONFIG_NOT_IN_ZAVL);
}

// The operating system loaded again, then the start-up modules with this one.
void ReloadWith(TZavInfo& board, const std::string& module, const std::vector<uint8_t>& image) {
  // The set starts empty, so nothing counts as present after the reload. What comes back is this
  // module from the given image, the start-up list, and the dependencies of both.
  if (DWORD code = board.ZavlReload()) ModuleFail(code);
  std::set<std::string> loaded;
  ZavModulesLoad(board, loaded, module, &image);
}

}  // namespace

// Missing registry data, an unopened key, an absent value or one that is not REG_SZ all give an
// empty list, not an error.
std::vector<std::string> BoardStartModules(TZavInfo& board) {
  std::vector<std::string> modules;
  HKEY key = nullptr;
  if (!board.registry || BoardKeyOpen(board.registry->keyName, KEY_READ, &key) != ERROR_SUCCESS) return modules;
  char text[1024] = {};
  // One byte is held back from the query, so the zero-filled text stays terminated even if the
  // stored value has no NUL.
  DWORD type = 0, size = sizeof text - 1;
  const bool found =
      RegQueryValueExA(key, "Modules", nullptr, &type, reinterpret_cast<LPBYTE>(text), &size) == ERROR_SUCCESS &&
      type == REG_SZ;
  RegCloseKey(key);
  if (!found) return modules;
  std::string list(text, strnlen(text, size));
  // " A,,B,A" gives A and B: blanks are trimmed, the empty piece is skipped and the repeat is
  // dropped, while the order of first appearance is kept. A trailing comma only adds one more
  // empty piece.
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string name = ModuleNameUpper(list.substr(start, end - start));
    // For a name of blanks alone the search returns npos and this erases everything; the next line
    // then computes npos + 1, which is 0, and erases nothing more.
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    if (!name.empty() && !Contains(modules, name)) modules.push_back(name);
    start = end + 1;
  }
  return modules;
}

uint32_t BoardStartModulesChange(TZavInfo& board, const std::string& module, bool add) {
  // Two requests changing one list must not lose either change.
  static std::mutex changing;
  std::lock_guard<std::mutex> hold(changing);
  std::vector<std::string> modules = BoardStartModules(board);
  // Adding a listed name or removing an absent one changes nothing, so it succeeds without
  // touching the registry.
  if (Contains(modules, module) == add) return 0;
  if (add) modules.push_back(module);
  else std::erase_if(modules, [&](const std::string& name) { return strcasecmp(name.c_str(), module.c_str()) == 0; });
  std::string list;
  for (const std::string& name : modules) list += (list.empty() ? "" : ",") + name;
  HKEY key = nullptr;
  if (!board.registry) return ERROR_FILE_NOT_FOUND;
  LSTATUS status = BoardKeyOpen(board.registry->keyName, KEY_READ | KEY_WRITE, &key);
  if (status != ERROR_SUCCESS) return static_cast<uint32_t>(status);
  // An empty list is stored as no value at all, and a value that is already gone counts as
  // deleted.
  status = list.empty() ? RegDeleteValueA(key, "Modules")
                        : RegSetValueExA(key, "Modules", 0, REG_SZ, reinterpret_cast<const BYTE*>(list.c_str()),
                                         static_cast<DWORD>(list.size() + 1));
  RegCloseKey(key);
  if (status == ERROR_FILE_NOT_FOUND && list.empty()) status = ERROR_SUCCESS;
  return static_cast<uint32_t>(status);
}

std::vector<std::string> BoardModulesLoaded(TZavInfo& board) {
  std::vector<std::string> modules;
  uint32_t index = 0;
  // Each answer that does not hold the rest ends with the index to ask next.
  for (int round = 0; round < 256; ++round) {
    std::vector<std::string> entries = ListQuery(board, "ZavlModuleEnum [" + std::to_string(index) + "]");
    uint32_t next = 0;
    // A last entry counts as the next index only if it is all digits and larger than the index
    // just asked, so every further round moves forward. At index 0, the entries A, B, 40 yield A
    // and B, and the next query asks for [40]. Fewer than nine digits keeps the number within 32
    // bits.
    const bool more = !entries.empty() && !entries.back().empty() &&
                      std::all_of(entries.back().begin(), entries.back().end(),
                                  [](unsigned char c) { return std::isdigit(c); }) &&
                      entries.back().size() < 9 && (next = static_cast<uint32_t>(std::stoul(entries.back()))) > index;
    if (more) entries.pop_back();
    for (std::string& entry : entries) modules.push_back(ModuleNameUpper(std::move(entry)));
    if (!more) break;
    index = next;
  }
  return modules;
}

// A module without dependents is installed straight over the loaded one. Where dependents or
// missing dependencies stand in the way, the request fails naming the first of them, or with
// repair goes through ReloadWith.
void ModuleLoadOnBoard(TZavInfo& board, const std::string& module, const std::vector<uint8_t>& image,
                       uint32_t flags) {
  ConfigureCheck(board);
  const std::vector<std::string> loaded = BoardModulesLoaded(board);
  if (Contains(loaded, module)) {
    if (flags & kFlagKeep) return;
    const std::vector<std::string> dependents = ListQuery(board, "ZavlModuleDependent " + module);
    if (!dependents.empty()) {
      if (!(flags & kFlagRepair)) FailNaming(ZAV_E_MODULE_UNLOAD_DEPENDENT, module, board, dependents.front());
      ReloadWith(board, module, image);
      return;
    }
    InstallCommand(board, module, image, flags);
    return;
  }
  const TModuleImage read = ModuleImageRead(image.data(), image.size());
  for (const std::string& dependency : read.dependencies) {
    if (Contains(loaded, dependency)) continue;
    // With repair, all the dependencies are checked, even those now loaded, because the reload
    // sends them again from their registered files. Checking first means an unregistered one fails
    // the request while the board's system is still running.
    if (!(flags & kFlagRepair)) FailNaming(ZAV_E_MODULE_LOAD_DEPENDENCY, module, board, dependency);
    // Repair loads what is missing from the registry; it must all be registered.
    for (const std::string& needed : read.dependencies)
      if (!ModuleRegistered(TargetOf(board), needed)) FailNaming(ZAV_E_MODULE_LOAD_DEPENDENCY, module, board, needed);
    ReloadWith(board, module, image);
    return;
  }
  InstallCommand(board, module, image, flags);
}

// A module that is not on the board counts as deleted.
void ModuleDeleteCommand(TZavInfo& board, const std::string& module, uint32_t flags) {
  ConfigureCheck(board);
  if (!Contains(BoardModulesLoaded(board), module)) return;
  const std::vector<std::string> dependents = ListQuery(board, "ZavlModuleDependent " + module);
  if (dependents.empty()) {
    CommandRun(board, "ZavlModuleDelete_sys " + module, nullptr, flags);
    return;
  }
  if (!(flags & kFlagCascade)) FailNaming(ZAV_E_MODULE_UNLOAD_DEPENDENT, module, board, dependents.front());
  if (flags & kFlagRepair) {
    TServerHandle temporary(&board, 0x40000000u | kKindBoard, 0, 1);
    if (DWORD code = SysPipesReset(&temporary)) ModuleFail(code);
  }
  // The flags are 0 so that CommandRun does not reset the pipes and send again; with repair the
  // reset has already been done above.
  CommandRun(board, "ZavlModuleDelete_sys " + module + " [force]", nullptr, 0);
}

// Names in the loaded set are skipped, and each installed module is added to it. A failure of the
// named module is raised at once, before the start-up list is tried; failedModule is set only for
// start-up modules.
void ZavModulesLoad(TZavInfo& board, std::set<std::string>& loaded, const std::string& module,
                    const std::vector<uint8_t>* image, std::string* failedModule) {
  const char* target = TargetOf(board);
  std::set<std::string> visiting;
  // Dependencies first, from the file's imports and the registry; the
  // visiting set ends cycles.
  auto load = [&](auto& self, const std::string& name, const std::vector<uint8_t>* given) -> void {
    // This must come before the visiting test: a finished module stays in both sets, and a second
    // module that needs it must not look like a cycle. The set compares exact spelling, unlike
    // Contains.
    if (loaded.count(name)) return;
    // If A needs B and B needs A, the walk enters A, then B, then meets A again, visited but not
    // loaded, and fails naming A.
    if (!visiting.insert(name).second) FailNaming(ZAV_E_MODULE_LOAD_DEPENDENCY, name, board, name);
    const std::vector<uint8_t> bytes = given ? *given : ModuleFileRead(ModuleFileName(target, name));
    std::vector<std::string> dependencies = ModuleImageRead(bytes.data(), bytes.size()).dependencies;
    // Registered dependencies add to the imports found in the file; an unregistered module is
    // loaded by its imports alone.
    if (ModuleRegistered(target, name))
      for (const std::string& dependency : ModuleRegisteredDependencies(target, name))
        if (!Contains(dependencies, dependency)) dependencies.push_back(dependency);
    for (const std::string& dependency : dependencies) self(self, dependency, nullptr);
    InstallCommand(board, name, bytes, 0);
    loaded.insert(name);
  };
  // The named module goes first so that its given image is used; if the start-up list names it
  // too, it is then already loaded and its registered file is not sent over it.
  if (!module.empty()) load(load, module, image);
  // One start-up module that fails keeps none of the others off the board;
  // the first failure is raised once all were tried.
  std::exception_ptr first;
  for (const std::string& name : BoardStartModules(board)) {
    try {
      if (!ModuleNameValid(name)) ModuleFail(ERROR_INVALID_NAME);
      // A failed start-up module leaves its unfinished names in the set, and a later module
      // sharing one would be taken for a cycle.
      visiting.clear();
      load(load, name, nullptr);
    } catch (...) {
      if (!first) {
        first = std::current_exception();
        // This is the start-up entry's name, even where the failure lay in one of its
        // dependencies.
        if (failedModule) *failedModule = name;
      }
    }
  }
  if (first) std::rethrow_exception(first);
}

// Module and library errors become a warning code here instead of being raised; the cause goes
// into the inserts and, if asked for, an event.
DWORD StartupModulesLoad(TZavInfo& board, bool event) {
  std::string failed;
  try {
    const std::vector<std::string> modules = BoardStartModules(board);
    if (modules.empty() && !(board.flags & 0x400)) return 0;
    // A module the board holds in the same build stays.
    std::set<std::string> loaded;
    for (const std::string& name : modules) {
      // A module whose file does not read is left to the loading, which reports it.
      std::vector<uint8_t> bytes;
      try {
        if (!ModuleNameValid(name)) continue;
        bytes = ModuleFileRead(ModuleFileName(TargetOf(board), name));
      } catch (const TModuleError&) {
        continue;
      } catch (const TXBase&) {
        continue;
      }
      TPeObject image(bytes.data(), bytes.size());
      char text[128], answer[64] = {};
      // The board is asked about the file's own link stamp in hexadecimal, so 0x5F3A is sent as
      // [timestamp=5F3A]. Any answer not beginning with "exact" leaves the module to be installed
      // again.
      std::snprintf(text, sizeof text, "ZavlObjectQuery_sys %s [objtype=module] [timestamp=%X]", name.c_str(),
                    image.TimeDateStamp());
      uint32_t size = sizeof answer - 1, type = 0;
      // A failed query ends the whole start-up load, and as no module was recorded as failed, the
      // reason carries no module name.
      if (DWORD code = BoardQuery(board, text, &size, answer, &type, true)) ModuleFail(code);
      if (strncasecmp(answer, "exact", 5) == 0) loaded.insert(name);
    }
    ZavModulesLoad(board, loaded, {}, nullptr, &failed);
    return 0;
  } catch (const TModuleError& failure) {
    // The code is made the thread's last error because the text below is built from that.
    SetLastError(failure.code);
  } catch (const TXBase& failure) {
    SetLastError(failure.Code() ? failure.Code() : ZAV_E_INTERNAL);
  }
  char text[257];
  LastErrorTextGet(text, sizeof text);
  std::string reason(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  if (!failed.empty()) reason = failed + ": " + reason;
  if (event) EventReport(EVT_MODULE_DOWNLOAD_FAILED, board.EventName().c_str(), reason.c_str());
  ErrorInsertsSet(2, board.EventName().c_str(), reason.c_str());
  return ZAV_W_MODULE_LOAD_FAILED;
}
