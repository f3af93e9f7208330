#include <platform/eventlog.h>
#include <platform/eventlog_writer.h>
#include <platform/kernel.h>
#include <platform/local_socket.h>
#include <platform/registry.h>
#include <platform/root.h>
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
#include <grp.h>
#include <functional>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace trovix::platform;
using trovix::test::BinDir;
using trovix::test::ChildProcess;

const std::string kMessageLibrary = (BinDir() / "libeventlog_test_messages.so").string();
constexpr uid_t kNobody = 65534;
constexpr size_t kMaxLogBytes = 512 * 1024;

// Runs `step` in a child process, as `user` unless 0; its exit status, -1 when
// it did not exit. The child is a bare fork: the test process must run no other
// thread then (a lock another thread held at the fork stays held in the child),
// so tests that call it with events to write run the writer as a process
// (WriterProcess), not in the test process.
int RunAs(uid_t user, const std::function<int()>& step) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (user != 0 && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) _exit(120);
    _exit(step());
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The root's event log writer as a process of its own, stopped at the end.
class WriterProcess {
 public:
  WriterProcess() : writer_((BinDir() / "trovixeventd").string(), {}) {}
  ~WriterProcess() {
    if (!stopped_) Stop();
  }
  bool Ready() { return writer_.WaitForOutput("trovixeventd: ready", std::chrono::seconds(60)); }
  // Its exit status once SIGTERM ended it, none when it did not end.
  std::optional<int> Stop() {
    stopped_ = true;
    writer_.Signal(SIGTERM);
    return writer_.Wait(std::chrono::seconds(60));
  }
  std::string Output() const { return writer_.Output(); }

 private:
  ChildProcess writer_;
  bool stopped_ = false;
};

void OpenToOthers(const std::filesystem::path& root) {
  std::filesystem::permissions(root, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
}

// One event of `source` to its log; false when it was not taken.
bool Report(const char* source, DWORD id, const std::vector<std::string>& texts = {}) {
  HANDLE handle = RegisterEventSourceA(nullptr, source);
  if (!handle) return false;
  std::vector<LPCSTR> strings;
  for (const auto& text : texts) strings.push_back(text.c_str());
  const BOOL taken = ReportEventA(handle, EVENTLOG_WARNING_TYPE, 0, id, nullptr, static_cast<WORD>(strings.size()), 0,
                                  strings.data(), nullptr);
  const DWORD error = GetLastError();
  DeregisterEventSource(handle);
  SetLastError(error);
  return taken;
}

// Registers a source of the Application log with its message files, as an installation does.
bool RegisterMessageFile(const char* source, const std::string& files) {
  const std::string path = std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + source;
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const bool set = RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ,
                                  reinterpret_cast<const BYTE*>(files.c_str()),
                                  static_cast<DWORD>(files.size() + 1)) == ERROR_SUCCESS;
  RegCloseKey(key);
  return set;
}

std::string FileText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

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
  trovix::test::ScopedSystemRoot root(false);
  WriterProcess writer;
  ASSERT_TRUE(writer.Ready()) << writer.Output();
  OpenToOthers(root.path());
  EXPECT_EQ(RunAs(0, [] { return Report("TestService", 1, {"from a user"}) ? 0 : 1; }), 0);
  EXPECT_EQ(RunAs(kNobody, [] { return Report("TestService", 2, {"from a user"}) ? 0 : 1; }), 0);
  auto entries = ReadEventLog();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].eventId, 2u);
}

// The log folder and its logs are the writer's: another user plants nothing
// there and writes no log but through the writer, and the System log takes
// the system's own events only.
TEST(EventLog, AnotherUserWritesThroughTheWriterOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a step as another user";
  trovix::test::ScopedSystemRoot root(false);
  WriterProcess writer;
  ASSERT_TRUE(writer.Ready()) << writer.Output();
  OpenToOthers(root.path());
  ASSERT_TRUE(Report("TestService", 1));
  const std::string folder = EventLogFile().parent_path().string();
  const int planted = RunAs(kNobody, [&] {
    const std::string place = folder + "/System.evt.new";
    if (symlink("/etc/passwd", place.c_str()) == 0 || mkfifo(place.c_str(), 0666) == 0) return 1;
    if (open(place.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666) >= 0) return 2;
    if (open(EventLogFile().c_str(), O_WRONLY | O_CLOEXEC) >= 0) return 3;
    if (rename(EventLogFile().c_str(), place.c_str()) == 0) return 4;
    return 0;
  });
  EXPECT_EQ(planted, 0);
  EXPECT_EQ(RunAs(kNobody, [] {
              const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);  // the refused event's line
              if (quiet < 0 || dup2(quiet, 2) < 0) return 3;
              if (Report("User32", 1074)) return 1;
              return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 2;
            }),
            0);
  EXPECT_TRUE(ReadEventLog("System").empty());
  ASSERT_TRUE(Report("User32", 1074));  // the writer's own user
  EXPECT_EQ(ReadEventLog("System").size(), 1u);
  struct stat info{};
  ASSERT_EQ(lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(lstat(EventLogFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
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

// What a log's place may hold when its writer starts: a writer that died
// mid-record, another user's log of an earlier version, a log grown without
// bound or crafted to be slow to read, or a link or a FIFO planted while the
// folder was everyone's. The writer follows no link and opens no FIFO, and
// once takes the whole records, the newest within the log's size, into a file
// of its own; it and readers then number on from there.
TEST(EventLog, TheWriterTakesWhatItFindsInALogsPlaceOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
  enum class Planted { kTornRecord, kText, kAnothersLog, kHugeLog, kCrafted, kLinkToFile, kLinkToNothing, kFifo };
  const struct Case {
    const char* name;
    Planted planted;
  } cases[] = {
      {"a record but its last bytes", Planted::kTornRecord},
      {"text", Planted::kText},
      {"another's log, open to all", Planted::kAnothersLog},
      {"8 MiB of records", Planted::kHugeLog},
      {"32 MiB with a record marker every 8 bytes", Planted::kCrafted},
      {"a link to a root file", Planted::kLinkToFile},
      {"a link to nothing", Planted::kLinkToNothing},
      {"a FIFO", Planted::kFifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trovix::test::ScopedSystemRoot root(false);
    OpenToOthers(root.path());
    {
      EventLogWriter writer;
      ASSERT_TRUE(writer.Start());
      for (DWORD id = 1; id <= 3; ++id) ASSERT_TRUE(Report("TestService", id, {"before"}));
    }
    const std::filesystem::path log = EventLogFile();
    const std::string folder = log.parent_path().string();
    const std::string image = FileText(log);
    const std::filesystem::path target = root.path() / "secret";
    {
      std::ofstream secret(target);
      secret << "root's own";
    }
    std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    chmod(folder.c_str(), 01777);  // as an earlier version left it
    switch (c.planted) {
      case Planted::kTornRecord:
        std::ofstream(log, std::ios::app | std::ios::binary) << image.substr(0, image.size() - 4);
        break;
      case Planted::kText:
        std::ofstream(log, std::ios::app | std::ios::binary) << "half a record";
        break;
      case Planted::kAnothersLog:
        ASSERT_EQ(chown(log.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(chmod(log.c_str(), 0666), 0);
        break;
      case Planted::kHugeLog: {
        std::ofstream out(log, std::ios::app | std::ios::binary);
        for (size_t size = image.size(); size < 8 << 20; size += image.size()) out << image;
        break;
      }
      case Planted::kCrafted: {
        std::string marks;
        for (int i = 0; i < 1024; ++i) marks += std::string("\x40\x00\x00\x00TVEL", 8);
        std::ofstream out(log, std::ios::trunc | std::ios::binary);
        for (int i = 0; i < 4096; ++i) out << marks;
        break;
      }
      case Planted::kLinkToFile:
      case Planted::kLinkToNothing:
      case Planted::kFifo:
        std::filesystem::remove(log);
        ASSERT_EQ(RunAs(kNobody,
                        [&] {
                          if (c.planted == Planted::kFifo) return mkfifo(log.c_str(), 0666) == 0 ? 0 : 1;
                          const auto to = c.planted == Planted::kLinkToFile ? target : root.path() / "made";
                          return symlink(to.c_str(), log.c_str()) == 0 ? 0 : 1;
                        }),
                  0);
        break;
    }
    const auto before = ReadEventLog();  // a reader neither follows a link nor waits on a FIFO
    EventLogWriter writer;
    ASSERT_TRUE(writer.Start());
    ASSERT_TRUE(Report("TestService", 4, {"after"}));
    const auto entries = ReadEventLog();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().eventId, 4u);
    EXPECT_EQ(entries.back().strings, std::vector<std::string>{"after"});
    EXPECT_EQ(entries.back().recordNumber, before.empty() ? 1u : before.back().recordNumber + 1);
    // The newest of what readers read before, whole and in order, all of it
    // where it fits in the log's size.
    ASSERT_LE(entries.size(), before.size() + 1);
    if (c.planted != Planted::kHugeLog) { EXPECT_EQ(entries.size(), before.size() + 1); }
    EXPECT_GT(entries.size(), c.planted == Planted::kHugeLog ? 1000u : 0u);
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
      const auto& then = before[before.size() - entries.size() + 1 + i];
      EXPECT_EQ(entries[i].recordNumber, then.recordNumber);
      EXPECT_EQ(entries[i].eventId, then.eventId);
      EXPECT_EQ(entries[i].strings, then.strings);
    }
    struct stat info{};
    ASSERT_EQ(lstat(log.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_LE(static_cast<size_t>(info.st_size), kMaxLogBytes);
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    // Nothing a link pointed at was touched or made.
    ASSERT_EQ(lstat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(FileText(target), "root's own");
    EXPECT_FALSE(std::filesystem::exists(root.path() / "made"));
  }
}

// A full log loses its oldest records as needed: writes by its owner and by
// other users go on being taken, and the log stays within its size.
TEST(EventLog, AFullLogLosesItsOldestRecords) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a step as another user";
  trovix::test::ScopedSystemRoot root(false);
  WriterProcess writer;
  ASSERT_TRUE(writer.Ready()) << writer.Output();
  OpenToOthers(root.path());
  const std::string text(4000, 'x');
  constexpr DWORD kEach = 150;  // of about 4 KiB, from each: more than twice the log's size in all
  const int other = RunAs(kNobody, [&] {
    for (DWORD id = 1; id <= kEach; ++id)
      if (!Report("TestService", id, {"other", text})) return 1;
    return 0;
  });
  EXPECT_EQ(other, 0);
  for (DWORD id = kEach + 1; id <= 2 * kEach; ++id) ASSERT_TRUE(Report("TestService", id, {"owner", text})) << id;
  const auto entries = ReadEventLog();
  ASSERT_FALSE(entries.empty());
  EXPECT_LE(std::filesystem::file_size(EventLogFile()), kMaxLogBytes);
  EXPECT_LT(entries.size(), 2 * kEach);
  EXPECT_GT(entries.size(), 64u);
  EXPECT_EQ(entries.back().eventId, 2 * kEach);
  EXPECT_EQ(entries.back().recordNumber, 2 * kEach);
  for (size_t i = 1; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].recordNumber, entries[i - 1].recordNumber + 1);
    EXPECT_EQ(entries[i].eventId, entries[i - 1].eventId + 1);
  }
}

// A process whose writer is gone or does not answer loses no more than its
// bound (TROVIX_EVENTLOG_WAIT_MS): the call fails with the platform's code,
// the event goes to standard error, and after a time-out the next events do
// not wait on the writer at all for a while.
TEST(EventLog, AWriterGoneOrSilentCostsABoundedWait) {
  const struct Case {
    const char* name;
    bool listening;  // a writer that takes connections and never answers
    DWORD error;
    const char* first;   // what the caller says of each event
    const char* second;  // the second, after a time-out, is not handed over at all
  } cases[] = {
      {"no writer", false, RPC_S_SERVER_UNAVAILABLE, "trovix: event not logged (error 1722): ",
       "trovix: event not logged (error 1722): "},
      // Handed over, unanswered: the writer may yet take it from its queue.
      {"a writer that does not answer", true, ERROR_TIMEOUT,
       "trovix: event not confirmed (error 1460), it may still be logged: ", "trovix: event not logged (error 1460): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trovix::test::ScopedSystemRoot root(false);
    const std::string socket = (trovix::platform::RunFolder() / "eventlog").string();
    const int listener = c.listening ? trovix::platform::local::ListenUnix(socket, 16) : -1;
    if (c.listening) { ASSERT_GE(listener, 0); }
    const std::filesystem::path errors = root.path() / "stderr";
    const int status = RunAs(0, [&] {
      const int file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (file < 0 || dup2(file, 2) < 0) return 10;
      setenv("TROVIX_EVENTLOG_WAIT_MS", "300", 1);
      for (DWORD id : {1, 2}) {
        if (Report("TestService", id, {"not lost", std::to_string(id)})) return 11;
        if (GetLastError() != c.error && !(id == 2 && c.listening && GetLastError() == ERROR_TIMEOUT)) return 12;
      }
      return 0;
    });
    EXPECT_EQ(status, 0);
    const std::string lost = FileText(errors);
    EXPECT_NE(lost.find(std::string(c.first) + "Application Warning TestService 0x00000001: not lost | 1\n"),
              std::string::npos)
        << lost;
    EXPECT_NE(lost.find(std::string(c.second) + "Application Warning TestService 0x00000002: not lost | 2\n"),
              std::string::npos)
        << lost;
    if (c.listening) {
      // After the first time-out the second event did not even try the writer.
      int connections = 0;
      fcntl(listener, F_SETFL, O_NONBLOCK);
      for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++connections) close(fd);
      EXPECT_EQ(connections, 1);
      close(listener);
    }
  }
}

// An event's source is a name, never a file: a source naming a library by
// its path, or by the plain name of one of the system's libraries, makes no
// reader load it.
TEST(EventLog, AnEventsSourceNamesNoLibraryThatIsLoaded) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a step as another user";
  trovix::test::ScopedSystemRoot root(false);
  WriterProcess writer;
  ASSERT_TRUE(writer.Ready()) << writer.Output();
  OpenToOthers(root.path());
  const std::string planted = (BinDir() / "libeventlog_planted.so").string();
  ASSERT_TRUE(std::filesystem::exists(planted));
  const std::vector<std::string> sources = {planted, "x/../libeventlog_planted.so", "..\\libeventlog_planted",
                                            "./libeventlog_planted.so", "eventlog_planted", "libeventlog_planted",
                                            "eventlog_planted.dll"};
  for (const auto& source : sources)
    EXPECT_EQ(RunAs(kNobody, [&] { return Report(source.c_str(), 5, {"from a user"}) ? 0 : 1; }), 0) << source;
  ChildProcess viewer((BinDir() / "trovixevents").string(), {});
  ASSERT_EQ(viewer.Wait(std::chrono::seconds(60)), 0) << viewer.Output();
  for (const auto& source : sources)
    EXPECT_NE(viewer.Output().find("The description for Event ID 5 from source " + source + " cannot be found."),
              std::string::npos)
        << viewer.Output();
  EXPECT_FALSE(std::filesystem::exists(root.path() / "planted-library-ran"));
}

// A registered source's message file is loaded once however many of its
// events are listed, a file without a table included.
TEST(EventLog, TheViewerLoadsEachMessageFileOnce) {
  trovix::test::ScopedSystemRoot root;
  ASSERT_TRUE(RegisterMessageFile("Counted", "%SystemRoot%\\System32\\eventlog_planted.dll"));
  constexpr int kCount = 40;
  ChildProcess writer((BinDir() / "eventlog_writer").string(), {"Counted", std::to_string(kCount), "counted"});
  ASSERT_EQ(writer.Wait(std::chrono::seconds(60)), 0) << writer.Output();
  ChildProcess viewer((BinDir() / "trovixevents").string(), {});
  ASSERT_EQ(viewer.Wait(std::chrono::seconds(60)), 0) << viewer.Output();
  const std::string output = viewer.Output();
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), kCount) << output;
  EXPECT_NE(output.find("from source Counted cannot be found."), std::string::npos) << output;
  EXPECT_EQ(FileText(root.path() / "planted-library-ran"), "L");
}

// Under the folder an earlier version left open to all, with no System log yet
// and an Application log open to all, another user made folders where the
// writer puts a log it takes anew, and tore the Application log's last record:
// the writer moves them aside and starts.
TEST(EventLog, WhatOthersLeftInTheLogFolderKeepsNoWriterFromStarting) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
  trovix::test::ScopedSystemRoot root(false);
  OpenToOthers(root.path());
  {
    EventLogWriter writer;
    ASSERT_TRUE(writer.Start());
    ASSERT_TRUE(Report("TestService", 1, {"before"}));
  }
  const std::filesystem::path folder = EventLogFile().parent_path();
  ASSERT_TRUE(std::filesystem::remove(EventLogFile("System")));
  ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
  ASSERT_EQ(chmod(EventLogFile().c_str(), 0666), 0);
  ASSERT_EQ(RunAs(kNobody,
                  [&] {
                    for (const char* name : {"System.evt.new", "Application.evt.new"}) {
                      const std::string planted = (folder / name).string();
                      if (mkdir(planted.c_str(), 0777) != 0) return 1;
                      const int fd = open((planted + "/his").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
                      if (fd < 0) return 2;
                      close(fd);
                    }
                    const int log = open(EventLogFile().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                    return log >= 0 && write(log, "TVEL torn", 9) == 9 ? 0 : 3;
                  }),
            0);

  WriterProcess writer;
  ASSERT_TRUE(writer.Ready()) << writer.Output();
  EXPECT_TRUE(Report("TestService", 2, {"after"})) << GetLastError();
  EXPECT_TRUE(Report("User32", 1074)) << GetLastError();
  EXPECT_EQ(writer.Stop(), 0) << writer.Output();

  const auto entries = ReadEventLog();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].strings, std::vector<std::string>{"after"});
  EXPECT_EQ(ReadEventLog("System").size(), 1u);
  for (const char* log : {"Application", "System"}) {
    struct stat info{};
    ASSERT_EQ(lstat(EventLogFile(log).c_str(), &info), 0) << log;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << log;
    EXPECT_EQ(info.st_uid, geteuid()) << log;
    EXPECT_EQ(info.st_mode & 07777, 0644u) << log;
  }
  // Moved aside whole, his file in it untouched; the folder is no longer his:
  // the writer's, closed to him, so he adds nothing to it.
  int aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    EXPECT_FALSE(name.ends_with(".new")) << name;
    if (name.find(".evt.new.aside.") == std::string::npos || !std::filesystem::exists(entry.path() / "his")) continue;
    ++aside;
    struct stat info{};
    ASSERT_EQ(lstat(entry.path().c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_uid, geteuid()) << name;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << name;
    const std::string more = (entry.path() / "more").string();
    EXPECT_EQ(RunAs(kNobody, [&] { return open(more.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666) >= 0 ? 1 : 0; }),
              0)
        << name;
  }
  EXPECT_EQ(aside, 2);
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
  // As installed: a Windows path; the library of that name beside the platform's is the message file.
  ASSERT_TRUE(RegisterMessageFile(
      "TestService", "C:\\Program Files\\Trovix\\missing.dll;C:\\Program Files\\Trovix\\eventlog_test_messages.dll"));
  ChildProcess writer((BinDir() / "eventlog_writer").string(), {"TestService", "2", "registry"});
  ASSERT_EQ(writer.Wait(std::chrono::seconds(60)), 0) << writer.Output();
  ChildProcess viewer((BinDir() / "trovixevents").string(), {});
  ASSERT_EQ(viewer.Wait(std::chrono::seconds(60)), 0) << viewer.Output();
  EXPECT_NE(viewer.Output().find(": TestService error: registry; last error from the system - 0\n"), std::string::npos)
      << viewer.Output();
  EXPECT_NE(viewer.Output().find(": TestService Information: registry 1\n"), std::string::npos) << viewer.Output();
}

}  // namespace
