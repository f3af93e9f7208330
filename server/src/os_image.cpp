// The ZAVL image file and the PCI boot download.
#include "os_image.h"

#include "sys_channel.h"

#include "board_pci.h"
#include "registry_config.h"

#include <ZavBootWord.h>
#include <classlib/errtext.h>
#include <platform/files.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Thirty characters without the closing zero, which is exactly what the directory read compares.
constexpr char kSignature[] = "ZAVL Operating System Binary\r\n";
constexpr size_t kHeaderSize = 256;
// The directory starts inside the 256 header bytes, so the reader seeks back after the signature
// check. A block is 10 entries of 60 bytes, and the smallest file that can be searched has 108 +
// 600 = 708 bytes.
constexpr size_t kDirectoryOffset = 108;
constexpr size_t kBlockSize = 600;

// A raised loader code ends the download with that result.
struct TLoadFailure {
  DWORD code;
};

uint32_t Word(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

bool Matches(const uint8_t* entry, uint32_t typeWord, const char* modelText) {
  uint16_t bits;
  std::memcpy(&bits, entry + 8, 2);
  // With type bits present the type alone decides, and bits 5 to 8 are left out: 0x0A23 and 0x0A43
  // both mask to 0x0A03 and match.
  if (typeWord & 0xFE00) return (bits & 0xFE1F) == (typeWord & 0xFE1F);
  // The 21st byte stays zero, so a name filling all 20 bytes is still terminated.
  char name[21] = {};
  std::memcpy(name, entry + 40, 20);
  return strcasecmp(name, modelText ? modelText : "") == 0;
}

}  // namespace

THandleImageReader::THandleImageReader(const char* path)
    : handle_(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)) {}

THandleImageReader::~THandleImageReader() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

// Reads on until size bytes are in, or ReadFile fails or delivers nothing. A short count therefore
// means end of file or error alike. Pieces stop at 1 GiB because ReadFile counts in a DWORD.
size_t THandleImageReader::Read(void* buffer, size_t size) {
  size_t total = 0;
  while (total < size) {
    DWORD chunk = static_cast<DWORD>(size - total > 0x40000000 ? 0x40000000 : size - total), done = 0;
    if (!ReadFile(handle_, static_cast<uint8_t*>(buffer) + total, chunk, &done, nullptr) || done == 0) break;
    total += done;
  }
  return total;
}

bool THandleImageReader::Seek(uint64_t offset) {
  LARGE_INTEGER distance;
  distance.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(handle_, distance, nullptr, FILE_BEGIN) != FALSE;
}

uint64_t THandleImageReader::Size() {
  LARGE_INTEGER size{};
  // The 0 of a failed query makes the size checks of both loaders refuse the image.
  if (!GetFileSizeEx(handle_, &size)) return 0;
  return static_cast<uint64_t>(size.QuadPart);
}

size_t TMemoryImageReader::Read(void* buffer, size_t size) {
  size_t count = at_ < size_ ? (size < size_ - at_ ? size : size_ - at_) : 0;
  if (count) std::memcpy(buffer, data_ + at_, count);
  at_ += count;
  return count;
}

bool TMemoryImageReader::Seek(uint64_t offset) {
  // An offset past the end parks at the end and still succeeds; the next Read then gives 0 bytes.
  at_ = offset < size_ ? static_cast<size_t>(offset) : size_;
  return true;
}

// The first matching entry wins, and entry is written only when the result is 0.
DWORD OsImageDirectoryRead(TImageReader& file, uint32_t typeWord, const char* modelText, uint8_t* entry) {
  uint8_t header[kHeaderSize];
  file.Seek(0);
  if (file.Read(header, sizeof header) < sizeof header) return 2;
  if (std::memcmp(header, kSignature, 30) != 0) return 3;
  if (!file.Seek(kDirectoryOffset)) return 3;
  uint8_t block[kBlockSize];
  while (true) {
    if (file.Read(block, sizeof block) < sizeof block) return 3;
    for (size_t i = 0; i < 10; ++i) {
      const uint8_t* candidate = block + i * kOsImageEntrySize;
      // A zero first word closes the directory. Without one, the walk ends with 3 as soon as fewer
      // than 600 bytes are left.
      if (Word(candidate) == 0) return 10;
      if (!Matches(candidate, typeWord, modelText)) continue;
      // A match without a main image ends the search, even if a later entry would match too.
      if (Word(candidate + 32) == 0) return 10;
      std::memcpy(entry, candidate, kOsImageEntrySize);
      return 0;
    }
  }
}

DWORD OsImageDirectoryRead(TImageReader& file, TZavInfo& board, uint8_t* entry) {
  return OsImageDirectoryRead(file, board.TypeWord(),
                              reinterpret_cast<const char*>(board.info + zavinfo::kModel), entry);
}

bool OsImageChecksumPasses(const uint8_t* data, size_t length) {
  uint8_t low = 0, high = 0;
  // Both sums wrap at 256. The bytes FE FF 00 FF pass: low is 01 + FF = 0 and high is 00 + 00 = 0.
  // An odd last byte is not counted.
  for (size_t i = 0; i + 1 < length; i += 2) {
    low = static_cast<uint8_t>(low + static_cast<uint8_t>(~data[i]));
    high = static_cast<uint8_t>(high + static_cast<uint8_t>(~data[i + 1]));
  }
  return length < 2 || (low == 0 && high == 0);
}

std::string ImageOpenErrorText(DWORD error) {
  switch (error) {
    case ERROR_SHARING_VIOLATION: return "another process has it open and does not share it";
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_FILE_NOT_FOUND: return "it was removed meanwhile";
    default: return "error " + std::to_string(error);
  }
}

DWORD ZavlLoadResultText(DWORD code, const char* boardName, const char* path) {
  char text[256];
  const char* file = path ? path : "";
  // The low half picks the text, so the boot-failure mark drops out: 0x10004 is reported as 4, the
  // timeout.
  switch (code & 0xFFFF) {
    case 1:
      std::snprintf(text, sizeof text, "could not find the ZAVL code file%s%s", file[0] ? " " : "", file);
      break;
    case 2: std::snprintf(text, sizeof text, "could not read the ZAVL code file %s", file); break;
    case 3: std::snprintf(text, sizeof text, "illegal ZAVL code file %s", file); break;
    case 4: std::snprintf(text, sizeof text, "ZAV is not responding (timeout)"); break;
    case 5: std::snprintf(text, sizeof text, "ZAV is not responding correctly (bad message)"); break;
    case 6: std::snprintf(text, sizeof text, "ZAV is not responding correctly (bad block size)"); break;
    case 7: std::snprintf(text, sizeof text, "requires a newer version of ZAVL"); break;
    case 8: std::snprintf(text, sizeof text, "serial number mismatch"); break;
    case 9: std::snprintf(text, sizeof text, "out of memory"); break;
    case 10: std::snprintf(text, sizeof text, "ZAVL file - %s is not compatible with the target ZAV", file); break;
    case 11: std::snprintf(text, sizeof text, "unknown ZAV host interface type"); break;
    case 12: std::snprintf(text, sizeof text, "Loaded ZAVL operating system is not responding"); break;
    default: std::snprintf(text, sizeof text, "unknown error (%X %X)", code & 0xFFFF, code); break;
  }
  EventReport(EVT_ZAVL_DOWNLOAD_WARNING, boardName ? boardName : "", text);
  ErrorInsertsSet(2, boardName ? boardName : "", text);
  return 0xE2000274;
}

DWORD BootAnswerWait(TZavInfoPci& board, DWORD timeoutMs) {
  TTimeout timeout;
  TimeoutStart(&timeout, timeoutMs, 1);
  int answered = PollUntil(
      &timeout,
      [](void* argument, void*) -> DWORD { return static_cast<TZavInfoPci*>(argument)->RegisterRead(0x40) != 0; },
      1, &board, nullptr, 1);
  if (!answered) return 4;
  uint32_t value = board.RegisterRead(0x40);
  // Cleared so that the next wait on this register sees a new answer and not this one again.
  board.RegisterWrite(0x40, 0);
  return value == 0x53 ? 0 : 5;
}

namespace {

void ResetControl(TZavInfoPci& board, bool hold) {
  switch (BridgeDeviceId(board)) {
    case 0x9054: {
      uint32_t address = VpdEepromRead(board, 0x58);
      uint32_t range = board.RegisterRead(0x00);
      // Splits the address into window base and offset: range 0xFFFF0000 and address 0x12345678
      // give base 0x12340000 and offset 0x5678. The base register is left changed, so a caller
      // must set it again before using the window for anything else.
      uint32_t offset = address & ~range;
      board.RegisterWrite(0x04, (address & range) + 1);
      uint16_t value = hold ? 1 : 0;
      board.WindowWrite(offset, &value, 2);  // an address outside the window moves nothing
      board.answerState = hold ? 1 : 2;
      board.RegisterWrite(0x64, 0xFFFFFFFF);
      break;
    }
    case 0x9080: {
      auto modify = [&](uint32_t set, uint32_t clear) {
        board.RegisterWrite(0x6C, (board.RegisterRead(0x6C) & ~clear) | set);
      };
      modify(1u << 16, 0);
      modify(0, 1u << 25);
      modify(0, 1u << 26);
      // Hold and release differ in the level of bit 24, which is settled before bit 26 goes up and
      // down again.
      if (hold) modify(0, 1u << 24);
      else modify(1u << 24, 0);
      modify(1u << 26, 0);
      modify(0, 1u << 26);
      board.answerState = hold ? 1 : 2;
      if (hold) board.RegisterWrite(0x64, 0xFFFFFFFF);
      break;
    }
    default:
      break;
  }
}

DWORD PciZavlLoadSteps(TImageReader& file, TZavInfoPci& board) {
  uint8_t entry[kOsImageEntrySize];
  DWORD result = OsImageDirectoryRead(file, board, entry);
  if (result) return result;
  uint16_t bits;
  std::memcpy(&bits, entry + 8, 2);
  uint32_t typeWord = board.TypeWord();
  // A board without type bits was found by name and takes them from the entry, keeping its own
  // bits 5 to 8: 0x0003 with entry bits 0x0A45 becomes 0x0A05. The info fields changed from here
  // on stay changed even if a later check refuses the image.
  if (!(typeWord & 0xFE00)) {
    typeWord = (typeWord & ~0xFE1Fu) | (bits & 0xFE1Fu);
    std::memcpy(board.info + zavinfo::kTypeWord, &typeWord, 4);
  }
  char name[21] = {};
  std::memcpy(name, entry + 40, 20);
  char* model = reinterpret_cast<char*>(board.info + zavinfo::kModel);
  if (strcasecmp(name, model) != 0) std::snprintf(model, zavinfo::kTextSize, "%s", name);
  // The name splits at the slash: "X60/B" gives series "X60" and revision "B". A name without one
  // clears the revision.
  char* slash = std::strchr(name, '/');
  std::string series = slash ? std::string(name, slash) : std::string(name);
  char* seriesField = reinterpret_cast<char*>(board.info + zavinfo::kSeries);
  char* revisionField = reinterpret_cast<char*>(board.info + zavinfo::kRevision);
  if (strcasecmp(series.c_str(), seriesField) != 0) std::snprintf(seriesField, zavinfo::kTextSize, "%s", series.c_str());
  if (!slash) std::memset(revisionField, 0, zavinfo::kTextSize);
  else if (strcasecmp(slash + 1, revisionField) != 0) std::snprintf(revisionField, zavinfo::kTextSize, "%s", slash + 1);

  uint32_t imageOffset = Word(entry + 20), bootSize = Word(entry + 24), mainSize = Word(entry + 32);
  // Sizes come from the file: check them against it before anything is allocated.
  if (bootSize >= 1024) return 3;
  // Summed in 64 bits, since three 32-bit values from the file could wrap to a small end and pass.
  uint64_t end = static_cast<uint64_t>(imageOffset) + bootSize + mainSize;
  if (end > file.Size()) return 3;
  uint32_t range = board.RegisterRead(0x00);
  uint32_t window = board.WindowSize();
  if (!window) return 5;
  // Room for the copies rounded up to 4 bytes, zero-filled.
  std::vector<uint8_t> buffer;
  try {
    buffer.assign(static_cast<size_t>(bootSize) + mainSize + 8, 0);
  } catch (...) {
    return 9;
  }
  if (!file.Seek(imageOffset) || file.Read(buffer.data(), bootSize + static_cast<size_t>(mainSize)) < bootSize + mainSize)
    return 3;
  // The sum covers the main image, not the boot block. It is the last check before the board is
  // put into reset, so a bad file leaves a running board alone.
  if (!OsImageChecksumPasses(buffer.data() + bootSize, mainSize)) {
    EventReport(EVT_ZAVL_DOWNLOAD_WARNING, board.EventName().c_str(), "checksum failure");
    return 3;
  }
  BoardResetHold(board);
  if (board.RegisterRead(0x04) != range + 1) board.RegisterWrite(0x04, range + 1);
  // The last 16 bytes of the window: size 0x10000 gives 0xFFF0, and with the range as base that is
  // address 0xFFFFFFF0. Read as x86 code, the five bytes EA 00 00 00 00 are a far jump to
  // 0000:0000, where the boot block goes next.
  uint32_t slot = (window - 1) & ~15u;
  board.WindowWrite32(slot, 0x000000EA);
  uint8_t zero = 0;
  board.WindowWrite(slot + 4, &zero, 1);
  board.RegisterWrite(0x04, 1);
  board.WindowWrite(0, buffer.data(), (bootSize + 3) & ~3u);
  // Both registers must be zero before the release, or an old value in 0x40 would count as the
  // boot answer.
  board.RegisterWrite(0x40, 0);
  board.RegisterWrite(0x44, 0);
  BoardResetRelease(board);
  DWORD answer = BootAnswerWait(board, TimeoutValueMsGet());
  if (answer) return answer | 0x10000;
  uint32_t offset = board.RegisterRead(0x48);
  // The offset comes from the board. Outside the window it would make the room below wrap around.
  if (offset >= window || (offset & 3)) return 5;
  uint32_t remap = board.RegisterRead(0x04);
  const uint8_t* data = buffer.data() + bootSize;
  uint32_t remaining = mainSize;
  // The first piece runs to the window's end, later ones start at 0 with the base moved on. With
  // window 0x10000, offset 0x400 and 0x18000 bytes the pieces are 0xFC00 and 0x8400.
  while (remaining) {
    uint32_t room = window - offset;
    uint32_t piece = remaining < room ? remaining : room;
    board.WindowWrite(offset, data, (piece + 3) & ~3u);
    data += piece;
    remaining -= piece;
    offset = 0;
    if (remaining) {
      remap += window;
      board.RegisterWrite(0x04, remap);
    }
  }
  uint32_t serial = board.SerialNumber();
  board.RegisterWrite(0x4C, ZavSerialEncode(serial));
  // Written last, when the image and the encoded serial number are in place.
  board.RegisterWrite(0x44, 0x54);
  if (BootAnswerWait(board, TimeoutValueMsGet())) return 12;
  return 0;
}

}  // namespace

void BoardResetHold(TZavInfoPci& board) { ResetControl(board, true); }
void BoardResetRelease(TZavInfoPci& board) { ResetControl(board, false); }

DWORD UsbZavlImageBuild(TImageReader& file, TZavInfo& board, std::vector<uint8_t>* buffer) {
  uint8_t entry[kOsImageEntrySize];
  if (DWORD result = OsImageDirectoryRead(file, board, entry)) return result;
  uint32_t imageOffset = Word(entry + 20), bootSize = Word(entry + 24), mainOffset = Word(entry + 28),
           mainSize = Word(entry + 32);
  // Sizes come from the file: checked against it before anything is allocated.
  uint64_t images = static_cast<uint64_t>(bootSize) + mainSize;
  // One read from imageOffset must cover both images, so the main image has to lie wholly within
  // that span. Image at 708, boot 512, main at 1220 with 4096 bytes: the lead is 512 and 512 +
  // 4096 just fits 4608.
  if (imageOffset + images > file.Size() || mainOffset < imageOffset ||
      static_cast<uint64_t>(mainOffset) - imageOffset + mainSize > images)
    return 3;
  uint32_t lead = mainOffset - imageOffset;
  try {
    buffer->assign(static_cast<size_t>(images) + 4, 0);
  } catch (...) {
    return 9;
  }
  std::memcpy(buffer->data(), &lead, 4);
  if (!file.Seek(imageOffset) || file.Read(buffer->data() + 4, static_cast<size_t>(images)) < images) return 2;
  // The main image where it lies: after the lead word, lead bytes in.
  if (!OsImageChecksumPasses(buffer->data() + 4 + lead, mainSize)) return 3;
  return 0;
}

DWORD UsbZavlLoad(TImageReader& file, TZavInfo& board) {
  std::vector<uint8_t> buffer;
  try {
    if (DWORD result = UsbZavlImageBuild(file, board, &buffer)) return result;
  } catch (const TXBase& e) {
    return e.Code();
  }
  uint32_t size = static_cast<uint32_t>(buffer.size());
  DWORD result = SysCommandSend(board, "ZavlOsModuleLoad_sys [ROM=false]", &size,
                                static_cast<uint32_t>(buffer.size()), buffer.data());
  // Two command errors become loader codes 12 and 5 with the boot-failure mark, so that
  // ZavlLoadIsBootFailure and the result text treat them like the PCI ones.
  if (result == 0xE2000034) return 0x1000C;
  if (result == 0xE2000131) return 0x10005;
  return result;
}

DWORD PciZavlLoad(TImageReader& file, TZavInfoPci& board) {
  try {
    return PciZavlLoadSteps(file, board);
  } catch (const TXBase& e) {
    return e.Code();
  }
}
