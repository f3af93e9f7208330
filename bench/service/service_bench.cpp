// The null request through the client library to the running service and back:
// devhost, scmd and TrovixService started through the service manager, and a
// handle of the local server on which the configuration key "Abort" sends the
// server-control request, which the server answers at once on a server handle.
// Beside it, a raw Unix-socket ping-pong of the same bytes each way.
#include "raw_unix_peer.h"
#include "running_system.h"

#include <platform/kernel.h>
#include <zavio32.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Bytes on the wire of the "Abort" request (procedure 7, code 23, two argument
// buffers: the key with its NUL and the 4-byte field) and of its reply, in which
// the two input buffers come back as sizes only; headers included.
constexpr size_t kAbortRequestBytes = 16 + 16 + 2 + 2 + 4 + 20 + 4 + 4 + 4 + (4 + 4 + 1 + 6) + (4 + 4 + 1 + 4);
constexpr size_t kAbortReplyBytes = 16 + (4 + 4) + (4 + 4) + 4 + 1 + 4;
static_assert(kAbortRequestBytes == 100 && kAbortReplyBytes == 41);

struct Service {
  trovix::e2e::RunningSystem system;
  HZAV handle = nullptr;

  Service() {
    if (!system.ok()) {
      std::fprintf(stderr, "the system did not start: %s\n", system.error().c_str());
      std::exit(1);
    }
    handle = ZavHandleOpenA("\\\\.", 0x20000000);
    if (!handle) {
      std::fprintf(stderr, "the local server did not open: 0x%08X\n", static_cast<unsigned>(GetLastError()));
      std::exit(1);
    }
  }
  ~Service() { ZavHandleClose(handle); }
};

Service& TheService() {
  static Service service;
  return service;
}

void BM_ZavNullRequest(benchmark::State& state) {
  HZAV handle = TheService().handle;
  TZavHandleQueryA record{28, "Abort", nullptr, 0, 3};
  for (auto _ : state) {
    if (!ZavHandleConfigA(handle, &record)) state.SkipWithError("Abort failed");
  }
}
BENCHMARK(BM_ZavNullRequest)->UseRealTime();

void BM_RawUnixPingPongOfTheNullRequest(benchmark::State& state) {
  std::string path = (TheService().system.root() / "raw.sock").string();
  trovix::bench::RawPingPong(state, path, kAbortRequestBytes, kAbortReplyBytes);
}
BENCHMARK(BM_RawUnixPingPongOfTheNullRequest)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
