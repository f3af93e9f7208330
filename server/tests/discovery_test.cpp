// Processing one delivered change record: removals of held boards, arrivals
// that left again before they were seen, and a pending list that overflows.
#include "board_pci.h"
#include "discovery.h"
#include "registry_config.h"

#include <ZavDriverProtocol.h>
#include <platform/eventlog.h>
#include <testsupport/devhost.h>
#include <testsupport/system_root.h>
#include <testsupport/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

namespace {

using trovix::test::ScopedSystemRoot;

class ChangeRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    mutex_ = CreateMutexA(nullptr, FALSE, "KOVEX_ClientIdMutex");
    notification_ = std::make_unique<TDvNotification>(&KernelModeAccess());
  }
  void TearDown() override {
    notification_.reset();
    ZavListAll().Lock();
    ZavListAll().Empty();
    ZavListPci().Empty();
    ZavListAll().Unlock();
    CloseHandle(mutex_);
  }

  TZavInfoPci* Board(uint32_t number) {
    auto* board = new TZavInfoPci;
    board->boardNumber = number;
    board->StateSet(kStateReady);
    board->ListsAdd();
    return board;
  }

  void Event(uint32_t code, uint32_t number) {
    uint8_t* record = notification_->record;
    uint32_t count;
    std::memcpy(&count, record + 4, 4);
    std::memcpy(record + 8 + 8 * count, &code, 4);
    std::memcpy(record + 12 + 8 * count, &number, 4);
    ++count;
    std::memcpy(record + 4, &count, 4);
  }

  void Arrival(uint32_t number) {
    uint8_t* record = notification_->record;
    uint32_t count;
    std::memcpy(&count, record + 808, 4);
    std::memcpy(record + 816 + 8 * count, &number, 4);
    ++count;
    std::memcpy(record + 808, &count, 4);
  }

  ScopedSystemRoot root_;
  HANDLE mutex_ = nullptr;
  std::unique_ptr<TDvNotification> notification_;
};

TEST_F(ChangeRecord, ABoardThatArrivedAndLeftIsNeitherAddedNorRemoved) {
  TZavInfoPci* held = Board(7);
  notification_->pending.push_back({8, GetTickCount()});
  Event(ZAV_CHANGE_EVENT_REMOVE_REQUESTED, 8);
  DeviceChangeProcess(notification_.get());
  EXPECT_TRUE(notification_->pending.empty());
  EXPECT_EQ(ZavFindByBoardNumber(7), held);
}

TEST_F(ChangeRecord, RemovalsAreDoneWhenTheArrivalsOverflowThePendingList) {
  Board(7);
  for (uint32_t i = 0; i < TDvNotification::kPendingMax; ++i) notification_->pending.push_back({100 + i, GetTickCount()});
  Arrival(500);
  Event(ZAV_CHANGE_EVENT_SURPRISE_REMOVED, 7);
  DeviceChangeProcess(notification_.get());
  EXPECT_EQ(ZavFindByBoardNumber(7), nullptr);
  EXPECT_EQ(notification_->pending.size(), TDvNotification::kPendingMax);
}

// A board the server holds that is announced again and fails to take up its
// device again is logged as a failed re-initialisation, not as an addition.
TEST_F(ChangeRecord, FailedReinitialisationIsLoggedWithTheDevicePath) {
  using namespace std::chrono_literals;
  trovix::test::ChildProcess devhost((trovix::test::BinDir() / "devhost").string(), trovix::test::DevhostArguments());
  ASSERT_TRUE(devhost.WaitForOutput("devhost: ready", 20s)) << devhost.Output();
  trovix::test::Simboard({"plug", "pci", "bus=2", "device=7"});
  const GUID pci = ZAV_GUID_PCI_BOARD_INIT;
  ASSERT_TRUE(trovix::test::WaitUntil([&] { return trovix::test::ActiveInterfaceCount(pci) == 1; }, 20s));
  std::vector<TZavDevDetail*> found;
  ZavDevicesEnumerate(found, 2);
  ASSERT_EQ(found.size(), 1u);
  const std::string path = found[0]->path;
  delete found[0];

  struct TRefusingBoard : TZavInfoPci {
    void ResetNotice(TListRegNameInfo&) override { ErrorCodeThrow(0xE2000035); }
  };
  auto* board = new TRefusingBoard;
  board->boardNumber = BoardNumberOfPath(path.c_str());
  board->StateSet(kStateReady);
  board->ListsAdd();
  const uint32_t driverType = KernelModeAccess().driverType;
  KernelModeAccess().driverType = 1;
  const size_t before = trovix::platform::ReadEventLog().size();
  notification_->record[0] = 4;  // the PCI boards changed
  DeviceChangeProcess(notification_.get());
  KernelModeAccess().driverType = driverType;

  std::vector<std::string> logged;
  auto events = trovix::platform::ReadEventLog();
  for (size_t i = before; i < events.size(); ++i)
    if (!events[i].strings.empty()) logged.push_back(events[i].strings[0]);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "unable to re-initialize " + path), logged.end())
      << ::testing::PrintToString(logged);
  EXPECT_EQ(ZavFindByBoardNumber(board->boardNumber), board);  // it stays with the server
  EXPECT_TRUE(ServerObject().problemWord & 0x400);
  devhost.Signal(SIGTERM);
  devhost.Wait(20s);
}

}  // namespace
