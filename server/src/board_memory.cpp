// Board memory through the PCI memory window: a client's read of any range of
// board memory, and the RAM test that clears and sizes the memory at a start.
#include "board_pci.h"

#include "pipe_create.h"
#include "registry_config.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kRemap = 0x04;
constexpr uint32_t kMarker = 0x4C56415A;  // "ZAVL" as one little-endian word

// The window size the remap register moves by; raises when the range register
// gives no power of two inside what the driver mapped.
uint32_t MovableWindow(TZavInfoPci& board) {
  uint32_t window = board.WindowSize();
  if (!window) ErrorCodeThrow(ZAV_E_DRIVER_ERROR);
  return window;
}

}  // namespace

void TZavInfo::MemoryRead(uint32_t, int32_t, uint8_t*, int32_t* size, int32_t*) {
  if (size) *size = 0;
  ErrorCodeThrow(ZAV_E_NOT_SUPPORTED);
}

void TZavInfoPci::MemoryRead(uint32_t address, int32_t count, uint8_t* buffer, int32_t* size, int32_t* needed) {
  if (count > *size) {
    *size = 0;
    *needed = count;
    ErrorCodeThrow(ZAV_E_RESULT_BUFFER_SMALL);
  }
  if (count <= 0) {
    *size = 0;
    return;
  }
  // The transfer engine uses the window under the server lock; moving it
  // under a running transfer would hand the board's areas someone else's memory.
  ServerLockEnter();
  try {
    uint32_t window = MovableWindow(*this);
    uint32_t saved = RegisterRead(kRemap);
    uint32_t offset = address & (window - 1);
    uint32_t page = address - offset;
    uint32_t remaining = static_cast<uint32_t>(count);
    uint32_t chunk = std::min(remaining, window - offset);
    while (remaining) {
      RegisterWrite(kRemap, page | 1);
      if (!WindowRead(offset, buffer, chunk)) ErrorCodeThrow(ZAV_E_DRIVER_ERROR);
      buffer += chunk;
      remaining -= chunk;
      page += window;
      offset = 0;
      chunk = std::min(remaining, window);
    }
    RegisterWrite(kRemap, saved);
  } catch (...) {
    ServerLockLeave();
    *size = 0;
    throw;
  }
  ServerLockLeave();
  *size = count;
}

uint32_t MemoryReadRequest(TServerHandle* handle, uint32_t address, int32_t count, uint8_t* buffer, int32_t* size,
                           int32_t* needed) {
  try {
    auto* board = static_cast<TZavInfo*>(handle->Object());
    // The memory repeats through the board's address space: a range beyond
    // its end would read its start again, so it is refused instead.
    const uint64_t end = uint64_t{address} + static_cast<uint64_t>(std::max(count, 0));
    // ZAVL is asked once a start, not at every read of a dump.
    uint64_t total = board->zavlMemoryTotal;
    if (!total) total = BoardMemTotal(*board);
    if (!total) total = board->memoryTotal;
    if (!total) total = uint64_t{1} << 32;
    if (end > total) {
      *size = 0;
      return ZAV_E_QUERY_OPTION_INVALID;
    }
    board->MemoryRead(address, count, buffer, size, needed);
    return 0;
  } catch (const TXBase& e) {
    return e.Code();
  }
}

uint64_t PciRamTest(TZavInfoPci& board) {
  if (!board.ZavlRunningCheck()) return 0;
  uint32_t window = board.WindowSize();
  if (!window) return 0;
  const uint64_t limit = uint64_t{RamTestLimitMbGet()} << 20;
  uint32_t saved = board.RegisterRead(kRemap);
  const uint32_t top = ~(0xFFFFFFFFu % window) | 1;
  board.RegisterWrite(kRemap, top);
  board.WindowWrite32(window - 4, kMarker);
  uint64_t page = 0;
  // A memory that does not repeat through the local space never clears the
  // marker; the limit stops the test before it wipes the whole space.
  do {
    board.RegisterWrite(kRemap, static_cast<uint32_t>(page) | 1);
    std::memset(reinterpret_cast<uint8_t*>(board.memoryWindow), 0, window);
    page += window;
    board.RegisterWrite(kRemap, top);
  } while (board.WindowRead32(window - 4) == kMarker && page < limit && page < (uint64_t{1} << 32));
  // Only a cleared marker measured the memory; a limit that ended the test did not.
  if (board.WindowRead32(window - 4) != kMarker && page < (uint64_t{1} << 32))
    board.memoryTotal = static_cast<uint32_t>(page);
  board.RegisterWrite(kRemap, saved);
  char text[24];
  std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(page));
  EventReport(EVT_RAM_TEST_PASSED, board.EventName().c_str(), text);
  return page;
}

void TZavInfoPci::RamTest() {
  if (registry && (registry->optionFlags & kRegRamTest)) PciRamTest(*this);
}
