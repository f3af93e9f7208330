// Where the server's disk logging and disk feeding keep their files, and the network shares
// over those folders: a saved copy read from the registry and the machine's shares, and a
// pending copy the dialog and the Disk I/O page edit until it is applied.
#pragma once

#include <vcl/Forms.h>
#include <vcl/StdCtrls.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace DiskIo {

using namespace vcl;

// 1 disk logging, 2 disk feeding.
using TDiskIoKind = std::uint8_t;

// The item that marks a path without a share.
constexpr const char* kNoShare = "<no share>";

// A ';'-separated list: blanks around items are dropped, empty items skipped, items compared
// without regard to case.
class TDelimitedList {
 public:
  TDelimitedList() = default;
  explicit TDelimitedList(const AnsiString& text);
  AnsiString Text() const;
  int Count() const { return static_cast<int>(items_.size()); }
  const AnsiString& Item(int index) const { return items_.at(static_cast<std::size_t>(index)); }
  int IndexOf(const AnsiString& item) const;
  void Add(const AnsiString& item) { items_.push_back(item); }
  // Removes every item equal to this one.
  void Remove(const AnsiString& item);

 private:
  std::vector<AnsiString> items_;
};

AnsiString DiskIoKeyGet(TDiskIoKind kind);
AnsiString ShareRemarkGet(TDiskIoKind kind);
AnsiString ShareNameDefaultGet(TDiskIoKind kind);
AnsiString ShareNameNumberedGet(TDiskIoKind kind, int number);

// Readers give their default when the key or value cannot be read: "", 0, 0.
AnsiString DataPathRead(TDiskIoKind kind);
std::int32_t PermissionsRead(TDiskIoKind kind);  // clamped to 0..2
std::int32_t ShareActionRead(TDiskIoKind kind);
// Writers raise "Not enough privilege to create/change the key - <key>" or the registry's error.
void DataPathWrite(TDiskIoKind kind, const AnsiString& paths);
void PermissionsWrite(TDiskIoKind kind, std::int32_t value);
void ShareActionWrite(TDiskIoKind kind, std::int32_t value);

// Brings the kind's shares in line with the path list as the share action says; answers the
// share list, and may shorten the path list (then written as DataPath).
AnsiString SharesUpdate(TDiskIoKind kind, AnsiString& paths, std::int32_t shareAction);
// Re-creates the shares that changed from the old lists to the new ones; the new lists become
// what was made. Raises "error setting shares" when a share could not be made.
void SharesApply(TDiskIoKind kind, AnsiString& names, AnsiString& paths, const AnsiString& oldNames,
                 const AnsiString& oldPaths);
// A network status: 0 made (or nothing to make).
std::uint32_t ShareAdd(TDiskIoKind kind, const AnsiString& name, const AnsiString& path);
// True only for success, which records the share; reports and drops refused requests.
bool ShareAddErrorReport(TDiskIoKind kind, std::uint32_t status, TDelimitedList& names, TDelimitedList& paths,
                         const AnsiString& path, const AnsiString& name);
void ShareDelete(const AnsiString& name);
bool IsCompletePath(const AnsiString& path);
// Creates the folder (no parents); raises the system's text for the failure.
void PathCreate(const AnsiString& path);

// The unit's message box; a test may take the messages.
extern std::function<void(const AnsiString&)> DiskIoMessageShow;

class TDiskIo : public TForm {
 public:
  explicit TDiskIo(TComponent* owner);
  TGroupBox* GroupBox1;
  TGroupBox* DioPath;
  TEdit* DioPEdit;
  TGroupBox* DioShare;
  TEdit* DioSEdit;
  TCheckBox* DioCreate;
  TCheckBox* DioAuto;
  TButton* DioOkBtn;
  TButton* DioCancelBtn;

  // Reads the saved settings and makes them pending. Reconciling runs the saved share action
  // against the machine's shares (at start-up and after a save); otherwise the values are read
  // again and the last share list is kept.
  void SettingsLoad(bool reconcileShares = true);
  void ControlsFromSettings();
  bool SettingsUnchanged() const;
  void SettingsApply();
  // The Disk I/O page's text of the pending path list.
  AnsiString PathText() const;

  TDiskIoKind Kind() const { return kind_; }
  std::int32_t SavedShareAction() const { return savedShareAction_; }
  std::int32_t SavedPermission() const { return savedPermission_; }
  const AnsiString& SavedPaths() const { return savedPaths_; }
  const AnsiString& SavedShares() const { return savedShares_; }
  std::int32_t PendingShareAction() const { return shareAction_; }
  const AnsiString& PendingPaths() const { return paths_; }
  const AnsiString& PendingShares() const { return shares_; }
  // The main form sets the pending permission from its radio group.
  std::int32_t Permission = 0;

  // After "&Ok" changed the pending settings: the page shows PathText and updates its Save button.
  TNotifyEvent OnSettingsAccept;

  int DialogAccept();
  void DioCreateClick(TObject* sender);
  void DioAutoClick(TObject* sender);
  void DioPEditChange(TObject* sender);
  void DioOkBtnClick(TObject* sender);
  void DioCancelBtnClick(TObject* sender) { SetModalResult(mrCancel); }

 protected:
  TDiskIoKind kind_ = 0;
  // The Yes/No/Cancel question; a test may answer it.
  virtual int Ask(const AnsiString& question);

 private:
  void ShareNamesGenerate();
  bool PathsValidate();
  bool ControlsModified() const;
  std::int32_t ShareActionOfBoxes() const;
  std::int32_t savedShareAction_ = 0;
  std::int32_t savedPermission_ = 0;
  AnsiString savedPaths_, savedShares_;
  std::int32_t shareAction_ = 0;
  AnsiString paths_, shares_;
};

class TDiskLog : public TDiskIo {
 public:
  explicit TDiskLog(TComponent* owner);
};

class TDiskFeed : public TDiskIo {
 public:
  explicit TDiskFeed(TComponent* owner);
};

}  // namespace DiskIo
