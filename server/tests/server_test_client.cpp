// A client process of the server tests.
//   server_test_client hold <count>           : opens <count> server handles, prints "held" and waits to be killed
//   server_test_client control <uid> <command>: drops to <uid>, opens a server handle, sends the
//                                               server-control command and prints "status <hex>"
//   server_test_client read <pipe> [<ms>]     : opens the pipe for reading, prints "reading <client id>" and reads
//                                               without time-out (or for <ms>), then prints "read <status> <count>"
//   server_test_client wake <client id>       : sends the wake of the client id, prints "woken <status>"
//   server_test_client flush <pipe>           : opens the pipe for reading and a server handle, prints
//                                               "flushing" and flushes the pipe's input for about 24 days
#include <kovex_interface.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

KOVEX_CONTEXT_HANDLE OpenServer(RPC_BINDING_HANDLE binding) {
  int32_t status = -1;
  KOVEX_CONTEXT_HANDLE handle = kovex_client::KOVEX_OpenDriver(binding, 0, "", 0x20000000, &status);
  if (!handle || status != 0) {
    std::printf("open failed %x\n", static_cast<unsigned>(status));
    std::exit(3);
  }
  return handle;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  if (mode == "control") {
    uid_t uid = static_cast<uid_t>(std::atoi(argv[2]));
    if (uid != getuid() && (setgid(uid) != 0 || setuid(uid) != 0)) return 5;
  }
  RPC_BINDING_HANDLE binding = nullptr;
  if (RpcBindingFromStringBindingA(reinterpret_cast<RPC_CSTR>(const_cast<char*>("ncalrpc:[UlonLink]")), &binding) !=
      RPC_S_OK)
    return 2;
  RpcTryExcept {
    if (mode == "hold") {
      std::vector<KOVEX_CONTEXT_HANDLE> handles;
      for (int i = 0; i < std::atoi(argv[2]); ++i) handles.push_back(OpenServer(binding));
      std::printf("held\n");
      std::fflush(stdout);
      for (;;) pause();
    }
    if (mode == "read") {
      int32_t clientId = 0, size = 0, status = -1;
      kovex_client::KOVEX_SysCalls(binding, 1, 0, 800, 0, nullptr, &clientId, &size, nullptr);
      KOVEX_CONTEXT_HANDLE handle =
          kovex_client::KOVEX_OpenDriver(binding, clientId, argv[2], static_cast<int32_t>(0x80000000u), &status);
      if (!handle) {
        std::printf("open failed %x\n", static_cast<unsigned>(status));
        return 3;
      }
      std::printf("reading %d\n", clientId);
      std::fflush(stdout);
      // Minimum 1 of 4 bytes; from the fifth field on, the wait slice and the total time.
      int32_t record[6] = {24, 1, 4, 0, 0, argc > 3 ? std::atoi(argv[3]) : 0}, count = 4;
      uint8_t data[4];
      status = kovex_client::KOVEX_BufferGetEx(handle, 24, reinterpret_cast<uint8_t*>(record), &count, data);
      std::printf("read %x %d\n", static_cast<unsigned>(status), count);
      return 0;
    }
    if (mode == "wake") {
      int32_t result = 0, size = 0;
      int32_t status = kovex_client::KOVEX_SysCalls(binding, 4, std::atoi(argv[2]), 0, 0, nullptr, &result, &size,
                                                    nullptr);
      std::printf("woken %x\n", static_cast<unsigned>(status));
      return 0;
    }
    if (mode == "flush") {
      int32_t clientId = 0, size = 0, status = -1;
      kovex_client::KOVEX_SysCalls(binding, 1, 0, 800, 0, nullptr, &clientId, &size, nullptr);
      KOVEX_CONTEXT_HANDLE handle =
          kovex_client::KOVEX_OpenDriver(binding, clientId, argv[2], static_cast<int32_t>(0x80000000u), &status);
      if (!handle) {
        std::printf("open failed %x\n", static_cast<unsigned>(status));
        return 3;
      }
      OpenServer(binding);
      std::printf("flushing\n");
      std::fflush(stdout);
      int32_t times[2] = {0x7FFFFFFF, 0x7FFFFFF0}, discarded = 0;
      size = 4;
      status = kovex_client::KOVEX_SendDriverMessage(handle, 7, 8, reinterpret_cast<uint8_t*>(times), &size,
                                                     reinterpret_cast<uint8_t*>(&discarded));
      std::printf("flushed %x\n", static_cast<unsigned>(status));
      return 0;
    }
    if (mode == "control" && argc == 4) {
      KOVEX_CONTEXT_HANDLE handle = OpenServer(binding);
      TKovexRequestArg argument = KovexArgInput(argv[3], static_cast<int32_t>(std::strlen(argv[3]) + 1));
      int32_t resultSize = 0;
      uint8_t* result = nullptr;
      int32_t status =
          kovex_client::KOVEX_RequestDispatch(handle, KOVEX_REQ_SERVER_CONTROL, 1, &argument, &resultSize, &result);
      std::printf("status %x\n", static_cast<unsigned>(status));
      kovex_client::KOVEX_CloseDriver(&handle);
      return 0;
    }
  }
  RpcExcept(1) {
    std::printf("failed %d\n", static_cast<int>(RpcExceptionCode()));
    return 4;
  }
  RpcEndExcept;
  return 2;
}
