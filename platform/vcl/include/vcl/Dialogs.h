// Message boxes built as forms of the framework, so tests can see and drive them.
#pragma once

#include <vcl/Forms.h>
#include <vcl/StdCtrls.h>

namespace vcl {
inline namespace Dialogs {

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn { mbYes, mbNo, mbOK, mbCancel, mbAbort, mbRetry, mbIgnore };
using TMsgDlgButtons = Set<TMsgDlgBtn, 8>;

void ShowMessage(const AnsiString& text);

enum TFindOption { frDown, frFindNext, frHideMatchCase, frHideWholeWord, frHideUpDown, frMatchCase, frWholeWord };
using TFindOptions = Set<TFindOption, 16>;

// The find dialog: a framework form "FindDialog" (edit "FindEdit", check boxes
// "WholeWord" and "MatchCase", "Down", buttons "FindNext" and "Cancel"), shown
// without blocking; "FindNext" raises OnFind with the options of the moment.
class TFindDialog : public TComponent {
 public:
  explicit TFindDialog(TComponent* owner);
  ~TFindDialog() override;
  AnsiString FindText;
  TFindOptions Options{frDown};
  int Left = -1, Top = -1;
  TNotifyEvent OnFind;
  TNotifyEvent OnShow;
  TNotifyEvent OnClose;
  bool Execute();
  void CloseDialog();
  TForm* Form() const { return form_; }

 private:
  void FindClick(TObject*);
  void CancelClick(TObject*);
  void FormClosed(TObject*, TCloseAction& action);
  void Collect();
  TForm* form_ = nullptr;
  TEdit* edit_ = nullptr;
  TCheckBox *wholeWord_ = nullptr, *matchCase_ = nullptr, *down_ = nullptr;
};
// The file-open dialog: a framework form "OpenDialog" over the system's drives. "DriveCombo"
// lists the drives ("C:", ...), "LookIn" shows the folder, "FileList" its folders ("[name]")
// and the files the filter lets through, "FileNameEdit" takes a name or a whole path;
// "OpenBtn" and "CancelBtn". FileName is the chosen file's Windows path ("C:\dir\x.zlm").
class TOpenDialog : public TComponent {
 public:
  explicit TOpenDialog(TComponent* owner);
  ~TOpenDialog() override;
  // "Description|*.EXT;*.EX2|..." (only the first pair's patterns are used).
  AnsiString Filter;
  AnsiString FileName;
  AnsiString InitialDir;
  AnsiString Title;
  // Shows the dialog modally; true with FileName set when a file was chosen.
  bool Execute();
  TForm* Form() const { return form_; }

 private:
  void FolderShow(const AnsiString& folder);
  void DriveChange(TObject*);
  void ListDblClick(TObject*);
  void ItemOpen(const AnsiString& item);
  void NameOpen();
  void ListClick(TObject*);
  void OpenClick(TObject*);
  bool Matches(const AnsiString& name) const;
  TForm* form_ = nullptr;
  TComboBox* drives_ = nullptr;
  TLabel* lookIn_ = nullptr;
  TListBox* list_ = nullptr;
  TEdit* name_ = nullptr;
  AnsiString folder_;  // "C:\dir", without the trailing separator except at a drive's root
};

int MessageDlg(const AnsiString& text, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext = 0);

}  // namespace Dialogs
}  // namespace vcl
