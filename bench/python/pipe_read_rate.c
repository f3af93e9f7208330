/* The baseline of read_into_bench.py: a C client reading a board pipe in blocks
   with ZavBufferGetEx, the record as the package's read_into fills it (the
   whole block at least, 20 s a wait, no bound in all, 1-byte granule). Reads
   `warm` blocks, then times `blocks` more and prints the bytes a second.
     pipe_read_rate PIPE BLOCK_BYTES BLOCKS [WARM] */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <zavio32.h>
#include <zavio32_errors.h>

static double now(void) {
  struct timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  return (double)at.tv_sec + (double)at.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: pipe_read_rate PIPE BLOCK_BYTES BLOCKS [WARM]\n");
    return 2;
  }
  const int32_t block = atoi(argv[2]);
  const long blocks = atol(argv[3]), warm = argc > 4 ? atol(argv[4]) : 8;
  char* buffer = malloc((size_t)block);
  HZAV pipe = ZavHandleOpenA(argv[1], ZAV_OPEN_READ);
  if (!buffer || !pipe) {
    fprintf(stderr, "%s: 0x%08X\n", argv[1], (unsigned)GetLastError());
    return 1;
  }
  TZavBufferGetEx get;
  ZavStructPrepare(&get, sizeof get);
  get.iBytesGetMin = get.iBytesGetMax = block;
  get.iTimeWait = 20000;
  get.iBytesMultiple = 1;
  double start = 0;
  for (long i = 0; i < warm + blocks; ++i) {
    if (i == warm) start = now();
    if (ZavBufferGetEx(pipe, &get, buffer) != block) {
      fprintf(stderr, "read: 0x%08X\n", (unsigned)GetLastError());
      return 1;
    }
  }
  printf("%.0f\n", (double)block * (double)blocks / (now() - start));
  ZavHandleClose(pipe);
  free(buffer);
  return 0;
}
