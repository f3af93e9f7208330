// The target selection dialog: a server, board or pipe picked in the browser or typed, checked
// against the kinds the caller allows.
#pragma once

#include <common/ZBrwsfmx.h>

#include <vcl/Forms.h>
#include <vcl/StdCtrls.h>

#include <cstdint>

namespace Zselctor {

using namespace vcl;

// The kinds of target, as bits of the selectable and accepted-unknown sets.
enum : int { kServer = 1, kBoard = 2, kPipe = 4 };

// The depth of a typed path: 1 server, 2 board, 3 pipe, 0 not a path.
int PathDepth(const AnsiString& text);
// "[servers, zavs, pipes]" for the kinds of the set.
AnsiString ScopeText(int kinds);

class TZavSelect : public TForm {
 public:
  TZavSelect(TComponent* owner, const AnsiString& initial, int acceptUnknown, int selectable);
  ZBrwsfmx::TZavBrowseFrameX* ZavSelectFrame1;
  TButton* SelectBtn;
  TButton* CancelBtn;
  AnsiString Chosen;  // the result

  bool SelectedKindAllowed(TTreeNode* node) const;
  bool PathKind(const AnsiString& text) const;
  bool UnknownAccepted(int kind, int level) const;
  bool NoUnknownAccepted() const { return (acceptUnknown_ & (kServer | kBoard | kPipe)) == 0; }
  void Choose(const AnsiString& text);
  void SelectBtnClick(TObject* sender);
  void CancelBtnClick(TObject* sender);
  void ServerAddedChoose(TObject* sender);
  std::int32_t LocalServerState() const { return localServerState_; }

 protected:
  // The dialog's messages and its yes/no question; a test may answer them.
  virtual void MessageShow(const AnsiString& text);
  virtual bool YesAsked(const AnsiString& question);

 private:
  static constexpr int kColumnLeft = 359;  // of the right-hand column
  void FrameLayout();
  void SelectNode(const AnsiString& path);
  std::int32_t localServerState_ = -1;
  int acceptUnknown_;
  int selectable_;
};

// Shows the dialog; Name receives the choice on OK. The modal result, 0 when it could not be shown.
int ExecuteZavSelect(TComponent* owner, int selectable, int acceptUnknown, AnsiString& name,
                     const AnsiString& initial);

}  // namespace Zselctor
