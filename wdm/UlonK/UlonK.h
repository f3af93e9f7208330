// UlonK: the previous generation's kernel-mode driver, written to the driver
// model without a framework. One image serves PCI boards, USB boards and the
// control device "\Device\IO" ("\\.\ULONK"); it dispatches request packets
// itself, keeps its own Plug and Play and power state, holds requests while a
// device cannot serve them and counts requests in progress with a remove lock.
#pragma once

#include <ZavDriverProtocol.h>
#include <kernel/wdm.h>

#include <atomic>
#include <cstdint>

#define ULONK_POOL_TAG 0x6E4F4C55u  // "ULOn"
#define ULONK_VERSION 441u

// Room in every device object's extension for the largest class of the family.
constexpr size_t kUlonKExtensionSize = 2048;

// Plug and Play states.
enum : LONG {
  kStateNeverStarted = 0,
  kStateStopped = 1,
  kStateStarted = 2,
  kStateStopGranted = 3,
  kStateRemoveGranted = 4,
  kStateSurpriseRemoved = 5,
  kStateRemoved = 6,
};

// Serving states of the request queue.
enum : LONG {
  kServeHoldAll = 0,
  kServeHoldWrites = 1,
  kServe = 2,
  kServeFail = 3,
};

// Device flag bits.
enum : ULONG {
  kFlagMapped = 0x1,
  kFlagReleaseMark = 0x2,
  kFlagPoweredDown = 0x4,
  kFlagAttached = 0x8,
};

enum : LONG { kBusKindControl = 0, kBusKindPci = ZAV_CHANGE_KIND_PCI, kBusKindUsb = ZAV_CHANGE_KIND_USB };

// Requests in progress on one device.
class TRemoveLock {
 public:
  TRemoveLock();
  NTSTATUS Acquire();
  void Release();
  // Sets the removing flag, releases the caller's hold and the initial one,
  // and waits for the count to reach 0 (no limit for 0 or less).
  NTSTATUS RemoveAndWait(LONG milliseconds);
  // Releases once and waits until only the initial hold is left.
  NTSTATUS ReleaseAndWaitIdle(LONG milliseconds);
  LONG Count();

 private:
  KSPIN_LOCK Lock;
  LONG Counter = 1;
  bool Removing = false;
  KEVENT Removed;
  KEVENT Idle;
};

// Requests held while the device cannot serve them.
struct TRequestQueue {
  KSPIN_LOCK Lock;
  LONG ServingState = kServeHoldAll;
  LIST_ENTRY Held;
};

// A host buffer: its pages, its view in the process that asked for it, and the
// file it was asked on (freed with that file's close).
struct TZavHostBuffer {
  TZavHostBuffer* Next;
  uint64_t UserAddress;
  uint64_t Length;
  PMDL Mdl;
  PFILE_OBJECT Owner;
};

// Per open file, kept in the file object itself so that nothing is left to
// free when a file outlives its deleted device: FsContext2 is nonzero when its
// opener may map boards, lock pages and move DMA; FsContext holds the bound
// USB pipe's index plus one (0: the board itself).
inline bool FilePrivileged(PFILE_OBJECT file) { return file && file->FsContext2 != nullptr; }
inline LONG FilePipe(PFILE_OBJECT file) {
  return file ? static_cast<LONG>(reinterpret_cast<intptr_t>(file->FsContext)) - 1 : -1;
}
inline void SetFilePipe(PFILE_OBJECT file, LONG pipe) {
  file->FsContext = reinterpret_cast<PVOID>(static_cast<intptr_t>(pipe + 1));
}

class TZavDevicePci;
class TZavDevice;

// A power request waiting for its power-down work on a worker thread.
struct TPowerWork {
  TZavDevice* Device;
  PIRP Irp;
  BOOLEAN Flag;
  PIO_WORKITEM Item;
};

class TZavDevice {
 public:
  TZavDevice(PDEVICE_OBJECT device, PDEVICE_OBJECT physical, LONG interfaceType, LONG busKind);

  // The class family's operations, in slot order.
  virtual NTSTATUS VendorRequest1();
  virtual NTSTATUS VendorRequest2();
  virtual NTSTATUS Suspend();
  virtual NTSTATUS Resume();
  virtual NTSTATUS VendorRequest6();
  virtual NTSTATUS WaitReady(LONG count, BOOLEAN flag);
  virtual void SpareHook();
  virtual ~TZavDevice();
  virtual void AddToBoardList();
  virtual void RemoveFromBoardList();
  virtual void Detach();
  virtual NTSTATUS PrepareHardware(PCM_RESOURCE_LIST raw, PCM_RESOURCE_LIST translated);
  virtual void ReleaseHardware();
  virtual NTSTATUS StartBoard(BOOLEAN flag);
  virtual NTSTATUS ResumeBoard();
  virtual bool CanStop();
  virtual bool CanRemove();
  virtual bool CanPowerDown();
  virtual NTSTATUS PowerDown(PIRP irp, IO_WORKITEM_ROUTINE* work, BOOLEAN flag);
  virtual void PowerDownWork(BOOLEAN flag);
  virtual bool OnQueryRemove();
  virtual bool OnCancelRemove();
  virtual bool OnSurpriseRemoval();
  virtual NTSTATUS IdentificationText(void* buffer, ULONG size, ULONG* length);
  virtual NTSTATUS MapMemory(PIRP irp);
  virtual NTSTATUS UnmapMemory(PIRP irp);
  virtual void ClearInterruptBits(ULONG mask);
  virtual void SetInterruptBits(ULONG mask);
  virtual bool InterruptPending();
  virtual NTSTATUS MaskInterrupts(PIRP irp);
  virtual NTSTATUS FileCreate(PIRP irp);
  virtual void FileClose(PIRP irp);
  virtual NTSTATUS SendRequest1();
  virtual NTSTATUS SendRequest2();

  // Reads and writes after the frame's routing; each completes or holds the request.
  virtual NTSTATUS Read(PIRP irp);
  virtual NTSTATUS Write(PIRP irp);
  // I/O control codes the class serves beyond the common ones.
  virtual NTSTATUS IoControl(PIRP irp);

  LONG State();
  void SetState(LONG state);
  void RestorePreviousState();
  LONG ServingState();
  void SetServingState(LONG state);
  // Holds a request until the queue serves again (STATUS_PENDING).
  NTSTATUS Hold(PIRP irp);
  // Dispatches the held requests again (or fails them in serving state 3).
  void ServeHeld();
  NTSTATUS OpenWhenStarted();
  // Frees the host buffers a file asked for (all when file is null).
  void FreeHostBuffers(PFILE_OBJECT file);
  NTSTATUS HostBufferControl(PIRP irp, ULONG code);

  PDEVICE_OBJECT Device;
  PDEVICE_OBJECT Physical;
  PDEVICE_OBJECT Lower = nullptr;
  std::atomic<ULONG> Flags{0};
  std::atomic<LONG> OpenCount{0};
  LONG CurrentState = kStateNeverStarted;
  LONG PreviousState = kStateNeverStarted;
  TRemoveLock RemoveLock;
  TRequestQueue Queue;
  LONG DevicePower = PowerDeviceD0;
  LONG SystemPower = PowerSystemWorking;
  LONG InterfaceType;
  ULONG BusNumber = 0;
  ULONG BusAddress = 0;
  DEVICE_CAPABILITIES Capabilities{};
  UNICODE_STRING InterfaceLink{0, 0, nullptr};
  LONG BoardNumber;
  LONG BusKind;
  KTIMER PollTimer;
  LONG SavedServingState = kServe;
  BUS_INTERFACE_STANDARD* BusInterface = nullptr;
  KSPIN_LOCK BufferLock;
  ULONG HostBufferCount = 0;
  TZavHostBuffer* HostBuffers = nullptr;
  TZavDevice* Next = nullptr;  // board list
  TZavDevice* Prev = nullptr;
};

class TZavDeviceLegacyIo : public TZavDevice {
 public:
  explicit TZavDeviceLegacyIo(PDEVICE_OBJECT device);
  void AddToBoardList() override;
  void RemoveFromBoardList() override;
  bool CanRemove() override;
  bool CanPowerDown() override;
  NTSTATUS PowerDown(PIRP irp, IO_WORKITEM_ROUTINE* work, BOOLEAN flag) override;
  void PowerDownWork(BOOLEAN flag) override;
  void FileClose(PIRP irp) override;
  NTSTATUS Read(PIRP irp) override;
  NTSTATUS Write(PIRP irp) override;
};

// The interrupt record of the PCI boards that share one interrupt.
struct TZavInterruptRecord {
  ULONG InterfaceType;
  ULONG BusNumber;
  LONG DeviceNumber;
  ULONG RawLevel;
  ULONG RawVector;
  KIRQL Level;
  ULONG Vector;
  KAFFINITY Affinity;
  KSPIN_LOCK InterruptLock;
  PKINTERRUPT Interrupt;
  std::atomic<PIRP> PendingWait;  // changed under the driver's interrupt lock
  uint64_t CreatedAt;
  uint64_t Claimed;
  uint64_t ServiceCalls;
  uint64_t WaitsCompleted;
  KDPC Dpc;
  TZavDevicePci* Boards;
  LONG BoardCount;
  uint64_t Key;  // what the map record names it by: an id, never an address
};

struct TZavBoardList {
  std::atomic<LONG> Count{0};
  TZavDevice* Head = nullptr;
};

// Locked user pages, named by a handle the driver issued.
struct TZavPageLock {
  uint64_t Handle;
  PMDL Mdl;
  PFILE_OBJECT Owner;
};

struct TUlonData {
  PDRIVER_OBJECT DriverObject = nullptr;
  PDEVICE_OBJECT ControlDevice = nullptr;
  std::atomic<LONG> BoardTotal{0};
  TZavInterruptRecord* Records[ZAV_INTERRUPT_RECORD_MAX] = {};
  ULONG RecordCount = 0;
  uint64_t NextRecordKey = 0;
  KIRQL SynchronizeLevel = 0;
  KSPIN_LOCK InterruptLock;  // pending interrupt waits
  KSPIN_LOCK StateLock;
  KSPIN_LOCK ChangeLock;
  KSPIN_LOCK ListLock;    // the two board lists
  KSPIN_LOCK RecordLock;  // the record array and each record's board list
  UNICODE_STRING RegistryPath{0, 0, nullptr};
  TZavBoardList PciBoards;
  TZavBoardList UsbBoards;
  PIRP PendingNotification = nullptr;
  ZAV_CHANGE_RECORD Change = {};
  std::atomic<LONG> PoweredCount{0};
  KSPIN_LOCK PageLockLock;
  TZavPageLock PageLocks[ZAV_INTERRUPT_RECORD_MAX] = {};
  uint64_t NextLockHandle = 0;
  // Deleted devices, linked by Next: the system still sends them the close of
  // each file open on them, so their objects stay until the driver unloads.
  TZavDevice* Retired = nullptr;
};

extern TUlonData* g_Ulon;

TZavDevice* ZavDeviceOf(PDEVICE_OBJECT device);
LONG NextBoardNumber();
bool RequestPrivileged(PIRP irp);
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information);
// The request's buffer: system buffer or the system address of its descriptor.
uint8_t* IrpBuffer(PIRP irp);
bool VersionAvailable(ULONG version);

// Board lists.
void BoardListInsertHead(TZavBoardList& list, TZavDevice* board);
void BoardListUnlink(TZavBoardList& list, TZavDevice* board);
void BoardListPlace(TZavBoardList& list, TZavDevice* board);
TZavDevice* PciBoardAt(ULONG position);

// Change record.
void RecordArrival(TZavDevice* board);
void RecordEvent(TZavDevice* board, ULONG code);
void SetKindBitRecordEvent(TZavDevice* board, bool event);
void CompleteNotification();
void CancelNotification();
NTSTATUS ChangeNotifyRead(PIRP irp, ULONG length);

// Interrupt records.
NTSTATUS AttachToRecord(TZavDevicePci* board);
void DetachFromRecord(TZavDevicePci* board);
void CancelInterruptWaits();
// Cancels every wait and the pending notification and unmaps every PCI board
// (the control device's last close, unload).
void EndWaitsAndDetachBoards();
NTSTATUS InterruptWaitWrite(PIRP irp, uint64_t key);
void FillStatistics(uint8_t* buffer, TZavInterruptRecord* only);
// The board whose register view has this key, with its remove lock held; null when none.
TZavDevicePci* PciBoardByKey(uint32_t key);
// Changes bits of register 0x68 on every board of the record, synchronised with its interrupt.
void SetRecordBits(TZavInterruptRecord* record, ULONG mask, bool set);
NTSTATUS BoardCountGet(PIRP irp, TZavDevicePci* board, uint8_t* buffer, ULONG length);
NTSTATUS BoardCountSet(PIRP irp, TZavDevicePci* board, uint8_t* buffer, ULONG length);
bool HostMemoryOfDriver(uint64_t address, uint64_t length);
void UnlockPagesOfFile(PFILE_OBJECT file);

// Read and write routing shared by the frame and the held-request pass.
NTSTATUS ReadDispatch(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS WriteDispatch(PDEVICE_OBJECT device, PIRP irp);
