#include "zavl/board_cpu.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace zavl {

namespace {

void Check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

uint64_t Descriptor(uint32_t base, uint32_t limit, uint8_t access, uint8_t flags) {
  uint64_t d = limit & 0xFFFF;
  d |= uint64_t(base & 0xFFFFFF) << 16;
  d |= uint64_t(access) << 40;
  d |= uint64_t((limit >> 16) & 0xF) << 48;
  d |= uint64_t(flags & 0xF) << 52;
  d |= uint64_t(base >> 24) << 56;
  return d;
}

constexpr uint16_t kCodeSelector = 1 << 3;
constexpr uint16_t kDataSelector = 2 << 3;

}  // namespace

BoardCpu::BoardCpu() {
  void* memory = mmap(nullptr, kGuestEnd, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) throw std::runtime_error("cannot reserve board memory");
  memory_ = static_cast<uint8_t*>(memory);
  Check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), "uc_open");

  Check(uc_mem_map_ptr(uc_, kSentinelPage, 0x1000, UC_PROT_READ | UC_PROT_EXEC, Host(kSentinelPage)),
        "map sentinel");
  std::memset(Host(kSentinelPage), 0xF4, 0x1000);  // hlt
  Check(uc_mem_map_ptr(uc_, kGdtPage, 0x1000, UC_PROT_READ | UC_PROT_WRITE, Host(kGdtPage)), "map gdt");
  Check(uc_mem_map_ptr(uc_, kResultSlot, 0x1000, UC_PROT_READ | UC_PROT_WRITE, Host(kResultSlot)),
        "map result slot");
  Check(uc_mem_map_ptr(uc_, kHeapBase, kHeapEnd - kHeapBase, UC_PROT_READ | UC_PROT_WRITE,
                       Host(kHeapBase)),
        "map heap");

  // Flat GDT; the accessed bit is preset so the CPU never writes descriptors back.
  uint64_t* gdt = reinterpret_cast<uint64_t*>(Host(kGdtPage));
  gdt[0] = 0;
  gdt[1] = Descriptor(0, 0xFFFFF, 0x9B, 0xC);  // code, ring 0, 32-bit, 4 KiB granularity
  gdt[2] = Descriptor(0, 0xFFFFF, 0x93, 0xC);  // data
  uc_x86_mmr gdtr{};
  gdtr.base = kGdtPage;
  gdtr.limit = kMaxDescriptors * 8 - 1;
  Check(uc_reg_write(uc_, UC_X86_REG_GDTR, &gdtr), "gdtr");

  watchdog_ = std::thread([this] { Watch(); });

  uc_hook hook;
  Check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&BoardCpu::OnInterrupt), this, 1, 0),
        "interrupt hook");
}

BoardCpu::~BoardCpu() {
  {
    std::lock_guard<std::mutex> lock(watchMutex_);
    watchQuit_ = true;
  }
  watchWake_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  if (uc_) uc_close(uc_);
  if (memory_) munmap(memory_, kGuestEnd);
}

uint32_t BoardCpu::Read32(uint32_t address) const {
  uint32_t v;
  std::memcpy(&v, memory_ + address, 4);
  return v;
}

void BoardCpu::Write32(uint32_t address, uint32_t value) { std::memcpy(memory_ + address, &value, 4); }

void BoardCpu::MapImagePages(uint32_t address, uint32_t size, uint32_t protections) {
  Check(uc_mem_map_ptr(uc_, address, size, protections, Host(address)), "map image");
}

void BoardCpu::UnmapImagePages(uint32_t address, uint32_t size) {
  uc_mem_unmap(uc_, address, size);
  std::memset(Host(address), 0, size);
}

bool BoardCpu::IsMapped(uint32_t address, uint32_t length) const {
  if (length == 0) return true;
  uint64_t end = uint64_t(address) + length;
  if (end > kGuestEnd) return false;
  uc_mem_region* regions = nullptr;
  uint32_t count = 0;
  if (uc_mem_regions(uc_, &regions, &count) != UC_ERR_OK) return false;
  uint64_t at = address;
  bool progress = true;
  while (at < end && progress) {
    progress = false;
    for (uint32_t i = 0; i < count; ++i) {
      if (at >= regions[i].begin && at <= regions[i].end) {
        at = regions[i].end + 1;
        progress = true;
      }
    }
  }
  uc_free(regions);
  return at >= end;
}

uint16_t BoardCpu::SetTaskDescriptor(int index, uint32_t base) {
  if (index < kFirstTaskDescriptor || index >= kMaxDescriptors) throw std::runtime_error("no free descriptor");
  uint64_t* gdt = reinterpret_cast<uint64_t*>(Host(kGdtPage));
  gdt[index] = Descriptor(base, 0xFFF, 0x93, 0x4);  // one page, byte granularity
  return static_cast<uint16_t>(index << 3);
}

uint32_t BoardCpu::Reg(int reg) const {
  uint32_t v = 0;
  uc_reg_read(uc_, reg, &v);
  return v;
}

void BoardCpu::SetReg(int reg, uint32_t value) { uc_reg_write(uc_, reg, &value); }

CpuRegisters BoardCpu::Registers() const {
  return {Reg(UC_X86_REG_EAX), Reg(UC_X86_REG_ECX), Reg(UC_X86_REG_EDX), Reg(UC_X86_REG_EBX),
          Reg(UC_X86_REG_ESP), Reg(UC_X86_REG_EBP), Reg(UC_X86_REG_ESI), Reg(UC_X86_REG_EDI),
          Reg(UC_X86_REG_EIP)};
}

uc_context* BoardCpu::NewContext() {
  uc_context* context = nullptr;
  Check(uc_context_alloc(uc_, &context), "context");
  return context;
}

void BoardCpu::FreeContext(uc_context* context) {
  if (context) uc_context_free(context);
}

void BoardCpu::Save(uc_context* context) { Check(uc_context_save(uc_, context), "save context"); }
void BoardCpu::Restore(uc_context* context) { Check(uc_context_restore(uc_, context), "restore context"); }

void BoardCpu::ResetState(uint16_t fsSelector, uint32_t esp, uint32_t eip) {
  // Segment registers in this order, else the stack segment stays 16-bit.
  uint32_t data = kDataSelector, code = kCodeSelector;
  Check(uc_reg_write(uc_, UC_X86_REG_SS, &data), "ss");
  Check(uc_reg_write(uc_, UC_X86_REG_DS, &data), "ds");
  Check(uc_reg_write(uc_, UC_X86_REG_ES, &data), "es");
  Check(uc_reg_write(uc_, UC_X86_REG_GS, &data), "gs");
  Check(uc_reg_write(uc_, UC_X86_REG_CS, &code), "cs");
  uint32_t fs = fsSelector;
  Check(uc_reg_write(uc_, UC_X86_REG_FS, &fs), "fs");
  for (int r : {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI,
                UC_X86_REG_EDI, UC_X86_REG_EBP})
    SetReg(r, 0);
  SetReg(UC_X86_REG_ESP, esp);
  SetReg(UC_X86_REG_EIP, eip);
  SetReg(UC_X86_REG_EFLAGS, 0x2);
  // The emulator starts the x87 at 24-bit precision; a PC starts at 64-bit.
  uint32_t fpcw = 0x027F, mxcsr = 0x1F80, fptag = 0xFFFF, fpsw = 0;
  uc_reg_write(uc_, UC_X86_REG_FPCW, &fpcw);
  uc_reg_write(uc_, UC_X86_REG_FPSW, &fpsw);
  uc_reg_write(uc_, UC_X86_REG_FPTAG, &fptag);
  uc_reg_write(uc_, UC_X86_REG_MXCSR, &mxcsr);
}

void BoardCpu::OnInterrupt(uc_struct* uc, uint32_t number, void* user) {
  auto* self = static_cast<BoardCpu*>(user);
  if (number == 0x80) {
    uint32_t service = self->Reg(UC_X86_REG_EAX);
    if (self->trapHandler_) self->trapHandler_(service);
    if (self->stopRequested_) uc_emu_stop(uc);
    return;
  }
  char text[96];
  const char* name = number == 0 ? "divide error" : number == 6 ? "invalid instruction"
                   : number == 13 ? "protection fault" : number == 14 ? "page fault" : "exception";
  std::snprintf(text, sizeof text, "%s (interrupt %u) at 0x%08X", name, number, self->Reg(UC_X86_REG_EIP));
  self->faulted_ = true;
  self->faultText_ = text;
  uc_emu_stop(uc);
}

void BoardCpu::RequestStop() { stopRequested_ = true; }

// The watchdog is woken only when it sleeps without a deadline or one that
// comes too late: a module call stops at every ZAVL service, and a wake per
// slice would cost two thread switches each time.
void BoardCpu::Watch() {
  std::unique_lock<std::mutex> lock(watchMutex_);
  while (!watchQuit_) {
    if (!running_) {
      watchIdle_ = true;
      watchWake_.wait(lock);
      watchIdle_ = false;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline_) {
      timedOut_ = true;
      uc_emu_stop(uc_);
      running_ = false;
      continue;
    }
    watchedDeadline_ = deadline_;
    watchWake_.wait_until(lock, watchedDeadline_);
  }
}

StopReason BoardCpu::Run(uint64_t timeoutMicroseconds) {
  stopRequested_ = false;
  faulted_ = false;
  faultText_.clear();
  timedOut_ = false;
  bool wake = false;
  if (timeoutMicroseconds) {
    std::lock_guard<std::mutex> lock(watchMutex_);
    running_ = true;
    ++runGeneration_;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::microseconds(timeoutMicroseconds);
    wake = watchIdle_ || deadline_ < watchedDeadline_;
  }
  if (wake) watchWake_.notify_all();
  uint32_t eip = Reg(UC_X86_REG_EIP);
  uc_err err = uc_emu_start(uc_, eip, 0, 0, 0);
  if (timeoutMicroseconds) {
    std::lock_guard<std::mutex> lock(watchMutex_);
    running_ = false;
    ++runGeneration_;
  }
  if (faulted_) return StopReason::Fault;
  if (err != UC_ERR_OK) {
    char text[128];
    std::snprintf(text, sizeof text, "%s at 0x%08X", uc_strerror(err), Reg(UC_X86_REG_EIP));
    faultText_ = text;
    return StopReason::Fault;
  }
  if (stopRequested_) return StopReason::Trap;
  uint32_t at = Reg(UC_X86_REG_EIP);
  if (at >= kSentinelPage && at < kSentinelPage + 0x1000) return StopReason::Returned;
  if (timedOut_) return StopReason::Timeout;
  faultText_ = "emulation stopped unexpectedly";
  return StopReason::Fault;
}

}  // namespace zavl
