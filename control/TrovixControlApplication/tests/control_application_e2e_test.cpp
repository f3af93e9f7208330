// The control application against the running system under Xvfb with openbox: the program
// as README starts it, driven through its window tree with real input.
#include "program_window.h"

#include <running_system.h>

#include <testsupport/child_process.h>
#include <testsupport/other_user.h>
#include <testsupport/system_root.h>
#include <testsupport/x_session.h>

#include <platform/lmshare.h>
#include <platform/registry.h>
#include <platform/services.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSize>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using trovix::e2e::RunningSystem;
using trovix::e2e::WaitLimit;
using trovix::test::BinDir;
using trovix::test::ChildProcess;

namespace {

constexpr const char* kKernelKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Kernel";
constexpr const char* kDiskLogKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\DiskLog";
constexpr const char* kModulesKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Zavl";
constexpr const char* kControlKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Control";
constexpr const char* kMappingKey = "Software\\Veltrane Laboratories\\Trovix\\Client\\Mapping";

// Where the keyboard focus is on a form: the focused control's name, a tab row's as
// "row/tab caption", a radio group's as "group/item caption"; empty when nothing has it.
QString FocusedIn(const QJsonObject& control) {
  if (!control["visible"].toBool()) return {};
  for (const auto& i : control["items"].toArray())
    if (i.toObject()["focused"].toBool()) return control["name"].toString() + "/" + i.toObject()["caption"].toString();
  if (control["focused"].toBool()) return control["name"].toString();
  for (const auto& c : control["children"].toArray())
    if (QString found = FocusedIn(c.toObject()); !found.isEmpty()) return found;
  return {};
}

// Whether a control of that name lies in the subtree.
bool Holds(const QJsonObject& control, const QString& name) {
  if (control["name"].toString() == name) return true;
  for (const auto& c : control["children"].toArray())
    if (Holds(c.toObject(), name)) return true;
  return false;
}

// Writes a line to each board's console every quarter of a second until it ends: the boards'
// $SysOut pipes stream meanwhile, as they do while an operator works. One client a board
// writes them all, so that the stream costs no program start a line; the stop file ends them.
class ConsoleStream {
 public:
  ConsoleStream(const std::vector<std::string>& boards, fs::path stop) : stop_(std::move(stop)) {
    fs::remove(stop_);
    for (const std::string& board : boards)
      writers_.push_back(std::make_unique<ChildProcess>(
          (BinDir() / "zav_client").string(),
          std::vector<std::string>{"open", board + "\\$SysIn", "0x40000000", "linesuntil", "0", "250", stop_.string(),
                                   "NOSUCHCOMMAND"}));
  }
  // Their handles closed as they end: a pipe is then made on a board no client has open.
  ~ConsoleStream() {
    std::ofstream(stop_).close();
    for (auto& writer : writers_) writer->Wait(WaitLimit());
  }

 private:
  const fs::path stop_;
  std::vector<std::unique_ptr<ChildProcess>> writers_;
};

// The distinct colours of an image, every second pixel.
size_t ColoursOf(const QImage& image) {
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
  return colours.size();
}

class ControlApplication : public ::testing::Test {
 protected:
  explicit ControlApplication(QSize screen = {800, 600}) : system_(false), x_(screen.width(), screen.height()), screen_(screen) {}

  void SetUp() override {
    ASSERT_TRUE(system_.ok()) << system_.error();
    ASSERT_EQ(x_.Error(), "");
    tree_ = (system_.root() / "tree.sock").string();
    record_ = (system_.root() / "shell.txt").string();
  }

  // A ZAV3000/2 board with its ZAVL image, plugged before the service starts; a second one
  // (Zav1) in the next slot.
  void BoardPlug(bool second = false) {
    fs::create_directories(system_.root() / "drive_c" / "Zavl");
    ASSERT_TRUE(RunningSystem::SetText(kKernelKey, "DefaultPath", "ZAVL3000"));
    ASSERT_TRUE(RunningSystem::SetText((std::string(kKernelKey) + "\\ZAVL3000").c_str(), "DefaultPath", "C:\\Zavl"));
    ASSERT_TRUE(Tool("zavimage", {(system_.root() / "drive_c" / "Zavl" / "ZAVL3000.BIN").string(), "--library",
                                  (BinDir() / "zavl@0300@0100.zlm").string(), "--model", "ZAV3000/2"}));
    std::string eeprom = (system_.root() / (second ? "eeprom1.bin" : "eeprom.bin")).string();
    ASSERT_TRUE(Tool("zaveeprom", {eeprom, "--serial", second ? "4712" : "4711", "--model", "ZAV3000/2"}));
    const std::string plugged =
        system_.Plug(std::string(second ? "pci bus=3 device=2 irq=10" : "pci bus=3 device=1 irq=11") + " eeprom=" + eeprom);
    ASSERT_FALSE(plugged.empty()) << system_.error();
    if (!second) board_ = plugged;
  }

  // The boards plugged, the service started and the boards open to clients.
  void ServiceWithBoard(int boards = 1) {
    for (int i = 0; i < boards; ++i) ASSERT_NO_FATAL_FAILURE(BoardPlug(i == 1));
    ASSERT_TRUE(system_.StartService()) << system_.error();
    for (int i = 0; i < boards; ++i) {
      ChildProcess client((BinDir() / "zav_client").string(), {"openwait", "\\\\.\\Zav" + std::to_string(i), "0x20000000",
                                                               std::to_string(WaitLimit().count())});
      ASSERT_TRUE(client.Wait(WaitLimit()).has_value());
      ASSERT_NE(client.Output().find(" -> 0\n"), std::string::npos) << client.Output() << system_.DaemonOutput();
    }
  }

  // Each module target's default folder on C: where an installation may put it (in capitals, wider
  // than the Modules page's location label), and a module file in C:\\files to add from.
  void ModuleFilesPlace() {
    for (const char* target : {"ZAVL2000", "ZAVL3000"}) {
      ASSERT_TRUE(RunningSystem::SetText((std::string(kModulesKey) + "\\" + target).c_str(), "DefaultPath",
                                         std::string("C:\\PROGRAM FILES\\VELTRANE LABORATORIES\\TROVIX\\MODULES\\") + target));
      fs::create_directories(system_.root() / "drive_c" / "PROGRAM FILES" / "VELTRANE LABORATORIES" / "TROVIX" / "MODULES" / target);
    }
    fs::create_directories(system_.root() / "drive_c" / "files");
    fs::copy_file(BinDir() / "ZCMDS3@0104@0152.zlm", system_.root() / "drive_c" / "files" / "ZCMDS3@0104@0152.zlm");
  }

  static bool Tool(const std::string& tool, const std::vector<std::string>& args) {
    ChildProcess child((BinDir() / tool).string(), args);
    auto status = child.Wait(WaitLimit());
    EXPECT_EQ(status, 0) << tool << ": " << child.Output();
    return status == 0;
  }

  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = x_.Environment();
    env.push_back("TROVIX_WINDOW_TREE_SOCKET=" + tree_);
    env.push_back("TROVIX_CONTROL_TIMER_MS=100");
    env.push_back("TROVIX_SHELL_RECORD=" + record_);
    env.insert(env.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>((BinDir() / "TrovixControlApplication").string(),
                                          std::vector<std::string>{}, env);
  }

  // The program as an ordinary user: uid and gid 65534 without supplementary groups, so
  // neither the superuser nor the administrators' group. The test's root is opened to it
  // (the system's state is kept in files that every local user of a machine shares).
  std::unique_ptr<ChildProcess> StartAsOrdinaryUser(const trovix::test::ProgramCopy& program) {
    constexpr uid_t kUser = 65534;
    const fs::path home = system_.root() / "home";
    fs::create_directories(home / "runtime");
    for (fs::path folder = system_.root(); folder != folder.root_path(); folder = folder.parent_path())
      fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
    for (const auto& entry : fs::recursive_directory_iterator(system_.root())) {
      std::error_code ignored;  // a file may go meanwhile
      fs::permissions(entry.path(),
                      entry.is_directory(ignored) ? fs::perms::all
                                                  : fs::perms::owner_read | fs::perms::owner_write |
                                                        fs::perms::group_read | fs::perms::group_write |
                                                        fs::perms::others_read | fs::perms::others_write,
                      fs::perm_options::add, ignored);
    }
    fs::permissions(system_.root(), fs::perms::all, fs::perm_options::add);
    for (const fs::path& folder : {home, home / "runtime"})
      if (::chown(folder.c_str(), kUser, kUser) != 0) return nullptr;
    fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> env = x_.Environment();
    env.push_back("TROVIX_WINDOW_TREE_SOCKET=" + tree_);
    env.push_back("TROVIX_CONTROL_TIMER_MS=100");
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
    env.push_back(program.libraryPath);
    return std::make_unique<ChildProcess>(trovix::test::Which("setpriv"),
                                          trovix::test::AsUserArguments(kUser, {program.program.string()}), env);
  }

  // The program copied where the ordinary user can run it: the build folder may be closed to it.
  trovix::test::ProgramCopy ProgramForTheOrdinaryUser() {
    fs::permissions(system_.root(), fs::perms::others_exec, fs::perm_options::add);  // opened to it in any case
    return trovix::test::ProgramForUser(BinDir() / "TrovixControlApplication", system_.root() / "user-bin", 65534,
                                        {"libzavio32.so"});
  }

  control_e2e::ProgramWindow Window() { return {x_, tree_}; }
  QJsonObject Find(const char* name) { return Window().Find(name); }
  QString Caption(const char* name) { return FindShown(name)["caption"].toString(); }
  // The file in the open Add dialog added for ZAVL 3000 alone (a module of that ZAVL is
  // registered for no other), the dialog closed by OK.
  bool AddedForZavl3000() {
    return WaitFor([&] { return Window().ChooseItem("OSSelect", "ZAVL3000") && Checked("OSSelect") == "ZAVL3000"; }) &&
           WaitFor([&] {
             return !Find("MAdd")["visible"].toBool() ||
                    (Click("MAddOK") && trovix::e2e::WaitUntil([&] { return !Find("MAdd")["visible"].toBool(); }, 3s));
           });
  }
  // The caption of a radio group's chosen item.
  QString Checked(const char* group) {
    for (const auto& i : FindShown(group)["items"].toArray())
      if (i.toObject()["checked"].toBool()) return i.toObject()["caption"].toString();
    return QString();
  }
  bool WaitFor(const std::function<bool()>& condition) { return trovix::e2e::WaitUntil(condition, WaitLimit()); }
  // Tab pressed count times in the window of that title, each time waiting for the focus on the
  // form to move: the controls it reached (a group's name without its item).
  std::vector<std::string> TabWalk(const char* form, const char* title, int count) {
    std::vector<std::string> visited;
    QString now = FocusedIn(Find(form));
    for (int i = 0; i < count; ++i) {
      const QString before = now;
      if (x_.KeysTo(title, "Tab") != 0) break;
      trovix::e2e::WaitUntil([&] { return (now = FocusedIn(Find(form))) != before; }, 3s);
      visited.push_back(now.section('/', 0, 0).toStdString());
    }
    return visited;
  }
  // Ends the program as its user does, with its Close button; it ends with 0.
  void Close(ChildProcess& app) {
    EXPECT_TRUE(WaitFor([&] { return !app.Running() || (Click("CloseBtn") && app.Wait(2s).has_value()); }))
        << Caption("Message").toStdString();
    EXPECT_EQ(app.Wait(WaitLimit()), 0) << app.Output();
  }

  bool Click(const char* name) {
    QJsonObject o = FindShown(name);
    if (!o["visible"].toBool() || !o["enabled"].toBool()) return false;
    return x_.MoveTo(o["x"].toInt() + o["width"].toInt() / 2, o["y"].toInt() + o["height"].toInt() / 2) &&
           x_.Xdo({"click", "1"}) == 0;
  }

  bool TabClick(const char* caption) { return Window().TabClick(caption); }

  std::vector<QString> Tabs() {
    std::vector<QString> tabs;
    for (const auto& t : Find("PageControl1")["items"].toArray()) tabs.push_back(t.toObject()["caption"].toString());
    return tabs;
  }

  // Clicks the item of a radio group or tab row by its caption.
  bool ItemClick(const char* name, const QString& caption) {
    for (const auto& i : Find(name)["items"].toArray())
      if (i.toObject()["caption"].toString() == caption) {
        QJsonObject item = i.toObject();
        return x_.MoveTo(item["x"].toInt() + 8, item["y"].toInt() + item["height"].toInt() / 2) &&
               x_.Xdo({"click", "1"}) == 0;
      }
    return false;
  }
  // Opens a modal dialog with a button of the main window (the window manager may take
  // the first click to activate the window).
  bool DialogOpen(const char* button, const char* dialog) {
    return WaitFor([&] {
      return Find(dialog)["visible"].toBool() ||
             (Click(button) && trovix::e2e::WaitUntil([&] { return Find(dialog)["visible"].toBool(); }, 2s));
    });
  }
  // Waits for the message box with that text (or beginning with it) and answers OK.
  bool MessageAnswered(const QString& text, bool prefix = false) {
    auto shown = [&] {
      QString message = Caption("Message");
      return Find("MessageBox")["visible"].toBool() && (prefix ? message.startsWith(text) : message == text);
    };
    return WaitFor(shown) && WaitFor([&] {
             return !shown() || (Click("OK") && trovix::e2e::WaitUntil([&] { return !shown(); }, 2s));
           });
  }
  // The shown control of that name (dialogs of one class share their names), else the first.
  QJsonObject FindShown(const char* name) {
    auto windows = trovix::test::WindowTreeDump(tree_);
    if (!windows) return {};
    std::function<std::optional<QJsonObject>(const QJsonArray&)> walk = [&](const QJsonArray& controls) {
      for (const auto& c : controls) {
        QJsonObject o = c.toObject();
        if (o["name"].toString() == name && o["visible"].toBool()) return std::optional<QJsonObject>(o);
        if (auto found = walk(o["children"].toArray())) return found;
      }
      return std::optional<QJsonObject>();
    };
    return walk(*windows).value_or(Find(name));
  }
  // A value of a server key as its bytes (empty when it cannot be read).
  static std::string ControlValue(const char* name, const char* path = kControlKey) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return {};
    char value[256] = {};
    DWORD size = sizeof value;
    LSTATUS status = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? std::string(value, size) : std::string();
  }
  // The machine's shares with that remark: name and path.
  static std::map<std::string, std::string> Shares(const std::string& remark) {
    auto narrow = [](const WCHAR* text) {
      std::string out;
      for (; text && *text; ++text) out += static_cast<char>(*text);
      return out;
    };
    std::map<std::string, std::string> shares;
    LPBYTE buffer = nullptr;
    DWORD read = 0, total = 0, resume = 0;
    if (NetShareEnum(nullptr, 502, &buffer, MAX_PREFERRED_LENGTH, &read, &total, &resume) != 0) return shares;
    auto* info = reinterpret_cast<SHARE_INFO_502*>(buffer);
    for (DWORD i = 0; i < read; ++i)
      if (narrow(info[i].shi502_remark) == remark) shares[narrow(info[i].shi502_netname)] = narrow(info[i].shi502_path);
    NetApiBufferFree(buffer);
    return shares;
  }
  static DWORD StartType() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceA(manager, "TrovixService", SERVICE_QUERY_CONFIG) : nullptr;
    alignas(QUERY_SERVICE_CONFIGA) char buffer[8192];
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
    DWORD needed = 0, type = 0;
    if (service && QueryServiceConfigA(service, config, sizeof buffer, &needed)) type = config->dwStartType;
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return type;
  }

  std::optional<QString> TreeSelected(const char* name = "ZavTreeView") { return Window().TreeSelected(name); }
  bool TreeHas(const QString& caption) { return Window().TreeHas("ZavTreeView", caption); }
  bool TreeSelect(const QString& caption, const char* name = "ZavTreeView") { return Window().TreeSelect(name, caption); }
  // The browser page with the local server's boards listed under "\\.".
  bool BrowserBoardsShown() {
    return WaitFor([&] { return TabClick("&Browser") && Find("ZavTreeView")["visible"].toBool(); }) && WaitFor([&] {
      QJsonObject tree = Find("ZavTreeView");
      x_.MoveTo(tree["x"].toInt() + 40, tree["y"].toInt() + 10);
      x_.Xdo({"click", "1"});
      x_.Xdo({"key", "Home", "Down", "Right"});
      return trovix::e2e::WaitUntil([&] { return TreeHas("Zav0"); }, 3s);
    });
  }
  // Zav0's node in the browser opened on its groups of pipes and logs.
  bool BoardGroupsShown() {
    return TreeSelect("Zav0") && x_.Xdo({"key", "Right"}) == 0 &&
           WaitFor([&] { return TreeHas("Commpipes") && TreeHas("Eventlogs"); });
  }
  // The module listed on the Modules page, chosen in its tree by a click and the keys: Delete
  // is offered.
  bool ModuleChosen(const QString& module) {
    if (!WaitFor([&] { return Window().TreeHas("TreeViewModules", module); })) return false;
    const QJsonObject modules = Find("TreeViewModules");
    return x_.MoveTo(modules["x"].toInt() + 30, modules["y"].toInt() + 8) && x_.Xdo({"click", "1"}) == 0 &&
           TreeSelect(module, "TreeViewModules") && WaitFor([&] { return Find("ModDel")["enabled"].toBool(); });
  }
  // A group of the board's node opened by the Right key, until the child shows.
  bool GroupOpened(const QString& group, const QString& child) {
    return TreeSelect(group) && x_.Xdo({"key", "Right"}) == 0 && WaitFor([&] { return TreeHas(child); });
  }
  // The program started on the running service, its browser showing Zav0's groups.
  std::unique_ptr<ChildProcess> StartAtBoardGroups() {
    auto app = Start();
    EXPECT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running."); })) << app->Output();
    EXPECT_TRUE(BrowserBoardsShown() && BoardGroupsShown()) << app->Output();
    return app;
  }
  // A module dialog opened by its page button, shown for real, and closed by its OK button.
  bool ModuleDialogRun(const char* button, const char* dialog, const char* ok) {
    if (!DialogOpen(button, dialog)) return false;
    ExpectDrawn(dialog);
    return WaitFor([&] {
      return !Find(dialog)["visible"].toBool() ||
             (Click(ok) && trovix::e2e::WaitUntil([&] { return !Find(dialog)["visible"].toBool(); }, 3s));
    });
  }
  // The board's system log as the client library reads it.
  static std::string BoardSystemLog() {
    ChildProcess client((BinDir() / "zav_client").string(),
                        {"open", "\\\\.\\Zav0", "0x20000000", "query", "0", "28", "65536", "7",
                         "ZavlEventLog [target=SysLog]"});
    client.Wait(WaitLimit());
    return client.Output();
  }
  static bool ModuleRegistered(const char* module) {
    HKEY key = nullptr;
    std::string path = std::string(kModulesKey) + "\\ZAVL3000\\" + module;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  }

  QImage Shot(const char* name) { return Window().Shot(system_.root() / (std::string(name) + ".png")); }

  // The rich edit's lines as the window shows them.
  std::vector<std::string> MemoLines(const char* name) {
    std::vector<std::string> lines;
    std::string text = Caption(name).toStdString();
    for (size_t at = 0; at < text.size();) {
      size_t end = std::min(text.find('\n', at), text.size());
      std::string line = text.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      at = end + 1;
    }
    return lines;
  }
  // The screen shows the control: many colours inside its frame.
  void ExpectDrawn(const char* name) {
    fs::path shot = system_.root() / (std::string(name) + ".png");
    ASSERT_TRUE(x_.Screenshot(shot));
    QImage image(QString::fromStdString(shot.string()));
    QJsonObject form = Find(name);
    std::set<QRgb> colours;
    // Only what lies on the screen counts.
    for (int y = std::max(0, form["y"].toInt()); y < form["y"].toInt() + form["height"].toInt() && y < image.height();
         y += 3)
      for (int x = std::max(0, form["x"].toInt()); x < form["x"].toInt() + form["width"].toInt() && x < image.width();
           x += 3)
        colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 3u) << name;
  }

  // Enough console lines on the board's $SysOut that a pipe view of it scrolls at any size.
  static bool ConsoleLines(const std::string& board) {
    std::vector<std::string> steps = {"open", board + "\\$SysIn", "0x40000000"};
    for (int i = 0; i < 60; ++i)
      for (const std::string& step : {std::string("writeline"), std::string("0"), "NOSUCHCOMMAND " + std::to_string(i)})
        steps.push_back(step);
    return Tool("zav_client", steps);
  }
  // The title of the window that has the keyboard.
  std::string ActiveWindowName() {
    ChildProcess xdotool(trovix::test::Which("xdotool"), {"getactivewindow", "getwindowname"}, x_.Environment());
    xdotool.Wait(WaitLimit());
    std::string name = xdotool.Output();
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
  }

  // The pipe view on $SysOut, chosen from the node's menu.
  bool PipeViewOpen() {
    control_e2e::ProgramWindow w = Window();
    x_.Xdo({"search", "--name", "^Zav Processors$", "windowactivate", "--sync"});
    if (!TreeSelect("$SysOut")) return false;
    if (w.MenuEntry("&View").isEmpty()) x_.Xdo({"key", "Menu"});
    return trovix::e2e::WaitUntil([&] { return !w.MenuEntry("&View").isEmpty(); }, 2s) && w.ClickAt(w.MenuEntry("&View")) &&
           trovix::e2e::WaitUntil([&] { return Find("ViewMemo")["visible"].toBool(); }, 3s);
  }
  // The pipe view's text has the keyboard, reached by Tab (a click would move the caret).
  bool PipeTextFocused() {
    return WaitFor([&] {
      if (FindShown("FMemo")["focused"].toBool()) return true;
      x_.Xdo({"search", "--name", "^View ", "windowactivate", "--sync"});
      x_.Xdo({"key", "Tab"});
      return false;
    });
  }
  // The text area of the pipe view as the screen shows it, without frame and scroll bar.
  QImage PipeText(trovix::test::ScreenGrabber& grabber) { return grabber.Grab(FindShown("FMemo"), 4, 4, 24, 4); }

  struct Frames {
    int grabbed = 0, blank = 0, changed = 0;
  };
  // The pipe view's text grabbed from the screen as fast as it comes for a while, and on until
  // it changed `changes` times (a slow machine brings the pipe's lines later; the wait bounds a
  // hang only): how many frames showed no text, and how many differed from the one before.
  Frames PipeTextFrames(std::chrono::milliseconds span, int changes = 0) {
    trovix::test::ScreenGrabber grabber(x_);
    const QJsonObject memo = FindShown("FMemo");
    Frames frames;
    QImage last;
    const auto start = std::chrono::steady_clock::now();
    for (auto now = start; now < start + span || (frames.changed < changes && now < start + WaitLimit());
         now = std::chrono::steady_clock::now()) {
      QImage image = grabber.Grab(memo, 4, 4, 24, 4);
      if (image.isNull()) break;
      ++frames.grabbed;
      if (ColoursOf(image) <= 2) ++frames.blank;
      if (!last.isNull() && image != last) ++frames.changed;
      last = image;
    }
    return frames;
  }
  // After the keys the pipe view leaves its end and shows the same text for 5 s, and on until
  // the pipe brought more meanwhile.
  void PlaceHeldAfter(const std::vector<std::string>& keys) {
    ASSERT_EQ(x_.KeysTo("^View ", keys.front()), 0);
    for (std::size_t i = 1; i < keys.size(); ++i) ASSERT_EQ(x_.Xdo({"key", keys[i]}), 0);
    ASSERT_TRUE(WaitFor([&] { return Find("GoEndBtn")["enabled"].toBool(); })) << keys.front() << ": the view stays at the end";
    trovix::test::ScreenGrabber grabber(x_);
    QImage held = PipeText(grabber);
    // The scroll's own painting done: two grabs alike.
    ASSERT_TRUE(WaitFor([&] {
      std::this_thread::sleep_for(300ms);
      QImage now = PipeText(grabber);
      std::swap(now, held);
      return !held.isNull() && now == held;
    }));
    const QString text = Caption("FMemo");
    bool arrived = false;
    const auto start = std::chrono::steady_clock::now();
    for (auto now = start; now < start + 5s || (!arrived && now < start + WaitLimit());
         now = std::chrono::steady_clock::now()) {
      std::this_thread::sleep_for(200ms);
      ASSERT_EQ(PipeText(grabber), held) << keys.front() << ": the view moved away from the reader's place";
      arrived = arrived || Caption("FMemo") != text;
    }
    EXPECT_TRUE(arrived) << "no data came meanwhile";
    EXPECT_TRUE(Find("GoEndBtn")["enabled"].toBool());
  }
  // The pipe view's caret stands at the end of its text.
  bool PipeCaretAtEnd() {
    const QJsonObject memo = FindShown("FMemo");
    const QString text = memo["caption"].toString();
    return !text.isEmpty() && memo["selStart"].toInt() == text.size() - text.count("\r\n") &&
           memo["selLength"].toInt() == 0;
  }

  RunningSystem system_;
  trovix::test::XSession x_;
  QSize screen_;
  std::string tree_, record_, board_;
};

// The walk over every form, on a screen of each size the forms must fit, in two halves that
// each start the system afresh: the first walks the Control and Browser pages, the second
// the other pages, ZAVmem and the processor map. A whole walk takes a small machine under the
// sanitizers most of a test's time.
enum class WalkPart { ControlAndBrowser, OtherPagesMonitorAndMap };
class EveryForm : public ControlApplication, public ::testing::WithParamInterface<std::tuple<QSize, WalkPart>> {
 protected:
  EveryForm() : ControlApplication(std::get<0>(GetParam())) {}
  // Whether this half walks the page of that tab.
  static bool Walks(const QString& tab) {
    return (tab == "Co&ntrol" || tab == "&Browser") == (std::get<1>(GetParam()) == WalkPart::ControlAndBrowser);
  }
};


}  // namespace

TEST_F(ControlApplication, ShowsTheRunningServiceItsBoardsAndStopsAndStartsIt) {
  ASSERT_NO_FATAL_FAILURE(ServiceWithBoard());
  auto app = Start();
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running.") && Find("StartBtn")["enabled"].toBool(); }))
      << Caption("LbStatus").toStdString() << app->Output();
  EXPECT_EQ(Caption("StartBtn"), "St&op");
  EXPECT_EQ(Caption("MainForm"), "Zav Processors");
  EXPECT_EQ(Tabs(), (std::vector<QString>{"Co&ntrol", "&Browser", "&Disk I/O", "&Modules", "Ma&pping", "D&iagnostics"}));
  // The search that followed start-up found this PC; opening it lists its board.
  auto nodes = [&] {
    std::set<QString> texts;
    for (const auto& n : Find("ZavTreeView")["nodes"].toArray()) texts.insert(n.toObject()["caption"].toString());
    return texts;
  };
  EXPECT_TRUE(nodes().count("\\\\.")) << app->Output();
  ASSERT_TRUE(WaitFor([&] { return TabClick("&Browser") && Find("ZavTreeView")["visible"].toBool(); }));
  ASSERT_TRUE(WaitFor([&] {
    QJsonObject tree = Find("ZavTreeView");
    x_.MoveTo(tree["x"].toInt() + 40, tree["y"].toInt() + 10);
    x_.Xdo({"click", "1"});
    x_.Xdo({"key", "Home", "Down", "Right"});
    return trovix::e2e::WaitUntil([&] { return nodes().count("Zav0") > 0; }, 3s);
  })) << app->Output();

  ExpectDrawn("MainForm");

  // A second start brings the first one's window forward and ends with 0.
  ASSERT_TRUE(WaitFor([&] {
    x_.Xdo({"search", "--name", "^Zav Processors$", "windowminimize"});
    return trovix::e2e::WaitUntil([&] { return Find("MainForm")["minimized"].toBool(); }, 1s);
  }));
  {
    ChildProcess second((BinDir() / "TrovixControlApplication").string(), {}, x_.Environment());
    EXPECT_EQ(second.Wait(WaitLimit()), 0) << second.Output();
  }
  EXPECT_TRUE(WaitFor([&] { return !Find("MainForm")["minimized"].toBool(); }));

  // Stop and start through the service manager.
  ASSERT_TRUE(WaitFor([&] { return TabClick("Co&ntrol") && Find("StartBtn")["visible"].toBool(); }));
  // The window manager may take the first click to activate the window.
  bool stopping = false;
  for (int i = 0; i < 3 && !stopping; ++i) {
    ASSERT_TRUE(Click("StartBtn"));
    stopping = trovix::e2e::WaitUntil([&] { return !Caption("LbStatus").endsWith(" Service running."); }, 3s);
  }
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus") == "Service stopped." && Find("StartBtn")["enabled"].toBool(); }))
      << Caption("LbStatus").toStdString();
  EXPECT_EQ(system_.ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(Caption("StartBtn"), "St&art");
  ASSERT_TRUE(Click("StartBtn"));
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running.") && Find("StartBtn")["enabled"].toBool(); }))
      << Caption("LbStatus").toStdString();
  EXPECT_EQ(system_.ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(Caption("StartBtn"), "St&op");

  // The Modules page asks the server for the installed modules.
  ASSERT_TRUE(WaitFor([&] { return TabClick("&Modules") && Find("TreeViewModules")["visible"].toBool(); }));
  ASSERT_TRUE(WaitFor([&] {
    auto n = Find("TreeViewModules")["nodes"].toArray();
    return !n.isEmpty() && n[0].toObject()["caption"].toString() == "Modules";
  })) << app->Output();
  EXPECT_FALSE(Find("MessageBox")["visible"].toBool()) << Caption("Message").toStdString();

  // Help opens the guide, and Run starts ZAVmem, from the folders the installation records.
  fs::create_directories(system_.root() / "drive_c" / "Help");
  fs::copy_file(BinDir() / "TrovixControl.pdf", system_.root() / "drive_c" / "Help" / "TrovixControl.pdf");
  ASSERT_TRUE(RunningSystem::SetText("Software\\Veltrane Laboratories\\Trovix\\Cpl\\PdfHelp", "DefaultPath", "C:\\Help"));
  fs::create_directories(system_.root() / "drive_c" / "Tools");
  fs::copy_file(BinDir() / "ZavMem", system_.root() / "drive_c" / "Tools" / "ZavMem.exe");
  ASSERT_TRUE(RunningSystem::SetText("Software\\Veltrane Laboratories\\Trovix\\Cpl\\Support\\ZAVmem", "DefaultPath",
                                     "C:\\Tools"));
  ASSERT_TRUE(Click("HelpBtn"));
  ASSERT_TRUE(WaitFor([&] {
    std::ifstream in(record_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("open\t" + (system_.root() / "drive_c" / "Help" / "TrovixControl.pdf").string()) != std::string::npos;
  }));
  // The last tab sits under the tab row's scroll arrows: the right arrow brings it out.
  ASSERT_TRUE(WaitFor([&] {
    QJsonObject arrows = Find("PageControl1");
    for (const auto& c : arrows["children"].toArray())
      if (c.toObject()["class"].toString() == "msctls_updown32") arrows = c.toObject();
    x_.MoveTo(arrows["x"].toInt() + arrows["width"].toInt() * 3 / 4, arrows["y"].toInt() + arrows["height"].toInt() / 2);
    x_.Xdo({"click", "1"});
    return TabClick("D&iagnostics") &&
           trovix::e2e::WaitUntil([&] { return Find("ZavMemBtn")["visible"].toBool(); }, 2s) && Click("ZavMemBtn");
  })) << QJsonDocument(Find("MainForm")).toJson().toStdString();
  std::string monitor;
  EXPECT_TRUE(WaitFor([&] {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(system_.root() / "run" / "windows", ignored)) {
      if (!entry.is_regular_file(ignored)) continue;  // the registry's own folders
      std::ifstream in(entry.path());
      std::string title((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (title.rfind("ZAVmemory", 0) == 0) monitor = entry.path().filename().string();
    }
    return !monitor.empty();
  })) << app->Output();
  if (!monitor.empty()) ::kill(std::stoi(monitor), SIGKILL);
  Close(*app);
}

// The Control page's two dialogs by real clicks: the start type reaches the service manager,
// the priority class and the remote permission Server\Control.
TEST_F(ControlApplication, ServiceDialogsChangeTheStartTypeAndServerControl) {
  ASSERT_TRUE(system_.StartService()) << system_.error();
  const DWORD before = StartType();
  ASSERT_TRUE(before == SERVICE_AUTO_START || before == SERVICE_DEMAND_START) << before;
  auto app = Start();
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running.") && Find("ChangeBtn")["enabled"].toBool(); }))
      << app->Output();

  ASSERT_TRUE(DialogOpen("ChangeBtn", "Startup")) << app->Output();
  ExpectDrawn("Startup");
  ASSERT_TRUE(Click(before == SERVICE_AUTO_START ? "ManualBtn" : "AutoBtn"));
  ASSERT_TRUE(ItemClick("PClassGrp", "High"));
  ASSERT_TRUE(WaitFor([&] { return Find("SConfOkBtn")["enabled"].toBool(); }));
  ASSERT_TRUE(Click("SConfOkBtn"));
  ASSERT_TRUE(MessageAnswered("The service configuration has been changed. The new configuration will not take effect "
                              "until after the Service is restarted."))
      << Caption("Message").toStdString();
  EXPECT_TRUE(WaitFor([&] { return !Find("Startup")["visible"].toBool(); }));
  EXPECT_EQ(ControlValue("ServicePriorityClass"), std::string("high", 5));
  EXPECT_EQ(StartType(), static_cast<DWORD>(before == SERVICE_AUTO_START ? SERVICE_DEMAND_START : SERVICE_AUTO_START));

  ASSERT_TRUE(DialogOpen("SSettingBtn", "SSecurity")) << app->Output();
  ExpectDrawn("SSecurity");
  ASSERT_TRUE(ItemClick("RemoteControl", "Restart/Shutdown"));
  ASSERT_TRUE(WaitFor([&] { return Find("SecOkBtn")["enabled"].toBool(); }));
  ASSERT_TRUE(Click("SecOkBtn"));
  ASSERT_TRUE(MessageAnswered("The service control security level has been changed.")) << Caption("Message").toStdString();
  EXPECT_EQ(ControlValue("Permissions"), std::string("\2\0\0\0", 4));
  Close(*app);
}

// The Startup dialog by keyboard: Tab stops once on the start type and once on each radio group
// (at its chosen item), the arrow keys choose inside a group, Alt+O confirms, and Return closes
// the message box that follows.
TEST_F(ControlApplication, StartupDialogByKeyboardStopsOncePerRadioGroup) {
  ASSERT_TRUE(system_.StartService()) << system_.error();
  auto app = Start();
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running.") && Find("ChangeBtn")["enabled"].toBool(); }))
      << app->Output();
  ASSERT_TRUE(DialogOpen("ChangeBtn", "Startup")) << app->Output();
  // The focused control of the dialog; a radio group's as "group/item".
  auto focused = [&] {
    std::function<QString(const QJsonObject&)> walk = [&](const QJsonObject& c) -> QString {
      if (c["focused"].toBool()) return c["name"].toString();
      for (const auto& i : c["items"].toArray())
        if (i.toObject()["focused"].toBool()) return c["name"].toString() + "/" + i.toObject()["caption"].toString();
      for (const auto& child : c["children"].toArray())
        if (QString found = walk(child.toObject()); !found.isEmpty()) return found;
      return QString();
    };
    return walk(FindShown("Startup"));
  };
  ASSERT_TRUE(WaitFor([&] { return Find("PClassGrp")["enabled"].toBool(); }));
  const QString savedClass = Checked("PClassGrp");
  ASSERT_EQ(savedClass, "Normal");
  auto tab = [&](bool first) {
    const QString before = focused();
    if (first) {
      EXPECT_EQ(x_.KeysTo("^Service Startup Configuration$", "Tab"), 0);
    } else {
      EXPECT_EQ(x_.Xdo({"key", "Tab"}), 0);
    }
    QString now;
    trovix::e2e::WaitUntil([&] { return !(now = focused()).isEmpty() && now != before; }, 3s);
    return now;
  };
  std::vector<QString> stops{tab(true)};
  for (int i = 0; i < 12; ++i) {
    const QString next = tab(false);
    if (next == stops.front()) break;
    stops.push_back(next);
  }
  auto count = [&](const QString& prefix) {
    return std::count_if(stops.begin(), stops.end(), [&](const QString& s) { return s.startsWith(prefix); });
  };
  std::string seen;
  for (const QString& s : stops) seen += s.toStdString() + " ";
  EXPECT_EQ(count("PClassGrp/"), 1) << seen;
  EXPECT_EQ(count("PLevelGrp/"), 1) << seen;
  EXPECT_EQ(count("PClassGrp/Normal") + count("PLevelGrp/Normal"), 2) << seen;
  EXPECT_EQ(count("AutoBtn") + count("ManualBtn"), 1) << seen;
  EXPECT_EQ(stops.size(), 5u) << seen;  // start type, two groups, Cancel and Default (Ok is disabled)

  // Down moves to the next class and chooses it.
  for (int i = 0; i < 6 && !focused().startsWith("PClassGrp/"); ++i) tab(false);
  ASSERT_TRUE(focused().startsWith("PClassGrp/")) << focused().toStdString();
  ASSERT_EQ(x_.Xdo({"key", "Down"}), 0);
  ASSERT_TRUE(WaitFor([&] { return Checked("PClassGrp") == "High" && focused() == "PClassGrp/High"; }))
      << Checked("PClassGrp").toStdString() << " " << focused().toStdString();
  ASSERT_TRUE(WaitFor([&] { return Find("SConfOkBtn")["enabled"].toBool(); }));
  ASSERT_EQ(x_.Xdo({"key", "alt+o"}), 0);
  ASSERT_TRUE(WaitFor([&] { return Find("MessageBox")["visible"].toBool(); }));
  EXPECT_TRUE(Caption("Message").startsWith("The service configuration has been changed."));
  ASSERT_EQ(x_.Xdo({"key", "Return"}), 0);
  EXPECT_TRUE(WaitFor([&] { return !Find("MessageBox")["visible"].toBool() && !Find("Startup")["visible"].toBool(); }))
      << Caption("Message").toStdString();
  EXPECT_EQ(ControlValue("ServicePriorityClass"), std::string("high", 5));
  Close(*app);
}

// The service killed under the application: within a few seconds the Control page reads
// "Service stopped." and offers Start, which the keyboard presses to start it again.
TEST_F(ControlApplication, KilledServiceReadsStoppedAndStartsAgain) {
  ASSERT_TRUE(system_.StartService()) << system_.error();
  auto app = Start();
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running.") && Find("StartBtn")["enabled"].toBool(); }))
      << Caption("LbStatus").toStdString() << app->Output();
  const DWORD service = system_.ServiceProcessId();
  ASSERT_NE(service, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(service), SIGKILL), 0);
  EXPECT_TRUE(trovix::e2e::WaitUntil(
      [&] { return Caption("LbStatus") == "Service stopped." && Caption("StartBtn") == "St&art" && Find("StartBtn")["enabled"].toBool(); },
      5s))
      << Caption("LbStatus").toStdString() << " / " << Caption("StartBtn").toStdString();
  // Alt+A is Start's alone: it presses it (once started, the button offers "St&op" and the letter is nobody's).
  ASSERT_TRUE(WaitFor([&] {
    x_.KeysTo("^Zav Processors$", "alt+a");
    return trovix::e2e::WaitUntil([&] { return Caption("LbStatus") != "Service stopped."; }, 1s);
  })) << Caption("LbStatus").toStdString();
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running.") && Find("StartBtn")["enabled"].toBool(); }))
      << Caption("LbStatus").toStdString() << app->Output();
  EXPECT_EQ(system_.ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(Caption("StartBtn"), "St&op");
  Close(*app);
}

// After Stop and after Start the keyboard focus is back on the button that was pressed, which
// now offers the other: Return presses it (never Help, where the disabled button handed the
// focus meanwhile).
TEST_F(ControlApplication, FocusReturnsToStartStopAfterStopAndStart) {
  ASSERT_TRUE(system_.StartService()) << system_.error();
  auto app = Start();
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running.") && Find("StartBtn")["enabled"].toBool(); }))
      << Caption("LbStatus").toStdString() << app->Output();
  bool pressed = false;
  for (int i = 0; i < 3 && !pressed; ++i) {
    ASSERT_TRUE(Click("StartBtn"));
    pressed = trovix::e2e::WaitUntil([&] { return !Find("StartBtn")["enabled"].toBool() || Caption("LbStatus") == "Service stopped."; }, 3s);
  }
  ASSERT_TRUE(pressed);
  const struct {
    const char* done;
    DWORD state;
  } steps[] = {{"Service stopped.", SERVICE_STOPPED}, {" Service running.", SERVICE_RUNNING}, {"Service stopped.", SERVICE_STOPPED}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(steps[i].done) && Find("StartBtn")["enabled"].toBool(); }))
        << Caption("LbStatus").toStdString();
    EXPECT_EQ(system_.ServiceState(), steps[i].state);
    EXPECT_TRUE(WaitFor([&] { return FocusedIn(Find("MainForm")) == "StartBtn"; })) << FocusedIn(Find("MainForm")).toStdString();
    if (i + 1 < std::size(steps)) {
      ASSERT_EQ(x_.KeysTo("^Zav Processors$", "Return"), 0);
    }
  }
  // Nothing else was pressed: Help opens its document or says why it cannot.
  EXPECT_FALSE(Find("MessageBox")["visible"].toBool()) << Caption("Message").toStdString();
  EXPECT_FALSE(fs::exists(record_));
  Close(*app);
}

// The pages by keyboard: Ctrl+Tab, Ctrl+Shift+Tab, Ctrl+PageDown and a tab's mnemonic each show
// a page with the focus on a control of it, the arrows on the focused tab row turn the pages;
// on the Modules page with a module chosen, Alt+D is the "Disk I/O" tab's, not "Delete"'s: it
// shows that page, no deletion opens and the module stays installed.
TEST_F(ControlApplication, PagesByKeyboardAndAltDOnTheModulesPageDeletesNothing) {
  ASSERT_NO_FATAL_FAILURE(ModuleFilesPlace());
  ASSERT_NO_FATAL_FAILURE(ServiceWithBoard());
  auto app = Start();
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running.") && Find("StartBtn")["enabled"].toBool(); }))
      << Caption("LbStatus").toStdString() << app->Output();
  auto selected = [&] {
    for (const auto& t : Find("PageControl1")["items"].toArray())
      if (t.toObject()["selected"].toBool()) return t.toObject()["caption"].toString();
    return QString();
  };
  // The page shown, and the focus on a control inside it.
  auto shownWithFocus = [&](const QString& tab, const char* page) {
    return trovix::e2e::WaitUntil(
        [&] {
          const QString focused = FocusedIn(Find("MainForm"));
          return selected() == tab && !focused.isEmpty() && !focused.startsWith("PageControl1") &&
                 Holds(Find(page), focused.section('/', 0, 0));
        },
        3s);
  };
  const struct {
    const char* keys;
    const char* tab;
    const char* page;
  } turns[] = {
      {"ctrl+Tab", "&Browser", "BrwsTab"},
      {"ctrl+Next", "&Disk I/O", "DIoTab"},
      {"ctrl+shift+Tab", "&Browser", "BrwsTab"},
      {"ctrl+Prior", "Co&ntrol", "CtrlTab"},
      {"alt+m", "&Modules", "ModTab"},
  };
  for (const auto& t : turns) {
    ASSERT_EQ(x_.KeysTo("^Zav Processors$", t.keys), 0);
    EXPECT_TRUE(shownWithFocus(t.tab, t.page))
        << t.keys << ": " << selected().toStdString() << ", focus on " << FocusedIn(Find("MainForm")).toStdString();
  }

  // A module added and chosen in the page's tree.
  ASSERT_TRUE(WaitFor([&] { return Find("ModAdd")["enabled"].toBool(); }));
  ASSERT_TRUE(DialogOpen("ModAdd", "MAdd"));
  ASSERT_TRUE(Window().Retype("AddEdit", "C:\\files\\ZCMDS3@0104@0152.zlm"));
  ASSERT_TRUE(AddedForZavl3000()) << Caption("Message").toStdString();
  ASSERT_TRUE(ModuleChosen("ZCMDS3"));

  ASSERT_EQ(x_.KeysTo("^Zav Processors$", "alt+d"), 0);
  EXPECT_TRUE(shownWithFocus("&Disk I/O", "DIoTab"))
      << selected().toStdString() << ", focus on " << FocusedIn(Find("MainForm")).toStdString();
  EXPECT_FALSE(trovix::e2e::WaitUntil([&] { return Find("MDelete")["visible"].toBool(); }, 2s));
  EXPECT_TRUE(ModuleRegistered("ZCMDS3"));

  // The arrows on the focused tab row turn the pages; the focus stays on the row.
  ASSERT_TRUE(WaitFor([&] {
    if (FocusedIn(Find("MainForm")).startsWith("PageControl1/")) return true;
    x_.KeysTo("^Zav Processors$", "shift+Tab");
    return trovix::e2e::WaitUntil([&] { return FocusedIn(Find("MainForm")).startsWith("PageControl1/"); }, 1s);
  }));
  ASSERT_EQ(x_.KeysTo("^Zav Processors$", "Left"), 0);
  EXPECT_TRUE(WaitFor([&] { return selected() == "&Browser" && FocusedIn(Find("MainForm")) == "PageControl1/&Browser"; }))
      << selected().toStdString() << ", focus on " << FocusedIn(Find("MainForm")).toStdString();
  // Kept with the walking test's screenshots: the focus mark on the tab row.
  fs::create_directories(BinDir().parent_path() / "screenshots");
  Window().Shot(BinDir().parent_path() / "screenshots" / "controlapp-tab-row-focused.png");
  EXPECT_FALSE(Find("MDelete")["visible"].toBool());
  EXPECT_TRUE(ModuleRegistered("ZCMDS3"));
  Close(*app);
}

// The Disk I/O page: a logging path entered in its dialog, the folder made on the way, is
// saved with its automatic share; a changed permission is saved when closing asks.
TEST_F(ControlApplication, DiskIoPathSavedWithItsShareAndClosingWithChangesAsks) {
  ASSERT_TRUE(system_.StartService()) << system_.error();
  auto app = Start();
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running."); })) << app->Output();
  ASSERT_TRUE(WaitFor([&] { return TabClick("&Disk I/O") && Find("DlogEditBtn")["visible"].toBool(); }));
  ExpectDrawn("DIoTab");
  ASSERT_TRUE(WaitFor([&] {
    return FindShown("DiskIo")["visible"].toBool() ||
           (Click("DlogEditBtn") && trovix::e2e::WaitUntil([&] { return FindShown("DiskIo")["visible"].toBool(); }, 2s));
  })) << app->Output();
  QJsonObject dialog = FindShown("DiskIo");
  EXPECT_EQ(dialog["caption"].toString(), "Disk Logging Paths and Shares");
  ExpectDrawn("DiskIo");
  QJsonObject edit = FindShown("DioPEdit");
  ASSERT_TRUE(x_.MoveTo(edit["x"].toInt() + 20, edit["y"].toInt() + edit["height"].toInt() / 2));
  ASSERT_EQ(x_.Xdo({"click", "1"}), 0);
  ASSERT_EQ(x_.Xdo({"key", "ctrl+a", "BackSpace"}), 0);
  ASSERT_EQ(x_.Xdo({"type", "--delay", "20", "C:\\DiskLogs"}), 0);
  ASSERT_TRUE(WaitFor([&] { return FindShown("DioSEdit")["caption"].toString() == "TrovixDataL0"; }))
      << FindShown("DioPEdit")["caption"].toString().toStdString();
  ASSERT_TRUE(Click("DioOkBtn"));
  // The folder does not exist: the dialog asks to make it.
  ASSERT_TRUE(WaitFor([&] { return Caption("Label1") == "Path 'C:\\DiskLogs' does not exist. Create it?"; }))
      << Caption("Label1").toStdString();
  ASSERT_TRUE(WaitFor([&] { return !Find("Confirm")["visible"].toBool() || Click("YesButton"); }));
  ASSERT_TRUE(WaitFor([&] { return !FindShown("DiskIo")["visible"].toBool(); }));
  EXPECT_TRUE(fs::is_directory(system_.root() / "drive_c" / "DiskLogs"));
  EXPECT_EQ(Caption("DisplayEditL"), "C:\\DiskLogs");
  ASSERT_TRUE(WaitFor([&] { return Find("DioSaveBtn")["enabled"].toBool(); }));
  ASSERT_TRUE(Click("DioSaveBtn"));
  ASSERT_TRUE(WaitFor([&] { return !Find("DioSaveBtn")["enabled"].toBool(); }));
  EXPECT_EQ(ControlValue("DataPath", kDiskLogKey), std::string("C:\\DiskLogs", 12));
  EXPECT_EQ(Shares("Trovix:Disk Logging"), (std::map<std::string, std::string>{{"TrovixDataL0", "C:\\DiskLogs"}}));

  // A changed permission: closing asks; Cancel keeps the window and writes nothing, and the
  // page's Save writes it.
  ASSERT_TRUE(ItemClick("Permission1", "Normal"));
  ASSERT_TRUE(WaitFor([&] { return Find("DioSaveBtn")["enabled"].toBool(); }));
  ASSERT_TRUE(Click("CloseBtn"));
  ASSERT_TRUE(WaitFor([&] { return Caption("Label1") == "Configuration has changed. Save it before closing?"; }))
      << Caption("Label1").toStdString();
  EXPECT_EQ(Caption("Confirm"), "Trovix Disk I/O");
  ASSERT_TRUE(Click("CancelButton"));
  ASSERT_TRUE(WaitFor([&] { return !Find("Confirm")["visible"].toBool(); }));
  EXPECT_TRUE(Find("MainForm")["visible"].toBool());
  EXPECT_NE(ControlValue("Permissions", kDiskLogKey), std::string("\2\0\0\0", 4));
  ASSERT_TRUE(Click("DioSaveBtn"));
  EXPECT_TRUE(WaitFor([&] { return ControlValue("Permissions", kDiskLogKey) == std::string("\2\0\0\0", 4); }));
  EXPECT_EQ(Shares("Trovix:Disk Logging").size(), 1u);
  Close(*app);
}

// Stop with an unsaved Disk I/O path asks as closing does, and Cancel keeps both the service
// and the path; after Yes the keyboard is back on Start/Stop. A path on a drive that does not
// exist is refused by name and makes no drive; a long path of new folders is asked in a box
// that shows it whole and is made whole. The page's keyboard order follows its layout.
TEST_F(ControlApplication, DiskIoChangesAreOfferedBeforeStopAndAMissingDriveStaysMissing) {
  ASSERT_TRUE(system_.StartService()) << system_.error();
  auto app = Start();
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running."); })) << app->Output();
  ASSERT_TRUE(WaitFor([&] { return TabClick("&Disk I/O") && Find("DlogEditBtn")["visible"].toBool(); }));
  ASSERT_TRUE(WaitFor([&] {
    return FocusedIn(Find("MainForm")) == "DisplayEditL" || (Click("DisplayEditL") && trovix::e2e::WaitUntil([&] {
             return FocusedIn(Find("MainForm")) == "DisplayEditL";
           }, 1s));
  }));
  EXPECT_EQ(TabWalk("MainForm", "^Zav Processors$", 6),
            (std::vector<std::string>{"DlogEditBtn", "Permission1", "DisplayEditF", "DfeedEditBtn", "Permission2", "DioCancelBtn"}));

  ASSERT_TRUE(WaitFor([&] {
    return FindShown("DiskIo")["visible"].toBool() ||
           (Click("DlogEditBtn") && trovix::e2e::WaitUntil([&] { return FindShown("DiskIo")["visible"].toBool(); }, 2s));
  }));
  // The logging dialog's path typed anew (the feeding dialog's controls have the same names).
  const auto pathAccepted = [&](const std::string& path, const std::function<void()>& asked = {}) {
    const QJsonObject edit = FindShown("DioPEdit");
    EXPECT_TRUE(x_.MoveTo(edit["x"].toInt() + 20, edit["y"].toInt() + edit["height"].toInt() / 2));
    EXPECT_EQ(x_.Xdo({"click", "1"}), 0);
    EXPECT_EQ(x_.Xdo({"key", "ctrl+a", "BackSpace"}), 0);
    EXPECT_EQ(x_.Xdo({"type", "--delay", "10", path}), 0);
    EXPECT_TRUE(WaitFor([&] { return FindShown("DioPEdit")["caption"].toString().toStdString() == path; }));
    EXPECT_TRUE(Click("DioOkBtn"));
    const QString question = QString::fromStdString("Path '" + path + "' does not exist. Create it?");
    EXPECT_TRUE(WaitFor([&] { return Caption("Label1") == question; })) << Caption("Label1").toStdString();
    if (asked) asked();
    EXPECT_TRUE(WaitFor([&] { return !Find("Confirm")["visible"].toBool() || Click("YesButton"); }));
  };
  pathAccepted("R:\\no\\such");
  EXPECT_TRUE(MessageAnswered("Unable to create path 'R:\\no\\such' - The system cannot find the path specified"))
      << Caption("Message").toStdString();
  EXPECT_TRUE(FindShown("DiskIo")["visible"].toBool());
  EXPECT_FALSE(fs::exists(system_.root() / "drive_r"));
  // A long path of new folders: the question's box grows to show it whole above its buttons,
  // which take their clicks (Cancel keeps the dialog); Yes makes every folder of it.
  std::string nested = "C:\\Logs";
  fs::path folder = system_.root() / "drive_c" / "Logs";
  for (int level = 0; nested.size() < 230; ++level) {
    const std::string name = "Session-" + std::to_string(1000 + level) + "-Data";
    nested += "\\" + name;
    folder /= name;
  }
  pathAccepted(nested, [&] {
    const QJsonObject box = FindShown("Confirm"), text = FindShown("Label1");
    const int textBottom = text["y"].toInt() + text["height"].toInt();
    for (const char* name : {"YesButton", "NoButton", "CancelButton"}) {
      const QJsonObject button = FindShown(name);
      EXPECT_GE(button["y"].toInt(), textBottom) << name << " lies under the question";
      EXPECT_LE(button["y"].toInt() + button["height"].toInt(), box["y"].toInt() + box["height"].toInt()) << name;
    }
    EXPECT_TRUE(!text.contains("fits") || text["fits"].toBool()) << text["drawn"].toString().toStdString();
    EXPECT_LE(box["y"].toInt() + box["height"].toInt(), screen_.height());
    EXPECT_TRUE(WaitFor([&] {
      return !Find("Confirm")["visible"].toBool() ||
             (Click("CancelButton") && trovix::e2e::WaitUntil([&] { return !Find("Confirm")["visible"].toBool(); }, 2s));
    }));
    EXPECT_TRUE(FindShown("DiskIo")["visible"].toBool());
    EXPECT_FALSE(fs::exists(system_.root() / "drive_c" / "Logs"));
    EXPECT_TRUE(Click("DioOkBtn"));
    EXPECT_TRUE(WaitFor([&] { return Find("Confirm")["visible"].toBool(); }));
  });
  ASSERT_TRUE(WaitFor([&] { return !FindShown("DiskIo")["visible"].toBool(); }));
  EXPECT_TRUE(fs::is_directory(folder)) << folder;
  ASSERT_TRUE(WaitFor([&] {
    return FindShown("DiskIo")["visible"].toBool() ||
           (Click("DlogEditBtn") && trovix::e2e::WaitUntil([&] { return FindShown("DiskIo")["visible"].toBool(); }, 2s));
  }));
  pathAccepted("C:\\Kept");
  ASSERT_TRUE(WaitFor([&] { return !FindShown("DiskIo")["visible"].toBool(); }));
  ASSERT_TRUE(WaitFor([&] { return Find("DioSaveBtn")["enabled"].toBool(); }));
  EXPECT_FALSE(fs::exists(system_.root() / "drive_r"));

  // Stop asks; Cancel keeps the service running and the path unsaved.
  ASSERT_TRUE(WaitFor([&] { return TabClick("Co&ntrol") && Find("StartBtn")["visible"].toBool(); }));
  const auto stopAsked = [&] {
    return WaitFor([&] {
      return Find("Confirm")["visible"].toBool() ||
             (Click("StartBtn") && trovix::e2e::WaitUntil([&] { return Find("Confirm")["visible"].toBool(); }, 2s));
    });
  };
  ASSERT_TRUE(stopAsked());
  EXPECT_EQ(Caption("Label1"), "Configuration has changed. Save it before closing?");
  ASSERT_TRUE(Click("CancelButton"));
  ASSERT_TRUE(WaitFor([&] { return !Find("Confirm")["visible"].toBool(); }));
  EXPECT_EQ(system_.ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(Caption("DisplayEditL"), "C:\\Kept");
  EXPECT_TRUE(Find("DioSaveBtn")["enabled"].toBool());
  // Yes saves, then stops.
  ASSERT_TRUE(stopAsked());
  ASSERT_TRUE(Click("YesButton"));
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus") == "Service stopped." && Find("StartBtn")["enabled"].toBool(); }))
      << Caption("LbStatus").toStdString();
  EXPECT_EQ(ControlValue("DataPath", kDiskLogKey), std::string("C:\\Kept", 8));
  EXPECT_EQ(Caption("DisplayEditL"), "C:\\Kept");
  // The keyboard is back on the button, which now offers Start: Return starts the service
  // (never Help, where the question's box and the disabled button had sent it).
  EXPECT_TRUE(WaitFor([&] { return FocusedIn(Find("MainForm")) == "StartBtn"; })) << FocusedIn(Find("MainForm")).toStdString();
  ASSERT_EQ(x_.KeysTo("^Zav Processors$", "Return"), 0);
  EXPECT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running.") && Find("StartBtn")["enabled"].toBool(); }))
      << Caption("LbStatus").toStdString();
  EXPECT_FALSE(Find("MessageBox")["visible"].toBool()) << Caption("Message").toStdString();
  EXPECT_FALSE(fs::exists(record_));
  Close(*app);
}

// The module Add dialog: the keyboard visits its controls in their layout's order; the file
// dialog's name box follows the arrows in its list; the target follows the chosen module's
// ZAVL although the tree's root (both targets) was selected; while a program reads a board the
// refusal says what holds the server and what to do; the Delete key on the added module opens
// its deletion as the page's Delete button does.
TEST_F(ControlApplication, ModuleAddFollowsTheChosenModuleAndTheKeyboard) {
  ASSERT_NO_FATAL_FAILURE(ModuleFilesPlace());
  fs::copy_file(BinDir() / "ZAVLCMDS@0100@0104.zlm", system_.root() / "drive_c" / "files" / "ZAVLCMDS@0100@0104.zlm");
  ASSERT_NO_FATAL_FAILURE(ServiceWithBoard());
  auto app = Start();
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running."); })) << app->Output();
  ASSERT_TRUE(WaitFor([&] { return TabClick("&Modules") && Find("ModAdd")["enabled"].toBool(); })) << app->Output();
  ASSERT_TRUE(DialogOpen("ModAdd", "MAdd"));
  EXPECT_EQ(Checked("OSSelect"), "Both");
  ASSERT_TRUE(WaitFor([&] { return FocusedIn(Find("MAdd")).section('/', 0, 0) == "AddZavList"; }))
      << FocusedIn(Find("MAdd")).toStdString();
  EXPECT_EQ(TabWalk("MAdd", "^Adding a module$", 10),
            (std::vector<std::string>{"OSSelect", "MAddCopy", "MAddReplace", "MAddLoad", "MAddForce", "AddEdit", "MABrowse",
                                  "MAddOK", "MAddCancel", "AddZavList"}));

  // The folder opened by name, then a file chosen by a click and the arrows.
  ASSERT_TRUE(DialogOpen("MABrowse", "OpenDialog"));
  ASSERT_TRUE(Window().Retype("FileNameEdit", "FILES"));
  ASSERT_TRUE(Click("OpenBtn"));
  ASSERT_TRUE(WaitFor([&] { return Find("LookIn")["caption"].toString() == "C:\\files"; }))
      << Caption("LookIn").toStdString();
  const QJsonObject list = Find("FileList");
  ASSERT_TRUE(x_.MoveTo(list["x"].toInt() + 30, list["y"].toInt() + 8));  // the first row, "[..]"
  ASSERT_EQ(x_.Xdo({"click", "1"}), 0);
  ASSERT_TRUE(WaitFor([&] { return FocusedIn(Find("OpenDialog")) == "FileList"; }));
  for (const char* name : {"ZAVLCMDS@0100@0104.zlm", "ZCMDS3@0104@0152.zlm"}) {
    ASSERT_EQ(x_.KeysTo("^Open$", "Down"), 0);
    EXPECT_TRUE(WaitFor([&] { return Caption("FileNameEdit") == name; })) << Caption("FileNameEdit").toStdString();
  }
  ASSERT_TRUE(Click("OpenBtn"));
  ASSERT_TRUE(WaitFor([&] { return !Find("OpenDialog")["visible"].toBool(); }));
  EXPECT_EQ(Caption("AddEdit"), "C:\\files\\ZCMDS3@0104@0152.zlm");
  EXPECT_TRUE(WaitFor([&] { return Checked("OSSelect") == "ZAVL3000"; })) << Checked("OSSelect").toStdString();

  // A program reading the board: the server cannot be reserved.
  {
    ChildProcess reader((BinDir() / "zav_client").string(), {"open", "\\\\.\\Zav0", "0x80000000", "hold"});
    ASSERT_TRUE(reader.WaitForOutput("holding", WaitLimit())) << reader.Output();
    ASSERT_TRUE(WaitFor([&] {
      return Find("MessageBox")["visible"].toBool() ||
             (Click("MAddOK") && trovix::e2e::WaitUntil([&] { return Find("MessageBox")["visible"].toBool(); }, 3s));
    }));
    EXPECT_EQ(Caption("Message").toStdString(),
              "Unable to add modules - ZavHandleOpen: The target server cannot be opened. It has already been reserved.\n"
              "A program is reading from or writing to a Zav Processor (a board or one of its pipes is open for data). "
              "Close that program or end its transfer, then try again.");
    ASSERT_TRUE(MessageAnswered("Unable to add modules - ", true));
    EXPECT_FALSE(ModuleRegistered("ZCMDS3"));
  }
  // Once it ended (the server runs its handles down), OK adds the module for ZAVL 3000.
  ASSERT_TRUE(WaitFor([&] {
    if (Find("MessageBox")["visible"].toBool()) return Click("OK") && false;
    return !Find("MAdd")["visible"].toBool() ||
           (Click("MAddOK") && trovix::e2e::WaitUntil([&] {
              return !Find("MAdd")["visible"].toBool() || Find("MessageBox")["visible"].toBool();
            }, 3s) && !Find("MAdd")["visible"].toBool());
  })) << Caption("Message").toStdString();
  EXPECT_TRUE(ModuleRegistered("ZCMDS3"));

  ASSERT_TRUE(ModuleChosen("ZCMDS3"));
  ASSERT_EQ(x_.KeysTo("^Zav Processors$", "Delete"), 0);
  // Clicked once the window manager has placed and activated the dialog: until then it
  // reports where it asked to open, and Cancel's place there can be OK's once placed.
  ASSERT_TRUE(WaitFor([&] {
    const QJsonObject dialog = Find("MDelete");
    return dialog["visible"].toBool() && dialog["active"].toBool();
  }));
  ASSERT_TRUE(Click("MDelCancel"));
  EXPECT_TRUE(WaitFor([&] { return !Find("MDelete")["visible"].toBool(); }));
  EXPECT_TRUE(ModuleRegistered("ZCMDS3"));
  Close(*app);
}

// The Browser page shown by keys puts the focus on its tree, and Tab follows the page's layout
// downwards; the window tree lists the browser's nodes as the tree shows them (each below its
// parent); Delete on a pipe asks to delete it, as the pipe's menu does.
TEST_F(ControlApplication, BrowserPageKeysAndItsNodesInDisplayOrder) {
  ASSERT_NO_FATAL_FAILURE(ServiceWithBoard());
  ChildProcess made((BinDir() / "zav_client").string(), {"pipe+", "\\\\.\\Zav0\\Cp3Out [type=word]"});
  ASSERT_EQ(made.Wait(WaitLimit()), 0) << made.Output();
  auto app = Start();
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running.") && Find("StartBtn")["enabled"].toBool(); }))
      << Caption("LbStatus").toStdString() << app->Output();
  ASSERT_EQ(x_.KeysTo("^Zav Processors$", "ctrl+Tab"), 0);
  EXPECT_TRUE(WaitFor([&] { return FocusedIn(Find("MainForm")) == "ZavTreeView"; })) << FocusedIn(Find("MainForm")).toStdString();
  EXPECT_EQ(TabWalk("MainForm", "^Zav Processors$", 4),
            (std::vector<std::string>{"FindServerEdit", "TransportBox", "RefreshBtn", "CachedCheckBox"}));

  // The logs' group opened before the pipes' group: its nodes come after the pipes all the same.
  ASSERT_TRUE(BrowserBoardsShown()) << app->Output();
  ASSERT_TRUE(BoardGroupsShown());
  ASSERT_TRUE(GroupOpened("Eventlogs", "System"));
  ASSERT_TRUE(GroupOpened("Commpipes", "Cp3Out"));
  // Each node lies below the one listed before it, and a node's parent is the nearest one
  // listed above it a level up.
  const QJsonArray nodes = Find("ZavTreeView")["nodes"].toArray();
  std::vector<std::string> parents;  // the path of captions down to the node
  std::map<std::string, std::string> parentOf;
  int lastY = -1;
  for (const auto& n : nodes) {
    const QJsonObject node = n.toObject();
    const int level = node["level"].toInt();
    parents.resize(static_cast<size_t>(level));
    parentOf[node["caption"].toString().toStdString()] = parents.empty() ? std::string() : parents.back();
    parents.push_back(node["caption"].toString().toStdString());
    if (node.contains("y")) {
      EXPECT_GT(node["y"].toInt(), lastY) << node["caption"].toString().toStdString();
      lastY = node["y"].toInt();
    }
  }
  EXPECT_EQ(parentOf["Cp3Out"], "Commpipes");
  EXPECT_EQ(parentOf["$SysIn"], "Commpipes");
  EXPECT_EQ(parentOf["System"], "Eventlogs");
  EXPECT_EQ(parentOf["Eventlogs"], "Zav0");

  ASSERT_TRUE(TreeSelect("Cp3Out"));
  ASSERT_EQ(x_.KeysTo("^Zav Processors$", "Delete"), 0);
  ASSERT_TRUE(WaitFor([&] { return Find("ZtvConfirm")["visible"].toBool(); }));
  EXPECT_EQ(Caption("Label1"), "Are you sure you want to delete \\\\.\\Zav0\\Cp3Out?");
  ASSERT_TRUE(Click("NoButton"));
  EXPECT_TRUE(WaitFor([&] { return !Find("ZtvConfirm")["visible"].toBool(); }));
  EXPECT_TRUE(TreeHas("Cp3Out"));
  Close(*app);
}

// An ordinary user sees the service but may not change it: stopping and starting fail with
// the Control page's texts, and every dialog that writes the server's settings reports the
// key it could not change and writes nothing.
TEST_F(ControlApplication, AnOrdinaryUserGetsTheFailureTexts) {
  if (::geteuid() != 0) GTEST_SKIP() << "the program is run as another user, which needs the superuser";
  if (trovix::test::Which("setpriv").empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  const auto program = ProgramForTheOrdinaryUser();
  if (program.program.empty()) GTEST_SKIP() << program.why;
  ASSERT_TRUE(system_.StartService()) << system_.error();
  const std::string classBefore = ControlValue("ServicePriorityClass"), permissionsBefore = ControlValue("Permissions");
  const QString refused = "Not enough privilege to create/change the key - ";
  auto app = StartAsOrdinaryUser(program);
  ASSERT_TRUE(app);
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running.") && Find("StartBtn")["enabled"].toBool(); }))
      << Caption("LbStatus").toStdString() << app->Output();
  std::ifstream status("/proc/" + std::to_string(app->pid()) + "/status");
  std::string line;
  while (std::getline(status, line) && line.rfind("Uid:", 0) != 0) {
  }
  EXPECT_EQ(line, "Uid:\t65534\t65534\t65534\t65534");
  EXPECT_EQ(Caption("StartBtn"), "St&op");

  // The window manager may take the first click to activate the window.
  bool failed = false;
  for (int i = 0; i < 3 && !failed; ++i) {
    ASSERT_TRUE(Click("StartBtn"));
    failed = trovix::e2e::WaitUntil([&] { return Caption("LbStatus") == "Could not stop the Service."; }, 3s);
  }
  ASSERT_TRUE(failed) << Caption("LbStatus").toStdString();
  ExpectDrawn("MainForm");
  EXPECT_EQ(Caption("StartBtn"), "St&op");
  EXPECT_EQ(system_.ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));

  // The start-up dialog: the priority is refused, and so is the start type.
  const DWORD startType = StartType();
  ASSERT_TRUE(DialogOpen("ChangeBtn", "Startup")) << app->Output();
  ASSERT_TRUE(Click(startType == SERVICE_AUTO_START ? "ManualBtn" : "AutoBtn"));
  ASSERT_TRUE(ItemClick("PClassGrp", "High"));
  ASSERT_TRUE(WaitFor([&] { return Find("SConfOkBtn")["enabled"].toBool(); }));
  ASSERT_TRUE(Click("SConfOkBtn"));
  ASSERT_TRUE(WaitFor([&] { return Find("MessageBox")["visible"].toBool(); }));
  ExpectDrawn("MessageBox");
  EXPECT_EQ(Caption("Message"), refused + "Software\\Veltrane Laboratories\\Trovix\\Server\\Control");
  ASSERT_TRUE(MessageAnswered(refused, true));
  EXPECT_TRUE(WaitFor([&] { return !Find("Startup")["visible"].toBool(); }));
  EXPECT_EQ(ControlValue("ServicePriorityClass"), classBefore);
  EXPECT_EQ(StartType(), startType);

  // The security dialog.
  ASSERT_TRUE(DialogOpen("SSettingBtn", "SSecurity")) << app->Output();
  ASSERT_TRUE(ItemClick("RemoteControl", "Restart/Shutdown"));
  ASSERT_TRUE(WaitFor([&] { return Find("SecOkBtn")["enabled"].toBool(); }));
  ASSERT_TRUE(Click("SecOkBtn"));
  ASSERT_TRUE(MessageAnswered(refused, true)) << Caption("Message").toStdString();
  EXPECT_EQ(ControlValue("Permissions"), permissionsBefore);

  // The Modules page's remote permission returns to the stored value.
  ASSERT_TRUE(WaitFor([&] { return TabClick("&Modules") && Find("ModRemote")["visible"].toBool(); }));
  ASSERT_TRUE(ItemClick("ModRemote", "Allowed"));
  ASSERT_TRUE(MessageAnswered(refused + "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Zavl"))
      << Caption("Message").toStdString();
  EXPECT_TRUE(WaitFor([&] { return Find("ModRemote")["items"].toArray()[1].toObject()["checked"].toBool(); }))
      << QJsonDocument(Find("ModRemote")).toJson().toStdString();
  EXPECT_EQ(ControlValue("Permissions", kModulesKey), std::string());

  // The Disk I/O page's permission.
  ASSERT_TRUE(WaitFor([&] { return TabClick("&Disk I/O") && Find("Permission1")["visible"].toBool(); }));
  ASSERT_TRUE(ItemClick("Permission1", "Normal"));
  ASSERT_TRUE(WaitFor([&] { return Find("DioSaveBtn")["enabled"].toBool(); }));
  ASSERT_TRUE(Click("DioSaveBtn"));
  ASSERT_TRUE(MessageAnswered(refused + "Software\\Veltrane Laboratories\\Trovix\\Server\\DiskLog"))
      << Caption("Message").toStdString();
  EXPECT_NE(ControlValue("Permissions", kDiskLogKey), std::string("\2\0\0\0", 4));
  // Its dialog opens again for a correction: left with Escape.
  ASSERT_TRUE(WaitFor([&] { return FindShown("DiskIo")["visible"].toBool(); }));
  ASSERT_TRUE(WaitFor([&] {
    return !FindShown("DiskIo")["visible"].toBool() ||
           (x_.Xdo({"key", "Escape"}) == 0 &&
            trovix::e2e::WaitUntil([&] { return !FindShown("DiskIo")["visible"].toBool(); }, 2s));
  }));

  Close(*app);

  // With the service stopped, its start is refused.
  ASSERT_TRUE(system_.StopService()) << system_.error();
  app = StartAsOrdinaryUser(program);
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus") == "Service not started." && Find("StartBtn")["enabled"].toBool(); }))
      << Caption("LbStatus").toStdString() << app->Output();
  failed = false;
  for (int i = 0; i < 3 && !failed; ++i) {
    ASSERT_TRUE(Click("StartBtn"));
    failed = trovix::e2e::WaitUntil(
        [&] { return Caption("LbStatus") == "Could not start the Service. The Serivce may not be properly installed."; }, 3s);
  }
  EXPECT_TRUE(failed) << Caption("LbStatus").toStdString();
  EXPECT_EQ(system_.ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
  Close(*app);
}

// The start and stop waits end at their tick limits with a service that stays pending.
TEST_F(ControlApplication, StartAndStopOfAServiceThatStaysPendingEndAtTheirLimits) {
  const fs::path startRelease = system_.root() / "start.release", stopRelease = system_.root() / "stop.release";
  fs::create_directories(system_.root() / "drive_c" / "Windows" / "System32");
  fs::copy_file(BinDir() / "controlapp_pending_service", system_.root() / "drive_c" / "Windows" / "System32" / "Pending");
  {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenServiceA(manager, "TrovixService", SERVICE_ALL_ACCESS) : nullptr;
    ASSERT_NE(service, nullptr);
    std::string path = "%SystemRoot%\\System32\\Pending.exe " + startRelease.string() + " " + stopRelease.string();
    EXPECT_TRUE(ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, path.c_str(),
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
  }
  auto app = Start({"TROVIX_CONTROL_TIMER_MS=20"});
  ASSERT_TRUE(WaitFor([&] { return Caption("StartBtn") == "St&art" && Find("StartBtn")["enabled"].toBool(); }))
      << Caption("LbStatus").toStdString() << app->Output();
  // StartBtn clicked until the service is pending, the limit's failure shown, then the
  // service let go on to its next state.
  auto limitReached = [&](DWORD pending, const QString& failure, const QString& caption, const fs::path& release,
                          DWORD next) {
    bool clicked = false;
    for (int i = 0; i < 3 && !clicked; ++i) {
      ASSERT_TRUE(Click("StartBtn"));
      clicked = trovix::e2e::WaitUntil([&] { return system_.ServiceState() == pending; }, 3s);
    }
    ASSERT_TRUE(clicked);
    ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus") == failure; })) << Caption("LbStatus").toStdString();
    EXPECT_EQ(Caption("StartBtn"), caption);
    EXPECT_EQ(system_.ServiceState(), pending);
    std::ofstream(release).put('1');
    EXPECT_TRUE(WaitFor([&] { return system_.ServiceState() == next; }));
  };
  ASSERT_NO_FATAL_FAILURE(
      limitReached(SERVICE_START_PENDING, "Could not start the Service.", "St&art", startRelease, SERVICE_RUNNING));
  Close(*app);

  // Started again, the program finds the service running (with no server behind it to
  // tell its name: the failure is shown first); its stop stays pending.
  app = Start({"TROVIX_CONTROL_TIMER_MS=20"});
  std::string nameFailure;
  ASSERT_TRUE(WaitFor([&] {
    if (Find("MessageBox")["visible"].toBool()) {
      nameFailure = Caption("Message").toStdString();
      Click("OK");
    }
    return Caption("StartBtn") == "St&op" && Find("StartBtn")["enabled"].toBool();
  })) << Caption("LbStatus").toStdString() << app->Output();
  EXPECT_NE(nameFailure, "");
  ASSERT_NO_FATAL_FAILURE(
      limitReached(SERVICE_STOP_PENDING, "Could not stop the Service.", "St&op", stopRelease, SERVICE_STOPPED));
  Close(*app);
}

// The Modules page's four dialogs by real clicks, each reaching the server and the board.
TEST_F(ControlApplication, ModuleDialogsAddSetReloadAndDeleteThroughTheService) {
  ASSERT_NO_FATAL_FAILURE(ModuleFilesPlace());
  ASSERT_NO_FATAL_FAILURE(ServiceWithBoard());
  auto app = Start();
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running."); })) << app->Output();
  ASSERT_TRUE(WaitFor([&] { return TabClick("&Modules") && Find("ModAdd")["enabled"].toBool(); })) << app->Output();

  // Add: the module file typed in, loaded on the board the dialog checks.
  ASSERT_TRUE(DialogOpen("ModAdd", "MAdd")) << app->Output() << Caption("Message").toStdString()
                                            << QJsonDocument(Find("ModTab")).toJson().toStdString();
  ExpectDrawn("MAdd");
  EXPECT_EQ(Find("AddZavList")["checks"].toArray().first().toArray().first().toBool(), true);
  // Browse lists the system's drives: the folder, then the file, chosen by name give the
  // Windows path the server opens.
  ASSERT_TRUE(DialogOpen("MABrowse", "OpenDialog"));
  EXPECT_EQ(Find("DriveCombo")["caption"].toString(), "C:");
  for (const char* name : {"FILES", "ZCMDS3@0104@0152.zlm"}) {
    ASSERT_TRUE(Window().Retype("FileNameEdit", name)) << name;
    ASSERT_TRUE(Click("OpenBtn")) << name;
    ASSERT_TRUE(WaitFor([&] { return Caption("FileNameEdit").isEmpty() || !Find("OpenDialog")["visible"].toBool(); }));
  }
  ASSERT_TRUE(WaitFor([&] { return Caption("AddEdit") == "C:\\files\\ZCMDS3@0104@0152.zlm"; }))
      << Caption("AddEdit").toStdString() << Caption("Message").toStdString();
  ASSERT_TRUE(AddedForZavl3000()) << Caption("Message").toStdString();
  EXPECT_TRUE(ModuleRegistered("ZCMDS3"));
  EXPECT_NE(BoardSystemLog().find("Module ZCMDS3 installed"), std::string::npos) << BoardSystemLog();

  // The module selected in the page's tree: Setting, Reload and Delete act on it.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& n : Find("TreeViewModules")["nodes"].toArray())
      if (n.toObject()["caption"].toString() == "ZCMDS3") return true;
    return false;
  })) << QJsonDocument(Find("TreeViewModules")).toJson().toStdString();
  QJsonObject modules = Find("TreeViewModules");
  ASSERT_TRUE(x_.MoveTo(modules["x"].toInt() + 30, modules["y"].toInt() + 8));
  ASSERT_EQ(x_.Xdo({"click", "1"}), 0);
  ASSERT_TRUE(TreeSelect("ZCMDS3", "TreeViewModules"));
  ASSERT_TRUE(WaitFor([&] { return Find("ModSet")["enabled"].toBool() && Find("ModDel")["enabled"].toBool(); }));
  ASSERT_TRUE(ModuleDialogRun("ModSet", "MSetting", "MsetOk")) << Caption("Message").toStdString();
  ASSERT_TRUE(ModuleDialogRun("ModLoad", "MLoad", "MLoadOk")) << Caption("Message").toStdString();
  EXPECT_FALSE(Find("MessageBox")["visible"].toBool()) << Caption("Message").toStdString();
  ASSERT_TRUE(ModuleDialogRun("ModDel", "MDelete", "MDelOk")) << Caption("Message").toStdString();
  EXPECT_TRUE(WaitFor([&] { return !ModuleRegistered("ZCMDS3"); }));
  EXPECT_NE(BoardSystemLog().find("Module ZCMDS3 deleted"), std::string::npos) << BoardSystemLog();
  EXPECT_FALSE(Find("MessageBox")["visible"].toBool()) << Caption("Message").toStdString();
  Close(*app);
}

// What the server or the system refused reaches the operator with its reason: a module the
// board does not load (the server answers a warning), and help without a program to open it.
TEST_F(ControlApplication, RefusedModuleAndUnopenableHelpAreExplained) {
  if (!trovix::test::Which("xdg-open").empty()) GTEST_SKIP() << "a desktop opener is installed";
  ASSERT_NO_FATAL_FAILURE(ModuleFilesPlace());
  fs::copy_file(BinDir() / "ZAVLCMDS@0100@0104.zlm", system_.root() / "drive_c" / "files" / "ZAVLCMDS@0100@0104.zlm");
  fs::create_directories(system_.root() / "drive_c" / "Help");
  fs::copy_file(BinDir() / "TrovixControl.pdf", system_.root() / "drive_c" / "Help" / "TrovixControl.pdf");
  ASSERT_TRUE(RunningSystem::SetText("Software\\Veltrane Laboratories\\Trovix\\Cpl\\PdfHelp", "DefaultPath", "C:\\Help"));
  ASSERT_NO_FATAL_FAILURE(ServiceWithBoard());
  auto app = Start({"TROVIX_SHELL_RECORD="});  // the desktop's opener, which this machine lacks
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running."); })) << app->Output();

  ASSERT_TRUE(Click("HelpBtn"));
  ASSERT_TRUE(WaitFor([&] { return Find("MessageBox")["visible"].toBool(); }));
  EXPECT_EQ(Caption("Message").toStdString().rfind("Unable to open C:\\Help\\TrovixControl.pdf - No application is "
                                                   "associated with the specified file for this operation", 0), 0u)
      << Caption("Message").toStdString();
  ASSERT_TRUE(MessageAnswered("Unable to open ", true));

  ASSERT_TRUE(WaitFor([&] { return TabClick("&Modules") && Find("ModAdd")["enabled"].toBool(); })) << app->Output();
  ASSERT_TRUE(DialogOpen("ModAdd", "MAdd"));
  ASSERT_TRUE(Window().Retype("AddEdit", "C:\\files\\ZAVLCMDS@0100@0104.zlm"));
  // The dialog offers the module's own ZAVL; chosen for ZAVL 3000 against that, the server refuses it.
  ASSERT_TRUE(WaitFor([&] { return Checked("OSSelect") == "ZAVL2000"; })) << Checked("OSSelect").toStdString();
  ASSERT_TRUE(WaitFor([&] { return Window().ChooseItem("OSSelect", "ZAVL3000") && Checked("OSSelect") == "ZAVL3000"; }));
  ASSERT_TRUE(WaitFor([&] {
    return Find("MessageBox")["visible"].toBool() ||
           (Click("MAddOK") && trovix::e2e::WaitUntil([&] { return Find("MessageBox")["visible"].toBool(); }, 3s));
  })) << "no word of the refusal; the board's log: " << BoardSystemLog();
  // A module of ZAVL 2000 is not registered for ZAVL 3000: the server's refusal is what the
  // operator reads.
  EXPECT_EQ(Caption("Message").toStdString().rfind("Unable to add modules - ", 0), 0u) << Caption("Message").toStdString();
  EXPECT_NE(Caption("Message").toStdString().find("Could not register 'ZAVLCMDS'"), std::string::npos)
      << Caption("Message").toStdString();
  ASSERT_TRUE(MessageAnswered("Unable to add modules - ", true));
  EXPECT_FALSE(ModuleRegistered("ZAVLCMDS"));
  ASSERT_TRUE(WaitFor([&] { return !Find("MAdd")["visible"].toBool() || Click("MAddCancel"); }));
  ASSERT_TRUE(WaitFor([&] { return !Find("MAdd")["visible"].toBool(); }));
  Close(*app);
}

// The ZAV map by drag and drop: a board dragged from the editor's tree onto a row maps that
// row's name, and a client's open of the name reaches the board.
TEST_F(ControlApplication, BoardDraggedOntoTheZavMapOpensUnderTheRowsName) {
  ASSERT_NO_FATAL_FAILURE(ServiceWithBoard());
  auto app = Start();
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running."); })) << app->Output();
  ASSERT_TRUE(WaitFor([&] { return TabClick("Ma&pping") && Find("MappingBtn2")["visible"].toBool(); }));
  ASSERT_TRUE(DialogOpen("MappingBtn2", "MapperForm2")) << app->Output();
  // Centred on the main window, the editor hangs off the screen's left edge: bring it on.
  ASSERT_TRUE(WaitFor([&] {
    x_.Xdo({"search", "--name", "^Zav Processor Map$", "windowmove", "--sync", "0", "0"});
    return Find("ZavTreeView1")["x"].toInt() >= 0;
  }));
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& n : Find("ZavTreeView1")["nodes"].toArray())
      if (n.toObject()["caption"].toString() == "Zav0") return true;
    QJsonObject tree = Find("ZavTreeView1");
    x_.MoveTo(tree["x"].toInt() + 40, tree["y"].toInt() + 10);
    x_.Xdo({"click", "1"});
    x_.Xdo({"key", "Home", "Down", "Right"});
    return false;
  })) << QJsonDocument(Find("ZavTreeView1")).toJson().toStdString();
  ExpectDrawn("MapperForm2");

  // Where the board's row is: the rows that change when the selection moves off it.
  ASSERT_TRUE(TreeSelect("Zav0", "ZavTreeView1"));
  QJsonObject tree = Find("ZavTreeView1");
  QImage selected = Shot("selected");
  ASSERT_EQ(x_.Xdo({"key", "Up"}), 0);
  ASSERT_TRUE(WaitFor([&] { return TreeSelected("ZavTreeView1") != "Zav0"; }));
  std::vector<int> rows;
  ASSERT_TRUE(WaitFor([&] { return !(rows = control_e2e::ProgramWindow::RowsChanged(selected, Shot("moved"), tree)).empty(); }));
  ASSERT_TRUE(TreeSelect("Zav0", "ZavTreeView1"));
  const int boardY = rows.back() - 4;  // inside the lower of the two rows
  QJsonObject grid = Find("MapperGrid");
  const int dropX = grid["x"].toInt() + 200, dropY = grid["y"].toInt() + 50;
  ASSERT_TRUE(x_.MoveTo(tree["x"].toInt() + 60, boardY));
  ASSERT_EQ(x_.Xdo({"mousedown", "1"}), 0);
  for (int step = 1; step <= 10; ++step)
    x_.MoveTo(tree["x"].toInt() + 60 + (dropX - tree["x"].toInt() - 60) * step / 10, boardY + (dropY - boardY) * step / 10);
  ASSERT_EQ(x_.Xdo({"mouseup", "1"}), 0);
  int mapped = 0;
  ASSERT_TRUE(WaitFor([&] {
    QJsonArray cells = Find("MapperGrid")["cells"].toArray();
    for (int row = 1; row < cells.size(); ++row)
      if (cells[row].toArray()[1].toString() == "\\\\.\\Zav0") mapped = row;
    return mapped > 0;
  })) << QJsonDocument(Find("MapperGrid")["cells"].toArray()).toJson().toStdString();
  const std::string name = "ZAV" + std::to_string(mapped - 1);

  // Closing by the window's close box asks: Cancel keeps the window, Yes writes the map.
  auto asked = [&] {
    return WaitFor([&] {
      if (Caption("Label1") == "Write data to the Registry ?") return true;
      x_.KeysTo("^Zav Processor Map$", "alt+F4");
      return trovix::e2e::WaitUntil([&] { return Caption("Label1") == "Write data to the Registry ?"; }, 2s);
    });
  };
  ASSERT_TRUE(asked()) << Caption("Label1").toStdString();
  ASSERT_TRUE(Click("CancelButton"));
  ASSERT_TRUE(WaitFor([&] { return !Find("Confirm")["visible"].toBool(); }));
  EXPECT_TRUE(Find("MapperForm2")["visible"].toBool());
  ASSERT_TRUE(asked()) << Caption("Label1").toStdString();
  ASSERT_TRUE(Click("YesButton"));
  ASSERT_TRUE(WaitFor([&] { return !Find("MapperForm2")["visible"].toBool(); }));
  EXPECT_EQ(ControlValue(name.c_str(), kMappingKey), std::string("\\\\.\\Zav0", 9));
  ChildProcess client((BinDir() / "zav_client").string(), {"open", name, "0x20000000"});
  ASSERT_TRUE(client.Wait(WaitLimit()).has_value());
  EXPECT_NE(client.Output().find("open " + name + " -> 0\n"), std::string::npos) << client.Output();
  Close(*app);
}

// The processor map's Search menu lies in its menu bar above the tree, and opens both from a
// click and from Alt+S.
TEST_F(ControlApplication, ProcessorMapSearchMenuOpensByClickAndAltS) {
  ASSERT_NO_FATAL_FAILURE(ServiceWithBoard());
  auto app = Start();
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running."); })) << app->Output();
  ASSERT_TRUE(WaitFor([&] { return TabClick("Ma&pping") && Find("MappingBtn2")["visible"].toBool(); }));
  ASSERT_TRUE(DialogOpen("MappingBtn2", "MapperForm2")) << app->Output();
  control_e2e::ProgramWindow map = Window();
  QJsonObject search;
  ASSERT_TRUE(WaitFor([&] { return !(search = map.MenuBarItem("MapperForm2", "&Search")).isEmpty(); }));
  const QJsonObject tree = Find("ZavTreeView1");
  EXPECT_GE(tree["y"].toInt(), search["y"].toInt() + search["height"].toInt());
  auto opened = [&] { return !map.MenuEntry("Refresh").isEmpty(); };
  auto closed = [&] {
    if (!opened()) return true;
    x_.Xdo({"key", "Escape"});
    return trovix::e2e::WaitUntil([&] { return !opened(); }, 2s);
  };
  ASSERT_TRUE(WaitFor([&] {
    x_.Xdo({"search", "--name", "^Zav Processor Map$", "windowactivate", "--sync"});
    return map.ClickAt(map.MenuBarItem("MapperForm2", "&Search")) && trovix::e2e::WaitUntil(opened, 2s);
  })) << app->Output();
  EXPECT_FALSE(map.MenuEntry("Transport").isEmpty());
  ASSERT_TRUE(WaitFor(closed));
  ASSERT_TRUE(WaitFor([&] {
    x_.KeysTo("^Zav Processor Map$", "alt+s");
    return trovix::e2e::WaitUntil(opened, 2s);
  })) << app->Output();
  // Refresh searches again; the menu opens once more when the search is done.
  ASSERT_TRUE(map.ClickAt(map.MenuEntry("Refresh")));
  ASSERT_TRUE(WaitFor([&] {
    x_.KeysTo("^Zav Processor Map$", "alt+s");
    return trovix::e2e::WaitUntil(opened, 2s);
  })) << app->Output();
  ASSERT_TRUE(WaitFor(closed));
  EXPECT_TRUE(app->Running()) << app->Output();
  app->Kill();
}

// The web-site link on the main window opens its address with the desktop's opener.
TEST_F(ControlApplication, WebSiteLinkOpensItsAddress) {
  ASSERT_NO_FATAL_FAILURE(ServiceWithBoard());
  auto app = Start();
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running."); })) << app->Output();
  EXPECT_EQ(Caption("VeltrUrLink"), "www.veltrane-laboratories.com");
  std::string text;
  auto opened = [&] {
    std::ifstream in(record_);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return text.find("open\thttps://www.veltrane-laboratories.com\n") != std::string::npos;
  };
  // The window manager may take the first click to activate the window.
  EXPECT_TRUE(WaitFor([&] { return Click("VeltrUrLink") && trovix::e2e::WaitUntil(opened, 2s); })) << text;
  app->Kill();
}

// The board's logs through the browser's "Eventlogs" group: the system log kept up to date
// with its newest entry on top, the kernel log without the prefix, and the window closing
// when the board goes, with a pipe view of the board beside it: one box for the two.
TEST_F(ControlApplication, EventLogViewerShowsTheBoardsLogsUntilTheBoardGoes) {
  ASSERT_NO_FATAL_FAILURE(ServiceWithBoard());
  auto app = Start();
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running."); })) << app->Output();
  ASSERT_TRUE(BrowserBoardsShown()) << app->Output();
  ASSERT_TRUE(BoardGroupsShown());
  ASSERT_TRUE(TreeSelect("Eventlogs"));
  ASSERT_EQ(x_.Xdo({"key", "Right"}), 0);
  ASSERT_TRUE(WaitFor([&] { return TreeHas("System") && TreeHas("Kernel"); })) << app->Output();
  // The tree sorts its nodes: the kernel log comes first, the images the board mapped,
  // without the prefix.
  ASSERT_TRUE(TreeSelect("Kernel")) << app->Output();
  ASSERT_EQ(x_.KeysTo("^Zav Processors$", "Return"), 0);
  ASSERT_TRUE(WaitFor([&] { return Find("CplMemo")["visible"].toBool() && !Caption("FMemo").isEmpty(); }))
      << app->Output() << Caption("Message").toStdString();
  EXPECT_EQ(Caption("CplMemo"), "Kernel Eventlog Viewer (\\\\.\\Zav0)");
  EXPECT_NE(MemoLines("FMemo").back().find("zavl@0300@0100.zlm mapped at 0x"), std::string::npos)
      << Caption("FMemo").toStdString();
  for (const std::string& line : MemoLines("FMemo")) EXPECT_EQ(line.rfind("[", 0), 0u) << line;

  // The system log in the same window, newest entry first, each entry's first line prefixed.
  ASSERT_EQ(x_.Xdo({"search", "--name", "^Zav Processors$", "windowactivate", "--sync"}), 0);
  ASSERT_TRUE(TreeSelect("System"));
  ASSERT_EQ(x_.KeysTo("^Zav Processors$", "Return"), 0);
  ASSERT_TRUE(WaitFor([&] { return Caption("CplMemo") == "System Eventlog Viewer (\\\\.\\Zav0)"; }));
  std::vector<std::string> lines;
  ASSERT_TRUE(WaitFor([&] { return (lines = MemoLines("FMemo")).size() >= 2 && lines.front().rfind("Event [", 0) == 0; }))
      << Caption("FMemo").toStdString();
  // Oldest last: the board's start, whose second line carries no prefix.
  EXPECT_EQ(lines[lines.size() - 2].rfind("Event [", 0), 0u) << lines[lines.size() - 2];
  EXPECT_NE(lines[lines.size() - 2].find("] ZAVL3000"), std::string::npos) << lines[lines.size() - 2];
  EXPECT_EQ(lines.back().rfind("Memory ", 0), 0u) << lines.back();
  ExpectDrawn("CplMemo");

  // A new entry comes to the top on a tick.
  ChildProcess console((BinDir() / "zav_client").string(),
                       {"open", "\\\\.\\Zav0\\$SysIn", "0x40000000", "writeline", "0", "NOSUCHCOMMAND 1"});
  ASSERT_TRUE(console.Wait(WaitLimit()).has_value());
  ASSERT_TRUE(WaitFor([&] {
    auto now = MemoLines("FMemo");
    return !now.empty() && now.front().find("unknown command NOSUCHCOMMAND") != std::string::npos;
  })) << Caption("FMemo").toStdString() << console.Output();
  EXPECT_EQ(MemoLines("FMemo").size(), lines.size() + 1);
  EXPECT_EQ(MemoLines("FMemo").front().rfind("Event [", 0), 0u);

  // The board's console in a pipe view beside it.
  ASSERT_EQ(x_.Xdo({"search", "--name", "^Zav Processors$", "windowactivate", "--sync"}), 0);
  ASSERT_TRUE(GroupOpened("Commpipes", "$SysOut"));
  ASSERT_TRUE(WaitFor([&] { return Find("ViewMemo")["visible"].toBool() || PipeViewOpen(); }));
  ASSERT_TRUE(Find("CplMemo")["visible"].toBool());

  // Both windows' ticks find the board gone: one box says so, none repeats it, and both close.
  ASSERT_TRUE(system_.Unplug(board_, false)) << system_.error();
  const QString gone = " no longer exists. The view window is to close.";
  ASSERT_TRUE(WaitFor([&] { return Find("MessageBox")["visible"].toBool(); }));
  EXPECT_TRUE(Caption("Message") == "\\\\.\\Zav0" + gone || Caption("Message") == "\\\\.\\Zav0\\$SysOut" + gone)
      << Caption("Message").toStdString();
  ASSERT_TRUE(MessageAnswered(Caption("Message")));
  EXPECT_FALSE(trovix::e2e::WaitUntil([&] { return Find("MessageBox")["visible"].toBool(); }, 3s))
      << Caption("Message").toStdString();
  EXPECT_TRUE(WaitFor([&] {
    return !Find("CplMemo")["visible"].toBool() && !Find("ViewMemo")["visible"].toBool() &&
           !Find("MessageBox")["visible"].toBool();
  }));
  Close(*app);
}

// The pipe view and the event-log viewer preview their keys: Escape closes them from any of
// their controls, each reached by Tab.
TEST_F(ControlApplication, PipeViewAndEventLogViewerCloseByEscapeFromEveryControl) {
  ASSERT_NO_FATAL_FAILURE(ServiceWithBoard());
  auto app = Start();
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running."); })) << app->Output();
  ASSERT_TRUE(BrowserBoardsShown()) << app->Output();
  ASSERT_TRUE(BoardGroupsShown());
  ASSERT_TRUE(TreeSelect("Commpipes"));
  ASSERT_EQ(x_.Xdo({"key", "Right"}), 0);
  ASSERT_TRUE(WaitFor([&] { return TreeHas("$SysOut"); }));
  ASSERT_TRUE(TreeSelect("Eventlogs"));
  ASSERT_EQ(x_.Xdo({"key", "Right"}), 0);
  ASSERT_TRUE(WaitFor([&] { return TreeHas("System") && TreeHas("Kernel"); }));
  control_e2e::ProgramWindow w = Window();
  auto mainFront = [&] { x_.Xdo({"search", "--name", "^Zav Processors$", "windowactivate", "--sync"}); };
  auto pipeView = [&] {
    mainFront();
    if (!TreeSelect("$SysOut")) return false;
    if (w.MenuEntry("&View").isEmpty()) x_.Xdo({"key", "Menu"});
    return trovix::e2e::WaitUntil([&] { return !w.MenuEntry("&View").isEmpty(); }, 2s) && w.ClickAt(w.MenuEntry("&View")) &&
           trovix::e2e::WaitUntil([&] { return Find("ViewMemo")["visible"].toBool(); }, 3s);
  };
  bool kernel = false;  // the viewer opens when a log is chosen: the two logs in turn
  auto logViewer = [&] {
    mainFront();
    kernel = !kernel;
    // Clicked: the keyboard's way there passes the other log, which opens the viewer on the way.
    QJsonObject node;
    for (const auto& n : Find("ZavTreeView")["nodes"].toArray())
      if (n.toObject()["caption"].toString() == (kernel ? "Kernel" : "System")) node = n.toObject();
    return w.ClickAt(node) && trovix::e2e::WaitUntil([&] { return Find("CplMemo")["visible"].toBool(); }, 3s);
  };
  auto escapeFrom = [&](const char* form, const char* title, const char* control, const std::function<bool()>& open) {
    ASSERT_TRUE(WaitFor([&] { return Find(form)["visible"].toBool() || open(); })) << form << " " << control;
    ASSERT_TRUE(WaitFor([&] {
      if (FindShown(control)["focused"].toBool()) return true;
      x_.Xdo({"search", "--name", title, "windowactivate", "--sync"});
      x_.Xdo({"key", "Tab"});
      return false;
    })) << form << ": " << control << " never has the focus";
    ASSERT_EQ(x_.KeysTo(title, "Escape"), 0);
    EXPECT_TRUE(WaitFor([&] { return !Find(form)["visible"].toBool(); })) << form << " stays open with " << control;
  };
  // "Include Cr/Lf" takes the focus once "View Control Characters" is ticked.
  ASSERT_TRUE(WaitFor([&] { return Find("ViewMemo")["visible"].toBool() || pipeView(); }));
  ASSERT_TRUE(WaitFor([&] { return Find("ViewCBOption")["enabled"].toBool() || (Click("ViewCB") && trovix::e2e::WaitUntil([&] { return Find("ViewCBOption")["enabled"].toBool(); }, 2s)); }));
  for (const char* control : {"FMemo", "MemoRefresh", "ViewCB", "ViewCBOption"})
    ASSERT_NO_FATAL_FAILURE(escapeFrom("ViewMemo", "^View ", control, pipeView));
  for (const char* control : {"FMemo", "MemoRefresh"})
    ASSERT_NO_FATAL_FAILURE(escapeFrom("CplMemo", "Eventlog Viewer", control, logViewer));
  Close(*app);
}

// The pipe view while its pipe streams: the first view after the start opens at the end and
// follows, at any size it is given, its text never shows blank, and a reader who scrolls back
// keeps his place until he goes back to the end.
TEST_F(ControlApplication, PipeViewStreamsWithoutBlankFramesAndKeepsTheReadersPlace) {
  ASSERT_NO_FATAL_FAILURE(ServiceWithBoard());
  auto app = StartAtBoardGroups();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(GroupOpened("Commpipes", "$SysOut"));
  ASSERT_TRUE(ConsoleLines("\\\\.\\Zav0"));
  ConsoleStream stream({"\\\\.\\Zav0"}, system_.root() / "console.stop");
  ASSERT_TRUE(WaitFor([&] { return Find("ViewMemo")["visible"].toBool() || PipeViewOpen(); }));
  ASSERT_TRUE(WaitFor([&] { return !Caption("FMemo").isEmpty(); }));
  EXPECT_TRUE(PipeCaretAtEnd()) << FindShown("FMemo")["selStart"].toInt() << " of " << Caption("FMemo").size();
  EXPECT_FALSE(Find("GoEndBtn")["enabled"].toBool());

  const Frames frames = PipeTextFrames(6s, 3);
  EXPECT_EQ(frames.blank, 0) << frames.blank << " blank of " << frames.grabbed << " frames";
  EXPECT_GE(frames.changed, 3) << "the view did not follow its pipe: " << frames.grabbed << " frames";
  EXPECT_TRUE(PipeCaretAtEnd());

  // Made shorter and narrower, the view goes on following.
  for (const QSize size : {QSize(600, 450), QSize(673, 300)}) {
    const QJsonObject before = FindShown("ViewMemo");
    ASSERT_EQ(x_.Xdo({"search", "--name", "^View ", "windowsize", std::to_string(size.width()), std::to_string(size.height())}), 0);
    ASSERT_TRUE(WaitFor([&] { return FindShown("ViewMemo")["height"].toInt() < before["height"].toInt(); }))
        << FindShown("ViewMemo")["height"].toInt();
    EXPECT_FALSE(trovix::e2e::WaitUntil([&] { return Find("GoEndBtn")["enabled"].toBool(); }, 1s))
        << size.width() << "x" << size.height() << ": the view left the end";
    EXPECT_GE(PipeTextFrames(2s).changed, 1) << size.width() << "x" << size.height() << ": the view stands still";
    EXPECT_TRUE(PipeCaretAtEnd());
  }

  ASSERT_TRUE(PipeTextFocused());
  ASSERT_NO_FATAL_FAILURE(PlaceHeldAfter({"Prior", "Prior", "Prior"}));
  // Back at the end by the keyboard, the view follows again.
  ASSERT_EQ(x_.KeysTo("^View ", "ctrl+End"), 0);
  EXPECT_TRUE(WaitFor([&] { return !Find("GoEndBtn")["enabled"].toBool() && PipeCaretAtEnd(); }));
  EXPECT_GE(PipeTextFrames(2s, 1).changed, 1);
  ASSERT_NO_FATAL_FAILURE(PlaceHeldAfter({"Home"}));
  ASSERT_TRUE(Click("GoEndBtn"));
  EXPECT_TRUE(WaitFor([&] { return !Find("GoEndBtn")["enabled"].toBool() && PipeCaretAtEnd(); }));
  ASSERT_EQ(x_.KeysTo("^View ", "Escape"), 0);
  ASSERT_TRUE(WaitFor([&] { return !Find("ViewMemo")["visible"].toBool(); }));
  Close(*app);
}

// A log node chosen by the keys is shown, not opened: the next key moves on in the tree.
// Return and a double click open its viewer, in front with the keyboard, even on the node
// already chosen; Escape then closes the viewer, not the program. A read that fails under
// the viewer is reported once.
TEST_F(ControlApplication, EventLogViewerOpensInFrontByReturnOrDoubleClickNotByArrowing) {
  ASSERT_NO_FATAL_FAILURE(ServiceWithBoard());
  auto app = StartAtBoardGroups();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(GroupOpened("Eventlogs", "System"));
  ASSERT_TRUE(WaitFor([&] { return TreeHas("Kernel"); }));
  ASSERT_TRUE(TreeSelect("Kernel"));
  ASSERT_EQ(x_.KeysTo("^Zav Processors$", "Down"), 0);
  ASSERT_TRUE(WaitFor([&] { return TreeSelected() == "System"; })) << TreeSelected().value_or("?").toStdString();
  EXPECT_FALSE(Find("CplMemo")["visible"].toBool());
  EXPECT_EQ(ActiveWindowName(), "Zav Processors");

  const std::string viewer = "System Eventlog Viewer (\\\\.\\Zav0)";
  ASSERT_EQ(x_.KeysTo("^Zav Processors$", "Return"), 0);
  ASSERT_TRUE(WaitFor([&] { return Find("CplMemo")["visible"].toBool() && ActiveWindowName() == viewer; }))
      << ActiveWindowName();
  EXPECT_EQ(FocusedIn(FindShown("CplMemo")), "FMemo");
  ASSERT_EQ(x_.KeysTo("^System Eventlog Viewer", "Escape"), 0);
  ASSERT_TRUE(WaitFor([&] { return !Find("CplMemo")["visible"].toBool(); }));
  EXPECT_TRUE(app->Running());

  // Double clicks, on another node and on the node already chosen.
  for (const QString log : {"Kernel", "Kernel"}) {
    QJsonObject node;
    for (const auto& n : Find("ZavTreeView")["nodes"].toArray())
      if (n.toObject()["caption"].toString() == log) node = n.toObject();
    ASSERT_FALSE(node.isEmpty());
    ASSERT_EQ(x_.Xdo({"search", "--name", "^Zav Processors$", "windowactivate", "--sync"}), 0);
    ASSERT_TRUE(x_.MoveTo(node["x"].toInt() + node["width"].toInt() / 2, node["y"].toInt() + node["height"].toInt() / 2));
    ASSERT_EQ(x_.Xdo({"click", "--repeat", "2", "--delay", "80", "1"}), 0);
    const std::string title = log.toStdString() + " Eventlog Viewer (\\\\.\\Zav0)";
    ASSERT_TRUE(WaitFor([&] { return Find("CplMemo")["visible"].toBool() && ActiveWindowName() == title; }))
        << ActiveWindowName() << " viewer shown: " << Find("CplMemo")["visible"].toBool() << " " << Caption("CplMemo").toStdString();
    ASSERT_EQ(x_.KeysTo("^Kernel Eventlog Viewer", "Escape"), 0);
    ASSERT_TRUE(WaitFor([&] { return !Find("CplMemo")["visible"].toBool(); }));
    EXPECT_TRUE(app->Running());
  }

  // The board's processor dies under the open system log: the tick's read fails, one box says
  // so, and no later tick asks again.
  ASSERT_EQ(x_.Xdo({"search", "--name", "^Zav Processors$", "windowactivate", "--sync"}), 0);
  ASSERT_TRUE(TreeSelect("System"));
  ASSERT_EQ(x_.KeysTo("^Zav Processors$", "Return"), 0);
  ASSERT_TRUE(WaitFor([&] { return Find("CplMemo")["visible"].toBool() && !Caption("FMemo").isEmpty(); }));
  ChildProcess list((BinDir() / "simboard").string(), {"list"});
  list.Wait(WaitLimit());
  const size_t at = list.Output().find(" board=");
  ASSERT_NE(at, std::string::npos) << list.Output();
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(list.Output().substr(at + 7))), SIGKILL), 0);
  ASSERT_TRUE(MessageAnswered("Unable to update eventlog - ", true)) << Caption("Message").toStdString();
  EXPECT_FALSE(trovix::e2e::WaitUntil([&] { return Find("MessageBox")["visible"].toBool(); }, 3s))
      << Caption("Message").toStdString();
  EXPECT_TRUE(Find("CplMemo")["visible"].toBool());
  app->Kill();  // its board does not answer: what closing does then is not this test's
}

// A PC without the system: nothing answers the local server's state.
TEST(ControlApplicationWithoutServer, RemoteBrowseModeShowsOnlyBrowserMappingAndDiagnostics) {
  trovix::test::ScopedSystemRoot root;
  trovix::test::XSession x;
  ASSERT_EQ(x.Error(), "");
  const std::string tree = (root.path() / "tree.sock").string();
  std::vector<std::string> env = x.Environment();
  env.push_back("TROVIX_WINDOW_TREE_SOCKET=" + tree);
  ChildProcess app((BinDir() / "TrovixControlApplication").string(), {}, env);
  auto find = [&](const char* name) {
    auto windows = trovix::test::WindowTreeDump(tree);
    return (windows ? trovix::test::WindowTreeFind(*windows, name) : std::nullopt).value_or(QJsonObject());
  };
  std::vector<QString> tabs;
  ASSERT_TRUE(trovix::e2e::WaitUntil([&] {
    tabs.clear();
    for (const auto& t : find("PageControl1")["items"].toArray()) tabs.push_back(t.toObject()["caption"].toString());
    return tabs.size() == 3;
  })) << app.Output() << tabs.size();
  EXPECT_EQ(tabs, (std::vector<QString>{"&Browser", "Ma&pping", "D&iagnostics"}));
  EXPECT_TRUE(find("BrwsTab")["visible"].toBool());
  EXPECT_FALSE(find("StartBtn")["visible"].toBool());
}

// The server goes while a board node is open: by Stop on the Control page, and by the service
// dying before the node is opened further. The program lives on, shows at most one box for the
// one lost server, and its status does not stay "stopping".
TEST_F(ControlApplication, ServerLostWhileABoardNodeIsOpen) {
  ASSERT_NO_FATAL_FAILURE(ServiceWithBoard());
  auto app = Start();
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running.") && Find("StartBtn")["enabled"].toBool(); }))
      << Caption("LbStatus").toStdString() << app->Output();
  // Every box answered until the condition holds; their texts.
  auto boxesUntil = [&](const std::function<bool()>& done) {
    std::vector<QString> boxes;
    WaitFor([&] {
      if (!app->Running()) return true;
      if (Find("MessageBox")["visible"].toBool()) {
        const QString text = Caption("Message");
        boxes.push_back(text);
        WaitFor([&] {
          return !Find("MessageBox")["visible"].toBool() ||
                 (Click("OK") && trovix::e2e::WaitUntil([&] { return !Find("MessageBox")["visible"].toBool(); }, 2s));
        });
        return false;
      }
      return done();
    });
    return boxes;
  };
  auto boardOpen = [&] {
    ASSERT_TRUE(BrowserBoardsShown()) << app->Output();
    ASSERT_TRUE(BoardGroupsShown());
  };

  ASSERT_NO_FATAL_FAILURE(boardOpen());
  ASSERT_TRUE(WaitFor([&] { return TabClick("Co&ntrol") && Find("StartBtn")["visible"].toBool(); }));
  ASSERT_TRUE(WaitFor([&] {
    return !Caption("LbStatus").endsWith(" Service running.") ||
           (Click("StartBtn") && trovix::e2e::WaitUntil([&] { return !Caption("LbStatus").endsWith(" Service running."); }, 3s));
  }));
  std::vector<QString> boxes = boxesUntil([&] { return Caption("LbStatus") == "Service stopped." && Find("StartBtn")["enabled"].toBool(); });
  ASSERT_TRUE(app->Running()) << app->Output();
  EXPECT_EQ(Caption("LbStatus"), "Service stopped.");
  EXPECT_LE(boxes.size(), 1u) << boxes.size() << " boxes, first: " << boxes.front().toStdString();
  EXPECT_FALSE(TreeHas("Zav0"));

  // Started again; the board's node open; the service dies; the board is opened further.
  ASSERT_TRUE(Click("StartBtn"));
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running.") && Find("StartBtn")["enabled"].toBool(); }))
      << Caption("LbStatus").toStdString();
  ASSERT_NO_FATAL_FAILURE(boardOpen());
  const DWORD service = system_.ServiceProcessId();
  ASSERT_NE(service, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(service), SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return system_.ServiceState() == SERVICE_STOPPED; }));
  // The next node (the board's pipes) chosen and opened: each asks the lost server.
  ASSERT_EQ(x_.Xdo({"key", "Down", "Right"}), 0);
  boxes = boxesUntil([&] { return !TreeHas("\\\\."); });
  ASSERT_TRUE(app->Running()) << app->Output();
  ASSERT_EQ(boxes.size(), 1u) << boxes.back().toStdString();
  EXPECT_TRUE(boxes[0].startsWith("Unable to access \\\\.\\Zav0") &&
              boxes[0].endsWith(". The target server may be down and will be removed from the browser."))
      << boxes[0].toStdString();
  // No second box comes for the same server.
  EXPECT_FALSE(trovix::e2e::WaitUntil([&] { return Find("MessageBox")["visible"].toBool(); }, 2s))
      << Caption("Message").toStdString();
  Close(*app);
}

namespace {

// What a tester would see wrong on a shown form: a text cut by its control or by the control's
// parent, a mnemonic "&" drawn, the form partly off the screen, a control partly outside the form's client area, a
// disabled control drawn as enabled.
std::vector<std::string> FormFaults(const QJsonObject& form, const std::string& where, QSize screen) {
  std::vector<std::string> faults;
  auto fault = [&](const QJsonObject& c, const std::string& what) {
    faults.push_back(where + ": " + c["name"].toString().toStdString() + " (" + c["class"].toString().toStdString() +
                     ") " + what);
  };
  const int x = form["x"].toInt(), y = form["y"].toInt();
  const int right = x + form["width"].toInt(), bottom = y + form["height"].toInt();
  if (x < 0 || y < 0 || right > screen.width() || bottom > screen.height())
    fault(form, "lies partly off the screen at " + std::to_string(x) + "," + std::to_string(y) + " " +
                    std::to_string(form["width"].toInt()) + "x" + std::to_string(form["height"].toInt()));
  auto ampersand = [](const QJsonObject& o) {
    return o["drawn"].toString().contains('&') && !o["caption"].toString().contains("&&");
  };
  std::function<void(const QJsonObject&, const QJsonObject*)> walk = [&](const QJsonObject& c, const QJsonObject* parent) {
    if (!c["visible"].toBool()) return;
    // A label's text where the label shows it, inside its parent (a group box cuts what reaches beyond it).
    if (const QJsonObject text = c["textRect"].toObject(); parent && !text.isEmpty()) {
      const QJsonObject& p = *parent;
      const int tx = text["x"].toInt(), ty = text["y"].toInt(), tw = text["width"].toInt(), th = text["height"].toInt();
      if (tx < p["x"].toInt() || ty < p["y"].toInt() || tx + tw > p["x"].toInt() + p["width"].toInt() ||
          ty + th > p["y"].toInt() + p["height"].toInt())
        fault(c, "text \"" + c["drawn"].toString().toStdString() + "\" is cut by its parent " +
                     p["name"].toString().toStdString());
    }
    const int cx = c["x"].toInt(), cy = c["y"].toInt(), cw = c["width"].toInt(), ch = c["height"].toInt();
    if (&c != &form && cw > 0 && ch > 0 && (cx < x || cy < y || cx + cw > right || cy + ch > bottom))
      fault(c, "lies partly outside the form's client area at " + std::to_string(cx - x) + "," +
                   std::to_string(cy - y) + " " + std::to_string(cw) + "x" + std::to_string(ch));
    // A wrapped text breaks at blanks, never inside a name such as "\\\\.\\Zav0".
    const QJsonArray lines = c["lines"].toArray();
    for (qsizetype i = 0; i + 1 < lines.size(); ++i)
      if (!lines[i].toString().endsWith(' ') && !lines[i].toString().endsWith('\n') &&
          !lines[i + 1].toString().startsWith(' '))
        fault(c, "breaks its text inside a word: \"" + lines[i].toString().toStdString() + "\" | \"" +
                     lines[i + 1].toString().toStdString() + "\"");
    const std::string drawn = c["drawn"].toString().toStdString();
    if (c.contains("fits") && !c["fits"].toBool()) fault(c, "cuts \"" + drawn + "\"");
    if (c.contains("drawn") && ampersand(c) && c["name"].toString() != "Message") fault(c, "shows \"" + drawn + "\"");
    if (!c["enabled"].toBool() && c.contains("greysWhenDisabled") && !c["greysWhenDisabled"].toBool())
      fault(c, "is disabled but drawn as enabled");
    for (const auto& i : c["items"].toArray()) {
      const QJsonObject item = i.toObject();
      const std::string text = item["caption"].toString().toStdString();
      if (item.contains("fits") && !item["fits"].toBool()) fault(c, "cuts item \"" + text + "\"");
      if (ampersand(item)) fault(c, "shows item \"" + text + "\"");
      if (item["selected"].toBool() && item.contains("whole") && !item["whole"].toBool())
        fault(c, "cuts its chosen tab \"" + text + "\"");
    }
    // What a scroll box holds may reach beyond it: the box scrolls to it.
    if (c["class"].toString() != "TScrollBox")
      for (const auto& child : c["children"].toArray()) walk(child.toObject(), &c);
  };
  walk(form, nullptr);
  return faults;
}

// What the window offers beyond what the form's border gives: a fixed border that the window
// manager lets the user resize or maximize (openbox offers those as the window's size hints
// allow), or a dialog's border whose window asks for a minimise box (the Motif hints' functions
// and decorations, which openbox leaves aside for the buttons; the form restores itself then).
std::vector<std::string> WindowManagerFaults(const QJsonObject& form, const std::string& where,
                                             const trovix::test::XSession& x) {
  const qint64 id = form["windowId"].toInteger();
  if (!form.contains("sizable") || id == 0) return {};
  ChildProcess xprop(trovix::test::Which("xprop"), {"-id", std::to_string(id), "_NET_WM_ALLOWED_ACTIONS", "_MOTIF_WM_HINTS"},
                     x.Environment());
  if (xprop.Wait(WaitLimit()) != 0) return {where + ": the window manager's actions cannot be read: " + xprop.Output()};
  const std::string output = xprop.Output();
  const std::string name = form["name"].toString().toStdString();
  std::vector<std::string> faults;
  if (!form["sizable"].toBool())
    for (const char* action : {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"})
      if (output.find(action) != std::string::npos)
        faults.push_back(where + ": " + name + " has a fixed border but the window manager offers " + action);
  if (!form["minimizable"].toBool()) {
    // "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = flags, functions, decorations, ..."
    unsigned long hints[3] = {0, 0, 0};
    const std::size_t at = output.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = ");
    if (at == std::string::npos ||
        std::sscanf(output.c_str() + at + 35, "%lx, %lx, %lx", &hints[0], &hints[1], &hints[2]) != 3)
      faults.push_back(where + ": " + name + "'s window has no Motif hints: " + output);
    else if (!(hints[0] & 1) || (hints[1] & 0x8) || ((hints[0] & 2) && (hints[2] & 0x20)))
      faults.push_back(where + ": " + name + "'s border gives no minimise box but its window asks for one: " + output);
  }
  return faults;
}

// A caption's mnemonic: the letter after a single "&", upper-cased; 0 when it has none.
char MnemonicOf(const QString& caption) {
  for (qsizetype i = 0; i + 1 < caption.size(); ++i) {
    if (caption[i] != '&') continue;
    if (caption[i + 1] == '&') {
      ++i;
      continue;
    }
    return caption[i + 1].toUpper().toLatin1();
  }
  return 0;
}

// Every control of a shown form reachable at once (shown and enabled) has an access key of its
// own: a letter two of them share presses neither, it only moves the focus between them.
std::vector<std::string> SharedMnemonicFaults(const std::string& socket, const QString& formName, const std::string& where) {
  QJsonObject shown;
  for (const auto& w : trovix::test::WindowTreeDump(socket).value_or(QJsonArray()))
    if (w.toObject()["name"].toString() == formName && w.toObject()["visible"].toBool()) shown = w.toObject();
  std::map<char, std::vector<QString>> holders;
  std::function<void(const QJsonObject&, bool)> walk = [&](const QJsonObject& c, bool enabled) {
    if (!c["visible"].toBool()) return;
    enabled = enabled && c["enabled"].toBool();
    const QString name = c["name"].toString();
    if (enabled) {
      // Tabs and radio items; a control whose drawn text takes the "&" as its mnemonic.
      for (const auto& i : c["items"].toArray()) {
        const QJsonObject item = i.toObject();
        if (item.contains("x") && (item.contains("selected") || item.contains("checked")))
          if (char m = MnemonicOf(item["caption"].toString())) holders[m].push_back(name + "/" + item["caption"].toString());
      }
      const QString caption = c["caption"].toString();
      if (char m = MnemonicOf(caption); m && c.contains("drawn") && name != "Message" && c["drawn"].toString() != caption)
        holders[m].push_back(name);
    }
    for (const auto& child : c["children"].toArray()) walk(child.toObject(), enabled);
  };
  for (const auto& child : shown["children"].toArray()) walk(child.toObject(), true);
  std::vector<std::string> faults;
  for (const auto& [letter, names] : holders) {
    if (names.size() < 2) continue;
    std::string who;
    for (const QString& n : names) who += " " + n.toStdString();
    faults.push_back(where + ": alt+" + static_cast<char>(std::tolower(letter)) + " is shared by" + who);
  }
  return faults;
}

// The shown control of that name inside a control's subtree, or empty.
QJsonObject ShownIn(const QJsonObject& parent, const QString& name) {
  for (const auto& c : parent["children"].toArray()) {
    const QJsonObject o = c.toObject();
    if (!o["visible"].toBool()) continue;
    if (o["name"].toString() == name) return o;
    if (QJsonObject found = ShownIn(o, name); !found.isEmpty()) return found;
  }
  return {};
}

}  // namespace

// Every form of the control application and ZAVmem, and the dialogs their pages, browser and
// menus open, shown for real as an operator opens them: no fault above on any of them. A
// screenshot of each is kept in the build folder's "screenshots" folder for the build's artifacts.
TEST_P(EveryForm, ShowsWholeOnTheScreen) {
  ASSERT_NO_FATAL_FAILURE(ModuleFilesPlace());
  ASSERT_NO_FATAL_FAILURE(ServiceWithBoard(2));
  // Both boards' consoles stream while the walk goes (but while a pipe is made), up to the Modules page: a module is
  // installed only on a board no client has open.
  ASSERT_TRUE(ConsoleLines("\\\\.\\Zav0"));
  const std::vector<std::string> consoles{"\\\\.\\Zav0", "\\\\.\\Zav1"};
  std::optional<ConsoleStream> stream(std::in_place, consoles, system_.root() / "console.stop");
  auto app = Start();
  ASSERT_TRUE(WaitFor([&] { return Caption("LbStatus").endsWith(" Service running.") && Find("StartBtn")["enabled"].toBool(); }))
      << Caption("LbStatus").toStdString() << app->Output();
  const std::string size = std::to_string(screen_.width()) + "x" + std::to_string(screen_.height());
  const fs::path shots = BinDir().parent_path() / "screenshots" / size;
  fs::create_directories(shots);
  std::vector<std::string> faults;
  auto inspect = [&](const char* form, const std::string& name) {
    ASSERT_TRUE(WaitFor([&] { return FindShown(form)["visible"].toBool(); })) << name << " " << app->Output();
    std::this_thread::sleep_for(300ms);  // the window manager places and draws it
    const QJsonObject shown = FindShown(form);
    for (const std::string& f : FormFaults(shown, name, screen_)) faults.push_back(f);
    for (const std::string& f : WindowManagerFaults(shown, name, x_)) faults.push_back(f);
    Window().Shot(shots / ("controlapp-" + name + ".png"));
    for (const std::string& f : SharedMnemonicFaults(tree_, form, name)) ADD_FAILURE() << f;
  };
  // A click on a control of the shown form (dialogs and pages may share control names).
  auto clickIn = [&](const char* form, const char* control) {
    const QJsonObject o = ShownIn(FindShown(form), control);
    return !o.isEmpty() && o["enabled"].toBool() &&
           x_.MoveTo(o["x"].toInt() + o["width"].toInt() / 2, o["y"].toInt() + o["height"].toInt() / 2) &&
           x_.Xdo({"click", "1"}) == 0;
  };
  auto dismiss = [&](const char* form, const char* cancel) {
    ASSERT_TRUE(WaitFor([&] {
      return !FindShown(form)["visible"].toBool() ||
             (clickIn(form, cancel) && trovix::e2e::WaitUntil([&] { return !FindShown(form)["visible"].toBool(); }, 2s));
    })) << form;
  };
  auto opened = [&](const char* button, const char* form) {
    return WaitFor([&] {
      return FindShown(form)["visible"].toBool() ||
             (Click(button) && trovix::e2e::WaitUntil([&] { return FindShown(form)["visible"].toBool(); }, 2s));
    });
  };
  // The browser's menu for a node, opened from the keyboard at the node, and one of its entries chosen.
  auto treeMenu = [&](const QString& node, const QString& entry, const char* key = "Menu") {
    control_e2e::ProgramWindow w = Window();
    if (!TreeSelect(node) || !WaitFor([&] {
          if (w.MenuEntry(entry).isEmpty()) x_.Xdo({"key", key});
          return trovix::e2e::WaitUntil([&] { return !w.MenuEntry(entry).isEmpty(); }, 2s);
        }))
      return false;
    QJsonObject shown;
    for (const auto& n : Find("ZavTreeView")["nodes"].toArray())
      if (n.toObject()["selected"].toBool()) shown = n.toObject();
    const QJsonObject first = w.MenuEntry(entry);
    // The menu opens just below the node's text.
    const int below = first["y"].toInt() - (shown["y"].toInt() + shown["height"].toInt());
    const int right = first["x"].toInt() - shown["x"].toInt();
    EXPECT_TRUE(shown.contains("y") && below >= -4 && below <= 30 && right >= 0 && right <= 60)
        << "menu entry at " << first["x"].toInt() << "," << first["y"].toInt() << ", node at " << shown["x"].toInt()
        << "," << shown["y"].toInt();
    return w.ClickAt(first);
  };
  // A window of its own closed by Escape, the main window in front again.
  auto escape = [&](const char* form, const char* title) {
    ASSERT_TRUE(WaitFor([&] {
      if (!Find(form)["visible"].toBool()) return true;
      x_.Xdo({"search", "--name", title, "windowactivate", "--sync"});
      x_.Xdo({"key", "Escape"});
      return trovix::e2e::WaitUntil([&] { return !Find(form)["visible"].toBool(); }, 2s);
    })) << form;
    x_.Xdo({"search", "--name", "^Zav Processors$", "windowactivate", "--sync"});
  };

  for (const QString& tab : Tabs()) {
    if (!Walks(tab)) continue;
    ASSERT_TRUE(WaitFor([&] {
      TabClick(tab.toStdString().c_str());
      for (const auto& t : Find("PageControl1")["items"].toArray())
        if (t.toObject()["caption"].toString() == tab && t.toObject()["selected"].toBool()) return true;
      // A tab under the row's scroll arrows: its mnemonic chooses it.
      const int at = tab.indexOf('&');
      if (at >= 0) x_.Xdo({"key", "alt+" + tab.mid(at + 1, 1).toLower().toStdString()});
      return false;
    })) << tab.toStdString();
    QString page = tab;
    page.remove('&').replace('/', '-').replace(' ', '-');
    inspect("MainForm", "main-" + page.toStdString());
    if (tab == "Co&ntrol") {
      ASSERT_TRUE(DialogOpen("ChangeBtn", "Startup"));
      inspect("Startup", "startup");
      // A changed priority is confirmed with a long message, which wraps.
      ASSERT_TRUE(ItemClick("PClassGrp", "High"));
      ASSERT_TRUE(WaitFor([&] { return Find("SConfOkBtn")["enabled"].toBool(); }));
      ASSERT_TRUE(Click("SConfOkBtn"));
      inspect("MessageBox", "message-box");
      EXPECT_GT(FindShown("Message")["height"].toInt(), FindShown("OK")["height"].toInt())
          << "the long message stays on one line: " << Caption("Message").toStdString();
      ASSERT_TRUE(MessageAnswered("The service configuration has been changed.", true));
      ASSERT_TRUE(WaitFor([&] { return !Find("Startup")["visible"].toBool(); }));
      ASSERT_TRUE(DialogOpen("SSettingBtn", "SSecurity"));
      inspect("SSecurity", "security");
      dismiss("SSecurity", "SecCanBtn");
    } else if (tab == "&Browser") {
      ASSERT_TRUE(BrowserBoardsShown()) << app->Output();
      ASSERT_TRUE(BoardGroupsShown());
      // A new pipe: the specification dialog in both its modes; the pipe it makes is offered
      // for deletion, which is declined.
      // A pipe is made only on a board no client has open for data: the consoles pause meanwhile.
      stream.reset();
      ASSERT_TRUE(treeMenu("Commpipes", "&Create comm pipes"));
      inspect("CpSpec", "pipe-create");
      const QString pipe = Caption("NameBox");
      ASSERT_FALSE(pipe.isEmpty());
      ASSERT_TRUE(WaitFor([&] { return FindShown("CpInput")["visible"].toBool() || Click("ToggleBtn"); }));
      inspect("CpSpec", "pipe-create-edit");
      ASSERT_TRUE(WaitFor([&] {
        return !Find("CpSpec")["visible"].toBool() ||
               (Click("OkButton") && trovix::e2e::WaitUntil([&] { return !Find("CpSpec")["visible"].toBool(); }, 2s));
      }));
      ASSERT_TRUE(TreeSelect("Commpipes"));
      ASSERT_TRUE(WaitFor([&] {
        x_.Xdo({"key", "Right"});
        return trovix::e2e::WaitUntil([&] { return TreeHas(pipe); }, 2s);
      })) << pipe.toStdString() << Caption("Message").toStdString();
      ASSERT_TRUE(treeMenu(pipe, "&Delete"));
      inspect("ZtvConfirm", "pipe-delete");
      dismiss("ZtvConfirm", "NoButton");
      EXPECT_TRUE(TreeHas(pipe));
      stream.emplace(consoles, system_.root() / "console.stop");
      // The server's confirmations name it whole, on one line. Its menu opened by Shift+F10.
      for (const auto& [entry, name] : {std::pair{"R&eorder ZAV default names", "server-reorder"},
                                        std::pair{"&Restart the ZAV service", "server-restart"}}) {
        ASSERT_TRUE(treeMenu("\\\\.", entry, "shift+F10")) << entry;
        inspect("ZtvConfirm", name);
        dismiss("ZtvConfirm", "NoButton");
      }
      ASSERT_TRUE(treeMenu("$SysOut", "&View"));
      inspect("ViewMemo", "pipe-view");
      // The streaming pipe's view never shows blank, and keeps the place its reader scrolled to.
      const Frames frames = PipeTextFrames(3s);
      EXPECT_EQ(frames.blank, 0) << frames.blank << " blank of " << frames.grabbed << " frames";
      ASSERT_TRUE(PipeTextFocused());
      ASSERT_NO_FATAL_FAILURE(PlaceHeldAfter({"Prior", "Prior", "Prior"}));
      escape("ViewMemo", "^View ");
      ASSERT_TRUE(TreeSelect("Eventlogs"));
      ASSERT_EQ(x_.Xdo({"key", "Right"}), 0);
      ASSERT_TRUE(WaitFor([&] { return TreeHas("Kernel"); }));
      // A log chosen by the keys is only shown; Return opens its viewer in front.
      ASSERT_TRUE(TreeSelect("Kernel"));
      EXPECT_FALSE(trovix::e2e::WaitUntil([&] { return Find("CplMemo")["visible"].toBool(); }, 1s));
      ASSERT_EQ(x_.KeysTo("^Zav Processors$", "Return"), 0);
      ASSERT_TRUE(WaitFor([&] { return Find("CplMemo")["visible"].toBool() && !Caption("FMemo").isEmpty(); }));
      EXPECT_TRUE(WaitFor([&] { return ActiveWindowName() == "Kernel Eventlog Viewer (\\\\.\\Zav0)"; }))
          << ActiveWindowName();
      inspect("CplMemo", "event-log");
      escape("CplMemo", "Eventlog Viewer");
    } else if (tab == "&Disk I/O") {
      ASSERT_TRUE(opened("DlogEditBtn", "DiskIo"));
      inspect("DiskIo", "disk-logging");
      dismiss("DiskIo", "DioCancelBtn");
      // A path that does not exist is offered to be made.
      ASSERT_TRUE(opened("DfeedEditBtn", "DiskIo"));
      inspect("DiskIo", "disk-feeding");
      ASSERT_TRUE(Window().Retype("DioPEdit", "C:\\NoSuchFolder"));
      ASSERT_TRUE(WaitFor([&] {
        return FindShown("Confirm")["visible"].toBool() ||
               (clickIn("DiskIo", "DioOkBtn") &&
                trovix::e2e::WaitUntil([&] { return FindShown("Confirm")["visible"].toBool(); }, 2s));
      }));
      inspect("Confirm", "disk-path-create");
      dismiss("Confirm", "CancelButton");
      dismiss("DiskIo", "DioCancelBtn");
      EXPECT_FALSE(fs::exists(system_.root() / "drive_c" / "NoSuchFolder"));
    } else if (tab == "&Modules") {
      stream.reset();
      ASSERT_TRUE(WaitFor([&] { return Find("ModAdd")["enabled"].toBool(); }));
      ASSERT_TRUE(DialogOpen("ModAdd", "MAdd"));
      inspect("MAdd", "module-add");
      ASSERT_TRUE(DialogOpen("MABrowse", "OpenDialog"));
      inspect("OpenDialog", "module-add-browse");
      dismiss("OpenDialog", "CancelBtn");
      // A module added, then chosen in the page's tree for the dialogs that act on it.
      ASSERT_TRUE(Window().Retype("AddEdit", "C:\\files\\ZCMDS3@0104@0152.zlm"));
      ASSERT_TRUE(AddedForZavl3000()) << Caption("Message").toStdString();
      ASSERT_TRUE(WaitFor([&] {
        for (const auto& n : Find("TreeViewModules")["nodes"].toArray())
          if (n.toObject()["caption"].toString() == "ZCMDS3") return true;
        return false;
      })) << Caption("Message").toStdString();
      QJsonObject modules = Find("TreeViewModules");
      ASSERT_TRUE(x_.MoveTo(modules["x"].toInt() + 30, modules["y"].toInt() + 8));
      ASSERT_EQ(x_.Xdo({"click", "1"}), 0);
      ASSERT_TRUE(TreeSelect("ZCMDS3", "TreeViewModules"));
      // With a module chosen, "Delete" shares its letter with the "Disk I/O" tab; the page
      // describes the module, its location shortened to the label.
      ASSERT_TRUE(WaitFor([&] { return Find("ModDel")["enabled"].toBool(); }));
      ASSERT_TRUE(WaitFor([&] { return Caption("ModLocL").endsWith("\\ZCMDS3.ZLM"); })) << Caption("ModLocL").toStdString();
      inspect("MainForm", "main-Modules-module-chosen");
      EXPECT_TRUE(ModuleRegistered("ZCMDS3"));
      for (const auto& [button, dialog, cancel, name] :
           {std::tuple{"ModSet", "MSetting", "MSetCancel", "module-setting"},
            std::tuple{"ModLoad", "MLoad", "MLoadCancel", "module-reload"},
            std::tuple{"ModDel", "MDelete", "MDelCancel", "module-delete"}}) {
        ASSERT_TRUE(DialogOpen(button, dialog)) << dialog << Caption("Message").toStdString();
        inspect(dialog, name);
        dismiss(dialog, cancel);
      }
      EXPECT_TRUE(ModuleRegistered("ZCMDS3"));
    }
  }

  // ZAVmem after its first tick, showing the board's bar, and its PC dialog.
  control_e2e::ProgramWindow monitor(x_, (system_.root() / "zavmem.sock").string());
  if (std::get<1>(GetParam()) == WalkPart::OtherPagesMonitorAndMap) {
    ChildProcess zavmem((BinDir() / "ZavMem").string(), {}, monitor.Environment());
    auto inspectMonitor = [&](const char* form, const std::string& name) {
      ASSERT_TRUE(monitor.WaitFor([&] { return monitor.Shown(form); })) << name << zavmem.Output();
      std::this_thread::sleep_for(300ms);
      const QJsonObject shown = monitor.Find(form);
      for (const std::string& f : FormFaults(shown, name, screen_)) faults.push_back(f);
      for (const std::string& f : WindowManagerFaults(shown, name, x_)) faults.push_back(f);
      monitor.Shot(shots / ("zavmem-" + name + ".png"));
      for (const std::string& f : SharedMnemonicFaults((system_.root() / "zavmem.sock").string(), form, name))
        ADD_FAILURE() << f;
    };
    ASSERT_TRUE(monitor.WaitFor([&] {
      if (!monitor.Shown("MemoryBar0")) return false;
      for (const auto& c : monitor.Find("MainForm")["children"].toArray())
        if (c.toObject()["caption"].toString().endsWith("% used")) return true;
      return false;
    })) << zavmem.Output();
    inspectMonitor("MainForm", "main");
    ASSERT_TRUE(monitor.WaitFor([&] {
      if (monitor.Shown("ZavSelect")) return true;
      // The monitor's window in front first: it opened over the control application's.
      x_.Xdo({"search", "--name", "^ZAVmemory", "windowactivate", "--sync"});
      const QJsonObject item = monitor.MenuBarItem("MainForm", "PC Name...");
      return !item.isEmpty() && monitor.ClickAt(item) &&
             trovix::e2e::WaitUntil([&] { return monitor.Shown("ZavSelect"); }, 2s);
    }));
    inspectMonitor("ZavSelect", "select");
    EXPECT_TRUE(monitor.WaitFor([&] {
      return !monitor.Shown("ZavSelect") ||
             (monitor.Click("CancelBtn") && trovix::e2e::WaitUntil([&] { return !monitor.Shown("ZavSelect"); }, 2s));
    }));
    zavmem.Kill();
    // The processor map last: it is modal, and closing it asks about the registry.
    ASSERT_TRUE(WaitFor([&] { return TabClick("Ma&pping") && Find("MappingBtn2")["visible"].toBool(); }));
    ASSERT_TRUE(DialogOpen("MappingBtn2", "MapperForm2"));
    inspect("MapperForm2", "processor-map");
  }
  EXPECT_TRUE(faults.empty()) << [&] {
    std::string all;
    for (const std::string& f : faults) all += f + "\n";
    return all;
  }();
  app->Kill();
}

INSTANTIATE_TEST_SUITE_P(Screens, EveryForm,
                         ::testing::Combine(::testing::Values(QSize(800, 600), QSize(1280, 1024)),
                                            ::testing::Values(WalkPart::ControlAndBrowser,
                                                              WalkPart::OtherPagesMonitorAndMap)),
                         [](const ::testing::TestParamInfo<std::tuple<QSize, WalkPart>>& info) {
                           const QSize screen = std::get<0>(info.param);
                           return std::to_string(screen.width()) + "x" + std::to_string(screen.height()) +
                                  (std::get<1>(info.param) == WalkPart::ControlAndBrowser ? "_ControlAndBrowser"
                                                                                           : "_OtherPagesMonitorAndMap");
                         });
