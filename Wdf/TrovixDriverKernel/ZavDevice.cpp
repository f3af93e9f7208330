/*
 * Gives a device object its default behaviour where its board class overrides nothing, and holds
 * removal back while requests run. Init stores the framework device, opens are admitted only in
 * the working state, and I/O controls go from IoControl to CommonBoardIoControl, which either
 * completes the request or hands it back unanswered. Shared state is split between locks: the
 * counter's own for the count, the driver-wide StateLock for the device state, BoardLock for the
 * host-buffer list. Code that waits for other requests or for handles must hold the counter on
 * entry, because those waits drop the caller's hold first.
 */
#include "ZavDevice.h"

#include "Driver.h"

#include <cstring>

// ---- request counter ----
TZavRequestCounter::TZavRequestCounter() {
  KeInitializeSpinLock(&lock_);
  // A notification event stays signalled once set, so the remover's wait succeeds even when the
  // last release came before it.
  KeInitializeEvent(&removed_, NotificationEvent, FALSE);
  // Starts signalled because count_ starts at 1, which means that no request runs.
  KeInitializeEvent(&idle_, SynchronizationEvent, TRUE);
}

// Idle is signalled under the lock: a remover that takes the lock next may
// free the device, this counter included. The last release signals removed_
// after it: the remover waits for that signal before it frees anything.
bool TZavRequestCounter::ReleaseLocked() {
  --count_;
  // The initial 1 stays in the count until removal, so a fall from 2 to 1 means the last request
  // has left.
  if (count_ == 1) KeSetEvent(&idle_, IO_NO_INCREMENT, FALSE);
  return count_ == 0;
}

// Counts first and looks at removing_ second, within one hold of the lock. A late caller's step is
// undone through ReleaseLocked, so the events again match the count: with removal begun and count_
// at 1, it goes to 2 and clears idle_, then returns to 1 and sets it.
bool TZavRequestCounter::Acquire() {
  KIRQL irql;
  bool held = true;
  KeAcquireSpinLock(&lock_, &irql);
  ++count_;
  if (count_ == 2) KeClearEvent(&idle_);
  bool last = false;
  if (removing_) {
    last = ReleaseLocked();
    held = false;
  }
  KeReleaseSpinLock(&lock_, irql);
  if (last) KeSetEvent(&removed_, IO_NO_INCREMENT, FALSE);
  return held;
}

void TZavRequestCounter::Release() {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  bool last = ReleaseLocked();
  KeReleaseSpinLock(&lock_, irql);
  if (last) KeSetEvent(&removed_, IO_NO_INCREMENT, FALSE);
}

// The caller must hold one Acquire, since two releases follow. With one other request running,
// count_ goes from 3 to 1 here, and that request's Release takes it to 0 and signals removed_. A
// wait that runs out returns STATUS_TIMEOUT, which NT_SUCCESS accepts, so compare with
// STATUS_SUCCESS. removing_ stays set either way.
NTSTATUS TZavRequestCounter::RemoveAndWait(ULONG ms) {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  removing_ = true;
  KeReleaseSpinLock(&lock_, irql);
  Release();
  Release();
  LARGE_INTEGER timeout;
  // Relative timeouts are negative counts of 100 ns units: 5 ms becomes -50000.
  timeout.QuadPart = WDF_REL_TIMEOUT_IN_MS(ms);
  return KeWaitForSingleObject(&removed_, Executive, KernelMode, FALSE, &timeout);
}

// The hold dropped here is not taken back, whatever the result, so the caller must not release it
// again.
NTSTATUS TZavRequestCounter::ReleaseAndWaitIdle(ULONG ms) {
  Release();
  LARGE_INTEGER timeout;
  timeout.QuadPart = WDF_REL_TIMEOUT_IN_MS(ms);
  // A satisfied wait resets this synchronization event, so without the set that follows a second
  // waiter would sit out its whole timeout.
  NTSTATUS status = KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, &timeout);
  if (status == STATUS_SUCCESS) KeSetEvent(&idle_, IO_NO_INCREMENT, FALSE);  // stays idle for others
  return status;
}

// Includes the initial 1, so a device with no request running reports 1, not 0.
LONG TZavRequestCounter::Count() {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  LONG count = count_;
  KeReleaseSpinLock(&lock_, irql);
  return count;
}

// ---- base device ----
TZavDevice::TZavDevice(LONG interfaceType, LONG busKind)
    : InterfaceType(interfaceType), BoardNumber(NextBoardNumber()), BusKind(busKind) {
  KeInitializeSpinLock(&BoardLock);
  KeInitializeEvent(&HandlesClosed, NotificationEvent, FALSE);
}

// The caller's hold is given up for the length of the wait, so that it does not count as a request
// in progress meanwhile.
bool TZavDevice::RecordEventAndWaitForClose(ULONG eventCode, ULONG ms) {
  Requests.Release();
  // Cleared before the event is recorded: a handle closed in answer to the event then sets
  // HandlesClosed after the clear, and the wait sees it.
  KeClearEvent(&HandlesClosed);
  RecordEvent(this, eventCode);
  bool closed = OpenCount.load() == 0;  // no handle open: nothing to wait for
  if (!closed) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = WDF_REL_TIMEOUT_IN_MS(ms);
    closed = KeWaitForSingleObject(&HandlesClosed, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
  }
  Requests.Acquire();
  return closed;
}

// The mapping goes before the pages it shows, and the MDL goes last because both earlier calls
// still need it. Length is never 0 here, as empty buffers are refused at allocation; a 0 would
// make PageLocksRelease drop every lock in the driver.
static void HostBufferFree(TZavHostBuffer* buffer) {
  // A lock on these pages that its owner never let go (a board that left
  // under its pipes) goes with them, or the driver's lock slots run out.
  if (g_Zav && g_Zav->PageLockLock) PageLocksRelease(buffer->UserAddress, buffer->Length);
  MmUnmapLockedPages(reinterpret_cast<PVOID>(buffer->UserAddress), buffer->Mdl);
  MmFreePagesFromMdl(buffer->Mdl);
  IoFreeMdl(buffer->Mdl);
  ExFreePoolWithTag(buffer, ULONK_POOL_TAG);
}

TZavDevice::~TZavDevice() {
  while (HostBuffers) {
    // Read before the free, which returns the record holding the link to the pool.
    TZavHostBuffer* next = HostBuffers->Next;
    HostBufferFree(HostBuffers);
    HostBuffers = next;
  }
  // Whoever fills BusInterface must allocate it from pool with this same tag.
  if (BusInterface) ExFreePoolWithTag(BusInterface, ULONK_POOL_TAG);
}

NTSTATUS TZavDevice::VendorRequest1() { return STATUS_UNSUCCESSFUL; }
NTSTATUS TZavDevice::VendorRequest2() { return STATUS_UNSUCCESSFUL; }
NTSTATUS TZavDevice::Suspend() { return STATUS_UNSUCCESSFUL; }
NTSTATUS TZavDevice::Resume() { return STATUS_UNSUCCESSFUL; }
NTSTATUS TZavDevice::VendorRequest6() { return STATUS_UNSUCCESSFUL; }
NTSTATUS TZavDevice::WaitReady(ULONG, bool) { return STATUS_SUCCESS; }
void TZavDevice::SpareHook() {}

static void PollTimerFunc(WDFTIMER) {}

NTSTATUS TZavDevice::Init(WDFDEVICE device) {
  Device = device;
  WDF_TIMER_CONFIG config;
  config.EvtTimerFunc = PollTimerFunc;
  WDF_OBJECT_ATTRIBUTES attributes;
  // With the device as parent, the framework deletes the timer along with it.
  attributes.ParentObject = WdfAsObject(device);
  return WdfTimerCreate(&config, &attributes, &PollTimer);
}

void TZavDevice::AddToBoardList() {}
void TZavDevice::RemoveFromBoardList() {}
void TZavDevice::Detach() {}
NTSTATUS TZavDevice::PrepareHardware(WDFCMRESLIST, WDFCMRESLIST) { return STATUS_SUCCESS; }
void TZavDevice::ReleaseHardware() {}
NTSTATUS TZavDevice::StartBoard(bool) { return STATUS_UNSUCCESSFUL; }
NTSTATUS TZavDevice::ResumeBoard() { return STATUS_UNSUCCESSFUL; }
bool TZavDevice::CanStop() { return OpenCount.load() == 0; }
bool TZavDevice::CanRemove() { return OpenCount.load() == 0; }
NTSTATUS TZavDevice::OnQueryRemove() { return STATUS_SUCCESS; }
NTSTATUS TZavDevice::OnSurpriseRemoval() { return STATUS_SUCCESS; }

// The length reported includes the terminator. A buffer of 8 or more gets the whole text and
// length 8; a size of 4 gives "run" plus the terminator and length 4; a size of 0 writes nothing.
NTSTATUS TZavDevice::IdentificationText(char* buffer, size_t size, size_t* length) {
  static const char kText[] = "running";
  size_t count = size < sizeof kText ? size : sizeof kText;
  if (count) {
    std::memcpy(buffer, kText, count);
    buffer[count - 1] = 0;  // cut to the buffer, always terminated
  }
  *length = count;
  return STATUS_SUCCESS;
}

// The byte count travels in the request itself, because CommonBoardIoControl completes a map with
// WdfRequestComplete, which keeps the information set here. An override that returns data must set
// its own count.
NTSTATUS TZavDevice::MapMemory(WDFREQUEST request) {
  WdfRequestSetInformation(request, 0);
  return STATUS_SUCCESS;
}

NTSTATUS TZavDevice::UnmapMemory(WDFREQUEST request) {
  WdfRequestSetInformation(request, 0);
  return STATUS_SUCCESS;
}

// Test and increment share one hold of StateLock, so SetState cannot move the device out of the
// working state between them. A true result must be balanced by a decrement of OpenCount, as
// FileClose does.
bool TZavDevice::OpenWhenWorking() {
  WdfSpinLockAcquire(g_Zav->StateLock);
  bool working = CurrentState == kStateWorking;
  if (working) ++OpenCount;
  WdfSpinLockRelease(g_Zav->StateLock);
  return working;
}

NTSTATUS TZavDevice::FileCreate(WDFREQUEST, WDFFILEOBJECT file) {
  if (!OpenWhenWorking()) return STATUS_UNSUCCESSFUL;
  auto* context = static_cast<ULONK_FILE_CONTEXT*>(WdfFileObjectGetContext(file));
  // The privilege is checked once, against the caller that opens the file, and later requests are
  // judged by the handle they arrive on.
  if (context) context->Privileged = SeSinglePrivilegeCheck(LUID{SE_LOAD_DRIVER_PRIVILEGE, 0}, UserMode);
  return STATUS_SUCCESS;
}

bool RequestPrivileged(WDFREQUEST request) {
  WDFFILEOBJECT file = WdfRequestGetFileObject(request);
  if (!file) return true;  // requests the kernel makes itself
  auto* context = static_cast<ULONK_FILE_CONTEXT*>(WdfFileObjectGetContext(file));
  // A file without a context counts as unprivileged.
  return context && context->Privileged;
}

void TZavDevice::FileClose(WDFFILEOBJECT) { --OpenCount; }
NTSTATUS TZavDevice::SendRequest1() { return STATUS_SUCCESS; }
NTSTATUS TZavDevice::SendRequest2() { return STATUS_SUCCESS; }

// Only one earlier state is remembered: going from 2 to 3 lets RestorePreviousState return to 2,
// but a second SetState in between overwrites that 2.
void TZavDevice::SetState(LONG state) {
  WdfSpinLockAcquire(g_Zav->StateLock);
  PreviousState = CurrentState;
  CurrentState = state;
  WdfSpinLockRelease(g_Zav->StateLock);
}

void TZavDevice::RestorePreviousState() {
  WdfSpinLockAcquire(g_Zav->StateLock);
  CurrentState = PreviousState;
  WdfSpinLockRelease(g_Zav->StateLock);
}

LONG TZavDevice::State() {
  WdfSpinLockAcquire(g_Zav->StateLock);
  LONG state = CurrentState;
  WdfSpinLockRelease(g_Zav->StateLock);
  return state;
}

// A device of kind kBusKindBase matches neither test and stays out of both lists.
void TZavDevice::PlaceInList() {
  if (BusKind == kBusKindPci) BoardListPlace(g_Zav->PciBoards, this);
  if (BusKind == kBusKindUsb) BoardListPlace(g_Zav->UsbBoards, this);
}

void TZavDevice::IoControl(WDFREQUEST request, size_t, size_t, ULONG code) {
  // A true result means the request is already completed, and completing it a second time is not
  // allowed.
  if (!CommonBoardIoControl(request, code)) WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
}

void TZavDevice::Read(WDFREQUEST request, size_t) { WdfRequestComplete(request, STATUS_NOT_SUPPORTED); }
void TZavDevice::Write(WDFREQUEST request, size_t) { WdfRequestComplete(request, STATUS_NOT_SUPPORTED); }

// Each case completes the request on every path before returning true. The default leaves it
// untouched, so the caller still owns it after false.
bool TZavDevice::CommonBoardIoControl(WDFREQUEST request, ULONG code) {
  void* input = nullptr;
  void* output = nullptr;
  size_t length = 0;
  NTSTATUS status;
  switch (code) {
    case IOCTL_ZAV_MAP_BOARD_MEMORY:
      status = WdfRequestRetrieveInputBuffer(request, 8, &input, &length);
      if (NT_SUCCESS(status)) status = WdfRequestRetrieveOutputBuffer(request, sizeof(ZAV_MAP_RECORD), &output, &length);
      if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(request, status, 0);
        return true;
      }
      // Mapping needs privilege on PCI boards only; other kinds go straight to their MapMemory.
      if (BusKind == kBusKindPci && !RequestPrivileged(request)) {
        WdfRequestCompleteWithInformation(request, STATUS_ACCESS_DENIED, 0);
        return true;
      }
      status = MapMemory(request);
      // Flags is atomic, so a single set or clear needs no BoardLock.
      if (NT_SUCCESS(status)) Flags |= kFlagAttached;
      WdfRequestComplete(request, status);
      return true;
    case IOCTL_ZAV_UNMAP_BOARD_MEMORY:
      status = WdfRequestRetrieveInputBuffer(request, 1, &input, &length);
      if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(request, status, 0);
        return true;
      }
      // Exactly 1 asks for the unmap. Any other value just withdraws the release mark and leaves
      // the mapping and kFlagAttached alone.
      if (*static_cast<UCHAR*>(input) == 1) {
        Flags |= kFlagReleaseMark;
        Flags &= ~static_cast<ULONG>(kFlagAttached);
        status = UnmapMemory(request);
      } else {
        Flags &= ~static_cast<ULONG>(kFlagReleaseMark);
        status = STATUS_SUCCESS;
      }
      WdfRequestCompleteWithInformation(request, status, 0);
      return true;
    case IOCTL_ZAV_ALLOC_HOST_BUFFER: {
      status = WdfRequestRetrieveInputBuffer(request, sizeof(ZAV_HOST_BUFFER_REQUEST), &input, &length);
      if (NT_SUCCESS(status)) status = WdfRequestRetrieveOutputBuffer(request, 8, &output, &length);
      if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(request, STATUS_BUFFER_TOO_SMALL, 0);
        return true;
      }
#ifdef TROVIX_USER_MODE
      WdfRequestCompleteWithInformation(request, STATUS_NO_MEMORY, 0);  // no host memory on this path
      return true;
#endif
      if (!RequestPrivileged(request)) {
        WdfRequestCompleteWithInformation(request, STATUS_ACCESS_DENIED, 0);
        return true;
      }
      ZAV_HOST_BUFFER_REQUEST wanted;
      // A private copy, so the size tested for 0 is the size allocated and recorded.
      std::memcpy(&wanted, input, sizeof wanted);
      if (wanted.Size == 0) {
        WdfRequestCompleteWithInformation(request, STATUS_NO_MEMORY, 0);
        return true;
      }
      PHYSICAL_ADDRESS low{}, high{}, skip{};
      // Keeps the pages below 4 GB, so their physical addresses fit in 32 bits.
      high.QuadPart = 0xFFFFFFFF;
      MEMORY_CACHING_TYPE caching = wanted.Cached == 1 ? MmCached : MmNonCached;
      // Flags of 0 ask for zero-filled pages, so the process does not see what they held before.
      // The mapping below uses the same caching type, since the two must agree.
      PMDL mdl = MmAllocatePagesForMdlEx(low, high, skip, wanted.Size, caching, 0);
      PVOID user = mdl ? MmMapLockedPagesSpecifyCache(mdl, UserMode, caching, nullptr, FALSE, NormalPagePriority)
                       : nullptr;
      auto* record = user ? static_cast<TZavHostBuffer*>(
                                ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(TZavHostBuffer), ULONK_POOL_TAG))
                          : nullptr;
      // One test covers all three failures, because each step yields null when the one before it
      // did. The cleanup undoes whatever was reached, in reverse order.
      if (!record) {
        if (user) MmUnmapLockedPages(user, mdl);
        if (mdl) {
          MmFreePagesFromMdl(mdl);
          IoFreeMdl(mdl);
        }
        WdfRequestCompleteWithInformation(request, STATUS_NO_MEMORY, 0);
        return true;
      }
      record->UserAddress = reinterpret_cast<uint64_t>(user);
      // Rounded up to whole pages, as that is what gets mapped: with 4096-byte pages, 5000 becomes
      // 8192. Widening first keeps a size near the 32-bit limit from wrapping to 0.
      record->Length = (static_cast<uint64_t>(wanted.Size) + PAGE_SIZE - 1) & ~uint64_t{PAGE_SIZE - 1};
      record->Mdl = mdl;
      KIRQL irql;
      KeAcquireSpinLock(&BoardLock, &irql);
      record->Next = HostBuffers;
      HostBuffers = record;
      ++HostBufferCount;
      KeReleaseSpinLock(&BoardLock, irql);
      std::memcpy(output, &record->UserAddress, 8);
      WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 8);
      return true;
    }
    case IOCTL_ZAV_FREE_HOST_BUFFER: {
      status = WdfRequestRetrieveInputBuffer(request, 8, &input, &length);
      if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(request, STATUS_BUFFER_TOO_SMALL, 0);
        return true;
      }
#ifdef TROVIX_USER_MODE
      WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);  // no buffer was ever given
      return true;
#endif
      uint64_t address;
      std::memcpy(&address, input, 8);
      KIRQL irql;
      KeAcquireSpinLock(&BoardLock, &irql);
      // Follows the pointer that leads to each record, so unlinking the head needs no special
      // case.
      TZavHostBuffer** link = &HostBuffers;
      while (*link && (*link)->UserAddress != address) link = &(*link)->Next;
      TZavHostBuffer* found = *link;
      if (found) {
        *link = found->Next;
        --HostBufferCount;
      }
      KeReleaseSpinLock(&BoardLock, irql);
      // Freed after the lock is dropped, since unmapping user pages is not allowed at the raised
      // IRQL of a spin lock. Once unlinked, the record can no longer be found by another request.
      if (found) HostBufferFree(found);
      // An address that matches no buffer also gets success, so freeing the same address twice is
      // no error.
      WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
      return true;
    }
    case IOCTL_ZAV_GET_BOARD_NUMBER:
      status = WdfRequestRetrieveOutputBuffer(request, 4, &output, &length);
      if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(request, STATUS_INVALID_PARAMETER, 0);
        return true;
      }
      std::memcpy(output, &BoardNumber, 4);
      WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 4);
      return true;
    default:
      return false;
  }
}

