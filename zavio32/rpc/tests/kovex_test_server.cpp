// A loopback server of the interface for tests: small but real procedures that
// echo, block on request and report their caller, and a rundown that logs the
// handle it ran down.
#include "kovex_interface.h"
#include "zavio32_messages.h"

#include <platform/identity.h>
#include <platform/security.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// The context behind each open handle. KOVEX_OpenDriver allocates it and hands its pointer out as
// the context handle; it is freed exactly once, by KOVEX_CloseDriver or, if the client vanished
// without closing, by KOVEX_CONTEXT_HANDLE_rundown.
struct TestHandle {
  std::string name;
  int32_t flags;
  int32_t clientId;
};

// Guards gateOpen and blocked, which the call threads and the signal thread share.
std::mutex gateMutex;
std::condition_variable gate;
// Once set it stays set: after the first opening, later calls with code 101 pass straight through.
bool gateOpen = false;
int blocked = 0;
std::atomic<int32_t> nextClientId{0};  // calls come on several server threads

// Flushes after each line because stdout is fully buffered when it is a pipe, and a reader waiting
// for a line such as "ready" would otherwise not see it.
void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Copies the text into a string before freeing it, since the run time allocated it and the caller
// must release it. Yields "?" if the binding cannot be turned into text.
std::string CallerBinding(handle_t binding) {
  RPC_CSTR text = nullptr;
  if (RpcBindingToStringBindingA(binding, &text) != RPC_S_OK) return "?";
  std::string result = reinterpret_cast<char*>(text);
  RpcStringFreeA(&text);
  return result;
}

}  // namespace

extern "C" {

KOVEX_CONTEXT_HANDLE KOVEX_OpenDriver(handle_t binding, int32_t clientId, char* name, int32_t openFlags,
                                      int32_t* status) {
  // The null test has to come first: both strcmp and the std::string in TestHandle need a real
  // string. The name "missing" gives tests a predictable failed open, with a null handle and an
  // error status.
  if (!name || std::strcmp(name, "missing") == 0) {
    *status = static_cast<int32_t>(ZAV_E_BOARD_UNDEFINED);
    return nullptr;
  }
  *status = 0;
  return new TestHandle{name, openFlags, clientId};
}

int32_t KOVEX_CloseDriver(KOVEX_CONTEXT_HANDLE* context) {
  // Closing a null handle succeeds without effect. Nulling the context after the delete tells the
  // run time that the handle is gone, so no rundown follows for it.
  if (!*context) return 0;
  delete static_cast<TestHandle*>(*context);
  *context = nullptr;
  return 0;
}

// Codes: 14 server version; 100 echo the input reversed; 101 block until 102;
// 102 open the gate; 103 the handle's name.
int32_t KOVEX_SendDriverMessage(KOVEX_CONTEXT_HANDLE context, int32_t code, int32_t inputSize, uint8_t* input,
                                int32_t* outputSize, uint8_t* output) {
  auto* handle = static_cast<TestHandle*>(context);
  switch (code) {
    case 14: {
      int32_t version = 800;
      // On entry *outputSize is the room in output, on return the bytes written. The size errors
      // of this procedure leave it unchanged.
      if (*outputSize < 4) return static_cast<int32_t>(ZAV_E_RESULT_BUFFER_SMALL);
      std::memcpy(output, &version, 4);
      *outputSize = 4;
      return 0;
    }
    case 100: {
      if (*outputSize < inputSize) return static_cast<int32_t>(ZAV_E_RESULT_BUFFER_SMALL);
      // With input 1 2 3 the first step copies input[2], giving 3 2 1. An empty input writes
      // nothing and returns size 0.
      for (int32_t i = 0; i < inputSize; ++i) output[i] = input[inputSize - 1 - i];
      *outputSize = inputSize;
      return 0;
    }
    case 101: {
      std::unique_lock lock(gateMutex);
      // Printed while the lock is held, so the counts appear in order. The line tells a test that
      // the call has arrived and is about to wait.
      Say("blocked " + std::to_string(++blocked));
      // The wait gives up the mutex, so other calls can enter or open the gate. The predicate
      // covers spurious wakeups and a gate that is already open.
      gate.wait(lock, [] { return gateOpen; });
      --blocked;
      *outputSize = 0;
      return 0;
    }
    case 102: {
      {
        // The flag changes under the mutex so that a waiter which has just found the gate closed,
        // but is not yet asleep, cannot miss the notification.
        std::lock_guard lock(gateMutex);
        gateOpen = true;
      }
      gate.notify_all();
      *outputSize = 0;
      return 0;
    }
    case 103: {
      // The name goes out without a terminating null; the caller has to rely on the returned size.
      int32_t length = static_cast<int32_t>(handle->name.size());
      if (*outputSize < length) return static_cast<int32_t>(ZAV_E_RESULT_BUFFER_SMALL);
      std::memcpy(output, handle->name.data(), static_cast<size_t>(length));
      *outputSize = length;
      return 0;
    }
  }
  return static_cast<int32_t>(ZAV_E_NOT_SUPPORTED);
}

int32_t KOVEX_BufferGetEx(KOVEX_CONTEXT_HANDLE context, int32_t recordSize, uint8_t* record, int32_t* count,
                          uint8_t* data) {
  int32_t wanted = *count;
  // A pattern that depends on position and record size, cut to eight bits: with recordSize 10 the
  // bytes start 10, 17, 24, and at i = 36 the value 262 becomes 6.
  for (int32_t i = 0; i < wanted; ++i) data[i] = static_cast<uint8_t>(i * 7 + recordSize);
  // A large record's last bytes, read after the data is written: they must
  // still be the caller's, wherever the reply's bytes were put.
  if (recordSize >= 4096 && wanted >= 4) std::memcpy(data, record + recordSize - 4, 4);
  *count = wanted;
  return 0;
}

int32_t KOVEX_BufferPutEx(KOVEX_CONTEXT_HANDLE context, int32_t recordSize, uint8_t* record, int32_t* count,
                          uint8_t* data, int32_t* spare) {
  // Unsigned, so a long run of data wraps instead of overflowing. The sum goes back through spare,
  // letting a client check that its bytes arrived: 250 and 10 give 260.
  uint32_t sum = 0;
  for (int32_t i = 0; i < *count; ++i) sum += data[i];
  *spare = static_cast<int32_t>(sum);
  return 0;
}

int32_t KOVEX_SysCalls(handle_t binding, int32_t code, int32_t argument1, int32_t argument2, int32_t inputSize,
                       uint8_t* input, int32_t* result, int32_t* outputSize, uint8_t* output) {
  switch (code) {
    case KOVEX_SYS_CLIENT_ID:
      if (argument2 >= KOVEX_CLIENT_ARGUMENT_REFUSED) {
        *result = 0;
        return static_cast<int32_t>(ZAV_E_VERSION_INCOMPATIBLE);
      }
      *result = ++nextClientId;
      return 0;
    case KOVEX_SYS_TRANSPORT: {  // answers the caller's own binding, as the server sees it
      std::string text = CallerBinding(binding);
      // Counts the terminating null, so a text of 20 characters needs 21 bytes. A smaller buffer
      // gets this number back in *outputSize and the caller can retry with it.
      int32_t needed = static_cast<int32_t>(text.size() + 1);
      if (*outputSize < needed) {
        *outputSize = needed;
        return static_cast<int32_t>(ZAV_E_RESULT_BUFFER_SMALL);
      }
      std::memcpy(output, text.c_str(), static_cast<size_t>(needed));
      *outputSize = needed;
      return 0;
    }
    case 99: {  // who the call runs as while it impersonates its caller, and afterwards
      RPC_STATUS impersonated = RpcImpersonateClient(binding);
      trovix::platform::CallerIdentity caller = trovix::platform::CurrentIdentity();
      RpcRevertToSelf();
      trovix::platform::CallerIdentity after = trovix::platform::CurrentIdentity();
      // The braces evaluate left to right, so the identities are already stored when the last
      // element impersonates again, this time with a null binding, meaning the call running on
      // this thread. That second impersonation is why another revert follows.
      int32_t words[6] = {impersonated, static_cast<int32_t>(caller.uid), caller.pid, caller.anonymous,
                          after.pid, RpcImpersonateClient(nullptr)};
      RpcRevertToSelf();
      if (*outputSize < static_cast<int32_t>(sizeof words)) return static_cast<int32_t>(ZAV_E_RESULT_BUFFER_SMALL);
      std::memcpy(output, words, sizeof words);
      *outputSize = sizeof words;
      return 0;
    }
    case 98: {  // the calls this server has received so far, this one included
      RPC_STATS_VECTOR* statistics = nullptr;
      if (RpcMgmtInqStats(nullptr, &statistics) != RPC_S_OK) return static_cast<int32_t>(0xE200000A);
      *result = static_cast<int32_t>(statistics->Stats[RPC_C_STATS_CALLS_IN]);
      RpcMgmtStatsVectorFree(&statistics);
      return 0;
    }
    case KOVEX_SYS_RESOURCE:
      // Unlike the other size checks, too little room here is a success with no output.
      if (*outputSize < 264) {
        *outputSize = 0;
        return 0;
      }
      std::memset(output, 0xAB, 264);
      std::memset(output + 4, 0, 4);
      *outputSize = 264;
      return 0;
  }
  return static_cast<int32_t>(ZAV_E_NOT_SUPPORTED);
}

int32_t KOVEX_SendDriverMessageEx(KOVEX_CONTEXT_HANDLE context, int32_t code, int32_t inputSize, uint8_t* input,
                                  int32_t* outputSize, uint8_t* output, int32_t* secondOutputSize,
                                  uint8_t* secondOutput, int32_t* allocatedSize, uint8_t** allocatedOutput) {
  // Fills all three outputs and still returns an error code, so a client can check that output
  // data survives a failing result. The two fixed texts are cut to the room given: a capacity of 3
  // yields "fir".
  if (code != KOVEX_REQ_PENDING_RESULT) return static_cast<int32_t>(ZAV_E_NOT_SUPPORTED);
  *outputSize = std::min<int32_t>(*outputSize, 5);
  std::memcpy(output, "first", static_cast<size_t>(*outputSize));
  *secondOutputSize = std::min<int32_t>(*secondOutputSize, 6);
  std::memcpy(secondOutput, "second", static_cast<size_t>(*secondOutputSize));
  // The size includes the terminating null, 13 bytes here. The block comes from MIDL_user_allocate
  // because the server stub releases it after marshalling.
  const char text[] = "pending text";
  *allocatedOutput = static_cast<uint8_t*>(MIDL_user_allocate(sizeof text));
  std::memcpy(*allocatedOutput, text, sizeof text);
  *allocatedSize = sizeof text;
  return static_cast<int32_t>(ZAV_E_FROM_SERVER_NAMED);
}

// Request 15: argument 0 the kind, argument 1 the answer ("answer:" and the
// handle's name), argument 2 an optional text that is appended. A too small
// answer buffer reports the size it needs and a result text.
int32_t KOVEX_RequestDispatch(KOVEX_CONTEXT_HANDLE context, int32_t code, int32_t argumentCount,
                              TKovexRequestArg* arguments, int32_t* resultSize, uint8_t** result) {
  auto* handle = static_cast<TestHandle*>(context);
  *resultSize = 0;
  *result = nullptr;
  if (code != KOVEX_REQ_QUERY) return static_cast<int32_t>(ZAV_E_NOT_SUPPORTED);
  // Has to precede any use of arguments[0] and arguments[1]. On a wrong count every argument is
  // reported with length 0.
  if (argumentCount < 2 || argumentCount > 3) {
    for (int32_t i = 0; i < argumentCount; ++i) arguments[i].length = 0;
    return static_cast<int32_t>(ZAV_E_DRIVER_ERROR);
  }
  std::string answer = "answer:" + handle->name;
  if (argumentCount == 3 && arguments[2].data) answer += reinterpret_cast<char*>(arguments[2].data);
  // For a handle named h0 the answer is "answer:h0", 9 characters and so 10 bytes with the null.
  // If argument 1 has room for 8, its size becomes 10, its length 0, and the explanation goes out
  // through result.
  int32_t needed = static_cast<int32_t>(answer.size() + 1);
  arguments[0].length = 0;
  if (arguments[1].size < needed) {
    arguments[1].size = needed;
    arguments[1].length = 0;
    const char text[] = "buffer too small";
    *result = static_cast<uint8_t*>(MIDL_user_allocate(sizeof text));
    std::memcpy(*result, text, sizeof text);
    *resultSize = sizeof text;
    return static_cast<int32_t>(ZAV_E_FROM_SERVER_NAMED);
  }
  std::memcpy(arguments[1].data, answer.c_str(), static_cast<size_t>(needed));
  arguments[1].length = needed;
  return 0;
}

void KOVEX_CONTEXT_HANDLE_rundown(KOVEX_CONTEXT_HANDLE context) {
  auto* handle = static_cast<TestHandle*>(context);
  // Logged before the delete, since the name lives in the handle.
  Say("rundown " + handle->name);
  delete handle;
}

}  // extern "C"

// kovex_test_server [--max-calls N] [--serialize] [--descriptor SDDL] protseq:endpoint...
int main(int argc, char** argv) {
  sigset_t blockedSignals;
  sigemptyset(&blockedSignals);
  sigaddset(&blockedSignals, SIGUSR1);
  // Must happen before any thread starts: threads inherit this mask, and an unblocked SIGUSR1
  // would end the process instead of reaching sigwait.
  pthread_sigmask(SIG_BLOCK, &blockedSignals, nullptr);
  unsigned maxCalls = RPC_C_LISTEN_MAX_CALLS_DEFAULT;
  bool serialize = false;
  // Takes effect by position: each endpoint is registered as soon as it is parsed, so a descriptor
  // covers only the endpoints after it. The other two options are read after the loop and may
  // stand anywhere.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--max-calls" && i + 1 < argc) {
      maxCalls = static_cast<unsigned>(std::atoi(argv[++i]));
      continue;
    }
    if (arg == "--serialize") {
      serialize = true;
      continue;
    }
    if (arg == "--descriptor" && i + 1 < argc) {
      if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(argv[++i], SDDL_REVISION_1, &descriptor, nullptr)) {
        Say("bad descriptor");
        return 2;
      }
      continue;
    }
    size_t colon = arg.find(':');
    std::string protseq = arg.substr(0, colon);
    // Splits at the first colon: "ncalrpc:Test" gives ncalrpc and Test. Without a colon the whole
    // argument is the protocol sequence and the endpoint is empty.
    std::string endpoint = colon == std::string::npos ? "" : arg.substr(colon + 1);
    RPC_STATUS status = RpcServerUseProtseqEpA(reinterpret_cast<RPC_CSTR>(protseq.data()),
                                               RPC_C_PROTSEQ_MAX_REQS_DEFAULT,
                                               reinterpret_cast<RPC_CSTR>(endpoint.data()), descriptor);
    if (status != RPC_S_OK) {
      Say("use " + arg + " failed " + std::to_string(status));
      return 2;
    }
  }
  // Runs on the main thread, which serves no call, to check that the run time refuses
  // impersonation there.
  if (RpcImpersonateClient(nullptr) != RPC_S_NO_CALL_ACTIVE) {
    Say("impersonation outside a call");
    return 2;
  }
  RPC_STATUS status = RpcServerRegisterIf2(KOVEX_ServerInterface_v2_1_s_ifspec, nullptr, nullptr,
                                           RPC_IF_ALLOW_CALLBACKS_WITH_NO_AUTH, maxCalls, RPC_C_NO_MAX_RPC_SIZE,
                                           [](RPC_IF_HANDLE, void*) -> RPC_STATUS { return RPC_S_OK; });
  if (status != RPC_S_OK) {
    Say("register failed " + std::to_string(status));
    return 2;
  }
  // Lets calls on one context handle overlap, so code 102 can open the gate on the same handle
  // that a code 101 call is blocking. With --serialize the second call has to wait for the first.
  if (!serialize) RpcSsDontSerializeContext();
  // The last argument makes the call return at once instead of blocking, so "ready" can be printed
  // once the server is listening.
  status = RpcServerListen(1, maxCalls, 1);
  if (status != RPC_S_OK) {
    Say("listen failed " + std::to_string(status));
    return 2;
  }
  // SIGUSR1 opens the gate too, for when every call slot is taken by blocked calls.
  std::thread([] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    int signal;
    // The signal is taken on an ordinary thread, not in a handler, which is what permits locking
    // the mutex and notifying here.
    while (sigwait(&set, &signal) == 0) {
      {
        std::lock_guard lock(gateMutex);
        gateOpen = true;
      }
      gate.notify_all();
    }
  }).detach();
  Say("ready");
  // Keeps the process alive until listening is stopped; returning from main earlier would end the
  // server.
  RpcMgmtWaitServerListen();
  return 0;
}
