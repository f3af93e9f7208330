// The PnP manager and the I/O manager of the kernel stand-in.
#include <kernel/kernel_scheduling.h>
#include "wdf_objects.h"
#include "device_names.h"
#include "privilege.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace trovix::kernel {

namespace {

// What a caller may do on a device with a security descriptor of the form
// "D:P(A;;rights;;;SID)...": generic rights for SY, BA, WD and RC. Root counts as
// SYSTEM and Administrators; every caller is in World; none is restricted code.
ACCESS_MASK GrantedAccess(const std::string& sddl, const Caller& caller) {
  // A device without a descriptor is open to everyone. The single rights are set beside
  // GENERIC_ALL because Open compares bit by bit and does not expand the all-access bit itself.
  if (sddl.empty()) return GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE;
  ACCESS_MASK granted = 0;
  size_t pos = 0;
  // Only allow entries are searched for; an entry of another kind adds nothing to the result. The
  // search resumes at the closing parenthesis of the entry just read, and an entry without one
  // ends the scan with what has been granted so far.
  while ((pos = sddl.find("(A;", pos)) != std::string::npos) {
    size_t end = sddl.find(')', pos);
    if (end == std::string::npos) break;
    // The parentheses are cut off before the split. "(A;;GRGW;;;WD)" becomes "A;;GRGW;;;WD" and
    // then the fields "A", "", "GRGW", "", "", "WD", so the rights are at index 2 and the SID at
    // index 5. Empty fields are kept, or those positions would shift.
    std::string ace = sddl.substr(pos + 1, end - pos - 1);
    pos = end;
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      size_t semi = ace.find(';', start);
      fields.push_back(ace.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    if (fields.size() < 6) continue;
    const std::string& rights = fields[2];
    const std::string& sid = fields[5];
    bool member = sid == "WD" || ((sid == "SY" || sid == "BA") && caller.uid == 0);
    if (!member) continue;
    // Rights are read as pairs of letters: "GRGW" gives GR at i = 0 and GW at i = 2. A pair not
    // listed here grants nothing, and a single letter left at the end is ignored. Grants of
    // several matching entries add up.
    for (size_t i = 0; i + 1 < rights.size(); i += 2) {
      std::string right = rights.substr(i, 2);
      if (right == "GA") granted |= GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE;
      if (right == "GR") granted |= GENERIC_READ;
      if (right == "GW") granted |= GENERIC_WRITE;
      if (right == "GX") granted |= GENERIC_EXECUTE;
    }
  }
  return granted;
}

// Brings a desired access into the same generic bits that GrantedAccess returns, so that Open can
// test one against the other. A desired access of 0x0003 gives GENERIC_READ | GENERIC_WRITE; one
// with none of the bits looked at here gives 0, which any grant covers.
ACCESS_MASK GenericOf(ACCESS_MASK desired) {
  ACCESS_MASK generic = desired & (GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (desired & 0x0001) generic |= GENERIC_READ;   // FILE_READ_DATA
  if (desired & 0x0002) generic |= GENERIC_WRITE;  // FILE_WRITE_DATA
  if (desired & 0x0020) generic |= GENERIC_EXECUTE;
  // GENERIC_ALL stays set beside the three rights it implies. Someone asking for it therefore
  // needs an entry with GA; GR, GW and GX together do not cover that bit.
  if (generic & GENERIC_ALL) generic |= GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE;
  return generic;
}

// Turns a bus device's resources into the descriptors a driver expects, in the same order. Plug
// calls it once for the raw and once for the translated list; Unplug builds the translated one
// again. Whatever is not memory is described as an interrupt.
WdfResourceList ResourceList(const std::vector<BusResource>& resources) {
  WdfResourceList list;
  for (const auto& resource : resources) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor{};
    if (resource.kind == BusResource::Memory) {
      descriptor.Type = CmResourceTypeMemory;
      descriptor.u.Memory.Start = resource.start;
      descriptor.u.Memory.Length = resource.length;
    } else {
      descriptor.Type = CmResourceTypeInterrupt;
      descriptor.u.Interrupt.Level = resource.level;
      descriptor.u.Interrupt.Vector = resource.vector;
      descriptor.u.Interrupt.Affinity = resource.affinity;
    }
    list.descriptors.push_back(descriptor);
  }
  return list;
}

}  // namespace

std::string GuidToString(const GUID& guid) {
  // The text is 38 characters long, 32 hex digits with four dashes and two braces, so 40 bytes
  // hold it with its terminating zero.
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

// ---- host state ----
std::shared_ptr<WdfDeviceObject> HostState::Find(WDFDEVICE device) {
  // A handle is the object's own address. It is only compared with the list's entries and not
  // followed, so a handle whose device has gone gives null rather than a read of freed memory.
  std::lock_guard<std::recursive_mutex> guard(lock);
  for (auto& entry : devices) {
    if (entry.get() == device) return entry;
  }
  return nullptr;
}

void HostState::FreeDeviceIfUnused(WdfDeviceObject* device) {
  // Declared outside the locked block so that the list's reference is dropped after this function
  // has let go of the lock. The last reference runs the device's clean-up, which should not happen
  // in the middle of a change to the list.
  std::shared_ptr<WdfDeviceObject> owned;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!device->deleted) return;
    auto it = std::find_if(devices.begin(), devices.end(), [&](auto& d) { return d.get() == device; });
    if (it == devices.end()) return;
    owned = std::move(*it);
    devices.erase(it);
  }
  // Open files hold their own reference; the context goes with the last one.
  owned.reset();
}

// Takes the device out of reach of new opens and then drops the list's reference. Unless the
// caller or an open file holds another, the object is gone on return: Plug has only the raw
// pointer and does not touch it afterwards, while Unplug keeps a reference of its own.
void HostState::RemoveDevice(WdfDeviceObject* device) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    device->removed = true;
    device->deleted = true;
    device->started = false;
    device->links.clear();
    for (auto& entry : device->interfaces) entry.enabled = false;
  }
  FreeDeviceIfUnused(device);
}

// The caller must hold a reference, since the driver's routine may complete the request and with
// that drop the one it holds on itself. Close, Cancel and Unplug each do so.
void HostState::CancelRequest(WdfRequestObject* request) {
  EVT_WDF_REQUEST_CANCEL* routine = nullptr;
  std::function<void()> sent;
  {
    std::lock_guard<std::mutex> guard(request->lock);
    if (request->completed) return;
    request->cancelled = true;
    routine = request->cancelRoutine;
    // Taking the routine out under the lock lets one canceller alone run it. It is called after
    // the lock is released because completing the request from inside it goes through
    // FinishRequest, which takes the same non-recursive lock.
    request->cancelRoutine = nullptr;
    sent = request->cancelSent;
  }
  if (routine) routine(request);
  if (sent) sent();  // a request the driver passed on to a target
}

// Ends a request exactly once: the first call sets `completed` and takes the completion and the
// self-reference out, and a later call only logs. The order after that is sets first, then a
// possible file close, then the caller's completion.
void HostState::FinishRequest(WdfRequestObject* request, NTSTATUS status) {
  IoCompletion completion;
  std::shared_ptr<WdfRequestObject> keep;
  {
    std::lock_guard<std::mutex> guard(request->lock);
    if (request->completed) {
      LogKernel("request completed twice (status 0x%08X)", static_cast<unsigned>(status));
      return;
    }
    request->completed = true;
    request->cancelRoutine = nullptr;
    completion = std::move(request->completion);
    // From here `keep` holds the request in place of its own self-reference. It must last to the
    // end of the function, because the completion below is given a pointer into the request's
    // buffer.
    keep = std::move(request->self);
  }
  WdfFileObjectImpl* file = request->file;
  // The caller never gets more than its buffer: an over-long count is cut back.
  size_t returned = 0;
  // STATUS_BUFFER_OVERFLOW is not a success code but still carries data, the part that fitted.
  // With an output buffer of 16 bytes and a driver reporting 64, `returned` is 16. A write returns
  // no data, so its count stays 0.
  if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) {
    if (request->parameters.Type == WdfRequestTypeRead || request->parameters.Type == WdfRequestTypeDeviceControl) {
      returned = std::min<size_t>(request->information, request->outputLength);
    }
  }
  ULONG_PTR information = request->information;
  // The count reported to the caller is limited by the buffer that the request type uses: the
  // input for a write, the output for the others. It is passed on for a failed request too,
  // although no data is.
  if (request->parameters.Type != WdfRequestTypeWrite) {
    information = std::min<ULONG_PTR>(information, request->outputLength);
  } else {
    information = std::min<ULONG_PTR>(information, request->inputLength);
  }
  if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) {
    returned = 0;
  }
  // The file is done with the request before its caller hears of the completion:
  // a caller may let its file go as soon as its last request completed.
  if (file) {
    {
      std::lock_guard<std::recursive_mutex> guard(lock);
      // The request leaves both sets under the host lock before CloseIfDone looks at them. If it
      // was the file's last one and cleanup has already run, the close callback runs from here. A
      // create has no file set and skips all of this.
      file->outstanding.erase(request);
      if (request->queue) request->queue->device->heldRequests.erase(request);
    }
    CloseIfDone(file);
  }
  if (completion) completion(status, information, request->buffer.data(), returned);
  keep.reset();
}

// Calls the driver's close callback once cleanup has run and no request is outstanding. Close and
// FinishRequest both come here, in either order and possibly from two threads; `closeDone` is set
// under the lock, so only one of them goes on to the callback.
void HostState::CloseIfDone(WdfFileObjectImpl* file) {
  std::shared_ptr<WdfDeviceObject> device;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!file->cleanupDone || file->closeDone || !file->outstanding.empty()) return;
    file->closeDone = true;
    device = file->device;
  }
  ProcessScope scope(file->process);
  if (device->fileConfig.EvtFileClose) device->fileConfig.EvtFileClose(file);
}

// The requests of a set that have not completed, each held alive. A request
// leaves its sets under the host lock before its last reference goes, so
// under that lock every member is still there to be held.
static std::vector<std::shared_ptr<WdfRequestObject>> LiveRequests(HostState& state,
                                                                   const std::set<WdfRequestObject*>& set) {
  std::vector<std::shared_ptr<WdfRequestObject>> live;
  // The host lock is taken first and each request's lock inside it, the same order as in Cancel.
  // FinishRequest releases the request's lock before it takes the host lock, so the two cannot
  // block each other.
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  for (auto* request : set) {
    std::lock_guard<std::mutex> requestGuard(request->lock);
    // A completed request has already given up its self-reference, so copying `self` is meaningful
    // only while `completed` is false. A request may still complete after the list is returned;
    // the callers check again before acting on it.
    if (!request->completed) live.push_back(request->self);
  }
  return live;
}

// ---- host ----
KernelHost::KernelHost() : state_(std::make_unique<HostState>()) {
  // Only queues the work. Unplug and Plug take the PnP lock and call into the driver, so they run
  // on the event thread and not on the thread of the device that asked to leave.
  state_->leaveBus = [this](std::shared_ptr<BusDevice> device, int32_t returnAfterMs) {
    std::lock_guard<std::mutex> guard(eventLock_);
    if (quit_) return;
    auto now = std::chrono::steady_clock::now();
    events_.push_back({now, device, false});
    // A negative delay means the device does not come back. With 500 it is unplugged at once and
    // plugged half a second later. With 0 both events are due at the same moment, and since the
    // search in BusEvents returns the first of equals, the unplug still comes first.
    if (returnAfterMs >= 0) events_.push_back({now + std::chrono::milliseconds(returnAfterMs), device, true});
    eventChanged_.notify_all();
  };
  eventThread_ = std::thread([this] { BusEvents(); });
}

void KernelHost::BusEvents() {
  trovix::kernel::RunAsKernel("bus events");
  std::unique_lock<std::mutex> guard(eventLock_);
  while (!quit_) {
    if (events_.empty()) {
      eventChanged_.wait(guard);
      continue;
    }
    // The earliest event is looked up again after each wake-up, because one queued during the wait
    // may be due sooner than the one waited for.
    auto next = std::min_element(events_.begin(), events_.end(), [](auto& a, auto& b) { return a.due < b.due; });
    if (next->due > std::chrono::steady_clock::now()) {
      eventChanged_.wait_until(guard, next->due);
      continue;
    }
    // The event is copied and erased while the lock is held, since the vector may change once it
    // is released. The copy also keeps the device alive until it is handled.
    BusEvent event = *next;
    events_.erase(next);
    // Released for the call: a device leaving the bus meanwhile enters the leaveBus callback,
    // which takes this same non-recursive lock.
    guard.unlock();
    if (event.plug) {
      Plug(event.device);
    } else {
      Unplug(event.device->InstanceId(), true);
    }
    guard.lock();
  }
}

KernelHost::~KernelHost() {
  {
    std::lock_guard<std::mutex> guard(eventLock_);
    quit_ = true;
    events_.clear();
    eventChanged_.notify_all();
  }
  // An event already being handled finishes before the devices are taken down, and those still
  // queued were dropped above, so nothing is plugged in again during the teardown.
  if (eventThread_.joinable()) eventThread_.join();
  state_->leaveBus = nullptr;
  for (const auto& device : Devices()) {
    // Removed as a surprise because a driver cannot refuse that. Devices() returned a copy, so the
    // list may change during the loop, and the PnP lock is taken only after it because Unplug
    // takes that lock itself.
    if (device.state == "started") Unplug(device.instanceId, true);
  }
  std::lock_guard<std::mutex> pnp(state_->pnpLock);
  if (state_->driver && state_->driver->config.EvtDriverUnload) {
    state_->driver->config.EvtDriverUnload(state_->driver.get());
  }
  std::vector<std::shared_ptr<WdfDeviceObject>> devices;
  {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    devices.swap(state_->devices);
  }
  devices.clear();
  state_->driver.reset();
}

// A driver left without any device is unloaded, as the PnP manager does; the
// next device loads it again.
// Under state.lock: a driver is loaded and nothing needs it any more.
static bool DriverUnusedLocked(const HostState& state) {
  // An open still inside the driver's create callback counts as a use even if its device was
  // removed meanwhile. Devices marked deleted do not count, although open files may still hold
  // them.
  if (!state.driver || state.opensInFlight > 0) return false;
  for (const auto& device : state.devices) {
    if (!device->deleted) return false;
  }
  return true;
}

// Must be called with the PnP lock held, so that no device is added between the check and the
// unload. The unload callback runs without the state lock. The driver entry and service name stay
// behind, which is what lets the next Plug load the driver again.
static void UnloadIfUnused(HostState& state) {
  {
    std::lock_guard<std::recursive_mutex> guard(state.lock);
    if (!DriverUnusedLocked(state)) return;
  }
  LogKernel("no device left: driver unloaded");
  if (state.driver->config.EvtDriverUnload) state.driver->config.EvtDriverUnload(state.driver.get());
  state.driver.reset();
}

static NTSTATUS LoadDriverLocked(HostState& state) {
  state.driverObject = std::make_unique<DRIVER_OBJECT>();
  state.driverObject->host = &state;
  std::string path = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + state.serviceName;
  std::vector<WCHAR> wide(path.begin(), path.end());
  // The lengths of a UNICODE_STRING are in bytes, hence the doubling: a path of 60 characters has
  // a length of 120. There is no terminating zero, and the text belongs to a local vector, so it
  // is valid only during the DriverEntry call.
  UNICODE_STRING registryPath{static_cast<USHORT>(wide.size() * 2), static_cast<USHORT>(wide.size() * 2), wide.data()};
  NTSTATUS status = state.driverEntry(state.driverObject.get(), &registryPath);
  if (!NT_SUCCESS(status)) {
    std::vector<std::shared_ptr<WdfDeviceObject>> devices;
    {
      std::lock_guard<std::recursive_mutex> guard(state.lock);
      // A failed DriverEntry may leave devices it created. They are moved out under the lock and
      // destroyed outside it, before the driver object.
      devices.swap(state.devices);
    }
    devices.clear();
    state.driver.reset();
  }
  return status;
}

NTSTATUS KernelHost::LoadDriver(DRIVER_INITIALIZE* driverEntry, const std::string& serviceName) {
  std::lock_guard<std::mutex> pnp(state_->pnpLock);
  if (state_->driver) return STATUS_INVALID_DEVICE_STATE;
  // Stored before the driver is entered and kept if the entry fails, so a later Plug tries to load
  // it again.
  state_->driverEntry = driverEntry;
  state_->serviceName = serviceName;
  return LoadDriverLocked(*state_);
}

bool KernelHost::DriverLoaded() const { return state_->driver != nullptr; }

NTSTATUS KernelHost::UnloadDriver() {
  std::lock_guard<std::mutex> pnp(state_->pnpLock);
  {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    for (const auto& device : state_->devices) {
      if (!device->deleted) return STATUS_INVALID_DEVICE_STATE;
    }
  }
  if (state_->driver) {
    LogKernel("driver unloaded");
    if (state_->driver->config.EvtDriverUnload) state_->driver->config.EvtDriverUnload(state_->driver.get());
    state_->driver.reset();
  }
  if (state_->driverEntry) LogKernel("driver of %s released", state_->serviceName.c_str());
  // Forgetting the entry is what sets this apart from an automatic unload: Plug now answers
  // STATUS_NO_SUCH_DEVICE until LoadDriver is called again.
  state_->driverEntry = nullptr;
  state_->serviceName.clear();
  return STATUS_SUCCESS;
}

NTSTATUS KernelHost::Plug(std::shared_ptr<BusDevice> bus) {
  if (!bus) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> pnp(state_->pnpLock);
  if (!state_->driver && state_->driverEntry) {
    NTSTATUS loaded = LoadDriverLocked(*state_);
    if (!NT_SUCCESS(loaded)) return loaded;
  }
  if (!state_->driver || !state_->driver->config.EvtDriverDeviceAdd) return STATUS_NO_SUCH_DEVICE;
  std::string instance = bus->InstanceId();
  {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    for (const auto& device : state_->devices) {
      // Instance ids are compared without regard to case. A removed device no longer holds its
      // slot even if open files keep the object alive, so the same slot can be filled again before
      // they close.
      if (device->bus && !device->removed && EqualNoCase(device->bus->InstanceId(), instance)) {
        return STATUS_OBJECT_NAME_INVALID;  // that slot is taken
      }
    }
    state_->failed.erase(instance);
  }
  // The link has to exist before the driver is called: MmMapIoSpace finds the device behind a
  // physical address by walking the attached links, and would return null in the prepare callback
  // without it.
  DeviceLinkAttach(*state_, bus);
  auto* init = new WDFDEVICE_INIT;
  init->host = state_.get();
  init->driver = state_->driver.get();
  init->bus = bus;
  NTSTATUS status = state_->driver->config.EvtDriverDeviceAdd(state_->driver.get(), init);
  WDFDEVICE device = init->created;
  delete init;
  // Common end of a failed start. A device that was created must have been removed before this
  // runs, or it would count as a use and keep the driver loaded. The recorded entry appears as
  // "failed" in Devices() until the next Plug or Unplug of that instance.
  auto fail = [&](NTSTATUS why) {
    DeviceLinkDetach(bus);
    UnloadIfUnused(*state_);
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    state_->failed[instance] = bus->Summary();
    LogKernel("%s did not start: 0x%08X", instance.c_str(), static_cast<unsigned>(why));
    return why;
  };
  if (!NT_SUCCESS(status)) {
    if (device) state_->RemoveDevice(device);
    return fail(status);
  }
  if (!device) return fail(STATUS_UNSUCCESSFUL);

  WdfResourceList raw = ResourceList(bus->RawResources());
  WdfResourceList translated = ResourceList(bus->TranslatedResources());
  if (device->pnp.EvtDevicePrepareHardware) {
    status = device->pnp.EvtDevicePrepareHardware(device, &raw, &translated);
    if (!NT_SUCCESS(status)) {
      // Release is called even when prepare itself failed, so a driver sees it after a partial
      // preparation. A failed D0 entry is undone the same way, with no D0 exit in between.
      if (device->pnp.EvtDeviceReleaseHardware) device->pnp.EvtDeviceReleaseHardware(device, &translated);
      state_->RemoveDevice(device);
      return fail(status);
    }
  }
  if (device->pnp.EvtDeviceD0Entry) {
    status = device->pnp.EvtDeviceD0Entry(device, WdfPowerDeviceD3Final);
    if (!NT_SUCCESS(status)) {
      if (device->pnp.EvtDeviceReleaseHardware) device->pnp.EvtDeviceReleaseHardware(device, &translated);
      state_->RemoveDevice(device);
      return fail(status);
    }
  }
  // Interrupts are connected only once the device is in D0, and its interfaces are enabled last,
  // so a client that looks one up finds a device whose start has succeeded.
  DeviceInterruptsConnect(device, true);
  {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    device->started = true;
    for (auto& entry : device->interfaces) entry.enabled = true;
  }
  LogKernel("%s started", instance.c_str());
  return STATUS_SUCCESS;
}

NTSTATUS KernelHost::Unplug(const std::string& instanceId, bool surprise) {
  std::lock_guard<std::mutex> pnp(state_->pnpLock);
  std::shared_ptr<WdfDeviceObject> device;
  {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    for (const auto& entry : state_->devices) {
      if (entry->bus && !entry->removed && EqualNoCase(entry->bus->InstanceId(), instanceId)) device = entry;
    }
    if (!device) {
      if (state_->failed.erase(instanceId)) return STATUS_SUCCESS;  // never started: nothing to ask
      return STATUS_NO_SUCH_DEVICE;
    }
  }
  WDFDEVICE handle = device.get();
  if (surprise) device->bus->Disconnect();  // pulled out: its transfers end now
  if (surprise) {
    if (device->pnp.EvtDeviceSurpriseRemoval) device->pnp.EvtDeviceSurpriseRemoval(handle);
  } else if (device->pnp.EvtDeviceQueryRemove) {
    // Only an orderly removal asks. Nothing has been changed at this point, so after a refusal the
    // device simply goes on working.
    NTSTATUS status = device->pnp.EvtDeviceQueryRemove(handle);
    if (!NT_SUCCESS(status)) {
      LogKernel("%s: removal refused", instanceId.c_str());
      return STATUS_UNSUCCESSFUL;
    }
  }
  {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    // Submit tests this flag under the same lock under which it adds its request to the held set.
    // A request is therefore either in the set in time for the purge below or refused with
    // STATUS_DEVICE_REMOVED.
    device->removed = true;  // no new opens or requests
    for (auto& entry : device->interfaces) entry.enabled = false;
  }
  // Purge: requests still held by the driver are stopped or cancelled.
  for (const auto& keep : LiveRequests(*state_, device->heldRequests)) {
    WdfRequestObject* request = keep.get();
    ULONG flags = WdfRequestStopActionPurge;
    {
      std::lock_guard<std::mutex> guard(request->lock);
      if (request->completed) continue;
      if (request->cancelRoutine) flags |= WdfRequestStopRequestCancelable;
    }
    // The driver hears of the stop first and may complete the request right there; CancelRequest
    // then finds it completed and does nothing. The reference in `keep` covers that case.
    if (request->queue && request->queue->config.EvtIoStop) request->queue->config.EvtIoStop(request->queue, request, flags);
    state_->CancelRequest(request);
  }
  // The reverse of the start in Plug: interrupts off, out of D0, hardware released, link detached.
  // The interrupt callbacks are disconnected before the driver powers the device down.
  DeviceInterruptsConnect(handle, false);
  if (device->pnp.EvtDeviceD0Exit) device->pnp.EvtDeviceD0Exit(handle, WdfPowerDeviceD3Final);
  WdfResourceList translated = ResourceList(device->bus->TranslatedResources());
  if (device->pnp.EvtDeviceReleaseHardware) device->pnp.EvtDeviceReleaseHardware(handle, &translated);
  DeviceLinkDetach(device->bus);
  state_->RemoveDevice(handle);
  LogKernel("%s removed%s", instanceId.c_str(), surprise ? " (surprise)" : "");
  // The device goes before its driver may be unloaded: its clean-up still uses the driver's objects.
  device.reset();
  UnloadIfUnused(*state_);
  return STATUS_SUCCESS;
}

// All started devices go down before the first comes back up, as in a system sleep. The PnP lock
// keeps devices from being added or removed in between. The state passed is D3 and not D3Final,
// which tells the driver that the device stays.
void KernelHost::SleepAndWake() {
  std::lock_guard<std::mutex> pnp(state_->pnpLock);
  std::vector<std::shared_ptr<WdfDeviceObject>> started;
  {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    for (const auto& device : state_->devices) {
      if (device->bus && device->started && !device->removed) started.push_back(device);
    }
  }
  for (const auto& device : started) {
    DeviceInterruptsConnect(device.get(), false);
    if (device->pnp.EvtDeviceD0Exit) device->pnp.EvtDeviceD0Exit(device.get(), WdfPowerDeviceD3);
  }
  for (const auto& device : started) {
    if (device->pnp.EvtDeviceD0Entry) device->pnp.EvtDeviceD0Entry(device.get(), WdfPowerDeviceD3);
    DeviceInterruptsConnect(device.get(), true);
  }
}

std::vector<DeviceListing> KernelHost::Devices() const {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  std::vector<DeviceListing> list;
  for (const auto& device : state_->devices) {
    // Devices without a bus are left out. Only the state lock is held, so a listing can be taken
    // while Plug is in the driver's callbacks; such a device shows as "starting".
    if (!device->bus || device->removed) continue;
    DeviceListing entry;
    entry.instanceId = device->bus->InstanceId();
    entry.summary = device->bus->Summary();
    entry.state = device->started ? "started" : "starting";
    entry.deviceFailed = device->bus->Failed();
    for (const auto& iface : device->interfaces) {
      if (iface.enabled) entry.interfaces.push_back(iface.path);
    }
    list.push_back(std::move(entry));
  }
  for (const auto& [instance, summary] : state_->failed) {
    list.push_back(DeviceListing{instance, summary, "failed", false, {}});
  }
  return list;
}

std::vector<std::string> KernelHost::InterfacePaths(const GUID& interfaceClass) const {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  std::vector<std::string> paths;
  for (const auto& device : state_->devices) {
    if (device->removed) continue;
    for (const auto& iface : device->interfaces) {
      if (iface.enabled && std::memcmp(&iface.interfaceClass, &interfaceClass, sizeof(GUID)) == 0) {
        paths.push_back(iface.path);
      }
    }
  }
  return paths;
}

NTSTATUS KernelHost::Open(const std::string& path, ACCESS_MASK desiredAccess, ULONG shareAccess, const Caller& caller,
                          FileRef* file) {
  if (!file) return STATUS_INVALID_PARAMETER;
  file->reset();
  std::string name;
  if (!DevicePathName(path, &name)) return STATUS_OBJECT_NAME_INVALID;
  std::shared_ptr<WdfDeviceObject> device;
  std::string fileName;
  {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    for (const auto& candidate : state_->devices) {
      if (candidate->removed) continue;
      for (const auto& link : candidate->links) {
        if (MatchPrefix(name, link, &fileName)) device = candidate;
      }
      for (const auto& iface : candidate->interfaces) {
        if (iface.enabled && MatchPrefix(name, iface.path.substr(4), &fileName)) device = candidate;
      }
      if (device) break;
    }
  }
  if (!device) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (device->initializing) return STATUS_DELETE_PENDING;
  // A removal while the create is in the driver must not unload the driver
  // under it; the open's end unloads it then, as the removal would have.
  struct InFlight {
    HostState& state;
    // The count is raised before the driver is entered and lowered when Open returns by whatever
    // path. The file object is declared after this guard and so is destroyed before it.
    explicit InFlight(HostState& s) : state(s) {
      std::lock_guard<std::recursive_mutex> guard(state.lock);
      ++state.opensInFlight;
    }
    ~InFlight() {
      {
        std::lock_guard<std::recursive_mutex> guard(state.lock);
        --state.opensInFlight;
        // The state lock is given up before the PnP lock is taken, because the rest of the host
        // takes the PnP lock first. Things may change in that gap, so UnloadIfUnused checks again.
        if (!DriverUnusedLocked(state)) return;
      }
      std::lock_guard<std::mutex> pnp(state.pnpLock);
      UnloadIfUnused(state);
    }
  } inFlight(*state_);
  ACCESS_MASK wanted = GenericOf(desiredAccess);
  ACCESS_MASK granted = GrantedAccess(device->sddl, caller);
  // Every wanted bit must be granted. With a grant of GENERIC_READ alone, asking for read and
  // write is refused as a whole, not cut down to read.
  if ((wanted & granted) != wanted) return STATUS_ACCESS_DENIED;

  auto object = std::make_shared<WdfFileObjectImpl>(&device->fileAttributes);
  object->device = device;
  object->process = caller.process ? caller.process : LocalProcess();
  // Makes the opener's process the current one, so a user-mode mapping the driver makes in its
  // create callback lands there.
  ProcessScope scope(object->process);
  object->fileName = fileName;
  object->access = wanted;

  if (device->fileConfig.EvtDeviceFileCreate) {
    auto request = std::make_shared<WdfRequestObject>(&device->requestAttributes);
    request->host = state_.get();
    request->parameters.Type = WdfRequestTypeCreate;
    request->parameters.Parameters.Create.DesiredAccess = wanted;
    request->parameters.Parameters.Create.ShareAccess = shareAccess;
    request->file = nullptr;  // a create is not counted against its own file
    struct CreateState {
      std::mutex lock;
      std::condition_variable done;
      NTSTATUS status = STATUS_PENDING;
    };
    // Shared with the completion, which may run on another thread and still be releasing the lock
    // when the wait below ends and this function returns.
    auto create = std::make_shared<CreateState>();
    request->completion = [create](NTSTATUS status, ULONG_PTR, const uint8_t*, size_t) {
      std::lock_guard<std::mutex> guard(create->lock);
      create->status = status;
      create->done.notify_all();
    };
    request->self = request;
    WdfRequestObject* raw = request.get();
    // From here the request is held by its own self-reference alone. It may be destroyed as soon
    // as the driver completes it, so `raw` is not used after the callback.
    request.reset();
    {
      OpenerScope opener(caller);
      device->fileConfig.EvtDeviceFileCreate(device.get(), raw, object.get());
    }
    std::unique_lock<std::mutex> guard(create->lock);
    // The driver may complete the create inside the callback or later from another thread. In the
    // first case the status is already set and the wait returns at once.
    create->done.wait(guard, [&] { return create->status != STATUS_PENDING; });
    if (!NT_SUCCESS(create->status)) {
      // A file whose create failed gets no close callback; this mark makes CloseIfDone return
      // early for it.
      object->closeDone = true;
      return create->status;
    }
  }
  *file = std::make_shared<OpenFile>(OpenFile{object, nullptr});
  return STATUS_SUCCESS;
}

void KernelHost::Close(const FileRef& file) {
  if (!file || !file->file) return;
  WdfFileObjectImpl* object = file->file.get();
  {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    if (object->cleanupDone) return;
    // Set under the lock, so a second Close does nothing and Submit refuses new requests from now
    // on. The outstanding ones are then cancelled before the driver's cleanup callback. If the
    // driver still holds some of them, the close callback waits for the last to complete.
    object->cleanupDone = true;
  }
  for (const auto& keep : LiveRequests(*state_, object->outstanding)) state_->CancelRequest(keep.get());
  auto device = object->device;
  ProcessScope scope(object->process);
  if (device->fileConfig.EvtFileCleanup) device->fileConfig.EvtFileCleanup(object);
  state_->CloseIfDone(object);
}

// The queue a request of the type goes to; null for a type no queue takes.
static WdfQueueObject* QueueFor(const WdfDeviceObject& device, WDF_REQUEST_TYPE type) {
  switch (type) {
    case WdfRequestTypeDeviceControl: return device.defaultQueue;
    case WdfRequestTypeRead: return device.readQueue ? device.readQueue : device.defaultQueue;
    case WdfRequestTypeWrite: return device.writeQueue ? device.writeQueue : device.defaultQueue;
    default: return nullptr;
  }
}

bool KernelHost::RunsAtDispatchLevel(const FileRef& file, WDF_REQUEST_TYPE type) const {
  if (!file || !file->file) return false;
  WdfQueueObject* queue = QueueFor(*file->file->device, type);
  return queue && CallbacksRunAtDispatchLevel(queue);
}

// Returns true when the request is still pending after the driver's callback, and false when it
// was refused or completed while the callback ran. The completion is called once in either case,
// so a caller must not report the result a second time on false.
bool KernelHost::Submit(const FileRef& file, IoRequest io, IoCompletion completion) {
  auto fail = [&](NTSTATUS status) {
    completion(status, 0, nullptr, 0);
    return false;
  };
  if (!file || !file->file) return fail(STATUS_INVALID_HANDLE);
  WdfFileObjectImpl* object = file->file.get();
  auto device = object->device;
  if (io.type != WdfRequestTypeDeviceControl && io.type != WdfRequestTypeRead && io.type != WdfRequestTypeWrite) {
    return fail(STATUS_INVALID_PARAMETER);
  }
  WdfQueueObject* queue = QueueFor(*device, io.type);
  bool served = queue && ((io.type == WdfRequestTypeDeviceControl && queue->config.EvtIoDeviceControl) ||
                          (io.type == WdfRequestTypeRead && queue->config.EvtIoRead) ||
                          (io.type == WdfRequestTypeWrite && queue->config.EvtIoWrite));
  if (!served) return fail(STATUS_INVALID_DEVICE_REQUEST);

  auto request = std::make_shared<WdfRequestObject>(&device->requestAttributes);
  request->host = state_.get();
  request->file = object;
  request->queue = queue;
  request->tag = io.tag;
  request->parameters.Type = io.type;
  switch (io.type) {
    case WdfRequestTypeDeviceControl:
      request->inputLength = io.data.size();
      request->outputLength = io.outputLength;
      request->buffer = std::move(io.data);
      // Input and output share one buffer, sized for the larger: 8 bytes in and 32 out give 32
      // bytes with the input at the front. The input length is read before the data is moved away,
      // as the vector no longer tells it afterwards.
      request->buffer.resize(std::max(request->inputLength, request->outputLength));
      request->parameters.Parameters.DeviceIoControl = {request->outputLength, request->inputLength, io.ioControlCode};
      break;
    case WdfRequestTypeRead:
      request->outputLength = io.outputLength;
      request->buffer = std::move(io.data);
      request->buffer.resize(io.outputLength);
      request->parameters.Parameters.Read = {io.outputLength, static_cast<LONGLONG>(io.offset)};
      break;
    default:
      request->inputLength = io.data.size();
      request->buffer = std::move(io.data);
      request->parameters.Parameters.Write = {request->inputLength, static_cast<LONGLONG>(io.offset)};
      break;
  }
  struct DispatchState {
    std::mutex lock;
    bool dispatching = true;
    bool completedInDispatch = false;
  };
  auto dispatch = std::make_shared<DispatchState>();
  request->completion = [dispatch, completion](NTSTATUS status, ULONG_PTR information, const uint8_t* output,
                                               size_t size) {
    {
      std::lock_guard<std::mutex> guard(dispatch->lock);
      // Marked before the caller's completion runs, and only while the driver's callback is still
      // active. A completion after that leaves the flag alone, and Submit has then returned true.
      if (dispatch->dispatching) dispatch->completedInDispatch = true;
    }
    completion(status, information, output, size);
  };
  {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    // Checked under the lock that Close and Unplug use to set these flags, and held until the
    // request is in both sets. Otherwise a request could slip in behind their cancellation and
    // stay with the driver.
    if (object->cleanupDone) return fail(STATUS_INVALID_HANDLE);
    if (device->removed) return fail(STATUS_DEVICE_REMOVED);
    if (object->cancelledTags.erase(io.tag)) request->cancelled = true;  // cancelled before it got here
    // It owns itself before it joins the sets, where cleanup and removal find it.
    request->self = request;
    object->outstanding.insert(request.get());
    device->heldRequests.insert(request.get());
  }
  WdfRequestObject* raw = request.get();
  // The request now owns itself until completed; keep it alive through dispatch.
  std::shared_ptr<WdfRequestObject> keep = request;
  {
    ProcessScope scope(object->process);
    std::unique_lock<std::mutex> sequential(queue->sequential, std::defer_lock);
    // Held for the length of the callback, which keeps a sequential queue to one callback at a
    // time. A request the driver keeps pending does not hold it.
    if (queue->config.DispatchType == WdfIoQueueDispatchSequential) sequential.lock();
    switch (io.type) {
      case WdfRequestTypeDeviceControl:
        queue->config.EvtIoDeviceControl(queue, raw, raw->outputLength, raw->inputLength, io.ioControlCode);
        break;
      case WdfRequestTypeRead: queue->config.EvtIoRead(queue, raw, raw->outputLength); break;
      default: queue->config.EvtIoWrite(queue, raw, raw->inputLength); break;
    }
  }
  std::lock_guard<std::mutex> guard(dispatch->lock);
  dispatch->dispatching = false;
  return !dispatch->completedInDispatch;
}

void KernelHost::Cancel(const FileRef& file, uint64_t tag) {
  if (!file || !file->file) return;
  WdfRequestObject* target = nullptr;
  std::shared_ptr<WdfRequestObject> keep;
  {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    for (auto* request : file->file->outstanding) {
      if (request->tag == tag) target = request;
    }
    if (!target) {
      // The cancel came before its request, so the tag is left for Submit to find. After cleanup
      // no request can follow, and nothing is stored.
      if (!file->file->cleanupDone) file->file->cancelledTags.insert(tag);
      return;
    }
    std::lock_guard<std::mutex> requestGuard(target->lock);
    // Once completed, the request has given up its self-reference and there is nothing left to
    // hold or cancel.
    if (target->completed) return;
    keep = target->self;
  }
  // Called with both locks released, because it runs the driver's cancel routine, which may
  // complete the request at once.
  state_->CancelRequest(target);
}

}  // namespace trovix::kernel
