// The channel transactions against a scripted board: pieces, busy boards,
// stale and id-0 replies, status words, data blocks and bad lengths.
#include "sys_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// One scripted outcome of a receive. When code is not 0 it is returned as it stands and the other
// fields are ignored; otherwise id, status and type fill the packet's header and data its body.
// The tests initialise by position, so the field order matters, and an entry with four values
// leaves code at 0.
struct Reply {
  uint32_t id;
  uint16_t status;
  uint16_t type;
  std::string data;
  DWORD code = 0;  // a receive outcome in place of a record
};

// A board that answers each request with the next scripted replies; it
// records every write, and applies the id rule of the record receive.
class ScriptedChannel : public TChannelIo {
 public:
  // The bytes are copied because the transaction reuses its packet for the next request and the
  // reply. A refused write is recorded too.
  bool Write(const void* data, uint32_t bytes, DWORD) override {
    writes.emplace_back(static_cast<const char*>(data), bytes);
    return !refuseWrites;
  }
  // Each call takes one reply off the script, stale ones included, and an empty script answers as
  // a silent board would.
  DWORD Receive(uint8_t* packet, uint32_t expectedId, DWORD) override {
    ++receives;
    if (replies.empty()) return ZAV_E_ZAVL_NOT_RESPONDING;
    Reply reply = replies.front();
    replies.pop_front();
    if (reply.code) return reply.code;
    // A reply with id 0 passes whatever id is expected. A stale one returns before the packet is
    // touched, so the request's header survives.
    if (reply.id != 0 && reply.id != expectedId) return EVT_STALE_PACKET;
    // The word count covers the 12 header bytes and rounds the data up: 5 bytes give (12 + 5 + 3)
    // / 4 = 5 words, 20 bytes.
    uint32_t words = static_cast<uint32_t>(12 + reply.data.size() + 3) / 4;
    std::memset(packet, 0, words * 4);
    PacketWordSet(packet, 0, words);
    PacketWordSet(packet, 4, reply.id);
    // Type sits in the high half and status in the low half, so type 0x8003 with status 0 is
    // 0x80030000.
    PacketWordSet(packet, 8, static_cast<uint32_t>(reply.type) << 16 | reply.status);
    std::memcpy(packet + 12, reply.data.data(), reply.data.size());
    return 0;
  }
  // The text of request i, and its id and type words.
  std::string Text(size_t i) const { return writes[i].c_str() + 12; }
  uint32_t Id(size_t i) const { return PacketWord(reinterpret_cast<const uint8_t*>(writes[i].data()), 4); }
  uint16_t Type(size_t i) const { return PacketType(reinterpret_cast<const uint8_t*>(writes[i].data())); }

  std::deque<Reply> replies;
  std::vector<std::string> writes;
  int receives = 0;
  bool refuseWrites = false;
};

struct Query {
  DWORD code;
  uint32_t size;
  uint32_t type;
  std::string data;
};

// Runs one query with a caller-chosen id and type already in the packet. The extra buffer byte
// keeps data() usable at capacity 0.
Query RunQuery(ScriptedChannel& io, const char* text, uint32_t capacity, bool sizeOption, uint32_t id = 7,
               uint16_t type = 5) {
  uint8_t packet[kPacketBytes] = {};
  PacketWordSet(packet, 4, id);
  PacketWordSet(packet, 8, uint32_t{type} << 16);
  std::vector<char> buffer(capacity + 1);
  uint32_t size = capacity, typeOut = 0;
  std::string zavl;
  DWORD code = QueryRun(io, packet, text, &size, buffer.data(), &typeOut, sizeOption, 1000, &zavl);
  // On ZAV_E_FROM_SOURCE the data is the board's error text; otherwise it is as many result bytes
  // as the size QueryRun left.
  return {code, size, typeOut, code == ZAV_E_FROM_SOURCE ? zavl : std::string(buffer.data(), size)};
}

TEST(QueryChannel, PiecesCarryTheRemainingCapacityUnderOneId) {
  ScriptedChannel io;
  // Bit 0x8000 of the type announces another piece, and its absence in the third reply ends the
  // query. The expected type 3 is the first piece's without that bit, not the later 9. Capacity
  // runs 100, then 96 after 4 bytes, then 88 after 8 more.
  io.replies = {{7, 0, 0x8003, "aaaa"}, {7, 0, 0x8009, "bbbbbbbb"}, {7, 0, 0x0009, "cccc"}};
  Query q = RunQuery(io, "ZavlModuleEnum", 100, true);
  ASSERT_EQ(q.code, 0u);
  EXPECT_EQ(q.size, 16u);
  EXPECT_EQ(q.type, 3u);
  EXPECT_EQ(q.data, "aaaabbbbbbbbcccc");
  ASSERT_EQ(io.writes.size(), 3u);
  EXPECT_EQ(io.Text(0), "ZavlModuleEnum [_MaxBufferSize=100]");
  EXPECT_EQ(io.Text(1), "PendingResultGet [_MaxBufferSize=96]");
  EXPECT_EQ(io.Text(2), "PendingResultGet [_MaxBufferSize=88]");
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(io.Id(i), 7u);
  EXPECT_EQ(io.Type(0), 5u);
  EXPECT_EQ(io.Type(1), 0x8003u);  // what the last reply left there

  ScriptedChannel bare;
  bare.replies = {{7, 0, 0x8003, "aaaa"}, {7, 0, 3, "b"}};
  EXPECT_EQ(RunQuery(bare, "ZavlModuleEnum", 100, false).code, 0u);
  EXPECT_EQ(bare.Text(0), "ZavlModuleEnum");
  EXPECT_EQ(bare.Text(1), "PendingResultGet");
}

TEST(QueryChannel, RequestPacketsAreWholeWordsWithTheirNul) {
  uint8_t packet[kPacketBytes];
  // The non-zero fill shows what the build writes: padding must come out 0, while the id must keep
  // its old bytes.
  std::memset(packet, 0xAB, sizeof packet);
  // Size is 12 header bytes plus text plus NUL, rounded up to 4: length 3 gives 16, length 4 gives
  // 17 and so 20. Text beyond 1007 characters is cut, as 12 + 1007 + 1 is the 1020 limit.
  for (auto [length, bytes] : {std::pair<size_t, uint32_t>{0, 16}, {3, 16}, {4, 20}, {1007, 1020}, {5000, 1020}}) {
    std::string text(length, 'x');
    EXPECT_EQ(RequestPacketBuild(packet, text.c_str()), bytes) << length;
    EXPECT_EQ(PacketWord(packet, 0) * 4, bytes);
    size_t kept = std::min<size_t>(length, 1007);
    for (size_t i = 12 + kept; i < bytes; ++i) ASSERT_EQ(packet[i], 0) << length << " at " << i;
    EXPECT_EQ(PacketWord(packet, 4), 0xABABABABu);  // id untouched
  }
}

TEST(QueryChannel, StatusWordsAndBusyRetry) {
  // Status 1 sends the request once more, and a second 1 in a row fails. The other failures end
  // after a single write.
  struct Case {
    std::deque<Reply> replies;
    DWORD code;
    size_t writes;
  } cases[] = {
      {{{7, 1, 0, ""}, {7, 0, 0, "1234"}}, 0, 2},
      {{{7, 1, 0, ""}, {7, 1, 0, ""}}, ZAV_E_QUERY_BOARD_FAILED, 2},
      {{{7, 2, 0, ""}}, ZAV_E_QUERY_KEY_UNSUPPORTED, 1},
      {{{7, 3, 0, ""}}, ZAV_E_QUERY_OPTION_INVALID, 1},
      {{{7, 9, 0, ""}}, ZAV_E_QUERY_BOARD_FAILED, 1},
      {{{0, 0, 0, {}, ZAV_E_QUERY_BOARD_FAILED}}, ZAV_E_QUERY_BOARD_FAILED, 1},
      {{}, ZAV_E_ZAVL_NOT_RESPONDING, 1},
  };
  for (auto& c : cases) {
    ScriptedChannel io;
    io.replies = c.replies;
    Query q = RunQuery(io, "ZavlVersion", 4, true);
    EXPECT_EQ(q.code, c.code);
    EXPECT_EQ(io.writes.size(), c.writes);
    if (c.code) { EXPECT_EQ(q.size, 0u); }
  }
  ScriptedChannel refused;
  refused.refuseWrites = true;
  EXPECT_EQ(RunQuery(refused, "ZavlVersion", 4, true).code, ZAV_E_QUERY_BOARD_FAILED);
  EXPECT_EQ(refused.receives, 0);
}

TEST(QueryChannel, ZavlErrorTextIsCutAtTheReply) {
  ScriptedChannel io;
  io.replies = {{7, 4, 0, "no such thing"}};
  // The 13 characters are padded to 16 in the packet; the padding zeros must not reach the text.
  Query q = RunQuery(io, "ZavlSymbol x", 64, true);
  EXPECT_EQ(q.code, ZAV_E_FROM_SOURCE);
  EXPECT_EQ(q.data, "no such thing");
  // No NUL in the reply: the text ends with the reply's last byte.
  ScriptedChannel full;
  // 12 + 1008 is exactly 255 words, so Receive adds no zero after the text. The result capacity of
  // 64 does not limit error text.
  full.replies = {{7, 4, 0, std::string(1008, 'e')}};
  EXPECT_EQ(RunQuery(full, "x", 64, true).data.size(), 1008u);
}

TEST(QueryChannel, APieceLargerThanWhatIsLeftFails) {
  ScriptedChannel io;
  // The first piece leaves 4 of 8 bytes, and the second needs more. The size drops to 0 although
  // one piece had arrived.
  io.replies = {{7, 0, 0x8001, "aaaa"}, {7, 0, 1, "bbbbb"}};
  Query q = RunQuery(io, "k", 8, true);
  EXPECT_EQ(q.code, ZAV_E_RESULT_BUFFER_SMALL);
  EXPECT_EQ(q.size, 0u);
}

TEST(QueryChannel, StaleRepliesAreSkippedAndIdZeroIsFollowed) {
  ScriptedChannel io;
  // Id 3 is skipped without a new write. The id 0 reply is accepted and leaves 0 in the packet, so
  // the next request carries 0; the reply with id 7 is then stale, and "efgh" completes the
  // result.
  io.replies = {{3, 0, 0, "old!"}, {0, 0, 0x8002, "abcd"}, {7, 0, 0, "late"}, {0, 0, 2, "efgh"}};
  Query q = RunQuery(io, "k", 64, false);
  ASSERT_EQ(q.code, 0u);
  EXPECT_EQ(q.data, "abcdefgh");
  ASSERT_EQ(io.writes.size(), 2u);
  EXPECT_EQ(io.Id(1), 0u);
  EXPECT_EQ(io.Type(1), 0x8002u);
}

// A board that sends stale ids without end holds the caller no longer than
// the time-out, however short each receive is.
TEST(QueryChannel, EndlessStaleRepliesEndWithTheTimeOut) {
  // Returns at once and leaves the packet alone, so only the caller's own time-out can end the
  // loop.
  struct Stale : TChannelIo {
    bool Write(const void*, uint32_t, DWORD) override { return true; }
    DWORD Receive(uint8_t*, uint32_t, DWORD) override {
      ++count;
      return EVT_STALE_PACKET;
    }
    long count = 0;
  } io;
  uint8_t packet[kPacketBytes] = {};
  PacketWordSet(packet, 4, 9);
  uint32_t size = 4, type = 0;
  char buffer[4];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(QueryRun(io, packet, "k", &size, buffer, &type, true, 50, nullptr), ZAV_E_ZAVL_NOT_RESPONDING);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_GT(io.count, 0);
}

TEST(ConfigChannel, DataBlocksFollowTheFirstReply) {
  // Data goes out as a 12-byte header, the bytes themselves and, if needed, padding to a whole
  // word: 5 bytes need 3 more, 8 need none.
  struct Case {
    std::string data;
    std::vector<uint32_t> blockWrites;
  } cases[] = {{"12345", {12, 5, 3}}, {"12345678", {12, 8}}};
  for (const Case& c : cases) {
    ScriptedChannel io;
    // The first reply lets the data go out; the second is the answer, which overwrites the same
    // buffer the data was sent from.
    io.replies = {{11, 0, 0, ""}, {11, 0, 0, "done"}};
    uint8_t packet[kPacketBytes] = {};
    PacketWordSet(packet, 4, 11);
    char buffer[16] = {};
    std::memcpy(buffer, c.data.data(), c.data.size());
    uint32_t size = static_cast<uint32_t>(c.data.size());
    ASSERT_EQ(ConfigRun(io, packet, "ZavlModuleInstall_sys M", &size, sizeof buffer, buffer, 1000, nullptr), 0u);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::string(buffer, 4), "done");
    ASSERT_EQ(io.writes.size(), 1 + c.blockWrites.size());
    // Bit 0x8000 in the request's type tells the board that data follows; a request without data
    // has type 1.
    EXPECT_EQ(io.Type(0), 0x8001u);
    for (size_t i = 0; i < c.blockWrites.size(); ++i) EXPECT_EQ(io.writes[i + 1].size(), c.blockWrites[i]);
    const auto* header = reinterpret_cast<const uint8_t*>(io.writes[1].data());
    // Both cases count 5 words, since 5 bytes padded and 8 bytes each make 12 + 8 = 20.
    EXPECT_EQ(PacketWord(header, 0), 5u);
    EXPECT_EQ(PacketWord(header, 4), 11u);
    EXPECT_EQ(PacketWord(header, 8), 0x00030000u);
  }
}

TEST(ConfigChannel, StatusWordsAndRefusedData) {
  // Statuses 2 and 3 share one code here, unlike in a query, and an unknown status such as 77 is
  // treated like 1.
  for (auto [status, code] : {std::pair<uint16_t, DWORD>{1, ZAV_E_CONFIG_BOARD_FAILED}, {2, ZAV_E_CONFIG_KEY_UNSUPPORTED},
                              {3, ZAV_E_CONFIG_KEY_UNSUPPORTED}, {4, ZAV_E_FROM_SOURCE}, {77, ZAV_E_CONFIG_BOARD_FAILED}}) {
    ScriptedChannel io;
    io.replies = {{11, status, 0, "why"}};
    uint8_t packet[kPacketBytes] = {};
    PacketWordSet(packet, 4, 11);
    uint32_t size = 0;
    std::string text;
    EXPECT_EQ(ConfigRun(io, packet, "ZavlX_sys", &size, 0, nullptr, 1000, &text), code) << status;
    EXPECT_EQ(io.Type(0), 1u);
    if (status == 4) { EXPECT_EQ(text, "why"); }
  }
  // A reply larger than the buffer.
  ScriptedChannel io;
  io.replies = {{11, 0, 0, "12345"}};
  uint8_t packet[kPacketBytes] = {};
  PacketWordSet(packet, 4, 11);
  char buffer[4];
  uint32_t size = 0;
  EXPECT_EQ(ConfigRun(io, packet, "k", &size, sizeof buffer, buffer, 1000, nullptr), ZAV_E_RESULT_BUFFER_SMALL);
  EXPECT_EQ(size, 0u);
  // Data that does not lie in the buffer is refused before anything is sent.
  ScriptedChannel none;
  // Nine bytes exceed the 4-byte buffer; the next call claims 2 bytes with a null buffer.
  size = 9;
  EXPECT_NE(ConfigRun(none, packet, "k", &size, sizeof buffer, buffer, 1000, nullptr), 0u);
  size = 2;
  EXPECT_NE(ConfigRun(none, packet, "k", &size, 2, nullptr, 1000, nullptr), 0u);
  EXPECT_TRUE(none.writes.empty());
}

TEST(TransactionIds, NeverZero) {
  // The counters hold the last id used. Stepping from 0xFFFFFFFF would wrap to 0, which is skipped
  // for 1, because a reply with id 0 matches any request.
  TransactionCountersSet(0xFFFFFFFF, 0xFFFFFFFE);
  EXPECT_EQ(QueryIdNext(), 1u);
  EXPECT_EQ(CommandIdNext(), 0xFFFFFFFFu);
  EXPECT_EQ(CommandIdNext(), 1u);
}

}  // namespace
