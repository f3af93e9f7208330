// The window registry on Linux: one file per listed window, "<pid>-<n>.title" holding the
// title, in <run folder>/windows, and one listening socket "<pid>.sock" per program there.
// A handle of a listed window carries the program's id and the window's number, so any
// program can ask the owner to bring it forward.
#include <vcl/WindowRegistry.h>
#include "line_server.h"
#include <vcl/Controls.h>
#include <vcl/Forms.h>
#include <vcl/Windows.h>

#include <platform/local_socket.h>
#include <platform/root.h>

#include <QtCore/QCoreApplication>
#include <QtNetwork/QLocalServer>
#include <QtWidgets/QWidget>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace local = trovix::platform::local;

namespace vcl {

namespace {

// Listed windows have handles far above the framework's own (which count up from 0x10000).
constexpr std::uint64_t kListedTag = std::uint64_t{1} << 62;
// A handle holds the number in bits 0 to 23, the pid in bits 24 to 55 and the tag in bit 62. Pid 5
// with number 3 gives 0x4000000005000003.
constexpr std::uint64_t kNumberBits = 24;
constexpr std::uint64_t kNumberMask = (std::uint64_t{1} << kNumberBits) - 1;
constexpr std::uint64_t kPidMask = (std::uint64_t{1} << 32) - 1;

struct Listed {
  std::uint32_t pid = 0;
  std::uint32_t number = 0;
};

// The number must fit in 24 bits, or it would spill into the pid. WindowRegistryAdd and
// FindWindowA both check that before they call.
HWND HandleOf(std::uint32_t pid, std::uint32_t number) {
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(kListedTag | (std::uint64_t{pid} << kNumberBits) | number));
}
// Any bit set outside the pid and number fields, other than the tag, means the handle is not a
// listed one. Number 0 is refused too, as numbering starts at 1.
bool Decode(HWND wnd, Listed& out) {
  auto v = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(wnd));
  if ((v & ~((kPidMask << kNumberBits) | kNumberMask)) != kListedTag) return false;
  out.pid = static_cast<std::uint32_t>((v >> kNumberBits) & kPidMask);
  out.number = static_cast<std::uint32_t>(v & kNumberMask);
  return out.number != 0;
}

// Creates only the last level, and only when the run folder exists. Errors are dropped here, so
// callers must cope with a folder that is not there.
fs::path Folder() {
  fs::path folder = trovix::platform::RunFolder() / "windows";
  std::error_code error;
  if (fs::is_directory(folder.parent_path(), error)) fs::create_directory(folder, error);
  return folder;
}
fs::path SocketPath(const fs::path& folder, std::uint32_t pid) { return folder / (std::to_string(pid) + ".sock"); }
fs::path EntryPath(const fs::path& folder, std::uint32_t pid, std::uint32_t number) {
  return folder / (std::to_string(pid) + "-" + std::to_string(number) + ".title");
}

// This program's listed windows; touched on the window thread only.
struct Owner {
  // Both maps are keyed by the window's number and are filled and erased together.
  std::map<std::uint32_t, std::function<void()>> raise;
  std::map<std::uint32_t, fs::path> entries;
  // Only counts up, so a number is not given out twice in one run and an old handle cannot come to
  // mean a newer window.
  std::uint32_t next = 1;
  ::QLocalServer* server = nullptr;
  fs::path socket;
};
Owner& Own() {
  static Owner owner;
  return owner;
}

// An entry with an empty callback still counts as found; only an unlisted number reports false.
void RaiseOwn(std::uint32_t number, bool& found) {
  auto it = Own().raise.find(number);
  found = it != Own().raise.end();
  if (found && it->second) it->second();
}

// Opens the socket at the first listed window and keeps it for later ones. It needs the
// application object, which becomes the server's parent.
bool Listen(Owner& owner, const fs::path& folder) {
  if (owner.server) return true;
  if (!qApp) return false;
  owner.socket = SocketPath(folder, static_cast<std::uint32_t>(::getpid()));
  auto* server = LineServerListen(::QString::fromStdString(owner.socket.string()), [](const ::QByteArray& line) {
    bool found = false;
    // "raise 12" yields number 12; text that is not a number leaves found false and is answered
    // with 0.
    if (line.startsWith("raise ")) {
      bool ok = false;
      unsigned number = line.mid(6).toUInt(&ok);
      if (ok) RaiseOwn(number, found);
    }
    return ::QByteArray(found ? "1\n" : "0\n");
  });
  if (!server) return false;
  owner.server = server;
  return true;
}

// Signal 0 delivers nothing and only tests that the process exists; EPERM means it exists but
// belongs to another user. Pid 0 is ruled out because kill would take it as the caller's own
// process group.
bool Alive(std::uint32_t pid) { return pid != 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// Sends "raise <n>" to the owner and waits for its answer.
bool RaiseListed(const Listed& listed) {
  // A window of this program is raised directly: waiting on our own socket would block the thread
  // that has to answer.
  if (listed.pid == static_cast<std::uint32_t>(::getpid())) {
    bool found = false;
    RaiseOwn(listed.number, found);
    return found;
  }
  fs::path path = SocketPath(Folder(), listed.pid);
  // One deadline covers both connecting and receiving, so the two together share the timeout.
  local::Deadline deadline = local::DeadlineAfter(std::chrono::milliseconds(WindowRaiseTimeoutMs()));
  int fd = local::ConnectUnix(path.string(), deadline);
  if (fd < 0) return false;
  std::string request = "raise " + std::to_string(listed.number) + "\n";
  bool ok = local::SendAll(fd, request.data(), request.size());
  // The answer is exactly two bytes, the digit and a newline, matching what the handler in Listen
  // returns.
  char answer[2] = {};
  ok = ok && local::ReceiveAll(fd, answer, sizeof answer, deadline) && answer[0] == '1';
  ::close(fd);
  return ok;
}

}  // namespace

// The whole value must be a number from 1 to 600000: "250" gives 250, while "2s", "0" and "700000"
// fall back to 5000.
int WindowRaiseTimeoutMs() {
  if (const char* v = std::getenv("TROVIX_WINDOW_RAISE_TIMEOUT_MS"); v && *v) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (end && *end == '\0' && ms > 0 && ms <= 600000) return static_cast<int>(ms);
  }
  return 5000;
}

HWND WindowRegistryAdd(const AnsiString& title, std::function<void()> raise) {
  Owner& owner = Own();
  if (owner.next > kNumberMask) return nullptr;
  fs::path folder = Folder();
  std::error_code error;
  // The socket is opened before the entry is written, so a program that finds the title can
  // already reach its owner.
  if (!fs::is_directory(folder, error) || !Listen(owner, folder)) return nullptr;
  std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  std::uint32_t number = owner.next++;
  fs::path entry = EntryPath(folder, pid, number);
  fs::path temporary = entry;
  // The title is written under another name and then renamed, so a searching program never reads
  // half of it. FindWindowA passes over the ".new" file because its ending does not compare equal
  // to "title".
  temporary += ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << title;
    if (!out) return nullptr;
  }
  fs::rename(temporary, entry, error);
  if (error) {
    fs::remove(temporary, error);
    return nullptr;
  }
  owner.raise[number] = std::move(raise);
  owner.entries[number] = entry;
  return HandleOf(pid, number);
}

void WindowRegistryRemove(HWND window) {
  Listed listed;
  // Handles of other programs are ignored; each program withdraws only its own entries.
  if (!Decode(window, listed) || listed.pid != static_cast<std::uint32_t>(::getpid())) return;
  Owner& owner = Own();
  auto it = owner.entries.find(listed.number);
  if (it == owner.entries.end()) return;
  std::error_code error;
  fs::remove(it->second, error);
  owner.entries.erase(it);
  owner.raise.erase(listed.number);
  // The last window closes the server; clearing the pointer lets Listen open a new one at the next
  // add.
  if (owner.entries.empty() && owner.server) {
    delete owner.server;
    owner.server = nullptr;
    fs::remove(owner.socket, error);
  }
}

inline namespace Windows {

HWND FindWindowA(LPCSTR className, LPCSTR windowName) {
  // Windows of this program first (their class names are not kept: a class name finds none).
  if (className) return nullptr;
  struct Search {
    LPCSTR title;
    HWND found;
  } search{windowName, nullptr};
  EnumWindows(
      [](HWND wnd, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        char text[512] = {};
        GetWindowTextA(wnd, text, sizeof text);
        if (!s->title || std::strcmp(text, s->title) == 0) {
          s->found = wnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  if (search.found) return search.found;
  // Without a title, only this program's own windows can match; the folder is not searched.
  if (!windowName) return nullptr;
  std::error_code error;
  fs::path folder = Folder();
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    unsigned long pid = 0, number = 0;
    char rest[8] = {};
    // "412.sock" gives pid 412 and "sock". An entry such as "412-3.title" stops at the dash and
    // falls through to the next pattern.
    if (name.size() <= 64 && std::sscanf(name.c_str(), "%lu.%7s", &pid, rest) == 2 && std::strcmp(rest, "sock") == 0) {
      if (pid <= kPidMask && !Alive(static_cast<std::uint32_t>(pid))) fs::remove(it->path(), error);
      // A failed delete must not end the loop, whose condition tests this same error.
      error.clear();
      continue;
    }
    if (name.size() > 64 || std::sscanf(name.c_str(), "%lu-%lu.%7s", &pid, &number, rest) != 3 ||
        std::strcmp(rest, "title") != 0 || pid > kPidMask || number == 0 || number > kNumberMask)
      continue;
    if (!Alive(static_cast<std::uint32_t>(pid))) {
      fs::remove(it->path(), error);  // left by a program that ended without removing it
      error.clear();
      continue;
    }
    std::ifstream in(it->path(), std::ios::binary);
    std::string title((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (title == windowName) return HandleOf(static_cast<std::uint32_t>(pid), static_cast<std::uint32_t>(number));
  }
  return nullptr;
}

// The handle's form picks the way: a listed one is passed to its owner, and any other is looked up
// among this program's controls.
BOOL SetForegroundWindow(HWND wnd) {
  Listed listed;
  if (Decode(wnd, listed)) return RaiseListed(listed) ? TRUE : FALSE;
  TWinControl* c = TWinControl::FindControl(wnd);
  if (!c || !c->Widget()) return FALSE;
  ::QWidget* w = c->Widget()->window();
  // Restored only when minimized, so a maximized window keeps its size.
  if (w->isMinimized()) w->showNormal();
  w->raise();
  w->activateWindow();
  return TRUE;
}

BOOL AllowSetForegroundWindow(DWORD) { return TRUE; }

}  // namespace Windows

}  // namespace vcl
