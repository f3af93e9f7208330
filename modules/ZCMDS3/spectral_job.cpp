#include "spectral_job.h"

const double kPi = 3.141592653589793;

i32 ClampToI32(double v) {
  if (v != v) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<i32>(v);
}

i16 ClampToI16(double v) {
  if (v != v) return 0;
  if (v >= 32767.0) return 32767;
  if (v <= -32768.0) return -32768;
  return static_cast<i16>(v);
}

void WidenInPlace(double* values, i32 n, u32 type) {
  switch (type) {
    case PARAM_I16_PIPE: {
      const i16* s = reinterpret_cast<const i16*>(values);
      for (i32 i = n - 1; i >= 0; --i) values[i] = s[i];
      break;
    }
    case PARAM_I32_PIPE: {
      const i32* s = reinterpret_cast<const i32*>(values);
      for (i32 i = n - 1; i >= 0; --i) values[i] = s[i];
      break;
    }
    case PARAM_F32_PIPE: {
      const float* s = reinterpret_cast<const float*>(values);
      for (i32 i = n - 1; i >= 0; --i) values[i] = s[i];
      break;
    }
    default: break;
  }
}

void NarrowInPlace(double* values, i32 n, u32 type) {
  switch (type) {
    case PARAM_I16_PIPE: {
      i16* d = reinterpret_cast<i16*>(values);
      for (i32 i = 0; i < n; ++i) d[i] = ClampToI16(values[i]);
      break;
    }
    case PARAM_I32_PIPE: {
      i32* d = reinterpret_cast<i32*>(values);
      for (i32 i = 0; i < n; ++i) d[i] = ClampToI32(values[i]);
      break;
    }
    case PARAM_F32_PIPE: {
      float* d = reinterpret_cast<float*>(values);
      for (i32 i = 0; i < n; ++i) {
        double v = values[i];
        if (v > 3.4028234663852886e38) v = 3.4028234663852886e38;
        if (v < -3.4028234663852886e38) v = -3.4028234663852886e38;
        d[i] = static_cast<float>(v);
      }
      break;
    }
    default: break;
  }
}

double PhaseOf(double re, double im) {
  if (re <= 1.0000000180025095e-35 && re >= -1.0000000180025095e-35) return im < 0 ? -kPi / 2 : kPi / 2;
  return atan2(im, re);
}

bool SpectralJob::Allocate(i32 n) {
  length = n;
  re = static_cast<double*>(ralloc(static_cast<u32>(n) * 8u));
  im = static_cast<double*>(ralloc(static_cast<u32>(n) * 8u));
  engine = static_cast<MixedRadixFft*>(ralloc(sizeof(MixedRadixFft)));
  window.Clear(n);
  return re && im && engine;
}

void GiveRotationTable(MixedRadixFft* engine, MixedRadixFft* alike) {
  const u32 bytes = engine->RotationTableBytes();
  if (bytes == 0) return;
  double* table = static_cast<double*>(ralloc(bytes));
  if (!table) return;
  engine->AttachRotationTable(table);
  if (alike) alike->AttachRotationTable(table);
}

static void* OpenBlockBuffer(void* pipe, int direction, double* area, i32 n) {
  pipe_open(pipe, direction);
  void* buffer = pbuf_open(pipe, 0);
  if (direction == 0) {
    pbuf_set_min_cnt(buffer, n);
    pbuf_set_max_cnt(buffer, n);
  }
  pbuf_set_data_ptr(buffer, area);
  return buffer;
}

void SpectralJob::OpenInputs(void* real, void* imag, u32 type) {
  realIn = real;
  imagIn = imag;
  inType = type;
  realInBuffer = OpenBlockBuffer(real, 0, re, length);
  imagInBuffer = imag ? OpenBlockBuffer(imag, 0, im, length) : nullptr;
}

void SpectralJob::OpenOutputs(void* first, u32 firstType, void* second, u32 secondType) {
  out1 = first;
  out2 = second;
  out1Type = firstType;
  out2Type = secondType;
  out1Buffer = OpenBlockBuffer(first, 1, re, length);
  out2Buffer = second ? OpenBlockBuffer(second, 1, im, length) : nullptr;
}

void SpectralJob::Read() {
  task_switch();
  pbuf_get(realInBuffer);
  if (imagInBuffer) pbuf_get(imagInBuffer);
}

void SpectralJob::ConvertAndWindow() {
  WidenInPlace(re, length, inType);
  if (imagInBuffer) {
    WidenInPlace(im, length, inType);
  } else {
    for (i32 i = 0; i < length; ++i) im[i] = 0.0;
  }
  if (window.Active()) {
    for (i32 i = length - 1; i >= 0; --i) {
      double w = window.Weight(i);
      re[i] *= w;
      im[i] *= w;
    }
  }
}

void SpectralJob::PostProcess() {
  const i32 n = outputCount;
  if (post == kPostParts) return;
  if (!oneSided) {
    for (i32 k = 0; k < n; ++k) {
      double p = re[k] * re[k] + im[k] * im[k];
      if (post == kPostPower) {
        re[k] = p;
      } else if (post == kPostMagnitude) {
        re[k] = sqrt(p);
      } else {
        double phase = PhaseOf(re[k], im[k]);
        re[k] = sqrt(p);
        im[k] = phase;
      }
    }
    return;
  }
  // One-sided: every term but 0 stands for itself and its mirror n - k, whose power it
  // carries too. With an odd length the last term written has a mirror as well.
  for (i32 k = 0; k < n; ++k) {
    double p = k == 0 ? re[0] * re[0] : 2.0 * (re[k] * re[k] + im[k] * im[k]);
    if (post == kPostPower) {
      re[k] = p;
    } else if (post == kPostMagnitude) {
      re[k] = k == 0 ? fabs(re[0]) : sqrt(p);
    } else {
      double phase = k == 0 ? atan2(0.0, re[0]) : atan2(im[k], re[k]);
      re[k] = k == 0 ? fabs(re[0]) : sqrt(p);
      im[k] = phase;
    }
  }
}

void SpectralJob::ConvertOutputs() {
  NarrowInPlace(re, outputCount, out1Type);
  if (out2) {
    if (post == kPostPolar) {
      double scale = out2Type == PARAM_I16_PIPE ? 65535.0 / (2 * kPi)
                     : out2Type == PARAM_I32_PIPE ? 4294967295.0 / (2 * kPi) : 1.0;
      if (scale != 1.0) {
        for (i32 k = 0; k < outputCount; ++k) im[k] *= scale;
      }
    }
    NarrowInPlace(im, outputCount, out2Type);
  }
}

void SpectralJob::Write() {
  pbuf_put_set_cnt(out1Buffer, outputCount);
  if (out2Buffer) pbuf_put_set_cnt(out2Buffer, outputCount);
}

void SpectralJob::Run() {
  for (;;) {
    Read();
    ConvertAndWindow();
    engine->Transform(re, im);
    PostProcess();
    ConvertOutputs();
    Write();
  }
}
