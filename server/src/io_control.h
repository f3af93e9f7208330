// I/O-control objects: every board moves its pipe data on the I/O thread of
// the object that serves its interrupt key; boards with one key share one
// object and one thread. The PCI kind waits for the driver's interrupt
// notice and runs the transfer engine of every board on its chain.
#pragma once

#include "server_core.h"
#include "usb_messages.h"

#include <cstdint>
#include <vector>

class TKovexIoControl {
 public:
  TKovexIoControl(uint32_t kind, uint64_t key);
  virtual ~TKovexIoControl();
  TKovexIoControl(const TKovexIoControl&) = delete;
  TKovexIoControl& operator=(const TKovexIoControl&) = delete;
  virtual void WaitArm() = 0;
  virtual void WaitDisarm() = 0;

  uint64_t key;
  uint32_t kind;
  std::vector<TZavInfo*> chain;  // the boards served, in order; not owned
  HANDLE thread = nullptr;
  HANDLE stopEvent = nullptr;
  std::atomic<uint32_t> armed{0};
  OVERLAPPED waitRecord{};
  // False once the thread was not seen to end: the object's memory then
  // stays, as the thread may still use it.
  bool threadEnded = true;
};

class TIntrIoControl : public TKovexIoControl {
 public:
  using TKovexIoControl::TKovexIoControl;
};

class TPciIoControl : public TIntrIoControl {
 public:
  explicit TPciIoControl(uint64_t key) : TIntrIoControl(2, key) {}
  ~TPciIoControl() override;
  void WaitArm() override;
  void WaitDisarm() override;

  // The key as the driver's wait reads it, and whether a wait is out.
  uint64_t waitKey = 0;
  bool waitPending = false;
  std::atomic<bool> stopping{false};
};

// A USB board's own I/O control (its key is the board): the message cycle on
// the board's four message pipes, run by UsbIoThread. Reads are overlapped;
// writes end within the write time-out, so a board that stops taking data
// ends the thread instead of holding it.
class TUsbIoControl : public TKovexIoControl, public TUsbMessageIo {
 public:
  TUsbIoControl(uint64_t key, TUsbMessageEngine& engine);
  ~TUsbIoControl() override;
  void WaitArm() override;
  void WaitDisarm() override;

  // TUsbMessageIo
  void Lock() override { ServerLockEnter(); }
  void Unlock() override { ServerLockLeave(); }
  void Report(const std::string& text) override;
  void Log(const char* text) override;
  bool CtrlOutWrite(const uint8_t* data, uint32_t length) override;
  bool DataOutWrite(const uint8_t* data, uint32_t length) override;
  void DataInStart(uint8_t* buffer, uint32_t length) override;
  uint32_t DataInWait() override;
  void DataInAhead(uint8_t* buffer, uint32_t length) override;
  bool CtrlInDrainRead(uint8_t* buffer, uint32_t length, uint32_t* got) override;

  // Wakes the thread: a queue became non-empty.
  void Wake() { SetEvent(workEvent); }
  // The board has just restarted its side of the exchange (vendor request 4):
  // the engine forgets what was owed in an earlier one, and the thread, which
  // exchanged nothing before, drops the CtrlIn read it armed before the
  // restart and starts its cycle. Takes the server lock.
  void ExchangeStart();

  TUsbMessageEngine& engine;
  HANDLE workEvent = nullptr;
  HANDLE dataInEvent = nullptr;
  HANDLE ctrlInEvent = nullptr;
  HANDLE writeEvent = nullptr;
  OVERLAPPED dataInRecord{};
  bool dataInPending = false;
  // The DataIn read started ahead of its announcement, with its buffer.
  bool dataInAhead = false;
  uint8_t* dataInAheadBuffer = nullptr;
  uint32_t dataInAheadLength = 0;
  // Reads that completed when they were started, with their byte counts.
  bool ctrlInImmediate = false, dataInImmediate = false;
  DWORD ctrlInBytes = 0, dataInBytes = 0;
  // DataOut, DataIn, ControlOut, ControlIn: the board's, not closed here.
  HANDLE pipes[4] = {};
  std::string BoardName() const;
  // The server's time-out, read once for the board's start: the message
  // cycle waits on every write, and the registry is no place to ask that often.
  DWORD timeoutMs = 10000;
  // Set when the thread ended on a failure: the board's transport is dead.
  std::atomic<bool> failed{false};
  // Set under the server lock by ExchangeStart; until then the thread only
  // keeps its CtrlIn read armed and drops what it reads.
  std::atomic<bool> exchangeStarted{false};
  bool exchangeRunning = false;  // the thread's own: it has taken up the start

 private:
  bool Write(HANDLE pipe, const uint8_t* data, uint32_t length);
  // Gives up a DataIn read started ahead: what it holds, if anything, is not taken.
  void DataInAheadDrop();
  // Cancels a pending read on the pipe and waits (bounded) until it let go of its buffer.
  void ReadCancel(HANDLE pipe, OVERLAPPED& record);
};
DWORD UsbIoThread(void* object);

// Runs the interrupt service of one board (the server lock is held).
void PciTransferComplete(TZavInfo* board);
// A wait the driver ended with an error: that board's transfers stop and
// every wait on its pipes ends.
void PciTransferFailed(TZavInfo* board);

// The global list; callers hold the server lock.
std::vector<TKovexIoControl*>& IoControlList();
// A new object's I/O thread runs at the service's I/O priority; `boardName` is
// the board its failure to do so is logged for.
TKovexIoControl* IoControlGet(uint32_t kind, uint64_t key, const char* boardName = nullptr);
TKovexIoControl* IoControlFind(uint64_t key);
void IoThreadCreate(TKovexIoControl* object, DWORD (*procedure)(void*), int priority,
                    const char* boardName = nullptr);
void IoThreadResume(TKovexIoControl* object);
void IoThreadStop(TKovexIoControl* object);
void IoControlBoardAdd(TKovexIoControl* object, TZavInfo* board);
void IoControlBoardRemove(TKovexIoControl* object, TZavInfo* board);
DWORD PciIoThread(void* object);

// Joins a board to the I/O control of its key and waits until its thread
// waits for interrupts; raises on failure.
void IoControlInit(TZavInfo& board);
// Unlinks a board from its I/O control under the server lock; an object left
// without boards is taken out of the list and deleted outside the lock, as
// its thread's interrupt service needs that lock to end.
void IoControlDetach(TZavInfo& board);
// Takes the list's first object out and deletes it, which ends its thread;
// false when the list is empty.
bool IoControlFirstDelete();
