// The server started in this process, console-style, with devhost running the
// kernel-mode driver, and reached over RPC by this process and by clients.
#include "com_pipe.h"
#include "in_process_service.h"
#include "io_control.h"
#include "memory_board.h"
#include "server_core.h"

#include <platform/eventlog.h>
#include <platform/files.h>
#include <platform/registry.h>

#include <testsupport/devhost.h>
#include <testsupport/child_process.h>
#include <testsupport/scheduling.h>
#include <testsupport/slowdown.h>
#include <testsupport/system_root.h>
#include <testsupport/wait.h>

#include <gtest/gtest.h>

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using trovix::test::BinDir;
using trovix::test::ChildProcess;
using trovix::test::ScopedSystemRoot;

template <class Condition>
bool WaitUntil(Condition&& condition) {
  return trovix::test::WaitUntil(condition, 20s);
}

using Service = trovix::test::InProcessService;

TEST_F(Service, ClientsOpenTheServerAndBoardsFailWhileNoneExists) {
  StartDevhost();
  Start();
  int32_t clientId = 0, size = 0;
  ASSERT_EQ(kovex_client::KOVEX_SysCalls(Binding(), KOVEX_SYS_CLIENT_ID, 0, 800, 0, nullptr, &clientId, &size,
                                         nullptr),
            0);
  EXPECT_GT(clientId, 0);
  int32_t status = -1;
  KOVEX_CONTEXT_HANDLE handle = RemoteOpen("", &status);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(status, 0);
  // The server sees it as a local caller's handle on the server object.
  auto handles = ServerHandles().Snapshot();
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0]->transport, 1);
  EXPECT_EQ(handles[0]->KindGet(), kKindServer);
  uint8_t version[4];
  size = 4;
  ASSERT_EQ(kovex_client::KOVEX_SendDriverMessage(handle, KOVEX_REQ_SERVER_VERSION, 0, nullptr, &size, version), 0);
  // A query index shorter than its four bytes is too small, a missing one is missing.
  uint8_t shortIndex[2] = {3, 0}, answer[64];
  size = sizeof answer;
  EXPECT_EQ(static_cast<uint32_t>(
                kovex_client::KOVEX_SendDriverMessage(handle, KOVEX_REQ_QUERY, 2, shortIndex, &size, answer)),
            ZAV_E_INPUT_BUFFER_SMALL);
  EXPECT_EQ(size, 0);
  size = sizeof answer;
  EXPECT_EQ(static_cast<uint32_t>(
                kovex_client::KOVEX_SendDriverMessage(handle, KOVEX_REQ_QUERY, 0, nullptr, &size, answer)),
            ZAV_E_INPUT_BUFFER_NULL);
  EXPECT_EQ(kovex_client::KOVEX_CloseDriver(&handle), 0);
  EXPECT_EQ(ServerHandles().Count(), 0u);
  EXPECT_EQ(RemoteOpen("Zav0", &status), nullptr);
  EXPECT_EQ(static_cast<uint32_t>(status), ZAV_E_BOARD_UNDEFINED);
  // The driver path is open and checked.
  EXPECT_TRUE(WaitUntil([] { return KernelModeAccess().initComplete.load(); }));
  EXPECT_GE(KernelModeAccess().driverType.load(), 1u);
  EXPECT_LE(KernelModeAccess().driverType.load(), 3u);
}

// A raw RPC client and a program linking the client library, each holding three handles.
TEST_F(Service, KilledClientHasItsHandlesRunDown) {
  StartDevhost();
  Start();
  struct TClient {
    const char* program;
    std::vector<std::string> steps;
    const char* holding;
  };
  const TClient clients[] = {
      {"server_test_client", {"hold", "3"}, "held"},
      {"zav_client",
       {"open", "\\\\.", "0x20000000", "open", "\\\\.", "0x20000000", "open", "\\\\.", "0x80000000", "hold"},
       "holding"},
  };
  for (const TClient& c : clients) {
    SCOPED_TRACE(c.program);
    ChildProcess client((BinDir() / c.program).string(), c.steps);
    ASSERT_TRUE(client.WaitForOutput(c.holding, 20s)) << client.Output();
    EXPECT_EQ(ServerHandles().Count(), 3u) << client.Output();
    client.Kill();
    EXPECT_TRUE(WaitUntil([] { return ServerHandles().Count() == 0; })) << ServerHandles().Count();
  }
}

// A board whose pipe rings are plain memory, ready and running ZAVL.
class TPipeBoard : public TMemoryBoard {
 public:
  TPipeBoard() {
    NameSet("Zav9");
    flags |= 0x8000;
  }
};

// A client killed inside a request that waits without end, or for weeks: the
// request ends with its client, and the rundown closes every handle it held.
// The board listed for the length of a test, with input pipes made before
// it is listed: the server's threads find it through the list's lock.
class TListedPipeBoard {
 public:
  void List() {
    ZavListAll().Lock();
    ZavListAll().Add(board_);
    ZavListAll().Unlock();
    listed_ = true;
  }
  ~TListedPipeBoard() {
    ZavListAll().Lock();
    if (listed_) ZavListAll().Remove(board_);
    ZavListAll().Unlock();
    delete board_;  // and with it its pipes
  }
  TPcComPipe* Pipe(const char* name, uint8_t number) {
    TComPipeDef definition;
    definition.NameSet(name);
    definition.pipeNumber = number;
    definition.direction = PIPEDIR_OUT;
    definition.width = 1;
    definition.pcSize = 4096;
    auto* pipe = new TPcComPipe(definition);
    EXPECT_EQ(PipeAttach(pipe, board_), 0u);
    return pipe;
  }

 private:
  TPipeBoard* board_ = new TPipeBoard;
  bool listed_ = false;
};

TEST_F(Service, KilledClientWaitingInARequestIsRunDown) {
  StartDevhost();
  Start();
  TListedPipeBoard board;
  TPcComPipe* pipe = board.Pipe("Cp3Out", 3);
  board.List();

  struct TWaiter {
    std::vector<std::string> steps;
    const char* waiting;
  };
  // Each one opens the pipe again after the one before was run down.
  const TWaiter waiters[] = {
      {{"read", "Zav9\\Cp3Out"}, "reading"},
      {{"read", "Zav9\\Cp3Out", "2000000000"}, "reading"},
      {{"flush", "Zav9\\Cp3Out"}, "flushing"},
  };
  for (const TWaiter& w : waiters) {
    SCOPED_TRACE(w.steps.size() > 2 ? w.steps[0] + " " + w.steps[2] : w.steps[0]);
    ChildProcess client((BinDir() / "server_test_client").string(), w.steps);
    ASSERT_TRUE(client.WaitForOutput(w.waiting, 20s)) << client.Output();
    if (w.steps[0] == "read") {
      ASSERT_TRUE(WaitUntil([&] { return pipe->takeCursor.current != nullptr; }));
    } else {
      std::this_thread::sleep_for(300ms);  // the flush has nothing to show that it waits
    }
    client.Kill();
    EXPECT_TRUE(WaitUntil([] { return ServerHandles().Count() == 0; })) << ServerHandles().Count();
  }
}

// Another process's wake, of the reader's client id or of id 0, ends no wait:
// neither the reader's nor that of a pipe no client holds (as the server's own
// channels are).
TEST_F(Service, WakeOfAnotherProcessOrOfIdZeroEndsNoWait) {
  StartDevhost();
  Start();
  TListedPipeBoard board;
  TPcComPipe* read = board.Pipe("Cp3Out", 3);
  TPcComPipe* unheld = board.Pipe("Cp4Out", 4);
  board.List();
  ChildProcess reader((BinDir() / "server_test_client").string(), {"read", "Zav9\\Cp3Out"});
  ASSERT_TRUE(reader.WaitForOutput("reading ", 20s)) << reader.Output();
  ASSERT_TRUE(WaitUntil([&] { return read->takeCursor.current != nullptr; }));
  std::string id = reader.Output().substr(reader.Output().find("reading ") + 8);
  id = id.substr(0, id.find('\n'));
  ASSERT_NE(id, "0");
  for (const std::string& woken : {id, std::string("0")}) {
    SCOPED_TRACE(woken);
    ChildProcess waker((BinDir() / "server_test_client").string(), {"wake", woken});
    EXPECT_EQ(waker.Wait(20s), 0);
    EXPECT_NE(waker.Output().find("woken 0"), std::string::npos) << waker.Output();
    for (TPcComPipe* pipe : {read, unheld}) EXPECT_EQ(pipe->takeCursor.wakeWord & kWakeBit, 0u) << pipe->Name();
  }
  EXPECT_NE(read->takeCursor.current, nullptr);
  EXPECT_EQ(reader.Output().find("read "), std::string::npos) << reader.Output();
  reader.Kill();
  EXPECT_TRUE(WaitUntil([] { return ServerHandles().Count() == 0; })) << ServerHandles().Count();
}

// This process's resident memory in kB.
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Malformed calls name buffers of every size up to the largest a call may
// have, from several connections at once: once the server has served some,
// 100,000 more leave its memory within a few MB of where it was.
TEST_F(Service, MalformedCallsLeaveTheServersMemoryWhereItWas) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's allocator holds freed memory on purpose";
#endif
#endif
  StartDevhost();
  Start();
  std::vector<std::string> corpus;
  for (const auto& entry : std::filesystem::directory_iterator(KOVEX_FUZZ_CORPUS)) corpus.push_back(entry.path());
  std::sort(corpus.begin(), corpus.end());
  auto drive = [&](long calls, int firstSeed) {
    std::vector<std::unique_ptr<ChildProcess>> drivers;
    for (int i = 0; i < 4; ++i) {
      std::vector<std::string> arguments = {std::to_string(calls / 4), std::to_string(firstSeed + i)};
      arguments.insert(arguments.end(), corpus.begin(), corpus.end());
      drivers.push_back(std::make_unique<ChildProcess>((BinDir() / "malformed_call_driver").string(), arguments));
    }
    for (auto& driver : drivers) {
      EXPECT_EQ(driver->Wait(600s), 0) << driver->Output();
      EXPECT_NE(driver->Output().find("sent " + std::to_string(calls / 4)), std::string::npos) << driver->Output();
    }
  };
  drive(4000, 1);
  long before = ResidentKb();
  size_t usedBefore = mallinfo2().uordblks + mallinfo2().hblkhd;
  drive(100000, 100);
  long after = ResidentKb();
  size_t usedAfter = mallinfo2().uordblks + mallinfo2().hblkhd;
  // Blocks in use tell a leak from memory the allocator keeps.
  std::printf("resident %ld kB before, %ld kB after; in use %zu kB before, %zu kB after\n", before, after,
              usedBefore / 1024, usedAfter / 1024);
  EXPECT_LT(after - before, 6 * 1024);
  // The server still serves.
  int32_t status = -1;
  KOVEX_CONTEXT_HANDLE handle = RemoteOpen("", &status);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(kovex_client::KOVEX_CloseDriver(&handle), 0);
}

TEST_F(Service, StopWhileCallsAreInFlight) {
  StartDevhost();
  Start();
  std::atomic<bool> run{true};
  std::atomic<int> completed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      RPC_BINDING_HANDLE binding = nullptr;
      RpcBindingFromStringBindingA(reinterpret_cast<RPC_CSTR>(const_cast<char*>("ncalrpc:[UlonLink]")), &binding);
      while (run) {
        RpcTryExcept {
          int32_t status = 0;
          KOVEX_CONTEXT_HANDLE handle = kovex_client::KOVEX_OpenDriver(binding, 1, "", 0x20000000, &status);
          if (handle) {
            uint8_t out[4];
            int32_t size = 4;
            kovex_client::KOVEX_SendDriverMessage(handle, KOVEX_REQ_SERVER_VERSION, 0, nullptr, &size, out);
            kovex_client::KOVEX_CloseDriver(&handle);
            ++completed;
          }
        }
        RpcExcept(1) {
          std::this_thread::sleep_for(5ms);
        }
        RpcEndExcept;
      }
      RpcBindingFree(&binding);
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return completed > 20; }));
  EXPECT_EQ(KOVEX_ServiceStop(), TRUE);  // console mode: reports succeed
  started_ = false;
  EXPECT_EQ(ServerHandles().Count(), 0u);
  int after = completed;
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(completed - after, 4);  // nothing completes once the server stopped
  run = false;
  for (auto& caller : callers) caller.join();
}

TEST_F(Service, StartFailsWhileAnotherServerHoldsTheEndpoint) {
  ChildProcess other((BinDir() / "kovex_test_server").string(), {"ncalrpc:UlonLink"});
  ASSERT_TRUE(other.WaitForOutput("ready", 20s)) << other.Output();
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(KOVEX_ServiceStart(), 0);
  EXPECT_EQ(GetLastError(), EVT_DRIVER_INIT_FAILED);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 350ms);  // retried for the configured time
  KOVEX_ServiceStop();  // the host stops a failed start all the same
}

TEST_F(Service, DriverOpenRetriesUntilDevhostRuns) {
  Start();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(KernelModeAccess().IsOpen());
  int32_t status = -1;
  KOVEX_CONTEXT_HANDLE handle = RemoteOpen("", &status);  // the server serves itself meanwhile
  ASSERT_NE(handle, nullptr);
  kovex_client::KOVEX_CloseDriver(&handle);
  StartDevhost();
  EXPECT_TRUE(WaitUntil([] { return KernelModeAccess().initComplete.load(); }));
  EXPECT_TRUE(KernelModeAccess().IsOpen());
}

TEST_F(Service, StopEndsTheDriverOpenRetries) {
  // A retry far beyond the bound, which leaves room for a slow stop.
  g_serverTimings.driverOpenRetryMs = 600000;
  Start();
  auto begin = std::chrono::steady_clock::now();
  KOVEX_ServiceStop();
  started_ = false;
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s * trovix::test::Slowdown());
}

// The stop ends every I/O thread, a running and a never-resumed one, and
// leaves no I/O control behind for the next start.
TEST_F(Service, StopEndsEveryIoThread) {
  Start();
  std::vector<pid_t> threads;
  ServerLockEnter();
  for (uint64_t key : {0x7201, 0x7202}) {
    TKovexIoControl* object = IoControlGet(2, key);
    if (key == 0x7201) IoThreadResume(object);
    threads.push_back(static_cast<pid_t>(GetThreadId(object->thread)));
  }
  ServerLockLeave();
  KOVEX_ServiceStop();
  started_ = false;
  ServerLockEnter();
  EXPECT_TRUE(IoControlList().empty());
  ServerLockLeave();
  // An ended thread has left its function; the kernel's task goes a moment later.
  for (pid_t thread : threads) {
    trovix::test::TaskScheduling task;
    EXPECT_TRUE(WaitUntil([&] { return !trovix::test::TaskOf(getpid(), thread, &task); }))
        << "I/O thread " << thread << " still runs";
  }
}

TEST_F(Service, ServerControlNeedsAdministratorOrPermission) {
  StartDevhost();
  Start();
  // The client drops to an unprivileged user, which must reach the root's sockets.
  std::filesystem::permissions(root_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec |
                                                 std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path()))
    if (entry.is_directory())
      std::filesystem::permissions(entry.path(), std::filesystem::perms::others_read |
                                                     std::filesystem::perms::others_exec,
                                   std::filesystem::perm_options::add);
  struct Case {
    const char* uid;
    const char* command;
    const char* expected;
  } cases[] = {
      {"65534", "ServerShutdown [force=true]", "status e2000152"},
      {"65534", "ServerReboot", "status e2000152"},
      {"65534", "Abort", "status 0"},
      {"65534", "Bogus", "status e2000130"},
      {"65534", "serverreboot", "status e2000130"},  // keywords keep their case
      {"65534", "ServerConfigRestore", "status e2000152"},  // without RestoreEnabled
      // An administrator passes the checks; the shutdown thread's failure
      // (no service manager here) is logged, not answered.
      {"0", "ServerShutdown", "status 0"},
      {"0", "ServerConfigRestore", "status 0"},
  };
  auto run = [](const Case& c) {
    ChildProcess client((BinDir() / "server_test_client").string(), {"control", c.uid, c.command});
    EXPECT_EQ(client.Wait(20s), 0) << client.Output();
    EXPECT_NE(client.Output().find(c.expected), std::string::npos) << c.command << ": " << client.Output();
  };
  for (const Case& c : cases) run(c);

  // Permissions 0: no restart for others; RestoreEnabled 1: the names may be restored.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Veltrane Laboratories\\Trovix\\Server\\Control", 0,
                            nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD zero = 0, one = 1;
  RegSetValueExA(key, "Permissions", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), 4);
  RegSetValueExA(key, "RestoreEnabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
  RegCloseKey(key);
  for (const Case& c : {Case{"65534", "ServiceRestart", "status e2000152"},
                        Case{"65534", "ServerConfigRestore", "status 0"}})
    run(c);
}

}  // namespace

namespace {

TEST_F(Service, StartsAgainAfterStopAndClientsRebind) {
  StartDevhost();
  Start();
  int32_t status = -1;
  KOVEX_CONTEXT_HANDLE handle = RemoteOpen("", &status);
  ASSERT_NE(handle, nullptr);
  KOVEX_ServiceStop();
  started_ = false;
  EXPECT_EQ(ServerHandles().Count(), 0u);
  EXPECT_FALSE(KernelModeAccess().IsOpen());
  Start();
  // The old context is gone with the old server; a new open works.
  KOVEX_CONTEXT_HANDLE again = RemoteOpen("", &status);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(ServerHandles().Count(), 1u);
  EXPECT_TRUE(WaitUntil([] { return KernelModeAccess().initComplete.load(); }));
}

// Whether an event of the service's since the log held `before` entries carries the text.
bool LoggedSince(size_t before, const std::string& text) {
  const auto events = trovix::platform::ReadEventLog();
  for (size_t i = before; i < events.size(); ++i)
    if (events[i].strings.size() == 2 && events[i].strings[0] == text) return true;
  return false;
}

// The class the installer and the control application store as text is the
// class the service process runs in; what cannot be read is logged and leaves it
// normal. Real time the process may not have comes down to high, logged.
TEST_F(Service, PriorityClassTextSetsTheProcessClass) {
  if (!trovix::test::MayRaisePriority()) GTEST_SKIP() << "this process may not raise priorities";
  const bool realTime = trovix::test::MayUseRealTime();
  const char* control = "Software\\Veltrane Laboratories\\Trovix\\Server\\Control";
  const struct {
    const char* text;  // nullptr: no value; "-": no key
    DWORD expected;
    const char* logged;
  } cases[] = {
      {"REALTIME", static_cast<DWORD>(realTime ? REALTIME_PRIORITY_CLASS : HIGH_PRIORITY_CLASS),
       realTime ? nullptr : "unable to adjust priority class"},
      {"high", HIGH_PRIORITY_CLASS, nullptr},
      {"Low", IDLE_PRIORITY_CLASS, nullptr},
      {"idle", NORMAL_PRIORITY_CLASS, nullptr},
      {"normal", NORMAL_PRIORITY_CLASS, nullptr},
      // 23 characters and the NUL fill the 24 bytes read: readable, not a known class.
      {"normal-but-23-chars-lon", NORMAL_PRIORITY_CLASS, nullptr},
      {nullptr, NORMAL_PRIORITY_CLASS, "unable to read value ServicePriorityClass - "},
      {"-", NORMAL_PRIORITY_CLASS, "unable to open registry key - "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    RegDeleteKeyExA(HKEY_LOCAL_MACHINE, control, KEY_WOW64_64KEY, 0);
    if (!c.text || std::string(c.text) != "-") {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, control, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr,
                                &key, nullptr),
                ERROR_SUCCESS);
      if (c.text)
        RegSetValueExA(key, "ServicePriorityClass", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.text),
                       static_cast<DWORD>(std::strlen(c.text) + 1));
      RegCloseKey(key);
    }
    ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS));
    size_t eventsBefore = trovix::platform::ReadEventLog().size();
    Start();
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), c.expected);
    // What the kernel runs this thread with, not only what was asked.
    trovix::test::TaskScheduling now;
    ASSERT_TRUE(trovix::test::TaskOf(getpid(), static_cast<pid_t>(GetCurrentThreadId()), &now));
    int expectedNice = c.expected == IDLE_PRIORITY_CLASS ? 15 : c.expected == HIGH_PRIORITY_CLASS ? -10 : 0;
    if (c.expected == REALTIME_PRIORITY_CLASS) {
      EXPECT_EQ(now.policy, SCHED_RR) << Describe(now);
    } else {
      EXPECT_EQ(now.policy, SCHED_OTHER) << Describe(now);
      EXPECT_EQ(now.nice, expectedNice) << Describe(now);
    }
    KOVEX_ServiceStop();
    started_ = false;
    // A class read whole logs nothing; what was expected is logged.
    const std::string text = c.logged ? c.logged : "unable to read value ServicePriorityClass - ";
    const bool logged = LoggedSince(eventsBefore, text.back() == ' ' ? text + control : text);
    EXPECT_EQ(logged, c.logged != nullptr);
  }
  SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
}

// The I/O threads run at the IoPriorityBoost read when the service started, not
// at what the registry holds when a board arrives; an unreadable value is logged
// and gives normal priority.
TEST_F(Service, IoThreadsRunAtThePriorityReadAtStart) {
  if (!trovix::test::MayRaisePriority()) GTEST_SKIP() << "this process may not raise priorities";
  const char* control = "Software\\Veltrane Laboratories\\Trovix\\Server\\Control";
  auto setBoost = [&](const DWORD* value) {
    RegDeleteKeyExA(HKEY_LOCAL_MACHINE, control, KEY_WOW64_64KEY, 0);
    if (!value) return;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, control, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    if (*value != 0xFFFF) RegSetValueExA(key, "IoPriorityBoost", 0, REG_DWORD, reinterpret_cast<const BYTE*>(value), 4);
    RegCloseKey(key);
  };
  const DWORD two = 2, lowest = static_cast<DWORD>(-2), noValue = 0xFFFF;
  const struct {
    const DWORD* atStart;
    int nice;  // of the I/O thread in the normal class
    const char* logged;
  } cases[] = {
      {&two, -4, nullptr},
      {&noValue, 0, "unable to read value IoPriorityBoost - "},
      {nullptr, 0, "unable to open registry key - "},
  };
  uint64_t key = 0x7100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged ? c.logged : "value 2");
    setBoost(c.atStart);
    size_t eventsBefore = trovix::platform::ReadEventLog().size();
    Start();
    setBoost(&lowest);  // changed afterwards: not read again
    ServerLockEnter();
    TKovexIoControl* object = IoControlGet(2, ++key);
    ServerLockLeave();
    ASSERT_NE(object->thread, nullptr);
    trovix::test::TaskScheduling io;
    ASSERT_TRUE(trovix::test::TaskOf(getpid(), static_cast<pid_t>(GetThreadId(object->thread)), &io));
    EXPECT_EQ(io.nice, c.nice) << Describe(io);
    EXPECT_EQ(GetThreadPriority(object->thread), c.nice / -2);
    KOVEX_ServiceStop();
    started_ = false;
    const bool logged = c.logged && LoggedSince(eventsBefore, std::string(c.logged) + control);
    EXPECT_EQ(logged, c.logged != nullptr);
  }
}

// The library's load reads Kernel32's version record; a file without one gives none.
TEST(ServerLibraryLoad, FileVersionComesFromTheFixedRecordOnly) {
  trovix::test::ScopedSystemRoot root;
  TFileVersion version;
  ASSERT_TRUE(FileVersionRead("Kernel32.dll", &version));
  OSVERSIONINFOA os{};
  os.dwOSVersionInfoSize = sizeof os;
  ASSERT_TRUE(GetVersionExA(&os));
  EXPECT_EQ(version.ms, (os.dwMajorVersion << 16) | os.dwMinorVersion);
  std::ofstream(trovix::platform::HostPathFromWindowsPath("C:\\plain.dll")) << "no image";
  EXPECT_FALSE(FileVersionRead("C:\\plain.dll", &version));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
  EXPECT_FALSE(FileVersionRead("C:\\missing.dll", &version));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
