/* Talks to a board's console: sends one command line and prints what the board
   answers until it is quiet for a second.
     console [board] [command]       defaults: \\.\Zav0 and "DISPLAY ENUM"
   The console is two system pipes: "$SysIn" takes the lines, "$SysOut" gives
   the board's answers, its echo of each line first. A console line ends with a
   carriage return (CR); ZavLinePutA adds it, and ZavLineGetA takes one line up
   to its CR. */
#include <stdio.h>
#include <string.h>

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

int main(int argc, char** argv) {
  const char* board = argc > 1 ? argv[1] : "\\\\.\\Zav0";
  const char* command = argc > 2 ? argv[2] : "DISPLAY ENUM";
  char name[300];

  /* Open the answers first, so that nothing the board says is missed. */
  snprintf(name, sizeof name, "%s\\$SysOut", board);
  HZAV out = ZavHandleOpenA(name, ZAV_OPEN_READ);
  if (!out) return failed(name);
  snprintf(name, sizeof name, "%s\\$SysIn", board);
  HZAV in = ZavHandleOpenA(name, ZAV_OPEN_WRITE);
  if (!in) return failed(name);

  /* What earlier programs left unread would come first: discard it. */
  if (ZavInputFlush(out) < 0) return failed("ZavInputFlush");
  if (!ZavLinePutA(in, command)) return failed("ZavLinePutA");

  /* ZavLineGetA waits up to 1000 ms for each next character; it answers the
     characters it stored plus 1 for a whole line, and 0 when nothing came:
     the board has said all it had to say. */
  char line[1024];
  int32_t got;
  while ((got = ZavLineGetA(out, sizeof line, line, 1000)) > 0) printf("%s\n", line);
  if (got < 0) return failed("ZavLineGetA");

  ZavHandleClose(in);
  ZavHandleClose(out);
  return 0;
}
