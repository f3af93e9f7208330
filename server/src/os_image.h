// The ZAVL operating-system image file: header, directory and checksum, the
// loader result codes with their texts, and the PCI boot download.
#pragma once

#include <platform/wintypes.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class TZavInfo;
class TZavInfoPci;

constexpr size_t kOsImageEntrySize = 60;

// Where image bytes come from: a file, or memory in tests and fuzzing.
class TImageReader {
 public:
  virtual ~TImageReader() = default;
  virtual size_t Read(void* buffer, size_t size) = 0;
  virtual bool Seek(uint64_t offset) = 0;
  virtual uint64_t Size() = 0;
};

class THandleImageReader : public TImageReader {
 public:
  explicit THandleImageReader(const char* path);
  ~THandleImageReader() override;
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  size_t Read(void* buffer, size_t size) override;
  bool Seek(uint64_t offset) override;
  uint64_t Size() override;

 private:
  HANDLE handle_;
};

class TMemoryImageReader : public TImageReader {
 public:
  TMemoryImageReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t Read(void* buffer, size_t size) override;
  bool Seek(uint64_t offset) override;
  uint64_t Size() override { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// 0, or 2 (short header), 3 (not an image, broken directory), 10 (no usable entry).
DWORD OsImageDirectoryRead(TImageReader& file, uint32_t typeWord, const char* modelText, uint8_t* entry);
DWORD OsImageDirectoryRead(TImageReader& file, TZavInfo& board, uint8_t* entry);
// True when the complemented bytes of the 16-bit words sum to 0 (low and high apart).
bool OsImageChecksumPasses(const uint8_t* data, size_t length);

// Why an image file could not be opened, for the download warning.
std::string ImageOpenErrorText(DWORD error);
// Writes the download warning and the error inserts; gives 0xE2000274.
DWORD ZavlLoadResultText(DWORD code, const char* boardName, const char* path);
inline bool ZavlLoadIsBootFailure(DWORD code) { return (code & 0x10000) != 0; }

DWORD PciZavlLoad(TImageReader& file, TZavInfoPci& board);
// The image sent to a running loader with its system command: 0 or a loader result code.
DWORD UsbZavlLoad(TImageReader& file, TZavInfo& board);
// The buffer that command carries: the lead length, then boot block and main
// image; 0 or the loader's code (2 short file, 3 sizes past the file or a bad
// checksum, 9 no memory).
DWORD UsbZavlImageBuild(TImageReader& file, TZavInfo& board, std::vector<uint8_t>* buffer);
void BoardResetHold(TZavInfoPci& board);
void BoardResetRelease(TZavInfoPci& board);
DWORD BootAnswerWait(TZavInfoPci& board, DWORD timeoutMs);
