// The writer of a root's event logs. It alone writes the log folder and its
// files: the folder is open to every user's reading and to nobody else's
// writing, and the writer opens nothing there that is a link, a FIFO or
// another's file. Callers' events come over a socket; one connection thread
// each, each with an end to its wait for the caller, and a cap per user, so
// that no caller holds up another's. Appends go one at a time, in memory's
// order: the writer knows each log's size, record lengths and last number,
// and reads nothing of the file to add a record. A full log loses its oldest
// records, so that no write costs more than copying one log.
#include <platform/eventlog.h>
#include <platform/eventlog_writer.h>

#include <platform/identity.h>
#include <platform/kernel.h>
#include <platform/local_socket.h>
#include <platform/registry.h>
#include <platform/root.h>

#include "event_records.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace trovix::platform {

using namespace eventlog;

namespace {

// How long a caller has to send its event once connected.
constexpr auto kRequestWait = std::chrono::seconds(2);
constexpr size_t kConnections = 256;
// Of another user; the system's own (the writer's user, administrators) have
// the whole of kConnections, as its daemons write from many threads at once.
constexpr size_t kConnectionsPerUser = 32;
// How long the socket open to all rests after it refused a connection.
constexpr auto kRestAfterRefusal = std::chrono::milliseconds(10);
// A full log keeps this much of its newest records and the new one: the next
// quarter of the log's size is appended without copying.
constexpr size_t kKeptWhenFull = kMaxLogBytes - kMaxLogBytes / 4;

struct Log {
  int fd = -1;
  size_t size = 0;
  std::deque<uint32_t> lengths;  // of its records, oldest first
  uint32_t lastNumber = 0;

  // Writes on to `file` from now on, which holds those records.
  void Take(int file, size_t bytes, std::deque<uint32_t> records, uint32_t last) {
    if (fd >= 0) ::close(fd);
    fd = file;
    size = bytes;
    lengths = std::move(records);
    lastNumber = last;
  }
};

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

DWORD WriteError() { return errno == ENOSPC || errno == EDQUOT ? ERROR_DISK_FULL : ERROR_WRITE_FAULT; }

// A source is a registry key's name: no control character (C0, DEL or C1),
// which would also reach the terminal of whoever lists the log.
bool PlainSource(std::string_view source) {
  if (source.empty() || source.size() > 256) return false;
  return !HasControlCharacter(source);
}

// What was moved aside stays in the writer's folder, so it becomes the
// writer's, closed to everyone else: its planter adds nothing more to it. A
// folder is taken (the writer runs as root where others could plant); anything
// else, which holds nothing, goes.
void TakeAside(int folder, const std::string& name) {
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) ::unlinkat(folder, name.c_str(), 0);
    return;
  }
  struct stat info{};
  if (::fstat(fd, &info) == 0 && info.st_uid != ::geteuid()) (void)!::fchown(fd, ::geteuid(), ::getegid());
  ::fchmod(fd, 0700);
  ::close(fd);
}

// Moves whatever has `name` in the folder to a name of its own beside it,
// never over another (names planted ahead of it are not in its way), and takes
// it; false when it stays.
bool MoveAside(int folder, const std::string& name) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random) return false;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".aside.%016llx", static_cast<unsigned long long>(random));
    const std::string aside = name + suffix;
    if (::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) == 0) {
      TakeAside(folder, aside);
      return true;
    }
    if (errno != EEXIST) return errno == ENOENT;
  }
  return false;
}

// The platform's own sources, whose message files the system brings: User32's
// shutdown records, which the service manager writes.
void RegisterSystemSources() {
  const char* const key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\User32";
  const char file[] = "%SystemRoot%\\System32\\User32.dll";
  HKEY source = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &source, nullptr) !=
      ERROR_SUCCESS)
    return;
  if (RegQueryValueExA(source, "EventMessageFile", nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    const DWORD types = 7;
    RegSetValueExA(source, "EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file), sizeof file);
    RegSetValueExA(source, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  RegCloseKey(source);
}

}  // namespace

struct EventLogWriter::State {
  uid_t owner = 0;
  int folder = -1;
  int listener = -1;
  int systemListener = -1;
  int wake[2] = {-1, -1};
  std::string socketPath, systemSocketPath;
  ino_t socketInode = 0, systemSocketInode = 0;
  std::string computer;
  std::thread acceptor;

  std::mutex logsLock;  // one append at a time
  std::map<std::string, Log> logs;

  std::mutex connectionsLock;
  std::condition_variable idle;
  std::map<int, uid_t> connections;
  bool stopping = false;

  ~State() {
    for (auto& [name, log] : logs)
      if (log.fd >= 0) ::close(log.fd);
    for (int fd : {folder, listener, systemListener, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
  }

  bool TakeFolder(std::string* error);
  DWORD OpenLog(const std::string& name, Log& log);
  DWORD Replace(const std::string& name, Log& log, const std::string& image, std::deque<uint32_t> lengths,
                uint32_t lastNumber);
  DWORD Append(const std::string& name, std::string& record);
  DWORD Handle(const std::vector<uint8_t>& body, const CallerIdentity& caller);
  void Serve(int fd, const CallerIdentity& caller);
  bool Accept(int from);
  void AcceptLoop();
};

// The folder is the writer's, readable by all and writable by it alone
// (whatever an earlier version left: it once took every user's logs).
bool EventLogWriter::State::TakeFolder(std::string* error) {
  const std::filesystem::path path = StateFolder("eventlog");
  folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info{};
  if (folder < 0 || ::fstat(folder, &info) != 0) {
    if (error) *error = "cannot open the log folder " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  if (info.st_uid != owner) {
    if (error) *error = "the log folder " + path.string() + " belongs to another user";
    return false;
  }
  if ((info.st_mode & 07777) != 0755 && ::fchmod(folder, 0755) != 0) {
    if (error) *error = "cannot close the log folder " + path.string() + " to others: " + std::strerror(errno);
    return false;
  }
  return true;
}

// Replaces the log's file by a new one of the writer's holding `image`: the
// name is taken over whatever it was (a link, a FIFO, another's file), and
// nothing it pointed at is touched.
DWORD EventLogWriter::State::Replace(const std::string& name, Log& log, const std::string& image,
                                     std::deque<uint32_t> lengths, uint32_t lastNumber) {
  const std::string file = name + ".evt", fresh = file + ".new";
  // Whatever is in the new file's place goes: a folder or another's leftover
  // there (the folder was once open to all) is moved aside.
  if (::unlinkat(folder, fresh.c_str(), 0) != 0 && errno != ENOENT && !MoveAside(folder, fresh))
    return ERROR_EVENTLOG_CANT_START;
  const int fd = ::openat(folder, fresh.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return ERROR_EVENTLOG_CANT_START;
  ::fchmod(fd, 0644);  // whatever the umask
  if (!WriteAll(fd, image.data(), image.size())) {
    const DWORD failure = WriteError();
    ::close(fd);
    ::unlinkat(folder, fresh.c_str(), 0);
    return failure;
  }
  if (::renameat(folder, fresh.c_str(), folder, file.c_str()) != 0) {
    // A folder in the log's place: moved aside, the log takes the name.
    if (!MoveAside(folder, file) || ::renameat(folder, fresh.c_str(), folder, file.c_str()) != 0) {
      ::close(fd);
      ::unlinkat(folder, fresh.c_str(), 0);
      return ERROR_EVENTLOG_CANT_START;
    }
  }
  log.Take(fd, image.size(), std::move(lengths), lastNumber);
  return ERROR_SUCCESS;
}

// Takes the log as it is when it is the writer's own plain file of whole
// records within the size; else its newest whole records go into a new file.
DWORD EventLogWriter::State::OpenLog(const std::string& name, Log& log) {
  const std::string file = name + ".evt";
  std::string image;
  bool own = false;
  struct stat info{};
  const int reader = ::openat(folder, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (reader >= 0 && ::fstat(reader, &info) == 0 && S_ISREG(info.st_mode)) {
    const size_t size = static_cast<size_t>(info.st_size);
    image = NewestLogBytes(reader, size);
    if (image.size() != std::min(size, kMaxLogBytes)) image.clear();  // a read failed
    own = info.st_uid == owner && info.st_nlink == 1 && image.size() == size;
  }
  if (reader >= 0) ::close(reader);
  const std::vector<FoundRecord> found = FindRecords(image.data(), image.size(), nullptr);
  std::string kept;
  std::deque<uint32_t> lengths;
  bool whole = true;
  size_t at = 0;
  RecordHeader header{};
  for (const FoundRecord& record : found) {
    std::memcpy(&header, image.data() + record.offset, sizeof header);
    if (record.offset != at || header.recordNumber != record.number) whole = false;
    at = record.offset + record.length;
    kept.append(image, record.offset, record.length);
    // Numbered as readers number it, so that the writer numbers on from there.
    std::memcpy(kept.data() + kept.size() - record.length + offsetof(RecordHeader, recordNumber), &record.number, 4);
    lengths.push_back(record.length);
  }
  const uint32_t lastNumber = found.empty() ? 0 : found.back().number;
  if (own && whole && at == image.size()) {
    const int fd = ::openat(folder, file.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat now{};
    if (fd >= 0 && ::fstat(fd, &now) == 0 && now.st_ino == info.st_ino && now.st_dev == info.st_dev) {
      if ((now.st_mode & 07777) != 0644) ::fchmod(fd, 0644);  // once 0666
      log.Take(fd, image.size(), std::move(lengths), lastNumber);
      return ERROR_SUCCESS;
    }
    if (fd >= 0) ::close(fd);
  }
  return Replace(name, log, kept, std::move(lengths), lastNumber);
}

DWORD EventLogWriter::State::Append(const std::string& name, std::string& record) {
  std::lock_guard guard(logsLock);
  Log& log = logs[name];
  if (log.fd < 0) {
    if (const DWORD failure = OpenLog(name, log)) return failure;
  }
  const uint32_t number = log.lastNumber + 1;
  const uint32_t written = static_cast<uint32_t>(std::time(nullptr));
  std::memcpy(record.data() + offsetof(RecordHeader, recordNumber), &number, 4);
  std::memcpy(record.data() + offsetof(RecordHeader, timeWritten), &written, 4);
  const auto length = static_cast<uint32_t>(record.size());
  if (log.size + length <= kMaxLogBytes) {
    if (!WriteAll(log.fd, record.data(), record.size())) {
      const DWORD failure = WriteError();
      // What went in of it goes again: readers find whole records only.
      if (::ftruncate(log.fd, static_cast<off_t>(log.size)) != 0) {
        ::close(log.fd);
        log.fd = -1;  // taken afresh at the next event, whole records only
      }
      return failure;
    }
    log.size += length;
    log.lengths.push_back(length);
    log.lastNumber = number;
    return ERROR_SUCCESS;
  }
  // Full: the oldest records go, and the rest is copied once into a new file.
  size_t dropped = 0, kept = log.size;
  std::deque<uint32_t> lengths = log.lengths;
  while (!lengths.empty() && kept + length > kKeptWhenFull) {
    dropped += lengths.front();
    kept -= lengths.front();
    lengths.pop_front();
  }
  std::string image(kept, '\0');
  if (ReadAtMost(log.fd, image.data(), kept, static_cast<off_t>(dropped)) != kept) return ERROR_EVENTLOG_FILE_CORRUPT;
  image += record;
  lengths.push_back(length);
  return Replace(name, log, image, std::move(lengths), number);
}

// Checks one caller's event and makes it a record of its log.
DWORD EventLogWriter::State::Handle(const std::vector<uint8_t>& body, const CallerIdentity& caller) {
  EventRequest request{};
  if (body.size() < sizeof request) return ERROR_INVALID_PARAMETER;
  std::memcpy(&request, body.data(), sizeof request);
  const uint64_t fields = uint64_t{request.logLength} + request.sourceLength + request.stringsLength +
                          request.dataLength;
  if (sizeof request + fields != body.size()) return ERROR_INVALID_PARAMETER;
  const char* p = reinterpret_cast<const char*>(body.data()) + sizeof request;
  const std::string_view logName(p, request.logLength);
  const std::string_view source(p + request.logLength, request.sourceLength);
  const std::string_view strings(source.data() + source.size(), request.stringsLength);
  const std::string_view data(strings.data() + strings.size(), request.dataLength);

  const char* const* known = std::find(std::begin(kLogs), std::end(kLogs), logName);
  if (known == std::end(kLogs)) return ERROR_INVALID_PARAMETER;
  // The system's own log takes the system's own events only.
  if (logName == "System" && caller.uid != owner && !IsAdministrator(caller)) return ERROR_ACCESS_DENIED;
  if (!ValidEventType(request.eventType) || request.numStrings > kMaxStrings) return ERROR_INVALID_PARAMETER;
  if (!PlainSource(source)) return ERROR_INVALID_PARAMETER;
  if (static_cast<size_t>(std::count(strings.begin(), strings.end(), '\0')) != request.numStrings ||
      (!strings.empty() && strings.back() != '\0'))
    return ERROR_INVALID_PARAMETER;

  RecordHeader header{};
  const size_t bodyBytes = source.size() + computer.size() + strings.size() + data.size();
  const size_t length = sizeof header + Padded(bodyBytes) + 4;
  if (length > kMaxRecordBytes) return ERROR_INVALID_PARAMETER;
  header.length = static_cast<uint32_t>(length);
  header.magic = kRecordMagic;
  header.timeGenerated = request.timeGenerated;
  header.eventId = request.eventId;
  header.eventType = request.eventType;
  header.numStrings = request.numStrings;
  header.category = request.category;
  header.processId = static_cast<uint32_t>(caller.pid);  // the caller's, as the system saw it
  header.sourceLength = static_cast<uint32_t>(source.size());
  header.computerLength = static_cast<uint32_t>(computer.size());
  header.stringsLength = static_cast<uint32_t>(strings.size());
  header.dataLength = static_cast<uint32_t>(data.size());
  std::string record(length, '\0');
  char* out = record.data();
  std::memcpy(out, &header, sizeof header);
  out += sizeof header;
  for (std::string_view part : {source, std::string_view(computer), strings, data}) {
    std::memcpy(out, part.data(), part.size());
    out += part.size();
  }
  std::memcpy(record.data() + length - 4, &header.length, 4);
  return Append(std::string(logName), record);
}

void EventLogWriter::State::Serve(int fd, const CallerIdentity& caller) {
  std::vector<uint8_t> body;
  if (local::ReceiveRecord(fd, body, kMaxRequestBytes, local::DeadlineAfter(kRequestWait))) {
    const uint32_t status = Handle(body, caller);
    local::SendRecord(fd, &status, sizeof status);
  }
  std::lock_guard guard(connectionsLock);
  connections.erase(fd);
  ::close(fd);
  idle.notify_all();  // under the lock: Stop() may end the state once it has it
}

// Takes one connection from a listener; false when it was refused for the
// limits.
bool EventLogWriter::State::Accept(int from) {
  const int fd = ::accept4(from, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return true;
  CallerIdentity caller;
  if (!local::PeerIdentity(fd, caller)) {
    ::close(fd);
    return true;
  }
  const bool system = caller.uid == owner || IsAdministrator(caller);
  std::lock_guard guard(connectionsLock);
  const auto mine = static_cast<size_t>(std::count_if(
      connections.begin(), connections.end(), [&](const auto& entry) { return entry.second == caller.uid; }));
  if (stopping || connections.size() >= kConnections || (!system && mine >= kConnectionsPerUser)) {
    ::close(fd);  // the caller sees the writer gone, and loses no more time
    return false;
  }
  connections[fd] = caller.uid;
  std::thread([this, fd, caller] { Serve(fd, caller); }).detach();
  return true;
}

// The system's socket is served first, whatever waits on the other. A
// connection of another user refused for the limits rests the open socket a
// moment: a flood of connections then fills its backlog and its makers'
// connects fail at once, at their cost, not the writer's.
void EventLogWriter::State::AcceptLoop() {
  auto restUntil = std::chrono::steady_clock::time_point{};
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const bool resting = now < restUntil;
    pollfd ready[3] = {{wake[0], POLLIN, 0}, {systemListener, POLLIN, 0}, {resting ? -1 : listener, POLLIN, 0}};
    const int wait =
        resting ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(restUntil - now).count()) : -1;
    if (::poll(ready, 3, wait) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready[0].revents) return;
    if (ready[1].revents) {
      Accept(systemListener);
      continue;
    }
    if (ready[2].revents && !Accept(listener)) restUntil = std::chrono::steady_clock::now() + kRestAfterRefusal;
  }
}

EventLogWriter::EventLogWriter() = default;
EventLogWriter::~EventLogWriter() { Stop(); }

bool EventLogWriter::Start(std::string* error) {
  if (state_) return true;
  auto state = std::make_unique<State>();
  state->owner = ::geteuid();
  state->computer = ComputerName();
  if (!state->TakeFolder(error)) return false;
  RegisterSystemSources();
  {
    std::lock_guard guard(state->logsLock);
    for (const char* name : kLogs) {
      if (state->OpenLog(name, state->logs[name]) != ERROR_SUCCESS) {
        if (error) *error = std::string("cannot take the log ") + name + ": " + std::strerror(errno);
        return false;
      }
    }
  }
  state->socketPath = WriterSocketPath();
  struct stat info{};
  if (::lstat(state->socketPath.c_str(), &info) == 0) {
    const int other = local::ConnectUnix(state->socketPath, local::DeadlineAfter(std::chrono::milliseconds(200)));
    if (other >= 0) {
      ::close(other);
      if (error) *error = "another event log writer serves " + state->socketPath;
      return false;
    }
    ::unlink(state->socketPath.c_str());
  }
  state->listener = local::ListenUnix(state->socketPath, 128);
  // Every local user writes events.
  if (state->listener < 0 || ::chmod(state->socketPath.c_str(), 0666) != 0 ||
      ::lstat(state->socketPath.c_str(), &info) != 0 || ::pipe2(state->wake, O_CLOEXEC) != 0) {
    if (error) *error = "cannot listen on " + state->socketPath + ": " + std::strerror(errno);
    if (state->listener >= 0) ::unlink(state->socketPath.c_str());
    return false;
  }
  state->socketInode = info.st_ino;
  // The system's socket: its user's, and the administrators group's where the
  // writer may give it to that group. What is at its name is a leftover of a
  // writer gone: the live one answered on the other socket above.
  state->systemSocketPath = SystemWriterSocketPath();
  ::unlink(state->systemSocketPath.c_str());
  state->systemListener = local::ListenUnix(state->systemSocketPath, 128);
  const std::optional<gid_t> administrators = AdministratorsGroup();
  const bool grouped = administrators && ::chown(state->systemSocketPath.c_str(), static_cast<uid_t>(-1),
                                                 *administrators) == 0;
  if (state->systemListener < 0 || ::chmod(state->systemSocketPath.c_str(), grouped ? 0660 : 0600) != 0 ||
      ::lstat(state->systemSocketPath.c_str(), &info) != 0) {
    if (error) *error = "cannot listen on " + state->systemSocketPath + ": " + std::strerror(errno);
    ::unlink(state->socketPath.c_str());
    if (state->systemListener >= 0) ::unlink(state->systemSocketPath.c_str());
    return false;
  }
  state->systemSocketInode = info.st_ino;
  state->acceptor = std::thread([raw = state.get()] { raw->AcceptLoop(); });
  state_ = std::move(state);
  return true;
}

void EventLogWriter::Stop() {
  if (!state_) return;
  State& state = *state_;
  {
    std::lock_guard guard(state.connectionsLock);
    state.stopping = true;
  }
  const char stop = 's';
  (void)!::write(state.wake[1], &stop, 1);
  state.acceptor.join();
  {
    std::unique_lock guard(state.connectionsLock);
    for (const auto& [fd, uid] : state.connections) ::shutdown(fd, SHUT_RDWR);
    state.idle.wait(guard, [&] { return state.connections.empty(); });
  }
  // The socket goes unless another writer has taken its name since.
  struct stat info{};
  if (::lstat(state.socketPath.c_str(), &info) == 0 && info.st_ino == state.socketInode)
    ::unlink(state.socketPath.c_str());
  if (::lstat(state.systemSocketPath.c_str(), &info) == 0 && info.st_ino == state.systemSocketInode)
    ::unlink(state.systemSocketPath.c_str());
  state_.reset();
}

}  // namespace trovix::platform
