// The kernel-mode driver framework as our drivers call it: driver entry and
// unload, device add by bus type, device contexts, the control device with its
// name and link, device interfaces, queues, requests, file create and close,
// spin locks, wait locks, events, timers, work items and the PnP and power
// callbacks. Handles are pointers to objects the kernel stand-in owns.
#pragma once

#include <platform/ntstatus.h>
#include <platform/register_access.h>
#include <platform/security.h>
#include <platform/wintypes.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>

// ---- object handles ----
struct WdfObjectBase;
struct WdfDriverObject;
struct WdfDeviceObject;
struct WdfQueueObject;
struct WdfRequestObject;
struct WdfFileObjectImpl;
struct WdfSpinLockObject;
struct WdfWaitLockObject;
struct WdfTimerObject;
struct WdfWorkItemObject;
struct WdfResourceList;
struct WdfInterruptObject;
struct WDFDEVICE_INIT;
typedef WdfObjectBase* WDFOBJECT;
typedef WdfDriverObject* WDFDRIVER;
typedef WdfDeviceObject* WDFDEVICE;
typedef WdfQueueObject* WDFQUEUE;
typedef WdfRequestObject* WDFREQUEST;
typedef WdfFileObjectImpl* WDFFILEOBJECT;
typedef WdfSpinLockObject* WDFSPINLOCK;
typedef WdfWaitLockObject* WDFWAITLOCK;
typedef WdfTimerObject* WDFTIMER;
typedef WdfWorkItemObject* WDFWORKITEM;
typedef WdfInterruptObject* WDFINTERRUPT;
typedef PVOID WDFCONTEXT;
typedef const WdfResourceList* WDFCMRESLIST;
typedef WDFDEVICE_INIT* PWDFDEVICE_INIT;

struct DRIVER_OBJECT;
typedef DRIVER_OBJECT* PDRIVER_OBJECT;

typedef struct _UNICODE_STRING {
  USHORT Length;  // bytes
  USHORT MaximumLength;
  WCHAR* Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

// ---- object attributes ----
typedef void EVT_WDF_OBJECT_CONTEXT_CLEANUP(WDFOBJECT object);
typedef void EVT_WDF_OBJECT_CONTEXT_DESTROY(WDFOBJECT object);
// Where the framework may call an object's callbacks. Passive: where they may
// wait (sleep, wait on an event or a wait lock, send synchronously). Dispatch:
// anywhere, so they must not wait; devhost then dispatches a queue's requests on
// the caller's connection thread, with no hand-off. A driver, device or queue
// that states nothing inherits from its parent; a driver that states nothing is
// called where it may wait, as requests from user mode arrive there.
enum WDF_EXECUTION_LEVEL {
  WdfExecutionLevelInvalid = 0,
  WdfExecutionLevelInheritFromParent,
  WdfExecutionLevelPassive,
  WdfExecutionLevelDispatch,
};
struct WDF_OBJECT_ATTRIBUTES {
  size_t ContextSize = 0;  // bytes of zeroed context memory, 16-byte aligned
  EVT_WDF_OBJECT_CONTEXT_CLEANUP* EvtCleanupCallback = nullptr;
  EVT_WDF_OBJECT_CONTEXT_DESTROY* EvtDestroyCallback = nullptr;
  WDFOBJECT ParentObject = nullptr;
  WDF_EXECUTION_LEVEL ExecutionLevel = WdfExecutionLevelInheritFromParent;  // drivers, devices and queues
};
void* WdfObjectGetContext(WDFOBJECT object);
void WdfObjectDelete(WDFOBJECT object);

// ---- driver ----
typedef NTSTATUS EVT_WDF_DRIVER_DEVICE_ADD(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit);
typedef void EVT_WDF_DRIVER_UNLOAD(WDFDRIVER driver);
typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath);
struct WDF_DRIVER_CONFIG {
  EVT_WDF_DRIVER_DEVICE_ADD* EvtDriverDeviceAdd = nullptr;
  EVT_WDF_DRIVER_UNLOAD* EvtDriverUnload = nullptr;
};
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath,
                         const WDF_OBJECT_ATTRIBUTES* attributes, const WDF_DRIVER_CONFIG* config,
                         WDFDRIVER* driver);
BOOLEAN WdfDriverIsVersionAvailable(WDFDRIVER driver, ULONG majorVersion, ULONG minorVersion);
#define NTDDI_WIN10 0x0A000000u
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG version);

// ---- device init and device ----
enum WDF_POWER_DEVICE_STATE {
  WdfPowerDeviceInvalid = 0,
  WdfPowerDeviceD0,
  WdfPowerDeviceD1,
  WdfPowerDeviceD2,
  WdfPowerDeviceD3,
  WdfPowerDeviceD3Final,
  WdfPowerDevicePrepareForHibernation,
};
typedef NTSTATUS EVT_WDF_DEVICE_PREPARE_HARDWARE(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated);
typedef NTSTATUS EVT_WDF_DEVICE_RELEASE_HARDWARE(WDFDEVICE device, WDFCMRESLIST translated);
typedef NTSTATUS EVT_WDF_DEVICE_D0_ENTRY(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState);
typedef NTSTATUS EVT_WDF_DEVICE_D0_EXIT(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState);
typedef NTSTATUS EVT_WDF_DEVICE_QUERY_REMOVE(WDFDEVICE device);
typedef NTSTATUS EVT_WDF_DEVICE_QUERY_STOP(WDFDEVICE device);
typedef void EVT_WDF_DEVICE_SURPRISE_REMOVAL(WDFDEVICE device);
struct WDF_PNPPOWER_EVENT_CALLBACKS {
  EVT_WDF_DEVICE_PREPARE_HARDWARE* EvtDevicePrepareHardware = nullptr;
  EVT_WDF_DEVICE_RELEASE_HARDWARE* EvtDeviceReleaseHardware = nullptr;
  EVT_WDF_DEVICE_D0_ENTRY* EvtDeviceD0Entry = nullptr;
  EVT_WDF_DEVICE_D0_EXIT* EvtDeviceD0Exit = nullptr;
  EVT_WDF_DEVICE_QUERY_REMOVE* EvtDeviceQueryRemove = nullptr;
  EVT_WDF_DEVICE_QUERY_STOP* EvtDeviceQueryStop = nullptr;
  EVT_WDF_DEVICE_SURPRISE_REMOVAL* EvtDeviceSurpriseRemoval = nullptr;
};
void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT init, const WDF_PNPPOWER_EVENT_CALLBACKS* callbacks);

enum WDF_DEVICE_IO_TYPE { WdfDeviceIoBuffered = 1, WdfDeviceIoDirect = 2 };
void WdfDeviceInitSetIoType(PWDFDEVICE_INIT init, WDF_DEVICE_IO_TYPE ioType);

typedef void EVT_WDF_DEVICE_FILE_CREATE(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT fileObject);
typedef void EVT_WDF_FILE_CLOSE(WDFFILEOBJECT fileObject);
typedef void EVT_WDF_FILE_CLEANUP(WDFFILEOBJECT fileObject);
struct WDF_FILEOBJECT_CONFIG {
  EVT_WDF_DEVICE_FILE_CREATE* EvtDeviceFileCreate = nullptr;
  EVT_WDF_FILE_CLOSE* EvtFileClose = nullptr;
  EVT_WDF_FILE_CLEANUP* EvtFileCleanup = nullptr;
};
void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT init, const WDF_FILEOBJECT_CONFIG* config,
                                      const WDF_OBJECT_ATTRIBUTES* fileAttributes);
void WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT init, const WDF_OBJECT_ATTRIBUTES* requestAttributes);

// Control devices: not attached to a bus; named, with a security descriptor.
PWDFDEVICE_INIT WdfControlDeviceInitAllocate(WDFDRIVER driver, const char* sddl);
void WdfDeviceInitFree(PWDFDEVICE_INIT init);
NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT init, const char* name);
typedef void EVT_WDF_DEVICE_SHUTDOWN_NOTIFICATION(WDFDEVICE device);
void WdfControlDeviceInitSetShutdownNotification(PWDFDEVICE_INIT init,
                                                 EVT_WDF_DEVICE_SHUTDOWN_NOTIFICATION* notification, UCHAR flags);
#define WdfDeviceShutdown 1

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* init, const WDF_OBJECT_ATTRIBUTES* attributes, WDFDEVICE* device);
inline void* WdfDeviceGetContext(WDFDEVICE device) { return WdfObjectGetContext(reinterpret_cast<WDFOBJECT>(device)); }
NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE device, const char* link);
void WdfControlFinishInitializing(WDFDEVICE device);
WDFDRIVER WdfDeviceGetDriver(WDFDEVICE device);

struct WDF_DEVICE_PNP_CAPABILITIES {
  int SurpriseRemovalOK = -1;  // -1 default, 0 false, 1 true
  ULONG Address = 0xFFFFFFFF;
  ULONG UINumber = 0xFFFFFFFF;
};
void WdfDeviceSetPnpCapabilities(WDFDEVICE device, const WDF_DEVICE_PNP_CAPABILITIES* capabilities);

// Device properties the bus reports.
enum DEVICE_REGISTRY_PROPERTY {
  DevicePropertyDeviceDescription = 0,
  DevicePropertyHardwareID = 1,
  DevicePropertyFriendlyName = 12,
  DevicePropertyLocationInformation = 13,
  DevicePropertyBusTypeGuid = 14,
  DevicePropertyBusNumber = 16,
  DevicePropertyAddress = 20,
};
// STATUS_BUFFER_TOO_SMALL with the needed length when the buffer is short;
// STATUS_OBJECT_NAME_NOT_FOUND when the bus has no such property.
NTSTATUS WdfDeviceQueryProperty(WDFDEVICE device, DEVICE_REGISTRY_PROPERTY property, ULONG bufferLength,
                                PVOID buffer, PULONG resultLength);

// The same, asked of a bus device before its framework device exists (device add).
NTSTATUS WdfFdoInitQueryProperty(PWDFDEVICE_INIT init, DEVICE_REGISTRY_PROPERTY property, ULONG bufferLength,
                                 PVOID buffer, PULONG resultLength);

// Device interfaces: one symbolic link per (class, reference); enabled in the working state.
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interfaceClass, const char* referenceString);
void WdfDeviceSetDeviceInterfaceState(WDFDEVICE device, const GUID* interfaceClass, const char* referenceString,
                                      BOOLEAN enable);
enum DEVPROPTYPE { DEVPROP_TYPE_BOOLEAN = 0x11, DEVPROP_TYPE_STRING_LIST = 0x2012 };
struct WDF_DEVICE_INTERFACE_PROPERTY_DATA {
  const GUID* InterfaceClassGUID;
  const char* ReferenceString;
  GUID PropertySet;
  ULONG PropertyId;
};
NTSTATUS WdfDeviceAssignInterfaceProperty(WDFDEVICE device, const WDF_DEVICE_INTERFACE_PROPERTY_DATA* data,
                                          DEVPROPTYPE type, ULONG size, const void* value);

// Bus interface of the parent bus (configuration space of PCI devices).
#define PCI_WHICHSPACE_CONFIG 0x0
typedef ULONG GET_SET_DEVICE_DATA(PVOID context, ULONG dataType, PVOID buffer, ULONG offset, ULONG length);
typedef void INTERFACE_REFERENCE(PVOID context);
struct BUS_INTERFACE_STANDARD {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  INTERFACE_REFERENCE* InterfaceReference;
  INTERFACE_REFERENCE* InterfaceDereference;
  PVOID TranslateBusAddress;
  PVOID GetDmaAdapter;
  GET_SET_DEVICE_DATA* SetBusData;
  GET_SET_DEVICE_DATA* GetBusData;
};
static_assert(sizeof(BUS_INTERFACE_STANDARD) == 64, "standard bus interface");
extern const GUID GUID_BUS_INTERFACE_STANDARD;
// STATUS_NOT_SUPPORTED when the bus offers no such interface.
NTSTATUS WdfFdoQueryForInterface(WDFDEVICE device, const GUID* interfaceType, PVOID interfaceData, USHORT size,
                                 USHORT version, PVOID specific);

extern const GUID GUID_BUS_TYPE_PCI;
extern const GUID GUID_BUS_TYPE_USB;

// ---- hardware resources ----
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
  UCHAR Type;
  struct {
    struct { ULONGLONG Start; ULONG Length; } Memory;
    struct { ULONG Level; ULONG Vector; ULONGLONG Affinity; } Interrupt;
  } u;
};
typedef CM_PARTIAL_RESOURCE_DESCRIPTOR* PCM_PARTIAL_RESOURCE_DESCRIPTOR;
ULONG WdfCmResourceListGetCount(WDFCMRESLIST list);
PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST list, ULONG index);

// ---- queues ----
enum WDF_IO_QUEUE_DISPATCH_TYPE { WdfIoQueueDispatchSequential = 1, WdfIoQueueDispatchParallel = 2 };
enum WDF_REQUEST_TYPE {
  WdfRequestTypeCreate = 0,
  WdfRequestTypeRead = 3,
  WdfRequestTypeWrite = 4,
  WdfRequestTypeDeviceControl = 14,
};
#define WdfRequestStopActionSuspend 0x1
#define WdfRequestStopActionPurge 0x2
#define WdfRequestStopRequestCancelable 0x10000000
typedef void EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL(WDFQUEUE queue, WDFREQUEST request, size_t outputLength,
                                                size_t inputLength, ULONG ioControlCode);
typedef void EVT_WDF_IO_QUEUE_IO_READ(WDFQUEUE queue, WDFREQUEST request, size_t length);
typedef void EVT_WDF_IO_QUEUE_IO_WRITE(WDFQUEUE queue, WDFREQUEST request, size_t length);
typedef void EVT_WDF_IO_QUEUE_IO_STOP(WDFQUEUE queue, WDFREQUEST request, ULONG actionFlags);
struct WDF_IO_QUEUE_CONFIG {
  WDF_IO_QUEUE_DISPATCH_TYPE DispatchType = WdfIoQueueDispatchParallel;
  BOOLEAN DefaultQueue = FALSE;
  EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL* EvtIoDeviceControl = nullptr;
  EVT_WDF_IO_QUEUE_IO_READ* EvtIoRead = nullptr;
  EVT_WDF_IO_QUEUE_IO_WRITE* EvtIoWrite = nullptr;
  EVT_WDF_IO_QUEUE_IO_STOP* EvtIoStop = nullptr;
};
NTSTATUS WdfIoQueueCreate(WDFDEVICE device, const WDF_IO_QUEUE_CONFIG* config, const WDF_OBJECT_ATTRIBUTES* attributes,
                          WDFQUEUE* queue);
NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE device, WDFQUEUE queue, WDF_REQUEST_TYPE requestType);
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue);

// ---- requests ----
struct WDF_REQUEST_PARAMETERS {
  WDF_REQUEST_TYPE Type;
  struct {
    struct { size_t Length; LONGLONG DeviceOffset; } Read;
    struct { size_t Length; LONGLONG DeviceOffset; } Write;
    struct { size_t OutputBufferLength; size_t InputBufferLength; ULONG IoControlCode; } DeviceIoControl;
    struct { ACCESS_MASK DesiredAccess; ULONG ShareAccess; } Create;
  } Parameters;
};
void WdfRequestGetParameters(WDFREQUEST request, WDF_REQUEST_PARAMETERS* parameters);
// The request's buffers: an I/O control's input and output share one system
// buffer; a read's or write's is the caller's buffer. STATUS_BUFFER_TOO_SMALL
// when shorter than minimumRequired.
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimumRequired, PVOID* buffer, size_t* length);
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimumRequired, PVOID* buffer, size_t* length);
void WdfRequestComplete(WDFREQUEST request, NTSTATUS status);
void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information);
void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information);
typedef void EVT_WDF_REQUEST_CANCEL(WDFREQUEST request);
// STATUS_CANCELLED when the request was cancelled already: the caller then completes it.
NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST request, EVT_WDF_REQUEST_CANCEL* cancel);
// STATUS_CANCELLED when the cancel routine runs or is about to: it completes the request.
NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST request);
void WdfRequestStopAcknowledge(WDFREQUEST request, BOOLEAN requeue);
WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request);
WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST request);
inline void* WdfRequestGetContext(WDFREQUEST request) { return WdfObjectGetContext(reinterpret_cast<WDFOBJECT>(request)); }

// ---- file objects ----
// The file name below the device: empty for the device itself, else "\..." (8-bit).
const char* WdfFileObjectGetFileName(WDFFILEOBJECT fileObject);
WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT fileObject);
inline void* WdfFileObjectGetContext(WDFFILEOBJECT fileObject) {
  return WdfObjectGetContext(reinterpret_cast<WDFOBJECT>(fileObject));
}

// ---- locks and events ----
NTSTATUS WdfSpinLockCreate(const WDF_OBJECT_ATTRIBUTES* attributes, WDFSPINLOCK* lock);
void WdfSpinLockAcquire(WDFSPINLOCK lock);
void WdfSpinLockRelease(WDFSPINLOCK lock);
NTSTATUS WdfWaitLockCreate(const WDF_OBJECT_ATTRIBUTES* attributes, WDFWAITLOCK* lock);
// timeout: null waits for ever; else 100 ns units, negative relative. STATUS_TIMEOUT when not acquired.
NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK lock, const LONGLONG* timeout);
void WdfWaitLockRelease(WDFWAITLOCK lock);

typedef UCHAR KIRQL;
struct KSPIN_LOCK {
  std::mutex Lock;
};
void KeInitializeSpinLock(KSPIN_LOCK* lock);
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql);

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
struct KEVENT {
  std::mutex Lock;
  std::condition_variable Changed;
  EVENT_TYPE Type = NotificationEvent;
  bool Signalled = false;
};
enum KWAIT_REASON { Executive = 0 };
enum KPROCESSOR_MODE { KernelMode = 0, UserMode = 1 };
#define IO_NO_INCREMENT 0
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(KEVENT* event, LONG increment, BOOLEAN wait);
void KeClearEvent(KEVENT* event);
LONG KeResetEvent(KEVENT* event);
LONG KeReadStateEvent(KEVENT* event);
// timeout: null waits for ever; else 100 ns units, negative relative.
// STATUS_SUCCESS when signalled, STATUS_TIMEOUT otherwise.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               const LARGE_INTEGER* timeout);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, const LARGE_INTEGER* interval);
LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* frequency);
#define WDF_REL_TIMEOUT_IN_MS(ms) (-10000LL * (LONGLONG)(ms))

// ---- timers and work items ----
typedef void EVT_WDF_TIMER(WDFTIMER timer);
struct WDF_TIMER_CONFIG {
  EVT_WDF_TIMER* EvtTimerFunc = nullptr;
  ULONG Period = 0;  // ms; 0 fires once
};
NTSTATUS WdfTimerCreate(const WDF_TIMER_CONFIG* config, const WDF_OBJECT_ATTRIBUTES* attributes, WDFTIMER* timer);
// dueTime: 100 ns units, negative relative. TRUE when the timer was already queued.
BOOLEAN WdfTimerStart(WDFTIMER timer, LONGLONG dueTime);
BOOLEAN WdfTimerStop(WDFTIMER timer, BOOLEAN wait);
WDFOBJECT WdfTimerGetParentObject(WDFTIMER timer);

typedef void EVT_WDF_WORKITEM(WDFWORKITEM workItem);
struct WDF_WORKITEM_CONFIG {
  EVT_WDF_WORKITEM* EvtWorkItemFunc = nullptr;
};
NTSTATUS WdfWorkItemCreate(const WDF_WORKITEM_CONFIG* config, const WDF_OBJECT_ATTRIBUTES* attributes,
                           WDFWORKITEM* workItem);
void WdfWorkItemEnqueue(WDFWORKITEM workItem);
void WdfWorkItemFlush(WDFWORKITEM workItem);
WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM workItem);

// Pool allocations carry a tag, as in the kernel; zeroed memory.
PVOID ExAllocatePool2(ULONGLONG flags, SIZE_T size, ULONG tag);
void ExFreePoolWithTag(PVOID memory, ULONG tag);
#define POOL_FLAG_NON_PAGED 0x40ULL
#define POOL_FLAG_PAGED 0x100ULL

// ---- privileges ----
// Whether the requestor holds the privilege. From a file-create callback with
// UserMode: the process that opens the file, which holds every privilege when
// it runs as root, as a member of the administrators group or as devhost's own
// account. KernelMode, or outside a file create: TRUE.
#define SE_LOAD_DRIVER_PRIVILEGE 10L
BOOLEAN SeSinglePrivilegeCheck(LUID privilegeValue, KPROCESSOR_MODE previousMode);

template <class T>
WDFOBJECT WdfAsObject(T* handle) {
  return reinterpret_cast<WDFOBJECT>(handle);
}

// ---- interrupts ----
// Connected after EvtDeviceD0Entry, disconnected before EvtDeviceD0Exit. The
// service routine runs on the kernel's interrupt thread with the interrupt's
// spin lock held, once per rising edge of the device's line; the interrupts of
// one translated vector are asked in creation order until one claims (a shared
// level). Queued deferred routines run on that thread after the service
// routines, without the lock.
typedef BOOLEAN EVT_WDF_INTERRUPT_ISR(WDFINTERRUPT interrupt, ULONG messageId);
typedef void EVT_WDF_INTERRUPT_DPC(WDFINTERRUPT interrupt, WDFOBJECT associatedObject);
typedef BOOLEAN EVT_WDF_INTERRUPT_SYNCHRONIZE(WDFINTERRUPT interrupt, WDFCONTEXT context);
struct WDF_INTERRUPT_CONFIG {
  EVT_WDF_INTERRUPT_ISR* EvtInterruptIsr = nullptr;
  EVT_WDF_INTERRUPT_DPC* EvtInterruptDpc = nullptr;
  WDFSPINLOCK SpinLock = nullptr;  // null: the interrupt has a lock of its own
  int ShareVector = -1;            // -1 left to the system, 0 exclusive, 1 shared
  PCM_PARTIAL_RESOURCE_DESCRIPTOR InterruptRaw = nullptr;
  PCM_PARTIAL_RESOURCE_DESCRIPTOR InterruptTranslated = nullptr;
};
// STATUS_INVALID_PARAMETER without a service routine or translated resource.
NTSTATUS WdfInterruptCreate(WDFDEVICE device, const WDF_INTERRUPT_CONFIG* config,
                            const WDF_OBJECT_ATTRIBUTES* attributes, WDFINTERRUPT* interrupt);
// FALSE when the deferred routine was queued already.
BOOLEAN WdfInterruptQueueDpcForIsr(WDFINTERRUPT interrupt);
BOOLEAN WdfInterruptSynchronize(WDFINTERRUPT interrupt, EVT_WDF_INTERRUPT_SYNCHRONIZE* callback, WDFCONTEXT context);
void WdfInterruptAcquireLock(WDFINTERRUPT interrupt);
void WdfInterruptReleaseLock(WDFINTERRUPT interrupt);
WDFDEVICE WdfInterruptGetDevice(WDFINTERRUPT interrupt);
inline void* WdfInterruptGetContext(WDFINTERRUPT interrupt) {
  return WdfObjectGetContext(reinterpret_cast<WDFOBJECT>(interrupt));
}
void KeMemoryBarrier();

// ---- I/O space, memory descriptor lists, host memory ----
typedef LARGE_INTEGER PHYSICAL_ADDRESS;
typedef ULONG_PTR PFN_NUMBER;
typedef PFN_NUMBER* PPFN_NUMBER;
#define PAGE_SIZE 4096u
#define PAGE_SHIFT 12
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(address, size) \
  ((ULONG)((((ULONG_PTR)(address) & (PAGE_SIZE - 1)) + (size) + PAGE_SIZE - 1) >> PAGE_SHIFT))
enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
enum LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };
#define NormalPagePriority 16u
struct MDL;
typedef MDL* PMDL;

// A device's memory resource in kernel space. Register window: an address for
// the READ_/WRITE_REGISTER_ calls only. Memory window: the memory the window
// shows now (it follows the board's remap register). Null when the address is
// no device's resource.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T length, MEMORY_CACHING_TYPE cacheType);
void MmUnmapIoSpace(PVOID address, SIZE_T length);

// An MDL describes kernel memory (an MmMapIoSpace mapping, after
// MmBuildMdlForNonPagedPool) or user memory of the calling process (to lock).
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, PVOID irp);
void IoFreeMdl(PMDL mdl);  // also frees an MDL from MmAllocatePagesForMdlEx after MmFreePagesFromMdl
void MmBuildMdlForNonPagedPool(PMDL mdl);
// Maps the MDL's memory into the process whose request is being dispatched
// (UserMode; from an EvtIo* callback, a file create, cleanup or close) or
// returns the kernel address (KernelMode). Null on failure; never raises.
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE cacheType,
                                   PVOID requestedAddress, ULONG bugCheckOnFailure, ULONG priority);
void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl);

// Host memory: whole pages of the host arena with physical addresses in
// [low, high], not contiguous. Null when the arena has too few free pages.
PMDL MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS lowAddress, PHYSICAL_ADDRESS highAddress, PHYSICAL_ADDRESS skipBytes,
                             SIZE_T totalBytes, MEMORY_CACHING_TYPE cacheType, ULONG flags);
void MmFreePagesFromMdl(PMDL mdl);

// Locks the user pages the MDL describes. Returns a status in place of raising:
// STATUS_ACCESS_VIOLATION when a page is not host memory mapped in the calling
// process. Then MmGetMdlPfnArray gives each page's frame number.
NTSTATUS MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION operation);
void MmUnlockPages(PMDL mdl);
PPFN_NUMBER MmGetMdlPfnArray(PMDL mdl);
PVOID MmGetMdlVirtualAddress(PMDL mdl);
ULONG MmGetMdlByteCount(PMDL mdl);

