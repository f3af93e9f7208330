// Server bindings: one per server name, made over the local transport or the
// enabled network transports, each with its client id.
#include <platform/registry.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

#include "zavio32_internal.h"

namespace zavio32 {
namespace {

// Transport numbers index both the RPC protseq list and the display names here, so the two counts
// must agree or the loops below would run past one of the tables.
static_assert(kTransportCount == trovix::rpc::kProtseqCount);
constexpr const auto& kProtseqs = trovix::rpc::kProtseqNames;
const char kClientKey[] = "Software\\Veltrane Laboratories\\Trovix\\Client";
const char kLocalEndpoint[] = "UlonLink";
const char kPipeEndpoint[] = "\\pipe\\61ee6acc-6cec-4060-b5a2-0ba8aafe9068";
constexpr int kLocalTransport = 1;
constexpr int kPipeTransport = 2;
// Bit n of a transport mask stands for transport n. This one is 0x38, transports 3 to 5, the same
// range that MakeRemote tries one by one as its last resort.
constexpr uint32_t kAdvisedTransports = (1u << 3) | (1u << 4) | (1u << 5);

struct TBindingTable {
  // BindingAcquire holds this while it opens the kept handle. Being recursive, it lets the same
  // thread lock the table again during that open.
  std::recursive_timed_mutex mutex;
  // The table owns these pointers; BindingRelease deletes an entry when its last reference goes. A
  // stale entry stays until then, so an old and a new binding for one server can sit here
  // together.
  std::vector<TBinding*> bindings;
};
// Null until BindingTableCreate runs. Table() raises ZAV_E_DRIVER_ERROR before that, while
// BindingTableEmpty simply answers true.
TBindingTable* g_table = nullptr;

TBindingTable& Table() {
  if (!g_table) Raise(ZAV_E_DRIVER_ERROR);
  return *g_table;
}

RPC_CSTR Text(const char* text) { return reinterpret_cast<RPC_CSTR>(const_cast<char*>(text)); }

// Composes a string binding and turns it into a handle that the caller must free with
// RpcBindingFree. Neither step contacts the server, so RPC_S_OK does not mean that anyone is
// listening; that is why callers follow up with a real call.
RPC_STATUS BindingMake(const char* protseq, const char* address, const char* endpoint, RPC_BINDING_HANDLE* handle) {
  RPC_CSTR text = nullptr;
  RPC_STATUS status = RpcStringBindingComposeA(nullptr, Text(protseq), Text(address), Text(endpoint), nullptr, &text);
  if (status != RPC_S_OK) return status;
  status = RpcBindingFromStringBindingA(text, handle);
  RpcStringFreeA(&text);
  return status;
}

// The Transport value of a server's key: false when missing.
bool ServerTransportRead(const char* server, char* value) {
  std::string path = std::string(kClientKey) + "\\Servers\\" + server;
  HKEY key = nullptr;
  // KEY_WOW64_64KEY makes a 32-bit process read the 64-bit registry view instead of its redirected
  // one.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return false;
  bool found = false;
  for (DWORD index = 0; index < 16 && !found; ++index) {
    char name[24];
    char data[24] = {};
    DWORD nameSize = sizeof name;
    // One byte is held back for the terminator, since registry strings need not be stored with
    // one.
    DWORD dataSize = sizeof data - 1;
    if (RegEnumValueA(key, index, name, &nameSize, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &dataSize) !=
        ERROR_SUCCESS)
      break;
    if (strcasecmp(name, "Transport") == 0) {
      data[std::min<DWORD>(dataSize, sizeof data - 1)] = '\0';
      // data holds at most 23 characters and a terminator, so the caller's buffer needs 24 bytes.
      std::strcpy(value, data);
      found = true;
    }
  }
  RegCloseKey(key);
  return found;
}

}  // namespace

// Index 0 and everything out of range, including the -1 of a stale binding, gives "Unknown".
const char* TransportDisplayName(int index) {
  static const char* const kDisplayNames[kTransportCount] = {
      "Unknown",          "Local Communications", "Named Pipes",      "TCP/IP",           "SPX",
      "NetBIOS over NetBEUI", "NetBIOS over TCP/IP", "NetBIOS over IPX", "Datagram IP",   "IPX",
      "Banyan Vines SPP", "Appletalk DSP",        "DECnet"};
  return index >= 1 && index < kTransportCount ? kDisplayNames[index] : "Unknown";
}

const char* TransportName(int index) { return index >= 0 && index < kTransportCount ? kProtseqs[index] : nullptr; }

// Ignores case and returns -1 for null or an unknown name. It can also return 0, so callers that
// need a usable transport test for 1 or more.
int TransportIndex(const char* protseq) {
  for (int i = 0; i < kTransportCount; ++i)
    if (protseq && strcasecmp(protseq, kProtseqs[i]) == 0) return i;
  return -1;
}

// Fills *valid with the transports the RPC runtime supports on this machine and returns the same
// mask less those the registry says to ignore. With valid at 0x3E and transport 4 ignored, the
// result is 0x2E. Without the registry key both masks are equal.
uint32_t TransportMasksCompute(uint32_t* valid) {
  uint32_t mask = 0;
  for (int i = 1; i < kTransportCount; ++i)
    if (RpcNetworkIsProtseqValidA(Text(kProtseqs[i])) == RPC_S_OK) mask |= 1u << i;
  *valid = mask;
  uint32_t enabled = mask;
  std::string path = std::string(kClientKey) + "\\Transports To Ignore";
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
    for (DWORD index = 0;; ++index) {
      char name[256];
      DWORD nameSize = sizeof name;
      DWORD type = 0;
      DWORD data = 0;
      DWORD dataSize = sizeof data;
      LSTATUS status =
          RegEnumValueA(key, index, name, &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(&data), &dataSize);
      // Data larger than a DWORD cannot be a flag, so that value is skipped and the enumeration
      // goes on. Other failures, the end of the list among them, leave the loop.
      if (status == ERROR_MORE_DATA) continue;
      if (status != ERROR_SUCCESS) break;
      int transport = TransportIndex(name);
      // A value of zero leaves its transport enabled. Testing for 1 or more also keeps the -1 of
      // an unknown name out of the shift.
      if (type == REG_DWORD && data != 0 && transport >= 1) enabled &= ~(1u << transport);
    }
    RegCloseKey(key);
  }
  return enabled;
}

// The services must exist before either Make call, because ClientIdAsk goes through them. When a
// Make call raises, the destructor does not run, so those methods free their RPC handles
// themselves before raising.
TBinding::TBinding(const char* serverName) {
  std::strncpy(name, serverName, sizeof name - 1);
  new (services.bytes) TClientServices();
  if (LocalNameTest(name))
    MakeLocal();
  else
    MakeRemote();
}

TBinding::~TBinding() {
  // The kept handle is dropped here without being closed; closing it is the job of BindingForget.
  transport = -1;
  keptServerHandle = nullptr;
  if (rpc) RpcBindingFree(&rpc);
}

// The first call that really reaches the server, and so the test of whether a fresh handle works.
// Zero means success and id is filled; callers raise other results as error codes.
int32_t TBinding::ClientIdAsk(RPC_BINDING_HANDLE handle, int32_t* id) {
  int32_t outputSize = 0;
  return Services()->SysCall(handle, KOVEX_SYS_CLIENT_ID, KOVEX_CLIENT_VERSION, KOVEX_CLIENT_ARGUMENT, 0, nullptr, id,
                             &outputSize, nullptr);
}

void TBinding::MakeLocal() {
  RPC_STATUS status = BindingMake(kProtseqs[kLocalTransport], nullptr, kLocalEndpoint, &rpc);
  if (status != RPC_S_OK) Raise(status);
  int32_t id = 0;
  int32_t result = ClientIdAsk(rpc, &id);
  if (result != 0) {
    RpcBindingFree(&rpc);
    Raise(static_cast<DWORD>(result));
  }
  clientId = id;
  transport = kLocalTransport;
}

// Settles on a transport in one of three ways: the one configured for the server, the one the
// server advises when asked over named pipes, or the first of transports 3 to 5 that answers. rpc,
// clientId and transport are set together, and just after a client id has been obtained.
void TBinding::MakeRemote() {
  const char* server = name + 2;
  // At most 15 characters pass, the limit of a NetBIOS computer name.
  if (std::strlen(server) >= 16) {
    ErrorInsertsSet(1, server);
    Raise(ZAV_E_NETBIOS_NAME_LONG);
  }
  const uint32_t enabled = Library().enabledTransports;
  char value[24] = {};
  // A missing value and "*" both leave the choice to the code below.
  bool automatic = !ServerTransportRead(server, value) || std::strcmp(value, "*") == 0;
  int chosen = kPipeTransport;
  if (!automatic) {
    chosen = TransportIndex(value);
    // Refuses unknown names (-1), index 0 and the local transport, which cannot reach another
    // machine.
    if (chosen <= kLocalTransport) Raise(ZAV_E_TRANSPORT_INVALID);
    // Tested against the valid mask, not the enabled one, so a transport configured for this
    // server works even when it is on the ignore list.
    if (!(Library().validTransports & (1u << chosen))) Raise(ZAV_E_TRANSPORT_UNSUPPORTED);
  }
  RPC_BINDING_HANDLE first = nullptr;
  RPC_STATUS status =
      BindingMake(kProtseqs[chosen], server, chosen == kPipeTransport ? kPipeEndpoint : "", &first);
  if (status != RPC_S_OK) Raise(status);
  int32_t id = 0;
  // With a configured transport, or no advised transport enabled, there is nothing to ask the
  // server: this handle must work. Named pipes get a second try on the empty endpoint, and the
  // error raised is that of the last attempt.
  if (!automatic || !(enabled & kAdvisedTransports)) {
    int32_t result = ClientIdAsk(first, &id);
    if (result == 0) {
      rpc = first;
      clientId = id;
      transport = chosen;
      return;
    }
    RpcBindingFree(&first);
    if (chosen == kPipeTransport) {
      status = BindingMake(kProtseqs[kPipeTransport], server, "", &first);
      if (status != RPC_S_OK) Raise(status);
      result = ClientIdAsk(first, &id);
      if (result == 0) {
        rpc = first;
        clientId = id;
        transport = kPipeTransport;
        return;
      }
      RpcBindingFree(&first);
    }
    Raise(static_cast<DWORD>(result));
  }
  // Ask the server which network transport to use, over named pipes.
  char advice[256] = {};
  int32_t adviceSize = sizeof advice;
  int32_t ignored = 0;
  // Sends the transports this client can use; the reply is a complete string binding, not a
  // transport number.
  int32_t result = Services()->SysCall(first, KOVEX_SYS_TRANSPORT, static_cast<int32_t>(enabled & kAdvisedTransports),
                                       0, 0, nullptr, &ignored, &adviceSize, reinterpret_cast<uint8_t*>(advice));
  if (result != 0) {
    RpcBindingFree(&first);
    if (BindingMake(kProtseqs[kPipeTransport], server, "", &first) == RPC_S_OK) {
      // The size is both input and output, so it is set again before the second call.
      adviceSize = sizeof advice;
      result = Services()->SysCall(first, KOVEX_SYS_TRANSPORT, static_cast<int32_t>(enabled & kAdvisedTransports),
                                   0, 0, nullptr, &ignored, &adviceSize, reinterpret_cast<uint8_t*>(advice));
    } else {
      first = nullptr;
      result = -1;
    }
  }
  if (result == 0 && first) {
    advice[sizeof advice - 1] = '\0';
    RPC_BINDING_HANDLE advised = nullptr;
    if (RpcBindingFromStringBindingA(Text(advice), &advised) == RPC_S_OK) {
      // The advised handle must prove itself before the pipe handle is freed, because the pipe
      // remains the fallback if the advice does not work.
      if (ClientIdAsk(advised, &id) == 0) {
        RpcBindingFree(&first);
        RPC_CSTR protseq = nullptr;
        int index = -1;
        // The transport number is recovered from the protseq in the advice. One that
        // TransportIndex does not know is recorded as named pipes.
        if (RpcStringBindingParseA(Text(advice), nullptr, &protseq, nullptr, nullptr, nullptr) == RPC_S_OK) {
          index = TransportIndex(reinterpret_cast<char*>(protseq));
          RpcStringFreeA(&protseq);
        }
        rpc = advised;
        clientId = id;
        transport = index >= 0 ? index : kPipeTransport;
        return;
      }
      RpcBindingFree(&advised);
    }
    // The advice was unusable, but this pipe handle has just carried a call, so it is used
    // instead. If it fails now, its error is raised without trying the other transports.
    result = ClientIdAsk(first, &id);
    if (result == 0) {
      rpc = first;
      clientId = id;
      transport = kPipeTransport;
      return;
    }
    RpcBindingFree(&first);
    Raise(static_cast<DWORD>(result));
  }
  if (first) RpcBindingFree(&first);
  // The -1 set above does not reach the caller: at least one of transports 3 to 5 is enabled on
  // this path, and each failed candidate overwrites last.
  DWORD last = static_cast<DWORD>(result);
  for (int candidate = 3; candidate <= 5; ++candidate) {
    if (!(enabled & (1u << candidate))) continue;
    RPC_BINDING_HANDLE handle = nullptr;
    status = BindingMake(kProtseqs[candidate], server, "", &handle);
    if (status != RPC_S_OK) {
      last = status;
      continue;
    }
    result = ClientIdAsk(handle, &id);
    if (result == 0) {
      rpc = handle;
      clientId = id;
      transport = candidate;
      return;
    }
    last = static_cast<DWORD>(result);
    RpcBindingFree(&handle);
  }
  Raise(last);
}

void BindingTableCreate() { g_table = new TBindingTable; }

bool BindingTableEmpty() {
  if (!g_table) return true;
  TTableLock lock(g_table->mutex);
  return g_table->bindings.empty();
}

// Returns the live binding for the name with one more reference, which the caller gives back
// through BindingRelease.
TBinding* BindingAcquire(const char* serverName) {
  TBindingTable& table = Table();
  auto find = [&]() -> TBinding* {
    for (TBinding* binding : table.bindings)
      if (!binding->Stale() && std::strcmp(binding->name, serverName) == 0) return binding;
    return nullptr;
  };
  TTableLock lock(table.mutex);
  TBinding* binding = find();
  if (!binding) {
    // Making a binding waits on the server, so the table is unlocked meanwhile and other threads
    // can go on using their bindings.
    lock.Unlock();
    std::unique_ptr<TBinding> made;
    DWORD failure = 0;
    try {
      made = std::make_unique<TBinding>(serverName);
    } catch (const TXBase& exception) {
      // The failure is kept, not raised at once, since another thread may have made the same
      // binding in the meantime.
      failure = exception.Code() ? exception.Code() : ZAV_E_DRIVER_ERROR;
    } catch (const std::bad_alloc&) {
      failure = ZAV_E_OUT_OF_MEMORY;
    }
    lock.Lock();
    // A binding that another thread added during the unlocked stretch wins; the one made here is
    // then destroyed when made goes out of scope.
    binding = find();
    if (!binding) {
      if (!made) Raise(failure);
      binding = made.release();
      table.bindings.push_back(binding);
    }
  }
  // The count rises before the open, so if the open acquires this binding again it sees 2 and does
  // not enter this branch a second time.
  if (++binding->references == 1 && !LocalNameTest(binding->name)) {
    void* kept = HandleOpenResolved(binding->name, kOpenControl);
    if (!kept) {
      // The binding stays in the table with no references, so the next acquire brings the count to
      // 1 and tries the open again.
      --binding->references;
      Raise(GetLastError());
    }
    binding->keptServerHandle = kept;
  }
  return binding;
}

void BindingRelease(TBinding* binding) {
  if (!binding) return;
  TBindingTable& table = Table();
  TTableLock lock(table.mutex);
  // Tests the count before the decrement: from 2 it falls to 1 and the binding lives on, from 1 it
  // is removed and deleted.
  if (binding->references-- != 1) return;
  for (auto it = table.bindings.begin(); it != table.bindings.end(); ++it) {
    if (*it == binding) {
      table.bindings.erase(it);
      delete binding;
      return;
    }
  }
}

void BindingPin(TBinding* binding) {
  TTableLock lock(Table().mutex);
  // Pinning twice adds one reference in total. That extra reference keeps ordinary releases from
  // deleting the binding, and BindingForget passes over pinned entries.
  if (binding->pinned) return;
  binding->pinned = true;
  ++binding->references;
}

// Leaves the object and its references in place for those still holding it. Lookups skip a stale
// entry, so the next BindingAcquire makes a new one. Hold the table lock when calling this, as
// BindingStatusCheck does.
void BindingMarkStale(TBinding* binding) {
  binding->transport = -1;
  binding->keptServerHandle = nullptr;
}

bool BindingStatusCheck(TBinding* binding, int32_t status) {
  if (status == 0) return true;
  // Losing the server makes the binding stale; other errors are just recorded and the binding
  // stays in use.
  if (status == kRpcServerUnavailable && binding) {
    TTableLock lock(Table().mutex);
    BindingMarkStale(binding);
  }
  ErrorSet(static_cast<DWORD>(status));
  return false;
}

void BindingsForgetKeptHandles() {
  TBindingTable& table = Table();
  TTableLock lock(table.mutex);
  for (TBinding* binding : table.bindings) binding->keptServerHandle = nullptr;
}

// Tests with a temporary handle of its own and leaves the table alone. transport is used as an
// index unchecked, so it must be below kTransportCount. For a local name the local endpoint is the
// one asked.
bool ServerAnswersOver(const char* serverName, int transport) {
  const bool local = LocalNameTest(serverName);
  TClientServices services;
  auto ask = [&](const char* endpoint) {
    RPC_BINDING_HANDLE rpc = nullptr;
    if (BindingMake(kProtseqs[transport], local ? nullptr : serverName + 2, endpoint, &rpc) != RPC_S_OK) return false;
    int32_t id = 0, outputSize = 0;
    const int32_t status = services.SysCall(rpc, KOVEX_SYS_CLIENT_ID, KOVEX_CLIENT_VERSION, KOVEX_CLIENT_ARGUMENT, 0,
                                            nullptr, &id, &outputSize, nullptr);
    RpcBindingFree(&rpc);
    return status == 0;
  };
  if (local) return ask(kLocalEndpoint);
  if (ask(transport == kPipeTransport ? kPipeEndpoint : "")) return true;
  // A named-pipe server may listen on the empty endpoint instead.
  return transport == kPipeTransport && ask("");
}

TBindingProbe BindingProbe(const char* serverName, int transport) {
  TBindingTable& table = Table();
  TBinding* binding = nullptr;
  {
    TTableLock lock(table.mutex);
    for (TBinding* candidate : table.bindings)
      if (!candidate->Stale() && std::strcmp(candidate->name, serverName) == 0) {
        binding = candidate;
        break;
      }
    if (!binding) return TBindingProbe::kNone;
    // Transport 0 accepts a binding over whatever transport it uses.
    if (transport != 0 && binding->transport != transport) return TBindingProbe::kOtherTransport;
    ++binding->references;  // held through the open, outside the table lock
  }
  char empty[1] = "";
  int32_t status = 0;
  KOVEX_CONTEXT_HANDLE context = binding->Services()->Open(binding->rpc, binding->clientId, empty,
                                                          static_cast<int32_t>(kOpenControl), &status);
  const bool answered = context != nullptr;
  if (answered)
    binding->Services()->Close(&context);
  else
    BindingStatusCheck(binding, status ? status : static_cast<int32_t>(ZAV_E_DRIVER_ERROR));
  BindingRelease(binding);
  return answered ? TBindingProbe::kAnswered : TBindingProbe::kFailed;
}

void BindingForget(const char* serverName) {
  void* kept = nullptr;
  {
    TBindingTable& table = Table();
    TTableLock lock(table.mutex);
    for (TBinding* binding : table.bindings) {
      // A count of 1 means that nobody but the kept handle still uses the binding.
      if (std::strcmp(binding->name, serverName) != 0 || binding->pinned || binding->references != 1) continue;
      kept = binding->keptServerHandle;
      // Cleared under the lock, so a second caller cannot pick up the same handle and close it
      // again.
      binding->keptServerHandle = nullptr;
      break;
    }
  }
  // The kept handle holds the last reference: its close ends the binding.
  if (kept) HandleCloseEx(kept, true);
}

std::vector<std::string> BindingNames() {
  TBindingTable& table = Table();
  TTableLock lock(table.mutex);
  // Names are copied, so the list stays valid after the lock is released and bindings go away.
  std::vector<std::string> names;
  for (TBinding* binding : table.bindings)
    if (!binding->Stale()) names.emplace_back(binding->name);
  return names;
}

void BindingsNotifyShutdown() {
  TBindingTable& table = Table();
  TTableLock lock(table.mutex);
  for (TBinding* binding : table.bindings) {
    int32_t result = 0;
    int32_t outputSize = 0;
    // The status is ignored so that one unreachable server does not keep the others from being
    // told.
    binding->Services()->SysCall(binding->rpc, KOVEX_SYS_WAKE_CLIENT, binding->clientId, 0, 0, nullptr, &result,
                                 &outputSize, nullptr);
  }
}

}  // namespace zavio32
