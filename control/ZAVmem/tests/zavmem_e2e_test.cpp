// ZAVmem against the running system under Xvfb with openbox, started as README says: its
// caption with and without this PC's name, a bar for the board that follows the board's
// memory, and its menus through real input.
#include <running_system.h>
#include <tadd_board.h>

#include <testsupport/child_process.h>
#include <testsupport/window_driver.h>
#include <testsupport/x_session.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using trovix::e2e::RunningSystem;
using trovix::e2e::WaitLimit;
using trovix::test::BinDir;
using trovix::test::ChildProcess;
using trovix::test::WindowDriver;

namespace {

class ZavMem : public ::testing::Test {
 protected:
  ZavMem() : system_(false), w_(x_, (system_.root() / "zavmem.sock").string(), WaitLimit()) {}
  void SetUp() override {
    ASSERT_TRUE(system_.ok()) << system_.error();
    ASSERT_EQ(x_.Error(), "");
    const std::string failed = trovix::e2e::TaddBoardStart(system_);
    ASSERT_TRUE(failed.empty()) << failed;
  }

  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args) {
    return std::make_unique<ChildProcess>((BinDir() / "ZavMem").string(), args, w_.Environment());
  }
  QJsonObject Find(const char* name) { return w_.Find(name); }
  bool WaitFor(const std::function<bool()>& condition) { return w_.WaitFor(condition); }

  // How far the bar is filled on the screen: the pixels of its middle row, from its left,
  // that differ from the empty end at its right.
  int BarFill(const char* shot) {
    QImage image = w_.Shot(system_.root(), shot);
    QJsonObject bar = Find("MemoryBar0");
    const int y = bar["y"].toInt() + bar["height"].toInt() / 2, left = bar["x"].toInt() + 3;
    const int right = bar["x"].toInt() + bar["width"].toInt() - 4;
    if (image.isNull() || y >= image.height() || right >= image.width()) return -1;
    const QRgb empty = image.pixel(right, y);
    int fill = 0;
    while (left + fill < right && image.pixel(left + fill, y) != empty) ++fill;
    return fill;
  }
  // Opens a menu bar item, then the entries of the popups that open one after the other.
  bool MenuPath(const QString& top, const std::vector<QString>& entries) {
    if (!WaitFor([&] { return !w_.MenuBarItem("MainForm", top).isEmpty(); })) return false;
    if (!w_.ClickAt(w_.MenuBarItem("MainForm", top))) return false;
    for (const QString& entry : entries)
      if (!WaitFor([&] { return !w_.MenuEntry(entry).isEmpty(); }) || !w_.ClickAt(w_.MenuEntry(entry))) return false;
    return true;
  }
  static std::string Client(const std::vector<std::string>& steps) {
    bool ended = false;
    return trovix::e2e::ToolRun("zav_client", steps, &ended);
  }

  RunningSystem system_;
  trovix::test::XSession x_;
  WindowDriver w_;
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

// A monitor started while another runs opens one step down and right of it, not over it.
TEST_F(ZavMem, ASecondMonitorOpensCascadedFromTheFirst) {
  auto first = Start({});
  ASSERT_TRUE(WaitFor([&] { return Find("MemoryBar0")["visible"].toBool(); })) << first->Output();
  auto place = [](WindowDriver& w) {
    const QJsonObject f = w.Find("MainForm");
    return std::make_pair(f["x"].toInt(), f["y"].toInt());
  };
  auto centred = place(w_);
  WindowDriver other(x_, (system_.root() / "zavmem2.sock").string(), WaitLimit());
  const auto startOther = [&] {
    return std::make_unique<ChildProcess>((BinDir() / "ZavMem").string(), std::vector<std::string>{}, other.Environment());
  };
  auto second = startOther();
  ASSERT_TRUE(other.WaitFor([&] { return other.Find("MemoryBar0")["visible"].toBool(); })) << second->Output();
  // A form reports where its frame is only once the window manager has framed it,
  // which a busy machine does after the form shows: both places are read again until then.
  std::pair<int, int> cascaded;
  EXPECT_TRUE(WaitFor([&] {
    centred = place(w_);
    cascaded = place(other);
    return cascaded == std::make_pair(centred.first + 24, centred.second + 24);
  })) << centred.first << "," << centred.second << " / " << cascaded.first << "," << cascaded.second;
  second->Kill();
  first->Kill();
}

// A frame bevel lines the whole client area below the menu bar: its two lines, at the left
// and at the right, are drawn apart from the face inside.
TEST_F(ZavMem, AFrameBevelLinesTheClientArea) {
  auto monitor = Start({});
  ASSERT_TRUE(WaitFor([&] { return Find("MemoryBar0")["visible"].toBool(); })) << monitor->Output();
  QJsonObject bevel, form, menu;
  EXPECT_TRUE(WaitFor([&] {
    bevel = Find("Bevel1");
    form = Find("MainForm");
    menu = w_.MenuBarItem("MainForm", "PC Name...");
    return bevel["visible"].toBool() && !menu.isEmpty() && bevel["x"] == form["x"] && bevel["width"] == form["width"] &&
           bevel["y"].toInt() + bevel["height"].toInt() == form["y"].toInt() + form["height"].toInt() &&
           bevel["y"].toInt() >= menu["y"].toInt() + menu["height"].toInt();
  })) << "bevel " << bevel["x"].toInt() << "," << bevel["y"].toInt() << " " << bevel["width"].toInt() << "x"
      << bevel["height"].toInt() << ", form " << form["x"].toInt() << "," << form["y"].toInt() << " "
      << form["width"].toInt() << "x" << form["height"].toInt();
  const QImage shot = w_.Shot(system_.root(), "bevel");
  ASSERT_FALSE(shot.isNull());
  // The middle row passes between the board's label and bar, left of both.
  const int left = bevel["x"].toInt(), right = left + bevel["width"].toInt() - 1;
  const int middle = bevel["y"].toInt() + bevel["height"].toInt() / 2;
  const QRgb face = shot.pixel(left + 8, middle);
  for (int x : {left, left + 1, right - 1, right}) EXPECT_NE(shot.pixel(x, middle), face) << "column " << x;
  monitor->Kill();
}

// While the monitor runs, a pipe the board makes takes its capacity from the board's memory
// and the bar grows; deleting the pipe gives it back.
TEST_F(ZavMem, BarFollowsTheBoardsMemoryWhilePipesAreMadeAndDeleted) {
  auto monitor = Start({});
  ASSERT_TRUE(WaitFor([&] { return Find("MemoryBar0")["visible"].toBool(); })) << monitor->Output();
  int before = -1;
  // The first ticks fill the bar; two equal screens in a row tell it has settled.
  ASSERT_TRUE(WaitFor([&] {
    const int last = before;
    before = BarFill("settled");
    return before > 0 && before == last;
  })) << before;
  const std::string pipe = std::string(trovix::e2e::kTaddBoard) + "Cp5Out";
  const std::string made = Client({"pipe+", pipe + " [maxsize=1048576 type=long | maxsize=1048576]"});
  ASSERT_NE(made.find("pipe+ -> 1"), std::string::npos) << made;
  int grown = -1;
  // 4 MiB of the 16 MiB board (1 Mi longs on the board's side) is a quarter of the bar.
  EXPECT_TRUE(WaitFor([&] { return (grown = BarFill("grown")) > before + Find("MemoryBar0")["width"].toInt() / 6; }))
      << before << " -> " << grown;
  const std::string deleted = Client({"pipe-", pipe});
  ASSERT_NE(deleted.find("pipe- -> 1"), std::string::npos) << deleted;
  int after = -1;
  EXPECT_TRUE(WaitFor([&] { return (after = BarFill("shrunk")) == before; })) << before << " -> " << after;
  EXPECT_GT(trovix::test::WindowDriver::Colours(w_.Shot(system_.root(), "drawn"), Find("MainForm")), 3u);
  monitor->Kill();
}

// "Update Interval..." ticks the chosen interval; "PC Name..." opens "Zav Select", which refuses
// a board and a PC that does not answer, and takes this PC.
TEST_F(ZavMem, MenusChooseTheIntervalAndThePc) {
  auto monitor = Start({});
  ASSERT_TRUE(WaitFor([&] { return Find("MemoryBar0")["visible"].toBool(); })) << monitor->Output();
  auto checked = [&](const QString& caption) {
    for (const auto& top : Find("MainForm")["menu"].toArray())
      for (const auto& option : top.toObject()["items"].toArray())
        for (const auto& interval : option.toObject()["items"].toArray())
          if (interval.toObject()["caption"].toString() == caption) return interval.toObject()["checked"].toBool();
    return false;
  };
  EXPECT_TRUE(checked("1 second"));
  ASSERT_TRUE(MenuPath("Options", {"Update Interval...", "0.5 second"})) << monitor->Output();
  EXPECT_TRUE(WaitFor([&] { return checked("0.5 second") && !checked("1 second"); }));

  ASSERT_TRUE(MenuPath("PC Name...", {})) << monitor->Output();
  ASSERT_TRUE(WaitFor([&] { return Find("ZavSelect")["visible"].toBool(); })) << monitor->Output();
  EXPECT_EQ(Find("ZavSelect")["caption"].toString(), "Zav Select");
  EXPECT_GT(WindowDriver::Colours(w_.Shot(system_.root(), "select"), Find("ZavSelect")), 3u);
  // The browser shows this PC; its board is out of the servers-only scope.
  ASSERT_TRUE(WaitFor([&] { return w_.TreeHas("ZavTreeView", "\\\\."); })) << monitor->Output();
  QJsonObject tree = Find("ZavTreeView");
  const QImage searched = w_.Shot(system_.root(), "searched");
  ASSERT_TRUE(w_.ClickAt(QJsonObject{{"x", tree["x"]}, {"y", tree["y"]}, {"width", 60}, {"height", 16}}));
  ASSERT_TRUE(WaitFor([&] {
    x_.Xdo({"key", "Home", "Down", "Right"});
    return trovix::e2e::WaitUntil([&] { return w_.TreeHas("ZavTreeView", "Zav0"); }, 2s);
  }));
  ASSERT_TRUE(w_.TreeSelect("ZavTreeView", "Zav0"));
  // The node is the PCI board: its description names its bus and slot, and the tree is
  // drawn anew with it.
  std::vector<QString> described;
  EXPECT_TRUE(WaitFor([&] {
    described.clear();
    for (const char* label : {"LbConfig1", "LbConfig2", "LbConfig3", "LbConfig4"}) described.push_back(w_.Caption(label));
    return described[0].startsWith("Zav Model: ") && described[3].startsWith("PCI Bus Number: ");
  })) << QStringList(described.begin(), described.end()).join(" | ").toStdString();
  const QImage expanded = w_.Shot(system_.root(), "expanded");
  EXPECT_GT(WindowDriver::Colours(expanded, tree), 3u);
  EXPECT_GT(WindowDriver::PixelsChanged(searched, expanded, tree), 0u);
  ASSERT_TRUE(w_.Click("SelectBtn"));
  EXPECT_TRUE(w_.MessageAnswered("Error: The selection \"\\\\.\\Zav0\" does not meet the specified scope of [servers]. "
                                 "Make a new selection or click \"Cancel\" to abort."))
      << w_.Caption("Message").toStdString();

  // A typed PC that does not answer.
  ASSERT_TRUE(w_.Retype("FindServerEdit", "\\\\NOWHERE")) << w_.Caption("FindServerEdit").toStdString();
  ASSERT_TRUE(w_.Click("SelectBtn"));
  EXPECT_TRUE(w_.MessageAnswered("Error: The target \"\\\\NOWHERE\" does not exist. Make a new selection or click "
                                 "\"Cancel\" to abort."))
      << w_.Caption("Message").toStdString();

  // This PC, typed: the dialog closes, the monitor keeps its bar.
  ASSERT_TRUE(w_.Retype("FindServerEdit", "\\\\.")) << w_.Caption("FindServerEdit").toStdString();
  ASSERT_TRUE(w_.Click("SelectBtn"));
  EXPECT_TRUE(WaitFor([&] { return !Find("ZavSelect")["visible"].toBool(); })) << w_.Caption("Message").toStdString();
  EXPECT_EQ(Find("MainForm")["caption"].toString(), "ZAVmemory (.)");
  EXPECT_TRUE(Find("MemoryBar0")["visible"].toBool());
  monitor->Kill();
}

// A PC that does not answer: the failure text and the program's picture lie below the menu bar,
// side by side. Choosing this PC then rebuilds the view without moving the window.
TEST_F(ZavMem, FailureShowsBelowTheMenuAndRecoveriesKeepTheWindowInPlace) {
  auto monitor = Start({"\\\\NOWHERE"});
  ASSERT_TRUE(WaitFor([&] { return Find("InfoL")["visible"].toBool(); })) << monitor->Output();
  EXPECT_TRUE(Find("InfoL")["caption"].toString().startsWith("Could not access Trovix server, \\\\NOWHERE: "))
      << Find("InfoL")["caption"].toString().toStdString();
  // Read once the window has settled after the failure resized it: the bar
  // the same before and after its contents.
  QJsonObject bar, info, image;
  EXPECT_TRUE(WaitFor([&] {
    bar = w_.MenuBarItem("MainForm", "PC Name...");
    info = Find("InfoL");
    image = Find("ZavImg");
    const int below = bar["y"].toInt() + bar["height"].toInt();
    return !bar.isEmpty() && bar == w_.MenuBarItem("MainForm", "PC Name...") && info["y"].toInt() >= below &&
           image["y"].toInt() >= below;
  })) << "bar y " << bar["y"].toInt() << " height " << bar["height"].toInt() << ", text y " << info["y"].toInt()
      << ", picture y " << image["y"].toInt();
  EXPECT_TRUE(image["visible"].toBool());
  EXPECT_LE(image["x"].toInt() + image["width"].toInt(), info["x"].toInt());
  // The text ends inside the window, its last line too.
  const QJsonObject form = Find("MainForm");
  EXPECT_LE(info["y"].toInt() + info["height"].toInt(), form["y"].toInt() + form["height"].toInt());
  EXPECT_TRUE(info["fits"].toBool()) << info["drawn"].toString().toStdString() << " in " << info["height"].toInt();
  const QJsonObject text = info["textRect"].toObject();
  EXPECT_LE(text["y"].toInt() + text["height"].toInt(), form["y"].toInt() + form["height"].toInt());
  EXPECT_GT(WindowDriver::Colours(w_.Shot(system_.root(), "zavmem-failure"), image), 3u);

  auto place = [&] {
    const QJsonObject f = Find("MainForm");
    return std::make_pair(f["x"].toInt(), f["y"].toInt());
  };
  const auto before = place();
  // The menu by keyboard: F10 takes it to the menu bar, Return chooses its first item.
  ASSERT_EQ(x_.KeysTo("^ZAVmemory", "F10"), 0);
  ASSERT_EQ(x_.Xdo({"key", "Return"}), 0);
  ASSERT_TRUE(WaitFor([&] { return Find("ZavSelect")["visible"].toBool(); })) << monitor->Output();
  ASSERT_TRUE(w_.Retype("FindServerEdit", "\\\\.")) << w_.Caption("FindServerEdit").toStdString();
  ASSERT_TRUE(w_.Click("SelectBtn"));
  ASSERT_TRUE(WaitFor([&] { return Find("MemoryBar0")["visible"].toBool(); })) << monitor->Output();
  ASSERT_TRUE(WaitFor([&] { return !Find("ZavSelect")["visible"].toBool(); }));
  EXPECT_FALSE(Find("InfoL")["visible"].toBool());
  EXPECT_FALSE(Find("ZavImg")["visible"].toBool());
  EXPECT_GE(Find("MemoryBar0")["y"].toInt(), bar["y"].toInt() + bar["height"].toInt());
  // The rebuild sizes the window more than once; each time it stays where it was.
  EXPECT_EQ(place(), before);
  monitor->Kill();
}

// The monitor follows the PC by itself: after a restart of the service its bar comes back,
// a board plugged later gets its own, and when that one goes the first board's bar stays.
TEST_F(ZavMem, BarsComeBackAfterAServiceRestartAndFollowTheBoards) {
  auto monitor = Start({});
  ASSERT_TRUE(WaitFor([&] { return Find("MemoryBar0")["visible"].toBool(); })) << monitor->Output();
  ASSERT_TRUE(MenuPath("Options", {"Update Interval...", "0.5 second"})) << monitor->Output();
  ASSERT_TRUE(system_.StopService()) << system_.error();
  ASSERT_TRUE(system_.StartService()) << system_.error();
  // The labels have no names: each is found by its place above its bar.
  auto labelOf = [&](const char* bar) {
    const QJsonObject b = Find(bar);
    QString caption;
    std::function<void(const QJsonArray&)> walk = [&](const QJsonArray& controls) {
      for (const auto& c : controls) {
        const QJsonObject o = c.toObject();
        if (o["class"].toString() == "TLabel" && o["visible"].toBool() && o["x"] == b["x"] &&
            o["y"].toInt() < b["y"].toInt() && o["y"].toInt() > b["y"].toInt() - 30)
          caption = o["caption"].toString();
        walk(o["children"].toArray());
      }
    };
    walk(QJsonArray{Find("MainForm")});
    return caption;
  };
  EXPECT_TRUE(WaitFor([&] {
    return Find("MemoryBar0")["visible"].toBool() && !Find("InfoL")["visible"].toBool() &&
           labelOf("MemoryBar0").endsWith("% used");
  })) << Find("InfoL")["caption"].toString().toStdString() << " / " << labelOf("MemoryBar0").toStdString();

  bool ok = false;
  const std::string eeprom = (system_.root() / "eeprom1.bin").string();
  const std::string made = trovix::e2e::ToolRun("zaveeprom", {eeprom, "--serial", "4712", "--model", "ZAV3000/2"}, &ok);
  ASSERT_TRUE(ok) << made;
  const std::string second = system_.Plug("pci bus=3 device=2 irq=10 eeprom=" + eeprom);
  ASSERT_FALSE(second.empty()) << system_.error();
  EXPECT_TRUE(WaitFor([&] {
    return Find("MemoryBar1")["visible"].toBool() && labelOf("MemoryBar1").endsWith("% used") &&
           labelOf("MemoryBar0").endsWith("% used");
  })) << Find("InfoL")["caption"].toString().toStdString() << " / " << labelOf("MemoryBar1").toStdString();
  // Two boards of one model: each bar's label names its board.
  const QString label0 = labelOf("MemoryBar0"), label1 = labelOf("MemoryBar1");
  EXPECT_TRUE(label0.contains(" (Zav0):  ") && label1.contains(" (Zav1):  ") &&
              label0.section(" (", 0, 0) == label1.section(" (", 0, 0))
      << label0.toStdString() << " / " << label1.toStdString();

  ASSERT_TRUE(system_.Unplug(second, true)) << system_.error();
  EXPECT_TRUE(WaitFor([&] {
    return Find("MemoryBar1").isEmpty() && Find("MemoryBar0")["visible"].toBool() &&
           !Find("InfoL")["visible"].toBool() && labelOf("MemoryBar0").endsWith("% used");
  })) << Find("InfoL")["caption"].toString().toStdString() << " / " << labelOf("MemoryBar0").toStdString();
  monitor->Kill();
}
