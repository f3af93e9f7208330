// The stub engine: marshals the parameters of any procedure from its table,
// on the client (NdrClientCall) and on the server (ServerInvoke). Every count
// read from the wire is checked against its bound before it is used.
#include "runtime.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace trovix::rpc {

using ndr::Param;

namespace {

constexpr uint32_t kMaxArrayElements = 1024;

// A request or reply under construction: small parts copied, large byte
// arrays referenced in place and sent with one sendmsg. The small parts go to
// `buffer`, whose size is only ever the room it offers: a connection's
// messages reuse it, and a part is one comparison and one copy.
class OutMessage {
 public:
  explicit OutMessage(std::vector<uint8_t>& buffer) : buffer_(buffer) {}
  OutMessage& w() { return *this; }
  void Bytes(const void* data, size_t size) {
    if (size >= kLargeArray) {
      splices_.push_back({used_, static_cast<const uint8_t*>(data), size});
      total_ += size;
    } else {
      Copy(data, size);
    }
  }
  void Inline(const void* data, size_t size) { Copy(data, size); }
  void U8(uint8_t v) { Copy(&v, 1); }
  void U16(uint16_t v) { Copy(&v, 2); }
  void U32(uint32_t v) { Copy(&v, 4); }
  void I32(int32_t v) { Copy(&v, 4); }
  size_t size() const { return used_ + total_; }
  // Large arrays go through the connection's shared region when they fit in
  // it, else inline. Files ride on the first byte either way.
  bool Send(int fd, MessageType type, const SharedRegion* region) {
    return Send(fd, type, region, nullptr, 0) == SendResult::kSent;
  }
  SendResult Send(int fd, MessageType type, const SharedRegion* region, const int* files, int fileCount) {
    uint8_t* small = buffer_.data();
    if (region && region->data() && !splices_.empty() && total_ <= region->size()) {
      uint8_t* at = region->data();
      for (const auto& s : splices_) {
        if (s.data != at) std::memcpy(at, s.data, s.size);  // else written in place
        at += s.size;
      }
      uint32_t shared = static_cast<uint32_t>(total_);
      Header header{kMagic, static_cast<uint16_t>(type), kFlagShared, 0,
                    static_cast<uint32_t>(sizeof shared + used_)};
      iovec iov[3] = {{&header, sizeof header}, {&shared, sizeof shared}, {small, used_}};
      return SendWithFiles(fd, iov, used_ == 0 ? 2 : 3, files, fileCount);
    }
    Header header{kMagic, static_cast<uint16_t>(type), 0, 0, static_cast<uint32_t>(size())};
    if (splices_.empty()) {
      iovec iov[2] = {{&header, sizeof header}, {small, used_}};
      return SendWithFiles(fd, iov, used_ == 0 ? 1 : 2, files, fileCount);
    }
    std::vector<iovec> iov;
    iov.push_back({&header, sizeof header});
    size_t at = 0;
    for (const auto& s : splices_) {
      if (s.offset > at) iov.push_back({small + at, s.offset - at});
      iov.push_back({const_cast<uint8_t*>(s.data), s.size});
      at = s.offset;
    }
    if (used_ > at) iov.push_back({small + at, used_ - at});
    return SendWithFiles(fd, iov.data(), static_cast<int>(iov.size()), files, fileCount);
  }

 private:
  void Copy(const void* data, size_t size) {
    if (size == 0) return;  // an empty array may come without a buffer
    if (buffer_.size() - used_ < size) buffer_.resize(std::max({buffer_.size() * 2, used_ + size, size_t{256}}));
    std::memcpy(buffer_.data() + used_, data, size);
    used_ += size;
  }
  struct Splice {
    size_t offset;
    const uint8_t* data;
    size_t size;
  };
  std::vector<uint8_t>& buffer_;
  size_t used_ = 0;
  std::vector<Splice> splices_;
  size_t total_ = 0;
};

void Check(bool condition, RPC_STATUS status) {
  if (!condition) RpcRaiseException(status);
}

int32_t InValue(const ndr::ProcDesc& proc, void* const* args, int index) {
  Param kind = proc.params[index].kind;
  if (kind == Param::kInt32In) return *static_cast<const int32_t*>(args[index]);
  int32_t* p = *static_cast<int32_t* const*>(args[index]);
  Check(p != nullptr, RPC_X_NULL_REF_POINTER);
  return *p;
}

// Descriptors of a reply, closed unless handed on.
struct ReplyFiles {
  int fds[kMaxMessageFiles];
  int count = 0;
  ReplyFiles() = default;
  ReplyFiles(const ReplyFiles&) = delete;
  ReplyFiles& operator=(const ReplyFiles&) = delete;
  ~ReplyFiles() {
    for (int i = 0; i < count; ++i) close(fds[i]);
  }
};

// The context handle a call travels on, held until the call returns.
struct HeldContext {
  ClientContext* context = nullptr;
  Token token{};
  int index = -1;  // its parameter
  HeldContext() = default;
  HeldContext(const HeldContext&) = delete;
  HeldContext& operator=(const HeldContext&) = delete;
  ~HeldContext() { ReleaseClientContext(context); }
};

Token TokenOf(void* handle) {
  Token token{};
  WithHandle<ClientContext>(handle, HandleKind::kClientContext, [&](ClientContext& context) { token = context.token; });
  return token;
}

}  // namespace

}  // namespace trovix::rpc

using namespace trovix::rpc;

ndr::CallResult trovix::rpc::ndr::NdrClientCall(const InterfaceSpec* spec, uint32_t opnum, void* const* args) {
  CloseReplyFiles();  // the previous call's, not taken
  Check(spec && opnum < spec->procCount, RPC_S_PROCNUM_OUT_OF_RANGE);
  const ProcDesc& proc = spec->procs[opnum];

  // The association the call travels on: the explicit binding's, or the first
  // context handle's, which the call holds (and so its association) until it returns.
  std::shared_ptr<ClientAssociation> bound;
  HeldContext held;
  const std::shared_ptr<ClientAssociation>* travel = nullptr;
  for (int i = 0; i < proc.count && !travel; ++i) {
    Param kind = proc.params[i].kind;
    if (kind == Param::kBinding) {
      bound = AssociationOf(*static_cast<void* const*>(args[i]), HandleKind::kClientBinding);
      Check(bound != nullptr, RPC_S_INVALID_BINDING);
      travel = &bound;
    } else if (kind == Param::kContextIn || kind == Param::kContextInOut) {
      void* handle = *static_cast<void* const*>(args[i]);
      if (kind == Param::kContextInOut) {
        Check(handle != nullptr, RPC_X_NULL_REF_POINTER);
        handle = *static_cast<void**>(handle);
      }
      held.context = HoldClientContext(handle, &held.token);
      Check(held.context != nullptr, RPC_X_SS_IN_NULL_CONTEXT);
      held.index = i;
      travel = &held.context->association;
    }
  }
  Check(travel != nullptr, RPC_S_INVALID_BINDING);
  const std::shared_ptr<ClientAssociation>& association = *travel;

  // The request is built in the connection's own buffer: calls also run while
  // a program ends, after its thread's thread-local objects are gone.
  ClientConnection connection = AcquireConnection(association, *spec);
  OutMessage out(connection.request());
  OutMessage& w = out.w();
  w.Inline(&spec->uuid, sizeof(GUID));
  w.U16(spec->versionMajor);
  w.U16(spec->versionMinor);
  w.U32(opnum);

  int32_t capacities[kMaxParams] = {};
  for (int i = 0; i < proc.count; ++i) {
    const ParamDesc& param = proc.params[i];
    void* arg = args[i];
    switch (param.kind) {
      case Param::kBinding:
        break;
      case Param::kContextIn:
        w.Inline((i == held.index ? held.token : TokenOf(*static_cast<void* const*>(arg))).data(), sizeof(Token));
        break;
      case Param::kContextInOut:
        w.Inline((i == held.index ? held.token : TokenOf(**static_cast<void** const*>(arg))).data(), sizeof(Token));
        break;
      case Param::kInt32In:
        w.I32(*static_cast<const int32_t*>(arg));
        break;
      case Param::kInt32InOut:
        w.I32(InValue(proc, args, i));
        break;
      case Param::kInt32Out:
        Check(*static_cast<int32_t* const*>(arg) != nullptr, RPC_X_NULL_REF_POINTER);
        break;
      case Param::kStringIn: {
        const char* text = *static_cast<const char* const*>(arg);
        if (!text) {
          w.U32(0);
          break;
        }
        size_t length = std::strlen(text) + 1;
        Check(length <= kMaxBody, RPC_X_BAD_STUB_DATA);
        w.U32(static_cast<uint32_t>(length));
        out.Bytes(text, length);
        break;
      }
      case Param::kBytesIn: {
        int32_t size = InValue(proc, args, param.sizeParam);
        const uint8_t* data = *static_cast<const uint8_t* const*>(arg);
        Check(size >= 0 && static_cast<uint32_t>(size) <= kMaxBody, RPC_X_BAD_STUB_DATA);
        Check(size == 0 || data != nullptr, RPC_X_NULL_REF_POINTER);
        w.U32(static_cast<uint32_t>(size));
        out.Bytes(data, static_cast<size_t>(size));
        break;
      }
      case Param::kBytesOut:
      case Param::kBytesOutInPlace: {
        int32_t size = InValue(proc, args, param.sizeParam);
        Check(size >= 0 && static_cast<uint32_t>(size) <= kMaxBody, RPC_X_BAD_STUB_DATA);
        Check(size == 0 || *static_cast<uint8_t* const*>(arg) != nullptr, RPC_X_NULL_REF_POINTER);
        capacities[i] = size;
        break;
      }
      case Param::kVaryingArray: {
        int32_t count = InValue(proc, args, param.sizeParam);
        const ndr::VaryingBuffer* array = *static_cast<ndr::VaryingBuffer* const*>(arg);
        Check(count >= 0 && static_cast<uint32_t>(count) <= kMaxArrayElements, RPC_X_BAD_STUB_DATA);
        Check(count == 0 || array != nullptr, RPC_X_NULL_REF_POINTER);
        w.U32(static_cast<uint32_t>(count));
        for (int32_t k = 0; k < count; ++k) {
          const ndr::VaryingBuffer& element = array[k];
          Check(element.size >= 0 && element.length >= 0 && element.length <= element.size &&
                    static_cast<uint32_t>(element.size) <= kMaxBody,
                RPC_X_BAD_STUB_DATA);
          Check(element.data != nullptr || element.length == 0, RPC_X_NULL_REF_POINTER);
          w.I32(element.size);
          w.I32(element.length);
          w.U8(element.data != nullptr);
          if (element.data) out.Bytes(element.data, static_cast<size_t>(element.length));
        }
        break;
      }
      case Param::kAllocatedOut:
        Check(*static_cast<uint8_t** const*>(arg) != nullptr, RPC_X_NULL_REF_POINTER);
        break;
    }
  }
  Check(out.size() <= kMaxBody, RPC_X_BAD_STUB_DATA);

  if (!out.Send(connection.fd(), MessageType::kRequest, &connection.region())) {
    // Nothing reached the server: a pooled connection it had closed gets one
    // retry on a fresh connection, which the request moves to. The request
    // stays in the failed connection's buffer until it went.
    bool fresh = connection.fresh();
    connection.Discard();
    if (fresh) RpcRaiseException(RPC_S_SERVER_UNAVAILABLE);
    ClientConnection retry = AcquireConnection(association, *spec, true);
    if (!out.Send(retry.fd(), MessageType::kRequest, &retry.region())) {
      retry.Discard();
      RpcRaiseException(RPC_S_SERVER_UNAVAILABLE);
    }
    connection = std::move(retry);
  }
  CallStatistics& statistics = Statistics();
  ++statistics.callsOut;
  ++statistics.packetsOut;
  Header header;
  uint8_t* replyBody = nullptr;
  {
    auto sent = std::chrono::steady_clock::now();
    WaitPolicy wait(connection.ExpectedRoundTrip());
    Deadline deadline = platform::local::DeadlineAfter(CurrentSettings().callTimeout);
    // A reply that is not near is slept for at once, in the receive itself
    // (the connection's receive time-out is the call time-out).
    bool waited = wait.spin().count() != 0 || connection.reader().Buffered() ||
                  connection.reader().Wait(connection.replyFd());
    if (!waited && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = ETIMEDOUT;
    if (!waited || !connection.reader().Next(connection.replyFd(), header, replyBody, deadline, wait.spin())) {
      bool timedOut = errno == ETIMEDOUT;
      connection.Discard();
      RpcRaiseException(timedOut ? RPC_S_CALL_CANCELLED : RPC_S_CALL_FAILED);
    }
    connection.RecordRoundTrip(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent));
  }
  ++statistics.packetsIn;
  ReplyFiles files;
  files.count = connection.reader().TakeFiles(files.fds);
  // Files are lost only where a peer sent more than a reply carries, or this
  // process had no room for them: the caller would miss them silently.
  if (files.count < 0) RpcRaiseException(RPC_S_CALL_FAILED);
  if (header.type == static_cast<uint16_t>(MessageType::kFault) && header.length == 4) {
    int32_t status;
    std::memcpy(&status, replyBody, 4);
    RpcRaiseException(status ? status : RPC_S_CALL_FAILED);
  }
  if (header.type != static_cast<uint16_t>(MessageType::kResponse)) {
    connection.Discard();
    RpcRaiseException(RPC_S_PROTOCOL_ERROR);
  }

  // A malformed reply fails the call with RPC_X_BAD_STUB_DATA; nothing is ever
  // written beyond the buffers the caller gave.
  CallResult result{};
  try {
    const SharedRegion& region = connection.region();
    Reader r = Reader::ForMessage(header.flags, replyBody, header.length, region.data(), region.size());
    for (int i = 0; i < proc.count; ++i) {
      const ParamDesc& param = proc.params[i];
      void* arg = args[i];
      switch (param.kind) {
        case Param::kInt32InOut:
        case Param::kInt32Out:
          **static_cast<int32_t* const*>(arg) = r.I32();
          break;
        case Param::kBytesOut:
        case Param::kBytesOutInPlace: {
          uint32_t length = r.U32();
          if (length > static_cast<uint32_t>(capacities[i])) throw MalformedMessage{};
          if (length) std::memcpy(*static_cast<uint8_t* const*>(arg), r.Array(length), length);
          break;
        }
        case Param::kVaryingArray: {
          int32_t count = InValue(proc, args, param.sizeParam);
          ndr::VaryingBuffer* array = *static_cast<ndr::VaryingBuffer* const*>(arg);
          for (int32_t k = 0; k < count; ++k) {
            int32_t size = r.I32();
            int32_t length = r.I32();
            if (length < 0 || length > array[k].size || (length > 0 && !array[k].data)) throw MalformedMessage{};
            if (length) std::memcpy(array[k].data, r.Array(static_cast<size_t>(length)), static_cast<size_t>(length));
            array[k].size = size;
            array[k].length = length;
          }
          break;
        }
        case Param::kAllocatedOut: {
          uint8_t** place = *static_cast<uint8_t** const*>(arg);
          *place = nullptr;
          if (r.U8()) {
            uint32_t length = r.U32();
            int32_t announced = **static_cast<int32_t* const*>(args[param.sizeParam]);
            if (length > kMaxBody || static_cast<int64_t>(length) != announced) throw MalformedMessage{};
            const uint8_t* data = r.Array(length);
            *place = static_cast<uint8_t*>(MIDL_user_allocate(length));
            std::memcpy(*place, data, length);
          }
          break;
        }
        case Param::kContextInOut: {
          Token token;
          std::memcpy(token.data(), r.Take(token.size()), token.size());
          void** place = *static_cast<void** const*>(arg);
          if (IsNull(token)) {
            DestroyClientContext(*place);
            *place = nullptr;
          } else {
            WithHandle<ClientContext>(*place, HandleKind::kClientContext,
                                      [&](ClientContext& context) { context.token = token; });
          }
          break;
        }
        default:
          break;
      }
    }
    if (proc.result == ndr::Result::kInt32) {
      result.i32 = r.I32();
    } else {
      Token token;
      std::memcpy(token.data(), r.Take(token.size()), token.size());
      if (!IsNull(token)) {
        auto* context = new ClientContext;
        context->kind = HandleKind::kClientContext;
        context->association = association;
        context->token = token;
        RegisterHandle(context);
        result.context = context;
      }
    }
    if (!r.done()) throw MalformedMessage{};
  } catch (const MalformedMessage&) {
    connection.Discard();
    RpcRaiseException(RPC_X_BAD_STUB_DATA);
  }
  // The call began by closing the files held before, so only new ones are kept.
  if (files.count > 0) KeepReplyFiles(files.fds, files.count);
  files.count = 0;
  return result;
}

namespace trovix::rpc {

namespace {

// Zeroed blocks from calloc: a large capacity costs nothing until it is written.
struct FreeBlock {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Block = std::unique_ptr<uint8_t[], FreeBlock>;

Block ZeroedBlock(size_t size) {
  auto* p = static_cast<uint8_t*>(std::calloc(size + 1, 1));
  if (!p) RpcRaiseException(RPC_S_OUT_OF_MEMORY);
  return Block(p);
}

// Bytes the client can still change, copied before anything looks at them.
const uint8_t* PrivateCopy(Block& block, const uint8_t* data, size_t size) {
  auto* p = static_cast<uint8_t*>(std::malloc(size + 1));
  if (!p) RpcRaiseException(RPC_S_OUT_OF_MEMORY);
  std::memcpy(p, data, size);
  p[size] = 0;
  block.reset(p);
  return p;
}

// Storage of a server call: the values behind the manager's pointers. A
// connection keeps one for its calls (one at a time), so that a call's arrays
// and small buffers cost no allocation; each call starts it afresh, and what
// the call allocated goes when it ends.
struct ServerStorage {
  int32_t ints[ndr::kMaxParams];
  void* pointers[ndr::kMaxParams];
  int32_t capacities[ndr::kMaxParams];
  uint8_t* outBytes[ndr::kMaxParams];  // a [out] byte array's buffer
  Block buffers[ndr::kMaxParams];
  std::vector<ndr::VaryingBuffer> arrays[ndr::kMaxParams];
  std::vector<Block> elementData;
  std::vector<std::pair<uint8_t*, int32_t>> elements[ndr::kMaxParams];  // our data and capacity per element
  std::shared_ptr<ContextEntry> contexts[ndr::kMaxParams];
  // Zeroed blocks of small sizes are cut from here; never moved while a call runs.
  static constexpr size_t kSmall = 4096;
  std::unique_ptr<uint8_t[]> small{new uint8_t[kSmall]};
  size_t smallUsed = 0;

  void Start() {
    std::memset(ints, 0, sizeof ints);
    std::memset(pointers, 0, sizeof pointers);
    std::memset(capacities, 0, sizeof capacities);
    std::memset(outBytes, 0, sizeof outBytes);
  }
  void End(int count) {
    for (int i = 0; i < count; ++i) {
      buffers[i].reset();
      arrays[i].clear();
      elements[i].clear();
      contexts[i].reset();
    }
    elementData.clear();
    smallUsed = 0;
  }
  // `size` zeroed bytes and one more, from the small blocks or else on their own in `owner`.
  uint8_t* Zeroed(size_t size, Block& owner) {
    size_t taken = (size + 16) & ~size_t{15};
    if (size < kSmall && taken <= kSmall - smallUsed) {
      uint8_t* p = small.get() + smallUsed;
      smallUsed += taken;
      std::memset(p, 0, size + 1);
      return p;
    }
    owner = ZeroedBlock(size);
    return owner.get();
  }
};

void Require(bool condition) {
  if (!condition) throw MalformedMessage{};
}

}  // namespace

RPC_STATUS ServerInvoke(const ndr::InterfaceSpec& spec, const void* epv, uint32_t opnum, Reader& in,
                        ServerCall& call, std::vector<uint8_t>& reply, int fd,
                        const std::function<void()>& beforeReply) {
  const ndr::ProcDesc& proc = spec.procs[opnum];
  ndr::ServerFrame frame{};
  if (!call.storage) call.storage = std::make_shared<ServerStorage>();
  auto* storage = static_cast<ServerStorage*>(call.storage.get());
  storage->Start();
  struct EndStorage {
    ServerStorage* storage;
    int count;
    ~EndStorage() { storage->End(count); }
  } endStorage{storage, proc.count};
  ServerBinding binding;
  binding.kind = HandleKind::kServerBinding;
  binding.call = &call;
  bool bindingRegistered = false;
  RPC_STATUS contextFault = RPC_S_OK;

  // The out array written in the region (-1: none), and whether an earlier
  // parameter may already put a large array into the reply.
  int inRegion = -1;
  bool replyLargeSeen = false;
  try {
    size_t totalAllocated = 0;
    auto allocate = [&](int64_t size) {
      Require(size >= 0 && static_cast<uint64_t>(size) <= kMaxBody);
      totalAllocated += static_cast<size_t>(size);
      Require(totalAllocated <= kMaxBody);
    };
    for (int i = 0; i < proc.count; ++i) {
      const ndr::ParamDesc& param = proc.params[i];
      ndr::ServerFrame::Slot& slot = frame.args[i];
      switch (param.kind) {
        case Param::kBinding:
          slot.binding = &binding;
          if (!bindingRegistered) RegisterHandle(&binding);
          bindingRegistered = true;
          break;
        case Param::kContextIn:
        case Param::kContextInOut: {
          Token token;
          std::memcpy(token.data(), in.Take(token.size()), token.size());
          if (IsNull(token)) {
            if (param.kind == Param::kContextIn && contextFault == RPC_S_OK) contextFault = RPC_X_SS_IN_NULL_CONTEXT;
            storage->pointers[i] = nullptr;
          } else {
            // The context itself is read once the call holds the handle (below).
            // An entry is in the server's table exactly until it is closed.
            std::shared_ptr<ContextEntry> entry = call.lastContext;
            if (!entry || entry->token != token || entry->closed.load()) entry = ContextLookup(token);
            if (entry) call.lastContext = entry;
            if (!entry || entry->association != call.association) {
              if (contextFault == RPC_S_OK) contextFault = RPC_X_SS_CONTEXT_MISMATCH;
            } else {
              storage->contexts[i] = entry;
            }
          }
          if (param.kind == Param::kContextInOut) slot.pcontext = &storage->pointers[i];
          break;
        }
        case Param::kInt32In:
          slot.i32 = storage->ints[i] = in.I32();
          break;
        case Param::kInt32InOut:
          storage->ints[i] = in.I32();
          slot.pi32 = &storage->ints[i];
          break;
        case Param::kInt32Out:
          slot.pi32 = &storage->ints[i];
          break;
        case Param::kStringIn: {
          uint32_t length = in.U32();
          if (length == 0) {
            slot.str = nullptr;
            break;
          }
          const uint8_t* text = in.Array(length);
          if (in.InRegion(text)) text = PrivateCopy(storage->buffers[i], text, length);
          Require(text[length - 1] == 0);
          slot.str = reinterpret_cast<char*>(const_cast<uint8_t*>(text));
          break;
        }
        case Param::kBytesIn: {
          uint32_t length = in.U32();
          Require(storage->ints[param.sizeParam] >= 0 &&
                  length == static_cast<uint32_t>(storage->ints[param.sizeParam]));
          // The manager may write into its input: it gets a private copy when the
          // message buffer would be too small to hold even one byte.
          const uint8_t* data = in.Array(length);
          if (in.InRegion(data)) data = PrivateCopy(storage->buffers[i], data, length);
          slot.bytes = const_cast<uint8_t*>(length ? data : reinterpret_cast<const uint8_t*>(""));
          if (!length) slot.bytes = storage->Zeroed(0, storage->buffers[i]);
          break;
        }
        case Param::kBytesOut:
        case Param::kBytesOutInPlace: {
          int32_t capacity = storage->ints[param.sizeParam];
          allocate(capacity);
          storage->capacities[i] = capacity;
          // The first large array of the reply may be written where the reply
          // sends it from: the front of the connection's region.
          if (param.kind == Param::kBytesOutInPlace && !replyLargeSeen &&
              capacity >= static_cast<int32_t>(kLargeArray) && call.region &&
              static_cast<size_t>(capacity) <= call.region->size()) {
            inRegion = i;
          } else {
            slot.bytes = storage->outBytes[i] = storage->Zeroed(static_cast<size_t>(capacity), storage->buffers[i]);
          }
          replyLargeSeen |= capacity >= static_cast<int32_t>(kLargeArray);
          break;
        }
        case Param::kVaryingArray: {
          replyLargeSeen = true;
          uint32_t count = in.U32();
          Require(count <= kMaxArrayElements && storage->ints[param.sizeParam] >= 0 &&
                  count == static_cast<uint32_t>(storage->ints[param.sizeParam]));
          auto& array = storage->arrays[i];
          array.resize(count ? count : 1);
          storage->elements[i].assign(count, {nullptr, 0});
          for (uint32_t k = 0; k < count; ++k) {
            int32_t size = in.I32();
            int32_t length = in.I32();
            uint8_t present = in.U8();
            Require(present <= 1 && length >= 0 && length <= size);
            Require(present || length == 0);
            array[k] = {size, 0, nullptr};
            if (present) {
              allocate(size);
              Block own;
              uint8_t* data = storage->Zeroed(static_cast<size_t>(size), own);
              if (own) storage->elementData.push_back(std::move(own));
              if (length) std::memcpy(data, in.Array(static_cast<size_t>(length)), static_cast<size_t>(length));
              array[k].data = data;
              storage->elements[i][k] = {data, size};
            }
            array[k].length = length;
          }
          slot.array = count ? array.data() : nullptr;
          break;
        }
        case Param::kAllocatedOut:
          replyLargeSeen = true;
          storage->pointers[i] = nullptr;
          slot.pbytes = reinterpret_cast<uint8_t**>(&storage->pointers[i]);
          break;
      }
    }
    Require(in.done());
    // Only now: until every input is read, the region holds the request's
    // arrays. Not zeroed: what it holds the caller has seen already.
    if (inRegion >= 0) frame.args[inRegion].bytes = call.region->data();
  } catch (const MalformedMessage&) {
    if (bindingRegistered) UnregisterHandle(&binding);
    return RPC_X_BAD_STUB_DATA;
  } catch (const RpcException& e) {
    if (bindingRegistered) UnregisterHandle(&binding);
    return e.code;
  }
  if (contextFault != RPC_S_OK) {
    if (bindingRegistered) UnregisterHandle(&binding);
    return contextFault;
  }

  // Calls on one context handle wait for each other unless the server said
  // otherwise; each takes the handles in address order. Only then is the
  // context read: a handle closed meanwhile is refused, and the context the
  // manager leaves is stored before the next call on the handle may run.
  std::vector<std::unique_lock<std::mutex>> serialized;
  if (ContextsSerialized()) {
    std::vector<ContextEntry*> order;
    for (auto& entry : storage->contexts)
      if (entry) order.push_back(entry.get());
    std::sort(order.begin(), order.end());
    order.erase(std::unique(order.begin(), order.end()), order.end());
    for (ContextEntry* entry : order) serialized.emplace_back(entry->serialize);
  }
  for (int i = 0; i < proc.count; ++i) {
    auto& entry = storage->contexts[i];
    if (!entry) continue;
    if (entry->closed.load()) contextFault = RPC_X_SS_CONTEXT_MISMATCH;
    storage->pointers[i] = entry->context.load();
    if (proc.params[i].kind == Param::kContextIn) frame.args[i].context = storage->pointers[i];
  }
  if (contextFault != RPC_S_OK) {
    if (bindingRegistered) UnregisterHandle(&binding);
    return contextFault;
  }

  RPC_STATUS fault = RPC_S_OK;
  // Whatever the manager attached is closed once the reply went, or did not.
  struct CloseAttached {
    ServerCall& call;
    ~CloseAttached() { CloseReplyFiles(call); }
  } closeAttached{call};
  SetCurrentServerCall(&call);
  try {
    spec.thunks[opnum](epv, frame);
  } catch (...) {
    fault = ::trovix::rpc::CurrentExceptionCode();
    if (fault == RPC_S_OK) fault = RPC_S_CALL_FAILED;
  }
  if (call.impersonating) RpcRevertToSelf();  // a manager that forgot to revert
  CallNotificationsEnd(&call);
  SetCurrentServerCall(nullptr);
  if (bindingRegistered) UnregisterHandle(&binding);

  // Out parameters; the context changes the manager made take effect even when
  // its other results cannot be sent.
  for (int i = 0; i < proc.count; ++i) {
    if (proc.params[i].kind != Param::kContextInOut) continue;
    void* now = storage->pointers[i];
    auto& entry = storage->contexts[i];
    if (entry && !now) {
      ContextClose(entry);
      entry.reset();
    } else if (entry) {
      if (!entry->closed.load()) entry->context = now;
    } else if (now) {
      entry = ContextCreate(call.association, now, spec.rundown);
    }
  }
  serialized.clear();
  std::shared_ptr<ContextEntry> created;
  if (proc.result == ndr::Result::kContext && frame.resultContext && fault == RPC_S_OK)
    created = ContextCreate(call.association, frame.resultContext, spec.rundown);
  if (fault != RPC_S_OK) {
    for (int i = 0; i < proc.count; ++i)
      if (proc.params[i].kind == Param::kAllocatedOut) MIDL_user_free(storage->pointers[i]);
    return fault;
  }

  OutMessage out(reply);
  OutMessage& w = out.w();
  for (int i = 0; i < proc.count; ++i) {
    const ndr::ParamDesc& param = proc.params[i];
    switch (param.kind) {
      case Param::kInt32InOut:
      case Param::kInt32Out:
        w.I32(storage->ints[i]);
        break;
      case Param::kBytesOut:
      case Param::kBytesOutInPlace: {
        // The count the manager reports travels as it is; the bytes never exceed the buffer.
        int32_t count = storage->ints[param.sizeParam];
        uint32_t length = count < 0 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(count),
                                                             static_cast<uint32_t>(storage->capacities[i]));
        w.U32(length);
        out.Bytes(i == inRegion ? call.region->data() : storage->outBytes[i], length);
        break;
      }
      case Param::kVaryingArray: {
        uint32_t count = static_cast<uint32_t>(storage->ints[param.sizeParam]);
        for (uint32_t k = 0; k < count; ++k) {
          // The bytes come from our own block and never exceed its capacity,
          // whatever the manager wrote into the element.
          const auto& element = storage->arrays[i][k];
          auto [data, capacity] = storage->elements[i][k];
          int32_t length = data ? std::clamp(element.length, 0, capacity) : 0;
          w.I32(element.size);
          w.I32(length);
          if (length) out.Bytes(data, static_cast<size_t>(length));
        }
        break;
      }
      case Param::kAllocatedOut: {
        uint8_t* block = static_cast<uint8_t*>(storage->pointers[i]);
        int32_t size = storage->ints[param.sizeParam];
        if (block && size >= 0 && static_cast<uint32_t>(size) <= kMaxBody) {
          w.U8(1);
          w.U32(static_cast<uint32_t>(size));
          out.Bytes(block, static_cast<size_t>(size));
        } else {
          w.U8(0);
        }
        break;
      }
      case Param::kContextInOut: {
        Token token = storage->contexts[i] ? storage->contexts[i]->token : Token{};
        w.Inline(token.data(), token.size());
        break;
      }
      default:
        break;
    }
  }
  if (proc.result == ndr::Result::kInt32) {
    w.I32(frame.resultInt);
  } else {
    Token token = created ? created->token : Token{};
    w.Inline(token.data(), token.size());
  }
  RPC_STATUS status = out.size() <= kMaxBody ? RPC_S_OK : RPC_X_BAD_STUB_DATA;
  // Only a Unix socket carries descriptors; elsewhere they are closed unsent.
  int files = call.protseq == kLocal ? call.replyFileCount : 0;
  if (beforeReply) beforeReply();
  if (fd >= 0 && status == RPC_S_OK &&
      out.Send(fd, MessageType::kResponse, call.region, call.replyFiles, files) == SendResult::kFilesRefused)
    status = RPC_S_OUT_OF_RESOURCES;  // nothing went: the fault goes instead
  for (int i = 0; i < proc.count; ++i)
    if (proc.params[i].kind == Param::kAllocatedOut) MIDL_user_free(storage->pointers[i]);
  return status;
}

}  // namespace trovix::rpc
