// Vtlulonp against the previous generation's running system under Xvfb with openbox: devhost
// running UlonK, UlonS under the service manager, and the program on Windows 7, where the
// current application refuses to start, stopping and starting UlonS through its window.
#include "program_window.h"

#include <running_system.h>

#include <testsupport/child_process.h>
#include <testsupport/x_session.h>

#include <platform/services.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using trovix::e2e::RunningSystem;
using trovix::e2e::SystemOptions;
using trovix::e2e::WaitLimit;
using trovix::e2e::WaitUntil;
using trovix::test::BinDir;
using trovix::test::ChildProcess;

namespace {

namespace fs = std::filesystem;

// Works the control application with real mouse and key input and checks each outcome both in the
// published window tree and outside it, as the service's state or the text of Ulon.ini. A test
// first sets up the running system, then the X session, then the program, because the program's
// environment takes the display from the session and its socket path from the system's root. The
// window shows a change some time after it is caused, so steps poll with WaitUntil and repeat
// their input until the tree shows the effect. One test stops and starts the service; the other
// drags a pipe onto the map and follows it into the file.
SystemOptions UlonS() { return trovix::e2e::PreviousGenerationSystem(); }

// Vtlulonp on the test's display, on that Windows version, publishing its window tree there.
std::unique_ptr<ChildProcess> VtlulonpStart(const trovix::test::XSession& x, const std::string& tree,
                                            const std::string& windowsVersion) {
  std::vector<std::string> env = x.Environment();
  // This must be the same path the test hands to ProgramWindow, which reads the window tree from
  // it.
  env.push_back("TROVIX_WINDOW_TREE_SOCKET=" + tree);
  env.push_back("TROVIX_CONTROL_TIMER_MS=100");
  env.push_back("TROVIX_WINDOWS_VERSION=" + windowsVersion);
  return std::make_unique<ChildProcess>((BinDir() / "ulon" / "Vtlulonp").string(), std::vector<std::string>{}, env);
}

bool Tool(const std::string& tool, const std::vector<std::string>& args) {
  ChildProcess child((BinDir() / tool).string(), args);
  // A time-out leaves the status empty, which compares unequal to 0, so it counts as a failure
  // just like a nonzero exit. The result is also returned because EXPECT_EQ alone would let the
  // caller go on; callers wrap it in ASSERT_TRUE.
  auto status = child.Wait(WaitLimit());
  EXPECT_EQ(status, 0) << tool << ": " << child.Output();
  return status == 0;
}

}  // namespace

TEST(PreviousGenerationControlApplication, StopsAndStartsUlonSOnWindows7) {
  RunningSystem system(UlonS());
  ASSERT_TRUE(system.ok()) << system.error();
  ASSERT_TRUE(system.StartService()) << system.error() << system.DaemonOutput();
  trovix::test::XSession x;
  ASSERT_EQ(x.Error(), "");
  const std::string tree = (system.root() / "tree.sock").string();
  auto app = VtlulonpStart(x, tree, "6.1.7601");
  control_e2e::ProgramWindow w(x, tree);
  // Both conditions are needed: the status text says the service got there, and the enabled button
  // says the window will take the next click, since Click turns down a disabled control. Only the
  // end of the caption is compared.
  auto ready = [&](const char* status) {
    return w.Caption("LbStatus").endsWith(status) && w.Find("StartBtn")["enabled"].toBool();
  };

  ASSERT_TRUE(WaitUntil([&] { return ready(" Service running."); })) << w.Caption("LbStatus").toStdString() << app->Output();
  EXPECT_EQ(w.Caption("StartBtn"), "St&op");
  // The window manager may take the first click to activate the window.
  bool stopping = false;
  // One button both stops and starts the service, so the loop ends as soon as the status leaves
  // "running"; a further click could start the service again. Three clicks of three seconds each
  // are the limit, and if none of them works the wait below fails.
  for (int i = 0; i < 3 && !stopping; ++i) {
    ASSERT_TRUE(w.Click("StartBtn"));
    stopping = WaitUntil([&] { return !w.Caption("LbStatus").endsWith(" Service running."); }, 3s);
  }
  ASSERT_TRUE(WaitUntil([&] { return ready("Service stopped."); })) << w.Caption("LbStatus").toStdString();
  // Asked of the system rather than read from the window, so a status text that ran ahead of the
  // service would not pass.
  EXPECT_EQ(system.ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(w.Caption("StartBtn"), "St&art");

  // Without the service the Modules page stays quiet.
  ASSERT_TRUE(WaitUntil([&] { return w.TabClick("&Modules") && w.Find("TreeViewModules")["visible"].toBool(); }));
  EXPECT_FALSE(w.Find("MessageBox")["visible"].toBool()) << w.Caption("Message").toStdString();
  // StartBtn must be visible again before the next step, because Click refuses a control that is
  // not shown.
  ASSERT_TRUE(WaitUntil([&] { return w.TabClick("Co&ntrol") && w.Find("StartBtn")["visible"].toBool(); }));

  ASSERT_TRUE(w.Click("StartBtn"));
  ASSERT_TRUE(WaitUntil([&] { return ready(" Service running."); }))
      << w.Caption("LbStatus").toStdString() << system.DaemonOutput();
  EXPECT_EQ(system.ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
  // Running is asked first, so no click is sent once the program has ended. Otherwise it clicks
  // and allows two seconds for the exit before it tries again.
  ASSERT_TRUE(WaitUntil([&] { return !app->Running() || (w.Click("CloseBtn") && app->Wait(2s).has_value()); }));
  EXPECT_EQ(app->Wait(WaitLimit()), 0) << app->Output();
}

// On 32-bit Windows the Mapping page offers the KOVEX map: a board's output pipe dragged
// from the editor's tree onto a device's "<=" row brings its partner into the ">=" row, and
// both reach the active section of Ulon.ini.
TEST(PreviousGenerationControlApplication, PipeDraggedOntoTheKovexMapFillsItsPartnerIntoUlonIni) {
  RunningSystem system(trovix::e2e::PreviousGenerationSystem("libUlonK.so"));
  ASSERT_TRUE(system.ok()) << system.error();
  constexpr const char* kKernelKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Kernel";
  fs::create_directories(system.root() / "drive_c" / "Zavl");
  // The values form a chain: the kernel key's DefaultPath names the subkey ZAVL3000, whose own
  // DefaultPath names C:\Zavl. That is drive_c/Zavl under the system root, the directory made
  // above and the one the image is written to below. Image and EEPROM are ready before the board
  // is plugged in, and the board before the service starts.
  ASSERT_TRUE(RunningSystem::SetText(kKernelKey, "DefaultPath", "ZAVL3000"));
  ASSERT_TRUE(RunningSystem::SetText((std::string(kKernelKey) + "\\ZAVL3000").c_str(), "DefaultPath", "C:\\Zavl"));
  ASSERT_TRUE(Tool("zavimage", {(system.root() / "drive_c" / "Zavl" / "ZAVL3000.BIN").string(), "--library",
                                (BinDir() / "zavl@0300@0100.zlm").string(), "--model", "ZAV3000/2"}));
  const std::string eeprom = (system.root() / "eeprom.bin").string();
  ASSERT_TRUE(Tool("zaveeprom", {eeprom, "--serial", "4711", "--model", "ZAV3000/2"}));
  ASSERT_FALSE(system.Plug("pci bus=3 device=1 irq=11 eeprom=" + eeprom).empty()) << system.error();
  ASSERT_TRUE(system.StartService()) << system.error() << system.DaemonOutput();
  // A pair of pipes, kept while the maker holds them.
  ChildProcess maker((BinDir() / "ulon" / "zav_client_ulon").string(),
                     {"openwait", "\\\\.\\Zav0", "0x20000000", std::to_string(WaitLimit().count()), "pipe+",
                      "\\\\.\\Zav0\\Cp2In [type=word]", "pipe+", "\\\\.\\Zav0\\Cp2Out [type=word]", "hold"});
  // Waiting for "holding" means both pipe requests have already printed their results, so the
  // search for a failed "pipe+ -> 0" below sees the full output.
  ASSERT_TRUE(maker.WaitForOutput("holding", WaitLimit())) << maker.Output();
  ASSERT_EQ(maker.Output().find("pipe+ -> 0"), std::string::npos) << maker.Output();

  trovix::test::XSession x;
  ASSERT_EQ(x.Error(), "");
  const std::string tree = (system.root() / "tree.sock").string();
  auto app = VtlulonpStart(x, tree, "6.1.7601 x86");
  control_e2e::ProgramWindow w(x, tree);
  constexpr const char* kTree = "ZavTreeView1";

  ASSERT_TRUE(WaitUntil([&] {
    return w.Caption("LbStatus").endsWith(" Service running.") && w.Find("StartBtn")["enabled"].toBool();
  })) << app->Output();
  ASSERT_TRUE(WaitUntil([&] { return w.TabClick("Ma&pping") && w.Find("MappingBtn1")["visible"].toBool(); }));
  EXPECT_TRUE(w.Find("MappingLb1")["visible"].toBool());
  ASSERT_TRUE(w.Find("MappingBtn1")["enabled"].toBool());
  ASSERT_TRUE(WaitUntil([&] {
    // The form is looked for before the button is clicked, and the inner wait gives a slow form
    // two seconds to appear, so a form that is already open is not asked for again.
    return w.Find("MapperForm")["visible"].toBool() ||
           (w.Click("MappingBtn1") && WaitUntil([&] { return w.Find("MapperForm")["visible"].toBool(); }, 2s));
  })) << app->Output();
  EXPECT_EQ(w.Caption("MapperForm"), "KOVEX Map");
  // Centred on the main window, the editor may hang off the screen: bring it on.
  ASSERT_TRUE(WaitUntil([&] {
    // The anchored pattern matches just the window with exactly this title. The tree's coordinates
    // serve as mouse positions below, so they must not be negative.
    x.Xdo({"search", "--name", "^KOVEX Map$", "windowmove", "--sync", "0", "0"});
    return w.Find(kTree)["x"].toInt() >= 0 && w.Find(kTree)["y"].toInt() >= 0;
  }));
  // The board's pipes, opened down from this PC.
  ASSERT_TRUE(WaitUntil([&] {
    if (w.TreeHas(kTree, "Zav0")) return true;
    QJsonObject view = w.Find(kTree);
    // The click lands inside the tree and gives it the keyboard. Home then goes to the first node,
    // Down to the one below it, and Right opens that one. The next round looks whether Zav0 has
    // appeared.
    x.MoveTo(view["x"].toInt() + 40, view["y"].toInt() + 10);
    x.Xdo({"click", "1"});
    x.Xdo({"key", "Home", "Down", "Right"});
    return false;
  })) << QJsonDocument(w.Find(kTree)).toJson().toStdString();
  // Parent before child: Commpipes can be selected only after Zav0 has been opened.
  for (const char* node : {"Zav0", "Commpipes"}) {
    ASSERT_TRUE(w.TreeSelect(kTree, node)) << node << QJsonDocument(w.Find(kTree)).toJson().toStdString();
    ASSERT_EQ(x.Xdo({"key", "Right"}), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return w.TreeHas(kTree, "Cp2In") && w.TreeHas(kTree, "Cp2Out"); }))
      << QJsonDocument(w.Find(kTree)).toJson().toStdString() << app->Output();
  ASSERT_TRUE(w.TreeSelect(kTree, "Cp2Out"));

  // The pipe's place in the tree: the rows that change when the selection moves off it.
  const QJsonObject view = w.Find(kTree);
  const QImage on = w.Shot(system.root() / "selected.png");
  // Samples every fifth pixel both ways. A failed grab is a null image of height 0, which yields
  // no colours, and a blank screen yields one, so more than three shows that there is a real
  // picture to compare.
  std::set<QRgb> colours;
  for (int y = 0; y < on.height(); y += 5)
    for (int x0 = 0; x0 < on.width(); x0 += 5) colours.insert(on.pixel(x0, y));
  EXPECT_GT(colours.size(), 3u);
  ASSERT_EQ(x.Xdo({"key", "Up"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return w.TreeSelected(kTree) != "Cp2Out"; }));
  std::vector<int> rows;
  // The tree may report the new selection before the screen is repainted, so new screenshots are
  // taken until some rows differ.
  ASSERT_TRUE(WaitUntil([&] {
    return !(rows = control_e2e::ProgramWindow::RowsChanged(on, w.Shot(system.root() / "moved.png"), view)).empty();
  }));
  ASSERT_TRUE(w.TreeSelect(kTree, "Cp2Out"));
  // Up moved the selection one row higher, so Cp2Out is the lower of the two changed rows.
  // RowsChanged lists rows from top to bottom: if the last one is 235, the drag starts at 231.
  const int pipeY = rows.back() - 4;  // inside the lower of the two rows

  // Dropped on the rows below the grid's top until it lands: a row of the wrong direction
  // refuses it.
  auto cells = [&] { return w.Find("MapperGrid")["cells"].toArray(); };
  int mapped = 0;
  const QJsonObject grid = w.Find("MapperGrid");
  // Offsets 30, 42 and so on up to 114 below the grid's top give at most eight drops.
  for (int dropY = grid["y"].toInt() + 30; dropY < grid["y"].toInt() + 120 && mapped == 0; dropY += 12) {
    const int fromX = view["x"].toInt() + 60, dropX = grid["x"].toInt() + 200;
    ASSERT_TRUE(x.MoveTo(fromX, pipeY));
    ASSERT_EQ(x.Xdo({"mousedown", "1"}), 0);
    // The pointer travels in ten steps so that the program sees a drag and not a jump. Multiplying
    // before dividing makes the tenth step land exactly on the drop point: from 60 to 500 the
    // first step is at 104, the last at 500.
    for (int step = 1; step <= 10; ++step)
      x.MoveTo(fromX + (dropX - fromX) * step / 10, pipeY + (dropY - pipeY) * step / 10);
    ASSERT_EQ(x.Xdo({"mouseup", "1"}), 0);
    // The result is ignored on purpose: a time-out means this row did not take the pipe, and the
    // outer loop tries further down. Row 0 is skipped, which lets 0 stand for "not mapped yet".
    WaitUntil([&] {
      QJsonArray now = cells();
      for (int row = 1; row < now.size(); ++row)
        if (now[row].toArray()[1].toString() == "\\\\.\\Zav0\\Cp2Out") mapped = row;
      return mapped > 0;
    }, 1s);
  }
  ASSERT_GT(mapped, 0) << QJsonDocument(cells()).toJson().toStdString();
  ASSERT_EQ(mapped % 2, 1) << "the output pipe lands on a \"<=\" row";
  EXPECT_EQ(cells()[mapped + 1].toArray()[1].toString(), "\\\\.\\Zav0\\Cp2In");
  // Each device has two rows, "<=" on the odd one and ">=" on the even one after it. Rows 1 and 2
  // are device 0, rows 3 and 4 device 1: (3 - 1) / 2 = 1.
  const std::string device = std::to_string((mapped - 1) / 2);

  // Closing asks to save, names the new section and makes it the active one.
  auto question = [&] {
    // Without a Confirm window the search falls back to an empty object, whose caption reads as an
    // empty string, so the lambda can be polled before the box exists.
    return trovix::test::WindowTreeFind(QJsonArray{w.Find("Confirm")}, "Label1")
        .value_or(QJsonObject())["caption"]
        .toString();
  };
  ASSERT_TRUE(WaitUntil([&] {
    // Checked before the keys are sent, so that Alt+F4 does not go out again once the question is
    // up.
    if (question() == "Save data to Ulon.ini ?") return true;
    x.KeysTo("^KOVEX Map$", "alt+F4");
    return WaitUntil([&] { return question() == "Save data to Ulon.ini ?"; }, 2s);
  })) << question().toStdString();
  EXPECT_EQ(w.Caption("Confirm"), "KOVEX Mapping");
  ASSERT_TRUE(w.Click("YesButton"));
  ASSERT_TRUE(WaitUntil([&] { return w.Find("OpenForm")["visible"].toBool(); })) << app->Output();
  EXPECT_EQ(w.Caption("OpenForm"), "Saving as section ...");
  ASSERT_TRUE(WaitUntil([&] {
    return !w.Find("OpenForm")["visible"].toBool() ||
           (w.Click("OKBtn") && WaitUntil([&] { return !w.Find("OpenForm")["visible"].toBool(); }, 2s));
  })) << QJsonDocument(w.Find("OpenForm")).toJson().toStdString();
  // The file is read only after the editor has gone, when the saving is over.
  ASSERT_TRUE(WaitUntil([&] { return !w.Find("MapperForm")["visible"].toBool(); })) << app->Output();

  std::ifstream in(system.root() / "drive_c" / "Windows" / "Ulon.ini");
  std::string ini((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Carriage returns are dropped so that the expected texts, which end in a bare line feed, match
  // whichever line ending the file has.
  ini.erase(std::remove(ini.begin(), ini.end(), '\r'), ini.end());
  EXPECT_NE(ini.find("[Kovex]\nConfiguration=untitled0\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("[untitled0]\n"), std::string::npos) << ini;
  // For a pipe dropped on row 3 this line reads KOVEX1 <=\\.\Zav0\Cp2Out, and the partner's line
  // below has the same device number.
  EXPECT_NE(ini.find("KOVEX" + device + " <=\\\\.\\Zav0\\Cp2Out\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("KOVEX" + device + " >=\\\\.\\Zav0\\Cp2In\n"), std::string::npos) << ini;

  // Closed as a user closes it.
  ASSERT_TRUE(WaitUntil([&] { return !app->Running() || (w.Click("CloseBtn") && app->Wait(2s).has_value()); }));
  EXPECT_EQ(app->Wait(WaitLimit()), 0) << app->Output();
}
