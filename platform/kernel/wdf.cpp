// The framework calls of wdf.h over the objects of wdf_objects.h.
#include <kernel/kernel_scheduling.h>
#include "wdf_objects.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace trovix::kernel;

// Carries out the framework and kernel calls a driver makes using standard C++ threads, mutexes
// and condition variables. A driver object is stored in its HostState, devices are built from a
// WDFDEVICE_INIT and added to the host's list, and queues, links and interfaces then hang off the
// device. The host's recursive lock guards the device list, links and interfaces, while requests,
// events, timers and work items each have a lock of their own. Timers, work items and locks belong
// to the parent named in their attributes and are destroyed with it. Each timer and work item runs
// its callback on a private thread that sleeps until it is queued or told to quit.
const GUID GUID_BUS_TYPE_PCI = {0xC8EBDFB0, 0xB510, 0x11D0, {0x80, 0xE5, 0x00, 0xA0, 0xC9, 0x25, 0x42, 0xE3}};
const GUID GUID_BUS_TYPE_USB = {0x9D7DEBBC, 0xC85D, 0x11D1, {0x9E, 0xB4, 0x00, 0x60, 0x08, 0xC3, 0xA1, 0x9A}};
const GUID GUID_BUS_INTERFACE_STANDARD = {0x496B8280, 0x6F25, 0x11D0,
                                          {0xBE, 0xAF, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};

namespace trovix::kernel {

// Prints to stderr only when TROVIX_KERNEL_LOG is present in the environment; its presence
// decides, not its value. The variable is looked up again on each call.
void LogKernel(const char* format, ...) {
  if (!std::getenv("TROVIX_KERNEL_LOG")) return;
  va_list args;
  va_start(args, format);
  std::fprintf(stderr, "kernel: ");
  std::vfprintf(stderr, format, args);
  std::fprintf(stderr, "\n");
  va_end(args);
}

}  // namespace trovix::kernel

// ---- objects ----
WdfObjectBase::WdfObjectBase(const WDF_OBJECT_ATTRIBUTES* attrs) {
  if (attrs) attributes = *attrs;
  if (attributes.ContextSize) {
    // Rounds up to a multiple of 16 because aligned_alloc expects a size that is a multiple of the
    // alignment: 20 bytes give 35 / 16 * 16 = 32, and 16 stays 16. The context starts zeroed, so
    // drivers can rely on null fields before they fill it in.
    size_t size = (attributes.ContextSize + 15) / 16 * 16;
    context = std::aligned_alloc(16, size);
    std::memset(context, 0, size);
  }
  if (attributes.ParentObject) {
    // Parented objects are owned by their parent; see WdfTimerCreate and friends.
  }
}

// Cleanup comes before the free because the driver's callbacks receive this object and may still
// read its context.
WdfObjectBase::~WdfObjectBase() {
  RunCleanup();
  std::free(context);
}

// Runs from the destructor but may also be called earlier; cleanedUp keeps the callbacks from
// firing twice.
void WdfObjectBase::RunCleanup() {
  std::vector<std::unique_ptr<WdfObjectBase>> owned;
  {
    // The list is emptied under the lock but destroyed outside it. A child's destructor can join a
    // thread or run a driver callback that deletes a sibling, and that path takes the same
    // non-recursive childLock, so holding it here would deadlock.
    std::lock_guard<std::mutex> guard(childLock);
    owned.swap(children);
  }
  owned.clear();  // children go first
  if (cleanedUp) return;
  cleanedUp = true;
  if (attributes.EvtCleanupCallback) attributes.EvtCleanupCallback(this);
  if (attributes.EvtDestroyCallback) attributes.EvtDestroyCallback(this);
}

void* WdfObjectGetContext(WDFOBJECT object) { return object ? object->context : nullptr; }

void WdfObjectDelete(WDFOBJECT object) {
  if (!object) return;
  // A device is held by shared pointer in the host's list, so the host has to drop it; a plain
  // delete would leave that pointer to free it a second time.
  if (auto* device = dynamic_cast<WdfDeviceObject*>(object)) {
    device->host->RemoveDevice(device);
    return;
  }
  // Parented objects (timers, work items, locks) are freed with their parent;
  // deleting one early removes it from its parent.
  if (auto* parent = object->attributes.ParentObject) {
    // Declared outside the locked block so that the child is destroyed only after childLock is
    // released, for the same reason as in RunCleanup. If the object is not in the parent's list,
    // nothing is deleted.
    std::unique_ptr<WdfObjectBase> owned;
    {
      std::lock_guard<std::mutex> guard(parent->childLock);
      auto& list = parent->children;
      auto it = std::find_if(list.begin(), list.end(), [&](auto& p) { return p.get() == object; });
      if (it != list.end()) {
        owned = std::move(*it);
        list.erase(it);
      }
    }
    return;
  }
  delete object;
}

// Missing attributes count as valid, since the object then keeps its default attributes. Otherwise
// the level must lie in the enum's range from inherit to dispatch.
static bool LevelValid(const WDF_OBJECT_ATTRIBUTES* attributes) {
  return !attributes || (attributes->ExecutionLevel >= WdfExecutionLevelInheritFromParent &&
                         attributes->ExecutionLevel <= WdfExecutionLevelDispatch);
}

namespace trovix::kernel {

// Walks from queue to device to driver, and the first object with an explicit level decides. If
// the queue inherits and the device asks for dispatch, the result is true whatever the driver
// says. A null link ends the walk.
bool CallbacksRunAtDispatchLevel(const WdfQueueObject* queue) {
  const WdfObjectBase* chain[] = {queue, queue ? queue->device : nullptr,
                                  queue && queue->device ? queue->device->driver : nullptr};
  for (const WdfObjectBase* object : chain) {
    if (!object) break;
    if (object->attributes.ExecutionLevel != WdfExecutionLevelInheritFromParent) {
      return object->attributes.ExecutionLevel == WdfExecutionLevelDispatch;
    }
  }
  return false;  // nobody said: where they may wait
}

}  // namespace trovix::kernel

// Hands ownership of the raw pointer to the parent's children list. The caller must have checked
// that ParentObject is set, and must not delete the child directly afterwards.
static void AdoptChild(WdfObjectBase* child) {
  WdfObjectBase* parent = child->attributes.ParentObject;
  std::lock_guard<std::mutex> guard(parent->childLock);
  parent->children.emplace_back(child);
}

// ---- driver ----
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath,
                         const WDF_OBJECT_ATTRIBUTES* attributes, const WDF_DRIVER_CONFIG* config,
                         WDFDRIVER* driver) {
  if (!driverObject || !driverObject->host || !config || !driver || !LevelValid(attributes)) {
    return STATUS_INVALID_PARAMETER;
  }
  HostState* host = driverObject->host;
  // One driver per host: a second create fails and leaves the first in place.
  if (host->driver) return STATUS_INVALID_DEVICE_STATE;
  auto object = std::make_unique<WdfDriverObject>(attributes);
  object->host = host;
  object->config = *config;
  if (registryPath && registryPath->Buffer) {
    // Length counts bytes, not characters, so a path of 8 bytes holds 4 UTF-16 units. The string
    // need not be null-terminated. Each unit is narrowed to one char.
    for (USHORT i = 0; i < registryPath->Length / 2; ++i) {
      object->registryPath.push_back(static_cast<char>(registryPath->Buffer[i]));
    }
  }
  *driver = object.get();
  // Moving the unique_ptr does not move the object, so the handle already given to the caller
  // stays valid for as long as the host keeps the driver.
  host->driver = std::move(object);
  return STATUS_SUCCESS;
}

BOOLEAN WdfDriverIsVersionAvailable(WDFDRIVER, ULONG majorVersion, ULONG minorVersion) {
  // The stand-in offers framework 1.33, and 2.33 to drivers built for the user-mode host.
  return majorVersion < 1 || ((majorVersion == 1 || majorVersion == 2) && minorVersion <= 33);
}

BOOLEAN RtlIsNtDdiVersionAvailable(ULONG version) { return version <= NTDDI_WIN10; }

// ---- device init ----
void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT init, const WDF_PNPPOWER_EVENT_CALLBACKS* callbacks) {
  init->pnp = *callbacks;
}
void WdfDeviceInitSetIoType(PWDFDEVICE_INIT init, WDF_DEVICE_IO_TYPE ioType) { init->ioType = ioType; }
void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT init, const WDF_FILEOBJECT_CONFIG* config,
                                      const WDF_OBJECT_ATTRIBUTES* fileAttributes) {
  // The config is always replaced, but the file attributes keep their earlier value when none are
  // passed.
  init->fileConfig = *config;
  if (fileAttributes) init->fileAttributes = *fileAttributes;
}
void WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT init, const WDF_OBJECT_ATTRIBUTES* requestAttributes) {
  init->requestAttributes = *requestAttributes;
}

// The caller owns the result until WdfDeviceCreate succeeds, which deletes it. If creation fails
// or is never tried, it must go to WdfDeviceInitFree. No bus is set, so property queries on a
// control device are refused.
PWDFDEVICE_INIT WdfControlDeviceInitAllocate(WDFDRIVER driver, const char* sddl) {
  if (!driver) return nullptr;
  auto* init = new WDFDEVICE_INIT;
  init->host = driver->host;
  init->driver = driver;
  init->control = true;
  init->sddl = sddl ? sddl : "";
  return init;
}

void WdfDeviceInitFree(PWDFDEVICE_INIT init) { delete init; }

NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT init, const char* name) {
  if (!name || !*name) return STATUS_INVALID_PARAMETER;
  init->name = name;
  return STATUS_SUCCESS;
}

void WdfControlDeviceInitSetShutdownNotification(PWDFDEVICE_INIT, EVT_WDF_DEVICE_SHUTDOWN_NOTIFICATION*, UCHAR) {
  // The stand-in never shuts the machine down.
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* init, const WDF_OBJECT_ATTRIBUTES* attributes, WDFDEVICE* device) {
  if (!init || !*init || !device || !LevelValid(attributes)) return STATUS_INVALID_PARAMETER;
  WDFDEVICE_INIT* source = *init;
  HostState* host = source->host;
  // Shared ownership, because the host's list is not the only holder: WdfDeviceObject also takes
  // part in shared references elsewhere, such as the one a file object keeps.
  auto object = std::make_shared<WdfDeviceObject>(attributes);
  object->host = host;
  object->driver = source->driver;
  object->control = source->control;
  object->name = source->name;
  object->sddl = source->sddl;
  object->bus = source->bus;
  object->pnp = source->pnp;
  object->ioType = source->ioType;
  object->fileConfig = source->fileConfig;
  object->fileAttributes = source->fileAttributes;
  object->requestAttributes = source->requestAttributes;
  // Control devices begin in the initializing state and leave it through
  // WdfControlFinishInitializing; other devices start with the flag clear.
  object->initializing = source->control;
  {
    std::lock_guard<std::recursive_mutex> guard(host->lock);
    // The number is taken and the device listed under one lock, so list position and order number
    // agree even when devices are created from several threads.
    object->order = host->nextOrder++;
    host->devices.push_back(object);
  }
  *device = object.get();
  source->created = object.get();
  // Only a control init is freed and the caller's pointer nulled, which prevents a later
  // WdfDeviceInitFree from freeing it twice. Any other init stays allocated, with created pointing
  // at the new device.
  if (source->control) {
    delete source;  // a control device's init is consumed by a successful create
    *init = nullptr;
  }
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE device, const char* link) {
  if (!device || !link) return STATUS_INVALID_PARAMETER;
  std::string name = link;
  const std::string prefix = "\\DosDevices\\";
  // Links are stored without the prefix: "\DosDevices\Foo" becomes "Foo", and a name without the
  // prefix is kept whole. The prefix alone leaves nothing and is rejected below.
  if (name.compare(0, prefix.size(), prefix) == 0) name = name.substr(prefix.size());
  if (name.empty()) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard<std::recursive_mutex> guard(device->host->lock);
  device->links.push_back(name);
  return STATUS_SUCCESS;
}

// Both flags change under the host lock, so code holding that lock never sees a device that is
// started yet still initializing.
void WdfControlFinishInitializing(WDFDEVICE device) {
  std::lock_guard<std::recursive_mutex> guard(device->host->lock);
  device->initializing = false;
  device->started = true;
}

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE device) { return device->driver; }

void WdfDeviceSetPnpCapabilities(WDFDEVICE device, const WDF_DEVICE_PNP_CAPABILITIES* capabilities) {
  device->capabilities = *capabilities;
}

static NTSTATUS CopyProperty(const void* value, ULONG size, ULONG bufferLength, PVOID buffer, PULONG resultLength) {
  // The needed size is reported before the buffer is checked, so a caller can pass a zero-length
  // buffer, read the size, allocate and ask again. Nothing is copied partially.
  if (resultLength) *resultLength = size;
  if (bufferLength < size || (!buffer && size)) return STATUS_BUFFER_TOO_SMALL;
  if (size) std::memcpy(buffer, value, size);
  return STATUS_SUCCESS;
}

static NTSTATUS CopyText(const std::string& text, ULONG bufferLength, PVOID buffer, PULONG resultLength) {
  // The size includes the terminating null: "PCI" needs 4 bytes.
  return CopyProperty(text.c_str(), static_cast<ULONG>(text.size() + 1), bufferLength, buffer, resultLength);
}

static NTSTATUS QueryBusProperty(const std::shared_ptr<BusDevice>& bus, DEVICE_REGISTRY_PROPERTY property,
                                 ULONG bufferLength, PVOID buffer, PULONG resultLength);

NTSTATUS WdfDeviceQueryProperty(WDFDEVICE device, DEVICE_REGISTRY_PROPERTY property, ULONG bufferLength,
                                PVOID buffer, PULONG resultLength) {
  if (!device) return STATUS_INVALID_PARAMETER;
  return QueryBusProperty(device->bus, property, bufferLength, buffer, resultLength);
}

// Gives the same answers as WdfDeviceQueryProperty but before the device exists; WdfDeviceCreate
// later copies this bus pointer into the device.
NTSTATUS WdfFdoInitQueryProperty(PWDFDEVICE_INIT init, DEVICE_REGISTRY_PROPERTY property, ULONG bufferLength,
                                 PVOID buffer, PULONG resultLength) {
  if (!init) return STATUS_INVALID_PARAMETER;
  return QueryBusProperty(init->bus, property, bufferLength, buffer, resultLength);
}

static NTSTATUS QueryBusProperty(const std::shared_ptr<BusDevice>& bus, DEVICE_REGISTRY_PROPERTY property,
                                 ULONG bufferLength, PVOID buffer, PULONG resultLength) {
  if (!bus) return STATUS_INVALID_DEVICE_REQUEST;
  switch (property) {
    case DevicePropertyBusTypeGuid: {
      const GUID& guid = bus->Kind() == BusKind::Pci ? GUID_BUS_TYPE_PCI : GUID_BUS_TYPE_USB;
      return CopyProperty(&guid, sizeof guid, bufferLength, buffer, resultLength);
    }
    case DevicePropertyBusNumber: {
      ULONG value = bus->BusNumber();
      return CopyProperty(&value, sizeof value, bufferLength, buffer, resultLength);
    }
    case DevicePropertyAddress: {
      ULONG value = bus->Address();
      return CopyProperty(&value, sizeof value, bufferLength, buffer, resultLength);
    }
    case DevicePropertyDeviceDescription:
      return CopyText(bus->Description(), bufferLength, buffer, resultLength);
    case DevicePropertyFriendlyName: {
      std::string name = bus->FriendlyName();
      // An empty name is reported as not found rather than as an empty string, so a driver can
      // tell the difference and fall back to the description.
      if (name.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
      return CopyText(name, bufferLength, buffer, resultLength);
    }
    case DevicePropertyLocationInformation:
      return CopyText(bus->Location(), bufferLength, buffer, resultLength);
    case DevicePropertyHardwareID:
      return CopyText(bus->HardwareId(), bufferLength, buffer, resultLength);
  }
  // Reached for property values the switch does not handle.
  return STATUS_INVALID_PARAMETER;
}

// ---- device interfaces ----
static std::string Lower(std::string text) {
  // The cast to unsigned char matters: tolower has undefined behaviour for negative values other
  // than EOF, which a signed char above 127 would produce.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Registers an interface without enabling it here; WdfDeviceSetDeviceInterfaceState does that. A
// device without a bus is refused because the path is built from the bus instance ID.
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interfaceClass, const char* referenceString) {
  if (!device || !interfaceClass || !device->bus) return STATUS_INVALID_PARAMETER;
  DeviceInterface entry;
  entry.interfaceClass = *interfaceClass;
  entry.reference = referenceString ? referenceString : "";
  std::string instance = device->bus->InstanceId();
  std::replace(instance.begin(), instance.end(), '\\', '#');
  // For instance "PCI\VEN_1234\5" the path is "\\?\pci#ven_1234#5#" followed by the GUID text,
  // then a backslash and the reference if there is one. Backslashes become '#' so the instance
  // stays a single path component. The reference keeps its case.
  entry.path = "\\\\?\\" + Lower(instance) + "#" + GuidToString(*interfaceClass);
  if (!entry.reference.empty()) entry.path += "\\" + entry.reference;
  std::lock_guard<std::recursive_mutex> guard(device->host->lock);
  for (const auto& existing : device->interfaces) {
    // Creating the same interface twice succeeds and keeps the first entry, along with its enabled
    // state and properties.
    if (existing.path == entry.path) return STATUS_SUCCESS;
  }
  device->interfaces.push_back(std::move(entry));
  return STATUS_SUCCESS;
}

// Callers hold the host lock and must finish with the result before releasing it, because the
// pointer refers into a vector that a later create may reallocate. A null reference matches an
// entry stored without one.
static DeviceInterface* FindInterface(WDFDEVICE device, const GUID* interfaceClass, const char* reference) {
  std::string ref = reference ? reference : "";
  for (auto& entry : device->interfaces) {
    if (std::memcmp(&entry.interfaceClass, interfaceClass, sizeof(GUID)) == 0 && entry.reference == ref) return &entry;
  }
  return nullptr;
}

void WdfDeviceSetDeviceInterfaceState(WDFDEVICE device, const GUID* interfaceClass, const char* referenceString,
                                      BOOLEAN enable) {
  if (!device || !interfaceClass) return;
  std::lock_guard<std::recursive_mutex> guard(device->host->lock);
  if (DeviceInterface* entry = FindInterface(device, interfaceClass, referenceString)) {
    // A removed device can have its interfaces disabled but never enabled again. An unknown
    // interface is ignored without an error.
    entry->enabled = enable && !device->removed;
  }
}

NTSTATUS WdfDeviceAssignInterfaceProperty(WDFDEVICE device, const WDF_DEVICE_INTERFACE_PROPERTY_DATA* data,
                                          DEVPROPTYPE type, ULONG size, const void* value) {
  if (!device || !data || !data->InterfaceClassGUID || (size && !value)) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> guard(device->host->lock);
  DeviceInterface* entry = FindInterface(device, data->InterfaceClassGUID, data->ReferenceString);
  if (!entry) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The key joins property set and ID, so assigning the same pair again replaces the old bytes.
  // The interface must already have been created. Only the raw bytes are kept, not the property
  // type.
  std::string key = GuidToString(data->PropertySet) + "," + std::to_string(data->PropertyId);
  auto bytes = static_cast<const uint8_t*>(value);
  entry->properties[key] = std::vector<uint8_t>(bytes, bytes + size);
  (void)type;
  return STATUS_SUCCESS;
}

// ---- bus interface ----
static ULONG BusGetData(PVOID context, ULONG space, PVOID buffer, ULONG offset, ULONG length) {
  // The return value is a byte count, so 0 tells the driver that nothing was read. Spaces other
  // than PCI configuration space end here.
  if (space != PCI_WHICHSPACE_CONFIG || !context) return 0;
  return static_cast<BusDevice*>(context)->ReadConfig(offset, buffer, length);
}
static ULONG BusSetData(PVOID context, ULONG space, PVOID buffer, ULONG offset, ULONG length) {
  if (space != PCI_WHICHSPACE_CONFIG || !context) return 0;
  return static_cast<BusDevice*>(context)->WriteConfig(offset, buffer, length);
}
// Serves for both reference and dereference and counts nothing, so holding the interface does not
// keep the bus device alive.
static void BusReference(PVOID) {}

NTSTATUS WdfFdoQueryForInterface(WDFDEVICE device, const GUID* interfaceType, PVOID interfaceData, USHORT size,
                                 USHORT version, PVOID) {
  if (!device || !interfaceType || !interfaceData) return STATUS_INVALID_PARAMETER;
  if (std::memcmp(interfaceType, &GUID_BUS_INTERFACE_STANDARD, sizeof(GUID)) != 0) return STATUS_NOT_SUPPORTED;
  if (!device->bus || device->bus->Kind() != BusKind::Pci) return STATUS_NOT_SUPPORTED;
  // A larger buffer is accepted, but only the size of the structure is cleared and filled.
  if (size < sizeof(BUS_INTERFACE_STANDARD) || version != 1) return STATUS_INVALID_PARAMETER;
  auto* bus = static_cast<BUS_INTERFACE_STANDARD*>(interfaceData);
  std::memset(bus, 0, sizeof *bus);
  bus->Size = sizeof *bus;
  bus->Version = 1;
  // A raw pointer that BusGetData and BusSetData cast back to BusDevice. It is valid only while
  // something still holds the device's bus.
  bus->Context = device->bus.get();
  bus->InterfaceReference = BusReference;
  bus->InterfaceDereference = BusReference;
  bus->GetBusData = BusGetData;
  bus->SetBusData = BusSetData;
  return STATUS_SUCCESS;
}

// ---- resources ----
ULONG WdfCmResourceListGetCount(WDFCMRESLIST list) {
  return list ? static_cast<ULONG>(list->descriptors.size()) : 0;
}
PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST list, ULONG index) {
  // An index past the end yields null, so a driver may also loop until it gets no descriptor.
  if (!list || index >= list->descriptors.size()) return nullptr;
  return const_cast<PCM_PARTIAL_RESOURCE_DESCRIPTOR>(&list->descriptors[index]);
}

// ---- queues ----
NTSTATUS WdfIoQueueCreate(WDFDEVICE device, const WDF_IO_QUEUE_CONFIG* config, const WDF_OBJECT_ATTRIBUTES* attributes,
                          WDFQUEUE* queue) {
  if (!device || !config || !LevelValid(attributes)) return STATUS_INVALID_PARAMETER;
  auto object = std::make_unique<WdfQueueObject>(attributes);
  object->device = device;
  object->config = *config;
  if (config->DefaultQueue) {
    // Only one default queue is allowed per device. The check comes before the caller's handle is
    // written, so a refused create leaves it untouched.
    if (device->defaultQueue) return STATUS_INVALID_DEVICE_STATE;
    device->defaultQueue = object.get();
  }
  if (queue) *queue = object.get();
  // The device owns the queue; the caller's handle and defaultQueue are plain pointers to it.
  device->queues.push_back(std::move(object));
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE device, WDFQUEUE queue, WDF_REQUEST_TYPE requestType) {
  if (!device || !queue) return STATUS_INVALID_PARAMETER;
  switch (requestType) {
    case WdfRequestTypeRead: device->readQueue = queue; return STATUS_SUCCESS;
    case WdfRequestTypeWrite: device->writeQueue = queue; return STATUS_SUCCESS;
    // Device control has no slot of its own and shares defaultQueue, so this replaces the queue
    // that WdfIoQueueCreate put there.
    case WdfRequestTypeDeviceControl: device->defaultQueue = queue; return STATUS_SUCCESS;
    default: return STATUS_INVALID_PARAMETER;
  }
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue) { return queue ? queue->device : nullptr; }

// ---- requests ----
void WdfRequestGetParameters(WDFREQUEST request, WDF_REQUEST_PARAMETERS* parameters) {
  *parameters = request->parameters;
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimumRequired, PVOID* buffer, size_t* length) {
  size_t available = request->inputLength;
  // The outputs are cleared first, so a failed call leaves null and 0 rather than stale values. An
  // empty input fails even when minimumRequired is 0.
  if (buffer) *buffer = nullptr;
  if (length) *length = 0;
  if (available == 0 || available < minimumRequired) return STATUS_BUFFER_TOO_SMALL;
  if (buffer) *buffer = request->buffer.data();
  if (length) *length = available;
  return STATUS_SUCCESS;
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimumRequired, PVOID* buffer, size_t* length) {
  size_t available = request->outputLength;
  if (buffer) *buffer = nullptr;
  if (length) *length = 0;
  if (available == 0 || available < minimumRequired) return STATUS_BUFFER_TOO_SMALL;
  // Input and output share one buffer, so writing output overwrites the input. A driver must read
  // or copy what it needs from the input first.
  if (buffer) *buffer = request->buffer.data();
  if (length) *length = available;
  return STATUS_SUCCESS;
}

void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information) { request->information = information; }

// Reports whatever byte count WdfRequestSetInformation stored earlier.
void WdfRequestComplete(WDFREQUEST request, NTSTATUS status) { request->host->FinishRequest(request, status); }

void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
  // Stored before finishing, because FinishRequest is passed only the request and the status.
  request->information = information;
  request->host->FinishRequest(request, status);
}

NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST request, EVT_WDF_REQUEST_CANCEL* cancel) {
  std::lock_guard<std::mutex> guard(request->lock);
  // On an already cancelled request the routine is not stored, so it will not be called for this
  // attempt and the driver has to complete the request itself.
  if (request->cancelled) return STATUS_CANCELLED;
  request->cancelRoutine = cancel;
  return STATUS_SUCCESS;
}

NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST request) {
  std::lock_guard<std::mutex> guard(request->lock);
  // Success here means the routine was still registered and has now been withdrawn. With none
  // registered, the result depends on whether the request was cancelled.
  if (request->cancelRoutine) {
    request->cancelRoutine = nullptr;
    return STATUS_SUCCESS;
  }
  return request->cancelled ? STATUS_CANCELLED : STATUS_SUCCESS;
}

void WdfRequestStopAcknowledge(WDFREQUEST, BOOLEAN) {}

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request) { return request->file; }
WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST request) { return request->queue; }

// ---- file objects ----
const char* WdfFileObjectGetFileName(WDFFILEOBJECT fileObject) { return fileObject->fileName.c_str(); }
WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT fileObject) { return fileObject->device.get(); }

// ---- locks ----
template <class T>
static NTSTATUS CreateChild(const WDF_OBJECT_ATTRIBUTES* attributes, T** out) {
  // Tests the object's own copy of the attributes, which exists even when the caller passed null.
  // With a parent the child is owned by it; without one the caller must release it through
  // WdfObjectDelete.
  auto* object = new T(attributes);
  if (object->attributes.ParentObject) AdoptChild(object);
  *out = object;
  return STATUS_SUCCESS;
}

NTSTATUS WdfSpinLockCreate(const WDF_OBJECT_ATTRIBUTES* attributes, WDFSPINLOCK* lock) {
  return lock ? CreateChild(attributes, lock) : STATUS_INVALID_PARAMETER;
}
void WdfSpinLockAcquire(WDFSPINLOCK lock) { lock->lock.lock(); }
void WdfSpinLockRelease(WDFSPINLOCK lock) { lock->lock.unlock(); }

NTSTATUS WdfWaitLockCreate(const WDF_OBJECT_ATTRIBUTES* attributes, WDFWAITLOCK* lock) {
  return lock ? CreateChild(attributes, lock) : STATUS_INVALID_PARAMETER;
}

// A value of -10000 gives 1,000,000 ns, or 1 ms. Zero and positive values give no wait at all.
static std::chrono::nanoseconds RelativeTime(LONGLONG units) {
  // Negative: relative, in 100 ns. The stand-in treats absolute times as "now".
  return units < 0 ? std::chrono::nanoseconds(-units * 100) : std::chrono::nanoseconds(0);
}

// A null timeout blocks until the lock is free, while a timeout of 0 tries without waiting.
NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK lock, const LONGLONG* timeout) {
  if (!timeout) {
    lock->lock.lock();
    return STATUS_SUCCESS;
  }
  return lock->lock.try_lock_for(RelativeTime(*timeout)) ? STATUS_SUCCESS : STATUS_TIMEOUT;
}
void WdfWaitLockRelease(WDFWAITLOCK lock) { lock->lock.unlock(); }

void KeInitializeSpinLock(KSPIN_LOCK*) {}
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql) {
  lock->Lock.lock();
  // Interrupt levels are not modelled: the old level is reported as 0 and the release ignores it.
  if (oldIrql) *oldIrql = 0;
}
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL) { lock->Lock.unlock(); }

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state) {
  std::lock_guard<std::mutex> guard(event->Lock);
  event->Type = type;
  event->Signalled = state;
}

LONG KeSetEvent(KEVENT* event, LONG, BOOLEAN) {
  std::lock_guard<std::mutex> guard(event->Lock);
  LONG previous = event->Signalled;
  event->Signalled = true;
  // A notification event stays signalled, so every waiter may pass. A synchronization event lets a
  // single waiter through, so waking one is enough.
  if (event->Type == NotificationEvent) {
    event->Changed.notify_all();
  } else {
    event->Changed.notify_one();
  }
  return previous;
}

void KeClearEvent(KEVENT* event) {
  std::lock_guard<std::mutex> guard(event->Lock);
  event->Signalled = false;
}

LONG KeResetEvent(KEVENT* event) {
  std::lock_guard<std::mutex> guard(event->Lock);
  LONG previous = event->Signalled;
  event->Signalled = false;
  return previous;
}

LONG KeReadStateEvent(KEVENT* event) {
  std::lock_guard<std::mutex> guard(event->Lock);
  return event->Signalled;
}

// The object is cast to KEVENT without a check, so only events may be passed. A timeout of 0 polls
// the current state.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, const LARGE_INTEGER* timeout) {
  auto* event = static_cast<KEVENT*>(object);
  std::unique_lock<std::mutex> guard(event->Lock);
  auto ready = [&] { return event->Signalled; };
  if (!timeout) {
    event->Changed.wait(guard, ready);
  } else if (!event->Changed.wait_for(guard, RelativeTime(timeout->QuadPart), ready)) {
    return STATUS_TIMEOUT;
  }
  // Consumes the signal while the lock is still held, so two waiters cannot both pass on one
  // KeSetEvent. A wait that times out leaves the event as it was.
  if (event->Type == SynchronizationEvent) event->Signalled = false;
  return STATUS_SUCCESS;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, const LARGE_INTEGER* interval) {
  if (interval) std::this_thread::sleep_for(RelativeTime(interval->QuadPart));
  return STATUS_SUCCESS;
}

LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* frequency) {
  // Ten million ticks a second match the division by 100 below: 1 ms is 1,000,000 ns, or 10,000
  // ticks. The steady clock keeps the count from going backwards.
  if (frequency) frequency->QuadPart = 10000000;  // 100 ns ticks
  LARGE_INTEGER now;
  now.QuadPart = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now().time_since_epoch()).count() / 100;
  return now;
}

// ---- timers ----
WdfTimerObject::~WdfTimerObject() {
  {
    // quit is set under the lock so the loop cannot miss it between testing its condition and
    // going to sleep. The join ends the thread before the base destructor runs the cleanup
    // callbacks and frees the context, and it waits for a callback in progress.
    std::lock_guard<std::mutex> guard(lock);
    quit = true;
    changed.notify_all();
  }
  if (thread.joinable()) thread.join();
}

void WdfTimerObject::Loop() {
  trovix::kernel::RunAsKernel("timer");
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    changed.wait(guard, [&] { return quit || queued; });
    if (quit) return;
    // Returns false only when the due time passes with the timer still queued. A stop or quit
    // makes it true and returns to the top. A restart leaves the condition false, and because due
    // is passed by reference the wait goes on against the new time.
    if (!changed.wait_until(guard, due, [&] { return quit || !queued; })) {
      // Due: fire.
      queued = config.Period != 0;
      // The next due time is set before the callback, so its running time is not added to the
      // period: with a 10 ms period and a 4 ms callback, about 6 ms of waiting remain.
      if (queued) due = std::chrono::steady_clock::now() + std::chrono::milliseconds(config.Period);
      running = true;
      // Released during the callback so that it can start or stop its own timer, which takes this
      // same lock.
      guard.unlock();
      config.EvtTimerFunc(this);
      guard.lock();
      running = false;
      // Wakes a WdfTimerStop that is waiting for the callback to end.
      changed.notify_all();
    }
  }
}

NTSTATUS WdfTimerCreate(const WDF_TIMER_CONFIG* config, const WDF_OBJECT_ATTRIBUTES* attributes, WDFTIMER* timer) {
  if (!config || !config->EvtTimerFunc || !timer) return STATUS_INVALID_PARAMETER;
  WdfTimerObject* object = nullptr;
  CreateChild(attributes, &object);
  object->config = *config;
  object->parent = object->attributes.ParentObject;
  // Started last, because Loop reads config and the callback may ask for the parent. The thread
  // idles until WdfTimerStart queues it.
  object->thread = std::thread([object] { object->Loop(); });
  *timer = object;
  return STATUS_SUCCESS;
}

// Starting a queued timer moves its due time rather than adding a second expiry. The result tells
// whether it was already queued.
BOOLEAN WdfTimerStart(WDFTIMER timer, LONGLONG dueTime) {
  std::lock_guard<std::mutex> guard(timer->lock);
  bool was = timer->queued;
  timer->queued = true;
  timer->due = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(RelativeTime(dueTime));
  timer->changed.notify_all();
  return was;
}

BOOLEAN WdfTimerStop(WDFTIMER timer, BOOLEAN wait) {
  std::unique_lock<std::mutex> guard(timer->lock);
  bool was = timer->queued;
  timer->queued = false;
  timer->changed.notify_all();
  // A callback that stops its own timer must not wait here, since running cannot become false
  // until that callback returns. Clearing queued also cancels the next expiry of a periodic timer.
  if (wait && timer->thread.get_id() != std::this_thread::get_id()) {
    timer->changed.wait(guard, [&] { return !timer->running; });
  }
  return was;
}

WDFOBJECT WdfTimerGetParentObject(WDFTIMER timer) { return timer->parent; }

// ---- work items ----
WdfWorkItemObject::~WdfWorkItemObject() {
  {
    std::lock_guard<std::mutex> guard(lock);
    quit = true;
    changed.notify_all();
  }
  if (thread.joinable()) thread.join();
}

void WdfWorkItemObject::Loop() {
  trovix::kernel::RunAsKernel("work item");
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    changed.wait(guard, [&] { return quit || queued; });
    // Tested before queued, so work still pending when the item is destroyed is dropped.
    if (quit) return;
    // Cleared before the callback, so an enqueue made while it runs leads to another run. Several
    // enqueues before the thread picks the item up collapse into one.
    queued = false;
    running = true;
    guard.unlock();
    config.EvtWorkItemFunc(this);
    guard.lock();
    running = false;
    changed.notify_all();
  }
}

NTSTATUS WdfWorkItemCreate(const WDF_WORKITEM_CONFIG* config, const WDF_OBJECT_ATTRIBUTES* attributes,
                           WDFWORKITEM* workItem) {
  // Unlike a timer, a work item must have a parent, so it always has an owner to destroy it.
  if (!config || !config->EvtWorkItemFunc || !workItem || !attributes || !attributes->ParentObject) {
    return STATUS_INVALID_PARAMETER;
  }
  WdfWorkItemObject* object = nullptr;
  CreateChild(attributes, &object);
  object->config = *config;
  object->parent = object->attributes.ParentObject;
  object->thread = std::thread([object] { object->Loop(); });
  *workItem = object;
  return STATUS_SUCCESS;
}

void WdfWorkItemEnqueue(WDFWORKITEM workItem) {
  std::lock_guard<std::mutex> guard(workItem->lock);
  workItem->queued = true;
  workItem->changed.notify_all();
}

void WdfWorkItemFlush(WDFWORKITEM workItem) {
  std::unique_lock<std::mutex> guard(workItem->lock);
  // Flushing from within the callback would wait for itself to finish, so it returns at once.
  if (workItem->thread.get_id() == std::this_thread::get_id()) return;
  // Both flags are needed: queued covers work not yet picked up, running covers the callback in
  // progress.
  workItem->changed.wait(guard, [&] { return !workItem->queued && !workItem->running; });
}

WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM workItem) { return workItem->parent; }

// ---- pool ----
PVOID ExAllocatePool2(ULONGLONG, SIZE_T size, ULONG) {
  // Memory comes back zeroed, and a size of 0 still allocates one byte, so null means that the
  // allocation failed. Flags and tag are ignored.
  void* memory = std::calloc(1, size ? size : 1);
  return memory;
}
void ExFreePoolWithTag(PVOID memory, ULONG) { std::free(memory); }
