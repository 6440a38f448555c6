// AVX-512 NTT kernels. Two ways to multiply by a root with Shoup's quotient:
// - IFMA, for primes below 2^50: every lazy value stays below 4q < 2^52, so the 52-bit multiply-add
//   instructions give the quotient and the remainder directly;
// - 64-bit, for any prime below 2^61: the high word of the quotient product from four 32-bit products,
//   the remainder from 64-bit low products.
// Each is compiled inside a region enabling exactly its instructions; the dispatcher calls them only when
// the CPU reports those.

// GCC 12 reports its own intrinsic headers as reading uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "ckks/ring/InnerProduct.h"
#include "ckks/ring/NttKernels.h"
#include "ckks/word/ModArith.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw")
#endif

namespace ckks {
namespace detail {
namespace avx512word64 {

// The 64-bit Mul::mul reads just q from this set. The IFMA region declares a struct with the same
// fields, because the same kernel body is included in both namespaces and compiled against
// whichever Consts and Mul stand there.
struct Consts {
  __m512i q, twoQ, fourQ, lb, negQ, mask52, zero, low32;
};

// y * w mod q in [0, 4q) for any 64-bit y, with ws = floor(w * 2^64 / q). The quotient's high word
// leaves out the carry of the middle 32-bit products (at most 2): fewer instructions for a wider range.
struct Mul {
  // Results of mul lie below bound * q. An exact Shoup quotient leaves a remainder below 2q, and a
  // quotient up to 2 smaller adds at most 2q more, hence 4. For q < 2^61 that is below 2^63, so it
  // fits a lane.
  static constexpr uint64_t bound = 4;
  // Adds the high product and the upper halves of both cross products, but not the carry out of
  // the lower halves, so the result is at most 2 below the true high word. For a = b = 2^64 - 1
  // the true high word is 2^64 - 2 and this gives 2^64 - 3. A caller must tolerate the larger
  // remainder.
  static inline __m512i mulHiApprox(__m512i a, __m512i b) {
    __m512i aHi = _mm512_srli_epi64(a, 32);
    __m512i bHi = _mm512_srli_epi64(b, 32);
    __m512i lh = _mm512_mul_epu32(a, bHi);
    __m512i hl = _mm512_mul_epu32(aHi, b);
    __m512i hh = _mm512_mul_epu32(aHi, bHi);
    return _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32)), _mm512_srli_epi64(hl, 32));
  }
  // Both low products wrap modulo 2^64, but their true difference lies in [0, 4q), so the wrapped
  // subtraction is exact. With q = 17, w = 3, y = 10: the quotient is 1 and the result 30 - 17 =
  // 13.
  static inline __m512i mul(__m512i y, __m512i w, __m512i ws, const Consts& c) {
    __m512i qh = mulHiApprox(y, ws);
    return _mm512_sub_epi64(_mm512_mullo_epi64(y, w), _mm512_mullo_epi64(qh, c.q));
  }
  // These accessors hand the included body the quotients scaled by 2^64, the scale mulHiApprox
  // assumes. Mixing them with the 2^52 tables of the IFMA version would give wrong quotients.
  static const uint64_t* rootsShoup(const NttTables& t) { return t.rootsShoup(); }
  static const uint64_t* invRootsShoup(const NttTables& t) { return t.invRootsShoup(); }
  static uint64_t nInvShoup(const NttTables& t) { return t.nInvShoup(); }
  static uint64_t lastShoup(const NttTables& t) { return t.lastInvRootTimesNInvShoup(); }
};

#include "ckks/ring/NttAvx512Body.inc"

}  // namespace avx512word64

// High word of the 64 x 64-bit products, from four 32-bit products.
inline __m512i mulHi64(__m512i a, __m512i b, __m512i low32) {
  __m512i aHi = _mm512_srli_epi64(a, 32);
  __m512i bHi = _mm512_srli_epi64(b, 32);
  __m512i ll = _mm512_mul_epu32(a, b);
  __m512i lh = _mm512_mul_epu32(a, bHi);
  __m512i hl = _mm512_mul_epu32(aHi, b);
  __m512i hh = _mm512_mul_epu32(aHi, bHi);
  // mid collects the three parts of weight 2^32. It is at most 3 (2^32 - 1), so it cannot wrap,
  // and its upper half is the carry of 0 to 2 that mulHiApprox leaves out. Adding it makes the
  // high word exact, which keeps Shoup remainders in [0, 2q) for the callers that subtract q just
  // once.
  __m512i mid = _mm512_add_epi64(_mm512_srli_epi64(ll, 32), _mm512_and_si512(lh, low32));
  mid = _mm512_add_epi64(mid, _mm512_and_si512(hl, low32));
  __m512i hi = _mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32));
  hi = _mm512_add_epi64(hi, _mm512_srli_epi64(hl, 32));
  return _mm512_add_epi64(hi, _mm512_srli_epi64(mid, 32));
}

// Writes out[x] = in[perm[x]], eight words at a time, so n must be a multiple of 8. The gather
// takes its 32-bit indices as signed, so they must stay below 2^31. The arrays must not overlap,
// since later gathers would read words already overwritten.
void permuteAvx512(const uint64_t* in, const uint32_t* perm, uint64_t* out, size_t n) {
  for (size_t x = 0; x < n; x += 8) {
    __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(perm + x));
    _mm512_storeu_si512(reinterpret_cast<void*>(out + x),
                        _mm512_i32gather_epi64(idx, reinterpret_cast<const long long*>(in), 8));
  }
}

// acc + r in [0, t) for acc in [0, t) and r in [0, 2t), adding negB first where the term v lies above
// halves[i] (a centred conversion) when halves is not null.
inline __m512i addTerm(__m512i acc, __m512i r, __m512i v, const uint64_t* halves, size_t i, __m512i vnegB,
                       __m512i vt) {
  // Conditional subtraction without a branch: where r < t the difference wraps to a huge unsigned
  // value and the minimum keeps r. For t = 17, r = 20 becomes 3, while r = 5 gives 2^64 - 12 and
  // stays 5. The same idiom is used throughout these kernels.
  r = _mm512_min_epu64(r, _mm512_sub_epi64(r, vt));
  if (halves) {
    // The comparison looks at the original term v, not at its product r, which no longer shows
    // which half v came from.
    const __mmask8 upper = _mm512_cmpgt_epu64_mask(v, _mm512_set1_epi64(static_cast<long long>(halves[i])));
    // r is already below t here, so with negB at most t the sum stays in the range that one more
    // subtraction can bring back.
    r = _mm512_mask_add_epi64(r, upper, r, vnegB);
    r = _mm512_min_epu64(r, _mm512_sub_epi64(r, vt));
  }
  acc = _mm512_add_epi64(acc, r);
  return _mm512_min_epu64(acc, _mm512_sub_epi64(acc, vt));
}

namespace {

// Sums of 64 x 64-bit products kept exactly as 128-bit (lo, hi) lanes, reduced modulo q in vectors.
struct Wide128 {
  // Broadcast constants: vr is 2^64 mod q, the weight of the high word, and vrs is its Shoup
  // quotient. low32 masks the lower half of a lane, and one is the carry added by multiplyAdd.
  __m512i vq, vbar, vr, vrs, low32, one;
  explicit Wide128(const Modulus& q) {
    const uint64_t qv = q.value();
    const uint64_t r64 = static_cast<uint64_t>((static_cast<uint128_t>(1) << 64) % qv);
    vq = _mm512_set1_epi64(static_cast<long long>(qv));
    vbar = _mm512_set1_epi64(static_cast<long long>(q.barrettHi()));
    vr = _mm512_set1_epi64(static_cast<long long>(r64));
    vrs = _mm512_set1_epi64(static_cast<long long>(shoupPrecompute(r64, qv)));
    low32 = _mm512_set1_epi64(0xFFFFFFFFLL);
    one = _mm512_set1_epi64(1);
  }
  // (lo, hi) += a * b; aHi holds a >> 32.
  inline void multiplyAdd(__m512i a, __m512i aHi, __m512i b, __m512i& lo, __m512i& hi) const {
    const __m512i bHi = _mm512_srli_epi64(b, 32);
    const __m512i ll = _mm512_mul_epu32(a, b);
    const __m512i lh = _mm512_mul_epu32(a, bHi);
    const __m512i hl = _mm512_mul_epu32(aHi, b);
    const __m512i hh = _mm512_mul_epu32(aHi, bHi);
    // t and u stay below 2^64: (2^32 - 1)^2 + 2 (2^32 - 1) < 2^64.
    const __m512i t = _mm512_add_epi64(lh, _mm512_srli_epi64(ll, 32));
    // The order matters: t first absorbs the upper half of ll, then just t's low half goes into u.
    // Adding both cross products in one step could pass 2^64 and lose a carry.
    const __m512i u = _mm512_add_epi64(hl, _mm512_and_si512(t, low32));
    // Low word: u's low half over ll's low half.
    const __m512i pl = _mm512_or_si512(_mm512_slli_epi64(u, 32), _mm512_and_si512(ll, low32));
    // The upper halves of t and u already contain the carries from below, so ph is the exact high
    // word. It is at most 2^64 - 2 and cannot wrap.
    const __m512i ph = _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(t, 32)), _mm512_srli_epi64(u, 32));
    lo = _mm512_add_epi64(lo, pl);
    // lo < pl after the addition means that the low word wrapped, and those lanes get one more in
    // hi. For example lo = 2^64 - 1 plus pl = 3 leaves 2, which is below 3. hi itself has no
    // overflow check, so the callers bound the number of terms with termsPerReduction.
    hi = _mm512_mask_add_epi64(_mm512_add_epi64(hi, ph), _mm512_cmplt_epu64_mask(lo, pl), _mm512_add_epi64(hi, ph),
                               one);
  }
  // x mod q for any 64-bit x.
  inline __m512i reduce64(__m512i x) const {
    // With barrettHi equal to floor(2^64 / q), the estimated quotient is at most one too small for
    // any 64-bit x. The remainder is then below 2q and the single subtraction that follows
    // completes it.
    const __m512i r = _mm512_sub_epi64(x, _mm512_mullo_epi64(mulHi64(x, vbar, low32), vq));
    return _mm512_min_epu64(r, _mm512_sub_epi64(r, vq));
  }
  // hi 2^64 + lo mod q as (hi mod q) (2^64 mod q) + (lo mod q).
  inline __m512i reduce(__m512i lo, __m512i hi) const {
    // hi may be any 64-bit value, so it is reduced before the multiplication by 2^64 mod q. The
    // exact mulHi64 keeps that product in [0, 2q), which leaves room for the residue of lo in the
    // bound below.
    const __m512i h = reduce64(hi);
    __m512i r = _mm512_sub_epi64(_mm512_mullo_epi64(h, vr), _mm512_mullo_epi64(mulHi64(h, vrs, low32), vq));
    r = _mm512_add_epi64(r, reduce64(lo));  // [0, 3q): below 2^64 for q < 2^62
    // Two conditional subtractions take [0, 3q) down to [0, q), one q at a time.
    r = _mm512_min_epu64(r, _mm512_sub_epi64(r, vq));
    return _mm512_min_epu64(r, _mm512_sub_epi64(r, vq));
  }
};

// Sums of `terms` products never exceed 2^128 when every word is below q.
size_t termsPerReduction(const Modulus& q) {
  // below * q is less than 2^64, so below^2 products of two words under q sum to less than 2^128.
  // For q just under 2^60, below is 16 and 256 terms fit. From 2^32 on, the square would not fit
  // in 64 bits, and SIZE_MAX then means that no intermediate reduction is needed in practice.
  const uint64_t below = ~uint64_t(0) / q.value();
  return below >= (uint64_t(1) << 32) ? SIZE_MAX : static_cast<size_t>(below * below);
}

}  // namespace

namespace {

// The two column sums of sumTermsAvx512 (as sumTermsAvx2's) on eight words, and the count of centred
// terms taken negative.
struct Columns {
  // A lane stands for a + 2^30 m, with neither column reduced while terms are added. negatives is
  // kept apart and enters the sum once, in finish.
  __m512i a, m, negatives;
};

// narrow: t below 2^30.
template <bool narrow>
struct SplitSum {
  // r30 is 2^30 mod t with Shoup quotient r30s, and ws1 is the quotient for multiplying by 1,
  // which is a plain reduction mod t and is used just when narrow. sumTermsSplitOn fills these
  // fields by position, so their order must match its initialiser.
  __m512i t, twoT, low30, r30, r30s, ws1, one;

  // Splits y into y0 + 2^30 y1 and adds four 32 x 32-bit products. _mm512_mul_epu32 reads the low
  // 32 bits of a lane, so y must be below 2^62. For the columns to stand for y times a constant H
  // mod t, h[0] + 2^30 h[1] must be congruent to H and h[2] + 2^30 h[3] to 2^30 H.
  inline void add(Columns& s, __m512i y, const __m512i* h, __m512i half, bool centred) const {
    const __m512i y0 = _mm512_and_si512(y, low30), y1 = _mm512_srli_epi64(y, 30);
    s.a = _mm512_add_epi64(s.a, _mm512_add_epi64(_mm512_mul_epu32(y0, h[0]), _mm512_mul_epu32(y1, h[2])));
    s.m = _mm512_add_epi64(s.m, _mm512_add_epi64(_mm512_mul_epu32(y0, h[1]), _mm512_mul_epu32(y1, h[3])));
    // Counting the lanes above half costs one masked addition per term. The corrections by negB
    // are then made together with one multiplication per column in finish.
    if (centred) s.negatives = _mm512_mask_add_epi64(s.negatives, _mm512_cmpgt_epu64_mask(y, half), s.negatives, one);
  }
  // (a + 2^30 m) mod t for any a and m whose sum does not overflow: m 2^30 in [0, 2t) plus a below 2^30.
  inline __m512i reduce(__m512i a, __m512i m) const {
    using avx512word64::Mul;
    // The upper bits of a have weight 2^30, so they move into m, and from here a counts with its
    // low 30 bits alone. This is the addition that must not overflow.
    m = _mm512_add_epi64(m, _mm512_srli_epi64(a, 30));
    __m512i w = _mm512_sub_epi64(_mm512_mullo_epi64(m, r30), _mm512_mullo_epi64(Mul::mulHiApprox(m, r30s), t));
    // The approximate quotient leaves w in [0, 4t). One conditional subtraction of 2t gives [0,
    // 2t) before the low bits of a are added.
    w = _mm512_add_epi64(_mm512_min_epu64(w, _mm512_sub_epi64(w, twoT)), _mm512_and_si512(a, low30));
    if (narrow) {
      // For t below 2^30 the low bits of a can hold many multiples of t: with t = 1000, a value of
      // 2^30 - 1 holds over a million. Multiplying by 1 in Shoup's way brings w back to [0, 4t),
      // and the next line to [0, 2t). For t of at least 2^30 those bits are below t, so w < 3t and
      // this step is not needed.
      w = _mm512_sub_epi64(w, _mm512_mullo_epi64(Mul::mulHiApprox(w, ws1), t));
      w = _mm512_min_epu64(w, _mm512_sub_epi64(w, twoT));
    }
    w = _mm512_min_epu64(w, _mm512_sub_epi64(w, t));
    return _mm512_min_epu64(w, _mm512_sub_epi64(w, t));
  }
  // Replaces the columns by the residue they stand for, split again at bit 30, so that the next
  // group starts from small values. negatives is left alone and goes on counting across groups.
  inline void restart(Columns& s) const {
    const __m512i r = reduce(s.a, s.m);
    s.a = _mm512_and_si512(r, low30);
    s.m = _mm512_srli_epi64(r, 30);
  }
  inline __m512i finish(Columns& s, __m512i nb0, __m512i nb1, bool centred) const {
    if (centred) {
      // Adds negatives * negB, with nb0 and nb1 as the low 30 bits and the rest of negB. The
      // columns need headroom for these two products as well as for the last group of terms. The
      // count must stay below 2^32, because just that half of the lane is multiplied.
      s.a = _mm512_add_epi64(s.a, _mm512_mul_epu32(s.negatives, nb0));
      s.m = _mm512_add_epi64(s.m, _mm512_mul_epu32(s.negatives, nb1));
    }
    return reduce(s.a, s.m);
  }
};

// For each position x, sums the products of terms[i * n + x] with the i-th constant of split,
// modulo t. n must be a multiple of 8 and group must not be zero, since the loops step and divide
// by it. A count of zero stores zeros.
template <bool centred, bool narrow>
void sumTermsSplit(const uint64_t* terms, size_t count, size_t n, const uint64_t* split, size_t group,
                   const uint64_t* halves, uint64_t negB, const SplitSum<narrow>& k, uint64_t* out) {
  const __m512i nb0 = _mm512_set1_epi64(static_cast<long long>(negB & ((uint64_t(1) << 30) - 1)));
  const __m512i nb1 = _mm512_set1_epi64(static_cast<long long>(negB >> 30));
  auto load = [&](size_t i, size_t x) { return _mm512_loadu_si512(reinterpret_cast<const void*>(terms + i * n + x)); };
  auto consts = [&](size_t i, __m512i* h, __m512i& half) {
    h[0] = _mm512_set1_epi64(static_cast<long long>(split[4 * i]));
    h[1] = _mm512_set1_epi64(static_cast<long long>(split[4 * i + 1]));
    h[2] = _mm512_set1_epi64(static_cast<long long>(split[4 * i + 2]));
    h[3] = _mm512_set1_epi64(static_cast<long long>(split[4 * i + 3]));
    // halves is null when centred is false, so it is read just in the other case.
    half = _mm512_set1_epi64(centred ? static_cast<long long>(halves[i]) : 0);
  };
  size_t x = 0;
  // Two vectors share the four broadcast constants of a term, so those are loaded once for sixteen
  // words.
  for (; x + 16 <= n; x += 16) {
    Columns s0{}, s1{};
    for (size_t i0 = 0; i0 < count; i0 += group) {
      // Between groups the columns are folded back to a residue. group must therefore be small
      // enough that a residue plus that many products overflows neither column.
      if (i0 > 0) {
        k.restart(s0);
        k.restart(s1);
      }
      const size_t i1 = std::min(count, i0 + group);
      for (size_t i = i0; i < i1; ++i) {
        __m512i h[4], half;
        consts(i, h, half);
        k.add(s0, load(i, x), h, half, centred);
        k.add(s1, load(i, x + 8), h, half, centred);
      }
    }
    _mm512_storeu_si512(reinterpret_cast<void*>(out + x), k.finish(s0, nb0, nb1, centred));
    _mm512_storeu_si512(reinterpret_cast<void*>(out + x + 8), k.finish(s1, nb0, nb1, centred));
  }
  // At most one vector is left here: n = 24 takes one pass of the loop above and then these last 8
  // words.
  if (x < n) {
    Columns s{};
    for (size_t i = 0; i < count; ++i) {
      // Restarts at i = group, 2 * group and so on, the same points as in the sixteen-word loop,
      // so the same headroom holds.
      if (i > 0 && i % group == 0) k.restart(s);
      __m512i h[4], half;
      consts(i, h, half);
      k.add(s, load(i, x), h, half, centred);
    }
    _mm512_storeu_si512(reinterpret_cast<void*>(out + x), k.finish(s, nb0, nb1, centred));
  }
}

}  // namespace

namespace {

// Builds the constants for t and turns the null test on halves into a template argument, so the
// comparison in add is settled at compile time. The value of narrow for sumTermsSplit is deduced
// from the type of k.
template <bool narrow>
void sumTermsSplitOn(const uint64_t* terms, size_t count, size_t n, const uint64_t* split, size_t group,
                     const uint64_t* halves, uint64_t negB, uint64_t t, uint64_t* out) {
  // For t above 2^30 this is 2^30 itself; for smaller t it is a true remainder.
  const uint64_t r30 = (uint64_t(1) << 30) % t;
  const SplitSum<narrow> k{_mm512_set1_epi64(static_cast<long long>(t)),
                           _mm512_set1_epi64(static_cast<long long>(2 * t)),
                           _mm512_set1_epi64((1LL << 30) - 1),
                           _mm512_set1_epi64(static_cast<long long>(r30)),
                           _mm512_set1_epi64(static_cast<long long>(shoupPrecompute(r30, t))),
                           _mm512_set1_epi64(static_cast<long long>(shoupPrecompute(1, t))),
                           _mm512_set1_epi64(1)};
  if (halves) {
    sumTermsSplit<true>(terms, count, n, split, group, halves, negB, k, out);
  } else {
    sumTermsSplit<false>(terms, count, n, split, group, halves, negB, k, out);
  }
}

}  // namespace

void sumTermsAvx512(const uint64_t* terms, size_t count, size_t n, const uint64_t* split, size_t group,
                    const uint64_t* halves, uint64_t negB, uint64_t t, uint64_t* out) {
  // The limit is where the low 30 bits of a column may exceed t, which decides whether
  // SplitSum::reduce needs its extra step.
  if (t < (uint64_t(1) << 30)) {
    sumTermsSplitOn<true>(terms, count, n, split, group, halves, negB, t, out);
  } else {
    sumTermsSplitOn<false>(terms, count, n, split, group, halves, negB, t, out);
  }
}

// Forms the exact 128-bit product and then reduces it, so the factors need not be below q and no
// Shoup quotient is required. Both loads come before the store, so out may be the same array as a
// or b. n must be a multiple of 8.
void multiplyWordsAvx512(const uint64_t* a, const uint64_t* b, uint64_t* out, size_t n, const Modulus& q) {
  const Wide128 w(q);
  const __m512i zero = _mm512_setzero_si512();
  for (size_t x = 0; x < n; x += 8) {
    const __m512i va = _mm512_loadu_si512(reinterpret_cast<const void*>(a + x));
    __m512i lo = zero, hi = zero;
    w.multiplyAdd(va, _mm512_srli_epi64(va, 32), _mm512_loadu_si512(reinterpret_cast<const void*>(b + x)), lo, hi);
    _mm512_storeu_si512(reinterpret_cast<void*>(out + x), w.reduce(lo, hi));
  }
}

void reduceSignedWordsAvx512(const int64_t* v, uint64_t* out, size_t n, const Modulus& q) {
  const Wide128 w(q);
  const __m512i zero = _mm512_setzero_si512();
  for (size_t x = 0; x < n; x += 8) {
    const __m512i s = _mm512_loadu_si512(reinterpret_cast<const void*>(v + x));
    // |s| as an unsigned word (2^63 for the most negative one).
    const __m512i r = w.reduce64(_mm512_abs_epi64(s));
    // A zero residue is left out of the negation, because q - 0 = q would fall outside [0, q).
    // With q = 17, v = -20 gives r = 3 and stores 14, while v = -34 gives r = 0 and stores 0.
    const __mmask8 negate = _mm512_cmplt_epi64_mask(s, zero) & _mm512_cmpneq_epi64_mask(r, zero);
    _mm512_storeu_si512(reinterpret_cast<void*>(out + x), _mm512_mask_sub_epi64(r, negate, w.vq, r));
  }
}

// Writes y = src - h mod q in [0, q). Without reduce the source words must already be below q;
// with it, any 64-bit word will do. h must not exceed q, since q is added back at most once.
void divisionPrepareRowAvx512(const uint64_t* src, uint64_t* y, size_t n, const Modulus& q, uint64_t h,
                              bool reduce) {
  const __m512i vq = _mm512_set1_epi64(static_cast<long long>(q.value()));
  const __m512i vh = _mm512_set1_epi64(static_cast<long long>(h));
  const __m512i vbar = _mm512_set1_epi64(static_cast<long long>(q.barrettHi()));
  const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFFLL);
  for (size_t x = 0; x < n; x += 8) {
    __m512i v = _mm512_loadu_si512(reinterpret_cast<const void*>(src + x));
    if (reduce) {
      v = _mm512_sub_epi64(v, _mm512_mullo_epi64(mulHi64(v, vbar, low32), vq));
      v = _mm512_min_epu64(v, _mm512_sub_epi64(v, vq));
    }
    v = _mm512_sub_epi64(v, vh);
    // The minimum works the other way round here: a negative difference has wrapped to a huge
    // value, and adding q wraps it back to the small one. For q = 17, v = 3, h = 5 the difference
    // is 2^64 - 2 and the result 15.
    v = _mm512_min_epu64(v, _mm512_add_epi64(v, vq));
    _mm512_storeu_si512(reinterpret_cast<void*>(y + x), v);
  }
}

// Computes (xr - y) * d mod q, with dShoup as the 2^64-scaled quotient of d, and adds it to out on
// request.
void divisionFinishRowAvx512(const uint64_t* xr, const uint64_t* y, uint64_t* out, size_t n, uint64_t q, uint64_t d,
                             uint64_t dShoup, bool accumulate) {
  const __m512i vq = _mm512_set1_epi64(static_cast<long long>(q));
  const __m512i vd = _mm512_set1_epi64(static_cast<long long>(d));
  const __m512i vds = _mm512_set1_epi64(static_cast<long long>(dShoup));
  const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFFLL);
  for (size_t x = 0; x < n; x += 8) {
    // Adding q first keeps the difference from going below zero for y up to q. It need not be
    // reduced, as the Shoup product takes any 64-bit factor. With q = 17, xr = 3, y = 5, d = 9: 15
    // * 9 = 135, which is 16 mod 17.
    __m512i v = _mm512_sub_epi64(_mm512_add_epi64(_mm512_loadu_si512(reinterpret_cast<const void*>(xr + x)), vq),
                                 _mm512_loadu_si512(reinterpret_cast<const void*>(y + x)));
    __m512i r = _mm512_sub_epi64(_mm512_mullo_epi64(v, vd), _mm512_mullo_epi64(mulHi64(v, vds, low32), vq));
    r = _mm512_min_epu64(r, _mm512_sub_epi64(r, vq));
    if (accumulate) {
      // The old out must already be in [0, q), so that the sum is below 2q and one subtraction is
      // enough.
      r = _mm512_add_epi64(r, _mm512_loadu_si512(reinterpret_cast<const void*>(out + x)));
      r = _mm512_min_epu64(r, _mm512_sub_epi64(r, vq));
    }
    _mm512_storeu_si512(reinterpret_cast<void*>(out + x), r);
  }
}

void innerProductAvx512(const uint64_t* const* src, const uint64_t* const* b, size_t terms, size_t n,
                        const Modulus& q, uint64_t* out, bool accumulate) {
  constexpr size_t lanes = 4;  // vectors per block: the accumulators stay in registers
  const Wide128 w(q);
  const size_t perReduction = termsPerReduction(q);
  const __m512i zero = _mm512_setzero_si512();
  for (size_t x0 = 0; x0 < n; x0 += 8 * lanes) {
    // The last block may hold fewer than four vectors. The division drops a remainder below 8
    // words, so n must be a multiple of 8.
    const size_t vectors = std::min(lanes, (n - x0) / 8);
    __m512i lo[lanes], hi[lanes];
    for (size_t v = 0; v < lanes; ++v) {
      lo[v] = v < vectors && accumulate ? _mm512_loadu_si512(reinterpret_cast<const void*>(out + x0 + 8 * v)) : zero;
      hi[v] = zero;
    }
    // A value loaded from out takes up room in the 128-bit sum, so it counts as one term.
    size_t pending = accumulate ? 1 : 0;
    for (size_t j = 0; j < terms; ++j) {
      // Reduces before the next product could pass 2^128. The residue then counts as one term,
      // hence pending restarts at 1 and not at 0.
      if (pending == perReduction) {
        for (size_t v = 0; v < vectors; ++v) {
          lo[v] = w.reduce(lo[v], hi[v]);
          hi[v] = zero;
        }
        pending = 1;
      }
      for (size_t v = 0; v < vectors; ++v) {
        const __m512i s = _mm512_loadu_si512(reinterpret_cast<const void*>(src[j] + x0 + 8 * v));
        const __m512i vb = _mm512_loadu_si512(reinterpret_cast<const void*>(b[j] + x0 + 8 * v));
        w.multiplyAdd(s, _mm512_srli_epi64(s, 32), vb, lo[v], hi[v]);
      }
      ++pending;
    }
    for (size_t v = 0; v < vectors; ++v)
      _mm512_storeu_si512(reinterpret_cast<void*>(out + x0 + 8 * v), w.reduce(lo[v], hi[v]));
  }
}

void innerProduct2Avx512(const uint64_t* const* src, const uint64_t* const* b, const uint64_t* const* a,
                         size_t terms, size_t n, const Modulus& q, uint64_t* out0, uint64_t* out1, bool accumulate) {
  // Two sums with a low and a high word for two vectors make eight accumulators, as many as the
  // four vectors of innerProductAvx512 need.
  constexpr size_t lanes = 2;
  // 64 words are 512 bytes, or four blocks of this loop. Near the end of a row the address lies
  // beyond it, which a prefetch tolerates because it is a hint and does not fault.
  constexpr size_t prefetchWords = 64;
  const Wide128 w(q);
  const size_t perReduction = termsPerReduction(q);
  const __m512i zero = _mm512_setzero_si512();
  for (size_t x0 = 0; x0 < n; x0 += 8 * lanes) {
    const size_t vectors = std::min(lanes, (n - x0) / 8);
    __m512i lo0[lanes], hi0[lanes], lo1[lanes], hi1[lanes];
    for (size_t v = 0; v < lanes; ++v) {
      const bool load = v < vectors && accumulate;
      lo0[v] = load ? _mm512_loadu_si512(reinterpret_cast<const void*>(out0 + x0 + 8 * v)) : zero;
      lo1[v] = load ? _mm512_loadu_si512(reinterpret_cast<const void*>(out1 + x0 + 8 * v)) : zero;
      hi0[v] = hi1[v] = zero;
    }
    size_t pending = accumulate ? 1 : 0;
    for (size_t j = 0; j < terms; ++j) {
      if (pending == perReduction) {
        for (size_t v = 0; v < vectors; ++v) {
          lo0[v] = w.reduce(lo0[v], hi0[v]);
          lo1[v] = w.reduce(lo1[v], hi1[v]);
          hi0[v] = hi1[v] = zero;
        }
        pending = 1;
      }
      // The key rows come from memory, many streams at once: fetch ahead of the hardware prefetcher.
      _mm_prefetch(reinterpret_cast<const char*>(b[j] + x0 + prefetchWords), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(a[j] + x0 + prefetchWords), _MM_HINT_T0);
      for (size_t v = 0; v < vectors; ++v) {
        const __m512i s = _mm512_loadu_si512(reinterpret_cast<const void*>(src[j] + x0 + 8 * v));
        // The upper half of s serves both products, so it is shifted out once.
        const __m512i sHi = _mm512_srli_epi64(s, 32);
        w.multiplyAdd(s, sHi, _mm512_loadu_si512(reinterpret_cast<const void*>(b[j] + x0 + 8 * v)), lo0[v], hi0[v]);
        w.multiplyAdd(s, sHi, _mm512_loadu_si512(reinterpret_cast<const void*>(a[j] + x0 + 8 * v)), lo1[v], hi1[v]);
      }
      ++pending;
    }
    for (size_t v = 0; v < vectors; ++v) {
      _mm512_storeu_si512(reinterpret_cast<void*>(out0 + x0 + 8 * v), w.reduce(lo0[v], hi0[v]));
      _mm512_storeu_si512(reinterpret_cast<void*>(out1 + x0 + 8 * v), w.reduce(lo1[v], hi1[v]));
    }
  }
}

void forwardNttAvx512(uint64_t* a, const NttTables& t, bool lazy) { avx512word64::forwardAvx512(a, a, t, lazy); }
void forwardNttCopyAvx512(const uint64_t* in, uint64_t* out, const NttTables& t) {
  avx512word64::forwardAvx512(in, out, t, false);
}
void inverseNttAvx512(uint64_t* a, const NttTables& t, bool lazy) { avx512word64::inverseAvx512(a, t, lazy); }

}  // namespace detail
}  // namespace ckks

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw,avx512ifma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw,avx512ifma")
#endif

namespace ckks {
namespace detail {
namespace avx512ifma {

// Mul::mul below reads zero, negQ and mask52. negQ holds 2^52 - q, the negative of q modulo 2^52.
struct Consts {
  __m512i q, twoQ, fourQ, lb, negQ, mask52, zero, low32;
};

// y * w mod q in [0, 2q) for y < 2^52, with ws = floor(w * 2^52 / q).
struct Mul {
  // The 52-bit high product is exact, so the remainder exceeds q by less than one q, against 4q in
  // the 64-bit version.
  static constexpr uint64_t bound = 2;
  static inline __m512i mul(__m512i y, __m512i w, __m512i ws, const Consts& c) {
    __m512i qh = _mm512_madd52hi_epu64(c.zero, y, ws);
    __m512i r = _mm512_madd52lo_epu64(c.zero, y, w);
    // Multiplying by 2^52 - q adds -qh * q modulo 2^52, and the mask then drops the carry above
    // bit 51. This is exact because the remainder is below 2q < 2^52. With q = 17, w = 3, y = 10:
    // 30 + (2^52 - 17) = 2^52 + 13, masked to 13.
    r = _mm512_madd52lo_epu64(r, qh, c.negQ);
    return _mm512_and_si512(r, c.mask52);
  }
  // Quotients scaled by 2^52, to match the high half that madd52hi returns.
  static const uint64_t* rootsShoup(const NttTables& t) { return t.rootsShoup52(); }
  static const uint64_t* invRootsShoup(const NttTables& t) { return t.invRootsShoup52(); }
  static uint64_t nInvShoup(const NttTables& t) { return t.nInvShoup52(); }
  static uint64_t lastShoup(const NttTables& t) { return t.lastInvRootTimesNInvShoup52(); }
};

#include "ckks/ring/NttAvx512Body.inc"

}  // namespace avx512ifma

// GCC needs a version of its own for this target region; clang calls the one above (a redefinition there).
#if !defined(__clang__)
// High word of the 64 x 64-bit products, from four 32-bit products.
inline __m512i mulHi64(__m512i a, __m512i b, __m512i low32) {
  __m512i aHi = _mm512_srli_epi64(a, 32);
  __m512i bHi = _mm512_srli_epi64(b, 32);
  __m512i ll = _mm512_mul_epu32(a, b);
  __m512i lh = _mm512_mul_epu32(a, bHi);
  __m512i hl = _mm512_mul_epu32(aHi, b);
  __m512i hh = _mm512_mul_epu32(aHi, bHi);
  __m512i mid = _mm512_add_epi64(_mm512_srli_epi64(ll, 32), _mm512_and_si512(lh, low32));
  mid = _mm512_add_epi64(mid, _mm512_and_si512(hl, low32));
  __m512i hi = _mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32));
  hi = _mm512_add_epi64(hi, _mm512_srli_epi64(hl, 32));
  return _mm512_add_epi64(hi, _mm512_srli_epi64(mid, 32));
}
#endif

// Like sumTermsAvx512, but with a full Shoup product per term. terms must be below 2^52, because
// the multiply-add instructions ignore higher bits, and hatShoup52 must hold floor(hat * 2^52 /
// t).
void sumTermsIfma(const uint64_t* terms, size_t count, size_t n, const uint64_t* hat, const uint64_t* hatShoup52,
                  const uint64_t* halves, uint64_t negB, uint64_t t, uint64_t* out) {
  avx512ifma::Consts c{};
  // Just the three members that Mul::mul reads are set; the others stay zero.
  c.negQ = _mm512_set1_epi64(static_cast<long long>((uint64_t(1) << 52) - t));
  c.mask52 = _mm512_set1_epi64(static_cast<long long>((uint64_t(1) << 52) - 1));
  c.zero = _mm512_setzero_si512();
  const __m512i vt = _mm512_set1_epi64(static_cast<long long>(t));
  const __m512i vnegB = _mm512_set1_epi64(static_cast<long long>(negB));
  for (size_t x = 0; x < n; x += 8) {
    __m512i acc = _mm512_setzero_si512();
    for (size_t i = 0; i < count; ++i) {
      const __m512i v = _mm512_loadu_si512(reinterpret_cast<const void*>(terms + i * n + x));
      const __m512i r = avx512ifma::Mul::mul(v, _mm512_set1_epi64(static_cast<long long>(hat[i])),
                                             _mm512_set1_epi64(static_cast<long long>(hatShoup52[i])), c);
      // addTerm brings acc back below t after every term, so count has no overflow limit and no
      // grouping is needed.
      acc = addTerm(acc, r, v, halves, i, vnegB, vt);
    }
    _mm512_storeu_si512(reinterpret_cast<void*>(out + x), acc);
  }
}

void forwardNttIfma(uint64_t* a, const NttTables& t, bool lazy) { avx512ifma::forwardAvx512(a, a, t, lazy); }
void forwardNttCopyIfma(const uint64_t* in, uint64_t* out, const NttTables& t) {
  avx512ifma::forwardAvx512(in, out, t, false);
}
void inverseNttIfma(uint64_t* a, const NttTables& t, bool lazy) { avx512ifma::inverseAvx512(a, t, lazy); }

// The 104-bit products split into low and high 52-bit halves summed separately: 4096 terms fit.
void innerProduct2Ifma(const uint64_t* const* src, const uint64_t* const* b, const uint64_t* const* a,
                                 size_t terms, size_t n, const Modulus& q, uint64_t* out0, uint64_t* out1,
                                 bool accumulate) {
  constexpr size_t prefetchWords = 64;
  // hi * 2^52 + lo mod q as (hi mod q) * (2^52 mod q) + (lo mod q), all in vectors.
  const uint64_t qv = q.value();
  const uint64_t r52 = (uint64_t(1) << 52) % qv;
  const __m512i vq = _mm512_set1_epi64(static_cast<long long>(qv));
  const __m512i vbar = _mm512_set1_epi64(static_cast<long long>(q.barrettHi()));
  const __m512i vr = _mm512_set1_epi64(static_cast<long long>(r52));
  // The shifted value can have more than 64 bits, hence the 128-bit division.
  const __m512i vrs = _mm512_set1_epi64(static_cast<long long>((static_cast<uint128_t>(r52) << 52) / qv));
  const __m512i negQ = _mm512_set1_epi64(static_cast<long long>((uint64_t(1) << 52) - qv));
  const __m512i mask52 = _mm512_set1_epi64(static_cast<long long>((uint64_t(1) << 52) - 1));
  const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFFLL);
  const __m512i zero = _mm512_setzero_si512();
  // Takes any 64-bit x, as Wide128::reduce64 does; the column sums can fill the whole word.
  auto barrett = [&](__m512i x) {
    __m512i r = _mm512_sub_epi64(x, _mm512_mullo_epi64(mulHi64(x, vbar, low32), vq));
    return _mm512_min_epu64(r, _mm512_sub_epi64(r, vq));
  };
  auto combine = [&](__m512i lo, __m512i hi) {
    // The high column must be reduced first: madd52 reads 52 bits of a factor, and an unreduced
    // sum may have up to 64.
    __m512i h = barrett(hi);
    __m512i qh = _mm512_madd52hi_epu64(zero, h, vrs);
    __m512i t = _mm512_madd52lo_epu64(zero, h, vr);
    t = _mm512_and_si512(_mm512_madd52lo_epu64(t, qh, negQ), mask52);  // [0, 2q)
    __m512i r = _mm512_add_epi64(t, barrett(lo));                       // [0, 3q)
    r = _mm512_min_epu64(r, _mm512_sub_epi64(r, vq));
    r = _mm512_min_epu64(r, _mm512_sub_epi64(r, vq));
    return _mm512_min_epu64(r, _mm512_sub_epi64(r, vq));
  };
  for (size_t x = 0; x < n; x += 8) {
    // l0 and l1 have weight 1, h0 and h1 weight 2^52. There is no reduction inside the loop, so a
    // value loaded from out uses up one of the 4096 places in the low column.
    __m512i l0 = zero, h0 = zero, l1 = zero, h1 = zero;
    if (accumulate) {
      l0 = _mm512_loadu_si512(reinterpret_cast<const void*>(out0 + x));
      l1 = _mm512_loadu_si512(reinterpret_cast<const void*>(out1 + x));
    }
    for (size_t j = 0; j < terms; ++j) {
      // The key rows come from memory, many streams at once: fetch ahead of the hardware prefetcher.
      _mm_prefetch(reinterpret_cast<const char*>(b[j] + x + prefetchWords), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(a[j] + x + prefetchWords), _MM_HINT_T0);
      __m512i s = _mm512_loadu_si512(reinterpret_cast<const void*>(src[j] + x));
      __m512i vb = _mm512_loadu_si512(reinterpret_cast<const void*>(b[j] + x));
      __m512i va = _mm512_loadu_si512(reinterpret_cast<const void*>(a[j] + x));
      // A product adds less than 2^52 to either column, and 4096 such values stay below 2^64. The
      // factors must be below 2^52, since higher bits would be ignored.
      l0 = _mm512_madd52lo_epu64(l0, s, vb);
      h0 = _mm512_madd52hi_epu64(h0, s, vb);
      l1 = _mm512_madd52lo_epu64(l1, s, va);
      h1 = _mm512_madd52hi_epu64(h1, s, va);
    }
    _mm512_storeu_si512(reinterpret_cast<void*>(out0 + x), combine(l0, h0));
    _mm512_storeu_si512(reinterpret_cast<void*>(out1 + x), combine(l1, h1));
  }
}

}  // namespace detail
}  // namespace ckks

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
