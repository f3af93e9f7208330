// The Disk I/O, Mapping and Diagnostics pages, and the help document: the disk I/O settings
// through their dialogs, the name map editors, the memory monitor and the guide, the last two
// found through folders the installation records.
#include "Main.h"

#include "Common.h"
#include "ExitSave.h"
#include "Generation.h"
#include "MainServices.h"

#include <common/FormBuild.h>
#include <qvcl/Win32Sys.h>

#include <platform/files.h>

namespace Main {

using FormBuild::Place;

namespace {
// Both keys are opened under HKEY_LOCAL_MACHINE. The help lookup reads DefaultPath from this key
// itself, while the memory monitor reads it from a subkey it appends to kSupportKey.
constexpr const char* kHelpKey = "Software\\Veltrane Laboratories\\Trovix\\Cpl\\PdfHelp";
constexpr const char* kSupportKey = "Software\\Veltrane Laboratories\\Trovix\\Cpl\\Support";

// The order of the items is part of the stored setting: a saved permission is used directly as the
// item index and a clicked index goes back as the pending permission, so Not allowed is 0,
// Restricted 1 and Normal 2. Reordering them would change what saved values mean.
TRadioGroup* PermissionGroup(TMainForm* form, TWinControl* parent, const char* name) {
  auto* g = Place(parent, new TRadioGroup(form), name, 8, 80, 375, 40);
  g->SetCaption("Permission");
  g->SetColumns(3);
  for (const char* item : {"Not allowed", "Restricted", "Normal"}) g->Items()->Add(item);
  return g;
}

// A folder of that name does not count, and neither does a path whose attributes cannot be read,
// whatever the reason.
bool FileExists(const AnsiString& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}
}  // namespace

void TMainForm::DiskIoPageBuild() {
  DIoTab = new TTabSheet(this);
  DIoTab->SetName("DIoTab");
  DIoTab->SetPageControl(PageControl1);
  DIoTab->SetCaption("&Disk I/O");
  DiskIoOptions = Place(DIoTab, new TGroupBox(this), "DiskIoOptions", 8, 4, 407, 362);
  DiskIoOptions->SetCaption("Server Disk I/O Options");
  // Each side whole (path, Edit, Permission) before the next: the keyboard visits them in that order.
  auto side = [this](const char* group, const char* caption, int top, const char* pathGroup, const char* editName,
                     const char* buttonName, const char* buttonCaption, const char* permissionName, TGroupBox*& box,
                     TGroupBox*& path, TEdit*& edit, TButton*& button, TRadioGroup*& permission) {
    // The pointer parameters are references to the form's members, so these assignments fill in
    // the members the other methods use.
    box = Place(DiskIoOptions, new TGroupBox(this), group, 12, top, 383, 160);
    box->SetCaption(caption);
    path = Place(box, new TGroupBox(this), pathGroup, 8, 18, 367, 56);
    path->SetCaption("Default Path");
    edit = Place(path, new TEdit(this), editName, 8, 22, 260, 21);
    edit->SetReadOnly(true);
    button = Place(path, new TButton(this), buttonName, 280, 20, 75, 25);
    button->SetCaption(buttonCaption);
    permission = PermissionGroup(this, box, permissionName);
  };
  // The two sides share one client area: a box at top 20 with height 160 ends at 180, and the next
  // starts at 190 and ends at 350, inside the 362 high frame. Their edit buttons need different
  // access keys, E here and T below.
  side("DiskLog", "Disk Logging", 20, "DataPath1", "DisplayEditL", "DlogEditBtn", "&Edit", "Permission1", DiskLog,
       DataPath1, DisplayEditL, DlogEditBtn, Permission1);
  side("DiskFeed", "Disk Feeding", 190, "DataPath2", "DisplayEditF", "DfeedEditBtn", "Edi&t", "Permission2", DiskFeed,
       DataPath2, DisplayEditF, DfeedEditBtn, Permission2);
  Permission1->OnClick = Method<&TMainForm::Permission1Click>(this);
  Permission2->OnClick = Method<&TMainForm::Permission2Click>(this);
  DlogEditBtn->OnClick = Method<&TMainForm::DlogEditBtnClick>(this);
  DfeedEditBtn->OnClick = Method<&TMainForm::DfeedEditBtnClick>(this);
  DioSaveBtn = Place(DIoTab, new TButton(this), "DioSaveBtn", 256, 376, 75, 25);
  DioSaveBtn->SetCaption("&Save");
  DioSaveBtn->Default = true;
  // Save starts disabled because nothing is pending yet. Its enabled state also serves as the
  // page's record of unsaved changes, which DiskIoCloseQuery reads.
  DioSaveBtn->SetEnabled(false);
  DioSaveBtn->OnClick = Method<&TMainForm::DioSaveBtnClick>(this);
  DioCancelBtn = Place(DIoTab, new TButton(this), "DioCancelBtn", 340, 376, 75, 25);
  DioCancelBtn->SetCaption("Cance&l");
  DioCancelBtn->Cancel = true;
  DioCancelBtn->OnClick = Method<&TMainForm::DioCancelBtnClick>(this);
}

void TMainForm::MappingDiagPagesBuild() {
  MapTab = new TTabSheet(this);
  MapTab->SetName("MapTab");
  MapTab->SetPageControl(PageControl1);
  MapTab->SetCaption("Ma&pping");
  MappingLb2 = Place(MapTab, new TLabel(this), "MappingLb2", 16, 16, 390, 48);
  MappingLb2->SetWordWrap(true);
  MappingLb2->SetCaption(
      AnsiString(Generation::kMappingAccessors) + " usually access Zav Processors using UNC names. However, you can use an absolute name or a "
      "local UNC name for any UNC name by creating a mapping between them.");
  MappingBtn2 = Place(MapTab, new TButton(this), "MappingBtn2", 16, 72, 100, 25);
  MappingBtn2->SetCaption("&ZAV Mapping");
  MappingBtn2->OnClick = Method<&TMainForm::MappingBtn2Click>(this);
  MappingLb1 = Place(MapTab, new TLabel(this), "MappingLb1", 16, 120, 390, 80);
  MappingLb1->SetWordWrap(true);
  MappingLb1->SetCaption(
      "DOS and 16-bit Windows applications access Zav Processors using KOVEX device names. In order to run these "
      "applications, you need to create a mapping between the KOVEX device names and the UNC names the Service "
      "recognizes. (DOS applications are only supported in Windows NT and Windows 2000.)");
  MappingBtn1 = Place(MapTab, new TButton(this), "MappingBtn1", 16, 208, 100, 25);
  MappingBtn1->SetCaption("&KOVEX Mapping");
  MappingBtn1->OnClick = Method<&TMainForm::MappingBtn1Click>(this);
  // The KOVEX controls are built and wired like the others but kept hidden and disabled, so
  // members that refer to them stay valid.
  MappingLb1->SetVisible(false);
  MappingBtn1->SetVisible(false);
  MappingBtn1->SetEnabled(false);
  // The hook is looked at once, while the page is built, so it has to be installed before this
  // runs for the button to come up enabled.
  bool mapper = static_cast<bool>(PageDialogs::Dialogs().MapperRun);
  MappingBtn2->SetEnabled(mapper);

  DiagTab = new TTabSheet(this);
  DiagTab->SetName("DiagTab");
  DiagTab->SetPageControl(PageControl1);
  DiagTab->SetCaption("D&iagnostics");
  GroupBox1 = Place(DiagTab, new TGroupBox(this), "GroupBox1", 8, 8, 407, 80);
  Label3 = Place(GroupBox1, new TLabel(this), "Label3", 12, 24, 290, 32);
  Label3->SetWordWrap(true);
  Label3->SetCaption("ZAVmem - tool that monitors memory usage on Zav Processors");
  ZavMemBtn = Place(GroupBox1, new TButton(this), "ZavMemBtn", 316, 24, 75, 25);
  ZavMemBtn->SetCaption("&Run");
  ZavMemBtn->OnClick = Method<&TMainForm::ZavMemBtnClick>(this);
}

// ---- Disk I/O ----------------------------------------------------------------------------------------------
void TMainForm::DiskIoPageLoad() {
  // The page works with both dialogs or with neither: if one is missing, both sides are disabled
  // and nothing is loaded.
  bool dialogs = DiskLogForm && DiskFeedForm;
  DlogEditBtn->SetEnabled(dialogs);
  DfeedEditBtn->SetEnabled(dialogs);
  if (!dialogs) {
    Permission1->SetEnabled(false);
    Permission2->SetEnabled(false);
    return;
  }
  // The settings are read again before the controls are filled, so the page shows saved values and
  // not the edits in progress.
  DiskLogForm->SettingsLoad();
  DiskFeedForm->SettingsLoad();
  Permission1->SetItemIndex(DiskLogForm->SavedPermission());
  Permission2->SetItemIndex(DiskFeedForm->SavedPermission());
  AnsiString logPath = DiskLogForm->SavedDefaultPath();
  // The placeholder is for display. The edit is read-only and nothing on this page reads its text
  // back, so it does not end up in the settings.
  DisplayEditL->SetTextProp(logPath.empty() ? AnsiString("<not set>") : logPath);
  DisplayEditF->SetTextProp(DiskFeedForm->SavedDefaultPath());
}

// Applies both sides, reloads the page, then reports what failed. Failures from applying are
// handled here, but an exception from the reload goes on to the caller.
void TMainForm::DiskIoSave() {
  if (!DiskLogForm || !DiskFeedForm) return;
  // A failure is shown before its dialog opens again: a refused registry write (an ordinary
  // user's save) would otherwise only bring the dialog back, unexplained.
  AnsiString logFailure, feedFailure;
  // The flags are kept apart from the texts because a failure can come without a message, for
  // example from an exception that is not an Exception. The dialog then opens again with no
  // message before it.
  bool logFailed = false, feedFailed = false;
  try {
    DiskLogForm->SettingsApply();
  } catch (const Exception& e) {
    logFailed = true;
    logFailure = e.Message;
  } catch (...) {
    logFailed = true;
  }
  // Feeding has its own try block so that it is still applied when logging was refused.
  try {
    DiskFeedForm->SettingsApply();
  } catch (const Exception& e) {
    feedFailed = true;
    feedFailure = e.Message;
  } catch (...) {
    feedFailed = true;
  }
  // Reloading comes after both attempts and before any dialog opens, so the page shows what is
  // saved even if one side went through and the other did not.
  DiskIoPageLoad();
  // Logging is dealt with first. Its dialog is modal, so a feeding failure is shown after that
  // dialog has closed.
  if (logFailed) {
    if (!logFailure.empty()) MessageShow(logFailure);
    DlogEditBtnClick(this);
  }
  if (feedFailed) {
    if (!feedFailure.empty()) MessageShow(feedFailure);
    DfeedEditBtnClick(this);
  }
}

// A missing dialog counts as unchanged, which keeps Save disabled. Otherwise a change on either
// side is enough to enable it.
void TMainForm::DioSaveBtnUpdate() {
  bool unchanged = !DiskLogForm || !DiskFeedForm ||
                   (DiskLogForm->SettingsUnchanged() && DiskFeedForm->SettingsUnchanged());
  DioSaveBtn->SetEnabled(!unchanged);
}

// The main form owns the dialog, so it would still be released with the form if ShowModal raised
// before Free was reached.
int TMainForm::DiskIoConfirmAsk() {
  auto* confirm = new ExitSave::TConfirm(this);
  confirm->SetCaption("Trovix Disk I/O");
  confirm->SetLabel("Configuration has changed. Save it before closing?");
  int result = confirm->ShowModal();
  confirm->Free();
  return result;
}

// Answers mrNo without asking when there is nothing to save, otherwise the user's choice. An
// answer of mrYes means that a save was tried, not that it succeeded, since DiskIoSave reports
// refused settings itself.
int TMainForm::DiskIoCloseQuery() {
  if (!DioSaveBtn->Enabled()) return mrNo;
  // This value stands until the question has been answered, so an exception from the dialog is
  // shown and the method answers mrCancel.
  int result = mrCancel;
  try {
    result = DiskIoConfirmAsk();
    if (result == mrYes) DiskIoSave();
  } catch (const Exception& e) {
    MessageShow(e.Message);
  }
  return result;
}

// The choice becomes pending at once but is not written until Save. The button's state is then
// worked out afresh from both dialogs, so a click can turn Save off as well as on.
void TMainForm::Permission1Click(TObject*) {
  if (DiskLogForm) DiskLogForm->PendingPermissionSet(Permission1->ItemIndex());
  DioSaveBtnUpdate();
}

void TMainForm::Permission2Click(TObject*) {
  if (DiskFeedForm) DiskFeedForm->PendingPermissionSet(Permission2->ItemIndex());
  DioSaveBtnUpdate();
}

void TMainForm::DioSaveBtnClick(TObject*) {
  DiskIoSave();
  // Save is not simply disabled here, because DiskIoSave may have opened a dialog again after a
  // failure and left new pending changes behind.
  DioSaveBtnUpdate();
}

void TMainForm::DioCancelBtnClick(TObject*) {
  // Reloading replaces the pending values with the saved ones, which is what discards the edits.
  DiskIoPageLoad();
  DioSaveBtn->SetEnabled(false);
}

void TMainForm::DiskIoEdit(PageDialogs::TDiskIoSettings* dialog) {
  if (!dialog) return;
  try {
    // The controls have to be filled before the dialog is shown, or it would open with whatever
    // was left in them last time. The modal result is not used, so this method leaves the page's
    // path text and Save button as they were.
    dialog->ControlsFromSettings();
    dialog->ShowModal();
  } catch (const Exception& e) {
    MessageShow(e.Message);
  }
}
// The form keeps ownership and lends the pointer. A dialog that does not exist arrives as null,
// which DiskIoEdit ignores.
void TMainForm::DlogEditBtnClick(TObject*) { DiskIoEdit(DiskLogForm.get()); }
void TMainForm::DfeedEditBtnClick(TObject*) { DiskIoEdit(DiskFeedForm.get()); }

// ---- Mapping -----------------------------------------------------------------------------------------------
void TMainForm::MappingBtn2Click(TObject*) {
  // The second argument tells the two mappings apart, false here and true for KOVEX. The third is
  // worked out at the click, so the mapper gets the service status the form holds at that moment.
  if (PageDialogs::Dialogs().MapperRun)
    PageDialogs::Dialogs().MapperRun(*this, false, ServiceStatus == TServiceStatus::Running);
}
void TMainForm::MappingBtn1Click(TObject*) {
  if (PageDialogs::Dialogs().MapperRun)
    PageDialogs::Dialogs().MapperRun(*this, true, ServiceStatus == TServiceStatus::Running);
}

// ---- help and the memory monitor ---------------------------------------------------------------------------
TRegistryPair RegistryKeyOpenRead(const AnsiString& keyPath) {
  TRegistryPair pair;
  pair.Registry64 = MainServices::Registry64Create();
  pair.Registry = std::make_unique<TRegistry>();
  pair.Registry->SetRootKey(HKEY_LOCAL_MACHINE);
  // When this reader opens the key, the pair is returned with Registry also set but with no key
  // open in it. Users of the pair therefore have to test Registry64 first, as
  // RegistryDefaultPathGet does.
  if (pair.Registry64->OpenKeyReadOnly(keyPath)) return pair;
  // Dropping the reader that failed is what sends RegistryDefaultPathGet to the other one.
  pair.Registry64.reset();
  if (pair.Registry->OpenKeyReadOnly(keyPath)) return pair;
  pair.Registry.reset();
  throw Exception("Unable to open the registry key - " + keyPath);
}

// The pair must already have keyPath open, as the name is used here just for the error text. With
// DefaultPath "C:\Docs" and file name "Guide.pdf" the result is "C:\Docs\Guide.pdf", returned once
// that file is found.
AnsiString RegistryDefaultPathGet(TRegistryPair& pair, const AnsiString& keyPath, const AnsiString& fileName) {
  AnsiString value;
  try {
    if (pair.Registry64) value = pair.Registry64->ReadString("DefaultPath");
    else if (pair.Registry) value = pair.Registry->ReadString("DefaultPath");
  } catch (const Exception&) {
    // A value that cannot be read is treated like an empty one, so both end in the same message
    // naming the key.
    value.clear();
  }
  if (value.empty()) throw Exception(keyPath + "\\DefaultPath" + " value is missing");
  AnsiString path = value + "\\" + fileName;
  if (!FileExists(path)) throw Exception(path + " is not present.");
  return path;
}

void TMainForm::HelpBtnClick(TObject*) {
  try {
    TRegistryPair pair = RegistryKeyOpenRead(kHelpKey);
    AnsiString path = RegistryDefaultPathGet(pair, kHelpKey, Application->HelpFile);
    // The inner try covers the launch alone, so lookup errors, which already name their key or
    // path, do not get the extra prefix.
    try {
      // Before Vista the previous generation opens the document with its associated program.
      if (Generation::kPreviousGeneration && !Common::IsWindowsVistaAndUp())
        qvcl::ShellExecuteNoWait(Handle(), "\"" + path + "\"", "", "", SW_SHOW, "open");
      else
        qvcl::ShellExecuteNoWait(Handle(), "explorer.exe", "/e,\"" + path + "\"", "", SW_SHOW, "open");
    } catch (const EOSError& e) {
      // The system's text alone does not say what could not be opened.
      throw EOSError("Unable to open " + path + " - " + e.Message, e.ErrorCode);
    }
  } catch (const std::exception& e) {
    FailureShow(e);
  }
}

void TMainForm::ZavMemBtnClick(TObject*) {
  // The folder comes from the ZAVmem subkey and the program name is fixed. A failed lookup and a
  // failed launch both end in FailureShow, here without the added path text that HelpBtnClick
  // gives.
  AnsiString key = AnsiString(kSupportKey) + "\\ZAVmem";
  try {
    TRegistryPair pair = RegistryKeyOpenRead(key);
    AnsiString path = RegistryDefaultPathGet(pair, key, "ZavMem.exe");
    qvcl::ShellExecuteNoWait(Handle(), path, "", "", SW_SHOW, "open");
  } catch (const std::exception& e) {
    FailureShow(e);
  }
}

}  // namespace Main
