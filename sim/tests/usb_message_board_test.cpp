// The board's side of the USB messages, driven the way the PC drives it:
// control and data messages in, control and data messages out, over pipe
// ends that stand in for the board's pipes.
#include "usb_messages.h"

#include "fake_pipe_ends.h"

#include <gtest/gtest.h>

#include <map>
#include <numeric>

namespace {

using namespace zavusb;
using namespace zavusb::test;
using Pipes = zavusb::test::FakePipeEnds;

// The step of 13 repeats after 256 bytes, so the high part of the index is added to tell the
// blocks apart. With seed 1, byte 0 is 1 and byte 256 is 2, so data shifted by a whole block does
// not compare equal.
Bytes Pattern(size_t length, uint8_t seed) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  return bytes;
}

// The board's messages and log lines are collected in vectors instead of going anywhere. The tests
// feed it through Ctrl and Data and look at its output through Next, which pumps it once.
class UsbMessages : public ::testing::Test {
 protected:
  explicit UsbMessages(zavsim::UsbMessageOptions options = {})
      : board_(pipes_, [this](uint8_t endpoint, const uint8_t* bytes, size_t length) {
                 sent_.push_back({endpoint, Bytes(bytes, bytes + length)});
               },
               [this](const std::string& text) { logged_.push_back(text); }, options) {}

  void Ctrl(const std::vector<Item>& items) {
    Bytes m = CtrlMessage(items);
    board_.FromHost(kEndpointCtrlOut, m.data(), m.size());
  }
  void Data(const Bytes& m) { board_.FromHost(kEndpointDataOut, m.data(), m.size()); }

  // Pumps once: the control message sent and the whole DataIn message that followed it.
  Control Next(std::vector<DataEntry>* entries = nullptr, size_t* pieces = nullptr, Bytes* whole = nullptr) {
    // What earlier calls sent is dropped, so the checks below see the output of this one pump.
    sent_.clear();
    board_.Pump();
    Control c;
    // A pump that sends nothing gives a Control that is not valid, which is how the tests check
    // for silence. The output arguments are left as they were.
    if (sent_.empty()) return c;
    EXPECT_EQ(sent_[0].first, kEndpointCtrlIn);
    c = ParseControl(sent_[0].second);
    EXPECT_TRUE(c.valid);
    Bytes data;
    for (size_t i = 1; i < sent_.size(); ++i) {
      EXPECT_EQ(sent_[i].first, kEndpointDataIn);
      data.insert(data.end(), sent_[i].second.begin(), sent_[i].second.end());
    }
    // The control message must announce data exactly when DataIn pieces follow it, since the PC
    // reads that endpoint on the strength of this flag.
    EXPECT_EQ(!data.empty(), (c.flags & kCtrlFlagDataFollows) != 0);
    if (!data.empty()) {
      // The count in the data header leaves out the first read, and the sent list holds the
      // control message too: 5 pieces make 6 entries in the list and an announced count of 4.
      EXPECT_EQ(DataFurtherReads(data.data()) + 1, sent_.size() - 1);
      std::vector<DataEntry> parsed;
      EXPECT_TRUE(ParseDataIn(data, &parsed));
      if (entries) *entries = parsed;
    }
    if (pieces) *pieces = sent_.size() - 1;
    if (whole) *whole = data;
    return c;
  }

  Pipes pipes_;
  std::vector<std::pair<uint8_t, Bytes>> sent_;
  std::vector<std::string> logged_;
  // The board is declared last because it is built on the pipe ends and its callbacks write to the
  // two vectors; it is also destroyed before them.
  zavsim::UsbMessageBoard board_;
};

TEST_F(UsbMessages, PermitsBoundWhatGoesAndAPermitOfZeroMeans65536) {
  // A room of 90 with elements of 4 lets 88 bytes go, the last whole element. A room of 3 with
  // elements of 8 still lets one element go, since the pipe could otherwise never move. Three
  // bytes of a 4-byte element are not sent at all.
  struct Case {
    const char* name;
    size_t available;
    uint32_t width;
    uint16_t room;
    uint32_t expected;
    uint16_t head;
  } cases[] = {
      {"zero is 65536", 100000, 1, 0, 65536, 0},
      {"below the room", 50, 1, 100, 50, 0},
      {"rounded to the width", 100, 4, 90, 88, 0},
      {"one element past a small permit", 100, 8, 3, 8, 0},
      {"three bytes ride in the entry", 3, 1, 10, 3, 3},
      {"less than an element waits", 3, 4, 10, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message of the case before was never confirmed, so without a reset it would still be
    // outstanding and hold this one back.
    board_.Reset();
    pipes_.out.clear();
    pipes_.out[5] = Pattern(c.available, 1);
    pipes_.widths[5] = c.width;
    Ctrl({Permits({{5, c.room}})});
    std::vector<DataEntry> entries;
    Control control = Next(&entries);
    if (!c.expected) {
      EXPECT_FALSE(control.valid);
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].pipe, 5);
    EXPECT_EQ(entries[0].head, c.head);
    EXPECT_EQ(entries[0].block, c.width);
    // The pipe can still be compared with the message because sending removes nothing; bytes leave
    // it when they are confirmed.
    EXPECT_EQ(entries[0].data, Bytes(pipes_.out[5].begin(), pipes_.out[5].begin() + c.expected));
  }
}

TEST_F(UsbMessages, OnlyConfirmedBytesLeaveTheBoardAndAFullPipeWaitsForItsNextPermit) {
  Bytes all = Pattern(1000, 7);
  pipes_.out[9] = all;
  Ctrl({Permits({{9, 600}})});
  std::vector<DataEntry> entries;
  Next(&entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data.size(), 600u);
  EXPECT_FALSE(Next().valid) << "one DataIn message is outstanding at a time";

  // The PC took 250 and is full: the rest waits for a permit and goes from byte 250 on.
  Ctrl({Confirmations({{9, kPipeStateFull, 2, 250, 0}})});
  // 250 of the 1000 bytes were confirmed, so 750 stay, among them the 350 that were sent but not
  // taken.
  EXPECT_EQ(pipes_.out[9].size(), 750u);
  // A room of 0 in a confirmation with the full state grants nothing, unlike the 0 in the permit
  // that follows, which stands for 65536.
  EXPECT_FALSE(Next().valid);
  Ctrl({Permits({{9, 0}})});
  Next(&entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].head, 2) << "the alignment hint's bytes ride in the entry";
  EXPECT_EQ(entries[0].data, Bytes(all.begin() + 250, all.end()));

  // A confirmation's room is the next permit; state 0 keeps the pipe going.
  pipes_.out[9].insert(pipes_.out[9].end(), 100, 0x55);
  // Confirming 750 leaves just the 100 new bytes, and the room of 40 bounds the next message
  // without a separate permit.
  Ctrl({Confirmations({{9, 0, 0, 750, 40}})});
  Next(&entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data.size(), 40u);
}

TEST_F(UsbMessages, ThreePipesShareAMessageRoundRobinAndBodiesArePadded) {
  for (int pipe : {1, 2, 3, 4}) pipes_.out[pipe] = Pattern(1u << 20, static_cast<uint8_t>(pipe));
  pipes_.widths[2] = 8;
  Ctrl({Permits({{1, 0}, {2, 0}, {3, 0}, {4, 0}})});
  std::vector<DataEntry> entries;
  Bytes whole;
  Next(&entries, nullptr, &whole);
  // Four pipes are ready and permitted, but one message carries three entries.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(whole.size() % 4, 0u);
  uint32_t share = kDataShare / 3;
  for (const auto& e : entries) {
    // An entry is bounded by a third of the message's share and by the 65536 of its permit,
    // whichever is smaller, and is then rounded down to whole blocks.
    uint32_t limit = std::min<uint32_t>(share, 65536);
    EXPECT_EQ(e.data.size(), limit / e.block * e.block) << e.pipe;
  }
  // Nothing is reported as taken, so all four pipes still have data and room. Which one comes
  // first then depends on the turn alone.
  Ctrl({Confirmations({{1, 0, 1, 0, 65536}, {2, 0, 0, 0, 65536}, {3, 0, 3, 0, 65536}})});
  Next(&entries);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].pipe, 4) << "the pipe left out goes first next time";
}

class UsbMessagesInPieces : public UsbMessages {
 protected:
  UsbMessagesInPieces() : UsbMessages(zavsim::UsbMessageOptions{1000}) {}
};

TEST_F(UsbMessagesInPieces, ADataInMessageAnnouncesTheReadsItTakes) {
  // With 4 bytes of header and 16 of entry the message is 5000 bytes long, exactly five pieces of
  // 1000. The announced count therefore must not include an empty sixth.
  pipes_.out[3] = Pattern(4980, 3);
  Ctrl({Permits({{3, 0}})});
  std::vector<DataEntry> entries;
  size_t pieces = 0;
  Next(&entries, &pieces);
  EXPECT_EQ(pieces, 5u);  // 4 + 16 + 4980 bytes
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data, pipes_.out[3]);
}

TEST_F(UsbMessages, DataOutEntriesLandInTheirPipesAndAreConfirmed) {
  // Pipe 7 is left out, so the data sent to it finds no pipe: none of it is taken and a notice is
  // wanted.
  pipes_.capacity = {{4, 1000}, {6, 64}, {8, 1000}};
  Bytes a = Pattern(10, 1), b = Pattern(100, 2), c = Pattern(3, 3), d = Pattern(20, 4);
  Data(DataOut({{4, 2, 1, a}, {6, 0, 8, b}, {7, 0, 1, c}}));
  Control control = Next();
  ASSERT_EQ(control.items.size(), 1u);
  const Item& confirm = control.items[0];
  EXPECT_EQ(confirm.type, kInSendConfirm);
  ASSERT_EQ(confirm.count, 3);
  struct Expect {
    uint16_t pipe;
    uint8_t wantsNotice;
    uint32_t taken;
    // Pipe 4 took 10 of its 1000 and has 990 left. Pipe 6 took 64 of 100 bytes and is full. Both
    // pipes that could not take all their bytes are marked for a ready notice.
    uint32_t room;
  } expected[] = {{4, 0, 10, 990}, {6, 1, 64, 0}, {7, 1, 0, 0}};
  for (size_t i = 0; i < 3; ++i) {
    const uint8_t* e = confirm.entries.data() + i * confirm.entrySize;
    EXPECT_EQ(Get16(e, kSendConfirmPipe), expected[i].pipe);
    EXPECT_EQ(e[kSendConfirmWantsNotice], expected[i].wantsNotice);
    EXPECT_EQ(Get32(e, kSendConfirmTaken), expected[i].taken);
    EXPECT_EQ(Get32(e, kSendConfirmWord), expected[i].room);
  }
  EXPECT_EQ(pipes_.in[4], a);
  EXPECT_EQ(pipes_.in[6], Bytes(b.begin(), b.begin() + 64)) << "100 bytes into 64 of room with blocks of 8";
  EXPECT_EQ(confirm.entries[3], 2) << "10 bytes in: 2 more reach the next word";

  Data(DataOut({{8, 3, 1, c}}));
  control = Next();
  EXPECT_EQ(pipes_.in[8], c);
  // Three bytes are in the pipe, so one more reaches the next word. The following message uses
  // this as its head size, and its first byte must join the rest without a gap.
  EXPECT_EQ(control.items[0].entries[kSendConfirmHeadSize], 1);
  Data(DataOut({{8, 1, 1, d}}));
  Next();
  EXPECT_EQ(Bytes(pipes_.in[8].begin() + 3, pipes_.in[8].end()), d);

  // Room made and a pipe created: each gets its ready notice once.
  pipes_.in[6].clear();
  pipes_.capacity[7] = 16;
  control = Next();
  ASSERT_EQ(control.items.size(), 1u);
  EXPECT_EQ(control.items[0].type, kInReadyNotice);
  ASSERT_EQ(control.items[0].count, 2);
  EXPECT_EQ(Get16(control.items[0].entries.data(), 0), 6);
  EXPECT_EQ(Get16(control.items[0].entries.data(), 2), 7);
  // The notices went out with the pump before, and they must not be repeated while nothing has
  // changed.
  EXPECT_FALSE(Next().valid);
}

TEST_F(UsbMessages, ADataOutMessageInPiecesIsTakenOnceWhole) {
  pipes_.capacity[2] = 4096;
  Bytes data = Pattern(2000, 9);
  Bytes m = DataOut({{2, 0, 1, data}});
  // More than 2000 bytes in steps of 700 take at least three calls. Nothing may reach the pipe
  // until the last of them, as the check inside the loop shows.
  for (size_t at = 0; at < m.size(); at += 700) {
    board_.FromHost(kEndpointDataOut, m.data() + at, std::min<size_t>(700, m.size() - at));
    if (at + 700 < m.size()) {
      EXPECT_TRUE(pipes_.in[2].empty());
    }
  }
  board_.FromHost(kEndpointDataOut, nullptr, 0);  // the zero-length packet after it
  EXPECT_EQ(pipes_.in[2], data);
  // The pieces make one message, so they get one confirmation with one entry. The empty packet
  // after them must neither add another nor count as malformed.
  EXPECT_EQ(Next().items.at(0).count, 1);
  EXPECT_EQ(board_.Malformed(), 0u);
}

TEST_F(UsbMessages, MalformedDataOutIsDroppedAndConfirmedEmpty) {
  pipes_.capacity[2] = 4096;
  // Two entries for the same pipe make a good message of 48 bytes. Each case spoils a copy of it,
  // by writing over some bytes or by adding some at the end.
  Bytes good = DataOut({{2, 0, 1, Pattern(40, 1)}, {2, 0, 1, Pattern(8, 2)}});
  struct Case {
    const char* name;
    size_t at;
    std::vector<uint8_t> bytes;  // written at `at`
    int grow;                    // bytes added at the end
  } cases[] = {
      {"type not 0", 0, {0x01}, 0},
      {"entry size 12", 1, {12}, 0},
      {"four entries", 2, {4}, 0},
      {"head above 4", 4 + 2, {5, 0}, 0},
      {"head above the count", 4 + 2, {4, 0, 3, 0, 0, 0}, 0},
      {"bytes after the last body", 0, {}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count runs on through all cases, so each compares it with its own starting value.
    uint32_t before = board_.Malformed();
    pipes_.in.clear();
    Bytes m = good;
    std::copy(c.bytes.begin(), c.bytes.end(), m.begin() + static_cast<std::ptrdiff_t>(c.at));
    m.resize(m.size() + c.grow, 0);
    Data(m);
    EXPECT_EQ(board_.Malformed(), before + 1);
    // The message is dropped as a whole: an entry that is correct in itself is not delivered
    // either.
    EXPECT_TRUE(pipes_.in[2].empty());
    Control control = Next();
    ASSERT_EQ(control.items.size(), 1u);
    EXPECT_EQ(control.items[0].type, kInSendConfirm);
    // The confirmation without entries still answers the message, so the PC learns that the board
    // is done with it.
    EXPECT_EQ(control.items[0].count, 0);
  }
  Data(good);  // and the next message is taken as usual
  EXPECT_EQ(pipes_.in[2].size(), 48u);
}

TEST_F(UsbMessages, MalformedControlMessagesChangeNothing) {
  pipes_.out[5] = Pattern(64, 5);
  Bytes permit = CtrlMessage({Permits({{5, 16}})});
  // The word at offset 2 counts the bytes after the 4-byte header. In the two cut messages it is
  // set to match, 2 for 6 bytes and 6 for 10, so that the fault lies in the item and not in the
  // message's length.
  struct Case {
    const char* name;
    Bytes message;
  } cases[] = {
      {"signature 0xBF", [&] { Bytes m = permit; m[0] = 0xBF; return m; }()},
      {"item header cut", [&] { Bytes m = CtrlMessage({}); m.insert(m.end(), {2, 4}); Set16(m.data(), 2, 2); return m; }()},
      {"item past the message", [&] { Bytes m = permit; Set16(m.data(), 2, 6); m.resize(10); return m; }()},
      {"unknown item type", CtrlMessage({{7, 4, 1, {5, 0, 16, 0}}})},
      {"permit entries of 2 bytes", CtrlMessage({{kOutReceivePermit, 2, 1, {5, 0}}})},
      {"confirmation entries of 8 bytes", CtrlMessage({{kOutReceiveConfirm, 8, 1, Bytes(8, 0)}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t before = board_.Malformed();
    board_.FromHost(kEndpointCtrlOut, c.message.data(), c.message.size());
    EXPECT_EQ(board_.Malformed(), before + 1);
    // The pipe holds 64 bytes all the time and nothing is reset between cases, so a permit wrongly
    // taken from one message would show here or as data in the pump below.
    EXPECT_EQ(board_.Permit(5), 0u);
    EXPECT_FALSE(Next().valid);
  }
  // A message of exactly 4 bytes is fine and changes nothing.
  Ctrl({});
  EXPECT_FALSE(Next().valid);
  // The same permit in a correct message works, so the silence before came from the faults and not
  // from the pipe.
  Ctrl({Permits({{5, 16}})});
  std::vector<DataEntry> entries;
  Next(&entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data.size(), 16u);
}

TEST_F(UsbMessages, AStopRequestWaitsForTheOutstandingDataInAndEndsTheExchange) {
  pipes_.out[1] = Pattern(32, 1);
  Ctrl({Permits({{1, 0}})});
  Next();
  // The request is made while a DataIn message is unconfirmed. It has to be kept until the
  // confirmation comes, not sent at once or lost.
  board_.RequestStop();
  EXPECT_FALSE(Next().valid) << "the DataIn message is not confirmed yet";
  Ctrl({Confirmations({{1, 0, 0, 32, 1000}})});
  Control control = Next();
  ASSERT_EQ(control.items.size(), 1u);
  EXPECT_EQ(control.items[0].type, kInStopRequest);
  Ctrl({{kOutStopAck, 0, 0, {}}});
  EXPECT_TRUE(board_.StopAcknowledged());
  pipes_.out[1] = Pattern(8, 2);
  // The last confirmation gave room for 1000 bytes and the pipe has 8 waiting, so it is the stop
  // alone that keeps the board silent.
  EXPECT_FALSE(Next().valid) << "nothing goes after the stop";

  // A restart forgets the exchange but not the data; unconfirmed bytes go again.
  board_.Reset();
  Ctrl({Permits({{1, 0}})});
  std::vector<DataEntry> entries;
  Next(&entries);
  ASSERT_EQ(entries.size(), 1u);
  // This time the reset comes between the message and its confirmation. The bytes never left the
  // pipe, so the next permit brings the same ones again.
  board_.Reset();
  Ctrl({Permits({{1, 0}})});
  std::vector<DataEntry> again;
  Next(&again);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].data, entries[0].data);
}

// The PC sleeps while a DataIn message is on its way: its resume restarts the
// exchange, but the PC's I/O that read the message before confirms it after
// the restart. The bytes it took leave the board once, quietly; without such
// a confirmation they go again, and a confirmation nothing was sent for is
// still a fault.
TEST_F(UsbMessages, AConfirmationAfterARestartCountsForTheMessageTheRestartCutShort) {
  Bytes all = Pattern(1000, 6);
  pipes_.out[6] = all;
  Ctrl({Permits({{6, 600}})});
  std::vector<DataEntry> entries;
  Next(&entries);
  ASSERT_EQ(entries.size(), 1u);
  board_.Reset();
  // One message carries both the new permit and the late confirmation. The confirmation counts for
  // the 600 bytes sent before the reset, and its room of 300 then replaces the permit of 600.
  Ctrl({Permits({{6, 600}}), Confirmations({{6, 0, 0, 600, 300}})});
  // The text after the check is evaluated just when the check fails, so front is not called on an
  // empty list.
  EXPECT_TRUE(logged_.empty()) << logged_.front();
  EXPECT_EQ(board_.Malformed(), 0u);
  EXPECT_EQ(pipes_.out[6], Bytes(all.begin() + 600, all.end()));
  Next(&entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data, Bytes(all.begin() + 600, all.begin() + 900)) << "the confirmation's room is the permit";

  // Cut short and not confirmed: the next message carries the same bytes, and
  // a late confirmation of the first can no longer count.
  board_.Reset();
  Ctrl({Permits({{6, 300}})});
  std::vector<DataEntry> again;
  Next(&again);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].data, entries[0].data);
  // After the second sending this confirmation counts once: 300 more bytes leave and the last 100
  // stay.
  Ctrl({Confirmations({{6, 0, 0, 300, 0}})});
  EXPECT_EQ(pipes_.out[6], Bytes(all.begin() + 900, all.end()));
  EXPECT_TRUE(logged_.empty()) << logged_.front();
  // No message is outstanding now, so this confirmation is logged as a fault. The 100 bytes it
  // claims must stay in the pipe, although exactly that many are there.
  Ctrl({Confirmations({{6, 0, 0, 100, 0}})});
  ASSERT_EQ(logged_.size(), 2u);
  EXPECT_EQ(logged_[1], "receive confirmation for pipe 6 that was not sent");
  EXPECT_EQ(pipes_.out[6].size(), 100u);
}

}  // namespace
