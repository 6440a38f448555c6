// AVX2 NTT kernels for any prime below 2^61, four words per vector, and the base conversion's products by
// constants with the same multiplication. AVX2 has no 64-bit multiplier: the high word of the Shoup
// quotient product and the low words come from 32-bit products. Compiled for AVX2 through a target region
// only; the dispatcher calls these when the CPU reports AVX2.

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

namespace ckks {
namespace detail {

namespace {

inline __m256i splat(uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }

// The prime's multiples, the prime with its halves swapped, and the mask of the high halves.
struct Consts {
  __m256i q, twoQ, fourQ, qSwapped, highHalves;
};

Consts makeConsts(uint64_t q) {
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

// A broadcast root with the 63-bit Shoup quotient s = ws >> 1 = floor(w * 2^63 / q): s's low half, its
// high half h (below 2^31) and 2h; and w with its halves swapped.
struct Root63 {
  __m256i w, wSwapped, s, sHi, sHi2;
};

inline Root63 broadcastRoot63(uint64_t w, uint64_t ws) {
  // Shifted in vector registers: broadcasting each shifted word would cost more in the short groups.
  const __m256i vw = splat(w), vws = splat(ws);
  const __m256i sHi = _mm256_srli_epi64(vws, 33);
  return {vw, _mm256_shuffle_epi32(vw, 0xB1), _mm256_srli_epi64(vws, 1), sHi, _mm256_add_epi64(sHi, sHi)};
}

// The same for y below 2^63 with the 63-bit quotient: both middle products are then below 2^63 and add
// up in one word, shifted once. The quotient floor(y * s / 2^63) is at least y * w / q - 1; leaving out
// the low halves' product (below 2 units) and the middle sum's fraction, this one falls short of it by at
// most 2 again: the remainder stays below 4q.
inline __m256i mulShoupLazy(__m256i y, const Root63& r, const Consts& c) {
  const __m256i yHi = _mm256_srli_epi64(y, 32);
  const __m256i mid = _mm256_add_epi64(_mm256_mul_epu32(yHi, r.s), _mm256_mul_epu32(y, r.sHi));
  const __m256i qhat = _mm256_add_epi64(_mm256_mul_epu32(yHi, r.sHi2), _mm256_srli_epi64(mid, 31));
  return shoupRemainder(y, r.w, r.wSwapped, qhat, c);
}

// The same in [0, 2q).
template <class R>
inline __m256i mulShoup(__m256i y, const R& r, const Consts& c) {
  return subIfAtLeast(mulShoupLazy(y, r, c), c.twoQ);
}

inline __m256i loadu(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(uint64_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Harvey's butterflies with one conditional subtraction each, both on words in [0, 8q) (below 2^64 as
// q < 2^61, below 2^63 unless wide): the forward one keeps them there, the inverse one brings them to
// [0, 4q).
template <bool wide, class R>
inline void forwardButterfly(__m256i& x, __m256i& y, const R& r, const Consts& c) {
  const __m256i u = subIfAtLeast<wide>(x, c.fourQ);
  const __m256i v = mulShoupLazy(y, r, c);
  x = _mm256_add_epi64(u, v);
  y = _mm256_sub_epi64(_mm256_add_epi64(u, c.fourQ), v);
}

template <bool wide, class R>
inline void inverseButterfly(__m256i& x, __m256i& y, const R& r, const Consts& c) {
  const __m256i u = subIfAtLeast<wide>(_mm256_add_epi64(x, y), c.fourQ);
  y = mulShoupLazy(_mm256_sub_epi64(_mm256_add_epi64(x, c.fourQ), y), r, c);
  x = u;
}

template <bool forward, bool wide, class R>
inline void butterfly(__m256i& x, __m256i& y, const R& r, const Consts& c) {
  forward ? forwardButterfly<wide>(x, y, r, c) : inverseButterfly<wide>(x, y, r, c);
}

// Stages whose butterfly groups fit in this many words run block by block, so that a block stays in the
// first-level cache through all of them.
constexpr size_t blockWords = 2048;

// A broadcast root in the form the words' range allows (below 2^63 unless wide).
template <bool wide>
inline auto rootFor(uint64_t w, uint64_t ws) {
  if constexpr (wide) {
    return broadcastRoot(w, ws);
  } else {
    return broadcastRoot63(w, ws);
  }
}

// Stage (m, t >= 8) on the butterfly groups [i0, i1).
template <bool forward, bool wide>
void stage(uint64_t* a, size_t m, size_t t, size_t i0, size_t i1, const uint64_t* roots, const uint64_t* rs,
           const Consts& c) {
  for (size_t i = i0; i < i1; ++i) {
    const auto r = rootFor<wide>(roots[m + i], rs[m + i]);
    uint64_t* x = a + 2 * i * t;
    uint64_t* y = x + t;
    // Unrolled once: the loop's own operations share the vector ports.
#pragma GCC unroll 2
    for (size_t j = 0; j < t; j += 4) {
      __m256i vx = loadu(x + j), vy = loadu(y + j);
      butterfly<forward, wide>(vx, vy, r, c);
      store(x + j, vx);
      store(y + j, vy);
    }
  }
}

// The stages of spans 4, 2 and 1 on words [b0, b0 + len), each in its own pass over the block (in the
// first-level cache): the butterflies of a pass are independent, where chaining the three stages in
// registers leaves the core waiting on their latency. Eight words, two vectors, at a time.

// Span 4: the two vectors pair up as they are.
template <bool forward, bool wide>
void span4(uint64_t* a, size_t n, size_t b0, size_t len, const uint64_t* roots, const uint64_t* rs, const Consts& c) {
  for (size_t b = b0; b < b0 + len; b += 8) {
    __m256i x = loadu(a + b), y = loadu(a + b + 4);
    butterfly<forward, wide>(x, y, broadcastRoot(roots[n / 8 + b / 8], rs[n / 8 + b / 8]), c);
    store(a + b, x);
    store(a + b + 4, y);
  }
}

// Span 2: the 128-bit halves pair up, with roots k, k, k + 1, k + 1.
inline __m256i spreadPair(const uint64_t* s) {
  return _mm256_permute4x64_epi64(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))), 0x50);
}

template <bool forward, bool wide>
void span2(uint64_t* a, size_t n, size_t b0, size_t len, const uint64_t* roots, const uint64_t* rs, const Consts& c) {
  for (size_t b = b0; b < b0 + len; b += 8) {
    const __m256i lo = loadu(a + b), hi = loadu(a + b + 4);
    __m256i x = _mm256_permute2x128_si256(lo, hi, 0x20), y = _mm256_permute2x128_si256(lo, hi, 0x31);
    butterfly<forward, wide>(x, y, makeRoot(spreadPair(roots + n / 4 + b / 4), spreadPair(rs + n / 4 + b / 4)), c);
    store(a + b, _mm256_permute2x128_si256(x, y, 0x20));
    store(a + b + 4, _mm256_permute2x128_si256(x, y, 0x31));
  }
}

// Span 1: even and odd words pair up, in the order 0, 2, 1, 3 of each 128-bit half, with roots k, k + 2,
// k + 1, k + 3. The forward outputs, below 8q, are brought to [0, 4q) lazy, else [0, q).
template <bool forward, bool wide>
void span1(uint64_t* a, size_t n, size_t b0, size_t len, const uint64_t* roots, const uint64_t* rs, const Consts& c,
           bool lazy) {
  for (size_t b = b0; b < b0 + len; b += 8) {
    const __m256i lo = loadu(a + b), hi = loadu(a + b + 4);
    __m256i x = _mm256_unpacklo_epi64(lo, hi), y = _mm256_unpackhi_epi64(lo, hi);
    const __m256i w = _mm256_permute4x64_epi64(loadu(roots + n / 2 + b / 2), 0xD8);
    butterfly<forward, wide>(x, y, makeRoot(w, _mm256_permute4x64_epi64(loadu(rs + n / 2 + b / 2), 0xD8)), c);
    if (forward) {
      x = subIfAtLeast<wide>(x, c.fourQ);
      y = subIfAtLeast<wide>(y, c.fourQ);
      if (!lazy) {
        x = subIfAtLeast(subIfAtLeast(x, c.twoQ), c.q);
        y = subIfAtLeast(subIfAtLeast(y, c.twoQ), c.q);
      }
    }
    store(a + b, _mm256_unpacklo_epi64(x, y));
    store(a + b + 4, _mm256_unpackhi_epi64(x, y));
  }
}

template <bool wide>
void forwardNtt(uint64_t* a, const NttTables& tb, bool lazy) {
  const size_t n = tb.n();
  const Consts c = makeConsts(tb.modulus().value());
  const uint64_t* roots = tb.roots();
  const uint64_t* rs = tb.rootsShoup();
  const size_t block = n < blockWords ? n : blockWords;
  // Stages wider than a block, over the whole array (two stages per pass measured slower: the vectors of
  // their three roots do not fit the registers).
  size_t m = 1, t = n / 2;
  for (; 2 * t > block; m <<= 1, t >>= 1) stage<true, wide>(a, m, t, 0, m, roots, rs, c);
  for (size_t b0 = 0; b0 < n; b0 += block) {
    for (size_t mm = m, tt = t; tt >= 8; mm <<= 1, tt >>= 1) {
      stage<true, wide>(a, mm, tt, b0 / (2 * tt), (b0 + block) / (2 * tt), roots, rs, c);
    }
    span4<true, wide>(a, n, b0, block, roots, rs, c);
    span2<true, wide>(a, n, b0, block, roots, rs, c);
    span1<true, wide>(a, n, b0, block, roots, rs, c, lazy);
  }
}

template <bool wide>
void inverseNtt(uint64_t* a, const NttTables& tb, bool lazy) {
  const size_t n = tb.n();
  const Consts c = makeConsts(tb.modulus().value());
  const uint64_t* roots = tb.invRoots();
  const uint64_t* rs = tb.invRootsShoup();
  const size_t block = n < blockWords ? n : blockWords;
  // Spans 1, 2 and 4 (the last stage when n = 8), then the stages whose groups fit in a block, but the
  // last, block by block.
  size_t t = n == 8 ? 4 : 8, m = n / (2 * t);
  while (m > 1 && 2 * t <= block) {
    t <<= 1;
    m >>= 1;
  }
  for (size_t b0 = 0; b0 < n; b0 += block) {
    span1<false, wide>(a, n, b0, block, roots, rs, c, lazy);
    span2<false, wide>(a, n, b0, block, roots, rs, c);
    if (n >= 16) span4<false, wide>(a, n, b0, block, roots, rs, c);
    for (size_t tt = 8, mm = n / 16; tt < t; tt <<= 1, mm >>= 1) {
      stage<false, wide>(a, mm, tt, b0 / (2 * tt), (b0 + block) / (2 * tt), roots, rs, c);
    }
  }
  // The wider stages but the last.
  for (; m > 1; m >>= 1, t <<= 1) stage<false, wide>(a, m, t, 0, m, roots, rs, c);
  // Last stage (t = n / 2 >= 4) with 1/n folded in: x + y and x - y + 4q below 8q.
  const auto ni = rootFor<wide>(tb.nInv(), tb.nInvShoup());
  const auto wl = rootFor<wide>(tb.lastInvRootTimesNInv(), tb.lastInvRootTimesNInvShoup());
  for (size_t j = 0; j < t; j += 4) {
    const __m256i vx = loadu(a + j), vy = loadu(a + j + t);
    __m256i u = mulShoup(_mm256_add_epi64(vx, vy), ni, c);
    __m256i v = mulShoup(_mm256_sub_epi64(_mm256_add_epi64(vx, c.fourQ), vy), wl, c);
    if (!lazy) {
      u = subIfAtLeast(u, c.q);
      v = subIfAtLeast(v, c.q);
    }
    store(a + j, u);
    store(a + j + t, v);
  }
}

// Whether the words of the transforms, below 8q, may reach 2^63.
bool isWide(const NttTables& tb) { return tb.modulus().value() >= (uint64_t(1) << 60); }

}  // namespace

void forwardNttAvx2(uint64_t* a, const NttTables& tb, bool lazy) {
  isWide(tb) ? forwardNtt<true>(a, tb, lazy) : forwardNtt<false>(a, tb, lazy);
}

void inverseNttAvx2(uint64_t* a, const NttTables& tb, bool lazy) {
  isWide(tb) ? inverseNtt<true>(a, tb, lazy) : inverseNtt<false>(a, tb, lazy);
}

void sumTermsAvx2(const uint64_t* terms, size_t count, size_t n, const uint64_t* hat, const uint64_t* hatShoup,
                  const uint64_t* halves, uint64_t negB, uint64_t t, uint64_t* out) {
  const Consts c = makeConsts(t);
  const __m256i vnegB = _mm256_set1_epi64x(static_cast<long long>(negB));
  for (size_t x = 0; x < n; x += 4) {
    __m256i acc = _mm256_setzero_si256();
    for (size_t i = 0; i < count; ++i) {
      const __m256i v = loadu(terms + i * n + x);
      __m256i r = subIfAtLeast(mulShoup(v, broadcastRoot(hat[i], hatShoup[i]), c), c.q);
      if (halves) {
        // A term above half its prime stands for itself minus that prime: its product loses B. Terms
        // are below 2^61, where the signed comparison is the unsigned one.
        const __m256i upper = _mm256_cmpgt_epi64(v, _mm256_set1_epi64x(static_cast<long long>(halves[i])));
        r = subIfAtLeast(_mm256_add_epi64(r, _mm256_and_si256(upper, vnegB)), c.q);
      }
      acc = subIfAtLeast(_mm256_add_epi64(acc, r), c.q);
    }
    store(out + x, acc);
  }
}

void multiplyScalarAvx2(const uint64_t* in, uint64_t w, uint64_t wShoup, uint64_t* out, size_t n, uint64_t q) {
  const Consts c = makeConsts(q);
  const Root r = broadcastRoot(w, wShoup);
  for (size_t x = 0; x < n; x += 4) store(out + x, subIfAtLeast(mulShoup(loadu(in + x), r, c), c.q));
}

}  // namespace detail
}  // namespace ckks

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
