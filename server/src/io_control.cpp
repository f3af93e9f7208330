// I/O-control objects and their threads.
#include "io_control.h"

#include "board_usb.h"

#include <ZavDriverProtocol.h>
#include <platform/files.h>

#include <algorithm>
#include <cstdio>

namespace {

[[noreturn]] void RaiseLastError() {
  DWORD code = GetLastError();
  ErrorCodeThrow(code ? code : ERROR_GEN_FAILURE);
}

HANDLE InterruptWaitHandle() {
  auto& access = static_cast<TDDAccessKM&>(KernelModeAccess());
  return access.IsOpen() ? access.overlappedHandle : nullptr;
}

// Runs on the PCI I/O thread inside its alertable wait.
void WINAPI PciWaitCompleted(DWORD error, DWORD, LPOVERLAPPED record) {
  auto* object = static_cast<TPciIoControl*>(record->hEvent);
  object->waitPending = false;
  if (object->stopping) return;
  ServerLockEnter();
  for (TZavInfo* board : object->chain) {
    if (error == 0) PciTransferComplete(board);
    else PciTransferFailed(board);
  }
  // Armed before the lock is let go: the armed wait enables the interrupts of
  // every board on the record, and the interrupt test of a board joining it
  // holds the lock while it counts its own.
  if (error == 0) object->WaitArm();
  else object->armed = 0;
  ServerLockLeave();
}

}  // namespace

// ---- the objects ----

TKovexIoControl::TKovexIoControl(uint32_t kind, uint64_t key) : key(key), kind(kind) {
  stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!stopEvent) RaiseLastError();
}

TKovexIoControl::~TKovexIoControl() {
  if (stopEvent) CloseHandle(stopEvent);
  if (thread) CloseHandle(thread);
  for (TZavInfo* board : chain)
    if (board->ioControl == this) board->ioControl = nullptr;
}

// Stops the thread, waiting for it up to the time-out; a thread that does not
// end in time keeps the object alive.
static void IoThreadEnd(TKovexIoControl* object) {
  if (!object->thread) return;
  SetEvent(object->stopEvent);
  ResumeThread(object->thread);  // a thread never resumed must still see the stop
  object->threadEnded = WaitForSingleObject(object->thread, TimeoutValueMsGet()) == WAIT_OBJECT_0;
}

TPciIoControl::~TPciIoControl() {
  stopping = true;
  IoThreadEnd(this);
  if (!chain.empty()) chain.front()->InterruptSwitch(1);
}

void TPciIoControl::WaitArm() {
  if (!stopping && !waitPending) {
    HANDLE handle = InterruptWaitHandle();
    waitRecord = OVERLAPPED{};
    waitRecord.OffsetHigh = ZAV_OP_INTERRUPT_WAIT;
    waitRecord.hEvent = this;
    waitKey = key;
    if (handle && WriteFileEx(handle, &waitKey, 8, &waitRecord, PciWaitCompleted)) waitPending = true;
  }
  armed = 1;
}

void TPciIoControl::WaitDisarm() {
  armed = 0;
  if (!waitPending) return;
  // The wait record lives in this object: let the cancelled wait complete
  // before the thread ends.
  if (HANDLE handle = InterruptWaitHandle()) CancelIo(handle);
  TTimeout timeout;
  TimeoutStart(&timeout, TimeoutValueMsGet(), 1);
  while (waitPending && TimeoutRemaining(&timeout)) SleepEx(20, TRUE);
}

// ---- USB ----

TUsbIoControl::TUsbIoControl(uint64_t key, TUsbMessageEngine& messages) : TKovexIoControl(3, key), engine(messages) {
  timeoutMs = TimeoutValueMsGet();
  workEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  dataInEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ctrlInEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  writeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!workEvent || !dataInEvent || !ctrlInEvent || !writeEvent) {
    DWORD code = GetLastError();
    for (HANDLE event : {workEvent, dataInEvent, ctrlInEvent, writeEvent})
      if (event) CloseHandle(event);
    ErrorCodeThrow(code ? code : ERROR_GEN_FAILURE);
  }
  engine.IoSet(this);
}

TUsbIoControl::~TUsbIoControl() {
  IoThreadEnd(this);
  if (!threadEnded) return;  // the thread still uses the events; they stay with it
  engine.IoSet(nullptr);
  for (HANDLE event : {workEvent, dataInEvent, ctrlInEvent, writeEvent}) CloseHandle(event);
}

void TUsbIoControl::ExchangeStart() {
  ServerLockEnter();
  engine.Reset();
  exchangeStarted = true;
  ServerLockLeave();
  Wake();
}

void TUsbIoControl::ReadCancel(HANDLE pipe, OVERLAPPED& record) {
  CancelIo(pipe);
  if (WaitForSingleObject(record.hEvent, timeoutMs) != WAIT_OBJECT_0)
    KOVEX_LastErrorLog("a cancelled USB read did not end");
}

void TUsbIoControl::WaitArm() {
  if (armed) return;
  waitRecord = OVERLAPPED{};
  waitRecord.hEvent = ctrlInEvent;
  ResetEvent(ctrlInEvent);
  DWORD got = 0;
  ctrlInImmediate = false;
  if (ReadFile(pipes[3], engine.CtrlInBuffer(), TUsbMessageEngine::kCtrlReadSize, &got, &waitRecord)) {
    // A message that was there already: the read is complete, not wrong.
    ctrlInImmediate = true;
    ctrlInBytes = got;
    SetEvent(ctrlInEvent);
    armed = 1;
    return;
  }
  DWORD code = GetLastError();
  if (code != ERROR_IO_PENDING) {
    KOVEX_LastErrorLog("starting CtrlIn read failed");
    ErrorCodeThrow(code ? code : ERROR_GEN_FAILURE);
  }
  armed = 1;
}

void TUsbIoControl::WaitDisarm() {
  DataInAheadDrop();
  if (armed != 1) return;
  ReadCancel(pipes[3], waitRecord);
  armed = 0;
}

// The board is the I/O control's key; its name is asked at each report, as a
// new board is named after its I/O thread started.
std::string TUsbIoControl::BoardName() const {
  return reinterpret_cast<const TZavInfoUsb*>(static_cast<uintptr_t>(key))->EventName();
}

void TUsbIoControl::Report(const std::string& text) { EventReport(EVT_USB_ERROR, text.c_str(), BoardName().c_str()); }

void TUsbIoControl::Log(const char* text) { KOVEX_LastErrorLog(text); }

bool TUsbIoControl::Write(HANDLE pipe, const uint8_t* data, uint32_t length) {
  OVERLAPPED record{};
  record.hEvent = writeEvent;
  ResetEvent(writeEvent);
  DWORD written = 0;
  if (WriteFile(pipe, data, length, &written, &record)) return written == length;
  if (GetLastError() != ERROR_IO_PENDING) return false;
  HANDLE events[2] = {writeEvent, stopEvent};
  DWORD wait = WaitForMultipleObjects(2, events, FALSE, timeoutMs);
  if (wait != WAIT_OBJECT_0) {
    // A board that does not take the message within the time-out: the write is given up.
    CancelIo(pipe);
    WaitForSingleObject(writeEvent, timeoutMs);
    // Told to stop meanwhile (the board leaves after a download): no failure.
    if (wait == WAIT_OBJECT_0 + 1) throw TUsbFailure{"forced termination"};
    SetLastError(ERROR_TIMEOUT);
    return false;
  }
  return GetOverlappedResult(pipe, &record, &written, FALSE) && written == length;
}

// The next CtrlIn read goes out before the message it answers: the board's
// answer then completes it as it arrives, without a request after it.
bool TUsbIoControl::CtrlOutWrite(const uint8_t* data, uint32_t length) {
  WaitArm();
  return Write(pipes[2], data, length);
}
bool TUsbIoControl::DataOutWrite(const uint8_t* data, uint32_t length) { return Write(pipes[0], data, length); }

void TUsbIoControl::DataInAhead(uint8_t* buffer, uint32_t length) {
  if (dataInAhead) return;
  try {
    DataInStart(buffer, length);
  } catch (const TUsbFailure&) {
    return;  // the announced start tries again and fails for good
  }
  dataInAhead = true;
  dataInAheadBuffer = buffer;
  dataInAheadLength = length;
}

void TUsbIoControl::DataInAheadDrop() {
  if (!dataInAhead) return;
  dataInAhead = false;
  if (dataInPending) ReadCancel(pipes[1], dataInRecord);
  dataInPending = false;
  dataInImmediate = false;
}

void TUsbIoControl::DataInStart(uint8_t* buffer, uint32_t length) {
  if (dataInAhead) {
    if (buffer == dataInAheadBuffer && length == dataInAheadLength) {
      dataInAhead = false;  // the read under way is this one
      return;
    }
    DataInAheadDrop();
  }
  dataInRecord = OVERLAPPED{};
  dataInRecord.hEvent = dataInEvent;
  ResetEvent(dataInEvent);
  DWORD got = 0;
  dataInImmediate = false;
  if (ReadFile(pipes[1], buffer, length, &got, &dataInRecord)) {
    dataInImmediate = true;
    dataInBytes = got;
    SetEvent(dataInEvent);
    return;
  }
  if (GetLastError() != ERROR_IO_PENDING) {
    Log("starting DataIn read has failed");
    throw TUsbFailure{"starting DataIn read has failed"};
  }
  dataInPending = true;
}

uint32_t TUsbIoControl::DataInWait() {
  HANDLE events[2] = {stopEvent, dataInEvent};
  DWORD wait = WaitForMultipleObjects(2, events, FALSE, timeoutMs);
  if (wait != WAIT_OBJECT_0 + 1) {
    ReadCancel(pipes[1], dataInRecord);
    dataInPending = false;
    if (wait == WAIT_OBJECT_0) throw TUsbFailure{"forced termination"};
    if (wait == WAIT_TIMEOUT) {
      Log("DataIn read timed out");
      throw TUsbFailure{"timed out"};
    }
    char text[64];
    std::snprintf(text, sizeof text, "DataIn read failed with code '%X'", static_cast<unsigned>(wait));
    Log(text);
    throw TUsbFailure{"wait other errors"};
  }
  dataInPending = false;
  DWORD got = dataInBytes;
  if (!dataInImmediate && !GetOverlappedResult(pipes[1], &dataInRecord, &got, FALSE)) {
    Log("getting overlapped result for DataIn read failed");
    throw TUsbFailure{"data read result failure"};
  }
  if (!got) Log("DataIn read got zero length result");
  return got;
}

bool TUsbIoControl::CtrlInDrainRead(uint8_t* buffer, uint32_t length, uint32_t* got) {
  OVERLAPPED record{};
  record.hEvent = ctrlInEvent;
  ResetEvent(ctrlInEvent);
  DWORD bytes = 0;
  *got = 0;
  if (!ReadFile(pipes[3], buffer, length, &bytes, &record)) {
    if (GetLastError() != ERROR_IO_PENDING) return false;
    if (WaitForSingleObject(ctrlInEvent, 1000) != WAIT_OBJECT_0) {
      ReadCancel(pipes[3], record);
      return false;
    }
    if (!GetOverlappedResult(pipes[3], &record, &bytes, FALSE)) return false;
  }
  *got = bytes;
  return bytes != 0;
}

DWORD UsbIoThread(void* argument) {
  auto* object = static_cast<TUsbIoControl*>(argument);
  TUsbMessageEngine& engine = object->engine;
  try {
    while (WaitForSingleObject(object->stopEvent, 0) != WAIT_OBJECT_0) {
      object->WaitArm();
      HANDLE events[3] = {object->stopEvent, object->workEvent, object->ctrlInEvent};
      DWORD wait = WaitForMultipleObjects(3, events, FALSE, INFINITE);
      if (wait == WAIT_OBJECT_0) break;
      bool ctrlIn = wait == WAIT_OBJECT_0 + 2 ||
                    (wait == WAIT_OBJECT_0 + 1 && WaitForSingleObject(object->ctrlInEvent, 0) == WAIT_OBJECT_0);
      if (wait == WAIT_FAILED) ErrorCodeThrow(GetLastError() ? GetLastError() : ERROR_GEN_FAILURE);
      if (!object->exchangeRunning) {
        if (object->exchangeStarted) {
          // A read armed before the board restarted may hold a message of the
          // earlier exchange: cancel it, arm afresh, and run the cycle.
          object->WaitDisarm();
          object->exchangeRunning = true;
          continue;
        }
        // Nothing is exchanged before the restart: whatever came is the
        // earlier exchange's, and queued work waits for the start.
        if (ctrlIn) object->armed = 0;
        ServerLockEnter();
        if (!object->exchangeStarted) ResetEvent(object->workEvent);
        ServerLockLeave();
        continue;
      }
      uint32_t bytes = 0;
      if (ctrlIn) {
        object->armed = 0;
        DWORD got = object->ctrlInBytes;
        if (object->ctrlInImmediate || GetOverlappedResult(object->pipes[3], &object->waitRecord, &got, FALSE)) {
          object->ctrlInImmediate = false;
          engine.state |= TUsbMessageEngine::kCtrlInArrived;
          bytes = got;
        } else if (GetLastError() != ERROR_OPERATION_ABORTED) {
          char text[300];
          std::snprintf(text, sizeof text, "getting overlapped result for CtrlIn read failed on %s",
                        object->BoardName().c_str());
          KOVEX_LastErrorLog(text);
          ErrorCodeThrow(GetLastError() ? GetLastError() : ERROR_GEN_FAILURE);
        }
      }
      if (!engine.ControlLoop(bytes)) break;
      ServerLockEnter();
      if (engine.Idle()) ResetEvent(object->workEvent);
      ServerLockLeave();
    }
    object->WaitDisarm();
    return 0;
  } catch (...) {
  }
  object->WaitDisarm();
  // A thread told to stop while it waited for the board ends as it was told.
  if (WaitForSingleObject(object->stopEvent, 0) == WAIT_OBJECT_0) return 0;
  object->failed = true;
  char text[128];
  std::snprintf(text, sizeof text, "Usb Zav (%p) IOthread (%p) terminated unexpectedly\n",
                reinterpret_cast<void*>(object->key), object->thread);
  KOVEX_LastErrorLog(text);
  // The board's pipes keep what arrived.
  ServerLockEnter();
  for (TZavInfo* board : object->chain) static_cast<TZavInfoUsb*>(board)->TransportFailed();
  ServerLockLeave();
  return 0;
}

// ---- list and factory ----

// Ends an object that the list no longer holds, outside the server lock (its
// thread's interrupt service takes that lock). A thread that does not end in
// time keeps the object and its boards' links to it: a board that leaves later
// tries again.
static void IoControlEnd(TKovexIoControl* doomed) {
  if (auto* usb = dynamic_cast<TUsbIoControl*>(doomed)) SetEvent(usb->stopEvent);
  if (auto* pci = dynamic_cast<TPciIoControl*>(doomed)) pci->stopping = true;
  IoThreadEnd(doomed);
  if (!doomed->threadEnded) {
    KOVEX_LastErrorLog("The I/O thread of a board did not end; its object is kept");
    return;
  }
  // Boards still on the chain (at the service's stop) lose their link under the lock.
  ServerLockEnter();
  for (TZavInfo* board : doomed->chain)
    if (board->ioControl == doomed) board->ioControl = nullptr;
  ServerLockLeave();
  delete doomed;
}

std::vector<TKovexIoControl*>& IoControlList() {
  static auto* list = new std::vector<TKovexIoControl*>;
  return *list;
}

TKovexIoControl* IoControlFind(uint64_t key) {
  for (TKovexIoControl* object : IoControlList())
    if (object->key == key) return object;
  return nullptr;
}

TKovexIoControl* IoControlGet(uint32_t kind, uint64_t key, const char* boardName) {
  if (TKovexIoControl* found = IoControlFind(key)) return found;
  if (kind != 2 && kind != 3) {
    EventReport(EVT_DRIVER_INIT_FAILED, "unknown ZAV interface type", "");
    ErrorCodeThrow(0xE3000008);
  }
  TKovexIoControl* object;
  if (kind == 2) {
    object = new TPciIoControl(key);
  } else {
    auto* board = reinterpret_cast<TZavInfoUsb*>(static_cast<uintptr_t>(key));
    auto* usb = new TUsbIoControl(key, board->messages);
    object = usb;
  }
  try {
    IoThreadCreate(object, kind == 2 ? PciIoThread : UsbIoThread, IoPriorityAtStart(), boardName);
  } catch (...) {
    delete object;
    throw;
  }
  IoControlList().push_back(object);
  return object;
}

void IoThreadCreate(TKovexIoControl* object, DWORD (*procedure)(void*), int priority, const char* boardName) {
  HANDLE thread = CreateThread(nullptr, 0, procedure, object, CREATE_SUSPENDED, nullptr);
  if (!thread) RaiseLastError();
  if (!SetThreadPriority(thread, priority)) {
    DWORD code = GetLastError();
    // The board's failure names only its device: say which board and which setting.
    char text[200];
    std::snprintf(text, sizeof text, "%s: its I/O thread cannot run at IoPriorityBoost %d",
                  boardName && *boardName ? boardName : "a board", priority);
    KOVEX_LastErrorLog(text);
    // Its stop is seen as soon as it runs.
    SetEvent(object->stopEvent);
    ResumeThread(thread);
    WaitForSingleObject(thread, TimeoutValueMsGet());
    CloseHandle(thread);
    object->thread = nullptr;
    ErrorCodeThrow(code ? code : ERROR_GEN_FAILURE);
  }
  object->thread = thread;
}

void IoThreadResume(TKovexIoControl* object) {
  if (object->thread) ResumeThread(object->thread);
}

void IoThreadStop(TKovexIoControl* object) {
  SetEvent(object->stopEvent);
  if (object->thread) WaitForSingleObject(object->thread, TimeoutValueMsGet());
}

void TZavInfo::AttachIoControl(TKovexIoControl* object) { IoThreadResume(object); }

void IoControlBoardAdd(TKovexIoControl* object, TZavInfo* board) {
  if (std::find(object->chain.begin(), object->chain.end(), board) == object->chain.end())
    object->chain.push_back(board);
}

void IoControlBoardRemove(TKovexIoControl* object, TZavInfo* board) {
  auto it = std::find(object->chain.begin(), object->chain.end(), board);
  if (it == object->chain.end()) return;
  object->chain.erase(it);
  board->ioControl = nullptr;
}

DWORD PciIoThread(void* argument) {
  auto* object = static_cast<TPciIoControl*>(argument);
  // Stopped before it ran (its priority could not be given): it arms nothing that
  // could complete after its creator has given the object up.
  if (WaitForSingleObject(object->stopEvent, 0) == WAIT_OBJECT_0) return 0;
  object->WaitArm();
  while (WaitForSingleObjectEx(object->stopEvent, INFINITE, TRUE) == WAIT_IO_COMPLETION) {
  }
  object->WaitDisarm();
  return 0;
}

// ---- boards ----

void IoControlInit(TZavInfo& board) {
  // A USB board's key is the board itself: anything else is no USB board.
  if (board.BusKind() == 3) {
    auto* usb = dynamic_cast<TZavInfoUsb*>(&board);
    if (!usb || board.interruptKey != reinterpret_cast<uintptr_t>(usb)) {
      EventReport(EVT_DRIVER_INIT_FAILED, "unknown ZAV interface type", "");
      ErrorCodeThrow(0xE3000008);
    }
  }
  TKovexIoControl* object;
  const std::string name = board.EventName();
  ServerLockEnter();
  try {
    object = IoControlGet(board.BusKind(), board.interruptKey, name.c_str());
    board.ioControl = object;
    board.AttachIoControl(object);
    IoControlBoardAdd(object, &board);
  } catch (...) {
    ServerLockLeave();
    throw;
  }
  ServerLockLeave();
  TTimeout timeout;
  TimeoutStart(&timeout, TimeoutValueMsGet(), 1);
  auto armed = [](void* argument, void*) -> DWORD { return static_cast<TKovexIoControl*>(argument)->armed.load(); };
  if (!PollUntil(&timeout, armed, 1, object, nullptr, 60)) {
    EventReport(EVT_DRIVER_INIT_FAILED, "IoControlInit()::IO thread did not respond", "");
    RaiseLastError();
  }
}

void IoControlDetach(TZavInfo& board) {
  TKovexIoControl* doomed = nullptr;
  ServerLockEnter();
  if (TKovexIoControl* object = board.ioControl) {
    IoControlBoardRemove(object, &board);
    if (object->chain.empty()) {
      auto& list = IoControlList();
      list.erase(std::remove(list.begin(), list.end(), object), list.end());
      doomed = object;
    }
  }
  ServerLockLeave();
  if (doomed) IoControlEnd(doomed);
}

bool IoControlFirstDelete() {
  ServerLockEnter();
  auto& list = IoControlList();
  TKovexIoControl* first = list.empty() ? nullptr : list.front();
  if (first) list.erase(list.begin());
  ServerLockLeave();
  if (first) IoControlEnd(first);
  return first != nullptr;
}
