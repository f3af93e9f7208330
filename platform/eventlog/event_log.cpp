// Event sources and the log file they append to.
//
// A log is one file of records. Each record is written with a single write()
// under an exclusive flock, so writers in many processes never interleave, and
// carries its length at both ends. Every user may open a log, so a lock is
// waited for only so long: a process that holds one stalls nobody's events. Readers take a shared lock. Whatever follows
// the last whole record (a writer that died mid-write) is cut by the next writer.
#include <platform/eventlog.h>
#include <platform/kernel.h>
#include <platform/root.h>

#include "../core/flock_wait.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <mutex>
#include <set>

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

// How long a writer or reader waits for another's lock on a log, which is held
// only for the moment of one record's write.
std::chrono::milliseconds LockWait() {
  if (const char* text = std::getenv("TROVIX_EVENTLOG_LOCK_WAIT_MS")) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value >= 0) return std::chrono::milliseconds(value);
  }
  return std::chrono::milliseconds(5000);
}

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
    if (fd_ >= 0 && !core::FlockWithin(fd_, write ? LOCK_EX : LOCK_SH, LockWait())) {
      ::close(fd_);
      fd_ = -1;
    }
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
  std::vector<char> bytes(header.length - sizeof header);
  if (!ReadAt(fd, bytes.data(), bytes.size(), offset + static_cast<off_t>(sizeof header))) return false;
  uint32_t trailing = 0;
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

// Offset just past the last whole record, and that record's number. Walks the
// file as readers do, so a writer appends exactly where readers stop.
off_t EndOfRecords(int fd, uint32_t* lastNumber) {
  struct stat info{};
  if (::fstat(fd, &info) != 0) return -1;
  *lastNumber = 0;
  off_t offset = 0;
  EventLogEntry entry;
  RecordHeader header{};
  while (DecodeRecord(fd, offset, info.st_size, &entry, &header)) {
    *lastNumber = header.recordNumber;
    offset += header.length;
  }
  return offset;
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
  struct stat info{};
  if (::fstat(file.fd(), &info) != 0) return entries;
  off_t offset = 0;
  EventLogEntry entry;
  RecordHeader header{};
  while (DecodeRecord(file.fd(), offset, info.st_size, &entry, &header)) {
    entries.push_back(entry);
    offset += header.length;
  }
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

  LogFile file(EventLogFile(log), true);
  if (!file.ok()) {
    SetLastError(ERROR_EVENTLOG_CANT_START);
    return FALSE;
  }
  uint32_t lastNumber = 0;
  off_t end = EndOfRecords(file.fd(), &lastNumber);
  if (end < 0) {
    SetLastError(ERROR_EVENTLOG_FILE_CORRUPT);
    return FALSE;
  }
  struct stat info{};
  // A torn record left by a writer that died is cut off before appending.
  if (::fstat(file.fd(), &info) == 0 && info.st_size != end && ::ftruncate(file.fd(), end) != 0) {
    SetLastError(ERROR_EVENTLOG_FILE_CORRUPT);
    return FALSE;
  }
  header.recordNumber = lastNumber + 1;
  header.timeWritten = static_cast<uint32_t>(std::time(nullptr));

  std::string record(length, '\0');
  char* p = record.data();
  std::memcpy(p, &header, sizeof header);
  p += sizeof header;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  std::memcpy(p, computer.data(), computer.size());
  p += computer.size();
  std::memcpy(p, strings.data(), strings.size());
  p += strings.size();
  if (dwDataSize) std::memcpy(p, lpRawData, dwDataSize);
  std::memcpy(record.data() + length - 4, &header.length, 4);

  ssize_t written = ::write(file.fd(), record.data(), record.size());
  if (written != static_cast<ssize_t>(record.size())) {
    if (written > 0 && ::ftruncate(file.fd(), end) != 0) {
      // The torn tail is cut by the next writer.
    }
    SetLastError(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
    return FALSE;
  }
  return TRUE;
}
