/*
 * Checks isPrime against trial division for small values and against known large ones, then uses
 * it to judge what createPrimes returns: size, residue, distinctness and order. The remaining
 * tests cover requests that must throw and the smallest root of a given order modulo a created
 * prime.
 */
#include <gtest/gtest.h>

#include <set>

#include "ckks/word/ModArith.h"
#include "ckks/word/Primes.h"

namespace ckks {
namespace {

bool trialDivisionPrime(uint64_t n) {
  // 0 and 1 never enter the loop below, so without this line they would count as prime.
  if (n < 2) return false;
  for (uint64_t d = 2; d * d <= n; ++d) {
    if (n % d == 0) return false;
  }
  return true;
}

TEST(PrimesTest, MillerRabinAgreesWithTrialDivision) {
  for (uint64_t n = 0; n < 20000; ++n) ASSERT_EQ(isPrime(n), trialDivisionPrime(n)) << n;
  // Strong pseudoprimes to several bases and known large primes.
  EXPECT_FALSE(isPrime(3215031751ULL));
  EXPECT_FALSE(isPrime(3825123056546413051ULL));
  // The product is about 3.46e18 and fits in 64 bits, so it is a true multiple of 3 and not a
  // wrapped value.
  EXPECT_FALSE(isPrime(1152921504606584833ULL * 3));
  EXPECT_TRUE(isPrime(18446744073709551557ULL));  // largest 64-bit prime
  EXPECT_TRUE(isPrime(1152921504606584833ULL));
}

TEST(PrimesTest, CreatesDistinctPrimesOfExactSizesSearchedDownward) {
  const uint64_t n = 4096;
  std::vector<int> sizes = {60, 40, 40, 40, 60};
  auto primes = createPrimes(n, sizes);
  ASSERT_EQ(primes.size(), sizes.size());
  std::set<uint64_t> seen;
  for (size_t i = 0; i < primes.size(); ++i) {
    uint64_t p = primes[i].value();
    EXPECT_TRUE(isPrime(p));
    EXPECT_EQ(p % (2 * n), 1u);
    EXPECT_EQ(primes[i].bitCount(), sizes[i]);
    EXPECT_TRUE(seen.insert(p).second);
  }
  // Same size: handed out in descending order, the first being the largest below 2^bits.
  EXPECT_GT(primes[1].value(), primes[2].value());
  EXPECT_GT(primes[2].value(), primes[3].value());
  EXPECT_GT(primes[0].value(), primes[4].value());
  // Steps of 2n keep the residue 1, so this visits each candidate between the first 40-bit prime
  // and 2^40.
  for (uint64_t c = primes[1].value() + 2 * n; c < (uint64_t(1) << 40); c += 2 * n) EXPECT_FALSE(isPrime(c));
}

TEST(PrimesTest, RejectsImpossibleRequests) {
  EXPECT_THROW(createPrimes(4096, {62}), std::invalid_argument);
  EXPECT_EQ(createPrimes(4096, {61})[0].bitCount(), 61);
  EXPECT_THROW(createPrimes(4096, {1}), std::invalid_argument);
  EXPECT_THROW(createPrimes(4096, {}), std::invalid_argument);
  EXPECT_THROW(createPrimes(1000, {40}), std::invalid_argument);
  // 2^14..2^15 holds only a handful of primes = 1 mod 2048.
  EXPECT_THROW(createPrimes(1024, std::vector<int>(20, 15)), std::invalid_argument);
  // Here 2n is 65536, and the only smaller value that is 1 mod 2n is 1 itself: no 16-bit candidate
  // exists.
  EXPECT_THROW(createPrimes(32768, {16}), std::invalid_argument);
}

TEST(PrimesTest, MinimalPrimitiveRoot) {
  auto q = createPrimes(1024, {50})[0];
  uint64_t psi = minimalPrimitiveRoot(2048, q);
  // As 2048 is a power of two, a 1024th power of -1 means the order is exactly 2048.
  EXPECT_EQ(powMod(psi, 1024, q), q.value() - 1);
  // No smaller element has order 2048.
  for (uint64_t g = 2; g < std::min<uint64_t>(psi, 100000); ++g) {
    EXPECT_NE(powMod(g, 1024, q), q.value() - 1) << g;
  }
  // 1000002 is not divisible by 2048, so this modulus has no element of that order.
  EXPECT_THROW(minimalPrimitiveRoot(2048, Modulus(1000003)), std::invalid_argument);
}

}  // namespace
}  // namespace ckks
