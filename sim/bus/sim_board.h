// Simulated Zav boards as devices of the simulated PCI and USB buses: identity,
// location, resources and (PCI) configuration space. Register, DMA and endpoint
// behaviour joins them with the board models.
#pragma once

#include "pci_bridge.h"
#include "usb_board.h"

#include <kernel/bus_device.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace trovix::sim {

struct PciBoardIdentity {
  uint32_t bus = 0;
  uint32_t device = 0;
  uint32_t function = 0;
  uint16_t vendorId = 0x10B5;  // PLX
  uint16_t deviceId = 0x9054;
  uint16_t subsystemVendorId = 0x1234;
  uint16_t subsystemId = 0x0001;
  uint32_t interruptLevel = 11;
  uint32_t memoryWindowSize = 1u << 20;
  PciBridgeOptions bridge;  // its device ID and window size follow the fields above
};

struct UsbBoardIdentity {
  uint32_t bus = 1;
  uint32_t port = 1;
  UsbBoardOptions board;  // vendor, product, serial, bridge protocol, EEPROM, faults
};

class SimPciBoard : public kernel::BusDevice {
 public:
  explicit SimPciBoard(const PciBoardIdentity& identity);
  kernel::BusKind Kind() const override { return kernel::BusKind::Pci; }
  std::string InstanceId() const override;
  std::string HardwareId() const override;
  std::string Description() const override { return "Zav PCI board"; }
  std::string Location() const override;
  uint32_t BusNumber() const override { return identity_.bus; }
  uint32_t Address() const override { return identity_.device << 16 | identity_.function; }
  std::vector<kernel::BusResource> RawResources() const override;
  uint32_t ReadConfig(uint32_t offset, void* buffer, uint32_t length) override;
  uint32_t WriteConfig(uint32_t offset, const void* buffer, uint32_t length) override;
  std::string Summary() const override;
  void Attach(kernel::BusDeviceHost* host) override;
  bool RegisterRead(uint64_t physical, unsigned size, uint32_t* value) override;
  bool RegisterWrite(uint64_t physical, unsigned size, uint32_t value) override;
  std::vector<uint32_t> WindowMovingRegisters(uint64_t physical) const override;
  bool MemoryWindowView(uint64_t physical, kernel::MemoryView* view) override;
  bool Failed() const override { return bridge_->Dead(); }

  PciBridge& Bridge() { return *bridge_; }
  uint64_t RegisterWindowAddress() const;
  uint64_t MemoryWindowAddress() const;

 private:
  PciBoardIdentity identity_;
  std::unique_ptr<PciBridge> bridge_;
  std::mutex lock_;
  std::array<uint8_t, 256> config_{};
};

class SimUsbBoard : public kernel::BusDevice {
 public:
  explicit SimUsbBoard(const UsbBoardIdentity& identity)
      : identity_(identity), model_(std::make_unique<UsbBoardModel>(identity.board)) {
    model_->OnDropOff([this](int32_t returnMs) { LeaveBus(returnMs); });
  }
  kernel::BusKind Kind() const override { return kernel::BusKind::Usb; }
  std::string InstanceId() const override;
  std::string HardwareId() const override;
  std::string Description() const override { return "Zav USB board"; }
  std::string Location() const override;
  uint32_t BusNumber() const override { return identity_.bus; }
  uint32_t Address() const override { return identity_.port; }
  std::string Summary() const override;
  const UsbBoardIdentity& Identity() const { return identity_; }
  void Attach(kernel::BusDeviceHost* host) override;
  void Disconnect() override { model_->Disconnect(); }
  kernel::UsbResult UsbControl(const kernel::UsbSetup& setup, uint8_t* data, uint32_t* transferred,
                               uint32_t timeoutMs) override {
    return model_->Control(setup, data, transferred, timeoutMs);
  }
  uint64_t UsbSubmit(uint8_t endpoint, uint8_t* buffer, uint32_t length, kernel::UsbCompletion done) override {
    return model_->Submit(endpoint, buffer, length, std::move(done));
  }
  void UsbCancel(uint64_t id) override { model_->Cancel(id); }
  bool UsbResetPipe(uint8_t endpoint) override { return model_->ResetPipe(endpoint); }
  bool UsbResetPort() override { return model_->ResetPort(); }

  UsbBoardModel& Model() { return *model_; }
  // Drops off the bus now; back as a new arrival after returnAfterMs (never when negative).
  void DropOff(int32_t returnAfterMs);

 private:
  void LeaveBus(int32_t returnAfterMs);
  UsbBoardIdentity identity_;
  std::unique_ptr<UsbBoardModel> model_;
  std::mutex hostLock_;
  kernel::BusDeviceHost* host_ = nullptr;
};

// "pci bus=3 device=1 [function=0] [subvendor=0x1234] [irq=11] [memory=1048576]
//  [bridge=9054|9080] [eeprom=FILE] [ram=16777216] [fault=NAME]" or
// "usb [bus=1] port=2 [product=0x3380] [serial=123] [protocol=2282|3380]
//  [eeprom=FILE] [fault=stall|silent|busy-eeprom] [drop=BYTES [return=MS]]
//  [cpu=0|1] [loader=1] [reenum-drop=MS] [reenum-return=MS] [piece=BYTES]
//  [replace=ctrlin|datain,N,HEXBYTES]"; null with a reason. A USB board runs its
// processor when cpu=1, or by default when usbCpu is set (devhost's boards).
// Without serial= a USB board's serial is 20000 + 1000 x bus + port.
std::unique_ptr<kernel::BusDevice> ParseBoard(const std::string& description, std::string* error,
                                              bool usbCpu = false);

}  // namespace trovix::sim
