// The server's side of the console dialogue, the channels and the pipe
// commands, against a ZAVL stand-in on a board whose rings are memory.
#include "board_dialogue.h"
#include "fake_zavl.h"
#include "handle_query.h"
#include "pipe_create.h"

#include <platform/eventlog.h>
#include <platform/registry.h>
#include <testsupport/system_root.h>
#include <testsupport/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using trovix::test::ScopedSystemRoot;
using fakezavl::Answer;

constexpr const char* kServerKey = "Software\\Veltrane Laboratories\\Trovix\\Server";

// Creates the key if it is missing and opens it otherwise. A failed ASSERT here leaves just this
// helper; the calling test goes on.
void SetNumber(const std::string& path, const char* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  RegCloseKey(key);
}

// Reads a pipe's stored definition back from the registry. "(no key)" means the board's Pipes key
// is missing, "(none)" that the key is there without this value, which is what the tests expect
// after a deletion.
std::string StoredPipe(const char* name) {
  HKEY key = nullptr;
  std::string path = std::string(kBoardDefinitionsKey) + "\\ZAV-T\\Pipes";
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "(no key)";
  // Zeroed, and read with one byte less than its size, so the text is terminated even if the
  // stored value lacks its null.
  char data[256] = {};
  DWORD type = 0, size = sizeof data - 1;
  LSTATUS status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  return status ? "(none)" : data;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Members are built in the order declared and destroyed in reverse: root_ stands before the
// registry work and outlives the board, and zavl_, which is built on board_, goes before it.
class Dialogue : public ::testing::Test {
 protected:
  // Leaves a board with a query channel but no configuration channel, no console pipes and no
  // place in the board list. A test adds what it needs through ConfigChannelCreate,
  // BoardSysPipesCreate and Listed.
  void SetUp() override {
    mutex_ = CreateMutexA(nullptr, FALSE, "KOVEX_ClientIdMutex");
    // Both limits start at 3 seconds, wide enough for answers that are meant to arrive; Short
    // lowers them where silence is the expected result.
    SetNumber(kServerKey, "TimeoutValueMs", 3000);
    SetNumber(kServerKey, "InfoTimeoutValueMs", 3000);
    HKEY key = nullptr;
    std::string pipes = std::string(kBoardDefinitionsKey) + "\\ZAV-T\\Pipes";
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, pipes.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    board_.NameSet("Zav0");
    board_.registry = new TZavRegInfo(&board_);
    std::strcpy(board_.registry->keyName, "ZAV-T");
    std::strcpy(board_.osName, "ZAVL3000-3.20");
    ASSERT_EQ(QueryChannelCreate(board_), 0u);
  }
  // The list holds a pointer to a member of this fixture, so it must be taken out before the
  // fixture dies. This also runs for tests that did not call Listed, so Remove has to accept a
  // board that is not there.
  void TearDown() override {
    ZavListAll().Lock();
    ZavListAll().Remove(&board_);
    ZavListAll().Unlock();
    CloseHandle(mutex_);
  }
  // For tests that reach the board by name, as in "Zav0\\Cp2In", or through a server-wide request.
  void Listed() {
    ZavListAll().Lock();
    ZavListAll().Add(&board_);
    ZavListAll().Unlock();
  }
  // The values are stored in the registry, so this can be called in the middle of a test and
  // applies to the requests after it.
  void Short() { SetNumber(kServerKey, "InfoTimeoutValueMs", 300), SetNumber(kServerKey, "TimeoutValueMs", 300); }

  ScopedSystemRoot root_;
  HANDLE mutex_ = nullptr;
  fakezavl::Board board_;
  fakezavl::Zavl zavl_{board_};
};

TEST_F(Dialogue, QueriesAndCommandsCrossTheChannelPipes) {
  int32_t value = 0;
  EXPECT_EQ(BoardQueryNumber(board_, "ZavlVersion", &value), 0u);
  EXPECT_EQ(value, 320);
  EXPECT_EQ(BoardQueryNumber(board_, "Nonsense", &value), ZAV_E_QUERY_KEY_UNSUPPORTED);
  EXPECT_EQ(zavl_.Requests().front(), "ZavlVersion [_MaxBufferSize=4]");

  uint32_t size = 0;
  // The query channel alone is not enough for this command: it is refused until the next line
  // makes the configuration channel.
  EXPECT_EQ(SysCommandSend(board_, "ZavlModuleInstall_sys M", &size, 0, nullptr), ZAV_E_CONFIG_NOT_IN_ZAVL);
  ASSERT_EQ(ConfigChannelCreate(board_), 0u);
  // A module larger than the channel's ring goes through as the board takes it.
  std::string module(5001, '\0');
  // The low byte of i * 7 runs through all 256 values before it repeats, so lost or shifted bytes
  // show up in the comparison.
  for (size_t i = 0; i < module.size(); ++i) module[i] = static_cast<char>(i * 7);
  std::string buffer = module;
  // size and buffer serve both ways: 5001 bytes go in, and the 4-byte reply comes back at the
  // start of the same buffer with size set to 4.
  size = static_cast<uint32_t>(buffer.size());
  EXPECT_EQ(SysCommandSend(board_, "ZavlModuleInstall_sys M", &size, size, buffer.data()), 0u);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(buffer.substr(0, 4), std::string("\1\0\0\0", 4));
  EXPECT_TRUE(zavl_.Data().substr(0, 5001) == module);
  // The data arrives padded to a multiple of 4: 5001 becomes 5004. The comparison above therefore
  // looks at the first 5001 bytes only.
  EXPECT_EQ(zavl_.Data().size(), 5004u);

  // With the flag cleared the query fails although zavl_ would still answer.
  board_.flags &= static_cast<uint16_t>(~ZAVL_STATE_RESPONDING);
  EXPECT_EQ(BoardQueryNumber(board_, "ZavlVersion", &value), ZAV_E_ZAVL_NOT_RESPONDING);
}

TEST_F(Dialogue, ASilentChannelEndsWithTheTimeOut) {
  Short();
  // The third field holds the reply back past the 300 ms limit.
  zavl_.answer = [](const std::string&) { return Answer{0, "", true}; };
  int32_t value;
  EXPECT_EQ(BoardQueryNumber(board_, "ZavlVersion", &value), ZAV_E_ZAVL_NOT_RESPONDING);
  // The late reply is dropped as stale by the next query.
  zavl_.answer = [](const std::string& text) { return fakezavl::Zavl::Default(text); };
  EXPECT_EQ(BoardQueryNumber(board_, "ZavlVersion", &value), 0u);
}

TEST_F(Dialogue, InterfaceChecksRecordWhatZavlOffers) {
  // One row per outcome of the check. An accepted interface sets 0x0002, and a nonzero automap
  // answer also clears 0x0001, so 0x8001 becomes 0x8002. A 0 answer, an error status and silence
  // leave 0x0002 unset and each record a problem bit of their own; silence also clears 0x8000.
  struct Case {
    Answer ifCheck, autoMap;
    uint16_t flags;    // of 0x8007 after the check, which starts with 0x8001
    uint16_t problem;
  } cases[] = {
      {fakezavl::Number(1), fakezavl::Number(0), 0x8003, 0},
      {fakezavl::Number(1), fakezavl::Number(5), 0x8002, 0},
      {fakezavl::Number(0), {}, 0x8001, 0x0004},
      {{2, ""}, {}, 0x8001, 0x1000},
      {{0, "", true}, {}, 0x0001, 0x0800},
  };
  Short();
  for (const Case& c : cases) {
    zavl_.answer = [&](const std::string& text) {
      if (text == "ZavlIfCheck_sys 2.00") return c.ifCheck;
      if (text == "ZavlAutoMap_sys") return c.autoMap;
      return fakezavl::Zavl::Default(text);
    };
    // Set afresh for each row, since the check changes both words and the silent row takes 0x8000
    // away.
    board_.flags = 0x8000 | ZAVL_STATE_NO_AUTOMAP;
    board_.problemWord = 0;
    QueryInterfaceCheck(board_);
    EXPECT_EQ(board_.flags & 0x8007, c.flags) << c.problem;
    EXPECT_EQ(board_.problemWord, c.problem);
  }
}

TEST_F(Dialogue, ConfigureChannelOpensByNameOrVersion) {
  // The name is matched without regard to case and opens the channel even at version 100. Another
  // name depends on the version: 199 is too low, 200 is enough.
  struct Case {
    const char* name;
    uint32_t version;
    bool opens;
  } cases[] = {{"zavl3000-1.00", 100, true}, {"ZAVL2000", 199, false}, {"ZAVL2000", 200, true}};
  for (const Case& c : cases) {
    // Removes the channels of the row before, so that each row starts with a query channel and
    // nothing else.
    ComPipesDelete(board_);
    ASSERT_EQ(QueryChannelCreate(board_), 0u);
    std::strcpy(board_.osName, c.name);
    board_.zavlVersion = c.version;
    board_.flags = 0x8000;
    ConfigChannelOpen(board_, nullptr);
    EXPECT_EQ(ConfigChannelReady(board_), c.opens) << c.name;
    if (c.opens) { EXPECT_TRUE(board_.flags & ZAVL_STATE_CONF_IF2); }
  }
  auto requests = zavl_.Requests();
  // rfind with position 0 tests for a prefix; the rest of the request describes the host and
  // varies by machine.
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                          [](const std::string& text) { return text.rfind("ZavlZavVersionSet_sys [hardware=", 0) == 0; }));
  // A board that refuses the host description is not started.
  zavl_.answer = [](const std::string& text) {
    return text.rfind("ZavlZavVersionSet_sys", 0) == 0 ? Answer{4, "no"} : fakezavl::Zavl::Default(text);
  };
  std::atomic<uint16_t> problem{0};
  // The last row left an open channel at version 200. The refusal must both throw and set the
  // problem bit, so the bit has to be stored before the exception leaves.
  EXPECT_THROW(ConfigChannelOpen(board_, &problem), TXBase);
  EXPECT_EQ(problem, 0x0020);
  // Its event says what failed, and gives the cause once.
  const auto entries = trovix::platform::ReadEventLog();
  ASSERT_FALSE(entries.empty());
  // The first string is the failed step with the board's name, the second the cause. The last
  // check catches an event that repeats the step as its own cause.
  ASSERT_EQ(entries.back().strings.size(), 2u);
  EXPECT_EQ(entries.back().strings[0], "unable to send the host description to " + board_.EventName());
  EXPECT_FALSE(entries.back().strings[1].empty());
  EXPECT_NE(entries.back().strings[1], entries.back().strings[0]);
}

TEST_F(Dialogue, ResetThroughTheConsoleChecksTheInterlockEcho) {
  ASSERT_EQ(BoardSysPipesCreate(board_), 0u);
  TServerHandle control(&board_, 0x40020000u | kKindBoard, 0, 1);
  EXPECT_EQ(SysPipesReset(&control), 0u);
  auto lines = zavl_.Lines();
  EXPECT_TRUE(Contains(lines, "RESET"));
  EXPECT_TRUE(Contains(lines, ";*INTERLOCKED*"));
  // The reset closes by restoring the console options, and the echo is on again afterwards.
  EXPECT_EQ(lines.back(), "OPT RESTORE");
  EXPECT_TRUE(zavl_.Echo());

  // Over a slow link the echoes of the first lines come after the flush's quiet time, before
  // the interlock's echo.
  zavl_.consoleLineDelayMs = 100;
  EXPECT_EQ(SysPipesReset(&control), 0u);
  zavl_.wrongEcho = true;
  // A wrong echo and a missing one give different codes: the console answered here, so it is a
  // driver error, also under the short limits below. Only the silent console gives
  // ZAV_E_BOARD_NOT_RESPONDING.
  EXPECT_EQ(SysPipesReset(&control), ZAV_E_DRIVER_ERROR);
  zavl_.consoleLineDelayMs = 0;

  Short();
  EXPECT_EQ(SysPipesReset(&control), ZAV_E_DRIVER_ERROR);
  zavl_.wrongEcho = false;
  zavl_.silentConsole = true;
  EXPECT_EQ(SysPipesReset(&control), ZAV_E_BOARD_NOT_RESPONDING);
  EXPECT_FALSE(ZavlResponseWait(board_, 300, 60));
  // Read straight after the wait, before another call can replace the thread's last error.
  EXPECT_EQ(GetLastError(), 1460u);
  zavl_.silentConsole = false;
  EXPECT_TRUE(ZavlResponseWait(board_, 3000, 60));
}

TEST_F(Dialogue, AResetWaitsForNoClientItCannotReserveAgainst) {
  board_.StateSet(kStateReady);
  Listed();
  ASSERT_EQ(BoardSysPipesCreate(board_), 0u);
  int32_t status = 0;
  char name[] = "Zav0\\$SysIn";
  // The open client on the console input is what the reset cannot reserve against.
  KOVEX_CONTEXT_HANDLE client = KOVEX_OpenDriver(nullptr, 5, name, 0x40000000, &status);
  ASSERT_NE(client, nullptr) << std::hex << status;
  size_t before = zavl_.Lines().size();
  TServerHandle query(&board_, 0x20000000u | kKindBoard, 0, 1);
  EXPECT_EQ(SysPipesReset(&query), ZAV_E_PIPE_RESERVED);
  // An unchanged line count shows that the refusal came before anything was sent to the console.
  EXPECT_EQ(zavl_.Lines().size(), before);
  KOVEX_CloseDriver(&client);
  EXPECT_EQ(SysPipesReset(&query), 0u);
  // The reset's own handles are gone again.
  client = KOVEX_OpenDriver(nullptr, 5, name, 0x40000000, &status);
  EXPECT_NE(client, nullptr);
  KOVEX_CloseDriver(&client);
}

TEST_F(Dialogue, AServerWideResetNamesEveryBoardThatFailed) {
  Listed();
  ASSERT_EQ(BoardSysPipesCreate(board_), 0u);
  // A second board on the same registry definition, with its own zavl. It is a local, so it has to
  // leave the list before the test returns; TearDown removes board_ only. Between Add and Remove
  // the checks are EXPECTs, as a failing ASSERT would return with a dangling pointer in the list.
  fakezavl::Board second;
  second.NameSet("Zav1");
  second.registry = new TZavRegInfo(&second);
  std::strcpy(second.registry->keyName, "ZAV-T");
  fakezavl::Zavl secondZavl(second);
  ASSERT_EQ(BoardSysPipesCreate(second), 0u);
  ZavListAll().Lock();
  ZavListAll().Add(&second);
  ZavListAll().Unlock();
  TServerHandle server(&ServerObject(), 0x40020000u | kKindServer, 0, 1);
  EXPECT_EQ(ZavResetRequest(&server), 0u);
  // Short waits only for the boards that stay silent: a loaded machine may
  // take longer than them to answer a reset that succeeds.
  Short();
  zavl_.silentConsole = true;
  secondZavl.silentConsole = true;
  // Two silent boards give one server-wide code, unlike the ZAV_E_BOARD_NOT_RESPONDING that
  // SysPipesReset returns for one.
  EXPECT_EQ(ZavResetRequest(&server), ZAV_E_ZAVL_RESET);
  ZavListAll().Lock();
  ZavListAll().Remove(&second);
  ZavListAll().Unlock();
}

TEST_F(Dialogue, ClientsCreateAndDeletePipes) {
  Listed();
  ASSERT_EQ(BoardSysPipesCreate(board_), 0u);
  // The part after the bar applies to the board: its create request below carries MAXSIZE=2048,
  // not 1024. The registry keeps the text as it was given, both parts included.
  EXPECT_EQ(ComPipeSysCall("Zav0\\Cp2In [type=float maxsize=1024 | maxsize=2048]", 5, true), 0u);
  ASSERT_NE(board_.PipeGet(2, PIPEDIR_IN), nullptr);
  auto requests = zavl_.Requests();
  EXPECT_TRUE(Contains(requests, "ZavlCPCreate_sys Cp2In PC NUM=2 INPUT BINARY FLOAT MAXSIZE=2048"));
  EXPECT_EQ(StoredPipe("Cp2In"), "[type=float maxsize=1024 | maxsize=2048]");
  // The closing frame is written last; the board reads it in its own time.
  EXPECT_TRUE(trovix::test::WaitUntil([&] { return zavl_.Lines().back() == "OPT RESTORE"; },
                                      std::chrono::milliseconds(5000)));
  EXPECT_TRUE(Contains(zavl_.Lines(), "OPT SAVE,SYSINECHO=OFF,PROMPT=OFF,ERRORQ=ON"));

  // The same definition again: nothing on the board but the version query.
  size_t sent = zavl_.Requests().size();
  EXPECT_EQ(ComPipeSysCall("Zav0\\Cp2In [type=float maxsize=1024 | maxsize=2048]", 5, true), 0u);
  requests = zavl_.Requests();
  ASSERT_EQ(requests.size(), sent + 1);
  EXPECT_EQ(requests.back(), "ZavlVersion [_MaxBufferSize=4]");

  // A deletion has to clear three places: the pipe object on the PC, the pipe on the board and the
  // stored definition.
  EXPECT_EQ(ComPipeSysCall("Zav0\\Cp2In", 5, false), 0u);
  EXPECT_EQ(board_.PipeGet(2, PIPEDIR_IN), nullptr);
  EXPECT_TRUE(Contains(zavl_.Requests(), "ZavlCPDelete_sys Cp2In"));
  EXPECT_EQ(StoredPipe("Cp2In"), "(none)");

  // The wildcard deletion succeeds though Cp2In is already gone. The other rows fail for a bad
  // size, a size too large for a text pipe, a name that gives no pipe, and an unknown board.
  struct Case {
    const char* text;
    bool create;
    DWORD code;
  } cases[] = {{"Zav0\\*", false, 0},
               {"Zav0\\Cp9In [maxsize=-1]", true, ZAV_E_PIPE_CREATE_PARAMETERS},
               {"Zav0\\Cp9In [type=text maxsize=9000]", true, ZAV_E_PIPE_CREATE_PARAMETERS},
               {"Zav0\\Nope", true, ZAV_E_PIPE_UNDEFINED},
               {"Zav9\\Cp2In", true, ZAV_E_BOARD_UNDEFINED}};
  for (const Case& c : cases) EXPECT_EQ(ComPipeSysCall(c.text, 5, c.create), c.code) << c.text;
}

// Default sizes are stored before the PC side is made; a host buffer the pool
// cannot give must leave no definition that a restart would bring back.
TEST_F(Dialogue, APipeWithoutHostBufferLeavesNoDefinitionAndTheLogNamesTheBuffer) {
  Listed();
  ASSERT_EQ(BoardSysPipesCreate(board_), 0u);
  // Leaves 1 MiB, while the default buffer of this pipe takes 16777216 bytes, 16 MiB.
  board_.hostBufferRoom = 1u << 20;
  EXPECT_EQ(ComPipeSysCall("Zav0\\Cp2Out [type=word]", 5, true), ZAV_E_OUT_OF_MEMORY);
  EXPECT_EQ(board_.PipeGet(2, PIPEDIR_OUT), nullptr);
  EXPECT_EQ(StoredPipe("Cp2Out"), "(none)");
  // The board must not have been asked for the pipe either, or it would keep one without a PC
  // side.
  for (const std::string& request : zavl_.Requests())
    EXPECT_EQ(request.find("ZavlCPCreate_sys Cp2Out"), std::string::npos) << request;
  // The whole log is searched, since other events may stand before or after this one.
  bool logged = false;
  for (const auto& entry : trovix::platform::ReadEventLog())
    logged |= entry.eventId == EVT_SYSTEM_ERROR && !entry.strings.empty() &&
              entry.strings[0] == "unable to allocate the host buffer of Cp2Out on Zav0 (16777216 bytes)";
  EXPECT_TRUE(logged);
  // With room again the same request makes it, and its deletion removes it.
  board_.hostBufferRoom = UINT32_MAX;
  EXPECT_EQ(ComPipeSysCall("Zav0\\Cp2Out [type=word]", 5, true), 0u);
  EXPECT_NE(StoredPipe("Cp2Out"), "(none)");
  EXPECT_EQ(ComPipeSysCall("Zav0\\Cp2Out", 5, false), 0u);
  EXPECT_EQ(StoredPipe("Cp2Out"), "(none)");
}

TEST_F(Dialogue, PipeHandlesAnswerTheirQueries) {
  Listed();
  ASSERT_EQ(BoardSysPipesCreate(board_), 0u);
  ASSERT_EQ(ComPipeSysCall("Zav0\\Cp2In [binary width=2 maxsize=2048]", 5, true), 0u);
  auto* pipe = static_cast<TPcComPipe*>(board_.PipeGet(2, PIPEDIR_IN));
  ASSERT_NE(pipe, nullptr);
  TServerHandle onPipe(pipe, kKindPipe, 1, 1), onBoard(&board_, kKindBoard, 1, 1);
  // Returns the bytes the query wrote, or "error" with the size it says it needs. The buffer is
  // filled with 0x7F, so bytes counted in size but left unwritten would show in the comparison.
  auto ask = [](TServerHandle& handle, uint32_t kind, int32_t capacity) {
    std::string buffer(static_cast<size_t>(capacity), '\x7F');
    int32_t size = capacity, needed = 0;
    uint32_t code = QueryRequest(&handle, kind, reinterpret_cast<uint8_t*>(buffer.data()), &size, &needed, nullptr);
    return code ? "error " + std::to_string(needed) : buffer.substr(0, static_cast<size_t>(size));
  };
  // 2048 as a little-endian 32-bit number: 0x0800 is stored as 00 08 00 00. The explicit lengths
  // here keep std::string from stopping at the first null.
  EXPECT_EQ(ask(onPipe, 0, 4), std::string("\0\x08\0\0", 4));
  EXPECT_EQ(ask(onPipe, 1, 4), std::string("\1\0\0\0", 4));
  EXPECT_EQ(ask(onPipe, 3, 64), std::string("\\Zav0\\Cp2In\0\0", 13));
  // The pipe was made with "binary width=2" and reads back as type=word. The 24 characters are
  // followed by two nulls, 26 bytes in all.
  EXPECT_EQ(ask(onPipe, 12, 64), std::string("[maxsize=2048 type=word]\0\0", 26));
  EXPECT_EQ(ask(onPipe, 8, 64), "error 0");
  // The channels are hidden; the console and binary pipes come first.
  EXPECT_EQ(ask(onBoard, 11, 64), std::string("$SysOut\0$SysIn\0Cp2In\0\0", 22));
  // The need given for 10 bytes is 16, which equals $SysOut, $SysIn and a closing null (8 + 7 +
  // 1), short of the 22 bytes of the whole list.
  EXPECT_EQ(ask(onBoard, 11, 10), "error 16");
}

TEST_F(Dialogue, ABoardPipeWithOtherAttributesIsMadeAgain) {
  Listed();
  ASSERT_EQ(BoardSysPipesCreate(board_), 0u);
  // "PARTIAL" reports an object of that name whose attributes differ, which leads to a deletion
  // and a new pipe.
  zavl_.answer = [](const std::string& text) {
    return text.rfind("ZavlObjectQuery_sys", 0) == 0 ? fakezavl::Text("PARTIAL") : fakezavl::Zavl::Default(text);
  };
  EXPECT_EQ(ComPipeSysCall("Zav0\\Cp3Out [type=long maxsize=64]", 5, true), 0u);
  auto requests = zavl_.Requests();
  auto deleted = std::find(requests.begin(), requests.end(), "ZavlCPDelete_sys Cp3Out");
  ASSERT_NE(deleted, requests.end());
  // The search starts at the deletion, so a create request sent before it would not count.
  EXPECT_NE(std::find(deleted, requests.end(), "ZavlCPCreate_sys Cp3Out PC NUM=3 OUTPUT BINARY LONG MAXSIZE=64"),
            requests.end());
  // A name that belongs to another kind of object.
  zavl_.answer = [](const std::string& text) {
    return text.rfind("ZavlObjectQuery_sys", 0) == 0 ? fakezavl::Text("conflict") : fakezavl::Zavl::Default(text);
  };
  // In contrast to "PARTIAL", a conflict ends the request, and neither a PC pipe nor a stored
  // definition may remain.
  EXPECT_EQ(ComPipeSysCall("Zav0\\Cp4Out [type=long maxsize=64]", 5, true), ZAV_E_COMPIPE_CREATE_BOARD);
  EXPECT_EQ(board_.PipeGet(4, PIPEDIR_OUT), nullptr);
  EXPECT_EQ(StoredPipe("Cp4Out"), "(none)");
}

TEST_F(Dialogue, StartCreatesThePipesAndMarksFailingCustomOnes) {
  // Put straight into the definitions, as if stored earlier. Cp5In has no sizes and so takes the
  // defaults; Cp6Out has its own and fails only because zavl_ answers its create request with 0.
  TComPipeDef& custom = board_.registry->PipeDef(5, PIPEDIR_IN);
  custom.NameSet("Cp5In");
  custom.width = 2;
  custom.flags = PIPEDEF_BINARY;
  TComPipeDef& refused = board_.registry->PipeDef(6, PIPEDIR_OUT);
  refused.NameSet("Cp6Out");
  refused.width = 2;
  refused.flags = PIPEDEF_BINARY;
  refused.pcSize = 100;
  refused.boardSize = 100;
  zavl_.answer = [](const std::string& text) {
    return text.rfind("ZavlCPCreate_sys Cp6Out", 0) == 0 ? fakezavl::Number(0) : fakezavl::Zavl::Default(text);
  };
  std::atomic<uint16_t> problem{0};
  BoardPipesStart(board_, &problem);
  // The refused pipe is recorded in the problem word and does not stop the start: the console
  // pipes, the channels and Cp5In are made all the same.
  EXPECT_EQ(problem, 0x0002);
  EXPECT_EQ(board_.registry->PipeDef(0, PIPEDIR_IN).boardSize, 4096u);
  EXPECT_EQ(board_.registry->PipeDef(0, PIPEDIR_IN).pcSize, 4096u);
  EXPECT_EQ(board_.registry->PipeDef(0, PIPEDIR_OUT).boardSize, 16384u);
  for (uint32_t number : {0u, 1u, 5u})
    EXPECT_NE(board_.PipeGet(number, PIPEDIR_IN), nullptr) << number;
  // The empty specification's defaults: 16 MiB / 128 on the board, the PC the same.
  EXPECT_EQ(custom.boardSize, 131072u);
  EXPECT_EQ(custom.pcSize, 131072u);
  // The failed definition is no longer in use, and no PC pipe is left for it.
  EXPECT_FALSE(refused.InUse());
  EXPECT_EQ(board_.PipeGet(6, PIPEDIR_OUT), nullptr);
}

}  // namespace
