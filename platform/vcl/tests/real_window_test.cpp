// A real window under Xvfb with a window manager: the test form is driven through
// its window tree with real X input, and a screenshot shows it.
#include <testsupport/child_process.h>
#include <testsupport/system_root.h>
#include <testsupport/wait.h>
#include <testsupport/window_driver.h>
#include <testsupport/x_session.h>
#include <vcl/Windows.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using trovix::test::ChildProcess;
using trovix::test::WindowTreeDump;
using trovix::test::WindowTreeFind;

namespace {
template <class F>
bool WaitUntil(F&& f, std::chrono::milliseconds timeout) {
  return trovix::test::WaitUntil(f, timeout, 50ms);
}
auto DumpTree = WindowTreeDump;
auto Find = WindowTreeFind;

// The test form in an X session of its own, showing its window tree on a socket
// of the root.
class RealWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(x.Error(), "");
    std::vector<std::string> env = x.Environment();
    env.push_back("TROVIX_WINDOW_TREE_SOCKET=" + tree);
    program.emplace((trovix::test::BinDir() / "vcl_demo_form").string(), std::vector<std::string>{}, env);
  }
  // The named window as the tree shows it now; empty while it shows none.
  QJsonObject Locate(const char* name) const {
    auto windows = DumpTree(tree);
    return (windows ? Find(*windows, name) : std::nullopt).value_or(QJsonObject());
  }

  trovix::test::ScopedSystemRoot root;
  trovix::test::XSession x;
  const std::string tree = (root.path() / "tree.sock").string();
  std::optional<ChildProcess> program;
};
}  // namespace

TEST_F(RealWindow, FormDrivenThroughItsWindowTreeAndPhotographed) {

  std::optional<QJsonObject> form;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto windows = DumpTree(tree);
        if (!windows) return false;
        form = Find(*windows, "DemoForm");
        return form && (*form)["visible"].toBool() && (*form)["width"].toInt() > 0;
      },
      20s))
      << program->Output();
  EXPECT_EQ((*form)["caption"].toString(), "Greeting");

  // The window manager frames and places the window: wait until its place holds still.
  QJsonObject last;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto w = DumpTree(tree);
        auto f = w ? Find(*w, "DemoForm") : std::nullopt;
        if (!f) return false;
        bool still = (*f)["x"] == last["x"] && (*f)["y"] == last["y"];
        last = *f;
        std::this_thread::sleep_for(150ms);
        return still;
      },
      10s));
  form = last;

  auto centre = [](const QJsonObject& o) {
    return std::make_pair(o["x"].toInt() + o["width"].toInt() / 2, o["y"].toInt() + o["height"].toInt() / 2);
  };
  auto xdo = [&](std::vector<std::string> args) { return x.Xdo(args); };
  auto clickAt = [&](const char* name) {
    QJsonObject o = Locate(name);
    ASSERT_TRUE(o["visible"].toBool()) << name;
    auto [x0, y0] = centre(o);
    ASSERT_TRUE(x.MoveTo(x0, y0));
    ASSERT_EQ(xdo({"click", "1"}), 0);
  };
  // The window manager may take the first click to activate the window: click until the edit has the keyboard.
  bool focused = false;
  for (int attempt = 0; attempt < 3 && !focused; ++attempt) {
    clickAt("NameEdit");
    focused = WaitUntil([&] { return Locate("NameEdit")["focused"].toBool(); }, 3s);
  }
  ASSERT_TRUE(focused);
  ASSERT_EQ(xdo({"type", "--delay", "30", "Zav"}), 0);
  EXPECT_TRUE(WaitUntil([&] { return Locate("NameEdit")["caption"].toString() == "Zav"; }, 10s));
  clickAt("GreetButton");

  std::optional<QJsonObject> label, edit;
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto w = DumpTree(tree);
        if (!w) return false;
        label = Find(*w, "GreetingLabel");
        edit = Find(*w, "NameEdit");
        return label && (*label)["caption"].toString() == "Hello, Zav";
      },
      10s))
      << (label ? (*label)["caption"].toString().toStdString() : std::string("no label")) << " / edit: "
      << (edit ? (*edit)["caption"].toString().toStdString() : std::string("none"));
  EXPECT_EQ((*edit)["caption"].toString(), "Zav");

  // The screenshot: a real picture of the form, not a blank screen.
  const fs::path shot = root.path() / "screen.png";
  {
    ASSERT_TRUE(x.Screenshot(shot));
  }
  QImage image(QString::fromStdString(shot.string()));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), 800);
  QRect area((*form)["x"].toInt(), (*form)["y"].toInt(), (*form)["width"].toInt(), (*form)["height"].toInt());
  area = area.intersected(image.rect());
  ASSERT_GT(area.width() * area.height(), 1000);
  std::set<QRgb> colours;
  long differentFromOutside = 0;
  QRgb outside = image.pixel(image.width() - 1, image.height() - 1);
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      QRgb p = image.pixel(x, y);
      colours.insert(p);
      if (p != outside) ++differentFromOutside;
    }
  EXPECT_GT(colours.size(), 8u) << "the form's area shows controls and text";
  EXPECT_GT(differentFromOutside, area.width() * area.height() / 2) << "the form covers its area";
  // The button's face differs from the edit's: the controls were drawn where the tree says.
  QRgb editPixel = image.pixel((*edit)["x"].toInt() + 3, (*edit)["y"].toInt() + (*edit)["height"].toInt() / 2);
  QRgb formPixel = image.pixel(area.left() + area.width() - 5, area.top() + area.height() - 5);
  EXPECT_NE(editPixel, formPixel);

  program->Kill();
}

// Another program finds the form's application window by its title in the root's window
// list and has that program bring its minimised form back; a program that ended is not found.
TEST_F(RealWindow, ApplicationWindowFoundByTitleFromAnotherProgramAndRaised) {
  HWND found = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (found = vcl::FindWindowA(nullptr, "Greeting")) != nullptr; }, 20s))
      << program->Output();
  EXPECT_EQ(vcl::FindWindowA(nullptr, "Greetings"), nullptr);
  EXPECT_EQ(vcl::FindWindowA("TApplication", "Greeting"), nullptr);

  auto form = [&] { return Locate("DemoForm"); };
  ASSERT_TRUE(WaitUntil([&] { return form()["visible"].toBool(); }, 10s));
  ASSERT_TRUE(WaitUntil(
      [&] {
        x.Xdo({"search", "--name", "^Greeting$", "windowminimize"});
        return WaitUntil([&] { return form()["minimized"].toBool(); }, 1s);
      },
      10s));
  EXPECT_TRUE(vcl::SetForegroundWindow(found));
  EXPECT_TRUE(WaitUntil([&] { return !form()["minimized"].toBool() && form()["visible"].toBool(); }, 10s));

  program->Kill();
  EXPECT_FALSE(vcl::SetForegroundWindow(found));
  EXPECT_EQ(vcl::FindWindowA(nullptr, "Greeting"), nullptr);
  EXPECT_TRUE(fs::is_empty(root.path() / "run" / "windows"));
}

// A message box answers the keyboard: Return and the keypad's Enter press its default button
// (the first, or the one MB_DEFBUTTON2 names; a button the user tabbed to while it has the
// focus), Escape its Cancel button, or the only button of a box that has one.
TEST_F(RealWindow, MessageBoxAnswersReturnEnterAndEscape) {
  auto clickAt = [&](const char* name) {
    const QJsonObject o = Locate(name);
    return o["visible"].toBool() && x.MoveTo(o["x"].toInt() + o["width"].toInt() / 2, o["y"].toInt() + o["height"].toInt() / 2) &&
           x.Xdo({"click", "1"}) == 0;
  };
  ASSERT_TRUE(WaitUntil([&] { return Locate("DemoForm")["visible"].toBool(); }, 20s)) << program->Output();

  const struct {
    const char* flags;
    std::vector<std::string> keys;
    const char* answer;
  } cases[] = {
      {"3", {"Return"}, "Answer 6"},             // Yes, No, Cancel: Yes
      {"103", {"KP_Enter"}, "Answer 7"},         // the second button the default: No
      {"3", {"Tab", "Return"}, "Answer 7"},      // the focus moved on to No
      {"3", {"Escape"}, "Answer 2"},             // Cancel
      {"1", {"Escape"}, "Answer 2"},             // OK, Cancel: Cancel
      {"0", {"Escape"}, "Answer 1"},             // OK alone: OK
      {"0", {"KP_Enter"}, "Answer 1"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.flags) + " " + c.keys.front();
    ASSERT_TRUE(WaitUntil(
        [&] {
          return clickAt("NameEdit") && x.Xdo({"key", "ctrl+a", "BackSpace"}) == 0 &&
                 x.Xdo({"type", "--delay", "20", c.flags}) == 0 &&
                 WaitUntil([&] { return Locate("NameEdit")["caption"].toString() == c.flags; }, 2s);
        },
        10s))
        << what;
    ASSERT_TRUE(WaitUntil([&] { return clickAt("AskButton") && WaitUntil([&] { return Locate("MessageBox")["visible"].toBool(); }, 2s); }, 10s))
        << what;
    if (&c == &cases[0]) {
      // A dialog's border gives no minimise box: asked to minimise anyway, the box stays up.
      ASSERT_EQ(x.Xdo({"search", "--name", "^Question$", "windowminimize"}), 0);
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(WaitUntil([&] { return !Locate("MessageBox")["minimized"].toBool() && Locate("MessageBox")["visible"].toBool(); }, 5s));
    }
    ASSERT_EQ(x.KeysTo("^Question$", c.keys.front()), 0) << what;
    for (std::size_t i = 1; i < c.keys.size(); ++i) ASSERT_EQ(x.Xdo({"key", c.keys[i]}), 0) << what;
    EXPECT_TRUE(WaitUntil([&] { return Locate("GreetingLabel")["caption"].toString() == c.answer; }, 10s))
        << what << ": " << Locate("GreetingLabel")["caption"].toString().toStdString();
    EXPECT_TRUE(WaitUntil([&] { return !Locate("MessageBox")["visible"].toBool(); }, 10s)) << what;
  }
  program->Kill();
}

namespace {
// The keyboard test form in an X session of its own; C: holds a folder with a module file.
class KeysWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(x.Error(), "");
    fs::create_directories(root.path() / "drive_c" / "mods" / "inner");
    std::ofstream(root.path() / "drive_c" / "mods" / "ZCMDS3.zlm") << "module";
    program.emplace((trovix::test::BinDir() / "vcl_keys_form").string(), std::vector<std::string>{}, w.Environment());
    ASSERT_TRUE(w.WaitFor([&] { return w.Shown("KeysForm"); })) << program->Output();
  }
  // The file list's row that shows the entry.
  QJsonObject Row(const QString& entry) {
    const QJsonObject list = w.Find("FileList");
    const QJsonArray items = list["items"].toArray(), rows = list["rows"].toArray();
    for (qsizetype i = 0; i < items.size() && i < rows.size(); ++i)
      if (items[i].toString() == entry) return rows[i].toObject();
    return {};
  }
  bool DialogOpen() {
    return w.WaitFor([&] {
      return w.Shown("OpenDialog") ||
             (w.Click("BrowseButton") && WaitUntil([&] { return w.Shown("OpenDialog"); }, 2s));
    });
  }
  bool DoubleClick(const QString& entry) {
    const QJsonObject row = Row(entry);
    return !row.isEmpty() && x.MoveTo(row["x"].toInt() + 10, row["y"].toInt() + row["height"].toInt() / 2) &&
           x.Xdo({"click", "--repeat", "2", "--delay", "80", "1"}) == 0;
  }
  QString Result() { return w.Caption("Result"); }

  trovix::test::ScopedSystemRoot root;
  trovix::test::XSession x;
  trovix::test::WindowDriver w{x, (root.path() / "tree.sock").string(), 20s};
  std::optional<ChildProcess> program;
};
}  // namespace

// The file dialog by keyboard: Escape cancels it; Return on a folder of the list opens it, on a
// file chooses it; a double click does the same.
TEST_F(KeysWindow, FileDialogAnswersEscapeReturnAndDoubleClick) {
  { bool ok = DialogOpen(); auto t = WindowTreeDump((root.path() / "tree.sock").string()); std::ofstream("/tmp/i66d-tree.json") << (t ? QJsonDocument(*t).toJson().toStdString() : std::string("NO TREE")); ASSERT_TRUE(ok) << program->Output(); }
  ASSERT_EQ(x.KeysTo("^Open$", "Escape"), 0);
  EXPECT_TRUE(w.WaitFor([&] { return !w.Shown("OpenDialog") && Result() == "Cancelled"; })) << Result().toStdString();

  // Return: the list chosen by its row, then the folder and the file by the keyboard.
  ASSERT_TRUE(DialogOpen());
  ASSERT_TRUE(w.WaitFor([&] { return w.ClickAt(Row("[mods]")) && WaitUntil([&] { return w.Find("FileList")["itemIndex"].toInt() >= 0; }, 2s); }));
  ASSERT_EQ(x.KeysTo("^Open$", "Return"), 0);
  ASSERT_TRUE(w.WaitFor([&] { return w.Caption("LookIn") == "C:\\mods"; })) << w.Caption("LookIn").toStdString();
  EXPECT_TRUE(w.Shown("OpenDialog"));
  // The first entry is chosen in the new folder: "[..]", "[inner]", then the file.
  ASSERT_EQ(x.Xdo({"key", "End", "Return"}), 0);
  EXPECT_TRUE(w.WaitFor([&] { return !w.Shown("OpenDialog") && Result() == "Chosen C:\\mods\\ZCMDS3.zlm"; }))
      << Result().toStdString();

  // A double click opens the folder, and on the file chooses it.
  ASSERT_TRUE(DialogOpen());
  ASSERT_TRUE(w.WaitFor([&] { return w.Caption("LookIn") == "C:\\mods"; }));  // where the last file was
  ASSERT_TRUE(DoubleClick("[inner]"));
  ASSERT_TRUE(w.WaitFor([&] { return w.Caption("LookIn") == "C:\\mods\\inner"; })) << w.Caption("LookIn").toStdString();
  ASSERT_TRUE(DoubleClick("[..]"));
  ASSERT_TRUE(w.WaitFor([&] { return w.Caption("LookIn") == "C:\\mods"; })) << w.Caption("LookIn").toStdString();
  ASSERT_TRUE(DoubleClick("ZCMDS3.zlm"));
  EXPECT_TRUE(w.WaitFor([&] { return !w.Shown("OpenDialog") && Result() == "Chosen C:\\mods\\ZCMDS3.zlm"; }))
      << Result().toStdString();
  w.Shot(root.path(), "keys-form");
  program->Kill();
}

// Shift+F10 opens the focused control's menu, as the Menu key does; F10 takes the keyboard to
// the menu bar, where Return opens the first menu.
TEST_F(KeysWindow, ShiftF10OpensTheControlsMenuAndF10TheMenuBar) {
  ASSERT_TRUE(w.WaitFor([&] { return w.Find("NameEdit")["focused"].toBool() || !w.Click("NameEdit"); }));
  ASSERT_EQ(x.KeysTo("^Keys$", "shift+F10"), 0);
  ASSERT_TRUE(w.WaitFor([&] { return !w.MenuEntry("&Clear").isEmpty(); }));
  ASSERT_TRUE(w.ClickAt(w.MenuEntry("&Clear")));
  EXPECT_TRUE(w.WaitFor([&] { return Result() == "Cleared"; })) << Result().toStdString();

  ASSERT_EQ(x.KeysTo("^Keys$", "F10"), 0);
  ASSERT_EQ(x.Xdo({"key", "Return"}), 0);
  ASSERT_TRUE(w.WaitFor([&] { return !w.MenuEntry("&Hello").isEmpty(); })) << program->Output();
  ASSERT_EQ(x.Xdo({"key", "Return"}), 0);
  EXPECT_TRUE(w.WaitFor([&] { return Result() == "Hello"; })) << Result().toStdString();
  program->Kill();
}

// A label's mnemonic is underlined: below the baseline, where no letter of "Find server" reaches,
// a line lies under the "s".
TEST_F(KeysWindow, LabelUnderlinesItsMnemonic) {
  int baseline = -1, lowest = -1;
  // Shot again until the label is drawn: its first letter has ink.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const QImage shot = w.Shot(root.path(), "keys-label");
        const QJsonObject label = w.Find("FindLabel");
        if (label.isEmpty()) return false;
        auto dark = [&](int px, int py) { return qGray(shot.pixel(px, py)) < 128; };
        // The lowest row with ink under the first letter ("F" stands on the baseline), and under all.
        const int left = label["x"].toInt(), top = label["y"].toInt();
        baseline = lowest = -1;
        for (int py = top; py < top + label["height"].toInt(); ++py)
          for (int px = left; px < left + label["width"].toInt(); ++px)
            if (dark(px, py)) {
              lowest = py;
              if (px < left + 6) baseline = py;
            }
        return baseline >= 0;
      },
      20s));
  EXPECT_GT(lowest, baseline) << "no ink below the baseline at " << baseline;
  program->Kill();
}
