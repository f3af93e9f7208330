#pragma once
// Drives a windowed program on a test display through the window tree it publishes
// (TROVIX_WINDOW_TREE_SOCKET) and real input from xdotool.

#include <testsupport/x_session.h>

#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtGui/QImage>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trovix::test {

class WindowDriver {
 public:
  // `socket` is the program's window-tree socket; `limit` ends every wait.
  WindowDriver(XSession& x, std::string socket, std::chrono::milliseconds limit);

  // The session's environment with the window-tree socket.
  std::vector<std::string> Environment() const;
  bool WaitFor(const std::function<bool()>& condition) const;

  // The first shown control of that name anywhere, else the first of that name, else empty.
  QJsonObject Find(const QString& name) const;
  QString Caption(const QString& name) const { return Find(name)["caption"].toString(); }
  bool Shown(const QString& name) const { return Find(name)["visible"].toBool(); }
  // A left click in the middle of a rectangle of the tree (x, y, width, height).
  bool ClickAt(const QJsonObject& rect);
  // Clicks the control when it is shown and enabled.
  bool Click(const QString& name);
  // Clicks a button until the window of that name shows (the window manager may take the
  // first click to activate the window).
  bool ClickUntilShown(const QString& button, const QString& window);
  // Types text into the focused control.
  bool Type(const std::string& text);
  // Clicks an edit box, clears it and types the text; true once the box holds it.
  bool Retype(const QString& name, const std::string& text);

  // The entry of an open popup menu with that caption, or empty.
  QJsonObject MenuEntry(const QString& caption) const;
  // The top-level item of a form's menu bar with that caption, or empty.
  QJsonObject MenuBarItem(const QString& form, const QString& caption) const;

  // The tree view's nodes: caption and level, in the order they were added.
  std::vector<std::pair<QString, int>> TreeNodes(const QString& tree) const;
  bool TreeHas(const QString& tree, const QString& caption) const;
  // The tree's selected node; nothing while the program does not answer.
  std::optional<QString> TreeSelected(const QString& tree) const;
  // Moves the focused tree's selection with Home and Down, one node at a time, to that node.
  bool TreeSelect(const QString& tree, const QString& caption);

  // Waits for the message box with that text (or starting with it) and answers with the button.
  bool MessageAnswered(const QString& text, bool prefix = false, const QString& button = "OK");

  // A screenshot of the whole display, kept in the folder under that name.
  QImage Shot(const std::filesystem::path& folder, const std::string& name);
  // The distinct colours inside a control's rectangle (every third pixel): a drawn control has many.
  static size_t Colours(const QImage& image, const QJsonObject& rect);
  // How many pixels of the rectangle differ between two screenshots (every second column).
  static size_t PixelsChanged(const QImage& before, const QImage& after, const QJsonObject& rect);

 private:
  XSession& x_;
  std::string socket_;
  std::chrono::milliseconds limit_;
};

// Reads parts of the test display's screen straight from the X server, fast enough to see what
// a window shows for a few milliseconds (a screenshot by ImageMagick takes a tenth of a second).
class ScreenGrabber {
 public:
  explicit ScreenGrabber(const XSession& x);
  ~ScreenGrabber();
  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;
  // The part of a window-tree rectangle (x, y, width, height) that lies on the screen, shrunk
  // by the margins; a null image when the display cannot be read.
  QImage Grab(const QJsonObject& rect, int left = 0, int top = 0, int right = 0, int bottom = 0);

 private:
  void* display_ = nullptr;
};

}  // namespace trovix::test
