// Word kernels in double-precision lanes for primes below 2^50 (AVX2 and FMA): element-wise products,
// inner products, the sums of a base conversion and the last step of a division by dropped primes. Every
// product is reduced to (-q, q) as it is made and the sums stay exact (below 2^52) between reductions;
// outputs are reduced words, exactly those of the other kernels.

// GCC 12 reports its own intrinsic headers as reading uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "ckks/ring/InnerProduct.h"
#include "ckks/ring/NttKernels.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

#include "ckks/ring/FmaModArith.h"

namespace ckks {
namespace detail {

namespace {

using fma::Prime;

inline __m256d loadWords(const uint64_t* p, const Prime& q) {
  return fma::toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), q);
}

// Reduced words from a sum in (-2^52, 2^52).
inline void storeReduced(uint64_t* p, __m256d x, const Prime& q) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), fma::toWord(fma::makePositive(fma::reduceBalanced(x, q), q), q));
}

// A word below 2^61 modulo q, in (-q, q + 2^32): h (2^32 mod q) + l for the halves h 2^32 + l of the word;
// r32 holds 2^32 mod q.
inline __m256d reduceWide(__m256i v, __m256d r32, const Prime& q) {
  const __m256d h = fma::mulMod(fma::toDouble(_mm256_srli_epi64(v, 32), q), r32, q);
  return _mm256_add_pd(h, fma::toDouble(_mm256_and_si256(v, _mm256_set1_epi64x(0xFFFFFFFFLL)), q));
}

// Sums of products (each in (-q, q)) that may be added before a reduction keeps them below 2^52.
size_t termsPerReduction(uint64_t q) { return static_cast<size_t>(0x1p52 / static_cast<double>(q)) - 1; }

}  // namespace

void multiplyAddWordsFma(const uint64_t* a, const uint64_t* b, const uint64_t* c, uint64_t* out, size_t n,
                         uint64_t qv) {
  const Prime q(qv);
  for (size_t x = 0; x < n; x += 4) {
    __m256d r = fma::mulMod(loadWords(a + x, q), loadWords(b + x, q), q);
    if (c) r = _mm256_add_pd(r, loadWords(c + x, q));  // (-q, 2q)
    r = _mm256_sub_pd(r, _mm256_and_pd(_mm256_cmp_pd(r, q.q, _CMP_GE_OQ), q.q));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), fma::toWord(fma::makePositive(r, q), q));
  }
}

void innerProductFma(const uint64_t* const* src, const uint64_t* const* b, size_t terms, size_t n, uint64_t qv,
                     uint64_t* out, bool accumulate) {
  const Prime q(qv);
  const size_t perReduction = termsPerReduction(qv);
  for (size_t x = 0; x < n; x += 4) {
    __m256d acc = accumulate ? loadWords(out + x, q) : q.zero;
    size_t pending = 1;
    for (size_t j = 0; j < terms; ++j, ++pending) {
      if (pending >= perReduction) {
        acc = fma::reduceBalanced(acc, q);
        pending = 1;
      }
      acc = _mm256_add_pd(acc, fma::mulMod(loadWords(src[j] + x, q), loadWords(b[j] + x, q), q));
    }
    storeReduced(out + x, acc, q);
  }
}

void innerProduct2Fma(const uint64_t* const* src, const uint64_t* const* b, const uint64_t* const* a, size_t terms,
                      size_t n, uint64_t qv, uint64_t* out0, uint64_t* out1, bool accumulate) {
  constexpr size_t prefetchWords = 64;
  const Prime q(qv);
  const size_t perReduction = termsPerReduction(qv);
  for (size_t x = 0; x < n; x += 4) {
    __m256d acc0 = accumulate ? loadWords(out0 + x, q) : q.zero;
    __m256d acc1 = accumulate ? loadWords(out1 + x, q) : q.zero;
    size_t pending = 1;
    for (size_t j = 0; j < terms; ++j, ++pending) {
      if (pending >= perReduction) {
        acc0 = fma::reduceBalanced(acc0, q);
        acc1 = fma::reduceBalanced(acc1, q);
        pending = 1;
      }
      // The key rows come from memory, many streams at once: fetch ahead of the hardware prefetcher.
      if ((x & 7) == 0) {
        _mm_prefetch(reinterpret_cast<const char*>(b[j] + x + prefetchWords), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(a[j] + x + prefetchWords), _MM_HINT_T0);
      }
      const __m256d s = loadWords(src[j] + x, q);
      acc0 = _mm256_add_pd(acc0, fma::mulMod(s, loadWords(b[j] + x, q), q));
      acc1 = _mm256_add_pd(acc1, fma::mulMod(s, loadWords(a[j] + x, q), q));
    }
    storeReduced(out0 + x, acc0, q);
    storeReduced(out1 + x, acc1, q);
  }
}

void sumTermsFma(const uint64_t* terms, size_t count, size_t n, const uint64_t* hat, const uint64_t* hatShoup52,
                 const uint64_t* halves, uint64_t negB, uint64_t t, uint64_t* out) {
  const Prime q(t);
  const __m256d vnegB = _mm256_set1_pd(static_cast<double>(negB));
  // A product and a correction per term: each adds less than 2t.
  const size_t perReduction = termsPerReduction(t) / 2;
  for (size_t x = 0; x < n; x += 4) {
    __m256d acc = q.zero;
    size_t pending = 1;
    for (size_t i = 0; i < count; ++i, ++pending) {
      if (pending >= perReduction) {
        acc = fma::reduceBalanced(acc, q);
        pending = 1;
      }
      const __m256d v = loadWords(terms + i * n + x, q);
      const __m256d w = _mm256_set1_pd(static_cast<double>(hat[i]));
      const __m256d wq = _mm256_set1_pd(static_cast<double>(hatShoup52[i]) * 0x1p-52);
      acc = _mm256_add_pd(acc, fma::mulRoot(v, w, wq, q));
      if (halves) {
        // A term above half its prime stands for itself minus that prime: its product loses B.
        const __m256d upper = _mm256_cmp_pd(v, _mm256_set1_pd(static_cast<double>(halves[i])), _CMP_GT_OQ);
        acc = _mm256_add_pd(acc, _mm256_and_pd(upper, vnegB));
      }
    }
    storeReduced(out + x, acc, q);
  }
}

void divisionPrepareRowFma(const uint64_t* src, uint64_t* y, size_t n, uint64_t qv, uint64_t h, bool reduce) {
  const Prime q(qv);
  const __m256d r32 = _mm256_set1_pd(static_cast<double>((uint64_t(1) << 32) % qv));
  const __m256d vh = _mm256_set1_pd(static_cast<double>(h));
  for (size_t x = 0; x < n; x += 4) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + x));
    const __m256d r = reduce ? reduceWide(v, r32, q) : fma::toDouble(v, q);
    storeReduced(y + x, _mm256_sub_pd(r, vh), q);
  }
}

void divisionFinishRowFma(const uint64_t* xr, const uint64_t* y, uint64_t* out, size_t n, uint64_t qv, uint64_t d,
                          uint64_t dShoup52, bool accumulate) {
  const Prime q(qv);
  const __m256d w = _mm256_set1_pd(static_cast<double>(d));
  const __m256d wq = _mm256_set1_pd(static_cast<double>(dShoup52) * 0x1p-52);
  for (size_t x = 0; x < n; x += 4) {
    __m256d r = fma::mulRoot(_mm256_sub_pd(loadWords(xr + x, q), loadWords(y + x, q)), w, wq, q);
    if (accumulate) r = _mm256_add_pd(r, loadWords(out + x, q));  // (-q, 2q)
    storeReduced(out + x, r, q);
  }
}

bool reduceIntegralDoublesFma(const double* v, uint64_t* out, size_t n, uint64_t qv) {
  const Prime q(qv);
  const __m256d limit = _mm256_set1_pd(0x1p52);
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
  for (size_t x = 0; x < n; x += 4) {
    const __m256d c = _mm256_loadu_pd(v + x);
    if (_mm256_movemask_pd(_mm256_cmp_pd(_mm256_and_pd(c, magnitude), limit, _CMP_NLT_UQ)) != 0) return false;
    storeReduced(out + x, c, q);
  }
  return true;
}

void liftCentredAvx2(const uint64_t* c, uint64_t* out, size_t n, uint64_t p, uint64_t t) {
  const __m256i half = _mm256_set1_epi64x(static_cast<long long>(p >> 1));
  if (p <= 4 * t) {
    // c - p + 2t: in [0, 4t) and congruent to c - p.
    const __m256i shift = _mm256_set1_epi64x(static_cast<long long>(2 * t - p));
    for (size_t x = 0; x < n; x += 4) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + x));
      const __m256i upper = _mm256_cmpgt_epi64(v, half);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_add_epi64(v, _mm256_and_si256(upper, shift)));
    }
    return;
  }
  // (c mod t) - [c > p/2] (p mod t), reduced in double-precision lanes.
  const Prime q(t);
  const __m256d r32 = _mm256_set1_pd(static_cast<double>((uint64_t(1) << 32) % t));
  const __m256d pMod = _mm256_set1_pd(static_cast<double>(p % t));
  for (size_t x = 0; x < n; x += 4) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + x));
    __m256d r = reduceWide(v, r32, q);
    const __m256d upper = _mm256_castsi256_pd(_mm256_cmpgt_epi64(v, half));
    r = _mm256_sub_pd(r, _mm256_and_pd(upper, pMod));  // (-2t, t + 2^32)
    storeReduced(out + x, r, q);
  }
}

}  // namespace detail
}  // namespace ckks

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
