// The product pass of key generation, b = b - a·s mod q with Shoup quotients of s, eight words per
// AVX-512 vector where the CPU has it. Compiled for AVX-512 through a target region only.

// GCC 12 reports its own intrinsic headers as reading uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "ckks/scheme/KeyGeneratorKernels.h"
#include "ckks/word/ModArith.h"
#include "ckks/word/SimdLevel.h"

namespace ckks {
namespace detail {

namespace {

void subtractProductPortable(std::uint64_t* b, const std::uint64_t* a, const std::uint64_t* s,
                             const std::uint64_t* sShoup, std::size_t n, std::uint64_t q) {
  for (std::size_t i = 0; i < n; ++i) b[i] = subMod(b[i], mulModShoup(a[i], s[i], sShoup[i], q), q);
}

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq")
#endif

// High word of the 128-bit products, from 32-bit halves.
inline __m512i mulHi64(__m512i x, __m512i y) {
  const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFFll);
  __m512i xHi = _mm512_srli_epi64(x, 32);
  __m512i yHi = _mm512_srli_epi64(y, 32);
  __m512i ll = _mm512_mul_epu32(x, y);
  __m512i lh = _mm512_mul_epu32(x, yHi);
  __m512i hl = _mm512_mul_epu32(xHi, y);
  __m512i hh = _mm512_mul_epu32(xHi, yHi);
  __m512i mid = _mm512_add_epi64(_mm512_srli_epi64(ll, 32), _mm512_and_si512(lh, low32));
  mid = _mm512_add_epi64(mid, _mm512_and_si512(hl, low32));
  __m512i hi = _mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32));
  hi = _mm512_add_epi64(hi, _mm512_srli_epi64(hl, 32));
  return _mm512_add_epi64(hi, _mm512_srli_epi64(mid, 32));
}

void subtractProductAvx512(std::uint64_t* b, const std::uint64_t* a, const std::uint64_t* s,
                           const std::uint64_t* sShoup, std::size_t n, std::uint64_t q) {
  const __m512i vq = _mm512_set1_epi64(static_cast<long long>(q));
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m512i va = _mm512_loadu_si512(a + i);
    __m512i vs = _mm512_loadu_si512(s + i);
    __m512i qhat = mulHi64(va, _mm512_loadu_si512(sShoup + i));
    // a·s - qhat·q in [0, 2q), then into [0, q): the unsigned minimum picks r - q unless it wrapped.
    __m512i r = _mm512_sub_epi64(_mm512_mullo_epi64(va, vs), _mm512_mullo_epi64(qhat, vq));
    r = _mm512_min_epu64(r, _mm512_sub_epi64(r, vq));
    __m512i t = _mm512_sub_epi64(_mm512_loadu_si512(b + i), r);
    t = _mm512_min_epu64(t, _mm512_add_epi64(t, vq));
    _mm512_storeu_si512(b + i, t);
  }
  subtractProductPortable(b + i, a + i, s + i, sShoup + i, n - i, q);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

} // namespace

void subtractProduct(std::uint64_t* b, const std::uint64_t* a, const std::uint64_t* s, const std::uint64_t* sShoup,
                     std::size_t n, std::uint64_t q) {
  if (activeSimdLevel() >= SimdLevel::Avx512)
    subtractProductAvx512(b, a, s, sShoup, n, q);
  else
    subtractProductPortable(b, a, s, sShoup, n, q);
}

} // namespace detail
} // namespace ckks
