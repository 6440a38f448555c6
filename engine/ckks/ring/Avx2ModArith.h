#pragma once

// Modular arithmetic on primes below 2^61 in 64-bit AVX2 lanes, four words per vector. AVX2 has no 64-bit
// multiplier: the high word of a Shoup quotient product and the low words come from 32-bit products.
// Include only inside a region compiled for AVX2.

#include <immintrin.h>

#include <cstdint>

namespace ckks {
namespace detail {
namespace avx2 {

struct Consts {
  __m256i q, twoQ, qHi;
  explicit Consts(uint64_t qv)
      : q(_mm256_set1_epi64x(static_cast<long long>(qv))),
        twoQ(_mm256_set1_epi64x(static_cast<long long>(2 * qv))),
        qHi(_mm256_set1_epi64x(static_cast<long long>(qv >> 32))) {}
};

// A multiplier with its Shoup quotient, and the high halves of both.
struct Root {
  __m256i w, wHi, ws, wsHi;
};

inline Root makeRoot(__m256i w, __m256i ws) { return {w, _mm256_srli_epi64(w, 32), ws, _mm256_srli_epi64(ws, 32)}; }

inline Root broadcastRoot(uint64_t w, uint64_t ws) {
  return makeRoot(_mm256_set1_epi64x(static_cast<long long>(w)), _mm256_set1_epi64x(static_cast<long long>(ws)));
}

inline __m256i loadu(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(uint64_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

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

// x + m where x is negative as a signed word (x - m wrapped below 0).
inline __m256i addIfNegative(__m256i x, __m256i m) {
  return _mm256_add_epi64(x, _mm256_and_si256(_mm256_cmpgt_epi64(_mm256_setzero_si256(), x), m));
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

// y mod q in [0, q) for y < 2^63: a Shoup product by 1 (quotient floor(2^64 / q)).
struct Reducer {
  Root one;
  explicit Reducer(uint64_t q)
      : one(broadcastRoot(1, static_cast<uint64_t>((static_cast<unsigned __int128>(1) << 64) / q))) {}
};
inline __m256i reduce(__m256i y, const Reducer& r, const Consts& c) { return subIfAtLeast(mulShoup(y, r.one, c), c.q); }

}  // namespace avx2
}  // namespace detail
}  // namespace ckks
