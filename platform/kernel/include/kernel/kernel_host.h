// The kernel stand-in: loads one framework driver, adds and removes bus devices
// through its PnP and power callbacks (the PnP manager), and opens files and
// dispatches reads, writes and I/O control codes to its queues (the I/O
// manager). devhost serves it over a socket; tests use it in process.
#pragma once

#include <kernel/bus_device.h>
#include <kernel/wdf.h>
#include <platform/register_access.h>

#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

namespace trovix::kernel {

struct HostState;
struct OpenFile;
using FileRef = std::shared_ptr<OpenFile>;

// A process that opened files, as far as mappings go: user addresses the
// kernel maps board memory, registers and host pages at. devhost makes one per
// connection; without one, the mappings land in this process.
class UserProcess {
 public:
  virtual ~UserProcess() = default;
  // A fresh range of the process's address space; 0 when there is no room.
  virtual uint64_t Reserve(uint64_t length) = 0;
  // Shows the file's bytes at an address inside a reserved range (again at the
  // same address when a window moved). False when the process is gone.
  virtual bool MapFile(uint64_t address, int fd, uint64_t offset, uint64_t length) = 0;
  // Makes the range a register window served by space.
  virtual bool MapRegisters(uint64_t address, uint32_t length, std::shared_ptr<platform::RegisterSpace> space) = 0;
  // Gives the range back; touching it faults again.
  virtual void Release(uint64_t address, uint64_t length) = 0;
};

// This process itself.
std::shared_ptr<UserProcess> LocalProcess();

// Who opens a file: the security descriptor of a device is checked against it,
// and the file's mappings land in its process.
struct Caller {
  uint32_t uid = 0;
  int32_t pid = 0;
  std::shared_ptr<UserProcess> process;  // null: this process
};

struct IoRequest {
  WDF_REQUEST_TYPE type = WdfRequestTypeRead;
  ULONG ioControlCode = 0;
  uint64_t offset = 0;  // reads and writes
  // I/O control: the input bytes. Read: the caller's buffer as it is (a read
  // may carry data in, such as a configuration-space offset), as far as the
  // file takes it (devhost::kFrameworkReadParameterBytes); zeros past it.
  // Write: the data.
  std::vector<uint8_t> data;
  size_t outputLength = 0;  // I/O control output length; read length
  uint64_t tag = 0;         // names the request for Cancel
};

// Runs once per request: status, information and the bytes that go back to the
// caller (the first `information` bytes of the output, never more than it holds).
using IoCompletion = std::function<void(NTSTATUS status, ULONG_PTR information, const uint8_t* output, size_t size)>;

struct DeviceListing {
  std::string instanceId;
  std::string summary;
  std::string state;  // "started", "failed", "removed"
  bool deviceFailed = false;  // plugged and started, but the device answers no more
  std::vector<std::string> interfaces;
};

// What devhost serves, whichever driver model the loaded driver is written to.
class DeviceHost {
 public:
  virtual ~DeviceHost() = default;
  virtual NTSTATUS Plug(std::shared_ptr<BusDevice> device) = 0;
  virtual NTSTATUS Unplug(const std::string& instanceId, bool surprise) = 0;
  virtual void SleepAndWake() = 0;
  virtual std::vector<DeviceListing> Devices() const = 0;
  virtual std::vector<std::string> InterfacePaths(const GUID& interfaceClass) const = 0;
  virtual NTSTATUS Open(const std::string& path, ACCESS_MASK desiredAccess, ULONG shareAccess, const Caller& caller,
                        FileRef* file) = 0;
  virtual void Close(const FileRef& file) = 0;
  virtual bool Submit(const FileRef& file, IoRequest request, IoCompletion completion) = 0;
  virtual void Cancel(const FileRef& file, uint64_t tag) = 0;
  // Whether the driver's callback for requests of the type on the file runs at
  // dispatch level, where it never waits: such a request may be submitted on a
  // thread that must not be held up. False when the driver does not say so.
  virtual bool RunsAtDispatchLevel(const FileRef&, WDF_REQUEST_TYPE) const { return false; }
  // Whether a driver is loaded, and unloading it for good (see KernelHost); a
  // host that cannot unload its driver refuses.
  virtual bool DriverLoaded() const { return true; }
  virtual NTSTATUS UnloadDriver() { return STATUS_INVALID_DEVICE_STATE; }
};

class KernelHost : public DeviceHost {
 public:
  KernelHost();
  ~KernelHost() override;  // removes every device and unloads the driver
  KernelHost(const KernelHost&) = delete;
  KernelHost& operator=(const KernelHost&) = delete;

  NTSTATUS LoadDriver(DRIVER_INITIALIZE* driverEntry, const std::string& serviceName);
  bool DriverLoaded() const override;
  // Unloads the driver for good (its unload routine runs if it is loaded) and
  // forgets it, so that no device loads it again; STATUS_INVALID_DEVICE_STATE
  // while a device of it is still there.
  NTSTATUS UnloadDriver() override;

  // PnP manager.
  NTSTATUS Plug(std::shared_ptr<BusDevice> device) override;
  // Orderly removal asks the driver first (STATUS_UNSUCCESSFUL when it refuses);
  // surprise removal does not ask. STATUS_NO_SUCH_DEVICE for an unknown instance.
  NTSTATUS Unplug(const std::string& instanceId, bool surprise) override;
  // The PC sleeps and wakes: every started device leaves D0 for D3, then returns.
  void SleepAndWake() override;
  std::vector<DeviceListing> Devices() const override;
  // Paths of the enabled device interfaces of a class, in the order the devices were added.
  std::vector<std::string> InterfacePaths(const GUID& interfaceClass) const override;

  // I/O manager. Paths: "\\.\NAME" for a symbolic link, "\\?\..." (or "\\.\...")
  // for an interface path, either followed by a file name ("\2\DataIn").
  NTSTATUS Open(const std::string& path, ACCESS_MASK desiredAccess, ULONG shareAccess, const Caller& caller,
                FileRef* file) override;
  // Cleanup (pending requests of the file are cancelled) and, once its last
  // request completed, close.
  void Close(const FileRef& file) override;
  // Dispatches a request; the completion runs exactly once, possibly before
  // Submit returns. True when the request pended (was not completed during dispatch).
  bool Submit(const FileRef& file, IoRequest request, IoCompletion completion) override;
  // Cancels a request of the file by tag; a finished or unknown tag is ignored.
  void Cancel(const FileRef& file, uint64_t tag) override;
  // The queue's execution level, or its device's or driver's (wdf.h).
  bool RunsAtDispatchLevel(const FileRef& file, WDF_REQUEST_TYPE type) const override;

  HostState& State() { return *state_; }

 private:
  void BusEvents();
  std::unique_ptr<HostState> state_;
  // Devices that left their bus by themselves: removed, then plugged again when due.
  struct BusEvent {
    std::chrono::steady_clock::time_point due;
    std::shared_ptr<BusDevice> device;
    bool plug = false;
  };
  std::mutex eventLock_;
  std::condition_variable eventChanged_;
  std::vector<BusEvent> events_;
  bool quit_ = false;
  std::thread eventThread_;
};

std::string GuidToString(const GUID& guid);  // "{e5e83aed-7aaf-...}", lower case

}  // namespace trovix::kernel
