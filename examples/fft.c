/* Runs an FFT on the board: uses the module that has the command, makes the
   command's two pipes, starts it on the console, writes samples of a sine wave
   into one pipe and reads the spectra from the other; then ends the command and
   deletes the pipes, also when a step fails.
     fft [module file] [board]
       defaults: C:\ZCMDS3@0104@0152.zlm and \\.\Zav0
   A board that runs the module already (installed for it, a board loads it at
   its start) uses it as it is; else the module file is installed on the server
   and loaded on the board, which needs the right to install modules.
   Files named with a drive letter live in the system root: C:\ is the folder
   $TROVIX_ROOT/drive_c. The module file is build/bin/ZCMDS3@0104@0152.zlm. */
#define _DEFAULT_SOURCE /* M_PI */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <zavio32.h>
#include <zavio32_errors.h>

enum { kPoints = 64, kSpectra = 4, kBin = 8 };

static int failed(const char* what) {
  char text[1024];
  const unsigned code = (unsigned)GetLastError();
  ZavLastErrorTextGetA(text, sizeof text);
  size_t end = strlen(text); /* the texts end with a line break */
  while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) text[--end] = '\0';
  fprintf(stderr, "%s: 0x%08X %s\n", what, code, text);
  return 1;
}

/* The install did not find the module file: says where that file is on this
   machine and where the build put the module. */
static void module_missing(const char* module) {
  char home[600];
  const char* root = getenv("TROVIX_ROOT");
  if (!root) { /* the default root */
    const char* data = getenv("XDG_DATA_HOME");
    const char* user = getenv("HOME");
    snprintf(home, sizeof home, data ? "%s/trovix" : "%s/.local/share/trovix", data ? data : user ? user : "~");
    root = home;
  }
  fprintf(stderr, "The module file %s is not there", module);
  if ((module[0] == 'C' || module[0] == 'c') && module[1] == ':' && module[2] == '\\')
    fprintf(stderr, " (C:\\ is the folder %s/drive_c)", root);
  fprintf(stderr, ". Copy the module the build made, build/bin/ZCMDS3@0104@0152.zlm, into %s/drive_c:\n"
                  "it is C:\\ZCMDS3@0104@0152.zlm there, the file this program installs by default.\n", root);
}

/* The module's name: the file's name up to its first "@" or ".". */
static void module_name(const char* file, char* name, size_t size) {
  const char* base = file;
  for (const char* at = file; *at; ++at)
    if (*at == '\\' || *at == '/' || *at == ':') base = at + 1;
  size_t length = strcspn(base, "@.");
  if (length >= size) length = size - 1;
  memcpy(name, base, length);
  name[length] = '\0';
}

/* Whether the board runs the module: "ZavlModuleEnum [index]" lists the loaded
   modules; a list that goes on ends with the index to ask next. Answers 1 or 0,
   -1 when the board does not answer. */
static int module_loaded(HZAV board, const char* module) {
  char key[64] = "ZavlModuleEnum [0]";
  for (;;) {
    char list[1024];
    TZavHandleQueryA q;
    ZavStructPrepare(&q, sizeof q);
    q.pszKey = key;
    q.pvResult = list;
    q.iResultSize = sizeof list;
    q.iResultFormat = ZAV_FORMAT_TEXT_LIST;
    if (!ZavHandleQueryA(board, &q)) return -1;
    const char* next = NULL;
    for (const char* entry = list; *entry; entry += strlen(entry) + 1) {
      if (strcasecmp(entry, module) == 0) return 1;
      next = entry;
    }
    if (!next || next[0] < '0' || next[0] > '9') return 0;
    snprintf(key, sizeof key, "ZavlModuleEnum [%s]", next);
  }
}

/* 1. The module on the board. On a board handle a NULL target list means that
   board; the handle needs write access. A module the board did not load leaves
   the install's answer 1 with a warning as the last error. */
static int module_ready(const char* board, const char* module) {
  char name[64];
  module_name(module, name, sizeof name);
  HZAV boardHandle = ZavHandleOpenA(board, ZAV_OPEN_WRITE);
  if (!boardHandle) return failed(board);
  const int loaded = module_loaded(boardHandle, name);
  if (loaded < 0) {
    failed("ZavlModuleEnum");
    ZavHandleClose(boardHandle);
    return 1;
  }
  if (!loaded) {
    SetLastError(0);
    const int32_t installed = ZavModuleInstallA(boardHandle, module, 0, NULL);
    const DWORD code = GetLastError();
    if (!installed || code != 0) {
      failed("ZavModuleInstallA");
      if (!installed && code == 2) module_missing(module); /* the system's "cannot find the file" */
      if (installed) fprintf(stderr, "The board %s did not load %s.\n", board, name);
      ZavHandleClose(boardHandle);
      return 1;
    }
  }
  /* The board handle holds data access: close it before opening its pipes. */
  ZavHandleClose(boardHandle);
  return 0;
}

/* 3. and 4.: the command and the data through its pipes. */
static int run_fft(const char* board, int* started) {
  char name[300];
  HZAV console = NULL, spectra = NULL, samples = NULL;
  int result = 1;

  /* 3. Start the command on the console: mode 4 (power of 16-bit samples as
     32-bit values), 2^6 = 64 points, window 1 (Hann), from Cp2In into Cp3Out.
     The command runs on the board until the board is reset. */
  snprintf(name, sizeof name, "%s\\$SysIn", board);
  console = ZavHandleOpenA(name, ZAV_OPEN_WRITE);
  if (!console) return failed(name);
  if (!ZavLinePutA(console, "FFT 4, 6, 1, Cp2In, Cp3Out")) {
    failed("FFT");
    goto done;
  }
  *started = 1;

  /* 4. Samples in, spectra out: each block of 64 samples gives 32 values. */
  snprintf(name, sizeof name, "%s\\Cp3Out", board);
  spectra = ZavHandleOpenA(name, ZAV_OPEN_READ);
  if (!spectra) {
    failed(name);
    goto done;
  }
  snprintf(name, sizeof name, "%s\\Cp2In", board);
  samples = ZavHandleOpenA(name, ZAV_OPEN_WRITE);
  if (!samples) {
    failed(name);
    goto done;
  }

  int16_t wave[kPoints * kSpectra];
  for (int i = 0; i < kPoints * kSpectra; ++i) wave[i] = (int16_t)(8000 * sin(2 * M_PI * kBin * i / kPoints));
  /* ZavBufferPut waits up to 20 s for room; it answers the bytes written. */
  if (ZavBufferPut(samples, sizeof wave, wave) != (int32_t)sizeof wave) {
    failed("ZavBufferPut");
    goto done;
  }

  for (int spectrum = 0; spectrum < kSpectra; ++spectrum) {
    int32_t power[kPoints / 2];
    /* Waits until a whole spectrum is there, at most 10 s. */
    TZavBufferGetEx get;
    ZavStructPrepare(&get, sizeof get);
    get.iBytesGetMin = get.iBytesGetMax = sizeof power;
    get.iTimeWait = 10000;
    get.iTimeTotal = 10000;
    if (ZavBufferGetEx(spectra, &get, power) != (int32_t)sizeof power) {
      failed("ZavBufferGetEx");
      goto done;
    }
    int peak = 0;
    for (int bin = 1; bin < kPoints / 2; ++bin)
      if (power[bin] > power[peak]) peak = bin;
    printf("spectrum %d: peak in bin %d of %d\n", spectrum, peak, kPoints / 2);
  }
  result = 0;

done:
  if (samples) ZavHandleClose(samples);
  if (spectra) ZavHandleClose(spectra);
  ZavHandleClose(console);
  return result;
}

int main(int argc, char** argv) {
  const char* module = argc > 1 ? argv[1] : "C:\\ZCMDS3@0104@0152.zlm";
  const char* board = argc > 2 ? argv[2] : "\\\\.\\Zav0";
  if (module_ready(board, module) != 0) return 1;

  /* 2. The pipes: "Cp2In" carries 16-bit samples to the board, "Cp3Out" 32-bit
     power values back. A custom pipe is "Cp" with a number from 2 to 31 and
     "In" (PC to board) or "Out" (board to PC); the brackets give its element
     type and its PC buffer's size in elements. */
  char input[300], output[300];
  snprintf(input, sizeof input, "%s\\Cp2In [type=word maxsize=65536]", board);
  snprintf(output, sizeof output, "%s\\Cp3Out [type=long maxsize=65536]", board);
  if (!ZavComPipeCreateA(input)) return failed(input);
  if (!ZavComPipeCreateA(output)) {
    failed(output);
    snprintf(input, sizeof input, "%s\\Cp2In", board);
    ZavComPipeDeleteA(input);
    return 1;
  }

  int started = 0;
  int result = run_fft(board, &started);

  /* 5. Reset the board when the command started: it ends the command, so that
     the pipes may go. The pipes go whatever happened before. */
  if (started) {
    HZAV boardHandle = ZavHandleOpenA(board, ZAV_OPEN_WRITE);
    if (!boardHandle || !ZavReset(boardHandle)) result = failed("ZavReset");
    if (boardHandle) ZavHandleClose(boardHandle);
  }
  snprintf(input, sizeof input, "%s\\Cp2In", board);
  snprintf(output, sizeof output, "%s\\Cp3Out", board);
  if (!ZavComPipeDeleteA(input)) result = failed("ZavComPipeDeleteA");
  if (!ZavComPipeDeleteA(output)) result = failed("ZavComPipeDeleteA");
  return result;
}
