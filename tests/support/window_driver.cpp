#include <testsupport/window_driver.h>

#include <testsupport/wait.h>

#include <QtCore/QJsonArray>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <set>

namespace trovix::test {

namespace {

std::optional<QJsonObject> FindShownIn(const QJsonArray& controls, const QString& name) {
  for (const auto& c : controls) {
    QJsonObject o = c.toObject();
    if (o["name"].toString() == name && o["visible"].toBool()) return o;
    if (auto found = FindShownIn(o["children"].toArray(), name)) return found;
  }
  return std::nullopt;
}

}  // namespace

WindowDriver::WindowDriver(XSession& x, std::string socket, std::chrono::milliseconds limit)
    : x_(x), socket_(std::move(socket)), limit_(limit) {}

std::vector<std::string> WindowDriver::Environment() const {
  std::vector<std::string> env = x_.Environment();
  env.push_back("TROVIX_WINDOW_TREE_SOCKET=" + socket_);
  return env;
}

bool WindowDriver::WaitFor(const std::function<bool()>& condition) const { return WaitUntil(condition, limit_); }

QJsonObject WindowDriver::Find(const QString& name) const {
  auto windows = WindowTreeDump(socket_);
  if (!windows) return {};
  if (auto shown = FindShownIn(*windows, name)) return *shown;
  return WindowTreeFind(*windows, name).value_or(QJsonObject());
}

bool WindowDriver::ClickAt(const QJsonObject& rect) {
  if (rect.isEmpty()) return false;
  return x_.MoveTo(rect["x"].toInt() + rect["width"].toInt() / 2, rect["y"].toInt() + rect["height"].toInt() / 2) &&
         x_.Xdo({"click", "1"}) == 0;
}

bool WindowDriver::Click(const QString& name) {
  QJsonObject o = Find(name);
  return o["visible"].toBool() && o["enabled"].toBool() && ClickAt(o);
}

bool WindowDriver::ClickUntilShown(const QString& button, const QString& window) {
  return WaitFor([&] {
    return Shown(window) || (Click(button) && WaitUntil([&] { return Shown(window); }, std::chrono::seconds(2)));
  });
}

bool WindowDriver::Type(const std::string& text) { return x_.Xdo({"type", "--delay", "20", text}) == 0; }

// Typed once the control has the focus in the active window: a click given while a
// window that just opened was still being placed went where the window had asked
// to open, and is given again.
bool WindowDriver::Retype(const QString& name, const std::string& text) {
  auto focused = [&] { return Find(name)["focused"].toBool(); };
  return WaitFor([&] {
           return focused() || (Click(name) && WaitUntil(focused, std::chrono::seconds(2)));
         }) &&
         x_.Xdo({"key", "ctrl+a", "BackSpace"}) == 0 && Type(text) &&
         WaitFor([&] { return Caption(name).toStdString() == text; });
}

QJsonObject WindowDriver::MenuEntry(const QString& caption) const {
  auto windows = WindowTreeDump(socket_);
  if (!windows) return {};
  for (const auto& w : *windows) {
    QJsonObject menu = w.toObject();
    if (menu["class"].toString() != "PopupMenu") continue;
    for (const auto& i : menu["items"].toArray())
      if (i.toObject()["caption"].toString() == caption) return i.toObject();
  }
  return {};
}

QJsonObject WindowDriver::MenuBarItem(const QString& form, const QString& caption) const {
  for (const auto& i : Find(form)["menu"].toArray())
    if (i.toObject()["caption"].toString() == caption) return i.toObject();
  return {};
}

std::vector<std::pair<QString, int>> WindowDriver::TreeNodes(const QString& tree) const {
  std::vector<std::pair<QString, int>> nodes;
  for (const auto& n : Find(tree)["nodes"].toArray())
    nodes.emplace_back(n.toObject()["caption"].toString(), n.toObject()["level"].toInt());
  return nodes;
}

bool WindowDriver::TreeHas(const QString& tree, const QString& caption) const {
  auto nodes = TreeNodes(tree);
  return std::any_of(nodes.begin(), nodes.end(), [&](const auto& n) { return n.first == caption; });
}

std::optional<QString> WindowDriver::TreeSelected(const QString& tree) const {
  auto windows = WindowTreeDump(socket_);
  if (!windows) return std::nullopt;
  auto found = FindShownIn(*windows, tree);
  if (!found) found = WindowTreeFind(*windows, tree);
  if (!found) return std::nullopt;
  for (const auto& n : (*found)["nodes"].toArray())
    if (n.toObject()["selected"].toBool()) return n.toObject()["caption"].toString();
  return QString();
}

bool WindowDriver::TreeSelect(const QString& tree, const QString& caption) {
  std::optional<QString> now;
  if (!WaitFor([&] { return (now = TreeSelected(tree)).has_value(); })) return false;
  if (*now == caption) return true;
  if (x_.Xdo({"key", "Home"}) != 0) return false;
  for (int i = 0; i < 40; ++i) {
    if (!WaitFor([&] { return (now = TreeSelected(tree)).has_value(); })) return false;
    if (*now == caption) return true;
    const QString before = *now;
    if (x_.Xdo({"key", "Down"}) != 0 || !WaitFor([&] {
          auto next = TreeSelected(tree);
          return next && *next != before && !next->isEmpty();
        }))
      return false;
  }
  return false;
}

bool WindowDriver::MessageAnswered(const QString& text, bool prefix, const QString& button) {
  auto shown = [&] {
    const QString message = Caption("Message");
    return Shown("MessageBox") && (prefix ? message.startsWith(text) : message == text);
  };
  return WaitFor(shown) && WaitFor([&] {
           return !shown() || (Click(button) && WaitUntil([&] { return !shown(); }, std::chrono::seconds(2)));
         });
}

QImage WindowDriver::Shot(const std::filesystem::path& folder, const std::string& name) {
  const std::filesystem::path file = folder / (name + ".png");
  if (!x_.Screenshot(file)) return {};
  return QImage(QString::fromStdString(file.string()));
}

size_t WindowDriver::Colours(const QImage& image, const QJsonObject& rect) {
  std::set<QRgb> colours;
  const int top = rect["y"].toInt(), left = rect["x"].toInt();
  for (int y = std::max(0, top); y < top + rect["height"].toInt() && y < image.height(); y += 3)
    for (int x = std::max(0, left); x < left + rect["width"].toInt() && x < image.width(); x += 3)
      colours.insert(image.pixel(x, y));
  return colours.size();
}

size_t WindowDriver::PixelsChanged(const QImage& before, const QImage& after, const QJsonObject& rect) {
  size_t changed = 0;
  const int top = rect["y"].toInt(), left = rect["x"].toInt();
  const int height = std::min(before.height(), after.height()), width = std::min(before.width(), after.width());
  for (int y = std::max(0, top); y < top + rect["height"].toInt() && y < height; ++y)
    for (int x = std::max(0, left); x < left + rect["width"].toInt() && x < width; x += 2)
      if (before.pixel(x, y) != after.pixel(x, y)) ++changed;
  return changed;
}

namespace {
// A failed request answers a null image instead of ending the test program.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }
}  // namespace

ScreenGrabber::ScreenGrabber(const XSession& x) {
  for (const std::string& variable : x.Environment())
    if (variable.rfind("DISPLAY=", 0) == 0) display_ = XOpenDisplay(variable.substr(8).c_str());
  if (display_) XSetErrorHandler(IgnoreXError);
}

ScreenGrabber::~ScreenGrabber() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

QImage ScreenGrabber::Grab(const QJsonObject& rect, int left, int top, int right, int bottom) {
  auto* display = static_cast<Display*>(display_);
  if (!display) return {};
  const int screen = DefaultScreen(display);
  const int x0 = std::max(0, rect["x"].toInt() + left), y0 = std::max(0, rect["y"].toInt() + top);
  const int x1 = std::min(DisplayWidth(display, screen), rect["x"].toInt() + rect["width"].toInt() - right);
  const int y1 = std::min(DisplayHeight(display, screen), rect["y"].toInt() + rect["height"].toInt() - bottom);
  if (x1 <= x0 || y1 <= y0) return {};
  XImage* shot = XGetImage(display, RootWindow(display, screen), x0, y0, static_cast<unsigned>(x1 - x0),
                           static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
  if (!shot) return {};
  QImage image(x1 - x0, y1 - y0, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, static_cast<QRgb>(XGetPixel(shot, x, y)) | 0xFF000000u);
  XDestroyImage(shot);
  return image;
}

}  // namespace trovix::test
