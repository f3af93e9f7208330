// The identification block of a PCI board's serial EEPROM (9054: bytes 92-131;
// 9080: words 44-63): the encoded serial, model code and bus kind, the model
// text. The board model writes it into a board's EEPROM when no file is given,
// and zaveeprom writes it into files.
#pragma once

#include <ZavBootWord.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace trovix::sim {

inline constexpr size_t kPciIdBlockSize = 40;
inline constexpr size_t kPciModelMax = 28;

inline size_t PciIdBlockAddress(bool is9080) { return is9080 ? 88 : 92; }

// Writes the block at its place in the EEPROM image (128 bytes for a 9080, 256 for a 9054).
inline void PciIdBlockWrite(uint8_t* eeprom, bool is9080, uint32_t serial, uint8_t code, uint8_t busKind,
                            const std::string& model) {
  uint8_t* block = eeprom + PciIdBlockAddress(is9080);
  std::memset(block, 0, kPciIdBlockSize);
  const uint32_t stored = ZavSerialEncode(serial);
  std::memcpy(block, &stored, 4);
  block[4] = code & 15;
  block[6] = busKind & 15;
  std::memcpy(block + 12, model.data(), std::min(model.size(), kPciModelMax));
}

}  // namespace trovix::sim
