// The 64-bit Windows system unit: WOW64 detection, file-system redirection and
// registry classes that reach the 64-bit view from a 32-bit process.
#pragma once

#include <qvcl/QKernel.h>
#include <vcl/IniFiles.h>
#include <vcl/Registry.h>

#include <platform/kernel.h>

namespace qvcl {
inline namespace Win64sys {

using vcl::ERegistryException;
using vcl::TRegDataInfo;
using vcl::TRegDataType;
using vcl::TRegKeyInfo;

// Unit start and end; guarded by a start counter, so only the first start binds
// the entry points and only the last end releases them. The unit starts itself on first use.
void Win64sysInitialization();
void Win64sysFinalization();

bool Is64BitWindows();
bool IsWow64Process();
void DisableWow64FsRedirection(void*& oldValue);
void RevertWow64FsRedirection(void* oldValue);

// The entry points bound at unit start (null when the system lacks them).
struct TWin64Entries {
  HMODULE hKernel32Util = nullptr;
  HMODULE hAdvapi32Util = nullptr;
  BOOL (*Wow64DisableFsRedirection)(PVOID*) = nullptr;
  BOOL (*Wow64RevertFsRedirection)(PVOID) = nullptr;
  BOOL (*Wow64IsWow64Process)(HANDLE, PBOOL) = nullptr;
  void (*GetNativeSystemInfo)(LPSYSTEM_INFO) = nullptr;
  LSTATUS (*RegDeleteKeyExFn)(HKEY, LPCSTR, REGSAM, DWORD) = nullptr;
};
const TWin64Entries& Win64Entries();

// The registry class of the windowed programs: every open, create and delete
// carries KEY_WOW64_64KEY when a 32-bit process runs on 64-bit Windows.
class TRegistry64 : public vcl::TRegistry {
 public:
  TRegistry64();
  explicit TRegistry64(DWORD access);
  DWORD Wow64AccessGet() const { return extraAccess_; }
};

// Sections are subkeys of the key named at construction, keys are text values.
class TRegIniFile64 : public TRegistry64 {
 public:
  explicit TRegIniFile64(const AnsiString& fileName);
  TRegIniFile64(const AnsiString& fileName, DWORD access);
  const AnsiString FileName;
  using TRegistry64::DeleteKey;
  using TRegistry64::ReadBool;
  using TRegistry64::ReadInteger;
  using TRegistry64::ReadString;
  using TRegistry64::WriteBool;
  using TRegistry64::WriteInteger;
  using TRegistry64::WriteString;
  AnsiString ReadString(const AnsiString& section, const AnsiString& ident, const AnsiString& def);
  void WriteString(const AnsiString& section, const AnsiString& ident, const AnsiString& value);
  std::int32_t ReadInteger(const AnsiString& section, const AnsiString& ident, std::int32_t def);
  void WriteInteger(const AnsiString& section, const AnsiString& ident, std::int32_t value);
  bool ReadBool(const AnsiString& section, const AnsiString& ident, bool def);
  void WriteBool(const AnsiString& section, const AnsiString& ident, bool value);
  void ReadSection(const AnsiString& section, TStrings* strings);
  void ReadSections(TStrings* strings);
  void ReadSectionValues(const AnsiString& section, TStrings* strings);
  void EraseSection(const AnsiString& section);
  void DeleteKey(const AnsiString& section, const AnsiString& ident);
};

class TRegistryIniFile64 : public vcl::TCustomIniFile {
 public:
  explicit TRegistryIniFile64(const AnsiString& fileName);
  TRegistryIniFile64(const AnsiString& fileName, DWORD access);
  ~TRegistryIniFile64() override;
  TRegIniFile64* RegIniFile() const { return regIniFile_; }

  AnsiString ReadString(const AnsiString& section, const AnsiString& ident, const AnsiString& def) override;
  void WriteString(const AnsiString& section, const AnsiString& ident, const AnsiString& value) override;
  std::int32_t ReadInteger(const AnsiString& section, const AnsiString& ident, std::int32_t def) override;
  void WriteInteger(const AnsiString& section, const AnsiString& ident, std::int32_t value) override;
  int ReadBinaryStream(const AnsiString& section, const AnsiString& name, TStream* value) override;
  vcl::TDateTime ReadDate(const AnsiString& section, const AnsiString& name, vcl::TDateTime def) override;
  vcl::TDateTime ReadDateTime(const AnsiString& section, const AnsiString& name, vcl::TDateTime def) override;
  double ReadFloat(const AnsiString& section, const AnsiString& name, double def) override;
  vcl::TDateTime ReadTime(const AnsiString& section, const AnsiString& name, vcl::TDateTime def) override;
  void WriteBinaryStream(const AnsiString& section, const AnsiString& name, TStream* value) override;
  void WriteDate(const AnsiString& section, const AnsiString& name, vcl::TDateTime value) override;
  void WriteDateTime(const AnsiString& section, const AnsiString& name, vcl::TDateTime value) override;
  void WriteFloat(const AnsiString& section, const AnsiString& name, double value) override;
  void WriteTime(const AnsiString& section, const AnsiString& name, vcl::TDateTime value) override;
  void ReadSection(const AnsiString& section, TStrings* strings) override;
  void ReadSections(TStrings* strings) override;
  void ReadSectionValues(const AnsiString& section, TStrings* strings) override;
  void EraseSection(const AnsiString& section) override;
  void DeleteKey(const AnsiString& section, const AnsiString& ident) override;
  void UpdateFile() override {}

 private:
  template <class F>
  void WithSection(const AnsiString& section, bool create, F&& f);
  TRegIniFile64* regIniFile_;
};

}  // namespace Win64sys
}  // namespace qvcl
