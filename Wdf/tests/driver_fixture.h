// A driver on an in-process kernel host with simulated boards: TrovixDriverKernel
// on the framework's host, or UlonK on the host of the driver model beneath it.
#pragma once

#include <ZavDriverProtocol.h>
#include <kernel/kernel_host.h>
#include <platform/register_access.h>
#include <sim_board.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath);

namespace trovix::test {

struct IoResult {
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  std::vector<uint8_t> output;
  bool pended = false;
};

// A request whose completion may come later.
class AsyncIo {
 public:
  void Complete(NTSTATUS status, ULONG_PTR information, const uint8_t* output, size_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    result_.status = status;
    result_.information = information;
    result_.output.assign(output, output + size);
    done_ = true;
    changed_.notify_all();
  }
  bool Done() {
    std::lock_guard<std::mutex> guard(lock_);
    return done_;
  }
  IoResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, timeout, [&] { return done_; });
    return result_;
  }
  bool pended = false;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
  IoResult result_;
};

inline uint32_t U32At(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value = 0;
  if (offset + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

inline std::vector<uint8_t> U32Bytes(uint32_t value) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

template <class Host>
class BasicDriverFixture : public ::testing::Test {
 protected:
  virtual const char* ServiceName() const { return "TrovixDriverKernel"; }
  void SetUp() override { ASSERT_EQ(host.LoadDriver(DriverEntry, ServiceName()), STATUS_SUCCESS); }

  std::string Plug(const std::string& description, NTSTATUS expected = STATUS_SUCCESS) {
    std::string error;
    auto device = sim::ParseBoard(description, &error);
    EXPECT_TRUE(device) << error;
    if (!device) return {};
    std::string id = device->InstanceId();
    EXPECT_EQ(host.Plug(std::shared_ptr<kernel::BusDevice>(device.release())), expected);
    return id;
  }

  std::string InterfaceOf(const std::string& instanceId) {
    for (const auto& device : host.Devices()) {
      if (device.instanceId == instanceId && !device.interfaces.empty()) return device.interfaces[0];
    }
    return {};
  }

  kernel::FileRef Open(const std::string& path, NTSTATUS expected = STATUS_SUCCESS,
                       ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE) {
    kernel::FileRef file;
    EXPECT_EQ(host.Open(path, access, 0, kernel::Caller{callerUid, 1, nullptr}, &file), expected) << path;
    return file;
  }

  kernel::FileRef OpenControl() { return Open(ZAV_CONTROL_DEVICE_PATH); }

  std::shared_ptr<AsyncIo> Submit(const kernel::FileRef& file, kernel::IoRequest io) {
    auto async = std::make_shared<AsyncIo>();
    io.tag = ++tag_;
    async->pended = host.Submit(file, std::move(io), [async](NTSTATUS s, ULONG_PTR i, const uint8_t* o, size_t n) {
      async->Complete(s, i, o, n);
    });
    return async;
  }

  IoResult Ioctl(const kernel::FileRef& file, ULONG code, std::vector<uint8_t> input, size_t outputLength) {
    kernel::IoRequest io;
    io.type = WdfRequestTypeDeviceControl;
    io.ioControlCode = code;
    io.data = std::move(input);
    io.outputLength = outputLength;
    auto async = Submit(file, std::move(io));
    IoResult result = async->Wait();
    result.pended = async->pended;
    return result;
  }

  std::shared_ptr<AsyncIo> ReadAsync(const kernel::FileRef& file, uint32_t op, uint32_t argument, size_t length,
                                     std::vector<uint8_t> buffer = {}) {
    kernel::IoRequest io;
    io.type = WdfRequestTypeRead;
    io.offset = ZAV_OP_OFFSET(op, argument);
    io.outputLength = length;
    io.data = std::move(buffer);
    return Submit(file, std::move(io));
  }

  IoResult Read(const kernel::FileRef& file, uint32_t op, uint32_t argument, size_t length,
                std::vector<uint8_t> buffer = {}) {
    auto async = ReadAsync(file, op, argument, length, std::move(buffer));
    IoResult result = async->Wait();
    result.pended = async->pended;
    return result;
  }

  IoResult Write(const kernel::FileRef& file, uint32_t op, uint32_t argument, std::vector<uint8_t> data) {
    kernel::IoRequest io;
    io.type = WdfRequestTypeWrite;
    io.offset = ZAV_OP_OFFSET(op, argument);
    io.data = std::move(data);
    auto async = Submit(file, std::move(io));
    IoResult result = async->Wait();
    result.pended = async->pended;
    return result;
  }

  virtual uint32_t BoardNumber(const std::string& instanceId) {
    auto file = Open(InterfaceOf(instanceId));
    if (!file) return 0;
    IoResult result = Ioctl(file, IOCTL_ZAV_GET_BOARD_NUMBER, {}, 4);
    host.Close(file);
    return result.status == STATUS_SUCCESS ? U32At(result.output, 0) : 0;
  }

  Host host;
  // Who opens files: the server runs as an administrator.
  uint32_t callerUid = 0;

 private:
  std::atomic<uint64_t> tag_{0};
};

using DriverFixture = BasicDriverFixture<kernel::KernelHost>;

// PCI boards mapped into this process, their registers and interrupt records.
template <class Fixture>
class PciHelpers : public Fixture {
 protected:
  struct Mapped {
    kernel::FileRef board;
    ZAV_MAP_RECORD map{};
  };

  Mapped PlugAndMap(const std::string& description) {
    Mapped m;
    m.board = this->Open(this->InterfaceOf(this->Plug(description)));
    IoResult result = this->Ioctl(m.board, IOCTL_ZAV_MAP_BOARD_MEMORY, std::vector<uint8_t>(8), 40);
    EXPECT_EQ(result.status, STATUS_SUCCESS) << description;
    if (result.output.size() >= sizeof m.map) std::memcpy(&m.map, result.output.data(), sizeof m.map);
    return m;
  }

  static uint32_t Register(const ZAV_MAP_RECORD& map, uint32_t offset) {
    return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(map.RegisterWindow + offset));
  }
  static void SetRegister(const ZAV_MAP_RECORD& map, uint32_t offset, uint32_t value) {
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(map.RegisterWindow + offset), value);
  }

  ZAV_INTERRUPT_STATISTICS Statistics(const kernel::FileRef& file) {
    ZAV_INTERRUPT_STATISTICS statistics{};
    IoResult result = this->Read(file, ZAV_OP_INTERRUPT_STATISTICS, 0, sizeof statistics);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    std::memcpy(&statistics, result.output.data(), std::min(result.output.size(), sizeof statistics));
    return statistics;
  }

  static std::vector<uint8_t> Key(uint64_t key) {
    std::vector<uint8_t> bytes(8);
    std::memcpy(bytes.data(), &key, 8);
    return bytes;
  }

  std::shared_ptr<AsyncIo> WaitAsync(const kernel::FileRef& control, uint64_t key) {
    kernel::IoRequest io;
    io.type = WdfRequestTypeWrite;
    io.offset = ZAV_OP_OFFSET(ZAV_OP_INTERRUPT_WAIT, 0);
    io.data = Key(key);
    return this->Submit(control, std::move(io));
  }
};

// A simulated USB board held by the test, its pipes and their transfers.
template <class Fixture>
class UsbHelpers : public Fixture {
 protected:
  std::string PlugUsb(const std::string& description) {
    std::string error;
    auto device = sim::ParseBoard(description, &error);
    EXPECT_TRUE(device) << error;
    if (!device) return {};
    board_ = std::shared_ptr<sim::SimUsbBoard>(static_cast<sim::SimUsbBoard*>(device.release()));
    std::string id = board_->InstanceId();
    EXPECT_EQ(this->host.Plug(board_), STATUS_SUCCESS);
    path_ = this->InterfaceOf(id);
    number_ = this->BoardNumber(id);
    return id;
  }

  kernel::FileRef OpenPipe(const char* name, ACCESS_MASK access, NTSTATUS expected = STATUS_SUCCESS) {
    return this->Open(path_ + "\\" + std::to_string(number_) + name, expected, access);
  }

  std::shared_ptr<AsyncIo> PipeRead(const kernel::FileRef& file, size_t length) {
    kernel::IoRequest io;
    io.type = WdfRequestTypeRead;
    io.outputLength = length;
    return this->Submit(file, std::move(io));
  }

  IoResult PipeWrite(const kernel::FileRef& file, std::vector<uint8_t> data) {
    kernel::IoRequest io;
    io.type = WdfRequestTypeWrite;
    io.data = std::move(data);
    return this->Submit(file, std::move(io))->Wait();
  }

  static std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 12));
    return bytes;
  }

  std::shared_ptr<sim::SimUsbBoard> board_;
  std::string path_;
  uint32_t number_ = 0;
};

// The delivered change record.
struct ChangeRecord {
  explicit ChangeRecord(const std::vector<uint8_t>& bytes) {
    std::memset(&delivery, 0, sizeof delivery);
    std::memcpy(&delivery, bytes.data(), std::min(bytes.size(), sizeof delivery));
  }
  std::vector<uint32_t> Arrivals() const {
    std::vector<uint32_t> list;
    for (uint32_t i = 0; i < delivery.ArrivalCount && i < ZAV_CHANGE_MAX_ENTRIES; ++i) {
      list.push_back(delivery.Arrivals[i].BoardNumber);
    }
    return list;
  }
  std::vector<std::pair<uint32_t, uint32_t>> Events() const {
    std::vector<std::pair<uint32_t, uint32_t>> list;
    for (uint32_t i = 0; i < delivery.EventCount && i < ZAV_CHANGE_MAX_ENTRIES; ++i) {
      list.emplace_back(delivery.Events[i].Code, delivery.Events[i].BoardNumber);
    }
    return list;
  }
  ZAV_CHANGE_DELIVERY delivery;
};

}  // namespace trovix::test
