// AVX-512 NTT kernels. Two ways to multiply by a root with Shoup's quotient:
// - IFMA, for primes below 2^50: every lazy value stays below 4q < 2^52, so the 52-bit multiply-add
//   instructions give the quotient and the remainder directly;
// - 64-bit, for any prime below 2^61: the high word of the quotient product from four 32-bit products,
//   the remainder from 64-bit low products.
// Each is compiled inside a region enabling exactly its instructions; the dispatcher calls them only when
// the CPU reports those.

// GCC 12 reports its own intrinsic headers as reading uninitialised values.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstring>

#include "ckks/ring/InnerProduct.h"
#include "ckks/ring/NttKernels.h"
#include "ckks/word/ModArith.h"

namespace ckks {
namespace detail {

bool cpuRunsAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
}

bool cpuRunsIfma() {
  __builtin_cpu_init();
  return cpuRunsAvx512() && __builtin_cpu_supports("avx512ifma");
}

bool cpuRunsAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

}  // namespace detail
}  // namespace ckks

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw")

namespace ckks {
namespace detail {
namespace avx512word64 {

struct Consts {
  __m512i q, twoQ, negQ, mask52, zero, low32;
};

// y * w mod q in [0, 2q) for any 64-bit y, with ws = floor(w * 2^64 / q).
struct Mul {
  static inline __m512i mulHi(__m512i a, __m512i b, const Consts& c) {
    __m512i aHi = _mm512_srli_epi64(a, 32);
    __m512i bHi = _mm512_srli_epi64(b, 32);
    __m512i ll = _mm512_mul_epu32(a, b);
    __m512i lh = _mm512_mul_epu32(a, bHi);
    __m512i hl = _mm512_mul_epu32(aHi, b);
    __m512i hh = _mm512_mul_epu32(aHi, bHi);
    __m512i mid = _mm512_add_epi64(_mm512_srli_epi64(ll, 32), _mm512_and_si512(lh, c.low32));
    mid = _mm512_add_epi64(mid, _mm512_and_si512(hl, c.low32));
    __m512i hi = _mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32));
    hi = _mm512_add_epi64(hi, _mm512_srli_epi64(hl, 32));
    return _mm512_add_epi64(hi, _mm512_srli_epi64(mid, 32));
  }
  static inline __m512i mul(__m512i y, __m512i w, __m512i ws, const Consts& c) {
    __m512i qh = mulHi(y, ws, c);
    return _mm512_sub_epi64(_mm512_mullo_epi64(y, w), _mm512_mullo_epi64(qh, c.q));
  }
  static const uint64_t* rootsShoup(const NttTables& t) { return t.rootsShoup(); }
  static const uint64_t* invRootsShoup(const NttTables& t) { return t.invRootsShoup(); }
  static uint64_t nInvShoup(const NttTables& t) { return t.nInvShoup(); }
  static uint64_t lastShoup(const NttTables& t) { return t.lastInvRootTimesNInvShoup(); }
};

#include "ckks/ring/NttAvx512Body.inc"

}  // namespace avx512word64

void forwardNttAvx512(uint64_t* a, const NttTables& t, bool lazy) { avx512word64::forwardAvx512(a, a, t, lazy); }
void forwardNttCopyAvx512(const uint64_t* in, uint64_t* out, const NttTables& t) {
  avx512word64::forwardAvx512(in, out, t, false);
}
void inverseNttAvx512(uint64_t* a, const NttTables& t, bool lazy) { avx512word64::inverseAvx512(a, t, lazy); }

}  // namespace detail
}  // namespace ckks

#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw,avx512ifma")

namespace ckks {
namespace detail {
namespace avx512ifma {

struct Consts {
  __m512i q, twoQ, negQ, mask52, zero, low32;
};

// y * w mod q in [0, 2q) for y < 2^52, with ws = floor(w * 2^52 / q).
struct Mul {
  static inline __m512i mul(__m512i y, __m512i w, __m512i ws, const Consts& c) {
    __m512i qh = _mm512_madd52hi_epu64(c.zero, y, ws);
    __m512i r = _mm512_madd52lo_epu64(c.zero, y, w);
    r = _mm512_madd52lo_epu64(r, qh, c.negQ);
    return _mm512_and_si512(r, c.mask52);
  }
  static const uint64_t* rootsShoup(const NttTables& t) { return t.rootsShoup52(); }
  static const uint64_t* invRootsShoup(const NttTables& t) { return t.invRootsShoup52(); }
  static uint64_t nInvShoup(const NttTables& t) { return t.nInvShoup52(); }
  static uint64_t lastShoup(const NttTables& t) { return t.lastInvRootTimesNInvShoup52(); }
};

#include "ckks/ring/NttAvx512Body.inc"

}  // namespace avx512ifma

void forwardNttIfma(uint64_t* a, const NttTables& t, bool lazy) { avx512ifma::forwardAvx512(a, a, t, lazy); }
void forwardNttCopyIfma(const uint64_t* in, uint64_t* out, const NttTables& t) {
  avx512ifma::forwardAvx512(in, out, t, false);
}
void inverseNttIfma(uint64_t* a, const NttTables& t, bool lazy) { avx512ifma::inverseAvx512(a, t, lazy); }

// The 104-bit products split into low and high 52-bit halves summed separately: 4096 terms fit.
void innerProduct2Ifma(const uint64_t* const* src, const uint64_t* const* b, const uint64_t* const* a,
                                 size_t terms, size_t n, const Modulus& q, uint64_t* out0, uint64_t* out1) {
  constexpr size_t prefetchWords = 64;
  alignas(64) uint64_t lo0[8], hi0[8], lo1[8], hi1[8];
  for (size_t x = 0; x < n; x += 8) {
    __m512i l0 = _mm512_setzero_si512(), h0 = l0, l1 = l0, h1 = l0;
    for (size_t j = 0; j < terms; ++j) {
      // The key rows come from memory, many streams at once: fetch ahead of the hardware prefetcher.
      _mm_prefetch(reinterpret_cast<const char*>(b[j] + x + prefetchWords), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(a[j] + x + prefetchWords), _MM_HINT_T0);
      __m512i s = _mm512_loadu_si512(reinterpret_cast<const void*>(src[j] + x));
      __m512i vb = _mm512_loadu_si512(reinterpret_cast<const void*>(b[j] + x));
      __m512i va = _mm512_loadu_si512(reinterpret_cast<const void*>(a[j] + x));
      l0 = _mm512_madd52lo_epu64(l0, s, vb);
      h0 = _mm512_madd52hi_epu64(h0, s, vb);
      l1 = _mm512_madd52lo_epu64(l1, s, va);
      h1 = _mm512_madd52hi_epu64(h1, s, va);
    }
    _mm512_store_si512(reinterpret_cast<void*>(lo0), l0);
    _mm512_store_si512(reinterpret_cast<void*>(hi0), h0);
    _mm512_store_si512(reinterpret_cast<void*>(lo1), l1);
    _mm512_store_si512(reinterpret_cast<void*>(hi1), h1);
    for (int i = 0; i < 8; ++i) {
      out0[x + i] = q.reduce128((static_cast<uint128_t>(hi0[i]) << 52) + lo0[i]);
      out1[x + i] = q.reduce128((static_cast<uint128_t>(hi1[i]) << 52) + lo1[i]);
    }
  }
}


}  // namespace detail
}  // namespace ckks

#pragma GCC pop_options
