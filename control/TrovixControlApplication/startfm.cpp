/*
 * Builds a modal dialog for the local service's start type and its priority class and level. The
 * start type comes from and goes through MainServices, while the priorities are registry values
 * that PrioritiesLoad turns into item indexes, kept as saved copies. Clicks compare the selections
 * with those copies and with MainServices::ManualStart to decide whether Ok is enabled. The two
 * priority groups stay disabled until a load succeeds, and Ok and Default leave a disabled group
 * alone.
 */
#include "startfm.h"

// The browser's headers come before the registry's, whose platform macros they would meet.
#include <common/FormBuild.h>
#include <common/ZBrowser.h>

#include "MainServices.h"

#include <vcl/Dialogs.h>

#include <strings.h>

namespace startfm {

using FormBuild::ButtonPlace;
using FormBuild::Place;
using MainServices::kServerControlKey;

namespace {
// Item order matters here: the saved indexes point into these arrays, and kBoosts[i] is the number
// stored for kLevels[i]. A new entry also needs the literal bounds 4 and 6 in the loops and range
// checks below changed.
constexpr const char* kClasses[] = {"Low", "Normal", "High", "Realtime"};
constexpr const char* kLevels[] = {"Lowest", "Below normal", "Normal", "Above normal", "Highest", "Time critical"};
constexpr std::int32_t kBoosts[] = {-2, -1, 0, 1, 2, 15};
constexpr int kNormal = 1, kLevelNormal = 2;
}  // namespace

int TStartup::LevelIndexOf(std::int32_t boost) {
  for (int i = 0; i < 6; ++i)
    if (kBoosts[i] == boost) return i;
  // Index 4 is "Highest", so a boost of 7 shows as that; "Time critical" is chosen only by exactly
  // 15. A boost of -5 gives index 0.
  return boost < -2 ? 0 : 4;
}

TStartup::TStartup(TComponent* owner) : TForm(owner) {
  FormBuild::DialogFrame(this, "Startup", bsDialog, 420, 300);
  SetCaption("Service Startup Configuration");
  StartupBox = Place(this, new TGroupBox(this), "StartupBox", 12, 8, 390, 90);
  StartupBox->SetCaption("Startup Type");
  AutoBtn = Place(StartupBox, new TRadioButton(this), "AutoBtn", 12, 20, 110, 17);
  AutoBtn->SetCaption("Automatic");
  ManualBtn = Place(StartupBox, new TRadioButton(this), "ManualBtn", 12, 44, 110, 17);
  ManualBtn->SetCaption("Manual");
  LbStartup = Place(StartupBox, new TLabel(this), "LbStartup", 130, 20, 250, 60);
  LbStartup->SetWordWrap(true);
  PriorityBox = Place(this, new TGroupBox(this), "PriorityBox", 12, 104, 390, 150);
  PriorityBox->SetCaption("Service Priority");
  PClassGrp = Place(PriorityBox, new TRadioGroup(this), "PClassGrp", 8, 20, 374, 58);
  PClassGrp->SetCaption("Class");
  for (const char* item : kClasses) PClassGrp->Items()->Add(item);
  PClassGrp->SetColumns(2);
  PClassGrp->SetEnabled(false);
  PLevelGrp = Place(PriorityBox, new TRadioGroup(this), "PLevelGrp", 8, 84, 374, 58);
  PLevelGrp->SetCaption("Level");
  for (const char* item : kLevels) PLevelGrp->Items()->Add(item);
  PLevelGrp->SetColumns(3);
  PLevelGrp->SetEnabled(false);
  SConfOkBtn = ButtonPlace(this, "SConfOkBtn", "&Ok", 60, 264, false, false);
  SConfCanButton = ButtonPlace(this, "SConfCanButton", "&Cancel", 170, 264, false, true);
  SConfDefBtn = ButtonPlace(this, "SConfDefBtn", "&Default", 280, 264, false, false);
  SConfOkBtn->OnClick = Method<&TStartup::SConfOkBtnClick>(this);
  SConfCanButton->OnClick = Method<&TStartup::SConfCanButtonClick>(this);
  SConfDefBtn->OnClick = Method<&TStartup::SConfDefBtnClick>(this);
  AutoBtn->OnClick = Method<&TStartup::AutoBtnClick>(this);
  ManualBtn->OnClick = Method<&TStartup::ManualBtnClick>(this);
  PClassGrp->OnClick = Method<&TStartup::OkButtonUpdate>(this);
  PLevelGrp->OnClick = Method<&TStartup::OkButtonUpdate>(this);

  (MainServices::ManualStart ? ManualBtn : AutoBtn)->SetChecked(true);
  PrioritiesLoad();
  // Done last, because click handlers that run during the initial selections may have enabled the
  // button.
  SConfOkBtn->SetEnabled(false);
}

void TStartup::MessageShow(const AnsiString& text) { ShowMessage(text); }

void TStartup::AutoBtnClick(TObject*) {
  LbStartup->SetCaption("Service starts automatically when the system starts.");
  OkButtonUpdate();
}

void TStartup::ManualBtnClick(TObject*) {
  LbStartup->SetCaption("Service starts only when manually started by the user.");
  OkButtonUpdate();
}

void TStartup::PrioritiesLoad() {
  // Leaving early here or at the key below keeps the saved indexes as they were, -1 on the first
  // load, and does not enable the groups.
  if (!MainServices::LocalServerAvailable) return;
  auto registry = MainServices::Registry64Create();
  if (!registry->OpenKeyReadOnly(kServerControlKey)) return;
  AnsiString text;
  try {
    text = ZBrowser::TrimBlanks(registry->ReadString("ServicePriorityClass"));
  } catch (const Exception&) {
  }
  // A missing or blank class counts as Normal, but a text that matches none of the names leaves
  // index 0, "Low". The comparison ignores case because Ok stores the name in lower case.
  if (text.empty()) text = "Normal";
  savedClass_ = 0;
  for (int i = 0; i < 4; ++i)
    if (::strcasecmp(kClasses[i], text.c_str()) == 0) savedClass_ = i;
  std::int32_t boost = 0;
  try {
    boost = registry->ReadInteger("IoPriorityBoost");
  } catch (const Exception&) {
  }
  savedLevel_ = LevelIndexOf(boost);
  registry->CloseKey();
  // On the first load the groups are still disabled at this point, so the selection is made by the
  // last two lines of SelectSaved, which fill a group that has no item chosen. On a reload the
  // groups are already enabled and its first two lines put back any differing choice.
  SelectSaved();
  PClassGrp->SetEnabled(true);
  PLevelGrp->SetEnabled(true);
}

void TStartup::SelectSaved() {
  if (PClassGrp->Enabled() && PClassGrp->ItemIndex() != savedClass_) PClassGrp->SetItemIndex(savedClass_);
  if (PLevelGrp->Enabled() && PLevelGrp->ItemIndex() != savedLevel_) PLevelGrp->SetItemIndex(savedLevel_);
  if (savedClass_ >= 0 && PClassGrp->ItemIndex() < 0) PClassGrp->SetItemIndex(savedClass_);
  if (savedLevel_ >= 0 && PLevelGrp->ItemIndex() < 0) PLevelGrp->SetItemIndex(savedLevel_);
}

void TStartup::OkButtonUpdate(TObject*) {
  // Without loaded priorities both sides of the first two comparisons stay at -1, so the start
  // type alone decides.
  SConfOkBtn->SetEnabled(PClassGrp->ItemIndex() != savedClass_ || PLevelGrp->ItemIndex() != savedLevel_ ||
                         ManualBtn->Checked() != MainServices::ManualStart);
}

void TStartup::SConfOkBtnClick(TObject*) {
  if (MainServices::LocalServerAvailable) {
    bool written = false;
    try {
      auto registry = MainServices::Registry64Create();
      MainServices::RegistryKeyOpenWrite(*registry, kServerControlKey, true);
      // Each saved index changes only once its write went through.
      int index = PClassGrp->ItemIndex();
      // A disabled group was never loaded, so its value is left untouched in the registry.
      if (PClassGrp->Enabled() && index != savedClass_) {
        AnsiString text = index >= 0 && index < 4 ? AnsiString(kClasses[index]) : AnsiString("Normal");
        // Only ASCII capitals are shifted: "High" is stored as "high".
        for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        registry->WriteString("ServicePriorityClass", text);
        savedClass_ = index;
        written = true;
      }
      index = PLevelGrp->ItemIndex();
      if (PLevelGrp->Enabled() && index != savedLevel_) {
        // The stored number is the boost, not the index: item 5 writes 15, which LevelIndexOf maps
        // back to 5.
        registry->WriteInteger("IoPriorityBoost", index >= 0 && index < 6 ? kBoosts[index] : 0);
        savedLevel_ = index;
        written = true;
      }
      registry->CloseKey();
      // The start type is changed after the priorities, and only when it differs from the current
      // one. If this raises, priorities already written stay written. A change of start type alone
      // leaves written false, so no restart message appears.
      if (AutoBtn->Checked() && MainServices::ManualStart) MainServices::ServiceStartTypeSet(false);
      else if (ManualBtn->Checked() && !MainServices::ManualStart) MainServices::ServiceStartTypeSet(true);
    } catch (const Exception& e) {
      // Reading the registry again makes the groups show what is really stored after a partly
      // completed save.
      PrioritiesLoad();
      MessageShow(e.Message);
    }
    if (written)
      MessageShow("The service configuration has been changed. The new configuration will not take effect until "
                  "after the Service is restarted.");
  }
  SConfOkBtn->SetEnabled(false);
  SetModalResult(mrOk);
}

void TStartup::SConfDefBtnClick(TObject*) {
  // Normal class is index 1 and normal level index 2, a boost of 0. The start type returns to
  // automatic even when the priority groups are disabled.
  if (PClassGrp->Enabled() && PClassGrp->ItemIndex() != kNormal) PClassGrp->SetItemIndex(kNormal);
  if (PLevelGrp->Enabled() && PLevelGrp->ItemIndex() != kLevelNormal) PLevelGrp->SetItemIndex(kLevelNormal);
  AutoBtn->SetChecked(true);
  OkButtonUpdate();
}

void TStartup::SConfCanButtonClick(TObject*) {
  // The form keeps its controls after closing, so the selections are put back to the saved state
  // here.
  SelectSaved();
  (MainServices::ManualStart ? ManualBtn : AutoBtn)->SetChecked(true);
  SConfOkBtn->SetEnabled(false);
  SetModalResult(mrCancel);
}

}  // namespace startfm
