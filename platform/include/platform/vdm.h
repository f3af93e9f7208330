/* The NT virtual DOS machine as a virtual device driver sees it: the registers of
   the DOS call it serves and 1 MiB of real-mode memory; and message boxes, which the
   windowed program of the process shows, or standard error receives. */
#ifndef TROVIX_PLATFORM_VDM_H
#define TROVIX_PLATFORM_VDM_H

#include <platform/message_box.h>
#include <platform/wintypes.h>

TROVIX_PLATFORM_API USHORT getAX(void);
TROVIX_PLATFORM_API USHORT getBX(void);
TROVIX_PLATFORM_API USHORT getCX(void);
TROVIX_PLATFORM_API USHORT getDX(void);
TROVIX_PLATFORM_API USHORT getSI(void);
TROVIX_PLATFORM_API USHORT getDI(void);
TROVIX_PLATFORM_API USHORT getDS(void);
TROVIX_PLATFORM_API USHORT getES(void);
TROVIX_PLATFORM_API void setAX(USHORT value);
TROVIX_PLATFORM_API void setAL(UCHAR value);
TROVIX_PLATFORM_API void setCX(USHORT value);
TROVIX_PLATFORM_API void setDX(USHORT value);
TROVIX_PLATFORM_API void setCF(ULONG value);

/* A real-mode address, segment in the high word and offset in the low word, as a
   pointer to size bytes of DOS memory; NULL when they do not lie within the first
   MiB (or for protected mode, which this machine does not run). */
TROVIX_PLATFORM_API PVOID MGetVdmPointer(ULONG address, ULONG size, BOOL protectedMode);

/* The DOS machine's host: the registers and the memory the calls above work on. */
#define TROVIX_VDM_MEMORY_SIZE 0x100000u
typedef struct TROVIX_VDM_REGISTERS {
  USHORT ax, bx, cx, dx, si, di, ds, es;
  ULONG cf;
} TROVIX_VDM_REGISTERS;
TROVIX_PLATFORM_API TROVIX_VDM_REGISTERS* TrovixVdmRegisters(void);
TROVIX_PLATFORM_API BYTE* TrovixVdmMemory(void);

#define MB_OK 0x00000000u
#define MB_ICONERROR 0x00000010u
#define IDOK 1
/* Shows the box through the handler a windowed program set, else writes the caption and
   the text to standard error and answers IDOK. */
TROVIX_PLATFORM_API int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);


#endif
