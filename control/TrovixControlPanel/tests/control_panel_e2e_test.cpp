// The applet as the Control Panel (cplhost) loads it, under Xvfb with openbox: its entry with
// icon and strings, the control application started and waited for, brought forward when it
// runs, and a missing program reported.
#include <testsupport/child_process.h>
#include <testsupport/system_root.h>
#include <testsupport/wait.h>
#include <testsupport/x_session.h>

#include <platform/kernel.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using trovix::test::BinDir;
using trovix::test::ChildProcess;

namespace {

constexpr auto kLimit = 30s;

class ControlPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(x_.Error(), "");
    fs::path windows = root_.path() / "drive_c" / "Windows";
    fs::create_directories(windows / "System32");
    fs::create_directories(windows / "syswow64");
    fs::copy_file(BinDir() / "TrovixControlPanel.cpl", windows / "System32" / "TrovixControlPanel.cpl");
    program_ = windows / "syswow64" / "TrovixControlApplication.exe";
    fs::copy_file(BinDir() / "TrovixControlApplication", program_);
    tree_ = (root_.path() / "cplhost.sock").string();
  }
  void TearDown() override { ApplicationEnd(); }

  std::unique_ptr<ChildProcess> Host(const std::vector<std::string>& args = {}) {
    std::vector<std::string> env = x_.Environment();
    env.push_back("TROVIX_WINDOW_TREE_SOCKET=" + tree_);
    return std::make_unique<ChildProcess>((BinDir() / "cplhost").string(), args, env);
  }
  QJsonObject Find(const char* name) {
    auto windows = trovix::test::WindowTreeDump(tree_);
    return (windows ? trovix::test::WindowTreeFind(*windows, name) : std::nullopt).value_or(QJsonObject());
  }
  bool WaitFor(const std::function<bool()>& condition) { return trovix::test::WaitUntil(condition, kLimit, 20ms); }
  bool ClickAt(int x, int y, int clicks) {
    return x_.MoveTo(x, y) && x_.Xdo({"click", "--repeat", std::to_string(clicks), "--delay", "80", "1"}) == 0;
  }
  bool Click(const char* name) {
    QJsonObject o = Find(name);
    return o["visible"].toBool() && ClickAt(o["x"].toInt() + o["width"].toInt() / 2, o["y"].toInt() + o["height"].toInt() / 2, 1);
  }
  // The entry is the first row of the list.
  bool EntryOpen() {
    QJsonObject list = Find("Entries");
    return ClickAt(list["x"].toInt() + 40, list["y"].toInt() + 12, 2);
  }
  // Whether the control application's window is on the screen (not minimised).
  bool ApplicationShown() { return x_.Xdo({"search", "--onlyvisible", "--name", "^Zav Processors$"}) == 0; }
  // The control application lists its window under its process id.
  void ApplicationEnd() {
    fs::path windows = root_.path() / "run" / "windows";
    if (!fs::exists(windows)) return;
    for (const auto& entry : fs::directory_iterator(windows)) {
      std::string name = entry.path().filename().string();
      std::ifstream in(entry.path());
      std::string title((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (name.ends_with(".title") && title == "Trovix Control Panel") ::kill(std::stoi(name), SIGKILL);
    }
  }
  static bool MutexExists() {
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, "a51081bc-4320-4e5e-8f88-23aceada57d0");
    if (mutex) CloseHandle(mutex);
    return mutex != nullptr;
  }

  trovix::test::ScopedSystemRoot root_;
  trovix::test::XSession x_;
  fs::path program_;
  std::string tree_;
};

// How many pixels of the region have the icon's commonest opaque colour.
int IconColourCount(const QImage& screen, const QJsonObject& region) {
  QImage icon(QString::fromStdString((trovix::test::SourceDir() / "control" / "TrovixControlPanel" / "res" /
                                      "TrovixControlPanel.png").string()));
  std::map<QRgb, int> counts;
  for (int y = 0; y < icon.height(); ++y)
    for (int x = 0; x < icon.width(); ++x)
      if (qAlpha(icon.pixel(x, y)) == 255) ++counts[icon.pixel(x, y) | 0xFF000000u];
  QRgb colour = 0;
  for (const auto& [c, n] : counts)
    if (!colour || n > counts[colour]) colour = c;
  int found = 0;
  for (int y = region["y"].toInt(); y < region["y"].toInt() + region["height"].toInt() && y < screen.height(); ++y)
    for (int x = region["x"].toInt(); x < region["x"].toInt() + region["width"].toInt() && x < screen.width(); ++x) {
      QRgb p = screen.pixel(x, y);
      if (std::abs(qRed(p) - qRed(colour)) < 12 && std::abs(qGreen(p) - qGreen(colour)) < 12 &&
          std::abs(qBlue(p) - qBlue(colour)) < 12)
        ++found;
    }
  return found;
}

}  // namespace

TEST_F(ControlPanel, ShowsTheEntryStartsRaisesAndReportsAMissingProgram) {
  auto host = Host();
  ASSERT_TRUE(WaitFor([&] {
    auto nodes = Find("Entries")["nodes"].toArray();
    return nodes.size() == 1 && nodes[0].toObject()["caption"].toString() == "Zav Processors";
  })) << host->Output();
  EXPECT_EQ(Find("ControlPanel")["caption"].toString(), "Control Panel");

  // Selecting the entry shows its description; the screen shows its icon beside it.
  ASSERT_TRUE(WaitFor([&] {
    QJsonObject list = Find("Entries");
    ClickAt(list["x"].toInt() + 40, list["y"].toInt() + 12, 1);
    return trovix::test::WaitUntil(
        [&] { return Find("Description")["text"].toString() == "Veltrane Laboratories ZAV server manager"; }, 2s, 20ms);
  })) << QJsonDocument(Find("ControlPanel")).toJson().toStdString();
  fs::path shot = root_.path() / "screen.png";
  ASSERT_TRUE(x_.Screenshot(shot));
  EXPECT_GE(IconColourCount(QImage(QString::fromStdString(shot.string())), Find("Entries")), 16);

  // Opening starts the application and returns once its mutex exists.
  ASSERT_FALSE(MutexExists());
  ASSERT_TRUE(EntryOpen());
  ASSERT_TRUE(host->WaitForOutput("TrovixControlPanel.cpl 0: 0\n", kLimit)) << host->Output();
  EXPECT_TRUE(MutexExists());
  ASSERT_TRUE(WaitFor([&] { return ApplicationShown(); }));

  // Opening it again only brings its window forward.
  ASSERT_TRUE(WaitFor([&] {
    x_.Xdo({"search", "--name", "^Zav Processors$", "windowminimize"});
    return trovix::test::WaitUntil([&] { return !ApplicationShown(); }, 1s, 20ms);
  }));
  ASSERT_TRUE(WaitFor([&] {
    EntryOpen();
    return trovix::test::WaitUntil([&] { return ApplicationShown(); }, 2s, 20ms);
  })) << host->Output();
  EXPECT_EQ(host->Output().find("0: -1"), std::string::npos);

  // Without the program: the error in a message box on the host, and -1.
  // The program holds its mutex before its window is listed: end it once it is.
  ASSERT_TRUE(WaitFor([&] {
    ApplicationEnd();
    return !ApplicationShown() && !MutexExists();
  }));
  fs::remove(program_);
  ASSERT_TRUE(WaitFor([&] {
    if (!Find("MessageBox")["visible"].toBool()) EntryOpen();
    return trovix::test::WaitUntil([&] { return Find("MessageBox")["visible"].toBool(); }, 2s, 20ms);
  }));
  EXPECT_EQ(Find("MessageBox")["caption"].toString(), "ShellExecuteEx");
  EXPECT_EQ(Find("Message")["caption"].toString(), "failed with error 2");
  ASSERT_TRUE(WaitFor([&] { return Click("OK") && trovix::test::WaitUntil([&] { return !Find("MessageBox")["visible"].toBool(); }, 1s, 20ms); }));
  EXPECT_TRUE(host->WaitForOutput("TrovixControlPanel.cpl 0: -1\n", kLimit)) << host->Output();
}

// cplhost <applet> <parameters>: the applet's first entry with CPL_STARTWPARMSA; the exit
// status tells whether it started the program.
TEST_F(ControlPanel, StartWithParametersAnswersThroughTheExitStatus) {
  {
    auto host = Host({"TrovixControlPanel.cpl", "ignored"});
    EXPECT_EQ(host->Wait(kLimit), 0) << host->Output();
    EXPECT_TRUE(MutexExists());
  }
  ASSERT_TRUE(WaitFor([&] {
    ApplicationEnd();
    return !MutexExists();
  }));
  fs::remove(program_);
  auto host = Host({"TrovixControlPanel.cpl"});
  ASSERT_TRUE(WaitFor([&] { return Find("Message")["caption"].toString() == "failed with error 2"; })) << host->Output();
  // Once the box is gone the host may still take a while to end (a sanitized one checks for
  // leaks first): keep waiting for it without clicking again.
  ASSERT_TRUE(WaitFor([&] {
    if (Find("MessageBox")["visible"].toBool()) Click("OK");
    return host->Wait(1s).has_value();
  }));
  EXPECT_EQ(host->Wait(kLimit), 1);
  EXPECT_NE(host->Output().find("TrovixControlPanel.cpl 0: -1\n"), std::string::npos) << host->Output();
}
