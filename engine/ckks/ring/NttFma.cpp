// NTT kernels in double-precision lanes for primes below 2^50 (AVX2 and FMA): a multiplication by a root
// costs six floating-point operations on four words, against some thirty integer ones for 64-bit words
// built from 32-bit products. The words become doubles at the first stage and words again, reduced, at the
// last one; in between they stay signed and grow by less than q per forward stage (doubling per inverse
// stage), and a stage reduces them to within q/2 only when the next one could exceed what a product takes.

// GCC 12 reports its own intrinsic headers as reading uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>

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

inline __m256d loadd(const double* p) { return _mm256_loadu_pd(p); }
inline void stored(double* p, __m256d v) { _mm256_storeu_pd(p, v); }
inline __m256i loadw(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void storew(uint64_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// A root and its quotient by q (from the 52-bit Shoup quotient, exact in a double).
struct Root {
  __m256d w, wq;
};

inline Root broadcastRoot(const uint64_t* roots, const uint64_t* shoup52, size_t k) {
  return {_mm256_set1_pd(static_cast<double>(roots[k])), _mm256_set1_pd(static_cast<double>(shoup52[k]) * 0x1p-52)};
}

inline Root rootsFromWords(__m256i w, __m256i ws, const Prime& p) {
  return {fma::toDouble(w, p), _mm256_mul_pd(fma::toDouble(ws, p), _mm256_set1_pd(0x1p-52))};
}

// Words s[0], s[0], s[1], s[1].
inline __m256i spreadPair(const uint64_t* s) {
  return _mm256_permute4x64_epi64(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))), 0x50);
}

// Roots k, k, k + 1, k + 1 (the pairs of a span-2 stage).
inline Root pairRoots(const uint64_t* roots, const uint64_t* shoup52, size_t k, const Prime& p) {
  return rootsFromWords(spreadPair(roots + k), spreadPair(shoup52 + k), p);
}

// Roots k, k + 2, k + 1, k + 3 (the lanes of a span-1 stage after unpacking).
inline Root quadRoots(const uint64_t* roots, const uint64_t* shoup52, size_t k, const Prime& p) {
  return rootsFromWords(_mm256_permute4x64_epi64(loadw(roots + k), 0xD8),
                        _mm256_permute4x64_epi64(loadw(shoup52 + k), 0xD8), p);
}

// Value bounds of a transform, in absolute terms.
struct Bound {
  double q;
  double value;
  double reduced() const { return q / 2 + 1; }
};

// How a stage treats its input and its sums.
struct StageMode {
  const uint64_t* words;  // the input as words (first stage), else null
  bool reduceInput;       // reduce loaded words first (their range passes what a product takes)
  bool reduceSums;        // reduce the non-multiplied outputs
};

inline __m256d loadInput(const double* d, const uint64_t* words, size_t at, bool reduce, const Prime& p) {
  if (!words) return loadd(d + at);
  const __m256d v = fma::toDouble(loadw(words + at), p);
  return reduce ? fma::reduceBalanced(v, p) : v;
}

// Forward butterfly: (x + y w, x - y w).
inline void forwardButterfly(__m256d& x, __m256d& y, const Root& r, bool reduceX, const Prime& p) {
  if (reduceX) x = fma::reduceBalanced(x, p);
  const __m256d v = fma::mulRoot(y, r.w, r.wq, p);
  y = _mm256_sub_pd(x, v);
  x = _mm256_add_pd(x, v);
}

// Inverse butterfly: (x + y, (x - y) w).
inline void inverseButterfly(__m256d& x, __m256d& y, const Root& r, bool reduceSum, const Prime& p) {
  const __m256d s = _mm256_add_pd(x, y);
  y = fma::mulRoot(_mm256_sub_pd(x, y), r.w, r.wq, p);
  x = reduceSum ? fma::reduceBalanced(s, p) : s;
}

// Reduced words from the last stage's doubles: (-q, q) when `small`, else any |x| < 2^52.
inline __m256i finish(__m256d x, bool small, const Prime& p) {
  if (!small) x = fma::reduceBalanced(x, p);
  return fma::toWord(fma::makePositive(x, p), p);
}

// Spans of four and more: every vector of a span shares its root.
void forwardWideStage(double* d, size_t m, size_t t, const uint64_t* roots, const uint64_t* shoup52,
                      const StageMode& mode, const Prime& p) {
  for (size_t i = 0; i < m; ++i) {
    const Root r = broadcastRoot(roots, shoup52, m + i);
    const size_t base = 2 * i * t;
    for (size_t j = base; j < base + t; j += 4) {
      __m256d x = loadInput(d, mode.words, j, mode.reduceInput, p);
      __m256d y = loadInput(d, mode.words, j + t, mode.reduceInput, p);
      forwardButterfly(x, y, r, mode.reduceSums, p);
      stored(d + j, x);
      stored(d + j + t, y);
    }
  }
}

void inverseWideStage(double* d, size_t m, size_t t, const uint64_t* roots, const uint64_t* shoup52,
                      bool reduceSums, const Prime& p) {
  for (size_t i = 0; i < m; ++i) {
    const Root r = broadcastRoot(roots, shoup52, m + i);
    const size_t base = 2 * i * t;
    for (size_t j = base; j < base + t; j += 4) {
      __m256d x = loadd(d + j), y = loadd(d + j + t);
      inverseButterfly(x, y, r, reduceSums, p);
      stored(d + j, x);
      stored(d + j + t, y);
    }
  }
}

// The stage bookkeeping: whether the sums of a stage must be reduced so that the next products stay exact.
bool forwardMustReduce(Bound& b) {
  const bool reduce = b.value + b.q > fma::mulInputLimit;
  b.value = (reduce ? b.reduced() : b.value) + b.q;
  return reduce;
}

bool inverseMustReduce(Bound& b) {
  const bool reduce = 4 * b.value > fma::mulInputLimit;
  b.value = std::max(reduce ? b.reduced() : 2 * b.value, b.q);
  return reduce;
}

}  // namespace

void forwardNttFma(const uint64_t* in, uint64_t* out, const NttTables& tb) {
  const size_t n = tb.n();
  const uint64_t qv = tb.modulus().value();
  const Prime p(qv);
  const uint64_t* roots = tb.roots();
  const uint64_t* shoup52 = tb.rootsShoup52();
  double* d = reinterpret_cast<double*>(out);
  Bound b{static_cast<double>(qv), 4 * static_cast<double>(qv)};
  // Inputs up to 4q pass the product's limit for primes from 2^49: reduce them as they are loaded.
  const bool reduceInput = b.value > fma::mulInputLimit;
  if (reduceInput) b.value = b.reduced();
  size_t m = 1, t = n / 2;
  for (; t >= 4; m <<= 1, t >>= 1) {
    const StageMode mode{m == 1 ? in : nullptr, m == 1 && reduceInput, forwardMustReduce(b)};
    forwardWideStage(d, m, t, roots, shoup52, mode, p);
  }
  // Span 2: the two halves of each vector pair up across two vectors.
  const bool reduce2 = forwardMustReduce(b);
  for (size_t i = 0; i < m; i += 2) {
    double* at = d + 4 * i;
    const __m256d lo = loadd(at), hi = loadd(at + 4);
    __m256d x = _mm256_permute2f128_pd(lo, hi, 0x20), y = _mm256_permute2f128_pd(lo, hi, 0x31);
    forwardButterfly(x, y, pairRoots(roots, shoup52, m + i, p), reduce2, p);
    stored(at, _mm256_permute2f128_pd(x, y, 0x20));
    stored(at + 4, _mm256_permute2f128_pd(x, y, 0x31));
  }
  m <<= 1;
  // Span 1, writing reduced words.
  const bool reduce1 = forwardMustReduce(b);
  for (size_t i = 0; i < m; i += 4) {
    double* at = d + 2 * i;
    const __m256d lo = loadd(at), hi = loadd(at + 4);
    __m256d x = _mm256_unpacklo_pd(lo, hi), y = _mm256_unpackhi_pd(lo, hi);
    forwardButterfly(x, y, quadRoots(roots, shoup52, m + i, p), reduce1, p);
    const __m256i wx = finish(x, false, p), wy = finish(y, false, p);
    storew(out + 2 * i, _mm256_unpacklo_epi64(wx, wy));
    storew(out + 2 * i + 4, _mm256_unpackhi_epi64(wx, wy));
  }
}

void inverseNttFma(uint64_t* a, const NttTables& tb) {
  const size_t n = tb.n();
  const uint64_t qv = tb.modulus().value();
  const Prime p(qv);
  const uint64_t* roots = tb.invRoots();
  const uint64_t* shoup52 = tb.invRootsShoup52();
  double* d = reinterpret_cast<double*>(a);
  Bound b{static_cast<double>(qv), 2 * static_cast<double>(qv)};
  // Differences of inputs up to 2q pass the product's limit for primes from 2^49.
  const bool reduceInput = 2 * b.value > fma::mulInputLimit;
  if (reduceInput) b.value = b.reduced();
  // Span 1, reading words.
  size_t m = n / 2;
  bool reduce = inverseMustReduce(b);
  for (size_t i = 0; i < m; i += 4) {
    const __m256d lo = loadInput(d, a, 2 * i, reduceInput, p), hi = loadInput(d, a, 2 * i + 4, reduceInput, p);
    __m256d x = _mm256_unpacklo_pd(lo, hi), y = _mm256_unpackhi_pd(lo, hi);
    inverseButterfly(x, y, quadRoots(roots, shoup52, m + i, p), reduce, p);
    stored(d + 2 * i, _mm256_unpacklo_pd(x, y));
    stored(d + 2 * i + 4, _mm256_unpackhi_pd(x, y));
  }
  m >>= 1;
  // Span 2.
  if (m > 1) {
    reduce = inverseMustReduce(b);
    for (size_t i = 0; i < m; i += 2) {
      double* at = d + 4 * i;
      const __m256d lo = loadd(at), hi = loadd(at + 4);
      __m256d x = _mm256_permute2f128_pd(lo, hi, 0x20), y = _mm256_permute2f128_pd(lo, hi, 0x31);
      inverseButterfly(x, y, pairRoots(roots, shoup52, m + i, p), reduce, p);
      stored(at, _mm256_permute2f128_pd(x, y, 0x20));
      stored(at + 4, _mm256_permute2f128_pd(x, y, 0x31));
    }
    m >>= 1;
  }
  size_t t = 4;
  for (; m > 1; m >>= 1, t <<= 1) inverseWideStage(d, m, t, roots, shoup52, inverseMustReduce(b), p);
  // Last stage with 1/n folded in: both outputs are products, in (-q, q).
  const Root ni{_mm256_set1_pd(static_cast<double>(tb.nInv())),
                _mm256_set1_pd(static_cast<double>(tb.nInvShoup52()) * 0x1p-52)};
  const Root wl{_mm256_set1_pd(static_cast<double>(tb.lastInvRootTimesNInv())),
                _mm256_set1_pd(static_cast<double>(tb.lastInvRootTimesNInvShoup52()) * 0x1p-52)};
  for (size_t j = 0; j < t; j += 4) {
    const __m256d x = loadd(d + j), y = loadd(d + j + t);
    const __m256d u = fma::mulRoot(_mm256_add_pd(x, y), ni.w, ni.wq, p);
    const __m256d v = fma::mulRoot(_mm256_sub_pd(x, y), wl.w, wl.wq, p);
    storew(a + j, finish(u, true, p));
    storew(a + j + t, finish(v, true, p));
  }
}

}  // namespace detail
}  // namespace ckks

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
