/*
 * Runs disk logging and feeding: each session has a thread that moves bytes between a pipe and the
 * engine's files. A session's constructor checks the request, applies the host's file policy,
 * creates the file object, opens the pipe and only then starts the thread. End undoes this in a
 * fixed order: thread, pipe, files, manager. The flag stop_ tells Run to leave, and changed_, used
 * with lock_, wakes whoever waits for data or for the end. The session table ties a session to a
 * handle, so that closing the handle ends it.
 */
#include "disk_io_session.h"

#include "disk_io_access.h"

#include <classlib/errtext.h>
#include <zavio32_messages.h>

#include <algorithm>
#include <chrono>
#include <cstring>

// The pipe calls go into the host's client library. UBSan's function check
// compares type identities, which each library keeps for itself.
#if defined(__clang__)
#define PIPE_CALL __attribute__((no_sanitize("function")))
#else
#define PIPE_CALL
#endif

namespace trovix::diskio {
namespace {

// Smallest iStructSize a logging request may state; RequestTake refuses less before it looks at
// the other values.
constexpr int32_t kLogRecordSize = 104;
constexpr int32_t kFeedRecordSize = 100;
// Upper bound of a single wait in Peek and of the feed's wait for a buffer, so a stop is noticed
// within about 20 ms.
constexpr auto kSlice = std::chrono::milliseconds(20);

std::string CodeText(DWORD code) {
  char text[260] = {};
  ErrorTextGet(ClientModule(), code, text, sizeof text);
  // Line breaks at the end are cut, so a text made only of them counts as empty and becomes
  // "unknown error".
  size_t length = std::strlen(text);
  while (length && (text[length - 1] == '\n' || text[length - 1] == '\r')) text[--length] = '\0';
  return text[0] ? std::string(text) : "unknown error";
}

// Has to follow the failed call directly, since another call may overwrite the thread's last
// error. A last error of 0 still raises, as ZAV_E_DRIVER_ERROR.
[[noreturn]] void RaiseLast() {
  DWORD code = GetLastError();
  DiskIoRaise(code ? code : ZAV_E_DRIVER_ERROR);
}

// Reads 16 words without a length, so the caller must pass an array of at least that many.
void ReservedCheck(const int32_t* words) {
  for (int i = 0; i < 16; ++i) {
    if (words[i]) DiskIoRaise(ZAV_E_RESERVED_NOT_ZERO);
  }
}

// A count of 0 passes and later means no limit. With a multiple of 4, 8 is accepted and 10
// refused. Raising the multiple to at least 1 also keeps the remainder from dividing by zero.
void MaxCountCheck(int64_t maxCount, int32_t multiple) {
  if (multiple < 1) multiple = 1;
  if (maxCount < 0 || maxCount % multiple) DiskIoRaise(ZAV_E_MAXCOUNT_INVALID);
}

PIPE_CALL HZAV PipeOpen(const TDiskIoPipeCalls& calls, const char* name, uint32_t flags) {
  return calls.open(name, flags);
}
PIPE_CALL int32_t PipeClose(const TDiskIoPipeCalls& calls, HZAV pipe) { return calls.close(pipe); }
PIPE_CALL int32_t PipeGet(const TDiskIoPipeCalls& calls, HZAV pipe, TZavBufferGetEx* get, void* data) {
  return calls.get(pipe, get, data);
}
PIPE_CALL int32_t PipePut(const TDiskIoPipeCalls& calls, HZAV pipe, TZavBufferPutEx* put, const void* data) {
  return calls.put(pipe, put, data);
}
PIPE_CALL int32_t PipeConfig(const TDiskIoPipeCalls& calls, HZAV pipe, TZavHandleQueryA* record) {
  return calls.config(pipe, record);
}
PIPE_CALL int32_t PipeInputFlush(const TDiskIoPipeCalls& calls, HZAV pipe) { return calls.inputFlush(pipe); }
PIPE_CALL int32_t PipeOutputEmpty(const TDiskIoPipeCalls& calls, HZAV pipe) { return calls.outputEmpty(pipe); }

}  // namespace

// Returned by reference, so an assignment changes the limit for every later end. It bounds
// WaitClosed only; End's loop for the thread goes on until the thread has finished.
DWORD& DiskIoEndWaitMs() {
  static DWORD waitMs = 10000;
  return waitMs;
}

// Null gives the full default record. Otherwise the caller's stated size decides which fields
// count, and the result always has the full size and a multiple of at least 1, so Run can divide
// by it.
TZavBufferGetEx ReadRecordComplete(const TZavBufferGetEx* read) {
  TZavBufferGetEx full{};
  if (!read) {
    full = {sizeof full, 8192, 8192, 0, 1000, 0, 1};
    return full;
  }
  // This also stops negative sizes, which the cast to size_t below would turn into huge ones.
  if (read->iStructSize < 12) DiskIoRaise(ZAV_E_STRUCT_SIZE);
  if (read->iBytesGetMin < 0 || read->iBytesGetMax < read->iBytesGetMin) DiskIoRaise(ZAV_E_GETEX_MIN_MAX);
  // The smaller size wins: a longer record is cut to the known fields, and a shorter one is not
  // read past its end and leaves zeros behind it.
  std::memcpy(&full, read, std::min<size_t>(sizeof full, static_cast<size_t>(read->iStructSize)));
  if (read->iStructSize >= static_cast<int32_t>(sizeof full)) {
    if (full.iReserved) DiskIoRaise(ZAV_E_BUFFEREX_RESERVED);
    // Both limits must be whole multiples: with 512, a minimum of 512 passes but a maximum of 1000
    // leaves 488 and is refused.
    if (full.iBytesMultiple > 1 &&
        (full.iBytesGetMin % full.iBytesMultiple || full.iBytesGetMax % full.iBytesMultiple))
      DiskIoRaise(ZAV_E_GETEX_NOT_MULTIPLE);
  } else {
    // A short record may have brought only part of this field along; zero drops it and becomes 1
    // below.
    full.iBytesMultiple = 0;
  }
  full.iStructSize = sizeof full;
  if (full.iBytesMultiple <= 0) full.iBytesMultiple = 1;
  return full;
}

// The sizes 16, 20 and 24 are steps: the multiple counts from 20 bytes on and the reserved word
// from 24, so neither is read from a record that does not hold it.
TZavBufferPutEx WriteRecordComplete(const TZavBufferPutEx* write) {
  TZavBufferPutEx full{};
  if (!write) {
    full = {sizeof full, 8192, 1000, 0, 1, 0};
    return full;
  }
  if (write->iStructSize < 16) DiskIoRaise(ZAV_E_STRUCT_SIZE);
  if (write->iBytesPut < 0) DiskIoRaise(ZAV_E_PUTEX_COUNT_NEGATIVE);
  if (write->iStructSize >= 24 && write->iReserved) DiskIoRaise(ZAV_E_BUFFEREX_RESERVED);
  // For example, 10 bytes with a multiple of 4 leave 2 and are refused, while a record of 16 bytes
  // skips this test.
  if (write->iStructSize >= 20 && write->iBytesMultiple > 1 && write->iBytesPut % write->iBytesMultiple)
    DiskIoRaise(ZAV_E_PUTEX_NOT_MULTIPLE);
  std::memcpy(&full, write, std::min<size_t>(sizeof full, static_cast<size_t>(write->iStructSize)));
  if (write->iStructSize < 20) full.iBytesMultiple = 0;
  full.iStructSize = sizeof full;
  // Sizes 21 to 23 copy a part of this word that was not checked above, so it is cleared.
  full.iReserved = 0;
  if (full.iBytesMultiple <= 0) full.iBytesMultiple = 1;
  return full;
}

// ---- the common part ----

TPipeDiskIo::TPipeDiskIo(const TDiskIoHost& host, bool logging) : host_(host), logging_(logging) {}

// End is not called here, because the derived part with its FileSideEnd is already gone. The
// derived destructors call it first; a thread still joinable at this point would terminate the
// program.
TPipeDiskIo::~TPipeDiskIo() = default;

// Needs info_ from RequestTake, and must run before the file object is created, since the policy
// rewrites pathList in place. The check is copied into the hook, so the hook does not depend on
// host_.
void TPipeDiskIo::PolicyApply(int32_t mode) {
  if (host_.pathPolicy) host_.pathPolicy(info_->pathList, mode);
  if (host_.openedCheck) info_->openedCheck = [check = host_.openedCheck, mode](HANDLE file) { check(file, mode); };
}

// The size is checked first and the names before TFileInfo parses them. A refusal after info_ is
// set leaves cleaning up to the constructor's catch.
void TPipeDiskIo::RequestTake(const TRequest& request) {
  if (request.structSize < request.smallest) DiskIoRaise(ZAV_E_STRUCT_SIZE);
  if (!request.names) DiskIoRaise(ZAV_E_FILENAME_UNSET);
  MaxCountCheck(request.maxCount, request.multiple);
  ReservedCheck(request.reserved);
  info_ = std::make_unique<TFileInfo>(request.names, request.maxCount, host_.localize);
  // Only the low 16 bits are kept as options.
  options_ = request.options & 0xFFFF;
  remaining_ = request.maxCount;
  info_->shareMode = static_cast<uint32_t>(request.shareMode);
  info_->creationDisposition = static_cast<uint32_t>(request.disposition);
  // The caller's own FILE_FLAG_NO_BUFFERING is dropped; the block transfer option alone decides
  // it.
  info_->flagsAndAttributes = static_cast<uint32_t>(request.flagsAndAttributes) & ~FILE_FLAG_NO_BUFFERING;
  if (request.blockTransfer) info_->flagsAndAttributes |= FILE_FLAG_NO_BUFFERING;
  info_->bufferSize = request.blockSize > 0 ? request.blockSize : 8192;
  // Runs after the buffering flag is settled, so it judges the flags as they are stored for the
  // files.
  if (host_.limitFileFlags) DiskIoFileFlagsCheck(info_->flagsAndAttributes, info_->creationDisposition);
  if (info_->fileCount == 0) DiskIoRaise(ZAV_E_FILENAME_UNSET);
}

void TPipeDiskIo::Open(const std::string& pipeName, uint32_t openFlags) {
  if (!host_.calls.open) DiskIoRaise(ERROR_PROC_NOT_FOUND);
  pipe_ = PipeOpen(host_.calls, pipeName.c_str(), openFlags);
  if (!pipe_) RaiseLast();
}

// Must be the constructor's last step, since Run uses the pipe, the record and object_ at once.
// Both flags are set before the thread exists; set afterwards, running_ could overwrite the false
// of a thread that had already finished.
void TPipeDiskIo::Start() {
  running_ = true;
  started_ = true;
  try {
    thread_ = std::thread([this] {
      Run();
      {
        // Cleared under lock_, so End cannot test the flag and then miss the notification that
        // follows.
        std::lock_guard guard(lock_);
        running_ = false;
      }
      changed_.notify_all();
    });
  } catch (...) {
    // Without a thread, End has nothing to wait for, and started_ false makes FileSideEnd close
    // the files itself.
    running_ = started_ = false;
    DiskIoRaise(ERROR_NOT_ENOUGH_MEMORY);
  }
}

// A code of 0 is replaced, because error_ uses 0 for "no error".
void TPipeDiskIo::Fail(const TXBase& error) {
  DWORD code = error.Code() ? error.Code() : ZAV_E_DRIVER_ERROR;
  Fail(code, CodeText(code));
}

void TPipeDiskIo::Fail(DWORD code, const std::string& text) {
  std::lock_guard guard(lock_);
  // The first error stays, so that failures following from it do not hide the cause.
  if (error_) return;
  error_ = code;
  errorText_ = text.substr(0, 259);
}

void TPipeDiskIo::PipeAbort() {
  if (!pipe_ || !host_.calls.config) return;
  // The result is ignored because End repeats the call until the thread has left.
  TZavHandleQueryA record{sizeof(TZavHandleQueryA), "Abort", nullptr, 0, 0};
  PipeConfig(host_.calls, pipe_, &record);
}

// Holding endLock_ throughout makes a second caller wait until the first has finished, and then
// return at once. It must not be called from the session's own thread, which would wait for
// itself.
void TPipeDiskIo::End() {
  std::lock_guard endGuard(endLock_);
  if (ended_) return;
  ended_ = true;
  // Set before the abort, so that Run takes the negative result of its pipe call as the end and
  // not as an error.
  stop_ = true;
  changed_.notify_all();
  if (thread_.joinable()) {
    // A wake that comes before the thread's read starts is lost: repeat it.
    std::unique_lock guard(lock_);
    while (running_) {
      // The lock is released for the abort because the thread needs it to clear running_. Each
      // round then waits up to 50 ms before the abort is repeated.
      guard.unlock();
      PipeAbort();
      guard.lock();
      changed_.wait_for(guard, std::chrono::milliseconds(50), [&] { return !running_; });
    }
    guard.unlock();
    thread_.join();
  }
  if (pipe_) {
    // The flush needs the open handle, and the close must come after the join, since the thread
    // uses the pipe until then.
    if (logging_ && (options_ & kLogFlushAtEnd) && host_.calls.inputFlush) PipeInputFlush(host_.calls, pipe_);
    if (host_.calls.close) PipeClose(host_.calls, pipe_);
    pipe_ = nullptr;
  }
  FileSideEnd();
  // Detached only after the files have been waited for. It is still null when the constructor
  // failed before attaching.
  if (manager_) {
    FileIoManagerDetach(logging_ ? ManagerKind::Write : ManagerKind::Read, manager_);
    manager_.reset();
  }
}

int32_t TPipeDiskIo::StatusGet(int32_t file, std::string* text) {
  if (file >= 0) {
    // The cast is decided by logging_, which each derived constructor passes to fit its own type.
    TFileIoObject* object = logging_ ? static_cast<TFileIoObject*>(static_cast<TPipeDiskLog*>(this)->object_.get())
                                     : static_cast<TFileIoObject*>(static_cast<TPipeDiskFeed*>(this)->object_.get());
    if (!object) DiskIoRaise(ERROR_INVALID_PARAMETER);
    return object->StatusGet(static_cast<size_t>(file), text);
  }
  std::lock_guard guard(lock_);
  // A recorded error outranks running_, so the session reads as aborted even while its thread is
  // still finishing.
  if (error_) {
    if (text) *text = errorText_;
    return kStateAborted;
  }
  if (text) text->clear();
  return running_ ? kStateActive : kStateCompleted;
}

int64_t TPipeDiskIo::CountGet(int32_t file) {
  // Bytes moved through the pipe: those received when logging, those accepted by the pipe when
  // feeding.
  if (file < 0) return count_;
  TFileIoObject* object = logging_ ? static_cast<TFileIoObject*>(static_cast<TPipeDiskLog*>(this)->object_.get())
                                   : static_cast<TFileIoObject*>(static_cast<TPipeDiskFeed*>(this)->object_.get());
  return object ? object->CountGet(file) : 0;
}

// Peeks read the first file and, past what it holds, the buffers in flight.
void TPipeDiskIo::Peek(TZavBufferPeek& record, uint8_t* buffer, const std::function<bool()>& callerGone) {
  if (!logging_) DiskIoRaise(ZAV_E_NOT_SUPPORTED);
  // An own reference keeps the file object alive for the whole peek.
  auto object = static_cast<TPipeDiskLog*>(this)->object_;
  if (!object) DiskIoRaise(ZAV_E_DISK_IO_NOT_STARTED);
  TFileObject& first = object->file(0);
  const int64_t g = std::max(record.iBytesMultiple, 1);
  // Offset 0 is where this session's data begins in the file, and negative offsets reach older
  // content. With a start offset of 1000 and a multiple of 16 the base is 992, so -992 is the
  // lowest offset allowed.
  const int64_t base = first.startOffset / g * g;
  // With this bit the offset counts back from the newest data and may not be positive; without it,
  // it counts from the session's start.
  const bool newest = record.iFlags & 1;
  if (record.iBytesGetMin < 0 || record.iBytesGetMax < record.iBytesGetMin) DiskIoRaise(ZAV_E_PEEK_MIN_MAX);
  if (g > 1 && (record.iBytesGetMin % g || record.iBytesGetMax % g || record.i64OffsetRequested % g))
    DiskIoRaise(ZAV_E_PEEK_NOT_MULTIPLE);
  const int64_t offset = record.i64OffsetRequested;
  if (newest ? offset > 0 : offset < -base) DiskIoRaise(ZAV_E_PEEK_OFFSET);

  auto streamEnd = [&] { return object->StreamEnd(); };
  auto enough = [&] {
    const int64_t end = streamEnd();
    // From the newest end, offset -100 with a minimum of 50 needs 150 bytes in the stream; from
    // the start, offset 100 with the same minimum also needs 150.
    return newest ? end + offset >= record.iBytesGetMin : end >= offset + record.iBytesGetMin;
  };
  const auto start = std::chrono::steady_clock::now();
  // A wait of 5 ms stays 5, one of 500 becomes 20, and zero or less becomes 1.
  const auto slice = std::min<std::chrono::milliseconds>(
      kSlice, std::chrono::milliseconds(record.iTimeWait > 0 ? record.iTimeWait : 1));
  {
    std::unique_lock guard(lock_);
    // The wait also ends without enough data when the session stops, the first file is no longer
    // active or the total time is over; a total of zero or less sets no time limit. What is there
    // by then is still delivered.
    while (!enough() && !stop_ && first.state == kStateActive) {
      if (record.iTimeTotal > 0 &&
          std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(record.iTimeTotal))
        break;
      changed_.wait_for(guard, slice);
      if (callerGone) {
        // The host's callback runs without lock_, so a slow one does not hold up the session's
        // thread.
        guard.unlock();
        const bool gone = callerGone();
        guard.lock();
        if (gone) DiskIoRaise(ZAV_E_TRY_LATER);
      }
    }
  }
  const int64_t end = streamEnd();
  // Only whole multiples are handed out: an end of 1030 with a multiple of 16 gives 1024.
  const int64_t available = end / g * g;
  int64_t from, to;
  if (newest) {
    // With 1024 available, offset -32 and a maximum of 512, the range is 480 to 992. The lower end
    // is held at -base, the oldest whole position in the file.
    to = available + offset;
    from = std::max(to - record.iBytesGetMax, -base);
  } else {
    from = offset;
    to = std::min<int64_t>(available, offset + record.iBytesGetMax);
  }
  record.iBytesGot = 0;
  // Nothing to deliver is no error: zero bytes are reported, with the stream's end as the offset,
  // or -1 while not even one whole multiple exists.
  if (to <= from) {
    record.i64OffsetResult = end < g ? -1 : end;
    return;
  }
  int64_t count = (to - from) / g * g;
  record.i64OffsetResult = from;
  int64_t fileEnd = 0;
  // The buffers are asked first, and fileEnd then tells how much of the front must come from disk.
  // For 100 to 400 with a fileEnd of 250, the first 150 bytes are read from the file.
  if (!object->InFlightCopy(from, from + count, buffer, &fileEnd)) DiskIoRaise(ZAV_E_DISK_READ);
  if (from < fileEnd) {
    const DWORD onDisk = static_cast<DWORD>(std::min(from + count, fileEnd) - from);
    // The handle is the peek's own, so the log's file position is not moved, and it shares writing
    // because the log still has the file open.
    HANDLE reader = info_->Open(first.name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL);
    LARGE_INTEGER at;
    at.QuadPart = first.startOffset + from;
    DWORD got = 0;
    const bool moved = SetFilePointerEx(reader, at, nullptr, FILE_BEGIN);
    const bool read = moved && ReadFile(reader, buffer, onDisk, &got, nullptr) && got == onDisk;
    // Closed before either refusal is raised, so no handle stays behind.
    CloseHandle(reader);
    if (!moved) DiskIoRaise(ZAV_E_PEEK_OFFSET);
    if (!read) DiskIoRaise(ZAV_E_DISK_READ);
  }
  record.iBytesGot = static_cast<int32_t>(count);
}

// ---- sessions of handles ----

void TDiskIoSessionTable::Start(TCxtHandle* handle, const std::function<std::shared_ptr<TPipeDiskIo>()>& make) {
  {
    // The empty entry reserves the handle before the slow start, so a second request is refused.
    // The lock is not held during make, which lets other handles go on and a close come in
    // between.
    std::lock_guard guard(lock_);
    if (!handle->SetClosureIfNone(this, Closed)) DiskIoRaise(ZAV_E_DISK_IO_STARTED);
    sessions_[handle] = nullptr;
  }
  std::shared_ptr<TPipeDiskIo> session;
  DWORD failure = 0;
  try {
    session = make();
  } catch (const TXBase& error) {
    failure = error.Code() ? error.Code() : ZAV_E_DRIVER_ERROR;
  } catch (const std::bad_alloc&) {
    failure = ZAV_E_OUT_OF_MEMORY;
  }
  bool attached;
  {
    std::lock_guard guard(lock_);
    auto it = sessions_.find(handle);
    // A missing entry means Closed ran while make was working.
    attached = it != sessions_.end();
    if (attached && session) it->second = session;
    if (attached && !session) {
      // Entry and hook go together, so the handle can carry a new session after a failed start.
      sessions_.erase(it);
      handle->ClearClosureIf(Closed);
    }
  }
  // A close while the session started has detached it already: end it here.
  if (!attached && session) session->End();
  if (failure) DiskIoRaise(failure);
}

// Null means no session or one still being started. The returned reference keeps the session alive
// when the handle closes meanwhile.
std::shared_ptr<TPipeDiskIo> TDiskIoSessionTable::Find(TCxtHandle* handle) {
  std::lock_guard guard(lock_);
  auto it = sessions_.find(handle);
  return it == sessions_.end() ? nullptr : it->second;
}

void TDiskIoSessionTable::Closed(void* context, TCxtHandle* handle) {
  auto* table = static_cast<TDiskIoSessionTable*>(context);
  if (!table) return;  // a second close found the hook cleared
  std::shared_ptr<TPipeDiskIo> session;
  {
    std::lock_guard guard(table->lock_);
    handle->ClearClosureIf(Closed);
    auto it = table->sessions_.find(handle);
    if (it != table->sessions_.end()) {
      // Taken out under the lock but ended outside it, since End can wait for the thread and the
      // files and would block every other handle.
      session = std::move(it->second);
      table->sessions_.erase(it);
    }
  }
  if (session) session->End();
}

// ---- logging ----

TPipeDiskLog::TPipeDiskLog(const TDiskIoHost& host, const std::string& pipeName, const TZavPipeDiskLogA& log,
                           const TZavBufferGetEx& read)
    : TPipeDiskIo(host, true), read_(read) {
  // A constructor that throws gets no destructor call, so the catch ends the session itself. End
  // copes with each stage reached, as it tests the thread, pipe, file object and manager one by
  // one.
  try {
    RequestTake({log.iStructSize, kLogRecordSize, log.FileName, log.i64MaxCount, read_.iBytesMultiple, log.iReserved,
                 log.iFlags, log.iShareMode, log.iCreationDisposition, log.iFlagsAndAttributes, log.iBlockSize,
                 (log.iFlags & kLogBlockTransfer) != 0});
    if (read_.iBytesMultiple < 1) read_.iBytesMultiple = 1;
    // Two names are taken only with the mirror option, and more than two are refused even with it.
    if (info_->fileCount == 2 && !(options_ & kLogMirror)) DiskIoRaise(ZAV_E_MIRROR_NOT_ALLOWED);
    if (info_->fileCount > 2) DiskIoRaise(ZAV_E_MIRROR_TOO_MANY);
    PolicyApply(kPathModeLogging);

    manager_ = FileIoManagerAttach(ManagerKind::Write);
    uint32_t mode = ((options_ & kLogAppend) ? kModeAppend : 0) | ((options_ & kLogBlockTransfer) ? kModeBlockTransfer : 0);
    // The file object comes before the pipe, so a refusal here leaves the pipe unopened.
    object_ = TFileWriteObject::Create(*info_, mode, manager_.get(), static_cast<uint32_t>(read_.iBytesGetMax));
    Open(pipeName, ZAV_OPEN_READ);
    // Done before Start, because the thread begins to read at once.
    if ((options_ & kLogFlushFirst) && host_.calls.inputFlush && PipeInputFlush(host_.calls, pipe_) < 0) RaiseLast();
    Start();
  } catch (...) {
    End();
    throw;
  }
}

TPipeDiskLog::~TPipeDiskLog() { End(); }

// Reads the pipe into the held buffer until a stop, the maximum count, an error or the failure of
// all files, and then flushes what is left in each of these cases.
void TPipeDiskLog::Run() {
  TZavBufferGetEx get = read_;
  const int32_t g = get.iBytesMultiple;
  // Only ever shrinks the request. With 1000 bytes left, a maximum of 8192 becomes 1000, and a
  // larger minimum follows it, so that the read does not wait for bytes beyond the limit.
  auto lower = [&](int64_t left) {
    if (left > 0 && left < get.iBytesGetMax) {
      get.iBytesGetMax = static_cast<int32_t>(left);
      if (get.iBytesGetMin > get.iBytesGetMax) get.iBytesGetMin = get.iBytesGetMax;
    }
  };
  if (remaining_) lower(remaining_);
  // With every file failed the session ends, also when no more data comes.
  auto filesFailed = [&] {
    if (!object_->AllFilesFailed()) return false;
    std::string text;
    object_->StatusGet(0, &text);
    Fail(ZAV_E_DISK_IO_FILE, text);
    return true;
  };
  try {
    while (!stop_) {
      // A buffer that BufferQueue did not take stays held, and the next read goes behind the bytes
      // it has.
      if (!held_) held_ = object_->BufferGet();
      const int32_t got = PipeGet(host_.calls, pipe_, &get, held_->data() + held_->count);
      if (got < 0) {
        if (stop_) break;  // the "Abort" of the session's end
        RaiseLast();
      }
      if (got == 0) {
        if (filesFailed()) break;
        continue;
      }
      // The file object learns of the bytes before the notification, so a woken Peek finds them.
      object_->Arrived(held_, static_cast<uint32_t>(got));
      count_ += got;
      changed_.notify_all();
      // A remaining_ of 0 at the start means no limit, so this is skipped. With 1000 to go and 900
      // received, the next read asks for at most 100.
      if (remaining_) {
        remaining_ -= got;
        if (remaining_ <= 0) stop_ = true;
        else lower(remaining_ / g * g);
      }
      if (object_->BufferQueue(held_)) {
        held_ = nullptr;
        if (filesFailed()) break;
      }
    }
  } catch (const TXBase& error) {
    Fail(error);
  } catch (...) {
    Fail(GException<TObjBase>(ZAV_E_DRIVER_ERROR));
  }
  // The rest goes to the files, which close after their last write.
  TBufferObject* last = held_;
  held_ = nullptr;
  // Runs after errors too, so data that has already arrived still goes to the files.
  object_->Flush(last);
}

void TPipeDiskLog::FileSideEnd() {
  // Null when the constructor failed before creating the file object.
  if (!object_) return;
  // A session that never started holds nothing but a possible carry.
  if (!started_) object_->Flush(nullptr);
  object_->WaitClosed(DiskIoEndWaitMs());
}

// ---- feeding ----

TPipeDiskFeed::TPipeDiskFeed(const TDiskIoHost& host, const std::string& pipeName, const TZavPipeDiskFeedA& feed,
                             const TZavBufferPutEx& write)
    : TPipeDiskIo(host, false), write_(write) {
  try {
    RequestTake({feed.iStructSize, kFeedRecordSize, feed.FileName, feed.i64MaxCount, write_.iBytesMultiple,
                 feed.iReserved, feed.iFlags, feed.iShareMode, OPEN_EXISTING, feed.iFlagsAndAttributes,
                 feed.iBlockSize, (feed.iFlags & kFeedBlockTransfer) != 0});
    if (write_.iBytesMultiple < 1) write_.iBytesMultiple = 1;
    // Holds less than one multiple between two file buffers, so it is needed only for multiples
    // above 1.
    if (write_.iBytesMultiple > 1) carry_.resize(static_cast<size_t>(write_.iBytesMultiple));
    if (info_->fileCount > 1) DiskIoRaise(ZAV_E_FEED_FILES_TOO_MANY);
    PolicyApply(kPathModeFeeding);

    manager_ = FileIoManagerAttach(ManagerKind::Read);
    uint32_t mode =
        ((options_ & kFeedBlockTransfer) ? kModeBlockTransfer : 0) | ((options_ & kFeedRepeat) ? kModeRepeat : 0);
    object_ = TFileReadObject::Create(*info_, mode, manager_.get());
    Open(pipeName, ZAV_OPEN_WRITE);
    // Empties the output before Start, or the thread's first bytes could be dropped along with the
    // old ones.
    if ((options_ & kFeedEmptyFirst) && host_.calls.outputEmpty && PipeOutputEmpty(host_.calls, pipe_) < 0)
      RaiseLast();
    Start();
  } catch (...) {
    End();
    throw;
  }
}

TPipeDiskFeed::~TPipeDiskFeed() { End(); }

// The pipe may take only part: of 8192 bytes with 4096 written, the next round sends the other
// 4096. It returns early and quietly on a stop, so the caller must count by count_ and not by
// size.
void TPipeDiskFeed::Put(const uint8_t* data, int32_t size) {
  TZavBufferPutEx put = write_;
  while (size > 0 && !stop_) {
    put.iBytesPut = size;
    const int32_t written = PipePut(host_.calls, pipe_, &put, data);
    if (written < 0) {
      if (stop_) return;
      RaiseLast();
    }
    count_ += written;
    data += written;
    size -= written;
  }
}

void TPipeDiskFeed::Run() {
  const int32_t g = write_.iBytesMultiple;
  TBufferObject* buffer = nullptr;
  try {
    object_->Start(2);
    while (!stop_) {
      // A slow drive only delays the feed: it ends at the end of the file,
      // the maximum count, the session's end or an error.
      buffer = object_->BufferGet(static_cast<DWORD>(kSlice.count()));
      if (!buffer) {
        std::string text;
        if (object_->StatusGet(0, &text) == kStateError) {
          Fail(ZAV_E_DISK_IO_FILE, text);
          break;
        }
        if (object_->ended()) {
          // After the file's end there is nothing to fetch, so each round sleeps up to 100 ms, and
          // a stop cuts it short.
          std::unique_lock guard(lock_);
          changed_.wait_for(guard, kSlice * 5, [&] { return stop_.load(); });
        }
        continue;
      }
      const uint8_t* data = buffer->data();
      int32_t left = static_cast<int32_t>(buffer->count);
      const int64_t before = count_;
      // Fills the carry first, to keep the byte order. With a multiple of 4, 3 bytes carried and
      // 10 new, 1 completes the carry, 8 go out directly and 1 is carried on.
      if (g > 1 && carryCount_ > 0) {
        const int32_t moved = std::min(g - carryCount_, left);
        std::memcpy(carry_.data() + carryCount_, data, static_cast<size_t>(moved));
        carryCount_ += moved;
        data += moved;
        left -= moved;
        if (carryCount_ == g) {
          Put(carry_.data(), g);
          carryCount_ = 0;
        }
      }
      const int32_t whole = left / g * g;
      Put(data, whole);
      if (g > 1 && !stop_ && left > whole) {
        std::memcpy(carry_.data(), data + whole, static_cast<size_t>(left - whole));
        carryCount_ = left - whole;
      }
      if (remaining_) {
        // Counts what the pipe took, so carried bytes count only once they are written.
        remaining_ -= count_ - before;
        if (remaining_ <= 0) stop_ = true;
      }
      TBufferObject* done = buffer;
      // Cleared before the return, so an error raised there cannot make the line after the loop
      // return the buffer twice.
      buffer = nullptr;
      object_->BufferReturn(done);
    }
  } catch (const TXBase& error) {
    Fail(error);
  } catch (...) {
    Fail(GException<TObjBase>(ZAV_E_DRIVER_ERROR));
  }
  if (buffer) object_->BufferReturn(buffer);
  object_->Close();
}

void TPipeDiskFeed::FileSideEnd() {
  if (!object_) return;
  // Run closes the file object itself; this is for a session whose thread never started.
  if (!started_) object_->Close();
  object_->WaitClosed(DiskIoEndWaitMs());
}

}  // namespace trovix::diskio
