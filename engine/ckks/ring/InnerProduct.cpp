#include "ckks/ring/InnerProduct.h"

#include <algorithm>

#include "ckks/ring/NttTables.h"

namespace ckks {

namespace detail {

namespace {

// Sums of products of reduced words modulo q, reduced once: Barrett's reduction for sums below 2^(b + 63),
// b the bit count of q, with the constant m = floor((2^(b + 63) - 1) / q) below 2^64. The sum's top word
// x >> (b - 1) times m gives a quotient short by at most 2: two products where reduce128 takes five.
class WideSum {
 public:
  // The most terms of the unrolled kernels.
  static constexpr size_t maxTerms = 8;

  explicit WideSum(const Modulus& q)
      : q_(q.value()),
        shift_(q.bitCount() - 1),
        barrett_(static_cast<uint64_t>(((static_cast<uint128_t>(1) << (q.bitCount() + 63)) - 1) / q.value())) {
    // The terms that keep a sum below 2^(b + 63) when it starts from any 64-bit word.
    const uint128_t room = (static_cast<uint128_t>(1) << (q.bitCount() + 63)) - (static_cast<uint128_t>(1) << 64);
    const uint128_t square = static_cast<uint128_t>(q_ - 1) * (q_ - 1);
    termsPerSum_ = room / square >= maxTerms ? maxTerms : static_cast<size_t>(room / square);
  }

  size_t termsPerSum() const { return termsPerSum_; }

  // x mod q for x below 2^(b + 63).
  uint64_t reduce(uint128_t x) const {
    const uint64_t lo = static_cast<uint64_t>(x), hi = static_cast<uint64_t>(x >> 64);
    const uint64_t top = (lo >> shift_) | (hi << (64 - shift_));
    const uint64_t qhat = static_cast<uint64_t>((static_cast<uint128_t>(top) * barrett_) >> 64);
    uint64_t r = lo - qhat * q_;  // below 3q < 2^63: a subtraction that goes below 0 sets the sign bit
    const uint64_t r2 = r - 2 * q_;
    r = static_cast<int64_t>(r2) < 0 ? r : r2;
    const uint64_t r1 = r - q_;
    return static_cast<int64_t>(r1) < 0 ? r : r1;
  }

 private:
  uint64_t q_;
  int shift_;
  uint64_t barrett_;
  size_t termsPerSum_;
};

// The kernels below are inlined into a portable and a BMI2 copy (mulx, shlx and shrx free the registers that
// mul and variable shifts tie up).

// `Terms` products per word added up in registers, reduced once.
template <size_t Terms, bool accumulate>
[[gnu::always_inline]] inline void sumProducts(const uint64_t* const* src, const uint64_t* const* b, size_t n,
                                               const WideSum& w, uint64_t* out) {
  const uint64_t *s[Terms + 1], *bs[Terms + 1];  // one spare: no empty arrays for Terms = 0
  std::copy_n(src, Terms, s);
  std::copy_n(b, Terms, bs);
  for (size_t x = 0; x < n; ++x) {
    uint128_t acc = accumulate ? out[x] : 0;
#pragma GCC unroll 8
    for (size_t j = 0; j < Terms; ++j) acc += static_cast<uint128_t>(s[j][x]) * bs[j][x];
    out[x] = w.reduce(acc);
  }
}

template <size_t Terms, bool accumulate>
[[gnu::always_inline]] inline void sumProducts2(const uint64_t* const* src, const uint64_t* const* b,
                                                const uint64_t* const* a, size_t n, const WideSum& w, uint64_t* out0,
                                                uint64_t* out1) {
  const uint64_t *s[Terms + 1], *bs[Terms + 1], *as[Terms + 1];  // one spare: no empty arrays for Terms = 0
  std::copy_n(src, Terms, s);
  std::copy_n(b, Terms, bs);
  std::copy_n(a, Terms, as);
  for (size_t x = 0; x < n; ++x) {
    uint128_t acc0 = accumulate ? out0[x] : 0;
    uint128_t acc1 = accumulate ? out1[x] : 0;
#pragma GCC unroll 8
    for (size_t j = 0; j < Terms; ++j) {
      const uint64_t sj = s[j][x];
      acc0 += static_cast<uint128_t>(sj) * bs[j][x];
      acc1 += static_cast<uint128_t>(sj) * as[j][x];
    }
    out0[x] = w.reduce(acc0);
    out1[x] = w.reduce(acc1);
  }
}

// Kernel::run<g, accumulate>(j0) for groups of at most termsPerSum terms; later groups add to the reduced sums
// of the earlier ones.
template <typename Kernel, bool accumulate>
[[gnu::always_inline]] inline void runGroup(const Kernel& k, size_t g, size_t j0) {
  switch (g) {
  case 0: k.template run<0, accumulate>(j0); break;
  case 1: k.template run<1, accumulate>(j0); break;
  case 2: k.template run<2, accumulate>(j0); break;
  case 3: k.template run<3, accumulate>(j0); break;
  case 4: k.template run<4, accumulate>(j0); break;
  case 5: k.template run<5, accumulate>(j0); break;
  case 6: k.template run<6, accumulate>(j0); break;
  case 7: k.template run<7, accumulate>(j0); break;
  default: k.template run<8, accumulate>(j0); break;
  }
}

template <typename Kernel>
[[gnu::always_inline]] inline void runInGroups(const Kernel& k, size_t terms, bool accumulate) {
  size_t j0 = 0;
  do {
    const size_t g = std::min(k.w.termsPerSum(), terms - j0);
    if (accumulate || j0 > 0) {
      runGroup<Kernel, true>(k, g, j0);
    } else {
      runGroup<Kernel, false>(k, g, j0);
    }
    j0 += g;
  } while (j0 < terms);
}

struct OneSum {
  const uint64_t* const* src;
  const uint64_t* const* b;
  size_t n;
  WideSum w;
  uint64_t* out;
  template <size_t Terms, bool accumulate>
  [[gnu::always_inline]] void run(size_t j0) const {
    sumProducts<Terms, accumulate>(src + j0, b + j0, n, w, out);
  }
};

struct TwoSums {
  const uint64_t* const* src;
  const uint64_t* const* b;
  const uint64_t* const* a;
  size_t n;
  WideSum w;
  uint64_t* out0;
  uint64_t* out1;
  template <size_t Terms, bool accumulate>
  [[gnu::always_inline]] void run(size_t j0) const {
    sumProducts2<Terms, accumulate>(src + j0, b + j0, a + j0, n, w, out0, out1);
  }
};

}  // namespace

void innerProductPortable(const uint64_t* const* src, const uint64_t* const* b, size_t terms, size_t n,
                          const Modulus& q, uint64_t* out, bool accumulate) {
  runInGroups(OneSum{src, b, n, WideSum(q), out}, terms, accumulate);
}

void innerProduct2Portable(const uint64_t* const* src, const uint64_t* const* b, const uint64_t* const* a,
                           size_t terms, size_t n, const Modulus& q, uint64_t* out0, uint64_t* out1,
                           bool accumulate) {
  runInGroups(TwoSums{src, b, a, n, WideSum(q), out0, out1}, terms, accumulate);
}

[[gnu::target("bmi2")]] void innerProductBmi2(const uint64_t* const* src, const uint64_t* const* b, size_t terms,
                                              size_t n, const Modulus& q, uint64_t* out, bool accumulate) {
  runInGroups(OneSum{src, b, n, WideSum(q), out}, terms, accumulate);
}

[[gnu::target("bmi2")]] void innerProduct2Bmi2(const uint64_t* const* src, const uint64_t* const* b,
                                               const uint64_t* const* a, size_t terms, size_t n, const Modulus& q,
                                               uint64_t* out0, uint64_t* out1, bool accumulate) {
  runInGroups(TwoSums{src, b, a, n, WideSum(q), out0, out1}, terms, accumulate);
}

}  // namespace detail

namespace {

bool fitsFma(const Modulus& q, size_t n) {
  return activeSimdLevel() >= SimdLevel::Avx2 && q.value() < (uint64_t(1) << 50) && n % 4 == 0;
}

// The scalar kernels' BMI2 copy: every CPU with AVX2 has BMI2 too, but the copy checks for it on its own.
bool useBmi2() {
  static const bool bmi2 = __builtin_cpu_supports("bmi2");
  return activeSimdLevel() >= SimdLevel::Avx2 && bmi2;
}

// Wide primes on CPUs with AVX-512: up to this many terms (key switching's usual digits), the scalar sums
// with one Barrett reduction beat the 64-bit vector lanes; beyond, the lanes win.
constexpr size_t scalarTermsAtMost = 6;

bool useAvx512(const Modulus& q, size_t terms, size_t n) {
  return activeSimdLevel() >= SimdLevel::Avx512 && q.value() < (uint64_t(1) << 61) && n % 8 == 0 &&
         terms > scalarTermsAtMost;
}

}  // namespace

void innerProduct2(const uint64_t* const* src, const uint64_t* const* b, const uint64_t* const* a, size_t terms,
                   size_t n, const Modulus& q, uint64_t* out0, uint64_t* out1, bool accumulate) {
  if (activeSimdLevel() == SimdLevel::Avx512Ifma && q.value() < (uint64_t(1) << 50) && n % 8 == 0 &&
      terms < 4096) {
    detail::innerProduct2Ifma(src, b, a, terms, n, q, out0, out1, accumulate);
  } else if (fitsFma(q, n)) {
    detail::innerProduct2Fma(src, b, a, terms, n, q.value(), out0, out1, accumulate);
  } else if (useAvx512(q, terms, n)) {
    detail::innerProduct2Avx512(src, b, a, terms, n, q, out0, out1, accumulate);
  } else if (useBmi2()) {
    detail::innerProduct2Bmi2(src, b, a, terms, n, q, out0, out1, accumulate);
  } else {
    detail::innerProduct2Portable(src, b, a, terms, n, q, out0, out1, accumulate);
  }
}

void innerProduct(const uint64_t* const* src, const uint64_t* const* b, size_t terms, size_t n, const Modulus& q,
                  uint64_t* out, bool accumulate) {
  if (fitsFma(q, n)) {
    detail::innerProductFma(src, b, terms, n, q.value(), out, accumulate);
  } else if (useAvx512(q, terms, n)) {
    detail::innerProductAvx512(src, b, terms, n, q, out, accumulate);
  } else if (useBmi2()) {
    detail::innerProductBmi2(src, b, terms, n, q, out, accumulate);
  } else {
    detail::innerProductPortable(src, b, terms, n, q, out, accumulate);
  }
}

}  // namespace ckks
