// TFUNCTION1 and TFUNCTION2: magnitude in decibels and phase of a transfer function, value by
// value, written in place over the first two inputs.
#include "spectral_commands.h"
#include "spectral_job.h"

namespace {

struct TransferOptions {
  double scale, lim1, lim2;
};

double ReadOption(void* value, u32 type) {
  switch (type) {
    case PARAM_I16_CONST: case PARAM_I16_VAR: return *static_cast<i16*>(value);
    case PARAM_I32_CONST: case PARAM_I32_VAR: return *static_cast<i32*>(value);
    case PARAM_F32_CONST: case PARAM_F32_VAR: return *static_cast<float*>(value);
    default: return *static_cast<double*>(value);
  }
}

double Load(const void* area, int at, u32 type) {
  switch (type) {
    case PARAM_I16_PIPE: return static_cast<const i16*>(area)[at];
    case PARAM_I32_PIPE: return static_cast<const i32*>(area)[at];
    case PARAM_F32_PIPE: return static_cast<const float*>(area)[at];
    default: return static_cast<const double*>(area)[at];
  }
}

void Store(void* area, int at, double v, u32 type) {
  switch (type) {
    case PARAM_I16_PIPE: static_cast<i16*>(area)[at] = ClampToI16(v); break;
    case PARAM_I32_PIPE: static_cast<i32*>(area)[at] = ClampToI32(v); break;
    case PARAM_F32_PIPE: static_cast<float*>(area)[at] = static_cast<float>(v); break;
    default: static_cast<double*>(area)[at] = v; break;
  }
}

// Shared by both commands: pipes is the number of pipe parameters (6 or 5); the options
// follow them. Returns false after reporting a refused parameter.
bool ReadOptions(void* context, void** p, int count, int pipes, u32 type, TransferOptions& o) {
  o.scale = o.lim1 = o.lim2 = 0.0;
  for (int i = 2; i <= pipes; ++i) {
    const int pair[2] = {1, i};
    if (!CheckSameParamType(context, pair)) return false;
  }
  for (int i = pipes + 1; i <= count; ++i) {
    if (!CheckScalarForPipe(type, param_type(context, i), i)) return false;
  }
  const int options = count - pipes;
  if (options == 1 || options == 3) o.scale = ReadOption(p[pipes + 1], param_type(context, pipes + 1));
  if (options >= 2) {
    o.lim1 = ReadOption(p[count - 1], param_type(context, count - 1));
    o.lim2 = ReadOption(p[count], param_type(context, count));
  }
  return true;
}

// in1 and in2 land in the buffers of the two outputs; the others are read block for block
// with exactly as many values as the first input delivered.
[[noreturn]] void RunTransfer(void** p, const int inputs[4], int ninputs, const int outputs[2], u32 type,
                              const TransferOptions& o, bool crossOverAuto) {
  PipeCursor in[4], out[2];
  for (PipeCursor& c : in) c.Clear();
  for (PipeCursor& c : out) c.Clear();
  const int pair1[2] = {inputs[0], outputs[0]};
  const int pair2[2] = {inputs[1], outputs[1]};
  OpenInPlacePair(p, pair1, in[0], out[0], kElementBlock);
  OpenInPlacePair(p, pair2, in[1], out[1], kElementBlock);
  for (int i = 2; i < ninputs; ++i) in[i].OpenRead(p[inputs[i]], kElementBlock);
  const double phaseScale = type == PARAM_I16_PIPE ? 32767.0 / kPi : type == PARAM_I32_PIPE ? 2147483647.0 / kPi : 1.0;
  for (;;) {
    const int n = in[0].Fill();
    for (int i = 1; i < ninputs; ++i) {
      pbuf_set_min_cnt(in[i].buffer, n);
      pbuf_set_max_cnt(in[i].buffer, n);
      in[i].Fill();
    }
    for (int k = 0; k < n; ++k) {
      double mag, phase, a, b;
      if (!crossOverAuto) {
        const double r1 = Load(in[0].current, k, type), i1 = Load(in[1].current, k, type);
        const double r2 = Load(in[2].current, k, type), i2 = Load(in[3].current, k, type);
        a = sqrt(r1 * r1 + i1 * i1);
        b = sqrt(r2 * r2 + i2 * i2);
        mag = 20.0 * log10(b / a);
        phase = atan2(i2 * r1 - r2 * i1, i2 * i1 + r2 * r1);
      } else {
        const double auto1 = Load(in[0].current, k, type);
        const double r2 = Load(in[1].current, k, type), i2 = Load(in[2].current, k, type);
        const double cross = sqrt(r2 * r2 + i2 * i2);
        a = sqrt(auto1);
        b = cross / a;
        mag = 20.0 * log10(cross / auto1);
        phase = atan2(i2, r2);
      }
      if (a < o.lim1 || b < o.lim2) mag = phase = 0.0;
      if (o.scale > 0.0) mag *= o.scale;
      Store(out[0].current, k, mag, type);
      Store(out[1].current, k, phase * phaseScale, type);
    }
    out[0].count = n;
    out[0].Flush();
    out[1].count = n;
    out[1].Flush();
  }
}

}  // namespace

int ZAVLAPI TFUNCTION1_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 6, 9, PARAM_ANY_PIPE, PARAM_ANY_PIPE, PARAM_ANY_PIPE, PARAM_ANY_PIPE,
                           PARAM_ANY_PIPE, PARAM_ANY_PIPE, PARAM_ANY_SCALAR, PARAM_ANY_SCALAR, PARAM_ANY_SCALAR, 0);
  const u32 type = param_type(context, 1);
  TransferOptions o;
  if (!ReadOptions(context, p, count, 6, type, o)) return 0;
  static const int inputs[4] = {1, 2, 3, 4};
  static const int outputs[2] = {5, 6};
  RunTransfer(p, inputs, 4, outputs, type, o, false);
}

int ZAVLAPI TFUNCTION2_Entry(void* context) {
  const u32 pipes = PARAM_I32_PIPE | PARAM_F32_PIPE | PARAM_F64_PIPE;
  int count = 0;
  void** p = param_process(context, &count, 5, 8, pipes, pipes, pipes, pipes, pipes, PARAM_ANY_SCALAR,
                           PARAM_ANY_SCALAR, PARAM_ANY_SCALAR, 0);
  const u32 type = param_type(context, 1);
  TransferOptions o;
  if (!ReadOptions(context, p, count, 5, type, o)) return 0;
  static const int inputs[3] = {1, 2, 3};
  static const int outputs[2] = {4, 5};
  RunTransfer(p, inputs, 3, outputs, type, o, true);
}
