// The DOS machine of a virtual device driver: one register set and 1 MiB of
// real-mode memory per process, which the host program fills and reads.
#include <platform/vdm.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

TROVIX_VDM_REGISTERS g_registers;
BYTE* Memory() {
  static BYTE* memory = new BYTE[TROVIX_VDM_MEMORY_SIZE]();
  return memory;
}

}  // namespace

USHORT getAX(void) { return g_registers.ax; }
USHORT getBX(void) { return g_registers.bx; }
USHORT getCX(void) { return g_registers.cx; }
USHORT getDX(void) { return g_registers.dx; }
USHORT getSI(void) { return g_registers.si; }
USHORT getDI(void) { return g_registers.di; }
USHORT getDS(void) { return g_registers.ds; }
USHORT getES(void) { return g_registers.es; }
void setAX(USHORT value) { g_registers.ax = value; }
void setAL(UCHAR value) { g_registers.ax = static_cast<USHORT>((g_registers.ax & 0xFF00) | value); }
void setCX(USHORT value) { g_registers.cx = value; }
void setDX(USHORT value) { g_registers.dx = value; }
void setCF(ULONG value) { g_registers.cf = value ? 1 : 0; }

PVOID MGetVdmPointer(ULONG address, ULONG size, BOOL protectedMode) {
  if (protectedMode) return nullptr;
  uint64_t linear = uint64_t(address >> 16) * 16 + (address & 0xFFFF);
  if (linear + size > TROVIX_VDM_MEMORY_SIZE) return nullptr;
  return Memory() + linear;
}

TROVIX_VDM_REGISTERS* TrovixVdmRegisters(void) { return &g_registers; }
BYTE* TrovixVdmMemory(void) { return Memory(); }

namespace {
std::atomic<TROVIX_MESSAGE_BOX_HANDLER> g_messageBox{nullptr};
}

void TrovixMessageBoxHandlerSet(TROVIX_MESSAGE_BOX_HANDLER handler) { g_messageBox = handler; }

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  if (TROVIX_MESSAGE_BOX_HANDLER handler = g_messageBox) {
    if (int answer = handler(hWnd, lpText ? lpText : "", lpCaption ? lpCaption : "", uType)) return answer;
  }
  std::fprintf(stderr, "%s: %s\n", lpCaption ? lpCaption : "", lpText ? lpText : "");
  std::fflush(stderr);
  return IDOK;
}
