// The in-process hook: the server places its service operations into the
// client library's binding to the local server. The client library's three
// entry points stand here in the test program, with one binding whose
// services object is the RPC client's until the server replaces it.
#include "server_core.h"

#include <kovex_client_services.h>
#include <platform/eventlog.h>
#include <platform/export_ordinals.h>
#include <testsupport/child_process.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <cstring>
#include <new>

namespace {

struct TQuery {
  int32_t iStructSize;
  const char* pszKey;
  void* pvResult;
  int32_t iResultSize;
  int32_t iResultFormat;
} __attribute__((packed));

alignas(void*) unsigned char g_bindingServices[sizeof(void*)];
int g_openHandles = 0;
int g_hookQueries = 0;

RPC_BINDING_HANDLE g_binding = nullptr;
bool g_bindingReady = false;  // only the hook test has a binding; elsewhere the open fails as without the library

TKovexServices* BindingServices() { return reinterpret_cast<TKovexServices*>(g_bindingServices); }

}  // namespace

extern "C" __attribute__((visibility("default"))) void* ZavHandleOpenA(const char* name, uint32_t flags) {
  int32_t status = 0;
  if (!g_bindingReady || std::strcmp(name, "\\\\.") != 0) return nullptr;
  // The binding's services object opens the server handle; over RPC this is the client's.
  if (!g_binding)
    RpcBindingFromStringBindingA(reinterpret_cast<RPC_CSTR>(const_cast<char*>("ncalrpc:[UlonLink]")), &g_binding);
  KOVEX_CONTEXT_HANDLE context = BindingServices()->Open(g_binding, 0, "", static_cast<int32_t>(flags), &status);
  if (!context) return nullptr;
  ++g_openHandles;
  return context;
}

extern "C" __attribute__((visibility("default"))) int ZavHandleQueryA(void*, TQuery* query) {
  if (std::strcmp(query->pszKey, "LocalSvcPtr_sys") != 0 || query->iResultSize < 8) return 0;
  ++g_hookQueries;
  uint64_t address = reinterpret_cast<uint64_t>(g_bindingServices);
  std::memcpy(query->pvResult, &address, 8);
  return 1;
}

extern "C" __attribute__((visibility("default"))) int ZavHandleClose(void* handle) {
  --g_openHandles;
  return BindingServices()->Close(&handle) == 0;
}

// The server binds these by ordinal, as it binds the client library's.
extern "C" __attribute__((visibility("default"))) const TROVIX_EXPORT_ORDINAL TrovixExportOrdinals[] = {
    {13, "ZavHandleClose"}, {14, "ZavHandleOpenA"}, {16, "ZavHandleQueryA"}, {0, nullptr}};

namespace {

using trovix::test::ScopedSystemRoot;

TEST(LocalHook, InProcessCallsReachTheServerWithoutRpc) {
  ScopedSystemRoot root;
  bConsole = 1;
  g_serverTimings.driverOpenRetryMs = 100;
  new (g_bindingServices) TClientServices();
  g_bindingReady = true;
  // The first open goes through the RPC client, which binds to the server's endpoint.
  ASSERT_EQ(KOVEX_ServiceStart(), 1);
  EXPECT_EQ(g_hookQueries, 1);
  // The hook's own handle is closed again; the object placed in the binding stays.
  EXPECT_EQ(g_openHandles, 0);
  size_t before = ServerHandles().Count();
  int32_t status = -1;
  KOVEX_CONTEXT_HANDLE handle = BindingServices()->Open(g_binding, 0, "", 0x20000000, &status);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(ServerHandles().Count(), before + 1);
  // The handle is the server's own object, opened by code of the service process.
  {
    THandleUse listed(handle);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->transport, 1);
  }
  uint8_t version[4] = {};
  int32_t size = 4;
  EXPECT_EQ(BindingServices()->SendDriverMessage(handle, KOVEX_REQ_SERVER_VERSION, 0, nullptr, &size, version), 0);
  EXPECT_EQ(BindingServices()->Close(&handle), 0);
  KOVEX_ServiceStop();
  ServiceStopFlag = 0;  // later tests in this process run without a service, not with a stopped one
  EXPECT_EQ(g_openHandles, 0);
  EXPECT_EQ(ServerHandles().Count(), 0u);
}

// Status reports in service mode go to the service manager's status call.
SERVICE_STATUS g_reported;
int g_reports = 0;

}  // namespace

extern "C" BOOL SetServiceStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS status) {
  g_reported = *status;
  ++g_reports;
  return TRUE;
}

namespace {

TEST(StatusReport, CheckpointsExitCodesAndConsoleMode) {
  bConsole = 0;
  ASSERT_TRUE(KOVEX_ReportStatusToSCMgr(2, 0, 3000));
  DWORD first = g_reported.dwCheckPoint;
  EXPECT_EQ(g_reported.dwControlsAccepted, 0u);
  ASSERT_TRUE(KOVEX_ReportStatusToSCMgr(4, 0, 0));
  EXPECT_EQ(g_reported.dwCheckPoint, 0u);
  EXPECT_EQ(g_reported.dwControlsAccepted, 1u);
  ASSERT_TRUE(KOVEX_ReportStatusToSCMgr(3, 0x20000005, 5000));
  EXPECT_EQ(g_reported.dwCheckPoint, first + 1);
  EXPECT_EQ(g_reported.dwWin32ExitCode, 1066u);
  EXPECT_EQ(g_reported.dwServiceSpecificExitCode, 5u);
  EXPECT_EQ(g_reported.dwWaitHint, 5000u);
  ASSERT_TRUE(KOVEX_ReportStatusToSCMgr(1, 1053, 0));
  EXPECT_EQ(g_reported.dwWin32ExitCode, 1053u);
  EXPECT_EQ(g_reported.dwCheckPoint, 0u);
  int reports = g_reports;
  bConsole = 1;
  EXPECT_TRUE(KOVEX_ReportStatusToSCMgr(2, 0, 3000));
  EXPECT_EQ(g_reports, reports);
}

TEST(StartFailure, EndpointFailureIsLogged) {
  ScopedSystemRoot root;
  bConsole = 1;
  g_serverTimings.endpointRetryMs = 200;
  trovix::test::ChildProcess other((trovix::test::BinDir() / "kovex_test_server").string(), {"ncalrpc:UlonLink"});
  ASSERT_TRUE(other.WaitForOutput("ready", std::chrono::seconds(20))) << other.Output();
  EXPECT_EQ(KOVEX_ServiceStart(), 0);
  KOVEX_ServiceStop();
  ServiceStopFlag = 0;
  bool logged = false;
  for (const auto& entry : trovix::platform::ReadEventLog()) {
    if (entry.source == "TrovixService" && entry.eventId == EVT_SYSTEM_ERROR && !entry.strings.empty() &&
        entry.strings[0] == "failed to register LRPC with a well-known endpoint UlonLink")
      logged = true;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
