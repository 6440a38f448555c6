#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "ckks/ring/BaseConverter.h"
#include "ckks/ring/RnsOps.h"
#include "ckks/word/ModArith.h"
#include "ckks/word/Primes.h"
#include "ckks/word/SimdLevel.h"

namespace ckks {
namespace {

// The vector word kernels (products, sums, products by a constant, signed reductions and the rows of a
// rounding division) against clear 128-bit arithmetic, on every SIMD level this CPU has: primes of
// several widths up to 2^61 - 1, the extreme words (q - 1, the most negative and positive signed words)
// and lengths that are and are not multiples of the vector width.
TEST(WordKernelsTest, ProductsAndSignedReductionsAreExact) {
  const SimdLevel saved = activeSimdLevel();
  std::mt19937_64 rng(11);
  for (uint64_t qv : {createPrimes(64, {30})[0].value(), createPrimes(64, {49})[0].value(),
                      createPrimes(64, {50})[0].value(), createPrimes(64, {60})[0].value(), (uint64_t(1) << 61) - 1})
  for (size_t n : {size_t(16), size_t(21)}) {
    const Modulus q(qv);
    std::vector<uint64_t> a(n), b(n);
    std::vector<int64_t> v(n);
    for (size_t i = 0; i < n; ++i) {
      a[i] = i < 2 ? qv - 1 : rng() % qv;
      b[i] = i < 3 ? qv - 1 : rng() % qv;
      v[i] = static_cast<int64_t>(rng());
    }
    v[0] = std::numeric_limits<int64_t>::min();
    v[1] = std::numeric_limits<int64_t>::max();
    v[2] = -static_cast<int64_t>(qv);  // a negative multiple of q: 0, not q
    v[3] = -1;
    // Words below 2^61 to reduce (a division's prepared row), the top one among them; a scalar, and a
    // divisor with its Shoup quotients.
    std::vector<uint64_t> wide(n);
    for (size_t i = 0; i < n; ++i) wide[i] = rng() >> 3;
    wide[0] = (uint64_t(1) << 61) - 1;
    const uint64_t scalar = b[0], d = b[3] / 2 + 1, h = qv / 2;
    const uint64_t dShoup = shoupPrecompute(d, qv);
    const uint64_t dShoup52 = static_cast<uint64_t>((static_cast<unsigned __int128>(d) << 52) / qv);
    auto mod = [qv](unsigned __int128 x) { return static_cast<uint64_t>(x % qv); };
    for (SimdLevel level : {SimdLevel::Portable, SimdLevel::Avx2, SimdLevel::Avx512, detectedSimdLevel()}) {
      setSimdLevel(level);
      std::vector<uint64_t> product(n), reduced(n), sum(n), added(n), subtracted(n), scaled(n), scaledSum(n),
          prepared(n), finished(n), finishedSum(n);
      multiplyWords(a.data(), b.data(), product.data(), n, q);
      reduceSignedWords(v.data(), reduced.data(), n, q);
      // a * b + b, written over b.
      sum = b;
      multiplyAddWords(a.data(), sum.data(), sum.data(), sum.data(), n, q);
      addWords(a.data(), b.data(), added.data(), n, qv);
      subWords(a.data(), b.data(), subtracted.data(), n, qv);
      multiplyScalarWords(a.data(), scalar, scaled.data(), n, qv);
      multiplyScalarAddWords(a.data(), scalar, b.data(), scaledSum.data(), n, qv);
      divisionPrepareRow(wide.data(), prepared.data(), n, q, h, true);
      divisionFinishRow(a.data(), b.data(), finished.data(), n, q, d, dShoup, dShoup52, false);
      finishedSum = b;
      divisionFinishRow(a.data(), b.data(), finishedSum.data(), n, q, d, dShoup, dShoup52, true);
      for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(testing::Message() << "q " << qv << " n " << n << " word " << i << " level "
                                        << static_cast<int>(activeSimdLevel()));
        const unsigned __int128 ai = a[i], bi = b[i];
        EXPECT_EQ(product[i], mod(ai * bi));
        EXPECT_EQ(sum[i], mod(ai * bi + bi));
        __int128 r = static_cast<__int128>(v[i]) % static_cast<__int128>(qv);
        if (r < 0) r += qv;
        EXPECT_EQ(reduced[i], static_cast<uint64_t>(r));
        EXPECT_EQ(added[i], mod(ai + bi));
        EXPECT_EQ(subtracted[i], mod(ai + qv - bi));
        EXPECT_EQ(scaled[i], mod(ai * scalar));
        EXPECT_EQ(scaledSum[i], mod(ai * scalar + bi));
        EXPECT_EQ(prepared[i], mod(wide[i] % qv + qv - h));
        EXPECT_EQ(finished[i], mod((ai + qv - bi) * d));
        EXPECT_EQ(finishedSum[i], mod((ai + qv - bi) * d + bi));
      }
    }
  }
  setSimdLevel(saved);
}

// Integral doubles to residues at every level: magnitudes up to 2^52 (the double-precision kernel) and a
// row with one beyond it (the kernel hands the row to the scalar form), negative zero and -q.
TEST(WordKernelsTest, IntegralDoublesReduceToTheirResidues) {
  const SimdLevel saved = activeSimdLevel();
  std::mt19937_64 rng(13);
  for (uint64_t qv : {createPrimes(64, {30})[0].value(), createPrimes(64, {49})[0].value(),
                      createPrimes(64, {60})[0].value()})
  for (bool wide : {false, true}) {
    const size_t n = 16;
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) {
      const double magnitude = std::ldexp(static_cast<double>(rng() >> 12), -int(rng() % 40));
      v[i] = (rng() & 1 ? -1.0 : 1.0) * std::floor(magnitude);
    }
    v[0] = -0.0;
    v[1] = -static_cast<double>(qv);
    v[2] = 0x1p52 - 1;
    v[3] = -(0x1p52 - 1);
    if (wide) v[n - 1] = -0x1p62;
    for (SimdLevel level : {SimdLevel::Portable, SimdLevel::Avx2, SimdLevel::Avx512, detectedSimdLevel()}) {
      setSimdLevel(level);
      std::vector<uint64_t> out(n);
      reduceIntegralDoubles(v.data(), out.data(), n, Modulus(qv));
      for (size_t i = 0; i < n; ++i) {
        __int128 r = static_cast<__int128>(v[i]) % static_cast<__int128>(qv);
        if (r < 0) r += qv;
        EXPECT_EQ(out[i], static_cast<uint64_t>(r)) << "q " << qv << " value " << v[i] << " level "
                                                     << static_cast<int>(activeSimdLevel());
      }
    }
  }
  setSimdLevel(saved);
}

// The centred lift of residues modulo p onto t against signed 128-bit arithmetic, where p is at most 4t (the
// output may stay below 4t) and where it is wider (reduced output), with residues at 0, p / 2, p / 2 + 1 and
// p - 1.
TEST(WordKernelsTest, CentredLiftsMatchTheSignedResidues) {
  const SimdLevel saved = activeSimdLevel();
  std::mt19937_64 rng(12);
  const uint64_t widest = (uint64_t(1) << 61) - 1;
  const std::vector<std::pair<uint64_t, uint64_t>> pairs = {
      {createPrimes(64, {45})[0].value(), createPrimes(64, {60})[0].value()},
      {createPrimes(64, {45})[0].value(), createPrimes(64, {45, 45})[1].value()},
      {createPrimes(64, {60})[0].value(), createPrimes(64, {45})[0].value()},
      {createPrimes(64, {60})[0].value(), createPrimes(64, {49})[0].value()},
      {widest, createPrimes(64, {20})[0].value()},
      {widest, createPrimes(64, {59})[0].value()}};
  for (const auto& [p, tv] : pairs)
  for (size_t n : {size_t(16), size_t(21)}) {
    const Modulus t(tv);
    std::vector<uint64_t> c(n);
    for (size_t i = 0; i < n; ++i) c[i] = rng() % p;
    c[0] = 0;
    c[1] = p / 2;
    c[2] = p / 2 + 1;
    c[3] = p - 1;
    for (SimdLevel level : {SimdLevel::Portable, SimdLevel::Avx2, SimdLevel::Avx512, detectedSimdLevel()}) {
      setSimdLevel(level);
      std::vector<uint64_t> out(n);
      liftCentredWords(c.data(), out.data(), n, p, t);
      for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(testing::Message() << "p " << p << " t " << tv << " word " << i << " level "
                                        << static_cast<int>(activeSimdLevel()));
        const __int128 centred = c[i] > p / 2 ? static_cast<__int128>(c[i]) - p : static_cast<__int128>(c[i]);
        __int128 expected = centred % static_cast<__int128>(tv);
        if (expected < 0) expected += tv;
        EXPECT_LT(out[i], p <= 4 * tv ? 4 * tv : tv);
        EXPECT_EQ(out[i] % tv, static_cast<uint64_t>(expected));
      }
    }
  }
  setSimdLevel(saved);
}

}  // namespace
}  // namespace ckks
