/*
 * Builds a modal dialog that edits two values under the server control registry key: the remote
 * control level and the remote name reorder switch. The constructor reads both into saved copies
 * and selects them in the radio groups. Each later click compares the selections with those copies
 * and enables Ok when one differs. Ok writes just the differing values and moves the saved copies
 * along, Default changes only the selections, and Cancel returns to the saved copies.
 */
#include "security.h"

#include "MainServices.h"

#include <common/FormBuild.h>

#include <vcl/Dialogs.h>

namespace security {

using FormBuild::ButtonPlace;
using FormBuild::Place;
using MainServices::kServerControlKey;

namespace {
// A registry number read as an unsigned value capped at Max; Fallback when it cannot be read.
std::int32_t ReadCapped(qvcl::TRegistry64& registry, const char* name, std::uint32_t max, std::int32_t fallback) {
  try {
    // Taken as unsigned, a negative number counts as a large one: -1 becomes 4294967295 and is cut
    // to max like a stored 7 would be. The result is therefore a valid item index of its radio
    // group.
    auto value = static_cast<std::uint32_t>(registry.ReadInteger(name));
    return static_cast<std::int32_t>(value > max ? max : value);
  } catch (const Exception&) {
    return fallback;
  }
}
}  // namespace

TSSecurity::TSSecurity(TComponent* owner) : TForm(owner) {
  FormBuild::DialogFrame(this, "SSecurity", bsDialog, 360, 194);
  SetCaption("Service Security");
  RemoteControl = Place(this, new TRadioGroup(this), "RemoteControl", 12, 8, 330, 70);
  RemoteControl->SetCaption("Remote Server Restart/Shutdown");
  for (const char* item : {"Disabled", "Restart", "Restart/Shutdown"}) RemoteControl->Items()->Add(item);
  RemoteControl->SetColumns(2);
  RemoteRestore = Place(this, new TRadioGroup(this), "RemoteRestore", 12, 86, 330, 50);
  RemoteRestore->SetCaption("Remote ZAV Default Name Reorder");
  for (const char* item : {"Disabled", "Enabled"}) RemoteRestore->Items()->Add(item);
  RemoteRestore->SetColumns(2);
  SecOkBtn = ButtonPlace(this, "SecOkBtn", "&Ok", 24, 156, false, false);
  SecDefBtn = ButtonPlace(this, "SecDefBtn", "&Default", 136, 156, false, false);
  SecCanBtn = ButtonPlace(this, "SecCanBtn", "&Cancel", 248, 156, false, true);
  SecOkBtn->SetEnabled(false);
  SecOkBtn->OnClick = Method<&TSSecurity::SecOkBtnClick>(this);
  SecDefBtn->OnClick = Method<&TSSecurity::SecDefBtnClick>(this);
  SecCanBtn->OnClick = Method<&TSSecurity::SecCanBtnClick>(this);
  RemoteControl->OnClick = Method<&TSSecurity::OkButtonUpdate>(this);
  RemoteRestore->OnClick = Method<&TSSecurity::OkButtonUpdate>(this);

  auto registry = MainServices::Registry64Create();
  // If the key cannot be opened, the saved copies keep their initial 1 and 0, the same values
  // ReadCapped falls back to, so the dialog still opens with a selection.
  if (registry->OpenKeyReadOnly(kServerControlKey)) {
    savedControl_ = ReadCapped(*registry, "Permissions", 2, 1);
    savedRestore_ = ReadCapped(*registry, "RestoreEnabled", 1, 0);
    registry->CloseKey();
  }
  SelectSaved();
  RemoteControl->SetEnabled(true);
  RemoteRestore->SetEnabled(true);
}

void TSSecurity::MessageShow(const AnsiString& text) { ShowMessage(text); }

void TSSecurity::SelectSaved() {
  if (RemoteControl->ItemIndex() != savedControl_) RemoteControl->SetItemIndex(savedControl_);
  if (RemoteRestore->ItemIndex() != savedRestore_) RemoteRestore->SetItemIndex(savedRestore_);
}

void TSSecurity::OkButtonUpdate(TObject*) {
  SecOkBtn->SetEnabled(RemoteControl->ItemIndex() != savedControl_ || RemoteRestore->ItemIndex() != savedRestore_);
}

void TSSecurity::SecOkBtnClick(TObject*) {
  bool written = false;
  // The two writes are independent. If Permissions goes through and RestoreEnabled then raises,
  // savedControl_ already holds the new level while savedRestore_ keeps the old one; SelectSaved
  // shows that state, and both the error and the change message appear. The dialog closes with
  // mrOk in either case.
  try {
    auto registry = MainServices::Registry64Create();
    MainServices::RegistryKeyOpenWrite(*registry, kServerControlKey, false);
    // Each saved value changes only once its write went through.
    if (RemoteControl->ItemIndex() != savedControl_) {
      std::int32_t value = std::min(RemoteControl->ItemIndex(), 2);
      registry->WriteInteger("Permissions", value);
      savedControl_ = value;
      written = true;
    }
    if (RemoteRestore->ItemIndex() != savedRestore_) {
      registry->WriteInteger("RestoreEnabled", RemoteRestore->ItemIndex());
      savedRestore_ = RemoteRestore->ItemIndex();
      written = true;
    }
    registry->CloseKey();
  } catch (const Exception& e) {
    SelectSaved();
    MessageShow(e.Message);
  }
  if (written) MessageShow("The service control security level has been changed.");
  SecOkBtn->SetEnabled(false);
  SetModalResult(mrOk);
}

void TSSecurity::SecDefBtnClick(TObject*) {
  // Item 1 is "Restart" and item 0 is "Disabled", matching the fallbacks used when loading.
  // Nothing reaches the registry until Ok is pressed.
  if (RemoteControl->ItemIndex() != 1) RemoteControl->SetItemIndex(1);
  if (RemoteRestore->ItemIndex() != 0) RemoteRestore->SetItemIndex(0);
  OkButtonUpdate();
}

void TSSecurity::SecCanBtnClick(TObject*) {
  SelectSaved();
  SecOkBtn->SetEnabled(false);
  SetModalResult(mrCancel);
}

}  // namespace security
