#include "mainfrm.h"

#include "Zselctor.h"

#include <common/FormBuild.h>

#include <vcl/Resources.h>

#include <algorithm>
#include <cmath>

namespace mainfrm {

using FormBuild::Place;

namespace {
const std::pair<const char*, int> kIntervals[] = {
    {"0.5 second", 500},   {"1 second", 1000},     {"2 seconds", 2000},   {"5 seconds", 5000},
    {"10 seconds", 10000}, {"30 seconds", 30000},  {"1 minute", 60000},   {"5 minutes", 300000},
    {"10 minutes", 600000}, {"1 hour", 3600000}};

TMenuItem* ItemAdd(TMenuItem* parent, TComponent* owner, const char* name, const char* caption, TNotifyEvent click) {
  auto* item = new TMenuItem(owner);
  item->SetName(name);
  item->Caption = caption;
  item->OnClick = click;
  parent->Add(item);
  return item;
}
// A board's label begins with its model and its name: two boards of one model tell apart.
AnsiString Heading(const AnsiString& model, const AnsiString& name) { return model + " (" + name + ")"; }
}  // namespace

TMemoryUse MemoryUse(std::int32_t total, std::int32_t free) {
  float used = 1.0f - static_cast<float>(free) / static_cast<float>(total);
  // A free count above the total or below 0 keeps the bar and the percentage in range.
  used = std::clamp(used, 0.0f, 1.0f);
  // Rounded to the nearest, ties to even.
  return {static_cast<int>(std::nearbyint(static_cast<double>(used) * 100)),
          static_cast<int>(std::nearbyint(static_cast<double>(used) * 1000))};
}

TMainForm::TMainForm(TComponent* owner, const AnsiString& target) : TForm(owner) {
  SetName("MainForm");
  SetBorderStyle(bsSingle);
  Position = poScreenCenter;
  Font()->SetName("MS Sans Serif");
  Font()->SetHeight(-14);
  SetBounds(0, 0, 340, 119);
  SetCaption("ZAVmemory");
  Bevel1 = new TBevel(this);
  Bevel1->SetName("Bevel1");
  Bevel1->SetParent(this);
  Bevel1->SetAlign(alClient);
  Bevel1->SetShape(bsFrame);
  ZavImg = Place(this, new TImage(this), "ZavImg", 16, 18, 32, 32);
  ZavImg->SetPicture(LoadIconA(nullptr, "MAINICON"));
  ZavImg->SetVisible(false);
  InfoL = Place(this, new TLabel(this), "InfoL", 64, 15, 258, 48);
  InfoL->SetWordWrap(true);
  InfoL->SetVisible(false);
  Timer1 = new TTimer(this);
  Timer1->SetOnTimer(Method<&TMainForm::Timer1Timer>(this));
  MainMenu1 = new TMainMenu(this);
  PCNameMI = ItemAdd(MainMenu1->Items(), this, "PCNameMI", "PC Name...", Method<&TMainForm::PCNameMIClick>(this));
  OptionsMI = ItemAdd(MainMenu1->Items(), this, "OptionsMI", "Options", {});
  UpdateIntervalMI = ItemAdd(OptionsMI, this, "UpdateIntervalMI", "Update Interval...", {});
  for (const auto& [caption, ms] : kIntervals) {
    TMenuItem* item = ItemAdd(UpdateIntervalMI, this, "", caption, Method<&TMainForm::UpdateClick>(this));
    item->RadioItem = true;
    item->Tag = ms;
    IntervalItems.push_back(item);
  }
  AlwaysOnTopMI = ItemAdd(OptionsMI, this, "AlwaysOnTopMI", "Always On Top", Method<&TMainForm::AlwaysOnTopMIClick>(this));
  SetMenu(MainMenu1);

  // FormCreate
  SetTargetPc(".");
  if (!target.empty()) SetTargetPc(target);
  ResizeForTargets();
  UpdateClick(IntervalItems[1]);
  AlwaysOnTopMIClick(AlwaysOnTopMI);
}

TMainForm::~TMainForm() { TMainForm::BeforeDestruction(); }

// The bars and labels go with the form's controls: they are freed, and every handle closed, first.
void TMainForm::BeforeDestruction() {
  ClearTargets();
  TForm::BeforeDestruction();
}

bool TMainForm::SetTargetPc(const AnsiString& name) {
  AnsiString pc = name.rfind("\\\\", 0) == 0 ? name.substr(2) : name;
  if (pc == targetPc_ && !failed_) return false;
  targetPc_ = pc;
  SetCaption("ZAVmemory (" + pc + ")");
  if (Application) Application->Title = "ZAVmemory (" + pc + ")";
  Timer1->SetEnabled(true);
  failed_ = false;
  rebuildPending_ = true;
  return true;
}

// The height asked is the client area's, below the menu bar.
void TMainForm::ResizeForTargets() {
  int client = std::max(count_, 1) * 43 + 28;
  // A message longer than the label was made for (it grows to its lines) keeps its last line.
  if (InfoL->Visible()) client = std::max(client, InfoL->Top() + InfoL->Height() + 8);
  SetBounds(Left(), Top(), Width(), client + ClientTopOffset());
}

void TMainForm::ClearTargets() {
  targets_.clear();
  names_.clear();
  pc_.reset();
  for (TProgressBar* bar : bars_) bar->Free();
  for (TLabel* label : labels_) label->Free();
  bars_.clear();
  labels_.clear();
  count_ = 0;
}

void TMainForm::EnumerateTargets() {
  pc_ = std::make_unique<ZavQ::TZavQ>();
  pc_->Open("\\\\" + targetPc_);
  names_ = BoardNames();
  count_ = static_cast<int>(names_.size());
  for (const AnsiString& name : names_) {
    targets_.push_back(std::make_unique<ZavQ::TZavQ>());
    targets_.back()->Open("\\\\" + targetPc_ + "\\" + name);
  }
}

std::vector<AnsiString> TMainForm::BoardNames() {
  TStringList names;
  pc_->QueryStringList("ZavEnumerate", &names);
  std::vector<AnsiString> list;
  for (int i = 0; i < names.Count(); ++i) list.push_back(names.Strings(i));
  return list;
}

void TMainForm::ShowInfo(bool visible, const AnsiString& text) {
  ZavImg->SetVisible(visible);
  InfoL->SetVisible(visible);
  InfoL->SetCaption(text);
  ResizeForTargets();
  Invalidate();
}

// The timer keeps running: the next tick tries the PC again.
void TMainForm::ShowFailure(const AnsiString& text) {
  ClearTargets();
  ShowInfo(true, text);
  failed_ = true;
}

void TMainForm::CreateMemoryBars() {
  for (int i = 0; i < count_; ++i) {
    const std::string name = "MemoryBar" + std::to_string(i);
    auto* bar = Place(this, new TProgressBar(this), name.c_str(), 20, 43 * i + 33, Width() - 40, 16);
    bar->SetRange(0, 1000);
    bar->SetAnchors({akLeft, akTop, akRight});
    bars_.push_back(bar);
  }
}

void TMainForm::CreateModelLabels() {
  for (int i = 0; i < count_; ++i) {
    auto* label = Place(this, new TLabel(this), "", 20, 43 * i + 18, Width() - 40, 17);
    const std::size_t at = static_cast<std::size_t>(i);
    label->SetCaption(Heading(targets_[at]->QueryString("ZavModel"), names_[at]));
    labels_.push_back(label);
  }
}

void TMainForm::RebuildView() {
  rebuildPending_ = false;
  try {
    ClearTargets();
    EnumerateTargets();
    failed_ = false;
    if (count_ > 0) ShowInfo(false, "");
    else ShowInfo(true, "No ZAVs found on the selected PC.  Please select the PC name from the menu.");
    ResizeForTargets();
    CreateMemoryBars();
    CreateModelLabels();
  } catch (const Exception& e) {
    ShowFailure(e.Message);
  }
}

void TMainForm::UpdateMemoryBars() {
  for (int i = 0; i < count_; ++i) {
    ZavQ::TZavQ& target = *targets_[static_cast<std::size_t>(i)];
    if (target.Total <= 0) {
      labels_[static_cast<std::size_t>(i)]->SetCaption(Heading(target.Model, names_[static_cast<std::size_t>(i)]) +
                                                       ":  Not supported");
      continue;
    }
    TMemoryUse use = MemoryUse(target.Total, target.QueryInt32("ZavlMemFree"));
    labels_[static_cast<std::size_t>(i)]->SetCaption(Heading(target.Model, names_[static_cast<std::size_t>(i)]) + ":  " +
                                                     std::to_string(use.Percent) + "% used");
    bars_[static_cast<std::size_t>(i)]->SetPosition(use.Position);
  }
}

// The view follows the PC by itself: boards that come or go, and a server that restarts, are
// found on the next tick, and a failure shown meanwhile goes once the PC answers again.
void TMainForm::Timer1Timer(TObject*) {
  try {
    if (rebuildPending_ || failed_ || !pc_ || BoardNames() != names_) RebuildView();
    if (count_ > 0) UpdateMemoryBars();
  } catch (const Exception&) {
    // A board that left, or the server restarted, under the queries: the PC is asked anew.
    RebuildView();
    try {
      if (count_ > 0) UpdateMemoryBars();
    } catch (const Exception& e) {
      ShowFailure(e.Message);
    }
  }
}

bool TMainForm::TargetSelect(AnsiString& name) {
  return Zselctor::ExecuteZavSelect(this, Zselctor::kServer, 0, name, targetPc_) == mrOk;
}

void TMainForm::PCNameMIClick(TObject*) {
  AnsiString name;
  if (TargetSelect(name) && SetTargetPc(name)) RebuildView();
}

void TMainForm::UpdateClick(TObject* sender) {
  auto* item = static_cast<TMenuItem*>(sender);
  for (TMenuItem* other : IntervalItems) other->Checked = other == item;
  Timer1->SetInterval(static_cast<std::uint32_t>(item->Tag));
}

void TMainForm::AlwaysOnTopMIClick(TObject*) {
  AlwaysOnTopMI->Checked = !AlwaysOnTopMI->Checked;
  SetFormStyle(AlwaysOnTopMI->Checked ? fsStayOnTop : fsNormal);
}

}  // namespace mainfrm
