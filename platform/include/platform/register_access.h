// Register access: the calls through which drivers and the server touch a
// device's registers. An address inside a register window registered here (a
// mapping of a simulated board's registers, in devhost or in a process that
// mapped the board) is served by the window's owner. A read returns once it
// and every earlier access of the process took effect; a write to a window
// another process serves is posted, as on the bus: it takes effect in order,
// before any later read or device request of the process, so code that then
// uses memory a write changes (a moved memory window) reads a register first.
// Any other address is ordinary memory, accessed as a volatile word.
#pragma once

#include <platform/wintypes.h>

#include <cstdint>
#include <memory>
#include <vector>

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* address);
USHORT READ_REGISTER_USHORT(volatile USHORT* address);
ULONG READ_REGISTER_ULONG(volatile ULONG* address);
void WRITE_REGISTER_UCHAR(volatile UCHAR* address, UCHAR value);
void WRITE_REGISTER_USHORT(volatile USHORT* address, USHORT value);
void WRITE_REGISTER_ULONG(volatile ULONG* address, ULONG value);

namespace trovix::platform {

// Whoever serves a register window. Accesses are 1, 2 or 4 bytes at an offset
// inside the window; a window that is gone reads all ones and drops writes.
class RegisterSpace {
 public:
  virtual ~RegisterSpace() = default;
  virtual uint32_t Read(uint32_t offset, unsigned size) = 0;
  virtual void Write(uint32_t offset, unsigned size, uint32_t value) = 0;
  // Offsets whose writes move a memory window of the device. A process that
  // writes the window's memory directly after such a write must find it moved,
  // as the bus keeps a posted register write ahead of the memory writes behind
  // it; so these writes are not posted but waited for.
  virtual std::vector<uint32_t> WindowMovingWrites() const { return {}; }
};

// The window [base, base + length) is served by space until removed. The
// address range should be reserved memory that faults when touched directly.
void RegisterWindowAdd(uintptr_t base, uint32_t length, std::shared_ptr<RegisterSpace> space);
// Accesses in progress keep the space alive until they return.
void RegisterWindowRemove(uintptr_t base);

}  // namespace trovix::platform
