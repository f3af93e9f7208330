// DFT: selected terms of each block's Fourier transform by the Goertzel recurrence.
#include "spectral_commands.h"
#include "spectral_job.h"

namespace {

struct DftTerm {
  double c;   // 2 cos(2 pi k / n)
  double s;   // sin(2 pi k / n)
  double s1;
  double s2;
  double index;  // k, kept as the record's fifth 8-byte field
};

void StoreOutput(void* area, i32 at, double v, u32 type) {
  switch (type) {
    case PARAM_I16_PIPE: static_cast<i16*>(area)[at] = ClampToI16(v); break;
    case PARAM_I32_PIPE: static_cast<i32*>(area)[at] = ClampToI32(v); break;
    case PARAM_F32_PIPE: static_cast<float*>(area)[at] = static_cast<float>(v); break;
    default: static_cast<double*>(area)[at] = v; break;
  }
}

double ReadSample(const void* area, i32 at, u32 type) {
  switch (type) {
    case PARAM_I16_PIPE: return static_cast<const i16*>(area)[at];
    case PARAM_I32_PIPE: return static_cast<const i32*>(area)[at];
    case PARAM_F32_PIPE: return static_cast<const float*>(area)[at];
    default: return static_cast<const double*>(area)[at];
  }
}

}  // namespace

int ZAVLAPI DFT_Entry(void* context) {
  const u32 anyVector = PARAM_I16_VECTOR | PARAM_I32_VECTOR | PARAM_F32_VECTOR | PARAM_F64_VECTOR;
  int count = 0;
  void** p = param_process(context, &count, 6, 7, PARAM_I16_CONST, PARAM_INT_CONST, PARAM_I16_CONST | anyVector,
                           PARAM_I16_VECTOR | PARAM_I32_VECTOR, PARAM_ANY_PIPE, PARAM_ANY_PIPE, PARAM_ANY_PIPE, 0);
  const i32 n = param_type(context, 2) == PARAM_I16_CONST ? *static_cast<i16*>(p[2]) : *static_cast<i32*>(p[2]);
  if (n <= 0) {  // zero, and negative sizes alike
    param_error_msg(PARAM_ERR_RANGE, 2);
    return 0;
  }
  const i16 mode = *static_cast<i16*>(p[1]);
  const u32 srcType = param_type(context, 5);
  switch (mode) {
    case 0:
    case 6:
      if (count < 7) {
        param_error_msg(PARAM_ERR_MISSING, 7);
        return 0;
      }
      for (int i = 6; i <= 7; ++i) {
        if (param_type(context, i) != srcType) {
          param_error_msg(PARAM_ERR_TYPE_MISMATCH, i);
          return 0;
        }
      }
      break;
    case 4:
    case 5:
      if (count > 6) {
        param_error_msg(PARAM_ERR_EXTRA, 7);
        return 0;
      }
      if (param_type(context, 6) != (mode == 4 && srcType == PARAM_I16_PIPE ? PARAM_I32_PIPE : srcType)) {
        param_error_msg(PARAM_ERR_TYPE_MISMATCH, 6);
        return 0;
      }
      break;
    default:
      param_error_msg(PARAM_ERR_VALUE, 1);
      return 0;
  }
  const i32 terms = vector_length(p[4]);
  const u32 termType = vector_type(p[4]);
  const void* termValues = vector_start(p[4]);
  DftTerm* term = static_cast<DftTerm*>(malloc(static_cast<u32>(terms > 0 ? terms : 1) * sizeof(DftTerm)));
  float* weight = static_cast<float*>(malloc(static_cast<u32>(n) * sizeof(float)));
  if (!term || !weight) {
    free(term);
    free(weight);
    param_error_msg(PARAM_ERR_SIZE, 2);
    return 0;
  }
  const double twoPi = 2.0 * kPi;
  for (i32 t = 0; t < terms; ++t) {
    i32 k = termType == PARAM_I16_VECTOR ? static_cast<const i16*>(termValues)[t] : static_cast<const i32*>(termValues)[t];
    if (static_cast<u32>(k) >= static_cast<u32>(n)) {
      printf("*** Warning: DFT index %ld exceeds block size\r\n", static_cast<long>(k));
      param_error_msg(PARAM_ERR_RANGE, 4);
      free(term);
      free(weight);
      return 0;
    }
    term[t].c = 2.0 * cos(twoPi * k / n);
    term[t].s = sin(twoPi * k / n);
    term[t].index = k;
  }
  if (param_type(context, 3) == PARAM_I16_CONST) {
    const i16 code = *static_cast<i16*>(p[3]);
    if (code < 0 || code > 4) {
      param_error_msg(PARAM_ERR_KEYWORD, 3);
      free(term);
      free(weight);
      return 0;
    }
    for (i32 i = 0; i < n; ++i) {
      double x = static_cast<double>(i) / n, w;
      switch (code) {
        case 1: w = x <= 0.5 ? 2.0 * x : 2.0 * (1.0 - x); break;
        case 2: w = 0.5 * (1.0 - cos(twoPi * i / n)); break;
        case 3: w = 0.54 - 0.46 * cos(twoPi * i / n); break;
        case 4: w = 0.42 - 0.5 * cos(twoPi * i / n) + 0.08 * cos(2.0 * twoPi * i / n); break;
        default: w = 1.0; break;
      }
      weight[i] = static_cast<float>(w);
    }
  } else {
    if (vector_length(p[3]) != n) {
      param_error_msg(PARAM_ERR_LENGTH, 3);
      free(term);
      free(weight);
      return 0;
    }
    const void* v = vector_start(p[3]);
    const u32 vt = vector_type(p[3]);
    for (i32 i = 0; i < n; ++i) {
      switch (vt) {
        case PARAM_I16_VECTOR: weight[i] = static_cast<const i16*>(v)[i]; break;
        case PARAM_I32_VECTOR: weight[i] = static_cast<float>(static_cast<const i32*>(v)[i]); break;
        case PARAM_F32_VECTOR: weight[i] = static_cast<const float*>(v)[i]; break;
        default: weight[i] = static_cast<float>(static_cast<const double*>(v)[i]); break;
      }
    }
  }
  const bool two = mode == 0 || mode == 6;
  const u32 out1Type = param_type(context, 6);
  const u32 out2Type = two ? param_type(context, 7) : 0;
  PipeCursor in, out1, out2;
  in.Clear();
  out1.Clear();
  out2.Clear();
  const int block = sys_get_info(17);
  in.OpenRead(p[5], block > 0 ? block : 1);
  void* area1 = out1.OpenWrite(p[6], terms > 0 ? terms : 1);
  void* area2 = two ? out2.OpenWrite(p[7], terms > 0 ? terms : 1) : nullptr;
  const double nn = static_cast<double>(n);
  const double phaseScale = out2Type == PARAM_I16_PIPE ? 32767.0 / kPi : out2Type == PARAM_I32_PIPE ? 2147483647.0 / kPi : 1.0;
  i32 sample = 0;
  for (i32 t = 0; t < terms; ++t) term[t].s1 = term[t].s2 = 0.0;
  for (;;) {
    const int got = in.Fill();
    for (int g = 0; g < got; ++g) {
      const double x = ReadSample(in.current, g, srcType) * weight[sample];
      for (i32 t = 0; t < terms; ++t) {
        double s0 = term[t].c * term[t].s1 - term[t].s2 + x;
        term[t].s2 = term[t].s1;
        term[t].s1 = s0;
      }
      if (++sample < n) continue;
      sample = 0;
      for (i32 t = 0; t < terms; ++t) {
        const DftTerm& d = term[t];
        const double re = 0.5 * d.c * d.s1 - d.s2, im = d.s * d.s1;
        const double power = d.s1 * d.s1 + d.s2 * d.s2 - d.c * d.s1 * d.s2;
        switch (mode) {
          case 0:
            StoreOutput(area1, t, re / nn, out1Type);
            StoreOutput(area2, t, im / nn, out2Type);
            break;
          case 4: StoreOutput(area1, t, power / (nn * nn), out1Type); break;
          case 5: StoreOutput(area1, t, sqrt(power > 0.0 ? power : 0.0) / nn, out1Type); break;
          default:
            StoreOutput(area1, t, sqrt(re * re + im * im) / nn, out1Type);
            StoreOutput(area2, t, atan2(im, re) * phaseScale, out2Type);
            break;
        }
        term[t].s1 = term[t].s2 = 0.0;
      }
      out1.count = terms;
      out1.Flush();
      if (two) {
        out2.count = terms;
        out2.Flush();
      }
    }
  }
}
