// The browser's workers: the server search and the adding of one server. They reach the
// tree only through calls synchronised onto the window thread.
#pragma once

#include <common/ZBrowser.h>

namespace ZQThread {

using namespace vcl;
using ZBrowser::TZavTreeView;

// Created suspended and freed by its tree once it has ended. Its done handler runs on the
// window thread and is read there, so the tree can detach it safely.
class TZtvThread : public TThread {
 public:
  explicit TZtvThread(TZavTreeView* tree);
  TZavTreeView* Tree() const { return tree_; }
  int Id = 0;

 protected:
  void DoTerminate() override;

 private:
  void CallDone();
  TZavTreeView* tree_;
};

class TZavSearchThread : public TZtvThread {
 public:
  using TZtvThread::TZtvThread;
  // The query the search runs, by the tree's transport and cache settings.
  static AnsiString SearchQuery(ZBrowser::TSearchMethod method, bool useCached);
  AnsiString Query;

 protected:
  void Execute() override;
};

class TServerAddThread : public TZtvThread {
 public:
  TServerAddThread(TZavTreeView* tree, TNotifyEvent callback, const AnsiString& path, int timeBudgetMs);
  int TimeBudget;
  AnsiString Path;
  TNotifyEvent Callback;

 protected:
  void Execute() override;
};

// Work a thread hands to the window thread.
class TSynchronizeHandler : public TObject {
 public:
  TSynchronizeHandler(TZavTreeView* tree, TThread* thread) : Tree(tree), Thread(thread) {}
  virtual void DoAction() = 0;
  TZavTreeView* Tree;
  TThread* Thread;
};

// Adds a server node unless the tree has one of the name.
class TServerAdd : public TSynchronizeHandler {
 public:
  TServerAdd(TZavTreeView* tree, TThread* thread, const AnsiString& name)
      : TSynchronizeHandler(tree, thread), ServerName(name) {}
  void DoAction() override;
  AnsiString ServerName;
};

}  // namespace ZQThread
