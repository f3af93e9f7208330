#pragma once

#include <testsupport/child_process.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trovix::test {

// The full path of a program on PATH, or empty.
std::string Which(const std::string& name);

// An X display of the test's own (Xvfb, 800x600 unless told) with openbox managing it;
// programs started with Environment() show their windows there, xdotool drives them.
class XSession {
 public:
  explicit XSession(int width = 800, int height = 600);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;
  // Empty when the display and its window manager run; else what went wrong.
  const std::string& Error() const { return error_; }
  std::vector<std::string> Environment() const { return {"DISPLAY=" + display_, "QT_QPA_PLATFORM=xcb"}; }
  // Runs xdotool with the arguments; its exit code (-1 when it did not end in time).
  int Xdo(const std::vector<std::string>& args);
  // Activates the window whose name matches the pattern and types the keys into it, as a user
  // at the keyboard does. Keys that open or close a window must be typed this way: xdotool
  // aimed at a window that no longer has the focus sends the key releases to it alone, so
  // the server keeps the keys held and repeats them into whatever window comes up next.
  int KeysTo(const std::string& windowName, const std::string& keys);
  // Moves the pointer there (waiting until it arrived).
  bool MoveTo(int x, int y);
  // Grabs the whole screen into a PNG file.
  bool Screenshot(const std::filesystem::path& file);

 private:
  std::string display_;
  std::string StartServer(const std::string& xvfb, int width, int height,
                          std::chrono::steady_clock::time_point deadline);

  std::string error_;
  std::string xdotool_;
  std::unique_ptr<ChildProcess> server_, windowManager_;
};

// The window tree a program publishes on its TROVIX_WINDOW_TREE_SOCKET.
std::optional<QJsonArray> WindowTreeDump(const std::string& socketPath);
// The first control of that name anywhere in the windows, or nothing.
std::optional<QJsonObject> WindowTreeFind(const QJsonArray& windows, const QString& name);

}  // namespace trovix::test
