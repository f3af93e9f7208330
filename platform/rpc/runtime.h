// Internal declarations shared by the parts of the run time.
#pragma once

#include "transport.h"
#include "wire.h"

#include <platform/identity.h>
#include <platform/rpc.h>
#include <platform/rpc_ndr.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace trovix::rpc {

// ---- protocol sequences ----
enum Protseq : int { kLocal = 1, kNamedPipe = 2, kTcp = 3 };
// Index in the table of protocol sequences the system knows (0 "*" to 12), -1 when unknown.
int ProtseqIndex(const std::string& name);
const char* ProtseqName(int index);
// RPC_S_OK for the three this run time carries, 1703 for the other known ones, 1704 otherwise.
RPC_STATUS ProtseqCheck(const std::string& name, int* index);

std::string Lower(std::string text);
std::string ComputerName();
// Unix socket path of a local endpoint; empty when the name is not a valid endpoint.
std::string LocalEndpointPath(const std::string& endpoint);
// A TCP port number in decimal, 1 to 65535.
bool ParsePort(const std::string& text, uint16_t* port);
// Folder of the endpoint mappers of one computer name.
std::string MapperFolder(const std::string& computer);

using Token = std::array<uint8_t, 20>;  // context handle on the wire; all zero is NULL
Token NewToken();
inline bool IsNull(const Token& t) {
  for (uint8_t b : t)
    if (b) return false;
  return true;
}
void RandomBytes(void* out, size_t size);

// ---- statistics (RpcMgmtInqStats) ----
// Counted in shards, a cache line each, that threads pick by turns: every
// call counts, and one line written by all calling threads would cost each
// call a miss. The totals are the sums.
struct alignas(64) CallStatistics {
  std::atomic<uint32_t> callsIn{0}, callsOut{0}, packetsIn{0}, packetsOut{0};
};
CallStatistics& Statistics();  // this thread's shard
struct CallTotals {
  uint32_t callsIn = 0, callsOut = 0, packetsIn = 0, packetsOut = 0;
};
CallTotals StatisticsTotals();

// ---- handles ----
enum class HandleKind : uint32_t { kClientBinding = 0x42494e44, kServerBinding = 0x53424e44, kClientContext = 0x43435458 };

struct HandleBase {
  HandleKind kind;
};
void RegisterHandle(HandleBase* handle);
void UnregisterHandle(HandleBase* handle);
// The handle when it is live and of the kind, else nullptr. Only for handles
// that cannot go away meanwhile (a server call's binding on its own thread):
// a client handle may be freed by another thread at any time, so it is read
// through WithHandle.
HandleBase* FindHandle(void* handle, HandleKind kind);
// The registry is split by handle address, so that calls on different
// handles (every server call registers its binding) do not queue on one lock.
// The lock of the part that holds `handle`.
std::mutex& HandleRegistryMutex(const void* handle);
// With the lock of the handle's part held: the handle when it is live and of the kind.
HandleBase* LiveHandle(void* handle, HandleKind kind);
// Runs `use` on the handle while no one can free it: false when it is not a
// live handle of the kind.
template <class T, class F>
bool WithHandle(void* handle, HandleKind kind, F&& use) {
  std::lock_guard lock(HandleRegistryMutex(handle));
  HandleBase* base = LiveHandle(handle, kind);
  if (!base) return false;
  use(*static_cast<T*>(base));
  return true;
}
// Unregisters a live handle of the kind: true for the one caller that did, who then frees it.
bool TakeHandle(void* handle, HandleKind kind);

// ---- client ----
struct ClientAssociation;

struct ClientBinding : HandleBase {
  std::string objectUuid, protseq, networkAddress, endpoint, options;
  int protseqIndex = 0;
  std::shared_ptr<ClientAssociation> association;
};

// A context handle lives while the registry or a call holds it: a call holds
// the handle it travels on, not the association, whose count every thread
// calling on it would write.
struct alignas(64) ClientContext : HandleBase {
  std::shared_ptr<ClientAssociation> association;
  Token token{};
  std::atomic<uint32_t> holders{1};  // the registry's, and each call's
};

// The live context handle, held for a call (with its token then), or null.
ClientContext* HoldClientContext(void* handle, Token* token);
void ReleaseClientContext(ClientContext* context);

// An open connection of an association with its reader, the buffer its
// requests are built in and the round trip its recent calls took.
struct PooledConnection {
  int fd = -1;
  int replyFd = -1;  // where a local server sends the replies; else they come on fd
  MessageReader reader;
  SharedRegion region;  // local connections only
  std::vector<uint8_t> request;
  uint32_t roundTripUs = 0;  // moving average, 0 before the first call
  int in() const { return replyFd >= 0 ? replyFd : fd; }
  void Close() {
    CloseSocket(fd);
    CloseSocket(replyFd);
    fd = replyFd = -1;
  }
};

// A connection lent to one call; returned to the pool afterwards unless discarded.
class ClientConnection {
 public:
  // The caller holds the association for longer than the connection: a
  // reference of the call's own costs no count shared by every calling thread.
  // `shelf`: the calling thread's own shelf of idle connections.
  ClientConnection(ClientAssociation* association, std::unique_ptr<PooledConnection> connection, bool fresh,
                   size_t shelf)
      : association_(association), connection_(std::move(connection)), fresh_(fresh), shelf_(shelf) {}
  ClientConnection(ClientConnection&& other) noexcept
      : association_(other.association_), connection_(std::move(other.connection_)), fresh_(other.fresh_),
        discarded_(other.discarded_), shelf_(other.shelf_) {}
  ClientConnection& operator=(ClientConnection&& other) noexcept;
  ~ClientConnection() { GiveBack(); }
  int fd() const { return connection_->fd; }
  int replyFd() const { return connection_->in(); }  // where the replies come
  bool fresh() const { return fresh_; }
  // The connection failed: its sockets close, and it is not pooled again. Its
  // buffers stay until the call lets go of it.
  void Discard();
  MessageReader& reader() { return connection_->reader; }
  const SharedRegion& region() const { return connection_->region; }
  std::vector<uint8_t>& request() { return connection_->request; }
  std::chrono::microseconds ExpectedRoundTrip() const {
    return std::chrono::microseconds(connection_->roundTripUs);
  }
  void RecordRoundTrip(std::chrono::microseconds taken) {
    connection_->roundTripUs = MovingAverage(connection_->roundTripUs, taken);
  }

 private:
  void GiveBack();
  ClientAssociation* association_;
  std::unique_ptr<PooledConnection> connection_;
  bool fresh_;
  bool discarded_ = false;
  size_t shelf_;
};

// The files that came with the reply of this thread's last call, until the
// caller takes them or the thread's next call (or its end) closes them.
void KeepReplyFiles(const int* files, int count);
void CloseReplyFiles();

// Takes an idle connection of the association or opens one; raises the status on failure.
// `fresh` asks for a new connection (after a pooled one turned out closed).
ClientConnection AcquireConnection(const std::shared_ptr<ClientAssociation>& association,
                                   const ndr::InterfaceSpec& spec, bool fresh = false);
bool ParseStringBinding(const std::string& text, std::string& uuid, std::string& protseq, std::string& address,
                        std::string& endpoint, std::string& options);
// Frees a client context handle unless another thread freed it first.
void DestroyClientContext(void* handle);
// The association a client binding's calls travel on; null when it is no live binding.
std::shared_ptr<ClientAssociation> AssociationOf(void* handle, HandleKind kind);

// Endpoint mapper client: the TCP port that serves the interface (or the named
// endpoint) on `computer`. RPC_S_OK, 1722 when no mapper answers, 1753 when none knows it.
// `others` skips this process's own mapper (asked while the server's lock is held).
RPC_STATUS MapperLookup(const std::string& computer, int protseq, const GUID& ifId, uint32_t ifVersion,
                        const std::string& endpoint, uint16_t* port, bool others = false);
// Server side: start this process's mapper (once) and publish it under the computer name.
RPC_STATUS MapperStart();

// ---- server ----
struct ServerAssociation;

struct ContextEntry {
  Token token{};
  // Written under the server's mutex; a call of another association reads it
  // without, to refuse a token that is not its own.
  std::atomic<ServerAssociation*> association{nullptr};
  std::atomic<void*> context{nullptr};
  ndr::ContextRundown rundown = nullptr;
  std::mutex serialize;  // held during calls unless contexts run unserialised
  std::atomic<bool> closed{false};
};

// What the server knows of the call running on this thread.
struct ServerCall {
  ServerAssociation* association = nullptr;
  int protseq = 0;
  std::string endpoint;
  std::string clientAddress;
  const platform::CallerIdentity* identity = nullptr;
  bool impersonating = false;
  const SharedRegion* region = nullptr;  // the connection's, when it has one
  int fd = -1;                           // the connection's socket
  bool subscribed = false;               // a disconnect notice is subscribed
  // Descriptors the manager attached to the reply; the run time owns them.
  int replyFiles[kMaxMessageFiles];
  int replyFileCount = 0;
  // The context handle the connection's last call named: its next call most
  // likely names it again, and finds it without the lock of the server's table.
  std::shared_ptr<ContextEntry> lastContext;
  // The stub's storage, kept for the connection's next call.
  std::shared_ptr<void> storage;
};

// Closes the descriptors attached to the call's reply.
void CloseReplyFiles(ServerCall& call);

// Ends the disconnect notices a call subscribed to (the call returned).
void CallNotificationsEnd(ServerCall* call);

struct ServerBinding : HandleBase {
  ServerCall* call = nullptr;
};

ServerCall* CurrentServerCall();
void SetCurrentServerCall(ServerCall* call);

std::shared_ptr<ContextEntry> ContextLookup(const Token& token);
std::shared_ptr<ContextEntry> ContextCreate(ServerAssociation* association, void* context,
                                            ndr::ContextRundown rundown);
void ContextClose(const std::shared_ptr<ContextEntry>& entry);
bool ContextsSerialized();

// The server stub: unmarshals a request's parameters (after interface and opnum),
// calls the manager routine and sends the reply on `fd` (none when fd < 0), built
// in `reply`. Returns RPC_S_OK, or the fault status to send instead (nothing ran
// when the fault came from unmarshalling). `beforeReply` runs once the manager
// routine has returned, just before the reply is sent.
RPC_STATUS ServerInvoke(const ndr::InterfaceSpec& spec, const void* epv, uint32_t opnum, Reader& in,
                        ServerCall& call, std::vector<uint8_t>& reply, int fd,
                        const std::function<void()>& beforeReply = {});

}  // namespace trovix::rpc
