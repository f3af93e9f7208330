/*
 * Drives one USB board: reads its descriptors, configures the first interface, answers its control
 * codes and moves data through its pipes. PrepareHardware has to succeed first, since it creates
 * the USB device, fills the configuration copies and pipe slots, and makes two reusable requests.
 * FileCreate binds a handle to a pipe slot; Read and Write then go through Transfer, which sends a
 * piece at a time while PieceDone continues or finishes from the completion. Requests counts
 * transfers in progress and PieceLock guards the pool of piece requests. Vendor requests run
 * synchronously under a timeout.
 */
#include "ZavDeviceUsb.h"

#include "Driver.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// The three waits belong to the class, so one LoadWaits call changes them for every USB board. The
// values here are the defaults that LoadWaits restores.
ULONG TZavDeviceUsb::ReleaseWaitMs = 10000;
ULONG TZavDeviceUsb::VendorTimeoutMs = 5000;
ULONG TZavDeviceUsb::ReadyPollMs = 500;

// Flags of a pipe transfer's state.
enum : ULONG {
  kTransferZeroLengthEnd = 0x1,  // the transfer flag at the start: end a whole-packet write with a zero-length packet
  // Decides which completion length is read, which memory of the caller is used and which way the
  // pipe request is formatted.
  kTransferRead = 0x2,
  kTransferOwnPiece = 0x4,   // the pieces travel on a request of the board's, not the caller's
  // Set before the closing zero-length packet goes out, so that PieceDone can tell its completion
  // from that of a data piece.
  kTransferZeroLengthSent = 0x8,
};

// Restores the defaults, then reads comma-separated name=number pairs. "vendor=3000,poll=250"
// gives 3000 and 250 and leaves the release wait at 10000. A null or empty text leaves all three
// defaults.
void TZavDeviceUsb::LoadWaits(const char* text) {
  VendorTimeoutMs = 5000;
  ReadyPollMs = 500;
  ReleaseWaitMs = 10000;
  while (text && *text) {
    // A part without an equals sign ends the parsing; pairs read before it stay in force.
    const char* equals = std::strchr(text, '=');
    if (!equals) return;
    char* end = nullptr;
    unsigned long value = std::strtoul(equals + 1, &end, 10);
    size_t name = static_cast<size_t>(equals - text);
    // Without a digit, strtoul leaves end at its start, and the pair is passed over. A number
    // above 600000 is ignored as well, so "release=700000" keeps 10000. Unknown names have no
    // effect.
    if (end != equals + 1 && value <= 600000) {
      // The length is compared before the characters, so a longer or shorter name that merely
      // shares a beginning does not match.
      if (name == 6 && std::strncmp(text, "vendor", 6) == 0) VendorTimeoutMs = static_cast<ULONG>(value);
      else if (name == 4 && std::strncmp(text, "poll", 4) == 0) ReadyPollMs = static_cast<ULONG>(value);
      else if (name == 7 && std::strncmp(text, "release", 7) == 0) ReleaseWaitMs = static_cast<ULONG>(value);
    }
    // Only a comma directly after the number leads to another pair; any other character, a space
    // included, ends the parsing.
    text = end && *end == ',' ? end + 1 : nullptr;
  }
}

TZavDeviceUsb::TZavDeviceUsb() : TZavDevice(ZAV_INTERFACE_TYPE_PNP, kBusKindUsb) { KeInitializeSpinLock(&PieceLock); }

// Frees the descriptor copies that PrepareHardware allocated, including those left behind by a
// preparation that failed halfway.
TZavDeviceUsb::~TZavDeviceUsb() {
  for (ULONG i = 0; i < ConfigurationCount; ++i) {
    if (Configurations[i]) ExFreePoolWithTag(Configurations[i], ULONK_POOL_TAG);
  }
}

void TZavDeviceUsb::AddToBoardList() { BoardListInsertHead(g_Zav->UsbBoards, this); }

// The object stays in its device context until the device itself is deleted:
// handles still open on the device reach it through their close.
void TZavDeviceUsb::RemoveFromBoardList() { BoardListUnlink(g_Zav->UsbBoards, this); }

// ---- vendor requests ----
NTSTATUS TZavDeviceUsb::VendorRequest(UCHAR request, void* buffer, ULONG length, ULONG* transferred) {
  // Cleared before the connection check, so the count is defined on every return.
  if (transferred) *transferred = 0;
  if (!UsbDevice) return STATUS_DEVICE_NOT_CONNECTED;
  // 0xC0 marks a vendor request to the device with data coming back to the host. The setup
  // packet's length field has 16 bits, so the caller must keep length at or below 0xFFFF.
  WDF_USB_CONTROL_SETUP_PACKET setup{0xC0, request, 0, 0, static_cast<USHORT>(length)};
  WDF_MEMORY_DESCRIPTOR memory{buffer, length};
  WDF_REQUEST_SEND_OPTIONS options;
  options.Flags = WDF_REQUEST_SEND_OPTION_TIMEOUT;
  // Relative timeout: without it, a device that stops answering would hold the calling thread
  // indefinitely.
  options.Timeout = WDF_REL_TIMEOUT_IN_MS(VendorTimeoutMs);
  ULONG moved = 0;
  NTSTATUS status = WdfUsbTargetDeviceSendControlTransferSynchronously(UsbDevice, nullptr, &options, &setup,
                                                                       length ? &memory : nullptr, &moved);
  if (transferred) *transferred = moved;
  return status;
}

// Sends a vendor request whose four answer bytes are discarded; only the status counts. Product
// 0x2280 gets success without any traffic.
static NTSTATUS Scratch(TZavDeviceUsb* board, UCHAR request) {
  if (board->ProductId == 0x2280) return STATUS_SUCCESS;  // an unprogrammed bridge has no vendor requests
  uint8_t scratch[4] = {};
  return board->VendorRequest(request, scratch, sizeof scratch, nullptr);
}

NTSTATUS TZavDeviceUsb::VendorRequest1() { return Scratch(this, 1); }
NTSTATUS TZavDeviceUsb::VendorRequest2() { return Scratch(this, 2); }
NTSTATUS TZavDeviceUsb::Suspend() { return Scratch(this, 3); }
NTSTATUS TZavDeviceUsb::Resume() { return Scratch(this, 4); }
NTSTATUS TZavDeviceUsb::VendorRequest6() { return Scratch(this, 6); }
NTSTATUS TZavDeviceUsb::SendRequest1() { return VendorRequest1(); }
NTSTATUS TZavDeviceUsb::SendRequest2() { return VendorRequest2(); }
NTSTATUS TZavDeviceUsb::ResumeBoard() { return Resume(); }

// Polls vendor request 5 up to twice per second asked for, which matches real seconds only at the
// default poll wait of 500 ms: 5 seconds means 10 polls. Time spent in the requests comes on top,
// up to VendorTimeoutMs for each.
NTSTATUS TZavDeviceUsb::WaitReady(ULONG seconds, bool flag) {
  bool ready = false;
  for (ULONG poll = 0; poll < 2 * seconds && !ready; ++poll) {
    if (ProductId == 0x2280) {
      ready = true;
      break;
    }
    // Filled with ones because ready is reported as four zero bytes; a buffer the device never
    // wrote cannot pass for an answer.
    uint8_t answer[4] = {1, 1, 1, 1};
    ULONG moved = 0;
    ready = NT_SUCCESS(VendorRequest(5, answer, sizeof answer, &moved)) && moved == 4 &&
            std::memcmp(answer, "\0\0\0\0", 4) == 0;
    if (!ready) {
      // Once a removal has begun there is no point in sleeping through the remaining polls. The
      // function still goes on to the steps after the loop.
      if (RemovalBegun()) break;
      LARGE_INTEGER interval;
      interval.QuadPart = WDF_REL_TIMEOUT_IN_MS(ReadyPollMs);
      KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
  }
  // With flag set, the outcome of vendor request 6 replaces that of the polling, even when the
  // board never reported ready.
  NTSTATUS status = flag ? VendorRequest6() : ready ? STATUS_SUCCESS : STATUS_TIMEOUT;
  // Runs on every outcome, a timeout included. The hold on the counter given up here is taken
  // again on the next line, so the two calls must stay paired.
  Requests.ReleaseAndWaitIdle(seconds);
  Requests.Acquire();
  return status;
}

// Vendor request 3 has to succeed before the polling starts; its failure is returned at once. The
// 5 seconds allow ten polls in WaitReady.
NTSTATUS TZavDeviceUsb::StartBoard(bool flag) {
  NTSTATUS status = Suspend();
  return NT_SUCCESS(status) ? WaitReady(5, flag) : status;
}

// Reads only what the device returned inside the output; "unknown" only where it fits.
NTSTATUS TZavDeviceUsb::IdentificationText(char* buffer, size_t size, size_t* length) {
  *length = 0;
  ULONG moved = 0;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // The size limit keeps the cast and the 16-bit length of the setup packet from cutting the value
  // short. When the request is not made, status stays a failure and the fallback text is used.
  if (ProductId != 0x2280 && size <= 0xFFFF) status = VendorRequest(7, buffer, static_cast<ULONG>(size), &moved);
  if (NT_SUCCESS(status)) {
    // The terminating zero is looked for in the first 100 returned bytes at most. The reported
    // length includes it: "AB" followed by zero gives 3. If no zero is found, the length is 1.
    size_t scan = moved < 100 ? moved : 100;
    const void* zero = std::memchr(buffer, 0, scan);
    *length = zero ? static_cast<size_t>(static_cast<const char*>(zero) - buffer) + 1 : 1;
    return STATUS_SUCCESS;
  }
  static const char kUnknown[] = "unknown";
  // The fallback takes 8 bytes with its zero character, so an output of 7 bytes or fewer is
  // refused rather than given a cut text.
  if (size < sizeof kUnknown) return STATUS_INVALID_BUFFER_SIZE;
  std::memcpy(buffer, kUnknown, sizeof kUnknown);
  *length = sizeof kUnknown;
  return STATUS_SUCCESS;
}

// ---- configuration ----
static NTSTATUS GetDescriptor(WDFUSBDEVICE device, UCHAR type, UCHAR index, USHORT language, void* buffer,
                              ULONG length, ULONG* moved) {
  // Standard GET_DESCRIPTOR: the type goes in the high byte of the value and the index in the low
  // one, so type 2 with index 1 becomes 0x0201.
  WDF_USB_CONTROL_SETUP_PACKET setup{0x80, 6, static_cast<USHORT>(type << 8 | index), language,
                                     static_cast<USHORT>(length)};
  WDF_MEMORY_DESCRIPTOR memory{buffer, length};
  WDF_REQUEST_SEND_OPTIONS options;
  options.Flags = WDF_REQUEST_SEND_OPTION_TIMEOUT;
  options.Timeout = WDF_REL_TIMEOUT_IN_MS(TZavDeviceUsb::VendorTimeoutMs);
  return WdfUsbTargetDeviceSendControlTransferSynchronously(device, nullptr, &options, &setup, &memory, moved);
}

// A configuration descriptor from the device is believed only when every
// descriptor in it, walked by its own length, ends inside the total.
static bool ConfigurationWellFormed(const USB_CONFIGURATION_DESCRIPTOR* descriptor, ULONG fetched) {
  // The stated total must equal the number of bytes fetched, because the walk below trusts it as
  // the end of the buffer.
  ULONG total = descriptor->wTotalLength;
  if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR) || total != fetched || descriptor->bLength < 9 ||
      descriptor->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
    return false;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(descriptor);
  ULONG at = 0;
  while (at < total) {
    // A descriptor needs at least its length and type bytes, and a length of zero would keep the
    // walk in place forever. Lengths 9, 9, 7 and 7 end exactly at a total of 32; were the last one
    // 8, it would exceed the 7 bytes left and fail.
    if (total - at < 2 || bytes[at] < 2 || bytes[at] > total - at) return false;
    at += bytes[at];
  }
  return true;
}

// May run more than once on the same object: the USB device and the two piece requests are created
// only if absent, while the descriptors are read afresh each time. An error returns at once and
// leaves what was built so far to the next run or the destructor.
NTSTATUS TZavDeviceUsb::PrepareHardware(WDFCMRESLIST, WDFCMRESLIST) {
  NTSTATUS status = STATUS_SUCCESS;
  if (!UsbDevice) {
    WDF_USB_DEVICE_CREATE_CONFIG config;
    config.USBDClientContractVersion = USBD_CLIENT_CONTRACT_VERSION_602;
    status = WdfUsbTargetDeviceCreateWithParameters(Device, &config, nullptr, &UsbDevice);
    if (!NT_SUCCESS(status)) return status;
  }
  WdfUsbTargetDeviceGetDeviceDescriptor(UsbDevice, &DeviceDescriptor);
  ProductId = DeviceDescriptor.idProduct;
  if (DeviceDescriptor.bNumConfigurations == 0) return STATUS_INSUFFICIENT_RESOURCES;
  // Copies from an earlier run go first. ConfigurationInUse points into them, so it must already
  // have been cleared, as ReleaseHardware does.
  for (ULONG i = 0; i < ConfigurationCount; ++i) {
    if (Configurations[i]) ExFreePoolWithTag(Configurations[i], ULONK_POOL_TAG);
    Configurations[i] = nullptr;
  }
  ConfigurationCount = 0;
  for (UCHAR index = 0; index < DeviceDescriptor.bNumConfigurations; ++index) {
    USB_CONFIGURATION_DESCRIPTOR header{};
    ULONG moved = 0;
    // Two reads for each configuration: the fixed header tells the total length, then the whole
    // descriptor is fetched into a buffer of that size.
    status = GetDescriptor(UsbDevice, USB_CONFIGURATION_DESCRIPTOR_TYPE, index, 0, &header, sizeof header, &moved);
    if (!NT_SUCCESS(status)) return status;
    if (moved != sizeof header || header.wTotalLength < sizeof header) return STATUS_DEVICE_DATA_ERROR;
    auto* copy = static_cast<USB_CONFIGURATION_DESCRIPTOR*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, header.wTotalLength, ULONK_POOL_TAG));
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    // Entered in the array before it is filled, so that each error return below leaves the buffer
    // where the destructor finds it.
    Configurations[ConfigurationCount++] = copy;
    status = GetDescriptor(UsbDevice, USB_CONFIGURATION_DESCRIPTOR_TYPE, index, 0, copy, header.wTotalLength, &moved);
    if (!NT_SUCCESS(status)) return status;
    // The device is asked twice and could answer differently; a total that changed between the
    // reads would no longer match the size of the allocation.
    if (!ConfigurationWellFormed(copy, moved) || copy->wTotalLength != header.wTotalLength) {
      return STATUS_DEVICE_DATA_ERROR;
    }
  }
  status = SelectConfiguration(Configurations[0]->bConfigurationValue);
  if (!NT_SUCCESS(status)) return status;
  // One request for reading and one for writing are made in advance, so the first large transfer
  // in each direction needs no allocation. As children of the device they are deleted with it.
  for (WDFREQUEST* piece : {&ReadRequest, &WriteRequest}) {
    if (*piece) continue;
    WDF_OBJECT_ATTRIBUTES attributes;
    attributes.ContextSize = sizeof(ULONK_REQUEST_CONTEXT);
    attributes.ParentObject = WdfAsObject(Device);
    status = WdfRequestCreate(&attributes, nullptr, piece);
    if (!NT_SUCCESS(status)) return status;
  }
  PlaceInList();
  return STATUS_SUCCESS;
}

// Stops the pipes' I/O targets. With cancel set, requests already sent are cancelled, otherwise
// they may finish; in both cases the stop waits for them.
void TZavDeviceUsb::StopPipes(bool cancel) {
  for (UCHAR i = 0; i < PipeCount; ++i) {
    if (Slots[i].Pipe) WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(Slots[i].Pipe), cancel ? WdfIoTargetCancelSentIo : WdfIoTargetWaitForSentIoToComplete);
  }
}

void TZavDeviceUsb::ForgetConfiguration() {
  ConfigurationInUse = nullptr;
  ConfiguredInterface = nullptr;
  // Clears every slot, not just the first PipeCount. Open handles keep pointers to these slots, so
  // the slots stay in place and a null pipe makes Transfer refuse the handle.
  for (UCHAR i = 0; i < kMaxPipes; ++i) Slots[i].Pipe = nullptr;
  PipeCount = 0;
  InterfaceCount = 0;
  for (auto& entry : Interfaces) entry = nullptr;
}

// Pieces still in flight are cancelled and waited for before the pipes go.
void TZavDeviceUsb::ReleaseHardware() {
  // Order matters: StopPipes finds the pipes through the slots and PipeCount, both of which the
  // next call clears.
  StopPipes(true);
  ForgetConfiguration();
}

// Value 0 deconfigures the device. Any other value must match one of the stored descriptors; the
// old pipes are then forgotten and new slots filled. An unknown value is refused before anything
// is changed, whereas a later failure leaves the board without a configuration.
NTSTATUS TZavDeviceUsb::SelectConfiguration(UCHAR value) {
  // Held by the selection itself and the counter's own 1: anyone else is a request in progress.
  if (Requests.Count() > 2) return STATUS_INVALID_DEVICE_STATE;
  if (!UsbDevice) return STATUS_DEVICE_NOT_CONNECTED;
  if (value == 0) {
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    params.Type = WdfUsbTargetDeviceSelectConfigTypeDeconfig;
    NTSTATUS status = WdfUsbTargetDeviceSelectConfig(UsbDevice, nullptr, &params);
    // Done whether or not the deconfiguration succeeded, so no slot keeps a pipe of the former
    // configuration.
    ForgetConfiguration();
    return status;
  }
  USB_CONFIGURATION_DESCRIPTOR* chosen = nullptr;
  for (ULONG i = 0; i < ConfigurationCount && !chosen; ++i) {
    if (Configurations[i] && Configurations[i]->bConfigurationValue == value) chosen = Configurations[i];
  }
  if (!chosen) return STATUS_INVALID_PARAMETER;
  ForgetConfiguration();
  // Interfaces beyond the size of the array are left out; a configuration with no interface counts
  // as a failure.
  UCHAR count = chosen->bNumInterfaces < kMaxInterfaces ? chosen->bNumInterfaces : kMaxInterfaces;
  NTSTATUS status = count ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  for (UCHAR i = 0; i < count && NT_SUCCESS(status); ++i) {
    Interfaces[i] = WdfUsbTargetDeviceGetInterface(UsbDevice, i);
    if (!Interfaces[i]) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(status)) {
    InterfaceCount = count;
    // Only the first interface is configured, with its alternate setting 0. The others are merely
    // recorded in Interfaces.
    WDF_USB_INTERFACE_SETTING_PAIR pair{Interfaces[0], 0};
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    params.Type = WdfUsbTargetDeviceSelectConfigTypeInterfacesPairs;
    params.ConfigurationDescriptor = chosen;
    params.NumberInterfaces = 1;
    params.Pairs = &pair;
    status = WdfUsbTargetDeviceSelectConfig(UsbDevice, nullptr, &params);
  }
  if (!NT_SUCCESS(status)) {
    ForgetConfiguration();
    return status;
  }
  ConfiguredInterface = Interfaces[0];
  UCHAR pipes = WdfUsbInterfaceGetNumConfiguredPipes(ConfiguredInterface);
  // Pipes beyond the slot array are ignored, and FileCreate cannot open them because it checks
  // against PipeCount.
  if (pipes > kMaxPipes) pipes = kMaxPipes;
  for (UCHAR i = 0; i < pipes; ++i) {
    Slots[i].Index = i;
    Slots[i].Pipe = WdfUsbInterfaceGetConfiguredPipe(ConfiguredInterface, i, &Slots[i].Information);
    Slots[i].Information.MaximumTransferSize = kPieceSize;
    // Turns off the framework's check that a read length is a multiple of the packet size, so
    // callers may read lengths of their own choosing.
    if (Slots[i].Pipe) WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(Slots[i].Pipe);
  }
  // Set only after all slots are filled: FileCreate tests PipeCount and Transfer tests
  // ConfigurationInUse before using a slot.
  PipeCount = pipes;
  ConfigurationInUse = chosen;
  return STATUS_SUCCESS;
}

bool TZavDeviceUsb::CanRemove() { return true; }

bool TZavDeviceUsb::RemovalBegun() {
  // The state is read once, so both comparisons judge the same value even if it changes meanwhile.
  // The range test relies on the numeric order of the state constants, as does Removed.
  LONG state = State();
  return state >= kStateRemovalGranted && state <= kStateHardwareReleased;
}

bool TZavDeviceUsb::Removed() {
  LONG state = State();
  return state >= kStateSurpriseRemoved && state <= kStateHardwareReleased;
}

NTSTATUS TZavDeviceUsb::WaitForRelease(ULONG eventCode) {
  // The flags are read after this wait, not before it, so a release mark set while waiting still
  // counts.
  bool closed = RecordEventAndWaitForClose(eventCode, ReleaseWaitMs);
  // Let go: every handle closed, and the server released the board or never
  // took it up (a board it refused has no server to release it).
  const ULONG flags = Flags.load();
  const bool unheld = (flags & kFlagReleaseMark) || !(flags & kFlagAttached);
  return closed && unheld ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// A failure here refuses the removal. The enabled flag is read under the change lock, but the lock
// is dropped before the wait, which may last ReleaseWaitMs, 10 seconds by default.
NTSTATUS TZavDeviceUsb::OnQueryRemove() {
  ChangeLockAcquire();
  bool enabled = (g_Zav->ChangeRecord->Flags & ZAV_CHANGE_FLAG_ENABLED) != 0;
  ChangeLockRelease();
  if (!enabled) return STATUS_SUCCESS;  // no server to ask
  return WaitForRelease(ZAV_CHANGE_EVENT_REMOVE_REQUESTED);
}

NTSTATUS TZavDeviceUsb::OnSurpriseRemoval() {
  ChangeLockAcquire();
  bool enabled = (g_Zav->ChangeRecord->Flags & ZAV_CHANGE_FLAG_ENABLED) != 0;
  ChangeLockRelease();
  if (enabled) WaitForRelease(ZAV_CHANGE_EVENT_SURPRISE_REMOVED);
  return STATUS_SUCCESS;  // the board goes anyway
}
NTSTATUS TZavDeviceUsb::MapMemory(WDFREQUEST request) {
  void* output = nullptr;
  size_t length = 0;
  WdfRequestRetrieveOutputBuffer(request, sizeof(ZAV_MAP_RECORD), &output, &length);
  ZAV_MAP_RECORD map{};
  map.InterfaceType = ZAV_INTERFACE_TYPE_PNP;
  map.BoardNumber = static_cast<uint32_t>(BoardNumber);
  map.BusNumber = static_cast<uint16_t>(BusNumber);
  map.DeviceNumber = static_cast<uint16_t>(BusAddress);
  uint32_t is2280 = ProductId == 0x2280 ? 1 : 0;
  // The first 32 bytes come from the record and the next four from the product flag. Copying the
  // whole structure would also overwrite the bytes after them.
  std::memcpy(output, &map, 32);
  std::memcpy(static_cast<uint8_t*>(output) + 32, &is2280, 4);  // bytes 36-39 stay as they were
  WdfRequestSetInformation(request, sizeof(ZAV_MAP_RECORD));
  return STATUS_SUCCESS;
}

// Returns the pipe's index in the name table, -2 for an absent or empty name, which means the
// board itself, and -1 for a malformed one. The form is a backslash, the board number in decimal
// and a pipe name. boardNumber is written only on a match.
int TZavDeviceUsb::ParsePipeName(const char* name, LONG* boardNumber) {
  if (!name || !*name) return -2;
  if (name[0] != '\\' || !std::isdigit(static_cast<unsigned char>(name[1]))) return -1;
  const char* p = name + 1;
  uint64_t number = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    number = number * 10 + static_cast<unsigned>(*p - '0');
    // Checked after each digit, so the 64-bit sum cannot overflow however many digits follow, and
    // the result fits a LONG.
    if (number > 0x7FFFFFFF) return -1;
    ++p;
  }
  static const char* const kPipes[] = ZAV_PIPE_NAMES;
  for (int index = 0; index < ZAV_PIPE_COUNT; ++index) {
    // The whole remainder must equal a table name, letter case aside; trailing characters make the
    // name invalid.
    if (strcasecmp(p, kPipes[index]) == 0) {
      *boardNumber = static_cast<LONG>(number);
      return index;
    }
  }
  return -1;
}

NTSTATUS TZavDeviceUsb::FileCreate(WDFREQUEST request, WDFFILEOBJECT file) {
  if (RemovalBegun()) return STATUS_DEVICE_REMOVED;
  LONG number = 0;
  int index = ParsePipeName(WdfFileObjectGetFileName(file), &number);
  auto* context = static_cast<ULONK_FILE_CONTEXT*>(WdfFileObjectGetContext(file));
  if (index == -1) return STATUS_INVALID_PARAMETER;
  // A handle on the board itself keeps this null slot. It can send control codes, but Transfer
  // refuses to read or write on it.
  context->Slot = nullptr;
  if (index >= 0) {
    WDF_REQUEST_PARAMETERS parameters;
    WdfRequestGetParameters(request, &parameters);
    ACCESS_MASK access = parameters.Parameters.Create.DesiredAccess;
    // Even indexes are written and odd ones read, so index 3 needs GENERIC_READ. The number in the
    // name must also be this board's own.
    ACCESS_MASK needed = index % 2 == 0 ? GENERIC_WRITE : GENERIC_READ;
    if (number != BoardNumber || (access & needed) != needed || index >= PipeCount) return STATUS_INVALID_PARAMETER;
    context->Slot = &Slots[index];
  }
  return OpenWhenWorking() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void TZavDeviceUsb::FileClose(WDFFILEOBJECT) {
  // Only the close that brings the count to zero sets the event.
  if (--OpenCount == 0) KeSetEvent(&HandlesClosed, IO_NO_INCREMENT, FALSE);
}

// Completes the request on both paths, so the caller must not touch it afterwards, whatever the
// result.
static bool OutputU32(WDFREQUEST request, uint32_t value) {
  void* output = nullptr;
  size_t length = 0;
  if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 4, &output, &length))) {
    WdfRequestCompleteWithInformation(request, STATUS_INVALID_BUFFER_SIZE, 0);
    return false;
  }
  std::memcpy(output, &value, 4);
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 4);
  return true;
}

// The packets a control transfer may carry, by request type; the answer never
// exceeds the output.
NTSTATUS TZavDeviceUsb::ControlTransfer(WDFREQUEST request, size_t outputLength, size_t inputLength,
                                        ULONG_PTR* information) {
  *information = 0;
  // Works on a copy, so a new setup stored during the transfer cannot alter the checks or the
  // lengths halfway.
  const ZAV_USB_SETUP_PACKET setup = ControlSetup;
  bool in = setup.RequestType & 0x80;
  // The top bit of the request type gives the direction, and the buffer on that side must match
  // the setup's length exactly: a read of 18 bytes needs an 18-byte output, not a larger one.
  if ((in ? outputLength : inputLength) != setup.Length) return STATUS_INVALID_BUFFER_SIZE;
  void* buffer = nullptr;
  size_t length = 0;
  if (setup.Length) {
    NTSTATUS status = in ? WdfRequestRetrieveOutputBuffer(request, setup.Length, &buffer, &length)
                         : WdfRequestRetrieveInputBuffer(request, setup.Length, &buffer, &length);
    if (!NT_SUCCESS(status)) return STATUS_INVALID_BUFFER_SIZE;
  }
  // Sends one packet under the vendor timeout. Only reads report a byte count, held to the size
  // asked for; for writes information stays 0.
  auto send = [&](UCHAR type, UCHAR code, USHORT value, USHORT index, void* data, ULONG size) {
    WDF_USB_CONTROL_SETUP_PACKET packet{type, code, value, index, static_cast<USHORT>(size)};
    WDF_MEMORY_DESCRIPTOR memory{data, size};
    WDF_REQUEST_SEND_OPTIONS options;
    options.Flags = WDF_REQUEST_SEND_OPTION_TIMEOUT;
    options.Timeout = WDF_REL_TIMEOUT_IN_MS(VendorTimeoutMs);
    ULONG moved = 0;
    NTSTATUS status =
        WdfUsbTargetDeviceSendControlTransferSynchronously(UsbDevice, nullptr, &options, &packet, size ? &memory : nullptr, &moved);
    if (NT_SUCCESS(status) && in) *information = moved < size ? moved : size;
    return status;
  };
  if (!UsbDevice) return STATUS_DEVICE_NOT_CONNECTED;
  switch (setup.RequestType) {
    case 0x00: case 0x01: case 0x02:
      // Of the standard requests towards the device, only CLEAR_FEATURE (1) and SET_FEATURE (3)
      // pass. Address and configuration changes are refused, since they would bypass the
      // framework's own record of the device.
      if (setup.Request != 1 && setup.Request != 3) return STATUS_NOT_SUPPORTED;
      return send(setup.RequestType, setup.Request, setup.Value, setup.Index, nullptr, 0);
    // Class and vendor requests are passed on as the caller wrote them, here outwards and in the
    // next case inwards.
    case 0x20: case 0x21: case 0x40:
      return send(setup.RequestType, setup.Request, setup.Value, setup.Index, buffer, setup.Length);
    case 0xA0: case 0xC0:
      return send(setup.RequestType, setup.Request, setup.Value, setup.Index, buffer, setup.Length);
    // Standard reads are sorted out below the switch: some go to the device, others are answered
    // from stored data.
    case 0x80: case 0x81: case 0x82:
      break;
    default:
      return STATUS_NOT_SUPPORTED;
  }
  if (setup.Request == 0) return send(setup.RequestType, 0, 0, setup.Index, buffer, setup.Length);  // GET_STATUS
  if (setup.RequestType == 0x81 && setup.Request == 10) {  // GET_INTERFACE
    if (setup.Length < 1) return STATUS_INVALID_BUFFER_SIZE;
    // Answered from the framework's record without asking the device; 0 when no interface is
    // configured.
    static_cast<uint8_t*>(buffer)[0] = ConfiguredInterface ? WdfUsbInterfaceGetConfiguredSettingIndex(ConfiguredInterface) : 0;
    *information = 1;
    return STATUS_SUCCESS;
  }
  if (setup.RequestType != 0x80) return STATUS_NOT_SUPPORTED;
  if (setup.Request == 8) return send(0x80, 8, 0, 0, buffer, setup.Length);  // GET_CONFIGURATION
  if (setup.Request != 6) return STATUS_NOT_SUPPORTED;
  UCHAR type = setup.Value >> 8;
  if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
    // Here length is the size of the retrieved buffer, and it stays 0 for a setup without data,
    // which is therefore refused.
    if (length < sizeof DeviceDescriptor) return STATUS_INVALID_BUFFER_SIZE;
    std::memcpy(buffer, &DeviceDescriptor, sizeof DeviceDescriptor);
    *information = sizeof DeviceDescriptor;
    return STATUS_SUCCESS;
  }
  if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
    // Without a selected configuration the first stored one is given. The output must hold the
    // entire descriptor, so the usual 9-byte request for the header alone fails.
    USB_CONFIGURATION_DESCRIPTOR* descriptor = ConfigurationInUse ? ConfigurationInUse : Configurations[0];
    if (!descriptor) return STATUS_INVALID_DEVICE_STATE;
    if (length < descriptor->wTotalLength) return STATUS_INVALID_BUFFER_SIZE;
    std::memcpy(buffer, descriptor, descriptor->wTotalLength);
    *information = descriptor->wTotalLength;
    return STATUS_SUCCESS;
  }
  if (type != USB_STRING_DESCRIPTOR_TYPE) return STATUS_NOT_SUPPORTED;
  // The device's string, told again as length, type, characters and a zero character.
  uint8_t raw[255] = {};
  ULONG moved = 0;
  // The language is fixed at 0x0409, US English; the setup's index field is not used.
  NTSTATUS status = GetDescriptor(UsbDevice, USB_STRING_DESCRIPTOR_TYPE, setup.Value & 0xFF, 0x0409, raw, sizeof raw, &moved);
  if (!NT_SUCCESS(status)) return status;
  // The string's own length byte must cover its two header bytes and lie within what arrived,
  // because the copy below relies on it.
  if (moved < 2 || raw[1] != USB_STRING_DESCRIPTOR_TYPE || raw[0] < 2 || raw[0] > moved) return STATUS_DEVICE_DATA_ERROR;
  size_t characters = (raw[0] - 2) / 2;
  // 125 characters give 2 * 125 + 4 = 254, which fits the length byte and the 256-byte buffer; 126
  // would give 256 and wrap to 0.
  if (characters > 125) characters = 125;
  uint8_t text[256] = {};
  // Two header bytes, the characters and a two-byte zero character. A device string of length 10
  // holds 4 characters and becomes 12 bytes.
  text[0] = static_cast<uint8_t>(2 * characters + 4);
  text[1] = USB_STRING_DESCRIPTOR_TYPE;
  std::memcpy(text + 2, raw + 2, 2 * characters);
  size_t total = 2 * characters + 4;
  // A shorter output receives the beginning only, while its first byte still states the full
  // length.
  size_t count = total < length ? total : length;
  if (count) std::memcpy(buffer, text, count);  // a request of no length comes without a buffer
  *information = count;
  return STATUS_SUCCESS;
}

void TZavDeviceUsb::IoControl(WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code) {
  // The common codes come first: a removal waits for the server's release mark,
  // which it sets with IOCTL_ZAV_UNMAP_BOARD_MEMORY after the removal began.
  if (CommonBoardIoControl(request, code)) return;
  if (Removed()) {
    WdfRequestCompleteWithInformation(request, STATUS_DEVICE_REMOVED, 0);
    return;
  }
  void* input = nullptr;
  void* output = nullptr;
  size_t length = 0;
  NTSTATUS status = STATUS_SUCCESS;
  switch (code) {
    case IOCTL_ZAV_GET_DRIVER_VERSION:
      OutputU32(request, ZAV_DRIVER_VERSION);
      return;
    case IOCTL_ZAV_GET_LAST_USBD_STATUS:
      // The value PieceDone stores from the latest completed piece.
      OutputU32(request, LastUsbStatus.load());
      return;
    case IOCTL_ZAV_QUERY_RESERVED:
      OutputU32(request, 0);
      return;
    case IOCTL_ZAV_NOP:
      WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
      return;
    case IOCTL_ZAV_GET_USBD_VERSION: {
      if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 8, &output, &length))) {
        WdfRequestCompleteWithInformation(request, STATUS_INVALID_BUFFER_SIZE, 0);
        return;
      }
      WDF_USB_DEVICE_INFORMATION information;
      status = UsbDevice ? WdfUsbTargetDeviceRetrieveInformation(UsbDevice, &information) : STATUS_DEVICE_NOT_CONNECTED;
      if (NT_SUCCESS(status)) std::memcpy(output, &information.UsbdVersionInformation, 8);
      WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? 8 : 0);
      return;
    }
    case IOCTL_ZAV_TRANSFER_FLAG: {
      if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 4, &input, &length))) {
        WdfRequestCompleteWithInformation(request, STATUS_INVALID_BUFFER_SIZE, 0);
        return;
      }
      int32_t value;
      std::memcpy(&value, input, 4);
      if (value < 0 || value > 2) {
        WdfRequestCompleteWithInformation(request, STATUS_INVALID_PARAMETER, 0);
        return;
      }
      // 0 and 1 set the flag and 2 only asks for it. A setter may omit the output; a query without
      // room for four bytes fails. Transfer copies the flag at its start, so transfers already
      // running keep the old value.
      if (value != 2) TransferFlag = static_cast<UCHAR>(value);
      if (outputLength >= 4) {
        OutputU32(request, TransferFlag);
      } else {
        WdfRequestCompleteWithInformation(request, value == 2 ? STATUS_INVALID_BUFFER_SIZE : STATUS_SUCCESS, 0);
      }
      return;
    }
    case IOCTL_ZAV_GET_TEST_STRING: {
      if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 1, &output, &length))) {
        WdfRequestCompleteWithInformation(request, STATUS_INVALID_BUFFER_SIZE, 0);
        return;
      }
      static const char kText[] = ZAV_TEST_STRING;
      // Includes the terminating zero and is at least 1, because an output of one byte was
      // required above. A 4-byte output gets three characters and a zero.
      size_t count = length < sizeof kText ? length : sizeof kText;
      std::memcpy(output, kText, count - 1);
      static_cast<char*>(output)[count - 1] = 0;
      WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, count);
      return;
    }
    case IOCTL_ZAV_SELECT_CONFIGURATION:
      if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 1, &input, &length))) {
        WdfRequestCompleteWithInformation(request, STATUS_INVALID_BUFFER_SIZE, 0);
        return;
      }
      WdfRequestCompleteWithInformation(request, SelectConfiguration(*static_cast<UCHAR*>(input)), 0);
      return;
    case IOCTL_ZAV_RESET_PORT:
      WdfWaitLockAcquire(WaitLock, nullptr);
      // The pipes are emptied before the port reset and started again afterwards even if the reset
      // failed, since a stopped target would hold back later transfers. The first failure is the
      // one reported.
      StopPipes(true);
      status = UsbDevice ? WdfUsbTargetDeviceResetPortSynchronously(UsbDevice) : STATUS_DEVICE_NOT_CONNECTED;
      for (UCHAR i = 0; i < PipeCount; ++i) {
        if (!Slots[i].Pipe) continue;
        NTSTATUS started = WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(Slots[i].Pipe));
        if (NT_SUCCESS(status) && !NT_SUCCESS(started)) status = started;
      }
      WdfWaitLockRelease(WaitLock);
      WdfRequestCompleteWithInformation(request, status, 0);
      return;
    case IOCTL_ZAV_RESET_PIPE: {
      if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 4, &input, &length))) {
        WdfRequestCompleteWithInformation(request, STATUS_INVALID_BUFFER_SIZE, 0);
        return;
      }
      uint32_t pipe;
      std::memcpy(&pipe, input, 4);
      // The index comes from the caller, so it is held against PipeCount before it is used on the
      // slots.
      if (!ConfigurationInUse || pipe >= PipeCount || !Slots[pipe].Pipe) {
        WdfRequestCompleteWithInformation(request, STATUS_INVALID_PARAMETER, 0);
        return;
      }
      WdfRequestCompleteWithInformation(request, WdfUsbTargetPipeResetSynchronously(Slots[pipe].Pipe, nullptr, nullptr), 0);
      return;
    }
    case IOCTL_ZAV_SET_CONTROL_SETUP:
      if (inputLength < sizeof(ZAV_USB_SETUP_PACKET) ||
          !NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, sizeof(ZAV_USB_SETUP_PACKET), &input, &length))) {
        WdfRequestCompleteWithInformation(request, STATUS_INVALID_BUFFER_SIZE, 0);
        return;
      }
      std::memcpy(&ControlSetup, input, sizeof ControlSetup);
      // A control transfer takes two calls: this one stores the setup and arms it, and
      // IOCTL_ZAV_CONTROL_TRANSFER uses it up.
      ControlSetupArmed = true;
      WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
      return;
    case IOCTL_ZAV_CONTROL_TRANSFER: {
      if (!ControlSetupArmed) {
        WdfRequestCompleteWithInformation(request, STATUS_UNSUCCESSFUL, 0);
        return;
      }
      // Disarmed before the transfer runs, so even a failed one needs a new setup before the next
      // try.
      ControlSetupArmed = false;
      ULONG_PTR information = 0;
      status = ControlTransfer(request, outputLength, inputLength, &information);
      WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? information : 0);
      return;
    }
    case IOCTL_ZAV_BOARD_START: {
      if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 1, &input, &length))) {
        WdfRequestCompleteWithInformation(request, STATUS_INVALID_BUFFER_SIZE, 0);
        return;
      }
      bool flag = *static_cast<UCHAR*>(input) != 0;
      WdfRequestCompleteWithInformation(request, StartBoard(flag), 0);
      return;
    }
    case IOCTL_ZAV_VENDOR_REQUEST_4:
      WdfRequestCompleteWithInformation(request, Resume(), 0);
      return;
    case IOCTL_ZAV_VENDOR_REQUEST_1:
      WdfRequestCompleteWithInformation(request, VendorRequest1(), 0);
      return;
    case IOCTL_ZAV_VENDOR_REQUEST_2:
      WdfRequestCompleteWithInformation(request, VendorRequest2(), 0);
      return;
    case IOCTL_ZAV_GET_BOARD_ID_TEXT: {
      if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 1, &output, &length))) {
        WdfRequestCompleteWithInformation(request, STATUS_INVALID_BUFFER_SIZE, 0);
        return;
      }
      size_t textLength = 0;
      status = IdentificationText(static_cast<char*>(output), length, &textLength);
      WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? textLength : 0);
      return;
    }
    default:
      WdfRequestCompleteWithInformation(request, STATUS_INVALID_DEVICE_REQUEST, 0);
      return;
  }
}

// ---- pipe transfers ----
static void EvtPieceCompleted(WDFREQUEST piece, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT) {
  auto* context = static_cast<ULONK_REQUEST_CONTEXT*>(WdfRequestGetContext(piece));
  auto* board = static_cast<TZavDeviceUsb*>(context->Device);
  const WDF_USB_REQUEST_COMPLETION_PARAMS* usb = params->Parameters.Usb.Completion;
  // The completion record has separate members for reads and writes; the flag stored by Transfer
  // says which one was filled.
  size_t moved = (context->Flags & kTransferRead) ? usb->Parameters.PipeRead.Length : usb->Parameters.PipeWrite.Length;
  board->PieceDone(piece, context, params->IoStatus.Status, moved, usb->UsbdStatus);
}

// A caller that gives up on a transfer carried by the board's own request.
static void EvtTransferCancel(WDFREQUEST request) {
  // In the caller's context Request names the piece, the reverse of the piece's own context.
  // Cancelling the piece makes it complete, and PieceDone then completes the caller's request.
  auto* context = static_cast<ULONK_REQUEST_CONTEXT*>(WdfRequestGetContext(request));
  if (context->Request) WdfRequestCancelSentRequest(context->Request);
}

// Takes the direction's prepared request if it is free, then a spare, and creates a new one only
// when neither is available. Returns null if the creation fails.
WDFREQUEST TZavDeviceUsb::TakePieceRequest(bool read) {
  KIRQL irql;
  KeAcquireSpinLock(&PieceLock, &irql);
  WDFREQUEST piece = nullptr;
  bool& busy = read ? ReadRequestBusy : WriteRequestBusy;
  if (!busy && (read ? ReadRequest : WriteRequest)) {
    busy = true;
    piece = read ? ReadRequest : WriteRequest;
  } else if (SpareCount) {
    piece = SpareRequests[--SpareCount];
  }
  KeReleaseSpinLock(&PieceLock, irql);
  // Creation happens outside the spin lock, which is held just long enough to claim an existing
  // request.
  if (!piece) {
    WDF_OBJECT_ATTRIBUTES attributes;
    attributes.ContextSize = sizeof(ULONK_REQUEST_CONTEXT);
    attributes.ParentObject = WdfAsObject(Device);
    if (!NT_SUCCESS(WdfRequestCreate(&attributes, nullptr, &piece))) piece = nullptr;
  }
  if (piece) {
    WDF_REQUEST_REUSE_PARAMS reuse;
    // A framework request that has completed must be reinitialised before it can be sent again.
    WdfRequestReuse(piece, &reuse);
  }
  return piece;
}

// Pieces are kept with the device, never freed under a cancel routine that may still name them.
void TZavDeviceUsb::GivePieceRequest(WDFREQUEST piece) {
  KIRQL irql;
  KeAcquireSpinLock(&PieceLock, &irql);
  // The two prepared requests only lose their busy mark. Others go to the spare list while it has
  // room, for TakePieceRequest to hand out again.
  if (piece == ReadRequest) {
    ReadRequestBusy = false;
  } else if (piece == WriteRequest) {
    WriteRequestBusy = false;
  } else if (SpareCount < sizeof SpareRequests / sizeof SpareRequests[0]) {
    SpareRequests[SpareCount++] = piece;
    piece = nullptr;
  }
  KeReleaseSpinLock(&PieceLock, irql);
  (void)piece;  // beyond the spares a piece request stays parented to the device until it goes
}

// Formats the piece over a window of the caller's own memory, so no data is copied. True means the
// piece was sent and its completion may already have run, so the caller must leave piece and
// context alone. False means no completion will come, and the caller still has to finish the
// transfer with the status returned.
bool TZavDeviceUsb::SendPiece(WDFREQUEST piece, ULONK_REQUEST_CONTEXT* context, bool zeroLength, NTSTATUS* status) {
  auto* slot = static_cast<TZavUsbPipeSlot*>(context->Pipe);
  WDFREQUEST caller = context->Request;
  WDFMEMORY memory = nullptr;
  bool read = context->Flags & kTransferRead;
  *status = STATUS_SUCCESS;
  if (!zeroLength) {
    *status = read ? WdfRequestRetrieveOutputMemory(caller, &memory) : WdfRequestRetrieveInputMemory(caller, &memory);
  }
  // The window for this piece. A zero-length packet is formatted without memory or offset instead.
  WDFMEMORY_OFFSET offset{context->NextOffset, context->PieceLength};
  if (NT_SUCCESS(*status)) {
    *status = read ? WdfUsbTargetPipeFormatRequestForRead(slot->Pipe, piece, memory, &offset)
                   : WdfUsbTargetPipeFormatRequestForWrite(slot->Pipe, piece, zeroLength ? nullptr : memory,
                                                           zeroLength ? nullptr : &offset);
  }
  if (!NT_SUCCESS(*status)) return false;
  // Set before each send, because a completion routine does not carry over from one send to the
  // next.
  WdfRequestSetCompletionRoutine(piece, EvtPieceCompleted, context);
  if (WdfRequestSend(piece, WdfUsbTargetPipeGetIoTarget(slot->Pipe), nullptr)) return true;
  *status = WdfRequestGetStatus(piece);
  return false;
}

// Checks the handle, counts the transfer in Requests and sends the first piece; everything after
// that happens in PieceDone. Each failure path completes the request here and gives back whatever
// was already taken.
void TZavDeviceUsb::Transfer(WDFREQUEST request, size_t length, bool read) {
  WDFFILEOBJECT file = WdfRequestGetFileObject(request);
  auto* fileContext = file ? static_cast<ULONK_FILE_CONTEXT*>(WdfFileObjectGetContext(file)) : nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  auto* slot = fileContext ? static_cast<TZavUsbPipeSlot*>(fileContext->Slot) : nullptr;
  if (!file) status = STATUS_INVALID_PARAMETER;
  else if (!ConfigurationInUse) status = STATUS_NOINTERFACE;
  else if (Removed()) status = STATUS_DEVICE_REMOVED;
  else if (!slot || !slot->Pipe || ((slot->Information.EndpointAddress & 0x80) != 0) != read) {
    status = STATUS_INVALID_PARAMETER;  // the board itself, or a pipe of the other direction
  }
  if (!NT_SUCCESS(status)) {
    WdfRequestCompleteWithInformation(request, status, 0);
    return;
  }
  // An empty transfer succeeds at once, with no traffic on the pipe.
  if (length == 0) {
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
    return;
  }
  // Held until PieceDone or a failure path below releases it; SelectConfiguration uses the count
  // to notice transfers in progress.
  if (!Requests.Acquire()) {
    WdfRequestCompleteWithInformation(request, STATUS_DEVICE_REMOVED, 0);
    return;
  }
  WDFREQUEST piece = request;
  // A transfer that fits one piece travels on the caller's request itself; a longer one needs a
  // request that can be sent several times while the caller's stays pending.
  if (length > kPieceSize) {
    piece = TakePieceRequest(read);
    if (!piece) {
      Requests.Release();
      WdfRequestCompleteWithInformation(request, STATUS_INSUFFICIENT_RESOURCES, 0);
      return;
    }
  }
  auto* context = static_cast<ULONK_REQUEST_CONTEXT*>(WdfRequestGetContext(piece));
  std::memset(context, 0, sizeof *context);
  context->Flags = (TransferFlag ? uint32_t{kTransferZeroLengthEnd} : 0u) | (read ? uint32_t{kTransferRead} : 0u) |
                   (piece != request ? uint32_t{kTransferOwnPiece} : 0u);
  context->Request = request;
  context->Pipe = slot;
  context->Device = this;
  context->PieceSize = kPieceSize;
  context->MaxPacketSize = slot->Information.MaximumPacketSize;
  // With a piece size of P, a length of 2P + 10 starts with PieceLength P and Remaining P + 10.
  // PieceDone then sends P with 10 remaining, and last 10 with 0 remaining.
  context->PieceLength = length < kPieceSize ? length : kPieceSize;
  context->Remaining = length - context->PieceLength;
  context->NextOffset = 0;
  if (piece != request) {
    auto* callerContext = static_cast<ULONK_REQUEST_CONTEXT*>(WdfRequestGetContext(request));
    std::memset(callerContext, 0, sizeof *callerContext);
    // The link EvtTransferCancel follows, so it must be in place before the request becomes
    // cancelable.
    callerContext->Request = piece;
    // Marked before the send because PieceDone, which unmarks it, may run as soon as the piece is
    // sent. STATUS_CANCELLED means the caller had already given up and the cancel routine will not
    // run, so the request is completed here.
    if (WdfRequestMarkCancelableEx(request, EvtTransferCancel) == STATUS_CANCELLED) {
      GivePieceRequest(piece);
      Requests.Release();
      WdfRequestCompleteWithInformation(request, STATUS_CANCELLED, 0);
      return;
    }
  }
  if (!SendPiece(piece, context, false, &status)) {
    if (piece != request) {
      WdfRequestUnmarkCancelable(request);
      GivePieceRequest(piece);
    }
    Requests.Release();
    WdfRequestCompleteWithInformation(request, status, 0);
  }
}

// Runs at each piece's completion: adds up the bytes, then sends the next piece, sends a closing
// zero-length packet or completes the caller's request. A short piece ends the transfer
// successfully with the bytes moved so far.
void TZavDeviceUsb::PieceDone(WDFREQUEST piece, ULONK_REQUEST_CONTEXT* context, NTSTATUS status, size_t moved,
                              USBD_STATUS usbd) {
  LastUsbStatus = static_cast<ULONG>(usbd);
  bool zeroLengthEnd = context->Flags & kTransferZeroLengthSent;
  // The closing packet carries no data, so its completion skips the accounting and goes straight
  // to the end with its own status.
  if (!zeroLengthEnd) {
    context->Transferred += moved;
    bool whole = moved == context->PieceLength;
    if (NT_SUCCESS(status) && ConfigurationInUse && whole && context->Remaining > 0) {
      // The offset moves on by the length just finished, so this must come before PieceLength is
      // replaced.
      context->NextOffset += context->PieceLength;
      context->PieceLength = context->Remaining < kPieceSize ? context->Remaining : kPieceSize;
      context->Remaining -= context->PieceLength;
      // If the send fails, control falls through to the end with the new status, and the caller
      // still learns how many bytes went before.
      if (SendPiece(piece, context, false, &status)) return;
    } else if (NT_SUCCESS(status) && !(context->Flags & kTransferRead) && context->PieceLength != 0 &&
               context->MaxPacketSize && context->Transferred % context->MaxPacketSize == 0 &&
               (context->Flags & kTransferZeroLengthEnd)) {
      // A write that fills its last packet gives the receiver no short packet to recognise the end
      // by. With 512-byte packets, 1024 bytes need the extra packet; 1000 bytes end in a short one
      // of 488 and do not. The flag is set first because the completion may run before SendPiece
      // returns.
      context->Flags |= kTransferZeroLengthSent;
      NTSTATUS sent;
      if (SendPiece(piece, context, true, &sent)) return;
      status = sent;
    }
  }
  // Caller and total are read out before the piece is given back; from then on another transfer
  // may take the piece and clear its context.
  WDFREQUEST caller = context->Request;
  size_t total = context->Transferred;
  if (context->Flags & kTransferOwnPiece) {
    WdfRequestUnmarkCancelable(caller);  // the cancel routine only ever cancels the piece
    GivePieceRequest(piece);
  }
  // The counter goes first: a caller that hears of the completion finds the board idle.
  Requests.Release();
  WdfRequestCompleteWithInformation(caller, status, total);
}

void TZavDeviceUsb::Read(WDFREQUEST request, size_t length) { Transfer(request, length, true); }

void TZavDeviceUsb::Write(WDFREQUEST request, size_t length) { Transfer(request, length, false); }
