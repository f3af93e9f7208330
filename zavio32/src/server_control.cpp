// Services that concern whole servers: the control commands (with the wait
// for a restarted service and the local fallback when no server answers), the
// enumeration of the servers of the network, and the local server's state.
#include <zavio32.h>

#include <classlib/privilege.h>
#include <platform/network.h>
#include <platform/power.h>
#include <platform/services.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

#include "query_engine.h"
#include "zavio32_internal.h"

namespace zavio32 {
namespace {

constexpr int32_t kDefaultControlTimeoutMs = 60000;
constexpr int kRestartProbeMs = 60;
constexpr DWORD kBatchWaitMs = 300000;
constexpr int kBatchMax = 32;
constexpr DWORD kContainerBufferSize = 16384;
#ifdef TROVIX_PREVIOUS_GENERATION
constexpr char kServiceName[] = "UlonS";  // the local server a client of the previous build reports on
#else
constexpr char kServiceName[] = "TrovixService";
#endif

// The first word of a command, compared without regard to case.
bool FirstWordIs(const char* command, const char* word) {
  const size_t length = std::strlen(word);
  return strncasecmp(command, word, length) == 0 &&
         (command[length] == '\0' || command[length] == ' ' || command[length] == '\t' || command[length] == '[');
}

// A decimal option of the command, or the fallback when missing or unreadable.
int32_t NumberOption(const char* command, const char* name, int32_t fallback) {
  std::string copy = command;
  TOptionParser parser(copy.data());
  parser.Keyword();
  const char* value = parser.Find(name);
  if (!value || !*value) return fallback;
  char* end = nullptr;
  const long number = std::strtol(value, &end, 10);
  if (end == value || number < INT32_MIN || number > INT32_MAX) return fallback;
  return static_cast<int32_t>(number);
}

bool TextOptionIsTrue(const char* command, const char* name) {
  std::string copy = command;
  TOptionParser parser(copy.data());
  parser.Keyword();
  const char* value = parser.Find(name);
  return value && strcasecmp(value, "true") == 0;
}

// 0xE2000150 with the current error's text, cut to 255 characters, as %1.
void ControlFailureStore() {
  char text[1024];
  ZavLastErrorTextGetA(text, sizeof text);
  size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  text[std::min<size_t>(length, 255)] = '\0';
  ErrorInsertsSet(1, text);
  ErrorSet(ZAV_E_SERVER_CONTROL_FAILED);
}

bool ServerIsLocalName(const char* server) { return !server || LocalNameTest(server); }

// No server answers: a shutdown or restart of the computer through the system.
int32_t ControlFallback(const char* server, const char* command) {
  const bool reboot = FirstWordIs(command, "ServerReboot");
  if (!reboot && !FirstWordIs(command, "ServerShutdown")) {
    ControlFailureStore();
    return 0;
  }
  const bool local = ServerIsLocalName(server);
  if (!ShutdownPrivilegeEnable(local, local ? nullptr : server)) {
    ControlFailureStore();
    return 0;
  }
  const bool force = TextOptionIsTrue(command, "force");
  BOOL done;
  if (local) {
    done = ExitWindowsEx((reboot ? EWX_REBOOT : EWX_SHUTDOWN) | (force ? EWX_FORCE : 0), SHTDN_REASON_FLAG_PLANNED);
  } else {
    std::string machine = server;
    char message[] = "This shutdown was initiated by ZAVIO32 ZavServerControl function";
    done = InitiateSystemShutdownA(machine.data(), message, 10, force, reboot);
  }
  if (!done) {
    ErrorSet(GetLastError());
    ControlFailureStore();
    return 0;
  }
  return 1;
}

// The restarted local service ended without starting (stopped with a failure
// code): true, with the text that says so and why. A stopped service with no
// failure code is the old one between its stop and the new start.
bool RestartFailed(std::string* why) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceA(manager, kServiceName, SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS status{};
  const bool known = service && QueryServiceStatus(service, &status);
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  if (!known || status.dwCurrentState != SERVICE_STOPPED || status.dwWin32ExitCode == 0) return false;
  // A failed start keeps its cause beside the exit code.
  ErrorSet(status.dwServiceSpecificExitCode ? status.dwServiceSpecificExitCode : status.dwWin32ExitCode);
  char text[512];
  ZavLastErrorTextGetA(text, sizeof text);
  size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '.')) --length;
  *why = std::string("the restarted ") + kServiceName + " ended without starting (" + std::string(text, length) +
         "); no server runs until the service is started again";
  return true;
}

// An open of the server that ends at once: whether it answers.
bool ServerAnswers(const char* name) {
  HZAV probe = ZavHandleOpenA(name, kOpenControl);
  if (!probe) return false;
  ZavHandleClose(probe);
  return true;
}

// ---- enumeration ----

// The state of one enumeration, shared by the query and its probe threads so
// that a probe that outlives the query's wait reads live memory.
struct TServerEnum {
  std::vector<std::string> found;
  std::string transport;
  bool hasTransport = false;
  std::string provider;
  bool hasProvider = false;
  std::string domain;
  bool hasDomain = false;
  bool cache = true;
  std::atomic<bool> abort{false};

  void AbortCheck() const {
    if (abort.load()) Raise(ZAV_W_ABORTED);
  }
  void Add(const std::string& name) {
    if (std::find(found.begin(), found.end(), name) == found.end()) found.push_back(name);
  }
};

// Enumerations running on a handle, so that its close hook can reach the one
// of its handle; a hook that runs after the enumeration ended finds none.
std::mutex g_runningLock;
std::map<TCxtHandle*, std::weak_ptr<TServerEnum>> g_running;

void AbortHook(void*, TCxtHandle* handle) {
  std::lock_guard guard(g_runningLock);
  auto it = g_running.find(handle);
  if (it == g_running.end()) return;
  if (auto state = it->second.lock()) state->abort = true;
}

struct TProbe {
  std::string name;
  int transport = 2;
  std::shared_ptr<TServerEnum> state;
  std::atomic<int> result{-1};  // -1 running, 0 answered, 1 not
  std::atomic<bool> done{false};
};

constexpr int kLocalTransport = 1;
constexpr int kPipeTransport = 2;
constexpr int kTcpTransport = 3;

// System call 1 over a binding made for this probe alone (named pipes retried
// on the empty endpoint). When make is set, an open through the binding table
// leaves the server's binding cached with its kept server handle.
bool ProbeTransport(const std::string& name, int transport, bool make) {
  if (!ServerAnswersOver(name.c_str(), transport)) return false;
  if (make) {
    char full[kHandleNameSize] = {};
    std::strncpy(full, name.c_str(), sizeof full - 1);
    if (void* handle = HandleOpenResolved(full, kOpenControl)) HandleCloseEx(handle, true);
  }
  return true;
}

// Transport 0 asks the enabled transports in turn, TCP/IP first.
bool ServerProbe(const TServerEnum& state, const std::string& name, int transport) {
  try {
    bool make = true;
    switch (BindingProbe(name.c_str(), transport)) {
      case TBindingProbe::kAnswered:
        return true;
      case TBindingProbe::kOtherTransport:
        make = false;
        break;
      default:
        break;
    }
    // Without the cache flag a probe leaves no binding behind.
    make = make && state.cache;
    state.AbortCheck();
    const uint32_t enabled = Library().enabledTransports;
    if (transport != 0) return (enabled & (1u << transport)) && ProbeTransport(name, transport, make);
    for (const int candidate : {kTcpTransport, kPipeTransport, 4, 5}) {
      if (!(enabled & (1u << candidate))) continue;
      state.AbortCheck();
      if (ProbeTransport(name, candidate, make)) return true;
    }
    return false;
  } catch (...) {
    return false;
  }
}

bool IsNetWare(const char* provider) {
  NETINFOSTRUCT info{};
  info.cbStructure = sizeof info;
  if (WNetGetNetworkInformationA(provider, &info) == NO_ERROR) return info.wNetType == 3;
  return strncasecmp(provider, "NetWare", 7) == 0 || strncasecmp(provider, "Novell", 6) == 0;
}

// Runs fn for every resource of a container (NULL: the top level).
template <class F>
DWORD ContainerWalk(TServerEnum& state, NETRESOURCEA* container, DWORD usage, F fn) {
  HANDLE enumeration = nullptr;
  const DWORD opened = WNetOpenEnumA(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, usage, container, &enumeration);
  if (opened != NO_ERROR) return opened;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kContainerBufferSize]);
  try {
    for (;;) {
      DWORD count = static_cast<DWORD>(-1);
      DWORD size = kContainerBufferSize;
      if (WNetEnumResourceA(enumeration, &count, buffer.get(), &size) != NO_ERROR) break;
      auto* resources = reinterpret_cast<NETRESOURCEA*>(buffer.get());
      for (DWORD i = 0; i < count; ++i) {
        state.AbortCheck();
        fn(resources[i]);
      }
    }
  } catch (...) {
    WNetCloseEnum(enumeration);
    throw;
  }
  WNetCloseEnum(enumeration);
  return NO_ERROR;
}

void BatchWait(TServerEnum& state, std::vector<std::shared_ptr<TProbe>>& batch) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBatchWaitMs);
  for (;;) {
    bool running = false;
    for (auto& probe : batch) {
      if (!probe->done.load()) {
        running = true;
        continue;
      }
      if (probe->result.exchange(2) == 0) state.Add(probe->name);
    }
    if (!running || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  batch.clear();  // a late probe keeps its own record and the shared state
}

using TEnumPtr = std::shared_ptr<TServerEnum>;

void ServersOfContainer(const TEnumPtr& state, NETRESOURCEA& container) {
  // Named pipes unless the query names a transport ("*": automatic).
  const int transport = state->hasTransport ? TransportIndex(state->transport.c_str()) : kPipeTransport;
  if (transport < 0) Raise(ZAV_E_TRANSPORT_INVALID);
  bool localSeen = false;
  std::vector<std::shared_ptr<TProbe>> batch;
  try {
    ContainerWalk(*state, &container, RESOURCEUSAGE_ALL, [&](NETRESOURCEA& entry) {
      if (!entry.lpRemoteName) return;
      // The first entry that names this computer is skipped: "\\." stands for it.
      if (!localSeen && LocalNameTest(entry.lpRemoteName)) {
        localSeen = true;
        return;
      }
      auto probe = std::make_shared<TProbe>();
      probe->name = entry.lpRemoteName;
      probe->transport = transport;
      probe->state = state;
      try {
        std::thread([probe] {
          probe->result = ServerProbe(*probe->state, probe->name, probe->transport) ? 0 : 1;
          probe->done = true;
        }).detach();
      } catch (const std::system_error&) {
        return;  // no thread: the entry is skipped
      }
      batch.push_back(probe);
      if (static_cast<int>(batch.size()) == kBatchMax) BatchWait(*state, batch);
    });
  } catch (...) {
    BatchWait(*state, batch);
    throw;
  }
  BatchWait(*state, batch);
}

void DomainsOfProvider(const TEnumPtr& state, NETRESOURCEA& provider) {
  ContainerWalk(*state, &provider, RESOURCEUSAGE_CONTAINER, [&](NETRESOURCEA& domain) {
    if (domain.dwUsage & RESOURCEUSAGE_CONTAINER) ServersOfContainer(state, domain);
  });
}

void NetworkWalk(const TEnumPtr& state) {
  auto named = [](const std::string& text) {
    NETRESOURCEA resource{};
    resource.dwScope = RESOURCE_GLOBALNET;
    resource.dwUsage = RESOURCEUSAGE_CONTAINER;
    resource.lpRemoteName = const_cast<char*>(text.c_str());
    return resource;
  };
  if (state->hasProvider) {
    if (IsNetWare(state->provider.c_str())) return;
    NETRESOURCEA provider = named(state->provider);
    provider.lpProvider = provider.lpRemoteName;
    if (state->hasDomain) {
      NETRESOURCEA domain = named(state->domain);
      domain.lpProvider = provider.lpRemoteName;
      ServersOfContainer(state, domain);
    } else {
      DomainsOfProvider(state, provider);
    }
    return;
  }
  const DWORD opened = ContainerWalk(*state, nullptr, RESOURCEUSAGE_CONTAINER, [&](NETRESOURCEA& provider) {
    const char* name = provider.lpProvider ? provider.lpProvider : provider.lpRemoteName;
    if (!name || IsNetWare(name)) return;
    if (state->hasDomain) {
      NETRESOURCEA domain = named(state->domain);
      domain.lpProvider = const_cast<char*>(name);
      ServersOfContainer(state, domain);
    } else {
      DomainsOfProvider(state, provider);
    }
  });
  if (opened != NO_ERROR) Raise(ZAV_E_NETWORK_ENUM_START);
}

void Enumerate(const TEnumPtr& state) {
  if (Library().enabledTransports & (1u << kLocalTransport) && ServerProbe(*state, "\\\\.", kLocalTransport))
    state->Add("\\\\.");
  state->AbortCheck();
  if (!(state->hasTransport && strcasecmp(state->transport.c_str(), "ncalrpc") == 0)) NetworkWalk(state);
  // The bindings made so far name servers worth asking too.
  if (state->cache) {
    for (const std::string& name : BindingNames()) {
      state->AbortCheck();
      if (std::find(state->found.begin(), state->found.end(), name) != state->found.end()) continue;
      if (ServerAnswers(name.c_str())) state->Add(name);
    }
  }
}

std::string OptionCopy(TOptionParser& parser, const char* name, bool* present) {
  const char* value = parser.Find(name);
  *present = value != nullptr;
  return value ? value : "";
}

}  // namespace

void ServerEnumerateKey(TQuery& query) {
  query.ReduceText();
  auto state = std::make_shared<TServerEnum>();
  state->transport = OptionCopy(query.parser, "transport", &state->hasTransport);
  state->provider = OptionCopy(query.parser, "provider", &state->hasProvider);
  state->domain = OptionCopy(query.parser, "domain", &state->hasDomain);
  bool hasNoCache = false;
  state->cache = strcasecmp(OptionCopy(query.parser, "nocache", &hasNoCache).c_str(), "true") != 0;
  query.WriteList({});
  std::optional<THandleUse> handle;
  if (query.handle) {
    handle.emplace(HandleListFind(query.handle));
    TClientHandle* entry = handle->get();
    std::lock_guard guard(g_runningLock);
    if (g_running.count(entry) || !entry->SetClosureIfNone(nullptr, AbortHook)) Raise(ZAV_E_ALREADY_STARTED);
    g_running[entry] = state;
  }
  try {
    Enumerate(state);
  } catch (const TXBase&) {
    // The walk ends quietly, the abort included; the names found so far stay.
  }
  if (handle) {
    TClientHandle* entry = handle->get();
    std::lock_guard guard(g_runningLock);
    entry->ClearClosureIf(AbortHook);
    g_running.erase(entry);
  }
  query.WriteList(state->found);
}

void LocalServerStateKey(TQuery& query) {
  query.ReduceNumeric();
  int32_t state = -1;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceA(manager, kServiceName, SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS status{};
  if (service && QueryServiceStatus(service, &status)) state = static_cast<int32_t>(status.dwCurrentState);
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  query.WriteNumber(state);
}

}  // namespace zavio32

using namespace zavio32;

ZAVAPI int32_t ZavServerControlA(const char* server, const char* command) {
  if (!command) {
    ErrorSet(ZAV_E_STRING_NULL);
    ControlFailureStore();
    return 0;
  }
  const std::string name = server ? server : "\\\\.";
  HZAV handle = ZavHandleOpenA(name.c_str(), kOpenControl);
  if (!handle) return ControlFallback(server, command);
  const int32_t timeoutMs = NumberOption(command, "timeout", kDefaultControlTimeoutMs);
  const int32_t serverTimeoutMs = NumberOption(command, "servertimeout", 0);
  const auto start = std::chrono::steady_clock::now();
  TZavHandleQueryA record{};
  record.iStructSize = sizeof record;
  record.pszKey = command;
  std::memcpy(&record.pvResult, &serverTimeoutMs, 4);
  record.iResultSize = 0;
  int32_t result = ZavHandleConfigA(handle, &record);
  const bool restart = FirstWordIs(command, "ServiceRestart");
  if (!result) {
    ControlFailureStore();
  } else if (restart) {
    // The service comes back as a new program; until then opens fail. A local
    // one that ended at its start does not come: that is the answer at once.
    result = 0;
    const bool local = ServerIsLocalName(server);
    std::string why;
    for (;;) {
      if (ServerAnswers(name.c_str())) {
        result = 1;
        break;
      }
      if (local && RestartFailed(&why)) break;
      if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(std::max(timeoutMs, 0))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(kRestartProbeMs));
    }
    if (!why.empty()) {
      // No server is left to close the handle with: it stays, as after a time-out.
      ErrorInsertsSet(1, why.c_str());
      ErrorSet(ZAV_E_SERVER_CONTROL_FAILED);
      return 0;
    }
    if (!result) ErrorSet(ZAV_W_TIMEOUT);
  }
  const bool gone = restart || FirstWordIs(command, "ServerShutdown") || FirstWordIs(command, "ServerReboot");
  // The server went away or restarted: its handle stays in the table.
  if (gone && (result == 1 || GetLastError() == ZAV_W_TIMEOUT)) return result;
  const DWORD kept = GetLastError();
  ZavHandleClose(handle);
  SetLastError(kept);
  return result;
}
