// Word kernels in 64-bit AVX2 lanes for any prime below 2^61: sums, products by a constant, the rows of a
// division by dropped primes and the reduction of signed words. They serve the AVX2 level on primes of
// 2^50 and above (the double-precision kernels take the narrower ones) and, where no wider kernel exists,
// every vector level. Outputs are reduced words, exactly those of the scalar loops.

// GCC 12 reports its own intrinsic headers as reading uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "ckks/ring/NttKernels.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "ckks/ring/Avx2ModArith.h"

namespace ckks {
namespace detail {

using namespace avx2;

void addWordsAvx2(const uint64_t* a, const uint64_t* b, uint64_t* out, size_t n, uint64_t q) {
  const __m256i vq = _mm256_set1_epi64x(static_cast<long long>(q));
  for (size_t x = 0; x < n; x += 4) store(out + x, subIfAtLeast(_mm256_add_epi64(loadu(a + x), loadu(b + x)), vq));
}

void subWordsAvx2(const uint64_t* a, const uint64_t* b, uint64_t* out, size_t n, uint64_t q) {
  const __m256i vq = _mm256_set1_epi64x(static_cast<long long>(q));
  for (size_t x = 0; x < n; x += 4) store(out + x, addIfNegative(_mm256_sub_epi64(loadu(a + x), loadu(b + x)), vq));
}

void multiplyScalarAddAvx2(const uint64_t* in, uint64_t w, uint64_t wShoup, const uint64_t* add, uint64_t* out,
                           size_t n, uint64_t q) {
  const Consts c = makeConsts(q);
  const Root r = broadcastRoot(w, wShoup);
  if (add == nullptr) {
    for (size_t x = 0; x < n; x += 4) store(out + x, subIfAtLeast(mulShoup(loadu(in + x), r, c), c.q));
    return;
  }
  // [0, 2q) + [0, q): below 3q, two conditional subtractions.
  for (size_t x = 0; x < n; x += 4) {
    const __m256i s = _mm256_add_epi64(mulShoup(loadu(in + x), r, c), loadu(add + x));
    store(out + x, subIfAtLeast(subIfAtLeast(s, c.twoQ), c.q));
  }
}

void divisionPrepareRowAvx2(const uint64_t* src, uint64_t* y, size_t n, uint64_t q, uint64_t h, bool reduce) {
  const Consts c = makeConsts(q);
  const Reducer r(q);
  const __m256i vh = _mm256_set1_epi64x(static_cast<long long>(h));
  for (size_t x = 0; x < n; x += 4) {
    __m256i v = loadu(src + x);
    if (reduce) v = avx2::reduce(v, r, c);
    store(y + x, addIfNegative(_mm256_sub_epi64(v, vh), c.q));
  }
}

void divisionFinishRowAvx2(const uint64_t* x, const uint64_t* y, uint64_t* out, size_t n, uint64_t q, uint64_t d,
                           uint64_t dShoup, bool accumulate) {
  const Consts c = makeConsts(q);
  const Root r = broadcastRoot(d, dShoup);
  for (size_t i = 0; i < n; i += 4) {
    // x + q - y in (0, 2q), its product with d in [0, 2q).
    __m256i v = mulShoup(_mm256_sub_epi64(_mm256_add_epi64(loadu(x + i), c.q), loadu(y + i)), r, c);
    if (accumulate) {
      v = subIfAtLeast(_mm256_add_epi64(v, loadu(out + i)), c.twoQ);
    }
    store(out + i, subIfAtLeast(v, c.q));
  }
}

void reduceSignedWordsAvx2(const int64_t* v, uint64_t* out, size_t n, uint64_t q) {
  const Consts c = makeConsts(q);
  const Reducer r(q);
  const __m256i zero = _mm256_setzero_si256();
  for (size_t x = 0; x < n; x += 4) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + x));
    const __m256i negative = _mm256_cmpgt_epi64(zero, s);
    // |s| as an unsigned word (2^63 for the most negative one, which the reduction still takes).
    const __m256i magnitude = _mm256_sub_epi64(_mm256_xor_si256(s, negative), negative);
    const __m256i m = avx2::reduce(magnitude, r, c);
    // q - m for the negative ones, 0 staying 0.
    const __m256i flip = _mm256_andnot_si256(_mm256_cmpeq_epi64(m, zero), negative);
    store(out + x, _mm256_blendv_epi8(m, _mm256_sub_epi64(c.q, m), flip));
  }
}

}  // namespace detail
}  // namespace ckks

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
