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

// A root and its quotient by q, wq = w (1 / q) within 2^-52 of w / q: what mulRoot needs.
struct Root {
  __m256d w, wq;
};

inline Root broadcastRoot(uint64_t w, const Prime& p) {
  const __m256d wd = _mm256_set1_pd(static_cast<double>(w));
  return {wd, _mm256_mul_pd(wd, p.qInv)};
}

inline Root rootsFromWords(__m256i w, const Prime& p) {
  const __m256d wd = fma::toDouble(w, p);
  return {wd, _mm256_mul_pd(wd, p.qInv)};
}

// Words s[0], s[0], s[1], s[1].
inline __m256i spreadPair(const uint64_t* s) {
  return _mm256_permute4x64_epi64(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))), 0x50);
}

// Roots k, k, k + 1, k + 1 (the pairs of a span-2 stage).
inline Root pairRoots(const uint64_t* roots, size_t k, const Prime& p) {
  return rootsFromWords(spreadPair(roots + k), p);
}

// Roots k, k + 2, k + 1, k + 3 (the lanes of a span-1 stage after unpacking).
inline Root quadRoots(const uint64_t* roots, size_t k, const Prime& p) {
  return rootsFromWords(_mm256_permute4x64_epi64(loadw(roots + k), 0xD8), p);
}

// Value bounds of a transform, in absolute terms.
struct Bound {
  double q;
  double value;
  double reduced() const { return q / 2 + 1; }
};

// What the first stage reads: its own doubles, or words as they are, reduced as they are loaded (their
// range passes what a product takes), or residues modulo another prime p lifted centred (those above p/2
// standing for themselves minus p).
enum class Input { Doubles, Words, ReducedWords, CentredWords };

struct Centring {
  __m256d half, p;
};

// How a stage treats its input and its sums.
struct StageMode {
  Input input;
  const uint64_t* words;  // the input as words, for the first stage
  Centring centring;
  bool reduceSums;  // reduce the non-multiplied outputs
};

inline __m256d loadInput(const double* d, Input input, const uint64_t* words, const Centring& c, size_t at,
                         const Prime& p) {
  if (input == Input::Doubles) return loadd(d + at);
  const __m256d v = fma::toDouble(loadw(words + at), p);
  if (input == Input::ReducedWords) return fma::reduceBalanced(v, p);
  if (input == Input::CentredWords) return _mm256_sub_pd(v, _mm256_and_pd(_mm256_cmp_pd(v, c.half, _CMP_GT_OQ), c.p));
  return v;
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

// Spans of four and more: every vector of a span shares its root. Two vectors per step give the
// out-of-order core independent chains to overlap.
template <Input input, bool reduceSums>
void forwardWide(double* d, const StageMode& mode, size_t m, size_t t, size_t i0, size_t i1, const uint64_t* roots,
                 const Prime& p) {
  const uint64_t* in = mode.words;
  const Centring& c = mode.centring;
  for (size_t i = i0; i < i1; ++i) {
    const Root r = broadcastRoot(roots[m + i], p);
    const size_t base = 2 * i * t;
    if (t == 4) {
      __m256d x = loadInput(d, input, in, c, base, p);
      __m256d y = loadInput(d, input, in, c, base + 4, p);
      forwardButterfly(x, y, r, reduceSums, p);
      stored(d + base, x);
      stored(d + base + 4, y);
      continue;
    }
    for (size_t j = base; j < base + t; j += 8) {
      __m256d x0 = loadInput(d, input, in, c, j, p);
      __m256d y0 = loadInput(d, input, in, c, j + t, p);
      __m256d x1 = loadInput(d, input, in, c, j + 4, p);
      __m256d y1 = loadInput(d, input, in, c, j + t + 4, p);
      forwardButterfly(x0, y0, r, reduceSums, p);
      forwardButterfly(x1, y1, r, reduceSums, p);
      stored(d + j, x0);
      stored(d + j + t, y0);
      stored(d + j + 4, x1);
      stored(d + j + t + 4, y1);
    }
  }
}

template <Input input>
void forwardWideStage(double* d, const StageMode& mode, size_t m, size_t t, size_t i0, size_t i1,
                      const uint64_t* roots, const Prime& p) {
  mode.reduceSums ? forwardWide<input, true>(d, mode, m, t, i0, i1, roots, p)
                  : forwardWide<input, false>(d, mode, m, t, i0, i1, roots, p);
}

void forwardWideStage(double* d, size_t m, size_t t, size_t i0, size_t i1, const uint64_t* roots,
                      const StageMode& mode, const Prime& p) {
  switch (mode.input) {
  case Input::Doubles: return forwardWideStage<Input::Doubles>(d, mode, m, t, i0, i1, roots, p);
  case Input::Words: return forwardWideStage<Input::Words>(d, mode, m, t, i0, i1, roots, p);
  case Input::ReducedWords: return forwardWideStage<Input::ReducedWords>(d, mode, m, t, i0, i1, roots, p);
  case Input::CentredWords: return forwardWideStage<Input::CentredWords>(d, mode, m, t, i0, i1, roots, p);
  }
}

template <bool reduceSums>
void inverseWide(double* d, size_t m, size_t t, size_t i0, size_t i1, const uint64_t* roots,
                 const Prime& p) {
  for (size_t i = i0; i < i1; ++i) {
    const Root r = broadcastRoot(roots[m + i], p);
    const size_t base = 2 * i * t;
    if (t == 4) {
      __m256d x = loadd(d + base), y = loadd(d + base + 4);
      inverseButterfly(x, y, r, reduceSums, p);
      stored(d + base, x);
      stored(d + base + 4, y);
      continue;
    }
    for (size_t j = base; j < base + t; j += 8) {
      __m256d x0 = loadd(d + j), y0 = loadd(d + j + t), x1 = loadd(d + j + 4), y1 = loadd(d + j + t + 4);
      inverseButterfly(x0, y0, r, reduceSums, p);
      inverseButterfly(x1, y1, r, reduceSums, p);
      stored(d + j, x0);
      stored(d + j + t, y0);
      stored(d + j + 4, x1);
      stored(d + j + t + 4, y1);
    }
  }
}

void inverseWideStage(double* d, size_t m, size_t t, size_t i0, size_t i1, const uint64_t* roots, bool reduceSums,
                      const Prime& p) {
  reduceSums ? inverseWide<true>(d, m, t, i0, i1, roots, p)
             : inverseWide<false>(d, m, t, i0, i1, roots, p);
}

// Span 2 (groups [i0, i1) of stage m): the two halves of each vector pair up across two vectors.
template <bool forward>
void span2(double* d, size_t m, size_t i0, size_t i1, const uint64_t* roots, bool reduce, const Prime& p) {
  for (size_t i = i0; i < i1; i += 2) {
    double* at = d + 4 * i;
    const __m256d lo = loadd(at), hi = loadd(at + 4);
    __m256d x = _mm256_permute2f128_pd(lo, hi, 0x20), y = _mm256_permute2f128_pd(lo, hi, 0x31);
    const Root r = pairRoots(roots, m + i, p);
    forward ? forwardButterfly(x, y, r, reduce, p) : inverseButterfly(x, y, r, reduce, p);
    stored(at, _mm256_permute2f128_pd(x, y, 0x20));
    stored(at + 4, _mm256_permute2f128_pd(x, y, 0x31));
  }
}

// Span 1, writing reduced words.
void forwardSpan1(double* d, uint64_t* out, size_t m, size_t i0, size_t i1, const uint64_t* roots, bool reduce,
                  const Prime& p) {
  for (size_t i = i0; i < i1; i += 4) {
    double* at = d + 2 * i;
    const __m256d lo = loadd(at), hi = loadd(at + 4);
    __m256d x = _mm256_unpacklo_pd(lo, hi), y = _mm256_unpackhi_pd(lo, hi);
    forwardButterfly(x, y, quadRoots(roots, m + i, p), reduce, p);
    const __m256i wx = finish(x, false, p), wy = finish(y, false, p);
    storew(out + 2 * i, _mm256_unpacklo_epi64(wx, wy));
    storew(out + 2 * i + 4, _mm256_unpackhi_epi64(wx, wy));
  }
}

// Span 1, reading words.
void inverseSpan1(double* d, const uint64_t* words, size_t m, size_t i0, size_t i1, const uint64_t* roots,
                  bool reduceInput, bool reduce, const Prime& p) {
  for (size_t i = i0; i < i1; i += 4) {
    const Input input = reduceInput ? Input::ReducedWords : Input::Words;
    const __m256d lo = loadInput(d, input, words, Centring{}, 2 * i, p);
    const __m256d hi = loadInput(d, input, words, Centring{}, 2 * i + 4, p);
    __m256d x = _mm256_unpacklo_pd(lo, hi), y = _mm256_unpackhi_pd(lo, hi);
    inverseButterfly(x, y, quadRoots(roots, m + i, p), reduce, p);
    stored(d + 2 * i, _mm256_unpacklo_pd(x, y));
    stored(d + 2 * i + 4, _mm256_unpackhi_pd(x, y));
  }
}

// Stages whose butterfly groups fit in this many words run block by block, so that a block stays in the
// first-level cache through all of them.
constexpr size_t blockWords = 2048;

// Which stages must reduce their sums so that the next products stay exact; stage s has 2^s groups.
// Forward sums grow by less than q a stage, inverse ones double.
void forwardReductions(Bound b, int logN, bool* reduce) {
  for (int s = 0; s < logN; ++s) {
    reduce[s] = b.value + b.q > fma::mulInputLimit;
    b.value = (reduce[s] ? b.reduced() : b.value) + b.q;
  }
}

void inverseReductions(Bound b, int logN, bool* reduce) {
  for (int s = logN - 1; s >= 1; --s) {
    reduce[s] = 4 * b.value > fma::mulInputLimit;
    b.value = std::max(reduce[s] ? b.reduced() : 2 * b.value, b.q);
  }
}

}  // namespace

void forwardNttFma(const uint64_t* in, uint64_t* out, const NttTables& tb, uint64_t centredModulus) {
  const size_t n = tb.n();
  const int logN = tb.logN();
  const uint64_t qv = tb.modulus().value();
  const Prime p(qv);
  const uint64_t* roots = tb.roots();
  double* d = reinterpret_cast<double*>(out);
  Bound b{static_cast<double>(qv), 4 * static_cast<double>(qv)};
  Input input = Input::Words;
  Centring centring{};
  if (centredModulus != 0) {
    input = Input::CentredWords;
    centring = {_mm256_set1_pd(static_cast<double>(centredModulus >> 1)),
                _mm256_set1_pd(static_cast<double>(centredModulus))};
    b.value = static_cast<double>(centredModulus >> 1) + 1;
  } else if (b.value > fma::mulInputLimit) {
    // Inputs up to 4q pass the product's limit for primes from 2^49: reduce them as they are loaded.
    input = Input::ReducedWords;
    b.value = b.reduced();
  }
  bool reduce[64];
  forwardReductions(b, logN, reduce);
  auto mode = [&](int s) {
    return StageMode{s == 0 ? input : Input::Doubles, in, centring, reduce[s]};
  };
  // Stages of groups wider than a block (2t = n >> s) over the whole array, the others block by block.
  int s = 0;
  for (; (n >> s) > blockWords; ++s)
    forwardWideStage(d, size_t(1) << s, n >> (s + 1), 0, size_t(1) << s, roots, mode(s), p);
  const size_t block = std::min(n, blockWords);
  for (size_t b0 = 0; b0 < n; b0 += block) {
    for (int w = s; w < logN - 2; ++w) {
      const size_t width = n >> w;  // 2t
      forwardWideStage(d, size_t(1) << w, width / 2, b0 / width, (b0 + block) / width, roots, mode(w), p);
    }
    span2<true>(d, n / 4, b0 / 4, (b0 + block) / 4, roots, reduce[logN - 2], p);
    forwardSpan1(d, out, n / 2, b0 / 2, (b0 + block) / 2, roots, reduce[logN - 1], p);
  }
}

void inverseNttFma(uint64_t* a, const NttTables& tb) {
  const size_t n = tb.n();
  const int logN = tb.logN();
  const uint64_t qv = tb.modulus().value();
  const Prime p(qv);
  const uint64_t* roots = tb.invRoots();
  double* d = reinterpret_cast<double*>(a);
  Bound b{static_cast<double>(qv), 2 * static_cast<double>(qv)};
  // Differences of inputs up to 2q pass the product's limit for primes from 2^49.
  const bool reduceInput = 2 * b.value > fma::mulInputLimit;
  if (reduceInput) b.value = b.reduced();
  bool reduce[64];
  inverseReductions(b, logN, reduce);
  // Stages of groups up to a block wide (and short of the last stage) block by block, then the others.
  const size_t block = std::min(n, blockWords);
  int s = logN - 3;  // the first stage of span 4
  for (size_t b0 = 0; b0 < n; b0 += block) {
    inverseSpan1(d, a, n / 2, b0 / 2, (b0 + block) / 2, roots, reduceInput, reduce[logN - 1], p);
    span2<false>(d, n / 4, b0 / 4, (b0 + block) / 4, roots, reduce[logN - 2], p);
    for (s = logN - 3; s >= 1 && (n >> s) <= block; --s) {
      const size_t width = n >> s;
      inverseWideStage(d, size_t(1) << s, width / 2, b0 / width, (b0 + block) / width, roots, reduce[s], p);
    }
  }
  for (; s >= 1; --s) inverseWideStage(d, size_t(1) << s, n >> (s + 1), 0, size_t(1) << s, roots, reduce[s], p);
  // Last stage with 1/n folded in: both outputs are products, in (-q, q).
  const size_t t = n / 2;
  const Root ni = broadcastRoot(tb.nInv(), p);
  const Root wl = broadcastRoot(tb.lastInvRootTimesNInv(), p);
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
