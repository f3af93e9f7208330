// The driver model beneath the framework, as drivers that do without one call
// it: the driver object and its dispatch table, device objects and stacks,
// request packets with completion and cancel routines, Plug and Play and power
// requests, DPCs, timers, work items, interrupts with synchronised execution
// and the system's version. Memory descriptors, spin locks, events and pool
// come from wdf.h, which both models share.
#pragma once

#include <kernel/wdf.h>

#include <atomic>

#ifndef STATUS_OBJECT_NAME_COLLISION
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#endif
#ifndef STATUS_MORE_PROCESSING_REQUIRED
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016L)
#endif

struct DEVICE_OBJECT;
struct IRP;
struct FILE_OBJECT;
struct KINTERRUPT;
typedef DEVICE_OBJECT* PDEVICE_OBJECT;
typedef IRP* PIRP;
typedef FILE_OBJECT* PFILE_OBJECT;
typedef KINTERRUPT* PKINTERRUPT;

namespace trovix::kernel {
struct HostState;
struct WdmDevice;
struct WdmIrp;
}  // namespace trovix::kernel

// ---- lists ----
struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
typedef LIST_ENTRY* PLIST_ENTRY;
inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  entry->Flink = head;
  entry->Blink = head->Blink;
  head->Blink->Flink = entry;
  head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  entry->Flink = head->Flink;
  entry->Blink = head;
  head->Flink->Blink = entry;
  head->Flink = entry;
}
inline void RemoveEntryList(PLIST_ENTRY entry) {
  entry->Blink->Flink = entry->Flink;
  entry->Flink->Blink = entry->Blink;
  entry->Flink = entry->Blink = entry;
}
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}
#define CONTAINING_RECORD(address, type, field) \
  ((type*)((char*)(address) - offsetof(type, field)))

// ---- driver object ----
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_PNP 0x1b
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

typedef NTSTATUS DRIVER_DISPATCH(PDEVICE_OBJECT deviceObject, PIRP irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef NTSTATUS DRIVER_ADD_DEVICE(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
typedef void DRIVER_UNLOAD(PDRIVER_OBJECT driverObject);

struct DRIVER_EXTENSION {
  DRIVER_ADD_DEVICE* AddDevice = nullptr;
};

// Both models' drivers get one at entry: the framework keeps its host here,
// the dispatch table and the add-device routine are the driver model's own.
struct DRIVER_OBJECT {
  trovix::kernel::HostState* host = nullptr;
  DRIVER_EXTENSION* DriverExtension = nullptr;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
  DRIVER_UNLOAD* DriverUnload = nullptr;
  DRIVER_EXTENSION extension;
  void* stack = nullptr;  // the driver model's host, when it loaded the driver
};

// ---- device objects ----
typedef ULONG DEVICE_TYPE;
#define FILE_DEVICE_UNKNOWN 0x22
#define FILE_DEVICE_SECURE_OPEN 0x100
#define DO_BUFFERED_IO 0x4
#define DO_DIRECT_IO 0x10
#define DO_DEVICE_INITIALIZING 0x80
#define DO_POWER_PAGABLE 0x2000

struct DEVICE_OBJECT {
  PDRIVER_OBJECT DriverObject = nullptr;
  PDEVICE_OBJECT AttachedDevice = nullptr;  // the device above in the stack
  ULONG Flags = 0;
  ULONG Characteristics = 0;
  DEVICE_TYPE DeviceType = 0;
  CHAR StackSize = 1;
  PVOID DeviceExtension = nullptr;
  trovix::kernel::WdmDevice* impl = nullptr;  // the stand-in's side of it
};

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG extensionSize, PUNICODE_STRING deviceName,
                        DEVICE_TYPE deviceType, ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* deviceObject);
void IoDeleteDevice(PDEVICE_OBJECT deviceObject);
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING linkName);
// The device at the top of the target's stack, or null when it cannot attach
// (a device that is being removed).
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
void IoDetachDevice(PDEVICE_OBJECT lowerDevice);
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device);
void ObDereferenceObject(PVOID object);

// Device interfaces: the link is "\??\..." with a wide string the caller frees
// with RtlFreeUnicodeString.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClass,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName);
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable);
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT deviceObject, DEVICE_REGISTRY_PROPERTY property, ULONG bufferLength,
                             PVOID buffer, PULONG resultLength);

void RtlInitUnicodeString(PUNICODE_STRING destination, const WCHAR* source);
void RtlFreeUnicodeString(PUNICODE_STRING string);
// A static wide literal for RtlInitUnicodeString.
#define WDM_TEXT(text) reinterpret_cast<const WCHAR*>(u##text)

// ---- resources ----
enum INTERFACE_TYPE { InterfaceTypeUndefined = -1, Internal = 0, PCIBus = 5, PNPBus = 15 };
struct CM_PARTIAL_RESOURCE_LIST {
  USHORT Version;
  USHORT Revision;
  ULONG Count;
  CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
};
struct CM_FULL_RESOURCE_DESCRIPTOR {
  INTERFACE_TYPE InterfaceType;
  ULONG BusNumber;
  CM_PARTIAL_RESOURCE_LIST PartialResourceList;
};
struct CM_RESOURCE_LIST {
  ULONG Count;
  CM_FULL_RESOURCE_DESCRIPTOR List[1];
};
typedef CM_RESOURCE_LIST* PCM_RESOURCE_LIST;

// ---- power ----
enum SYSTEM_POWER_STATE {
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,
  PowerSystemSleeping1,
  PowerSystemSleeping2,
  PowerSystemSleeping3,
  PowerSystemHibernate,
  PowerSystemShutdown,
  PowerSystemMaximum
};
enum DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  PowerDeviceD0 = 1,
  PowerDeviceD1,
  PowerDeviceD2,
  PowerDeviceD3,
  PowerDeviceMaximum
};
enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 };
union POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
};
enum POWER_ACTION {
  PowerActionNone = 0,
  PowerActionReserved,
  PowerActionSleep,
  PowerActionHibernate,
  PowerActionShutdown,
  PowerActionShutdownReset,
  PowerActionShutdownOff,
  PowerActionWarmEject
};

struct DEVICE_CAPABILITIES {
  USHORT Size;
  USHORT Version;
  ULONG DeviceD1 : 1, DeviceD2 : 1, LockSupported : 1, EjectSupported : 1, Removable : 1, DockDevice : 1,
      UniqueID : 1, SilentInstall : 1, RawDeviceOK : 1, SurpriseRemovalOK : 1, WakeFromD0 : 1, WakeFromD1 : 1,
      WakeFromD2 : 1, WakeFromD3 : 1, HardwareDisabled : 1, NonDynamic : 1, WarmEjectSupported : 1,
      NoDisplayInUI : 1, Reserved1 : 1, Reserved : 13;
  ULONG Address;
  ULONG UINumber;
  DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
  SYSTEM_POWER_STATE SystemWake;
  DEVICE_POWER_STATE DeviceWake;
  ULONG D1Latency;
  ULONG D2Latency;
  ULONG D3Latency;
};
static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "device capabilities");

// ---- request packets ----
#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_SURPRISE_REMOVAL 0x17
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

typedef NTSTATUS IO_COMPLETION_ROUTINE(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
typedef void DRIVER_CANCEL(PDEVICE_OBJECT deviceObject, PIRP irp);

struct IO_SECURITY_CONTEXT {
  ACCESS_MASK DesiredAccess;
};
struct INTERFACE {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  INTERFACE_REFERENCE* InterfaceReference;
  INTERFACE_REFERENCE* InterfaceDereference;
};

struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      IO_SECURITY_CONTEXT* SecurityContext;
      ULONG Options;
      USHORT FileAttributes;
      USHORT ShareAccess;
    } Create;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      const GUID* InterfaceType;
      USHORT Size;
      USHORT Version;
      INTERFACE* Interface;
      PVOID InterfaceSpecificData;
    } QueryInterface;
    struct {
      DEVICE_CAPABILITIES* Capabilities;
    } DeviceCapabilities;
    struct {
      PCM_RESOURCE_LIST AllocatedResources;
      PCM_RESOURCE_LIST AllocatedResourcesTranslated;
    } StartDevice;
    struct {
      ULONG SystemContext;
      POWER_STATE_TYPE Type;
      POWER_STATE State;
      POWER_ACTION ShutdownType;
    } Power;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  IO_COMPLETION_ROUTINE* CompletionRoutine;
  PVOID Context;
};
typedef IO_STACK_LOCATION* PIO_STACK_LOCATION;

struct IO_STATUS_BLOCK {
  NTSTATUS Status;
  ULONG_PTR Information;
};

#define WDM_MAX_STACK 8

struct IRP {
  PMDL MdlAddress = nullptr;
  ULONG Flags = 0;
  union {
    PVOID SystemBuffer;
  } AssociatedIrp = {nullptr};
  IO_STATUS_BLOCK IoStatus = {0, 0};
  KPROCESSOR_MODE RequestorMode = UserMode;
  BOOLEAN PendingReturned = FALSE;
  std::atomic<BOOLEAN> Cancel{FALSE};  // set by the canceller, read by the driver
  KIRQL CancelIrql = 0;
  std::atomic<DRIVER_CANCEL*> CancelRoutine{nullptr};
  PVOID UserBuffer = nullptr;
  struct {
    struct {
      LIST_ENTRY ListEntry;
      PVOID DriverContext[4];
    } Overlay;
  } Tail = {};
  CHAR StackCount = 0;
  CHAR CurrentLocation = 0;
  IO_STACK_LOCATION Stack[WDM_MAX_STACK] = {};
  trovix::kernel::WdmIrp* impl = nullptr;
};

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return &irp->Stack[irp->CurrentLocation - 1]; }
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) { return &irp->Stack[irp->CurrentLocation - 2]; }
inline void IoSkipCurrentIrpStackLocation(PIRP irp) { irp->CurrentLocation++; }
void IoCopyCurrentIrpStackLocationToNext(PIRP irp);
void IoSetCompletionRoutine(PIRP irp, IO_COMPLETION_ROUTINE* routine, PVOID context, BOOLEAN onSuccess,
                            BOOLEAN onError, BOOLEAN onCancel);
inline void IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }
NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
void IoCompleteRequest(PIRP irp, CHAR priorityBoost);
// Returns the routine that was installed before.
DRIVER_CANCEL* IoSetCancelRoutine(PIRP irp, DRIVER_CANCEL* routine);
void IoAcquireCancelSpinLock(KIRQL* irql);
void IoReleaseCancelSpinLock(KIRQL irql);
BOOLEAN IoCancelIrp(PIRP irp);
// A request of the driver's own, sent down the stack and freed with IoFreeIrp.
PIRP IoAllocateIrp(CHAR stackSize, BOOLEAN chargeQuota);
void IoFreeIrp(PIRP irp);
// A synchronous internal (or ordinary) device control: when it is done, the
// status block is filled, the event signalled and the request freed.
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject, PVOID inputBuffer,
                                   ULONG inputLength, PVOID outputBuffer, ULONG outputLength,
                                   BOOLEAN internalDeviceIoControl, KEVENT* event, IO_STATUS_BLOCK* ioStatus);

struct FILE_OBJECT {
  PDEVICE_OBJECT DeviceObject = nullptr;
  UNICODE_STRING FileName = {0, 0, nullptr};
  PVOID FsContext = nullptr;
  PVOID FsContext2 = nullptr;
};

// The system address of the memory a request's descriptor describes.
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);
#define HighPagePriority 32u

// ---- remove and power managers ----
NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
void PoStartNextPowerIrp(PIRP irp);
POWER_STATE PoSetPowerState(PDEVICE_OBJECT deviceObject, POWER_STATE_TYPE type, POWER_STATE state);
typedef void REQUEST_POWER_COMPLETE(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                                    PVOID context, IO_STATUS_BLOCK* ioStatus);
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                           REQUEST_POWER_COMPLETE* completion, PVOID context, PIRP* irp);

// ---- deferred calls, timers, work items ----
struct KDPC;
typedef void KDEFERRED_ROUTINE(KDPC* dpc, PVOID context, PVOID argument1, PVOID argument2);
struct KDPC {
  KDEFERRED_ROUTINE* Routine = nullptr;
  PVOID Context = nullptr;
  PVOID Argument1 = nullptr;
  PVOID Argument2 = nullptr;
  bool Queued = false;  // guarded by the DPC queue
};
void KeInitializeDpc(KDPC* dpc, KDEFERRED_ROUTINE* routine, PVOID context);
// FALSE when it was queued already. Runs on the kernel's DPC thread.
BOOLEAN KeInsertQueueDpc(KDPC* dpc, PVOID argument1, PVOID argument2);
BOOLEAN KeRemoveQueueDpc(KDPC* dpc);
// Waits until no deferred routine queued before runs.
void KeFlushQueuedDpcs();

// A timer is a notification event that signals itself when due; wait on it
// with KeWaitForSingleObject.
struct KTIMER {
  KEVENT Header;  // first: waits take the timer as an event
  uint64_t Generation = 0;
};
void KeInitializeTimer(KTIMER* timer);
// dueTime: 100 ns units, negative relative. TRUE when it was set already.
BOOLEAN KeSetTimer(KTIMER* timer, LARGE_INTEGER dueTime, KDPC* dpc);
BOOLEAN KeCancelTimer(KTIMER* timer);

struct IO_WORKITEM;
typedef IO_WORKITEM* PIO_WORKITEM;
typedef void IO_WORKITEM_ROUTINE(PDEVICE_OBJECT deviceObject, PVOID context);
enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1 };
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject);
void IoFreeWorkItem(PIO_WORKITEM item);
void IoQueueWorkItem(PIO_WORKITEM item, IO_WORKITEM_ROUTINE* routine, WORK_QUEUE_TYPE queue, PVOID context);

// ---- interrupts ----
typedef BOOLEAN KSERVICE_ROUTINE(PKINTERRUPT interrupt, PVOID serviceContext);
typedef BOOLEAN KSYNCHRONIZE_ROUTINE(PVOID context);
enum KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 };
typedef ULONG_PTR KAFFINITY;
// The service routine runs on the kernel's interrupt thread with the spin lock
// held (the given one, else the interrupt's own), once per rising edge of a
// line with this translated vector; the interrupts of a vector are asked in
// connection order until one claims.
NTSTATUS IoConnectInterrupt(PKINTERRUPT* interrupt, KSERVICE_ROUTINE* serviceRoutine, PVOID serviceContext,
                            KSPIN_LOCK* spinLock, ULONG vector, KIRQL irql, KIRQL synchronizeIrql,
                            KINTERRUPT_MODE mode, BOOLEAN shareVector, KAFFINITY affinity, BOOLEAN floatingSave);
void IoDisconnectInterrupt(PKINTERRUPT interrupt);
BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, KSYNCHRONIZE_ROUTINE* routine, PVOID context);

// ---- the system ----
BOOLEAN PsGetVersion(PULONG majorVersion, PULONG minorVersion, PULONG buildNumber, PUNICODE_STRING csdVersion);
// By name, as drivers find routines that older systems lack; null when absent.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING name);
BOOLEAN IoIsWdmVersionAvailable(UCHAR majorVersion, UCHAR minorVersion);
void KeQueryTickCount(LARGE_INTEGER* count);
ULONG KeQueryTimeIncrement();
PVOID ExAllocatePoolWithTag(int poolType, SIZE_T size, ULONG tag);
#define NonPagedPool 0
#define PagedPool 1

namespace trovix::kernel {
// The system the driver model reports: major, minor, service pack (default 10.0,
// no service pack). Also set by devhost's TROVIX_WDM_SYSTEM_VERSION ("5.0", "6.1.1").
void WdmSetSystemVersion(ULONG major, ULONG minor, ULONG servicePack);
}  // namespace trovix::kernel
