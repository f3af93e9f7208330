// A real window under Xvfb with a window manager: the test form is driven through
// its window tree with real X input, and a screenshot shows it.
#include <testsupport/child_process.h>
#include <testsupport/system_root.h>
#include <testsupport/wait.h>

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

namespace {

std::string Which(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

// A display number nobody uses: no lock file and no socket.
int FreeDisplay() {
  for (int n = 90 + static_cast<int>(getpid() % 100); n < 400; ++n)
    if (!fs::exists("/tmp/.X" + std::to_string(n) + "-lock") && !fs::exists("/tmp/.X11-unix/X" + std::to_string(n)))
      return n;
  return -1;
}

template <class F>
bool WaitUntil(F&& f, std::chrono::milliseconds timeout) {
  return trovix::test::WaitUntil(f, timeout, 50ms);
}

std::optional<QJsonArray> DumpTree(const std::string& socketPath) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return std::nullopt;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!write(fd, "dump\n", 5);
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    if (!reply.empty() && reply.back() == '\n') break;
  }
  close(fd);
  QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(reply));
  if (!doc.isArray()) return std::nullopt;
  return doc.array();
}

std::optional<QJsonObject> Find(const QJsonArray& windows, const QString& name) {
  for (const auto& v : windows) {
    QJsonObject o = v.toObject();
    if (o["name"].toString() == name) return o;
    if (auto found = Find(o["children"].toArray(), name)) return found;
  }
  return std::nullopt;
}

}  // namespace

TEST(RealWindow, FormDrivenThroughItsWindowTreeAndPhotographed) {
  const std::string xvfb = Which("Xvfb"), openbox = Which("openbox"), xdotool = Which("xdotool"),
                    import = Which("import");
  ASSERT_FALSE(xvfb.empty()) << "Xvfb is installed by scripts/setup";
  ASSERT_FALSE(openbox.empty()) << "openbox is installed by scripts/setup";
  ASSERT_FALSE(xdotool.empty()) << "xdotool is installed by scripts/setup";
  ASSERT_FALSE(import.empty()) << "imagemagick is installed by scripts/setup";

  trovix::test::ScopedSystemRoot root;
  int display = FreeDisplay();
  ASSERT_GT(display, 0);
  const std::string displayName = ":" + std::to_string(display);
  const std::string displayEnv = "DISPLAY=" + displayName;

  ChildProcess server(xvfb, {displayName, "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"});
  ASSERT_TRUE(WaitUntil([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); }, 10s))
      << server.Output();
  ChildProcess windowManager(openbox, {}, {displayEnv});
  std::this_thread::sleep_for(300ms);

  const std::string tree = (root.path() / "tree.sock").string();
  ChildProcess program((trovix::test::BinDir() / "vcl_demo_form").string(), {},
                       {displayEnv, "QT_QPA_PLATFORM=xcb", "TROVIX_WINDOW_TREE_SOCKET=" + tree});

  std::optional<QJsonObject> form;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto windows = DumpTree(tree);
        if (!windows) return false;
        form = Find(*windows, "DemoForm");
        return form && (*form)["visible"].toBool() && (*form)["width"].toInt() > 0;
      },
      20s))
      << program.Output();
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

  auto locate = [&](const char* name) {
    auto w = DumpTree(tree);
    auto o = w ? Find(*w, name) : std::nullopt;
    return o.value_or(QJsonObject());
  };
  auto centre = [](const QJsonObject& o) {
    return std::make_pair(o["x"].toInt() + o["width"].toInt() / 2, o["y"].toInt() + o["height"].toInt() / 2);
  };
  auto xdo = [&](std::vector<std::string> args) {
    ChildProcess p(xdotool, args, {displayEnv});
    return p.Wait(10s).value_or(-1);
  };
  auto clickAt = [&](const char* name) {
    QJsonObject o = locate(name);
    ASSERT_TRUE(o["visible"].toBool()) << name;
    auto [x, y] = centre(o);
    ASSERT_EQ(xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y)}), 0);
    std::this_thread::sleep_for(200ms);  // the pointer's arrival is handled before the press
    ASSERT_EQ(xdo({"click", "1"}), 0);
  };
  clickAt("NameEdit");
  ASSERT_EQ(xdo({"type", "--delay", "30", "Zav"}), 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto w = DumpTree(tree);
        auto e = w ? Find(*w, "NameEdit") : std::nullopt;
        return e && (*e)["caption"].toString() == "Zav";
      },
      10s));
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
    ChildProcess grab(import, {"-window", "root", shot.string()}, {displayEnv});
    ASSERT_EQ(grab.Wait(20s).value_or(-1), 0) << grab.Output();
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

  program.Kill();
  windowManager.Kill();
  server.Kill();
}
