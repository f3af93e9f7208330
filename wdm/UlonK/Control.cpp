// UlonK's control device "\Device\IO", the class family's base operations,
// the change record, the interrupt records of the PCI boards, page locks and
// host buffers.
#include "UlonK.h"
#include "UlonKPci.h"

#include <cstring>

namespace {

// Set on a record's boards when a wait is queued in InterruptWaitWrite, and cleared on all of them
// by RecordService at the first interrupt it claims, so each queued wait switches the boards on
// again.
constexpr ULONG kInterruptEnable = 0x100;
// Includes kInterruptEnable (0x40300 = 0x40000 + 0x200 + 0x100), so a board leaving its record in
// LeaveInSync loses the enable bit together with the two others.
constexpr ULONG kMaskBits = 0x40300;

// Counts clock ticks, not time units. FillStatistics puts KeQueryTimeIncrement in its header so
// that a reader can turn tick differences into time.
uint64_t TickCount() {
  LARGE_INTEGER count;
  KeQueryTickCount(&count);
  return static_cast<uint64_t>(count.QuadPart);
}

}  // namespace

// ---- base class ----
TZavDevice::TZavDevice(PDEVICE_OBJECT device, PDEVICE_OBJECT physical, LONG interfaceType, LONG busKind)
    : Device(device), Physical(physical), InterfaceType(interfaceType), BoardNumber(NextBoardNumber()),
      BusKind(busKind) {
  KeInitializeSpinLock(&Queue.Lock);
  InitializeListHead(&Queue.Held);
  KeInitializeTimer(&PollTimer);
  KeInitializeSpinLock(&BufferLock);
}

TZavDevice::~TZavDevice() {
  // The timer is stopped before the members it belongs to go away. The null file in the next call
  // stands for every owner, so buffers still listed are freed whoever asked for them.
  KeCancelTimer(&PollTimer);
  FreeHostBuffers(nullptr);
}

// Base answers for devices that bring no version of their own: the board requests fail, while
// WaitReady succeeds at once, so PowerDownWork does not block on such a device.
NTSTATUS TZavDevice::VendorRequest1() { return STATUS_UNSUCCESSFUL; }
NTSTATUS TZavDevice::VendorRequest2() { return STATUS_UNSUCCESSFUL; }
NTSTATUS TZavDevice::Suspend() { return STATUS_UNSUCCESSFUL; }
NTSTATUS TZavDevice::Resume() { return STATUS_UNSUCCESSFUL; }
NTSTATUS TZavDevice::VendorRequest6() { return STATUS_UNSUCCESSFUL; }
NTSTATUS TZavDevice::WaitReady(LONG, BOOLEAN) { return STATUS_SUCCESS; }
void TZavDevice::SpareHook() {}
void TZavDevice::AddToBoardList() {}
void TZavDevice::RemoveFromBoardList() {}
void TZavDevice::Detach() {}
NTSTATUS TZavDevice::PrepareHardware(PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) { return STATUS_SUCCESS; }
void TZavDevice::ReleaseHardware() {}
NTSTATUS TZavDevice::StartBoard(BOOLEAN) { return STATUS_UNSUCCESSFUL; }
NTSTATUS TZavDevice::ResumeBoard() { return STATUS_UNSUCCESSFUL; }
bool TZavDevice::CanStop() { return OpenCount.load() == 0; }
bool TZavDevice::CanRemove() { return OpenCount.load() == 0; }
bool TZavDevice::CanPowerDown() { return false; }

// Holds back the queue, suspends the board and leaves the rest of the power request to a work
// item. Both allocations come first, so running out of memory returns an error with the queue
// state, the flags and the counters still as they were.
NTSTATUS TZavDevice::PowerDown(PIRP irp, IO_WORKITEM_ROUTINE* work, BOOLEAN flag) {
  auto* context = static_cast<TPowerWork*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(TPowerWork), ULONK_POOL_TAG));
  PIO_WORKITEM item = context ? IoAllocateWorkItem(Device) : nullptr;
  if (!item) {
    if (context) ExFreePoolWithTag(context, ULONK_POOL_TAG);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  bool suspend = false;
  KIRQL irql;
  KeAcquireSpinLock(&Queue.Lock, &irql);
  // A queue that already holds everything is left alone: lowering it to kServeHoldWrites would let
  // requests through again, and the suspend and the powered count are skipped with it.
  if (Queue.ServingState != kServeHoldAll) {
    Queue.ServingState = kServeHoldWrites;
    suspend = true;
  }
  KeReleaseSpinLock(&Queue.Lock, irql);
  // The board is asked to suspend after the queue lock is let go: the request
  // waits for the board.
  if (suspend) {
    Flags |= kFlagPoweredDown;
    Suspend();
    // The count reaches zero only for the last powered device, so SleepCounter goes up once when
    // all have gone down, not once per device. Clients read it through ZAV_OP_CHANGE_COUNTER_GET.
    if (--g_Ulon->PoweredCount == 0) {
      KeAcquireSpinLock(&g_Ulon->ChangeLock, &irql);
      ++g_Ulon->Change.SleepCounter;
      KeReleaseSpinLock(&g_Ulon->ChangeLock, irql);
    }
  }
  *context = TPowerWork{this, irp, flag, item};
  // The request is marked before the item is queued, because the worker may run and finish it
  // before this function returns. From here on the result has to be STATUS_PENDING.
  IoMarkIrpPending(irp);
  IoQueueWorkItem(item, work, DelayedWorkQueue, context);
  return STATUS_PENDING;
}

void TZavDevice::PowerDownWork(BOOLEAN flag) {
  // A queue in kServeHoldAll was not suspended by PowerDown, so there is nothing to wait for.
  if (ServingState() != kServeHoldAll) WaitReady(5, flag);
}

bool TZavDevice::OnQueryRemove() { return true; }
bool TZavDevice::OnCancelRemove() { return true; }
bool TZavDevice::OnSurpriseRemoval() { return true; }

// The reported length is 8, seven letters and the closing zero, whatever was copied. With a size
// of 4 the buffer receives "runn" without a zero and the length still says 8; a null buffer just
// asks for the length.
NTSTATUS TZavDevice::IdentificationText(void* buffer, ULONG size, ULONG* length) {
  static const char kText[] = "running";
  if (buffer && size) std::memcpy(buffer, kText, size < sizeof kText ? size : sizeof kText);
  *length = 8;
  return STATUS_SUCCESS;
}

// Sets the byte count and returns the status without completing the request, unlike Read, Write
// and IoControl below, which complete it themselves. An override has to keep to the same division.
NTSTATUS TZavDevice::MapMemory(PIRP irp) {
  irp->IoStatus.Information = 0;
  return STATUS_SUCCESS;
}
NTSTATUS TZavDevice::UnmapMemory(PIRP irp) {
  irp->IoStatus.Information = 0;
  return STATUS_SUCCESS;
}
void TZavDevice::ClearInterruptBits(ULONG) {}
void TZavDevice::SetInterruptBits(ULONG) {}
bool TZavDevice::InterruptPending() { return false; }
NTSTATUS TZavDevice::MaskInterrupts(PIRP) { return STATUS_INVALID_DEVICE_REQUEST; }
NTSTATUS TZavDevice::FileCreate(PIRP) { return OpenWhenStarted(); }
// CanStop and CanRemove both need OpenCount at zero, so every successful open must be matched by
// one close.
void TZavDevice::FileClose(PIRP) { --OpenCount; }
NTSTATUS TZavDevice::SendRequest1() { return STATUS_SUCCESS; }
NTSTATUS TZavDevice::SendRequest2() { return STATUS_SUCCESS; }
NTSTATUS TZavDevice::Read(PIRP irp) { return CompleteIrp(irp, STATUS_NOT_SUPPORTED, 0); }
NTSTATUS TZavDevice::Write(PIRP irp) { return CompleteIrp(irp, STATUS_NOT_SUPPORTED, 0); }
NTSTATUS TZavDevice::IoControl(PIRP irp) { return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0); }

// ---- host buffers ----
static void HostBufferFree(TZavHostBuffer* buffer) {
  // The user view goes first, while the pages behind it still belong to the buffer.
  // MmFreePagesFromMdl gives back the pages but not the MDL, which therefore needs its own
  // IoFreeMdl.
  MmUnmapLockedPages(reinterpret_cast<PVOID>(buffer->UserAddress), buffer->Mdl);
  MmFreePagesFromMdl(buffer->Mdl);
  IoFreeMdl(buffer->Mdl);
  ExFreePoolWithTag(buffer, ULONK_POOL_TAG);
}

// Frees the buffers of one file object, or all of them for a null file. Matches are moved to a
// private list under the lock and freed afterwards, because user mappings cannot be taken down at
// the raised level a spin lock brings.
void TZavDevice::FreeHostBuffers(PFILE_OBJECT file) {
  TZavHostBuffer* gone = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&BufferLock, &irql);
  // The link points at the pointer that leads to the current buffer, so the head needs no special
  // case. After a removal it stays put, since it already leads to the following buffer.
  for (TZavHostBuffer** link = &HostBuffers; *link;) {
    TZavHostBuffer* buffer = *link;
    if (file && buffer->Owner != file) {
      link = &buffer->Next;
      continue;
    }
    *link = buffer->Next;
    --HostBufferCount;
    buffer->Next = gone;
    gone = buffer;
  }
  KeReleaseSpinLock(&BufferLock, irql);
  while (gone) {
    TZavHostBuffer* next = gone->Next;
    HostBufferFree(gone);
    gone = next;
  }
}

// Serves both host buffer codes: the free code is handled first, and any other code that gets here
// is taken as an allocation. It only returns a status and sets the byte count; completing the
// request is left to the caller.
NTSTATUS TZavDevice::HostBufferControl(PIRP irp, ULONG code) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  if (code == IOCTL_ZAV_FREE_HOST_BUFFER) {
    if (inputLength < 8) return STATUS_UNSUCCESSFUL;
    uint64_t address;
    std::memcpy(&address, buffer, 8);
    TZavHostBuffer* found = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&BufferLock, &irql);
    for (TZavHostBuffer** link = &HostBuffers; *link; link = &(*link)->Next) {
      // Only the exact start address handed out by the allocation matches; an address inside a
      // buffer does not. When nothing matches, the request still reports success, so freeing twice
      // is not an error for the caller.
      if ((*link)->UserAddress == address) {
        found = *link;
        *link = found->Next;
        --HostBufferCount;
        break;
      }
    }
    KeReleaseSpinLock(&BufferLock, irql);
    // Done after the lock is released, for the same reason as in FreeHostBuffers; the buffer is
    // already unlinked, so no other path can find it.
    if (found) HostBufferFree(found);
    return STATUS_SUCCESS;
  }
  if (inputLength < 8 || outputLength < 8) return STATUS_BUFFER_TOO_SMALL;
  if (!RequestPrivileged(irp)) return STATUS_ACCESS_DENIED;
  ZAV_HOST_BUFFER_REQUEST wanted;
  std::memcpy(&wanted, buffer, sizeof wanted);
  if (wanted.Size == 0) return STATUS_NO_MEMORY;
  PHYSICAL_ADDRESS low{}, high{}, skip{};
  // Keeps the pages below 4 GB: the highest page that qualifies starts at 0xFFFFF000, so every
  // physical address in the buffer fits in 32 bits.
  high.QuadPart = 0xFFFFF000;
  // Only the lowest byte of the field counts: 0x101 asks for cached memory, 0x100 and 2 do not.
  // The same type is used for the allocation and the mapping, since two views of one page must not
  // differ in caching.
  MEMORY_CACHING_TYPE caching = (wanted.Cached & 0xFF) == 1 ? MmCached : MmNonCached;
  PMDL mdl = MmAllocatePagesForMdlEx(low, high, skip, wanted.Size, caching, 0);
  PVOID user = mdl ? MmMapLockedPagesSpecifyCache(mdl, UserMode, caching, nullptr, FALSE, NormalPagePriority) : nullptr;
  auto* record = user ? static_cast<TZavHostBuffer*>(
                            ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(TZavHostBuffer), ULONK_POOL_TAG))
                      : nullptr;
  // The three steps above are chained, each one null when the one before failed, so this single
  // test covers all of them. What did succeed is undone in reverse order.
  if (!record) {
    if (user) MmUnmapLockedPages(user, mdl);
    if (mdl) {
      MmFreePagesFromMdl(mdl);
      IoFreeMdl(mdl);
    }
    return STATUS_NO_MEMORY;
  }
  record->UserAddress = reinterpret_cast<uint64_t>(user);
  // Rounded up to whole pages, as memory is mapped by the page: a size of 5000 gives (5000 + 4095)
  // & ~4095 = 8192. Widening to 64 bits first keeps a size near 4 GB from wrapping to a small one.
  record->Length = (static_cast<uint64_t>(wanted.Size) + PAGE_SIZE - 1) & ~uint64_t{PAGE_SIZE - 1};
  record->Mdl = mdl;
  // Ties the buffer to the handle that asked for it, which is what FreeHostBuffers compares when
  // it is given a file.
  record->Owner = stack->FileObject;
  KIRQL irql;
  KeAcquireSpinLock(&BufferLock, &irql);
  record->Next = HostBuffers;
  HostBuffers = record;
  ++HostBufferCount;
  KeReleaseSpinLock(&BufferLock, irql);
  std::memcpy(buffer, &record->UserAddress, 8);
  // Tells the I/O manager how much of the system buffer to copy back; with zero the caller would
  // not see the address.
  irp->IoStatus.Information = 8;
  return STATUS_SUCCESS;
}

// True when one single buffer of the device contains the whole range; a range running across two
// neighbouring buffers is refused.
static bool InBuffersOf(TZavDevice* device, uint64_t address, uint64_t length) {
  bool found = false;
  KIRQL irql;
  KeAcquireSpinLock(&device->BufferLock, &irql);
  for (TZavHostBuffer* buffer = device->HostBuffers; buffer && !found; buffer = buffer->Next) {
    // Written with subtractions so that a huge address or length cannot overflow a sum. For a
    // buffer of 0x2000 bytes at 0x10000, address 0x11800 with length 0x800 fits (0x1800 <=
    // 0x1800), while length 0x801 does not (0x1800 > 0x17FF). The second test must precede the
    // third, or Length - length could wrap.
    found = address >= buffer->UserAddress && length <= buffer->Length &&
            address - buffer->UserAddress <= buffer->Length - length;
  }
  KeReleaseSpinLock(&device->BufferLock, irql);
  return found;
}

// Looks through the control device and both board lists. ListLock is held around each BufferLock
// taken in InBuffersOf, so code that holds a BufferLock must not ask for ListLock, or the two
// could deadlock.
bool HostMemoryOfDriver(uint64_t address, uint64_t length) {
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->ListLock, &irql);
  bool found = g_Ulon->ControlDevice && InBuffersOf(ZavDeviceOf(g_Ulon->ControlDevice), address, length);
  for (TZavDevice* board = g_Ulon->PciBoards.Head; board && !found; board = board->Next) {
    found = InBuffersOf(board, address, length);
  }
  for (TZavDevice* board = g_Ulon->UsbBoards.Head; board && !found; board = board->Next) {
    found = InBuffersOf(board, address, length);
  }
  KeReleaseSpinLock(&g_Ulon->ListLock, irql);
  return found;
}

// ---- board lists ----
void BoardListInsertHead(TZavBoardList& list, TZavDevice* board) {
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->ListLock, &irql);
  // New boards go to the front regardless of their bus position; BoardListPlace moves them to
  // their sorted place later.
  board->Prev = nullptr;
  board->Next = list.Head;
  if (list.Head) list.Head->Prev = board;
  list.Head = board;
  ++list.Count;
  KeReleaseSpinLock(&g_Ulon->ListLock, irql);
}

// Expects ListLock to be held. It compares pointers only and does not look inside the board it is
// given.
static bool InListLocked(TZavBoardList& list, TZavDevice* board) {
  for (TZavDevice* entry = list.Head; entry; entry = entry->Next) {
    if (entry == board) return true;
  }
  return false;
}

// The caller holds ListLock and has checked membership. A board without a Prev is taken for the
// head, so passing one outside the list would overwrite list.Head. Count is left alone because
// BoardListPlace puts the board straight back.
static void UnlinkLocked(TZavBoardList& list, TZavDevice* board) {
  if (board->Prev) board->Prev->Next = board->Next;
  else list.Head = board->Next;
  if (board->Next) board->Next->Prev = board->Prev;
  board->Next = board->Prev = nullptr;
}

void BoardListUnlink(TZavBoardList& list, TZavDevice* board) {
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->ListLock, &irql);
  // A board that is not in the list changes nothing, so a second unlink cannot lower Count twice.
  if (InListLocked(list, board)) {
    UnlinkLocked(list, board);
    --list.Count;
  }
  KeReleaseSpinLock(&g_Ulon->ListLock, irql);
}

void BoardListPlace(TZavBoardList& list, TZavDevice* board) {
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->ListLock, &irql);
  // Only moves a board that is already listed. It is taken out first, so the search below does not
  // compare it with itself.
  if (InListLocked(list, board)) {
    UnlinkLocked(list, board);
    TZavDevice* after = nullptr;
    for (TZavDevice* entry = list.Head; entry; entry = entry->Next) {
      // Sorts by bus number, then by address on the bus, and expects the other boards to be in
      // order. With (0, 0x10000) and (1, 0x20000) listed, a board at (0, 0x30000) passes the first
      // entry and stops before the second, because bus 0 is below bus 1. A board equal to an entry
      // goes behind it.
      bool before = board->BusNumber < entry->BusNumber ||
                    (board->BusNumber == entry->BusNumber && board->BusAddress < entry->BusAddress);
      if (before) break;
      after = entry;
    }
    // A null `after` means that the board comes before every entry and becomes the head.
    board->Prev = after;
    board->Next = after ? after->Next : list.Head;
    if (board->Next) board->Next->Prev = board;
    if (after) after->Next = board;
    else list.Head = board;
  }
  KeReleaseSpinLock(&g_Ulon->ListLock, irql);
}

// Positions count from zero in list order, so they shift when boards come, go or are re-sorted.
// Null past the end is what stops the index loops in this code.
TZavDevice* PciBoardAt(ULONG position) {
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->ListLock, &irql);
  TZavDevice* board = g_Ulon->PciBoards.Head;
  for (ULONG i = 0; board && i < position; ++i) board = board->Next;
  KeReleaseSpinLock(&g_Ulon->ListLock, irql);
  return board;
}

// ---- change record ----
namespace {

// Expects ChangeLock to be held. The slot is emptied in either case; a non-null result now belongs
// to the caller, who completes it after releasing the lock.
PIRP TakePendingLocked() {
  PIRP irp = g_Ulon->PendingNotification;
  g_Ulon->PendingNotification = nullptr;
  // A request whose cancel routine runs is left to it.
  return irp && IoSetCancelRoutine(irp, nullptr) ? irp : nullptr;
}

// Copies the record into the read and empties it; the caller completes it.
void DeliverLocked(PIRP irp) {
  if (uint8_t* buffer = IrpBuffer(irp)) std::memcpy(buffer, &g_Ulon->Change.Delivery, ZAV_CHANGE_DELIVERY_SIZE);
  // Resetting the counts is enough: the old entries stay in the arrays but lie beyond the counts.
  // Flags and SleepCounter are not part of a delivery and keep their values.
  g_Ulon->Change.Delivery.KindBits = 0;
  g_Ulon->Change.Delivery.EventCount = 0;
  g_Ulon->Change.Delivery.ArrivalCount = 0;
}

void NotificationCancelled(PDEVICE_OBJECT, PIRP irp) {
  // The I/O manager calls this with the cancel spin lock held. It is released first, at the level
  // saved in the request, so ChangeLock is not taken inside it.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->ChangeLock, &irql);
  // The slot may have been emptied by TakePendingLocked already and may even hold a newer read, so
  // it is cleared only if it still names this request.
  if (g_Ulon->PendingNotification == irp) g_Ulon->PendingNotification = nullptr;
  KeReleaseSpinLock(&g_Ulon->ChangeLock, irql);
  CompleteIrp(irp, STATUS_CANCELLED, 0);
}

}  // namespace

// Hands the collected changes to the waiting read. With no read waiting nothing is lost: the
// record keeps growing and ChangeNotifyRead delivers it at once. The request is completed outside
// the lock, as completion can run other drivers' code.
void CompleteNotification() {
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->ChangeLock, &irql);
  PIRP irp = TakePendingLocked();
  if (irp) DeliverLocked(irp);
  KeReleaseSpinLock(&g_Ulon->ChangeLock, irql);
  if (irp) CompleteIrp(irp, STATUS_SUCCESS, ZAV_CHANGE_DELIVERY_SIZE);
}

// Ends the waiting read without touching the record, so changes collected so far go to the next
// read.
void CancelNotification() {
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->ChangeLock, &irql);
  PIRP irp = TakePendingLocked();
  KeReleaseSpinLock(&g_Ulon->ChangeLock, irql);
  if (irp) CompleteIrp(irp, STATUS_CANCELLED, 0);
}

NTSTATUS ChangeNotifyRead(PIRP irp, ULONG length) {
  // The record goes into the caller's buffer whole, or not at all.
  if (length < ZAV_CHANGE_DELIVERY_SIZE) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->ChangeLock, &irql);
  const ZAV_CHANGE_DELIVERY& delivery = g_Ulon->Change.Delivery;
  // ArrivalCount needs no test of its own, because RecordArrival sets a kind bit with every
  // arrival and only a delivery clears it.
  if (delivery.KindBits || delivery.EventCount) {
    DeliverLocked(irp);
    KeReleaseSpinLock(&g_Ulon->ChangeLock, irql);
    return CompleteIrp(irp, STATUS_SUCCESS, ZAV_CHANGE_DELIVERY_SIZE);
  }
  // A second read never displaces the one that waits.
  if (g_Ulon->PendingNotification) {
    KeReleaseSpinLock(&g_Ulon->ChangeLock, irql);
    return CompleteIrp(irp, STATUS_INVALID_DEVICE_STATE, 0);
  }
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, NotificationCancelled);
  // Covers a cancel that came before the routine was set, which would otherwise go unnoticed. If
  // the routine can no longer be taken back, it is already running and waits for ChangeLock; the
  // request is then stored as usual and the routine removes it.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
    KeReleaseSpinLock(&g_Ulon->ChangeLock, irql);
    CompleteIrp(irp, STATUS_CANCELLED, 0);
    // Although the request is already complete, it was marked pending, and the returned status has
    // to agree with that.
    return STATUS_PENDING;
  }
  g_Ulon->PendingNotification = irp;
  KeReleaseSpinLock(&g_Ulon->ChangeLock, irql);
  return STATUS_PENDING;
}

// Works without looking at the enabled flag, unlike RecordEvent and SetKindBitRecordEvent, so
// arrivals are collected before anyone has enabled the record.
void RecordArrival(TZavDevice* board) {
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->ChangeLock, &irql);
  ZAV_CHANGE_DELIVERY& delivery = g_Ulon->Change.Delivery;
  // A full list drops the entry; the kind bit still sends the server to enumerate.
  if (delivery.ArrivalCount < ZAV_CHANGE_MAX_ENTRIES) {
    delivery.Arrivals[delivery.ArrivalCount] = ZAV_CHANGE_ENTRY{0, static_cast<uint32_t>(board->BoardNumber)};
    ++delivery.ArrivalCount;
  }
  // One bit per kind of bus: a BusKind of 2 sets the value 4.
  delivery.KindBits |= 1u << board->BusKind;
  KeReleaseSpinLock(&g_Ulon->ChangeLock, irql);
  // Called after the release because it takes ChangeLock itself, and a spin lock cannot be taken
  // twice by the same holder.
  CompleteNotification();
}

// Notes an event for a board while the record is enabled. If the board's arrival has not been
// delivered yet, the arrival is withdrawn and no event is stored, since the reader never heard of
// the board; the kind bit set by the arrival stays.
void RecordEvent(TZavDevice* board, ULONG code) {
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->ChangeLock, &irql);
  bool enabled = (g_Ulon->Change.Flags & ZAV_CHANGE_FLAG_ENABLED) != 0;
  if (enabled) {
    ZAV_CHANGE_DELIVERY& delivery = g_Ulon->Change.Delivery;
    uint32_t number = static_cast<uint32_t>(board->BoardNumber);
    bool wasArrival = false;
    for (uint32_t i = 0; i < delivery.ArrivalCount && !wasArrival; ++i) {
      if (delivery.Arrivals[i].BoardNumber != number) continue;
      // Closes the gap and keeps the order: with arrivals 4, 7, 9 and an event for 7, i is 1 and 3
      // - 1 - 1 = 1 entry moves down, leaving 4, 9.
      std::memmove(&delivery.Arrivals[i], &delivery.Arrivals[i + 1],
                   (delivery.ArrivalCount - i - 1) * sizeof(ZAV_CHANGE_ENTRY));
      --delivery.ArrivalCount;
      wasArrival = true;
    }
    if (!wasArrival) {
      if (delivery.EventCount < ZAV_CHANGE_MAX_ENTRIES) {
        delivery.Events[delivery.EventCount] = ZAV_CHANGE_ENTRY{code, number};
        ++delivery.EventCount;
      } else {
        delivery.KindBits |= 1u << board->BusKind;  // dropped: the server still enumerates
      }
    }
  }
  KeReleaseSpinLock(&g_Ulon->ChangeLock, irql);
  // Uses the copy of the enabled flag taken under the lock. For a board that is not attached the
  // event stays in the record until the next delivery.
  if (enabled && (board->Flags.load() & kFlagAttached)) CompleteNotification();
}

// Only fills the record and does not wake a waiting read; that takes a later CompleteNotification.
// The kind bit is set even when the event list is full, so the reader still learns that something
// changed.
void SetKindBitRecordEvent(TZavDevice* board, bool event) {
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->ChangeLock, &irql);
  ZAV_CHANGE_DELIVERY& delivery = g_Ulon->Change.Delivery;
  if (g_Ulon->Change.Flags & ZAV_CHANGE_FLAG_ENABLED) {
    delivery.KindBits |= 1u << board->BusKind;
    if (event && delivery.EventCount < ZAV_CHANGE_MAX_ENTRIES) {
      delivery.Events[delivery.EventCount] = ZAV_CHANGE_ENTRY{ZAV_CHANGE_EVENT_REMOVE_REQUESTED,
                                                              static_cast<uint32_t>(board->BoardNumber)};
      ++delivery.EventCount;
    }
  }
  KeReleaseSpinLock(&g_Ulon->ChangeLock, irql);
}

// ---- interrupt records ----
namespace {

// Runs at interrupt level with the record's own InterruptLock held by the kernel. That lock is not
// g_Ulon->InterruptLock, which guards taking and cancelling waits at a lower level.
BOOLEAN RecordService(PKINTERRUPT, PVOID context) {
  auto* record = static_cast<TZavInterruptRecord*>(context);
  // Counts every call, also those caused by other devices on a shared line; Claimed counts just
  // the ones a board here owned up to.
  ++record->ServiceCalls;
  bool pending = false;
  for (TZavDevicePci* board = record->Boards; board && !pending; board = board->NextOnRecord) {
    pending = board->InterruptPending();
  }
  // Returning FALSE lets the kernel ask the next handler on the shared line.
  if (!pending) return FALSE;
  // One pending board is enough to clear the enable bit on every board of the record. It is set
  // again by the next InterruptWaitWrite.
  for (TZavDevicePci* board = record->Boards; board; board = board->NextOnRecord) {
    board->ClearInterruptBits(kInterruptEnable);
  }
  ++record->Claimed;
  // A request cannot be completed at this level, so the DPC does it. WaitsCompleted is counted
  // here already, so a wait cancelled before RecordDeferred runs is included.
  if (record->PendingWait.load()) {
    ++record->WaitsCompleted;
    KeInsertQueueDpc(&record->Dpc, nullptr, nullptr);
  }
  return TRUE;
}

void RecordDeferred(KDPC*, PVOID context, PVOID, PVOID) {
  auto* record = static_cast<TZavInterruptRecord*>(context);
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->InterruptLock, &irql);
  // The wait may have been cancelled since the DPC was queued; the exchange then yields null and
  // nothing is completed. Whoever takes the pointer out of PendingWait is the one to deal with it.
  PIRP irp = record->PendingWait.exchange(nullptr);
  if (irp && !IoSetCancelRoutine(irp, nullptr)) irp = nullptr;  // its cancel routine completes it
  KeReleaseSpinLock(&g_Ulon->InterruptLock, irql);
  if (irp) CompleteIrp(irp, STATUS_SUCCESS, 0);
}

void WaitCancelled(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KIRQL irql, listIrql;
  // RecordLock is taken outside InterruptLock, as in the other functions that need both; the
  // reverse order could deadlock. Holding it also keeps the records from being deleted during the
  // search.
  KeAcquireSpinLock(&g_Ulon->RecordLock, &listIrql);
  KeAcquireSpinLock(&g_Ulon->InterruptLock, &irql);
  for (ULONG i = 0; i < g_Ulon->RecordCount; ++i) {
    // The request does not say which record it waited on, so all are tried. `expected` is set anew
    // each time because a failed exchange overwrites it with the value it found.
    PIRP expected = irp;
    g_Ulon->Records[i]->PendingWait.compare_exchange_strong(expected, nullptr);
  }
  KeReleaseSpinLock(&g_Ulon->InterruptLock, irql);
  KeReleaseSpinLock(&g_Ulon->RecordLock, listIrql);
  CompleteIrp(irp, STATUS_CANCELLED, 0);
}

struct TRecordBits {
  TZavInterruptRecord* Record;
  ULONG Mask;
  bool Set;
};

// Runs through KeSynchronizeExecution, so RecordService cannot touch the same boards' bits halfway
// through the change.
BOOLEAN ChangeRecordBits(PVOID context) {
  auto* change = static_cast<TRecordBits*>(context);
  for (TZavDevicePci* board = change->Record->Boards; board; board = board->NextOnRecord) {
    if (change->Set) board->SetInterruptBits(change->Mask);
    else board->ClearInterruptBits(change->Mask);
  }
  return TRUE;
}

struct TRecordJoin {
  TZavInterruptRecord* Record;
  TZavDevicePci* Board;
};

// RecordService walks this list without RecordLock, so the links may change only while the
// interrupt is held off. Holding RecordLock alone is not enough.
BOOLEAN JoinInSync(PVOID context) {
  auto* join = static_cast<TRecordJoin*>(context);
  TZavDevicePci** link = &join->Record->Boards;
  while (*link) link = &(*link)->NextOnRecord;
  *link = join->Board;
  // Ends the list at the new board; a link left from an earlier record would otherwise pull
  // foreign boards into this one.
  join->Board->NextOnRecord = nullptr;
  ++join->Record->BoardCount;
  return TRUE;
}

BOOLEAN LeaveInSync(PVOID context) {
  auto* join = static_cast<TRecordJoin*>(context);
  // The bits are cleared in the same step as the unlinking, because once the board is off the list
  // RecordService no longer checks it or answers for its interrupts.
  join->Board->ClearInterruptBits(kMaskBits);
  TZavDevicePci** link = &join->Record->Boards;
  while (*link && *link != join->Board) link = &(*link)->NextOnRecord;
  if (*link) {
    *link = join->Board->NextOnRecord;
    --join->Record->BoardCount;
  }
  join->Board->NextOnRecord = nullptr;
  return TRUE;
}

}  // namespace

// The parameters can live on the stack, since KeSynchronizeExecution returns only after the
// routine has run. The caller must make sure that the record is not deleted meanwhile, as
// InterruptWaitWrite does with RecordLock.
void SetRecordBits(TZavInterruptRecord* record, ULONG mask, bool set) {
  TRecordBits change{record, mask, set};
  KeSynchronizeExecution(record->Interrupt, ChangeRecordBits, &change);
}

NTSTATUS AttachToRecord(TZavDevicePci* board) {
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->RecordLock, &irql);
  TZavInterruptRecord* record = nullptr;
  // Boards on the same bus with the same raw level share one record: two boards on bus 2 with
  // level 17 end up together, a third with level 18 gets its own.
  for (ULONG i = 0; i < g_Ulon->RecordCount && !record; ++i) {
    TZavInterruptRecord* candidate = g_Ulon->Records[i];
    if (candidate->InterfaceType == PCIBus && candidate->BusNumber == board->BusNumber &&
        candidate->RawLevel == board->RawLevel) {
      record = candidate;
    }
  }
  if (!record) {
    // More interrupts than records are refused, not written past the array.
    if (g_Ulon->RecordCount >= ZAV_INTERRUPT_RECORD_MAX) {
      KeReleaseSpinLock(&g_Ulon->RecordLock, irql);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    record = new (std::nothrow) TZavInterruptRecord{};
    if (!record) {
      KeReleaseSpinLock(&g_Ulon->RecordLock, irql);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    record->InterfaceType = PCIBus;
    record->BusNumber = board->BusNumber;
    // The device number sits in the upper half of the address: 0x00030001 gives 3.
    record->DeviceNumber = static_cast<LONG>(board->BusAddress >> 16);
    record->RawLevel = board->RawLevel;
    record->RawVector = board->RawVector;
    record->Level = board->Level;
    record->Vector = board->Vector;
    record->Affinity = board->Affinity;
    record->CreatedAt = TickCount();
    // The lock and the DPC have to be ready before the interrupt is connected, because
    // RecordService may be called from that moment on.
    KeInitializeSpinLock(&record->InterruptLock);
    KeInitializeDpc(&record->Dpc, RecordDeferred, record);
    NTSTATUS status = IoConnectInterrupt(&record->Interrupt, RecordService, record, &record->InterruptLock,
                                         record->Vector, record->Level, g_Ulon->SynchronizeLevel, LevelSensitive,
                                         TRUE, record->Affinity, FALSE);
    if (!NT_SUCCESS(status)) {
      KeReleaseSpinLock(&g_Ulon->RecordLock, irql);
      delete record;
      return status;
    }
    // Given out only once the interrupt is connected. Keys count upwards instead of reusing array
    // positions, so the key of a deleted record does not lead to a later one.
    record->Key = ++g_Ulon->NextRecordKey;
    g_Ulon->Records[g_Ulon->RecordCount++] = record;
  }
  // A board mapped again joins its record once.
  bool member = false;
  for (TZavDevicePci* entry = record->Boards; entry && !member; entry = entry->NextOnRecord) member = entry == board;
  if (!member) {
    TRecordJoin join{record, board};
    KeSynchronizeExecution(record->Interrupt, JoinInSync, &join);
  }
  board->InterruptRecord = record;
  KeReleaseSpinLock(&g_Ulon->RecordLock, irql);
  return STATUS_SUCCESS;
}

// Takes a board off its record and, when it was the last one, takes the record apart. For a board
// that is on no record it only clears the pointer, so it may be called more than once.
void DetachFromRecord(TZavDevicePci* board) {
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->RecordLock, &irql);
  TZavInterruptRecord* record = board->InterruptRecord;
  bool member = false;
  for (TZavDevicePci* entry = record ? record->Boards : nullptr; entry && !member; entry = entry->NextOnRecord) {
    member = entry == board;
  }
  if (!member) {
    board->InterruptRecord = nullptr;
    KeReleaseSpinLock(&g_Ulon->RecordLock, irql);
    return;
  }
  TRecordJoin join{record, board};
  KeSynchronizeExecution(record->Interrupt, LeaveInSync, &join);
  board->InterruptRecord = nullptr;
  PIRP wait = nullptr;
  bool freed = record->BoardCount == 0;
  if (freed) {
    for (ULONG i = 0; i < g_Ulon->RecordCount; ++i) {
      if (g_Ulon->Records[i] != record) continue;
      // The last record fills the gap, so the array stays dense: removing B from A, B, C, D gives
      // A, D, C. Positions are therefore not stable, which is why clients use keys.
      g_Ulon->Records[i] = g_Ulon->Records[--g_Ulon->RecordCount];
      g_Ulon->Records[g_Ulon->RecordCount] = nullptr;
      break;
    }
    // A record that goes ends the wait on it.
    KIRQL waitIrql;
    KeAcquireSpinLock(&g_Ulon->InterruptLock, &waitIrql);
    wait = record->PendingWait.exchange(nullptr);
    if (wait && !IoSetCancelRoutine(wait, nullptr)) wait = nullptr;
    KeReleaseSpinLock(&g_Ulon->InterruptLock, waitIrql);
  }
  KeReleaseSpinLock(&g_Ulon->RecordLock, irql);
  // Other boards still depend on the record and its interrupt.
  if (!freed) return;
  // The order matters: once disconnected, RecordService can queue no further DPC; then a queued
  // one is removed and a running one is waited for. Deleting the record any earlier would leave
  // RecordDeferred working on freed memory.
  IoDisconnectInterrupt(record->Interrupt);
  KeRemoveQueueDpc(&record->Dpc);
  KeFlushQueuedDpcs();
  if (wait) CompleteIrp(wait, STATUS_CANCELLED, 0);
  delete record;
}

void CancelInterruptWaits() {
  // One place per record is enough, because a record holds at most one wait and AttachToRecord
  // keeps the number of records to this limit.
  PIRP waits[ZAV_INTERRUPT_RECORD_MAX];
  ULONG count = 0;
  KIRQL irql, listIrql;
  KeAcquireSpinLock(&g_Ulon->RecordLock, &listIrql);
  KeAcquireSpinLock(&g_Ulon->InterruptLock, &irql);
  for (ULONG i = 0; i < g_Ulon->RecordCount; ++i) {
    PIRP irp = g_Ulon->Records[i]->PendingWait.exchange(nullptr);
    // Requests whose cancel routine has already started are left out; WaitCancelled completes
    // those.
    if (irp && IoSetCancelRoutine(irp, nullptr)) waits[count++] = irp;
  }
  KeReleaseSpinLock(&g_Ulon->InterruptLock, irql);
  KeReleaseSpinLock(&g_Ulon->RecordLock, listIrql);
  for (ULONG i = 0; i < count; ++i) CompleteIrp(waits[i], STATUS_CANCELLED, 0);
}

// Leaves the request waiting for the next interrupt of the record with this key. A record takes
// one wait at a time, and a second is refused rather than replacing the first. Every path either
// completes the request or leaves it pending.
NTSTATUS InterruptWaitWrite(PIRP irp, uint64_t key) {
  KIRQL listIrql;
  KeAcquireSpinLock(&g_Ulon->RecordLock, &listIrql);
  TZavInterruptRecord* record = nullptr;
  for (ULONG i = 0; i < g_Ulon->RecordCount && !record; ++i) {
    if (g_Ulon->Records[i]->Key == key) record = g_Ulon->Records[i];
  }
  // Keys are ids the driver issued; anything else names no record.
  if (!record) {
    KeReleaseSpinLock(&g_Ulon->RecordLock, listIrql);
    return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  }
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->InterruptLock, &irql);
  if (record->PendingWait.load()) {
    KeReleaseSpinLock(&g_Ulon->InterruptLock, irql);
    KeReleaseSpinLock(&g_Ulon->RecordLock, listIrql);
    return CompleteIrp(irp, STATUS_INVALID_DEVICE_STATE, 0);
  }
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, WaitCancelled);
  // Same handling of an early cancel as in ChangeNotifyRead; a cancel routine already running
  // waits for RecordLock and finds the request once it is stored.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
    KeReleaseSpinLock(&g_Ulon->InterruptLock, irql);
    KeReleaseSpinLock(&g_Ulon->RecordLock, listIrql);
    CompleteIrp(irp, STATUS_CANCELLED, 0);
    return STATUS_PENDING;
  }
  // Stored before the interrupts are enabled below. The other way round, an interrupt could
  // arrive, find no wait and clear the enable bit again, and the request would then wait for an
  // interrupt that is switched off.
  record->PendingWait.store(irp);
  KeReleaseSpinLock(&g_Ulon->InterruptLock, irql);
  // The request may already be completed or cancelled by now, so it is not touched again.
  // RecordLock is still held to keep the record alive for this call.
  SetRecordBits(record, kInterruptEnable, true);
  KeReleaseSpinLock(&g_Ulon->RecordLock, listIrql);
  return STATUS_PENDING;
}

struct TEntryFill {
  uint8_t* Entry;
  TZavInterruptRecord* Record;
};

// The counters are read synchronised with the interrupt that counts them.
static BOOLEAN FillEntryInSync(PVOID context) {
  auto* fill = static_cast<TEntryFill*>(context);
  TZavInterruptRecord* record = fill->Record;
  // Filled locally and copied as a whole, since the place in the caller's buffer need not be
  // aligned for 64-bit fields. Created and Taken are both ticks, and their difference is the
  // record's age.
  ZAV_INTERRUPT_STATISTICS_ENTRY out{};
  out.RawLevel = record->RawLevel;
  out.BoardCount = static_cast<uint32_t>(record->BoardCount);
  out.Created = record->CreatedAt;
  out.Taken = TickCount();
  out.Claimed = record->Claimed;
  out.ServiceCalls = record->ServiceCalls;
  out.WaitsCompleted = record->WaitsCompleted;
  std::memcpy(fill->Entry, &out, sizeof out);
  return TRUE;
}

// Layout: entry count at 0, tick increment at 4, entries from 8 on. The buffer must hold a full
// ZAV_INTERRUPT_STATISTICS; entries not used stay zero. With `only` given, that record alone is
// reported, in the first entry.
void FillStatistics(uint8_t* buffer, TZavInterruptRecord* only) {
  std::memset(buffer, 0, sizeof(ZAV_INTERRUPT_STATISTICS));
  uint32_t increment = KeQueryTimeIncrement();
  std::memcpy(buffer + 4, &increment, 4);
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->RecordLock, &irql);
  uint32_t count = 0;
  for (ULONG i = 0; i < g_Ulon->RecordCount && count < ZAV_STATISTICS_ENTRIES; ++i) {
    TZavInterruptRecord* record = g_Ulon->Records[i];
    if (only && record != only) continue;
    // Entries are 48 bytes apart, so the third one (count 2) starts at 8 + 96 = 104.
    TEntryFill fill{buffer + 8 + 48 * count, record};
    KeSynchronizeExecution(record->Interrupt, FillEntryInSync, &fill);
    ++count;
  }
  KeReleaseSpinLock(&g_Ulon->RecordLock, irql);
  std::memcpy(buffer, &count, 4);
}

// ---- page locks ----
static NTSTATUS UserPagesLock(PIRP irp, uint8_t* buffer, ULONG length) {
  if (!buffer || length < ZAV_USER_PAGES_HEADER_SIZE) return STATUS_BUFFER_TOO_SMALL;
  if (!RequestPrivileged(irp)) return STATUS_ACCESS_DENIED;
  uint64_t start;
  uint32_t bytes, pagesAsked;
  std::memcpy(&start, buffer + 8, 8);
  std::memcpy(&bytes, buffer + 16, 4);
  std::memcpy(&pagesAsked, buffer + 20, 4);
  // The pages the range spans, whatever the record says; each needs its slot.
  ULONG pages = bytes ? ADDRESS_AND_SIZE_TO_SPAN_PAGES(start, bytes) : 0;
  // The larger of the two counts decides: a range spanning 2 pages with 1 asked for needs 2 slots,
  // that is 16 bytes after the header. The 64-bit sum below keeps a huge count from wrapping past
  // the check.
  uint64_t room = pagesAsked > pages ? pagesAsked : pages;
  if (length < ZAV_USER_PAGES_HEADER_SIZE + 8ull * room) return STATUS_BUFFER_TOO_SMALL;
  // Only this driver's host buffers are pages a board may be pointed at.
  if (!pages || !HostMemoryOfDriver(start, bytes)) return STATUS_ACCESS_VIOLATION;
  PMDL mdl = IoAllocateMdl(reinterpret_cast<PVOID>(start), bytes, FALSE, FALSE, nullptr);
  if (!mdl) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = MmProbeAndLockPages(mdl, UserMode, IoModifyAccess);
  if (!NT_SUCCESS(status)) {
    IoFreeMdl(mdl);
    std::memset(buffer, 0, 8);
    return STATUS_ACCESS_VIOLATION;
  }
  uint64_t handle = 0;
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->PageLockLock, &irql);
  for (auto& slot : g_Ulon->PageLocks) {
    // A zero handle marks a free slot, so the handle counter is raised before it is used.
    if (slot.Handle) continue;
    slot.Handle = handle = ++g_Ulon->NextLockHandle;
    slot.Mdl = mdl;
    slot.Owner = IoGetCurrentIrpStackLocation(irp)->FileObject;
    break;
  }
  KeReleaseSpinLock(&g_Ulon->PageLockLock, irql);
  // No slot was free. The lock on the pages is undone before the MDL that describes them is freed.
  if (!handle) {
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PPFN_NUMBER frames = MmGetMdlPfnArray(mdl);
  std::memcpy(buffer, &handle, 8);
  std::memcpy(buffer + 20, &pages, 4);
  for (ULONG i = 0; i < pages; ++i) {
    // A frame number becomes the address of the page's start: frame 0x12345 gives 0x12345000. The
    // offset of the range within its first page is not added.
    uint64_t physical = static_cast<uint64_t>(frames[i]) << PAGE_SHIFT;
    std::memcpy(buffer + ZAV_USER_PAGES_HEADER_SIZE + 8 * i, &physical, 8);
  }
  return STATUS_SUCCESS;
}

static NTSTATUS UserPagesUnlock(uint8_t* buffer, ULONG length) {
  if (!buffer || length < 8) return STATUS_BUFFER_TOO_SMALL;
  uint64_t handle;
  std::memcpy(&handle, buffer, 8);
  PMDL mdl = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->PageLockLock, &irql);
  for (auto& slot : g_Ulon->PageLocks) {
    // Zero would match the free slots, so it is refused for every slot and ends as an invalid
    // parameter.
    if (!handle || slot.Handle != handle) continue;
    mdl = slot.Mdl;
    // Emptied under the lock, so of two requests with the same handle only one gets the MDL and
    // the pages are unlocked once.
    slot = TZavPageLock{};
    break;
  }
  KeReleaseSpinLock(&g_Ulon->PageLockLock, irql);
  // Lock handles are ids the driver issued, never addresses.
  if (!mdl) return STATUS_INVALID_PARAMETER;
  std::memset(buffer, 0, 8);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  return STATUS_SUCCESS;
}

// Ends the page locks a file object still holds, by the owner that UserPagesLock stored. The slots
// are emptied under the lock, so an unlock by handle running alongside finds nothing left to
// release.
void UnlockPagesOfFile(PFILE_OBJECT file) {
  PMDL gone[ZAV_INTERRUPT_RECORD_MAX];
  ULONG count = 0;
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->PageLockLock, &irql);
  for (auto& slot : g_Ulon->PageLocks) {
    if (!slot.Handle || slot.Owner != file) continue;
    gone[count++] = slot.Mdl;
    slot = TZavPageLock{};
  }
  KeReleaseSpinLock(&g_Ulon->PageLockLock, irql);
  for (ULONG i = 0; i < count; ++i) {
    MmUnlockPages(gone[i]);
    IoFreeMdl(gone[i]);
  }
}

void EndWaitsAndDetachBoards() {
  CancelInterruptWaits();
  CancelNotification();
  // Walks by position and so counts on Detach leaving the board in the list; if it were unlinked
  // there, the next board would move up and be skipped.
  for (ULONG i = 0;; ++i) {
    TZavDevice* board = PciBoardAt(i);
    if (!board) break;
    board->Detach();
  }
}

// ---- PCI boards by key ----
TZavDevicePci* PciBoardByKey(uint32_t key) {
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->ListLock, &irql);
  TZavDevice* found = nullptr;
  // A non-null result comes with a hold on the board's RemoveLock, which the caller must release.
  // The hold is taken while ListLock still keeps the board listed; null means either an unknown
  // key or a board that refuses the hold.
  for (TZavDevice* board = g_Ulon->PciBoards.Head; board && !found; board = board->Next) {
    if (static_cast<TZavDevicePci*>(board)->Key() == key) found = board;
  }
  // The board stays while the operation runs on it.
  if (found && !NT_SUCCESS(found->RemoveLock.Acquire())) found = nullptr;
  KeReleaseSpinLock(&g_Ulon->ListLock, irql);
  return static_cast<TZavDevicePci*>(found);
}

// ---- control device ----
TZavDeviceLegacyIo::TZavDeviceLegacyIo(PDEVICE_OBJECT device) : TZavDevice(device, nullptr, -1, kBusKindControl) {}

// HostMemoryOfDriver reaches the control device's own host buffers through this pointer.
void TZavDeviceLegacyIo::AddToBoardList() { g_Ulon->ControlDevice = Device; }
void TZavDeviceLegacyIo::RemoveFromBoardList() {}
// The control device has to outlast the boards, so their total must be zero as well as its own
// open count.
bool TZavDeviceLegacyIo::CanRemove() { return g_Ulon->BoardTotal.load() == 0 && OpenCount.load() == 0; }
bool TZavDeviceLegacyIo::CanPowerDown() { return true; }

// Hands the request to a work item as the base version does, but holds no queue, suspends nothing
// and leaves the powered count alone, as there is no board behind this device.
NTSTATUS TZavDeviceLegacyIo::PowerDown(PIRP irp, IO_WORKITEM_ROUTINE* work, BOOLEAN flag) {
  auto* context = static_cast<TPowerWork*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(TPowerWork), ULONK_POOL_TAG));
  PIO_WORKITEM item = context ? IoAllocateWorkItem(Device) : nullptr;
  if (!item) {
    if (context) ExFreePoolWithTag(context, ULONK_POOL_TAG);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *context = TPowerWork{this, irp, flag, item};
  IoMarkIrpPending(irp);
  IoQueueWorkItem(item, work, DelayedWorkQueue, context);
  return STATUS_PENDING;
}

void TZavDeviceLegacyIo::PowerDownWork(BOOLEAN) {}

void TZavDeviceLegacyIo::FileClose(PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (--OpenCount != 0) {
    // Views the file's process asked for go with it.
    for (ULONG i = 0;; ++i) {
      auto* board = static_cast<TZavDevicePci*>(PciBoardAt(i));
      if (!board) break;
      PFILE_OBJECT expected = file;
      // Only boards mapped through this file are detached, and the exchange lets one closer win. A
      // null file is ruled out because it would match boards without an owner; `expected` is
      // renewed each round since a failed exchange overwrites it.
      if (file && board->MapOwner.compare_exchange_strong(expected, nullptr)) board->Detach();
    }
    return;
  }
  // The last handle ends every wait and gives the boards' windows back.
  EndWaitsAndDetachBoards();
}

// `exact` chooses the byte count reported: for a buffer of 16 bytes it is 4 when true and 16 when
// false. Four bytes are written either way.
static NTSTATUS CompleteU32(PIRP irp, uint8_t* buffer, ULONG length, uint32_t value, bool exact) {
  if (!buffer || length < 4) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
  std::memcpy(buffer, &value, 4);
  return CompleteIrp(irp, STATUS_SUCCESS, exact ? 4 : length);
}

struct TCountAccess {
  TZavInterruptRecord* Record;
  uint8_t* Buffer;
  ULONG Length;
  bool Set;
};

// Runs in step with the interrupt that raises Claimed. Setting takes 32 bits and clears the upper
// half; reading into a short buffer copies the lower half, so 0x100000005 reads as 5. CountAccess
// has checked that at least 4 bytes are there.
static BOOLEAN CountInSync(PVOID context) {
  auto* access = static_cast<TCountAccess*>(context);
  if (access->Set) {
    uint32_t value;
    std::memcpy(&value, access->Buffer, 4);
    access->Record->Claimed = value;
  } else {
    uint64_t value = access->Record->Claimed;
    std::memcpy(access->Buffer, &value, access->Length < 8 ? 4 : 8);
  }
  return TRUE;
}

// The count of the board's record: 32 bits for a buffer under 8 bytes.
static NTSTATUS CountAccess(PIRP irp, TZavDevicePci* board, uint8_t* buffer, ULONG length, bool set) {
  if (!buffer || length < 4) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
  KIRQL irql;
  // Held until the count has been accessed, since DetachFromRecord needs this lock to clear the
  // pointer and delete the record.
  KeAcquireSpinLock(&g_Ulon->RecordLock, &irql);
  TZavInterruptRecord* record = board->InterruptRecord;
  if (record) {
    TCountAccess access{record, buffer, length, set};
    KeSynchronizeExecution(record->Interrupt, CountInSync, &access);
  }
  KeReleaseSpinLock(&g_Ulon->RecordLock, irql);
  // A board outside any record has no count.
  if (!record) return CompleteIrp(irp, STATUS_INVALID_DEVICE_STATE, 0);
  return CompleteIrp(irp, STATUS_SUCCESS, set ? length : (length < 8 ? 4 : 8));
}

NTSTATUS BoardCountGet(PIRP irp, TZavDevicePci* board, uint8_t* buffer, ULONG length) {
  return CountAccess(irp, board, buffer, length, false);
}
NTSTATUS BoardCountSet(PIRP irp, TZavDevicePci* board, uint8_t* buffer, ULONG length) {
  return CountAccess(irp, board, buffer, length, true);
}

// The byte offset is not a position but a command: one part selects the operation, the other
// carries its argument, such as a board key or a version. The buffer is for the answer, and for
// page locks it carries the input too.
NTSTATUS TZavDeviceLegacyIo::Read(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  uint64_t offset = static_cast<uint64_t>(stack->Parameters.Read.ByteOffset.QuadPart);
  ULONG length = stack->Parameters.Read.Length;
  uint8_t* buffer = IrpBuffer(irp);
  switch (ZAV_OP_OF(offset)) {
    case ZAV_OP_INTERRUPT_WAIT_CANCEL:
      CancelInterruptWaits();
      return CompleteIrp(irp, STATUS_SUCCESS, 0);
    case ZAV_OP_INTERRUPT_COUNT_GET:
    case ZAV_OP_PCI_CONFIG_READ: {
      TZavDevicePci* board = PciBoardByKey(ZAV_OP_ARGUMENT(offset));
      if (!board) return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE, 0);
      NTSTATUS status = ZAV_OP_OF(offset) == ZAV_OP_INTERRUPT_COUNT_GET ? BoardCountGet(irp, board, buffer, length)
                                                                        : board->ConfigRead(irp, length);
      board->RemoveLock.Release();
      return status;
    }
    case ZAV_OP_VERSION_CHECK:
      // A mismatch is not an error: the request succeeds and the value is 0 instead of 1.
      return CompleteU32(irp, buffer, length, ZAV_OP_ARGUMENT(offset) == ULONK_VERSION ? 1u : 0u, false);
    case ZAV_OP_DRIVER_VERSION_GET:
      return CompleteU32(irp, buffer, length, ULONK_VERSION, false);
    case ZAV_OP_PCI_BOARD_TABLE: {
      KIRQL irql;
      KeAcquireSpinLock(&g_Ulon->ListLock, &irql);
      // Counted and copied under one hold of ListLock, so the size check fits the boards written.
      // With no boards an empty buffer is accepted and zero bytes are reported.
      ULONG count = static_cast<ULONG>(g_Ulon->PciBoards.Count.load());
      if (length < sizeof(ZAV_PCI_BOARD_ENTRY) * count || (count && !buffer)) {
        KeReleaseSpinLock(&g_Ulon->ListLock, irql);
        return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
      }
      ULONG written = 0;
      for (TZavDevice* board = g_Ulon->PciBoards.Head; board && written < count; board = board->Next) {
        static_cast<TZavDevicePci*>(board)->FillMapRecord(buffer + written * sizeof(ZAV_PCI_BOARD_ENTRY), false);
        ++written;
      }
      KeReleaseSpinLock(&g_Ulon->ListLock, irql);
      return CompleteIrp(irp, STATUS_SUCCESS, written * sizeof(ZAV_PCI_BOARD_ENTRY));
    }
    case ZAV_OP_USER_PAGES_LOCK: {
      NTSTATUS status = UserPagesLock(irp, buffer, length);
      return CompleteIrp(irp, status, 0);
    }
    case ZAV_OP_USER_PAGES_UNLOCK:
      return CompleteIrp(irp, UserPagesUnlock(buffer, length), 0);
    case ZAV_OP_PCI_BOARD_COUNT_GET:
      return CompleteU32(irp, buffer, length, static_cast<uint32_t>(g_Ulon->PciBoards.Count.load()), true);
    case ZAV_OP_CHANGE_FLAGS_GET: {
      KIRQL irql;
      KeAcquireSpinLock(&g_Ulon->ChangeLock, &irql);
      uint32_t flags = g_Ulon->Change.Flags;
      KeReleaseSpinLock(&g_Ulon->ChangeLock, irql);
      return CompleteU32(irp, buffer, length, flags, true);
    }
    case ZAV_OP_INTERRUPT_STATISTICS:
      if (!buffer || length < sizeof(ZAV_INTERRUPT_STATISTICS)) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
      FillStatistics(buffer, nullptr);
      return CompleteIrp(irp, STATUS_SUCCESS, length);
    case ZAV_OP_CHANGE_NOTIFY:
      // The one read here that may stay pending; it completes or keeps the request itself.
      return ChangeNotifyRead(irp, length);
    case ZAV_OP_CHANGE_COUNTER_GET: {
      KIRQL irql;
      KeAcquireSpinLock(&g_Ulon->ChangeLock, &irql);
      uint32_t counter = g_Ulon->Change.SleepCounter;
      KeReleaseSpinLock(&g_Ulon->ChangeLock, irql);
      return CompleteU32(irp, buffer, length, counter, true);
    }
    default:
      return CompleteIrp(irp, STATUS_NOT_SUPPORTED, 0);
  }
}

// Uses the same offset encoding as Read. Waiting for interrupts, mapping and resetting boards also
// require a privileged caller.
NTSTATUS TZavDeviceLegacyIo::Write(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  uint64_t offset = static_cast<uint64_t>(stack->Parameters.Write.ByteOffset.QuadPart);
  ULONG length = stack->Parameters.Write.Length;
  uint8_t* buffer = IrpBuffer(irp);
  switch (ZAV_OP_OF(offset)) {
    case ZAV_OP_INTERRUPT_WAIT: {
      if (!buffer || length < 8) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
      if (!RequestPrivileged(irp)) return CompleteIrp(irp, STATUS_ACCESS_DENIED, 0);
      uint64_t key;
      // This is the key of an interrupt record, not the board key that the count, reset and
      // configuration operations take from the offset.
      std::memcpy(&key, buffer, 8);
      return InterruptWaitWrite(irp, key);
    }
    case ZAV_OP_BOARD_MAP: {
      if (!buffer || length < ZAV_BOARD_MAP_HEADER_SIZE) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
      if (!RequestPrivileged(irp)) return CompleteIrp(irp, STATUS_ACCESS_DENIED, 0);
      uint32_t count;
      std::memcpy(&count, buffer + 4, 4);
      if (count < 1 || count > ZAV_BOARD_MAP_MAX) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
      // The positions must lie inside the caller's data.
      if (length < ZAV_BOARD_MAP_HEADER_SIZE + 4ull * count) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
      NTSTATUS status = STATUS_SUCCESS;
      // Stops at the first position that fails and reports its status; boards mapped earlier in
      // the same request stay mapped.
      for (uint32_t i = 0; i < count && NT_SUCCESS(status); ++i) {
        uint32_t position;
        std::memcpy(&position, buffer + ZAV_BOARD_MAP_HEADER_SIZE + 4 * i, 4);
        // Only the low 16 bits name the board, so 0x10002 means position 2 in the list.
        auto* board = static_cast<TZavDevicePci*>(PciBoardAt(position & 0xFFFF));
        if (!board) {
          status = STATUS_NO_SUCH_DEVICE;
        } else if (board->Flags.fetch_or(kFlagMapped) & kFlagMapped) {
          // fetch_or sets the flag and returns the old value in one step, so of two requests for
          // one board only the first goes on to map it.
          status = STATUS_UNSUCCESSFUL;
        } else if (!NT_SUCCESS(board->MapWindows())) {
          // Taken back so that a later attempt is not turned away as already mapped.
          board->Flags &= ~kFlagMapped;
          status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
          // Lets FileClose detach the board when this file goes while other handles remain open.
          board->MapOwner = stack->FileObject;
        }
      }
      return CompleteIrp(irp, status, 0);
    }
    case ZAV_OP_BOARD_UNMAP:
      for (ULONG i = 0;; ++i) {
        auto* board = static_cast<TZavDevicePci*>(PciBoardAt(i));
        if (!board) break;
        if (board->Flags.load() & kFlagMapped) {
          // The windows go before the flag: with the flag cleared first, another request could map
          // the board while its old windows were still being taken down.
          board->UnmapWindows();
          board->Flags &= ~kFlagMapped;
        }
      }
      return CompleteIrp(irp, STATUS_SUCCESS, 0);
    case ZAV_OP_INTERRUPT_COUNT_SET:
    case ZAV_OP_PCI_BOARD_RESET:
    case ZAV_OP_PCI_CONFIG_WRITE: {
      TZavDevicePci* board = PciBoardByKey(ZAV_OP_ARGUMENT(offset));
      if (!board) return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE, 0);
      NTSTATUS status;
      switch (ZAV_OP_OF(offset)) {
        case ZAV_OP_INTERRUPT_COUNT_SET: status = BoardCountSet(irp, board, buffer, length); break;
        case ZAV_OP_PCI_BOARD_RESET:
          if (!RequestPrivileged(irp)) {
            status = CompleteIrp(irp, STATUS_ACCESS_DENIED, 0);
          } else {
            NTSTATUS reset = board->ConditionalReset();
            // A successful reset reports the whole length as written, a failed one nothing.
            status = CompleteIrp(irp, reset, NT_SUCCESS(reset) ? length : 0);
          }
          break;
        // Only the configuration write is left here, since the outer case admits just these three
        // operations.
        default: status = board->ConfigWrite(irp, length); break;
      }
      // Gives back the hold from PciBoardByKey, after the last use of the board.
      board->RemoveLock.Release();
      return status;
    }
    default:
      return CompleteIrp(irp, STATUS_NOT_SUPPORTED, 0);
  }
}
