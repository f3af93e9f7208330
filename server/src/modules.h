// On-board modules as the server keeps them: the module file read from its PE
// image, the module registry per target operating system, and the module
// commands and start-up modules of the boards.
#pragma once

#include "server_core.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// A module operation's failure: its code, with the thread's inserts set.
struct TModuleError {
  uint32_t code;
};
[[noreturn]] void ModuleFail(uint32_t code);

// What the server reads of a module file.
struct TModuleImage {
  std::string name;
  int32_t interfaceVersion = 0;
  int32_t buildVersion = 0;
  std::vector<std::string> dependencies;  // import order, without "ZAVL"
  std::string description;
  // The operating-system libraries it imports ("zavl@0300@0100.zlm") with the
  // target each belongs to ("ZAVL3000"): the module runs only where they are.
  std::vector<std::pair<std::string, std::string>> systemImports;
};
// Raises 0xE2000146 for anything but a module image.
TModuleImage ModuleImageRead(const uint8_t* data, size_t size);
// The first operating-system library the module imports that the target does
// not have; empty when the module can run on the target.
std::string ModuleForeignSystemImport(const TModuleImage& module, const char* target);
// Letters, digits and underscore: a name steers a file, a key and a board command.
bool ModuleNameValid(const std::string& name);
std::string ModuleNameUpper(std::string name);

// "NAME@0104@0152.zlm": the name (upper case) and the versions times 100.
bool ModuleNameParse(const char* text, std::string* name, int32_t* interfaceVersion, int32_t* buildVersion);
// The description record's text after the label ("Description:", "Copyright:").
std::string ModuleDescriptionRecord(std::vector<uint8_t>& image, const char* label);

// The registry of one target ("ZAVL2000", "ZAVL3000").
// A missing target key is an empty registry; failure, when given, gets an
// enumeration that ended on an error.
std::vector<std::string> ModuleRegisteredNames(const char* target, LSTATUS* failure = nullptr);
// The module's Path, else the target's DefaultPath; raises.
std::string ModulePathGet(const char* target, const std::string& module);
// Whether the caller may install and uninstall modules (caller_rights.h).
bool ModulePermissionCheck(const TServerHandle* handle);
bool ModuleRegistered(const char* target, const std::string& module);
std::vector<std::string> ModuleRegisteredDependencies(const char* target, const std::string& module);
// The registered module's file: its Path, else DefaultPath\NAME.ZLM; raises.
std::string ModuleFileName(const char* target, const std::string& module);
// The file read whole; raises 0xE2000146 or the open's error.
std::vector<uint8_t> ModuleFileRead(const std::string& fileName);

// ---- boards ----
// The board key's Modules list, upper case.
std::vector<std::string> BoardStartModules(TZavInfo& board);
// Adds or removes the module in the board key's Modules list; 0 or the registry's error.
uint32_t BoardStartModulesChange(TZavInfo& board, const std::string& module, bool add);
// The modules loaded on the board; raises the board's failure.
std::vector<std::string> BoardModulesLoaded(TZavInfo& board);
// Loads the image on the board as the flags say; raises.
void ModuleLoadOnBoard(TZavInfo& board, const std::string& module, const std::vector<uint8_t>& image,
                       uint32_t flags);
// Deletes the module from the board as the flags say; raises.
void ModuleDeleteCommand(TZavInfo& board, const std::string& module, uint32_t flags);
// Loads the board's start-up modules (and the given module, first) with the
// modules they depend on, skipping those in loaded; raises the first failure,
// naming the start-up module it came from in failedModule.
void ZavModulesLoad(TZavInfo& board, std::set<std::string>& loaded, const std::string& module = {},
                    const std::vector<uint8_t>* image = nullptr, std::string* failedModule = nullptr);
// A started or reloaded board's start-up modules: 0, or 0xA2000103 with the
// board and the failure's text as inserts (and in the event log when asked).
DWORD StartupModulesLoad(TZavInfo& board, bool event);

// Request 15's module kinds (32 to 34, 43 to 45) with the query's option text.
uint32_t ModuleQuery(TServerHandle* handle, uint32_t kind, const char* option, uint8_t* buffer, int32_t* size,
                     int32_t* needed);
