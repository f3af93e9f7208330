// TrovixDriverKernel's frame: driver entry and unload, device add by bus type,
// the control device, the PnP and power callbacks, the board lists and the
// change record.
#include "Driver.h"

#include <cstdlib>

#include "ZavDevicePci.h"
#include "ZavDeviceUsb.h"

#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#ifdef TROVIX_USER_MODE
#include <dlfcn.h>
#endif

// Ties the framework's callbacks to board objects that live inside the device contexts.
// DriverEntry rebuilds the shared data behind g_Zav, creates its locks and, in kernel mode, then
// the control device; device add later builds a PCI or USB board object and puts it on a list.
// Queue, file, PnP and power callbacks fetch the object from the device and forward to its
// methods. Arrivals, events and resumes gather in one change record, which is handed to a single
// pending read. The list lock guards the links and the change lock the record and the pending
// slot; both are released before a request is completed.
static TZavDriverData g_ZavData;
// The pointer stays valid for the life of the module: DriverEntry destroys and reconstructs the
// object in this same storage.
TZavDriverData* g_Zav = &g_ZavData;

static const GUID kPciBoardInterface = ZAV_GUID_PCI_BOARD_INIT;
static const GUID kUsbBoardInterface = ZAV_GUID_USB_BOARD_INIT;
static const GUID kInterfacePropertySet = ZAV_GUID_INTERFACE_PROPERTY_SET_INIT;

// Returns the counter after the increment, so a counter at 0 yields board number 1 first. Numbers
// are not handed back when a board goes.
LONG NextBoardNumber() {
  // Only constructors draw numbers, one at a time (device add is serialised).
  return static_cast<LONG>(++g_Zav->ChangeRecord->BoardNumberCounter);
}

// ---- board lists ----
void BoardListInsertHead(TZavBoardList& list, TZavDevice* board) {
  // The lock covers the link changes only; the three counters are atomics and are raised after it
  // is dropped. The board must not be on a list yet, as nothing here tests for that.
  WdfSpinLockAcquire(g_Zav->ListLock);
  board->Prev = nullptr;
  board->Next = list.Head;
  if (list.Head) list.Head->Prev = board;
  list.Head = board;
  WdfSpinLockRelease(g_Zav->ListLock);
  ++list.Count;
  ++g_Zav->BoardTotal;
  // A newly listed board counts as powered, so PoweredCount and BoardTotal rise together. The
  // power callbacks compare the two later.
  ++g_Zav->PoweredCount;
}

// The caller holds the list lock. Only pointers are compared, so the board asked about is not
// itself dereferenced unless it is an entry of the list.
static bool InList(TZavBoardList& list, TZavDevice* board) {
  for (TZavDevice* entry = list.Head; entry; entry = entry->Next) {
    if (entry == board) return true;
  }
  return false;
}

void BoardListUnlink(TZavBoardList& list, TZavDevice* board) {
  WdfSpinLockAcquire(g_Zav->ListLock);
  // Testing membership first makes a second unlink of the same board do nothing, and keeps the
  // counters from being lowered twice.
  bool present = InList(list, board);
  if (present) {
    if (board->Prev) board->Prev->Next = board->Next;
    if (board->Next) board->Next->Prev = board->Prev;
    if (list.Head == board) list.Head = board->Next;
    // Cleared links keep a board that is off the list from pointing at former neighbours.
    board->Prev = board->Next = nullptr;
  }
  WdfSpinLockRelease(g_Zav->ListLock);
  if (present) {
    --list.Count;
    --g_Zav->BoardTotal;
    --g_Zav->PoweredCount;
  }
}

// Orders by bus number, then by bus address: (1, 9) comes before (2, 0), and (2, 0) before (2, 3).
// Two boards with equal values are not before each other.
static bool Before(TZavDevice* a, TZavDevice* b) {
  if (a->BusNumber != b->BusNumber) return a->BusNumber < b->BusNumber;
  return a->BusAddress < b->BusAddress;
}

// Moves a listed board to its sorted position by taking it out and putting it back under one hold
// of the lock, so no walker sees it missing. The counters stay untouched, and a board that is not
// on the list is left alone.
void BoardListPlace(TZavBoardList& list, TZavDevice* board) {
  WdfSpinLockAcquire(g_Zav->ListLock);
  if (InList(list, board)) {
    if (board->Prev) board->Prev->Next = board->Next;
    if (board->Next) board->Next->Prev = board->Prev;
    if (list.Head == board) list.Head = board->Next;
    TZavDevice* prev = nullptr;
    TZavDevice* entry = list.Head;
    // Stops at the first entry that does not sort before the board. With (1, 5) and (3, 1) listed,
    // a board at (2, 0) ends with prev at the first and entry at the second; among equals the
    // board goes in front.
    while (entry && Before(entry, board)) {
      prev = entry;
      entry = entry->Next;
    }
    // The old Prev and Next still hold the former neighbours at this point, so both are
    // overwritten, also when the new value is null.
    board->Prev = prev;
    board->Next = entry;
    if (entry) entry->Prev = board;
    if (prev) {
      prev->Next = board;
    } else {
      // No predecessor means the board sorts first or the list was otherwise empty, so the head
      // has to move.
      list.Head = board;
    }
  }
  WdfSpinLockRelease(g_Zav->ListLock);
}

// Positions count from 0, and a position past the end gives null, which callers use to end their
// loops. The lock covers only the walk, so a position may name another board once the list has
// changed.
static TZavDevice* BoardAt(TZavBoardList& list, ULONG position) {
  WdfSpinLockAcquire(g_Zav->ListLock);
  TZavDevice* entry = list.Head;
  for (ULONG i = 0; entry && i < position; ++i) entry = entry->Next;
  WdfSpinLockRelease(g_Zav->ListLock);
  return entry;
}

TZavDevice* PciBoardAt(ULONG position) { return BoardAt(g_Zav->PciBoards, position); }
TZavDevice* UsbBoardAt(ULONG position) { return BoardAt(g_Zav->UsbBoards, position); }

TZavDevice* BoardByNumber(LONG boardNumber) {
  TZavDevice* found = nullptr;
  WdfSpinLockAcquire(g_Zav->ListLock);
  // Both lists are searched under one hold of the lock, PCI boards first. The inner loop's test on
  // found also keeps the second list from being walked after a hit.
  for (TZavBoardList* list : {&g_Zav->PciBoards, &g_Zav->UsbBoards}) {
    for (TZavDevice* entry = list->Head; entry && !found; entry = entry->Next) {
      if (entry->BoardNumber == boardNumber) found = entry;
    }
  }
  WdfSpinLockRelease(g_Zav->ListLock);
  return found;
}

// ---- support library of the user-mode build ----
#ifdef TROVIX_USER_MODE
namespace {
struct THelper {
  // Stays null until the library is open; HelperUnload uses it to tell whether there is anything
  // to close.
  void* Module = nullptr;
  BOOL (*ServerInit)() = nullptr;
  void (*NotificationSend)(void*) = nullptr;
  void (*MutexGet)() = nullptr;
  void (*MutexPut)() = nullptr;
  void* (*EventServerOpen)() = nullptr;
  // Address of the library's own pointer variable, not of the block. It takes one dereference to
  // reach the block, and the value may be read only after ServerInit has run.
  void** SharedObjects = nullptr;
};
THelper g_Helper;

// Resetting the whole structure drops the function pointers along with the module, so none is left
// pointing into an unmapped library, and a repeated call does nothing.
void HelperUnload() {
  if (g_Helper.Module) ::dlclose(g_Helper.Module);
  g_Helper = THelper{};
}

// Next to this driver's own file first, then the loader's search.
void* HelperOpen() {
  Dl_info self{};
  // The address of a function in this module makes dladdr report the file this driver was loaded
  // from.
  if (::dladdr(reinterpret_cast<void*>(&HelperUnload), &self) && self.dli_fname) {
    std::string path = self.dli_fname;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      // Keeps the slash: a driver at /opt/a/drv.so gives /opt/a/ followed by the helper's file
      // name. If that file cannot be opened, the search below still gets its turn.
      path = path.substr(0, slash + 1) + ZAV_USER_HELPER_FILE;
      if (void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
    }
  }
  return ::dlopen(ZAV_USER_HELPER_FILE, RTLD_NOW | RTLD_LOCAL);
}

bool HelperBind() {
  // The module has to be stored before the lookups, because the bind lambda reads it from
  // g_Helper.
  g_Helper.Module = HelperOpen();
  if (!g_Helper.Module) return false;
  // The slot's own type decides the cast, so one lambda serves both the function pointers and the
  // data pointer. A missing symbol gives null and ends the && chain at that name.
  auto bind = [](const char* name, auto* slot) {
    *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(::dlsym(g_Helper.Module, name));
    return *slot != nullptr;
  };
  bool bound = bind("TrovixUtilServerInit", &g_Helper.ServerInit) &&
               bind("ServerChangeNotificationSend", &g_Helper.NotificationSend) &&
               bind("DevChangeMutexGet", &g_Helper.MutexGet) && bind("DevChangeMutexPut", &g_Helper.MutexPut) &&
               bind("TrovixUtilChangeEventServerOpen", &g_Helper.EventServerOpen) &&
               bind("pSharedObjects", &g_Helper.SharedObjects);
  // The order of the tests matters: ServerInit is called only when every symbol was found, and the
  // shared block's pointer is looked at only after ServerInit has reported success.
  if (!bound || !g_Helper.ServerInit() || !*g_Helper.SharedObjects) {
    HelperUnload();
    return false;
  }
  return true;
}
}  // namespace

// Valid only between a successful HelperBind and HelperUnload, since it calls through a pointer
// into the library.
void ChangeLockAcquire() { g_Helper.MutexGet(); }
void ChangeLockRelease() { g_Helper.MutexPut(); }
#else
void ChangeLockAcquire() { WdfSpinLockAcquire(g_Zav->ChangeLock); }
void ChangeLockRelease() { WdfSpinLockRelease(g_Zav->ChangeLock); }
#endif

// ---- change record ----

static bool Pending(const ZAV_CHANGE_DELIVERY& delivery) {
  return delivery.KindBits != 0 || delivery.EventCount != 0;
}

// Under the change lock: takes the pending read when it can still be completed.
static WDFREQUEST TakePendingLocked() {
  WDFREQUEST request = g_Zav->PendingNotification;
  if (!request) return nullptr;
  // The slot is left as it is here; the cancel routine is waiting for the change lock or will soon
  // ask for it, and clears the slot itself. Completing the request here as well would complete it
  // twice.
  if (WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED) return nullptr;  // its cancel routine completes it
  g_Zav->PendingNotification = nullptr;
  return request;
}

// Under the change lock: copies the delivered part into the read's buffer and empties the record.
static NTSTATUS DeliverLocked(WDFREQUEST request) {
  void* buffer = nullptr;
  size_t length = 0;
  NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, ZAV_CHANGE_DELIVERY_SIZE, &buffer, &length);
  // Returning before the copy leaves the record as it was, so the changes remain for the next
  // read.
  if (!NT_SUCCESS(status)) return status;
  ZAV_CHANGE_DELIVERY& delivery = g_Zav->ChangeRecord->Delivery;
  std::memcpy(buffer, &delivery, ZAV_CHANGE_DELIVERY_SIZE);
  // Zeroing the kind bits and the two counts is enough to empty the record: entries beyond a count
  // are not looked at and get overwritten later.
  delivery.KindBits = 0;
  delivery.EventCount = 0;
  delivery.ArrivalCount = 0;
  return STATUS_SUCCESS;
}

// Must be called without the change lock, which it takes itself. It does nothing to a pending read
// while the record is empty, and leaves a filled record alone while no read is waiting.
void CompleteNotification() {
  ChangeLockAcquire();
  WDFREQUEST request = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  if (g_Zav->PendingNotification && Pending(g_Zav->ChangeRecord->Delivery)) {
    request = TakePendingLocked();
    if (request) status = DeliverLocked(request);
  }
  ChangeLockRelease();
  // The completion runs after the lock is released, since it can lead straight into other code
  // that wants the same lock. When delivery failed the read ends with that status and zero bytes.
  if (request) WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? ZAV_CHANGE_DELIVERY_SIZE : 0);
#ifdef TROVIX_USER_MODE
  // The server reads the record in the shared block; it hears of every announcement.
  g_Helper.NotificationSend(&g_Zav->ChangeRecord->Delivery);
#endif
}

void CancelNotification() {
  ChangeLockAcquire();
  // Null covers both an empty slot and a read whose cancel routine has already been claimed by the
  // framework; neither is completed here. The change record keeps its contents.
  WDFREQUEST request = TakePendingLocked();
  ChangeLockRelease();
  if (request) WdfRequestCompleteWithInformation(request, STATUS_CANCELLED, 0);
}

// The framework calls this only for a read that TakePendingLocked did not unmark, so exactly one
// side completes the request.
static void NotificationCancelled(WDFREQUEST request) {
  ChangeLockAcquire();
  // The comparison keeps this from clearing a slot that does not hold this request.
  if (g_Zav->PendingNotification == request) g_Zav->PendingNotification = nullptr;
  ChangeLockRelease();
  WdfRequestCompleteWithInformation(request, STATUS_CANCELLED, 0);
}

void ChangeNotifyRead(WDFREQUEST request, size_t length) {
  // A shorter buffer would be overrun by the record: refuse it.
  if (length < ZAV_CHANGE_DELIVERY_SIZE) {
    WdfRequestCompleteWithInformation(request, STATUS_BUFFER_TOO_SMALL, 0);
    return;
  }
  ChangeLockAcquire();
  // Changes that came in while no read was waiting are answered at once, so such a read never
  // enters the slot.
  if (Pending(g_Zav->ChangeRecord->Delivery)) {
    NTSTATUS status = DeliverLocked(request);
    ChangeLockRelease();
    WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? ZAV_CHANGE_DELIVERY_SIZE : 0);
    return;
  }
  if (g_Zav->PendingNotification) {
    // One notification read at a time; a second one does not displace the first.
    ChangeLockRelease();
    WdfRequestCompleteWithInformation(request, STATUS_INVALID_DEVICE_STATE, 0);
    return;
  }
  // Marking and storing happen under one hold of the lock. A cancel that arrives in between has to
  // wait in NotificationCancelled until the slot is set, and then finds the request there. If
  // marking fails, the cancel routine will not run and the request is completed below.
  NTSTATUS status = WdfRequestMarkCancelableEx(request, NotificationCancelled);
  if (NT_SUCCESS(status)) g_Zav->PendingNotification = request;
  ChangeLockRelease();
  if (!NT_SUCCESS(status)) WdfRequestCompleteWithInformation(request, status, 0);
}

// Only marks the record; a waiting read is not completed until something calls
// CompleteNotification.
void SetKindBit(LONG busKind) {
  ChangeLockAcquire();
  // The bus kind is a bit position: kind 0 sets mask 1, kind 1 sets mask 2, so several kinds can
  // be reported in one delivery.
  g_Zav->ChangeRecord->Delivery.KindBits |= 1u << busKind;
  ChangeLockRelease();
}

void RecordArrival(TZavDevice* board) {
  ChangeLockAcquire();
  ZAV_CHANGE_DELIVERY& delivery = g_Zav->ChangeRecord->Delivery;
  // A full list drops the entry; the kind bit still sends the server to enumerate.
  if (delivery.ArrivalCount < ZAV_CHANGE_MAX_ENTRIES) {
    delivery.Arrivals[delivery.ArrivalCount].Code = 0;
    delivery.Arrivals[delivery.ArrivalCount].BoardNumber = static_cast<uint32_t>(board->BoardNumber);
    ++delivery.ArrivalCount;
  }
  delivery.KindBits |= 1u << board->BusKind;
  ChangeLockRelease();
  // Called after the release because CompleteNotification takes the change lock again.
  CompleteNotification();
}

// Notes an event for a board, or cancels out its arrival if that was not delivered yet. Nothing is
// recorded unless the record's enabled flag is set.
void RecordEvent(TZavDevice* board, ULONG code) {
  ChangeLockAcquire();
  bool enabled = (g_Zav->ChangeRecord->Flags & ZAV_CHANGE_FLAG_ENABLED) != 0;
  if (enabled) {
    ZAV_CHANGE_DELIVERY& delivery = g_Zav->ChangeRecord->Delivery;
    uint32_t number = static_cast<uint32_t>(board->BoardNumber);
    bool wasArrival = false;
    for (uint32_t i = 0; i < delivery.ArrivalCount; ++i) {
      if (delivery.Arrivals[i].BoardNumber == number) {
        // Closes the gap and keeps the order of arrival. With 4 arrivals and a match at index 1,
        // entries 2 and 3 move down: 4 - 1 - 1 = 2 entries. At the last index the count is 0 and
        // nothing moves.
        std::memmove(&delivery.Arrivals[i], &delivery.Arrivals[i + 1],
                     (delivery.ArrivalCount - i - 1) * sizeof(ZAV_CHANGE_ENTRY));
        --delivery.ArrivalCount;
        wasArrival = true;
        break;
      }
    }
    // A board whose arrival was still undelivered is simply taken off again, with no event,
    // because the reader has not been told of it. A full event list drops the new event.
    if (!wasArrival && delivery.EventCount < ZAV_CHANGE_MAX_ENTRIES) {
      delivery.Events[delivery.EventCount].Code = code;
      delivery.Events[delivery.EventCount].BoardNumber = number;
      ++delivery.EventCount;
    }
  }
  ChangeLockRelease();
  // The flag was sampled under the lock and is reused here, so recording and announcing follow the
  // same decision. An event for a board that is not attached stays in the record until a later
  // delivery.
  if (enabled && (board->Flags.load() & kFlagAttached)) CompleteNotification();
}

// ---- callbacks shared by every device ----
void ZavEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code) {
  TZavDevice* device = ZavDeviceOf(WdfIoQueueGetDevice(queue));
  // The reference spans the whole IoControl call, which lets a removal wait for calls in progress.
  // Once Acquire refuses, the request must still be completed here, as no one else has it.
  if (!device->Requests.Acquire()) {
    WdfRequestCompleteWithInformation(request, STATUS_DEVICE_REMOVED, 0);
    return;
  }
  device->IoControl(request, outputLength, inputLength, code);
  device->Requests.Release();
}

void ZavEvtIoRead(WDFQUEUE queue, WDFREQUEST request, size_t length) {
  ZavDeviceOf(WdfIoQueueGetDevice(queue))->Read(request, length);
}

void ZavEvtIoWrite(WDFQUEUE queue, WDFREQUEST request, size_t length) {
  ZavDeviceOf(WdfIoQueueGetDevice(queue))->Write(request, length);
}

void ZavEvtIoStop(WDFQUEUE, WDFREQUEST request, ULONG actionFlags) {
  if (actionFlags & WdfRequestStopActionSuspend) {
    // FALSE means the request is not put back in the queue: the driver keeps it across the
    // power-down, and the framework may go on with the transition.
    WdfRequestStopAcknowledge(request, FALSE);
  }
  // On a purge the framework cancels the request; its cancel routine completes it.
}

void ZavEvtDeviceFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file) {
  TZavDevice* object = ZavDeviceOf(device);
  // This status stands when Acquire refuses, so an open on a device that is going away fails and
  // is still completed.
  NTSTATUS status = STATUS_DEVICE_REMOVED;
  if (object->Requests.Acquire()) {
    status = object->FileCreate(request, file);
    object->Requests.Release();
  }
  WdfRequestComplete(request, status);
}

void ZavEvtFileClose(WDFFILEOBJECT file) { ZavDeviceOf(WdfFileObjectGetDevice(file))->FileClose(file); }

void ZavEvtDeviceContextDestroy(WDFOBJECT object) {
  auto* device = static_cast<TZavDevice*>(WdfObjectGetContext(object));
  // The object was built with placement new in the context, so only its destructor runs; the
  // framework frees the memory. The cast from the raw context requires the TZavDevice part to
  // start at the context's first byte.
  device->~TZavDevice();
}

// ---- PnP and power callbacks of the board devices ----
static bool LowPower(WDF_POWER_DEVICE_STATE state) {
  return state == WdfPowerDeviceD1 || state == WdfPowerDeviceD2 || state == WdfPowerDeviceD3 ||
         state == WdfPowerDevicePrepareForHibernation;
}

// Anything that is not a PCI board gets the USB class, which must match the class given when the
// interface was created.
static const GUID* InterfaceClassOf(TZavDevice* board) {
  return board->BusKind == kBusKindPci ? &kPciBoardInterface : &kUsbBoardInterface;
}

static void ControlDeviceCheck();

static NTSTATUS CommonPrepareHardware(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated) {
  TZavDevice* board = ZavDeviceOf(device);
  if (!board->Requests.Acquire()) return STATUS_DEVICE_REMOVED;
  // ReleaseHardware frees the copy and clears the pointer, so a later prepare of the same device
  // queries again, while a repeated prepare without a release keeps what it has.
  if (!board->BusInterface) {
    auto* copy = static_cast<BUS_INTERFACE_STANDARD*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(BUS_INTERFACE_STANDARD), ULONK_POOL_TAG));
    if (copy && NT_SUCCESS(WdfFdoQueryForInterface(device, &GUID_BUS_INTERFACE_STANDARD, copy,
                                                   sizeof(BUS_INTERFACE_STANDARD), 1, nullptr))) {
      board->BusInterface = copy;
    } else if (copy) {
      ExFreePoolWithTag(copy, ULONK_POOL_TAG);  // no bus interface (USB) is no failure
    }
  }
  ULONG value = 0, length = 0;
  // A failed query leaves the earlier value in place. These two numbers are the sort key that
  // Before uses for the board lists.
  if (NT_SUCCESS(WdfDeviceQueryProperty(device, DevicePropertyBusNumber, sizeof value, &value, &length))) {
    board->BusNumber = value;
  }
  if (NT_SUCCESS(WdfDeviceQueryProperty(device, DevicePropertyAddress, sizeof value, &value, &length))) {
    board->BusAddress = value;
  }
  NTSTATUS status = board->PrepareHardware(raw, translated);
  // The arrival is announced only once the hardware is ready; a board whose preparation failed
  // stays unannounced.
  if (NT_SUCCESS(status)) RecordArrival(board);
  board->Requests.Release();
  return status;
}

static NTSTATUS EvtPciPrepareHardware(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated) {
  // Requests on PCI boards are aligned to 16 bytes; the stand-in's buffers always are.
  return CommonPrepareHardware(device, raw, translated);
}

static NTSTATUS EvtCommonReleaseHardware(WDFDEVICE device, WDFCMRESLIST) {
  TZavDevice* board = ZavDeviceOf(device);
  // Teardown goes ahead even when Acquire refuses, because a release cannot be turned down. The
  // result only decides whether RemoveAndWait is called.
  bool held = board->Requests.Acquire();
  board->ReleaseHardware();
  board->SetState(kStateHardwareReleased);
  if (held) board->Requests.RemoveAndWait(5);
  if (board->BusInterface) {
    // The interface's reference is given back through its own routine before the copy is freed, as
    // both the routine and its context are read from that copy.
    if (board->BusInterface->InterfaceDereference) board->BusInterface->InterfaceDereference(board->BusInterface->Context);
    ExFreePoolWithTag(board->BusInterface, ULONK_POOL_TAG);
    board->BusInterface = nullptr;
  }
  if (device != g_Zav->ControlDevice) {
    // The board leaves its list before the check, so the check can find that no board remains.
    board->RemoveFromBoardList();
    ControlDeviceCheck();
  }
  return STATUS_SUCCESS;
}

static NTSTATUS EvtCommonD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState) {
  TZavDevice* board = ZavDeviceOf(device);
  bool held = board->Requests.Acquire();
  board->SetState(kStateWorking);
  WdfDeviceSetDeviceInterfaceState(device, InterfaceClassOf(board), nullptr, TRUE);
  // Both conditions are needed: the first start of a device has no earlier suspend to undo, and
  // the flag shows that D0Exit really suspended this board and lowered PoweredCount.
  if (LowPower(previousState) && (board->Flags.load() & kFlagPoweredDownByDriver)) {
    board->Flags &= ~static_cast<ULONG>(kFlagPoweredDownByDriver);
    NTSTATUS resumed = board->Resume();
    ChangeLockAcquire();
    bool enabled = (g_Zav->ChangeRecord->Flags & ZAV_CHANGE_FLAG_ENABLED) != 0;
    if (enabled) g_Zav->ChangeRecord->Delivery.KindBits |= 1u << board->BusKind;
    ChangeLockRelease();
    // A failed resume does not fail the power-up. It is reported as an event instead, after the
    // change lock has been released, since RecordEvent takes it.
    if (enabled && !NT_SUCCESS(resumed)) RecordEvent(board, ZAV_CHANGE_EVENT_REMOVE_REQUESTED);
    // Waits for the last board. With three boards asleep the count goes 1, 2, 3, and only the
    // third step equals BoardTotal, so one delivery covers the kind bits of all three.
    if (++g_Zav->PoweredCount == g_Zav->BoardTotal.load()) CompleteNotification();
  }
  if (held) board->Requests.Release();
  return STATUS_SUCCESS;
}

static NTSTATUS EvtCommonD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState) {
  TZavDevice* board = ZavDeviceOf(device);
  bool held = board->Requests.Acquire();
  // The interface is switched off before the suspend, so clients no longer find the board through
  // it while it powers down.
  WdfDeviceSetDeviceInterfaceState(device, InterfaceClassOf(board), nullptr, FALSE);
  if (LowPower(targetState)) {
    board->Flags |= kFlagPoweredDownByDriver;
    board->Suspend();
    // Only the board that takes the count to 0 advances the sleep counter. Two boards going down
    // give 2 to 1, then 1 to 0, and one increment.
    if (--g_Zav->PoweredCount == 0) {
      ChangeLockAcquire();
      ++g_Zav->ChangeRecord->SleepCounter;
      ChangeLockRelease();
    }
  }
  board->SetState(kStatePoweredDown);
  if (held) board->Requests.Release();
  return STATUS_SUCCESS;
}

static NTSTATUS EvtCommonQueryRemove(WDFDEVICE device) {
  TZavDevice* board = ZavDeviceOf(device);
  // A refused Acquire vetoes the removal, as does a false CanRemove.
  if (!board->Requests.Acquire()) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (board->CanRemove()) {
    // The state changes before OnQueryRemove runs; if that call fails, the former state is put
    // back so the board carries on as before the query.
    board->SetState(kStateRemovalGranted);
    status = board->OnQueryRemove();
    if (!NT_SUCCESS(status)) {
      board->RestorePreviousState();
      status = STATUS_UNSUCCESSFUL;
    }
  }
  board->Requests.Release();
  return status;
}

static NTSTATUS EvtCommonQueryStop(WDFDEVICE device) {
  TZavDevice* board = ZavDeviceOf(device);
  if (!board->Requests.Acquire()) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (board->CanStop()) {
    board->SetState(kStateStopGranted);
    status = STATUS_SUCCESS;
  }
  board->Requests.Release();
  return status;
}

static void EvtCommonSurpriseRemoval(WDFDEVICE device) {
  TZavDevice* board = ZavDeviceOf(device);
  // A surprise removal cannot be refused, so state change and handler run whether or not the
  // reference was obtained.
  bool held = board->Requests.Acquire();
  board->SetState(kStateSurpriseRemoved);
  board->OnSurpriseRemoval();
  if (held) board->Requests.Release();
}

// ---- device add ----
template <class T>
static NTSTATUS BoardDeviceCreate(PWDFDEVICE_INIT init, const GUID* interfaceClass) {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  pnp.EvtDevicePrepareHardware = std::is_same_v<T, TZavDevicePci> ? EvtPciPrepareHardware : CommonPrepareHardware;
  pnp.EvtDeviceReleaseHardware = EvtCommonReleaseHardware;
  pnp.EvtDeviceD0Entry = EvtCommonD0Entry;
  pnp.EvtDeviceD0Exit = EvtCommonD0Exit;
  pnp.EvtDeviceQueryRemove = EvtCommonQueryRemove;
  pnp.EvtDeviceQueryStop = EvtCommonQueryStop;
  pnp.EvtDeviceSurpriseRemoval = EvtCommonSurpriseRemoval;
  // Everything set through init has to come before WdfDeviceCreate, which consumes it.
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
  WdfDeviceInitSetIoType(init, WdfDeviceIoDirect);
  WDF_FILEOBJECT_CONFIG files;
  files.EvtDeviceFileCreate = ZavEvtDeviceFileCreate;
  files.EvtFileClose = ZavEvtFileClose;
  WDF_OBJECT_ATTRIBUTES fileAttributes;
  fileAttributes.ContextSize = sizeof(ULONK_FILE_CONTEXT);
  WdfDeviceInitSetFileObjectConfig(init, &files, &fileAttributes);
  WDF_OBJECT_ATTRIBUTES requestAttributes;
  requestAttributes.ContextSize = sizeof(ULONK_REQUEST_CONTEXT);
  WdfDeviceInitSetRequestAttributes(init, &requestAttributes);

  WDF_OBJECT_ATTRIBUTES attributes;
  attributes.ContextSize = sizeof(T);
  attributes.EvtDestroyCallback = ZavEvtDeviceContextDestroy;
  WDFDEVICE device = nullptr;
  NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
  if (!NT_SUCCESS(status)) return status;
  // The object is constructed right after the device exists and before any step that can fail,
  // since the destroy callback runs the destructor on this memory in every case.
  T* board = new (WdfDeviceGetContext(device)) T();
  status = board->Init(device);
  if (!NT_SUCCESS(status)) return status;

  ULONG length = 0;
  // Tries the friendly name, then the device description; the && means the fixed text is used only
  // when both fail. That text takes 24 bytes with its terminator, so Name must be at least that
  // large.
  if (!NT_SUCCESS(WdfDeviceQueryProperty(device, DevicePropertyFriendlyName, sizeof board->Name, board->Name,
                                         &length)) &&
      !NT_SUCCESS(WdfDeviceQueryProperty(device, DevicePropertyDeviceDescription, sizeof board->Name, board->Name,
                                         &length))) {
    std::strcpy(board->Name, "(error retrieving name)");
  }
  if (!NT_SUCCESS(WdfDeviceQueryProperty(device, DevicePropertyLocationInformation, sizeof board->Location,
                                         board->Location, &length))) {
    // The text takes 28 bytes with its terminator, which sets the least size of Location.
    std::strcpy(board->Location, "(error retrieving location)");
  }

  WDF_DEVICE_PNP_CAPABILITIES capabilities;
  capabilities.SurpriseRemovalOK = 1;
  WdfDeviceSetPnpCapabilities(device, &capabilities);

  WDF_IO_QUEUE_CONFIG queue;
  // Parallel dispatch lets several control requests run on one board at the same time, so
  // IoControl has to cope with being entered concurrently.
  queue.DispatchType = WdfIoQueueDispatchParallel;
  queue.DefaultQueue = TRUE;
  queue.EvtIoDeviceControl = ZavEvtIoDeviceControl;
  queue.EvtIoStop = ZavEvtIoStop;
  status = WdfIoQueueCreate(device, &queue, nullptr, &board->Queues[0]);
  if (!NT_SUCCESS(status)) return status;
  // A USB board's pipe transfer only starts the transfer (spin locks, a send to
  // the pipe, never a wait): its queues run at dispatch level. The user-mode
  // framework calls everything at passive level.
  WDF_OBJECT_ATTRIBUTES transferAttributes;
#ifndef TROVIX_USER_MODE
  if (std::is_same_v<T, TZavDeviceUsb>) transferAttributes.ExecutionLevel = WdfExecutionLevelDispatch;
#endif
  WDF_IO_QUEUE_CONFIG read;
  read.EvtIoRead = ZavEvtIoRead;
  read.EvtIoStop = ZavEvtIoStop;
  status = WdfIoQueueCreate(device, &read, &transferAttributes, &board->Queues[1]);
  // This queue is not the default one, so reads reach it only through this routing.
  if (NT_SUCCESS(status)) status = WdfDeviceConfigureRequestDispatching(device, board->Queues[1], WdfRequestTypeRead);
  if (!NT_SUCCESS(status)) return status;
  WDF_IO_QUEUE_CONFIG write;
  write.EvtIoWrite = ZavEvtIoWrite;
  write.EvtIoStop = ZavEvtIoStop;
  status = WdfIoQueueCreate(device, &write, &transferAttributes, &board->Queues[2]);
  if (NT_SUCCESS(status)) status = WdfDeviceConfigureRequestDispatching(device, board->Queues[2], WdfRequestTypeWrite);
  if (!NT_SUCCESS(status)) return status;

  WDF_OBJECT_ATTRIBUTES lockAttributes;
  // With the device as parent, the wait lock is deleted together with it and needs no cleanup of
  // its own.
  lockAttributes.ParentObject = WdfAsObject(device);
  status = WdfWaitLockCreate(&lockAttributes, &board->WaitLock);
  if (!NT_SUCCESS(status)) return status;
  status = WdfDeviceCreateDeviceInterface(device, interfaceClass, nullptr);
  if (!NT_SUCCESS(status)) return status;
#ifdef TROVIX_USER_MODE
  board->AddToBoardList();  // no interface properties in user mode
  return STATUS_SUCCESS;
#endif
  WDF_DEVICE_INTERFACE_PROPERTY_DATA property{interfaceClass, nullptr, kInterfacePropertySet,
                                              ZAV_INTERFACE_PROPERTY_RESTRICTED};
  UCHAR restricted = 0xFF;  // DEVPROP_TRUE
  status = WdfDeviceAssignInterfaceProperty(device, &property, DEVPROP_TYPE_BOOLEAN, 1, &restricted);
  if (!NT_SUCCESS(status)) return status;
  // The same descriptor is reused with only the property number changed; class and property set
  // stay.
  property.PropertyId = ZAV_INTERFACE_PROPERTY_CAPABILITIES;
  // A string list ends with an empty string. The explicit \0 and the literal's own terminator give
  // the two zeros, and sizeof counts both: a name of n characters is passed as n + 2 bytes.
  static const char kCapabilities[] = ZAV_INTERFACE_CAPABILITY "\0";
  status = WdfDeviceAssignInterfaceProperty(device, &property, DEVPROP_TYPE_STRING_LIST, sizeof kCapabilities,
                                            kCapabilities);
  if (!NT_SUCCESS(status)) return status;
  board->AddToBoardList();
  return STATUS_SUCCESS;
}

// Picks the board class from the bus the device sits on. A failed query, or a bus that is neither
// PCI nor USB, fails the add and no device is created.
static NTSTATUS BoardDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
#ifdef TROVIX_USER_MODE
  return BoardDeviceCreate<TZavDeviceUsb>(init, &kUsbBoardInterface);  // USB boards only, no bus test
#endif
  GUID bus{};
  ULONG length = 0;
  NTSTATUS status = WdfFdoInitQueryProperty(init, DevicePropertyBusTypeGuid, sizeof bus, &bus, &length);
  if (!NT_SUCCESS(status)) return status;
  if (std::memcmp(&bus, &GUID_BUS_TYPE_PCI, sizeof bus) == 0) {
    return BoardDeviceCreate<TZavDevicePci>(init, &kPciBoardInterface);
  }
  if (std::memcmp(&bus, &GUID_BUS_TYPE_USB, sizeof bus) == 0) {
    return BoardDeviceCreate<TZavDeviceUsb>(init, &kUsbBoardInterface);
  }
  return STATUS_NOT_SUPPORTED;
}

// ---- control device ----
#ifndef TROVIX_USER_MODE
// Only the kernel-mode build makes one; the user-mode driver's clients share its block.
static void ControlShutdown(WDFDEVICE) {}

static NTSTATUS ControlDeviceCreate(WDFDRIVER driver) {
  PWDFDEVICE_INIT init = WdfControlDeviceInitAllocate(driver, ZAV_CONTROL_DEVICE_SDDL);
  if (!init) return STATUS_INSUFFICIENT_RESOURCES;
  WdfDeviceInitSetIoType(init, WdfDeviceIoDirect);
  NTSTATUS status = WdfDeviceInitAssignName(init, ZAV_CONTROL_DEVICE_NAME);
  if (!NT_SUCCESS(status)) {
    // Until WdfDeviceCreate succeeds the init structure belongs to this function, so each early
    // exit frees it.
    WdfDeviceInitFree(init);
    return status;
  }
  WdfControlDeviceInitSetShutdownNotification(init, ControlShutdown, WdfDeviceShutdown);
  WDF_FILEOBJECT_CONFIG files;
  files.EvtDeviceFileCreate = ZavEvtDeviceFileCreate;
  files.EvtFileClose = ZavEvtFileClose;
  WDF_OBJECT_ATTRIBUTES fileAttributes;
  fileAttributes.ContextSize = sizeof(ULONK_FILE_CONTEXT);
  WdfDeviceInitSetFileObjectConfig(init, &files, &fileAttributes);

  WDF_OBJECT_ATTRIBUTES attributes;
  attributes.ContextSize = sizeof(TZavDeviceLegacyIo);
  attributes.EvtDestroyCallback = ZavEvtDeviceContextDestroy;
  WDFDEVICE device = nullptr;
  status = WdfDeviceCreate(&init, &attributes, &device);
  if (!NT_SUCCESS(status)) {
    WdfDeviceInitFree(init);
    return status;
  }
  // Constructed before the first step that can fail, because deleting the device below runs the
  // destructor through the destroy callback.
  auto* control = new (WdfDeviceGetContext(device)) TZavDeviceLegacyIo();
  status = WdfDeviceCreateSymbolicLink(device, ZAV_CONTROL_DEVICE_LINK);
  // From here on each step runs only while status is still a success, so the first failure skips
  // the rest and reaches the single cleanup below.
  if (NT_SUCCESS(status)) status = control->Init(device);
  WDF_IO_QUEUE_CONFIG queue;
  // Control requests are handed over one at a time here, unlike on the board devices.
  queue.DispatchType = WdfIoQueueDispatchSequential;
  queue.DefaultQueue = TRUE;
  queue.EvtIoDeviceControl = ZavEvtIoDeviceControl;
  queue.EvtIoStop = ZavEvtIoStop;
  if (NT_SUCCESS(status)) status = WdfIoQueueCreate(device, &queue, nullptr, &control->Queues[0]);
  WDF_IO_QUEUE_CONFIG read;
  read.EvtIoRead = ZavEvtIoRead;
  read.EvtIoStop = ZavEvtIoStop;
  if (NT_SUCCESS(status)) status = WdfIoQueueCreate(device, &read, nullptr, &control->Queues[1]);
  if (NT_SUCCESS(status)) status = WdfDeviceConfigureRequestDispatching(device, control->Queues[1], WdfRequestTypeRead);
  WDF_IO_QUEUE_CONFIG write;
  write.EvtIoWrite = ZavEvtIoWrite;
  write.EvtIoStop = ZavEvtIoStop;
  if (NT_SUCCESS(status)) status = WdfIoQueueCreate(device, &write, nullptr, &control->Queues[2]);
  if (NT_SUCCESS(status)) status = WdfDeviceConfigureRequestDispatching(device, control->Queues[2], WdfRequestTypeWrite);
  if (!NT_SUCCESS(status)) {
    // The framework does not delete a control device when its setup fails, so it is deleted
    // explicitly; queues and context go with it.
    WdfObjectDelete(WdfAsObject(device));
    return status;
  }
  control->AddToBoardList();
  // Until this call the system sends no requests to the device, so the queues and the object must
  // be complete before it.
  WdfControlFinishInitializing(device);
  // A control device gets no D0 entry callback, so its working state is set by hand.
  control->SetState(kStateWorking);
  return STATUS_SUCCESS;
}
#endif

// After a board's release: a control device with no board left and no handle goes.
static void ControlDeviceCheck() {
  WDFDEVICE control = g_Zav->ControlDevice;
  if (control && ZavDeviceOf(control)->CanRemove()) {
    // The global pointer is cleared before the delete, so it does not name a device that is
    // already going.
    g_Zav->ControlDevice = nullptr;
    WdfObjectDelete(WdfAsObject(control));
  }
}

static void DetachAll() {
  // Waiting requests are cancelled first and the page locks released next; only then are the
  // boards detached.
  CancelNotification();
  CancelInterruptWaits();
  PageLocksRelease(0, 0);  // the locks are the server's, and it has gone
  for (TZavBoardList* list : {&g_Zav->PciBoards, &g_Zav->UsbBoards}) {
    for (ULONG i = 0;; ++i) {
      // Fetching by position means the list lock is not held while Detach runs. The walk starts
      // over from the head for each board and ends at the first null.
      TZavDevice* board = BoardAt(*list, i);
      if (!board) break;
      board->Detach();
    }
  }
}

bool HostMemoryOfDriver(uint64_t address, uint64_t length) {
  bool found = false;
  WdfSpinLockAcquire(g_Zav->ListLock);
  for (TZavDevice* board = g_Zav->PciBoards.Head; board && !found; board = board->Next) {
    KIRQL irql;
    // The lock order here is the list lock, then a board's lock; code that holds a board's lock
    // must not ask for the list lock.
    KeAcquireSpinLock(&board->BoardLock, &irql);
    // The tests subtract instead of adding, so a huge address or length cannot wrap. For a buffer
    // at 0x1000 of length 0x3000, address 0x2000 with length 0x2000 fits, as 0x1000 <= 0x1000;
    // with 0x2001 it fails, as 0x1000 > 0xFFF. Checking length against the buffer first keeps the
    // last subtraction from going below zero.
    for (TZavHostBuffer* buffer = board->HostBuffers; buffer && !found; buffer = buffer->Next)
      found = address >= buffer->UserAddress && length <= buffer->Length &&
              address - buffer->UserAddress <= buffer->Length - length;
    KeReleaseSpinLock(&board->BoardLock, irql);
  }
  WdfSpinLockRelease(g_Zav->ListLock);
  return found;
}

void TZavDeviceLegacyIo::FileClose(WDFFILEOBJECT) {
  // The last close cancels the waits and lets every board go.
  if (--OpenCount == 0) DetachAll();
}

// The loops take the head again and again, so they end only because RemoveFromBoardList takes that
// board off its list.
static void DriverUnload(WDFDRIVER) {
  DetachAll();
  while (TZavDevice* board = UsbBoardAt(0)) board->RemoveFromBoardList();
  while (TZavDevice* board = PciBoardAt(0)) board->RemoveFromBoardList();
  // The lock slots' spin lock goes with the driver object; a device freed later
  // finds no slots left to release.
  PageLocksRelease(0, 0);
  g_Zav->PageLockLock = nullptr;
#ifdef TROVIX_USER_MODE
  // Has to come last: the change lock used by DetachAll is a function of this library.
  HelperUnload();
#endif
}

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject,
                                                                      PCUNICODE_STRING registryPath) {
#ifdef TROVIX_USER_MODE
  // The library comes first because the change lock and the shared block depend on it. The failure
  // exits up to the framework version check unload it again.
  if (!HelperBind()) return STATUS_UNSUCCESSFUL;
  if (!RtlIsNtDdiVersionAvailable(NTDDI_WIN10)) {
    HelperUnload();
    return STATUS_UNSUCCESSFUL;
  }
#else
  if (!RtlIsNtDdiVersionAvailable(NTDDI_WIN10)) return STATUS_UNSUCCESSFUL;
#endif
  WDF_DRIVER_CONFIG config;
  config.EvtDriverDeviceAdd = BoardDeviceAdd;
  config.EvtDriverUnload = DriverUnload;
  // Our callbacks wait: a PCI board's reset, synchronous control transfers, the
  // wait lock, the change record. Only queues that say otherwise run where they must not.
  WDF_OBJECT_ATTRIBUTES driverAttributes;
  driverAttributes.ExecutionLevel = WdfExecutionLevelPassive;
  WDFDRIVER driver = nullptr;
  NTSTATUS status = WdfDriverCreate(driverObject, registryPath, &driverAttributes, &config, &driver);
#ifdef TROVIX_USER_MODE
  // The framework version can be asked only once the driver object exists. A version that is too
  // old joins the failed create in the cleanup below.
  if (NT_SUCCESS(status) && !WdfDriverIsVersionAvailable(driver, 2, 15)) status = STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) {
    HelperUnload();
    return status;
  }
#else
  if (!NT_SUCCESS(status)) return status;
  if (!WdfDriverIsVersionAvailable(driver, 1, 15)) return STATUS_UNSUCCESSFUL;
#endif

  TZavDeviceUsb::LoadWaits(std::getenv("TROVIX_USB_WAITS"));
  // Static data can still hold values from an earlier load. Rebuilding it in place restores every
  // initial value, including ChangeRecord pointing at the object's own record.
  g_Zav->~TZavDriverData();
  new (g_Zav) TZavDriverData();
  g_Zav->Driver = driver;
  if (registryPath && registryPath->Buffer) {
    // Length is in bytes and count in characters. The limit of 259 leaves the last of the 260
    // elements zero, so the copy stays terminated: a Length of 600 with 2-byte characters gives
    // 300, cut to 259, and 518 bytes are copied.
    USHORT count = registryPath->Length / sizeof(WCHAR);
    if (count > 259) count = 259;
    std::memcpy(g_Zav->RegistryPath, registryPath->Buffer, count * sizeof(WCHAR));
    g_Zav->RegistryPathLength = count * sizeof(WCHAR);
  }
  WDF_OBJECT_ATTRIBUTES attributes;
  // The driver object owns the locks, so they disappear with it and are not deleted one by one.
  attributes.ParentObject = WdfAsObject(driver);
  for (WDFSPINLOCK* lock : {&g_Zav->InterruptWaitLock, &g_Zav->StateLock, &g_Zav->ChangeLock, &g_Zav->ListLock,
                            &g_Zav->RecordLock, &g_Zav->PageLockLock}) {
    status = WdfSpinLockCreate(&attributes, lock);
    if (!NT_SUCCESS(status)) return status;
  }
#ifdef TROVIX_USER_MODE
  // The record lives in the shared block, after its 4 unused bytes; the board
  // numbers go on from its counter, which the driver never resets.
  g_Zav->ChangeRecord = reinterpret_cast<ZAV_CHANGE_RECORD*>(static_cast<uint8_t*>(*g_Helper.SharedObjects) + 4);
  return STATUS_SUCCESS;
#else
  // Comes after the locks, because adding the control device to the lists and serving its requests
  // use them.
  return ControlDeviceCreate(driver);
#endif
}

#ifdef TROVIX_USER_MODE
// The framework's user-mode entry.
extern "C" __attribute__((visibility("default"))) NTSTATUS FxDriverEntryUm(PDRIVER_OBJECT driverObject,
                                                                          PCUNICODE_STRING registryPath) {
  return DriverEntry(driverObject, registryPath);
}
#endif
