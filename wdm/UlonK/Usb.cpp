// UlonK's USB board device: descriptors and configuration, pipe binding, pipe
// transfers in pieces, control transfers, vendor requests and the USB codes.
#include "UlonKPci.h"

#include <kernel/wdmusb.h>

#include <cctype>
#include <strings.h>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// One piece of a pipe transfer is at most this long, 16384 bytes. SendPiece cuts requests to it,
// and PieceDone takes a piece that moved exactly this many bytes as the sign that more may follow.
constexpr ULONG kMaxTransfer = 0x4000;
// Boards with this product id are sent no vendor requests; VendorRequest answers for them in the
// driver.
constexpr USHORT kProductWithoutRequests = 0x2280;
constexpr ULONG kGenericRead = 0x120089;
constexpr ULONG kGenericWrite = 0x120116;
constexpr const char* kTestString = "Welcome to the ULONK kernel driver test session!";
constexpr size_t kMaxConfigurations = 8;
// Upper bound for the total length a device reports for a configuration, and so for the pool that
// PrepareHardware allocates on the device's word.
constexpr size_t kMaxConfigurationLength = 4096;

// Waits shorter for tests: TROVIX_ULONK_READY_POLL_MS (500) and
// TROVIX_ULONK_QUERY_REMOVE_MS (10000).
LONG SettingMs(const char* name, LONG fallback) {
  const char* text = std::getenv(name);
  long ms = text ? std::strtol(text, nullptr, 10) : 0;
  return ms > 0 && ms <= 600000 ? static_cast<LONG>(ms) : fallback;
}

}  // namespace

// Reads and writes on a file bound to a pipe become a chain of pieces on the same request, driven
// by the completion routine, while descriptors, vendor requests and control codes go through
// Submit and wait. The remove lock counts both kinds of work, so removal and configuration changes
// can tell when the board is idle. The serving state decides whether a read or write is sent or
// held. InterfaceLock guards the current interface; code copies what it needs under the lock and
// calls the USB stack after releasing it.
class TZavDeviceUsb : public TZavDevice {
 public:
  TZavDeviceUsb(PDEVICE_OBJECT device, PDEVICE_OBJECT physical) : TZavDevice(device, physical, PNPBus, kBusKindUsb) {
    KeInitializeEvent(&QueryRemoveEvent, NotificationEvent, FALSE);
  }
  ~TZavDeviceUsb() override { ForgetConfiguration(true); }

  NTSTATUS VendorRequest1() override { return VendorRequest(1, nullptr, 0); }
  NTSTATUS VendorRequest2() override { return VendorRequest(2, nullptr, 0); }
  NTSTATUS Suspend() override { return VendorRequest(3, nullptr, 0); }
  NTSTATUS Resume() override { return VendorRequest(4, nullptr, 0); }
  NTSTATUS VendorRequest6() override { return VendorRequest(6, nullptr, 0); }
  NTSTATUS WaitReady(LONG count, BOOLEAN flag) override;
  void SpareHook() override;
  void AddToBoardList() override {
    BoardListInsertHead(g_Ulon->UsbBoards, this);
    ++g_Ulon->BoardTotal;
    ++g_Ulon->PoweredCount;
  }
  // Undoes AddToBoardList step by step, so the two must stay paired or the counts drift. Detaching
  // from the lower device comes last, and is skipped when nothing was attached.
  void RemoveFromBoardList() override {
    BoardListUnlink(g_Ulon->UsbBoards, this);
    --g_Ulon->BoardTotal;
    --g_Ulon->PoweredCount;
    if (Lower) IoDetachDevice(Lower);
  }
  NTSTATUS PrepareHardware(PCM_RESOURCE_LIST raw, PCM_RESOURCE_LIST translated) override;
  void ReleaseHardware() override { ForgetConfiguration(true); }
  NTSTATUS StartBoard(BOOLEAN flag) override;
  NTSTATUS ResumeBoard() override;
  bool CanRemove() override { return true; }
  bool CanPowerDown() override { return true; }
  bool OnQueryRemove() override;
  bool OnCancelRemove() override;
  bool OnSurpriseRemoval() override;
  NTSTATUS IdentificationText(void* buffer, ULONG size, ULONG* length) override;
  NTSTATUS MapMemory(PIRP irp) override;
  NTSTATUS UnmapMemory(PIRP irp) override;
  NTSTATUS FileCreate(PIRP irp) override;
  NTSTATUS SendRequest1() override { return VendorRequest1(); }
  NTSTATUS SendRequest2() override { return VendorRequest2(); }
  NTSTATUS Read(PIRP irp) override { return PipeTransfer(irp, true); }
  NTSTATUS Write(PIRP irp) override { return PipeTransfer(irp, false); }
  NTSTATUS IoControl(PIRP irp) override;

  // State of one read or write, allocated by PipeTransfer and freed by PieceDone after the last
  // piece. The URB lives inside it because it must outlast the call that sends it. The pipe is a
  // copy, so completion does not need the interface or its lock.
  struct TTransfer {
    URB Urb;
    TZavDeviceUsb* Device;
    uint8_t* Position;
    ULONG Remaining;
    // Bytes asked for in the piece now in flight; 0 for an empty packet.
    ULONG Piece;
    ULONG Total;
    USBD_PIPE_INFORMATION Pipe;
    bool ReadIn;
    bool InterruptRead;
    // Set once the closing empty packet has been sent, or from the start for an empty write, so
    // that at most one goes out per request.
    bool ZeroLengthSent;
  };

  NTSTATUS Submit(URB* urb);
  NTSTATUS VendorRequest(UCHAR request, void* buffer, ULONG length);
  NTSTATUS Control(UCHAR requestType, UCHAR request, USHORT value, USHORT index, void* buffer, ULONG length,
                   ULONG* moved);
  NTSTATUS SelectConfiguration(UCHAR value);
  void ForgetConfiguration(bool descriptors);
  NTSTATUS PipeTransfer(PIRP irp, bool read);
  void SendPiece(PIRP irp, TTransfer* transfer);
  static NTSTATUS PieceDone(PDEVICE_OBJECT device, PIRP irp, PVOID context);
  NTSTATUS ControlTransfer(PIRP irp, const UCHAR* setup);
  NTSTATUS PipeRequest(USHORT function, USBD_PIPE_HANDLE handle);
  // The remove lock, on a board that is not being removed (STATUS_DEVICE_REMOVED).
  NTSTATUS AcquirePresent() {
    NTSTATUS status = RemoveLock.Acquire();
    if (!NT_SUCCESS(status)) return status;
    LONG state = State();
    // Relies on the numeric order of the states: 4, 5 and 6 are removal granted, surprise removal
    // and removed. A board whose stop was granted, state 3, still passes.
    if (state >= kStateRemoveGranted && state <= kStateRemoved) {
      RemoveLock.Release();
      return STATUS_DEVICE_REMOVED;
    }
    return STATUS_SUCCESS;
  }
  bool WithoutRequests() const { return DeviceDescriptor.idProduct == kProductWithoutRequests; }

  USB_DEVICE_DESCRIPTOR DeviceDescriptor{};
  // Pool copies owned by this object. The first ConfigurationCount entries are valid, and
  // Configuration points at one of them, so it must be cleared before they are freed.
  USB_CONFIGURATION_DESCRIPTOR* Configurations[kMaxConfigurations] = {};
  ULONG ConfigurationCount = 0;
  USB_CONFIGURATION_DESCRIPTOR* Configuration = nullptr;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle = 0;
  USBD_INTERFACE_INFORMATION* Interface = nullptr;  // guarded by InterfaceLock
  KSPIN_LOCK InterfaceLock;
  std::atomic<USBD_STATUS> LastUsbStatus{0};
  UCHAR ControlSetup[8] = {};
  bool ControlArmed = false;  // with ControlSetup, guarded by InterfaceLock
  // Nonzero when a write that ends on a packet boundary is closed with an empty packet.
  // IOCTL_ZAV_TRANSFER_FLAG changes it.
  std::atomic<UCHAR> ZeroLength{1};
  // Pipe handle of the interrupt read in flight, 0 when there is none. SpareHook takes it to abort
  // the read, and PieceDone clears it when the read ends first.
  std::atomic<USBD_PIPE_HANDLE> InterruptRead{0};
  // Signalled by UnmapMemory to answer the removal question that OnQueryRemove asks.
  KEVENT QueryRemoveEvent;
};

// ---- the USB stack ----
NTSTATUS TZavDeviceUsb::Submit(URB* urb) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK status{STATUS_PENDING, 0};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, Lower, urb, 0, nullptr, 0, TRUE, &event,
                                           &status);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  // The event is signalled when the request is done, pended or not.
  IoCallDriver(Lower, irp);
  // The wait has no limit because the event, the status block and the callers' URBs are on the
  // stack. Returning earlier would let the lower driver write into a dead frame.
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  LastUsbStatus = urb->UrbHeader.Status;
  return status.Status;
}

NTSTATUS TZavDeviceUsb::Control(UCHAR requestType, UCHAR request, USHORT value, USHORT index, void* buffer,
                                ULONG length, ULONG* moved) {
  URB urb{};
  urb.UrbHeader.Length = sizeof(URB_CONTROL_TRANSFER);
  urb.UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER;
  // The 16-bit fields go low byte first, as USB orders them: value 0x0201 becomes the bytes 01 02.
  // The length field holds only the low 16 bits, so a length above 0xFFFF would not match the
  // transfer length set below.
  UCHAR setup[8] = {requestType, request, static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8),
                    static_cast<UCHAR>(index), static_cast<UCHAR>(index >> 8), static_cast<UCHAR>(length),
                    static_cast<UCHAR>(length >> 8)};
  std::memcpy(urb.UrbControlTransfer.SetupPacket, setup, 8);
  urb.UrbControlTransfer.TransferBuffer = buffer;
  urb.UrbControlTransfer.TransferBufferLength = length;
  NTSTATUS status = Submit(&urb);
  // The stack writes the number of bytes moved back into the URB. A failed transfer reports 0, so
  // callers need not look at a stale length.
  if (moved) *moved = NT_SUCCESS(status) ? urb.UrbControlTransfer.TransferBufferLength : 0;
  return status;
}

NTSTATUS TZavDeviceUsb::VendorRequest(UCHAR request, void* buffer, ULONG length) {
  // Answers in place of a board that takes no requests: 7 fails, which makes IdentificationText
  // use its fixed text, 5 yields four zero bytes, which WaitReady reads as ready, and the rest
  // succeed with no traffic.
  if (WithoutRequests()) {
    if (request == 7) return STATUS_UNSUCCESSFUL;
    if (request == 5 && buffer && length >= 4) std::memset(buffer, 0, 4);
    return STATUS_SUCCESS;
  }
  // Request 7 reads into the caller's buffer; the others answer 4 bytes.
  uint8_t answer[4] = {};
  // A request without a caller buffer still reads its 4 bytes into the local array. The array
  // starts at zero, so a failed request hands the caller zeros, not stack contents.
  if (request != 7 || !buffer) {
    NTSTATUS status = Control(0xC0, request, 0, 0, answer, 4, nullptr);
    if (buffer && length >= 4) std::memcpy(buffer, answer, 4);
    return status;
  }
  return Control(0xC0, request, 0, 0, buffer, length, nullptr);
}

NTSTATUS TZavDeviceUsb::PipeRequest(USHORT function, USBD_PIPE_HANDLE handle) {
  URB urb{};
  urb.UrbHeader.Length = sizeof(URB_PIPE_REQUEST);
  urb.UrbHeader.Function = function;
  urb.UrbPipeRequest.PipeHandle = handle;
  return Submit(&urb);
}

// Drops the current interface, and with true the stored descriptors too. Calling it again is
// harmless, since the pointers and the count are cleared. With false the descriptors stay, so a
// later SelectConfiguration can still choose among them.
void TZavDeviceUsb::ForgetConfiguration(bool descriptors) {
  KIRQL irql;
  KeAcquireSpinLock(&InterfaceLock, &irql);
  // The pointer is taken out under the lock and freed after it. Readers look at the interface only
  // while they hold the lock, so none can still be using it by then.
  USBD_INTERFACE_INFORMATION* interface = Interface;
  Interface = nullptr;
  Configuration = nullptr;
  ConfigurationHandle = 0;
  KeReleaseSpinLock(&InterfaceLock, irql);
  if (interface) ExFreePoolWithTag(interface, ULONK_POOL_TAG);
  if (!descriptors) return;
  for (ULONG i = 0; i < ConfigurationCount; ++i) ExFreePoolWithTag(Configurations[i], ULONK_POOL_TAG);
  ConfigurationCount = 0;
}

// Makes a stored configuration the current one and publishes its pipes. The caller must hold the
// remove lock once. The initial hold and the caller's make 2, so a count of 3 means other work is
// in progress and the change is refused.
NTSTATUS TZavDeviceUsb::SelectConfiguration(UCHAR value) {
  // Only the caller's own hold on the remove lock: no transfer may run.
  if (RemoveLock.Count() > 2) return STATUS_INVALID_DEVICE_STATE;
  URB urb{};
  urb.UrbHeader.Length = sizeof(URB_SELECT_CONFIGURATION);
  urb.UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  // Value 0 unconfigures the device: the URB goes down with no descriptor. The interface is
  // dropped first, so new transfers end with STATUS_NOINTERFACE whether or not the request
  // succeeds.
  if (value == 0) {
    ForgetConfiguration(false);
    return Submit(&urb);
  }
  USB_CONFIGURATION_DESCRIPTOR* chosen = nullptr;
  for (ULONG i = 0; i < ConfigurationCount && !chosen; ++i) {
    if (Configurations[i]->bConfigurationValue == value) chosen = Configurations[i];
  }
  // An unknown value is refused before anything changes, and the current configuration stays in
  // use.
  if (!chosen) return STATUS_INVALID_PARAMETER;
  urb.UrbSelectConfiguration.ConfigurationDescriptor = chosen;
  for (auto& pipe : urb.UrbSelectConfiguration.Interface.Pipes) pipe.MaximumTransferSize = kMaxTransfer;
  NTSTATUS status = Submit(&urb);
  if (!NT_SUCCESS(status)) {
    // After a failed select the old pipe handles must not be used again, so the old interface goes
    // as well.
    ForgetConfiguration(false);
    return status;
  }
  auto* copy = static_cast<USBD_INTERFACE_INFORMATION*>(
      ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(USBD_INTERFACE_INFORMATION), ULONK_POOL_TAG));
  if (!copy) {
    ForgetConfiguration(false);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *copy = urb.UrbSelectConfiguration.Interface;
  // The stack may hand back a larger limit than was asked for; the stored copy keeps the driver's
  // own.
  for (ULONG i = 0; i < copy->NumberOfPipes && i < USBD_MAX_PIPES; ++i) {
    if (copy->Pipes[i].MaximumTransferSize > kMaxTransfer) copy->Pipes[i].MaximumTransferSize = kMaxTransfer;
  }
  KIRQL irql;
  KeAcquireSpinLock(&InterfaceLock, &irql);
  // The three fields change together under the lock, so a reader sees the old configuration or the
  // new one, not a mixture. The old interface is freed after the lock is released.
  USBD_INTERFACE_INFORMATION* old = Interface;
  Interface = copy;
  Configuration = chosen;
  ConfigurationHandle = urb.UrbSelectConfiguration.ConfigurationHandle;
  KeReleaseSpinLock(&InterfaceLock, irql);
  if (old) ExFreePoolWithTag(old, ULONK_POOL_TAG);
  return STATUS_SUCCESS;
}

// Reads the bus position, the device descriptor and the configurations, selects the first
// configuration and places the board in the list. The board holds reads and writes until
// ResumeBoard.
NTSTATUS TZavDeviceUsb::PrepareHardware(PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
  ULONG length = 0;
  NTSTATUS status = IoGetDeviceProperty(Physical, DevicePropertyBusNumber, 4, &BusNumber, &length);
  if (NT_SUCCESS(status)) status = IoGetDeviceProperty(Physical, DevicePropertyAddress, 4, &BusAddress, &length);
  if (!NT_SUCCESS(status)) return status;
  ULONG moved = 0;
  status = Control(0x80, 6, USB_DEVICE_DESCRIPTOR_TYPE << 8, 0, &DeviceDescriptor, sizeof DeviceDescriptor, &moved);
  if (NT_SUCCESS(status) && moved < sizeof DeviceDescriptor) status = STATUS_DEVICE_DATA_ERROR;
  if (!NT_SUCCESS(status)) return status;
  // A board can be started again after a stop; descriptors from the earlier start would leak if
  // the array were filled over them.
  ForgetConfiguration(true);
  ULONG count = DeviceDescriptor.bNumConfigurations;
  // A device may claim up to 255 configurations; those beyond the array are ignored.
  if (count > kMaxConfigurations) count = kMaxConfigurations;
  for (ULONG index = 0; index < count; ++index) {
    USB_CONFIGURATION_DESCRIPTOR header{};
    // The descriptor type goes in the high byte and the index in the low one: configuration type 2
    // with index 1 gives 0x0201. The header is read first, because only it tells how long the full
    // descriptor is.
    USHORT value = static_cast<USHORT>(USB_CONFIGURATION_DESCRIPTOR_TYPE << 8 | index);
    status = Control(0x80, 6, value, 0, &header, sizeof header, &moved);
    if (NT_SUCCESS(status) && moved < sizeof header) status = STATUS_DEVICE_DATA_ERROR;
    // A length the device makes up is bounded both ways.
    ULONG total = header.wTotalLength;
    if (NT_SUCCESS(status) && (total < sizeof header || total > kMaxConfigurationLength)) {
      status = STATUS_DEVICE_DATA_ERROR;
    }
    auto* full = NT_SUCCESS(status) ? static_cast<USB_CONFIGURATION_DESCRIPTOR*>(
                                          ExAllocatePool2(POOL_FLAG_NON_PAGED, total, ULONK_POOL_TAG))
                                    : nullptr;
    if (NT_SUCCESS(status) && !full) status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) status = Control(0x80, 6, value, 0, full, total, &moved);
    if (NT_SUCCESS(status) && moved < total) status = STATUS_DEVICE_DATA_ERROR;
    // The buffer is not in the array yet, so it is freed here on its own; ForgetConfiguration then
    // frees those already stored.
    if (!NT_SUCCESS(status)) {
      if (full) ExFreePoolWithTag(full, ULONK_POOL_TAG);
      ForgetConfiguration(true);
      return status;
    }
    // The second read came from the device again and may name another length. Writing back the
    // checked one keeps the field equal to the size of the allocation for whoever walks the
    // descriptor.
    full->wTotalLength = static_cast<USHORT>(total);
    Configurations[ConfigurationCount++] = full;
  }
  if (ConfigurationCount == 0) return STATUS_UNSUCCESSFUL;
  status = SelectConfiguration(Configurations[0]->bConfigurationValue);
  if (!NT_SUCCESS(status)) return status;
  BoardListPlace(g_Ulon->UsbBoards, this);
  SetServingState(kServeHoldAll);
  return STATUS_SUCCESS;
}

// ---- ready poll, start, resume, removal ----
NTSTATUS TZavDeviceUsb::WaitReady(LONG count, BOOLEAN flag) {
  bool ready = false;
  for (LONG poll = 0; poll < 2 * count && !ready; ++poll) {
    uint8_t answer[4] = {1, 0, 0, 0};
    NTSTATUS status = VendorRequest(5, answer, 4);
    if (WithoutRequests()) answer[0] = 0;
    ready = NT_SUCCESS(status) && answer[0] == 0 && answer[1] == 0 && answer[2] == 0 && answer[3] == 0;
    if (!ready) {
      LARGE_INTEGER due;
      due.QuadPart = WDF_REL_TIMEOUT_IN_MS(SettingMs("TROVIX_ULONK_READY_POLL_MS", 500));
      KeSetTimer(&PollTimer, due, nullptr);
      KeWaitForSingleObject(&PollTimer, Executive, KernelMode, FALSE, nullptr);
    }
  }
  // With flag set, the outcome of request 6 is the result, even if the board did not report ready.
  NTSTATUS result = flag ? VendorRequest6() : (ready ? STATUS_SUCCESS : STATUS_TIMEOUT);
  // Holding new transfers comes before the abort and the idle wait; otherwise fresh ones could
  // keep the remove lock busy.
  SetServingState(kServeHoldAll);
  SpareHook();
  // The caller's own hold has to go while waiting, because idle means that just the initial hold
  // is left. It is taken back afterwards, since the caller will release it.
  RemoveLock.ReleaseAndWaitIdle(count);
  RemoveLock.Acquire();
  return result;
}

void TZavDeviceUsb::SpareHook() {
  // The exchange takes the handle away in one step, so two callers cannot both abort the same
  // read. The aborted read ends in PieceDone, which releases its hold on the remove lock.
  USBD_PIPE_HANDLE handle = InterruptRead.exchange(0);
  if (handle) PipeRequest(URB_FUNCTION_ABORT_PIPE, handle);
}

NTSTATUS TZavDeviceUsb::StartBoard(BOOLEAN flag) {
  // Writes are held from here on, while reads still pass until WaitReady holds both. If request 3
  // fails, the board stays in this state.
  SetServingState(kServeHoldWrites);
  NTSTATUS status = Suspend();
  if (!NT_SUCCESS(status)) return status;
  return WaitReady(5, flag);
}

NTSTATUS TZavDeviceUsb::ResumeBoard() {
  // Serving must be on before ServeHeld dispatches the waiting requests, or they would be held
  // again. They are dispatched even when request 4 fails; the caller gets that failure as the
  // result.
  SetServingState(kServe);
  NTSTATUS status = Resume();
  ServeHeld();
  return status;
}

// Asks the listening program to let go of the board and waits for its answer. With change
// notification off, nobody is asked and removal is agreed at once.
bool TZavDeviceUsb::OnQueryRemove() {
  ServeHeld();
  KIRQL irql;
  KeAcquireSpinLock(&g_Ulon->ChangeLock, &irql);
  bool enabled = (g_Ulon->Change.Flags & ZAV_CHANGE_FLAG_ENABLED) != 0;
  KeReleaseSpinLock(&g_Ulon->ChangeLock, irql);
  if (!enabled) return true;
  // Cleared before the event is recorded: an answer that came between the two would otherwise be
  // wiped, and the wait would run to its limit.
  KeClearEvent(&QueryRemoveEvent);
  // The caller's hold on the remove lock is given up for the length of the wait and taken back
  // after it, so the caller's count is unchanged on return.
  RemoveLock.Release();
  RecordEvent(this, ZAV_CHANGE_EVENT_REMOVE_REQUESTED);
  LARGE_INTEGER timeout;
  timeout.QuadPart = WDF_REL_TIMEOUT_IN_MS(SettingMs("TROVIX_ULONK_QUERY_REMOVE_MS", 10000));
  NTSTATUS waited = KeWaitForSingleObject(&QueryRemoveEvent, Executive, KernelMode, FALSE, &timeout);
  RemoveLock.Acquire();
  // Both parts are needed. UnmapMemory also signals the event for a refusal, which leaves the mark
  // clear, and a timeout counts as a refusal.
  return waited == STATUS_SUCCESS && (Flags.load() & kFlagReleaseMark);
}

bool TZavDeviceUsb::OnCancelRemove() {
  // The fetch returns the old flags, so the mark is tested and cleared in one step. If it was set,
  // the program had already given the board up, and a started board is announced again as an
  // arrival.
  if (Flags.fetch_and(~kFlagReleaseMark) & kFlagReleaseMark) {
    if (State() == kStateStarted) {
      SetServingState(kServeHoldAll);
      RecordArrival(this);
    }
  }
  return true;
}

bool TZavDeviceUsb::OnSurpriseRemoval() {
  // The failing state must be set first: it makes ServeHeld fail the held requests instead of
  // sending them to a board that is gone.
  SetServingState(kServeFail);
  ServeHeld();
  RecordEvent(this, ZAV_CHANGE_EVENT_SURPRISE_REMOVED);
  return true;
}

// ---- board operations ----
NTSTATUS TZavDeviceUsb::IdentificationText(void* buffer, ULONG size, ULONG* length) {
  static const char kUnknown[] = "unknown";
  if (WithoutRequests() || !NT_SUCCESS(VendorRequest(7, buffer, size))) {
    if (size < sizeof kUnknown) return STATUS_INVALID_BUFFER_SIZE;
    std::memcpy(buffer, kUnknown, sizeof kUnknown);
    *length = sizeof kUnknown;
    return STATUS_SUCCESS;
  }
  const auto* text = static_cast<const char*>(buffer);
  // The search for the terminator stays within the first 100 bytes and within the buffer. The
  // length counts the terminator: "AB" gives 3.
  ULONG limit = size < 100 ? size : 100;
  ULONG at = 0;
  while (at < limit && text[at]) ++at;
  // Never more than the caller's buffer holds.
  *length = at < limit ? at + 1 : (size ? 1 : 0);
  return STATUS_SUCCESS;
}

// Maps nothing, as a USB board has no memory windows. It fills a map record that identifies the
// board and marks the board attached.
NTSTATUS TZavDeviceUsb::MapMemory(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.InputBufferLength < 8 ||
      stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ZAV_MAP_RECORD)) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  auto* record = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  // Input and output share this buffer, so clearing the record also wipes the input, and unset
  // fields reach the caller as zero.
  std::memset(record, 0, sizeof(ZAV_MAP_RECORD));
  uint32_t words[3] = {ZAV_INTERFACE_TYPE_PNP, 0, static_cast<uint32_t>(BoardNumber)};
  std::memcpy(record, words, sizeof words);
  uint16_t bus = static_cast<uint16_t>(BusNumber), address = static_cast<uint16_t>(BusAddress);
  std::memcpy(record + 12, &bus, 2);
  std::memcpy(record + 14, &address, 2);
  uint32_t plain = WithoutRequests() ? 1 : 0;
  std::memcpy(record + 32, &plain, 4);
  Flags |= kFlagAttached;
  irp->IoStatus.Information = sizeof(ZAV_MAP_RECORD);
  return STATUS_SUCCESS;
}

// A word of 1 agrees to release the board; another value withdraws that consent.
NTSTATUS TZavDeviceUsb::UnmapMemory(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = STATUS_SUCCESS;
  if (stack->Parameters.DeviceIoControl.InputBufferLength < 4) {
    status = STATUS_INVALID_BUFFER_SIZE;
  } else {
    uint32_t word;
    std::memcpy(&word, irp->AssociatedIrp.SystemBuffer, 4);
    if (word == 1) {
      Flags |= kFlagReleaseMark;
      Flags &= ~kFlagAttached;
    } else {
      Flags &= ~kFlagReleaseMark;
    }
  }
  // Signalled after the flags are changed, because OnQueryRemove reads the mark as soon as it
  // wakes. Even a malformed request ends its wait.
  KeSetEvent(&QueryRemoveEvent, 0, FALSE);
  irp->IoStatus.Information = 0;
  return status;
}

NTSTATUS TZavDeviceUsb::FileCreate(PIRP irp) {
  NTSTATUS status = AcquirePresent();
  if (!NT_SUCCESS(status)) return status;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = stack->FileObject;
  char name[129] = {};
  // FileName.Length is in bytes, and a character takes two. Up to 128 fit, which leaves the last
  // byte of name as the terminator.
  ULONG length = file->FileName.Length / 2;
  bool ok = length <= 128;
  for (ULONG i = 0; ok && i < length; ++i) {
    WCHAR c = file->FileName.Buffer[i];
    ok = c > 0 && c < 0x80;
    name[i] = static_cast<char>(c);
  }
  // An empty name opens the board itself and leaves the file unbound, so FilePipe gives -1 and
  // PipeTransfer refuses its reads and writes.
  if (ok && length) {
    // "\<board number>\<pipe name>"
    static const char* const kNames[ZAV_PIPE_COUNT] = ZAV_PIPE_NAMES;
    static const UCHAR kEndpoints[ZAV_PIPE_COUNT] = ZAV_PIPE_ENDPOINTS;
    char* end = nullptr;
    // Requiring a digit right after the backslash shuts out the signs and spaces that strtol would
    // accept. In "\3\name" the number is 3 and end is left on the second backslash, so the table
    // names are compared with their leading backslash.
    long number = name[0] == '\\' && std::isdigit(static_cast<unsigned char>(name[1])) ? std::strtol(name + 1, &end, 10)
                                                                                       : -1;
    int pipe = -1;
    if (number == BoardNumber && end && *end == '\\') {
      for (int i = 0; i < ZAV_PIPE_COUNT && pipe < 0; ++i) {
        if (strcasecmp(end, kNames[i]) == 0) pipe = i;
      }
    }
    ok = pipe >= 0;
    if (ok) {
      KIRQL irql;
      KeAcquireSpinLock(&InterfaceLock, &irql);
      bool configured = false;
      for (ULONG i = 0; Interface && i < Interface->NumberOfPipes && i < USBD_MAX_PIPES; ++i) {
        configured = configured || Interface->Pipes[i].EndpointAddress == kEndpoints[pipe];
      }
      KeReleaseSpinLock(&InterfaceLock, irql);
      ACCESS_MASK desired = stack->Parameters.Create.SecurityContext ? stack->Parameters.Create.SecurityContext->DesiredAccess : 0;
      // Pipes with an even index are opened for writing and odd ones for reading; the opener must
      // have asked for every bit of the mask.
      ULONG needed = pipe % 2 == 0 ? kGenericWrite : kGenericRead;
      ok = configured && (desired & needed) == needed;
      SetFilePipe(file, pipe);
    }
  }
  RemoveLock.Release();
  if (!ok) return STATUS_INVALID_PARAMETER;
  return OpenWhenStarted();
}

// ---- pipe transfers ----
void TZavDeviceUsb::SendPiece(PIRP irp, TTransfer* transfer) {
  transfer->Piece = transfer->Remaining < kMaxTransfer ? transfer->Remaining : kMaxTransfer;
  URB_BULK_OR_INTERRUPT_TRANSFER& bulk = transfer->Urb.UrbBulkOrInterruptTransfer;
  // The URB is reused, so the previous piece's status and lengths are wiped before it is filled
  // in.
  std::memset(&transfer->Urb, 0, sizeof transfer->Urb);
  bulk.Hdr.Length = sizeof bulk;
  bulk.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  bulk.PipeHandle = transfer->Pipe.PipeHandle;
  bulk.TransferFlags = USBD_SHORT_TRANSFER_OK | (transfer->ReadIn ? USBD_TRANSFER_DIRECTION_IN : 0);
  bulk.TransferBufferLength = transfer->Piece;
  bulk.TransferBuffer = transfer->Piece ? transfer->Position : nullptr;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = &transfer->Urb;
  // The three TRUE values ask for the routine on success, error and cancel. Without one of them,
  // that ending would leak the transfer and its hold on the remove lock.
  IoSetCompletionRoutine(irp, PieceDone, transfer, TRUE, TRUE, TRUE);
  IoCallDriver(Lower, irp);
}

// Either sends another piece, and returns STATUS_MORE_PROCESSING_REQUIRED to keep the request
// alive, or finishes the request, frees the transfer and releases the remove lock.
NTSTATUS TZavDeviceUsb::PieceDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* transfer = static_cast<TTransfer*>(context);
  TZavDeviceUsb* device = transfer->Device;
  URB_BULK_OR_INTERRUPT_TRANSFER& bulk = transfer->Urb.UrbBulkOrInterruptTransfer;
  device->LastUsbStatus = bulk.Hdr.Status;
  NTSTATUS status = irp->IoStatus.Status;
  if (NT_SUCCESS(status)) {
    // Capped at what was asked for, so a larger count from below cannot make Remaining wrap
    // around.
    ULONG moved = bulk.TransferBufferLength < transfer->Piece ? bulk.TransferBufferLength : transfer->Piece;
    transfer->Total += moved;
    transfer->Remaining -= moved;
    transfer->Position += moved;
    // A full piece with bytes left goes on; a shorter one ends the transfer. A write of 40000
    // bytes goes out as 16384, 16384 and 7232.
    if (moved == kMaxTransfer && transfer->Remaining) {
      device->SendPiece(irp, transfer);
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
    USHORT packet = transfer->Pipe.MaximumPacketSize;
    // A write that fills its last packet exactly gives the receiver no sign of its end, so an
    // empty packet follows. With 512-byte packets, 32768 bytes divide evenly and get one; 40000
    // leave 64 over and do not.
    if (!transfer->ReadIn && !transfer->ZeroLengthSent && transfer->Total && packet &&
        transfer->Total % packet == 0 && device->ZeroLength.load() && transfer->Piece) {
      transfer->ZeroLengthSent = true;
      transfer->Remaining = 0;
      device->SendPiece(irp, transfer);
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
  }
  irp->IoStatus.Information = NT_SUCCESS(status) ? transfer->Total : 0;
  if (transfer->InterruptRead) {
    USBD_PIPE_HANDLE expected = transfer->Pipe.PipeHandle;
    // Clears the field only if it still holds this pipe's handle, as SpareHook may have taken it
    // already.
    device->InterruptRead.compare_exchange_strong(expected, 0);
  }
  ExFreePoolWithTag(transfer, ULONK_POOL_TAG);
  // Comes last: once this hold is gone, removal may proceed, so the device is not used after it.
  device->RemoveLock.Release();
  return STATUS_SUCCESS;
}

// Checks the pipe and the serving state, then starts the chain of pieces. Every early exit
// completes or holds the request and leaves no hold on the remove lock.
NTSTATUS TZavDeviceUsb::PipeTransfer(PIRP irp, bool read) {
  static const UCHAR kEndpoints[ZAV_PIPE_COUNT] = ZAV_PIPE_ENDPOINTS;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  LONG pipeIndex = FilePipe(stack->FileObject);
  // A handle bound to the board itself moves no data.
  if (pipeIndex < 0 || pipeIndex >= ZAV_PIPE_COUNT) return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  UCHAR endpoint = kEndpoints[pipeIndex];
  UCHAR number = endpoint & 0x0F;
  // Endpoints 13, 14 and 15 bypass the queue and move data even while the others are held. The low
  // four bits are the number: 0x8E is endpoint 14, inbound.
  if (number != 13 && number != 14 && number != 15) {
    LONG serving = ServingState();
    if (serving == kServeHoldAll || serving == kServeFail || (!read && serving == kServeHoldWrites)) return Hold(irp);
  }
  USBD_PIPE_INFORMATION pipe{};
  bool found = false;
  KIRQL irql;
  KeAcquireSpinLock(&InterfaceLock, &irql);
  bool configured = Interface != nullptr;
  for (ULONG i = 0; Interface && i < Interface->NumberOfPipes && i < USBD_MAX_PIPES && !found; ++i) {
    if (Interface->Pipes[i].EndpointAddress == endpoint) {
      pipe = Interface->Pipes[i];
      found = true;
    }
  }
  KeReleaseSpinLock(&InterfaceLock, irql);
  if (!configured) return CompleteIrp(irp, STATUS_NOINTERFACE, 0);
  if (!found) return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  NTSTATUS status = AcquirePresent();
  if (!NT_SUCCESS(status)) return CompleteIrp(irp, status, 0);
  ULONG length = read ? stack->Parameters.Read.Length : stack->Parameters.Write.Length;
  // An empty read has nothing to fetch. An empty write does go on, as a single empty packet.
  if (read && length == 0) {
    RemoveLock.Release();
    return CompleteIrp(irp, STATUS_SUCCESS, 0);
  }
  uint8_t* buffer = length ? IrpBuffer(irp) : nullptr;
  auto* transfer = static_cast<TTransfer*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(TTransfer), ULONK_POOL_TAG));
  if (!transfer || (length && !buffer)) {
    if (transfer) ExFreePoolWithTag(transfer, ULONK_POOL_TAG);
    RemoveLock.Release();
    return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  }
  transfer->Device = this;
  transfer->Position = buffer;
  transfer->Remaining = length;
  transfer->Total = 0;
  transfer->Pipe = pipe;
  transfer->ReadIn = read;
  transfer->InterruptRead = read && pipe.PipeType == UsbdPipeTypeInterrupt;
  transfer->ZeroLengthSent = length == 0;
  // Stored before sending, because PieceDone may run at once and clear it; storing it later would
  // leave the handle of a finished read.
  if (transfer->InterruptRead) InterruptRead = pipe.PipeHandle;
  // The request may complete before SendPiece returns, so it is marked pending beforehand, and
  // STATUS_PENDING must then be returned whatever the outcome.
  IoMarkIrpPending(irp);
  SendPiece(irp, transfer);
  return STATUS_PENDING;
}

// ---- control transfers and the USB codes ----
NTSTATUS TZavDeviceUsb::ControlTransfer(PIRP irp, const UCHAR* setup) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  UCHAR type = setup[0], request = setup[1];
  USHORT value = static_cast<USHORT>(setup[2] | setup[3] << 8);
  USHORT index = static_cast<USHORT>(setup[4] | setup[5] << 8);
  USHORT length = static_cast<USHORT>(setup[6] | setup[7] << 8);
  ULONG stage = type & 0x80 ? stack->Parameters.DeviceIoControl.OutputBufferLength
                            : stack->Parameters.DeviceIoControl.InputBufferLength;
  if (length != stage) return STATUS_INVALID_BUFFER_SIZE;
  void* buffer = irp->AssociatedIrp.SystemBuffer;
  bool standard = (type & 0x60) == 0;
  bool known = false;
  // Standard requests towards the board are limited to those listed; request 5 of type 0x00, for
  // example, is refused. Types 0x80 to 0x82, which read from the board, take any request number.
  if (standard) {
    switch (type) {
      case 0x00: known = request == 1 || request == 3 || request == 7 || request == 9; break;
      case 0x01: known = request == 1 || request == 3 || request == 11; break;
      case 0x02: known = request == 1 || request == 3; break;
      case 0x80: known = true; break;
      case 0x81: known = true; break;
      case 0x82: known = true; break;
      default: break;
    }
  } else {
    known = type == 0x20 || type == 0xA0 || type == 0x21 || type == 0x40 || type == 0xC0;
  }
  if (!known) return STATUS_INVALID_PARAMETER;
  // Goes through SelectConfiguration and not straight to the device, so that the stored pipes stay
  // in step with it.
  if (type == 0x00 && request == 9) return SelectConfiguration(static_cast<UCHAR>(value));
  // Reports success without sending anything; the current interface stays as it is.
  if (type == 0x01 && request == 11) return STATUS_SUCCESS;
  // Requests to the device, an interface or an endpoint that the standard
  // does not define go to the device as vendor requests, board to host.
  bool defined = request == 0 || request == 6 || request == 8 || request == 10;
  // Keeps the recipient bits: type 0x82 with request 5 becomes 0xC2, while request 0 stays 0x82.
  if ((type == 0x80 || type == 0x81 || type == 0x82) && !defined) type = static_cast<UCHAR>(0xC0 | (type & 0x1F));
  ULONG moved = 0;
  NTSTATUS status = Control(type, request, value, index, length ? buffer : nullptr, length, &moved);
  irp->IoStatus.Information = NT_SUCCESS(status) ? moved : 0;
  return status;
}

// One hold on the remove lock covers the whole operation; SelectConfiguration and WaitReady count
// on there being exactly one from here. Input and output share a buffer, so input must be read
// before output is written.
NTSTATUS TZavDeviceUsb::IoControl(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  NTSTATUS status = AcquirePresent();
  if (!NT_SUCCESS(status)) return CompleteIrp(irp, status, 0);
  irp->IoStatus.Information = 0;
  auto u32 = [&](uint32_t value) {
    std::memcpy(buffer, &value, 4);
    irp->IoStatus.Information = 4;
    return STATUS_SUCCESS;
  };
  switch (code) {
    case IOCTL_ZAV_GET_DRIVER_VERSION: status = out == 4 ? u32(ULONK_VERSION) : STATUS_INVALID_BUFFER_SIZE; break;
    case IOCTL_ZAV_GET_DESCRIPTOR: {
      if (in != 4) {
        status = STATUS_INVALID_BUFFER_SIZE;
        break;
      }
      // Byte 0 is the descriptor type, byte 1 its index, and bytes 2 and 3 the language, low byte
      // first: 03 02 09 04 asks for value 0x0302 in language 0x0409. A larger output buffer is cut
      // to the 16 bits of the length field.
      USHORT language = static_cast<USHORT>(buffer[2] | buffer[3] << 8);
      ULONG moved = 0;
      status = Control(0x80, 6, static_cast<USHORT>(buffer[0] << 8 | buffer[1]), language, out ? buffer : nullptr,
                       out > 0xFFFF ? 0xFFFF : out, &moved);
      irp->IoStatus.Information = NT_SUCCESS(status) ? moved : 0;
      break;
    }
    case IOCTL_ZAV_RESET_PORT: {
      KEVENT event;
      KeInitializeEvent(&event, NotificationEvent, FALSE);
      IO_STATUS_BLOCK result{STATUS_PENDING, 0};
      PIRP reset = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_RESET_PORT, Lower, nullptr, 0, nullptr, 0, TRUE,
                                                 &event, &result);
      if (!reset) {
        status = STATUS_UNSUCCESSFUL;
        break;
      }
      IoCallDriver(Lower, reset);
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      status = result.Status;
      break;
    }
    case IOCTL_ZAV_RESET_PIPE: {
      if (in != 4) {
        status = STATUS_INVALID_BUFFER_SIZE;
        break;
      }
      uint32_t index;
      std::memcpy(&index, buffer, 4);
      USBD_PIPE_HANDLE handle = 0;
      KIRQL irql;
      KeAcquireSpinLock(&InterfaceLock, &irql);
      // The handle is copied under the lock and used after it, because PipeRequest waits. A zero
      // handle stands for an index outside the current interface.
      if (Interface && index < Interface->NumberOfPipes && index < USBD_MAX_PIPES) {
        handle = Interface->Pipes[index].PipeHandle;
      }
      KeReleaseSpinLock(&InterfaceLock, irql);
      status = handle ? PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, handle) : STATUS_INVALID_PARAMETER;
      break;
    }
    case IOCTL_ZAV_GET_LAST_USBD_STATUS:
      status = out == 4 ? u32(static_cast<uint32_t>(LastUsbStatus.load())) : STATUS_INVALID_BUFFER_SIZE;
      break;
    case IOCTL_ZAV_QUERY_RESERVED: status = out == 4 ? u32(0) : STATUS_INVALID_BUFFER_SIZE; break;
    case IOCTL_ZAV_TRANSFER_FLAG: {
      // 0 and 1 set the flag and 2 only queries it, so a query needs room for the answer. When
      // setting, a smaller output buffer just means that no value is returned.
      uint32_t value = 3;
      if (in == 4) std::memcpy(&value, buffer, 4);
      if (in != 4 || value > 2) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      if (value < 2) ZeroLength = static_cast<UCHAR>(value);
      if (out >= 4) {
        status = u32(ZeroLength.load());
      } else {
        status = value == 2 ? STATUS_INVALID_BUFFER_SIZE : STATUS_SUCCESS;
      }
      break;
    }
    case IOCTL_ZAV_GET_TEST_STRING: {
      // The text is 48 characters and goes out without its terminator; a smaller buffer gets the
      // beginning.
      ULONG count = out < 48 ? out : 48;
      if (count) std::memcpy(buffer, kTestString, count);
      irp->IoStatus.Information = count;
      status = STATUS_SUCCESS;
      break;
    }
    case IOCTL_ZAV_GET_USBD_VERSION: {
      if (out < 8) {
        status = STATUS_INVALID_BUFFER_SIZE;
        break;
      }
      USBD_VERSION_INFORMATION version{};
      USBD_GetUSBDIVersion(&version);
      std::memcpy(buffer, &version, 8);
      status = STATUS_SUCCESS;
      break;
    }
    case IOCTL_ZAV_SELECT_CONFIGURATION:
      status = in == 1 ? SelectConfiguration(buffer[0]) : STATUS_INVALID_BUFFER_SIZE;
      break;
    case IOCTL_ZAV_NOP: status = STATUS_SUCCESS; break;
    case IOCTL_ZAV_SET_CONTROL_SETUP:
      if (in != 8) {
        status = STATUS_INVALID_BUFFER_SIZE;
        break;
      }
    {
      KIRQL irql;
      KeAcquireSpinLock(&InterfaceLock, &irql);
      std::memcpy(ControlSetup, buffer, 8);
      ControlArmed = true;
      KeReleaseSpinLock(&InterfaceLock, irql);
      status = STATUS_SUCCESS;
      break;
    }
    case IOCTL_ZAV_CONTROL_TRANSFER: {
      UCHAR setup[8];
      KIRQL irql;
      KeAcquireSpinLock(&InterfaceLock, &irql);
      // Taking the packet and disarming happen under one hold of the lock, so a stored setup
      // serves one transfer, even if two are asked for at once or the transfer fails.
      bool armed = ControlArmed;
      ControlArmed = false;
      std::memcpy(setup, ControlSetup, 8);
      KeReleaseSpinLock(&InterfaceLock, irql);
      status = armed ? ControlTransfer(irp, setup) : STATUS_UNSUCCESSFUL;
      break;
    }
    case IOCTL_ZAV_BOARD_START: status = StartBoard(in >= 1 && buffer[0] ? TRUE : FALSE); break;
    case IOCTL_ZAV_VENDOR_REQUEST_4: status = ResumeBoard(); break;
    case IOCTL_ZAV_GET_BOARD_ID_TEXT: {
      ULONG length = 0;
      status = IdentificationText(buffer, out, &length);
      irp->IoStatus.Information = NT_SUCCESS(status) ? length : 0;
      break;
    }
    case IOCTL_ZAV_VENDOR_REQUEST_1: status = SendRequest1(); break;
    case IOCTL_ZAV_VENDOR_REQUEST_2: status = SendRequest2(); break;
    default: status = STATUS_INVALID_DEVICE_REQUEST; break;
  }
  ULONG_PTR information = NT_SUCCESS(status) ? irp->IoStatus.Information : 0;
  RemoveLock.Release();
  return CompleteIrp(irp, status, information);
}

// The interface type must be tested first, as the cast below is unchecked. The aborted transfers
// finish through PieceDone and release their holds on the remove lock.
void AbortUsbPipes(TZavDevice* device) {
  if (device->InterfaceType != PNPBus) return;
  auto* usb = static_cast<TZavDeviceUsb*>(device);
  USBD_PIPE_HANDLE handles[USBD_MAX_PIPES] = {};
  ULONG count = 0;
  KIRQL irql;
  KeAcquireSpinLock(&usb->InterfaceLock, &irql);
  for (ULONG i = 0; usb->Interface && i < usb->Interface->NumberOfPipes && i < USBD_MAX_PIPES; ++i) {
    // Handles are collected under the lock and aborted after it, since PipeRequest waits for each
    // abort.
    handles[count++] = usb->Interface->Pipes[i].PipeHandle;
  }
  KeReleaseSpinLock(&usb->InterfaceLock, irql);
  for (ULONG i = 0; i < count; ++i) usb->PipeRequest(URB_FUNCTION_ABORT_PIPE, handles[i]);
}

TZavDevice* NewUsbBoard(PDEVICE_OBJECT device, PDEVICE_OBJECT physical) {
  static_assert(sizeof(TZavDeviceUsb) <= kUlonKExtensionSize, "the device extension holds every class");
  // Built in place in the device extension, so the memory belongs to the device object: the board
  // ends with an explicit destructor call, not with delete.
  return new (device->DeviceExtension) TZavDeviceUsb(device, physical);
}
