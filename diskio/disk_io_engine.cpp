/*
 * Moves data between client sessions and disk files through pooled buffers and background threads.
 * A session object opens its files, works out sector-based sizes, fills a pool and passes buffers
 * to the queue of a manager shared with other sessions. The manager's thread reads or writes each
 * buffer and hands it back; unbuffered writes go further, to writer threads, as jobs that the
 * manager's thread retires in queue order. A buffer in use holds a reference to its session, and
 * the files are closed once closing has begun and the pool has every buffer back. Callers get
 * errors as exceptions, while the threads record file errors as the file's state and text.
 */
#include "disk_io_engine.h"

#include "buffer_memory.h"

#include <classlib/errtext.h>
#include <zavio32_messages.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

namespace trovix::diskio {
namespace {

// The limit applies to the whole joined list with its separators, not to a single name.
constexpr size_t kPathListMax = 259;
// Sessions that share one manager thread; a fifth attachment starts another manager.
constexpr int32_t kManagerUsers = 4;

// Falls back to the bare number, as in "system error 112", when no text is found for the code.
std::string SystemText(DWORD code) {
  char text[260] = {};
  ErrorTextGet(nullptr, code, text, sizeof text);
  return text[0] ? std::string(text) : "system error " + std::to_string(code);
}

// Strips blanks and tabs only. A text of nothing else becomes empty, which the list parsers treat
// as no entry.
std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The fallback keeps the result above zero, since callers divide by it.
uint32_t PageSize() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwPageSize ? info.dwPageSize : 4096;
}

// A value that is already a multiple stays as it is: 1000 in units of 512 gives 1511 / 512 = 2
// (integer division) + 0, so the sum is taken before dividing and 1025 gives 1536. The unit must
// not be zero.
uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// Creates the missing folders of a full path from its drive down, without
// touching the current directory.
void DirectoriesCreate(const std::string& path) {
  size_t last = path.find_last_of('\\');
  // Only paths that start with a drive, such as C:\logs\a.bin, are accepted; the caller expands
  // names to full paths first.
  if (path.size() < 3 || path[1] != ':' || last == std::string::npos || last < 2) DiskIoRaise(ERROR_CANNOT_MAKE);
  // The search starts behind the root's backslash and ends at the last one, so C:\logs\day\a.bin
  // creates C:\logs and C:\logs\day but never touches the file name.
  for (size_t at = path.find('\\', 3); at != std::string::npos && at <= last; at = path.find('\\', at + 1)) {
    std::string folder = path.substr(0, at);
    DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) DiskIoRaise(ERROR_CANNOT_MAKE);
      continue;
    }
    // Another session may create the same folder between the attribute query and this call, so
    // finding it there now counts as success.
    if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      DiskIoRaise(GetLastError());
    }
  }
}

// The lock guards the list and also the use count of each manager in it.
struct ManagerList {
  std::mutex lock;
  std::vector<std::shared_ptr<TFileIoManager>> managers;
};

ManagerList& Managers(ManagerKind kind) {
  static ManagerList write, read;
  return kind == ManagerKind::Write ? write : read;
}

}  // namespace

// One set for the whole process, returned by reference: PoolTake reads it at each call, so a
// changed value applies to the next wait.
DiskIoTimeouts& DiskIoTimeoutsGet() {
  static DiskIoTimeouts timeouts;
  return timeouts;
}

// Must not return, because callers go on to use the pointer or value they have just rejected. The
// throw ends the call even if Raise comes back.
void DiskIoRaise(DWORD code) {
  GException<TObjBase> exception(code);
  exception.Raise();
  throw GException<TObjBase>(code);
}

// ---- file list ----

HANDLE TFileInfo::Open(const std::string& name, DWORD access, DWORD share, DWORD disposition, DWORD flags) const {
  // Opening with a truncating disposition would empty the file before the check has seen it. With
  // a check present the file is therefore opened without truncation and cut only after it passed.
  const bool truncate = openedCheck && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
  if (truncate) disposition = disposition == CREATE_ALWAYS ? OPEN_ALWAYS : OPEN_EXISTING;
  HANDLE handle = CreateFileA(name.c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) DiskIoRaise(GetLastError());
  if (!openedCheck) return handle;
  try {
    // The check refuses by raising; the handler below then closes the handle, which nobody else
    // owns yet.
    openedCheck(handle);
    LARGE_INTEGER start{};
    if (truncate && (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle))) {
      DiskIoRaise(GetLastError());
    }
  } catch (...) {
    CloseHandle(handle);
    throw;
  }
  return handle;
}

// Splits at ";", trims, drops empty entries and localizes each name, so " a.log ;; b.log" becomes
// "a.log;b.log" with a count of 2. The length is checked after localizing, as that may change it.
TFileInfo::TFileInfo(const char* names, int64_t maxCount, const Localizer& localize) : maxCount(maxCount) {
  if (!names) DiskIoRaise(ZAV_E_POINTER_NULL);
  std::string list(names);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string name = Trim(list.substr(start, end - start));
    if (!name.empty()) {
      if (localize) name = localize(name);
      if (!pathList.empty()) pathList += ';';
      pathList += name;
      ++fileCount;
    }
    start = end + 1;
  }
  if (pathList.size() > kPathListMax) DiskIoRaise(ERROR_FILENAME_EXCED_RANGE);
}

// Does no trimming of its own, since the constructor has already dropped blanks and empty entries.
// An empty list gives no names.
std::vector<std::string> TFileInfo::Names() const {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < pathList.size()) {
    size_t end = pathList.find(';', start);
    if (end == std::string::npos) end = pathList.size();
    names.push_back(pathList.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// Works in place, but copies back only at the end, so a raise leaves the caller's list unchanged.
void PathListExpand(char* list, size_t capacity) {
  if (!list) DiskIoRaise(ZAV_E_POINTER_NULL);
  // The scan stops at the capacity, so a list without a terminating NUL is not read past its end.
  std::string text(list, strnlen(list, capacity)), expanded;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(start, end - start);
    start = end + 1;
    if (Trim(name).empty()) continue;
    char full[MAX_PATH] = {};
    DWORD length = GetFullPathNameA(Trim(name).c_str(), sizeof full, full, nullptr);
    if (!length) DiskIoRaise(GetLastError());
    // For a buffer that is too small the call returns the size needed instead of the length, and
    // the buffer holds no usable path.
    if (length >= sizeof full) DiskIoRaise(ERROR_FILENAME_EXCED_RANGE);
    if (!expanded.empty()) expanded += ';';
    expanded += full;
  }
  // The terminating NUL needs room too.
  if (expanded.size() + 1 > capacity) DiskIoRaise(ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(list, expanded.c_str(), expanded.size() + 1);
}

// ---- buffers ----

// Buffers for unbuffered transfers lie in large pages where there are.
TBufferObject::TBufferObject(uint32_t capacity, bool largePages) : capacity_(capacity) {
  // What the allocation reports in mapped_ goes back to BufferMemoryFree in the destructor, so the
  // two must stay paired.
  memory_ = static_cast<uint8_t*>(BufferMemoryAlloc(capacity, largePages, &mapped_));
  if (!memory_) DiskIoRaise(ZAV_E_OUT_OF_MEMORY);
}

TBufferObject::~TBufferObject() { BufferMemoryFree(memory_, mapped_); }

// The pool owns its buffers through created_; free_ holds plain pointers to those not handed out.
// A buffer is in use exactly when it is missing from free_.
TBufferPool::TBufferPool(uint32_t bufferSize, int32_t initialCount, int32_t largestCount, bool largePages)
    : bufferSize_(bufferSize), largestCount_(largestCount), largePages_(largePages) {
  if (initialCount > largestCount || initialCount < 1) DiskIoRaise(ZAV_E_STRUCT_NOT_INITIALIZED);
  for (int32_t i = 0; i < initialCount; ++i) {
    created_.push_back(std::make_unique<TBufferObject>(bufferSize_, largePages_));
    free_.push_back(created_.back().get());
  }
}

TBufferPool::~TBufferPool() = default;

TBufferObject* TBufferPool::Take(DWORD waitMs) {
  std::unique_lock guard(lock_);
  // Grows by one buffer at a time, and only when none is free, so a session whose disk keeps up
  // stays at its initial count.
  if (free_.empty() && static_cast<int32_t>(created_.size()) < largestCount_) {
    created_.push_back(std::make_unique<TBufferObject>(bufferSize_, largePages_));
    free_.push_back(created_.back().get());
  }
  // A null result means the time ran out with the pool at its largest size.
  if (!returned_.wait_for(guard, std::chrono::milliseconds(waitMs), [&] { return !free_.empty(); })) return nullptr;
  TBufferObject* buffer = free_.front();
  free_.pop_front();
  // Only the bookkeeping is reset; the memory still holds the bytes of its last use.
  buffer->count = buffer->lead = 0;
  buffer->padded = false;
  buffer->offset = 0;
  buffer->references = 0;
  return buffer;
}

void TBufferPool::Put(TBufferObject* buffer) {
  {
    std::lock_guard guard(lock_);
    free_.push_back(buffer);
  }
  // Take waits for one free buffer and WaitAllReturned for all of them on the same condition.
  // Waking a single waiter could pick the wrong one and leave the other asleep.
  returned_.notify_all();
}

bool TBufferPool::AllReturned() {
  std::lock_guard guard(lock_);
  return free_.size() == created_.size();
}

bool TBufferPool::WaitAllReturned(DWORD waitMs) {
  std::unique_lock guard(lock_);
  return returned_.wait_for(guard, std::chrono::milliseconds(waitMs),
                            [&] { return free_.size() == created_.size(); });
}

// ---- file I/O objects ----

TFileIoObject::TFileIoObject(const TFileInfo& info, uint32_t mode, TFileIoManager* manager)
    : mode_(mode), maxCount_(info.maxCount), manager_(manager) {}

// Closes handles that FileClose has not closed, for instance when Create raises after opening some
// files of the list. Nothing is cut back here.
TFileIoObject::~TFileIoObject() {
  for (auto& file : files_) {
    if (file->handle != INVALID_HANDLE_VALUE && file->handle) CloseHandle(file->handle);
  }
}

int32_t TFileIoObject::StatusGet(size_t index, std::string* text) {
  if (index >= files_.size()) DiskIoRaise(ERROR_INVALID_PARAMETER);
  std::lock_guard guard(lock_);
  if (text) *text = files_[index]->errorText;
  return files_[index]->state;
}

// An index out of range counts as 0 here, whereas StatusGet raises for it.
int64_t TFileIoObject::CountGet(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= files_.size()) return 0;
  return files_[index]->count;
}

// The text is stored before the state changes, so a caller who sees the error state finds its
// text. The lock is released first because FileClose may take it again.
void TFileIoObject::FileFail(TFileObject& file, const std::string& text) {
  {
    std::lock_guard guard(lock_);
    file.errorText = text.substr(0, 259);
  }
  FileClose(file, kStateError);
}

void TFileIoObject::FileClose(TFileObject& file, int32_t finalState) {
  // A file that is already closed keeps its first final state; later calls do nothing.
  if (file.handle == INVALID_HANDLE_VALUE || !file.handle) return;
  DWORD error = 0;
  if (file.truncateAtClose) {
    // The last block was padded to whole sectors: cut the file back to its data
    // through the handle it was written with.
    LARGE_INTEGER end;
    // With a start offset of 1000 and 300 bytes counted the data ends at 1300, although whole
    // sectors of 512 were written up to 1536.
    end.QuadPart = file.startOffset + file.count;
    if (!SetFilePointerEx(file.handle, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file.handle)) error = GetLastError();
  }
  CloseHandle(file.handle);
  file.handle = nullptr;
  // A failure to cut back turns even a completed file into a failed one, and its text replaces an
  // earlier one.
  if (error) {
    std::lock_guard guard(lock_);
    file.errorText = SystemText(error).substr(0, 259);
    finalState = kStateError;
  }
  file.state = finalState;
}

// Called after each buffer that goes back and once when closing begins, as either may come last.
// Several threads can get here together; the exchange lets just one of them close the files.
void TFileIoObject::CloseIfAllReturned() {
  if (!closing_ || !pool_->AllReturned()) return;
  bool expected = false;
  if (!closing_started_.compare_exchange_strong(expected, true)) return;
  for (auto& file : files_) {
    // Files that failed or completed earlier keep their state.
    if (file->state == kStateActive) FileClose(*file, kStateCompleted);
  }
  {
    // The flag is set under the lock so that WaitClosed cannot miss the change between its test
    // and its sleep.
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  closedChanged_.notify_all();
}

bool TFileIoObject::WaitClosed(DWORD waitMs) {
  std::unique_lock guard(lock_);
  return closedChanged_.wait_for(guard, std::chrono::milliseconds(waitMs), [&] { return closed_.load(); });
}

// One file that has not failed makes this false: a mirrored session goes on with the files it has
// left.
bool TFileIoObject::AllFilesFailed() {
  for (auto& file : files_) {
    if (file->state != kStateError) return false;
  }
  return true;
}

TBufferObject* TFileIoObject::PoolTake() {
  TBufferObject* buffer = pool_->Take(DiskIoTimeoutsGet().bufferWaitMs);
  if (!buffer) DiskIoRaise(ZAV_W_TIMEOUT);
  // Each buffer handed out keeps the session alive until PoolPut takes the reference away.
  buffer->owner = shared_from_this();
  return buffer;
}

void TFileIoObject::PoolPut(TBufferObject* buffer) {
  // The owner reference goes last: it may be what keeps this object alive.
  auto keep = std::move(buffer->owner);
  // Once in the free list the buffer can be taken and given a new owner at once, so its owner had
  // to be moved out before.
  pool_->Put(buffer);
  CloseIfAllReturned();
}

// Opens the files of the list (the parts common to writing and reading).
static void FilesOpen(const TFileInfo& info, uint32_t mode, bool write,
                      std::vector<std::unique_ptr<TFileObject>>& files, uint32_t* disposition) {
  *disposition = write ? info.creationDisposition : OPEN_EXISTING;
  for (const std::string& name : info.Names()) {
    auto file = std::make_unique<TFileObject>();
    char full[MAX_PATH] = {};
    DWORD length = GetFullPathNameA(name.c_str(), sizeof full, full, nullptr);
    if (!length) DiskIoRaise(GetLastError());
    if (length >= sizeof full) DiskIoRaise(ERROR_FILENAME_EXCED_RANGE);
    file->name = full;
    // Only writing creates folders; reading from a missing one fails at the open.
    if (write) DirectoriesCreate(file->name);
    char root[4] = {full[0], ':', '\\', 0};
    DWORD perCluster = 0, perSector = 0, freeClusters = 0, clusters = 0;
    if (!GetDiskFreeSpaceA(root, &perCluster, &perSector, &freeClusters, &clusters)) DiskIoRaise(GetLastError());
    if (!perSector) DiskIoRaise(ERROR_INVALID_PARAMETER);
    file->sectorSize = perSector;
    // One allocation unit of the drive, for example 8 sectors of 512 bytes = 4096. BufferProcess
    // tries to end its writes on such a boundary.
    file->blockSize = perCluster ? perCluster * perSector : perSector;
    // Must be asked before the open, which may create the file. The error path below deletes the
    // file only if it was not there before.
    bool existed = GetFileAttributesA(full) != INVALID_FILE_ATTRIBUTES;
    if (write && (mode & kModeAppend)) {
      if (existed) {
        // A separate buffered handle, because the bytes of an incomplete last sector cannot be
        // read through an unbuffered one.
        HANDLE probe = info.Open(full, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL);
        LARGE_INTEGER size{};
        GetFileSizeEx(probe, &size);
        file->startOffset = size.QuadPart;
        if (mode & kModeBlockTransfer) {
          // A file of 1300 bytes with sectors of 512 gives an aligned start of 1024 and 276 bytes
          // to keep.
          file->alignedStart = file->startOffset / perSector * perSector;
          size_t partial = static_cast<size_t>(file->startOffset - file->alignedStart);
          file->partialSector.resize(partial);
          LARGE_INTEGER at;
          at.QuadPart = file->alignedStart;
          DWORD got = 0;
          if (partial && (!SetFilePointerEx(probe, at, nullptr, FILE_BEGIN) ||
                          !ReadFile(probe, file->partialSector.data(), static_cast<DWORD>(partial), &got, nullptr) ||
                          got != partial)) {
            DWORD error = GetLastError() ? GetLastError() : ERROR_READ_FAULT;
            CloseHandle(probe);
            DiskIoRaise(error);
          }
        }
        CloseHandle(probe);
      }
      *disposition = OPEN_ALWAYS;
    }
    // The mode alone decides about unbuffered access, whatever flags were passed, because only
    // block transfer gets sector-sized buffers and offsets.
    DWORD flags = info.flagsAndAttributes & ~FILE_FLAG_NO_BUFFERING;
    if (mode & kModeBlockTransfer) flags |= FILE_FLAG_NO_BUFFERING;
    file->handle = info.Open(full, write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, info.shareMode,
                             *disposition, flags);
    if (write && (mode & kModeAppend)) {
      LARGE_INTEGER at;
      // Block transfer starts at the sector boundary and writes the kept bytes again in front of
      // the new ones; in the example above that is 1024 instead of 1300.
      at.QuadPart = (mode & kModeBlockTransfer) ? file->alignedStart : file->startOffset;
      file->writeOffset = at.QuadPart;
      if (!SetFilePointerEx(file->handle, at, nullptr, FILE_BEGIN)) {
        DWORD error = GetLastError();
        // The file is not in the list yet, so the session's destructor would not close this
        // handle.
        CloseHandle(file->handle);
        file->handle = INVALID_HANDLE_VALUE;
        if (!existed) DeleteFileA(full);
        DiskIoRaise(error);
      }
    }
    files.push_back(std::move(file));
  }
  // The code that follows uses the first file without asking, so an empty list must end here.
  if (files.empty()) DiskIoRaise(ZAV_E_POINTER_NULL);
}

// fileBufferSize is the fill level at which a buffer is queued, bufferSize the memory it gets.
// Block transfer adds a sector for bytes carried over: 8192 requested with sectors of 512 gives
// 8192 and 8704.
static void SizesSet(const TFileInfo& info, uint32_t mode, std::vector<std::unique_ptr<TFileObject>>& files,
                     uint32_t* bufferSize, uint32_t* fileBufferSize) {
  uint32_t requested = info.bufferSize > 0 ? static_cast<uint32_t>(info.bufferSize) : 8192;
  *bufferSize = *fileBufferSize = requested;
  if (!(mode & kModeBlockTransfer)) return;
  uint32_t sector = files.front()->sectorSize;
  // Write buffers are later rounded up to whole pages, which are whole sectors only if the sector
  // size divides the page size.
  if (PageSize() % sector) DiskIoRaise(ZAV_E_BLOCK_TRANSFER_UNSUPPORTED);
  for (auto& file : files) {
    // The same buffer is written to every file of the list, so one sector size must fit them all.
    if (file->sectorSize != sector) DiskIoRaise(ZAV_E_BLOCK_TRANSFER_UNSUPPORTED);
    // Appending needs equal start offsets as well, since the kept partial sector takes the same
    // room at the front of the shared buffer for each file.
    if ((mode & kModeAppend) && file->startOffset != files.front()->startOffset) DiskIoRaise(ZAV_E_APPEND_SIZES);
  }
  *bufferSize = static_cast<uint32_t>(RoundUp(uint64_t{requested} + sector, sector));
  *fileBufferSize = std::max(requested, sector);
}

// ---- writing ----

std::shared_ptr<TFileWriteObject> TFileWriteObject::Create(const TFileInfo& info, uint32_t mode,
                                                           TFileIoManager* manager, uint32_t extra) {
  // The order matters: opening the files finds the sector size, the sector size gives the buffer
  // sizes, and the pool is built from those.
  std::shared_ptr<TFileWriteObject> object(new TFileWriteObject(info, mode | kModeWrite, manager));
  uint32_t disposition = 0;
  FilesOpen(info, object->mode_, true, object->files_, &disposition);
  SizesSet(info, object->mode_, object->files_, &object->bufferSize_, &object->fileBufferSize_);
  // Rounding 8704 bytes up to pages of 4096 gives 12288. The room left behind a buffer's data is
  // what BufferProcess uses to append bytes of the next buffer.
  object->bufferSize_ = static_cast<uint32_t>(
      RoundUp(uint64_t{object->bufferSize_} + extra, (object->mode_ & kModeBlockTransfer) ? PageSize() : 1));
  object->pool_ = std::make_unique<TBufferPool>(object->bufferSize_, 2, kBufferPoolLargest,
                                                (object->mode_ & kModeBlockTransfer) != 0);
  auto& first = *object->files_.front();
  if ((object->mode_ & kModeBlockTransfer) && !first.partialSector.empty()) {
    // The kept partial sector leads the first buffer; the write thread puts each
    // file's own bytes there before writing it.
    TBufferObject* carry = object->BufferGet();
    // Count includes the lead, so count minus lead is the new data. With 276 kept bytes both start
    // at 276, which means no new data yet.
    carry->lead = carry->count = static_cast<uint32_t>(first.partialSector.size());
    object->carry_ = carry;
  }
  return object;
}

// A waiting carry goes out first, because its bytes precede whatever the session adds next. It
// already has its reference and its place in the in-flight list.
TBufferObject* TFileWriteObject::BufferGet() {
  {
    std::lock_guard guard(lock_);
    if (carry_) {
      TBufferObject* buffer = carry_;
      carry_ = nullptr;
      return buffer;
    }
  }
  // Waiting for a free buffer must not hold the lock the write thread returns buffers under.
  TBufferObject* buffer = PoolTake();
  std::lock_guard guard(lock_);
  buffer->references = 1;
  // The stream position of the first new byte, counted from the start of the session and not of
  // the file.
  buffer->offset = streamCount_;
  inFlight_.push_back(buffer);
  return buffer;
}

// Only the last reference gives the buffer back. Writers must count its bytes into the files
// before they call this, or InFlightCopy would find a gap.
void TFileWriteObject::BufferReturn(TBufferObject* buffer) {
  {
    std::lock_guard guard(lock_);
    if (--buffer->references > 0) return;
    inFlight_.erase(std::remove(inFlight_.begin(), inFlight_.end(), buffer), inFlight_.end());
  }
  PoolPut(buffer);
}

// The bytes must already be in the buffer, because another thread may copy them as soon as the
// count covers them.
void TFileWriteObject::Arrived(TBufferObject* buffer, uint32_t bytes) {
  std::lock_guard guard(lock_);
  buffer->count += bytes;
}

// The furthest byte received, written or not: with 8192 bytes counted in the first file and a
// buffer at offset 8192 holding 300, the end is 8492.
int64_t TFileWriteObject::StreamEnd() {
  std::lock_guard guard(lock_);
  int64_t end = files_.front()->count;
  for (TBufferObject* buffer : inFlight_) end = std::max<int64_t>(end, buffer->offset + buffer->count - buffer->lead);
  return end;
}

// Fills only the part of the range that the first file has not counted; the caller gets everything
// below *fileEnd from elsewhere. For 1000 to 1500 with a file end of 1200, the 300 bytes from 1200
// on go to out + 200. False means some position is in no buffer.
bool TFileWriteObject::InFlightCopy(int64_t from, int64_t to, uint8_t* out, int64_t* fileEnd) {
  std::lock_guard guard(lock_);
  // Buffers leave the list only after the file counted them, so under the
  // lock every byte past the file's count is in some buffer.
  *fileEnd = files_.front()->count;
  int64_t at = std::max(from, *fileEnd);
  while (at < to) {
    TBufferObject* source = nullptr;
    for (TBufferObject* buffer : inFlight_) {
      if (buffer->offset <= at && at < buffer->offset + buffer->count - buffer->lead) {
        source = buffer;
        break;
      }
    }
    if (!source) return false;
    const int64_t end = std::min<int64_t>(to, source->offset + source->count - source->lead);
    // The data of a buffer starts behind its lead, so a stream position maps to lead + (position -
    // offset).
    std::memcpy(out + (at - from), source->data() + source->lead + (at - source->offset),
                static_cast<size_t>(end - at));
    at = end;
  }
  return true;
}

// False means the buffer was not queued and stays with the caller for further filling.
bool TFileWriteObject::BufferQueue(TBufferObject* buffer) {
  if (buffer->count < fileBufferSize_) return false;
  uint32_t data = buffer->count - buffer->lead;
  if (mode_ & kModeBlockTransfer) {
    uint32_t sector = files_.front()->sectorSize;
    // Taking one off the count always leaves 1 to a full sector of bytes for the carry: 8300 bytes
    // split into 8192 and 108, while exactly 8192 split into 7680 and 512.
    uint32_t whole = (buffer->count - 1) / sector * sector;
    // Nothing beyond the lead would be written yet.
    if (whole <= buffer->lead) return false;
    uint32_t rest = buffer->count - whole;
    TBufferObject* carry = BufferGet();
    std::memcpy(carry->data(), buffer->data() + whole, rest);
    {
      // The tail changes buffers in one locked step, so readers of the in-flight list find each
      // byte either in the old buffer or in the carry. The copy is made before, while the carry's
      // count still hides it.
      std::lock_guard guard(lock_);
      carry->count = rest;
      streamCount_ += whole - buffer->lead;
      carry->offset = streamCount_;
      carry_ = carry;
      buffer->count = whole;
    }
  } else {
    std::lock_guard guard(lock_);
    streamCount_ += data;
  }
  // From here on the buffer belongs to the manager, which may write and return it at any moment.
  manager_->BufferQueue(buffer);
  return true;
}

// Ends the session's writing with the last, partly filled buffer, or with the waiting carry when
// none is given.
void TFileWriteObject::Flush(TBufferObject* last) {
  {
    // A session that ends right after a queue has not taken the carry yet.
    std::lock_guard guard(lock_);
    if (!last) last = carry_;
    carry_ = nullptr;
  }
  // A buffer with nothing but its lead brings no new data; the kept bytes are still in the file,
  // so it goes back unwritten.
  if (last && last->count > last->lead) {
    {
      std::lock_guard guard(lock_);
      streamCount_ += last->count - last->lead;
    }
    // The write thread pads this buffer to whole sectors and marks the files
    // for cutting back at close.
    last->padded = (mode_ & kModeBlockTransfer) && last->count % files_.front()->sectorSize;
    closing_ = true;
    manager_->BufferQueue(last);
  } else {
    closing_ = true;
    if (last) BufferReturn(last);
  }
  // If all buffers came back before closing was set, no later return would trigger the close.
  CloseIfAllReturned();
}

// Counts what a write stored and fails its file on an error.
void TFileWriteManager::Count(TFileWriteObject& object, TBufferObject* buffer, const TFileWrite& write) {
  // Counts data only, without padding and lead: 1024 bytes written from a padded buffer with count
  // 788 and lead 488 add 300. Bytes taken along from the next buffer count here, not there.
  TFileObject& file = *write.file;
  // A write that skips bytes the one before took along starts past the lead.
  uint32_t stored = std::min<uint32_t>(write.written, buffer->count - write.skip + write.ahead);
  if (stored > buffer->lead) file.count += stored - buffer->lead;
  if (!write.ok) {
    // The file holds what was written; with padding cut away at close.
    if ((object.mode_ & kModeBlockTransfer) && write.written > stored) file.truncateAtClose = true;
    object.FileFail(file, SystemText(write.error));
  }
}

// The bytes a buffer puts in a file: a padded block transfer whole sectors of them.
uint32_t TFileWriteManager::WriteSize(const TFileWriteObject& object, TBufferObject* buffer, TFileObject& file) {
  // A count of 788 with sectors of 512 becomes 1024, with bytes 788 to 1023 zeroed so that no old
  // buffer content reaches the disk. The padding fits because the capacity is whole sectors.
  uint32_t size = buffer->count;
  if ((object.mode_ & kModeBlockTransfer) && buffer->padded) {
    file.truncateAtClose = true;
    size = static_cast<uint32_t>(RoundUp(size, file.sectorSize));
    std::memset(buffer->data() + buffer->count, 0, size - buffer->count);
  }
  return size;
}

void TFileWriteManager::WriteAndReturn(TBufferObject* buffer) {
  // Holds the session itself, since returning the buffer drops the reference it carried.
  auto object = std::static_pointer_cast<TFileWriteObject>(buffer->owner);
  for (auto& entry : object->files_) {
    TFileObject& file = *entry;
    // A failed file is passed over while the others of the list go on.
    if (file.state != kStateActive || !file.handle || file.handle == INVALID_HANDLE_VALUE) continue;
    const uint32_t size = WriteSize(*object, buffer, file);
    // Bytes a write in flight took along (writer threads that started late) are not written again.
    const uint32_t skip = std::min(file.nextSkip, size);
    file.nextSkip = 0;
    TFileWrite write{&file, file.writeOffset + skip, size, skip};
    Write(buffer, write, skip > 0);
    if (write.ok) file.writeOffset += skip + write.written;
    Count(*object, buffer, write);
  }
  object->BufferReturn(buffer);
}

void TFileWriteManager::BufferProcess(TBufferObject* buffer) {
  // A plain pointer is enough here: the buffer keeps its session alive until the job is retired.
  auto* object = static_cast<TFileWriteObject*>(buffer->owner.get());
  // Buffered files take a write into memory: nothing to keep in flight.
  if (!(object->mode_ & kModeBlockTransfer) || !WritersStart()) {
    WriteAndReturn(buffer);
    return;
  }
  auto job = std::make_unique<TWriteJob>();
  job->buffer = buffer;
  // The next buffer's first bytes may complete this write's last block. The
  // padded last buffer has no next one; a lead is each file's own.
  TBufferObject* next = buffer->padded ? nullptr : QueuedNext(object);
  if (next && next->lead) next = nullptr;
  uint32_t copied = 0;
  for (auto& entry : object->files_) {
    TFileObject& file = *entry;
    if (file.state != kStateActive || !file.handle || file.handle == INVALID_HANDLE_VALUE) continue;
    uint32_t size = WriteSize(*object, buffer, file);
    uint32_t skip = std::min(file.nextSkip, size);
    file.nextSkip = 0;
    uint32_t ahead = 0;
    if (next) {
      // The write ends where a plain writer of the session's buffer size ends
      // one when that is whole blocks, else at a block's end, taking along at
      // most a block. A disk may take writes that straddle its own larger units
      // markedly slower, so aligning only to the file system's blocks is not
      // enough where they are the sectors.
      const uint64_t end = static_cast<uint64_t>(file.writeOffset) + size;
      const uint32_t block = file.blockSize;
      // Limited by one block, by what the next buffer holds and by the free room behind this
      // buffer's data.
      const uint32_t most = std::min({std::max(block, file.sectorSize), next->count, buffer->capacity() - buffer->count});
      for (const uint32_t unit : {object->fileBufferSize_ % block ? 0 : object->fileBufferSize_, block}) {
        if (!unit) continue;
        // With a buffer size of 65536 a full first buffer queues 65024 bytes; taking 512 from the
        // next one makes the write end at 65536. If no unit is within reach, the write ends where
        // its own data does.
        const uint64_t take = RoundUp(end, unit) - end;
        if (take <= most) {
          ahead = static_cast<uint32_t>(take);
          break;
        }
      }
    }
    // Files may need different amounts of the same following bytes, so only the part not yet
    // copied is added.
    if (ahead > copied) {
      std::memcpy(buffer->data() + buffer->count + copied, next->data() + copied, ahead - copied);
      copied = ahead;
    }
    job->writes.push_back(TFileWrite{&file, file.writeOffset + skip, size, skip, ahead});
    // Advanced when the write is issued, because the next one needs its offset before this one
    // ends. It moves by the buffer's own size: after 65024 with 512 taken along, the next write
    // starts at 65024 + 512 = 65536.
    file.writeOffset += size;
    file.nextSkip = ahead;
  }
  {
    // jobs_ owns the jobs in queue order; toWrite_ points to those no writer has begun.
    std::lock_guard guard(jobsLock_);
    toWrite_.push_back(job.get());
    jobs_.push_back(std::move(job));
  }
  jobsChanged_.notify_all();
  // Only this thread adds or removes jobs.
  while (jobs_.size() >= static_cast<size_t>(kBuffersIssued)) OldestRetire();
}

void TFileWriteManager::Settle() {
  while (!jobs_.empty()) OldestRetire();
}

// Looks at the oldest job only. A later one that ends sooner waits its turn, so a file's count
// always covers a gapless run of bytes.
bool TFileWriteManager::Finished() {
  std::lock_guard guard(jobsLock_);
  return !jobs_.empty() && jobs_.front()->done;
}

void TFileWriteManager::FinishedRetire() {
  while (Finished()) OldestRetire();
}

// The files of a job are written one after another by one thread. In parallel they would overwrite
// each other's lead in the shared buffer.
void TFileWriteManager::Write(TBufferObject* buffer, TFileWrite& write, bool atOffset) {
  TFileObject& file = *write.file;
  // Each file of a mirror puts its own kept partial sector before its write.
  if (buffer->lead && file.partialSector.size() == buffer->lead) {
    std::memcpy(buffer->data(), file.partialSector.data(), buffer->lead);
  }
  OVERLAPPED at{};
  // The offset is split into halves: 0x100000200 becomes 0x200 and 1. An explicit offset lets
  // several writers use one handle without depending on its file position.
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(write.offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(write.offset) >> 32);
  write.ok = WriteFile(file.handle, buffer->data() + write.skip, write.Length(), &write.written, atOffset ? &at : nullptr);
  write.error = write.ok ? 0 : GetLastError();
  // A disk file written short has run out of room: what is missing is lost.
  if (write.ok && write.written < write.Length()) {
    write.ok = false;
    write.error = ERROR_DISK_FULL;
  }
}

// Needs at least one job. The front cannot change during the wait, because only the calling thread
// removes jobs.
void TFileWriteManager::OldestRetire() {
  std::unique_ptr<TWriteJob> job;
  {
    std::unique_lock guard(jobsLock_);
    jobsChanged_.wait(guard, [&] { return jobs_.front()->done; });
    bool failed = false;
    for (const TFileWrite& write : jobs_.front()->writes) failed |= !write.ok;
    if (failed) {
      // The failed file closes now: the writes issued behind it on the same
      // file end first, and what they stored is cut away at close, so the
      // file ends where the failed write left it.
      jobsChanged_.wait(guard, [&] {
        return std::all_of(jobs_.begin(), jobs_.end(), [](const auto& later) { return later->done; });
      });
      for (const TFileWrite& write : jobs_.front()->writes) {
        if (write.ok) continue;
        for (auto later = jobs_.begin() + 1; later != jobs_.end(); ++later) {
          for (const TFileWrite& behind : (*later)->writes) {
            if (behind.file == write.file && behind.written) write.file->truncateAtClose = true;
          }
        }
      }
    }
    // The job leaves the list first, so that counting and returning, which take the session's
    // lock, run without the jobs' lock.
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  auto object = std::static_pointer_cast<TFileWriteObject>(job->buffer->owner);
  for (const TFileWrite& write : job->writes) {
    // A file failed by a write before this one holds nothing of it.
    if (write.file->state != kStateActive) continue;
    Count(*object, job->buffer, write);
  }
  object->BufferReturn(job->buffer);
}

// The writers start with the first block transfer and stay. If the system refuses some threads,
// those that started do the work; with none, BufferProcess writes on the manager's own thread.
bool TFileWriteManager::WritersStart() {
  if (!writers_.empty()) return true;
  try {
    for (int32_t i = 0; i < kWritesInFlight; ++i) writers_.emplace_back([this] { WriterRun(); });
  } catch (const std::system_error&) {
  }
  return !writers_.empty();
}

void TFileWriteManager::WriterRun() {
  std::unique_lock guard(jobsLock_);
  for (;;) {
    jobsChanged_.wait(guard, [&] { return writersStop_ || !toWrite_.empty(); });
    // A stop takes effect only once no job waits, so issued writes are still carried out.
    if (toWrite_.empty()) return;
    TWriteJob* job = toWrite_.front();
    toWrite_.pop_front();
    guard.unlock();
    for (TFileWrite& write : job->writes) Write(job->buffer, write, true);
    guard.lock();
    // The manager's thread may retire and free the job as soon as this is set and the lock
    // released, so the job is not used after it.
    job->done = true;
    // Idle writers and the waiting manager's thread share this condition, so all are woken.
    jobsChanged_.notify_all();
    // The manager's thread waits under its queue's lock, which is never taken
    // inside this one.
    guard.unlock();
    FinishedSignal();
    guard.lock();
  }
}

TFileWriteManager::~TFileWriteManager() {
  // The manager's thread settles every job before it ends.
  ThreadStop();
  {
    std::lock_guard guard(jobsLock_);
    writersStop_ = true;
  }
  jobsChanged_.notify_all();
  for (std::thread& writer : writers_) writer.join();
}

// ---- reading ----

std::shared_ptr<TFileReadObject> TFileReadObject::Create(const TFileInfo& info, uint32_t mode,
                                                         TFileIoManager* manager) {
  // Clearing the write and append bits makes the opening step take the existing file from its
  // start.
  std::shared_ptr<TFileReadObject> object(new TFileReadObject(info, mode & ~kModeWrite & ~kModeAppend, manager));
  uint32_t disposition = 0;
  FilesOpen(info, object->mode_, false, object->files_, &disposition);
  SizesSet(info, object->mode_, object->files_, &object->bufferSize_, &object->fileBufferSize_);
  object->pool_ = std::make_unique<TBufferPool>(object->bufferSize_, 2, kBufferPoolLargest,
                                                (object->mode_ & kModeBlockTransfer) != 0);
  return object;
}

void TFileReadObject::Start(int32_t buffers) {
  for (int32_t i = 0; i < buffers; ++i) {
    TBufferObject* buffer = PoolTake();
    {
      std::lock_guard guard(lock_);
      // Raised before the buffer is queued; otherwise the thread could deliver it first and a
      // consumer would see the end too early.
      ++reading_;
    }
    manager_->BufferQueue(buffer);
  }
}

// Null means either that the time ran out or that the data ended; ended() tells the two apart.
TBufferObject* TFileReadObject::BufferGet(DWORD waitMs) {
  std::unique_lock guard(lock_);
  arrived_.wait_for(guard, std::chrono::milliseconds(waitMs), [&] { return !filled_.empty() || reading_ == 0; });
  if (filled_.empty()) return nullptr;
  TBufferObject* buffer = filled_.front();
  filled_.pop_front();
  return buffer;
}

bool TFileReadObject::ended() {
  std::lock_guard guard(lock_);
  return filled_.empty() && reading_ == 0;
}

void TFileReadObject::BufferReturn(TBufferObject* buffer) {
  // While the file is active the buffer is queued for reading again at once and keeps its owner;
  // only afterwards does it return to the pool.
  if (!closing_ && files_.front()->state == kStateActive) {
    buffer->count = 0;
    {
      std::lock_guard guard(lock_);
      ++reading_;
    }
    manager_->BufferQueue(buffer);
    return;
  }
  PoolPut(buffer);
}

void TFileReadObject::Deliver(TBufferObject* buffer) {
  bool closing;
  {
    // Close sets its flag and empties the list under this lock, so a buffer is either in the list
    // it takes over or sees the flag here.
    std::lock_guard guard(lock_);
    --reading_;
    // A buffer read while the session closed goes straight back.
    closing = closing_;
    if (!closing) filled_.push_back(buffer);
  }
  arrived_.notify_all();
  if (closing) PoolPut(buffer);
}

// Takes back a buffer without data. When the last one is gone, the woken consumer finds nothing
// left to wait for.
void TFileReadObject::Recycle(TBufferObject* buffer) {
  {
    std::lock_guard guard(lock_);
    --reading_;
  }
  arrived_.notify_all();
  PoolPut(buffer);
}

void TFileReadObject::Close() {
  std::deque<TBufferObject*> unread;
  {
    std::lock_guard guard(lock_);
    closing_ = true;
    unread.swap(filled_);
  }
  // Returned outside the lock, because PoolPut may close the files and takes the same lock for
  // that.
  for (TBufferObject* buffer : unread) PoolPut(buffer);
  CloseIfAllReturned();
}

void TFileReadManager::BufferProcess(TBufferObject* buffer) {
  // Keeps the session alive after the pool has taken the buffer and its reference.
  auto object = std::static_pointer_cast<TFileReadObject>(buffer->owner);
  TFileObject& file = *object->files_.front();
  if (object->closing_ || file.state != kStateActive) {
    object->Recycle(buffer);
    return;
  }
  bool block = object->mode_ & kModeBlockTransfer;
  uint64_t want = buffer->capacity();
  // With a limit of 10000 and 8704 bytes read, 1296 are still wanted; sectors of 512 make the
  // request 1536, and the surplus is dropped before delivery.
  if (object->maxCount_ > 0) want = std::min<uint64_t>(want, object->maxCount_ - file.count);
  uint64_t ask = block ? RoundUp(want, file.sectorSize) : want;
  if (want == 0 || file.atEnd) {
    object->FileClose(file, kStateCompleted);
    object->Recycle(buffer);
    return;
  }
  // The second pass serves repeat mode alone, when the first read found the end and moved back to
  // the start.
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD got = 0;
    if (!ReadFile(file.handle, buffer->data(), static_cast<DWORD>(ask), &got, nullptr)) {
      object->FileFail(file, "could not read from " + file.name);
      object->Recycle(buffer);
      return;
    }
    if (got < ask) {
      // Short of what was asked: the end of the file. Repeat mode starts over;
      // otherwise the next turn completes the file without reading past an
      // unaligned end.
      if (object->mode_ & kModeRepeat) {
        LARGE_INTEGER start{};
        SetFilePointerEx(file.handle, start, nullptr, FILE_BEGIN);
      } else if (got) {
        file.atEnd = true;
      }
    }
    if (got == 0) {
      // Repeat mode reads on from the start; an empty file ends anyway.
      if ((object->mode_ & kModeRepeat) && attempt == 0) continue;
      object->FileClose(file, kStateCompleted);
      object->Recycle(buffer);
      return;
    }
    uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(got, want));
    // The position in the delivered stream; in repeat mode it grows beyond the size of the file.
    buffer->offset = file.count;
    buffer->count = count;
    file.count += count;
    object->Deliver(buffer);
    return;
  }
}

// ---- managers ----

TFileIoManager::TFileIoManager() = default;

TFileIoManager::~TFileIoManager() { ThreadStop(); }

// Can be called twice, by a derived destructor and by the base: the second call finds no thread to
// join.
void TFileIoManager::ThreadStop() {
  {
    std::lock_guard guard(lock_);
    stop_ = true;
  }
  queued_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// The buffer found stays in the queue. Only the manager's thread takes buffers out, so on that
// thread it remains valid while its bytes are copied.
TBufferObject* TFileIoManager::QueuedNext(const TFileIoObject* owner) {
  std::lock_guard guard(lock_);
  for (TBufferObject* buffer : queue_) {
    if (buffer->owner.get() == owner) return buffer;
  }
  return nullptr;
}

void TFileIoManager::BufferQueue(TBufferObject* buffer) {
  {
    std::lock_guard guard(lock_);
    queue_.push_back(buffer);
  }
  queued_.notify_one();
}

void TFileIoManager::Run() {
  // Errors stay the thread's last error; the thread goes on.
  auto guarded = [](auto&& step) {
    // An exception that left the thread's function would end the process, and with it every
    // session.
    try {
      step();
    } catch (const TXBase& error) {
      SetLastError(error.Code());
    } catch (...) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
  };
  for (;;) {
    TBufferObject* buffer = nullptr;
    {
      std::unique_lock guard(lock_);
      // A stop waits for what is queued: a slow disk's tail is still written.
      // Between buffers, finished writes are handed back as they finish, so a
      // session waiting for a free buffer gets one while the other writes go
      // on, and a buffer queued meanwhile is issued at once.
      queued_.wait(guard, [&] { return stop_ || !queue_.empty() || Finished(); });
      if (!queue_.empty()) {
        buffer = queue_.front();
        queue_.pop_front();
      } else if (stop_ && !Finished()) {
        // Settling waits for writers, and these take the queue's lock in FinishedSignal; holding
        // it here would block both sides for good.
        guard.unlock();
        guarded([&] { Settle(); });
        return;
      }
    }
    if (buffer) {
      guarded([&] { BufferProcess(buffer); });
    } else {
      guarded([&] { FinishedRetire(); });
    }
  }
}

// Taking the lock for a moment ensures that the manager's thread is either before its test, and
// sees the finished job, or already asleep and gets the signal.
void TFileIoManager::FinishedSignal() {
  { std::lock_guard guard(lock_); }
  queued_.notify_all();
}

// The thread starts once the object is complete, because Run calls methods of the derived class.
// It gets a plain pointer: a shared one would keep the manager alive and its destructor, which
// joins the thread, would never run.
std::shared_ptr<TFileIoManager> ManagerStart(std::shared_ptr<TFileIoManager> manager) {
  TFileIoManager* raw = manager.get();
  raw->thread_ = std::thread([raw] { raw->Run(); });
  return manager;
}

std::shared_ptr<TFileIoManager> FileIoManagerAttach(ManagerKind kind) {
  ManagerList& list = Managers(kind);
  std::lock_guard guard(list.lock);
  for (auto& manager : list.managers) {
    // Use counts change only under the list's lock, so two sessions cannot both take the last
    // place.
    if (manager->useCount < kManagerUsers) {
      ++manager->useCount;
      return manager;
    }
  }
  std::shared_ptr<TFileIoManager> manager;
  if (kind == ManagerKind::Write) manager = ManagerStart(std::make_shared<TFileWriteManager>());
  else manager = ManagerStart(std::make_shared<TFileReadManager>());
  manager->useCount = 1;
  list.managers.push_back(manager);
  return manager;
}

void FileIoManagerDetach(ManagerKind kind, const std::shared_ptr<TFileIoManager>& manager) {
  // Declared ahead of the lock's scope so that this reference is released after the lock.
  std::shared_ptr<TFileIoManager> last;
  {
    ManagerList& list = Managers(kind);
    std::lock_guard guard(list.lock);
    if (--manager->useCount > 0) return;
    auto it = std::find(list.managers.begin(), list.managers.end(), manager);
    if (it != list.managers.end()) {
      last = *it;
      list.managers.erase(it);
    }
  }
  // Destroyed outside the list lock: its thread finishes the queued buffers first.
}

size_t FileIoManagerCount(ManagerKind kind) {
  ManagerList& list = Managers(kind);
  std::lock_guard guard(list.lock);
  return list.managers.size();
}

}  // namespace trovix::diskio
