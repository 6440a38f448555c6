#pragma once

// Modular arithmetic on primes below 2^50 in double-precision lanes, four words per AVX2 vector. Integers
// below 2^53 are exact doubles; a fused multiply-add gives the exact low half of a product
// (y * w = h + l with h = round(y * w), l = fma(y, w, -h)), and adding 1.5 * 2^52 rounds a value below
// 2^51 in magnitude to the nearest integer. Values live in a signed (balanced) range, tracked by the
// callers. Include only inside a region compiled for AVX2 and FMA.

#include <immintrin.h>

#include <cstdint>

namespace ckks {
namespace detail {
namespace fma {

// The largest multiplicand magnitude mulRoot accepts.
constexpr double mulInputLimit = 0x1p51;

struct Prime {
  __m256d q, negQ, qInv, round, zero;
  __m256i exponent;  // bit pattern of 2^52
  explicit Prime(uint64_t qv)
      : q(_mm256_set1_pd(static_cast<double>(qv))),
        negQ(_mm256_set1_pd(-static_cast<double>(qv))),
        qInv(_mm256_set1_pd(1.0 / static_cast<double>(qv))),
        round(_mm256_set1_pd(0x1.8p52)),
        zero(_mm256_setzero_pd()),
        exponent(_mm256_set1_epi64x(0x4330000000000000LL)) {}
};

// Words below 2^52 to doubles, and back for integral doubles in [0, 2^52).
inline __m256d toDouble(__m256i x, const Prime& p) {
  return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(x, p.exponent)), _mm256_castsi256_pd(p.exponent));
}
inline __m256i toWord(__m256d x, const Prime& p) {
  return _mm256_xor_si256(_mm256_castpd_si256(_mm256_add_pd(x, _mm256_castsi256_pd(p.exponent))), p.exponent);
}

// y * w - k q for the integer k nearest y * wq, with wq less than 2^-52 from w / q: |result| < q for any
// integral |y| <= 2^51 and 0 <= w < q < 2^50, exact.
inline __m256d mulRoot(__m256d y, __m256d w, __m256d wq, const Prime& p) {
  const __m256d h = _mm256_mul_pd(y, w);
  const __m256d l = _mm256_fmsub_pd(y, w, h);
  const __m256d k = _mm256_sub_pd(_mm256_fmadd_pd(y, wq, p.round), p.round);
  return _mm256_add_pd(_mm256_fnmadd_pd(k, p.q, h), l);
}

// a * b - k q for the integer k nearest a * b / q: |result| < q for integral |a|, |b| < q < 2^50, exact.
inline __m256d mulMod(__m256d a, __m256d b, const Prime& p) {
  const __m256d h = _mm256_mul_pd(a, b);
  const __m256d l = _mm256_fmsub_pd(a, b, h);
  const __m256d k = _mm256_sub_pd(_mm256_fmadd_pd(h, p.qInv, p.round), p.round);
  return _mm256_add_pd(_mm256_fnmadd_pd(k, p.q, h), l);
}

// x - k q for the integer k nearest x / q: |result| <= q / 2 + 1 for integral |x| < 2^52 (exact).
inline __m256d reduceBalanced(__m256d x, const Prime& p) {
  const __m256d k = _mm256_sub_pd(_mm256_fmadd_pd(x, p.qInv, p.round), p.round);
  return _mm256_fnmadd_pd(k, p.q, x);
}

// x + q where x is negative: [0, q) from (-q, q).
inline __m256d makePositive(__m256d x, const Prime& p) {
  return _mm256_add_pd(x, _mm256_and_pd(_mm256_cmp_pd(x, p.zero, _CMP_LT_OQ), p.q));
}

}  // namespace fma
}  // namespace detail
}  // namespace ckks
