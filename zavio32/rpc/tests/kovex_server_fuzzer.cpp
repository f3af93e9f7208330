// Feeds arbitrary request streams to the server side of the interface: the
// run time's reading of messages, the server stubs' unmarshalling and the
// marshalling of what the procedures answer.
//
// Input: a sequence of chunks, each one byte of message type (its high bit sets
// the shared-region flag), two bytes of body length and the body; the harness
// adds the headers and the opening hello.
#include "kovex_interface.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Procedures that answer as much as their caller allows and, now and then,
// report more than they were given room for.
int32_t Fill(uint8_t* data, int32_t capacity, int32_t* size) {
  int32_t used = std::min<int32_t>(capacity, 4096);
  for (int32_t i = 0; i < used; ++i) data[i] = static_cast<uint8_t>(i);
  if (capacity > 0) data[capacity - 1] = 0;  // touches the last byte of the room given
  *size = used;
  return 0;
}

uint8_t* Allocated(int32_t* size, int32_t length) {
  auto* block = static_cast<uint8_t*>(MIDL_user_allocate(static_cast<size_t>(length)));
  std::memset(block, 'x', static_cast<size_t>(length));
  *size = length;
  return block;
}

bool Setup() {
  char root[] = "/tmp/trvx-fuzz.XXXXXX";
  if (!mkdtemp(root)) return false;
  setenv("TROVIX_ROOT", root, 1);
  std::string endpoint = "Fuzz" + std::to_string(getpid());
  RpcServerUseProtseqEpA(reinterpret_cast<RPC_CSTR>(const_cast<char*>("ncalrpc")), 10,
                         reinterpret_cast<RPC_CSTR>(endpoint.data()), nullptr);
  RpcServerRegisterIf2(KOVEX_ServerInterface_v2_1_s_ifspec, nullptr, nullptr, RPC_IF_ALLOW_CALLBACKS_WITH_NO_AUTH,
                       RPC_C_LISTEN_MAX_CALLS_DEFAULT, RPC_C_NO_MAX_RPC_SIZE, nullptr);
  RpcSsDontSerializeContext();
  return RpcServerListen(1, RPC_C_LISTEN_MAX_CALLS_DEFAULT, 1) == RPC_S_OK;
}

void Append(std::vector<uint8_t>& out, uint16_t type, const uint8_t* body, size_t size, uint16_t flags = 0) {
  uint32_t header[4] = {0x43505254, type | (static_cast<uint32_t>(flags) << 16), 0, static_cast<uint32_t>(size)};
  const uint8_t* h = reinterpret_cast<const uint8_t*>(header);
  out.insert(out.end(), h, h + 16);
  out.insert(out.end(), body, body + size);
}

}  // namespace

extern "C" {

KOVEX_CONTEXT_HANDLE KOVEX_OpenDriver(handle_t binding, int32_t clientId, char* name, int32_t openFlags,
                                      int32_t* status) {
  RPC_CSTR text = nullptr;
  if (RpcBindingToStringBindingA(binding, &text) == RPC_S_OK) RpcStringFreeA(&text);
  *status = 0;
  if (name && std::strlen(name) > 3) return nullptr;
  return new std::string(name ? name : "");
}

int32_t KOVEX_CloseDriver(KOVEX_CONTEXT_HANDLE* context) {
  delete static_cast<std::string*>(*context);
  *context = nullptr;
  return 0;
}

int32_t KOVEX_SendDriverMessage(KOVEX_CONTEXT_HANDLE, int32_t code, int32_t inputSize, uint8_t* input,
                                int32_t* outputSize, uint8_t* output) {
  uint32_t sum = 0;
  for (int32_t i = 0; i < inputSize; ++i) sum += input[i];
  Fill(output, *outputSize, outputSize);
  if (code & 1) *outputSize += 100;
  return static_cast<int32_t>(sum);
}

int32_t KOVEX_BufferGetEx(KOVEX_CONTEXT_HANDLE, int32_t recordSize, uint8_t* record, int32_t* count,
                          uint8_t* data) {
  for (int32_t i = 0; i < recordSize; ++i) record[i] ^= 1;
  return Fill(data, *count, count);
}

int32_t KOVEX_BufferPutEx(KOVEX_CONTEXT_HANDLE, int32_t recordSize, uint8_t* record, int32_t* count,
                          uint8_t* data, int32_t* spare) {
  uint32_t sum = 0;
  for (int32_t i = 0; i < *count; ++i) sum += data[i];
  *spare = static_cast<int32_t>(sum);
  return 0;
}

int32_t KOVEX_SysCalls(handle_t binding, int32_t code, int32_t argument1, int32_t argument2, int32_t inputSize,
                       uint8_t* input, int32_t* result, int32_t* outputSize, uint8_t* output) {
  RpcImpersonateClient(binding);
  RpcRevertToSelf();
  *result = inputSize;
  Fill(output, *outputSize, outputSize);
  if (code == 2) *outputSize = -5;
  if (code == 3) *outputSize = argument1;
  return 0;
}

int32_t KOVEX_SendDriverMessageEx(KOVEX_CONTEXT_HANDLE, int32_t code, int32_t inputSize, uint8_t* input,
                                  int32_t* outputSize, uint8_t* output, int32_t* secondOutputSize,
                                  uint8_t* secondOutput, int32_t* allocatedSize, uint8_t** allocatedOutput) {
  Fill(output, *outputSize, outputSize);
  Fill(secondOutput, *secondOutputSize, secondOutputSize);
  if (code & 1) *allocatedOutput = Allocated(allocatedSize, (code >> 1) & 0xFFF);
  return 0;
}

int32_t KOVEX_RequestDispatch(KOVEX_CONTEXT_HANDLE, int32_t code, int32_t argumentCount,
                              TKovexRequestArg* arguments, int32_t* resultSize, uint8_t** result) {
  for (int32_t i = 0; i < argumentCount; ++i) {
    if (!arguments[i].data) continue;
    for (int32_t k = 0; k < arguments[i].size; ++k) arguments[i].data[k] ^= 0x55;
    arguments[i].length = (code & 1) ? arguments[i].size + 7 : arguments[i].size;
    if (code & 2) arguments[i].size = -1;
  }
  if (code & 4) *result = Allocated(resultSize, 40);
  return 0;
}

void KOVEX_CONTEXT_HANDLE_rundown(KOVEX_CONTEXT_HANDLE context) { delete static_cast<std::string*>(context); }

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Setup();
  if (!ready) return 0;
  std::vector<uint8_t> stream;
  uint8_t id[16];
  std::memset(id, 0x11, sizeof id);
  Append(stream, 1, id, sizeof id);
  size_t at = 0;
  while (at + 3 <= size) {
    // The high bit of the type marks a body whose large arrays lie in the shared region.
    uint16_t type = data[at] & 0x7F;
    uint16_t flags = data[at] & 0x80 ? 1 : 0;
    size_t length = std::min<size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
    Append(stream, type, data + at + 3, length, flags);
    at += 3 + length;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) return 0;
  std::thread client([&] {
    size_t sent = 0;
    while (sent < stream.size()) {
      ssize_t n = send(pair[1], stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(pair[1], SHUT_WR);
    // The fuzzer's timer signals interrupt the reads; only the end of the stream ends them.
    char sink[65536];
    for (;;) {
      ssize_t n = recv(pair[1], sink, sizeof sink, 0);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
  });
  trovix::rpc::ndr::ServeLocalConnection(pair[0]);
  client.join();
  close(pair[1]);
  return 0;
}

}  // extern "C"
