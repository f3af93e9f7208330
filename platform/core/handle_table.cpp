// The process's handle table and last error.
#include "kernel_internal.h"

#include <unordered_map>

namespace trovix::platform {

namespace {

thread_local DWORD t_lastError = 0;

class HandleTable {
 public:
  HANDLE Insert(std::shared_ptr<KernelObject> object) {
    std::lock_guard lock(mutex_);
    uintptr_t value;
    do {
      value = next_;
      next_ += 4;
      // Stay clear of NULL, the pseudo handles and the top of the range.
      if (next_ >= 0x7FFFFFF0u) next_ = kFirst;
    } while (entries_.count(value));
    ++handleCounts_[object.get()];
    entries_.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
  }

  std::shared_ptr<KernelObject> Lookup(HANDLE handle) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
    return it == entries_.end() ? nullptr : it->second;
  }

  bool Remove(HANDLE handle) {
    std::shared_ptr<KernelObject> object;
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
      if (it == entries_.end()) return false;
      object = std::move(it->second);
      entries_.erase(it);
      auto count = handleCounts_.find(object.get());
      if (--count->second == 0) {
        handleCounts_.erase(count);
        last = true;
      }
    }
    // Outside the lock: the object may close other handles or block briefly.
    if (last) object->OnLastHandleClosed();
    return true;
  }

 private:
  static constexpr uintptr_t kFirst = 0x104;
  std::mutex mutex_;
  uintptr_t next_ = kFirst;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> entries_;
  std::unordered_map<KernelObject*, int> handleCounts_;
};

HandleTable& Table() {
  // Never destroyed: threads may still close handles while the process exits.
  static HandleTable* table = new HandleTable;
  return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) { return Table().Insert(std::move(object)); }

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  if (handle == core::CurrentThreadPseudoHandle()) return core::CurrentThread().object;
  auto object = Table().Lookup(handle);
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

bool RemoveHandle(HANDLE handle) {
  if (!Table().Remove(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

// ---- IoObject defaults: an object that does not support a call fails it the way
// Windows fails a call a device does not implement.

BOOL IoObject::Read(LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}
BOOL IoObject::Write(LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) {
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}
BOOL IoObject::ReadEx(LPVOID, DWORD, LPOVERLAPPED, CompletionRoutine) {
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}
BOOL IoObject::WriteEx(LPCVOID, DWORD, LPOVERLAPPED, CompletionRoutine) {
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}
BOOL IoObject::IoControl(DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}
BOOL IoObject::Flush() {
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}
// Nothing is pending on an object that issues no overlapped operations.
BOOL IoObject::Cancel() { return TRUE; }
BOOL IoObject::StartUnanswered(BOOL) {
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}

// Generic result of an overlapped operation: Internal holds STATUS_PENDING while
// it runs, then the Win32 result code; InternalHigh holds the bytes moved.
BOOL IoObject::OverlappedResult(LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
  if (!overlapped || !bytesTransferred) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* status = reinterpret_cast<volatile ULONG_PTR*>(&overlapped->Internal);
  while (__atomic_load_n(status, __ATOMIC_ACQUIRE) == STATUS_PENDING) {
    if (!wait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    if (overlapped->hEvent) {
      if (WaitForSingleObject(overlapped->hEvent, INFINITE) == WAIT_FAILED) return FALSE;
      if (__atomic_load_n(status, __ATOMIC_ACQUIRE) == STATUS_PENDING) Sleep(1);
    } else {
      Sleep(1);
    }
  }
  *bytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
  DWORD result = static_cast<DWORD>(overlapped->Internal);
  if (result != ERROR_SUCCESS) {
    SetLastError(result);
    return FALSE;
  }
  return TRUE;
}

}  // namespace trovix::platform

using namespace trovix::platform;

DWORD GetLastError(void) { return t_lastError; }
void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }
void SetLastErrorEx(DWORD dwErrCode, DWORD) { t_lastError = dwErrCode; }

BOOL CloseHandle(HANDLE hObject) {
  if (hObject == core::CurrentProcessPseudoHandle() || hObject == core::CurrentThreadPseudoHandle()) return TRUE;
  return RemoveHandle(hObject) ? TRUE : FALSE;
}

BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     LPHANDLE lpTargetHandle, DWORD, BOOL, DWORD dwOptions) {
  // Handles are per process; only duplication within this process is possible.
  if (hSourceProcessHandle != core::CurrentProcessPseudoHandle() ||
      hTargetProcessHandle != core::CurrentProcessPseudoHandle()) {
    if (!LookupHandle(hSourceProcessHandle) || !LookupHandle(hTargetProcessHandle)) return FALSE;
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!lpTargetHandle) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto object = LookupHandle(hSourceHandle);
  if (!object) return FALSE;
  *lpTargetHandle = InsertHandle(object);
  if (dwOptions & DUPLICATE_CLOSE_SOURCE) CloseHandle(hSourceHandle);
  return TRUE;
}
