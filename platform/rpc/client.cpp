// Client side: binding handles, associations and their pooled connections,
// and client context handles.
#include "runtime.h"

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <filesystem>

namespace trovix::rpc {

namespace {
constexpr size_t kMaxIdleConnections = 4;
}

// One client's connection set to one server: every connection says the same
// association id first, so the server scopes context handles to the set and
// runs them down when the last connection of the set closes.
struct ClientAssociation {
  int protseq = 0;
  std::string address;
  std::string endpoint;
  uint8_t id[16];

  std::mutex mutex;
  std::vector<std::unique_ptr<PooledConnection>> idle;
  bool resolved = false;
  std::string unixPath;
  uint32_t ip = 0;
  uint16_t port = 0;

  ~ClientAssociation() {
    for (auto& connection : idle) CloseSocket(connection->fd);
  }
};

ClientConnection::~ClientConnection() {
  if (!connection_) return;
  std::lock_guard lock(association_->mutex);
  if (association_->idle.size() < kMaxIdleConnections) {
    association_->idle.push_back(std::move(connection_));
  } else {
    CloseSocket(connection_->fd);
  }
}

void ClientConnection::Discard() {
  CloseSocket(connection_->fd);
  connection_.reset();
}

namespace {

bool ParseIpv4(const std::string& text, uint32_t* ip) {
  in_addr address;
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  *ip = ntohl(address.s_addr);
  return true;
}

bool ParsePort(const std::string& text, uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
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

int Connect(ClientAssociation& association) {
  if (association.protseq == kLocal) return ConnectUnix(association.unixPath);
  return ConnectTcp(association.ip, association.port);
}

}  // namespace

std::unique_ptr<ClientConnection> AcquireConnection(const std::shared_ptr<ClientAssociation>& association,
                                                    const ndr::InterfaceSpec& spec, bool fresh) {
  while (!fresh) {
    std::unique_ptr<PooledConnection> pooled;
    {
      std::lock_guard lock(association->mutex);
      if (association->idle.empty()) break;
      pooled = std::move(association->idle.back());
      association->idle.pop_back();
    }
    // A Unix socket whose server went away refuses the request itself, so the
    // caller retries on a fresh connection; over TCP that shows only later.
    if (association->protseq == kLocal || !PeerClosed(pooled->fd))
      return std::make_unique<ClientConnection>(association, std::move(pooled), false);
    CloseSocket(pooled->fd);
  }
  // A server that went away may come back on another port: resolve again after a failure.
  std::unique_lock lock(association->mutex);
  if (!association->resolved) {
    RPC_STATUS status = Resolve(*association, spec);
    if (status != RPC_S_OK) RpcRaiseException(status);
    association->resolved = true;
  }
  int fd = Connect(*association);
  if (fd < 0) {
    association->resolved = false;
    RpcRaiseException(RPC_S_SERVER_UNAVAILABLE);
  }
  lock.unlock();

  auto connection = std::make_unique<PooledConnection>();
  connection->fd = fd;
  Header header;
  int32_t status;
  int regionFd = -1;
  if (!WriteMessage(fd, MessageType::kHello, 0, association->id, sizeof association->id) ||
      !ReadMessageWithFd(fd, header, &status, sizeof status, &regionFd) ||
      header.type != static_cast<uint16_t>(MessageType::kHelloAck)) {
    CloseSocket(regionFd);
    CloseSocket(fd);
    RpcRaiseException(RPC_S_SERVER_UNAVAILABLE);
  }
  // A local server shares a region for the large arrays of the connection's calls.
  bool mapped = regionFd < 0 || (association->protseq == kLocal && connection->region.Map(regionFd));
  CloseSocket(regionFd);
  if (status == RPC_S_OK && !mapped) status = RPC_S_OUT_OF_RESOURCES;
  if (status != RPC_S_OK) {
    CloseSocket(fd);
    RpcRaiseException(status);
  }
  return std::make_unique<ClientConnection>(association, std::move(connection), true);
}

void DestroyClientContext(ClientContext* context) {
  UnregisterHandle(context);
  delete context;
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
  if (auto* client = static_cast<ClientBinding*>(FindHandle(Binding, HandleKind::kClientBinding))) {
    return RpcStringBindingComposeA(text(client->objectUuid), text(client->protseq), text(client->networkAddress),
                                    text(client->endpoint), text(client->options), StringBinding);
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
  auto* client = static_cast<ClientBinding*>(FindHandle(*Binding, HandleKind::kClientBinding));
  if (!client) return RPC_S_INVALID_BINDING;
  UnregisterHandle(client);
  delete client;
  *Binding = nullptr;
  return RPC_S_OK;
}

void NDRCContextMarshall(NDR_CCONTEXT CContext, void* pBuff) {
  Token token{};
  if (auto* context = static_cast<ClientContext*>(FindHandle(CContext, HandleKind::kClientContext)))
    token = context->token;
  std::memcpy(pBuff, token.data(), token.size());
}

void NDRCContextUnmarshall(NDR_CCONTEXT* pCContext, RPC_BINDING_HANDLE hBinding, void* pBuff,
                           ULONG DataRepresentation) {
  auto* binding = static_cast<ClientBinding*>(FindHandle(hBinding, HandleKind::kClientBinding));
  if (!binding || !pCContext) RpcRaiseException(RPC_S_INVALID_BINDING);
  Token token;
  std::memcpy(token.data(), pBuff, token.size());
  auto* existing = static_cast<ClientContext*>(FindHandle(*pCContext, HandleKind::kClientContext));
  if (IsNull(token)) {
    if (existing) DestroyClientContext(existing);
    *pCContext = nullptr;
    return;
  }
  if (!existing) {
    existing = new ClientContext;
    existing->kind = HandleKind::kClientContext;
    existing->association = binding->association;
    RegisterHandle(existing);
  }
  existing->token = token;
  *pCContext = existing;
}

void RpcSsDestroyClientContext(void** ContextHandle) {
  if (!ContextHandle) return;
  if (auto* context = static_cast<ClientContext*>(FindHandle(*ContextHandle, HandleKind::kClientContext)))
    DestroyClientContext(context);
  *ContextHandle = nullptr;
}
