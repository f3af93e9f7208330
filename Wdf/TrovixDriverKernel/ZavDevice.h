// The device classes of TrovixDriverKernel. Every device's framework context
// holds one object of this family, constructed in place when the device is
// created; the virtual operations carry every board-specific behaviour.
#pragma once

#include <ZavDriverProtocol.h>
#include <kernel/wdf.h>

#include <atomic>
#include <cstdint>

#define ULONK_POOL_TAG 0x6E4F4C55u  // "ULOn" as it reads in a pool dump

// Requests in progress on one device: starts at 1; removal waits for it to drain.
class TZavRequestCounter {
 public:
  TZavRequestCounter();
  // False (and nothing held) once removal has begun.
  bool Acquire();
  void Release();
  // Sets the removing flag, drops the caller's hold and the initial 1, and
  // waits up to ms for the requests in progress.
  NTSTATUS RemoveAndWait(ULONG ms);
  // Drops the caller's hold and waits up to ms until no other request runs.
  NTSTATUS ReleaseAndWaitIdle(ULONG ms);
  LONG Count();

 private:
  bool ReleaseLocked();  // true for the last release
  LONG count_ = 1;
  bool removing_ = false;
  KEVENT removed_;
  KEVENT idle_;
  KSPIN_LOCK lock_;
};

// The file context ULONK_FILE_CONTEXT: the slot a handle is bound to (a USB
// pipe slot, or null for the device itself).
struct ULONK_FILE_CONTEXT {
  void* Slot;
  // Whoever opened the file may map boards, lock pages, arm DMA, wait for and
  // mask interrupts, write configuration space and reset boards.
  BOOLEAN Privileged;
};

// The request context ULONK_REQUEST_CONTEXT: the pipe-transfer state of USB boards.
struct ULONK_REQUEST_CONTEXT {
  ULONG Flags;
  WDFREQUEST Request;
  size_t NextOffset;
  void* Pipe;
  size_t Remaining;
  void* Device;
  size_t PieceSize;
  ULONG MaxPacketSize;
  size_t Transferred;
  size_t PieceLength;  // of the piece in flight
};

enum TZavDeviceState : LONG {
  kStateConstructed = 0,
  kStatePoweredDown = 1,
  kStateWorking = 2,
  kStateStopGranted = 3,
  kStateRemovalGranted = 4,
  kStateSurpriseRemoved = 5,
  kStateHardwareReleased = 6,
};

enum TZavDeviceFlags : ULONG {
  kFlagMapped = 0x1,
  kFlagReleaseMark = 0x2,
  kFlagPoweredDownByDriver = 0x4,
  kFlagAttached = 0x8,
};

enum TZavBusKind : LONG { kBusKindBase = 0, kBusKindPci = 2, kBusKindUsb = 3 };

struct TZavHostBuffer {
  uint64_t UserAddress;
  uint64_t Length;
  PMDL Mdl;
  TZavHostBuffer* Next;
};

class TZavDevice {
 public:
  TZavDevice(LONG interfaceType, LONG busKind);

  // Slots 0-26, in order.
  virtual NTSTATUS VendorRequest1();
  virtual NTSTATUS VendorRequest2();
  virtual NTSTATUS Suspend();
  virtual NTSTATUS Resume();
  virtual NTSTATUS VendorRequest6();
  virtual NTSTATUS WaitReady(ULONG seconds, bool flag);
  virtual void SpareHook();
  virtual ~TZavDevice();
  virtual NTSTATUS Init(WDFDEVICE device);
  virtual void AddToBoardList();
  virtual void RemoveFromBoardList();
  virtual void Detach();
  virtual NTSTATUS PrepareHardware(WDFCMRESLIST raw, WDFCMRESLIST translated);
  virtual void ReleaseHardware();
  virtual NTSTATUS StartBoard(bool flag);
  virtual NTSTATUS ResumeBoard();
  virtual bool CanStop();
  virtual bool CanRemove();
  virtual NTSTATUS OnQueryRemove();
  virtual NTSTATUS OnSurpriseRemoval();
  virtual NTSTATUS IdentificationText(char* buffer, size_t size, size_t* length);
  virtual NTSTATUS MapMemory(WDFREQUEST request);
  virtual NTSTATUS UnmapMemory(WDFREQUEST request);
  virtual NTSTATUS FileCreate(WDFREQUEST request, WDFFILEOBJECT file);
  virtual void FileClose(WDFFILEOBJECT file);
  virtual NTSTATUS SendRequest1();
  virtual NTSTATUS SendRequest2();

  // Request handlers of the device's queues.
  virtual void IoControl(WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code);
  virtual void Read(WDFREQUEST request, size_t length);
  virtual void Write(WDFREQUEST request, size_t length);

  // Records the removal event, then waits up to ms for the last handle to close
  // (HandlesClosed, set by the board's FileClose); true when none is open.
  bool RecordEventAndWaitForClose(ULONG eventCode, ULONG ms);

  // Board codes served by both board kinds; false when the code is not one of them.
  bool CommonBoardIoControl(WDFREQUEST request, ULONG code);

  void SetState(LONG state);
  void RestorePreviousState();
  LONG State();
  bool OpenWhenWorking();
  // Moves a board to its place in its list: bus number, then bus address.
  void PlaceInList();

  std::atomic<ULONG> Flags{0};
  std::atomic<LONG> OpenCount{0};
  LONG CurrentState = kStateConstructed;
  LONG PreviousState = kStateConstructed;
  TZavRequestCounter Requests;
  KEVENT HandlesClosed;
  LONG InterfaceType;
  ULONG BusNumber = 0;
  ULONG BusAddress = 0;
  BUS_INTERFACE_STANDARD* BusInterface = nullptr;
  LONG BoardNumber;
  LONG BusKind;
  WDFTIMER PollTimer = nullptr;
  // Flags changes that test first, and the host-buffer list, run under this lock:
  // I/O controls of one board arrive in parallel.
  KSPIN_LOCK BoardLock;
  ULONG HostBufferCount = 0;
  TZavHostBuffer* HostBuffers = nullptr;
  WDFDEVICE Device = nullptr;
  WDFQUEUE Queues[3] = {};
  WDFWAITLOCK WaitLock = nullptr;
  char Name[256] = "(error retrieving name)";
  char Location[256] = "(error retrieving location)";
  // Board-list links.
  TZavDevice* Prev = nullptr;
  TZavDevice* Next = nullptr;
};

// The control device.
class TZavDeviceLegacyIo : public TZavDevice {
 public:
  TZavDeviceLegacyIo();
  void AddToBoardList() override;
  bool CanRemove() override;
  void FileClose(WDFFILEOBJECT file) override;
  void IoControl(WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code) override;
  void Read(WDFREQUEST request, size_t length) override;
  void Write(WDFREQUEST request, size_t length) override;
};

// Whether the request's file was opened by a privileged caller.
bool RequestPrivileged(WDFREQUEST request);

inline TZavDevice* ZavDeviceOf(WDFDEVICE device) { return static_cast<TZavDevice*>(WdfDeviceGetContext(device)); }
