// TrovixDriverKernel's USB boards against the simulated bridge: configuration,
// pipe transfers in pieces, zero-length packets, vendor requests, control
// transfers, and untrusted descriptors.
#include "driver_fixture.h"

#include <ZavDeviceUsb.h>
#include <usb_board.h>

#include <numeric>
#include <thread>

namespace trovix::test {
namespace {

using namespace std::chrono_literals;

// Runs the driver with waits taken from an environment variable and adds Control for control
// transfers. After PlugUsb, board_, path_ and number_ refer to the board plugged in last.
class Usb : public UsbHelpers<DriverFixture> {
 protected:
  // The driver reads its waits whenever it loads (again after its last board left).
  void SetUp() override {
    ::setenv("TROVIX_USB_WAITS", "vendor=200,poll=5", 1);
    DriverFixture::SetUp();
  }
  void TearDown() override { ::unsetenv("TROVIX_USB_WAITS"); }

  // A control transfer takes two requests in this order: the first hands the driver the setup
  // packet, the second runs it and carries the data. The setup's own length field and outputLength
  // are separate, so a test can make them disagree.
  IoResult Control(const kernel::FileRef& board, ZAV_USB_SETUP_PACKET setup, std::vector<uint8_t> input,
                   size_t outputLength) {
    std::vector<uint8_t> packet(sizeof setup);
    std::memcpy(packet.data(), &setup, sizeof setup);
    EXPECT_EQ(Ioctl(board, IOCTL_ZAV_SET_CONTROL_SETUP, packet, 0).status, STATUS_SUCCESS);
    return Ioctl(board, IOCTL_ZAV_CONTROL_TRANSFER, std::move(input), outputLength);
  }
};

TEST_F(Usb, PipePathsBindByNumberAccessAndDirection) {
  PlugUsb("usb port=2");
  for (int index = 0; index < ZAV_PIPE_COUNT; ++index) {
    static const char* const kNames[] = ZAV_PIPE_NAMES;
    OpenPipe(kNames[index], index % 2 ? GENERIC_READ : GENERIC_WRITE);
  }
  Open(path_ + "\\7\\DataIn", STATUS_INVALID_PARAMETER, GENERIC_READ);  // another board's number
  Open(path_ + "\\" + std::to_string(number_) + "\\DataOut", STATUS_INVALID_PARAMETER, GENERIC_READ);
  // A read on the data-out pipe or on the board itself moves nothing.
  auto out = OpenPipe("\\dataout", GENERIC_READ | GENERIC_WRITE);
  // The handle was opened with read access too, so the refusal comes from the direction of the
  // pipe. The lower-case name in the open also shows that pipe names match without regard to case.
  EXPECT_EQ(PipeRead(out, 16)->Wait().status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PipeRead(Open(path_), 16)->Wait().status, STATUS_INVALID_PARAMETER);
}

// Packets on this pipe are 512 bytes. A transfer that ends on a full packet, such as 1024 = 2 *
// 512, does not show the receiver where it ends, so an empty packet follows while the flag is 1.
// With 1000 bytes the last packet has 488 and marks the end itself.
TEST_F(Usb, WholePacketWritesEndWithAZeroLengthPacketWhileTheFlagIsSet) {
  PlugUsb("usb port=2");
  auto board = Open(path_);
  auto out = OpenPipe("\\DataOut", GENERIC_WRITE);
  struct Case {
    uint32_t flag;
    size_t length;
    bool zeroLength;
  } cases[] = {{1, 1024, true}, {0, 1024, false}, {1, 1000, false}, {1, 512, true},
               {1, TZavDeviceUsb::kPieceSize + 512, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.flag) + " " + std::to_string(c.length));
    ASSERT_EQ(Ioctl(board, IOCTL_ZAV_TRANSFER_FLAG, U32Bytes(c.flag), 0).status, STATUS_SUCCESS);
    auto data = Pattern(c.length, 3);
    IoResult written = PipeWrite(out, data);
    EXPECT_EQ(written.status, STATUS_SUCCESS);
    EXPECT_EQ(written.information, c.length);
    std::vector<uint8_t> received, message;
    size_t pieces = 0;
    while (received.size() < c.length && board_->Model().ReceiveFromHost(0x02, &message, 2000)) {
      received.insert(received.end(), message.begin(), message.end());
      ++pieces;
    }
    EXPECT_EQ(received, data);
    EXPECT_EQ(pieces, (c.length + TZavDeviceUsb::kPieceSize - 1) / TZavDeviceUsb::kPieceSize);
    // An empty packet between two pieces would have raised the piece count above, so the one found
    // here closes the whole write, however many pieces it had.
    bool more = board_->Model().ReceiveFromHost(0x02, &message, 50);
    EXPECT_EQ(more, c.zeroLength);
    if (more) { EXPECT_TRUE(message.empty()); }
  }
}

TEST_F(Usb, LongReadsRunInPiecesAndAShortPieceEndsThem) {
  PlugUsb("usb port=2");
  auto in = OpenPipe("\\DataIn", GENERIC_READ);
  auto data = Pattern(5u << 20, 9);
  auto read = PipeRead(in, data.size());
  board_->Model().SendToHost(0x81, data);
  IoResult whole = read->Wait();
  ASSERT_EQ(whole.status, STATUS_SUCCESS);
  EXPECT_EQ(whole.information, data.size());
  EXPECT_EQ(whole.output, data);

  // 3 MiB arrive: the second piece is short, so the read ends with what came.
  auto part = Pattern(3u << 20, 1);
  board_->Model().SendToHost(0x81, part);
  IoResult cut = PipeRead(in, 5u << 20)->Wait();
  EXPECT_EQ(cut.status, STATUS_SUCCESS);
  EXPECT_EQ(cut.information, part.size());
  EXPECT_EQ(cut.output, part);
}

// A transfer the board ends inside its submit completes during dispatch, on
// the caller's thread, however many pieces it takes; one that waits for the
// board pends and completes when the board's data comes.
TEST_F(Usb, TransfersTheBoardEndsAtOnceCompleteDuringDispatch) {
  PlugUsb("usb port=2");
  auto out = OpenPipe("\\DataOut", GENERIC_WRITE);
  auto in = OpenPipe("\\DataIn", GENERIC_READ);
  for (size_t length : {size_t{4096}, 2 * TZavDeviceUsb::kPieceSize + 512}) {
    SCOPED_TRACE(length);
    // Submits the request itself, since PipeWrite returns only the finished result and would hide
    // whether the request pended.
    kernel::IoRequest write;
    write.type = WdfRequestTypeWrite;
    write.data = Pattern(length, 5);
    auto written = Submit(out, write);
    EXPECT_FALSE(written->pended);
    EXPECT_TRUE(written->Done());
    EXPECT_EQ(written->Wait().information, length);
    std::vector<uint8_t> received, message;
    // Both lengths are whole packets, so with the flag on by default the empty packet of the first
    // write can still be queued in the next round. It adds nothing to received and the loop goes
    // on.
    while (received.size() < length && board_->Model().ReceiveFromHost(0x02, &message, 2000))
      received.insert(received.end(), message.begin(), message.end());
    EXPECT_EQ(received, write.data);

    auto queued = Pattern(length, 8);
    board_->Model().SendToHost(0x81, queued);
    auto ready = PipeRead(in, length);
    EXPECT_FALSE(ready->pended);
    EXPECT_EQ(ready->Wait().output, queued);
  }
  auto waiting = PipeRead(in, 64);
  EXPECT_TRUE(waiting->pended);
  EXPECT_FALSE(waiting->Done());
  board_->Model().SendToHost(0x81, Pattern(64, 2));
  IoResult later = waiting->Wait();
  EXPECT_EQ(later.status, STATUS_SUCCESS);
  EXPECT_EQ(later.output, Pattern(64, 2));
}

TEST_F(Usb, TwoLongTransfersOfOneDirectionRunAtOnce) {
  PlugUsb("usb port=2");
  auto data = OpenPipe("\\DataIn", GENERIC_READ);
  auto control = OpenPipe("\\ControlIn", GENERIC_READ);
  auto first = PipeRead(data, 3u << 20);
  auto second = PipeRead(control, 3u << 20);
  auto a = Pattern(3u << 20, 1), b = Pattern(3u << 20, 2);
  board_->Model().SendToHost(0x85, b);
  board_->Model().SendToHost(0x81, a);
  IoResult one = first->Wait(), two = second->Wait();
  EXPECT_EQ(one.status, STATUS_SUCCESS);
  EXPECT_EQ(two.status, STATUS_SUCCESS);
  EXPECT_EQ(one.output, a);
  EXPECT_EQ(two.output, b);
}

TEST_F(Usb, PendingPiecesEndWhenTheirHandleClosesOrTheBoardIsPulled) {
  PlugUsb("usb port=2");
  for (size_t length : {size_t{64}, size_t{3u << 20}}) {
    auto in = OpenPipe("\\DataIn", GENERIC_READ);
    auto read = PipeRead(in, length);
    EXPECT_FALSE(read->Done());
    host.Close(in);
    EXPECT_EQ(read->Wait().status, STATUS_CANCELLED) << length;
  }
  auto in = OpenPipe("\\DataIn", GENERIC_READ);
  auto small = PipeRead(in, 64);
  auto control = OpenPipe("\\ControlIn", GENERIC_READ);
  auto big = PipeRead(control, 3u << 20);
  ASSERT_EQ(host.Unplug(board_->InstanceId(), true), STATUS_SUCCESS);
  // Done is checked before Wait because Wait would block: the reads must have ended by the time
  // Unplug returns. Which error they carry is left open.
  EXPECT_TRUE(small->Done());
  EXPECT_TRUE(big->Done());
  EXPECT_NE(small->Wait().status, STATUS_SUCCESS);
  EXPECT_NE(big->Wait().status, STATUS_SUCCESS);
  EXPECT_EQ(PipeRead(in, 64)->Wait().status, STATUS_DEVICE_REMOVED);
}

TEST_F(Usb, ConfigurationSelectionUnconfiguresAndIsRefusedWhileTransfersRun) {
  PlugUsb("usb port=2");
  auto board = Open(path_);
  auto in = OpenPipe("\\DataIn", GENERIC_READ);
  auto pending = PipeRead(in, 16);
  // The read above is still pending, so the configuration must not change under it. Three bytes
  // from the board then end that 16-byte read as a short packet, and later selections are judged
  // by their number.
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_SELECT_CONFIGURATION, {1}, 0).status, STATUS_INVALID_DEVICE_STATE);
  board_->Model().SendToHost(0x81, {1, 2, 3});
  EXPECT_EQ(pending->Wait().information, 3u);
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_SELECT_CONFIGURATION, {5}, 0).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_SELECT_CONFIGURATION, {0}, 0).status, STATUS_SUCCESS);
  // The pipe handle stays open across the change: it fails with STATUS_NOINTERFACE while no
  // configuration is selected and works again, without a new open, once configuration 1 is back.
  EXPECT_EQ(PipeRead(in, 16)->Wait().status, STATUS_NOINTERFACE);
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_RESET_PIPE, U32Bytes(1), 0).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_SELECT_CONFIGURATION, {1}, 0).status, STATUS_SUCCESS);
  board_->Model().SendToHost(0x81, {4});
  EXPECT_EQ(PipeRead(in, 16)->Wait().output, std::vector<uint8_t>({4}));
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_RESET_PIPE, U32Bytes(1), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_RESET_PORT, {}, 0).status, STATUS_SUCCESS);
}

TEST_F(Usb, BoardStartPollsForReadinessAndUnprogrammedBridgesStartAtOnce) {
  // The last column counts vendor request 5, the readiness query. A ready board needs one; a busy
  // board is asked ten times and then either times out or, with flag 1, is started through request
  // 6. Product 0x2280 is not asked at all, and a board that stalls fails the start with no query
  // counted.
  struct Case {
    const char* description;
    bool ready;
    uint8_t flag;
    NTSTATUS expected;
    uint32_t readyQueries;
  } cases[] = {
      {"usb port=3", true, 0, STATUS_SUCCESS, 1},
      {"usb port=3", false, 0, STATUS_TIMEOUT, 10},
      {"usb port=3", false, 1, STATUS_SUCCESS, 10},  // request 6 answers
      {"usb port=3 product=0x2280", false, 0, STATUS_SUCCESS, 0},
      {"usb port=3 fault=stall", true, 0, STATUS_UNSUCCESSFUL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description + std::string(c.ready ? " ready" : " busy") + " flag " + std::to_string(c.flag));
    std::string id = PlugUsb(c.description);
    board_->Model().SetReady(c.ready);
    auto board = Open(path_);
    EXPECT_EQ(Ioctl(board, IOCTL_ZAV_BOARD_START, {c.flag}, 0).status, c.expected);
    EXPECT_EQ(board_->Model().VendorRequestCount(5), c.readyQueries);
    host.Close(board);
    ASSERT_EQ(host.Unplug(id, true), STATUS_SUCCESS);
  }
}

TEST_F(Usb, IdentificationTextReadsOnlyWhatTheBoardReturned) {
  // The information value is the text length with its closing zero: 13 + 1 = 14 for the board's
  // text, 7 + 1 = 8 for "unknown". When the returned bytes hold no zero, as with an output of 5,
  // it is 1 although five bytes came back. Four bytes cannot hold "unknown" and are refused, while
  // a stalled request falls back to that text with success.
  struct Case {
    const char* description;
    size_t output;
    NTSTATUS status;
    size_t information;
    std::string text;
  } cases[] = {
      {"usb port=4", 64, STATUS_SUCCESS, 14, "ZAV USB board"},
      {"usb port=4", 5, STATUS_SUCCESS, 1, "ZAV U"},  // no zero inside what came back
      {"usb port=4 product=0x2280", 24, STATUS_SUCCESS, 8, "unknown"},
      {"usb port=4 product=0x2280", 4, STATUS_INVALID_BUFFER_SIZE, 0, ""},
      {"usb port=4 fault=stall", 8, STATUS_SUCCESS, 8, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.description) + " into " + std::to_string(c.output));
    std::string id = PlugUsb(c.description);
    auto board = Open(path_);
    IoResult text = Ioctl(board, IOCTL_ZAV_GET_BOARD_ID_TEXT, {}, c.output);
    EXPECT_EQ(text.status, c.status);
    EXPECT_EQ(text.information, c.information);
    if (!c.text.empty()) {
      ASSERT_GE(text.output.size(), c.information);
      EXPECT_EQ(std::string(text.output.begin(), text.output.begin() + std::min(c.text.size(), text.output.size())),
                c.text.substr(0, text.output.size()));
    }
    if (std::strstr(c.description, "0x2280")) {
      IoResult map = Ioctl(board, IOCTL_ZAV_MAP_BOARD_MEMORY, std::vector<uint8_t>(8), 40);
      EXPECT_EQ(U32At(map.output, 32), 1u);
    }
    host.Close(board);
    ASSERT_EQ(host.Unplug(id, true), STATUS_SUCCESS);
  }
}

TEST_F(Usb, ControlTransfersServeTheirPacketsAndNeverOverrunTheOutput) {
  PlugUsb("usb port=5 serial=10042 protocol=3380");
  auto board = Open(path_);
  // Builds the expected string descriptor: total length, type 3, two bytes per character and a
  // closing zero character. "10042" gives 2 * 5 + 4 = 14 bytes.
  auto utf16 = [](const std::string& text) {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(2 * text.size() + 4), 3};
    for (char c : text) bytes.insert(bytes.end(), {static_cast<uint8_t>(c), 0});
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
  };
  // The setup fields are request type, request, value, index and length. Request 6 reads a
  // descriptor, with its type in the high byte of value and its index in the low byte: 0x0303 is
  // string 3, here the serial number.
  IoResult serial = Control(board, {0x80, 6, 0x0303, 0, 256}, {}, 256);
  ASSERT_EQ(serial.status, STATUS_SUCCESS);
  auto expected = utf16("10042");
  EXPECT_EQ(serial.information, expected.size());
  EXPECT_EQ(std::vector<uint8_t>(serial.output.begin(), serial.output.begin() + serial.information), expected);
  IoResult options = Control(board, {0x80, 6, 0x0304, 0, 256}, {}, 256);
  EXPECT_EQ(std::vector<uint8_t>(options.output.begin(), options.output.begin() + options.information),
            utf16("DepInf=UsbPlx"));
  // The whole descriptor has 2 * 13 + 4 = 30 bytes; a string is cut to the length asked for,
  // whereas a device descriptor one byte short is refused below.
  IoResult cut = Control(board, {0x80, 6, 0x0304, 0, 6}, {}, 6);
  EXPECT_EQ(cut.information, 6u);

  IoResult device = Control(board, {0x80, 6, 0x0100, 0, 18}, {}, 18);
  EXPECT_EQ(device.information, 18u);
  EXPECT_EQ(device.output[10] | device.output[11] << 8, 0x3380);
  EXPECT_EQ(Control(board, {0x80, 6, 0x0100, 0, 17}, {}, 17).status, STATUS_INVALID_BUFFER_SIZE);
  IoResult configuration = Control(board, {0x80, 6, 0x0200, 0, 256}, {}, 256);
  // A 9-byte configuration header, a 9-byte interface descriptor and eight 7-byte endpoint
  // descriptors make 74 bytes.
  EXPECT_EQ(configuration.information, 9u + 9u + 8u * 7u);
  EXPECT_EQ(Control(board, {0x80, 6, 0x0100, 0, 18}, {}, 17).status, STATUS_INVALID_BUFFER_SIZE);  // length field
  EXPECT_EQ(Control(board, {0x81, 10, 0, 0, 1}, {}, 1).output.at(0), 0);
  EXPECT_EQ(Control(board, {0x23, 1, 0, 0, 0}, {}, 0).status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Control(board, {0x00, 9, 1, 0, 0}, {}, 0).status, STATUS_NOT_SUPPORTED);  // not CLEAR or SET_FEATURE

  // Host versions: {800, 1} from this server, {700, 41, 1} from the previous one.
  std::vector<uint8_t> previous{0xBC, 2, 0, 0, 41, 0, 0, 0, 1, 0, 0, 0};
  // The numbers are stored low byte first: 0xBC, 2 is 2 * 256 + 188 = 700, and 0x20, 3 below is 3
  // * 256 + 32 = 800.
  EXPECT_EQ(Control(board, {0x40, 8, 0, 0, 12}, previous, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(board_->Model().HostVersion(), previous);
  std::vector<uint8_t> version{0x20, 3, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(Control(board, {0x40, 8, 0, 0, 8}, version, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(board_->Model().HostVersion(), version);
  // Four bytes are one number, 10 are no multiple of four and 16 are four numbers. The check after
  // the loop shows that none of them replaced the version on the board.
  for (uint16_t length : {4, 10, 16}) {  // not two or three whole numbers
    std::vector<uint8_t> odd(length, 7);
    EXPECT_NE(Control(board, {0x40, 8, 0, 0, length}, odd, 0).status, STATUS_SUCCESS) << length;
  }
  EXPECT_EQ(board_->Model().HostVersion(), version);
  IoResult text = Control(board, {0xC0, 7, 0, 0, 64}, {}, 64);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.output.data())), "ZAV USB board");
  IoResult usbd = Ioctl(board, IOCTL_ZAV_GET_USBD_VERSION, {}, 8);
  EXPECT_EQ(usbd.information, 8u);
}

TEST_F(Usb, ASilentBoardAnswersWithinTheTimeOut) {
  PlugUsb("usb port=6 fault=silent");
  auto board = Open(path_);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_VENDOR_REQUEST_1, {}, 0).status, STATUS_IO_TIMEOUT);
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_GET_BOARD_ID_TEXT, {}, 24).information, 8u);  // "unknown"
  // Both requests together must end within this bound; the text request falls back to "unknown"
  // instead of failing as the vendor request does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Polls the kernel host until the condition holds or 10 s pass.
template <class Condition>
bool Eventually(Condition condition) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(Usb, ABoardThatDropsOffMidTransferLeavesAndReturnsAsANewArrival) {
  // The board drops off after 4096 bytes. The first write brings it to 3000 and the second would
  // need 6000, so it breaks part way and reports 0 bytes, even though some may have crossed.
  std::string id = PlugUsb("usb port=8 drop=4096 return=50");
  auto out = OpenPipe("\\DataOut", GENERIC_WRITE);
  EXPECT_EQ(PipeWrite(out, Pattern(3000, 1)).status, STATUS_SUCCESS);
  IoResult cut = PipeWrite(out, Pattern(3000, 2));
  EXPECT_NE(cut.status, STATUS_SUCCESS);
  EXPECT_EQ(cut.information, 0u);
  // The interface has to be seen gone first; waiting only for a non-empty path could succeed at
  // once on the board that has not left yet.
  ASSERT_TRUE(Eventually([&] { return InterfaceOf(id).empty(); }));
  ASSERT_TRUE(Eventually([&] { return !InterfaceOf(id).empty(); }));
  host.Close(out);
  // OpenPipe depends on these two, and both belong to the earlier arrival, so they are read again
  // before the next open.
  path_ = InterfaceOf(id);
  number_ = BoardNumber(id);  // the driver left with its last board: numbering starts again
  auto again = OpenPipe("\\DataOut", GENERIC_WRITE);
  EXPECT_EQ(PipeWrite(again, Pattern(3000, 3)).status, STATUS_SUCCESS);

  std::string gone = PlugUsb("usb port=9 drop=16");
  auto lost = OpenPipe("\\DataOut", GENERIC_WRITE);
  EXPECT_NE(PipeWrite(lost, Pattern(64, 4)).status, STATUS_SUCCESS);
  EXPECT_TRUE(Eventually([&] { return InterfaceOf(gone).empty(); }));
}

// A device whose descriptors come from the test.
class ScriptedDevice : public kernel::BusDevice {
 public:
  explicit ScriptedDevice(std::vector<uint8_t> configuration) : configuration_(std::move(configuration)) {}
  kernel::BusKind Kind() const override { return kernel::BusKind::Usb; }
  std::string InstanceId() const override { return "USB\\VID_0525&PID_3380\\9&9"; }
  std::string HardwareId() const override { return "USB\\VID_0525&PID_3380"; }
  std::string Description() const override { return "scripted"; }
  std::string Location() const override { return "Port_#0009.Hub_#0009"; }
  uint32_t BusNumber() const override { return 9; }
  uint32_t Address() const override { return 9; }
  // Answers enough for a start: the device and configuration descriptors, and request 9, which
  // selects the configuration, with no data. Anything else stalls.
  kernel::UsbResult UsbControl(const kernel::UsbSetup& setup, uint8_t* data, uint32_t* transferred,
                               uint32_t) override {
    std::vector<uint8_t> answer;
    if (setup.request == 6 && setup.value >> 8 == 1) answer = sim::UsbBoardModel({}).DeviceDescriptor();
    else if (setup.request == 6 && setup.value >> 8 == 2) answer = configuration_;
    else if (setup.request == 9) answer = {};
    else return kernel::UsbResult::Stall;
    *transferred = std::min<uint32_t>(setup.length, static_cast<uint32_t>(answer.size()));
    // The count is capped at the length asked for, so a total field that claims more than
    // configuration_ holds shows up as a short answer. The copy is skipped for an empty answer,
    // whose data pointer may be null.
    if (*transferred) std::memcpy(data, answer.data(), *transferred);
    return kernel::UsbResult::Ok;
  }

 private:
  std::vector<uint8_t> configuration_;
};

TEST_F(Usb, MalformedConfigurationDescriptorsFailTheStart) {
  std::vector<uint8_t> good = sim::UsbBoardModel({}).ConfigurationDescriptor();
  auto with = [&](size_t at, uint8_t value) {
    auto bytes = good;
    bytes[at] = value;
    return bytes;
  };
  // Byte 2 is the low byte of the total length, byte 9 the length of the descriptor after the
  // 9-byte header, and size - 7 the length of the last endpoint, which at 9 would run two bytes
  // past the end. A total of 4 is less than the header itself, and the last row delivers five of
  // its nine bytes.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    NTSTATUS expected;
  } cases[] = {
      {"well formed", good, STATUS_SUCCESS},
      {"zero-length descriptor inside", with(9, 0), STATUS_DEVICE_DATA_ERROR},
      {"endpoint overruns the total", with(good.size() - 7, 9), STATUS_DEVICE_DATA_ERROR},
      {"total longer than what comes", with(2, static_cast<uint8_t>(good.size() + 20)), STATUS_DEVICE_DATA_ERROR},
      {"total shorter than the header", with(2, 4), STATUS_DEVICE_DATA_ERROR},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 5), STATUS_DEVICE_DATA_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = std::make_shared<ScriptedDevice>(c.bytes);
    EXPECT_EQ(host.Plug(device), c.expected);
    // The rows share one instance ID, so a device that did start is unplugged before the next row
    // plugs in its own.
    if (c.expected == STATUS_SUCCESS) { EXPECT_EQ(host.Unplug(device->InstanceId(), true), STATUS_SUCCESS); }
  }
}

}  // namespace
}  // namespace trovix::test
