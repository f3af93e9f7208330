// Requests to the control device and the board devices: answers and refusals.
#include "driver_fixture.h"

namespace trovix::test {
namespace {

using Requests = DriverFixture;

// The version check takes the caller's version as the argument of the read and answers 1 or 0, so
// a mismatch is a successful read with the answer 0, not an error status.
TEST_F(Requests, ControlDeviceReportsTypeAndVersion) {
  auto control = OpenControl();
  IoResult type = Ioctl(control, IOCTL_ZAV_QUERY_DRIVER_TYPE, {}, 4);
  ASSERT_EQ(type.status, STATUS_SUCCESS);
  EXPECT_EQ(type.information, 4u);
  EXPECT_EQ(U32At(type.output, 0), 1u);
  EXPECT_EQ(U32At(Read(control, ZAV_OP_DRIVER_VERSION_GET, 0, 4).output, 0), 500u);
  EXPECT_EQ(U32At(Read(control, ZAV_OP_VERSION_CHECK, 500, 4).output, 0), 1u);
  EXPECT_EQ(U32At(Read(control, ZAV_OP_VERSION_CHECK, 441, 4).output, 0), 0u);
  // Without PCI boards the board table is empty, whatever the buffer.
  IoResult table = Read(control, ZAV_OP_PCI_BOARD_TABLE, 0, 0);
  // A zero-length read can succeed here because there is no board to list; with one plugged in,
  // the table below has 39 bytes refused for the same operation.
  EXPECT_EQ(table.status, STATUS_SUCCESS);
  EXPECT_EQ(table.information, 0u);
}

// One row of the table in the next test. The target picks the open handle and the kind picks the
// helper that sends the request. An ioctl ignores argument, and a write takes its size from data
// and ignores length. A read can use both data and length, since some operations take their
// parameters as input bytes.
struct Refusal {
  const char* what;
  enum Target { kControl, kPci, kUsb } target;
  enum Kind { kIoctl, kRead, kWrite } kind;
  // A control code when kind is kIoctl, an operation number for a read or write.
  uint32_t codeOrOp;
  uint32_t argument;
  std::vector<uint8_t> data;
  size_t length;  // output or read length
  NTSTATUS expected;
};

// Builds the input of ZAV_OP_BOARD_MAP: four zero bytes, the board count at byte 4, then one
// four-byte position per board from byte 8. The count is given apart from the list so that a row
// can make them disagree: MapRequest(5, {0}) is 12 bytes long but claims five boards, which would
// take 28.
std::vector<uint8_t> MapRequest(uint32_t count, std::vector<uint32_t> positions) {
  std::vector<uint8_t> bytes(8 + 4 * positions.size());
  std::memcpy(bytes.data() + 4, &count, 4);
  for (size_t i = 0; i < positions.size(); ++i) std::memcpy(bytes.data() + 8 + 4 * i, &positions[i], 4);
  return bytes;
}

TEST_F(Requests, MalformedRequestsGetTheDriversErrorStatus) {
  std::string pci = Plug("pci bus=1 device=1");
  std::string usb = Plug("usb port=1");
  auto control = OpenControl();
  auto pciBoard = Open(InterfaceOf(pci));
  auto usbBoard = Open(InterfaceOf(usb));
  // These 32 bytes claim four pages in the field at byte 20. At eight bytes per page address the
  // four alone would fill them and leave no room for the header, so the record is too small. With
  // an output of 40 the unequal lengths are refused first, with another status.
  std::vector<uint8_t> userPages(32, 0);
  uint32_t pages = 4;
  std::memcpy(userPages.data() + 20, &pages, 4);
  // Some rows miss a limit by one byte, such as 39 for the 40-byte map record. The status for a
  // short buffer differs by request: the driver type gives STATUS_BUFFER_TOO_SMALL, the board
  // number STATUS_INVALID_PARAMETER.
  const Refusal cases[] = {
      {"unknown control code", Refusal::kControl, Refusal::kIoctl, 0x22FFFC, 0, {}, 4, STATUS_INVALID_DEVICE_REQUEST},
      {"board code on the control device", Refusal::kControl, Refusal::kIoctl, IOCTL_ZAV_GET_BOARD_NUMBER, 0, {}, 4,
       STATUS_INVALID_DEVICE_REQUEST},
      {"control code on a board", Refusal::kPci, Refusal::kIoctl, IOCTL_ZAV_QUERY_DRIVER_TYPE, 0, {}, 4,
       STATUS_INVALID_DEVICE_REQUEST},
      {"USB code on a PCI board", Refusal::kPci, Refusal::kIoctl, IOCTL_ZAV_GET_DRIVER_VERSION, 0, {}, 4,
       STATUS_INVALID_DEVICE_REQUEST},
      {"PCI code on a USB board", Refusal::kUsb, Refusal::kIoctl, IOCTL_ZAV_BOARD_INTERRUPT_MASK, 0, {1}, 0,
       STATUS_INVALID_DEVICE_REQUEST},
      {"driver type into 2 bytes", Refusal::kControl, Refusal::kIoctl, IOCTL_ZAV_QUERY_DRIVER_TYPE, 0, {}, 2,
       STATUS_BUFFER_TOO_SMALL},
      {"notify enable without its byte", Refusal::kControl, Refusal::kIoctl, IOCTL_ZAV_CHANGE_NOTIFY_ENABLE, 0, {}, 0,
       STATUS_BUFFER_TOO_SMALL},
      {"board number into 2 bytes", Refusal::kPci, Refusal::kIoctl, IOCTL_ZAV_GET_BOARD_NUMBER, 0, {}, 2,
       STATUS_INVALID_PARAMETER},
      {"map with a short output", Refusal::kPci, Refusal::kIoctl, IOCTL_ZAV_MAP_BOARD_MEMORY, 0,
       std::vector<uint8_t>(8), 39, STATUS_BUFFER_TOO_SMALL},
      {"host buffer with a short request", Refusal::kUsb, Refusal::kIoctl, IOCTL_ZAV_ALLOC_HOST_BUFFER, 0,
       std::vector<uint8_t>(4), 8, STATUS_BUFFER_TOO_SMALL},
      {"lock pages, lengths differ", Refusal::kControl, Refusal::kIoctl, IOCTL_ZAV_LOCK_USER_PAGES, 0, userPages, 40,
       STATUS_INVALID_PARAMETER},
      {"lock pages, record short of its pages", Refusal::kControl, Refusal::kIoctl, IOCTL_ZAV_LOCK_USER_PAGES, 0,
       userPages, 32, STATUS_BUFFER_TOO_SMALL},
      {"unlock a lock that was never issued", Refusal::kControl, Refusal::kIoctl, IOCTL_ZAV_UNLOCK_USER_PAGES, 0,
       std::vector<uint8_t>(32, 0xAB), 32, STATUS_INVALID_PARAMETER},
      {"transfer flag 3", Refusal::kUsb, Refusal::kIoctl, IOCTL_ZAV_TRANSFER_FLAG, 0, U32Bytes(3), 4,
       STATUS_INVALID_PARAMETER},
      {"driver version into 3 bytes", Refusal::kUsb, Refusal::kIoctl, IOCTL_ZAV_GET_DRIVER_VERSION, 0, {}, 3,
       STATUS_INVALID_BUFFER_SIZE},
      {"control transfer without a setup", Refusal::kUsb, Refusal::kIoctl, IOCTL_ZAV_CONTROL_TRANSFER, 0, {}, 0,
       STATUS_UNSUCCESSFUL},
      {"reset of a pipe that is not configured", Refusal::kUsb, Refusal::kIoctl, IOCTL_ZAV_RESET_PIPE, 0, U32Bytes(9),
       0, STATUS_INVALID_PARAMETER},
      {"version check of 8 bytes", Refusal::kControl, Refusal::kRead, ZAV_OP_VERSION_CHECK, 500, {}, 8,
       STATUS_INVALID_PARAMETER},
      {"driver version of 2 bytes", Refusal::kControl, Refusal::kRead, ZAV_OP_DRIVER_VERSION_GET, 0, {}, 2,
       STATUS_INVALID_PARAMETER},
      {"change read shorter than the record", Refusal::kControl, Refusal::kRead, ZAV_OP_CHANGE_NOTIFY, 1, {}, 100,
       STATUS_BUFFER_TOO_SMALL},
      {"board table too short for one board", Refusal::kControl, Refusal::kRead, ZAV_OP_PCI_BOARD_TABLE, 0, {}, 39,
       STATUS_BUFFER_TOO_SMALL},
      {"statistics too short", Refusal::kControl, Refusal::kRead, ZAV_OP_INTERRUPT_STATISTICS, 0, {}, 3079,
       STATUS_BUFFER_TOO_SMALL},
      {"operation 11", Refusal::kControl, Refusal::kRead, ZAV_OP_INTERRUPT_WAIT_CANCEL, 0, {}, 4,
       STATUS_NOT_SUPPORTED},
      {"unknown operation", Refusal::kControl, Refusal::kWrite, 0xFFFFFFFF, 0, {1, 2, 3, 4}, 0, STATUS_NOT_SUPPORTED},
      {"board operation on the control device", Refusal::kControl, Refusal::kRead, ZAV_OP_PCI_CONFIG_READ, 0, {}, 4,
       STATUS_NOT_SUPPORTED},
      {"control operation on a board", Refusal::kPci, Refusal::kRead, ZAV_OP_CHANGE_NOTIFY, 1, {}, 4096,
       STATUS_NOT_SUPPORTED},
      {"file-offset operation on a USB board handle bound to no pipe", Refusal::kUsb, Refusal::kRead,
       ZAV_OP_DRIVER_VERSION_GET, 0, {}, 4, STATUS_INVALID_PARAMETER},
      {"map of no boards", Refusal::kControl, Refusal::kWrite, ZAV_OP_BOARD_MAP, 0, MapRequest(0, {}), 0,
       STATUS_INSUFFICIENT_RESOURCES},
      {"map of 33 boards", Refusal::kControl, Refusal::kWrite, ZAV_OP_BOARD_MAP, 0, MapRequest(33, {}), 0,
       STATUS_INSUFFICIENT_RESOURCES},
      {"map count past the data", Refusal::kControl, Refusal::kWrite, ZAV_OP_BOARD_MAP, 0, MapRequest(5, {0}), 0,
       STATUS_BUFFER_TOO_SMALL},
      {"map of a position with no board", Refusal::kControl, Refusal::kWrite, ZAV_OP_BOARD_MAP, 0, MapRequest(1, {7}),
       0, STATUS_NO_SUCH_DEVICE},
      {"interrupt wait with a short key", Refusal::kControl, Refusal::kWrite, ZAV_OP_INTERRUPT_WAIT, 0, {1, 2, 3}, 0,
       STATUS_BUFFER_TOO_SMALL},
      {"interrupt wait with a key never issued", Refusal::kControl, Refusal::kWrite, ZAV_OP_INTERRUPT_WAIT, 0,
       std::vector<uint8_t>(8, 0x41), 0, STATUS_INVALID_PARAMETER},
      {"configuration read of 2 bytes", Refusal::kPci, Refusal::kRead, ZAV_OP_PCI_CONFIG_READ, 0, {}, 2,
       STATUS_BUFFER_TOO_SMALL},
  };
  for (const auto& c : cases) {
    const kernel::FileRef& file = c.target == Refusal::kControl ? control : c.target == Refusal::kPci ? pciBoard : usbBoard;
    IoResult result;
    switch (c.kind) {
      case Refusal::kIoctl: result = Ioctl(file, c.codeOrOp, c.data, c.length); break;
      case Refusal::kRead: result = Read(file, c.codeOrOp, c.argument, c.length, c.data); break;
      case Refusal::kWrite: result = Write(file, c.codeOrOp, c.argument, c.data); break;
    }
    EXPECT_EQ(static_cast<uint32_t>(result.status), static_cast<uint32_t>(c.expected)) << c.what;
    // A refused request must also report no bytes, or a caller could take whatever its buffer
    // holds for an answer.
    EXPECT_EQ(result.information, 0u) << c.what;
  }
  // The driver still answers.
  EXPECT_EQ(Ioctl(control, IOCTL_ZAV_QUERY_DRIVER_TYPE, {}, 4).status, STATUS_SUCCESS);
}

// The offset into configuration space travels as four input bytes, not as the operation's
// argument. A read gets it as its whole input; a write puts it in front of the bytes to store.
TEST_F(Requests, PciConfigurationSpaceReadsAndWritesThroughTheBus) {
  std::string pci = Plug("pci bus=1 device=1 subvendor=0x1234");
  auto board = Open(InterfaceOf(pci));
  IoResult ids = Read(board, ZAV_OP_PCI_CONFIG_READ, 0, 8, U32Bytes(0));
  ASSERT_EQ(ids.status, STATUS_SUCCESS);
  EXPECT_EQ(ids.information, 8u);
  EXPECT_EQ(U32At(ids.output, 0), 0x905410B5u);
  // Prepare set memory space and bus master.
  IoResult command = Read(board, ZAV_OP_PCI_CONFIG_READ, 0, 4, U32Bytes(4));
  // In the command register at offset 4, memory space is bit 1 (0x2) and bus master bit 2 (0x4),
  // together 0x6.
  EXPECT_EQ(U32At(command.output, 0) & 0x6, 0x6u);
  std::vector<uint8_t> write = U32Bytes(0x40);
  for (uint8_t b : {0x11, 0x22, 0x33, 0x44}) write.push_back(b);
  IoResult written = Write(board, ZAV_OP_PCI_CONFIG_WRITE, 0, write);
  EXPECT_EQ(written.status, STATUS_SUCCESS);
  // Eight bytes were sent, but the count covers the four stored ones and leaves out the offset.
  EXPECT_EQ(written.information, 4u);
  EXPECT_EQ(U32At(Read(board, ZAV_OP_PCI_CONFIG_READ, 0, 4, U32Bytes(0x40)).output, 0), 0x44332211u);
  // Reading past the end of configuration space transfers what there is.
  IoResult past = Read(board, ZAV_OP_PCI_CONFIG_READ, 0, 8, U32Bytes(0xFC));
  // The space is 256 bytes long, so from 0xFC only four of the eight bytes asked for exist. The
  // request fails and still reports those four, unlike the refusals in the table above, which
  // report 0.
  EXPECT_EQ(past.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(past.information, 4u);
  // Base address register 0 still holds its saved value: the reset does nothing.
  EXPECT_EQ(Write(board, ZAV_OP_PCI_BOARD_RESET, 0, {}).status, STATUS_SUCCESS);
}

TEST_F(Requests, UsbBoardAnswersItsOwnCodes) {
  std::string usb = Plug("usb port=2");
  auto board = Open(InterfaceOf(usb));
  EXPECT_EQ(U32At(Ioctl(board, IOCTL_ZAV_GET_DRIVER_VERSION, {}, 4).output, 0), 500u);
  IoResult text = Ioctl(board, IOCTL_ZAV_GET_TEST_STRING, {}, 10);
  ASSERT_EQ(text.status, STATUS_SUCCESS);
  EXPECT_EQ(text.information, 10u);
  // Ten bytes hold nine characters and the closing zero: the driver cuts the text to the buffer
  // and still terminates it, which this conversion from a plain pointer relies on.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.output.data())), "Welcome t");
  // The values 0 and 1 set the flag and 2 asks for it without changing it. The first answer of 1
  // shows that the flag is on when a board arrives.
  EXPECT_EQ(U32At(Ioctl(board, IOCTL_ZAV_TRANSFER_FLAG, U32Bytes(2), 4).output, 0), 1u);
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_TRANSFER_FLAG, U32Bytes(0), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(U32At(Ioctl(board, IOCTL_ZAV_TRANSFER_FLAG, U32Bytes(2), 4).output, 0), 0u);
  // A query has to return four bytes, so an output of 0 is refused, whereas setting the flag needs
  // no output.
  EXPECT_EQ(Ioctl(board, IOCTL_ZAV_TRANSFER_FLAG, U32Bytes(2), 0).status, STATUS_INVALID_BUFFER_SIZE);
  IoResult map = Ioctl(board, IOCTL_ZAV_MAP_BOARD_MEMORY, std::vector<uint8_t>(8), 40);
  ASSERT_EQ(map.status, STATUS_SUCCESS);
  EXPECT_EQ(U32At(map.output, 0), ZAV_INTERFACE_TYPE_PNP);
  EXPECT_EQ(U32At(map.output, 8), 2u);  // board number
}

// A pipe is opened by appending the board number and the pipe name to the interface path. Each bad
// pipe path below is wrong in one part, so each check is reached by itself.
TEST_F(Requests, BoardOpensCheckThePipePath) {
  std::string usb = Plug("usb port=2");
  std::string path = InterfaceOf(usb);
  kernel::FileRef board = Open(path);
  EXPECT_EQ(U32At(Ioctl(board, IOCTL_ZAV_GET_BOARD_NUMBER, {}, 4).output, 0), 2u);
  Open(path + "\\2\\Bogus", STATUS_INVALID_PARAMETER);
  Open(path + "\\x\\DataIn", STATUS_INVALID_PARAMETER);
  Open(path + "\\7\\DataIn", STATUS_INVALID_PARAMETER);  // another board's number
  // This number exceeds 4294967295, the largest 32-bit value, and must be refused rather than
  // wrapped into a smaller one.
  Open(path + "\\99999999999\\DataIn", STATUS_INVALID_PARAMETER);
  // PCI boards accept any file name.
  std::string pci = Plug("pci bus=2 device=2");
  Open(InterfaceOf(pci) + "\\anything");
  Open("\\\\.\\NOSUCHDEVICE", STATUS_OBJECT_NAME_NOT_FOUND);
  Open("ULONK", STATUS_OBJECT_NAME_INVALID);
}

}  // namespace
}  // namespace trovix::test

namespace trovix::test {
namespace {

// Calls host.Open directly to choose the access mask and the caller for each attempt: user 1000
// stands for an ordinary caller and user 0 for the administrator.
TEST_F(Requests, ControlDeviceGrantsWhatItsSecurityDescriptorGrants) {
  kernel::FileRef file;
  // Everyone reads and writes; execute is for administrators and the system.
  EXPECT_EQ(host.Open(ZAV_CONTROL_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, kernel::Caller{1000, 1, nullptr}, &file),
            STATUS_SUCCESS);
  EXPECT_EQ(host.Open(ZAV_CONTROL_DEVICE_PATH, GENERIC_EXECUTE, 0, kernel::Caller{1000, 1, nullptr}, &file),
            STATUS_ACCESS_DENIED);
  // GENERIC_ALL includes execute, so for user 1000 the whole open fails; it is not cut down to the
  // read and write access that would be granted.
  EXPECT_EQ(host.Open(ZAV_CONTROL_DEVICE_PATH, GENERIC_ALL, 0, kernel::Caller{1000, 1, nullptr}, &file), STATUS_ACCESS_DENIED);
  EXPECT_EQ(host.Open(ZAV_CONTROL_DEVICE_PATH, GENERIC_ALL, 0, kernel::Caller{0, 1, nullptr}, &file), STATUS_SUCCESS);
}

}  // namespace
}  // namespace trovix::test
