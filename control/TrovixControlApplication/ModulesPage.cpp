// The Modules page: the modules the local server installed for each on-board operating
// system with their version, description, copyright and location, the remote installation
// permission, and the queries and board list the module dialogs use.
#include "Main.h"

#include "Generation.h"
#include "MainServices.h"

#include <classlib/objbase.h>
#include <common/FormBuild.h>
#include <common/ZavQuery.h>

#include <vcl/Classes.h>
#include <vcl/FileCtrl.h>

#include <cstdio>
#include <strings.h>

namespace Main {

using FormBuild::Place;

namespace {
// The read and the write of the permission both go through this key, so a change made here reaches
// both together.
constexpr const char* kModulesKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Zavl";
// Sizes the buffers for list answers and is also passed as the capacity of their queries, so the
// two stay in step.
constexpr int kListSize = 512;

// Ignores case, so an entry "zavl" in a server's answer counts as "ZAVL".
bool SameText(const AnsiString& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The format may hold at most two %s, filled by a and then b. snprintf cuts the text to 255
// characters and the closing NUL.
AnsiString Format256(const char* format, const AnsiString& a, const AnsiString& b) {
  char text[256];
  std::snprintf(text, sizeof text, format, a.c_str(), b.c_str());
  return text;
}

// The NUL-separated answer of a list query, read within the buffer.
std::vector<AnsiString> ListOf(const char* buffer, std::size_t size) {
  TStringList list;
  ZavQuery::EnumerationList(buffer, size, &list);
  std::vector<AnsiString> names;
  for (int i = 0; i < list.Count(); ++i) names.push_back(list.Strings(i));
  return names;
}
}  // namespace

// Creates the tab's controls and connects their events without asking the server or the registry;
// ModulesPageShow brings in the data later.
void TMainForm::ModulesPageBuild() {
  ModTab = new TTabSheet(this);
  ModTab->SetName("ModTab");
  ModTab->SetPageControl(PageControl1);
  ModTab->SetCaption("&Modules");
  ModRemote = Place(ModTab, new TRadioGroup(this), "ModRemote", 8, 4, 407, 44);
  ModRemote->SetCaption("Permission (installation by remote clients)");
  ModRemote->SetColumns(2);
  ModRemote->Items()->Add("Allowed");
  ModRemote->Items()->Add("Not Allowed");
  // Set before OnClick is connected, so this starting value cannot run ModRemoteClick and touch
  // the registry.
  ModRemote->SetItemIndex(1);
  ModRemote->OnClick = Method<&TMainForm::ModRemoteClick>(this);
  Modules = Place(ModTab, new TGroupBox(this), "Modules", 8, 52, 407, 354);
  Modules->SetCaption("Installed Modules");
  TreeViewModules = Place(Modules, new TTreeView(this), "TreeViewModules", 10, 18, 300, 160);
  TreeViewModules->ReadOnly = true;
  TreeViewModules->OnChange = Method<&TMainForm::TreeViewModulesChange>(this);
  TreeViewModules->OnClick = Method<&TMainForm::ModuleTreeViewClick>(this);
  TreeViewModules->OnKeyDown = Method<&TMainForm::TreeViewModulesKeyDown>(this);
  // The buttons share one column and size and differ in top alone: 18, 50, 82 and 114, a step of
  // 32.
  auto button = [this](const char* name, const char* caption, int top) {
    auto* b = Place(Modules, new TButton(this), name, 320, top, 75, 25);
    b->SetCaption(caption);
    return b;
  };
  ModAdd = button("ModAdd", "&Add", 18);
  ModDel = button("ModDel", "D&elete", 50);
  ModSet = button("ModSet", "&Setting", 82);
  ModLoad = button("ModLoad", "&Reload", 114);
  ModAdd->OnClick = Method<&TMainForm::ModAddClick>(this);
  ModDel->OnClick = Method<&TMainForm::ModDelClick>(this);
  ModSet->OnClick = Method<&TMainForm::ModSetClick>(this);
  ModLoad->OnClick = Method<&TMainForm::ModLoadClick>(this);
  ModDescription = Place(Modules, new TGroupBox(this), "ModDescription", 10, 184, 387, 162);
  ModDescription->SetCaption("Description");
  auto label = [this](const char* name, int left, int top, int width, int height, bool wrap) {
    auto* l = Place(ModDescription, new TLabel(this), name, left, top, width, height);
    l->SetWordWrap(wrap);
    return l;
  };
  ModVerHL = label("ModVerHL", 8, 18, 80, 16, false);
  ModDesHL = label("ModDesHL", 8, 38, 80, 16, false);
  ModCpRightHL = label("ModCpRightHL", 8, 74, 80, 16, false);
  ModLocHL = label("ModLocHL", 8, 110, 80, 16, false);
  ModVer = label("ModVer", 92, 18, 287, 16, false);
  ModDes = label("ModDes", 92, 38, 287, 32, true);
  ModCpRight = label("ModCpRight", 92, 74, 287, 32, true);
  ModLocL = label("ModLocL", 92, 110, 287, 16, false);
  // The caption may be a shortened path; the hint carries the full one.
  ModLocL->ShowHint = true;
  Label1 = label("Label1", 8, 134, 371, 16, false);
}

// ---- the page ----------------------------------------------------------------------------------------------
void TMainForm::ModulesPageShow() {
  // The permission comes from the registry and not from the server, so it is shown whatever the
  // server's state.
  ModuleRemoteShow();
  // State 4 is the one in which the modules are asked for; any other state empties the tree and
  // turns the buttons off.
  if (ServerStateGet() != 4) {
    TreeViewModules->SetEnabled(true);
    ModuleTreeClear();
    ModuleInfoShow(nullptr);
    // Must follow ModuleInfoShow, which empties Label1 along with the other lines.
    Label1->SetCaption(" To view modules, start the serivce first.");
    TreeViewModules->SetEnabled(false);
    ModuleButtonsEnable(false);
  } else {
    TreeViewModules->SetEnabled(true);
    // Turns on all four buttons; the ModuleInfoShow at the end of ModulesRefresh then narrows
    // Delete, Setting and Reload to the selection, while Add stays as set here.
    ModuleButtonsEnable(true);
    ModulesRefresh("");
  }
}

// Any stored value other than 0 shows as "Allowed" (index 0); 0 shows as "Not Allowed" (index 1).
void TMainForm::ModuleRemoteShow() { ModRemote->SetItemIndex(ModuleRemotePermissionGet() != 0 ? 0 : 1); }

void TMainForm::ModRemoteClick(TObject*) {
  // The stored value is read again at the click, so the choice is compared with the registry as it
  // is now. A stored 5 with "Allowed" chosen matches neither branch and stays 5.
  std::int32_t stored = ModuleRemotePermissionGet();
  int choice = ModRemote->ItemIndex();
  try {
    if (stored != 0 && choice == 1) ModuleRemotePermissionSet(false);
    else if (stored == 0 && choice == 0) ModuleRemotePermissionSet(true);
  } catch (...) {
    MessageShow(FailureTextGet(std::current_exception()));
    // The choice was not stored, so the radio group goes back to what the registry holds.
    ModuleRemoteShow();
  }
}

// Fetches both module lists over one server handle, rebuilds the tree, selects the given path
// again and shows its details. The generation constant picks the variant at compile time: plain
// calls whose results are not looked at, or X calls whose exceptions become a message.
void TMainForm::ModulesRefresh(const AnsiString& selectionPath) {
  if constexpr (Generation::kPreviousGeneration) {
    // Without a server the tree stays as it is, and nothing is reported.
    if (Zavio32x::HZAV handle = Zavio32x::ZavHandleOpen("\\\\.", 0x20000000)) {
      // Zeroed, so a query that writes nothing leaves an empty text instead of stray bytes.
      char zavl3000[kListSize] = {}, zavl2000[kListSize] = {};
      Zavio32x::TZavHandleQueryA query = QueryRecord("ModulesInstalled_sys [os=ZAVL3000]", zavl3000, kListSize, 7);
      Zavio32x::ZavHandleQuery(handle, query);
      query = QueryRecord("ModulesInstalled_sys [os=ZAVL2000]", zavl2000, kListSize, 7);
      Zavio32x::ZavHandleQuery(handle, query);
      // Both answers are in the local buffers by now, so the handle can go before ModuleTreeBuild
      // opens others for the module versions.
      Zavio32x::ZavHandleClose(handle);
      ModuleTreeBuild(ListOf(zavl3000, sizeof zavl3000), ListOf(zavl2000, sizeof zavl2000));
    }
    if (!selectionPath.empty()) TreeViewModules->SetSelected(ModuleNodeFind(selectionPath));
    // The root is still null when the server could not be opened and no tree had been built
    // before.
    if (ModulesRootNode) ModulesRootNode->Expand(true);
    // Called directly, so lines and buttons fit the final selection without relying on the tree's
    // change event.
    ModuleInfoShow(SelectedModuleNodeGet());
    return;
  }
  try {
    char zavl3000[kListSize] = {}, zavl2000[kListSize] = {};
    Zavio32x::HZAV handle = Zavio32x::ZavHandleOpenX("\\\\.", 0x20000000);
    try {
      Zavio32x::TZavHandleQueryA query = QueryRecord("ModulesInstalled_sys [os=ZAVL3000]", zavl3000, kListSize, 7);
      Zavio32x::ZavHandleQueryX(handle, query);
      query = QueryRecord("ModulesInstalled_sys [os=ZAVL2000]", zavl2000, kListSize, 7);
      Zavio32x::ZavHandleQueryX(handle, query);
      // Inside the inner try, so a failure while building also closes the handle. ModuleTreeBuild
      // opens further handles of its own while this one is open.
      ModuleTreeBuild(ListOf(zavl3000, sizeof zavl3000), ListOf(zavl2000, sizeof zavl2000));
    } catch (...) {
      // This handler just gives the handle back; the outer one makes the message.
      Zavio32x::ZavHandleClose(handle);
      throw;
    }
    Zavio32x::ZavHandleClose(handle);
    // A module that has been deleted meanwhile finds no node; the selection is then set to null
    // and the information lines stay empty.
    if (!selectionPath.empty()) TreeViewModules->SetSelected(ModuleNodeFind(selectionPath));
    if (ModulesRootNode) ModulesRootNode->Expand(true);
    ModuleInfoShow(SelectedModuleNodeGet());
  } catch (...) {
    MessageShow("Unable to display modules - " + FailureTextGet(std::current_exception()));
  }
}

// Builds three levels: root, operating system, module. The lists {"ZAVL", "Foo"} and {} give
// Modules, ZAVL3000 and Foo, and no ZAVL2000 node, because an operating-system node is made with
// the first entry of its list.
void TMainForm::ModuleTreeBuild(const std::vector<AnsiString>& zavl3000, const std::vector<AnsiString>& zavl2000) {
  // Clearing also sets the node members to null, which the helper below needs: it creates an
  // operating-system node when the member is still null.
  ModuleTreeClear();
  ModulesRootNode = TreeViewModules->ItemsAdd(nullptr, "Modules");
  ModulesRootNode->Expand(false);
  auto add = [this](const std::vector<AnsiString>& list, const char* os, TTreeNode*& osNode) {
    for (const AnsiString& entry : list) {
      if (!osNode) {
        osNode = TreeViewModules->ItemsAdd(ModulesRootNode, os);
        osNode->Expand(false);
      }
      // ZAVL gets no child, since the operating-system node stands for it. The test comes after
      // that node is made, so a list holding nothing but ZAVL still shows its system.
      if (SameText(entry, "ZAVL")) continue;
      TTreeNode* node = TreeViewModules->ItemsAdd(osNode, entry);
      // The node's Data owns this record until ModuleTreeClear deletes it. The version query opens
      // a server handle for the module and yields 100 when it gets no answer.
      node->Data = new TModuleInfo{ModuleInterfaceVersionGet(entry, os)};
    }
  };
  add(zavl3000, "ZAVL3000", Zavl3000Node);
  add(zavl2000, "ZAVL2000", Zavl2000Node);
  // The starting selection; ModulesRefresh replaces it when it was given a path.
  TreeViewModules->SetSelected(ModulesRootNode);
}

// The version records must be freed while the nodes still exist, as the tree knows Data as a bare
// pointer. They hang on the module nodes below the two operating-system nodes, so walking those
// two reaches them.
void TMainForm::ModuleTreeClear() {
  for (TTreeNode* os : {Zavl3000Node, Zavl2000Node}) {
    if (!os) continue;
    for (int i = 0; i < os->Count(); ++i) {
      delete static_cast<TModuleInfo*>(os->Item(i)->Data);
      os->Item(i)->Data = nullptr;
    }
  }
  // Set to null before the nodes go, so later comparisons with these members cannot match a node
  // that no longer exists.
  Zavl3000Node = Zavl2000Node = ModulesRootNode = nullptr;
  // The selection moves while the nodes go: nothing is to be shown of nodes on their way out.
  auto onChange = TreeViewModules->OnChange;
  TreeViewModules->OnChange = nullptr;
  TreeViewModules->ItemsClear();
  TreeViewModules->SetSelected(nullptr);
  TreeViewModules->OnChange = onChange;
}

// The reverse of SelectedModulePathGet: "ZAVL3000\ZAVL" finds the operating-system node itself,
// "ZAVL3000\Foo" its child Foo. Null when the system or the module is not in the tree.
TTreeNode* TMainForm::ModuleNodeFind(const AnsiString& path) {
  AnsiString os;
  AnsiString module = ModulePathSplit(path, os);
  if (module == "ZAVL") {
    if (SameText(os, "ZAVL3000")) return Zavl3000Node;
    if (SameText(os, "ZAVL2000")) return Zavl2000Node;
    return nullptr;
  }
  // ModulePathSplit hands back one of two fixed spellings, so an exact comparison is enough here.
  TTreeNode* parent = os == "ZAVL3000" ? Zavl3000Node : Zavl2000Node;
  if (!parent) return nullptr;
  for (int i = 0; i < parent->Count(); ++i)
    if (SameText(parent->Item(i)->Text(), module.c_str())) return parent->Item(i);
  return nullptr;
}

// Maps the root to null, so callers have one case for "no module". Operating-system nodes pass
// through, standing for ZAVL.
TTreeNode* TMainForm::SelectedModuleNodeGet() {
  TTreeNode* node = TreeViewModules->Selected();
  return node == ModulesRootNode ? nullptr : node;
}

// Gives the form ModuleNodeFind takes, such as "ZAVL2000\Foo", with "\ZAVL" added for an
// operating-system node. The root has no parent and yields its bare text, which
// SelectedDisplayName keeps from the dialogs.
AnsiString TMainForm::SelectedModulePathGet() {
  TTreeNode* node = TreeViewModules->Selected();
  if (!node) return "";
  if (node == Zavl3000Node || node == Zavl2000Node) return node->Text() + "\\ZAVL";
  return node->Parent() ? node->Parent()->Text() + "\\" + node->Text() : node->Text();
}

void TMainForm::ModuleButtonsUpdate(TTreeNode* node) {
  if (!PageDialogs::Dialogs().ModuleDialogRun) node = nullptr;  // no dialogs to open
  // An operating-system node stands for ZAVL, which can be reloaded but neither deleted nor set
  // from here; hence the two separate tests. Add does not depend on the selection and is left
  // alone.
  bool module = node && node != ModulesRootNode && node != Zavl3000Node && node != Zavl2000Node;
  bool os = node && (node == Zavl3000Node || node == Zavl2000Node);
  ModDel->SetEnabled(module);
  ModSet->SetEnabled(module);
  ModLoad->SetEnabled(module || os);
}

void TMainForm::ModuleButtonsEnable(bool on) {
  // Without a registered dialog function the buttons stay off, whatever the caller asks for.
  on = on && PageDialogs::Dialogs().ModuleDialogRun;
  for (TButton* b : {ModAdd, ModDel, ModSet, ModLoad}) b->SetEnabled(on);
}

// Empties the lines first, then fills them over one server handle, so an early return or a failure
// cannot leave the previous module's details on show.
void TMainForm::ModuleInfoShow(TTreeNode* node) {
  // The buttons follow the tree's real selection, not the node passed in, which callers set to
  // null for the root.
  ModuleButtonsUpdate(TreeViewModules->Selected());
  for (TLabel* l : {Label1, ModDesHL, ModVerHL, ModCpRightHL, ModLocHL, ModDes, ModVer, ModCpRight, ModLocL})
    l->SetCaption("");
  ModLocL->Hint = "";
  if (!node || node == ModulesRootNode) return;
  bool osNode = node == Zavl3000Node || node == Zavl2000Node;
  // The names that go into the queries: Foo below ZAVL3000 asks "ModuleVersion Foo [os=ZAVL3000]",
  // the node above it "ModuleVersion ZAVL [os=ZAVL3000]".
  AnsiString os = osNode ? node->Text() : node->Parent()->Text();
  AnsiString module = osNode ? AnsiString("ZAVL") : node->Text();
  ModVerHL->SetCaption("Version:");
  ModDesHL->SetCaption("Description:");
  ModCpRightHL->SetCaption("Copyright:");
  ModLocHL->SetCaption("Location:");
  // Declared outside the try so the handler can close it; it is still null there when the opening
  // itself failed.
  Zavio32x::HZAV handle = nullptr;
  try {
    if constexpr (Generation::kPreviousGeneration) {
      handle = Zavio32x::ZavHandleOpen("\\\\.", 0x20000000);
      if (!handle) return;  // the information lines stay empty
    } else {
      handle = Zavio32x::ZavHandleOpenX("\\\\.", 0x20000000);
    }
    char answer[256];
    auto ask = [&](const AnsiString& query) {
      // The buffer is shared by the queries, so it is emptied before each and ended by hand
      // afterwards; a failed query cannot show the answer of the one before.
      answer[0] = '\0';
      bool ok = HandleQueryText(handle, query.c_str(), answer, sizeof answer);
      answer[sizeof answer - 1] = '\0';
      return ok;
    };
    auto shown = [&] { return answer[0] ? AnsiString(answer) : AnsiString("not available"); };
    if (ask(Format256("ModuleVersion %s [os=%s]", module, os))) {
      ModVer->SetCaption(shown());
      if (ask(Format256("ModuleVersion %s [os=%s] [Description]", module, os))) ModDes->SetCaption(shown());
      if (ask(Format256("ModuleVersion %s [os=%s] [Copyright]", module, os))) ModCpRight->SetCaption(shown());
    } else {
      ModDes->SetCaption("the installed module is missing");
      ModVer->SetCaption("not available");
      ModCpRight->SetCaption("not available");
    }
    if (ask(Format256("ModulePath %s [os=%s]", module, os))) {
      AnsiString hint = answer;
      // For a module the answer is taken as the folder: "C:\Mods" and Foo give "C:\Mods\Foo.ZLM".
      // For ZAVL, or an empty answer, nothing is added.
      if (!osNode && !hint.empty()) hint += "\\" + module + ".ZLM";
      ModLocL->Hint = hint;
      // MinimizeName shortens the path to the label's width less 2, so a label 287 wide leaves
      // 285.
      ModLocL->SetCaption(hint.empty() ? AnsiString("not available") : MinimizeName(hint, ModLocL, ModLocL->Width() - 2));
    }
  } catch (...) {
    // Closed before the message is shown; the return after it keeps the close at the end from
    // running a second time.
    if (handle) Zavio32x::ZavHandleClose(handle);
    MessageShow("Unable to display module information - " + FailureTextGet(std::current_exception()));
    return;
  }
  Zavio32x::ZavHandleClose(handle);
}

void TMainForm::TreeViewModulesChange(TObject*, TTreeNode*) { ModuleInfoShow(SelectedModuleNodeGet()); }
// A click on the node already selected changes no selection, so the details are asked for again
// here.
void TMainForm::ModuleTreeViewClick(TObject*) { ModuleInfoShow(SelectedModuleNodeGet()); }

// Hands the form itself to the registered dialog function. What that function raises ends here as
// a message; the generation decides which of two failure texts is shown.
void TMainForm::ModuleDialogRun(PageDialogs::TModuleDialogKind kind) {
  try {
    if (PageDialogs::Dialogs().ModuleDialogRun) PageDialogs::Dialogs().ModuleDialogRun(*this, kind);
  } catch (...) {
    if constexpr (Generation::kPreviousGeneration) MessageShow(FailureTextAlone(std::current_exception()));
    else MessageShow(FailureTextGet(std::current_exception()));
  }
}
// ---- what the module dialogs take from the page -----------------------------------------------------------
// The root is no module: it has neither a display name nor a module name.
AnsiString TMainForm::SelectedDisplayName() { return SelectedModuleNodeGet() ? SelectedModulePathGet() : AnsiString(); }

AnsiString TMainForm::SelectedModuleName() {
  AnsiString os;
  return ModuleNodeNames(SelectedModuleNodeGet(), os);
}

// ModuleNodeNames leaves its second argument alone for a null node, so the target is empty when
// the root or nothing is selected.
AnsiString TMainForm::SelectedTarget() {
  AnsiString os;
  ModuleNodeNames(SelectedModuleNodeGet(), os);
  return os;
}

ModuleDialogs::TModuleSelection TMainForm::SelectionPlace() {
  using ModuleDialogs::TModuleSelection;
  TTreeNode* node = TreeViewModules->Selected();
  if (!node) return TModuleSelection::None;
  if (node == ModulesRootNode) return TModuleSelection::Root;
  // A child of the root is an operating-system node itself; for a module the node above it counts,
  // so Foo below ZAVL2000 answers Zavl2000.
  TTreeNode* os = node->Parent() == ModulesRootNode ? node : node->Parent();
  // The null test matters: an operating system without modules has a null member, which a null os
  // would otherwise match.
  if (os && os == Zavl3000Node) return TModuleSelection::Zavl3000;
  if (os && os == Zavl2000Node) return TModuleSelection::Zavl2000;
  return TModuleSelection::Other;
}

// Asks the server anew at each call; a failure in Fill passes on to the caller. The list owns its
// boards through unique_ptr, so it is moved out, not copied.
TLocalZavList TMainForm::LocalZavList() {
  TLocalZavList list;
  list.Fill();
  return list;
}

void TMainForm::ModulesTreeRebuild(const AnsiString& displayName) { ModulesRefresh(displayName); }

void TMainForm::ModAddClick(TObject*) { ModuleDialogRun(PageDialogs::TModuleDialogKind::Add); }
void TMainForm::ModDelClick(TObject*) { ModuleDialogRun(PageDialogs::TModuleDialogKind::Delete); }
// The Delete key on the tree does what the page's Delete button does, when the button may.
void TMainForm::TreeViewModulesKeyDown(TObject*, WORD& key, TShiftState shift) {
  // Reacts to Delete without Shift, Ctrl or Alt, so combinations keep their own meaning.
  if (key != VK_DELETE || !shift.Empty() || !ModDel->Enabled()) return;
  // A key set to 0 counts as handled and is not processed further.
  key = 0;
  ModDelClick(ModDel);
}
void TMainForm::ModSetClick(TObject*) { ModuleDialogRun(PageDialogs::TModuleDialogKind::Setting); }
void TMainForm::ModLoadClick(TObject*) { ModuleDialogRun(PageDialogs::TModuleDialogKind::Load); }

// ---- services for the module dialogs -----------------------------------------------------------------------
AnsiString ModuleNodeNames(TTreeNode* node, AnsiString& operatingSystem) {
  // The second argument is not written for a null node, so callers start with an empty one.
  if (!node) return "";
  // Recognised by its text, so this works without the form's node members. The node's text is the
  // system, and the module it stands for is ZAVL.
  if (node->Text() == "ZAVL3000" || node->Text() == "ZAVL2000") {
    operatingSystem = node->Text();
    return "ZAVL";
  }
  operatingSystem = node->Parent() ? node->Parent()->Text() : AnsiString();
  return node->Text();
}

// Splits at the first backslash: "ZAVL3000\Foo" gives Foo and ZAVL3000. A path without one is
// returned whole with ZAVL2000, as is the system for any prefix other than ZAVL3000, compared
// without regard to case.
AnsiString ModulePathSplit(const AnsiString& path, AnsiString& operatingSystem) {
  operatingSystem = "ZAVL2000";
  std::size_t slash = path.find('\\');
  if (slash == AnsiString::npos) return path;
  if (strncasecmp(path.c_str(), "ZAVL3000", 8) == 0) operatingSystem = "ZAVL3000";
  return path.substr(slash + 1);
}

// A failed query counts as not installed, just like an answer other than 1.
bool IsModuleInstalled(Zavio32x::HZAV board, const AnsiString& module) {
  std::int32_t answer = 0;
  return Zavio32x::ZavHandleQueryInt32(board, ("IsModuleInstalled_sys " + module).c_str(), answer) && answer == 1;
}

// False also when the board cannot be opened, so a false does not prove that the module is absent.
bool IsModuleInstalledOnBoard(const AnsiString& module, const AnsiString& board) {
  Zavio32x::HZAV handle = Zavio32x::ZavHandleOpen(("\\\\.\\" + board).c_str(), 0x20000000);
  if (!handle) return false;
  bool installed = IsModuleInstalled(handle, module);
  Zavio32x::ZavHandleClose(handle);
  return installed;
}

std::int32_t ModuleInterfaceVersionGet(const AnsiString& module, const AnsiString& operatingSystem) {
  // The value kept when the server cannot be opened or does not answer; the query writes to a
  // separate variable, so a failure cannot disturb it.
  std::int32_t version = 100;
  Zavio32x::HZAV handle = Zavio32x::ZavHandleOpen("\\\\.", 0x20000000);
  if (handle) {
    AnsiString query = Format256("ModuleIfVersion_sys %s [os=%s] [dependency=ZAVL]", module, operatingSystem);
    std::int32_t answer = 0;
    if (Zavio32x::ZavHandleQueryInt32(handle, query.c_str(), answer)) version = answer;
    Zavio32x::ZavHandleClose(handle);
  }
  return version;
}

void ModuleFilePathGet(AnsiString& path, const AnsiString& module, const AnsiString& operatingSystem) {
  if constexpr (Generation::kPreviousGeneration) {
    Zavio32x::HZAV handle = Zavio32x::ZavHandleOpen("\\\\.", 0x20000000);
    // The caller's path stays as it was when the server cannot be opened.
    if (!handle) return;
    char answer[256] = {};
    AnsiString key = Format256("ModulePath %s [os=%s]", module, operatingSystem);
    Zavio32x::TZavHandleQueryA query = QueryRecord(key.c_str(), answer, sizeof answer, 1);
    Zavio32x::ZavHandleQuery(handle, query);
    Zavio32x::ZavHandleClose(handle);
    answer[sizeof answer - 1] = '\0';
    path = AnsiString(answer) + "\\" + module + ".ZLM";
    return;
  }
  Zavio32x::HZAV handle = Zavio32x::ZavHandleOpenX("\\\\.", 0x20000000);
  // Lives outside the try because it is read after the handle has been closed.
  char answer[256] = {};
  try {
    AnsiString key = Format256("ModulePath %s [os=%s]", module, operatingSystem);
    Zavio32x::TZavHandleQueryA query = QueryRecord(key.c_str(), answer, sizeof answer, 1);
    Zavio32x::ZavHandleQueryX(handle, query);
  } catch (...) {
    Zavio32x::ZavHandleClose(handle);
    throw;
  }
  Zavio32x::ZavHandleClose(handle);
  answer[sizeof answer - 1] = '\0';
  // The answer is a folder without the file name: "C:\Mods" and Foo give "C:\Mods\Foo.ZLM".
  path = AnsiString(answer) + "\\" + module + ".ZLM";
}

std::int32_t ModuleRemotePermissionGet() {
  auto registry = MainServices::Registry64Create();
  std::int32_t value = 0;
  if (registry->OpenKeyReadOnly(kModulesKey)) {
    // ReadInteger raises when the value is missing or of another type. Catching it here gives 0,
    // the same as for a missing key, and lets CloseKey run.
    try {
      value = registry->ReadInteger("Permissions");
    } catch (const Exception&) {
      value = 0;
    }
    registry->CloseKey();
  }
  return value;
}

void ModuleRemotePermissionSet(bool allow) {
  auto registry = MainServices::Registry64Create();
  try {
    MainServices::RegistryKeyOpenWrite(*registry, kModulesKey, true);
    registry->WriteInteger("Permissions", allow ? 1 : 0);
  } catch (...) {
    // Also reached when opening the key failed; the exception goes on to the caller, where
    // ModRemoteClick reports it.
    registry->CloseKey();
    throw;
  }
  registry->CloseKey();
}

// Major times 100 plus minor, with the minor part read as a whole number: "1.00" gives 100, "2.50"
// gives 250, "2.5" gives 205 and "3" gives 300. Null or a text without a leading number gives 0.
std::int32_t VersionTextToCode(const char* text) {
  int major = 0, minor = 0;
  if (!text || std::sscanf(text, "%d.%d", &major, &minor) < 1) return 0;
  return major * 100 + minor;
}

// ---- the local boards --------------------------------------------------------------------------------------
TLocalZavInfo::TLocalZavInfo(const AnsiString& boardName) : Name(boardName.substr(0, 255)) {
  Zavio32x::HZAV handle = Zavio32x::ZavHandleOpen(("\\\\.\\" + Name).c_str(), 0x20000000);
  // A board that cannot be opened still gets an entry, with these defaults.
  if (!handle) {
    OperatingSystem = "ZAVL2000";
    InterfaceVersion = 100;
    return;
  }
  char os[256] = {};
  // The comma expression ends the buffer before it is copied into the string.
  OperatingSystem = HandleQueryText(handle, "ZavOs", os, sizeof os) ? (os[255] = '\0', AnsiString(os)) : "ZAVL2000";
  char version[16] = {};
  // The default is put in as text, so it takes the same way through VersionTextToCode and becomes
  // 100.
  if (!HandleQueryText(handle, "ZavlSymbol ZAVL [property=ifversion]", version, sizeof version))
    std::snprintf(version, sizeof version, "1.00");
  version[sizeof version - 1] = '\0';
  InterfaceVersion = VersionTextToCode(version);
  Zavio32x::ZavHandleClose(handle);
}

// The list is emptied before the server is asked, so it holds no old boards when the query raises.
void TLocalZavList::Fill() {
  clear();
  char answer[kListSize] = {};
  if constexpr (Generation::kPreviousGeneration) {
    Zavio32x::HZAV handle = Zavio32x::ZavHandleOpen("\\\\.", 0x20000000);
    if (!handle) throw TXBase(GetLastError());
    bool listed = MainServices::HandleQueryTextList(handle, "ZavEnumerate", answer, kListSize);
    // Saved before the close, which may change the thread's last error.
    DWORD code = GetLastError();
    Zavio32x::ZavHandleClose(handle);
    if (!listed) throw TXBase(code);
    for (const AnsiString& name : ListOf(answer, sizeof answer)) push_back(std::make_unique<TLocalZavInfo>(name));
    return;
  }
  Zavio32x::HZAV handle = Zavio32x::ZavHandleOpenX("\\\\.", 0x20000000);
  try {
    Zavio32x::TZavHandleQueryA query = QueryRecord("ZavEnumerate", answer, kListSize, 7);
    Zavio32x::ZavHandleQueryX(handle, query);
  } catch (...) {
    Zavio32x::ZavHandleClose(handle);
    throw;
  }
  Zavio32x::ZavHandleClose(handle);
  // The server handle is closed by now; the constructor of TLocalZavInfo opens the board itself
  // and asks for its system and interface version.
  for (const AnsiString& name : ListOf(answer, sizeof answer)) push_back(std::make_unique<TLocalZavInfo>(name));
}

}  // namespace Main
