// The browser tree: the servers zavio32 can reach, their boards, and below each board its
// object groups (communication pipes, on-board modules ...). Servers are found by a search
// thread and added by server-add threads; boards, pipes and modules are enumerated when a
// node is expanded.
#pragma once

#include <common/ZavQuery.h>

#include <vcl/ComCtrls.h>
#include <vcl/ExtCtrls.h>
#include <vcl/ImgList.h>
#include <vcl/Menus.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ZtvMemo {
class TViewMemo;
class TZtvMemo;
}  // namespace ZtvMemo
namespace Compfm {
class TCpSpec;
}  // namespace Compfm

namespace ZQThread {
class TZtvThread;
}

namespace ZBrowser {

using namespace vcl;
using ZavQuery::EZtvException;
using ZavQuery::TZavQuery;

enum TZtvObjectID {
  doUnknown,
  doCompipes,
  doUserpipes,
  doModules,
  doConstants,
  doVariables,
  doVectors,
  doStrings,
  doProcedures,
  doCommands,
  doEventLogs
};
enum TSearchLevel { slServers, slZavs, slZavObjects };
enum TSearchMethod { smDefault, smLocal, smNamedPipe, smTcpIp, smNetBeui, smSpxIpx, smAll };

// (Sender, board path, list to fill)
using TZtvObjectEnumerateEvent = TEvent<void(TObject*, const AnsiString&, TStringList*)>;

// One object group below a board.
class TZtvObjectInfo : public TPersistent {
 public:
  AnsiString Name;
  int ImageIndex = 1;
  TZtvObjectID ObjectID = doUnknown;
  bool Active = true;
  TZtvObjectEnumerateEvent OnEnumerate;
};

// The object groups of a tree, owned by it.
class TZavObjectGroups : public TPersistent {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  TZtvObjectInfo* GetItem(int i) const { return items_.at(static_cast<std::size_t>(i)).get(); }
  void SetItem(int i, TZtvObjectInfo* value);
  TZtvObjectInfo* AddItem(const AnsiString& name, TZtvObjectID id, bool active, int imageIndex);
  void Clear() { items_.clear(); }

 private:
  std::vector<std::unique_ptr<TZtvObjectInfo>> items_;
};

class TZtvTreeNode : public TTreeNode {
 public:
  using TTreeNode::TTreeNode;
  TZtvObjectInfo* ObjectInfo = nullptr;
  bool EnumeratedGet() const { return flags_ & 1; }
  void EnumeratedSet(bool v) { flags_ = v ? flags_ | 1 : flags_ & ~1u; }
  bool IsDummyNodeGet() const { return flags_ & 8; }
  void IsDummyNodeSet(bool v) { flags_ = v ? flags_ | 8 : flags_ & ~8u; }
  // True only for the first of nested locks.
  bool ExpandingLock() { return expanding_.fetch_add(1) + 1 == 1; }
  void ExpandingUnlock() {
    if (expanding_.fetch_sub(1) - 1 == -1) expanding_.fetch_add(1);
  }

 private:
  std::uint32_t flags_ = 0;
  std::atomic<std::int32_t> expanding_{0};
};

class TZavTreeView;

// A locked list of the tree's running workers.
class TServerAddThreadList {
 public:
  explicit TServerAddThreadList(TZavTreeView* tree) : tree_(tree) {}
  ~TServerAddThreadList() { AbortAllThreads(); }
  void Add(ZQThread::TZtvThread* thread);
  void Remove(ZQThread::TZtvThread* thread);
  int CountGet();
  // Takes every thread off the list, detaches its done handler and tells it to end.
  void AbortAllThreads();
  TZavTreeView* Tree() const { return tree_; }

 private:
  TZavTreeView* tree_;
  std::mutex lock_;
  std::vector<ZQThread::TZtvThread*> threads_;
};

using TZtvServerSearchStartEvent = TEvent<void(TObject*, int)>;
using TZtvServerSearchDoneEvent = TEvent<void(TObject*, int)>;
using TZtvServerAddStartEvent = TEvent<void(TObject*, const AnsiString&, int)>;
using TZtvServerAddDoneEvent = TEvent<void(TObject*, const AnsiString&, bool, int)>;
using TZtvServerZavAddBeforeEvent = TEvent<void(TObject*, TTreeNode*, const AnsiString&, bool&)>;
using TZtvServerZavAddAfterEvent = TEvent<void(TObject*, TTreeNode*, TTreeNode*)>;
using TZtvServerZavsAddedEvent = TEvent<void(TObject*, TTreeNode*, TStrings*)>;
using TZtvServerExpandedEvent = TEvent<void(TObject*, TTreeNode*)>;
using TZtvServerExpandingEvent = TEvent<void(TObject*, TTreeNode*, bool&)>;
using TZtvMenuPopupEvent = TEvent<void(TObject*, TTreeNode*, TPoint, TPopupMenu*, bool&)>;
using TMemoCreateEvent = TEvent<void(TObject*, ZtvMemo::TZtvMemo*)>;
using TMemoOpenEvent = TEvent<void(TObject*, ZtvMemo::TZtvMemo*)>;

// The text without blanks and control characters at either end.
AnsiString TrimBlanks(const AnsiString& text);
// Component Index of a path: 1 the \\SERVER part, then board, group and object.
AnsiString ExtractComponentName(const AnsiString& path, int index);
inline AnsiString ServerNameGet(const AnsiString& path) { return ExtractComponentName(path, 1); }
inline AnsiString ZavNameGet(const AnsiString& path) { return ExtractComponentName(path, 2); }
inline AnsiString GroupNameGet(const AnsiString& path) { return ExtractComponentName(path, 3); }
inline AnsiString ObjectNameGet(const AnsiString& path) { return ExtractComponentName(path, 4); }
// Whether the local service runs; an unanswered query counts as running.
bool LocalServerRunningGet();
// Whether a code means the server is not there.
inline bool ServerDownError(std::uint32_t code) { return code == 1722; }
void RegisterOnPage(const AnsiString& page);

class TZavTreeView : public TTreeView {
 public:
  explicit TZavTreeView(TComponent* owner);
  ~TZavTreeView() override;

  TSearchLevel SearchLevel = slZavObjects;
  TSearchMethod SearchMethod = smDefault;
  bool AutoSearch = true;
  bool UseProgressBar = false;
  int PbHeight = 16;
  int PbBorderWidth = 1;
  TColor PbColor = clBtnFace;
  bool UseCached = true;
  TZavObjectGroups* ZavGroups() const { return groups_.get(); }
  void ZavGroupsSet(TZavObjectGroups* groups);
  ZtvMemo::TViewMemo* Memo = nullptr;
  int PipeViewUpdateRate = 1000;
  bool PipeView = false;

  TZtvServerSearchStartEvent OnSearchStart;
  TZtvServerSearchDoneEvent OnSearchDone;
  TZtvServerAddStartEvent OnServerAddStart;
  TZtvServerAddDoneEvent OnServerAddDone;
  TZtvServerZavAddBeforeEvent OnServerZavAddBefore;
  TZtvServerZavAddAfterEvent OnServerZavAddAfter;
  TZtvServerZavsAddedEvent OnServerZavsAdded;
  TZtvServerExpandedEvent OnServerExpanded;
  TZtvServerExpandingEvent OnServerExpanding;
  TZtvMenuPopupEvent OnMenuPopup;
  TTVExpandingEvent OnExpandingZtv;  // the published OnExpanding, asked before the tree's own handling
  TMemoCreateEvent OnMemoCreate;
  TMemoOpenEvent OnMemoOpen;

  virtual void SearchStart(TObject* sender, int id);
  virtual void SearchDone(TObject* sender, int id);
  virtual void ServerAddStart(TObject* sender, const AnsiString& path, int id);
  virtual void ServerAddDone(TObject* sender, const AnsiString& path, bool success, int id);
  virtual void ZavSearch();
  virtual void ZavSearchAbort();
  virtual TThread* ServerAdd(const AnsiString& path, TNotifyEvent callback);
  virtual void ServerDelete(const AnsiString& path);
  virtual AnsiString NodePathGet(TTreeNode* node);

  void Loaded() override;
  TZtvTreeNode* SelectedNodeGet() const { return static_cast<TZtvTreeNode*>(Selected()); }
  void SelectedNodeSet(const AnsiString& path);
  TTreeNode* NodeGetFromString(const AnsiString& path, bool& exact);
  AnsiString CookedNodePathGet(TTreeNode* node);
  AnsiString NodeCompletePathGet(TTreeNode* node);
  AnsiString ServerNodePathGet(TTreeNode* node);
  TZtvObjectID NodeObjectIDGet(TTreeNode* node);
  TTreeNode* ServerNodeGetFromString(const AnsiString& name);
  int ServerAddThreadCount() { return addThreads_.CountGet(); }
  void AbortAllThreads();
  void ActionContextPopup(TPoint mousePos, bool& handled);
  // Fills the menu for the action node by its level; false when the level has none.
  bool ActionMenuFill(TPopupMenu* menu);
  TThread* DoServerAdd(const AnsiString& path, int timeBudgetMs, TNotifyEvent callback);
  TZtvObjectInfo* ZavGroupInfoGet(int i) const;
  TZavQuery* Query() { return &query_; }
  TTreeNode* RootNode() const { return TopCount() ? Top(0) : nullptr; }
  TPopupMenu* ActionMenu() const { return actionMenu_; }
  TTreeNode* ActionNode() const { return actionNode_; }
  bool Destroying() const { return destroying_; }
  HZAV SearchHandle() const { return searchHandle_.load(); }
  TProgressBar* ProgressBar() const { return progressBar_; }

  // The node handlers the pages and dialogs reach.
  void ServerZavDownHandler(TTreeNode* node, std::uint32_t code);
  bool ATextPipe(TTreeNode* node);
  TTreeNode* ServerNodeAdd(const AnsiString& name, TZtvObjectInfo* info);
  void ServerZavsEnumerate(TTreeNode* server);
  void ComPipeView(TObject* sender);
  void ComPipeViewClose(TObject* sender);

  // Menu actions on the action node.
  void ServerShutdown(TObject*);
  void ForceServerShutdown(TObject*);
  void ServerReboot(TObject*);
  void ForceServerReboot(TObject*);
  void ServerDefaultConfigRestore(TObject*);
  void ServiceRestart(TObject*);
  void ComPipeCreate(TObject*);
  void ComPipeDelete(TObject*);


 protected:
  void CreateWnd() override;
  TTreeNode* CreateNode() override;
  bool CanExpand(TTreeNode* node) override;
  void Expand(TTreeNode* node) override;
  void Change(TTreeNode* node) override;
  void Delete(TTreeNode* node) override;
  void Click() override;
  // Delete on a pipe does what the pipe's menu item Delete does.
  void KeyDown(WORD& key, TShiftState shift) override;
  void DoContextPopup(TPoint mousePos, bool& handled) override;
  TPopupMenu* GetPopupMenu() override;
  // The message boxes and dialogs of the tree's actions; a test may answer them.
  virtual void MessageShow(const AnsiString& text);
  virtual int ConfirmAsk(const AnsiString& caption, const AnsiString& question);
  // Shows the pipe specification dialog for the defined pipes; false when cancelled. Again
  // (after the server refused the last specification) shows the same dialog as it was left.
  virtual bool CpSpecAsk(TStrings* defined, AnsiString& spec, bool again);

 private:
  friend class ZQThread::TZtvThread;
  void ZtvOnExpanding(TObject* sender, TTreeNode* node, bool& allow);
  // A pipe node the Delete action may remove (the system pipes stay).
  bool PipeDeletable(TTreeNode* node);
  Compfm::TCpSpec* cpSpec_ = nullptr;  // the pipe specification dialog while a creation asks
  TTreeNode* ChildNodeAdd(TTreeNode* parent, const AnsiString& text, TZtvObjectInfo* info);
  void NodeImageSet(TTreeNode* node);
  TTreeNode* ZavNodeAdd(TTreeNode* server, const AnsiString& name, TZtvObjectInfo* info);
  void ServerNodeDelete(TTreeNode* node);
  void ZavNodeDelete(TTreeNode* node);
  void DummyServerAdd();
  void DummyZavAdd(TTreeNode* server);
  void DummyDelete(TTreeNode* parent);
  void DummyZavSearch();
  void BuildTreeThreadRun();
  void BuildTreeThreadDone(TObject* sender);
  void ServerAddThreadDone(TObject* sender);
  void SearchHandleClose();
  void ProgressTimer(TObject*);
  // The workers are the tree's until they have ended: ended ones are freed, and the destructor
  // waits for the rest.
  void WorkerOwn(ZQThread::TZtvThread* thread);
  void WorkersReap();
  void HandleServerDown(TTreeNode* node);
  void HandleZavDown(TTreeNode* node);
  TTreeNode* BoardNodeOf(TTreeNode* node);
  void ServerControlMenuSetup(TPopupMenu* menu);
  void CompipeMenuSetup(TPopupMenu* menu, bool group);
  TMenuItem* MenuItemAdd(TMenuItem* parent, const char* caption, int image, TNotifyEvent click);
  void DoServerShutdown(bool force);
  void DoServerReboot(bool force);
  void ServerControlSend(const AnsiString& command, const AnsiString& failure, bool deleteOnSuccess);
  void DoServerDefaultConfigRestore();
  bool Confirmed(const AnsiString& caption, const AnsiString& question);
  AnsiString LastErrorText();
  AnsiString ActionPathQuoted() { return "\"" + NodePathGet(actionNode_) + "\""; }

  TZavQuery query_;
  std::atomic<HZAV> searchHandle_{nullptr};
  TServerAddThreadList searchThreads_;
  TServerAddThreadList addThreads_;
  std::atomic<std::int32_t> searchGuard_{-1};
  std::atomic<std::int32_t> threadIds_{0};
  std::vector<ZQThread::TZtvThread*> workers_;
  std::unique_ptr<TZavObjectGroups> groups_;
  TImageList* images_;
  TTreeNode* actionNode_ = nullptr;
  std::vector<AnsiString> lostShown_;  // servers and boards whose lost box is up
  TCursor savedCursor_ = crDefault;
  TProgressBar* progressBar_ = nullptr;
  TTimer* progressTimer_;
  TPopupMenu* actionMenu_ = nullptr;
  bool allowEnumerate_ = true;
  bool allowExpand_ = true;
  bool destroying_ = false;
  bool localServerRunning_;
};

// The pipe view's refreshes: the whole text, an update from the position read so far, the
// check for new data (0 nothing, 1 new data, 2 the stream restarted) and the restart mark.
void MemoRefreshHandler(ZtvMemo::TViewMemo* view, TZavTreeView* tree);
void MemoChangeHandler(ZtvMemo::TViewMemo* view, TZavTreeView* tree, bool update);
int MemoUpdateCheck(ZtvMemo::TViewMemo* view);
void MemoUpdateHandler(ZtvMemo::TViewMemo* view);
void MemoRestartingHandler(ZtvMemo::TViewMemo* view);

}  // namespace ZBrowser
