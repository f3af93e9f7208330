// On-board module files and the module registry: a module's identity and
// dependencies read from its PE image, its registration per target operating
// system (a key with its folder copy, description and dependencies), and the
// install, load, unload and uninstall requests.
#include <classlib/errtext.h>
#include <classlib/pe_image.h>
#include <platform/files.h>
#include <platform/registry.h>

#include <server/kovex_service.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <strings.h>
#include <vector>

#include "board_dialogue.h"
#include "caller_rights.h"
#include "modules.h"
#include "registry_config.h"

namespace {

// Below this key lies one key for each target, holding DefaultPath, and below that one key for
// each module.
constexpr char kModulesKey[] = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Zavl";
// Registers the caller's file name as the module's path instead of copying the image into the
// target's folder.
constexpr uint32_t kFlagInPlace = 0x01;
// Leaves out loading or unloading on the boards, and with it the server control right. Start-up
// lists are still changed.
constexpr uint32_t kFlagRegistryOnly = 0x02;
// Leaves an existing registration untouched and answers with a warning.
constexpr uint32_t kFlagKeep = 0x08;
// Lets a module be registered without its dependencies, or deregistered while others still depend
// on it.
constexpr uint32_t kFlagIgnoreDependencies = 0x10;
// Deregisters the dependents too. It is tested before kFlagIgnoreDependencies and so wins when
// both are set.
constexpr uint32_t kFlagCascade = 0x20;
// Leaves the module keys unchanged, while start-up lists and boards are still handled.
constexpr uint32_t kFlagNoRegistry = 0x40;
constexpr uint32_t kFlagZavl2000 = 0x100;
constexpr uint32_t kFlagZavl3000 = 0x200;
// Skips the copy only when the caller's file already is the copy in the target's folder.
constexpr uint32_t kFlagNoCopyInFolder = 0x40000000;
constexpr size_t kModuleNameMax = 23;

// Failures travel as exceptions up to the request functions, which return the code to the client.
[[noreturn]] void Fail(uint32_t code) { throw TModuleError{code}; }

std::string Upper(std::string text) { return ModuleNameUpper(std::move(text)); }

}  // namespace

void ModuleFail(uint32_t code) { throw TModuleError{code}; }

// Accepts 1 to 23 letters, digits or underscores. As no separator passes, a valid name is always a
// single registry key and a plain file name.
bool ModuleNameValid(const std::string& name) {
  if (name.empty() || name.size() > kModuleNameMax) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

std::string ModuleNameUpper(std::string text) {
  // The character is taken as unsigned because toupper is undefined for negative values, which a
  // signed char above 127 would give.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// "NAME@0104@0152.zlm": the name (upper case) and the versions times 100.
bool ModuleNameParse(const char* text, std::string* name, int32_t* interfaceVersion, int32_t* buildVersion) {
  *interfaceVersion = 0;
  *buildVersion = 0;
  // On a false return both versions are 0 and name is left as it was.
  if (!text) return false;
  // The name ends at the first "@" or dot. An empty name passes here, so callers that need a real
  // one also ask ModuleNameValid.
  const size_t end = std::strcspn(text, "@.");
  if (end > kModuleNameMax) return false;
  *name = Upper(std::string(text, end));
  const char* at = text + end;
  int32_t* versions[2] = {interfaceVersion, buildVersion};
  for (int32_t* version : versions) {
    if (*at != '@') break;
    ++at;
    const size_t digits = std::strcspn(at, "@.");
    // At most 7 characters are converted, so the largest value, 9999999, fits an int32_t. Base 10
    // keeps the leading zero of "0104" from meaning octal.
    std::string number(at, std::min<size_t>(digits, 7));
    *version = static_cast<int32_t>(std::strtol(number.c_str(), nullptr, 10));
    at += digits;
  }
  return true;
}

namespace {

// The description record: NUL-separated strings right after the section
// headers, read only within the file.
std::string DescriptionRecord(TPeObject& image, const char* label) {
  pe::FileHeader* header = image.FileHeaderPtr();
  if (!header) return {};
  const uint8_t* base = image.Image();
  const size_t size = image.DataSize();
  // File offset just behind the section headers. With the standard PE sizes, a file header at 132,
  // an optional header of 224 bytes and 3 sections give 132 + 20 + 224 + 120 = 496.
  const size_t start = static_cast<size_t>(reinterpret_cast<uint8_t*>(header) - base) + sizeof(pe::FileHeader) +
                       header->SizeOfOptionalHeader + size_t{header->NumberOfSections} * sizeof(pe::SectionHeader);
  // The search ends where the first section data after the headers begins. Sections without file
  // data have a pointer of 0 and are passed over by the comparison with start.
  size_t end = size;
  for (int32_t i = 0; i < header->NumberOfSections; ++i) {
    pe::SectionHeader* section = image.sections.Section(i);
    if (section && section->PointerToRawData > start) end = std::min<size_t>(end, section->PointerToRawData);
  }
  for (size_t at = start; at < end;) {
    const char* text = reinterpret_cast<const char*>(base + at);
    // The length is bounded by end, so a last string without a NUL is cut there. The step of
    // length + 1 moves on even over empty strings.
    const size_t length = strnlen(text, end - at);
    const std::string entry(text, length);
    at += length + 1;
    const size_t marker = entry.find("ZavlModule");
    if (marker == std::string::npos) continue;
    // The label counts only behind the marker: "ZavlModule Description:Timer" gives "Timer" for
    // the label "Description:".
    const size_t found = entry.find(label, marker);
    if (found != std::string::npos) return entry.substr(found + std::strlen(label));
  }
  return {};
}

}  // namespace

// Reads identity, dependencies and description from a private copy of the image, as the caller's
// bytes are const. Whatever is wrong with the image is raised as ZAV_E_MODULE_INVALID.
TModuleImage ModuleImageRead(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  TModuleImage module;
  try {
    TPeObject image(copy.data(), copy.size());
    // The size the headers describe must match the given size exactly, so a cut file or one with
    // extra bytes is refused.
    if (!image.Image() || image.FileSize() != size) Fail(ZAV_E_MODULE_INVALID);
    // The module's identity is the name in its export table. The name of the file plays no part.
    if (!ModuleNameParse(image.Exports.ModuleName(), &module.name, &module.interfaceVersion,
                         &module.buildVersion) ||
        !ModuleNameValid(module.name))
      Fail(ZAV_E_MODULE_INVALID);
    for (int32_t i = 0; i < image.Imports.Count(); ++i) {
      std::string imported;
      // a takes the interface version times 100. An import "ZAVL@0310" gives a = 310, and 310 /
      // 100 = 3 binds the module to ZAVL3000. A major number other than 2 or 3 binds it to neither
      // system.
      int32_t a = 0, b = 0;
      if (!ModuleNameParse(image.Imports.String(i), &imported, &a, &b) || !ModuleNameValid(imported))
        Fail(ZAV_E_MODULE_INVALID);
      // Imports of other modules become dependencies, in import order. Those of ZAVL only tell
      // which operating system the module needs.
      if (imported != "ZAVL") {
        module.dependencies.push_back(imported);
        continue;
      }
      // ZAVL 3000 offers interface 3.xx, ZAVL 2000 interface 2.xx.
      if (a / 100 == 3) module.systemImports.emplace_back(image.Imports.String(i), "ZAVL3000");
      else if (a / 100 == 2) module.systemImports.emplace_back(image.Imports.String(i), "ZAVL2000");
    }
    char text[129] = {};
    // The version resource comes first, and the description record serves images whose text is
    // absent or empty.
    if (image.VersionString("FileDescription", text, sizeof text) && text[0]) module.description = text;
    else module.description = DescriptionRecord(image, "Description:");
  } catch (const TXBase&) {
    Fail(ZAV_E_MODULE_INVALID);
  }
  return module;
}

// Returns the first import that belongs to another system than target, for use in the error text.
// Empty means that nothing ties the module to another system.
std::string ModuleForeignSystemImport(const TModuleImage& module, const char* target) {
  for (const auto& [library, system] : module.systemImports)
    if (strcasecmp(system.c_str(), target) != 0) return library;
  return {};
}

namespace {

// ---- the registry ----

class TModRegistry {
 public:
  static std::string TargetKey(const char* target) { return std::string(kModulesKey) + "\\" + target; }
  static std::string ModuleKey(const char* target, const std::string& module) {
    return TargetKey(target) + "\\" + module;
  }

  // A key that cannot be opened for whatever reason counts as absent.
  static bool KeyExists(const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  }

  // Sets value only when it returns true. A value of another type than REG_SZ, or one longer than
  // the buffer, counts as not found.
  static bool TextGet(const std::string& path, const char* name, std::string* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
      return false;
    char text[1024] = {};
    DWORD type = 0, size = sizeof text - 1;
    const bool found = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text), &size) ==
                           ERROR_SUCCESS &&
                       type == REG_SZ;
    RegCloseKey(key);
    if (found) *value = std::string(text, strnlen(text, size));
    return found;
  }

  static DWORD NumberGet(const std::string& path, const char* name, DWORD fallback) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
      return fallback;
    DWORD type = 0, size = 4, value = 0;
    const bool found =
        RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) == ERROR_SUCCESS &&
        type == REG_DWORD;
    RegCloseKey(key);
    return found ? value : fallback;
  }

  // Writes text values (empty: the value is deleted) of an existing key.
  static void TextsSet(const std::string& path, std::initializer_list<std::pair<const char*, std::string>> values) {
    // Opens the key without creating it, so the caller has to make it first.
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key);
    if (status != ERROR_SUCCESS) Fail(static_cast<uint32_t>(status));
    for (const auto& [name, value] : values) {
      // Removing the value lets readers fall back: without Path, ModuleFileName returns to the
      // copy in the target's folder. The result is ignored, since the value may never have
      // existed.
      if (value.empty()) {
        RegDeleteValueA(key, name);
        continue;
      }
      status = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>(value.size() + 1));
      // Leaves the loop instead of raising at once, so that the key is closed first. Values
      // already written stay.
      if (status != ERROR_SUCCESS) break;
    }
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) Fail(static_cast<uint32_t>(status));
  }

  // A target key that cannot be opened gives an empty list and no failure. An error while listing
  // is put into failure, and the names found until then are still returned.
  static std::vector<std::string> Registered(const char* target, LSTATUS* failure = nullptr) {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (failure) *failure = ERROR_SUCCESS;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, TargetKey(target).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS)
      return names;
    char name[257];
    for (DWORD index = 0;; ++index) {
      // The call replaces size with the length of the name found, so it must be set anew for each
      // key.
      DWORD size = sizeof name;
      LSTATUS status = RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
      if (status != ERROR_SUCCESS) {
        if (failure && status != ERROR_NO_MORE_ITEMS) *failure = status;
        break;
      }
      names.emplace_back(name, size);
    }
    RegCloseKey(key);
    return names;
  }

  static std::vector<std::string> Dependencies(const char* target, const std::string& module) {
    std::string text;
    std::vector<std::string> list;
    if (!TextGet(ModuleKey(target, module), "Dependencies", &text)) return list;
    size_t start = 0;
    // Splits the text at commas and drops empty entries, so "A,,B" gives A and B. At the last
    // entry end is the text's size, and start then passes it and ends the loop.
    while (start <= text.size()) {
      size_t end = text.find(',', start);
      if (end == std::string::npos) end = text.size();
      // Upper case, because DependentsCollect compares these entries exactly with upper-case
      // names.
      std::string entry = Upper(text.substr(start, end - start));
      if (!entry.empty()) list.push_back(entry);
      start = end + 1;
    }
    return list;
  }

  // The target's module folder; a missing key is a badly installed server.
  static std::string DefaultPath(const char* target) {
    std::string path;
    // The inserts have to be set before Fail, which does not return.
    if (!TextGet(TargetKey(target), "DefaultPath", &path)) {
      ErrorInsertsSet(3, "module ", TargetKey(target).c_str(), " - Likely the ZAV service is not installed properly");
      Fail(ZAV_E_REGISTRY_KEY_MISSING);
    }
    return path;
  }
};

}  // namespace

bool ModuleRegistered(const char* target, const std::string& module) {
  return TModRegistry::KeyExists(TModRegistry::ModuleKey(target, module));
}

std::vector<std::string> ModuleRegisteredDependencies(const char* target, const std::string& module) {
  return TModRegistry::Dependencies(target, module);
}

std::vector<std::string> ModuleRegisteredNames(const char* target, LSTATUS* failure) {
  return TModRegistry::Registered(target, failure);
}

// Gives the full file name of a module registered in place, but only the folder of one that was
// copied. ModuleFileName adds the file name for the second case.
std::string ModulePathGet(const char* target, const std::string& module) {
  std::string path;
  if (TModRegistry::TextGet(TModRegistry::ModuleKey(target, module), "Path", &path) && !path.empty()) return path;
  return TModRegistry::DefaultPath(target);
}

bool ModulePermissionCheck(const TServerHandle* handle) {
  // A result of 0 from the check means that the caller holds the right.
  return CallerRightCheck(handle, TCallerRight::kModuleRegistry) == 0;
}

std::string ModuleDescriptionRecord(std::vector<uint8_t>& image, const char* label) {
  // An image that cannot be parsed simply has no description, so callers need not handle a PE
  // error.
  try {
    TPeObject read(image.data(), image.size());
    return DescriptionRecord(read, label);
  } catch (const TXBase&) {
    return {};
  }
}

// A module without a registration also gets a name in the target's folder, so a missing file shows
// only when ModuleFileRead tries to open it.
std::string ModuleFileName(const char* target, const std::string& module) {
  std::string path;
  if (TModRegistry::TextGet(TModRegistry::ModuleKey(target, module), "Path", &path) && !path.empty()) return path;
  return TModRegistry::DefaultPath(target) + "\\" + module + ".ZLM";
}

std::vector<uint8_t> ModuleFileRead(const std::string& fileName) {
  HANDLE file = CreateFileA(fileName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) Fail(GetLastError());
  std::vector<uint8_t> data;
  uint8_t block[65536];
  DWORD read = 0;
  bool ok = true;
  // A successful read of 0 bytes is the end of the file, while a failed read ends the loop with ok
  // false.
  while ((ok = ReadFile(file, block, sizeof block, &read, nullptr)) && read) {
    data.insert(data.end(), block, block + read);
    if (data.size() > (64u << 20)) break;  // no module is that large
  }
  // Taken before CloseHandle, which may replace the thread's last error. It is used only if the
  // read failed.
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!ok) Fail(error);
  return data;
}

namespace {

// Writes the image to folder\NAME.ZLM through a temporary file renamed last,
// so a failed copy leaves the earlier file.
void ModuleFileWrite(const std::string& folder, const std::string& name, const uint8_t* data, size_t size) {
  const std::string final = folder + "\\" + name + ".ZLM";
  // The temporary file lies in the same folder, so the rename stays within one volume.
  const std::string temporary = folder + "\\" + name + ".ZLM.new";
  HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) Fail(GetLastError());
  DWORD written = 0;
  // A write that succeeds with fewer bytes than asked also counts as a failure.
  const bool done = WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) && written == size;
  const DWORD error = GetLastError();
  CloseHandle(file);
  // The rename can only follow the close, because the file was opened without any sharing.
  if (!done || !MoveFileExA(temporary.c_str(), final.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    // The code is picked before DeleteFileA can replace it. A short write leaves no error of its
    // own and is reported as ERROR_WRITE_FAULT.
    const DWORD failure = done ? GetLastError() : (error ? error : ERROR_WRITE_FAULT);
    DeleteFileA(temporary.c_str());
    Fail(failure);
  }
}

// Returns 0 or the warning 0xA2000107; raises failures.
uint32_t ModuleFileRegister(const char* fileName, const TModuleImage& module, const uint8_t* data, size_t size,
                            uint32_t flags, const char* target) {
  const std::string key = TModRegistry::ModuleKey(target, module.name);
  const bool existed = TModRegistry::KeyExists(key);
  if (existed && (flags & kFlagKeep)) return ZAV_W_MODULE_ALREADY_INSTALLED;
  // Dependencies are checked for a first registration only, so an installed module can be replaced
  // without this test. A module that names itself as a dependency is refused as well.
  if (!existed && !(flags & kFlagIgnoreDependencies)) {
    for (const std::string& dependency : module.dependencies) {
      if (dependency != module.name && TModRegistry::KeyExists(TModRegistry::ModuleKey(target, dependency))) continue;
      ErrorInsertsSet(2, module.name.c_str(), dependency.c_str());
      Fail(ZAV_E_MODULE_REGISTER_DEPENDENCY);
    }
  }
  // Read before the key is created, so a target without DefaultPath fails with nothing changed.
  const std::string folder = TModRegistry::DefaultPath(target);
  HKEY created = nullptr;
  // Creates the key or opens the existing one. It is closed at once because TextsSet opens it
  // again by its path.
  LSTATUS status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                                   nullptr, &created, nullptr);
  if (status != ERROR_SUCCESS) Fail(static_cast<uint32_t>(status));
  RegCloseKey(created);
  try {
    std::string inPlace;
    // For a copied module inPlace stays empty, so TextsSet also removes the Path of an earlier
    // in-place registration.
    if (flags & kFlagInPlace) {
      inPlace = fileName ? fileName : "";
    } else {
      const std::string final = folder + "\\" + module.name + ".ZLM";
      const bool alreadyThere = fileName && strcasecmp(fileName, final.c_str()) == 0;
      // Both conditions are needed: the flag alone still copies a file that comes from elsewhere.
      if (!((flags & kFlagNoCopyInFolder) && alreadyThere)) ModuleFileWrite(folder, module.name, data, size);
    }
    std::string dependencies;
    // Joined with commas, as in "A,B", the form that TModRegistry::Dependencies splits again.
    for (const std::string& dependency : module.dependencies)
      dependencies += (dependencies.empty() ? "" : ",") + dependency;
    TModRegistry::TextsSet(key, {{"Path", inPlace}, {"Dependencies", dependencies}, {"Description", module.description}});
  } catch (...) {
    // Only a key made here goes; an earlier registration stays as it was.
    if (!existed) RegDeleteKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), KEY_WOW64_64KEY, 0);
    throw;
  }
  return 0;
}

// Every registered module that depends on module, directly or through
// others; the visited set ends cycles of Dependencies values.
void DependentsCollect(const char* target, const std::string& module, std::set<std::string>& visited,
                       std::vector<std::string>& dependents) {
  // If B uses A and C uses B, a call for A finds B, then the nested call for B finds C. The caller
  // puts the starting module into visited, so that a cycle does not list it as its own dependent.
  for (const std::string& other : TModRegistry::Registered(target)) {
    const std::string name = Upper(other);
    if (visited.count(name)) continue;
    const auto uses = TModRegistry::Dependencies(target, name);
    if (std::find(uses.begin(), uses.end(), module) == uses.end()) continue;
    // Marked before the nested call, otherwise two modules that depend on each other would recurse
    // without end.
    visited.insert(name);
    dependents.push_back(name);
    DependentsCollect(target, name, visited, dependents);
  }
}

// Removes one registration, with its dependents if asked. The cascade shares visited, and
// ModuleUninstallRequest reads from it which modules to take off the start-up lists.
void ModuleFileDeregister(const std::string& module, uint32_t flags, const char* target,
                          std::set<std::string>& visited) {
  const std::string key = TModRegistry::ModuleKey(target, module);
  // A module that is not registered for this target is no error, as a request may cover both
  // targets.
  if (!TModRegistry::KeyExists(key)) return;
  visited.insert(module);
  std::vector<std::string> dependents;
  // The search marks what it finds, so it works on a copy. With visited itself, the cascade below
  // would take every dependent for done and skip it.
  std::set<std::string> seen = visited;
  DependentsCollect(target, module, seen, dependents);
  if (!dependents.empty() && (flags & kFlagCascade)) {
    // Dependents go before the module they need. With B using A and C using B, the keys are
    // deleted in the order C, B, A. The second look at visited skips C, which the nested call for
    // B has already removed.
    for (const std::string& dependent : dependents)
      if (!visited.count(dependent)) ModuleFileDeregister(dependent, flags, target, visited);
  } else if (!dependents.empty() && !(flags & kFlagIgnoreDependencies)) {
    // Only the first dependent is named in the error text.
    ErrorInsertsSet(2, module.c_str(), dependents.front().c_str());
    Fail(ZAV_E_MODULE_DEREGISTER_DEPENDENT);
  }
  // The flag holds back just the deletion. The test for dependents above has been made all the
  // same.
  if (!(flags & kFlagNoRegistry)) {
    const LSTATUS status = RegDeleteKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), KEY_WOW64_64KEY, 0);
    // A key that has vanished in the meantime is as good as deleted.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) Fail(static_cast<uint32_t>(status));
  }
}

std::vector<const char*> TargetsSelect(uint32_t flags) {
  std::vector<const char*> targets;
  if (flags & kFlagZavl2000) targets.push_back("ZAVL2000");
  if (flags & kFlagZavl3000) targets.push_back("ZAVL3000");
  // Without a target bit the request is for both systems.
  if (targets.empty()) targets = {"ZAVL2000", "ZAVL3000"};
  return targets;
}

// Installing and uninstalling change the module registry; loading and
// unloading, and an installation that reaches the boards, change boards for
// every client.
uint32_t RightsCheck(TServerHandle* handle, bool registry, uint32_t flags) {
  // The caller's rights are tested before the kind of handle. Plain loading and unloading pass
  // registry as false and need no right to the module registry.
  if (registry)
    if (uint32_t refused = CallerRightCheck(handle, TCallerRight::kModuleRegistry)) return refused;
  if (!(flags & kFlagRegistryOnly))
    if (uint32_t refused = CallerRightCheck(handle, TCallerRight::kServerControl)) return refused;
  if (!(flags & kFlagRegistryOnly) && !handle->CanControl()) return ZAV_E_HANDLE_WRONG_KIND;
  return 0;
}

// Boards whose operating system is one of the targets: the handle's board, or
// the listed boards (every board without a list), each with a reference held.
class TTargetBoards {
 public:
  TTargetBoards(TServerHandle* handle, const std::vector<const char*>& targets, const uint8_t* list,
                int32_t listSize) {
    std::vector<std::string> names;
    // The list is NUL-separated names that end with an empty one or at listSize: "A1", NUL, "B2",
    // NUL, NUL gives two names.
    for (int32_t at = 0; list && at < listSize && list[at];) {
      // Bounded by the bytes left, so a last name without a NUL ends at listSize.
      const size_t length = strnlen(reinterpret_cast<const char*>(list + at), static_cast<size_t>(listSize - at));
      names.emplace_back(reinterpret_cast<const char*>(list + at), length);
      at += static_cast<int32_t>(length) + 1;
    }
    auto named = [&](TZavInfo* board) {
      return std::any_of(names.begin(), names.end(),
                         [&](const std::string& name) { return strcasecmp(name.c_str(), board->Name()) == 0; });
    };
    auto ofTarget = [&](TZavInfo* board) {
      return std::any_of(targets.begin(), targets.end(),
                         [&](const char* target) { return strcasecmp(target, board->osFamily) == 0; });
    };
    // The mutex is taken before the list lock and released after it. The destructor takes the same
    // mutex to give the references back.
    HANDLE mutex = ClientIdMutexLock(20000);
    ZavListAll().Lock();
    for (TZavInfo* board : ZavListAll().items) {
      std::vector<TZavInfo*>* into = nullptr;
      // A board handle picks its own board and nothing else, whatever the list or the targets say.
      if (handle->KindGet() == kKindBoard) {
        if (board == handle->Object()) into = &boards;
      } else if (names.empty() || named(board)) {
        // A board of another system is remembered only if the caller named it. Without a list it
        // is simply not meant.
        if (ofTarget(board)) into = &boards;
        else if (!names.empty()) into = &otherSystem;
      }
      if (!into) continue;
      ++board->referenceCount;
      into->push_back(board);
    }
    ZavListAll().Unlock();
    ClientIdMutexUnlock(mutex);
  }
  ~TTargetBoards() {
    // Gives back one reference for each board in either list, matching the increments in the
    // constructor.
    HANDLE mutex = ClientIdMutexLock(20000);
    for (TZavInfo* board : boards) --board->referenceCount;
    for (TZavInfo* board : otherSystem) --board->referenceCount;
    ClientIdMutexUnlock(mutex);
  }
  // A copy would give the same references back a second time.
  TTargetBoards(const TTargetBoards&) = delete;
  TTargetBoards& operator=(const TTargetBoards&) = delete;

  std::vector<TZavInfo*> boards;
  // Boards the list names whose operating system is none of the targets.
  std::vector<TZavInfo*> otherSystem;
};

// The boards a module request failed on and the first failure's text: the
// two inserts of the request's warning.
class TModuleBoardFailures {
 public:
  void Add(TZavInfo& board, uint32_t code) {
    // Only the first failure's text is kept, while later boards just add their names.
    if (names_.empty()) {
      // LastErrorTextGet takes no code, so the code is handed over as the thread's last error.
      SetLastError(code);
      char text[260];
      LastErrorTextGet(text, sizeof text);
      text_ = text;
      // The warning's own text ends the sentence.
      while (!text_.empty() && (text_.back() == '\n' || text_.back() == '\r' || text_.back() == '.')) text_.pop_back();
    }
    names_ += (names_.empty() ? "" : ", ") + std::string(board.Name());
    failed.push_back(&board);
  }
  // Returns 0 when no board failed. Otherwise it sets the inserts, so it should be called after
  // other calls that set them.
  uint32_t Result(uint32_t warning) const {
    if (names_.empty()) return 0;
    ErrorInsertsSet(2, names_.c_str(), text_.c_str());
    return warning;
  }

  // Plain pointers that rely on the references held by the request's TTargetBoards.
  std::vector<TZavInfo*> failed;

 private:
  std::string names_, text_;
};

// Must be called with a caught exception, as rethrowing an empty pointer is undefined. An
// exception of an unknown type becomes ZAV_E_INTERNAL.
uint32_t CodeOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const TModuleError& e) {
    return e.code;
  } catch (const TXBase& e) {
    return e.Code() ? e.Code() : ZAV_E_INTERNAL;
  } catch (...) {
    return ZAV_E_INTERNAL;
  }
}

// A family other than ZAVL3000 counts as ZAVL2000, the same rule that QueryTarget uses for
// queries.
const char* BoardTarget(const TZavInfo& board) {
  return strcasecmp(board.osFamily, "ZAVL3000") == 0 ? "ZAVL3000" : "ZAVL2000";
}

// On a board handle the board's own operating system; else the flags' targets.
std::vector<const char*> RequestTargets(TServerHandle* handle, uint32_t flags) {
  // The target bits in flags have no effect on a board handle.
  if (handle->KindGet() != kKindBoard) return TargetsSelect(flags);
  return {BoardTarget(*static_cast<TZavInfo*>(handle->Object()))};
}

}  // namespace

// Turns the exception of ModuleImageRead into a return code. The three outputs are written only
// once the whole image has been read.
uint32_t ModuleImageCheck(const uint8_t* data, size_t size, std::string* name, std::vector<std::string>* dependencies,
                          std::string* description) {
  try {
    TModuleImage module = ModuleImageRead(data, size);
    *name = module.name;
    *dependencies = module.dependencies;
    *description = module.description;
    return 0;
  } catch (const TModuleError& failure) {
    return failure.code;
  }
}

// With install the module is registered and put on the start-up lists, then loaded on the boards.
// Without it, only the loading is done. Boards that fail are gathered into one warning, while a
// failed check or registration ends the request.
uint32_t ModuleInstallRequest(bool install, TServerHandle* handle, const char* fileName, const char* moduleName,
                              const uint8_t* image, int32_t imageSize, uint32_t flags, const uint8_t* boardList,
                              int32_t boardListSize) {
  try {
    if (uint32_t refused = RightsCheck(handle, install, flags)) return refused;
    if (!image || imageSize <= 0) return ZAV_E_MODULE_INVALID;
    // The caller's name is tested for its form only. The name used from here on comes from the
    // image.
    if (moduleName && *moduleName) {
      std::string name;
      int32_t a = 0, b = 0;
      if (!ModuleNameParse(moduleName, &name, &a, &b) || !ModuleNameValid(name)) return ERROR_INVALID_NAME;
    }
    const TModuleImage module = ModuleImageRead(image, static_cast<size_t>(imageSize));
    std::vector<const char*> targets = RequestTargets(handle, flags);
    // A module bound to one operating system's services cannot run on the
    // other: it is never registered there, as every board of that target
    // would then fail its start loading it.
    bool registers = install;
    // Without target bits the targets shrink to those the module can run on: one that imports ZAVL
    // 3.xx keeps just ZAVL3000. If it can run on none, the targets stay as they are and the loop
    // below reports the conflict.
    if (handle->KindGet() != kKindBoard && !(flags & (kFlagZavl2000 | kFlagZavl3000))) {
      std::vector<const char*> runnable;
      for (const char* target : targets)
        if (ModuleForeignSystemImport(module, target).empty()) runnable.push_back(target);
      if (!runnable.empty()) targets = runnable;
    }
    if (install) {
      for (const char* target : targets) {
        const std::string foreign = ModuleForeignSystemImport(module, target);
        if (foreign.empty()) continue;
        // On a board handle the board itself says why it does not take the module.
        if (handle->KindGet() == kKindBoard && !(flags & kFlagRegistryOnly)) {
          // A board handle has a single target, so this skips registration and start-up list
          // altogether while the load is still tried.
          registers = false;
          continue;
        }
        ErrorInsertsSet(2, module.name.c_str(), foreign.c_str());
        return ZAV_E_MODULE_REGISTER_DEPENDENCY;
      }
    }
    // Holds the board references until the function is left, also when an exception ends it.
    TTargetBoards targetBoards(handle, targets, boardList, boardListSize);
    uint32_t warning = 0;
    if (registers) {
      if (!(flags & kFlagNoRegistry)) {
        // Registration comes before the boards, so a failure raised here ends the request with no
        // start-up list changed.
        for (const char* target : targets) {
          const uint32_t result =
              ModuleFileRegister(fileName, module, image, static_cast<size_t>(imageSize), flags, target);
          if (result) warning = result;
        }
      }
      for (TZavInfo* board : targetBoards.boards) {
        // The last argument adds the module when true and takes it off when false.
        if (uint32_t code = BoardStartModulesChange(*board, module.name, true)) {
          SetLastError(code);
          char text[260];
          ErrorInsertsSet(1, LastErrorTextGet(text, sizeof text));
          // A start-up list that cannot be changed does not stop the request. This warning
          // replaces one from the registration.
          warning = ZAV_W_MODULE_INSTALL_INCOMPLETE;
        }
      }
    }
    if (!(flags & kFlagRegistryOnly)) {
      const std::vector<uint8_t> bytes(image, image + imageSize);
      TModuleBoardFailures failures;
      for (TZavInfo* board : targetBoards.boards) {
        // Each board has its own try, so one that fails does not keep the others from getting the
        // module.
        try {
          ModuleLoadOnBoard(*board, module.name, bytes, flags);
        } catch (...) {
          failures.Add(*board, CodeOf(std::current_exception()));
        }
      }
      // A board named in the list that runs the other ZAVL gets nothing: say so
      // rather than answer success for a module that is loaded nowhere.
      for (TZavInfo* board : targetBoards.otherSystem) {
        const std::string foreign = ModuleForeignSystemImport(module, BoardTarget(*board));
        if (foreign.empty()) continue;  // left out by the request's own target bits
        // Set before Add, which fetches the error text at once if this is the first failure.
        ErrorInsertsSet(3, module.name.c_str(), board->EventName().c_str(), foreign.c_str());
        failures.Add(*board, ZAV_E_MODULE_LOAD_DEPENDENCY);
      }
      // A board that did not take the module does not load it at its next start either.
      for (TZavInfo* board : failures.failed) BoardStartModulesChange(*board, module.name, false);
      // Called after the start-up lists are corrected, so that no later call replaces the inserts.
      // A load failure takes precedence over the warning gathered above.
      if (uint32_t failed = failures.Result(ZAV_W_MODULE_LOAD_FAILED)) return failed;
    }
    return warning;
  } catch (...) {
    return CodeOf(std::current_exception());
  }
}

// With uninstall the registrations go first, then the start-up list entries, then the module on
// the boards. Without it, only the last step is done.
uint32_t ModuleUninstallRequest(bool uninstall, TServerHandle* handle, const char* moduleName, uint32_t flags,
                                const uint8_t* boardList, int32_t boardListSize) {
  try {
    if (uint32_t refused = RightsCheck(handle, uninstall, flags)) return refused;
    // Unlike an install request, this takes the bare name: "NAME@0104" is refused because of the
    // "@".
    if (!moduleName || !ModuleNameValid(moduleName)) return ERROR_INVALID_NAME;
    const std::string name = Upper(moduleName);
    const std::vector<const char*> targets = RequestTargets(handle, flags);
    TTargetBoards targetBoards(handle, targets, boardList, boardListSize);
    uint32_t warning = 0;
    if (uninstall) {
      // The cascade's modules leave the boards' start-up lists with it.
      std::set<std::string> deregistered{name};
      // The named module is in the set from the start, so it leaves the start-up lists even if it
      // was not registered. A dependent that blocks the removal raises an error here, before any
      // board is touched.
      for (const char* target : targets) {
        // Fresh for each target, since the same module can be registered for both and must be
        // handled in each.
        std::set<std::string> visited;
        ModuleFileDeregister(name, flags, target, visited);
        deregistered.insert(visited.begin(), visited.end());
      }
      for (TZavInfo* board : targetBoards.boards) {
        uint32_t code = 0;
        // Goes on after a failure so that the other modules still leave the list. The last
        // failure's code is the one reported.
        for (const std::string& module : deregistered)
          if (uint32_t failed = BoardStartModulesChange(*board, module, false)) code = failed;
        if (code) {
          SetLastError(code);
          char text[260];
          ErrorInsertsSet(1, LastErrorTextGet(text, sizeof text));
          warning = ZAV_W_MODULE_UNINSTALL_INCOMPLETE;
        }
      }
    }
    if (!(flags & kFlagRegistryOnly)) {
      TModuleBoardFailures failures;
      for (TZavInfo* board : targetBoards.boards) {
        try {
          // Only the named module is passed on here, not the others that the cascade deregistered.
          ModuleDeleteCommand(*board, name, flags);
        } catch (...) {
          failures.Add(*board, CodeOf(std::current_exception()));
        }
      }
      // As in the install request, a failure on a board takes precedence over a start-up list
      // warning.
      if (uint32_t failed = failures.Result(ZAV_W_MODULE_UNLOAD_FAILED)) return failed;
    }
    return warning;
  } catch (...) {
    return CodeOf(std::current_exception());
  }
}
