// The file-open dialog over the system's drives: what it lists and returns are Windows
// paths, so a program hands the server a name the server can open.
#include <vcl/Dialogs.h>

#include <platform/files.h>
#include <platform/root.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

namespace vcl {
inline namespace Dialogs {

namespace {

// The string is taken by value and changed in place, so the caller's copy stays as it was. Going
// through unsigned char matters: toupper is undefined for the negative values a plain char can
// hold.
AnsiString Upper(AnsiString s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// "*.ZLM" against a name, without regard to case; "*" and "*.*" take every name.
bool PatternMatches(const AnsiString& pattern, const AnsiString& name) {
  // "*.*" needs this shortcut because the matcher below would demand a dot and turn away a name
  // such as README.
  if (pattern == "*" || pattern == "*.*") return true;
  const AnsiString p = Upper(pattern), n = Upper(name);
  // A mismatch goes back to the last star and lets it swallow one more character. For "*.ZLM"
  // against "A.B.ZLM" the first dot matches, Z fails on B, and the star's reach grows until the
  // second dot starts the match that runs to the end.
  std::size_t pi = 0, ni = 0, star = AnsiString::npos, resume = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      resume = ni;
    } else if (star != AnsiString::npos) {
      pi = star + 1;
      ni = ++resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Once the name is used up, whatever is left of the pattern may consist of stars alone.
  return pi == p.size();
}

// A root such as "C:\" already ends in a backslash, so none is added; "C:\A" gets one.
AnsiString Join(const AnsiString& folder, const AnsiString& name) {
  return folder.empty() || folder.back() == '\\' ? folder + name : folder + "\\" + name;
}

// A drive letter, a colon and a slash are all required: "C:" and "C:NAME" count as relative.
bool IsAbsolute(const AnsiString& path) {
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

}  // namespace

TOpenDialog::TOpenDialog(TComponent* owner) : TComponent(owner) {}
// The form is created without an owner, so it is freed here, and its controls, which it owns, go
// with it. It is null if Execute never ran.
TOpenDialog::~TOpenDialog() {
  if (form_) form_->Free();
}

bool TOpenDialog::Matches(const AnsiString& name) const {
  // The patterns are the second field of the filter: "Text|*.A;*.B|...".
  std::size_t bar = Filter.find('|');
  // A filter without a bar has no patterns and lets every file through.
  if (bar == AnsiString::npos) return true;
  AnsiString patterns = Filter.substr(bar + 1);
  patterns = patterns.substr(0, patterns.find('|'));
  // For "*.A;*.B" the pieces start at 0 and 4; the last end is clamped to the size, 7, so the next
  // start, 8, ends the loop. An empty pattern field gives one empty pattern, which no file name
  // matches.
  for (std::size_t at = 0; at <= patterns.size();) {
    std::size_t end = std::min(patterns.find(';', at), patterns.size());
    if (PatternMatches(patterns.substr(at, end - at), name)) return true;
    at = end + 1;
  }
  return false;
}

void TOpenDialog::FolderShow(const AnsiString& folder) {
  std::error_code error;
  std::filesystem::path host = trovix::platform::HostPathFromWindowsPath(folder);
  // A folder that can't be shown leaves folder_ and the list untouched; Execute relies on this to
  // notice a bad starting folder.
  if (host.empty() || !std::filesystem::is_directory(host, error)) return;
  // The folder as the drive spells it (names match without regard to case).
  AnsiString spelled = trovix::platform::WindowsPathFromHostPath(host);
  folder_ = spelled.empty() ? folder : spelled;
  lookIn_->SetCaption(folder_);
  std::vector<AnsiString> folders, files;
  for (const auto& entry : std::filesystem::directory_iterator(host, error)) {
    const AnsiString name = entry.path().filename().string();
    std::error_code ignored;
    // The brackets mark an entry as a folder; ListClick and ItemOpen tell the two kinds apart by
    // them.
    if (entry.is_directory(ignored)) folders.push_back("[" + name + "]");
    else if (Matches(name)) files.push_back(name);
  }
  auto byName = [](const AnsiString& a, const AnsiString& b) { return Upper(a) < Upper(b); };
  std::sort(folders.begin(), folders.end(), byName);
  std::sort(files.begin(), files.end(), byName);
  TStrings* items = list_->Items();
  items->Clear();
  // A drive's root, "C:\", is three characters long and has no parent to offer.
  if (folder_.size() > 3) items->Add("[..]");
  for (const auto& f : folders) items->Add(f);
  for (const auto& f : files) items->Add(f);
  for (int i = 0; i < drives_->Items()->Count(); ++i)
    if (drives_->Items()->Strings(i)[0] == std::toupper(static_cast<unsigned char>(folder_[0]))) drives_->SetItemIndex(i);
}

void TOpenDialog::DriveChange(TObject*) {
  int i = drives_->ItemIndex();
  // The combo holds "C:" without a backslash, which must be added to name the root.
  if (i >= 0) FolderShow(drives_->Items()->Strings(i) + "\\");
}

void TOpenDialog::ListClick(TObject*) {
  int i = list_->ItemIndex();
  if (i < 0) return;
  AnsiString item = list_->Items()->Strings(i);
  // A single click on a folder leaves the name box alone, so a name typed there survives browsing.
  if (item.empty() || item.front() != '[') name_->SetTextProp(item);
}

void TOpenDialog::ListDblClick(TObject*) {
  int i = list_->ItemIndex();
  if (i >= 0) ItemOpen(list_->Items()->Strings(i));
}

// A folder of the list is opened, a file chosen.
void TOpenDialog::ItemOpen(const AnsiString& item) {
  if (item == "[..]") {
    // From "C:\A\B" the cut is at 4 and gives "C:\A"; from "C:\A" it is at 2, where three
    // characters are kept so that the root retains its backslash.
    std::size_t cut = folder_.find_last_of('\\');
    FolderShow(cut <= 2 ? folder_.substr(0, 3) : folder_.substr(0, cut));
  } else if (!item.empty() && item.front() == '[') {
    FolderShow(Join(folder_, item.substr(1, item.size() - 2)));
  } else {
    name_->SetTextProp(item);
    NameOpen();
    return;
  }
  // The list has been refilled by now, so the first entry is chosen to give OpenClick something to
  // act on from the keyboard.
  if (list_->Items()->Count() > 0) list_->SetItemIndex(0);
}

void TOpenDialog::OpenClick(TObject*) {
  // Open (or Return) with the focus in the list acts on the chosen entry.
  if (form_->ActiveControl() == list_ && list_->ItemIndex() >= 0) {
    ItemOpen(list_->Items()->Strings(list_->ItemIndex()));
    return;
  }
  NameOpen();
}

// The name box's folder is opened, its file chosen.
void TOpenDialog::NameOpen() {
  AnsiString typed = name_->Text();
  if (typed.empty()) return;
  std::replace(typed.begin(), typed.end(), '/', '\\');
  // A relative name is taken from the folder on show, not from the process's current directory.
  const AnsiString path = IsAbsolute(typed) ? typed : Join(folder_, typed);
  std::error_code error;
  std::filesystem::path host = trovix::platform::HostPathFromWindowsPath(path);
  // A typed folder is browsed to and the box emptied; the dialog stays open.
  if (!host.empty() && std::filesystem::is_directory(host, error)) {
    FolderShow(path);
    name_->SetTextProp("");
    return;
  }
  // After the message the dialog stays open and FileName keeps its former value.
  if (host.empty() || !std::filesystem::is_regular_file(host, error)) {
    if (Application) Application->MessageBox(path + "\nFile not found.\nCheck the file name and try again.", Title.empty() ? AnsiString("Open") : Title, MB_OK);
    return;
  }
  const AnsiString spelled = trovix::platform::WindowsPathFromHostPath(host);
  FileName = spelled.empty() ? path : spelled;
  // This ends ShowModal with mrOk, which is what makes Execute return true.
  form_->SetModalResult(mrOk);
}

// The form is built on the first call and reused later; caption, drives, folder and name box are
// set afresh each time.
bool TOpenDialog::Execute() {
  if (!form_) {
    form_ = new TForm(nullptr);
    form_->SetName("OpenDialog");
    form_->SetBorderStyle(bsDialog);
    form_->Position = poScreenCenter;
    auto* driveLabel = new TLabel(form_);
    driveLabel->SetName("LookInLabel");
    driveLabel->SetParent(form_);
    driveLabel->SetBounds(10, 14, 60, 20);
    driveLabel->SetCaption("Look &in:");
    drives_ = new TComboBox(form_);
    drives_->SetName("DriveCombo");
    drives_->SetParent(form_);
    drives_->SetBounds(80, 10, 70, 24);
    lookIn_ = new TLabel(form_);
    lookIn_->SetName("LookIn");
    lookIn_->SetParent(form_);
    lookIn_->SetBounds(160, 14, 250, 20);
    list_ = new TListBox(form_);
    list_->SetName("FileList");
    list_->SetParent(form_);
    list_->SetBounds(10, 42, 400, 200);
    auto* nameLabel = new TLabel(form_);
    nameLabel->SetName("FileNameLabel");
    nameLabel->SetParent(form_);
    nameLabel->SetBounds(10, 256, 70, 20);
    nameLabel->SetCaption("File &name:");
    name_ = new TEdit(form_);
    name_->SetName("FileNameEdit");
    name_->SetParent(form_);
    name_->SetBounds(85, 252, 325, 24);
    auto button = [&](const char* name, const char* caption, int x, TNotifyEvent click, int result) {
      auto* b = new TButton(form_);
      // The button without a modal result is the default one: Open must not close the form by
      // itself, since NameOpen first checks the name.
      b->Default = result == mrNone;
      b->Cancel = result == mrCancel;
      b->SetName(name);
      b->SetParent(form_);
      b->SetBounds(x, 286, 90, 28);
      b->SetCaption(caption);
      b->OnClick = click;
      b->ModalResult = result;
    };
    button("OpenBtn", "&Open", 224, Method<&TOpenDialog::OpenClick>(this), mrNone);
    button("CancelBtn", "Cancel", 320, TNotifyEvent{}, mrCancel);
    drives_->OnChange = Method<&TOpenDialog::DriveChange>(this);
    list_->OnClick = Method<&TOpenDialog::ListClick>(this);
    list_->OnDblClick = Method<&TOpenDialog::ListDblClick>(this);
    form_->SetBounds(0, 0, 420, 324);
  }
  form_->SetCaption(Title.empty() ? AnsiString("Open") : Title);
  // The handler is detached while the combo is refilled, so that DriveChange can't browse from a
  // half-built list.
  drives_->OnChange = nullptr;
  drives_->Items()->Clear();
  std::error_code error;
  // A drive exists if the system root has its directory: "drive_c" is listed as "C:".
  for (char letter = 'a'; letter <= 'z'; ++letter)
    if (std::filesystem::is_directory(trovix::platform::SystemRoot() / (std::string("drive_") + letter), error))
      drives_->Items()->Add(std::string(1, static_cast<char>(letter - 'a' + 'A')) + ":");
  drives_->OnChange = Method<&TOpenDialog::DriveChange>(this);
  // Where the last file was, else the initial folder, else drive C:'s root.
  AnsiString start = InitialDir;
  // "C:\A\F.TXT" gives "C:\A"; for "C:\F.TXT" the backslash is at 2, and the minimum of 3 keeps
  // "C:\".
  if (IsAbsolute(FileName)) start = FileName.substr(0, std::max<std::size_t>(FileName.find_last_of('\\'), 3));
  // Cleared so that an empty folder_ after the first FolderShow means the start was refused.
  folder_.clear();
  if (IsAbsolute(start)) FolderShow(start);
  if (folder_.empty()) FolderShow("C:\\");
  name_->SetTextProp("");
  return form_->ShowModal() == mrOk;
}

}  // namespace Dialogs
}  // namespace vcl
