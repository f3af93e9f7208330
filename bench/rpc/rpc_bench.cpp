// RPC round trips and transfers over "ncalrpc", each beside the same traffic
// on a raw Unix socket: a ping-pong of the null call's request and reply sizes,
// and a stream of 64 KiB writes.
#include "kovex_interface.h"
#include "raw_unix_peer.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Bytes on the wire of the null call (procedure 2, no input, no output), header included.
constexpr size_t kNullRequestBytes = 16 + 16 + 4 + 4 + 20 + 4 + 4 + 4 + 4;
constexpr size_t kNullReplyBytes = 16 + 4 + 4 + 4;
constexpr int32_t kChunk = 64 * 1024;

struct Server {
  RPC_BINDING_HANDLE binding = nullptr;
  KOVEX_CONTEXT_HANDLE handle = nullptr;
  std::string rawPath;

  Server() {
    char root[] = "/tmp/trvx-bench.XXXXXX";
    if (!mkdtemp(root)) std::abort();
    setenv("TROVIX_ROOT", root, 1);
    mkdir((std::string(root) + "/run").c_str(), 0755);  // the bench owns its root and makes it
    RpcServerUseProtseqEpA(reinterpret_cast<RPC_CSTR>(const_cast<char*>("ncalrpc")), 10,
                           reinterpret_cast<RPC_CSTR>(const_cast<char*>("BenchLink")), nullptr);
    RpcServerRegisterIf2(KOVEX_ServerInterface_v2_1_s_ifspec, nullptr, nullptr, RPC_IF_ALLOW_CALLBACKS_WITH_NO_AUTH,
                         RPC_C_LISTEN_MAX_CALLS_DEFAULT, RPC_C_NO_MAX_RPC_SIZE, nullptr);
    RpcSsDontSerializeContext();
    RpcServerListen(1, RPC_C_LISTEN_MAX_CALLS_DEFAULT, 1);
    RpcBindingFromStringBindingA(reinterpret_cast<RPC_CSTR>(const_cast<char*>("ncalrpc:[BenchLink]")), &binding);
    int32_t status = 0;
    handle = kovex_client::KOVEX_OpenDriver(binding, 1, "Zav0\\Bench", 0x20000000, &status);
    if (!handle) std::abort();
    rawPath = std::string(root) + "/raw.sock";
  }
};

Server& TheServer() {
  static Server server;
  return server;
}

using trovix::bench::RawPeer;

void BM_RawUnixPingPong(benchmark::State& state) {
  trovix::bench::RawPingPong(state, TheServer().rawPath, kNullRequestBytes, kNullReplyBytes);
}
BENCHMARK(BM_RawUnixPingPong)->UseRealTime();

void BM_RpcNullCall(benchmark::State& state) {
  Server& server = TheServer();
  uint8_t none = 0;
  for (auto _ : state) {
    int32_t size = 0;
    kovex_client::KOVEX_SendDriverMessage(server.handle, KOVEX_REQ_NOP, 0, nullptr, &size, &none);
  }
}
BENCHMARK(BM_RpcNullCall)->UseRealTime();

void BM_RawUnixStream64KiB(benchmark::State& state) {
  TheServer();
  RawPeer peer(TheServer().rawPath, kChunk, 0);
  std::vector<char> chunk(kChunk, 'x');
  for (auto _ : state) {
    size_t left = chunk.size();
    const char* p = chunk.data();
    while (left) {
      ssize_t n = write(peer.fd(), p, left);
      if (n <= 0) {
        state.SkipWithError("write");
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_RawUnixStream64KiB)->UseRealTime();

void BM_RpcWrite64KiB(benchmark::State& state) {
  Server& server = TheServer();
  std::vector<uint8_t> chunk(kChunk, 'x');
  uint8_t record[24] = {24};
  for (auto _ : state) {
    int32_t count = kChunk, spare = 0;
    kovex_client::KOVEX_BufferPutEx(server.handle, 24, record, &count, chunk.data(), &spare);
  }
  state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_RpcWrite64KiB)->UseRealTime();

void BM_RpcRead64KiB(benchmark::State& state) {
  Server& server = TheServer();
  std::vector<uint8_t> chunk(kChunk);
  uint8_t record[28] = {28};
  for (auto _ : state) {
    int32_t count = kChunk;
    kovex_client::KOVEX_BufferGetEx(server.handle, 28, record, &count, chunk.data());
  }
  state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_RpcRead64KiB)->UseRealTime();

}  // namespace

// The server side of the benchmarks: procedures that do no work of their own.
extern "C" {
KOVEX_CONTEXT_HANDLE KOVEX_OpenDriver(handle_t, int32_t, char*, int32_t, int32_t* status) {
  *status = 0;
  static int handle;
  return &handle;
}
int32_t KOVEX_CloseDriver(KOVEX_CONTEXT_HANDLE* context) {
  *context = nullptr;
  return 0;
}
int32_t KOVEX_SendDriverMessage(KOVEX_CONTEXT_HANDLE, int32_t, int32_t, uint8_t*, int32_t* outputSize, uint8_t*) {
  *outputSize = 0;
  return 0;
}
int32_t KOVEX_BufferGetEx(KOVEX_CONTEXT_HANDLE, int32_t, uint8_t*, int32_t* count, uint8_t* data) {
  std::memset(data, 'y', static_cast<size_t>(*count));
  return 0;
}
int32_t KOVEX_BufferPutEx(KOVEX_CONTEXT_HANDLE, int32_t, uint8_t*, int32_t*, uint8_t*, int32_t* spare) {
  *spare = 0;
  return 0;
}
int32_t KOVEX_SysCalls(handle_t, int32_t, int32_t, int32_t, int32_t, uint8_t*, int32_t* result, int32_t* outputSize,
                       uint8_t*) {
  *result = 0;
  *outputSize = 0;
  return 0;
}
int32_t KOVEX_SendDriverMessageEx(KOVEX_CONTEXT_HANDLE, int32_t, int32_t, uint8_t*, int32_t*, uint8_t*, int32_t*,
                                  uint8_t*, int32_t* allocatedSize, uint8_t** allocatedOutput) {
  *allocatedSize = 0;
  *allocatedOutput = nullptr;
  return 0;
}
int32_t KOVEX_RequestDispatch(KOVEX_CONTEXT_HANDLE, int32_t, int32_t, TKovexRequestArg*, int32_t* resultSize,
                              uint8_t** result) {
  *resultSize = 0;
  *result = nullptr;
  return 0;
}
void KOVEX_CONTEXT_HANDLE_rundown(KOVEX_CONTEXT_HANDLE) {}
}

BENCHMARK_MAIN();
