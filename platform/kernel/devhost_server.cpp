/*
 * Serves a device host to other processes over a Unix stream socket, one thread per connection
 * reading messages and answering them in order. Device I/O either runs on that thread or moves to
 * a shared pool of workers, and its completion goes back over the same socket from whichever
 * thread finishes it. What the host maps for a client travels the other way: address ranges are
 * handed out here from the region the client announced, and map and release messages tell it what
 * to place there. Connection objects are shared by their thread, the server's list and pending
 * completions, so the descriptor outlives them all. Stopping runs in a fixed order: accept thread,
 * connection threads, then the pool they feed.
 */
#include <kernel/kernel_scheduling.h>
#include <kernel/devhost_server.h>
#include <kernel/device_nodes.h>

#include <platform/devhost_protocol.h>
#include <platform/identity.h>

#include "wdf_objects.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace trovix::kernel {

namespace wire = trovix::platform::devhost;

namespace {

// A register access names an aligned byte, word or double word.
bool RegisterAccessValid(uint32_t offset, uint32_t size) {
  // The size test comes first, so a size of 0 never reaches the modulo. Offset 6 with size 2
  // passes, as 6 % 2 is 0; offset 6 with size 4 leaves 2 and is refused.
  return (size == 1 || size == 2 || size == 4) && offset % size == 0;
}

// Runs requests on threads that may block in a driver (a board that takes
// seconds to answer); grows when every worker is busy.
class WorkerPool {
 public:
  ~WorkerPool() { Stop(); }
  // Queues the task and makes sure somebody will look at it: a new thread when no worker is
  // waiting and fewer than 64 exist, otherwise a wake-up. At the limit with no idle worker the
  // notify reaches nobody, and the task waits until a worker finishes and tests the queue again.
  // After Stop the task is dropped without running.
  void Run(std::function<void()> task) {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    if (idle_ == 0 && workers_.size() < kMaxWorkers) {
      workers_.emplace_back([this] { Loop(); });
    } else {
      wake_.notify_one();
    }
  }
  // Lets the workers finish what is queued and joins them. The joins happen without the lock,
  // because a worker needs it to take its next task and to leave. Run adds no thread once
  // stopping_ is set, so workers_ can be walked unlocked. A second call finds the list empty.
  void Stop() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
      wake_.notify_all();
    }
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
    workers_.clear();
  }
  // Queued tasks plus workers that are not waiting: 3 workers with 1 idle and 2 tasks queued give
  // 4. A thread just created counts as busy until it reaches its wait.
  size_t Busy() {
    std::lock_guard<std::mutex> guard(lock_);
    return tasks_.size() + workers_.size() - idle_;
  }

 private:
  static constexpr size_t kMaxWorkers = 64;
  // One worker's life. The lock is held everywhere except around the task itself, so idle_ and
  // tasks_ change together and Run sees a consistent count.
  void Loop() {
    trovix::kernel::RunAsKernel("requests");
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      ++idle_;
      // The condition is tested before sleeping, so a fresh worker picks up the task it was
      // created for without a notify. While stopping it also lets workers through, and they leave
      // only once the queue is empty.
      wake_.wait(guard, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;  // stopping with nothing left
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      guard.unlock();
      // Runs unlocked, since a task may block for seconds and the other workers and Run must go on
      // meanwhile.
      task();
      guard.lock();
    }
  }
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

GUID ReadGuid(wire::Reader& reader) {
  GUID guid{};
  reader.Raw(&guid, sizeof guid);
  return guid;
}

}  // namespace

struct Connection;

// A connected process's address space as far as devhost maps into it: views go
// in the range the process reserved (its hello), as messages it applies in order.
class RemoteProcess : public UserProcess {
 public:
  // The reference back is weak because the connection owns this object; a strong one would keep
  // both alive for good and the socket would never close.
  explicit RemoteProcess(std::weak_ptr<Connection> connection) : connection_(std::move(connection)) {}
  ~RemoteProcess() override { ForgetProcess(this); }
  void SetRegion(uint64_t base, uint64_t length) {
    std::lock_guard<std::mutex> guard(lock_);
    // A base_ of 0 means no region yet, which is why a zero base is refused. The base must lie on
    // a 4096-byte page and the length may be at most 2^40 bytes. A later hello is ignored, so
    // ranges already handed out stay valid.
    if (base_ || !base || base % 4096 || length > (uint64_t{1} << 40)) return;  // once, and sane
    base_ = base;
    length_ = length;
  }
  // Hands out an address range without mapping anything, or 0 when there is no region, no length
  // or no room. A released range of exactly the same rounded length is used first; otherwise the
  // next unused part of the region is taken. Released ranges are neither split nor merged.
  uint64_t Reserve(uint64_t length) override {
    // Rounds up to whole pages: 5000 becomes 8192 and 4096 stays. A length so large that the
    // addition wraps becomes 0 and is refused below.
    length = (length + 4095) & ~uint64_t{4095};
    std::lock_guard<std::mutex> guard(lock_);
    if (!base_ || !length) return 0;
    auto reuse = free_.find(length);
    if (reuse != free_.end()) {
      uint64_t address = reuse->second;
      free_.erase(reuse);
      return address;
    }
    // Written as a subtraction because used_ never exceeds length_, whereas used_ + length could
    // overflow.
    if (length > length_ - used_) return 0;
    uint64_t address = base_ + used_;
    used_ += length;
    return address;
  }
  bool MapFile(uint64_t address, int fd, uint64_t offset, uint64_t length) override;
  bool MapRegisters(uint64_t address, uint32_t length, std::shared_ptr<platform::RegisterSpace> space) override;
  void Release(uint64_t address, uint64_t length) override;
  // Finds the register space behind a window number the client sent. The shared pointer returned
  // keeps the space alive through the access even if Release drops the window meanwhile.
  std::shared_ptr<platform::RegisterSpace> Window(uint64_t id) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : it->second.second;
  }

 private:
  std::weak_ptr<Connection> connection_;
  std::mutex lock_;
  uint64_t base_ = 0;
  uint64_t length_ = 0;
  uint64_t used_ = 0;
  // A multimap, as several released ranges can have the same length.
  std::multimap<uint64_t, uint64_t> free_;  // length -> address
  uint64_t nextWindow_ = 1;
  std::map<uint64_t, std::pair<uint64_t, std::shared_ptr<platform::RegisterSpace>>> windows_;  // id -> address, space
};

struct Connection : std::enable_shared_from_this<Connection> {
  int fd = -1;
  std::atomic<bool> ended{false};
  Caller caller;
  bool administrator = false;  // may change device state
  std::shared_ptr<RemoteProcess> process;
  // Held for a whole message, since the connection thread, pool workers and completions all write
  // to this socket and their bytes must not mix.
  std::mutex sendLock;
  std::mutex fileLock;
  std::map<uint64_t, FileRef> files;
  // Starts at 1, so the 0 in a failed open's reply can never name a file.
  uint64_t nextFile = 1;

  // Closing only here means no holder of the connection can write to a descriptor number the
  // system has since given to something else.
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  void Send(wire::Writer& message) {
    std::lock_guard<std::mutex> guard(sendLock);
    wire::SendMessage(fd, message);
  }
  bool SendFile(wire::Writer& message, int file) {
    std::lock_guard<std::mutex> guard(sendLock);
    return wire::SendWithFile(fd, message.Finish(), file);
  }
  FileRef File(uint64_t id) {
    std::lock_guard<std::mutex> guard(fileLock);
    auto it = files.find(id);
    return it == files.end() ? nullptr : it->second;
  }
};

// Passes the descriptor along with the message, so the client can map the file itself. The result
// is false when the connection is gone or the send failed.
bool RemoteProcess::MapFile(uint64_t address, int fd, uint64_t offset, uint64_t length) {
  auto connection = connection_.lock();
  if (!connection || connection->ended) return false;
  wire::Writer message(wire::kMapFile);
  message.U64(address).U64(offset).U64(length);
  return connection->SendFile(message, fd);
}

// Registers are not mapped as memory: the client gets a window number and sends its accesses back
// as kRegisterAccess or kRegisterPost messages. The message also lists the offsets
// WindowMovingWrites returned.
bool RemoteProcess::MapRegisters(uint64_t address, uint32_t length, std::shared_ptr<platform::RegisterSpace> space) {
  auto connection = connection_.lock();
  if (!connection || connection->ended) return false;
  uint64_t id;
  // Read before space is moved into the table below, after which it would be null.
  const std::vector<uint32_t> moving = space->WindowMovingWrites();
  {
    std::lock_guard<std::mutex> guard(lock_);
    id = nextWindow_++;
    // Recorded before the message goes out, so the client's first access, which can arrive at
    // once, finds the window.
    windows_[id] = {address, std::move(space)};
  }
  wire::Writer message(wire::kMapRegisters);
  message.U64(address).U32(length).U64(id).U32(static_cast<uint32_t>(moving.size()));
  for (uint32_t offset : moving) message.U32(offset);
  connection->Send(message);
  return true;
}

void RemoteProcess::Release(uint64_t address, uint64_t length) {
  // The same rounding as in Reserve, so the range is filed under the length a later request will
  // look up: 5000 is reserved and released as 8192.
  length = (length + 4095) & ~uint64_t{4095};
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = windows_.begin(); it != windows_.end();) {
      // Drops the window at this address, if it held registers; for a mapped file nothing matches.
      // The erase returns the next entry, which keeps the walk valid.
      it = it->second.first == address ? windows_.erase(it) : std::next(it);
    }
    free_.emplace(length, address);
  }
  auto connection = connection_.lock();
  if (!connection || connection->ended) return;
  wire::Writer message(wire::kRelease);
  message.U64(address).U64(length);
  connection->Send(message);
}

struct DevHostServer::Impl {
  DeviceHost& host;
  BusDeviceFactory factory;
  int listenFd = -1;
  std::filesystem::path socketPath;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  mutable std::mutex lock;
  // Guarded by lock. A list, so Reap can move single entries out by splicing without disturbing
  // the others.
  std::list<std::pair<std::shared_ptr<Connection>, std::thread>> connections;
  WorkerPool pool;
  DeviceNodes nodes{host};

  Impl(DeviceHost& h, BusDeviceFactory f) : host(h), factory(std::move(f)) {}

  void AcceptLoop();
  void Serve(std::shared_ptr<Connection> connection);
  void Handle(const std::shared_ptr<Connection>& connection, uint32_t type, std::vector<uint8_t>& payload);
  void StartIo(const std::shared_ptr<Connection>& connection, wire::Reader& reader);
  void Reap();
};

DevHostServer::DevHostServer(DeviceHost& host, BusDeviceFactory factory)
    : impl_(std::make_unique<Impl>(host, std::move(factory))) {}

DevHostServer::~DevHostServer() { Stop(); }

bool DevHostServer::Start(const std::filesystem::path& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = socketPath.string();
  // The terminating zero must fit as well, so a path exactly as long as sun_path is already too
  // long.
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::unlink(path.c_str());
  // Binding fails on a path that already exists, which is why a socket file left there is unlinked
  // first.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    // The close may overwrite errno, and the caller should see why bind or listen failed.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return false;
  }
  // Set before the thread starts, because AcceptLoop reads it straight away.
  impl_->listenFd = fd;
  impl_->socketPath = socketPath;
  impl_->acceptThread = std::thread([this] { impl_->AcceptLoop(); });
  return true;
}

// Ends everything in dependency order, and can be called again, as the destructor does after an
// explicit stop.
void DevHostServer::Stop() {
  if (!impl_) return;
  impl_->stopping = true;
  // A server that only adopted connections never listened, but still has
  // their threads to end.
  if (impl_->listenFd >= 0) {
    ::shutdown(impl_->listenFd, SHUT_RDWR);
    // The shutdown makes the blocked accept return with an error. Joining before the close keeps
    // the descriptor number from being reused under the accept, and means no connection can join
    // the list after it is emptied below.
    if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
    ::close(impl_->listenFd);
    impl_->listenFd = -1;
    std::error_code ignored;
    std::filesystem::remove(impl_->socketPath, ignored);
  }
  std::list<std::pair<std::shared_ptr<Connection>, std::thread>> connections;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    // Makes each thread's pending receive fail, which takes it out of its loop and through its
    // normal cleanup in Serve.
    for (auto& entry : impl_->connections) ::shutdown(entry.first->fd, SHUT_RDWR);
    // Swapped out so the joins run without the lock.
    connections.swap(impl_->connections);
  }
  for (auto& entry : connections) {
    if (entry.second.joinable()) entry.second.join();
  }
  // Last, because connection threads hand work to the pool; with them joined, no request can be
  // dropped by Run. Requests already queued still run.
  impl_->pool.Stop();
}

// Takes over an already connected socket, which the connection closes in the end. The caller's
// identity is the one passed in, but the administrator right comes from the socket's peer and
// stays false if that can't be determined.
void DevHostServer::Adopt(int fd, const Caller& caller) {
  auto connection = std::make_shared<Connection>();
  connection->fd = fd;
  connection->caller = caller;
  platform::CallerIdentity peer;
  connection->administrator = platform::local::PeerIdentity(fd, peer) && platform::IsAdministrator(peer);
  connection->process = std::make_shared<RemoteProcess>(connection);
  connection->caller.process = connection->process;
  // Called before taking the lock, as Reap takes the same non-recursive mutex.
  impl_->Reap();
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->connections.emplace_back(connection, std::thread([this, connection] { impl_->Serve(connection); }));
}

// Counts work in the pool only. Requests dispatched on a connection's own thread, and those a
// driver has pended, are not in it.
size_t DevHostServer::IoInFlight() const { return impl_->pool.Busy(); }

void DevHostServer::SetDriverInstallation(DriverInstallation installation) {
  impl_->nodes.SetDriverInstallation(std::move(installation));
}

size_t DevHostServer::ConnectionCount() const {
  // Joins ended connections first, so they are not counted.
  impl_->Reap();
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->connections.size();
}

void DevHostServer::Impl::AcceptLoop() {
  trovix::kernel::RunAsKernel("accept");
  while (!stopping) {
    // Close-on-exec keeps programs started from this process from inheriting the client's socket
    // and holding it open.
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    // A read's completion carries up to a megabyte back.
    if (fd >= 0) platform::local::SendBufferReserve(fd, size_t{2} << 20);
    if (fd < 0) {
      // A signal or a client that gave up while queued is no reason to stop listening. Other
      // errors, such as the one Stop's shutdown causes, end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->process = std::make_shared<RemoteProcess>(connection);
    connection->caller.process = connection->process;
    platform::CallerIdentity peer;
    // When the peer can't be identified, uid and pid keep their defaults and the connection gets
    // no administrator right.
    if (platform::local::PeerIdentity(fd, peer)) {
      connection->caller.uid = peer.uid;
      connection->caller.pid = peer.pid;
      connection->administrator = platform::IsAdministrator(peer);
    }
    Reap();
    std::lock_guard<std::mutex> guard(lock);
    connections.emplace_back(connection, std::thread([this, connection] { Serve(connection); }));
  }
}

// Joins the threads of connections that ended.
void DevHostServer::Impl::Reap() {
  std::list<std::pair<std::shared_ptr<Connection>, std::thread>> ended;
  {
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->first->ended) {
        // The iterator moves on before the splice takes its node into the other list. The join
        // then happens outside the lock and is short, since Serve sets ended as its last step.
        ended.splice(ended.end(), connections, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& entry : ended) {
    if (entry.second.joinable()) entry.second.join();
  }
}

// Reads until the peer closes or Stop shuts the socket, then cleans up. Messages of one connection
// are thus handled one at a time, apart from I/O passed to the pool.
void DevHostServer::Impl::Serve(std::shared_ptr<Connection> connection) {
  trovix::kernel::RunAsKernel("connection");
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  while (wire::ReceiveMessage(connection->fd, &type, &payload)) {
    Handle(connection, type, payload);
  }
  // The process disconnected or died: run down its files.
  std::map<uint64_t, FileRef> files;
  {
    std::lock_guard<std::mutex> guard(connection->fileLock);
    // Taken out under the lock and closed outside it, so host.Close never runs with fileLock held.
    files.swap(connection->files);
  }
  for (auto& [id, file] : files) host.Close(file);
  LogKernel("process %d disconnected; %zu files closed", connection->caller.pid, files.size());
  // The socket closes with the last reference (completions in flight hold one).
  ::shutdown(connection->fd, SHUT_RDWR);
  // Set last: from here Reap may join this thread, and the process object stops sending map and
  // release messages.
  connection->ended = true;
}

// Takes one message apart and acts on it. Fields must be read in the order the sender wrote them,
// and reader.ok() is asked once they have been taken. The tag goes back unchanged in the reply so
// the client can match it to its request.
void DevHostServer::Impl::Handle(const std::shared_ptr<Connection>& connection, uint32_t type,
                                 std::vector<uint8_t>& payload) {
  wire::Reader reader(payload.data(), payload.size());
  switch (type) {
    case wire::kOpen: {
      uint64_t tag = reader.U64();
      uint32_t access = reader.U32();
      uint32_t share = reader.U32();
      std::string path = reader.Text();
      FileRef file;
      NTSTATUS status = reader.ok() ? host.Open(path, access, share, connection->caller, &file) : STATUS_INVALID_PARAMETER;
      uint64_t id = 0;
      if (NT_SUCCESS(status)) {
        std::lock_guard<std::mutex> guard(connection->fileLock);
        id = connection->nextFile++;
        connection->files[id] = file;
      }
      // A driver model's direct read hands the whole buffer back: it carries all of it in.
      uint32_t readParameterBytes = file && file->wdm ? UINT32_MAX : wire::kFrameworkReadParameterBytes;
      wire::Writer reply(wire::kOpenReply);
      reply.U64(tag).I32(status).U64(id).U32(readParameterBytes);
      connection->Send(reply);
      break;
    }
    case wire::kClose: {
      uint64_t tag = reader.U64();
      uint64_t id = reader.U64();
      FileRef file;
      {
        std::lock_guard<std::mutex> guard(connection->fileLock);
        auto it = connection->files.find(id);
        if (it != connection->files.end()) {
          // Removed from the table before the close, so a second close with the same id finds
          // nothing. It is answered all the same.
          file = it->second;
          connection->files.erase(it);
        }
      }
      if (file) host.Close(file);
      wire::Writer reply(wire::kCloseReply);
      reply.U64(tag);
      connection->Send(reply);
      break;
    }
    case wire::kIo:
      StartIo(connection, reader);
      break;
    case wire::kCancel: {
      uint64_t id = reader.U64();
      uint64_t tag = reader.U64();
      // The tag is the one the request was sent with, which StartIo stored in io.tag. There is no
      // reply, and an unknown file is ignored.
      if (FileRef file = connection->File(id)) host.Cancel(file, tag);
      break;
    }
    case wire::kHello: {
      uint64_t base = reader.U64();
      uint64_t length = reader.U64();
      if (reader.ok()) connection->process->SetRegion(base, length);
      break;
    }
    case wire::kRegisterAccess: {
      uint64_t tag = reader.U64();
      uint64_t window = reader.U64();
      uint32_t offset = reader.U32();
      uint32_t size = reader.U32();
      bool write = reader.U8() != 0;
      uint32_t value = reader.U32();
      // The answer when the window is unknown or the access is malformed. A write that was carried
      // out answers 0, a read the register's value.
      uint32_t answer = 0xFFFFFFFF;
      auto space = connection->process->Window(window);
      if (reader.ok() && space && RegisterAccessValid(offset, size)) {
        if (write) {
          space->Write(offset, size, value);
          answer = 0;
        } else {
          answer = space->Read(offset, size);
        }
      }
      wire::Writer reply(wire::kRegisterReply);
      reply.U64(tag).U32(answer);
      connection->Send(reply);
      break;
    }
    // A write without a tag or reply, so the client need not wait; a bad one is dropped silently.
    case wire::kRegisterPost: {
      uint64_t window = reader.U64();
      uint32_t offset = reader.U32();
      uint32_t size = reader.U32();
      uint32_t value = reader.U32();
      auto space = connection->process->Window(window);
      if (reader.ok() && space && RegisterAccessValid(offset, size)) space->Write(offset, size, value);
      break;
    }
    case wire::kInterfaces: {
      uint64_t tag = reader.U64();
      GUID guid = ReadGuid(reader);
      auto paths = reader.ok() ? host.InterfacePaths(guid) : std::vector<std::string>{};
      wire::Writer reply(wire::kInterfacesReply);
      reply.U64(tag).U32(static_cast<uint32_t>(paths.size()));
      for (const auto& path : paths) reply.Text(path);
      connection->Send(reply);
      break;
    }
    case wire::kPlug: {
      uint64_t tag = reader.U64();
      std::string description = reader.Text();
      std::string text;
      NTSTATUS status = STATUS_INVALID_PARAMETER;
      // The factory may leave its reason in text when it returns null, and that goes back with
      // STATUS_INVALID_PARAMETER. On success the text becomes the new board's instance id.
      std::shared_ptr<BusDevice> device = factory ? factory(description, &text) : nullptr;
      if (device) {
        text = device->InstanceId();
        status = nodes.Arrive(device);
        if (status == STATUS_OBJECT_NAME_INVALID) text += ": the slot is taken by a board plugged earlier; unplug it first";
      } else if (!factory) {
        text = "no hardware models loaded";
      }
      wire::Writer reply(wire::kStatusReply);
      reply.U64(tag).I32(status).Text(text);
      connection->Send(reply);
      break;
    }
    case wire::kUnplug: {
      uint64_t tag = reader.U64();
      std::string instance = reader.Text();
      bool surprise = reader.U8() != 0;
      NTSTATUS status = reader.ok() ? nodes.Leave(instance, surprise) : STATUS_INVALID_PARAMETER;
      wire::Writer reply(wire::kStatusReply);
      reply.U64(tag).I32(status).Text(instance);
      connection->Send(reply);
      break;
    }
    case wire::kList: {
      uint64_t tag = reader.U64();
      std::ostringstream text;
      for (const auto& device : host.Devices()) {
        // One line per device with id, state and summary between tabs. Interface lines begin with
        // a tab, which tells them apart.
        text << device.instanceId << "\t" << (device.deviceFailed ? "failed" : device.state) << "\t" << device.summary
             << "\n";
        for (const auto& path : device.interfaces) text << "\t" << path << "\n";
      }
      // Boards stay on their bus while their devices are disabled, removed or wait for a driver.
      text << nodes.BoardsAside();
      wire::Writer reply(wire::kStatusReply);
      reply.U64(tag).I32(STATUS_SUCCESS).Text(text.str());
      connection->Send(reply);
      break;
    }
    case wire::kDeviceState: {
      uint64_t tag = reader.U64();
      uint32_t action = reader.U32();
      std::string instance = reader.Text();
      std::string text;
      NTSTATUS status = STATUS_INVALID_PARAMETER;
      // The number is checked before it is cast, so only values up to Reenumerate become a
      // DeviceAction.
      if (reader.ok() && action <= static_cast<uint32_t>(DeviceAction::Reenumerate)) {
        bool listing = action == static_cast<uint32_t>(DeviceAction::List);
        // Listing is open to every client; the other actions need the administrator right found
        // when the connection was made.
        status = listing || connection->administrator ? nodes.Apply(static_cast<DeviceAction>(action), instance, &text)
                                                      : STATUS_ACCESS_DENIED;
      }
      wire::Writer reply(wire::kStatusReply);
      reply.U64(tag).I32(status).Text(text);
      connection->Send(reply);
      break;
    }
    case wire::kDriverService: {
      uint64_t tag = reader.U64();
      uint32_t action = reader.U32();
      std::string service = reader.Text();
      NTSTATUS status = STATUS_INVALID_PARAMETER;
      if (reader.ok() && action <= static_cast<uint32_t>(DriverServiceAction::StopWhenUnused)) {
        bool query = action == static_cast<uint32_t>(DriverServiceAction::Query);
        // As with device states, asking is open to all and changing needs an administrator.
        status = query || connection->administrator
                     ? nodes.DriverService(static_cast<DriverServiceAction>(action), service)
                     : STATUS_ACCESS_DENIED;
      }
      wire::Writer reply(wire::kStatusReply);
      reply.U64(tag).I32(status).Text("");
      connection->Send(reply);
      break;
    }
    case wire::kSleep: {
      uint64_t tag = reader.U64();
      host.SleepAndWake();
      wire::Writer reply(wire::kStatusReply);
      reply.U64(tag).I32(STATUS_SUCCESS).Text("");
      connection->Send(reply);
      break;
    }
    default:
      LogKernel("process %d sent unknown message %u", connection->caller.pid, type);
      break;
  }
}

// Checks an I/O request, chooses the thread it runs on and arranges for its answers. It returns
// without waiting for a request that pends or goes to the pool.
void DevHostServer::Impl::StartIo(const std::shared_ptr<Connection>& connection, wire::Reader& reader) {
  uint64_t tag = reader.U64();
  uint64_t id = reader.U64();
  uint32_t kind = reader.U32();
  const bool pendingAnswer = !(kind & wire::kIoNoPendingAnswer);
  // The flag shares the word with the kind and must be cleared before the range check, which would
  // otherwise refuse the request.
  kind &= ~wire::kIoNoPendingAnswer;
  IoRequest io;
  io.ioControlCode = reader.U32();
  io.offset = reader.U64();
  io.outputLength = reader.U32();
  io.data = reader.Bytes();
  io.tag = tag;
  // Holds the connection by shared pointer, because a pended request may complete long after its
  // client has gone.
  auto sendComplete = [connection, tag](NTSTATUS status, ULONG_PTR information, const uint8_t* output, size_t size) {
    // The output goes from where the completion holds it, for as long as this call lasts.
    wire::Writer reply(wire::kIoComplete);
    reply.U64(tag).I32(status).U64(information).BytesAsTail(output, size);
    connection->Send(reply);
  };
  FileRef file = connection->File(id);
  bool valid = reader.ok() && kind <= wire::kIoControl && io.outputLength <= wire::kMaxPayload;
  if (!valid || !file) {
    // A malformed request is reported as such even if its file is unknown as well; a bad handle is
    // reported only for a well-formed one.
    sendComplete(valid ? STATUS_INVALID_HANDLE : STATUS_INVALID_PARAMETER, 0, nullptr, 0);
    return;
  }
  io.type = kind == wire::kRead ? WdfRequestTypeRead : kind == wire::kWrite ? WdfRequestTypeWrite
                                                                              : WdfRequestTypeDeviceControl;
  // A driver whose callback runs at dispatch level never waits in it: the
  // request is dispatched here, sparing the hand-off to the pool. Any other
  // callback may wait (a board's reset takes seconds) and would hold up the
  // connection's later requests and answers, so it runs on the pool.
  bool here = host.RunsAtDispatchLevel(file, io.type);
  // The request is moved in here and moved on into Submit, hence mutable, and a dispatch can run
  // only once.
  auto dispatch = [this, connection, file, tag, pendingAnswer, io = std::move(io), sendComplete]() mutable {
    // The first answer says whether the request completed during dispatch
    // (kIoComplete) or pended (kIoPending, then kIoComplete later).
    struct Outcome {
      std::mutex lock;
      bool dispatched = false;
      bool done = false;
      NTSTATUS status = 0;
      ULONG_PTR information = 0;
      std::vector<uint8_t> output;
    };
    auto outcome = std::make_shared<Outcome>();
    // Called without the outcome's lock, because the completion may run inside Submit on this very
    // thread and takes that lock itself.
    host.Submit(file, std::move(io),
                [outcome, sendComplete](NTSTATUS status, ULONG_PTR information, const uint8_t* output, size_t size) {
                  std::unique_lock<std::mutex> guard(outcome->lock);
                  if (!outcome->dispatched) {
                    outcome->done = true;
                    outcome->status = status;
                    outcome->information = information;
                    // Copied, since the completion's buffer is only good during this call and the
                    // answer is sent later, once Submit has returned.
                    outcome->output.assign(output, output + size);
                    return;
                  }
                  // Past dispatch the answer goes straight from the completion's buffer, without a
                  // copy.
                  guard.unlock();
                  sendComplete(status, information, output, size);
                });
    // Held while the first answer is sent. A completion racing on another thread waits here, so
    // its kIoComplete can't overtake kIoPending. With kIoNoPendingAnswer nothing is sent for a
    // pended request until it completes.
    std::lock_guard<std::mutex> guard(outcome->lock);
    outcome->dispatched = true;
    if (outcome->done) {
      sendComplete(outcome->status, outcome->information, outcome->output.data(), outcome->output.size());
    } else if (pendingAnswer) {
      wire::Writer reply(wire::kIoPending);
      reply.U64(tag);
      connection->Send(reply);
    }
  };
  if (here) {
    dispatch();
  } else {
    pool.Run(std::move(dispatch));
  }
}

}  // namespace trovix::kernel
