// The service security dialog on Qt's offscreen platform, reading and writing the server's
// control settings in a registry of its own.
#include "MainServices.h"
#include "security.h"

#include "../../qvcl/tests/offscreen_app.h"

#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace vcl;

namespace {

class TestSecurity : public security::TSSecurity {
 public:
  using TSSecurity::TSSecurity;
  std::vector<std::string> messages;

 protected:
  void MessageShow(const AnsiString& text) override { messages.push_back(text); }
};

struct ServiceDialogs : ::testing::Test {
  void SetUp() override {
    EnsureApplication();
    owner = new TForm(nullptr);
  }
  void TearDown() override { owner->Free(); }
  // Writes the control key's values; a negative value is left out.
  void Store(std::int64_t permissions, std::int64_t restore) {
    auto registry = MainServices::Registry64Create();
    ASSERT_TRUE(registry->OpenKey(MainServices::kServerControlKey, true));
    if (permissions >= 0) registry->WriteInteger("Permissions", static_cast<std::int32_t>(permissions));
    if (restore >= 0) registry->WriteInteger("RestoreEnabled", static_cast<std::int32_t>(restore));
  }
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
  for (const auto& c : cases) {
    {
      auto registry = MainServices::Registry64Create();
      registry->DeleteKey(MainServices::kServerControlKey);
    }
    Store(c.permissions, c.restore);
    auto* dialog = new TestSecurity(owner);
    EXPECT_EQ(dialog->RemoteControl->ItemIndex(), c.control) << c.permissions;
    EXPECT_EQ(dialog->RemoteRestore->ItemIndex(), c.remote) << c.restore;
    EXPECT_FALSE(dialog->SecOkBtn->Enabled());
    dialog->Free();
  }
}

TEST_F(ServiceDialogs, SecurityWritesOnlyWhatChanged) {
  Store(-1, 0);
  auto* dialog = new TestSecurity(owner);
  dialog->RemoteControl->SetItemIndex(2);
  dialog->OkButtonUpdate();
  EXPECT_TRUE(dialog->SecOkBtn->Enabled());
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

  dialog->SecDefBtnClick(nullptr);
  EXPECT_EQ(dialog->RemoteControl->ItemIndex(), 1);
  EXPECT_EQ(dialog->RemoteRestore->ItemIndex(), 0);
  EXPECT_TRUE(dialog->SecOkBtn->Enabled());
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
  EXPECT_EQ(dialog->SavedControl(), 1);
  EXPECT_EQ(dialog->RemoteControl->ItemIndex(), 1);
  dialog->Free();
}

}  // namespace
