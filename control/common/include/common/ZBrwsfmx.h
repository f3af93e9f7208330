// The browse frame: the browser tree with description lines for the selected node, a status
// line and progress bar while searches and server additions run, a find box that adds a typed
// server, an action button, the transport and cache choices, and Refresh/Abort.
#pragma once

#include <common/ZBrowser.h>

#include <qvcl/QStdCtrl.h>

#include <vcl/Buttons.h>
#include <vcl/Forms.h>
#include <vcl/StdCtrls.h>

#include <utility>
#include <vector>

namespace ZBrwsfmx {

using namespace vcl;
using ZBrowser::TZavTreeView;

// The eight description labels: LbConfig1..4, then LbDes1..4.
struct TDescriptionLines {
  int Count = 8;
  TLabel* const* Labels = nullptr;
};

using TTreeViewChangeEvent = TEvent<void(TObject*, TZavTreeView*, TTreeNode*, bool&)>;
using TDescriptionUpdateEvent = TEvent<void(TObject*, TZavTreeView*, TTreeNode*, const TDescriptionLines&, bool&)>;

// The server part of a typed name as a path: "\\" added where missing, this PC as "\\.".
AnsiString UNCServerNameGet(const AnsiString& text);

class TZavBrowseFrameX : public TFrame {
 public:
  explicit TZavBrowseFrameX(TComponent* owner);
  ~TZavBrowseFrameX() override;
  void BeforeDestruction() override;
  void Loaded() override;

  TGroupBox* GroupBox;
  TZavTreeView* ZavTreeView;
  TPanel* BottomPanel;
  TGroupBox* DescriptionBox;
  TPanel* DescPanel;
  TLabel* LbConfig[4];
  TLabel* LbDes[4];
  TProgressBar* SearchProgressBar;
  TLabel* FindServerLb;
  qvcl::TEditQVCL* FindServerEdit;
  TSpeedButton* ActionBtn;
  TLabel* SearchLb;
  TComboBox* TransportBox;
  TButton* RefreshBtn;
  TCheckBox* CachedCheckBox;
  TTimer* SearchTimer;

  void SearchMethodSet(ZBrowser::TSearchMethod method);
  void CaptionSet(const AnsiString& caption) { GroupBox->SetCaption(caption); }

  TEvent<void(TObject*, int)> OnSearchStart;
  TEvent<void(TObject*, int)> OnSearchDone;
  TEvent<void(TObject*, const AnsiString&, int)> OnServerAddStart;
  TEvent<void(TObject*, const AnsiString&, bool, int)> OnServerAddDone;
  TTreeViewChangeEvent OnTreeViewChange;
  TDescriptionUpdateEvent OnDescriptionUpdate;
  ZBrowser::TMemoCreateEvent OnMemoCreate;
  ZBrowser::TMemoOpenEvent OnMemoOpen;
  TEvent<void()> OnTreeViewClick;

  virtual void Closing();
  bool ProgressBarUserAdd(int id, const AnsiString& text);
  bool ProgressBarUserRemove(int id);
  void DescriptionClear();
  void DescriptionConfigure(TStrings* lines);
  void DescriptionBlockUpdate(TTreeNode* node);
  AnsiString ModuleVersionInfoQuery(const AnsiString& zavPath, const AnsiString& module, const AnsiString& property);
  AnsiString ModulePathQuery(const AnsiString& zavPath, const AnsiString& module);
  void TransportSet(TObject* sender);
  void TransportBoxIndexSet(ZBrowser::TSearchMethod method);
  void ActionBtnChange(TTreeNode* node);
  void FindEditTextChange(TTreeNode* node);
  void PostServerAdd(TObject* sender);
  void Aborting();
  void RefreshBtnClick(TObject* sender);
  void ActionBtnClick(TObject* sender);
  void CachedCheckBoxClick(TObject* sender);
  void FindServerEditKeyDown(TObject* sender, WORD& key, TShiftState shift);
  void FindServerEditChangeDelayed(TObject* sender);
  // The status lines of the running searches and additions, first shown.
  const std::vector<std::pair<int, AnsiString>>& ProgressUsers() const { return users_; }
  // Shows value label `index` with `text`, its hint the whole text; a drive
  // path ("C:...") is shortened to the label's width.
  void ValueSet(int index, const AnsiString& text);

 private:
  void TreeSearchStart(TObject*, int id);
  void TreeSearchDone(TObject*, int id);
  void TreeServerAddStart(TObject*, const AnsiString& path, int id);
  void TreeServerAddDone(TObject*, const AnsiString& path, bool success, int id);
  void TreeCompare(TObject*, TTreeNode* a, TTreeNode* b, int, int& compare);
  void TreeChange(TObject*, TTreeNode* node);
  void TreeClick(TObject*);
  void TreeEnter(TObject*);
  void TreeMemoCreate(TObject*, ZtvMemo::TZtvMemo* memo);
  void TreeMemoOpen(TObject*, ZtvMemo::TZtvMemo* memo);
  void SearchTimerTimer(TObject*);
  void ServerFind();
  void RootDescription();
  void ModuleDescription(TTreeNode* node);
  std::vector<std::pair<int, AnsiString>> users_;
  int shown_ = -1;
  TLabel* labels_[8];
};

// The frame under its second name, as the main form's browser page holds it.
class TZavBrowseFrame : public TZavBrowseFrameX {
 public:
  using TZavBrowseFrameX::TZavBrowseFrameX;
};

}  // namespace ZBrwsfmx
