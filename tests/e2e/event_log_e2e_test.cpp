// An ordinary local user (uid 65534) against the event logs of a running
// system: he writes events through the system's writer only, in any source's
// name and as many as he likes, and neither what he writes nor what he plants
// makes a root process load his code, write through his links, hang on his
// FIFOs or stall on a log he made large.
#include "running_system.h"

#include <platform/eventlog.h>
#include <platform/kernel.h>
#include <platform/root.h>

#include <gtest/gtest.h>
#include <testsupport/other_user.h>
#include <testsupport/slowdown.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <sys/stat.h>

namespace {

using trovix::e2e::RunningSystem;
using trovix::e2e::WaitLimit;
using trovix::test::BinDir;
using trovix::test::ChildProcess;
using namespace trovix::platform;

constexpr size_t kMaxLogBytes = 512 * 1024;

class EventLogUser : public ::testing::Test {
 protected:
  EventLogUser() : system_(false) {}

  void SetUp() override {
    ASSERT_TRUE(system_.ok()) << system_.error();
    namespace fs = std::filesystem;
    fs::permissions(system_.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    writer_ = trovix::test::ProgramForUser(BinDir() / "eventlog_writer", system_.root() / "user-bin", 65534);
    if (writer_.program.empty()) GTEST_SKIP() << writer_.why;
  }

  // A command of the user's, through the shell; its output and exit status.
  std::string AsUser(const std::string& program, const std::vector<std::string>& args, int* status) const {
    std::vector<std::string> command{program};
    command.insert(command.end(), args.begin(), args.end());
    ChildProcess child(trovix::test::kSetpriv, trovix::test::AsUserArguments(65534, command), {writer_.libraryPath});
    // The flood's thousands of events take a while on a loaded machine: the wait bounds a hang only.
    const auto exit = child.Wait(4 * WaitLimit());
    *status = exit.value_or(-1);
    return child.Output();
  }

  trovix::test::ProgramCopy writer_;
  RunningSystem system_;
};

// He can put nothing in the log folder (no link, no FIFO, no file) and can
// neither write a log nor take one's name.
TEST_F(EventLogUser, PlantsNothingInTheLogFolder) {
  const std::string folder = EventLogFile().parent_path().string();
  int status = -1;
  const std::string output = AsUser(
      "/bin/sh",
      {"-c", "cd '" + folder + "' || exit 9; for step in 'ln -s /etc/shadow System.evt.new' 'mkfifo fifo.evt' "
             "': > mine.evt' ': >> Application.evt' 'mv Application.evt old.evt'; do "
             "if sh -c \"$step\" 2>/dev/null; then echo \"done: $step\"; fi; done; echo tried"},
      &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("tried"), std::string::npos) << output;
  EXPECT_EQ(output.find("done:"), std::string::npos) << output;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Application.evt", "System.evt"}));
}

// His events in the name of his own library's path, and of a library in the
// programs' folder by its plain name: the administrator's viewer shows them
// and loads nothing.
TEST_F(EventLogUser, AnEventNamingALibraryLoadsNothing) {
  const auto library = system_.root() / "user-bin" / "libmine.so";
  std::filesystem::copy_file(BinDir() / "libeventlog_planted.so", library);
  const std::vector<std::string> sources{library.string(), "eventlog_planted"};
  for (const auto& source : sources) {
    int status = -1;
    const std::string output = AsUser(writer_.program.string(), {source, "1", "his"}, &status);
    ASSERT_EQ(status, 0) << output;
  }
  ChildProcess viewer((BinDir() / "trovixevents").string(), {});
  ASSERT_EQ(viewer.Wait(WaitLimit()), 0) << viewer.Output();
  for (const auto& source : sources)
    EXPECT_NE(viewer.Output().find("from source " + source + " cannot be found"), std::string::npos)
        << viewer.Output();
  EXPECT_FALSE(std::filesystem::exists(system_.root() / "planted-library-ran"));
}

// What he writes reaches the administrator's terminal as text only: a source
// with a control character is refused (it is a registry key's name), and every
// other field's control characters show escaped, in the viewer and in the
// line of an event not logged.
TEST_F(EventLogUser, ControlCharactersReachNoTerminal) {
  const std::string forged =
      "x\n999 2026-12-17 07:00:00 Error Service Control Manager 0xC0001B7A 0 pid 1: The TrovixService service "
      "terminated unexpectedly.";
  const struct {
    std::string source;
    std::string shown;  // in the refused event's line
  } refused[] = {
      {forged, "Application Error x\\x0a999 2026-12-17"},
      {"\x1b[2Jcleared", "Application Error \\x1b[2Jcleared 0xE3000001"},
      {"\x1b]0;owned\x07title", "Application Error \\x1b]0;owned\\x07title 0xE3000001"},
      // C1, as a byte of its own and in UTF-8 (CSI, OSC, NEL)
      {"\x9b" "2Jcleared", "Application Error \\x9b2Jcleared 0xE3000001"},
      {"\xc2\x9b" "2J\xc2\x9d" "0;owned\xc2\x85line",
       "Application Error \\xc2\\x9b2J\\xc2\\x9d0;owned\\xc2\\x85line 0xE3000001"},
  };
  for (const auto& c : refused) {
    int status = -1;
    const std::string output = AsUser(writer_.program.string(), {c.source, "1", "his"}, &status);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("trovix: event not logged (error 87): " + c.shown), std::string::npos) << output;
    EXPECT_EQ(output.find_first_of("\x1b\x07\x9b\x9d\x85"), std::string::npos) << output;
    EXPECT_EQ(output.find("\n999 "), std::string::npos) << output;
  }
  int status = -1;
  const std::string output = AsUser(writer_.program.string(),
                                     {"His\xc3\xa9", "2", "\x1b[2J\x1b]0;owned\x07\ttab\x9b" "1m\xc2\x9d" "2;t\xe2\x82\xac"},
                                     &status);
  ASSERT_EQ(status, 0) << output;

  ChildProcess viewer((BinDir() / "trovixevents").string(), {});
  ASSERT_EQ(viewer.Wait(WaitLimit()), 0) << viewer.Output();
  const std::string shown = viewer.Output();
  // Other UTF-8 characters (an e acute, the euro sign) stay as they are.
  EXPECT_NE(shown.find(" His\xc3\xa9 0xE3000001 0 pid "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" | \\x1b[2J\\x1b]0;owned\\x07\\x09tab\\x9b1m\\xc2\\x9d2;t\xe2\x82\xac | 0\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find_first_of(std::string("\x1b\x07\t\r\0\x9b\x9d", 7)), std::string::npos) << shown;
  for (const auto& entry : ReadEventLog())
    EXPECT_EQ(std::count_if(entry.source.begin(), entry.source.end(), [](char c) { return c == '\n' || c == 27; }),
              0);
}

// However many events he writes, the log keeps within its size, and the
// owner's events and the service manager's answers meanwhile are taken within
// the callers' bound (TROVIX_EVENTLOG_WAIT_MS, 2 s unless set).
TEST_F(EventLogUser, AFloodOfEventsKeepsTheLogWithinItsSize) {
  // The writer takes an event in milliseconds, but a sanitized writer that shares two cores
  // with other tests' systems may wait for a processor longer than the callers' 2 s: their
  // bound (this process's and the flood's, which inherits it) grows with the declared slowdown.
  setenv("TROVIX_EVENTLOG_WAIT_MS", std::to_string(2000 * trovix::test::Slowdown()).c_str(), 1);
  int status = -1;
  std::string output;
  std::thread flood([&] { output = AsUser(writer_.program.string(), {"TrovixService", "9000", "flood"}, &status); });
  HANDLE source = RegisterEventSourceA(nullptr, "TrovixService");
  ASSERT_NE(source, nullptr);
  LPCSTR strings[] = {"owner", ""};
  for (DWORD id = 1; id <= 200; ++id) {
    EXPECT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, id, nullptr, 2, 0, strings, nullptr))
        << id << ": " << GetLastError();
    if (id % 50 == 0) {
      EXPECT_EQ(system_.ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
    }
  }
  flood.join();
  EXPECT_EQ(status, 0) << output;
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 201, nullptr, 2, 0, strings, nullptr));
  DeregisterEventSource(source);
  EXPECT_LE(std::filesystem::file_size(EventLogFile()), kMaxLogBytes);
  const auto entries = ReadEventLog();
  ASSERT_GT(entries.size(), 1000u);
  EXPECT_GT(entries.front().recordNumber, 1u);  // the oldest went
  EXPECT_EQ(entries.back().eventId, 201u);
  for (size_t i = 1; i < entries.size(); ++i) EXPECT_EQ(entries[i].recordNumber, entries[i - 1].recordNumber + 1);
}

// A flood of his connections that send nothing costs the writer little, and
// the owner's events and the service manager's answers meanwhile each come
// within half a second: the system writes through a socket of its own.
TEST_F(EventLogUser, AConnectFloodHoldsUpNoneOfTheOwnersEvents) {
  const auto room = std::chrono::milliseconds(500 * trovix::test::Slowdown());
  setenv("TROVIX_EVENTLOG_WAIT_MS", std::to_string(room.count()).c_str(), 1);
  const std::string socket = (RunFolder() / "eventlog").string();
  int status = -1;
  std::string output;
  std::thread flood([&] { output = AsUser(writer_.program.string(), {"--connect-flood", socket, "3000"}, &status); });
  HANDLE source = RegisterEventSourceA(nullptr, "TrovixService");
  ASSERT_NE(source, nullptr);
  LPCSTR strings[] = {"owner", ""};
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the flood under way
  auto slowest = std::chrono::steady_clock::duration{};
  for (DWORD id = 1; id <= 40; ++id) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, id, nullptr, 2, 0, strings, nullptr))
        << id << ": " << GetLastError();
    if (id % 10 == 0) { EXPECT_EQ(system_.ServiceState(), static_cast<DWORD>(SERVICE_STOPPED)); }
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  flood.join();
  unsetenv("TROVIX_EVENTLOG_WAIT_MS");
  DeregisterEventSource(source);
  EXPECT_EQ(status, 0) << output;
  EXPECT_LE(slowest, room) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
  const auto entries = ReadEventLog();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const auto& entry) { return !entry.strings.empty() && entry.strings[0] == "owner"; }),
            40);
}

}  // namespace
