// Server side: endpoints, interfaces, listening, connections and their
// associations, context handles with rundown, and impersonation.
#include "runtime.h"

#include <platform/kernel.h>
#include <platform/security.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <shared_mutex>
#include <sys/epoll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace trovix::rpc {

// All connections of one client's association, and the context handles it holds.
struct ServerAssociation {
  std::string key;
  int connections = 0;
  std::vector<std::shared_ptr<ContextEntry>> contexts;
};

namespace {

struct Interface {
  const ndr::InterfaceSpec* spec = nullptr;
  const void* epv = nullptr;
  unsigned flags = 0;
  unsigned maxCalls = RPC_C_LISTEN_MAX_CALLS_DEFAULT;
  unsigned maxRpcSize = RPC_C_NO_MAX_RPC_SIZE;
  RPC_IF_CALLBACK_FN callback = nullptr;
  alignas(64) std::atomic<unsigned> activeCalls{0};  // apart from what calls only read
  std::atomic<unsigned> admittedCalls{0};             // against maxCalls (see CallSlots)
};

struct Pollable {
  bool listener = false;
};

struct Endpoint : Pollable {
  Endpoint() { listener = true; }
  int protseq = 0;
  std::string name;
  std::string path;
  int listenFd = -1;
  int lockFd = -1;
  uint16_t port = 0;
  std::vector<uint8_t> descriptor;  // self-relative; empty for none
};

struct TokenHash {
  size_t operator()(const Token& token) const {
    size_t h;
    std::memcpy(&h, token.data() + 4, sizeof h);  // random bytes already
    return h;
  }
};

// Every call reads the listening flag, the call limit and the count of changes
// to the interface list, and counts itself among the active calls: it takes no
// lock that calls share, so a thread preempted in a call holds up no other, and
// what every call reads lies apart from what every call writes.
struct ServerState {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::unique_ptr<Endpoint>> endpoints;
  std::shared_mutex interfacesLock;  // changes to `interfaces` also hold `mutex`
  std::vector<std::shared_ptr<Interface>> interfaces;
  alignas(64) std::atomic<int> waiting{0};  // threads waiting on `changed` for calls to end
  // Counts every change to `interfaces` (made under interfacesLock), so that a
  // connection may keep the interface its last call found while it holds.
  std::atomic<uint64_t> interfacesChanged{0};
  std::atomic<bool> listening{false};
  std::atomic<unsigned> maxCalls{RPC_C_LISTEN_MAX_CALLS_DEFAULT};
  std::atomic<bool> serializeContexts{true};
  alignas(64) std::atomic<unsigned> activeCalls{0};
  std::atomic<unsigned> admittedCalls{0};  // against maxCalls (see CallSlots)
  alignas(64) std::map<std::string, ServerAssociation*> associations;
  std::shared_mutex contextsLock;  // changes to `contexts` also hold `mutex`
  std::unordered_map<Token, std::shared_ptr<ContextEntry>, TokenHash> contexts;
};

// Never destroyed: connection threads may outlive static destruction at exit.
ServerState& State() {
  static auto* state = new ServerState;
  return *state;
}

thread_local ServerCall* currentCall = nullptr;

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// The caller holds interfacesLock.
std::shared_ptr<Interface> FindInterface(const GUID& uuid, uint16_t major, uint16_t minor) {
  for (auto& candidate : State().interfaces) {
    if (SameGuid(candidate->spec->uuid, uuid) && candidate->spec->versionMajor == major &&
        candidate->spec->versionMinor >= minor)
      return candidate;
  }
  return nullptr;
}

// Connecting to an endpoint asks for read and write on it.
constexpr ACCESS_MASK kConnectAccess = GENERIC_READ | GENERIC_WRITE;
constexpr GENERIC_MAPPING kEndpointMapping = {0x00120089, 0x00120116, 0x001200A0, 0x001F01FF};

bool DescriptorAdmits(const std::vector<uint8_t>& descriptor, const platform::CallerIdentity& caller) {
  if (descriptor.empty()) return true;
  ACCESS_MASK granted = 0;
  return platform::AccessCheckDescriptor(descriptor.data(), kConnectAccess, kEndpointMapping, caller, &granted);
}

// ---- connections ----
//
// No thread belongs to a connection. Idle connections wait in one epoll set;
// the pool's threads wait on that set themselves, and the thread that sees a
// connection become readable serves its requests, polling briefly for the
// next one where it is near and a core is free, then sleeping on the
// connection alone for a while (the linger time) where few threads do, then
// gives it back to the set. A busy caller's next request thus wakes the thread
// that waits for it directly: through the set, every request and every
// hand-back would meet on the set's one lock.
// The pool grows while every thread is busy, up to the server's call limit,
// and shrinks again when threads stay idle. A connection that does not greet
// within the handshake time-out is dropped; connections are capped in all and
// per calling user.

struct Connection : Pollable {
  int fd = -1;
  int replyFd = -1;  // the local connection's reply socket; else replies go on fd
  int out() const { return replyFd >= 0 ? replyFd : fd; }
  int protseq = 0;
  std::string endpoint;
  std::string callerKey;
  platform::CallerIdentity identity;
  std::string clientAddress;
  Deadline greetBy = kNoDeadline;
  bool greeted = false;
  MessageReader reader;
  SharedRegion region;
  ServerAssociation* association = nullptr;
  ServerCall call;
  std::vector<uint8_t> reply;
  // The interface the last request named, while no interface was registered
  // or removed since (`interfaceChange`).
  std::shared_ptr<Interface> lastInterface;
  uint64_t interfaceChange = 0;
  // When the last reply went, and the moving average of the wait for the next request.
  std::chrono::steady_clock::time_point replied{};
  uint32_t gapUs = 0;
  bool polledFor = false;  // the connection went back to the set after polling for its next request
  std::atomic<bool> serving{false};
  // Held while the connection goes back to the set: the thread that takes it
  // next may close it at once, and must not before the hand-back has ended.
  std::mutex handBack;
};

struct Pool {
  int epollFd = -1;
  // Threads in all and waiting on the set: every event counts them, without a lock.
  std::atomic<size_t> threads{0}, idle{0};
  std::mutex mutex;
  size_t connections = 0;
  std::unordered_map<std::string, size_t> perCaller;
  std::set<Connection*> ungreeted;
  // Every open connection: between calls only the epoll set points at one.
  std::set<Connection*> open;
};

Pool& ThePool() {
  static auto* pool = new Pool;
  return *pool;
}

constexpr size_t kSpareThreads = 2;  // idle threads kept when the rest leave
constexpr auto kIdleThreadLife = std::chrono::seconds(30);

void SendFault(int fd, RPC_STATUS status) {
  int32_t value = status;
  WriteMessage(fd, MessageType::kFault, 0, &value, sizeof value);
}

void EndAssociation(ServerAssociation* association) {
  ServerState& state = State();
  std::vector<std::shared_ptr<ContextEntry>> orphans;
  {
    std::lock_guard lock(state.mutex);
    if (--association->connections > 0) return;
    state.associations.erase(association->key);
    orphans.swap(association->contexts);
    std::unique_lock write(state.contextsLock);
    for (auto& entry : orphans) {
      state.contexts.erase(entry->token);
      entry->closed = true;
      entry->association = nullptr;
    }
  }
  // Every call of the association has returned: its last connection is gone,
  // and a connection only ends between calls.
  for (auto& entry : orphans) {
    if (!entry->rundown) continue;
    try {
      entry->rundown(entry->context.load());
    } catch (...) {
    }
  }
  delete association;
}

// The greeting: the association id, answered with the status and, locally,
// the connection's shared region.
bool Greet(Connection& c) {
  ServerState& state = State();
  Header header;
  uint8_t* body = nullptr;
  if (!c.reader.Next(c.fd, header, body, c.greetBy) || header.type != static_cast<uint16_t>(MessageType::kHello) ||
      header.length != 16)
    return false;
  // A local association is also bound to its process, so a copied id joins nothing.
  std::string key(body, body + 16);
  if (c.protseq == kLocal) key += ":" + std::to_string(c.identity.pid);
  key += ":" + std::to_string(c.protseq);

  int32_t ack = RPC_S_OK;
  {
    std::lock_guard lock(state.mutex);
    if (!state.listening) {
      ack = RPC_S_SERVER_UNAVAILABLE;
    } else {
      auto& slot = state.associations[key];
      if (!slot) {
        slot = new ServerAssociation;
        slot->key = key;
      }
      c.association = slot;
      ++c.association->connections;
    }
  }
  // A local connection gets a region for the large arrays of its calls and a
  // socket for its replies; it works without either when one cannot be made.
  int files[2], fileCount = 0;
  uint16_t flags = 0;
  if (c.association && c.protseq == kLocal) {
    int regionFd = -1;
    if (c.region.Create(&regionFd)) {
      files[fileCount++] = regionFd;
      flags |= kHelloRegion;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
      c.replyFd = pair[0];
      files[fileCount++] = pair[1];
      flags |= kHelloReplySocket;
      // A caller that stops reading its replies holds a thread no longer than the handshake time-out.
      if (auto limit = CurrentSettings().handshakeTimeout; limit.count() > 0) {
        timeval send{static_cast<time_t>(limit.count() / 1000),
                     static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        setsockopt(c.replyFd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
      }
    }
  }
  bool acknowledged = WriteMessageWithFiles(c.fd, MessageType::kHelloAck, flags, &ack, sizeof ack, files, fileCount);
  for (int i = 0; i < fileCount; ++i) CloseSocket(files[i]);
  if (!acknowledged || !c.association) return false;
  c.greeted = true;
  c.call.association = c.association;
  c.call.protseq = c.protseq;
  c.call.endpoint = c.endpoint;
  c.call.clientAddress = c.clientAddress;
  c.call.identity = &c.identity;
  c.call.region = c.region.data() ? &c.region : nullptr;
  c.call.fd = c.fd;
  return true;
}

// A call (and, with `target`, its interface's call) has ended. Threads that wait for calls
// to end count themselves in `waiting` before they test, under the mutex, so either they
// see this end or this sees them and wakes them.
void EndCall(Interface* target) {
  ServerState& state = State();
  if (target) target->activeCalls.fetch_sub(1);
  state.activeCalls.fetch_sub(1);
  if (state.waiting.load() == 0) return;
  { std::lock_guard lock(state.mutex); }
  state.changed.notify_all();
}

// A call's places under the server's and its interface's call limits. They are
// given up once its answer is ready to go, before it is sent: a caller who has
// his answer and calls again at once is not refused for his own call that the
// server still counts. Waiters for calls to end count `activeCalls`, which
// falls only after the answer went (EndCall).
struct CallSlots {
  Interface* target = nullptr;
  // Takes a place under both limits, or none.
  bool Admit(Interface* call) {
    ServerState& state = State();
    if (state.admittedCalls.fetch_add(1) >= state.maxCalls.load()) {
      state.admittedCalls.fetch_sub(1);
      return false;
    }
    if (call->admittedCalls.fetch_add(1) >= call->maxCalls) {
      call->admittedCalls.fetch_sub(1);
      state.admittedCalls.fetch_sub(1);
      return false;
    }
    target = call;
    return true;
  }
  void Release() {
    if (!target) return;
    target->admittedCalls.fetch_sub(1);
    State().admittedCalls.fetch_sub(1);
    target = nullptr;
  }
  ~CallSlots() { Release(); }
};

// One request read from the connection: checked, run and answered.
void ServeRequest(Connection& c, const Header& header, const uint8_t* body) {
  ServerState& state = State();
  CallStatistics& statistics = Statistics();
  ++statistics.callsIn;
  ++statistics.packetsIn;
  Reader in(body, 0);
  GUID uuid;
  uint16_t major, minor;
  uint32_t opnum;
  try {
    in = Reader::ForMessage(header.flags, body, header.length, c.region.data(), c.region.size());
    std::memcpy(&uuid, in.Take(sizeof uuid), sizeof uuid);
    major = in.U16();
    minor = in.U16();
    opnum = in.U32();
  } catch (const MalformedMessage&) {
    SendFault(c.out(), RPC_S_PROTOCOL_ERROR);
    ++statistics.packetsOut;
    return;
  }

  // The last request's interface, unless the list changed since: taking the
  // list's lock would write a line that every calling thread writes.
  Interface* target = c.lastInterface.get();
  if (!target || c.interfaceChange != state.interfacesChanged.load(std::memory_order_acquire) ||
      !SameGuid(target->spec->uuid, uuid) || target->spec->versionMajor != major ||
      target->spec->versionMinor < minor) {
    std::shared_lock lock(state.interfacesLock);
    c.interfaceChange = state.interfacesChanged.load(std::memory_order_relaxed);
    c.lastInterface = FindInterface(uuid, major, minor);
    target = c.lastInterface.get();
  }
  RPC_STATUS status = RPC_S_OK;
  CallSlots slots;
  if (!state.listening.load()) {
    status = RPC_S_SERVER_UNAVAILABLE;
  } else if (!target) {
    status = RPC_S_UNKNOWN_IF;
  } else if (opnum >= target->spec->procCount) {
    status = RPC_S_PROCNUM_OUT_OF_RANGE;
  } else if (in.total() > target->maxRpcSize) {
    status = RPC_S_PROTOCOL_ERROR;
  } else if (!slots.Admit(target)) {
    status = RPC_S_SERVER_TOO_BUSY;
  } else {
    state.activeCalls.fetch_add(1);
    target->activeCalls.fetch_add(1);
  }
  if (status != RPC_S_OK) {
    SendFault(c.out(), status);
    ++statistics.packetsOut;
    return;
  }

  if (target->callback) {
    ServerBinding binding;
    binding.kind = HandleKind::kServerBinding;
    binding.call = &c.call;
    RegisterHandle(&binding);
    RPC_STATUS verdict;
    try {
      verdict = target->callback(const_cast<ndr::InterfaceSpec*>(target->spec), &binding);
    } catch (...) {
      verdict = RPC_S_ACCESS_DENIED;
    }
    UnregisterHandle(&binding);
    if (verdict != RPC_S_OK) status = RPC_S_ACCESS_DENIED;
  }
  if (status == RPC_S_OK)
    status = ServerInvoke(*target->spec, target->epv, opnum, in, c.call, c.reply, c.out(), [&] { slots.Release(); });
  slots.Release();
  if (status != RPC_S_OK) SendFault(c.out(), status);

  ++statistics.packetsOut;  // the reply or the fault
  EndCall(target);
}

// Server threads that sleep on their connection between its requests:
// counted from their first such sleep until the connection goes back to the
// set or ends, not anew for every request of a busy connection.
std::atomic<unsigned> lingering{0};

struct LingerSlot {
  bool held = false;
  ~LingerSlot() {
    if (held) lingering.fetch_sub(1);
  }
};

// Whether the connection's next request (or its end) came while this thread
// waited for it: polling while it is probably near and a core is free for it
// (see WaitPolicy), then asleep for up to the linger time while few threads
// linger: at most eight per core, and half the call limit, so that lingering
// threads never take the pool's last ones. Sleeping threads cost no core, and
// every busy connection of a loaded server is best served by one.
bool NextRequestNear(Connection& c, LingerSlot& slot) {
  pollfd p{c.fd, POLLIN, 0};
  {
    WaitPolicy wait(std::chrono::microseconds(c.gapUs));
    // The next request comes no sooner than the caller has read the reply: a
    // look for it at once would only cost a system call.
    if (wait.spin().count() > 0) {
      auto until = std::chrono::steady_clock::now() + wait.spin();
      while (poll(&p, 1, 0) == 0)
        if (std::chrono::steady_clock::now() >= until) break;
      if (p.revents) return true;
    }
  }
  auto linger = CurrentSettings().linger;
  if (linger.count() <= 0) return false;
  if (!slot.held) {
    unsigned cap = std::min<unsigned>(8 * static_cast<unsigned>(Cores()), State().maxCalls.load() / 2);
    if (lingering.fetch_add(1) >= cap) {
      --lingering;
      return false;
    }
    slot.held = true;
  }
  // Asleep in the receive itself, whose time-out is the linger time.
  bool ready = c.reader.Wait(c.fd);
  if (!ready) {
    lingering.fetch_sub(1);
    slot.held = false;
  }
  return ready;
}

// Serves what the connection has to say now: false when it ended.
bool ServeReady(Connection& c) {
  // The set handed over a greeted connection for its next request or its end.
  bool readable = c.greeted;
  if (!c.greeted) {
    bool greeted = Greet(c);
    std::lock_guard lock(ThePool().mutex);
    ThePool().ungreeted.erase(&c);
    if (!greeted) return false;
  }
  auto handshake = CurrentSettings().handshakeTimeout;
  // Back from the set after a wait that polling did not cover: that wait counts too.
  if (c.polledFor) {
    c.gapUs = MovingAverage(c.gapUs, std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now() - c.replied));
    c.polledFor = false;
  }
  LingerSlot slot;
  for (;;) {
    // The thread waits for the connection's next request a while (see
    // NextRequestNear); else the connection goes back to the set.
    if (!readable && !c.reader.Buffered()) {
      if (!NextRequestNear(c, slot)) {
        c.polledFor = true;
        return true;
      }
      c.gapUs = MovingAverage(c.gapUs, std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::steady_clock::now() - c.replied));
    }
    readable = false;
    Header header;
    uint8_t* body = nullptr;
    // A request once begun must arrive whole within the handshake time-out.
    if (!c.reader.Next(c.fd, header, body, platform::local::DeadlineAfter(handshake))) return false;
    if (header.type != static_cast<uint16_t>(MessageType::kRequest)) return false;
    ServeRequest(c, header, body);
    c.replied = std::chrono::steady_clock::now();
  }
}

void CloseConnection(Connection* c) {
  Pool& pool = ThePool();
  { std::lock_guard wait(c->handBack); }
  epoll_ctl(pool.epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
  CloseSocket(c->fd);
  CloseSocket(c->replyFd);
  {
    std::lock_guard lock(pool.mutex);
    pool.ungreeted.erase(c);
    pool.open.erase(c);
    --pool.connections;
    auto found = pool.perCaller.find(c->callerKey);
    if (found != pool.perCaller.end() && --found->second == 0) pool.perCaller.erase(found);
  }
  if (c->association) EndAssociation(c->association);
  delete c;
}

void Rearm(Pollable* target, int fd) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.ptr = target;
  epoll_ctl(ThePool().epollFd, EPOLL_CTL_MOD, fd, &event);
}

// A connection just accepted: counted against the caps, or refused as too busy.
void Admit(int fd, Endpoint& endpoint) {
  Pool& pool = ThePool();
  const Settings& settings = CurrentSettings();
  auto c = std::make_unique<Connection>();
  RPC_STATUS refusal = RPC_S_OK;
  c->fd = fd;
  c->protseq = endpoint.protseq;
  c->endpoint = endpoint.name;
  c->clientAddress = "127.0.0.1";
  if (endpoint.protseq == kLocal) {
    if (!PeerIdentity(fd, c->identity)) {
      CloseSocket(fd);
      return;
    }
    c->clientAddress = ComputerName();
    c->callerKey = "uid " + std::to_string(c->identity.uid);
    if (!DescriptorAdmits(endpoint.descriptor, c->identity)) refusal = RPC_S_ACCESS_DENIED;
  } else {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->identity.anonymous = true;
    c->identity.uid = c->identity.gid = 65534;
    c->callerKey = "network";
  }
  // A caller that stops reading its replies holds a thread no longer than the handshake time-out.
  if (auto limit = settings.handshakeTimeout; limit.count() > 0) {
    timeval send{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
  }
  // A thread that sleeps on the connection for its next request does so in
  // the receive, for the linger time.
  if (auto linger = settings.linger; linger.count() > 0) {
    timeval receive{static_cast<time_t>(linger.count() / 1000), static_cast<suseconds_t>(linger.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
  }
  c->greetBy = platform::local::DeadlineAfter(settings.handshakeTimeout);
  {
    std::lock_guard lock(pool.mutex);
    size_t& mine = pool.perCaller[c->callerKey];
    if (refusal == RPC_S_OK &&
        (pool.connections >= settings.maxConnections || mine >= settings.maxConnectionsPerCaller))
      refusal = RPC_S_SERVER_TOO_BUSY;
    if (refusal != RPC_S_OK) {
      if (mine == 0) pool.perCaller.erase(c->callerKey);
      c.reset();
    } else {
      ++mine;
      ++pool.connections;
      pool.ungreeted.insert(c.get());
      pool.open.insert(c.get());
    }
  }
  if (!c) {
    // The greeting's answer, sent before the greeting arrives; never waited for.
    int32_t status = refusal;
    Header header{kMagic, static_cast<uint16_t>(MessageType::kHelloAck), 0, 0, sizeof status};
    uint8_t bytes[sizeof header + sizeof status];
    std::memcpy(bytes, &header, sizeof header);
    std::memcpy(bytes + sizeof header, &status, sizeof status);
    [[maybe_unused]] ssize_t sent = send(fd, bytes, sizeof bytes, MSG_DONTWAIT | MSG_NOSIGNAL);
    CloseSocket(fd);
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.ptr = c.get();
  if (epoll_ctl(pool.epollFd, EPOLL_CTL_ADD, fd, &event) < 0) {
    CloseConnection(c.release());
    return;
  }
  c.release();
}

void AcceptSome(Endpoint& endpoint) {
  for (int i = 0; i < 64; ++i) {
    int fd = accept4(endpoint.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      Admit(fd, endpoint);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) usleep(10000);
    break;
  }
  Rearm(&endpoint, endpoint.listenFd);
}

// Drops the connections that did not greet in time: shut down, they show as
// ended to the thread that serves them next.
void DropLateGreeters() {
  Pool& pool = ThePool();
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(pool.mutex);
  for (Connection* c : pool.ungreeted)
    if (now >= c->greetBy) shutdown(c->fd, SHUT_RDWR);
}

void StartPoolThread();

void PoolThread() {
  Pool& pool = ThePool();
  auto handshake = CurrentSettings().handshakeTimeout.count();
  int tick = handshake > 0 ? static_cast<int>(std::clamp<int64_t>(handshake / 2, 10, 1000)) : 1000;
  auto idleSince = std::chrono::steady_clock::now();
  for (;;) {
    epoll_event event;
    int ready = epoll_wait(pool.epollFd, &event, 1, tick);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) {
      DropLateGreeters();
      if (std::chrono::steady_clock::now() - idleSince > kIdleThreadLife) {
        size_t idle = pool.idle.load();
        while (idle > kSpareThreads) {
          if (pool.idle.compare_exchange_weak(idle, idle - 1)) {
            --pool.threads;
            return;
          }
        }
      }
      continue;
    }
    const size_t limit = State().maxCalls.load() + kSpareThreads;
    bool grow = false;
    if (pool.idle.fetch_sub(1) == 1) {
      size_t threads = pool.threads.load();
      while (threads < limit && !pool.threads.compare_exchange_weak(threads, threads + 1)) {
      }
      grow = threads < limit;
      if (grow) ++pool.idle;
    }
    // Someone must be waiting on the set while this thread serves.
    if (grow) StartPoolThread();
    auto* target = static_cast<Pollable*>(event.data.ptr);
    if (target->listener) {
      AcceptSome(*static_cast<Endpoint*>(target));
    } else {
      auto* c = static_cast<Connection*>(target);
      // The set hands the connection from thread to thread; the flag makes
      // that hand-over visible to the memory model too.
      c->serving.exchange(true, std::memory_order_acquire);
      if (ServeReady(*c)) {
        std::lock_guard handBack(c->handBack);
        c->serving.store(false, std::memory_order_release);
        Rearm(c, c->fd);
      } else {
        CloseConnection(c);
      }
    }
    ++pool.idle;
    idleSince = std::chrono::steady_clock::now();
  }
}

void StartPoolThread() {
  try {
    std::thread(PoolThread).detach();
  } catch (...) {
    --ThePool().threads;
    --ThePool().idle;
  }
}

// The set and its first threads, once.
bool PoolStart() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mutex);
  if (pool.epollFd >= 0) return true;
  pool.epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (pool.epollFd < 0) return false;
  pool.threads = kSpareThreads;
  pool.idle = kSpareThreads;
  for (size_t i = 0; i < kSpareThreads; ++i) std::thread(PoolThread).detach();
  return true;
}

bool Watch(Endpoint& endpoint) {
  if (!PoolStart()) return false;
  fcntl(endpoint.listenFd, F_SETFL, fcntl(endpoint.listenFd, F_GETFL) | O_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.ptr = &endpoint;
  return epoll_ctl(ThePool().epollFd, EPOLL_CTL_ADD, endpoint.listenFd, &event) == 0;
}

// A copy of the caller's descriptor in self-relative form; false when it is not valid.
bool CopyDescriptor(void* descriptor, std::vector<uint8_t>& copy) {
  copy.clear();
  if (!descriptor) return true;
  const SECURITY_INFORMATION everything = 0x0F;  // owner, group, access list, audit list
  LPSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1, everything, &text, nullptr))
    return false;
  PSECURITY_DESCRIPTOR relative = nullptr;
  ULONG size = 0;
  bool ok = ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &relative, &size);
  LocalFree(text);
  if (!ok) return false;
  copy.assign(static_cast<uint8_t*>(relative), static_cast<uint8_t*>(relative) + size);
  LocalFree(relative);
  return true;
}

RPC_STATUS OpenLocalEndpoint(Endpoint& endpoint, void* descriptor) {
  if (!CopyDescriptor(descriptor, endpoint.descriptor)) return RPC_S_INVALID_ARG;
  endpoint.path = LocalEndpointPath(endpoint.name);
  if (endpoint.path.empty()) return RPC_S_INVALID_ENDPOINT_FORMAT;
  // The lock is held for the life of the process: a live server keeps the name.
  std::string lockPath = endpoint.path + ".lock";
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return RPC_S_CANT_CREATE_ENDPOINT;
  if (flock(lockFd, LOCK_EX | LOCK_NB) < 0) {
    close(lockFd);
    return errno == EWOULDBLOCK ? RPC_S_DUPLICATE_ENDPOINT : RPC_S_CANT_CREATE_ENDPOINT;
  }
  unlink(endpoint.path.c_str());  // left behind by a server that died
  int fd = ListenUnix(endpoint.path, SOMAXCONN);
  if (fd < 0) {
    close(lockFd);
    return RPC_S_CANT_CREATE_ENDPOINT;
  }
  // The socket file admits what the descriptor admits of an ordinary user:
  // everyone, or only this process's own user. Each connection is checked
  // against the descriptor as well, so accounts it names in between are served.
  platform::CallerIdentity anyone;
  anyone.uid = anyone.gid = 65534;
  chmod(endpoint.path.c_str(), DescriptorAdmits(endpoint.descriptor, anyone) ? 0666 : 0600);
  endpoint.listenFd = fd;
  endpoint.lockFd = lockFd;
  return RPC_S_OK;
}

RPC_STATUS OpenNetworkEndpoint(Endpoint& endpoint) {
  uint16_t port = 0;
  if (endpoint.protseq == kTcp) {
    if (!endpoint.name.empty() && !ParsePort(endpoint.name, &port)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  } else if (Lower(endpoint.name).rfind("\\pipe\\", 0) != 0 || endpoint.name.size() > 256) {
    return RPC_S_INVALID_ENDPOINT_FORMAT;
  } else {
    // A named endpoint that another server of this computer already serves.
    uint16_t taken;
    if (MapperLookup(ComputerName(), endpoint.protseq, GUID{}, 0, endpoint.name, &taken, true) == RPC_S_OK)
      return RPC_S_DUPLICATE_ENDPOINT;
  }
  RPC_STATUS status = MapperStart();
  if (status != RPC_S_OK) return status;
  int fd = ListenTcp(port, SOMAXCONN, &endpoint.port);
  if (fd < 0) return errno == EADDRINUSE ? RPC_S_DUPLICATE_ENDPOINT : RPC_S_CANT_CREATE_ENDPOINT;
  endpoint.listenFd = fd;
  return RPC_S_OK;
}

}  // namespace

// A connection served on the caller's thread until it ends.
void ndr::ServeLocalConnection(int fd) {
  auto c = std::make_unique<Connection>();
  c->fd = fd;
  c->protseq = kLocal;
  c->endpoint = "local";
  c->clientAddress = ComputerName();
  if (!PeerIdentity(fd, c->identity) || !Greet(*c)) {
    if (c->association) EndAssociation(c->association);
    CloseSocket(fd);
    CloseSocket(c->replyFd);
    return;
  }
  for (;;) {
    Header header;
    uint8_t* body = nullptr;
    if (!c->reader.Next(fd, header, body) || header.type != static_cast<uint16_t>(MessageType::kRequest)) break;
    ServeRequest(*c, header, body);
  }
  CloseSocket(fd);
  CloseSocket(c->replyFd);
  EndAssociation(c->association);
}

void CloseReplyFiles(ServerCall& call) {
  for (int i = 0; i < call.replyFileCount; ++i) close(call.replyFiles[i]);
  call.replyFileCount = 0;
}

ServerCall* CurrentServerCall() { return currentCall; }
void SetCurrentServerCall(ServerCall* call) { currentCall = call; }
bool ContextsSerialized() { return State().serializeContexts.load(std::memory_order_relaxed); }

std::shared_ptr<ContextEntry> ContextLookup(const Token& token) {
  std::shared_lock lock(State().contextsLock);
  auto found = State().contexts.find(token);
  return found == State().contexts.end() ? nullptr : found->second;
}

std::shared_ptr<ContextEntry> ContextCreate(ServerAssociation* association, void* context,
                                            ndr::ContextRundown rundown) {
  auto entry = std::make_shared<ContextEntry>();
  entry->association = association;
  entry->context = context;
  entry->rundown = rundown;
  std::lock_guard lock(State().mutex);
  std::unique_lock write(State().contextsLock);
  do {
    entry->token = NewToken();
  } while (State().contexts.count(entry->token));
  State().contexts[entry->token] = entry;
  if (association) association->contexts.push_back(entry);
  return entry;
}

void ContextClose(const std::shared_ptr<ContextEntry>& entry) {
  std::lock_guard lock(State().mutex);
  if (entry->closed) return;
  entry->closed = true;
  {
    std::unique_lock write(State().contextsLock);
    State().contexts.erase(entry->token);
  }
  if (ServerAssociation* owner = entry->association.load()) {
    auto& list = owner->contexts;
    list.erase(std::remove(list.begin(), list.end(), entry), list.end());
  }
}

// Lookups by the endpoint mapper: the port of a named endpoint, or of any
// endpoint of the protocol sequence when the interface is registered here.
RPC_STATUS LocalEndpointLookup(int protseq, const GUID& ifId, uint32_t ifVersion, const std::string& name,
                               uint16_t* port) {
  std::lock_guard lock(State().mutex);
  if (name.empty()) {
    bool registered = false;
    for (auto& candidate : State().interfaces)
      registered |= SameGuid(candidate->spec->uuid, ifId) && candidate->spec->versionMajor == (ifVersion & 0xFFFF);
    if (!registered) return EPT_S_NOT_REGISTERED;
  }
  for (auto& endpoint : State().endpoints) {
    if (endpoint->protseq != protseq) continue;
    if (!name.empty() && Lower(endpoint->name) != Lower(name)) continue;
    *port = endpoint->port;
    return RPC_S_OK;
  }
  return EPT_S_NOT_REGISTERED;
}

}  // namespace trovix::rpc

using namespace trovix::rpc;

RPC_STATUS RpcServerUseProtseqEpA(RPC_CSTR Protseq, unsigned int MaxCalls, RPC_CSTR Endpoint,
                                  void* SecurityDescriptor) {
  if (!Protseq) return RPC_S_INVALID_RPC_PROTSEQ;
  int index;
  RPC_STATUS status = ProtseqCheck(reinterpret_cast<const char*>(Protseq), &index);
  if (status != RPC_S_OK) return status;
  std::string name = Endpoint ? reinterpret_cast<const char*>(Endpoint) : "";
  ServerState& state = State();
  std::lock_guard lock(state.mutex);
  for (auto& existing : state.endpoints) {
    if (existing->protseq != index || existing->name != name || name.empty()) continue;
    // A local name lies under the system root: under another root it is
    // another endpoint, which a process that moved its root must open anew.
    if (index != kLocal || existing->path == LocalEndpointPath(name)) return RPC_S_OK;
  }
  auto endpoint = std::make_unique<::trovix::rpc::Endpoint>();
  endpoint->protseq = index;
  endpoint->name = name;
  status = index == kLocal ? OpenLocalEndpoint(*endpoint, SecurityDescriptor) : OpenNetworkEndpoint(*endpoint);
  if (status != RPC_S_OK) return status;
  if (!Watch(*endpoint)) {
    CloseSocket(endpoint->listenFd);
    if (endpoint->lockFd >= 0) close(endpoint->lockFd);
    return RPC_S_OUT_OF_RESOURCES;
  }
  state.endpoints.push_back(std::move(endpoint));
  return RPC_S_OK;
}

RPC_STATUS RpcServerRegisterIf2(RPC_IF_HANDLE IfSpec, UUID* MgrTypeUuid, RPC_MGR_EPV* MgrEpv, unsigned int Flags,
                                unsigned int MaxCalls, unsigned int MaxRpcSize, RPC_IF_CALLBACK_FN IfCallbackFn) {
  auto* spec = static_cast<const ndr::InterfaceSpec*>(IfSpec);
  if (!spec || !spec->thunks) return RPC_S_INVALID_ARG;
  const void* epv = MgrEpv ? static_cast<const void*>(MgrEpv) : spec->defaultEpv;
  if (!epv) return RPC_S_INVALID_ARG;
  ServerState& state = State();
  std::lock_guard lock(state.mutex);
  std::unique_lock write(state.interfacesLock);
  for (auto& existing : state.interfaces)
    if (existing->spec == spec) return RPC_S_TYPE_ALREADY_REGISTERED;
  auto entry = std::make_shared<Interface>();
  entry->spec = spec;
  entry->epv = epv;
  entry->flags = Flags;
  entry->maxCalls = MaxCalls ? MaxCalls : RPC_C_LISTEN_MAX_CALLS_DEFAULT;
  entry->maxRpcSize = MaxRpcSize;
  entry->callback = IfCallbackFn;
  state.interfaces.push_back(entry);
  state.interfacesChanged.fetch_add(1, std::memory_order_release);
  return RPC_S_OK;
}

RPC_STATUS RpcServerRegisterIf(RPC_IF_HANDLE IfSpec, UUID* MgrTypeUuid, RPC_MGR_EPV* MgrEpv) {
  return RpcServerRegisterIf2(IfSpec, MgrTypeUuid, MgrEpv, 0, RPC_C_LISTEN_MAX_CALLS_DEFAULT,
                              RPC_C_NO_MAX_RPC_SIZE, nullptr);
}

RPC_STATUS RpcServerUnregisterIf(RPC_IF_HANDLE IfSpec, UUID* MgrTypeUuid, unsigned int WaitForCallsToComplete) {
  ServerState& state = State();
  std::unique_lock lock(state.mutex);
  std::vector<std::shared_ptr<Interface>> removed;
  {
    std::unique_lock write(state.interfacesLock);
    for (auto it = state.interfaces.begin(); it != state.interfaces.end();) {
      if (!IfSpec || (*it)->spec == IfSpec) {
        removed.push_back(*it);
        it = state.interfaces.erase(it);
        state.interfacesChanged.fetch_add(1, std::memory_order_release);
      } else {
        ++it;
      }
    }
  }
  if (removed.empty()) return RPC_S_UNKNOWN_IF;
  if (WaitForCallsToComplete) {
    ++state.waiting;
    state.changed.wait(lock, [&] {
      for (auto& entry : removed)
        if (entry->activeCalls.load()) return false;
      return true;
    });
    --state.waiting;
  }
  return RPC_S_OK;
}

RPC_STATUS RpcServerListen(unsigned int MinimumCallThreads, unsigned int MaxCalls, unsigned int DontWait) {
  ServerState& state = State();
  {
    std::lock_guard lock(state.mutex);
    if (state.endpoints.empty()) return RPC_S_NO_PROTSEQS_REGISTERED;
    if (state.listening) return RPC_S_ALREADY_LISTENING;
    if (MaxCalls == 0 || MaxCalls < MinimumCallThreads) return RPC_S_MAX_CALLS_TOO_SMALL;
    state.listening = true;
    state.maxCalls = MaxCalls;
  }
  return DontWait ? RPC_S_OK : RpcMgmtWaitServerListen();
}

RPC_STATUS RpcMgmtStopServerListening(RPC_BINDING_HANDLE Binding) {
  if (Binding) return RPC_S_WRONG_KIND_OF_BINDING;
  ServerState& state = State();
  {
    std::lock_guard lock(state.mutex);
    if (!state.listening) return RPC_S_NOT_LISTENING;
    state.listening = false;
  }
  state.changed.notify_all();
  return RPC_S_OK;
}

RPC_STATUS RpcMgmtWaitServerListen(void) {
  ServerState& state = State();
  std::unique_lock lock(state.mutex);
  if (!state.listening && state.activeCalls == 0) return RPC_S_NOT_LISTENING;
  ++state.waiting;
  state.changed.wait(lock, [&] { return !state.listening && state.activeCalls == 0; });
  --state.waiting;
  return RPC_S_OK;
}

void RpcSsDontSerializeContext(void) { State().serializeContexts = false; }

RPC_STATUS RpcImpersonateClient(RPC_BINDING_HANDLE BindingHandle) {
  ServerCall* call = currentCall;
  if (BindingHandle) {
    auto* binding = static_cast<ServerBinding*>(FindHandle(BindingHandle, HandleKind::kServerBinding));
    if (!binding) return RPC_S_WRONG_KIND_OF_BINDING;
    call = binding->call;
  }
  if (!call) return RPC_S_NO_CALL_ACTIVE;
  trovix::platform::ImpersonateIdentity(*call->identity);
  call->impersonating = true;
  return RPC_S_OK;
}

RPC_STATUS RpcRevertToSelf(void) {
  ServerCall* call = currentCall;
  if (!call) return RPC_S_NO_CALL_ACTIVE;
  if (call->impersonating) trovix::platform::RevertIdentity();
  call->impersonating = false;
  return RPC_S_OK;
}

RPC_STATUS I_RpcBindingInqLocalClientPID(RPC_BINDING_HANDLE Binding, unsigned long* Pid) {
  if (!Pid) return RPC_S_INVALID_ARG;
  ServerCall* call = currentCall;
  if (Binding) {
    auto* binding = static_cast<ServerBinding*>(FindHandle(Binding, HandleKind::kServerBinding));
    if (!binding) return RPC_S_WRONG_KIND_OF_BINDING;
    call = binding->call;
  }
  if (!call) return RPC_S_NO_CALL_ACTIVE;
  if (call->protseq != kLocal || call->identity->anonymous || call->identity->pid <= 0) return RPC_S_INVALID_BINDING;
  *Pid = static_cast<unsigned long>(call->identity->pid);
  return RPC_S_OK;
}

BOOL RpcServerReplyFileAttach(int fd) {
  if (fd < 0) return FALSE;
  ServerCall* call = currentCall;
  // A descriptor that is not open would fail the whole reply when it is sent.
  if (!call || call->replyFileCount >= kMaxMessageFiles || fcntl(fd, F_GETFD) < 0) {
    close(fd);
    return FALSE;
  }
  call->replyFiles[call->replyFileCount++] = fd;
  return TRUE;
}
