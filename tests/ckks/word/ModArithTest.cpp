/*
 * Compares the modular arithmetic with plain 128-bit division, which is slow but obviously right.
 * Random moduli of several sizes cover the usual range, fixed ones the limits. Powers and inverses
 * are checked through identities and small hand-made cases.
 */
#include <gtest/gtest.h>

#include <random>

#include "ckks/word/ModArith.h"
#include "ckks/word/Modulus.h"

namespace ckks {
namespace {

using u128 = unsigned __int128;

TEST(ModArithTest, ReductionsMatchWideDivisionOverManySizes) {
  std::mt19937_64 rng(1);
  for (int bits : {2, 17, 30, 40, 50, 59, 60, 61}) {
    for (int trial = 0; trial < 3; ++trial) {
      // The shift leaves the wanted number of random bits; setting the top bit fixes the exact
      // size and the low bit makes q odd. For 2 bits this always gives 3.
      uint64_t q = (rng() >> (64 - bits)) | (uint64_t(1) << (bits - 1)) | 1;
      Modulus m(q);
      EXPECT_EQ(m.bitCount(), bits);
      for (int i = 0; i < 2000; ++i) {
        uint64_t x = rng();
        EXPECT_EQ(m.reduce(x), x % q);
        uint64_t a = rng() % q, b = rng() % q, c = rng() % q;
        EXPECT_EQ(mulMod(a, b, m), (uint64_t)((u128)a * b % q));
        EXPECT_EQ(mulAddMod(a, b, c, m), (uint64_t)(((u128)a * b + c) % q));
        EXPECT_EQ(addMod(a, b, q), (uint64_t)(((u128)a + b) % q));
        // q is added first so that the unsigned difference can't drop below zero.
        EXPECT_EQ(subMod(a, b, q), (uint64_t)(((u128)a + q - b) % q));
        EXPECT_EQ((negMod(a, q) + a) % q, 0u);
        // Any 128-bit value with a 64-bit quotient.
        u128 wide = ((u128)(rng() % q) << 64) | rng();
        EXPECT_EQ(m.reduce128(wide), (uint64_t)(wide % q));
        uint64_t s = shoupPrecompute(b, q);
        // x may be any 64-bit value, while b must be below q. The lazy form skips the last
        // subtraction, so its result is only below 2q.
        uint64_t lazy = mulModShoupLazy(x, b, s, q);
        EXPECT_LT(lazy, 2 * q);
        EXPECT_EQ(lazy % q, (uint64_t)((u128)x * b % q));
        EXPECT_EQ(mulModShoup(x, b, s, q), (uint64_t)((u128)x * b % q));
      }
    }
  }
}

TEST(ModArithTest, PowerOfTwoModulusAndExtremes) {
  Modulus m(uint64_t(1) << 40);
  EXPECT_EQ(m.reduce(~uint64_t(0)), (~uint64_t(0)) & ((uint64_t(1) << 40) - 1));
  // The largest value allowed for this modulus: the high word is one below it and the low word is
  // all ones.
  u128 big = ((u128)((uint64_t(1) << 40) - 1) << 64) | ~uint64_t(0);
  EXPECT_EQ(m.reduce128(big), (uint64_t)(big % (uint64_t(1) << 40)));
  EXPECT_THROW(Modulus(1), std::invalid_argument);
  // 2^61 is just too large; 2^61 - 1 below is the largest modulus accepted.
  EXPECT_THROW(Modulus(uint64_t(1) << 61), std::invalid_argument);
  Modulus top((uint64_t(1) << 61) - 1);
  EXPECT_EQ(top.reduce(~uint64_t(0)), ~uint64_t(0) % ((uint64_t(1) << 61) - 1));
}

TEST(ModArithTest, PowerAndInverse) {
  std::mt19937_64 rng(2);
  Modulus m(1152921504606584833ULL);  // a 60-bit prime
  for (int i = 0; i < 200; ++i) {
    uint64_t a = rng() % m.value();
    if (a == 0) continue;
    uint64_t inv = invMod(a, m.value());
    EXPECT_EQ(mulMod(a, inv, m), 1u);
    // Fermat: a^(q-1) = 1
    EXPECT_EQ(powMod(a, m.value() - 1, m), 1u);
  }
  EXPECT_EQ(powMod(7, 0, m), 1u);
  // 3 * 7 = 21 leaves 1 modulo 10, so the modulus need not be prime. 4 shares the factor 2 with 10
  // and has no inverse.
  EXPECT_EQ(invMod(3, 10), 7u);
  EXPECT_THROW(invMod(4, 10), std::invalid_argument);
  EXPECT_THROW(invMod(0, 17), std::invalid_argument);
}

}  // namespace
}  // namespace ckks
