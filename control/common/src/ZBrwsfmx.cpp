/*
 * Builds a frame for browsing a tree of servers and the ZAVs below them, with a description area,
 * a find box, a transport list and a refresh button under the tree. Events from the tree come into
 * the frame's Tree methods, which update the frame's own controls and pass most of them on to
 * optional handlers. Searches and server lookups share one progress bar through a list of users
 * keyed by id, and while it is in use its text takes the first description label. Selecting a node
 * brings the find box, the action button and the descriptions into line with that node. The tree
 * must stay alive until its search has been aborted, which is why teardown has a fixed order.
 */
#include <common/FormBuild.h>
#include <common/ZBrwsfmx.h>
#include <common/ZtvMemo.h>

#include <platform/kernel.h>
#include <qvcl/QStrUtil.h>
#include <vcl/FileCtrl.h>

#include <strings.h>

namespace ZBrwsfmx {

using FormBuild::Place;
using ZBrowser::EZtvException;
using ZBrowser::TrimBlanks;

namespace {
// The order matters: TransportBoxIndexSet returns positions in this table as plain numbers, and
// TransportSet compares the chosen item with the same spellings. A new or moved entry has to be
// changed in all three places.
constexpr const char* kTransports[] = {"Local", "All", "NetBEUI", "SPX/IPX", "TCP/IP", "NamedPipe"};
bool SameText(const AnsiString& a, const AnsiString& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

// Gives an empty string when the system call fails, so callers need no separate error path.
AnsiString ComputerName() {
  char name[256] = "";
  DWORD size = sizeof name;
  return GetComputerNameA(name, &size) ? AnsiString(name) : AnsiString();
}
}  // namespace

// Turns typed text into a path that starts with two backslashes, and replaces this computer's own
// name with a dot. On a machine called BOX, "box\ZAV1" first becomes "\\box\ZAV1"; with "\\box" as
// the server part, the result is "\\.\ZAV1". Blank input, or input without a server name, gives an
// empty string.
AnsiString UNCServerNameGet(const AnsiString& text) {
  AnsiString s = TrimBlanks(text);
  if (s.empty()) return "";
  // No leading backslash gets two and a single one gets one more, so "srv", "\srv" and "\\srv" all
  // end up as "\\srv".
  if (s[0] != '\\') s = "\\\\" + s;
  else if (s.size() < 2 || s[1] != '\\') s = "\\" + s;
  AnsiString server = ZBrowser::ServerNameGet(s);
  if (server == "\\\\") return "";
  // Takes everything after the server part by length, which relies on that part being the
  // unchanged start of s.
  AnsiString rest = s.substr(server.size());
  std::size_t blanks = 0;
  while (blanks < rest.size() && rest[blanks] == ' ') ++blanks;
  rest = rest.substr(blanks);
  // If the computer name could not be read, this compares with a bare "\\", which was already
  // returned as empty above, so no server is mistaken for the local one.
  if (SameText(server, "\\\\" + ComputerName())) server = "\\\\.";
  return server + rest;
}

TZavBrowseFrameX::TZavBrowseFrameX(TComponent* owner) : TFrame(owner) {
  SetName("ZavBrowseFrameX");
  SetBounds(0, 0, 420, 460);
  GroupBox = Place(this, new TGroupBox(this), "GroupBox", 0, 0, 420, 460);
  GroupBox->SetCaption("Service Configuration ");
  GroupBox->HelpContext = 162;
  GroupBox->SetAlign(alClient);

  // The tree first: the keyboard visits the page's controls in the order they are made.
  ZavTreeView = Place(GroupBox, new TZavTreeView(this), "ZavTreeView", 2, 16, 416, 244);
  ZavTreeView->SetAlign(alClient);
  ZavTreeView->SearchLevel = ZBrowser::slZavObjects;
  ZavTreeView->UseCached = true;
  ZavTreeView->AutoSearch = true;
  ZavTreeView->OnCompare = Method<&TZavBrowseFrameX::TreeCompare>(this);
  ZavTreeView->OnChange = Method<&TZavBrowseFrameX::TreeChange>(this);
  ZavTreeView->OnClick = Method<&TZavBrowseFrameX::TreeClick>(this);
  ZavTreeView->OnEnter = Method<&TZavBrowseFrameX::TreeEnter>(this);
  ZavTreeView->OnSearchStart = Method<&TZavBrowseFrameX::TreeSearchStart>(this);
  ZavTreeView->OnSearchDone = Method<&TZavBrowseFrameX::TreeSearchDone>(this);
  ZavTreeView->OnServerAddStart = Method<&TZavBrowseFrameX::TreeServerAddStart>(this);
  ZavTreeView->OnServerAddDone = Method<&TZavBrowseFrameX::TreeServerAddDone>(this);
  ZavTreeView->OnMemoCreate = Method<&TZavBrowseFrameX::TreeMemoCreate>(this);
  ZavTreeView->OnMemoOpen = Method<&TZavBrowseFrameX::TreeMemoOpen>(this);

  BottomPanel = Place(GroupBox, new TPanel(this), "BottomPanel", 2, 260, 416, 196);
  BottomPanel->SetAlign(alBottom);
  BottomPanel->SetCaption("");
  DescriptionBox = Place(BottomPanel, new TGroupBox(this), "DescriptionBox", 4, 0, 408, 110);
  DescriptionBox->SetCaption("Descriptions");
  DescriptionBox->HelpContext = 164;
  DescPanel = Place(DescriptionBox, new TPanel(this), "DescPanel", 6, 18, 396, 86);
  DescPanel->SetCaption("");
  for (int i = 0; i < 4; ++i) {
    // The left label is 380 wide and runs underneath the value label that starts at 110. Plain
    // description lines use the full width while the value labels are hidden; module details use
    // both columns.
    LbConfig[i] = Place(DescPanel, new TLabel(this), ("LbConfig" + std::to_string(i + 1)).c_str(), 4, 2 + 20 * i, 380, 17);
    LbDes[i] = Place(DescPanel, new TLabel(this), ("LbDes" + std::to_string(i + 1)).c_str(), 110, 2 + 20 * i, 280, 17);
    // The hint holds the full text, which ValueSet may have shortened in the caption.
    LbDes[i]->ShowHint = true;
    // labels_ lists the four left labels at 0 to 3 and the four value labels at 4 to 7.
    // OnDescriptionUpdate handlers receive the array in this layout.
    labels_[i] = LbConfig[i];
    labels_[4 + i] = LbDes[i];
  }
  // Rows start at 2, 22, 42 and 62, so a bar from 26 to 56 covers the second and third rows and
  // leaves the first free for the progress text.
  SearchProgressBar = Place(DescPanel, new TProgressBar(this), "SearchProgressBar", 4, 26, 380, 30);
  SearchProgressBar->SetRange(0, 100);
  SearchProgressBar->SetVisible(false);
  SearchProgressBar->SetEnabled(false);

  FindServerLb = Place(BottomPanel, new TLabel(this), "FindServerLb", 8, 122, 90, 17);
  FindServerLb->SetCaption("Find &server");
  FindServerEdit = Place(BottomPanel, new qvcl::TEditQVCL(this), "FindServerEdit", 100, 118, 270, 24);
  FindServerEdit->HelpContext = 167;
  // A pause of 1000 ms in typing starts the lookup without Enter.
  FindServerEdit->Extensions()->ChangeDelayedMsSet(1000);
  FindServerEdit->Extensions()->OnChangeDelayedSet(Method<&TZavBrowseFrameX::FindServerEditChangeDelayed>(this));
  FindServerEdit->OnKeyDown = Method<&TZavBrowseFrameX::FindServerEditKeyDown>(this);
  ActionBtn = Place(BottomPanel, new TSpeedButton(this), "ActionBtn", 374, 118, 24, 24);
  ActionBtn->SetCaption(">");
  ActionBtn->SetEnabled(false);
  ActionBtn->OnClick = Method<&TZavBrowseFrameX::ActionBtnClick>(this);

  SearchLb = Place(BottomPanel, new TLabel(this), "SearchLb", 8, 156, 110, 17);
  SearchLb->SetCaption("Network transport");
  TransportBox = Place(BottomPanel, new TComboBox(this), "TransportBox", 120, 152, 96, 24);
  TransportBox->HelpContext = 166;
  TransportBox->Hint = "Select the network transport for the search";
  for (const char* t : kTransports) TransportBox->Items()->Add(t);
  TransportBox->OnChange = Method<&TZavBrowseFrameX::TransportSet>(this);
  RefreshBtn = Place(BottomPanel, new TButton(this), "RefreshBtn", 222, 151, 75, 25);
  RefreshBtn->SetCaption("&Refresh");
  RefreshBtn->HelpContext = 168;
  RefreshBtn->OnClick = Method<&TZavBrowseFrameX::RefreshBtnClick>(this);
  // Made narrower than the form's sizes so that the check box's caption fits this platform's font.
  CachedCheckBox = Place(BottomPanel, new TCheckBox(this), "CachedCheckBox", 303, 155, 110, 17);
  CachedCheckBox->SetCaption("Include cache");
  CachedCheckBox->HelpContext = 165;
  // Agrees with UseCached, set to true on the tree above; the click handler that copies the box to
  // the tree is attached afterwards.
  CachedCheckBox->SetChecked(true);
  CachedCheckBox->OnClick = Method<&TZavBrowseFrameX::CachedCheckBoxClick>(this);
  SearchTimer = new TTimer(this);
  SearchTimer->SetEnabled(false);
  SearchTimer->SetOnTimer(Method<&TZavBrowseFrameX::SearchTimerTimer>(this));

  // Comes last because it writes to both the tree and the transport box, which must exist by then.
  SearchMethodSet(ZBrowser::smLocal);
}

// The qualified call names this class's own version. If BeforeDestruction has already run, the
// cleared tree pointer keeps the search from being aborted a second time.
TZavBrowseFrameX::~TZavBrowseFrameX() { TZavBrowseFrameX::BeforeDestruction(); }

void TZavBrowseFrameX::BeforeDestruction() {
  // The tree goes with the frame's controls: the search handle is closed before.
  if (ZavTreeView) Closing();
  ZavTreeView = nullptr;
  TFrame::BeforeDestruction();
}

void TZavBrowseFrameX::Loaded() {
  TFrame::Loaded();
  ZavTreeView->Loaded();
}

void TZavBrowseFrameX::Closing() { ZavTreeView->ZavSearchAbort(); }

void TZavBrowseFrameX::Aborting() { Closing(); }

// Sets the tree and the box together, so that the transport shown is the one used for searching.
void TZavBrowseFrameX::SearchMethodSet(ZBrowser::TSearchMethod method) {
  ZavTreeView->SearchMethod = method;
  TransportBoxIndexSet(method);
}

// ---- transport and cache -----------------------------------------------------------------------------------
void TZavBrowseFrameX::TransportSet(TObject*) {
  int index = TransportBox->ItemIndex();
  AnsiString text = index >= 0 ? TransportBox->Items()->Strings(index) : AnsiString();
  // Named pipes are the fallback, covering the last list entry and also an empty selection, where
  // the index is -1 and the text is empty.
  ZBrowser::TSearchMethod method = ZBrowser::smNamedPipe;
  if (text == "Local") method = ZBrowser::smLocal;
  else if (text == "All") method = ZBrowser::smAll;
  else if (text == "NetBEUI") method = ZBrowser::smNetBeui;
  else if (text == "SPX/IPX") method = ZBrowser::smSpxIpx;
  else if (text == "TCP/IP") method = ZBrowser::smTcpIp;
  ZavTreeView->SearchMethod = method;
}

void TZavBrowseFrameX::TransportBoxIndexSet(ZBrowser::TSearchMethod method) {
  // Reverse of TransportSet; a method without a case of its own is shown as the last entry,
  // NamedPipe.
  int index = 5;
  switch (method) {
    case ZBrowser::smLocal: index = 0; break;
    case ZBrowser::smAll: index = 1; break;
    case ZBrowser::smNetBeui: index = 2; break;
    case ZBrowser::smSpxIpx: index = 3; break;
    case ZBrowser::smTcpIp: index = 4; break;
    default: break;
  }
  TransportBox->SetItemIndex(index);
}

void TZavBrowseFrameX::CachedCheckBoxClick(TObject*) { ZavTreeView->UseCached = CachedCheckBox->Checked(); }

// ---- progress users ----------------------------------------------------------------------------------------
bool TZavBrowseFrameX::ProgressBarUserAdd(int id, const AnsiString& text) {
  users_.emplace_back(id, text);
  if (shown_ != -1) return false;
  shown_ = static_cast<int>(users_.size()) - 1;
  // Has to come before the caption is set, since it empties the first label too.
  DescriptionClear();
  LbConfig[0]->SetCaption(text);
  SearchProgressBar->SetEnabled(true);
  SearchProgressBar->SetPosition(SearchProgressBar->Min());
  SearchProgressBar->SetVisible(true);
  SearchTimer->SetEnabled(true);
  return true;
}

// Returns true only when the last user has left and the normal descriptions are back. With users 7
// and 9 and 7 on display, removing 7 shows the text of 9 and returns false; removing 9 then hides
// the bar and returns true. An unknown id changes nothing. One call removes one entry, so each add
// needs its own remove.
bool TZavBrowseFrameX::ProgressBarUserRemove(int id) {
  auto it = std::find_if(users_.begin(), users_.end(), [id](const auto& u) { return u.first == id; });
  if (it == users_.end()) return false;
  int index = static_cast<int>(it - users_.begin());
  users_.erase(it);
  if (!users_.empty()) {
    if (index == shown_) {
      shown_ = 0;
      LbConfig[0]->SetCaption(users_[0].second);
    } else if (index < shown_) {
      --shown_;
    }
    return false;
  }
  shown_ = -1;
  SearchTimer->SetEnabled(false);
  // Rebuilds the labels that the progress text had replaced, using whatever node is selected at
  // this moment.
  DescriptionBlockUpdate(ZavTreeView->Selected());
  SearchProgressBar->SetVisible(false);
  SearchProgressBar->SetEnabled(false);
  // RefreshBtnClick disables the button when an abort is requested; it becomes usable again here,
  // once no operation is left.
  RefreshBtn->SetEnabled(true);
  return true;
}

// The bar shows activity, not a measured share of the work. It moves one step per tick and starts
// over past the end: from 100 the next value is 101, which exceeds the maximum and becomes 0.
void TZavBrowseFrameX::SearchTimerTimer(TObject*) {
  int next = SearchProgressBar->Position() + 1;
  SearchProgressBar->SetPosition(next > SearchProgressBar->Max() ? SearchProgressBar->Min() : next);
}

// ---- tree events -------------------------------------------------------------------------------------------
void TZavBrowseFrameX::TreeSearchStart(TObject*, int id) {
  if (ProgressBarUserAdd(id, "Searching for ZAVs .... Please wait.")) RefreshBtn->SetCaption("&Abort");
  if (OnSearchStart) OnSearchStart(this, id);
}

void TZavBrowseFrameX::TreeSearchDone(TObject*, int id) {
  if (ProgressBarUserRemove(id)) RefreshBtn->SetCaption("&Refresh");
  if (OnSearchDone) OnSearchDone(this, id);
  ZavTreeView->AlphaSort(true);
}

void TZavBrowseFrameX::TreeServerAddStart(TObject*, const AnsiString& path, int id) {
  ProgressBarUserAdd(id, "Finding " + path + ".... Please wait.");
  if (OnServerAddStart) OnServerAddStart(this, path, id);
}

void TZavBrowseFrameX::TreeServerAddDone(TObject*, const AnsiString& path, bool success, int id) {
  if (success) {
    ZavTreeView->AlphaSort(true);
    // Selected after sorting and before the user is removed, because that removal may redraw the
    // descriptions from the current selection.
    ZavTreeView->SelectedNodeSet(path);
  }
  ProgressBarUserRemove(id);
  if (OnServerAddDone) OnServerAddDone(this, path, success, id);
}

// Supplies the order for the tree's AlphaSort calls; the result goes back through the reference
// parameter.
void TZavBrowseFrameX::TreeCompare(TObject*, TTreeNode* a, TTreeNode* b, int, int& compare) {
  compare = qvcl::StrCompareIntText(a->Text(), b->Text());
}

// Handlers can step in at two points. Setting handled in OnTreeViewChange skips the rest,
// including the find box; setting it in OnDescriptionUpdate means the handler filled the labels
// itself, and only the built-in description is skipped. Exceptions stop here and do not reach the
// tree.
void TZavBrowseFrameX::TreeChange(TObject*, TTreeNode* node) {
  try {
    bool handled = false;
    if (OnTreeViewChange) OnTreeViewChange(this, ZavTreeView, node, handled);
    if (handled) return;
    FindEditTextChange(ZavTreeView->Selected());
    if (OnDescriptionUpdate) OnDescriptionUpdate(this, ZavTreeView, node, TDescriptionLines{8, labels_}, handled);
    if (!handled) DescriptionBlockUpdate(ZavTreeView->Selected());
  } catch (...) {
  }
}

void TZavBrowseFrameX::TreeClick(TObject*) {
  if (OnTreeViewClick) OnTreeViewClick();
}

void TZavBrowseFrameX::TreeEnter(TObject*) { FindEditTextChange(ZavTreeView->Selected()); }

void TZavBrowseFrameX::TreeMemoCreate(TObject*, ZtvMemo::TZtvMemo* memo) {
  if (OnMemoCreate) OnMemoCreate(this, memo);
}

void TZavBrowseFrameX::TreeMemoOpen(TObject*, ZtvMemo::TZtvMemo* memo) {
  if (OnMemoOpen) OnMemoOpen(this, memo);
}

// ---- descriptions ------------------------------------------------------------------------------------------
void TZavBrowseFrameX::DescriptionClear() {
  for (TLabel* label : labels_) {
    label->SetCaption("");
    label->Hint.clear();
  }
  for (TLabel* label : LbDes) label->SetVisible(false);
}

// Lines past the fourth are dropped, and with fewer than four the remaining labels keep their
// text, so the labels should be cleared beforehand.
void TZavBrowseFrameX::DescriptionConfigure(TStrings* lines) {
  for (int i = 0; i < 4 && i < lines->Count(); ++i) LbConfig[i]->SetCaption(lines->Strings(i));
}

void TZavBrowseFrameX::ValueSet(int index, const AnsiString& text) {
  LbDes[index]->Hint = text;
  // Only text with a colon in second place, such as "C:\Dir\File", is shortened to fit the label.
  // Other text, network paths included, is shown as it is.
  const bool drivePath = text.size() >= 2 && text[1] == ':';
  LbDes[index]->SetCaption(drivePath ? vcl::MinimizeName(text, LbDes[index], LbDes[index]->Width() - 2) : text);
  LbDes[index]->SetVisible(true);
}

// Counts by asking every real server node for its ZAVs, so the time taken grows with the number of
// servers. With three servers, of which two return 2 and 3 names and one throws, it reports 3
// servers and 5 ZAVs. Without a root node both counts are 0.
void TZavBrowseFrameX::RootDescription() {
  TTreeNode* root = ZavTreeView->RootNode();
  int servers = 0, boards = 0;
  for (int i = 0; root && i < root->Count(); ++i) {
    TTreeNode* server = root->Item(i);
    if (static_cast<ZBrowser::TZtvTreeNode*>(server)->IsDummyNodeGet()) continue;
    ++servers;
    TStringList names;
    try {
      ZavTreeView->Query()->ZavOpenQuerySList(ZavTreeView->NodePathGet(server), "ZavEnumerate", &names);
    } catch (const Exception&) {
      // a server that does not answer has no boards to count
    }
    boards += names.Count();
  }
  TStringList lines;
  lines.Add("Client version " + ZavTreeView->Query()->ZavQueryStrNoException(nullptr, "ClientVersion"));
  lines.Add("Number of servers found: " + std::to_string(servers));
  lines.Add("Number of ZAVs found:    " + std::to_string(boards));
  DescriptionConfigure(&lines);
}

// Chooses the description by the node's depth in the tree; no node at all is treated like the
// root. The labels are cleared first, so a dummy node, an unhandled level or a failed query does
// not leave the previous node's details on display.
void TZavBrowseFrameX::DescriptionBlockUpdate(TTreeNode* node) {
  DescriptionClear();
  try {
    int level = node ? node->Level() : 0;
    bool dummy = node && static_cast<ZBrowser::TZtvTreeNode*>(node)->IsDummyNodeGet();
    TStringList lines;
    switch (level) {
      case 0: RootDescription(); break;
      case 1:
      case 2:
        if (dummy) break;
        try {
          if (level == 1) ZavTreeView->Query()->ServerOpenInfoSList(ZavTreeView->NodePathGet(node), &lines);
          else ZavTreeView->Query()->ZavOpenInfoSList(ZavTreeView->NodePathGet(node), &lines);
          DescriptionConfigure(&lines);
        } catch (const EZtvException& e) {
          // Errors of this type go to the tree together with their code, so it can react to a
          // server or ZAV that is down. Other exceptions end in the outer catch and just leave the
          // description incomplete.
          ZavTreeView->ServerZavDownHandler(node, e.Code);
        }
        break;
      case 3: LbConfig[0]->SetCaption("ZAVL " + node->Text()); break;
      case 4:
        if (ZavTreeView->NodeObjectIDGet(node) == ZBrowser::doCompipes) {
          ZavTreeView->Query()->PipeOpenInfoSList(ZavTreeView->CookedNodePathGet(node), &lines);
          DescriptionConfigure(&lines);
        } else if (ZavTreeView->NodeObjectIDGet(node) == ZBrowser::doModules) {
          ModuleDescription(node);
        }
        break;
      default: break;
    }
  } catch (...) {
  }
}

// The captions are set before any query. If opening the ZAV fails in the first query, the
// exception goes up to DescriptionBlockUpdate and the captions remain without values.
void TZavBrowseFrameX::ModuleDescription(TTreeNode* node) {
  AnsiString board = ZavTreeView->NodePathGet(node->Parent());
  AnsiString module = node->Text();
  const char* captions[] = {"Description:", "Versions:", "Copyright:", "Location:"};
  for (int i = 0; i < 4; ++i) LbConfig[i]->SetCaption(captions[i]);
  ValueSet(0, ModuleVersionInfoQuery(board, module, "description"));
  ValueSet(1, ModuleVersionInfoQuery(board, module, "version"));
  ValueSet(2, ModuleVersionInfoQuery(board, module, "copyright"));
  ValueSet(3, ModulePathQuery(board, module));
}

// Asks in two forms and takes the second if the first gives nothing useful. For module ABC and
// property version these are "ZavlSymbol ABC [property=version]" and then "ModuleVersion ABC
// [version]". Each call opens and closes its own handle, so describing one module opens the ZAV
// several times.
AnsiString TZavBrowseFrameX::ModuleVersionInfoQuery(const AnsiString& zavPath, const AnsiString& module,
                                                     const AnsiString& property) {
  HZAV handle = ZavQuery::ZavHandleOpenException(zavPath, ZavQuery::kQueryOpen);
  ZavQuery::TZavQuery* query = ZavTreeView->Query();
  AnsiString result = query->ZavQueryStrNoException(handle, "ZavlSymbol " + module + " [property=" + property + "]");
  if (result.empty() || result == "not available")
    result = query->ZavQueryStrNoException(handle, "ModuleVersion " + module + " [" + property + "]");
  // Reached only if nothing since the open has thrown; a call that can throw would need its own
  // guard to keep the handle from staying open.
  Zavio32x::ZavHandleClose(handle);
  return result.empty() ? AnsiString("not available") : result;
}

AnsiString TZavBrowseFrameX::ModulePathQuery(const AnsiString& zavPath, const AnsiString& module) {
  AnsiString result = "not available";
  // Stays null if the open throws, which tells the code after the catch that there is nothing to
  // close.
  HZAV handle = nullptr;
  try {
    handle = ZavQuery::ZavHandleOpenException(zavPath, ZavQuery::kQueryOpen);
    result = ZavTreeView->Query()->ZavQueryStr(handle, "ModulePath " + module);
    // The query's answer is treated as a directory, except for ZAVL itself, whose answer is used
    // unchanged. For module ABC and the answer "C:\Z" the result is "C:\Z\ABC.ZLM".
    if (module != "ZAVL") result += "\\" + module + ".ZLM";
  } catch (const Exception&) {
    result = "not available";
  }
  if (handle) Zavio32x::ZavHandleClose(handle);
  return result;
}

// ---- find box and action button ----------------------------------------------------------------------------
void TZavBrowseFrameX::ServerFind() {
  try {
    ZavTreeView->ServerAdd(UNCServerNameGet(FindServerEdit->Caption()), Method<&TZavBrowseFrameX::PostServerAdd>(this));
  } catch (...) {
  }
}

void TZavBrowseFrameX::FindServerEditKeyDown(TObject*, WORD& key, TShiftState) {
  if (key != VK_RETURN) return;
  ActionBtn->SetEnabled(false);
  // Drops the waiting delayed change, which would otherwise look up the same text a second time.
  FindServerEdit->Extensions()->ChangeDelayedCancel();
  ServerFind();
}

void TZavBrowseFrameX::FindServerEditChangeDelayed(TObject*) {
  ActionBtn->SetEnabled(false);
  ServerFind();
}

void TZavBrowseFrameX::PostServerAdd(TObject*) { ActionBtnChange(ZavTreeView->Selected()); }

void TZavBrowseFrameX::FindEditTextChange(TTreeNode* node) {
  // While the user is in the box, its text is left alone so that a selection change cannot
  // overwrite what is being typed.
  if (!FindServerEdit->Focused()) FindServerEdit->Extensions()->TextNoChangeSet(ZavTreeView->CookedNodePathGet(node));
  ActionBtnChange(node);
}

// Enables the button only when the box names the selected node, ignoring case, and that node is a
// server at level 1 or a doCompipes object at level 3 or 4. Text that differs from the selection,
// or no selection, switches it off.
void TZavBrowseFrameX::ActionBtnChange(TTreeNode* node) {
  bool enabled = false;
  if (node && SameText(ZavTreeView->CookedNodePathGet(node), FindServerEdit->Caption())) {
    switch (node->Level()) {
      case 1: enabled = true; break;
      case 3:
      case 4: enabled = ZavTreeView->NodeObjectIDGet(node) == ZBrowser::doCompipes; break;
      default: break;
    }
  }
  ActionBtn->SetEnabled(enabled);
}

void TZavBrowseFrameX::ActionBtnClick(TObject*) {
  try {
    bool handled = false;
    ZavTreeView->ActionContextPopup(FindServerEdit->Extensions()->PopupPointGet(), handled);
  } catch (...) {
  }
}

// ---- refresh and abort -------------------------------------------------------------------------------------
void TZavBrowseFrameX::RefreshBtnClick(TObject*) {
  try {
    // The caption doubles as the button's state, so this string must match the one set in
    // TreeSearchStart exactly, ampersand included.
    if (RefreshBtn->Caption() != "&Abort") {
      FindServerEdit->Extensions()->TextNoChangeSet("");
      ActionBtn->SetEnabled(false);
      ZavTreeView->ZavSearch();
      return;
    }
    // Blocks further clicks while the abort is under way; ProgressBarUserRemove enables the button
    // again when the last user is gone.
    RefreshBtn->SetEnabled(false);
    LbConfig[0]->SetCaption("Aborting search .... Please wait.");
    Aborting();
  } catch (...) {
  }
}

}  // namespace ZBrwsfmx
