#pragma once

// Modular arithmetic on primes below 2^61 in 64-bit AVX2 lanes, four words per vector. AVX2 has no 64-bit
// multiplier: the high word of a Shoup quotient product and the low words come from 32-bit products.
// Include only inside a region compiled for AVX2.

#include <immintrin.h>

#include <cstdint>

namespace ckks {
namespace detail {
namespace avx2 {

inline __m256i splat(uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }

// The prime's multiples, the prime with its halves swapped, and the mask of the high halves.
struct Consts {
  __m256i q, twoQ, fourQ, qSwapped, highHalves;
};

inline Consts makeConsts(uint64_t q) {
  return {splat(q), splat(2 * q), splat(4 * q), splat((q >> 32) | (q << 32)), splat(~uint64_t(0) << 32)};
}

// A root w with its Shoup quotient ws = floor(w * 2^64 / q), w with its halves swapped and ws's high half.
struct Root {
  __m256i w, wSwapped, ws, wsHi;
};

inline Root makeRoot(__m256i w, __m256i ws) {
  return {w, _mm256_shuffle_epi32(w, 0xB1), ws, _mm256_srli_epi64(ws, 32)};
}

inline Root broadcastRoot(uint64_t w, uint64_t ws) { return makeRoot(splat(w), splat(ws)); }

// x - m when x >= m, for x below 2m. The signed comparison is exact for x below 2^63; above (the NTTs'
// words on primes of 2^60 and over, `wide`), x - m read as a signed word lies in [-m, m) and its sign
// picks x or x - m.
template <bool wide = false>
inline __m256i subIfAtLeast(__m256i x, __m256i m) {
  if (wide) {
    const __m256d d = _mm256_castsi256_pd(_mm256_sub_epi64(x, m));
    return _mm256_castpd_si256(_mm256_blendv_pd(d, _mm256_castsi256_pd(x), d));
  }
  const __m256i below = _mm256_cmpgt_epi64(m, x);
  return _mm256_sub_epi64(x, _mm256_andnot_si256(below, m));
}

// y * w - qhat * q for a quotient qhat that leaves it below 2^64: only the low words of both products
// count, and of their cross products only the sum modulo 2^32: the 32-bit products of y's halves with w's
// swapped ones (and the quotient's with q's) give all four in two multiplications.
inline __m256i shoupRemainder(__m256i y, __m256i w, __m256i wSwapped, __m256i qhat, const Consts& c) {
  const __m256i low = _mm256_sub_epi64(_mm256_mul_epu32(y, w), _mm256_mul_epu32(qhat, c.q));
  const __m256i cross = _mm256_sub_epi32(_mm256_mullo_epi32(y, wSwapped), _mm256_mullo_epi32(qhat, c.qSwapped));
  return _mm256_add_epi64(_mm256_add_epi64(low, _mm256_slli_epi64(cross, 32)), _mm256_and_si256(cross, c.highHalves));
}

// y * w mod q in [0, 4q) for any word y. The quotient's high word leaves out the product of the low halves
// and the carries of the middle ones: it falls short by at most 2 (three operations for the six of an
// exact high word).
inline __m256i mulShoupLazy(__m256i y, const Root& r, const Consts& c) {
  const __m256i yHi = _mm256_srli_epi64(y, 32);
  __m256i qhat = _mm256_add_epi64(_mm256_mul_epu32(yHi, r.wsHi), _mm256_srli_epi64(_mm256_mul_epu32(yHi, r.ws), 32));
  qhat = _mm256_add_epi64(qhat, _mm256_srli_epi64(_mm256_mul_epu32(y, r.wsHi), 32));
  return shoupRemainder(y, r.w, r.wSwapped, qhat, c);
}

// The same in [0, 2q).
inline __m256i mulShoup(__m256i y, const Root& r, const Consts& c) {
  return subIfAtLeast(mulShoupLazy(y, r, c), c.twoQ);
}

inline __m256i loadu(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(uint64_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// x + m where x is negative as a signed word (x - m wrapped below 0).
inline __m256i addIfNegative(__m256i x, __m256i m) {
  return _mm256_add_epi64(x, _mm256_and_si256(_mm256_cmpgt_epi64(_mm256_setzero_si256(), x), m));
}

// y mod q in [0, q) for any word y: a Shoup product by 1 (quotient floor(2^64 / q)).
struct Reducer {
  Root one;
  explicit Reducer(uint64_t q)
      : one(broadcastRoot(1, static_cast<uint64_t>((static_cast<unsigned __int128>(1) << 64) / q))) {}
};
inline __m256i reduce(__m256i y, const Reducer& r, const Consts& c) { return subIfAtLeast(mulShoup(y, r.one, c), c.q); }

}  // namespace avx2
}  // namespace detail
}  // namespace ckks
