// AVX2 NTT kernels for any prime below 2^61, four words per vector, and the base conversion's products by
// constants with the same multiplication. AVX2 has no 64-bit multiplier: the high word of the Shoup
// quotient product and the low words come from 32-bit products (Avx2ModArith.h). The base conversion's sums
// skip the per-term Shoup product: 30-bit halves of the terms times 30-bit halves of the constants, added
// up in 64-bit lanes and reduced once per group of terms. Compiled for AVX2 through a target region only;
// the dispatcher calls these when the CPU reports AVX2.

// GCC 12 reports its own intrinsic headers as reading uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>

#include "ckks/ring/NttKernels.h"
#include "ckks/word/ModArith.h"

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

namespace {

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
inline __m256i mulShoup(__m256i y, const Root63& r, const Consts& c) {
  return subIfAtLeast(mulShoupLazy(y, r, c), c.twoQ);
}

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

namespace {

// The column sums of sumTermsAvx2 on four words: a = sum y0 h0 + y1 g0 and m = sum y0 h1 + y1 g1, whose
// value a + 2^30 m is the sum of the terms' products modulo t, and the count of centred terms taken
// negative.
struct Columns {
  __m256i a, m, negatives;
};

struct SumConsts {
  Consts c;
  Root r30;  // 2^30 mod t
  Root one;  // 1, with floor(2^64 / t)
  __m256i low30;
};

// One term's constants broadcast: hat and g = 2^30 hat mod t split at bit 30, and the half of its prime.
struct TermConsts {
  __m256i h0, h1, g0, g1, half;
};

[[gnu::always_inline]] inline void addTerm(Columns& s, __m256i y, const TermConsts& h, const SumConsts& k,
                                           bool centred) {
  const __m256i y0 = _mm256_and_si256(y, k.low30), y1 = _mm256_srli_epi64(y, 30);
  s.a = _mm256_add_epi64(s.a, _mm256_add_epi64(_mm256_mul_epu32(y0, h.h0), _mm256_mul_epu32(y1, h.g0)));
  s.m = _mm256_add_epi64(s.m, _mm256_add_epi64(_mm256_mul_epu32(y0, h.h1), _mm256_mul_epu32(y1, h.g1)));
  // A term above half its prime stands for itself minus that prime: its product loses B. Terms are
  // below 2^61, where the signed comparison is the unsigned one.
  if (centred) s.negatives = _mm256_sub_epi64(s.negatives, _mm256_cmpgt_epi64(y, h.half));
}

// (a + 2^30 m) mod t, reduced, for any a and m: a's high bits carried into m first (the caller keeps the
// sum below 2^64), then m 2^30 in [0, 2t) plus a below 2^30.
template <bool narrow>
[[gnu::always_inline]] inline __m256i reduceColumns(__m256i a, __m256i m, const SumConsts& k) {
  m = _mm256_add_epi64(m, _mm256_srli_epi64(a, 30));
  const __m256i w = _mm256_add_epi64(mulShoup(m, k.r30, k.c), _mm256_and_si256(a, k.low30));
  if (narrow) return subIfAtLeast(mulShoup(w, k.one, k.c), k.c.q);
  // Below 2t + 2^30 <= 3t.
  return subIfAtLeast(subIfAtLeast(w, k.c.q), k.c.q);
}

// A partial sum reduced and split at bit 30, so that the next group of terms cannot overflow the columns.
template <bool narrow>
[[gnu::always_inline]] inline void restart(Columns& s, const SumConsts& k) {
  const __m256i r = reduceColumns<narrow>(s.a, s.m, k);
  s.a = _mm256_and_si256(r, k.low30);
  s.m = _mm256_srli_epi64(r, 30);
}

template <bool narrow>
[[gnu::always_inline]] inline __m256i finish(Columns& s, __m256i nb0, __m256i nb1, const SumConsts& k,
                                             bool centred) {
  if (centred) {
    s.a = _mm256_add_epi64(s.a, _mm256_mul_epu32(s.negatives, nb0));
    s.m = _mm256_add_epi64(s.m, _mm256_mul_epu32(s.negatives, nb1));
  }
  return reduceColumns<narrow>(s.a, s.m, k);
}

// Eight words at a time (two vectors, for fewer broadcasts per product), then four.
template <bool centred, bool narrow>
void sumTermsLoop(const uint64_t* terms, size_t count, size_t n, const uint64_t* split, size_t group,
                  const uint64_t* halves, uint64_t negB, const SumConsts& k, uint64_t* out) {
  const __m256i nb0 = _mm256_set1_epi64x(static_cast<long long>(negB & ((uint64_t(1) << 30) - 1)));
  const __m256i nb1 = _mm256_set1_epi64x(static_cast<long long>(negB >> 30));
  auto termConsts = [&](size_t i) {
    const uint64_t* hg = split + 4 * i;
    return TermConsts{_mm256_set1_epi64x(static_cast<long long>(hg[0])),
                      _mm256_set1_epi64x(static_cast<long long>(hg[1])),
                      _mm256_set1_epi64x(static_cast<long long>(hg[2])),
                      _mm256_set1_epi64x(static_cast<long long>(hg[3])),
                      _mm256_set1_epi64x(centred ? static_cast<long long>(halves[i]) : 0)};
  };
  size_t x = 0;
  for (; x + 8 <= n; x += 8) {
    Columns s0{}, s1{};
    for (size_t i0 = 0; i0 < count; i0 += group) {
      if (i0 > 0) {
        restart<narrow>(s0, k);
        restart<narrow>(s1, k);
      }
      const size_t i1 = std::min(count, i0 + group);
      for (size_t i = i0; i < i1; ++i) {
        const TermConsts h = termConsts(i);
        const uint64_t* row = terms + i * n + x;
        addTerm(s0, loadu(row), h, k, centred);
        addTerm(s1, loadu(row + 4), h, k, centred);
      }
    }
    store(out + x, finish<narrow>(s0, nb0, nb1, k, centred));
    store(out + x + 4, finish<narrow>(s1, nb0, nb1, k, centred));
  }
  if (x < n) {
    Columns s{};
    for (size_t i = 0; i < count; ++i) {
      if (i > 0 && i % group == 0) restart<narrow>(s, k);
      addTerm(s, loadu(terms + i * n + x), termConsts(i), k, centred);
    }
    store(out + x, finish<narrow>(s, nb0, nb1, k, centred));
  }
}

}  // namespace

void sumTermsAvx2(const uint64_t* terms, size_t count, size_t n, const uint64_t* split, size_t group,
                  const uint64_t* halves, uint64_t negB, uint64_t t, uint64_t* out) {
  const uint64_t r30 = (uint64_t(1) << 30) % t;
  const SumConsts k{makeConsts(t), broadcastRoot(r30, shoupPrecompute(r30, t)), broadcastRoot(1, shoupPrecompute(1, t)),
                    _mm256_set1_epi64x((int64_t(1) << 30) - 1)};
  const bool narrow = t < (uint64_t(1) << 30);
  if (halves) {
    narrow ? sumTermsLoop<true, true>(terms, count, n, split, group, halves, negB, k, out)
           : sumTermsLoop<true, false>(terms, count, n, split, group, halves, negB, k, out);
  } else {
    narrow ? sumTermsLoop<false, true>(terms, count, n, split, group, halves, negB, k, out)
           : sumTermsLoop<false, false>(terms, count, n, split, group, halves, negB, k, out);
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
