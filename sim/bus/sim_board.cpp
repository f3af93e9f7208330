/*
 * Builds simulated PCI and USB boards from a one-line text description and presents them to a bus
 * host. ParseBoard collects name=value settings into an identity, constructs the board and hands
 * it over only once its bridge or model reports ready. A PCI board derives its window addresses
 * from its place on the bus, keeps an image of its configuration space and passes register and
 * window accesses to the bridge. A USB board passes connection changes to its model and bus
 * departures to the host. One lock guards the configuration image, another the USB host pointer,
 * which stays null until Attach supplies one.
 */
#include "sim_board.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace trovix::sim {

namespace {

// Pads with zeros to at least width digits, in upper case: Hex(0x2A, 4) gives "002A". A longer
// value is not cut, and 32 bits need no more than 8 digits, so the widths of 4 and 8 used here fit
// the buffer.
std::string Hex(unsigned value, int width) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", width, value);
  return text;
}

// memcpy lets the fields be written at any alignment. The bytes land in host order, which matches
// the little-endian layout of configuration space on a little-endian host.
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

SimPciBoard::SimPciBoard(const PciBoardIdentity& identity) : identity_(identity) {
  // The device id and window size of the identity replace whatever the bridge options held, so the
  // bridge, the configuration image and the resource list agree on both.
  PciBridgeOptions options = identity_.bridge;
  options.deviceId = identity_.deviceId;
  options.windowSize = identity_.memoryWindowSize;
  bridge_ = std::make_unique<PciBridge>(options);
  uint8_t* c = config_.data();
  Put16(c + 0x00, identity_.vendorId);
  Put16(c + 0x02, identity_.deviceId);
  c[0x08] = 0x0B;  // revision
  c[0x0B] = 0x11;  // data acquisition controller
  Put32(c + 0x10, static_cast<uint32_t>(RegisterWindowAddress()));
  // The memory window starts above 4 GB, so only the low 32 bits of its address are stored here;
  // RawResources and Attach use the full one. Bus 0, device 2 lies at 0x120000000 and leaves
  // 0x20000000.
  Put32(c + 0x18, static_cast<uint32_t>(MemoryWindowAddress()));
  Put16(c + 0x2C, identity_.subsystemVendorId);
  Put16(c + 0x2E, identity_.subsystemId);
  c[0x3C] = static_cast<uint8_t>(identity_.interruptLevel);
  c[0x3D] = 1;  // INTA
}

// The SUBSYS part carries the subsystem id in its upper half and the subsystem vendor in its
// lower. The place after the last backslash keeps two boards of the same type apart.
std::string SimPciBoard::InstanceId() const {
  return "PCI\\VEN_" + Hex(identity_.vendorId, 4) + "&DEV_" + Hex(identity_.deviceId, 4) + "&SUBSYS_" +
         Hex(static_cast<unsigned>(identity_.subsystemId) << 16 | identity_.subsystemVendorId, 8) + "\\" +
         std::to_string(identity_.bus) + "&" + std::to_string(identity_.device) + "&" +
         std::to_string(identity_.function);
}

std::string SimPciBoard::HardwareId() const {
  return "PCI\\VEN_" + Hex(identity_.vendorId, 4) + "&DEV_" + Hex(identity_.deviceId, 4);
}

std::string SimPciBoard::Location() const {
  return "PCI bus " + std::to_string(identity_.bus) + ", device " + std::to_string(identity_.device) +
         ", function " + std::to_string(identity_.function);
}

// Gives each bus and device pair a 4 KB slot: bus 3, device 2 is slot 3 * 32 + 2 = 98, so
// 0xF0062000. The highest slot, bus 255 and device 31, still ends below 4 GB.
uint64_t SimPciBoard::RegisterWindowAddress() const {
  return 0xF0000000ull + (identity_.bus * 32ull + identity_.device) * 0x1000ull;
}

// Uses the same slot number, but in steps of 256 MB from 4 GB up: slot 98 lies at 0x720000000. The
// ull constants keep the arithmetic in 64 bits; in 32 bits the product would wrap.
uint64_t SimPciBoard::MemoryWindowAddress() const {
  return 0x100000000ull + (identity_.bus * 32ull + identity_.device) * 0x10000000ull;
}

// The register length here must match the 256-byte bound in RegisterRead and RegisterWrite.
// ParseBoard refuses memory=256, so that setting cannot give both windows the same length.
std::vector<kernel::BusResource> SimPciBoard::RawResources() const {
  std::vector<kernel::BusResource> list;
  kernel::BusResource registers;
  registers.start = RegisterWindowAddress();
  registers.length = 256;
  list.push_back(registers);
  kernel::BusResource memory;
  memory.start = MemoryWindowAddress();
  memory.length = identity_.memoryWindowSize;
  list.push_back(memory);
  kernel::BusResource interrupt;
  interrupt.kind = kernel::BusResource::Interrupt;
  interrupt.level = identity_.interruptLevel;
  // The vector follows from the level: level 11 gives 0x3B.
  interrupt.vector = 0x30 + identity_.interruptLevel;
  interrupt.affinity = 1;
  list.push_back(interrupt);
  return list;
}

void SimPciBoard::Attach(kernel::BusDeviceHost* host) { bridge_->Attach(host, MemoryWindowAddress()); }

bool SimPciBoard::RegisterRead(uint64_t physical, unsigned size, uint32_t* value) {
  uint64_t base = RegisterWindowAddress();
  // The lower bound is tested first because the difference is unsigned and would wrap for an
  // address below the window. On false, *value is left untouched.
  if (physical < base || physical - base >= 256) return false;
  *value = bridge_->PciRead(static_cast<uint32_t>(physical - base), size);
  return true;
}

bool SimPciBoard::RegisterWrite(uint64_t physical, unsigned size, uint32_t value) {
  uint64_t base = RegisterWindowAddress();
  if (physical < base || physical - base >= 256) return false;
  bridge_->PciWrite(static_cast<uint32_t>(physical - base), size, value);
  return true;
}

// The address must be the exact start of the register window; any other gives an empty list. The
// entries are offsets into that window, not physical addresses.
std::vector<uint32_t> SimPciBoard::WindowMovingRegisters(uint64_t physical) const {
  if (physical != RegisterWindowAddress()) return {};
  return PciBridge::WindowMovingRegisters();
}

bool SimPciBoard::MemoryWindowView(uint64_t physical, kernel::MemoryView* view) {
  // Only the start of the window is accepted, not an address inside it.
  if (physical != MemoryWindowAddress()) return false;
  *view = bridge_->WindowView();
  return true;
}

// The VPD words live in the bridge, so they are copied into the image before each read; a caller
// polling them would otherwise see old contents. Where ConfigRead declines a word, the image keeps
// its own bytes. A read running past the end is shortened, and one starting there returns 0.
uint32_t SimPciBoard::ReadConfig(uint32_t offset, void* buffer, uint32_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  if (offset >= config_.size()) return 0;
  for (uint32_t word : {0x4Cu, 0x50u}) {
    uint32_t value;
    if (bridge_->ConfigRead(word, &value)) Put32(config_.data() + word, value);
  }
  uint32_t count = std::min<uint32_t>(length, static_cast<uint32_t>(config_.size() - offset));
  std::memcpy(buffer, config_.data() + offset, count);
  return count;
}

// Updates the image first, then hands the bridge those VPD words the write touched. Bytes aimed at
// read-only fields are dropped without an error and still count in the result.
uint32_t SimPciBoard::WriteConfig(uint32_t offset, const void* buffer, uint32_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  if (offset >= config_.size()) return 0;
  uint32_t count = std::min<uint32_t>(length, static_cast<uint32_t>(config_.size() - offset));
  auto* in = static_cast<const uint8_t*>(buffer);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t at = offset + i;
    // Bytes 0-3 hold the vendor and device ids, 8-15 the revision, class and header bytes,
    // 0x2C-0x2F the subsystem ids. The test is per byte, so a write spanning both kinds still
    // changes the writable part.
    if (at < 4 || (at >= 8 && at < 0x10) || (at >= 0x2C && at < 0x30)) continue;  // read-only identity
    config_[at] = in[i];
  }
  // The VPD pair: the data word first, so a write command finds it.
  for (uint32_t word : {0x50u, 0x4Cu}) {
    // True when the write overlaps the word at all. Two bytes at 0x4E touch 0x4C-0x4F, so that
    // whole word goes to the bridge, its other half taken from the image, while the word at 0x50
    // is left alone.
    if (offset < word + 4 && offset + count > word) {
      uint32_t value;
      std::memcpy(&value, config_.data() + word, 4);
      bridge_->ConfigWrite(word, value);
    }
  }
  return count;
}

// The bus, device, function, subvendor, irq and bridge pairs are written in a form ParseBoard
// accepts; board= is the id of the board process and is no setting.
std::string SimPciBoard::Summary() const {
  return "pci bus=" + std::to_string(identity_.bus) + " device=" + std::to_string(identity_.device) +
         " function=" + std::to_string(identity_.function) + " subvendor=0x" + Hex(identity_.subsystemVendorId, 4) +
         " irq=" + std::to_string(identity_.interruptLevel) + " bridge=" + Hex(identity_.deviceId, 4) +
         " board=" + std::to_string(bridge_->BoardProcess());
}

// The suffix is the place, not the serial, so the same board on another port gets another instance
// id.
std::string SimUsbBoard::InstanceId() const {
  return "USB\\VID_" + Hex(identity_.board.vendorId, 4) + "&PID_" + Hex(identity_.board.productId, 4) + "\\" +
         std::to_string(identity_.bus) + "&" + std::to_string(identity_.port);
}

std::string SimUsbBoard::HardwareId() const {
  return "USB\\VID_" + Hex(identity_.board.vendorId, 4) + "&PID_" + Hex(identity_.board.productId, 4);
}

// Both numbers are in hexadecimal: bus 1, port 10 gives "Port_#000A.Hub_#0001".
std::string SimUsbBoard::Location() const { return "Port_#" + Hex(identity_.port, 4) + ".Hub_#" + Hex(identity_.bus, 4); }

std::string SimUsbBoard::Summary() const {
  return "usb bus=" + std::to_string(identity_.bus) + " port=" + std::to_string(identity_.port) + " product=0x" +
         Hex(identity_.board.productId, 4) + " serial=" + model_->Serial() +
         " protocol=" + std::to_string(identity_.board.protocol) + " board=" + std::to_string(model_->BoardProcess()) +
         (model_->RunsLoader() ? " loader=1" : "") +
         // No processor and no identity of its own: raw bridge access until its EEPROM is programmed.
         (identity_.board.productId == 0x2280 ? " unprogrammed=1" : "");
}

// The host is stored before the model connects, so a LeaveBus during Connect finds it, and cleared
// before Disconnect, so one during that call does nothing. The lock is released before the model
// is called, because LeaveBus takes the same lock and would deadlock if reached from there.
void SimUsbBoard::Attach(kernel::BusDeviceHost* host) {
  {
    std::lock_guard<std::mutex> guard(hostLock_);
    host_ = host;
  }
  if (host) {
    model_->Connect();
  } else {
    model_->Disconnect();
  }
}

// Disconnects the model before telling the host, whereas LeaveBus alone leaves the model's
// connection as it is.
void SimUsbBoard::DropOff(int32_t returnAfterMs) {
  model_->Disconnect();
  LeaveBus(returnAfterMs);
}

void SimUsbBoard::LeaveBus(int32_t returnAfterMs) {
  std::lock_guard<std::mutex> guard(hostLock_);
  // The host is called with hostLock_ held, so a concurrent Attach(nullptr) waits until the call
  // is over. The host must not call Attach from inside it on the same thread.
  if (host_) host_->LeaveBus(returnAfterMs);
}

// "ctrlin|datain,N,HEX": the N-th message on that endpoint replaced by the bytes.
static bool ParseReplacement(const std::string& text, UsbBoardOptions* options) {
  size_t first = text.find(',');
  // A missing first comma carries npos over to second, so one test below covers both commas.
  // "datain,3,0A1B" splits into endpoint datain, index 3 and bytes 0A 1B.
  size_t second = first == std::string::npos ? first : text.find(',', first + 1);
  if (second == std::string::npos) return false;
  std::string endpoint = text.substr(0, first);
  std::string index = text.substr(first + 1, second - first - 1);
  std::string hex = text.substr(second + 1);
  if (endpoint != "ctrlin" && endpoint != "datain") return false;
  char* end = nullptr;
  unsigned long n = std::strtoul(index.c_str(), &end, 10);
  // Messages count from 1, so 0 is refused. The empty check is needed because strtoul on an empty
  // string also leaves end at the terminator.
  if (index.empty() || *end || n == 0 || n > 1000000) return false;
  // Up to 4096 bytes are accepted. An empty string passes too and gives a replacement of zero
  // length.
  if (hex.size() % 2 || hex.size() > 8192) return false;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    std::string pair = hex.substr(i, 2);
    // strtoul alone would take pairs such as "+5" or " 5", so both characters are checked first.
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
      return false;
    bytes.push_back(static_cast<uint8_t>(std::strtoul(pair.c_str(), nullptr, 16)));
  }
  // The options change only after every check has passed, so a refused text leaves them as they
  // were.
  options->replaceEndpoint = endpoint == "ctrlin" ? 0x85 : 0x81;
  options->replaceIndex = static_cast<uint32_t>(n);
  options->replaceBytes = std::move(bytes);
  return true;
}

// Returns null and sets *error, if given, on the first thing it refuses. Words are split at white
// space, so a value cannot contain any. A repeated setting overrides the earlier one, and since
// devid= and bridge= both set the PCI device id, the later of them counts. usbCpu is only the
// default that cpu= can change.
std::unique_ptr<kernel::BusDevice> ParseBoard(const std::string& description, std::string* error, bool usbCpu) {
  std::istringstream words(description);
  std::string kind;
  words >> kind;
  // Base 0 accepts decimal, 0x for hexadecimal and a leading 0 for octal, so "010" is 8. *out is
  // written only on success.
  auto number = [&](const std::string& text, uint64_t limit, uint32_t* out) {
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it, so an older error would otherwise
    // make a good number fail.
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end || errno || value > limit) return false;
    *out = static_cast<uint32_t>(value);
    return true;
  };
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return std::unique_ptr<kernel::BusDevice>();
  };
  if (kind != "pci" && kind != "usb") return fail("the bus is pci or usb");
  PciBoardIdentity pci;
  UsbBoardIdentity usb;
  usb.board.boardCpu = usbCpu;
  bool havePlace = false;
  bool haveSerial = false;
  std::string word;
  while (words >> word) {
    // The split is at the first equals sign, so a path may contain further ones.
    size_t equals = word.find('=');
    if (equals == std::string::npos) return fail("expected name=value: " + word);
    std::string name = word.substr(0, equals);
    std::string value = word.substr(equals + 1);
    uint32_t n = 0;
    bool ok = true;
    if (kind == "pci") {
      if (name == "bus") ok = number(value, 255, &pci.bus);
      else if (name == "device") { ok = number(value, 31, &pci.device); havePlace = true; }
      else if (name == "function") ok = number(value, 7, &pci.function);
      else if (name == "subvendor") { ok = number(value, 0xFFFF, &n); pci.subsystemVendorId = static_cast<uint16_t>(n); }
      else if (name == "subsystem") { ok = number(value, 0xFFFF, &n); pci.subsystemId = static_cast<uint16_t>(n); }
      else if (name == "devid") { ok = number(value, 0xFFFF, &n); pci.deviceId = static_cast<uint16_t>(n); }
      else if (name == "irq") ok = number(value, 255, &pci.interruptLevel);
      else if (name == "memory") ok = number(value, 1u << 30, &pci.memoryWindowSize) && pci.memoryWindowSize != 256;
      else if (name == "bridge") { ok = value == "9054" || value == "9080"; pci.deviceId = value == "9080" ? 0x9080 : 0x9054; }
      else if (name == "eeprom") pci.bridge.eepromPath = value;
      else if (name == "ram") ok = number(value, 1u << 30, &pci.bridge.ramSize);
      else if (name == "ready") ok = number(value, 0xFFFFFFFF, &pci.bridge.readyState);
      else if (name == "fault") {
        // Stays false unless a name matches. A new BoardFault value must be added to this list
        // before a description can select it.
        ok = false;
        for (auto fault : {link::BoardFault::None, link::BoardFault::Silent, link::BoardFault::WrongAnswer,
                           link::BoardFault::NoAcknowledge, link::BoardFault::DieInBoot, link::BoardFault::NoInterrupt,
                           link::BoardFault::DoubleInterrupt}) {
          if (value == link::BoardFaultName(fault)) {
            pci.bridge.fault = fault;
            ok = true;
          }
        }
      }
      else if (name == "zavl") {
        // Each item must be a known name, and the loop ends at the first that is not. The list is
        // then kept as the original text, which is what the board process takes.
        std::istringstream list(value);
        ok = !value.empty();
        for (std::string item; ok && std::getline(list, item, ',');)
          ok = std::any_of(std::begin(link::kZavlFaultNames), std::end(link::kZavlFaultNames),
                           [&](const char* known) { return item == known; });
        pci.bridge.zavlFaults = value;
      }
      else return fail("unknown pci setting: " + name);
    } else {
      if (name == "bus") ok = number(value, 127, &usb.bus);
      else if (name == "port") { ok = number(value, 127, &usb.port); havePlace = true; }
      else if (name == "product") { ok = number(value, 0xFFFF, &n); usb.board.productId = static_cast<uint16_t>(n); }
      else if (name == "vendor") { ok = number(value, 0xFFFF, &n); usb.board.vendorId = static_cast<uint16_t>(n); }
      else if (name == "serial") {
        usb.board.serial = value;
        // Remembers that the serial was given, which turns off the one made from the place and
        // turns on the comparison with the EEPROM below.
        haveSerial = true;
        // A decimal number, as the server reads it (the EEPROM's field holds 11 characters).
        ok = !value.empty() && value.size() <= 10 && value.find_first_not_of("0123456789") == std::string::npos &&
             std::strtoull(value.c_str(), nullptr, 10) <= 0xFFFFFFFFull;
      }
      else if (name == "protocol") { ok = value == "2282" || value == "3380"; usb.board.protocol = value == "2282" ? 2282 : 3380; }
      else if (name == "eeprom") usb.board.eepromPath = value;
      else if (name == "ram") ok = number(value, 1u << 30, &usb.board.ramSize) && usb.board.ramSize >= 4096 &&
                                   (usb.board.ramSize & (usb.board.ramSize - 1)) == 0;
      else if (name == "drop") ok = number(value, 0xFFFFFFFF, &usb.board.dropAfterBytes) && usb.board.dropAfterBytes;
      else if (name == "return") {
        ok = number(value, 600000, &n);
        // The limit of 600000 keeps the value well inside int32_t.
        usb.board.returnMs = static_cast<int32_t>(n);
      }
      else if (name == "cpu") { ok = value == "0" || value == "1"; usb.board.boardCpu = value == "1"; }
      else if (name == "loader") { ok = value == "0" || value == "1"; usb.board.loader = value == "1"; }
      else if (name == "reenum-drop") ok = number(value, 600000, &usb.board.reenumDropMs);
      else if (name == "reenum-return") ok = number(value, 600000, &usb.board.reenumReturnMs);
      else if (name == "piece") ok = number(value, 1u << 20, &usb.board.dataInPiece);
      else if (name == "replace") ok = ParseReplacement(value, &usb.board);
      else if (name == "fault") {
        ok = value == "stall" || value == "silent" || value == "busy-eeprom";
        // Any other word falls through to BusyEeprom here, but ok is then false and the
        // description is refused.
        usb.board.fault = value == "stall" ? UsbFault::Stall : value == "silent" ? UsbFault::Silent : UsbFault::BusyEeprom;
      }
      else return fail("unknown usb setting: " + name);
    }
    // One check serves all the branches. Settings already stored by a refused word are lost with
    // the local identity.
    if (!ok) return fail("bad value: " + word);
  }
  // The place has no usable default because the PCI window addresses and the default serials are
  // computed from it.
  if (!havePlace) return fail(kind == "pci" ? "a pci board needs device=N" : "a usb board needs port=N");
  if (kind == "pci") {
    // Boards plugged without an EEPROM file have a serial of their place (bus 3,
    // device 2, function 0: 33020), told apart as the USB ones are.
    pci.bridge.serial = 30000 + 1000 * pci.bus + 10 * pci.device + pci.function;
    auto board = std::make_unique<SimPciBoard>(pci);
    std::string why;
    // The bridge is built along with the board, so its failure shows only now; returning null here
    // destroys the board again.
    if (!board->Bridge().Ready(&why)) return fail(why);
    return board;
  }
  // Each place on the bus has a serial of its own (bus 1, port 2: 21002), so
  // that boards plugged without one are told apart as real boards are.
  if (!haveSerial) usb.board.serial = std::to_string(20000 + 1000 * usb.bus + usb.port);
  auto board = std::make_unique<SimUsbBoard>(usb);
  std::string why;
  if (!board->Model().Ready(&why)) return fail(why);
  // A programmed bridge shows the serial of its EEPROM; one given beside it must agree.
  std::string serial = board->Model().Serial();
  // Compared as text, and only when serial= was given; without it the board keeps the serial its
  // model reports, even if that is not the one made from the place.
  if (haveSerial && serial != usb.board.serial)
    return fail("serial=" + usb.board.serial + " differs from the serial " + serial + " of the EEPROM " +
                usb.board.eepromPath);
  return board;
}

}  // namespace trovix::sim

// C linkage and default visibility let a loader find the function by its plain name. The caller
// owns the returned device. On failure the result is null and the reason, cut to errorSize and
// terminated, is in error; on success error is not written.
extern "C" __attribute__((visibility("default"))) trovix::kernel::BusDevice* TrovixCreateBusDevice(
    const char* description, char* error, size_t errorSize) {
  std::string reason;
  // A null description is treated as an empty one and fails with the message about the bus kind.
  auto device = trovix::sim::ParseBoard(description ? description : "", &reason, true);
  if (!device && error && errorSize) std::snprintf(error, errorSize, "%s", reason.c_str());
  return device.release();
}
