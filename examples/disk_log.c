/* Logs a board pipe to disk without the program in the data path, then reads
   the file back. The simulated board's native source stands for a converter:
   it fills "Cp4Out" with a counting byte pattern, which the file must hold.
     disk_log [board]        default: \\.\Zav0
   The server writes the file inside its logging folder, C:\Trovix Data\DiskLog
   as scripts/run sets it up (value DataPath of the server's DiskLog key); C:\
   is the folder $TROVIX_ROOT/drive_c. Names are the same in any case there,
   and the server keeps them in upper case: the new file is EXAMPLE.BIN. */
#define _DEFAULT_SOURCE /* usleep */
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

#include <zavio32.h>
#include <zavio32_errors.h>

enum { kBytes = 1 << 20 };

static int failed(const char* what) {
  char text[1024];
  const unsigned code = (unsigned)GetLastError();
  ZavLastErrorTextGetA(text, sizeof text);
  size_t end = strlen(text); /* the texts end with a line break */
  while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) text[--end] = '\0';
  fprintf(stderr, "%s: 0x%08X %s\n", what, code, text);
  return 1;
}

/* Once the pipe is made, a failure closes what is open and deletes the pipe
   again: it stays on the board until someone deletes it. */
static char pipeName[300];
static HZAV boardHandle, logHandle;

static int failedWithPipe(const char* what) {
  const int result = failed(what); /* before the calls below change the last error */
  if (logHandle) ZavHandleClose(logHandle);
  if (boardHandle) ZavHandleClose(boardHandle);
  ZavComPipeDeleteA(pipeName);
  return result;
}

int main(int argc, char** argv) {
  const char* board = argc > 1 ? argv[1] : "\\\\.\\Zav0";
  char spec[300];
  if (snprintf(spec, sizeof spec, "%s\\Cp4Out [type=byte maxsize=1048576]", board) >= (int)sizeof spec) {
    fprintf(stderr, "%s: the name is too long\n", board);
    return 1;
  }
  snprintf(pipeName, sizeof pipeName, "%s\\Cp4Out", board);
  if (!ZavComPipeCreateA(spec)) return failed(spec);

  /* Start the source: a query the simulated board answers by feeding the pipe. */
  boardHandle = ZavHandleOpenA(board, ZAV_OPEN_CONTROL);
  if (!boardHandle) return failedWithPipe(board);
  int32_t started = 0;
  if (!ZavHandleQueryInt32A(boardHandle, "ZavlPipeSource_sys Cp4Out", &started)) return failedWithPipe("source");

  /* Open flag 0x10000000: a disk-I/O handle, on which a logging session runs. */
  logHandle = ZavHandleOpenA(pipeName, ZAV_OPEN_DISKIO);
  if (!logHandle) return failedWithPipe(pipeName);
  TZavPipeDiskLogA log;
  ZavStructPrepare(&log, sizeof log);
  log.iFlags = zpdl_InServer;                  /* the service runs the session */
  log.FileName = "C:\\Trovix Data\\DiskLog\\EXAMPLE.BIN";
  log.iShareMode = 1;                          /* others may read it meanwhile */
  log.iCreationDisposition = 2;                /* a new file, or the old one emptied */
  log.iFlagsAndAttributes = 0x80;              /* a normal file */
  log.i64MaxCount = kBytes;                    /* the session completes after 1 MiB */
  log.iBlockSize = 0;                          /* 8192-byte file buffers */
  TZavBufferGetEx read;                        /* how the session reads the pipe */
  ZavStructPrepare(&read, sizeof read);
  read.iBytesGetMin = 1;
  read.iBytesGetMax = 65536;
  read.iTimeWait = 1000;
  read.iBytesMultiple = 1;
  if (!ZavPipeDiskLogA(logHandle, &log, &read)) return failedWithPipe("ZavPipeDiskLogA");

  /* The session's status ("[zavio]"; "[file=N]" asks about one file): 1 while
     it runs, 0 once it has logged its count, 2 (3) stopped by an error of the
     session (of a file), whose text is then the last error's. */
  int32_t status = 1;
  for (int tries = 0; status == 1 && tries < 300; ++tries) {
    if (!ZavHandleQueryInt32A(logHandle, "ZavDiskIoStatus [zavio]", &status)) return failedWithPipe("ZavDiskIoStatus");
    if (status == 1) usleep(100 * 1000);
  }
  if (status >= 2) return failedWithPipe("the session");
  int64_t count = 0;
  if (!ZavHandleQueryInt64A(logHandle, "ZavDiskIoCount [zavio]", &count)) return failedWithPipe("ZavDiskIoCount");
  printf("logged %lld bytes, status %d\n", (long long)count, (int)status);
  /* Closing the disk-I/O handle ends the session and closes the file. */
  ZavHandleClose(logHandle);
  ZavHandleClose(boardHandle);
  logHandle = boardHandle = NULL;
  if (!ZavComPipeDeleteA(pipeName)) return failed("ZavComPipeDeleteA");

  /* The file back, through its place in the system root. */
  const char* root = getenv("TROVIX_ROOT");
  char path[1024];
  if (root)
    snprintf(path, sizeof path, "%s/drive_c/Trovix Data/DiskLog/EXAMPLE.BIN", root);
  else
    snprintf(path, sizeof path, "%s/.local/share/trovix/drive_c/Trovix Data/DiskLog/EXAMPLE.BIN", getenv("HOME"));
  FILE* file = fopen(path, "rb");
  if (!file) {
    perror(path);
    return 1;
  }
  long size = 0, breaks = 0;
  int previous = -1, c;
  for (; (c = fgetc(file)) != EOF; ++size, previous = c)
    if (previous >= 0 && c != ((previous + 1) & 0xFF)) ++breaks;
  fclose(file);
  printf("the file holds %ld bytes, %s\n", size, breaks ? "with breaks in the pattern" : "counting without a break");
  return size == kBytes && breaks == 0 ? 0 : 1;
}
