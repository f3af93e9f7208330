/* Lists what a program can reach: the servers, each server's boards with their
   model and serial number, and each board's pipes with their direction.
     list
   Text lists come back as names each ended by a NUL, the list by an empty name. */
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

/* A query answered as text (ZAV_FORMAT_TEXT) or as a text list (ZAV_FORMAT_TEXT_LIST). */
static int query(HZAV handle, const char* key, int format, char* answer, int size) {
  TZavHandleQueryA q;
  ZavStructPrepare(&q, sizeof q); /* zeroes the record and sets iStructSize */
  q.pszKey = key;
  q.pvResult = answer;
  q.iResultSize = size;
  q.iResultFormat = format;
  return ZavHandleQueryA(handle, &q);
}

int main(void) {
  /* "ServerEnumerate" needs no handle: NULL asks on the local PC. "\\." is the local server. */
  char servers[4096];
  if (!query(NULL, "ServerEnumerate", ZAV_FORMAT_TEXT_LIST, servers, sizeof servers)) return failed("ServerEnumerate");
  for (const char* server = servers; *server; server += strlen(server) + 1) {
    printf("server %s\n", server);
    /* 0x20000000: a handle for queries only; it takes no data and reserves nothing. */
    HZAV serverHandle = ZavHandleOpenA(server, ZAV_OPEN_CONTROL);
    if (!serverHandle) return failed(server);
    char boards[4096];
    if (!query(serverHandle, "ZavEnumerate", ZAV_FORMAT_TEXT_LIST, boards, sizeof boards)) return failed("ZavEnumerate");
    ZavHandleClose(serverHandle);

    for (const char* board = boards; *board; board += strlen(board) + 1) {
      char name[300], model[256] = "", serial[256] = "", pipes[8192];
      /* A board's name is the server's name, a backslash and the board: "\\.\Zav0". */
      if (snprintf(name, sizeof name, "%s\\%s", server, board) >= (int)sizeof name) continue; /* too long a name */
      HZAV boardHandle = ZavHandleOpenA(name, ZAV_OPEN_CONTROL);
      if (!boardHandle) return failed(name);
      query(boardHandle, "ZavModel", ZAV_FORMAT_TEXT, model, sizeof model);
      query(boardHandle, "ZavSerial", ZAV_FORMAT_TEXT, serial, sizeof serial);
      printf("  board %s: model %s, serial %s\n", board, model, serial);
      if (!query(boardHandle, "PipeEnumerate", ZAV_FORMAT_TEXT_LIST, pipes, sizeof pipes)) return failed("PipeEnumerate");
      ZavHandleClose(boardHandle);

      for (const char* pipe = pipes; *pipe; pipe += strlen(pipe) + 1) {
        char pipeName[600], direction[64] = "";
        if (snprintf(pipeName, sizeof pipeName, "%s\\%s", name, pipe) >= (int)sizeof pipeName) continue;
        HZAV pipeHandle = ZavHandleOpenA(pipeName, ZAV_OPEN_CONTROL);
        if (pipeHandle) {
          query(pipeHandle, "PipeDirection", ZAV_FORMAT_TEXT, direction, sizeof direction);
          ZavHandleClose(pipeHandle);
        }
        printf("    pipe %s (%s)\n", pipe, direction);
      }
    }
  }
  return 0;
}
