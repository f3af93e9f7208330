// Board memory as a driver hands it out: register and memory windows mapped into
// the process whose request runs (this process, or one reached through devhost's
// socket), host pages and page locks, and interrupts on the kernel's thread.
#include <kernel/devhost_server.h>
#include <kernel/kernel_host.h>
#include <kernel/wdf.h>
#include <platform/devhost_protocol.h>
#include <platform/files.h>
#include <platform/kernel.h>
#include <platform/shared_memory.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using trovix::kernel::BusDeviceHost;
using trovix::kernel::BusResource;
using trovix::kernel::MemoryView;

constexpr uint64_t kRegisters = 0xF0000000;
constexpr uint64_t kMemory = 0x100000000;
constexpr uint32_t kWindow = 0x10000;

// A device with a 256-byte register file (0x10: the interrupt line's level; 0x04:
// the window's offset into its memory) and a 64 KiB window over 256 KiB.
class TestBoard : public trovix::kernel::BusDevice {
 public:
  TestBoard() {
    fd_ = ::memfd_create("test-board", MFD_CLOEXEC);
    EXPECT_EQ(::ftruncate(fd_, 4 * kWindow), 0);
    memory_ = static_cast<uint8_t*>(::mmap(nullptr, 4 * kWindow, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
  }
  ~TestBoard() override {
    ::munmap(memory_, 4 * kWindow);
    ::close(fd_);
  }
  trovix::kernel::BusKind Kind() const override { return trovix::kernel::BusKind::Pci; }
  std::string InstanceId() const override { return "PCI\\VEN_TEST&DEV_0001\\1"; }
  std::string HardwareId() const override { return "PCI\\VEN_TEST&DEV_0001"; }
  std::string Description() const override { return "test board"; }
  std::string Location() const override { return "test"; }
  uint32_t BusNumber() const override { return 1; }
  uint32_t Address() const override { return 0; }
  std::vector<BusResource> RawResources() const override {
    BusResource registers{BusResource::Memory, kRegisters, 256};
    BusResource memory{BusResource::Memory, kMemory, kWindow};
    BusResource interrupt{BusResource::Interrupt, 0, 0, 9, 0x39, 1};
    return {registers, memory, interrupt};
  }
  void Attach(BusDeviceHost* host) override { host_ = host; }
  bool RegisterRead(uint64_t physical, unsigned, uint32_t* value) override {
    if (physical < kRegisters || physical >= kRegisters + 256) return false;
    std::lock_guard<std::mutex> guard(lock_);
    *value = regs_[(physical - kRegisters) / 4];
    return true;
  }
  bool RegisterWrite(uint64_t physical, unsigned, uint32_t value) override {
    if (physical < kRegisters || physical >= kRegisters + 256) return false;
    uint32_t reg = static_cast<uint32_t>(physical - kRegisters);
    {
      std::lock_guard<std::mutex> guard(lock_);
      regs_[reg / 4] = value;
    }
    if (reg == 0x10) host_->InterruptLine(value != 0);
    if (reg == 0x04) host_->MemoryWindowMoved(kMemory);
    return true;
  }
  std::vector<uint32_t> WindowMovingRegisters(uint64_t physical) const override {
    return physical == kRegisters ? std::vector<uint32_t>{0x04} : std::vector<uint32_t>{};
  }
  bool MemoryWindowView(uint64_t physical, MemoryView* view) override {
    if (physical != kMemory) return false;
    std::lock_guard<std::mutex> guard(lock_);
    *view = MemoryView{fd_, regs_[1] % (4 * kWindow) & ~uint64_t{kWindow - 1}, kWindow};
    return true;
  }
  BusDeviceHost* host() { return host_; }
  uint8_t* memory() { return memory_; }

 private:
  std::mutex lock_;
  uint32_t regs_[64] = {};
  int fd_ = -1;
  uint8_t* memory_ = nullptr;
  BusDeviceHost* host_ = nullptr;
};

// ---- a driver that maps what its requests ask for ----
enum Code : ULONG { kMap = 1, kAllocate, kLock, kFree };

struct Driver {
  volatile ULONG* registers = nullptr;
  uint8_t* memory = nullptr;
  WDFINTERRUPT interrupt = nullptr;
  PMDL registerMdl = nullptr;
  PMDL memoryMdl = nullptr;
  PMDL hostPages = nullptr;
  std::atomic<int> serviced{0};
  std::atomic<int> deferred{0};
};
Driver* g_driver = nullptr;

BOOLEAN Isr(WDFINTERRUPT, ULONG) {
  if (READ_REGISTER_ULONG(g_driver->registers + 4) == 0) return FALSE;
  WRITE_REGISTER_ULONG(g_driver->registers + 4, 0);  // the line falls
  ++g_driver->serviced;
  WdfInterruptQueueDpcForIsr(g_driver->interrupt);
  return TRUE;
}
void Dpc(WDFINTERRUPT, WDFOBJECT) { ++g_driver->deferred; }

NTSTATUS PrepareHardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST translated) {
  for (ULONG i = 0; i < WdfCmResourceListGetCount(translated); ++i) {
    auto* descriptor = WdfCmResourceListGetDescriptor(translated, i);
    if (descriptor->Type == CmResourceTypeInterrupt) {
      WDF_INTERRUPT_CONFIG config;
      config.EvtInterruptIsr = Isr;
      config.EvtInterruptDpc = Dpc;
      config.InterruptTranslated = descriptor;
      config.InterruptRaw = descriptor;
      if (!NT_SUCCESS(WdfInterruptCreate(device, &config, nullptr, &g_driver->interrupt))) return STATUS_UNSUCCESSFUL;
      continue;
    }
    PHYSICAL_ADDRESS address;
    address.QuadPart = static_cast<LONGLONG>(descriptor->u.Memory.Start);
    void* mapped = MmMapIoSpace(address, descriptor->u.Memory.Length, MmNonCached);
    if (!mapped) return STATUS_INSUFFICIENT_RESOURCES;
    if (descriptor->u.Memory.Length == 256) {
      g_driver->registers = static_cast<volatile ULONG*>(mapped);
    } else {
      g_driver->memory = static_cast<uint8_t*>(mapped);
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS ReleaseHardware(WDFDEVICE, WDFCMRESLIST) {
  MmUnmapIoSpace(const_cast<ULONG*>(g_driver->registers), 256);
  MmUnmapIoSpace(g_driver->memory, kWindow);
  return STATUS_SUCCESS;
}

PVOID MapForCaller(PVOID kernel, ULONG length, PMDL* mdl) {
  *mdl = IoAllocateMdl(kernel, length, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(*mdl);
  return MmMapLockedPagesSpecifyCache(*mdl, UserMode, MmNonCached, nullptr, FALSE, NormalPagePriority);
}

void IoControl(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG code) {
  void* buffer = nullptr;
  size_t length = 0;
  WdfRequestRetrieveOutputBuffer(request, 8, &buffer, &length);
  auto* words = static_cast<uint64_t*>(buffer);
  NTSTATUS status = STATUS_SUCCESS;
  size_t information = 0;
  switch (code) {
    case kMap:
      words[0] = reinterpret_cast<uint64_t>(MapForCaller(const_cast<ULONG*>(g_driver->registers), 256, &g_driver->registerMdl));
      words[1] = reinterpret_cast<uint64_t>(MapForCaller(g_driver->memory, kWindow, &g_driver->memoryMdl));
      information = 16;
      break;
    case kAllocate: {
      PHYSICAL_ADDRESS low{}, high{}, skip{};
      high.QuadPart = 0xFFFFFFFF;
      g_driver->hostPages = MmAllocatePagesForMdlEx(low, high, skip, 8 * PAGE_SIZE, MmCached, 0);
      words[0] = reinterpret_cast<uint64_t>(
          MmMapLockedPagesSpecifyCache(g_driver->hostPages, UserMode, MmCached, nullptr, FALSE, NormalPagePriority));
      for (int i = 0; i < 8; ++i) words[1 + i] = MmGetMdlPfnArray(g_driver->hostPages)[i];
      information = 72;
      break;
    }
    case kLock: {  // in: address, length; out: status, then the frames
      uint64_t address = words[0], bytes = words[1];
      PMDL mdl = IoAllocateMdl(reinterpret_cast<PVOID>(address), static_cast<ULONG>(bytes), FALSE, FALSE, nullptr);
      NTSTATUS locked = MmProbeAndLockPages(mdl, UserMode, IoModifyAccess);
      words[0] = static_cast<uint32_t>(locked);
      ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(address, bytes);
      for (ULONG i = 0; NT_SUCCESS(locked) && i < pages && 1 + i < length / 8; ++i) words[1 + i] = MmGetMdlPfnArray(mdl)[i];
      if (NT_SUCCESS(locked)) MmUnlockPages(mdl);
      IoFreeMdl(mdl);
      information = length;
      break;
    }
    case kFree:
      MmFreePagesFromMdl(g_driver->hostPages);
      IoFreeMdl(g_driver->hostPages);
      IoFreeMdl(g_driver->registerMdl);
      IoFreeMdl(g_driver->memoryMdl);
      g_driver->hostPages = g_driver->registerMdl = g_driver->memoryMdl = nullptr;
      break;
    default:
      status = STATUS_INVALID_DEVICE_REQUEST;
  }
  WdfRequestCompleteWithInformation(request, status, information);
}

NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  pnp.EvtDevicePrepareHardware = PrepareHardware;
  pnp.EvtDeviceReleaseHardware = ReleaseHardware;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
  WDFDEVICE device = nullptr;
  NTSTATUS status = WdfDeviceCreate(&init, nullptr, &device);
  if (NT_SUCCESS(status)) status = WdfDeviceCreateSymbolicLink(device, "\\DosDevices\\IOTEST");
  WDF_IO_QUEUE_CONFIG queue;
  queue.DefaultQueue = TRUE;
  queue.EvtIoDeviceControl = IoControl;
  if (NT_SUCCESS(status)) status = WdfIoQueueCreate(device, &queue, nullptr, nullptr);
  return status;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath) {
  WDF_DRIVER_CONFIG config;
  config.EvtDriverDeviceAdd = DeviceAdd;
  WDFDRIVER driver = nullptr;
  return WdfDriverCreate(driverObject, registryPath, nullptr, &config, &driver);
}

// Runs the driver's requests either in this process or through devhost's socket.
class IoSpace : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    g_driver = &driver_;
    ASSERT_EQ(host_.LoadDriver(DriverEntry, "IoTest"), STATUS_SUCCESS);
    ASSERT_EQ(host_.Plug(board_), STATUS_SUCCESS);
    if (GetParam()) {
      server_ = std::make_unique<trovix::kernel::DevHostServer>(host_, nullptr);
      ASSERT_TRUE(server_->Start(trovix::platform::devhost::SocketPath()));
      handle_ = CreateFileA("\\\\.\\IOTEST", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    } else {
      ASSERT_EQ(host_.Open("\\\\.\\IOTEST", GENERIC_READ | GENERIC_WRITE, 0, {}, &file_), STATUS_SUCCESS);
    }
  }
  void TearDown() override {
    Call(kFree, {});
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    if (file_) host_.Close(file_);
    host_.Unplug(board_->InstanceId(), true);
    if (server_) server_->Stop();
  }

  std::vector<uint64_t> Call(ULONG code, std::vector<uint64_t> input, size_t outputWords = 16) {
    input.resize(std::max(input.size(), outputWords));
    std::vector<uint64_t> output(outputWords);
    if (GetParam()) {
      DWORD bytes = 0;
      EXPECT_TRUE(DeviceIoControl(handle_, code, input.data(), static_cast<DWORD>(input.size() * 8), output.data(),
                                  static_cast<DWORD>(output.size() * 8), &bytes, nullptr));
      return output;
    }
    trovix::kernel::IoRequest io;
    io.type = WdfRequestTypeDeviceControl;
    io.ioControlCode = code;
    io.data.resize(input.size() * 8);
    std::memcpy(io.data.data(), input.data(), io.data.size());
    io.outputLength = output.size() * 8;
    host_.Submit(file_, std::move(io), [&](NTSTATUS, ULONG_PTR, const uint8_t* out, size_t size) {
      std::memcpy(output.data(), out, std::min(size, output.size() * 8));
    });
    return output;
  }

  trovix::test::ScopedSystemRoot root_;
  Driver driver_;
  std::shared_ptr<TestBoard> board_ = std::make_shared<TestBoard>();
  trovix::kernel::KernelHost host_;
  std::unique_ptr<trovix::kernel::DevHostServer> server_;
  trovix::kernel::FileRef file_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_P(IoSpace, WindowsMappedIntoTheCallerActAndFollowTheBoard) {
  auto mapped = Call(kMap, {});
  auto* registers = reinterpret_cast<volatile ULONG*>(mapped[0]);
  auto* window = reinterpret_cast<uint8_t*>(mapped[1]);
  ASSERT_TRUE(registers && window);
  // Register calls reach the board; writes in order, done before a later read returns.
  for (ULONG value = 1; value <= 64; ++value) WRITE_REGISTER_ULONG(registers + 8, value);
  WRITE_REGISTER_ULONG(registers + 8, 0x1234);
  EXPECT_EQ(READ_REGISTER_ULONG(registers + 8), 0x1234u);
  // The window is the board's memory, shared, not a copy.
  board_->memory()[0x20] = 0x5A;
  EXPECT_EQ(window[0x20], 0x5A);
  window[0x21] = 0xA5;
  EXPECT_EQ(board_->memory()[0x21], 0xA5);
  // Moving the window moves the caller's view before a register read after the write returns.
  board_->memory()[2 * kWindow + 0x20] = 0x77;
  WRITE_REGISTER_ULONG(registers + 1, 2 * kWindow);
  READ_REGISTER_ULONG(registers + 1);
  EXPECT_EQ(window[0x20], 0x77);
  // A write that moves the window has taken effect when it returns, as the bus keeps it
  // ahead of the memory writes behind it: the caller's next touch of the window, which
  // goes past devhost, finds it moved even behind a queue of posted writes.
  board_->memory()[3 * kWindow + 0x20] = 0x99;
  for (ULONG value = 1; value <= 20000; ++value) WRITE_REGISTER_ULONG(registers + 8, value);
  WRITE_REGISTER_ULONG(registers + 1, 3 * kWindow);
  EXPECT_EQ(window[0x20], 0x99);
  window[0x21] = 0x66;
  EXPECT_EQ(board_->memory()[3 * kWindow + 0x21], 0x66);
  // An interrupt: the service routine under its lock, then the deferred routine.
  WRITE_REGISTER_ULONG(registers + 4, 1);
  auto end = std::chrono::steady_clock::now() + 10s;
  while (driver_.deferred == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(driver_.serviced, 1);
  EXPECT_EQ(driver_.deferred, 1);
  EXPECT_EQ(READ_REGISTER_ULONG(registers + 4), 0u);
}

TEST_P(IoSpace, HostPagesAreScatteredBelow4GiBAndOnlyTheyLock) {
  auto allocated = Call(kAllocate, {});
  auto* buffer = reinterpret_cast<uint8_t*>(allocated[0]);
  ASSERT_NE(buffer, nullptr);
  std::set<uint64_t> frames(allocated.begin() + 1, allocated.begin() + 9);
  EXPECT_EQ(frames.size(), 8u);
  bool contiguous = true;
  for (int i = 1; i < 8; ++i) contiguous = contiguous && allocated[1 + i] == allocated[i] + 1;
  EXPECT_FALSE(contiguous);
  for (uint64_t frame : frames) EXPECT_LT((frame + 1) << 12, uint64_t{1} << 32);
  // Every page is the memory behind its physical address, as a board's DMA sees it.
  for (int i = 0; i < 8; ++i) buffer[i * 4096 + 7] = static_cast<uint8_t>(0x10 + i);
  for (int i = 0; i < 8; ++i) {
    uint8_t seen = 0;
    EXPECT_TRUE(board_->host()->HostMemoryRead((allocated[1 + i] << 12) + 7, &seen, 1));
    EXPECT_EQ(seen, 0x10 + i);
  }
  // A lock of part of the buffer answers the pages it spans.
  auto locked = Call(kLock, {allocated[0] + 4096 + 100, 2 * 4096});
  EXPECT_EQ(static_cast<NTSTATUS>(locked[0]), STATUS_SUCCESS);
  EXPECT_EQ(locked[1], allocated[2]);
  EXPECT_EQ(locked[3], allocated[4]);
  // Memory the kernel did not hand out does not lock.
  std::vector<uint8_t> own(8192);
  for (auto range : {std::pair<uint64_t, uint64_t>{reinterpret_cast<uint64_t>(own.data()), 100},
                     {allocated[0] + 7 * 4096, 4097}}) {
    EXPECT_EQ(static_cast<NTSTATUS>(Call(kLock, {range.first, range.second})[0]), STATUS_ACCESS_VIOLATION);
  }
  // Freed pages are out of a board's reach.
  uint64_t first = allocated[1] << 12;
  Call(kFree, {});
  uint8_t byte = 0;
  EXPECT_FALSE(board_->host()->HostMemoryWrite(first, &byte, 1));
}

// The buffer's memory and nothing else, by a descriptor: what the process and
// a device write, until the buffer is freed; the pages then handed out again
// are not the old file's.
TEST_P(IoSpace, AHostBufferIsSharedByADescriptorOfItsOwn) {
  constexpr uint64_t kSize = 8 * 4096;
  auto allocated = Call(kAllocate, {});
  auto* buffer = reinterpret_cast<uint8_t*>(allocated[0]);
  ASSERT_NE(buffer, nullptr);
  uint64_t offset = 1;
  int fd = SharedMemoryOpen(buffer, kSize, true, &offset);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(offset, 0u);
  struct stat status {};
  ASSERT_EQ(::fstat(fd, &status), 0);
  EXPECT_EQ(static_cast<uint64_t>(status.st_size), kSize);
  auto* shared = static_cast<uint8_t*>(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(shared, MAP_FAILED);
  buffer[3 * 4096 + 5] = 0x3C;
  EXPECT_EQ(shared[3 * 4096 + 5], 0x3C);
  uint8_t byte = 0xD4;
  EXPECT_TRUE(board_->host()->HostMemoryWrite((allocated[1 + 6] << 12) + 9, &byte, 1));
  EXPECT_EQ(shared[6 * 4096 + 9], 0xD4);
  shared[4096 + 1] = 0x71;
  EXPECT_TRUE(board_->host()->HostMemoryRead((allocated[1 + 1] << 12) + 1, &byte, 1));
  EXPECT_EQ(byte, 0x71);
  EXPECT_EQ(buffer[4096 + 1], 0x71);
  // A range inside answers where it starts in the file; a read-only descriptor stays read-only.
  int readOnly = SharedMemoryOpen(buffer + 2 * 4096 + 10, 4096, false, &offset);
  ASSERT_GE(readOnly, 0);
  EXPECT_EQ(offset, 2 * 4096 + 10u);
  errno = 0;
  EXPECT_EQ(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, readOnly, 0), MAP_FAILED);
  EXPECT_EQ(errno, EACCES);
  void* reading = ::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, readOnly, 0);
  ASSERT_NE(reading, MAP_FAILED);
  EXPECT_EQ(static_cast<uint8_t*>(reading)[6 * 4096 + 9], 0xD4);
  ::munmap(reading, kSize);
  ::close(readOnly);
  // Ranges that run out of the buffer (its neighbours may be remembered mappings too).
  for (auto [address, length] :
       {std::pair{buffer + 4096, kSize}, {buffer - 1, uint64_t{2}}, {buffer + kSize - 1, uint64_t{2}}}) {
    EXPECT_EQ(SharedMemoryOpen(address, length, false, nullptr), -1) << static_cast<void*>(address) << "+" << length;
  }

  std::vector<uint8_t> before(shared, shared + kSize);
  Call(kFree, {});
  EXPECT_EQ(SharedMemoryOpen(buffer, 1, false, nullptr), -1);
  // The same pages come back for the next buffer, which reads as zeros and
  // which the old file does not see.
  auto again = Call(kAllocate, {});
  auto* fresh = reinterpret_cast<uint8_t*>(again[0]);
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(std::all_of(fresh, fresh + kSize, [](uint8_t b) { return b == 0; }));
  int reused = 0;
  for (int j = 0; j < 8; ++j) {
    auto old = std::find(allocated.begin() + 1, allocated.begin() + 9, again[1 + j]);
    if (old == allocated.begin() + 9) continue;
    ++reused;
    byte = 0xEE;
    EXPECT_TRUE(board_->host()->HostMemoryWrite((again[1 + j] << 12) + 9, &byte, 1));
    fresh[j * 4096 + 5] = 0xEF;
    EXPECT_EQ(fresh[j * 4096 + 9], 0xEE);
  }
  EXPECT_GT(reused, 0);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), shared));
  ::munmap(shared, kSize);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(InProcessAndThroughDevhost, IoSpace, ::testing::Bool());

// Two buffers' files: each exactly its buffer, size sealed, neither reaching the other.
TEST(HostArena, EachBufferIsAFileOfItsOwn) {
  PHYSICAL_ADDRESS low{}, high{}, skip{};
  high.QuadPart = 0xFFFFFFFF;
  struct Buffer {
    ULONG pages;
    uint8_t fill;
    PMDL mdl = nullptr;
    uint8_t* view = nullptr;
  } buffers[] = {{3, 0xAA}, {5, 0xBB}};
  for (auto& buffer : buffers) {
    buffer.mdl = MmAllocatePagesForMdlEx(low, high, skip, buffer.pages * PAGE_SIZE, MmCached, 0);
    ASSERT_NE(buffer.mdl, nullptr);
    buffer.view = static_cast<uint8_t*>(
        MmMapLockedPagesSpecifyCache(buffer.mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority));
    ASSERT_NE(buffer.view, nullptr);
    std::memset(buffer.view, buffer.fill, buffer.pages * PAGE_SIZE);
  }
  for (auto& buffer : buffers) {
    uint64_t size = buffer.pages * PAGE_SIZE;
    int fd = SharedMemoryOpen(buffer.view, size, true, nullptr);
    ASSERT_GE(fd, 0);
    struct stat status {};
    ASSERT_EQ(::fstat(fd, &status), 0);
    EXPECT_EQ(static_cast<uint64_t>(status.st_size), size);
    EXPECT_NE(::ftruncate(fd, static_cast<off_t>(2 * size)), 0);
    auto* shared = static_cast<uint8_t*>(::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
    ASSERT_NE(shared, MAP_FAILED);
    EXPECT_TRUE(std::all_of(shared, shared + size, [&](uint8_t b) { return b == buffer.fill; }));
    ::munmap(shared, size);
    ::close(fd);
  }
  for (auto& buffer : buffers) {
    MmFreePagesFromMdl(buffer.mdl);
    IoFreeMdl(buffer.mdl);
  }
}

TEST(HostArena, LargeAllocationsComeAsOneRunBelowTheLimitSmallOnesScattered) {
  PHYSICAL_ADDRESS low{}, high{}, skip{};
  high.QuadPart = 0xFFFFFFFF;
  PMDL small = MmAllocatePagesForMdlEx(low, high, skip, 8 * PAGE_SIZE, MmCached, 0);
  PMDL large = MmAllocatePagesForMdlEx(low, high, skip, 256 * PAGE_SIZE, MmCached, 0);
  // A limit inside the arena: the run ends below it.
  high.QuadPart = (MmGetMdlPfnArray(large)[0] << 12) + 200 * PAGE_SIZE - 1;
  PMDL limited = MmAllocatePagesForMdlEx(low, high, skip, 100 * PAGE_SIZE, MmCached, 0);
  ASSERT_TRUE(small && large && limited);
  auto run = [](PMDL mdl, ULONG pages) {
    for (ULONG i = 1; i < pages; ++i)
      if (MmGetMdlPfnArray(mdl)[i] != MmGetMdlPfnArray(mdl)[0] + i) return false;
    return true;
  };
  EXPECT_FALSE(run(small, 8));
  EXPECT_TRUE(run(large, 256));
  EXPECT_TRUE(run(limited, 100));
  EXPECT_LE((MmGetMdlPfnArray(limited)[99] + 1) << 12, static_cast<uint64_t>(high.QuadPart) + 1);
  std::set<PFN_NUMBER> frames;
  for (auto [mdl, pages] : {std::pair{small, 8ul}, {large, 256ul}, {limited, 100ul}})
    frames.insert(MmGetMdlPfnArray(mdl), MmGetMdlPfnArray(mdl) + pages);
  EXPECT_EQ(frames.size(), 364u);  // no page handed out twice
  // The pages stay taken: freed runs would come back in order for the next
  // small allocations of this process's arena.
  for (PMDL mdl : {small, large, limited}) IoFreeMdl(mdl);
}

}  // namespace
