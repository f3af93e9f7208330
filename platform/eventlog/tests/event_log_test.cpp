#include <platform/eventlog.h>
#include <platform/kernel.h>
#include <platform/registry.h>
#include <testsupport/child_process.h>
#include <testsupport/slowdown.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>
#include <filesystem>
#include <fcntl.h>
#include <csignal>
#include <iterator>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace trovix::platform;
using trovix::test::BinDir;
using trovix::test::ChildProcess;

const std::string kMessageLibrary = (BinDir() / "libeventlog_test_messages.so").string();

TEST(EventLog, EntriesKeepEverythingReported) {
  trovix::test::ScopedSystemRoot root;
  HANDLE source = RegisterEventSourceA(nullptr, "TestService");
  ASSERT_NE(source, nullptr);
  LPCSTR strings[] = {"Zav0", "", "third"};
  BYTE data[] = {1, 2, 0xFE};
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_WARNING_TYPE, 7, 0xA3000102, nullptr, 3, sizeof data, strings, data));
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_SUCCESS, 0, 0x23000200, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_TRUE(DeregisterEventSource(source));

  auto entries = ReadEventLog();
  ASSERT_EQ(entries.size(), 2u);
  const EventLogEntry& first = entries[0];
  EXPECT_EQ(first.recordNumber, 1u);
  EXPECT_EQ(first.eventType, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(first.category, 7);
  EXPECT_EQ(first.eventId, 0xA3000102u);
  EXPECT_EQ(first.source, "TestService");
  EXPECT_EQ(first.processId, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(first.strings, (std::vector<std::string>{"Zav0", "", "third"}));
  EXPECT_EQ(first.data, (std::vector<uint8_t>{1, 2, 0xFE}));
  EXPECT_LE(first.timeGenerated, first.timeWritten);
  EXPECT_EQ(entries[1].recordNumber, 2u);
  EXPECT_TRUE(entries[1].strings.empty());
  EXPECT_TRUE(std::filesystem::exists(root.path() / "eventlog"));
}

TEST(EventLog, BadCallsFailWithTheirCodes) {
  trovix::test::ScopedSystemRoot root;
  SetLastError(0);
  EXPECT_EQ(RegisterEventSourceA(nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegisterEventSourceA("\\\\ELSEWHERE", "TestService"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));

  HANDLE source = RegisterEventSourceA(".", "TestService");
  ASSERT_NE(source, nullptr);
  LPCSTR strings[] = {"a"};
  struct Case {
    const char* name;
    HANDLE handle;
    WORD type;
    WORD count;
    LPCSTR* strings;
    DWORD error;
  } cases[] = {
      {"unknown type", source, 3, 1, strings, ERROR_INVALID_PARAMETER},
      {"strings missing", source, EVENTLOG_ERROR_TYPE, 1, nullptr, ERROR_INVALID_PARAMETER},
      {"not a source", reinterpret_cast<HANDLE>(0x77), EVENTLOG_ERROR_TYPE, 1, strings, ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(ReportEventA(c.handle, c.type, 0, 1, nullptr, c.count, 0, c.strings, nullptr)) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  EXPECT_TRUE(DeregisterEventSource(source));
  EXPECT_FALSE(DeregisterEventSource(source));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(ReadEventLog().empty());
}

// Events are written by whoever runs into trouble, an ordinary user included,
// to a log that another user made.
TEST(EventLog, AnyLocalUserWritesEvents) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a step as another user";
  trovix::test::ScopedSystemRoot root;
  std::filesystem::permissions(root.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  auto writeAs = [](uid_t user, DWORD id) {
    pid_t pid = fork();
    if (pid == 0) {
      if (user != 0 && (setgid(user) != 0 || setuid(user) != 0)) _exit(2);
      HANDLE source = RegisterEventSourceA(nullptr, "TestService");
      LPCSTR strings[] = {"from a user"};
      _exit(source && ReportEventA(source, EVENTLOG_WARNING_TYPE, 0, id, nullptr, 1, 0, strings, nullptr) ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(writeAs(0, 1), 0);
  EXPECT_EQ(writeAs(65534, 2), 0);
  auto entries = ReadEventLog();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].eventId, 2u);
}

// Every user may open a log and lock it: another process that keeps its lock,
// of either kind, neither holds up the events written meanwhile nor loses
// them, and they keep their order and numbers.
TEST(EventLog, ALogHeldLockedDelaysAndLosesNoEvent) {
  for (const int operation : {LOCK_EX, LOCK_SH}) {
    SCOPED_TRACE(operation == LOCK_EX ? "exclusive lock" : "shared lock");
    trovix::test::ScopedSystemRoot root;
    HANDLE source = RegisterEventSourceA(nullptr, "TestService");
    LPCSTR strings[] = {"held"};
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
      const int fd = open(EventLogFile().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || flock(fd, operation) != 0) _exit(1);
      if (write(ready[1], "h", 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char held = 0;
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    close(ready[0]);

    // Written from several threads at once, as the service does, and by two
    // other processes alongside.
    constexpr DWORD kThreads = 4, kEach = 5, kCount = kThreads * kEach;
    constexpr int kPerProcess = 50;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<ChildProcess>> processes;
    for (const char* tag : {"first", "second"})
      processes.push_back(std::make_unique<ChildProcess>((BinDir() / "eventlog_writer").string(),
                                                         std::vector<std::string>{"TestService",
                                                                                  std::to_string(kPerProcess), tag}));
    std::vector<std::thread> writers;
    for (DWORD t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (DWORD id = 1 + t * kEach; id <= (t + 1) * kEach; ++id)
          EXPECT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, id, nullptr, 1, 0, strings, nullptr)) << id;
      });
    }
    for (auto& writer : writers) writer.join();
    for (auto& process : processes) EXPECT_EQ(process->Wait(std::chrono::seconds(60)), 0) << process->Output();
    EXPECT_EQ(ReadEventLog().size(), 1 + kCount + 2 * kPerProcess);
    const auto took = std::chrono::steady_clock::now() - start;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_LT(took, std::chrono::seconds(1) * trovix::test::Slowdown());

    // Once it is let go, writers lock the log again and number on.
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, kCount + 1, nullptr, 1, 0, strings, nullptr));
    auto entries = ReadEventLog();
    ASSERT_EQ(entries.size(), kCount + 2 + 2 * kPerProcess);
    std::set<DWORD> ids;
    std::map<std::string, int> next;
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& entry = entries[i];
      EXPECT_EQ(entry.recordNumber, i + 1);
      if (entry.strings.size() == 1) {
        ids.insert(entry.eventId);
      } else {
        ASSERT_EQ(entry.strings.size(), 2u);
        EXPECT_EQ(entry.strings[1], std::to_string(next[entry.strings[0]]++));  // each process's in its order
      }
    }
    EXPECT_EQ(ids.size(), kCount + 2);
    EXPECT_EQ(next["first"], kPerProcess);
    EXPECT_EQ(next["second"], kPerProcess);
    EXPECT_EQ(entries.back().eventId, kCount + 1);
    DeregisterEventSource(source);
  }
}

// A writer that died mid-record leaves a torn one behind. Nobody cuts it (it
// may as well be another writer's record on its way), so readers skip it and
// every record written after it reads back, the lock free or held.
TEST(EventLog, TornRecordsAreSkippedAndHideNoLaterRecord) {
  struct Case {
    const char* name;
    bool wholeButTheEnd;  // else some text
    bool lockHeld;
  } cases[] = {
      {"text", false, false},
      {"a record but its last bytes, lock free", true, false},
      {"a record but its last bytes, lock held", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trovix::test::ScopedSystemRoot root;
    HANDLE source = RegisterEventSourceA(nullptr, "TestService");
    LPCSTR strings[] = {"same"};
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
    std::string image;
    {
      std::ifstream file(EventLogFile(), std::ios::binary);
      image.assign(std::istreambuf_iterator<char>(file), {});
    }
    {
      // Cut four bytes short, the torn record ends where the next one's length
      // would complete it, were the next one written straight after it.
      std::ofstream tail(EventLogFile(), std::ios::app | std::ios::binary);
      tail << (c.wholeButTheEnd ? image.substr(0, image.size() - 4) : std::string("half a record"));
    }
    ASSERT_EQ(ReadEventLog().size(), 1u);
    const int holder = open(EventLogFile().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    if (c.lockHeld) {
      ASSERT_EQ(flock(holder, LOCK_EX), 0);
    }
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 2, nullptr, 1, 0, strings, nullptr));
    close(holder);
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 3, nullptr, 1, 0, strings, nullptr));
    auto entries = ReadEventLog();
    ASSERT_EQ(entries.size(), 3u);
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].eventId, i + 1);
      EXPECT_EQ(entries[i].recordNumber, i + 1);
    }
    DeregisterEventSource(source);
  }
}

TEST(EventLog, TwoProcessesWriteInOrderAndTheViewerFormatsThem) {
  trovix::test::ScopedSystemRoot root;
  constexpr int kCount = 150;
  ChildProcess first((BinDir() / "eventlog_writer").string(), {"TestService", std::to_string(kCount), "first"});
  ChildProcess second((BinDir() / "eventlog_writer").string(), {"TestService", std::to_string(kCount), "second"});
  ASSERT_EQ(first.Wait(std::chrono::seconds(60)), 0) << first.Output();
  ASSERT_EQ(second.Wait(std::chrono::seconds(60)), 0) << second.Output();

  auto entries = ReadEventLog();
  ASSERT_EQ(entries.size(), 2u * kCount);
  std::map<std::string, int> next;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    EXPECT_EQ(entry.recordNumber, i + 1);
    ASSERT_EQ(entry.strings.size(), 2u);
    // Each writer's entries appear in the order it wrote them.
    EXPECT_EQ(entry.strings[1], std::to_string(next[entry.strings[0]]++));
  }
  EXPECT_EQ(next["first"], kCount);
  EXPECT_EQ(next["second"], kCount);

  ChildProcess viewer((BinDir() / "trovixevents").string(), {"--messages", "TestService=" + kMessageLibrary});
  ASSERT_EQ(viewer.Wait(std::chrono::seconds(60)), 0) << viewer.Output();
  std::string output = viewer.Output();
  EXPECT_NE(output.find(" Error TestService 0xE3000001 0 pid "), std::string::npos) << output.substr(0, 500);
  EXPECT_NE(output.find(": TestService error: first; last error from the system - 0\n"), std::string::npos);
  EXPECT_NE(output.find(": TestService Information: second 149\n"), std::string::npos);
  size_t lines = std::count(output.begin(), output.end(), '\n');
  EXPECT_EQ(lines, 2u * kCount);

  // Without its message file the viewer still shows the strings.
  ChildProcess bare((BinDir() / "trovixevents").string(), {"--source", "TestService"});
  ASSERT_EQ(bare.Wait(std::chrono::seconds(60)), 0);
  EXPECT_NE(bare.Output().find("The description for Event ID 1 from source TestService cannot be found. The "
                               "following information was included with the event: | first | 0\n"),
            std::string::npos)
      << bare.Output().substr(0, 500);
}

TEST(EventLog, DescriptionsUseTheSourceTable) {
  trovix::test::ScopedSystemRoot root;
  const TrovixMessageTable* table = MessageTableFromFile(kMessageLibrary);
  ASSERT_NE(table, nullptr);
  RegisterEventSourceMessageTable("TestService", table);
  EXPECT_EQ(EventSourceMessageTable("testservice"), table);
  EventLogEntry entry;
  entry.eventId = 0xE3000001;
  entry.source = "TestService";
  entry.strings = {"driver open"};
  // A missing second insert shows as empty.
  EXPECT_EQ(EventDescription(entry, table), "TestService error: driver open; last error from the system - \r\n");
  RegisterEventSourceMessageTable("TestService", nullptr);
}

// scmd's record of a shutdown request: the system's own source, in the System log.
TEST(EventLog, ShutdownRecordsOfUser32HaveTheirText) {
  trovix::test::ScopedSystemRoot root;
  HANDLE source = RegisterEventSourceA(nullptr, "User32");
  ASSERT_NE(source, nullptr);
  const char* strings[] = {"TrovixService", "PC1", "Other (Planned)", "0x80000000", "restart", "", "0"};
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1074, nullptr, 7, 0, strings, nullptr));
  DeregisterEventSource(source);
  auto entries = ReadEventLog("System");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(EventDescription(entries[0], EventSourceMessageTable("User32", "System")),
            "The process TrovixService has initiated the restart of computer PC1 on behalf of user 0 for the "
            "following reason: Other (Planned)\r\n Reason Code: 0x80000000\r\n Shutdown Type: restart\r\n Comment: \r\n");
}

TEST(EventLog, ViewerFindsTheMessageFileInTheRegistry) {
  trovix::test::ScopedSystemRoot root;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\TestService",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // As installed: a Windows path; the library of that name beside the platform's is the message file.
  const char file[] = "C:\\Program Files\\Trovix\\missing.dll;C:\\Program Files\\Trovix\\eventlog_test_messages.dll";
  ASSERT_EQ(RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file), sizeof file),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ChildProcess writer((BinDir() / "eventlog_writer").string(), {"TestService", "2", "registry"});
  ASSERT_EQ(writer.Wait(std::chrono::seconds(60)), 0) << writer.Output();
  ChildProcess viewer((BinDir() / "trovixevents").string(), {});
  ASSERT_EQ(viewer.Wait(std::chrono::seconds(60)), 0) << viewer.Output();
  EXPECT_NE(viewer.Output().find(": TestService error: registry; last error from the system - 0\n"), std::string::npos)
      << viewer.Output();
  EXPECT_NE(viewer.Output().find(": TestService Information: registry 1\n"), std::string::npos) << viewer.Output();
}

}  // namespace
