// Protocol sequences, names and paths, context tokens, the handle registry,
// memory routines, exceptions and string bindings.
#include "runtime.h"

#include <platform/kernel.h>
#include <platform/random.h>
#include <platform/root.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace trovix::rpc {

namespace {

// A cache line each: threads using handles of different parts share none.
struct alignas(64) RegistryPart {
  std::mutex mutex;
  std::unordered_set<HandleBase*> handles;
};

RegistryPart& PartOf(const void* handle) {
  // Every call takes the part of its handle: more parts than the threads that
  // usually call at once, so that few of them share one.
  constexpr unsigned kPartBits = 6;
  static auto* parts = new RegistryPart[size_t{1} << kPartBits];
  // A multiplicative hash: handles differ in low bits (heap blocks) or in high
  // ones only (a server call's binding, at one place of each thread's stack).
  return parts[(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)) * 0x9E3779B97F4A7C15ull) >>
               (64 - kPartBits)];
}

char* Duplicate(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

namespace {
constexpr size_t kStatisticsShards = 32;
CallStatistics* StatisticsShards() {
  static auto* shards = new CallStatistics[kStatisticsShards];
  return shards;
}
}  // namespace

CallStatistics& Statistics() {
  static std::atomic<size_t> next{0};
  // Plain data: calls also run after a thread's thread-local objects are gone.
  thread_local size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kStatisticsShards;
  return StatisticsShards()[shard];
}

CallTotals StatisticsTotals() {
  CallTotals totals;
  CallStatistics* shards = StatisticsShards();
  for (size_t i = 0; i < kStatisticsShards; ++i) {
    totals.callsIn += shards[i].callsIn.load(std::memory_order_relaxed);
    totals.callsOut += shards[i].callsOut.load(std::memory_order_relaxed);
    totals.packetsIn += shards[i].packetsIn.load(std::memory_order_relaxed);
    totals.packetsOut += shards[i].packetsOut.load(std::memory_order_relaxed);
  }
  return totals;
}

int ProtseqIndex(const std::string& name) { return ProtseqNumber(name.c_str()); }

const char* ProtseqName(int index) { return (index >= 0 && index < kProtseqCount) ? kProtseqNames[index] : ""; }

RPC_STATUS ProtseqCheck(const std::string& name, int* index) {
  int i = ProtseqIndex(name);
  if (index) *index = i;
  if (i >= kLocal && i <= kTcp) return RPC_S_OK;
  if (i > kTcp) return RPC_S_PROTSEQ_NOT_SUPPORTED;
  return RPC_S_INVALID_RPC_PROTSEQ;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string ComputerName() {
  char name[MAX_COMPUTERNAME_LENGTH + 2] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) return "";
  return std::string(name, size);
}

std::string LocalEndpointPath(const std::string& endpoint) {
  if (endpoint.empty() || endpoint.size() > 64) return "";
  for (unsigned char c : endpoint) {
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '$')) return "";
  }
  if (endpoint[0] == '.') return "";
  std::string path = (platform::RunFolder() / ("lrpc." + endpoint)).string();
  return path.size() < 108 ? path : "";
}

std::string MapperFolder(const std::string& computer) {
  std::string upper = computer;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return (platform::RunFolder() / "rpcmap" / upper).string();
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

// Tokens that could be guessed would let one client use another's handles, so a
// process without a random source ends rather than hand them out.
void RandomBytes(void* out, size_t size) {
  if (platform::RandomBytes(out, size)) return;
  std::fprintf(stderr, "rpc: no source of random bytes\n");
  std::abort();
}

Token NewToken() {
  Token token{};
  do {
    RandomBytes(token.data() + 4, token.size() - 4);
  } while (IsNull(token));
  return token;
}

std::mutex& HandleRegistryMutex(const void* handle) { return PartOf(handle).mutex; }

void RegisterHandle(HandleBase* handle) {
  RegistryPart& part = PartOf(handle);
  std::lock_guard lock(part.mutex);
  part.handles.insert(handle);
}

void UnregisterHandle(HandleBase* handle) {
  RegistryPart& part = PartOf(handle);
  std::lock_guard lock(part.mutex);
  part.handles.erase(handle);
}

HandleBase* LiveHandle(void* handle, HandleKind kind) {
  if (!handle) return nullptr;
  auto* base = static_cast<HandleBase*>(handle);
  if (!PartOf(handle).handles.count(base) || base->kind != kind) return nullptr;
  return base;
}

HandleBase* FindHandle(void* handle, HandleKind kind) {
  std::lock_guard lock(HandleRegistryMutex(handle));
  return LiveHandle(handle, kind);
}

bool TakeHandle(void* handle, HandleKind kind) {
  RegistryPart& part = PartOf(handle);
  std::lock_guard lock(part.mutex);
  HandleBase* base = LiveHandle(handle, kind);
  if (!base) return false;
  part.handles.erase(base);
  return true;
}

}  // namespace trovix::rpc

using namespace trovix::rpc;

void* MIDL_user_allocate(size_t size) {
  void* block = std::malloc(size ? size : 1);
  if (!block) RpcRaiseException(RPC_S_OUT_OF_RESOURCES);
  return block;
}

void MIDL_user_free(void* ptr) { std::free(ptr); }

void RpcRaiseException(RPC_STATUS exception) { throw RpcException{exception}; }

RPC_STATUS RpcNetworkIsProtseqValidA(RPC_CSTR Protseq) {
  if (!Protseq) return RPC_S_INVALID_RPC_PROTSEQ;
  return ProtseqCheck(reinterpret_cast<const char*>(Protseq), nullptr);
}

RPC_STATUS RpcStringBindingComposeA(RPC_CSTR ObjUuid, RPC_CSTR ProtSeq, RPC_CSTR NetworkAddr, RPC_CSTR Endpoint,
                                    RPC_CSTR Options, RPC_CSTR* StringBinding) {
  if (!StringBinding) return RPC_S_INVALID_ARG;
  auto text = [](RPC_CSTR s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); };
  std::string result;
  if (!text(ObjUuid).empty()) result += text(ObjUuid) + "@";
  result += text(ProtSeq) + ":" + text(NetworkAddr);
  std::string endpoint = text(Endpoint), options = text(Options);
  if (!endpoint.empty() || !options.empty()) {
    result += "[" + endpoint;
    if (!options.empty()) result += "," + options;
    result += "]";
  }
  *StringBinding = reinterpret_cast<RPC_CSTR>(Duplicate(result));
  return *StringBinding ? RPC_S_OK : RPC_S_OUT_OF_MEMORY;
}

namespace trovix::rpc {

// objuuid@protseq:address[endpoint,options]
bool ParseStringBinding(const std::string& text, std::string& uuid, std::string& protseq, std::string& address,
                        std::string& endpoint, std::string& options) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  size_t at = text.find('@');
  size_t start = 0;
  uuid.clear();
  if (at != std::string::npos && at < colon) {
    uuid = text.substr(0, at);
    start = at + 1;
  }
  protseq = text.substr(start, colon - start);
  if (protseq.empty()) return false;
  std::string rest = text.substr(colon + 1);
  size_t open = rest.find('[');
  endpoint.clear();
  options.clear();
  if (open == std::string::npos) {
    if (rest.find(']') != std::string::npos) return false;
    address = rest;
    return true;
  }
  if (rest.back() != ']' || rest.find(']') != rest.size() - 1 || rest.find('[', open + 1) != std::string::npos)
    return false;
  address = rest.substr(0, open);
  std::string inside = rest.substr(open + 1, rest.size() - open - 2);
  size_t comma = inside.find(',');
  endpoint = inside.substr(0, comma);
  if (comma != std::string::npos) options = inside.substr(comma + 1);
  return true;
}

}  // namespace trovix::rpc

RPC_STATUS RpcStringBindingParseA(RPC_CSTR StringBinding, RPC_CSTR* ObjUuid, RPC_CSTR* Protseq,
                                  RPC_CSTR* NetworkAddr, RPC_CSTR* Endpoint, RPC_CSTR* NetworkOptions) {
  if (!StringBinding) return RPC_S_INVALID_STRING_BINDING;
  std::string uuid, protseq, address, endpoint, options;
  if (!ParseStringBinding(reinterpret_cast<const char*>(StringBinding), uuid, protseq, address, endpoint, options))
    return RPC_S_INVALID_STRING_BINDING;
  RPC_CSTR* outs[] = {ObjUuid, Protseq, NetworkAddr, Endpoint, NetworkOptions};
  const std::string* values[] = {&uuid, &protseq, &address, &endpoint, &options};
  for (int i = 0; i < 5; ++i) {
    if (outs[i]) *outs[i] = reinterpret_cast<RPC_CSTR>(Duplicate(*values[i]));
  }
  return RPC_S_OK;
}

RPC_STATUS RpcStringFreeA(RPC_CSTR* String) {
  if (!String) return RPC_S_INVALID_ARG;
  std::free(*String);
  *String = nullptr;
  return RPC_S_OK;
}

RPC_STATUS RpcMgmtInqStats(RPC_BINDING_HANDLE Binding, RPC_STATS_VECTOR** Statistics) {
  if (!Statistics) return RPC_S_INVALID_ARG;
  *Statistics = nullptr;
  if (Binding) return RPC_S_CANNOT_SUPPORT;
  constexpr unsigned int kCount = 4;
  auto* vector = static_cast<RPC_STATS_VECTOR*>(
      std::malloc(sizeof(RPC_STATS_VECTOR) + (kCount - 1) * sizeof(ULONG)));
  if (!vector) return RPC_S_OUT_OF_MEMORY;
  const trovix::rpc::CallTotals counts = trovix::rpc::StatisticsTotals();
  vector->Count = kCount;
  vector->Stats[RPC_C_STATS_CALLS_IN] = counts.callsIn;
  vector->Stats[RPC_C_STATS_CALLS_OUT] = counts.callsOut;
  vector->Stats[RPC_C_STATS_PKTS_IN] = counts.packetsIn;
  vector->Stats[RPC_C_STATS_PKTS_OUT] = counts.packetsOut;
  *Statistics = vector;
  return RPC_S_OK;
}

RPC_STATUS RpcMgmtStatsVectorFree(RPC_STATS_VECTOR** StatsVector) {
  if (!StatsVector) return RPC_S_INVALID_ARG;
  std::free(*StatsVector);
  *StatsVector = nullptr;
  return RPC_S_OK;
}
