// Board identification: the serial number, model text and type word a board
// carries in its bridge's EEPROM, the model-text parser and the model names
// that queries report.
#pragma once

#include <platform/wintypes.h>

#include <cstddef>
#include <cstdint>

class TZavInfo;

// Fields of the board information record (224 bytes) written here.
namespace zavinfo {
constexpr size_t kTypeWord = 44;
constexpr size_t kSerial = 48;
constexpr size_t kSeries = 52;
constexpr size_t kRevision = 76;
constexpr size_t kCodeText = 100;
constexpr size_t kSerialText = 124;
constexpr size_t kOption = 152;
constexpr size_t kExtra = 176;
constexpr size_t kModel = 200;
constexpr size_t kTextSize = 24;  // each text field: 23 characters and a NUL
}  // namespace zavinfo

// series[/revision][-option][|extra]; each output given is cleared and gets at
// most 23 characters (option and extra keep their leading mark).
void ZavModelParse(const char* text, char* series, char* revision, char* option, char* extra);

// The 40-byte identification block of a PCI board's EEPROM.
constexpr size_t kPciIdBlockSize = 40;
// Decodes the block into the board's record: serial number, code, bus kind,
// model text and its four parts, type word, code and serial texts.
void PciIdBlockApply(TZavInfo& board, const uint8_t* block);

// The USB board's identification block at EEPROM address 0xF800: a 40-byte
// header and the data block it points to (at most 64 bytes).
constexpr uint32_t kUsbIdBlockAddress = 0xF800;
constexpr size_t kUsbIdHeaderSize = 40;
constexpr size_t kUsbIdDataSize = 64;
// The data block's address, or 0 when the header is not a valid one.
uint32_t UsbIdDataAddress(const uint8_t* header, uint32_t* size);
// Decodes the data block (null: the defaults of an unidentified board) into
// the board's record. The bus kind stays USB whatever the block says.
void UsbIdBlockApply(TZavInfo& board, const uint8_t* data);

// What identification needs of a PCI bridge; the PCI board implements it over
// its device and register window, tests over a model.
class TPciBridgeAccess {
 public:
  virtual ~TPciBridgeAccess() = default;
  virtual bool ConfigRead(uint32_t offset, void* buffer, uint32_t length) = 0;
  virtual bool ConfigWrite(uint32_t offset, const void* data, uint32_t length) = 0;
  virtual uint32_t RegisterRead(uint32_t offset) = 0;
  virtual void RegisterWrite(uint32_t offset, uint32_t value) = 0;
};

// The bridge's device ID from configuration offset 2; 0 when the read fails.
uint16_t BridgeDeviceId(TPciBridgeAccess& bridge);
// A 32-bit EEPROM word through the 9054's VPD registers; 0 after 10 failed attempts.
uint32_t VpdEepromRead(TPciBridgeAccess& bridge, uint32_t byteAddress);
// 16-bit words through the 9080's EEPROM lines in register 0x6C.
void SerialEepromRead9080(TPciBridgeAccess& bridge, uint32_t wordAddress, uint32_t count, uint16_t* words);
// Reads the block from the bridge's EEPROM (zeros for an unknown bridge).
void PciIdBlockRead(TPciBridgeAccess& bridge, uint8_t* block);

// Model names of a board; 1 when the text fits, else 0 with an empty buffer
// and the needed size (with its NUL) in *needed when asked.
int ZavModelText(TZavInfo& board, char* buffer, DWORD size, DWORD* needed);
int ZavModelOptionText(TZavInfo& board, char* buffer, DWORD size, DWORD* needed);
int ZavModelFullText(TZavInfo& board, char* buffer, DWORD size, DWORD* needed);
