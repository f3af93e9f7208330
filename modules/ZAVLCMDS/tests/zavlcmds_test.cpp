// The ZAVL 2000 module on a ZAVL 2000 board: its frame, its file, and each command per type.
#include <testsupport/slowdown.h>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>

#include "classlib/pe_image.h"
#include "command_fixture.h"
#include "zavl/pe_image.h"

namespace zavl::test {
namespace {

const std::string kModule = "ZAVLCMDS@0100@0104.zlm";
const std::vector<std::string> kOrder = {"AVERAGE", "BAVERAGE", "BMERGE", "COMPRESS", "COPY",     "DEXPAND",
                                         "MERGE",   "PCOUNT",   "PVALUE", "QDCOUNT",  "SEPARATE", "SKIP",
                                         "TAND",    "TCOLLATE", "TOGGLE", "TOGGWT",   "TOR"};

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ZavlOptions OlderBoard() {
  ZavlOptions o;
  o.generation = ZavlGeneration::Zavl2000;
  o.libraryDir = kBin;
  o.sliceTimeoutMicroseconds = 20'000'000 * trovix::test::Slowdown();
  o.pipeCapacity = 1 << 16;
  return o;
}

TEST(ZavlcmdsFrame, InstallsItsCommandsOnAZavl2000Board) {
  for (bool relocate : {false, true}) {
    Zavl board(OlderBoard());
    int m = board.LoadModule(kBin + "/" + kModule, relocate);
    EXPECT_EQ(board.ModuleRelocated(m), relocate);
    InstallResult r = board.InstallModule(m);
    EXPECT_EQ(r.buildVersion, 104u);
    EXPECT_EQ(r.interfaceVersion, 100u);
    ASSERT_TRUE(r.installed);
    std::vector<std::string> names;
    for (const CommandRecord& c : board.commands()) {
      names.push_back(c.name);
      EXPECT_EQ(c.infoSize, 12u);
      EXPECT_EQ(c.flags, 0u);
      EXPECT_EQ(c.word2, 0x80000000u);
      EXPECT_FALSE(c.hasSyntax);
    }
    EXPECT_EQ(names, kOrder);
    // Every command refuses an empty line and the board goes on.
    for (const std::string& name : kOrder) {
      int task = board.StartCommand(name, {});
      board.RunUntilIdle();
      EXPECT_EQ(board.taskState(task), TaskState::Done) << name;
    }
    EXPECT_EQ(board.liveTaskAllocations(), 0u);
  }
}

TEST(ZavlcmdsFrame, VersionsCompatibilityAndARefusedRow) {
  Zavl board(OlderBoard());
  int m = board.LoadModule(kBin + "/" + kModule);
  struct Case { uint32_t a, b, expected; };
  for (Case k : {Case{200, 100, 1}, Case{0, 0, 1}, Case{201, 0, 0}, Case{0, 101, 0}, Case{0x80000000u, 0, 0},
                 Case{0, 0xFFFFFFFFu, 0}}) {
    EXPECT_EQ(board.CallExport(m, "_ModuleCompatibilityCheck@12", {k.a, k.b, 7}), k.expected) << k.a << " " << k.b;
  }
  uint32_t record = board.AllocBoardMemory(12);
  board.cpu().Write32(record, 11);
  EXPECT_EQ(board.CallExport(m, "_ModuleVersion@4", {record}), 0u);
  // The first refused row ends the walk; those before it stay.
  board.RefuseCommand("DEXPAND");
  EXPECT_FALSE(board.InstallModule(m).installed);
  std::vector<std::string> names;
  for (const CommandRecord& c : board.commands()) names.push_back(c.name);
  EXPECT_EQ(names, std::vector<std::string>(kOrder.begin(), kOrder.begin() + 5));
  // A ZAVL 3000 board's versions are refused.
  ZavlOptions newer = OlderBoard();
  newer.generation = ZavlGeneration::Zavl3000;
  Zavl three(newer);
  EXPECT_FALSE(three.InstallModule(three.LoadModule(kBin + "/" + kModule)).compatible);
}

// The services the ZAVL 2000 library offers, as the module imports them.
std::set<std::string> OlderServices() {
  std::set<std::string> names;
#define ZAVL_SERVICE(number, name, conv, pop, gens)                                                \
  if (std::string(#gens).find('2') != std::string::npos)                                           \
    names.insert(std::string(#conv) == "S" ? "_" + std::string(#name) + "@" + std::to_string(pop) \
                                           : std::string(#name));
#include "zavl/service_list.h"
#undef ZAVL_SERVICE
  return names;
}

TEST(ZavlcmdsFile, IsWhatTheBoardAndServerExpect) {
  const std::string path = kBin + "/" + kModule;
  std::vector<uint8_t> bytes = ReadFile(path);
  PeImage pe = PeImage::Parse(bytes);
  EXPECT_EQ(pe.exportName(), kModule);
  std::vector<std::pair<std::string, uint32_t>> exports;
  for (const PeExport& e : pe.exports()) exports.emplace_back(e.name, e.ordinal);
  EXPECT_EQ(exports, (std::vector<std::pair<std::string, uint32_t>>{
                         {"_ModuleCompatibilityCheck@12", 1}, {"_ModuleInstall@4", 2}, {"_ModuleVersion@4", 3}}));
  ASSERT_EQ(pe.imports().size(), 1u);
  EXPECT_EQ(pe.imports()[0].library, "zavl@0200@0100.zlm");
  const std::set<std::string> allowed = OlderServices();
  EXPECT_EQ(allowed.size(), 36u);
  for (const std::string& name : pe.imports()[0].names) EXPECT_TRUE(allowed.count(name)) << name;
  EXPECT_EQ(bytes.size(), pe.endOfSections());
  EXPECT_EQ(pe.checksum(), pe.ComputeChecksum());
  EXPECT_TRUE(pe.versionStrings().empty());
  FILE* dump = popen((std::string(MINGW_OBJDUMP) + " -d '" + path + "'").c_str(), "r");
  ASSERT_NE(dump, nullptr);
  std::string code;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, dump)) > 0) code.append(buffer, n);
  pclose(dump);
  EXPECT_NE(code.find("<.text>"), std::string::npos);
  EXPECT_EQ(code.find("%fs"), std::string::npos);

  // The description record sits right after the section headers, at 0x258, inside the headers.
  TPeObject reader(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.CheckValid());
  const uint32_t tableEnd = static_cast<uint32_t>(reader.DosHeaderPtr()->e_lfanew) + 24 +
                            reader.FileHeaderPtr()->SizeOfOptionalHeader + 40u * reader.NumberOfSections();
  EXPECT_EQ(tableEnd, 0x258u);
  ASSERT_NE(reader.Optional(), nullptr);
  const uint32_t headers = reader.Optional()->SizeOfHeaders;
  const char* first = reader.TextAt(reader.At(0x258, 1));
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "ZavlModuleDescription:ZAVL processing commands.");
  const char* second = reader.TextAt(reader.At(0x258 + std::strlen(first) + 1, 1));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::string(second).rfind("ZavlModuleCopyright:", 0), 0u);
  const uint32_t end = 0x258 + static_cast<uint32_t>(std::strlen(first) + std::strlen(second) + 2);
  EXPECT_LE(end, headers);
  for (uint32_t at = end; at < headers; ++at) ASSERT_EQ(bytes[at], 0) << at;
}

class Older : public BoardTest {
 protected:
  Older() : BoardTest(kModule, ZavlGeneration::Zavl2000) {}
  // AVERAGE over blocks of the values' count, on a pipe of the type.
  std::vector<double> Generate(const std::vector<double>& values, uint32_t type) {
    int src = NewPipeOfType(type, values), dest = NewPipeOfType(type);
    int task = Run("AVERAGE", {Pipe(type, src), I16(static_cast<double>(values.size())), Pipe(type, dest)});
    board.StopTask(task);
    return ReadValues(dest, type);
  }
};

TEST_F(Older, AveragesPerTypeRoundingHalvesUp) {
  EXPECT_EQ(Generate({1, 2, 3, 4}, kI16Pipe), (std::vector<double>{3}));
  EXPECT_EQ(Generate({-1, -2, -3, -4}, kI16Pipe), (std::vector<double>{-2}));
  EXPECT_EQ(Generate({-1, -2, -3, -4}, kI32Pipe), (std::vector<double>{-2}));
  EXPECT_EQ(Generate({1, 2, 3, 4}, kF32Pipe), (std::vector<double>{2.5}));
  EXPECT_EQ(Generate({1, 2, 3, 5}, kF64Pipe), (std::vector<double>{2.75}));
  // Block by block when the block-buffer switch is on: the same averages.
  board.SetSysInfo(30, 1);
  EXPECT_EQ(Generate({-1, -2, -3, -4}, kI16Pipe), (std::vector<double>{-2}));
  EXPECT_EQ(Generate({1, 2, 3, 5}, kF64Pipe), (std::vector<double>{2.75}));
  board.SetSysInfo(30, 0);
  // int16 sums beyond 32 bits: 70000 values of 32767 average to 32767.
  int src = NewPipe<int16_t>(std::vector<int16_t>(65536, 32767)), dest = NewPipe<int16_t>();
  board.StartCommand("AVERAGE", {PipeOf<int16_t>(src), I32(70000), PipeOf<int16_t>(dest)});
  board.RunUntilIdle();
  Write<int16_t>(src, std::vector<int16_t>(4464, 32767));
  board.RunUntilIdle();
  EXPECT_EQ(Read<int16_t>(dest), std::vector<int16_t>{32767});
  // BAVERAGE: element by element over reps blocks; int16 sums past 32 bits stay exact.
  std::vector<int16_t> blocks;
  for (int r = 0; r < 3; ++r)
    for (int16_t v : {int16_t(1), int16_t(-1), int16_t(32767)}) blocks.push_back(static_cast<int16_t>(v * (r + 1) / (r + 1)));
  int bs = NewPipe<int16_t>(blocks), bd = NewPipe<int16_t>();
  Run("BAVERAGE", {PipeOf<int16_t>(bs), I16(3), I16(3), PipeOf<int16_t>(bd)});
  EXPECT_EQ(Read<int16_t>(bd), (std::vector<int16_t>{1, -1, 32767}));
  int big = NewPipe<int16_t>(), bigOut = NewPipe<int16_t>();
  board.StartCommand("BAVERAGE", {PipeOf<int16_t>(big), I16(1), I32(70000), PipeOf<int16_t>(bigOut)});
  for (int part = 0; part < 2; ++part) {
    Write<int16_t>(big, std::vector<int16_t>(35000, -32768));
    board.RunUntilIdle();
  }
  EXPECT_EQ(Read<int16_t>(bigOut), std::vector<int16_t>{-32768});
}

// AVERAGE per type, value by value and block by block (blocks of 3, so averages span input
// blocks, and of 4096): integers to the nearest with halves up, on both sides of the sums
// that divide in 32 bits; float sums in long double, so two maxima do not overflow.
TEST_F(Older, AveragePerTypeInBothModes) {
  struct Case {
    uint32_t type;
    int32_t n;
    std::vector<double> values, averages;
  };
  const double kMax32 = 2147483647, kMin32 = -2147483648.0;
  const std::vector<Case> cases = {
      {kI16Pipe, 5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {3, 8}},
      {kI16Pipe, 2, {-1, -2, 1, 2, -3, 3}, {-1, 2, 0}},
      {kI16Pipe, 7, std::vector<double>(7, 32767), {32767}},
      {kI16Pipe, 7, std::vector<double>(7, -32768), {-32768}},
      {kI32Pipe, 3, {7, -3, 1, -7, 3, -2, 1, 0, 0}, {2, -2, 0}},
      {kI32Pipe, 2, {kMax32, 0, -kMax32, 0}, {1073741824, -1073741823}},
      {kI32Pipe, 2, {kMax32, kMax32, kMin32, kMin32 + 1, kMin32, kMin32}, {kMax32, kMin32 + 1, kMin32}},
      {kF32Pipe, 4, {1, 2, 3, 4, -0.5, -0.25, 0, 0}, {2.5, -0.1875}},
      {kF64Pipe, 4, {1, 2, 3, 5}, {2.75}},
      {kF64Pipe, 2, {1e308, 1e308, -1e308, -1e308}, {1e308, -1e308}},
  };
  for (int blocks : {0, 3, 4096}) {
    board.SetSysInfo(30, blocks != 0);
    if (blocks) board.SetSysInfo(17, blocks);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "type " << c.type << " n " << c.n << " blocks " << blocks);
      int src = NewPipeOfType(c.type, c.values), dest = NewPipeOfType(c.type);
      int task = Run("AVERAGE", {Pipe(c.type, src), I32(c.n), Pipe(c.type, dest)});
      EXPECT_EQ(ReadValues(dest, c.type), c.averages);
      board.StopTask(task);
    }
  }
  board.SetSysInfo(30, 0);
}

// Values of one pipe type as the bytes a pipe holds, so packed pairs compare bit for bit.
struct Raw {
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
  size_t count() const { return bytes.size() / ElementSize(type); }
  bool operator==(const Raw&) const = default;
};

template <typename T>
Raw RawOf(std::vector<T> values) {
  Raw r{kPipeOf<T>, std::vector<uint8_t>(values.size() * sizeof(T))};
  if (!values.empty()) std::memcpy(r.bytes.data(), values.data(), r.bytes.size());
  return r;
}

void PrintTo(const Raw& r, std::ostream* os) {
  *os << "type " << r.type << ":";
  for (uint8_t b : r.bytes) *os << " " << std::hex << int(b) << std::dec;
}

class OlderPerType : public Older {
 protected:
  int NewRawPipe(const Raw& values) {
    int id = board.CreatePipe(values.type);
    if (values.count()) board.PipeWrite(id, values.bytes.data(), values.count());
    return id;
  }
  Raw ReadRaw(int pipe, uint32_t type) {
    Raw r{type, std::vector<uint8_t>(board.PipeCount(pipe) * ElementSize(type))};
    board.PipeRead(pipe, r.bytes.data(), board.PipeCount(pipe));
    return r;
  }
  // Runs a command whose first parameter is src, the others as given, and stops it.
  void RunStopped(const std::string& name, const std::vector<ParamValue>& params) {
    board.StopTask(Run(name, params));
  }
  // A command from one source pipe to one destination pipe, pair by pair: what the
  // destination holds, or the refusal at the parameter the command names.
  struct PairCase {
    Raw source;
    uint32_t dest;
    Raw expected;  // empty type: the pair is refused
  };
  void CheckPairs(const std::string& command, const std::vector<PairCase>& cases, int refusedAt) {
    for (const PairCase& c : cases) {
      SCOPED_TRACE(testing::Message() << command << " source " << c.source.type << " dest " << c.dest);
      int src = NewRawPipe(c.source), dest = board.CreatePipe(c.dest);
      if (c.expected.type == 0) {
        EXPECT_EQ(Refusal(command, {Pipe(c.source.type, src), Pipe(c.dest, dest)}), ParamError(3, refusedAt));
        continue;
      }
      RunStopped(command, {Pipe(c.source.type, src), Pipe(c.dest, dest)});
      EXPECT_EQ(ReadRaw(dest, c.dest), c.expected);
    }
  }
};

constexpr float kNan = __builtin_nanf("");

// MERGE: every source/destination pair, with what each source value becomes.
TEST_F(OlderPerType, MergeEveryTypePair) {
  const std::vector<PairCase> cases = {
      {RawOf<int16_t>({1, -2}), kI16Pipe, RawOf<int16_t>({1, -2})},
      {RawOf<int16_t>({-3, 32767}), kI32Pipe, RawOf<int32_t>({-3, 32767})},
      {RawOf<int16_t>({-3, 32767}), kF32Pipe, RawOf<float>({-3, 32767})},
      {RawOf<int16_t>({-32768}), kF64Pipe, RawOf<double>({-32768})},
      {RawOf<int32_t>({0x00020001, -1}), kI16Pipe, RawOf<int16_t>({1, 2, -1, -1})},
      {RawOf<int32_t>({-70000}), kI32Pipe, RawOf<int32_t>({-70000})},
      {RawOf<int32_t>({1}), kF32Pipe, {}},
      {RawOf<int32_t>({-70000, 2147483647}), kF64Pipe, RawOf<double>({-70000, 2147483647})},
      {RawOf<float>({1.0f}), kI16Pipe, RawOf<int16_t>({0, 0x3F80})},
      {RawOf<float>({1.0f, -2.0f}), kI32Pipe, RawOf<int32_t>({0x3F800000, int32_t(0xC0000000)})},
      {RawOf<float>({0.1f}), kF32Pipe, RawOf<float>({0.1f})},
      {RawOf<float>({0.1f}), kF64Pipe, RawOf<double>({double(0.1f)})},
      {RawOf<double>({1.0}), kI16Pipe, RawOf<int16_t>({0, 0, 0, 0x3FF0})},
      {RawOf<double>({1.0}), kI32Pipe, RawOf<int32_t>({0, 0x3FF00000})},
      {RawOf<double>({1.0}), kF32Pipe, {}},
      {RawOf<double>({0.1}), kF64Pipe, RawOf<double>({0.1})},
  };
  CheckPairs("MERGE", cases, 1);
  // Two sources of different types take turns, each converted on its own.
  int a = NewRawPipe(RawOf<int16_t>({1, 2})), b = NewRawPipe(RawOf<float>({1.0f, 2.0f})), out = board.CreatePipe(kI16Pipe);
  RunStopped("MERGE", {Pipe(kI16Pipe, a), Pipe(kF32Pipe, b), Pipe(kI16Pipe, out)});
  EXPECT_EQ(ReadRaw(out, kI16Pipe), RawOf<int16_t>({1, 0, 0x3F80, 2, 0, 0x4000}));
}

// SEPARATE: every source/destination pair, with what one destination value is made of.
// Numeric conversions to integers truncate toward zero and saturate; NaN gives 0.
TEST_F(OlderPerType, SeparateEveryTypePair) {
  const std::vector<PairCase> cases = {
      {RawOf<int16_t>({1, -2}), kI16Pipe, RawOf<int16_t>({1, -2})},
      {RawOf<int16_t>({1, 2, -1, -1}), kI32Pipe, RawOf<int32_t>({0x00020001, -1})},
      {RawOf<int16_t>({0, 0x3F80}), kF32Pipe, RawOf<float>({1.0f})},
      {RawOf<int16_t>({0, 0, 0, 0x3FF0}), kF64Pipe, RawOf<double>({1.0})},
      {RawOf<int32_t>({0x12345678, -1, 0x00018000}), kI16Pipe, RawOf<int16_t>({0x5678, -1, -32768})},
      {RawOf<int32_t>({-70000}), kI32Pipe, RawOf<int32_t>({-70000})},
      {RawOf<int32_t>({0x3F800000}), kF32Pipe, RawOf<float>({1.0f})},
      {RawOf<int32_t>({0, 0x3FF00000}), kF64Pipe, RawOf<double>({1.0})},
      {RawOf<float>({-2.7f, 2.7f, 40000.0f, -1e10f, kNan}), kI16Pipe, RawOf<int16_t>({-2, 2, 32767, -32768, 0})},
      {RawOf<float>({1.0f}), kI32Pipe, {}},
      {RawOf<float>({0.1f}), kF32Pipe, RawOf<float>({0.1f})},
      {RawOf<float>({0.1f}), kF64Pipe, RawOf<double>({double(0.1f)})},
      {RawOf<double>({-2.7, 1e6, -1e6}), kI16Pipe, RawOf<int16_t>({-2, 32767, -32768})},
      {RawOf<double>({-2.7, 3e9, -3e9, double(kNan)}), kI32Pipe, RawOf<int32_t>({-2, 2147483647, int32_t(-2147483648ll), 0})},
      {RawOf<double>({0.1}), kF32Pipe, RawOf<float>({0.1f})},
      {RawOf<double>({0.1}), kF64Pipe, RawOf<double>({0.1})},
  };
  CheckPairs("SEPARATE", cases, 2);
  // Two destinations in turn, each taking its own type's share of the stream.
  int s = NewRawPipe(RawOf<int16_t>({1, 2, 3, 4, 5, 6})), narrow = board.CreatePipe(kI16Pipe), wide = board.CreatePipe(kI32Pipe);
  RunStopped("SEPARATE", {Pipe(kI16Pipe, s), Pipe(kI16Pipe, narrow), Pipe(kI32Pipe, wide)});
  EXPECT_EQ(ReadRaw(narrow, kI16Pipe), RawOf<int16_t>({1, 4}));
  EXPECT_EQ(ReadRaw(wide, kI32Pipe), RawOf<int32_t>({0x00030002, 0x00060005}));
}

// The block commands on every pipe type: BAVERAGE element by element with integer halves up
// and long double float sums, COPY to two destinations, BMERGE of two sources in blocks of 2
// and of one source as it comes, SKIP in both transfer modes, PVALUE and PCOUNT.
TEST_F(OlderPerType, BlockCommandsOnEveryType) {
  struct Case {
    uint32_t type;
    std::vector<double> values;       // eight values
    std::vector<double> blockAverage;  // BAVERAGE blocksize 2, reps 4
  };
  const double kMax32 = 2147483647, kMin32 = -2147483648.0;
  const std::vector<Case> cases = {
      {kI16Pipe, {1, -1, 2, -2, 2, -2, 2, -3}, {2, -2}},
      {kI16Pipe, {32767, -32768, 32767, -32768, 32767, -32768, 32767, -32768}, {32767, -32768}},
      {kI32Pipe, {kMax32, kMin32, kMax32, kMin32, kMax32, kMin32, kMax32, kMin32}, {kMax32, kMin32}},
      {kI32Pipe, {1, -1, 0, -1, 0, 0, 0, 0}, {0, 0}},
      {kF32Pipe, {1, -1, 2, -2, 2, -2, 2, -3}, {1.75, -2}},
      {kF64Pipe, {1e308, -1e308, 1e308, -1e308, 1e308, -1e308, 1e308, -1e308}, {1e308, -1e308}},
  };
  for (int blocks : {0, 1}) {
    board.SetSysInfo(30, blocks);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "type " << c.type << " blocks " << blocks);
      const ParamValue k2 = ParamValue::Constant(kI16Const, 2);
      int bs = NewPipeOfType(c.type, c.values), bd = NewPipeOfType(c.type);
      RunStopped("BAVERAGE", {Pipe(c.type, bs), k2, I32(4), Pipe(c.type, bd)});
      EXPECT_EQ(ReadValues(bd, c.type), c.blockAverage);

      int cs = NewPipeOfType(c.type, c.values), c1 = NewPipeOfType(c.type), c2 = NewPipeOfType(c.type);
      RunStopped("COPY", {Pipe(c.type, cs), Pipe(c.type, c1), Pipe(c.type, c2)});
      EXPECT_EQ(ReadValues(c1, c.type), c.values);
      EXPECT_EQ(ReadValues(c2, c.type), c.values);

      const std::vector<double> first(c.values.begin(), c.values.begin() + 4), second(c.values.begin() + 4, c.values.end());
      int m1 = NewPipeOfType(c.type, first), m2 = NewPipeOfType(c.type, second), md = NewPipeOfType(c.type);
      RunStopped("BMERGE", {Pipe(c.type, m1), Pipe(c.type, m2), k2, Pipe(c.type, md)});
      EXPECT_EQ(ReadValues(md, c.type), (std::vector<double>{first[0], first[1], second[0], second[1], first[2],
                                                              first[3], second[2], second[3]}));
      int one = NewPipeOfType(c.type, first), od = NewPipeOfType(c.type);
      RunStopped("BMERGE", {Pipe(c.type, one), I16(3), Pipe(c.type, od)});
      EXPECT_EQ(ReadValues(od, c.type), first);

      struct Skip {
        int preskip, take, skip;
        std::vector<int> kept;  // indexes into the values
      };
      for (const Skip& k : {Skip{1, 2, 1, {1, 2, 4, 5, 7}}, Skip{0, 0, 3, {}}, Skip{3, 1, 0, {3, 4, 5, 6, 7}}}) {
        int ss = NewPipeOfType(c.type, c.values), sd = NewPipeOfType(c.type);
        RunStopped("SKIP", {Pipe(c.type, ss), I16(k.preskip), I16(k.take), I16(k.skip), Pipe(c.type, sd)});
        std::vector<double> kept;
        for (int i : k.kept) kept.push_back(c.values[i]);
        EXPECT_EQ(ReadValues(sd, c.type), kept) << k.preskip << " " << k.take << " " << k.skip;
      }

      const uint32_t var = c.type == kI16Pipe ? kI16Var : c.type == kI32Pipe ? kI32Var : c.type == kF32Pipe ? kF32Var : kF64Var;
      board.CreateVariable("latest", var, 0);
      int ps = NewPipeOfType(c.type, c.values);
      RunStopped("PVALUE", {Pipe(c.type, ps), Var(var, "latest")});
      EXPECT_EQ(board.ReadVariable("latest"), c.values.back());
      board.CreateVariable("tally", kI32Var, 5);
      int pc = NewPipeOfType(c.type, c.values);
      RunStopped("PCOUNT", {Pipe(c.type, pc), Var(kI32Var, "tally")});
      EXPECT_EQ(board.ReadVariable("tally"), 13);
    }
  }
  board.SetSysInfo(30, 0);
}

// QDCOUNT: both modes and both destination widths; the 16-bit difference wraps, the count is
// 32 bits and an int16 destination takes it wrapped.
TEST_F(OlderPerType, QdcountModesAndDestinations) {
  struct Case {
    std::vector<ParamValue> options;  // between src and dest
    uint32_t dest;
    std::vector<int16_t> inputs;
    std::vector<double> counts;
  };
  const std::vector<Case> cases = {
      {{I16(100)}, kI32Pipe, {5, 7, -1}, {100, 102, 94}},
      {{I32(100), Str("RELATIVE")}, kI16Pipe, {5, 7, -1}, {100, 102, 94}},
      {{Str("REL")}, kI32Pipe, {32767, -32768}, {0, 1}},
      {{Str("ABSOLUTE")}, kI32Pipe, {5, 7}, {5, 7}},
      {{I16(-5), Str("ABS")}, kI16Pipe, {-1}, {-6}},
      {{I32(32767)}, kI16Pipe, {0, 1}, {32767, -32768}},
      {{I32(2147483647), Str("ABS")}, kI32Pipe, {1}, {-2147483648.0}},
      {{}, kI32Pipe, {-32768, 32767, -32768}, {0, -1, 0}},
  };
  for (int blocks : {0, 1}) {
    board.SetSysInfo(30, blocks);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "dest " << c.dest << " blocks " << blocks << " first " << c.inputs[0]);
      int src = NewPipe<int16_t>(c.inputs), dest = NewPipeOfType(c.dest);
      std::vector<ParamValue> line = {PipeOf<int16_t>(src)};
      line.insert(line.end(), c.options.begin(), c.options.end());
      line.push_back(Pipe(c.dest, dest));
      RunStopped("QDCOUNT", line);
      EXPECT_EQ(ReadValues(dest, c.dest), c.counts);
    }
  }
  board.SetSysInfo(30, 0);
}

// The block-buffer switch decides how AVERAGE, QDCOUNT and SKIP move their data: through
// pipe buffers when it is on, value by value when it is off, with the same results. Blocks
// of 3 make averages, differences and skip runs span input blocks.
TEST_F(Older, BlockBufferSwitchDecidesHowDataMoves) {
  const std::vector<int16_t> values = {5, 7, -1, 3, 8, 2, 0, 4};
  struct Case {
    const char* name;
    std::vector<ParamValue> options;  // between src and dest
    std::vector<int16_t> want;
  };
  const std::vector<Case> cases = {
      {"AVERAGE", {I16(2)}, {6, 1, 5, 2}},
      {"QDCOUNT", {I16(100)}, {100, 102, 94, 98, 103, 97, 95, 99}},
      {"QDCOUNT", {Str("ABS")}, {5, 7, -1, 3, 8, 2, 0, 4}},
      {"SKIP", {I16(1), I16(2), I16(1)}, {7, -1, 8, 2, 4}},
      {"SKIP", {I16(2), I16(0), I16(1)}, {}},
      {"SKIP", {I16(3), I16(1), I16(0)}, {3, 8, 2, 0, 4}},
  };
  board.SetSysInfo(17, 3);
  for (int blocks : {0, 1}) {
    board.SetSysInfo(30, blocks);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " " << c.options.size() << " blocks " << blocks);
      int src = NewPipe<int16_t>(values), dest = NewPipe<int16_t>();
      std::vector<ParamValue> line = {PipeOf<int16_t>(src)};
      line.insert(line.end(), c.options.begin(), c.options.end());
      line.push_back(PipeOf<int16_t>(dest));
      auto valueCalls = [&] { return board.serviceCalls(13) + board.serviceCalls(14) + board.serviceCalls(17); };
      const uint64_t byValue = valueCalls(), byBuffer = board.serviceCalls(21);
      board.StopTask(Run(c.name, line));
      EXPECT_EQ(Read<int16_t>(dest), c.want);
      EXPECT_EQ(board.PipeCount(src), 0u);
      if (blocks) {
        EXPECT_EQ(valueCalls(), byValue);  // pipe_value_get, pipe_value_put, pipe_rem
        EXPECT_GT(board.serviceCalls(21), byBuffer);
      } else {
        EXPECT_EQ(board.serviceCalls(21), byBuffer);  // pbuf_get
      }
    }
    // An int32 count has a buffer of its own; the count wraps in 32 bits only.
    int src = NewPipe<int16_t>({0, 30000, 0, 30000}), dest = NewPipe<int32_t>();
    board.StopTask(Run("QDCOUNT", {PipeOf<int16_t>(src), I32(2147483647), Str("REL"), PipeOf<int32_t>(dest)}));
    EXPECT_EQ(Read<int32_t>(dest), (std::vector<int32_t>{2147483647, -2147453649, 2147483647, -2147453649}));
  }
}

// BAVERAGE reads blocks of up to 16 values 256 values at a time, blocks of up to 128 in
// pieces of up to 580, and larger blocks only whole.
TEST_F(Older, BlockAverageReadsInItsPieces) {
  struct Case {
    int blocksize, values;
    uint64_t reads;  // pbuf_get calls that take values
  };
  for (const Case& c : {Case{4, 1024, 4}, Case{100, 1160, 2}, Case{200, 400, 2}}) {
    SCOPED_TRACE(c.blocksize);
    std::vector<int16_t> in(static_cast<size_t>(c.values));
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i % static_cast<size_t>(c.blocksize) * 2 + i / static_cast<size_t>(c.blocksize) % 2);
    int src = NewPipe<int16_t>(), dest = NewPipe<int16_t>();
    int task = board.StartCommand("BAVERAGE", {PipeOf<int16_t>(src), I16(c.blocksize), I16(2), PipeOf<int16_t>(dest)});
    board.RunUntilIdle();
    const uint64_t before = board.serviceCalls(21);
    // Three quarters of a block wait in the pipe until the block is complete.
    const size_t part = c.blocksize > 128 ? static_cast<size_t>(c.blocksize) * 3 / 4 : in.size();
    Write<int16_t>(src, std::vector<int16_t>(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(part)));
    board.RunUntilIdle();
    EXPECT_EQ(board.PipeCount(src), c.blocksize > 128 ? part : 0u);
    Write<int16_t>(src, std::vector<int16_t>(in.begin() + static_cast<std::ptrdiff_t>(part), in.end()));
    board.RunUntilIdle();
    EXPECT_EQ(board.serviceCalls(21) - before, c.reads);  // the first read was asked for before
    // Element j of both blocks: 2j and 2j + 1 average to 2j + 1 (halves up).
    std::vector<int16_t> want;
    for (int block = 0; block < c.values / c.blocksize / 2; ++block)
      for (int j = 0; j < c.blocksize; ++j) want.push_back(static_cast<int16_t>(2 * j + 1));
    EXPECT_EQ(Read<int16_t>(dest), want);
    board.StopTask(task);
  }
}

TEST_F(Older, DataCommandsByExample) {
  // DEXPAND: four words per value, port in the high byte.
  int ds = NewPipe<int16_t>({0x1234}), dd = NewPipe<int16_t>();
  Run("DEXPAND", {PipeOf<int16_t>(ds), VectorOf<int16_t>({3}), PipeOf<int16_t>(dd)});
  EXPECT_EQ(Read<int16_t>(dd), (std::vector<int16_t>{int16_t(0xC312), 0x0312, 0x0334, int16_t(0x8334)}));
  // COMPRESS: reference records, then the channels that moved by their threshold.
  int cs = NewPipe<int16_t>({0, 0, 5, 20, 12, 25}), cd = NewPipe<int16_t>();
  Run("COMPRESS", {PipeOf<int16_t>(cs), I16(2), I16(10), I16(10), PipeOf<int16_t>(cd)});
  EXPECT_EQ(Read<int16_t>(cd), (std::vector<int16_t>{0, 0, 0, 0, 1, 0, 0, 0, 1, 20, 1, 0, 0, 12, 2, 0}));
  // QDCOUNT in the default mode.
  int qs = NewPipe<int16_t>({5, 7, -1}), qd = NewPipe<int32_t>();
  Run("QDCOUNT", {PipeOf<int16_t>(qs), I16(100), PipeOf<int32_t>(qd)});
  EXPECT_EQ(Read<int32_t>(qd), (std::vector<int32_t>{100, 102, 94}));
  int qa = NewPipe<int16_t>({5, 7}), qad = NewPipe<int16_t>();
  Run("QDCOUNT", {PipeOf<int16_t>(qa), Str("ABS"), PipeOf<int16_t>(qad)});
  EXPECT_EQ(Read<int16_t>(qad), (std::vector<int16_t>{5, 7}));
  // PCOUNT wraps an int16 tally.
  board.CreateVariable("tally", kI16Var, 32760);
  int ps = NewPipe<double>(std::vector<double>(10, 1.0));
  Run("PCOUNT", {PipeOf<double>(ps), Var(kI16Var, "tally")});
  EXPECT_EQ(board.ReadVariable("tally"), -32766);
  // PVALUE keeps the last value of a block, a double whole.
  board.CreateVariable("latest", kF64Var, 0);
  int pv = NewPipe<double>({1.5, -2.25});
  Run("PVALUE", {PipeOf<double>(pv), Var(kF64Var, "latest")});
  EXPECT_EQ(board.ReadVariable("latest"), -2.25);
  // SKIP: preskip 1, then take 2 and skip 1.
  int ss = NewPipe<int32_t>({0, 1, 2, 3, 4, 5, 6, 7}), sd = NewPipe<int32_t>();
  Run("SKIP", {PipeOf<int32_t>(ss), I16(1), I16(2), I16(1), PipeOf<int32_t>(sd)});
  EXPECT_EQ(Read<int32_t>(sd), (std::vector<int32_t>{1, 2, 4, 5, 7}));
  // COPY to two destinations; BMERGE of two sources in blocks of 2.
  int cps = NewPipe<float>({1, 2, 3}), c1 = NewPipe<float>(), c2 = NewPipe<float>();
  Run("COPY", {PipeOf<float>(cps), PipeOf<float>(c1), PipeOf<float>(c2)});
  EXPECT_EQ(Read<float>(c1), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(Read<float>(c2), (std::vector<float>{1, 2, 3}));
  int m1 = NewPipe<int16_t>({1, 2, 3, 4}), m2 = NewPipe<int16_t>({5, 6, 7, 8}), md = NewPipe<int16_t>();
  Run("BMERGE", {PipeOf<int16_t>(m1), PipeOf<int16_t>(m2), I16(2), PipeOf<int16_t>(md)});
  EXPECT_EQ(Read<int16_t>(md), (std::vector<int16_t>{1, 2, 5, 6, 3, 4, 7, 8}));
}

TEST_F(Older, MergeAndSeparateTypePairs) {
  // MERGE: int32 into int16 as two raw values; int16 into int32 numerically.
  int a = NewPipe<int32_t>({0x00020001}), b = NewPipe<int16_t>(), out = NewPipe<int16_t>();
  Run("MERGE", {PipeOf<int32_t>(a), PipeOf<int16_t>(out)});
  EXPECT_EQ(Read<int16_t>(out), (std::vector<int16_t>{1, 2}));
  int c = NewPipe<int16_t>({-3, 4}), d = NewPipe<int16_t>({5, 6}), wide = NewPipe<int32_t>();
  Run("MERGE", {PipeOf<int16_t>(c), PipeOf<int16_t>(d), PipeOf<int32_t>(wide)});
  EXPECT_EQ(Read<int32_t>(wide), (std::vector<int32_t>{-3, 5, 4, 6}));
  (void)b;
  // SEPARATE: pairs of int16 joined into one int32.
  int s = NewPipe<int16_t>({1, 2, 3, 4}), joined = NewPipe<int32_t>();
  Run("SEPARATE", {PipeOf<int16_t>(s), PipeOf<int32_t>(joined)});
  EXPECT_EQ(Read<int32_t>(joined), (std::vector<int32_t>{0x00020001, 0x00040003}));
  // Refused pairs: int32 into float, double into float, float into int32 for SEPARATE.
  int i32 = NewPipe<int32_t>(), f32 = NewPipe<float>(), f64 = NewPipe<double>();
  EXPECT_EQ(Refusal("MERGE", {PipeOf<int32_t>(i32), PipeOf<float>(f32)}), ParamError(3, 1));
  EXPECT_EQ(Refusal("MERGE", {PipeOf<int16_t>(c), PipeOf<double>(f64), PipeOf<float>(f32)}), ParamError(3, 2));
  EXPECT_EQ(Refusal("SEPARATE", {PipeOf<float>(f32), PipeOf<int32_t>(i32)}), ParamError(3, 2));
}

TEST_F(Older, TriggerCommandsWithTheirOwnLimits) {
  // TAND: a 33rd source is refused; TOR: the last source with an event at the minimum goes.
  std::vector<ParamValue> sources;
  for (int i = 0; i < 34; ++i) sources.push_back(Trig(board.CreateTrigger()));
  EXPECT_EQ(Refusal("TAND", sources), ParamError(9, 33));
  int s1 = board.CreateTrigger(), s2 = board.CreateTrigger(), dest = board.CreateTrigger();
  board.StartCommand("TAND", {Trig(s1), Trig(s2), Trig(dest), I16(0)});
  for (int s : {s1, s2}) {
    board.TriggerPut(s, 100);
    board.TriggerSetStatus(s, 200);
  }
  board.RunUntilIdle();
  std::vector<uint32_t> events;
  for (const TriggerItem& item : board.TriggerRead(dest))
    if (item.event) events.push_back(item.position);
  EXPECT_EQ(events, std::vector<uint32_t>{100});
  int o1 = board.CreateTrigger(), o2 = board.CreateTrigger(), merged = board.CreateTrigger();
  board.StartCommand("TOR", {Trig(o1), Trig(o2), Trig(merged)});
  board.TriggerPut(o1, 20);
  board.TriggerPut(o2, 10);
  board.TriggerPut(o2, 20);
  for (int s : {o1, o2}) board.TriggerSetStatus(s, 99);
  board.RunUntilIdle();
  events.clear();
  for (const TriggerItem& item : board.TriggerRead(merged))
    if (item.event) events.push_back(item.position);
  EXPECT_EQ(events, (std::vector<uint32_t>{10, 20}));
  // TOGGWT compares bsize unsigned.
  int src = NewPipe<int16_t>(), out = NewPipe<int16_t>(), onoff = board.CreateTrigger();
  EXPECT_EQ(Refusal("TOGGWT", {PipeOf<int16_t>(src), Trig(onoff), PipeOf<int16_t>(out), I16(-1)}), ParamError(5, 4));
}

TEST_F(Older, Refusals) {
  int i16 = NewPipe<int16_t>(), i32 = NewPipe<int32_t>(), t = board.CreateTrigger();
  struct Case {
    std::string command;
    std::vector<ParamValue> params;
    std::string console;
  };
  const std::vector<Case> cases = {
      {"AVERAGE", {PipeOf<int16_t>(i16), I16(0), PipeOf<int16_t>(i16)}, ParamError(6, 2)},
      {"AVERAGE", {PipeOf<int16_t>(i16), I16(4), PipeOf<int32_t>(i32)}, ParamError(3, 3)},
      {"BAVERAGE", {PipeOf<int16_t>(i16), I16(8193), I16(2), PipeOf<int16_t>(i16)}, ParamError(6, 2)},
      {"BAVERAGE", {PipeOf<int16_t>(i16), I16(4), I16(1), PipeOf<int16_t>(i16)}, ParamError(6, 3)},
      {"BAVERAGE", {PipeOf<int16_t>(i16), I16(4), I16(2), PipeOf<int32_t>(i32)}, ParamError(3, 4)},
      {"BMERGE", {PipeOf<int16_t>(i16), I16(0), PipeOf<int16_t>(i16)}, ParamError(6, 2)},
      {"BMERGE", {PipeOf<int16_t>(i16), I16(2), I16(2)}, ParamError(10, 3)},
      {"BMERGE", {PipeOf<int32_t>(i32), I16(2), PipeOf<int16_t>(i16)}, ParamError(3, 1)},
      {"COMPRESS", {PipeOf<int16_t>(i16), I16(0), I16(1), PipeOf<int16_t>(i16)}, ParamError(5, 2)},
      {"COMPRESS", {PipeOf<int16_t>(i16), I16(2), VectorOf<int16_t>({1}), PipeOf<int16_t>(i16)}, ParamError(1, 3)},
      {"COMPRESS", {PipeOf<int16_t>(i16), I16(1), VectorOf<int16_t>({1}), I16(1), PipeOf<int16_t>(i16)}, ParamError(9, 5)},
      {"COMPRESS", {PipeOf<int16_t>(i16), I16(1), I16(1), I16(1), PipeOf<int16_t>(i16)}, ParamError(9, 5)},
      {"COMPRESS", {PipeOf<int16_t>(i16), I16(2), PipeOf<int16_t>(i16), I16(1), PipeOf<int16_t>(i16)}, ParamError(10, 3)},
      {"COPY", {PipeOf<int16_t>(i16), PipeOf<int16_t>(i16), PipeOf<int32_t>(i32)}, ParamError(3, 3)},
      {"DEXPAND", {PipeOf<int16_t>(i16), VectorOf<int16_t>({64}), PipeOf<int16_t>(i16)}, ParamError(5, 2)},
      {"PVALUE", {PipeOf<int16_t>(i16), Var(kI32Var, "v32")}, ParamError(3, 2)},
      {"QDCOUNT", {PipeOf<int16_t>(i16), Str("SIDEWAYS"), PipeOf<int16_t>(i16)}, ParamError(7, 2)},
      {"QDCOUNT", {PipeOf<int16_t>(i16), I16(0), Trig(t)}, ParamError(10, 3)},
      {"SKIP", {PipeOf<int16_t>(i16), I16(0), I16(-1), I16(0), PipeOf<int16_t>(i16)}, ParamError(6, 3)},
      {"SKIP", {PipeOf<int16_t>(i16), I16(0), I16(1), I16(0), PipeOf<int32_t>(i32)}, ParamError(3, 5)},
  };
  board.CreateVariable("v32", kI32Var, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.console);
    EXPECT_EQ(Refusal(c.command, c.params), c.console);
  }
}

}  // namespace
}  // namespace zavl::test
