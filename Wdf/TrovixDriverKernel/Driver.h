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

// Change record.
void RecordEvent(TZavDevice* board, ULONG code);
void RecordArrival(TZavDevice* board);
void SetKindBit(LONG busKind);
void CompleteNotification();
// Completes the pending notification with STATUS_CANCELLED.
void CancelNotification();
void ChangeNotifyRead(WDFREQUEST request, size_t length);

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
