/* A program built the usual way, with the flags pkg-config gives for zavio32:
   a failed open and the code and text it left. */
#include <zavio32.h>
#include <zavio32_errors.h>

#include <stdio.h>

int main(void) {
  SetLastError(0);
  HZAV handle = ZavHandleOpenA("\\\\.\\Zav0\\\\Loop", ZAV_OPEN_READ); /* a doubled separator */
  if (handle) return 1;
  DWORD code = GetLastError();
  char text[256];
  printf("0x%08X %s", (unsigned)code, ZavLastErrorTextGetA(text, sizeof text));
  return code == ZAV_E_NAME_INVALID ? 0 : 1;
}
