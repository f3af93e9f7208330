#include "mixed_radix_fft.h"

#if defined(_WIN32)
#include "zavl3.h"  // the board's math services
#else
#include <math.h>
#endif
// The board CPU has no SSE2 and runs the portable loops; MIXED_RADIX_FFT_PORTABLE builds
// them natively too, so that tests hold them to the same results.
#if defined(__SSE2__) && !defined(MIXED_RADIX_FFT_PORTABLE)
#define MIXED_RADIX_FFT_SSE2 1
#include <emmintrin.h>
// GCC on x86-64 Linux also builds the kernels for AVX and picks them when the CPU has it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(_WIN32)
#define MIXED_RADIX_FFT_WIDE 1
#include <immintrin.h>
#endif
#endif

namespace {

constexpr int kShortSpan = 2;  // spans below this run offset by offset down the blocks
constexpr int kPermuteTile = 16;  // most rows and columns of a permutation tile
constexpr int kSwapTile = 32;     // most rows and columns visited together by the pair swaps
static_assert(2 * kPermuteTile * kPermuteTile <= MixedRadixFft::kMaxOddRadix * MixedRadixFft::kChunk,
              "permutation tiles live in the rotation scratch");

// One butterfly kernel per radix. The offsets run over kc consecutive values of the pass, so
// with a unit stride the inner loops are plain contiguous loops.
struct PassArgs {
  double* re;
  double* im;
  int32_t stride;  // array spacing of consecutive values
  int32_t sp;      // array spacing of the butterfly's inputs
  int kc;
  int32_t blocks;       // butterflies of the same offsets, one per block of the pass
  int32_t blockStride;  // array spacing of the blocks
  bool rotate;
  int rotBase;  // with a fixed rotation: the offset whose factors every butterfly uses
  // Rotation factors of output j = 1 .. f-1 for offset kk: rr[(j - 1) * rowStride + kk].
  const double* rr;
  const double* ri;
  int32_t rowStride;
};

// The rotation recurrence of a pass over count offsets from (c1, s1): the factors of output j
// for offset kk go to re[(j - 1) * rowStride + kk], im likewise, and (c1, s1) moves on, its
// magnitude pulled back to 1 after every step.
inline void Recur(double& c1, double& s1, double cd, double sd, int f, int32_t count, double* re, double* im,
                  int32_t rowStride) {
  for (int32_t kk = 0; kk < count; ++kk) {
    double cj = c1, sj = s1;
    re[kk] = c1;
    im[kk] = s1;
    for (int j = 2; j < f; ++j) {
      double t = cj * c1 - sj * s1;
      sj = cj * s1 + sj * c1;
      cj = t;
      re[(j - 1) * rowStride + kk] = cj;
      im[(j - 1) * rowStride + kk] = sj;
    }
    double c2 = c1 - (cd * c1 + sd * s1);
    s1 = (sd * c1 - cd * s1) + s1;
    double correction = 2.0 - (c2 * c2 + s1 * s1);
    c1 = c2 * correction;
    s1 = s1 * correction;
  }
}

// Row spacing of a pass's factors in the table: long rows get one cache line more, so that
// the rows of one butterfly do not all fall into the same cache set.
inline int32_t TableRow(int32_t span) { return span >= 64 ? span + 8 : span; }

// The kernels' loops have no dependence between their iterations; clang has no such
// pragma and vectorizes them without the promise.
#if defined(__clang__)
#define MIXED_RADIX_FFT_INDEPENDENT
#else
#define MIXED_RADIX_FFT_INDEPENDENT _Pragma("GCC ivdep")
#endif

namespace plain {
#include "mixed_radix_fft_kernels.inc"
}  // namespace plain

#if defined(MIXED_RADIX_FFT_WIDE)
// The same kernels for AVX, chosen at run time: its wider registers do the same additions and
// multiplications lane by lane (the build never contracts them into fused multiply-adds).
#pragma GCC push_options
#pragma GCC target("avx")
#define MIXED_RADIX_FFT_KERNELS_AVX 1  // the permutation's last pass takes 4 rows to a register
namespace avx {
#include "mixed_radix_fft_kernels.inc"
}  // namespace avx
#undef MIXED_RADIX_FFT_KERNELS_AVX
#pragma GCC pop_options
#endif

// The cycle list shares the caller's table with the rotation factors, which are doubles.
typedef int32_t CycleWord __attribute__((may_alias));

// Moves every value of the permutation once, cycle by cycle; most cycles are pair swaps.
template <bool kUnit>
void RunCycles(const int32_t* c, double* re, double* im, int32_t stride) {
  auto at = [stride](int32_t position) { return kUnit ? position : position * stride; };
  for (int32_t len; (len = *c++) != 0;) {
    const int32_t count = *c++;
    if (len == 2) {
      for (int32_t i = 0; i < count; ++i, c += 2) {
        const int32_t x = at(c[0]), y = at(c[1]);
        const double r = re[x], m = im[x];
        re[x] = re[y];
        im[x] = im[y];
        re[y] = r;
        im[y] = m;
      }
      continue;
    }
    for (int32_t i = 0; i < count; ++i, c += len) {
      // The value at c[0] goes to c[1], that at c[1] to c[2], ..., the last back to c[0].
      const int32_t first = at(c[0]);
      double heldRe = re[first], heldIm = im[first];
      for (int32_t k = 1; k < len; ++k) {
        const int32_t p = at(c[k]);
        const double r = re[p], m = im[p];
        re[p] = heldRe;
        im[p] = heldIm;
        heldRe = r;
        heldIm = m;
      }
      re[first] = heldRe;
      im[first] = heldIm;
    }
  }
}

#if defined(MIXED_RADIX_FFT_SSE2)
// The last pass of radix 4, a block of 4 neighbouring values each: two blocks at a time, their
// values swapped into the two lanes of a register and back. The sums are those of Radix4Loop
// with the multiplications by sigma = -1 or +1 written as the additions they amount to.
// With kScale it also takes the forward transform's 1/n, as the values leave the last pass.
template <bool kForward, bool kScale>
int32_t Radix4Neighbours(double* re, double* im, int32_t blocks, double scale) {
  const __m128d sc = _mm_set1_pd(scale);
  int32_t b = 0;
  for (; b + 2 <= blocks; b += 2) {
    double* r = re + 4 * b;
    double* m = im + 4 * b;
    const __m128d ra = _mm_loadu_pd(r), rb = _mm_loadu_pd(r + 2), rc = _mm_loadu_pd(r + 4), rd = _mm_loadu_pd(r + 6);
    const __m128d ma = _mm_loadu_pd(m), mb = _mm_loadu_pd(m + 2), mc = _mm_loadu_pd(m + 4), md = _mm_loadu_pd(m + 6);
    const __m128d x0r = _mm_unpacklo_pd(ra, rc), x1r = _mm_unpackhi_pd(ra, rc);
    const __m128d x2r = _mm_unpacklo_pd(rb, rd), x3r = _mm_unpackhi_pd(rb, rd);
    const __m128d x0i = _mm_unpacklo_pd(ma, mc), x1i = _mm_unpackhi_pd(ma, mc);
    const __m128d x2i = _mm_unpacklo_pd(mb, md), x3i = _mm_unpackhi_pd(mb, md);
    const __m128d ar = _mm_add_pd(x0r, x2r), ai = _mm_add_pd(x0i, x2i);
    const __m128d br = _mm_sub_pd(x0r, x2r), bi = _mm_sub_pd(x0i, x2i);
    const __m128d cr = _mm_add_pd(x1r, x3r), ci = _mm_add_pd(x1i, x3i);
    const __m128d dr = _mm_sub_pd(x1r, x3r), di = _mm_sub_pd(x1i, x3i);
    __m128d y0r = _mm_add_pd(ar, cr), y0i = _mm_add_pd(ai, ci);
    __m128d y2r = _mm_sub_pd(ar, cr), y2i = _mm_sub_pd(ai, ci);
    __m128d y1r = kForward ? _mm_add_pd(br, di) : _mm_sub_pd(br, di);
    __m128d y1i = kForward ? _mm_sub_pd(bi, dr) : _mm_add_pd(bi, dr);
    __m128d y3r = kForward ? _mm_sub_pd(br, di) : _mm_add_pd(br, di);
    __m128d y3i = kForward ? _mm_add_pd(bi, dr) : _mm_sub_pd(bi, dr);
    if (kScale) {
      y0r = _mm_mul_pd(y0r, sc);
      y0i = _mm_mul_pd(y0i, sc);
      y1r = _mm_mul_pd(y1r, sc);
      y1i = _mm_mul_pd(y1i, sc);
      y2r = _mm_mul_pd(y2r, sc);
      y2i = _mm_mul_pd(y2i, sc);
      y3r = _mm_mul_pd(y3r, sc);
      y3i = _mm_mul_pd(y3i, sc);
    }
    _mm_storeu_pd(r, _mm_unpacklo_pd(y0r, y1r));
    _mm_storeu_pd(r + 2, _mm_unpacklo_pd(y2r, y3r));
    _mm_storeu_pd(r + 4, _mm_unpackhi_pd(y0r, y1r));
    _mm_storeu_pd(r + 6, _mm_unpackhi_pd(y2r, y3r));
    _mm_storeu_pd(m, _mm_unpacklo_pd(y0i, y1i));
    _mm_storeu_pd(m + 2, _mm_unpacklo_pd(y2i, y3i));
    _mm_storeu_pd(m + 4, _mm_unpackhi_pd(y0i, y1i));
    _mm_storeu_pd(m + 6, _mm_unpackhi_pd(y2i, y3i));
  }
  return b;
}

#endif

}  // namespace

bool MixedRadixFft::Setup(int32_t dir, int32_t tot, int32_t len, int32_t spn, int32_t inc) {
  rotationTable = nullptr;
  rotationTableSize = 0;
  cycles = nullptr;
  cycleListCapacity = 0;
  if (tot > kMaxTotal || len <= 0 || spn <= 0 || tot < len || tot < spn) return false;
  if (tot % spn != 0 || spn % len != 0) return false;
  if (inc != 1 && inc != 2) return false;
  direction = dir;
  total = tot;
  length = len;
  span = spn;
  increment = inc;
  nt = inc * tot;
  ks = inc * spn;
  nn = nt - inc;
  kspan = ks;
  incSpan = ks;
  currentSpan = ks;
  oddTableRadix = 0;
#if defined(MIXED_RADIX_FFT_WIDE)
  wideVectors = __builtin_cpu_supports("avx");
#else
  wideVectors = false;
#endif
  c72 = 0.3090169943749474;
  const bool forward = dir == 0;
  s72 = forward ? -0.9510565162951535 : 0.9510565162951535;
  s120 = forward ? -0.8660254037844386 : 0.8660254037844386;
  rad = forward ? -6.283185307179586 : 6.283185307179586;
  radf = rad * ks / (2.0 * tot);
  cd = 0.0;
  sd = 0.0;
  if (!Factor()) return false;

  // Spans of the passes, in values of the transform.
  int32_t s = length;
  for (int p = 0; p < factorCount; ++p) {
    s /= factors[p];
    spans[p] = s;
  }

  // Room for the rotation factors of every pass but the last, real rows then imaginary rows.
  uint32_t at = 0;
  for (int p = 0; p < factorCount; ++p) {
    rotationOffsets[p] = static_cast<int32_t>(at);
    if (p < factorCount - 1 && spans[p] > 1) at += 2u * (factors[p] - 1) * TableRow(spans[p]);
  }
  rotationTableSize = at;

  // Digit reversal of the square factors: a position's leading square digits, read in pass
  // order, are the trailing digits of its natural index, and the other way round.
  const int K = squareCount;
  squareProduct = 1;
  for (int i = 0; i < K; ++i) squareProduct *= factors[i];
  for (int32_t hi = 0; hi < squareProduct; ++hi) {
    int32_t rem = hi, natural = 0;
    for (int i = K - 1; i >= 0; --i) {
      int32_t weight = 1;
      for (int t = 0; t < i; ++t) weight *= factors[t];
      natural += (rem % factors[i]) * weight;
      rem /= factors[i];
    }
    squareReversalInverse[hi] = natural;
    squareReversal[natural] = hi;
  }

  // The square-free middle: where each block lands, by cycles.
  squareFreeProduct = 1;
  for (int i = K; i < K + squareFreeCount; ++i) squareFreeProduct *= factors[i];
  if (squareFreeCount >= 2) {
    for (int32_t mid = 0; mid < squareFreeProduct; ++mid) {
      int32_t rem = mid, natural = 0;
      for (int i = K + squareFreeCount - 1; i >= K; --i) {
        int32_t weight = 1;
        for (int t = K; t < i; ++t) weight *= factors[t];
        natural += (rem % factors[i]) * weight;
        rem /= factors[i];
      }
      squareFreePermutation[mid] = natural;
    }
    bool seen[kMaxSquareFreeProduct + 1] = {};
    for (int32_t c = 0; c < squareFreeProduct; ++c) {
      if (seen[c] || squareFreePermutation[c] == c) continue;
      int32_t t = c;
      do {
        seen[t] = true;
        t = squareFreePermutation[t];
      } while (t != c);
      squareFreePermutation[c] = -squareFreePermutation[c];
    }
  }

  // Room for the cycle list after the rotation factors; listing it takes a byte per value of
  // scratch, which the rotation rows give before they are filled.
  const int32_t stride = span / length * increment;
  if (factorCount >= 2 && length <= kMaxCycleListSpread / stride && !TilesAlias(stride) &&
      !SortsInLastPass(stride) && rotationTableSize * sizeof(double) >= static_cast<uint32_t>(length)) {
    const uint32_t entries = static_cast<uint32_t>(length) + 2 * kMaxCycleLengths + 1;
    if (rotationTableSize * sizeof(double) + entries * sizeof(int32_t) <= kMaxRotationTableBytes) {
      cycleListCapacity = entries;
    }
  }
  return true;
}

bool MixedRadixFft::Factor() {
  int32_t square[kMaxFactors];
  int32_t squareFree[kMaxFactors];
  int nsq = 0, nsf = 0;
  int32_t k = length;
  while (k % 16 == 0) {
    square[nsq++] = 4;
    k /= 16;
  }
  for (int32_t j = 3; j * j <= k; j += 2) {
    while (k % (j * j) == 0) {
      square[nsq++] = j;
      k /= j * j;
    }
  }
  if (k == 2 || k == 3 || k == 4) {
    squareFree[nsf++] = k;
  } else {
    if (k % 4 == 0) {
      square[nsq++] = 2;
      k /= 4;
    }
    int32_t product = 1;
    for (int32_t f = 2; f <= k && f < 20; f = f == 2 ? 3 : f + 2) {
      if (k % f == 0) {
        squareFree[nsf++] = f;
        product *= f;
        k /= f;
      }
    }
    if (k != 1 || product > kMaxSquareFreeProduct) return false;
  }
  if (2 * nsq + nsf > kMaxFactors) return false;
  factorCount = 0;
  for (int i = 0; i < nsq; ++i) factors[factorCount++] = square[i];
  for (int i = 0; i < nsf; ++i) factors[factorCount++] = squareFree[i];
  for (int i = nsq - 1; i >= 0; --i) factors[factorCount++] = square[i];
  squareCount = nsq;
  squareFreeCount = nsf;
  return true;
}

uint32_t MixedRadixFft::RotationTableBytes() const {
  if (rotationTableSize == 0 || rotationTableSize > kMaxRotationTableBytes / sizeof(double)) return 0;
  const uint32_t cycleDoubles = (cycleListCapacity + 1) / 2;
  return (rotationTableSize + cycleDoubles) * static_cast<uint32_t>(sizeof(double));
}

// Where the permutation puts the value at a position after the passes: the square digits
// swap ends and reverse, the square-free block moves to its natural place.
int32_t MixedRadixFft::Destination(int32_t position) const {
  const int32_t A = squareProduct;
  const int32_t PA = squareFreeProduct * A;
  const int32_t hi = position / PA;
  const int32_t rest = position - hi * PA;
  const int32_t mid = rest / A;
  const int32_t lo = rest - mid * A;
  int32_t to = mid;
  if (squareFreeCount >= 2) to = squareFreePermutation[mid] < 0 ? -squareFreePermutation[mid] : squareFreePermutation[mid];
  return squareReversal[lo] * PA + to * A + squareReversalInverse[hi];
}

// Writes the cycle list (at most cycleListCapacity entries) after the table's rotation
// factors, grouped by cycle length so that the moves run in loops of one shape; the rotation
// rows serve as scratch. False when there are too many lengths.
bool MixedRadixFft::ListCycles(double* table) const {
  CycleWord* list = reinterpret_cast<CycleWord*>(table + rotationTableSize);
  unsigned char* seen = reinterpret_cast<unsigned char*>(table);
  const int32_t n = length;
  auto walk = [&](int32_t start) {
    int32_t len = 0, p = start;
    do {
      seen[p] = 1;
      p = Destination(p);
      ++len;
    } while (p != start);
    return len;
  };
  int32_t lengths[kMaxCycleLengths];
  int found = 0;
  for (int32_t p = 0; p < n; ++p) seen[p] = 0;
  for (int32_t p = 0; p < n; ++p) {
    if (seen[p]) continue;
    const int32_t len = walk(p);
    if (len == 1) continue;
    int i = 0;
    while (i < found && lengths[i] != len) ++i;
    if (i < found) continue;
    if (found == kMaxCycleLengths) return false;
    lengths[found++] = len;
  }
  uint32_t at = 0;
  for (int i = 0; i < found; ++i) {
    list[at++] = lengths[i];
    const uint32_t countAt = at++;
    int32_t count = 0;
    for (int32_t p = 0; p < n; ++p) seen[p] = 0;
    for (int32_t p = 0; p < n; ++p) {
      if (seen[p] || walk(p) != lengths[i]) continue;
      int32_t q = p;
      do {
        list[at++] = q;
        q = Destination(q);
      } while (q != p);
      ++count;
    }
    list[countAt] = count;
  }
  list[at] = 0;
  return true;
}

void MixedRadixFft::AttachRotationTable(double* table) {
  if (!table || RotationTableBytes() == 0) return;
  cycles = nullptr;
  if (cycleListCapacity > 0 && ListCycles(table)) cycles = reinterpret_cast<const int32_t*>(table + rotationTableSize);
  for (int p = 0; p < factorCount - 1; ++p) {
    const int32_t f = factors[p];
    const int32_t s = spans[p];
    if (s <= 1) continue;
    const int32_t block = s * f;
    double half = (rad * 0.5) / block;
    cd = 2.0 * sin(half) * sin(half);
    sd = sin(2.0 * half);
    double c1 = 1.0, s1 = 0.0;
    double* re = table + rotationOffsets[p];
    const int32_t row = TableRow(s);
    Recur(c1, s1, cd, sd, f, s, re, re + (f - 1) * row, row);
  }
  rotationTable = table;
}

void MixedRadixFft::Pass(double* re, double* im, int32_t stride, int pass) {
  const int32_t f = factors[pass];
  const int32_t s = spans[pass];
  const int32_t block = s * f;
  const bool last = pass == factorCount - 1;
  if (f > 5 && f != oddTableRadix) {
    for (int m = 0; m < f; ++m) {
      oddCos[m] = cos(rad * m / f);
      oddSin[m] = sin(rad * m / f);
    }
    oddTableRadix = f;
  }
  PassArgs a;
  a.stride = stride;
  a.sp = s * stride;
  a.rotate = !last && s > 1;
  a.rotBase = 0;
  a.blocks = length / block;
  a.blockStride = block * stride;
  const double* table = a.rotate && rotationTable ? rotationTable + rotationOffsets[pass] : nullptr;
  double c1 = 1.0, s1 = 0.0;
  if (!rotationTable) {
    // The recurrence's step for this pass; with a table the passes need none.
    double half = (rad * 0.5) / block;
    cd = 2.0 * sin(half) * sin(half);
    sd = sin(2.0 * half);
  }
  // With the table a pass runs its whole span at once; the recurrence goes a chunk at a time.
  const int32_t chunk = table ? s : kChunk;
  for (int32_t k0 = 0; k0 < s; k0 += chunk) {
    a.kc = s - k0 < chunk ? s - k0 : chunk;
    if (table) {
      a.rowStride = TableRow(s);
      a.rr = table + k0;
      a.ri = table + (f - 1) * a.rowStride + k0;
    } else {
      a.rowStride = kChunk;
      a.rr = rotationRe[1];
      a.ri = rotationIm[1];
      if (a.rotate) Recur(c1, s1, cd, sd, f, a.kc, rotationRe[1], rotationIm[1], kChunk);
    }
    a.re = re + k0 * stride;
    a.im = im + k0 * stride;
#if defined(MIXED_RADIX_FFT_SSE2)
    if (f == 4 && s == 1 && stride == 1) {
      const double scale = 1.0 / length;
      const int32_t done = direction == 1            ? Radix4Neighbours<false, false>(a.re, a.im, a.blocks, scale)
                           : LastPassScales(stride) ? Radix4Neighbours<true, true>(a.re, a.im, a.blocks, scale)
                                                    : Radix4Neighbours<true, false>(a.re, a.im, a.blocks, scale);
      a.re += done * 4;
      a.im += done * 4;
      a.blocks -= done;
      if (a.blocks == 0) continue;
    }
    if ((f == 3 || f == 5) && s == 1 && stride == 1) {
      const double scale = 1.0 / length;
      const bool scaled = LastPassScales(stride);
#if defined(MIXED_RADIX_FFT_WIDE)
      if (wideVectors) {
        avx::OddNeighbours(a.re, a.im, a.blocks, f, scaled, scale, *this);
        continue;
      }
#endif
      plain::OddNeighbours(a.re, a.im, a.blocks, f, scaled, scale, *this);
      continue;
    }
#endif
#if defined(MIXED_RADIX_FFT_WIDE)
    if (wideVectors) {
      avx::RunOffsets(a, f, stride, *this);
      continue;
    }
#endif
    plain::RunOffsets(a, f, stride, *this);
  }
}

// Whether the rows of a permutation tile lie a power of two of 2 KB or more apart: they then
// crowd into a few cache sets, and swapping pair by pair misses the cache on nearly every move.
bool MixedRadixFft::TilesAlias(int32_t stride) const {
  int32_t tile = 1;
  for (int i = 0; i < squareCount && tile * factors[i] <= kPermuteTile; ++i) tile *= factors[i];
  const uint32_t rowBytes =
      static_cast<uint32_t>(squareProduct / tile * squareFreeProduct * squareProduct * stride) * sizeof(double);
  return tile >= 8 && rowBytes >= 2048 && (rowBytes & (rowBytes - 1)) == 0;
}

void MixedRadixFft::Permute(double* re, double* im, int32_t stride) {
  if (cycles) {
    if (stride == 1) {
      RunCycles<true>(cycles, re, im, stride);
    } else {
      RunCycles<false>(cycles, re, im, stride);
    }
    return;
  }
  const int32_t A = squareProduct;
  const int32_t P = squareFreeProduct;
  const int32_t PA = P * A;
  if (SortsInLastPass(stride)) {
#if defined(MIXED_RADIX_FFT_SSE2)
    const double scale = 1.0 / length;
#if defined(MIXED_RADIX_FFT_WIDE)
    if (wideVectors) {
      direction == 0 ? avx::SortedQuads<true, true>(re, im, *this, scale)
                     : avx::SortedQuads<false, false>(re, im, *this, scale);
    } else
#endif
    {
      direction == 0 ? plain::SortedQuads<true, true>(re, im, *this, scale)
                     : plain::SortedQuads<false, false>(re, im, *this, scale);
    }
#endif
  } else if (squareCount > 0 && !TilesAlias(stride)) {
    // Each pair of positions swaps once, from its lower end, so any order of visits gives the
    // same result. Visits go in tiles: positions whose row differs in the leading digits only
    // pair with positions in neighbouring columns, so both ends of a tile stay in cache.
    int32_t tile = 1;
    for (int i = 0; i < squareCount && tile * factors[i] <= kSwapTile; ++i) tile *= factors[i];
    const int32_t rowStep = A / tile;
    for (int32_t h0 = 0; h0 < rowStep; ++h0) {
      for (int32_t l0 = 0; l0 < A; l0 += tile) {
        for (int32_t j = 0; j < tile; ++j) {
          const int32_t hi = h0 + j * rowStep;
          const int32_t qlo = squareReversalInverse[hi];
          for (int32_t lo = l0; lo < l0 + tile; ++lo) {
            int32_t p = hi * PA + lo;
            int32_t q = squareReversal[lo] * PA + qlo;
            if (q <= p) continue;
            for (int32_t mid = 0; mid < P; ++mid) {
              int32_t x = (p + mid * A) * stride, y = (q + mid * A) * stride;
              double t = re[x];
              re[x] = re[y];
              re[y] = t;
              t = im[x];
              im[x] = im[y];
              im[y] = t;
            }
          }
        }
      }
    }
  } else if (squareCount > 0) {
    // Positions pair up as (hi, mid, lo) <-> (reversed lo, mid, reversed hi). Take a tile of
    // `tile` rows rowStep apart (its hi differ in the leading digits only) by `tile`
    // neighbouring columns: the partners of its positions fill one other tile of the same
    // shape, or the tile itself. Both tiles are copied out whole and written back crosswise,
    // so each cache line of the arrays is read once and written once.
    int32_t tile = 1;
    for (int i = 0; i < squareCount && tile * factors[i] <= kPermuteTile; ++i) tile *= factors[i];
    const int32_t rowStep = A / tile;
    const int32_t rowSpacing = rowStep * PA * stride;
    // Partner of (row j, column c) of a tile: row rowOf[c], column colOf[j] of the other tile.
    int32_t rowOf[kPermuteTile], colOf[kPermuteTile];
    for (int32_t c = 0; c < tile; ++c) rowOf[c] = squareReversal[c] / rowStep;
    for (int32_t j = 0; j < tile; ++j) colOf[j] = squareReversalInverse[j * rowStep];
    // The rotation scratch is free while the permutation runs.
    double* bufRe = &rotationRe[0][0];
    double* bufIm = &rotationIm[0][0];
    const int32_t area = kPermuteTile * kPermuteTile;
    for (int32_t h0 = 0; h0 < rowStep; ++h0) {
      const int32_t l1 = squareReversalInverse[h0];
      for (int32_t l0 = 0; l0 < A; l0 += tile) {
        const int32_t h1 = squareReversal[l0];
        if (h1 * A + l1 < h0 * A + l0) continue;  // done from the other tile
        const bool self = h1 == h0 && l1 == l0;
        for (int32_t mid = 0; mid < P; ++mid) {
          double* r0 = re + (h0 * PA + mid * A + l0) * stride;
          double* i0 = im + (h0 * PA + mid * A + l0) * stride;
          double* r1 = re + (h1 * PA + mid * A + l1) * stride;
          double* i1 = im + (h1 * PA + mid * A + l1) * stride;
          for (int32_t j = 0; j < tile; ++j) {
            for (int32_t c = 0; c < tile; ++c) {
              bufRe[j * tile + c] = r0[j * rowSpacing + c * stride];
              bufIm[j * tile + c] = i0[j * rowSpacing + c * stride];
            }
          }
          const double* fromRe = bufRe;
          const double* fromIm = bufIm;
          if (!self) {
            for (int32_t j = 0; j < tile; ++j) {
              for (int32_t c = 0; c < tile; ++c) {
                bufRe[area + j * tile + c] = r1[j * rowSpacing + c * stride];
                bufIm[area + j * tile + c] = i1[j * rowSpacing + c * stride];
              }
            }
            fromRe += area;
            fromIm += area;
            for (int32_t j = 0; j < tile; ++j) {
              for (int32_t c = 0; c < tile; ++c) {
                r1[j * rowSpacing + c * stride] = bufRe[rowOf[c] * tile + colOf[j]];
                i1[j * rowSpacing + c * stride] = bufIm[rowOf[c] * tile + colOf[j]];
              }
            }
          }
          for (int32_t j = 0; j < tile; ++j) {
            for (int32_t c = 0; c < tile; ++c) {
              r0[j * rowSpacing + c * stride] = fromRe[rowOf[c] * tile + colOf[j]];
              i0[j * rowSpacing + c * stride] = fromIm[rowOf[c] * tile + colOf[j]];
            }
          }
        }
      }
    }
  }
  if (squareFreeCount >= 2) {
    // Each cycle of blocks moves a run of neighbouring lo at a time, the run held in the
    // rotation scratch, rather than one value round the whole cycle after another.
    constexpr int32_t kRun = MixedRadixFft::kMaxOddRadix * MixedRadixFft::kChunk;
    double* __restrict heldRe = &rotationRe[0][0];
    double* __restrict heldIm = &rotationIm[0][0];
    for (int32_t c = 0; c < P; ++c) {
      if (squareFreePermutation[c] >= 0) continue;
      for (int32_t hi = 0; hi < A; ++hi) {
        for (int32_t l0 = 0; l0 < A; l0 += kRun) {
          const int32_t len = A - l0 < kRun ? A - l0 : kRun;
          const int32_t base = hi * PA + l0;
          const double* fromRe = re + (base + c * A) * stride;
          const double* fromIm = im + (base + c * A) * stride;
          for (int32_t i = 0; i < len; ++i) {
            heldRe[i] = fromRe[i * stride];
            heldIm[i] = fromIm[i * stride];
          }
          int32_t cur = c;
          do {
            int32_t next = squareFreePermutation[cur];
            if (next < 0) next = -next;
            double* __restrict toRe = re + (base + next * A) * stride;
            double* __restrict toIm = im + (base + next * A) * stride;
            if (stride == 1) {
              for (int32_t i = 0; i < len; ++i) {
                double t = toRe[i];
                toRe[i] = heldRe[i];
                heldRe[i] = t;
                t = toIm[i];
                toIm[i] = heldIm[i];
                heldIm[i] = t;
              }
            } else {
              for (int32_t i = 0; i < len; ++i) {
                double t = toRe[i * stride];
                toRe[i * stride] = heldRe[i];
                heldRe[i] = t;
                t = toIm[i * stride];
                toIm[i * stride] = heldIm[i];
                heldIm[i] = t;
              }
            }
            cur = next;
          } while (cur != c);
        }
      }
    }
  }
}

bool MixedRadixFft::SortsInLastPass(int32_t stride) const {
#if defined(MIXED_RADIX_FFT_SSE2)
  // A square-free middle of two or more factors moves whole runs of blocks after the swaps;
  // there the cycle list, moving each value once, does better.
  return stride == 1 && squareCount > 0 && factors[0] == 4 && squareFreeCount < 2;
#else
  (void)stride;
  return false;
#endif
}

bool MixedRadixFft::LastPassScales(int32_t stride) const {
#if defined(MIXED_RADIX_FFT_SSE2)
  // The two-block kernels take every block of the last pass: radix 3 and 5 always, radix 4
  // when the count of blocks is even, or when the permutation runs it.
  if (direction != 0 || stride != 1 || factorCount == 0) return false;
  if (SortsInLastPass(stride)) return true;
  const int32_t f = factors[factorCount - 1];
  return f == 3 || f == 5 || (f == 4 && (length / 4) % 2 == 0);
#else
  return false;
#endif
}

void MixedRadixFft::Transform(double* re, double* im) {
  const int32_t step = span / length;
  for (int32_t outer = 0; outer < total; outer += span) {
    for (int32_t inner = 0; inner < step; ++inner) {
      const int32_t base = (outer + inner) * increment;
      const int32_t stride = step * increment;
      kspan = ks;
      // The permutation runs the last pass itself where it can.
      const int passes = SortsInLastPass(stride) ? factorCount - 1 : factorCount;
      for (int p = 0; p < passes; ++p) {
        kspan /= factors[p];
        Pass(re + base, im + base, stride, p);
      }
      Permute(re + base, im + base, stride);
    }
  }
  // The forward transform's 1/n, unless the last pass took it already: every value leaves
  // that pass once and is only moved after, so the bits are the same either way.
  if (direction == 0 && !LastPassScales(step * increment)) {
    const double scale = 1.0 / length;
    if (increment == 1) {
      double* __restrict r = re;
      double* __restrict m = im;
      for (int32_t i = 0; i < nt; ++i) {
        r[i] *= scale;
        m[i] *= scale;
      }
    } else {
      for (int32_t i = 0; i < nt; i += increment) {
        re[i] *= scale;
        im[i] *= scale;
      }
    }
  }
}
