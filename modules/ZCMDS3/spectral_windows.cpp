#include "spectral_windows.h"

#if defined(_WIN32)
#include "zavl3.h"
#else
#include <math.h>
#endif

namespace {
const double kTwoPi = 6.283185307179586;
}

double BesselI0(double z) {
  double t = (z / 3.75) * (z / 3.75);
  return 1.000000017 +
         t * (3.5156229 + t * (3.0899424 + t * (1.2067492 + t * (0.2659732 + t * (0.03607677 + t * 0.00458125)))));
}

bool KeywordIs(const char* keyword, const char* name) {
  if (!keyword) return false;
  for (;; ++keyword, ++name) {
    char c = *keyword;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != *name) return false;
    if (c == 0) return true;
  }
}

void SpectralWindow::Clear(int32_t n) {
  kind = kWindowNone;
  centred = 0;
  length = n;
  beta = -1.0;
  i0Beta = -1.0;
  vector = nullptr;
  vectorType = 0;
}

bool SpectralWindow::SelectByName(const char* name, bool centredForm, double kaiserBeta) {
  static const struct { const char* name; int32_t kind; } kNames[] = {
      {"RECTANGULAR", kWindowNone}, {"BARTLETT", kWindowBartlett}, {"VONHANN", kWindowVonHann},
      {"HAMMING", kWindowHamming},  {"BLACKMAN", kWindowBlackman}, {"KAISER", kWindowKaiser},
  };
  for (const auto& n : kNames) {
    if (!KeywordIs(name, n.name)) continue;
    kind = n.kind;
    centred = centredForm ? 1 : 0;
    if (kind == kWindowKaiser) {
      beta = kaiserBeta;
      i0Beta = BesselI0(kaiserBeta);
    }
    return true;
  }
  return false;
}

bool SpectralWindow::SelectByCode(int32_t code) {
  static const int32_t kCodes[] = {kWindowNone, kWindowVonHann, kWindowHamming, kWindowBartlett, kWindowBlackman};
  if (code < 0 || code > 4) return false;
  kind = kCodes[code];
  centred = 0;
  return true;
}

void SpectralWindow::SelectVector(const void* start, uint32_t type) {
  if (type == kWindowVectorI16 || type == kWindowVectorI32 || type == kWindowVectorF32 || type == kWindowVectorF64) {
    kind = kWindowVector;
    vector = start;
    vectorType = type;
  } else {
    kind = kWindowNone;
  }
}

double SpectralWindow::Weight(int32_t i) const {
  const double n = length;
  const double sign = centred ? 1.0 : -1.0;
  switch (kind) {
    case kWindowBartlett: {
      double x = 2.0 * i / n;
      if (centred) return x < 1.0 ? 1.0 - x : x - 1.0;
      return x < 1.0 ? x : 2.0 - x;
    }
    case kWindowVonHann: return 0.5 + sign * 0.5 * cos(kTwoPi * i / n);
    case kWindowHamming: return 0.54 + sign * 0.46 * cos(kTwoPi * i / n);
    case kWindowBlackman: return 0.42 + sign * 0.5 * cos(kTwoPi * i / n) + 0.08 * cos(2.0 * kTwoPi * i / n);
    case kWindowKaiser: {
      double a;
      if (centred) {
        int32_t u = i <= length / 2 ? i : length - i;
        a = 2.0 * u / n;
      } else {
        a = 2.0 * i / n - 1.0;
      }
      double r = 1.0 - a * a;
      return BesselI0(beta * sqrt(r > 0.0 ? r : 0.0)) / i0Beta;
    }
    case kWindowVector:
      switch (vectorType) {
        case kWindowVectorI16: return static_cast<const int16_t*>(vector)[i] / 32767.0;
        case kWindowVectorI32: return static_cast<const int32_t*>(vector)[i] / 2147483647.0;
        case kWindowVectorF32: return static_cast<const float*>(vector)[i];
        default: return static_cast<const double*>(vector)[i];
      }
    default: return 1.0;
  }
}
