// The registry class of the framework over the platform's registry calls. Every
// open, create and delete carries an extra access word that descendants may set
// (the 64-bit view word of the 64-bit system unit).
#pragma once

#include <vcl/Classes.h>

#include <platform/registry.h>

namespace vcl {
inline namespace Registry {

VCL_DECLARE_EXCEPTION(ERegistryException, Exception);

enum TRegDataType { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };
struct TRegDataInfo {
  TRegDataType RegData = rdUnknown;
  std::int32_t DataSize = 0;
};
struct TRegKeyInfo {
  std::int32_t NumSubKeys = 0;
  std::int32_t MaxSubKeyLen = 0;
  std::int32_t NumValues = 0;
  std::int32_t MaxValueLen = 0;
  std::int32_t MaxDataLen = 0;
  FILETIME FileTime{};
};

class TRegistry : public TObject {
 public:
  TRegistry();
  explicit TRegistry(DWORD access);
  ~TRegistry() override;

  HKEY CurrentKey() const { return currentKey_; }
  HKEY RootKey() const { return rootKey_; }
  void SetRootKey(HKEY key);
  const AnsiString& CurrentPath() const { return currentPath_; }
  bool LazyWrite = true;
  DWORD Access = KEY_ALL_ACCESS;

  void CloseKey();
  bool OpenKey(const AnsiString& key, bool canCreate);
  bool OpenKeyReadOnly(const AnsiString& key);
  bool CreateKey(const AnsiString& key);
  bool DeleteKey(const AnsiString& key);
  bool DeleteValue(const AnsiString& name);
  bool KeyExists(const AnsiString& key);
  bool ValueExists(const AnsiString& name);
  bool GetKeyInfo(TRegKeyInfo& info);
  bool HasSubKeys();
  void GetKeyNames(TStrings* strings);
  void GetValueNames(TStrings* strings);
  bool GetDataInfo(const AnsiString& name, TRegDataInfo& info);
  std::int32_t GetDataSize(const AnsiString& name);
  TRegDataType GetDataType(const AnsiString& name);
  bool RegistryConnect(const AnsiString& machine);
  bool LoadKey(const AnsiString& key, const AnsiString& fileName);
  bool UnLoadKey(const AnsiString& key);
  bool SaveKey(const AnsiString& key, const AnsiString& fileName);
  bool RestoreKey(const AnsiString& key, const AnsiString& fileName);
  bool ReplaceKey(const AnsiString& key, const AnsiString& fileName, const AnsiString& backUpFileName);
  void RenameValue(const AnsiString& oldName, const AnsiString& newName);
  void MoveKey(const AnsiString& oldName, const AnsiString& newName, bool deleteOld);

  void WriteString(const AnsiString& name, const AnsiString& value);
  void WriteExpandString(const AnsiString& name, const AnsiString& value);
  AnsiString ReadString(const AnsiString& name);
  void WriteInteger(const AnsiString& name, std::int32_t value);
  std::int32_t ReadInteger(const AnsiString& name);
  void WriteBool(const AnsiString& name, bool value) { WriteInteger(name, value ? 1 : 0); }
  bool ReadBool(const AnsiString& name) { return ReadInteger(name) != 0; }
  void WriteFloat(const AnsiString& name, double value);
  double ReadFloat(const AnsiString& name);
  void WriteDateTime(const AnsiString& name, double value) { WriteFloat(name, value); }
  double ReadDateTime(const AnsiString& name) { return ReadFloat(name); }
  void WriteDate(const AnsiString& name, double value) { WriteDateTime(name, value); }
  double ReadDate(const AnsiString& name) { return ReadDateTime(name); }
  void WriteTime(const AnsiString& name, double value) { WriteDateTime(name, value); }
  double ReadTime(const AnsiString& name) { return ReadDateTime(name); }
  // Currency: the 64-bit value scaled by 10000.
  void WriteCurrency(const AnsiString& name, std::int64_t value);
  std::int64_t ReadCurrency(const AnsiString& name);
  void WriteBinaryData(const AnsiString& name, const void* buffer, std::int32_t size);
  std::int32_t ReadBinaryData(const AnsiString& name, void* buffer, std::int32_t size);

  // Opens a key (0 on failure); the caller closes it.
  HKEY GetKey(const AnsiString& key);
  // Makes a key current without closing the old one.
  void SetCurrentKey(HKEY key) { currentKey_ = key; }
  void ChangeKey(HKEY key, const AnsiString& path);
  HKEY GetBaseKey(bool relative) const;
  void PutData(const AnsiString& name, const void* buffer, std::int32_t size, TRegDataType type);
  std::int32_t GetData(const AnsiString& name, void* buffer, std::int32_t size, TRegDataType& type);

 protected:
  // Added to the access of every open, create and delete.
  DWORD extraAccess_ = 0;

 private:
  [[noreturn]] void ReadError(const AnsiString& name);
  void CopyValues(HKEY src, HKEY dst);
  void CopyKeys(HKEY src, HKEY dst);
  HKEY currentKey_ = nullptr;
  HKEY rootKey_ = HKEY_CURRENT_USER;
  AnsiString currentPath_;
  bool closeRootKey_ = false;
};

}  // namespace Registry
}  // namespace vcl
