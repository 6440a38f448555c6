// AVX-512 IFMA kernels for primes below 2^50: every lazy value stays below 4q < 2^52, so the 52-bit
// multiply-add instructions give Shoup's products directly. Compiled for those instructions through
// function attributes only; the dispatcher calls them when the CPU reports them.

// GCC 12 reports its own intrinsic headers as reading uninitialised values.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "ckks/ring/NttKernels.h"
#include "ckks/word/ModArith.h"

// Runs forward and inverse number-theoretic transforms in place, eight 64-bit words at a time, and
// probes the CPU for instruction sets. The forward transform halves the butterfly span from n/2 to
// 1, the inverse doubles it from 1 to n/2, and spans below eight words shuffle two vectors so that
// butterflies still work on whole lanes. Both build the same constants and index vectors first,
// then read roots and their 52-bit quotients at matching indices m + i for group i of stage m.
// Values stay partly reduced between stages, and the last stage brings them below q unless the
// caller asks for lazy output. Both need n to be a power of two of at least 16, since the short
// spans step through 16 words.
#define CKKS_IFMA __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw,avx512ifma")))

namespace ckks {
namespace detail {

bool cpuRunsIfma() {
  // Fills in the CPU data that __builtin_cpu_supports reads, which matters if this is called
  // before constructors have run.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512ifma");
}

bool cpuRunsAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

namespace {

struct Consts {
  // negQ is 2^52 - q, so that a multiply-add, which can only add, subtracts multiples of q modulo
  // 2^52; zero is the empty accumulator that starts each product.
  __m512i q, twoQ, negQ, mask52, zero;
};

// y * w mod q in [0, 2q) for y < 2^52, with ws = floor(w * 2^52 / q).
CKKS_IFMA inline __m512i mulShoup52(__m512i y, __m512i w, __m512i ws, const Consts& c) {
  // qh is the estimated quotient, at most one below the true floor, which is why the result can
  // reach 2q but not pass it. The instruction reads only the low 52 bits of each operand, hence
  // the bound on y.
  __m512i qh = _mm512_madd52hi_epu64(c.zero, y, ws);
  __m512i r = _mm512_madd52lo_epu64(c.zero, y, w);
  r = _mm512_madd52lo_epu64(r, qh, c.negQ);
  // The two low halves can sum past 2^52. The true remainder is below 2q, hence below 2^52, so
  // dropping the carry leaves it exact.
  return _mm512_and_si512(r, c.mask52);
}

// [0, 4q) -> [0, 2q)
CKKS_IFMA inline __m512i reduce2q(__m512i x, const Consts& c) {
  // An unsigned minimum replaces a compare and branch: when x is below 2q the subtraction wraps to
  // a huge value and x wins. With q = 17, 40 gives min(40, 6) = 6, while 20 gives min(20, 2^64 -
  // 14) = 20.
  return _mm512_min_epu64(x, _mm512_sub_epi64(x, c.twoQ));
}

// Takes [0, 2q) to [0, q) by the same wrapping minimum; a value from [0, 4q) must go through
// reduce2q first.
CKKS_IFMA inline __m512i reduceQ(__m512i x, const Consts& c) { return _mm512_min_epu64(x, _mm512_sub_epi64(x, c.q)); }

// Forward butterfly (x + y w, x - y w), with inputs and outputs in [0, 4q). Only x needs reducing
// beforehand, because the product accepts y up to 2^52.
CKKS_IFMA inline void ctButterfly(__m512i& x, __m512i& y, __m512i w, __m512i ws, const Consts& c) {
  __m512i u = reduce2q(x, c);
  __m512i v = mulShoup52(y, w, ws, c);
  x = _mm512_add_epi64(u, v);
  // Adding 2q keeps the difference positive, since v is below 2q. With q = 17, u = 3 and v = 30,
  // it gives 3 - 30 + 34 = 7, congruent to -27; the wrap in between cancels out modulo 2^64.
  y = _mm512_add_epi64(_mm512_sub_epi64(u, v), c.twoQ);
}

// Inverse butterfly (x + y, (x - y) w), with inputs and outputs in [0, 2q). This bound is tighter
// than the forward one: the sum must stay below 4q for reduce2q, and the offset of 2q must cover
// the largest y.
CKKS_IFMA inline void gsButterfly(__m512i& x, __m512i& y, __m512i w, __m512i ws, const Consts& c) {
  __m512i u = reduce2q(_mm512_add_epi64(x, y), c);
  __m512i v = _mm512_add_epi64(_mm512_sub_epi64(x, y), c.twoQ);
  x = u;
  y = mulShoup52(v, w, ws, c);
}

CKKS_IFMA Consts makeConsts(uint64_t q) {
  Consts c;
  c.q = _mm512_set1_epi64(static_cast<long long>(q));
  c.twoQ = _mm512_set1_epi64(static_cast<long long>(2 * q));
  c.negQ = _mm512_set1_epi64(static_cast<long long>((uint64_t(1) << 52) - q));
  c.mask52 = _mm512_set1_epi64(static_cast<long long>((uint64_t(1) << 52) - 1));
  c.zero = _mm512_setzero_si512();
  return c;
}

// Index vectors that gather the x and y halves of butterflies of span 4, 2 and 1 from two vectors,
// and scatter them back.
struct Shuffles {
  __m512i x4, y4, x2, y2, back2lo, back2hi, x1, y1, back1lo, back1hi, dup2;
};

CKKS_IFMA Shuffles makeShuffles() {
  Shuffles s;
  // Indices 0 to 7 pick words of the first operand and 8 to 15 words of the second. The span-4
  // pair undoes itself: applied to (x, y), it puts the four-word halves back where they came from.
  s.x4 = _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11);
  s.y4 = _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15);
  s.x2 = _mm512_setr_epi64(0, 1, 4, 5, 8, 9, 12, 13);
  s.y2 = _mm512_setr_epi64(2, 3, 6, 7, 10, 11, 14, 15);
  // For span 2, x holds words 0, 1, 4, 5 of each input vector and y holds words 2, 3, 6, 7, so the
  // first output takes x0 x1 y0 y1 x2 x3 y2 y3.
  s.back2lo = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
  s.back2hi = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
  s.x1 = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
  s.y1 = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  s.back1lo = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11);
  s.back1hi = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
  s.dup2 = _mm512_setr_epi64(0, 0, 1, 1, 2, 2, 3, 3);
  return s;
}

CKKS_IFMA inline __m512i loadu(const uint64_t* p) { return _mm512_loadu_si512(reinterpret_cast<const void*>(p)); }
CKKS_IFMA inline void store(uint64_t* p, __m512i v) { _mm512_storeu_si512(reinterpret_cast<void*>(p), v); }

// Root vectors for the short spans: each root repeated over its butterflies.
CKKS_IFMA inline __m512i roots4(const uint64_t* r) {
  // The mask gives the upper four lanes r[1], matching x4 and y4, which put the second group
  // there.
  return _mm512_mask_blend_epi64(0xF0, _mm512_set1_epi64(static_cast<long long>(r[0])),
                                 _mm512_set1_epi64(static_cast<long long>(r[1])));
}
CKKS_IFMA inline __m512i roots2(const uint64_t* r, const Shuffles& s) {
  // The cast leaves the upper half undefined, which is harmless as dup2 selects only words 0 to 3.
  // Loading 256 bits also keeps the read to the four roots in use.
  return _mm512_permutexvar_epi64(s.dup2, _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r))));
}

}  // namespace

// Accepts words below 4q and leaves them below 4q when lazy, below q otherwise.
CKKS_IFMA void forwardNttIfma(uint64_t* a, const NttTables& tb, bool lazy) {
  const size_t n = tb.n();
  const Consts c = makeConsts(tb.modulus().value());
  const Shuffles s = makeShuffles();
  const uint64_t* roots = tb.roots();
  const uint64_t* rs = tb.rootsShoup52();
  size_t t = n;
  size_t m = 1;
  // Each pass keeps 2 t m = n, and the loop leaves t = 8 and m = n / 8. From here m doubles as the
  // root index: the span-4 loop advances it by n / 8 to n / 4, and the span-2 loop by n / 4 to n /
  // 2, so each short stage starts at its own roots.
  for (; t > 8; m <<= 1) {
    t >>= 1;
    for (size_t i = 0; i < m; ++i) {
      const __m512i w = _mm512_set1_epi64(static_cast<long long>(roots[m + i]));
      const __m512i ws = _mm512_set1_epi64(static_cast<long long>(rs[m + i]));
      uint64_t* x = a + 2 * i * t;
      uint64_t* y = x + t;
      for (size_t j = 0; j < t; j += 8) {
        __m512i vx = loadu(x + j), vy = loadu(y + j);
        ctButterfly(vx, vy, w, ws, c);
        store(x + j, vx);
        store(y + j, vy);
      }
    }
  }
  // Span 4: m = n / 8, two butterfly groups per 16 words.
  for (size_t b = 0; b < n; b += 16, m += 2) {
    __m512i v0 = loadu(a + b), v1 = loadu(a + b + 8);
    __m512i x = _mm512_permutex2var_epi64(v0, s.x4, v1);
    __m512i y = _mm512_permutex2var_epi64(v0, s.y4, v1);
    ctButterfly(x, y, roots4(roots + m), roots4(rs + m), c);
    store(a + b, _mm512_permutex2var_epi64(x, s.x4, y));
    store(a + b + 8, _mm512_permutex2var_epi64(x, s.y4, y));
  }
  // Span 2: m = n / 4, four groups per 16 words.
  for (size_t b = 0; b < n; b += 16, m += 4) {
    __m512i v0 = loadu(a + b), v1 = loadu(a + b + 8);
    __m512i x = _mm512_permutex2var_epi64(v0, s.x2, v1);
    __m512i y = _mm512_permutex2var_epi64(v0, s.y2, v1);
    ctButterfly(x, y, roots2(roots + m, s), roots2(rs + m, s), c);
    store(a + b, _mm512_permutex2var_epi64(x, s.back2lo, y));
    store(a + b + 8, _mm512_permutex2var_epi64(x, s.back2hi, y));
  }
  // Span 1: m = n / 2, eight groups per 16 words.
  for (size_t b = 0; b < n; b += 16, m += 8) {
    __m512i v0 = loadu(a + b), v1 = loadu(a + b + 8);
    __m512i x = _mm512_permutex2var_epi64(v0, s.x1, v1);
    __m512i y = _mm512_permutex2var_epi64(v0, s.y1, v1);
    ctButterfly(x, y, loadu(roots + m), loadu(rs + m), c);
    if (!lazy) {
      // Two steps are needed from [0, 4q): with q = 17, 60 becomes 26, then 9.
      x = reduceQ(reduce2q(x, c), c);
      y = reduceQ(reduce2q(y, c), c);
    }
    store(a + b, _mm512_permutex2var_epi64(x, s.back1lo, y));
    store(a + b + 8, _mm512_permutex2var_epi64(x, s.back1hi, y));
  }
}

// Expects words below 2q, the bound gsButterfly keeps, and leaves them below 2q when lazy, below q
// otherwise.
CKKS_IFMA void inverseNttIfma(uint64_t* a, const NttTables& tb, bool lazy) {
  const size_t n = tb.n();
  const Consts c = makeConsts(tb.modulus().value());
  const Shuffles s = makeShuffles();
  const uint64_t* roots = tb.invRoots();
  const uint64_t* rs = tb.invRootsShoup52();
  // Span 1: m = n / 2.
  size_t m = n >> 1;
  // Here k walks the roots and m stays fixed for the stage, so halving m afterwards gives the next
  // stage's group count and first root index.
  for (size_t b = 0, k = m; b < n; b += 16, k += 8) {
    __m512i v0 = loadu(a + b), v1 = loadu(a + b + 8);
    __m512i x = _mm512_permutex2var_epi64(v0, s.x1, v1);
    __m512i y = _mm512_permutex2var_epi64(v0, s.y1, v1);
    gsButterfly(x, y, loadu(roots + k), loadu(rs + k), c);
    store(a + b, _mm512_permutex2var_epi64(x, s.back1lo, y));
    store(a + b + 8, _mm512_permutex2var_epi64(x, s.back1hi, y));
  }
  m >>= 1;
  // Span 2.
  for (size_t b = 0, k = m; b < n; b += 16, k += 4) {
    __m512i v0 = loadu(a + b), v1 = loadu(a + b + 8);
    __m512i x = _mm512_permutex2var_epi64(v0, s.x2, v1);
    __m512i y = _mm512_permutex2var_epi64(v0, s.y2, v1);
    gsButterfly(x, y, roots2(roots + k, s), roots2(rs + k, s), c);
    store(a + b, _mm512_permutex2var_epi64(x, s.back2lo, y));
    store(a + b + 8, _mm512_permutex2var_epi64(x, s.back2hi, y));
  }
  m >>= 1;
  // Span 4.
  if (m >= 2) {
    for (size_t b = 0, k = m; b < n; b += 16, k += 2) {
      __m512i v0 = loadu(a + b), v1 = loadu(a + b + 8);
      __m512i x = _mm512_permutex2var_epi64(v0, s.x4, v1);
      __m512i y = _mm512_permutex2var_epi64(v0, s.y4, v1);
      gsButterfly(x, y, roots4(roots + k), roots4(rs + k), c);
      store(a + b, _mm512_permutex2var_epi64(x, s.x4, y));
      store(a + b + 8, _mm512_permutex2var_epi64(x, s.y4, y));
    }
    m >>= 1;
  }
  // Wider spans down to m = 2; the last stage (m = 1) carries 1/n.
  size_t t = 8;
  // Starts at m = n / 16 and keeps 2 t m = n, so t ends at n / 2 for the last stage. For n = 64 it
  // runs m = 4, t = 8, then m = 2, t = 16, and leaves t = 32; for n = 16 it does not run.
  for (; m > 1; m >>= 1, t <<= 1) {
    for (size_t i = 0; i < m; ++i) {
      const __m512i w = _mm512_set1_epi64(static_cast<long long>(roots[m + i]));
      const __m512i ws = _mm512_set1_epi64(static_cast<long long>(rs[m + i]));
      uint64_t* x = a + 2 * i * t;
      uint64_t* y = x + t;
      for (size_t j = 0; j < t; j += 8) {
        __m512i vx = loadu(x + j), vy = loadu(y + j);
        gsButterfly(vx, vy, w, ws, c);
        store(x + j, vx);
        store(y + j, vy);
      }
    }
  }
  const __m512i ni = _mm512_set1_epi64(static_cast<long long>(tb.nInv()));
  const __m512i nis = _mm512_set1_epi64(static_cast<long long>(tb.nInvShoup52()));
  // The last root comes already multiplied by 1/n, so scaling the difference costs no extra
  // product; the sum is multiplied by 1/n alone.
  const __m512i wl = _mm512_set1_epi64(static_cast<long long>(tb.lastInvRootTimesNInv()));
  const __m512i wls = _mm512_set1_epi64(static_cast<long long>(tb.lastInvRootTimesNInvShoup52()));
  uint64_t* x = a;
  uint64_t* y = a + t;
  for (size_t j = 0; j < t; j += 8) {
    __m512i vx = loadu(x + j), vy = loadu(y + j);
    __m512i u = reduce2q(_mm512_add_epi64(vx, vy), c);
    __m512i v = _mm512_add_epi64(_mm512_sub_epi64(vx, vy), c.twoQ);
    u = mulShoup52(u, ni, nis, c);
    v = mulShoup52(v, wl, wls, c);
    if (!lazy) {
      // A product is already below 2q, so a single conditional subtraction is enough here, unlike
      // at the end of the forward transform.
      u = reduceQ(u, c);
      v = reduceQ(v, c);
    }
    store(x + j, u);
    store(y + j, v);
  }
}

}  // namespace detail
}  // namespace ckks
