// Kernel services of the driver model without a framework: deferred calls,
// timers, work items, interrupts on the boards' lines, and the system version.
#include <kernel/kernel_scheduling.h>
#include <kernel/wdm.h>

#include "wdf_objects.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>

namespace trovix::kernel {

namespace {

// One thread runs what an interrupt level would: service routines of a raised
// vector in connection order, then queued deferred calls.
class WdmDispatcher {
 public:
  static WdmDispatcher& Instance() {
    static auto* dispatcher = new WdmDispatcher;  // its threads live with the process
    return *dispatcher;
  }

  // Guards the fields below and the Queued flag and arguments of a queued KDPC. It is released
  // around service and deferred routines, because those may call KeInsertQueueDpc, which takes it
  // again.
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable idle;
  std::vector<KINTERRUPT*> connected;
  std::deque<ULONG> vectors;
  std::deque<KDPC*> dpcs;
  // The KINTERRUPT or KDPC whose routine runs now, or null. IoDisconnectInterrupt compares it with
  // its own object to learn when the routine has returned.
  const void* running = nullptr;
  uint64_t order = 0;
  uint64_t dpcsDone = 0;
  uint64_t dpcsQueued = 0;

  // Call with lock held, or two threads could both find no thread and start one. The new thread
  // blocks on the same lock until the caller lets go.
  void Start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  }

 private:
  void Loop();
  std::thread thread_;
};

}  // namespace
}  // namespace trovix::kernel

struct KINTERRUPT {
  KSERVICE_ROUTINE* routine = nullptr;
  PVOID context = nullptr;
  KSPIN_LOCK ownLock;
  KSPIN_LOCK* lock = nullptr;
  ULONG vector = 0;
  uint64_t order = 0;
  bool connected = false;
};

namespace trovix::kernel {
namespace {

void WdmDispatcher::Loop() {
  trovix::kernel::RunAsKernel("dispatcher");
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    wake.wait(guard, [&] { return !vectors.empty() || !dpcs.empty(); });
    if (!vectors.empty()) {
      ULONG vector = vectors.front();
      // Popped before the service routines run, so a rise during service finds no entry and queues
      // the vector again instead of being lost.
      vectors.pop_front();
      std::vector<KINTERRUPT*> candidates;
      for (auto* interrupt : connected) {
        if (interrupt->vector == vector) candidates.push_back(interrupt);
      }
      std::sort(candidates.begin(), candidates.end(), [](auto* a, auto* b) { return a->order < b->order; });
      bool claimed = false;
      for (auto* interrupt : candidates) {
        if (!interrupt->connected) continue;
        running = interrupt;
        guard.unlock();
        {
          // The same lock KeSynchronizeExecution takes, which keeps a driver's synchronized
          // routine from running in the middle of its service routine.
          std::lock_guard<std::mutex> held(interrupt->lock->Lock);
          claimed = interrupt->routine(interrupt, interrupt->context);
        }
        guard.lock();
        running = nullptr;
        idle.notify_all();
        if (claimed) break;
      }
      // Level-triggered: a device whose routine came after the one that
      // claimed still holds its line and interrupts again.
      if (claimed) {
        // Only a claimed pass asks again. With no claimant the line may simply stay up, and
        // requeuing would keep this loop spinning and starve the deferred calls.
        guard.unlock();
        const bool asserted = InterruptVectorAsserted(vector);
        guard.lock();
        if (asserted && std::find(vectors.begin(), vectors.end(), vector) == vectors.end()) vectors.push_back(vector);
      }
      continue;
    }
    KDPC* dpc = dpcs.front();
    dpcs.pop_front();
    // Cleared before the call, so the routine can queue its own DPC again. The fields are copied
    // under the lock because such an insert overwrites the arguments.
    dpc->Queued = false;
    running = dpc;
    KDEFERRED_ROUTINE* routine = dpc->Routine;
    PVOID context = dpc->Context, argument1 = dpc->Argument1, argument2 = dpc->Argument2;
    guard.unlock();
    routine(dpc, context, argument1, argument2);
    guard.lock();
    running = nullptr;
    // Counted after the routine has returned, so a flush also covers a call that is off the queue
    // but still running.
    ++dpcsDone;
    idle.notify_all();
  }
}

// Timers: one thread signals each timer when it is due.
class TimerService {
 public:
  static TimerService& Instance() {
    static auto* service = new TimerService;
    return *service;
  }
  std::mutex lock;
  std::condition_variable changed;
  std::map<KTIMER*, std::pair<std::chrono::steady_clock::time_point, KDPC*>> due;

  void Start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  }

 private:
  void Loop() {
    trovix::kernel::RunAsKernel("timers");
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      if (due.empty()) {
        changed.wait(guard);
        continue;
      }
      auto next = std::min_element(due.begin(), due.end(),
                                   [](auto& a, auto& b) { return a.second.first < b.second.first; });
      if (std::chrono::steady_clock::now() < next->second.first) {
        // Sleeps until the earliest due time, but KeSetTimer wakes it sooner, as the new timer may
        // come first. The loop then picks the minimum afresh.
        changed.wait_until(guard, next->second.first);
        continue;
      }
      KTIMER* timer = next->first;
      KDPC* dpc = next->second.second;
      // Timers fire once. The entry goes under the lock before the event is set, so KeCancelTimer
      // returns FALSE for a timer that has fired. The timer and DPC are copied out first because
      // erase invalidates the iterator.
      due.erase(next);
      KeSetEvent(&timer->Header, 0, FALSE);
      // Takes the dispatcher lock while the timer lock is held. Code that holds the dispatcher
      // lock must therefore not set or cancel a timer.
      if (dpc) KeInsertQueueDpc(dpc, nullptr, nullptr);
    }
  }
  std::thread thread_;
};

std::mutex g_versionLock;
ULONG g_major = 10, g_minor = 0, g_servicePack = 0;
bool g_versionRead = false;

// Call with g_versionLock held. The variable is read once, and at least major and minor must parse
// or the defaults stay: "6.1" gives 6, 1 and service pack 0.
void ReadVersionSetting() {
  if (g_versionRead) return;
  g_versionRead = true;
  if (const char* text = std::getenv("TROVIX_WDM_SYSTEM_VERSION")) {
    unsigned major = 0, minor = 0, servicePack = 0;
    if (std::sscanf(text, "%u.%u.%u", &major, &minor, &servicePack) >= 2) {
      g_major = major;
      g_minor = minor;
      g_servicePack = servicePack;
    }
  }
}

void Version(ULONG* major, ULONG* minor, ULONG* servicePack) {
  std::lock_guard<std::mutex> guard(g_versionLock);
  ReadVersionSetting();
  *major = g_major;
  *minor = g_minor;
  *servicePack = g_servicePack;
}

// What newer systems answer by the routine of that name.
BOOLEAN NtDdiVersionAvailable(ULONG version) {
  ULONG major, minor, servicePack;
  Version(&major, &minor, &servicePack);
  // Packs one part per byte, so a plain integer comparison orders versions: 6.1 with service pack
  // 1 becomes 0x06010100.
  ULONG system = major << 24 | minor << 16 | servicePack << 8;
  return version <= system ? TRUE : FALSE;
}

struct WorkItemRecord {
  PDEVICE_OBJECT device;
  IO_WORKITEM_ROUTINE* routine;
  PVOID context;
};

}  // namespace

void WdmSetSystemVersion(ULONG major, ULONG minor, ULONG servicePack) {
  std::lock_guard<std::mutex> guard(g_versionLock);
  // Marks the setting as read, so a later query does not replace these values from the
  // environment.
  g_versionRead = true;
  g_major = major;
  g_minor = minor;
  g_servicePack = servicePack;
}

// A board's line rose: the vectors of its interrupt resources are asked.
void WdmInterruptLineRaised(const std::shared_ptr<BusDevice>& device) {
  auto& dispatcher = WdmDispatcher::Instance();
  std::vector<ULONG> vectors;
  for (const auto& resource : device->TranslatedResources()) {
    if (resource.kind == BusResource::Interrupt) vectors.push_back(resource.vector);
  }
  std::lock_guard<std::mutex> guard(dispatcher.lock);
  bool any = false;
  for (ULONG vector : vectors) {
    // A vector nobody has connected is dropped rather than queued, since no routine could claim
    // it.
    bool connected = std::any_of(dispatcher.connected.begin(), dispatcher.connected.end(),
                                 [&](KINTERRUPT* i) { return i->vector == vector; });
    if (connected && std::find(dispatcher.vectors.begin(), dispatcher.vectors.end(), vector) ==
                         dispatcher.vectors.end()) {
      dispatcher.vectors.push_back(vector);
      any = true;
    }
  }
  if (any) {
    dispatcher.Start();
    dispatcher.wake.notify_one();
  }
}

}  // namespace trovix::kernel

using namespace trovix::kernel;

void KeInitializeDpc(KDPC* dpc, KDEFERRED_ROUTINE* routine, PVOID context) {
  dpc->Routine = routine;
  dpc->Context = context;
  dpc->Queued = false;
}

BOOLEAN KeInsertQueueDpc(KDPC* dpc, PVOID argument1, PVOID argument2) {
  auto& dispatcher = WdmDispatcher::Instance();
  std::lock_guard<std::mutex> guard(dispatcher.lock);
  // A second insert before the DPC runs returns FALSE, and the arguments of the first one stay.
  if (dpc->Queued) return FALSE;
  dpc->Queued = true;
  dpc->Argument1 = argument1;
  dpc->Argument2 = argument2;
  dispatcher.dpcs.push_back(dpc);
  ++dispatcher.dpcsQueued;
  dispatcher.Start();
  dispatcher.wake.notify_one();
  return TRUE;
}

BOOLEAN KeRemoveQueueDpc(KDPC* dpc) {
  auto& dispatcher = WdmDispatcher::Instance();
  std::lock_guard<std::mutex> guard(dispatcher.lock);
  if (!dpc->Queued) return FALSE;
  dpc->Queued = false;
  dispatcher.dpcs.erase(std::remove(dispatcher.dpcs.begin(), dispatcher.dpcs.end(), dpc), dispatcher.dpcs.end());
  // A removed call counts as done, or a flush that began while it was queued would wait for good.
  ++dispatcher.dpcsDone;
  dispatcher.idle.notify_all();
  return TRUE;
}

void KeFlushQueuedDpcs() {
  auto& dispatcher = WdmDispatcher::Instance();
  std::unique_lock<std::mutex> guard(dispatcher.lock);
  // A snapshot, so calls queued later do not raise the target. With 7 queued and 5 done, two more
  // have to finish. Not for use inside a deferred routine, whose own count rises only after it
  // returns.
  uint64_t target = dispatcher.dpcsQueued;
  dispatcher.idle.wait(guard, [&] { return dispatcher.dpcsDone >= target; });
}

void KeInitializeTimer(KTIMER* timer) {
  KeInitializeEvent(&timer->Header, NotificationEvent, FALSE);
  timer->Generation = 0;
}

BOOLEAN KeSetTimer(KTIMER* timer, LARGE_INTEGER dueTime, KDPC* dpc) {
  auto& service = TimerService::Instance();
  std::lock_guard<std::mutex> guard(service.lock);
  bool wasSet = service.due.count(timer) != 0;
  // Cleared under the timer lock, which the timer thread also holds when it signals, so an earlier
  // expiry cannot set the event after the timer is armed anew.
  KeClearEvent(&timer->Header);
  // Negative due times are relative, in units of 100 ns: -10000000 becomes 10000000 ticks, then
  // 1000000 microseconds, one second from now.
  LONGLONG ticks = dueTime.QuadPart < 0 ? -dueTime.QuadPart : 0;
  service.due[timer] = {std::chrono::steady_clock::now() + std::chrono::microseconds(ticks / 10), dpc};
  service.Start();
  service.changed.notify_all();
  return wasSet ? TRUE : FALSE;
}

BOOLEAN KeCancelTimer(KTIMER* timer) {
  auto& service = TimerService::Instance();
  std::lock_guard<std::mutex> guard(service.lock);
  // The timer thread is not woken: at worst it wakes at the old due time, finds the entry gone and
  // waits for the next. A DPC the timer has already queued stays queued.
  return service.due.erase(timer) ? TRUE : FALSE;
}

struct IO_WORKITEM {
  PDEVICE_OBJECT device = nullptr;
};

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject) {
  auto* item = new IO_WORKITEM;
  item->device = deviceObject;
  return item;
}
void IoFreeWorkItem(PIO_WORKITEM item) { delete item; }

void IoQueueWorkItem(PIO_WORKITEM item, IO_WORKITEM_ROUTINE* routine, WORK_QUEUE_TYPE, PVOID context) {
  // A system worker thread of its own: work items may wait on each other's devices.
  PDEVICE_OBJECT device = item->device;
  // Captures copies instead of the item, so the routine may free its own work item. The device
  // object has to stay valid until the routine ends.
  std::thread([device, routine, context] {
    trovix::kernel::RunAsKernel("work item");
    routine(device, context);
  }).detach();
}

NTSTATUS IoConnectInterrupt(PKINTERRUPT* interrupt, KSERVICE_ROUTINE* serviceRoutine, PVOID serviceContext,
                            KSPIN_LOCK* spinLock, ULONG vector, KIRQL, KIRQL, KINTERRUPT_MODE, BOOLEAN, KAFFINITY,
                            BOOLEAN) {
  if (!interrupt || !serviceRoutine) return STATUS_INVALID_PARAMETER;
  auto* object = new KINTERRUPT;
  object->routine = serviceRoutine;
  object->context = serviceContext;
  // Interrupts connected with the same spin lock exclude each other's service routines. A lock
  // passed in must outlive the connection.
  object->lock = spinLock ? spinLock : &object->ownLock;
  object->vector = vector;
  auto& dispatcher = WdmDispatcher::Instance();
  {
    std::lock_guard<std::mutex> guard(dispatcher.lock);
    object->order = ++dispatcher.order;
    object->connected = true;
    dispatcher.connected.push_back(object);
  }
  *interrupt = object;
  return STATUS_SUCCESS;
}

void IoDisconnectInterrupt(PKINTERRUPT interrupt) {
  if (!interrupt) return;
  auto& dispatcher = WdmDispatcher::Instance();
  {
    std::unique_lock<std::mutex> guard(dispatcher.lock);
    interrupt->connected = false;
    dispatcher.connected.erase(std::remove(dispatcher.connected.begin(), dispatcher.connected.end(), interrupt),
                               dispatcher.connected.end());
    // A service routine of it that runs now finishes first.
    dispatcher.idle.wait(guard, [&] { return dispatcher.running != interrupt; });
  }
  delete interrupt;
}

BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, KSYNCHRONIZE_ROUTINE* routine, PVOID context) {
  // The mutex is not recursive, so the interrupt's service routine, which already runs under it,
  // must not call this.
  std::lock_guard<std::mutex> held(interrupt->lock->Lock);
  return routine(context);
}

BOOLEAN PsGetVersion(PULONG majorVersion, PULONG minorVersion, PULONG buildNumber, PUNICODE_STRING csdVersion) {
  ULONG major, minor, servicePack;
  Version(&major, &minor, &servicePack);
  if (majorVersion) *majorVersion = major;
  if (minorVersion) *minorVersion = minor;
  if (buildNumber) *buildNumber = 0;
  if (csdVersion) csdVersion->Length = 0;
  return FALSE;  // a free build
}

PVOID MmGetSystemRoutineAddress(PUNICODE_STRING name) {
  std::string text;
  if (name && name->Buffer) {
    // Length counts bytes, so it is halved: the 26 characters of the name below take 52. Only the
    // low byte of each is kept, enough for ASCII. A null name leaves text empty and matches
    // nothing.
    for (USHORT i = 0; i < name->Length / 2; ++i) text.push_back(static_cast<char>(name->Buffer[i] & 0xFF));
  }
  ULONG major, minor, servicePack;
  Version(&major, &minor, &servicePack);
  // The routine came with Windows Vista.
  if (text == "RtlIsNtDdiVersionAvailable" && major >= 6) return reinterpret_cast<PVOID>(&NtDdiVersionAvailable);
  return nullptr;
}

BOOLEAN IoIsWdmVersionAvailable(UCHAR majorVersion, UCHAR minorVersion) {
  ULONG major, minor, servicePack;
  Version(&major, &minor, &servicePack);
  // 5.0 -> 1.10, 5.1 -> 1.20, 5.2 -> 1.30, 6.x -> 6.x0 (later systems 6.30 and up).
  unsigned wdmMajor = major >= 6 ? 6 : 1;
  // The minor part moves up one hex digit: 5.1 gives (1 + 1) * 0x10 = 0x20 and 10.0 gives (3 + 4)
  // * 0x10 = 0x70. The cap of 15 holds later systems at 0xF0, within a UCHAR.
  unsigned wdmMinor = major >= 6 ? std::min<ULONG>(major == 6 ? minor : 3 + (major - 6), 15) * 0x10
                                 : (minor + 1) * 0x10;
  return (wdmMajor > majorVersion || (wdmMajor == majorVersion && wdmMinor >= minorVersion)) ? TRUE : FALSE;
}

void KeQueryTickCount(LARGE_INTEGER* count) {
  auto elapsed = std::chrono::steady_clock::now().time_since_epoch();
  // Microseconds times 10 are units of 100 ns, divided by the length of a tick: one second is
  // 10000000 / 156250 = 64 ticks.
  count->QuadPart = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() * 10 / KeQueryTimeIncrement();
}

ULONG KeQueryTimeIncrement() { return 156250; }

// The pool type is ignored: the request is for non-paged memory whatever the caller passes.
PVOID ExAllocatePoolWithTag(int, SIZE_T size, ULONG tag) { return ExAllocatePool2(POOL_FLAG_NON_PAGED, size, tag); }
