#pragma once
// The bridge EEPROM of a programmed simulated USB board.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace trovix::e2e {

// The identification block sits at 0xF800; the rest of the EEPROM is erased.
inline std::vector<uint8_t> UsbEeprom(uint32_t serial, const std::string& model) {
  std::vector<uint8_t> eeprom(0x10000, 0xFF);
  uint8_t* header = eeprom.data() + 0xF800;
  std::memset(header, 0, 40);
  std::memcpy(header, "$VELTR_PIDS", 12);
  uint32_t size = 64, offset = 64;
  std::memcpy(header + 16, &size, 4);
  std::memcpy(header + 20, &offset, 4);
  uint8_t* data = header + offset;
  std::memset(data, 0, 64);
  uint32_t type = 1 | 0x30000;
  std::memcpy(data, &type, 4);
  std::string serialText = std::to_string(serial);
  std::memcpy(data + 4, serialText.data(), serialText.size());
  std::memcpy(data + 16, model.data(), std::min<size_t>(model.size(), 23));
  std::memcpy(data + 40, model.data(), std::min<size_t>(model.size(), 23));
  return eeprom;
}

// Writes that EEPROM to a file, for `simboard plug usb ... eeprom=`; the file's path.
inline std::string UsbEepromFile(const std::filesystem::path& path, uint32_t serial, const std::string& model) {
  const std::vector<uint8_t> bytes = UsbEeprom(serial, model);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

}  // namespace trovix::e2e
