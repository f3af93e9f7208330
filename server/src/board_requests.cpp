// Per-device requests: the small I/O control codes and file-offset operations
// with which the board classes talk to their board devices.
#include "board_pci.h"

#include <ZavDriverProtocol.h>
#include <platform/files.h>

#include <cstring>
#include <vector>

namespace {

// A null or invalid handle fails here without reaching the driver, and the last error keeps its
// earlier value. When asked for, the byte count is stored even if the request failed.
bool Control(HANDLE device, DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength,
             DWORD* returned = nullptr) {
  if (!device || device == INVALID_HANDLE_VALUE) return false;
  DWORD count = 0;
  BOOL ok = DeviceIoControl(device, code, const_cast<void*>(input), inputLength, output, outputLength, &count,
                            nullptr);
  if (returned) *returned = count;
  return ok != FALSE;
}

// The file offset carries no position: its high half is the operation and its low half the
// argument. Operation 2 with argument 5 thus reads at offset 0x0000000200000005.
bool OpRead(HANDLE device, uint32_t op, uint32_t argument, void* buffer, DWORD length, DWORD* done = nullptr) {
  if (!device || device == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED position{};
  position.Offset = argument;
  position.OffsetHigh = op;
  DWORD count = 0;
  BOOL ok = ReadFile(device, buffer, length, &count, &position);
  if (done) *done = count;
  return ok != FALSE;
}

bool OpWrite(HANDLE device, uint32_t op, uint32_t argument, const void* buffer, DWORD length) {
  if (!device || device == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED position{};
  position.Offset = argument;
  position.OffsetHigh = op;
  DWORD count = 0;
  return WriteFile(device, buffer, length, &count, &position) != FALSE;
}

}  // namespace

// Returns 0 on failure, so callers cannot tell a failed request from a board numbered 0.
uint32_t BoardNumberGet(HANDLE device) {
  uint32_t number = 0;
#ifdef TROVIX_PREVIOUS_GENERATION
  DWORD read = 0;  // UlonK answers a file-offset operation
  // A read that succeeds with fewer than 4 bytes counts as a failure, since the number would be
  // only partly filled.
  if (!OpRead(device, ZAV_OP_BOARD_NUMBER_GET, 0, &number, 4, &read) || read != 4) return 0;
#else
  if (!Control(device, IOCTL_ZAV_GET_BOARD_NUMBER, nullptr, 0, &number, 4)) return 0;
#endif
  return number;
}

HANDLE DevicePathOpenRead(const char* path) {
  return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Throws only when the path cannot be opened. If the device opens but does not answer, the result
// is the 0 of BoardNumberGet.
uint32_t BoardNumberOfPath(const char* path) {
  HANDLE device = DevicePathOpenRead(path);
  if (device == INVALID_HANDLE_VALUE) ErrorCodeThrow(GetLastError());
  uint32_t number = BoardNumberGet(device);
  CloseHandle(device);
  return number;
}

// The request is two 32-bit words, so the one-byte cached flag is widened to fill the second. A
// result of 0 means that no buffer was allocated.
uint64_t HostBufferAllocate(HANDLE device, uint32_t size, uint8_t cached) {
  uint32_t request[2] = {size, cached};
  uint64_t address = 0;
  if (!Control(device, IOCTL_ZAV_ALLOC_HOST_BUFFER, request, 8, &address, 8)) return 0;
  return address;
}

void HostBufferRelease(HANDLE device, uint64_t address) {
  Control(device, IOCTL_ZAV_FREE_HOST_BUFFER, &address, 8, nullptr, 0);
}

uint32_t InterruptCountGet(HANDLE device) {
  uint32_t count = 0;
  if (!OpRead(device, ZAV_OP_INTERRUPT_COUNT_GET, 0, &count, 4)) return 0;
  return count;
}

void InterruptCountSet(HANDLE device, uint32_t count) { OpWrite(device, ZAV_OP_INTERRUPT_COUNT_SET, 0, &count, 4); }

// The offset travels in the first 4 bytes of the same buffer that receives the data, so at least 4
// bytes are needed. A 2-byte read goes through the local array: 4 bytes are requested and the
// first 2 copied out. From 4 bytes up the caller's buffer is used directly, and a failed read may
// leave the offset in it.
bool PciConfigRead(HANDLE device, uint32_t offset, void* buffer, uint32_t length) {
  uint8_t small[4];
  uint8_t* target = length < 4 ? small : static_cast<uint8_t*>(buffer);
  DWORD size = length < 4 ? 4 : length;
  std::memcpy(target, &offset, 4);
  DWORD done = 0;
  if (!OpRead(device, ZAV_OP_PCI_CONFIG_READ, 0, target, size, &done)) return false;
  if (length < 4) std::memcpy(buffer, small, length);
  return true;
}

// The driver takes one block, the 4-byte offset followed by the data, so writing 2 bytes sends 6.
bool PciConfigWrite(HANDLE device, uint32_t offset, const void* data, uint32_t length) {
  std::vector<uint8_t> buffer(4 + static_cast<size_t>(length));
  std::memcpy(buffer.data(), &offset, 4);
  if (length) std::memcpy(buffer.data() + 4, data, length);
  return OpWrite(device, ZAV_OP_PCI_CONFIG_WRITE, 0, buffer.data(), static_cast<DWORD>(buffer.size()));
}

// The lengths are fixed, so the caller must supply 8 readable and 40 writable bytes.
bool BoardMemoryMap(HANDLE device, const void* input8, void* output40) {
  return Control(device, IOCTL_ZAV_MAP_BOARD_MEMORY, input8, 8, output40, 40);
}

bool BoardMemoryUnmap(HANDLE device, uint32_t release) {
  return Control(device, IOCTL_ZAV_UNMAP_BOARD_MEMORY, &release, 4, nullptr, 0);
}

bool PciBoardReset(HANDLE device) { return OpWrite(device, ZAV_OP_PCI_BOARD_RESET, 0, nullptr, 0); }

// With a board the request goes to that board's device. Without one it goes through the active
// device access, and fails if there is none.
bool InterruptStatisticsRead(TZavInfo* board, void* buffer, DWORD length) {
  if (board) return OpRead(board->device, ZAV_OP_INTERRUPT_STATISTICS, 0, buffer, length);
  TDummyDeviceAccess* access = ActiveAccess();
  return access && access->StatisticsRead(buffer, length);
}

bool UserPagesLockActive(void* record, DWORD length) {
  TDummyDeviceAccess* access = ActiveAccess();
  return access && access->UserPagesLock(record, length);
}

bool UserPagesUnlockActive(void* record) {
  TDummyDeviceAccess* access = ActiveAccess();
  return access && access->UserPagesUnlock(record);
}
