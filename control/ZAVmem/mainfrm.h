// The board memory monitor's window: one line and one bar per board of the chosen PC.
#pragma once

#include "ZavQ.h"

#include <vcl/ComCtrls.h>
#include <vcl/ExtCtrls.h>
#include <vcl/Forms.h>
#include <vcl/Menus.h>
#include <vcl/StdCtrls.h>

#include <memory>
#include <vector>

namespace mainfrm {

using namespace vcl;

// The used share of a board's memory, kept within 0 and 1: its percentage and bar position.
struct TMemoryUse {
  int Percent;
  int Position;
};
TMemoryUse MemoryUse(std::int32_t total, std::int32_t free);

class TMainForm : public TForm {
 public:
  // Target: the PC given on the command line, empty for this PC.
  TMainForm(TComponent* owner, const AnsiString& target);
  ~TMainForm() override;
  void BeforeDestruction() override;
  TBevel* Bevel1;  // the frame over the whole client area
  TImage* ZavImg;  // the program's icon beside InfoL
  TLabel* InfoL;
  TTimer* Timer1;
  TMainMenu* MainMenu1;
  TMenuItem* PCNameMI;
  TMenuItem* OptionsMI;
  TMenuItem* UpdateIntervalMI;
  std::vector<TMenuItem*> IntervalItems;  // "0.5 second" .. "1 hour", their interval in Tag
  TMenuItem* AlwaysOnTopMI;

  bool SetTargetPc(const AnsiString& name);
  void ResizeForTargets();
  void EnumerateTargets();
  void ClearTargets();
  void ShowInfo(bool visible, const AnsiString& text);
  void ShowFailure(const AnsiString& text);
  void RebuildView();
  void UpdateMemoryBars();
  void PCNameMIClick(TObject* sender);
  void UpdateClick(TObject* sender);
  void AlwaysOnTopMIClick(TObject* sender);
  void Timer1Timer(TObject* sender);

  const AnsiString& TargetPc() const { return targetPc_; }
  int Count() const { return count_; }
  TProgressBar* Bar(int i) const { return bars_.at(static_cast<std::size_t>(i)); }
  TLabel* ModelLabel(int i) const { return labels_.at(static_cast<std::size_t>(i)); }

 protected:
  // Runs the target selection; true with the chosen name on OK.
  virtual bool TargetSelect(AnsiString& name);

 private:
  void CreateMemoryBars();
  void CreateModelLabels();
  // The boards the PC lists now.
  std::vector<AnsiString> BoardNames();
  AnsiString targetPc_;
  std::unique_ptr<ZavQ::TZavQ> pc_;  // the PC's server, open while the view shows its boards
  std::vector<AnsiString> names_;   // the boards shown
  int count_ = 0;
  std::vector<std::unique_ptr<ZavQ::TZavQ>> targets_;
  std::vector<TProgressBar*> bars_;
  std::vector<TLabel*> labels_;
  bool rebuildPending_ = true;
  bool failed_ = false;
};

}  // namespace mainfrm
