// The module's complex Fourier transform: a mixed-radix transform in place on separate arrays
// of real and imaginary parts (Singleton's passes, rotation factors and permutations).
// Plain C++ without a run time, built into the module and natively for tests and benchmarks.
#pragma once
#include <stdint.h>

struct MixedRadixFft {
  // The factor list of the original record has room for 11 factors, too few for 2^22 and
  // above; it gets room for every length the total limit lets through.
  static constexpr int kMaxFactors = 32;
  static constexpr int32_t kMaxTotal = 0x1000000;
  static constexpr int kMaxSquareFreeProduct = 323;
  static constexpr int kMaxSquareProduct = 4096;  // the square part of 16,777,216
  static constexpr int kMaxOddRadix = 19;
  static constexpr int kChunk = 32;  // rotation factors worked out per run of offsets
  // Largest rotation table the engine asks for; longer transforms run the recurrence.
  static constexpr uint32_t kMaxRotationTableBytes = 1u << 22;
  // Transforms spanning up to this many values of the array get their digit reversal as a
  // list of cycles in the table, so that each value moves once. Longer ones, and those whose
  // tiles alias in the cache, fall out of the cache that way and swap tile by tile instead;
  // those whose permutation runs the last pass (SortsInLastPass) need neither.
  static constexpr int32_t kMaxCycleListSpread = 8192;
  // Cycles are listed by length; a permutation with more different lengths than this keeps
  // the tiled swaps.
  static constexpr int kMaxCycleLengths = 16;

  int32_t direction;  // 0 forward, 1 reverse
  int32_t total;
  int32_t length;
  int32_t span;
  int32_t increment;
  int32_t factorCount;
  int32_t squareCount;
  int32_t squareFreeCount;
  int32_t factors[kMaxFactors];
  int32_t spans[kMaxFactors];  // spacing of each pass, in values of the transform
  int32_t squareProduct;       // product of the square factors on one side of the mirror
  int32_t squareFreeProduct;
  // Square-free part: natural position of each pass-order block; cycle starts negated.
  int32_t squareFreePermutation[kMaxSquareFreeProduct + 1];
  // Digit reversal of the square factors, both ways.
  int32_t squareReversal[kMaxSquareProduct];
  int32_t squareReversalInverse[kMaxSquareProduct];
  double c72, s72, s120, rad, radf;
  double cd, sd;
  double oddCos[kMaxOddRadix], oddSin[kMaxOddRadix];
  int32_t kspan, incSpan, nt, ks, nn, currentSpan;
  int32_t oddTableRadix;  // radix whose cosines and sines oddCos and oddSin hold
  double rotationRe[kMaxOddRadix][kChunk];
  double rotationIm[kMaxOddRadix][kChunk];
  // The recurrence's rotation factors of every pass, worked out once, in memory the caller
  // owns; without it each transform runs the recurrence again.
  double* rotationTable;
  uint32_t rotationTableSize;               // doubles; 0 when no pass rotates
  int32_t rotationOffsets[kMaxFactors];     // start of each pass's factors in the table
  // The permutation's cycles, after the rotation factors in the same table: runs of
  // (length, count, count cycles of positions), ended by a length of 0. Null: tiled swaps.
  const int32_t* cycles;
  uint32_t cycleListCapacity;  // entries the table has room for; 0 when none
  // Native builds only: the butterflies run in AVX registers. Setup turns it on where the CPU
  // has AVX; the results are the same bits either way.
  bool wideVectors;

  bool Setup(int32_t direction, int32_t total, int32_t length, int32_t span, int32_t increment);
  void Transform(double* re, double* im);
  bool Factor();
  // Bytes of rotation table this set-up can use: 0 when no pass rotates or the table would
  // be larger than kMaxRotationTableBytes. Short lengths keep their permutation's cycles
  // there too. Valid after a successful Setup.
  uint32_t RotationTableBytes() const;
  // Fills the table (RotationTableBytes() bytes, aligned for doubles) and uses it from then
  // on; the memory must outlive the transforms. Setup drops it. Contexts set up alike may
  // share one table, each attached before any of them transforms: filling it passes through
  // other values.
  void AttachRotationTable(double* table);
  // Whether the permutation takes the last pass along at this array spacing (SSE2 builds, the
  // square factors starting with 4, unit stride): it then writes each output of that pass
  // straight to its place, and needs no cycle list.
  bool SortsInLastPass(int32_t stride) const;

 private:
  void Pass(double* re, double* im, int32_t stride, int pass);
  void Permute(double* re, double* im, int32_t stride);
  int32_t Destination(int32_t position) const;
  bool ListCycles(double* table) const;
  bool TilesAlias(int32_t stride) const;
  bool LastPassScales(int32_t stride) const;
};
