// Disk logging and feeding on a simulated PCI board in the running system:
// a file fed into a board pipe, the test module's TADD adding 7 to every
// value, the result logged from the board's output pipe, by sessions in the
// service and in the client program.
#include "running_system.h"
#include "tadd_board.h"

#include <platform/files.h>
#include <platform/registry.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

namespace {

using trovix::e2e::RunningSystem;
using trovix::e2e::WaitLimit;
using trovix::e2e::WaitsOnAnAnswer;
using trovix::e2e::WaitUntil;
using trovix::test::BinDir;
using trovix::test::ChildProcess;

constexpr const char* kBoard = trovix::e2e::kTaddBoard;
constexpr int kValues = 20000;  // 16-bit values

// The fed file's values: a period of 16384, so the last 3616 repeat the first.
int16_t InputValue(int i) { return static_cast<int16_t>((i * 7919) % 16384); }

class DiskIo : public ::testing::Test {
 protected:
  DiskIo() : system_(false) {}

  void SetUp() override {
    ASSERT_TRUE(system_.ok()) << system_.error();
    const std::string failed = trovix::e2e::TaddBoardStart(system_);
    ASSERT_TRUE(failed.empty()) << failed;
    input_.resize(kValues);
    for (int i = 0; i < kValues; ++i) input_[i] = InputValue(i);
    Write(Data("Feed") / "in.bin", input_);
  }

  static std::string Ms() { return std::to_string(WaitLimit().count()); }

  std::string Client(const std::vector<std::string>& steps) {
    ChildProcess client((BinDir() / "zav_client").string(), steps);
    EXPECT_TRUE(client.Wait(WaitLimit() * 2).has_value()) << client.Output();
    return client.Output();
  }

  std::filesystem::path Data(const char* kind) const { return system_.root() / "drive_d" / kind; }
  // A file of the data folders as the system finds it (names are case-blind; the service spells them in capitals).
  static std::filesystem::path Logged(const std::string& name) {
    return trovix::platform::HostPathFromWindowsPath("D:\\Log\\" + name);
  }

  static void Write(const std::filesystem::path& file, const std::vector<int16_t>& values) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 2));
  }

  static std::vector<int16_t> Read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> values(bytes.size() / 2);
    std::memcpy(values.data(), bytes.data(), values.size() * 2);
    if (bytes.size() % 2) values.push_back(-1);  // an odd length never matches
    return values;
  }

  std::vector<int16_t> Expected(size_t repeats = 1) const {
    std::vector<int16_t> values;
    for (size_t r = 0; r < repeats; ++r)
      for (int16_t value : input_) values.push_back(static_cast<int16_t>(value + 7));
    return values;
  }

  RunningSystem system_;
  std::vector<int16_t> input_;
};

// The log session's and the feed session's steps (handles 0 and 1); FLAGS
// carry 0x01 for sessions in the service.
std::vector<std::string> LogAndFeed(int logFlags, const std::string& logFiles, long long logMax, int feedFlags,
                                    long long feedMax = 0, int feedBlock = 0) {
  return {"open",     std::string(kBoard) + "Cp2Out", "0x10000000", "disklog",  "0",
          std::to_string(logFlags), logFiles, std::to_string(logMax), "0", "4096",
          "open",     std::string(kBoard) + "Cp2In", "0x10000000", "diskfeed", "1",
          std::to_string(feedFlags), "D:\\Feed\\in.bin", std::to_string(feedMax), std::to_string(feedBlock), "4096",
          "2"};
}

// Sessions in the service (true) or in the client program.
class DiskIoSessions : public DiskIo, public ::testing::WithParamInterface<bool> {
 protected:
  int Where() const { return GetParam() ? 0x01 : 0; }
};

// Mirror logging with append and block transfer on 4096-byte sectors, fed from
// a file: both files hold exactly the values sent, after what they held.
// Status, count, peek and the file list answer while the sessions run.
TEST_P(DiskIoSessions, AFileFedThroughTheBoardIsLoggedAppendedToMirrorFiles) {
  const std::vector<int16_t> before{1, 2, 3};  // 6 bytes: the append starts inside a sector
  Write(Data("Log") / "out.bin", before);
  Write(Data("Log") / "mirror.bin", before);
  const long long bytes = kValues * 2;
  std::vector<std::string> steps =
      LogAndFeed(0x38 | Where(), "D:\\Log\\out.bin;D:\\Log\\mirror.bin", bytes, Where());
  steps.insert(steps.end(), {"diskwait", "0", "-1", Ms(), "diskcount", "0", "-1", "diskpeek", "0", "0", "4", "4", "0",
                             "1000", "diskwait", "1", "0", Ms(), "query", "0", "28", "300", "1",
                             "ZavDiskIoShare [type=log]", "query", "1", "28", "300", "1", "ZavDiskIoShare [type=log]",
                             "close", "0", "close", "1"});
  const std::string output = Client(steps);
  EXPECT_NE(output.find("disklog -> 1"), std::string::npos) << output;
  EXPECT_NE(output.find("diskfeed -> 1"), std::string::npos) << output;
  EXPECT_NE(output.find("diskwait -> 0"), std::string::npos) << output;
  EXPECT_NE(output.find("diskcount -> " + std::to_string(bytes) + "\n"), std::string::npos) << output;
  // The first two logged values, little-endian.
  std::string first;
  for (int16_t value : {Expected()[0], Expected()[1]}) {
    char part[8];
    std::snprintf(part, sizeof part, "%02x%02x", value & 0xFF, (value >> 8) & 0xFF);
    first += part;
  }
  EXPECT_NE(output.find("diskpeek 0 4 " + first + " -> 1"), std::string::npos) << output;
  // A feeding session is asked for logging files.
  EXPECT_NE(output.find("query ZavDiskIoShare [type=log] -> 1"), std::string::npos) << output;
  EXPECT_NE(output.find("query ZavDiskIoShare [type=log] -> 0 0xE2000104"), std::string::npos) << output;
  std::vector<int16_t> want = before;
  for (int16_t value : Expected()) want.push_back(value);
  EXPECT_EQ(Read(Data("Log") / "out.bin"), want);
  EXPECT_EQ(Read(Data("Log") / "mirror.bin"), want);
}

// Without the service's disk I/O key a session in the service says which key is missing.
TEST_F(DiskIo, AMissingDiskIoKeyIsNamed) {
  ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Veltrane Laboratories\\Trovix\\Server\\DiskLog"),
            ERROR_SUCCESS);
  const std::string output = Client({"open", std::string(kBoard) + "Cp2Out", "0x10000000", "disklog", "0", "1",
                                     "D:\\Log\\out.bin", "0", "0", "4096"});
  EXPECT_NE(output.find("disklog -> 0 0xE2000401 Error from server '\\\\.': Could not find the disk I/O registry key "
                        "'Software\\Veltrane Laboratories\\Trovix\\Server\\DiskLog' - Likely Trovix is not "
                        "installed properly."),
            std::string::npos)
      << output;
}

// Repeat mode feeds the file again and again; the maximum counts end both
// sessions exactly (1000 bytes: part of the first round), the feed's buffers
// of 1001 bytes splitting values that go out whole.
TEST_P(DiskIoSessions, RepeatedFeedingAndMaximumCountsEndExactly) {
  const long long bytes = kValues * 2;
  // The exact three rounds first: the shorter log leaves values in the board's pipe.
  for (const long long logMax : {3 * bytes, 1000LL}) {
    std::vector<std::string> steps =
        LogAndFeed(Where(), "D:\\Log\\repeat.bin", logMax, 0x08 | Where(), 3 * bytes, 1001);
    steps.insert(steps.end(), {"diskwait", "0", "-1", Ms(), "diskcount", "0", "-1", "close", "0", "close", "1"});
    const std::string output = Client(steps);
    EXPECT_NE(output.find("diskwait -> 0"), std::string::npos) << output;
    EXPECT_NE(output.find("diskcount -> " + std::to_string(logMax) + "\n"), std::string::npos) << output;
    std::vector<int16_t> want = Expected(3);
    want.resize(static_cast<size_t>(logMax / 2));
    EXPECT_EQ(Read(Logged("repeat.bin")), want) << logMax;
  }
}

// The board's native source feeds "Cp4Out" as a converter would, through the
// transfer areas in rounds of up to 1 MiB: a client read and then logging
// sessions in the service (block transfer) and in the client (buffered) each
// get a whole, ordered run of its counting pattern, the read from its start.
TEST_F(DiskIo, ABoardSourceArrivesWholeAndInOrderThroughAReadAndLogging) {
  constexpr long long kRead = 3 * 1048576 + 5, kLogged = 5 * 1048576 + 3;
  const std::string pipe = std::string(kBoard) + "Cp4Out";
  const std::string read = (system_.root() / "read.bin").string();
  const std::string output = Client(
      {"pipe+", pipe + " [type=byte maxsize=1048576]", "open", "\\\\.\\Zav0", "0x20000000", "query", "0", "28", "4",
       "3", "ZavlPipeSource_sys Cp4Out", "open", pipe, "0x80000000", "getfile", "1", std::to_string(kRead), read, Ms(),
       "close", "1", "open", pipe, "0x10000000", "disklog", "2", "0x21", "D:\\Log\\service.bin",
       std::to_string(kLogged), "4096", "262144", "diskwait", "2", "-1", Ms(), "close", "2", "open", pipe,
       "0x10000000", "disklog", "3", "0", "D:\\Log\\client.bin", std::to_string(kLogged), "4096", "262144",
       "diskwait", "3", "-1", Ms(), "close", "3"});
  EXPECT_NE(output.find("query ZavlPipeSource_sys Cp4Out -> 1"), std::string::npos) << output;
  EXPECT_NE(output.find("getfile -> " + std::to_string(kRead)), std::string::npos) << output;
  auto counting = [](const std::filesystem::path& file, long long size, int first) -> ::testing::AssertionResult {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (static_cast<long long>(bytes.size()) != size)
      return ::testing::AssertionFailure() << file << ": " << bytes.size() << " bytes";
    if (first >= 0 && bytes[0] != first) return ::testing::AssertionFailure() << file << " starts at " << int{bytes[0]};
    for (size_t i = 1; i < bytes.size(); ++i)
      if (bytes[i] != static_cast<uint8_t>(bytes[i - 1] + 1))
        return ::testing::AssertionFailure() << file << ": byte " << i << " is " << int{bytes[i]} << " after "
                                             << int{bytes[i - 1]};
    return ::testing::AssertionSuccess();
  };
  EXPECT_TRUE(counting(read, kRead, 0));
  EXPECT_TRUE(counting(Logged("service.bin"), kLogged, -1));
  EXPECT_TRUE(counting(Logged("client.bin"), kLogged, -1));
}

INSTANTIATE_TEST_SUITE_P(ServiceAndClient, DiskIoSessions, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Service" : "Client"; });

// Logged so far: a whole number of values that run on in the repeated stream
// from some place in it. With `restart`, a run from the stream's start may
// follow: the earlier session's feed stopped anywhere and values of it were
// still in the board's pipes.
::testing::AssertionResult ExactRun(const std::vector<int16_t>& got, const std::vector<int16_t>& round,
                                    bool restart = false) {
  if (got.empty()) return ::testing::AssertionFailure() << "nothing logged";
  auto runLength = [&](size_t from, size_t start) {
    size_t i = from;
    while (i < got.size() && got[i] == round[(start + i - from) % round.size()]) ++i;
    return i - from;
  };
  size_t best = 0, bestStart = 0;
  for (size_t start = 0; start < round.size(); ++start) {
    const size_t run = runLength(0, start);
    if (run == got.size()) return ::testing::AssertionSuccess() << got.size() << " values";
    if (run > best) {
      best = run;
      bestStart = start;
    }
  }
  // The stream repeats itself inside a round (the values have a period of 16384),
  // so the longest run can reach into the restarted stream: the restart may lie
  // anywhere in it, not only where it breaks.
  if (restart)
    for (size_t split = 1; split <= best && split < got.size(); ++split)
      if (got[split] == round[0] && runLength(split, 0) == got.size() - split)
        return ::testing::AssertionSuccess() << split << " values, then " << got.size() - split << " from the start";
  // Where the longest leading run breaks, and what follows, to tell a lost piece from a shifted one.
  auto failure = ::testing::AssertionFailure() << got.size() << " values, not a run of the stream: the first "
                                               << best << " run from value " << bestStart << ", then";
  for (size_t i = best; i < got.size() && i < best + 4; ++i) failure << " " << got[i];
  return failure;
}

// A log that restarts where the earlier stream broke off at value 16384 is
// one run and then one from the start; the same values without the restart
// allowed, or with a piece lost after the restart, are not.
TEST(ExactRunCheck, RestartWhereTheStreamRepeatsItselfIsFoundAndGapsStillFail) {
  std::vector<int16_t> round;
  for (int i = 0; i < kValues; ++i) round.push_back(static_cast<int16_t>(InputValue(i) + 7));
  std::vector<int16_t> got;
  for (int i = 13248; i < 16384 + kValues; ++i) got.push_back(round[i % kValues]);
  for (int i = 0; i < 4096; ++i) got.push_back(round[i]);
  EXPECT_TRUE(ExactRun(got, round, true));
  EXPECT_FALSE(ExactRun(got, round));
  got.erase(got.end() - 1000, got.end() - 900);
  EXPECT_FALSE(ExactRun(got, round, true));
}

// A client killed while its sessions in the service run has them ended by the
// rundown: their pipes open again and the log file holds exactly what came.
// Then a service stop with sessions running ends them the same way.
TEST_F(DiskIo, RundownAndServiceStopEndSessionsWithExactFiles) {
  std::vector<std::string> steps = LogAndFeed(0x01, "D:\\Log\\killed.bin", 0, 0x09);
  steps.push_back("hold");
  auto client = std::make_unique<ChildProcess>((BinDir() / "zav_client").string(), steps);
  ASSERT_TRUE(client->WaitForOutput("holding", WaitLimit())) << client->Output();
  ASSERT_NE(client->Output().find("diskfeed -> 1"), std::string::npos) << client->Output();
  std::filesystem::path file;
  ASSERT_TRUE(WaitUntil([&] {
    file = Logged("killed.bin");
    return std::filesystem::exists(file) && std::filesystem::file_size(file) > 100000;
  }));
  client->Kill();
  // Both pipes are free again once the sessions' own handles are closed.
  ASSERT_TRUE(WaitUntil([&] {
    const std::string output = Client({"open", std::string(kBoard) + "Cp2Out", "0x80000000", "open",
                                       std::string(kBoard) + "Cp2In", "0x40000000"});
    return output.find("Cp2Out -> 0") != std::string::npos && output.find("Cp2In -> 1") != std::string::npos;
  }));
  const auto size = std::filesystem::file_size(file);
  EXPECT_TRUE(ExactRun(Read(file), Expected()));
  EXPECT_EQ(std::filesystem::file_size(file), size);

  steps = LogAndFeed(0x01, "D:\\Log\\stopped.bin", 0, 0x09);
  steps.push_back("hold");
  client = std::make_unique<ChildProcess>((BinDir() / "zav_client").string(), steps);
  ASSERT_TRUE(client->WaitForOutput("holding", WaitLimit())) << client->Output();
  ASSERT_TRUE(WaitUntil([&] {
    const auto stopped = Logged("stopped.bin");
    return std::filesystem::exists(stopped) && std::filesystem::file_size(stopped) > 100000;
  }));
  ASSERT_TRUE(system_.StopService()) << system_.DaemonOutput();
  EXPECT_TRUE(ExactRun(Read(Logged("stopped.bin")), Expected(), true));
  client->Kill();
}

struct BadDrive {
  const char* file;
  uint64_t capacity, writeErrorAfter;
  const char* why;  // in the drive's text
};

// Each drive in a system of its own: what a session leaves in the board's pipe
// when it aborts is no other session's start.
class DiskIoBadDrive : public DiskIo, public ::testing::WithParamInterface<BadDrive> {};

// The text a client step shows after MARK, up to its closing bracket.
std::string Shown(const std::string& output, const std::string& mark) {
  const size_t at = output.find(mark);
  if (at == std::string::npos) return "(none)";
  const size_t from = at + mark.size();
  return output.substr(from, output.find(']', from) - from);
}

// A client program's own session on a drive that fills or fails: the session
// aborts with the drive's text (0xE2000356), its file reports a file error
// (0xE2000357), and the file holds exactly the values written before.
TEST_P(DiskIoBadDrive, AClientSessionReportsTheFileError) {
  const BadDrive& c = GetParam();
  trovix::platform::DriveLimits limits;
  limits.sectorSize = trovix::e2e::kTaddDriveSector;
  limits.capacity = c.capacity;
  limits.writeErrorAfter = c.writeErrorAfter;
  ASSERT_TRUE(trovix::platform::DriveLimitsSet('d', limits));
  std::vector<std::string> steps = LogAndFeed(0, std::string("D:\\Log\\") + c.file, 0, 0);
  steps.insert(steps.end(), {"diskwait", "0", "-1", Ms(), "text", "300", "diskwait", "0", "0", Ms(), "text", "300",
                             "close", "1", "close", "0"});
  const std::string output = Client(steps);
  EXPECT_NE(output.find("disklog -> 1"), std::string::npos) << output;
  // The session aborts for its file, with the drive's text; the file reports it too.
  const std::string aborted = Shown(output, "diskwait -> 2\ntext [The disk I/O has been aborted - ");
  const std::string failed = Shown(output, "diskwait -> 3\ntext [Disk I/O file error: ");
  EXPECT_NE(failed.find(c.why), std::string::npos) << output;
  EXPECT_EQ(aborted, failed) << output;
  const std::vector<int16_t> logged = Read(Logged(c.file));
  EXPECT_GT(logged.size(), 0u);
  EXPECT_LT(logged.size(), static_cast<size_t>(kValues));
  const std::vector<int16_t> want = Expected();
  if (logged.size() <= want.size()) {
    const auto differ = std::mismatch(logged.begin(), logged.end(), want.begin()).first - logged.begin();
    EXPECT_EQ(differ, static_cast<std::ptrdiff_t>(logged.size())) << "of " << logged.size() << " values; " << output;
  }
}

INSTANTIATE_TEST_SUITE_P(Drives, DiskIoBadDrive,
                         ::testing::Values(BadDrive{"full.bin", kValues * 2 + 16384, 0, "space"},
                                           BadDrive{"failing.bin", 0, 16384, "cannot write"}),
                         [](const auto& info) { return info.index == 0 ? "Full" : "Failing"; });

// A peek of a service session waiting for data that never comes ends when its
// client is killed: the handle is run down and the pipe opens again.
TEST_F(DiskIo, AClientKilledInAWaitingPeekIsRunDown) {
  ChildProcess client((BinDir() / "zav_client").string(),
                      {"open", std::string(kBoard) + "Cp2Out", "0x10000000", "disklog", "0", "1", "D:\\Log\\peek.bin",
                       "0", "0", "4096", "diskpeek", "0", "0", "4", "4", "0", "0"});
  ASSERT_TRUE(client.WaitForOutput("disklog -> 1", WaitLimit())) << client.Output();
  // The peek has reached the service once the client sleeps on its answer.
  ASSERT_TRUE(WaitsOnAnAnswer(client.pid())) << "the client never waited on an answer: " << client.Output();
  ASSERT_EQ(client.Output().find("diskpeek"), std::string::npos) << client.Output();
  client.Kill();
  std::string output;
  EXPECT_TRUE(WaitUntil([&] {
    output = Client({"open", std::string(kBoard) + "Cp2Out", "0x80000000"});
    return output.find("Cp2Out -> 0") != std::string::npos;
  })) << output << client.Output();
}

}  // namespace
