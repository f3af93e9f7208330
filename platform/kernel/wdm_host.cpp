// The I/O manager, the PnP manager and the bus driver of the driver model
// without a framework: device objects and stacks, names and interfaces,
// request packets and their completion, cancellation and the files that own them.
#include <kernel/wdm_host.h>
#include <kernel/wdmusb.h>

#include "device_names.h"
#include "privilege.h"
#include "wdf_objects.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace trovix::kernel {

// Turns plugging, opening, submitting and cancelling into request packets and runs them through a
// driver's stack of device objects. A packet goes down through IoCallDriver and comes back up
// through IoCompleteRequest; FinishIrp then ends it according to who made it. Devices, names and a
// file's outstanding requests are shared under the host lock. The PnP lock covers plug, removal,
// power and unload and is taken before the host lock; the cancel lock is also taken before it. A
// file gets its cleanup first and its close once no request is outstanding.
struct WdmUsbPort;
std::shared_ptr<WdmUsbPort> WdmUsbPortFor(const std::shared_ptr<BusDevice>& bus);
NTSTATUS WdmUsbInternalControl(const std::shared_ptr<WdmUsbPort>& port, PIRP irp);

// An entry starts disabled and stays in its device's list. IoSetDeviceInterfaceState switches it
// by path, and Unplug switches off what the removed device had.
struct WdmInterface {
  GUID interfaceClass{};
  std::string path;  // "\\?\..." as user mode opens it
  bool enabled = false;
};

// The host's side of a DEVICE_OBJECT: object.impl points back here. Inside a stack,
// object.AttachedDevice leads up and lower leads down, so attach and detach must change both
// together.
struct WdmDevice {
  WdmState* host = nullptr;
  DEVICE_OBJECT object;
  // Null when the driver asked for no extension. It is allocated with 16-byte alignment, so it has
  // to be freed with the same alignment.
  uint8_t* extension = nullptr;
  std::string name;                 // "\Device\IO"; empty when unnamed
  PDEVICE_OBJECT lower = nullptr;   // the device this one is attached to
  std::shared_ptr<BusDevice> bus;   // bus driver's devices only
  std::shared_ptr<WdmUsbPort> usb;  // USB bus devices: transfers in flight
  bool pdo = false;
  // Set under the host lock. Files keep the device's memory after that, so code that reaches it
  // through a file tests this flag.
  bool deleted = false;
  bool started = false;
  // A driver object loaded later may get the address of the freed one, so a pointer comparison
  // alone can't tell the loads apart.
  uint64_t driverLoad = 0;  // the load of the driver that made it
  // Counted on the top device that the open resolved to, not on the bus device. An open still on
  // its way through the driver counts as well.
  int openFiles = 0;        // files opened on it and not yet closed
  std::vector<WdmInterface> interfaces;  // on the bus driver's device
  ~WdmDevice() { ::operator delete[](extension, std::align_val_t(16)); }
};

// Shared by the caller's OpenFile and by the requests sent on it. object.FileName points into
// name, so name must not change once the file is set up.
struct WdmFile {
  FILE_OBJECT object;
  std::u16string name;
  std::shared_ptr<WdmDevice> device;  // the stack's top when opened
  std::shared_ptr<UserProcess> process;
  std::set<IRP*> outstanding;  // guarded by the host lock
  // Tags whose cancel arrived before their request. Submit takes a tag out again and marks the
  // request cancelled.
  std::set<uint64_t> cancelledTags;
  // Set at the start of Close. From then on Submit refuses new requests, so the outstanding set
  // can only shrink.
  bool cleanupDone = false;
  // Claimed under the host lock by whichever of Close and FinishIrp first sees cleanup begun and
  // no request left, so the close goes out once.
  bool closeDone = false;
};

struct WdmIrp {
  // Decides who frees the packet. The driver frees Driver packets with IoFreeIrp; FinishIrp frees
  // Built and Power ones, and Host ones unless done is set, in which case the sender does.
  enum Kind { Host, Driver, Built, Power } kind = Driver;
  std::atomic<bool> finished{false};
  // Host requests.
  IoCompletion completion;
  // The packet's system buffer, user buffer and MDL point into this storage, so it must not be
  // resized after dispatch.
  std::vector<uint8_t> buffer;
  size_t inputLength = 0;
  size_t outputLength = 0;
  UCHAR major = 0;
  bool direct = false;  // the buffer is described by the request's MDL
  WdmFile* file = nullptr;
  std::shared_ptr<WdmFile> fileRef;  // the file outlives its requests
  uint64_t tag = 0;
  // When set, FinishIrp calls this in place of completion and leaves the packet alive for the
  // sender to read.
  std::function<void(IRP*)> done;  // synchronous sends of the host
  // Built device controls.
  KEVENT* event = nullptr;
  IO_STATUS_BLOCK* ioStatus = nullptr;
  void* outputBuffer = nullptr;
  // Power requests of the power manager.
  REQUEST_POWER_COMPLETE* powerCompletion = nullptr;
  PVOID powerContext = nullptr;
  // The device the power request was made for, which may lie below the top of the stack that
  // receives the packet.
  PDEVICE_OBJECT powerDevice = nullptr;
};

struct WdmState {
  // Recursive because helpers that lock it are also called with it held, as Open does with Hold.
  mutable std::recursive_mutex lock;  // devices, names, files
  // Held across the driver's entry, start, removal and unload. It is not recursive, so
  // LoadDriverLocked and UnloadIfUnused expect the caller to hold it already.
  std::mutex pnpLock;
  DRIVER_INITIALIZE* driverEntry = nullptr;
  std::string serviceName;
  // Null while no driver is loaded. Plug loads it again through driverEntry.
  std::unique_ptr<DRIVER_OBJECT> driver;
  uint64_t driverLoad = 0;  // counts the driver's loads
  // Part of the host itself, so its dispatch routines stay valid when the driver above is
  // unloaded.
  DRIVER_OBJECT busDriver;
  std::vector<std::shared_ptr<WdmDevice>> devices;
  // Keeps the memory of devices passed to IoDeleteDevice. UnloadIfUnused looks here for files that
  // still need the driver.
  std::vector<std::shared_ptr<WdmDevice>> deletedDevices;
  std::map<std::string, std::string> links;          // "\DosDevices\ULONK" -> "\Device\IO", upper case keys
  // Instance id to summary for devices that did not start. A new plug of the same id or an unplug
  // clears the entry.
  std::map<std::string, std::string> failed;
  uint64_t interfaceCounter = 0;
};

namespace {

// Guards g_host for the link and interface calls, whose arguments name no device or host to start
// from.
std::mutex g_hostLock;
WdmState* g_host = nullptr;  // the one host of this process

// One lock for the cancellation of all requests. It is held on entry to a driver's cancel routine,
// which has to release it.
std::mutex g_cancelLock;

std::string Upper(std::string text) {
  // The cast through unsigned char matters: toupper is undefined for the negative values a plain
  // char can hold.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Keeps the low byte of each 16-bit unit, so it is exact for units up to 0xFF. A null string or
// buffer gives an empty result.
std::string Narrow(const UNICODE_STRING* text) {
  std::string out;
  if (!text || !text->Buffer) return out;
  // Length counts bytes, not characters: a Length of 8 yields four characters.
  for (USHORT i = 0; i < text->Length / 2; ++i) out.push_back(static_cast<char>(text->Buffer[i] & 0xFF));
  return out;
}

// The buffer comes from the pool and belongs to the receiver, who gives it back with
// RtlFreeUnicodeString. For "abc" Length is 6 and MaximumLength 8; the terminator is the zero that
// ExAllocatePool2 leaves in the last unit.
void SetWide(PUNICODE_STRING out, const std::string& text) {
  auto* buffer = static_cast<WCHAR*>(ExAllocatePool2(POOL_FLAG_PAGED, (text.size() + 1) * 2, 0));
  for (size_t i = 0; i < text.size(); ++i) buffer[i] = static_cast<unsigned char>(text[i]);
  out->Buffer = buffer;
  out->Length = static_cast<USHORT>(text.size() * 2);
  out->MaximumLength = static_cast<USHORT>((text.size() + 1) * 2);
}

// Turns a driver's raw pointer into a reference that keeps the device alive. Deleted devices have
// left the searched list, so they give null.
std::shared_ptr<WdmDevice> Hold(WdmState& state, PDEVICE_OBJECT device) {
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  for (auto& entry : state.devices) {
    if (&entry->object == device) return entry;
  }
  return nullptr;
}

PDEVICE_OBJECT TopOf(PDEVICE_OBJECT device) {
  while (device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

IRP* NewIrp(CHAR stackSize, WdmIrp::Kind kind) {
  // A stack size outside the packet's fixed array gives null. IoAttachDeviceToDeviceStack keeps
  // stacks within the same limit.
  if (stackSize < 1 || stackSize > WDM_MAX_STACK) return nullptr;
  auto* irp = new IRP;
  irp->impl = new WdmIrp;
  irp->impl->kind = kind;
  irp->StackCount = stackSize;
  // One past the top, so the first IoCallDriver steps onto the last element of Stack. With a stack
  // size of 2 this is 3, and the first call makes it 2, which is Stack[1].
  irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
  // What the sender sees if no driver sets a status; BusDispatch passes it back for PnP requests
  // it doesn't handle.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  InitializeListHead(&irp->Tail.Overlay.ListEntry);
  return irp;
}

void DeleteIrp(IRP* irp) {
  // An MDL on a Host packet was made by Submit. On other kinds it belongs to the driver that
  // attached it and is left alone.
  if (irp->MdlAddress && irp->impl->kind == WdmIrp::Host) IoFreeMdl(irp->MdlAddress);
  delete irp->impl;
  delete irp;
}

// Sends a request to the top of a device's stack and waits for its end; the
// status block stays readable until the request is freed by the caller.
NTSTATUS SendAndWait(PDEVICE_OBJECT device, IRP* irp) {
  struct Wait {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
  };
  // Shared with the lambda because the waiter may wake and return while the completing thread is
  // still leaving notify_all or the lock. State on the waiter's stack would be gone by then.
  auto wait = std::make_shared<Wait>();
  irp->impl->kind = WdmIrp::Host;
  irp->impl->done = [wait](IRP*) {
    std::lock_guard<std::mutex> guard(wait->lock);
    wait->finished = true;
    wait->done.notify_all();
  };
  // The returned status is not used: a driver may answer STATUS_PENDING and finish later. The
  // status read after the wait is the final one.
  IoCallDriver(device, irp);
  std::unique_lock<std::mutex> guard(wait->lock);
  // There is no time limit, so a driver that keeps the packet blocks the sender. Callers must not
  // hold the host lock here, as a completion on another thread may need it.
  wait->done.wait(guard, [&] { return wait->finished; });
  return irp->IoStatus.Status;
}

// Fills the location that IoCallDriver will make current for the top device. The caller adds the
// parameters, sends the packet and frees it.
IRP* PnpIrp(PDEVICE_OBJECT top, UCHAR major, UCHAR minor) {
  IRP* irp = NewIrp(top->StackSize, WdmIrp::Host);
  irp->RequestorMode = KernelMode;
  IO_STACK_LOCATION* next = &irp->Stack[irp->StackCount - 1];
  next->MajorFunction = major;
  next->MinorFunction = minor;
  return irp;
}

// For PnP requests without parameters. The result is the packet's final status, even when the
// driver pended it.
NTSTATUS SendPnp(PDEVICE_OBJECT top, UCHAR minor) {
  IRP* irp = PnpIrp(top, IRP_MJ_PNP, minor);
  NTSTATUS status = SendAndWait(top, irp);
  DeleteIrp(irp);
  return status;
}

NTSTATUS SendPower(PDEVICE_OBJECT top, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state, POWER_ACTION action) {
  IRP* irp = PnpIrp(top, IRP_MJ_POWER, minor);
  IO_STACK_LOCATION* next = &irp->Stack[irp->StackCount - 1];
  // Type tells the driver which member of State is valid; SleepAndWake fills in SystemState and
  // passes SystemPowerState.
  next->Parameters.Power.Type = type;
  next->Parameters.Power.State = state;
  next->Parameters.Power.ShutdownType = action;
  NTSTATUS status = SendAndWait(top, irp);
  DeleteIrp(irp);
  return status;
}

// ---- the bus driver ----
ULONG BusGetData(PVOID context, ULONG, PVOID buffer, ULONG offset, ULONG length) {
  // The context is the WdmDevice that BusDispatch stored in the interface. The result is the bus's
  // own count, or 0 for a device without a bus.
  auto* device = static_cast<WdmDevice*>(context);
  return device->bus ? device->bus->ReadConfig(offset, buffer, length) : 0;
}
ULONG BusSetData(PVOID context, ULONG, PVOID buffer, ULONG offset, ULONG length) {
  auto* device = static_cast<WdmDevice*>(context);
  return device->bus ? device->bus->WriteConfig(offset, buffer, length) : 0;
}
// Serves as both reference and dereference: holders of the bus interface are not counted.
void BusReference(PVOID) {}

// The bottom of each plugged stack. It completes packets before returning, except internal
// controls for USB devices, which it hands on.
NTSTATUS BusDispatch(PDEVICE_OBJECT deviceObject, PIRP irp) {
  WdmDevice* device = deviceObject->impl;
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  // Starts from the status the drivers above left, so a PnP request this driver doesn't know goes
  // back up unchanged.
  NTSTATUS status = irp->IoStatus.Status;
  switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
      switch (stack->MinorFunction) {
        case IRP_MN_QUERY_INTERFACE: {
          auto& query = stack->Parameters.QueryInterface;
          // Only a PCI device offers configuration access, and only when the caller's structure is
          // large enough. Otherwise the status stays as it came, which tells the driver that the
          // interface is absent.
          if (device->bus && device->bus->Kind() == BusKind::Pci && query.InterfaceType &&
              std::memcmp(query.InterfaceType, &GUID_BUS_INTERFACE_STANDARD, sizeof(GUID)) == 0 &&
              query.Size >= sizeof(BUS_INTERFACE_STANDARD) && query.Interface) {
            auto* bus = reinterpret_cast<BUS_INTERFACE_STANDARD*>(query.Interface);
            std::memset(bus, 0, sizeof *bus);
            bus->Size = sizeof *bus;
            bus->Version = 1;
            bus->Context = device;
            bus->InterfaceReference = BusReference;
            bus->InterfaceDereference = BusReference;
            bus->GetBusData = BusGetData;
            bus->SetBusData = BusSetData;
            status = STATUS_SUCCESS;
          }
          break;
        }
        case IRP_MN_QUERY_CAPABILITIES: {
          DEVICE_CAPABILITIES* caps = stack->Parameters.DeviceCapabilities.Capabilities;
          if (caps) {
            caps->Removable = device->bus && device->bus->Kind() == BusKind::Usb;
            caps->Address = device->bus ? device->bus->Address() : 0;
            caps->UINumber = 0xFFFFFFFF;
            // The map says which device power state goes with each system state: D0 while working
            // and D3 for the states from Sleeping1 up to, but not including, PowerSystemMaximum.
            caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = PowerDeviceD3;
            status = STATUS_SUCCESS;
          }
          break;
        }
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        // These need no work here: Plug and Unplug attach and detach the device's link themselves
        // around the requests.
        case IRP_MN_SURPRISE_REMOVAL: status = STATUS_SUCCESS; break;
        default: break;
      }
      break;
    case IRP_MJ_POWER:
      status = STATUS_SUCCESS;
      PoStartNextPowerIrp(irp);
      break;
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
      // The USB port owns the packet from here and completes it, perhaps later, so it must not be
      // touched or completed again below.
      if (device->usb) return WdmUsbInternalControl(device->usb, irp);
      status = STATUS_INVALID_DEVICE_REQUEST;
      break;
    default: status = STATUS_INVALID_DEVICE_REQUEST; break;
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, 0);
  // Uses the local copy because completing may already have freed the packet.
  return status;
}

// Resources as the start request carries them: one full descriptor whose
// partial descriptors run on past the declared array.
std::vector<uint8_t> ResourceList(const std::vector<BusResource>& resources, ULONG busNumber) {
  size_t count = resources.size();
  // The byte offset of the first partial descriptor, added up through the three nested structures.
  size_t first = offsetof(CM_RESOURCE_LIST, List) + offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList) +
                 offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors);
  // The structure already declares one descriptor. The maximum keeps a full CM_RESOURCE_LIST even
  // with no resources, while three resources take first plus three descriptors.
  std::vector<uint8_t> bytes(std::max(sizeof(CM_RESOURCE_LIST), first + count * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR)));
  auto* list = reinterpret_cast<CM_RESOURCE_LIST*>(bytes.data());
  list->Count = 1;
  list->List[0].InterfaceType = PCIBus;
  list->List[0].BusNumber = busNumber;
  list->List[0].PartialResourceList.Count = static_cast<ULONG>(count);
  for (size_t i = 0; i < count; ++i) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor{};
    const auto& resource = resources[i];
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
    // Copied by byte offset because entries after the first lie beyond the array the structure
    // declares.
    std::memcpy(bytes.data() + first + i * sizeof descriptor, &descriptor, sizeof descriptor);
  }
  return bytes;
}

// The device is not yet in the host's list; the caller adds it. An early return before that simply
// frees it with its last reference.
std::shared_ptr<WdmDevice> NewDevice(WdmState& state, PDRIVER_OBJECT driver, ULONG extensionSize) {
  auto device = std::make_shared<WdmDevice>();
  device->host = &state;
  device->object.DriverObject = driver;
  device->object.impl = device.get();
  // Open turns callers away while this flag is set. The driver clears it on its own devices; Plug
  // clears it on the bus device.
  device->object.Flags = DO_DEVICE_INITIALIZING;
  device->driverLoad = state.driverLoad;
  if (extensionSize) {
    // Zeroed before the driver sees it. With size 0 nothing is allocated and DeviceExtension is
    // left unset.
    device->extension = static_cast<uint8_t*>(::operator new[](extensionSize, std::align_val_t(16)));
    std::memset(device->extension, 0, extensionSize);
    device->object.DeviceExtension = device->extension;
  }
  return device;
}

// The bus device a stack stands on.
WdmDevice* PdoOf(PDEVICE_OBJECT device) {
  while (device && !device->impl->pdo) device = device->impl->lower;
  // Null when the chain ends without a bus device, as for a device that was created but not
  // attached to a plugged stack.
  return device ? device->impl : nullptr;
}


}  // namespace

// Sends the close of a file whose last request is done.
// True when the file was the last one open on a deleted device.
bool WdmSendClose(WdmFile* file);

// ---- request packets ----
}  // namespace trovix::kernel

using namespace trovix::kernel;

void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  IO_STACK_LOCATION* current = IoGetCurrentIrpStackLocation(irp);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  // Stops before CompletionRoutine, so this driver's own routine isn't inherited by the location
  // below and run a second time.
  std::memcpy(static_cast<void*>(next), current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
  // The pending and invoke flags describe the current driver's location. Carried down, they would
  // make the lower driver look as if it had pended the packet.
  next->Control = 0;
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
}

// The routine is stored in the next location down, so it runs once the lower driver completes.
// Call this after IoCopyCurrentIrpStackLocationToNext, which clears the routine and its flags.
void IoSetCompletionRoutine(PIRP irp, IO_COMPLETION_ROUTINE* routine, PVOID context, BOOLEAN onSuccess,
                            BOOLEAN onError, BOOLEAN onCancel) {
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = 0;
  if (onSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (onError) next->Control |= SL_INVOKE_ON_ERROR;
  if (onCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
  // Location 1 is the lowest; a driver there has nothing left to pass down to.
  if (irp->CurrentLocation <= 1) {
    LogKernel("request sent below the bottom of its stack");
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_STATE;
    // Moves past the top so that IoCompleteRequest skips its walk and goes straight to FinishIrp.
    // With three locations the value is 4, and no completion routine runs.
    irp->CurrentLocation = static_cast<CHAR>(irp->StackCount + 1);
    IoCompleteRequest(irp, 0);
    return STATUS_INVALID_DEVICE_STATE;
  }
  irp->CurrentLocation--;
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  // Recorded for the way back: IoCompleteRequest and the cancel paths read this location to learn
  // which device to name to the driver's routines.
  stack->DeviceObject = deviceObject;
  PDRIVER_DISPATCH dispatch = deviceObject->DriverObject->MajorFunction[stack->MajorFunction];
  // A driver without a routine for this function refuses the packet, and the refusal travels up
  // through the completion routines like any other result.
  if (!dispatch) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, 0);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // The packet may be completed and freed inside the dispatch routine, so nothing here reads it
  // afterwards.
  return dispatch(deviceObject, irp);
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) { return IoCallDriver(deviceObject, irp); }
// Power packets aren't queued behind one another in this host, so there is no next one to release.
void PoStartNextPowerIrp(PIRP) {}

static void FinishIrp(IRP* irp) {
  WdmIrp* impl = irp->impl;
  // The exchange lets one thread through even if two complete the packet together; the check in
  // IoCompleteRequest alone could let both pass.
  if (impl->finished.exchange(true)) {
    LogKernel("request completed twice (status 0x%08X)", static_cast<unsigned>(irp->IoStatus.Status));
    return;
  }
  switch (impl->kind) {
    case WdmIrp::Driver: return;  // its owner frees it
    case WdmIrp::Built: {
      // Copies no more than the caller's buffer holds: 100 bytes reported for a 64-byte buffer
      // copy 64. A failed request leaves the buffer untouched.
      if (NT_SUCCESS(irp->IoStatus.Status) && impl->outputBuffer && irp->AssociatedIrp.SystemBuffer) {
        std::memcpy(impl->outputBuffer, irp->AssociatedIrp.SystemBuffer,
                    std::min<size_t>(irp->IoStatus.Information, impl->outputLength));
      }
      if (impl->ioStatus) *impl->ioStatus = irp->IoStatus;
      // Taken out before the packet is deleted. The event is set last because the waiter may then
      // read the status block and give up the memory of both.
      KEVENT* event = impl->event;
      DeleteIrp(irp);
      if (event) KeSetEvent(event, 0, FALSE);
      return;
    }
    case WdmIrp::Power: {
      // Everything the callback needs is copied first, as the packet is freed before the callback
      // runs. The status block it gets is this local copy, valid only during the call.
      IO_STATUS_BLOCK status = irp->IoStatus;
      POWER_STATE state = irp->Stack[irp->StackCount - 1].Parameters.Power.State;
      UCHAR minor = irp->Stack[irp->StackCount - 1].MinorFunction;
      auto* completion = impl->powerCompletion;
      void* context = impl->powerContext;
      PDEVICE_OBJECT device = impl->powerDevice;
      DeleteIrp(irp);
      if (completion) completion(device, minor, state, context, &status);
      return;
    }
    case WdmIrp::Host: {
      if (impl->done) {
        // Moved out of the packet because the sender may wake and delete the packet while the
        // function is still running.
        auto done = std::move(impl->done);
        done(irp);  // the sender frees it
        return;
      }
      NTSTATUS status = irp->IoStatus.Status;
      // STATUS_BUFFER_OVERFLOW is a warning, not a success code, but it still comes with a partly
      // filled output that the caller should get.
      bool success = NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW;
      size_t limit = impl->major == IRP_MJ_WRITE ? impl->inputLength : impl->outputLength;
      // The driver's count is capped by the request's length: a write of 512 bytes reported as 600
      // becomes 512.
      ULONG_PTR information = std::min<ULONG_PTR>(irp->IoStatus.Information, limit);
      // A write reports its count in information but gives no data back, so its output size is 0.
      size_t returned = success && impl->major != IRP_MJ_WRITE ? information : 0;
      // A direct read's buffer is the caller's own memory: what the driver
      // wrote there is the caller's, whatever count it reports.
      if (success && impl->major == IRP_MJ_READ && impl->direct) returned = impl->outputLength;
      WdmFile* file = impl->file;
      // Deleting the packet drops its reference to the file, perhaps the last one, and the file is
      // still needed for the close.
      std::shared_ptr<WdmFile> keepFile = impl->fileRef;
      auto completion = std::move(impl->completion);
      // Moving keeps the storage in place, so the completion can read the output after the packet
      // is gone.
      std::vector<uint8_t> buffer = std::move(impl->buffer);
      WdmState* host = file ? file->device->host : nullptr;
      bool close = false;
      if (host) {
        std::lock_guard<std::recursive_mutex> guard(host->lock);
        // The packet leaves the set before it is freed, so a cancel that searches under the host
        // lock can't find a dead one.
        file->outstanding.erase(irp);
        // Close may have run while this request was outstanding. The last request to leave then
        // takes over sending the close.
        close = file->cleanupDone && !file->closeDone && file->outstanding.empty();
        if (close) file->closeDone = true;
      }
      DeleteIrp(irp);
      // The requester hears of its request before the driver sees the file's close.
      if (completion) completion(status, information, buffer.data(), returned);
      if (close) WdmSendClose(file);
      return;
    }
  }
}

void IoCompleteRequest(PIRP irp, CHAR) {
  if (irp->impl->finished.load()) {
    LogKernel("request completed twice (status 0x%08X)", static_cast<unsigned>(irp->IoStatus.Status));
    return;
  }
  // Runs from the current location up past the top. With two locations and the bottom driver
  // completing, lap 1 runs the routine kept in location 1 for the device of location 2. Lap 2 runs
  // the one in location 2 with no device, and at 3 the loop ends.
  while (irp->CurrentLocation <= irp->StackCount) {
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
    // Routine, context and flags are read before the step up and the call, because the routine may
    // reuse or free the packet.
    IO_COMPLETION_ROUTINE* routine = location->CompletionRoutine;
    PVOID context = location->Context;
    UCHAR control = location->Control;
    // Stepped before the call so that the routine finds its own driver's location current. If it
    // holds the packet back, a later IoCompleteRequest goes on from here.
    irp->CurrentLocation++;
    // Null when the routine was set by the packet's creator, which has no location of its own.
    PDEVICE_OBJECT upper = irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                                                                   : nullptr;
    NTSTATUS status = irp->IoStatus.Status;
    // The status is read again on each lap, as a routine may have changed it. A cancelled packet
    // can qualify through the cancel flag whatever its status.
    bool wanted = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                              (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                              (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    if (wanted) {
      // The driver that returned this owns the packet again and may have freed it, so the walk
      // ends without another look at it.
      if (routine(upper, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
      // With no routine to pass the pending mark on, it is copied to the location above here. A
      // routine that runs has to do this for itself.
      IoMarkIrpPending(irp);
    }
  }
  FinishIrp(irp);
}

// The atomic exchange settles the race between cancelling and completing: whoever gets the
// non-null routine back owns the cancellation.
DRIVER_CANCEL* IoSetCancelRoutine(PIRP irp, DRIVER_CANCEL* routine) { return irp->CancelRoutine.exchange(routine); }
void IoAcquireCancelSpinLock(KIRQL* irql) {
  g_cancelLock.lock();
  if (irql) *irql = 2;
}
void IoReleaseCancelSpinLock(KIRQL) { g_cancelLock.unlock(); }

// The result says whether a cancel routine ran. On FALSE the request is still marked cancelled,
// and the driver may notice that later.
BOOLEAN IoCancelIrp(PIRP irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Set before the routine is taken, so a driver that installs its routine just afterwards can
  // still see the flag and cancel for itself.
  irp->Cancel = TRUE;
  DRIVER_CANCEL* routine = IoSetCancelRoutine(irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  // The cancel routine hands this value back when it releases the cancel lock.
  irp->CancelIrql = irql;
  PDEVICE_OBJECT device = irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                                                                  : nullptr;
  routine(device, irp);  // releases the cancel lock
  return TRUE;
}

// A Driver packet outlives its completion, so its creator can read the result and must free it
// with IoFreeIrp.
PIRP IoAllocateIrp(CHAR stackSize, BOOLEAN) { return NewIrp(stackSize, WdmIrp::Driver); }
void IoFreeIrp(PIRP irp) {
  if (irp) DeleteIrp(irp);
}

// The packet frees itself in FinishIrp, so the caller must not free it once sent. The event and
// status block have to stay valid until then.
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject, PVOID inputBuffer,
                                   ULONG inputLength, PVOID outputBuffer, ULONG outputLength,
                                   BOOLEAN internalDeviceIoControl, KEVENT* event, IO_STATUS_BLOCK* ioStatus) {
  IRP* irp = NewIrp(deviceObject->StackSize, WdmIrp::Built);
  if (!irp) return nullptr;
  irp->RequestorMode = KernelMode;
  auto* impl = irp->impl;
  impl->event = event;
  impl->ioStatus = ioStatus;
  impl->outputBuffer = outputBuffer;
  impl->outputLength = outputLength;
  // One buffer serves both directions: 16 bytes in and 64 out make 64, with the input at the front
  // and zeros behind it. With neither, the system buffer is null.
  impl->buffer.assign(std::max(inputLength, outputLength), 0);
  if (inputBuffer && inputLength) std::memcpy(impl->buffer.data(), inputBuffer, inputLength);
  irp->AssociatedIrp.SystemBuffer = impl->buffer.empty() ? nullptr : impl->buffer.data();
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
  next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  // Internal controls pass their argument as it is (the USB request block).
  next->Parameters.Others.Argument1 = internalDeviceIoControl ? inputBuffer : next->Parameters.Others.Argument1;
  return irp;
}

// No second mapping is made: the MDL's own virtual address serves as the system address.
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG) { return MmGetMdlVirtualAddress(mdl); }

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                           REQUEST_POWER_COMPLETE* completion, PVOID context, PIRP* irpOut) {
  // Sent from the top even if a lower driver asks, so that each driver of the stack sees the
  // change. The completion still gets the device that asked.
  PDEVICE_OBJECT top = TopOf(deviceObject);
  IRP* irp = NewIrp(top->StackSize, WdmIrp::Power);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  irp->RequestorMode = KernelMode;
  irp->impl->powerCompletion = completion;
  irp->impl->powerContext = context;
  irp->impl->powerDevice = deviceObject;
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = minorFunction;
  next->Parameters.Power.Type = DevicePowerState;
  next->Parameters.Power.State = powerState;
  // Stored before the send, because the packet may be completed and freed during it.
  if (irpOut) *irpOut = irp;
  IoCallDriver(top, irp);
  // The outcome reaches the caller through the completion, so the status of the send is not passed
  // on.
  return STATUS_PENDING;
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT, POWER_STATE_TYPE, POWER_STATE state) { return state; }

// ---- device objects and names ----
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG extensionSize, PUNICODE_STRING deviceName,
                        DEVICE_TYPE deviceType, ULONG characteristics, BOOLEAN, PDEVICE_OBJECT* deviceObject) {
  if (!driverObject || !deviceObject || !driverObject->stack) return STATUS_INVALID_PARAMETER;
  // LoadDriverLocked put the host's state here; it leads from a driver object to its host without
  // the global pointer.
  auto& state = *static_cast<WdmState*>(driverObject->stack);
  auto device = NewDevice(state, driverObject, extensionSize);
  device->name = Narrow(deviceName);
  device->object.DeviceType = deviceType;
  device->object.Characteristics = characteristics;
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  // The check and the insertion share one lock hold, so two devices can't both take a name.
  // Unnamed devices don't collide, and deleted ones no longer hold their name.
  if (!device->name.empty()) {
    for (const auto& other : state.devices) {
      if (!other->deleted && EqualNoCase(other->name, device->name)) return STATUS_OBJECT_NAME_COLLISION;
    }
  }
  state.devices.push_back(device);
  *deviceObject = &device->object;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT deviceObject) {
  if (!deviceObject) return;
  WdmState& state = *deviceObject->impl->host;
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  deviceObject->impl->deleted = true;
  // Requests on their way up and files may still name it: its memory stays
  // with the host.
  auto it = std::find_if(state.devices.begin(), state.devices.end(),
                         [&](auto& d) { return d.get() == deviceObject->impl; });
  // Moved rather than freed. Outside the live list it can't be opened or held anew and its name is
  // free again, while old pointers stay readable.
  if (it != state.devices.end()) {
    state.deletedDevices.push_back(*it);
    state.devices.erase(it);
  }
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName) {
  std::lock_guard<std::mutex> hostGuard(g_hostLock);
  if (!g_host) return STATUS_UNSUCCESSFUL;
  std::string link = Upper(Narrow(linkName));
  std::lock_guard<std::recursive_mutex> guard(g_host->lock);
  // The upper case key makes names differ regardless of case. An empty name is answered like one
  // already taken.
  if (link.empty() || g_host->links.count(link)) return STATUS_OBJECT_NAME_COLLISION;
  // The target isn't checked here: Open looks for a device of that name, so a link may exist
  // before its device does.
  g_host->links[link] = Narrow(deviceName);
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING linkName) {
  std::lock_guard<std::mutex> hostGuard(g_hostLock);
  if (!g_host) return STATUS_UNSUCCESSFUL;
  std::lock_guard<std::recursive_mutex> guard(g_host->lock);
  return g_host->links.erase(Upper(Narrow(linkName))) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
  if (!source || !target) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(target->impl->host->lock);
  // Attaches above the whole stack, not directly on target. The returned device is the one the
  // driver passes its requests down to.
  PDEVICE_OBJECT top = TopOf(target);
  if (top->impl->deleted || top->StackSize >= WDM_MAX_STACK) return nullptr;
  top->AttachedDevice = source;
  source->impl->lower = top;
  // Packets are sized by the top device, so each attachment adds one location: above a device of
  // size 1 the next has 2 and the one after that 3.
  source->StackSize = static_cast<CHAR>(top->StackSize + 1);
  return top;
}

// Takes the lower device, the one that attaching returned, and breaks the links in both
// directions.
void IoDetachDevice(PDEVICE_OBJECT lowerDevice) {
  if (!lowerDevice) return;
  std::lock_guard<std::recursive_mutex> guard(lowerDevice->impl->host->lock);
  if (PDEVICE_OBJECT upper = lowerDevice->AttachedDevice) upper->impl->lower = nullptr;
  lowerDevice->AttachedDevice = nullptr;
}

// No reference is counted, which is why ObDereferenceObject has nothing to undo.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device) { return device ? TopOf(device) : nullptr; }
void ObDereferenceObject(PVOID) {}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClass,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName) {
  if (!physicalDeviceObject || !interfaceClass || !symbolicLinkName || !physicalDeviceObject->impl->pdo) {
    return STATUS_INVALID_PARAMETER;
  }
  WdmDevice* pdo = physicalDeviceObject->impl;
  std::lock_guard<std::recursive_mutex> guard(pdo->host->lock);
  std::string instance = pdo->bus->InstanceId();
  // The instance id becomes one path component: PCI\A\1 turns into PCI#A#1, so that a backslash
  // can mark the start of the reference string.
  for (auto& c : instance) {
    if (c == '\\') c = '#';
  }
  std::string path = "\\\\?\\" + instance + "#" + GuidToString(*interfaceClass);
  std::string reference = Narrow(referenceString);
  if (!reference.empty()) path += "\\" + reference;
  bool known = false;
  // Registering the same interface again keeps the existing entry and its enabled state, and still
  // hands out the link.
  for (const auto& entry : pdo->interfaces) known = known || entry.path == path;
  if (!known) pdo->interfaces.push_back(WdmInterface{*interfaceClass, path, false});
  SetWide(symbolicLinkName, "\\??\\" + path.substr(4));
  return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable) {
  std::lock_guard<std::mutex> hostGuard(g_hostLock);
  if (!g_host) return STATUS_UNSUCCESSFUL;
  std::string link = Narrow(symbolicLinkName);
  if (link.rfind("\\??\\", 0) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Undoes the prefix change of IoRegisterDeviceInterface, so the result can be compared with the
  // stored user mode path.
  std::string path = "\\\\?\\" + link.substr(4);
  std::lock_guard<std::recursive_mutex> guard(g_host->lock);
  for (auto& device : g_host->devices) {
    for (auto& entry : device->interfaces) {
      if (EqualNoCase(entry.path, path)) {
        // Enabling does nothing for a device marked deleted, though the call still succeeds.
        entry.enabled = enable && !device->deleted;
        return STATUS_SUCCESS;
      }
    }
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT deviceObject, DEVICE_REGISTRY_PROPERTY property, ULONG bufferLength,
                             PVOID buffer, PULONG resultLength) {
  // Accepts any device of the stack and walks down to the bus device, which holds the answers.
  WdmDevice* pdo = deviceObject ? PdoOf(deviceObject) : nullptr;
  if (!pdo || !pdo->bus) return STATUS_INVALID_DEVICE_REQUEST;
  std::vector<uint8_t> value;
  auto put32 = [&](uint32_t v) { value.assign(reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4); };
  // Writes two bytes per character, low byte first, and a two-byte terminator: "USB" takes 8
  // bytes.
  auto putText = [&](const std::string& text) {
    for (char c : text) {
      value.push_back(static_cast<uint8_t>(c));
      value.push_back(0);
    }
    value.push_back(0);
    value.push_back(0);
  };
  switch (property) {
    case DevicePropertyBusTypeGuid: {
      const GUID& guid = pdo->bus->Kind() == BusKind::Pci ? GUID_BUS_TYPE_PCI : GUID_BUS_TYPE_USB;
      value.assign(reinterpret_cast<const uint8_t*>(&guid), reinterpret_cast<const uint8_t*>(&guid) + sizeof(GUID));
      break;
    }
    case DevicePropertyBusNumber: put32(pdo->bus->BusNumber()); break;
    case DevicePropertyAddress: put32(pdo->bus->Address()); break;
    case DevicePropertyDeviceDescription: putText(pdo->bus->Description()); break;
    case DevicePropertyHardwareID: putText(pdo->bus->HardwareId()); break;
    case DevicePropertyLocationInformation: putText(pdo->bus->Location()); break;
    default: return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  // Set before the size check, so a caller can ask with an empty buffer, allocate that many bytes
  // and ask again.
  if (resultLength) *resultLength = static_cast<ULONG>(value.size());
  if (bufferLength < value.size() || !buffer) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(buffer, value.data(), value.size());
  return STATUS_SUCCESS;
}

// Borrows the source without copying, so the source must outlive the string. L"AB" gives Length 4
// and MaximumLength 6; a null source gives zeros.
void RtlInitUnicodeString(PUNICODE_STRING destination, const WCHAR* source) {
  size_t length = 0;
  while (source && source[length]) ++length;
  destination->Buffer = const_cast<WCHAR*>(source);
  destination->Length = static_cast<USHORT>(length * 2);
  destination->MaximumLength = static_cast<USHORT>(source ? length * 2 + 2 : 0);
}

// For strings whose buffer came from the pool, such as those of SetWide. A string from
// RtlInitUnicodeString only borrows its buffer and must not come here.
void RtlFreeUnicodeString(PUNICODE_STRING string) {
  if (!string) return;
  ExFreePoolWithTag(string->Buffer, 0);
  string->Buffer = nullptr;
  string->Length = string->MaximumLength = 0;
}

namespace trovix::kernel {

// Cancels the first outstanding request of the file that matches. Under the
// cancel lock and the host lock the request cannot finish: it leaves the
// file's set before it is freed, and a driver takes its cancel routine back
// before it completes it. False when none matched.
template <class Match>
static bool CancelFileRequest(WdmState& state, WdmFile* file, Match match) {
  KIRQL irql;
  // The cancel lock comes before the host lock and is kept after the host lock is released, until
  // the cancel routine lets it go.
  IoAcquireCancelSpinLock(&irql);
  IRP* target = nullptr;
  DRIVER_CANCEL* routine = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(state.lock);
    for (IRP* irp : file->outstanding) {
      // Requests already marked are passed over, so repeated calls work through the file's
      // requests one by one.
      if (!target && !irp->Cancel && match(irp)) target = irp;
    }
    if (target) {
      target->Cancel = TRUE;
      routine = IoSetCancelRoutine(target, nullptr);
    }
  }
  // Without a routine the request is merely marked, yet it counts as matched: the driver may check
  // the flag or complete it in its own time.
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return target != nullptr;
  }
  target->CancelIrql = irql;
  // Called with the cancel lock held and the host lock free, so the routine can complete the
  // request, and FinishIrp can take the host lock.
  routine(IoGetCurrentIrpStackLocation(target)->DeviceObject, target);
  return true;
}

// Whether the driver that made the device is still loaded: a deleted device
// keeps its driver's dispatch routines until its last file closes, but a
// driver loaded again is another driver.
static bool DriverOfDeviceLoaded(const WdmDevice& device) {
  const WdmState& state = *device.host;
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  // The bus driver lives as long as the host. For others both pointer and load number must match:
  // a device made by load 1 is refused once load 2 is in place.
  return device.object.DriverObject == &state.busDriver ||
         (state.driver && device.object.DriverObject == state.driver.get() && device.driverLoad == state.driverLoad);
}

// Sends a file's cleanup or close to the top of its stack, in its process; a
// deleted device gets them too, as the driver may hold things for the file.
static void SendFileRequest(WdmFile* file, UCHAR major) {
  // Without its driver the device has no dispatch routine left to call, so the request is dropped.
  if (!DriverOfDeviceLoaded(*file->device)) return;
  PDEVICE_OBJECT top = &file->device->object;
  IRP* irp = NewIrp(top->StackSize, WdmIrp::Host);
  IO_STACK_LOCATION* next = &irp->Stack[irp->StackCount - 1];
  next->MajorFunction = major;
  next->FileObject = &file->object;
  // Set around the whole wait so that user views made meanwhile land in the file's process and are
  // tied to this file.
  ProcessScope scope(file->process, &file->object);
  SendAndWait(top, irp);
  DeleteIrp(irp);
}

// Drops a file's (or an open's) hold on its device: true when it was the last
// one on a deleted device, whose driver may then go.
static bool DropDeviceHold(WdmDevice& device) {
  std::lock_guard<std::recursive_mutex> guard(device.host->lock);
  // Counting down and testing share one lock hold, so only one of several closers can see the last
  // hold go.
  return --device.openFiles == 0 && device.deleted;
}

bool WdmSendClose(WdmFile* file) {
  // The hold is dropped last: until then openFiles keeps the driver loaded for its close routine.
  SendFileRequest(file, IRP_MJ_CLOSE);
  ReleaseKeptViews(&file->object);
  return DropDeviceHold(*file->device);
}

// ---- host ----
WdmHost::WdmHost() : state_(std::make_unique<WdmState>()) {
  // Gives the bus driver the same way back to the host that LoadDriverLocked gives a loaded
  // driver.
  state_->busDriver.stack = state_.get();
  for (auto& entry : state_->busDriver.MajorFunction) entry = BusDispatch;
}

WdmHost::~WdmHost() {
  // Works on a copied list because Unplug changes the original. Failed devices have no stack to
  // take down, and a surprise removal can't be refused.
  for (const auto& device : Devices()) {
    if (device.state != "failed") Unplug(device.instanceId, true);
  }
  {
    std::lock_guard<std::mutex> pnp(state_->pnpLock);
    // Unplug has usually unloaded the driver already. This catches one still held, for example by
    // a device it created without a board.
    if (state_->driver && state_->driver->DriverUnload) state_->driver->DriverUnload(state_->driver.get());
    state_->driver.reset();
  }
  std::lock_guard<std::mutex> hostGuard(g_hostLock);
  if (g_host == state_.get()) g_host = nullptr;
}

// The caller holds the PnP lock. The driver object is published before its entry runs, so devices
// created there carry the new load number.
static NTSTATUS LoadDriverLocked(WdmState& state) {
  auto driver = std::make_unique<DRIVER_OBJECT>();
  driver->DriverExtension = &driver->extension;
  driver->stack = &state;
  std::string path = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + state.serviceName;
  UNICODE_STRING registryPath;
  SetWide(&registryPath, path);
  PDRIVER_OBJECT object = driver.get();
  {
    // Closes of files look at the driver from their own threads.
    std::lock_guard<std::recursive_mutex> guard(state.lock);
    state.driver = std::move(driver);
    ++state.driverLoad;
  }
  // Called without the host lock. The registry path is freed right afterwards, so a driver that
  // wants to keep it must copy it.
  NTSTATUS status = state.driverEntry(object, &registryPath);
  RtlFreeUnicodeString(&registryPath);
  if (!NT_SUCCESS(status)) {
    std::lock_guard<std::recursive_mutex> guard(state.lock);
    // A driver whose entry failed is dropped without a call to its unload routine.
    state.driver.reset();
  }
  return status;
}

// The system unloads a driver whose last device went, deleted ones with open
// files included; the next board loads it again.
static void UnloadIfUnused(WdmState& state) {
  // Called with the PnP lock held, so no plug can load or use the driver between the check and the
  // unload.
  if (!state.driver) return;
  {
    std::lock_guard<std::recursive_mutex> guard(state.lock);
    for (const auto& device : state.devices) {
      // Any live device of the driver keeps it, one without a board included. Bus devices name the
      // bus driver and don't count.
      if (device->object.DriverObject == state.driver.get()) return;
    }
    for (const auto& device : state.deletedDevices) {
      if (device->openFiles > 0 && device->object.DriverObject == state.driver.get() &&
          device->driverLoad == state.driverLoad)
        return;
    }
  }
  // Runs while the driver is still published and the host lock is free, so the routine can delete
  // its links and devices.
  if (state.driver->DriverUnload) state.driver->DriverUnload(state.driver.get());
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  state.driver.reset();
}

NTSTATUS WdmHost::LoadDriver(DRIVER_INITIALIZE* driverEntry, const std::string& serviceName) {
  {
    std::lock_guard<std::mutex> hostGuard(g_hostLock);
    // Link and interface calls find their host through the global pointer, so a second host in the
    // process is refused. The same host may load again.
    if (g_host && g_host != state_.get()) return STATUS_INVALID_DEVICE_STATE;
    g_host = state_.get();
  }
  std::lock_guard<std::mutex> pnp(state_->pnpLock);
  // Kept so that Plug can load the driver again after its last device went. The global lock is
  // free by now: the driver's entry may create links, which take it.
  state_->driverEntry = driverEntry;
  state_->serviceName = serviceName;
  return LoadDriverLocked(*state_);
}

bool WdmHost::DriverLoaded() const { return state_->driver != nullptr; }

// Starts a stack on the resources its bus device has.
static NTSTATUS SendStart(PDEVICE_OBJECT top, BusDevice& bus) {
  // Both lists live on this stack and the packet points into them. They stay valid until the wait
  // ends, so a driver has to copy what it keeps.
  std::vector<uint8_t> raw = ResourceList(bus.RawResources(), bus.BusNumber());
  std::vector<uint8_t> translated = ResourceList(bus.TranslatedResources(), bus.BusNumber());
  IRP* irp = PnpIrp(top, IRP_MJ_PNP, IRP_MN_START_DEVICE);
  auto& start = irp->Stack[irp->StackCount - 1].Parameters.StartDevice;
  start.AllocatedResources = reinterpret_cast<PCM_RESOURCE_LIST>(raw.data());
  start.AllocatedResourcesTranslated = reinterpret_cast<PCM_RESOURCE_LIST>(translated.data());
  NTSTATUS status = SendAndWait(top, irp);
  DeleteIrp(irp);
  return status;
}

NTSTATUS WdmHost::Plug(std::shared_ptr<BusDevice> bus) {
  if (!bus) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> pnp(state_->pnpLock);
  // An earlier removal may have unloaded the driver; the new board brings it back before anything
  // else is set up.
  if (!state_->driver && state_->driverEntry) {
    NTSTATUS loaded = LoadDriverLocked(*state_);
    if (!NT_SUCCESS(loaded)) return loaded;
  }
  if (!state_->driver || !state_->driver->DriverExtension->AddDevice) return STATUS_NO_SUCH_DEVICE;
  std::string instance = bus->InstanceId();
  {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    for (const auto& device : state_->devices) {
      // One live device per instance id, compared without regard to case. A second plug is refused
      // before anything is created.
      if (device->pdo && !device->deleted && EqualNoCase(device->bus->InstanceId(), instance)) {
        return STATUS_OBJECT_NAME_INVALID;
      }
    }
    state_->failed.erase(instance);
  }
  auto pdo = NewDevice(*state_, &state_->busDriver, 0);
  pdo->pdo = true;
  pdo->bus = bus;
  if (bus->Kind() == BusKind::Usb) pdo->usb = WdmUsbPortFor(bus);
  pdo->object.Flags &= ~DO_DEVICE_INITIALIZING;
  {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    // Listed before AddDevice because IoSetDeviceInterfaceState searches this list when the driver
    // enables an interface during its start.
    state_->devices.push_back(pdo);
  }
  DeviceLinkAttach(bus);
  // Undoes the steps so far in one place: detaches the link, takes the bus device out, records the
  // failure for Devices and unloads the driver if nothing else needs it.
  auto fail = [&](NTSTATUS why) {
    DeviceLinkDetach(bus);
    {
      std::lock_guard<std::recursive_mutex> guard(state_->lock);
      pdo->deleted = true;
      state_->devices.erase(std::remove(state_->devices.begin(), state_->devices.end(), pdo), state_->devices.end());
      state_->failed[instance] = bus->Summary();
    }
    UnloadIfUnused(*state_);
    LogKernel("%s did not start: 0x%08X", instance.c_str(), static_cast<unsigned>(why));
    return why;
  };
  NTSTATUS status = state_->driver->DriverExtension->AddDevice(state_->driver.get(), &pdo->object);
  if (!NT_SUCCESS(status)) return fail(status);
  // Read after AddDevice, which may have put the driver's device on top of the bus device.
  PDEVICE_OBJECT top = TopOf(&pdo->object);
  {
    // The stack learns what the bus offers, its power map included, before it starts.
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof capabilities;
    capabilities.Version = 1;
    capabilities.Address = capabilities.UINumber = 0xFFFFFFFF;
    IRP* query = PnpIrp(top, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES);
    query->Stack[query->StackCount - 1].Parameters.DeviceCapabilities.Capabilities = &capabilities;
    // The answer isn't used here: the request goes down so that the drivers on the way can read
    // and adjust the capabilities.
    SendAndWait(top, query);
    DeleteIrp(query);
  }
  status = SendStart(top, *bus);
  if (!NT_SUCCESS(status)) {
    // Lets the driver detach and delete what AddDevice made before fail may unload it. A failed
    // AddDevice gets no such request.
    SendPnp(TopOf(&pdo->object), IRP_MN_REMOVE_DEVICE);
    return fail(status);
  }
  {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    pdo->started = true;
  }
  LogKernel("%s started", instance.c_str());
  return STATUS_SUCCESS;
}

NTSTATUS WdmHost::Unplug(const std::string& instanceId, bool surprise) {
  std::lock_guard<std::mutex> pnp(state_->pnpLock);
  std::shared_ptr<WdmDevice> pdo;
  {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    for (const auto& entry : state_->devices) {
      if (entry->pdo && !entry->deleted && EqualNoCase(entry->bus->InstanceId(), instanceId)) pdo = entry;
    }
    if (!pdo) {
      // A device that failed to start has left nothing but its record, so clearing that is its
      // whole removal.
      if (state_->failed.erase(instanceId)) return STATUS_SUCCESS;
      return STATUS_NO_SUCH_DEVICE;
    }
  }
  if (surprise) {
    // The bus is cut before the driver is told, so that the driver's handling runs with the
    // hardware already gone.
    pdo->bus->Disconnect();
    SendPnp(TopOf(&pdo->object), IRP_MN_SURPRISE_REMOVAL);
  } else if (!NT_SUCCESS(SendPnp(TopOf(&pdo->object), IRP_MN_QUERY_REMOVE_DEVICE))) {
    // A driver may refuse an orderly removal. The cancel request returns the stack to normal, and
    // the device stays plugged.
    SendPnp(TopOf(&pdo->object), IRP_MN_CANCEL_REMOVE_DEVICE);
    LogKernel("%s: removal refused", instanceId.c_str());
    return STATUS_UNSUCCESSFUL;
  }
  SendPnp(TopOf(&pdo->object), IRP_MN_REMOVE_DEVICE);
  DeviceLinkDetach(pdo->bus);
  {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    // Marked and unlisted after the driver finished its removal; the local reference keeps the
    // device alive until the function returns.
    pdo->deleted = true;
    for (auto& entry : pdo->interfaces) entry.enabled = false;
    state_->devices.erase(std::remove(state_->devices.begin(), state_->devices.end(), pdo), state_->devices.end());
  }
  LogKernel("%s removed%s", instanceId.c_str(), surprise ? " (surprise)" : "");
  // Comes last, when the driver's own devices may be deleted. Files still open on one of them
  // postpone the unload to their last close.
  UnloadIfUnused(*state_);
  return STATUS_SUCCESS;
}

// Moves a running device through stop and start, as when its resources are reassigned. The stack
// is kept, so the same top serves throughout.
NTSTATUS WdmHost::StopAndStart(const std::string& instanceId) {
  std::lock_guard<std::mutex> pnp(state_->pnpLock);
  std::shared_ptr<WdmDevice> pdo;
  {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    for (const auto& entry : state_->devices) {
      if (entry->pdo && entry->started && !entry->deleted && EqualNoCase(entry->bus->InstanceId(), instanceId))
        pdo = entry;
    }
  }
  if (!pdo) return STATUS_NO_SUCH_DEVICE;
  PDEVICE_OBJECT top = TopOf(&pdo->object);
  if (!NT_SUCCESS(SendPnp(top, IRP_MN_QUERY_STOP_DEVICE))) {
    SendPnp(top, IRP_MN_CANCEL_STOP_DEVICE);
    LogKernel("%s: stop refused", instanceId.c_str());
    return STATUS_UNSUCCESSFUL;
  }
  SendPnp(top, IRP_MN_STOP_DEVICE);
  // The resource lists are built afresh from the bus, so the driver has to map what this start
  // brings and not reuse its old mappings.
  NTSTATUS status = SendStart(top, *pdo->bus);
  LogKernel("%s started again: 0x%08X", instanceId.c_str(), static_cast<unsigned>(status));
  return status;
}

// Sends system states only; a driver requests its device's own state with PoRequestPowerIrp. The
// query's answer isn't consulted, and every started device is put to sleep before the first is
// woken.
void WdmHost::SleepAndWake() {
  std::lock_guard<std::mutex> pnp(state_->pnpLock);
  std::vector<std::shared_ptr<WdmDevice>> started;
  {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    for (const auto& device : state_->devices) {
      if (device->pdo && device->started && !device->deleted) started.push_back(device);
    }
  }
  POWER_STATE state;
  for (const auto& device : started) {
    state.SystemState = PowerSystemSleeping3;
    SendPower(TopOf(&device->object), IRP_MN_QUERY_POWER, SystemPowerState, state, PowerActionSleep);
    SendPower(TopOf(&device->object), IRP_MN_SET_POWER, SystemPowerState, state, PowerActionSleep);
  }
  for (const auto& device : started) {
    state.SystemState = PowerSystemWorking;
    SendPower(TopOf(&device->object), IRP_MN_SET_POWER, SystemPowerState, state, PowerActionNone);
  }
}

// Returns copies, so callers can plug and unplug while they go through the list. Bus devices stand
// for the boards; the drivers' own devices are left out.
std::vector<DeviceListing> WdmHost::Devices() const {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  std::vector<DeviceListing> list;
  for (const auto& device : state_->devices) {
    if (!device->pdo || device->deleted) continue;
    DeviceListing entry;
    entry.instanceId = device->bus->InstanceId();
    entry.summary = device->bus->Summary();
    entry.state = device->started ? "started" : "starting";
    entry.deviceFailed = device->bus && device->bus->Failed();
    for (const auto& iface : device->interfaces) {
      if (iface.enabled) entry.interfaces.push_back(iface.path);
    }
    list.push_back(std::move(entry));
  }
  // Failed devices are no longer in the device list and come from their own record, without
  // interfaces.
  for (const auto& [instance, summary] : state_->failed) list.push_back(DeviceListing{instance, summary, "failed", false, {}});
  return list;
}

std::vector<std::string> WdmHost::InterfacePaths(const GUID& interfaceClass) const {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  std::vector<std::string> paths;
  for (const auto& device : state_->devices) {
    if (device->deleted) continue;
    for (const auto& iface : device->interfaces) {
      // Returns the enabled interfaces of this class, in the form that Open accepts.
      if (iface.enabled && std::memcmp(&iface.interfaceClass, &interfaceClass, sizeof(GUID)) == 0) {
        paths.push_back(iface.path);
      }
    }
  }
  return paths;
}

NTSTATUS WdmHost::Open(const std::string& path, ACCESS_MASK desiredAccess, ULONG shareAccess, const Caller& caller,
                       FileRef* file) {
  if (!file) return STATUS_INVALID_PARAMETER;
  // Cleared first, so that a failed open leaves the caller with no file.
  file->reset();
  std::string name;
  if (!DevicePathName(path, &name)) return STATUS_OBJECT_NAME_INVALID;
  std::shared_ptr<WdmDevice> device;
  std::string fileName;
  {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    auto match = [&](const std::string& stored) { return MatchPrefix(name, stored, &fileName); };
    for (const auto& [link, target] : state_->links) {
      // Twelve is the length of "\DOSDEVICES\", so "\DOSDEVICES\ULONK" is compared as "ULONK".
      // Upper case is enough because the keys are stored that way.
      std::string shortName = link.rfind("\\DOSDEVICES\\", 0) == 0 ? link.substr(12) : link;
      if (!match(shortName)) continue;
      for (const auto& candidate : state_->devices) {
        if (!candidate->deleted && EqualNoCase(candidate->name, target)) device = candidate;
      }
    }
    // Device interfaces are tried only when no symbolic link led to a live device.
    if (!device) {
      for (const auto& candidate : state_->devices) {
        for (const auto& iface : candidate->interfaces) {
          if (!candidate->deleted && iface.enabled && match(iface.path.substr(4))) device = candidate;
        }
      }
    }
    // The file is opened on the top of the stack, so drivers attached above the named device see
    // its requests too.
    if (device) device = Hold(*state_, TopOf(&device->object));
    // The open references the device from here, as a file does: a removal
    // meanwhile must not unload the driver under its create request.
    if (device) ++device->openFiles;
  }
  if (!device) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Gives the open's hold back on a failure. If the device was deleted meanwhile and this was the
  // last hold, the postponed unload happens here.
  auto release = [&] {
    if (!DropDeviceHold(*device)) return;
    std::lock_guard<std::mutex> pnp(state_->pnpLock);
    UnloadIfUnused(*state_);
  };
  // A device its driver hasn't finished setting up takes no opens yet.
  if (device->object.Flags & DO_DEVICE_INITIALIZING) {
    release();
    return STATUS_DELETE_PENDING;
  }

  auto object = std::make_shared<WdmFile>();
  object->device = device;
  object->process = caller.process ? caller.process : LocalProcess();
  object->name.assign(fileName.begin(), fileName.end());
  object->object.DeviceObject = &device->object;
  // Points into the file's own copy of the name. The driver may read it for as long as the file
  // lives.
  object->object.FileName.Buffer = reinterpret_cast<WCHAR*>(object->name.data());
  object->object.FileName.Length = static_cast<USHORT>(object->name.size() * 2);
  object->object.FileName.MaximumLength = object->object.FileName.Length;

  // The driver sees the file rights the generic ones stand for.
  ACCESS_MASK specific = desiredAccess & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  // The masks add up: read and write together give 0x120089 | 0x120116, which is 0x12019F.
  if (desiredAccess & (GENERIC_READ | GENERIC_ALL)) specific |= 0x120089;
  if (desiredAccess & (GENERIC_WRITE | GENERIC_ALL)) specific |= 0x120116;
  if (desiredAccess & (GENERIC_EXECUTE | GENERIC_ALL)) specific |= 0x1200A0;
  if (desiredAccess & GENERIC_ALL) specific |= 0x1F01FF;
  // On this stack, which is enough because the create request is waited for.
  IO_SECURITY_CONTEXT security{specific};
  PDEVICE_OBJECT top = &device->object;
  IRP* irp = NewIrp(top->StackSize, WdmIrp::Host);
  IO_STACK_LOCATION* next = &irp->Stack[irp->StackCount - 1];
  next->MajorFunction = IRP_MJ_CREATE;
  next->FileObject = &object->object;
  next->Parameters.Create.SecurityContext = &security;
  next->Parameters.Create.ShareAccess = static_cast<USHORT>(shareAccess);
  NTSTATUS status;
  {
    ProcessScope scope(object->process, &object->object);
    OpenerScope opener(caller);
    status = SendAndWait(top, irp);
  }
  DeleteIrp(irp);
  // A refused create makes no file, so the driver gets no cleanup or close for it and only the
  // hold is given back.
  if (!NT_SUCCESS(status)) {
    release();
    return status;
  }
  auto ref = std::make_shared<OpenFile>();
  ref->wdm = object;
  *file = ref;
  return STATUS_SUCCESS;
}

void WdmHost::Close(const FileRef& file) {
  if (!file || !file->wdm) return;
  WdmFile* object = file->wdm.get();
  std::vector<IRP*> pending;
  {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    // A second close of the same file does nothing.
    if (object->cleanupDone) return;
    object->cleanupDone = true;
    pending.assign(object->outstanding.begin(), object->outstanding.end());
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    // Each pass cancels another request, as those already marked are skipped. It stops early when
    // the rest have finished; the count taken before bounds the passes.
    if (!CancelFileRequest(*state_, object, [](IRP*) { return true; })) break;
  }
  SendFileRequest(object, IRP_MJ_CLEANUP);
  bool close;
  {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    // If requests are still outstanding, the close is left to FinishIrp, which sends it when the
    // last of them ends.
    close = !object->closeDone && object->outstanding.empty();
    if (close) object->closeDone = true;
  }
  // The driver kept loaded for a deleted device's files goes with the last of them.
  if (close && WdmSendClose(object)) {
    std::lock_guard<std::mutex> pnp(state_->pnpLock);
    UnloadIfUnused(*state_);
  }
}

// True means the request is still pending, false that it has already completed or was refused. The
// completion is called in both cases.
bool WdmHost::Submit(const FileRef& file, IoRequest io, IoCompletion completion) {
  auto fail = [&](NTSTATUS status) {
    completion(status, 0, nullptr, 0);
    return false;
  };
  if (!file || !file->wdm) return fail(STATUS_INVALID_HANDLE);
  WdmFile* object = file->wdm.get();
  PDEVICE_OBJECT top = &object->device->object;
  UCHAR major;
  switch (io.type) {
    case WdfRequestTypeDeviceControl: major = IRP_MJ_DEVICE_CONTROL; break;
    case WdfRequestTypeRead: major = IRP_MJ_READ; break;
    case WdfRequestTypeWrite: major = IRP_MJ_WRITE; break;
    default: return fail(STATUS_INVALID_PARAMETER);
  }
  // The packet carries lengths as 32-bit values; a longer request would be cut short.
  if (io.data.size() > 0xFFFFFFFFu || io.outputLength > 0xFFFFFFFFu) return fail(STATUS_INVALID_PARAMETER);
  IRP* irp = NewIrp(top->StackSize, WdmIrp::Host);
  WdmIrp* impl = irp->impl;
  impl->major = major;
  impl->file = object;
  impl->fileRef = file->wdm;
  impl->tag = io.tag;
  IO_STACK_LOCATION* next = &irp->Stack[irp->StackCount - 1];
  next->MajorFunction = major;
  next->FileObject = &object->object;
  switch (io.type) {
    case WdfRequestTypeDeviceControl:
      impl->inputLength = io.data.size();
      impl->outputLength = io.outputLength;
      impl->buffer = std::move(io.data);
      // Input and output share the buffer: 16 bytes in and 64 out need 64. The driver reads the
      // input before it writes its output over it.
      impl->buffer.resize(std::max(impl->inputLength, impl->outputLength));
      next->Parameters.DeviceIoControl.IoControlCode = io.ioControlCode;
      next->Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(impl->inputLength);
      next->Parameters.DeviceIoControl.OutputBufferLength = static_cast<ULONG>(impl->outputLength);
      break;
    case WdfRequestTypeRead:
      impl->outputLength = io.outputLength;
      impl->buffer = std::move(io.data);
      impl->buffer.resize(io.outputLength);
      next->Parameters.Read.Length = static_cast<ULONG>(io.outputLength);
      next->Parameters.Read.ByteOffset.QuadPart = static_cast<LONGLONG>(io.offset);
      break;
    default:
      impl->inputLength = io.data.size();
      impl->buffer = std::move(io.data);
      next->Parameters.Write.Length = static_cast<ULONG>(impl->inputLength);
      next->Parameters.Write.ByteOffset.QuadPart = static_cast<LONGLONG>(io.offset);
      break;
  }
  if (impl->buffer.empty()) impl->buffer.resize(1);  // a valid address for empty buffers
  // Device controls use the system buffer here even on a device with direct I/O; the flag matters
  // to reads and writes.
  bool direct = (top->Flags & DO_DIRECT_IO) && major != IRP_MJ_DEVICE_CONTROL;
  impl->direct = direct;
  if (direct) {
    size_t length = major == IRP_MJ_READ ? impl->outputLength : impl->inputLength;
    // A transfer of zero bytes gets no MDL, so a direct driver sees a null one.
    if (length) irp->MdlAddress = IoAllocateMdl(impl->buffer.data(), static_cast<ULONG>(length), FALSE, FALSE, irp);
  } else {
    irp->AssociatedIrp.SystemBuffer = impl->buffer.data();
  }
  irp->UserBuffer = impl->buffer.data();

  // Records whether the completion came before IoCallDriver returned, on this thread or another.
  // It is shared because either side may be the last to use it.
  struct DispatchState {
    std::mutex lock;
    bool dispatching = true;
    bool completedInDispatch = false;
  };
  auto dispatch = std::make_shared<DispatchState>();
  impl->completion = [dispatch, completion](NTSTATUS status, ULONG_PTR information, const uint8_t* output,
                                            size_t size) {
    {
      // Held only for the flags: the caller's completion runs outside it and may submit again.
      std::lock_guard<std::mutex> guard(dispatch->lock);
      if (dispatch->dispatching) dispatch->completedInDispatch = true;
    }
    completion(status, information, output, size);
  };
  {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    // Checked under the same lock hold that adds the request, so Close either finds it in the set
    // or has it refused here.
    if (object->cleanupDone || object->device->deleted) {
      impl->completion = nullptr;
      DeleteIrp(irp);
      return fail(object->cleanupDone ? STATUS_INVALID_HANDLE : STATUS_DEVICE_REMOVED);
    }
    // A cancel with this tag came first. The request is still sent, already marked, and the driver
    // can end it when it looks at the flag.
    if (object->cancelledTags.erase(io.tag)) irp->Cancel = TRUE;
    object->outstanding.insert(irp);
  }
  {
    ProcessScope scope(object->process, &object->object);
    // The packet may be gone when this returns; what follows relies on the shared dispatch state
    // alone.
    IoCallDriver(top, irp);
  }
  std::lock_guard<std::mutex> guard(dispatch->lock);
  dispatch->dispatching = false;
  return !dispatch->completedInDispatch;
}

void WdmHost::Cancel(const FileRef& file, uint64_t tag) {
  if (!file || !file->wdm) return;
  // With no matching request the tag is remembered: a cancel for tag 7 that overtakes its submit
  // marks request 7 when it arrives. A file in cleanup takes no more requests, so nothing is kept
  // for it.
  if (!CancelFileRequest(*state_, file->wdm.get(), [tag](IRP* irp) { return irp->impl->tag == tag; })) {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    if (!file->wdm->cleanupDone) file->wdm->cancelledTags.insert(tag);
  }
}

}  // namespace trovix::kernel
