// Client side: binding handles, associations and their pooled connections,
// and client context handles.
#include "runtime.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <pthread.h>
#include <unistd.h>

namespace trovix::rpc {

namespace {
// Connections an association keeps open between calls: as many as its calls
// usually run at once, so that busy threads do not reconnect for every call.
// They lie on shelves, each thread taking from and returning to its own
// first, so that threads calling at once do not queue on one lock, nor share
// its cache line.
constexpr size_t kShelves = 32;
constexpr size_t kMaxIdlePerShelf = 2;

size_t OwnShelf() {
  static std::atomic<size_t> next{0};
  thread_local const size_t shelf = next++ % kShelves;
  return shelf;
}

struct alignas(64) IdleShelf {
  std::mutex mutex;
  std::vector<std::unique_ptr<PooledConnection>> connections;
};
}

// One client's connection set to one server: every connection says the same
// association id first, so the server scopes context handles to the set and
// runs them down when the last connection of the set closes.
struct ClientAssociation {
  int protseq = 0;
  std::string address;
  std::string endpoint;
  uint8_t id[16];

  IdleShelf shelves[kShelves];
  std::mutex mutex;  // for the resolved address
  bool resolved = false;
  std::string unixPath;
  uint32_t ip = 0;
  uint16_t port = 0;

  ~ClientAssociation() {
    for (auto& shelf : shelves)
      for (auto& connection : shelf.connections) connection->Close();
  }
};

ClientConnection& ClientConnection::operator=(ClientConnection&& other) noexcept {
  if (this != &other) {
    GiveBack();
    association_ = other.association_;
    connection_ = std::move(other.connection_);
    fresh_ = other.fresh_;
    discarded_ = other.discarded_;
    shelf_ = other.shelf_;
  }
  return *this;
}

void ClientConnection::GiveBack() {
  if (!connection_) return;
  if (discarded_) {
    connection_.reset();
    return;
  }
  for (size_t i = 0; i < kShelves; ++i) {
    IdleShelf& shelf = association_->shelves[(shelf_ + i) % kShelves];
    std::lock_guard lock(shelf.mutex);
    if (shelf.connections.size() < kMaxIdlePerShelf) {
      shelf.connections.push_back(std::move(connection_));
      return;
    }
  }
  connection_->Close();
}

void ClientConnection::Discard() {
  connection_->Close();
  discarded_ = true;
}

namespace {

bool ParseIpv4(const std::string& text, uint32_t* ip) {
  in_addr address;
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  *ip = ntohl(address.s_addr);
  return true;
}

std::string HostOf(const std::string& address) {
  std::string host = address;
  while (!host.empty() && host[0] == '\\') host.erase(0, 1);
  if (host.empty() || host == ".") host = ComputerName();
  return host;
}

// The address a computer name stands for: a literal, this computer, or a name
// that some server of the root has published its endpoint mapper under.
bool HostAddress(const std::string& host, uint32_t* ip) {
  if (ParseIpv4(host, ip)) return true;
  if (Lower(host) == "localhost" || Lower(host) == Lower(ComputerName())) {
    *ip = INADDR_LOOPBACK;
    return true;
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(MapperFolder(host), error)) {
    std::ifstream in(entry.path());
    std::string text;
    if (in >> text && ParseIpv4(text, ip)) return true;
  }
  return false;
}

RPC_STATUS Resolve(ClientAssociation& association, const ndr::InterfaceSpec& spec) {
  if (association.protseq == kLocal) {
    if (association.endpoint.empty()) return EPT_S_NOT_REGISTERED;
    association.unixPath = LocalEndpointPath(association.endpoint);
    return association.unixPath.empty() ? RPC_S_INVALID_ENDPOINT_FORMAT : RPC_S_OK;
  }
  std::string host = HostOf(association.address);
  if (!HostAddress(host, &association.ip)) return RPC_S_SERVER_UNAVAILABLE;
  if (association.protseq == kTcp && ParsePort(association.endpoint, &association.port)) return RPC_S_OK;
  uint32_t version = spec.versionMajor | (static_cast<uint32_t>(spec.versionMinor) << 16);
  return MapperLookup(host, association.protseq, spec.uuid, version, association.endpoint, &association.port);
}

}  // namespace

ClientConnection AcquireConnection(const std::shared_ptr<ClientAssociation>& association,
                                   const ndr::InterfaceSpec& spec, bool fresh) {
  const size_t own = OwnShelf();
  for (size_t i = 0; !fresh && i < kShelves;) {
    std::unique_ptr<PooledConnection> pooled;
    {
      IdleShelf& shelf = association->shelves[(own + i) % kShelves];
      std::lock_guard lock(shelf.mutex);
      if (shelf.connections.empty()) {
        ++i;
        continue;
      }
      pooled = std::move(shelf.connections.back());
      shelf.connections.pop_back();
    }
    // A Unix socket whose server went away refuses the request itself, so the
    // caller retries on a fresh connection; over TCP that shows only later.
    if (association->protseq == kLocal || !PeerClosed(pooled->fd))
      return ClientConnection(association.get(), std::move(pooled), false, own);
    pooled->Close();
  }
  // A server that went away may come back on another port: resolve again after a failure.
  std::unique_lock lock(association->mutex);
  if (!association->resolved) {
    RPC_STATUS status = Resolve(*association, spec);
    if (status != RPC_S_OK) RpcRaiseException(status);
    association->resolved = true;
  }
  std::string unixPath = association->unixPath;
  uint32_t ip = association->ip;
  uint16_t port = association->port;
  lock.unlock();
  // A server that accepts and never answers costs the caller the connect time-out at most.
  Deadline deadline = platform::local::DeadlineAfter(CurrentSettings().connectTimeout);
  int fd = association->protseq == kLocal ? ConnectUnix(unixPath, deadline) : ConnectTcp(ip, port, deadline);
  if (fd < 0) {
    bool timedOut = errno == EAGAIN || errno == ETIMEDOUT;
    lock.lock();
    association->resolved = false;
    RpcRaiseException(timedOut ? RPC_S_CALL_CANCELLED : RPC_S_SERVER_UNAVAILABLE);
  }

  auto connection = std::make_unique<PooledConnection>();
  connection->fd = fd;
  if (association->protseq == kLocal) connection->reader.AcceptFiles();
  Header header;
  int32_t status = RPC_S_SERVER_UNAVAILABLE;
  int files[kMaxMessageFiles], fileCount = 0;
  // A server that refuses the connection answers at once and closes it, so
  // the greeting may fail to go out while its refusal is there to read.
  WriteMessage(fd, MessageType::kHello, 0, association->id, sizeof association->id);
  if (!ReadMessageWithFiles(fd, header, &status, sizeof status, files, &fileCount, deadline) ||
      header.type != static_cast<uint16_t>(MessageType::kHelloAck)) {
    bool timedOut = errno == ETIMEDOUT;
    CloseSocket(fd);
    RpcRaiseException(timedOut ? RPC_S_CALL_CANCELLED : RPC_S_SERVER_UNAVAILABLE);
  }
  // A local server shares a region for the large arrays of the connection's
  // calls and may send the replies on a socket of their own (a Unix stream).
  // An answer without flags carries at most the region.
  uint16_t flags = header.flags ? header.flags : (fileCount ? kHelloRegion : 0);
  int expected = ((flags & kHelloRegion) ? 1 : 0) + ((flags & kHelloReplySocket) ? 1 : 0);
  bool usable = association->protseq == kLocal ? (flags & ~(kHelloRegion | kHelloReplySocket)) == 0 &&
                                                     fileCount == expected
                                               : fileCount == 0;
  int next = 0;
  if (usable && (flags & kHelloRegion)) {
    usable = connection->region.Map(files[0]);
    CloseSocket(files[next++]);  // mapped, or of no use
  }
  if (usable && (flags & kHelloReplySocket)) {
    int type = 0, domain = 0;
    socklen_t length = sizeof type;
    int replies = files[next];
    usable = getsockopt(replies, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM &&
             (length = sizeof domain, getsockopt(replies, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0) &&
             domain == AF_UNIX;
    if (usable) connection->replyFd = files[next++];
  }
  for (int i = next; i < fileCount; ++i) CloseSocket(files[i]);
  if (status == RPC_S_OK && !usable) status = RPC_S_OUT_OF_RESOURCES;
  if (status != RPC_S_OK) {
    connection->Close();
    RpcRaiseException(status);
  }
  // A call sleeps for its reply in the receive, which ends by the call time-out.
  if (auto limit = CurrentSettings().callTimeout; limit.count() > 0) {
    timeval receive{static_cast<time_t>(limit.count() / 1000),
                    static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    setsockopt(connection->in(), SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
  }
  return ClientConnection(association.get(), std::move(connection), true, own);
}

namespace {

// The reply files of this thread's last call. Plain data, never destroyed:
// calls also run while a program ends, after the thread's thread-local
// objects are gone. A thread that ends holding some closes them through the
// key's destructor.
struct HeldFiles {
  int fds[kMaxMessageFiles];
  int count;
};
thread_local HeldFiles heldFiles;

void CloseHeld(void* held) {
  auto* files = static_cast<HeldFiles*>(held);
  for (int i = 0; i < files->count; ++i) close(files->fds[i]);
  files->count = 0;
}

pthread_key_t HeldFilesKey() {
  static const pthread_key_t key = [] {
    pthread_key_t created;
    pthread_key_create(&created, CloseHeld);
    return created;
  }();
  return key;
}

}  // namespace

void KeepReplyFiles(const int* files, int count) {
  CloseHeld(&heldFiles);
  if (count <= 0) return;
  std::memcpy(heldFiles.fds, files, sizeof(int) * static_cast<size_t>(count));
  heldFiles.count = count;
  pthread_setspecific(HeldFilesKey(), &heldFiles);
}

void CloseReplyFiles() {
  if (heldFiles.count) CloseHeld(&heldFiles);
}

void DestroyClientContext(void* handle) {
  if (TakeHandle(handle, HandleKind::kClientContext)) ReleaseClientContext(static_cast<ClientContext*>(handle));
}

ClientContext* HoldClientContext(void* handle, Token* token) {
  ClientContext* held = nullptr;
  WithHandle<ClientContext>(handle, HandleKind::kClientContext, [&](ClientContext& context) {
    context.holders.fetch_add(1, std::memory_order_relaxed);
    *token = context.token;
    held = &context;
  });
  return held;
}

void ReleaseClientContext(ClientContext* context) {
  if (context && context->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete context;
}

std::shared_ptr<ClientAssociation> AssociationOf(void* handle, HandleKind kind) {
  std::shared_ptr<ClientAssociation> association;
  if (kind == HandleKind::kClientBinding) {
    WithHandle<ClientBinding>(handle, kind, [&](ClientBinding& binding) { association = binding.association; });
  } else {
    WithHandle<ClientContext>(handle, kind, [&](ClientContext& context) { association = context.association; });
  }
  return association;
}

}  // namespace trovix::rpc

using namespace trovix::rpc;

RPC_STATUS RpcBindingFromStringBindingA(RPC_CSTR StringBinding, RPC_BINDING_HANDLE* Binding) {
  if (!Binding) return RPC_S_INVALID_ARG;
  *Binding = nullptr;
  if (!StringBinding) return RPC_S_INVALID_STRING_BINDING;
  std::string uuid, protseq, address, endpoint, options;
  if (!ParseStringBinding(reinterpret_cast<const char*>(StringBinding), uuid, protseq, address, endpoint, options))
    return RPC_S_INVALID_STRING_BINDING;
  int index;
  RPC_STATUS status = ProtseqCheck(protseq, &index);
  if (status != RPC_S_OK) return status;
  uint16_t port;
  switch (index) {
    case kLocal:
      if (!endpoint.empty() && LocalEndpointPath(endpoint).empty()) return RPC_S_INVALID_ENDPOINT_FORMAT;
      break;
    case kTcp:
      if (!endpoint.empty() && !ParsePort(endpoint, &port)) return RPC_S_INVALID_ENDPOINT_FORMAT;
      break;
    case kNamedPipe:
      if (!endpoint.empty() && Lower(endpoint).rfind("\\pipe\\", 0) != 0) return RPC_S_INVALID_ENDPOINT_FORMAT;
      break;
  }
  auto* binding = new ClientBinding;
  binding->kind = HandleKind::kClientBinding;
  binding->objectUuid = uuid;
  binding->protseq = protseq;
  binding->networkAddress = address;
  binding->endpoint = endpoint;
  binding->options = options;
  binding->protseqIndex = index;
  binding->association = std::make_shared<ClientAssociation>();
  binding->association->protseq = index;
  binding->association->address = address;
  binding->association->endpoint = endpoint;
  RandomBytes(binding->association->id, sizeof binding->association->id);
  RegisterHandle(binding);
  *Binding = binding;
  return RPC_S_OK;
}

RPC_STATUS RpcBindingToStringBindingA(RPC_BINDING_HANDLE Binding, RPC_CSTR* StringBinding) {
  if (!StringBinding) return RPC_S_INVALID_ARG;
  auto text = [](const std::string& s) { return reinterpret_cast<RPC_CSTR>(const_cast<char*>(s.c_str())); };
  ClientBinding copy;
  if (WithHandle<ClientBinding>(Binding, HandleKind::kClientBinding, [&](ClientBinding& client) {
        copy.objectUuid = client.objectUuid;
        copy.protseq = client.protseq;
        copy.networkAddress = client.networkAddress;
        copy.endpoint = client.endpoint;
        copy.options = client.options;
      })) {
    return RpcStringBindingComposeA(text(copy.objectUuid), text(copy.protseq), text(copy.networkAddress),
                                    text(copy.endpoint), text(copy.options), StringBinding);
  }
  if (auto* server = static_cast<ServerBinding*>(FindHandle(Binding, HandleKind::kServerBinding))) {
    std::string protseq = ProtseqName(server->call->protseq);
    return RpcStringBindingComposeA(nullptr, text(protseq), text(server->call->clientAddress),
                                    text(server->call->endpoint), nullptr, StringBinding);
  }
  return RPC_S_INVALID_BINDING;
}

RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* Binding) {
  if (!Binding) return RPC_S_INVALID_ARG;
  if (FindHandle(*Binding, HandleKind::kServerBinding)) return RPC_S_WRONG_KIND_OF_BINDING;
  if (!TakeHandle(*Binding, HandleKind::kClientBinding)) return RPC_S_INVALID_BINDING;
  delete static_cast<ClientBinding*>(*Binding);
  *Binding = nullptr;
  return RPC_S_OK;
}

void NDRCContextMarshall(NDR_CCONTEXT CContext, void* pBuff) {
  Token token{};
  WithHandle<ClientContext>(CContext, HandleKind::kClientContext, [&](ClientContext& context) { token = context.token; });
  std::memcpy(pBuff, token.data(), token.size());
}

void NDRCContextUnmarshall(NDR_CCONTEXT* pCContext, RPC_BINDING_HANDLE hBinding, void* pBuff,
                           ULONG DataRepresentation) {
  auto association = AssociationOf(hBinding, HandleKind::kClientBinding);
  if (!association || !pCContext) RpcRaiseException(RPC_S_INVALID_BINDING);
  Token token;
  std::memcpy(token.data(), pBuff, token.size());
  if (IsNull(token)) {
    DestroyClientContext(*pCContext);
    *pCContext = nullptr;
    return;
  }
  if (WithHandle<ClientContext>(*pCContext, HandleKind::kClientContext,
                                [&](ClientContext& existing) { existing.token = token; }))
    return;
  auto* created = new ClientContext;
  created->kind = HandleKind::kClientContext;
  created->association = std::move(association);
  created->token = token;
  RegisterHandle(created);
  *pCContext = created;
}

void RpcSsDestroyClientContext(void** ContextHandle) {
  if (!ContextHandle) return;
  DestroyClientContext(*ContextHandle);
  *ContextHandle = nullptr;
}

int RpcClientReplyFilesTake(int* fds, int max) {
  if (!fds || max <= 0) return 0;
  int taken = std::min(max, heldFiles.count);
  std::memcpy(fds, heldFiles.fds, sizeof(int) * static_cast<size_t>(taken));
  heldFiles.count -= taken;
  std::memmove(heldFiles.fds, heldFiles.fds + taken, sizeof(int) * static_cast<size_t>(heldFiles.count));
  return taken;
}
