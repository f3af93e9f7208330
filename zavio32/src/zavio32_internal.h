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

#include "handle_names.h"
#include "kovex_client_services.h"
#include "kovex_interface.h"

namespace zavio32 {

enum : DWORD {
  ZAV_W_PIPE_EXISTS = 0xA2000100,
  ZAV_W_TIMEOUT = 0xA2000101,
  ZAV_E_NAME_INVALID = 0xE2000001,
  ZAV_E_HANDLE_BAD = 0xE2000009,
  ZAV_E_RESULT_BUFFER_NULL = 0xE200000D,
  ZAV_E_INPUT_BUFFER_NULL = 0xE200000F,
  ZAV_E_DRIVER_ERROR = 0xE2000011,
  ZAV_E_OUT_OF_MEMORY = 0xE2000015,
  ZAV_E_STRUCT_SIZE = 0xE2000018,
  ZAV_E_OPEN_ATTRIBUTE_DEVICE = 0xE200001D,
  ZAV_E_TRANSPORT_INVALID = 0xE2000026,
  ZAV_E_TRANSPORT_UNSUPPORTED = 0xE2000027,
  ZAV_E_SERVER_RESERVED = 0xE200002B,
  ZAV_E_NETBIOS_NAME_LONG = 0xE200002E,
  ZAV_E_GETEX_MIN_MAX = 0xE2000120,
  ZAV_E_PUTEX_COUNT_NEGATIVE = 0xE2000121,
  ZAV_E_BUFFEREX_RESERVED = 0xE2000122,
  ZAV_E_GETEX_NOT_MULTIPLE = 0xE2000124,
  ZAV_E_PUTEX_NOT_MULTIPLE = 0xE2000125,
  ZAV_E_PEEK_MIN_MAX = 0xE2000452,
  ZAV_E_PEEK_MULTIPLE = 0xE2000453,
};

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
  // Set while the process ends: entries leave the tables but are not freed,
  // because threads of the program may still be inside a call on them.
  std::atomic<bool> ending{false};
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
void BindingTableDestroy();
void BindingsNotifyShutdown();
// Forgets every binding's kept server handle; the handles stay open.
void BindingsForgetKeptHandles();
const char* TransportName(int index);
// "Local Communications", "TCP/IP", ...; "Unknown" for any other index.
const char* TransportDisplayName(int index);
int TransportIndex(const char* protseq);
constexpr int kTransportCount = 13;
uint32_t TransportMasksCompute(uint32_t* valid);

// ---- handle table ----
class TClientHandle : public TCxtHandle {
 public:
  TClientHandle(KOVEX_CONTEXT_HANDLE context, uint32_t openFlags, TBinding* binding, int32_t clientId)
      : TCxtHandle(nullptr, openFlags, static_cast<uint32_t>(clientId)), context(context), binding(binding) {}
  TKovexServices* Services() { return services.Get(); }

  KOVEX_CONTEXT_HANDLE context;
  TBinding* binding;
  TServicesPlace services;
};

void HandleTableCreate();
void HandleTableDestroy();
TClientHandle* HandleListFind(void* handle);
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
int32_t HandleRequestCall(TClientHandle* handle, int32_t code, int32_t count, TKovexRequestArg* arguments);
// The handle's full name, as the query "HandleName" gives it.
bool HandleNameGet(void* handle, char* buffer, int32_t size);

}  // namespace zavio32
