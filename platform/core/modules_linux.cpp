// Library notifications and loading libraries by their Windows names. A module
// handle is the address the library's image is mapped at, as on Windows.
#include "kernel_internal.h"

#include <platform/export_ordinals.h>
#include <platform/files.h>
#include <platform/ntstatus.h>
#include <platform/root.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <link.h>
#include <string>
#include <unistd.h>

namespace trovix::platform::core {

namespace {

struct RegisteredModule {
  HMODULE handle;
  std::string name;
  PDLLMAIN dllMain;
  bool threadCalls = true;
};

std::mutex& ModulesLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::vector<RegisteredModule>& Modules() {  // guarded by ModulesLock, in registration order
  static auto* modules = new std::vector<RegisteredModule>;
  return *modules;
}

std::vector<RegisteredModule> SnapshotModules() {
  std::lock_guard lock(ModulesLock());
  return Modules();
}

// Detaches every library still registered, newest first. Runs at exit before the
// libraries' own static objects are destroyed (it is registered after them).
void DetachAllAtExit() {
  std::vector<RegisteredModule> modules;
  {
    std::lock_guard lock(ModulesLock());
    modules.swap(Modules());
  }
  static int processTerminating = 1;  // lpvReserved is non-null when the process ends
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
    it->dllMain(reinterpret_cast<HINSTANCE>(it->handle), DLL_PROCESS_DETACH, &processTerminating);
  }
}

std::filesystem::path ExecutablePath() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error);
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The library that stands for the Windows system libraries: this one.
std::string PlatformLibraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&PlatformLibraryPath), &info) && info.dli_fname) return info.dli_fname;
  return {};
}

// Candidate file names for a library name: "zavio32.dll" and "zavio32" stand for
// libzavio32.so; a name with a slash is a host path taken as it is.
std::vector<std::string> LibraryFileNames(const std::string& requested) {
  std::string name = requested;
  // A drive path names a file of the root's drive folder.
  if (name.size() > 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') {
    name = HostPathFromWindowsPath(requested).string();
    if (name.empty()) return {};
  }
  if (name.find('/') != std::string::npos) {
    // A host path to "X.dll" also finds libX.so in that folder, the build's name for it.
    std::filesystem::path path = name;
    std::string file = path.filename().string();
    if (file.size() > 4 && Lower(file.substr(file.size() - 4)) == ".dll") {
      std::filesystem::path build = BuildLibraryFile(path.parent_path(), file.substr(0, file.size() - 4));
      if (build.empty()) build = path.parent_path() / ("lib" + file.substr(0, file.size() - 4) + ".so");
      return {name, build.string()};
    }
    return {name};
  }
  if (auto slash = name.find_last_of('\\'); slash != std::string::npos) name = name.substr(slash + 1);
  std::string stem = name;
  if (stem.size() > 4 && Lower(stem.substr(stem.size() - 4)) == ".dll") stem.resize(stem.size() - 4);
  static const char* kSystemLibraries[] = {"kernel32", "kernelbase", "ntdll",   "advapi32",
                                           "setupapi", "cfgmgr32",   "newdev", "netapi32", "difxapi"};
  for (const char* system : kSystemLibraries) {
    if (Lower(stem) == system) return {PlatformLibraryPath()};
  }
  if (stem.size() > 3 && stem.compare(stem.size() - 3, 3, ".so") == 0) return {stem};
  std::vector<std::string> names{"lib" + stem + ".so"};
  if (Lower(stem) != stem) names.push_back("lib" + Lower(stem) + ".so");
  return names;
}

struct LoadedImage {
  std::string path;
  uintptr_t base = 0;
};

uintptr_t ImageBase(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_LOAD) return info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
  }
  return info->dlpi_addr;
}

std::vector<LoadedImage> LoadedImages() {
  std::vector<LoadedImage> images;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* list = static_cast<std::vector<LoadedImage>*>(data);
        std::string path = info->dlpi_name ? info->dlpi_name : "";
        if (list->empty() && path.empty()) path = ExecutablePath().string();  // the program itself
        if (!path.empty()) list->push_back({path, ImageBase(info)});
        return 0;
      },
      &images);
  return images;
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  return std::filesystem::equivalent(a, b, error);
}

// Loads under way on this thread, and whether a library refused its attach
// during the innermost one.
thread_local int t_loadDepth = 0;
thread_local bool t_loadRefused = false;

// A library the program links refused to start: the program cannot run, as
// the Windows loader ends a process whose static imports fail to initialise.
[[noreturn]] void StaticImportRefused(const std::string& moduleName) {
  std::string program = ExecutablePath().filename().string();
  std::fprintf(stderr, "%s: the library %s failed to initialize; the program cannot start (0x%08X)\n",
               program.c_str(), moduleName.c_str(), static_cast<unsigned>(STATUS_DLL_INIT_FAILED));
  std::fflush(stderr);
  ProcessEndAtLoad(STATUS_DLL_INIT_FAILED);
}

}  // namespace

LibraryLoadScope::LibraryLoadScope() : outerRefused_(t_loadRefused) {
  ++t_loadDepth;
  t_loadRefused = false;
}

LibraryLoadScope::~LibraryLoadScope() {
  --t_loadDepth;
  t_loadRefused = outerRefused_;
}

bool LibraryLoadScope::Refused() const { return t_loadRefused; }

void NotifyThreadAttach() {
  for (const auto& module : SnapshotModules()) {
    if (module.threadCalls) module.dllMain(reinterpret_cast<HINSTANCE>(module.handle), DLL_THREAD_ATTACH, nullptr);
  }
}

void NotifyThreadDetach() {
  auto modules = SnapshotModules();
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
    if (it->threadCalls) it->dllMain(reinterpret_cast<HINSTANCE>(it->handle), DLL_THREAD_DETACH, nullptr);
  }
}

}  // namespace trovix::platform::core

using namespace trovix::platform;
using namespace trovix::platform::core;

HMODULE TrovixRegisterDllMain(const char* moduleName, PDLLMAIN dllMain) {
  if (!dllMain) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Dl_info info{};
  HMODULE handle = nullptr;
  if (dladdr(reinterpret_cast<void*>(dllMain), &info) && info.dli_fbase) handle = static_cast<HMODULE>(info.dli_fbase);
  if (!handle) handle = reinterpret_cast<HMODULE>(dllMain);
  CurrentThread();  // the registering thread counts as attached already
  {
    std::lock_guard lock(ModulesLock());
    Modules().push_back({handle, moduleName ? moduleName : "", dllMain});
  }
  atexit(DetachAllAtExit);
  if (!dllMain(reinterpret_cast<HINSTANCE>(handle), DLL_PROCESS_ATTACH, nullptr)) {
    {
      std::lock_guard lock(ModulesLock());
      auto& modules = Modules();
      modules.erase(std::remove_if(modules.begin(), modules.end(), [&](auto& m) { return m.dllMain == dllMain; }),
                    modules.end());
    }
    // Outside a load by name the library came with the program.
    if (t_loadDepth == 0) StaticImportRefused(moduleName ? moduleName : "");
    t_loadRefused = true;
    SetLastError(ERROR_DLL_INIT_FAILED);
    return nullptr;
  }
  return handle;
}

void TrovixUnregisterDllMain(HMODULE hModule) {
  PDLLMAIN dllMain = nullptr;
  {
    std::lock_guard lock(ModulesLock());
    auto& modules = Modules();
    auto it = std::find_if(modules.begin(), modules.end(), [&](auto& m) { return m.handle == hModule; });
    if (it == modules.end()) return;
    dllMain = it->dllMain;
    modules.erase(it);
  }
  dllMain(reinterpret_cast<HINSTANCE>(hModule), DLL_PROCESS_DETACH, nullptr);
}

BOOL DisableThreadLibraryCalls(HMODULE hLibModule) {
  std::lock_guard lock(ModulesLock());
  for (auto& module : Modules()) {
    if (module.handle == hLibModule) {
      module.threadCalls = false;
      return TRUE;
    }
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
  if (!lpLibFileName || !*lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::string> candidates;
  std::filesystem::path programFolder = ExecutablePath().parent_path();
  for (const auto& name : LibraryFileNames(lpLibFileName)) {
    if (name.find('/') == std::string::npos && !programFolder.empty()) {
      candidates.push_back((programFolder / name).string());
    }
    candidates.push_back(name);  // then the loader's own search (run path, LD_LIBRARY_PATH)
  }
  bool foundFile = false;
  for (const auto& candidate : candidates) {
    bool exists = candidate.find('/') != std::string::npos && std::filesystem::exists(candidate);
    if (candidate.find('/') != std::string::npos && !exists) continue;
    foundFile |= exists;
    LibraryLoadScope scope;
    void* library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) continue;
    if (scope.Refused()) {  // the library, or one it links, refused its attach
      dlclose(library);
      SetLastError(ERROR_DLL_INIT_FAILED);
      return nullptr;
    }
    link_map* map = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || !map) {
      dlclose(library);
      continue;
    }
    for (const auto& image : LoadedImages()) {
      if (image.path == map->l_name || SameFile(image.path, map->l_name)) {
        return reinterpret_cast<HMODULE>(image.base);
      }
    }
    return reinterpret_cast<HMODULE>(map->l_addr);
  }
  SetLastError(foundFile ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
  return nullptr;
}

namespace {

// A file that lies in a drive folder of the root is named by its Windows path
// (installed programs and media live there); any other keeps its host path.
std::string WindowsPathInDrive(const std::string& hostPath) {
  if (hostPath.find("/drive_") == std::string::npos) return hostPath;
  std::error_code error;
  auto root = std::filesystem::weakly_canonical(SystemRoot(), error);
  if (error || root.empty() || !std::filesystem::exists(root, error)) return hostPath;
  std::string prefix = root.string() + "/drive_";
  if (hostPath.size() < prefix.size() + 2 || hostPath.compare(0, prefix.size(), prefix) != 0) return hostPath;
  char letter = hostPath[prefix.size()];
  if (!std::isalpha(static_cast<unsigned char>(letter)) || hostPath[prefix.size() + 1] != '/') return hostPath;
  std::string windows = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))) + ":" +
                        hostPath.substr(prefix.size() + 1);
  std::replace(windows.begin(), windows.end(), '/', '\\');
  return windows;
}

std::string ModulePath(HMODULE module) {
  for (const auto& image : LoadedImages()) {
    if (reinterpret_cast<HMODULE>(image.base) == module) return image.path;
  }
  return {};
}

}  // namespace

BOOL FreeLibrary(HMODULE hLibModule) {
  std::string path = hLibModule ? ModulePath(hLibModule) : std::string();
  if (path.empty()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  void* library = dlopen(path.c_str(), RTLD_NOLOAD | RTLD_LAZY);
  if (!library) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  dlclose(library);  // the reference NOLOAD just took
  dlclose(library);  // the caller's reference
  return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (!lpProcName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const uintptr_t ordinal = reinterpret_cast<uintptr_t>(lpProcName);
  std::string path = hModule ? ModulePath(hModule) : ExecutablePath().string();
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  bool program = SameFile(path, ExecutablePath().string());
  void* library = program ? dlopen(nullptr, RTLD_LAZY) : dlopen(path.c_str(), RTLD_NOLOAD | RTLD_LAZY);
  if (!library) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* symbol = nullptr;
  if (ordinal < 0x10000) {
    // An ordinal names the export through the library's table of numbers.
    const auto* table = static_cast<const TROVIX_EXPORT_ORDINAL*>(dlsym(library, TROVIX_EXPORT_ORDINALS));
    for (; ordinal && table && table->ordinal; ++table) {
      if (table->ordinal != ordinal) continue;
      if (table->name) symbol = dlsym(library, table->name);
      break;
    }
  } else {
    symbol = dlsym(library, lpProcName);
  }
  dlclose(library);
  if (!symbol) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

HMODULE GetModuleHandleA(LPCSTR lpModuleName) {
  auto images = LoadedImages();
  if (!lpModuleName) return images.empty() ? nullptr : reinterpret_cast<HMODULE>(images.front().base);
  for (const auto& name : LibraryFileNames(lpModuleName)) {
    for (const auto& image : images) {
      if (name.find('/') != std::string::npos ? SameFile(image.path, name)
                                              : std::filesystem::path(image.path).filename() == name) {
        return reinterpret_cast<HMODULE>(image.base);
      }
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  std::string path = hModule ? ModulePath(hModule) : ExecutablePath().string();
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::error_code error;
  auto canonical = std::filesystem::weakly_canonical(path, error);
  if (!error) path = canonical.string();
  path = WindowsPathInDrive(path);
  if (!lpFilename || nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() >= nSize) {
    // Truncated and terminated, as Windows does.
    std::memcpy(lpFilename, path.data(), nSize - 1);
    lpFilename[nSize - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  std::memcpy(lpFilename, path.c_str(), path.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}
