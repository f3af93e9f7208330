// Builds the files a simulated board is made of: ZAVL image files (in the
// server's format, with the board's boot block and main image) and bridge
// EEPROM contents with the identification block (PCI and USB bridges); each
// also broken on purpose.
#pragma once

#include "zavl_image.h"

#include <cstdint>
#include <string>
#include <vector>

namespace trovix::sim {

enum class ImageFault {
  None,
  Signature,   // the signature differs in case
  Short,       // shorter than the 256-byte header
  NoEntry,     // the directory has no entry for the board
  EmptyMain,   // the entry's main image size is 0
  Checksum,    // a byte of the main image changed
  BigBoot,     // a boot block of 1024 bytes
  SilentBoot,  // a boot block the boot ROM does not know
  Truncated,   // the entry's sizes reach past the file's end
};

struct ImageModel {
  std::string name;     // model name, at most 19 characters
  uint16_t idBits = 0;  // type-word bits 0-4 and 9-15; 0 matches by name
};

struct ImageSpec {
  std::string systemName = "ZAVL3000-3.20";
  uint32_t version = 320;
  uint32_t capabilities = 0;
  uint32_t memoryTotal = 0;  // bytes of board RAM the system uses; 0: all the board has
  uint32_t interfaces = image::kInterfacePci;
  std::string libraryName = "zavl@0300@0100.zlm";
  std::vector<uint8_t> library;
  uint32_t loadAddress = 0x10000;
  uint32_t bootSize = 512;  // bytes of the boot block, at least 16
  std::vector<ImageModel> models;
  ImageFault fault = ImageFault::None;
};

// The main image alone: header, library, checksum word.
std::vector<uint8_t> BuildMainImage(const ImageSpec& spec);
std::vector<uint8_t> BuildImageFile(const ImageSpec& spec);

enum class EepromFault {
  None,
  Blank,      // all ones, as a new part
  LongModel,  // the model text fills its 28 bytes without a NUL
  Oversize,   // longer than the bridge's EEPROM
};

struct EepromSpec {
  // PCI bridges 0x9054 and 0x9080; USB bridges 0x2282 and 0x3380 (the same
  // 64 KiB layout with the identification block at 0xF800 for both).
  uint16_t bridge = 0x9054;
  uint32_t serial = 0;
  std::string model = "ZAV3000/2";  // at most 28 characters on PCI, 23 on USB
  uint8_t code = 1;
  int busKind = -1;  // -1: the bridge's bus (2 PCI, 3 USB)
  uint32_t resetAddress = 0xFFFFFFE0;  // 9054 only
  EepromFault fault = EepromFault::None;
};

bool IsUsbBridge(uint16_t bridge);
// The longest model text the bridge's block holds.
size_t EepromModelMax(uint16_t bridge);
std::vector<uint8_t> BuildEeprom(const EepromSpec& spec);

// Helpers of the board tools: a number in C notation up to limit; bytes to a file.
bool ParseNumber(const char* text, uint32_t limit, uint32_t* out);
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

bool ImageFaultByName(const std::string& name, ImageFault* fault);
bool EepromFaultByName(const std::string& name, EepromFault* fault);

}  // namespace trovix::sim
