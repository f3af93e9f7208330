// A stand-in server for the client library's tests: it serves the RPC interface
// with boards "Zav0" and "Zav1", each with an in-memory loop-back pipe "Loop"
// (what is written can be read back), and logs opens, closes, rundowns and
// wake-ups on standard output.
#include "kovex_interface.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

constexpr int32_t kBoardUndefined = static_cast<int32_t>(0xE2000002);
constexpr int32_t kPipeUndefined = static_cast<int32_t>(0xE2000003);
constexpr int32_t kNotSupported = static_cast<int32_t>(0xE200000A);
constexpr int32_t kWrongKind = static_cast<int32_t>(0xE200000B);
constexpr int32_t kBufferSmall = static_cast<int32_t>(0xE200000E);
constexpr int32_t kPipeExists = static_cast<int32_t>(0xA2000100);
constexpr size_t kPipeCapacity = 4096;

struct Pipe {
  std::deque<uint8_t> data;
  int64_t headOffset = 0;  // stream offset of the first byte held
};

struct FixtureHandle {
  std::string name;
  Pipe* pipe;
};

std::mutex g_lock;
std::map<std::string, Pipe> g_pipes = {{"Zav0\\Loop", {}}, {"Zav1\\Loop", {}}};
int32_t g_nextClientId = static_cast<int32_t>(getpid() % 100000) * 100;

void Say(const std::string& line) {
  std::lock_guard lock(g_lock);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool BoardKnown(const std::string& board) { return board == "Zav0" || board == "Zav1"; }

}  // namespace

extern "C" {

KOVEX_CONTEXT_HANDLE KOVEX_OpenDriver(handle_t, int32_t clientId, char* name, int32_t, int32_t* status) {
  std::string text = name ? name : "";
  std::replace(text.begin(), text.end(), '/', '\\');
  Say("open " + std::to_string(clientId) + " " + text);
  Pipe* pipe = nullptr;
  if (!text.empty() && text != "$Kovex32") {
    size_t separator = text.find('\\');
    if (!BoardKnown(text.substr(0, separator))) {
      *status = kBoardUndefined;
      return nullptr;
    }
    if (separator != std::string::npos) {
      std::lock_guard lock(g_lock);
      auto it = g_pipes.find(text);
      if (it == g_pipes.end()) {
        *status = kPipeUndefined;
        return nullptr;
      }
      pipe = &it->second;
    }
  }
  *status = 0;
  return new FixtureHandle{text, pipe};
}

int32_t KOVEX_CloseDriver(KOVEX_CONTEXT_HANDLE* context) {
  auto* handle = static_cast<FixtureHandle*>(*context);
  if (!handle) return 0;
  Say("close " + handle->name);
  delete handle;
  *context = nullptr;
  return 0;
}

int32_t KOVEX_SendDriverMessage(KOVEX_CONTEXT_HANDLE context, int32_t code, int32_t inputSize, uint8_t* input,
                                int32_t* outputSize, uint8_t* output) {
  auto* handle = static_cast<FixtureHandle*>(context);
  if (code != KOVEX_REQ_INPUT_AVAIL && code != KOVEX_REQ_OUTPUT_SPACE && code != KOVEX_REQ_INPUT_FLUSH)
    return kNotSupported;
  if (!handle->pipe) return kWrongKind;
  std::lock_guard lock(g_lock);
  Pipe& pipe = *handle->pipe;
  int32_t answer = 0;
  if (code == KOVEX_REQ_INPUT_AVAIL) answer = static_cast<int32_t>(pipe.data.size());
  if (code == KOVEX_REQ_OUTPUT_SPACE) answer = static_cast<int32_t>(kPipeCapacity - pipe.data.size());
  if (code == KOVEX_REQ_INPUT_FLUSH) {
    if (inputSize != 8 || !input) return kNotSupported;
    answer = static_cast<int32_t>(pipe.data.size());
    pipe.headOffset += answer;
    pipe.data.clear();
    if (*outputSize == 0) return 0;
  }
  if (*outputSize < 4) return kBufferSmall;
  std::memcpy(output, &answer, 4);
  *outputSize = 4;
  return 0;
}

int32_t KOVEX_BufferGetEx(KOVEX_CONTEXT_HANDLE context, int32_t, uint8_t*, int32_t* count, uint8_t* data) {
  auto* handle = static_cast<FixtureHandle*>(context);
  if (!handle->pipe) return kWrongKind;
  std::lock_guard lock(g_lock);
  Pipe& pipe = *handle->pipe;
  int32_t taken = std::min<int32_t>(*count, static_cast<int32_t>(pipe.data.size()));
  for (int32_t i = 0; i < taken; ++i) {
    data[i] = pipe.data.front();
    pipe.data.pop_front();
  }
  pipe.headOffset += taken;
  *count = taken;
  return 0;
}

int32_t KOVEX_BufferPutEx(KOVEX_CONTEXT_HANDLE context, int32_t, uint8_t*, int32_t* count, uint8_t* data,
                          int32_t*) {
  auto* handle = static_cast<FixtureHandle*>(context);
  if (!handle->pipe) return kWrongKind;
  std::lock_guard lock(g_lock);
  Pipe& pipe = *handle->pipe;
  int32_t taken = std::min<int32_t>(*count, static_cast<int32_t>(kPipeCapacity - pipe.data.size()));
  pipe.data.insert(pipe.data.end(), data, data + taken);
  *count = taken;
  return 0;
}

int32_t KOVEX_SysCalls(handle_t, int32_t code, int32_t argument1, int32_t argument2, int32_t inputSize,
                       uint8_t* input, int32_t* result, int32_t*, uint8_t*) {
  switch (code) {
    case KOVEX_SYS_CLIENT_ID: {
      std::lock_guard lock(g_lock);
      *result = ++g_nextClientId;
      return 0;
    }
    case KOVEX_SYS_WAKE_CLIENT:
      Say("wake " + std::to_string(argument1));
      return 0;
    case KOVEX_SYS_COM_PIPE: {
      std::string text(reinterpret_cast<char*>(input), static_cast<size_t>(inputSize > 0 ? inputSize - 1 : 0));
      std::string key = text.substr(0, text.find(' '));
      Say("compipe " + std::to_string(argument2) + " " + text);
      if (!BoardKnown(key.substr(0, key.find('\\')))) return kBoardUndefined;
      std::lock_guard lock(g_lock);
      if (argument2 == 1) return g_pipes.emplace(key, Pipe{}).second ? 0 : kPipeExists;
      return g_pipes.erase(key) ? 0 : kPipeUndefined;
    }
  }
  return kNotSupported;
}

int32_t KOVEX_SendDriverMessageEx(KOVEX_CONTEXT_HANDLE, int32_t, int32_t, uint8_t*, int32_t*, uint8_t*, int32_t*,
                                  uint8_t*, int32_t*, uint8_t**) {
  return kNotSupported;
}

int32_t KOVEX_RequestDispatch(KOVEX_CONTEXT_HANDLE context, int32_t code, int32_t argumentCount,
                              TKovexRequestArg* arguments, int32_t* resultSize, uint8_t** result) {
  auto* handle = static_cast<FixtureHandle*>(context);
  *resultSize = 0;
  *result = nullptr;
  switch (code) {
    case KOVEX_REQ_VALIDATE: {
      int32_t asked = -1;
      if (argumentCount == 1 && arguments[0].length == 4) std::memcpy(&asked, arguments[0].data, 4);
      arguments[0].length = 0;
      return asked == KOVEX_REQ_BUFFER_PEEK && handle->pipe ? 0 : kNotSupported;
    }
    case KOVEX_REQ_PIPE_EMPTY:
      return handle->pipe ? 0 : kWrongKind;
    case KOVEX_REQ_BUFFER_PEEK: {
      if (!handle->pipe || argumentCount != 2 || arguments[0].length != 52) return kWrongKind;
      uint8_t* record = arguments[0].data;
      int32_t most = 0;
      std::memcpy(&most, record + 8, 4);
      std::lock_guard lock(g_lock);
      Pipe& pipe = *handle->pipe;
      int32_t got = std::min<int32_t>({most, arguments[1].size, static_cast<int32_t>(pipe.data.size())});
      std::copy(pipe.data.begin(), pipe.data.begin() + got, arguments[1].data);
      arguments[1].length = got;
      std::memcpy(record + 40, &pipe.headOffset, 8);
      std::memcpy(record + 48, &got, 4);
      return 0;
    }
  }
  for (int32_t i = 0; i < argumentCount; ++i) arguments[i].length = 0;
  return kNotSupported;
}

void KOVEX_CONTEXT_HANDLE_rundown(KOVEX_CONTEXT_HANDLE context) {
  auto* handle = static_cast<FixtureHandle*>(context);
  Say("rundown " + handle->name);
  delete handle;
}

}  // extern "C"

// zav_fixture_server protseq:endpoint...
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    size_t colon = arg.find(':');
    std::string protseq = arg.substr(0, colon);
    std::string endpoint = colon == std::string::npos ? "" : arg.substr(colon + 1);
    RPC_STATUS status = RpcServerUseProtseqEpA(reinterpret_cast<RPC_CSTR>(protseq.data()),
                                               RPC_C_PROTSEQ_MAX_REQS_DEFAULT,
                                               reinterpret_cast<RPC_CSTR>(endpoint.data()), nullptr);
    if (status != RPC_S_OK) {
      Say("use " + arg + " failed " + std::to_string(status));
      return 2;
    }
  }
  RPC_STATUS status = RpcServerRegisterIf2(KOVEX_ServerInterface_v2_1_s_ifspec, nullptr, nullptr,
                                           RPC_IF_ALLOW_CALLBACKS_WITH_NO_AUTH, 64, RPC_C_NO_MAX_RPC_SIZE,
                                           [](RPC_IF_HANDLE, void*) -> RPC_STATUS { return RPC_S_OK; });
  if (status == RPC_S_OK) {
    RpcSsDontSerializeContext();
    status = RpcServerListen(1, 64, 1);
  }
  if (status != RPC_S_OK) {
    Say("listen failed " + std::to_string(status));
    return 2;
  }
  Say("ready");
  RpcMgmtWaitServerListen();
  return 0;
}
