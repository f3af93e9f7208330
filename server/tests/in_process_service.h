// The server started in this process, console-style, reached over RPC, with
// devhost running the kernel-mode driver when a test asks for it.
#pragma once

#include "server_core.h"

#include <testsupport/child_process.h>
#include <testsupport/devhost.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>

namespace trovix::test {

using namespace std::chrono_literals;

class InProcessService : public ::testing::Test {
 protected:
  void SetUp() override {
    bConsole = 1;
    g_serverTimings.driverOpenRetryMs = 100;
    g_serverTimings.endpointRetryMs = 400;
  }
  void TearDown() override {
    if (started_) KOVEX_ServiceStop();
    // The tests after this one in the process run without a service, not with a stopped one.
    ServiceStopFlag = 0;
    if (binding_) RpcBindingFree(&binding_);
    if (devhost_) {
      devhost_->Signal(SIGTERM);
      devhost_->Wait(20s);
    }
  }

  void StartDevhost() {
    devhost_ = std::make_unique<ChildProcess>((BinDir() / "devhost").string(), DevhostArguments());
    ASSERT_TRUE(devhost_->WaitForOutput("devhost: ready", 20s)) << devhost_->Output();
  }

  // The start's result; a failed start is stopped all the same.
  int TryStart() {
    started_ = true;
    return KOVEX_ServiceStart();
  }
  void Start() {
    ASSERT_EQ(KOVEX_ServiceStart(), 1) << std::hex << GetLastError();
    started_ = true;
  }

  RPC_BINDING_HANDLE Binding() {
    if (!binding_) {
      EXPECT_EQ(RpcBindingFromStringBindingA(reinterpret_cast<RPC_CSTR>(const_cast<char*>("ncalrpc:[UlonLink]")),
                                             &binding_),
                RPC_S_OK);
    }
    return binding_;
  }

  KOVEX_CONTEXT_HANDLE RemoteOpen(const char* name, int32_t* status) {
    return kovex_client::KOVEX_OpenDriver(Binding(), 1, name, 0x20000000, status);
  }

  ScopedSystemRoot root_;
  std::unique_ptr<ChildProcess> devhost_;
  RPC_BINDING_HANDLE binding_ = nullptr;
  bool started_ = false;
};

}  // namespace trovix::test
