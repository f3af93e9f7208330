// The service security dialog on Qt's offscreen platform, reading and writing the server's
// control settings in a registry of its own.
#include "security.h"
#include "startfm.h"

#include "MainServices.h"

#include "../../qvcl/tests/offscreen_app.h"

#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace vcl;

namespace {

// Checks how the security and start-up dialogs turn registry values into list positions and back.
// The subclasses collect messages instead of showing them, and the fixture gives each test its own
// system root, so the control key exists only if a test creates it. A dialog reads its values when
// it is made, therefore the key and the flags in MainServices must be set up first. From then on
// it compares the choices with the values last saved: that decides whether OK is enabled, what OK
// writes and what Cancel brings back.
class TestSecurity : public security::TSSecurity {
 public:
  using TSSecurity::TSSecurity;
  std::vector<std::string> messages;

 protected:
  void MessageShow(const AnsiString& text) override { messages.push_back(text); }
};

class TestStartup : public startfm::TStartup {
 public:
  using TStartup::TStartup;
  std::vector<std::string> messages;

 protected:
  void MessageShow(const AnsiString& text) override { messages.push_back(text); }
};

struct ServiceDialogs : ::testing::Test {
  void SetUp() override {
    EnsureApplication();
    owner = new TForm(nullptr);
  }
  void TearDown() override {
    owner->Free();
    // These flags are global to the process and not part of the system root, so they are put back
    // here; the test without a local server relies on finding them false.
    MainServices::LocalServerAvailable = false;
    MainServices::ManualStart = false;
  }
  // Writes the control key's values; a negative value is left out.
  void Store(std::int64_t permissions, std::int64_t restore) {
    // The parameters are 64 bits wide so that -1 can mean "leave out" while 0xFFFFFFFF can still
    // be stored: it is not negative here, and the cast turns it into the 32-bit pattern with all
    // bits set.
    auto registry = MainServices::Registry64Create();
    ASSERT_TRUE(registry->OpenKey(MainServices::kServerControlKey, true));
    if (permissions >= 0) registry->WriteInteger("Permissions", static_cast<std::int32_t>(permissions));
    if (restore >= 0) registry->WriteInteger("RestoreEnabled", static_cast<std::int32_t>(restore));
  }
  // Opens the registry anew, so the result is what was really stored and not what a dialog
  // remembers.
  std::int32_t Stored(const char* name) {
    auto registry = MainServices::Registry64Create();
    EXPECT_TRUE(registry->OpenKeyReadOnly(MainServices::kServerControlKey));
    return registry->ReadInteger(name);
  }
  trovix::test::ScopedSystemRoot root;
  TForm* owner;
};

TEST_F(ServiceDialogs, SecurityReadsItsValuesWithinRange) {
  const struct {
    std::int64_t permissions, restore;
    int control, remote;
  } cases[] = {
      {-1, -1, 1, 0},          // missing: remote restart only
      {7, 1, 2, 1},            // above the list: restart and shutdown
      {0xFFFFFFFF, 5, 2, 1},   // as unsigned numbers, out of range
      {0, 0, 0, 0},
  };
  // Values above the list end at its last entry: permissions 7 give 2, restore 5 gives 1.
  // 0xFFFFFFFF also gives 2, where a signed reading would see -1, below the list.
  for (const auto& c : cases) {
    {
      // Deletes the last round's key, so a value that a row leaves out is really missing. The
      // inner block closes this registry object before Store opens its own.
      auto registry = MainServices::Registry64Create();
      registry->DeleteKey(MainServices::kServerControlKey);
    }
    Store(c.permissions, c.restore);
    auto* dialog = new TestSecurity(owner);
    EXPECT_EQ(dialog->RemoteControl->ItemIndex(), c.control) << c.permissions;
    EXPECT_EQ(dialog->RemoteRestore->ItemIndex(), c.remote) << c.restore;
    // OK stays disabled even where an out-of-range value was corrected for display: the correction
    // does not count as a change by the user.
    EXPECT_FALSE(dialog->SecOkBtn->Enabled());
    dialog->Free();
  }
}

TEST_F(ServiceDialogs, SecurityWritesOnlyWhatChanged) {
  // Permissions is left out on purpose. The dialog shows 1 for it, and the test can then tell
  // whether OK writes that shown default into the registry.
  Store(-1, 0);
  auto* dialog = new TestSecurity(owner);
  dialog->RemoteControl->SetItemIndex(2);
  dialog->OkButtonUpdate();
  EXPECT_TRUE(dialog->SecOkBtn->Enabled());
  // Choosing 2 and then 1 again ends at the starting value, so OK is disabled: the comparison is
  // with the saved value, not with whether anything was touched.
  dialog->RemoteControl->SetItemIndex(1);  // and back
  dialog->OkButtonUpdate();
  EXPECT_FALSE(dialog->SecOkBtn->Enabled());

  dialog->SecOkBtnClick(nullptr);  // unchanged: nothing written, nothing said
  EXPECT_TRUE(dialog->messages.empty());
  auto registry = MainServices::Registry64Create();
  ASSERT_TRUE(registry->OpenKeyReadOnly(MainServices::kServerControlKey));
  EXPECT_FALSE(registry->ValueExists("Permissions"));

  dialog->RemoteControl->SetItemIndex(0);
  dialog->RemoteRestore->SetItemIndex(1);
  dialog->SecOkBtnClick(nullptr);
  EXPECT_EQ(dialog->messages, (std::vector<std::string>{"The service control security level has been changed."}));
  EXPECT_EQ(Stored("Permissions"), 0);
  EXPECT_EQ(Stored("RestoreEnabled"), 1);
  EXPECT_EQ(dialog->ModalResult(), mrOk);

  // Default chooses 1 and 0, the same positions as for missing values. The saved ones are now 0
  // and 1, so OK becomes enabled, but nothing is written yet.
  dialog->SecDefBtnClick(nullptr);
  EXPECT_EQ(dialog->RemoteControl->ItemIndex(), 1);
  EXPECT_EQ(dialog->RemoteRestore->ItemIndex(), 0);
  EXPECT_TRUE(dialog->SecOkBtn->Enabled());
  // Cancel goes back to the last successful save, control 0, and not to the 1 that the dialog
  // opened with.
  dialog->SecCanBtnClick(nullptr);
  EXPECT_EQ(dialog->RemoteControl->ItemIndex(), 0);
  EXPECT_EQ(dialog->ModalResult(), mrCancel);
  dialog->Free();
}

TEST_F(ServiceDialogs, SecurityFailedWriteKeepsTheSavedValues) {
  // Without the key the dialog may not create it: the write fails.
  auto* dialog = new TestSecurity(owner);
  dialog->RemoteControl->SetItemIndex(2);
  dialog->SecOkBtnClick(nullptr);
  EXPECT_EQ(dialog->messages, (std::vector<std::string>{
                                  "Not enough privilege to create/change the key - Software\\Veltrane "
                                  "Laboratories\\Trovix\\Server\\Control"}));
  // The failed write leaves the saved position at 1, the default for a missing value, and the list
  // returns from 2 to it.
  EXPECT_EQ(dialog->SavedControl(), 1);
  EXPECT_EQ(dialog->RemoteControl->ItemIndex(), 1);
  dialog->Free();
}

TEST_F(ServiceDialogs, StartupReadsPrioritiesByName) {
  // Must be set before the dialogs are made; without a local server the priority groups are
  // disabled.
  MainServices::LocalServerAvailable = true;
  const struct {
    const char* klass;
    std::int32_t boost;
    int classIndex, levelIndex;
  } cases[] = {
      {"REALTIME", 7, 3, 4},   // any case; above the list: highest
      {"  high ", -15, 2, 0},  // trimmed; below the list: lowest
      {"", 15, 1, 5},          // empty: normal
      {"fast", -1, 0, 1},      // unknown: the first class
  };
  // Boost -1 gives level 1 and 15 gives the last level, 5. A 7 lies between the list's values and
  // gives 4, not 5. Each row writes both values, so nothing is carried over from the row before.
  for (const auto& c : cases) {
    {
      auto registry = MainServices::Registry64Create();
      ASSERT_TRUE(registry->OpenKey(MainServices::kServerControlKey, true));
      registry->WriteString("ServicePriorityClass", c.klass);
      registry->WriteInteger("IoPriorityBoost", c.boost);
    }
    auto* dialog = new TestStartup(owner);
    EXPECT_EQ(dialog->PClassGrp->ItemIndex(), c.classIndex) << c.klass;
    EXPECT_EQ(dialog->PLevelGrp->ItemIndex(), c.levelIndex) << c.boost;
    EXPECT_TRUE(dialog->PClassGrp->Enabled());
    EXPECT_FALSE(dialog->SConfOkBtn->Enabled());
    EXPECT_TRUE(dialog->AutoBtn->Checked());
    EXPECT_EQ(dialog->LbStartup->Caption(), "Service starts automatically when the system starts.");
    dialog->SConfOkBtnClick(nullptr);  // unchanged: nothing written back
    EXPECT_TRUE(dialog->messages.empty());
    EXPECT_EQ(std::string(MainServices::Registry64Create()->OpenKeyReadOnly(MainServices::kServerControlKey)
                              ? "open"
                              : "closed"),
              "open");
    dialog->Free();
  }
  auto registry = MainServices::Registry64Create();
  ASSERT_TRUE(registry->OpenKeyReadOnly(MainServices::kServerControlKey));
  // The last row's unknown name is still there although the dialog showed the first class for it:
  // pressing OK without a change does not replace the stored text.
  EXPECT_EQ(registry->ReadString("ServicePriorityClass"), "fast");
}

TEST_F(ServiceDialogs, StartupWritesChangesAndTheStartType) {
  MainServices::LocalServerAvailable = true;
  Store(-1, -1);
  auto* dialog = new TestStartup(owner);
  EXPECT_EQ(dialog->PClassGrp->ItemIndex(), 1);  // no values: normal, normal
  EXPECT_EQ(dialog->PLevelGrp->ItemIndex(), 2);
  dialog->PClassGrp->SetItemIndex(3);
  dialog->PLevelGrp->SetItemIndex(5);
  // Setting the button changes the label at once, before OK is pressed.
  dialog->ManualBtn->SetChecked(true);
  EXPECT_EQ(dialog->LbStartup->Caption(), "Service starts only when manually started by the user.");
  EXPECT_TRUE(dialog->SConfOkBtn->Enabled());
  dialog->SConfOkBtnClick(nullptr);
  EXPECT_EQ(dialog->messages, (std::vector<std::string>{"The service configuration has been changed. The new "
                                                        "configuration will not take effect until after the "
                                                        "Service is restarted."}));
  EXPECT_TRUE(MainServices::ManualStart);
  auto registry = MainServices::Registry64Create();
  ASSERT_TRUE(registry->OpenKeyReadOnly(MainServices::kServerControlKey));
  // Writing reverses the reading: class 3 is stored as the lower-case name and level 5 as the
  // number 15, not as list positions.
  EXPECT_EQ(registry->ReadString("ServicePriorityClass"), "realtime");
  EXPECT_EQ(registry->ReadInteger("IoPriorityBoost"), 15);
  EXPECT_EQ(dialog->SavedClass(), 3);

  // Default returns to normal, normal and automatic start. All three differ from what was just
  // saved, so OK is enabled.
  dialog->SConfDefBtnClick(nullptr);
  EXPECT_EQ(dialog->PClassGrp->ItemIndex(), 1);
  EXPECT_EQ(dialog->PLevelGrp->ItemIndex(), 2);
  EXPECT_TRUE(dialog->AutoBtn->Checked());
  EXPECT_TRUE(dialog->SConfOkBtn->Enabled());
  // Cancel restores class 3 and manual start, which the earlier OK saved, and not the state in
  // which the dialog opened.
  dialog->SConfCanButtonClick(nullptr);
  EXPECT_EQ(dialog->PClassGrp->ItemIndex(), 3);
  EXPECT_TRUE(dialog->ManualBtn->Checked());
  EXPECT_EQ(dialog->ModalResult(), mrCancel);
  dialog->Free();
}

TEST_F(ServiceDialogs, StartupWithoutALocalServerChangesNothing) {
  auto* dialog = new TestStartup(owner);
  EXPECT_FALSE(dialog->PClassGrp->Enabled());
  dialog->ManualBtn->SetChecked(true);
  dialog->SConfOkBtnClick(nullptr);
  // OK still closes the dialog with mrOk, but the manual start chosen above is dropped: the flag
  // stays false, no message appears and the control key is not created.
  EXPECT_EQ(dialog->ModalResult(), mrOk);
  EXPECT_FALSE(MainServices::ManualStart);
  EXPECT_TRUE(dialog->messages.empty());
  EXPECT_FALSE(MainServices::Registry64Create()->KeyExists(MainServices::kServerControlKey));
  dialog->Free();
}

}  // namespace
