// The disk side of disk logging and feeding sessions: the files of a session,
// a pool of page-aligned buffers, and manager threads that write or read the
// files for up to four sessions each. The pipe side only exchanges full or
// empty buffers with the engine, so pipe transfers never wait for the disk.
// Both the server and the client library link it.
#pragma once

#include <classlib/objbase.h>
#include <platform/files.h>
#include <platform/kernel.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trovix::diskio {

// File modes of a session.
constexpr uint32_t kModeAppend = 1;
constexpr uint32_t kModeBlockTransfer = 2;
constexpr uint32_t kModeRepeat = 4;
constexpr uint32_t kModeWrite = 8;

// File and session states.
constexpr int32_t kStateCompleted = 0;
constexpr int32_t kStateActive = 1;
constexpr int32_t kStateError = 3;

// Longest wait on a list or for a free buffer; tests set them short.
struct DiskIoTimeouts {
  DWORD listWaitMs = 5000;
  DWORD bufferWaitMs = 5000;
};
DiskIoTimeouts& DiskIoTimeoutsGet();

// Raises a system or Zav error code as the class library's exception.
[[noreturn]] void DiskIoRaise(DWORD code);

// The file list of a session. Names over 259 characters in all fail with 206
// rather than being cut to another name.
class TFileInfo : public TObjBase {
 public:
  using Localizer = std::function<std::string(const std::string&)>;
  TFileInfo(const char* names, int64_t maxCount, const Localizer& localize = {});

  std::string pathList;
  int32_t fileCount = 0;
  uint32_t shareMode = FILE_SHARE_READ;
  uint32_t creationDisposition = CREATE_ALWAYS;
  uint32_t flagsAndAttributes = FILE_ATTRIBUTE_NORMAL;
  int32_t bufferSize = 8192;
  int64_t maxCount = 0;
  // The host's check of every handle opened on a name of the list (the file as
  // opened, links resolved); raises the refusal. Empty: no check.
  std::function<void(HANDLE)> openedCheck;

  std::vector<std::string> Names() const;
  // Opens a name of the list and passes the handle through openedCheck. With a
  // check, a truncating disposition opens without truncating and truncates
  // through the handle once it passed, so a swapped link cannot cut a file
  // elsewhere. Raises the open's error or the check's refusal.
  HANDLE Open(const std::string& name, DWORD access, DWORD share, DWORD disposition, DWORD flags) const;
};

// A client session's file-name policy: rewrites a ";"-list in place into full
// paths from the program's current directory. A NULL list raises 0xE2000020, a
// path error its system code, and a result that does not fit the list's
// capacity (NUL included) 206 rather than a cut name.
void PathListExpand(char* list, size_t capacity);

class TFileIoObject;

class TBufferObject : public TObjBase {
 public:
  // largePages: for unbuffered transfers (see buffer_memory.h).
  explicit TBufferObject(uint32_t capacity, bool largePages = false);
  ~TBufferObject() override;
  TBufferObject(const TBufferObject&) = delete;
  TBufferObject& operator=(const TBufferObject&) = delete;

  uint8_t* data() { return memory_; }
  uint32_t capacity() const { return capacity_; }

  uint32_t count = 0;    // bytes held, the lead included
  uint32_t lead = 0;     // bytes at the start that are a file's kept partial sector, not stream data
  int64_t offset = 0;    // stream offset of the first stream byte
  int32_t references = 0;
  bool padded = false;   // the session's last block: written in whole sectors, cut back at close
  std::shared_ptr<TFileIoObject> owner;  // set while the buffer is away from the pool

 private:
  uint8_t* memory_ = nullptr;
  uint32_t capacity_;
  size_t mapped_ = 0;
};

// The most buffers a file I/O object's pool holds.
constexpr int32_t kBufferPoolLargest = 16;

class TBufferPool : public TObjBase {
 public:
  TBufferPool(uint32_t bufferSize, int32_t initialCount = 2, int32_t largestCount = kBufferPoolLargest,
              bool largePages = false);
  ~TBufferPool() override;

  // A free buffer, a new one while fewer than the largest count exist, else a
  // free one within the wait; null when none came.
  TBufferObject* Take(DWORD waitMs);
  void Put(TBufferObject* buffer);
  bool AllReturned();
  bool WaitAllReturned(DWORD waitMs);

 private:
  uint32_t bufferSize_;
  int32_t largestCount_;
  bool largePages_;
  std::vector<std::unique_ptr<TBufferObject>> created_;
  std::deque<TBufferObject*> free_;
  std::mutex lock_;
  std::condition_variable returned_;
};

struct TFileObject {
  std::atomic<int64_t> count{0};
  std::atomic<int32_t> state{kStateActive};
  std::string errorText;  // guarded by the object's lock
  std::vector<uint8_t> partialSector;
  HANDLE handle = INVALID_HANDLE_VALUE;
  uint32_t sectorSize = 0;
  uint32_t blockSize = 0;  // the file system's allocation unit, whole sectors
  std::string name;
  int64_t startOffset = 0;
  int64_t alignedStart = 0;
  bool truncateAtClose = false;
  bool atEnd = false;  // reading met the end of the file
  int64_t writeOffset = 0;  // where the write thread puts the next buffer
  uint32_t nextSkip = 0;    // bytes at the next buffer's start that the last write took along
};

class TFileIoManager;

class TFileIoObject : public TObjBase, public std::enable_shared_from_this<TFileIoObject> {
 public:
  ~TFileIoObject() override;

  uint32_t mode() const { return mode_; }
  uint32_t fileBufferSize() const { return fileBufferSize_; }
  uint32_t bufferSize() const { return bufferSize_; }
  int64_t maxCount() const { return maxCount_; }
  size_t fileCount() const { return files_.size(); }
  TFileObject& file(size_t index) { return *files_[index]; }

  // A file's state and error text, or its count (0 for a negative index).
  int32_t StatusGet(size_t index, std::string* text);
  int64_t CountGet(int32_t index);

  // Waits until the session has ended, every buffer is back and the files are closed.
  bool WaitClosed(DWORD waitMs);
  bool closed() const { return closed_; }
  // Every file of the session stopped on an error.
  bool AllFilesFailed();

 protected:
  TFileIoObject(const TFileInfo& info, uint32_t mode, TFileIoManager* manager);
  void FileFail(TFileObject& file, const std::string& text);
  // Closes the file's handle, ending a padded file exactly at its data.
  void FileClose(TFileObject& file, int32_t finalState);
  void CloseIfAllReturned();
  TBufferObject* PoolTake();
  void PoolPut(TBufferObject* buffer);

  uint32_t mode_;
  uint32_t fileBufferSize_ = 0;
  uint32_t bufferSize_ = 0;
  int64_t maxCount_;
  std::vector<std::unique_ptr<TFileObject>> files_;
  std::unique_ptr<TBufferPool> pool_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> closing_started_{false};
  std::atomic<bool> closed_{false};
  std::mutex lock_;
  std::condition_variable closedChanged_;
  TFileIoManager* manager_;

  friend class TFileWriteManager;
  friend class TFileReadManager;
};

class TFileWriteObject : public TFileIoObject {
 public:
  // Buffers hold the file buffer size plus `extra` bytes, so that a pipe read
  // of up to `extra` bytes always fits behind data not yet handed to writing.
  static std::shared_ptr<TFileWriteObject> Create(const TFileInfo& info, uint32_t mode, TFileIoManager* manager,
                                                  uint32_t extra = 0);

  // The buffer to fill next: the carried-over one first.
  TBufferObject* BufferGet();
  void BufferReturn(TBufferObject* buffer);
  // Hands a filled buffer to writing; false while it holds less than the file
  // buffer size (the caller fills it further).
  bool BufferQueue(TBufferObject* buffer);
  // Session end with the buffer the session holds (or null): it is written
  // (padded to sectors and cut back at close with block transfer) and the
  // files close after the last buffer, on whichever thread returns it.
  void Flush(TBufferObject* last);
  int64_t streamCount() const { return streamCount_; }
  // Adds bytes read into the buffer the session fills (peeks see them at once).
  void Arrived(TBufferObject* buffer, uint32_t bytes);
  // The end of the data the session handed over, written or not.
  int64_t StreamEnd();
  // Copies the stream bytes [from, to) that the first file does not hold yet
  // from the buffers in flight; *fileEnd is the first file's count, below
  // which the caller reads the file. False when a part is in no buffer.
  bool InFlightCopy(int64_t from, int64_t to, uint8_t* out, int64_t* fileEnd);

 private:
  using TFileIoObject::TFileIoObject;
  void Open();
  TBufferObject* carry_ = nullptr;
  std::vector<TBufferObject*> inFlight_;  // holding stream data not yet written, guarded by lock_
  int64_t streamCount_ = 0;
};

class TFileReadObject : public TFileIoObject {
 public:
  static std::shared_ptr<TFileReadObject> Create(const TFileInfo& info, uint32_t mode, TFileIoManager* manager);

  // Queues the empty buffers that the read thread fills.
  void Start(int32_t buffers = 4);
  // The next filled buffer; null at the end of the file or when none came
  // within the wait (ended() tells which).
  TBufferObject* BufferGet(DWORD waitMs);
  // Gives a consumed buffer back for reading.
  void BufferReturn(TBufferObject* buffer);
  bool ended();
  // Session end: no more reads; the file closes once every buffer is back.
  void Close();

 private:
  using TFileIoObject::TFileIoObject;
  void Open();
  void Deliver(TBufferObject* buffer);
  void Recycle(TBufferObject* buffer);
  std::deque<TBufferObject*> filled_;
  int32_t reading_ = 0;
  std::condition_variable arrived_;

  friend class TFileReadManager;
};

// One thread that writes or reads the files of up to four objects.
class TFileIoManager : public TObjBase {
 public:
  ~TFileIoManager() override;
  void BufferQueue(TBufferObject* buffer);
  int32_t useCount = 0;

 protected:
  TFileIoManager();
  void Run();
  // Stops the thread once the queued buffers are done; a derived manager's
  // destructor calls it before tearing down what the thread uses.
  void ThreadStop();
  virtual void BufferProcess(TBufferObject* buffer) = 0;
  // Before the thread ends: finish what is still under way.
  virtual void Settle() {}
  // Whether a buffer under way has finished and waits to be handed back;
  // asked under the queue's lock.
  virtual bool Finished() { return false; }
  // Hands back, in order, the buffers that have finished, without waiting.
  virtual void FinishedRetire() {}
  // Wakes the thread to look at Finished() again.
  void FinishedSignal();
  // The first queued buffer of the object, null when none is queued.
  TBufferObject* QueuedNext(const TFileIoObject* owner);

 private:
  std::deque<TBufferObject*> queue_;
  std::mutex lock_;
  std::condition_variable queued_;
  bool stop_ = false;
  std::thread thread_;
  friend std::shared_ptr<TFileIoManager> ManagerStart(std::shared_ptr<TFileIoManager>);
};

// Block transfers keep up to kWritesInFlight writes under way, each by a
// writer thread at its file offset set when the buffer is taken, so the disk
// never waits for the thread between two writes. Buffers are retired (counted,
// failed, returned) strictly in queue order, so files hold and count what a
// single synchronous write after the other would have left. A write whose end
// falls inside a file system block, or short of a multiple of the buffer size
// by up to a block, takes the first bytes of the object's next queued buffer
// along to there, and that buffer's write starts behind them: the disk sees
// whole blocks (a partial one costs the file system a read-modify-write and
// serialises direct writes), and after the first write the writes a plain
// writer of the buffer size makes (this disk takes writes across its larger
// units slower, also where the blocks are the sectors).
class TFileWriteManager : public TFileIoManager {
 public:
  static constexpr int32_t kWritesInFlight = 2;
  // Buffers handed to the writers ahead, so a writer that ends a write takes
  // the next without waiting for the manager's thread.
  static constexpr int32_t kBuffersIssued = 4;
  ~TFileWriteManager() override;

 protected:
  void BufferProcess(TBufferObject* buffer) override;
  void Settle() override;
  bool Finished() override;
  void FinishedRetire() override;

 private:
  struct TFileWrite {
    TFileObject* file;
    int64_t offset;     // where the write starts: the buffer's place in the file plus skip
    uint32_t size;      // the buffer's bytes for the file, padding included
    uint32_t skip = 0;  // bytes at the buffer's start that the write before took along
    uint32_t ahead = 0; // bytes of the next buffer taken along, copied behind the buffer's count
    DWORD written = 0;
    DWORD error = 0;
    bool ok = false;
    uint32_t Length() const { return size - skip + ahead; }  // the bytes the write asks for
  };
  struct TWriteJob {
    TBufferObject* buffer;
    std::vector<TFileWrite> writes;
    bool done = false;
  };
  // One file's write of a buffer, at its offset or at the file's position; a
  // writer does a buffer's files in list order.
  static void Write(TBufferObject* buffer, TFileWrite& write, bool atOffset);
  static uint32_t WriteSize(const TFileWriteObject& object, TBufferObject* buffer, TFileObject& file);
  static void Count(TFileWriteObject& object, TBufferObject* buffer, const TFileWrite& write);
  void WriteAndReturn(TBufferObject* buffer);
  bool WritersStart();
  void WriterRun();
  void OldestRetire();

  std::mutex jobsLock_;
  std::condition_variable jobsChanged_;
  std::deque<std::unique_ptr<TWriteJob>> jobs_;  // in queue order, issued or done
  std::deque<TWriteJob*> toWrite_;              // issued, no writer has it yet
  bool writersStop_ = false;
  std::vector<std::thread> writers_;
};

class TFileReadManager : public TFileIoManager {
 public:
  ~TFileReadManager() override { ThreadStop(); }

 protected:
  void BufferProcess(TBufferObject* buffer) override;
};

enum class ManagerKind { Write, Read };

// The first manager of the kind with fewer than four users, or a new one.
std::shared_ptr<TFileIoManager> FileIoManagerAttach(ManagerKind kind);
// The last user's detach stops the thread after the buffers already queued.
void FileIoManagerDetach(ManagerKind kind, const std::shared_ptr<TFileIoManager>& manager);
// Managers of the kind that exist now.
size_t FileIoManagerCount(ManagerKind kind);

}  // namespace trovix::diskio
