// The built command module on the simulated board: loading (also away from its preferred
// base), versions, the compatibility check, registration of every command, and start-up
// with all, some or none of the run-time services.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "board_fixture.h"

namespace zavl::test {
namespace {

struct ExpectedCommand {
  std::string name;
  bool hasSyntax;
  std::string syntax;
};

std::vector<ExpectedCommand> ExpectedCommands() {
  std::ifstream in(std::string(ZAVL_TEST_DATA) + "/zcmds3_commands.tsv", std::ios::binary);
  std::vector<ExpectedCommand> rows;
  std::string line;
  while (std::getline(in, line)) {
    size_t a = line.find('\t'), b = line.rfind('\t');
    rows.push_back({line.substr(0, a), line.substr(b + 1) == "+", line.substr(a + 1, b - a - 1)});
  }
  return rows;
}

void ExpectAllCommands(const Zavl& board, const std::set<std::string>& missing = {}) {
  std::vector<ExpectedCommand> expected = ExpectedCommands();
  ASSERT_EQ(expected.size(), 81u);
  size_t at = 0;
  for (size_t row = 0; row < expected.size(); ++row) {
    if (missing.count(expected[row].name)) continue;
    ASSERT_LT(at, board.commands().size());
    const CommandRecord& c = board.commands()[at++];
    SCOPED_TRACE(expected[row].name);
    EXPECT_EQ(c.name, expected[row].name);
    EXPECT_EQ(c.infoSize, 16u);
    EXPECT_EQ(c.flags, row < 77 ? 0u : 0x4000u);
    EXPECT_EQ(c.word2, 0x80000000u);
    EXPECT_EQ(c.hasSyntax, expected[row].hasSyntax);
    EXPECT_EQ(c.syntax, expected[row].syntax);  // byte for byte, spaces included
  }
  EXPECT_EQ(at, board.commands().size());
}

TEST(ModuleFrame, LoadsAtItsBaseAndRegistersAllCommands) {
  Zavl board(Options());
  int m = board.LoadModule(kZcmds3);
  EXPECT_EQ(board.ModuleBase(m), board.ModuleImage(m).imageBase());
  EXPECT_FALSE(board.ModuleRelocated(m));
  InstallResult r = board.InstallModule(m);
  EXPECT_TRUE(r.versionAnswered);
  EXPECT_EQ(r.buildVersion, 152u);
  EXPECT_EQ(r.interfaceVersion, 104u);
  EXPECT_TRUE(r.compatible);
  EXPECT_TRUE(r.installed);
  ExpectAllCommands(board);
  // Start-up bound the offered run-time services and attached through them.
  EXPECT_EQ(board.serviceCalls(100), 1u);  // ModuleAttachProcess
  EXPECT_EQ(board.serviceCalls(107), 1u);  // _zavl_mtinit
  EXPECT_EQ(board.console(), "");
}

TEST(ModuleFrame, RunsWhenForcedToRelocate) {
  Zavl board(Options());
  int m = board.LoadModule(kZcmds3, /*forceRelocate=*/true);
  EXPECT_TRUE(board.ModuleRelocated(m));
  EXPECT_NE(board.ModuleBase(m), board.ModuleImage(m).imageBase());
  EXPECT_FALSE(board.ModuleImage(m).relocations().empty());
  ASSERT_TRUE(board.InstallModule(m).installed);
  ExpectAllCommands(board);
  for (const CommandRecord& c : board.commands()) {
    EXPECT_GE(c.entry, board.ModuleBase(m));
    EXPECT_LT(c.entry, board.ModuleBase(m) + board.ModuleImage(m).imageSize());
  }
  // Entry and text addresses inside the moved image work.
  int task = board.StartCommand("MIXRFFT", {});
  board.RunUntilIdle();
  EXPECT_EQ(board.taskState(task), TaskState::Done);
  EXPECT_EQ(board.console(), "*** Parameter error: parameter missing (parameter 1)\r\n");
}

TEST(ModuleFrame, CompatibilityCheckComparesUnsigned) {
  Zavl board(Options());
  int m = board.LoadModule(kZcmds3);
  struct Case { uint32_t a, b, c, expected; };
  for (Case k : {Case{199, 104, 0xFFFFFFFF, 1}, Case{0, 0, 0, 1}, Case{200, 0, 0, 0}, Case{0, 105, 0, 0},
                 Case{0x80000000u, 0, 0, 0}, Case{0, 0x80000000u, 0, 0}, Case{0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0}}) {
    SCOPED_TRACE(std::to_string(k.a) + "," + std::to_string(k.b));
    EXPECT_EQ(board.CallExport(m, "_ModuleCompatibilityCheck@12", {k.a, k.b, k.c}), k.expected);
  }
  // A board whose versions the module refuses gets no commands.
  ZavlOptions o = Options();
  o.osVersion = 200;
  Zavl newer(o);
  InstallResult r = newer.InstallModule(newer.LoadModule(kZcmds3));
  EXPECT_FALSE(r.compatible);
  EXPECT_FALSE(r.installed);
  EXPECT_TRUE(newer.commands().empty());
}

TEST(ModuleFrame, VersionRecordNeedsTwelveBytes) {
  Zavl board(Options());
  int m = board.LoadModule(kZcmds3);
  uint32_t record = board.AllocBoardMemory(16);
  for (uint32_t size : {0u, 11u, 12u, 16u}) {
    board.cpu().Write32(record, size);
    board.cpu().Write32(record + 4, 0xAAAAAAAA);
    board.cpu().Write32(record + 8, 0xBBBBBBBB);
    uint32_t result = board.CallExport(m, "_ModuleVersion@4", {record});
    SCOPED_TRACE(size);
    if (size < 12) {
      EXPECT_EQ(result, 0u);
      EXPECT_EQ(board.cpu().Read32(record + 4), 0xAAAAAAAAu);
      EXPECT_EQ(board.cpu().Read32(record + 8), 0xBBBBBBBBu);
    } else {
      EXPECT_EQ(result, 1u);
      EXPECT_EQ(board.cpu().Read32(record + 4), 152u);
      EXPECT_EQ(board.cpu().Read32(record + 8), 104u);
    }
  }
}

TEST(ModuleFrame, RefusedCommandLeavesTheOthersRegistered) {
  Zavl board(Options());
  board.RefuseCommand("ALARM");
  board.RefuseCommand("FFT");
  InstallResult r = board.InstallModule(board.LoadModule(kZcmds3));
  EXPECT_TRUE(r.compatible);
  EXPECT_FALSE(r.installed);
  ExpectAllCommands(board, {"ALARM", "FFT"});
}

TEST(ModuleFrame, StartsWithAnySetOfRuntimeServices) {
  const std::set<std::string> some = {"KnlEventLog", "_getptd", "EncodePointer", "@__security_check_cookie@4"};
  for (const auto& offered : {std::set<std::string>{}, some}) {
    SCOPED_TRACE(offered.size());
    ZavlOptions o = Options();
    o.runtimeServices = offered;
    Zavl board(o);
    int m = board.LoadModule(kZcmds3);
    EXPECT_TRUE(board.moduleAttached(m));
    EXPECT_TRUE(board.InstallModule(m).installed);
    ExpectAllCommands(board);
    // Services not offered were replaced by the module's own fallbacks.
    EXPECT_EQ(board.serviceCalls(100), 0u);
    EXPECT_EQ(board.serviceCalls(107), 0u);
    EXPECT_EQ(board.serviceCalls(103), offered.empty() ? 0u : 1u);
    EXPECT_EQ(board.serviceCalls(3), offered.empty() ? 0u : 18u);  // one look-up per service
    EXPECT_EQ(board.console(), "");
    board.UnloadModule(m);
    EXPECT_TRUE(board.commands().empty());
    EXPECT_EQ(board.serviceCalls(101), 0u);
  }
}

TEST(ModuleFrame, UnloadDetachesThroughTheBoundService) {
  Zavl board(Options());
  int m = board.LoadModule(kZcmds3);
  board.InstallModule(m);
  board.UnloadModule(m);
  EXPECT_EQ(board.serviceCalls(101), 1u);  // ModuleDetachProcess
  EXPECT_TRUE(board.commands().empty());
  // The room is free again: the module loads at its own base once more.
  int again = board.LoadModule(kZcmds3);
  EXPECT_FALSE(board.ModuleRelocated(again));
}

TEST(ModuleFrame, EveryCommandRefusesAnEmptyLine) {
  Zavl board(Options());
  board.InstallModule(board.LoadModule(kZcmds3));
  for (const ExpectedCommand& c : ExpectedCommands()) {
    int task = board.StartCommand(c.name, {});
    board.RunUntilIdle();
    EXPECT_EQ(board.taskState(task), TaskState::Done);
    EXPECT_EQ(board.taskResult(task), 0);
    EXPECT_EQ(board.TakeConsole(), "*** Parameter error: parameter missing (parameter 1)\r\n") << c.name;
  }
  EXPECT_EQ(board.liveTaskAllocations(), 0u);
}

// The run-time reports, through a module built with the command module's run-time support,
// whose commands each end in one: with the board's run-time services and with the module's
// own fallbacks, which print their texts and end the task.
struct ReportCase {
  std::string command;
  std::vector<ParamValue> params;
  std::string byBoard;     // what the board's services make of it
  std::string byFallback;  // the fallback's text alone, when no service is offered
};

TEST(ModuleFrame, RunTimeReportsEndTheTask) {
  const std::string module = kBin + "/ZTESTRT@0104@0100.zlm";
  const ReportCase cases[] = {
      // A frame whose guard was overwritten, found on the way out.
      {"TSMASH", {ParamValue::Constant(kI32Const, 20)}, "stopped: buffer overrun detected", "buffer overrun detected"},
      {"TSECFAIL", {ParamValue::Constant(kI32Const, 0x2A)}, "stopped: security failure 2A reported",
       "report_securityfailure(2A) called"},
      {"TGSFAIL", {}, "stopped: damaged stack guard", "__report_gsfailure() unexpectedly called in Module"},
      {"TINVAL", {}, "unhandled __invalid_parameter() called\n", "unhandled __invalid_parameter() called\n"},
      {"TWATSON", {}, "unhandled __invoke_watson() called\n", "unhandled __invoke_watson() called\n"},
      {"TPURE", {}, "Pure virtual function called -", "Pure virtual function called -"},
  };
  for (bool offered : {true, false}) {
    ZavlOptions o = Options();
    if (!offered) o.runtimeServices = std::set<std::string>{};
    Zavl board(o);
    ASSERT_TRUE(board.InstallModule(board.LoadModule(module)).installed);
    // The guard changed at start-up; frames built since carry the new value and pass.
    int intact = board.StartCommand("TSMASH", {ParamValue::Constant(kI32Const, 16)});
    board.RunUntilIdle();
    EXPECT_EQ(board.taskState(intact), TaskState::Done);
    EXPECT_EQ(board.taskResult(intact), 16 * 0x41 + 120);
    EXPECT_EQ(board.TakeConsole(), "");
    for (const ReportCase& c : cases) {
      SCOPED_TRACE(c.command + (offered ? " with the board's services" : " with the fallbacks"));
      int task = board.StartCommand(c.command, c.params);
      board.RunUntilIdle();
      EXPECT_EQ(board.taskState(task), TaskState::Done);
      std::string console = board.TakeConsole();
      if (offered) {
        EXPECT_NE(console.find(c.byBoard), std::string::npos) << console;
      } else {
        EXPECT_EQ(console, c.byFallback);
      }
    }
    if (offered) {
      // The texts of the module's own reports went to the board's event log.
      EXPECT_EQ(board.eventLog(), (std::vector<std::string>{"unhandled __invalid_parameter() called\n",
                                                             "unhandled __invoke_watson() called\n"}));
    }
    EXPECT_EQ(board.liveTaskAllocations(), 0u);
  }
}

TEST(ModuleLoader, BindsImportsFromOtherModulesAndTheOlderServiceLibrary) {
  Zavl board(Options());
  const std::string user = kBin + "/ZTESTUSE@0100@0100.zlm";
  try {
    board.LoadModule(user);
    FAIL() << "loaded a module whose provider is missing";
  } catch (const ZavlError& e) {
    EXPECT_NE(std::string(e.what()).find("imports from ZTEST3@0104@0100.zlm, which is not loaded"),
              std::string::npos)
        << e.what();
  }
  int provider = board.LoadModule(kTestModule);
  int m = board.LoadModule(user);  // same preferred base as the provider: it moves
  EXPECT_TRUE(board.ModuleRelocated(m));
  board.SetSysInfo(17, 5);
  uint32_t data = board.AllocBoardMemory(16);
  double values[] = {1.5, -3};
  std::memcpy(board.cpu().Host(data), values, 16);
  board.CallExport(m, "_ApplyKernel@8", {data, 2});
  std::memcpy(values, board.cpu().Host(data), 16);
  EXPECT_EQ(values[0], 8.0);
  EXPECT_EQ(values[1], -1.0);
  EXPECT_EQ(board.ModuleImage(m).imports().size(), 2u);
  (void)provider;
}

TEST(ModuleLoader, RefusesModulesItCannotBind) {
  Zavl board(Options());
  std::ifstream in(kZcmds3, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Rename one import in place: the loader names what is missing.
  std::string needle = "_pipe_open@8";
  auto it = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
  ASSERT_NE(it, bytes.end());
  *(it + 1) = 'q';
  try {
    board.LoadModuleBytes(bytes, "broken.zlm");
    FAIL() << "loaded a module with an unknown import";
  } catch (const ZavlError& e) {
    EXPECT_NE(std::string(e.what()).find("_qipe_open@8"), std::string::npos) << e.what();
  }
  bytes.resize(0x300);
  EXPECT_THROW(board.LoadModuleBytes(bytes, "short.zlm"), ZavlError);
}

}  // namespace
}  // namespace zavl::test
