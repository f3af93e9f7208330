// The extended controls in a real window under Xvfb with a window manager: a demo
// form driven with real X input through its window tree, each step checked there.
#include <testsupport/child_process.h>
#include <testsupport/system_root.h>
#include <testsupport/wait.h>
#include <testsupport/x_session.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using trovix::test::ChildProcess;

namespace {

class DemoSession {
 public:
  explicit DemoSession(std::vector<std::string> args = {}) {
    record = (root.path() / "shell.txt").string();
    tree_ = (root.path() / "tree.sock").string();
    if (!x.Error().empty()) return;
    std::vector<std::string> env = x.Environment();
    env.push_back("TROVIX_WINDOW_TREE_SOCKET=" + tree_);
    env.push_back("TROVIX_SHELL_RECORD=" + record);
    program = std::make_unique<ChildProcess>((trovix::test::BinDir() / "qvcl_demo_form").string(),
                                             std::move(args), env);
  }
  ~DemoSession() {
    if (program) program->Kill();
  }

  QJsonArray Tree() { return trovix::test::WindowTreeDump(tree_).value_or(QJsonArray()); }
  QJsonObject Get(const QString& name) { return trovix::test::WindowTreeFind(Tree(), name).value_or(QJsonObject()); }
  template <class F>
  bool Until(F&& f, std::chrono::milliseconds timeout = 10s) {
    return trovix::test::WaitUntil(f, timeout, 30ms);
  }
  // The open popup menu, if one is shown.
  QJsonObject Popup() {
    for (const auto& w : Tree())
      if (w.toObject()["class"] == "PopupMenu") return w.toObject();
    return {};
  }
  int MenusShown() { return Get("Menus")["shown"].toInt(); }
  // Clicks the control until it has the keyboard (a window manager may take the first click).
  bool Focus(const QString& name) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!ClickCentre(Get(name))) return false;
      if (Until([&] { return Get(name)["focused"].toBool(); }, 3s)) return true;
    }
    return false;
  }
  // Clicks the button until the window it ends is gone (a window manager may take the first click).
  bool Dismiss(const QString& button, const QString& window) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (Get(window).isEmpty()) return true;
      if (!ClickCentre(Get(button))) return false;
      if (Until([&] { return Get(window).isEmpty(); }, 3s)) return true;
    }
    return false;
  }
  bool ClickCentre(const QJsonObject& o, int button = 1) {
    return x.MoveTo(o["x"].toInt() + o["width"].toInt() / 2, o["y"].toInt() + o["height"].toInt() / 2) &&
           x.Xdo({"click", std::to_string(button)}) == 0;
  }
  bool Drag(int x0, int y0, int x1, int y1) {
    return x.MoveTo(x0, y0) && x.Xdo({"mousedown", "1"}) == 0 && x.MoveTo((x0 + x1) / 2, (y0 + y1) / 2) &&
           x.MoveTo(x1, y1) && x.Xdo({"mouseup", "1"}) == 0;
  }
  std::string Shell() {
    std::ifstream in(record);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  trovix::test::ScopedSystemRoot root;
  trovix::test::XSession x;
  std::string record;
  std::unique_ptr<ChildProcess> program;

 private:
  std::string tree_;
};

}  // namespace

TEST(ExtendedControlsWindow, DrivenThroughTheWindowTree) {
  DemoSession s;
  ASSERT_EQ(s.x.Error(), "");
  // Shown, and held still by the window manager.
  QJsonObject form, last;
  ASSERT_TRUE(s.Until(
      [&] {
        form = s.Get("ExtDemoForm");
        bool still = form["visible"].toBool() && form["x"] == last["x"] && form["y"] == last["y"] &&
                     form["width"].toInt() > 0;
        last = form;
        return still && s.Get("SiteLink")["visible"].toBool();
      },
      20s))
      << s.program->Output();

  // Typing gives one first-change event; Tab delivers the delayed one at once.
  ASSERT_TRUE(s.Focus("SearchEdit"));
  ASSERT_EQ(s.x.Xdo({"type", "--delay", "20", "abc"}), 0);
  EXPECT_TRUE(s.Until([&] { return s.Get("SearchEdit")["caption"] == "abc"; }));
  EXPECT_EQ(s.Get("ChangeLog")["caption"].toString(), "first=1 delayed=0");
  ASSERT_EQ(s.x.Xdo({"key", "Tab"}), 0);
  EXPECT_TRUE(s.Until([&] { return s.Get("ChangeLog")["caption"] == "first=1 delayed=1"; }))
      << s.Get("ChangeLog")["caption"].toString().toStdString();

  // F4 opens the edit's popup at its bottom-left corner (one pixel left for a left-aligned menu).
  QJsonObject edit = s.Get("SearchEdit");
  ASSERT_TRUE(s.Focus("SearchEdit"));
  ASSERT_EQ(s.x.Xdo({"key", "F4"}), 0);
  QJsonObject popup;
  ASSERT_TRUE(s.Until([&] { return !(popup = s.Popup()).isEmpty(); }));
  EXPECT_EQ(popup["name"].toString(), "SearchMenu");
  EXPECT_NEAR(popup["x"].toInt(), edit["x"].toInt() - 1, 1);
  EXPECT_NEAR(popup["y"].toInt(), edit["y"].toInt() + edit["height"].toInt(), 1);
  EXPECT_EQ(popup["items"].toArray().size(), 2);
  ASSERT_EQ(s.x.Xdo({"key", "Escape"}), 0);
  ASSERT_TRUE(s.Until([&] { return s.Popup().isEmpty(); }));

  // One right click on the rich edit opens one menu: its own edit menu.
  QJsonObject memo = s.Get("Memo");
  int shown = s.MenusShown();
  ASSERT_TRUE(s.ClickCentre(memo, 3));
  ASSERT_TRUE(s.Until([&] { return !(popup = s.Popup()).isEmpty(); }));
  EXPECT_EQ(popup["items"].toArray().first().toObject()["caption"].toString(), "&Undo");
  ASSERT_EQ(s.x.Xdo({"key", "Escape"}), 0);
  ASSERT_TRUE(s.Until([&] { return s.Popup().isEmpty(); }));
  EXPECT_EQ(s.MenusShown(), shown + 1);

  // A click on the detected link opens it; a click that ends a drag-selection does not.
  QJsonArray links = s.Get("Memo")["links"].toArray();
  ASSERT_EQ(links.size(), 1);
  QJsonObject link = links.first().toObject();
  EXPECT_EQ(link["caption"].toString(), "http://example.org/doc");
  ASSERT_TRUE(s.ClickCentre(link));
  EXPECT_TRUE(s.Until([&] { return s.Shell().find("http://example.org/doc") != std::string::npos; })) << s.Shell();
  std::string opened = s.Shell();
  int ly = link["y"].toInt() + link["height"].toInt() / 2;
  ASSERT_TRUE(s.Drag(link["x"].toInt() + 3, ly, link["x"].toInt() + link["width"].toInt() - 4, ly));
  EXPECT_TRUE(s.Until([&] { return s.Get("Memo")["selLength"].toInt() > 0; }));
  ASSERT_TRUE(s.ClickCentre(s.Get("SiteLink")));  // a later open shows the drag opened nothing
  EXPECT_TRUE(s.Until([&] { return s.Shell().find("https://www.example.com") != std::string::npos; })) << s.Shell();
  EXPECT_EQ(s.Shell().substr(0, opened.size()), opened);
  EXPECT_EQ(s.Shell().find("http://example.org/doc", opened.size()), std::string::npos) << s.Shell();

  // Ctrl+F finds the text; a miss says so.
  ASSERT_TRUE(s.Focus("Memo"));
  ASSERT_EQ(s.x.Xdo({"key", "ctrl+Home"}), 0);
  ASSERT_EQ(s.x.Xdo({"key", "ctrl+f"}), 0);
  ASSERT_TRUE(s.Until([&] { return s.Get("FindDialog")["visible"].toBool(); }));
  ASSERT_TRUE(s.Focus("FindEdit"));
  ASSERT_EQ(s.x.Xdo({"type", "needle"}), 0);
  ASSERT_TRUE(s.Until([&] { return s.Get("FindEdit")["caption"] == "needle"; }));
  ASSERT_TRUE(s.ClickCentre(s.Get("Down")));
  ASSERT_TRUE(s.ClickCentre(s.Get("FindNext")));
  EXPECT_TRUE(s.Until([&] {
    QJsonObject m = s.Get("Memo");
    return m["selStart"].toInt() == 9 && m["selLength"].toInt() == 6;
  })) << s.Get("Memo")["selStart"].toInt();
  ASSERT_TRUE(s.Focus("FindEdit"));
  ASSERT_EQ(s.x.Xdo({"key", "ctrl+a"}), 0);
  ASSERT_EQ(s.x.Xdo({"type", "haystack"}), 0);
  ASSERT_TRUE(s.Until([&] { return s.Get("FindEdit")["caption"] == "haystack"; }));
  ASSERT_TRUE(s.ClickCentre(s.Get("FindNext")));
  ASSERT_TRUE(s.Until([&] { return s.Get("MessageBox")["visible"].toBool(); }));
  EXPECT_EQ(s.Get("Message")["caption"].toString(), "Text 'haystack' not found");
  EXPECT_EQ(s.Get("MessageBox")["caption"].toString(), "Find");
  EXPECT_FALSE(s.Get("FindDialog")["visible"].toBool());
  ASSERT_TRUE(s.Dismiss("OK", "MessageBox"));

  // Dragging the size bar widens the tree panel; below its minimum it snaps back.
  QJsonObject bar = s.Get("TreeSizer");
  int bx = bar["x"].toInt() + bar["width"].toInt() / 2, by = bar["y"].toInt() + 100;
  int width = s.Get("TreePanel")["width"].toInt();
  ASSERT_TRUE(s.Drag(bx, by, bx + 80, by));
  EXPECT_TRUE(s.Until([&] { return std::abs(s.Get("TreePanel")["width"].toInt() - (width + 80)) <= 2; }))
      << s.Get("TreePanel")["width"].toInt();
  EXPECT_EQ(s.Get("TreePanel")["x"].toInt(), s.Get("ExtDemoForm")["x"].toInt());
  bar = s.Get("TreeSizer");
  bx = bar["x"].toInt() + bar["width"].toInt() / 2;
  ASSERT_TRUE(s.Drag(bx, by, bx - 200, by));
  EXPECT_TRUE(s.Until([&] { return s.Get("TreePanel")["width"].toInt() == 100; }))
      << s.Get("TreePanel")["width"].toInt();

  // A corner of the sizable panel sizes it.
  QJsonObject panel = s.Get("SizablePanel");
  int px = panel["x"].toInt() + panel["width"].toInt() - 2, py = panel["y"].toInt() + panel["height"].toInt() - 2;
  ASSERT_TRUE(s.Drag(px, py, px + 40, py + 30));
  EXPECT_TRUE(s.Until([&] {
    QJsonObject p = s.Get("SizablePanel");
    return std::abs(p["width"].toInt() - panel["width"].toInt() - 40) <= 2 &&
           std::abs(p["height"].toInt() - panel["height"].toInt() - 30) <= 2;
  })) << s.Get("SizablePanel")["width"].toInt() << "x" << s.Get("SizablePanel")["height"].toInt();
  EXPECT_EQ(s.Get("SizablePanel")["x"].toInt(), panel["x"].toInt());

  // So does the sizing frame of a list box.
  QJsonObject list = s.Get("SizableList");
  int lx = list["x"].toInt() + list["width"].toInt() - 2, ly2 = list["y"].toInt() + list["height"].toInt() - 2;
  ASSERT_TRUE(s.Drag(lx, ly2, lx + 30, ly2 + 20));
  EXPECT_TRUE(s.Until([&] {
    QJsonObject l = s.Get("SizableList");
    return std::abs(l["width"].toInt() - list["width"].toInt() - 30) <= 2 &&
           std::abs(l["height"].toInt() - list["height"].toInt() - 20) <= 2;
  })) << s.Get("SizableList")["width"].toInt() << "x" << s.Get("SizableList")["height"].toInt();
  EXPECT_EQ(s.Get("SizableList")["x"].toInt(), list["x"].toInt());

  // A header section whose MinWidth equals its MaxWidth keeps its width; the other one sizes.
  QJsonObject header = s.Get("Header");
  auto section = [&](int i) { return s.Get("Header")["items"].toArray().at(i).toObject(); };
  ASSERT_EQ(header["items"].toArray().size(), 2);
  int hy = header["y"].toInt() + header["height"].toInt() / 2;
  int fixedEdge = section(0)["x"].toInt() + section(0)["width"].toInt() - 1;
  ASSERT_TRUE(s.Drag(fixedEdge, hy, fixedEdge + 40, hy));
  int freeEdge = section(1)["x"].toInt() + section(1)["width"].toInt() - 1;
  ASSERT_TRUE(s.Drag(freeEdge, hy, freeEdge + 40, hy));
  EXPECT_TRUE(s.Until([&] { return std::abs(section(1)["width"].toInt() - 160) <= 2; })) << section(1)["width"].toInt();
  EXPECT_EQ(section(0)["width"].toInt(), 80);

  // Dragging tab 3 onto tab 1 moves it there, with the drop mark drawn while the drag is on.
  auto tab = [&](int i) { return s.Get("DemoTabs")["items"].toArray().at(i).toObject(); };
  ASSERT_EQ(s.Get("DemoTabs")["items"].toArray().size(), 3);
  QJsonObject tab1 = tab(0), tab3 = tab(2);
  int ty = tab3["y"].toInt() + tab3["height"].toInt() / 2;
  int from = tab3["x"].toInt() + tab3["width"].toInt() / 2, to = tab1["x"].toInt() + tab1["width"].toInt() / 2;
  ASSERT_TRUE(s.x.MoveTo(from, ty) && s.x.Xdo({"mousedown", "1"}) == 0);
  ASSERT_TRUE(s.x.MoveTo(from - 15, ty) && s.x.MoveTo(to, ty));
  const fs::path markShot = s.root.path() / "mark.png";
  auto markDrawn = [&] {
    if (!s.x.Screenshot(markShot)) return false;
    QImage shotImage(QString::fromStdString(markShot.string()));
    for (int x = tab1["x"].toInt() - 2; x <= tab1["x"].toInt() + 3; ++x) {
      QColor c = shotImage.pixelColor(x, ty);
      if (c.red() - c.green() > 60 && c.red() - c.blue() > 60) return true;
    }
    return false;
  };
  EXPECT_TRUE(s.Until(markDrawn));
  ASSERT_EQ(s.x.Xdo({"mouseup", "1"}), 0);
  EXPECT_TRUE(s.Until([&] { return tab(0)["caption"] == "Three" && tab(1)["caption"] == "One" && tab(2)["caption"] == "Two"; }))
      << tab(0)["caption"].toString().toStdString();

  // The screenshot is a real picture: the rich edit's page differs from the form around it.
  const fs::path shot = s.root.path() / "screen.png";
  ASSERT_TRUE(s.x.Screenshot(shot));
  QImage image(QString::fromStdString(shot.string()));
  ASSERT_FALSE(image.isNull());
  form = s.Get("ExtDemoForm");
  memo = s.Get("Memo");
  std::set<QRgb> colours;
  for (int y = form["y"].toInt(); y < form["y"].toInt() + form["height"].toInt() && y < image.height(); y += 2)
    for (int x = form["x"].toInt(); x < form["x"].toInt() + form["width"].toInt() && x < image.width(); x += 2)
      colours.insert(image.pixel(x, y));
  EXPECT_GT(colours.size(), 8u);
  QRgb inMemo = image.pixel(memo["x"].toInt() + memo["width"].toInt() - 10, memo["y"].toInt() + memo["height"].toInt() - 10);
  QRgb onForm = image.pixel(form["x"].toInt() + form["width"].toInt() - 5, form["y"].toInt() + form["height"].toInt() - 5);
  EXPECT_NE(inMemo, onForm);
}

// A log at its line limit, scrolled back by the keyboard: as lines come and the oldest go,
// the window keeps showing the line the reader scrolled to.
TEST(ExtendedControlsWindow, LogAtItsLineLimitKeepsTheReadersPlace) {
  DemoSession s({"--log"});
  ASSERT_EQ(s.x.Error(), "");
  auto lines = [&] { return s.Get("LogMemo")["caption"].toString().split("\n", Qt::SkipEmptyParts); };
  ASSERT_TRUE(s.Until([&] { return lines().size() >= 199 && s.Get("LogMemo")["visible"].toBool(); }, 20s))
      << lines().size() << s.program->Output();
  ASSERT_TRUE(s.Focus("LogMemo"));
  ASSERT_EQ(s.x.Xdo({"key", "ctrl+End", "Prior", "Prior"}), 0);
  QString top;
  // The keys done: the same line at the top twice in a row.
  ASSERT_TRUE(s.Until([&] {
    const QString last = top;
    top = s.Get("LogMemo")["topLine"].toString();
    std::this_thread::sleep_for(100ms);
    return !top.isEmpty() && top == last;
  })) << top.toStdString() << " / " << s.Get("LogMemo")["topLine"].toString().toStdString();
  const QString newest = lines().last();
  for (auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(s.Get("LogMemo")["topLine"].toString().toStdString(), top.toStdString());
  }
  EXPECT_NE(lines().last(), newest) << "no line came meanwhile";
  EXPECT_LE(lines().size(), 200);
}
