// scripts/run as a user starts it, on the build at hand: a second run on a root
// where a system runs refuses and leaves that system alone; SIGTERM stops the first.
// On the system it starts every board kind gets its driver from the driver
// store, as a new board does, and is served; an event log writer that dies is
// started again.
#include "running_system.h"
#include "usb_eeprom.h"

#include <platform/eventlog.h>

#include <gtest/gtest.h>
#include <testsupport/other_user.h>
#include <testsupport/x_session.h>

#include <QtCore/QJsonObject>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using trovix::e2e::RunScriptLimit;
using trovix::e2e::UsbEepromFile;
using trovix::e2e::WaitLimit;
using trovix::e2e::WaitUntil;
using trovix::test::AsUserArguments;
using trovix::test::BinDir;
using trovix::test::ChildProcess;
using trovix::test::kSetpriv;
using trovix::test::SourceDir;

std::unique_ptr<ChildProcess> RunScript(const std::vector<std::string>& options = {}) {
  std::vector<std::string> arguments{(SourceDir() / "scripts" / "run").string()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  return std::make_unique<ChildProcess>("/bin/bash", arguments, trovix::e2e::RunScriptEnvironment());
}

// The script stops its daemons on SIGTERM, whatever the test's end.
struct StopScript {
  ChildProcess& script;
  ~StopScript() {
    script.Signal(SIGTERM);
    script.Wait(WaitLimit());
  }
};

std::string RunTool(const std::string& tool, const std::vector<std::string>& arguments) {
  ChildProcess process((BinDir() / tool).string(), arguments);
  process.Wait(WaitLimit());
  return process.Output();
}

ino_t Inode(const std::filesystem::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The command lines of the running processes that name `text`.
std::vector<std::string> ProcessesNaming(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    std::string line(std::istreambuf_iterator<char>(file), {});
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) != std::string::npos) found.push_back(name + ": " + line);
  }
  return found;
}

// Both scripts say how they are used, and refuse, before doing anything, what
// they do not know.
TEST(RunScript, BothScriptsTakeHelpAndRefuseWhatTheyDoNotKnow) {
  const struct {
    const char* script;
    std::vector<std::string> arguments;
    int status;
    const char* said;
  } cases[] = {
      {"run", {"--help"}, 0, "  scripts/run [--previous] [--help]\n"},
      {"run", {"--previous", "extra"}, 2, "run: unknown argument \"extra\""},
      {"run", {"--prev"}, 2, "run: unknown argument \"--prev\""},
      {"test", {"--help"}, 0, "  TROVIX_FUZZ_SECONDS how long each fuzzer runs"},
      {"test", {"-x"}, 2, "test: unknown argument \"-x\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments{(SourceDir() / "scripts" / c.script).string()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    ChildProcess script("/bin/bash", arguments, trovix::e2e::RunScriptEnvironment());
    EXPECT_EQ(script.Wait(WaitLimit()), c.status) << c.script << " " << c.arguments[0] << ": " << script.Output();
    EXPECT_NE(script.Output().find(c.said), std::string::npos) << script.Output();
    EXPECT_EQ(script.Output().find("===="), std::string::npos) << script.Output();  // no section of the suite
  }
}

TEST(RunScript, SecondRunOnARunningRootRefusesAndSigtermStopsTheFirst) {
  trovix::test::ScopedSystemRoot root{false};  // scripts/run starts its own event log writer
  auto first = RunScript();
  // The script stops its daemons on SIGTERM, whatever the test's end.
  struct Stop {
    ChildProcess& script;
    ~Stop() {
      script.Signal(SIGTERM);
      script.Wait(WaitLimit());
    }
  } stop{*first};
  ASSERT_TRUE(first->WaitForOutput("Trovix runs.", RunScriptLimit())) << first->Output();
  const auto socket = root.path() / "run" / "devhost.sock";
  const auto log = root.path() / "logs" / "devhost.log";
  const ino_t socketBefore = Inode(socket);
  const auto logBefore = std::filesystem::file_size(log);
  ASSERT_NE(socketBefore, 0u);

  auto second = RunScript();
  EXPECT_EQ(second->Wait(WaitLimit()), 1) << second->Output();
  // It names the run to stop.
  EXPECT_NE(second->Output().find("a system already runs on " + root.path().string() +
                                  ", started by scripts/run process " + std::to_string(first->pid()) +
                                  "; stop it first (kill " + std::to_string(first->pid()) + ")"),
            std::string::npos)
      << second->Output();
  EXPECT_EQ(Inode(socket), socketBefore);
  EXPECT_GE(std::filesystem::file_size(log), logBefore);
  EXPECT_TRUE(first->Running()) << first->Output();

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(WaitLimit()), 0) << first->Output();
  EXPECT_NE(first->Output().find("run: stopped"), std::string::npos) << first->Output();
  // Its log follower ended with it.
  EXPECT_TRUE(WaitUntil([&] { return ProcessesNaming((root.path() / "logs").string()).empty(); }, WaitLimit()))
      << ::testing::PrintToString(ProcessesNaming((root.path() / "logs").string()));
  // Stopped, the root takes a new run.
  auto third = RunScript();
  struct Stop stopThird{*third};
  EXPECT_TRUE(third->WaitForOutput("Trovix runs.", RunScriptLimit())) << third->Output();
}

// Neither root nor in the administrators group: refused at once, before any
// setup or build, with what it needs; in the group it goes on past the check.
TEST(RunScript, UserWhoIsNoAdministratorIsToldWhatItNeedsBeforeTheBuild) {
  // A copy open to the other user, whose clone may be closed to it.
  const auto open = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                    std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                    std::filesystem::perms::others_exec;
  char pattern[] = "/tmp/trovix-run-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path top = pattern;
  struct Remove {
    std::filesystem::path path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{top};
  std::filesystem::create_directories(top / "scripts");
  std::filesystem::permissions(top, open);
  std::filesystem::permissions(top / "scripts", open);
  std::filesystem::copy_file(SourceDir() / "scripts" / "run", top / "scripts" / "run");
  std::filesystem::permissions(top / "scripts" / "run", open);
  const group* own = getgrgid(65534);
  ASSERT_NE(own, nullptr);
  const std::string build = (top / "no-build").string();
  const std::string userRoot = (top / "root").string();
  auto run = [&](const std::string& group) {
    ChildProcess script(kSetpriv, AsUserArguments(65534, {"/bin/bash", (top / "scripts" / "run").string()}),
                        {"TROVIX_ADMIN_GROUP=" + group, "TROVIX_ROOT=" + userRoot, "TROVIX_RUN_NO_BUILD=1",
                         "TROVIX_BUILD_DIR=" + build, "HOME=" + top.string()});
    EXPECT_EQ(script.Wait(WaitLimit()), 1) << script.Output();
    return script.Output();
  };
  for (const std::string group : {"", "sudo", "no-such-group-here"}) {
    SCOPED_TRACE(group);
    const std::string output = run(group);
    const std::string named = group.empty() ? "sudo" : group;
    EXPECT_NE(output.find("run: the system runs as an administrator: root, or a member of the group \"" + named +
                          "\""),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("TROVIX_ADMIN_GROUP"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(userRoot)) << output;  // nothing set up
  }
  // Its own group named the administrators': past the check, to the missing build folder.
  std::filesystem::create_directories(top / "root");
  ASSERT_EQ(::chown((top / "root").c_str(), 65534, own->gr_gid), 0);  // his own, as the script requires
  const std::string output = run(own->gr_name);
  EXPECT_EQ(output.find("administrator"), std::string::npos) << output;
  EXPECT_NE(output.find(build + "/bin"), std::string::npos) << output;
}

// Plugs a board as `simboard plug <description>` does; simboard's output when it
// failed, else nothing.
std::string PlugFailure(const std::string& description) {
  std::vector<std::string> words{"plug"};
  for (size_t at = 0, blank; at != std::string::npos; at = blank == std::string::npos ? blank : blank + 1) {
    blank = description.find(' ', at);
    words.push_back(description.substr(at, blank == std::string::npos ? blank : blank - at));
  }
  ChildProcess simboard((BinDir() / "simboard").string(), words);
  return simboard.Wait(WaitLimit()) == 0 ? std::string() : "simboard plug " + description + ": " + simboard.Output();
}

TEST(RunScript, EveryBoardKindIsServedThroughTheDriverStore) {
  trovix::test::ScopedSystemRoot root{false};  // scripts/run starts its own event log writer
  auto script = RunScript();
  StopScript stop{*script};
  ASSERT_TRUE(script->WaitForOutput("Trovix runs.", RunScriptLimit())) << script->Output();
  // It says so once the board it plugged is served: a first program opens it at once.
  EXPECT_TRUE(script->WaitForOutput("served as \\\\.\\Zav0", WaitLimit())) << script->Output();
  std::string first = RunTool("zav_client", {"open", "\\\\.\\Zav0", "0x20000000"});
  ASSERT_NE(first.find("open \\\\.\\Zav0 -> 0\n"), std::string::npos) << first;

  const auto boards = root.path() / "boards";
  const std::string eeprom9080 = (boards / "zav3000-10002.eeprom").string();
  const std::string eeprom2000 = (boards / "zav2000-10003.eeprom").string();
  RunTool("zaveeprom", {eeprom9080, "--bridge", "9080", "--serial", "10002", "--model", "ZAV3000/2-16M"});
  RunTool("zaveeprom", {eeprom2000, "--serial", "10003", "--model", "ZAV2000/1"});
  struct Case {
    const char* kind;
    std::string plug;
    const char* zavl;  // the start of the name of the ZAVL it runs
  };
  const Case cases[] = {
      {"PCI 9080", "pci bus=3 device=2 bridge=9080 eeprom=" + eeprom9080, "ZAVL3000"},
      {"PCI with ZAVL 2000", "pci bus=3 device=3 eeprom=" + eeprom2000, "ZAVL2000"},
      {"USB, 3380 protocol, as plugged by hand", "usb port=2", "ZAVL3000"},
      {"USB, 2282 protocol", "usb port=3 protocol=2282 serial=4901 eeprom=" +
                                 UsbEepromFile(boards / "usb4901.eeprom", 4901, "ZAV3000/2"),
       "ZAVL3000"},
      {"USB running its loader", "usb port=4 loader=1 serial=4902 eeprom=" +
                                     UsbEepromFile(boards / "usb4902.eeprom", 4902, "ZAV3000/2"),
       "ZAVL3000"},
  };
  int number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_EQ(PlugFailure(c.plug), "");
    const std::string board = "\\\\.\\Zav" + std::to_string(number++);
    // Served: it opens, its console echoes, and it runs the ZAVL of its kind.
    std::string output = RunTool("zav_client", {"openwait", board, "0x20000000", std::to_string(WaitLimit().count())});
    ASSERT_NE(output.find("open " + board + " -> 0\n"), std::string::npos) << output << script->Output();
    const std::string line = ";board " + std::to_string(number);
    bool echoed = WaitUntil([&] {
      output = RunTool("zav_client", {"open", board + "\\$SysOut", "0x80000000", "open", board + "\\$SysIn",
                                      "0x40000000", "writeline", "1", line, "readwait", "0",
                                      std::to_string(line.size() + 2), "4096", "2000"});
      return output.find("readwait " + line + "||") != std::string::npos;
    });
    EXPECT_TRUE(echoed) << output << script->Output();
    output = RunTool("zav_client", {"open", board, "0x20000000", "query", "0", "28", "64", "1", "ZavlName"});
    EXPECT_NE(output.find("query ZavlName -> 1\n  = " + std::string(c.zavl)), std::string::npos) << output;
  }
  // No board was left to a driver given by hand: each came through newdevice.
  EXPECT_EQ(script->Output().find("newdevice:"), std::string::npos) << script->Output();
}

// The error events of the system's event log, one a line.
std::string ErrorEvents() {
  const std::string events = RunTool("trovixevents", {});
  std::string errors;
  for (size_t at = 0, end; at < events.size(); at = end + 1) {
    end = events.find('\n', at);
    if (end == std::string::npos) end = events.size();
    const std::string line = events.substr(at, end - at);
    if (line.find(" Error ") != std::string::npos) errors += line + "\n";
  }
  return errors;
}

// A board's answer to a text query ("ZavlName", "ZavSerial", ...) up to the first "|".
std::string BoardText(const std::string& board, const std::string& key) {
  const std::string output = RunTool("zav_client", {"open", board, "0x20000000", "query", "0", "28", "64", "1", key});
  const std::string mark = "query " + key + " -> 1\n  = ";
  const size_t at = output.find(mark);
  if (at == std::string::npos) return output;
  return output.substr(at + mark.size(), output.find('|', at) - at - mark.size());
}

// Loader boards as a user plugs them on the started system: one without an
// EEPROM, and one from a zaveeprom file whose model carries an option. Each is
// given ZAVL 3000, leaves the bus and is served as the same board, identified
// as its EEPROM says, and the download leaves no error in the event log.
TEST(RunScript, LoaderBoardsGetZavlWithoutAnErrorEvent) {
  trovix::test::ScopedSystemRoot root{false};  // scripts/run starts its own event log writer
  auto script = RunScript();
  StopScript stop{*script};
  ASSERT_TRUE(script->WaitForOutput("Trovix runs.", RunScriptLimit())) << script->Output();
  const std::string eeprom = (root.path() / "boards" / "usb4903.eeprom").string();
  ChildProcess tool((BinDir() / "zaveeprom").string(),
                    {eeprom, "--bridge", "3380", "--serial", "4903", "--model", "ZAV3000/2-16M"});
  ASSERT_EQ(tool.Wait(WaitLimit()), 0) << tool.Output();
  struct Case {
    const char* plug;
    const char* serial;
  };
  const Case cases[] = {{"usb port=4 loader=1", "21004"}, {"usb port=5 loader=1 eeprom=", "4903"}};
  int number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plug);
    std::string plug = c.plug;
    if (plug.ends_with("eeprom=")) plug += eeprom;
    ASSERT_EQ(PlugFailure(plug), "");
    const std::string board = "\\\\.\\Zav" + std::to_string(number++);
    std::string zavl;
    // Opened at once it may still run its loader; served, it runs ZAVL 3000.
    EXPECT_TRUE(WaitUntil([&] { return (zavl = BoardText(board, "ZavlName")).rfind("ZAVL3000-", 0) == 0; }))
        << zavl << script->Output();
    EXPECT_EQ(BoardText(board, "ZavSerial"), c.serial);
    EXPECT_EQ(BoardText(board, "ZavModel"), "ZAV3000/2");
  }
  EXPECT_EQ(ErrorEvents(), "");
}

// Switching generations on one root and back: the other generation's service is
// removed without being started on a driver it does not fit, so no run logs an error.
// The board's name the user gave it on the first run goes with each switch: both
// generations serve the board under it.
TEST(RunScript, SwitchingGenerationsLogsNoErrorOfTheServiceItReplaces) {
  trovix::test::ScopedSystemRoot root{false};  // scripts/run starts its own event log writer
  bool first = true;
  for (const bool previous : {false, true, false}) {
    SCOPED_TRACE(previous ? "--previous" : "this generation");
    auto script = RunScript(previous ? std::vector<std::string>{"--previous"} : std::vector<std::string>{});
    StopScript stop{*script};
    ASSERT_TRUE(script->WaitForOutput(previous ? "The previous generation runs" : "Trovix runs.", RunScriptLimit()))
        << script->Output();
    EXPECT_EQ(ErrorEvents(), "");
    if (!first) {
      EXPECT_TRUE(script->WaitForOutput("served as \\\\.\\Lab0;", WaitLimit())) << script->Output();
    }
    if (first) {
      RunTool("trovixreg", {"add", "HKLM\\Software\\Veltrane Laboratories\\Zavs\\Z10001", "ZavName", "REG_SZ", "Lab0"});
    }
    first = false;
  }
}

// USB boards of both protocols plugged without EEPROMs: each has a serial of its
// own, so each is served under a name of its own, and all stream at once.
TEST(RunScript, UsbBoardsWithoutEepromsAreServedApartAndStreamAtOnce) {
  trovix::test::ScopedSystemRoot root{false};  // scripts/run starts its own event log writer
  auto script = RunScript();
  StopScript stop{*script};
  ASSERT_TRUE(script->WaitForOutput("Trovix runs.", RunScriptLimit())) << script->Output();
  for (const char* plug : {"usb port=2", "usb port=3", "usb port=4 protocol=2282", "usb port=5 protocol=2282"}) {
    ASSERT_EQ(PlugFailure(plug), "");
  }
  std::vector<std::string> serials;
  for (int number = 1; number <= 4; ++number) {
    const std::string board = "\\\\.\\Zav" + std::to_string(number);
    const std::string output =
        RunTool("zav_client", {"openwait", board, "0x20000000", std::to_string(WaitLimit().count())});
    ASSERT_NE(output.find(" -> 0\n"), std::string::npos) << output << script->Output();
    serials.push_back(BoardText(board, "ZavSerial"));
  }
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(serials, (std::vector<std::string>{"21002", "21003", "21004", "21005"}));
  const std::string names = RunTool("zav_client", {"open", "\\\\.", "0x20000000", "query", "0", "28", "256", "7",
                                                   "ZavEnumerate"});
  EXPECT_NE(names.find("= Zav0|Zav1|Zav2|Zav3|Zav4||"), std::string::npos) << names;

  // Each board's native source feeds a pipe that a client of its own reads, all at once.
  constexpr long long kBytes = 1048576 + 7;
  std::vector<std::unique_ptr<ChildProcess>> readers;
  for (int number = 1; number <= 4; ++number) {
    const std::string board = "\\\\.\\Zav" + std::to_string(number);
    const std::string pipe = board + "\\Cp4Out";
    readers.push_back(std::make_unique<ChildProcess>(
        (BinDir() / "zav_client").string(),
        std::vector<std::string>{"pipe+", pipe + " [type=byte maxsize=1048576]", "open", board, "0x20000000", "query",
                                 "0", "28", "4", "3", "ZavlPipeSource_sys Cp4Out", "open", pipe, "0x80000000",
                                 "getfile", "1", std::to_string(kBytes),
                                 (root.path() / ("stream" + std::to_string(number))).string(),
                                 std::to_string(WaitLimit().count())}));
  }
  for (int number = 1; number <= 4; ++number) {
    ChildProcess& reader = *readers[static_cast<size_t>(number - 1)];
    ASSERT_TRUE(reader.Wait(WaitLimit()).has_value()) << reader.Output();
    EXPECT_NE(reader.Output().find("getfile -> " + std::to_string(kBytes)), std::string::npos) << reader.Output();
    std::ifstream in(root.path() / ("stream" + std::to_string(number)), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), static_cast<size_t>(kBytes)) << number;
    size_t breaks = 0;
    for (size_t i = 1; i < bytes.size(); ++i) breaks += bytes[i] != static_cast<uint8_t>(bytes[i - 1] + 1);
    EXPECT_EQ(breaks, 0u) << number;
  }
  EXPECT_EQ(ErrorEvents(), "");
}

// Binary output pipes at their default sizes take 16 MiB of host buffer each
// (64 MiB for doubles), beside the board's own 20 MiB: the installed pool holds them.
TEST(RunScript, PipesOfDefaultSizesFitTheHostBufferPool) {
  trovix::test::ScopedSystemRoot root{false};  // scripts/run starts its own event log writer
  auto script = RunScript();
  StopScript stop{*script};
  ASSERT_TRUE(script->WaitForOutput("Trovix runs.", RunScriptLimit())) << script->Output();
  std::vector<std::string> create, remove;
  for (const char* pipe : {"Cp2Out [type=word]", "Cp3Out [type=word]", "Cp4Out [type=word]", "Cp5Out [type=word]",
                           "Cp6Out [type=double]"}) {
    const std::string name = std::string("\\\\.\\Zav0\\") + pipe;
    create.insert(create.end(), {"pipe+", name});
    remove.insert(remove.end(), {"pipe-", name.substr(0, name.find(' '))});
  }
  std::string output = RunTool("zav_client", create);
  EXPECT_EQ(output.find("pipe+ -> 0"), std::string::npos) << output << script->Output();
  output = RunTool("zav_client", remove);
  EXPECT_EQ(output.find("pipe- -> 0"), std::string::npos) << output;
}

// The ordinary user (uid 65534) runs a command; its output.
std::string AsOrdinaryUser(const std::vector<std::string>& command, const std::vector<std::string>& environment = {}) {
  ChildProcess user(kSetpriv, AsUserArguments(65534, command), environment);
  EXPECT_TRUE(user.Wait(WaitLimit()).has_value()) << user.Output();
  return user.Output();
}

// A root the ordinary user may enter and read, as one whose administrator lets
// users' programs reach the system.
void OpenToUsers(const std::filesystem::path& root) {
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
}

// scripts/run started under umask 000, on a root an earlier run left with a
// lock file others could open, which the ordinary user holds a shared flock on:
// it starts all the same, and nothing below the root is writable by others
// (the files only owners open are the administrators group's to write); the
// user can neither replace the service's program or the registry database nor
// open the lock.
TEST(RunScript, UnderAnOpenUmaskNothingBelowTheRootIsWritableByOthers) {
  trovix::test::ScopedSystemRoot root{false};  // scripts/run starts its own event log writer
  OpenToUsers(root.path());
  const auto lock = root.path() / "run" / "system.lock";
  std::filesystem::create_directory(root.path() / "run");
  { std::ofstream made(lock); }
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  ChildProcess holder(kSetpriv, AsUserArguments(65534, {"/usr/bin/flock", "-s", lock.string(), "/bin/sh", "-c",
                                                       "echo holding; exec sleep 600"}));
  ASSERT_TRUE(holder.WaitForOutput("holding", WaitLimit())) << holder.Output();

  const mode_t umask = ::umask(0);
  auto script = RunScript();
  ::umask(umask);
  StopScript stop{*script};
  ASSERT_TRUE(script->WaitForOutput("Trovix runs.", RunScriptLimit())) << script->Output();

  const char* configured = std::getenv("TROVIX_ADMIN_GROUP");
  const group* administrators = ::getgrnam(configured && *configured ? configured : "sudo");
  std::string writable;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root.path(), error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    struct stat info{};
    ASSERT_EQ(::lstat(it->path().c_str(), &info), 0) << it->path();
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) continue;  // sockets are for every user to reach
    const bool groupMayWrite = (info.st_mode & S_IWGRP) && !(administrators && info.st_gid == administrators->gr_gid);
    if ((info.st_mode & S_IWOTH) || groupMayWrite || info.st_uid != ::geteuid())
      writable += it->path().string() + " " + std::to_string(info.st_mode & 07777) + "\n";
  }
  EXPECT_EQ(writable, "");

  const auto service = root.path() / "drive_c" / "Windows" / "System32" / "TrovixService";
  const auto registry = root.path() / "registry" / "registry.db";
  ASSERT_TRUE(std::filesystem::is_regular_file(service));
  ASSERT_TRUE(std::filesystem::is_regular_file(registry));
  // Written into, moved away, or a file put beside it: each would let him swap it.
  const std::string tries = AsOrdinaryUser(
      {"/bin/sh", "-c",
       "for f; do : >>\"$f\" && echo \"wrote $f\"; mv -f \"$f\" \"$f.gone\" && echo \"moved $f\";"
       " : >\"$f.new\" && echo \"planted $f.new\"; done 2>/dev/null; cat \"$0\" >/dev/null 2>&1 && echo \"opened $0\"",
       lock.string(), service.string(), registry.string()});
  EXPECT_EQ(tries, "");
  EXPECT_TRUE(std::filesystem::is_regular_file(service));
  struct stat info{};
  ASSERT_EQ(::stat(lock.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// The ordinary user locks every file of the running system's images, modules,
// driver store, drivers, installation media and System32 he may open, and its
// boards' EEPROMs, as firmly as he may (a record lock over all of it, which
// covers any share mode, and a flock): he opens none of the system's own, and
// boards plugged meanwhile get their driver, ZAVL and the installed module.
TEST(RunScript, AnOrdinaryUsersLocksOnTheImagesKeepNoBoardFromBeingServed) {
  trovix::test::ScopedSystemRoot root{false};  // scripts/run starts its own event log writer
  OpenToUsers(root.path());
  auto script = RunScript();
  StopScript stop{*script};
  ASSERT_TRUE(script->WaitForOutput("Trovix runs.", RunScriptLimit())) << script->Output();
  const auto locker = trovix::test::ProgramForUser(BinDir() / "hold_locks", root.path() / "user-bin", 65534);
  if (locker.program.empty()) GTEST_SKIP() << locker.why;
  // A module installed for ZAVL 3000, which every board of that target starts with.
  const auto drive = root.path() / "drive_c";
  std::filesystem::create_directories(drive / "files");
  std::filesystem::copy_file(BinDir() / "ZCMDS3@0104@0152.zlm", drive / "files" / "ZCMDS3@0104@0152.zlm");
  const std::string installed = RunTool("zav_client", {"open", "\\\\.", "0x40000000", "modinstall", "0",
                                                       "C:\\files\\ZCMDS3@0104@0152.zlm", "0x200", "-"});
  ASSERT_NE(installed.find("modinstall -> 1\n"), std::string::npos) << installed;

  const auto windows = drive / "Windows";
  const std::filesystem::path systemOnly[] = {drive / "Program Files" / "Veltrane Laboratories" / "Trovix" / "Modules",
                                              windows / "Inf", windows / "System32" / "Drivers", drive / "Media"};
  std::vector<std::unique_ptr<ChildProcess>> holders;
  std::string held;
  // What every user may read too: System32 (the co-installer each board's installation copies
  // there among it) and the boards' folder.
  for (const auto& folder : {systemOnly[0], systemOnly[1], systemOnly[2], systemOnly[3], windows / "System32",
                             root.path() / "boards"}) {
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    holders.push_back(std::make_unique<ChildProcess>(
        kSetpriv, AsUserArguments(65534, {locker.program.string(), folder.string()}),
        std::vector<std::string>{locker.libraryPath}));
    ASSERT_TRUE(holders.back()->WaitForOutput("holding", WaitLimit())) << holders.back()->Output();
    held += holders.back()->Output();
  }
  for (size_t folder = 0; folder < std::size(systemOnly); ++folder) {
    EXPECT_EQ(holders[folder]->Output(), "holding 0\n") << systemOnly[folder];
  }

  const std::string eeprom = (root.path() / "boards" / "zav3000-10002.eeprom").string();
  RunTool("zaveeprom", {eeprom, "--serial", "10002", "--model", "ZAV3000/2"});
  struct Case {
    const char* plug;
    const char* board;
  };
  const Case cases[] = {{"pci bus=3 device=2 eeprom=", "\\\\.\\Zav1"}, {"usb port=2", "\\\\.\\Zav2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plug);
    std::string plug = c.plug;
    if (plug.ends_with("eeprom=")) plug += eeprom;
    ASSERT_EQ(PlugFailure(plug), "");
    const std::string output =
        RunTool("zav_client", {"openwait", c.board, "0x20000000", std::to_string(WaitLimit().count())});
    ASSERT_NE(output.find(" -> 0\n"), std::string::npos) << output << script->Output();
    // Served: it runs the ZAVL the service gave it (a USB board opened at once may still be getting it).
    std::string zavl;
    EXPECT_TRUE(WaitUntil([&] { return (zavl = BoardText(c.board, "ZavlName")).rfind("ZAVL3000", 0) == 0; }))
        << zavl << held << RunTool("trovixevents", {});
    std::string modules;
    EXPECT_TRUE(WaitUntil([&] { return (modules = BoardText(c.board, "ModulesInstalled_sys")) == "ZCMDS3"; }))
        << modules << held << RunTool("trovixevents", {});
  }
  EXPECT_EQ(ErrorEvents(), "") << held;
}


// The process that answers on the event log writer's socket of `root`; 0 while none does.
pid_t EventLogWriterProcess(const std::filesystem::path& root) {
  const std::string path = (root / "run" / "eventlog").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return 0;
  path.copy(address.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ucred peer{};
  socklen_t size = sizeof peer;
  const bool answered = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
  if (fd >= 0) ::close(fd);
  return answered ? peer.pid : 0;
}

// The event log writer killed under a running system: scripts/run says so and
// starts it again. An event the ordinary user writes meanwhile is logged or
// reported on his standard error, never lost unseen, and his events are
// logged again once it runs.
TEST(RunScript, AKilledEventLogWriterIsStartedAgain) {
  trovix::test::ScopedSystemRoot root{false};  // scripts/run starts its own event log writer
  OpenToUsers(root.path());
  auto script = RunScript();
  StopScript stop{*script};
  ASSERT_TRUE(script->WaitForOutput("Trovix runs.", RunScriptLimit())) << script->Output();
  const auto writer = trovix::test::ProgramForUser(BinDir() / "eventlog_writer", root.path() / "user-bin", 65534);
  if (writer.program.empty()) GTEST_SKIP() << writer.why;
  std::string output;
  auto write = [&](const std::string& tag) {
    ChildProcess user(kSetpriv, AsUserArguments(65534, {writer.program.string(), "His", "1", tag}),
                      {writer.libraryPath});
    const auto status = user.Wait(WaitLimit());
    output = user.Output();
    return status.value_or(-1);
  };
  auto logged = [](const std::string& tag) {
    const auto entries = trovix::platform::ReadEventLog();
    return std::any_of(entries.begin(), entries.end(),
                       [&](const auto& entry) { return !entry.strings.empty() && entry.strings[0] == tag; });
  };

  const pid_t killed = EventLogWriterProcess(root.path());
  ASSERT_GT(killed, 0);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  if (write("meanwhile") == 0) {
    EXPECT_TRUE(logged("meanwhile"));
  } else {
    EXPECT_NE(output.find("trovix: event not "), std::string::npos) << output;
    EXPECT_NE(output.find("Application Error His 0xE3000001: meanwhile | 0\n"), std::string::npos) << output;
  }
  EXPECT_TRUE(WaitUntil([&] {
    const pid_t now = EventLogWriterProcess(root.path());
    return now > 0 && now != killed;
  })) << script->Output();
  EXPECT_EQ(write("after"), 0) << output << script->Output();
  EXPECT_TRUE(logged("after"));
  EXPECT_TRUE(script->Running()) << script->Output();
  EXPECT_NE(script->Output().find("run: the event log writer (trovixeventd) ended (status 137); starting it again"),
            std::string::npos)
      << script->Output();
}

// A writer that cannot start again (its socket's place taken by a folder) ends
// the system, with why.
TEST(RunScript, AnEventLogWriterThatDoesNotStartAgainStopsTheSystem) {
  trovix::test::ScopedSystemRoot root{false};  // scripts/run starts its own event log writer
  auto script = RunScript();
  StopScript stop{*script};
  ASSERT_TRUE(script->WaitForOutput("Trovix runs.", RunScriptLimit())) << script->Output();
  const pid_t writer = EventLogWriterProcess(root.path());
  ASSERT_GT(writer, 0);
  const auto socket = root.path() / "run" / "eventlog";
  ASSERT_TRUE(std::filesystem::remove(socket));
  ASSERT_TRUE(std::filesystem::create_directory(socket));
  ASSERT_EQ(::kill(writer, SIGKILL), 0);
  EXPECT_EQ(script->Wait(RunScriptLimit()), 1) << script->Output();
  EXPECT_NE(script->Output().find("run: the event log writer (trovixeventd) ended and did not start again; the "
                                  "system stops"),
            std::string::npos)
      << script->Output();
  EXPECT_NE(script->Output().find("run: stopped"), std::string::npos) << script->Output();
}

// The script says it runs, and that it serves the board it plugged.
::testing::AssertionResult RunsAndServes(ChildProcess& script, const std::string& name) {
  if (script.WaitForOutput("Trovix runs.", RunScriptLimit()) &&
      script.WaitForOutput("served as \\\\.\\" + name + ";", WaitLimit())) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << script.Output();
}

::testing::AssertionResult RunsAndServesZav0(ChildProcess& script) {
  if (script.WaitForOutput("Trovix runs.", RunScriptLimit()) &&
      script.WaitForOutput("served as \\\\.\\Zav0", WaitLimit())) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << script.Output();
}

// What a user sets up on the board scripts/run plugs: the FFT example registers
// ZCMDS3 and puts it on the board's start list, a pipe is defined on the board,
// disk logging is switched off, and the board gets a name of its own. Checked
// on the board under that name: all of it is there.
void SetUpBoardAndServer(const std::filesystem::path& root, const std::string& name) {
  std::filesystem::copy_file(BinDir() / "ZCMDS3@0104@0152.zlm", root / "drive_c" / "ZCMDS3@0104@0152.zlm");
  ChildProcess fft((BinDir() / "example_fft").string(), {});
  ASSERT_EQ(fft.Wait(WaitLimit() * 2), 0) << fft.Output();
  const std::string pipe = RunTool("zav_client", {"pipe+", "\\\\.\\Zav0\\Cp7Out [type=word maxsize=65536]"});
  ASSERT_NE(pipe.find("pipe+ -> 1"), std::string::npos) << pipe;
  const std::string server = "HKLM\\Software\\Veltrane Laboratories\\Trovix\\Server";
  RunTool("trovixreg", {"add", server + "\\DiskLog", "Permissions", "REG_DWORD", "0"});
  RunTool("trovixreg", {"add", "HKLM\\Software\\Veltrane Laboratories\\Zavs\\Z10001", "ZavName", "REG_SZ", name});
}

void ExpectBoardAndServerAsSetUp(const std::string& name) {
  const std::string board = "\\\\.\\" + name;
  std::string output = RunTool("zav_client", {"openwait", board, "0x20000000", std::to_string(WaitLimit().count())});
  ASSERT_NE(output.find(" -> 0\n"), std::string::npos) << output;
  output = RunTool("zav_client", {"open", "\\\\.", "0x20000000", "query", "0", "28", "256", "1",
                                  "ModulesInstalled_sys [os=ZAVL3000]", "qint32", "0", "DiskLogEnabled"});
  EXPECT_NE(output.find("ModulesInstalled_sys [os=ZAVL3000] -> 1\n  = ZAVL|ZCMDS3||\n"), std::string::npos)
      << output;
  EXPECT_NE(output.find("qint32 0 -> 1\n"), std::string::npos) << output;
  output = RunTool("zav_client", {"open", board, "0x20000000", "query", "0", "28", "1024", "7", "PipeEnumerate"});
  EXPECT_NE(output.find("Cp7Out"), std::string::npos) << output;
  // The board started with its list: ZCMDS3 is loaded on it.
  std::string modules;
  EXPECT_TRUE(WaitUntil([&] { return (modules = BoardText(board, "ModulesInstalled_sys")) == "ZCMDS3"; })) << modules;
}

// Later runs on the root: one of the same build starts the installation it
// holds as it is; one of a newer build (other media than those the root records)
// installs over it; one after an installation that ended halfway (killed once it
// had removed the earlier one) installs again. Every time what the user set up on
// the first is all there, and the run waits for the board under the name the
// user gave it.
TEST(RunScript, LaterRunsKeepWhatTheUserSetUpAndInstallOnlyANewerBuild) {
  trovix::test::ScopedSystemRoot root{false};  // scripts/run starts its own event log writer
  {
    auto first = RunScript();
    StopScript stop{*first};
    ASSERT_TRUE(RunsAndServesZav0(*first));
    ASSERT_NO_FATAL_FAILURE(SetUpBoardAndServer(root.path(), "Lab0"));
  }
  auto installations = [&] {
    std::ifstream log(root.path() / "logs" / "setup.log");
    const std::string setup{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
    size_t count = 0;
    for (size_t at = setup.find("installer: installed"); at != std::string::npos;
         at = setup.find("installer: installed", at + 1)) {
      ++count;
    }
    return count;
  };
  struct Case {
    const char* build;
    size_t installations;  // so far
  };
  for (const Case& c : {Case{"the same build", 1}, Case{"a newer build", 2}, Case{"after a halfway installation", 3}}) {
    SCOPED_TRACE(c.build);
    if (c.installations == 2) std::ofstream(root.path() / "installed-media.sha256") << "an older build's media\n";
    auto later = RunScript();
    StopScript stop{*later};
    ASSERT_TRUE(RunsAndServes(*later, "Lab0"));
    ExpectBoardAndServerAsSetUp("Lab0");
    EXPECT_EQ(installations(), c.installations);
    if (c.installations == 2) {
      ChildProcess setup((root.path() / "drive_c" / "Media" / "Setup").string(), {},
                         {"TROVIX_TEST_INSTALLER_STOP_AT=removed"});
      EXPECT_NE(setup.Wait(WaitLimit() * 2), 0) << setup.Output();
      ASSERT_TRUE(std::filesystem::exists(root.path() / "installer-kept-settings"));
    }
  }
}

// Setup run again over the running system, as an upgrade runs it, while a
// program uses the board: the board is served after it without a replug, stays
// on its bus throughout, and what the user set up stays.
TEST(RunScript, SetupOverTheRunningSystemServesItsBoardAgainWithWhatTheUserSetUp) {
  trovix::test::ScopedSystemRoot root{false};  // scripts/run starts its own event log writer
  auto script = RunScript();
  StopScript stop{*script};
  ASSERT_TRUE(RunsAndServesZav0(*script));
  ASSERT_NO_FATAL_FAILURE(SetUpBoardAndServer(root.path(), "Lab"));
  // A USB board beside it.
  ASSERT_EQ(PlugFailure("usb port=2"), "");
  std::string output =
      RunTool("zav_client", {"openwait", "\\\\.\\Zav1", "0x20000000", std::to_string(WaitLimit().count())});
  ASSERT_NE(output.find(" -> 0\n"), std::string::npos) << output;
  // A console reader on the board while Setup runs.
  ChildProcess reader((BinDir() / "zav_client").string(),
                      {"open", "\\\\.\\Zav0\\$SysOut", "0x80000000", "readwait", "0", "1", "4096",
                       std::to_string(WaitLimit().count())});
  ASSERT_TRUE(reader.WaitForOutput("open \\\\.\\Zav0\\$SysOut -> 0", WaitLimit())) << reader.Output();

  ChildProcess setup((root.path() / "drive_c" / "Media" / "Setup").string(), {});
  ASSERT_EQ(setup.Wait(WaitLimit() * 2), 0) << setup.Output() << RunTool("trovixevents", {}) << script->Output();
  EXPECT_NE(setup.Output().find("installer: installed"), std::string::npos) << setup.Output();

  ExpectBoardAndServerAsSetUp("Lab");
  const std::string line = ";after setup";
  output =
      RunTool("zav_client", {"open", "\\\\.\\Lab\\$SysOut", "0x80000000", "open", "\\\\.\\Lab\\$SysIn",
                             "0x40000000", "writeline", "1", line, "readwait", "0", std::to_string(line.size() + 2),
                             "4096", std::to_string(WaitLimit().count())});
  EXPECT_NE(output.find("readwait " + line + "||"), std::string::npos) << output;
  const std::string listed = RunTool("simboard", {"list"});
  EXPECT_NE(listed.find("PCI\\VEN_10B5&DEV_9054&SUBSYS_"), std::string::npos) << listed;
  EXPECT_NE(listed.find("\tstarted\t"), std::string::npos) << listed;
  // The USB board is served again too.
  output = RunTool("zav_client", {"openwait", "\\\\.\\Zav1", "0x20000000", std::to_string(WaitLimit().count())});
  EXPECT_NE(output.find(" -> 0\n"), std::string::npos) << output;
  EXPECT_NE(listed.find("USB\\VID_0525&PID_3380\\"), std::string::npos) << listed;
}

// The shares of the data folders, by remark: name and folder.
std::map<std::string, std::string> DiskShares(const std::string& remark) {
  std::map<std::string, std::string> shares;
  const std::string values =
      RunTool("trovixreg", {"query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares"});
  std::istringstream lines(values);
  for (std::string line; std::getline(lines, line);) {
    const size_t path = line.find("Path="), mark = line.find("Remark=" + remark + "\\0");
    if (line.rfind("    ", 0) != 0 || path == std::string::npos || mark == std::string::npos) continue;
    const size_t end = line.find("\\0", path);
    shares[line.substr(4, line.find("    ", 4) - 4)] = line.substr(path + 5, end - path - 5);
  }
  return shares;
}

// A root on which an earlier run shared the data folders under the unnumbered
// names and the control application under its own: the run leaves one share a
// folder, under the control application's names, and the control application
// started on it (no page visited) keeps them as they are.
TEST(RunScript, DataFolderSharesHaveTheNamesTheControlApplicationKeeps) {
  trovix::test::ScopedSystemRoot root{false};  // scripts/run starts its own event log writer
  const std::string shares = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares";
  for (const auto& [name, folder, remark] :
       {std::tuple{"TrovixDataL", "DiskLog", "Logging"}, std::tuple{"TrovixDataL0", "DiskLog", "Logging"},
        std::tuple{"TrovixDataF", "DiskFeed", "Feeding"}}) {
    RunTool("trovixreg", {"add", shares, name, "REG_MULTI_SZ",
                          std::string("CSCFlags=0\\0MaxUses=4294967295\\0Path=C:\\Trovix Data\\") + folder +
                              "\\0Permissions=0\\0Remark=Trovix:Disk " + remark + "\\0Type=0"});
  }
  ASSERT_EQ(DiskShares("Trovix:Disk Logging").size(), 2u);
  auto script = RunScript();
  StopScript stop{*script};
  ASSERT_TRUE(script->WaitForOutput("Trovix runs.", RunScriptLimit())) << script->Output();
  const std::map<std::string, std::string> logging{{"TrovixDataL0", "C:\\Trovix Data\\DiskLog"}};
  const std::map<std::string, std::string> feeding{{"TrovixDataF0", "C:\\Trovix Data\\DiskFeed"}};
  EXPECT_EQ(DiskShares("Trovix:Disk Logging"), logging);
  EXPECT_EQ(DiskShares("Trovix:Disk Feeding"), feeding);

  const std::string tree = (root.path() / "tree.sock").string();
  ChildProcess app((BinDir() / "TrovixControlApplication").string(), {},
                   {"QT_QPA_PLATFORM=offscreen", "TROVIX_WINDOW_TREE_SOCKET=" + tree, "TROVIX_CONTROL_TIMER_MS=100"});
  // It has shown the service's state, and loaded the disk I/O settings with it.
  EXPECT_TRUE(WaitUntil([&] {
    const auto windows = trovix::test::WindowTreeDump(tree);
    const auto status = windows ? trovix::test::WindowTreeFind(*windows, "LbStatus") : std::nullopt;
    return status && (*status)["caption"].toString().endsWith(" Service running.");
  })) << app.Output();
  EXPECT_EQ(DiskShares("Trovix:Disk Logging"), logging);
  EXPECT_EQ(DiskShares("Trovix:Disk Feeding"), feeding);
  const std::string answer = RunTool("zav_client", {"open", "\\\\.", "0x20000000", "query", "0", "28", "256", "1",
                                                    "ZavDiskIoShare [type=feed] [mode=read]"});
  EXPECT_NE(answer.find("= TrovixDataF0"), std::string::npos) << answer;
}

// scripts/run names the administrators group once, and the root keeps it: a
// member who is not root changes the server's settings with trovixreg and no
// variable; a user outside the group may not.
TEST(RunScript, TheRootsAdministratorsGroupServesEveryProgramWithoutTheVariable) {
  trovix::test::ScopedSystemRoot root{false};  // scripts/run starts its own event log writer
  OpenToUsers(root.path());
  const group* members = getgrgid(65534);
  ASSERT_NE(members, nullptr);
  std::vector<std::string> environment = trovix::e2e::RunScriptEnvironment();
  environment.push_back(std::string("TROVIX_ADMIN_GROUP=") + members->gr_name);
  ChildProcess script("/bin/bash", {(SourceDir() / "scripts" / "run").string()}, environment);
  StopScript stop{script};
  ASSERT_TRUE(script.WaitForOutput("Trovix runs.", RunScriptLimit())) << script.Output();
  const auto trovixreg = trovix::test::ProgramForUser(BinDir() / "trovixreg", root.path() / "user-bin", 65534);
  if (trovixreg.program.empty()) GTEST_SKIP() << trovixreg.why;
  const std::string key = "HKLM\\Software\\Veltrane Laboratories\\Trovix\\Server\\Control";
  auto add = [&](const std::string& gid, const char* value) {
    ChildProcess user(trovix::test::kSetpriv,
                      {"--reuid=65534", "--regid=" + gid, "--clear-groups", "--", trovixreg.program.string(), "add",
                       key, "Permissions", "REG_DWORD", value},
                      {trovixreg.libraryPath, "TROVIX_ADMIN_GROUP="});
    user.Wait(WaitLimit());
    return user.Output();
  };
  const std::string member = add("65534", "2");
  EXPECT_EQ(member.find("denied"), std::string::npos) << member;
  const std::string outsider = add("1", "0");
  EXPECT_NE(outsider.find("Access is denied"), std::string::npos) << outsider;
  EXPECT_NE(RunTool("trovixreg", {"query", key, "Permissions"}).find("REG_DWORD    0x2"), std::string::npos)
      << RunTool("trovixreg", {"query", key, "Permissions"});
}

}  // namespace
