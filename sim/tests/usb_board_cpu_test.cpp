// A USB board with its processor, driven at the board's edge the way the
// server drives it: vendor requests, control and data messages on the four
// message endpoints, the command channels inside them, the loader's download
// and the board's return to the bus.
#include "channel_packets.h"
#include "usb_messages.h"

#include <board_files.h>
#include <sim_board.h>

#include <gtest/gtest.h>
#include <testsupport/wait.h>

#include <condition_variable>
#include <cstring>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using namespace zavusb;
using namespace zavusb::test;
using trovix::kernel::UsbResult;
using trovix::kernel::UsbSetup;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 10000;  // for answers of a board process on a loaded machine

// The kernel's side of the bus: notes when the board leaves.
struct Bus : trovix::kernel::BusDeviceHost {
  void InterruptLine(bool) override {}
  bool HostMemoryRead(uint64_t, void*, uint32_t) override { return false; }
  bool HostMemoryWrite(uint64_t, const void*, uint32_t) override { return false; }
  void MemoryWindowMoved(uint64_t) override {}
  // Each departure appends the delay the board announced, so tests can count departures and check
  // the delay. The lock and the wake-up let the call come from a thread other than the one waiting
  // in WaitLeft.
  void LeaveBus(int32_t returnAfterMs) override {
    std::lock_guard<std::mutex> guard(lock);
    left.push_back(returnAfterMs);
    changed.notify_all();
  }
  // The count covers departures since this Bus was made, because nothing clears the list: a test
  // that has seen one departure waits for 2 to see the next. A departure that came before the call
  // counts at once.
  bool WaitLeft(size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(kWaitMs), [&] { return left.size() >= count; });
  }
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int32_t> left;
};

// What the server does on the board's endpoints.
class Pc {
 public:
  // The model is held by reference, so a Pc must not be used after its board is replaced. Plug and
  // Return therefore make a new one.
  explicit Pc(trovix::sim::UsbBoardModel& model) : model_(model) {}

  UsbResult Setup(uint8_t type, uint8_t request, uint16_t value, uint16_t length, uint8_t* data, uint32_t* moved) {
    UsbSetup setup;
    setup.requestType = type;
    setup.request = request;
    setup.value = value;
    setup.length = length;
    return model_.Control(setup, data, moved, 1000);
  }
  // Request 9 with type 0x00 is the standard SET_CONFIGURATION, here choosing configuration 1. A
  // failed assertion leaves just this function, and the calling test runs on.
  void Configure() {
    uint32_t moved = 0;
    ASSERT_EQ(Setup(0x00, 9, 1, 0, nullptr, &moved), UsbResult::Ok);
  }
  std::string IdText() {
    uint8_t text[100] = {};
    uint32_t moved = 0;
    // One byte less than the buffer is asked for, and the buffer starts as zeros, so the text ends
    // in a zero at full length too. A failed request gives an empty string, which WaitRunning
    // takes as not running yet.
    if (Setup(0xC0, 7, 0, sizeof text - 1, text, &moved) != UsbResult::Ok) return "";
    return reinterpret_cast<const char*>(text);
  }
  bool WaitRunning() {
    auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    // The text is asked for before the deadline is looked at, so a board that already runs is
    // found on the first pass without sleeping.
    while (IdText() != "running") {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // Vendor request 4 and the receive permits of the command channels and the console.
  void Start() {
    uint8_t scratch[4];
    uint32_t moved = 0;
    ASSERT_EQ(Setup(0xC0, 4, 0, 4, scratch, &moved), UsbResult::Ok);
    // A room of 0 grants 65536 bytes rather than none. Without these permits the board would hold
    // back its answers on pipes 127, 126 and 0.
    Ctrl({Permits({{127, 0}, {126, 0}, {0, 0}})});
  }

  void Ctrl(const std::vector<Item>& items) { Write(kEndpointCtrlOut, CtrlMessage(items)); }
  void Write(uint8_t endpoint, Bytes bytes) {
    // The starting value makes the expectation below fail if the callback did not run before
    // Submit returned. The callback writes to this local by reference, so it must not run any
    // later.
    UsbResult result = UsbResult::NoAnswer;
    model_.Submit(endpoint, bytes.data(), static_cast<uint32_t>(bytes.size()),
                  [&](UsbResult r, uint32_t) { result = r; });  // OUT transfers end before Submit returns
    EXPECT_EQ(result, UsbResult::Ok);
  }
  std::optional<Bytes> Read(uint8_t endpoint, uint32_t length, int timeoutMs) {
    struct State {
      std::mutex lock;
      std::condition_variable done;
      bool finished = false;
      UsbResult result = UsbResult::NoAnswer;
      uint32_t moved = 0;
    };
    // The callback owns a share of both the state and the buffer, so they live as long as the
    // transfer may still write to them.
    auto state = std::make_shared<State>();
    auto buffer = std::make_shared<Bytes>(length);
    uint64_t id = model_.Submit(endpoint, buffer->data(), length, [state, buffer](UsbResult r, uint32_t n) {
      std::lock_guard<std::mutex> guard(state->lock);
      state->finished = true;
      state->result = r;
      state->moved = n;
      state->done.notify_all();
    });
    std::unique_lock<std::mutex> guard(state->lock);
    if (!state->done.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return state->finished; })) {
      // The callback takes the same lock, so holding it across Cancel would deadlock if the
      // callback runs inside that call or if Cancel waits for it.
      guard.unlock();
      model_.Cancel(id);
      guard.lock();
      // The cancelled transfer still has to report before its outcome is read. If it completed
      // just before the cancel, its result is Ok and its bytes are returned like those of any
      // other read.
      state->done.wait(guard, [&] { return state->finished; });
    }
    if (state->result != UsbResult::Ok) return std::nullopt;
    // The buffer was made for the longest message; it is cut to the bytes that really came, since
    // the parsers go by the size.
    buffer->resize(state->moved);
    return *buffer;
  }

  // Reads control messages and the DataIn messages they announce, confirming
  // everything, until `done` holds; false on a time-out.
  bool Serve(const std::function<bool()>& done, int ms = kWaitMs) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (Clock::now() > end) return false;
      // Short reads let the loop look at the condition and the deadline again every 50 ms while
      // the board is silent. The condition is not looked at within a message, so its items and its
      // data are dealt with together.
      auto m = Read(kEndpointCtrlIn, kCtrlInReadSize, 50);
      if (!m) continue;
      Control control = ParseControl(*m);
      if (!control.valid) continue;
      for (const Item& item : control.items) {
        // Looking at the first entry is enough because Send puts one entry in each message. A
        // confirmation without entries does not count, so Send goes on waiting after one.
        if (item.type == kInSendConfirm && item.count) {
          ++confirmations;
          lastTaken = Get32(item.entries.data(), kSendConfirmTaken);
          lastWantsNotice = item.entries[kSendConfirmWantsNotice] != 0;
        }
        for (size_t i = 0; item.type == kInReadyNotice && i < item.count; ++i)
          notices.insert(Get16(item.entries.data(), i * item.entrySize));
        // The request is acknowledged at once, and the flag lets a test wait for this moment.
        if (item.type == kInStopRequest) {
          stopRequested = true;
          Ctrl({{kOutStopAck, 0, 0, {}}});
        }
      }
      // The flag announces a DataIn message, which is read right here so that the two endpoints
      // stay in step.
      if (!(control.flags & kCtrlFlagDataFollows)) continue;
      auto data = Read(kEndpointDataIn, kDataBufferSize, kWaitMs);
      if (!data || data->size() < kDataHeaderSize) return false;
      // The first piece tells how many reads are still to come. A message of 5000 bytes sent in
      // pieces of 1000 announces 4, and the pieces are joined before parsing because an entry may
      // run across them.
      for (uint32_t reads = DataFurtherReads(data->data()); reads; --reads) {
        auto more = Read(kEndpointDataIn, kDataBufferSize, kWaitMs);
        if (!more) return false;
        data->insert(data->end(), more->begin(), more->end());
      }
      std::vector<DataEntry> entries;
      if (!ParseDataIn(*data, &entries)) return false;
      std::vector<Confirm> confirm;
      for (auto& e : entries) {
        received[e.pipe].insert(received[e.pipe].end(), e.data.begin(), e.data.end());
        // All bytes are reported as taken, with state 0 and room for another 1048576. This room is
        // the pipe's next permit, so a pipe permitted once keeps flowing for as long as Serve
        // runs.
        confirm.push_back({e.pipe, 0, 0, static_cast<uint32_t>(e.data.size()), 1u << 20});
      }
      Ctrl({Confirmations(confirm)});
    }
    return true;
  }

  // DataOut messages of at most a megabyte until the board took every byte,
  // each confirmed before the next; a board that is full is waited for.
  bool Send(uint16_t pipe, const std::string& bytes, uint32_t width = 4) {
    // The loop body runs before its condition is tested, so empty input still sends one message
    // with an empty entry and waits for its confirmation.
    size_t at = 0;
    do {
      size_t n = std::min<size_t>(kDataShare, bytes.size() - at);
      Bytes piece(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
      // Both marks are set before the write: a confirmation counts if it raises this number, and
      // an old ready notice for the pipe is dropped so that it cannot end the wait for a new one.
      uint32_t before = confirmations;
      notices.erase(pipe);
      // Up to 4 bytes ride in the entry itself as its head; a longer piece has head 0 and goes in
      // the body.
      Write(kEndpointDataOut, DataOut({{pipe, static_cast<uint16_t>(n <= 4 ? n : 0), width, piece}}));
      if (!Serve([&] { return confirmations > before; })) return false;
      // The board may take less than the piece. If it takes 4096 of 100000 bytes, the next piece
      // starts at byte 4096, so nothing is lost or sent twice.
      at += lastTaken;
      // A full pipe is left alone until its ready notice comes. After the last byte there is
      // nothing to wait for, even if the board wants to give notice.
      if (lastWantsNotice && at < bytes.size() && !Serve([&] { return notices.count(pipe) != 0; })) return false;
    } while (at < bytes.size());
    return true;
  }

  // A reply packet from a command channel: status and data.
  std::optional<std::pair<uint16_t, std::string>> Reply(uint16_t pipe) {
    // The reference stays valid while Serve adds other pipes, because inserting into a std::map
    // does not move its elements.
    auto& in = received[pipe];
    // The first word gives the packet's length in 4-byte words, itself included. A value of 5
    // means 20 bytes: 12 of header, with the status at byte 8, and 8 of data.
    auto whole = [&] { return in.size() >= 4 && in.size() >= size_t{Get32(in.data(), 0)} * 4; };
    if (!Serve(whole)) return std::nullopt;
    size_t size = size_t{Get32(in.data(), 0)} * 4;
    if (size < 12) return std::nullopt;
    std::pair<uint16_t, std::string> reply{Get16(in.data(), 8), std::string(in.begin() + 12, in.begin() + size)};
    // Just this packet is removed, so bytes of a following reply stay for the next call.
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
    return reply;
  }
  std::optional<std::pair<uint16_t, std::string>> Query(const std::string& text) {
    if (!Send(127, zavl::test::Request(++id_, 3, text))) return std::nullopt;
    return Reply(127);
  }
  std::optional<std::pair<uint16_t, std::string>> Configure(const std::string& text, const Bytes& data) {
    // The id is kept because the data block must carry the same one as its request. With data the
    // exchange has two steps: the request must be answered with status 0 before the block is sent,
    // and the second reply is the result. A refusal of the request is returned as it is, with no
    // block sent.
    uint32_t id = ++id_;
    if (!Send(126, zavl::test::Request(id, data.empty() ? 1 : 0x8001, text))) return std::nullopt;
    auto first = Reply(126);
    if (!first || first->first != 0 || data.empty()) return first;
    if (!Send(126, zavl::test::DataBlock(id, std::string(data.begin(), data.end())))) return std::nullopt;
    return Reply(126);
  }

  // Bytes by pipe in the order they came. Reply takes its packets off the front, while the tests
  // of the console and of the source look at the whole run.
  std::map<int, Bytes> received;
  uint32_t confirmations = 0;
  // This and the next field describe the latest confirmation, so they hold for a piece just until
  // the next one is confirmed.
  uint32_t lastTaken = 0;
  bool lastWantsNotice = false;
  std::set<int> notices;
  // Once set it stays set for this Pc; the one made by Return starts with false.
  bool stopRequested = false;

 private:
  trovix::sim::UsbBoardModel& model_;
  uint32_t id_ = 0;
};

// Reply data may carry padding after the text, so it is cut at the first zero byte. Without a zero
// the whole string is returned.
std::string Text(const std::string& data) { return data.substr(0, data.find('\0')); }

// A file that cannot be opened gives an empty library and no error here.
Bytes GuestLibrary() {
  std::ifstream in(std::string(TROVIX_BIN_DIR) + "/zavl@0300@0100.zlm", std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the server sends with "ZavlOsModuleLoad_sys": the lead length, then the
// boot block and the main image as the file's directory entry places them.
Bytes Download(const std::string& system, uint32_t interfaces, trovix::sim::ImageFault fault) {
  trovix::sim::ImageSpec spec;
  spec.systemName = system;
  spec.interfaces = interfaces;
  spec.library = GuestLibrary();
  spec.models = {{"ZAVUSB", 0}};
  spec.fault = fault;
  Bytes file = trovix::sim::BuildImageFile(spec);
  trovix::sim::image::DirectoryEntry entry;
  std::memcpy(&entry, file.data() + trovix::sim::image::kDirectoryOffset, sizeof entry);
  Bytes data(4);
  // The lead is the distance from the start of the image to its main part. It is worked out from
  // the directory entry, and the copy below is a single run of boot size plus main size bytes from
  // the same start.
  Set32(data.data(), 0, entry.mainOffset - entry.imageOffset);
  data.insert(data.end(), file.begin() + entry.imageOffset,
              file.begin() + entry.imageOffset + entry.bootSize + entry.mainSize);
  return data;
}

class UsbBoardCpu : public ::testing::Test {
 protected:
  // A test may call this again to replace its board. The description must be that of a USB board,
  // because the parsed device is cast without a check.
  void Plug(const std::string& description) {
    std::string error;
    auto device = trovix::sim::ParseBoard(description, &error, true);
    ASSERT_TRUE(device) << error;
    board_.reset(static_cast<trovix::sim::SimUsbBoard*>(device.release()));
    board_->Attach(&bus_);
    pc_ = std::make_unique<Pc>(board_->Model());
    pc_->Configure();
  }
  // The kernel's handling of a board that left: gone, then back.
  void Return() {
    // The board object stays the same, so what it keeps over a departure, such as the system it
    // was given, is still there. The new Pc starts without old bytes, notices or request ids.
    board_->Attach(nullptr);
    board_->Attach(&bus_);
    pc_ = std::make_unique<Pc>(board_->Model());
    pc_->Configure();
  }
  void TearDown() override {
    // Detaching comes before the members are destroyed, so that the board is off the bus when its
    // own destruction starts.
    if (board_) board_->Attach(nullptr);
  }

  // The order of these members matters: they are destroyed from the last to the first, so the Pc
  // goes before the board it refers to, and the board before the bus.
  Bus bus_;
  std::unique_ptr<trovix::sim::SimUsbBoard> board_;
  std::unique_ptr<Pc> pc_;
};

TEST_F(UsbBoardCpu, ZavlAnswersOnItsChannelsThroughTheMessageEndpoints) {
  Plug("usb port=1 serial=4711");
  ASSERT_TRUE(pc_->WaitRunning());
  EXPECT_GT(board_->Model().BoardProcess(), 0);
  pc_->Start();
  auto name = pc_->Query("ZavlName");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->first, 0);
  EXPECT_EQ(Text(name->second), "ZAVL3000");
  auto check = pc_->Query("ZavlIfCheck_sys 2.00");
  ASSERT_TRUE(check);
  EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(check->second.data()), 0), 1u);

  // The console on pipe 0.
  ASSERT_TRUE(pc_->Send(0, "D ENUM\r", 1));
  auto& console = pc_->received[0];
  // The output may arrive in several messages, so the wait is for its last line. The comparison
  // after it then checks the whole text, in which the carriage return sent comes back as carriage
  // return and line feed.
  ASSERT_TRUE(pc_->Serve([&] { return std::string(console.begin(), console.end()).find("no tasks\r\n") != std::string::npos; }));
  EXPECT_EQ(std::string(console.begin(), console.end()), "D ENUM\r\nno tasks\r\n");

  // A native sink takes more than its pipe holds; a native source's bytes arrive as permitted, in order.
  auto sinkPipe = pc_->Configure("ZavlCpCreate_sys Snk PC NUM=6 INPUT BINARY BYTE MAXSIZE=4096", {});
  ASSERT_TRUE(sinkPipe);
  auto sink = pc_->Query("ZavlPipeSink_sys Snk");
  ASSERT_TRUE(sink);
  EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(sink->second.data()), 0), 1u);
  // Send returns true once the board took all 100000 bytes. The pipe holds 4096, so this needs the
  // sink to keep emptying it.
  EXPECT_TRUE(pc_->Send(6, std::string(100000, 'x'), 1));
  auto created = pc_->Configure("ZavlCpCreate_sys Src PC NUM=5 OUTPUT BINARY BYTE MAXSIZE=4096", {});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->first, 0);
  auto source = pc_->Query("ZavlPipeSource_sys Src");
  ASSERT_TRUE(source);
  EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(source->second.data()), 0), 1u);
  pc_->Ctrl({Permits({{5, 10000}})});
  // The first permit covers 10000 bytes, so reaching 30000 shows that the room given in Serve's
  // confirmations works as further permits.
  ASSERT_TRUE(pc_->Serve([&] { return pc_->received[5].size() >= 30000; }));
  // Each byte is one more than the byte before it, and the cast lets 255 be followed by 0. A lost,
  // doubled or swapped piece would break the run.
  for (size_t i = 1; i < pc_->received[5].size(); ++i) {
    ASSERT_EQ(static_cast<uint8_t>(pc_->received[5][i - 1] + 1), pc_->received[5][i]) << i;
  }
}

TEST_F(UsbBoardCpu, AFreshExchangeVoidsWhatTheBoardQueuedForTheOldOne) {
  Plug("usb port=2");
  ASSERT_TRUE(pc_->WaitRunning());
  pc_->Start();
  // A query answered but never read: its messages wait on CtrlIn and DataIn.
  pc_->Write(kEndpointDataOut, DataOut({{127, 0, 4, [] {
                                           // The request is built by hand because Query would go
                                           // on to read the answer, which has to stay unread here.
                                           std::string r = zavl::test::Request(1, 3, "ZavlName");
                                           return Bytes(r.begin(), r.end());
                                         }()}}));
  // The answer must really be queued before the exchange is restarted; otherwise the check for an
  // empty endpoint would prove nothing.
  ASSERT_TRUE(trovix::test::WaitUntil([&] { return board_->Model().QueuedToHost(kEndpointCtrlIn) > 0; },
                                      std::chrono::milliseconds(kWaitMs)))
      << "the board never answered the query";
  uint8_t scratch[4];
  uint32_t moved = 0;
  // This is the request Start makes, sent here without the permits, so that the board has nothing
  // it may send.
  ASSERT_EQ(pc_->Setup(0xC0, 4, 0, 4, scratch, &moved), UsbResult::Ok);
  EXPECT_FALSE(pc_->Read(kEndpointCtrlIn, kCtrlInReadSize, 300)) << "nothing of the old exchange is left";
  // The query's bytes stayed with the board: the answer comes once permitted again.
  pc_->Ctrl({Permits({{127, 0}})});
  auto reply = pc_->Reply(127);
  ASSERT_TRUE(reply);
  EXPECT_EQ(Text(reply->second), "ZAVL3000");
}

TEST_F(UsbBoardCpu, TheLoaderTakesAnImageLeavesTheBusAndReturnsRunningIt) {
  Plug("usb port=3 serial=77 loader=1 reenum-drop=20 reenum-return=40");
  ASSERT_TRUE(pc_->WaitRunning());
  EXPECT_TRUE(board_->Model().RunsLoader());
  pc_->Start();
  auto name = pc_->Query("ZavlName");
  ASSERT_TRUE(name);
  EXPECT_NE(Text(name->second).find("LDR"), std::string::npos);

  using trovix::sim::ImageFault;
  // Each case must be refused: a wrong checksum, an image built for 1 interface where the accepted
  // ones have 2, a lead far beyond the two bytes that follow it, and a good image with ROM=true.
  struct Case {
    const char* name;
    std::string command;
    Bytes data;
  } refused[] = {
      {"checksum", "ZavlOsModuleLoad_sys [ROM=false]", Download("ZAVL3000-USB", 2, ImageFault::Checksum)},
      {"PCI image", "ZavlOsModuleLoad_sys [ROM=false]", Download("ZAVL3000-USB", 1, ImageFault::None)},
      {"lead past the end", "ZavlOsModuleLoad_sys [ROM=false]", Bytes{0xFF, 0xFF, 0, 0, 1, 2}},
      {"ROM", "ZavlOsModuleLoad_sys [ROM=true]", Download("ZAVL3000-USB", 2, ImageFault::None)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto reply = pc_->Configure(c.command, c.data);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->first, 0);
  }
  // A refused image must not make the board leave. The list being empty here also makes the wait
  // for one departure below stand for the accepted image.
  EXPECT_TRUE(bus_.left.empty());

  auto taken = pc_->Configure("ZavlOsModuleLoad_sys [ROM=false]", Download("ZAVL3000-USB9", 2, ImageFault::None));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->first, 0) << Text(taken->second);
  // Serving has to go on after the reply, because the board's stop request comes as a control
  // message and Serve is what acknowledges it.
  ASSERT_TRUE(pc_->Serve([&] { return pc_->stopRequested; }));
  ASSERT_TRUE(bus_.WaitLeft(1));
  EXPECT_EQ(bus_.left[0], 40);

  Return();
  ASSERT_TRUE(pc_->WaitRunning());
  EXPECT_FALSE(board_->Model().RunsLoader());
  // The descriptor is its length 6, the type 3 and two UTF-16 characters, so serial 77 outlived
  // the change of system.
  auto serial = board_->Model().StringDescriptor(3);
  EXPECT_EQ(serial, (Bytes{6, 3, '7', 0, '7', 0}));
  pc_->Start();
  name = pc_->Query("ZavlName");
  ASSERT_TRUE(name);
  EXPECT_EQ(Text(name->second), "ZAVL3000-USB9");

  // A reload of the running system goes the same way.
  taken = pc_->Configure("ZavlOsModuleLoad_sys", Download("ZAVL3000-USB10", 2, ImageFault::None));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->first, 0);
  // The bus still remembers the loader's departure, so the reload is the second one.
  ASSERT_TRUE(bus_.WaitLeft(2));
  Return();
  ASSERT_TRUE(pc_->WaitRunning());
  pc_->Start();
  name = pc_->Query("ZavlName");
  ASSERT_TRUE(name);
  EXPECT_EQ(Text(name->second), "ZAVL3000-USB10");
}

TEST_F(UsbBoardCpu, FaultsAndBoardsWithoutAProcessor) {
  // A message replaced by given bytes reaches the PC as they are.
  Plug("usb port=4 replace=ctrlin,1,BF00000001020304");
  ASSERT_TRUE(pc_->WaitRunning());
  pc_->Start();
  pc_->Write(kEndpointDataOut, DataOut({{127, 0, 4, Bytes(16, 0)}}));
  // The message is read directly because the test compares raw bytes, which Serve parses and does
  // not hand out.
  auto first = pc_->Read(kEndpointCtrlIn, kCtrlInReadSize, kWaitMs);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Bytes{0xBF, 0, 0, 0, 1, 2, 3, 4}));

  // Unprogrammed, or without a processor: a bridge with a serial string, nothing behind it.
  for (const char* description : {"usb port=5 product=0x2280 serial=12", "usb port=5 serial=12 cpu=0"}) {
    SCOPED_TRACE(description);
    Plug(description);
    EXPECT_EQ(board_->Model().BoardProcess(), -1);
    EXPECT_EQ(board_->Model().StringDescriptor(3), (Bytes{6, 3, '1', 0, '2', 0}));
    // One request is enough; WaitRunning would sit out its whole time-out here.
    EXPECT_NE(pc_->IdText(), "running");
  }

  // Dropping off mid-transfer ends the processor; the return starts a new one.
  Plug("usb port=6 drop=2000 return=30");
  ASSERT_TRUE(pc_->WaitRunning());
  pid_t before = board_->Model().BoardProcess();
  pc_->Start();
  // The transfer of 4096 bytes goes past the 2000 after which this board drops, so it cannot
  // complete.
  Bytes big(4096, 1);
  UsbResult result = UsbResult::Ok;
  // Write is not used because it expects Ok. The result starts as Ok, so Gone can come from
  // nowhere but the callback.
  board_->Model().Submit(kEndpointDataOut, big.data(), 4096, [&](UsbResult r, uint32_t) { result = r; });
  EXPECT_EQ(result, UsbResult::Gone);
  ASSERT_TRUE(bus_.WaitLeft(1));
  EXPECT_EQ(bus_.left.back(), 30);
  Return();
  ASSERT_TRUE(pc_->WaitRunning());
  EXPECT_NE(board_->Model().BoardProcess(), before);
  // Signal 0 sends nothing and just asks whether the process exists. An ended child that nobody
  // has waited for still exists, so -1 also shows that it was collected.
  EXPECT_EQ(::kill(before, 0), -1) << "the old processor is gone";
}

// A board's identity: the block at 0xF800 of its EEPROM and the serial string
// its bridge shows, which the server reads when the board comes back.
TEST(UsbBoardIdentity, EachBoardHasOneSerialInItsEepromAndItsSerialString) {
  using trovix::sim::EepromFault;
  using trovix::sim::EepromSpec;
  // The process id in the name keeps test runs at the same time from writing each other's files.
  auto file = [](const std::string& name, const EepromSpec& spec) {
    const std::string path = ::testing::TempDir() + "/" + name + "-" + std::to_string(::getpid());
    trovix::sim::WriteFile(path, trovix::sim::BuildEeprom(spec));
    return path;
  };
  // The same spec serves all three files and just its fault changes, so the oversize and blank
  // ones differ from the good one in nothing else.
  EepromSpec spec;
  spec.bridge = 0x3380;
  spec.serial = 4903;
  spec.model = "ZAV3000/2-16M";
  const std::string programmed = file("usb4903", spec);
  spec.fault = EepromFault::Oversize;
  const std::string oversize = file("oversize", spec);
  spec.fault = EepromFault::Blank;
  const std::string blank = file("blank", spec);

  // The block's texts, or none (all ones), at 0xF800.
  auto block = [](trovix::sim::UsbBoardModel& model) {
    const std::vector<uint8_t> eeprom = model.Eeprom();
    const uint8_t* data = eeprom.data() + 0xF800 + 64;
    // The 12 bytes compared are the 11 characters of the mark and its closing zero, so a longer
    // word with the same start does not match.
    if (std::memcmp(eeprom.data() + 0xF800, "$VELTR_PIDS", 12) != 0) return std::string("none");
    return std::string(reinterpret_cast<const char*>(data + 4)) + " " + reinterpret_cast<const char*>(data + 16) +
           " " + reinterpret_cast<const char*>(data + 40);
  };
  // Without a serial or an EEPROM file the number follows from the place: port 3 gives 21003, bus
  // 2 with port 7 gives 22007. A programmed file brings its own serial, and naming the same one
  // beside it is accepted.
  struct Case {
    std::string plug;
    const char* serial;  // shown in string 3
    const char* block;   // serial, model code and model text of the EEPROM's block
  } cases[] = {
      {"usb port=3", "21003", "21003 ZAV3000/2 ZAV3000/2"},
      {"usb bus=2 port=7 protocol=2282", "22007", "22007 ZAV3000/2 ZAV3000/2"},
      {"usb port=3 serial=77", "77", "77 ZAV3000/2 ZAV3000/2"},
      {"usb port=3 eeprom=" + programmed, "4903", "4903 ZAV3000/2-16M ZAV3000/2"},
      {"usb port=3 serial=4903 eeprom=" + programmed, "4903", "4903 ZAV3000/2-16M ZAV3000/2"},
      // An unprogrammed bridge, or a blank EEPROM: no block, the serial as given.
      {"usb port=3 product=0x2280", "21003", "none"},
      {"usb port=3 serial=12 eeprom=" + blank, "12", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plug);
    std::string error;
    auto board = trovix::sim::ParseBoard(c.plug, &error);
    ASSERT_TRUE(board) << error;
    auto& model = static_cast<trovix::sim::SimUsbBoard&>(*board).Model();
    EXPECT_EQ(model.Serial(), c.serial);
    // The length byte counts itself, the type and two bytes for each digit: 21003 gives 2 + 2 * 5
    // = 12.
    Bytes text{static_cast<uint8_t>(2 + 2 * std::strlen(c.serial)), 3};
    for (const char* p = c.serial; *p; ++p) text.insert(text.end(), {static_cast<uint8_t>(*p), 0});
    EXPECT_EQ(model.StringDescriptor(3), text);
    EXPECT_EQ(block(model), c.block);
  }
  // Refused are a serial that contradicts the file's 4903, an EEPROM of the wrong size, a number
  // followed by letters, 4294967296 as the first value beyond 32 bits, and an empty serial. Each
  // must also leave an error text.
  for (const std::string& refused : {"usb port=3 serial=4904 eeprom=" + programmed, "usb port=3 eeprom=" + oversize,
                                     std::string("usb port=3 serial=12ab"), std::string("usb port=3 serial=4294967296"),
                                     std::string("usb port=3 serial=")}) {
    std::string error;
    EXPECT_FALSE(trovix::sim::ParseBoard(refused, &error)) << refused;
    EXPECT_FALSE(error.empty()) << refused;
  }
}

}  // namespace
