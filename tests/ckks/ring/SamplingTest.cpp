/*
 * Checks the samplers by their exact limits and by simple statistics over many draws. Seeds are
 * fixed, so the tolerance checks give the same result on each run. Successive draws in a test
 * share one generator, so adding or moving a draw changes the values of those after it.
 */
#include "ckks/ring/Sampling.h"
#include "ckks/word/Modulus.h"
#include "ckks/word/Primes.h"
#include "ckks/word/RandomGenerator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace ckks;

TEST(SamplingTest, TernaryIsBalancedAndDeterministicPerSeed) {
  RandomGenerator g(Seed{1}), h(Seed{1});
  std::vector<std::int64_t> a(30000), b(30000);
  sampling::ternary(g, a.data(), a.size());
  sampling::ternary(h, b.data(), b.size());
  EXPECT_EQ(a, b);
  int counts[3] = {0, 0, 0};
  for (auto v : a) {
    ASSERT_TRUE(v >= -1 && v <= 1);
    ++counts[v + 1];
  }
  // Each value is expected 10000 times with a standard deviation of about 82, so the margin is
  // some six deviations.
  for (int c : counts) EXPECT_NEAR(c, 10000, 500);
}

TEST(SamplingTest, SparseTernaryHasExactlyTheWeight) {
  RandomGenerator g(Seed{2});
  std::vector<std::int64_t> a(4096);
  // Includes both ends, no nonzero entry and no zero entry; one more than the length throws below.
  for (std::size_t h : {0u, 1u, 64u, 192u, 4096u}) {
    sampling::sparseTernary(g, a.data(), a.size(), h);
    std::size_t weight = 0, plus = 0;
    for (auto v : a) {
      ASSERT_TRUE(v >= -1 && v <= 1);
      weight += v != 0;
      plus += v == 1;
    }
    EXPECT_EQ(weight, h);
    // The split of signs is only meaningful for larger weights. At 192, between 65 and 127 entries
    // must be +1.
    if (h >= 192) {
      EXPECT_GT(plus, h / 3);
      EXPECT_LT(plus, 2 * h / 3);
    }
  }
  EXPECT_THROW(sampling::sparseTernary(g, a.data(), a.size(), 4097), std::invalid_argument);
}

TEST(SamplingTest, GaussianHasTheDeviationAndIsClipped) {
  RandomGenerator g(Seed{3});
  std::vector<std::int64_t> e(100000);
  sampling::gaussian(g, e.data(), e.size());
  double sum = 0, sq = 0;
  for (auto v : e) {
    ASSERT_LE(std::llabs(v), 20); // 6σ = 19.2
    sum += static_cast<double>(v);
    sq += static_cast<double>(v * v);
  }
  double mean = sum / e.size(), sd = std::sqrt(sq / e.size() - mean * mean);
  EXPECT_NEAR(mean, 0.0, 0.05);
  EXPECT_NEAR(sd, std::sqrt(3.2 * 3.2 + 1.0 / 12), 0.05); // rounding adds 1/12 to the variance
  // A tight clip is honoured.
  sampling::gaussian(g, e.data(), 1000, 3.2, 1.0);
  // The bound is 1.0 deviation of 3.2, so no rounded value exceeds 3.
  for (int i = 0; i < 1000; ++i) ASSERT_LE(std::llabs(e[i]), 3);
}

TEST(SamplingTest, UniformStaysBelowThePrimeAndSmallValuesMapToEveryPrime) {
  auto primes = createPrimes(1024, {30, 60});
  RandomGenerator g(Seed{4});
  std::vector<std::uint64_t> u(20000);
  for (const auto& q : primes) {
    sampling::uniform(g, u.data(), u.size(), q);
    std::uint64_t maxSeen = 0;
    for (auto v : u) {
      ASSERT_LT(v, q.value());
      maxSeen = std::max(maxSeen, v);
    }
    EXPECT_GT(maxSeen, q.value() / 10 * 9);
  }
  std::int64_t small[3] = {-2, 0, 5};
  std::vector<std::uint64_t> rows(6);
  // The output holds one row of three residues per prime, and -2 becomes q - 2 in each row.
  sampling::smallToRns(small, 3, primes.data(), 2, rows.data());
  for (int j = 0; j < 2; ++j) {
    EXPECT_EQ(rows[j * 3 + 0], primes[j].value() - 2);
    EXPECT_EQ(rows[j * 3 + 1], 0u);
    EXPECT_EQ(rows[j * 3 + 2], 5u);
  }
}
