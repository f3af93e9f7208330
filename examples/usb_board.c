/* Uses a USB board: waits until the server serves one (a board plugged a moment
   ago is still loading its ZAVL), shows where it is plugged and talks to its
   console. A USB board is used like a PCI board: only its name differs.
     usb_board [seconds]        default: 30
   With the system scripts/run started, plug one first:
     TROVIX_ROOT=... build/bin/simboard plug usb port=2 */
#define _DEFAULT_SOURCE /* usleep */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <zavio32.h>
#include <zavio32_errors.h>

static int failed(const char* what) {
  char text[1024];
  const unsigned code = (unsigned)GetLastError();
  ZavLastErrorTextGetA(text, sizeof text);
  size_t end = strlen(text); /* the texts end with a line break */
  while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) text[--end] = '\0';
  fprintf(stderr, "%s: 0x%08X %s\n", what, code, text);
  return 1;
}

/* The first board of the local server that is a served USB board, in `name`. */
static int usbBoardFind(char* name, int size, int32_t* interface) {
  char boards[4096];
  TZavHandleQueryA q;
  ZavStructPrepare(&q, sizeof q);
  q.pszKey = "ZavEnumerate";
  q.pvResult = boards;
  q.iResultSize = sizeof boards;
  q.iResultFormat = ZAV_FORMAT_TEXT_LIST;
  HZAV server = ZavHandleOpenA("\\\\.", ZAV_OPEN_CONTROL);
  if (!server) return 0;
  int found = ZavHandleQueryA(server, &q);
  ZavHandleClose(server);
  if (!found) return 0;
  for (const char* board = boards; *board; board += strlen(board) + 1) {
    if (snprintf(name, size, "\\\\.\\%s", board) >= size) continue; /* too long a name */
    /* A board that is listed but not served yet does not open. */
    HZAV handle = ZavHandleOpenA(name, ZAV_OPEN_CONTROL);
    if (!handle) continue;
    int usb = ZavHandleQueryInt32A(handle, "ZavIfType_sys", interface) && (*interface & 0xFF) == 3 /* USB; 2 is PCI */;
    ZavHandleClose(handle);
    if (usb) return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 30;
  char board[300];
  int32_t interface = 0;
  int tries = 0;
  while (!usbBoardFind(board, sizeof board, &interface)) {
    if (++tries > seconds * 10) {
      fprintf(stderr, "no USB board is served after %d s\n", seconds);
      return 1;
    }
    usleep(100 * 1000);
  }
  /* Byte 1: the hub; byte 2, shifted right by 3: the port. */
  printf("%s: USB hub %d, port %d\n", board, (int)(interface >> 8 & 0xFF), (int)(interface >> 19 & 0x1F));

  char name[320];
  snprintf(name, sizeof name, "%s\\$SysOut", board);
  HZAV out = ZavHandleOpenA(name, ZAV_OPEN_READ);
  if (!out) return failed(name);
  snprintf(name, sizeof name, "%s\\$SysIn", board);
  HZAV in = ZavHandleOpenA(name, ZAV_OPEN_WRITE);
  if (!in) return failed(name);
  /* What earlier programs left unread would come first: discard it. */
  if (ZavInputFlush(out) < 0) return failed("ZavInputFlush");
  if (!ZavLinePutA(in, "DISPLAY ENUM")) return failed("ZavLinePutA");
  char line[1024];
  int32_t got;
  while ((got = ZavLineGetA(out, sizeof line, line, 1000)) > 0) printf("%s\n", line);
  if (got < 0) return failed("ZavLineGetA");
  ZavHandleClose(in);
  ZavHandleClose(out);
  return 0;
}
