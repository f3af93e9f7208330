// The main form first: its browser units must come before the registry's error header.
#include "Main.h"

#include "ModuleDialogs.h"

#include "Generation.h"
#include "MainServices.h"

#include <common/FormBuild.h>
#include <common/ZavQuery.h>
#include <common/Zavio32x.h>

#include <classlib/modfile.h>
#include <classlib/pe_image.h>

#include <vcl/Dialogs.h>

#include <QtWidgets/QWidget>

#include <strings.h>

#include <cstdlib>

#include <optional>

namespace ModuleDialogs {

using FormBuild::ButtonPlace;
using FormBuild::Place;
using Zavio32x::HZAV;
using Zavio32x::EZavio32x;
namespace zx = Zavio32x;

namespace {
// Access words for opening handles: kQueryOpen goes with the single boards of TMSetting,
// kServerOpen with the server name "\\." and with the boards that TMLoad reinitializes.
constexpr std::uint32_t kQueryOpen = 0x20000000;
constexpr std::uint32_t kServerOpen = 0x40000000;

bool SameText(const AnsiString& a, const AnsiString& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The server reserved for a module request. The server refuses it while any client has a board
// or one of its pipes open for data; its code names neither, so the text says what holds it and
// what to do.
HZAV ServerReserve() {
  // Gives back an open handle or raises, so callers need no null test; they own the handle and
  // must close it.
  if (HZAV server = zx::ZavHandleOpenA("\\\\.", kServerOpen)) return server;
  constexpr DWORD kServerReserved = 0xE200002Bu;
  // The code is read before any text is built, because the calls that follow may replace the
  // thread's last error.
  const bool reserved = GetLastError() == kServerReserved;
  AnsiString text = "ZavHandleOpen: " + zx::ZavLastErrorGet();
  // Line ends are stripped from the library's text so that the hint starts on the very next line,
  // without a blank one between.
  if (reserved) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    text += "\nA program is reading from or writing to a Zav Processor (a board or one of its pipes is open for "
            "data). Close that program or end its transfer, then try again.";
  }
  throw EZavio32x(text);
}


// The form owns the box and the parent shows it, so a box inside a group box is placed relative to
// that group.
TCheckBox* BoxPlace(TWinControl* parent, TForm* form, const char* name, const char* caption, int left, int top) {
  auto* box = Place(parent, new TCheckBox(form), name, left, top, 140, 17);
  box->SetCaption(caption);
  return box;
}

TCheckListBox* BoardListPlace(TForm* form, const char* name, int columns, int left, int top, int width, int height) {
  auto* list = Place(form, new TCheckListBox(form), name, left, top, width, height);
  list->SetColumns(columns);
  return list;
}

std::vector<AnsiString> CheckedNames(TCheckListBox* list) {
  std::vector<AnsiString> names;
  for (int i = 0; i < list->Items()->Count(); ++i)
    if (list->Checked(i)) names.push_back(list->Items()->Strings(i));
  return names;
}

// Builds the double-terminated list the module requests take: "ZAV0" and "ZAV1" become
// "ZAV0\0ZAV1\0\0", 11 characters. An empty list is a single terminator. Callers must keep the
// returned string alive while they pass its c_str(), and must not copy it through a plain C
// string, which would end at the first name.
std::string MultiString(const std::vector<AnsiString>& names) {
  std::string text;
  for (const AnsiString& name : names) text.append(name).push_back('\0');
  text.push_back('\0');
  return text;
}
}  // namespace

namespace {
constexpr const char* kModulesKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Zavl";

// The stored value; nothing when it cannot be read.
std::optional<std::int32_t> RemoteInstallPermissionRead() {
  try {
    auto registry = MainServices::Registry64Create();
    // A key that cannot be opened and a value that raises on reading end the same way, so callers
    // see one "not known" state, distinct from a stored 0.
    if (!registry->OpenKeyReadOnly(kModulesKey)) return std::nullopt;
    return registry->ReadInteger("Permissions");
  } catch (const Exception&) {
    return std::nullopt;
  }
}
}  // namespace

// A permission that cannot be read counts as not allowed.
bool RemoteInstallAllowedGet() { return RemoteInstallPermissionRead().value_or(0) != 0; }

void RemoteInstallAllowedSet(bool allowed) {
  std::optional<std::int32_t> stored = RemoteInstallPermissionRead();
  // Nothing is written when the stored value already means the same, so no write access is needed
  // then and a stored 5 stays 5 when allowed is true. An unreadable value is not taken for 0:
  // setting false then still writes a 0.
  if (stored && (*stored != 0) == allowed) return;
  auto registry = MainServices::Registry64Create();
  MainServices::RegistryKeyOpenWrite(*registry, kModulesKey, true);
  registry->WriteInteger("Permissions", allowed ? 1 : 0);
}

// The main form's module queries.
// A module request can succeed in part: the server answers a warning naming the boards that
// failed, which the client library leaves as the thread's last error. Its text, or empty.
AnsiString RequestWarningText() {
  // Call this straight after the request, since any later call may replace the last error. The
  // caller also clears the error before the request, so that an older warning is not reported as a
  // new one.
  const DWORD code = GetLastError();
  // The top two bits hold the severity, and binary 10 is a warning: 0x80000005 passes the test,
  // while 0xE200002B masks to 0xC0000000, an error, and gives an empty text.
  return (code & 0xC0000000u) == 0x80000000u ? zx::ZavLastErrorGet() : AnsiString();
}

// The main form's function takes the module first, this one the board. Both are strings, so the
// compiler will not notice a swap.
bool ModuleInstalled(const AnsiString& board, const AnsiString& module) {
  return Main::IsModuleInstalledOnBoard(module, board);
}

std::uint32_t ModuleIfVersionGet(const AnsiString& module, const AnsiString& os) {
  return static_cast<std::uint32_t>(Main::ModuleInterfaceVersionGet(module, os));
}

// Asks the server for the folder of the module and appends the file name: an answer of
// "C:\Modules" for module NET gives "C:\Modules\NET.ZLM". Pass the server handle when one is held;
// with a null handle the function opens one for the length of the call. Apart from the previous
// generation's path without a server, a failure raises.
AnsiString ModuleFilePathGet(const AnsiString& module, const AnsiString& os, HZAV server) {
  if constexpr (Generation::kPreviousGeneration) {
    if (!server) {
      AnsiString path;  // empty without a server
      Main::ModuleFilePathGet(path, module, os);
      return path;
    }
  }
  // Asked on the caller's server handle when it has one: the server refuses a second.
  MainServices::ZavHandleHolder owned;
  // Only a handle opened here goes into the holder; the caller's handle is left out of it and
  // stays open for the caller's next request.
  if (!server) server = owned.handle = zx::ZavHandleOpenA("\\\\.", kServerOpen);
  char answer[128] = "";
  zx::TZavHandleQueryA query{};
  // The query keeps a bare pointer to this text and to the answer buffer, so both must live until
  // the call returns.
  AnsiString key = "ModulePath " + module + " [os=" + os + "]";
  query.iStructSize = zx::kHandleQuerySize;
  query.pszKey = key.c_str();
  query.pvResult = answer;
  query.iResultSize = sizeof answer;
  if (!server || !zx::ZavHandleQueryA(server, query))
    throw Exception("Could not get the file path of module " + module);
  // Ends the text even if the answer fills the whole buffer.
  answer[sizeof answer - 1] = '\0';
  return AnsiString(answer) + "\\" + module + ".ZLM";
}

namespace {
// The ZAVL a module image runs on, from the ZAVL interface it imports ("zavl@0300@0100.zlm": interface
// 3.00, ZAVL 3000): "ZAVL3000" or "ZAVL2000"; empty when the file is no module or names neither or both.
AnsiString ModuleImageTarget(const AnsiString& path) {
  try {
    TModuleFile file(path.c_str());
    // An unreadable path gives no data and so no target; this is normal while the user is still
    // typing.
    if (!file.data) return {};
    TPeObject image(file.data, file.size);
    bool zavl3000 = false, zavl2000 = false;
    for (int32_t i = 0; i < image.Imports.Count(); ++i) {
      const char* name = image.Imports.String(i);
      if (!name || strncasecmp(name, "zavl@", 5) != 0) continue;
      const long interfaceVersion = std::strtol(name + 5, nullptr, 10);
      zavl3000 = zavl3000 || interfaceVersion / 100 == 3;
      zavl2000 = zavl2000 || interfaceVersion / 100 == 2;
    }
    // The two flags differ only when exactly one interface was found; none or both leaves the
    // target undecided.
    if (zavl3000 != zavl2000) return zavl3000 ? "ZAVL3000" : "ZAVL2000";
  } catch (...) {  // not a module (yet): the path may be half typed
  }
  return {};
}
}  // namespace

// With both target bits set, a board of either system matches; with neither, no board does.
bool BoardMatchesTarget(std::int32_t options, const AnsiString& osName) {
  return ((options & kModZavl3000) && SameText(osName, "ZAVL3000")) ||
         ((options & kModZavl2000) && SameText(osName, "ZAVL2000"));
}


// ---- common ------------------------------------------------------------------------------------
TModuleDialog::TModuleDialog(TComponent* owner, TModuleHost& host) : TForm(owner), host_(host) {}

void TModuleDialog::MessageShow(const AnsiString& text) { ShowMessage(text); }

// Handles bits of both senses: kModNoCopy is passed with false, so a checked Copy box clears it,
// while the force bits are passed with true and are set by a checked box. Bit may be a mask of
// several bits, which then change together.
void TModuleDialog::OptionFromBox(TCheckBox* box, std::int32_t bit, bool setWhenChecked) {
  if (box->Checked() == setWhenChecked) options_ |= bit;
  else options_ &= ~bit;
}

std::string TModuleDialog::CheckedBoardsGet(TCheckListBox* list) { return MultiString(CheckedNames(list)); }

// ---- adding --------------------------------------------------------------------------------------
TMAdd::TMAdd(TComponent* owner, TModuleHost& host) : TModuleDialog(owner, host) {
  // The order matters towards the end: the handlers are connected, then the boxes are set from
  // options_, then the boards are read into zavs_, and only then is the target chosen, because
  // OSSelectClick fills the list from zavs_.
  FormBuild::DialogFrame(this, "MAdd", bsDialog, 460, 330);
  SetCaption("Adding a module");
  // Made in the order the keyboard visits them: the left column top to bottom (Browse beside
  // its path), then the buttons on the right.
  MAddL = Place(this, new TLabel(this), "MAddL", 12, 8, 350, 34);
  MAddL->SetWordWrap(true);
  MAddL->SetCaption("Select target ZAVs, ZAVL OS and options; enter the path of the module to add.");
  AddZavList = BoardListPlace(this, "AddZavList", 2, 12, 46, 350, 80);
  OSSelect = Place(this, new TRadioGroup(this), "OSSelect", 12, 132, 350, 52);
  OSSelect->SetCaption("ZAVL OS to add the module to ");
  OSSelect->SetColumns(3);
  for (const char* item : {"ZAVL3000", "ZAVL2000", "Both"}) OSSelect->Items()->Add(item);
  // This default stays in force when the tree selection is of the kind Other, which picks no
  // target below.
  OSSelect->SetItemIndex(0);
  MAddOptions = Place(this, new TGroupBox(this), "MAddOptions", 12, 190, 350, 62);
  MAddOptions->SetCaption("Options");
  MAddCopy = BoxPlace(MAddOptions, this, "MAddCopy", "Copy", 10, 18);
  MAddReplace = BoxPlace(MAddOptions, this, "MAddReplace", "Replace", 180, 18);
  MAddLoad = BoxPlace(MAddOptions, this, "MAddLoad", "Load", 10, 38);
  MAddForce = BoxPlace(MAddOptions, this, "MAddForce", "Force", 180, 38);
  AddEdit = Place(this, new TEdit(this), "AddEdit", 12, 260, 350, 24);
  MABrowse = ButtonPlace(this, "MABrowse", "&Browse", 370, 258, false, false);
  OpenDialog = new TOpenDialog(this);
  OpenDialog->SetName("OpenDialog");
  OpenDialog->Filter = "ZAVL module files (*.zlm)|*.ZLM";
  MAddOK = ButtonPlace(this, "MAddOK", "&OK", 370, 12, true, false);
  MAddCancel = ButtonPlace(this, "MAddCancel", "&Cancel", 370, 44, false, true);
  AddAddBtn = ButtonPlace(this, "AddAddBtn", "&Apply", 370, 76, false, false);
  AddAddBtn->SetEnabled(false);

  MAddOK->OnClick = Method<&TMAdd::MAddOKClick>(this);
  MAddCancel->OnClick = Method<&TModuleDialog::CancelClick>(this);
  MABrowse->OnClick = Method<&TMAdd::MABrowseClick>(this);
  AddAddBtn->OnClick = Method<&TMAdd::AddAddBtnClick>(this);
  AddEdit->OnChange = Method<&TMAdd::AddEditChange>(this);
  OSSelect->OnClick = Method<&TMAdd::OSSelectClick>(this);
  for (TCheckBox* box : {MAddCopy, MAddReplace, MAddLoad, MAddForce}) box->OnClick = Method<&TMAdd::OptionClick>(this);

  BoxesFromOptions();
  // The boards are read once, when the dialog is made; changing the target filters this same list
  // again and does not ask the host anew.
  zavs_ = host_.LocalZavList();
  switch (host_.SelectionPlace()) {
    case TModuleSelection::None:
    case TModuleSelection::Zavl3000: OSSelect->SetItemIndex(0); break;
    case TModuleSelection::Zavl2000: OSSelect->SetItemIndex(1); break;
    case TModuleSelection::Root: OSSelect->SetItemIndex(2); break;
    case TModuleSelection::Other: break;
  }
  // Called directly so that the target bits and the board list are set up even when the index
  // above did not change.
  OSSelectClick(OSSelect);
}

// The No... bits are shown inverted: a set kModNoCopy means an unchecked Copy box. OptionClick is
// the way back, and the two must keep the same sense for each bit.
void TMAdd::BoxesFromOptions() {
  MAddCopy->SetChecked(!(options_ & kModNoCopy));
  MAddLoad->SetChecked(!(options_ & kModNoLoad));
  MAddReplace->SetChecked(!(options_ & kModNoReplace));
  MAddForce->SetChecked(options_ & kModForce);
}

void TMAdd::OptionClick(TObject* sender) {
  // The boxes share this handler, and the sender tells which bit to change; the target bits, which
  // OSSelectClick looks after, are not touched.
  if (sender == MAddCopy) OptionFromBox(MAddCopy, kModNoCopy, false);
  else if (sender == MAddLoad) OptionFromBox(MAddLoad, kModNoLoad, false);
  else if (sender == MAddReplace) OptionFromBox(MAddReplace, kModNoReplace, false);
  else if (sender == MAddForce) OptionFromBox(MAddForce, kModForce | kModForceAll, true);
}

// Replaces the target bits, then rebuilds the board list. Boards of another system are disabled
// and unchecked, so they cannot get into the request. Checks the user had changed by hand are lost
// here, as every matching board comes back checked.
void TMAdd::OSSelectClick(TObject*) {
  switch (OSSelect->ItemIndex()) {
    case 0: options_ = (options_ | kModZavl3000) & ~kModZavl2000; break;
    case 1: options_ = (options_ | kModZavl2000) & ~kModZavl3000; break;
    case 2: options_ |= kModZavl3000 | kModZavl2000; break;
  }
  AddZavList->Items()->Clear();
  for (std::size_t i = 0; i < zavs_.size(); ++i) {
    AddZavList->Items()->Add(zavs_[i]->Name);
    bool match = BoardMatchesTarget(options_, zavs_[i]->OperatingSystem);
    // The list was just cleared and refilled in the order of zavs_, so index i means the same
    // board in both.
    AddZavList->SetItemEnabled(static_cast<int>(i), match);
    AddZavList->SetChecked(static_cast<int>(i), match);
  }
}

void TMAdd::AddEditChange(TObject*) {
  if (AddEdit->Text().empty()) return;
  // Another path is a new request, so Apply and OK may send again.
  applied_ = false;
  AddAddBtn->SetEnabled(true);
  // The target follows the module named: a module is registered for the ZAVL it imports only.
  const AnsiString target = ModuleImageTarget(AddEdit->Text());
  const int index = target == "ZAVL3000" ? 0 : target == "ZAVL2000" ? 1 : -1;
  // Only a clear and different target moves the selection: -1 leaves the user's choice alone, and
  // an equal index skips the rebuild that would reset the board checks.
  if (index >= 0 && index != OSSelect->ItemIndex()) {
    OSSelect->SetItemIndex(index);
    OSSelectClick(OSSelect);
  }
}

// The dialog lists the system's drives and gives the chosen file's Windows path, which the
// server opens as it is.
bool TMAdd::ModuleFileChoose(AnsiString& fileName) {
  if (!OpenDialog->Execute()) return false;
  fileName = OpenDialog->FileName;
  return true;
}

void TMAdd::MABrowseClick(TObject*) {
  AnsiString fileName;
  if (ModuleFileChoose(fileName)) AddEdit->SetTextProp(fileName);
}

// Answers whether the dialog may go on, not whether something was added: an empty path, or one
// that Apply has already sent, counts as done. That way OK after Apply closes the dialog without a
// second request. Failures are shown here and answered with false, so no exception reaches the
// click handlers.
bool TMAdd::ModuleAdd() {
  AnsiString path = AddEdit->Text();
  if (path.empty() || applied_) return true;
  if constexpr (Generation::kPreviousGeneration) {
    try {
      std::string boards = CheckedBoardsGet(AddZavList);
      // The selection is read before the request, because the rebuild needs the name of the item
      // that was selected in the old tree.
      AnsiString selected = host_.SelectedDisplayName();
      HZAV server = zx::ZavHandleOpen("\\\\.", kServerOpen);
      SetLastError(0);
      bool installed = server && zx::ZavModuleInstall(server, path.c_str(), options_, boards.c_str());
      const AnsiString warning = installed ? RequestWarningText() : AnsiString();
      if (!installed) MessageShow(MainServices::ErrorTextGet(""));
      if (server) zx::ZavHandleClose(server);
      host_.ModulesTreeRebuild(selected);
      if (!warning.empty()) MessageShow(warning);
      return installed;
    } catch (...) {
      MessageShow(Main::FailureTextAlone(std::current_exception()));
      return false;
    }
  }
  try {
    std::string boards = CheckedBoardsGet(AddZavList);
    AnsiString selected = host_.SelectedDisplayName();
    MainServices::ZavHandleHolder server;
    server.handle = ServerReserve();
    // Clears the last error, so that what RequestWarningText finds afterwards comes from this
    // request.
    SetLastError(0);
    zx::ZavModuleInstallX(server.handle, path.c_str(), options_, boards.c_str());
    const AnsiString warning = RequestWarningText();
    // The server is released before the tree is rebuilt and before a message box can wait for the
    // user, since a reservation held meanwhile would keep others out. The handle is then cleared,
    // so the holder is not left with a closed one.
    zx::ZavHandleClose(server.handle);
    server.handle = nullptr;
    host_.ModulesTreeRebuild(selected);
    if (!warning.empty()) MessageShow(warning);
    return true;
  } catch (...) {
    MessageShow(MainServices::FailureText("Unable to add modules - ", std::current_exception()));
    return false;
  }
}

// After a failure the dialog stays open with its entries, so the user can correct them and try
// again.
void TMAdd::MAddOKClick(TObject*) {
  if (ModuleAdd()) SetModalResult(mrOk);
}

void TMAdd::AddAddBtnClick(TObject*) {
  if (!ModuleAdd()) return;
  // Marks the current path as sent; AddEditChange takes the mark away when another path is
  // entered.
  applied_ = true;
  AddAddBtn->SetEnabled(false);
}

// ---- configuring ---------------------------------------------------------------------------------
TMSetting::TMSetting(TComponent* owner, TModuleHost& host) : TModuleDialog(owner, host) {
  FormBuild::DialogFrame(this, "MSetting", bsDialog, 460, 250);
  SetCaption("Configuring a module");
  MSettingL = Place(this, new TLabel(this), "MSettingL", 12, 8, 350, 50);
  MSettingL->SetWordWrap(true);
  MsetOk = ButtonPlace(this, "MsetOk", "&OK", 370, 12, true, false);
  MSetCancel = ButtonPlace(this, "MSetCancel", "&Cancel", 370, 44, false, true);
  ZavCheckList = BoardListPlace(this, "ZavCheckList", 4, 12, 64, 350, 140);
  MsetOk->OnClick = Method<&TMSetting::MsetOkClick>(this);
  MSetCancel->OnClick = Method<&TModuleDialog::CancelClick>(this);

  displayName_ = host_.SelectedDisplayName();
  // Raising in the constructor means no dialog comes about. The check stands before the other
  // queries, which all depend on a selected module.
  if (displayName_.empty()) throw Exception("No module is specified. Select a module for configuration.");
  target_ = host_.SelectedTarget();
  module_ = host_.SelectedModuleName();
  moduleIfVersion_ = ModuleIfVersionGet(module_, target_);
  // Just one target bit is set, so BoardMatchesTarget accepts boards of the selected module's
  // system only.
  options_ = target_ == "ZAVL3000" ? kModZavl3000 : kModZavl2000;
  MSettingL->SetCaption("Module '" + module_ + " for " + target_ +
                        "' is currently installed for the selected Zav Processors below. To re-configure the "
                        "setting, make changes and click OK.");
  zavs_ = host_.LocalZavList();
  // ZAVL itself cannot be configured per board: all boards are shown checked and disabled, and
  // ModuleSettingsApply returns at once.
  bool os = module_ == "ZAVL";
  for (std::size_t i = 0; i < zavs_.size(); ++i) {
    int item = ZavCheckList->Items()->Add(zavs_[i]->Name);
    // A board needs the right system and an interface at least as new as the module's. Both
    // versions are widened to 64 bits, so that a signed and an unsigned value compare by their
    // numbers and not by wrapping.
    bool enabled = !os && BoardMatchesTarget(options_, zavs_[i]->OperatingSystem) && std::int64_t{zavs_[i]->InterfaceVersion} >= std::int64_t{moduleIfVersion_};
    ZavCheckList->SetItemEnabled(item, enabled);
    // The installed query runs only for an enabled board, as the tests before it end the
    // expression otherwise.
    ZavCheckList->SetChecked(item, os || (enabled && ModuleInstalled(zavs_[i]->Name, module_)));
  }
}

// Brings each enabled board in line with its check box. The present state is asked again for each
// board, and only a difference causes a request: checked but absent installs, unchecked but
// present uninstalls, and the other two cases do nothing.
void TMSetting::ModuleSettingsApply() {
  if (module_ == "ZAVL") return;
  options_ |= kModNoCopy | kModNoLoad | kModNoReplace | kModSetting;
  // The path is fetched before the first board is touched; if that fails, the exception goes to
  // MsetOkClick with nothing changed yet.
  AnsiString path = ModuleFilePathGet(module_, target_);
  for (int i = 0; i < ZavCheckList->Items()->Count(); ++i) {
    if (!ZavCheckList->ItemEnabled(i)) continue;
    AnsiString board = ZavCheckList->Items()->Strings(i);
    if constexpr (Generation::kPreviousGeneration) {
      // A board that cannot be opened is reported and the others follow; install and
      // uninstall failures go unreported.
      MainServices::ZavHandleHolder holder;
      holder.handle = zx::ZavHandleOpen(("\\\\.\\" + board).c_str(), kQueryOpen);
      if (!holder.handle) {
        MessageShow(MainServices::ErrorTextGet("unable to open \\\\.\\" + board));
        continue;
      }
      bool installed = ModuleInstalled(board, module_);
      if (ZavCheckList->Checked(i) && !installed)
        zx::ZavModuleInstall(holder.handle, path.c_str(), options_, nullptr);
      else if (!ZavCheckList->Checked(i) && installed)
        zx::ZavModuleUninstall(holder.handle, module_.c_str(), options_, nullptr);
      continue;
    }
    try {
      MainServices::ZavHandleHolder holder;
      // The handle stands for this one board, so the install and uninstall calls below get a null
      // board list. A refused board is reported by the handler below, and the loop goes on to the
      // next.
      holder.handle = zx::ZavHandleOpenX(("\\\\.\\" + board).c_str(), kQueryOpen);
      bool installed = ModuleInstalled(board, module_);
      if (ZavCheckList->Checked(i) && !installed)
        zx::ZavModuleInstallX(holder.handle, path.c_str(), options_, nullptr);
      else if (!ZavCheckList->Checked(i) && installed)
        zx::ZavModuleUninstallX(holder.handle, module_.c_str(), options_, nullptr);
    } catch (const EZavio32x& e) {
      MessageShow(e.Message);
    }
  }
}

// Only errors that leave ModuleSettingsApply keep the dialog open. A failure on a single board has
// already been shown there, so the dialog still closes afterwards.
void TMSetting::MsetOkClick(TObject*) {
  try {
    ModuleSettingsApply();
  } catch (const Exception& e) {
    MessageShow(e.Message);  // the dialog stays open
    return;
  }
  SetModalResult(mrOk);
}

// ---- deleting ------------------------------------------------------------------------------------
TMDelete::TMDelete(TComponent* owner, TModuleHost& host) : TModuleDialog(owner, host) {
  FormBuild::DialogFrame(this, "MDelete", bsDialog, 400, 190);
  SetCaption("Deleting a module");
  MDelOk = ButtonPlace(this, "MDelOk", "&OK", 310, 12, true, false);
  MDelCancel = ButtonPlace(this, "MDelCancel", "&Cancel", 310, 44, false, true);
  MDelOptionL = Place(this, new TLabel(this), "MDelOptionL", 12, 8, 290, 40);
  MDelOptionL->SetWordWrap(true);
  MDelOptions = Place(this, new TGroupBox(this), "MDelOptions", 12, 56, 290, 90);
  MDelOptions->SetCaption("Options");
  MDelForce = BoxPlace(MDelOptions, this, "MDelForce", "Force", 10, 18);
  MDelRemove = BoxPlace(MDelOptions, this, "MDelRemove", "Remove Dependents", 10, 40);
  MDelUnload = BoxPlace(MDelOptions, this, "MDelUnload", "Unload", 10, 62);
  MDelOk->OnClick = Method<&TMDelete::MDelOkClick>(this);
  MDelCancel->OnClick = Method<&TModuleDialog::CancelClick>(this);
  for (TCheckBox* box : {MDelForce, MDelRemove, MDelUnload}) box->OnClick = Method<&TMDelete::OptionClick>(this);

  zavs_ = host_.LocalZavList();
  displayName_ = host_.SelectedDisplayName();
  if (displayName_.empty()) throw Exception("No module is specified. Select a module for deletion.");
  module_ = host_.SelectedModuleName();
  target_ = host_.SelectedTarget();
  // The operating system is listed like a module but refused here, before the user can confirm
  // anything.
  if (module_ == "ZAVL") throw Exception("Could not delete ZAVL operating system.");
  options_ = SameText(target_, "ZAVL3000") ? kModZavl3000 : kModZavl2000;
  // At this point options_ holds only the target bit, so the dialog starts with Unload checked and
  // with Force and Remove Dependents unchecked.
  MDelUnload->SetChecked(!(options_ & kModNoLoad));
  MDelForce->SetChecked(options_ & kModForce);
  MDelRemove->SetChecked(options_ & kModDependents);
  MDelOptionL->SetCaption("Delete " + module_ + " for " + target_ + ", using the specified options?");
}

void TMDelete::OptionClick(TObject* sender) {
  if (sender == MDelUnload) OptionFromBox(MDelUnload, kModNoLoad, false);
  else if (sender == MDelForce) OptionFromBox(MDelForce, kModForce | kModForceAll, true);
  else if (sender == MDelRemove) OptionFromBox(MDelRemove, kModDependents, true);
}

void TMDelete::MDelOkClick(TObject*) {
  try {
    // The user picks no boards: the request names every listed board that runs the target system
    // and has the module. They are looked up at the click, so an install made since the dialog
    // opened is seen.
    std::vector<AnsiString> boards;
    for (const auto& zav : zavs_)
      if (SameText(zav->OperatingSystem, target_) && ModuleInstalled(zav->Name, module_)) boards.push_back(zav->Name);
    std::string list = MultiString(boards);
    if constexpr (Generation::kPreviousGeneration) {
      HZAV server = zx::ZavHandleOpen("\\\\.", kServerOpen);
      bool deleted = server && zx::ZavModuleUninstall(server, module_.c_str(), options_, list.c_str());
      // Saved because closing the handle and rebuilding the tree may change the last error; it is
      // put back below for ErrorTextGet to read.
      DWORD code = GetLastError();
      if (server) zx::ZavHandleClose(server);
      host_.ModulesTreeRebuild(displayName_);
      if (deleted) {
        SetModalResult(mrOk);
      } else {
        SetLastErrorEx(code, 0);
        MessageShow(MainServices::ErrorTextGet(""));
      }
      return;
    }
    // Declared outside the inner try so that its handler can still reach the handle and release it
    // before the rebuild.
    MainServices::ZavHandleHolder server;
    try {
      server.handle = ServerReserve();
      zx::ZavModuleUninstallX(server.handle, module_.c_str(), options_, list.c_str());
      // Reached only when the uninstall did not raise, so after a failure the dialog stays open.
      SetModalResult(mrOk);
    } catch (...) {
      if (server.handle) zx::ZavHandleClose(server.handle);
      server.handle = nullptr;
      // The tree is rebuilt after a failure too, as some boards may already have lost the module.
      // The exception then goes on to the outer handler, which shows it.
      host_.ModulesTreeRebuild(displayName_);
      throw;
    }
    zx::ZavHandleClose(server.handle);
    server.handle = nullptr;
    host_.ModulesTreeRebuild(displayName_);
  } catch (...) {
    if constexpr (Generation::kPreviousGeneration) MessageShow(Main::FailureTextAlone(std::current_exception()));
    else MessageShow(MainServices::FailureText("Unable to delete modules - ", std::current_exception()));
  }
}

// ---- reloading -----------------------------------------------------------------------------------
TMLoad::TMLoad(TComponent* owner, TModuleHost& host) : TModuleDialog(owner, host) {
  FormBuild::DialogFrame(this, "MLoad", bsDialog, 460, 250);
  SetCaption("Loading a module");
  MLoadOk = ButtonPlace(this, "MLoadOk", "&OK", 370, 12, true, false);
  MLoadCancel = ButtonPlace(this, "MLoadCancel", "&Cancel", 370, 44, false, true);
  MLoadOption = Place(this, new TGroupBox(this), "MLoadOption", 12, 150, 350, 46);
  MLoadOption->SetCaption("Options");
  MLoadReplace = BoxPlace(MLoadOption, this, "MLoadReplace", "Replace", 10, 18);
  MLoadForce = BoxPlace(MLoadOption, this, "MLoadForce", "Force", 180, 18);
  MLoadL = Place(this, new TLabel(this), "MLoadL", 12, 8, 350, 40);
  MLoadL->SetWordWrap(true);
  LoadZavs = BoardListPlace(this, "LoadZavs", 2, 12, 52, 350, 90);
  MLoadOk->OnClick = Method<&TMLoad::MLoadOkClick>(this);
  MLoadCancel->OnClick = Method<&TModuleDialog::CancelClick>(this);
  for (TCheckBox* box : {MLoadReplace, MLoadForce}) box->OnClick = Method<&TMLoad::OptionClick>(this);

  displayName_ = host_.SelectedDisplayName();
  if (displayName_.empty()) throw Exception("No module is selected for reloading.");
  target_ = host_.SelectedTarget();
  module_ = host_.SelectedModuleName();
  options_ = target_ == "ZAVL3000" ? kModZavl3000 : kModZavl2000;
  MLoadL->SetCaption("Reload " + module_ + " for " + target_ + ", using the specified options?");
  // For ZAVL the boxes are fixed and only inform: reloading it goes through BoardReinitialize,
  // which does not read options_.
  if (module_ == "ZAVL") {
    for (TCheckBox* box : {MLoadReplace, MLoadForce}) {
      box->SetChecked(true);
      box->SetEnabled(false);
    }
  } else {
    MLoadForce->SetChecked(options_ & kModForce);
    MLoadReplace->SetChecked(!(options_ & kModNoReplace));
  }
  zavs_ = host_.LocalZavList();
  for (std::size_t i = 0; i < zavs_.size(); ++i) {
    int item = LoadZavs->Items()->Add(zavs_[i]->Name);
    // Only boards that have the module now can be reloaded, so the others are disabled and
    // unchecked.
    bool installed = BoardMatchesTarget(options_, zavs_[i]->OperatingSystem) && ModuleInstalled(zavs_[i]->Name, module_);
    LoadZavs->SetItemEnabled(item, installed);
    LoadZavs->SetChecked(item, installed);
  }
}

void TMLoad::OptionClick(TObject* sender) {
  // Force sets kModForce alone here, whereas adding and deleting set kModForceAll with it.
  if (sender == MLoadForce) OptionFromBox(MLoadForce, kModForce, true);
  else if (sender == MLoadReplace) OptionFromBox(MLoadReplace, kModNoReplace, false);
}

// Unlike adding and deleting, the dialog closes in every case: after success, after a failure once
// its message has been shown, and at once when no board is checked.
void TMLoad::MLoadOkClick(TObject*) {
  std::vector<AnsiString> boards = CheckedNames(LoadZavs);
  if (!boards.empty()) {
    try {
      ModulesReload(boards);
    } catch (...) {
      if constexpr (Generation::kPreviousGeneration) MessageShow(Main::FailureTextAlone(std::current_exception()));
      else MessageShow(MainServices::FailureText("Unable to load modules - ", std::current_exception()));
    }
  }
  SetModalResult(mrOk);
}

void TMLoad::ModulesReload(const std::vector<AnsiString>& boards) {
  AnsiString names;
  // The separator is chosen before the name is appended, so the first board gets none: "ZAV0,
  // ZAV1".
  for (const AnsiString& board : boards) names += (names.empty() ? "" : ", ") + board;
  MLoadL->SetCaption("Reloading " + displayName_ + " to " + names + ". Please wait ...");
  // The reload blocks the event loop, so the label is painted at once; an ordinary update would
  // show the text only after the work was over.
  if (QWidget* label = MLoadL->Widget()) label->repaint();
  if (SameText(module_, "ZAVL")) BoardReinitialize(boards);
  else ModuleLoad(MultiString(boards));
}

void TMLoad::ModuleLoad(const std::string& boards) {
  if constexpr (Generation::kPreviousGeneration) {
    HZAV server = zx::ZavHandleOpen("\\\\.", kServerOpen);
    if (!server) return MessageShow(MainServices::ErrorTextGet(""));
    // The path is asked on the handle already held, because the server would refuse a second one.
    AnsiString path = ModuleFilePathGet(module_, target_, server);
    bool loaded = zx::ZavModuleLoad(server, path.c_str(), options_, boards.c_str());
    // Kept across the close, which may change the last error, and restored below for the message.
    DWORD code = GetLastError();
    zx::ZavHandleClose(server);
    if (!loaded) {
      SetLastErrorEx(code, 0);
      MessageShow(MainServices::ErrorTextGet(""));
    }
    return;
  }
  MainServices::ZavHandleHolder server;
  server.handle = ServerReserve();
  // This handle must serve both the path query and the load, for the server accepts no second one.
  // If either raises, MLoadOkClick shows the text.
  AnsiString path = ModuleFilePathGet(module_, target_, server.handle);
  zx::ZavModuleLoadX(server.handle, path.c_str(), options_, boards.c_str());
}

// Restarts the boards one at a time, each through its own handle. A failing board does not stop
// the others: its name and error text are collected, and a single message at the end lists them
// all.
void TMLoad::BoardReinitialize(const std::vector<AnsiString>& boards) {
  AnsiString failed, errors;
  for (const AnsiString& board : boards) {
    MainServices::ZavHandleHolder holder;
    holder.handle = zx::ZavHandleOpenA(("\\\\.\\" + board).c_str(), kServerOpen);
    if (holder.handle && zx::ZavReinitialize(holder.handle)) continue;
    failed += (failed.empty() ? "" : ", ") + board;
    // Starts empty, so that nothing stray is appended if no text is delivered. It is fetched
    // before the holder goes out of scope at the end of the turn, while the error is still that of
    // this board.
    char text[512] = "";
    zx::ZavLastErrorTextGetA(text, sizeof text);
    errors += text;
  }
  if (!failed.empty()) MessageShow("Unable to load ZAVL to " + failed + " - " + errors);
}

}  // namespace ModuleDialogs
