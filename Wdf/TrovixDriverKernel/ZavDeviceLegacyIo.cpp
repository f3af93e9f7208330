// The control device "\Device\IO" ("\\.\ULONK"): driver-wide I/O control codes
// and the file-offset operations of the change record, versions and PCI boards.
#include "Driver.h"
#include "ZavDevicePci.h"

#include <cstring>

// The base kind keeps the control device out of the PCI and USB lists.
TZavDeviceLegacyIo::TZavDeviceLegacyIo() : TZavDevice(-1, kBusKindBase) {}

// Joins no list but publishes its handle for the rest of the driver. Init must have run before, as
// it is what stores Device.
void TZavDeviceLegacyIo::AddToBoardList() { g_Zav->ControlDevice = Device; }

// Boards depend on the control device, so it stays until the last one is gone and its own handles
// are closed.
bool TZavDeviceLegacyIo::CanRemove() { return g_Zav->BoardTotal.load() == 0 && OpenCount.load() == 0; }

// A read request delivers its data through the output buffer. Only 1 byte is demanded here, so
// callers must check the length for their own layout.
static bool ReadAll(WDFREQUEST request, void** buffer, size_t* length) {
  return NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 1, buffer, length));
}

// The counterpart for writes, whose data arrives in the input buffer. The same rule holds: the
// caller checks the length.
static bool WriteAll(WDFREQUEST request, void** buffer, size_t* length) {
  return NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 1, buffer, length));
}

// Completes the request on both paths, so callers just return afterwards.
static void CompleteU32(WDFREQUEST request, size_t length, uint32_t value) {
  void* buffer = nullptr;
  size_t available = 0;
  // These operations take exactly 4 bytes.
  if (length != 4 || !ReadAll(request, &buffer, &available)) {
    WdfRequestCompleteWithInformation(request, STATUS_INVALID_PARAMETER, 0);
    return;
  }
  std::memcpy(buffer, &value, 4);
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 4);
}

static void UserPagesLock(WDFREQUEST request, void* buffer, size_t length);
static void UserPagesUnlock(WDFREQUEST request, void* buffer);

// Each case completes the request itself or passes it to UserPagesLock or UserPagesUnlock, which
// complete it on all their paths.
void TZavDeviceLegacyIo::IoControl(WDFREQUEST request, size_t, size_t, ULONG code) {
  void* input = nullptr;
  void* output = nullptr;
  size_t inputLength = 0;
  size_t outputLength = 0;
  switch (code) {
    case IOCTL_ZAV_QUERY_DRIVER_TYPE: {
      if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 4, &output, &outputLength))) {
        WdfRequestCompleteWithInformation(request, STATUS_BUFFER_TOO_SMALL, 0);
        return;
      }
      uint32_t type = ZAV_DRIVER_TYPE_KERNEL;
      std::memcpy(output, &type, 4);
      WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 4);
      return;
    }
    case IOCTL_ZAV_CHANGE_NOTIFY_ENABLE: {
      NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 1, &input, &inputLength);
      if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(request, status, 0);
        return;
      }
      ChangeLockAcquire();
      // Any nonzero byte starts the delivery counts afresh. This happens in the same hold of the
      // lock as the enabling, so no other holder sees the flag set with the old counts.
      if (*static_cast<UCHAR*>(input)) {
        g_Zav->ChangeRecord->Delivery.KindBits = 0;
        g_Zav->ChangeRecord->Delivery.EventCount = 0;
        g_Zav->ChangeRecord->Delivery.ArrivalCount = 0;
      }
      g_Zav->ChangeRecord->Flags |= ZAV_CHANGE_FLAG_ENABLED;
      ChangeLockRelease();
      WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
      return;
    }
    case IOCTL_ZAV_CHANGE_NOTIFY_DISABLE:
      ChangeLockAcquire();
      // The delivery counts are left as they are, so enabling again with a 0 byte carries on from
      // them.
      g_Zav->ChangeRecord->Flags &= ~ZAV_CHANGE_FLAG_ENABLED;
      ChangeLockRelease();
      WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
      return;
    case IOCTL_ZAV_LOCK_USER_PAGES:
    case IOCTL_ZAV_UNLOCK_USER_PAGES: {
      WdfRequestRetrieveInputBuffer(request, 0, &input, &inputLength);
      WdfRequestRetrieveOutputBuffer(request, 0, &output, &outputLength);
      // The record is read from the output buffer and answered in place, so both lengths must be
      // equal and not 0.
      if (inputLength != outputLength || inputLength == 0) {
        WdfRequestCompleteWithInformation(request, STATUS_INVALID_PARAMETER, 0);
        return;
      }
      if (code == IOCTL_ZAV_UNLOCK_USER_PAGES) {
        if (inputLength < ZAV_USER_PAGES_UNLOCK_SIZE) {
          WdfRequestCompleteWithInformation(request, STATUS_BUFFER_TOO_SMALL, 0);
          return;
        }
        UserPagesUnlock(request, output);
        return;
      }
      // Makes sure the fixed header is there before UserPagesLock copies it; room for the page
      // list is checked there, once the number of pages is known.
      if (inputLength < ZAV_USER_PAGES_HEADER_SIZE) {
        WdfRequestCompleteWithInformation(request, STATUS_BUFFER_TOO_SMALL, 0);
        return;
      }
      if (!RequestPrivileged(request)) {
        WdfRequestCompleteWithInformation(request, STATUS_ACCESS_DENIED, 0);
        return;
      }
      UserPagesLock(request, output, outputLength);
      return;
    }
    default:
      WdfRequestCompleteWithInformation(request, STATUS_INVALID_DEVICE_REQUEST, 0);
      return;
  }
}

// Locks user pages that lie inside one host buffer of a board; the driver
// counts the pages itself, whatever the record says.
static void UserPagesLock(WDFREQUEST request, void* buffer, size_t length) {
  ZAV_USER_PAGES record;
  std::memcpy(&record, buffer, ZAV_USER_PAGES_HEADER_SIZE);
  // Counts pages touched, not bytes divided by the page size: with 4096-byte pages, start 0x1FF0
  // and length 0x20 cross a boundary and give 2. An empty range gives 0 and is refused below.
  ULONG pages = record.Length ? ADDRESS_AND_SIZE_TO_SPAN_PAGES(record.StartAddress, record.Length) : 0;
  // The larger count sets the space required: a PageCount of 5 for a range of 2 pages still
  // demands 40 bytes after the header.
  uint64_t room = record.PageCount > pages ? record.PageCount : pages;
  if (length < ZAV_USER_PAGES_HEADER_SIZE + 8ull * room) {
    WdfRequestCompleteWithInformation(request, STATUS_BUFFER_TOO_SMALL, 0);
    return;
  }
  if (!pages || !HostMemoryOfDriver(record.StartAddress, record.Length)) {
    WdfRequestCompleteWithInformation(request, STATUS_ACCESS_DENIED, 0);
    return;
  }
  PMDL mdl = IoAllocateMdl(reinterpret_cast<PVOID>(record.StartAddress), record.Length, FALSE, FALSE, nullptr);
  // The pages are locked before the spin lock is taken, because pageable user memory cannot be
  // brought in at the IRQL a spin lock runs at. IoModifyAccess asks for both read and write
  // access.
  NTSTATUS status = mdl ? MmProbeAndLockPages(mdl, UserMode, IoModifyAccess) : STATUS_INSUFFICIENT_RESOURCES;
  if (!NT_SUCCESS(status)) {
    if (mdl) IoFreeMdl(mdl);
    WdfRequestCompleteWithInformation(request, status, 0);
    return;
  }
  uint64_t handle = 0;
  WdfSpinLockAcquire(g_Zav->PageLockLock);
  for (auto& slot : g_Zav->PageLocks) {
    // A Handle of 0 marks a free slot, so an issued id must never be 0.
    if (slot.Handle) continue;
    slot.Handle = handle = ++g_Zav->NextLockHandle;
    slot.Mdl = mdl;
    slot.Address = record.StartAddress;
    slot.Length = record.Length;
    break;
  }
  WdfSpinLockRelease(g_Zav->PageLockLock);
  // No slot was free. Nothing else knows about this MDL, so the lock has to be undone here or the
  // pages would stay locked.
  if (!handle) {
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    WdfRequestCompleteWithInformation(request, STATUS_INSUFFICIENT_RESOURCES, 0);
    return;
  }
  PPFN_NUMBER frames = MmGetMdlPfnArray(mdl);
  auto* bytes = static_cast<uint8_t*>(buffer);
  // The answer overwrites the record: the handle at offset 0, the driver's own page count at
  // offset 20, then 8 bytes of physical address for each page after the header.
  std::memcpy(bytes, &handle, 8);
  std::memcpy(bytes + 20, &pages, 4);
  for (ULONG i = 0; i < pages; ++i) {
    // Turns a frame number into an address: with 4096-byte pages, frame 0x12345 becomes
    // 0x12345000. Widening before the shift keeps the high bits of large frame numbers.
    uint64_t physical = static_cast<uint64_t>(frames[i]) << PAGE_SHIFT;
    std::memcpy(bytes + ZAV_USER_PAGES_HEADER_SIZE + 8 * i, &physical, 8);
  }
  // Reports only the pages written, even when the caller's PageCount asked for more room.
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, ZAV_USER_PAGES_HEADER_SIZE + 8ull * pages);
}

static void UserPagesUnlock(WDFREQUEST request, void* buffer) {
  uint64_t handle;
  std::memcpy(&handle, buffer, 8);
  PMDL mdl = nullptr;
  WdfSpinLockAcquire(g_Zav->PageLockLock);
  for (auto& slot : g_Zav->PageLocks) {
    // A handle of 0 would match the first free slot, so it is skipped outright.
    if (!handle || slot.Handle != handle) continue;
    mdl = slot.Mdl;
    // Emptied under the lock, so of two unlocks with the same handle only one gets the MDL, and
    // the pages are unlocked once.
    slot = TZavPageLock{};
    break;
  }
  WdfSpinLockRelease(g_Zav->PageLockLock);
  // Lock handles are ids the driver issued, never addresses.
  if (!mdl) {
    WdfRequestCompleteWithInformation(request, STATUS_INVALID_PARAMETER, 0);
    return;
  }
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  // Hands the handle back as 0, so the caller's record no longer names a lock.
  std::memset(buffer, 0, 8);
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, ZAV_USER_PAGES_UNLOCK_SIZE);
}

// Drops the locks whose start address lies in the given range, or every lock when length is 0.
// Slots are emptied under the spin lock and their MDLs collected, and the unlocking follows once
// it is released.
void PageLocksRelease(uint64_t address, uint64_t length) {
  PMDL released[ZAV_INTERRUPT_RECORD_MAX];
  ULONG count = 0;
  WdfSpinLockAcquire(g_Zav->PageLockLock);
  for (auto& slot : g_Zav->PageLocks) {
    if (!slot.Handle) continue;
    // Subtracting avoids the overflow that address plus length could have. For address 0x10000 and
    // length 0x2000, a lock at 0x11000 is 0x1000 in and matches, while one at 0x12000 does not.
    bool inside = length == 0 || (slot.Address >= address && slot.Address - address < length);
    if (!inside) continue;
    released[count++] = slot.Mdl;
    slot = TZavPageLock{};
  }
  WdfSpinLockRelease(g_Zav->PageLockLock);
  for (ULONG i = 0; i < count; ++i) {
    MmUnlockPages(released[i]);
    IoFreeMdl(released[i]);
  }
}

// The board count is a snapshot that decides how large the buffer must be, and the list may shrink
// while the table is filled. With no boards the read succeeds with 0 bytes and the buffer is not
// looked at.
static void PciBoardTable(WDFREQUEST request, size_t length) {
  ULONG count = static_cast<ULONG>(g_Zav->PciBoards.Count.load());
  if (count == 0) {
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
    return;
  }
  void* buffer = nullptr;
  size_t available = 0;
  if (length < sizeof(ZAV_PCI_BOARD_ENTRY) * count || !ReadAll(request, &buffer, &available)) {
    WdfRequestCompleteWithInformation(request, STATUS_BUFFER_TOO_SMALL, 0);
    return;
  }
  auto* entries = static_cast<uint8_t*>(buffer);
  ULONG written = 0;
  for (; written < count; ++written) {
    auto* board = static_cast<TZavDevicePci*>(PciBoardAt(written));
    // A board has left since the count was taken, so the table ends here and the completion
    // reports only the entries written.
    if (!board) break;
    board->FillMapRecord(entries + written * sizeof(ZAV_PCI_BOARD_ENTRY), false);
  }
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, written * sizeof(ZAV_PCI_BOARD_ENTRY));
}

// The file offset is a command, not a position: it carries an operation code and, for some codes,
// an argument.
void TZavDeviceLegacyIo::Read(WDFREQUEST request, size_t length) {
  WDF_REQUEST_PARAMETERS parameters;
  WdfRequestGetParameters(request, &parameters);
  uint64_t offset = static_cast<uint64_t>(parameters.Parameters.Read.DeviceOffset);
  switch (ZAV_OP_OF(offset)) {
    case ZAV_OP_VERSION_CHECK:
      // A version mismatch is an answer of 0, not a failed request.
      CompleteU32(request, length, ZAV_OP_ARGUMENT(offset) == ZAV_DRIVER_VERSION ? 1u : 0u);
      return;
    case ZAV_OP_DRIVER_VERSION_GET:
      CompleteU32(request, length, ZAV_DRIVER_VERSION);
      return;
    case ZAV_OP_CHANGE_FLAGS_GET: {
      ChangeLockAcquire();
      // Copied under the change lock, with the request completed after it is released, so the lock
      // is not held across the completion.
      uint32_t flags = g_Zav->ChangeRecord->Flags;
      ChangeLockRelease();
      CompleteU32(request, length, flags);
      return;
    }
    case ZAV_OP_CHANGE_COUNTER_GET: {
      ChangeLockAcquire();
      uint32_t counter = g_Zav->ChangeRecord->SleepCounter;
      ChangeLockRelease();
      CompleteU32(request, length, counter);
      return;
    }
    case ZAV_OP_CHANGE_NOTIFY:
      // The request is handed over together with the duty to complete it, so nothing may touch it
      // here afterwards.
      ChangeNotifyRead(request, length);
      return;
    case ZAV_OP_PCI_BOARD_TABLE:
      PciBoardTable(request, length);
      return;
    case ZAV_OP_INTERRUPT_STATISTICS: {
      void* buffer = nullptr;
      size_t available = 0;
      if (length < sizeof(ZAV_INTERRUPT_STATISTICS) || !ReadAll(request, &buffer, &available)) {
        WdfRequestCompleteWithInformation(request, STATUS_BUFFER_TOO_SMALL, 0);
        return;
      }
      CompleteInterruptStatistics(request, buffer, nullptr);
      return;
    }
    default:
      WdfRequestCompleteWithInformation(request, STATUS_NOT_SUPPORTED, 0);
      return;
  }
}

// Uses the same offset encoding as Read, with operands in the written data. Each case checks
// length before reading its operands.
void TZavDeviceLegacyIo::Write(WDFREQUEST request, size_t length) {
  WDF_REQUEST_PARAMETERS parameters;
  WdfRequestGetParameters(request, &parameters);
  uint64_t offset = static_cast<uint64_t>(parameters.Parameters.Write.DeviceOffset);
  void* buffer = nullptr;
  size_t available = 0;
  switch (ZAV_OP_OF(offset)) {
    case ZAV_OP_INTERRUPT_WAIT: {
      if (length < 8 || !WriteAll(request, &buffer, &available)) {
        WdfRequestCompleteWithInformation(request, STATUS_BUFFER_TOO_SMALL, 0);
        return;
      }
      if (!RequestPrivileged(request)) {
        WdfRequestCompleteWithInformation(request, STATUS_ACCESS_DENIED, 0);
        return;
      }
      // Interrupt keys are ids of interrupt records the driver issued, never
      // addresses; a key that names no record is refused.
      uint64_t key;
      std::memcpy(&key, buffer, 8);
      // Completing the request is left to this call, so the code returns without touching it
      // again.
      InterruptWaitWrite(request, key);
      return;
    }
    case ZAV_OP_BOARD_MAP: {
      if (length < ZAV_BOARD_MAP_HEADER_SIZE || !WriteAll(request, &buffer, &available)) {
        WdfRequestCompleteWithInformation(request, STATUS_BUFFER_TOO_SMALL, 0);
        return;
      }
      if (!RequestPrivileged(request)) {
        WdfRequestCompleteWithInformation(request, STATUS_ACCESS_DENIED, 0);
        return;
      }
      uint32_t count;
      std::memcpy(&count, static_cast<uint8_t*>(buffer) + 4, 4);
      // The count comes from the caller and is bounded before it is used to work out how much data
      // the positions need.
      if (count < 1 || count > ZAV_BOARD_MAP_MAX) {
        WdfRequestCompleteWithInformation(request, STATUS_INSUFFICIENT_RESOURCES, 0);
        return;
      }
      // The positions must be inside the caller's data.
      if (length < ZAV_BOARD_MAP_HEADER_SIZE + 4ull * count) {
        WdfRequestCompleteWithInformation(request, STATUS_BUFFER_TOO_SMALL, 0);
        return;
      }
      NTSTATUS status = STATUS_SUCCESS;
      // Stops at the first failure and returns that status. Boards mapped earlier in the loop stay
      // mapped, so a failed request may have taken partial effect.
      for (uint32_t i = 0; i < count && NT_SUCCESS(status); ++i) {
        uint32_t position;
        std::memcpy(&position, static_cast<uint8_t*>(buffer) + ZAV_BOARD_MAP_HEADER_SIZE + 4 * i, 4);
        // Only the low 16 bits select the board: 0x00010002 means position 2.
        auto* board = static_cast<TZavDevicePci*>(PciBoardAt(position & 0xFFFF));
        if (!board) {
          status = STATUS_NO_SUCH_DEVICE;
        } else {
          status = board->MapBoard();
        }
      }
      WdfRequestCompleteWithInformation(request, status, 0);
      return;
    }
    case ZAV_OP_BOARD_UNMAP:
      // Takes no operands and covers every PCI board in list order. The end is found by asking for
      // the next position until there is no board, so no count is needed.
      for (ULONG i = 0;; ++i) {
        auto* board = static_cast<TZavDevicePci*>(PciBoardAt(i));
        if (!board) break;
        board->UnmapWindows();
      }
      WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
      return;
    default:
      WdfRequestCompleteWithInformation(request, STATUS_NOT_SUPPORTED, 0);
      return;
  }
}
