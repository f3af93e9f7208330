// The framework's objects behind the handles of wdf.h, shared by the framework
// calls and the PnP and I/O managers of the kernel host.
#pragma once

#include <kernel/kernel_host.h>
#include <kernel/wdf.h>
#include <kernel/wdm.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace trovix::kernel {

struct HostState;

void LogKernel(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The process whose request (or file create, cleanup, close) this thread
// dispatches: user mappings land there. This process when none is set. The
// file, when given, is the one the user views made meanwhile belong to.
std::shared_ptr<UserProcess> CurrentProcess();
class ProcessScope {
 public:
  explicit ProcessScope(std::shared_ptr<UserProcess> process, const void* file = nullptr);
  ~ProcessScope();
  ProcessScope(const ProcessScope&) = delete;
  ProcessScope& operator=(const ProcessScope&) = delete;

 private:
  std::shared_ptr<UserProcess> previous_;
  const void* previousFile_;
};

// Whether a queue's callbacks run at dispatch level, where they never wait: the
// first execution level stated by the queue, its device or its driver.
bool CallbacksRunAtDispatchLevel(const WdfQueueObject* queue);

// A process is gone: forget the host pages and kept views mapped in it.
void ForgetProcess(UserProcess* process);

// A user view of a device taken away from outside its process (the device's
// removal) stays mapped on memory of its own until its file closes: the
// process may still touch it. The file's last close gives such views back.
void ReleaseKeptViews(const void* file);

// A plugged device's link to the kernel (its BusDeviceHost): attached at plug,
// detached at removal. Interrupts of the device's driver hang off it.
void DeviceLinkAttach(HostState& host, const std::shared_ptr<BusDevice>& device);
void DeviceLinkAttach(const std::shared_ptr<BusDevice>& device,
                      std::function<void(std::shared_ptr<BusDevice>, int32_t)> leaveBus = {});
void DeviceLinkDetach(const std::shared_ptr<BusDevice>& device);
// Whether a plugged device holds its interrupt line on this vector asserted.
// Lines are level-triggered: a line still asserted after its vector's service
// routines ran interrupts again.
bool InterruptVectorAsserted(ULONG vector);
// Connects or disconnects a device's interrupts (around D0).
void DeviceInterruptsConnect(WdfDeviceObject* device, bool connect);

}  // namespace trovix::kernel

struct WdfObjectBase {
  explicit WdfObjectBase(const WDF_OBJECT_ATTRIBUTES* attributes);
  virtual ~WdfObjectBase();
  WdfObjectBase(const WdfObjectBase&) = delete;
  WdfObjectBase& operator=(const WdfObjectBase&) = delete;

  // Runs the cleanup and destroy callbacks once; children first.
  void RunCleanup();

  WDF_OBJECT_ATTRIBUTES attributes;
  void* context = nullptr;
  bool cleanedUp = false;
  std::mutex childLock;
  std::vector<std::unique_ptr<WdfObjectBase>> children;  // timers, work items, locks
};

struct WdfDriverObject : WdfObjectBase {
  using WdfObjectBase::WdfObjectBase;
  trovix::kernel::HostState* host = nullptr;
  WDF_DRIVER_CONFIG config;
  std::string registryPath;
};

struct WDFDEVICE_INIT {
  trovix::kernel::HostState* host = nullptr;
  WdfDriverObject* driver = nullptr;
  bool control = false;
  std::string sddl;
  std::string name;
  std::shared_ptr<trovix::kernel::BusDevice> bus;
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_DEVICE_IO_TYPE ioType = WdfDeviceIoBuffered;
  WDF_FILEOBJECT_CONFIG fileConfig;
  WDF_OBJECT_ATTRIBUTES fileAttributes;
  WDF_OBJECT_ATTRIBUTES requestAttributes;
  WDFDEVICE created = nullptr;  // the device made from this init (bus devices)
};

struct DeviceInterface {
  GUID interfaceClass;
  std::string reference;
  std::string path;  // "\\?\pci#...#{guid}[\reference]"
  bool enabled = false;
  std::map<std::string, std::vector<uint8_t>> properties;
};

struct WdfQueueObject : WdfObjectBase {
  using WdfObjectBase::WdfObjectBase;
  WdfDeviceObject* device = nullptr;
  WDF_IO_QUEUE_CONFIG config;
  std::mutex sequential;  // held while a sequential queue's callback runs
};

struct WdfDeviceObject : WdfObjectBase {
  using WdfObjectBase::WdfObjectBase;
  trovix::kernel::HostState* host = nullptr;
  WdfDriverObject* driver = nullptr;
  bool control = false;
  std::string name;
  std::vector<std::string> links;  // symbolic link names without "\DosDevices\"
  std::string sddl;
  std::shared_ptr<trovix::kernel::BusDevice> bus;
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_DEVICE_IO_TYPE ioType = WdfDeviceIoBuffered;
  WDF_FILEOBJECT_CONFIG fileConfig;
  WDF_OBJECT_ATTRIBUTES fileAttributes;
  WDF_OBJECT_ATTRIBUTES requestAttributes;
  WDF_DEVICE_PNP_CAPABILITIES capabilities;
  std::vector<std::unique_ptr<WdfQueueObject>> queues;
  WdfQueueObject* defaultQueue = nullptr;
  WdfQueueObject* readQueue = nullptr;
  WdfQueueObject* writeQueue = nullptr;
  std::vector<DeviceInterface> interfaces;  // guarded by the host lock
  bool initializing = true;  // control device until WdfControlFinishInitializing
  bool started = false;
  bool removed = false;   // no new opens or requests
  bool deleted = false;   // deleted by the driver or after removal; freed when its files are gone
  uint64_t order = 0;     // creation order
  std::set<WdfRequestObject*> heldRequests;  // dispatched, not completed; guarded by the host lock
};

struct WdfFileObjectImpl : WdfObjectBase {
  using WdfObjectBase::WdfObjectBase;
  std::shared_ptr<WdfDeviceObject> device;
  std::shared_ptr<trovix::kernel::UserProcess> process;
  std::string fileName;
  ACCESS_MASK access = 0;
  bool cleanupDone = false;
  bool closeDone = false;
  std::set<WdfRequestObject*> outstanding;  // guarded by the host lock
  std::set<uint64_t> cancelledTags;         // cancelled before they were submitted
};

struct WdfRequestObject : WdfObjectBase {
  using WdfObjectBase::WdfObjectBase;
  trovix::kernel::HostState* host = nullptr;
  WDF_REQUEST_PARAMETERS parameters{};
  WdfFileObjectImpl* file = nullptr;
  WdfQueueObject* queue = nullptr;
  std::vector<uint8_t> buffer;
  size_t inputLength = 0;
  size_t outputLength = 0;
  ULONG_PTR information = 0;
  uint64_t tag = 0;
  std::mutex lock;
  EVT_WDF_REQUEST_CANCEL* cancelRoutine = nullptr;
  bool cancelled = false;
  bool completed = false;
  trovix::kernel::IoCompletion completion;
  std::shared_ptr<WdfRequestObject> self;  // the request lives until completed
  // Sent to an I/O target (wdfusb.h): the target's state of it, and how to ask
  // the target to end it early; guarded by lock.
  std::shared_ptr<struct UsbRequestState> usb;
  std::function<void()> cancelSent;
};

struct WdfSpinLockObject : WdfObjectBase {
  using WdfObjectBase::WdfObjectBase;
  std::mutex lock;
};

struct WdfWaitLockObject : WdfObjectBase {
  using WdfObjectBase::WdfObjectBase;
  std::timed_mutex lock;
};

struct WdfTimerObject : WdfObjectBase {
  using WdfObjectBase::WdfObjectBase;
  ~WdfTimerObject() override;
  void Loop();
  WDF_TIMER_CONFIG config;
  WDFOBJECT parent = nullptr;
  std::mutex lock;
  std::condition_variable changed;
  bool queued = false;
  bool running = false;
  bool quit = false;
  std::chrono::steady_clock::time_point due;
  std::thread thread;
};

struct WdfWorkItemObject : WdfObjectBase {
  using WdfObjectBase::WdfObjectBase;
  ~WdfWorkItemObject() override;
  void Loop();
  WDF_WORKITEM_CONFIG config;
  WDFOBJECT parent = nullptr;
  std::mutex lock;
  std::condition_variable changed;
  bool queued = false;
  bool running = false;
  bool quit = false;
  std::thread thread;
};

struct WdfInterruptObject : WdfObjectBase {
  using WdfObjectBase::WdfObjectBase;
  WdfDeviceObject* device = nullptr;
  WDF_INTERRUPT_CONFIG config;
  ULONG vector = 0;
  std::mutex ownLock;  // when the config names no spin lock
  std::mutex* lock = nullptr;
  bool connected = false;  // guarded by the controller's lock
  bool dpcQueued = false;  // guarded by the controller's lock
  uint64_t order = 0;
};

struct WdfResourceList {
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors;
};

namespace trovix::kernel {

struct WdmFile;

struct OpenFile {
  std::shared_ptr<WdfFileObjectImpl> file;
  std::shared_ptr<WdmFile> wdm;  // a file of the driver model's host
};

struct HostState {
  mutable std::recursive_mutex lock;  // devices, files, interfaces
  std::mutex pnpLock;                 // PnP and power transitions, one at a time
  std::unique_ptr<DRIVER_OBJECT> driverObject;
  DRIVER_INITIALIZE* driverEntry = nullptr;  // kept to load the driver again for a new device
  std::string serviceName;
  std::unique_ptr<WdfDriverObject> driver;
  std::vector<std::shared_ptr<WdfDeviceObject>> devices;  // live and removed-but-open devices
  uint64_t nextOrder = 1;
  int opensInFlight = 0;  // creates on their way through a driver: they keep it loaded
  std::map<std::string, std::string> failed;  // instance id -> summary of devices whose start failed
  // A device leaves its bus by itself and may come back (BusDeviceHost::LeaveBus).
  std::function<void(std::shared_ptr<BusDevice> device, int32_t returnAfterMs)> leaveBus;

  std::shared_ptr<WdfDeviceObject> Find(WDFDEVICE device);
  void FreeDeviceIfUnused(WdfDeviceObject* device);
  void RemoveDevice(WdfDeviceObject* device);  // after the driver let it go
  void FinishRequest(WdfRequestObject* request, NTSTATUS status);
  void CloseIfDone(WdfFileObjectImpl* file);
  void CancelRequest(WdfRequestObject* request);
};

}  // namespace trovix::kernel
