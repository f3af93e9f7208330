// The server and board objects, their open rules, the board lists and the list
// of client handles.
#include "server_core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace {

// Either of these two top bits makes an open a data open. HandleCreate and OpenControlRelease test
// the same thing as openFlags >= 0x40000000, so the mask and that limit must change together.
constexpr uint32_t kDataFlags = 0xC0000000;
constexpr uint32_t kFlagged = 0x10000000;

}  // namespace

// A new open clashes only with opens of its own sort: data with data, flagged with flagged. An
// open with neither bit passes however many handles exist, as long as no mode is set on the
// record.
bool TOpenControl::FreeFor(uint32_t openFlags) const {
  if (openMode != 0) return false;
  if ((openFlags & kDataFlags) && dataCount > 0) return false;
  if ((openFlags & kFlagged) && flaggedCount > 0) return false;
  return true;
}

// For a board this can end in ReleaseIfUnplugged deleting the object, so the caller must not use
// the object once Close has returned.
uint32_t TKovexObject::Close(TServerHandle* handle) { return HandleRelease(&openControl, this, handle); }

// ---- server ----

TServerHandle* TServerInfo::Open(handle_t binding, uint32_t clientId, uint32_t openFlags) {
  return HandleCreate(&openControl, this, openFlags, kKindServer, binding, clientId);
}

bool TServerInfo::HasOpenPipes() {
  bool busy = false;
  ZavListAll().Lock();
  for (TZavInfo* board : ZavListAll().items)
    if (board->IsBusy()) busy = true;
  ZavListAll().Unlock();
  return busy;
}

namespace {

// Walks every board and pipe under the board-list mutex.
template <class Test>
bool EveryBoardAndPipe(Test test) {
  // The result is carried in a flag so that every path reaches Unlock. The inner break leaves only
  // the pipe loop, which is why ok is tested again before the next board.
  bool ok = true;
  ZavListAll().Lock();
  for (TZavInfo* board : ZavListAll().items) {
    if (!test(board->openControl)) {
      SetLastError(ZAV_E_BOARD_RESERVED);
      ok = false;
      break;
    }
    for (TKovexObject* pipe : board->pipeTable) {
      if (pipe && !test(pipe->openControl)) {
        SetLastError(ZAV_E_PIPE_RESERVED);
        ok = false;
        break;
      }
    }
    if (!ok) break;
  }
  ZavListAll().Unlock();
  return ok;
}

}  // namespace

// An open of the server needs the whole tree free: the server's own record, then each listed board
// and each pipe in its table.
bool TServerInfo::OpenAllowed(uint32_t openFlags) {
  if (!openControl.FreeFor(openFlags)) return false;
  return EveryBoardAndPipe([&](const TOpenControl& r) { return r.FreeFor(openFlags); });
}

bool TServerInfo::OpenAllowedMode2(uint32_t) {
  if (!openControl.CompatibleMode2()) return false;
  return EveryBoardAndPipe([](const TOpenControl& r) { return r.CompatibleMode2(); });
}

// ---- board ----

TZavInfo::TZavInfo() { std::memset(info, 0, 24); }

TServerHandle* TZavInfo::Open(handle_t binding, uint32_t clientId, uint32_t openFlags) {
  uint16_t s = StateGet();
  // StateGet returns the server's state while the server is not ready, so a board's own state
  // counts here only under a ready server.
  if (s != kStateStarting && s != kStateReady && s != kStateRestart) return nullptr;
  return HandleCreate(&openControl, this, openFlags, kKindBoard, binding, clientId);
}

bool TZavInfo::HasOpenPipes() {
  for (TKovexObject* pipe : pipeTable)
    if (pipe && pipe->openControl.AnyHandle()) return true;
  return false;
}

// Looks at the server above the board and the pipes below it; handles on other boards do not
// matter.
bool TZavInfo::OpenAllowed(uint32_t openFlags) {
  if (!ServerObject().openControl.FreeFor(openFlags) || !openControl.FreeFor(openFlags)) return false;
  for (TKovexObject* pipe : pipeTable)
    if (pipe && !pipe->openControl.FreeFor(openFlags)) return false;
  return true;
}

bool TZavInfo::OpenAllowedMode2(uint32_t) {
  if (!ServerObject().openControl.CompatibleMode2() || !openControl.CompatibleMode2()) return false;
  for (TKovexObject* pipe : pipeTable)
    if (pipe && !pipe->openControl.CompatibleMode2()) return false;
  return true;
}

// Plain handles on the server, those in otherCount, do not stop a mode 1 open; data and flagged
// ones do. Once allowed, HandleCreate sets openMode to 1 and FreeFor then refuses further opens.
bool TZavInfo::OpenAllowedMode1() {
  const TOpenControl& s = ServerObject().openControl;
  return s.dataCount == 0 && s.flaggedCount == 0 && !IsBusy();
}

// Only mode 1 on the server or the board refuses a query open. Mode 2 and the handle counts are
// ignored, so a query can run beside data handles.
bool TZavInfo::OpenAllowedQuery() { return ServerObject().openControl.openMode != 1 && openControl.openMode != 1; }

uint16_t TZavInfo::StateGet() {
  uint16_t server = ServerObject().StateGet();
  return server != kStateReady ? server : state.load();
}

// Returns 1 when busy, the state when the board is not unplugged, and 0 once it has been taken off
// the unplugged list. That list owns its boards, so Remove deletes this object and nothing may
// touch it after a 0.
uint32_t TZavInfo::ReleaseIfUnplugged() {
  if (IsBusy()) return 1;
  uint16_t s = StateGet();
  if (s != kStateUnplugged) return s;
  ZavListUnplugged().Remove(this);
  return 0;
}

// Finders compare names under the board list's lock, so a rename takes it too.
namespace {
// Guards a board's name for EventName, which threads holding other locks (a USB
// I/O thread holds the server lock) call: it is taken last and held for a copy.
std::mutex g_boardNameLock;
}  // namespace

void TZavInfo::NameSet(const char* text) {
  ZavListAll().Lock();
  {
    std::lock_guard<std::mutex> guard(g_boardNameLock);
    std::memset(info, 0, 24);
    // At most 23 characters go into the 24 cleared bytes, so the last byte stays zero: a
    // 30-character name is cut to 23 and still ends properly. A null text gives an empty name.
    std::strncpy(reinterpret_cast<char*>(info), text ? text : "", 23);
  }
  ZavListAll().Unlock();
}

std::string TZavInfo::EventName() const {
  std::string name;
  {
    std::lock_guard<std::mutex> guard(g_boardNameLock);
    name = Name();
  }
  return name.empty() ? devicePath : name;
}

// Each index has two neighbouring slots, direction 1 first. Index 5 with direction 2 is slot 5 * 2
// + 1 = 11, and the highest, 127 with direction 2, is 255. An unused slot also gives null.
TKovexObject* TZavInfo::PipeGet(uint32_t index, uint32_t direction) const {
  if (index >= 128 || direction < 1 || direction > 2) return nullptr;
  return pipeTable[index * 2 + (direction - 1)];
}

// ---- board lists ----

TListZavInfo::TListZavInfo(bool owns) : owns(owns), mutex(CreateMutexA(nullptr, FALSE, nullptr)) {
  if (!mutex) ErrorCodeThrow(GetLastError());
}

TListZavInfo::~TListZavInfo() {
  Empty();
  CloseHandle(mutex);
}

// Every list operation of the system holds the mutex of the list of all boards.
void TListZavInfo::Lock() { WaitForSingleObject(ZavListAll().mutex, INFINITE); }
// Must run on the thread that called Lock, since a Win32 mutex belongs to its thread. The same
// thread may nest Lock calls, with one Unlock for each.
void TListZavInfo::Unlock() { ReleaseMutex(ZavListAll().mutex); }

// Takes no lock itself, so the caller holds Lock around it. Refusing a duplicate also keeps an
// owning list from deleting one board twice in Empty.
bool TListZavInfo::Add(TZavInfo* board) {
  if (std::find(items.begin(), items.end(), board) != items.end()) return false;
  items.push_back(board);
  return true;
}

void TListZavInfo::Remove(TZavInfo* board) {
  auto it = std::find(items.begin(), items.end(), board);
  if (it == items.end()) return;
  // The entry goes before the board is deleted, so the list never holds a pointer to a board being
  // destroyed.
  items.erase(it);
  if (owns) delete board;
}

void TListZavInfo::Empty() {
  std::vector<TZavInfo*> taken;
  // The list is already empty when the first destructor runs, so code reached from there finds no
  // half-deleted entries.
  taken.swap(items);
  if (owns)
    for (TZavInfo* board : taken) delete board;
}

// Global objects in the order the library constructs them.
namespace {
struct TServerGlobals {
  // This list only refers to boards; the other three delete what is removed from them. A board can
  // therefore be in this list and in an owning one without being deleted twice.
  TListZavInfo all{false};
  TListZavInfo pci{true};
  TListZavInfo unplugged{true};
  TListZavInfo usb{true};
  TServerInfo server;
  TListServerHandle handles;
};
TServerGlobals& Globals() {
  // The first call constructs everything, and the language makes that safe between threads. As
  // nothing deletes the object, no list destructor runs at process exit.
  static TServerGlobals* globals = new TServerGlobals;  // lives until the process ends
  return *globals;
}
}  // namespace

TServerInfo& ServerObject() { return Globals().server; }
TListZavInfo& ZavListAll() { return Globals().all; }
TListZavInfo& ZavListPci() { return Globals().pci; }
TListZavInfo& ZavListUsb() { return Globals().usb; }
TListZavInfo& ZavListUnplugged() { return Globals().unplugged; }
TListServerHandle& ServerHandles() { return Globals().handles; }

namespace {
// The first match in list order wins. The lock is free again on return, so a caller that needs the
// board to stay listed holds Lock around both the search and the use.
template <class Match>
TZavInfo* ZavFind(Match match) {
  TZavInfo* found = nullptr;
  ZavListAll().Lock();
  for (size_t i = 0; i < ZavListAll().items.size(); ++i) {
    if (match(ZavListAll().items[i], i)) {
      found = ZavListAll().items[i];
      break;
    }
  }
  ZavListAll().Unlock();
  return found;
}
}  // namespace

TZavInfo* ZavFindByName(const char* name) {
  return ZavFind([&](TZavInfo* board, size_t) {
    if (std::strcmp(board->Name(), name) == 0) return true;
    // Also accepts one leading character, whatever it is, followed by the board number in plain
    // decimal. For board 3, "#3" matches; "#03" and "#3x" also parse as 3 but fail the text
    // comparison. The name[0] test keeps name + 1 from passing the end of an empty name.
    return name[0] && std::strtoul(name + 1, nullptr, 10) == board->boardNumber &&
           std::to_string(board->boardNumber) == std::string(name + 1);
  });
}
TZavInfo* ZavFindByBoardNumber(uint32_t number) {
  return ZavFind([&](TZavInfo* board, size_t) { return board->boardNumber == number; });
}
TZavInfo* ZavFindByIndex(uint32_t index) {
  return ZavFind([&](TZavInfo*, size_t i) { return i == index; });
}
TZavInfo* ZavFindBySerial(uint32_t serial) {
  return ZavFind([&](TZavInfo* board, size_t) {
    uint32_t value;
    // The serial is four bytes at offset 48 of info; memcpy reads them without needing alignment.
    std::memcpy(&value, board->info + 48, 4);
    return value == serial;
  });
}

// Finds the first other board with the same serial and writes its name, or its device path when it
// has no name. The buffer is left alone when the result is false.
bool ZavSerialHolder(const TZavInfo& board, char* buffer, size_t size) {
  uint32_t serial;
  std::memcpy(&serial, board.info + 48, 4);
  bool held = false;
  ZavListAll().Lock();
  for (TZavInfo* other : ZavListAll().items) {
    uint32_t value;
    std::memcpy(&value, other->info + 48, 4);
    if (other == &board || value != serial) continue;
    std::snprintf(buffer, size, "%s", other->Name()[0] ? other->Name() : other->devicePath.c_str());
    held = true;
    break;
  }
  ZavListAll().Unlock();
  return held;
}

// ---- handles ----

bool TServerHandle::CanControl() const {
  // The mode 1 bit wins over the rest: 0x20020000 may control, 0x20000000 alone may not. Without
  // it, a mode 2, flagged or query bit denies control, so a plain 0x40000000 open has it.
  return (openFlags & 0x20000) || !(openFlags & (0x10000 | 0x10000000 | 0x20000000));
}

void TListServerHandle::Add(TServerHandle* handle) {
  handle->useCount.fetch_add(1, std::memory_order_relaxed);  // the list's own
  // Lock order is the list's mutex, then the bucket's lock, here and in Remove. Acquire takes only
  // the bucket's lock, so lookups do not wait for the whole list.
  std::lock_guard order(mutex);
  items.push_back(handle);
  TBucket& bucket = BucketOf(handle->Context());
  std::lock_guard lock(bucket.lock);
  try {
    bucket.handles.push_back(handle);
  } catch (...) {
    // The list's mutex is still held, so the last item is this handle and both containers are left
    // without it.
    items.pop_back();
    handle->useCount.fetch_sub(1, std::memory_order_relaxed);
    throw;
  }
}

void TListServerHandle::Remove(TServerHandle* handle) {
  {
    std::lock_guard order(mutex);
    auto it = std::find(items.begin(), items.end(), handle);
    // A second removal ends here, so the list's reference is dropped only once.
    if (it == items.end()) return;
    items.erase(it);
    TBucket& bucket = BucketOf(handle->Context());
    std::lock_guard lock(bucket.lock);
    std::erase(bucket.handles, handle);
    handle->released.store(true, std::memory_order_relaxed);
  }
  // Done after both locks are free, because this may be the last use and delete the handle.
  Release(handle);  // the list's reference
}

TServerHandle* TListServerHandle::Acquire(void* context) {
  if (!context) return nullptr;
  TBucket& bucket = BucketOf(context);
  std::lock_guard lock(bucket.lock);
  for (TServerHandle* handle : bucket.handles) {
    // Different contexts can share a bucket, so the context itself is compared. A handle returned
    // from here carries a use that the caller gives back with Release.
    if (handle->Context() != context) continue;
    // Listed, so the list's reference keeps it alive until this one is taken.
    handle->useCount.fetch_add(1, std::memory_order_relaxed);
    return handle;
  }
  return nullptr;
}

void TListServerHandle::Release(TServerHandle* handle) {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last use. The
  // acquire-release order makes the other threads' earlier writes visible before the delete.
  if (handle->useCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete handle;
}

KOVEX_CONTEXT_HANDLE TListServerHandle::First() {
  std::shared_lock lock(mutex);
  return items.empty() ? nullptr : items.front()->Context();
}

size_t TListServerHandle::Count() {
  std::shared_lock lock(mutex);
  return items.size();
}

// Copies the pointers without taking a use on them, so an entry stays valid only while something
// else holds the handle.
std::vector<TServerHandle*> TListServerHandle::Snapshot() {
  std::shared_lock lock(mutex);
  return items;
}

namespace {

DWORD ReservedCode(uint16_t kind) {
  return kind == kKindBoard ? ZAV_E_BOARD_RESERVED : kind == kKindServer ? ZAV_E_SERVER_RESERVED : ZAV_E_PIPE_RESERVED;
}

}  // namespace

int32_t TransportOfBinding(handle_t binding) {
  // No binding gives 1; a binding whose protocol sequence cannot be read gives -1.
  if (!binding) return 1;
  RPC_CSTR text = nullptr;
  if (RpcBindingToStringBindingA(binding, &text) != RPC_S_OK) return -1;
  RPC_CSTR protseq = nullptr;
  int32_t index = -1;
  if (RpcStringBindingParseA(text, nullptr, &protseq, nullptr, nullptr, nullptr) == RPC_S_OK) {
    index = ProtseqIndex(reinterpret_cast<const char*>(protseq));
    RpcStringFreeA(&protseq);
  }
  RpcStringFreeA(&text);
  return index;
}

uint32_t CallerProcessId() {
  unsigned long pid = 0;
  // A null binding asks about the call this thread is serving. With no call active the caller is
  // this process itself; other failures give 0.
  RPC_STATUS status = I_RpcBindingInqLocalClientPID(nullptr, &pid);
  if (status == RPC_S_OK) return static_cast<uint32_t>(pid);
  return status == RPC_S_NO_CALL_ACTIVE ? GetCurrentProcessId() : 0;
}

// The client-id mutex is held from the check to the counting, so two opens cannot both find the
// object free. A handle returned carries two uses, the list's and the opener's; on failure the
// result is null with the last error set.
TServerHandle* HandleCreate(TOpenControl* record, TKovexObject* object, uint32_t openFlags, uint16_t kind,
                            handle_t binding, uint32_t clientId) {
  HANDLE mutex = nullptr;
  try {
    mutex = ClientIdMutexLock(20000);
  } catch (const TXBase& e) {
    SetLastError(e.Code());
    return nullptr;
  }
  TServerHandle* handle = nullptr;
  DWORD error = 0;
  try {
    // The low 16 bits of the flags are replaced by the kind: 0x40010007 keeps 0x40010000.
    handle = new (std::nothrow) TServerHandle(object, (openFlags & 0xFFFF0000u) | kind, clientId,
                                              TransportOfBinding(binding));
    if (!handle) ErrorCodeThrow(ZAV_E_OUT_OF_MEMORY);
    handle->ownerPid = CallerProcessId();
    bool allowed;
    // When several of these bits are set, the first test in this order decides: mode 1, then
    // query, then mode 2.
    if (openFlags & 0x20000) {
      allowed = object->OpenAllowedMode1();
      if (allowed) record->openMode = 1;
    } else if (openFlags & 0x20000000) {
      allowed = object->OpenAllowedQuery();
    } else if (openFlags & 0x10000) {
      allowed = object->OpenAllowedMode2(openFlags);
      if (allowed) record->openMode = 2;
    } else {
      allowed = object->OpenAllowed(openFlags);
    }
    if (!allowed) ErrorCodeThrow(ReservedCode(kind));
    if (openFlags >= 0x40000000) {
      // A mode 2 data open does not record its client. While dataClientId is zero,
      // OpenControlRelease accepts a close from any client.
      if (!(openFlags & 0x10000)) record->dataClientId = clientId;
      if (record->dataCount == 0) object->FirstDataHandleOpened();
      ++record->dataCount;
    } else if (openFlags & kFlagged) {
      ++record->flaggedCount;
    } else {
      ++record->otherCount;
    }
    // Listed with a use held for the opener, so a close that comes at once
    // cannot free it before the opener has read its context.
    handle->useCount = 1;
    ServerHandles().Add(handle);
  } catch (const TXBase& e) {
    error = e.Code();
  } catch (...) {
    error = ZAV_E_OUT_OF_MEMORY;
  }
  if (error) {
    delete handle;
    handle = nullptr;
  }
  ClientIdMutexUnlock(mutex);
  // Set last, so that neither the delete nor the unlock can overwrite the error.
  if (error) SetLastError(error);
  return handle;
}

bool OpenControlRelease(TOpenControl* record, TServerHandle* handle, TKovexObject* object) {
  // Tests the bits in the same order as HandleCreate, so a handle leaves the counter it was added
  // to.
  if (handle->openFlags >= 0x40000000) {
    // A recorded client is the only one that may close a data handle. The refusal comes before
    // anything in the record changes.
    if (record->dataClientId && handle->clientId != record->dataClientId) return false;
    // Compares the count before the decrement: going from 1 to 0 forgets the client and tells the
    // object, the counterpart of FirstDataHandleOpened.
    if (record->dataCount-- == 1) {
      record->dataClientId = 0;
      object->LastDataHandleClosed(handle);
    }
  } else if (handle->openFlags & kFlagged) {
    --record->flaggedCount;
  } else {
    --record->otherCount;
  }
  // Plain handles do not keep a mode alive. In mode 2 with two data handles and no flagged ones,
  // the first close leaves the mode and the second clears it.
  if (record->dataCount == 0 && record->flaggedCount == 0) record->openMode = 0;
  return true;
}

uint32_t HandleRelease(TOpenControl* record, TKovexObject* object, TServerHandle* handle) {
  // Called before the mutex is taken, so the hook does not run under it.
  if (const TClosure hook = handle->ClosureGet(); hook.function) hook.function(hook.context, handle);
  HANDLE mutex = nullptr;
  try {
    mutex = ClientIdMutexLock(20000);
  } catch (const TXBase& e) {
    SetLastError(e.Code());
    return e.Code();
  }
  uint32_t result = 0;
  // Two closes of one handle may both have found it listed; only the first
  // releases it (both hold the client-id mutex).
  if (handle->released.load() || !OpenControlRelease(record, handle, object)) {
    result = ZAV_E_HANDLE_BAD;
  } else {
    // Drops the list's use, so from here on the handle exists only through uses held elsewhere.
    ServerHandles().Remove(handle);
    // Under the mutex: a removal that finds the object idle once the mutex is
    // free may delete it, so nothing may touch it after.
    object->ReleaseIfUnplugged();
  }
  ClientIdMutexUnlock(mutex);
  if (result) SetLastError(result);
  return result;
}

bool HandleNameGet(TServerHandle* handle, char* buffer, size_t size) {
  // Four bytes is the server's name, three characters, with its terminator.
  if (!buffer || size < 4) return false;
  std::string text;
  switch (handle->KindGet()) {
    case kKindServer:
      text = "\\\\.";
      break;
    case kKindBoard:
      text = std::string("\\\\.\\") + static_cast<TZavInfo*>(handle->Object())->Name();
      break;
    default:
      return false;
  }
  // strncpy leaves no terminator when the text fills the space, hence the next line. With size 8,
  // a board's name gets the four-character prefix and three characters of its own.
  std::strncpy(buffer, text.c_str(), size - 1);
  buffer[size - 1] = 0;
  return true;
}

