// A device on a simulated bus, as the kernel sees it: its bus type, identity,
// properties and resources, and what its bus offers the driver (configuration
// space for PCI). Hardware models implement it; the kernel stand-in adds and
// removes devices through the driver's PnP callbacks.
#pragma once

#include <platform/wintypes.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trovix::kernel {

enum class BusKind { Pci, Usb };

struct BusResource {
  enum Kind { Memory, Interrupt } kind = Memory;
  uint64_t start = 0;  // memory: physical address
  uint32_t length = 0;
  uint32_t level = 0;  // interrupt
  uint32_t vector = 0;
  uint64_t affinity = 0;
};

// What the kernel offers a device while it is plugged: its interrupt line,
// DMA into host memory, and the views of its memory windows.
class BusDeviceHost {
 public:
  virtual ~BusDeviceHost() = default;
  // The line's level; a rise delivers the interrupt to the connected driver.
  virtual void InterruptLine(bool asserted) = 0;
  // Host memory by physical address; false (nothing moved) unless every byte
  // lies in host pages the kernel handed out.
  virtual bool HostMemoryRead(uint64_t physical, void* out, uint32_t length) = 0;
  virtual bool HostMemoryWrite(uint64_t physical, const void* in, uint32_t length) = 0;
  // The memory window that starts at this physical address shows other memory
  // now: every mapping of it, in devhost and in processes, follows before this
  // returns (before the message of a process that follows it).
  virtual void MemoryWindowMoved(uint64_t physical) = 0;
  // USB: the device drops off its bus (as after a surprise removal) and, when
  // returnAfterMs is not negative, comes back as a new arrival after that many
  // milliseconds. Runs on a thread of the kernel's; the device must not hold
  // locks the removal needs.
  virtual void LeaveBus(int32_t returnAfterMs) {}
};

// USB: the 8-byte setup packet of a control transfer.
struct UsbSetup {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};

// How a USB transfer ended, as the bus reports it.
enum class UsbResult {
  Ok,
  Stall,      // the device refused (STALL handshake)
  NoAnswer,   // the device said nothing within the time-out
  Cancelled,  // the host cancelled it
  Gone,       // the device left the bus
};

// A bulk transfer's end: called exactly once; the buffer is not touched after.
using UsbCompletion = std::function<void(UsbResult result, uint32_t transferred)>;

// Which part of which file a memory window shows.
struct MemoryView {
  int fd = -1;  // owned by the device; stays open while the device lives
  uint64_t offset = 0;
  uint64_t length = 0;
};

class BusDevice {
 public:
  virtual ~BusDevice() = default;
  virtual BusKind Kind() const = 0;
  // Instance path below the bus, unique while the device is present ("PCI\VEN_10B5&DEV_9054\3&1").
  virtual std::string InstanceId() const = 0;
  virtual std::string HardwareId() const = 0;
  virtual std::string Description() const = 0;
  virtual std::string FriendlyName() const { return {}; }  // empty: none
  virtual std::string Location() const = 0;
  virtual uint32_t BusNumber() const = 0;
  // PCI: device << 16 | function; USB: hub port.
  virtual uint32_t Address() const = 0;
  virtual std::vector<BusResource> RawResources() const { return {}; }
  virtual std::vector<BusResource> TranslatedResources() const { return RawResources(); }
  // PCI configuration space; bytes transferred.
  virtual uint32_t ReadConfig(uint32_t offset, void* buffer, uint32_t length) { return 0; }
  virtual uint32_t WriteConfig(uint32_t offset, const void* buffer, uint32_t length) { return 0; }
  // Called with the kernel's services when the device is plugged, and with null
  // before it is removed.
  virtual void Attach(BusDeviceHost* host) {}
  // Register resources: accesses of 1, 2 or 4 bytes with side effects. False
  // when the address is no register of this device.
  virtual bool RegisterRead(uint64_t physical, unsigned size, uint32_t* value) { return false; }
  virtual bool RegisterWrite(uint64_t physical, unsigned size, uint32_t value) { return false; }
  // Offsets in the register window at this address whose writes move a memory window.
  virtual std::vector<uint32_t> WindowMovingRegisters(uint64_t physical) const { return {}; }
  // Memory resources: what the window that starts at this address shows now.
  virtual bool MemoryWindowView(uint64_t physical, MemoryView* view) { return false; }
  // USB: a control transfer on the default pipe, answered within timeoutMs.
  // The data stage (setup.length bytes) goes out of or into data; transferred
  // is the data-stage bytes moved.
  virtual UsbResult UsbControl(const UsbSetup& setup, uint8_t* data, uint32_t* transferred, uint32_t timeoutMs) {
    *transferred = 0;
    return UsbResult::Stall;
  }
  // USB: starts a bulk transfer on an endpoint (bit 7: IN). Returns a nonzero
  // id for UsbCancel, or 0 when the endpoint does not exist (nothing called).
  // A zero-length OUT transfer is a zero-length packet.
  virtual uint64_t UsbSubmit(uint8_t endpoint, uint8_t* buffer, uint32_t length, UsbCompletion done) { return 0; }
  // Ends a running transfer with Cancelled (or lets it finish if it is ending).
  virtual void UsbCancel(uint64_t id) {}
  // The device is pulled out of its slot: transfers in flight end with Gone,
  // new ones fail, until it is attached again.
  virtual void Disconnect() {}
  // Clears an endpoint's halt; the whole device for a port reset.
  virtual bool UsbResetPipe(uint8_t endpoint) { return false; }
  virtual bool UsbResetPort() { return false; }
  // A one-line text for listings.
  virtual std::string Summary() const { return HardwareId(); }
  // The device stopped working while plugged (it answers no more).
  virtual bool Failed() const { return false; }
};

// Makes a device from a command line such as "pci bus=3 device=1" or "usb port=2";
// null with the reason in error on a bad description. Hardware-model libraries
// export it under this name.
using CreateBusDeviceFunction = BusDevice* (*)(const char* description, char* error, size_t errorSize);
inline constexpr const char* kCreateBusDeviceSymbol = "TrovixCreateBusDevice";

}  // namespace trovix::kernel
