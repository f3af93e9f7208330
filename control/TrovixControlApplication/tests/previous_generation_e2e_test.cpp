// Vtlulonp against the previous generation's running system under Xvfb with openbox: devhost
// running UlonK, UlonS under the service manager, and the program on Windows 7, where the
// current application refuses to start, stopping and starting UlonS through its window.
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

SystemOptions UlonS() { return trovix::e2e::PreviousGenerationSystem(); }

bool Tool(const std::string& tool, const std::vector<std::string>& args) {
  ChildProcess child((BinDir() / tool).string(), args);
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

// On 32-bit Windows the Mapping page offers the KOVEX map: a board's output pipe dragged
// from the editor's tree onto a device's "<=" row brings its partner into the ">=" row, and
// both reach the active section of Ulon.ini.
TEST(PreviousGenerationControlApplication, PipeDraggedOntoTheKovexMapFillsItsPartnerIntoUlonIni) {
  SystemOptions options = trovix::e2e::PreviousGenerationSystem("libUlonK.so");
  RunningSystem system(options);
  ASSERT_TRUE(system.ok()) << system.error();
  constexpr const char* kKernelKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Kernel";
  fs::create_directories(system.root() / "drive_c" / "Zavl");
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
  ASSERT_TRUE(maker.WaitForOutput("holding", WaitLimit())) << maker.Output();
  ASSERT_EQ(maker.Output().find("pipe+ -> 0"), std::string::npos) << maker.Output();

  trovix::test::XSession x;
  ASSERT_EQ(x.Error(), "");
  const std::string tree = (system.root() / "tree.sock").string();
  std::vector<std::string> env = x.Environment();
  env.push_back("TROVIX_WINDOW_TREE_SOCKET=" + tree);
  env.push_back("TROVIX_CONTROL_TIMER_MS=100");
  env.push_back("TROVIX_WINDOWS_VERSION=6.1.7601 x86");
  ChildProcess app((BinDir() / "ulon" / "Vtlulonp").string(), {}, env);
  auto find = [&](const char* name) {
    auto windows = trovix::test::WindowTreeDump(tree);
    return (windows ? trovix::test::WindowTreeFind(*windows, name) : std::nullopt).value_or(QJsonObject());
  };
  auto click = [&](const char* name) {
    QJsonObject o = find(name);
    return o["visible"].toBool() && o["enabled"].toBool() &&
           x.MoveTo(o["x"].toInt() + o["width"].toInt() / 2, o["y"].toInt() + o["height"].toInt() / 2) &&
           x.Xdo({"click", "1"}) == 0;
  };
  auto tab = [&](const char* text) {
    for (const auto& t : find("PageControl1")["items"].toArray())
      if (t.toObject()["caption"].toString() == text) {
        QJsonObject o = t.toObject();
        return x.MoveTo(o["x"].toInt() + o["width"].toInt() / 2, o["y"].toInt() + o["height"].toInt() / 2) &&
               x.Xdo({"click", "1"}) == 0;
      }
    return false;
  };
  auto selected = [&]() -> std::optional<QString> {
    auto windows = trovix::test::WindowTreeDump(tree);
    auto view = windows ? trovix::test::WindowTreeFind(*windows, "ZavTreeView1") : std::nullopt;
    if (!view) return std::nullopt;
    for (const auto& n : (*view)["nodes"].toArray())
      if (n.toObject()["selected"].toBool()) return n.toObject()["caption"].toString();
    return QString();
  };
  auto has = [&](const QString& caption) {
    for (const auto& n : find("ZavTreeView1")["nodes"].toArray())
      if (n.toObject()["caption"].toString() == caption) return true;
    return false;
  };
  // Down the tree with the keyboard to that node.
  auto select = [&](const QString& caption) {
    std::optional<QString> now;
    for (int i = 0; i < 30; ++i) {
      if (!WaitUntil([&] { return (now = selected()).has_value(); })) return false;
      if (*now == caption) return true;
      if (x.Xdo({"key", "Down"}) != 0 || !WaitUntil([&] {
            auto next = selected();
            return next && *next != *now;
          }))
        return false;
    }
    return false;
  };

  ASSERT_TRUE(WaitUntil([&] {
    return find("LbStatus")["caption"].toString().endsWith(" Service running.") && find("StartBtn")["enabled"].toBool();
  })) << app.Output();
  ASSERT_TRUE(WaitUntil([&] { return tab("Ma&pping") && find("MappingBtn1")["visible"].toBool(); }));
  EXPECT_TRUE(find("MappingLb1")["visible"].toBool());
  ASSERT_TRUE(find("MappingBtn1")["enabled"].toBool());
  ASSERT_TRUE(WaitUntil([&] {
    return find("MapperForm")["visible"].toBool() ||
           (click("MappingBtn1") && WaitUntil([&] { return find("MapperForm")["visible"].toBool(); }, 2s));
  })) << app.Output();
  EXPECT_EQ(find("MapperForm")["caption"].toString(), "KOVEX Map");
  // Centred on the main window, the editor may hang off the screen: bring it on.
  ASSERT_TRUE(WaitUntil([&] {
    x.Xdo({"search", "--name", "^KOVEX Map$", "windowmove", "--sync", "0", "0"});
    return find("ZavTreeView1")["x"].toInt() >= 0 && find("ZavTreeView1")["y"].toInt() >= 0;
  }));
  // The board's pipes, opened down from this PC.
  ASSERT_TRUE(WaitUntil([&] {
    if (has("Zav0")) return true;
    QJsonObject view = find("ZavTreeView1");
    x.MoveTo(view["x"].toInt() + 40, view["y"].toInt() + 10);
    x.Xdo({"click", "1"});
    x.Xdo({"key", "Home", "Down", "Right"});
    return false;
  })) << QJsonDocument(find("ZavTreeView1")).toJson().toStdString();
  for (const char* node : {"Zav0", "Commpipes"}) {
    ASSERT_TRUE(select(node)) << node << QJsonDocument(find("ZavTreeView1")).toJson().toStdString();
    ASSERT_EQ(x.Xdo({"key", "Right"}), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return has("Cp2In") && has("Cp2Out"); }))
      << QJsonDocument(find("ZavTreeView1")).toJson().toStdString() << app.Output();
  ASSERT_TRUE(select("Cp2Out"));

  // The pipe's place in the tree: the rows that change when the selection moves off it.
  auto shot = [&](const char* name) {
    fs::path file = system.root() / (std::string(name) + ".png");
    return x.Screenshot(file) ? QImage(QString::fromStdString(file.string())) : QImage();
  };
  auto changedRows = [&](const QImage& before, const QImage& after, const QJsonObject& control) {
    std::vector<int> rows;
    for (int y = std::max(0, control["y"].toInt());
         y < control["y"].toInt() + control["height"].toInt() && y < before.height() && y < after.height(); ++y)
      for (int x0 = std::max(0, control["x"].toInt());
           x0 < control["x"].toInt() + control["width"].toInt() && x0 < before.width() && x0 < after.width(); x0 += 2)
        if (before.pixel(x0, y) != after.pixel(x0, y)) {
          rows.push_back(y);
          break;
        }
    return rows;
  };
  const QJsonObject view = find("ZavTreeView1");
  const QImage on = shot("selected");
  std::set<QRgb> colours;
  for (int y = 0; y < on.height(); y += 5)
    for (int x0 = 0; x0 < on.width(); x0 += 5) colours.insert(on.pixel(x0, y));
  EXPECT_GT(colours.size(), 3u);
  ASSERT_EQ(x.Xdo({"key", "Up"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return selected() != "Cp2Out"; }));
  std::vector<int> rows;
  ASSERT_TRUE(WaitUntil([&] { return !(rows = changedRows(on, shot("moved"), view)).empty(); }));
  ASSERT_TRUE(select("Cp2Out"));
  const int pipeY = rows.back() - 4;  // inside the lower of the two rows

  // Dropped on the rows below the grid's top until it lands: a row of the wrong direction
  // refuses it.
  auto cells = [&] { return find("MapperGrid")["cells"].toArray(); };
  int mapped = 0;
  const QJsonObject grid = find("MapperGrid");
  for (int dropY = grid["y"].toInt() + 30; dropY < grid["y"].toInt() + 120 && mapped == 0; dropY += 12) {
    const int fromX = view["x"].toInt() + 60, dropX = grid["x"].toInt() + 200;
    ASSERT_TRUE(x.MoveTo(fromX, pipeY));
    ASSERT_EQ(x.Xdo({"mousedown", "1"}), 0);
    for (int step = 1; step <= 10; ++step)
      x.MoveTo(fromX + (dropX - fromX) * step / 10, pipeY + (dropY - pipeY) * step / 10);
    ASSERT_EQ(x.Xdo({"mouseup", "1"}), 0);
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
  const std::string device = std::to_string((mapped - 1) / 2);

  // Closing asks to save, names the new section and makes it the active one.
  auto question = [&] {
    return trovix::test::WindowTreeFind(QJsonArray{find("Confirm")}, "Label1")
        .value_or(QJsonObject())["caption"]
        .toString();
  };
  ASSERT_TRUE(WaitUntil([&] {
    if (question() == "Save data to Ulon.ini ?") return true;
    x.Xdo({"search", "--name", "^KOVEX Map$", "windowactivate", "--sync", "key", "alt+F4"});
    return WaitUntil([&] { return question() == "Save data to Ulon.ini ?"; }, 2s);
  })) << question().toStdString();
  EXPECT_EQ(find("Confirm")["caption"].toString(), "KOVEX Mapping");
  ASSERT_TRUE(click("YesButton"));
  ASSERT_TRUE(WaitUntil([&] { return find("OpenForm")["visible"].toBool(); })) << app.Output();
  EXPECT_EQ(find("OpenForm")["caption"].toString(), "Saving as section ...");
  ASSERT_TRUE(WaitUntil([&] {
    return !find("OpenForm")["visible"].toBool() ||
           (click("OKBtn") && WaitUntil([&] { return !find("OpenForm")["visible"].toBool(); }, 2s));
  })) << QJsonDocument(find("OpenForm")).toJson().toStdString();
  ASSERT_TRUE(WaitUntil([&] { return !find("MapperForm")["visible"].toBool(); })) << app.Output();

  std::ifstream in(system.root() / "drive_c" / "Windows" / "Ulon.ini");
  std::string ini((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ini.erase(std::remove(ini.begin(), ini.end(), '\r'), ini.end());
  EXPECT_NE(ini.find("[Kovex]\nConfiguration=untitled0\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("[untitled0]\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("KOVEX" + device + " <=\\\\.\\Zav0\\Cp2Out\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("KOVEX" + device + " >=\\\\.\\Zav0\\Cp2In\n"), std::string::npos) << ini;

  // Closed as a user closes it.
  ASSERT_TRUE(WaitUntil([&] { return !find("MainForm")["visible"].toBool() || click("CloseBtn"); }));
  EXPECT_EQ(app.Wait(WaitLimit()), 0) << app.Output();
}
