// TrovixDriverKernel's USB board against a device whose descriptors, control
// answers and transfer completions all come from the input: the driver must
// start or refuse, serve its requests and let the device go without a crash,
// an overrun or a hang.
#include <ZavDriverProtocol.h>
#include <kernel/kernel_host.h>
#include <kernel/wdm_host.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath);

namespace {

using trovix::kernel::UsbResult;

// Hands out the input's bytes; zeros once it is used up.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  std::vector<uint8_t> Bytes(size_t count) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) bytes.push_back(Byte());
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

class ScriptedDevice : public trovix::kernel::BusDevice {
 public:
  explicit ScriptedDevice(Script& script) : script_(script) {}
  trovix::kernel::BusKind Kind() const override { return trovix::kernel::BusKind::Usb; }
  std::string InstanceId() const override { return "USB\\VID_0525&PID_3380\\7&7"; }
  std::string HardwareId() const override { return "USB\\VID_0525&PID_3380"; }
  std::string Description() const override { return "scripted"; }
  std::string Location() const override { return "Port_#0007.Hub_#0007"; }
  uint32_t BusNumber() const override { return 7; }
  uint32_t Address() const override { return 7; }

  UsbResult UsbControl(const trovix::kernel::UsbSetup& setup, uint8_t* data, uint32_t* transferred,
                       uint32_t) override {
    std::lock_guard<std::mutex> guard(lock_);
    uint8_t how = script_.Byte();
    *transferred = 0;
    if (how % 8 == 1) return UsbResult::Stall;
    if (how % 8 == 2) return UsbResult::NoAnswer;
    if (setup.requestType & 0x80) {
      // Says it moved any count, even past the data stage; the answer is whatever the input holds.
      uint32_t count = script_.Byte() | (how & 0x80 ? script_.Byte() << 8 : 0);
      uint32_t copied = count < setup.length ? count : setup.length;
      for (uint32_t i = 0; i < copied; ++i) data[i] = script_.Byte();
      *transferred = how & 0x40 ? count : copied;
    } else {
      *transferred = setup.length;
    }
    return UsbResult::Ok;
  }

  uint64_t UsbSubmit(uint8_t endpoint, uint8_t* buffer, uint32_t length, trovix::kernel::UsbCompletion done) override {
    UsbResult result;
    uint32_t moved;
    {
      std::lock_guard<std::mutex> guard(lock_);
      uint8_t how = script_.Byte();
      if (how == 0xFF) return 0;  // no such endpoint
      result = how % 5 == 1 ? UsbResult::Stall : how % 5 == 2 ? UsbResult::Gone : UsbResult::Ok;
      moved = script_.Word() | (how & 0x80 ? static_cast<uint32_t>(script_.Word()) << 16 : 0);
      if ((endpoint & 0x80) && buffer) {
        uint32_t fill = moved < length ? moved : length;
        for (uint32_t i = 0; i < fill && i < 64; ++i) buffer[i] = script_.Byte();
      }
    }
    done(result, moved);  // claims any count; the target keeps it to the piece
    return ++nextId_;
  }

 private:
  std::mutex lock_;
  Script& script_;
  uint64_t nextId_ = 0;
};

struct Waiter {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
};

// TROVIX_FUZZ_ULONK builds the same against UlonK on the driver model's host.
#ifdef TROVIX_FUZZ_ULONK
using Host = trovix::kernel::WdmHost;
constexpr const char* kService = "UlonK";
constexpr bool kResumeBeforeTransfers = true;  // its data pipes wait for the resume
#else
using Host = trovix::kernel::KernelHost;
constexpr const char* kService = "TrovixDriverKernel";
constexpr bool kResumeBeforeTransfers = false;
#endif

void Run(Host& host, const trovix::kernel::FileRef& file, trovix::kernel::IoRequest io) {
  auto waiter = std::make_shared<Waiter>();
  host.Submit(file, std::move(io), [waiter](NTSTATUS, ULONG_PTR, const uint8_t*, size_t) {
    std::lock_guard<std::mutex> guard(waiter->lock);
    waiter->finished = true;
    waiter->done.notify_all();
  });
  std::unique_lock<std::mutex> guard(waiter->lock);
  waiter->done.wait(guard, [&] { return waiter->finished; });  // every answer here is immediate
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ::setenv("TROVIX_USB_WAITS", "vendor=1,poll=0,release=0", 1);
  ::setenv("TROVIX_ULONK_READY_POLL_MS", "1", 1);
  ::setenv("TROVIX_ULONK_QUERY_REMOVE_MS", "1", 1);
  Script script(data, size);
  Host host;
  if (!NT_SUCCESS(host.LoadDriver(DriverEntry, kService))) std::abort();
  auto device = std::make_shared<ScriptedDevice>(script);
  if (!NT_SUCCESS(host.Plug(device))) return 0;
  std::string path;
  for (const auto& listing : host.Devices()) {
    if (!listing.interfaces.empty()) path = listing.interfaces[0];
  }
  trovix::kernel::FileRef board;
  if (path.empty() || !NT_SUCCESS(host.Open(path, GENERIC_READ | GENERIC_WRITE, 0, {}, &board))) return 0;
  for (int step = 0; step < 8; ++step) {
    uint8_t what = script.Byte();
    trovix::kernel::IoRequest io;
    io.type = WdfRequestTypeDeviceControl;
    switch (what % 6) {
      case 0: {  // a control transfer of the input's packet
        io.ioControlCode = IOCTL_ZAV_SET_CONTROL_SETUP;
        io.data = script.Bytes(8);
        uint16_t length;
        std::memcpy(&length, io.data.data() + 6, 2);
        length %= 300;
        std::memcpy(io.data.data() + 6, &length, 2);
        Run(host, board, io);
        trovix::kernel::IoRequest transfer;
        transfer.type = WdfRequestTypeDeviceControl;
        transfer.ioControlCode = IOCTL_ZAV_CONTROL_TRANSFER;
        if (io.data[0] & 0x80) transfer.outputLength = length;
        else transfer.data.assign(length, 0x5A);
        Run(host, board, transfer);
        break;
      }
      case 1:
        io.ioControlCode = IOCTL_ZAV_GET_BOARD_ID_TEXT;
        io.outputLength = script.Byte();
        Run(host, board, io);
        break;
      case 2:
        io.ioControlCode = IOCTL_ZAV_BOARD_START;
        io.data = {script.Byte()};
        Run(host, board, io);
        break;
      case 3:
        io.ioControlCode = IOCTL_ZAV_SELECT_CONFIGURATION;
        io.data = {script.Byte()};
        Run(host, board, io);
        break;
      default: {  // a transfer on one of the pipes
        static const char* const kPipes[] = ZAV_PIPE_NAMES;
        int index = script.Byte() % ZAV_PIPE_COUNT;
        trovix::kernel::FileRef pipe;
        if (!NT_SUCCESS(host.Open(path + "\\2" + kPipes[index], index % 2 ? GENERIC_READ : GENERIC_WRITE, 0, {},
                                  &pipe))) {
          break;
        }
        if (kResumeBeforeTransfers) {
          trovix::kernel::IoRequest resume;
          resume.type = WdfRequestTypeDeviceControl;
          resume.ioControlCode = IOCTL_ZAV_VENDOR_REQUEST_4;
          Run(host, board, resume);
        }
        trovix::kernel::IoRequest transfer;
        transfer.type = index % 2 ? WdfRequestTypeRead : WdfRequestTypeWrite;
        size_t length = script.Word() % 4096 + (what & 0x80 ? 0x200000 : 0);
        if (index % 2) transfer.outputLength = length;
        else transfer.data.assign(length, 0xA5);
        Run(host, pipe, transfer);
        host.Close(pipe);
        break;
      }
    }
  }
  host.Close(board);
  host.Unplug(device->InstanceId(), script.Byte() & 1);
  return 0;
}
