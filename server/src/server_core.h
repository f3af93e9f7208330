// The server's internal interface: common services, driver access, the board
// and server object model, client handles and the procedures.
#pragma once

#include <classlib/cxthandle.h>
#include <classlib/errtext.h>
#include <classlib/objbase.h>
#include <kovex_interface.h>
#include <platform/kernel.h>
#include <platform/wintypes.h>
#include <server/kovex_service.h>

#include "generation.h"

#include <atomic>
#include <cstdint>
#include <dlfcn.h>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

// ---- codes ----
// The client library's message table defines the codes the server answers, the
// server's own message table the event identifiers (which serve as codes too).
#include <server_messages.h>
#include <zavio32_messages.h>

// Time-outs and intervals that the tests shorten; the registry values
// TimeoutValueMs and InfoTimeoutValueMs are read at each use.
// The driver-open retry interval: 5000 ms, or TROVIX_DRIVER_OPEN_RETRY_MS (10 to
// 60000) where a driver is brought up late on purpose.
DWORD DriverOpenRetryMsDefault();
struct TServerTimings {
  std::atomic<DWORD> driverOpenRetryMs{DriverOpenRetryMsDefault()};
  std::atomic<DWORD> endpointRetryMs{20000};
  std::atomic<DWORD> endpointRetryStepMs{60};
};
extern TServerTimings g_serverTimings;

// ---- common services ----
// The client library's entry points in the running process: by the ordinal
// the library exports them with, TLSErrBufIndexGet by name. Without the
// library's module the program's own scope is asked.
template <class F>
F ClientEntry(LPCSTR entry) {
  FARPROC found = nullptr;
  if (HMODULE module = ClientModule()) found = GetProcAddress(module, entry);
  if (!found) found = GetProcAddress(nullptr, entry);
  return reinterpret_cast<F>(reinterpret_cast<void*>(found));
}
template <class F>
F ClientEntry(int ordinal) {
  return ClientEntry<F>(reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(ordinal)));
}

// A file's version from its fixed version record; false (the reason as the
// last error) when the file has no record.
struct TFileVersion {
  DWORD ms = 0;
  DWORD ls = 0;
};
bool FileVersionRead(const char* file, TFileVersion* version);
// Kernel32's version, read when the library loads.
extern TFileVersion g_kernelVersion;

void ServerLockInit();
void ServerLockEnter();
void ServerLockLeave();
HANDLE ClientIdMutexLock(DWORD timeoutMs);
void ClientIdMutexUnlock(HANDLE mutex);
DWORD TimeoutValueMsGet();
// RPC listening of the service: stopped for a restart, resumed when the
// restart did not come (not once the service stops).
void RpcListenStop();
bool RpcListenResume();
DWORD InfoTimeoutValueMsGet();
// Waits while USB boards' ZAVL download threads run: up to msPerThread for each
// thread running when the wait began. 0, or 0xA2000101 after an event on time-out.
DWORD LoadThreadsWait(DWORD msPerThread);
// The value "Permissions" of a key below the server's key; missing: the given value.
// A REG_DWORD value under HKEY_LOCAL_MACHINE; false when missing or of another type.
bool RegistryDwordGet(const char* keyPath, const char* name, DWORD* value);
DWORD PermissionsGet(const char* subkey, DWORD missing);
// The most board memory the RAM test clears, in MiB.
DWORD RamTestLimitMbGet();
// The I/O threads' priority from the registry (-2..2 or 15), 0 after logging a failure.
int32_t IoPriorityBoostGet();
// The value read when the service started, which every I/O thread gets.
int32_t IoPriorityAtStart();
DWORD ServicePriorityClassGet();

struct TTimeout {
  DWORD timeoutMs = 0;
  DWORD startTick = 0;
  DWORD hibernateCount = 0;
};
DWORD HibernateCountGet();
bool HibernatedSince(DWORD count);
void TimeoutStart(TTimeout* record, DWORD ms, int start);
DWORD TimeoutRemaining(TTimeout* record);
typedef DWORD (*TPollProbe)(void* argument1, void* argument2);
int PollUntil(TTimeout* record, TPollProbe probe, DWORD wanted, void* argument1, void* argument2, DWORD stepMs);
void SleepMs(DWORD ms);

// `type` other than -1 replaces the type the identifier carries.
void EventReport(DWORD eventId, const char* text1, const char* text2, int type = -1);
[[noreturn]] void ErrorCodeThrow(DWORD code);
int ProtseqIndex(const char* name);
const char* InitPhaseText(uint16_t word, char* buffer, size_t size);
char* LastErrorTextGet(char* buffer, DWORD size);
HMODULE ServerModule();
void InitWarningBox(const char* name, uint16_t word);
void ServiceInitWarningBox(uint16_t word);

// ---- server core state ----
extern std::atomic<LONG> ServiceStopFlag;
extern std::atomic<uint16_t> InitPhaseWord;

// ---- driver access ----
class TDvNotification;
class TZavDevDetail;
class TDummyDeviceAccess {
 public:
  virtual ~TDummyDeviceAccess() = default;
  virtual bool DriverTypeInit() = 0;
  virtual bool Open() = 0;
  virtual bool Close() = 0;
  virtual DWORD DriverVersionGet() = 0;
  virtual DWORD VersionCheck(DWORD required) = 0;
  virtual bool HibernateCount() = 0;
  virtual bool ServiceStarting(uint8_t clear) = 0;
  virtual bool ServiceStopping() = 0;
  virtual bool WaitForDloadComplete() = 0;
  virtual void InitCompleteSet() = 0;
  virtual bool NotificationRead(void* buffer) = 0;
  // WAIT_OBJECT_0 (the stop event), WAIT_IO_COMPLETION (a change arrived), WAIT_TIMEOUT or WAIT_FAILED.
  virtual DWORD NotificationWait(HANDLE stopEvent, DWORD ms) = 0;
  virtual bool NotificationCancel() = 0;
  // Copies a change the wait reported into the buffer (the kernel-mode read filled it already).
  virtual void NotificationFetch(void*) {}
  virtual DWORD ChangeFlagsGet() = 0;
  virtual bool StatisticsRead(void* buffer, DWORD length) = 0;
  virtual bool UserPagesLock(void* record, DWORD length) = 0;
  virtual bool UserPagesUnlock(void* record) = 0;

  bool IsOpen() const { return driverHandle != nullptr; }
  bool IsUserMode() const { return driverType >= 4 && driverType <= 6; }

  std::atomic<DWORD> driverType{0};
  std::atomic<HANDLE> driverHandle{nullptr};
  HANDLE openThread = nullptr;
  std::atomic<DWORD> hibernateCount{0};
  std::atomic<DWORD> flags{0};
  std::atomic<bool> initComplete{false};
  TDvNotification* notification = nullptr;
};

class TDDAccessKM : public TDummyDeviceAccess {
 public:
  bool DriverTypeInit() override;
  bool Open() override;
  bool Close() override;
  DWORD DriverVersionGet() override;
  DWORD VersionCheck(DWORD required) override;
  bool HibernateCount() override;
  bool ServiceStarting(uint8_t clear) override;
  bool ServiceStopping() override;
  bool WaitForDloadComplete() override;
  void InitCompleteSet() override;
  bool NotificationRead(void* buffer) override;
  DWORD NotificationWait(HANDLE stopEvent, DWORD ms) override;
  bool NotificationCancel() override;
  DWORD ChangeFlagsGet() override;
  bool StatisticsRead(void* buffer, DWORD length) override;
  bool UserPagesLock(void* record, DWORD length) override;
  bool UserPagesUnlock(void* record) override;

  HANDLE overlappedHandle = nullptr;
  OVERLAPPED notificationRequest{};

 private:
  // A file-offset operation; `whole` asks that the driver answered all `length` bytes.
  bool ReadOp(uint32_t op, uint32_t argument, void* buffer, DWORD length, bool whole = true);
  bool Ioctl(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength);
};

// The user-mode path: the support library's change event, shared change
// record and device request in place of a control device.
class TDDAccessUM : public TDummyDeviceAccess {
 public:
  bool DriverTypeInit() override;
  bool Open() override;
  bool Close() override;
  DWORD DriverVersionGet() override;
  DWORD VersionCheck(DWORD required) override;
  bool HibernateCount() override;
  bool ServiceStarting(uint8_t clear) override;
  bool ServiceStopping() override;
  bool WaitForDloadComplete() override { return LoadThreadsWait(InfoTimeoutValueMsGet()) == 0; }
  void InitCompleteSet() override;
  bool NotificationRead(void*) override { return true; }
  DWORD NotificationWait(HANDLE stopEvent, DWORD ms) override;
  void NotificationFetch(void* buffer) override;
  bool NotificationCancel() override { return false; }
  DWORD ChangeFlagsGet() override;
  bool StatisticsRead(void* buffer, DWORD length) override;
  bool UserPagesLock(void* record, DWORD length) override;
  bool UserPagesUnlock(void* record) override;

 private:
  bool Request(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength);
};

TDummyDeviceAccess& KernelModeAccess();
TDummyDeviceAccess* UserModeAccess();  // null: the support library is not loaded
TDummyDeviceAccess* ActiveAccess();
bool DriverHelperLoad();
void DriverHelperUnload();
bool DriverHelperLoaded();
bool DriverOpenThreadStart(TDummyDeviceAccess& access);
#ifdef TROVIX_PREVIOUS_GENERATION
// Opens the driver's two handles and starts on it at once, or leaves that to
// the open thread when the driver is not there yet; raises when the start fails.
void DriverOpenStart(TDummyDeviceAccess& access);
bool OsPlatformIsNt();
bool OsXpSp2OrLater();
#endif
void DriverOpenThreadClose(TDummyDeviceAccess& access);
bool NotificationCreate(TDummyDeviceAccess& access);
void NotificationDelete(TDummyDeviceAccess& access);
// Adds a detail for every present board device of the kinds the access serves
// and the record's kind bits name (all kinds without a record).
void NotificationDecode(TDummyDeviceAccess& access, const uint8_t* record, std::vector<TZavDevDetail*>& list);

// ---- object model ----
class TServerHandle;

struct TOpenControl {
  TObjBase* object = nullptr;
  // Changed under the client-id mutex; a client's wake (system call 4, the
  // rundown) reads it under the board list only.
  std::atomic<uint32_t> dataClientId = 0;
  uint32_t openMode = 0;
  TObjBase* objectAgain = nullptr;
  uint32_t dataCount = 0;
  uint32_t flaggedCount = 0;
  uint32_t otherCount = 0;
  // R is free for the flags: open mode 0, no data handle when data is asked, no flagged when flagged is asked.
  bool FreeFor(uint32_t openFlags) const;
  bool CompatibleMode2() const { return openMode == 2 || (dataCount == 0 && flaggedCount == 0); }
  bool AnyHandle() const { return dataCount || flaggedCount || otherCount; }
};

enum : uint16_t { kKindBoard = 0, kKindPipe = 1, kKindServer = 2 };
enum : uint16_t { kStateNew = 0, kStateStarting = 1, kStateReady = 2, kStateUnplugged = 4, kStateRestart = 5 };

class TKovexObject : public TObjBase {
 public:
  TKovexObject() {
    openControl.object = this;
    openControl.objectAgain = this;
  }
  virtual TServerHandle* Open(handle_t binding, uint32_t clientId, uint32_t openFlags) = 0;
  virtual uint32_t Close(TServerHandle* handle);
  virtual void FirstDataHandleOpened() {}
  virtual void LastDataHandleClosed(TServerHandle*) {}
  virtual uint32_t OpenModeGet() { return openControl.openMode; }
  virtual bool HasOpenPipes() = 0;
  virtual bool IsBusy() { return openControl.AnyHandle() || HasOpenPipes(); }
  virtual bool OpenAllowedMode2(uint32_t openFlags) = 0;
  virtual bool OpenAllowed(uint32_t openFlags) = 0;
  virtual bool OpenAllowedMode1() = 0;
  virtual bool OpenAllowedQuery() = 0;
  virtual uint16_t StateGet() { return state; }
  virtual void StateSet(uint16_t value) { state = value; }
  virtual uint32_t ReleaseIfUnplugged() { return 0; }
  virtual uint16_t Kind() const = 0;
  // Pipes: 1 from the board to the PC, 2 from the PC to the board; 0 for other objects.
  virtual uint32_t Direction() const { return 0; }
  virtual bool IsBinary() const { return false; }

  TOpenControl openControl;
  std::atomic<uint16_t> state{kStateNew};
};

class TServerInfo : public TKovexObject {
 public:
  TServerInfo() { state = kStateReady; }
  TServerHandle* Open(handle_t binding, uint32_t clientId, uint32_t openFlags) override;
  bool HasOpenPipes() override;
  bool OpenAllowedMode2(uint32_t openFlags) override;
  bool OpenAllowed(uint32_t openFlags) override;
  bool OpenAllowedMode1() override { return !IsBusy(); }
  bool OpenAllowedQuery() override { return openControl.openMode != 1; }
  uint16_t Kind() const override { return kKindServer; }

  std::atomic<uint16_t> problemWord{0};
};

class TZavRegInfo;
class TListRegNameInfo;
class TPcComPipe;
class TListComPipe;
class TKovexIoControl;

// A board: what the server core and the open rules read of it, and the per-bus
// operations that discovery, initialisation and the transports call. The base
// bodies do nothing; the PCI and USB boards override them.
class TZavInfo : public TKovexObject {
 public:
  TZavInfo();
  ~TZavInfo() override;
  TServerHandle* Open(handle_t binding, uint32_t clientId, uint32_t openFlags) override;
  bool HasOpenPipes() override;
  bool OpenAllowedMode2(uint32_t openFlags) override;
  bool OpenAllowed(uint32_t openFlags) override;
  bool OpenAllowedMode1() override;
  bool OpenAllowedQuery() override;
  uint16_t StateGet() override;
  uint32_t ReleaseIfUnplugged() override;
  uint16_t Kind() const override { return kKindBoard; }
  void NameSet(const char* text);
  const char* Name() const { return reinterpret_cast<const char*>(info); }
  // What an event calls the board: its name, or its device path while it has
  // none yet (a new board is named once its device list is added).
  std::string EventName() const;
  // The PC side of pipe `index` in `direction` (1 board to PC, 2 PC to board).
  TKovexObject* PipeGet(uint32_t index, uint32_t direction) const;
  uint32_t TypeWord() const;
  uint32_t SerialNumber() const;
  uint32_t BusKind() const { return TypeWord() >> 16 & 0xF; }

  virtual void ListsAdd();
  virtual void ListsDelete();
  virtual void ListsExtract();
  virtual void IoControlDelete() {}
  // Hands the board's side to its new I/O control and lets its thread run.
  virtual void AttachIoControl(TKovexIoControl* object);
  virtual void DriverResourcesGet() {}
  virtual void DriverResourcesRelease() {}
  virtual void HardwareProbe(TListRegNameInfo&) {}
  virtual void InterruptTest() {}
  virtual void RamTest() {}
  virtual void BusMasterApply() {}
  virtual void BoardReset() {}
  virtual void TransfersStop() {}
  virtual void BoardStart() {}
  virtual void StopAndWake() { TransfersStop(); }
  virtual bool ZavlRunningCheck() { return false; }
  virtual bool IdentificationIncomplete() { return false; }
  virtual bool IsPresent() { return false; }
  virtual void IdentificationRead() {}
  virtual DWORD ZavlLoad(const char*) { return 11; }
  virtual DWORD ZavlDownload();
  virtual DWORD ZavlReload() { return ZAV_E_NOT_SUPPORTED; }
  // Creates the PC sides of the command channels; raises on failure.
  virtual void SystemPipesCreate() {}
  virtual void SystemPipesActivate() {}
  virtual void ConfigRegistersReload() {}
  virtual void CustomPipesActivate() { flags |= 0x1000; }
  virtual void Initialize(TZavDevDetail* detail, TListRegNameInfo& names, TDvNotification* notification);
  virtual void Shutdown(uint16_t) {}
  virtual void Unplug() {}
  // The board was surprise-removed: its windows are gone and must not be touched.
  virtual void HardwareGone() {}
  virtual void ResetNotice(TListRegNameInfo&) {}
  virtual void InterruptSwitch(uint8_t mask);
  // Copies count bytes of board memory from address; raises on failure.
  virtual void MemoryRead(uint32_t address, int32_t count, uint8_t* buffer, int32_t* size, int32_t* needed);
  virtual uint64_t HostBufferAlloc(uint32_t) { return 0; }
  virtual void HostBufferFree(uint64_t) {}
  // The transport's side of a pipe, called with the server lock held: a new
  // pipe, a pipe leaving the send and receive queues, a client's write into
  // an output pipe, a client's read from an input pipe, an abandoned send.
  virtual void PipeAttached(TPcComPipe*) {}
  virtual void PipeDetach(TPcComPipe*) {}
  virtual void OutputPipeQueue(TPcComPipe*) {}
  virtual void InputPipeQueue(TPcComPipe*) {}
  virtual uint32_t SendAbort(uint32_t) { return 0; }
  virtual bool TransportStopped() { return false; }
  // Asked after an exchange with the board that got no answer, and before a
  // query or command: whether the board still answers. A board found silent
  // is marked not responding, once: its transfers stop, every wait on its
  // pipes ends and it answers no query until it starts again.
  virtual bool AnswerCheck() { return true; }

  TKovexObject* pipeTable[256] = {};
  TListComPipe* pipeList = nullptr;  // owns the board's pipes
  TKovexIoControl* ioControl = nullptr;
  uint8_t info[224] = {};
  std::atomic<uint16_t> flags{0};
  std::atomic<uint16_t> problemWord{0};
  uint32_t boardNumber = 0;
  uint32_t statusWord = 0;  // top bit: the operating system answers
  std::string devicePath;
  HANDLE device = nullptr;
  TZavRegInfo* registry = nullptr;
  HANDLE boardEvent = nullptr;
  HANDLE boardMutex = nullptr;
  HANDLE configMutex = nullptr;
  uint64_t interruptKey = 0;
  uint32_t zavlVersion = 0;
  uint32_t zavlCapability = 0;
  // Bytes of board memory as the RAM test measured it; 0 while unknown.
  std::atomic<uint32_t> memoryTotal{0};
  // As the running ZAVL reported it (asked once a start); 0 until then.
  std::atomic<uint32_t> zavlMemoryTotal{0};
  char osName[24] = "ZAVL2000";
  char osFamily[24] = "ZAVL2000";
  std::atomic<uint8_t> answerState{0};  // 0 not tested, 1 not answering, 2 answering
  std::atomic<int> referenceCount{0};
  TDvNotification* notification = nullptr;
};
static_assert(sizeof(TZavInfo::info) == 224);

// One of the board lists; every list operation holds the mutex of the list of all boards.
class TListZavInfo {
 public:
  explicit TListZavInfo(bool owns);
  ~TListZavInfo();
  void Lock();
  void Unlock();
  void Reserve(size_t count) { items.reserve(count); }
  bool Add(TZavInfo* board);
  void Remove(TZavInfo* board);  // deletes it when the list owns its items
  void Empty();

  std::vector<TZavInfo*> items;
  bool owns;
  HANDLE mutex;
};

TServerInfo& ServerObject();
TListZavInfo& ZavListAll();
TListZavInfo& ZavListPci();
TListZavInfo& ZavListUsb();
TListZavInfo& ZavListUnplugged();
TZavInfo* ZavFindByName(const char* name);
TZavInfo* ZavFindByBoardNumber(uint32_t boardNumber);
TZavInfo* ZavFindByIndex(uint32_t index);
TZavInfo* ZavFindBySerial(uint32_t serial);
// Whether a listed board other than this one has its serial number; when so,
// what names it (its name, else its device path) goes into the buffer.
bool ZavSerialHolder(const TZavInfo& board, char* buffer, size_t size);

// The new handle is listed with one use held for the caller, who releases it.
TServerHandle* HandleCreate(TOpenControl* record, TKovexObject* object, uint32_t openFlags, uint16_t kind,
                            handle_t binding, uint32_t clientId);
// Closes the handle; an unplugged object is released with its last handle, so
// the caller must not touch the object afterwards.
uint32_t HandleRelease(TOpenControl* record, TKovexObject* object, TServerHandle* handle);
bool OpenControlRelease(TOpenControl* record, TServerHandle* handle, TKovexObject* object);
bool HandleNameGet(TServerHandle* handle, char* buffer, size_t size);

// ---- client handles ----
// The process of the current caller: a local RPC client's, this process's
// for a call made in it without RPC, 0 for a network caller.
uint32_t CallerProcessId();

class TServerHandle : public TCxtHandle {
 public:
  TServerHandle(TKovexObject* object, uint32_t flagWord, uint32_t clientId, int32_t transport)
      : TCxtHandle(object, flagWord, clientId), transport(transport), id(NextId()) {}
  // What a client holds for the handle: a number given to no other handle of
  // the process, so a late call on a closed handle finds nothing, even where
  // a new handle took the old one's memory.
  KOVEX_CONTEXT_HANDLE Context() const { return reinterpret_cast<KOVEX_CONTEXT_HANDLE>(static_cast<uintptr_t>(id)); }
  TKovexObject* Object() const { return static_cast<TKovexObject*>(object); }
  uint16_t KindGet() const { return static_cast<uint16_t>(openFlags & 0xFFFF); }
  bool IsLocal() const { return transport == 1; }
  bool CheckReady() const { return Object() && Object()->StateGet() == kStateReady; }
  bool CanControl() const;

  int32_t transport;
  // The process that opened it (CallerProcessId); 0 when not known.
  uint32_t ownerPid = 0;
  // The references to the handle: one of the list while it is listed, one of
  // each call that uses it right now. The last to go deletes it.
  std::atomic<int> useCount{0};
  std::atomic<bool> released{false};  // set as it leaves the list
  const uint64_t id;

 private:
  static uint64_t NextId() {
    static std::atomic<uint64_t> next{1};
    return next++;
  }
};

// Every client handle of the server. A handle leaves the list when it is
// released, and is destroyed once no call uses it any more.
// Every call looks its handle up, so the look-up is spread over buckets of
// their own lock and cache line: calls on different handles share no lock
// and write no common memory. The ordered list changes with the buckets,
// under `mutex` held exclusively.
class TListServerHandle {
 public:
  void Add(TServerHandle* handle);
  void Remove(TServerHandle* handle);
  // Takes a use of the listed handle a client's context names; null for anything else.
  TServerHandle* Acquire(void* context);
  // Gives the use back; the handle is deleted with its last reference.
  void Release(TServerHandle* handle);
  // The context of the first listed handle; null when there is none.
  KOVEX_CONTEXT_HANDLE First();
  size_t Count();
  std::vector<TServerHandle*> Snapshot();

  std::vector<TServerHandle*> items;  // in the order they were added
  std::shared_mutex mutex;            // over `items`

 private:
  struct alignas(64) TBucket {
    std::mutex lock;
    std::vector<TServerHandle*> handles;
  };
  // Contexts are numbers given out in turn, so handles open at one time fall
  // into different buckets.
  static constexpr size_t kBuckets = 64;
  TBucket& BucketOf(const void* context) { return buckets_[reinterpret_cast<uintptr_t>(context) % kBuckets]; }
  TBucket buckets_[kBuckets];
};
TListServerHandle& ServerHandles();

// A use of a client handle for the length of one procedure.
class THandleUse {
 public:
  explicit THandleUse(void* context) : handle_(ServerHandles().Acquire(context)) {}
  ~THandleUse() {
    if (handle_) ServerHandles().Release(handle_);
  }
  THandleUse(const THandleUse&) = delete;
  THandleUse& operator=(const THandleUse&) = delete;
  TServerHandle* get() const { return handle_; }
  TServerHandle* operator->() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  TServerHandle* handle_;
};

// ---- disk logging and feeding ----
// Requests 20 and 21: a session attached to the handle until it closes.
uint32_t DiskIoStartRequest(TServerHandle* handle, int32_t code, int32_t count, TKovexRequestArg* arguments);
// Request 22: key 27 the status, key 28 the byte count, of a file or (negative index) the session.
uint32_t DiskIoStatusRequest(TServerHandle* handle, int32_t key, int32_t file, uint8_t* result, int32_t size);
// Request 32 on a disk-I/O handle: the 52-byte peek record in and out, the data.
uint32_t DiskIoPeekRequest(TServerHandle* handle, uint8_t* record, uint8_t* buffer, int32_t size, int32_t* copied);
// Request 36: the shares of the key, or on a disk-I/O handle its session's files as network names.
uint32_t DiskIoPathRequest(TServerHandle* handle, int32_t key, bool write, int32_t format, char* result,
                           uint32_t size, uint32_t* needed);

// Whether the current caller may use the rights that the Permissions values
// guard: callers of the service process, and administrators (caller_rights.h
// has the rule for everyone else).
bool CallerIsTrusted(const TServerHandle* handle);
// The transport index of an RPC binding; 1 (local) without one, -1 unknown.
int32_t TransportOfBinding(handle_t binding);

class TServerServices : public TKovexServices {
 public:
  TServerServices() = default;
  void CopyTo(void* place) const override;
  KOVEX_CONTEXT_HANDLE Open(handle_t binding, int32_t clientId, const char* name, int32_t openFlags,
                            int32_t* status) override;
  int32_t Close(KOVEX_CONTEXT_HANDLE* context) override;
  int32_t SendDriverMessage(KOVEX_CONTEXT_HANDLE context, int32_t code, int32_t inputSize, const uint8_t* input,
                            int32_t* outputSize, uint8_t* output) override;
  int32_t PipeRead(KOVEX_CONTEXT_HANDLE context, int32_t recordSize, const uint8_t* record, int32_t* count,
                   uint8_t* data) override;
  int32_t PipeWrite(KOVEX_CONTEXT_HANDLE context, int32_t recordSize, const uint8_t* record, int32_t* count,
                    const uint8_t* data, int32_t* spare) override;
  int32_t SysCall(handle_t binding, int32_t code, int32_t argument1, int32_t argument2, int32_t inputSize,
                  const uint8_t* input, int32_t* result, int32_t* outputSize, uint8_t* output) override;
  int32_t Request(KOVEX_CONTEXT_HANDLE context, int32_t code, int32_t argumentCount, TKovexRequestArg* arguments,
                  int32_t* resultSize, uint8_t** result) override;
};
static_assert(sizeof(TServerServices) == sizeof(void*));

int32_t RequestValidate(TServerHandle* handle, int32_t code);
uint32_t ServerErrorTextAttach(uint32_t code, int32_t* resultSize, uint8_t** result);
// What the server reads of a module file: 0, or the code that refuses it.
uint32_t ModuleImageCheck(const uint8_t* data, size_t size, std::string* name, std::vector<std::string>* dependencies,
                          std::string* description);
// Requests 26 to 29: modules installed, loaded, unloaded and uninstalled.
// The board list: NUL-separated names (none: every board of a selected target).
uint32_t ModuleInstallRequest(bool install, TServerHandle* handle, const char* fileName, const char* moduleName,
                              const uint8_t* image, int32_t imageSize, uint32_t flags, const uint8_t* boardList,
                              int32_t boardListSize);
uint32_t ModuleUninstallRequest(bool uninstall, TServerHandle* handle, const char* moduleName, uint32_t flags,
                                const uint8_t* boardList, int32_t boardListSize);
// Request 23: a control command and its input buffer (the restart's time-out word).
uint32_t ServerControlRequest(TServerHandle* handle, const char* text, const uint8_t* input, int32_t inputSize);
// The control commands request 23 takes, by their keyword (case kept); ended by a null key.
class TOptionParser;
struct TServerControlKey {
  const char* key;
  uint32_t (*handler)(TServerHandle* handle, TOptionParser& options, const uint8_t* input, int32_t inputSize);
};
extern const TServerControlKey kServerControlKeys[];
