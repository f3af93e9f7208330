// Disk logging and disk feeding sessions: a thread that moves a board pipe
// into the engine's files, or a file into the pipe. The same sessions run in
// the service (attached to a disk-I/O handle) and in a client program
// (attached to the program's own handle); the host gives the pipe calls of
// its client library and its own file-name policy.
#pragma once

#include "disk_io_engine.h"

#include <classlib/cxthandle.h>
#include <zavio32.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace trovix::diskio {

// Option bits of a logging request.
constexpr int32_t kLogInServer = 0x01;
constexpr int32_t kLogFlushFirst = 0x02;
constexpr int32_t kLogFlushAtEnd = 0x04;
constexpr int32_t kLogMirror = 0x08;
constexpr int32_t kLogAppend = 0x10;
constexpr int32_t kLogBlockTransfer = 0x20;
// Option bits of a feeding request.
constexpr int32_t kFeedEmptyFirst = 0x02;
constexpr int32_t kFeedBlockTransfer = 0x04;
constexpr int32_t kFeedRepeat = 0x08;

// Session status: 0 completed, 1 active, 2 stopped by an error of the session.
constexpr int32_t kStateAborted = 2;

// The host's client-library entries the session reaches its pipe through.
struct TDiskIoPipeCalls {
  decltype(&ZavHandleOpenA) open = nullptr;
  decltype(&ZavHandleClose) close = nullptr;
  decltype(&ZavBufferGetEx) get = nullptr;
  decltype(&ZavBufferPutEx) put = nullptr;
  decltype(&ZavHandleConfigA) config = nullptr;
  decltype(&ZavInputFlush) inputFlush = nullptr;
  decltype(&ZavOutputEmpty) outputEmpty = nullptr;
};

struct TDiskIoHost {
  TDiskIoPipeCalls calls;
  // Checks a ";"-list of names for the mode (logging 1, feeding 2) and rewrites
  // it into the full paths to use; raises the refusal.
  std::function<void(std::string& names, int32_t mode)> pathPolicy;
  // Checks each file as opened (links resolved) for the mode; raises the refusal.
  std::function<void(HANDLE file, int32_t mode)> openedCheck;
  // Turns each name of the request into a local one before counting (network names).
  TFileInfo::Localizer localize;
  // Whether the request's file flags and disposition are held to the safe ones.
  bool limitFileFlags = false;
};

// How long ending a session waits for its thread and its files; tests set it short.
DWORD& DiskIoEndWaitMs();

class TPipeDiskIo : public TObjBase {
 public:
  ~TPipeDiskIo() override;
  TPipeDiskIo(const TPipeDiskIo&) = delete;
  TPipeDiskIo& operator=(const TPipeDiskIo&) = delete;

  bool logging() const { return logging_; }
  // The session's files as full paths, ";"-separated.
  const std::string& pathList() const { return info_->pathList; }
  // A negative file index asks about the whole session.
  int32_t StatusGet(int32_t file, std::string* text);
  int64_t CountGet(int32_t file);
  // Answers a peek from the logged data (logging sessions only); raises.
  // callerGone, when given, is asked while the peek waits for data: once the
  // caller has gone the wait ends and the peek is refused.
  void Peek(TZavBufferPeek& record, uint8_t* buffer, const std::function<bool()>& callerGone = {});
  // Stops the thread (repeating "Abort" until it has ended), closes the pipe
  // and the files. Idempotent; the destructor calls it too.
  void End();

 protected:
  TPipeDiskIo(const TDiskIoHost& host, bool logging);
  // The checks and file list common to both requests.
  struct TRequest {
    int32_t structSize, smallest;
    const char* names;
    int64_t maxCount;
    int32_t multiple;
    const int32_t* reserved;
    int32_t options;
    int32_t shareMode, disposition, flagsAndAttributes, blockSize;
    bool blockTransfer;
  };
  void RequestTake(const TRequest& request);
  // The host's file policy for the mode: the names now, each handle when opened.
  void PolicyApply(int32_t mode);
  void Open(const std::string& pipeName, uint32_t openFlags);
  void Start();
  void Fail(const TXBase& error);
  // Records the session's first error.
  void Fail(DWORD code, const std::string& text);
  void PipeAbort();
  virtual void Run() = 0;
  virtual void FileSideEnd() = 0;

  TDiskIoHost host_;
  bool logging_;
  int32_t options_ = 0;
  int64_t remaining_ = 0;
  std::atomic<int64_t> count_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  bool started_ = false;
  std::atomic<bool> ended_{false};
  HZAV pipe_ = nullptr;
  std::unique_ptr<TFileInfo> info_;
  std::shared_ptr<TFileIoManager> manager_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;  // data arrived, or the session stopped
  DWORD error_ = 0;                  // guarded by lock_
  std::string errorText_;
  std::mutex endLock_;
};

class TPipeDiskLog : public TPipeDiskIo {
 public:
  // Checks the records, opens the files and the pipe, starts logging; raises
  // the refusal with nothing left open.
  TPipeDiskLog(const TDiskIoHost& host, const std::string& pipeName, const TZavPipeDiskLogA& log,
               const TZavBufferGetEx& read);
  ~TPipeDiskLog() override;

 private:
  void Run() override;
  void FileSideEnd() override;
  std::shared_ptr<TFileWriteObject> object_;
  TZavBufferGetEx read_{};
  TBufferObject* held_ = nullptr;
  friend class TPipeDiskIo;
};

class TPipeDiskFeed : public TPipeDiskIo {
 public:
  TPipeDiskFeed(const TDiskIoHost& host, const std::string& pipeName, const TZavPipeDiskFeedA& feed,
                const TZavBufferPutEx& write);
  ~TPipeDiskFeed() override;

 private:
  void Run() override;
  void FileSideEnd() override;
  void Put(const uint8_t* data, int32_t size);
  std::shared_ptr<TFileReadObject> object_;
  TZavBufferPutEx write_{};
  std::vector<uint8_t> carry_;
  int32_t carryCount_ = 0;
  friend class TPipeDiskIo;
};

// The sessions of a host's handles: a handle carries at most one, attached as
// its close hook, which ends it. A request holds its own reference while it runs.
class TDiskIoSessionTable {
 public:
  // Attaches the session `make` builds; raises ZAV_E_DISK_IO_STARTED when the
  // handle carries a hook already, or what `make` raised.
  void Start(TCxtHandle* handle, const std::function<std::shared_ptr<TPipeDiskIo>()>& make);
  std::shared_ptr<TPipeDiskIo> Find(TCxtHandle* handle);

 private:
  static void Closed(void* table, TCxtHandle* handle);
  std::mutex lock_;
  // A null entry is a session being started.
  std::map<TCxtHandle*, std::shared_ptr<TPipeDiskIo>> sessions_;
};

// The record a disk request carries, made whole: a missing or short
// TZavBufferGetEx/PutEx is completed as the client library does.
TZavBufferGetEx ReadRecordComplete(const TZavBufferGetEx* read);
TZavBufferPutEx WriteRecordComplete(const TZavBufferPutEx* write);

}  // namespace trovix::diskio
