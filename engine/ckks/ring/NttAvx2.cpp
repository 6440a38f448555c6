// AVX2 NTT kernels for any prime below 2^61, four words per vector. AVX2 has no 64-bit multiplier: the
// high word of the Shoup quotient product and the low words come from 32-bit products. Spans of 4 and
// more run in vectors; the spans of 2 and 1 run word by word. Compiled for AVX2 through a target region
// only; the dispatcher calls these when the CPU reports AVX2.

// GCC 12 reports its own intrinsic headers as reading uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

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
  __m256i q, twoQ, low32;
};

inline __m256i mulHi(__m256i a, __m256i b, const Consts& c) {
  __m256i aHi = _mm256_srli_epi64(a, 32);
  __m256i bHi = _mm256_srli_epi64(b, 32);
  __m256i ll = _mm256_mul_epu32(a, b);
  __m256i lh = _mm256_mul_epu32(a, bHi);
  __m256i hl = _mm256_mul_epu32(aHi, b);
  __m256i hh = _mm256_mul_epu32(aHi, bHi);
  __m256i mid = _mm256_add_epi64(_mm256_srli_epi64(ll, 32), _mm256_and_si256(lh, c.low32));
  mid = _mm256_add_epi64(mid, _mm256_and_si256(hl, c.low32));
  __m256i hi = _mm256_add_epi64(hh, _mm256_srli_epi64(lh, 32));
  hi = _mm256_add_epi64(hi, _mm256_srli_epi64(hl, 32));
  return _mm256_add_epi64(hi, _mm256_srli_epi64(mid, 32));
}

inline __m256i mulLo(__m256i a, __m256i b) {
  __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(a, _mm256_srli_epi64(b, 32)),
                                   _mm256_mul_epu32(_mm256_srli_epi64(a, 32), b));
  return _mm256_add_epi64(_mm256_mul_epu32(a, b), _mm256_slli_epi64(cross, 32));
}

// y * w mod q in [0, 2q) for any 64-bit y, ws = floor(w * 2^64 / q).
inline __m256i mulShoup(__m256i y, __m256i w, __m256i ws, const Consts& c) {
  return _mm256_sub_epi64(mulLo(y, w), mulLo(mulHi(y, ws, c), c.q));
}

// x - m when x >= m, for values below 2^63 (signed comparison is exact there).
inline __m256i subIfAtLeast(__m256i x, __m256i m) {
  __m256i below = _mm256_cmpgt_epi64(m, x);
  return _mm256_sub_epi64(x, _mm256_andnot_si256(below, m));
}

inline __m256i loadu(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(uint64_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

}  // namespace

void forwardNttAvx2(uint64_t* a, const NttTables& tb, bool lazy) {
  const size_t n = tb.n();
  const uint64_t q = tb.modulus().value(), twoQ = 2 * q;
  const Consts c{_mm256_set1_epi64x(static_cast<long long>(q)), _mm256_set1_epi64x(static_cast<long long>(twoQ)),
                 _mm256_set1_epi64x(0xFFFFFFFFLL)};
  const uint64_t* roots = tb.roots();
  const uint64_t* rs = tb.rootsShoup();
  size_t m = 1, t = n / 2;
  for (; t >= 4; m <<= 1, t >>= 1) {
    for (size_t i = 0; i < m; ++i) {
      const __m256i w = _mm256_set1_epi64x(static_cast<long long>(roots[m + i]));
      const __m256i ws = _mm256_set1_epi64x(static_cast<long long>(rs[m + i]));
      uint64_t* x = a + 2 * i * t;
      uint64_t* y = x + t;
      for (size_t j = 0; j < t; j += 4) {
        __m256i u = subIfAtLeast(loadu(x + j), c.twoQ);
        __m256i v = mulShoup(loadu(y + j), w, ws, c);
        store(x + j, _mm256_add_epi64(u, v));
        store(y + j, _mm256_add_epi64(_mm256_sub_epi64(u, v), c.twoQ));
      }
    }
  }
  for (; m < n; m <<= 1, t >>= 1) {
    for (size_t i = 0; i < m; ++i) {
      const uint64_t w = roots[m + i], ws = rs[m + i];
      uint64_t* x = a + 2 * i * t;
      uint64_t* y = x + t;
      for (size_t j = 0; j < t; ++j) {
        uint64_t u = x[j];
        u -= (u >= twoQ) ? twoQ : 0;
        uint64_t v = mulModShoupLazy(y[j], w, ws, q);
        x[j] = u + v;
        y[j] = u - v + twoQ;
      }
    }
  }
  if (!lazy) {
    for (size_t j = 0; j < n; j += 4) store(a + j, subIfAtLeast(subIfAtLeast(loadu(a + j), c.twoQ), c.q));
  }
}

void inverseNttAvx2(uint64_t* a, const NttTables& tb, bool lazy) {
  const size_t n = tb.n();
  const uint64_t q = tb.modulus().value(), twoQ = 2 * q;
  const Consts c{_mm256_set1_epi64x(static_cast<long long>(q)), _mm256_set1_epi64x(static_cast<long long>(twoQ)),
                 _mm256_set1_epi64x(0xFFFFFFFFLL)};
  const uint64_t* roots = tb.invRoots();
  const uint64_t* rs = tb.invRootsShoup();
  size_t m = n / 2, t = 1;
  for (; t < 4 && m > 1; m >>= 1, t <<= 1) {
    for (size_t i = 0; i < m; ++i) {
      const uint64_t w = roots[m + i], ws = rs[m + i];
      uint64_t* x = a + 2 * i * t;
      uint64_t* y = x + t;
      for (size_t j = 0; j < t; ++j) {
        uint64_t u = x[j] + y[j];
        u -= (u >= twoQ) ? twoQ : 0;
        uint64_t v = x[j] - y[j] + twoQ;
        x[j] = u;
        y[j] = mulModShoupLazy(v, w, ws, q);
      }
    }
  }
  for (; m > 1; m >>= 1, t <<= 1) {
    for (size_t i = 0; i < m; ++i) {
      const __m256i w = _mm256_set1_epi64x(static_cast<long long>(roots[m + i]));
      const __m256i ws = _mm256_set1_epi64x(static_cast<long long>(rs[m + i]));
      uint64_t* x = a + 2 * i * t;
      uint64_t* y = x + t;
      for (size_t j = 0; j < t; j += 4) {
        __m256i vx = loadu(x + j), vy = loadu(y + j);
        store(x + j, subIfAtLeast(_mm256_add_epi64(vx, vy), c.twoQ));
        store(y + j, mulShoup(_mm256_add_epi64(_mm256_sub_epi64(vx, vy), c.twoQ), w, ws, c));
      }
    }
  }
  // Last stage (t = n / 2 >= 4) with 1/n folded in.
  const __m256i ni = _mm256_set1_epi64x(static_cast<long long>(tb.nInv()));
  const __m256i nis = _mm256_set1_epi64x(static_cast<long long>(tb.nInvShoup()));
  const __m256i wl = _mm256_set1_epi64x(static_cast<long long>(tb.lastInvRootTimesNInv()));
  const __m256i wls = _mm256_set1_epi64x(static_cast<long long>(tb.lastInvRootTimesNInvShoup()));
  uint64_t* x = a;
  uint64_t* y = a + t;
  for (size_t j = 0; j < t; j += 4) {
    __m256i vx = loadu(x + j), vy = loadu(y + j);
    __m256i u = mulShoup(_mm256_add_epi64(vx, vy), ni, nis, c);
    __m256i v = mulShoup(_mm256_add_epi64(_mm256_sub_epi64(vx, vy), c.twoQ), wl, wls, c);
    if (!lazy) {
      u = subIfAtLeast(u, c.q);
      v = subIfAtLeast(v, c.q);
    }
    store(x + j, u);
    store(y + j, v);
  }
}

}  // namespace detail
}  // namespace ckks

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
