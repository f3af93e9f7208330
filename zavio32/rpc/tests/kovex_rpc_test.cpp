// The interface over the RPC run time, end to end: a loopback server process,
// client processes that are killed, servers that go down and come back.
#include "kovex_client_services.h"
#include "kovex_interface.h"

#include <platform/kernel.h>

#include <testsupport/child_process.h>
#include <testsupport/system_root.h>
#include <testsupport/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <platform/root.h>
#include <platform/local_socket.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using trovix::test::BinDir;
using trovix::test::ChildProcess;

namespace {

// Server arguments and client string bindings are both built from this name, so the two sides meet
// on the same pipe.
const char kPipe[] = "\\pipe\\61ee6acc-6cec-4060-b5a2-0ba8aafe9068";

// Runs a call and turns an RPC exception into its status code. The stubs raise transport and
// context failures instead of returning them, while a procedure's own result is an ordinary return
// value, which is dropped here unless the lambda stores it.
template <typename F>
RPC_STATUS StatusOf(F&& call) {
  RpcTryExcept {
    call();
  }
  // The constant filter 1 takes whatever exception code arrives, so a wrong code shows up as a
  // failed comparison instead of ending the test program.
  RpcExcept(1) {
    return RpcExceptionCode();
  }
  RpcEndExcept;
  return RPC_S_OK;
}

// The result points into the string's own buffer. A temporary argument lives until the end of the
// full expression, which covers the call it is passed to, but the pointer must not be kept beyond
// that.
RPC_CSTR Text(const std::string& s) { return reinterpret_cast<RPC_CSTR>(const_cast<char*>(s.c_str())); }

// Common ground of the tests: the server runs as a child process under the computer name SERVERPC,
// while this process is the client CLIENTPC. Bindings made through Bind belong to the fixture and
// are freed in TearDown, so tests must not free them.
class KovexRpcTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TROVIX_COMPUTERNAME", "CLIENTPC", 1); }
  void TearDown() override {
    for (auto& binding : bindings_) RpcBindingFree(&binding);
  }

  // Starts the test server with endpoints and options as its arguments and returns once it has
  // printed "ready", so the caller's first call does not race the server's start. A missing
  // "ready" is recorded as a failure with the server's output, but the process object is still
  // returned.
  std::unique_ptr<ChildProcess> StartServer(std::vector<std::string> args, std::vector<std::string> environment = {}) {
    environment.push_back("TROVIX_COMPUTERNAME=SERVERPC");
    auto server = std::make_unique<ChildProcess>((BinDir() / "kovex_test_server").string(), args, environment);
    EXPECT_TRUE(server->WaitForOutput("ready", 10s)) << server->Output();
    return server;
  }

  // Making a binding does not need a running server; the restart test binds while the server is
  // down and sees the failure at the first call.
  RPC_BINDING_HANDLE Bind(const std::string& stringBinding) {
    RPC_BINDING_HANDLE binding = nullptr;
    EXPECT_EQ(RpcBindingFromStringBindingA(Text(stringBinding), &binding), RPC_S_OK) << stringBinding;
    bindings_.push_back(binding);
    return binding;
  }

  // Opens a context handle that must succeed. The status starts at -1, so the check for 0 also
  // catches a call that leaves it unwritten. The caller gets the handle even when the check fails.
  static KOVEX_CONTEXT_HANDLE Open(RPC_BINDING_HANDLE binding, const char* name) {
    int32_t status = -1;
    KOVEX_CONTEXT_HANDLE handle = kovex_client::KOVEX_OpenDriver(binding, 1, name, 0x20000000, &status);
    EXPECT_EQ(status, 0);
    return handle;
  }

  static int32_t Version(KOVEX_CONTEXT_HANDLE handle) {
    // The size goes in as the room at the output pointer, four bytes, and comes back as the length
    // written. The test server answers 800.
    int32_t size = 4, version = 0;
    EXPECT_EQ(kovex_client::KOVEX_SendDriverMessage(handle, KOVEX_REQ_SERVER_VERSION, 0, nullptr, &size,
                                                    reinterpret_cast<uint8_t*>(&version)),
              0);
    return version;
  }

  // Takes the next number from the server's client id counter. A fresh server gives 1, so the
  // value also tells how many such requests it has served; tests that compare exact ids depend on
  // no other caller using it.
  static int32_t ClientId(RPC_BINDING_HANDLE binding) {
    int32_t result = 0, size = 0;
    // The id comes back through the result parameter, so the output size is 0; the dummy byte
    // gives the output pointer a real target.
    uint8_t none = 0;
    EXPECT_EQ(kovex_client::KOVEX_SysCalls(binding, KOVEX_SYS_CLIENT_ID, 741, 411, 0, nullptr, &result, &size,
                                           &none),
              0);
    return result;
  }

  trovix::test::ScopedSystemRoot root_;
  std::vector<RPC_BINDING_HANDLE> bindings_;
};

// ---- all eight procedures on every transport ----

struct Transport {
  // The name becomes the test's suffix, the binding is what the client connects with, and the
  // protocol sequence is the prefix expected in the server's report of the caller's binding.
  const char* name;
  std::string binding;
  const char* protseq;
};

// GoogleTest finds this by argument-dependent lookup and prints the binding in failure messages
// instead of the struct's raw bytes.
void PrintTo(const Transport& transport, std::ostream* out) { *out << transport.binding; }

class KovexTransportTest : public KovexRpcTest, public ::testing::WithParamInterface<Transport> {};

// One server listens on three protocol sequences and the parameter picks the way in. Procedure 5
// comes first because it needs just a binding; the handle opened through procedure 0 then serves
// the later blocks until procedure 1 closes it, so the order of the blocks matters.
TEST_P(KovexTransportTest, ServesAllEightProcedures) {
  auto server = StartServer({"ncalrpc:KovexTest", "ncacn_ip_tcp:", std::string("ncacn_np:") + kPipe});
  RPC_BINDING_HANDLE binding = Bind(GetParam().binding);

  // Procedure 5: client ids from a counter, a refused version, the caller's own binding, the resource record.
  int32_t first = ClientId(binding);
  EXPECT_EQ(ClientId(binding), first + 1);
  // A result of -1 beforehand means that the 0 checked below was written by the refused call.
  int32_t result = -1, size = 0;
  uint8_t none = 0;
  EXPECT_EQ(static_cast<uint32_t>(kovex_client::KOVEX_SysCalls(binding, KOVEX_SYS_CLIENT_ID, 741, 801, 0, nullptr,
                                                               &result, &size, &none)),
            0xE2000025u);
  EXPECT_EQ(result, 0);
  char text[256] = {};
  // Four bytes cannot hold even the protocol sequence, so the call must fail and put the needed
  // size into the same variable. It therefore has to be set again before the second try.
  size = 4;
  EXPECT_EQ(static_cast<uint32_t>(kovex_client::KOVEX_SysCalls(binding, KOVEX_SYS_TRANSPORT, 8, 0, 0, nullptr,
                                                               &result, &size, reinterpret_cast<uint8_t*>(text))),
            0xE200000Eu);
  EXPECT_GT(size, 4);  // the size it needs comes back, the bytes do not overflow
  size = sizeof text;
  ASSERT_EQ(kovex_client::KOVEX_SysCalls(binding, KOVEX_SYS_TRANSPORT, 8, 0, 0, nullptr, &result, &size,
                                         reinterpret_cast<uint8_t*>(text)),
            0);
  // Searching backwards from position 0 can match at the very start alone, which makes this a test
  // for the prefix.
  EXPECT_EQ(std::string(text).rfind(std::string(GetParam().protseq) + ":", 0), 0u) << text;
  uint8_t resource[300];
  // The buffer is larger than the answer, so the size must shrink from 300 to 264.
  size = sizeof resource;
  const uint8_t input[3] = {1, 2, 3};
  ASSERT_EQ(kovex_client::KOVEX_SysCalls(binding, KOVEX_SYS_RESOURCE, 0, 0, 3, input, &result, &size, resource), 0);
  EXPECT_EQ(size, 264);
  // The OR of the four bytes is 0 exactly when each of them is 0.
  EXPECT_EQ(resource[4] | resource[5] | resource[6] | resource[7], 0);
  EXPECT_EQ(resource[0], 0xAB);

  // Procedure 0: a handle, a failure with a NULL handle, a NULL name.
  KOVEX_CONTEXT_HANDLE handle = Open(binding, "Zav0\\$SysIn");
  ASSERT_NE(handle, nullptr);
  int32_t status = 0;
  EXPECT_EQ(kovex_client::KOVEX_OpenDriver(binding, 1, "missing", 0x20000000, &status), nullptr);
  // The codes have the top bit set and are negative as int32_t; the cast lets them be compared
  // with the unsigned literal.
  EXPECT_EQ(static_cast<uint32_t>(status), 0xE2000002u);
  EXPECT_EQ(kovex_client::KOVEX_OpenDriver(binding, 1, nullptr, 0x20000000, &status), nullptr);
  EXPECT_EQ(static_cast<uint32_t>(status), 0xE2000002u);

  // Procedure 2: a 4-byte answer, an echo, the handle's name.
  EXPECT_EQ(Version(handle), 800);
  // The echo comes back reversed. Bytes repeat modulo 256, so message[299] is 299 - 256 = 43 and
  // must arrive as echo[0], while message[0] = 0 arrives as echo[299]. The 400-byte buffer shows
  // that the size is cut to the 300 bytes really returned.
  std::vector<uint8_t> message(300), echo(400);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i);
  size = static_cast<int32_t>(echo.size());
  ASSERT_EQ(kovex_client::KOVEX_SendDriverMessage(handle, 100, 300, message.data(), &size, echo.data()), 0);
  ASSERT_EQ(size, 300);
  EXPECT_EQ(echo[0], message[299]);
  EXPECT_EQ(echo[299], message[0]);
  size = sizeof text;
  ASSERT_EQ(kovex_client::KOVEX_SendDriverMessage(handle, 103, 0, nullptr, &size, reinterpret_cast<uint8_t*>(text)),
            0);
  // The string is built from the returned size, so this holds without a terminating NUL in the
  // answer.
  EXPECT_EQ(std::string(text, static_cast<size_t>(size)), "Zav0\\$SysIn");

  // Procedures 3 and 4: transfers larger than one socket buffer.
  const int32_t kBig = 200000;
  std::vector<uint8_t> data(kBig);
  uint8_t record[28] = {28};
  int32_t count = kBig;
  ASSERT_EQ(kovex_client::KOVEX_BufferGetEx(handle, 28, record, &count, data.data()), 0);
  ASSERT_EQ(count, kBig);
  // The server fills byte i with i * 7 plus the record size, truncated to eight bits. For the last
  // byte that is 199999 * 7 + 28 = 1400021, which leaves 213.
  EXPECT_EQ(data[kBig - 1], static_cast<uint8_t>((kBig - 1) * 7 + 28));
  // The server adds up the bytes it received and returns the total through the spare argument, so
  // one number checks the whole transfer. At most 200000 * 255 = 51000000, it fits an int32_t.
  uint32_t sum = 0;
  for (uint8_t b : data) sum += b;
  int32_t spare = 0;
  count = kBig;
  ASSERT_EQ(kovex_client::KOVEX_BufferPutEx(handle, 24, record, &count, data.data(), &spare), 0);
  EXPECT_EQ(static_cast<uint32_t>(spare), sum);
  // A large record beside a large read, then a small read after it: each
  // reply holds exactly the bytes the server wrote for it.
  std::vector<uint8_t> bigRecord(8192, 0x5A);
  // The first byte stays 28 while the record size is 8192, so the pattern check below tells the
  // size argument from the byte inside the record.
  bigRecord[0] = 28;
  std::memcpy(bigRecord.data() + bigRecord.size() - 4, "tail", 4);
  const int32_t bigRecordSize = static_cast<int32_t>(bigRecord.size());
  // Both counts are below kBig, so data[wanted] exists and can be checked as the first untouched
  // byte. Refilling with 0xEE in each round keeps bytes of the long read from passing as the
  // answer to the short one.
  for (int32_t wanted : {kBig - 1, 100}) {
    std::fill(data.begin(), data.end(), 0xEE);
    count = wanted;
    ASSERT_EQ(kovex_client::KOVEX_BufferGetEx(handle, bigRecordSize, bigRecord.data(), &count, data.data()), 0);
    ASSERT_EQ(count, wanted);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 4), "tail");
    int32_t wrong = 0;
    // The first four bytes hold the end of the record, so the pattern starts at index 4. With 8192
    // being 0 modulo 256, byte 4 must be 28. Mismatches are counted to give one message instead of
    // thousands.
    for (int32_t i = 4; i < wanted; ++i) wrong += data[i] != static_cast<uint8_t>(i * 7 + bigRecordSize);
    EXPECT_EQ(wrong, 0) << wanted;
    EXPECT_EQ(data[wanted], 0xEE) << "nothing past the count";
  }

  // Procedure 6: two sized outputs and a block the server's stub allocated.
  char firstOut[16] = {}, secondOut[16] = {};
  int32_t firstSize = sizeof firstOut, secondSize = sizeof secondOut, allocatedSize = 0;
  uint8_t* allocated = nullptr;
  // The return value is a failure code, yet both outputs, their sizes and the allocated block must
  // still arrive: a procedure's result does not hold back its output parameters.
  EXPECT_EQ(static_cast<uint32_t>(kovex_client::KOVEX_SendDriverMessageEx(
                handle, KOVEX_REQ_PENDING_RESULT, 0, nullptr, &firstSize, reinterpret_cast<uint8_t*>(firstOut),
                &secondSize, reinterpret_cast<uint8_t*>(secondOut), &allocatedSize, &allocated)),
            0xE2000401u);
  EXPECT_EQ(std::string(firstOut, static_cast<size_t>(firstSize)), "first");
  EXPECT_EQ(std::string(secondOut, static_cast<size_t>(secondSize)), "second");
  ASSERT_NE(allocated, nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(allocated), "pending text");
  // The block reached this process through the client stub's allocation and belongs to the caller,
  // who releases it with MIDL_user_free.
  MIDL_user_free(allocated);

  // Procedure 7: input, output and text arguments; a too small answer reports the size it needs.
  int32_t kind = 3;
  char answer[64] = {};
  const char option[] = "[opt]";
  // The sizes of the text arguments include the NUL, so the option counts six bytes. The second
  // argument is the output whose length the server sets.
  TKovexRequestArg args[3] = {KovexArgInput(&kind, 4), KovexArgOutput(answer, sizeof answer),
                              KovexArgInput(option, sizeof option)};
  int32_t resultSize = -1;
  // An impossible pointer and a size of -1 are put in beforehand, so that NULL and 0 afterwards
  // prove that the call wrote both.
  uint8_t* resultText = reinterpret_cast<uint8_t*>(1);
  ASSERT_EQ(kovex_client::KOVEX_RequestDispatch(handle, KOVEX_REQ_QUERY, 3, args, &resultSize, &resultText), 0);
  EXPECT_STREQ(answer, "answer:Zav0\\$SysIn[opt]");
  // The text has 23 characters, so the length with its NUL is 24. The input argument comes back
  // with length 0, as nothing was written to it.
  EXPECT_EQ(args[1].length, static_cast<int32_t>(std::strlen(answer) + 1));
  EXPECT_EQ(args[0].length, 0);
  EXPECT_EQ(resultText, nullptr);
  EXPECT_EQ(resultSize, 0);
  char small[4] = {};
  TKovexRequestArg tight[2] = {KovexArgInput(&kind, 4), KovexArgOutput(small, sizeof small)};
  EXPECT_EQ(static_cast<uint32_t>(
                kovex_client::KOVEX_RequestDispatch(handle, KOVEX_REQ_QUERY, 2, tight, &resultSize, &resultText)),
            0xE2000401u);
  // For an output that does not fit, size turns into the room needed and length stays 0. Without
  // the option the answer has 18 characters, so a 4-byte buffer reports 19.
  EXPECT_EQ(tight[1].size, static_cast<int32_t>(std::strlen("answer:Zav0\\$SysIn") + 1));
  EXPECT_EQ(tight[1].length, 0);
  ASSERT_NE(resultText, nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(resultText), "buffer too small");
  MIDL_user_free(resultText);
  EXPECT_EQ(static_cast<uint32_t>(
                kovex_client::KOVEX_RequestDispatch(handle, KOVEX_REQ_QUERY, 0, nullptr, &resultSize, &resultText)),
            0xE2000011u);

  // Procedure 1: the handle becomes NULL.
  EXPECT_EQ(kovex_client::KOVEX_CloseDriver(&handle), 0);
  EXPECT_EQ(handle, nullptr);
  // An orderly close must not show up as a rundown, which the server logs for handles whose client
  // went away.
  EXPECT_EQ(server->Output().find("rundown"), std::string::npos);
}

// TcpDynamic and NamedPipeDynamic name no endpoint, so the client has to look it up before it can
// connect; the other two name theirs. The last argument supplies the readable test suffixes.
INSTANTIATE_TEST_SUITE_P(
    Transports, KovexTransportTest,
    ::testing::Values(Transport{"Local", "ncalrpc:[KovexTest]", "ncalrpc"},
                      Transport{"TcpDynamic", "ncacn_ip_tcp:SERVERPC", "ncacn_ip_tcp"},
                      Transport{"NamedPipe", std::string("ncacn_np:\\\\SERVERPC[") + kPipe + "]", "ncacn_np"},
                      Transport{"NamedPipeDynamic", "ncacn_np:SERVERPC[]", "ncacn_np"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- handles of a client that dies ----

TEST_F(KovexRpcTest, KilledClientHasEveryHandleRunDownAfterItsCallsFinish) {
  auto server = StartServer({"ncalrpc:KovexTest"});
  ChildProcess client((BinDir() / "kovex_test_client").string(), {"ncalrpc:[KovexTest]", "3", "--block"});
  ASSERT_TRUE(client.WaitForOutput("opened", 10s)) << client.Output();
  // The kill must come after the server has entered the blocking call; otherwise there would be no
  // running call to hold the rundown back.
  ASSERT_TRUE(server->WaitForOutput("blocked 1", 10s));
  RPC_BINDING_HANDLE binding = Bind("ncalrpc:[KovexTest]");
  KOVEX_CONTEXT_HANDLE mine = Open(binding, "mine");

  client.Kill();
  // h0 still has a call running in the server: nothing is run down until it returns.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server->Output().find("rundown"), std::string::npos) << server->Output();

  int32_t size = 0;
  uint8_t none = 0;
  // Message 102 opens the gate at which message 101 waits. It goes through this process's handle,
  // since the client that blocked is dead.
  ASSERT_EQ(kovex_client::KOVEX_SendDriverMessage(mine, 102, 0, nullptr, &size, &none), 0);
  for (const char* name : {"rundown h0", "rundown h1", "rundown h2"})
    ASSERT_TRUE(server->WaitForOutput(name, 10s)) << server->Output();
  // Leaves time for a wrong second rundown to reach the output before it is read.
  std::this_thread::sleep_for(100ms);
  std::string output = server->Output();
  // The first and the last occurrence being the same place means exactly one, as the wait above
  // has already seen each name. The newline makes the match cover the complete name.
  for (const char* name : {"rundown h0\n", "rundown h1\n", "rundown h2\n"})
    EXPECT_EQ(output.find(name), output.rfind(name)) << "ran down twice: " << name;
  EXPECT_EQ(output.find("rundown mine"), std::string::npos);
  EXPECT_EQ(Version(mine), 800);
}

// ---- a server that goes down and comes back ----

class KovexRestartTest : public KovexRpcTest, public ::testing::WithParamInterface<const char*> {};

// A binding describes where a server is and survives its death: the same one works again after the
// restart. A context handle refers to an object inside one server process, so it must be refused
// by the next one.
TEST_P(KovexRestartTest, DownServerGives1722AndRestartedOneServes) {
  std::vector<std::string> endpoints = {"ncalrpc:KovexTest", "ncacn_ip_tcp:"};
  auto server = StartServer(endpoints);
  RPC_BINDING_HANDLE binding = Bind(GetParam());
  EXPECT_GT(ClientId(binding), 0);
  KOVEX_CONTEXT_HANDLE handle = Open(binding, "before");
  server->Kill();

  EXPECT_EQ(StatusOf([&] { ClientId(binding); }), RPC_S_SERVER_UNAVAILABLE);
  // The calls raise from inside the helpers, so the checks around them there are not reached and
  // the status arrives at StatusOf.
  EXPECT_EQ(StatusOf([&] { Version(handle); }), RPC_S_SERVER_UNAVAILABLE);
  RPC_BINDING_HANDLE fresh = Bind(GetParam());
  EXPECT_EQ(StatusOf([&] { ClientId(fresh); }), RPC_S_SERVER_UNAVAILABLE);

  server = StartServer(endpoints);
  // The count of 1 also shows that the calls that failed while the server was down were not
  // delivered to the new one later.
  EXPECT_EQ(ClientId(binding), 1);  // a new server, a new counter
  EXPECT_EQ(ClientId(fresh), 2);
  // The old handle belonged to the server that died.
  EXPECT_EQ(StatusOf([&] { Version(handle); }), RPC_X_SS_CONTEXT_MISMATCH);
  EXPECT_EQ(Version(Open(binding, "after")), 800);
}

// The suffix comes from the position in the list, so the order of the two bindings and the names
// must stay in step.
INSTANTIATE_TEST_SUITE_P(Transports, KovexRestartTest,
                         ::testing::Values("ncalrpc:[KovexTest]", "ncacn_ip_tcp:SERVERPC[]"),
                         [](const auto& info) { return info.index == 0 ? "Local" : "Tcp"; });

// ---- concurrency ----

TEST_F(KovexRpcTest, CallBlockedInOneProcedureDoesNotBlockAnotherOnTheSameHandle) {
  auto server = StartServer({"ncalrpc:KovexTest"});
  RPC_BINDING_HANDLE binding = Bind("ncalrpc:[KovexTest]");
  KOVEX_CONTEXT_HANDLE handle = Open(binding, "shared");
  // The future of std::async waits for its call when it is destroyed, so the gate has to be opened
  // before this scope ends.
  auto blocked = std::async(std::launch::async, [&] {
    int32_t size = 0;
    uint8_t none = 0;
    return kovex_client::KOVEX_SendDriverMessage(handle, 101, 0, nullptr, &size, &none);
  });
  ASSERT_TRUE(server->WaitForOutput("blocked 1", 10s));
  EXPECT_EQ(Version(handle), 800);
  EXPECT_GT(ClientId(binding), 0);
  // A wait of zero is a poll: the first call must still be blocked here, otherwise the answers
  // above would say nothing about concurrency.
  EXPECT_EQ(blocked.wait_for(0ms), std::future_status::timeout);
  int32_t size = 0;
  uint8_t none = 0;
  EXPECT_EQ(kovex_client::KOVEX_SendDriverMessage(handle, 102, 0, nullptr, &size, &none), 0);
  EXPECT_EQ(blocked.get(), 0);
}

// With --serialize, calls on one context handle run one after another, while calls on different
// handles still overlap.
TEST_F(KovexRpcTest, SerializedContextHandleWaitsButOtherHandlesDoNot) {
  auto server = StartServer({"--serialize", "ncalrpc:KovexTest"});
  RPC_BINDING_HANDLE binding = Bind("ncalrpc:[KovexTest]");
  KOVEX_CONTEXT_HANDLE handle = Open(binding, "one");
  KOVEX_CONTEXT_HANDLE other = Open(binding, "two");
  auto blocked = std::async(std::launch::async, [&] {
    int32_t size = 0;
    uint8_t none = 0;
    return kovex_client::KOVEX_SendDriverMessage(handle, 101, 0, nullptr, &size, &none);
  });
  ASSERT_TRUE(server->WaitForOutput("blocked 1", 10s));
  auto sameHandle = std::async(std::launch::async, [&] { return Version(handle); });
  // The version request has to remain queued for the whole 200 ms; on a handle that is not
  // serialized it would be answered at once.
  EXPECT_EQ(sameHandle.wait_for(200ms), std::future_status::timeout);
  int32_t size = 0;
  uint8_t none = 0;
  // The gate must be opened through the other handle. The same message on the blocked handle would
  // queue behind the call it is meant to release, and neither would finish.
  EXPECT_EQ(kovex_client::KOVEX_SendDriverMessage(other, 102, 0, nullptr, &size, &none), 0);
  EXPECT_EQ(blocked.get(), 0);
  EXPECT_EQ(sameHandle.get(), 800);
}

// Two blocked calls fill the limit of two. A further call must be refused at once with the busy
// status, not queued, whether it uses a binding or an open handle.
TEST_F(KovexRpcTest, MaximumConcurrentCallsIsEnforced) {
  auto server = StartServer({"--max-calls", "2", "ncalrpc:KovexTest"});
  RPC_BINDING_HANDLE binding = Bind("ncalrpc:[KovexTest]");
  KOVEX_CONTEXT_HANDLE handle = Open(binding, "busy");
  auto block = [&] {
    int32_t size = 0;
    uint8_t none = 0;
    return kovex_client::KOVEX_SendDriverMessage(handle, 101, 0, nullptr, &size, &none);
  };
  auto first = std::async(std::launch::async, block);
  auto second = std::async(std::launch::async, block);
  ASSERT_TRUE(server->WaitForOutput("blocked 2", 10s));
  EXPECT_EQ(StatusOf([&] { ClientId(binding); }), RPC_S_SERVER_TOO_BUSY);
  EXPECT_EQ(StatusOf([&] { Version(handle); }), RPC_S_SERVER_TOO_BUSY);
  // At the limit, message 102 would itself be refused, so the server is told by a signal.
  server->Signal(SIGUSR1);  // opens the gate without a call
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(second.get(), 0);
  EXPECT_EQ(Version(handle), 800);
}

// At the call limit, a caller who has his answer and calls again at once, on a
// connection of his own, is not refused for the call the server answered.
TEST_F(KovexRpcTest, ACallAnsweredAtTheCallLimitLeavesItsPlaceToTheNextCall) {
  auto server = StartServer({"--max-calls", "1", "ncalrpc:KovexTest"});
  for (int call = 0; call < 300; ++call) {
    // The binding is freed inside the loop instead of through Bind, so each round gets a
    // connection of its own and the fixture does not collect 300 of them. Freeing comes before the
    // check so that a failing round releases it too.
    RPC_BINDING_HANDLE binding = nullptr;
    ASSERT_EQ(RpcBindingFromStringBindingA(Text("ncalrpc:[KovexTest]"), &binding), RPC_S_OK);
    // With a limit of 1, a server that gives up the finished call's place after sending the answer
    // could refuse the next caller. Many quick rounds give that race a chance to appear.
    const RPC_STATUS status = StatusOf([&] { ClientId(binding); });
    RpcBindingFree(&binding);
    ASSERT_EQ(status, RPC_S_OK) << "call " << call;
  }
}

// ---- handles closed while calls use them ----

TEST_F(KovexRpcTest, CallsWaitingOnAHandleBeingClosedGetItsContextOrAreRefused) {
  auto server = StartServer({"--serialize", "ncalrpc:KovexTest"});
  RPC_BINDING_HANDLE binding = Bind("ncalrpc:[KovexTest]");
  KOVEX_CONTEXT_HANDLE handle = Open(binding, "closing");
  KOVEX_CONTEXT_HANDLE gate = Open(binding, "gate");
  // Asks the server how many calls have come in, so the test can tell that calls have arrived even
  // while they wait and print nothing. Such a query counts itself as well.
  auto callsIn = [&] {
    int32_t result = 0, size = 0;
    uint8_t none = 0;
    EXPECT_EQ(kovex_client::KOVEX_SysCalls(binding, 98, 0, 0, 0, nullptr, &result, &size, &none), 0);
    return result;
  };
  auto call = [](KOVEX_CONTEXT_HANDLE h, int32_t code) {
    int32_t size = 0;
    uint8_t none = 0;
    return kovex_client::KOVEX_SendDriverMessage(h, code, 0, nullptr, &size, &none);
  };
  // A call holds the handle; a close and four calls queue behind it.
  auto holding = std::async(std::launch::async, [&] { return call(handle, 101); });
  ASSERT_TRUE(server->WaitForOutput("blocked 1", 10s));
  int32_t before = callsIn();
  // Closing sets the variable it is given to NULL. The copy takes that change, so the threads
  // reading handle still present the old value.
  KOVEX_CONTEXT_HANDLE closed = handle;
  auto closing = std::async(std::launch::async, [&] { return kovex_client::KOVEX_CloseDriver(&closed); });
  std::vector<std::future<std::pair<RPC_STATUS, std::string>>> late;
  for (int i = 0; i < 4; ++i) {
    late.push_back(std::async(std::launch::async, [&] {
      char name[32] = {};
      int32_t size = sizeof name;
      int32_t result = -1;
      RPC_STATUS status = StatusOf([&] {
        result = kovex_client::KOVEX_SendDriverMessage(handle, 103, 0, nullptr, &size,
                                                       reinterpret_cast<uint8_t*>(name));
      });
      // Folds a failure returned by the procedure into the status, so the check below also catches
      // calls that were delivered but failed. The name is read just for successful calls, when
      // size holds its length.
      if (status == RPC_S_OK && result != 0) status = static_cast<RPC_STATUS>(result);
      return std::make_pair(status, std::string(name, status == RPC_S_OK ? static_cast<size_t>(size) : 0));
    }));
  }
  int polls = 0;
  // The total includes the queries themselves, hence the subtraction of the polls. If before is 10
  // and the third poll returns 18, then 18 - 10 - 3 = 5: the close and the four requests have all
  // arrived.
  ASSERT_TRUE(trovix::test::WaitUntil([&] { return callsIn() - before - ++polls >= 5; }, 10s));

  // The gate message travels on a different handle, as the closing one is occupied by the blocked
  // call.
  EXPECT_EQ(call(gate, 102), 0);
  EXPECT_EQ(holding.get(), 0);
  EXPECT_EQ(closing.get(), 0);
  EXPECT_EQ(closed, nullptr);
  for (auto& result : late) {
    auto [status, name] = result.get();
    // Before the close: the handle's own object; after it: refused, never a freed object.
    if (status == RPC_S_OK) {
      EXPECT_EQ(name, "closing");
    } else {
      // A request that was already waiting when the close ran must get a context error, just like
      // one sent afterwards.
      EXPECT_EQ(status, RPC_X_SS_CONTEXT_MISMATCH);
    }
  }
  EXPECT_EQ(Version(gate), 800);
}

// Races ordinary calls against closing. A thread may pick up a handle just before it is closed, so
// the two context errors are expected outcomes; other failures are collected and reported at the
// end.
TEST_F(KovexRpcTest, HandleClosedUnderEightCallingThreads) {
  auto server = StartServer({"ncalrpc:KovexTest"});
  RPC_BINDING_HANDLE binding = Bind("ncalrpc:[KovexTest]");
  // Eight threads call on whichever handle is current; it is closed and replaced 200 times under them.
  std::atomic<KOVEX_CONTEXT_HANDLE> current{Open(binding, "shared")};
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::future<std::vector<RPC_STATUS>>> threads;
  for (int i = 0; i < 8; ++i) {
    threads.push_back(std::async(std::launch::async, [&] {
      std::vector<RPC_STATUS> unexpected;
      while (!stop) {
        // The thread works on its own copy, so a replacement between this line and the call leaves
        // it with the old handle, which is the case under test.
        KOVEX_CONTEXT_HANDLE handle = current;
        int32_t size = 4, version = 0;
        int32_t result = -1;
        RPC_STATUS status = StatusOf([&] {
          result = kovex_client::KOVEX_SendDriverMessage(handle, 14, 0, nullptr, &size,
                                                         reinterpret_cast<uint8_t*>(&version));
        });
        // Served, refused by the client once the handle is gone, or by the server once it closed it.
        RPC_STATUS outcome = status == RPC_S_OK ? result : status;
        if (outcome != 0 && outcome != RPC_X_SS_IN_NULL_CONTEXT && outcome != RPC_X_SS_CONTEXT_MISMATCH)
          unexpected.push_back(outcome);
        // Counted after the outcome is known, so the main thread's wait sees finished calls and
        // not calls that merely started.
        ++calls;
      }
      return unexpected;
    }));
  }
  for (int round = 0; round < 200; ++round) {
    int before = calls;
    // Eight more finished calls, from whichever threads, must pass before the next close, so the
    // closes are spread through the traffic instead of running ahead of it.
    ASSERT_TRUE(trovix::test::WaitUntil([&] { return calls >= before + 8; }, 10s, 0ms));
    // Closing clears the local copy alone. Until the new handle is stored below, the threads go on
    // reading the closed one from current.
    KOVEX_CONTEXT_HANDLE closing = current;
    EXPECT_EQ(kovex_client::KOVEX_CloseDriver(&closing), 0);
    current = Open(binding, "shared");
  }
  // The threads leave their loops when they see this flag, so it has to be set before their
  // results are awaited.
  stop = true;
  for (auto& thread : threads) EXPECT_EQ(thread.get(), std::vector<RPC_STATUS>{});
  EXPECT_EQ(Version(current), 800);
}

// The client opens two handles and closes them while its process is ending. Its exit code must
// still be 0, and each close must have been answered by the server.
TEST_F(KovexRpcTest, HandlesClosedWhileTheProgramEndsAreClosedOnTheServer) {
  auto server = StartServer({"ncalrpc:KovexTest"});
  ChildProcess client((BinDir() / "kovex_test_client").string(), {"ncalrpc:[KovexTest]", "2", "--close-at-exit"});
  EXPECT_EQ(client.Wait(10s), 0) << client.Output();
  std::string output = client.Output();
  size_t first = output.find("closed at exit 0\n");
  ASSERT_NE(first, std::string::npos) << output;
  // The second search starts one character after the first hit, so it needs a second line of the
  // same text: one for each handle.
  EXPECT_NE(output.find("closed at exit 0\n", first + 1), std::string::npos) << output;
  // Closed, so nothing is left for a rundown.
  RPC_BINDING_HANDLE binding = Bind("ncalrpc:[KovexTest]");
  EXPECT_GT(ClientId(binding), 0);
  EXPECT_EQ(server->Output().find("rundown"), std::string::npos) << server->Output();
}

// ---- connections of other users ----

// In a child process: user 65534 as the peer credentials show it; the test's
// root stays reachable for it through the saved user.
void BecomeAnotherUser() {
  // The group goes first, because after the user id has changed the process may no longer set it.
  // The saved ids stay 0, which is what permits the setfsuid call. That call must come last, since
  // changing the effective user also moves the file system user.
  if (setresgid(65534, 65534, 0) != 0 || setresuid(65534, 65534, 0) != 0) _exit(2);
  setfsuid(0);
}

// A process of user 65534 that opens `count` connections to a local endpoint,
// says nothing on them, and says "flooded <opened>" when done.
pid_t StartFlood(const std::string& endpoint, int count, int outputFd) {
  std::string path = (trovix::platform::RunFolder() / ("lrpc." + endpoint)).string();
  pid_t pid = fork();
  // The parent returns with the child's pid and must kill and reap it later. The child does not
  // come back into the test code: it stays in the loop at the end.
  if (pid != 0) return pid;
  BecomeAnotherUser();
  int opened = 0;
  for (int i = 0; i < count; ++i) {
    // The descriptors are deliberately kept open and forgotten; the connections last until the
    // process is killed. Just successful connects are counted.
    if (trovix::platform::local::ConnectUnix(path) >= 0) ++opened;
  }
  char line[32];
  int length = std::snprintf(line, sizeof line, "flooded %d\n", opened);
  [[maybe_unused]] ssize_t written = write(outputFd, line, static_cast<size_t>(length));
  for (;;) pause();
}

// Six callers against four threads: if served connections could tie up the whole pool, one of the
// later callers would find no thread left.
TEST_F(KovexRpcTest, ThreadsSleepingOnServedConnectionsLeaveThePoolToNewCallers) {
  // Two calls at a time give the server four threads. Each caller below comes
  // on a connection of its own and leaves it idle; the thread that served it
  // may sleep on it for the linger time, but never the pool's last threads.
  setenv("TROVIX_RPC_CALL_TIMEOUT_MS", "10000", 1);
  // A linger time of 600000 ms is ten minutes, so no sleeping thread comes free by itself during
  // the test.
  auto server = StartServer({"--max-calls", "2", "ncalrpc:KovexTest"}, {"TROVIX_RPC_LINGER_MS=600000"});
  for (int caller = 0; caller < 6; ++caller) {
    // The fixture keeps each binding until TearDown, so earlier callers' connections stay open and
    // idle while the next one calls.
    RPC_BINDING_HANDLE binding = Bind("ncalrpc:[KovexTest]");
    EXPECT_EQ(StatusOf([&] { ClientId(binding); }), RPC_S_OK) << "caller " << caller;
  }
}

TEST_F(KovexRpcTest, TwentyThousandIdleConnectionsOfOneUserLeaveTheServerServingAnother) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second user, which only root can become";
  auto server = StartServer({"ncalrpc:KovexTest"});
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // Two processes: one process may hold fewer descriptors than that.
  pid_t floods[2] = {StartFlood("KovexTest", 10000, pipeFds[1]), StartFlood("KovexTest", 10000, pipeFds[1])};
  // With the parent's copy of the write end closed, the read loop sees end of file if both
  // children die early, instead of waiting forever.
  close(pipeFds[1]);
  std::string said;
  char buffer[64];
  ssize_t got;
  // A read may return part of a line or both lines, so the loop counts newlines. The children
  // print the same text, so it does not matter which finishes first.
  while (std::count(said.begin(), said.end(), '\n') < 2 && (got = read(pipeFds[0], buffer, sizeof buffer)) > 0)
    said.append(buffer, static_cast<size_t>(got));
  close(pipeFds[0]);
  EXPECT_EQ(said, "flooded 10000\nflooded 10000\n");

  // This user is served, and the server holds no more than its caps of the other's connections.
  RPC_BINDING_HANDLE binding = Bind("ncalrpc:[KovexTest]");
  // Id 1 shows that the silent connections used up no client id.
  EXPECT_EQ(ClientId(binding), 1);
  EXPECT_EQ(Version(Open(binding, "served")), 800);
  // Counts the server's open descriptors through /proc. Had it kept the 20000 connections, the
  // number would be far above the bound of 1000.
  size_t descriptors = 0;
  for ([[maybe_unused]] auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(server->pid()) + "/fd"))
    ++descriptors;
  EXPECT_LT(descriptors, 1000u);
  // The children wait forever by design, so they are killed here, and waitpid removes the zombies.
  for (pid_t pid : floods) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// Connects to the endpoint's socket directly and sends no greeting, which a client stub would do
// at once. The time limit is cut to 200 ms to keep the test short.
TEST_F(KovexRpcTest, CallerThatNeverGreetsIsDroppedAfterTheHandshakeTimeOut) {
  auto server = StartServer({"ncalrpc:KovexTest"}, {"TROVIX_RPC_HANDSHAKE_TIMEOUT_MS=200"});
  int silent = trovix::platform::local::ConnectUnix((trovix::platform::RunFolder() / "lrpc.KovexTest").string());
  ASSERT_GE(silent, 0);
  // The server ends the connection: end of stream, well before this test's own limit.
  char byte;
  // The call fails both when the server hangs up and when this side's 20 seconds run out; errno
  // tells them apart, so ETIMEDOUT would mean that the server never closed the connection.
  EXPECT_FALSE(trovix::platform::local::ReceiveAll(silent, &byte, 1, trovix::platform::local::DeadlineAfter(20s)));
  EXPECT_NE(errno, ETIMEDOUT);
  close(silent);
  EXPECT_GT(ClientId(Bind("ncalrpc:[KovexTest]")), 0);
}

TEST_F(KovexRpcTest, EndpointDescriptorDecidesWhoConnects) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second user, which only root can become";
  std::string path = (trovix::platform::RunFolder() / "lrpc.KovexTest").string();
  // The greeting's answer a user-65534 process gets: its status, or -1 without one.
  auto statusForAnotherUser = [&] {
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      BecomeAnotherUser();
      int32_t status = -1;
      int fd = trovix::platform::local::ConnectUnix(path);
      // Eight words make 32 bytes: a 16-byte header, whose last word gives the length 16, and the
      // 16-byte association id. The answer is the same header plus one word, so the status is
      // ack[4].
      uint32_t hello[8] = {0x43505254, 1, 0, 16, 1, 2, 3, 4};  // magic, type, call id, length, association id
      uint32_t ack[5] = {};
      // A refused caller's answer may come before its greeting is sent (and the greeting then fail).
      if (fd >= 0) trovix::platform::local::SendAll(fd, hello, sizeof hello);
      if (fd >= 0 && trovix::platform::local::ReceiveAll(fd, ack, sizeof ack)) status = static_cast<int32_t>(ack[4]);
      [[maybe_unused]] ssize_t written = write(pipeFds[1], &status, sizeof status);
      _exit(0);
    }
    close(pipeFds[1]);
    // A start value of -2 keeps a child that reported nothing apart from one that reported -1 for
    // having no answer.
    int32_t status = -2;
    EXPECT_EQ(read(pipeFds[0], &status, sizeof status), static_cast<ssize_t>(sizeof status));
    close(pipeFds[0]);
    waitpid(pid, nullptr, 0);
    return status;
  };
  struct Case {
    const char* descriptor;
    mode_t mode;
    int32_t otherUser;
  } cases[] = {
      {"D:(A;;GA;;;WD)", 0666, RPC_S_OK},            // everyone
      {"D:(A;;GA;;;BA)(A;;GA;;;SY)", 0600, RPC_S_ACCESS_DENIED},  // administrators and SYSTEM only
  };
  for (const auto& c : cases) {
    auto server = StartServer({"--descriptor", c.descriptor, "ncalrpc:KovexTest"});
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The descriptor must also show in the mode of the socket file. That mode alone would not stop
    // the child, whose file system user is still root, so the refusal checked next has to come
    // from the server's answer.
    EXPECT_EQ(info.st_mode & 0777, c.mode) << c.descriptor;
    EXPECT_EQ(statusForAnotherUser(), c.otherUser) << c.descriptor;
    RPC_BINDING_HANDLE binding = Bind("ncalrpc:[KovexTest]");
    EXPECT_GT(ClientId(binding), 0) << c.descriptor;  // root is an administrator
    // Both cases use the same endpoint name, so this server must be gone before the next one
    // starts.
    server->Kill();
  }
}

// ---- the service operations over RPC ----

TEST_F(KovexRpcTest, ClientServicesTurnFailuresIntoStatusesAndCopyThemselves) {
  auto server = StartServer({"ncalrpc:KovexTest"});
  RPC_BINDING_HANDLE binding = Bind("ncalrpc:[KovexTest]");
  TClientServices services;
  // A NULL target must be accepted and ignored.
  services.CopyTo(nullptr);
  // Raw storage with the right size and alignment for CopyTo to fill. The calls below go through
  // this copy, which shows that it works on its own.
  alignas(TKovexServices) unsigned char place[sizeof(TKovexServices)] = {};
  services.CopyTo(place);
  auto* copy = reinterpret_cast<TKovexServices*>(place);

  int32_t id = 0;
  EXPECT_EQ(copy->SysCall(binding, KOVEX_SYS_CLIENT_ID, 741, 411, 0, nullptr, &id, nullptr, nullptr), 0);
  EXPECT_EQ(id, 1);
  int32_t status = -1;
  KOVEX_CONTEXT_HANDLE handle = copy->Open(binding, id, "Zav0", 0x20000000, &status);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(status, 0);
  // NULL buffers become dummies; NULL request arguments one empty record.
  EXPECT_EQ(copy->SendDriverMessage(handle, 102, 5, nullptr, nullptr, nullptr), 0);
  // Without a buffer there is no room for the name, so the code is the one for an answer that does
  // not fit.
  EXPECT_EQ(static_cast<uint32_t>(copy->SendDriverMessage(handle, 103, 0, nullptr, nullptr, nullptr)), 0xE200000Eu);
  int32_t resultSize = 0;
  uint8_t* result = nullptr;
  EXPECT_EQ(static_cast<uint32_t>(copy->Request(handle, KOVEX_REQ_QUERY, 0, nullptr, &resultSize, &result)),
            0xE2000011u);

  // A successful close must leave the thread's last error as it was; 1234 is there to be found
  // again. A failing Open does the reverse and stores its status there, as checked below.
  SetLastError(1234);
  EXPECT_EQ(copy->Close(&handle), 0);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(GetLastError(), 1234u);

  EXPECT_EQ(copy->Open(binding, id, "missing", 0x20000000, &status), nullptr);
  EXPECT_EQ(static_cast<uint32_t>(status), 0xE2000002u);
  EXPECT_EQ(GetLastError(), 0xE2000002u);

  // Opened while the server is still alive, so that the calls after the kill have a handle that
  // once was valid.
  KOVEX_CONTEXT_HANDLE kept = copy->Open(binding, id, "kept", 0x20000000, &status);
  server->Kill();
  EXPECT_EQ(copy->Open(binding, id, "Zav0", 0x20000000, &status), nullptr);
  EXPECT_EQ(status, RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
  EXPECT_EQ(copy->SendDriverMessage(kept, 14, 0, nullptr, nullptr, nullptr), RPC_S_SERVER_UNAVAILABLE);
  // Closing fails as a status too when the server is gone, here through the original object
  // instead of the copy.
  EXPECT_EQ(services.Close(&kept), RPC_S_SERVER_UNAVAILABLE);
}

// ---- caller identity ----

TEST_F(KovexRpcTest, ImpersonationTakesLocalPeerCredentialsAndNetworkCallersAreAnonymous) {
  auto server = StartServer({"ncalrpc:KovexTest", "ncacn_ip_tcp:"});
  auto ask = [&](const char* stringBinding) {
    std::array<int32_t, 6> words{};
    int32_t result = 0, size = sizeof words;
    EXPECT_EQ(kovex_client::KOVEX_SysCalls(Bind(stringBinding), 99, 0, 0, 0, nullptr, &result, &size,
                                           reinterpret_cast<uint8_t*>(words.data())),
              0);
    return words;
  };
  auto local = ask("ncalrpc:[KovexTest]");
  EXPECT_EQ(local[0], RPC_S_OK);
  EXPECT_EQ(static_cast<uint32_t>(local[1]), getuid());
  EXPECT_EQ(local[2], getpid());
  EXPECT_EQ(local[3], 0);
  // Word 4 is taken after reverting, so it must be the server's own pid on both transports.
  EXPECT_EQ(local[4], server->pid());  // reverted to the server's own identity
  EXPECT_EQ(local[5], RPC_S_OK);       // the call's binding is implied on its own thread

  auto remote = ask("ncacn_ip_tcp:SERVERPC");
  EXPECT_EQ(remote[0], RPC_S_OK);
  EXPECT_EQ(remote[3], 1);
  EXPECT_NE(remote[2], getpid());
  EXPECT_EQ(remote[4], server->pid());
}

// ---- context handles of others ----

TEST_F(KovexRpcTest, ForeignOrUnknownContextTokenGets6) {
  auto server = StartServer({"ncalrpc:KovexTest"});
  ChildProcess client((BinDir() / "kovex_test_client").string(), {"ncalrpc:[KovexTest]", "1"});
  ASSERT_TRUE(client.WaitForOutput("opened", 10s)) << client.Output();
  std::string output = client.Output();
  size_t at = output.find("token ");
  ASSERT_NE(at, std::string::npos);
  uint8_t token[20];
  // The client prints its 20-byte token as 40 hex digits. The 6 skips "token " and byte i takes
  // two digits, so byte 3 is read from offset at + 12.
  for (int i = 0; i < 20; ++i) token[i] = static_cast<uint8_t>(std::stoi(output.substr(at + 6 + 2 * i, 2), nullptr, 16));

  RPC_BINDING_HANDLE binding = Bind("ncalrpc:[KovexTest]");
  KOVEX_CONTEXT_HANDLE stolen = nullptr;
  // Builds a client handle from the marshalled bytes. This succeeds without a judgement from the
  // server; the refusal comes with the first call.
  NDRCContextUnmarshall(&stolen, binding, token, 0x10);
  ASSERT_NE(stolen, nullptr);
  EXPECT_EQ(StatusOf([&] { Version(stolen); }), RPC_X_SS_CONTEXT_MISMATCH);
  EXPECT_EQ(StatusOf([&] { kovex_client::KOVEX_CloseDriver(&stolen); }), RPC_X_SS_CONTEXT_MISMATCH);

  uint8_t invented[20] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  KOVEX_CONTEXT_HANDLE unknown = nullptr;
  NDRCContextUnmarshall(&unknown, binding, invented, 0x10);
  EXPECT_EQ(StatusOf([&] { Version(unknown); }), RPC_X_SS_CONTEXT_MISMATCH);

  // Our own handle presented on another binding of ours is another association's.
  KOVEX_CONTEXT_HANDLE mine = Open(binding, "mine");
  uint8_t own[20];
  NDRCContextMarshall(mine, own);
  KOVEX_CONTEXT_HANDLE moved = nullptr;
  NDRCContextUnmarshall(&moved, Bind("ncalrpc:[KovexTest]"), own, 0x10);
  EXPECT_EQ(StatusOf([&] { Version(moved); }), RPC_X_SS_CONTEXT_MISMATCH);
  // The failed attempt through the other binding must leave the original handle usable.
  EXPECT_EQ(Version(mine), 800);
  // Releases the client side alone, with no call to the server. This is the way to drop handles
  // that the server refuses, since CloseDriver fails on them and leaves them non-NULL.
  RpcSsDestroyClientContext(&stolen);
  RpcSsDestroyClientContext(&unknown);
  RpcSsDestroyClientContext(&moved);
  EXPECT_EQ(stolen, nullptr);
}

// ---- bindings, protocol sequences and endpoints ----

TEST_F(KovexRpcTest, ProtocolSequencesOfTheTransportTable) {
  const char* table[] = {"ncalrpc",      "ncacn_np",  "ncacn_ip_tcp",  "ncacn_spx",    "ncacn_nb_nb",
                         "ncacn_nb_tcp", "ncacn_nb_ipx", "ncadg_ip_udp", "ncadg_ipx", "ncacn_vns_spp",
                         "ncacn_at_dsp", "ncacn_dnet_nsp"};
  for (int i = 0; i < 12; ++i) {
    RPC_STATUS expected = i < 3 ? RPC_S_OK : RPC_S_PROTSEQ_NOT_SUPPORTED;
    EXPECT_EQ(RpcNetworkIsProtseqValidA(Text(table[i])), expected) << table[i];
    RPC_BINDING_HANDLE binding = nullptr;
    // Building a binding must give the same verdict as the validity check. It stays NULL on
    // failure, which is why the free below is conditional.
    EXPECT_EQ(RpcBindingFromStringBindingA(Text(std::string(table[i]) + ":SERVERPC"), &binding), expected);
    if (binding) RpcBindingFree(&binding);
  }
  // Sequence names are matched without regard to case.
  EXPECT_EQ(RpcNetworkIsProtseqValidA(Text("NCALRPC")), RPC_S_OK);
  EXPECT_EQ(RpcNetworkIsProtseqValidA(Text("ncacn_bogus")), RPC_S_INVALID_RPC_PROTSEQ);
  EXPECT_EQ(RpcServerUseProtseqEpA(Text("ncacn_spx"), 10, Text("x"), nullptr), RPC_S_PROTSEQ_NOT_SUPPORTED);

  // Broken syntax and a well-formed binding with an unfit endpoint give different codes. A local
  // endpoint becomes part of a file name in the run folder, so names with a slash must be refused.
  struct BadBinding {
    const char* text;
    RPC_STATUS status;
  } bad[] = {{"no colon", RPC_S_INVALID_STRING_BINDING},
             {"ncalrpc:[unclosed", RPC_S_INVALID_STRING_BINDING},
             {"ncalrpc:[../escape]", RPC_S_INVALID_ENDPOINT_FORMAT},
             {"ncalrpc:[a/b]", RPC_S_INVALID_ENDPOINT_FORMAT},
             {"ncacn_ip_tcp:x[port]", RPC_S_INVALID_ENDPOINT_FORMAT},
             {"ncacn_np:x[notapipe]", RPC_S_INVALID_ENDPOINT_FORMAT}};
  for (const auto& c : bad) {
    RPC_BINDING_HANDLE binding = nullptr;
    EXPECT_EQ(RpcBindingFromStringBindingA(Text(c.text), &binding), c.status) << c.text;
    EXPECT_EQ(binding, nullptr);
  }
}

TEST_F(KovexRpcTest, StringBindingsComposeParseAndRoundTrip) {
  RPC_CSTR composed = nullptr;
  ASSERT_EQ(RpcStringBindingComposeA(nullptr, Text("ncacn_np"), Text("\\\\SERVERPC"), Text(kPipe), nullptr,
                                     &composed),
            RPC_S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(composed)), std::string("ncacn_np:\\\\SERVERPC[") + kPipe + "]");
  RPC_BINDING_HANDLE binding = nullptr;
  ASSERT_EQ(RpcBindingFromStringBindingA(composed, &binding), RPC_S_OK);
  RPC_CSTR back = nullptr;
  ASSERT_EQ(RpcBindingToStringBindingA(binding, &back), RPC_S_OK);
  // The text has to survive the way through a binding unchanged, including the backslashes of the
  // computer name.
  EXPECT_STREQ(reinterpret_cast<char*>(back), reinterpret_cast<char*>(composed));
  RPC_CSTR protseq = nullptr, address = nullptr, endpoint = nullptr, options = nullptr;
  // Inside the brackets the text before the comma is the endpoint and the rest the options. The
  // absent address comes back as an empty string, not NULL, and needs freeing like the others.
  ASSERT_EQ(RpcStringBindingParseA(Text("ncalrpc:[UlonLink,Security=x]"), nullptr, &protseq, &address, &endpoint,
                                   &options),
            RPC_S_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(protseq), "ncalrpc");
  EXPECT_STREQ(reinterpret_cast<char*>(address), "");
  EXPECT_STREQ(reinterpret_cast<char*>(endpoint), "UlonLink");
  EXPECT_STREQ(reinterpret_cast<char*>(options), "Security=x");
  // Each string was allocated by the runtime. Freeing must also clear the pointer, which guards
  // against using it again.
  for (RPC_CSTR* s : {&composed, &back, &protseq, &address, &endpoint, &options}) {
    EXPECT_EQ(RpcStringFreeA(s), RPC_S_OK);
    EXPECT_EQ(*s, nullptr);
  }
  EXPECT_EQ(RpcBindingFree(&binding), RPC_S_OK);
  EXPECT_EQ(binding, nullptr);
  // The first free cleared the handle, so a second one meets NULL and reports an invalid binding.
  EXPECT_EQ(RpcBindingFree(&binding), RPC_S_INVALID_BINDING);
}

TEST_F(KovexRpcTest, NothingListeningGives1722AndUnknownInterfaceGives1753) {
  EXPECT_EQ(StatusOf([&] { ClientId(Bind("ncalrpc:[NobodyHere]")); }), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(StatusOf([&] { ClientId(Bind("ncacn_ip_tcp:NOSUCHPC")); }), RPC_S_SERVER_UNAVAILABLE);
  auto server = StartServer({"ncalrpc:KovexTest", "ncacn_ip_tcp:"});
  EXPECT_GT(ClientId(Bind("ncacn_ip_tcp:SERVERPC")), 0);

  // The same procedures under another interface id: the mapper knows no endpoint for it,
  // and a server reached on its well-known endpoint refuses it.
  auto other = *static_cast<const trovix::rpc::ndr::InterfaceSpec*>(KOVEX_ServerInterface_v2_1_c_ifspec);
  other.uuid.Data1 ^= 1;
  auto call = [&](RPC_BINDING_HANDLE binding) {
    int32_t code = KOVEX_SYS_CLIENT_ID, a1 = 741, a2 = 411, inSize = 0, result = 0, outSize = 0;
    uint8_t* in = nullptr;
    uint8_t none = 0;
    uint8_t* out = &none;
    int32_t* pResult = &result;
    int32_t* pOutSize = &outSize;
    // The array holds the address of each argument, in the order of the rows for procedure 5.
    // Arguments that are pointers themselves are therefore passed as the address of a pointer
    // variable.
    void* const args[] = {&binding, &code, &a1, &a2, &inSize, &in, &pResult, &pOutSize, &out};
    trovix::rpc::ndr::NdrClientCall(&other, KOVEX_OP_SYS_CALLS, args);
  };
  EXPECT_EQ(StatusOf([&] { call(Bind("ncacn_ip_tcp:SERVERPC")); }), EPT_S_NOT_REGISTERED);
  EXPECT_EQ(StatusOf([&] { call(Bind("ncalrpc:[KovexTest]")); }), RPC_S_UNKNOWN_IF);
}

// The counters belong to the whole process and keep what earlier tests added, so just differences
// between two readings are compared.
TEST_F(KovexRpcTest, StatisticsCountThisProcessCallsAndReplies) {
  auto server = StartServer({"ncalrpc:KovexTest"});
  RPC_BINDING_HANDLE binding = Bind("ncalrpc:[KovexTest]");
  auto counts = [] {
    RPC_STATS_VECTOR* vector = nullptr;
    EXPECT_EQ(RpcMgmtInqStats(nullptr, &vector), RPC_S_OK);
    std::array<ULONG, 4> values{};
    // The vector is allocated by the runtime. The values are copied out before it is freed, and a
    // failed query yields zeros.
    if (!vector) return values;
    EXPECT_EQ(vector->Count, 4u);
    for (unsigned i = 0; i < 4 && i < vector->Count; ++i) values[i] = vector->Stats[i];
    EXPECT_EQ(RpcMgmtStatsVectorFree(&vector), RPC_S_OK);
    EXPECT_EQ(vector, nullptr);
    return values;
  };
  auto before = counts();
  ClientId(binding);
  Version(Open(binding, "counted"));
  // A call the client stub refuses never leaves the process.
  EXPECT_EQ(StatusOf([&] { Version(nullptr); }), RPC_X_SS_IN_NULL_CONTEXT);
  auto after = counts();
  // Three calls left the process: the client id, the open and the version. The refused call on a
  // NULL handle comes before the second reading and must not count.
  EXPECT_EQ(after[RPC_C_STATS_CALLS_OUT] - before[RPC_C_STATS_CALLS_OUT], 3u);
  EXPECT_EQ(after[RPC_C_STATS_PKTS_OUT] - before[RPC_C_STATS_PKTS_OUT], 3u);
  EXPECT_EQ(after[RPC_C_STATS_PKTS_IN] - before[RPC_C_STATS_PKTS_IN], 3u);
  EXPECT_EQ(after[RPC_C_STATS_CALLS_IN], before[RPC_C_STATS_CALLS_IN]);  // no server in this process
  // Calls of other threads count in the same totals.
  std::vector<std::thread> callers;
  for (int i = 0; i < 5; ++i) callers.emplace_back([&] { ClientId(binding); });
  for (auto& caller : callers) caller.join();
  auto threads = counts();
  EXPECT_EQ(threads[RPC_C_STATS_CALLS_OUT] - after[RPC_C_STATS_CALLS_OUT], 5u);
  EXPECT_EQ(threads[RPC_C_STATS_PKTS_IN] - after[RPC_C_STATS_PKTS_IN], 5u);
  // A query for a particular binding is not supported and must leave the pointer NULL; the
  // readings above pass NULL for this process.
  RPC_STATS_VECTOR* vector = nullptr;
  EXPECT_EQ(RpcMgmtInqStats(binding, &vector), RPC_S_CANNOT_SUPPORT);
  EXPECT_EQ(vector, nullptr);
}

TEST_F(KovexRpcTest, EndpointInUseGives1740) {
  auto first = StartServer({"ncalrpc:KovexTest", std::string("ncacn_np:") + kPipe});
  // Started directly instead of through StartServer, because this process is expected to exit with
  // code 2 and never print "ready".
  ChildProcess local((BinDir() / "kovex_test_server").string(), {"ncalrpc:KovexTest"},
                     {"TROVIX_COMPUTERNAME=SERVERPC"});
  EXPECT_EQ(local.Wait(10s), 2);
  EXPECT_NE(local.Output().find("failed 1740"), std::string::npos) << local.Output();
  ChildProcess pipe((BinDir() / "kovex_test_server").string(), {std::string("ncacn_np:") + kPipe},
                    {"TROVIX_COMPUTERNAME=SERVERPC"});
  EXPECT_EQ(pipe.Wait(10s), 2);
  EXPECT_NE(pipe.Output().find("failed 1740"), std::string::npos) << pipe.Output();
  // Another computer name is another PC: its pipe namespace is its own.
  ChildProcess elsewhere((BinDir() / "kovex_test_server").string(), {std::string("ncacn_np:") + kPipe},
                         {"TROVIX_COMPUTERNAME=OTHERPC"});
  EXPECT_TRUE(elsewhere.WaitForOutput("ready", 10s)) << elsewhere.Output();
}

// ---- malformed requests ----

class RawConnection {
 public:
  explicit RawConnection(const std::string& endpoint) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (trovix::platform::RunFolder() / ("lrpc." + endpoint)).string();
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The greeting is message type 1 with a 16-byte association id as its body.
    std::vector<uint8_t> id(16, 0x5A);
    Send(1, id);
    // The answer: header and status, with the shared region and the reply
    // socket (header flags 1 and 2), which carries every reply after it.
    uint8_t answer[20];
    iovec iov{answer, sizeof answer};
    // Room for four descriptors, though two are expected, with the alignment that cmsghdr needs.
    // If more arrive, the count check below reports it.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_WAITALL asks for the whole 20-byte answer, and MSG_CMSG_CLOEXEC keeps the received
    // descriptors from leaking into programs started later.
    EXPECT_EQ(recvmsg(fd_, &message, MSG_WAITALL | MSG_CMSG_CLOEXEC), 20);
    uint16_t type, flags;
    std::memcpy(&type, answer + 4, 2);
    std::memcpy(&flags, answer + 6, 2);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(flags, 3);
    std::vector<int> files;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      // The payload of a control message is a packed array of descriptors, so its length without
      // the header, divided by the size of an int, gives their number. They are copied out with
      // memcpy, which makes no demand on alignment.
      for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
        files.push_back(passed);
      }
    }
    EXPECT_EQ(files.size(), 2u);
    // The shared region comes first and is not needed here, so it is closed; the second descriptor
    // is the reply socket, which the destructor closes.
    if (files.size() == 2) {
      close(files[0]);
      replies_ = files[1];
    }
  }
  ~RawConnection() {
    close(fd_);
    if (replies_ >= 0) close(replies_);
  }
  // Builds the 16-byte header: magic at 0, type at 4, flags at 6, body length at 12. Bytes 8 to
  // 11, the call id, stay 0. The body follows in the same write.
  void Send(uint16_t type, const std::vector<uint8_t>& body, uint16_t flags = 0) {
    std::vector<uint8_t> message(16);
    uint32_t magic = 0x43505254, length = static_cast<uint32_t>(body.size());
    std::memcpy(message.data(), &magic, 4);
    std::memcpy(message.data() + 4, &type, 2);
    std::memcpy(message.data() + 6, &flags, 2);
    std::memcpy(message.data() + 12, &length, 4);
    message.insert(message.end(), body.begin(), body.end());
    ASSERT_EQ(write(fd_, message.data(), message.size()), static_cast<ssize_t>(message.size()));
  }
  // Returns the type and body of one reply. Type 0 stands for a connection that ended or failed;
  // it differs from the types 4 and 5 that the test expects.
  std::pair<uint16_t, std::vector<uint8_t>> Receive() {
    uint8_t header[16];
    if (!ReadAll(header, 16)) return {0, {}};
    uint16_t type;
    uint32_t length;
    std::memcpy(&type, header + 4, 2);
    std::memcpy(&length, header + 12, 4);
    std::vector<uint8_t> body(length);
    if (length && !ReadAll(body.data(), length)) return {0, {}};
    return {type, body};
  }

 private:
  // A stream socket may deliver fewer bytes than asked for, so this reads on until n are there.
  // End of stream and errors both give false.
  bool ReadAll(uint8_t* p, size_t n) {
    while (n) {
      ssize_t got = read(replies_, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
  int replies_ = -1;
};

// Builds a request body piece by piece; the methods return the object so that calls can be
// chained. Values are appended in native byte order without padding, so a word may directly follow
// a 3-byte string.
struct Request {
  std::vector<uint8_t> bytes;
  Request& U32(uint32_t v) {
    bytes.insert(bytes.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
    return *this;
  }
  Request& U8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Request& Raw(const void* p, size_t n) {
    bytes.insert(bytes.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    return *this;
  }
  // Starts a body with the 24 bytes that name the target: the interface id, the version word
  // 0x00010002 and the procedure number.
  static Request Call(uint32_t opnum) {
    Request r;
    const auto* spec = static_cast<const trovix::rpc::ndr::InterfaceSpec*>(KOVEX_ServerInterface_v2_1_c_ifspec);
    r.Raw(&spec->uuid, 16).U32(2u | (1u << 16)).U32(opnum);
    return r;
  }
  // Procedure 5 up to its input array: code, two arguments, input size.
  static Request SysCalls(int32_t inputSize) {
    return Call(KOVEX_OP_SYS_CALLS).U32(KOVEX_SYS_CLIENT_ID).U32(741).U32(411).U32(static_cast<uint32_t>(inputSize));
  }
};

TEST_F(KovexRpcTest, MalformedRequestsGetFaultsAndTheServerStaysUp) {
  auto server = StartServer({"ncalrpc:KovexTest"});
  std::vector<uint8_t> zeros20(20, 0);
  // Each body breaks one rule of the format. A well-formed one is SysCalls(0) followed by the
  // array count 0 and the output size 4; one case stops before those two words, and another adds a
  // word after them. With flag 1, the body starts with the number of bytes said to lie in the
  // shared region.
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    uint32_t fault;
    uint16_t flags = 0;  // 1: large arrays in the connection's shared region, their total first
  } cases[] = {
      {"shorter than its header", {1, 2, 3, 4, 5}, RPC_S_PROTOCOL_ERROR},
      {"unknown procedure", Request::Call(99).bytes, RPC_S_PROCNUM_OUT_OF_RANGE},
      {"parameters cut short", Request::SysCalls(0).bytes, RPC_X_BAD_STUB_DATA},
      {"array longer than its size", Request::SysCalls(2).U32(3).U8(1).U8(2).U8(3).U32(0).bytes,
       RPC_X_BAD_STUB_DATA},
      {"negative array size", Request::SysCalls(-1).U32(0xFFFFFFFF).U32(0).bytes, RPC_X_BAD_STUB_DATA},
      {"output larger than any message", Request::SysCalls(0).U32(0).U32(0x7FFFFFFF).bytes, RPC_X_BAD_STUB_DATA},
      {"trailing bytes", Request::SysCalls(0).U32(0).U32(4).U32(7).bytes, RPC_X_BAD_STUB_DATA},
      {"string without its NUL", Request::Call(KOVEX_OP_OPEN_DRIVER).U32(1).U32(3).Raw("abc", 3).U32(0).bytes,
       RPC_X_BAD_STUB_DATA},
      {"string length past the end", Request::Call(KOVEX_OP_OPEN_DRIVER).U32(1).U32(1000).Raw("ab", 3).bytes,
       RPC_X_BAD_STUB_DATA},
      {"too many request arguments",
       Request::Call(KOVEX_OP_REQUEST_DISPATCH).Raw(zeros20.data(), 20).U32(15).U32(5000).U32(5000).bytes,
       RPC_X_BAD_STUB_DATA},
      {"argument length above its size",
       Request::Call(KOVEX_OP_REQUEST_DISPATCH).Raw(zeros20.data(), 20).U32(15).U32(1).U32(1).U32(4).U32(8).U8(1)
           .bytes,
       RPC_X_BAD_STUB_DATA},
      {"NULL context handle", Request::Call(KOVEX_OP_SEND_DRIVER_MESSAGE).Raw(zeros20.data(), 20).U32(14).U32(0)
                                  .U32(0).U32(4).bytes,
       RPC_X_SS_IN_NULL_CONTEXT},
      {"unknown header flags", Request::SysCalls(0).U32(0).U32(4).bytes, RPC_S_PROTOCOL_ERROR, 0x80},
      {"shared part larger than the region", Request().U32((1u << 20) + 1).Raw(Request::SysCalls(0).bytes.data(), 40).bytes,
       RPC_S_PROTOCOL_ERROR, 1},
      {"shared array past the shared part",
       Request().U32(4096).Raw(Request::SysCalls(8192).bytes.data(), 40).U32(8192).U32(0).bytes, RPC_X_BAD_STUB_DATA,
       1},
      {"shared part left unread", Request().U32(4096).Raw(Request::SysCalls(0).bytes.data(), 40).U32(0).U32(4).bytes,
       RPC_X_BAD_STUB_DATA, 1},
  };
  // One connection carries the whole list, so a fault must leave the stream in step for the next
  // request.
  RawConnection raw("KovexTest");
  for (const auto& c : cases) {
    raw.Send(3, c.body, c.flags);
    auto [type, body] = raw.Receive();
    // Type 5 is a fault, with a 4-byte status as its body; type 4, expected after the loop, is a
    // normal reply.
    ASSERT_EQ(type, 5) << c.what;
    uint32_t fault = 0;
    ASSERT_EQ(body.size(), 4u) << c.what;
    std::memcpy(&fault, body.data(), 4);
    EXPECT_EQ(fault, c.fault) << c.what;
  }
  // The same connection still serves a well-formed call.
  raw.Send(3, Request::SysCalls(0).U32(0).U32(4).bytes);
  auto [type, body] = raw.Receive();
  EXPECT_EQ(type, 4);
  // A header that claims more than any message may hold ends the connection.
  raw.Send(3, {});
  // Id 2 shows that just the well-formed request above took a client id and that none of the
  // refused ones reached the procedure.
  EXPECT_EQ(ClientId(Bind("ncalrpc:[KovexTest]")), 2);
}

}  // namespace
