// Event sources, the requests that carry their events to the log's writer,
// and the readers of the logs.
//
// A process never opens a log to write it: it hands each event to the root's
// writer (EventLogWriter) over its socket and waits for the answer a short,
// bounded time. An event the writer does not take fails the call and goes to
// the process's standard error, so it is not lost unseen; one the writer was
// handed but did not answer for in time is said there to be possibly logged
// still. After a time-out the process's events wait no more for a while.
//
// Readers take the newest kMaxLogBytes of a plain file only (no link, no FIFO)
// and skip what does not read as a record up to the next place one may start.
#include <platform/eventlog.h>
#include <platform/kernel.h>
#include <platform/local_socket.h>
#include <platform/root.h>

#include "event_records.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string_view>
#include <strings.h>

namespace trovix::platform {

namespace eventlog {

std::string WriterSocketPath() { return (RunFolder() / "eventlog").string(); }
std::string SystemWriterSocketPath() { return (RunFolder() / "eventlog.system").string(); }

std::string ComputerName() {
  char name[256] = {};
  DWORD size = sizeof name;
  if (GetComputerNameA(name, &size)) return std::string(name, size);
  return {};
}

size_t ReadAtMost(int fd, char* out, size_t size, off_t offset) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out + got, size - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

std::string NewestLogBytes(int fd, size_t size) {
  const size_t window = std::min(size, kMaxLogBytes);
  std::string image(window, '\0');
  image.resize(ReadAtMost(fd, image.data(), window, static_cast<off_t>(size - window)));
  return image;
}

bool ValidEventType(uint16_t type) {
  switch (type) {
    case EVENTLOG_SUCCESS:
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_INFORMATION_TYPE:
    case EVENTLOG_AUDIT_SUCCESS:
    case EVENTLOG_AUDIT_FAILURE:
      return true;
    default:
      return false;
  }
}

namespace {

// Checks the record at `offset` and decodes it into `entry` when given; false
// when what is there is not a whole record.
bool DecodeRecord(const char* data, size_t size, size_t offset, RecordHeader& header, EventLogEntry* entry) {
  if (size - offset < sizeof header) return false;
  std::memcpy(&header, data + offset, sizeof header);
  if (header.magic != kRecordMagic || header.length < sizeof header + 4 || header.length > kMaxRecordBytes ||
      header.length % 4 != 0 || header.length > size - offset) {
    return false;
  }
  const size_t body = static_cast<size_t>(header.sourceLength) + header.computerLength + header.stringsLength +
                      header.dataLength;
  if (Padded(body) + sizeof header + 4 != header.length) return false;
  uint32_t trailing = 0;
  std::memcpy(&trailing, data + offset + header.length - 4, 4);
  if (trailing != header.length) return false;
  const char* p = data + offset + sizeof header;
  const char* strings = p + header.sourceLength + header.computerLength;
  const char* stringsEnd = strings + header.stringsLength;
  if (entry) entry->strings.clear();
  for (uint16_t i = 0; i < header.numStrings; ++i) {
    const char* end = static_cast<const char*>(std::memchr(strings, '\0', stringsEnd - strings));
    if (!end) return false;
    if (entry) entry->strings.emplace_back(strings, end);
    strings = end + 1;
  }
  if (!entry) return true;
  entry->recordNumber = header.recordNumber;
  entry->timeGenerated = header.timeGenerated;
  entry->timeWritten = header.timeWritten;
  entry->eventId = header.eventId;
  entry->eventType = header.eventType;
  entry->category = header.category;
  entry->processId = header.processId;
  entry->source.assign(p, header.sourceLength);
  entry->computer.assign(p + header.sourceLength, header.computerLength);
  entry->data.assign(stringsEnd, stringsEnd + header.dataLength);
  return true;
}

}  // namespace

std::vector<FoundRecord> FindRecords(const char* data, size_t size, std::vector<EventLogEntry>* entries) {
  std::vector<FoundRecord> found;
  const std::string_view image(data, size);
  const std::string_view magic("TVEL", 4);  // kRecordMagic as it lies on disk
  uint32_t last = 0;
  EventLogEntry entry;
  RecordHeader header{};
  for (size_t offset = 0; offset < size;) {
    if (DecodeRecord(data, size, offset, header, entries ? &entry : nullptr)) {
      // Two records carrying one number: the later reads as the one after.
      last = std::max(header.recordNumber, last + 1);
      found.push_back({offset, header.length, last});
      if (entries) {
        entry.recordNumber = last;
        entries->push_back(entry);
      }
      offset += header.length;
      continue;
    }
    // The next place a record's magic stands in its place.
    const size_t next = image.find(magic, offset + 5);
    if (next == std::string_view::npos) break;
    offset = next - 4;
  }
  return found;
}

}  // namespace eventlog

using namespace eventlog;

namespace {

struct EventSource {
  std::string name;
  std::string log;
};

std::mutex sourcesLock;
std::set<EventSource*>& Sources() {
  static auto* sources = new std::set<EventSource*>;
  return *sources;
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
  // A link or a FIFO in a log's place is no log: not followed, not waited on.
  const int fd = ::open(EventLogFile(log).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return entries;
  struct stat info{};
  std::string image;
  // Of a larger log, left by another, the newest records count.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) image = NewestLogBytes(fd, static_cast<size_t>(info.st_size));
  ::close(fd);
  FindRecords(image.data(), image.size(), &entries);
  return entries;
}

namespace {

// Length of the well-formed UTF-8 character of two or more bytes at `at`, 0
// when none starts there.
size_t Utf8CharacterLength(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  if (length == 0 || at + length > text.size()) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

// Length of the control character at `at`, 0 when none starts there: C0 and
// DEL, C1 written in UTF-8 (C2 80 to C2 9F) and a C1 byte (0x80 to 0x9F) that
// is no part of a UTF-8 character. A terminal takes either form of C1 as a
// command (0x9B starts a control sequence, 0x9D an operating system command,
// 0x85 a new line).
size_t ControlCharacterLength(std::string_view text, size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x20 || byte == 0x7F) return 1;
  if (byte == 0xC2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return byte >= 0x80 && byte <= 0x9F ? 1 : 0;
}

}  // namespace

bool HasControlCharacter(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    if (ControlCharacterLength(text, at)) return true;
    at += std::max<size_t>(Utf8CharacterLength(text, at), 1);
  }
  return false;
}

std::string TerminalText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (const size_t control = ControlCharacterLength(text, at)) {
      for (size_t i = 0; i < control; ++i) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[at + i]));
        shown += escaped;
      }
      at += control;
      continue;
    }
    const size_t length = std::max<size_t>(Utf8CharacterLength(text, at), 1);
    shown.append(text.substr(at, length));
    at += length;
  }
  return shown;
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

namespace {

// How long a process waits for the writer to take an event.
std::chrono::milliseconds WriterWait() {
  if (const char* text = std::getenv("TROVIX_EVENTLOG_WAIT_MS")) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value >= 1 && value <= 60000) return std::chrono::milliseconds(value);
  }
  return std::chrono::milliseconds(2000);
}

// After a writer that did not answer in time, the process's events go to
// standard error at once for this long.
constexpr auto kQuietAfterTimeOut = std::chrono::seconds(10);
std::atomic<std::chrono::steady_clock::rep> writerQuietUntil{0};

// Hands the request to the writer; the writer's answer, or why it gave none.
// `unanswered` tells whether the writer has the whole request but gave no
// answer: it may still log it.
DWORD SendToWriter(const std::string& request, bool& unanswered) {
  unanswered = false;
  const auto now = std::chrono::steady_clock::now();
  if (now.time_since_epoch().count() < writerQuietUntil.load(std::memory_order_relaxed)) return ERROR_TIMEOUT;
  const local::Deadline deadline = now + WriterWait();
  DWORD result = RPC_S_SERVER_UNAVAILABLE;
  // The system's own socket first: it refuses other users at once (and a
  // writer of an earlier build has none), who then take the one open to all.
  int fd = local::ConnectUnix(SystemWriterSocketPath(), deadline);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == ENOENT))
    fd = local::ConnectUnix(WriterSocketPath(), deadline);
  if (fd < 0) {
    result = errno == EAGAIN || errno == ETIMEDOUT || errno == EINPROGRESS ? ERROR_TIMEOUT : RPC_S_SERVER_UNAVAILABLE;
  } else {
    // The request fits the socket's buffer; a writer that reads none of it
    // still keeps this wait within the deadline.
    local::SendBufferReserve(fd, request.size() + 4);
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - local::Clock::now()).count();
    const timeval limit{static_cast<time_t>(std::max<long long>(left, 1000) / 1000000),
                        static_cast<suseconds_t>(std::max<long long>(left, 1000) % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::vector<uint8_t> reply;
    errno = 0;
    if (!local::SendRecord(fd, request.data(), request.size())) {
      result = errno == EAGAIN || errno == EWOULDBLOCK ? ERROR_TIMEOUT : RPC_S_SERVER_UNAVAILABLE;
    } else if (!local::ReceiveRecord(fd, reply, 4, deadline) || reply.size() != 4) {
      result = errno == ETIMEDOUT ? ERROR_TIMEOUT : RPC_S_SERVER_UNAVAILABLE;
      unanswered = true;
    } else {
      uint32_t status = 0;
      std::memcpy(&status, reply.data(), 4);
      result = status;
    }
    ::close(fd);
  }
  if (result == ERROR_TIMEOUT)
    writerQuietUntil.store((std::chrono::steady_clock::now() + kQuietAfterTimeOut).time_since_epoch().count(),
                           std::memory_order_relaxed);
  return result;
}

// An event the log did not take, on standard error, one line: the terminal
// it may reach shows its control characters escaped. One the writer did not
// answer for may yet be logged, when a writer that stood still takes it.
void ReportLost(const std::string& log, const std::string& source, WORD type, DWORD id, WORD count,
                LPCSTR* strings, DWORD error, bool unanswered) {
  std::string line = log + " " + EventTypeName(type) + " " + source;
  char hex[16];
  std::snprintf(hex, sizeof hex, " 0x%08X:", id);
  line += hex;
  for (WORD i = 0; i < count; ++i) {
    line += i ? " | " : " ";
    if (strings[i]) line += strings[i];
  }
  line = (unanswered ? "trovix: event not confirmed (error " + std::to_string(error) + "), it may still be logged: "
                     : "trovix: event not logged (error " + std::to_string(error) + "): ") +
         TerminalText(line) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

TROVIX_PLATFORM_API BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                                      WORD wNumStrings, DWORD dwDataSize, LPCSTR* lpStrings, LPVOID lpRawData) {
  if (!ValidEventType(wType) || wNumStrings > kMaxStrings || (wNumStrings && !lpStrings) ||
      (dwDataSize && !lpRawData)) {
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
  // The record the writer makes of it: the computer's name is the writer's.
  const size_t body = name.size() + ComputerName().size() + strings.size() + dwDataSize;
  if (sizeof(RecordHeader) + Padded(body) + 4 > kMaxRecordBytes) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  EventRequest header{};
  header.eventId = dwEventID;
  header.eventType = wType;
  header.category = wCategory;
  header.numStrings = wNumStrings;
  header.timeGenerated = static_cast<uint32_t>(std::time(nullptr));
  header.logLength = static_cast<uint32_t>(log.size());
  header.sourceLength = static_cast<uint32_t>(name.size());
  header.stringsLength = static_cast<uint32_t>(strings.size());
  header.dataLength = dwDataSize;
  std::string request(reinterpret_cast<const char*>(&header), sizeof header);
  request += log;
  request += name;
  request += strings;
  if (dwDataSize) request.append(static_cast<const char*>(lpRawData), dwDataSize);

  bool unanswered = false;
  const DWORD result = SendToWriter(request, unanswered);
  if (result != ERROR_SUCCESS) {
    ReportLost(log, name, wType, dwEventID, wNumStrings, lpStrings, result, unanswered);
    SetLastError(result);
    return FALSE;
  }
  return TRUE;
}
