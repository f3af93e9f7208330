// AVERAGE, HIGH, LOW, RMS, STDDEV, VARIANCE, BAVERAGE and FINDMAX: blocks reduced to values.
#include "block_statistics.h"
#include "param_values.h"
#include "processing_commands.h"

namespace {

enum Statistic { kAverage, kHigh, kLow, kRms, kStddev, kVariance };

template <typename T> struct Limits;
template <> struct Limits<i16> { static i16 Min() { return -32768; } static i16 Max() { return 32767; } };
template <> struct Limits<i32> { static i32 Min() { return static_cast<i32>(0x80000000u); } static i32 Max() { return 2147483647; } };
template <> struct Limits<float> { static float Min() { return -3.4028235e38f; } static float Max() { return 3.4028235e38f; } };
template <> struct Limits<double> { static double Min() { return -1.7976931348623157e308; } static double Max() { return 1.7976931348623157e308; } };

template <typename T> constexpr bool kIsInteger = false;
template <> constexpr bool kIsInteger<i16> = true;
template <> constexpr bool kIsInteger<i32> = true;

// One block's running state; Result gives the block's value as a double or wide integer.
template <int S, typename T>
struct Reducer {
  IntegerMoments wide;
  FloatMoments moments;
  T extreme;
  i32 at;

  void Clear() {
    wide.Clear();
    moments.Clear();
    extreme = S == kHigh ? Limits<T>::Min() : Limits<T>::Max();
    at = 0;
  }
  void Add(T x, i32 index) {
    if constexpr (S == kHigh) {
      if (x > extreme) { extreme = x; at = index; }
    } else if constexpr (S == kLow) {
      if (x < extreme) { extreme = x; at = index; }
    } else if constexpr (kIsInteger<T>) {
      if constexpr (S == kAverage) wide.sum += x; else wide.Add(x);
    } else {
      if constexpr (S == kAverage) moments.sum += x;
      else if constexpr (S == kRms) moments.Add(x);
      else moments.AddCentred(x);
    }
  }
};

template <typename T, typename Out>
void Store(void* area, i32 at, const Out& v) { static_cast<T*>(area)[at] = v; }

template <int S, typename T>
void WriteResult(Reducer<S, T>& r, i32 bsize, void* area, i32 at, u32 outType) {
  if constexpr (S == kHigh || S == kLow) {
    Store<T>(area, at, r.extreme);
  } else if constexpr (kIsInteger<T>) {
    const u32 n = static_cast<u32>(bsize);
    if constexpr (S == kAverage) {
      Store<T>(area, at, static_cast<T>(RoundedAverage(r.wide.sum, bsize)));
    } else if constexpr (S == kRms) {
      const u64 v = r.wide.RootMeanSquare(n);
      Store<T>(area, at, static_cast<T>(v > static_cast<u64>(Limits<T>::Max()) ? Limits<T>::Max() : v));
    } else {
      u64 v = r.wide.Variance(n);
      if (S == kStddev) v = UnsignedSqrt64(v);
      if (outType == PARAM_I32_PIPE) Store<i32>(area, at, static_cast<i32>(v > 2147483647u ? 2147483647u : v));
      else Store<T>(area, at, static_cast<T>(v > static_cast<u64>(Limits<T>::Max()) ? Limits<T>::Max() : v));
    }
  } else {
    const double n = bsize;
    double v;
    if constexpr (S == kAverage) v = r.moments.sum / n;
    else if constexpr (S == kRms) v = sqrt(r.moments.sumSquares / n);
    else if constexpr (S == kStddev) v = sqrt(r.moments.Variance(n));
    else v = r.moments.Variance(n);
    Store<T>(area, at, static_cast<T>(v));
  }
}

template <int S, typename T>
[[noreturn]] void ReduceLoop(PipeCursor& in, PipeCursor& out, PipeCursor& loc, u32 outType, u32 locType, i32 bsize) {
  Reducer<S, T> r;
  r.Clear();
  i32 k = 0;
  for (;;) {
    const i32 n = in.Fill();
    const T* v = static_cast<const T*>(in.current);
    for (i32 i = 0; i < n; ++i) {
      r.Add(v[i], k);
      if (++k < bsize) continue;
      WriteResult<S, T>(r, bsize, out.current, out.count++, outType);
      if (loc.pipe) {
        if (locType == PARAM_I16_PIPE) static_cast<i16*>(loc.current)[loc.count++] = static_cast<i16>(r.at);
        else static_cast<i32*>(loc.current)[loc.count++] = r.at;
      }
      r.Clear();
      k = 0;
    }
    if (out.count > 0) {
      out.Flush();
      if (loc.pipe) loc.Flush();
    }
  }
}

template <int S>
int BlockStatistic(void* context) {
  const bool located = S == kHigh || S == kLow;
  int count = 0;
  void** p = param_process(context, &count, 3, located ? 4 : 3, PARAM_ANY_PIPE, PARAM_INT_CONST, PARAM_ANY_PIPE,
                           PARAM_I16_PIPE | PARAM_I32_PIPE, 0);
  const i32 bsize = IntegerParam(context, p, 2);
  if (bsize <= 0) {
    param_error_msg(PARAM_ERR_VALUE, 2);
    return 0;
  }
  const u32 type = param_type(context, 1), outType = param_type(context, 3);
  if (outType != type && !(S == kVariance && type == PARAM_I16_PIPE && outType == PARAM_I32_PIPE)) {
    param_error_msg(PARAM_ERR_TYPE_MISMATCH, 3);
    return 0;
  }
  PipeCursor in, out, loc;
  in.Clear();
  out.Clear();
  loc.Clear();
  const i32 results = kElementBlock / bsize + 8;
  in.OpenRead(p[1], kElementBlock);
  out.OpenWrite(p[3], results);
  const u32 locType = count == 4 ? param_type(context, 4) : 0;
  if (count == 4) loc.OpenWrite(p[4], results);
  switch (type) {
    case PARAM_I16_PIPE: ReduceLoop<S, i16>(in, out, loc, outType, locType, bsize);
    case PARAM_I32_PIPE: ReduceLoop<S, i32>(in, out, loc, outType, locType, bsize);
    case PARAM_F32_PIPE: ReduceLoop<S, float>(in, out, loc, outType, locType, bsize);
    case PARAM_F64_PIPE: ReduceLoop<S, double>(in, out, loc, outType, locType, bsize);
    default: return 0;
  }
}

// BAVERAGE: element j of reps consecutive blocks averaged. The sums live in one array of
// blocksize accumulators of the input's own kind (see BlockAverageSums); the input is read
// straight into the output buffer and each result overwrites a value already summed.
template <typename T, typename Sum>
[[noreturn]] void BlockAverageLoop(PipeCursor& in, PipeCursor& out, i32 blocksize, i32 reps, Sum* sums) {
  i32 j = 0, rep = 0;
  for (;;) {
    const i32 n = in.Fill();
    const T* v = static_cast<const T*>(in.current);
    for (i32 i = 0; i < n; ++i) {
      // The first block is taken as it is, the others added. A floating sum goes through
      // memory so that every step is rounded to its own precision, not the FPU's.
      if constexpr (kIsInteger<T>) {
        if (rep == 0) sums[j] = v[i]; else sums[j] += v[i];
      } else {
        volatile Sum* slot = &sums[j];
        *slot = rep == 0 ? v[i] : *slot + v[i];
      }
      if (rep == reps - 1) {
        T result;
        if constexpr (sizeof(Sum) == 4 && kIsInteger<T>) result = static_cast<T>(sums[j] / reps);  // truncates
        else if constexpr (kIsInteger<T>) result = static_cast<T>(NearestAverage(sums[j], reps));
        else result = static_cast<T>(*static_cast<volatile Sum*>(&sums[j]) / static_cast<Sum>(reps));
        static_cast<T*>(out.current)[out.count++] = result;
      }
      if (++j == blocksize) {
        j = 0;
        if (++rep == reps) rep = 0;
      }
    }
    if (out.count > 0) out.Flush();
  }
}

// reps 1: every piece leaves as it came.
[[noreturn]] void PassThroughLoop(PipeCursor& in, PipeCursor& out) {
  for (;;) {
    out.count = in.Fill();
    out.Flush();
  }
}

}  // namespace

int ZAVLAPI AVERAGE_Entry(void* context) { return BlockStatistic<kAverage>(context); }
int ZAVLAPI HIGH_Entry(void* context) { return BlockStatistic<kHigh>(context); }
int ZAVLAPI LOW_Entry(void* context) { return BlockStatistic<kLow>(context); }
int ZAVLAPI RMS_Entry(void* context) { return BlockStatistic<kRms>(context); }
int ZAVLAPI STDDEV_Entry(void* context) { return BlockStatistic<kStddev>(context); }
int ZAVLAPI VARIANCE_Entry(void* context) { return BlockStatistic<kVariance>(context); }

int ZAVLAPI BAVERAGE_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 4, 4, PARAM_ANY_PIPE, PARAM_INT_CONST, PARAM_INT_CONST, PARAM_ANY_PIPE, 0);
  const i32 blocksize = IntegerParam(context, p, 2), reps = IntegerParam(context, p, 3);
  if (blocksize <= 0) {
    param_error_msg(PARAM_ERR_VALUE, 2);
    return 0;
  }
  if (reps <= 0) {
    param_error_msg(PARAM_ERR_VALUE, 3);
    return 0;
  }
  static const int pair[2] = {1, 4};
  if (!CheckSameParamType(context, pair)) return 0;
  const u32 type = param_type(context, 1);
  // Sums: 32-bit for int16 while reps cannot overflow them, 64-bit for longer int16 runs and
  // int32, and the input's own precision for float and double.
  const bool narrowSums = type == PARAM_F32_PIPE || (type == PARAM_I16_PIPE && reps <= 32760);
  void* sums = nullptr;
  if (reps > 1) {
    sums = CheckedRalloc(static_cast<u64>(blocksize), narrowSums ? 4 : 8);
    if (!sums) {
      param_error_msg(PARAM_ERR_SIZE, 2);
      return 0;
    }
  }
  // Pieces: small blocks in buffers of 256 with the block position carried across them;
  // middling ones in pieces of up to 1160; blocks up to 4096 whole; larger ones in pieces of
  // 1024, so the output block leaves in pieces of that size.
  i32 piece = 1024;
  bool whole = false;
  if (reps == 1) piece = 580;
  else if (blocksize <= 16) piece = 256;
  else if (blocksize <= 128) piece = 1160;
  else if (blocksize <= 4096) piece = blocksize, whole = true;
  PipeCursor in, out;
  in.Clear();
  out.Clear();
  static const int inPlace[2] = {1, 4};
  OpenInPlacePair(p, inPlace, in, out, piece);
  if (whole) pbuf_set_min_cnt(in.buffer, piece);
  if (reps == 1) PassThroughLoop(in, out);
  switch (type) {
    case PARAM_I16_PIPE:
      if (narrowSums) BlockAverageLoop<i16>(in, out, blocksize, reps, static_cast<i32*>(sums));
      BlockAverageLoop<i16>(in, out, blocksize, reps, static_cast<i64*>(sums));
    case PARAM_I32_PIPE: BlockAverageLoop<i32>(in, out, blocksize, reps, static_cast<i64*>(sums));
    case PARAM_F32_PIPE: BlockAverageLoop<float>(in, out, blocksize, reps, static_cast<float*>(sums));
    case PARAM_F64_PIPE: BlockAverageLoop<double>(in, out, blocksize, reps, static_cast<double*>(sums));
    default: return 0;
  }
}

namespace {

template <typename T>
[[noreturn]] void FindMaxLoop(PipeCursor& in, PipeCursor& out, PipeCursor& index, u32 indexType, void* trigger,
                              i32 length, i32 low, i32 high, i32 region) {
  for (;;) {
    in.Fill();
    const T* v = static_cast<const T*>(in.current);
    T best = Limits<T>::Min();
    i32 at = 0;
    for (i32 i = 0; i < length; ++i) {
      const bool inside = i >= low && i <= high;
      if (inside != (region == 0)) continue;
      if (v[i] > best) {
        best = v[i];
        at = i;
      }
    }
    static_cast<T*>(out.current)[0] = best;
    out.count = 1;
    out.Flush();
    if (index.pipe) {
      if (indexType == PARAM_I16_PIPE) static_cast<i16*>(index.current)[0] = static_cast<i16>(at);
      else static_cast<i32*>(index.current)[0] = at;
      index.count = 1;
      index.Flush();
    }
    if (trigger) {
      const i32 status = trigger_get_status(trigger);
      trigger_put(trigger, status + at + 1);
      if (at != length - 1) trigger_set_status(trigger, status + length);
    }
  }
}

}  // namespace

int ZAVLAPI FINDMAX_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 6, 8, PARAM_ANY_PIPE, PARAM_INT_CONST, PARAM_KEYWORD,
                           PARAM_INT_CONST | PARAM_I16_VAR | PARAM_I32_VAR, PARAM_INT_CONST | PARAM_I16_VAR | PARAM_I32_VAR,
                           PARAM_ANY_PIPE, PARAM_I16_PIPE | PARAM_I32_PIPE | PARAM_TRIGGER,
                           PARAM_I16_PIPE | PARAM_I32_PIPE | PARAM_TRIGGER, 0);
  const i32 length = IntegerParam(context, p, 2);
  if (length < 1) {
    param_error_msg(PARAM_ERR_VALUE, 2);
    return 0;
  }
  for (int pos = 4; pos <= 5; ++pos) {
    if (!(param_type(context, pos) & PARAM_INT_CONST)) {
      param_error_msg(PARAM_ERR_TYPE, pos);
      return 0;
    }
    const i32 v = IntegerParam(context, p, pos);
    if (v < 0 || v > length - 1) {
      param_error_msg(PARAM_ERR_RANGE, pos);
      return 0;
    }
  }
  const i32 low = IntegerParam(context, p, 4), high = IntegerParam(context, p, 5);
  if (high < low) {
    param_error_msg(PARAM_ERR_ORDER, 5);
    return 0;
  }
  const i32 region = *static_cast<i32*>(p[3]);
  if (region != 0 && region != 1) {
    param_error_msg(PARAM_ERR_KEYWORD, 3);
    return 0;
  }
  if (region == 1 && low == 0 && high == length - 1) {
    param_error_msg(PARAM_ERR_ORDER, 5);
    return 0;
  }
  static const int pair[2] = {1, 6};
  if (!CheckSameParamType(context, pair)) return 0;
  int indexPos = 0, triggerPos = 0;
  for (int pos = 7; pos <= count; ++pos) {
    int& slot = param_type(context, pos) == PARAM_TRIGGER ? triggerPos : indexPos;
    if (slot) {
      param_error_msg(PARAM_ERR_TYPE_MISMATCH, 8);
      return 0;
    }
    slot = pos;
  }
  void* block = BlockArea(length, param_type(context, 1));
  if (!block) {
    param_error_msg(PARAM_ERR_SIZE, 2);
    return 0;
  }
  PipeCursor in, out, index;
  in.Clear();
  out.Clear();
  index.Clear();
  in.OpenReadInto(p[1], block, length);
  pbuf_set_min_cnt(in.buffer, length);
  out.OpenWrite(p[6], 1);
  if (indexPos) index.OpenWrite(p[indexPos], 1);
  void* trigger = triggerPos ? p[triggerPos] : nullptr;
  if (trigger) trigger_open(trigger, 1);
  const u32 indexType = indexPos ? param_type(context, indexPos) : 0;
  switch (param_type(context, 1)) {
    case PARAM_I16_PIPE: FindMaxLoop<i16>(in, out, index, indexType, trigger, length, low, high, region);
    case PARAM_I32_PIPE: FindMaxLoop<i32>(in, out, index, indexType, trigger, length, low, high, region);
    case PARAM_F32_PIPE: FindMaxLoop<float>(in, out, index, indexType, trigger, length, low, high, region);
    case PARAM_F64_PIPE: FindMaxLoop<double>(in, out, index, indexType, trigger, length, low, high, region);
    default: return 0;
  }
}
