// Every instruction level gives bit-identical keys and ciphertexts: the kernels differ in speed only.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ckks/serial/Serialization.h"
#include "ckks/word/SimdLevel.h"
#include "SchemeTestUtil.h"

using namespace ckks;
using namespace ckkstest;

namespace {

// Lists the levels this CPU can run, relying on the enumerators growing with the instruction set.
// Portable comes first, and the key test below depends on that order: its first round supplies the
// reference.
std::vector<SimdLevel> supportedLevels() {
  std::vector<SimdLevel> levels;
  for (SimdLevel l : {SimdLevel::Portable, SimdLevel::Avx2, SimdLevel::Avx512, SimdLevel::Avx512Ifma})
    if (l <= detectedSimdLevel()) levels.push_back(l);
  return levels;
}

template <typename T>
std::string bytesOf(const T& object) {
  std::ostringstream out;
  Serialization::save(object, out, Compression::none);
  return out.str();
}

// Puts back the level that was active at construction. setSimdLevel changes state shared by the
// whole process, so without this a lowered level would leak into later tests, also when an
// exception leaves the test early.
struct LevelGuard {
  SimdLevel saved = activeSimdLevel();
  ~LevelGuard() { setSimdLevel(saved); }
};

}  // namespace

// An encryption drawing from a seeded generator is reproducible and decrypts like any other.
TEST(SimdLevelTest, SeededEncryptionIsReproducible) {
  auto ctx = makeContext(4096, {50, 40, 40, 50});
  Kit kit(ctx);
  const std::vector<Complex> values = randomComplex(ctx->slotCount(), 8);
  Plaintext plain;
  kit.encoder.encode(values, ctx->level(2).parmsId, std::pow(2.0, 40), plain);
  Ciphertext a, b, c;
  // Two generators with equal seeds, not one used twice: a generator moves on as it is drawn from,
  // so a second encryption from the same one would see other randomness.
  RandomGenerator first(Seed{1, 2, 3}), second(Seed{1, 2, 3});
  kit.encryptor->encrypt(plain, a, first);
  kit.encryptor->encrypt(plain, b, second);
  // No generator is passed here, so the randomness is not tied to the seed and the bytes must
  // differ from a.
  kit.encryptor->encrypt(plain, c);
  EXPECT_TRUE(bytesOf(a) == bytesOf(b));
  EXPECT_FALSE(bytesOf(a) == bytesOf(c));
  const std::vector<Complex> decrypted = kit.decrypt(a);
  for (std::size_t i = 0; i < values.size(); ++i)
    EXPECT_NEAR(std::abs(decrypted[i] - values[i]), 0, 1e-6);
}

TEST(SimdLevelTest, NamesParseAndUnknownNamesAreRefused) {
  for (SimdLevel l : {SimdLevel::Portable, SimdLevel::Avx2, SimdLevel::Avx512, SimdLevel::Avx512Ifma})
    EXPECT_EQ(parseSimdLevel(simdLevelName(l)), l);
  // Caught by hand rather than with EXPECT_THROW because the message must also list the accepted
  // names.
  try {
    parseSimdLevel("sse4");
    FAIL() << "an unknown level was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("portable, avx2, avx512 or avx512ifma"), std::string::npos);
  }
}

TEST(SimdLevelTest, LevelsAboveTheCpuAreClamped) {
  LevelGuard guard;
  // The return value is the level really put in force, so asking for the highest one yields
  // whatever the CPU supports.
  EXPECT_EQ(setSimdLevel(SimdLevel::Avx512Ifma), detectedSimdLevel());
  EXPECT_EQ(setSimdLevel(SimdLevel::Portable), SimdLevel::Portable);
  EXPECT_EQ(activeSimdLevel(), SimdLevel::Portable);
}

// Keys and an encryption from fixed seeds, then a product (relinearised and rescaled) and a rotation of one
// encryption: the same bytes at every level the CPU runs.
TEST(SimdLevelTest, KeysProductsAndRotationsAreIdenticalAtEveryLevel) {
  LevelGuard guard;
  auto ctx = makeContext(4096, {50, 40, 40, 50});
  const Seed seed{11, 12, 13, 14, 15, 16, 17, 18};
  Kit base(ctx);
  // Encrypted once, outside the loop. This call takes no seed, so repeating it per level would
  // change the input of the product and the rotation.
  const Ciphertext fresh = base.encrypt(randomComplex(ctx->slotCount(), 5), std::pow(2.0, 40), 2);
  std::string reference;
  for (SimdLevel level : supportedLevels()) {
    setSimdLevel(level);
    // Rebuilt from the same seed in each round, with the calls below in the same order, so that
    // only the level can change the keys.
    KeyGenerator keygen(ctx, seed);
    PublicKey pk;
    RelinKeys rk;
    GaloisKeys gk;
    keygen.createPublicKey(pk);
    keygen.createRelinKeys(rk);
    keygen.createGaloisKeysForSteps({1}, gk);
    Plaintext plain;
    base.encoder.encode(randomComplex(ctx->slotCount(), 6), ctx->level(2).parmsId, std::pow(2.0, 40), plain);
    RandomGenerator encryptionRandomness(Seed{21, 22, 23});
    Ciphertext encrypted;
    Encryptor(ctx, pk).encrypt(plain, encrypted, encryptionRandomness);
    // The product and the rotation use keys from keygen, not from base, whose key encrypted fresh.
    // They are compared as bytes and never decrypted.
    Ciphertext product = fresh;
    base.evaluator.multiply(product, fresh);
    base.evaluator.relinearize(product, rk);
    base.evaluator.rescaleToNext(product);
    Ciphertext rotated = fresh;
    base.evaluator.rotate(rotated, 1, gk);
    Plaintext decrypted;
    base.decryptor.decrypt(fresh, decrypted);
    const std::string bytes = bytesOf(pk) + bytesOf(rk) + bytesOf(gk) + bytesOf(encrypted) + bytesOf(product) +
                              bytesOf(rotated) + bytesOf(decrypted);
    // The first round, at the portable level, only stores its bytes; the later rounds are compared
    // with them.
    if (reference.empty())
      reference = bytes;
    else
      EXPECT_TRUE(bytes == reference) << "level " << simdLevelName(level) << " differs from portable";
  }
}
