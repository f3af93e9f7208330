// Server side: endpoints, interfaces, listening, connections and their
// associations, context handles with rundown, and impersonation.
#include "runtime.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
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
  unsigned activeCalls = 0;
};

struct Endpoint {
  int protseq = 0;
  std::string name;
  std::string path;
  int listenFd = -1;
  int lockFd = -1;
  uint16_t port = 0;
};

struct TokenHash {
  size_t operator()(const Token& token) const {
    size_t h;
    std::memcpy(&h, token.data() + 4, sizeof h);  // random bytes already
    return h;
  }
};

struct ServerState {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::unique_ptr<Endpoint>> endpoints;
  std::vector<std::shared_ptr<Interface>> interfaces;
  bool listening = false;
  unsigned maxCalls = RPC_C_LISTEN_MAX_CALLS_DEFAULT;
  unsigned activeCalls = 0;
  std::map<std::string, ServerAssociation*> associations;
  std::unordered_map<Token, std::shared_ptr<ContextEntry>, TokenHash> contexts;
  std::atomic<bool> serializeContexts{true};
};

// Never destroyed: connection threads may outlive static destruction at exit.
ServerState& State() {
  static auto* state = new ServerState;
  return *state;
}

thread_local ServerCall* currentCall = nullptr;

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

std::shared_ptr<Interface> FindInterface(const GUID& uuid, uint16_t major, uint16_t minor) {
  for (auto& candidate : State().interfaces) {
    if (SameGuid(candidate->spec->uuid, uuid) && candidate->spec->versionMajor == major &&
        candidate->spec->versionMinor >= minor)
      return candidate;
  }
  return nullptr;
}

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
      entry->rundown(entry->context);
    } catch (...) {
    }
  }
  delete association;
}

void ServeConnection(int fd, int protseq, std::string endpoint) {
  ServerState& state = State();
  platform::CallerIdentity identity;
  std::string clientAddress = "127.0.0.1";
  if (protseq == kLocal) {
    if (!PeerIdentity(fd, identity)) {
      CloseSocket(fd);
      return;
    }
    clientAddress = ComputerName();
  } else {
    identity.anonymous = true;
    identity.uid = identity.gid = 65534;
  }

  MessageReader reader;
  Header header;
  uint8_t* body = nullptr;
  if (!reader.Next(fd, header, body) || header.type != static_cast<uint16_t>(MessageType::kHello) ||
      header.length != 16) {
    CloseSocket(fd);
    return;
  }
  // A local association is also bound to its process, so a copied id joins nothing.
  std::string key(body, body + 16);
  if (protseq == kLocal) key += ":" + std::to_string(identity.pid);
  key += ":" + std::to_string(protseq);

  ServerAssociation* association = nullptr;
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
      association = slot;
      ++association->connections;
    }
  }
  // A local connection gets a region for the large arrays of its calls; it
  // works without one when none can be made.
  SharedRegion region;
  int regionFd = -1;
  if (association && protseq == kLocal && !region.Create(&regionFd)) regionFd = -1;
  bool acknowledged = WriteMessageWithFd(fd, MessageType::kHelloAck, &ack, sizeof ack, regionFd);
  CloseSocket(regionFd);
  if (!acknowledged || !association) {
    if (association) EndAssociation(association);
    CloseSocket(fd);
    return;
  }

  ServerCall call;
  call.association = association;
  call.protseq = protseq;
  call.endpoint = endpoint;
  call.clientAddress = clientAddress;
  call.identity = &identity;
  call.region = region.data() ? &region : nullptr;
  std::vector<uint8_t> reply;

  while (reader.Next(fd, header, body)) {
    if (header.type != static_cast<uint16_t>(MessageType::kRequest)) break;
    ++Statistics().callsIn;
    ++Statistics().packetsIn;
    Reader in(body, 0);
    GUID uuid;
    uint16_t major, minor;
    uint32_t opnum;
    try {
      in = Reader::ForMessage(header.flags, body, header.length, region.data(), region.size());
      std::memcpy(&uuid, in.Take(sizeof uuid), sizeof uuid);
      major = in.U16();
      minor = in.U16();
      opnum = in.U32();
    } catch (const MalformedMessage&) {
      SendFault(fd, RPC_S_PROTOCOL_ERROR);
      ++Statistics().packetsOut;
      continue;
    }

    std::shared_ptr<Interface> target;
    RPC_STATUS status = RPC_S_OK;
    {
      std::lock_guard lock(state.mutex);
      target = FindInterface(uuid, major, minor);
      if (!state.listening) {
        status = RPC_S_SERVER_UNAVAILABLE;
      } else if (!target) {
        status = RPC_S_UNKNOWN_IF;
      } else if (opnum >= target->spec->procCount) {
        status = RPC_S_PROCNUM_OUT_OF_RANGE;
      } else if (in.total() > target->maxRpcSize) {
        status = RPC_S_PROTOCOL_ERROR;
      } else if (state.activeCalls >= state.maxCalls || target->activeCalls >= target->maxCalls) {
        status = RPC_S_SERVER_TOO_BUSY;
      } else {
        ++state.activeCalls;
        ++target->activeCalls;
      }
    }
    if (status != RPC_S_OK) {
      SendFault(fd, status);
      ++Statistics().packetsOut;
      continue;
    }

    if (target->callback) {
      ServerBinding binding;
      binding.kind = HandleKind::kServerBinding;
      binding.call = &call;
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
    if (status == RPC_S_OK) status = ServerInvoke(*target->spec, target->epv, opnum, in, call, reply, fd);
    if (status != RPC_S_OK) SendFault(fd, status);

    ++Statistics().packetsOut;  // the reply or the fault
    {
      std::lock_guard lock(state.mutex);
      --state.activeCalls;
      --target->activeCalls;
    }
    state.changed.notify_all();
  }
  CloseSocket(fd);
  EndAssociation(association);
}

void AcceptLoop(Endpoint* endpoint) {
  for (;;) {
    int fd = accept4(endpoint->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        usleep(10000);
        continue;
      }
      return;
    }
    if (endpoint->protseq != kLocal) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    std::thread(ServeConnection, fd, endpoint->protseq, endpoint->name).detach();
  }
}

bool ParsePortNumber(const std::string& text, uint16_t* port) {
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

RPC_STATUS OpenLocalEndpoint(Endpoint& endpoint) {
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
  chmod(endpoint.path.c_str(), 0666);
  endpoint.listenFd = fd;
  endpoint.lockFd = lockFd;
  return RPC_S_OK;
}

RPC_STATUS OpenNetworkEndpoint(Endpoint& endpoint) {
  uint16_t port = 0;
  if (endpoint.protseq == kTcp) {
    if (!endpoint.name.empty() && !ParsePortNumber(endpoint.name, &port)) return RPC_S_INVALID_ENDPOINT_FORMAT;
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

void ndr::ServeLocalConnection(int fd) { ServeConnection(fd, kLocal, "local"); }

ServerCall* CurrentServerCall() { return currentCall; }
void SetCurrentServerCall(ServerCall* call) { currentCall = call; }
bool ContextsSerialized() { return State().serializeContexts.load(std::memory_order_relaxed); }

std::shared_ptr<ContextEntry> ContextLookup(const Token& token) {
  std::lock_guard lock(State().mutex);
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
  State().contexts.erase(entry->token);
  if (entry->association) {
    auto& list = entry->association->contexts;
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
    if (existing->protseq == index && existing->name == name && !name.empty()) return RPC_S_OK;
  }
  auto endpoint = std::make_unique<::trovix::rpc::Endpoint>();
  endpoint->protseq = index;
  endpoint->name = name;
  status = index == kLocal ? OpenLocalEndpoint(*endpoint) : OpenNetworkEndpoint(*endpoint);
  if (status != RPC_S_OK) return status;
  std::thread(AcceptLoop, endpoint.get()).detach();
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
  for (auto it = state.interfaces.begin(); it != state.interfaces.end();) {
    if (!IfSpec || (*it)->spec == IfSpec) {
      removed.push_back(*it);
      it = state.interfaces.erase(it);
    } else {
      ++it;
    }
  }
  if (removed.empty()) return RPC_S_UNKNOWN_IF;
  if (WaitForCallsToComplete) {
    state.changed.wait(lock, [&] {
      for (auto& entry : removed)
        if (entry->activeCalls) return false;
      return true;
    });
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
  state.changed.wait(lock, [&] { return !state.listening && state.activeCalls == 0; });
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
