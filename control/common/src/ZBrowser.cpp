#include <common/Cfform.h>
#include <common/Compfm.h>
#include <common/ZBrowser.h>
#include <common/ZQThread.h>
#include <common/ZtvMemo.h>

#include <platform/kernel.h>
#include <qvcl/QStrUtil.h>

#include <vcl/Dialogs.h>
#include <vcl/Resources.h>

#include <algorithm>
#include <strings.h>

namespace ZBrowser {

namespace {

constexpr std::uint32_t kTimeout = 0xA2000101;
constexpr const char* kNoServers = "no Trovix servers found";
constexpr const char* kNoZavs = "no ZAVs found on the server";

TZtvTreeNode* Ztv(TTreeNode* node) { return static_cast<TZtvTreeNode*>(node); }
bool IsDummy(TTreeNode* node) { return node && Ztv(node)->IsDummyNodeGet(); }

// Closes a zavio32 handle when it leaves scope.
struct HandleCloser {
  HZAV handle = nullptr;
  ~HandleCloser() {
    if (handle) Zavio32x::ZavHandleClose(handle);
  }
};

}  // namespace

// ---- paths -------------------------------------------------------------------------------------------------
AnsiString TrimBlanks(const AnsiString& text) {
  std::size_t from = 0, to = text.size();
  while (from < to && static_cast<unsigned char>(text[from]) <= ' ') ++from;
  while (to > from && static_cast<unsigned char>(text[to - 1]) <= ' ') --to;
  return text.substr(from, to - from);
}

AnsiString ExtractComponentName(const AnsiString& path, int index) {
  AnsiString server = path;
  for (;;) {
    auto at = server.rfind('\\');
    if (at == AnsiString::npos || at <= 1) break;
    server.resize(at);
  }
  if (index <= 1) return server;
  if (path.size() <= server.size() + 1) return "";
  AnsiString rest = path.substr(server.size() + 1);
  for (int i = 2;; ++i) {
    auto at = rest.find('\\');
    // The object, the last level, keeps whatever follows.
    AnsiString component = at == AnsiString::npos || i == 4 ? rest : rest.substr(0, at);
    if (component.empty()) return "";
    if (i == index) return component;
    if (at == AnsiString::npos || i == 4) return "";
    rest = rest.substr(at + 1);
  }
}

bool LocalServerRunningGet() {
  std::int32_t state = 0;
  try {
    if (!Zavio32x::ZavHandleQueryInt32(nullptr, "LocalServerState_sys", state)) return true;
  } catch (const Exception&) {
    return true;
  }
  return state == 4;
}

void RegisterOnPage(const AnsiString& page) { vcl::RegisterComponents(page, {"TZavTreeView"}); }

// ---- groups ------------------------------------------------------------------------------------------------
void TZavObjectGroups::SetItem(int i, TZtvObjectInfo* value) {
  TZtvObjectInfo* item = GetItem(i);
  item->Name = value->Name;
  item->ImageIndex = value->ImageIndex;
  item->ObjectID = value->ObjectID;
  item->Active = value->Active;
  item->OnEnumerate = value->OnEnumerate;
}

TZtvObjectInfo* TZavObjectGroups::AddItem(const AnsiString& name, TZtvObjectID id, bool active, int imageIndex) {
  auto item = std::make_unique<TZtvObjectInfo>();
  item->Name = name;
  item->ObjectID = id;
  item->Active = active;
  item->ImageIndex = imageIndex;
  items_.push_back(std::move(item));
  return items_.back().get();
}

// ---- thread list -------------------------------------------------------------------------------------------
void TServerAddThreadList::Add(ZQThread::TZtvThread* thread) {
  std::lock_guard lock(lock_);
  threads_.push_back(thread);
}

void TServerAddThreadList::Remove(ZQThread::TZtvThread* thread) {
  std::lock_guard lock(lock_);
  threads_.erase(std::remove(threads_.begin(), threads_.end(), thread), threads_.end());
}

int TServerAddThreadList::CountGet() {
  std::lock_guard lock(lock_);
  return static_cast<int>(threads_.size());
}

void TServerAddThreadList::AbortAllThreads() {
  std::unique_lock lock(lock_);
  while (!threads_.empty()) {
    ZQThread::TZtvThread* thread = threads_.front();
    threads_.erase(threads_.begin());
    thread->OnTerminate = {};
    thread->Terminate();
    lock.unlock();
    lock.lock();
  }
}

// ---- the tree ----------------------------------------------------------------------------------------------
TZavTreeView::TZavTreeView(TComponent* owner)
    : TTreeView(owner), searchThreads_(this), addThreads_(this), groups_(std::make_unique<TZavObjectGroups>()) {
  localServerRunning_ = LocalServerRunningGet();
  images_ = new TImageList(this);
  for (const char* name : {"TZAVTREEPC", "TZAVTREEZAV", "TZAVTREEPIPE", "TZAVTREECOMP", "TZAVTREEMOD", "TZAVTREEOBJ",
                           "TZAVTREEEVTLOG"}) {
    TIcon icon;
    icon.SetHandle(static_cast<HICON>(LoadImageA(nullptr, name, IMAGE_ICON, 16, 16, 0)));
    images_->AddIcon(&icon);  // an empty icon keeps the places of the others
  }
  progressTimer_ = new TTimer(this);
  progressTimer_->SetEnabled(false);
  progressTimer_->SetOnTimer(Method<&TZavTreeView::ProgressTimer>(this));
  groups_->AddItem("Commpipes", doCompipes, true, 2);
  groups_->AddItem("Modules", doModules, true, 3);
  ReadOnly = true;
  OnExpanding = Method<&TZavTreeView::ZtvOnExpanding>(this);
}

TZavTreeView::~TZavTreeView() {
  // Workers still running may be inside a synchronised call or about to make one: end them
  // and serve their calls until the last has let go of the tree.
  destroying_ = true;
  SearchHandleClose();
  searchThreads_.AbortAllThreads();
  addThreads_.AbortAllThreads();
  for (ZQThread::TZtvThread* thread : workers_) {
    thread->WaitFor();  // serves the worker's synchronised calls meanwhile
    delete thread;
  }
}

void TZavTreeView::WorkerOwn(ZQThread::TZtvThread* thread) {
  WorkersReap();
  workers_.push_back(thread);
}

void TZavTreeView::WorkersReap() {
  auto ended = std::stable_partition(workers_.begin(), workers_.end(), [](TThread* t) { return !t->Finished(); });
  for (auto it = ended; it != workers_.end(); ++it) delete *it;
  workers_.erase(ended, workers_.end());
}

void TZavTreeView::ZavGroupsSet(TZavObjectGroups* groups) {
  if (groups == groups_.get()) return;
  groups_->Clear();
  for (int i = 0; groups && i < groups->Count(); ++i) {
    TZtvObjectInfo* from = groups->GetItem(i);
    groups_->AddItem(from->Name, from->ObjectID, from->Active, from->ImageIndex);
  }
}

TZtvObjectInfo* TZavTreeView::ZavGroupInfoGet(int i) const {
  return i >= 0 && i < groups_->Count() ? groups_->GetItem(i) : nullptr;
}

TTreeNode* TZavTreeView::CreateNode() { return new TZtvTreeNode(this); }

void TZavTreeView::CreateWnd() {
  TTreeView::CreateWnd();
  ItemsClear();
  ChildNodeAdd(nullptr, "Zav Processors", nullptr);
}

void TZavTreeView::Loaded() {
  TTreeView::Loaded();
  if (ComponentState.Contains(csDesigning)) return;
  HandleNeeded();  // the root the search adds to comes with the window
  if (!Images()) SetImages(images_);
  if (AutoSearch && (localServerRunning_ || SearchMethod != smLocal)) ZavSearch();
  else DummyZavSearch();
}

// ---- nodes -------------------------------------------------------------------------------------------------
void TZavTreeView::NodeImageSet(TTreeNode* node) {
  int image = 1;
  switch (node->Level()) {
    case 1: image = 0; break;
    case 3: image = Ztv(node)->ObjectInfo ? Ztv(node)->ObjectInfo->ImageIndex : 3; break;
    case 4: image = node->Parent()->ImageIndex(); break;
    default: break;
  }
  node->SetImageIndex(image);
  node->SetSelectedIndex(image);
}

TTreeNode* TZavTreeView::ChildNodeAdd(TTreeNode* parent, const AnsiString& text, TZtvObjectInfo* info) {
  TTreeNode* node = ItemsAdd(parent, text);
  Ztv(node)->ObjectInfo = info;
  Ztv(node)->EnumeratedSet(false);
  NodeImageSet(node);
  return node;
}

TTreeNode* TZavTreeView::ServerNodeAdd(const AnsiString& name, TZtvObjectInfo* info) {
  TTreeNode* root = RootNode();
  if (!root) return nullptr;
  TTreeNode* node = ChildNodeAdd(root, name, info);
  DummyDelete(root);
  return node;
}

TTreeNode* TZavTreeView::ZavNodeAdd(TTreeNode* server, const AnsiString& name, TZtvObjectInfo* info) {
  if (!server || server->Level() != 1) return nullptr;
  TTreeNode* node = ChildNodeAdd(server, name, info);
  DummyDelete(server);
  return node;
}

void TZavTreeView::ServerNodeDelete(TTreeNode* node) {
  if (!node || node->Level() != 1) return;
  node->Delete();
  if (RootNode() && RootNode()->Count() == 0) DummyServerAdd();
}

void TZavTreeView::ZavNodeDelete(TTreeNode* node) {
  if (!node || node->Level() != 2) return;
  TTreeNode* server = node->Parent();
  node->Delete();
  if (server->Count() == 0) DummyZavAdd(server);
}

void TZavTreeView::DummyServerAdd() {
  TTreeNode* root = RootNode();
  if (!root || root->Count() != 0) return;
  Ztv(ChildNodeAdd(root, kNoServers, nullptr))->IsDummyNodeSet(true);
}

void TZavTreeView::DummyZavAdd(TTreeNode* server) {
  if (!server || server->Level() != 1 || server->Count() != 0) return;
  Ztv(ChildNodeAdd(server, kNoZavs, nullptr))->IsDummyNodeSet(true);
}

void TZavTreeView::DummyDelete(TTreeNode* parent) {
  for (int i = 0; i < parent->Count(); ++i)
    if (IsDummy(parent->Item(i))) {
      parent->Item(i)->Delete();
      return;
    }
}

// ---- paths of nodes ----------------------------------------------------------------------------------------
AnsiString TZavTreeView::NodePathGet(TTreeNode* node) {
  AnsiString path;
  for (TTreeNode* n = node; n && n->Level() >= 1; n = n->Parent()) {
    if (n->Level() == 3 || IsDummy(n)) continue;
    path = path.empty() ? n->Text() : n->Text() + "\\" + path;
  }
  return path;
}

AnsiString TZavTreeView::NodeCompletePathGet(TTreeNode* node) {
  AnsiString path;
  for (TTreeNode* n = node; n && n->Level() >= 1; n = n->Parent()) {
    if (IsDummy(n)) continue;
    path = path.empty() ? n->Text() : n->Text() + "\\" + path;
  }
  return path;
}

AnsiString TZavTreeView::CookedNodePathGet(TTreeNode* node) {
  AnsiString path;
  for (TTreeNode* n = node; n && n->Level() >= 1; n = n->Parent()) {
    if (IsDummy(n)) continue;
    if (n->Level() == 3) {
      TZtvObjectInfo* info = Ztv(n)->ObjectInfo;
      if (!info || info->ObjectID != doCompipes) path.clear();  // a module or other object opens its board
      continue;
    }
    path = path.empty() ? n->Text() : n->Text() + "\\" + path;
  }
  return path;
}

AnsiString TZavTreeView::ServerNodePathGet(TTreeNode* node) {
  TTreeNode* n = node;
  while (n && n->Level() > 1) n = n->Parent();
  return n && n->Level() == 1 && !IsDummy(n) ? n->Text() : AnsiString();
}

TTreeNode* TZavTreeView::BoardNodeOf(TTreeNode* node) {
  TTreeNode* n = node;
  while (n && n->Level() > 2) n = n->Parent();
  return n && n->Level() == 2 && !IsDummy(n) ? n : nullptr;
}

TZtvObjectID TZavTreeView::NodeObjectIDGet(TTreeNode* node) {
  if (!node) return doUnknown;
  if (node->Level() == 4) node = node->Parent();
  TZtvObjectInfo* info = node->Level() == 3 ? Ztv(node)->ObjectInfo : nullptr;
  return info ? info->ObjectID : doUnknown;
}

TTreeNode* TZavTreeView::ServerNodeGetFromString(const AnsiString& name) {
  TTreeNode* root = RootNode();
  for (int i = 0; root && i < root->Count(); ++i)
    if (!IsDummy(root->Item(i)) && ::strcasecmp(NodePathGet(root->Item(i)).c_str(), name.c_str()) == 0)
      return root->Item(i);
  return nullptr;
}

void TZavTreeView::ServerDelete(const AnsiString& path) { ServerNodeDelete(ServerNodeGetFromString(path)); }

TTreeNode* TZavTreeView::NodeGetFromString(const AnsiString& path, bool& exact) {
  exact = false;
  std::vector<AnsiString> components;
  for (int i = 1; i <= 4; ++i) {
    AnsiString c = ExtractComponentName(path, i);
    if (c.empty()) break;
    components.push_back(c);
  }
  auto childNamed = [](TTreeNode* parent, const AnsiString& text) -> TTreeNode* {
    for (int i = 0; i < parent->Count(); ++i)
      if (::strcasecmp(parent->Item(i)->Text().c_str(), text.c_str()) == 0) return parent->Item(i);
    return nullptr;
  };
  TTreeNode* node = RootNode();
  for (std::size_t depth = 0; node; ++depth) {
    if (depth >= components.size()) {
      exact = true;
      return node;
    }
    if (node->HasChildren() && node->Count() == 0) node->Expand(false);
    if (!Contains(node)) return RootNode();
    if (depth == 0 && !ServerNodeGetFromString(components[0])) return node;
    TTreeNode* child = childNamed(node, components[depth]);
    if (!child && node->Level() == 2) {
      // \\SERVER\BOARD\PIPE: the pipe stands in the board's communication pipes.
      TTreeNode* pipes = nullptr;
      for (int i = 0; i < node->Count() && !pipes; ++i)
        if (NodeObjectIDGet(node->Item(i)) == doCompipes) pipes = node->Item(i);
      if (!pipes) return node;
      if (pipes->HasChildren() && pipes->Count() == 0) pipes->Expand(false);
      if (!Contains(pipes)) return RootNode();
      child = childNamed(pipes, components[depth]);
      if (!child) return pipes;
    }
    if (!child) return node;
    node = child;
  }
  return RootNode();
}

void TZavTreeView::SelectedNodeSet(const AnsiString& path) {
  bool exact = false;
  TTreeNode* node = NodeGetFromString(path, exact);
  if (!node) node = RootNode();
  if (node && node->Level() == 3) node = node->Parent();
  bool allow = allowEnumerate_;
  allowEnumerate_ = false;
  SetSelected(node);
  allowEnumerate_ = allow;
}

// ---- expansion ---------------------------------------------------------------------------------------------
bool TZavTreeView::CanExpand(TTreeNode* node) { return allowExpand_ && TTreeView::CanExpand(node); }

void TZavTreeView::ZtvOnExpanding(TObject*, TTreeNode* node, bool& allow) {
  if (OnExpandingZtv) {
    OnExpandingZtv(this, node, allow);
    if (!allow) return;
  }
  TZtvTreeNode* z = Ztv(node);
  try {
    switch (node->Level()) {
      case 1: {
        allow = true;
        if (z->ExpandingLock()) {
          try {
            if (OnServerExpanding) OnServerExpanding(this, node, allow);
            if (allowEnumerate_) ServerZavsEnumerate(node);
          } catch (...) {
            z->ExpandingUnlock();
            throw;
          }
        }
        z->ExpandingUnlock();
        break;
      }
      case 2:
        if (!z->EnumeratedGet()) {
          if (SearchLevel == slZavObjects)
            for (int i = 0; i < groups_->Count(); ++i) {
              TZtvObjectInfo* group = groups_->GetItem(i);
              if (group->Active) ChildNodeAdd(node, group->Name, group)->SetHasChildren(true);
            }
          z->EnumeratedSet(true);
        }
        break;
      case 3:
        if (allowEnumerate_) {
          AnsiString board = NodePathGet(node);
          TStringList names;
          TZtvObjectInfo* info = z->ObjectInfo;
          if (info && info->OnEnumerate) info->OnEnumerate(this, board, &names);
          else if (info && info->ObjectID == doCompipes) query_.ZavOpenQuerySList(board, "PipeEnumerate", &names);
          else if (info && info->ObjectID == doModules) query_.ZavOpenQuerySList(board, "ZavlModuleEnum", &names);
          node->DeleteChildren();
          for (int i = 0; i < names.Count(); ++i) ChildNodeAdd(node, names.Strings(i), nullptr);
          node->AlphaSort(false);
          z->EnumeratedSet(true);
        }
        break;
      default: break;
    }
    if (allow) allow = node->Count() > 0;
  } catch (const EZtvException& e) {
    allow = false;
    ServerZavDownHandler(node, e.Code);
  }
}

void TZavTreeView::ServerZavsEnumerate(TTreeNode* server) {
  if (SearchLevel == slServers) return;
  TStringList names;
  query_.ZavOpenQuerySList(server->Text(), "ZavEnumerate", &names);
  server->DeleteChildren();
  for (int i = 0; i < names.Count(); ++i) {
    bool add = true;
    if (OnServerZavAddBefore) OnServerZavAddBefore(this, server, names.Strings(i), add);
    if (!add) continue;
    TTreeNode* board = ZavNodeAdd(server, names.Strings(i), nullptr);
    board->SetHasChildren(SearchLevel == slZavObjects);
    if (OnServerZavAddAfter) OnServerZavAddAfter(this, server, board);
  }
  if (names.Count() == 0) DummyZavAdd(server);
  else if (OnServerZavsAdded) OnServerZavsAdded(this, server, &names);
  Ztv(server)->EnumeratedSet(true);
}

void TZavTreeView::Expand(TTreeNode* node) {
  TTreeView::Expand(node);
  if (node->Level() == 1 && OnServerExpanded) OnServerExpanded(this, node);
}

void TZavTreeView::Change(TTreeNode* node) {
  TTreeView::Change(node);
  // The change's description update removes a board or server found gone, the node with it.
  if (node && !Contains(node)) return;
  // A text pipe chosen while the view is open is shown there.
  if (node && node->Level() == 4 && Memo && Memo->Visible() && ATextPipe(node)) {
    actionNode_ = node;
    ComPipeView(this);
  }
}

// The action node may go while its menu's action runs (a server removed and added back).
void TZavTreeView::Delete(TTreeNode* node) {
  if (node == actionNode_) actionNode_ = nullptr;
  TTreeView::Delete(node);
}

void TZavTreeView::Click() {
  TTreeView::Click();
  TTreeNode* node = Selected();
  if (node && node->Level() == 4 && Memo && Memo->Visible() && ATextPipe(node)) {
    actionNode_ = node;
    ComPipeView(this);
  }
}

bool TZavTreeView::ATextPipe(TTreeNode* node) {
  if (!node || NodeObjectIDGet(node->Parent()) != doCompipes) return false;
  try {
    AnsiString attribute = query_.ZavOpenQueryStr(CookedNodePathGet(node), "PipeAttribute");
    std::transform(attribute.begin(), attribute.end(), attribute.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return attribute.find("text") != AnsiString::npos;
  } catch (const Exception&) {
    return false;
  }
}

// ---- servers and boards that stop answering ----------------------------------------------------------------
void TZavTreeView::ServerZavDownHandler(TTreeNode* node, std::uint32_t code) {
  if (code == 1722 || code == 1726 || code == 1727 || code == 0xE2000032) HandleServerDown(node);
  else if (code == 0xE2000002) HandleZavDown(node);
}

// The box is modal: while it is up, other queries of the same server fail too, and the tree
// may be rebuilt under the node. One box per lost server or board, and the node to delete is
// looked up again by its path afterwards.
void TZavTreeView::HandleServerDown(TTreeNode* node) {
  const AnsiString server = ServerNodePathGet(node);
  if (std::find(lostShown_.begin(), lostShown_.end(), server) != lostShown_.end()) return;
  lostShown_.push_back(server);
  try {
    MessageShow("Unable to access " + NodeCompletePathGet(node) +
                ". The target server may be down and will be removed from the browser.");
  } catch (...) {
    lostShown_.erase(std::find(lostShown_.begin(), lostShown_.end(), server));
    throw;
  }
  lostShown_.erase(std::find(lostShown_.begin(), lostShown_.end(), server));
  ServerNodeDelete(ServerNodeGetFromString(server));
}

void TZavTreeView::HandleZavDown(TTreeNode* node) {
  TTreeNode* boardNode = BoardNodeOf(node);
  if (!boardNode) return;
  const AnsiString server = ServerNodePathGet(boardNode), board = NodePathGet(boardNode), name = boardNode->Text();
  if (std::find(lostShown_.begin(), lostShown_.end(), board) != lostShown_.end()) return;
  lostShown_.push_back(board);
  try {
    MessageShow("Unable to access " + NodeCompletePathGet(node) +
                ". The target ZAV may no longer be present and will be removed from the browser.");
  } catch (...) {
    lostShown_.erase(std::find(lostShown_.begin(), lostShown_.end(), board));
    throw;
  }
  lostShown_.erase(std::find(lostShown_.begin(), lostShown_.end(), board));
  // Looked up without expanding anything: that would ask the lost board again.
  if (TTreeNode* serverNode = ServerNodeGetFromString(server))
    for (int i = 0; i < serverNode->Count(); ++i)
      if (serverNode->Item(i)->Text() == name && !IsDummy(serverNode->Item(i))) {
        ZavNodeDelete(serverNode->Item(i));
        break;
      }
}

// ---- search and server add ---------------------------------------------------------------------------------
void TZavTreeView::ZavSearch() {
  try {
    BuildTreeThreadRun();
  } catch (...) {
  }
}

void TZavTreeView::BuildTreeThreadRun() {
  if (searchGuard_.fetch_add(1) + 1 != 0) {
    searchGuard_.fetch_sub(1);
    return;
  }
  ZQThread::TZavSearchThread* thread = nullptr;
  try {
    std::int32_t version = 0;
    if (Zavio32x::ZavHandleQueryInt32(nullptr, "ClientVersion", version) && version >= 413)
      searchHandle_ = Zavio32x::ZavHandleOpen("\\\\$Client", ZavQuery::kQueryOpen);
    thread = new ZQThread::TZavSearchThread(this);
    // The settings are read here, on the window thread, for the thread to use.
    thread->Query = ZQThread::TZavSearchThread::SearchQuery(SearchMethod, UseCached);
    searchThreads_.Add(thread);
    thread->Id = threadIds_.fetch_add(1) + 1;
    if (RootNode()) RootNode()->DeleteChildren();
    SearchStart(this, thread->Id);
    thread->OnTerminate = Method<&TZavTreeView::BuildTreeThreadDone>(this);
    thread->Resume();
    WorkerOwn(thread);
  } catch (...) {
    if (thread && !thread->OnTerminate) {
      searchThreads_.Remove(thread);
      delete thread;
    }
    SearchHandleClose();
    searchGuard_.fetch_sub(1);
    throw;
  }
}

void TZavTreeView::BuildTreeThreadDone(TObject* sender) {
  auto* thread = static_cast<ZQThread::TZtvThread*>(sender);
  SearchDone(this, thread->Id);
  searchThreads_.Remove(thread);
  DummyServerAdd();
  searchGuard_.fetch_sub(1);
  if (Parent() && RootNode()) RootNode()->Expand(false);
}

void TZavTreeView::DummyZavSearch() {
  if (searchGuard_.fetch_add(1) + 1 == 0) {
    try {
      SearchStart(this, 0);
      DummyServerAdd();
      SearchDone(this, 0);
    } catch (...) {
    }
  }
  searchGuard_.fetch_sub(1);
}

void TZavTreeView::SearchHandleClose() {
  HZAV handle = searchHandle_.exchange(nullptr);
  if (!handle) return;
  try {
    Zavio32x::ZavHandleClose(handle);
  } catch (...) {
  }
}

void TZavTreeView::ZavSearchAbort() { SearchHandleClose(); }

void TZavTreeView::SearchStart(TObject*, int id) {
  if (UseProgressBar) {
    delete progressBar_;
    progressBar_ = new TProgressBar(this);
    progressBar_->SetParent(this);
    progressBar_->SetHeight(PbHeight);
    progressBar_->SetAlign(alBottom);
    progressBar_->SetColor(PbColor);
    progressBar_->SetRange(2, 98);
    progressTimer_->SetEnabled(true);
  }
  savedCursor_ = Cursor();
  SetCursor(crHourGlass);
  if (OnSearchStart) OnSearchStart(this, id);
}

void TZavTreeView::SearchDone(TObject*, int id) {
  SearchHandleClose();
  progressTimer_->SetEnabled(false);
  delete progressBar_;
  progressBar_ = nullptr;
  SetCursor(savedCursor_);
  if (OnSearchDone) OnSearchDone(this, id);
}

void TZavTreeView::ProgressTimer(TObject*) {
  if (!progressBar_) return;
  int next = progressBar_->Position() + 1;
  progressBar_->SetPosition(next > progressBar_->Max() ? progressBar_->Min() : next);
}

void TZavTreeView::ServerAddStart(TObject*, const AnsiString& path, int id) {
  if (OnServerAddStart) OnServerAddStart(this, path, id);
}

void TZavTreeView::ServerAddDone(TObject*, const AnsiString& path, bool success, int id) {
  if (OnServerAddDone) OnServerAddDone(this, path, success, id);
}

TThread* TZavTreeView::ServerAdd(const AnsiString& path, TNotifyEvent callback) {
  return DoServerAdd(path, 0, callback);
}

TThread* TZavTreeView::DoServerAdd(const AnsiString& path, int timeBudgetMs, TNotifyEvent callback) {
  try {
    if (path.empty()) return nullptr;
    if (ServerNodeGetFromString(ServerNameGet(path))) {
      SelectedNodeSet(path);
      if (callback) callback(nullptr);
      return nullptr;
    }
    auto* thread = new ZQThread::TServerAddThread(this, callback, path, timeBudgetMs);
    addThreads_.Add(thread);
    thread->Id = threadIds_.fetch_add(1) + 1;
    ServerAddStart(this, path, thread->Id);
    thread->OnTerminate = Method<&TZavTreeView::ServerAddThreadDone>(this);
    thread->Resume();
    WorkerOwn(thread);
    return thread;
  } catch (...) {
    return nullptr;
  }
}

void TZavTreeView::ServerAddThreadDone(TObject* sender) {
  auto* thread = static_cast<ZQThread::TServerAddThread*>(sender);
  ServerAddDone(this, thread->Path, thread->ReturnValue == 0, thread->Id);
  addThreads_.Remove(thread);
  if (thread->Callback) thread->Callback(thread);
}

void TZavTreeView::AbortAllThreads() {
  searchThreads_.AbortAllThreads();
  addThreads_.AbortAllThreads();
}

// ---- action menus ------------------------------------------------------------------------------------------
TPopupMenu* TZavTreeView::GetPopupMenu() {
  if (PopupMenu()) return PopupMenu();
  if (!actionMenu_) {
    actionMenu_ = new TPopupMenu(this);
    actionMenu_->Items()->SubMenuImages = images_;
    actionMenu_->AutoPopup = false;
  }
  return actionMenu_;
}

void TZavTreeView::DoContextPopup(TPoint mousePos, bool& handled) {
  TTreeView::DoContextPopup(mousePos, handled);
  if (handled) return;
  TPoint at = mousePos;
  if (mousePos.x < 0) {
    // From the keyboard: at the selected node, below its text.
    const TRect node = Selected() ? Selected()->DisplayRect() : TRect{};
    at = node.Right > node.Left ? TPoint{node.Left + 16, node.Bottom} : TPoint{0, 0};
  }
  ActionContextPopup(ClientToScreen(at), handled);
}

void TZavTreeView::ActionContextPopup(TPoint mousePos, bool& handled) {
  TTreeNode* node = Selected();
  if (!node || IsDummy(node)) return;
  actionNode_ = node;
  TPopupMenu* menu = GetPopupMenu();
  if (OnMenuPopup) OnMenuPopup(this, node, mousePos, menu, handled);
  if (handled) return;
  if (ActionMenuFill(menu)) {
    menu->PopupComponent = this;
    menu->Popup(mousePos.x, mousePos.y);
    handled = true;
  }
}

bool TZavTreeView::ActionMenuFill(TPopupMenu* menu) {
  TTreeNode* node = actionNode_;
  if (!Contains(node)) return false;
  if (node->Level() == 1) {
    ServerControlMenuSetup(menu);
    return true;
  }
  if (node->Level() == 3 && NodeObjectIDGet(node) == doCompipes) {
    CompipeMenuSetup(menu, true);
    return true;
  }
  if (node->Level() == 4 && NodeObjectIDGet(node) == doCompipes) {
    CompipeMenuSetup(menu, false);
    return true;
  }
  return false;
}

TMenuItem* TZavTreeView::MenuItemAdd(TMenuItem* parent, const char* caption, int image, TNotifyEvent click) {
  auto* item = new TMenuItem(parent);
  item->Caption = caption;
  item->ImageIndex = image;
  item->AutoHotkeys = maManual;
  item->OnClick = click;
  parent->Add(item);
  return item;
}

void TZavTreeView::ServerControlMenuSetup(TPopupMenu* menu) {
  TMenuItem* items = menu->Items();
  items->Clear();
  MenuItemAdd(items, "R&eorder ZAV default names", 0, Method<&TZavTreeView::ServerDefaultConfigRestore>(this));
  MenuItemAdd(items, "&Restart the ZAV service", 0, Method<&TZavTreeView::ServiceRestart>(this));
  TMenuItem* more = MenuItemAdd(items, "&More...", 0, {});
  MenuItemAdd(more, "&Shutdown the server", 0, Method<&TZavTreeView::ServerShutdown>(this));
  MenuItemAdd(more, "&Force the server to shutdown", 0, Method<&TZavTreeView::ForceServerShutdown>(this));
  MenuItemAdd(more, "Re&boot the server", 0, Method<&TZavTreeView::ServerReboot>(this));
  MenuItemAdd(more, "F&orce the server to reboot", 0, Method<&TZavTreeView::ForceServerReboot>(this));
}

void TZavTreeView::CompipeMenuSetup(TPopupMenu* menu, bool group) {
  TMenuItem* items = menu->Items();
  items->Clear();
  if (group) {
    MenuItemAdd(items, "&Create comm pipes", 2, Method<&TZavTreeView::ComPipeCreate>(this));
    return;
  }
  TTreeNode* node = actionNode_;
  if (PipeView && ATextPipe(node)) {
    bool shown = Memo && Memo->Visible() && ::strcasecmp(Memo->ObjectName.c_str(), CookedNodePathGet(node).c_str()) == 0;
    TMenuItem* view = MenuItemAdd(items, "&View", -1,
                                  shown ? Method<&TZavTreeView::ComPipeViewClose>(this)
                                        : Method<&TZavTreeView::ComPipeView>(this));
    view->Checked = shown;
  }
  TMenuItem* del = MenuItemAdd(items, "&Delete", 2, Method<&TZavTreeView::ComPipeDelete>(this));
  del->Enabled = PipeDeletable(node);
}

bool TZavTreeView::PipeDeletable(TTreeNode* node) {
  return Contains(node) && !IsDummy(node) && node->Level() == 4 && NodeObjectIDGet(node) == doCompipes &&
         ::strcasecmp(node->Text().c_str(), "$SysIn") != 0 && ::strcasecmp(node->Text().c_str(), "$SysOut") != 0;
}

void TZavTreeView::KeyDown(WORD& key, TShiftState shift) {
  TTreeView::KeyDown(key, shift);
  if (key != VK_DELETE || !shift.Empty() || IsEditing() || !PipeDeletable(Selected())) return;
  key = 0;
  actionNode_ = Selected();
  ComPipeDelete(this);
}

// ---- server control ----------------------------------------------------------------------------------------
void TZavTreeView::MessageShow(const AnsiString& text) { ShowMessage(text); }

int TZavTreeView::ConfirmAsk(const AnsiString& caption, const AnsiString& question) {
  auto* confirm = new Cfform::TZtvConfirm(this);
  confirm->SetCaption(caption);
  confirm->SetLabel(question);
  int result = confirm->ShowModal();
  confirm->Free();
  return result;
}

bool TZavTreeView::CpSpecAsk(TStrings* defined, AnsiString& spec, bool again) {
  if (!again || !cpSpec_) {
    if (cpSpec_) cpSpec_->Free();
    cpSpec_ = new Compfm::TCpSpec(this);
    cpSpec_->DefinedPipesSet(defined);
  }
  bool ok = cpSpec_->ShowModal() == mrOk;
  spec = cpSpec_->CpSpec;
  return ok;
}

bool TZavTreeView::Confirmed(const AnsiString& caption, const AnsiString& question) {
  return Contains(actionNode_) && ConfirmAsk(caption, question) == mrYes;
}

AnsiString TZavTreeView::LastErrorText() {
  char text[256] = "";
  try {
    Zavio32x::ZavLastErrorTextGet(text, sizeof text);
  } catch (const Exception& e) {
    return e.Message;
  }
  return text;
}

void TZavTreeView::ServerControlSend(const AnsiString& command, const AnsiString& failure, bool deleteOnSuccess) {
  AnsiString path = NodePathGet(actionNode_);
  try {
    if (Zavio32x::ZavServerControl(path.c_str(), command.c_str())) {
      if (deleteOnSuccess) ServerDelete(path);
      else ZavSearch();
      return;
    }
    MessageShow(failure + "\"" + path + "\" - " + LastErrorText());
  } catch (const Exception& e) {
    MessageShow(failure + "\"" + path + "\" - " + e.Message);
  }
}

void TZavTreeView::DoServerShutdown(bool force) {
  ServerControlSend(force ? "ServerShutdown [force=true]" : "ServerShutdown", "Unable to shutdown the server ", true);
}

void TZavTreeView::DoServerReboot(bool force) {
  ServerControlSend(force ? "ServerReboot [force=true]" : "ServerReboot", "Unable to reboot the server ", true);
}

void TZavTreeView::DoServerDefaultConfigRestore() {
  ServerControlSend("ServerConfigRestore", "Unable to reorder default ZAV names ", false);
}

void TZavTreeView::ServerShutdown(TObject*) {
  if (Confirmed("Server Shutdown Window", "Are you sure you want to shutdown " + ActionPathQuoted() + "?"))
    DoServerShutdown(false);
}

void TZavTreeView::ForceServerShutdown(TObject*) {
  if (Confirmed("Server Shutdown Window", "Are you sure you want to force " + ActionPathQuoted() +
                                              " to shutdown? Programs on the server may lose data."))
    DoServerShutdown(true);
}

void TZavTreeView::ServerReboot(TObject*) {
  if (Confirmed("Server Reboot Window", "Are you sure you want to reboot " + ActionPathQuoted() + "?"))
    DoServerReboot(false);
}

void TZavTreeView::ForceServerReboot(TObject*) {
  if (Confirmed("Server Reboot Window", "Are you sure you want to force " + ActionPathQuoted() +
                                            " to reboot? Programs on the server may lose data."))
    DoServerReboot(true);
}

void TZavTreeView::ServerDefaultConfigRestore(TObject*) {
  if (Confirmed("Reorder Default ZAV Names",
                "Are you sure you want to force " + ActionPathQuoted() + " to reorder default ZAV names?"))
    DoServerDefaultConfigRestore();
}

void TZavTreeView::ServiceRestart(TObject*) {
  if (!Confirmed("Service Restart Window",
                 "Are you sure you want to restart the ZAV service on " + ActionPathQuoted() + "?"))
    return;
  AnsiString path = NodePathGet(actionNode_);
  try {
    if (!Zavio32x::ZavServerControl(path.c_str(), "ServiceRestart [timeout=0]") && GetLastError() != kTimeout) {
      MessageShow("Unable to restart the service on \"" + path + "\" - " + LastErrorText());
      return;
    }
  } catch (const Exception& e) {
    MessageShow("Unable to restart the service on \"" + path + "\" - " + e.Message);
    return;
  }
  // Whether it answered or not yet, the server comes back once it answers again.
  ServerDelete(path);
  DoServerAdd(path, 60000, {});
}

// ---- communication pipes -----------------------------------------------------------------------------------
void TZavTreeView::ComPipeCreate(TObject*) {
  TTreeNode* group = actionNode_;
  if (!Contains(group)) return;
  // A specification the server refuses brings its dialog back as it was typed, for a correction.
  constexpr std::uint32_t kParametersRefused = 0xE2000014u;
  struct DialogRelease {
    Compfm::TCpSpec*& dialog;
    ~DialogRelease() {
      if (dialog) dialog->Free();
      dialog = nullptr;
    }
  } release{cpSpec_};
  TStringList defined;
  for (bool again = false;; again = true) {
    try {
      AnsiString spec;
      AnsiString board = CookedNodePathGet(group);
      if (!again) query_.ZavOpenQuerySList(board, "PipeEnumerate", &defined);
      if (!CpSpecAsk(&defined, spec, again)) return;
      if (!Zavio32x::ZavComPipeCreate((board + "\\" + spec).c_str())) throw EZtvException(GetLastError(), "");
      if (Contains(group) && Ztv(group)->EnumeratedGet()) {
        ChildNodeAdd(group, spec.substr(0, spec.find(' ')), nullptr);
        group->AlphaSort(false);
      }
      return;
    } catch (const Exception& e) {
      const auto* failure = dynamic_cast<const EZtvException*>(&e);
      const bool refused = failure && failure->Code == kParametersRefused;
      MessageShow("Com pipe creation failed - " + (failure ? LastErrorText() : e.Message));
      if (!refused || !Contains(group)) return;
    }
  }
}

void TZavTreeView::ComPipeDelete(TObject*) {
  TTreeNode* node = actionNode_;
  if (!Contains(node)) return;
  AnsiString path = NodePathGet(node);
  if (!Confirmed("Com Pipe Deletion Window", "Are you sure you want to delete " + path + "?")) return;
  try {
    if (Zavio32x::ZavComPipeDelete(path.c_str())) {
      if (Contains(node)) node->Delete();
      return;
    }
    std::uint32_t code = GetLastError();
    AnsiString text = LastErrorText();
    if (code == 1722) ServerDelete(ServerNodePathGet(node));
    MessageShow("Unable to delete " + path + " - " + text);
  } catch (const Exception& e) {
    MessageShow("Unable to delete " + path + " - " + e.Message);
  }
}

}  // namespace ZBrowser
