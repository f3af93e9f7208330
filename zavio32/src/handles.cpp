// The handle table and the exports that act on one handle.
#include <zavio32.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "ring_view.h"
#include "zavio32_internal.h"

namespace zavio32 {
namespace {

// The entries are looked up in one of many parts, chosen by the handle's
// value, each with a lock of its own: threads that call on different handles
// seldom meet on a lock or a cache line. The list in opening order, under the
// table mutex, serves the walks over all entries; an add or a remove takes the
// table mutex first, then the part's.
constexpr int kPartBits = 8;
struct alignas(64) THandlePart {
  std::recursive_timed_mutex mutex;
  std::vector<TClientHandle*> handles;
};
struct THandleTable {
  std::recursive_timed_mutex mutex;
  std::vector<TClientHandle*> handles;
  THandlePart parts[1 << kPartBits];

  THandlePart& PartOf(const void* value) {
    uint64_t bits = reinterpret_cast<uintptr_t>(value);
    bits ^= bits >> 33;
    bits *= 0xff51afd7ed558ccdULL;
    bits ^= bits >> 33;
    return parts[bits >> (64 - kPartBits)];
  }
};
THandleTable* g_table = nullptr;

// Stands for "\\$KovexLocalConfig"; it has no entry in the table.
TObjBase g_localConfigObject;
void* const kLocalConfigHandle = &g_localConfigObject;

const char kLocalConfigName[] = "\\\\$KovexLocalConfig";
const char kClientName[] = "\\\\$Client";

THandleTable& Table() {
  if (!g_table) Raise(ZAV_E_DRIVER_ERROR);
  return *g_table;
}

// A call that raced the close of its handle finds the server's context gone
// and fails in the RPC run time; the caller learns that the handle is bad.
int32_t HandleCallStatus(TClientHandle* handle, int32_t status) {
  if (status != RPC_X_SS_CONTEXT_MISMATCH && status != RPC_X_SS_IN_NULL_CONTEXT) return status;
  TTableLock lock(Table().PartOf(handle).mutex);
  return handle->closing ? static_cast<int32_t>(ZAV_E_HANDLE_BAD) : status;
}

// The table entry of a handle with the services call that needs it.
bool RequestSend(void* value, int32_t code, int32_t inputSize, const void* input, int32_t* outputSize,
                 void* output) {
  THandleUse handle = ServerHandleFind(value);
  int32_t size = outputSize ? *outputSize : 0;
  int32_t status = handle->Services()->SendDriverMessage(handle->context, code, inputSize,
                                                         static_cast<const uint8_t*>(input), &size,
                                                         static_cast<uint8_t*>(output));
  status = HandleCallStatus(handle, status);
  if (outputSize) *outputSize = size;
  return BindingStatusCheck(handle->binding, status);
}

bool RequestDispatch(void* value, int32_t code, int32_t count, TKovexRequestArg* arguments) {
  THandleUse handle = ServerHandleFind(value);
  return HandleRequestCall(handle, code, count, arguments) == 0;
}

// Frees an entry that left the table and has no use left. Outside the table's
// locks: releasing the binding takes the binding table's, which is taken first
// elsewhere.
void HandleDestroy(TClientHandle* handle) {
  TBinding* binding = handle->binding;
  delete handle->ring.load();
  delete handle;
  BindingRelease(binding);
}

// A use of the entry of a value, which a close has not claimed; with claim
// set, the close of the caller claims it.
THandleUse HandleUseTake(void* value, bool claim) {
  THandlePart& part = Table().PartOf(value);
  TTableLock lock(part.mutex);
  for (TClientHandle* handle : part.handles) {
    if (handle != value) continue;
    if (handle->closing) break;
    if (claim) handle->closing = true;
    handle->references.fetch_add(1, std::memory_order_relaxed);
    return THandleUse(handle);
  }
  Raise(ZAV_E_HANDLE_BAD);
}

// The server's text as insert %1 and the handle's name as insert %2, cut after
// its server part or its board part when the code names that part.
void HandleErrorInsertsSet(const uint8_t* result, int32_t resultSize, TClientHandle* handle) {
  DWORD code = GetLastError();
  std::string text(reinterpret_cast<const char*>(result), strnlen(reinterpret_cast<const char*>(result),
                                                                  static_cast<size_t>(std::max(resultSize, 0))));
  char name[kHandleNameSize] = {};
  // A handle whose board has gone meanwhile has no name at the server: its server is still known here.
  if (!HandleNameGet(handle, name, sizeof name))
    std::snprintf(name, sizeof name, "%s", handle && handle->binding ? handle->binding->name : "");
  int cuts = code == ZAV_E_FROM_SERVER_NAMED ? 1 : code == ZAV_E_FROM_SOURCE ? 2 : 0;
  if (cuts && name[0] == '\\' && name[1] == '\\') {
    char* at = name + 2;
    for (int i = 0; i < cuts && at; ++i) {
      at = std::strchr(at, '\\');
      if (at && i + 1 < cuts) ++at;
    }
    if (at) *at = '\0';
  }
  // A module warning brings its own two inserts: the boards and the failure.
  const size_t first = text.size() + 1;
  if (code >= ZAV_W_MODULE_LOAD_FAILED && code <= 0xA2000108u && static_cast<size_t>(resultSize) > first) {
    const char* second = reinterpret_cast<const char*>(result) + first;
    const std::string failure(second, strnlen(second, static_cast<size_t>(resultSize) - first));
    ErrorInsertsSet(2, text.c_str(), failure.c_str());
    ErrorSet(code);
    return;
  }
  ErrorInsertsSet(2, text.c_str(), name);
  ErrorSet(code);
}

}  // namespace

void* LocalConfigHandleValue() { return kLocalConfigHandle; }

int32_t HandleRequestCall(TClientHandle* handle, int32_t code, int32_t count, TKovexRequestArg* arguments,
                          std::string* serverText) {
  // One call carries at most ZAV_TRANSFER_MAX bytes each way: room for an
  // answer is cut to it (a larger answer comes back as too small, with its
  // size), data to send beyond it is refused.
  for (int32_t i = 0; arguments && i < count; ++i) {
    if (arguments[i].length > ZAV_TRANSFER_MAX) {
      ErrorSet(ZAV_E_NOT_SUPPORTED);
      return static_cast<int32_t>(ZAV_E_NOT_SUPPORTED);
    }
    arguments[i].size = std::min(arguments[i].size, ZAV_TRANSFER_MAX);
  }
  int32_t resultSize = 0;
  uint8_t* result = nullptr;
  int32_t status = HandleCallStatus(
      handle, handle->Services()->Request(handle->context, code, count, arguments, &resultSize, &result));
  if (status == 0) {
    if (result) MIDL_user_free(result);
    return 0;
  }
  BindingStatusCheck(handle->binding, status);
  if (result) {
    if (serverText)
      serverText->assign(reinterpret_cast<const char*>(result),
                         strnlen(reinterpret_cast<const char*>(result), static_cast<size_t>(std::max(resultSize, 0))));
    HandleErrorInsertsSet(result, resultSize, handle);
    MIDL_user_free(result);
  }
  return status;
}

void HandleTableCreate() { g_table = new THandleTable; }

bool HandleTableEmpty() {
  if (!g_table) return true;
  TTableLock lock(g_table->mutex);
  return g_table->handles.empty();
}

THandleUse HandleListFind(void* value) { return HandleUseTake(value, false); }

THandleUse ServerHandleFind(void* value) {
  THandleUse handle = HandleListFind(value);
  if (!handle->HasServer()) Raise(ZAV_E_HANDLE_WRONG_KIND);
  return handle;
}

void HandleUseRelease(TClientHandle* handle) {
  // The release pairs with the acquire of the last one, which destroys.
  if (handle->references.fetch_sub(1, std::memory_order_acq_rel) == 1) HandleDestroy(handle);
}

TClientHandle* HandleListAdd(KOVEX_CONTEXT_HANDLE context, uint32_t openFlags, TBinding* binding, int32_t clientId) {
  THandleTable& table = Table();
  std::unique_ptr<TClientHandle> handle(new (std::nothrow) TClientHandle(context, openFlags, binding, clientId));
  if (!handle) Raise(ZAV_E_OUT_OF_MEMORY);
  if (binding) binding->Services()->CopyTo(handle->services.bytes);
  TTableLock lock(table.mutex);
  THandlePart& part = table.PartOf(handle.get());
  TTableLock partLock(part.mutex);
  try {
    table.handles.reserve(table.handles.size() + 1);
    part.handles.push_back(handle.get());
  } catch (const std::bad_alloc&) {
    Raise(ZAV_E_OUT_OF_MEMORY);
  }
  table.handles.push_back(handle.get());
  return handle.release();
}

void HandleListRemove(TClientHandle* handle) {
  THandleTable& table = Table();
  {
    TTableLock lock(table.mutex);
    auto it = std::find(table.handles.begin(), table.handles.end(), handle);
    if (it == table.handles.end()) return;
    THandlePart& part = table.PartOf(handle);
    TTableLock partLock(part.mutex);
    table.handles.erase(it);
    part.handles.erase(std::find(part.handles.begin(), part.handles.end(), handle));
  }
  HandleUseRelease(handle);  // the table's reference
}

void HandlesRunCloseHooks() {
  THandleTable& table = Table();
  // The hooks run outside the table mutex: ending a disk session waits for its
  // thread, whose pipe calls need the table. Each entry is held by a use meanwhile.
  std::vector<THandleUse> hooked;
  {
    TTableLock lock(table.mutex);
    hooked.reserve(table.handles.size());
    for (TClientHandle* handle : table.handles) {
      TTableLock partLock(table.PartOf(handle).mutex);
      if (handle->closing || !handle->ClosureGet().function) continue;
      handle->references.fetch_add(1, std::memory_order_relaxed);
      hooked.emplace_back(handle);
    }
  }
  for (THandleUse& handle : hooked) {
    const TClosure hook = handle->ClosureGet();
    if (!hook.function) continue;
    hook.function(hook.context, handle.get());
    handle->ClearClosureIf(hook.function);
  }
}

void HandlesCloseAll() {
  THandleTable& table = Table();
  for (;;) {
    TClientHandle* first = nullptr;
    {
      TTableLock lock(table.mutex);
      if (table.handles.empty()) return;
      first = table.handles.front();
    }
    bool closed = false;
    try {
      closed = HandleCloseEx(first, true);
    } catch (const TXBase&) {  // another thread is closing it
    }
    if (!closed) HandleListRemove(first);
  }
}

void* HandleOpenResolved(char* fullName, uint32_t openFlags) {
  char* boardAndPipe = HandleNameSplit(fullName);
  if (!boardAndPipe) return nullptr;
  if (std::strcmp(fullName, kLocalConfigName) == 0) {
    TLibraryState& library = Library();
    std::lock_guard guard(library.lock);
    if (library.localConfigHolders != 0) {
      ErrorSet(ZAV_E_SERVER_RESERVED);
      return nullptr;
    }
    library.localConfigHolders = 1;
    return kLocalConfigHandle;
  }
  if (strcasecmp(fullName, kClientName) == 0) {
    if (openFlags != kOpenControl) {
      ErrorSet(ZAV_E_OPEN_ATTRIBUTE_DEVICE);
      return nullptr;
    }
    return HandleListAdd(nullptr, openFlags, nullptr, 0);
  }
  TBinding* binding = BindingAcquire(fullName);
  int32_t status = 0;
  KOVEX_CONTEXT_HANDLE context = binding->Services()->Open(binding->rpc, binding->clientId, boardAndPipe,
                                                          static_cast<int32_t>(openFlags), &status);
  if (!context) {
    BindingStatusCheck(binding, status ? status : static_cast<int32_t>(ZAV_E_DRIVER_ERROR));
    BindingRelease(binding);
    return nullptr;
  }
  try {
    return HandleListAdd(context, openFlags, binding, binding->clientId);
  } catch (const TXBase& exception) {
    binding->Services()->Close(&context);
    BindingRelease(binding);
    CaughtErrorSet(exception);
    return nullptr;
  }
}

bool HandleCloseEx(void* value, bool forced) {
  if (value == kLocalConfigHandle) {
    TLibraryState& library = Library();
    std::lock_guard guard(library.lock);
    if (library.localConfigHolders > 0) --library.localConfigHolders;
    return true;
  }
  THandleUse handle = HandleUseTake(value, true);
  if (const TClosure hook = handle->ClosureGet(); hook.function) hook.function(hook.context, handle.get());
  KOVEX_CONTEXT_HANDLE context = handle->context;
  if (!context) {
    HandleListRemove(handle);
    return true;
  }
  // Calls still running on the handle keep their copy of the context; the
  // server turns them away once the context is closed.
  int32_t status = handle->Services()->Close(&context);
  if (status == 0 || forced) {
    HandleListRemove(handle);
    if (status == 0) return true;
  } else {
    TTableLock lock(Table().PartOf(handle.get()).mutex);
    handle->context = context;
    handle->closing = false;
  }
  if (status == kRpcServerUnavailable && !forced) BindingStatusCheck(handle->binding, status);
  else ErrorSet(static_cast<DWORD>(status));
  return false;
}

}  // namespace zavio32

using namespace zavio32;

namespace {

// The ring a server passed with the reply of a read, kept for the handle's
// later reads; descriptors of anything else are closed.
void RingTake(TClientHandle* handle) {
  int files[3];
  int count = RpcClientReplyFilesTake(files, 3);
  if (count == 2 && !handle->ring.load(std::memory_order_relaxed)) {
    TRingView* made = TRingView::Map(files[0], files[1]);
    TRingView* none = nullptr;
    if (made && !handle->ring.compare_exchange_strong(none, made, std::memory_order_release)) delete made;
    return;
  }
  for (int i = 0; i < count; ++i) close(files[i]);
}

// The board waits for room that a read by the lent cursor freed: request 2
// has the server take the cursor's news to the board.
void RoomFreedTell(TClientHandle* handle) {
  int32_t amount = 0;
  int32_t size = sizeof amount;
  handle->Services()->SendDriverMessage(handle->context, KOVEX_REQ_INPUT_AVAIL, 0, nullptr, &size,
                                        reinterpret_cast<uint8_t*>(&amount));
}

// A pipe text's server part and the rest, for system call 0.
int32_t ComPipeCall(const char* text, int32_t create) {
  char full[kHandleNameSize];
  if (!text || !HandleNameMap(text, full)) {
    ErrorSet(ZAV_E_NAME_INVALID);
    return 0;
  }
  char* rest = HandleNameSplit(full);
  if (!rest) return 0;
  TBinding* binding = BindingAcquire(full);
  int32_t result = 0;
  int32_t outputSize = 0;
  int32_t status = binding->Services()->SysCall(binding->rpc, KOVEX_SYS_COM_PIPE, binding->clientId, create,
                                                static_cast<int32_t>(std::strlen(rest) + 1),
                                                reinterpret_cast<const uint8_t*>(rest), &result, &outputSize, nullptr);
  bool done = BindingStatusCheck(binding, status);
  BindingRelease(binding);
  if (done) return 1;
  return status == static_cast<int32_t>(ZAV_W_PIPE_EXISTS) ? 1 : 0;
}

}  // namespace

extern "C" {

ZAVAPI HZAV ZavHandleOpenA(const char* name, uint32_t openFlags) {
  return Guarded<HZAV>(nullptr, [&]() -> HZAV {
    char full[kHandleNameSize];
    if (!name || !HandleNameMap(name, full)) {
      ErrorSet(ZAV_E_NAME_INVALID);
      return nullptr;
    }
    return HandleOpenResolved(full, openFlags);
  });
}

ZAVAPI int32_t ZavHandleClose(HZAV handle) {
  return Guarded<int32_t>(0, [&] { return HandleCloseEx(handle, false) ? 1 : 0; });
}

ZAVAPI int32_t ZavBufferGetEx(HZAV value, TZavBufferGetEx* control, void* buffer) {
  return Guarded<int32_t>(-1, [&]() -> int32_t {
    if (!control) Raise(ZAV_E_INPUT_BUFFER_NULL);
    if (control->iStructSize < 12) Raise(ZAV_E_STRUCT_SIZE);
    if (control->iBytesGetMin < 0 || control->iBytesGetMax < control->iBytesGetMin) Raise(ZAV_E_GETEX_MIN_MAX);
    if (control->iStructSize > 24) {
      if (control->iReserved != 0) Raise(ZAV_E_BUFFEREX_RESERVED);
      int32_t multiple = control->iBytesMultiple;
      if (multiple > 1 && (control->iBytesGetMin % multiple || control->iBytesGetMax % multiple))
        Raise(ZAV_E_GETEX_NOT_MULTIPLE);
    }
    if (control->iBytesGetMax == 0) return 0;
    if (!buffer) Raise(ZAV_E_RESULT_BUFFER_NULL);
    THandleUse handle = ServerHandleFind(value);
    const int32_t multiple = control->iStructSize > 24 ? control->iBytesMultiple : 1;
    if (TRingView* ring = handle->ring.load(std::memory_order_acquire)) {
      bool roomWanted = false;
      int32_t got = ring->Read(buffer, control->iBytesGetMin, control->iBytesGetMax, multiple, &roomWanted);
      if (got >= 0) {
        if (roomWanted) RoomFreedTell(handle);
        return got;
      }
    }
    // One call carries at most ZAV_TRANSFER_MAX bytes; the server sees the
    // record with the maximum it may fill.
    int32_t count = control->iBytesGetMax;
    std::vector<uint8_t> clamped;
    const uint8_t* record = reinterpret_cast<const uint8_t*>(control);
    if (count > ZAV_TRANSFER_MAX) {
      count = ZAV_TRANSFER_MAX - (multiple > 1 ? ZAV_TRANSFER_MAX % multiple : 0);
      if (count == 0) Raise(ZAV_E_MULTIPLE_TOO_LARGE);
      if (control->iBytesGetMin > count) Raise(ZAV_E_GETEX_MIN_MAX);
      clamped.assign(record, record + control->iStructSize);
      std::memcpy(clamped.data() + offsetof(TZavBufferGetEx, iBytesGetMax), &count, 4);
      record = clamped.data();
    }
    int32_t status = handle->Services()->PipeRead(handle->context, control->iStructSize, record, &count,
                                                  static_cast<uint8_t*>(buffer));
    status = HandleCallStatus(handle, status);
    RingTake(handle);
    return BindingStatusCheck(handle->binding, status) ? count : -1;
  });
}

ZAVAPI int32_t ZavBufferPutEx(HZAV value, TZavBufferPutEx* control, const void* data) {
  return Guarded<int32_t>(-1, [&]() -> int32_t {
    if (!control) Raise(ZAV_E_INPUT_BUFFER_NULL);
    if (control->iStructSize < 16) Raise(ZAV_E_STRUCT_SIZE);
    if (control->iBytesPut < 0) Raise(ZAV_E_PUTEX_COUNT_NEGATIVE);
    if (control->iStructSize >= 24 && control->iReserved != 0) Raise(ZAV_E_BUFFEREX_RESERVED);
    if (control->iStructSize >= 20 && control->iBytesMultiple > 1 && control->iBytesPut % control->iBytesMultiple)
      Raise(ZAV_E_PUTEX_NOT_MULTIPLE);
    if (control->iBytesPut == 0) return 0;
    if (!data) Raise(ZAV_E_INPUT_BUFFER_NULL);
    THandleUse handle = ServerHandleFind(value);
    // A put moves what fits: at most ZAV_TRANSFER_MAX bytes go in one call,
    // and the count the server returns says how many it took.
    int32_t count = control->iBytesPut;
    std::vector<uint8_t> clamped;
    const uint8_t* record = reinterpret_cast<const uint8_t*>(control);
    if (count > ZAV_TRANSFER_MAX) {
      const int32_t multiple = control->iStructSize >= 20 ? control->iBytesMultiple : 1;
      count = ZAV_TRANSFER_MAX - (multiple > 1 ? ZAV_TRANSFER_MAX % multiple : 0);
      if (count == 0) Raise(ZAV_E_MULTIPLE_TOO_LARGE);
      clamped.assign(record, record + control->iStructSize);
      std::memcpy(clamped.data() + offsetof(TZavBufferPutEx, iBytesPut), &count, 4);
      record = clamped.data();
    }
    int32_t spare = 0;
    int32_t status = handle->Services()->PipeWrite(handle->context, control->iStructSize, record, &count,
                                                   static_cast<const uint8_t*>(data), &spare);
    status = HandleCallStatus(handle, status);
    return BindingStatusCheck(handle->binding, status) ? count : -1;
  });
}

ZAVAPI int32_t ZavBufferPeek(HZAV value, TZavBufferPeek* control) {
  return Guarded<int32_t>(0, [&]() -> int32_t {
    int32_t asked = KOVEX_REQ_BUFFER_PEEK;
    TKovexRequestArg validate = KovexArgInput(&asked, sizeof asked);
    if (!RequestDispatch(value, KOVEX_REQ_VALIDATE, 1, &validate)) return 0;
    if (!control) Raise(ZAV_E_INPUT_BUFFER_NULL);
    if (control->iStructSize < 56) Raise(ZAV_E_STRUCT_SIZE);
    if (control->iBytesGetMin < 0 || control->iBytesGetMax < control->iBytesGetMin) Raise(ZAV_E_PEEK_MIN_MAX);
    if (control->iBytesMultiple < 0) Raise(ZAV_E_PEEK_MULTIPLE);
    if (!control->pvBuffer && control->iBytesGetMax != 0) Raise(ZAV_E_RESULT_BUFFER_NULL);
    if (ProcessDiskIoPeek(value, control)) return 1;
    // The 52-byte record of the wire: the buffer pointer travels as 4 zero bytes.
    uint8_t wire[52] = {};
    int32_t size = sizeof wire;
    std::memcpy(wire, &size, 4);
    std::memcpy(wire + 4, &control->iBytesGetMin, 24);
    std::memcpy(wire + 32, &control->i64OffsetRequested, 8);
    std::memcpy(wire + 40, &control->i64OffsetResult, 8);
    std::memcpy(wire + 48, &control->iBytesGot, 4);
    // At most ZAV_TRANSFER_MAX bytes come back in one call.
    int32_t most = control->iBytesGetMax;
    if (most > ZAV_TRANSFER_MAX) {
      most = ZAV_TRANSFER_MAX - (control->iBytesMultiple > 1 ? ZAV_TRANSFER_MAX % control->iBytesMultiple : 0);
      if (control->iBytesGetMin > most) Raise(ZAV_E_PEEK_MIN_MAX);
      std::memcpy(wire + 8, &most, 4);
    }
    TKovexRequestArg arguments[2] = {KovexArgInOut(wire, sizeof wire, sizeof wire),
                                     KovexArgOutput(control->pvBuffer, most)};
    if (!RequestDispatch(value, KOVEX_REQ_BUFFER_PEEK, 2, arguments)) return 0;
    std::memcpy(&control->i64OffsetResult, wire + 40, 8);
    std::memcpy(&control->iBytesGot, wire + 48, 4);
    return 1;
  });
}

ZAVAPI int32_t ZavInputAvail(HZAV handle) {
  return Guarded<int32_t>(-1, [&] {
    int32_t amount = 0;
    int32_t size = sizeof amount;
    return RequestSend(handle, KOVEX_REQ_INPUT_AVAIL, 0, nullptr, &size, &amount) ? amount : -1;
  });
}

ZAVAPI int32_t ZavOutputSpace(HZAV handle) {
  return Guarded<int32_t>(-1, [&] {
    int32_t space = 0;
    int32_t size = sizeof space;
    return RequestSend(handle, KOVEX_REQ_OUTPUT_SPACE, 0, nullptr, &size, &space) ? space : -1;
  });
}

ZAVAPI int32_t ZavInputFlushEx(HZAV handle, int32_t totalMs, int32_t quietMs, int32_t* discarded) {
  return Guarded<int32_t>(0, [&] {
    int32_t times[2] = {totalMs, quietMs};
    int32_t size = discarded ? 4 : 0;
    return RequestSend(handle, KOVEX_REQ_INPUT_FLUSH, sizeof times, times, &size, discarded) ? 1 : 0;
  });
}

ZAVAPI int32_t ZavInputFlush(HZAV handle) {
  int32_t discarded = 0;
  return ZavInputFlushEx(handle, 20000, 100, &discarded) ? discarded : -1;
}

ZAVAPI int32_t ZavOutputEmpty(HZAV handle) {
  return Guarded<int32_t>(0, [&] { return RequestDispatch(handle, KOVEX_REQ_PIPE_EMPTY, 0, nullptr) ? 1 : 0; });
}

// A board reset and a ZAVL reload are configuration keys (requests 31 and 30).
ZAVAPI int32_t ZavReset(HZAV handle) {
  TZavHandleQueryA record;
  ZavStructPrepare(&record, sizeof record);
  record.pszKey = "ZavlReset";
  return ZavHandleConfigA(handle, &record);
}

ZAVAPI int32_t ZavReinitialize(HZAV handle) {
  TZavHandleQueryA record;
  ZavStructPrepare(&record, sizeof record);
  record.pszKey = "ZavlReload";
  return ZavHandleConfigA(handle, &record);
}

ZAVAPI int32_t ZavComPipeCreateA(const char* pipeText) {
  return Guarded<int32_t>(0, [&] { return ComPipeCall(pipeText, 1); });
}

ZAVAPI int32_t ZavComPipeDeleteA(const char* pipeText) {
  return Guarded<int32_t>(0, [&] { return ComPipeCall(pipeText, 0); });
}

}  // extern "C"
