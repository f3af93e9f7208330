// Request 15's module kinds: a module's version texts, its path, whether the
// caller may install modules, whether a module is installed, the installed
// modules and a module's interface version, for the server's registry of a
// target operating system or for a board's start-up list.
#include <classlib/errtext.h>
#include <classlib/optparse.h>
#include <classlib/pe_image.h>
#include <platform/registry.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "handle_query.h"
#include "modules.h"
#include "registry_config.h"

namespace {

// Longest path read here, in bytes. The registry read adds one byte to its buffer, so a value that
// fills all 256 bytes still ends in a NUL.
constexpr int32_t kPathMax = 256;

// The option text's target: a board's own operating system, else the option
// "os" (ZAVL3000 when absent); null for anything else.
const char* QueryTarget(TServerHandle* handle, TOptionParser& options) {
  // On a board handle the "os" option is not looked at, and a family other than ZAVL3000 counts as
  // ZAVL2000.
  if (handle->KindGet() == kKindBoard)
    return strcasecmp(static_cast<TZavInfo*>(handle->Object())->osFamily, "ZAVL3000") == 0 ? "ZAVL3000"
                                                                                           : "ZAVL2000";
  const char* os = options.Find("os");
  if (!os || strcasecmp(os, "ZAVL3000") == 0) return "ZAVL3000";
  if (strcasecmp(os, "ZAVL2000") == 0) return "ZAVL2000";
  // ModuleQuery turns this null into ZAV_E_QUERY_OPTION_INVALID.
  return nullptr;
}

// Joins the names with a NUL after each one. "ZAVL" and "NET" make 5 + 4 = 9 bytes, so the buffer
// must hold at least 10, and 10 is what a too small buffer gets back in needed.
uint32_t ListAnswer(const std::vector<std::string>& names, uint8_t* buffer, int32_t* size, int32_t* needed) {
  std::string list;
  for (const std::string& name : names) list.append(name).push_back('\0');
  // An empty list is still answered as one NUL, which needs a buffer of 2 bytes.
  if (list.empty()) list.push_back('\0');
  const auto length = static_cast<int32_t>(list.size());
  if (*size <= length) {
    if (needed) *needed = length + 1;
    return ZAV_E_RESULT_BUFFER_SMALL;
  }
  std::memcpy(buffer, list.data(), list.size());
  return ResultStringTerminate(buffer, length, size, needed);
}

// Kind 1: the version texts of the file, else the export name's numbers;
// kinds 2 and 3: the description or copyright.
std::string ModuleVersionText(int kind, const std::string& module, const char* target) {
  // A file that cannot be opened raises a TModuleError here, which ModuleQuery returns as its
  // code.
  std::vector<uint8_t> bytes = ModuleFileRead(ModuleFileName(target, module));
  TPeObject image(bytes.data(), bytes.size());
  char text[129] = {};
  if (kind == 1) {
    char build[129] = {};
    // Both texts must be there. With only one of them the answer comes from the export name's
    // numbers instead.
    if (image.VersionString("InterfaceVersion", text, sizeof text) &&
        image.VersionString("BuildVersion", build, sizeof build))
      return std::string("interface: ") + text + ", build: " + build;
    const TModuleImage read = ModuleImageRead(bytes.data(), bytes.size());
    if (read.interfaceVersion == 0) return "not available";
    // The numbers are versions times 100: an export name with "@0104@0152" gives 104 and 152,
    // printed as "interface: 1.04, build: 1.52".
    std::snprintf(text, sizeof text, "interface: %d.%02d, build: %d.%02d", read.interfaceVersion / 100,
                  read.interfaceVersion % 100, read.buildVersion / 100, read.buildVersion % 100);
    return text;
  }
  // An empty version text counts as missing, so the description record gets its turn.
  if (image.VersionString(kind == 2 ? "FileDescription" : "LegalCopyright", text, sizeof text) && text[0])
    return text;
  return ModuleDescriptionRecord(bytes, kind == 2 ? "Description:" : "Copyright:");
}

// The interface version times 100 of the module, or of its import of another.
uint32_t ModuleInterfaceVersion(const std::string& module, const char* target, const char* dependency) {
  std::vector<uint8_t> bytes = ModuleFileRead(ModuleFileName(target, module));
  TPeObject image(bytes.data(), bytes.size());
  std::string name;
  int32_t interfaceVersion = 0, build = 0;
  // ModuleNameParse overwrites interfaceVersion for each import it reads, so the loop has to stop
  // at the first match to keep the right number.
  if (dependency) {
    bool found = false;
    for (int32_t i = 0; i < image.Imports.Count() && !found; ++i)
      found = ModuleNameParse(image.Imports.String(i), &name, &interfaceVersion, &build) &&
              strcasecmp(name.c_str(), dependency) == 0;
    if (!found) {
      ErrorInsertsSet(1, "target for module interface version query is not present");
      ModuleFail(ZAV_E_INTERNAL);
    }
  } else {
    char text[129] = {};
    int major = 0, minor = 0;
    // "1.04" is read as 1 and 4 and becomes 104. A text without two numbers falls back to the
    // export name.
    if (image.VersionString("InterfaceVersion", text, sizeof text) && std::sscanf(text, "%d.%d", &major, &minor) == 2)
      interfaceVersion = major * 100 + minor;
    else
      ModuleNameParse(image.Exports.ModuleName(), &name, &interfaceVersion, &build);
  }
  // Zero means that no version was found, and it is answered as 100, that is 1.00.
  return interfaceVersion ? static_cast<uint32_t>(interfaceVersion) : 100;
}

// A key or value that is missing or of the wrong type gives the text "not available", not an
// error.
std::string KernelDefaultPath(const char* target) {
  HKEY key = nullptr;
  const std::string path = std::string(kKernelModulesKey) + "\\" + target;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return "not available";
  char text[kPathMax + 1] = {};
  // The size offered is one byte less than the zeroed buffer, because a registry string may be
  // stored without its NUL.
  DWORD type = 0, bytes = kPathMax;
  const bool found =
      RegQueryValueExA(key, "DefaultPath", nullptr, &type, reinterpret_cast<LPBYTE>(text), &bytes) == ERROR_SUCCESS &&
      type == REG_SZ;
  RegCloseKey(key);
  return found ? std::string(text, strnlen(text, bytes)) : "not available";
}

// "ZAVL" stands for the operating system itself: its path comes from the board or from the kernel
// key, while other names go through the module registry.
uint32_t PathAnswer(TServerHandle* handle, const std::string& module, const char* target, uint8_t* buffer,
                    int32_t* size, int32_t* needed) {
  std::string path;
  if (strcasecmp(module.c_str(), "ZAVL") != 0) {
    path = ModulePathGet(target, module);
  } else if (handle->KindGet() == kKindBoard) {
    char text[kPathMax] = {};
    path = OsImagePathGet(*static_cast<TZavInfo*>(handle->Object()), text, sizeof text) ? text : "not available";
  } else {
    path = KernelDefaultPath(target);
    // The kernel's path is marked as the default where the mark fits.
    constexpr char kMark[] = " (default)";
    // sizeof kMark is 11 with its NUL, so a path of 20 characters gets the mark only from a size
    // of 32 on. That is just what the check below asks for the marked path, so the mark cannot
    // make a fitting path too long.
    if (path != "not available" && static_cast<int32_t>(path.size() + sizeof kMark) < *size) path += kMark;
  }
  // The length includes the path's own NUL and the check wants one byte more: 20 characters need a
  // buffer of 22.
  const auto length = static_cast<int32_t>(path.size()) + 1;
  if (*size <= length) {
    if (needed) *needed = length + 1;
    return ZAV_E_RESULT_BUFFER_SMALL;
  }
  std::memcpy(buffer, path.c_str(), static_cast<size_t>(length));
  return ResultStringTerminate(buffer, length, size, needed);
}

}  // namespace

// Answers one query kind into buffer. The helpers report failures by throwing, and the handlers at
// the end turn these into return codes.
uint32_t ModuleQuery(TServerHandle* handle, uint32_t kind, const char* option, uint8_t* buffer, int32_t* size,
                     int32_t* needed) {
  try {
    // Needs neither module nor target, so it is answered before the option text is parsed.
    if (kind == 34) return NumberAnswer(ModulePermissionCheck(handle) ? 1 : 0, buffer, size, needed);
    const char* text = option ? option : "";
    // The parser gets a writable copy, since option is const and may be null.
    std::vector<char> copy(text, text + std::strlen(text) + 1);
    TOptionParser options(copy.data());
    const char* keyword = options.Keyword();
    const std::string module = keyword ? ModuleNameUpper(keyword) : std::string();
    const char* target = QueryTarget(handle, options);
    if (!target) return ZAV_E_QUERY_OPTION_INVALID;
    if (kind != 44 && module.empty()) return ZAV_E_STRING_NULL;
    // The name becomes part of a registry key and a file name, so characters such as a backslash
    // or a dot must be refused before it is used.
    if (kind != 44 && module != "ZAVL" && !ModuleNameValid(module)) return ERROR_INVALID_NAME;
    const bool onBoard = handle->KindGet() == kKindBoard;
    switch (kind) {
      case 32: {
        // The first group that is no "name=value" option names the property.
        const char* property = options.NextOption();
        while (property && std::strchr(property, '=')) property = options.NextOption();
        // Without a property the query is for the version.
        int which = 1;
        if (property && strcasecmp(property, "Description") == 0) which = 2;
        else if (property && strcasecmp(property, "Copyright") == 0) which = 3;
        else if (property && strcasecmp(property, "Version") != 0) return ZAV_E_QUERY_OPTION_INVALID;
        // The operating system has no module file to read, so only its description has a real
        // answer.
        if (module == "ZAVL")
          return StringAnswerCopy(which == 2 ? (std::string(target) + " operating system").c_str() : "not available",
                                  buffer, size, needed);
        return StringAnswerCopy(ModuleVersionText(which, module, target).c_str(), buffer, size, needed);
      }
      case 33:
        return PathAnswer(handle, module, target, buffer, size, needed);
      case 43: {
        // The operating system counts as installed on every target.
        bool installed = module == "ZAVL";
        if (!installed && onBoard) {
          // On a board the start-up list decides, not the server's registry.
          for (const std::string& name : BoardStartModules(*static_cast<TZavInfo*>(handle->Object())))
            installed = installed || name == module;
        } else if (!installed) {
          installed = ModuleRegistered(target, module);
        }
        return NumberAnswer(installed ? 1 : 0, buffer, size, needed);
      }
      case 44: {
        if (onBoard) return ListAnswer(BoardStartModules(*static_cast<TZavInfo*>(handle->Object())), buffer, size, needed);
        std::vector<std::string> names{"ZAVL"};
        for (const std::string& name : ModuleRegisteredNames(target)) names.push_back(name.substr(0, 24));
        return ListAnswer(names, buffer, size, needed);
      }
      case 45: {
        std::string dependency;
        if (const char* found = options.Find("dependency")) dependency = found;
        // An empty or absent "dependency" asks for the module's own version, otherwise for the
        // version it imports of that module.
        return NumberAnswer(ModuleInterfaceVersion(module, target, dependency.empty() ? nullptr : dependency.c_str()),
                            buffer, size, needed);
      }
    }
    return ZAV_E_HANDLE_WRONG_KIND;
  } catch (const TModuleError& failure) {
    return failure.code;
  } catch (const TXBase& failure) {
    // A code of 0 would read as success, so it is replaced.
    return failure.Code() ? failure.Code() : ZAV_E_INTERNAL;
  }
}
