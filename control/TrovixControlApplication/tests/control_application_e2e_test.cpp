// The control application against the running system under Xvfb with openbox: the program
// as README starts it, driven through its window tree with real input.
#include <running_system.h>

#include <testsupport/child_process.h>
#include <testsupport/system_root.h>
#include <testsupport/x_session.h>

#include <platform/services.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using trovix::e2e::RunningSystem;
using trovix::e2e::WaitLimit;
using trovix::test::BinDir;
using trovix::test::ChildProcess;

namespace {

constexpr const char* kKernelKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Kernel";

class ControlApplication : public ::testing::Test {
 protected:
  ControlApplication() : system_(false) {}

  void SetUp() override {
    ASSERT_TRUE(system_.ok()) << system_.error();
    ASSERT_EQ(x_.Error(), "");
    tree_ = (system_.root() / "tree.sock").string();
    record_ = (system_.root() / "shell.txt").string();
  }

  // A ZAV3000/2 board with its ZAVL image, plugged before the service starts.
  void BoardPlug() {
    fs::create_directories(system_.root() / "drive_c" / "Zavl");
    ASSERT_TRUE(RunningSystem::SetText(kKernelKey, "DefaultPath", "ZAVL3000"));
    ASSERT_TRUE(RunningSystem::SetText((std::string(kKernelKey) + "\\ZAVL3000").c_str(), "DefaultPath", "C:\\Zavl"));
    ASSERT_TRUE(Tool("zavimage", {(system_.root() / "drive_c" / "Zavl" / "ZAVL3000.BIN").string(), "--library",
                                  (BinDir() / "zavl@0300@0100.zlm").string(), "--model", "ZAV3000/2"}));
    std::string eeprom = (system_.root() / "eeprom.bin").string();
    ASSERT_TRUE(Tool("zaveeprom", {eeprom, "--serial", "4711", "--model", "ZAV3000/2"}));
    ASSERT_FALSE(system_.Plug("pci bus=3 device=1 irq=11 eeprom=" + eeprom).empty()) << system_.error();
  }

  static bool Tool(const std::string& tool, const std::vector<std::string>& args) {
    ChildProcess child((BinDir() / tool).string(), args);
    auto status = child.Wait(WaitLimit());
    EXPECT_EQ(status, 0) << tool << ": " << child.Output();
    return status == 0;
  }

  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = x_.Environment();
    env.push_back("TROVIX_WINDOW_TREE_SOCKET=" + tree_);
    env.push_back("TROVIX_CONTROL_TIMER_MS=100");
    env.push_back("TROVIX_SHELL_RECORD=" + record_);
    env.insert(env.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>((BinDir() / "TrovixControlApplication").string(),
                                          std::vector<std::string>{}, env);
  }

  QJsonObject Find(const char* name) {
    auto windows = trovix::test::WindowTreeDump(tree_);
    auto found = windows ? trovix::test::WindowTreeFind(*windows, name) : std::nullopt;
    return found.value_or(QJsonObject());
  }
  QString Caption(const char* name) { return Find(name)["caption"].toString(); }
  bool WaitFor(const std::function<bool()>& condition) { return trovix::e2e::WaitUntil(condition, WaitLimit()); }

  bool Click(const char* name) {
    QJsonObject o = Find(name);
    if (!o["visible"].toBool() || !o["enabled"].toBool()) return false;
    return x_.MoveTo(o["x"].toInt() + o["width"].toInt() / 2, o["y"].toInt() + o["height"].toInt() / 2) &&
           x_.Xdo({"click", "1"}) == 0;
  }

  bool TabClick(const char* caption) {
    for (const auto& t : Find("PageControl1")["items"].toArray())
      if (t.toObject()["caption"].toString() == caption) {
        QJsonObject tab = t.toObject();
        return x_.MoveTo(tab["x"].toInt() + tab["width"].toInt() / 2, tab["y"].toInt() + tab["height"].toInt() / 2) &&
               x_.Xdo({"click", "1"}) == 0;
      }
    return false;
  }

  std::vector<QString> Tabs() {
    std::vector<QString> tabs;
    for (const auto& t : Find("PageControl1")["items"].toArray()) tabs.push_back(t.toObject()["caption"].toString());
    return tabs;
  }

  RunningSystem system_;
  trovix::test::XSession x_;
  std::string tree_, record_;
};


}  // namespace

TEST_F(ControlApplication, ShowsTheRunningServiceItsBoardsAndStopsAndStartsIt) {
  ASSERT_NO_FATAL_FAILURE(BoardPlug());
  ASSERT_TRUE(system_.StartService()) << system_.error();
  {
    ChildProcess client((BinDir() / "zav_client").string(),
                        {"openwait", "\\\\.\\Zav0", "0x20000000", std::to_string(WaitLimit().count())});
    ASSERT_TRUE(client.Wait(WaitLimit()).has_value());
    ASSERT_NE(client.Output().find(" -> 0\n"), std::string::npos) << client.Output() << system_.DaemonOutput();
  }
  auto app = Start();
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running.") && Find("StartBtn")["enabled"].toBool(); }))
      << Caption("LbStatus").toStdString() << app->Output();
  EXPECT_EQ(Caption("StartBtn"), "St&op");
  EXPECT_EQ(Caption("MainForm"), "Zav Processors");
  EXPECT_EQ(Tabs(), (std::vector<QString>{"Co&ntrol", "&Browser", "&Disk I/O", "&Modules", "Ma&pping", "Di&agnostics"}));
  // The search that followed start-up found this PC; opening it lists its board.
  auto nodes = [&] {
    std::set<QString> texts;
    for (const auto& n : Find("ZavTreeView")["nodes"].toArray()) texts.insert(n.toObject()["caption"].toString());
    return texts;
  };
  EXPECT_TRUE(nodes().count("\\\\.")) << app->Output();
  ASSERT_TRUE(WaitFor([&] { return TabClick("&Browser") && Find("ZavTreeView")["visible"].toBool(); }));
  ASSERT_TRUE(WaitFor([&] {
    QJsonObject tree = Find("ZavTreeView");
    x_.MoveTo(tree["x"].toInt() + 40, tree["y"].toInt() + 10);
    x_.Xdo({"click", "1"});
    x_.Xdo({"key", "Home", "Down", "Right"});
    return trovix::e2e::WaitUntil([&] { return nodes().count("Zav0") > 0; }, 3s);
  })) << app->Output();

  // The screen shows the window: many colours inside its frame.
  fs::path shot = system_.root() / "screen.png";
  ASSERT_TRUE(x_.Screenshot(shot));
  QImage image(QString::fromStdString(shot.string()));
  QJsonObject form = Find("MainForm");
  std::set<QRgb> colours;
  for (int y = form["y"].toInt(); y < form["y"].toInt() + form["height"].toInt() && y < image.height(); y += 3)
    for (int x = form["x"].toInt(); x < form["x"].toInt() + form["width"].toInt() && x < image.width(); x += 3)
      colours.insert(image.pixel(x, y));
  EXPECT_GT(colours.size(), 3u);

  // A second start brings the first one's window forward and ends with 0.
  ASSERT_TRUE(WaitFor([&] {
    x_.Xdo({"search", "--name", "^Zav Processors$", "windowminimize"});
    return trovix::e2e::WaitUntil([&] { return Find("MainForm")["minimized"].toBool(); }, 1s);
  }));
  {
    ChildProcess second((BinDir() / "TrovixControlApplication").string(), {}, x_.Environment());
    EXPECT_EQ(second.Wait(WaitLimit()), 0) << second.Output();
  }
  EXPECT_TRUE(WaitFor([&] { return !Find("MainForm")["minimized"].toBool(); }));

  // Stop and start through the service manager.
  ASSERT_TRUE(WaitFor([&] { return TabClick("Co&ntrol") && Find("StartBtn")["visible"].toBool(); }));
  // The window manager may take the first click to activate the window.
  bool stopping = false;
  for (int i = 0; i < 3 && !stopping; ++i) {
    ASSERT_TRUE(Click("StartBtn"));
    stopping = trovix::e2e::WaitUntil([&] { return !Caption("LbStatus").endsWith(" Service running."); }, 3s);
  }
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus") == "Service stopped." && Find("StartBtn")["enabled"].toBool(); }))
      << Caption("LbStatus").toStdString();
  EXPECT_EQ(system_.ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(Caption("StartBtn"), "St&art");
  ASSERT_TRUE(Click("StartBtn"));
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running.") && Find("StartBtn")["enabled"].toBool(); }))
      << Caption("LbStatus").toStdString();
  EXPECT_EQ(system_.ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(Caption("StartBtn"), "St&op");

  // The Modules page asks the server for the installed modules.
  ASSERT_TRUE(WaitFor([&] { return TabClick("&Modules") && Find("TreeViewModules")["visible"].toBool(); }));
  ASSERT_TRUE(WaitFor([&] {
    auto n = Find("TreeViewModules")["nodes"].toArray();
    return !n.isEmpty() && n[0].toObject()["caption"].toString() == "Modules";
  })) << app->Output();
  EXPECT_FALSE(Find("MessageBox")["visible"].toBool()) << Caption("Message").toStdString();

  // Help opens the guide, and Run starts ZAVmem, from the folders the installation records.
  fs::create_directories(system_.root() / "drive_c" / "Help");
  fs::copy_file(BinDir() / "TrovixControl.pdf", system_.root() / "drive_c" / "Help" / "TrovixControl.pdf");
  ASSERT_TRUE(RunningSystem::SetText("Software\\Veltrane Laboratories\\Trovix\\Cpl\\PdfHelp", "DefaultPath", "C:\\Help"));
  fs::create_directories(system_.root() / "drive_c" / "Tools");
  fs::copy_file(BinDir() / "ZavMem", system_.root() / "drive_c" / "Tools" / "ZavMem.exe");
  ASSERT_TRUE(RunningSystem::SetText("Software\\Veltrane Laboratories\\Trovix\\Cpl\\Support\\ZAVmem", "DefaultPath",
                                     "C:\\Tools"));
  ASSERT_TRUE(Click("HelpBtn"));
  ASSERT_TRUE(WaitFor([&] {
    std::ifstream in(record_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("open\t" + (system_.root() / "drive_c" / "Help" / "TrovixControl.pdf").string()) != std::string::npos;
  }));
  // The last tab sits under the tab row's scroll arrows: the right arrow brings it out.
  ASSERT_TRUE(WaitFor([&] {
    QJsonObject arrows = Find("PageControl1");
    for (const auto& c : arrows["children"].toArray())
      if (c.toObject()["class"].toString() == "msctls_updown32") arrows = c.toObject();
    x_.MoveTo(arrows["x"].toInt() + arrows["width"].toInt() * 3 / 4, arrows["y"].toInt() + arrows["height"].toInt() / 2);
    x_.Xdo({"click", "1"});
    return TabClick("Di&agnostics") &&
           trovix::e2e::WaitUntil([&] { return Find("ZavMemBtn")["visible"].toBool(); }, 2s) && Click("ZavMemBtn");
  })) << QJsonDocument(Find("MainForm")).toJson().toStdString();
  std::string monitor;
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& entry : fs::directory_iterator(system_.root() / "run" / "windows")) {
      std::ifstream in(entry.path());
      std::string title((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (title.rfind("ZAVmemory", 0) == 0) monitor = entry.path().filename().string();
    }
    return !monitor.empty();
  })) << app->Output();
  if (!monitor.empty()) ::kill(std::stoi(monitor), SIGKILL);
  app->Kill();
}

// A PC without the system: nothing answers the local server's state.
TEST(ControlApplicationWithoutServer, RemoteBrowseModeShowsOnlyBrowserMappingAndDiagnostics) {
  trovix::test::ScopedSystemRoot root;
  trovix::test::XSession x;
  ASSERT_EQ(x.Error(), "");
  const std::string tree = (root.path() / "tree.sock").string();
  std::vector<std::string> env = x.Environment();
  env.push_back("TROVIX_WINDOW_TREE_SOCKET=" + tree);
  ChildProcess app((BinDir() / "TrovixControlApplication").string(), {}, env);
  auto find = [&](const char* name) {
    auto windows = trovix::test::WindowTreeDump(tree);
    return (windows ? trovix::test::WindowTreeFind(*windows, name) : std::nullopt).value_or(QJsonObject());
  };
  std::vector<QString> tabs;
  ASSERT_TRUE(trovix::e2e::WaitUntil([&] {
    tabs.clear();
    for (const auto& t : find("PageControl1")["items"].toArray()) tabs.push_back(t.toObject()["caption"].toString());
    return tabs.size() == 3;
  })) << app.Output() << tabs.size();
  EXPECT_EQ(tabs, (std::vector<QString>{"&Browser", "Ma&pping", "Di&agnostics"}));
  EXPECT_TRUE(find("BrwsTab")["visible"].toBool());
  EXPECT_FALSE(find("StartBtn")["visible"].toBool());
}
