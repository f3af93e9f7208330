// The block machine of the transform commands: read a block into the work arrays, widen and
// window it in place, transform, post-process and narrow in place, write.
#pragma once
#include "command_support.h"
#include "mixed_radix_fft.h"
#include "spectral_windows.h"

enum SpectralPost : i32 { kPostParts, kPostPower, kPostMagnitude, kPostPolar };

struct SpectralJob {
  i32 length;
  i32 outputCount;
  i32 half;
  void* realIn;
  void* imagIn;
  void* out1;
  void* out2;
  void* realInBuffer;
  void* imagInBuffer;
  void* out1Buffer;
  void* out2Buffer;
  double* re;
  double* im;
  u32 inType;
  SpectralWindow window;
  i32 post;
  i32 oneSided;
  u32 out1Type;
  u32 out2Type;
  MixedRadixFft* engine;

  // Work arrays and engine from ralloc; false when the board has no room for them.
  bool Allocate(i32 n);
  // Opens the inputs with buffers of exactly n values landing in the work arrays.
  void OpenInputs(void* real, void* imag, u32 type);
  // Opens the outputs; the first writes from the real array, the second from the imaginary.
  void OpenOutputs(void* first, u32 firstType, void* second, u32 secondType);
  void Read();
  void ConvertAndWindow();
  void PostProcess();
  void ConvertOutputs();
  void Write();
  [[noreturn]] void Run();
};

// Gives the engine its rotation table from ralloc, and the same table to a second engine set
// up alike when there is one. Without room the engines run the rotation recurrence instead,
// so this never refuses; it is called after everything a command needs is allocated.
void GiveRotationTable(MixedRadixFft* engine, MixedRadixFft* alike);

// Widens n values of a pipe type, stored at the start of the array, into doubles in place.
void WidenInPlace(double* values, i32 n, u32 type);
// Narrows n doubles into the pipe type in place: integers clamped to their range and
// truncated toward zero, floats clamped to the float range. NaN becomes 0 for integers.
void NarrowInPlace(double* values, i32 n, u32 type);
i32 ClampToI32(double v);
i16 ClampToI16(double v);
// One spectrum term: P = X1 conj(X2) and the like use these.
double PhaseOf(double re, double im);

extern const double kPi;
