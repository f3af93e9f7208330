// Board keys, board names, the ZAVL image path and the server-wide error policy.
#include "registry_config.h"

#include "identification.h"
#include "modules.h"
#include "os_image.h"
#include "server_core.h"

#include <platform/files.h>
#include <platform/registry.h>
#include <platform/security.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// For the 24-byte text fields of this module. The whole field is zeroed first, so no old
// characters stay behind a shorter text, and for that reason text must not point into field. Null
// gives an empty field and a longer text is cut at 23 characters.
void TextCopy(char* field, const char* text) {
  std::memset(field, 0, 24);
  std::snprintf(field, 24, "%s", text ? text : "");
}

// Points into the board's own record, so the text changes when the record does and lasts no longer
// than the board.
const char* InfoText(TZavInfo& board, size_t offset) { return reinterpret_cast<const char*>(board.info + offset); }

// Copied bytewise, as the offset need not be aligned for a 32-bit read.
uint32_t InfoWord(TZavInfo& board, size_t offset) {
  uint32_t value;
  std::memcpy(&value, board.info + offset, 4);
  return value;
}

// Limited to 255 characters, the longest path the functions here pass for a board key.
// PipeDefinitionStore adds its subkey after the cut.
std::string BoardKeyPath(const char* keyName) {
  std::string path = std::string(kBoardDefinitionsKey) + "\\" + keyName;
  if (path.size() > 255) path.resize(255);
  return path;
}

// Last error is set first because the log takes the code from there; the exception uses the status
// passed in, so logging cannot change it. As it does not return, callers close their registry keys
// beforehand.
[[noreturn]] void RaiseLogged(LSTATUS status, const char* text) {
  SetLastError(static_cast<DWORD>(status));
  KOVEX_LastErrorLog(text);
  ErrorCodeThrow(static_cast<DWORD>(status));
}

// A value of another type or size counts as missing. *value is written on success only, so a
// caller's default survives a failed read.
bool DwordRead(HKEY key, const char* name, DWORD* value) {
  DWORD type = 0, size = 4, data = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != 4)
    return false;
  *value = data;
  return true;
}

// A string value into a buffer of `size` bytes, always terminated.
bool StringRead(HKEY key, const char* name, char* buffer, DWORD size) {
  // Registry strings may lack their terminator, so one byte is held back for it: up to 1023 bytes
  // are read, and a longer value fails and leaves buffer untouched.
  std::vector<char> data(1024);
  DWORD type = 0, length = static_cast<DWORD>(data.size() - 1);
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &length) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return false;
  data[length < data.size() ? length : data.size() - 1] = 0;
  // A text that does not fit is cut at size - 1 characters, and the read still counts as
  // successful.
  std::snprintf(buffer, size, "%s", data.data());
  return true;
}

// The length stored with a REG_SZ value includes the terminating zero, hence the + 1.
LSTATUS StringWrite(HKEY key, const char* name, const char* text) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                        static_cast<DWORD>(std::strlen(text) + 1));
}

LSTATUS DwordWrite(HKEY key, const char* name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
}

// A missing value leaves the bit as it is, so the defaults set by the constructor hold until the
// registry says otherwise.
void FlagFrom(HKEY key, const char* name, uint32_t bit, uint32_t* flags) {
  DWORD value;
  if (!DwordRead(key, name, &value)) return;
  if (value) *flags |= bit;
  else *flags &= ~bit;
}

// Board keys feed code and module lists to the boards: administrators and the
// system change them, every other account reads them.
struct TBoardKeySecurity {
  // The P keeps entries of the parent key from being inherited, and OICI passes these three on to
  // what is created below, such as the Pipes key.
  TBoardKeySecurity() {
    ok = ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;OICI;KA;;;BA)(A;OICI;KA;;;SY)(A;OICI;KR;;;BU)",
                                                               SDDL_REVISION_1, &descriptor, nullptr);
    attributes.nLength = sizeof attributes;
    // The attributes point at the descriptor without owning it, so this object has to outlive
    // every key creation that uses them.
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
  }
  ~TBoardKeySecurity() {
    // The conversion function allocates the descriptor with LocalAlloc, so LocalFree is the
    // matching release.
    if (descriptor) LocalFree(descriptor);
  }
  bool ok = false;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes{};
};

}  // namespace

// ---- TZavRegInfo ----

TZavRegInfo::TZavRegInfo(TZavInfo* owner) : board(owner) {
  // The bus kind sits in bits 16 to 19 of the type word and is kept at the same place in kindWord:
  // 0x00020000 gives 2.
  uint32_t busKind = InfoWord(*owner, zavinfo::kTypeWord) >> 16 & 0xF;
  kindWord = busKind << 16;
  // Boards of bus kind 2 start with these three options on, the others with none. Read changes
  // them where the key has a value.
  optionFlags = busKind == 2 ? (kRegZavReset | kRegBusMasterDma | kRegLoadOnStart) : 0;
  for (uint32_t pipe = 0; pipe < kStandardPipeCount; ++pipe)
    for (uint8_t direction : {PIPEDIR_OUT, PIPEDIR_IN}) {
      // Ties every slot to its board, number and direction, so that a slot can be identified even
      // if it is never filled.
      TComPipeDef& definition = PipeDef(pipe, direction);
      definition.board = owner;
      definition.pipeNumber = pipe;
      definition.direction = direction;
    }
  struct Initial {
    uint32_t pipe;
    uint8_t direction;
    uint8_t width;
    uint32_t flags;
    uint32_t pcSize;
  } initial[] = {{0, PIPEDIR_OUT, 1, 0, 65536},
                 {0, PIPEDIR_IN, 1, 0, 8192},
                 {1, PIPEDIR_OUT, 2, PIPEDEF_BINARY, 8388608},
                 {1, PIPEDIR_IN, 2, PIPEDEF_BINARY, 2097152}};
  // Gives pipes 0 and 1 working definitions in both directions. They stay in force for pipes the
  // registry does not mention or describes wrongly.
  for (const Initial& pipe : initial) {
    TComPipeDef& definition = PipeDef(pipe.pipe, pipe.direction);
    definition.NameSet(SysPipeName(pipe.pipe, pipe.direction));
    definition.width = pipe.width;
    definition.flags = pipe.flags;
    definition.pcSize = pipe.pcSize;
    definition.blocking = 1;
  }
}

// Takes pipe definitions from the Pipes key into the matching slots and deletes values it cannot
// use, which is why the key is opened for writing too. Bad values do not make it fail; only a key
// that cannot be opened does, with the reason left in the last error.
bool TZavRegInfo::PipesReadFrom(HKEY boardKey) {
  HKEY pipes = nullptr;
  LSTATUS status = RegOpenKeyExA(boardKey, "Pipes", 0, KEY_READ | KEY_WRITE | KEY_WOW64_64KEY, &pipes);
  if (status != ERROR_SUCCESS) {
    char text[128];
    std::snprintf(text, sizeof text, "unable to open key '%s\\%s'", keyName, "Pipes");
    SetLastError(static_cast<DWORD>(status));
    KOVEX_LastErrorLog(text);
    // Set a second time because writing the log may change it, and the callers fetch the reason
    // with GetLastError.
    SetLastError(static_cast<DWORD>(status));
    return false;
  }
  // Collected before any bad value is deleted, as a deletion renumbers the
  // values behind it.
  struct Value {
    std::string name;
    std::string data;
    // Whether the value had a string type; any other type is treated as bad data below.
    bool text;
  };
  std::vector<Value> values;
  for (DWORD index = 0; index < kStandardPipeCount; ++index) {
    char name[24] = {};
    // One byte more than is offered to the registry, so the text ends in a zero even if the stored
    // value does not.
    char data[257] = {};
    DWORD nameLength = sizeof name, type = 0, dataLength = sizeof data - 1;
    if (RegEnumValueA(pipes, index, name, &nameLength, nullptr, &type, reinterpret_cast<LPBYTE>(data), &dataLength) !=
        ERROR_SUCCESS)
      break;
    name[sizeof name - 1] = 0;
    values.push_back({name, std::string(data, strnlen(data, dataLength)), type == REG_SZ || type == REG_EXPAND_SZ});
  }
  for (const Value& value : values) {
    uint32_t pipe = 0;
    uint8_t direction = 0;
    bool named = SysPipeNameFind(value.name.c_str(), &pipe, &direction);
    // The value is parsed into a fresh definition, so one that fails halfway leaves the slot and
    // its default intact.
    TComPipeDef definition;
    definition.pipeNumber = pipe;
    // The parse starts from the flags the slot already has, for example PIPEDEF_BINARY for pipe 1.
    definition.flags = named ? PipeDef(pipe, direction).flags : 0;
    if (named && value.text && CpSpecParse(value.data.c_str(), definition)) {
      TComPipeDef& stored = PipeDef(pipe, direction);
      // The assignment below replaces the whole slot, so name, board, direction and origin have to
      // be set again first. The name is the one SysPipeName gives, whatever spelling the registry
      // used.
      definition.NameSet(SysPipeName(pipe, direction));
      definition.board = board;
      definition.direction = direction;
      definition.origin = PIPEDEF_FROM_REGISTRY;
      stored = definition;
      continue;
    }
    char where[160];
    std::snprintf(where, sizeof where, "%s\\%s", keyName, "Pipes");
    // A good name with bad data and an unknown name are reported as different events. The value is
    // then deleted, so the next read does not meet it again.
    EventReport(named ? EVT_PIPE_DATA_INVALID : EVT_PIPE_NAME_INVALID, where, value.name.c_str());
    RegDeleteValueA(pipes, value.name.c_str());
    ServerObject().problemWord |= 0x100;
  }
  RegCloseKey(pipes);
  return true;
}

// Reloads the pipe definitions alone and leaves the other settings as they are; throws when the
// board's key or its Pipes key cannot be opened.
void TZavRegInfo::PipesRead() {
  HKEY key = nullptr;
  LSTATUS status = BoardKeyOpen(keyName, KEY_READ | KEY_WRITE, &key);
  if (status != ERROR_SUCCESS) ErrorCodeThrow(static_cast<DWORD>(status));
  bool read = PipesReadFrom(key);
  // Fetched before the key is closed, as closing might change it.
  DWORD error = GetLastError();
  RegCloseKey(key);
  if (!read) ErrorCodeThrow(error);
}

// Loads the settings stored under keyName, which must be set by then. A missing value keeps the
// field's present content, apart from the bus kind. It throws when the board's key or its Pipes
// key cannot be opened.
void TZavRegInfo::Read() {
  HKEY key = nullptr;
  LSTATUS status = BoardKeyOpen(keyName, KEY_READ | KEY_WRITE, &key);
  if (status != ERROR_SUCCESS) ErrorCodeThrow(static_cast<DWORD>(status));
  DWORD value;
  // Without a stored value the board counts as bus kind 1.
  uint32_t busKind = DwordRead(key, "InterfaceType", &value) ? (value & 0xF) : 1;
  kindWord = (kindWord & ~0xF0000u) | busKind << 16;
  // Must follow the bus kind, which decides whether this value is looked at; Write stores it under
  // the same condition.
  if (busKind == 2) FlagFrom(key, "BusMasterDma", kRegBusMasterDma, &optionFlags);
  FlagFrom(key, "ZavReset", kRegZavReset, &optionFlags);
  FlagFrom(key, "ZavlLoadOnStart", kRegLoadOnStart, &optionFlags);
  // The two options are different bits, so ! reduces both to true or false before they are
  // compared. With the reset on and loading off on kind 1, the registry gets 1 and the bit is set;
  // on kind 3 the two may differ.
  if (busKind != 3 && !(optionFlags & kRegZavReset) != !(optionFlags & kRegLoadOnStart)) {
    // Loading on start follows the reset setting on boards that are not USB.
    DwordWrite(key, "ZavlLoadOnStart", (optionFlags & kRegZavReset) ? 1 : 0);
    if (optionFlags & kRegZavReset) optionFlags |= kRegLoadOnStart;
    else optionFlags &= ~kRegLoadOnStart;
  }
  FlagFrom(key, "ZavRamTest", kRegRamTest, &optionFlags);
  StringRead(key, "Series", series, sizeof series);
  // Discovery names the boards while a download thread reloads one: the name
  // is read aside and taken under the board-list mutex, as the board's own is.
  char zavName[sizeof name] = {};
  if (StringRead(key, "ZavName", zavName, sizeof zavName)) {
    ZavListAll().Lock();
    // The whole field can be copied, as zavName was filled with zeros before the read.
    std::memcpy(name, zavName, sizeof name);
    ZavListAll().Unlock();
  }
  StringRead(key, "Model", model, sizeof model);
  // The low four bits of the number go to bits 5 to 8 of kindWord: "3" becomes 0x60. A text that
  // does not start with a number counts as 0.
  if (StringRead(key, "Revision", revision, sizeof revision))
    kindWord = (kindWord & ~0x1E0u) | (std::strtoul(revision, nullptr, 10) & 0xF) << 5;
  if (StringRead(key, "Serial", serialText, sizeof serialText))
    serial = static_cast<uint32_t>(std::strtoul(serialText, nullptr, 10));
  char text[256];
  if (StringRead(key, "Modules", text, sizeof text)) modules = text;
  // The modules and settings above stay loaded even if this fails; the failure is thrown once the
  // key is closed.
  bool pipesRead = PipesReadFrom(key);
  DWORD error = GetLastError();
  RegCloseKey(key);
  if (!pipesRead) ErrorCodeThrow(error);
}

// Stores all settings and the pipe definitions under keys that must already exist; KeyCreate makes
// them. A failure is logged and thrown, with what was written before it left in place.
void TZavRegInfo::Write() {
  HKEY key = nullptr;
  LSTATUS status = BoardKeyOpen(keyName, KEY_WRITE, &key);
  if (status != ERROR_SUCCESS) ErrorCodeThrow(static_cast<DWORD>(status));
  uint32_t busKind = BusKind();
  // The chain stops at the first failure: later writes are skipped and status keeps that first
  // reason.
  if (!status) status = StringWrite(key, "ZavName", name);
  if (!status) status = DwordWrite(key, "InterfaceType", busKind);
  if (!status && busKind == 2) status = DwordWrite(key, "BusMasterDma", (optionFlags & kRegBusMasterDma) ? 1 : 0);
  if (!status) status = DwordWrite(key, "ZavReset", (optionFlags & kRegZavReset) ? 1 : 0);
  if (!status) status = DwordWrite(key, "ZavlLoadOnStart", (optionFlags & kRegLoadOnStart) ? 1 : 0);
  if (!status) status = DwordWrite(key, "ZavRamTest", (optionFlags & kRegRamTest) ? 1 : 0);
  if (!status) status = StringWrite(key, "Series", series);
  if (!status) status = StringWrite(key, "Model", model);
  if (!status) status = StringWrite(key, "Revision", revision);
  if (!status) status = StringWrite(key, "Serial", serialText);
  // An empty list is not written, so a list already in the registry stays there.
  if (!status && !modules.empty()) status = StringWrite(key, "Modules", modules.c_str());
  if (status) {
    RegCloseKey(key);
    RaiseLogged(status, "could not write to registry");
  }
  HKEY pipes = nullptr;
  // The subkey has a handle of its own, so the board's key can be closed before the result is
  // looked at.
  status = RegOpenKeyExA(key, "Pipes", 0, KEY_WRITE | KEY_WOW64_64KEY, &pipes);
  RegCloseKey(key);
  if (status) {
    char text[128];
    std::snprintf(text, sizeof text, "unable to open key '%s\\%s' for writing", keyName, "Pipes");
    RaiseLogged(status, text);
  }
  for (const TComPipeDef& definition : pipeDefs) {
    // Unused slots get no value, and after a failure the loop runs on without writing.
    if (!definition.InUse() || status) continue;
    status = StringWrite(pipes, definition.name, PipeDefValueFormat(definition, true).c_str());
  }
  RegCloseKey(pipes);
  if (status) RaiseLogged(status, "unable to update pipe information in the registry");
}

// Takes over what the board reports about itself where it differs from the registry. A bus kind of
// 0 and empty texts mean the board gave none, and the stored value stays. Returns true when
// something changed, so that the caller knows a Write is needed.
bool TZavRegInfo::IdentityApply() {
  bool changed = false;
  uint32_t busKind = InfoWord(*board, zavinfo::kTypeWord) >> 16 & 0xF;
  if (busKind && busKind != BusKind()) {
    kindWord = (kindWord & ~0xF0000u) | busKind << 16;
    changed = true;
  }
  const char* serialOfBoard = InfoText(*board, zavinfo::kSerialText);
  uint32_t number = InfoWord(*board, zavinfo::kSerial);
  // The number decides whether the serial has changed; the text follows it, so both stay in step.
  if (serialOfBoard[0] && number != serial) {
    serial = number;
    TextCopy(serialText, serialOfBoard);
    changed = true;
  }
  struct {
    char* mine;
    size_t offset;
  } texts[] = {{series, zavinfo::kSeries}, {model, zavinfo::kModel}, {revision, zavinfo::kRevision}};
  for (auto& text : texts) {
    const char* theirs = InfoText(*board, text.offset);
    // A difference in upper and lower case alone is not a change and does not cause a write.
    if (theirs[0] && strcasecmp(theirs, text.mine) != 0) {
      TextCopy(text.mine, theirs);
      changed = true;
    }
  }
  return changed;
}

// Makes the board's key with its Pipes subkey, which Write then needs. Windows applies the
// security attributes to newly created keys only; a key that already exists is opened with the
// rights it has.
void TZavRegInfo::KeyCreate(const char* name) {
  // Built on the first call and kept for later ones.
  static TBoardKeySecurity security;
  if (!security.ok) ErrorCodeThrow(GetLastError());
  HKEY parent = nullptr, key = nullptr, pipes = nullptr;
  LSTATUS status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kBoardDefinitionsKey, 0, nullptr, 0,
                                   KEY_WRITE | KEY_WOW64_64KEY, nullptr, &parent, nullptr);
  if (status) ErrorCodeThrow(static_cast<DWORD>(status));
  status = RegCreateKeyExA(parent, name, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &security.attributes,
                           &key, nullptr);
  if (!status) {
    status = RegCreateKeyExA(key, "Pipes", 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &security.attributes,
                             &pipes, nullptr);
    // Each handle that was opened is closed before the status is turned into an exception.
    if (pipes) RegCloseKey(pipes);
    RegCloseKey(key);
  }
  RegCloseKey(parent);
  if (status) ErrorCodeThrow(static_cast<DWORD>(status));
}

// ---- board keys ----

int PipeDefinitionStore(const char* keyName, const TComPipeDef& definition, bool write) {
  // Stores one pipe definition, or deletes its value when write is false. Unlike the members above
  // it does not throw: failures are logged and 0 is returned, 1 means done.
  std::string path = BoardKeyPath(keyName) + "\\Pipes";
  HKEY pipes = nullptr;
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_WRITE | KEY_WOW64_64KEY, &pipes);
  if (status != ERROR_SUCCESS) {
    char text[400];
    std::snprintf(text, sizeof text, "unable to open registry key - %s", path.c_str());
    SetLastError(static_cast<DWORD>(status));
    KOVEX_LastErrorLog(text);
    return 0;
  }
  if (!write)
    status = RegDeleteValueA(pipes, definition.name);
  else
    status = StringWrite(pipes, definition.name, PipeDefValueFormat(definition, definition.pipeNumber >= 1).c_str());
  RegCloseKey(pipes);
  // Deleting a value that does not exist is a failure here too.
  if (status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(status));
    KOVEX_LastErrorLog("unable to update pipe information in the registry");
    return 0;
  }
  return 1;
}

// Appends the names of the registered modules to modules, so the caller empties the list first. If
// they cannot be listed, it logs that, returns false and leaves the list alone.
bool TZavRegInfo::ModulesFill() {
  // Every family other than ZAVL3000, including an unknown one, uses the modules of ZAVL2000.
  const char* target = strcasecmp(board->osFamily, "ZAVL3000") == 0 ? "ZAVL3000" : "ZAVL2000";
  LSTATUS failure = ERROR_SUCCESS;
  std::vector<std::string> registered = ModuleRegisteredNames(target, &failure);
  if (failure != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(failure));
    KOVEX_LastErrorLog("unable to enumerate installed modules");
    return false;
  }
  for (const std::string& name : registered) {
    if (strcasecmp(name.c_str(), "ZAVL") == 0) continue;
    // Builds a comma-separated list without a leading comma: "A" and "B" give "A,B".
    modules += (modules.empty() ? "" : ",") + name;
  }
  return true;
}

// Writes nothing and returns 0 for an empty list. A failure is logged and returned, not thrown, so
// the caller may ignore it.
uint32_t TZavRegInfo::ModulesWrite() {
  if (modules.empty()) return 0;
  HKEY key = nullptr;
  LSTATUS status = BoardKeyOpen(keyName, KEY_WRITE, &key);
  if (status == ERROR_SUCCESS) {
    status = StringWrite(key, "Modules", modules.c_str());
    RegCloseKey(key);
  }
  if (status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(status));
    KOVEX_LastErrorLog("could not set ZAV modules registry value");
  }
  return static_cast<uint32_t>(status);
}

// Records the module list once for a key that BoardKeyAttach has just created. The flag is cleared
// first, so a second call does nothing even if this one fails, and a list that could not be read
// is not written.
void TZavRegInfo::NewKeyModulesRecord() {
  if (!(optionFlags & kRegKeyCreated)) return;
  optionFlags &= ~kRegKeyCreated;
  modules.clear();
  if (ModulesFill()) ModulesWrite();
}

// Opens a board's key with the rights asked for and logs a failure. It uses the 64-bit view of the
// registry, as the other functions here do, so they all see the same keys whatever the process is.
LSTATUS BoardKeyOpen(const char* keyName, REGSAM rights, HKEY* key) {
  std::string path = BoardKeyPath(keyName);
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, rights | KEY_WOW64_64KEY, key);
  if (status != ERROR_SUCCESS) {
    // The complete masks are compared because KEY_READ and KEY_WRITE have a bit in common; a test
    // for a single shared bit would take one for the other.
    bool read = (rights & KEY_READ) == KEY_READ, write = (rights & KEY_WRITE) == KEY_WRITE;
    char text[400];
    std::snprintf(text, sizeof text, "unable to open registry key for %s - %s",
                  read && write ? "read/write" : write ? "write" : "read", path.c_str());
    SetLastError(static_cast<DWORD>(status));
    KOVEX_LastErrorLog(text);
    // Restored after the log, for callers that look at the last error and not at the returned
    // status.
    SetLastError(static_cast<DWORD>(status));
  }
  return status;
}

// Opens the key directly and not through BoardKeyOpen, so a missing key, which is an ordinary
// answer here, is not logged as an error.
bool BoardKeyExists(const char* keyName) {
  HKEY key = nullptr;
  std::string path = BoardKeyPath(keyName);
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

// Changes the stored name and nothing else; an empty name releases it for another board. A failure
// is thrown.
void ZavNameWrite(const char* keyName, const char* name) {
  HKEY key = nullptr;
  LSTATUS status = BoardKeyOpen(keyName, KEY_WRITE, &key);
  if (status) ErrorCodeThrow(static_cast<DWORD>(status));
  status = StringWrite(key, "ZavName", name);
  RegCloseKey(key);
  if (status) ErrorCodeThrow(static_cast<DWORD>(status));
}

// Created on first use and never destroyed, so it remains usable while other static objects are
// being torn down.
TListRegNameInfo& RegNameList() {
  static TListRegNameInfo* list = new TListRegNameInfo;
  return *list;
}

// Reads the keys and names of all known boards anew. The old entries are dropped first, so
// pointers that the Find methods returned earlier are no longer valid.
void TListRegNameInfo::Build() {
  items.clear();
  HKEY root = nullptr;
  char text[400];
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kBoardDefinitionsKey, 0, KEY_READ | KEY_WOW64_64KEY, &root);
  if (status == ERROR_FILE_NOT_FOUND) return;  // no board seen yet: the first board key creates it
  if (status) {
    std::snprintf(text, sizeof text, "unable to open registry key - %s", kBoardDefinitionsKey);
    RaiseLogged(status, text);
  }
  for (DWORD index = 0;; ++index) {
    char keyName[24];
    DWORD length = sizeof keyName;
    if (RegEnumKeyExA(root, index, keyName, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY key = nullptr;
    status = RegOpenKeyExA(root, keyName, 0, KEY_READ | KEY_WOW64_64KEY, &key);
    if (status) {
      // The root is closed here because RaiseLogged leaves the function by an exception.
      RegCloseKey(root);
      std::snprintf(text, sizeof text, "unable to open registry key - %s\\%s", kBoardDefinitionsKey, keyName);
      RaiseLogged(status, text);
    }
    TZavRegNameInfo entry;
    TextCopy(entry.keyName, keyName);
    StringRead(key, "ZavName", entry.boardName, sizeof entry.boardName);
    RegCloseKey(key);
    items.push_back(entry);
  }
  RegCloseKey(root);
}

// The pointer leads into items and holds until the list is rebuilt or grows.
TZavRegNameInfo* TListRegNameInfo::FindByKey(const char* keyName) {
  for (auto& entry : items)
    if (strcasecmp(entry.keyName, keyName) == 0) return &entry;
  return nullptr;
}

// Key names are a letter followed by the serial number, so the first character is skipped: "Z1234"
// matches "1234". The test for an empty name keeps the + 1 within the text.
TZavRegNameInfo* TListRegNameInfo::FindBySerial(const char* serialText) {
  for (auto& entry : items)
    if (entry.keyName[0] && strcasecmp(entry.keyName + 1, serialText) == 0) return &entry;
  return nullptr;
}

// Clears the name both in the list and in the registry, so that they agree. It does not stop at
// the first match, so duplicates are released as well.
void TListRegNameInfo::NameRelease(const char* name) {
  for (auto& entry : items) {
    if (entry.boardName[0] && strcasecmp(entry.boardName, name) == 0) {
      entry.boardName[0] = 0;
      ZavNameWrite(entry.keyName, "");
    }
  }
}

// Connects a board with its registry key: a known key is read and brought up to date, otherwise a
// new one is made. The serial number must be known beforehand, as it forms the key's name, and
// list must have been built.
void BoardKeyAttach(TZavInfo& board, TListRegNameInfo& list) {
  // Boards are keyed by their serial number: one that claims the serial of a
  // board the server holds would share its key and its name, so it is refused.
  char holder[300];
  if (ZavSerialHolder(board, holder, sizeof holder)) {
    char text[400];
    std::snprintf(text, sizeof text, "its serial number %s is that of %s; a second board of one serial is not served",
                  InfoText(board, zavinfo::kSerialText), holder);
    ErrorInsertsSet(1, text);
    ErrorCodeThrow(ZAV_E_TEXT);
  }
  TZavRegInfo& info = *board.registry;
  std::snprintf(info.keyName, sizeof info.keyName, "Z%s", InfoText(board, zavinfo::kSerialText));
  TZavRegNameInfo* entry = list.FindByKey(info.keyName);
  // Both are tested because the key may have been deleted since the list was built; it is then
  // created anew.
  if (entry && BoardKeyExists(info.keyName)) {
    info.optionFlags &= ~kRegKeyCreated;
    info.Read();
    board.NameSet(info.name);
    // Runs after Read, so the board's own data wins over the stored data, and the key is rewritten
    // only if they differed.
    if (info.IdentityApply()) info.Write();
  } else {
    // Remembered for NewKeyModulesRecord, which fills in the module list later.
    info.optionFlags |= kRegKeyCreated;
    info.IdentityApply();
    // Must come before Write, which opens the keys but does not create them.
    info.KeyCreate(info.keyName);
    info.Write();
    if (!entry) {
      TZavRegNameInfo added;
      TextCopy(added.keyName, info.keyName);
      TextCopy(added.boardName, info.name);
      list.items.push_back(added);
      // Taken after the entry has been added, since growing the list may move its entries.
      entry = &list.items.back();
    }
  }
  // Tells BoardNamesAssign that this board is here, so its name is not given to another.
  entry->present = true;
}

// The names "Zav0" to "Zav63" are made once and stay valid for the whole run; an index of 64 or
// more gives null.
const char* DefaultBoardName(unsigned index) {
  static const struct TNames {
    TNames() {
      for (unsigned i = 0; i < 64; ++i) std::snprintf(names[i], sizeof names[i], "Zav%u", i);
    }
    char names[64][8];
  } table;
  return index < 64 ? table.names[index] : nullptr;
}

// Names the boards that have none yet. It has to run after BoardKeyAttach has handled every board,
// because a name whose holder is not marked present is taken away from it.
void BoardNamesAssign(TListRegNameInfo& list) {
  std::vector<TZavInfo*> boards;
  // Works on a copy, so the lock is not held during the registry writes below. The boards
  // themselves must stay alive until this returns.
  ZavListAll().Lock();
  boards = ZavListAll().items;
  ZavListAll().Unlock();
  for (TZavInfo* board : boards) {
    if (board->Name()[0] || !board->registry) continue;
    TZavRegNameInfo* entry = list.FindByKey(board->registry->keyName);
    if (!entry) continue;
    // A name already in the list is used again and written back to the key.
    if (entry->boardName[0]) {
      board->NameSet(entry->boardName);
      ZavNameWrite(entry->keyName, entry->boardName);
      continue;
    }
    for (unsigned index = 0; index < 64; ++index) {
      const char* name = DefaultBoardName(index);
      TZavRegNameInfo* holder = nullptr;
      for (auto& other : list.items)
        if (strcasecmp(other.boardName, name) == 0) holder = &other;
      // Takes the lowest name not held by a present board. With "Zav0" held by a present board and
      // "Zav1" by an absent one, the board gets "Zav1" and the absent board's name is cleared. If
      // all 64 are held by present boards, it stays unnamed.
      if (holder && holder->present) continue;
      if (holder) {
        holder->boardName[0] = 0;
        ZavNameWrite(holder->keyName, "");
      }
      TextCopy(entry->boardName, name);
      board->NameSet(name);
      // Readers look at the registry name under this mutex, so it is changed under it as well.
      ZavListAll().Lock();
      TextCopy(board->registry->name, name);
      ZavListAll().Unlock();
      ZavNameWrite(entry->keyName, name);
      break;
    }
  }
}

// ---- image path ----

int OsImagePathGet(TZavInfo& board, char* buffer, DWORD size, TImageOpenFailure* unopened) {
  // The result is 1 with the path in buffer, or 0 with no path. Past this test, a 0 also leaves an
  // empty buffer and the reason in the last error.
  if (!buffer || size == 0) return 0;
  buffer[0] = 0;
  HKEY key = nullptr;
  const char* keyName = board.registry ? board.registry->keyName : "";
  if (BoardKeyOpen(keyName, KEY_READ, &key) == ERROR_SUCCESS) {
    // A path stored for the board itself takes precedence and is returned without looking at the
    // file.
    bool found = StringRead(key, "ZavlBinPath", buffer, size);
    RegCloseKey(key);
    if (found) return 1;
  }
  DWORD lastError = ERROR_FILE_NOT_FOUND;
  HKEY kernel = nullptr;
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKernelModulesKey, 0, KEY_READ | KEY_WOW64_64KEY, &kernel);
  char targets[512];
  // This value is a list of subkey names separated by semicolons; each subkey's own DefaultPath
  // names a folder to search.
  if (status || !StringRead(kernel, "DefaultPath", targets, sizeof targets)) {
    if (kernel) RegCloseKey(kernel);
    SetLastError(status ? static_cast<DWORD>(status) : ERROR_FILE_NOT_FOUND);
    buffer[0] = 0;
    return 0;
  }
  const char* at = targets;
  while (*at == ' ') ++at;
  while (true) {
    const char* end = std::strchr(at, ';');
    std::string target = end ? std::string(at, end) : std::string(at);
    // An empty entry ends the search, so "A;;B" looks in A but not in B, and a semicolon at the
    // end does no harm.
    if (target.empty()) {
      lastError = ERROR_FILE_NOT_FOUND;
      break;
    }
    HKEY targetKey = nullptr;
    char folder[252];
    if (RegOpenKeyExA(kernel, target.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &targetKey) == ERROR_SUCCESS &&
        StringRead(targetKey, "DefaultPath", folder, sizeof folder)) {
      WIN32_FIND_DATAA found;
      std::string pattern = std::string(folder) + "\\*.*";
      HANDLE search = FindFirstFileA(pattern.c_str(), &found);
      if (search != INVALID_HANDLE_VALUE) {
        do {
          // In this loop continue goes on to FindNextFileA, so a skipped entry does not repeat.
          if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
          std::string path = std::string(folder) + "\\" + found.cFileName;
          THandleImageReader reader(path.c_str());
          if (!reader.ok()) {
            // Keeps the first file that could not be opened, so that the caller can name it if no
            // other image is found.
            if (unopened && !unopened->error) *unopened = {path, GetLastError()};
            lastError = 0xE2000250;
            continue;
          }
          uint8_t entry[kOsImageEntrySize];
          // 0 means the file has an entry for this board. The first such file wins, in the order
          // of the list and of the folder search, and all handles are closed before returning.
          if (OsImageDirectoryRead(reader, board, entry) == 0) {
            FindClose(search);
            RegCloseKey(targetKey);
            RegCloseKey(kernel);
            std::snprintf(buffer, size, "%s", path.c_str());
            return 1;
          }
        } while (FindNextFileA(search, &found));
        FindClose(search);
      } else {
        lastError = GetLastError();
      }
    } else {
      lastError = ERROR_FILE_NOT_FOUND;
    }
    if (targetKey) RegCloseKey(targetKey);
    if (!end) break;
    at = end + 1;
  }
  RegCloseKey(kernel);
  buffer[0] = 0;
  // Set after the last handle is closed, so that closing cannot replace it. It holds the reason of
  // the latest failure, not the first.
  SetLastError(lastError);
  return 0;
}

// Looks for a ForcedModel text in the board's key. False stands for none, unreadable or too long;
// in the last case *needed gets the size required, so the caller can tell it apart and try again.
bool ForcedModelGet(TZavInfo& board, char* buffer, DWORD size, DWORD* needed) {
  if (!board.registry) return false;
  HKEY key = nullptr;
  std::string path = BoardKeyPath(board.registry->keyName);
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return false;
  DWORD type = 0, length = size;
  LSTATUS status = RegQueryValueExA(key, "ForcedModel", nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &length);
  RegCloseKey(key);
  if (status == ERROR_MORE_DATA) {
    if (needed) *needed = length;
    return false;
  }
  if (status != ERROR_SUCCESS || type != REG_SZ || length == 0) return false;
  // The stored text may lack its zero. One that fills the buffer completely loses its last byte to
  // it: with size and length both 16, buffer[15] is set to 0.
  buffer[length < size ? length : size - 1] = 0;
  return true;
}

// Writes the identity from the board's own record, not from its registry object. Failures are
// logged only, so the caller goes on either way.
void IdentityWrite(const char* keyName, TZavInfo& board) {
  HKEY key = nullptr;
  LSTATUS status = BoardKeyOpen(keyName, KEY_WRITE, &key);
  if (status == ERROR_SUCCESS) {
    char text[32];
    status = StringWrite(key, "Series", InfoText(board, zavinfo::kSeries));
    if (!status) status = StringWrite(key, "Model", InfoText(board, zavinfo::kModel));
    // The revision is bits 5 to 8 of the type word, the place where Read puts it in kindWord: 0x60
    // is written as "3".
    std::snprintf(text, sizeof text, "%u", InfoWord(board, zavinfo::kTypeWord) >> 5 & 0xF);
    if (!status) status = StringWrite(key, "Revision", text);
    std::snprintf(text, sizeof text, "%u", InfoWord(board, zavinfo::kSerial));
    if (!status) status = StringWrite(key, "Serial", text);
    RegCloseKey(key);
  }
  if (status) {
    SetLastError(static_cast<DWORD>(status));
    KOVEX_LastErrorLog("could not write to registry");
  }
}

// Quitting is the default. A missing key, a missing value or one of the wrong type all give true;
// only a stored 0 turns it off.
bool QuitOnError() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Veltrane Laboratories\\Trovix\\Server\\Production", 0,
                    KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return true;
  DWORD value = 1;
  bool read = DwordRead(key, "QuitOnError", &value);
  RegCloseKey(key);
  return !(read && value == 0);
}

// Throws the thread's last error if the policy is to quit; otherwise it returns and the caller
// carries on after the error.
void QuitOnErrorApply() {
  if (QuitOnError()) ErrorCodeThrow(GetLastError());
}

// A missing key or value, or one that is not a DWORD, gives level 0.
DWORD DebugLevelGet() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kBoardDefinitionsKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return 0;
  DWORD value = 0;
  if (!DwordRead(key, "DebugLevel", &value)) value = 0;
  RegCloseKey(key);
  return value;
}
