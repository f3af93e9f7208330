// A stand-in server for the client library's tests: it serves the RPC interface
// with boards "Zav0" and "Zav1", each with an in-memory loop-back pipe "Loop"
// (what is written can be read back), and logs opens, closes, rundowns and
// wake-ups on standard output. Query, configuration and control requests are
// logged with their arguments and answered from the file that
// ZAV_FIXTURE_ANSWERS names, read at each request, so a test sets the answers:
// one line "code|selector|status|natural format|answer" per answer, the
// selector the query kind (15), the text of argument 0 (18, 23, 25, 26 to 29, 34, 35),
// "item,file" (22) or "*" for any; the answer hexadecimal bytes, or "t:" and a
// text that is sent with its NUL. With ZAV_FIXTURE_RESTART_ENDS set, the server
// stops listening when it answers a "ServiceRestart", and ends.
#include "kovex_interface.h"
#include "zavio32_messages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

// The codes are held as int32_t because the RPC routines below return that type. The bits stay the
// same, so an open of board "Zav9" shows in the client as 0xE2000002.
constexpr int32_t kBoardUndefined = static_cast<int32_t>(ZAV_E_BOARD_UNDEFINED);
constexpr int32_t kPipeUndefined = static_cast<int32_t>(ZAV_E_PIPE_UNDEFINED);
constexpr int32_t kNotSupported = static_cast<int32_t>(ZAV_E_NOT_SUPPORTED);
constexpr int32_t kWrongKind = static_cast<int32_t>(ZAV_E_HANDLE_WRONG_KIND);
constexpr int32_t kBufferSmall = static_cast<int32_t>(ZAV_E_RESULT_BUFFER_SMALL);
constexpr int32_t kPipeExists = static_cast<int32_t>(ZAV_W_PIPE_EXISTS);
// Bounds what one pipe holds. With 11 bytes written the space request answers 4096 - 11 = 4085, a
// number the client test checks.
constexpr size_t kPipeCapacity = 4096;

// Bytes leave at the front and arrive at the back. Reads and flushes add what they remove to
// headOffset, and a peek does not, so headOffset plus data.size() is the count of bytes written to
// the pipe so far.
struct Pipe {
  std::deque<uint8_t> data;
  int64_t headOffset = 0;  // stream offset of the first byte held
};

// The object behind a context handle. The pipe pointer is null for a handle on the server itself
// or on a board, and the pipe calls test that to answer kWrongKind. It points into g_pipes, whose
// map nodes keep their address when other pipes are added.
struct FixtureHandle {
  std::string name;
  Pipe* pipe;
};

// Guards the pipes, the closed handles, the client id counter and standard output. It is not
// recursive and Say takes it, so a routine must call Say before it locks; the other order would
// deadlock.
std::mutex g_lock;
std::vector<std::unique_ptr<FixtureHandle>> g_closed;
std::map<std::string, Pipe> g_pipes = {{"Zav0\\Loop", {}}, {"Zav1\\Loop", {}}};
// Seeded from the process id so that a restarted server gives out other ids: process 4242 starts
// at 424200 and its first client gets 424201. The modulo keeps the seed below 10,000,000, well
// inside int32_t.
int32_t g_nextClientId = static_cast<int32_t>(getpid() % 100000) * 100;

// The lock keeps lines from concurrent calls whole. The flush is needed because standard output to
// a pipe is fully buffered, and a test waiting for a line would otherwise not see it.
void Say(const std::string& line) {
  std::lock_guard lock(g_lock);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool BoardKnown(const std::string& board) { return board == "Zav0" || board == "Zav1"; }

// The defaults double as the reply to a request that no line of the answers file matches: status 0
// and no bytes, which is success with an empty answer.
struct CannedAnswer {
  bool found = false;
  int32_t status = 0;
  int32_t natural = 0;
  std::string bytes;
};

// The first matching line wins, so a line for one selector has to stand before a "*" line with the
// same code.
CannedAnswer AnswerFind(int32_t code, const std::string& selector) {
  CannedAnswer answer;
  const char* path = std::getenv("ZAV_FIXTURE_ANSWERS");
  if (!path) return answer;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (fields.size() < 4 && std::getline(stream, field, '|')) fields.push_back(field);
    // The fifth field takes the rest of the line, bars included, so "15|3|0|0|t:a|b" answers the
    // text "a|b".
    std::getline(stream, field);
    fields.push_back(field);
    // The count is tested first, so a blank line, which yields a single field, is skipped before
    // std::stoi could throw on it.
    if (fields.size() != 5 || std::stoi(fields[0]) != code || (fields[1] != "*" && fields[1] != selector)) continue;
    answer.found = true;
    // Parsed as unsigned hexadecimal because codes such as E2000009 exceed the largest int32_t;
    // the cast then keeps the bits.
    answer.status = static_cast<int32_t>(std::stoul(fields[2], nullptr, 16));
    answer.natural = std::stoi(fields[3]);
    if (fields[4].rfind("t:", 0) == 0) {
      answer.bytes = fields[4].substr(2);
      answer.bytes.push_back('\0');
    } else {
      // Takes whole pairs of digits, so a single digit left at the end is ignored: "0a1" gives the
      // one byte 0x0a.
      for (size_t i = 0; i + 1 < fields[4].size(); i += 2)
        answer.bytes.push_back(static_cast<char>(std::stoul(fields[4].substr(i, 2), nullptr, 16)));
    }
    return answer;
  }
  return answer;
}

// Writes an argument as "[size:content]", where size is the room the caller offers and the content
// covers only the length bytes sent. A five-byte "Zav0" with its NUL becomes "[5:Zav0]", and an
// argument without data keeps its size and shows nothing after the colon.
std::string ArgumentText(const TKovexRequestArg& argument) {
  std::string text = "[" + std::to_string(argument.size) + ":";
  const int32_t length = argument.data ? argument.length : 0;
  // Text must end in a NUL and hold only printable ASCII before it. The NUL also lets the append
  // below treat the data as a C string.
  bool printable = length > 0 && argument.data[length - 1] == 0;
  for (int32_t i = 0; printable && i + 1 < length; ++i) printable = argument.data[i] >= 0x20 && argument.data[i] < 0x7F;
  if (printable) {
    text += reinterpret_cast<const char*>(argument.data);
  } else if (length > 256) {  // a file image: its start and its size
    char start[16];
    std::snprintf(start, sizeof start, "%02x%02x...", argument.data[0], argument.data[1]);
    text += start + std::to_string(length);
  } else {
    char hex[3];
    for (int32_t i = 0; i < length; ++i) {
      std::snprintf(hex, sizeof hex, "%02x", argument.data[i]);
      text += hex;
    }
  }
  return text + "]";
}

// Copies with memcpy because the byte pointer need not be aligned for an int32_t. Missing data, or
// fewer than four bytes, reads as 0.
int32_t Int32Of(const TKovexRequestArg& argument) {
  int32_t value = 0;
  if (argument.data && argument.length >= 4) std::memcpy(&value, argument.data, 4);
  return value;
}

// The strnlen bound matters because the received bytes need not contain a NUL; where there is one,
// the text ends there.
std::string TextOf(const TKovexRequestArg& argument) {
  if (!argument.data || argument.length <= 0) return "";
  return std::string(reinterpret_cast<const char*>(argument.data),
                     strnlen(reinterpret_cast<const char*>(argument.data), static_cast<size_t>(argument.length)));
}

// Requests of the query and configuration keys: logged, then answered from the
// canned answers into the argument that receives the answer (-1: none).
int32_t CannedRequest(FixtureHandle* handle, int32_t code, int32_t count, TKovexRequestArg* arguments,
                      int32_t* resultSize, uint8_t** result) {
  std::string line = "request " + std::to_string(code);
  for (int32_t i = 0; i < count; ++i) line += " " + ArgumentText(arguments[i]);
  Say(line);
  // The text of argument 0 is the default selector. The cases below replace it where the request
  // is told apart by numbers, and name the argument that takes the answer.
  std::string selector = count > 0 ? TextOf(arguments[0]) : "";
  int output = -1;
  switch (code) {
    case KOVEX_REQ_QUERY: selector = std::to_string(Int32Of(arguments[0])); output = 1; break;
    case KOVEX_REQ_PENDING_RESULT: output = 1; break;
    case KOVEX_REQ_DISK_IO_STATUS:
      // Two numbers form the key: item 3 of file 1 is looked up as "3,1".
      selector = std::to_string(Int32Of(arguments[0])) + "," + std::to_string(Int32Of(arguments[1]));
      output = 2;
      break;
    case KOVEX_REQ_SYS_COMMAND: output = 2; break;
    case KOVEX_REQ_MEMORY_READ: output = 2; break;
    case KOVEX_REQ_HARDWARE_READ: output = 1; break;
    case KOVEX_REQ_DISK_IO_PATH: output = 3; break;
  }
  // A caller that sent too few arguments has no place for the answer, so the bytes are dropped and
  // only the status counts.
  if (output >= count) output = -1;
  CannedAnswer answer = AnswerFind(code, selector);
  // A service that stops for a restart and never comes back: it takes no
  // further call and ends once this one is answered.
  if (code == KOVEX_REQ_SERVER_CONTROL && selector.rfind("ServiceRestart", 0) == 0 &&
      std::getenv("ZAV_FIXTURE_RESTART_ENDS"))
    RpcMgmtStopServerListening(nullptr);
  // Query kind 3 has a built-in answer, the name of the handle with a leading backslash, such as
  // "\Zav0\Loop". A matching line in the answers file takes precedence.
  if (!answer.found && code == KOVEX_REQ_QUERY && selector == "3") {
    answer.bytes = (handle->name.empty() ? "" : "\\" + handle->name);
    answer.bytes.push_back('\0');
  }
  // The lengths are cleared only after the log line and the selector have been read from them.
  // From here on, an argument carries bytes back only if its length is set again.
  for (int32_t i = 0; i < count; ++i) arguments[i].length = 0;
  if (answer.status != 0) {
    // A failure may still carry its answer (a disk session's status).
    if (output >= 0 && !answer.bytes.empty() && static_cast<int32_t>(answer.bytes.size()) <= arguments[output].size) {
      std::memcpy(arguments[output].data, answer.bytes.data(), answer.bytes.size());
      arguments[output].length = static_cast<int32_t>(answer.bytes.size());
    }
    // The error text travels in a separate result, allocated with MIDL_user_allocate because the
    // server stub releases it once it has been sent. Its size of 16 includes the NUL.
    const char text[] = "fixture says no";
    *result = static_cast<uint8_t*>(MIDL_user_allocate(sizeof text));
    std::memcpy(*result, text, sizeof text);
    *resultSize = sizeof text;
    return answer.status;
  }
  if (output >= 0) {
    TKovexRequestArg& target = arguments[output];
    const int32_t needed = static_cast<int32_t>(answer.bytes.size());
    // An answer that does not fit is not cut. The caller gets the size it needs and a length of 0:
    // a 10-byte answer for a 4-byte argument sets size to 10 and copies nothing.
    if (needed > target.size) {
      target.size = needed;
      return kBufferSmall;
    }
    if (needed) std::memcpy(target.data, answer.bytes.data(), answer.bytes.size());
    target.length = needed;
    // This request returns the natural format beside the data, as four bytes in argument 2. A
    // format of 0 in the answers file leaves that argument empty.
    if (code == KOVEX_REQ_PENDING_RESULT && count > 2 && answer.natural) {
      std::memcpy(arguments[2].data, &answer.natural, 4);
      arguments[2].length = 4;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

// Logs the open before checking it, so refused opens appear too. The line "open <id> <name>" is
// what the client test parses for client ids. Slashes become backslashes first, because the keys
// of g_pipes use those. An empty name or "$Kovex32" gives a handle on the server itself.
KOVEX_CONTEXT_HANDLE KOVEX_OpenDriver(handle_t, int32_t clientId, char* name, int32_t, int32_t* status) {
  std::string text = name ? name : "";
  std::replace(text.begin(), text.end(), '/', '\\');
  Say("open " + std::to_string(clientId) + " " + text);
  Pipe* pipe = nullptr;
  if (!text.empty() && text != "$Kovex32") {
    size_t separator = text.find('\\');
    // Without a separator substr receives npos and yields the whole name, so "Zav0" and
    // "Zav0\Loop" pass the same board check.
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

// Closing a null context succeeds and logs nothing. Setting the context to null tells the RPC run
// time that the handle is gone, so no rundown follows for it.
int32_t KOVEX_CloseDriver(KOVEX_CONTEXT_HANDLE* context) {
  auto* handle = static_cast<FixtureHandle*>(*context);
  if (!handle) return 0;
  Say("close " + handle->name);
  {
    // Calls on one handle are not serialised here, as in the service: one still
    // running on this handle may read it, so it is kept to the end.
    std::lock_guard lock(g_lock);
    g_closed.emplace_back(handle);
  }
  *context = nullptr;
  return 0;
}

// Serves three small requests on a pipe, each answering one int32_t. The code is checked before
// the handle, so an unknown code gives kNotSupported even on a handle without a pipe.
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
    // A flush must bring eight bytes of input, though their content is not looked at.
    if (inputSize != 8 || !input) return kNotSupported;
    answer = static_cast<int32_t>(pipe.data.size());
    // The discarded bytes count as passed, so offsets reported by later peeks remain positions in
    // the whole stream.
    pipe.headOffset += answer;
    pipe.data.clear();
    // A flush may be sent without room for an answer; the number of bytes discarded is then not
    // reported.
    if (*outputSize == 0) return 0;
  }
  if (*outputSize < 4) return kBufferSmall;
  std::memcpy(output, &answer, 4);
  *outputSize = 4;
  return 0;
}

// Takes what is there and does not wait: a request for 20 bytes with 8 held returns 8, and an
// empty pipe gives success with a count of 0.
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
  // A write that does not fit is shortened, not refused: with 4090 bytes held, a write of 10
  // stores 6 and reports 6.
  int32_t taken = std::min<int32_t>(*count, static_cast<int32_t>(kPipeCapacity - pipe.data.size()));
  pipe.data.insert(pipe.data.end(), data, data + taken);
  *count = taken;
  return 0;
}

int32_t KOVEX_SysCalls(handle_t, int32_t code, int32_t argument1, int32_t argument2, int32_t inputSize,
                       uint8_t* input, int32_t* result, int32_t* outputSize, uint8_t* output) {
  // Read once, at the first call, so the variable has to be in the server's environment when it
  // starts.
  static const bool sayCalls = std::getenv("ZAV_FIXTURE_SAY_CALLS") != nullptr;
  if (sayCalls) Say("sys " + std::to_string(code));
  switch (code) {
    case KOVEX_SYS_CLIENT_ID: {
      std::lock_guard lock(g_lock);
      *result = ++g_nextClientId;
      return 0;
    }
    case KOVEX_SYS_RESOURCE: {
      Say("resource " + std::to_string(*outputSize));
      // Too small a buffer is refused outright. Otherwise exactly 264 bytes of a fixed pattern are
      // written, which a test can recognise.
      if (*outputSize < 264) return kBufferSmall;
      std::memset(output, 0x5A, 264);
      return 0;
    }
    case KOVEX_SYS_WAKE_CLIENT:
      Say("wake " + std::to_string(argument1));
      return 0;
    case KOVEX_SYS_COM_PIPE: {
      // The input is a text with its NUL, which inputSize - 1 leaves out. For "Zav0\Extra 4096"
      // the key is "Zav0\Extra"; the size after the blank is only logged, as pipes here share one
      // capacity. Without a blank the whole text is the key.
      std::string text(reinterpret_cast<char*>(input), static_cast<size_t>(inputSize > 0 ? inputSize - 1 : 0));
      std::string key = text.substr(0, text.find(' '));
      Say("compipe " + std::to_string(argument2) + " " + text);
      if (!BoardKnown(key.substr(0, key.find('\\')))) return kBoardUndefined;
      std::lock_guard lock(g_lock);
      // An argument2 of 1 creates the pipe, and other values delete it. The results of emplace and
      // erase tell whether the name was there before, so no separate lookup is needed.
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

// The result is cleared first, so paths that set no error text return none. Pipe requests are
// answered here from the Pipe, and the listed others go through CannedRequest.
int32_t KOVEX_RequestDispatch(KOVEX_CONTEXT_HANDLE context, int32_t code, int32_t argumentCount,
                              TKovexRequestArg* arguments, int32_t* resultSize, uint8_t** result) {
  auto* handle = static_cast<FixtureHandle*>(context);
  *resultSize = 0;
  *result = nullptr;
  switch (code) {
    case KOVEX_REQ_VALIDATE: {
      // Starts at -1 so that a malformed request counts as asking for an unsupported code. Only
      // the peek is confirmed, and only on a pipe handle.
      int32_t asked = -1;
      if (argumentCount == 1 && arguments[0].length == 4) std::memcpy(&asked, arguments[0].data, 4);
      arguments[0].length = 0;
      return asked == KOVEX_REQ_BUFFER_PEEK && handle->pipe ? 0 : kNotSupported;
    }
    case KOVEX_REQ_PIPE_EMPTY:
      return handle->pipe ? 0 : kWrongKind;
    case KOVEX_REQ_BUFFER_PEEK: {
      // The record is a fixed 52 bytes: the most bytes wanted come in at offset 8, and the stream
      // offset and the byte count go back at 40 and 48.
      if (!handle->pipe || argumentCount != 2 || arguments[0].length != 52) return kWrongKind;
      uint8_t* record = arguments[0].data;
      int32_t most = 0;
      std::memcpy(&most, record + 8, 4);
      std::lock_guard lock(g_lock);
      Pipe& pipe = *handle->pipe;
      // Limited by the request, the caller's buffer and the bytes held. They are copied without
      // being removed, so a later read gets them again.
      int32_t got = std::min<int32_t>({most, arguments[1].size, static_cast<int32_t>(pipe.data.size())});
      std::copy(pipe.data.begin(), pipe.data.begin() + got, arguments[1].data);
      arguments[1].length = got;
      std::memcpy(record + 40, &pipe.headOffset, 8);
      std::memcpy(record + 48, &got, 4);
      return 0;
    }
    case KOVEX_REQ_QUERY:
    case KOVEX_REQ_PENDING_RESULT:
    case KOVEX_REQ_DISK_IO_STATUS:
    case KOVEX_REQ_SERVER_CONTROL:
    case KOVEX_REQ_SYS_COMMAND:
    case KOVEX_REQ_ZAVL_RELOAD:
    case KOVEX_REQ_ZAV_RESET:
    case KOVEX_REQ_MEMORY_READ:
    case KOVEX_REQ_HARDWARE_READ:
    case KOVEX_REQ_HARDWARE_WRITE:
    case KOVEX_REQ_DISK_IO_PATH:
    case KOVEX_REQ_MODULE_LOAD:
    case KOVEX_REQ_MODULE_UNLOAD:
    case KOVEX_REQ_MODULE_INSTALL:
    case KOVEX_REQ_MODULE_UNINSTALL:
      return CannedRequest(handle, code, argumentCount, arguments, resultSize, result);
  }
  for (int32_t i = 0; i < argumentCount; ++i) arguments[i].length = 0;
  return kNotSupported;
}

// The RPC run time calls this when a client is lost with the context still open. No close has come
// for such a handle, so it is freed here and not kept in g_closed.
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
    // Splits at the first colon: "ncalrpc:UlonLink" is the transport ncalrpc with the endpoint
    // UlonLink.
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
  // The null entry-point vector selects the routines above as the implementation. The flag lets
  // unauthenticated calls reach the callback, and the callback admits each caller.
  RPC_STATUS status = RpcServerRegisterIf2(KOVEX_ServerInterface_v2_1_s_ifspec, nullptr, nullptr,
                                           RPC_IF_ALLOW_CALLBACKS_WITH_NO_AUTH, 64, RPC_C_NO_MAX_RPC_SIZE,
                                           [](RPC_IF_HANDLE, void*) -> RPC_STATUS { return RPC_S_OK; });
  if (status == RPC_S_OK) {
    // Lets several calls run at once on one context handle, which is why the routines above lock
    // and why closed handles are kept. Set before listening so that it holds from the first call.
    RpcSsDontSerializeContext();
    // The last argument makes the call return at once instead of blocking, so "ready" can be
    // printed when clients can already connect.
    status = RpcServerListen(1, 64, 1);
  }
  if (status != RPC_S_OK) {
    Say("listen failed " + std::to_string(status));
    return 2;
  }
  Say("ready");
  // Blocks until RpcMgmtStopServerListening is called and the running calls have ended; then the
  // process exits with 0.
  RpcMgmtWaitServerListen();
  return 0;
}
