// The Modules page's dialogs: adding a module file, choosing the boards a module is
// installed on, deleting a module, and reloading a module or ZAVL onto boards. Each asks
// the local server through the client library.
#pragma once

#include "LocalZavs.h"
#include "MainServices.h"

#include <vcl/CheckLst.h>
#include <vcl/Dialogs.h>
#include <vcl/Forms.h>
#include <vcl/StdCtrls.h>

#include <cstdint>
#include <vector>

namespace ModuleDialogs {

using namespace vcl;

using Main::TLocalZavInfo;
using Main::TLocalZavList;

// Where the modules tree's selection stands.
enum class TModuleSelection { None, Root, Zavl3000, Zavl2000, Other };

// What the dialogs take from the main form.
class TModuleHost {
 public:
  virtual ~TModuleHost() = default;
  // The selected module's display name; empty when no module is selected.
  virtual AnsiString SelectedDisplayName() = 0;
  // For an operating-system node "ZAVL"; for a module node the module's name.
  virtual AnsiString SelectedModuleName() = 0;
  // "ZAVL3000" or "ZAVL2000".
  virtual AnsiString SelectedTarget() = 0;
  virtual TModuleSelection SelectionPlace() = 0;
  virtual TLocalZavList LocalZavList() = 0;
  // Rebuilds the modules tree and selects the entry of the display name again.
  virtual void ModulesTreeRebuild(const AnsiString& displayName) = 0;
};

// Options of the library's module calls.
enum : std::int32_t {
  kModNoCopy = 0x001,
  kModNoLoad = 0x002,
  kModForce = 0x004,
  kModNoReplace = 0x008,
  kModForceAll = 0x010,
  kModDependents = 0x020,
  kModSetting = 0x040,
  kModZavl2000 = 0x100,
  kModZavl3000 = 0x200,
};

// The page's permission for installation by remote clients: Permissions of the server's
// Modules\Zavl key; a value that cannot be read is "Not Allowed". Setting writes 1 or 0 only
// when the choice differs from the stored value (the key is made when missing) and raises
// the registry's failure.
bool RemoteInstallAllowedGet();
void RemoteInstallAllowedSet(bool allowed);

// The module queries of the main form, against the local server.
// Installed: the board's "IsModuleInstalled_sys <module>" answers 1.
bool ModuleInstalled(const AnsiString& board, const AnsiString& module);
// The module's interface version; 100 when it cannot be asked.
std::uint32_t ModuleIfVersionGet(const AnsiString& module, const AnsiString& os);
// The path of the module's file, asked on the given server handle or on one of its own;
// raises "Could not get the file path of module <module>".
AnsiString ModuleFilePathGet(const AnsiString& module, const AnsiString& os, HZAV server = nullptr);
// Whether the options' target takes a board running that operating system.
bool BoardMatchesTarget(std::int32_t options, const AnsiString& osName);

// The common part: the main form's host, the board list, and the message box a test may answer.
class TModuleDialog : public TForm {
 public:
  TModuleDialog(TComponent* owner, TModuleHost& host);
  std::int32_t Options() const { return options_; }
  void CancelClick(TObject*) { SetModalResult(mrCancel); }

 protected:
  virtual void MessageShow(const AnsiString& text);
  // Sets or clears the bit as the box says.
  void OptionFromBox(TCheckBox* box, std::int32_t bit, bool setWhenChecked);
  // The checked items' names as a multi-string.
  static std::string CheckedBoardsGet(TCheckListBox* list);
  TModuleHost& host_;
  TLocalZavList zavs_;
  std::int32_t options_ = 0;
};

class TMAdd : public TModuleDialog {
 public:
  TMAdd(TComponent* owner, TModuleHost& host);
  TButton* MAddOK;
  TButton* MAddCancel;
  TButton* MABrowse;
  TOpenDialog* OpenDialog;
  TEdit* AddEdit;
  TLabel* MAddL;
  TGroupBox* MAddOptions;
  TCheckBox* MAddCopy;
  TCheckBox* MAddReplace;
  TCheckBox* MAddLoad;
  TCheckBox* MAddForce;
  TCheckListBox* AddZavList;
  TButton* AddAddBtn;
  TRadioGroup* OSSelect;

  bool Applied() const { return applied_; }
  // Adds the module unless there is no path or it was applied; false after a failure.
  bool ModuleAdd();
  void OSSelectClick(TObject* sender);
  void AddEditChange(TObject* sender);
  void MABrowseClick(TObject* sender);
  void MAddOKClick(TObject* sender);
  void AddAddBtnClick(TObject* sender);
  void OptionClick(TObject* sender);

 protected:
  // The file chooser; false when it is cancelled.
  virtual bool ModuleFileChoose(AnsiString& fileName);

 private:
  void BoxesFromOptions();
  bool applied_ = false;
};

class TMSetting : public TModuleDialog {
 public:
  TMSetting(TComponent* owner, TModuleHost& host);
  TLabel* MSettingL;
  TButton* MsetOk;
  TButton* MSetCancel;
  TCheckListBox* ZavCheckList;
  void ModuleSettingsApply();
  void MsetOkClick(TObject* sender);

 private:
  AnsiString displayName_, target_, module_;
  std::uint32_t moduleIfVersion_ = 100;
};

class TMDelete : public TModuleDialog {
 public:
  TMDelete(TComponent* owner, TModuleHost& host);
  TButton* MDelOk;
  TButton* MDelCancel;
  TLabel* MDelOptionL;
  TGroupBox* MDelOptions;
  TCheckBox* MDelForce;
  TCheckBox* MDelRemove;
  TCheckBox* MDelUnload;
  void MDelOkClick(TObject* sender);
  void OptionClick(TObject* sender);

 private:
  AnsiString displayName_, target_, module_;
};

class TMLoad : public TModuleDialog {
 public:
  TMLoad(TComponent* owner, TModuleHost& host);
  TButton* MLoadOk;
  TButton* MLoadCancel;
  TGroupBox* MLoadOption;
  TCheckBox* MLoadReplace;
  TCheckBox* MLoadForce;
  TLabel* MLoadL;
  TCheckListBox* LoadZavs;
  void MLoadOkClick(TObject* sender);
  void OptionClick(TObject* sender);
  void ModulesReload(const std::vector<AnsiString>& boards);

 private:
  void ModuleLoad(const std::string& boards);
  void BoardReinitialize(const std::vector<AnsiString>& boards);
  AnsiString displayName_, target_, module_;
};

// The main form's part: creates the dialog, shows it modally and frees it; a constructor's
// refusal is shown as a message instead. Answers the modal result (0 when refused).
template <class Dialog>
int ModuleDialogRun(TForm* owner, TModuleHost& host) {
  return MainServices::ModalRunAndFree(MainServices::DialogMake<Dialog>(owner, host));
}

}  // namespace ModuleDialogs
