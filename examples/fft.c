/* Runs an FFT on the board: installs the module that has the command, makes
   the command's two pipes, starts it on the console, writes samples of a sine
   wave into one pipe and reads the spectra from the other.
     fft [module file] [board]
       defaults: C:\ZCMDS3@0104@0152.zlm and \\.\Zav0
   Files named with a drive letter live in the system root: C:\ is the folder
   $TROVIX_ROOT/drive_c. The module file is build/bin/ZCMDS3@0104@0152.zlm. */
#define _DEFAULT_SOURCE /* M_PI */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

int main(int argc, char** argv) {
  const char* module = argc > 1 ? argv[1] : "C:\\ZCMDS3@0104@0152.zlm";
  const char* board = argc > 2 ? argv[2] : "\\\\.\\Zav0";
  char name[300];

  /* 1. Install the module on the server and load it on this board: on a board
     handle a NULL target list means that board. The handle needs write access. */
  HZAV boardHandle = ZavHandleOpenA(board, ZAV_OPEN_WRITE);
  if (!boardHandle) return failed(board);
  if (!ZavModuleInstallA(boardHandle, module, 0, NULL)) {
    const int missing = GetLastError() == 2; /* the system's "cannot find the file" */
    failed("ZavModuleInstallA");
    if (missing) module_missing(module);
    return 1;
  }
  /* The board handle holds data access: close it before opening its pipes. */
  ZavHandleClose(boardHandle);

  /* 2. The pipes: "Cp2In" carries 16-bit samples to the board, "Cp3Out" 32-bit
     power values back. A custom pipe is "Cp" with a number from 2 to 31 and
     "In" (PC to board) or "Out" (board to PC); the brackets give its element
     type and its PC buffer's size in elements. */
  char input[300], output[300];
  snprintf(input, sizeof input, "%s\\Cp2In [type=word maxsize=65536]", board);
  snprintf(output, sizeof output, "%s\\Cp3Out [type=long maxsize=65536]", board);
  if (!ZavComPipeCreateA(input)) return failed(input);
  if (!ZavComPipeCreateA(output)) return failed(output);

  /* 3. Start the command on the console: mode 4 (power of 16-bit samples as
     32-bit values), 2^6 = 64 points, window 1 (Hann), from Cp2In into Cp3Out.
     The command runs on the board until the board is reset. */
  snprintf(name, sizeof name, "%s\\$SysIn", board);
  HZAV console = ZavHandleOpenA(name, ZAV_OPEN_WRITE);
  if (!console) return failed(name);
  if (!ZavLinePutA(console, "FFT 4, 6, 1, Cp2In, Cp3Out")) return failed("FFT");

  /* 4. Samples in, spectra out: each block of 64 samples gives 32 values. */
  snprintf(name, sizeof name, "%s\\Cp3Out", board);
  HZAV spectra = ZavHandleOpenA(name, ZAV_OPEN_READ);
  if (!spectra) return failed(name);
  snprintf(name, sizeof name, "%s\\Cp2In", board);
  HZAV samples = ZavHandleOpenA(name, ZAV_OPEN_WRITE);
  if (!samples) return failed(name);

  int16_t wave[kPoints * kSpectra];
  for (int i = 0; i < kPoints * kSpectra; ++i) wave[i] = (int16_t)(8000 * sin(2 * M_PI * kBin * i / kPoints));
  /* ZavBufferPut waits up to 20 s for room; it answers the bytes written. */
  if (ZavBufferPut(samples, sizeof wave, wave) != (int32_t)sizeof wave) return failed("ZavBufferPut");

  for (int spectrum = 0; spectrum < kSpectra; ++spectrum) {
    int32_t power[kPoints / 2];
    /* Waits until a whole spectrum is there, at most 10 s. */
    TZavBufferGetEx get;
    ZavStructPrepare(&get, sizeof get);
    get.iBytesGetMin = get.iBytesGetMax = sizeof power;
    get.iTimeWait = 10000;
    get.iTimeTotal = 10000;
    if (ZavBufferGetEx(spectra, &get, power) != (int32_t)sizeof power) return failed("ZavBufferGetEx");
    int peak = 0;
    for (int bin = 1; bin < kPoints / 2; ++bin)
      if (power[bin] > power[peak]) peak = bin;
    printf("spectrum %d: peak in bin %d of %d\n", spectrum, peak, kPoints / 2);
  }

  /* 5. Reset the board: it ends the command, so that the pipes may go. */
  ZavHandleClose(samples);
  ZavHandleClose(spectra);
  ZavHandleClose(console);
  boardHandle = ZavHandleOpenA(board, ZAV_OPEN_WRITE);
  if (!boardHandle || !ZavReset(boardHandle)) return failed("ZavReset");
  ZavHandleClose(boardHandle);
  snprintf(input, sizeof input, "%s\\Cp2In", board);
  snprintf(output, sizeof output, "%s\\Cp3Out", board);
  if (!ZavComPipeDeleteA(input) || !ZavComPipeDeleteA(output)) return failed("ZavComPipeDeleteA");
  return 0;
}
