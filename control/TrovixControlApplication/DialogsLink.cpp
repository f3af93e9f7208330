// The main form's pages joined to the dialog units: the disk I/O dialogs behind the Disk I/O
// page, the module dialogs behind the Modules page's buttons and the name map editors.
#include "MapForms.h"

#include "DiskIo.h"
#include "Main.h"
#include "ModuleDialogs.h"
#include "PageDialogs.h"

namespace PageDialogs {

namespace {

using namespace vcl;

// A disk logging or feeding dialog as the Disk I/O page uses it. Shares are brought in line
// with the saved paths only on the first load and the load after a save; the reloads of each
// status display read the values again and keep the last share lists.
class TDiskIoPageDialog : public TDiskIoSettings {
 public:
  TDiskIoPageDialog(Main::TMainForm& form, bool feeding) : form_(form), feeding_(feeding) {
    dialog_ = feeding ? static_cast<DiskIo::TDiskIo*>(new DiskIo::TDiskFeed(&form))
                      : static_cast<DiskIo::TDiskIo*>(new DiskIo::TDiskLog(&form));
    dialog_->OnSettingsAccept = Method<&TDiskIoPageDialog::SettingsAccepted>(this);
  }
  ~TDiskIoPageDialog() override {
    dialog_->OnSettingsAccept = nullptr;
    dialog_->Free();
  }
  void SettingsLoad() override {
    dialog_->SettingsLoad(reconcile_);
    reconcile_ = false;
  }
  void SettingsApply() override {
    reconcile_ = true;
    dialog_->SettingsApply();
  }
  bool SettingsUnchanged() override { return dialog_->SettingsUnchanged(); }
  void ControlsFromSettings() override { dialog_->ControlsFromSettings(); }
  int SavedPermission() override { return dialog_->SavedPermission(); }
  AnsiString SavedDefaultPath() override { return dialog_->SavedPaths(); }
  void PendingPermissionSet(int permission) override { dialog_->Permission = permission; }
  int ShowModal() override { return dialog_->ShowModal(); }

 private:
  // "&Ok" changed the pending paths: the page shows them and updates its Save button.
  void SettingsAccepted(TObject*) {
    (feeding_ ? form_.DisplayEditF : form_.DisplayEditL)->SetTextProp(dialog_->PathText());
    form_.DioSaveBtnUpdate();
  }
  Main::TMainForm& form_;
  bool feeding_;
  DiskIo::TDiskIo* dialog_ = nullptr;
  bool reconcile_ = true;
};

void ModuleDialogOpen(Main::TMainForm& form, TModuleDialogKind kind) {
  using namespace ModuleDialogs;
  switch (kind) {
    case TModuleDialogKind::Add: ModuleDialogRun<TMAdd>(&form, form); break;
    case TModuleDialogKind::Delete: ModuleDialogRun<TMDelete>(&form, form); break;
    case TModuleDialogKind::Setting: ModuleDialogRun<TMSetting>(&form, form); break;
    case TModuleDialogKind::Load: ModuleDialogRun<TMLoad>(&form, form); break;
  }
}

// The editors search the boards only while the service runs.
void MapperOpen(Main::TMainForm& form, bool kovex, bool searchZavs) {
  if (kovex) MapForms::MapEditorRun<MapForms::TMapperForm>(&form, !searchZavs);
  else MapForms::MapEditorRun<MapForms::TMapperForm2>(&form, !searchZavs);
}

}  // namespace

void DialogsLink() {
  TPageDialogs& dialogs = Dialogs();
  dialogs.DiskIoCreate = [](Main::TMainForm& form, bool feeding) -> std::unique_ptr<TDiskIoSettings> {
    return std::make_unique<TDiskIoPageDialog>(form, feeding);
  };
  dialogs.ModuleDialogRun = ModuleDialogOpen;
  dialogs.MapperRun = MapperOpen;
}

}  // namespace PageDialogs
