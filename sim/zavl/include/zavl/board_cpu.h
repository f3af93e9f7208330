// The board's processor: an emulated i386 in 32-bit protected mode with a flat address
// space. All guest memory is one native reservation shared into the emulator, so native
// code reads and writes guest memory in place.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct uc_struct;
struct uc_context;

namespace zavl {

// Guest address map.
constexpr uint32_t kSentinelPage = 0x00010000;  // page of hlt: native-to-guest calls return here
constexpr uint32_t kGdtPage = 0x00011000;
constexpr uint32_t kResultSlot = 0x00012000;    // double results of traps, loaded by the stubs
constexpr uint32_t kHeapBase = 0x00100000;
constexpr uint32_t kHeapEnd = 0x0E000000;
constexpr uint32_t kImageBase = 0x0E000000;     // module images from here to the end
constexpr uint32_t kGuestEnd = 0x20000000;
constexpr int kFirstTaskDescriptor = 4;
constexpr int kMaxDescriptors = 512;

enum class StopReason { Returned, Trap, Fault, Timeout };

struct CpuRegisters {
  uint32_t eax, ecx, edx, ebx, esp, ebp, esi, edi, eip;
};

class BoardCpu {
 public:
  BoardCpu();
  ~BoardCpu();
  BoardCpu(const BoardCpu&) = delete;
  BoardCpu& operator=(const BoardCpu&) = delete;

  // Host address of guest memory; valid for the whole reservation.
  uint8_t* Host(uint32_t address) { return memory_ + address; }
  bool InHeap(uint32_t address, uint32_t length) const {
    return address >= kHeapBase && address <= kHeapEnd && kHeapEnd - address >= length;
  }
  uint32_t Read32(uint32_t address) const;
  void Write32(uint32_t address, uint32_t value);

  // Maps part of the image area with the given protections (UC_PROT_* bits).
  void MapImagePages(uint32_t address, uint32_t size, uint32_t protections);
  void UnmapImagePages(uint32_t address, uint32_t size);
  bool IsMapped(uint32_t address, uint32_t length) const;

  // A flat data descriptor at base for the FS register of one task.
  uint16_t SetTaskDescriptor(int index, uint32_t base);

  // Register access for the running or current context.
  uint32_t Reg(int reg) const;
  void SetReg(int reg, uint32_t value);
  CpuRegisters Registers() const;

  // Contexts: one per task, saved and restored around every slice.
  uc_context* NewContext();
  void FreeContext(uc_context* context);
  void Save(uc_context* context);
  void Restore(uc_context* context);
  // A fresh context: flat segments, FS on the given selector, FPU and SSE reset.
  void ResetState(uint16_t fsSelector, uint32_t esp, uint32_t eip);

  // Runs from the current EIP until the code returns to the sentinel, a trap asks to stop,
  // a fault happens or the time-out passes. Traps are handed to the handler, which may
  // call RequestStop.
  using TrapHandler = std::function<void(uint32_t service)>;
  void SetTrapHandler(TrapHandler handler) { trapHandler_ = std::move(handler); }
  StopReason Run(uint64_t timeoutMicroseconds);
  void RequestStop();
  const std::string& faultText() const { return faultText_; }

 private:
  static void OnInterrupt(uc_struct* uc, uint32_t number, void* self);
  void Watch();

  uc_struct* uc_ = nullptr;
  uint8_t* memory_ = nullptr;
  TrapHandler trapHandler_;
  bool stopRequested_ = false;
  bool faulted_ = false;
  std::string faultText_;

  // One watchdog for every slice: the emulator's own time-out starts a thread per run.
  std::mutex watchMutex_;
  std::condition_variable watchWake_;
  bool watchQuit_ = false;
  bool running_ = false;
  uint64_t runGeneration_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  bool watchIdle_ = false;  // the watchdog waits for a run to start
  std::chrono::steady_clock::time_point watchedDeadline_;  // the one it sleeps until
  std::atomic<bool> timedOut_{false};
  std::thread watchdog_;
};

}  // namespace zavl
