// Window weights of the spectral commands. Plain C++ without a run time, built into the
// module and natively for tests.
#pragma once
#include <stdint.h>

enum WindowKind : int32_t {
  kWindowNone,  // rectangular: no multiplication at all
  kWindowBartlett,
  kWindowVonHann,
  kWindowHamming,
  kWindowBlackman,
  kWindowKaiser,
  kWindowVector,
};

// Element type bits of a window vector (the parameter type bits of the board OS).
enum : uint32_t {
  kWindowVectorI16 = 0x400,
  kWindowVectorI32 = 0x800,
  kWindowVectorF32 = 0x20000,
  kWindowVectorF64 = 0x80000,
};

struct SpectralWindow {
  int32_t kind;
  int32_t centred;  // the plain form moved by half a block, for reverse transforms
  int32_t length;
  double beta;      // Kaiser; -1 until a window is chosen
  double i0Beta;
  const void* vector;
  uint32_t vectorType;

  void Clear(int32_t n);
  // RECTANGULAR, BARTLETT, VONHANN, HAMMING, BLACKMAN, KAISER; false for any other name.
  bool SelectByName(const char* name, bool centredForm, double kaiserBeta);
  // The FFT command's codes: 0 RECTANGULAR, 1 VONHANN, 2 HAMMING, 3 BARTLETT, 4 BLACKMAN.
  bool SelectByCode(int32_t code);
  // The vector's elements are the weights; an element type outside the four means no window.
  void SelectVector(const void* start, uint32_t type);
  bool Active() const { return kind != kWindowNone; }
  double Weight(int32_t i) const;
};

// Modified Bessel function of order 0 by its polynomial in (z / 3.75)^2.
double BesselI0(double z);
// Case-insensitive comparison of a keyword with an upper-case name.
bool KeywordIs(const char* keyword, const char* name);
