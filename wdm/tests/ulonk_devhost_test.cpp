// UlonK in a real devhost: a process that holds views, a host buffer, locked
// pages and an interrupt wait is killed, and nothing of it stays behind; a
// board pulled out under a process leaves its views harmless until it closes.
#include <ZavDriverProtocol.h>
#include <platform/files.h>
#include <platform/kernel.h>
#include <platform/register_access.h>
#include <platform/setupapi.h>
#include <testsupport/child_process.h>
#include <testsupport/system_root.h>
#include <testsupport/wait.h>

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <fstream>

namespace trovix::test {
namespace {

constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

std::string Simboard(const std::vector<std::string>& args) {
  ChildProcess tool((BinDir() / "simboard").string(), args);
  EXPECT_EQ(tool.Wait(std::chrono::seconds(30)), 0) << tool.Output();
  return tool.Output();
}

std::string FirstInterface(const GUID& interfaceClass) {
  HDEVINFO set = SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  std::string path;
  if (set != INVALID_HANDLE_VALUE && SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, 0, &data)) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr);
    std::vector<uint8_t> storage(size);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(storage.data());
    detail->cbSize = 8;
    if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr)) path = detail->DevicePath;
  }
  if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
  return path;
}

// A file-offset read of the control device; the bytes read, or empty on failure.
std::vector<uint8_t> ReadOp(HANDLE file, uint32_t op, size_t length) {
  std::vector<uint8_t> buffer(length);
  OVERLAPPED overlapped{};
  overlapped.OffsetHigh = op;
  DWORD bytes = 0;
  if (!ReadFile(file, buffer.data(), static_cast<DWORD>(length), &bytes, &overlapped)) return {};
  buffer.resize(bytes);
  return buffer;
}

// Whether this process maps the named memory anywhere.
bool Mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

uint64_t HostBuffer(HANDLE board, uint32_t size) {
  ZAV_HOST_BUFFER_REQUEST request{size, 0};
  uint64_t address = 0;
  DWORD bytes = 0;
  if (!DeviceIoControl(board, IOCTL_ZAV_ALLOC_HOST_BUFFER, &request, sizeof request, &address, 8, &bytes, nullptr)) {
    return 0;
  }
  return address;
}

TEST(UlonKDevhost, AKilledHolderOfViewsBuffersLocksAndAWaitLeavesNothingBehind) {
  ScopedSystemRoot root;
  // Room for one 64 KiB buffer only: a buffer left behind would be seen.
  ChildProcess devhost((BinDir() / "devhost").string(),
                       {"--driver", (BinDir() / "libUlonK.so").string(), "--hardware",
                        (BinDir() / "libsimbus.so").string()},
                       {"TROVIX_HOST_ARENA_PAGES=16"});
  ASSERT_TRUE(devhost.WaitForOutput("devhost: ready", std::chrono::seconds(20))) << devhost.Output();
  Simboard({"plug", "pci", "bus=3", "device=1"});
  std::string path = FirstInterface(ZAV_GUID_PCI_BOARD_INIT);
  ASSERT_FALSE(path.empty());

  ChildProcess holder((BinDir() / "ulonk_test_client").string(), {path, "65536"});
  ASSERT_TRUE(holder.WaitForOutput("holding", std::chrono::seconds(20))) << holder.Output();
  HANDLE board = CreateFileA(path.c_str(), kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(board, INVALID_HANDLE_VALUE);
  EXPECT_EQ(HostBuffer(board, 4096), 0u) << "the holder has every page";
  holder.Kill();

  HANDLE control = CreateFileA(ZAV_CONTROL_DEVICE_PATH, kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  auto version = ReadOp(control, ZAV_OP_DRIVER_VERSION_GET, 4);
  ASSERT_EQ(version.size(), 4u);
  EXPECT_EQ(version[0] | version[1] << 8, 441);
  uint64_t address = 0;
  EXPECT_TRUE(WaitUntil([&] { return (address = HostBuffer(board, 65536)) != 0; }, std::chrono::seconds(20)))
      << "the holder's buffer came back";
  auto table = ReadOp(control, ZAV_OP_PCI_BOARD_TABLE, 40);
  ASSERT_EQ(table.size(), 40u);
  ZAV_PCI_BOARD_ENTRY entry;
  std::memcpy(&entry, table.data(), sizeof entry);
  EXPECT_EQ(entry.RegisterWindow, 0u) << "the holder's views are gone";
  auto statistics = ReadOp(control, ZAV_OP_INTERRUPT_STATISTICS, sizeof(ZAV_INTERRUPT_STATISTICS));
  ASSERT_EQ(statistics.size(), sizeof(ZAV_INTERRUPT_STATISTICS));
  EXPECT_EQ(statistics[0], 0u) << "its interrupt record went with its map";

  // The board maps again, into this process.
  uint8_t in[8] = {};
  ZAV_MAP_RECORD map{};
  DWORD bytes = 0;
  ASSERT_TRUE(DeviceIoControl(board, IOCTL_ZAV_MAP_BOARD_MEMORY, in, 8, &map, sizeof map, &bytes, nullptr));
  EXPECT_EQ(bytes, 40u);
  auto* memory = reinterpret_cast<volatile uint32_t*>(map.MemoryWindow);
  memory[1] = 0x12345678;
  EXPECT_EQ(memory[1], 0x12345678u);
  ASSERT_TRUE(DeviceIoControl(board, IOCTL_ZAV_FREE_HOST_BUFFER, &address, 8, nullptr, 0, &bytes, nullptr));
  CloseHandle(board);
  CloseHandle(control);
  EXPECT_TRUE(devhost.Running()) << devhost.Output();
  devhost.Signal(SIGTERM);
  EXPECT_EQ(devhost.Wait(std::chrono::seconds(20)), 0) << devhost.Output();
}

// A board pulled out under its mapper: the views stay where they were, on
// memory that no longer reaches the board, until the mapper closes its file.
TEST(UlonKDevhost, ViewsOfAnUnpluggedBoardStayHarmlessUntilTheFileCloses) {
  ScopedSystemRoot root;
  ChildProcess devhost((BinDir() / "devhost").string(),
                       {"--driver", (BinDir() / "libUlonK.so").string(), "--hardware",
                        (BinDir() / "libsimbus.so").string()});
  ASSERT_TRUE(devhost.WaitForOutput("devhost: ready", std::chrono::seconds(20))) << devhost.Output();
  std::string id = Simboard({"plug", "pci", "bus=3", "device=1"});
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
  std::string path = FirstInterface(ZAV_GUID_PCI_BOARD_INIT);
  ASSERT_FALSE(path.empty());
  HANDLE board = CreateFileA(path.c_str(), kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(board, INVALID_HANDLE_VALUE);
  uint8_t in[8] = {};
  ZAV_MAP_RECORD map{};
  DWORD bytes = 0;
  ASSERT_TRUE(DeviceIoControl(board, IOCTL_ZAV_MAP_BOARD_MEMORY, in, 8, &map, sizeof map, &bytes, nullptr));
  auto* registers = reinterpret_cast<volatile ULONG*>(map.RegisterWindow);
  auto* memory = reinterpret_cast<volatile uint32_t*>(map.MemoryWindow);

  Simboard({"unplug", id, "--surprise"});
  EXPECT_TRUE(WaitUntil([] { return Mapped("trovix-view-kept"); }, std::chrono::seconds(20)));
  WRITE_REGISTER_ULONG(const_cast<PULONG>(registers), 1);  // dropped
  EXPECT_EQ(READ_REGISTER_ULONG(const_cast<PULONG>(registers)), 0xFFFFFFFFu);
  memory[1] = 0x12345678;
  EXPECT_EQ(memory[1], 0x12345678u);
  EXPECT_FALSE(DeviceIoControl(board, IOCTL_ZAV_UNMAP_BOARD_MEMORY, in, 8, nullptr, 0, &bytes, nullptr));

  CloseHandle(board);
  EXPECT_TRUE(WaitUntil([] { return !Mapped("trovix-view-kept"); }, std::chrono::seconds(20)))
      << "the views went with the file";
  EXPECT_TRUE(devhost.Running()) << devhost.Output();
  devhost.Signal(SIGTERM);
  EXPECT_EQ(devhost.Wait(std::chrono::seconds(20)), 0) << devhost.Output();
}

}  // namespace
}  // namespace trovix::test
