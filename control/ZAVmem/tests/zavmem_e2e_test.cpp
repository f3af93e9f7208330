// ZAVmem against the running system under Xvfb with openbox, started as README says: its
// caption with and without this PC's name, and a bar for the board.
#include <running_system.h>
#include <tadd_board.h>

#include <testsupport/child_process.h>
#include <testsupport/x_session.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;
using trovix::e2e::RunningSystem;
using trovix::e2e::WaitLimit;
using trovix::test::BinDir;
using trovix::test::ChildProcess;

namespace {

class ZavMem : public ::testing::Test {
 protected:
  ZavMem() : system_(false) {}
  void SetUp() override {
    ASSERT_TRUE(system_.ok()) << system_.error();
    ASSERT_EQ(x_.Error(), "");
    const std::string failed = trovix::e2e::TaddBoardStart(system_);
    ASSERT_TRUE(failed.empty()) << failed;
    tree_ = (system_.root() / "zavmem.sock").string();
  }

  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args) {
    std::vector<std::string> env = x_.Environment();
    env.push_back("TROVIX_WINDOW_TREE_SOCKET=" + tree_);
    return std::make_unique<ChildProcess>((BinDir() / "ZavMem").string(), args, env);
  }
  std::optional<QJsonArray> Windows() { return trovix::test::WindowTreeDump(tree_); }
  QJsonObject Find(const char* name) {
    auto windows = Windows();
    return (windows ? trovix::test::WindowTreeFind(*windows, name) : std::nullopt).value_or(QJsonObject());
  }
  bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = WaitLimit()) {
    return trovix::e2e::WaitUntil(condition, limit);
  }

  RunningSystem system_;
  trovix::test::XSession x_;
  std::string tree_;
};

}  // namespace

TEST_F(ZavMem, CaptionWithAndWithoutThisPcsName) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"\\\\."}}) {
    auto monitor = Start(args);
    EXPECT_TRUE(WaitFor([&] { return Find("MainForm")["caption"].toString() == "ZAVmemory (.)"; })) << monitor->Output();
    EXPECT_TRUE(WaitFor([&] { return Find("MemoryBar0")["visible"].toBool(); })) << monitor->Output();
    EXPECT_TRUE(Find("MemoryBar1").isEmpty());
    monitor->Kill();
  }
}
