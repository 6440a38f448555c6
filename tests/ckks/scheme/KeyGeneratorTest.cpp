/*
 * Checks that generated keys are reproducible, use separate randomness and satisfy the
 * key-switching equation. Keys are built from fixed seeds under varying thread counts and compared
 * digit by digit, or combined with the secret key until only the noise remains. The last test runs
 * the product kernel on its own against plain modular arithmetic. The thread count is global
 * state, so tests that change it hold a guard that puts it back.
 */
#include "SchemeTestUtil.h"

#include "ckks/ring/Galois.h"
#include "ckks/ring/HybridKeySwitch.h"
#include "ckks/ring/NttTables.h"
#include "ckks/scheme/KeyGeneratorKernels.h"
#include "ckks/word/ModArith.h"
#include "ckks/word/Parallel.h"
#include "ckks/word/RandomGenerator.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace ckks;

// Saves the global thread count when constructed and restores it on scope exit, which also covers
// the early return of a failed ASSERT. Declare it before the first setThreadCount call, or it
// saves the changed value.
struct ThreadCountGuard {
  int saved = Parallel::getThreadCount();
  ~ThreadCountGuard() { Parallel::setThreadCount(saved); }
};

struct KeySet {
  PublicKey pk;
  RelinKeys relin;
  GaloisKeys galois;
};

// Makes all three kinds of key from one generator, so two calls with equal seeds can be compared
// key by key.
KeySet makeKeys(const std::shared_ptr<const CkksContext>& ctx, const Seed& seed) {
  KeyGenerator gen(ctx, seed);
  KeySet k;
  gen.createPublicKey(k.pk);
  gen.createRelinKeys(k.relin);
  gen.createGaloisKeysForSteps({1, -2, 5, 0}, k.galois);
  return k;
}

bool sameKey(const KeySwitchKey& a, const KeySwitchKey& b) { return a.digits() == b.digits(); }

// Checks b + a·s = e + g_d·s' on every digit with e within the Gaussian's clip: the key really switches
// from s' (rows at the key level, NTT form) and its noise is the sampled one.
void expectSwitchesFrom(const CkksContext& ctx, const SecretKey& sk, const std::vector<std::uint64_t>& source,
                        const KeySwitchKey& key) {
  // The pointwise products below are valid because key, secret and source are all in NTT form. The
  // noise is small only as coefficients, so each row is transformed back before it is measured.
  const HybridKeySwitch& ks = ctx.keySwitch();
  std::size_t N = ctx.polyDegree(), k = ctx.keyLevel().primeCount;
  ASSERT_EQ(key.digits().size(), ks.digitCount());
  std::vector<std::uint64_t> row(N);
  for (std::size_t d = 0; d < ks.digitCount(); ++d) {
    const Ciphertext& ct = key.digits()[d];
    for (std::size_t j = 0; j < k; ++j) {
      const Modulus& q = ctx.prime(j);
      // Digit d covers digitSize consecutive data primes, cut off at the last data prime. With 5
      // data primes and digits of 2, digit 2 covers only prime 4. Elsewhere, special primes
      // included, the factor is 0 and the row must hold nothing but noise.
      bool inDigit = j >= d * ks.digitSize() && j < std::min(ks.dataPrimeCount(), (d + 1) * ks.digitSize());
      std::uint64_t factor = inDigit ? ks.gadgetFactor(d, j) : 0;
      for (std::size_t i = 0; i < N; ++i) {
        std::uint64_t v = addMod(ct.row(0, j)[i], mulMod(ct.row(1, j)[i], sk.row(j)[i], q), q.value());
        row[i] = subMod(v, mulMod(source[j * N + i], factor, q), q.value());
      }
      inverseNtt(row.data(), ctx.nttTables(j));
      for (std::size_t i = 0; i < N; ++i) {
        // Absolute value of the centred residue: q - 3 stands for -3 and gives 3.
        std::uint64_t e = row[i] > q.value() / 2 ? q.value() - row[i] : row[i];
        ASSERT_LE(e, 20u) << "digit " << d << " prime " << j << " coefficient " << i;
      }
    }
  }
}

} // namespace

TEST(KeyGeneratorTest, SameSeedGivesTheSameKeysWhateverTheThreadCount) {
  ThreadCountGuard guard;
  auto ctx = ckkstest::makeContext(1024, {40, 30, 30, 30, 40});
  Seed seed{5, 4, 3, 2, 1};
  Parallel::setThreadCount(1);
  KeySet one = makeKeys(ctx, seed);
  Parallel::setThreadCount(4);
  KeySet many = makeKeys(ctx, seed);
  EXPECT_EQ(one.pk.data(), many.pk.data());
  EXPECT_TRUE(sameKey(one.relin.key(), many.relin.key()));
  // Must hold before the loop, which looks up every element of the first set in the second.
  ASSERT_EQ(one.galois.elements(), many.galois.elements());
  for (std::uint64_t g : one.galois.elements()) EXPECT_TRUE(sameKey(one.galois.key(g), many.galois.key(g))) << g;

  Seed other = seed;
  // Only word 7 changes, so a generator that ignored the later seed words would fail here.
  other[7] = 1;
  KeySet third = makeKeys(ctx, other);
  EXPECT_FALSE(one.pk.data() == third.pk.data());
  EXPECT_FALSE(sameKey(one.relin.key(), third.relin.key()));
}

TEST(KeyGeneratorTest, EveryKeyAndDigitHasItsOwnRandomness) {
  ThreadCountGuard guard;
  Parallel::setThreadCount(3);
  auto ctx = ckkstest::makeContext(1024, {40, 30, 30, 30, 40});
  KeyGenerator gen(ctx, Seed{9});
  GaloisKeys batch, alone;
  std::vector<std::uint64_t> elements = {gen.galoisElementOfStep(1), gen.galoisElementOfStep(2),
                                         gen.galoisElementOfStep(0)};
  gen.createGaloisKeys(elements, batch);
  // A key does not depend on which other keys are made with it.
  gen.createGaloisKeys({elements[1]}, alone);
  EXPECT_TRUE(sameKey(batch.key(elements[1]), alone.key(elements[1])));
  // The uniform parts differ between digits of one key and between keys.
  std::vector<const Ciphertext*> parts;
  for (std::uint64_t g : elements)
    for (const Ciphertext& d : batch.key(g).digits()) parts.push_back(&d);
  ASSERT_EQ(parts.size(), 3 * ctx->keySwitch().digitCount());
  // Compares each pair once, over the whole uniform polynomial of a digit. Reusing one random
  // stream for two digits or two keys would make a pair equal.
  for (std::size_t x = 0; x < parts.size(); ++x)
    for (std::size_t y = x + 1; y < parts.size(); ++y)
      EXPECT_FALSE(std::equal(parts[x]->poly(1), parts[x]->poly(1) + parts[x]->polyWords(), parts[y]->poly(1)))
          << x << " " << y;
}

TEST(KeyGeneratorTest, KeysSwitchFromTheirSourceWithSmallNoise) {
  ThreadCountGuard guard;
  Parallel::setThreadCount(4);
  // Two special primes and two primes per digit, the last digit short.
  std::vector<std::uint64_t> primes = ckkstest::primeValues(2048, {45, 36, 36, 36, 36, 45, 45});
  auto ctx = CkksContext::create(EncryptionParameters(2048, primes, 2, 2), SecurityLevel::none);
  // Seven primes less two special ones leave five data primes, split into digits of 2, 2 and 1.
  // The short last digit exercises the cut-off in expectSwitchesFrom.
  ASSERT_EQ(ctx->keySwitch().digitCount(), 3u);
  std::size_t N = ctx->polyDegree(), k = ctx->keyLevel().primeCount;
  // A generator from a given secret key (fresh streams) and one from a seed.
  KeyGenerator seeded(ctx, Seed{3});
  KeyGenerator given(ctx, seeded.secretKey());
  for (const KeyGenerator* gen : {&seeded, &given}) {
    const SecretKey& sk = gen->secretKey();
    RelinKeys relin;
    gen->createRelinKeys(relin);
    // Relinearization switches from s squared. In NTT form the square is taken word by word,
    // separately for each prime of the key level.
    std::vector<std::uint64_t> s2(N * k);
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t i = 0; i < N; ++i) s2[j * N + i] = mulMod(sk.row(j)[i], sk.row(j)[i], ctx->prime(j));
    expectSwitchesFrom(*ctx, sk, s2, relin.key());

    std::uint64_t g = gen->galoisElementOfStep(3);
    GaloisKeys galois;
    gen->createGaloisKeys({g}, galois);
    // A Galois key switches from the secret under the automorphism g back to the secret itself, so
    // the source is the permuted secret at every prime of the key level.
    std::vector<std::uint64_t> rotated(N * k);
    for (std::size_t j = 0; j < k; ++j) ctx->galoisTool().applyNtt(sk.row(j), g, rotated.data() + j * N);
    expectSwitchesFrom(*ctx, sk, rotated, galois.key(g));

    // An explicit source: the same source gives the same key, another source other randomness.
    KeySwitchKey a, b, c;
    gen->createKeySwitchKey(rotated.data(), a);
    gen->createKeySwitchKey(rotated.data(), b);
    gen->createKeySwitchKey(s2.data(), c);
    EXPECT_TRUE(sameKey(a, b));
    // Two words are compared together because a single one could match by chance. For a 45-bit
    // prime, both agree about once in 2^90.
    EXPECT_FALSE(a.digits()[0].poly(1)[0] == c.digits()[0].poly(1)[0] &&
                 a.digits()[0].poly(1)[1] == c.digits()[0].poly(1)[1]);
    expectSwitchesFrom(*ctx, sk, rotated, a);
  }
}

TEST(KeyGeneratorTest, ProductPassMatchesWordByWordArithmetic) {
  // Extremes of [0, q) and a length that leaves a tail after the vectors, for a small and a 60-bit prime.
  for (int bits : {30, 60}) {
    Modulus q = createPrimes(1024, {bits})[0];
    std::uint64_t qv = q.value();
    std::size_t n = 8 * 5 + 3;
    std::vector<std::uint64_t> a(n), s(n), sh(n), b(n);
    RandomGenerator gen(Seed{static_cast<std::uint64_t>(bits)});
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = gen.uniformBelow(qv);
      s[i] = gen.uniformBelow(qv);
      b[i] = gen.uniformBelow(qv);
    }
    // Edge cases traced: at index 0, (q-1)(q-1) is 1, and 0 - 1 wraps to q-1. At index 1 the
    // product is 0 and b stays q-1. At index 2, q-1 minus q-1 gives 0. The last index repeats the
    // first case inside the tail.
    a[0] = qv - 1, s[0] = qv - 1, b[0] = 0;
    a[1] = 0, b[1] = qv - 1;
    a[2] = qv - 1, s[2] = 1, b[2] = qv - 1;
    a[n - 1] = qv - 1, s[n - 1] = qv - 1, b[n - 1] = 0;
    std::vector<std::uint64_t> expected(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The precomputed word belongs to one pair of s[i] and q, so it is derived only after the
      // edge values are in place. The expected result must also come first, because the kernel
      // overwrites b.
      sh[i] = shoupPrecompute(s[i], qv);
      expected[i] = subMod(b[i], mulMod(a[i], s[i], q), qv);
    }
    detail::subtractProduct(b.data(), a.data(), s.data(), sh.data(), n, qv);
    EXPECT_EQ(b, expected) << bits;
  }
}
