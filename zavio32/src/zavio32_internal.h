// State and helpers shared by the parts of the client library.
#pragma once

#include <platform/kernel.h>
#include <platform/rpc.h>
#include <platform/wintypes.h>

#include <classlib/cxthandle.h>
#include <classlib/errtext.h>
#include <classlib/objbase.h>

#include <cstdint>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "handle_names.h"
#include "kovex_client_services.h"
#include "kovex_interface.h"
#include "zavio32_messages.h"

struct TZavBufferPeek;

namespace zavio32 {

constexpr int32_t kRpcServerUnavailable = 1722;
constexpr DWORD kTableWaitMs = 10000;
constexpr uint32_t kOpenControl = 0x20000000;

// Process-wide state, made when the library attaches to a process.
struct TLibraryState {
  HMODULE module = nullptr;
  DWORD platformId = 0;
  DWORD versionMajor = 0;
  DWORD versionMinor = 0;
  uint32_t validTransports = 0;
  uint32_t enabledTransports = 0;
  bool consoleHandler = false;
  DWORD tlsIndex = TLS_OUT_OF_INDEXES;
  TErrBase* errorHandler = nullptr;
  std::mutex lock;  // the holder count of the local configuration name
  int32_t localConfigHolders = 0;
};
TLibraryState& Library();

// The library's error setter: the thread's last error and the last stored code.
void ErrorSet(DWORD code);
DWORD LastStoredCode();
// Stores what an export caught: the code of a TXBase, else a driver error.
void CaughtErrorSet(const TXBase& exception);
[[noreturn]] void Raise(DWORD code);

// Runs an export's body; no exception leaves it.
template <class R, class F>
R Guarded(R failure, F body) {
  try {
    return body();
  } catch (const TXBase& exception) {
    CaughtErrorSet(exception);
  } catch (...) {
    ErrorSet(ZAV_E_DRIVER_ERROR);
  }
  return failure;
}

// A lock on a table mutex that gives up after the table's wait.
class TTableLock {
 public:
  explicit TTableLock(std::recursive_timed_mutex& mutex);
  ~TTableLock() {
    if (owned_) mutex_.unlock();
  }
  void Unlock() {
    mutex_.unlock();
    owned_ = false;
  }
  void Lock();
  TTableLock(const TTableLock&) = delete;
  TTableLock& operator=(const TTableLock&) = delete;

 private:
  std::recursive_timed_mutex& mutex_;
  bool owned_ = false;
};

// Storage of one service-operations object. Inside the service process the
// server constructs its own kind here, so the place fits any kind that, like
// every TKovexServices, holds only its table pointer.
struct alignas(alignof(TKovexServices)) TServicesPlace {
  unsigned char bytes[sizeof(TKovexServices)];
  // Laundered: the object here may have been replaced by one of another class.
  TKovexServices* Get() { return std::launder(reinterpret_cast<TKovexServices*>(bytes)); }
};
static_assert(sizeof(TServicesPlace) >= sizeof(TClientServices) &&
              alignof(TServicesPlace) >= alignof(TClientServices));

// ---- server bindings ----
class TBinding : public TObjBase {
 public:
  explicit TBinding(const char* serverName);
  ~TBinding() override;
  TBinding(const TBinding&) = delete;
  TBinding& operator=(const TBinding&) = delete;

  TKovexServices* Services() { return services.Get(); }
  bool Stale() const { return transport == -1; }

  char name[256] = {};
  RPC_BINDING_HANDLE rpc = nullptr;
  int32_t clientId = 0;
  int32_t references = 0;
  int32_t transport = -1;
  void* keptServerHandle = nullptr;
  // Set once the address of the services object was given out: another object
  // may now live there, so the binding stays while the library is loaded.
  bool pinned = false;
  TServicesPlace services;

 private:
  void MakeLocal();
  void MakeRemote();
  int32_t ClientIdAsk(RPC_BINDING_HANDLE handle, int32_t* id);
};

TBinding* BindingAcquire(const char* serverName);
void BindingRelease(TBinding* binding);
void BindingMarkStale(TBinding* binding);
void BindingPin(TBinding* binding);
// After a status of a call on a binding: 1722 marks it stale; a non-zero status is stored.
bool BindingStatusCheck(TBinding* binding, int32_t status);
void BindingTableCreate();
bool BindingTableEmpty();
void BindingsNotifyShutdown();
// The server names of the bindings that are not stale.
std::vector<std::string> BindingNames();
// Whether the server answers system call 1 over that transport, without
// making a binding; named pipes are tried on the empty endpoint too.
bool ServerAnswersOver(const char* serverName, int transport);
// A probe over the usable binding of a server, when it has one and the
// transport is 0 (any) or the binding's own: the server is opened over it and
// closed at once. A failure is stored, 1722 marking the binding stale.
enum class TBindingProbe { kNone, kOtherTransport, kAnswered, kFailed };
TBindingProbe BindingProbe(const char* serverName, int transport);
// Ends the binding of the server when only its kept server handle holds it.
void BindingForget(const char* serverName);
// Forgets every binding's kept server handle; the handles stay open.
void BindingsForgetKeptHandles();
const char* TransportName(int index);
// "Local Communications", "TCP/IP", ...; "Unknown" for any other index.
const char* TransportDisplayName(int index);
int TransportIndex(const char* protseq);
constexpr int kTransportCount = 13;
uint32_t TransportMasksCompute(uint32_t* valid);

// ---- handle table ----
class TRingView;

// Aligned to a cache line: the entries of threads that call at once share none.
class alignas(64) TClientHandle : public TCxtHandle {
 public:
  TClientHandle(KOVEX_CONTEXT_HANDLE context, uint32_t openFlags, TBinding* binding, int32_t clientId)
      : TCxtHandle(nullptr, openFlags, static_cast<uint32_t>(clientId)), context(context), binding(binding) {}
  TKovexServices* Services() { return services.Get(); }
  // "\\$Client" has neither a server context nor a binding.
  bool HasServer() const { return binding != nullptr; }

  // Read by calls on the handle while a failed close may put it back.
  std::atomic<KOVEX_CONTEXT_HANDLE> context;
  TBinding* binding;  // one reference, released when the entry is destroyed
  TServicesPlace services;
  // The pipe's ring, once the server passed it; freed with the entry.
  std::atomic<TRingView*> ring{nullptr};
  // One reference held by the table while the entry is in it and one by each
  // call that uses it: whoever drops the last destroys the entry.
  std::atomic<int32_t> references{1};
  // Guarded by the lock of the entry's part of the table: a close is under way.
  bool closing = false;
};

void HandleUseRelease(TClientHandle* handle);

// One use of a table entry for the length of a call: a concurrent close may
// take the entry out of the table, but it lives until its last use ends. The
// release takes no lock.
class THandleUse {
 public:
  explicit THandleUse(TClientHandle* counted) : handle_(counted) {}
  THandleUse(THandleUse&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  THandleUse& operator=(THandleUse&&) = delete;
  ~THandleUse() {
    if (handle_) HandleUseRelease(handle_);
  }
  TClientHandle* get() const { return handle_; }
  TClientHandle* operator->() const { return handle_; }
  // Only a named use converts: a pointer taken from a temporary would outlive the use.
  operator TClientHandle*() const& { return handle_; }
  operator TClientHandle*() && = delete;

 private:
  TClientHandle* handle_;
};

void HandleTableCreate();
bool HandleTableEmpty();
// An entry of the table (0xE2000009 for any other value, or one being closed).
THandleUse HandleListFind(void* handle);
// An entry that reaches a server: 0xE200000B for "\\$Client".
THandleUse ServerHandleFind(void* handle);
// Adds an entry made with its services copied from the binding's; the entry
// takes over the caller's reference on the binding.
TClientHandle* HandleListAdd(KOVEX_CONTEXT_HANDLE context, uint32_t openFlags, TBinding* binding, int32_t clientId);
void HandleListRemove(TClientHandle* handle);
void HandlesRunCloseHooks();
void HandlesCloseAll();
// Opens a completed name that carries its server part; NULL with the code stored on failure.
void* HandleOpenResolved(char* fullName, uint32_t openFlags);
bool HandleCloseEx(void* handle, bool forced);
// The value of "\\$KovexLocalConfig", which has no table entry.
void* LocalConfigHandleValue();
// Procedure 7 on a handle: answers the status; a failure is stored, with the
// server's text and the handle's name as inserts when the server sent a text.
// `serverText`, when given, receives the text the server sent with a failure.
int32_t HandleRequestCall(TClientHandle* handle, int32_t code, int32_t count, TKovexRequestArg* arguments,
                          std::string* serverText = nullptr);
// The handle's full name, as the query "HandleName" gives it.
bool HandleNameGet(void* handle, char* buffer, int32_t size);

// A disk session this program runs on the handle answers these itself; false
// when the handle has none. Status (item 27, with its error text) or count (28).
bool ProcessDiskIoAsk(void* handle, int32_t item, int32_t file, int64_t* answer, std::string* text);
// The session's files: a feeding session's only where the program may make files.
bool ProcessDiskIoFiles(void* handle, bool feed, std::vector<std::string>* files);
bool ProcessDiskIoPeek(void* handle, TZavBufferPeek* control);

}  // namespace zavio32
