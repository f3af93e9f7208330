/*
 * Lets a 32-bit process work with the 64-bit side of Windows: it binds the WOW64 functions at run
 * time and offers registry classes that ask for the 64-bit view. The entry table is filled on
 * first use through EnsureStarted, and a start count decides when the libraries are released.
 * TRegistry64 works out the extra access flag, TRegIniFile64 adds sections and idents on top of
 * it, and TRegistryIniFile64 puts the custom ini file interface over an owned TRegIniFile64.
 * Section access follows one pattern: open the section key, make it current, work, restore the old
 * key, close.
 */
#include <qvcl/Win64sys.h>

#include <platform/kernel.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace qvcl {
inline namespace Win64sys {

namespace {
std::mutex g_unitMutex;
// Number of starts not yet matched by a finalization; guarded by g_unitMutex, as is the filling
// and clearing of the table.
int g_startCount = 0;
TWin64Entries g_entries;
// The texts WriteBool writes; released at unit end.
const char* g_boolTexts[2] = {nullptr, nullptr};

// Entry points are bound by name; the cast passes through a data pointer, as the platform returns them.
template <class F>
F Entry(HMODULE h, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(h, name)));
}

// Null and any other value below 32 count as a failed load.
bool Loaded(HMODULE h) { return reinterpret_cast<std::uintptr_t>(h) >= 32; }

void EnsureStarted() {
  static std::once_flag once;
  // Adds one start of its own, balanced by the exit handler, however many callers arrive here.
  std::call_once(once, [] {
    Win64sysInitialization();
    std::atexit(&Win64sysFinalization);
  });
}
}  // namespace

void Win64sysInitialization() {
  std::lock_guard lock(g_unitMutex);
  // Only the step from 0 to 1 loads anything. Two starts bring the count to 2, so the first
  // finalization lowers it to 1 and returns, and the second reaches 0 and releases.
  if (g_startCount++ != 0) return;
  if (!g_entries.hKernel32Util) {
    HMODULE h = LoadLibraryA("Kernel32.dll");
    if (Loaded(h)) {
      g_entries.hKernel32Util = h;
      // An export that this system lacks leaves a null pointer, so each user of the table tests
      // its entry before calling.
      g_entries.Wow64DisableFsRedirection =
          Entry<BOOL (*)(PVOID*)>(h, "Wow64DisableWow64FsRedirection");
      g_entries.Wow64RevertFsRedirection =
          Entry<BOOL (*)(PVOID)>(h, "Wow64RevertWow64FsRedirection");
      g_entries.Wow64IsWow64Process = Entry<BOOL (*)(HANDLE, PBOOL)>(h, "IsWow64Process");
      g_entries.GetNativeSystemInfo = Entry<void (*)(LPSYSTEM_INFO)>(h, "GetNativeSystemInfo");
    }
  }
  if (!g_entries.hAdvapi32Util) {
    HMODULE h = LoadLibraryA("Advapi32.dll");
    if (Loaded(h)) {
      g_entries.hAdvapi32Util = h;
      g_entries.RegDeleteKeyExFn =
          Entry<LSTATUS (*)(HKEY, LPCSTR, REGSAM, DWORD)>(h, "RegDeleteKeyExA");
    }
  }
  g_boolTexts[0] = "0";
  g_boolTexts[1] = "1";
}

void Win64sysFinalization() {
  std::lock_guard lock(g_unitMutex);
  // A surplus call at count 0 returns without making the count negative.
  if (g_startCount == 0 || --g_startCount != 0) return;
  // Entries are cleared before their library is freed, so the table does not keep pointers into
  // unloaded code.
  g_entries.RegDeleteKeyExFn = nullptr;
  if (g_entries.hAdvapi32Util) FreeLibrary(g_entries.hAdvapi32Util);
  g_entries.hAdvapi32Util = nullptr;
  g_entries.Wow64DisableFsRedirection = nullptr;
  g_entries.Wow64RevertFsRedirection = nullptr;
  g_entries.Wow64IsWow64Process = nullptr;
  g_entries.GetNativeSystemInfo = nullptr;
  if (g_entries.hKernel32Util) FreeLibrary(g_entries.hKernel32Util);
  g_entries.hKernel32Util = nullptr;
  g_boolTexts[0] = g_boolTexts[1] = nullptr;
}

const TWin64Entries& Win64Entries() {
  EnsureStarted();
  return g_entries;
}

// GetNativeSystemInfo is used because GetSystemInfo describes the emulated x86 processor to a
// 32-bit process. Only AMD64 counts; any other architecture, or a missing entry, gives false.
bool Is64BitWindows() {
  auto& e = Win64Entries();
  if (!e.GetNativeSystemInfo) return false;
  SYSTEM_INFO info{};
  e.GetNativeSystemInfo(&info);
  return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
}

// True for a 32-bit process on 64-bit Windows. A missing entry or a failed call is reported as
// false.
bool IsWow64Process() {
  auto& e = Win64Entries();
  if (!e.Wow64IsWow64Process) return false;
  BOOL wow = FALSE;
  if (!e.Wow64IsWow64Process(GetCurrentProcess(), &wow)) return false;
  return wow != FALSE;
}

// Redirection is a per-thread setting, so the matching revert must run on the same thread with the
// oldValue received here. Where the entry is missing, oldValue is left untouched.
void DisableWow64FsRedirection(void*& oldValue) {
  auto& e = Win64Entries();
  if (e.Wow64DisableFsRedirection) e.Wow64DisableFsRedirection(&oldValue);
}

void RevertWow64FsRedirection(void* oldValue) {
  auto& e = Win64Entries();
  if (e.Wow64RevertFsRedirection) e.Wow64RevertFsRedirection(oldValue);
}

// ---- TRegistry64 ---------------------------------------------------------------------------
static DWORD Wow64Access() { return Is64BitWindows() && IsWow64Process() ? KEY_WOW64_64KEY : 0; }

// A native 64-bit process gets 0, since it sees the 64-bit view anyway.
TRegistry64::TRegistry64() { extraAccess_ = Wow64Access(); }
TRegistry64::TRegistry64(DWORD access) : vcl::TRegistry(access) { extraAccess_ = Wow64Access(); }

// ---- TRegIniFile64 -------------------------------------------------------------------------
TRegIniFile64::TRegIniFile64(const AnsiString& fileName) : TRegIniFile64(fileName, KEY_ALL_ACCESS) {}
TRegIniFile64::TRegIniFile64(const AnsiString& fileName, DWORD access) : TRegistry64(access), FileName(fileName) {
  // Runs after the TRegistry64 constructor has set extraAccess_. The key opened here, created if
  // absent, becomes the current key under which sections are looked up.
  OpenKey(fileName, true);
}

// Returns def when the section or the value is missing. An exception from the read is passed on
// after the previous key is restored.
AnsiString TRegIniFile64::ReadString(const AnsiString& section, const AnsiString& ident, const AnsiString& def) {
  HKEY key = GetKey(section);
  if (!key) return def;
  HKEY old = CurrentKey();
  SetCurrentKey(key);
  AnsiString result = def;
  try {
    // The qualified name is needed because the three-argument ReadString hides the inherited one.
    if (ValueExists(ident)) result = TRegistry64::ReadString(ident);
  } catch (...) {
    SetCurrentKey(old);
    RegCloseKey(key);
    throw;
  }
  // Restore first, close second, so the current key is never a closed handle.
  SetCurrentKey(old);
  RegCloseKey(key);
  return result;
}

void TRegIniFile64::WriteString(const AnsiString& section, const AnsiString& ident, const AnsiString& value) {
  // Makes sure the section exists before GetKey opens it. If it still cannot be opened, the write
  // is dropped silently.
  CreateKey(section);
  HKEY key = GetKey(section);
  if (!key) return;
  HKEY old = CurrentKey();
  SetCurrentKey(key);
  try {
    TRegistry64::WriteString(ident, value);
  } catch (...) {
    SetCurrentKey(old);
    RegCloseKey(key);
    throw;
  }
  SetCurrentKey(old);
  RegCloseKey(key);
}

// Works on text: a stored "42" gives 42, while a missing, empty or non-numeric value gives def.
std::int32_t TRegIniFile64::ReadInteger(const AnsiString& section, const AnsiString& ident, std::int32_t def) {
  AnsiString text = ReadString(section, ident, "");
  return text.empty() ? def : StrToIntDef(text, def);
}
void TRegIniFile64::WriteInteger(const AnsiString& section, const AnsiString& ident, std::int32_t value) {
  WriteString(section, ident, std::to_string(value));
}
bool TRegIniFile64::ReadBool(const AnsiString& section, const AnsiString& ident, bool def) {
  // Any nonzero number reads as true, so "5" is true; text that is no number falls back to def.
  return ReadInteger(section, ident, def ? 1 : 0) != 0;
}
void TRegIniFile64::WriteBool(const AnsiString& section, const AnsiString& ident, bool value) {
  EnsureStarted();
  // The literals step in when finalization has already cleared the shared texts, since
  // EnsureStarted does not start the unit a second time.
  WriteString(section, ident, g_boolTexts[value ? 1 : 0] ? g_boolTexts[value ? 1 : 0] : (value ? "1" : "0"));
}

void TRegIniFile64::ReadSection(const AnsiString& section, TStrings* strings) {
  HKEY key = GetKey(section);
  if (!key) return;
  HKEY old = CurrentKey();
  SetCurrentKey(key);
  GetValueNames(strings);
  SetCurrentKey(old);
  RegCloseKey(key);
}
// Sections are the subkeys of the current key, whereas ReadSection lists the value names inside
// one of them.
void TRegIniFile64::ReadSections(TStrings* strings) { GetKeyNames(strings); }

void TRegIniFile64::ReadSectionValues(const AnsiString& section, TStrings* strings) {
  TStringList names;
  ReadSection(section, &names);
  strings->BeginUpdate();
  try {
    // Every ReadString call opens and closes the section key again, so the cost grows with the
    // number of values.
    for (int i = 0; i < names.Count(); ++i) strings->SetValues(names.Strings(i), ReadString(section, names.Strings(i), ""));
  } catch (...) {
    strings->EndUpdate();
    throw;
  }
  strings->EndUpdate();
}

// Removes the section's key. The qualification reaches the inherited one-argument DeleteKey, which
// the two-argument version below hides.
void TRegIniFile64::EraseSection(const AnsiString& section) { TRegistry64::DeleteKey(section); }

// Deletes a single value named ident, not a key; a missing section is ignored.
void TRegIniFile64::DeleteKey(const AnsiString& section, const AnsiString& ident) {
  HKEY key = GetKey(section);
  if (!key) return;
  HKEY old = CurrentKey();
  SetCurrentKey(key);
  DeleteValue(ident);
  SetCurrentKey(old);
  RegCloseKey(key);
}

// ---- TRegistryIniFile64 --------------------------------------------------------------------
TRegistryIniFile64::TRegistryIniFile64(const AnsiString& fileName) : TRegistryIniFile64(fileName, KEY_ALL_ACCESS) {}
TRegistryIniFile64::TRegistryIniFile64(const AnsiString& fileName, DWORD access)
    : vcl::TCustomIniFile(fileName), regIniFile_(new TRegIniFile64(fileName, access)) {}
TRegistryIniFile64::~TRegistryIniFile64() { delete regIniFile_; }

// Opens the section key, makes it current for f, then restores the previous current key.
template <class F>
void TRegistryIniFile64::WithSection(const AnsiString& section, bool create, F&& f) {
  // Without create, a missing section means f never runs, so callers set their default result
  // beforehand.
  if (create) regIniFile_->CreateKey(section);
  HKEY key = regIniFile_->GetKey(section);
  if (!key) return;
  HKEY old = regIniFile_->CurrentKey();
  regIniFile_->SetCurrentKey(key);
  try {
    f(*regIniFile_);
  } catch (...) {
    regIniFile_->SetCurrentKey(old);
    RegCloseKey(key);
    throw;
  }
  regIniFile_->SetCurrentKey(old);
  RegCloseKey(key);
}

AnsiString TRegistryIniFile64::ReadString(const AnsiString& s, const AnsiString& i, const AnsiString& d) {
  return regIniFile_->ReadString(s, i, d);
}
void TRegistryIniFile64::WriteString(const AnsiString& s, const AnsiString& i, const AnsiString& v) {
  regIniFile_->WriteString(s, i, v);
}

// Accepts both storage forms: a string value is parsed, with def for text that is no number, and
// other types are read as an integer directly.
std::int32_t TRegistryIniFile64::ReadInteger(const AnsiString& section, const AnsiString& ident, std::int32_t def) {
  std::int32_t result = def;
  WithSection(section, false, [&](TRegIniFile64& reg) {
    if (!reg.ValueExists(ident)) return;
    if (reg.GetDataType(ident) == vcl::rdString) result = StrToIntDef(reg.TRegistry64::ReadString(ident), def);
    else result = reg.TRegistry64::ReadInteger(ident);
  });
  return result;
}

void TRegistryIniFile64::WriteInteger(const AnsiString& section, const AnsiString& ident, std::int32_t value) {
  WithSection(section, true, [&](TRegIniFile64& reg) {
    // An existing string value keeps its type: writing 12 over "5" stores "12". A new ident is
    // stored as an integer.
    if (reg.ValueExists(ident) && reg.GetDataType(ident) == vcl::rdString)
      reg.TRegistry64::WriteString(ident, std::to_string(value));
    else
      reg.TRegistry64::WriteInteger(ident, value);
  });
}

double TRegistryIniFile64::ReadFloat(const AnsiString& section, const AnsiString& name, double def) {
  double result = def;
  WithSection(section, false, [&](TRegIniFile64& reg) {
    if (reg.ValueExists(name)) result = reg.ReadFloat(name);
  });
  return result;
}
// Dates and times share the floating-point storage of ReadFloat and WriteFloat, so the registry
// value does not record which of the write methods made it.
vcl::TDateTime TRegistryIniFile64::ReadDate(const AnsiString& s, const AnsiString& n, vcl::TDateTime d) { return ReadFloat(s, n, d); }
vcl::TDateTime TRegistryIniFile64::ReadDateTime(const AnsiString& s, const AnsiString& n, vcl::TDateTime d) {
  return ReadFloat(s, n, d);
}
vcl::TDateTime TRegistryIniFile64::ReadTime(const AnsiString& s, const AnsiString& n, vcl::TDateTime d) { return ReadFloat(s, n, d); }
void TRegistryIniFile64::WriteFloat(const AnsiString& section, const AnsiString& name, double value) {
  WithSection(section, true, [&](TRegIniFile64& reg) { reg.WriteFloat(name, value); });
}
void TRegistryIniFile64::WriteDate(const AnsiString& s, const AnsiString& n, vcl::TDateTime v) { WriteFloat(s, n, v); }
void TRegistryIniFile64::WriteDateTime(const AnsiString& s, const AnsiString& n, vcl::TDateTime v) { WriteFloat(s, n, v); }
void TRegistryIniFile64::WriteTime(const AnsiString& s, const AnsiString& n, vcl::TDateTime v) { WriteFloat(s, n, v); }

// Returns the number of bytes read, or 0 when the section or value is missing, in which case the
// stream is left alone.
int TRegistryIniFile64::ReadBinaryStream(const AnsiString& section, const AnsiString& name, TStream* value) {
  int size = 0;
  WithSection(section, false, [&](TRegIniFile64& reg) {
    vcl::TRegDataInfo info;
    if (!reg.GetDataInfo(name, info)) return;
    std::vector<char> data(static_cast<std::size_t>(std::max(info.DataSize, 0)));
    size = reg.ReadBinaryData(name, data.data(), info.DataSize);
    // Appended at the stream's position, through a memory stream when the stream is not one.
    if (dynamic_cast<vcl::TCustomMemoryStream*>(value)) {
      value->WriteBuffer(data.data(), size);
    } else {
      vcl::TMemoryStream temp;
      temp.WriteBuffer(data.data(), size);
      // Writing left temp at its end; CopyFrom reads from the current position and needs it back
      // at the start.
      temp.SetPosition(0);
      value->CopyFrom(&temp, size);
    }
  });
  return size;
}

void TRegistryIniFile64::WriteBinaryStream(const AnsiString& section, const AnsiString& name, TStream* value) {
  // Only the part from the current position on is stored: a stream of 100 bytes at position 40
  // gives 60.
  std::int64_t size = value->Size() - value->Position();
  vcl::TMemoryStream temp;
  // The guard matters because a count of 0 tells the VCL's CopyFrom to copy the whole source from
  // its start. With nothing left to read, an empty value is written.
  if (size > 0) temp.CopyFrom(value, size);
  WithSection(section, true, [&](TRegIniFile64& reg) {
    reg.WriteBinaryData(name, temp.Memory(), static_cast<std::int32_t>(size));
  });
}

// Listing and deleting go straight to the inner object, which does its own key switching, so
// WithSection is not involved.
void TRegistryIniFile64::ReadSection(const AnsiString& s, TStrings* l) { regIniFile_->ReadSection(s, l); }
void TRegistryIniFile64::ReadSections(TStrings* l) { regIniFile_->ReadSections(l); }
void TRegistryIniFile64::ReadSectionValues(const AnsiString& s, TStrings* l) { regIniFile_->ReadSectionValues(s, l); }
void TRegistryIniFile64::EraseSection(const AnsiString& s) { regIniFile_->EraseSection(s); }
void TRegistryIniFile64::DeleteKey(const AnsiString& s, const AnsiString& i) { regIniFile_->DeleteKey(s, i); }

}  // namespace Win64sys
}  // namespace qvcl
