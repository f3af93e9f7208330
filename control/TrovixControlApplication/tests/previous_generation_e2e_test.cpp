// Vtlulonp against the previous generation's running system under Xvfb with openbox: devhost
// running UlonK, UlonS under the service manager, and the program on Windows 7, where the
// current application refuses to start, stopping and starting UlonS through its window.
#include <running_system.h>

#include <testsupport/child_process.h>
#include <testsupport/x_session.h>

#include <platform/services.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;
using trovix::e2e::RunningSystem;
using trovix::e2e::SystemOptions;
using trovix::e2e::WaitLimit;
using trovix::test::BinDir;
using trovix::test::ChildProcess;

namespace {

SystemOptions UlonS() { return trovix::e2e::PreviousGenerationSystem(); }

}  // namespace

TEST(PreviousGenerationControlApplication, StopsAndStartsUlonSOnWindows7) {
  RunningSystem system(UlonS());
  ASSERT_TRUE(system.ok()) << system.error();
  ASSERT_TRUE(system.StartService()) << system.error() << system.DaemonOutput();
  trovix::test::XSession x;
  ASSERT_EQ(x.Error(), "");
  const std::string tree = (system.root() / "tree.sock").string();
  std::vector<std::string> env = x.Environment();
  env.push_back("TROVIX_WINDOW_TREE_SOCKET=" + tree);
  env.push_back("TROVIX_CONTROL_TIMER_MS=100");
  env.push_back("TROVIX_WINDOWS_VERSION=6.1.7601");
  ChildProcess app((BinDir() / "ulon" / "Vtlulonp").string(), {}, env);

  auto find = [&](const char* name) {
    auto windows = trovix::test::WindowTreeDump(tree);
    return (windows ? trovix::test::WindowTreeFind(*windows, name) : std::nullopt).value_or(QJsonObject());
  };
  auto caption = [&](const char* name) { return find(name)["caption"].toString(); };
  auto ready = [&](const char* status) {
    return caption("LbStatus").endsWith(status) && find("StartBtn")["enabled"].toBool();
  };
  auto click = [&](const char* name) {
    QJsonObject o = find(name);
    return o["visible"].toBool() && o["enabled"].toBool() &&
           x.MoveTo(o["x"].toInt() + o["width"].toInt() / 2, o["y"].toInt() + o["height"].toInt() / 2) &&
           x.Xdo({"click", "1"}) == 0;
  };

  ASSERT_TRUE(trovix::e2e::WaitUntil([&] { return ready(" Service running."); }))
      << caption("LbStatus").toStdString() << app.Output();
  EXPECT_EQ(caption("StartBtn"), "St&op");
  // The window manager may take the first click to activate the window.
  bool stopping = false;
  for (int i = 0; i < 3 && !stopping; ++i) {
    ASSERT_TRUE(click("StartBtn"));
    stopping = trovix::e2e::WaitUntil([&] { return !caption("LbStatus").endsWith(" Service running."); }, 3s);
  }
  ASSERT_TRUE(trovix::e2e::WaitUntil([&] { return ready("Service stopped."); })) << caption("LbStatus").toStdString();
  EXPECT_EQ(system.ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(caption("StartBtn"), "St&art");

  // Without the service the Modules page stays quiet.
  auto tab = [&](const char* text) {
    for (const auto& t : find("PageControl1")["items"].toArray())
      if (t.toObject()["caption"].toString() == text) {
        QJsonObject o = t.toObject();
        return x.MoveTo(o["x"].toInt() + o["width"].toInt() / 2, o["y"].toInt() + o["height"].toInt() / 2) &&
               x.Xdo({"click", "1"}) == 0;
      }
    return false;
  };
  ASSERT_TRUE(trovix::e2e::WaitUntil([&] { return tab("&Modules") && find("TreeViewModules")["visible"].toBool(); }));
  EXPECT_FALSE(find("MessageBox")["visible"].toBool()) << caption("Message").toStdString();
  ASSERT_TRUE(trovix::e2e::WaitUntil([&] { return tab("Co&ntrol") && find("StartBtn")["visible"].toBool(); }));

  ASSERT_TRUE(click("StartBtn"));
  ASSERT_TRUE(trovix::e2e::WaitUntil([&] { return ready(" Service running."); }))
      << caption("LbStatus").toStdString() << system.DaemonOutput();
  EXPECT_EQ(system.ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
  app.Kill();
}
