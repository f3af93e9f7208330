// The ZAVL 2000 data commands: averages, merging and separating, copying, compressing,
// expanding, counting and skipping.
#include "block_statistics.h"
#include "param_values.h"
#include "pipe_packing.h"
#include "trigger_commands.h"
#include "zavlcmds_commands.h"

namespace {

constexpr int kMaxBlock = 16384;
constexpr int kMaxPipes = 64;
// A run of 16-bit values summed in 32 bits lies within one block, so it cannot overflow.
static_assert(kMaxBlock <= 0x10000);

int BlockSize() {
  int b = sys_get_info(17);
  return b < 1 ? 1 : b > kMaxBlock ? kMaxBlock : b;
}

u32 SizeOf(u32 type) { return type == PARAM_I16_PIPE ? 2 : type == PARAM_F64_PIPE ? 8 : 4; }

bool IsIntegerConst(u32 t) { return t == PARAM_I16_CONST || t == PARAM_I32_CONST; }

// One value of a pipe of any element type, read whole.
struct Value {
  union {
    i16 s;
    i32 i;
    float f;
    double d;
  };
};

// The average of n integers: nearest, halves toward plus infinity.
i64 Nearest(i64 sum, i64 n) { return NearestAverage(sum, n); }

// The average of n values: integers to the nearest, halves toward plus infinity; floats
// from their long double total. Sums that fit 32 bits divide in 32 bits, which the board CPU
// does in one instruction rather than a call.
i64 IntegerAverage(i64 sum, i32 n) {
  if (sum < -0x7FFFFFFFll || sum > 0x7FFFFFFFll) return Nearest(sum, n);
  const i32 s = static_cast<i32>(sum);
  i32 q = s / n, r = s % n;
  if (r > 0 && r >= n - n / 2) ++q;
  if (r < 0 && r < -(n / 2)) --q;
  return q;
}

template <typename T>
void StoreAverage(T* to, i64 sum, long double fsum, i32 n) {
  if constexpr (static_cast<T>(0.5) == 0) {
    *to = static_cast<T>(IntegerAverage(sum, n));
  } else {
    *to = static_cast<T>(fsum / n);
  }
}

// AVERAGE on blocks through pipe buffers. Values are read whole, in their own type, and the
// totals stay in registers: on the board CPU every store costs far more than the arithmetic.
// An average may span input blocks: each run of it is summed where it lies, integers exactly
// (16-bit values in 32-bit parts, one per run), floats one by one into the long
// double total.
template <typename T>
[[noreturn]] void AverageBlocks(PipeCursor& in, PipeCursor& out, i32 n, int block) {
  const T* x = nullptr;
  int left = 0;
  for (;;) {
    i64 sum = 0;
    long double fsum = 0;
    for (i32 k = 0; k < n;) {
      if (left <= 0) {
        left = in.FlushThenFill(out);
        x = static_cast<const T*>(in.current);
        continue;
      }
      const int run = n - k < left ? n - k : left;
      const T* end = x + run;
      if constexpr (sizeof(T) == 2) {
        i32 part = 0;
        do part += *x++; while (x != end);
        sum += part;
      } else if constexpr (static_cast<T>(0.5) == 0) {
        do sum += *x++; while (x != end);
      } else {
        do fsum += *x++; while (x != end);
      }
      left -= run;
      k += run;
    }
    StoreAverage(static_cast<T*>(out.current) + out.count, sum, fsum, n);
    if (++out.count == block) out.Flush();
    // The averages of one input block leave together.
    if (left == 0 && out.count) out.Flush();
  }
}

}  // namespace

// AVERAGE: one average per block of bsize values.
int ZAVLAPI AVERAGE_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 3, 3, PARAM_ANY_PIPE, PARAM_INT_CONST, PARAM_ANY_PIPE, 0);
  i32 n = IntegerParam(context, p, 2);
  if (n <= 0) return param_error_msg(PARAM_ERR_VALUE, 2), 0;
  u32 type = param_type(context, 1);
  if (param_type(context, 3) != type) return param_error_msg(PARAM_ERR_TYPE_MISMATCH, 3), 0;
  // Value by value, or block by block through pipe buffers when the block-buffer switch is on.
  if (sys_get_info(30) != 0) {
    const int block = BlockSize();
    PipeCursor in, out;
    in.Clear();
    out.Clear();
    in.OpenRead(p[1], block);
    out.OpenWrite(p[3], block);
    switch (type) {
      case PARAM_I16_PIPE: AverageBlocks<i16>(in, out, n, block);
      case PARAM_I32_PIPE: AverageBlocks<i32>(in, out, n, block);
      case PARAM_F32_PIPE: AverageBlocks<float>(in, out, n, block);
      default: AverageBlocks<double>(in, out, n, block);
    }
  }
  pipe_open(p[1], 0);
  pipe_open(p[3], 1);
  for (;;) {
    i64 sum = 0;
    long double fsum = 0;
    Value v;
    for (i32 k = 0; k < n; ++k) {
      pipe_value_get(p[1], &v);
      switch (type) {
        case PARAM_I16_PIPE: sum += v.s; break;
        case PARAM_I32_PIPE: sum += v.i; break;
        case PARAM_F32_PIPE: fsum += v.f; break;
        default: fsum += v.d; break;
      }
    }
    switch (type) {
      case PARAM_I16_PIPE: StoreAverage(&v.s, sum, fsum, n); break;
      case PARAM_I32_PIPE: StoreAverage(&v.i, sum, fsum, n); break;
      case PARAM_F32_PIPE: StoreAverage(&v.f, sum, fsum, n); break;
      default: StoreAverage(&v.d, sum, fsum, n); break;
    }
    pipe_value_put(p[3], &v);
  }
}

// BAVERAGE: reps consecutive blocks averaged element by element; integer sums are 64-bit.
int ZAVLAPI BAVERAGE_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 4, 4, PARAM_ANY_PIPE, PARAM_INT_CONST, PARAM_INT_CONST, PARAM_ANY_PIPE, 0);
  i32 size = IntegerParam(context, p, 2), reps = IntegerParam(context, p, 3);
  if (size < 1 || size > 8192) return param_error_msg(PARAM_ERR_VALUE, 2), 0;
  if (reps < 2) return param_error_msg(PARAM_ERR_VALUE, 3), 0;
  u32 type = param_type(context, 1);
  if (param_type(context, 4) != type) return param_error_msg(PARAM_ERR_TYPE_MISMATCH, 4), 0;
  bool integer = type == PARAM_I16_PIPE || type == PARAM_I32_PIPE;
  i64* sums = static_cast<i64*>(ralloc(sizeof(i64) * static_cast<u32>(size)));
  long double* fsums = static_cast<long double*>(ralloc(sizeof(long double) * static_cast<u32>(size)));
  PipeCursor in, out;
  in.Clear();
  out.Clear();
  // Small blocks are read 256 values at a time, middling ones up to 580, larger ones whole.
  if (size <= 16) {
    in.OpenRead(p[1], 256);
  } else if (size <= 128) {
    in.OpenRead(p[1], 580);
  } else {
    in.OpenRead(p[1], size);
    pbuf_set_min_cnt(in.buffer, size);
  }
  u8* area = static_cast<u8*>(out.OpenWrite(p[4], size));
  const u32 bytes = SizeOf(type);
  i32 at = 0, rep = 0;
  for (;;) {
    int n = in.Fill();
    const u8* x = static_cast<const u8*>(in.current);
    for (int k = 0; k < n; ++k, x += bytes) {
      // Read whole in its own type: a byte-wise copy costs a store per byte on the board CPU.
      i64 iv = 0;
      long double fv = 0;
      switch (type) {
        case PARAM_I16_PIPE: iv = *reinterpret_cast<const i16*>(x); break;
        case PARAM_I32_PIPE: iv = *reinterpret_cast<const i32*>(x); break;
        case PARAM_F32_PIPE: fv = *reinterpret_cast<const float*>(x); break;
        default: fv = *reinterpret_cast<const double*>(x); break;
      }
      if (rep == 0) {
        sums[at] = iv;
        fsums[at] = fv;
      } else {
        sums[at] += iv;
        fsums[at] += fv;
      }
      if (++at < size) continue;
      at = 0;
      if (++rep < reps) continue;
      rep = 0;
      area = static_cast<u8*>(out.current);
      for (i32 e = 0; e < size; ++e) {
        u8* o = area + e * bytes;
        if (integer) {
          i64 q = Nearest(sums[e], reps);
          if (type == PARAM_I16_PIPE) *reinterpret_cast<i16*>(o) = static_cast<i16>(q);
          else *reinterpret_cast<i32*>(o) = static_cast<i32>(q);
        } else if (type == PARAM_F32_PIPE) {
          *reinterpret_cast<float*>(o) = static_cast<float>(fsums[e] / reps);
        } else {
          *reinterpret_cast<double*>(o) = static_cast<double>(fsums[e] / reps);
        }
      }
      out.count = size;
      out.Flush();
    }
  }
}

// BMERGE: blocks of blocksize values from each source in turn; one source passes as it comes.
int ZAVLAPI BMERGE_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 3, kMaxPipes + 2, PARAM_ANY_PIPE, PARAM_GROUP_BEGIN,
                           PARAM_ANY_PIPE | PARAM_ANY_SCALAR, PARAM_GROUP_END, 0);
  u32 destType = param_type(context, count);
  if (!(destType & PARAM_ANY_PIPE)) return param_error_msg(PARAM_ERR_TYPE, count), 0;
  int sizeAt = count - 1;
  for (int i = 1; i < sizeAt; ++i)
    if (param_type(context, i) != destType) return param_error_msg(PARAM_ERR_TYPE_MISMATCH, i), 0;
  if (!IsIntegerConst(param_type(context, sizeAt))) return param_error_msg(PARAM_ERR_TYPE, sizeAt), 0;
  u32 size = static_cast<u32>(IntegerParam(context, p, sizeAt));
  if (size == 0 || size > 8192) return param_error_msg(PARAM_ERR_VALUE, sizeAt), 0;
  int sources = sizeAt - 1;
  int most = sources == 1 ? 2048 : static_cast<int>(size);
  PipeCursor out;
  out.Clear();
  void* area = out.OpenWrite(p[count], most);
  void** buffers = static_cast<void**>(ralloc(sizeof(void*) * static_cast<u32>(sources)));
  for (int i = 0; i < sources; ++i) {
    pipe_open(p[i + 1], 0);
    buffers[i] = pbuf_open(p[i + 1], 0);
    pbuf_set_data_ptr(buffers[i], area);  // every block passes through the one buffer
    pbuf_set_min_cnt(buffers[i], sources == 1 ? 1 : most);
    pbuf_set_max_cnt(buffers[i], most);
  }
  for (;;) {
    for (int i = 0; i < sources; ++i) {
      task_switch();
      int n = pbuf_get(buffers[i]);
      pbuf_put_set_cnt(out.buffer, n);
    }
  }
}

// COMPRESS: records of the channels whose value moved by their threshold since the last one.
int ZAVLAPI COMPRESS_Entry(void* context) {
  const u32 threshold = PARAM_I16_CONST | PARAM_I16_VAR;
  int count = 0;
  void** p = param_process(context, &count, 4, 1027, PARAM_I16_PIPE, PARAM_I16_CONST, PARAM_GROUP_BEGIN,
                           threshold | PARAM_I16_VECTOR | PARAM_ANY_PIPE, PARAM_GROUP_END, 0);
  i32 nchan = *static_cast<i16*>(p[2]);
  if (nchan < 1 || nchan > 1024) return param_error_msg(PARAM_ERR_RANGE, 2), 0;
  const i16* limits;
  i16* own = nullptr;
  if (param_type(context, 3) == PARAM_I16_VECTOR) {
    if (vector_length(p[3]) != nchan) return param_error_msg(PARAM_ERR_LENGTH, 3), 0;
    if (count > 4) return param_error_msg(PARAM_ERR_EXTRA, 5), 0;
    limits = static_cast<const i16*>(vector_start(p[3]));
  } else {
    int given = count - 3;
    for (int i = 3; i < count; ++i)
      if (!(param_type(context, i) & threshold)) return param_error_msg(PARAM_ERR_TYPE, i), 0;
    if (given > nchan) return param_error_msg(PARAM_ERR_EXTRA, nchan + 4), 0;
    if (given < nchan) return param_error_msg(PARAM_ERR_MISSING, count), 0;
    limits = nullptr;
  }
  if (param_type(context, count) != PARAM_I16_PIPE) return param_error_msg(PARAM_ERR_TYPE, count), 0;
  own = static_cast<i16*>(ralloc(sizeof(i16) * static_cast<u32>(2 * nchan)));
  i16* reference = own;
  i16* values = own + nchan;
  void* src = p[1];
  pipe_open(src, 0);
  PipeCursor out;
  out.Clear();
  const int kWords = 4096;
  i16* area = static_cast<i16*>(out.OpenWrite(p[count], kWords));
  auto limit = [&](int j) -> i32 { return limits ? limits[j] : *static_cast<const i16*>(p[3 + j]); };
  auto record = [&](int j, i16 value, u32 set) {
    if (out.count + 4 > kWords) {
      out.Flush();
      area = static_cast<i16*>(out.current);
    }
    i16* r = area + out.count;
    r[0] = static_cast<i16>(j);
    r[1] = value;
    r[2] = static_cast<i16>(set & 0xFFFF);
    r[3] = static_cast<i16>(set >> 16);
    out.count += 4;
  };
  for (int j = 0; j < nchan; ++j) {
    pipe_value_get(src, &reference[j]);
    record(j, reference[j], 0);
  }
  u32 set = 0;
  for (;;) {
    int whole = pipe_num_complete(src, 0x7FFFFFFF) / nchan;
    if (whole == 0) {
      if (out.count) {
        out.Flush();
        area = static_cast<i16*>(out.current);
      }
      task_switch();
      continue;
    }
    for (int s = 0; s < whole; ++s) {
      ++set;
      for (int j = 0; j < nchan; ++j) pipe_value_get(src, &values[j]);
      for (int j = 0; j < nchan; ++j) {
        i32 d = values[j] - reference[j];
        if ((d < 0 ? -d : d) >= limit(j)) {
          record(j, values[j], set);
          reference[j] = values[j];
        }
      }
    }
  }
}

// COPY: every block of the source to every destination, through the source's buffer.
int ZAVLAPI COPY_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 2, kMaxPipes + 1, PARAM_ANY_PIPE, PARAM_ANY_PIPE, 0);
  u32 type = param_type(context, 1);
  for (int i = 2; i <= count; ++i)
    if (param_type(context, i) != type) return param_error_msg(PARAM_ERR_TYPE_MISMATCH, i), 0;
  int block = BlockSize();
  PipeCursor in;
  in.Clear();
  in.OpenRead(p[1], block);
  void* area = pbuf_get_data_ptr(in.buffer);
  int dests = count - 1;
  void** buffers = static_cast<void**>(ralloc(sizeof(void*) * static_cast<u32>(dests)));
  for (int i = 0; i < dests; ++i) {
    pipe_open(p[i + 2], 1);
    buffers[i] = pbuf_open(p[i + 2], 0);
    pbuf_set_data_ptr(buffers[i], area);
    pbuf_set_max_cnt(buffers[i], block);
  }
  for (;;) {
    int n = in.Fill();
    for (int i = 0; i < dests; ++i) pbuf_put_set_cnt(buffers[i], n);
  }
}

// DEXPAND: each value as four words addressed to the next port of the list.
int ZAVLAPI DEXPAND_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 3, 4, PARAM_I16_PIPE, PARAM_I16_VECTOR, PARAM_I16_PIPE,
                           PARAM_I16_CONST, 0);
  int ports = vector_length(p[2]);
  const i16* port = static_cast<const i16*>(vector_start(p[2]));
  if (ports < 1) return param_error_msg(PARAM_ERR_RANGE, 2), 0;
  for (int i = 0; i < ports; ++i)
    if (static_cast<u16>(port[i]) > 63) return param_error_msg(PARAM_ERR_RANGE, 2), 0;
  bool convert = count == 4 && *static_cast<i16*>(p[4]) != 0 && sys_get_info(4) == 0;
  PipeCursor in, out;
  in.Clear();
  out.Clear();
  in.OpenRead(p[1], 256);
  out.OpenWrite(p[3], 1024);
  int next = 0;
  for (;;) {
    int n = in.FlushThenFill(out);
    const i16* x = static_cast<const i16*>(in.current);
    u16* o = static_cast<u16*>(out.current);
    for (int k = 0; k < n; ++k) {
      u16 v = static_cast<u16>(x[k]);
      if (convert) v = x[k] < 0 ? 0x8000 : static_cast<u16>(x[k] * 2 - 0x8000);
      u16 at = static_cast<u16>(port[next] << 8);
      if (++next == ports) next = 0;
      u16 high = v >> 8, low = v & 0xFF;
      o[4 * k] = static_cast<u16>(0xC000 | at | high);
      o[4 * k + 1] = static_cast<u16>(at | high);
      o[4 * k + 2] = static_cast<u16>(at | low);
      o[4 * k + 3] = static_cast<u16>(0x8000 | at | low);
    }
    out.count = 4 * n;
  }
}

// MERGE: one element of each source in turn, converted to the destination's type.
int ZAVLAPI MERGE_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 2, kMaxPipes + 1, PARAM_ANY_PIPE, PARAM_ANY_PIPE, 0);
  u32 destType = param_type(context, count);
  int sources = count - 1;
  for (int i = 1; i <= sources; ++i)
    if (MergeUnits(param_type(context, i), destType) == 0) return param_error_msg(PARAM_ERR_TYPE_MISMATCH, i), 0;
  for (int i = 1; i <= sources; ++i) pipe_open(p[i], 0);
  PipeCursor out;
  out.Clear();
  const int kMost = 1024;
  u8* area = static_cast<u8*>(out.OpenWrite(p[count], kMost));
  const u32 size = SizeOf(destType);
  for (;;) {
    for (int i = 1; i <= sources; ++i) {
      u32 type = param_type(context, i);
      Value v;
      if (pipe_num_complete(p[i], 1) == 0 && out.count) {
        out.Flush();
        area = static_cast<u8*>(out.current);
      }
      pipe_value_get(p[i], &v);
      int units = MergeUnits(type, destType);
      if (out.count + units > kMost) {
        out.Flush();
        area = static_cast<u8*>(out.current);
      }
      MergeValue(type, destType, &v, area + out.count * size);
      out.count += units;
    }
  }
}

// PCOUNT: the number of values passing, added to a tally in the tally's width.
int ZAVLAPI PCOUNT_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 2, 2, PARAM_ANY_PIPE, PARAM_I16_VAR | PARAM_I32_VAR, 0);
  bool narrow = param_type(context, 2) == PARAM_I16_VAR;
  int block = BlockSize();
  pipe_open(p[1], 0);
  for (;;) {
    task_switch();
    int n = pipe_num_complete(p[1], block);
    if (n < 1) n = 1;  // waits for it
    pipe_rem(p[1], n);
    if (narrow) *static_cast<u16*>(p[2]) = static_cast<u16>(*static_cast<u16*>(p[2]) + n);
    else *static_cast<u32*>(p[2]) += static_cast<u32>(n);
  }
}

// PVALUE: the last value of each block into a variable of the pipe's type.
int ZAVLAPI PVALUE_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 2, 2, PARAM_ANY_PIPE,
                           PARAM_I16_VAR | PARAM_I32_VAR | PARAM_F32_VAR | PARAM_F64_VAR, 0);
  u32 type = param_type(context, 1), var = param_type(context, 2);
  bool fits = (type == PARAM_I16_PIPE && var == PARAM_I16_VAR) || (type == PARAM_I32_PIPE && var == PARAM_I32_VAR) ||
              (type == PARAM_F32_PIPE && var == PARAM_F32_VAR) || (type == PARAM_F64_PIPE && var == PARAM_F64_VAR);
  if (!fits) return param_error_msg(PARAM_ERR_TYPE_MISMATCH, 2), 0;
  const u32 size = SizeOf(type);
  PipeCursor in;
  in.Clear();
  in.OpenRead(p[1], BlockSize());
  for (;;) {
    int n = in.Fill();
    const u32* last = reinterpret_cast<const u32*>(static_cast<const u8*>(in.current) + (n - 1) * size);
    u32* to = static_cast<u32*>(p[2]);
    if (size == 2) *static_cast<u16*>(p[2]) = *reinterpret_cast<const u16*>(last);
    else for (u32 w = 0; w < size / 4; ++w) to[w] = last[w];  // a double as its two halves
  }
}

namespace {

// QDCOUNT block by block: one count per input value. An int16 destination takes the counts
// in the input's own buffer; an int32 one has a buffer of its own.
[[noreturn]] void QdcountBlocks(void** p, int destAt, bool wide, i32 total, bool relative) {
  const int block = BlockSize();
  PipeCursor in, out;
  in.Clear();
  out.Clear();
  if (wide) {
    in.OpenRead(p[1], block);
    out.OpenWrite(p[destAt], block);
  } else {
    const int pair[2] = {1, destAt};
    OpenInPlacePair(p, pair, in, out, block);
  }
  // In relative mode the first input only sets the start; its count is the initial value.
  bool first = relative;
  i16 previous = 0;
  for (;;) {
    const int n = in.Fill();
    const i16* x = static_cast<const i16*>(in.current);
    i32* wideOut = static_cast<i32*>(out.current);
    i16* narrowOut = static_cast<i16*>(out.current);
    for (int k = 0; k < n; ++k) {
      const i16 v = x[k];
      if (first) first = false;
      else total = static_cast<i32>(static_cast<u32>(total) + static_cast<u32>(static_cast<i32>(static_cast<i16>(v - previous))));
      previous = v;
      if (wide) wideOut[k] = total;
      else narrowOut[k] = static_cast<i16>(total);
    }
    out.count = n;
    out.Flush();
  }
}

// SKIP block by block: the values taken move to the front of the buffer they came in, which
// is also the destination's, and leave together.
template <typename T>
[[noreturn]] void SkipBlocks(PipeCursor& in, PipeCursor& out, i32 preskip, i32 take, i32 skip) {
  const i64 cycle = static_cast<i64>(take) + skip;
  i64 at = 0;  // position within take + skip, after the preskip
  for (;;) {
    const int n = in.Fill();
    T* x = static_cast<T*>(in.current);
    int k = 0, kept = 0;
    while (k < n) {
      const int left = n - k;
      if (preskip > 0) {
        const int m = preskip < left ? preskip : left;
        preskip -= m;
        k += m;
        continue;
      }
      if (take == 0) break;
      if (at < take) {
        const int m = take - at < left ? static_cast<int>(take - at) : left;
        for (int e = 0; e < m; ++e) x[kept + e] = x[k + e];  // never ahead of the reading
        kept += m;
        k += m;
        at += m;
      } else {
        const int m = cycle - at < left ? static_cast<int>(cycle - at) : left;
        k += m;
        at += m;
      }
      if (at == cycle) at = 0;
    }
    out.count = kept;
    out.Flush();
  }
}

}  // namespace

// QDCOUNT: a 32-bit count moved by the 16-bit difference of successive inputs.
int ZAVLAPI QDCOUNT_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 2, 5, PARAM_I16_PIPE, PARAM_ANY_PIPE | PARAM_INT_CONST | PARAM_STRING, 0);
  i32 total = 0;
  bool relative = true;
  int at = 2;
  if (at < count && IsIntegerConst(param_type(context, at))) total = IntegerParam(context, p, at++);
  if (at < count && param_type(context, at) == PARAM_STRING) {
    auto is = [&](const char* word) { return TextEquals(p[at], word); };
    if (is("ABSOLUTE") || is("ABS")) relative = false;
    else if (!(is("RELATIVE") || is("REL"))) return param_error_msg(PARAM_ERR_KEYWORD, at), 0;
    ++at;
  }
  if (at > count) return param_error_msg(PARAM_ERR_MISSING, at), 0;
  u32 destType = param_type(context, at);
  if (destType != PARAM_I16_PIPE && destType != PARAM_I32_PIPE) return param_error_msg(PARAM_ERR_TYPE, at), 0;
  if (at < count) return param_error_msg(PARAM_ERR_EXTRA, at + 1), 0;
  void* src = p[1];
  void* dest = p[at];
  if (sys_get_info(30) != 0) QdcountBlocks(p, at, destType == PARAM_I32_PIPE, total, relative);
  pipe_open(src, 0);
  pipe_open(dest, 1);
  auto put = [&]() {
    if (destType == PARAM_I32_PIPE) {
      pipe_value_put(dest, &total);
    } else {
      i16 narrow = static_cast<i16>(total);
      pipe_value_put(dest, &narrow);
    }
  };
  i16 previous = 0;
  if (relative) {
    pipe_value_get(src, &previous);
    put();
  }
  for (;;) {
    i16 x;
    pipe_value_get(src, &x);
    total += static_cast<i16>(x - previous);
    previous = x;
    put();
  }
}

// SEPARATE: the source dealt out to the destinations in turn, each in its own type.
int ZAVLAPI SEPARATE_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 2, kMaxPipes + 1, PARAM_ANY_PIPE, PARAM_ANY_PIPE, 0);
  UnitRouter* router = static_cast<UnitRouter*>(ralloc(sizeof(UnitRouter)));
  u32 types[kMaxPipes];
  int dests = count - 1;
  for (int i = 0; i < dests; ++i) types[i] = param_type(context, i + 2);
  i32 refused = 0;
  if (!router->Setup(param_type(context, 1), types, dests, false, &refused))
    return param_error_msg(PARAM_ERR_TYPE_MISMATCH, refused + 2), 0;
  pipe_open(p[1], 0);
  for (int i = 0; i < dests; ++i) pipe_open(p[i + 2], 1);
  for (;;) {
    Value unit, out;
    pipe_value_get(p[1], &unit);
    i32 to = router->Feed(&unit, &out);
    if (to >= 0) pipe_value_put(p[to + 2], &out);
  }
}

// SKIP: preskip values dropped, then take passed and skip dropped, again and again.
int ZAVLAPI SKIP_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 5, 5, PARAM_ANY_PIPE, PARAM_INT_CONST, PARAM_INT_CONST,
                           PARAM_INT_CONST, PARAM_ANY_PIPE, 0);
  i32 counts[3];
  for (int i = 0; i < 3; ++i) {
    counts[i] = IntegerParam(context, p, i + 2);
    if (counts[i] < 0) return param_error_msg(PARAM_ERR_VALUE, i + 2), 0;
  }
  const u32 type = param_type(context, 1);
  if (param_type(context, 5) != type) return param_error_msg(PARAM_ERR_TYPE_MISMATCH, 5), 0;
  if (sys_get_info(30) != 0) {
    PipeCursor in, out;
    in.Clear();
    out.Clear();
    static const int pair[2] = {1, 5};
    OpenInPlacePair(p, pair, in, out, BlockSize());
    switch (SizeOf(type)) {
      case 2: SkipBlocks<u16>(in, out, counts[0], counts[1], counts[2]);
      case 4: SkipBlocks<u32>(in, out, counts[0], counts[1], counts[2]);
      default: SkipBlocks<u64>(in, out, counts[0], counts[1], counts[2]);
    }
  }
  pipe_open(p[1], 0);
  pipe_open(p[5], 1);
  if (counts[0]) pipe_rem(p[1], counts[0]);
  for (;;) {
    Value v;
    for (i32 i = 0; i < counts[1]; ++i) {
      pipe_value_get(p[1], &v);
      pipe_value_put(p[5], &v);
    }
    if (counts[1] == 0) {
      pipe_rem(p[1], 1);  // nothing passes: the input is drained
      continue;
    }
    if (counts[2]) pipe_rem(p[1], counts[2]);
  }
}

int ZAVLAPI OlderTAND_Entry(void* context) { return RunTand(context, TriggerRules::Zavl2000); }
int ZAVLAPI OlderTOR_Entry(void* context) { return RunTor(context, TriggerRules::Zavl2000); }
