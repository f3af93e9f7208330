#include "DiskIo.h"

#include "ExitSave.h"
#include "Generation.h"
#include "MainServices.h"

#include <common/FormBuild.h>

#include <platform/files.h>
#include <platform/lmshare.h>
#include <platform/message.h>
#include <platform/security.h>

#include <vcl/Dialogs.h>
#include <vcl/SysUtils.h>

#include <strings.h>

#include <memory>

namespace DiskIo {

using FormBuild::ButtonPlace;
using FormBuild::Place;

std::function<void(const AnsiString&)> DiskIoMessageShow = [](const AnsiString& text) { ShowMessage(text); };

namespace {
bool SameText(const AnsiString& a, const AnsiString& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

AnsiString Trimmed(const AnsiString& text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == AnsiString::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// 8-bit text passes through as bytes, each its own wide character (at most 511 of them).
std::vector<WCHAR> Wide(const AnsiString& text) {
  std::vector<WCHAR> wide(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(text.size(), 511)));
  for (WCHAR& c : wide) c = static_cast<unsigned char>(c);
  wide.push_back(0);
  return wide;
}
AnsiString Narrow(const WCHAR* text) {
  AnsiString narrow;
  for (; text && *text && narrow.size() < 1023; ++text) narrow += static_cast<char>(*text);
  return narrow;
}

// The system's text of a status: the thread's last error and an exception with its message.
// The previous generation words it as zavio32 words a system code: the system's message as it
// stands, with no text of the program's own when there is none. (zavio32 itself formats the code
// it stored last, not the thread's last error, so it cannot be asked for a status it never saw.)
[[noreturn]] void RaiseStatus(std::uint32_t status) {
  SetLastError(status);
  if constexpr (Generation::kPreviousGeneration) {
    char text[1024] = "";
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, status, 0, text,
                                  sizeof text, nullptr);
    SetLastError(status);
    throw Exception(AnsiString(text, std::min<DWORD>(length, sizeof text - 1)));
  }
  throw Exception(SysErrorMessage(status));
}

template <class F>
auto ReadOr(TDiskIoKind kind, F read, decltype(read(std::declval<qvcl::TRegistry64&>())) fallback) {
  try {
    auto registry = MainServices::Registry64Create();
    if (!registry->OpenKeyReadOnly(DiskIoKeyGet(kind))) return fallback;
    return read(*registry);
  } catch (const Exception&) {
    return fallback;
  }
}

template <class F>
void Write(TDiskIoKind kind, F write) {
  auto registry = MainServices::Registry64Create();
  MainServices::RegistryKeyOpenWrite(*registry, DiskIoKeyGet(kind), true);
  write(*registry);
  registry->CloseKey();
}

// The kind's shares now on the machine: names and paths, in the same order.
void SharesEnumerate(TDiskIoKind kind, TDelimitedList& names, TDelimitedList& paths) {
  AnsiString remark = ShareRemarkGet(kind);
  DWORD resume = 0;
  NET_API_STATUS status;
  do {
    LPBYTE buffer = nullptr;
    DWORD read = 0, total = 0;
    status = NetShareEnum(nullptr, 502, &buffer, MAX_PREFERRED_LENGTH, &read, &total, &resume);
    if (status != NERR_Success && status != ERROR_MORE_DATA) RaiseStatus(status);
    auto* shares = reinterpret_cast<SHARE_INFO_502*>(buffer);
    for (DWORD i = 0; i < read; ++i) {
      if (Narrow(shares[i].shi502_remark) != remark) continue;  // case matters
      names.Add(Narrow(shares[i].shi502_netname));
      paths.Add(Narrow(shares[i].shi502_path));
    }
    NetApiBufferFree(buffer);
  } while (status == ERROR_MORE_DATA);
}

// Drops name and path j of the old lists.
void OldRemove(TDelimitedList& names, TDelimitedList& paths, int j) {
  AnsiString name = names.Item(j), path = paths.Item(j);
  names.Remove(name);
  paths.Remove(path);
}

void OldDelete(const TDelimitedList& names) {
  for (int i = 0; i < names.Count(); ++i) ShareDelete(names.Item(i));
}

// Automatic shares: one numbered default name per path.
TDelimitedList SharesCreate(TDiskIoKind kind, TDelimitedList& requested, TDelimitedList& oldNames,
                            TDelimitedList& oldPaths) {
  TDelimitedList names, paths;
  for (int i = 0; i < requested.Count(); ++i) {
    AnsiString name = ShareNameNumberedGet(kind, i);
    int j = oldNames.IndexOf(name);
    if (j >= 0 && SameText(oldPaths.Item(j), requested.Item(i))) {
      names.Add(oldNames.Item(j));
      paths.Add(oldPaths.Item(j));
      OldRemove(oldNames, oldPaths, j);
      continue;
    }
    // The name over another folder goes first, or it would refuse the new share as taken.
    if (j >= 0) {
      ShareDelete(name);
      OldRemove(oldNames, oldPaths, j);
    }
    ShareAddErrorReport(kind, ShareAdd(kind, name, requested.Item(i)), names, paths, requested.Item(i), name);
  }
  OldDelete(oldNames);
  requested = paths;
  return names;
}

// Shares named by the user: kept where they are, never made.
TDelimitedList SharesKeep(TDelimitedList& requested, TDelimitedList& oldNames, TDelimitedList& oldPaths) {
  TDelimitedList names;
  for (int i = 0; i < requested.Count(); ++i) {
    int j = oldPaths.IndexOf(requested.Item(i));
    if (j < 0) {
      names.Add(kNoShare);
      continue;
    }
    names.Add(oldNames.Item(j));
    OldRemove(oldNames, oldPaths, j);
  }
  OldDelete(oldNames);
  return names;
}

// Frees the SIDs and the ACL of a share's descriptor.
struct DescriptorParts {
  std::vector<BYTE> administrators, everyone, acl;
  SECURITY_DESCRIPTOR descriptor{};
};

std::vector<BYTE> SidLookup(const char* account, const char* failure) {
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use;
  LookupAccountNameA(nullptr, account, nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0) throw Exception(failure);
  std::vector<BYTE> sid(sidSize);
  std::vector<char> domain(domainSize + 1);
  if (!LookupAccountNameA(nullptr, account, sid.data(), &sidSize, domain.data(), &domainSize, &use))
    throw Exception(failure);
  return sid;
}

// Administrators and Everyone get all access, inherited by folders.
void ShareSecurityDescriptorBuild(DescriptorParts& parts) {
  parts.administrators = SidLookup("Administrators", "unable to get Administrators SID");
  parts.everyone = SidLookup("Everyone", "unable to get users SID");
  DWORD aclSize = GetLengthSid(parts.administrators.data()) + GetLengthSid(parts.everyone.data()) + 32;
  parts.acl.resize(aclSize + 2 * sizeof(ACCESS_ALLOWED_ACE));
  auto* acl = reinterpret_cast<PACL>(parts.acl.data());
  if (!InitializeAcl(acl, aclSize + 2 * sizeof(ACCESS_ALLOWED_ACE), ACL_REVISION))
    throw Exception("unable to initialize ACL");
  for (auto* sid : {&parts.administrators, &parts.everyone})
    if (!AddAccessAllowedAceEx(acl, ACL_REVISION, CONTAINER_INHERIT_ACE, GENERIC_ALL, sid->data()))
      throw Exception("unable to add ACP entry");
  if (!InitializeSecurityDescriptor(&parts.descriptor, SECURITY_DESCRIPTOR_REVISION))
    throw Exception("unable to initialize a security DACL");
  if (!SetSecurityDescriptorDacl(&parts.descriptor, TRUE, acl, FALSE)) throw Exception("unable to set security ZAVL");
}
}  // namespace

// ---- lists -------------------------------------------------------------------------------------
TDelimitedList::TDelimitedList(const AnsiString& text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == AnsiString::npos) end = text.size();
    AnsiString item = Trimmed(text.substr(start, end - start));
    if (!item.empty()) items_.push_back(item);
    start = end + 1;
  }
}
AnsiString TDelimitedList::Text() const {
  AnsiString text;
  for (std::size_t i = 0; i < items_.size(); ++i) text += (i ? ";" : "") + items_[i];
  return text;
}
int TDelimitedList::IndexOf(const AnsiString& item) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (SameText(items_[i], item)) return static_cast<int>(i);
  return -1;
}
void TDelimitedList::Remove(const AnsiString& item) {
  std::erase_if(items_, [&](const AnsiString& i) { return SameText(i, item); });
}

// ---- kinds and values ----------------------------------------------------------------------------
AnsiString DiskIoKeyGet(TDiskIoKind kind) {
  switch (kind) {
    case 1: return "Software\\Veltrane Laboratories\\Trovix\\Server\\DiskLog";
    case 2: return "Software\\Veltrane Laboratories\\Trovix\\Server\\DiskFeed";
    default: return "";
  }
}
AnsiString ShareRemarkGet(TDiskIoKind kind) {
  switch (kind) {
    case 1: return "Trovix:Disk Logging";
    case 2: return "Trovix:Disk Feeding";
    default: return "";
  }
}
AnsiString ShareNameDefaultGet(TDiskIoKind kind) {
  switch (kind) {
    case 1: return "TrovixDataL";
    case 2: return "TrovixDataF";
    default: return "TrovixData";
  }
}
AnsiString ShareNameNumberedGet(TDiskIoKind kind, int number) { return ShareNameDefaultGet(kind) + std::to_string(number); }
static AnsiString KindWord(TDiskIoKind kind) { return kind == 1 ? "Disk Logging" : "Disk Feeding"; }

AnsiString DataPathRead(TDiskIoKind kind) {
  return ReadOr(kind, [](qvcl::TRegistry64& r) { return r.ReadString("DataPath"); }, AnsiString());
}
std::int32_t PermissionsRead(TDiskIoKind kind) {
  std::int32_t value = ReadOr(kind, [](qvcl::TRegistry64& r) { return r.ReadInteger("Permissions"); }, 0);
  return std::clamp(value, 0, 2);
}
std::int32_t ShareActionRead(TDiskIoKind kind) {
  return ReadOr(kind, [](qvcl::TRegistry64& r) { return r.ReadInteger("ShareAction"); }, 0);
}
void DataPathWrite(TDiskIoKind kind, const AnsiString& paths) {
  Write(kind, [&](qvcl::TRegistry64& r) { r.WriteString("DataPath", paths); });
}
void PermissionsWrite(TDiskIoKind kind, std::int32_t value) {
  Write(kind, [&](qvcl::TRegistry64& r) { r.WriteInteger("Permissions", value); });
}
void ShareActionWrite(TDiskIoKind kind, std::int32_t value) {
  Write(kind, [&](qvcl::TRegistry64& r) { r.WriteInteger("ShareAction", value); });
}

// ---- shares ----------------------------------------------------------------------------------------
AnsiString SharesUpdate(TDiskIoKind kind, AnsiString& paths, std::int32_t shareAction) {
  TDelimitedList oldNames, oldPaths;
  SharesEnumerate(kind, oldNames, oldPaths);
  TDelimitedList requested(paths);
  TDelimitedList names;
  if (shareAction == 1) {
    names = SharesKeep(requested, oldNames, oldPaths);
  } else if (shareAction == 2) {
    OldDelete(oldNames);
  } else {
    names = SharesCreate(kind, requested, oldNames, oldPaths);
  }
  if (requested.Text() != paths) {
    paths = requested.Text();
    DataPathWrite(kind, paths);
  }
  return names.Text();
}

void SharesApply(TDiskIoKind kind, AnsiString& names, AnsiString& paths, const AnsiString& oldNames,
                 const AnsiString& oldPaths) {
  TDelimitedList n(names), p(paths), o(oldNames), q(oldPaths), r, s;
  bool failed = false;
  for (int i = 0; i < n.Count(); ++i) {
    AnsiString path = i < p.Count() ? p.Item(i) : AnsiString();
    if (i < o.Count() && i < q.Count() && SameText(path, q.Item(i)) && SameText(n.Item(i), o.Item(i))) {
      r.Add(n.Item(i));
      s.Add(path);
      continue;
    }
    if (i < o.Count()) ShareDelete(o.Item(i));
    if (!ShareAddErrorReport(kind, ShareAdd(kind, n.Item(i), path), r, s, path, n.Item(i))) failed = true;
  }
  for (int i = 0; i < o.Count(); ++i)
    if (r.IndexOf(o.Item(i)) < 0) ShareDelete(o.Item(i));
  for (int i = n.Count(); i < p.Count(); ++i) s.Add(p.Item(i));
  names = r.Text();
  paths = s.Text();
  if (failed) throw Exception("error setting shares");
}

std::uint32_t ShareAdd(TDiskIoKind kind, const AnsiString& name, const AnsiString& path) {
  if (name.empty() || name == kNoShare) return NERR_Success;
  DescriptorParts parts;
  ShareSecurityDescriptorBuild(parts);
  auto wideName = Wide(name), wideRemark = Wide(ShareRemarkGet(kind)), widePath = Wide(path);
  SHARE_INFO_502 info{};
  info.shi502_netname = wideName.data();
  info.shi502_type = STYPE_DISKTREE;
  info.shi502_remark = wideRemark.data();
  info.shi502_max_uses = 0xFFFFFFFF;
  info.shi502_path = widePath.data();
  info.shi502_security_descriptor = &parts.descriptor;
  return NetShareAdd(nullptr, 502, reinterpret_cast<LPBYTE>(&info), nullptr);
}

bool ShareAddErrorReport(TDiskIoKind kind, std::uint32_t status, TDelimitedList& names, TDelimitedList& paths,
                         const AnsiString& path, const AnsiString& name) {
  SetLastError(status);
  switch (status) {
    case NERR_Success:
      names.Add(name);
      paths.Add(path);
      return true;
    case ERROR_FILE_NOT_FOUND:
      DiskIoMessageShow(KindWord(kind) + ": path '" + path + "' does not exist; request is removed");
      return false;
    case ERROR_INVALID_NAME:
      DiskIoMessageShow(KindWord(kind) + ": path name '" + path + "' is invalid; request is removed");
      return false;
    case NERR_DuplicateShare:
      // The path stays requested without a share, so later names still pair with their paths.
      names.Add(kNoShare);
      paths.Add(path);
      DiskIoMessageShow(KindWord(kind) + ": share '" + name + "' already exits; select a different name");
      return false;
    default:
      DiskIoMessageShow("Unknown error from ShareAdd");
      RaiseStatus(status);
  }
}

void ShareDelete(const AnsiString& name) {
  if (name.empty() || name == kNoShare) return;
  auto wide = Wide(name);
  NetShareDel(nullptr, wide.data(), 0);
}

bool IsCompletePath(const AnsiString& path) {
  if (path.size() < 2 || path[1] != ':') return false;
  return path.size() == 2 || path[2] == '\\' || path[2] == '/';
}

// Every missing folder of the path is made, from the outermost in: "Create it?" asked for the
// whole path.
void PathCreate(const AnsiString& path) {
  std::size_t from = 0;
  if (path.size() >= 2 && path[1] == ':') {
    from = 2;  // the drive
  } else if (path.rfind("\\\\", 0) == 0) {
    const std::size_t server = path.find('\\', 2);  // a share's root is never made
    const std::size_t share = server == AnsiString::npos ? AnsiString::npos : path.find('\\', server + 1);
    from = share == AnsiString::npos ? path.size() : share;
  }
  for (std::size_t at = path.find('\\', from + 1);; at = path.find('\\', at + 1)) {
    const AnsiString level = path.substr(0, at);
    if (level.size() > from && level.back() != '\\' && GetFileAttributesA(level.c_str()) == INVALID_FILE_ATTRIBUTES &&
        !CreateDirectoryA(level.c_str(), nullptr))
      RaiseStatus(GetLastError());
    if (at == AnsiString::npos) break;
  }
  // Nothing to make, yet nothing there: the root of a drive or share that does not exist.
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) RaiseStatus(ERROR_PATH_NOT_FOUND);
}

// ---- the dialog --------------------------------------------------------------------------------------
TDiskIo::TDiskIo(TComponent* owner) : TForm(owner) {
  FormBuild::DialogFrame(this, "DiskIo", bsDialog, 420, 250);
  SetCaption("Paths and Shares");
  GroupBox1 = Place(this, new TGroupBox(this), "GroupBox1", 8, 4, 396, 170);
  DioPath = Place(GroupBox1, new TGroupBox(this), "DioPath", 8, 16, 380, 52);
  DioPath->SetCaption("Default Path");
  DioPEdit = Place(DioPath, new TEdit(this), "DioPEdit", 8, 20, 364, 24);
  DioShare = Place(GroupBox1, new TGroupBox(this), "DioShare", 8, 74, 380, 52);
  DioShare->SetCaption("Default Shares");
  DioSEdit = Place(DioShare, new TEdit(this), "DioSEdit", 8, 20, 364, 24);
  DioCreate = Place(GroupBox1, new TCheckBox(this), "DioCreate", 16, 136, 140, 20);
  DioCreate->SetCaption("Create Share");
  DioAuto = Place(GroupBox1, new TCheckBox(this), "DioAuto", 180, 136, 140, 20);
  DioAuto->SetCaption("Automatic");
  DioOkBtn = ButtonPlace(this, "DioOkBtn", "&Ok", 110, 184, true, false);
  DioCancelBtn = ButtonPlace(this, "DioCancelBtn", "&Cancel", 230, 184, false, true);
  DioCreate->OnClick = Method<&TDiskIo::DioCreateClick>(this);
  DioAuto->OnClick = Method<&TDiskIo::DioAutoClick>(this);
  DioPEdit->OnChange = Method<&TDiskIo::DioPEditChange>(this);
  DioOkBtn->OnClick = Method<&TDiskIo::DioOkBtnClick>(this);
  DioCancelBtn->OnClick = Method<&TDiskIo::DioCancelBtnClick>(this);
}

TDiskLog::TDiskLog(TComponent* owner) : TDiskIo(owner) {
  kind_ = 1;
  SetCaption("Disk Logging " + Caption());
}
TDiskFeed::TDiskFeed(TComponent* owner) : TDiskIo(owner) {
  kind_ = 2;
  SetCaption("Disk Feeding " + Caption());
}

void TDiskIo::SettingsLoad(bool reconcileShares) {
  savedPermission_ = PermissionsRead(kind_);
  savedShareAction_ = ShareActionRead(kind_);
  savedPaths_ = DataPathRead(kind_);
  if (reconcileShares) savedShares_ = SharesUpdate(kind_, savedPaths_, savedShareAction_);
  Permission = savedPermission_;
  shareAction_ = savedShareAction_;
  paths_ = savedPaths_;
  shares_ = savedShares_;
}

AnsiString TDiskIo::PathText() const { return kind_ == 1 && paths_.empty() ? AnsiString("<not set>") : paths_; }

void TDiskIo::ControlsFromSettings() {
  DioCreate->SetChecked(shareAction_ != 2);
  DioAuto->SetChecked(shareAction_ != 1 && shareAction_ != 2);
  DioShare->SetEnabled(DioCreate->Checked());
  DioAuto->SetEnabled(DioCreate->Checked());
  DioSEdit->SetReadOnly(DioAuto->Checked());
  DioPEdit->SetTextProp(paths_);
  DioSEdit->SetTextProp(shares_);
  DioSEdit->SetEnabled(DioCreate->Checked());
}

bool TDiskIo::SettingsUnchanged() const {
  return Permission == savedPermission_ && shareAction_ == savedShareAction_ && paths_ == savedPaths_ &&
         shares_ == savedShares_;
}

void TDiskIo::SettingsApply() {
  bool permissionFailed = false;
  AnsiString permissionFailure;
  if (Permission != savedPermission_) {
    try {
      PermissionsWrite(kind_, Permission);
    } catch (const Exception& e) {
      permissionFailed = true;  // reported once the shares are applied
      permissionFailure = e.Message;
    }
  }
  if (shareAction_ != savedShareAction_) ShareActionWrite(kind_, shareAction_);
  if (paths_ != savedPaths_) DataPathWrite(kind_, paths_);
  try {
    SharesApply(kind_, shares_, paths_, savedShares_, savedPaths_);
  } catch (...) {
    if (DataPathRead(kind_) != paths_) DataPathWrite(kind_, paths_);
    throw;
  }
  if (permissionFailed) throw Exception(permissionFailure);
}

void TDiskIo::ShareNamesGenerate() {
  TDelimitedList paths(DioPEdit->Text()), names;
  for (int i = 0; i < paths.Count(); ++i) names.Add(ShareNameNumberedGet(kind_, i));
  DioSEdit->SetTextProp(names.Text());
}

void TDiskIo::DioCreateClick(TObject*) {
  if (!DioCreate->Checked()) {
    DioSEdit->SetTextProp("");
    DioAuto->SetChecked(false);
  }
  DioAuto->SetEnabled(DioCreate->Checked());
  DioShare->SetEnabled(DioCreate->Checked());
  DioSEdit->SetReadOnly(DioAuto->Checked());
  DioSEdit->SetEnabled(DioCreate->Checked());
}

void TDiskIo::DioAutoClick(TObject*) {
  if (DioAuto->Checked()) ShareNamesGenerate();
  else DioSEdit->SetTextProp("");
  DioSEdit->SetReadOnly(DioAuto->Checked());
}

void TDiskIo::DioPEditChange(TObject*) {
  if (DioAuto->Checked()) ShareNamesGenerate();
}

int TDiskIo::Ask(const AnsiString& question) {
  std::unique_ptr<ExitSave::TConfirm, void (*)(ExitSave::TConfirm*)> confirm(new ExitSave::TConfirm(this),
                                                                             [](ExitSave::TConfirm* c) { c->Free(); });
  confirm->SetCaption("Trovix Disk I/O");
  confirm->SetLabel(question);
  return confirm->ShowModal();
}

bool TDiskIo::PathsValidate() {
  TDelimitedList paths(DioPEdit->Text());
  bool accepted = true;
  for (int i = 0; i < paths.Count(); ++i) {
    const AnsiString& path = paths.Item(i);
    if (!IsCompletePath(path)) {
      DiskIoMessageShow("Path specified must be a complete path");
      return false;
    }
    if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    int answer = Ask("Path '" + path + "' does not exist. Create it?");
    if (answer == mrYes) {
      try {
        PathCreate(path);
      } catch (const Exception& e) {
        // The system's text alone does not say which of the paths failed.
        AnsiString reason = e.Message;
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
        DiskIoMessageShow("Unable to create path '" + path + "' - " + reason);
        answer = mrCancel;
      }
    }
    if (answer != mrYes && answer != mrNo) accepted = false;
  }
  return accepted;
}

std::int32_t TDiskIo::ShareActionOfBoxes() const {
  if (!DioCreate->Checked()) return 2;
  return DioAuto->Checked() ? 0 : 1;
}

bool TDiskIo::ControlsModified() const {
  return DioPEdit->Text() != savedPaths_ || DioSEdit->Text() != savedShares_ || Permission != savedPermission_ ||
         ShareActionOfBoxes() != savedShareAction_;
}

int TDiskIo::DialogAccept() {
  if (!PathsValidate()) return 0;
  if (!ControlsModified()) return 1;
  TDelimitedList paths(DioPEdit->Text()), shares(DioSEdit->Text());
  while (shares.Count() > paths.Count()) shares.Remove(shares.Item(shares.Count() - 1));
  while (shares.Count() < paths.Count()) shares.Add(kNoShare);
  shareAction_ = ShareActionOfBoxes();
  paths_ = DioPEdit->Text();
  shares_ = shares.Text();
  if (OnSettingsAccept) OnSettingsAccept(this);
  return 1;
}

void TDiskIo::DioOkBtnClick(TObject*) {
  if (DialogAccept()) SetModalResult(mrOk);
}

}  // namespace DiskIo
