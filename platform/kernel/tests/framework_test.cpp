// Framework services that drivers lean on: events, timers, work items, wait
// locks, the request counter's cancellation handshake, and where devhost runs a
// queue's callbacks by the execution level its driver states.
#include <kernel/devhost_server.h>
#include <kernel/kernel_host.h>
#include <kernel/wdf.h>
#include <platform/devhost_protocol.h>
#include <testsupport/slowdown.h>
#include <testsupport/system_root.h>
#include <testsupport/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_timerFired{0};
std::atomic<int> g_workDone{0};

void TimerFunc(WDFTIMER) { ++g_timerFired; }
void WorkFunc(WDFWORKITEM) {
  std::this_thread::sleep_for(20ms);
  ++g_workDone;
}

// A driver with one bus-less device to parent the objects under test.
WDFDEVICE g_device = nullptr;
NTSTATUS TestDriverEntry(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath) {
  WDF_DRIVER_CONFIG config;
  WDFDRIVER driver = nullptr;
  NTSTATUS status = WdfDriverCreate(driverObject, registryPath, nullptr, &config, &driver);
  if (!NT_SUCCESS(status)) return status;
  PWDFDEVICE_INIT init = WdfControlDeviceInitAllocate(driver, "");
  WdfDeviceInitAssignName(init, "\\Device\\Test");
  status = WdfDeviceCreate(&init, nullptr, &g_device);
  if (NT_SUCCESS(status)) status = WdfDeviceCreateSymbolicLink(g_device, "\\DosDevices\\TEST");
  if (NT_SUCCESS(status)) WdfControlFinishInitializing(g_device);
  return status;
}

TEST(KernelFramework, EventsSignalAndTimeOut) {
  KEVENT notification;
  KeInitializeEvent(&notification, NotificationEvent, FALSE);
  LARGE_INTEGER timeout;
  timeout.QuadPart = WDF_REL_TIMEOUT_IN_MS(10);
  EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    KeSetEvent(&notification, IO_NO_INCREMENT, FALSE);
  });
  EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  setter.join();
  EXPECT_EQ(KeReadStateEvent(&notification), 1);  // a notification event stays signalled
  KEVENT synchronization;
  KeInitializeEvent(&synchronization, SynchronizationEvent, TRUE);
  EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
}

TEST(KernelFramework, TimersWorkItemsAndWaitLocksBelongToTheirDevice) {
  trovix::kernel::KernelHost host;
  ASSERT_EQ(host.LoadDriver(TestDriverEntry, "Test"), STATUS_SUCCESS);
  WDF_OBJECT_ATTRIBUTES attributes;
  attributes.ParentObject = WdfAsObject(g_device);

  WDF_TIMER_CONFIG timerConfig;
  timerConfig.EvtTimerFunc = TimerFunc;
  timerConfig.Period = 5;
  WDFTIMER timer = nullptr;
  ASSERT_EQ(WdfTimerCreate(&timerConfig, &attributes, &timer), STATUS_SUCCESS);
  EXPECT_EQ(WdfTimerGetParentObject(timer), WdfAsObject(g_device));
  EXPECT_FALSE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(1)));
  EXPECT_TRUE(trovix::test::WaitUntil([] { return g_timerFired >= 3; }, 10s * trovix::test::Slowdown(), 5ms))
      << g_timerFired << " of 3 periods";
  EXPECT_TRUE(WdfTimerStop(timer, TRUE));
  int fired = g_timerFired;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(g_timerFired.load(), fired);

  WDF_WORKITEM_CONFIG workConfig;
  workConfig.EvtWorkItemFunc = WorkFunc;
  WDFWORKITEM work = nullptr;
  ASSERT_EQ(WdfWorkItemCreate(&workConfig, &attributes, &work), STATUS_SUCCESS);
  WdfWorkItemEnqueue(work);
  WdfWorkItemFlush(work);
  EXPECT_EQ(g_workDone.load(), 1);

  WDFWAITLOCK lock = nullptr;
  ASSERT_EQ(WdfWaitLockCreate(&attributes, &lock), STATUS_SUCCESS);
  ASSERT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
  std::thread other([&] {
    LONGLONG timeout = WDF_REL_TIMEOUT_IN_MS(10);
    EXPECT_EQ(WdfWaitLockAcquire(lock, &timeout), STATUS_TIMEOUT);
  });
  other.join();
  WdfWaitLockRelease(lock);

  // The control device opens by its link, with either separator.
  trovix::kernel::FileRef file;
  EXPECT_EQ(host.Open("\\\\.\\test", GENERIC_READ, 0, {}, &file), STATUS_SUCCESS);
  EXPECT_EQ(host.Open("//./TEST", GENERIC_READ, 0, {}, &file), STATUS_SUCCESS);
  // It has no queue: every request is refused by the I/O manager, never dispatched.
  std::atomic<NTSTATUS> status{STATUS_PENDING};
  trovix::kernel::IoRequest io;
  io.type = WdfRequestTypeDeviceControl;
  EXPECT_FALSE(host.Submit(file, io, [&](NTSTATUS s, ULONG_PTR, const uint8_t*, size_t) { status = s; }));
  EXPECT_EQ(status.load(), STATUS_INVALID_DEVICE_REQUEST);
  host.Close(file);
}

// ---- execution levels ----

// The levels the next driver states for itself, its device and the device's queues.
struct Levels {
  WDF_EXECUTION_LEVEL driver, device, control, read, write;
};
Levels g_levels{};

// Gated callbacks wait until the test opens the gate; every callback notes its thread.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  std::map<std::string, std::thread::id> threads;
  void Note(const std::string& what) {
    std::lock_guard<std::mutex> guard(lock);
    threads[what] = std::this_thread::get_id();
    changed.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return open; });
  }
  std::thread::id ThreadOf(const std::string& what) {
    std::lock_guard<std::mutex> guard(lock);
    return threads.count(what) ? threads[what] : std::thread::id{};
  }
};
Gate* g_gate = nullptr;
constexpr ULONG kHold = 1;  // an I/O control that waits at the gate

void LevelFileCreate(WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT) {
  if (g_gate) g_gate->Note("create");
  WdfRequestComplete(request, STATUS_SUCCESS);
}
void LevelControl(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG code) {
  g_gate->Note(code == kHold ? "hold" : "control");
  if (code == kHold) g_gate->Pass();
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
}
void LevelRead(WDFQUEUE, WDFREQUEST request, size_t) {
  g_gate->Note("read");
  g_gate->Pass();
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
}
void LevelWrite(WDFQUEUE, WDFREQUEST request, size_t length) {
  g_gate->Note("write");
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, length);
}

NTSTATUS LevelDriverEntry(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath) {
  auto stated = [](WDF_EXECUTION_LEVEL level) {
    WDF_OBJECT_ATTRIBUTES attributes;
    attributes.ExecutionLevel = level;
    return attributes;
  };
  WDF_DRIVER_CONFIG config;
  WDFDRIVER driver = nullptr;
  WDF_OBJECT_ATTRIBUTES attributes = stated(g_levels.driver);
  NTSTATUS status = WdfDriverCreate(driverObject, registryPath, &attributes, &config, &driver);
  if (!NT_SUCCESS(status)) return status;
  PWDFDEVICE_INIT init = WdfControlDeviceInitAllocate(driver, "");
  WdfDeviceInitAssignName(init, "\\Device\\Level");
  WDF_FILEOBJECT_CONFIG files;
  files.EvtDeviceFileCreate = LevelFileCreate;
  WdfDeviceInitSetFileObjectConfig(init, &files, nullptr);
  WDFDEVICE device = nullptr;
  attributes = stated(g_levels.device);
  status = WdfDeviceCreate(&init, &attributes, &device);
  if (!NT_SUCCESS(status)) {
    WdfDeviceInitFree(init);
    return status;
  }
  status = WdfDeviceCreateSymbolicLink(device, "\\DosDevices\\LEVEL");
  WDF_IO_QUEUE_CONFIG control;
  control.DefaultQueue = TRUE;
  control.EvtIoDeviceControl = LevelControl;
  attributes = stated(g_levels.control);
  if (NT_SUCCESS(status)) status = WdfIoQueueCreate(device, &control, &attributes, nullptr);
  WDF_IO_QUEUE_CONFIG read;
  read.EvtIoRead = LevelRead;
  WDFQUEUE queue = nullptr;
  attributes = stated(g_levels.read);
  if (NT_SUCCESS(status)) status = WdfIoQueueCreate(device, &read, &attributes, &queue);
  if (NT_SUCCESS(status)) status = WdfDeviceConfigureRequestDispatching(device, queue, WdfRequestTypeRead);
  WDF_IO_QUEUE_CONFIG write;
  write.EvtIoWrite = LevelWrite;
  attributes = stated(g_levels.write);
  if (NT_SUCCESS(status)) status = WdfIoQueueCreate(device, &write, &attributes, &queue);
  if (NT_SUCCESS(status)) status = WdfDeviceConfigureRequestDispatching(device, queue, WdfRequestTypeWrite);
  if (NT_SUCCESS(status)) WdfControlFinishInitializing(device);
  return status;
}

TEST(KernelFramework, AQueueRunsAtTheFirstExecutionLevelStatedByItItsDeviceOrItsDriver) {
  constexpr auto I = WdfExecutionLevelInheritFromParent, P = WdfExecutionLevelPassive,
                 D = WdfExecutionLevelDispatch;
  struct Case {
    Levels levels;
    bool control, read, write;  // at dispatch level
  } cases[] = {
      {{I, I, I, I, I}, false, false, false},  // nobody says: where callbacks may wait
      {{I, I, I, I, D}, false, false, true},
      {{D, I, I, P, I}, true, false, true},  // the driver's level, unless the queue says otherwise
      {{P, D, I, I, P}, true, true, false},  // the device's over the driver's
      {{D, P, I, D, I}, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.levels.driver << c.levels.device << c.levels.control << c.levels.read
                                    << c.levels.write);
    g_levels = c.levels;
    trovix::kernel::KernelHost host;
    ASSERT_EQ(host.LoadDriver(LevelDriverEntry, "Level"), STATUS_SUCCESS);
    trovix::kernel::FileRef file;
    ASSERT_EQ(host.Open("\\\\.\\LEVEL", GENERIC_READ, 0, {}, &file), STATUS_SUCCESS);
    EXPECT_EQ(host.RunsAtDispatchLevel(file, WdfRequestTypeDeviceControl), c.control);
    EXPECT_EQ(host.RunsAtDispatchLevel(file, WdfRequestTypeRead), c.read);
    EXPECT_EQ(host.RunsAtDispatchLevel(file, WdfRequestTypeWrite), c.write);
    host.Close(file);
  }
  // The invalid level is refused where the object is made.
  g_levels = {I, I, I, WdfExecutionLevelInvalid, I};
  trovix::kernel::KernelHost host;
  EXPECT_EQ(host.LoadDriver(LevelDriverEntry, "Level"), STATUS_INVALID_PARAMETER);
}

namespace wire = trovix::platform::devhost;

// One devhost connection spoken to message by message.
class Connection {
 public:
  explicit Connection(trovix::kernel::DevHostServer& server) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fd_ = fds[0];
    server.Adopt(fds[1], {static_cast<uint32_t>(::getuid()), ::getpid(), nullptr});
  }
  ~Connection() { ::close(fd_); }
  void Send(wire::Writer message) { ASSERT_TRUE(wire::SendMessage(fd_, message)); }
  void Io(uint64_t tag, uint64_t file, wire::IoKind kind, ULONG code, uint32_t length) {
    std::vector<uint8_t> data(kind == wire::kWrite ? length : 0);
    wire::Writer message(wire::kIo);
    message.U64(tag).U64(file).U32(kind).U32(code).U64(0).U32(kind == wire::kWrite ? 0 : length);
    message.Bytes(data.data(), data.size());
    Send(std::move(message));
  }
  // The next message within the time, as its type and a reader over it; type 0 when none came.
  uint32_t Receive(std::chrono::milliseconds within, std::vector<uint8_t>* payload) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(within.count())) != 1) return 0;
    uint32_t type = 0;
    return wire::ReceiveMessage(fd_, &type, payload) ? type : 0;
  }
  // Tags of the completions that come within the time, until there are count of them.
  std::vector<uint64_t> Completions(size_t count, std::chrono::milliseconds within) {
    std::vector<uint64_t> tags;
    auto end = std::chrono::steady_clock::now() + within;
    std::vector<uint8_t> payload;
    while (tags.size() < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      uint32_t type = Receive(left, &payload);
      if (type == 0) break;
      wire::Reader reader(payload.data(), payload.size());
      uint64_t tag = reader.U64();
      if (type == wire::kIoComplete) {
        EXPECT_EQ(reader.I32(), STATUS_SUCCESS) << "tag " << tag;
        tags.push_back(tag);
      }
    }
    return tags;
  }

 private:
  int fd_ = -1;
};

// A server that never listened (a harness hands it its connections) still ends
// their threads when it goes, and their peers see the end of the stream.
TEST(KernelFramework, ADevhostThatOnlyAdoptedConnectionsEndsThemWhenItStops) {
  trovix::kernel::KernelHost host;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  {
    trovix::kernel::DevHostServer server(host, nullptr);
    server.Adopt(fds[1], {static_cast<uint32_t>(::getuid()), ::getpid(), nullptr});
    EXPECT_EQ(server.ConnectionCount(), 1u);
  }
  pollfd ready{fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);
  char byte;
  EXPECT_EQ(::recv(fds[0], &byte, 1, 0), 0);
  ::close(fds[0]);
}

TEST(KernelFramework, DevhostDispatchesAtDispatchLevelOnTheConnectionAndWaitsElsewhere) {
  Gate gate;
  g_gate = &gate;
  // Reads may wait (passive), I/O controls say nothing, writes never wait (dispatch).
  constexpr auto I = WdfExecutionLevelInheritFromParent;
  g_levels = {I, I, I, WdfExecutionLevelPassive, WdfExecutionLevelDispatch};
  trovix::kernel::KernelHost host;
  ASSERT_EQ(host.LoadDriver(LevelDriverEntry, "Level"), STATUS_SUCCESS);
  trovix::test::ScopedSystemRoot root;
  trovix::kernel::DevHostServer server(host, nullptr);
  ASSERT_TRUE(server.Start(wire::SocketPath()));
  struct Opener {  // whatever happens, no callback is left waiting when the server stops
    Gate& gate;
    void Open() {
      std::lock_guard<std::mutex> guard(gate.lock);
      gate.open = true;
      gate.changed.notify_all();
    }
    ~Opener() { Open(); }
  } opener{gate};
  {
    Connection connection(server);
    wire::Writer open(wire::kOpen);
    open.U64(1).U32(GENERIC_READ | GENERIC_WRITE).U32(0).Text("\\\\.\\LEVEL");
    connection.Send(std::move(open));
    std::vector<uint8_t> payload;
    ASSERT_EQ(connection.Receive(std::chrono::seconds(10), &payload), wire::kOpenReply);
    wire::Reader reply(payload.data(), payload.size());
    reply.U64();
    ASSERT_EQ(reply.I32(), STATUS_SUCCESS);
    uint64_t file = reply.U64();
    // The open ran on the connection's own thread. A read and an I/O control
    // that wait in their driver hold up neither the write behind them, nor an
    // I/O control that does not wait.
    connection.Io(2, file, wire::kRead, 0, 16);
    connection.Io(3, file, wire::kIoControl, kHold, 0);
    connection.Io(4, file, wire::kWrite, 0, 64);
    connection.Io(5, file, wire::kIoControl, 2, 0);
    auto done = connection.Completions(2, std::chrono::seconds(10));
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<uint64_t>{4, 5}));
    {
      std::unique_lock<std::mutex> guard(gate.lock);
      EXPECT_TRUE(gate.changed.wait_for(guard, std::chrono::seconds(10),
                                        [&] { return gate.threads.count("read") && gate.threads.count("hold"); }));
    }
    // The write at dispatch level was dispatched where the open ran, with no
    // hand-off; the others on threads of their own.
    std::thread::id connectionThread = gate.ThreadOf("create");
    EXPECT_EQ(gate.ThreadOf("write"), connectionThread);
    EXPECT_NE(gate.ThreadOf("read"), connectionThread);
    EXPECT_NE(gate.ThreadOf("hold"), connectionThread);
    EXPECT_NE(gate.ThreadOf("control"), connectionThread);
    opener.Open();
    done = connection.Completions(2, std::chrono::seconds(10));
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<uint64_t>{2, 3}));
  }
  server.Stop();
  g_gate = nullptr;
}

}  // namespace
