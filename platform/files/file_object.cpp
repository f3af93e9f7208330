// File handles: CreateFileA and the calls that read, write and position them.
// Overlapped requests on files complete before the call returns, as Windows
// allows; their results wait in the OVERLAPPED record.
#include "drive_limits_internal.h"
#include "files_internal.h"
#include "share_locks.h"

#include <platform/device_namespace.h>
#include <platform/handle_table.h>
#include <platform/kernel.h>

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace trovix::platform::files {
namespace {

constexpr DWORD kSectorSize = 512;

struct OpenMode {
  bool read = false;
  bool write = false;
  bool append = false;  // append without write: every write goes to the end
  bool remove = false;
};

class FileObject : public IoObject {
 public:
  FileObject(int fd, std::filesystem::path host, OpenMode mode, DWORD flags, bool directory, char drive)
      : fd_(fd), host_(std::move(host)), mode_(mode), flags_(flags), directory_(directory) {
    // A drive with test settings is read at open; other drives cost nothing per transfer.
    if (drive && DriveHasLimits(drive)) {
      limitedDrive_ = drive;
      sectorSize_ = DriveSectorSize(drive);
    }
  }
  ~FileObject() override {
    share_.Release();
    ::close(fd_);
  }

  const char* TypeName() const override { return "File"; }
  ShareLock& share() { return share_; }
  // Terminals and pipes have no position: they move bytes with read and write.
  void SetStream() { stream_ = true; }
  // An unbuffered file bypasses the page cache where the host's file system
  // allows it (set after the open, so a refusal leaves nothing created twice);
  // where it does not, and for anything but a regular file, it stays buffered.
  void DirectTry() {
    struct stat info{};
    direct_ = !stream_ && ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && DirectSet(true);
  }
  int fd() const { return fd_; }

  void OnLastHandleClosed() override {
    if (flags_ & FILE_FLAG_DELETE_ON_CLOSE) ::unlink(host_.c_str());
  }

  BOOL Read(LPVOID buffer, DWORD size, LPDWORD bytesRead, LPOVERLAPPED overlapped) override {
    DWORD done = 0;
    DWORD error = Transfer(false, buffer, size, overlapped, &done);
    return Finish(error, done, bytesRead, overlapped);
  }

  BOOL Write(LPCVOID buffer, DWORD size, LPDWORD bytesWritten, LPOVERLAPPED overlapped) override {
    DWORD done = 0;
    DWORD error = Transfer(true, const_cast<LPVOID>(buffer), size, overlapped, &done);
    return Finish(error, done, bytesWritten, overlapped);
  }

  BOOL ReadEx(LPVOID buffer, DWORD size, LPOVERLAPPED overlapped, CompletionRoutine completion) override {
    return TransferEx(false, buffer, size, overlapped, completion);
  }

  BOOL WriteEx(LPCVOID buffer, DWORD size, LPOVERLAPPED overlapped, CompletionRoutine completion) override {
    return TransferEx(true, const_cast<LPVOID>(buffer), size, overlapped, completion);
  }

  BOOL IoControl(DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) override {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }

  BOOL Flush() override {
    if (!mode_.write && !mode_.append) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (::fsync(fd_) != 0) {
      SetLastError(ErrorFromErrno(errno));
      return FALSE;
    }
    return TRUE;
  }

  BOOL Cancel() override { return TRUE; }  // nothing is ever pending

  BOOL OverlappedResult(LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) override {
    if (!overlapped || !bytesTransferred) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    *bytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
    if (overlapped->Internal != 0) {
      SetLastError(static_cast<DWORD>(overlapped->Internal));
      return FALSE;
    }
    return TRUE;
  }

  DWORD Seek(int64_t distance, DWORD method, uint64_t* newPosition, bool fitIn32Bits) {
    std::lock_guard guard(lock_);
    int64_t base = 0;
    switch (method) {
      case FILE_BEGIN: break;
      case FILE_CURRENT: base = static_cast<int64_t>(position_); break;
      case FILE_END: {
        struct stat info{};
        if (::fstat(fd_, &info) != 0) return ErrorFromErrno(errno);
        base = info.st_size;
        break;
      }
      default: return ERROR_INVALID_PARAMETER;
    }
    int64_t target = base + distance;
    if (target < 0) return ERROR_NEGATIVE_SEEK;
    if (fitIn32Bits && target > 0xFFFFFFFFll) return ERROR_INVALID_PARAMETER;
    position_ = static_cast<uint64_t>(target);
    *newPosition = position_;
    return 0;
  }

  DWORD Truncate() {
    if (!mode_.write) return ERROR_ACCESS_DENIED;
    std::lock_guard guard(lock_);
    if (::ftruncate(fd_, static_cast<off_t>(position_)) != 0) return ErrorFromErrno(errno);
    return 0;
  }

 private:
  // Moves the data; 0 or the error code. done receives the byte count.
  DWORD Transfer(bool write, LPVOID buffer, DWORD size, LPOVERLAPPED overlapped, DWORD* done) {
    if (directory_) return ERROR_INVALID_FUNCTION;
    if (write ? !(mode_.write || mode_.append) : !mode_.read) return ERROR_ACCESS_DENIED;
    if ((flags_ & FILE_FLAG_OVERLAPPED) && !overlapped) return ERROR_INVALID_PARAMETER;
    if (size && !buffer) return ERROR_NOACCESS;
    // The drive's settings are read once a transfer: they may change while files are open.
    DriveLimits limits;
    if (limitedDrive_) limits = DriveLimitsGet(limitedDrive_);
    bool toEnd = write && mode_.append && !mode_.write;
    if (overlapped && write && overlapped->Offset == 0xFFFFFFFFu && overlapped->OffsetHigh == 0xFFFFFFFFu) toEnd = true;
    // A transfer at its own offset needs the object only for the position it
    // leaves, so transfers at different offsets overlap at the disk (a writer
    // keeping several in flight). Anything a drive's room, faults or rates
    // depend on stays one at a time.
    const bool concurrent = overlapped && !toEnd && !stream_ && !limits.capacity && !limits.writeErrorAfter &&
                            !limits.writeRate && !limits.readRate;
    std::unique_lock guard(lock_, std::defer_lock);
    if (!concurrent) guard.lock();
    uint64_t offset = overlapped ? (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset
                                 : position_;
    if (toEnd) {
      struct stat info{};
      if (::fstat(fd_, &info) != 0) return ErrorFromErrno(errno);
      offset = static_cast<uint64_t>(info.st_size);
    }
    // Unbuffered files move whole sectors from sector-aligned memory.
    if ((flags_ & FILE_FLAG_NO_BUFFERING) &&
        (size % sectorSize_ || offset % sectorSize_ || reinterpret_cast<uintptr_t>(buffer) % sectorSize_)) {
      return ERROR_INVALID_PARAMETER;
    }
    DWORD limitError = 0;
    if (limitedDrive_ && write && !stream_) {
      struct stat info{};
      if (limits.capacity && ::fstat(fd_, &info) != 0) return ErrorFromErrno(errno);
      DWORD allowed = size;
      limitError =
          DriveWriteAllowance(limitedDrive_, limits, static_cast<uint64_t>(info.st_size), offset, size, &allowed);
      size = allowed;
    }
    auto* bytes = static_cast<char*>(buffer);
    size_t total = 0;
    DWORD ioError = 0;
    // A direct transfer the host refuses for its alignment (its device's blocks
    // may be larger than the drive's sectors, a cut write or the tail after a
    // short transfer is not whole) moves through the page cache instead.
    bool cached = false;
    while (total < size) {
      ssize_t n = stream_ ? (write ? ::write(fd_, bytes + total, size - total) : ::read(fd_, bytes + total, size - total))
              : write     ? ::pwrite(fd_, bytes + total, size - total, static_cast<off_t>(offset + total))
                          : ::pread(fd_, bytes + total, size - total, static_cast<off_t>(offset + total));
      if (n < 0) {
        int error = errno;
        if (error == EINTR) continue;
        if (error == EINVAL && direct_ && !cached && CachedEnter()) {
          cached = true;
          continue;
        }
        if (!total) ioError = ErrorFromErrno(error);
        break;
      }
      if (n == 0) break;
      total += static_cast<size_t>(n);
    }
    if (cached) CachedLeave();
    if (ioError) return ioError;
    *done = static_cast<DWORD>(total);
    if (!(flags_ & FILE_FLAG_OVERLAPPED)) {
      if (!guard.owns_lock()) guard.lock();
      position_ = offset + total;
    }
    if (limitedDrive_) DriveThrottle(limits, write, total);
    if (limitError) return limitError;
    // A read at the end of the file with an OVERLAPPED record reports the end.
    if (!write && overlapped && size > 0 && total == 0) return ERROR_HANDLE_EOF;
    return 0;
  }

  BOOL Finish(DWORD error, DWORD done, LPDWORD count, LPOVERLAPPED overlapped) {
    if (count) *count = done;
    if (overlapped && error != ERROR_INVALID_PARAMETER && error != ERROR_ACCESS_DENIED) {
      overlapped->Internal = error;
      overlapped->InternalHigh = done;
      if (overlapped->hEvent) SetEvent(overlapped->hEvent);
    }
    if (error) {
      SetLastError(error);
      return FALSE;
    }
    return TRUE;
  }

  // O_DIRECT belongs to the open file, shared by transfers in flight at their
  // own offsets: it stays off while any of them moves through the page cache.
  bool CachedEnter() {
    std::lock_guard guard(directLock_);
    if (cachedTransfers_ == 0 && !DirectSet(false)) return false;
    ++cachedTransfers_;
    return true;
  }
  void CachedLeave() {
    std::lock_guard guard(directLock_);
    if (--cachedTransfers_ == 0 && !DirectSet(true)) direct_ = false;
  }

  bool DirectSet(bool on) {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd_, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
  }

  BOOL TransferEx(bool write, LPVOID buffer, DWORD size, LPOVERLAPPED overlapped, CompletionRoutine completion) {
    if (!(flags_ & FILE_FLAG_OVERLAPPED) || !overlapped || !completion) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    DWORD done = 0;
    DWORD error = Transfer(write, buffer, size, overlapped, &done);
    if (error) {
      SetLastError(error);
      return FALSE;
    }
    overlapped->Internal = 0;
    overlapped->InternalHigh = done;
    // The completion routine runs when the thread next waits alertably.
    QueueApcToThread(GetCurrentThreadId(), [completion, done, overlapped] { completion(0, done, overlapped); });
    return TRUE;
  }

  int fd_;
  std::filesystem::path host_;
  OpenMode mode_;
  DWORD flags_;
  bool directory_;
  char limitedDrive_ = 0;
  DWORD sectorSize_ = kSectorSize;
  bool stream_ = false;
  std::atomic<bool> direct_{false};  // O_DIRECT is set on fd_ outside a transfer
  std::mutex directLock_;
  int cachedTransfers_ = 0;  // under directLock_
  ShareLock share_;
  std::mutex lock_;
  uint64_t position_ = 0;
};

bool IsDeviceName(const char* name) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (!(separator(name[0]) && separator(name[1]) && (name[2] == '.' || name[2] == '?') && separator(name[3]))) {
    return false;
  }
  // "\\?\C:\..." is an ordinary file name written verbatim.
  bool drive = ((name[4] >= 'A' && name[4] <= 'Z') || (name[4] >= 'a' && name[4] <= 'z')) && name[5] == ':' &&
               separator(name[6]);
  return !(name[2] == '?' && drive);
}

HANDLE Fail(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

std::shared_ptr<FileObject> LookupFile(HANDLE handle) {
  auto object = LookupHandle(handle);
  if (!object) return nullptr;
  auto file = std::dynamic_pointer_cast<FileObject>(object);
  if (!file) SetLastError(ERROR_INVALID_FUNCTION);
  return file;
}

}  // namespace
}  // namespace trovix::platform::files

using namespace trovix::platform;
using namespace trovix::platform::files;

TROVIX_PLATFORM_API HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                       LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                       DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  if (!lpFileName) return Fail(ERROR_PATH_NOT_FOUND);
  if (IsDeviceName(lpFileName)) {
    return OpenDevicePath(lpFileName, dwDesiredAccess, dwShareMode, dwFlagsAndAttributes);
  }
  if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  OpenMode mode;
  mode.read = dwDesiredAccess & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA);
  mode.write = dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA);
  mode.append = mode.write || (dwDesiredAccess & FILE_APPEND_DATA);
  mode.remove = (dwDesiredAccess & (DELETE | GENERIC_ALL)) || (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE);
  if (dwCreationDisposition == TRUNCATE_EXISTING && !mode.write) return Fail(ERROR_INVALID_PARAMETER);

  HostFile file = ResolvePath(lpFileName);
  if (file.error) return Fail(file.error);
  struct stat info{};
  bool exists = ::stat(file.host.c_str(), &info) == 0;
  bool directory = exists && S_ISDIR(info.st_mode);
  if (directory) {
    if (dwCreationDisposition == CREATE_NEW) return Fail(ERROR_FILE_EXISTS);
    if (!(dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) || dwCreationDisposition == CREATE_ALWAYS ||
        dwCreationDisposition == TRUNCATE_EXISTING || mode.write) {
      return Fail(ERROR_ACCESS_DENIED);
    }
  } else if (exists) {
    if (dwCreationDisposition == CREATE_NEW) return Fail(ERROR_FILE_EXISTS);
    if (mode.append && !(info.st_mode & S_IWUSR)) return Fail(ERROR_ACCESS_DENIED);  // read-only file
  } else {
    if (dwCreationDisposition == OPEN_EXISTING || dwCreationDisposition == TRUNCATE_EXISTING) {
      return Fail(MissingFileError(file));
    }
    std::error_code error;
    if (file.windows.components.empty() || !std::filesystem::is_directory(file.host.parent_path(), error)) {
      return Fail(ERROR_PATH_NOT_FOUND);
    }
    if (file.windows.trailingSeparator) return Fail(ERROR_INVALID_NAME);
  }

  int flags = O_CLOEXEC;
  if (directory) {
    flags |= O_RDONLY | O_DIRECTORY;
  } else if (mode.read && mode.append) {
    flags |= O_RDWR;
  } else if (mode.append) {
    flags |= O_WRONLY;
  } else if (mode.read) {
    flags |= O_RDONLY;
  } else {
    flags |= O_PATH;  // attributes and times only
  }
  if (!exists) flags |= O_CREAT | O_EXCL;
  if ((flags & O_PATH) && !exists) flags = (flags & ~O_PATH) | O_RDONLY;
  if (dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;
  // Nobody else may write what a program makes, whatever its umask: a file of
  // the system's folders made under a loose one could be replaced by any user.
  mode_t permissions = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
  // A program written through the system (an installer unpacking one) can be run, as on Windows.
  const std::string hostName = file.host.filename().string();
  if (hostName.size() > 4 && strcasecmp(hostName.c_str() + hostName.size() - 4, ".exe") == 0) {
    permissions |= (permissions & 0444) >> 2;
  }
  int fd = ::open(file.host.c_str(), flags, permissions);
  if (fd < 0) {
    if (errno == EEXIST) return Fail(ERROR_FILE_EXISTS);  // created by someone else meanwhile
    return Fail(ErrorFromErrno(errno));
  }
  auto object = std::make_shared<FileObject>(fd, file.host, mode, dwFlagsAndAttributes, directory,
                                             file.windows.kind == PathKind::Drive ? file.windows.drive : 0);
  if (DWORD error = object->share().Acquire(fd, mode.read, mode.append, mode.remove, dwShareMode)) {
    if (!exists) ::unlink(file.host.c_str());
    return Fail(error);
  }
  // Truncation waits for the share check, so a refused open destroys nothing.
  if (exists && !directory &&
      (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING) &&
      ::ftruncate(fd, 0) != 0) {
    return Fail(ErrorFromErrno(errno));
  }
  if ((dwFlagsAndAttributes & FILE_FLAG_NO_BUFFERING) && !directory && (mode.read || mode.append)) {
    object->DirectTry();
  }
  HANDLE handle = InsertHandle(object);
  bool reportExisting = exists && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS);
  SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

TROVIX_PLATFORM_API BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                  LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  auto io = LookupHandleAs<IoObject>(hFile);
  if (!io) return FALSE;
  if (!lpNumberOfBytesRead && !lpOverlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return io->Read(lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
}

TROVIX_PLATFORM_API BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                   LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  auto io = LookupHandleAs<IoObject>(hFile);
  if (!io) return FALSE;
  if (!lpNumberOfBytesWritten && !lpOverlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return io->Write(lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped);
}

TROVIX_PLATFORM_API BOOL ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                    LPOVERLAPPED lpOverlapped, LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  auto io = LookupHandleAs<IoObject>(hFile);
  return io ? io->ReadEx(lpBuffer, nNumberOfBytesToRead, lpOverlapped, lpCompletionRoutine) : FALSE;
}

TROVIX_PLATFORM_API BOOL WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                     LPOVERLAPPED lpOverlapped, LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  auto io = LookupHandleAs<IoObject>(hFile);
  return io ? io->WriteEx(lpBuffer, nNumberOfBytesToWrite, lpOverlapped, lpCompletionRoutine) : FALSE;
}

TROVIX_PLATFORM_API BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                             LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
  auto io = LookupHandleAs<IoObject>(hFile);
  return io ? io->OverlappedResult(lpOverlapped, lpNumberOfBytesTransferred, bWait) : FALSE;
}

TROVIX_PLATFORM_API BOOL CancelIo(HANDLE hFile) {
  auto io = LookupHandleAs<IoObject>(hFile);
  return io ? io->Cancel() : FALSE;
}

TROVIX_PLATFORM_API BOOL TrovixDeviceFileStartUnanswered(HANDLE hFile, BOOL on) {
  auto io = LookupHandleAs<IoObject>(hFile);
  return io ? io->StartUnanswered(on) : FALSE;
}

TROVIX_PLATFORM_API BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                         DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                         LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
  auto io = LookupHandleAs<IoObject>(hDevice);
  return io ? io->IoControl(dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                            lpBytesReturned, lpOverlapped)
            : FALSE;
}

TROVIX_PLATFORM_API BOOL FlushFileBuffers(HANDLE hFile) {
  auto io = LookupHandleAs<IoObject>(hFile);
  return io ? io->Flush() : FALSE;
}

TROVIX_PLATFORM_API BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                                          PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod) {
  auto file = LookupFile(hFile);
  if (!file) return FALSE;
  uint64_t position = 0;
  if (DWORD error = file->Seek(liDistanceToMove.QuadPart, dwMoveMethod, &position, false)) {
    SetLastError(error);
    return FALSE;
  }
  if (lpNewFilePointer) lpNewFilePointer->QuadPart = static_cast<LONGLONG>(position);
  return TRUE;
}

TROVIX_PLATFORM_API DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                                         DWORD dwMoveMethod) {
  auto file = LookupFile(hFile);
  if (!file) return INVALID_SET_FILE_POINTER;
  int64_t distance = lpDistanceToMoveHigh
                         ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh))
                                                 << 32) |
                                                static_cast<uint32_t>(lDistanceToMove))
                         : static_cast<int64_t>(lDistanceToMove);
  uint64_t position = 0;
  if (DWORD error = file->Seek(distance, dwMoveMethod, &position, lpDistanceToMoveHigh == nullptr)) {
    SetLastError(error);
    return INVALID_SET_FILE_POINTER;
  }
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(position >> 32);
  DWORD low = static_cast<DWORD>(position);
  if (low == INVALID_SET_FILE_POINTER) SetLastError(ERROR_SUCCESS);  // tells a real position from a failure
  return low;
}

TROVIX_PLATFORM_API BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  auto file = LookupFile(hFile);
  if (!file) return FALSE;
  struct stat info{};
  if (::fstat(file->fd(), &info) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  if (lpFileSize) lpFileSize->QuadPart = info.st_size;
  return TRUE;
}

TROVIX_PLATFORM_API DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size.QuadPart >> 32);
  DWORD low = static_cast<DWORD>(size.QuadPart);
  if (low == INVALID_FILE_SIZE) SetLastError(ERROR_SUCCESS);
  return low;
}

TROVIX_PLATFORM_API BOOL SetEndOfFile(HANDLE hFile) {
  auto file = LookupFile(hFile);
  if (!file) return FALSE;
  if (DWORD error = file->Truncate()) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

TROVIX_PLATFORM_API DWORD GetFinalPathNameByHandleA(HANDLE hFile, LPSTR lpszFilePath, DWORD cchFilePath,
                                                    DWORD dwFlags) {
  auto file = LookupFile(hFile);
  if (!file) return 0;
  const DWORD volume = dwFlags & 0x7;
  if ((dwFlags & ~(0x7u | FILE_NAME_OPENED)) || (volume != VOLUME_NAME_DOS && volume != VOLUME_NAME_NONE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The descriptor's own link names the file where it is now, whatever was
  // renamed or swapped since the open.
  struct stat info{};
  if (::fstat(file->fd(), &info) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return 0;
  }
  if (info.st_nlink == 0 && !S_ISDIR(info.st_mode)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::error_code error;
  std::filesystem::path host =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(file->fd()), error);
  if (error || !host.is_absolute()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  std::optional<WindowsPath> path = WindowsPathFromHost(host);
  if (!path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  std::string text = path->Text();
  if (volume == VOLUME_NAME_NONE) text = text.substr(2);
  else text = "\\\\?\\" + text;
  return CopyPathOut(text, cchFilePath, lpszFilePath);
}

TROVIX_PLATFORM_API BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                                     LPFILETIME lpLastWriteTime) {
  auto file = LookupFile(hFile);
  if (!file) return FALSE;
  struct stat info{};
  if (::fstat(file->fd(), &info) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  const struct timespec& created = info.st_ctim.tv_sec < info.st_mtim.tv_sec ? info.st_ctim : info.st_mtim;
  if (lpCreationTime) *lpCreationTime = FileTimeFromTimespec(created);
  if (lpLastAccessTime) *lpLastAccessTime = FileTimeFromTimespec(info.st_atim);
  if (lpLastWriteTime) *lpLastWriteTime = FileTimeFromTimespec(info.st_mtim);
  return TRUE;
}

// The standard handles wrap the process's descriptors 0, 1 and 2. A descriptor
// that is closed has no handle (INVALID_HANDLE_VALUE), as for a program without
// a console.
TROVIX_PLATFORM_API HANDLE GetStdHandle(DWORD nStdHandle) {
  int fd;
  switch (nStdHandle) {
    case STD_INPUT_HANDLE: fd = STDIN_FILENO; break;
    case STD_OUTPUT_HANDLE: fd = STDOUT_FILENO; break;
    case STD_ERROR_HANDLE: fd = STDERR_FILENO; break;
    default:
      SetLastError(ERROR_INVALID_HANDLE);
      return INVALID_HANDLE_VALUE;
  }
  static std::mutex lock;
  static HANDLE handles[3] = {};
  std::lock_guard guard(lock);
  if (handles[fd] && LookupHandle(handles[fd])) return handles[fd];
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  OpenMode mode;
  (fd == STDIN_FILENO ? mode.read : mode.write) = true;
  auto object = std::make_shared<FileObject>(copy, std::filesystem::path(), mode, 0, false, 0);
  object->SetStream();
  handles[fd] = InsertHandle(object);
  return handles[fd];
}
