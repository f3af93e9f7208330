// UlonK's USB boards against the simulated bridge: pipe binding, held
// transfers, pieces of 16384 bytes and the zero-length rule, the USB codes,
// the board start, and the query-remove handshake with the server.
#include "ulonk_fixture.h"

#include <sim_board.h>
#include <usb_board.h>

#include <future>

namespace trovix::test {
namespace {

constexpr size_t kPiece = 16384;

class UlonKUsb : public UsbHelpers<UlonKFixture> {
 protected:
  void SetUp() override {
    ::setenv("TROVIX_ULONK_READY_POLL_MS", "5", 1);
    ::setenv("TROVIX_ULONK_QUERY_REMOVE_MS", "300", 1);
    UlonKFixture::SetUp();
  }
  void TearDown() override {
    ::unsetenv("TROVIX_ULONK_READY_POLL_MS");
    ::unsetenv("TROVIX_ULONK_QUERY_REMOVE_MS");
  }
};

TEST_F(UlonKUsb, PipesBindByNumberNameAndAccessAndDataWaitsForTheResume) {
  PlugUsb("usb port=2");
  EXPECT_EQ(number_, 2u);
  OpenPipe("\\DataIn", GENERIC_READ);
  OpenPipe("\\datain", GENERIC_READ);  // names compare without case
  OpenPipe("\\DataOut", GENERIC_READ, STATUS_INVALID_PARAMETER);  // a write pipe wants write access
  OpenPipe("\\Nothing", GENERIC_READ | GENERIC_WRITE, STATUS_INVALID_PARAMETER);
  Open(path_ + "\\3\\DataIn", STATUS_INVALID_PARAMETER, GENERIC_READ);

  auto board = Open(path_);
  EXPECT_EQ(PipeRead(board, 16)->Wait().status, STATUS_INVALID_PARAMETER) << "the board itself moves no data";
  auto in = OpenPipe("\\DataIn", GENERIC_READ);
  auto held = PipeRead(in, 8);
  EXPECT_TRUE(held->pended);
  board_->Model().SendToHost(0x81, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_FALSE(held->Wait(std::chrono::milliseconds(100)).status == STATUS_SUCCESS) << "held until the resume";
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_VENDOR_REQUEST_4, {}, 0).status, STATUS_SUCCESS);
  IoResult served = held->Wait();
  EXPECT_EQ(served.status, STATUS_SUCCESS);
  EXPECT_EQ(served.output, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // A held read whose handle closes is cancelled.
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_BOARD_START, {0}, 0).status, STATUS_SUCCESS);
  auto again = PipeRead(in, 8);
  host.Close(in);
  EXPECT_EQ(again->Wait().status, STATUS_CANCELLED);
}

TEST_F(UlonKUsb, WritesGoInPiecesAndWholePacketsEndWithAZeroLengthPacketWhileTheFlagIsSet) {
  PlugUsb("usb port=2");
  auto board = Open(path_);
  ASSERT_EQ(Ioctl(board, IOCTL_ZAV_VENDOR_REQUEST_4, {}, 0).status, STATUS_SUCCESS);
  auto out = OpenPipe("\\DataOut", GENERIC_WRITE);
  struct Case {
    uint32_t flag;
    size_t length;
    bool zeroLength;
  } cases[] = {{1, 1024, true}, {0, 1024, false}, {1, 1000, false}, {1, kPiece + 512, true}, {1, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.flag) + " " + std::to_string(c.length));
    IoResult flag = Ioctl(board, IOCTL_ZAV_TRANSFER_FLAG, U32Bytes(c.flag), 4);
    ASSERT_EQ(flag.status, STATUS_SUCCESS);
    EXPECT_EQ(U32At(flag.output, 0), c.flag);
    auto data = Pattern(c.length, 3);
    IoResult written = PipeWrite(out, data);
    EXPECT_EQ(written.status, STATUS_SUCCESS);
    EXPECT_EQ(written.information, c.length);
    std::vector<uint8_t> received, message;
    size_t pieces = 0;
    while (received.size() < c.length && board_->Model().ReceiveFromHost(0x02, &message, 2000)) {
      received.insert(received.end(), message.begin(), message.end());
      EXPECT_LE(message.size(), kPiece);
      ++pieces;
    }
    EXPECT_EQ(received, data);
    EXPECT_EQ(pieces, (c.length + kPiece - 1) / kPiece);
    bool more = board_->Model().ReceiveFromHost(0x02, &message, 50);
    EXPECT_EQ(more, c.zeroLength);
    if (more) {
      EXPECT_TRUE(message.empty());
    }
  }
}

TEST_F(UlonKUsb, LongReadsRunInPiecesAndAShortPieceEndsThem) {
  PlugUsb("usb port=2");
  auto board = Open(path_);
  ASSERT_EQ(Ioctl(board, IOCTL_ZAV_VENDOR_REQUEST_4, {}, 0).status, STATUS_SUCCESS);
  auto in = OpenPipe("\\DataIn", GENERIC_READ);
  auto data = Pattern(40000, 9);
  auto read = PipeRead(in, data.size());
  board_->Model().SendToHost(0x81, data);
  IoResult whole = read->Wait();
  ASSERT_EQ(whole.status, STATUS_SUCCESS);
  EXPECT_EQ(whole.information, data.size());
  EXPECT_EQ(whole.output, data);

  auto part = Pattern(20000, 1);
  board_->Model().SendToHost(0x81, part);
  IoResult cut = PipeRead(in, 40000)->Wait();
  EXPECT_EQ(cut.status, STATUS_SUCCESS);
  EXPECT_EQ(cut.information, part.size());
  EXPECT_EQ(std::vector<uint8_t>(cut.output.begin(), cut.output.begin() + part.size()), part);
  EXPECT_EQ(PipeRead(in, 0)->Wait().status, STATUS_SUCCESS);
  // A piece in flight ends when its handle closes.
  auto closing = OpenPipe("\\DataIn", GENERIC_READ);
  auto pending = PipeRead(closing, 3 * kPiece);
  EXPECT_TRUE(pending->pended);
  host.Close(closing);
  EXPECT_EQ(pending->Wait().status, STATUS_CANCELLED);

  // A board pulled out fails the read that waits on it.
  auto waiting = PipeRead(in, 64);
  ASSERT_EQ(host.Unplug(board_->InstanceId(), true), STATUS_SUCCESS);
  EXPECT_NE(waiting->Wait().status, STATUS_SUCCESS);
}

TEST_F(UlonKUsb, UsbCodesAnswerWithTheirSizesChecked) {
  PlugUsb("usb port=2");
  auto board = Open(path_);
  struct Case {
    ULONG code;
    std::vector<uint8_t> input;
    size_t output;
    NTSTATUS status;
    ULONG_PTR information;
  } cases[] = {
      {IOCTL_ZAV_GET_DRIVER_VERSION, {}, 4, STATUS_SUCCESS, 4},
      {IOCTL_ZAV_GET_DRIVER_VERSION, {}, 8, STATUS_INVALID_BUFFER_SIZE, 0},
      {IOCTL_ZAV_GET_TEST_STRING, {}, 100, STATUS_SUCCESS, 48},
      {IOCTL_ZAV_GET_TEST_STRING, {}, 10, STATUS_SUCCESS, 10},
      {IOCTL_ZAV_QUERY_RESERVED, {}, 4, STATUS_SUCCESS, 4},
      {IOCTL_ZAV_GET_LAST_USBD_STATUS, {}, 4, STATUS_SUCCESS, 4},
      {IOCTL_ZAV_TRANSFER_FLAG, U32Bytes(3), 4, STATUS_INVALID_PARAMETER, 0},
      {IOCTL_ZAV_TRANSFER_FLAG, U32Bytes(2), 0, STATUS_INVALID_BUFFER_SIZE, 0},
      {IOCTL_ZAV_TRANSFER_FLAG, {1}, 4, STATUS_INVALID_PARAMETER, 0},
      {IOCTL_ZAV_GET_USBD_VERSION, {}, 4, STATUS_INVALID_BUFFER_SIZE, 0},
      {IOCTL_ZAV_GET_DESCRIPTOR, {1, 0, 0, 0}, 18, STATUS_SUCCESS, 18},
      {IOCTL_ZAV_GET_DESCRIPTOR, {1, 0}, 18, STATUS_INVALID_BUFFER_SIZE, 0},
      {IOCTL_ZAV_RESET_PIPE, U32Bytes(99), 0, STATUS_INVALID_PARAMETER, 0},
      {IOCTL_ZAV_SELECT_CONFIGURATION, {7}, 0, STATUS_INVALID_PARAMETER, 0},
      {IOCTL_ZAV_CONTROL_TRANSFER, {}, 0, STATUS_UNSUCCESSFUL, 0},  // not armed
      {IOCTL_ZAV_SET_CONTROL_SETUP, {1, 2, 3}, 0, STATUS_INVALID_BUFFER_SIZE, 0},
      {IOCTL_ZAV_NOP, {}, 0, STATUS_SUCCESS, 0},
      {IOCTL_ZAV_MAP_BOARD_MEMORY, std::vector<uint8_t>(8), 40, STATUS_SUCCESS, 40},
      {IOCTL_ZAV_MAP_BOARD_MEMORY, std::vector<uint8_t>(8), 39, STATUS_BUFFER_TOO_SMALL, 0},
      {IOCTL_ZAV_UNMAP_BOARD_MEMORY, {1}, 0, STATUS_INVALID_BUFFER_SIZE, 0},
      {IOCTL_ZAV_GET_BOARD_NUMBER, {}, 4, STATUS_INVALID_DEVICE_REQUEST, 0},
  };
  for (const auto& c : cases) {
    IoResult result = Ioctl(board, c.code, c.input, c.output);
    EXPECT_EQ(result.status, c.status) << std::hex << c.code;
    EXPECT_EQ(result.information, c.information) << std::hex << c.code;
  }
  IoResult version = Ioctl(board, IOCTL_ZAV_GET_DRIVER_VERSION, {}, 4);
  EXPECT_EQ(U32At(version.output, 0), 441u);
  IoResult text = Ioctl(board, IOCTL_ZAV_GET_TEST_STRING, {}, 100);
  EXPECT_EQ(std::string(text.output.begin(), text.output.end()), "Welcome to the ULONK kernel driver test session!");
  IoResult map = Ioctl(board, IOCTL_ZAV_MAP_BOARD_MEMORY, std::vector<uint8_t>(8), 40);
  EXPECT_EQ(U32At(map.output, 0), ZAV_INTERFACE_TYPE_PNP);
  EXPECT_EQ(U32At(map.output, 8), 2u);
  EXPECT_EQ(U32At(map.output, 32), 0u);

  // A control transfer: get the device descriptor through the armed packet.
  ZAV_USB_SETUP_PACKET setup{0x80, 6, 0x0100, 0, 18};
  std::vector<uint8_t> packet(8);
  std::memcpy(packet.data(), &setup, 8);
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_SET_CONTROL_SETUP, packet, 0).status, STATUS_SUCCESS);
  IoResult descriptor = Ioctl(board, IOCTL_ZAV_CONTROL_TRANSFER, {}, 18);
  EXPECT_EQ(descriptor.status, STATUS_SUCCESS);
  EXPECT_EQ(descriptor.information, 18u);
  EXPECT_EQ(descriptor.output[1], 1u);
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_SET_CONTROL_SETUP, packet, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_CONTROL_TRANSFER, {}, 17).status, STATUS_INVALID_BUFFER_SIZE);
  ZAV_USB_SETUP_PACKET odd{0x03, 1, 0, 0, 0};  // recipient "other": no such request
  std::memcpy(packet.data(), &odd, 8);
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_SET_CONTROL_SETUP, packet, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_CONTROL_TRANSFER, {}, 0).status, STATUS_INVALID_PARAMETER);
}

TEST_F(UlonKUsb, TheBoardStartPollsForReadinessAndIdentifiesItself) {
  struct Case {
    const char* description;
    bool ready;
    uint8_t flag;
    NTSTATUS status;
    uint32_t readyQueries;
    std::string text;
    uint32_t plain;
  } cases[] = {
      {"usb port=3", true, 0, STATUS_SUCCESS, 1, "ZAV USB board", 0},
      {"usb port=3", false, 0, STATUS_TIMEOUT, 10, "ZAV USB board", 0},
      {"usb port=3", false, 1, STATUS_SUCCESS, 10, "ZAV USB board", 0},  // request 6 answers
      {"usb port=3 product=0x2280", false, 0, STATUS_SUCCESS, 0, "unknown", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description + std::string(c.ready ? " ready" : " busy") + " flag " + std::to_string(c.flag));
    std::string id = PlugUsb(c.description);
    board_->Model().SetReady(c.ready);
    auto board = Open(path_);
    EXPECT_EQ(Ioctl(board, IOCTL_ZAV_BOARD_START, {c.flag}, 0).status, c.status);
    EXPECT_EQ(board_->Model().VendorRequestCount(5), c.readyQueries);
    IoResult text = Ioctl(board, IOCTL_ZAV_GET_BOARD_ID_TEXT, {}, 64);
    EXPECT_EQ(text.status, STATUS_SUCCESS);
    EXPECT_EQ(text.information, c.text.size() + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.output.data())), c.text);
    EXPECT_EQ(U32At(Ioctl(board, IOCTL_ZAV_MAP_BOARD_MEMORY, std::vector<uint8_t>(8), 40).output, 32), c.plain);
    host.Close(board);
    ASSERT_EQ(host.Unplug(id, true), STATUS_SUCCESS);
  }
}

TEST_F(UlonKUsb, AQueryRemoveAsksTheServerWhichGrantsRefusesOrSaysNothing) {
  auto control = OpenControl();
  struct Case {
    int answer;  // the unmap word the server sends; -1 none
    NTSTATUS status;
  } cases[] = {{1, STATUS_SUCCESS}, {0, STATUS_UNSUCCESSFUL}, {-1, STATUS_UNSUCCESSFUL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(Ioctl(control, IOCTL_ZAV_CHANGE_NOTIFY_ENABLE, {1}, 0).status, STATUS_SUCCESS);
    std::string id = PlugUsb("usb port=4");
    ChangeRead(control);
    auto board = Open(path_);
    ASSERT_EQ(Ioctl(board, IOCTL_ZAV_MAP_BOARD_MEMORY, std::vector<uint8_t>(8), 40).status, STATUS_SUCCESS);
    auto removal = std::async(std::launch::async, [&] { return host.Unplug(id, false); });
    // The attached board's event completes the read at once.
    IoResult asked = ChangeRead(control);
    ASSERT_EQ(asked.status, STATUS_SUCCESS);
    EXPECT_THAT(ChangeRecord(asked.output).Events(),
                ::testing::ElementsAre(std::make_pair(ZAV_CHANGE_EVENT_REMOVE_REQUESTED, number_)));
    if (c.answer >= 0) {
      EXPECT_EQ(Ioctl(board, IOCTL_ZAV_UNMAP_BOARD_MEMORY, U32Bytes(c.answer), 0).status, STATUS_SUCCESS);
    }
    EXPECT_EQ(removal.get(), c.status);
    host.Close(board);
    if (c.status != STATUS_SUCCESS) {
      ASSERT_EQ(host.Unplug(id, true), STATUS_SUCCESS);
    }
  }
  // Without notification the removal is granted without asking, and a read
  // in flight ends instead of holding the removal up.
  EXPECT_EQ(Ioctl(control, IOCTL_ZAV_CHANGE_NOTIFY_DISABLE, {}, 0).status, STATUS_SUCCESS);
  std::string id = PlugUsb("usb port=5");
  auto board = Open(path_);
  ASSERT_EQ(Ioctl(board, IOCTL_ZAV_VENDOR_REQUEST_4, {}, 0).status, STATUS_SUCCESS);
  auto in = OpenPipe("\\DataIn", GENERIC_READ);
  auto waiting = PipeRead(in, 64);
  EXPECT_TRUE(waiting->pended);
  EXPECT_EQ(host.Unplug(id, false), STATUS_SUCCESS);
  EXPECT_EQ(waiting->Wait().status, STATUS_CANCELLED);
}

TEST_F(UlonKUsb, SleepAndWakeSuspendsAndResumesTheBoard) {
  auto control = OpenControl();
  PlugUsb("usb port=2");
  auto board = Open(path_);
  ASSERT_EQ(Ioctl(board, IOCTL_ZAV_VENDOR_REQUEST_4, {}, 0).status, STATUS_SUCCESS);
  uint32_t suspends = board_->Model().VendorRequestCount(3);
  host.SleepAndWake();
  EXPECT_EQ(board_->Model().VendorRequestCount(3), suspends + 1);
  EXPECT_EQ(U32At(Read(control, ZAV_OP_CHANGE_COUNTER_GET, 0, 4).output, 0), 1u);
  // Data flows again once the server resumes the board.
  auto in = OpenPipe("\\DataIn", GENERIC_READ);
  auto read = PipeRead(in, 4);
  board_->Model().SendToHost(0x81, {9, 8, 7, 6});
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_VENDOR_REQUEST_4, {}, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(read->Wait().status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace trovix::test
