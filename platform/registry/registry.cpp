// The registry calls: handles, key paths and views, values, enumeration and key
// security over the database. Every call is one transaction.
#include <platform/identity.h>
#include <platform/kernel.h>
#include <platform/registry.h>

#include "registry_database.h"
#include "registry_internal.h"
#include "security_descriptor.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace trovix::platform::registry {

namespace {

constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;
constexpr const char* kMachineRoot = "HKEY_LOCAL_MACHINE";
constexpr const char* kUsersRoot = "HKEY_USERS";
constexpr const char* kRedirectedFolder = "WOW6432Node";

struct OpenKey {
  int64_t id;
  ACCESS_MASK granted;
  Hive hive;
  std::vector<std::string> path;  // folded names below the hive root
  uint64_t generation;
};

std::unordered_map<uintptr_t, OpenKey> g_handles;
uintptr_t g_nextHandle = 0x1000;
uint64_t g_preparedGeneration = 0;

bool IsPredefined(HKEY key) {
  auto value = reinterpret_cast<uintptr_t>(key);
  return value >= 0xFFFFFFFF80000000ull && value <= 0xFFFFFFFF80000003ull;
}

security::Descriptor DescriptorFromSddl(const char* text) {
  security::Descriptor descriptor;
  security::ParseSddl(text, descriptor, nullptr);
  return descriptor;
}

}  // namespace

// What a key gets when neither its creator nor its parent says otherwise.
const security::Descriptor& DefaultDescriptor() {
  static const security::Descriptor descriptor =
      DescriptorFromSddl("O:BAG:SYD:(A;OICI;KA;;;BA)(A;OICI;KA;;;SY)(A;OICI;KR;;;BU)");
  return descriptor;
}

security::Descriptor UserHiveDescriptor(uint32_t uid) {
  std::string user = security::SidToString(security::UnixUserSid(uid));
  return DescriptorFromSddl(
      ("O:" + user + "G:SYD:(A;OICI;KA;;;" + user + ")(A;OICI;KA;;;BA)(A;OICI;KA;;;SY)").c_str());
}

std::string UserHiveName(uint32_t uid) { return security::SidToString(security::UnixUserSid(uid)); }

// ---- rows ----

std::optional<int64_t> FindChild(Database& db, int64_t parent, std::string_view name) {
  auto statement = db.Prepare("SELECT id FROM keys WHERE parent=?1 AND folded=?2");
  statement.Bind(1, parent).Bind(2, FoldName(name));
  if (!statement.Step()) return std::nullopt;
  return statement.Integer(0);
}

bool KeyExists(Database& db, int64_t id) {
  auto statement = db.Prepare("SELECT 1 FROM keys WHERE id=?1");
  statement.Bind(1, id);
  return statement.Step();
}

void RequireKey(Database& db, int64_t id) {
  if (!KeyExists(db, id)) throw Failure{ERROR_KEY_DELETED};
}

security::Descriptor SecurityOf(Database& db, int64_t id) {
  auto statement = db.Prepare("SELECT security FROM keys WHERE id=?1");
  statement.Bind(1, id);
  if (!statement.Step()) throw Failure{ERROR_KEY_DELETED};
  std::vector<BYTE> blob = statement.Blob(0);
  security::Descriptor descriptor;
  if (blob.empty() || !security::ReadSelfRelative(blob.data(), blob.size(), descriptor)) return DefaultDescriptor();
  return descriptor;
}

void StoreSecurity(Database& db, int64_t id, const security::Descriptor& descriptor) {
  std::vector<BYTE> blob = security::WriteSelfRelative(descriptor);
  auto statement = db.Prepare("UPDATE keys SET security=?2 WHERE id=?1");
  statement.Bind(1, id).BindBlob(2, blob.data(), blob.size());
  statement.Run();
  ValuesPlace(db, id);
}

namespace {

// Whether an ordinary user (no administrator, a member of Users) may not read the values.
bool ValuesPrivate(const security::Descriptor& descriptor) {
  CallerIdentity ordinary;
  ordinary.uid = 65534;
  ordinary.gid = 65534;
  return !security::Check(descriptor, KEY_QUERY_VALUE, kKeyMapping, ordinary, nullptr);
}

bool HasValuesIn(Database& db, const std::string& table, int64_t key) {
  auto statement = db.Prepare(("SELECT 1 FROM " + table + " WHERE key=?1 LIMIT 1").c_str());
  statement.Bind(1, key);
  return statement.Step();
}

// Values left in the wrong file by a root made before the private file, or by
// a change of access list cut short: each goes where its key's list says.
void ValuesSweep(Database& db) {
  std::vector<int64_t> keys;
  {
    auto statement = db.Prepare("SELECT DISTINCT key FROM all_values WHERE key IN (SELECT id FROM keys)");
    while (statement.Step()) keys.push_back(statement.Integer(0));
  }
  for (int64_t key : keys) {
    const bool wanted = ValuesPrivate(SecurityOf(db, key));
    if (HasValuesIn(db, wanted ? "main.key_values" : "private.key_values", key)) ValuesPlace(db, key);
  }
}

}  // namespace

std::string ValuesTable(Database& db, int64_t key) {
  if (!ValuesPrivate(SecurityOf(db, key))) return "main.key_values";
  if (!db.privateAttached()) throw Failure{ERROR_ACCESS_DENIED};
  return "private.key_values";
}

void ValuesPlace(Database& db, int64_t key) {
  const bool wanted = ValuesPrivate(SecurityOf(db, key));
  const std::string from = wanted ? "main.key_values" : "private.key_values";
  const std::string to = wanted ? "private.key_values" : "main.key_values";
  if (!HasValuesIn(db, from, key)) return;
  if (!db.privateAttached()) throw Failure{ERROR_ACCESS_DENIED};
  auto copy = db.Prepare(("INSERT OR REPLACE INTO " + to + "(key, name, folded, type, data)" +
                          " SELECT key, name, folded, type, data FROM " + from + " WHERE key=?1 ORDER BY id")
                             .c_str());
  copy.Bind(1, key);
  copy.Run();
  auto remove = db.Prepare(("DELETE FROM " + from + " WHERE key=?1").c_str());
  remove.Bind(1, key);
  remove.Run();
  if (wanted) db.ScrubSharedLater();
}

void ValuesDelete(Database& db, int64_t key) {
  for (const char* sql : {"DELETE FROM main.key_values WHERE key=?1", "DELETE FROM private.key_values WHERE key=?1"}) {
    auto statement = db.Prepare(sql);
    statement.Bind(1, key);
    statement.Run();
  }
}

int64_t InsertKey(Database& db, int64_t parent, std::string_view name, std::string_view keyClass, DWORD options,
                  const security::Descriptor& descriptor) {
  std::vector<BYTE> blob = security::WriteSelfRelative(descriptor);
  auto statement = db.Prepare(
      "INSERT INTO keys(parent, name, folded, class, options, security, written) VALUES(?1,?2,?3,?4,?5,?6,?7)");
  statement.Bind(1, parent).Bind(2, name).Bind(3, FoldName(name)).Bind(4, keyClass).Bind(5, options);
  statement.BindBlob(6, blob.data(), blob.size()).Bind(7, FileTimeNow());
  statement.Run();
  return db.LastInsertId();
}

void Touch(Database& db, int64_t id) {
  auto statement = db.Prepare("UPDATE keys SET written=?2 WHERE id=?1");
  statement.Bind(1, id).Bind(2, FileTimeNow());
  statement.Run();
}

int64_t EnsureChild(Database& db, int64_t parent, const char* name, const security::Descriptor& descriptor) {
  if (auto found = FindChild(db, parent, name)) return *found;
  return InsertKey(db, parent, name, "", REG_OPTION_NON_VOLATILE, descriptor);
}

// The hive roots and the keys every system has, made once per database and user.
// A reader of the published copy finds what the owners made.
void PrepareDatabase(Database& db) {
  if (db.reader()) return;
  uint32_t uid = ProcessIdentity().uid;
  db.Transaction(true, [&] {
    const security::Descriptor& fallback = DefaultDescriptor();
    int64_t machine = EnsureChild(db, 0, kMachineRoot, fallback);
    int64_t software = EnsureChild(db, machine, "SOFTWARE", fallback);
    EnsureChild(db, software, "Classes", fallback);
    EnsureChild(db, software, kRedirectedFolder, fallback);
    EnsureChild(db, machine, "SYSTEM", fallback);
    int64_t users = EnsureChild(db, 0, kUsersRoot, fallback);
    EnsureChild(db, users, UserHiveName(uid).c_str(), UserHiveDescriptor(uid));
  });
  if (!db.privateAttached()) return;
  db.Transaction(true, [&] { ValuesSweep(db); });
  db.ScrubShared();
}

// ---- handles and paths ----

int64_t WalkFrom(Database& db, int64_t start, const std::vector<std::string>& names) {
  int64_t at = start;
  for (const std::string& name : names) {
    auto found = FindChild(db, at, name);
    if (!found) throw Failure{ERROR_FILE_NOT_FOUND};
    at = *found;
  }
  return at;
}

Base ResolveBase(Database& db, HKEY key) {
  if (IsPredefined(key)) {
    Base base;
    auto which = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
    switch (which) {
      case 0x80000000u:  // classes: the machine's Software\Classes
        base.hive = Hive::kMachine;
        base.path = {"SOFTWARE", "CLASSES"};
        break;
      case 0x80000001u:  // the user this process runs for
        base.hive = Hive::kUsers;
        base.path = {FoldName(UserHiveName(ProcessIdentity().uid))};
        break;
      case 0x80000002u:
        base.hive = Hive::kMachine;
        break;
      case 0x80000003u:
        base.hive = Hive::kUsers;
        break;
      default:
        throw Failure{ERROR_INVALID_HANDLE};
    }
    auto root = FindChild(db, 0, base.hive == Hive::kMachine ? kMachineRoot : kUsersRoot);
    if (!root) throw Failure{ERROR_KEY_DELETED};
    try {
      base.id = WalkFrom(db, *root, base.path);
    } catch (const Failure&) {
      throw Failure{ERROR_KEY_DELETED};
    }
    // Predefined keys act with whatever the caller may do there.
    base.granted = security::GrantedRights(SecurityOf(db, base.id), kKeyMapping, CurrentIdentity());
    return base;
  }
  auto found = g_handles.find(reinterpret_cast<uintptr_t>(key));
  if (found == g_handles.end() || found->second.generation != db.generation()) throw Failure{ERROR_INVALID_HANDLE};
  const OpenKey& open = found->second;
  RequireKey(db, open.id);
  return Base{open.id, open.granted, open.hive, open.path};
}

void RequireAccess(const Base& base, ACCESS_MASK rights) {
  if ((base.granted & rights) != rights) throw Failure{ERROR_ACCESS_DENIED};
}

std::vector<std::string> SplitPath(const char* subKey) {
  std::vector<std::string> names;
  if (!subKey || !*subKey) return names;
  if (subKey[0] == '\\') throw Failure{ERROR_BAD_PATHNAME};
  std::string_view rest(subKey);
  while (!rest.empty()) {
    size_t separator = rest.find('\\');
    std::string_view name = rest.substr(0, separator);
    if (name.empty()) throw Failure{ERROR_BAD_PATHNAME};
    if (name.size() > kMaxKeyNameLength) throw Failure{ERROR_INVALID_PARAMETER};
    names.emplace_back(name);
    if (separator == std::string_view::npos) break;
    rest.remove_prefix(separator + 1);  // a single trailing separator is allowed
  }
  return names;
}

// The 32-bit view sees the machine's Software below Software\WOW6432Node. A
// process that plays a 32-bit program on 64-bit Windows sees it unless it asks
// for the 64-bit view.
void ApplyView(const Base& base, std::vector<std::string>& names, REGSAM sam) {
  if ((sam & KEY_WOW64_RES) == KEY_WOW64_RES) throw Failure{ERROR_INVALID_PARAMETER};
  BOOL wow64 = FALSE;
  if (!(sam & KEY_WOW64_RES) && IsWow64Process(GetCurrentProcess(), &wow64) && wow64) sam |= KEY_WOW64_32KEY;
  if (!(sam & KEY_WOW64_32KEY) || base.hive != Hive::kMachine || base.path.size() > 1) return;
  size_t softwareAt;
  if (base.path.empty()) {
    if (names.empty() || FoldName(names[0]) != "SOFTWARE") return;
    softwareAt = 0;
  } else {
    if (base.path[0] != "SOFTWARE") return;
    softwareAt = static_cast<size_t>(-1);
  }
  size_t insertAt = softwareAt + 1;
  if (insertAt < names.size() && FoldName(names[insertAt]) == FoldName(kRedirectedFolder)) return;
  names.insert(names.begin() + static_cast<std::ptrdiff_t>(insertAt), kRedirectedFolder);
}

std::vector<std::string> JoinPath(const Base& base, const std::vector<std::string>& names) {
  std::vector<std::string> path = base.path;
  for (const std::string& name : names) path.push_back(FoldName(name));
  return path;
}

ACCESS_MASK CheckKeyAccess(Database& db, int64_t id, REGSAM sam) {
  ACCESS_MASK granted = 0;
  if (!security::Check(SecurityOf(db, id), sam & ~KEY_WOW64_RES, kKeyMapping, CurrentIdentity(), &granted)) {
    throw Failure{ERROR_ACCESS_DENIED};
  }
  return granted;
}

HKEY NewHandle(Database& db, int64_t id, ACCESS_MASK granted, Hive hive, std::vector<std::string> path) {
  uintptr_t value = g_nextHandle;
  g_nextHandle += 4;
  g_handles[value] = OpenKey{id, granted, hive, std::move(path), db.generation()};
  return reinterpret_cast<HKEY>(value);
}

LSTATUS Guard(const std::function<LSTATUS(Database&)>& body) {
  DatabaseLock lock;
  try {
    Database& db = Database::Current();
    if (g_preparedGeneration != db.generation()) {
      PrepareDatabase(db);
      g_handles.clear();  // handles of a former system root mean nothing here
      g_preparedGeneration = db.generation();
    }
    LSTATUS status = body(db);
    db.ScrubShared();
    return status;
  } catch (const Failure& failure) {
    return failure.code;
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  } catch (...) {
    return ERROR_REGISTRY_IO_FAILED;
  }
}

// Copies a name into a caller's buffer of *size characters; on return *size is the length without the NUL.
LSTATUS CopyName(const std::string& name, LPSTR buffer, LPDWORD size) {
  if (*size <= name.size()) {
    *size = static_cast<DWORD>(name.size());
    return ERROR_MORE_DATA;
  }
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Copies value data by the rules of the query calls: no buffer asks for the size,
// a buffer too small gets ERROR_MORE_DATA and the size.
LSTATUS CopyData(const std::vector<BYTE>& data, LPBYTE buffer, LPDWORD size) {
  if (!size) return ERROR_SUCCESS;
  DWORD needed = static_cast<DWORD>(data.size());
  if (!buffer) {
    *size = needed;
    return ERROR_SUCCESS;
  }
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (needed) std::memcpy(buffer, data.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

// Strings are kept with their terminators, so every reader sees sizes that include them.
std::vector<BYTE> NormalisedData(DWORD type, const BYTE* data, DWORD size) {
  std::vector<BYTE> stored(data, data + size);
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    if (stored.empty() || stored.back() != 0) stored.push_back(0);
  } else if (type == REG_MULTI_SZ) {
    if (stored.empty() || stored.back() != 0) stored.push_back(0);
    if (stored.size() > 1 && stored[stored.size() - 2] != 0) stored.push_back(0);
  }
  return stored;
}

std::vector<int64_t> Descendants(Database& db, int64_t id) {
  std::vector<int64_t> ids;
  auto statement = db.Prepare(
      "WITH RECURSIVE tree(id) AS (SELECT id FROM keys WHERE parent=?1"
      " UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent=tree.id) SELECT id FROM tree");
  statement.Bind(1, id);
  while (statement.Step()) ids.push_back(statement.Integer(0));
  return ids;
}

void DeleteKeyRows(Database& db, int64_t id) {
  ValuesDelete(db, id);
  auto key = db.Prepare("DELETE FROM keys WHERE id=?1");
  key.Bind(1, id);
  key.Run();
  auto loaded = db.Prepare("DELETE FROM loaded_hives WHERE key=?1");
  loaded.Bind(1, id);
  loaded.Run();
}

void RequireDeleteRight(Database& db, int64_t id) {
  if (!security::Check(SecurityOf(db, id), DELETE, kKeyMapping, CurrentIdentity(), nullptr)) {
    throw Failure{ERROR_ACCESS_DENIED};
  }
}

int64_t ParentOf(Database& db, int64_t id) {
  auto statement = db.Prepare("SELECT parent FROM keys WHERE id=?1");
  statement.Bind(1, id);
  if (!statement.Step()) throw Failure{ERROR_KEY_DELETED};
  return statement.Integer(0);
}

}  // namespace trovix::platform::registry

using namespace trovix::platform;
using namespace trovix::platform::registry;

extern "C" {

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  return Guard([&](Database& db) -> LSTATUS {
    std::vector<std::string> names = SplitPath(lpSubKey);
    return db.Transaction(false, [&] {
      Base base = ResolveBase(db, hKey);
      ApplyView(base, names, samDesired);
      int64_t id = WalkFrom(db, base.id, names);
      ACCESS_MASK granted = CheckKeyAccess(db, id, samDesired);
      *phkResult = NewHandle(db, id, granted, base.hive, JoinPath(base, names));
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
  if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
  if (dwOptions & ~(REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE | REG_OPTION_OPEN_LINK)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::optional<security::Descriptor> given;
  if (lpSecurityAttributes && lpSecurityAttributes->lpSecurityDescriptor) {
    given.emplace();
    if (!security::ReadDescriptor(lpSecurityAttributes->lpSecurityDescriptor, *given)) {
      return ERROR_INVALID_SECURITY_DESCR;
    }
  }
  return Guard([&](Database& db) -> LSTATUS {
    std::vector<std::string> names = SplitPath(lpSubKey);
    return db.Transaction(true, [&] {
      Base base = ResolveBase(db, hKey);
      ApplyView(base, names, samDesired);
      // The part of the path that exists already.
      int64_t at = base.id;
      size_t existing = 0;
      for (; existing < names.size(); ++existing) {
        auto found = FindChild(db, at, names[existing]);
        if (!found) break;
        at = *found;
      }
      std::vector<std::string> path = JoinPath(base, names);
      if (existing == names.size()) {
        ACCESS_MASK granted = CheckKeyAccess(db, at, samDesired);
        *phkResult = NewHandle(db, at, granted, base.hive, std::move(path));
        if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
        return ERROR_SUCCESS;
      }
      CallerIdentity creator = CurrentIdentity();
      if (existing == 0) {
        RequireAccess(base, KEY_CREATE_SUB_KEY);
      } else if (!security::Check(SecurityOf(db, at), KEY_CREATE_SUB_KEY, kKeyMapping, creator, nullptr)) {
        throw Failure{ERROR_ACCESS_DENIED};
      }
      auto parentOptions = db.Prepare("SELECT options FROM keys WHERE id=?1");
      parentOptions.Bind(1, at);
      bool parentVolatile = parentOptions.Step() && (parentOptions.Integer(0) & REG_OPTION_VOLATILE);
      if (parentVolatile && !(dwOptions & REG_OPTION_VOLATILE)) throw Failure{ERROR_CHILD_MUST_BE_VOLATILE};
      Touch(db, at);
      for (size_t i = existing; i < names.size(); ++i) {
        // Keys made on the way to the named one inherit; the given descriptor is the named key's.
        bool last = i + 1 == names.size();
        security::Descriptor descriptor = security::InheritFrom(SecurityOf(db, at), last && given ? &*given : nullptr,
                                                                DefaultDescriptor(), creator);
        at = InsertKey(db, at, names[i], last && lpClass ? lpClass : "", dwOptions & REG_OPTION_VOLATILE,
                       descriptor);
      }
      ACCESS_MASK granted = CheckKeyAccess(db, at, samDesired);
      *phkResult = NewHandle(db, at, granted, base.hive, std::move(path));
      if (lpdwDisposition) *lpdwDisposition = REG_CREATED_NEW_KEY;
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegCloseKey(HKEY hKey) {
  if (IsPredefined(hKey)) return ERROR_SUCCESS;
  DatabaseLock lock;
  return g_handles.erase(reinterpret_cast<uintptr_t>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegFlushKey(HKEY hKey) {
  return Guard([&](Database& db) -> LSTATUS {
    db.Transaction(false, [&] { ResolveBase(db, hKey); });
    // Every call has committed already; flushing moves the log into the database file.
    db.Execute("PRAGMA wal_checkpoint(PASSIVE)");
    return ERROR_SUCCESS;
  });
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  return Guard([&](Database& db) -> LSTATUS {
    return db.Transaction(false, [&]() -> LSTATUS {
      Base base = ResolveBase(db, hKey);
      RequireAccess(base, KEY_QUERY_VALUE);
      auto statement = db.Prepare("SELECT type, data FROM all_values WHERE key=?1 AND folded=?2");
      statement.Bind(1, base.id).Bind(2, FoldName(lpValueName ? lpValueName : ""));
      if (!statement.Step()) return ERROR_FILE_NOT_FOUND;
      if (lpType) *lpType = static_cast<DWORD>(statement.Integer(0));
      return CopyData(statement.Blob(1), lpData, lpcbData);
    });
  });
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
  std::string name = lpValueName ? lpValueName : "";
  if (name.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  if (!lpData && cbData) return ERROR_NOACCESS;
  if ((dwType == REG_DWORD || dwType == REG_DWORD_BIG_ENDIAN) && cbData != 4) return ERROR_INVALID_PARAMETER;
  if (dwType == REG_QWORD && cbData != 8) return ERROR_INVALID_PARAMETER;
  return Guard([&](Database& db) -> LSTATUS {
    std::vector<BYTE> data = NormalisedData(dwType, lpData, cbData);
    return db.Transaction(true, [&] {
      Base base = ResolveBase(db, hKey);
      RequireAccess(base, KEY_SET_VALUE);
      // Updating in place keeps the value's place in the enumeration order and its spelling.
      const std::string table = ValuesTable(db, base.id);
      auto update = db.Prepare(("UPDATE " + table + " SET type=?3, data=?4 WHERE key=?1 AND folded=?2").c_str());
      update.Bind(1, base.id).Bind(2, FoldName(name)).Bind(3, dwType);
      update.BindBlob(4, data.data(), data.size());
      update.Run();
      if (db.Changes() == 0) {
        auto insert =
            db.Prepare(("INSERT INTO " + table + "(key, name, folded, type, data) VALUES(?1,?3,?2,?4,?5)").c_str());
        insert.Bind(1, base.id).Bind(2, FoldName(name)).Bind(3, name).Bind(4, dwType);
        insert.BindBlob(5, data.data(), data.size());
        insert.Run();
      }
      Touch(db, base.id);
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  return Guard([&](Database& db) -> LSTATUS {
    return db.Transaction(true, [&]() -> LSTATUS {
      Base base = ResolveBase(db, hKey);
      RequireAccess(base, KEY_SET_VALUE);
      int deleted = 0;
      for (const char* sql : {"DELETE FROM main.key_values WHERE key=?1 AND folded=?2",
                              "DELETE FROM private.key_values WHERE key=?1 AND folded=?2"}) {
        auto statement = db.Prepare(sql);
        statement.Bind(1, base.id).Bind(2, FoldName(lpValueName ? lpValueName : ""));
        statement.Run();
        deleted += db.Changes();
      }
      if (deleted == 0) return ERROR_FILE_NOT_FOUND;
      Touch(db, base.id);
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegDeleteKeyExA(HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired, DWORD Reserved) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  return Guard([&](Database& db) -> LSTATUS {
    std::vector<std::string> names = SplitPath(lpSubKey);
    return db.Transaction(true, [&]() -> LSTATUS {
      Base base = ResolveBase(db, hKey);
      ApplyView(base, names, samDesired);
      int64_t id = WalkFrom(db, base.id, names);
      int64_t parent = ParentOf(db, id);
      if (parent == 0) return ERROR_ACCESS_DENIED;  // hive roots stay
      auto children = db.Prepare("SELECT 1 FROM keys WHERE parent=?1 LIMIT 1");
      children.Bind(1, id);
      if (children.Step()) return ERROR_ACCESS_DENIED;
      RequireDeleteRight(db, id);
      DeleteKeyRows(db, id);
      Touch(db, parent);
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) { return RegDeleteKeyExA(hKey, lpSubKey, 0, 0); }

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
  return Guard([&](Database& db) -> LSTATUS {
    std::vector<std::string> names = SplitPath(lpSubKey);
    return db.Transaction(true, [&]() -> LSTATUS {
      Base base = ResolveBase(db, hKey);
      int64_t id = base.id;
      bool withKey = lpSubKey != nullptr;
      if (withKey) {
        id = WalkFrom(db, base.id, names);
      } else {
        RequireAccess(base, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE);
      }
      if (withKey && ParentOf(db, id) == 0) return ERROR_ACCESS_DENIED;
      std::vector<int64_t> doomed = Descendants(db, id);
      if (withKey) doomed.push_back(id);
      // All or nothing: every key must admit its deletion before any goes.
      for (int64_t key : doomed) RequireDeleteRight(db, key);
      int64_t parent = ParentOf(db, id);
      for (int64_t key : doomed) DeleteKeyRows(db, key);
      if (!withKey) {
        ValuesDelete(db, id);
        Touch(db, id);
      } else {
        Touch(db, parent);
      }
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (!lpName || !lpcchName || lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
  return Guard([&](Database& db) -> LSTATUS {
    return db.Transaction(false, [&]() -> LSTATUS {
      Base base = ResolveBase(db, hKey);
      RequireAccess(base, KEY_ENUMERATE_SUB_KEYS);
      auto statement =
          db.Prepare("SELECT name, class, written FROM keys WHERE parent=?1 ORDER BY folded LIMIT 1 OFFSET ?2");
      statement.Bind(1, base.id).Bind(2, static_cast<int64_t>(dwIndex));
      if (!statement.Step()) return ERROR_NO_MORE_ITEMS;
      LSTATUS status = CopyName(statement.Text(0), lpName, lpcchName);
      if (status != ERROR_SUCCESS) return status;
      if (lpClass) {
        status = CopyName(statement.Text(1), lpClass, lpcchClass);
        if (status != ERROR_SUCCESS) return status;
      }
      if (lpftLastWriteTime) {
        auto written = static_cast<uint64_t>(statement.Integer(2));
        lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(written);
        lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(written >> 32);
      }
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  return Guard([&](Database& db) -> LSTATUS {
    return db.Transaction(false, [&]() -> LSTATUS {
      Base base = ResolveBase(db, hKey);
      RequireAccess(base, KEY_QUERY_VALUE);
      auto statement =
          db.Prepare("SELECT name, type, data FROM all_values WHERE key=?1 ORDER BY id LIMIT 1 OFFSET ?2");
      statement.Bind(1, base.id).Bind(2, static_cast<int64_t>(dwIndex));
      if (!statement.Step()) return ERROR_NO_MORE_ITEMS;
      LSTATUS status = CopyName(statement.Text(0), lpValueName, lpcchValueName);
      if (lpType) *lpType = static_cast<DWORD>(statement.Integer(1));
      LSTATUS dataStatus = CopyData(statement.Blob(2), lpData, lpcbData);
      return status != ERROR_SUCCESS ? status : dataStatus;
    });
  });
}

LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime) {
  if (lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
  return Guard([&](Database& db) -> LSTATUS {
    return db.Transaction(false, [&]() -> LSTATUS {
      Base base = ResolveBase(db, hKey);
      RequireAccess(base, KEY_QUERY_VALUE);
      auto key = db.Prepare("SELECT class, written, length(CAST(security AS BLOB)) FROM keys WHERE id=?1");
      key.Bind(1, base.id);
      if (!key.Step()) throw Failure{ERROR_KEY_DELETED};
      auto subkeys = db.Prepare(
          "SELECT count(*), ifnull(max(length(CAST(name AS BLOB))),0), ifnull(max(length(CAST(class AS BLOB))),0)"
          " FROM keys WHERE parent=?1");
      subkeys.Bind(1, base.id);
      subkeys.Step();
      auto values = db.Prepare(
          "SELECT count(*), ifnull(max(length(CAST(name AS BLOB))),0), ifnull(max(length(data)),0)"
          " FROM all_values WHERE key=?1");
      values.Bind(1, base.id);
      values.Step();
      if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(subkeys.Integer(0));
      if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = static_cast<DWORD>(subkeys.Integer(1));
      if (lpcbMaxClassLen) *lpcbMaxClassLen = static_cast<DWORD>(subkeys.Integer(2));
      if (lpcValues) *lpcValues = static_cast<DWORD>(values.Integer(0));
      if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = static_cast<DWORD>(values.Integer(1));
      if (lpcbMaxValueLen) *lpcbMaxValueLen = static_cast<DWORD>(values.Integer(2));
      if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = static_cast<DWORD>(key.Integer(2));
      if (lpftLastWriteTime) {
        auto written = static_cast<uint64_t>(key.Integer(1));
        lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(written);
        lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(written >> 32);
      }
      if (lpClass) return CopyName(key.Text(0), lpClass, lpcchClass);
      if (lpcchClass) *lpcchClass = static_cast<DWORD>(key.Text(0).size());
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegGetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                          PSECURITY_DESCRIPTOR pSecurityDescriptor, LPDWORD lpcbSecurityDescriptor) {
  if (!lpcbSecurityDescriptor) return ERROR_INVALID_PARAMETER;
  return Guard([&](Database& db) -> LSTATUS {
    return db.Transaction(false, [&]() -> LSTATUS {
      Base base = ResolveBase(db, hKey);
      RequireAccess(base, READ_CONTROL);
      security::Descriptor stored = SecurityOf(db, base.id);
      security::Descriptor answer;
      if (SecurityInformation & OWNER_SECURITY_INFORMATION) answer.owner = stored.owner;
      if (SecurityInformation & GROUP_SECURITY_INFORMATION) answer.group = stored.group;
      if (SecurityInformation & DACL_SECURITY_INFORMATION) {
        answer.daclPresent = stored.daclPresent;
        answer.daclNull = stored.daclNull;
        answer.dacl = stored.dacl;
        answer.control = stored.control & (SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_DACL_DEFAULTED);
      }
      std::vector<BYTE> bytes = security::WriteSelfRelative(answer);
      if (!pSecurityDescriptor || *lpcbSecurityDescriptor < bytes.size()) {
        *lpcbSecurityDescriptor = static_cast<DWORD>(bytes.size());
        return ERROR_INSUFFICIENT_BUFFER;
      }
      std::memcpy(pSecurityDescriptor, bytes.data(), bytes.size());
      *lpcbSecurityDescriptor = static_cast<DWORD>(bytes.size());
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                          PSECURITY_DESCRIPTOR pSecurityDescriptor) {
  if (!pSecurityDescriptor) return ERROR_INVALID_PARAMETER;
  security::Descriptor given;
  if (!security::ReadDescriptor(pSecurityDescriptor, given)) return ERROR_INVALID_SECURITY_DESCR;
  return Guard([&](Database& db) -> LSTATUS {
    return db.Transaction(true, [&]() -> LSTATUS {
      Base base = ResolveBase(db, hKey);
      ACCESS_MASK needed = 0;
      if (SecurityInformation & DACL_SECURITY_INFORMATION) needed |= WRITE_DAC;
      if (SecurityInformation & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) needed |= WRITE_OWNER;
      RequireAccess(base, needed);
      security::Descriptor stored = SecurityOf(db, base.id);
      if ((SecurityInformation & OWNER_SECURITY_INFORMATION) && !given.owner.empty()) stored.owner = given.owner;
      if ((SecurityInformation & GROUP_SECURITY_INFORMATION) && !given.group.empty()) stored.group = given.group;
      if (SecurityInformation & DACL_SECURITY_INFORMATION) {
        stored.daclPresent = given.daclPresent;
        stored.daclNull = given.daclPresent && given.daclNull;
        stored.dacl = given.dacl;
        stored.control = (stored.control & ~(SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED)) |
                         (given.control & (SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED));
      }
      StoreSecurity(db, base.id, stored);
      Touch(db, base.id);
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegConnectRegistryA(LPCSTR lpMachineName, HKEY hKey, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  if (lpMachineName && *lpMachineName) {
    std::string name = lpMachineName;
    while (!name.empty() && (name[0] == '\\' || name[0] == '/')) name.erase(0, 1);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    if (FoldName(name) != FoldName(host) && FoldName(name) != "LOCALHOST" && name != ".") return ERROR_BAD_NETPATH;
  }
  if (hKey != HKEY_LOCAL_MACHINE && hKey != HKEY_USERS) return ERROR_INVALID_HANDLE;
  *phkResult = hKey;
  return ERROR_SUCCESS;
}

}  // extern "C"
