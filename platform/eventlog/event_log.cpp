// Event sources and the log file they append to.
//
// A log is one file of records, each carrying its length at both ends and
// appended with a single O_APPEND write(), which no other appender's write
// interleaves with. A writer numbers its record on from the last whole one
// under an exclusive flock, so that numbers follow each other. Every user may
// open a log and so hold its lock: a writer waits for it only briefly, then
// appends without it, and for a while after tries it without waiting at all.
// Two writers without the lock may then give their records one number, which
// readers take as consecutive ones.
// No writer cuts what does not read as a record (a writer that died mid-write,
// or another's record on its way, which looks the same), so readers skip it
// and look for the next record; they take no lock.
#include <platform/eventlog.h>
#include <platform/kernel.h>
#include <platform/root.h>

#include "../core/flock_wait.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <atomic>
#include <mutex>
#include <set>
#include <string_view>

namespace trovix::platform {
namespace {

constexpr uint32_t kRecordMagic = 0x4C455654;  // "TVEL"
constexpr size_t kMaxRecordBytes = 256 * 1024;
constexpr WORD kMaxStrings = 256;

// Fixed layout on disk, little-endian as written by this machine.
struct RecordHeader {
  uint32_t length;  // whole record, trailing length included
  uint32_t magic;
  uint32_t recordNumber;
  uint32_t timeGenerated;
  uint32_t timeWritten;
  uint32_t eventId;
  uint16_t eventType;
  uint16_t numStrings;
  uint16_t category;
  uint16_t reserved;
  uint32_t processId;
  uint32_t sourceLength;
  uint32_t computerLength;
  uint32_t stringsLength;
  uint32_t dataLength;
};
static_assert(sizeof(RecordHeader) == 52, "event record header layout");

size_t Padded(size_t n) { return (n + 3) & ~size_t{3}; }

void OpenFolderToWriters(const std::filesystem::path& folder) {
  struct stat info{};
  if (::stat(folder.c_str(), &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 07777) != 01777)
    ::chmod(folder.c_str(), 01777);
}

// How long a writer waits for another's lock on a log, which a writer holds
// only for the moment of one record's write, before it appends without it.
std::chrono::milliseconds LockWait() {
  if (const char* text = std::getenv("TROVIX_EVENTLOG_LOCK_WAIT_MS")) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value >= 0 && value <= 1000) return std::chrono::milliseconds(value);
  }
  return std::chrono::milliseconds(100);
}

// After a wait for a lock that did not come, the process's writers try the
// lock without waiting for this long: a lock that is kept costs each process
// one wait, however many events it writes.
constexpr auto kContestedFor = std::chrono::seconds(10);
std::atomic<std::chrono::steady_clock::rep> contestedUntil{0};

// Takes the writer's lock if it comes soon; false, and the writer appends
// without it, if another process keeps it.
bool LockForAppend(int fd) {
  const auto now = std::chrono::steady_clock::now();
  const bool contested = now.time_since_epoch().count() < contestedUntil.load(std::memory_order_relaxed);
  if (core::FlockWithin(fd, LOCK_EX, contested ? std::chrono::milliseconds(0) : LockWait())) return true;
  contestedUntil.store((std::chrono::steady_clock::now() + kContestedFor).time_since_epoch().count(),
                       std::memory_order_relaxed);
  return false;
}

// The process's own writers append one at a time, so that records it writes
// without the lock still number on from each other.
std::mutex appendLock;

class LogFile {
 public:
  // Any local user may write events: the folder takes new logs from everyone
  // (sticky, so only a log's owner removes it) and a log is writable by all,
  // whatever the creator's umask.
  LogFile(const std::filesystem::path& path, bool write) {
    if (write) OpenFolderToWriters(path.parent_path());
    fd_ = ::open(path.c_str(), (write ? O_RDWR | O_CREAT | O_APPEND : O_RDONLY) | O_CLOEXEC, 0666);
    struct stat info{};
    if (write && fd_ >= 0 && ::fstat(fd_, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 0777) != 0666)
      ::fchmod(fd_, 0666);
  }
  ~LogFile() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool ReadAt(int fd, void* buffer, size_t size, off_t offset) {
  auto* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = ::pread(fd, bytes, size, offset);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Checks and decodes one record at offset; false when what is there is not a whole record.
bool DecodeRecord(int fd, off_t offset, off_t fileSize, EventLogEntry* entry, RecordHeader* headerOut) {
  RecordHeader header{};
  if (offset + static_cast<off_t>(sizeof header) > fileSize || !ReadAt(fd, &header, sizeof header, offset)) return false;
  if (header.magic != kRecordMagic || header.length < sizeof header + 4 || header.length > kMaxRecordBytes ||
      header.length % 4 != 0 || offset + static_cast<off_t>(header.length) > fileSize) {
    return false;
  }
  size_t body = static_cast<size_t>(header.sourceLength) + header.computerLength + header.stringsLength +
                header.dataLength;
  if (Padded(body) + sizeof header + 4 != header.length) return false;
  uint32_t trailing = 0;
  // The trailing length first: skipping what is not a record reads no more of it.
  if (!ReadAt(fd, &trailing, 4, offset + header.length - 4) || trailing != header.length) return false;
  std::vector<char> bytes(header.length - sizeof header);
  if (!ReadAt(fd, bytes.data(), bytes.size(), offset + static_cast<off_t>(sizeof header))) return false;
  std::memcpy(&trailing, bytes.data() + bytes.size() - 4, 4);
  if (trailing != header.length) return false;
  if (headerOut) *headerOut = header;
  if (!entry) return true;
  const char* p = bytes.data();
  entry->recordNumber = header.recordNumber;
  entry->timeGenerated = header.timeGenerated;
  entry->timeWritten = header.timeWritten;
  entry->eventId = header.eventId;
  entry->eventType = header.eventType;
  entry->category = header.category;
  entry->processId = header.processId;
  entry->source.assign(p, header.sourceLength);
  p += header.sourceLength;
  entry->computer.assign(p, header.computerLength);
  p += header.computerLength;
  const char* strings = p;
  const char* stringsEnd = p + header.stringsLength;
  entry->strings.clear();
  for (uint16_t i = 0; i < header.numStrings; ++i) {
    const char* end = static_cast<const char*>(std::memchr(strings, '\0', stringsEnd - strings));
    if (!end) return false;
    entry->strings.emplace_back(strings, end);
    strings = end + 1;
  }
  p = stringsEnd;
  entry->data.assign(p, p + header.dataLength);
  return true;
}

// The first offset from `from` on where a record's magic stands in its place,
// or fileSize.
off_t NextCandidate(int fd, off_t from, off_t fileSize) {
  const std::string_view magic("TVEL", 4);  // kRecordMagic as it lies on disk
  static_assert(sizeof kRecordMagic == 4);
  std::vector<char> chunk(64 * 1024);
  for (off_t at = from + 4; at + 4 <= fileSize;) {
    const size_t size = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(chunk.size()), fileSize - at));
    if (!ReadAt(fd, chunk.data(), size, at)) return fileSize;
    const size_t found = std::string_view(chunk.data(), size).find(magic);
    if (found != std::string_view::npos) return at + static_cast<off_t>(found) - 4;
    at += static_cast<off_t>(size) - 3;  // a magic across the chunk's end is found in the next
    if (size < chunk.size()) break;
  }
  return fileSize;
}

struct Walk {
  uint32_t lastNumber = 0;  // of the last whole record, as readers number it
  off_t fileSize = 0;       // as the walk found it
  off_t recordsEnd = 0;     // just past the last whole record
  off_t claimsEnd = 0;      // where the furthest of the torn records' lengths says it ends
};

// Walks the file's whole records in order, handing each to `each` when given.
// What is not a whole record is skipped up to the next place a record may
// start. A torn record claims more bytes than the file holds; noting how far,
// a writer can see that no later bytes complete it.
Walk WalkRecords(int fd, std::vector<EventLogEntry>* each) {
  Walk walk;
  struct stat info{};
  if (::fstat(fd, &info) != 0) return walk;
  walk.fileSize = info.st_size;
  EventLogEntry entry;
  RecordHeader header{};
  for (off_t offset = 0; offset < walk.fileSize;) {
    // Decoded whole, strings included, by writers as well: they must find the records readers find.
    if (DecodeRecord(fd, offset, walk.fileSize, &entry, &header)) {
      // Two records written without the lock at the same moment may carry one
      // number: the later reads as the one after.
      walk.lastNumber = std::max(header.recordNumber, walk.lastNumber + 1);
      entry.recordNumber = walk.lastNumber;
      if (each) each->push_back(entry);
      offset += header.length;
      walk.recordsEnd = offset;
      continue;
    }
    uint32_t start[2] = {};
    if (offset + 8 <= walk.fileSize && ReadAt(fd, start, sizeof start, offset) && start[1] == kRecordMagic &&
        start[0] >= sizeof header + 4 && start[0] <= kMaxRecordBytes && start[0] % 4 == 0 &&
        offset + static_cast<off_t>(start[0]) > walk.fileSize) {
      walk.claimsEnd = std::max(walk.claimsEnd, offset + static_cast<off_t>(start[0]));
    }
    offset = NextCandidate(fd, offset + 1, walk.fileSize);
  }
  return walk;
}

struct EventSource {
  std::string name;
  std::string log;
};

std::mutex sourcesLock;
std::set<EventSource*>& Sources() {
  static auto* sources = new std::set<EventSource*>;
  return *sources;
}

std::string ComputerName() {
  char name[256] = {};
  DWORD size = sizeof name;
  if (GetComputerNameA(name, &size)) return std::string(name, size);
  return {};
}

bool IsLocalServer(const char* server) {
  if (!server || !*server) return true;
  std::string name = server;
  while (!name.empty() && (name[0] == '\\' || name[0] == '/')) name.erase(0, 1);
  if (name == "." || name == "localhost") return true;
  std::string local = ComputerName();
  return local.size() == name.size() && strncasecmp(local.c_str(), name.c_str(), name.size()) == 0;
}

}  // namespace

std::filesystem::path EventLogFile(const std::string& log) { return StateFolder("eventlog") / (log + ".evt"); }

std::vector<EventLogEntry> ReadEventLog(const std::string& log) {
  std::vector<EventLogEntry> entries;
  std::filesystem::path path = EventLogFile(log);
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return entries;
  LogFile file(path, false);
  if (!file.ok()) return entries;
  WalkRecords(file.fd(), &entries);
  return entries;
}

const char* EventTypeName(uint16_t type) {
  switch (type) {
    case EVENTLOG_SUCCESS: return "Success";
    case EVENTLOG_ERROR_TYPE: return "Error";
    case EVENTLOG_WARNING_TYPE: return "Warning";
    case EVENTLOG_INFORMATION_TYPE: return "Information";
    case EVENTLOG_AUDIT_SUCCESS: return "Audit Success";
    case EVENTLOG_AUDIT_FAILURE: return "Audit Failure";
    default: return "Unknown";
  }
}

}  // namespace trovix::platform

using namespace trovix::platform;

TROVIX_PLATFORM_API HANDLE RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName) {
  if (!lpSourceName || !*lpSourceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!IsLocalServer(lpUNCServerName)) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  // The system's own sources (shutdown records, the service manager) write to the System log.
  const bool system =
      strcasecmp(lpSourceName, "User32") == 0 || strcasecmp(lpSourceName, "Service Control Manager") == 0;
  auto* source = new EventSource{lpSourceName, system ? "System" : "Application"};
  std::lock_guard guard(sourcesLock);
  Sources().insert(source);
  return source;
}

TROVIX_PLATFORM_API BOOL DeregisterEventSource(HANDLE hEventLog) {
  std::lock_guard guard(sourcesLock);
  auto* source = static_cast<EventSource*>(hEventLog);
  if (!Sources().erase(source)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete source;
  return TRUE;
}

TROVIX_PLATFORM_API BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                                      WORD wNumStrings, DWORD dwDataSize, LPCSTR* lpStrings, LPVOID lpRawData) {
  switch (wType) {
    case EVENTLOG_SUCCESS:
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_INFORMATION_TYPE:
    case EVENTLOG_AUDIT_SUCCESS:
    case EVENTLOG_AUDIT_FAILURE:
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  if (wNumStrings > kMaxStrings || (wNumStrings && !lpStrings) || (dwDataSize && !lpRawData)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name, log;
  {
    std::lock_guard guard(sourcesLock);
    auto* source = static_cast<EventSource*>(hEventLog);
    if (!Sources().count(source)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    name = source->name;
    log = source->log;
  }
  std::string strings;
  for (WORD i = 0; i < wNumStrings; ++i) {
    if (lpStrings[i]) strings += lpStrings[i];
    strings += '\0';
  }
  std::string computer = ComputerName();
  RecordHeader header{};
  size_t body = name.size() + computer.size() + strings.size() + dwDataSize;
  size_t length = sizeof header + Padded(body) + 4;
  if (length > kMaxRecordBytes) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  header.length = static_cast<uint32_t>(length);
  header.magic = kRecordMagic;
  header.timeGenerated = static_cast<uint32_t>(std::time(nullptr));
  header.eventId = dwEventID;
  header.eventType = wType;
  header.numStrings = wNumStrings;
  header.category = wCategory;
  header.processId = static_cast<uint32_t>(::getpid());
  header.sourceLength = static_cast<uint32_t>(name.size());
  header.computerLength = static_cast<uint32_t>(computer.size());
  header.stringsLength = static_cast<uint32_t>(strings.size());
  header.dataLength = dwDataSize;

  std::lock_guard appending(appendLock);
  LogFile file(EventLogFile(log), true);
  if (!file.ok()) {
    SetLastError(ERROR_EVENTLOG_CANT_START);
    return FALSE;
  }
  LockForAppend(file.fd());  // closing the file lets it go
  const Walk walk = WalkRecords(file.fd(), nullptr);
  header.recordNumber = walk.lastNumber + 1;
  header.timeWritten = static_cast<uint32_t>(std::time(nullptr));

  // Where the file does not end with a whole record, bytes that are none
  // (0xFF, which no magic and no length in range holds) go before this one,
  // reaching past every torn record's claimed end, so that no torn record
  // reads as whole with this one's bytes and hides it.
  size_t filler = static_cast<size_t>(std::max<off_t>(0, walk.claimsEnd - walk.fileSize));
  if (walk.fileSize > walk.recordsEnd) filler = std::max<size_t>(filler, 4);  // no magic across the join
  std::string record(filler, '\xFF');
  record.resize(filler + length, '\0');
  char* p = record.data() + filler;
  std::memcpy(p, &header, sizeof header);
  p += sizeof header;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  std::memcpy(p, computer.data(), computer.size());
  p += computer.size();
  std::memcpy(p, strings.data(), strings.size());
  p += strings.size();
  if (dwDataSize) std::memcpy(p, lpRawData, dwDataSize);
  std::memcpy(record.data() + record.size() - 4, &header.length, 4);

  // One write, never cut short by us: what a failed one leaves, readers skip.
  ssize_t written = ::write(file.fd(), record.data(), record.size());
  if (written != static_cast<ssize_t>(record.size())) {
    SetLastError(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
    return FALSE;
  }
  return TRUE;
}
