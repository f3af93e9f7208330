#include <common/ZQThread.h>

#include <chrono>
#include <thread>

namespace ZQThread {

TZtvThread::TZtvThread(TZavTreeView* tree) : TThread(true), tree_(tree) {}

void TZtvThread::DoTerminate() { Synchronize(Method<&TZtvThread::CallDone>(this)); }

void TZtvThread::CallDone() {
  if (OnTerminate) OnTerminate(this);
}

AnsiString TZavSearchThread::SearchQuery(ZBrowser::TSearchMethod method, bool useCached) {
  const char* sequence = "ncacn_np";
  switch (method) {
    case ZBrowser::smLocal: sequence = "ncalrpc"; break;
    case ZBrowser::smTcpIp: sequence = "ncacn_ip_tcp"; break;
    case ZBrowser::smNetBeui: sequence = "ncacn_nb_nb"; break;
    case ZBrowser::smSpxIpx: sequence = "ncacn_spx"; break;
    case ZBrowser::smAll: sequence = "*"; break;
    default: break;
  }
  AnsiString query = AnsiString("ServerEnumerate [transport=") + sequence + "]";
  if (!useCached) query += " [nocache=true]";
  return query;
}

void TZavSearchThread::Execute() {
  if (Terminated()) return;
  TStringList names;
  try {
    Tree()->Query()->ZavQuerySList(Tree()->SearchHandle(), Query, &names);
  } catch (...) {
    // an aborted or failed search keeps what the list holds
  }
  for (int i = 0; i < names.Count() && !Terminated(); ++i) {
    TServerAdd add(Tree(), this, names.Strings(i));
    Synchronize(Method<&TServerAdd::DoAction>(&add));
  }
}

TServerAddThread::TServerAddThread(TZavTreeView* tree, TNotifyEvent callback, const AnsiString& path, int timeBudgetMs)
    : TZtvThread(tree), TimeBudget(timeBudgetMs), Path(ZBrowser::TrimBlanks(path)), Callback(callback) {}

void TServerAddThread::Execute() {
  ReturnValue = 1;
  AnsiString name = ZBrowser::ServerNameGet(Path);
  HZAV handle = Zavio32x::ZavHandleOpen(name.c_str(), ZavQuery::kQueryOpen);
  while (!handle && TimeBudget > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    TimeBudget = TimeBudget > 60 ? TimeBudget - 60 : 0;
    if (Terminated()) return;
    handle = Zavio32x::ZavHandleOpen(name.c_str(), ZavQuery::kQueryOpen);
  }
  if (!handle) return;
  Zavio32x::ZavHandleClose(handle);
  if (Terminated()) return;
  TServerAdd add(Tree(), this, name);
  Synchronize(Method<&TServerAdd::DoAction>(&add));
  ReturnValue = 0;
}

void TServerAdd::DoAction() {
  try {
    if (Tree->Destroying()) {
      Thread->Terminate();
      return;
    }
    if (Tree->ServerNodeGetFromString(ServerName)) return;
    if (TTreeNode* node = Tree->ServerNodeAdd(ServerName, nullptr))
      node->SetHasChildren(Tree->SearchLevel != ZBrowser::slServers);
  } catch (...) {
  }
}

}  // namespace ZQThread
