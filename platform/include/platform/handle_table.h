// Internal contract of the stand-ins: one handle table per process for every
// kernel object, file and device handle, so CloseHandle, ReadFile and the waits
// work on all of them.
#pragma once

#include <platform/kernel.h>

#include <functional>
#include <memory>

namespace trovix::platform {

class KernelObject : public std::enable_shared_from_this<KernelObject> {
 public:
  virtual ~KernelObject() = default;
  virtual const char* TypeName() const = 0;
  // Called when the last handle to the object is closed (objects may outlive
  // their handles while a call in flight still holds a reference).
  virtual void OnLastHandleClosed() {}
};

// An object that ReadFile/WriteFile/DeviceIoControl/CancelIo dispatch to. Each
// call follows the Win32 contract: returns FALSE with the thread's last error set.
class IoObject : public KernelObject {
 public:
  typedef void (*CompletionRoutine)(DWORD errorCode, DWORD bytesTransferred, LPOVERLAPPED overlapped);

  virtual BOOL Read(LPVOID buffer, DWORD size, LPDWORD bytesRead, LPOVERLAPPED overlapped);
  virtual BOOL Write(LPCVOID buffer, DWORD size, LPDWORD bytesWritten, LPOVERLAPPED overlapped);
  // Completion runs as an APC on the calling thread.
  virtual BOOL ReadEx(LPVOID buffer, DWORD size, LPOVERLAPPED overlapped, CompletionRoutine completion);
  virtual BOOL WriteEx(LPCVOID buffer, DWORD size, LPOVERLAPPED overlapped, CompletionRoutine completion);
  virtual BOOL IoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD bytesReturned,
                         LPOVERLAPPED overlapped);
  virtual BOOL Flush();
  virtual BOOL Cancel();
  // Overlapped requests with an event return ERROR_IO_PENDING as soon as they
  // are sent (TrovixDeviceFileStartUnanswered); objects that cannot fail it.
  virtual BOOL StartUnanswered(BOOL on);
  // Result of an overlapped operation issued on this object.
  virtual BOOL OverlappedResult(LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);
};

// Adds an object; returns its new handle (never NULL or INVALID_HANDLE_VALUE).
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);

// The object behind a handle, or null with last error 6 (ERROR_INVALID_HANDLE).
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  auto object = std::dynamic_pointer_cast<T>(LookupHandle(handle));
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

// Removes a handle; false with last error 6 when it is not in the table.
bool RemoveHandle(HANDLE handle);

// Queues a routine to a thread of this process by its id; it runs the next time
// that thread waits alertably. False when no such thread exists.
bool QueueApcToThread(DWORD threadId, std::function<void()> routine);

}  // namespace trovix::platform
