// The browser of the control application under Xvfb with openbox, against the running
// system with a PCI board (the TADD board) and a USB board, driven through its window tree
// with real input: expansion with descriptions, a pipe made through the specification
// dialog, the pipe view, the server menu's service restart, the find box, a search aborted
// while it waits on a PC that does not answer, and a board and a server that go away.
#include "running_system.h"
#include "tadd_board.h"
#include "usb_eeprom.h"

#include <testsupport/child_process.h>
#include <testsupport/window_driver.h>
#include <testsupport/x_session.h>

#include <platform/kernel.h>
#include <platform/services.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using trovix::e2e::RunningSystem;
using trovix::e2e::WaitLimit;
using trovix::test::BinDir;
using trovix::test::ChildProcess;
using trovix::test::WindowDriver;

constexpr const char* kTree = "ZavTreeView";

// A PC on the network whose endpoint mapper takes connections and never answers: a search
// that probes it waits until the PC goes away.
class SilentPc {
 public:
  explicit SilentPc(std::filesystem::path folder) : folder_(std::move(folder)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    // Published as a live server publishes its mapper: a file named by a running process.
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ / std::to_string(::getpid())) << "127.0.0.1 " << ntohs(address.sin_port) << "\n";
    ok_ = true;
  }
  ~SilentPc() { Leave(); }
  bool ok() const { return ok_; }
  // True once a caller has connected and waits for the answer (the connection is never taken).
  bool Asked() const {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&p, 1, 0) == 1;
  }
  // The PC goes off the network: its waiting callers are reset, new ones refused.
  void Leave() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::filesystem::path folder_;
  int fd_ = -1;
  bool ok_ = false;
};

class BrowserOnScreen : public ::testing::Test {
 protected:
  BrowserOnScreen() : system_(false), w_(x_, (system_.root() / "tree.sock").string(), WaitLimit()) {}

  void SetUp() override {
    ASSERT_TRUE(system_.ok()) << system_.error();
    ASSERT_EQ(x_.Error(), "");
    const std::string failed = trovix::e2e::TaddBoardStart(system_);
    ASSERT_TRUE(failed.empty()) << failed;
    // The USB board comes while the service runs, as Zav1.
    const std::string eeprom = trovix::e2e::UsbEepromFile(system_.root() / "usb.eeprom", 4811, "ZAV3000/2");
    usb_ = system_.Plug("usb port=2 serial=4811 protocol=2282 eeprom=" + eeprom);
    ASSERT_FALSE(usb_.empty()) << system_.error();
    const std::string opened =
        Client({"openwait", "\\\\.\\Zav1\\$SysOut", "0x80000000", std::to_string(WaitLimit().count())});
    ASSERT_NE(opened.find(" -> 0\n"), std::string::npos) << opened << system_.DaemonOutput();
    std::vector<std::string> env = w_.Environment();
    env.push_back("TROVIX_CONTROL_TIMER_MS=100");
    // A probe of a PC that does not answer lasts until the test lets it go.
    env.push_back("TROVIX_RPC_CONNECT_TIMEOUT_MS=" + std::to_string(WaitLimit().count()));
    env.push_back("TROVIX_SHELL_RECORD=" + (system_.root() / "shell.txt").string());
    app_ = std::make_unique<ChildProcess>((BinDir() / "TrovixControlApplication").string(), std::vector<std::string>{},
                                          env);
  }

  static std::string Client(const std::vector<std::string>& steps) {
    bool ended = false;
    return trovix::e2e::ToolRun("zav_client", steps, &ended);
  }
  bool WaitFor(const std::function<bool()>& condition) { return w_.WaitFor(condition); }
  std::string Dump() {
    return QJsonDocument(w_.Find(kTree)).toJson().toStdString() + (app_->Running() ? "" : "(ended) ") + app_->Output() +
           " message: " + w_.Caption("Message").toStdString();
  }

  // The Browser page with the boards of "\\." listed.
  bool BoardsShown() {
    return WaitFor([&] {
      for (const auto& t : w_.Find("PageControl1")["items"].toArray())
        if (t.toObject()["caption"].toString() == "&Browser" && !t.toObject()["selected"].toBool())
          w_.ClickAt(t.toObject());
      return w_.Shown(kTree);
    }) && WaitFor([&] {
      QJsonObject tree = w_.Find(kTree);
      w_.ClickAt(QJsonObject{{"x", tree["x"]}, {"y", tree["y"]}, {"width", 60}, {"height", 16}});
      x_.Xdo({"key", "Home", "Down", "Right"});
      return trovix::e2e::WaitUntil([&] { return w_.TreeHas(kTree, "Zav0") && w_.TreeHas(kTree, "Zav1"); }, 3s);
    });
  }
  // Selects the node and expands it; true once a child with that caption shows.
  bool Expand(const QString& node, const QString& child) {
    return w_.TreeSelect(kTree, node) && WaitFor([&] {
             x_.Xdo({"key", "Right"});
             return trovix::e2e::WaitUntil([&] { return w_.TreeHas(kTree, child); }, 2s);
           });
  }
  // The selected node's context menu, opened from the keyboard; true once it shows that entry.
  bool ContextMenu(const QString& node, const QString& entry) {
    return w_.TreeSelect(kTree, node) && WaitFor([&] {
             if (w_.MenuEntry(entry).isEmpty()) x_.Xdo({"key", "Menu"});
             return trovix::e2e::WaitUntil([&] { return !w_.MenuEntry(entry).isEmpty(); }, 2s);
           });
  }
  // The captions of the description lines that are set.
  std::vector<std::string> Descriptions() {
    std::vector<std::string> lines;
    for (const char* label : {"LbConfig1", "LbConfig2", "LbConfig3", "LbConfig4"})
      if (QString text = w_.Caption(label); !text.isEmpty()) lines.push_back(text.toStdString());
    return lines;
  }
  // Answers every message box that shows until the condition holds; the texts it answered.
  std::vector<std::string> AnswerUntil(const std::function<bool()>& condition) {
    std::vector<std::string> answered;
    WaitFor([&] {
      if (w_.Shown("MessageBox")) {
        const std::string text = w_.Caption("Message").toStdString();
        if (w_.Click("OK") && trovix::e2e::WaitUntil([&] { return w_.Caption("Message").toStdString() != text ||
                                                                  !w_.Shown("MessageBox"); }, 2s))
          answered.push_back(text);
        return false;
      }
      return condition();
    });
    return answered;
  }
  void ExpectDrawn(const char* name) {
    EXPECT_GT(WindowDriver::Colours(w_.Shot(system_.root(), name), w_.Find(name)), 3u) << name;
  }

  RunningSystem system_;
  trovix::test::XSession x_;
  WindowDriver w_;
  std::string usb_;
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(BrowserOnScreen, PipesModulesAndTheServerMenuThroughRealInput) {
  ASSERT_TRUE(BoardsShown()) << Dump();
  ExpectDrawn(kTree);

  // A board expands into its groups; each node shows its description lines, drawn.
  ASSERT_TRUE(Expand("Zav0", "Commpipes")) << Dump();
  EXPECT_TRUE(w_.TreeHas(kTree, "Modules"));
  const QImage board = w_.Shot(system_.root(), "board");
  std::vector<std::string> lines;
  ASSERT_TRUE(w_.TreeSelect(kTree, "Commpipes"));
  EXPECT_TRUE(WaitFor([&] { return (lines = Descriptions()) == std::vector<std::string>{"ZAVL Commpipes"}; }))
      << ::testing::PrintToString(lines);
  EXPECT_GT(WindowDriver::PixelsChanged(board, w_.Shot(system_.root(), "group"), w_.Find("DescPanel")), 0u);
  ASSERT_TRUE(Expand("Modules", "ZTEST3")) << Dump();
  ASSERT_TRUE(w_.TreeSelect(kTree, "ZTEST3"));
  EXPECT_TRUE(WaitFor([&] { return !Descriptions().empty(); }));
  ASSERT_TRUE(Expand("Commpipes", "$SysOut")) << Dump();
  ASSERT_TRUE(w_.TreeSelect(kTree, "Cp2Out"));
  EXPECT_TRUE(WaitFor([&] { return Descriptions().size() >= 2; })) << ::testing::PrintToString(Descriptions());

  // A pipe through the specification dialog: the first standard name the board lacks.
  ASSERT_TRUE(ContextMenu("Commpipes", "&Create comm pipes")) << Dump();
  ASSERT_TRUE(w_.ClickAt(w_.MenuEntry("&Create comm pipes")));
  ASSERT_TRUE(WaitFor([&] { return w_.Shown("CpSpec"); })) << Dump();
  ExpectDrawn("CpSpec");
  ASSERT_TRUE(WaitFor([&] { return !w_.Shown("CpSpec") || w_.Click("OkButton"); }));
  ASSERT_TRUE(WaitFor([&] { return w_.TreeHas(kTree, "Cp3Out"); })) << Dump();
  const std::string listed = Client({"open", "\\\\.\\Zav0", "0x20000000", "query", "0", "28", "1024", "7", "PipeEnumerate"});
  EXPECT_NE(listed.find("Cp3Out"), std::string::npos) << listed;

  // The system pipes cannot be deleted; a made one can.
  ASSERT_TRUE(ContextMenu("$SysOut", "&Delete")) << Dump();
  EXPECT_FALSE(w_.MenuEntry("&Delete")["enabled"].toBool());
  EXPECT_TRUE(w_.MenuEntry("&View")["enabled"].toBool());
  ASSERT_EQ(x_.Xdo({"key", "Escape"}), 0);
  ASSERT_TRUE(ContextMenu("Cp3Out", "&Delete")) << Dump();
  EXPECT_TRUE(w_.MenuEntry("&Delete")["enabled"].toBool());
  ASSERT_EQ(x_.Xdo({"key", "Escape"}), 0);

  // The view of "$SysOut" shows the board's answer to a line a client writes, and leaves it
  // for the client that reads it.
  ASSERT_TRUE(ContextMenu("$SysOut", "&View")) << Dump();
  ASSERT_TRUE(w_.ClickAt(w_.MenuEntry("&View")));
  ASSERT_TRUE(WaitFor([&] { return w_.Shown("ViewMemo"); })) << Dump();
  EXPECT_EQ(w_.Caption("ViewMemo"), "View \\\\.\\Zav0\\$SysOut");
  const std::string line = ";seen on the screen";
  const std::string written = Client({"open", "\\\\.\\Zav0\\$SysIn", "0x40000000", "writeline", "0", line});
  ASSERT_NE(written.find("writeline -> "), std::string::npos) << written;
  EXPECT_TRUE(WaitFor([&] { return w_.Caption("FMemo").contains(QString::fromStdString(line)); }))
      << w_.Caption("FMemo").toStdString();
  ExpectDrawn("ViewMemo");
  const std::string read = Client({"open", "\\\\.\\Zav0\\$SysOut", "0x80000000", "readwait", "0",
                                   std::to_string(line.size() + 2), "4096", std::to_string(WaitLimit().count())});
  EXPECT_NE(read.find(line + "||"), std::string::npos) << read;
  // The entry, ticked now, closes the view (before the service restarts under it).
  ASSERT_EQ(x_.Xdo({"search", "--name", "^Zav Processors$", "windowactivate", "--sync"}), 0);
  ASSERT_TRUE(w_.Click(kTree));
  ASSERT_TRUE(ContextMenu("$SysOut", "&View")) << Dump();
  ASSERT_TRUE(w_.ClickAt(w_.MenuEntry("&View")));
  ASSERT_TRUE(WaitFor([&] { return !w_.Shown("ViewMemo"); }));

  // The find box: this PC's name and a board selects the board under "\\.".
  char computer[64] = "";
  DWORD size = sizeof computer;
  ASSERT_TRUE(GetComputerNameA(computer, &size));
  ASSERT_EQ(x_.Xdo({"search", "--name", "^Zav Processors$", "windowactivate", "--sync"}), 0);
  ASSERT_TRUE(w_.Retype("FindServerEdit", "\\\\" + std::string(computer) + "\\Zav1"));
  ASSERT_EQ(x_.Xdo({"key", "Return"}), 0);
  EXPECT_TRUE(WaitFor([&] { return w_.TreeSelected(kTree) == "Zav1"; })) << Dump();

  // Restarting the service removes the server and adds it back once it answers again.
  const DWORD before = system_.ServiceProcessId();
  ASSERT_TRUE(w_.Click(kTree));
  ASSERT_TRUE(ContextMenu("\\\\.", "&Restart the ZAV service")) << Dump();
  ASSERT_TRUE(w_.ClickAt(w_.MenuEntry("&Restart the ZAV service")));
  ASSERT_TRUE(WaitFor([&] { return w_.Shown("ZtvConfirm"); })) << Dump();
  EXPECT_EQ(w_.Caption("ZtvConfirm"), "Service Restart Window");
  EXPECT_EQ(w_.Caption("Label1"), "Are you sure you want to restart the ZAV service on \"\\\\.\"?");
  ASSERT_TRUE(w_.Click("YesButton"));
  ASSERT_TRUE(WaitFor([&] { return !w_.TreeHas(kTree, "Zav0"); })) << Dump();
  EXPECT_TRUE(WaitFor([&] { return w_.TreeHas(kTree, "\\\\.") && system_.ServiceProcessId() != 0 && system_.ServiceProcessId() != before; }))
      << Dump();
  ASSERT_TRUE(Expand("\\\\.", "Zav0")) << Dump();

  // Abort during a search over the whole network, held by a PC that does not answer: the
  // button stays disabled with its status line until the search ends, then reads "&Refresh";
  // the bar goes and the tree keeps what the search found, never the silent PC.
  SilentPc silent(system_.root() / "run" / "rpcmap" / "SILENT");
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(w_.Retype("TransportBox", "All")) << w_.Caption("TransportBox").toStdString();
  ASSERT_TRUE(w_.Click("RefreshBtn"));
  ASSERT_TRUE(WaitFor([&] { return w_.Caption("RefreshBtn") == "&Abort" && silent.Asked(); })) << Dump();
  EXPECT_TRUE(w_.Shown("SearchProgressBar"));
  EXPECT_EQ(w_.Caption("LbConfig1"), "Searching for ZAVs .... Please wait.");
  const QImage searching = w_.Shot(system_.root(), "searching");
  ASSERT_TRUE(w_.Click("RefreshBtn"));
  ASSERT_TRUE(WaitFor([&] { return !w_.Find("RefreshBtn")["enabled"].toBool(); })) << Dump();
  EXPECT_EQ(w_.Caption("LbConfig1"), "Aborting search .... Please wait.");
  EXPECT_TRUE(w_.Shown("SearchProgressBar"));
  EXPECT_GT(WindowDriver::PixelsChanged(searching, w_.Shot(system_.root(), "aborting"), w_.Find("RefreshBtn")), 0u);
  silent.Leave();
  EXPECT_TRUE(WaitFor([&] {
    const QJsonObject button = w_.Find("RefreshBtn");
    return button["enabled"].toBool() && button["caption"].toString() == "&Refresh" && !w_.Shown("SearchProgressBar");
  })) << Dump();
  EXPECT_NE(w_.Caption("LbConfig1"), "Aborting search .... Please wait.");
  EXPECT_TRUE(w_.TreeHas(kTree, "\\\\.")) << Dump();
  EXPECT_FALSE(w_.TreeHas(kTree, "\\\\SILENT")) << Dump();
  // What the aborted search left still expands into its board.
  ASSERT_TRUE(w_.Click(kTree));
  EXPECT_TRUE(Expand("\\\\.", "Zav0")) << Dump();
  ExpectDrawn(kTree);
  app_->Kill();
}

// A board unplugged under its pipe view, then a killed service: the view closes with its
// message, and the board's and then the server's node go with theirs.
TEST_F(BrowserOnScreen, UnpluggedBoardAndKilledServiceLeaveTheTree) {
  ASSERT_TRUE(BoardsShown()) << Dump();
  ASSERT_TRUE(Expand("Zav1", "Commpipes")) << Dump();
  ASSERT_TRUE(Expand("Commpipes", "$SysOut")) << Dump();
  ASSERT_TRUE(ContextMenu("$SysOut", "&View")) << Dump();
  ASSERT_TRUE(w_.ClickAt(w_.MenuEntry("&View")));
  ASSERT_TRUE(WaitFor([&] { return w_.Caption("ViewMemo") == "View \\\\.\\Zav1\\$SysOut"; })) << Dump();

  ASSERT_TRUE(system_.Unplug(usb_, true)) << system_.error();
  std::vector<std::string> answered = AnswerUntil([&] { return !w_.Shown("ViewMemo"); });
  ASSERT_FALSE(answered.empty());
  EXPECT_EQ(answered.front(), "\\\\.\\Zav1\\$SysOut no longer exists. The view window is to close.");

  // The board's node is found gone when its description is asked.
  ASSERT_EQ(x_.Xdo({"search", "--name", "^Zav Processors$", "windowactivate", "--sync"}), 0);
  ASSERT_TRUE(w_.Click(kTree));
  ASSERT_TRUE(w_.TreeSelect(kTree, "Zav1"));
  answered = AnswerUntil([&] { return !w_.TreeHas(kTree, "Zav1"); });
  ASSERT_FALSE(answered.empty()) << Dump();
  EXPECT_EQ(answered.back(), "Unable to access \\\\.\\Zav1. The target ZAV may no longer be present and will be "
                             "removed from the browser.");
  EXPECT_TRUE(w_.TreeHas(kTree, "Zav0"));

  // The server: killed, it no longer answers its description.
  const DWORD pid = system_.ServiceProcessId();
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_EQ(x_.Xdo({"key", "Home"}), 0);
  ASSERT_TRUE(WaitFor([&] { return w_.TreeSelected(kTree) == "Zav Processors"; }));
  ASSERT_TRUE(w_.TreeSelect(kTree, "\\\\."));
  answered = AnswerUntil([&] { return !w_.TreeHas(kTree, "\\\\."); });
  ASSERT_FALSE(answered.empty()) << Dump();
  EXPECT_EQ(answered.back(),
            "Unable to access \\\\.. The target server may be down and will be removed from the browser.");
  EXPECT_FALSE(w_.TreeHas(kTree, "Zav0"));
  app_->Kill();
}

}  // namespace
