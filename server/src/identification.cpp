// Board identification of PCI boards and the model-name texts.
#include "identification.h"

#include "registry_config.h"
#include "server_core.h"

#include <ZavBootWord.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Reads a board's identification from its bridge EEPROM, decodes it into the board's information
// record and builds model names from that record. For PCI boards PciIdBlockRead picks the access
// method by bridge device ID and fills a 40-byte block, which PciIdBlockApply decodes; for USB
// boards UsbIdDataAddress validates a header and UsbIdBlockApply decodes the data block. Both
// decoders split the model through ZavModelParse. The name functions read the stored fields, so a
// decoder has to run before them.
char* Field(TZavInfo& board, size_t offset) { return reinterpret_cast<char*>(board.info + offset); }

// Clears the whole field first and copies at most 23 characters, so the text ends in a NUL even
// when cut: a length of 28 stores the first 23. The source must not lie inside the field.
void TextPut(char* field, const char* text, size_t length) {
  std::memset(field, 0, zavinfo::kTextSize);
  std::memcpy(field, text, length < zavinfo::kTextSize - 1 ? length : zavinfo::kTextSize - 1);
}

// Copies a run of characters that `fits` accepts, starting at text[at].
size_t Run(const char* text, size_t at, bool (*fits)(char)) {
  // Nothing is copied here: the result is the index just past the run, equal to `at` when the
  // first character is not accepted.
  size_t end = at;
  while (text[end] && fits(text[end])) ++end;
  return end;
}

// The cast matters because isalnum is undefined for negative values, and the 0x80 test keeps out
// accented letters that a locale might accept.
bool AlphaNumeric(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 && (c & 0x80) == 0; }
// Admitting the hyphen keeps an option with several parts, such as -X-Y, in one run.
bool OptionChar(char c) { return AlphaNumeric(c) || c == '-'; }

void Clear(char* out) {
  if (out) std::memset(out, 0, zavinfo::kTextSize);
}

void Put(char* out, const char* text, size_t begin, size_t end) {
  if (out) TextPut(out, text + begin, end - begin);
}

}  // namespace

// \"AB12/3-X-Y|Z\" gives series \"AB12\", revision \"3\", option \"-X-Y\" and extra \"|Z\". The
// parts are looked for in this order only, and parsing stops at the first character that fits
// none: \"AB|Z-X\" yields extra \"|Z\" and no option. The outputs are cleared before the text is
// read, so the text must not lie in one of them.
void ZavModelParse(const char* text, char* series, char* revision, char* option, char* extra) {
  Clear(series);
  Clear(revision);
  Clear(option);
  Clear(extra);
  if (!text) return;
  size_t at = Run(text, 0, AlphaNumeric);
  Put(series, text, 0, at);
  if (text[at] == '/') {
    size_t end = Run(text, at + 1, AlphaNumeric);
    Put(revision, text, at + 1, end);
    at = end;
  }
  if (text[at] == '-') {
    size_t end = Run(text, at + 1, OptionChar);
    Put(option, text, at, end);
    at = end;
  }
  if (text[at] == '|') {
    size_t end = Run(text, at + 1, AlphaNumeric);
    Put(extra, text, at, end);
  }
}

// The block must hold all 40 bytes. The two serial halves are decoded separately, low half first,
// and then joined.
void PciIdBlockApply(TZavInfo& board, const uint8_t* block) {
  uint16_t low, high;
  std::memcpy(&low, block, 2);
  std::memcpy(&high, block + 2, 2);
  uint32_t serial = static_cast<uint32_t>(ZavBootWordDecode(high)) << 16 | ZavBootWordDecode(low);
  uint32_t code = block[4] & 15u;
  uint32_t busKind = block[6] & 15u;
  // The model text fills at most its 28 bytes, with or without a NUL.
  char model[29] = {};
  std::memcpy(model, block + 12, 28);
  // The stored model ends before the option, or before the extra when there is no hyphen:
  // \"AB/2-X|Q\" and \"AB/2|Q\" both store \"AB/2\". The parser below still gets the uncut text.
  size_t cut = std::strcspn(model, "-");
  if (!model[cut]) cut = std::strcspn(model, "|");
  TextPut(Field(board, zavinfo::kModel), model, cut);
  ZavModelParse(model, Field(board, zavinfo::kSeries), Field(board, zavinfo::kRevision),
                Field(board, zavinfo::kOption), Field(board, zavinfo::kExtra));
  // Bus kind goes to bits 16 to 19 and the code to bits 5 to 8: kind 2 with code 3 gives 0x20060.
  uint32_t typeWord = busKind << 16 | code << 5;
  std::memcpy(board.info + zavinfo::kSerial, &serial, 4);
  std::memcpy(board.info + zavinfo::kTypeWord, &typeWord, 4);
  char text[32];
  std::snprintf(text, sizeof text, "%u", code);
  TextPut(Field(board, zavinfo::kCodeText), text, std::strlen(text));
  std::snprintf(text, sizeof text, "%u", serial);
  // The serial text field is 28 bytes long; a 32-bit decimal always fits.
  std::memset(board.info + zavinfo::kSerialText, 0, 28);
  std::memcpy(board.info + zavinfo::kSerialText, text, std::strlen(text));
}

// *size is written before the header is checked, so it means something only when the returned
// address is not 0.
uint32_t UsbIdDataAddress(const uint8_t* header, uint32_t* size) {
  static const char kSignature[] = "$VELTR_PIDS";
  uint32_t offset;
  std::memcpy(size, header + 16, 4);
  std::memcpy(&offset, header + 20, 4);
  // sizeof includes the NUL, so twelve bytes must match and a longer signature with the same
  // beginning is refused.
  if (std::memcmp(header, kSignature, sizeof kSignature) != 0 || offset == 0) return 0;
  if (*size > kUsbIdDataSize) *size = kUsbIdDataSize;
  // The block lies in the EEPROM's 16-bit address space or it is no block.
  if (offset >= 0x10000 - kUsbIdBlockAddress) return 0;
  // The offset counts from the header's start: 0x28 gives 0xF828, and the largest accepted one,
  // 0x7FF, gives 0xFFFF.
  return kUsbIdBlockAddress + offset;
}

// Non-null data must offer 64 readable bytes, as the four fields (4 + 12 + 24 + 24) are copied
// whatever size the header gave.
void UsbIdBlockApply(TZavInfo& board, const uint8_t* data) {
  // The shift binds before the mask: 0x30020 >> 5 is 0x1801, and & 15 leaves 1, from which the
  // type word below becomes 0x30020 again.
  uint32_t typeBits = 0x30020 >> 5 & 15;
  const char* serialText = "22222";
  const char* modelCode = "xZAVXXXX";
  const char* modelText = "xZAV-DEV-01";
  // The texts of the block end at their fields, NUL or not.
  char serial[13] = {}, code[25] = {}, model[25] = {};
  if (data) {
    std::memcpy(&typeBits, data, 4);
    std::memcpy(serial, data + 4, 12);
    std::memcpy(code, data + 16, 24);
    std::memcpy(model, data + 40, 24);
    serialText = serial;
    modelCode = code;
    modelText = model;
  }
  uint32_t typeWord = (typeBits & 15u) << 5 | 0x30000;
  uint32_t serialNumber = 0;
  // Stops at the first character that is no digit, so \"12A4\" gives 12 and a text without leading
  // digits gives 0. Values above 32 bits wrap, while the serial text keeps all its digits.
  for (const char* c = serialText; *c >= '0' && *c <= '9'; ++c) serialNumber = serialNumber * 10 + (*c - '0');
  std::memcpy(board.info + zavinfo::kTypeWord, &typeWord, 4);
  std::memcpy(board.info + zavinfo::kSerial, &serialNumber, 4);
  std::memset(board.info + zavinfo::kSerialText, 0, 28);
  std::memcpy(board.info + zavinfo::kSerialText, serialText, std::strlen(serialText));
  char text[16];
  std::snprintf(text, sizeof text, "%u", typeWord >> 5 & 15);
  TextPut(Field(board, zavinfo::kCodeText), text, std::strlen(text));
  TextPut(Field(board, zavinfo::kModel), modelText, std::strlen(modelText));
  // The parts come from the code text and kModel from the separate model text, unlike PCI boards,
  // where one text supplies both.
  ZavModelParse(modelCode, Field(board, zavinfo::kSeries), Field(board, zavinfo::kRevision),
                Field(board, zavinfo::kOption), Field(board, zavinfo::kExtra));
}

// The 0 of a failed read matches no known bridge, so PciIdBlockRead then leaves its block zeroed.
uint16_t BridgeDeviceId(TPciBridgeAccess& bridge) {
  uint16_t id = 0;
  if (!bridge.ConfigRead(2, &id, 2)) return 0;
  return id;
}

// The address goes into the upper half of register 0x4C with bit 31 clear, which starts a read:
// byte 92 is written as 0x005C0000. The bridge sets bit 31 once the data stands in 0x50. Any
// failing step starts a new attempt, and a returned 0 cannot be told from a stored 0.
uint32_t VpdEepromRead(TPciBridgeAccess& bridge, uint32_t byteAddress) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    uint32_t command = byteAddress << 16;
    if (!bridge.ConfigWrite(0x4C, &command, 4)) continue;
    // The poll callback captures nothing, so what it needs travels through this struct.
    struct TProbe {
      TPciBridgeAccess* bridge;
      bool readFailed;
    } probe{&bridge, false};
    TTimeout timeout;
    TimeoutStart(&timeout, 120, 1);
    int done = PollUntil(
        &timeout,
        [](void* argument, void*) -> DWORD {
          auto* p = static_cast<TProbe*>(argument);
          uint32_t word = 0;
          if (!p->bridge->ConfigRead(0x4C, &word, 4)) {
            p->readFailed = true;
            return 0;
          }
          return (word & 0x80000000u) ? 1 : 0;
        },
        1, &probe, nullptr, 20);
    if (!done) continue;
    uint32_t data = 0;
    if (bridge.ConfigRead(0x50, &data, 4)) return data;
  }
  return 0;
}

namespace {

constexpr uint32_t kEepromClock = 1u << 24;
constexpr uint32_t kEepromSelect = 1u << 25;
constexpr uint32_t kEepromDataOut = 1u << 26;
constexpr uint32_t kEepromDataIn = 1u << 27;

// The lines share register 0x6C with other bits, so each change reads it and writes it back.
// Clearing comes first, so a bit in both masks ends up set.
void Modify(TPciBridgeAccess& bridge, uint32_t set, uint32_t clear) {
  uint32_t value = bridge.RegisterRead(0x6C);
  bridge.RegisterWrite(0x6C, (value & ~clear) | set);
}

// Leaves the clock low, the state the next data change expects.
void ClockPulse(TPciBridgeAccess& bridge) {
  Modify(bridge, kEepromClock, 0);
  Modify(bridge, 0, kEepromClock);
}

}  // namespace

// Sends the bits 1, 1, 0 and a six-bit address, highest bit first, then clocks in the words in
// sequence without sending another address. The address must stay below 64.
void SerialEepromRead9080(TPciBridgeAccess& bridge, uint32_t wordAddress, uint32_t count, uint16_t* words) {
  Modify(bridge, 0, kEepromClock);
  Modify(bridge, kEepromSelect | kEepromDataOut, 0);
  ClockPulse(bridge);
  ClockPulse(bridge);
  Modify(bridge, 0, kEepromDataOut);
  ClockPulse(bridge);
  for (int bit = 5; bit >= 0; --bit) {
    if (wordAddress >> bit & 1) Modify(bridge, kEepromDataOut, 0);
    else Modify(bridge, 0, kEepromDataOut);
    ClockPulse(bridge);
  }
  Modify(bridge, 0, kEepromDataOut);
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t word = 0;
    for (int bit = 0; bit < 16; ++bit) {
      word = static_cast<uint16_t>(word << 1);
      // The pulse comes before the sample, and bits arrive highest first.
      ClockPulse(bridge);
      if (bridge.RegisterRead(0x6C) & kEepromDataIn) word |= 1;
    }
    words[i] = word;
  }
  // Dropping the select line ends the sequential read, so the next call can begin a new command.
  Modify(bridge, 0, kEepromSelect);
}

void PciIdBlockRead(TPciBridgeAccess& bridge, uint8_t* block) {
  std::memset(block, 0, kPciIdBlockSize);
  switch (BridgeDeviceId(bridge)) {
    case 0x9054:
      // Ten 32-bit words from byte addresses 92 to 128 fill the 40 bytes.
      for (uint32_t i = 0; i < 10; ++i) {
        uint32_t word = VpdEepromRead(bridge, 92 + 4 * i);
        std::memcpy(block + 4 * i, &word, 4);
      }
      break;
    case 0x9080: {
      uint16_t words[20];
      // Twenty 16-bit words starting at 44 end at word 63, the last one a six-bit address can
      // reach.
      SerialEepromRead9080(bridge, 44, 20, words);
      std::memcpy(block, words, sizeof words);
      break;
    }
    default:
      break;  // no identification block: no serial number, no model text
  }
}

namespace {

// Base text of the model names: the forced model when the board's key has one,
// else series and revision.
std::string ModelBase(TZavInfo& board, DWORD size, bool* forced) {
  uint32_t serial;
  std::memcpy(&serial, board.info + zavinfo::kSerial, 4);
  std::string forcedText(size ? size : 1, '\0');
  DWORD needed = 0;
  *forced = false;
  // When no forced model is found, or it cannot be fetched into `size` bytes, the composed name is
  // used.
  if (ZavFindBySerial(serial) && ForcedModelGet(board, forcedText.data(), size, &needed)) {
    *forced = true;
    // Returning through c_str() drops the padding NULs behind the name.
    return forcedText.c_str();
  }
  std::string text = reinterpret_cast<const char*>(board.info + zavinfo::kSeries);
  std::string revision = reinterpret_cast<const char*>(board.info + zavinfo::kRevision);
  // An empty revision or \"0\" is left out: series \"AB12\" with revision \"2\" gives \"AB12/2\",
  // with \"0\" just \"AB12\".
  if (!revision.empty() && revision != "0") text += "/" + revision;
  return text;
}

int TextOut(const std::string& text, char* buffer, DWORD size, DWORD* needed) {
  // The NUL counts, so five characters need a size of 6. A size of 0 always fails here, which
  // permits a null buffer in that case.
  if (text.size() + 1 > size) {
    if (buffer && size) buffer[0] = 0;
    if (needed) *needed = static_cast<DWORD>(text.size() + 1);
    return 0;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 1;
}

// Option and extra are appended to a forced model too. They carry their own leading marks, so no
// separator is added: \"AB12/2\", \"-X\" and \"|Q\" join to \"AB12/2-X|Q\".
int ModelTextWith(TZavInfo& board, char* buffer, DWORD size, DWORD* needed, bool option, bool extra) {
  bool forced = false;
  std::string text = ModelBase(board, size, &forced);
  if (forced && !option && !extra) return TextOut(text, buffer, size, needed);
  if (option) text += reinterpret_cast<const char*>(board.info + zavinfo::kOption);
  if (extra) text += reinterpret_cast<const char*>(board.info + zavinfo::kExtra);
  return TextOut(text, buffer, size, needed);
}

}  // namespace

// The three name functions share one signature because handle queries pass them as a function
// pointer; they differ only in the parts they append.
int ZavModelText(TZavInfo& board, char* buffer, DWORD size, DWORD* needed) {
  return ModelTextWith(board, buffer, size, needed, false, false);
}
int ZavModelOptionText(TZavInfo& board, char* buffer, DWORD size, DWORD* needed) {
  return ModelTextWith(board, buffer, size, needed, true, false);
}
int ZavModelFullText(TZavInfo& board, char* buffer, DWORD size, DWORD* needed) {
  return ModelTextWith(board, buffer, size, needed, true, true);
}
