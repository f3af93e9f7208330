// Board start and lifecycle, and the PCI board's bodies of the per-bus operations.
#include "board_pci.h"

#include "board_dialogue.h"
#include "com_pipe.h"
#include "discovery.h"
#include "io_control.h"
#include "modules.h"
#include "os_image.h"
#include "pipe_create.h"
#include "registry_config.h"
#include "sys_channel.h"

#include <ZavDriverProtocol.h>
#include <ZavSharedArea.h>
#include <classlib/errtext.h>
#include <platform/files.h>
#include <platform/register_access.h>

#include <cstdio>
#include <cstring>
#include <string>


namespace {

// These are offsets from the start of the memory window, not addresses. The answer word therefore
// lies at 0x4000 + 0x2008 = 0x6008.
constexpr uint32_t kSendArea = 0x0000;
constexpr uint32_t kReceiveArea = 0x4000;
constexpr uint32_t kAnswerWord = kReceiveArea + 0x2008;

[[noreturn]] void RaiseLastError() {
  // The code is read before another call can overwrite it. A failure that left zero is raised as
  // ERROR_GEN_FAILURE, so the exception does not carry the value that means success.
  DWORD code = GetLastError();
  ErrorCodeThrow(code ? code : ERROR_GEN_FAILURE);
}

}  // namespace

// ---- the board: common operations ----

TZavInfo::~TZavInfo() {
  // Pipes go first and the device handle last. For a PCI board the derived destructor has already
  // run, so virtual calls made from here reach TZavInfo's own bodies.
  ComPipesDelete(*this);
  if (boardEvent) CloseHandle(boardEvent);
  if (boardMutex) CloseHandle(boardMutex);
  if (configMutex) CloseHandle(configMutex);
  delete registry;
  if (device && device != INVALID_HANDLE_VALUE) CloseHandle(device);
}

uint32_t TZavInfo::TypeWord() const {
  uint32_t value;
  // The identity block is plain bytes, so the word is copied out rather than read through a cast
  // pointer, which would depend on alignment.
  std::memcpy(&value, info + zavinfo::kTypeWord, 4);
  return value;
}

uint32_t TZavInfo::SerialNumber() const {
  uint32_t value;
  std::memcpy(&value, info + zavinfo::kSerial, 4);
  return value;
}

void TZavInfo::ListsAdd() {}
void TZavInfo::ListsDelete() {}
void TZavInfo::ListsExtract() {}

void TZavInfo::InterruptSwitch(uint8_t mask) {
  if (!device) return;
  DWORD returned = 0;
  DeviceIoControl(device, IOCTL_ZAV_BOARD_INTERRUPT_MASK, &mask, 1, nullptr, 0, &returned, nullptr);
}

// Bit 0x800 is HardwareProbe's request for a download. Without it the ZAVL already on the board is
// taken as ready and only 0x8000 is set. With it the request is used up first, and ZavlProbe sets
// 0x8000 once the load succeeds.
DWORD TZavInfo::ZavlDownload() {
  if (!(flags & 0x800)) {
    flags |= 0x8000;
    return 0;
  }
  flags &= ~0x800;
  return ZavlProbe(*this);
}

// Objects a board keeps from an earlier start stay: a download thread may hold its mutex.
void ZavInfoInit(TZavInfo& board) {
  try {
    // The event is manual-reset and starts unsignalled, and both mutexes start unowned. Each is
    // created only if absent, so a second call after a partial failure picks up where the first
    // stopped.
    if (!board.boardEvent) board.boardEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!board.boardEvent) RaiseLastError();
    if (!board.boardMutex) board.boardMutex = CreateMutexA(nullptr, FALSE, nullptr);
    if (!board.boardMutex) RaiseLastError();
    if (!board.configMutex) board.configMutex = CreateMutexA(nullptr, FALSE, nullptr);
    if (!board.configMutex) RaiseLastError();
    if (board.registry) board.NameSet(board.registry->name);
  } catch (const TXBase& e) {
    SetLastError(e.Code());
    KOVEX_LastErrorLog("ZavInfoInit() failed");
    throw;
  }
}

// Starts the board in a fixed order: windows are mapped before the probe reads registers, and the
// interrupt test passes before the board enters the lists. An open that fails throws ahead of the
// outer try, when there is nothing to take back.
void TZavInfo::Initialize(TZavDevDetail* detail, TListRegNameInfo& names, TDvNotification* owner) {
  StateSet(kStateStarting);
  notification = owner;
  devicePath = detail->path;
  registry = new TZavRegInfo(this);
  device = CreateFileA(devicePath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                       nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    // CreateFileA reports failure with INVALID_HANDLE_VALUE, while checks such as the one in
    // InterruptSwitch test for null, so the field is put back to null before the throw.
    device = nullptr;
    RaiseLastError();
  }
  try {
    DriverResourcesGet();
    HardwareProbe(names);
    ZavInfoInit(*this);
    InterruptTest();
    ListsAdd();
    // Interrupts stay on from pipe creation through the download. The inner catch switches them
    // off before the outer one takes the board off the control device and out of the lists.
    InterruptSwitch(1);
    try {
      SystemPipesCreate();
      IoControlInit(*this);
      RamTest();
      ZavlDownload();
      BusMasterApply();
    } catch (...) {
      InterruptSwitch(0);
      throw;
    }
    InterruptSwitch(0);
    SystemPipesActivate();
    QueryInterfaceCheck(*this);
    ZavlVersionGet(*this);
    ZavlNameGet(*this);
    registry->NewKeyModulesRecord();
    ConfigChannelOpen(*this, &problemWord);
    BoardPipesStart(*this, &problemWord);
    CustomPipesActivate();
    StateSet(kStateReady);
    // Modules are loaded only while 0x8000 says ZAVL is ready. A cleared bit, for instance after
    // an activation timeout, sets problem bit 0x40 just as a failed module load does.
    if (!(flags & 0x8000) || StartupModulesLoad(*this, true)) problemWord |= 0x0040;
    // Bit 0x400 means that this start loaded an image. BusMasterApply and SystemPipesActivate
    // depend on it, so it is dropped only after both have run.
    flags &= ~0x400;
    InitWarningBox(EventName().c_str(), problemWord);
  } catch (...) {
    IoControlDelete();
    // Extracting, unlike deleting, leaves the board object alive for the caller that receives the
    // exception.
    ListsExtract();
    throw;
  }
}

// Finds the image, loads it and sorts the outcome. Zero sets 0x8000, a boot failure clears it and
// throws, and result 12 clears it and applies the quit-on-error setting. Other results come back
// as a code with 0x8000 untouched, so a caller must check both the return value and the exception.
DWORD ZavlProbe(TZavInfo& board) {
  char path[MAX_PATH];
  TImageOpenFailure unopened;
  DWORD result = OsImagePathGet(board, path, sizeof path, &unopened) ? board.ZavlLoad(path) : 1;
  // An image that is there but could not be opened is not a missing one: say what kept it.
  if (result == 1 && unopened.error) {
    result = 2;
    // The path buffer is reused for the message text, since no image path is needed after a failed
    // open.
    std::snprintf(path, sizeof path, "%s (%s)", unopened.path.c_str(), ImageOpenErrorText(unopened.error).c_str());
  }
  if (result == 0) {
    TZavRegInfo* info = board.registry;
    const char* series = reinterpret_cast<const char*>(board.info + zavinfo::kSeries);
    const char* revision = reinterpret_cast<const char*>(board.info + zavinfo::kRevision);
    // Only bits 5 to 8 of the type word count as a change of model: 0x20 against 0x40 differs by
    // 0x60, which the mask 0x1E0 keeps, while a difference in bit 0 is masked away. The texts
    // compare without regard to case.
    bool same = info && info->serial == board.SerialNumber() && strcasecmp(info->series, series) == 0 &&
                strcasecmp(info->revision, revision) == 0 && ((info->kindWord ^ board.TypeWord()) & 0x1E0) == 0;
    // The board's key is rewritten only when the identity differs from the recorded one; without
    // registry information there is no key to write to.
    if (!same && info) IdentityWrite(info->keyName, board);
    board.flags |= 0x8000;
    return 0;
  }
  board.problemWord |= 0x1;
  DWORD code = ZavlLoadResultText(result, board.EventName().c_str(), result == 1 ? "" : path);
  if (ZavlLoadIsBootFailure(result)) {
    board.flags &= static_cast<uint16_t>(~0x8000);
    ErrorCodeThrow(code);
  }
  if (result == 12) {
    board.flags &= static_cast<uint16_t>(~0x8000);
    SetLastError(code);
    QuitOnErrorApply();
  }
  return code;
}

// The list removal comes last because for a PCI board it deletes the object. Neither this function
// nor its caller may touch the board afterwards.
void BoardRemove(TZavInfo& board, uint32_t eventCode) {
  board.IoControlDelete();
  board.StopAndWake();
  if (eventCode == 0) board.BoardStart();
  board.ListsDelete();
}

// ---- the PCI board ----

TZavInfoPci::TZavInfoPci() {
  // The upper half of the type word starts as 2, the number TZavDevDetail uses for PCI, giving
  // 0x00020000 before anything is read from the board.
  uint32_t typeWord = 2u << 16;
  std::memcpy(info + zavinfo::kTypeWord, &typeWord, 4);
}

TZavInfoPci::~TZavInfoPci() {
  // The board leaves the control device before its pipes and engine go, and the pipes go while the
  // engine can still take their PipeDetach calls. The unmapping needs the device handle, which the
  // base destructor closes later.
  IoControlDetach(*this);
  ComPipesDelete(*this);  // their rings are this board's host buffers
  EngineDelete(false);
  // DriverResourcesRelease clears the same bit, so a board that was unplugged first is not
  // unmapped a second time.
  if (flags & 0x2000) {
    boardNumber = 0;
    BoardMemoryUnmap(device, 1);
    flags &= ~0x2000;
  }
}

// Both lists change under the mutex of the list of all boards, so a thread holding it sees the
// board in both or in neither.
void BoardListsAdd(TZavInfo* board, TListZavInfo& busList) {
  ZavListAll().Lock();
  ZavListAll().Add(board);
  busList.Add(board);
  ZavListAll().Unlock();
}

void BoardListsDelete(TZavInfo* board, TListZavInfo& busList) {
  ZavListAll().Lock();
  // The board leaves the common list before the bus list frees it, so no entry there is left
  // pointing at a deleted object.
  ZavListAll().Remove(board);
  busList.Remove(board);  // deletes the board
  ZavListAll().Unlock();
}

void BoardListsExtract(TZavInfo* board, TListZavInfo& busList) {
  ZavListAll().Lock();
  ZavListAll().Remove(board);
  auto& items = busList.items;
  for (auto it = items.begin(); it != items.end(); ++it)
    if (*it == board) {
      // The entry is erased directly because the bus list's Remove would delete the board, which
      // has to outlive this call.
      items.erase(it);
      break;
    }
  ZavListAll().Unlock();
}

void TZavInfoPci::ListsAdd() { BoardListsAdd(this, ZavListPci()); }
void TZavInfoPci::ListsDelete() { BoardListsDelete(this, ZavListPci()); }
void TZavInfoPci::ListsExtract() { BoardListsExtract(this, ZavListPci()); }

ZAV_MAP_RECORD DriverResourcesMap(TZavInfo& board) {
  // The request is two words, the serial number and a zero, matching the eight input bytes
  // BoardMemoryMap takes.
  uint32_t input[2] = {board.SerialNumber(), 0};
  ZAV_MAP_RECORD map{};
  if (!BoardMemoryMap(board.device, input, &map)) {
    SetLastError(4316);  // ERROR_RESOURCE_NOT_PRESENT
    KOVEX_LastErrorLog("unable to register with the kernel driver for resources.");
    ErrorCodeThrow(4316);
  }
  return map;
}

// Copies the driver's map record into the identity block and the fields, measures the memory
// window and builds the engine. It has to run before any register or window access, because those
// do nothing while the window fields are zero.
void TZavInfoPci::DriverResourcesGet() {
  const ZAV_MAP_RECORD map = DriverResourcesMap(*this);
  interruptLevel = map.RawInterruptLevel;
  boardNumber = map.BoardNumber;
  uint16_t level = static_cast<uint16_t>(map.RawInterruptLevel);
  // The bus number goes in the high byte and the device number in bits 3 to 7. Bus 3, device 5
  // gives 0x300 | 0x28 = 0x328.
  uint16_t location = static_cast<uint16_t>((map.BusNumber & 0xFF) << 8 | (map.DeviceNumber & 0x1F) << 3);
  std::memcpy(info + 24, &map.RegisterWindow, 8);
  std::memcpy(info + 32, &map.MemoryWindow, 8);
  std::memcpy(info + 40, &level, 2);
  std::memcpy(info + 42, &location, 2);
  registerWindow = map.RegisterWindow;
  memoryWindow = map.MemoryWindow;
  interruptKey = map.InterruptKey;
  // The length is what remains of the committed region after the window's start: a region at
  // 0x10000 of 0x8000 bytes with the window at 0x10010 leaves 0x7FF0. If the query fails it stays
  // 0, which keeps the engine from being created and makes window accesses return false.
  memoryWindowLength = 0;
  MEMORY_BASIC_INFORMATION region;
  if (memoryWindow && VirtualQuery(reinterpret_cast<void*>(memoryWindow), &region, sizeof region) &&
      region.State == MEM_COMMIT)
    memoryWindowLength = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize - memoryWindow;
  sendArea = reinterpret_cast<uint8_t*>(memoryWindow) + kSendArea;
  receiveArea = reinterpret_cast<uint8_t*>(memoryWindow) + kReceiveArea;
  // Records that a mapping exists, which the destructor and DriverResourcesRelease check before
  // they unmap.
  flags |= 0x2000;
  EngineCreate();
}

void TZavInfoPci::DriverResourcesRelease() {
  if (!(flags & 0x2000)) return;
  // The engine works directly on the mapped windows, so it must be gone before they are unmapped.
  EngineDelete(false);
  boardNumber = 0;
  BoardMemoryUnmap(device, 1);
  flags &= ~0x2000;
  registerWindow = memoryWindow = 0;
  memoryWindowLength = 0;
}

void TZavInfoPci::HardwareProbe(TListRegNameInfo& names) {
  if (!IsPresent()) {
    EventReport(EVT_ZAV_NOT_RESPONDING, EventName().c_str(), "");
    ErrorInsertsSet(1, "the ZAV hardware is not found");
    ErrorCodeThrow(0xE2000035);
  }
  IdentificationRead();
  if (IdentificationUnreadable()) {
    // Kept, it would get a board key under a serial and a model it does not have.
    EventReport(EVT_DRIVER_INIT_FAILED, EventName().c_str(),
                "- the board's EEPROM holds no readable identification (erased or damaged); the board is not served.");
    ErrorInsertsSet(1, "the board's EEPROM holds no readable identification");
    ErrorCodeThrow(0xE2000035);
  }
  BoardKeyAttach(*this, names);
  // This waits for BoardKeyAttach because an option in the board's key can itself demand the
  // reset, as can a missing serial number, series or revision.
  if (IdentificationIncomplete()) BoardResetHold(*this);
  // ZavlRunningCheck returns false when ZAVL answers. So an answering board without the
  // load-on-start option keeps its ZAVL and only has its engine stopped; every other case asks
  // ZavlDownload for a load.
  if (!ZavlRunningCheck() && !(registry->optionFlags & kRegLoadOnStart)) {
    flags &= ~0x800;
    PciEngineStop(*this);
  } else {
    flags |= 0x800;
  }
}

void TZavInfoPci::InterruptTest() {
  // Boards of this interrupt key may be running: the server lock keeps their
  // I/O thread from arming the next wait, which would let the test's own
  // interrupt count twice, until the test has cleared it.
  ServerLockEnter();
  InterruptSwitch(1);
  int result = PciInterruptTest(*this);
  InterruptSwitch(0);
  ServerLockLeave();
  // 0 is a pass and 1 a test skipped because ZAVL answers. The test reports by return value, so
  // the lock has already been left when a failure is raised.
  if (result < 2) return;
  DWORD code;
  if (result == 3) {
    EventReport(EVT_NO_INTERRUPTS, EventName().c_str(), "");
    code = EVT_NO_INTERRUPTS;
  } else if (result == 4) {
    EventReport(EVT_EXTRA_INTERRUPTS, EventName().c_str(), "");
    code = EVT_EXTRA_INTERRUPTS;
  } else {
    EventReport(EVT_DRIVER_INIT_FAILED, EventName().c_str(), "- an unexpected error occurred in testing interrupts.");
    code = EVT_DRIVER_INIT_FAILED;
  }
  SetLastError(code);
  ErrorCodeThrow(code);
}

void TZavInfoPci::BusMasterApply() {
  if (!(flags & 0x400)) return;
  bool dma = registry && (registry->optionFlags & kRegBusMasterDma);
  // Only bit 1 of the word at 0x6004 and at 0x2004 changes, and the rest is read and written back.
  // Clearing it matters too, since the option may have been switched off since the last load.
  for (uint32_t area : {kReceiveArea, kSendArea}) {
    uint32_t word = WindowRead32(area + 0x2004);
    WindowWrite32(area + 0x2004, dma ? (word | 2) : (word & ~2u));
  }
  // Receives run DMA channel 0 over the board's descriptor chains and end
  // with its done interrupt, whatever mode the interrupt test left there.
  if (dma) RegisterWrite(0x80, RegisterRead(0x80) | 0x600);
}

// Transfers stop before pipe and engine state is cleared, and engineStopped is lowered last so
// that queueing resumes on a clean engine. ZavlReload calls this with the server lock held, so the
// same thread enters that lock twice.
void TZavInfoPci::BoardReset() {
  TransfersStop();
  RegisterWrite(0x64, 0xFFFFFFFF);
  ServerLockEnter();
  if (pipeList)
    for (int32_t i = 0; i < pipeList->Count(); ++i) PipeTransferReset(pipeList->Get(i));
  if (engine) engine->Reset();
  engineStopped = false;
  ServerLockLeave();
}

void TZavInfoPci::TransfersStop() {
  // Without registers each read returns all ones, and PciEngineStop would wait its full second for
  // a zero that cannot come.
  if (registerWindow) PciEngineStop(*this);
}

void TZavInfoPci::StopAndWake() {
  // Transfers stop before the waiters wake, so a woken call does not find the old transfer still
  // running.
  TransfersStop();
  ServerLockEnter();
  if (pipeList)
    for (int32_t i = 0; i < pipeList->Count(); ++i) pipeList->Get(i)->Wake();
  ServerLockLeave();
}

// Returns true when ZAVL does not answer, contrary to what the name suggests. A nonzero answer
// word is cleared, and only if it reads 1 again after 15 ms does the state become 2 and the result
// false. A word of 0 gives true at once. The outcome is kept in answerState, so later calls do not
// repeat the exchange.
bool TZavInfoPci::ZavlRunningCheck() {
  if (answerState == 0) {
    answerState = 1;
    if (WindowRead32(kAnswerWord) != 0) {
      WindowWrite32(kAnswerWord, 0);
      SleepMs(15);
      if (WindowRead32(kAnswerWord) == 1) answerState = 2;
    }
  }
  return answerState == 1;
}

bool TZavInfoPci::IdentificationIncomplete() {
  return (registry && (registry->optionFlags & kRegZavReset)) || SerialNumber() == 0 ||
         info[zavinfo::kSeries] == 0 || info[zavinfo::kRevision] == 0;
}

// An erased EEPROM, or none, answers with ones: no model text but bytes that are
// not text at all.
bool TZavInfoPci::IdentificationUnreadable() {
  // Unsigned bytes make an erased 0xFF compare as 255 and fail the test; as signed char it would
  // be -1. An empty model text ends the loop at once and counts as readable.
  const auto* model = reinterpret_cast<const unsigned char*>(info + zavinfo::kModel);
  for (size_t i = 0; i < zavinfo::kTextSize && model[i]; ++i) {
    if (model[i] < 0x20 || model[i] >= 0x7F) return true;
  }
  return false;
}

// An unmapped or dead bridge reads as 0xFFFFFFFF, whose low half 0xFFFF does not match, so both
// cases count as absent.
bool TZavInfoPci::IsPresent() { return (RegisterRead(0x70) & 0xFFFF) == 0x10B5; }

void TZavInfoPci::IdentificationRead() {
  uint8_t block[kPciIdBlockSize];
  PciIdBlockRead(*this, block);
  PciIdBlockApply(*this, block);
}

DWORD TZavInfoPci::ZavlLoad(const char* path) {
  THandleImageReader file(path);
  if (!file.ok()) return 1;
  DWORD result = PciZavlLoad(file, *this);
  // The board is held in reset after a failed boot only at debug level 0; at other levels it stays
  // in the state the boot left it in.
  if (ZavlLoadIsBootFailure(result) && DebugLevelGet() == 0 && BusKind() == 2) BoardResetHold(*this);
  if (result) return result;
  flags |= 0x400;
  return 0;
}

void TZavInfoPci::ConfigRegistersReload() {
  if (PciBoardReset(device)) return;
  EventReport(EVT_DRIVER_INIT_FAILED, EventName().c_str(), "- unable to reload the configuration registers.");
  ErrorInsertsSet(1, "unable to reload the configuration registers");
  ErrorCodeThrow(0xE2000035);
}

// Reloads ZAVL on a board that is already in the lists. The board mutex is held throughout, and
// each exit after it is obtained restores the ready state and releases it. A timeout returns
// before any state is changed.
DWORD TZavInfoPci::ZavlReload() {
  DWORD wait = WaitForSingleObject(boardMutex, InfoTimeoutValueMsGet());
  // An abandoned mutex is owned by the waiter just like a signalled one, so it counts as obtained
  // and must be released too.
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    EventReport(EVT_ZAVL_DOWNLOAD_WARNING, EventName().c_str(), "unable to get the mutex");
    return ZAV_W_TIMEOUT;
  }
  try {
    // A registry read that throws does not stop the reload.
    if (registry) registry->Read();
  } catch (...) {
  }
  DWORD probe = 0;
  try {
    StateSet(kStateStarting);
    // The server lock keeps the transfer engine off the board while its
    // transfers stop; the download itself runs without it.
    ServerLockEnter();
    try {
      ConfigRegistersReload();
      BoardReset();
    } catch (...) {
      ServerLockLeave();
      throw;
    }
    ServerLockLeave();
    // Pipes of the old ZAVL go after the engine has stopped and before the new image loads;
    // ZavlReloadSequence creates new ones.
    ComPipesDelete(*this);
    IdentificationRead();
    probe = ZavlProbe(*this);
    BusMasterApply();
  } catch (const TXBase& e) {
    StateSet(kStateReady);
    ReleaseMutex(boardMutex);
    return e.Code();
  }
  DWORD sequence = ZavlReloadSequence();
  StateSet(kStateReady);
  ReleaseMutex(boardMutex);
  // A load that failed without throwing still lets the sequence run, but its code takes precedence
  // over the sequence's own.
  return probe ? probe : sequence;
}

// The start's steps after a reload: channels, interrupts, ZAVL's answers and the pipes.
DWORD TZavInfoPci::ZavlReloadSequence() {
  // No problem word is passed here, unlike in Initialize. A step that throws removes the pipes
  // made so far, so no half-built set stays behind, and the error becomes the return code.
  try {
    SystemPipesCreate();
    PciInterruptsEnable(*this);
    SystemPipesActivate();
    ZavlVersionGet(*this);
    ZavlNameGet(*this);
    QueryInterfaceCheck(*this);
    ConfigChannelOpen(*this, nullptr);
    BoardPipesStart(*this, nullptr);
  } catch (const TXBase& e) {
    ComPipesDelete(*this);
    return e.Code();
  }
  return 0;
}

void TZavInfoPci::SystemPipesCreate() {
  if (DWORD code = QueryChannelCreate(*this)) {
    SetLastError(code);
    KOVEX_LastErrorLog("unable to create all system communication pipes");
    ErrorCodeThrow(code);
  }
}

void TZavInfoPci::SystemPipesActivate() {
  // Activation is meant for an image this start has loaded and that is marked ready. A ZAVL found
  // already running has 0x400 clear and is left alone.
  if (!(flags & 0x400) || !(flags & 0x8000)) return;
  // The activation pipe is "$SysIn" as the board's key defines it. ZAVL
  // answers it on its console: "$SysOut" gets its PC side now, so that the
  // echo has somewhere to go and does not stand before the channels' replies.
  TComPipeDef definition = registry->PipeDef(0, PIPEDIR_IN);
  if (!definition.InUse()) definition.NameSet("$SysIn");
  definition.board = this;
  if (DWORD code = PcPipeCreate(definition)) ErrorCodeThrow(code);
  if (!PipeGet(0, PIPEDIR_OUT)) {
    TComPipeDef console = registry->PipeDef(0, PIPEDIR_OUT);
    if (!console.InUse()) console.NameSet("$SysOut");
    console.board = this;
    PcPipeCreate(console);
  }
  auto* pipe = static_cast<TPcComPipe*>(PipeGet(0, PIPEDIR_IN));
  const DWORD timeoutMs = TimeoutValueMsGet();
  DWORD result = 0;
  if (pipe) {
    PipeWriteAll(pipe, "\r\r\r", 3, timeoutMs);
    TTimeout timeout;
    TimeoutStart(&timeout, timeoutMs, 1);
    // The pointer passes through void*, so PollUntil must be given a TZavInfoPci*, as this is
    // here. The class has two bases, and a base pointer might not convert back to the same
    // address. Without an engine the queue never counts as empty and the poll times out.
    auto posted = [](void* board, void*) -> DWORD {
      auto* pci = static_cast<TZavInfoPci*>(board);
      ServerLockEnter();
      DWORD empty = pci->engine && pci->engine->SendQueue().empty();
      ServerLockLeave();
      return empty;
    };
    if (!PollUntil(&timeout, posted, 1, this, nullptr, 60)) {
      result = ZAV_W_TIMEOUT;
      EventReport(EVT_DRIVER_INIT_FAILED, EventName().c_str(), "Activating PCI ZAV failed - timed out");
    }
    // The input pipe serves only to send the three carriage returns and goes whether or not they
    // got out; the console output pipe stays.
    delete pipe;
  }
  if (!result) return;
  // A timeout is not thrown. Clearing 0x8000 makes Initialize skip the startup modules and record
  // a problem instead.
  flags &= static_cast<uint16_t>(~0x8000);
  SetLastError(result);
  QuitOnErrorApply();
}

void TZavInfoPci::Unplug() {
  // The dead board keeps nothing the replugged board needs: it leaves the
  // lists (its name is free again) and waits in the unplugged list for its
  // last handle. It is marked gone first, so a call that a wake ends finds it
  // gone when it comes again.
  StateSet(kStateUnplugged);
  StopAndWake();
  // Off the interrupt chain before the windows go: a completion of the shared
  // interrupt walks the chain and must find no board that is gone.
  IoControlDetach(*this);
  DriverResourcesRelease();
  ZavListAll().Lock();
  ZavListAll().Remove(this);
  auto& items = ZavListPci().items;
  for (auto it = items.begin(); it != items.end(); ++it)
    if (*it == this) {
      items.erase(it);
      break;
    }
  // The state is set again under the list mutex, so whoever finds the board in the unplugged list
  // sees it as unplugged.
  StateSet(kStateUnplugged);
  ZavListUnplugged().Add(this);
  ZavListAll().Unlock();
  // The handle closes last because the unmapping above still needs it. The null keeps
  // InterruptSwitch from using it and the destructor from closing it again.
  if (device) {
    CloseHandle(device);
    device = nullptr;
  }
}

// The engine goes first because it works through the windows. Once the fields are zero, register
// reads return all ones and window calls return false. Nothing is unmapped here and 0x2000 stays
// set, so that remains for the release or the destructor.
void TZavInfoPci::HardwareGone() {
  EngineDelete(true);
  ServerLockEnter();
  registerWindow = memoryWindow = 0;
  memoryWindowLength = 0;
  sendArea = receiveArea = nullptr;
  ServerLockLeave();
}

// Under the server lock the engine lives only while the windows are mapped,
// so the bridge is read only while it is there. A board whose bridge answers
// all ones lost its processor or its slot.
bool TZavInfoPci::AnswerCheck() {
  ServerLockEnter();
  // The tests run left to right, so the bridge is read only for a ready board with a running
  // engine. A board still starting counts as answering; one that is stopped or unplugged does not.
  if (StateGet() != kStateReady || !engine || engineStopped || IsPresent()) {
    bool answers = !engineStopped && StateGet() != kStateUnplugged;
    ServerLockLeave();
    return answers;
  }
  // With this set, the next call returns in the first branch, so the event is reported once per
  // loss rather than on each check.
  engineStopped = true;
  flags &= static_cast<uint16_t>(~0x8000);
  if (pipeList)
    for (int32_t i = 0; i < pipeList->Count(); ++i) pipeList->Get(i)->Wake();
  ServerLockLeave();
  EventReport(EVT_ZAV_NOT_RESPONDING, EventName().c_str(), "");
  return false;
}

uint64_t TZavInfoPci::HostBufferAlloc(uint32_t size) {
  // Sizes round up to whole 4096-byte pages: 5000 becomes 8192, and 4096 stays 4096.
  return HostBufferAllocate(device, (size + 4095) & ~4095u, 0);
}

void TZavInfoPci::HostBufferFree(uint64_t address) { HostBufferRelease(device, address); }

// ---- the transfer engine ----

namespace {

// Lets the engine reach the bridge through the board's own accessors, so their window and offset
// checks apply to it as well. It keeps only a reference, which holds because the board owns the
// object.
class TBoardRegisters : public TBridgeRegisters {
 public:
  explicit TBoardRegisters(TZavInfoPci& board) : board_(board) {}
  uint32_t Read32(uint32_t offset) override { return board_.RegisterRead(offset); }
  void Write32(uint32_t offset, uint32_t value) override { board_.RegisterWrite(offset, value); }
  void Write8(uint32_t offset, uint8_t value) override { board_.RegisterWriteByte(offset, value); }

 private:
  TZavInfoPci& board_;
};

}  // namespace

void TZavInfoPci::EngineCreate() {
  // The window must reach the end of the receive area, the higher of the two. Otherwise no engine
  // exists, and the queue and pipe calls below do nothing.
  if (!memoryWindow || memoryWindowLength < kReceiveArea + zavarea::kAreaSize) return;
  ServerLockEnter();
  bridge = std::make_unique<TBoardRegisters>(*this);
  engine = std::make_unique<TPciTransferEngine>(*bridge, reinterpret_cast<volatile uint8_t*>(memoryWindow),
                                                memoryWindowLength);
  engineStopped = false;
  // Pipes created while there was no engine are registered now; PipeAttached covers those that
  // come later.
  if (pipeList)
    for (int32_t i = 0; i < pipeList->Count(); ++i) engine->PipeSet(pipeList->Get(i));
  ServerLockLeave();
}

// ringsGone: the board went with its host buffers; the pipes keep rings of
// their own until they are deleted, so no late access touches dead memory.
void TZavInfoPci::EngineDelete(bool ringsGone) {
  ServerLockEnter();
  // The engine refers to the bridge object, so it is destroyed first.
  engine.reset();
  bridge.reset();
  if (ringsGone && pipeList)
    for (int32_t i = 0; i < pipeList->Count(); ++i) {
      TPcComPipe* pipe = pipeList->Get(i);
      pipe->PagesUnlock();  // the driver's lock slots are few; the control device takes it still
      pipe->RingOrphan();
      pipe->ringAddress = 0;
    }
  ServerLockLeave();
}

void TZavInfoPci::IoControlDelete() { IoControlDetach(*this); }

void TZavInfoPci::PipeAttached(TPcComPipe* pipe) {
  if (engine) engine->PipeSet(pipe);
}

void TZavInfoPci::PipeDetach(TPcComPipe* pipe) {
  if (engine) engine->PipeRemove(pipe);
}

void TZavInfoPci::OutputPipeQueue(TPcComPipe* pipe) {
  // A stopped engine takes no new work, and a request made meanwhile is dropped rather than
  // remembered.
  if (engine && !engineStopped) engine->OutputPipeQueue(*pipe);
}

void TZavInfoPci::InputPipeQueue(TPcComPipe* pipe) {
  if (engine && !engineStopped) engine->InputPipeQueue(*pipe);
}

uint32_t TZavInfoPci::SendAbort(uint32_t pipeNumber) { return engine ? engine->SendAbort(pipeNumber) : 0; }

// A null pointer or a board of another bus fails the cast and is ignored. The function takes no
// lock itself, so the caller must hold the server lock that guards the engine.
void PciTransferComplete(TZavInfo* board) {
  auto* pci = dynamic_cast<TZavInfoPci*>(board);
  if (pci && pci->engine && !pci->engineStopped) pci->engine->TransferComplete();
}

void PciTransferFailed(TZavInfo* board) {
  auto* pci = dynamic_cast<TZavInfoPci*>(board);
  if (!pci) return;
  // The flag is raised before the wakes, so a woken pipe that queues again is turned away.
  // BoardReset or a new engine lowers it.
  pci->engineStopped = true;
  if (pci->pipeList)
    for (int32_t i = 0; i < pci->pipeList->Count(); ++i) pci->pipeList->Get(i)->Wake();
}

// ---- bridge and window access ----

bool TZavInfoPci::ConfigRead(uint32_t offset, void* buffer, uint32_t length) {
  return PciConfigRead(device, offset, buffer, length);
}

bool TZavInfoPci::ConfigWrite(uint32_t offset, const void* data, uint32_t length) {
  return PciConfigWrite(device, offset, data, length);
}

uint32_t TZavInfoPci::RegisterRead(uint32_t offset) {
  // 252 is the last offset at which four bytes fit in the 256-byte window. A refused read returns
  // all ones, as an absent device would.
  if (!registerWindow || offset > 252) return 0xFFFFFFFF;
  return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(registerWindow + offset));
}

void TZavInfoPci::RegisterWrite(uint32_t offset, uint32_t value) {
  if (!registerWindow || offset > 252) return;
  WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(registerWindow + offset), value);
  // Writes are posted; the window shows the new place only once the remap is done.
  if (offset == 0x04) READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(registerWindow + offset));
}

uint8_t TZavInfoPci::RegisterReadByte(uint32_t offset) {
  if (!registerWindow || offset > 255) return 0xFF;
  return READ_REGISTER_UCHAR(reinterpret_cast<volatile UCHAR*>(registerWindow + offset));
}

void TZavInfoPci::RegisterWriteByte(uint32_t offset, uint8_t value) {
  if (!registerWindow || offset > 255) return;
  WRITE_REGISTER_UCHAR(reinterpret_cast<volatile UCHAR*>(registerWindow + offset), value);
}

uint32_t TZavInfoPci::WindowSize() {
  // The register holds the negated size above its low four bits: 0xFFFF0000 gives 0x10000. A value
  // of 0 fails the minimum, and an unmapped bridge's all ones give 16, which exceeds a window
  // length of 0.
  uint32_t window = 0u - (RegisterRead(0x00) & ~15u);
  if (window < 16 || (window & (window - 1)) || window > memoryWindowLength) return 0;
  return window;
}

bool TZavInfoPci::WindowWrite(uint32_t offset, const void* data, size_t length) {
  // Subtracting instead of adding offset and length avoids overflow. In a window of 0x8000 bytes,
  // offset 0x7FFE leaves 2, so a length of 4 is refused whole.
  if (!memoryWindow || offset > memoryWindowLength || length > memoryWindowLength - offset) return false;
  std::memcpy(reinterpret_cast<uint8_t*>(memoryWindow) + offset, data, length);
  return true;
}

bool TZavInfoPci::WindowRead(uint32_t offset, void* data, size_t length) {
  if (!memoryWindow || offset > memoryWindowLength || length > memoryWindowLength - offset) return false;
  std::memcpy(data, reinterpret_cast<const uint8_t*>(memoryWindow) + offset, length);
  return true;
}

uint32_t TZavInfoPci::WindowRead32(uint32_t offset) {
  // A refused read yields 0, which the caller cannot tell from a stored 0; ZavlRunningCheck takes
  // it to mean that ZAVL does not answer.
  uint32_t value = 0;
  WindowRead(offset, &value, 4);
  return value;
}

void TZavInfoPci::WindowWrite32(uint32_t offset, uint32_t value) { WindowWrite(offset, &value, 4); }

// ---- transfer-engine steps of a start ----

void PciInterruptsEnable(TZavInfoPci& board) {
  if (board.BusKind() == 2) board.RegisterWrite(0x68, board.RegisterRead(0x68) | 0x40300);
}

void PciEngineStop(TZavInfoPci& board) {
  board.RegisterWrite(0x60, 0x80000000);
  // Waits at most 20 times 50 ms, one second, and then goes on to the channels even if the
  // register has not reached zero.
  for (int i = 0; i < 20 && board.RegisterRead(0x60) != 0; ++i) SleepMs(50);
  for (uint32_t channel : {0xA8u, 0xA9u}) {
    board.RegisterWriteByte(channel, board.RegisterReadByte(channel) & ~1u);
    SleepMs(10);
    // The channel gets 4 written only if bit 0x10 is still clear 10 ms after bit 0 was taken away.
    if (!(board.RegisterReadByte(channel) & 0x10)) board.RegisterWriteByte(channel, 4);
  }
}

// Runs one small transfer into a locked host page and counts the interrupts it causes. Returns 0
// for exactly one, 1 when skipped because ZAVL answers, 3 for none, 4 for more than one and 5 when
// the page could not be obtained or locked.
int PciInterruptTest(TZavInfoPci& board) {
  if (!board.ZavlRunningCheck()) return 1;
  uint64_t buffer = HostBufferAllocate(board.device, 4096, 0);
  if (!buffer) return 5;
  // The record describes one page: buffer address at byte 8, length at 16, page count at 20. The
  // lock call supplies the page's physical address at 24.
  uint8_t record[ZAV_USER_PAGES_HEADER_SIZE + 8] = {};
  uint32_t length = 4096, pages = 1;
  std::memcpy(record + 8, &buffer, 8);
  std::memcpy(record + 16, &length, 4);
  std::memcpy(record + 20, &pages, 4);
  if (!UserPagesLockActive(record, sizeof record)) {
    board.HostBufferFree(buffer);
    return 5;
  }
  uint64_t physical;
  std::memcpy(&physical, record + 24, 8);
  uint32_t savedControl = board.RegisterRead(0x68), savedMode = board.RegisterRead(0x80);
  // The count is zeroed before the registers are set up, so earlier interrupts do not enter the
  // result.
  InterruptCountSet(board.device, 0);
  board.RegisterWrite(0x68, 0x40100);
  board.RegisterWrite(0x80, 0x20543);
  // The bridge needs a physical address, so the buffer's offset in its page is added to the
  // page's: offset 0x10 in page 0x7A000 gives 0x7A010.
  board.RegisterWrite(0x84, static_cast<uint32_t>(buffer % 4096 + physical));
  board.RegisterWrite(0x88, 16);
  board.RegisterWrite(0x8C, 4);
  board.RegisterWrite(0x90, 8);
  // This write comes after address, length and mode are in place, because the transfer must not
  // run on old values.
  board.RegisterWriteByte(0xA8, 3);
  TTimeout timeout;
  TimeoutStart(&timeout, 2000, 1);
  PollUntil(
      &timeout, [](void* device, void*) -> DWORD { return InterruptCountGet(static_cast<HANDLE>(device)) != 0; }, 1,
      board.device, nullptr, 20);
  uint32_t count = InterruptCountGet(board.device);
  // A board that interrupts twice does so right after the first: the poll can
  // wake between the two, so one more poll period passes before a single
  // interrupt counts as a pass.
  if (count == 1) {
    SleepMs(20);
    count = InterruptCountGet(board.device);
  }
  // The channel is quieted and the saved registers restored before the page is unlocked and freed,
  // so the bridge no longer refers to it.
  board.RegisterWriteByte(0xA8, 8);
  board.RegisterWrite(0x80, savedMode);
  board.RegisterWrite(0x68, savedControl);
  UserPagesUnlockActive(record);
  board.HostBufferFree(buffer);
  return count == 1 ? 0 : count == 0 ? 3 : 4;
}

// Request 30: reloads ZAVL on one board, or on every board for a server handle.
DWORD ZavlReloadRequest(TServerHandle* handle) {
  TBoardFailures failures;
  // Failures are collected rather than returned at once, so one bad board does not keep the others
  // from reloading. Startup modules are loaded here for kinds other than 3, USB, and only after a
  // successful reload.
  auto reload = [&](TZavInfo& board) {
    DWORD code = board.ZavlReload();
    if (!code && board.BusKind() != 3) code = StartupModulesLoad(board, false);
    if (!code) {
      board.flags &= ~0x400;
      return;
    }
    failures.Add(board, code);
  };
  if (handle->KindGet() == kKindBoard) {
    reload(*static_cast<TZavInfo*>(handle->Object()));
  } else {
    // The list is walked by index because it can change while no lock is held. With two boards,
    // index 2 yields null and ends the loop.
    for (uint32_t index = 0;; ++index) {
      HANDLE mutex = ClientIdMutexLock(20000);
      ZavListAll().Lock();
      TZavInfo* board = index < ZavListAll().items.size() ? ZavListAll().items[index] : nullptr;
      // The reference is taken under both locks and held through the reload, which is too slow to
      // run with the list locked.
      if (board) ++board->referenceCount;
      ZavListAll().Unlock();
      ClientIdMutexUnlock(mutex);
      if (!board) break;
      reload(*board);
      mutex = ClientIdMutexLock(20000);
      --board->referenceCount;
      ClientIdMutexUnlock(mutex);
    }
  }
  return failures.Result(0xE2000272);
}
