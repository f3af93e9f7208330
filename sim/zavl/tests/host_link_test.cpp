// The board's host side played from the PC's end: bytes into the board pipes,
// the console's and channels' answers checked byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "board_fixture.h"
#include "channel_packets.h"
#include "zavl/command_syntax.h"
#include "zavl/host_link.h"

namespace zavl {
namespace {

using test::DataBlock;
using test::Le32;
using test::Options;
using test::Request;

HostOptions Faulted(HostFaults faults) {
  HostOptions o;
  o.faults = faults;
  return o;
}

struct Packet {
  uint32_t length = 0, id = 0;
  uint16_t status = 0, type = 0;
  std::string data;
};

class HostSide : public ::testing::Test {
 protected:
  explicit HostSide(HostOptions options = {}) : zavl_(Options()), link_(zavl_, options) {}

  // Writes into a PC-to-board pipe as the transport would, serving while it waits.
  void Put(int number, const std::string& bytes) {
    size_t done = 0;
    for (int turn = 0; turn < 100000 && done < bytes.size(); ++turn) {
      done += link_.InputPut(number, reinterpret_cast<const uint8_t*>(bytes.data()) + done, bytes.size() - done);
      link_.Serve();
    }
    ASSERT_EQ(done, bytes.size());
    link_.Serve();
  }
  std::string Take(int number) {
    std::string out(link_.OutputAvailable(number), '\0');
    link_.OutputPeek(number, reinterpret_cast<uint8_t*>(out.data()), out.size());
    link_.OutputConsume(number, out.size());
    return out;
  }
  std::string Console(const std::string& input) {
    Put(0, input);
    return Take(0);
  }

  static std::vector<Packet> Parse(const std::string& bytes) {
    std::vector<Packet> packets;
    for (size_t at = 0; at + 12 <= bytes.size();) {
      Packet p;
      std::memcpy(&p.length, bytes.data() + at, 4);
      std::memcpy(&p.id, bytes.data() + at + 4, 4);
      std::memcpy(&p.status, bytes.data() + at + 8, 2);
      std::memcpy(&p.type, bytes.data() + at + 10, 2);
      size_t size = p.length >= 3 ? p.length * 4 : 12;
      p.data = bytes.substr(at + 12, size - 12);
      packets.push_back(p);
      at += size;
    }
    return packets;
  }
  // One query on channel 127 (or a command on 126): the packets that came back.
  std::vector<Packet> Ask(const std::string& text, int channel = 127, uint32_t id = 7) {
    Put(channel, Request(id, 1, text));
    return Parse(Take(channel));
  }
  Packet AskOne(const std::string& text, int channel = 127) {
    auto packets = Ask(text, channel);
    EXPECT_EQ(packets.size(), 1u) << text;
    return packets.empty() ? Packet{} : packets[0];
  }
  // A configure command followed by its data block.
  // A configure command with data, as the server runs it: the block goes only
  // after a first reply of status 0. The replies that came back.
  std::vector<Packet> Configure(const std::string& text, const std::string& data, uint32_t id = 9) {
    Put(126, Request(id, 0x8001, text));
    std::vector<Packet> replies = Parse(Take(126));
    if (replies.size() != 1 || replies[0].status != 0) return replies;
    EXPECT_EQ(replies[0].length, 3u);
    Put(126, DataBlock(id, data));
    for (const Packet& p : Parse(Take(126))) replies.push_back(p);
    return replies;
  }
  void InstallTestModule() {
    std::ifstream in(test::kTestModule, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(image.empty());
    auto replies = Configure("ZavlModuleInstall_sys ZTEST3", image);
    ASSERT_EQ(replies.size(), 2u);
    ASSERT_EQ(replies[1].status, 0) << replies[1].data;
    EXPECT_EQ(replies[1].length, 3u);
  }

  Zavl zavl_;
  HostLink link_;
};

uint32_t Integer(const Packet& p) {
  uint32_t v = 0;
  if (p.data.size() >= 4) std::memcpy(&v, p.data.data(), 4);
  return v;
}

// ---------------------------------------------------------------- console

TEST_F(HostSide, ConsoleLinesAnswerByteForByte) {
  struct Case {
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {";*INTERLOCKED*\r", ";*INTERLOCKED*\r\n"},
      {"OPT RESTORE\r", "OPT RESTORE\r\n*** Error: OPT RESTORE: nothing saved\r\n"},
      {"D E\nNUM\r\n", "D ENUM\r\nno tasks\r\n"},  // LF dropped wherever it comes
      {"\rD ENUM\r", "\r\nD ENUM\r\nno tasks\r\n"},
      {"; a comment, D ENUM\r", "; a comment, D ENUM\r\n"},
      {"NOSUCH 1, 2\r", "NOSUCH 1, 2\r\n*** Error: unknown command NOSUCH\r\n"},
      {"OPT LOUD=ON\r", "OPT LOUD=ON\r\n*** Error: OPT: unknown option LOUD=ON\r\n"},
      {"D TASKS\r", "D TASKS\r\n*** Error: D: unknown item TASKS\r\n"},
      {"RESET\r", "RESET\r\n"},
      {"OPT SYSINECHO=OFF\rD ENUM\rOPT SYSINECHO=ON\r", "OPT SYSINECHO=OFF\r\nno tasks\r\n"},
      {"OPT PROMPT=ON\rOPT PROMPT=OFF\r", "OPT PROMPT=ON\r\n> OPT PROMPT=OFF\r\n"},
      {"D EN", ""},  // no CR yet: nothing read
      {"UM\r", "D ENUM\r\nno tasks\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Console(c.input), c.output) << c.input;
}

TEST_F(HostSide, ResetSequenceGivesTheInterlockEchoAndRestoresOptions) {
  // The server's reset: quiet frame, RESET, echo on, the interlock line, restore.
  EXPECT_EQ(Console("\rOPT SAVE,SYSINECHO=OFF,PROMPT=OFF,ERRORQ=OFF\r"),
            "\r\nOPT SAVE,SYSINECHO=OFF,PROMPT=OFF,ERRORQ=OFF\r\n");
  EXPECT_EQ(Console("RESET\r"), "");
  EXPECT_EQ(Console("OPT SYSINECHO=ON\r"), "");
  Put(0, ";*INTERLOCKED*");
  std::string echo = Console("\r");
  EXPECT_EQ(echo.size(), 16u);
  EXPECT_EQ(echo, ";*INTERLOCKED*\r\n");
  EXPECT_EQ(Console("OPT RESTORE\r"), "OPT RESTORE\r\n");  // 13 bytes, echoed before the restore
  EXPECT_EQ(Console("D ENUM\r"), "D ENUM\r\nno tasks\r\n");
}

TEST_F(HostSide, ErrorQueueHoldsErrorsInsteadOfPrinting) {
  EXPECT_EQ(Console("OPT SAVE,SYSINECHO=OFF,PROMPT=OFF,ERRORQ=ON\r"), "OPT SAVE,SYSINECHO=OFF,PROMPT=OFF,ERRORQ=ON\r\n");
  EXPECT_EQ(Console("NOSUCH\r"), "");
  ASSERT_EQ(link_.errorQueue().size(), 1u);
  EXPECT_EQ(link_.errorQueue().back(), "*** Error: unknown command NOSUCH");
  EXPECT_EQ(Console("OPT RESTORE\rNOSUCH\r"), "NOSUCH\r\n*** Error: unknown command NOSUCH\r\n");
}

// The download's console lines as the client library sends them: the bytes a
// BDOWNLOAD announces are data, line ends and command words included.
class Downloads : public HostSide {
 protected:
  static HostOptions Logged(std::vector<std::string>* log) {
    HostOptions o;
    o.log = [log](const std::string& text) { log->push_back(text); };
    return o;
  }
  Downloads() : HostSide(Logged(&log_)) {}
  std::vector<std::string> log_;
};

TEST_F(Downloads, BdownloadTakesTheAnnouncedBytesAndRefusesBadLines) {
  EXPECT_EQ(Console("\r\r\rRESET\rOPTIONS SAVE\rOPTIONS SYSINECHO=OFF\rOPTIONS PROMPT=OFF, TERMINAL=OFF\r"
                    "ERASE MYCMD\r\rOPTIONS ERRORQ=OFF\rDISPLAY ENUM\r"),
            "\r\n\r\n\r\nRESET\r\nOPTIONS SAVE\r\nOPTIONS SYSINECHO=OFF\r\nno tasks\r\n");
  std::string data(300, 'x');
  data.replace(10, 15, "\rD ENUM\r\nRESET\r");
  EXPECT_EQ(Console("BDOWNLOAD MYCMD $3E8 $12C $SYSIN\r" + data.substr(0, 100)), "");
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(Console(data.substr(100) + "DISPLAY ENUM\r"), "no tasks\r\n");
  EXPECT_EQ(log_, std::vector<std::string>{"command MYCMD downloaded, 300 bytes"});

  const char* bad[] = {
      "BDOWNLOAD MYCMD $3E8 $12C $SYSOUT", "BDOWNLOAD MYCMD $3E8 $3E9 $SYSIN", "BDOWNLOAD MYCMD $FFFF $12C $SYSIN",
      "BDOWNLOAD 1CMD $3E8 $12C $SYSIN",   "BDOWNLOAD MYCOMMAND123 $3E8 $12C $SYSIN", "BDOWNLOAD MYCMD 3E8 $12C $SYSIN",
      "BDOWNLOAD MYCMD $3E8 $0 $SYSIN",    "BDOWNLOAD MYCMD $3E8 $12C",
  };
  for (const char* line : bad) {
    const std::string arguments = std::string(line).substr(10);
    EXPECT_EQ(Console(std::string(line) + "\r"), "*** Error: BDOWNLOAD: bad arguments " + arguments + "\r\n") << line;
  }
  EXPECT_EQ(Console("OPTIONS RESTORE\rD ENUM\r"), "D ENUM\r\nno tasks\r\n");
  EXPECT_EQ(log_.size(), 1u);
}

class WrongEcho : public HostSide {
 protected:
  WrongEcho() : HostSide(Faulted({.wrongEcho = true})) {}
};

TEST_F(WrongEcho, EchoDiffersInItsFirstCharacter) {
  EXPECT_EQ(Console(";*INTERLOCKED*\r"), "#*INTERLOCKED*\r\n");
}

// ---------------------------------------------------------------- channels

TEST_F(HostSide, QueryReplyCarriesIdStatusTypeAndWholeWords) {
  Put(127, Request(0x12345678, 1, "ZavlVersion"));
  std::string reply = Take(127);
  std::string expected = Le32(4) + Le32(0x12345678) + std::string("\0\0\3\0", 4) + Le32(310);
  EXPECT_EQ(reply, expected);

  // A text answer is padded with zeros to the word.
  Put(127, Request(3, 1, "ZavlName"));
  EXPECT_EQ(Take(127), Le32(6) + Le32(3) + std::string("\0\0\1\0", 4) + std::string("ZAVL3000\0\0\0\0", 12));
}

TEST_F(HostSide, QueriesTheServerSendsAreAnswered) {
  struct Case {
    const char* text;
    uint16_t status;
    uint32_t answer;  // integer answers
  };
  const Case cases[] = {
      {"ZavlIfCheck_sys 2.00", 0, 1},
      {"ZavlConfIfCheck_sys 1.00", 0, 1},
      {"ZavlConfIfCheck_sys 2.00", 0, 1},
      {"ZavlConfIfCheck_sys 9.00", 0, 0},
      {"ZavlAutoMap_sys", 0, 1},
      {"ZavlMemTotal", 0, 16u << 20},
      {"ZavlCapability_sys", 0, 0},
      {"ZavlVersion [_MaxBufferSize=4]", 0, 310},
      {"ZavlNoSuchKey", 2, 0},
      {"ZavlVersion [colour=red]", 3, 0},
      {"ZavlVersion [_MaxBufferSize=four]", 3, 0},
      {"ZavlSymbol $SysIn [shape=round]", 3, 0},
      {"ZavlSymbol Nowhere [property=maxsize]", 4, 0},
      {"PendingResultGet", 4, 0},
  };
  for (const Case& c : cases) {
    Packet p = AskOne(c.text);
    EXPECT_EQ(p.id, 7u) << c.text;
    EXPECT_EQ(p.status, c.status) << c.text;
    if (c.status == 0) {
      EXPECT_EQ(Integer(p), c.answer) << c.text;
    }
    if (c.status == 4) {
      EXPECT_FALSE(p.data.empty()) << c.text;  // ZAVL's text
    }
  }
  // "ZavlSymbol" sizes come as a 16-byte variant with the integer at byte 8.
  Packet size = AskOne("ZavlSymbol $SysIn [property=maxsize] [_MaxBufferSize=16]");
  ASSERT_EQ(size.data.size(), 16u);
  EXPECT_EQ(size.data[0], 3);
  uint32_t value;
  std::memcpy(&value, size.data.data() + 8, 4);
  EXPECT_EQ(value, 8192u);
  EXPECT_EQ(AskOne("ZavlSymbol ZAVL [property=ifversion]").data, std::string("3.00\0\0\0\0", 8));
  // The host description is taken on the configure channel and answers no data.
  Packet host = AskOne("ZavlZavVersionSet_sys [hardware=ZAV3000/2]", 126);
  EXPECT_EQ(host.status, 0);
  EXPECT_EQ(host.length, 3u);
  EXPECT_EQ(link_.hostDescription(), "ZAV3000/2");
}

TEST_F(HostSide, OutOfStepRequestIsDroppedAndTheNextOneAnswered) {
  // A length word of 0 or beyond one packet: everything waiting is dropped.
  Put(127, Le32(0) + "junk");
  EXPECT_EQ(Take(127), "");
  Put(127, Le32(300) + Le32(1));
  EXPECT_EQ(Take(127), "");
  EXPECT_EQ(Integer(AskOne("ZavlVersion")), 310u);
}

class SmallPieces : public HostSide {
 protected:
  SmallPieces() : HostSide(Small()) {}
  static HostOptions Small() {
    HostOptions o;
    o.pieceBytes = 4;
    return o;
  }
};

TEST_F(SmallPieces, LongAnswerComesInPiecesFetchedByPendingResultGet) {
  auto first = Ask("ZavlName [_MaxBufferSize=24]", 127, 5);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].data, "ZAVL");
  EXPECT_EQ(first[0].type, 0x8001);  // text, more pending
  std::string text = first[0].data;
  for (int piece = 0; piece < 2; ++piece) {
    auto next = Ask("PendingResultGet [_MaxBufferSize=20]", 127, 5);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].id, 5u);
    text += next[0].data;
    EXPECT_EQ(next[0].type & 0x8000, piece == 0 ? 0x8000 : 0) << piece;
  }
  EXPECT_EQ(text, std::string("ZAVL3000\0\0\0\0", 12));
  EXPECT_EQ(AskOne("PendingResultGet").status, 4);
}

struct ChannelFaultCase {
  const char* name;
  HostFaults faults;
};

class ChannelFaults : public ::testing::TestWithParam<ChannelFaultCase> {};

TEST_P(ChannelFaults, ReplyStreamShowsTheFault) {
  HostOptions options;
  options.faults = GetParam().faults;
  Zavl zavl(Options());
  HostLink link(zavl, options);
  auto ask = [&](uint32_t id) {
    std::string request = Request(id, 1, "ZavlVersion");
    link.InputPut(127, reinterpret_cast<const uint8_t*>(request.data()), request.size());
    link.Serve();
    std::string out(link.OutputAvailable(127), '\0');
    link.OutputPeek(127, reinterpret_cast<uint8_t*>(out.data()), out.size());
    link.OutputConsume(127, out.size());
    return out;
  };
  std::string first = ask(40);
  std::string second = ask(41);
  const HostFaults& f = GetParam().faults;
  if (f.silentChannel) {
    EXPECT_EQ(first + second, "");
  } else if (f.busyReplies) {
    EXPECT_EQ(first, Le32(3) + Le32(40) + std::string("\1\0\0\0", 4));
    EXPECT_EQ(second, Le32(4) + Le32(41) + std::string("\0\0\3\0", 4) + Le32(310));
  } else if (f.staleIds) {
    EXPECT_EQ(first, Le32(4) + Le32(39) + std::string("\0\0\3\0", 4) + Le32(0) + Le32(4) + Le32(40) +
                         std::string("\0\0\3\0", 4) + Le32(310));
  } else if (f.badLength) {
    EXPECT_EQ(first.substr(0, 8), Le32(0) + Le32(40));
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, ChannelFaults,
                         ::testing::Values(ChannelFaultCase{"silent", {.silentChannel = true}},
                                           ChannelFaultCase{"busy", {.busyReplies = 1}},
                                           ChannelFaultCase{"stale", {.staleIds = true}},
                                           ChannelFaultCase{"badLength", {.badLength = true}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostSide, PipeCommandsCreateQueryEmptyAndDelete) {
  const std::string create = "ZavlCPCreate_sys Cp2In PC NUM=2 INPUT BINARY WORD MAXSIZE=4096";
  const std::string query = "ZavlObjectQuery_sys Cp2In [objtype=cpipe] [direction=HostToZav] [type=WORD] [maxsize=";
  EXPECT_EQ(Integer(AskOne(create, 126)), 1u);
  EXPECT_EQ(Integer(AskOne(create, 126)), 0u);  // number and name taken
  EXPECT_EQ(AskOne(query + "4096] [_MaxBufferSize=256]").data, std::string("exact\0\0\0", 8));
  EXPECT_EQ(AskOne(query + "2048]").data, std::string("partial\0", 8));
  EXPECT_EQ(AskOne("ZavlObjectQuery_sys Cp9Out [objtype=cpipe] [direction=ZavToHost] [type=WORD] [maxsize=1]").data,
            std::string("no\0\0", 4));
  EXPECT_EQ(AskOne("ZavlObjectQuery_sys Cp2In [direction=sideways]").status, 3);
  EXPECT_TRUE(link_.Exists(2, kPcToBoard));
  EXPECT_EQ(link_.BlockSize(2, kPcToBoard), 2u);
  EXPECT_EQ(link_.InputRoom(2), 8192u);

  // Emptying drops what the board holds; the query channel takes pipe commands too.
  std::string values(100, '\x01');
  link_.InputPut(2, reinterpret_cast<const uint8_t*>(values.data()), values.size());
  EXPECT_EQ(Integer(AskOne("ZavlCPEmpty_sys Cp2In")), 1u);
  EXPECT_EQ(link_.InputRoom(2), 8192u);
  EXPECT_EQ(AskOne("ZavlCPEmpty_sys Cp7In").status, 4);

  EXPECT_EQ(Integer(AskOne("ZavlCPDelete_sys Cp2In", 126)), 1u);
  EXPECT_EQ(Integer(AskOne("ZavlCPDelete_sys Cp2In", 126)), 0u);
  EXPECT_EQ(Integer(AskOne("ZavlCPDelete_sys $SysIn", 126)), 0u);
  EXPECT_FALSE(link_.Exists(2, kPcToBoard));

  struct Bad {
    const char* definition;
    uint16_t status;
  };
  const Bad bad[] = {
      {"Cp4In PC NUM=4 INPUT TEXT WORD MAXSIZE=10", 0},      // text pipes are bytes
      {"Cp4In PC NUM=4 INPUT BINARY WORD MAXSIZE=0", 3},
      {"Cp4In PC NUM=126 INPUT BINARY WORD MAXSIZE=10", 3},
      {"Cp4In PC NUM=4 SIDEWAYS BINARY WORD MAXSIZE=10", 3},
      {"Cp4In PC NUM=4 INPUT BINARY QUAD MAXSIZE=10", 3},
      {"Cp4In PC NUM=4 INPUT BINARY WORD MAXSIZE=-1", 3},
      {"Cp4In PC NUM=4 INPUT BINARY DOUBLE MAXSIZE=67108864", 0},  // 512 MiB
      {"Cp4In PC NUM=4 INPUT BINARY WORD MAXSIZE=10 BLOCKING=0", 3},
  };
  for (const Bad& b : bad) {
    Packet p = AskOne(std::string("ZavlCPCreate_sys ") + b.definition, 126);
    EXPECT_EQ(p.status, b.status) << b.definition;
    if (p.status == 0) {
      EXPECT_EQ(Integer(p), 0u) << b.definition;
    }
  }
  EXPECT_FALSE(link_.Exists(4, kPcToBoard));
}

// The free memory is what the pipes and the heap leave: a new pipe takes at least its
// capacity, a deleted one gives it back.
TEST_F(HostSide, FreeMemoryFollowsThePipes) {
  const uint32_t before = Integer(AskOne("ZavlMemFree"));
  EXPECT_LT(before, 16u << 20);  // the board's own stack and the system pipes
  ASSERT_EQ(Integer(AskOne("ZavlCPCreate_sys Cp3Out PC NUM=3 OUTPUT BINARY LONG MAXSIZE=65536", 126)), 1u);
  EXPECT_LE(Integer(AskOne("ZavlMemFree")), before - 65536u * 4);
  ASSERT_EQ(Integer(AskOne("ZavlCPDelete_sys Cp3Out", 126)), 1u);
  EXPECT_EQ(Integer(AskOne("ZavlMemFree")), before);
}

class PartialPipes : public HostSide {
 protected:
  PartialPipes() : HostSide(Faulted({.partial = true})) {}
};

TEST_F(PartialPipes, ExistingPipeAnswersPartial) {
  EXPECT_EQ(Integer(AskOne("ZavlCPCreate_sys Cp3Out PC NUM=3 OUTPUT BINARY LONG MAXSIZE=64", 126)), 1u);
  EXPECT_EQ(AskOne("ZavlObjectQuery_sys Cp3Out [objtype=cpipe] [direction=ZavToHost] [type=LONG] [maxsize=64]").data,
            std::string("partial\0", 8));
}

TEST_F(HostSide, InstalledModuleRunsCommandLinesOverBoardPipes) {
  ASSERT_NO_FATAL_FAILURE(InstallTestModule());
  EXPECT_EQ(Configure("ZavlModuleInstall_sys ZTEST3", "MZ").back().status, 4);  // the loaded one stays
  EXPECT_EQ(Configure("ZavlModuleInstall_sys Broken", "not a module").back().status, 4);
  // A known key takes the block whether it uses it or not, and answers after it; an unknown
  // key refuses the block at the first reply.
  auto answered = Configure("ZavlVersion", "data");
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[1].status, 0);
  EXPECT_EQ(Integer(answered[1]), 310u);
  auto refused = Configure("ZavlNoSuchKey", "data");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status, 2);
  EXPECT_EQ(AskOne("ZavlModuleEnum [0]").data, std::string("ZTEST3\0\0", 8));
  EXPECT_EQ(AskOne("ZavlModuleEnum 0").data, std::string("ZTEST3\0\0", 8));
  EXPECT_EQ(AskOne("ZavlObjectQuery_sys ZTEST3 [objtype=module]").data, std::string("exact\0\0\0", 8));
  EXPECT_EQ(AskOne("ZavlObjectQuery_sys ZTEST3 [objtype=module] [timestamp=1]").data, std::string("partial\0", 8));
  EXPECT_EQ(AskOne("ZavlObjectQuery_sys ZTEST3 [objtype=cpipe]").data, std::string("conflict\0\0\0\0", 12));

  ASSERT_EQ(Integer(AskOne("ZavlCPCreate_sys Cp2In PC NUM=2 INPUT BINARY WORD MAXSIZE=256", 126)), 1u);
  ASSERT_EQ(Integer(AskOne("ZavlCPCreate_sys Cp3Out PC NUM=3 OUTPUT BINARY WORD MAXSIZE=256", 126)), 1u);
  ASSERT_EQ(Integer(AskOne("ZavlCPCreate_sys Cp4Out PC NUM=4 OUTPUT BINARY FLOAT MAXSIZE=256", 126)), 1u);
  ASSERT_EQ(Integer(AskOne("ZavlCPCreate_sys Cp5In PC NUM=5 INPUT TEXT BYTE MAXSIZE=256", 126)), 1u);

  // Lines that do not fit the syntax start nothing.
  struct Bad {
    const char* line;
    const char* error;
  };
  const Bad bad[] = {
      {"TADD Cp3Out, 5, Cp2In\r", "TADD: pipe Cp3Out is not read by the board"},
      {"TADD Cp2In, 70000, Cp3Out\r", "TADD: 70000 does not fit offset"},
      {"TADD Cp2In, 5\r", "TADD: the arguments do not fit the command's syntax"},
      {"TADD Cp2In, 5, Cp4Out\r", "TADD: pipe Cp4Out has the wrong type for dest"},
      {"TADD Cp5In, 5, Cp3Out\r", "TADD: pipe Cp5In cannot be used by commands"},
      {"TADD Cp9In, 5, Cp3Out\r", "TADD: no pipe Cp9In"},
      {"TADD Cp2In, \"5, Cp3Out\r", "TADD: string without its closing quote"},
  };
  Console("OPT SYSINECHO=OFF\r");
  for (const Bad& b : bad) EXPECT_EQ(Console(b.line), std::string("*** Error: ") + b.error + "\r\n") << b.line;
  EXPECT_EQ(Console("D ENUM\r"), "no tasks\r\n");

  EXPECT_EQ(Console("tadd Cp2In 5 Cp3Out ; add five\r"), "");
  EXPECT_EQ(Console("D ENUM\r"), "task 1 TADD\r\n");
  // The PC keeps writing while nobody reads the output: the board's pipes fill,
  // the input stops taking, and nothing is lost once the output drains.
  std::vector<int16_t> sent, received;
  for (int i = 0; i < 5000; ++i) sent.push_back(static_cast<int16_t>(i * 7 - 12000));
  size_t offered = 0;
  bool backPressure = false;
  for (int turn = 0; turn < 20000 && received.size() < sent.size(); ++turn) {
    offered += link_.InputPut(2, reinterpret_cast<const uint8_t*>(sent.data()) + offered, sent.size() * 2 - offered);
    link_.Serve();
    if (turn < 20) {
      backPressure |= link_.InputRoom(2) == 0;
      continue;  // nobody reads yet
    }
    size_t n = link_.OutputAvailable(3) / 2;
    std::vector<int16_t> chunk(n);
    link_.OutputPeek(3, reinterpret_cast<uint8_t*>(chunk.data()), n * 2);
    link_.OutputConsume(3, n * 2);
    received.insert(received.end(), chunk.begin(), chunk.end());
  }
  EXPECT_TRUE(backPressure);
  ASSERT_EQ(received.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(received[i], sent[i] + 5) << i;

  // A pipe a task uses is not deleted; RESET ends the task and keeps the pipes.
  EXPECT_EQ(Integer(AskOne("ZavlCPDelete_sys Cp2In", 126)), 0u);
  EXPECT_EQ(Console("RESET\rD ENUM\r"), "no tasks\r\n");
  EXPECT_TRUE(link_.Exists(2, kPcToBoard));
  EXPECT_EQ(Integer(AskOne("ZavlCPDelete_sys Cp2In", 126)), 1u);
}

// ---------------------------------------------------------------- event logs

// A text list's elements, each without its time stamp when asked.
std::vector<std::string> Elements(const Packet& p, bool stamped) {
  std::vector<std::string> list;
  for (size_t at = 0; at < p.data.size() && p.data[at] != '\0';) {
    std::string element = p.data.substr(at, p.data.find('\0', at) - at);
    at += element.size() + 1;
    if (stamped) {
      EXPECT_EQ(element[0], '[') << element;
      element.erase(0, element.find("] ") + 2);
    }
    list.push_back(element);
  }
  return list;
}

TEST_F(HostSide, EventLogsRecordWhatTheBoardWasAskedToDo) {
  ASSERT_NO_FATAL_FAILURE(InstallTestModule());
  ASSERT_EQ(Integer(AskOne("ZavlCPCreate_sys Cp2In PC NUM=2 INPUT BINARY WORD MAXSIZE=256", 126)), 1u);
  ASSERT_EQ(Integer(AskOne("ZavlCPCreate_sys Cp3Out PC NUM=3 OUTPUT BINARY WORD MAXSIZE=256", 126)), 1u);
  Console("TADD Cp2In 5 Cp3Out\rNOSUCH 1\rRESET\r");
  EXPECT_EQ(Integer(AskOne("ZavlModuleDelete_sys ZTEST3", 126)), 1u);

  Packet system = AskOne("ZavlEventLog [target=SysLog]");
  EXPECT_EQ(system.status, 0);
  EXPECT_EQ(system.type, 7);
  auto entries = Elements(system, true);
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0], "ZAVL3000 started\r\nMemory 16384 KB");
  EXPECT_EQ(entries[1].substr(0, 25), "Module ZTEST3 installed\r\n");
  EXPECT_EQ(entries[2], "Task 1 started: TADD Cp2In 5 Cp3Out");
  EXPECT_EQ(entries[3], "Console: *** Error: unknown command NOSUCH");
  EXPECT_EQ(entries[4], "Reset: 1 tasks ended");
  EXPECT_EQ(entries[5], "Module ZTEST3 deleted");

  auto kernel = Elements(AskOne("ZavlEventLog [target=knllog]"), true);
  ASSERT_EQ(kernel.size(), 3u);
  EXPECT_EQ(kernel[0].substr(0, 29), "zavl@0300@0100.zlm mapped at ");
  EXPECT_EQ(kernel[1].substr(0, 17), "ZTEST3 mapped at ");
  EXPECT_EQ(kernel[2], "ZTEST3 unmapped");
}

class SmallEventLogs : public HostSide {
 protected:
  SmallEventLogs() : HostSide(Small()) {}
  static HostOptions Small() {
    HostOptions o;
    o.eventLogEntries = 3;
    return o;
  }
};

// Entries 1 to 5 written, the log keeps 3 to 5; identifiers are the numbers.
TEST_F(SmallEventLogs, ExtendedIdentifierAndQueryFormsFollowTheNumbers) {
  Console("OPT SYSINECHO=OFF\rW\rX\rY\rZ\r");
  struct Case {
    const char* query;
    std::vector<std::string> answer;  // without time stamps where marked by a leading '['
  };
  const Case cases[] = {
      {"ZavlEventLog [target=SysLog] [extended]",
       {"[unknown command X", "[unknown command Y", "[unknown command Z", "5", "5"}},
      {"ZavlEventLog [target=SysLog] [extended] [id=5]", {"[unknown command Z", "5", "5"}},
      {"ZavlEventLog [target=SysLog] [extended] [id=6]", {"5", "5"}},
      {"ZavlEventLog [target=SysLog] [id=4]", {"[unknown command Y", "[unknown command Z"}},
      {"ZavlEventLog [target=SysLog] [query=4]", {"5"}},
      {"ZavlEventLog [target=SysLog] [query=0]", {"3"}},  // 1 and 2 are gone: the oldest kept
      {"ZavlEventLog [target=SysLog] [query=5]", {"FFFFFFFFFFFFFFFF"}},
      {"ZavlEventLog [target=SysLog] [query=6]", {"0"}},
      {"ZavlEventLog [target=KnlLog] [extended]", {"[zavl@0300@0100.zlm", "1", "1"}},
  };
  for (const Case& c : cases) {
    Packet p = AskOne(c.query);
    ASSERT_EQ(p.status, 0) << c.query << p.data;
    std::vector<std::string> got = Elements(p, false);
    ASSERT_EQ(got.size(), c.answer.size()) << c.query;
    for (size_t i = 0; i < got.size(); ++i) {
      if (c.answer[i][0] == '[') {
        EXPECT_NE(got[i].find(c.answer[i].substr(1)), std::string::npos) << c.query << got[i];
      } else {
        EXPECT_EQ(got[i], c.answer[i]) << c.query;
      }
    }
  }
  // A new entry: the number after the last one known names it.
  Console("V\r");
  EXPECT_EQ(Elements(AskOne("ZavlEventLog [target=SysLog] [query=5]"), false), std::vector<std::string>{"6"});
}

TEST_F(HostSide, EventLogRefusesBadFormsAndAnswersTooLongForTheRoom) {
  struct Case {
    const char* query;
    uint16_t status;
  };
  const Case cases[] = {
      {"ZavlEventLog", 3},
      {"ZavlEventLog [target=AppLog]", 3},
      {"ZavlEventLog [target=SysLog] [id=XYZ]", 3},
      {"ZavlEventLog [target=SysLog] [id=10000000000000000]", 3},
      {"ZavlEventLog [target=SysLog] [query=-1]", 3},
      {"ZavlEventLog [target=SysLog] [query=1] [extended]", 3},
      {"ZavlEventLog [target=SysLog] [extended=yes]", 3},
      {"ZavlEventLog [target=SysLog] [since=1]", 3},
      {"ZavlEventLog all [target=SysLog]", 3},
      {"ZavlEventLog [target=SysLog] [_MaxBufferSize=8]", 4},
      {"ZavlEventLog [target=SysLog] [_MaxBufferSize=4096]", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(AskOne(c.query).status, c.status) << c.query;
  Packet tooLong = AskOne("ZavlEventLog [target=SysLog] [_MaxBufferSize=8]");
  EXPECT_EQ(tooLong.data.substr(0, 11), "Error 2283:");
}

TEST(EventLogs, Zavl2000KeepsNone) {
  ZavlOptions options = test::Options();
  options.generation = ZavlGeneration::Zavl2000;
  Zavl zavl(options);
  HostLink link(zavl, {});
  std::string request = Request(3, 7, "ZavlEventLog [target=SysLog]");
  link.InputPut(127, reinterpret_cast<const uint8_t*>(request.data()), request.size());
  link.Serve();
  uint8_t reply[12] = {};
  ASSERT_GE(link.OutputAvailable(127), sizeof reply);
  link.OutputPeek(127, reply, sizeof reply);
  EXPECT_EQ(reply[8], 2);  // unknown key
}

// ZTESTUSE3 imports ZTEST3: the importer keeps ZTEST3 loaded unless forced,
// and a forced delete takes the importer first.
TEST_F(HostSide, ModulesWithImportersAreKeptUnlessForced) {
  std::ifstream in(test::kBin + "/ZTESTUSE3@0104@0100.zlm", std::ios::binary);
  std::string user((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(user.empty());
  EXPECT_EQ(Configure("ZavlModuleInstall_sys ZTESTUSE", user).back().status, 4);  // ZTEST3 is not loaded
  ASSERT_NO_FATAL_FAILURE(InstallTestModule());
  ASSERT_EQ(Configure("ZavlModuleInstall_sys ZTESTUSE", user).back().status, 0);
  EXPECT_EQ(AskOne("ZavlModuleDependent ZTEST3").data, std::string("ZTESTUSE\0\0\0\0", 12));
  EXPECT_EQ(Integer(AskOne("ZavlModuleHasDependent ZTEST3")), 1u);
  EXPECT_EQ(Integer(AskOne("ZavlModuleHasDependent ZTESTUSE")), 0u);
  EXPECT_EQ(AskOne("ZavlModuleDependent ZTESTUSE").data, std::string("\0\0\0\0", 4));
  // A module others import is neither replaced nor deleted.
  EXPECT_EQ(Configure("ZavlModuleInstall_sys ZTEST3", "MZ").back().status, 4);
  Packet refused = AskOne("ZavlModuleDelete_sys ZTEST3", 126);
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(refused.data.substr(0, refused.data.find('\0')), "ZTEST3 is used by ZTESTUSE");
  EXPECT_EQ(AskOne("ZavlModuleDelete_sys ZTEST3 [hard]", 126).status, 3);
  // The replaced importer is loaded again; a forced delete takes both.
  ASSERT_EQ(Configure("ZavlModuleInstall_sys ZTESTUSE", user).back().status, 0);
  EXPECT_EQ(Integer(AskOne("ZavlModuleDelete_sys ZTEST3 [force]", 126)), 1u);
  EXPECT_EQ(AskOne("ZavlModuleEnum [0]").data, std::string("\0\0\0\0", 4));
  EXPECT_EQ(AskOne("ZavlModuleDelete_sys ZTEST3", 126).status, 4);  // not loaded
  ASSERT_NO_FATAL_FAILURE(InstallTestModule());
  EXPECT_EQ(Integer(AskOne("ZavlModuleDelete_sys ztest3", 126)), 1u);
}

TEST_F(HostSide, SpectralModuleInstalledThroughTheChannelRunsFftFromALine) {
  std::ifstream in(test::kZcmds3, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto replies = Configure("ZavlModuleInstall_sys ZCMDS3", image);
  ASSERT_EQ(replies.size(), 2u);
  ASSERT_EQ(replies[1].status, 0) << replies[1].data;
  ASSERT_EQ(Integer(AskOne("ZavlCPCreate_sys Cp2In PC NUM=2 INPUT BINARY WORD MAXSIZE=1024", 126)), 1u);
  ASSERT_EQ(Integer(AskOne("ZavlCPCreate_sys Cp3Out PC NUM=3 OUTPUT BINARY LONG MAXSIZE=1024", 126)), 1u);
  EXPECT_EQ(Console("OPT SYSINECHO=OFF\rFFT 4, 4, 0, Cp2In, Cp3Out\r"), "OPT SYSINECHO=OFF\r\n");
  std::vector<int16_t> block(16, 300);
  Put(2, std::string(reinterpret_cast<const char*>(block.data()), block.size() * 2));
  std::string out = Take(3);
  ASSERT_EQ(out.size(), 8u * 4);
  std::vector<int32_t> power(8);
  std::memcpy(power.data(), out.data(), out.size());
  EXPECT_EQ(power, (std::vector<int32_t>{90000, 0, 0, 0, 0, 0, 0, 0}));  // a constant's power is at term 0
  EXPECT_EQ(Take(0), "");
}

// ---------------------------------------------------------------- syntax

TEST(CommandSyntax, ArgumentsAgainstSyntaxStrings) {
  const std::map<std::string, LinePipe> pipes = {
      {"I16In", {kI16Pipe, 1, true, false}}, {"I16Out", {kI16Pipe, 2, false, true}},
      {"I32Out", {kI32Pipe, 3, false, true}}, {"F32In", {kF32Pipe, 4, true, false}},
      {"F32Out", {kF32Pipe, 5, false, true}}, {"F32Out2", {kF32Pipe, 6, false, true}},
  };
  auto lookup = [&](const std::string& name) -> std::optional<LinePipe> {
    auto it = pipes.find(name);
    if (it == pipes.end()) return std::nullopt;
    return it->second;
  };
  const std::string fft =
      "( const int16 mode, const int16 bsize, const (anyscalar vector[uint32] | int16) window, ( const pipe anyscalar "
      "r_src, out typeof(r_src) ampl_pow | const pipe int16 r_src, out pipe int32 pow_i32 | const pipe anyscalar r_src, "
      "out typeof(r_src) r_dest, out typeof(r_src) i_dest | const pipe anyscalar r_src, const typeof(r_src) i_src, out "
      "typeof(r_src) r_dest, out typeof(r_src) i_dest))";
  const std::string merge = "( in pipe (int16|int32|float|double) src [ , in typeof(src) moresrc ]* , const storage "
                            "(int16|int32) blocksize , out typeof(src) dest )";
  const std::string mix = "( const (int16|int32) bsize, [ const keyword dmodes {FORWARD,REVERSE} direction, ] in pipe "
                          "anyscalar r_in, out typeof(r_in) r_out )";
  const std::string strings = "( const string func , in storage (int16|int32|float|double) ampl , out pipe "
                              "contentof(ampl) chirp )";
  struct Case {
    const std::string* syntax;
    const char* line;
    std::vector<uint32_t> types;  // empty: refused
  };
  const Case cases[] = {
      {&fft, "0, 1024, 0, F32In, F32Out", {kI16Const, kI16Const, kI16Const, kF32Pipe, kF32Pipe}},
      {&fft, "0 1024 0 I16In I32Out", {kI16Const, kI16Const, kI16Const, kI16Pipe, kI32Pipe}},
      {&fft, "0, 1024, 0, F32In, F32Out, F32Out2", {kI16Const, kI16Const, kI16Const, kF32Pipe, kF32Pipe, kF32Pipe}},
      {&fft, "0, 1024, 0, F32In, I32Out", {}},
      {&fft, "0, 1024, 1.5, F32In, F32Out", {}},
      {&fft, "0, 1024, 0, F32In", {}},
      {&merge, "I16In, 64, I16Out", {kI16Pipe, kI16Const, kI16Pipe}},
      {&merge, "I16In, 100000, I16Out", {kI16Pipe, kI32Const, kI16Pipe}},
      {&merge, "I16In, I16In, I16In, 8, I16Out", {kI16Pipe, kI16Pipe, kI16Pipe, kI16Const, kI16Pipe}},
      {&merge, "I16In, F32In, 8, I16Out", {}},
      {&mix, "256, reverse, F32In, F32Out", {kI16Const, kKeywordSet, kF32Pipe, kF32Pipe}},
      {&mix, "256, F32In, F32Out", {kI16Const, kF32Pipe, kF32Pipe}},
      {&mix, "256, SIDEWAYS, F32In, F32Out", {}},
      {&strings, "\"sine\", 2.5, F32Out", {kString, kF32Const, kF32Pipe}},
      {&strings, "\"sine\", 2, I16Out", {kString, kI16Const, kI16Pipe}},
      {&strings, "\"sine\", 2, F32Out", {}},
  };
  for (const Case& c : cases) {
    std::string why;
    auto params = MatchCommandSyntax(*c.syntax, SplitLineArguments(c.line), lookup, &why);
    if (c.types.empty()) {
      EXPECT_FALSE(params.has_value()) << c.line;
      EXPECT_FALSE(why.empty()) << c.line;
      continue;
    }
    ASSERT_TRUE(params.has_value()) << c.line << ": " << why;
    std::vector<uint32_t> types;
    for (const ParamValue& p : *params) types.push_back(p.type);
    EXPECT_EQ(types, c.types) << c.line;
  }
  EXPECT_THROW(MatchCommandSyntax("( const int16 ", {}, lookup, nullptr), ZavlError);
}

TEST(CommandSyntax, EveryRegisteredSyntaxReads) {
  Zavl board(Options());
  int module = board.LoadModule(test::kZcmds3);
  ASSERT_TRUE(board.InstallModule(module).installed);
  ASSERT_GT(board.commands().size(), 50u);
  for (const CommandRecord& c : board.commands()) {
    if (!c.hasSyntax) continue;
    std::string why;
    EXPECT_NO_THROW(MatchCommandSyntax(c.syntax, {}, [](const std::string&) { return std::nullopt; }, &why))
        << c.name << ": " << c.syntax;
  }
}

}  // namespace
}  // namespace zavl
