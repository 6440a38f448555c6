/*
 * Exercises polynomials stored as one row of words per prime, the element-wise operations on them
 * and the basis that supplies their primes and transform tables. Operations read and write through
 * views, and both degree and prime count must agree between the views and with the basis. Results
 * are compared with single-word arithmetic, row by row.
 */
#include <gtest/gtest.h>

#include <random>

#include "ckks/ring/RnsBasis.h"
#include "ckks/ring/RnsOps.h"
#include "ckks/ring/RnsPoly.h"
#include "ckks/word/ModArith.h"
#include "ckks/word/Primes.h"

namespace ckks {
namespace {

// A view or a truncation keeps the leading primes: cutting 3 rows of 16 words to 2 leaves 32 words
// with their contents unchanged. Asking for more primes than the polynomial holds throws, so
// truncation cannot grow it back.
TEST(RnsPolyTest, LevelViewsAndTruncation) {
  RnsPoly p(16, 3, true);
  EXPECT_TRUE(p.isZero());
  EXPECT_TRUE(p.isNttForm());
  for (size_t i = 0; i < 3; ++i) p.data(i)[5] = i + 1;
  PolyView v = p.view(2);
  EXPECT_EQ(v.primeCount, 2u);
  EXPECT_EQ(v.prime(1)[5], 2u);
  EXPECT_THROW(p.view(4), std::invalid_argument);
  RnsPoly copy = p;
  EXPECT_TRUE(copy == p);
  p.truncatePrimes(2);
  EXPECT_EQ(p.primeCount(), 2u);
  EXPECT_EQ(p.wordCount(), 32u);
  EXPECT_EQ(p.data(1)[5], 2u);
  EXPECT_FALSE(copy == p);
  EXPECT_THROW(p.truncatePrimes(3), std::invalid_argument);
  p.wipe();
  EXPECT_TRUE(p.isZero());
}

TEST(RnsPolyTest, ElementWiseOperationsMatchWordArithmetic) {
  const size_t n = 64;
  RnsBasis basis(n, createPrimes(n, {60, 45, 30}));
  std::mt19937_64 rng(9);
  RnsPoly a(n, 3, true), b(n, 3, true), out(n, 3, true), acc(n, 3, true);
  for (size_t i = 0; i < 3; ++i) {
    for (size_t c = 0; c < n; ++c) {
      a.data(i)[c] = rng() % basis.prime(i).value();
      b.data(i)[c] = rng() % basis.prime(i).value();
      acc.data(i)[c] = rng() % basis.prime(i).value();
    }
  }
  // One scalar per prime, including q - 1, which acts as -1, and 0.
  const uint64_t scalars[3] = {7, basis.prime(1).value() - 1, 0};
  // The multiply-add accumulates into its output, so mac starts as a copy and acc keeps the
  // starting words for the comparison.
  RnsPoly sum(n, 3, true), diff(n, 3), neg(n, 3), prod(n, 3), scaled(n, 3), mac = acc;
  polyAdd(basis, a.view(), b.view(), sum.view());
  polySub(basis, a.view(), b.view(), diff.view());
  polyNegate(basis, a.view(), neg.view());
  polyMultiply(basis, a.view(), b.view(), prod.view());
  polyMultiplyAdd(basis, a.view(), b.view(), mac.view());
  polyMultiplyScalar(basis, a.view(), scalars, scaled.view());
  for (size_t i = 0; i < 3; ++i) {
    const Modulus& q = basis.prime(i);
    for (size_t c = 0; c < n; ++c) {
      uint64_t x = a.data(i)[c], y = b.data(i)[c];
      ASSERT_EQ(sum.data(i)[c], addMod(x, y, q.value()));
      ASSERT_EQ(diff.data(i)[c], subMod(x, y, q.value()));
      ASSERT_EQ(neg.data(i)[c], negMod(x, q.value()));
      ASSERT_EQ(prod.data(i)[c], mulMod(x, y, q));
      ASSERT_EQ(mac.data(i)[c], addMod(acc.data(i)[c], mulMod(x, y, q), q.value()));
      ASSERT_EQ(scaled.data(i)[c], mulMod(x, scalars[i], q));
    }
  }
  // Aliased output.
  polyAdd(basis, a.view(), b.view(), a.view());
  // The sum has replaced a, so this must stay after the loop that reads its old words.
  EXPECT_TRUE(a == sum);
  // Shapes must agree.
  RnsPoly small(n, 2);
  EXPECT_THROW(polyAdd(basis, a.view(), small.view(), out.view()), std::invalid_argument);
  RnsPoly wrongDegree(32, 3);
  EXPECT_THROW(polyNegate(basis, wrongDegree.view(), wrongDegree.view()), std::invalid_argument);
}

TEST(RnsBasisTest, ValidatesAndSharesTables) {
  const size_t n = 1024;
  auto primes = createPrimes(n, {50, 40, 40});
  RnsBasis basis(n, primes);
  EXPECT_EQ(basis.size(), 3u);
  EXPECT_EQ(basis.indexOf(primes[1].value()), 1u);
  // A value that is not in the basis gives size() as its index.
  EXPECT_EQ(basis.indexOf(12345), 3u);
  RnsBasis sub = basis.select({2, 0});
  EXPECT_EQ(sub.prime(0), primes[2]);
  // Equal addresses show that a selection shares the tables and does not rebuild them. Position 1
  // of sub is prime 0 of basis.
  EXPECT_EQ(&sub.ntt(1), &basis.ntt(0));
  // The parts hold primes 0 and 1, then prime 2, so nothing repeats. Joining the basis to itself
  // would repeat each prime, which is refused.
  EXPECT_EQ(basis.prefix(2).concat(sub.prefix(1)).size(), 3u);
  EXPECT_THROW(basis.concat(basis), std::invalid_argument);
  EXPECT_THROW(RnsBasis(n, {primes[0], primes[0]}), std::invalid_argument);
  EXPECT_THROW(RnsBasis(2 * n, primes), std::invalid_argument);
  EXPECT_THROW(basis.prefix(4), std::invalid_argument);
}

}  // namespace
}  // namespace ckks
