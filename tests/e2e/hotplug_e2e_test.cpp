// Boards that leave under load: a second board plugged and pulled out while
// clients stream through the first, on the first board's interrupt line and on
// a line of its own, and a board whose processor dies.
#include "running_system.h"

#include <platform/eventlog.h>
#include <platform/services.h>

#include <gtest/gtest.h>
#include <testsupport/slowdown.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using trovix::e2e::RunningSystem;
using trovix::e2e::WaitLimit;
using trovix::e2e::WaitUntil;
using trovix::test::BinDir;
using trovix::test::ChildProcess;

constexpr const char* kServerKey = "Software\\Veltrane Laboratories\\Trovix\\Server";
constexpr const char* kKernelKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Kernel";

class Hotplug : public ::testing::Test {
 protected:
  Hotplug() : system_(false) {}

  void SetUp() override {
    ASSERT_TRUE(system_.ok()) << system_.error();
    std::filesystem::create_directories(system_.root() / "drive_c" / "Zavl");
    ASSERT_TRUE(RunningSystem::SetText(kKernelKey, "DefaultPath", "ZAVL3000"));
    ASSERT_TRUE(RunningSystem::SetText((std::string(kKernelKey) + "\\ZAVL3000").c_str(), "DefaultPath", "C:\\Zavl"));
    const auto room = static_cast<DWORD>(std::max<uint64_t>(1, trovix::test::Slowdown() / 2));
    ASSERT_TRUE(RunningSystem::SetNumber(kServerKey, "TimeoutValueMs", 5000 * room));
    ASSERT_TRUE(RunningSystem::SetNumber(kServerKey, "InfoTimeoutValueMs", 8000 * room));
    ChildProcess image((BinDir() / "zavimage").string(),
                       {(system_.root() / "drive_c" / "Zavl" / "ZAVL3000.BIN").string(), "--library",
                        (BinDir() / "zavl@0300@0100.zlm").string(), "--model", "ZAV3000/2"});
    ASSERT_EQ(image.Wait(WaitLimit()), 0) << image.Output();
  }

  std::string Plug(uint32_t serial, int bus, int device, int irq) {
    const std::string eeprom = (system_.root() / ("eeprom" + std::to_string(serial) + ".bin")).string();
    ChildProcess maker((BinDir() / "zaveeprom").string(),
                       {eeprom, "--serial", std::to_string(serial), "--model", "ZAV3000/2"});
    EXPECT_EQ(maker.Wait(WaitLimit()), 0) << maker.Output();
    std::string id = system_.Plug("pci bus=" + std::to_string(bus) + " device=" + std::to_string(device) +
                                  " irq=" + std::to_string(irq) + " eeprom=" + eeprom);
    EXPECT_FALSE(id.empty()) << system_.error();
    return id;
  }

  std::string RunClient(const std::vector<std::string>& steps) {
    ChildProcess client((BinDir() / "zav_client").string(), steps);
    EXPECT_TRUE(client.Wait(WaitLimit()).has_value()) << client.Output();
    return client.Output();
  }

  bool Opens(const std::string& name) {
    return RunClient({"openwait", "\\\\.\\" + name, "0x20000000", std::to_string(WaitLimit().count())})
               .find(" -> 0\n") != std::string::npos;
  }

  std::string Events() {
    ChildProcess viewer((BinDir() / "trovixevents").string(), {});
    viewer.Wait(WaitLimit());
    return viewer.Output();
  }

  std::string List() {
    ChildProcess list((BinDir() / "simboard").string(), {"list"});
    list.Wait(WaitLimit());
    return list.Output();
  }

  // Zav0 with ZTEST3 loaded and TADD adding 7 from Cp2In to Cp2Out.
  void StreamingBoard() {
    const std::string board = "\\\\.\\Zav0\\";
    std::string out = RunClient({"pipe+", board + "Cp2In [type=word maxsize=1024]", "pipe+",
                                 board + "Cp2Out [type=word maxsize=1024]", "open", "\\\\.\\Zav0", "0x40000000",
                                 "configdata", "0", (BinDir() / "ZTEST3@0104@0100.zlm").string(),
                                 "ZavlModuleInstall_sys ZTEST3", "close", "0", "open", board + "$SysIn", "0x40000000",
                                 "writeline", "1", "TADD Cp2In, 7, Cp2Out", "close", "1"});
    ASSERT_EQ(out.find("pipe+ -> 0"), std::string::npos) << out;
    ASSERT_NE(out.find("configdata ZavlModuleInstall_sys ZTEST3 -> 1"), std::string::npos) << out << Events();
  }

  // A client that streams values through TADD and checks every one.
  std::unique_ptr<ChildProcess> Stream(int values) {
    const std::string pair = "\\\\.\\Zav0\\Cp2";
    return std::make_unique<ChildProcess>(
        (BinDir() / "zav_client").string(),
        std::vector<std::string>{"open", pair + "Out", "0x80000000", "open", pair + "In", "0x40000000", "seqstream",
                                 "1", "0", std::to_string(values), "7", std::to_string(WaitLimit().count())});
  }

  static bool StreamDone(ChildProcess& stream, int values, std::string* why) {
    auto status = stream.Wait(WaitLimit() * 2);
    if (status == 0 && stream.Output().find("seqstream -> " + std::to_string(values) + "\n") != std::string::npos)
      return true;
    *why = stream.Output();
    return false;
  }

  RunningSystem system_;
};

// The second board shares the first one's bus and interrupt level, or has a
// line of its own. Each round plugs it, waits until it serves (a reader holds
// its console pipe in every other round) and pulls it out, while the first
// board streams. The service survives every round, and a board plugged after
// the last round is served and leaves in order.
class HotplugSoak : public Hotplug, public ::testing::WithParamInterface<bool> {};

TEST_P(HotplugSoak, SecondBoardPulledOutRepeatedlyWhileTheFirstStreams) {
  const bool shared = GetParam();
  Plug(4711, 3, 1, 11);
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  ASSERT_NO_FATAL_FAILURE(StreamingBoard());
  const DWORD service = system_.ServiceProcessId();
  ASSERT_NE(service, 0u);

  constexpr int kValues = 20000;
  auto stream = Stream(kValues);
  const int rounds = 8;
  // Bounded whatever the slowdown: a sanitizer's run does fewer rounds.
  const auto soakEnd =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::min<uint64_t>(75, 20 * trovix::test::Slowdown()));
  int round = 0;
  for (; round < rounds && std::chrono::steady_clock::now() < soakEnd; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string id = shared ? Plug(4712, 3, 2, 11) : Plug(4712, 4, 1, 10);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(Opens("Zav1")) << system_.DaemonOutput() << Events();
    std::unique_ptr<ChildProcess> holder;
    if (round % 2) {
      holder = std::make_unique<ChildProcess>(
          (BinDir() / "zav_client").string(),
          std::vector<std::string>{"open", "\\\\.\\Zav1\\$SysOut", "0x80000000", "readwait", "0", "1", "64", "0"});
      ASSERT_TRUE(holder->WaitForOutput("open \\\\.\\Zav1\\$SysOut -> 0", WaitLimit())) << holder->Output();
    }
    ASSERT_TRUE(system_.Unplug(id, true)) << system_.DaemonOutput();
    if (holder) {
      EXPECT_TRUE(holder->Wait(WaitLimit()).has_value()) << holder->Output();
      EXPECT_NE(holder->Output().find("readwait  -> -1 0xE2000031"), std::string::npos) << holder->Output();
    }
    ASSERT_EQ(system_.ServiceProcessId(), service) << system_.DaemonOutput() << Events();
    if (!stream->Running()) {
      std::string why;
      ASSERT_TRUE(StreamDone(*stream, kValues, &why)) << why << Events();
      stream = Stream(kValues);
    }
  }
  EXPECT_GE(round, 3);
  std::string why;
  EXPECT_TRUE(StreamDone(*stream, kValues, &why)) << why << Events();

  // Discovery still takes arrivals: the board comes back, and an orderly
  // unplug lets it go.
  const std::string id = shared ? Plug(4712, 3, 2, 11) : Plug(4712, 4, 1, 10);
  ASSERT_TRUE(Opens("Zav1")) << system_.DaemonOutput() << Events();
  EXPECT_TRUE(system_.Unplug(id, false)) << system_.error();
  EXPECT_EQ(system_.ServiceProcessId(), service);
}

// Two readers drain pipes the board feeds on its own while a second board on
// the first one's bus and interrupt line is plugged, served and pulled out,
// again and again. A board plugged on another bus at the same interrupt level
// afterwards shares the line with the streaming board but not its interrupt
// record: it is served within seconds, and the readers stream on.
TEST_F(Hotplug, BoardPluggedAfterSurpriseRemovalsUnderStreamingReadersIsServed) {
  Plug(4711, 3, 1, 11);
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  const std::string board = "\\\\.\\Zav0\\";
  std::string out = RunClient({"pipe+", board + "Cp4Out [type=byte maxsize=1048576]", "pipe+",
                               board + "Cp5Out [type=byte maxsize=1048576]", "open", "\\\\.\\Zav0", "0x20000000",
                               "query", "0", "28", "4", "3", "ZavlPipeSource_sys Cp4Out", "query", "0", "28", "4", "3",
                               "ZavlPipeSource_sys Cp5Out"});
  ASSERT_NE(out.find("ZavlPipeSource_sys Cp4Out -> 1"), std::string::npos) << out;
  ASSERT_NE(out.find("ZavlPipeSource_sys Cp5Out -> 1"), std::string::npos) << out;
  const std::string stop = (system_.root() / "stop").string();
  const std::string readTimeout = std::to_string(10000 * std::max<uint64_t>(1, trovix::test::Slowdown()));
  std::vector<std::unique_ptr<ChildProcess>> readers;
  for (const char* pipe : {"Cp4Out", "Cp5Out"}) {
    readers.push_back(std::make_unique<ChildProcess>(
        (BinDir() / "zav_client").string(),
        std::vector<std::string>{"open", board + pipe, "0x80000000", "drain", "0", stop, readTimeout}));
    ASSERT_TRUE(readers.back()->WaitForOutput("draining", WaitLimit())) << readers.back()->Output();
  }

  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string id = Plug(4712, 3, 2, 11);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(Opens("Zav1")) << system_.DaemonOutput() << Events();
    ASSERT_TRUE(system_.Unplug(id, true)) << system_.DaemonOutput();
  }

  // Served within seconds, not after the wait limit of a stuck start.
  const auto served = std::chrono::milliseconds(5000 * std::max<uint64_t>(1, trovix::test::Slowdown()));
  Plug(4712, 4, 1, 11);
  const std::string open =
      RunClient({"openwait", "\\\\.\\Zav1", "0x20000000", std::to_string(served.count())});
  ASSERT_NE(open.find(" -> 0\n"), std::string::npos) << open << system_.DaemonOutput() << Events();
  // Its console answers each line at once while the first board streams on.
  constexpr int kLines = 20;
  std::vector<std::string> echo{"open", "\\\\.\\Zav1\\$SysOut", "0x80000000", "open", "\\\\.\\Zav1\\$SysIn",
                                "0x40000000"};
  for (int line = 0; line < kLines; ++line)
    echo.insert(echo.end(), {"writeline", "1", ";x", "readwait", "0", "4", "4096", std::to_string(served.count())});
  const std::string echoed = RunClient(echo);
  size_t answers = 0;
  for (size_t at = echoed.find("readwait ;x|| -> 4"); at != std::string::npos;
       at = echoed.find("readwait ;x|| -> 4", at + 1))
    ++answers;
  EXPECT_EQ(answers, static_cast<size_t>(kLines)) << echoed << Events();

  std::ofstream(stop) << "stop\n";
  for (auto& reader : readers) {
    EXPECT_EQ(reader->Wait(WaitLimit()), 0) << reader->Output();
    EXPECT_EQ(reader->Output().find("drain -> -1"), std::string::npos) << reader->Output();
    EXPECT_EQ(reader->Output().find("timed out"), std::string::npos) << reader->Output();
  }
}

// The board's processor is killed: the board answers no more and its line
// stays low. The next reader that waits in vain gets the pipe's error, a query
// fails as not responding without waiting out its time, the event log says so
// and the board's listing shows it failed.
TEST_F(Hotplug, BoardWhoseProcessorDiesIsMarkedNotResponding) {
  const std::string id = Plug(4711, 3, 1, 11);
  ASSERT_TRUE(system_.StartService()) << system_.error();
  ASSERT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  const std::string listing = List();
  const size_t at = listing.find(" board=");
  ASSERT_NE(at, std::string::npos) << listing;
  const pid_t board = static_cast<pid_t>(std::stol(listing.substr(at + 7)));
  ASSERT_GT(board, 0) << listing;
  ASSERT_NE(listing.find("\tstarted\t"), std::string::npos) << listing;

  ChildProcess reader((BinDir() / "zav_client").string(),
                      {"open", "\\\\.\\Zav0\\$SysOut", "0x80000000", "waitfile", (system_.root() / "killed").string(),
                       "readwait", "0", "1", "64", "300", "readwait", "0", "1", "64", "300"});
  ASSERT_TRUE(reader.WaitForOutput("open \\\\.\\Zav0\\$SysOut -> 0", WaitLimit())) << reader.Output();
  ASSERT_EQ(::kill(board, SIGKILL), 0);
  EXPECT_TRUE(WaitUntil([&] { return List().find("\tfailed\t") != std::string::npos; })) << List();
  std::ofstream(system_.root() / "killed") << "go\n";
  ASSERT_EQ(reader.Wait(WaitLimit()), 0) << reader.Output();
  EXPECT_NE(reader.Output().find("readwait  -> -1 0xE2000031"), std::string::npos) << reader.Output();
  EXPECT_EQ(reader.Output().find("readwait  -> 0"), std::string::npos) << reader.Output();

  const std::string query = RunClient({"open", "\\\\.\\Zav0", "0x40000000", "query", "0", "28", "64", "3", "ZavlVersion"});
  EXPECT_NE(query.find("query ZavlVersion -> 0 0xE2000401"), std::string::npos) << query;
  const std::string events = Events();
  EXPECT_NE(events.find("Error TrovixService 0xE3000002"), std::string::npos) << events;  // not responding
  EXPECT_NE(events.find("| Zav0"), std::string::npos) << events;

  // Pulled out and plugged again, the board serves.
  ASSERT_TRUE(system_.Unplug(id, true)) << system_.DaemonOutput();
  Plug(4711, 3, 1, 11);
  EXPECT_TRUE(Opens("Zav0")) << system_.DaemonOutput() << Events();
  EXPECT_NE(List().find("\tstarted\t"), std::string::npos) << List();
}

INSTANTIATE_TEST_SUITE_P(SharedAndOwnInterrupt, HotplugSoak, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "shared" : "own");
                         });

}  // namespace
