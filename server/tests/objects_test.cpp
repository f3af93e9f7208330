// The server's procedures called in-process: name resolution, open rules of
// servers and boards, request validation, record checks and system calls.
#include "server_core.h"

#include <platform/eventlog.h>
#include <platform/registry.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <thread>
#include <vector>

namespace {

// A failure the next impersonation returns instead of the run time's answer.
std::atomic<RPC_STATUS> g_impersonationFailure{RPC_S_OK};

}  // namespace

// The server core in this program calls this one; it passes to the run time's.
extern "C" RPC_STATUS RpcImpersonateClient(RPC_BINDING_HANDLE binding) {
  if (RPC_STATUS failure = g_impersonationFailure.exchange(RPC_S_OK)) return failure;
  static auto next = reinterpret_cast<RPC_STATUS (*)(RPC_BINDING_HANDLE)>(dlsym(RTLD_NEXT, "RpcImpersonateClient"));
  return next(binding);
}

namespace {

using trovix::test::ScopedSystemRoot;

constexpr uint32_t kRead = 0x80000000, kWrite = 0x40000000, kQuery = 0x20000000, kDiskIo = 0x10000000;
constexpr uint32_t kControl = 0x20000, kShared = 0x10000;

class ServerObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    mutex_ = CreateMutexA(nullptr, FALSE, "KOVEX_ClientIdMutex");
    ASSERT_NE(mutex_, nullptr);
  }
  void TearDown() override {
    for (KOVEX_CONTEXT_HANDLE handle : opened_) KOVEX_CloseDriver(&handle);
    ZavListAll().Lock();
    ZavListAll().Empty();
    ZavListPci().Empty();
    ZavListAll().Unlock();
    CloseHandle(mutex_);
  }

  TZavInfo* AddBoard(const char* name, uint32_t number) {
    auto* board = new TZavInfo;
    board->NameSet(name);
    board->boardNumber = number;
    board->StateSet(kStateReady);
    ZavListAll().Lock();
    ZavListAll().Add(board);
    ZavListPci().Add(board);
    ZavListAll().Unlock();
    return board;
  }

  // Opens in-process; the status is the result, the handle is kept for the tear-down.
  uint32_t Open(const char* name, uint32_t flags, KOVEX_CONTEXT_HANDLE* out = nullptr) {
    int32_t status = -1;
    KOVEX_CONTEXT_HANDLE handle = KOVEX_OpenDriver(nullptr, 7, const_cast<char*>(name), static_cast<int32_t>(flags),
                                                   &status);
    EXPECT_EQ(handle == nullptr, status != 0) << name;
    if (handle) opened_.push_back(handle);
    if (out) *out = handle;
    return static_cast<uint32_t>(status);
  }

  uint32_t Close(KOVEX_CONTEXT_HANDLE handle) {
    for (auto it = opened_.begin(); it != opened_.end(); ++it)
      if (*it == handle) {
        opened_.erase(it);
        break;
      }
    return static_cast<uint32_t>(KOVEX_CloseDriver(&handle));
  }

  ScopedSystemRoot root_;
  HANDLE mutex_ = nullptr;
  std::vector<KOVEX_CONTEXT_HANDLE> opened_;
};

TEST_F(ServerObjects, ServerHandleIsLocalAndLeavesTheListOnClose) {
  KOVEX_CONTEXT_HANDLE handle = nullptr;
  ASSERT_EQ(Open("", kQuery, &handle), 0u);
  {
    THandleUse server(handle);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->KindGet(), kKindServer);
    EXPECT_EQ(server->transport, 1);
    EXPECT_TRUE(server->IsLocal());
    EXPECT_FALSE(server->CanControl());
  }
  EXPECT_EQ(ServerHandles().Count(), 1u);
  EXPECT_EQ(Open("$kovex32", kQuery), 0u);
  EXPECT_EQ(ServerHandles().Count(), 2u);
  EXPECT_EQ(Close(handle), 0u);
  EXPECT_EQ(ServerHandles().Count(), 1u);
  // A closed handle is no longer a handle; a null one closes as nothing.
  KOVEX_CONTEXT_HANDLE stale = handle;
  EXPECT_EQ(static_cast<uint32_t>(KOVEX_CloseDriver(&stale)), ZAV_E_HANDLE_BAD);
  EXPECT_EQ(stale, nullptr);
  EXPECT_EQ(KOVEX_CloseDriver(&stale), 0);
}

TEST_F(ServerObjects, LateCallOnAClosedHandleFindsNothingWhenANewHandleTakesItsMemory) {
  KOVEX_CONTEXT_HANDLE first = nullptr;
  ASSERT_EQ(Open("", kQuery, &first), 0u);
  KOVEX_CONTEXT_HANDLE late = first;
  EXPECT_EQ(Close(first), 0u);
  KOVEX_CONTEXT_HANDLE second = nullptr;
  ASSERT_EQ(Open("", kQuery, &second), 0u);
  EXPECT_NE(late, second);
  EXPECT_EQ(static_cast<uint32_t>(KOVEX_CloseDriver(&late)), ZAV_E_HANDLE_BAD);
  EXPECT_EQ(ServerHandles().Count(), 1u);
  EXPECT_EQ(Close(second), 0u);
}

TEST_F(ServerObjects, NamesAndFlagsAreChecked) {
  AddBoard("Zav0", 0);
  struct Case {
    const char* name;
    uint32_t flags;
    uint32_t status;
  } cases[] = {
      {"Zav1", kQuery, ZAV_E_BOARD_UNDEFINED},
      {"Zav0\\$SysIn", kQuery, ZAV_E_PIPE_UNDEFINED},
      {"Zav0", 0, ZAV_E_OPEN_ATTRIBUTE_INVALID},
      {"Zav0", kControl, ZAV_E_OPEN_ATTRIBUTE_INVALID},
      {"Zav0", kRead | kControl | kShared, ZAV_E_OPEN_ATTRIBUTE_INVALID},
      {"Zav0", kDiskIo, ZAV_E_OPEN_ATTRIBUTE_INVALID},
      {"", kRead | kDiskIo, ZAV_E_OPEN_ATTRIBUTE_INVALID},
      {"Zav0", kQuery, 0},
      {"#0", kQuery, 0},
      {"Zav0", kQuery | kShared, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Open(c.name, c.flags), c.status) << c.name << " " << std::hex << c.flags;
}

TEST_F(ServerObjects, BoardsOpenOnlyWhenReady) {
  TZavInfo* board = AddBoard("Zav0", 0);
  for (uint16_t state : {0, 1, 3, 4}) {
    board->StateSet(state);
    EXPECT_EQ(Open("Zav0", kQuery), ZAV_E_TRY_LATER) << state;
  }
}

TEST_F(ServerObjects, ControlModeReservesTheBoardUntilClosed) {
  AddBoard("Zav0", 0);
  KOVEX_CONTEXT_HANDLE owner = nullptr;
  ASSERT_EQ(Open("Zav0", kRead | kControl, &owner), 0u);
  EXPECT_TRUE(THandleUse(owner)->CanControl());
  EXPECT_EQ(Open("Zav0", kRead), ZAV_E_BOARD_RESERVED);
  EXPECT_EQ(Open("Zav0", kWrite | kControl), ZAV_E_BOARD_RESERVED);
  EXPECT_EQ(Open("Zav0", kQuery), ZAV_E_BOARD_RESERVED);
  // The server with data flags is refused while a board holds a data handle.
  EXPECT_EQ(Open("", kWrite), ZAV_E_SERVER_RESERVED);
  EXPECT_EQ(Close(owner), 0u);
  EXPECT_EQ(Open("Zav0", kQuery), 0u);
  EXPECT_EQ(Open("Zav0", kRead), 0u);
  EXPECT_EQ(Open("Zav0", kWrite), ZAV_E_BOARD_RESERVED);  // one data handle at a time
}

TEST_F(ServerObjects, SharedModeHandlesCoexistAndExcludePlainData) {
  AddBoard("Zav0", 0);
  EXPECT_EQ(Open("Zav0", kRead | kShared), 0u);
  EXPECT_EQ(Open("Zav0", kWrite | kShared), 0u);
  EXPECT_EQ(Open("Zav0", kRead), ZAV_E_BOARD_RESERVED);
}

TEST_F(ServerObjects, RequestsAreValidatedAgainstTheHandle) {
  AddBoard("Zav0", 0);
  KOVEX_CONTEXT_HANDLE server = nullptr, board = nullptr;
  ASSERT_EQ(Open("", kQuery, &server), 0u);
  ASSERT_EQ(Open("Zav0", kQuery, &board), 0u);
  uint8_t out[4] = {};
  int32_t size = 4;
  ASSERT_EQ(KOVEX_SendDriverMessage(server, KOVEX_REQ_SERVER_VERSION, 0, nullptr, &size, out), 0);
  uint32_t version;
  std::memcpy(&version, out, 4);
  EXPECT_EQ(version, 800u);
  size = 2;
  EXPECT_EQ(static_cast<uint32_t>(KOVEX_SendDriverMessage(server, KOVEX_REQ_MODE_WORD, 0, nullptr, &size, out)),
            ZAV_E_RESULT_BUFFER_SMALL);
  EXPECT_EQ(static_cast<uint32_t>(KOVEX_SendDriverMessage(server, KOVEX_REQ_MODE_WORD, 0, nullptr, nullptr, out)),
            0xE200000Cu);
  size = 4;
  EXPECT_EQ(static_cast<uint32_t>(KOVEX_SendDriverMessage(server, KOVEX_REQ_MODE_WORD, 0, nullptr, &size, nullptr)),
            ZAV_E_RESULT_BUFFER_NULL);
  EXPECT_EQ(size, 0);
  struct Case {
    KOVEX_CONTEXT_HANDLE handle;
    int32_t code;
    uint32_t status;
  } cases[] = {
      {server, 14, 0},
      {board, 14, 0},
      {server, 2, ZAV_E_HANDLE_WRONG_KIND},
      {board, 0, ZAV_E_HANDLE_WRONG_KIND},
      {board, 25, ZAV_E_HANDLE_WRONG_KIND},  // a query handle may not control
      {server, 16, ZAV_E_NOT_SUPPORTED},
      {server, 37, ZAV_E_NOT_SUPPORTED},
      {nullptr, 14, ZAV_E_HANDLE_BAD},
  };
  for (const Case& c : cases) {
    int32_t code = c.code;
    TKovexRequestArg argument = KovexArgInput(&code, 4);
    int32_t resultSize = 0;
    uint8_t* result = nullptr;
    EXPECT_EQ(static_cast<uint32_t>(KOVEX_RequestDispatch(c.handle ? c.handle : server, KOVEX_REQ_VALIDATE, 1,
                                                          &argument, &resultSize, &result)),
              c.handle ? c.status : 0u)
        << c.code;
    if (!c.handle) { EXPECT_EQ(static_cast<uint32_t>(RequestValidate(nullptr, code)), c.status); }
  }
  // A wrong argument count answers 0xE2000011 and every returned size is 0.
  TKovexRequestArg arguments[2] = {KovexArgInOut(out, 4, 4), KovexArgInOut(out, 4, 4)};
  int32_t resultSize = 0;
  uint8_t* result = nullptr;
  EXPECT_EQ(static_cast<uint32_t>(KOVEX_RequestDispatch(server, KOVEX_REQ_DISK_IO_STATUS, 2, arguments,
                                                        &resultSize, &result)),
            ZAV_E_HANDLE_WRONG_KIND);  // request 22 is for pipes
  EXPECT_EQ(static_cast<uint32_t>(
                KOVEX_RequestDispatch(server, KOVEX_REQ_VALIDATE, 2, arguments, &resultSize, &result)),
            ZAV_E_DRIVER_ERROR);
  EXPECT_EQ(arguments[0].length, 0);
  EXPECT_EQ(arguments[1].length, 0);
}

TEST_F(ServerObjects, BoardTableListsVisibleBoards) {
  AddBoard("Zav0", 0);
  AddBoard("Hidden", 1)->flags = 1;
  KOVEX_CONTEXT_HANDLE server = nullptr;
  ASSERT_EQ(Open("", kQuery, &server), 0u);
  std::vector<uint8_t> table(65 * 224, 0xFF);
  int32_t size = static_cast<int32_t>(table.size()) - 1;
  EXPECT_EQ(static_cast<uint32_t>(
                KOVEX_SendDriverMessage(server, KOVEX_REQ_ZAV_ENUM, 0, nullptr, &size, table.data())),
            ZAV_E_RESULT_BUFFER_SMALL);
  size = static_cast<int32_t>(table.size());
  ASSERT_EQ(KOVEX_SendDriverMessage(server, KOVEX_REQ_ZAV_ENUM, 0, nullptr, &size, table.data()), 0);
  EXPECT_EQ(size, 2 * 224);
  EXPECT_STREQ(reinterpret_cast<char*>(table.data()), "Zav0");
  EXPECT_EQ(table[224], 0);

  // More boards than 64: nothing is written past the room, the size says what is needed.
  for (uint32_t i = 2; i <= 65; ++i) AddBoard(("Zav" + std::to_string(i)).c_str(), i);
  std::vector<uint8_t> guarded(65 * 224 + 8, 0xEE);
  size = 65 * 224;
  EXPECT_EQ(static_cast<uint32_t>(
                KOVEX_SendDriverMessage(server, KOVEX_REQ_ZAV_ENUM, 0, nullptr, &size, guarded.data())),
            ZAV_E_RESULT_BUFFER_SMALL);
  EXPECT_EQ(size, 66 * 224);
  EXPECT_EQ(guarded[65 * 224], 0xEE);
}

// Records and counts of procedures 3 and 4 are checked against the buffers given.
TEST_F(ServerObjects, TransferRecordsAreCheckedAgainstTheirBuffers) {
  KOVEX_CONTEXT_HANDLE server = nullptr;
  ASSERT_EQ(Open("", kRead), 0u);
  ASSERT_EQ(Open("", kQuery, &server), 0u);
  uint8_t data[16];
  struct Case {
    int32_t recordSize;
    int32_t declared, minimum, maximum;
    int32_t capacity;
    uint32_t status;
  } cases[] = {
      {8, 8, 0, 0, 16, ZAV_E_STRUCT_SIZE},
      {12, 28, 0, 16, 16, ZAV_E_STRUCT_SIZE},
      {28, 28, 0, 17, 16, ZAV_E_GETEX_MIN_MAX},
      {28, 28, 8, 4, 16, ZAV_E_GETEX_MIN_MAX},
      {28, 28, 0, 16, 16, ZAV_E_HANDLE_WRONG_KIND},
  };
  for (const Case& c : cases) {
    uint8_t record[28] = {};
    std::memcpy(record, &c.declared, 4);
    std::memcpy(record + 4, &c.minimum, 4);
    std::memcpy(record + 8, &c.maximum, 4);
    int32_t count = c.capacity;
    EXPECT_EQ(static_cast<uint32_t>(KOVEX_BufferGetEx(server, c.recordSize, record, &count, data)), c.status)
        << c.recordSize << " " << c.declared << " " << c.maximum;
    EXPECT_EQ(count, 0);
  }
  uint8_t record[24] = {};
  int32_t declared = 24, bytes = 17, count = 16, spare = -1;
  std::memcpy(record, &declared, 4);
  std::memcpy(record + 4, &bytes, 4);
  EXPECT_EQ(static_cast<uint32_t>(KOVEX_BufferPutEx(server, 24, record, &count, data, &spare)), ZAV_E_STRUCT_SIZE);
  count = 16;
  EXPECT_EQ(static_cast<uint32_t>(KOVEX_BufferPutEx(server, 16, record, &count, data, &spare)), ZAV_E_STRUCT_SIZE);
}

TEST_F(ServerObjects, SystemCalls) {
  int32_t first = 0, second = 0, size = 0;
  ASSERT_EQ(KOVEX_SysCalls(nullptr, KOVEX_SYS_CLIENT_ID, 0, 800, 0, nullptr, &first, &size, nullptr), 0);
  ASSERT_EQ(KOVEX_SysCalls(nullptr, KOVEX_SYS_CLIENT_ID, 0, 800, 0, nullptr, &second, &size, nullptr), 0);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(static_cast<uint32_t>(KOVEX_SysCalls(nullptr, KOVEX_SYS_CLIENT_ID, 0, 801, 0, nullptr, &first, &size,
                                                 nullptr)),
            ZAV_E_VERSION_INCOMPATIBLE);
  EXPECT_EQ(first, 0);
  uint8_t out[300] = {};
  size = sizeof out;
  EXPECT_EQ(static_cast<uint32_t>(KOVEX_SysCalls(nullptr, KOVEX_SYS_TRANSPORT, 8, 0, 0, nullptr, &first, &size, out)),
            ZAV_E_TRANSPORT_INVALID);
  EXPECT_EQ(static_cast<uint32_t>(
                KOVEX_SysCalls(nullptr, KOVEX_SYS_TRANSPORT, 8, 0, 0, nullptr, &first, nullptr, out)),
            ZAV_E_RESULT_BUFFER_NULL);
  size = sizeof out;
  std::memset(out, 0xCC, sizeof out);
  EXPECT_EQ(KOVEX_SysCalls(nullptr, KOVEX_SYS_RESOURCE, 0, 0, 0, nullptr, &first, &size, out), 0);
  EXPECT_EQ(size, 264);
  EXPECT_EQ(std::count(out, out + 264, 0), 264);  // the whole record, nothing left of the buffer
  EXPECT_EQ(out[264], 0xCC);
  size = 100;
  EXPECT_EQ(KOVEX_SysCalls(nullptr, KOVEX_SYS_RESOURCE, 0, 0, 0, nullptr, &first, &size, out), 0);
  EXPECT_EQ(size, 0);
  char text[] = "Zav9\\MyPipe 1 2";
  EXPECT_EQ(static_cast<uint32_t>(KOVEX_SysCalls(nullptr, KOVEX_SYS_COM_PIPE, 0, 1, sizeof text,
                                                 reinterpret_cast<uint8_t*>(text), &first, &size, out)),
            ZAV_E_BOARD_UNDEFINED);
  EXPECT_EQ(static_cast<uint32_t>(KOVEX_SysCalls(nullptr, 9, 0, 0, 0, nullptr, &first, &size, out)),
            ZAV_E_NOT_SUPPORTED);
}

// A handle released while a call still uses it stays alive until that call ends.
TEST_F(ServerObjects, ReleasedHandleOutlivesItsCallsInFlight) {
  KOVEX_CONTEXT_HANDLE handle = nullptr;
  ASSERT_EQ(Open("", kQuery, &handle), 0u);
  {
    THandleUse inFlight(handle);
    ASSERT_TRUE(inFlight);
    KOVEX_CONTEXT_HANDLE closing = handle;
    EXPECT_EQ(Close(closing), 0u);
    EXPECT_EQ(ServerHandles().Count(), 0u);
    EXPECT_TRUE(inFlight->released);
    EXPECT_EQ(inFlight->KindGet(), kKindServer);  // still readable
    THandleUse late(handle);
    EXPECT_FALSE(late);  // a new call no longer finds it
  }
}

// Two closes racing on one handle release it once.
TEST_F(ServerObjects, SecondCloseOfAHandleInUseIsRefused) {
  TZavInfo* board = AddBoard("Zav0", 0);
  KOVEX_CONTEXT_HANDLE handle = nullptr;
  ASSERT_EQ(Open("Zav0", kRead, &handle), 0u);
  THandleUse first(handle), second(handle);
  ASSERT_TRUE(first && second);
  opened_.clear();
  EXPECT_EQ(board->Close(first.get()), 0u);
  EXPECT_EQ(board->Close(second.get()), ZAV_E_HANDLE_BAD);
  EXPECT_EQ(board->openControl.dataCount, 0u);
  EXPECT_EQ(Open("Zav0", kRead), 0u);
}

// Many handles at once: each call finds its own, a closed one is found by no
// call, and the others stay found, however the look-up groups them.
TEST_F(ServerObjects, EveryOpenHandleIsFoundAsItselfAmongMany) {
  std::vector<KOVEX_CONTEXT_HANDLE> handles(200);
  for (auto& handle : handles) ASSERT_EQ(Open("", kQuery, &handle), 0u);
  for (size_t i = 0; i < handles.size(); i += 3) EXPECT_EQ(Close(handles[i]), 0u);
  EXPECT_EQ(ServerHandles().Count(), handles.size() - (handles.size() + 2) / 3);
  for (size_t i = 0; i < handles.size(); ++i) {
    THandleUse use(handles[i]);
    EXPECT_EQ(static_cast<bool>(use), i % 3 != 0) << i;
    if (use) { EXPECT_EQ(use->Context(), handles[i]); }
  }
}

// Calls on a handle while another thread closes it: each call either runs on
// the live handle or finds none, and the handle goes once no call uses it
// (the sanitizers check the rest).
TEST_F(ServerObjects, CallsRacingTheCloseOfTheirHandleSeeItWholeOrNotAtAll) {
  constexpr int kCallers = 4, kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    KOVEX_CONTEXT_HANDLE handle = nullptr;
    ASSERT_EQ(Open("", kQuery, &handle), 0u);
    std::atomic<int> started{0}, refused{0}, unexpected{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&] {
        ++started;
        for (int call = 0; call < 200; ++call) {
          char text[] = "Abort";
          TKovexRequestArg argument = KovexArgInput(text, sizeof text);
          int32_t resultSize = 0;
          uint8_t* result = nullptr;
          auto status = static_cast<uint32_t>(
              KOVEX_RequestDispatch(handle, KOVEX_REQ_SERVER_CONTROL, 1, &argument, &resultSize, &result));
          if (result) MIDL_user_free(result);
          if (status == ZAV_E_HANDLE_BAD) ++refused;
          else if (status != 0) ++unexpected;
        }
      });
    while (started.load() < kCallers) std::this_thread::yield();
    EXPECT_EQ(Close(handle), 0u);
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(ServerHandles().Count(), 0u);
    // Whatever the race, the handle is gone for the calls that come after it.
    THandleUse late(handle);
    EXPECT_FALSE(late);
  }
}

TEST(ServerCommon, ProtseqIndexAndTimeouts) {
  EXPECT_EQ(ProtseqIndex("NCALRPC"), 1);
  EXPECT_EQ(ProtseqIndex("*"), 0);
  EXPECT_EQ(ProtseqIndex("ncacn_dnet_nsp"), 12);
  EXPECT_EQ(ProtseqIndex("unix"), -1);
  TTimeout forever;
  TimeoutStart(&forever, 0xFFFFFFFF, 0);
  EXPECT_EQ(TimeoutRemaining(&forever), 0xFFFFFFFFu);
  TTimeout none;
  TimeoutStart(&none, 0, 1);
  int calls = 0;
  EXPECT_EQ(PollUntil(&none, [](void* a, void*) -> DWORD { return ++*static_cast<int*>(a) >= 1; }, 1, &calls, nullptr,
                      10),
            1);
  TTimeout shortWait;
  TimeoutStart(&shortWait, 50, 1);
  EXPECT_EQ(PollUntil(&shortWait, [](void*, void*) -> DWORD { return 0; }, 1, nullptr, nullptr, 10), 0);
  EXPECT_EQ(GetLastError(), 1460u);
  char text[128];
  EXPECT_STREQ(InitPhaseText(0x2200, text, sizeof text), "(enumerating ZAVs) (initializing driver access) ");
  EXPECT_STREQ(InitPhaseText(0x0481, text, sizeof text), "(adding ZAV devices) (loading ZAVL) (binding network) ");
}

// A service has no one at the desktop: the box's text goes to the event log and
// standard error, and the call answers OK at once. The event takes its type from
// the box's heading and does not send its reader to the Event Viewer.
TEST(ServerCommon, MessageBoxesNeverBlock) {
  ScopedSystemRoot root;
  testing::internal::CaptureStderr();
  ServiceInitWarningBox(0x2000);
  std::string shown = testing::internal::GetCapturedStderr();
  EXPECT_NE(shown.find("Warning:\n      Service initialization is not complete - (initializing driver access) . Run "
                       "trovixevents for more information."),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("Event Viewer"), std::string::npos) << shown;
  EXPECT_EQ(KOVEX_DisplayDialog("Error:\n    Service terminates with error. Open Event Viewer for more information."), 1);
  EXPECT_EQ(KOVEX_DisplayDialog("text"), 1);
  auto entries = trovix::platform::ReadEventLog();
  ASSERT_GE(entries.size(), 3u);
  entries.erase(entries.begin(), entries.end() - 3);
  // Each is logged under the message of its type, whose text says that type (the
  // library's table is not loaded here: it would bring a second zavio32 into this program).
  const struct {
    uint16_t type;
    DWORD event;  // "TrovixService warning: %1 %2", "TrovixService error: %1 %2", "TrovixService Information: %1 %2"
  } expected[] = {
      {EVENTLOG_WARNING_TYPE, 0xA3000301u},
      {EVENTLOG_ERROR_TYPE, 0xE3000301u},
      {EVENTLOG_INFORMATION_TYPE, 0x63000300u},
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].eventId, expected[i].event);
    EXPECT_EQ(entries[i].eventType, expected[i].type);
  }
}

TEST(ServerCommon, PriorityBoostIsClamped) {
  ScopedSystemRoot root;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Veltrane Laboratories\\Trovix\\Server\\Control", 0,
                            nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (auto [stored, used] : {std::pair<int32_t, int32_t>{7, 2}, {-5, -2}, {15, 15}, {1, 1}, {14, 2}}) {
    DWORD value = static_cast<DWORD>(stored);
    RegSetValueExA(key, "IoPriorityBoost", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4);
    EXPECT_EQ(IoPriorityBoostGet(), used) << stored;
  }
  RegCloseKey(key);
}

// Callers inside the service process make no RPC call and are trusted; a local
// caller whose identity cannot be taken on is not, nor is a network caller.
TEST(CallerTrust, OnlyKnownCallersAreTrusted) {
  TServerHandle local(nullptr, 0, 1, 1), network(nullptr, 0, 1, 2);
  EXPECT_TRUE(CallerIsTrusted(&local));
  EXPECT_FALSE(CallerIsTrusted(&network));
  g_impersonationFailure = RPC_S_ACCESS_DENIED;
  EXPECT_FALSE(CallerIsTrusted(&local));
}

}  // namespace
