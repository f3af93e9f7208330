// Parameter checks, pipe cursors, in-place pairs and per-type loops, through the small
// commands of the test module, and the tasks, pipes and console behind them.
#include <gtest/gtest.h>

#include "board_fixture.h"

namespace zavl::test {
namespace {

class Commands : public ::testing::Test {
 protected:
  explicit Commands(ZavlOptions o = Options()) : board(o) {
    module = board.LoadModule(kTestModule);
    EXPECT_TRUE(board.InstallModule(module).installed);
  }
  Zavl board;
  int module = -1;
};

std::string ParamError(const std::string& text, int position) {
  return "*** Parameter error: " + text + " (parameter " + std::to_string(position) + ")\r\n";
}

// Types of the element-wise command's three parameters, and whether they are taken.
struct TypeCase {
  const char* name;
  uint32_t src, offset, dest;
  std::string refusal;  // console text when refused
};

TEST_F(Commands, ElementWiseTypeChecks) {
  const TypeCase cases[] = {
      {"int16 pipe, int16 constant", kI16Pipe, kI16Const, kI16Pipe, ""},
      {"int32 pipe, int16 constant", kI32Pipe, kI16Const, kI32Pipe, ""},
      {"int32 pipe, int32 constant", kI32Pipe, kI32Const, kI32Pipe, ""},
      {"float pipe, float constant", kF32Pipe, kF32Const, kF32Pipe, ""},
      {"double pipe, double constant", kF64Pipe, kF64Const, kF64Pipe, ""},
      {"float pipe, int16 constant", kF32Pipe, kI16Const, kF32Pipe, ParamError("parameter types do not agree", 2)},
      {"int16 pipe, int32 constant", kI16Pipe, kI32Const, kI16Pipe, ParamError("parameter types do not agree", 2)},
      {"double pipe, float constant", kF64Pipe, kF32Const, kF64Pipe, ParamError("parameter types do not agree", 2)},
      {"int32 in, float out", kI32Pipe, kI32Const, kF32Pipe, ParamError("parameter types do not agree", 3)},
      {"string where a scalar goes", kI16Pipe, kString, kI16Pipe, ParamError("parameter of the wrong kind", 2)},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    int src = board.CreatePipe(c.src), dest = board.CreatePipe(c.dest);
    ParamValue offset = c.offset == kString ? ParamValue::Text(kString, "x") : ParamValue::Constant(c.offset, 3);
    uint8_t input[16] = {};
    board.PipeWrite(src, input, 2);
    uint64_t opens = board.serviceCalls(10);
    int task = board.StartCommand("TADD", {ParamValue::Pipe(c.src, src), offset, ParamValue::Pipe(c.dest, dest)});
    board.RunUntilIdle();
    EXPECT_EQ(board.TakeConsole(), c.refusal);
    if (c.refusal.empty()) {
      EXPECT_EQ(board.taskState(task), TaskState::Blocked);  // waits for its next block
      EXPECT_EQ(board.PipeCount(dest), 2u);
      board.StopTask(task);
    } else {
      // A failed check ends the command before it touches a pipe.
      EXPECT_EQ(board.taskState(task), TaskState::Done);
      EXPECT_EQ(board.taskResult(task), 0);
      EXPECT_EQ(board.PipeCount(src), 2u);
      EXPECT_EQ(board.PipeCount(dest), 0u);
      EXPECT_EQ(board.serviceCalls(10), opens);  // pipe_open
    }
  }
  EXPECT_EQ(board.liveTaskAllocations(), 0u);
}

TEST_F(Commands, CountAndMaskRefusalsEndTheTaskInsideParamProcess) {
  int a = board.CreatePipe(kI16Pipe), b = board.CreatePipe(kI16Pipe);
  struct Case { std::vector<ParamValue> params; std::string console; };
  const Case cases[] = {
      {{ParamValue::Pipe(kI16Pipe, a), ParamValue::Constant(kI16Const, 1)}, ParamError("parameter missing", 3)},
      {{ParamValue::Pipe(kI16Pipe, a), ParamValue::Constant(kI16Const, 1), ParamValue::Pipe(kI16Pipe, b),
        ParamValue::Constant(kI16Const, 1)},
       ParamError("too many parameters", 4)},
      {{ParamValue::Constant(kI16Const, 1), ParamValue::Constant(kI16Const, 1), ParamValue::Pipe(kI16Pipe, b)},
       ParamError("parameter of the wrong kind", 1)},
  };
  for (const Case& c : cases) {
    int task = board.StartCommand("TADD", c.params);
    board.RunUntilIdle();
    EXPECT_EQ(board.TakeConsole(), c.console);
    EXPECT_EQ(board.taskState(task), TaskState::Done);
    EXPECT_EQ(board.serviceCalls(7), 0u);  // the command never got to param_type
  }
}

TEST_F(Commands, PerTypeLoopsComputeInPlace) {
  // int16 saturates, int32 takes an int16 constant, float and double add their own type.
  int i16in = board.CreatePipe(kI16Pipe), i16out = board.CreatePipe(kI16Pipe);
  int i32in = board.CreatePipe(kI32Pipe), i32out = board.CreatePipe(kI32Pipe);
  int f32in = board.CreatePipe(kF32Pipe), f32out = board.CreatePipe(kF32Pipe);
  int f64in = board.CreatePipe(kF64Pipe), f64out = board.CreatePipe(kF64Pipe);
  int16_t a[] = {1, -1, 32760, -32768};
  int32_t b[] = {1, -70000, 2147483000};
  float c[] = {1.5f, -2.25f};
  double d[] = {0.1, 1e300};
  board.PipeWrite(i16in, a, 4);
  board.PipeWrite(i32in, b, 3);
  board.PipeWrite(f32in, c, 2);
  board.PipeWrite(f64in, d, 2);
  board.StartCommand("TADD", {ParamValue::Pipe(kI16Pipe, i16in), ParamValue::Constant(kI16Const, 10),
                              ParamValue::Pipe(kI16Pipe, i16out)});
  board.StartCommand("TADD", {ParamValue::Pipe(kI32Pipe, i32in), ParamValue::Constant(kI16Const, -5),
                              ParamValue::Pipe(kI32Pipe, i32out)});
  board.StartCommand("TADD", {ParamValue::Pipe(kF32Pipe, f32in), ParamValue::Constant(kF32Const, 0.5),
                              ParamValue::Pipe(kF32Pipe, f32out)});
  board.StartCommand("TADD", {ParamValue::Pipe(kF64Pipe, f64in), ParamValue::Constant(kF64Const, 0.2),
                              ParamValue::Pipe(kF64Pipe, f64out)});
  EXPECT_TRUE(board.RunUntilIdle());
  EXPECT_EQ(ReadAll<int16_t>(board, i16out), (std::vector<int16_t>{11, 9, 32767, -32758}));
  EXPECT_EQ(ReadAll<int32_t>(board, i32out), (std::vector<int32_t>{-4, -70005, 2147482995}));
  EXPECT_EQ(ReadAll<float>(board, f32out), (std::vector<float>{2.0f, -1.75f}));
  EXPECT_EQ(ReadAll<double>(board, f64out), (std::vector<double>{0.1 + 0.2, 1e300 + 0.2}));
  EXPECT_EQ(board.console(), "");
}

TEST_F(Commands, BlocksOfOneAndOfOneThousandPassWhole) {
  int in = board.CreatePipe(kI32Pipe, 5000), out = board.CreatePipe(kI32Pipe, 5000);
  board.StartCommand("TADD", {ParamValue::Pipe(kI32Pipe, in), ParamValue::Constant(kI32Const, 1),
                              ParamValue::Pipe(kI32Pipe, out)});
  board.RunUntilIdle();
  // One value is processed and sent at once.
  int32_t one = 41;
  board.PipeWrite(in, &one, 1);
  uint64_t puts = board.serviceCalls(23);
  board.RunUntilIdle();
  EXPECT_EQ(board.serviceCalls(23), puts + 1);
  EXPECT_EQ(ReadAll<int32_t>(board, out), std::vector<int32_t>{42});
  // Exactly 1000 values arrive and leave as one block; 2500 as 1000, 1000 and 500.
  std::vector<int32_t> values(2500);
  for (int i = 0; i < 2500; ++i) values[i] = i;
  board.PipeWrite(in, values.data(), 1000);
  puts = board.serviceCalls(23);
  board.RunUntilIdle();
  EXPECT_EQ(board.serviceCalls(23), puts + 1);
  EXPECT_EQ(board.PipeCount(out), 1000u);
  board.PipeWrite(in, values.data(), 2500);
  board.RunUntilIdle();
  EXPECT_EQ(board.serviceCalls(23), puts + 4);
  std::vector<int32_t> got = ReadAll<int32_t>(board, out);
  ASSERT_EQ(got.size(), 3500u);
  EXPECT_EQ(got[999], 1000);
  EXPECT_EQ(got[3499], 2500);
}

TEST_F(Commands, VariableChangesTakeEffectAtTheNextBlock) {
  board.CreateVariable("level", kI32Var, 100);
  int in = board.CreatePipe(kI32Pipe), out = board.CreatePipe(kI32Pipe);
  board.StartCommand("TADD", {ParamValue::Pipe(kI32Pipe, in), ParamValue::Variable(kI32Var, "level"),
                              ParamValue::Pipe(kI32Pipe, out)});
  int32_t v = 1;
  board.PipeWrite(in, &v, 1);
  board.RunUntilIdle();
  board.WriteVariable("level", -100);
  board.PipeWrite(in, &v, 1);
  board.RunUntilIdle();
  EXPECT_EQ(ReadAll<int32_t>(board, out), (std::vector<int32_t>{101, -99}));
}

TEST_F(Commands, FullPipeHoldsTheWriterBack) {
  int in = board.CreatePipe(kI16Pipe, 4000), out = board.CreatePipe(kI16Pipe, 1500);
  int task = board.StartCommand("TADD", {ParamValue::Pipe(kI16Pipe, in), ParamValue::Constant(kI16Const, 0),
                                         ParamValue::Pipe(kI16Pipe, out)});
  std::vector<int16_t> values(3000, 7);
  board.PipeWrite(in, values.data(), values.size());
  EXPECT_TRUE(board.RunUntilIdle());
  // The first block fits; the second would overfill the output, so the task waits on it.
  EXPECT_EQ(board.PipeCount(out), 1000u);
  EXPECT_EQ(board.PipeCount(in), 1000u);
  EXPECT_EQ(board.taskState(task), TaskState::Blocked);
  std::vector<int16_t> drained;
  EXPECT_TRUE(board.RunUntilIdle(1000, [&] {
    std::vector<int16_t> got = ReadAll<int16_t>(board, out);
    drained.insert(drained.end(), got.begin(), got.end());
    return !got.empty();
  }));
  auto rest = ReadAll<int16_t>(board, out);
  drained.insert(drained.end(), rest.begin(), rest.end());
  EXPECT_EQ(drained.size(), 3000u);
}

TEST_F(Commands, VectorChecksAndSeparateBuffers) {
  board.SetSysInfo(17, 4);  // system block size
  int16_t coeff16[] = {1, -1, 2};
  int32_t coeff32[] = {3};
  int v16 = board.CreateVector(kI16Vector, coeff16, 3), v32 = board.CreateVector(kI32Vector, coeff32, 1);
  int in = board.CreatePipe(kI16Pipe), out = board.CreatePipe(kI16Pipe), out32 = board.CreatePipe(kI32Pipe);

  // An int32 vector with an int16 pipe is refused at the vector's position.
  int refused = board.StartCommand("TVMUL", {ParamValue::Pipe(kI16Pipe, in), ParamValue::Vector(kI32Vector, v32),
                                             ParamValue::Pipe(kI16Pipe, out)});
  board.RunUntilIdle();
  EXPECT_EQ(board.taskState(refused), TaskState::Done);
  EXPECT_EQ(board.TakeConsole(), ParamError("parameter types do not agree", 2));

  // Input and output pipes of different types: the type check stops the command.
  int mismatch = board.StartCommand("TVMUL", {ParamValue::Pipe(kI16Pipe, in), ParamValue::Vector(kI16Vector, v16),
                                              ParamValue::Pipe(kI32Pipe, out32)});
  board.RunUntilIdle();
  EXPECT_EQ(board.taskState(mismatch), TaskState::Done);
  EXPECT_EQ(board.TakeConsole(), ParamError("parameter types do not agree", 3));
  EXPECT_EQ(board.serviceCalls(10), 0u);

  int16_t values[] = {1, 2, 3, 4, 5, 6, 7};
  board.PipeWrite(in, values, 7);
  uint64_t puts = board.serviceCalls(23);
  board.StartCommand("TVMUL", {ParamValue::Pipe(kI16Pipe, in), ParamValue::Vector(kI16Vector, v16),
                               ParamValue::Pipe(kI16Pipe, out)});
  board.RunUntilIdle();
  EXPECT_EQ(ReadAll<int16_t>(board, out), (std::vector<int16_t>{1, -2, 6, 4, -5, 12, 7}));
  EXPECT_EQ(board.serviceCalls(23), puts + 2);  // blocks of at most four values
}

TEST_F(Commands, GroupsOfMasksRepeat) {
  int a = board.CreatePipe(kI16Pipe), b = board.CreatePipe(kF64Pipe);
  int task = board.StartCommand("TPRINT", {ParamValue::Constant(kF64Const, 2), ParamValue::Pipe(kI16Pipe, a),
                                           ParamValue::Pipe(kF64Pipe, b), ParamValue::Pipe(kI16Pipe, a)});
  board.RunUntilIdle();
  EXPECT_EQ(board.taskResult(task), 7);
  EXPECT_EQ(board.TakeConsole(),
            "*** Info: x=2.000 sqrt=1.414214 pow=8 atan2=0.4636 pipes=3 ok    42|ff  |\r\n"
            "*** Info: scanned 3: 17 2.50 hello isqrt=1000\r\n");
  int refused = board.StartCommand("TPRINT", {ParamValue::Constant(kF32Const, 2), ParamValue::Pipe(kI16Pipe, a),
                                              ParamValue::Text(kString, "no")});
  board.RunUntilIdle();
  EXPECT_EQ(board.taskState(refused), TaskState::Done);
  EXPECT_EQ(board.TakeConsole(), ParamError("parameter of the wrong kind", 3));
}

TEST_F(Commands, FaultInModuleCodeEndsOnlyThatTask) {
  int in = board.CreatePipe(kI32Pipe), out = board.CreatePipe(kI32Pipe);
  int32_t values[] = {10, 0, 5};
  board.PipeWrite(in, values, 3);
  int task = board.StartCommand("TDIV", {ParamValue::Pipe(kI32Pipe, in), ParamValue::Pipe(kI32Pipe, out)});
  board.RunUntilIdle();
  EXPECT_EQ(board.taskState(task), TaskState::Done);
  EXPECT_NE(board.TakeConsole().find("*** Error: task " + std::to_string(task) + " (TDIV) stopped: divide error"),
            std::string::npos);
  EXPECT_EQ(board.liveTaskAllocations(), 0u);
  // Its pipes can be opened again, by a task that works.
  board.PipeWrite(in, values, 1);
  board.StartCommand("TDIV", {ParamValue::Pipe(kI32Pipe, in), ParamValue::Pipe(kI32Pipe, out)});
  board.RunUntilIdle();
  EXPECT_EQ(ReadAll<int32_t>(board, out), std::vector<int32_t>{100000});
}

TEST_F(Commands, BadAccessEndsOnlyThatTask) {
  // Unmapped memory, and the module's own code, which is mapped without write access.
  for (const auto& params : {std::vector<ParamValue>{}, std::vector<ParamValue>{ParamValue::Constant(kI32Const, 1)}}) {
    int task = board.StartCommand("TBAD", params);
    board.RunUntilIdle();
    EXPECT_EQ(board.taskState(task), TaskState::Done);
    std::string console = board.TakeConsole();
    EXPECT_NE(console.find("(TBAD) stopped: "), std::string::npos) << console;
    EXPECT_NE(console.find(params.empty() ? "UNMAPPED" : "WRITE_PROT"), std::string::npos) << console;
  }
  EXPECT_EQ(board.liveTaskAllocations(), 0u);
}

// A module without run-time support stops on an invalid instruction when a frame's guard
// was overwritten; a frame left whole returns.
TEST_F(Commands, DamagedFrameEndsOnlyThatTask) {
  int whole = board.StartCommand("TSMASH", {ParamValue::Constant(kI32Const, 16)});
  int damaged = board.StartCommand("TSMASH", {ParamValue::Constant(kI32Const, 20)});
  board.RunUntilIdle();
  EXPECT_EQ(board.taskState(whole), TaskState::Done);
  EXPECT_EQ(board.taskResult(whole), 15);
  EXPECT_EQ(board.taskState(damaged), TaskState::Done);
  std::string console = board.TakeConsole();
  EXPECT_EQ(console.find("*** Error: task " + std::to_string(damaged) + " (TSMASH) stopped: Invalid instruction"), 0u) << console;
  EXPECT_EQ(board.liveTaskAllocations(), 0u);
}

TEST_F(Commands, TriggerEventsMoveBetweenTasks) {
  int src = board.CreateTrigger(), mid = board.CreateTrigger(), dest = board.CreateTrigger();
  board.StartCommand("TTRIG", {ParamValue::Trigger(src), ParamValue::Trigger(mid), ParamValue::Constant(kI32Const, 10)});
  board.StartCommand("TTRIG", {ParamValue::Trigger(mid), ParamValue::Trigger(dest), ParamValue::Constant(kI32Const, 100)});
  board.RunUntilIdle();
  for (int32_t position : {5, 6, 7}) board.TriggerPut(src, position);
  EXPECT_TRUE(board.RunUntilIdle());
  EXPECT_EQ(board.TriggerEvents(dest), (std::vector<int32_t>{115, 116, 117}));
}

TEST_F(Commands, TriggerQueueIsBoundedAndKeepsStatusInOrder) {
  ZavlOptions o = Options();
  o.triggerCapacity = 4;
  Zavl small(o);
  small.InstallModule(small.LoadModule(kTestModule));
  int src = small.CreateTrigger(), dest = small.CreateTrigger();
  // From outside: a full queue refuses, status announcements merge and keep their place.
  for (uint32_t position : {1u, 2u, 3u, 4u}) EXPECT_TRUE(small.TriggerPut(src, position));
  EXPECT_FALSE(small.TriggerPut(src, 5));
  EXPECT_EQ(small.TriggerPending(src), 4u);
  small.TriggerSetStatus(dest, 7);
  small.TriggerSetStatus(dest, 9);
  EXPECT_TRUE(small.TriggerPut(dest, 10));
  small.TriggerSetStatus(dest, 12);
  EXPECT_EQ(small.TriggerRead(dest), (std::vector<TriggerItem>{{false, 9}, {true, 10}, {false, 12}}));
  EXPECT_EQ(small.TriggerStatus(dest), 12u);
  // A task writing into a full queue waits until the reader takes events.
  int task = small.StartCommand("TTRIG", {ParamValue::Trigger(src), ParamValue::Trigger(dest),
                                          ParamValue::Constant(kI32Const, 0)});
  EXPECT_TRUE(small.RunUntilIdle());
  EXPECT_EQ(small.taskState(task), TaskState::Blocked);
  std::vector<int32_t> seen;
  for (int round = 0; round < 10 && seen.size() < 4; ++round) {
    small.RunUntilIdle();
    for (int32_t e : small.TriggerEvents(dest)) seen.push_back(e);
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3, 4}));
}

TEST(OlderBoard, LoadsOnlyItsLibraryAndChecksWithItsVersions) {
  ZavlOptions o = Options();
  o.generation = ZavlGeneration::Zavl2000;
  Zavl board(o);
  EXPECT_EQ(board.ModuleImage(board.zavlLibrary()).exportName(), "zavl@0200@0100.zlm");
  // A ZAVL 3000 module does not bind here: its library is not on this board.
  EXPECT_THROW(board.LoadModule(kZcmds3), ZavlError);
  EXPECT_EQ(GenerationOfLibrary("/x/ZAVL@0200@0100.ZLM"), ZavlGeneration::Zavl2000);
  EXPECT_EQ(GenerationOfLibrary("zavl@0300@0100.zlm"), ZavlGeneration::Zavl3000);
  EXPECT_EQ(GenerationOfLibrary("zcmds3.zlm"), std::nullopt);
}

TEST_F(Commands, PausedTasksWakeOnTheVirtualClock) {
  int out = board.CreatePipe(kI32Pipe);
  board.StartCommand("TPACE", {ParamValue::Constant(kI32Const, 1000), ParamValue::Pipe(kI32Pipe, out)});
  // Nothing else runs, so the clock jumps from one wake-up to the next.
  EXPECT_FALSE(board.RunUntilIdle(12));
  std::vector<int32_t> ticks = ReadAll<int32_t>(board, out);
  ASSERT_GE(ticks.size(), 4u);
  for (size_t i = 1; i < ticks.size(); ++i) EXPECT_EQ(ticks[i] - ticks[i - 1], 1001) << i;
}

class SlowSlices : public Commands {
 protected:
  static ZavlOptions Short() {
    ZavlOptions o = Options();
    o.sliceTimeoutMicroseconds = 100'000;
    return o;
  }
  SlowSlices() : Commands(Short()) {}
};

TEST_F(SlowSlices, TaskThatNeverYieldsIsDropped) {
  int spin = board.StartCommand("TSPIN", {});
  int in = board.CreatePipe(kI16Pipe), out = board.CreatePipe(kI16Pipe);
  int16_t v = 1;
  board.PipeWrite(in, &v, 1);
  board.StartCommand("TADD", {ParamValue::Pipe(kI16Pipe, in), ParamValue::Constant(kI16Const, 1),
                              ParamValue::Pipe(kI16Pipe, out)});
  board.RunUntilIdle();
  EXPECT_EQ(board.taskState(spin), TaskState::Done);
  EXPECT_NE(board.console().find("(TSPIN) stopped: it did not yield"), std::string::npos);
  EXPECT_EQ(ReadAll<int16_t>(board, out), std::vector<int16_t>{2});
}

TEST_F(Commands, StoppedTaskReleasesMemoryAndPipes) {
  int in = board.CreatePipe(kF32Pipe), out = board.CreatePipe(kF32Pipe);
  auto params = std::vector<ParamValue>{ParamValue::Pipe(kF32Pipe, in), ParamValue::Constant(kF32Const, 1),
                                        ParamValue::Pipe(kF32Pipe, out)};
  int first = board.StartCommand("TADD", params);
  board.RunUntilIdle();
  EXPECT_EQ(board.taskState(first), TaskState::Blocked);
  EXPECT_GT(board.liveTaskAllocations(), 0u);
  // A second reader of the same pipe is refused while the first holds it.
  int second = board.StartCommand("TADD", params);
  board.RunUntilIdle();
  EXPECT_EQ(board.taskState(second), TaskState::Done);
  EXPECT_NE(board.TakeConsole().find("pipe already opened by another task"), std::string::npos);
  board.StopTask(first);
  EXPECT_EQ(board.liveTaskAllocations(), 0u);
  int third = board.StartCommand("TADD", params);
  float v = 1.5f;
  board.PipeWrite(in, &v, 1);
  board.RunUntilIdle();
  EXPECT_EQ(board.taskState(third), TaskState::Blocked);
  EXPECT_EQ(ReadAll<float>(board, out), std::vector<float>{2.5f});
}

}  // namespace
}  // namespace zavl::test
