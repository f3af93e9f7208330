#include <testsupport/x_session.h>

#include <testsupport/slowdown.h>
#include <testsupport/wait.h>

#include <QtCore/QJsonDocument>

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace trovix::test {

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

// Starts one Xvfb and reads the display number it chose; empty when it ended or the deadline passed first.
std::string XSession::StartServer(const std::string& xvfb, int width, int height,
                                  std::chrono::steady_clock::time_point deadline) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  server_ = std::make_unique<ChildProcess>(
      xvfb, std::vector<std::string>{"-displayfd", std::to_string(fds[1]), "-screen", "0",
                                     std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten",
                                     "tcp", "-noreset"});
  close(fds[1]);
  std::string number;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fds[0], POLLIN, 0};
    char c;
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0 || read(fds[0], &c, 1) != 1 ||
        c == '\n')
      break;
    number += c;
  }
  close(fds[0]);
  return number;
}

XSession::XSession(int width, int height) {
  std::string xvfb = Which("Xvfb"), openbox = Which("openbox"), xprop = Which("xprop");
  xdotool_ = Which("xdotool");
  if (xvfb.empty() || openbox.empty() || xdotool_.empty() || xprop.empty()) {
    error_ = "Xvfb, openbox, xdotool and xprop are installed by scripts/setup";
    return;
  }
  // Xvfb picks a free display itself and writes its number to the pipe, so parallel tests never share one.
  // Servers that start at the same moment can both go for one display and one of them gives up; a busy
  // machine may also take a while to start one: so the start is tried again while the time allows.
  const auto deadline = std::chrono::steady_clock::now() + 20s * Slowdown();
  std::string number;
  for (int attempt = 0; number.empty() && attempt < 3 && std::chrono::steady_clock::now() < deadline; ++attempt) {
    if (server_) server_->Kill();
    number = StartServer(xvfb, width, height, deadline);
  }
  if (number.empty()) {
    error_ = "Xvfb did not start: " + (server_ ? server_->Output() : std::string("no pipe"));
    return;
  }
  display_ = ":" + number;
  windowManager_ = std::make_unique<ChildProcess>(openbox, std::vector<std::string>{}, Environment());
  // The window manager is there once it announces itself on the root window.
  bool managed = WaitUntil(
      [&] {
        ChildProcess p(xprop, {"-root", "_NET_SUPPORTING_WM_CHECK"}, Environment());
        return p.Wait(5s * Slowdown()).value_or(-1) == 0 && p.Output().find("window id") != std::string::npos;
      },
      10s * Slowdown(), 50ms);
  if (!managed) error_ = "openbox did not start: " + windowManager_->Output();
}

XSession::~XSession() {
  if (windowManager_) windowManager_->Kill();
  if (server_) server_->Kill();
}

int XSession::Xdo(const std::vector<std::string>& args) {
  ChildProcess p(xdotool_, args, Environment());
  return p.Wait(10s).value_or(-1);
}

int XSession::KeysTo(const std::string& windowName, const std::string& keys) {
  if (int status = Xdo({"search", "--name", windowName, "windowactivate", "--sync"}); status != 0) return status;
  // Without a window xdotool types through the server's input extension, presses and
  // releases alike.
  return Xdo({"key", keys});
}

// Moves the pointer and waits until the server reports it there (xdotool's own --sync
// waits for ever when the pointer is there already).
bool XSession::MoveTo(int x, int y) {
  if (Xdo({"mousemove", std::to_string(x), std::to_string(y)}) != 0) return false;
  const std::string expected = "x:" + std::to_string(x) + " y:" + std::to_string(y) + " ";
  return WaitUntil(
      [&] {
        ChildProcess p(xdotool_, {"getmouselocation"}, Environment());
        return p.Wait(10s).value_or(-1) == 0 && p.Output().find(expected) != std::string::npos;
      },
      10s, 10ms);
}

bool XSession::Screenshot(const fs::path& file) {
  std::string import = Which("import");
  if (import.empty()) return false;
  ChildProcess grab(import, {"-window", "root", file.string()}, Environment());
  return grab.Wait(20s).value_or(-1) == 0;
}

std::optional<QJsonArray> WindowTreeDump(const std::string& socketPath) {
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
    ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) break;
    reply.append(buf, static_cast<std::size_t>(got));
    if (!reply.empty() && reply.back() == '\n') break;
  }
  close(fd);
  QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(reply));
  if (!doc.isArray()) return std::nullopt;
  return doc.array();
}

std::optional<QJsonObject> WindowTreeFind(const QJsonArray& windows, const QString& name) {
  for (const auto& v : windows) {
    QJsonObject o = v.toObject();
    if (o["name"].toString() == name) return o;
    if (auto found = WindowTreeFind(o["children"].toArray(), name)) return found;
  }
  return std::nullopt;
}

}  // namespace trovix::test
