/*
 * Checks the maps X -> X^g on polynomials modulo X^n + 1, where g is an odd number below 2n.
 * GaloisTool applies such a map either to coefficients, with sign changes, or to NTT values as a
 * pure permutation, and the tests hold these two routes against each other, against hand-worked
 * results and against the group structure of the rotation elements.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "ckks/ring/Galois.h"
#include "ckks/ring/NttTables.h"
#include "ckks/word/Primes.h"

namespace ckks {
namespace {

TEST(GaloisTest, NttPermutationMatchesCoefficientAutomorphism) {
  const SimdLevel saved = activeSimdLevel();
  for (SimdLevel level : {SimdLevel::Portable, detectedSimdLevel()})
  for (size_t n : {16, 1024}) {
    setSimdLevel(level);
    Modulus q = createPrimes(n, {50})[0];
    NttTables t(n, q);
    GaloisTool tool(n);
    std::mt19937_64 rng(n);
    std::vector<uint64_t> a(n);
    for (auto& x : a) x = rng() % q.value();
    // 3 is neither a power of 5 modulo 2n, since those are all 1 modulo 4, nor the conjugation
    // element; 1 is the identity.
    std::vector<uint64_t> elements = {tool.conjugationElement(), tool.rotationElement(1), tool.rotationElement(-1),
                                      tool.rotationElement(7), 3, 1};
    for (uint64_t g : elements) {
      std::vector<uint64_t> viaCoeff(n), viaNtt(n), an = a;
      tool.applyCoeff(a.data(), g, q.value(), viaCoeff.data());
      forwardNtt(viaCoeff.data(), t);
      forwardNtt(an.data(), t);
      tool.applyNtt(an.data(), g, viaNtt.data());
      ASSERT_EQ(viaNtt, viaCoeff) << "n=" << n << " g=" << g;
    }
  }
  setSimdLevel(saved);
}

TEST(GaloisTest, CoefficientAutomorphismDirect) {
  // X -> X^3 on 1 + 2X + 3X^3 with n = 4: 1 + 2X^3 + 3X^9 = 1 + 2X^3 + 3X (X^8 = 1).
  GaloisTool tool(4);
  std::vector<uint64_t> a = {1, 2, 0, 3}, out(4);
  tool.applyCoeff(a.data(), 3, 97, out.data());
  EXPECT_EQ(out, (std::vector<uint64_t>{1, 3, 0, 2}));
  // X -> X^7 = X^-1: 2X -> 2X^7 = -2X^3.
  tool.applyCoeff(a.data(), 7, 97, out.data());
  // The last term gives 3X^3 -> 3X^21 = 3X^5 = -3X, as X^4 = -1; negative coefficients are stored
  // as 97 minus their size.
  EXPECT_EQ(out, (std::vector<uint64_t>{1, 97 - 3, 0, 97 - 2}));
}

TEST(GaloisTest, RotationElementsFormTheSubgroupOfFive) {
  GaloisTool tool(1024);
  EXPECT_EQ(tool.rotationElement(0), 1u);
  EXPECT_EQ(tool.rotationElement(1), 5u);
  EXPECT_EQ(tool.rotationElement(2), 25u);
  // 5 has order n / 2 = 512 modulo 2n = 2048, so 512 steps come back to the identity.
  EXPECT_EQ(tool.rotationElement(512), 1u);
  // A step back is the inverse of 5: 1229 * 5 = 6145 = 3 * 2048 + 1.
  EXPECT_EQ(tool.rotationElement(-1) * 5 % 2048, 1u);
  std::set<uint64_t> seen;
  for (int k = 0; k < 512; ++k) seen.insert(tool.rotationElement(k));
  EXPECT_EQ(seen.size(), 512u);
  EXPECT_EQ(tool.conjugationElement(), 2047u);
  // 2 is even and so has no inverse modulo 2n; 2049 is odd but lies outside the range below 2n.
  EXPECT_THROW(tool.nttPermutation(2), std::invalid_argument);
  EXPECT_THROW(tool.nttPermutation(2049), std::invalid_argument);
}

}  // namespace
}  // namespace ckks
