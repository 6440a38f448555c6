/*
 * Checks the path from a list of primes to usable keys: the security bounds on the total modulus,
 * the validation of parameters, the chain of levels a context builds from them, and the keys
 * generated on that context. Bad input must be refused with an exception when the parameters or
 * the context are built. Key tests compare whole keys for equality, look at the secret's
 * coefficients, or run a key switch by hand and decrypt the result.
 */
#include "SchemeTestUtil.h"

#include "ckks/ring/HybridKeySwitch.h"
#include "ckks/ring/NttTables.h"
#include "ckks/scheme/SecurityTable.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <set>

using namespace ckkstest;
using ckks::SecurityLevel;
using ckks::SecurityTable;

// Each row gives a degree and the most modulus bits it may carry at the three security levels. A
// degree outside the table gets 0, so no modulus fits, while the level none has no limit at any
// degree.
TEST(SecurityTableTest, StandardBoundsAndRounding) {
  struct Row {
    std::size_t n;
    int b128, b192, b256;
  } rows[] = {{1024, 27, 19, 14},    {2048, 54, 37, 29},     {4096, 109, 75, 58},
              {8192, 218, 152, 118}, {16384, 438, 305, 237}, {32768, 881, 611, 476},
              {65536, 1747, 1199, 929}};
  for (const Row& r : rows) {
    EXPECT_EQ(SecurityTable::maxModulusBits(r.n, SecurityLevel::tc128), r.b128);
    EXPECT_EQ(SecurityTable::maxModulusBits(r.n, SecurityLevel::tc192), r.b192);
    EXPECT_EQ(SecurityTable::maxModulusBits(r.n, SecurityLevel::tc256), r.b256);
  }
  EXPECT_EQ(SecurityTable::maxModulusBits(3000, SecurityLevel::tc128), 0);
  EXPECT_EQ(SecurityTable::maxModulusBits(131072, SecurityLevel::tc128), 0);
  EXPECT_EQ(SecurityTable::maxModulusBits(3000, SecurityLevel::none), INT_MAX);
  // A requested strength moves up to the next level offered, so 150 becomes 192. Zero turns the
  // check off, a negative request gets the lowest real level, and anything above the highest level
  // throws.
  EXPECT_EQ(SecurityTable::roundUp(0), SecurityLevel::none);
  EXPECT_EQ(SecurityTable::roundUp(-5), SecurityLevel::tc128);
  EXPECT_EQ(SecurityTable::roundUp(100), SecurityLevel::tc128);
  EXPECT_EQ(SecurityTable::roundUp(150), SecurityLevel::tc192);
  EXPECT_EQ(SecurityTable::roundUp(256), SecurityLevel::tc256);
  EXPECT_THROW(SecurityTable::roundUp(300), std::invalid_argument);
}

TEST(SecurityTableTest, ContextRefusesModulusAboveTheBound) {
  // 2048 allows 54 bits at 128-bit security.
  auto primes54 = primeValues(2048, {27, 27});
  // One bit over the bound. The same primes are accepted below at the level none, so the refusal
  // comes from the bound alone.
  auto primes55 = primeValues(2048, {27, 28});
  EXPECT_NO_THROW(ckks::CkksContext::create(ckks::EncryptionParameters(2048, primes54), SecurityLevel::tc128));
  EXPECT_THROW(ckks::CkksContext::create(ckks::EncryptionParameters(2048, primes55), SecurityLevel::tc128),
               std::invalid_argument);
  EXPECT_THROW(ckks::CkksContext::create(ckks::EncryptionParameters(2048, primes54), SecurityLevel::tc192),
               std::invalid_argument);
  EXPECT_NO_THROW(ckks::CkksContext::create(ckks::EncryptionParameters(2048, primes55), SecurityLevel::none));
  // 16384 at 438 bits: 60 + 8·40 + 58 is the largest standard chain that fits.
  auto big = primeValues(16384, {60, 40, 40, 40, 40, 40, 40, 40, 40, 58});
  EXPECT_NO_THROW(ckks::EncryptionParameters(16384, big));
  EXPECT_EQ(ckks::EncryptionParameters(16384, big).totalBits(), 438);
}

TEST(EncryptionParametersTest, ValidatesOnce) {
  auto good = primeValues(2048, {40, 40, 40});
  EXPECT_NO_THROW(ckks::EncryptionParameters(2048, good));
  EXPECT_THROW(ckks::EncryptionParameters(3000, good), std::invalid_argument);
  // A power of two, and primes that are 1 mod 4096 are also 1 mod 1024, so the degree itself is
  // what is refused.
  EXPECT_THROW(ckks::EncryptionParameters(512, good), std::invalid_argument);
  EXPECT_THROW(ckks::EncryptionParameters(2048, {good[0]}), std::invalid_argument);     // only the special prime
  EXPECT_THROW(ckks::EncryptionParameters(2048, {good[0], good[0]}), std::invalid_argument); // duplicate
  EXPECT_THROW(ckks::EncryptionParameters(2048, {good[0], good[1] + 4096}), std::invalid_argument); // not prime or not 1 mod 2N
  EXPECT_THROW(ckks::EncryptionParameters(2048, {good[0], 4097 * 3}), std::invalid_argument); // 1 mod 2N, not prime
  EXPECT_THROW(ckks::EncryptionParameters(4096, good), std::invalid_argument); // not 1 mod 8192 (in general)
  // The last two arguments are the number of special primes and the number of primes in a digit,
  // which cannot be zero.
  EXPECT_THROW(ckks::EncryptionParameters(2048, good, 1, 0), std::invalid_argument);
}

// Level c holds the first c + 1 primes. The key level sits at the top with all five, and the
// highest level below it, index 3, leaves out the special prime. Following next drops one prime at
// a time down to level 0, and previous goes back up.
TEST(CkksContextTest, ModulusChainLevelsAndIds) {
  auto ctx = makeContext(2048, {50, 30, 30, 30, 50});
  EXPECT_EQ(ctx->topChainIndex(), 3u);
  EXPECT_EQ(ctx->keyLevel().chainIndex, 4u);
  EXPECT_TRUE(ctx->keyLevel().isKeyLevel);
  EXPECT_EQ(ctx->keyLevel().primeCount, 5u);
  EXPECT_EQ(ctx->keyLevel().totalBits, 190);
  std::set<ckks::ParmsId> ids;
  for (std::size_t c = 0; c <= 4; ++c) {
    const auto& l = ctx->level(c);
    EXPECT_EQ(l.chainIndex, c);
    EXPECT_EQ(l.primeCount, c + 1);
    // The lookup returns the context's own entry, not a copy, so the ids must be distinct. An
    // unknown id gives a null pointer.
    EXPECT_EQ(ctx->findLevel(l.parmsId), &l);
    ids.insert(l.parmsId);
    if (c > 0) {
      EXPECT_EQ(l.next, &ctx->level(c - 1));
    }
    if (c < 4) {
      EXPECT_EQ(l.previous, &ctx->level(c + 1));
    }
  }
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(ctx->level(0).next, nullptr);
  EXPECT_EQ(ctx->keyLevel().previous, nullptr);
  // The first three primes: 50 + 30 + 30.
  EXPECT_EQ(ctx->level(2).totalBits, 110);
  EXPECT_THROW(ctx->level(5), std::invalid_argument);
  // Ids depend only on the parameters: a second context agrees.
  auto again = ckks::CkksContext::create(ctx->parameters(), SecurityLevel::none);
  for (std::size_t c = 0; c <= 4; ++c) EXPECT_EQ(again->level(c).parmsId, ctx->level(c).parmsId);
  EXPECT_EQ(ctx->findLevel(ckks::ParmsId{1, 2, 3, 4}), nullptr);
}

// The secret key is a function of the context and the seed, so changing one seed word must change
// the key. A generator made without a seed draws its own and keeps it, and that seed is enough to
// rebuild the key.
TEST(KeyGeneratorTest, SameSeedSameKey) {
  auto ctx = makeContext(2048, {40, 30, 40});
  ckks::Seed seed{1, 2, 3, 4, 5, 6, 7, 8};
  ckks::KeyGenerator a(ctx, seed), b(ctx, seed);
  EXPECT_TRUE(a.secretKey() == b.secretKey());
  ckks::Seed other = seed;
  other[0] = 99;
  ckks::KeyGenerator c(ctx, other);
  EXPECT_FALSE(a.secretKey() == c.secretKey());
  EXPECT_TRUE(ckks::KeyGenerator::secretKeyFromSeed(*ctx, seed) == a.secretKey());
  ckks::KeyGenerator fresh1(ctx), fresh2(ctx);
  EXPECT_FALSE(fresh1.secretKey() == fresh2.secretKey());
  ASSERT_TRUE(fresh1.seed().has_value());
  EXPECT_TRUE(ckks::KeyGenerator::secretKeyFromSeed(*ctx, *fresh1.seed()) == fresh1.secretKey());
}

// A product of two ciphertexts has three polynomials and decrypts as c0 + c1 * s + c2 * s^2. The
// key switch turns the c2 part into two polynomials under s, so a correct result decrypts with s
// alone to the squared slots.
TEST(KeyGeneratorTest, RelinKeysSwitchTheSquareOfTheSecretThroughTheHybridKeySwitch) {
  // Multi-prime digits and two special primes: the key form must match what the key switch expects.
  for (auto [special, digit] : {std::pair<std::size_t, std::size_t>{1, 1}, {2, 2}}) {
    auto primes = primeValues(4096, {50, 40, 40, 40, 60, 60});
    auto ctx = ckks::CkksContext::create(ckks::EncryptionParameters(4096, primes, special, digit), SecurityLevel::none);
    Kit k(ctx);
    ckks::RelinKeys rk;
    k.keygen.createRelinKeys(rk);
    const auto& ks = ctx->keySwitch();
    ASSERT_EQ(rk.key().digits().size(), ks.digitCount());
    std::size_t top = ctx->topChainIndex();
    auto x = randomComplex(ctx->slotCount(), 21);
    auto ct = k.encrypt(x, std::pow(2.0, 40), top);
    k.evaluator.multiply(ct, ct);
    ASSERT_EQ(ct.size(), 3u);
    std::vector<ckks::HybridKeySwitch::KeyDigit> digits;
    for (const auto& d : rk.key().digits()) digits.push_back({d.poly(0), d.poly(1)});
    std::size_t kPrimes = ct.primeCount();
    // The switched pair has to be added to the first two polynomials and not replace them, or the
    // decryption below would lose c0 and c1.
    ks.apply(ct.poly(2), kPrimes, digits.data(), digits.size(), ct.poly(0), ct.poly(1), true);
    // The third polynomial can go only now, after the key switch has read it.
    ct.resizePolys(2);
    auto expected = x;
    for (auto& v : expected) v *= v;
    EXPECT_LT(maxError(k.decrypt(ct), expected), 1e-6) << special << " " << digit;
  }
}

TEST(KeyGeneratorTest, SparseSecretHasTheChosenHammingWeight) {
  auto ctx = makeContext(2048, {40, 30, 40});
  auto sk = ckks::KeyGenerator::secretKeyFromSeed(*ctx, ckks::Seed{5}, ckks::SecretKeyDistribution{64});
  // Back to coefficients on the first prime: exactly 64 entries are ±1.
  std::vector<std::uint64_t> c(sk.row(0), sk.row(0) + 2048);
  ckks::inverseNtt(c.data(), ctx->nttTables(0));
  std::uint64_t q = ctx->prime(0).value();
  int weight = 0;
  for (auto v : c) {
    // A coefficient of -1 is stored as q - 1.
    ASSERT_TRUE(v == 0 || v == 1 || v == q - 1);
    weight += v != 0;
  }
  EXPECT_EQ(weight, 64);
  EXPECT_TRUE(ckks::KeyGenerator::secretKeyFromSeed(*ctx, ckks::Seed{5}, ckks::SecretKeyDistribution{64}) == sk);
}
