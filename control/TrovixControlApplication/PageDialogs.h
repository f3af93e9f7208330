// What the main form's pages open of the dialog units: the disk I/O configuration, the
// module dialogs and the name map editors. The dialog units fill these in; a page whose
// dialog is not there keeps the button that opens it disabled.
#pragma once

#include <vcl/Classes.h>
#include <vcl/Forms.h>

#include <functional>
#include <memory>

namespace Main {
class TMainForm;
}

namespace PageDialogs {

using vcl::AnsiString;

// What the Disk I/O page uses of a disk logging or disk feeding configuration dialog.
class TDiskIoSettings {
 public:
  virtual ~TDiskIoSettings() = default;
  // Reads the stored settings (the pending values become the stored ones).
  virtual void SettingsLoad() = 0;
  // Stores the pending settings; raises what went wrong.
  virtual void SettingsApply() = 0;
  virtual bool SettingsUnchanged() = 0;
  virtual void ControlsFromSettings() = 0;
  virtual int SavedPermission() = 0;
  virtual AnsiString SavedDefaultPath() = 0;
  virtual void PendingPermissionSet(int permission) = 0;
  virtual int ShowModal() = 0;
};

enum class TModuleDialogKind { Add, Delete, Setting, Load };

struct TPageDialogs {
  // A disk I/O dialog of the main form (feeding: the disk feeding one).
  std::function<std::unique_ptr<TDiskIoSettings>(Main::TMainForm& form, bool feeding)> DiskIoCreate;
  // Shows a module dialog modally; the dialog refreshes the Modules page after a change.
  std::function<void(Main::TMainForm& form, TModuleDialogKind kind)> ModuleDialogRun;
  // Shows a name map editor modally (kovex: the KOVEX device map), searching the boards first when asked.
  std::function<void(Main::TMainForm& form, bool kovex, bool searchZavs)> MapperRun;
};

// The dialogs the program links.
TPageDialogs& Dialogs();
// Fills Dialogs() with the program's dialog units; the program does so before it makes its window.
void DialogsLink();

}  // namespace PageDialogs
