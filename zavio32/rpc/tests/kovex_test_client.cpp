// A client process for tests: binds, opens handles, prints the first handle's
// token, optionally starts a call that blocks, and waits to be killed; or, with
// --close-at-exit, ends at once and closes its handles while the program ends,
// after its thread's thread-local objects are gone, as a library's unload does.
#include "kovex_interface.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct ClosedAtExit {
  std::vector<KOVEX_CONTEXT_HANDLE> handles;
  ~ClosedAtExit() { CloseAll(handles); }
  // Out of the destructor: the exception frame's rethrow path may not sit in a noexcept body.
  static void CloseAll(std::vector<KOVEX_CONTEXT_HANDLE>& handles) {
    for (auto& handle : handles) {
      int32_t status = -1;
      RpcTryExcept { status = kovex_client::KOVEX_CloseDriver(&handle); }
      RpcExcept(1) { status = static_cast<int32_t>(RpcExceptionCode()); }
      RpcEndExcept;
      std::printf("closed at exit %d\n", static_cast<int>(status));
    }
    std::fflush(stdout);
  }
};

}  // namespace

// kovex_test_client <string binding> <handle count> [--block | --close-at-exit]
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  RPC_BINDING_HANDLE binding = nullptr;
  if (RpcBindingFromStringBindingA(reinterpret_cast<RPC_CSTR>(argv[1]), &binding) != RPC_S_OK) return 2;
  int count = std::atoi(argv[2]);
  std::vector<KOVEX_CONTEXT_HANDLE> handles;
  RpcTryExcept {
    for (int i = 0; i < count; ++i) {
      int32_t status = -1;
      std::string name = "h" + std::to_string(i);
      KOVEX_CONTEXT_HANDLE handle = kovex_client::KOVEX_OpenDriver(binding, 1, name.c_str(), 0x20000000, &status);
      if (!handle || status != 0) return 3;
      handles.push_back(handle);
    }
  }
  RpcExcept(1) {
    std::printf("failed %d\n", static_cast<int>(RpcExceptionCode()));
    return 4;
  }
  RpcEndExcept;
  uint8_t token[20];
  NDRCContextMarshall(handles[0], token);
  std::string hex;
  for (uint8_t b : token) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  std::printf("token %s\n", hex.c_str());
  if (argc > 3 && std::string(argv[3]) == "--close-at-exit") {
    static ClosedAtExit atExit;  // destroyed after the main thread's thread-local objects
    atExit.handles = handles;
    return 0;
  }
  if (argc > 3 && std::string(argv[3]) == "--block") {
    std::thread([&] {
      RpcTryExcept {
        int32_t size = 0;
        uint8_t none = 0;
        kovex_client::KOVEX_SendDriverMessage(handles[0], 101, 0, nullptr, &size, &none);
      }
      RpcExcept(1) {}
      RpcEndExcept;
    }).detach();
  }
  std::printf("opened\n");
  std::fflush(stdout);
  for (;;) pause();
}
