// The system as it runs: devhost, scmd and TrovixService started through the
// service manager, reached by client programs that link the client library.
#include "running_system.h"

#include "kovex_interface.h"

#include <platform/eventlog.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using trovix::e2e::RunningSystem;
using trovix::e2e::WaitLimit;
using trovix::test::BinDir;
using trovix::test::ChildProcess;

class RunningService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(system_.ok()) << system_.error(); }

  // A client program running the steps of zavio32's test client.
  static std::unique_ptr<ChildProcess> Client(const std::vector<std::string>& steps) {
    return std::make_unique<ChildProcess>((BinDir() / "zav_client").string(), steps);
  }

  // Runs a client to its end and gives its output.
  std::string RunClient(const std::vector<std::string>& steps) {
    auto client = Client(steps);
    EXPECT_EQ(client->Wait(WaitLimit()), 0) << client->Output() << system_.DaemonOutput();
    return client->Output();
  }

  // A client id taken directly from the service, as the client library's binding takes one.
  static int32_t RawClientId() {
    RPC_BINDING_HANDLE binding = nullptr;
    if (RpcBindingFromStringBindingA(reinterpret_cast<RPC_CSTR>(const_cast<char*>("ncalrpc:[UlonLink]")), &binding))
      return -1;
    int32_t id = -1, size = 0;
    uint8_t none = 0;
    RpcTryExcept {
      if (kovex_client::KOVEX_SysCalls(binding, KOVEX_SYS_CLIENT_ID, 741, 411, 0, nullptr, &id, &size, &none) != 0)
        id = -1;
    }
    RpcExcept(1) {
      id = -1;
    }
    RpcEndExcept;
    RpcBindingFree(&binding);
    return id;
  }

  void Touch(const std::string& name) { std::ofstream(system_.root() / name) << "go\n"; }
  std::string Flag(const std::string& name) { return (system_.root() / name).string(); }

  RunningSystem system_;
};

TEST_F(RunningService, ClientOpensTheServerLocallyAndFindsNoBoard) {
  int32_t before = RawClientId();
  ASSERT_GT(before, 0);
  std::string output =
      RunClient({"open", "\\\\.", "0x20000000", "query", "0", "28", "64", "1", "BindTransport", "close", "0",
                 "open", "\\\\.\\Zav0", "0x20000000"});
  EXPECT_NE(output.find("open \\\\. -> 0\n"), std::string::npos) << output;
  EXPECT_NE(output.find("close -> 1\n"), std::string::npos) << output;
  EXPECT_NE(output.find("open \\\\.\\Zav0 -> -1 0xE2000002 "), std::string::npos) << output;
  // The client's two bindings (the first went with its last handle) took the ids between.
  EXPECT_EQ(RawClientId(), before + 3);
  // The local name is bound over the local transport and served on its endpoint.
  EXPECT_NE(output.find("query BindTransport -> 1\n  = Local Communications|\n"), std::string::npos) << output;
  EXPECT_TRUE(std::filesystem::exists(system_.root() / "run" / "lrpc.UlonLink"));
}

// The server's handle list is not visible outside the service; its open-control
// record, which every handle of the list counts on, is: a read handle on the server
// excludes every other read handle until it is closed.
TEST_F(RunningService, KilledClientHasItsHandlesRunDown) {
  auto holder = Client({"open", "\\\\.", "0x80000000", "open", "\\\\.", "0x20000000", "open", "\\\\.", "0x20000000",
                        "hold"});
  ASSERT_TRUE(holder->WaitForOutput("holding", WaitLimit())) << holder->Output();
  ASSERT_EQ(holder->Output().find("-> -1"), std::string::npos) << holder->Output();
  std::string refused = RunClient({"open", "\\\\.", "0x80000000"});
  EXPECT_NE(refused.find("open \\\\. -> -1 0xE200002B "), std::string::npos) << refused;

  holder->Kill();
  std::string after = RunClient({"openwait", "\\\\.", "0x80000000", std::to_string(WaitLimit().count())});
  EXPECT_NE(after.find("open \\\\. -> 0\n"), std::string::npos) << after;
}

// Two clients hold a handle of the local server while the service is stopped
// and started again through the service manager: one calls while it is down,
// the other only after it came back.
TEST_F(RunningService, ClientsRebindAfterTheServiceRestarts) {
  const std::vector<std::string> abort0 = {"config", "0", "28", "0", "0", "Abort"};
  const std::vector<std::string> abort1 = {"config", "1", "28", "0", "0", "Abort"};
  auto steps = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const std::vector<std::string> open = {"open", "\\\\.", "0x20000000"};
  auto caller = Client(steps({open, abort0, {"waitfile", Flag("stopped")}, open, {"waitfile", Flag("started")},
                              {"close", "0"}, open, abort1, {"close", "1"}}));
  auto quiet = Client(steps({open, abort0, {"waitfile", Flag("started")}, abort0, open, abort1, {"close", "1"}}));
  for (auto* client : {caller.get(), quiet.get()})
    ASSERT_TRUE(client->WaitForOutput("config Abort -> 1\n", WaitLimit())) << client->Output();
  ASSERT_TRUE(system_.StopService()) << system_.error();
  Touch("stopped");
  // While the service is down the binding's call fails as unavailable, which renews the binding.
  ASSERT_TRUE(caller->WaitForOutput("open \\\\. -> -1", WaitLimit())) << caller->Output();
  ASSERT_TRUE(system_.StartService()) << system_.error();
  Touch("started");
  for (auto* client : {caller.get(), quiet.get()}) ASSERT_EQ(client->Wait(WaitLimit()), 0) << client->Output();

  std::string output = caller->Output();
  EXPECT_NE(output.find("open \\\\. -> -1 0x000006BA "), std::string::npos) << output;
  // The handle of the stopped service is gone; a new open binds again and works.
  EXPECT_NE(output.find("close -> 0 0x00000006 "), std::string::npos) << output;
  EXPECT_NE(output.find("open \\\\. -> 1\nconfig Abort -> 1\n  = field=0\nclose -> 1\n"), std::string::npos)
      << output;
  // The quiet client's next call, on its old handle, fails; the one after opens anew and works.
  output = quiet->Output();
  size_t restarted = output.find("config Abort -> 0 0x00000006 ");
  EXPECT_NE(restarted, std::string::npos) << output;
  EXPECT_NE(output.find("open \\\\. -> 1\nconfig Abort -> 1\n", restarted), std::string::npos) << output;
}

// Controls keep arriving while the service stops: the handler's reports and the
// service thread's share the status record, and a stop control handled while the
// service ends still finds its stop event. The sanitizers' reports of the
// service process fail this test.
TEST_F(RunningService, ControlsArriveWhileTheServiceStops) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = OpenServiceA(manager, "TrovixService", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  for (int round = 0; round < 2; ++round) {
    std::atomic<bool> stopped{false};
    std::thread controller([&] {
      for (int i = 0; !stopped; ++i) {
        SERVICE_STATUS status{};
        if (!ControlService(service, i % 4 == 3 ? SERVICE_CONTROL_STOP : SERVICE_CONTROL_INTERROGATE, &status))
          std::this_thread::yield();
      }
    });
    EXPECT_TRUE(trovix::e2e::WaitUntil([&] { return system_.ServiceState() == SERVICE_STOPPED; })) << system_.DaemonOutput();
    stopped = true;
    controller.join();
    EXPECT_TRUE(system_.StartService()) << system_.error();
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

}  // namespace

namespace {

// The server library refuses to start on Windows before 10, and the service
// program that links it then cannot run: the service never starts, and its
// event and the program's own message say why.
TEST(ServiceOnOldWindows, DoesNotStartAndSaysWhy) {
  trovix::e2e::SystemOptions options;
  options.startService = false;
  options.serviceEnvironment = {"TROVIX_WINDOWS_VERSION=6.3.9600"};
  RunningSystem system(options);
  ASSERT_TRUE(system.ok()) << system.error();
  EXPECT_FALSE(system.StartService());
  EXPECT_NE(system.error().find("StartService: 1067"), std::string::npos) << system.error();
  EXPECT_EQ(system.ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_FALSE(std::filesystem::exists(system.root() / "run" / "lrpc.UlonLink"));
  EXPECT_NE(system.DaemonOutput().find("TrovixService: the library TrovixServiceUtil failed to initialize; the program "
                                       "cannot start (0xC0000142)"),
            std::string::npos)
      << system.DaemonOutput();
  bool logged = false;
  for (const char* log : {"Application", "System"})
    for (const auto& entry : trovix::platform::ReadEventLog(log))
      logged |= entry.source == "TrovixService" && entry.eventId == 0xE3000001u && !entry.strings.empty() &&
                entry.strings[0] == "Operating system not supported";
  EXPECT_TRUE(logged);
}

}  // namespace
