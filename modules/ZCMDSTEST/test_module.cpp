// A small module of test commands built like ZCMDS3: it drives the shared parameter
// checks, pipe cursors, in-place pairs and per-type loops through the board OS.
#include "command_support.h"
#include "command_table.h"
#include "kernels.h"
#include "zavl3.h"

namespace {

// TADD ( in pipe src , in storage scalar offset , out typeof(src) dest ): element-wise,
// in place, the offset read again for every block.
int ZAVLAPI TADD_Entry(void* context) {
  PipeCursor in, out;
  in.Clear();
  out.Clear();
  int count = 0;
  void** p = param_process(context, &count, 3, 3, PARAM_ANY_PIPE, PARAM_ANY_SCALAR, PARAM_ANY_PIPE, 0);
  static const int pair[2] = {1, 3};
  if (!CheckSameParamType(context, pair)) return 0;
  u32 type = param_type(context, 1);
  if (!CheckScalarForPipe(type, param_type(context, 2), 2)) return 0;
  OpenInPlacePair(p, pair, in, out, kElementBlock);
  const bool offsetIs16 = param_type(context, 2) & (PARAM_I16_CONST | PARAM_I16_VAR);
  switch (type) {
    case PARAM_I16_PIPE:
      for (;;) {
        int n = in.Fill();
        short* v = static_cast<short*>(in.current);
        int offset = *static_cast<short*>(p[2]);
        for (int i = 0; i < n; ++i) v[i] = AddSaturated16(v[i], offset);
        out.count = n;
        out.Flush();
      }
    case PARAM_I32_PIPE:
      for (;;) {
        int n = in.Fill();
        int* v = static_cast<int*>(in.current);
        int offset = offsetIs16 ? *static_cast<short*>(p[2]) : *static_cast<int*>(p[2]);
        for (int i = 0; i < n; ++i) v[i] += offset;
        out.count = n;
        out.Flush();
      }
    case PARAM_F32_PIPE:
      for (;;) {
        int n = in.Fill();
        float* v = static_cast<float*>(in.current);
        float offset = *static_cast<float*>(p[2]);
        for (int i = 0; i < n; ++i) v[i] += offset;
        out.count = n;
        out.Flush();
      }
    case PARAM_F64_PIPE:
      for (;;) {
        int n = in.Fill();
        double* v = static_cast<double*>(in.current);
        ScaleOffset(v, n, 1.0, *static_cast<double*>(p[2]));
        out.count = n;
        out.Flush();
      }
    default:
      in.Release();
      out.Release();
      return 0;
  }
}

// TVMUL ( in pipe src , const vector coeff , out typeof(src) dest ): multiplies each block's
// values by the vector, cyclically; separate buffers of the system block size.
int ZAVLAPI TVMUL_Entry(void* context) {
  PipeCursor in, out;
  in.Clear();
  out.Clear();
  int count = 0;
  void** p = param_process(context, &count, 3, 3, PARAM_I16_PIPE | PARAM_I32_PIPE,
                           PARAM_I16_VECTOR | PARAM_I32_VECTOR, PARAM_I16_PIPE | PARAM_I32_PIPE, 0);
  static const int pair[2] = {1, 3};
  if (!CheckSameParamType(context, pair)) return 0;
  u32 type = param_type(context, 1);
  if (!CheckVectorForPipe(type, vector_type(p[2]), 2)) return 0;
  int length = vector_length(p[2]);
  if (length <= 0) {
    param_error_msg(PARAM_ERR_LENGTH, 2);
    return 0;
  }
  int block = sys_get_info(17);
  in.OpenRead(p[1], block);
  out.OpenWrite(p[3], block);
  int k = 0;
  switch (type) {
    case PARAM_I16_PIPE: {
      const short* coeff = static_cast<const short*>(vector_start(p[2]));
      for (;;) {
        int n = in.FlushThenFill(out);
        const short* src = static_cast<const short*>(in.current);
        short* dest = static_cast<short*>(out.current);
        for (int i = 0; i < n; ++i, k = (k + 1) % length) dest[i] = static_cast<short>(src[i] * coeff[k]);
        out.count = n;
      }
    }
    case PARAM_I32_PIPE: {
      const int* coeff = static_cast<const int*>(vector_start(p[2]));
      for (;;) {
        int n = in.FlushThenFill(out);
        const int* src = static_cast<const int*>(in.current);
        int* dest = static_cast<int*>(out.current);
        for (int i = 0; i < n; ++i, k = (k + 1) % length) dest[i] = src[i] * coeff[k];
        out.count = n;
      }
    }
    default:
      return 0;
  }
}

// TDIV ( in pipe int32 src , out pipe int32 dest ): 1000000 / value, no guard against 0.
int ZAVLAPI TDIV_Entry(void* context) {
  PipeCursor in, out;
  in.Clear();
  out.Clear();
  int count = 0;
  void** p = param_process(context, &count, 2, 2, PARAM_I32_PIPE, PARAM_I32_PIPE, 0);
  static const int pair[2] = {1, 2};
  OpenInPlacePair(p, pair, in, out, kElementBlock);
  for (;;) {
    int n = in.Fill();
    volatile int* v = static_cast<int*>(in.current);
    for (int i = 0; i < n; ++i) v[i] = 1000000 / v[i];
    out.count = n;
    out.Flush();
  }
}

// TPRINT ( const storage (float|double) x , [ in pipe ... ]* ): prints formatted values and
// results of the C math services, then ends.
int ZAVLAPI TPRINT_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 1, 40, PARAM_F32_CONST | PARAM_F64_CONST, PARAM_GROUP_BEGIN,
                           PARAM_ANY_PIPE, PARAM_GROUP_END, 0);
  double x = param_type(context, 1) == PARAM_F64_CONST ? *static_cast<double*>(p[1]) : *static_cast<float*>(p[1]);
  printf("*** Info: x=%.3f sqrt=%.6f pow=%g atan2=%.4f pipes=%d %s %5d|%-4x|\r\n", x, sqrt(x), pow(x, 3.0),
         atan2(1.0, x), count - 1, "ok", 42, 255);
  int a = 0;
  double b = 0;
  char word[16];
  int got = sscanf("17 2.5 hello", "%d %lf %15s", &a, &b, word);
  printf("*** Info: scanned %d: %d %.2f %s isqrt=%u\r\n", got, a, b, word, isqrt(1000001));
  return 7;
}

// TTRIG ( in trigger src , out trigger dest , const int32 shift ): moves every event on,
// shifted, taking a second waiting event without blocking.
int ZAVLAPI TTRIG_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 3, 3, PARAM_TRIGGER, PARAM_TRIGGER, PARAM_I32_CONST, 0);
  int shift = *static_cast<int*>(p[3]);
  trigger_open(p[1], 0);
  trigger_open(p[2], 1);
  for (;;) {
    trigger_wait(p[1], 0, 0, 0);
    int position = trigger_get(p[1]);
    trigger_put(p[2], position + shift);
    int flag = 0;
    int next = trigger_get_immediate(p[1], &flag);
    if (flag) trigger_put(p[2], next + shift);
    trigger_set_status(p[2], position + shift);
  }
}

// TPACE ( const int32 period , out pipe int32 dest ): writes the tick counter, then pauses.
int ZAVLAPI TPACE_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 2, 2, PARAM_I32_CONST, PARAM_I32_PIPE, 0);
  u32 period = *static_cast<u32*>(p[1]);
  pipe_open(p[2], 1);
  for (;;) {
    u64 now = u64SystemTicksGet();
    int ticks = static_cast<int>(now * period / period);  // 64-bit division comes from libgcc
    pipe_value_put(p[2], &ticks);
    task_pause(period);
  }
}

// TBAD [ const int32 code ]: writes where there is no memory, or with the code into the
// module's own code, which is mapped read-only.
int ZAVLAPI TBAD_Entry(void* context) {
  int count = 0;
  param_process(context, &count, 0, 1, PARAM_I32_CONST, 0);
  int* volatile where = count ? reinterpret_cast<int*>(&TBAD_Entry) : reinterpret_cast<int*>(0x20);
  *where = 1;
  return 0;
}

// TSMASH ( const int32 bytes ): writes that many bytes into a 16-byte local buffer, past
// which lies the frame's guard.
int ZAVLAPI TSMASH_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 1, 1, PARAM_I32_CONST, 0);
  int bytes = *static_cast<int*>(p[1]);
  char buffer[16];
  volatile char* at = buffer;
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<char>(i);
  return at[0] + at[15];
}

// TSPIN: never yields.
int ZAVLAPI TSPIN_Entry(void* context) {
  volatile int n = 0;
  for (;;) n = n + 1;
}

const char* const kSyntaxTADD = "( in pipe (int16|int32|float|double) src , in storage contentof(src) offset , out typeof(src) dest )";

}  // namespace

const CommandEntry kMainCommands[] = {
    {"TADD", TADD_Entry, &kSyntaxTADD},
    {"TVMUL", TVMUL_Entry, nullptr},
    {"TDIV", TDIV_Entry, nullptr},
    {"TPRINT", TPRINT_Entry, nullptr},
    {"TSPIN", TSPIN_Entry, nullptr},
    {"TTRIG", TTRIG_Entry, nullptr},
    {"TPACE", TPACE_Entry, nullptr},
    {"TBAD", TBAD_Entry, nullptr},
    {"TSMASH", TSMASH_Entry, nullptr},
    {nullptr, nullptr, nullptr},
};

extern "C" {

int ZAVLAPI TestModuleEntry(void*, u32, void*) { return 1; }

int ZAVLAPI ModuleCompatibilityCheck(u32 osVersion, u32 interfaceVersion, u32) {
  return osVersion <= 199 && interfaceVersion <= 104 ? 1 : 0;
}

int ZAVLAPI ModuleVersion(u32* info) {
  if (info[0] < 12) return 0;
  info[1] = 100;
  info[2] = 104;
  return 1;
}

int ZAVLAPI ModuleInstall(void* module) {
  u32 info[4] = {16, 0, 0x80000000u, 0};
  int result = 1;
  for (const CommandEntry* row = kMainCommands; row->name; ++row) {
    info[3] = reinterpret_cast<u32>(row->syntax ? *row->syntax : nullptr);
    if (!CommandInstall(module, row->name, reinterpret_cast<void*>(row->entry), info)) result = 0;
  }
  return result;
}

// The benchmark's kernel, callable directly.
void ZAVLAPI KernelScaleOffset(double* data, int count, double gain, double offset) {
  ScaleOffset(data, count, gain, offset);
}
}
