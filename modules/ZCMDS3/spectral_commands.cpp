// FFT, MIXRFFT, CORRELATE and CROSSPOWER: the commands of the spectral table.
#include "spectral_commands.h"

#include "spectral_job.h"

namespace {

const u32 kAnyVector = PARAM_I16_VECTOR | PARAM_I32_VECTOR | PARAM_F32_VECTOR | PARAM_F64_VECTOR;
const u32 kAnything = PARAM_ANY_SCALAR | PARAM_ANY_PIPE | kAnyVector | PARAM_KEYWORD_SET | PARAM_STRING;

bool IsPipe(u32 type) { return (type & PARAM_ANY_PIPE) != 0; }

i32 ReadInteger(void** p, void* context, int position) {
  return param_type(context, position) & (PARAM_I16_CONST | PARAM_I16_VAR) ? *static_cast<i16*>(p[position])
                                                                              : *static_cast<i32*>(p[position]);
}

SpectralJob* NewJob(i32 n) {
  SpectralJob* job = static_cast<SpectralJob*>(ralloc(sizeof(SpectralJob)));
  if (!job || !job->Allocate(n)) return nullptr;
  job->imagIn = job->out2 = nullptr;
  job->imagInBuffer = job->out2Buffer = nullptr;
  return job;
}

}  // namespace

int ZAVLAPI FFT_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 5, 7, PARAM_I16_CONST, PARAM_I16_CONST, PARAM_I16_CONST | kAnyVector,
                           PARAM_ANY_PIPE, PARAM_ANY_PIPE, PARAM_ANY_PIPE, PARAM_ANY_PIPE, 0);
  const u16 mode = static_cast<u16>(*static_cast<i16*>(p[1]));
  const i16 bsize = *static_cast<i16*>(p[2]);
  if (bsize < 4 || bsize > 14) {
    param_error_msg(PARAM_ERR_RANGE, 2);
    return 0;
  }
  const i32 n = 1 << bsize;
  const int direction = mode == 2 || mode == 3 ? 1 : 0;
  SpectralJob* job = NewJob(n);
  if (!job) {
    param_error_msg(PARAM_ERR_SIZE, 2);
    return 0;
  }
  u32 windowType = param_type(context, 3);
  if (windowType & kAnyVector) {
    if (vector_length(p[3]) != n) {
      param_error_msg(PARAM_ERR_LENGTH, 3);
      return 0;
    }
    job->window.SelectVector(vector_start(p[3]), vector_type(p[3]));
  } else {
    i16 code = *static_cast<i16*>(p[3]);
    if (!job->window.SelectByCode(code)) {
      printf("*** Parameter error detected by Window processing of code=%d\r\n", code);
      param_error_msg(PARAM_ERR_VALUE, 3);
      return 0;
    }
  }
  if (!job->engine->Setup(direction, n, n, n, 1)) {
    printf("*** Internal Error. Please report immediately.\r\n");
    param_error_msg(PARAM_ERR_VALUE, 1);
    return 0;
  }
  if (mode > 7) {
    param_error_msg(PARAM_ERR_VALUE, 1);
    return 0;
  }
  u16 effective = mode;
  if (mode == 7) {
    printf("*** WARNING *** Unsupported FFT mode, substituting mode 4\n");
    effective = 4;
  }
  static const int kNeeded[8] = {6, 7, 6, 7, 5, 5, 6, 5};
  const int needed = kNeeded[effective];
  if (count < needed) {
    param_error_msg(PARAM_ERR_MISSING, count + 1);
    return 0;
  }
  if (count > needed) {
    param_error_msg(PARAM_ERR_EXTRA, needed + 1);
    return 0;
  }
  const u32 type = param_type(context, 4);
  if (effective == 4 && type == PARAM_I16_PIPE) {
    if (param_type(context, 5) != PARAM_I32_PIPE) {
      param_error_msg(PARAM_ERR_TYPE, 5);
      return 0;
    }
  } else {
    for (int i = 5; i <= count; ++i) {
      if (param_type(context, i) != type) {
        param_error_msg(PARAM_ERR_TYPE_MISMATCH, i);
        return 0;
      }
    }
  }
  const bool complexIn = effective == 1 || effective == 2 || effective == 3;
  job->half = effective >= 4;
  job->outputCount = job->half ? n / 2 : n;
  job->oneSided = job->half;
  job->post = effective == 4 ? kPostPower : effective == 5 ? kPostMagnitude : effective == 6 ? kPostPolar : kPostParts;
  const int firstOut = complexIn ? 6 : 5;
  job->OpenInputs(p[4], complexIn ? p[5] : nullptr, type);
  const bool twoOut = effective == 0 || effective == 1 || effective == 3 || effective == 6;
  job->OpenOutputs(p[firstOut], param_type(context, firstOut), twoOut ? p[firstOut + 1] : nullptr,
                   twoOut ? param_type(context, firstOut + 1) : 0);
  GiveRotationTable(job->engine, nullptr);
  job->Run();
}

int ZAVLAPI MIXRFFT_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 4, 11, PARAM_INT_CONST, kAnything, 0);
  const i32 n = ReadInteger(p, context, 1);
  if (n < 4 || n > 16777216) {
    param_error_msg(PARAM_ERR_RANGE, 1);
    return 0;
  }
  int pos = 2;
  int direction = 0;
  if (param_type(context, pos) == PARAM_KEYWORD_SET) {
    const char* word = static_cast<const char*>(p[pos]);
    if (KeywordIs(word, "REVERSE")) {
      direction = 1;
      ++pos;
    } else if (KeywordIs(word, "FORWARD")) {
      ++pos;
    }
  }
  MixedRadixFft* probe = static_cast<MixedRadixFft*>(ralloc(sizeof(MixedRadixFft)));
  if (!probe || !probe->Setup(direction, n, n, n, 1)) {
    printf("*** Warning: MIXRFFT block factoring failed\r\n");
    param_error_msg(PARAM_ERR_VALUE, 1);
    return 0;
  }
  SpectralJob* job = NewJob(n);
  if (!job) {
    param_error_msg(PARAM_ERR_SIZE, 1);
    return 0;
  }
  job->engine = probe;
  if (pos <= count) {
    u32 t = param_type(context, pos);
    if (t & kAnyVector) {
      if (vector_length(p[pos]) != n) {
        param_error_msg(PARAM_ERR_LENGTH, pos);
        return 0;
      }
      job->window.SelectVector(vector_start(p[pos]), vector_type(p[pos]));
      ++pos;
    } else if (t == PARAM_KEYWORD_SET) {
      const char* word = static_cast<const char*>(p[pos]);
      if (KeywordIs(word, "KAISER")) {
        const int at = pos + 1;
        u32 bt = at <= count ? param_type(context, at) : 0;
        if (bt != PARAM_F32_CONST && bt != PARAM_F64_CONST) {
          param_error_msg(PARAM_ERR_MISSING, at);
          return 0;
        }
        double beta = bt == PARAM_F32_CONST ? *static_cast<float*>(p[at]) : *static_cast<double*>(p[at]);
        if (!(beta > 0.0 && beta <= 12.0)) {
          param_error_msg(PARAM_ERR_RANGE, at);
          return 0;
        }
        job->window.SelectByName(word, direction == 1, beta);
        pos += 2;
      } else if (job->window.SelectByName(word, direction == 1, 0.0)) {
        ++pos;
      }
    }
  }
  if (pos > count || !IsPipe(param_type(context, pos))) {
    param_error_msg(PARAM_ERR_MISSING, pos);
    return 0;
  }
  const int realPos = pos++;
  const u32 inType = param_type(context, realPos);
  int imagPos = 0;
  if (pos <= count && IsPipe(param_type(context, pos))) {
    if (param_type(context, pos) != inType) {
      param_error_msg(PARAM_ERR_TYPE_MISMATCH, pos);
      return 0;
    }
    imagPos = pos++;
  }
  bool half = imagPos == 0;
  if (pos <= count && param_type(context, pos) == PARAM_KEYWORD_SET) {
    const char* word = static_cast<const char*>(p[pos]);
    if (KeywordIs(word, "HALF")) {
      half = true;
      ++pos;
    } else if (KeywordIs(word, "FULL")) {
      half = false;
      ++pos;
    }
  }
  const int postPos = pos;
  if (postPos > count || param_type(context, postPos) != PARAM_KEYWORD_SET) {
    param_error_msg(PARAM_ERR_MISSING, postPos);
    return 0;
  }
  if (count > postPos + 2) {
    param_error_msg(PARAM_ERR_EXTRA, postPos + 3);
    return 0;
  }
  if (count < postPos + 1) {
    param_error_msg(PARAM_ERR_MISSING, postPos + 1);
    return 0;
  }
  for (int i = postPos + 1; i <= count; ++i) {
    if (!IsPipe(param_type(context, i))) {
      param_error_msg(PARAM_ERR_TYPE, i);
      return 0;
    }
  }
  const int outputs = count - postPos;
  const char* postWord = static_cast<const char*>(p[postPos]);
  i32 post;
  if (KeywordIs(postWord, "PARTS")) {
    post = kPostParts;
  } else if (outputs == 1 && KeywordIs(postWord, "POWER")) {
    post = kPostPower;
  } else if (outputs == 1 && KeywordIs(postWord, "MAGNITUDE")) {
    post = kPostMagnitude;
  } else if (outputs == 2 && KeywordIs(postWord, "POLAR")) {
    post = kPostPolar;
  } else {
    param_error_msg(PARAM_ERR_KEYWORD, postPos);
    return 0;
  }
  job->half = half ? 1 : 0;
  job->outputCount = half ? (n + 1) / 2 : n;
  job->oneSided = half && imagPos == 0;
  job->post = post;
  job->OpenInputs(p[realPos], imagPos ? p[imagPos] : nullptr, inType);
  job->OpenOutputs(p[postPos + 1], param_type(context, postPos + 1), outputs == 2 ? p[postPos + 2] : nullptr,
                   outputs == 2 ? param_type(context, postPos + 2) : 0);
  GiveRotationTable(job->engine, nullptr);
  job->Run();
}

int CorrelationLength(int block) {
  for (i32 n = block < 1 ? 1 : block; n <= 1048576; ++n) {
    i32 k = n;
    static const i32 kPrimes[4] = {2, 3, 5, 7};
    for (i32 f : kPrimes) {
      while (k % f == 0) k /= f;
    }
    if (k == 1) return n;
  }
  return 0;
}

int ZAVLAPI CORRELATE_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 6, 6, PARAM_ANY_PIPE, PARAM_ANY_PIPE, PARAM_INT_CONST, PARAM_INT_CONST,
                           PARAM_INT_CONST, PARAM_ANY_PIPE, 0);
  static const int pair[2] = {1, 2};
  if (!CheckSameParamType(context, pair)) return 0;
  const i32 lead = ReadInteger(p, context, 3);
  const i32 lag = ReadInteger(p, context, 4);
  const i32 block = ReadInteger(p, context, 5);
  if (lead < 0) {
    param_error_msg(PARAM_ERR_RANGE, 3);
    return 0;
  }
  if (lag < 0) {
    param_error_msg(PARAM_ERR_RANGE, 4);
    return 0;
  }
  // 64-bit sums: lead and lag near the int32 limit must not wrap into a valid-looking size.
  const long long outputs = static_cast<long long>(lead) + lag + 1;
  if (block < outputs || outputs + block < 16) {
    param_error_msg(PARAM_ERR_RANGE, 5);
    return 0;
  }
  const i32 n = CorrelationLength(block);
  MixedRadixFft* fft = static_cast<MixedRadixFft*>(ralloc(3 * sizeof(MixedRadixFft)));
  if (!fft || n == 0 || !fft[0].Setup(0, n, n, n, 1) || !fft[1].Setup(0, n, n, n, 1) ||
      !fft[2].Setup(1, n, n, n, 1)) {
    printf("*** Warning: FFT block size invalid, factoring failed\r\n");
    param_error_msg(PARAM_ERR_SIZE, 5);
    return 0;
  }
  const i32 m = static_cast<i32>(outputs);
  double* re1 = static_cast<double*>(ralloc(static_cast<u32>(n) * 8u));
  double* im1 = static_cast<double*>(ralloc(static_cast<u32>(n) * 8u));
  double* re2 = static_cast<double*>(ralloc(static_cast<u32>(n) * 8u));
  double* im2 = static_cast<double*>(ralloc(static_cast<u32>(n) * 8u));
  double* out = static_cast<double*>(ralloc(static_cast<u32>(m) * 8u));
  if (!re1 || !im1 || !re2 || !im2 || !out) {
    param_error_msg(PARAM_ERR_SIZE, 5);
    return 0;
  }
  const u32 inType = param_type(context, 1);
  const u32 outType = param_type(context, 6);
  void* in1 = p[1];
  void* in2 = p[2];
  pipe_open(in1, 0);
  void* b1 = pbuf_open(in1, 0);
  pbuf_set_min_cnt(b1, n);
  pbuf_set_max_cnt(b1, n);
  pbuf_set_data_ptr(b1, re1);
  pipe_open(in2, 0);
  void* b2 = pbuf_open(in2, 0);
  pbuf_set_min_cnt(b2, n);
  pbuf_set_max_cnt(b2, n);
  pbuf_set_data_ptr(b2, re2);
  pipe_open(p[6], 1);
  void* bo = pbuf_open(p[6], 0);
  pbuf_set_data_ptr(bo, out);
  GiveRotationTable(&fft[0], &fft[1]);
  GiveRotationTable(&fft[2], nullptr);
  for (;;) {
    task_switch();
    pbuf_get(b1);
    pbuf_get(b2);
    WidenInPlace(re1, n, inType);
    WidenInPlace(re2, n, inType);
    for (i32 i = 0; i < n; ++i) im1[i] = im2[i] = 0.0;
    fft[0].Transform(re1, im1);
    fft[1].Transform(re2, im2);
    for (i32 k = 0; k < n; ++k) {
      double r = re1[k] * re2[k] + im1[k] * im2[k];
      double i = im1[k] * re2[k] - re1[k] * im2[k];
      re1[k] = r;
      im1[k] = i;
    }
    fft[2].Transform(re1, im1);
    i32 at = 0;
    for (i32 j = n - lead; j < n; ++j) out[at++] = re1[j];
    for (i32 j = 0; j <= lag; ++j) out[at++] = re1[j];
    NarrowInPlace(out, m, outType);
    pbuf_put_set_cnt(bo, m);
  }
}

int ZAVLAPI CROSSPOWER_Entry(void* context) {
  int count = 0;
  void** p = param_process(context, &count, 6, 7, PARAM_ANY_PIPE, PARAM_ANY_PIPE, PARAM_I16_CONST,
                           kAnyVector | PARAM_KEYWORD_SET, PARAM_ANY_PIPE, PARAM_ANY_PIPE, PARAM_ANY_PIPE, 0);
  static const int pair[2] = {1, 2};
  if (!CheckSameParamType(context, pair)) return 0;
  const u32 outType = param_type(context, 5);
  for (int i = 6; i <= count; ++i) {
    if (param_type(context, i) != outType) {
      param_error_msg(PARAM_ERR_TYPE_MISMATCH, i);
      return 0;
    }
  }
  const i16 blklen = *static_cast<i16*>(p[3]);
  if (blklen < 3 || blklen == 15) {
    param_error_msg(PARAM_ERR_RANGE, 3);
    return 0;
  }
  const i32 n = blklen <= 14 ? 1 << blklen : blklen;
  SpectralJob* job1 = NewJob(n);
  SpectralJob* job2 = NewJob(n);
  if (!job1 || !job2) {
    param_error_msg(PARAM_ERR_SIZE, 3);
    return 0;
  }
  if (param_type(context, 4) == PARAM_KEYWORD_SET) {
    const char* word = static_cast<const char*>(p[4]);
    if (KeywordIs(word, "KAISER") || !job1->window.SelectByName(word, false, 0.0)) {
      param_error_msg(PARAM_ERR_KEYWORD, 4);
      return 0;
    }
  } else {
    if (vector_length(p[4]) != n) {
      param_error_msg(PARAM_ERR_LENGTH, 4);
      return 0;
    }
    job1->window.SelectVector(vector_start(p[4]), vector_type(p[4]));
  }
  job2->window = job1->window;
  if (!job1->engine->Setup(0, n, n, n, 1) || !job2->engine->Setup(0, n, n, n, 1)) {
    printf("*** Warning: FFT block size invalid, factoring failed\r\n");
    param_error_msg(PARAM_ERR_SIZE, 1);
    return 0;
  }
  const u32 inType = param_type(context, 1);
  job1->OpenInputs(p[1], nullptr, inType);
  job2->OpenInputs(p[2], nullptr, inType);
  const i32 terms = (n + 1) / 2;
  double* re1 = job1->re;
  double* im1 = job1->im;
  double* re2 = job2->re;
  double* im2 = job2->im;
  // Real cross-power leaves from re1, imaginary from im1, auto-power from re2.
  void* outputs[3] = {p[5], p[6], count == 7 ? p[7] : nullptr};
  double* areas[3] = {re1, im1, re2};
  void* buffers[3] = {};
  for (int i = 0; i < 3 && outputs[i]; ++i) {
    pipe_open(outputs[i], 1);
    buffers[i] = pbuf_open(outputs[i], 0);
    pbuf_set_data_ptr(buffers[i], areas[i]);
  }
  GiveRotationTable(job1->engine, job2->engine);
  for (;;) {
    job1->Read();
    job2->Read();
    job1->ConvertAndWindow();
    job2->ConvertAndWindow();
    job1->engine->Transform(re1, im1);
    job2->engine->Transform(re2, im2);
    for (i32 k = 0; k < terms; ++k) {
      const double a = re1[k], b = im1[k], c = re2[k], d = im2[k];
      if (k == 0) {
        re1[0] = a * c;
        im1[0] = 0.0;
        re2[0] = a * a;
      } else {
        re1[k] = 2.0 * (a * c + b * d);
        im1[k] = 2.0 * (a * d - b * c);
        re2[k] = 2.0 * (a * a + b * b);
      }
    }
    NarrowInPlace(re1, terms, outType);
    NarrowInPlace(im1, terms, outType);
    if (buffers[2]) NarrowInPlace(re2, terms, outType);
    for (int i = 0; i < 3 && buffers[i]; ++i) pbuf_put_set_cnt(buffers[i], terms);
  }
}
