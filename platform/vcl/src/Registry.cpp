/*
 * Reads, writes, lists, copies and deletes registry keys and values through the Win32 registry
 * calls, against a root key and at most one open current key. A path with a leading backslash
 * starts at the root, another at the current key if one is open. OpenKey and OpenKeyReadOnly make
 * a key current, and the value methods then work on it, so opening comes first. Opening and
 * querying report failure by their result, while CreateKey, PutData and GetData throw. Work on
 * whole key trees borrows the current key for a while and puts it back.
 */
#include <vcl/Registry.h>

#include <cstring>
#include <vector>

namespace vcl {
inline namespace Registry {

namespace {
DWORD TypeOf(TRegDataType t) {
  switch (t) {
    case rdString: return REG_SZ;
    case rdExpandString: return REG_EXPAND_SZ;
    case rdInteger: return REG_DWORD;
    case rdBinary: return REG_BINARY;
    // Types outside these four are written as REG_NONE, and DataTypeOf reports the registry's
    // other types as rdUnknown.
    default: return REG_NONE;
  }
}
TRegDataType DataTypeOf(DWORD t) {
  switch (t) {
    case REG_SZ: return rdString;
    case REG_EXPAND_SZ: return rdExpandString;
    case REG_DWORD: return rdInteger;
    case REG_BINARY: return rdBinary;
    default: return rdUnknown;
  }
}
// An empty path counts as relative, so it names the base key itself.
bool IsRelative(const AnsiString& key) { return key.empty() || key[0] != '\\'; }
AnsiString WithoutBackslash(const AnsiString& key) { return IsRelative(key) ? key : key.substr(1); }
}  // namespace

TRegistry::TRegistry() = default;
TRegistry::TRegistry(DWORD access) : Access(access) {}
TRegistry::~TRegistry() { CloseKey(); }

void TRegistry::CloseKey() {
  if (!currentKey_) return;
  // Without lazy write the key is flushed first; it is closed either way, so no handle leaks.
  if (!LazyWrite) RegFlushKey(currentKey_);
  RegCloseKey(currentKey_);
  currentKey_ = nullptr;
  currentPath_.clear();
}

void TRegistry::SetRootKey(HKEY key) {
  if (key == rootKey_) return;
  // Just a root obtained by RegistryConnect is closed here; the flag tells it from a root handed
  // in by the caller.
  if (closeRootKey_) {
    RegCloseKey(rootKey_);
    closeRootKey_ = false;
  }
  rootKey_ = key;
  // The current key belonged to the old root, so it can't stay open under the new one.
  CloseKey();
}

// A relative path falls back to the root while no key is open.
HKEY TRegistry::GetBaseKey(bool relative) const { return !currentKey_ || !relative ? rootKey_ : currentKey_; }

// Takes over the handle: CloseKey will close it when another key replaces it or the object is
// destroyed.
void TRegistry::ChangeKey(HKEY key, const AnsiString& path) {
  CloseKey();
  currentKey_ = key;
  currentPath_ = path;
}

bool TRegistry::OpenKey(const AnsiString& key, bool canCreate) {
  bool relative = IsRelative(key);
  AnsiString s = WithoutBackslash(key);
  HKEY temp = nullptr;
  LSTATUS r;
  // An empty path is opened even when creation is allowed, as there is no name to create.
  if (!canCreate || s.empty())
    r = RegOpenKeyExA(GetBaseKey(relative), s.c_str(), 0, Access | extraAccess_, &temp);
  else
    r = RegCreateKeyExA(GetBaseKey(relative), s.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, Access | extraAccess_,
                        nullptr, &temp, nullptr);
  if (r != ERROR_SUCCESS) return false;
  // The full path must be built before ChangeKey, which clears currentPath_: with "Software" open,
  // "App" becomes "Software\App". The old handle also has to live until here, since the new key
  // was opened relative to it.
  if (currentKey_ && relative) s = currentPath_ + "\\" + s;
  ChangeKey(temp, s);
  return true;
}

bool TRegistry::OpenKeyReadOnly(const AnsiString& key) {
  bool relative = IsRelative(key);
  AnsiString s = WithoutBackslash(key);
  // The masks are tried in turn until one is granted. The one that works stays in Access, so later
  // calls to OpenKey and GetKey use it as well.
  for (DWORD mask : {DWORD(0x20019), DWORD(0x20009), DWORD(0x1)}) {
    HKEY temp = nullptr;
    if (RegOpenKeyExA(GetBaseKey(relative), s.c_str(), 0, mask | extraAccess_, &temp) == ERROR_SUCCESS) {
      Access = mask;
      if (currentKey_ && relative) s = currentPath_ + "\\" + s;
      ChangeKey(temp, s);
      return true;
    }
  }
  return false;
}

bool TRegistry::CreateKey(const AnsiString& key) {
  bool relative = IsRelative(key);
  AnsiString s = WithoutBackslash(key);
  HKEY temp = nullptr;
  if (RegCreateKeyExA(GetBaseKey(relative), s.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | extraAccess_,
                      nullptr, &temp, nullptr) != ERROR_SUCCESS)
    throw ERegistryException(Format("Failed to create key %s", key.c_str()));
  // The key is created, or opened if it exists, but doesn't become current; the handle is dropped
  // at once. Failure throws, so the result is true whenever the method returns.
  RegCloseKey(temp);
  return true;
}

// The handle belongs to the caller, who must close it with RegCloseKey; null means the key could
// not be opened.
HKEY TRegistry::GetKey(const AnsiString& key) {
  bool relative = IsRelative(key);
  HKEY result = nullptr;
  if (RegOpenKeyExA(GetBaseKey(relative), WithoutBackslash(key).c_str(), 0, Access | extraAccess_, &result) !=
      ERROR_SUCCESS)
    return nullptr;
  return result;
}

bool TRegistry::KeyExists(const AnsiString& key) {
  DWORD old = Access;
  // Access is replaced just for this probe and restored after it. A key that exists but can't be
  // opened with this mask is reported as absent.
  Access = 0x20009;
  HKEY temp = GetKey(key);
  Access = old;
  if (temp) RegCloseKey(temp);
  return temp != nullptr;
}

bool TRegistry::DeleteKey(const AnsiString& key) {
  bool relative = IsRelative(key);
  AnsiString s = WithoutBackslash(key);
  HKEY oldKey = currentKey_;
  HKEY victim = GetKey(key);
  if (victim) {
    // With the victim as current key, the subkey names passed to the recursive DeleteKey resolve
    // beneath it. Subkeys have to go first, because the Windows call refuses a key that still has
    // some.
    SetCurrentKey(victim);
    try {
      TRegKeyInfo info;
      if (GetKeyInfo(info)) {
        std::vector<char> name(static_cast<std::size_t>(info.MaxSubKeyLen) + 1);
        // Counting down keeps the remaining indexes valid: deleting subkey 2 of 3 leaves 0 and 1
        // where they were.
        for (int i = info.NumSubKeys - 1; i >= 0; --i) {
          DWORD len = static_cast<DWORD>(name.size());
          if (RegEnumKeyExA(victim, static_cast<DWORD>(i), name.data(), &len, nullptr, nullptr, nullptr, nullptr) ==
              ERROR_SUCCESS)
            DeleteKey(AnsiString(name.data()));
        }
      }
    } catch (...) {
      // The former current key must come back before the exception leaves, or the object would
      // hold a handle that is closed on the next line.
      SetCurrentKey(oldKey);
      RegCloseKey(victim);
      throw;
    }
    SetCurrentKey(oldKey);
    RegCloseKey(victim);
  }
  // Runs against the restored base key, and is tried even if the victim could not be opened.
  return RegDeleteKeyExA(GetBaseKey(relative), s.c_str(), extraAccess_, 0) == ERROR_SUCCESS;
}

bool TRegistry::DeleteValue(const AnsiString& name) { return RegDeleteValueA(currentKey_, name.c_str()) == ERROR_SUCCESS; }

bool TRegistry::GetKeyInfo(TRegKeyInfo& info) {
  // Cleared first, so after a failure the caller finds default values and not those of an earlier
  // query.
  info = TRegKeyInfo{};
  DWORD subKeys = 0, maxSubKey = 0, values = 0, maxValue = 0, maxData = 0;
  bool ok = RegQueryInfoKeyA(currentKey_, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &values, &maxValue,
                             &maxData, nullptr, &info.FileTime) == ERROR_SUCCESS;
  if (ok) {
    info.NumSubKeys = static_cast<std::int32_t>(subKeys);
    info.MaxSubKeyLen = static_cast<std::int32_t>(maxSubKey);
    info.NumValues = static_cast<std::int32_t>(values);
    info.MaxValueLen = static_cast<std::int32_t>(maxValue);
    info.MaxDataLen = static_cast<std::int32_t>(maxData);
  }
  return ok;
}

bool TRegistry::HasSubKeys() {
  TRegKeyInfo info;
  return GetKeyInfo(info) && info.NumSubKeys > 0;
}

void TRegistry::GetKeyNames(TStrings* strings) {
  strings->Clear();
  TRegKeyInfo info;
  if (!GetKeyInfo(info)) return;
  // The reported maximum leaves out the terminating null, hence one more byte.
  std::vector<char> name(static_cast<std::size_t>(info.MaxSubKeyLen) + 1, '\0');
  for (int i = 0; i < info.NumSubKeys; ++i) {
    // The call overwrites len with the length of the name it returns, so the full buffer size is
    // set again for each key.
    DWORD len = static_cast<DWORD>(name.size());
    RegEnumKeyExA(currentKey_, static_cast<DWORD>(i), name.data(), &len, nullptr, nullptr, nullptr, nullptr);
    strings->Add(name.data());
  }
}

void TRegistry::GetValueNames(TStrings* strings) {
  strings->Clear();
  TRegKeyInfo info;
  if (!GetKeyInfo(info)) return;
  std::vector<char> name(static_cast<std::size_t>(info.MaxValueLen) + 1, '\0');
  for (int i = 0; i < info.NumValues; ++i) {
    DWORD len = static_cast<DWORD>(name.size());
    RegEnumValueA(currentKey_, static_cast<DWORD>(i), name.data(), &len, nullptr, nullptr, nullptr, nullptr);
    strings->Add(name.data());
  }
}

bool TRegistry::GetDataInfo(const AnsiString& name, TRegDataInfo& info) {
  info = TRegDataInfo{};
  DWORD type = 0, size = 0;
  // With no data buffer the call gives type and size without reading the value.
  if (RegQueryValueExA(currentKey_, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  info.RegData = DataTypeOf(type);
  info.DataSize = static_cast<std::int32_t>(size);
  return true;
}

// -1 stands for a missing value, which keeps it apart from an empty one with size 0.
std::int32_t TRegistry::GetDataSize(const AnsiString& name) {
  TRegDataInfo info;
  return GetDataInfo(name, info) ? info.DataSize : -1;
}

TRegDataType TRegistry::GetDataType(const AnsiString& name) {
  TRegDataInfo info;
  return GetDataInfo(name, info) ? info.RegData : rdUnknown;
}

bool TRegistry::ValueExists(const AnsiString& name) {
  TRegDataInfo info;
  return GetDataInfo(name, info);
}

void TRegistry::ReadError(const AnsiString& name) {
  throw ERegistryException(Format("Invalid data type for '%s'", name.c_str()));
}

void TRegistry::PutData(const AnsiString& name, const void* buffer, std::int32_t size, TRegDataType type) {
  if (RegSetValueExA(currentKey_, name.c_str(), 0, TypeOf(type), static_cast<const BYTE*>(buffer),
                     static_cast<DWORD>(size)) != ERROR_SUCCESS)
    throw ERegistryException(Format("Failed to set data for '%s'", name.c_str()));
}

std::int32_t TRegistry::GetData(const AnsiString& name, void* buffer, std::int32_t size, TRegDataType& type) {
  // s goes in as the buffer's capacity and comes back as the number of bytes read. A value larger
  // than the buffer makes the call fail, and so throws.
  DWORD t = REG_NONE, s = static_cast<DWORD>(size);
  if (RegQueryValueExA(currentKey_, name.c_str(), nullptr, &t, static_cast<BYTE*>(buffer), &s) != ERROR_SUCCESS)
    throw ERegistryException(Format("Failed to get data for '%s'", name.c_str()));
  type = DataTypeOf(t);
  return static_cast<std::int32_t>(s);
}

void TRegistry::WriteString(const AnsiString& name, const AnsiString& value) {
  // The terminating null is stored too: "abc" takes 4 bytes.
  PutData(name, value.c_str(), static_cast<std::int32_t>(value.size() + 1), rdString);
}
void TRegistry::WriteExpandString(const AnsiString& name, const AnsiString& value) {
  PutData(name, value.c_str(), static_cast<std::int32_t>(value.size() + 1), rdExpandString);
}
AnsiString TRegistry::ReadString(const AnsiString& name) {
  std::int32_t len = GetDataSize(name);
  // Covers both a missing value, -1, and one without data, 0; unlike the numeric readers, this one
  // doesn't throw for a missing value.
  if (len < 1) return {};
  // The spare zero byte ends the text even if the stored data has no null of its own.
  std::vector<char> buf(static_cast<std::size_t>(len) + 1, '\0');
  TRegDataType type;
  GetData(name, buf.data(), len, type);
  if (type != rdString && type != rdExpandString) ReadError(name);
  return AnsiString(buf.data());
}

void TRegistry::WriteInteger(const AnsiString& name, std::int32_t value) { PutData(name, &value, 4, rdInteger); }
std::int32_t TRegistry::ReadInteger(const AnsiString& name) {
  std::int32_t value = 0;
  TRegDataType type;
  // A missing value, or one longer than 4 bytes, already throws in GetData; the test below catches
  // other types that fit.
  GetData(name, &value, 4, type);
  if (type != rdInteger) ReadError(name);
  return value;
}

void TRegistry::WriteFloat(const AnsiString& name, double value) { PutData(name, &value, 8, rdBinary); }
double TRegistry::ReadFloat(const AnsiString& name) {
  double value = 0;
  TRegDataType type;
  std::int32_t len = GetData(name, &value, 8, type);
  // The length counts as well as the type: 4 bytes of binary data would fill half of the double.
  if (type != rdBinary || len != 8) ReadError(name);
  return value;
}
void TRegistry::WriteCurrency(const AnsiString& name, std::int64_t value) { PutData(name, &value, 8, rdBinary); }
std::int64_t TRegistry::ReadCurrency(const AnsiString& name) {
  std::int64_t value = 0;
  TRegDataType type;
  std::int32_t len = GetData(name, &value, 8, type);
  if (type != rdBinary || len != 8) ReadError(name);
  return value;
}

void TRegistry::WriteBinaryData(const AnsiString& name, const void* buffer, std::int32_t size) {
  PutData(name, buffer, size, rdBinary);
}
std::int32_t TRegistry::ReadBinaryData(const AnsiString& name, void* buffer, std::int32_t size) {
  TRegDataInfo info;
  if (!GetDataInfo(name, info)) return 0;
  // Values of unknown type are let through as raw bytes. A value that doesn't fit the buffer ends
  // in ReadError, while a missing one gave 0 above.
  if ((info.RegData == rdBinary || info.RegData == rdUnknown) && info.DataSize <= size) {
    TRegDataType type;
    GetData(name, buffer, info.DataSize, type);
    return info.DataSize;
  }
  ReadError(name);
}

bool TRegistry::RegistryConnect(const AnsiString& machine) {
  HKEY temp = nullptr;
  if (RegConnectRegistryA(machine.c_str(), rootKey_, &temp) != ERROR_SUCCESS) return false;
  SetRootKey(temp);
  // Must follow SetRootKey, which clears the flag while dropping the earlier root. From here on
  // the connected handle is this object's to close.
  closeRootKey_ = true;
  return true;
}

bool TRegistry::LoadKey(const AnsiString& key, const AnsiString& fileName) {
  // The hive is mounted under the root key, whatever key is current.
  return RegLoadKeyA(rootKey_, WithoutBackslash(key).c_str(), fileName.c_str()) == ERROR_SUCCESS;
}

bool TRegistry::UnLoadKey(const AnsiString& key) {
  return RegUnLoadKeyA(rootKey_, WithoutBackslash(key).c_str()) == ERROR_SUCCESS;
}

bool TRegistry::SaveKey(const AnsiString& key, const AnsiString& fileName) {
  HKEY opened = GetKey(key);
  if (!opened) return false;
  bool saved = RegSaveKeyA(opened, fileName.c_str(), nullptr) == ERROR_SUCCESS;
  RegCloseKey(opened);
  return saved;
}

bool TRegistry::RestoreKey(const AnsiString& key, const AnsiString& fileName) {
  HKEY opened = GetKey(key);
  if (!opened) return false;
  bool restored = RegRestoreKeyA(opened, fileName.c_str(), 0) == ERROR_SUCCESS;
  RegCloseKey(opened);
  return restored;
}

bool TRegistry::ReplaceKey(const AnsiString& key, const AnsiString& fileName, const AnsiString& backUpFileName) {
  return RegReplaceKeyA(GetBaseKey(IsRelative(key)), key.c_str(), fileName.c_str(), backUpFileName.c_str()) ==
         ERROR_SUCCESS;
}

void TRegistry::RenameValue(const AnsiString& oldName, const AnsiString& newName) {
  // Nothing happens if the old value is missing or the new name is taken, so an existing value is
  // not overwritten.
  if (!ValueExists(oldName) || ValueExists(newName)) return;
  std::int32_t len = GetDataSize(oldName);
  if (len < 1) return;
  std::vector<char> buf(static_cast<std::size_t>(len));
  TRegDataType type;
  len = GetData(oldName, buf.data(), len, type);
  DeleteValue(oldName);
  PutData(newName, buf.data(), len, type);
}

void TRegistry::CopyValues(HKEY src, HKEY dst) {
  HKEY saved = currentKey_;
  // GetKeyInfo asks about the current key, so the source stands in for it during the query. A
  // failed query ends the copy without an error.
  SetCurrentKey(src);
  TRegKeyInfo info;
  bool ok = GetKeyInfo(info);
  SetCurrentKey(saved);
  if (!ok) return;
  std::vector<char> name(static_cast<std::size_t>(info.MaxValueLen) + 1);
  std::vector<BYTE> data(static_cast<std::size_t>(info.MaxDataLen) + 1);
  for (int i = 0; i < info.NumValues; ++i) {
    DWORD nameLen = static_cast<DWORD>(name.size()), dataLen = static_cast<DWORD>(data.size()), type = 0;
    if (RegEnumValueA(src, static_cast<DWORD>(i), name.data(), &nameLen, nullptr, &type, data.data(), &dataLen) ==
        ERROR_SUCCESS)
      RegSetValueExA(dst, name.data(), 0, type, data.data(), dataLen);
  }
}

void TRegistry::CopyKeys(HKEY src, HKEY dst) {
  HKEY saved = currentKey_;
  SetCurrentKey(src);
  TRegKeyInfo info;
  bool ok = GetKeyInfo(info);
  SetCurrentKey(saved);
  if (!ok) return;
  std::vector<char> name(static_cast<std::size_t>(info.MaxSubKeyLen) + 1);
  for (int i = 0; i < info.NumSubKeys; ++i) {
    DWORD len = static_cast<DWORD>(name.size());
    if (RegEnumKeyExA(src, static_cast<DWORD>(i), name.data(), &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      continue;
    HKEY from = nullptr, to = nullptr;
    // A subkey that can't be opened is skipped with all beneath it, and the copy goes on with the
    // next.
    if (RegOpenKeyExA(src, name.data(), 0, KEY_READ | extraAccess_, &from) != ERROR_SUCCESS) continue;
    if (RegCreateKeyExA(dst, name.data(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | extraAccess_, nullptr,
                        &to, nullptr) == ERROR_SUCCESS) {
      // Each level copies its values and then descends; both handles are closed before the next
      // sibling, so the number open grows with depth alone.
      CopyValues(from, to);
      CopyKeys(from, to);
      RegCloseKey(to);
    }
    RegCloseKey(from);
  }
}

void TRegistry::MoveKey(const AnsiString& oldName, const AnsiString& newName, bool deleteOld) {
  // The target must not exist yet, so trees are not merged. With deleteOld false the move is a
  // plain copy.
  if (!KeyExists(oldName) || KeyExists(newName)) return;
  HKEY src = GetKey(oldName);
  if (!src) return;
  CreateKey(newName);
  HKEY dst = GetKey(newName);
  if (dst) {
    CopyValues(src, dst);
    CopyKeys(src, dst);
    RegCloseKey(dst);
  }
  RegCloseKey(src);
  if (deleteOld) DeleteKey(oldName);
}

}  // namespace Registry
}  // namespace vcl
