// The identification block of a USB board at 0xF800 of its bridge's EEPROM:
// a 40-byte header with the signature "$VELTR_PIDS" and the place of a
// 64-byte data block (type bits, serial text, model code text, model text).
// The board model writes it into a board's EEPROM when no file is given, and
// zaveeprom writes it into files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace trovix::sim {

inline constexpr uint32_t kUsbIdBlockAddress = 0xF800;
inline constexpr uint32_t kUsbIdHeaderSize = 40;
inline constexpr uint32_t kUsbIdDataOffset = 64;  // from 0xF800
inline constexpr uint32_t kUsbIdDataSize = 64;
inline constexpr uint32_t kUsbEepromSize = 0x10000;

// The model text a board reports: its model code up to the option ("-") or,
// without one, up to the extra ("|"), as "ZAV3000/2-16M" reports "ZAV3000/2".
inline std::string UsbModelOfCode(const std::string& code) {
  size_t end = code.find('-');
  if (end == std::string::npos) end = code.find('|');
  return code.substr(0, end);
}

// Writes the block into the EEPROM image (at least 0xF800 + 128 bytes). Each
// text is cut to its field; one of 24 characters fills it without a NUL.
inline void UsbIdBlockWrite(std::vector<uint8_t>* eeprom, uint8_t code, uint8_t busKind, const std::string& serial,
                            const std::string& modelCode, const std::string& model) {
  if (eeprom->size() < kUsbIdBlockAddress + kUsbIdDataOffset + kUsbIdDataSize) return;
  uint8_t* header = eeprom->data() + kUsbIdBlockAddress;
  std::memset(header, 0, kUsbIdDataOffset + kUsbIdDataSize);
  std::memcpy(header, "$VELTR_PIDS", 12);
  const uint32_t size = kUsbIdDataSize, offset = kUsbIdDataOffset;
  std::memcpy(header + 16, &size, 4);
  std::memcpy(header + 20, &offset, 4);
  uint8_t* data = header + offset;
  const uint32_t type = (code & 15u) | (busKind & 15u) << 16;
  std::memcpy(data, &type, 4);
  std::memcpy(data + 4, serial.data(), std::min<size_t>(serial.size(), 11));
  std::memcpy(data + 16, modelCode.data(), std::min<size_t>(modelCode.size(), 24));
  std::memcpy(data + 40, model.data(), std::min<size_t>(model.size(), 24));
}

// The serial text of the EEPROM's block; empty when it holds no valid block.
inline std::string UsbIdBlockSerial(const std::vector<uint8_t>& eeprom) {
  if (eeprom.size() < kUsbIdBlockAddress + kUsbIdHeaderSize) return {};
  const uint8_t* header = eeprom.data() + kUsbIdBlockAddress;
  if (std::memcmp(header, "$VELTR_PIDS", 12) != 0) return {};
  uint32_t offset;
  std::memcpy(&offset, header + 20, 4);
  if (offset == 0 || offset > eeprom.size() - kUsbIdBlockAddress || eeprom.size() - kUsbIdBlockAddress - offset < 16)
    return {};
  const char* serial = reinterpret_cast<const char*>(header + offset + 4);
  return std::string(serial, strnlen(serial, 12));
}

}  // namespace trovix::sim
