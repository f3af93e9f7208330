// The USB board: opening, start, pipe queues, bridge access, ZAVL download
// and the board's way through re-enumeration and unplugging.
#include "board_usb.h"

#include "board_dialogue.h"
#include "com_pipe.h"
#include "discovery.h"
#include "identification.h"
#include "io_control.h"
#include "modules.h"
#include "os_image.h"
#include "pipe_create.h"
#include "registry_config.h"
#include "sys_channel.h"

#include <ZavDriverProtocol.h>
#include <classlib/optparse.h>
#include <platform/files.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// Falls back to a general failure when no last error is set, so that the thrown code is never 0,
// which elsewhere in these methods means success.
[[noreturn]] void RaiseLastError() {
  DWORD code = GetLastError();
  ErrorCodeThrow(code ? code : ERROR_GEN_FAILURE);
}

// Only null is rejected here, which is why UsbOpen turns a failed open into null before anything
// else can use the handle.
bool Ioctl(HANDLE device, DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength,
           DWORD* returned = nullptr) {
  if (!device) return false;
  DWORD bytes = 0;
  BOOL ok = DeviceIoControl(device, code, const_cast<void*>(input), inputLength, output, outputLength, &bytes, nullptr);
  if (returned) *returned = bytes;
  return ok != FALSE;
}

// A control transfer from the board: the setup packet, then the data stage into buffer.
bool ControlIn(HANDLE device, const uint8_t (&setup)[8], uint8_t* buffer, DWORD length, DWORD* received) {
  if (!UsbControlSetup(device, setup)) return false;
  return Ioctl(device, IOCTL_ZAV_CONTROL_TRANSFER, nullptr, 0, buffer, length, received);
}

// Gives null when the board has no I/O object or one of another type, so callers test the result
// before using it.
TUsbIoControl* UsbControl(TZavInfo& board) { return dynamic_cast<TUsbIoControl*>(board.ioControl); }

}  // namespace

// ---- per-device requests ----

bool UsbVendorRequest4(HANDLE device) { return Ioctl(device, IOCTL_ZAV_VENDOR_REQUEST_4, nullptr, 0, nullptr, 0); }
bool UsbBoardStart(HANDLE device, uint32_t value) { return Ioctl(device, IOCTL_ZAV_BOARD_START, &value, 4, nullptr, 0); }
bool UsbBoardIdText(HANDLE device, char* buffer, uint16_t length) {
  return Ioctl(device, IOCTL_ZAV_GET_BOARD_ID_TEXT, nullptr, 0, buffer, length);
}
// Reading and setting share one control code. The read sends 2 and takes 4 bytes back; the set
// sends the new value and takes nothing back.
bool UsbTransferFlagGet(HANDLE device, uint32_t* result) {
  uint32_t input = 2;
  *result = 0;
  return Ioctl(device, IOCTL_ZAV_TRANSFER_FLAG, &input, 4, result, 4);
}
bool UsbTransferFlagSet(HANDLE device, uint8_t value) {
  uint32_t input = value;
  return Ioctl(device, IOCTL_ZAV_TRANSFER_FLAG, &input, 4, nullptr, 0);
}
bool UsbPortReset(HANDLE device) { return Ioctl(device, IOCTL_ZAV_RESET_PORT, nullptr, 0, nullptr, 0); }
// The direction decides whether the buffer is passed as the request's input or its output. The
// setup packet must have been handed over with UsbControlSetup before.
bool UsbControlData(HANDLE device, void* buffer, DWORD length, uint8_t toBoard) {
  return toBoard ? Ioctl(device, IOCTL_ZAV_CONTROL_TRANSFER, buffer, length, nullptr, 0)
                 : Ioctl(device, IOCTL_ZAV_CONTROL_TRANSFER, nullptr, 0, buffer, length);
}
bool UsbControlSetup(HANDLE device, const uint8_t* packet) {
  return Ioctl(device, IOCTL_ZAV_SET_CONTROL_SETUP, packet, 8, nullptr, 0);
}

// A string descriptor has a 2-byte head, its total length first, then 2 bytes per character, of
// which only the low one is kept. A length byte of 10 gives (10 - 2) / 2 = 4 characters, but only
// 2 if just 6 bytes arrived. The check for at least 2 received bytes keeps the subtraction from
// wrapping.
std::string UsbStringDescriptorText(const uint8_t* descriptor, uint32_t received, uint32_t limit) {
  std::string text;
  if (received < 2 || descriptor[0] < 4) return text;
  // The descriptor's own length, never past what arrived.
  uint32_t length = std::min<uint32_t>(descriptor[0], received);
  uint32_t characters = std::min((length - 2) / 2, limit);
  for (uint32_t i = 0; i < characters; ++i) {
    char c = static_cast<char>(descriptor[2 + 2 * i]);
    if (!c) break;
    text.push_back(c);
  }
  return text;
}

uint32_t UsbSerialOfPath(const char* path) {
  HANDLE device = DevicePathOpenRead(path);
  if (device == INVALID_HANDLE_VALUE) RaiseLastError();
  static const uint8_t kSetup[8] = {0x80, 0x06, 0x03, 0x03, 0x00, 0x00, 0x00, 0x01};
  uint8_t descriptor[256] = {};
  DWORD received = 0;
  if (!ControlIn(device, kSetup, descriptor, sizeof descriptor, &received)) {
    // The code is kept across CloseHandle, which may overwrite it, so that the log and the
    // exception both report the failed transfer.
    DWORD code = GetLastError();
    CloseHandle(device);
    SetLastError(code);
    KOVEX_LastErrorLog("unable to get ZAV serial number");
    RaiseLastError();
  }
  CloseHandle(device);
  std::string text = UsbStringDescriptorText(descriptor, received, kUsbSerialTextLimit);
  uint32_t serial = 0;
  // Only the leading digits count: "1234A" gives 1234, and a text that is empty or starts with
  // another character gives 0.
  for (char c : text) {
    if (c < '0' || c > '9') break;
    serial = serial * 10 + static_cast<uint32_t>(c - '0');
  }
  return serial;
}

// A board known by its serial number but in another state is reported as not found. A path that
// cannot be opened or read throws from UsbSerialOfPath instead of returning null.
TZavInfoUsb* UsbBoardFindBySerial(const char* path) {
  uint32_t serial = UsbSerialOfPath(path);
  auto* board = dynamic_cast<TZavInfoUsb*>(ZavFindBySerial(serial));
  if (!board) return nullptr;
  uint16_t state = board->state;  // the board's own, not the server-wide restart state
  return state == 3 || state == kStateRestart ? board : nullptr;
}

// ---- the board ----

const char* const TZavInfoUsb::kPipeNames[kPipeCount] = {"\\DataOut", "\\DataIn", "\\ControlOut", "\\ControlIn",
                                                         "\\CfgOut",  "\\CfgIn",  "\\PciOut",     "\\PciIn"};

TZavInfoUsb::TZavInfoUsb() {
  uint32_t typeWord = 3u << 16;
  std::memcpy(info + zavinfo::kTypeWord, &typeWord, 4);
  interruptKey = reinterpret_cast<uintptr_t>(this);
}

// The download thread works on this object, so it is waited for, up to the time-out, before
// anything is taken apart. The I/O object goes before the pipes and handles that it uses.
TZavInfoUsb::~TZavInfoUsb() {
  if (downloadThread) {
    WaitForSingleObject(downloadThread, TimeoutValueMsGet());
    CloseHandle(downloadThread);
  }
  IoControlDetach(*this);
  ComPipesDelete(*this);
  TZavInfoUsb::DriverResourcesRelease();
}

void TZavInfoUsb::ListsAdd() { BoardListsAdd(this, ZavListUsb()); }
void TZavInfoUsb::ListsDelete() { BoardListsDelete(this, ZavListUsb()); }
void TZavInfoUsb::ListsExtract() { BoardListsExtract(this, ZavListUsb()); }

// The I/O object gets copies of the first four pipe handles, while the board goes on owning and
// closing them. Handles and the cleared failure mark must be in place before the thread resumes.
void TZavInfoUsb::AttachIoControl(TKovexIoControl* object) {
  if (auto* usb = dynamic_cast<TUsbIoControl*>(object)) {
    for (int i = 0; i < 4; ++i) usb->pipes[i] = pipes[i];
  }
  transportDead = false;
  IoThreadResume(object);
}

void TZavInfoUsb::IoControlDelete() { IoControlDetach(*this); }

// The name is built from the device path and board number, for example path\2\DataOut for board 2,
// so boardNumber must be set first. Share mode 0 makes the open exclusive. A failed open throws
// and leaves the slot as it was.
HANDLE TZavInfoUsb::PipeOpen(Pipe pipe, DWORD access, DWORD flags) {
  std::string name = devicePath + "\\" + std::to_string(boardNumber) + kPipeNames[pipe];
  HANDLE handle = CreateFileA(name.c_str(), access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) RaiseLastError();
  pipes[pipe] = handle;
  return handle;
}

// Closed slots become null, so a second call, such as the destructor's after a Shutdown, closes
// nothing twice.
void TZavInfoUsb::PipesClose() {
  for (HANDLE& pipe : pipes)
    if (pipe) {
      CloseHandle(pipe);
      pipe = nullptr;
    }
}

// Reads the board's option string to choose the bridge interface, then builds the bridge on the
// open pipes. Type 0 stands unless the string says DepInf=UsbPlx; a failed read is logged and does
// not stop the opening.
void TZavInfoUsb::InterfaceTypeGet() {
  interfaceType = 0;
  static const uint8_t kSetup[8] = {0x80, 0x06, 0x04, 0x03, 0x00, 0x00, 0x00, 0x01};
  uint8_t descriptor[256] = {};
  DWORD received = 0;
  if (!ControlIn(device, kSetup, descriptor, sizeof descriptor, &received)) {
    KOVEX_LastErrorLog("unable to get ZAV hardware/software configuration string; defaults apply");
  } else {
    std::string text = UsbStringDescriptorText(descriptor, received, 255);
    // Boards write their options bare ("DepInf=UsbPlx") or bracketed; the parser wants brackets.
    if (text.find('[') == std::string::npos) {
      std::string bracketed;
      // Each word gets its own brackets: "DepInf=UsbPlx A=1" becomes "[DepInf=UsbPlx] [A=1] ".
      // With doubled spaces end equals at, so no empty pair is written.
      for (size_t at = 0; at < text.size();) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) bracketed += "[" + text.substr(at, end - at) + "] ";
        at = end + 1;
      }
      text = bracketed;
    }
    // The parser takes a writable, zero-terminated buffer, hence the copy. It has to outlive the
    // parser and the value compared below.
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back(0);
    TOptionParser parser(copy.data());
    const char* value = parser.Find("DepInf");
    if (value && std::strcmp(value, "UsbPlx") == 0) interfaceType = 1;
  }
  if (interfaceType == 1) {
    uint32_t mode = 0;
    if (!UsbTransferFlagGet(device, &mode)) KOVEX_LastErrorLog("unable to get current USB zero-length out mode");
    else if (mode == 1 && !UsbTransferFlagSet(device, 0))
      KOVEX_LastErrorLog("unable to turn off USB zero-length out mode");
  }
  // The four handles must be open by now, because they are passed on here. The bridge works
  // through bridgeFiles, so that object is made first and released last.
  bridgeFiles = std::make_unique<TUsbBridgeFiles>(device, pipes[kCfgOut], pipes[kCfgIn], pipes[kPciOut],
                                                  pipes[kPciIn], TimeoutValueMsGet());
  bridge = std::make_unique<TUsbBridge>(*bridgeFiles, interfaceType);
}

void TZavInfoUsb::HostVersionsSend() {
  // The size has to fit the single length byte of the setup packet below.
  static_assert(sizeof kUsbHostVersions < 256);
  static const uint8_t kSetup[8] = {0x40, 0x08, 0x00, 0x00, 0x00, 0x00, sizeof kUsbHostVersions, 0x00};
  uint32_t versions[std::size(kUsbHostVersions)];
  std::copy(std::begin(kUsbHostVersions), std::end(kUsbHostVersions), versions);
  if (!UsbControlSetup(device, kSetup) || !UsbControlData(device, versions, sizeof versions, 1))
    KOVEX_LastErrorLog("unable to send dervice versions to the ZAV");
}

// The order matters: the board number is part of the pipe names, InterfaceTypeGet needs the open
// bridge pipes, HardwareProbe reads the EEPROM through the bridge, and ZavlRunningWait needs the
// board mode that DriverResourcesGet sets. On a replug the registry object is made anew, since
// Shutdown deleted it.
void TZavInfoUsb::UsbOpen(TListRegNameInfo& names) {
  if (!registry) registry = new TZavRegInfo(this);
  device = CreateFileA(devicePath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                       nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    device = nullptr;
    RaiseLastError();
  }
  boardNumber = BoardNumberGet(device);
  PipeOpen(kCfgOut, GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
  PipeOpen(kCfgIn, GENERIC_READ, FILE_FLAG_OVERLAPPED);
  PipeOpen(kPciOut, GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
  PipeOpen(kPciIn, GENERIC_READ, FILE_FLAG_OVERLAPPED);
  InterfaceTypeGet();
  HostVersionsSend();
  HardwareProbe(names);
  DriverResourcesGet();
  ZavlRunningWait();
  ZavInfoInit(*this);
}

void TZavInfoUsb::HardwareProbe(TListRegNameInfo& names) {
  IdentificationRead();
  BoardKeyAttach(*this, names);
}

// Two steps: the header at a fixed address tells where the data block lies and how long it is,
// then that block is read. An address of 0 or a failed read applies a null block instead, so the
// opening goes on either way.
void TZavInfoUsb::IdentificationRead() {
  uint8_t header[kUsbIdHeaderSize];
  uint8_t data[kUsbIdDataSize] = {};
  uint32_t size = 0, address = 0;
  if (bridge && bridge->BridgeRead(TUsbBridge::kEeprom, 0, 0, kUsbIdBlockAddress, header, sizeof header))
    address = UsbIdDataAddress(header, &size);
  if (address && bridge->BridgeRead(TUsbBridge::kEeprom, 0, 0, address, data, size)) {
    UsbIdBlockApply(*this, data);
  } else {
    UsbIdBlockApply(*this, nullptr);
  }
}

void TZavInfoUsb::DriverResourcesGet() {
  const ZAV_MAP_RECORD map = DriverResourcesMap(*this);
  // Bus in the high byte, device in bits 3 to 7, the low three bits zero. Bus 2 with device 5
  // gives 0x0200 | 0x28 = 0x0228.
  uint16_t location = static_cast<uint16_t>((map.BusNumber & 0xFF) << 8 | (map.DeviceNumber & 0x1F) << 3);
  std::memcpy(info + 42, &location, 2);
  // For this board the record's interrupt key carries the board mode. Mode 1 has no message pipes,
  // so the four below stay closed. The board number is replaced before they are opened because it
  // goes into their names.
  boardMode = static_cast<uint32_t>(map.InterruptKey);
  boardNumber = map.BoardNumber;
  if (boardMode != 1) {
    // Writes are overlapped so that they can end at the write time-out.
    PipeOpen(kDataOut, GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    PipeOpen(kDataIn, GENERIC_READ, FILE_FLAG_OVERLAPPED);
    PipeOpen(kControlOut, GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    PipeOpen(kControlIn, GENERIC_READ, FILE_FLAG_OVERLAPPED);
    // The I/O thread waits on each request's event anyway; the driver's
    // message pipes take their requests in order, so none waits for devhost
    // to say it pended (where that cannot be had, requests just wait for it).
    for (Pipe pipe : {kDataOut, kDataIn, kControlOut, kControlIn}) TrovixDeviceFileStartUnanswered(pipes[pipe], TRUE);
  }
  // Remembers that there is a mapping to undo; DriverResourcesRelease unmaps only while this bit
  // is set.
  flags |= 0x2000;
}

// Goes backwards through the setup: the bridge, the files it refers to, then the handles those
// were given. The unmap request still needs the open device, so the device may be closed only
// afterwards. Clearing 0x2000 makes a repeated call skip the unmap.
void TZavInfoUsb::DriverResourcesRelease() {
  bridge.reset();
  bridgeFiles.reset();
  PipesClose();
  if (flags & 0x2000) BoardMemoryUnmap(device, 1);
  boardNumber = 0;
  flags &= ~0x2000;
}

void TZavInfoUsb::ZavlRunningWait() {
  if (boardMode == 1) return;
  TTimeout timeout;
  TimeoutStart(&timeout, TimeoutValueMsGet(), 1);
  // Answers 0 for not yet, 1 for running and 2 for a failed request. Both nonzero answers end the
  // polling, so a device that rejects the request does not use up the whole time-out.
  auto running = [](void* argument, void*) -> DWORD {
    // One byte more than is requested, so the text stays zero-terminated even when all 24 bytes
    // are filled.
    char text[25] = {};
    if (!UsbBoardIdText(static_cast<HANDLE>(argument), text, 24)) return 2;
    return strcasecmp(text, "running") == 0 ? 1 : 0;
  };
  DWORD answer = 0;
  while (TimeoutRemaining(&timeout)) {
    answer = running(device, nullptr);
    if (answer) break;
    SleepMs(100);
  }
  if (answer == 1) {
    // From here on 0x8000 tells the other methods that ZAVL can be talked to: without it no pipe
    // is activated and no startup module is loaded.
    flags |= 0x8000;
    return;
  }
  // Only a real time-out sets this code; after answer 2 the failed request's own error is left in
  // place.
  if (!answer) SetLastError(ZAV_W_TIMEOUT);
  EventReport(EVT_DRIVER_INIT_FAILED, EventName().c_str(), "ZAVL failed to initialize");
  flags &= static_cast<uint16_t>(~0x8000);
  problemWord |= 0x800;
  QuitOnErrorApply();
}

void TZavInfoUsb::MemoryRead(uint32_t address, int32_t count, uint8_t* buffer, int32_t* size, int32_t* needed) {
  // A negative count would turn into a huge unsigned one in the cast below: -1 becomes 4294967295.
  if (!bridge || count < 0) ErrorCodeThrow(ZAV_E_NOT_SUPPORTED);
  DWORD got = size ? static_cast<DWORD>(*size) : 0, need = 0;
  DWORD code = bridge->MemoryRead(address, static_cast<DWORD>(count), buffer, &got, &need);
  // Both sizes are stored before the throw, so the caller has them even when the read failed.
  if (size) *size = static_cast<int32_t>(got);
  if (needed) *needed = static_cast<int32_t>(need);
  if (code) ErrorCodeThrow(code);
}

DWORD TZavInfoUsb::HardwareRead(const char* options, void* buffer, DWORD* size, DWORD* needed) {
  return bridge ? bridge->HardwareRead(options, buffer, size, needed) : ZAV_E_NOT_SUPPORTED;
}

DWORD TZavInfoUsb::HardwareWrite(const char* options, const void* data, DWORD size) {
  return bridge ? bridge->HardwareWrite(options, data, size) : ZAV_E_NOT_SUPPORTED;
}

// Only a board handle whose object is a USB board gets through, and only once it is ready. A
// refusal sets *size to 0, so the caller does not take its buffer for filled. For a write *size is
// the input length, so size must not be null.
DWORD UsbHardwareRequest(TServerHandle* handle, bool read, const char* options, void* data, DWORD* size,
                         DWORD* needed) {
  auto* board = handle && handle->KindGet() == kKindBoard ? dynamic_cast<TZavInfoUsb*>(handle->Object()) : nullptr;
  if (!board) {
    *size = 0;
    return ZAV_E_NOT_SUPPORTED;
  }
  if (!handle->CheckReady()) {
    *size = 0;
    return ZAV_E_TRY_LATER;
  }
  return read ? board->HardwareRead(options, data, size, needed) : board->HardwareWrite(options, data, *size);
}

// The configuration channel is tried only if the query channel was made. The first failure code is
// logged and thrown, which ends the start.
void TZavInfoUsb::SystemPipesCreate() {
  DWORD code = QueryChannelCreate(*this);
  if (!code) code = ConfigChannelCreate(*this);
  if (code) {
    SetLastError(code);
    KOVEX_LastErrorLog("unable to create all system communication pipes");
    ErrorCodeThrow(code);
  }
}

void TZavInfoUsb::BoardReset() {
  UsbPortReset(device);
  // Rings and queues are cleared under one hold of the lock, so no other holder of it sees some
  // pipes reset and others still carrying old data.
  ServerLockEnter();
  if (pipeList)
    for (int32_t i = 0; i < pipeList->Count(); ++i) PipeTransferReset(pipeList->Get(i));
  messages.Reset();
  ServerLockLeave();
}

void TZavInfoUsb::BoardStart() { UsbBoardStart(device, 1); }

void TZavInfoUsb::StopAndWake() {
  ServerLockEnter();
  if (pipeList)
    for (int32_t i = 0; i < pipeList->Count(); ++i) pipeList->Get(i)->Wake();
  ServerLockLeave();
}

// Unlike StopAndWake, this takes no server lock itself.
void TZavInfoUsb::TransportFailed() {
  // Marked first: a woken wait ends with what arrived, and the next call on
  // the pipe fails instead of waiting for data that cannot come.
  transportDead = true;
  if (pipeList)
    for (int32_t i = 0; i < pipeList->Count(); ++i) pipeList->Get(i)->Wake();
}

// Here a host buffer is ordinary process memory, not a driver allocation, and its address is
// passed on as a number. A failed allocation gives 0, which HostBufferFree ignores.
uint64_t TZavInfoUsb::HostBufferAlloc(uint32_t size) {
  return reinterpret_cast<uintptr_t>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void TZavInfoUsb::HostBufferFree(uint64_t address) {
  // MEM_RELEASE requires a size of 0 and frees the whole region.
  if (address) VirtualFree(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), 0, MEM_RELEASE);
}

// ---- pipe queues (the server lock held) ----

void TZavInfoUsb::PipeAttached(TPcComPipe* pipe) {
  messages.PipeSet(pipe);
  // A pipe from the board made while the board runs gets its first receive permit now.
  TUsbIoControl* control = UsbControl(*this);
  if (control && pipe->direction == PIPEDIR_OUT) {
    messages.PipeActivate(*pipe);
    control->Wake();
  }
}
void TZavInfoUsb::PipeDetach(TPcComPipe* pipe) { messages.PipeRemove(pipe); }

void TZavInfoUsb::OutputPipeQueue(TPcComPipe* pipe) {
  if (messages.OutputPipeQueue(*pipe))
    if (TUsbIoControl* control = UsbControl(*this)) control->Wake();
}

void TZavInfoUsb::InputPipeQueue(TPcComPipe* pipe) {
  if (messages.InputPipeQueue(*pipe))
    if (TUsbIoControl* control = UsbControl(*this)) control->Wake();
}

// Returns 0 when there is no output pipe of that number, otherwise what the pending record's
// sending returned.
uint32_t TZavInfoUsb::SendAbort(uint32_t pipeNumber) {
  TPipeRing* pipe = messages.OutputPipe(pipeNumber);
  return pipe ? messages.SendPendingRecord(*pipe) : 0;
}

// Waits until the I/O thread served every queued pipe; a board that does not
// answer ends the start (unless QuitOnError says go on).
void TZavInfoUsb::PipesQueueWait(bool system) {
  if (TUsbIoControl* control = UsbControl(*this)) control->Wake();
  TTimeout timeout;
  TimeoutStart(&timeout, TimeoutValueMsGet(), 1);
  auto served = [](void* argument, void*) -> DWORD {
    auto* board = static_cast<TZavInfoUsb*>(argument);
    // The lock is taken for each look and not for the whole wait; both callers have left it before
    // they come here. A dead transport also counts as an end, so the wait does not run on to the
    // time-out.
    ServerLockEnter();
    DWORD empty = board->messages.QueuesEmpty() || board->transportDead;
    ServerLockLeave();
    return empty;
  };
  // The poll also succeeds when the transport has died, so that case is sorted out here and
  // treated like a time-out.
  if (PollUntil(&timeout, served, 1, this, nullptr, 60) && !transportDead) return;
  EventReport(EVT_DRIVER_INIT_FAILED, EventName().c_str(), "Activating pipes failed - timed out");
  flags &= static_cast<uint16_t>(~0x8000);
  SetLastError(ZAV_W_TIMEOUT);
  QuitOnErrorApply();
  (void)system;
}

// Restarts the message exchange on both sides and brings up system pipes 126 and 127, over which
// ZAVL is then questioned. Does nothing unless ZAVL was found running.
void TZavInfoUsb::SystemPipesActivate() {
  if (!(flags & 0x8000)) return;
  if (!UsbVendorRequest4(device)) {
    flags &= static_cast<uint16_t>(~0x8000);
    QuitOnErrorApply();
    return;
  }
  // Kept so that ResetNotice can tell whether the PC has slept since this exchange began.
  exchangeSleepCount = SleepCountRead();
  // The board's side starts afresh now; the PC's follows before anything is queued.
  if (TUsbIoControl* control = UsbControl(*this)) control->ExchangeStart();
  ServerLockEnter();
  for (uint32_t number : {127u, 126u})
    for (uint32_t direction : {PIPEDIR_IN, PIPEDIR_OUT})
      if (auto* pipe = static_cast<TPcComPipe*>(PipeGet(number, direction))) messages.PipeActivate(*pipe);
  ServerLockLeave();
  PipesQueueWait(true);
  // PipesQueueWait clears the bit when the pipes were not served. The checks below need an
  // answering board, so they are left out then.
  if (!(flags & 0x8000)) return;
  QueryInterfaceCheck(*this);
  ConfigInterfaceCheck(*this);
  HostDescriptionSend(*this);
}

void TZavInfoUsb::CustomPipesActivate() {
  if (!pipeList) return;
  if (flags & 0x8000) {
    ServerLockEnter();
    for (int32_t i = 0; i < pipeList->Count(); ++i) {
      TPcComPipe* pipe = pipeList->Get(i);
      // These two were activated by SystemPipesActivate and must not be started a second time.
      if (pipe->pipeNumber != 126 && pipe->pipeNumber != 127) messages.PipeActivate(*pipe);
    }
    ServerLockLeave();
    PipesQueueWait(false);
  }
  // Marks the pipes as existing, even when ZAVL is not running and none was activated.
  // ServicesStart and CommunicationStart then do not create the PC's own pipes again.
  flags |= 0x1000;
}

// ---- start ----

void TZavInfoUsb::ServicesStart() {
  if (!(flags & 0x1000)) SystemPipesCreate();
  IoControlInit(*this);
  SystemPipesActivate();
  ZavlNameGet(*this);
  ZavlVersionGet(*this);
  ZavlCapabilityGet(*this);
  if (registry) registry->NewKeyModulesRecord();
  PipeSizesApply(*this);
  if (!(flags & 0x1000)) {
    BoardSysPipesCreate(*this);
    BoardBinPipesCreate(*this);
  }
}

// The PC's own pipes are made only on a first start, while the board's are gone through on each
// one. The board becomes ready only after activation, and that state ends the wait of a download
// thread in ReadyWait.
void TZavInfoUsb::CommunicationStart() {
  if (!(flags & 0x1000)) CustomPipesCreatePc(*this, &problemWord);
  CustomPipesCreateBoard(*this, &problemWord);
  CustomPipesActivate();
  StateSet(kStateReady);
  // Without a running ZAVL the loading is not even tried, and 0x0040 is recorded just as for a
  // failed load.
  if (!(flags & 0x8000) || StartupModulesLoad(*this, true)) problemWord |= 0x0040;
  flags &= ~0x400;
  InitWarningBox(EventName().c_str(), problemWord);
}

void TZavInfoUsb::Initialize(TZavDevDetail* detail, TListRegNameInfo& names, TDvNotification* owner) {
  StateSet(kStateStarting);
  notification = owner;
  devicePath = detail->path;
  // Comes before ListsAdd, so a board that cannot be opened throws without ever having been
  // listed.
  UsbOpen(names);
  ListsAdd();
  try {
    if (boardMode == 1) {
      // An unprogrammed bridge: raw hardware access only (its EEPROM can be
      // written), no ZAVL, no message pipes and so no I/O thread.
      UsbVendorRequest4(device);
      StateSet(kStateReady);
      EventReport(EVT_INFORMATION, EventName().c_str(),
                  "is an unprogrammed USB bridge (product 0x2280): it runs no ZAVL and serves raw hardware "
                  "requests only, so that its EEPROM can be programmed");
      return;
    }
    try {
      ServicesStart();
    } catch (...) {
      // With a debug level set, a board whose services failed is still made ready, with its
      // problems reported. At level 0 the exception goes on to the outer handler, which takes the
      // board off the lists.
      if (DebugLevelGet() == 0) throw;
      StateSet(kStateReady);
      flags &= ~0x400;
      InitWarningBox(EventName().c_str(), problemWord);
      return;
    }
    // A loader name starts the download only at debug level 0, while the registry option does so
    // at any level. The thread then takes over, so this method can return before the board is
    // ready.
    bool loader = std::strstr(osName, "LDR") != nullptr && DebugLevelGet() == 0;
    if (loader || (registry && (registry->optionFlags & kRegLoadOnStart))) ZavlDownloadThreadStart();
    else CommunicationStart();
  } catch (...) {
    IoControlDelete();
    ListsExtract();
    throw;
  }
}

// ---- download and re-enumeration ----

DWORD TZavInfoUsb::ZavlLoad(const char* path) {
  THandleImageReader file(path);
  if (!file.ok()) return 1;
  DWORD result = UsbZavlLoad(file, *this);
  if (result) return result;
  flags |= 0x400;
  return 0;
}

namespace {

DWORD WINAPI UsbOsDownloadThread(LPVOID parameter) {
  static_cast<TZavInfoUsb*>(parameter)->DownloadThreadRun();
  return 0;
}

// The download threads that have not ended yet, by board: the driver path's
// start waits for them.
std::mutex g_loadThreadsLock;
std::vector<const TZavInfoUsb*> g_loadThreads;

void LoadThreadAdd(const TZavInfoUsb* board) {
  std::lock_guard<std::mutex> guard(g_loadThreadsLock);
  g_loadThreads.push_back(board);
}

void LoadThreadRemove(const TZavInfoUsb* board) {
  std::lock_guard<std::mutex> guard(g_loadThreadsLock);
  auto at = std::find(g_loadThreads.begin(), g_loadThreads.end(), board);
  if (at != g_loadThreads.end()) g_loadThreads.erase(at);
}

size_t LoadThreadCount() {
  std::lock_guard<std::mutex> guard(g_loadThreadsLock);
  return g_loadThreads.size();
}

}  // namespace

DWORD LoadThreadsWait(DWORD msPerThread) {
  size_t count = LoadThreadCount();
  if (!count) return 0;
  // The product is formed in 64 bits so that it cannot overflow. Three threads at 1000 ms each
  // give 3000 ms for all together; threads that start later add nothing.
  uint64_t budget = static_cast<uint64_t>(msPerThread) * count;
  while (LoadThreadCount() && budget) {
    SleepMs(100);
    // Stops at 0 instead of wrapping: 250 goes to 150, 50 and 0. Only the sleeps are counted, not
    // the time that passes between them.
    budget = budget > 100 ? budget - 100 : 0;
  }
  if (budget) return 0;
  EventReport(EVT_DRIVER_INIT_FAILED, "not all ZAVL loading threads had exited before the timeout expired", "");
  SetLastError(ZAV_W_TIMEOUT);
  return ZAV_W_TIMEOUT;
}

void TZavInfoUsb::ZavlDownloadThreadStart() {
  if (downloadThread) {
    // One download at a time: the last one has ended by now or it is still the board's.
    if (WaitForSingleObject(downloadThread, 0) != WAIT_OBJECT_0) return;
    CloseHandle(downloadThread);
    downloadThread = nullptr;
  }
  // Entered before the thread exists, because the thread removes the entry itself and could
  // otherwise do so before it was added. If the creation fails, the entry is taken out again here.
  LoadThreadAdd(this);
  downloadThread = CreateThread(nullptr, 0, UsbOsDownloadThread, this, 0, nullptr);
  if (!downloadThread) {
    LoadThreadRemove(this);
    KOVEX_LastErrorLog("could not create USB ZAVL downloading thread");
    RaiseLastError();
  }
}

// A result of 0 means that the board is up again with its new ZAVL. Any other result means no
// download took place, so communication starts with the ZAVL already there. Exceptions are caught
// here, because nothing above the thread function could handle them, and end in Unplug.
void TZavInfoUsb::DownloadThreadRun() {
  bool failed = false;
  try {
    DWORD result = ZavlDownload();
    if (result == 0) {
      flags |= 0x8000;
    } else {
      CommunicationStart();
    }
  } catch (...) {
    failed = true;
  }
  LoadThreadRemove(this);
  if (!failed) return;
  char text[300];
  std::snprintf(text, sizeof text, "Unrecoverable error downloading ZAVL; %s is removed", EventName().c_str());
  EventReport(EVT_ZAVL_DOWNLOAD_ERROR, EventName().c_str(), "unrecoverable error");
  // No desktop to show it on: the text goes to standard error beside the event.
  std::fprintf(stderr, "%s\n", text);
  HANDLE mutex = ClientIdMutexLock(TimeoutValueMsGet());
  Unplug();
  if (mutex) ClientIdMutexUnlock(mutex);
}

// Holds the board through a handle of its own while the reload runs. If the handle cannot be had,
// the result is never 0, so DownloadThreadRun carries on with the ZAVL in place.
DWORD TZavInfoUsb::ZavlDownload() {
  TServerHandle* handle = Open(nullptr, 1, 0x40000000);
  DWORD result;
  if (!handle) {
    result = GetLastError() ? GetLastError() : ZAV_E_TOO_MANY_HANDLES;
    char text[256];
    // The thread's own code, formatted here: the client library's last error is not this thread's.
    std::snprintf(text, sizeof text, "unable to reserve the board (code 0x%08X)", static_cast<unsigned>(result));
    EventReport(EVT_ZAVL_DOWNLOAD_WARNING, EventName().c_str(), text);
  } else {
    downloadReservation.store(handle);
    try {
      result = ZavlReloadBody();
    } catch (...) {
      DownloadReservationRelease();
      throw;
    }
    DownloadReservationRelease();
  }
  SetLastError(result);
  return result;
}

void TZavInfoUsb::DownloadReservationRelease() {
  // The exchange hands the handle to just one caller. The download thread and ReplugAfterDownload
  // may both come here, and the later one finds null and does nothing.
  if (TServerHandle* handle = downloadReservation.exchange(nullptr)) {
    Close(handle);
    ServerHandles().Release(handle);
  }
}

// Turns a TXBase exception from the reload into a code. If the board is ready despite the
// exception, the result is 0; otherwise it is unplugged and the exception's code returned. Both
// the state test and Unplug run inside the notification lock.
DWORD TZavInfoUsb::ZavlReload() {
  try {
    return ZavlReloadBody();
  } catch (const TXBase& e) {
    SetLastError(e.Code());
    KOVEX_LastErrorLog("ZavlReload() exception");
    if (notification) NotificationLock(notification);
    DWORD result = 0;
    if (StateGet() != kStateReady) {
      Unplug();
      result = e.Code();
    }
    if (notification) NotificationUnlock(notification);
    return result;
  }
}

// Probes and loads ZAVL under the board mutex, then waits until the board is ready again. A
// nonzero result means that it was not reloaded and stays usable as it was; a board that does not
// come back throws.
DWORD TZavInfoUsb::ZavlReloadBody() {
  DWORD wait = WaitForSingleObject(boardMutex, 2 * InfoTimeoutValueMsGet());
  // An abandoned mutex is owned by the waiter all the same, so that case goes on and must release
  // it like a normal one.
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    EventReport(EVT_ZAVL_DOWNLOAD_WARNING, EventName().c_str(), "unable to get the mutex");
    return ZAV_W_TIMEOUT;
  }
  DWORD result;
  try {
    try {
      // A failed read of the registry is ignored, and the reload goes on regardless.
      if (registry) registry->Read();
    } catch (...) {
    }
    if (notification) NotificationLock(notification);
    try {
      StateSet(kStateStarting);
      result = ZavlProbe(*this);
    } catch (...) {
      if (notification) NotificationUnlock(notification);
      throw;
    }
    if (notification) NotificationUnlock(notification);
    // Nonzero means there was no download, so the board simply becomes ready again. After a
    // download the I/O thread is stopped and the state stays at starting until the replug
    // completes the start.
    if (result) StateSet(kStateReady);
    else if (ioControl) IoThreadStop(ioControl);
  } catch (...) {
    ReleaseMutex(boardMutex);
    throw;
  }
  // Released before ReadyWait, which waits for a state that another thread sets and may take up to
  // twice the information time-out.
  ReleaseMutex(boardMutex);
  if (result) return result;
  if (ReadyWait()) return 0;
  ErrorCodeThrow(ERROR_TIMEOUT);
}

bool TZavInfoUsb::ReadyWait() {
  TTimeout timeout;
  TimeoutStart(&timeout, 2 * InfoTimeoutValueMsGet(), 1);
  auto ready = [](void* argument, void*) -> DWORD {
    return static_cast<TZavInfoUsb*>(argument)->state == kStateReady;
  };
  if (PollUntil(&timeout, ready, 1, this, nullptr, 100)) return true;
  EventReport(EVT_DRIVER_INIT_FAILED, EventName().c_str(), "Re-loading ZAVL failed");
  SetLastError(ERROR_TIMEOUT);
  return false;
}

// Shared teardown that leaves the object itself in place. The thread is told to stop and waited
// for before its object goes, waiting clients are woken, and the device is closed last because the
// unmap request still needs it.
void TZavInfoUsb::Shutdown(uint16_t newState) {
  // Asked before anything is torn down. If clients have pipes open, the pipe objects are kept and
  // 0x1000 is set again below, so that a later start picks them up instead of creating new ones.
  bool openPipes = HasOpenPipes();
  problemWord = 0;
  flags &= static_cast<uint16_t>(~(0x8000 | 0x1000));
  StateSet(newState);
  if (TKovexIoControl* control = ioControl) {
    SetEvent(control->stopEvent);
    if (control->thread && WaitForSingleObject(control->thread, TimeoutValueMsGet()) != WAIT_OBJECT_0)
      EventReport(EVT_USB_ERROR, EventName().c_str(), "stopping IO thread timed out");
  }
  IoControlDelete();
  StopAndWake();
  DriverResourcesRelease();
  if (!openPipes) ComPipesDelete(*this);
  else flags |= 0x1000;
  if (boardEvent) {
    CloseHandle(boardEvent);
    boardEvent = nullptr;
  }
  delete registry;
  registry = nullptr;
  if (device) {
    CloseHandle(device);
    device = nullptr;
  }
}

void TZavInfoUsb::Unplug() {
  // Makes repeated calls harmless, for instance when a failed replug has already unplugged the
  // board before the download thread does so.
  if (state == kStateUnplugged) return;
  if (ioControl) IoThreadStop(ioControl);
  Shutdown(kStateUnplugged);
  ListsExtract();
  // Adding to the unplugged list is done under the lock of the list of all boards.
  ZavListAll().Lock();
  ZavListUnplugged().Add(this);
  ZavListAll().Unlock();
}

// Completes the start on the caller's thread. CommunicationStart sets the ready state, which the
// download thread is waiting for in ReadyWait.
void TZavInfoUsb::ReplugAfterDownload(TZavDevDetail* detail, TListRegNameInfo& names) {
  devicePath = detail->path;
  try {
    UsbOpen(names);
    ServicesStart();
    CommunicationStart();
  } catch (...) {
    Unplug();
    throw;
  }
  // Started, under the client-id mutex that every open takes: the first
  // client to open the ready board finds no reservation of the download's
  // left, which the thread would otherwise hold until its next look at the state.
  DownloadReservationRelease();
}

// Unlike ReplugAfterDownload, this ends by starting a download, so the board becomes ready later,
// through that thread. On failure the board is unplugged and the exception passed on.
void TZavInfoUsb::Replug(TZavDevDetail* detail, TListRegNameInfo& names) {
  devicePath = detail->path;
  try {
    UsbOpen(names);
    ServicesStart();
    ZavlDownloadThreadStart();
  } catch (...) {
    Unplug();
    throw;
  }
}

DWORD TZavInfoUsb::SleepCountRead() {
  TDummyDeviceAccess* access = notification ? notification->access : nullptr;
  // If no count can be had, the stored one is returned. ResetNotice then sees no difference and
  // leaves the exchange running.
  if (!access || !access->HibernateCount()) return exchangeSleepCount;
  return access->hibernateCount.load();
}

// Replaces the I/O object and activates the existing pipes again, without creating any. The
// failure mark is cleared first, since PipesQueueWait would otherwise give up at once.
void TZavInfoUsb::ExchangeRestart() {
  IoControlDelete();
  transportDead = false;
  IoControlInit(*this);
  SystemPipesActivate();
  CustomPipesActivate();
}

void TZavInfoUsb::ResetNotice(TListRegNameInfo&) {
  // A board that is starting or downloading is left to the thread that is working on it.
  if (StateGet() != kStateReady) return;
  ZavlRunningWait();
  // The PC slept since the exchange began: the driver's resume restarted the
  // board's side of it (vendor request 4), so the PC's side starts again too,
  // before ZAVL is asked anything. Other arrivals leave a running exchange be.
  if ((flags & 0x8000) && boardMode != 1 && SleepCountRead() != exchangeSleepCount) ExchangeRestart();
  // The name is asked for again because the board may have come back in its loader, in which case
  // ZAVL has to be downloaded once more.
  ZavlNameGet(*this);
  if (std::strstr(osName, "LDR")) ZavlDownloadThreadStart();
}
