// Driver-wide data of TrovixDriverKernel: the board registry (two ordered board
// lists and the board-number counter), the change record and its pending
// notification read, and the locks that guard them.
#pragma once

#include "ZavDevice.h"

#include <atomic>

struct TZavBoardList {
  std::atomic<LONG> Count{0};
  TZavDevice* Head = nullptr;
};

class TZavDevicePci;

// Boards that share one interrupt (interface type, bus, raw level). Created
// with the first board mapped, freed with the last one detached.
struct TZavInterruptRecord {
  uint64_t Key;  // what the server names the record by; never an address
  ULONG InterfaceType;
  ULONG BusNumber;
  ULONG DeviceNumber;
  ULONG RawLevel;
  ULONG RawVector;
  ULONG TranslatedVector;
  ULONG TranslatedLevel;
  uint64_t Affinity;
  WDFINTERRUPT Interrupt;  // of the board that created the record
  WDFSPINLOCK InterruptLock;
  WDFREQUEST PendingWait;  // guarded by the interrupt-wait lock
  bool DpcWanted;          // set by the service routine, taken by the deferred routine
  uint64_t Created;
  uint64_t Claimed;
  uint64_t ServiceCalls;
  uint64_t WaitsCompleted;
  TZavDevicePci* Boards;  // in attachment order, linked through NextOnRecord
  ULONG BoardCount;
};

// Locked user pages: the MDL the lock keeps, named by a handle the driver issued.
struct TZavPageLock {
  uint64_t Handle;
  PMDL Mdl;
  uint64_t Address;  // the locked range, inside one board's host buffer
  uint64_t Length;
};

struct TZavDriverData {
  WDFDRIVER Driver = nullptr;
  WCHAR RegistryPath[260] = {};
  USHORT RegistryPathLength = 0;
  WDFSPINLOCK InterruptWaitLock = nullptr;
  WDFSPINLOCK StateLock = nullptr;
  WDFSPINLOCK ChangeLock = nullptr;
  WDFSPINLOCK ListLock = nullptr;  // the two board lists
  WDFDEVICE ControlDevice = nullptr;
  std::atomic<LONG> BoardTotal{0};
  std::atomic<LONG> PoweredCount{0};
  TZavBoardList PciBoards;
  TZavBoardList UsbBoards;
  WDFREQUEST PendingNotification = nullptr;
  ZAV_CHANGE_RECORD Change = {};
  // The record the driver keeps: its own (kernel mode) or the one in the support
  // library's shared block (user mode).
  ZAV_CHANGE_RECORD* ChangeRecord = &Change;
  // Interrupt records and the locks of the interrupt levels. Lock order: the
  // record lock, then an interrupt's lock or the interrupt-wait lock.
  WDFSPINLOCK RecordLock = nullptr;
  TZavInterruptRecord* Records[ZAV_INTERRUPT_RECORD_MAX] = {};
  ULONG RecordCount = 0;
  uint64_t NextRecordKey = 0;
  struct {
    ULONG Level;
    WDFSPINLOCK Lock;
  } InterruptLocks[ZAV_INTERRUPT_RECORD_MAX] = {};
  ULONG InterruptLockCount = 0;
  ULONG HighestLevel = 0;
  // Page locks of the control device, at most 32 at a time.
  WDFSPINLOCK PageLockLock = nullptr;
  TZavPageLock PageLocks[ZAV_INTERRUPT_RECORD_MAX] = {};
  uint64_t NextLockHandle = 0;
};

extern TZavDriverData* g_Zav;

// The board at position n of a list, or null.
TZavDevice* PciBoardAt(ULONG position);
TZavDevice* UsbBoardAt(ULONG position);
TZavDevice* BoardByNumber(LONG boardNumber);
// Board-list upkeep (list lock held inside).
void BoardListInsertHead(TZavBoardList& list, TZavDevice* board);
void BoardListUnlink(TZavBoardList& list, TZavDevice* board);
void BoardListPlace(TZavBoardList& list, TZavDevice* board);

// Change record, under the change lock (a spin lock of the driver's, or the
// support library's device-change mutex in user mode).
void ChangeLockAcquire();
void ChangeLockRelease();
void RecordEvent(TZavDevice* board, ULONG code);
void RecordArrival(TZavDevice* board);
void SetKindBit(LONG busKind);
void CompleteNotification();
// Completes the pending notification with STATUS_CANCELLED.
void CancelNotification();
void ChangeNotifyRead(WDFREQUEST request, size_t length);

// Interrupt records.
TZavInterruptRecord* RecordByKey(uint64_t key);  // record lock held
void InterruptWaitWrite(WDFREQUEST request, uint64_t key);
void CompleteInterruptStatistics(WDFREQUEST request, void* buffer, TZavInterruptRecord* only);
// Whether the user range lies inside one host buffer of some board.
bool HostMemoryOfDriver(uint64_t address, uint64_t length);
// Lets go of the page locks inside [address, address + length): the host
// buffer they lie in goes. Every lock when length is 0.
void PageLocksRelease(uint64_t address, uint64_t length);
// Cancels every pending interrupt wait.
void CancelInterruptWaits();

// Draws the next board number.
LONG NextBoardNumber();

// Common callbacks of the board devices and the control device.
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL ZavEvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_READ ZavEvtIoRead;
EVT_WDF_IO_QUEUE_IO_WRITE ZavEvtIoWrite;
EVT_WDF_IO_QUEUE_IO_STOP ZavEvtIoStop;
EVT_WDF_DEVICE_FILE_CREATE ZavEvtDeviceFileCreate;
EVT_WDF_FILE_CLOSE ZavEvtFileClose;
EVT_WDF_OBJECT_CONTEXT_DESTROY ZavEvtDeviceContextDestroy;
