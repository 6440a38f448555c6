// AVX2 NTT kernels for any prime below 2^61, four words per vector, and the base conversion's products by
// constants with the same multiplication. AVX2 has no 64-bit multiplier: the high word of the Shoup
// quotient product and the low words come from 32-bit products. The spans of 2 and 1 pair words across two
// vectors. The base conversion's sums skip the per-term Shoup product: 30-bit halves of the terms times
// 30-bit halves of the constants, added up in 64-bit lanes and reduced once per group of terms.
// Compiled for AVX2 through a target region only; the dispatcher calls these when the CPU reports AVX2.

// GCC 12 reports its own intrinsic headers as reading uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>

#include "ckks/ring/NttKernels.h"
#include "ckks/word/ModArith.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace ckks {
namespace detail {

namespace {

struct Consts {
  __m256i q, twoQ, qHi;
};

Consts makeConsts(uint64_t q) {
  return {_mm256_set1_epi64x(static_cast<long long>(q)), _mm256_set1_epi64x(static_cast<long long>(2 * q)),
          _mm256_set1_epi64x(static_cast<long long>(q >> 32))};
}

// A root with its Shoup quotient, and the high halves of both.
struct Root {
  __m256i w, wHi, ws, wsHi;
};

inline Root makeRoot(__m256i w, __m256i ws) { return {w, _mm256_srli_epi64(w, 32), ws, _mm256_srli_epi64(ws, 32)}; }

inline Root broadcastRoot(uint64_t w, uint64_t ws) {
  return makeRoot(_mm256_set1_epi64x(static_cast<long long>(w)), _mm256_set1_epi64x(static_cast<long long>(ws)));
}

// Low word of a * b from a's and b's low halves and their high halves aHi, bHi.
inline __m256i mulLo(__m256i a, __m256i aHi, __m256i b, __m256i bHi) {
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(aHi, b), _mm256_mul_epu32(a, bHi));
  return _mm256_add_epi64(_mm256_mul_epu32(a, b), _mm256_slli_epi64(cross, 32));
}

// x - m when x >= m, for values below 2^63 (signed comparison is exact there).
inline __m256i subIfAtLeast(__m256i x, __m256i m) {
  __m256i below = _mm256_cmpgt_epi64(m, x);
  return _mm256_sub_epi64(x, _mm256_andnot_si256(below, m));
}

// y * w mod q in [0, 2q) for y < 2^63. The quotient's high word leaves out the product of the low halves
// and the carries of the middle ones: it falls short by at most 2, a remainder below 4q, which one
// conditional subtraction brings back below 2q (three operations for the six of an exact high word).
inline __m256i mulShoup(__m256i y, const Root& r, const Consts& c) {
  const __m256i yHi = _mm256_srli_epi64(y, 32);
  __m256i qhat = _mm256_add_epi64(_mm256_mul_epu32(yHi, r.wsHi), _mm256_srli_epi64(_mm256_mul_epu32(yHi, r.ws), 32));
  qhat = _mm256_add_epi64(qhat, _mm256_srli_epi64(_mm256_mul_epu32(y, r.wsHi), 32));
  const __m256i rem = _mm256_sub_epi64(mulLo(y, yHi, r.w, r.wHi), mulLo(qhat, _mm256_srli_epi64(qhat, 32), c.q, c.qHi));
  return subIfAtLeast(rem, c.twoQ);
}

inline __m256i loadu(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(uint64_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Harvey's butterflies: forward on [0, 4q), inverse on [0, 2q).
inline void forwardButterfly(__m256i& x, __m256i& y, const Root& r, const Consts& c) {
  const __m256i u = subIfAtLeast(x, c.twoQ);
  const __m256i v = mulShoup(y, r, c);
  x = _mm256_add_epi64(u, v);
  y = _mm256_add_epi64(_mm256_sub_epi64(u, v), c.twoQ);
}

inline void inverseButterfly(__m256i& x, __m256i& y, const Root& r, const Consts& c) {
  const __m256i u = subIfAtLeast(_mm256_add_epi64(x, y), c.twoQ);
  y = mulShoup(_mm256_add_epi64(_mm256_sub_epi64(x, y), c.twoQ), r, c);
  x = u;
}

// Roots k, k, k + 1, k + 1 (span 2) and k, k + 2, k + 1, k + 3 (span 1, after unpacking).
inline __m256i spreadPair(const uint64_t* s) {
  return _mm256_permute4x64_epi64(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))), 0x50);
}
inline Root pairRoots(const uint64_t* roots, const uint64_t* rs, size_t k) {
  return makeRoot(spreadPair(roots + k), spreadPair(rs + k));
}
inline Root quadRoots(const uint64_t* roots, const uint64_t* rs, size_t k) {
  return makeRoot(_mm256_permute4x64_epi64(loadu(roots + k), 0xD8), _mm256_permute4x64_epi64(loadu(rs + k), 0xD8));
}

// Span 2 (stage m): the two halves of each vector pair up across two vectors.
template <bool forward>
void span2(uint64_t* a, size_t m, const uint64_t* roots, const uint64_t* rs, const Consts& c) {
  for (size_t i = 0; i < m; i += 2) {
    uint64_t* at = a + 4 * i;
    const __m256i lo = loadu(at), hi = loadu(at + 4);
    __m256i x = _mm256_permute2x128_si256(lo, hi, 0x20), y = _mm256_permute2x128_si256(lo, hi, 0x31);
    const Root r = pairRoots(roots, rs, m + i);
    forward ? forwardButterfly(x, y, r, c) : inverseButterfly(x, y, r, c);
    store(at, _mm256_permute2x128_si256(x, y, 0x20));
    store(at + 4, _mm256_permute2x128_si256(x, y, 0x31));
  }
}

}  // namespace

void forwardNttAvx2(uint64_t* a, const NttTables& tb, bool lazy) {
  const size_t n = tb.n();
  const Consts c = makeConsts(tb.modulus().value());
  const uint64_t* roots = tb.roots();
  const uint64_t* rs = tb.rootsShoup();
  size_t m = 1, t = n / 2;
  for (; t >= 4; m <<= 1, t >>= 1) {
    for (size_t i = 0; i < m; ++i) {
      const Root r = broadcastRoot(roots[m + i], rs[m + i]);
      uint64_t* x = a + 2 * i * t;
      uint64_t* y = x + t;
      for (size_t j = 0; j < t; j += 4) {
        __m256i vx = loadu(x + j), vy = loadu(y + j);
        forwardButterfly(vx, vy, r, c);
        store(x + j, vx);
        store(y + j, vy);
      }
    }
  }
  span2<true>(a, m, roots, rs, c);
  m <<= 1;
  // Span 1.
  for (size_t i = 0; i < m; i += 4) {
    uint64_t* at = a + 2 * i;
    const __m256i lo = loadu(at), hi = loadu(at + 4);
    __m256i x = _mm256_unpacklo_epi64(lo, hi), y = _mm256_unpackhi_epi64(lo, hi);
    forwardButterfly(x, y, quadRoots(roots, rs, m + i), c);
    if (!lazy) {
      x = subIfAtLeast(subIfAtLeast(x, c.twoQ), c.q);
      y = subIfAtLeast(subIfAtLeast(y, c.twoQ), c.q);
    }
    store(at, _mm256_unpacklo_epi64(x, y));
    store(at + 4, _mm256_unpackhi_epi64(x, y));
  }
}

void inverseNttAvx2(uint64_t* a, const NttTables& tb, bool lazy) {
  const size_t n = tb.n();
  const Consts c = makeConsts(tb.modulus().value());
  const uint64_t* roots = tb.invRoots();
  const uint64_t* rs = tb.invRootsShoup();
  // Span 1.
  size_t m = n / 2;
  for (size_t i = 0; i < m; i += 4) {
    uint64_t* at = a + 2 * i;
    const __m256i lo = loadu(at), hi = loadu(at + 4);
    __m256i x = _mm256_unpacklo_epi64(lo, hi), y = _mm256_unpackhi_epi64(lo, hi);
    inverseButterfly(x, y, quadRoots(roots, rs, m + i), c);
    store(at, _mm256_unpacklo_epi64(x, y));
    store(at + 4, _mm256_unpackhi_epi64(x, y));
  }
  m >>= 1;
  // Span 2.
  if (m > 1) {
    span2<false>(a, m, roots, rs, c);
    m >>= 1;
  }
  size_t t = 4;
  for (; m > 1; m >>= 1, t <<= 1) {
    for (size_t i = 0; i < m; ++i) {
      const Root r = broadcastRoot(roots[m + i], rs[m + i]);
      uint64_t* x = a + 2 * i * t;
      uint64_t* y = x + t;
      for (size_t j = 0; j < t; j += 4) {
        __m256i vx = loadu(x + j), vy = loadu(y + j);
        inverseButterfly(vx, vy, r, c);
        store(x + j, vx);
        store(y + j, vy);
      }
    }
  }
  // Last stage (t = n / 2 >= 4) with 1/n folded in.
  const Root ni = broadcastRoot(tb.nInv(), tb.nInvShoup());
  const Root wl = broadcastRoot(tb.lastInvRootTimesNInv(), tb.lastInvRootTimesNInvShoup());
  for (size_t j = 0; j < t; j += 4) {
    const __m256i vx = loadu(a + j), vy = loadu(a + j + t);
    // x + y < 4q and x - y + 2q < 4q: below 2^63.
    __m256i u = mulShoup(_mm256_add_epi64(vx, vy), ni, c);
    __m256i v = mulShoup(_mm256_add_epi64(_mm256_sub_epi64(vx, vy), c.twoQ), wl, c);
    if (!lazy) {
      u = subIfAtLeast(u, c.q);
      v = subIfAtLeast(v, c.q);
    }
    store(a + j, u);
    store(a + j + t, v);
  }
}

namespace {

// The column sums of sumTermsAvx2 on four words: a = sum y0 h0 + y1 g0 and m = sum y0 h1 + y1 g1, whose
// value a + 2^30 m is the sum of the terms' products modulo t, and the count of centred terms taken
// negative.
struct Columns {
  __m256i a, m, negatives;
};

struct SumConsts {
  Consts c;
  Root r30;  // 2^30 mod t
  Root one;  // 1, with floor(2^64 / t)
  __m256i low30;
};

// One term's constants broadcast: hat and g = 2^30 hat mod t split at bit 30, and the half of its prime.
struct TermConsts {
  __m256i h0, h1, g0, g1, half;
};

[[gnu::always_inline]] inline void addTerm(Columns& s, __m256i y, const TermConsts& h, const SumConsts& k,
                                           bool centred) {
  const __m256i y0 = _mm256_and_si256(y, k.low30), y1 = _mm256_srli_epi64(y, 30);
  s.a = _mm256_add_epi64(s.a, _mm256_add_epi64(_mm256_mul_epu32(y0, h.h0), _mm256_mul_epu32(y1, h.g0)));
  s.m = _mm256_add_epi64(s.m, _mm256_add_epi64(_mm256_mul_epu32(y0, h.h1), _mm256_mul_epu32(y1, h.g1)));
  // A term above half its prime stands for itself minus that prime: its product loses B. Terms are
  // below 2^61, where the signed comparison is the unsigned one.
  if (centred) s.negatives = _mm256_sub_epi64(s.negatives, _mm256_cmpgt_epi64(y, h.half));
}

// (a + 2^30 m) mod t, reduced, for any a and m: a's high bits carried into m first (the caller keeps the
// sum below 2^64), then m 2^30 in [0, 2t) plus a below 2^30.
template <bool narrow>
[[gnu::always_inline]] inline __m256i reduceColumns(__m256i a, __m256i m, const SumConsts& k) {
  m = _mm256_add_epi64(m, _mm256_srli_epi64(a, 30));
  const __m256i w = _mm256_add_epi64(mulShoup(m, k.r30, k.c), _mm256_and_si256(a, k.low30));
  if (narrow) return subIfAtLeast(mulShoup(w, k.one, k.c), k.c.q);
  // Below 2t + 2^30 <= 3t.
  return subIfAtLeast(subIfAtLeast(w, k.c.q), k.c.q);
}

// A partial sum reduced and split at bit 30, so that the next group of terms cannot overflow the columns.
template <bool narrow>
[[gnu::always_inline]] inline void restart(Columns& s, const SumConsts& k) {
  const __m256i r = reduceColumns<narrow>(s.a, s.m, k);
  s.a = _mm256_and_si256(r, k.low30);
  s.m = _mm256_srli_epi64(r, 30);
}

template <bool narrow>
[[gnu::always_inline]] inline __m256i finish(Columns& s, __m256i nb0, __m256i nb1, const SumConsts& k,
                                             bool centred) {
  if (centred) {
    s.a = _mm256_add_epi64(s.a, _mm256_mul_epu32(s.negatives, nb0));
    s.m = _mm256_add_epi64(s.m, _mm256_mul_epu32(s.negatives, nb1));
  }
  return reduceColumns<narrow>(s.a, s.m, k);
}

// Eight words at a time (two vectors, for fewer broadcasts per product), then four.
template <bool centred, bool narrow>
void sumTermsLoop(const uint64_t* terms, size_t count, size_t n, const uint64_t* split, size_t group,
                  const uint64_t* halves, uint64_t negB, const SumConsts& k, uint64_t* out) {
  const __m256i nb0 = _mm256_set1_epi64x(static_cast<long long>(negB & ((uint64_t(1) << 30) - 1)));
  const __m256i nb1 = _mm256_set1_epi64x(static_cast<long long>(negB >> 30));
  auto termConsts = [&](size_t i) {
    const uint64_t* hg = split + 4 * i;
    return TermConsts{_mm256_set1_epi64x(static_cast<long long>(hg[0])),
                      _mm256_set1_epi64x(static_cast<long long>(hg[1])),
                      _mm256_set1_epi64x(static_cast<long long>(hg[2])),
                      _mm256_set1_epi64x(static_cast<long long>(hg[3])),
                      _mm256_set1_epi64x(centred ? static_cast<long long>(halves[i]) : 0)};
  };
  size_t x = 0;
  for (; x + 8 <= n; x += 8) {
    Columns s0{}, s1{};
    for (size_t i0 = 0; i0 < count; i0 += group) {
      if (i0 > 0) {
        restart<narrow>(s0, k);
        restart<narrow>(s1, k);
      }
      const size_t i1 = std::min(count, i0 + group);
      for (size_t i = i0; i < i1; ++i) {
        const TermConsts h = termConsts(i);
        const uint64_t* row = terms + i * n + x;
        addTerm(s0, loadu(row), h, k, centred);
        addTerm(s1, loadu(row + 4), h, k, centred);
      }
    }
    store(out + x, finish<narrow>(s0, nb0, nb1, k, centred));
    store(out + x + 4, finish<narrow>(s1, nb0, nb1, k, centred));
  }
  if (x < n) {
    Columns s{};
    for (size_t i = 0; i < count; ++i) {
      if (i > 0 && i % group == 0) restart<narrow>(s, k);
      addTerm(s, loadu(terms + i * n + x), termConsts(i), k, centred);
    }
    store(out + x, finish<narrow>(s, nb0, nb1, k, centred));
  }
}

}  // namespace

void sumTermsAvx2(const uint64_t* terms, size_t count, size_t n, const uint64_t* split, size_t group,
                  const uint64_t* halves, uint64_t negB, uint64_t t, uint64_t* out) {
  const uint64_t r30 = (uint64_t(1) << 30) % t;
  const SumConsts k{makeConsts(t), broadcastRoot(r30, shoupPrecompute(r30, t)), broadcastRoot(1, shoupPrecompute(1, t)),
                    _mm256_set1_epi64x((int64_t(1) << 30) - 1)};
  const bool narrow = t < (uint64_t(1) << 30);
  if (halves) {
    narrow ? sumTermsLoop<true, true>(terms, count, n, split, group, halves, negB, k, out)
           : sumTermsLoop<true, false>(terms, count, n, split, group, halves, negB, k, out);
  } else {
    narrow ? sumTermsLoop<false, true>(terms, count, n, split, group, halves, negB, k, out)
           : sumTermsLoop<false, false>(terms, count, n, split, group, halves, negB, k, out);
  }
}

void multiplyScalarAvx2(const uint64_t* in, uint64_t w, uint64_t wShoup, uint64_t* out, size_t n, uint64_t q) {
  const Consts c = makeConsts(q);
  const Root r = broadcastRoot(w, wShoup);
  for (size_t x = 0; x < n; x += 4) store(out + x, subIfAtLeast(mulShoup(loadu(in + x), r, c), c.q));
}

}  // namespace detail
}  // namespace ckks

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
