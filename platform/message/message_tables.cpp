// Where message tables are found: by module handle, by module name or file,
// and by the message file of an event source.
#include <platform/message.h>
#include <platform/kernel.h>

#include "message_tables_internal.h"

#include "../core/kernel_internal.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

namespace trovix::platform {

namespace {

struct KnownTable {
  const TrovixMessageTable* table;
  std::string name;        // normalised module name
  std::string fileName;    // normalised name of the file holding it
  const void* fileBase;    // load address of that file
};

struct Tables {
  std::mutex lock;
  std::map<HMODULE, const TrovixMessageTable*> byHandle;
  std::vector<KnownTable> known;
  std::map<std::string, void*> loadedFiles;  // message files opened for readers
};

Tables& State() {
  static Tables* tables = new Tables;  // outlives the tables' own unload-time removals
  return *tables;
}

const void* MainProgramBase() {
  Dl_info info{};
  auto phdr = reinterpret_cast<const void*>(getauxval(AT_PHDR));
  if (phdr && dladdr(phdr, &info)) return info.dli_fbase;
  return nullptr;
}

}  // namespace

std::string NormalisedModuleName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (size_t so = name.find(".so"); so != std::string::npos && (so + 3 == name.size() || name[so + 3] == '.')) {
    name.erase(so);
  } else {
    for (const char* extension : {".dll", ".exe", ".sys"}) {
      size_t length = std::char_traits<char>::length(extension);
      if (name.size() > length && name.compare(name.size() - length, length, extension) == 0) {
        name.erase(name.size() - length);
        break;
      }
    }
  }
  if (name.size() > 3 && name.compare(0, 3, "lib") == 0) name.erase(0, 3);
  return name;
}

const TrovixMessageTable* SystemMessageTable() {
  Tables& tables = State();
  std::lock_guard guard(tables.lock);
  for (const auto& known : tables.known) {
    if (known.name == "platform") return known.table;
  }
  return nullptr;
}

const TrovixMessageTable* MessageTableForModule(HMODULE module) {
  Tables& tables = State();
  {
    std::lock_guard guard(tables.lock);
    if (auto found = tables.byHandle.find(module); found != tables.byHandle.end()) return found->second;
    // A module handle is the library's load address; NULL is the running program.
    const void* base = module ? static_cast<const void*>(module) : MainProgramBase();
    for (const auto& known : tables.known) {
      if (known.fileBase == base) return known.table;
    }
    if (!module) return nullptr;
  }
  char path[1024] = {};
  DWORD saved = GetLastError();
  DWORD length = GetModuleFileNameA(module, path, sizeof path);
  SetLastError(saved);
  if (length == 0 || length >= sizeof path) return nullptr;
  std::string fileName = NormalisedModuleName(path);
  std::lock_guard guard(tables.lock);
  for (const auto& known : tables.known) {
    if (known.name == fileName) return known.table;
  }
  for (const auto& known : tables.known) {
    if (known.fileName == fileName) return known.table;
  }
  return nullptr;
}

const TrovixMessageTable* MessageTableFromFile(const std::string& file) {
  std::string name = NormalisedModuleName(file);
  Tables& tables = State();
  {
    std::lock_guard guard(tables.lock);
    for (const auto& known : tables.known) {
      if (known.name == name || known.fileName == name) return known.table;
    }
  }
  // Not loaded yet: open the library. A Windows path names it by file name only;
  // a host path is tried as given, then the library of that name beside the
  // platform library.
  std::vector<std::filesystem::path> candidates;
  if (!file.empty() && file[0] == '/') candidates.emplace_back(file);
  Dl_info self{};
  if (dladdr(reinterpret_cast<const void*>(&MessageTableFromFile), &self) && self.dli_fname) {
    std::filesystem::path folder = std::filesystem::path(self.dli_fname).parent_path();
    size_t slash = file.find_last_of("/\\");
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    std::string stem = base.substr(0, base.rfind('.') == std::string::npos ? base.size() : base.rfind('.'));
    candidates.push_back(folder / ("lib" + stem + ".so"));
    candidates.push_back(folder / (stem + ".so"));
    candidates.push_back(folder / base);
  }
  for (const auto& candidate : candidates) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(candidate, error)) continue;
    // Read for its table only: a library that refuses to start is still read.
    core::LibraryLoadScope scope;
    void* library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) continue;
    auto proc = reinterpret_cast<TrovixModuleMessageTableProc>(dlsym(library, TROVIX_MESSAGE_TABLE_SYMBOL));
    // The symbol must come from this library, not from one it depends on.
    Dl_info where{};
    link_map* map = nullptr;
    if (proc && dladdr(reinterpret_cast<const void*>(proc), &where) && dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 &&
        map && reinterpret_cast<uintptr_t>(where.dli_fbase) == map->l_addr) {
      std::lock_guard guard(State().lock);
      State().loadedFiles[candidate.string()] = library;
      return proc();
    }
    dlclose(library);
  }
  return nullptr;
}

}  // namespace trovix::platform

using namespace trovix::platform;

TROVIX_PLATFORM_API BOOL TrovixRegisterMessageTable(HMODULE hModule, const TrovixMessageTable* table) {
  if (!table) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard guard(State().lock);
  State().byHandle[hModule] = table;
  return TRUE;
}

TROVIX_PLATFORM_API void TrovixUnregisterMessageTable(HMODULE hModule) {
  std::lock_guard guard(State().lock);
  State().byHandle.erase(hModule);
}

TROVIX_PLATFORM_API void TrovixAddModuleMessageTable(const TrovixMessageTable* table, const void* addressInModule) {
  if (!table) return;
  KnownTable known{table, NormalisedModuleName(table->moduleName ? table->moduleName : ""), {}, nullptr};
  Dl_info info{};
  if (dladdr(addressInModule, &info)) {
    known.fileBase = info.dli_fbase;
    if (info.dli_fname) known.fileName = NormalisedModuleName(info.dli_fname);
  }
  std::lock_guard guard(State().lock);
  State().known.push_back(std::move(known));
}

TROVIX_PLATFORM_API void TrovixRemoveModuleMessageTable(const TrovixMessageTable* table) {
  std::lock_guard guard(State().lock);
  auto& known = State().known;
  known.erase(std::remove_if(known.begin(), known.end(), [&](const KnownTable& k) { return k.table == table; }),
              known.end());
  for (auto it = State().byHandle.begin(); it != State().byHandle.end();) {
    it = it->second == table ? State().byHandle.erase(it) : std::next(it);
  }
}
