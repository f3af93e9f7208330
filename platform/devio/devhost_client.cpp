#include "devhost_client.h"

#include <platform/kernel.h>
#include <platform/local_socket.h>
#include <platform/register_access.h>
#include <platform/shared_memory.h>

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace trovix::platform::devio {

namespace wire = devhost;

namespace {

// Address space devhost maps this process's board windows and host buffers
// in; a fresh range for every connection, so views of an old one stay valid.
constexpr uint64_t kViewRegion = uint64_t{16} << 30;

// A board's registers as this process sees them: each access is a call into devhost.
class RemoteRegisters : public RegisterSpace {
 public:
  RemoteRegisters(DevhostClient& client, uint64_t window) : client_(client), window_(window) {}
  // A read waits for devhost's answer, so the writes posted before it have taken effect.
  uint32_t Read(uint32_t offset, unsigned size) override { return Access(offset, size, false, 0); }
  // Writes are posted, as on the bus: devhost applies them in the order this
  // process sent them, so a later read or request sees their effects. A write
  // that moves a memory window is waited for: the process's next touch of that
  // window goes to its memory directly, past devhost.
  void Write(uint32_t offset, unsigned size, uint32_t value) override {
    if (std::find(windowMoving_.begin(), windowMoving_.end(), offset) != windowMoving_.end()) {
      Access(offset, size, true, value);
      return;
    }
    wire::Writer message(wire::kRegisterPost);
    message.U64(window_).U32(offset).U32(size).U32(value);
    client_.Send(message, generation_);
  }

 private:
  uint32_t Access(uint32_t offset, unsigned size, bool write, uint32_t value) {
    auto& client = client_;
    uint64_t tag = client.NextTag();
    wire::Writer message(wire::kRegisterAccess);
    message.U64(tag).U64(window_).U32(offset).U32(size).U8(write ? 1 : 0).U32(value);
    uint32_t type = 0;
    std::vector<uint8_t> payload;
    if (!client.CallOnGeneration(message, tag, generation_, &type, &payload) || type != wire::kRegisterReply) {
      return 0xFFFFFFFF;
    }
    wire::Reader reader(payload.data(), payload.size());
    reader.U64();
    uint32_t answer = reader.U32();
    return reader.ok() ? answer : 0xFFFFFFFF;
  }

  DevhostClient& client_;
  uint64_t window_;

 public:
  uint64_t generation_ = 0;
  std::vector<uint32_t> windowMoving_;
};

}  // namespace

DevhostClient& DevhostClient::Instance(DriverHost host) {
  // Never destroyed: completions may arrive during exit.
  static auto* kernel = new DevhostClient(DriverHost::Kernel);
  static auto* user = new DevhostClient(DriverHost::User);
  return host == DriverHost::User ? *user : *kernel;
}

uint64_t DevhostClient::NextTag() {
  std::lock_guard<std::mutex> guard(lock_);
  return nextTag_++;
}

uint64_t DevhostClient::Connect() {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ >= 0) return generation_;
  std::string path = (host_ == DriverHost::User ? wire::UserSocketPath() : wire::SocketPath()).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return 0;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return 0;
  }
  // A write carries up to a megabyte in.
  trovix::platform::local::SendBufferReserve(fd, size_t{2} << 20);
  void* region = ::mmap(nullptr, kViewRegion, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) {
    ::close(fd);
    return 0;
  }
  regionBase_ = reinterpret_cast<uint64_t>(region);
  wire::Writer hello(wire::kHello);
  hello.U64(regionBase_).U64(kViewRegion);
  if (!wire::SendAll(fd, hello.Finish())) {
    ::close(fd);
    return 0;
  }
  fd_ = fd;
  uint64_t generation = ++generation_;
  std::thread([this, fd, generation] { ReaderLoop(fd, generation); }).detach();
  return generation;
}

uint64_t DevhostClient::Generation() {
  std::lock_guard<std::mutex> guard(lock_);
  return fd_ >= 0 ? generation_ : 0;
}

// The socket is closed under the send lock too: a send never goes to a
// descriptor closed meanwhile, nor to another file given its number since.
void DevhostClient::Send(wire::Writer& message, uint64_t generation) {
  std::lock_guard<std::mutex> sending(sendLock_);
  int fd;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (fd_ < 0 || generation != generation_) return;
    fd = fd_;
  }
  wire::SendMessage(fd, message);
}

bool DevhostClient::Call(wire::Writer& message, uint64_t tag, uint32_t* type, std::vector<uint8_t>* payload) {
  return CallOnGeneration(message, tag, Connect(), type, payload);
}

bool DevhostClient::CallOnGeneration(wire::Writer& message, uint64_t tag, uint64_t generation, uint32_t* type,
                                     std::vector<uint8_t>* payload) {
  if (!generation) return false;
  auto reply = std::make_shared<Reply>();
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_ || fd_ < 0) return false;
    replies_[tag] = reply;
  }
  Send(message, generation);
  std::unique_lock<std::mutex> guard(reply->lock);
  reply->changed.wait(guard, [&] { return reply->done; });
  *type = reply->type;
  *payload = std::move(reply->payload);
  return reply->type != 0;
}

bool DevhostClient::StartIo(wire::Writer& message, const std::shared_ptr<PendingIo>& io, uint64_t generation) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_ || fd_ < 0) return false;
    io_[io->tag] = io;
  }
  Send(message, generation);
  return true;
}

static void Finish(PendingIo& io, NTSTATUS status, uint64_t information, const uint8_t* output, size_t size) {
  {
    std::lock_guard<std::mutex> guard(io.lock);
    if (io.done) return;
    if (!io.answered) io.pended = false;  // completed during dispatch
    io.answered = true;
    io.status = status;
    io.information = information;
    if (io.output && size) std::memcpy(io.output, output, std::min(size, io.outputSize));
  }
  if (io.onComplete) io.onComplete(io);
  std::lock_guard<std::mutex> guard(io.lock);
  io.done = true;
  io.changed.notify_all();
}

// Mappings devhost makes in this process; each must lie in the connection's region.
void DevhostClient::ApplyMapping(uint32_t type, wire::Reader& reader, int file, uint64_t regionBase,
                                 uint64_t generation) {
  uint64_t address = reader.U64();
  auto inside = [&](uint64_t length) {
    return reader.ok() && length && address >= regionBase && address - regionBase <= kViewRegion &&
           length <= kViewRegion - (address - regionBase) && address % 4096 == 0;
  };
  if (type == wire::kMapFile) {
    uint64_t offset = reader.U64();
    uint64_t length = reader.U64();
    if (file >= 0 && inside(length)) {
      void* view = reinterpret_cast<void*>(address);
      if (::mmap(view, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, file, static_cast<off_t>(offset)) ==
          MAP_FAILED) {
        SharedMemoryForget(view);
      } else {
        SharedMemoryRemember(view, length, file, offset);
      }
    }
  } else if (type == wire::kMapRegisters) {
    uint32_t length = reader.U32();
    uint64_t window = reader.U64();
    std::vector<uint32_t> moving(std::min<uint32_t>(reader.U32(), 64));
    for (uint32_t& offset : moving) offset = reader.U32();
    if (inside(length)) {
      auto space = std::make_shared<RemoteRegisters>(*this, window);
      space->generation_ = generation;
      space->windowMoving_ = std::move(moving);
      RegisterWindowAdd(address, length, std::move(space));
    }
  } else {
    uint64_t length = reader.U64();
    if (inside(length)) {
      RegisterWindowRemove(address);
      SharedMemoryForget(reinterpret_cast<void*>(address));
      // A driver lets a board's windows go when the board leaves, which the
      // process may learn only later: until then it may still touch them (an
      // interrupt shared with a board that stays walks every board on it). As
      // on the bus, a window that is gone reads as nothing and takes writes
      // without effect, so the late access does no harm.
      ::mmap(reinterpret_cast<void*>(address), length, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    }
  }
}

void DevhostClient::ReaderLoop(int fd, uint64_t generation) {
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  uint64_t regionBase;
  {
    std::lock_guard<std::mutex> guard(lock_);
    regionBase = regionBase_;
  }
  int file = -1;
  while (wire::ReceiveMessage(fd, &type, &payload, &file)) {
    wire::Reader reader(payload.data(), payload.size());
    if (type == wire::kMapFile || type == wire::kMapRegisters || type == wire::kRelease) {
      ApplyMapping(type, reader, file, regionBase, generation);
      if (file >= 0) ::close(file);
      continue;
    }
    if (file >= 0) ::close(file);
    uint64_t tag = reader.U64();
    if (type == wire::kIoPending || type == wire::kIoComplete) {
      std::shared_ptr<PendingIo> io;
      {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = io_.find(tag);
        if (it == io_.end()) continue;
        io = it->second;
        if (type == wire::kIoComplete) io_.erase(it);
      }
      if (type == wire::kIoPending) {
        std::lock_guard<std::mutex> guard(io->lock);
        io->answered = true;
        io->pended = true;
        io->changed.notify_all();
      } else {
        NTSTATUS status = reader.I32();
        uint64_t information = reader.U64();
        uint32_t size = 0;
        const uint8_t* output = reader.BytesInPlace(&size);  // copied once, into the caller's buffer
        Finish(*io, reader.ok() ? status : STATUS_UNSUCCESSFUL, information, output, size);
      }
      continue;
    }
    std::shared_ptr<Reply> reply;
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto it = replies_.find(tag);
      if (it == replies_.end()) continue;
      reply = it->second;
      replies_.erase(it);
    }
    std::lock_guard<std::mutex> guard(reply->lock);
    reply->type = type;
    reply->payload = std::move(payload);
    reply->done = true;
    reply->changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (fd_ == fd) fd_ = -1;
  }
  {
    std::lock_guard<std::mutex> sending(sendLock_);
    ::close(fd);
  }
  FailAll(generation);
}

// devhost went away: every request and call of that connection fails.
void DevhostClient::FailAll(uint64_t) {
  std::map<uint64_t, std::shared_ptr<Reply>> replies;
  std::map<uint64_t, std::shared_ptr<PendingIo>> io;
  {
    std::lock_guard<std::mutex> guard(lock_);
    replies.swap(replies_);
    io.swap(io_);
  }
  for (auto& [tag, reply] : replies) {
    std::lock_guard<std::mutex> guard(reply->lock);
    reply->type = 0;
    reply->done = true;
    reply->changed.notify_all();
  }
  for (auto& [tag, pending] : io) Finish(*pending, STATUS_DEVICE_REMOVED, 0, nullptr, 0);
}

// ---- device files ----
// Asks one host to open the path; STATUS_OBJECT_NAME_NOT_FOUND when it is not there.
static NTSTATUS OpenOnHost(DevhostClient& client, const std::string& path, DWORD desiredAccess, DWORD shareMode,
                           uint64_t* id, uint64_t* openedOn, uint32_t* readParameterBytes) {
  uint64_t generation = client.Connect();
  if (!generation) return STATUS_OBJECT_NAME_NOT_FOUND;  // no such host: no such device there
  uint64_t tag = client.NextTag();
  wire::Writer message(wire::kOpen);
  message.U64(tag).U32(desiredAccess).U32(shareMode).Text(path);
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  if (!client.Call(message, tag, &type, &payload) || type != wire::kOpenReply) return STATUS_OBJECT_NAME_NOT_FOUND;
  wire::Reader reader(payload.data(), payload.size());
  reader.U64();
  NTSTATUS status = reader.I32();
  *id = reader.U64();
  *readParameterBytes = reader.U32();
  *openedOn = generation;
  return reader.ok() ? status : STATUS_OBJECT_NAME_NOT_FOUND;
}

// The kernel-mode host first; a path it does not know may be the user-mode host's.
std::shared_ptr<DeviceFile> DeviceFile::Open(const std::string& path, DWORD desiredAccess, DWORD shareMode,
                                             DWORD flagsAndAttributes) {
  constexpr DWORD kFileFlagOverlapped = 0x40000000u;
  NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
  for (DriverHost host : {DriverHost::Kernel, DriverHost::User}) {
    auto& client = DevhostClient::Instance(host);
    uint64_t id = 0, generation = 0;
    uint32_t readParameterBytes = UINT32_MAX;
    status = OpenOnHost(client, path, desiredAccess, shareMode, &id, &generation, &readParameterBytes);
    if (NT_SUCCESS(status)) {
      return std::make_shared<DeviceFile>(client, id, generation, (flagsAndAttributes & kFileFlagOverlapped) != 0,
                                          readParameterBytes);
    }
    if (status != STATUS_OBJECT_NAME_NOT_FOUND) break;
  }
  SetLastError(Win32ErrorOfStatus(status));
  return nullptr;
}

void DeviceFile::OnLastHandleClosed() {
  auto& client = client_;
  // A file of an earlier connection died with it; its number may name another file now.
  if (client.Generation() != generation_) return;
  uint64_t tag = client.NextTag();
  wire::Writer message(wire::kClose);
  message.U64(tag).U64(id_);
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  // Waits for the close so that a later open sees the device without this handle.
  client.Call(message, tag, &type, &payload);
}

BOOL DeviceFile::Issue(uint32_t kind, DWORD code, const void* input, size_t inputSize, void* output,
                       size_t outputSize, LPDWORD transferred, LPOVERLAPPED overlapped, CompletionRoutine completion) {
  auto& client = client_;
  auto io = std::make_shared<PendingIo>();
  io->tag = client.NextTag();
  io->file = id_;
  io->thread = GetCurrentThreadId();
  io->output = static_cast<uint8_t*>(output);
  io->outputSize = outputSize;
  io->overlapped = overlapped;
  uint64_t offset = 0;
  if (overlapped) {
    offset = static_cast<uint64_t>(overlapped->OffsetHigh) << 32 | overlapped->Offset;
    overlapped->InternalHigh = 0;
    __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(STATUS_PENDING), __ATOMIC_RELEASE);
    if (overlapped->hEvent) ResetEvent(overlapped->hEvent);
  }
  auto self = std::static_pointer_cast<DeviceFile>(shared_from_this());
  io->onComplete = [self, completion](PendingIo& done) {
    DWORD error = NT_SUCCESS(done.status) ? ERROR_SUCCESS : Win32ErrorOfStatus(done.status);
    DWORD bytes = static_cast<DWORD>(done.information);
    if (LPOVERLAPPED ov = done.overlapped) {
      ov->InternalHigh = bytes;
      __atomic_store_n(&ov->Internal, static_cast<ULONG_PTR>(error), __ATOMIC_RELEASE);
      if (ov->hEvent) SetEvent(ov->hEvent);
    }
    // A request that failed at once reports to its caller, not to the routine.
    if (completion && (done.pended || NT_SUCCESS(done.status))) {
      LPOVERLAPPED ov = done.overlapped;
      QueueApcToThread(done.thread, [completion, error, bytes, ov] { completion(error, bytes, ov); });
    }
    std::lock_guard<std::mutex> guard(self->lock_);
    self->inFlight_.erase(done.tag);
  };
  {
    std::lock_guard<std::mutex> guard(lock_);
    inFlight_[io->tag] = io;
  }
  // Its outcome, whenever it comes, goes only to the OVERLAPPED and its event.
  const bool unanswered =
      overlapped_ && overlapped && overlapped->hEvent && !completion && startUnanswered_.load(std::memory_order_relaxed);
  wire::Writer message(wire::kIo);
  message.U64(io->tag).U64(id_).U32(unanswered ? kind | wire::kIoNoPendingAnswer : kind).U32(code).U64(offset).U32(static_cast<uint32_t>(outputSize));
  // A write's data goes from the caller's buffer, which stays put while Issue
  // sends it and which the completion leaves alone. What a read or an I/O
  // control carries in is copied: the completion may write where it lies.
  if (kind == devhost::kWrite) message.BytesAsTail(input, inputSize);
  else message.Bytes(input, inputSize);
  if (!client.StartIo(message, io, generation_)) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      inFlight_.erase(io->tag);
    }
    if (overlapped) __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(ERROR_DEV_NOT_EXIST), __ATOMIC_RELEASE);
    SetLastError(ERROR_DEV_NOT_EXIST);  // devhost went away since this handle was opened
    return FALSE;
  }
  if (unanswered) {
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  std::unique_lock<std::mutex> guard(io->lock);
  io->changed.wait(guard, [&] { return io->answered || io->done; });
  bool waitForEnd = io->pended && !(overlapped_ && overlapped);
  if (io->pended && !waitForEnd) {
    SetLastError(ERROR_IO_PENDING);
    return completion ? TRUE : FALSE;
  }
  io->changed.wait(guard, [&] { return io->done; });
  if (transferred) *transferred = static_cast<DWORD>(io->information);
  if (NT_SUCCESS(io->status)) return TRUE;
  SetLastError(Win32ErrorOfStatus(io->status));
  return FALSE;
}

BOOL DeviceFile::Read(LPVOID buffer, DWORD size, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  if (bytesRead) *bytesRead = 0;
  if (!buffer && size) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // Direct I/O: the driver sees the caller's buffer as it is, as far as it may look.
  return Issue(devhost::kRead, 0, buffer, std::min<size_t>(size, readParameterBytes_), buffer, size, bytesRead,
               overlapped, nullptr);
}

BOOL DeviceFile::Write(LPCVOID buffer, DWORD size, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
  if (bytesWritten) *bytesWritten = 0;
  if (!buffer && size) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  return Issue(devhost::kWrite, 0, buffer, size, nullptr, 0, bytesWritten, overlapped, nullptr);
}

BOOL DeviceFile::ReadEx(LPVOID buffer, DWORD size, LPOVERLAPPED overlapped, CompletionRoutine completion) {
  if (!overlapped || !completion || (!buffer && size)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return Issue(devhost::kRead, 0, buffer, std::min<size_t>(size, readParameterBytes_), buffer, size, nullptr,
               overlapped, completion);
}

BOOL DeviceFile::WriteEx(LPCVOID buffer, DWORD size, LPOVERLAPPED overlapped, CompletionRoutine completion) {
  if (!overlapped || !completion || (!buffer && size)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return Issue(devhost::kWrite, 0, buffer, size, nullptr, 0, nullptr, overlapped, completion);
}

BOOL DeviceFile::IoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD bytesReturned,
                           LPOVERLAPPED overlapped) {
  if (bytesReturned) *bytesReturned = 0;
  if ((!in && inSize) || (!out && outSize)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  return Issue(devhost::kIoControl, code, in, inSize, out, outSize, bytesReturned, overlapped, nullptr);
}

BOOL DeviceFile::Cancel() {
  DWORD thread = GetCurrentThreadId();
  std::vector<uint64_t> tags;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [tag, io] : inFlight_) {
      if (io->thread == thread) tags.push_back(tag);
    }
  }
  auto& client = client_;
  for (uint64_t tag : tags) {
    wire::Writer message(wire::kCancel);
    message.U64(id_).U64(tag);
    client.Send(message, generation_);
  }
  return TRUE;
}

BOOL DeviceFile::StartUnanswered(BOOL on) {
  if (!overlapped_) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  startUnanswered_.store(on != FALSE, std::memory_order_relaxed);
  return TRUE;
}

BOOL DeviceFile::OverlappedResult(LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
  if (overlapped && wait) {
    std::shared_ptr<PendingIo> io;
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (const auto& [tag, pending] : inFlight_) {
        if (pending->overlapped == overlapped) io = pending;
      }
    }
    if (io) {
      std::unique_lock<std::mutex> guard(io->lock);
      io->changed.wait(guard, [&] { return io->done; });
    }
  }
  return IoObject::OverlappedResult(overlapped, bytesTransferred, wait);
}

}  // namespace trovix::platform::devio
