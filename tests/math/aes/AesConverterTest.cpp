#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "AesTestContexts.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assert.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesHTable.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesState.h"
#include "math/aes/AesUtils.h"

using namespace ulvarix;
using aestest::hex;

namespace {

using Blocks = std::vector<std::vector<uint8_t>>;

const std::vector<uint8_t> KEY = hex("2b7e151628aed2a6abf7158809cf4f3c");

// Blocks of little-endian unsigned 16-bit numbers 1000 * block + 17 * position.
Blocks plainBlocks(size_t n)
{
  Blocks res(n, std::vector<uint8_t>(16));
  for (size_t k = 0; k < n; ++k)
    for (int v = 0; v < 8; ++v) {
      const int x = static_cast<int>(1000 * k + 17 * v);
      res[k][2 * v] = static_cast<uint8_t>(x & 0xFF);
      res[k][2 * v + 1] = static_cast<uint8_t>(x >> 8);
    }
  return res;
}

// Checks the decrypted numbers of every batch against the plain blocks (or zeros); the slots past the last block
// hold 0, not the cipher of a zero block or E(K, J0) taken as numbers.
void expectNumbers(const HeContext& he, const std::vector<std::vector<std::shared_ptr<CTile>>>& batches, size_t n,
                   bool zeros = false)
{
  Encoder enc(he);
  const size_t slots = he.slotCount();
  ASSERT_EQ(batches.size(), (n + slots - 1) / slots);
  for (size_t i = 0; i < batches.size(); ++i) {
    ASSERT_EQ(batches[i].size(), 8u);
    for (int v = 0; v < 8; ++v) {
      auto vals = enc.decryptDecodeDouble(*batches[i][v]);
      for (size_t s = 0; s < slots; ++s)
        EXPECT_DOUBLE_EQ(vals[s], zeros || i * slots + s >= n ? 0.0 : 1000.0 * (i * slots + s) + 17 * v)
            << "batch " << i << " slot " << s;
    }
  }
}

const NumberConfig U16 = NumberConfig::integer(SIZE_16_BIT, UNSIGNED);

class AesConverterTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = aestest::bootstrappable(4, 0, 20, true);
  AesKey key{*he};
  void SetUp() override { key.heEncrypt(KEY, false); }
};

template <typename F>
void expectError(F f, const std::string& msg)
{
  try {
    f();
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_EQ(e.what(), msg);
  }
}

} // namespace

TEST_F(AesConverterTest, DecryptsEcbAndCtr)
{
  AesConverter conv(*he, key);
  const Blocks plain = plainBlocks(5); // two batches, the second with one block
  const Blocks ecb = AesUtils::encryptUnderPlainAes(KEY, plain, AES_ECB, {}).first;
  expectNumbers(*he, conv.decryptAesEcb(ecb, U16), 5);

  const auto iv = hex("f0f1f2f3f4f5f6f7f8f9fafb00000001");
  const Blocks ctr = AesUtils::encryptUnderPlainAes(KEY, plainBlocks(2), AES_CTR, iv).first;
  expectNumbers(*he, conv.decryptAesCtr(iv, ctr, U16), 2);
}

TEST_F(AesConverterTest, EncryptsLikeOpenSsl)
{
  AesConverter conv(*he, key);
  const Blocks plain = plainBlocks(1);
  auto bits = conv.encryptAesBatchEcb(plain);
  ASSERT_EQ(bits.size(), 128u);
  Encoder enc(*he);
  std::vector<uint8_t> out(16, 0);
  for (int i = 0; i < 128; ++i)
    out[i / 8] |= static_cast<uint8_t>(enc.decryptDecodeInt(*bits[i])[0] << (i % 8));
  EXPECT_EQ(out, AesUtils::encryptUnderPlainAes(KEY, plain, AES_ECB, {}).first[0]);
}

TEST_F(AesConverterTest, DecryptsAndAuthenticatesGcm)
{
  AesConverter conv(*he, key);
  auto table = std::make_shared<AesHTable>(*he);
  table->heEncrypt(KEY, 0);
  conv.setHTable(table);
  EXPECT_TRUE(conv.isHTableSet());
  const auto iv = hex("cafebabefacedbaddecaf88800000001");
  Encoder enc(*he);
  // Three blocks: J0 rides in slot 3 of the CTR batch. Four blocks: J0 is encrypted on its own.
  for (size_t n : {3u, 4u}) {
    const Blocks plain = plainBlocks(n);
    auto gcm = AesUtils::encryptUnderPlainAes(KEY, plain, AES_GCM, iv);
    CTile verdict(*he);
    expectNumbers(*he, conv.decryptAesGcm(verdict, iv, gcm.first, gcm.second, U16), n);
    for (int v : enc.decryptDecodeInt(verdict))
      EXPECT_EQ(v, 1);
    if (n == 4)
      continue;

    auto badTag = gcm.second;
    badTag[7] ^= 0x10;
    CTile refused(*he);
    expectNumbers(*he, conv.decryptAesGcm(refused, iv, gcm.first, badTag, U16), n, true);
    for (int v : enc.decryptDecodeInt(refused))
      EXPECT_EQ(v, 0);
  }
}

TEST_F(AesConverterTest, RefusesBadInputBeforeWork)
{
  AesConverter conv(*he, key);
  const auto iv = AesUtils::getEmptyIv();
  const Blocks one = plainBlocks(1);
  CTile res(*he);
  expectError([&] { conv.decryptAesEcb({}, U16); }, "No AES blocks were given");
  expectError([&] { conv.decryptAesCtr(hex("000102030405060708090a0b0c0d0e0f"), one, U16); },
              "The given IV is not valid. The 4 last bytes, which represent the counter, must equal 0x00000001");
  expectError([&] { conv.decryptAesGcm(res, iv, one, std::vector<uint8_t>(12), U16); },
              "The given tag is not of valid size. Given tag size= 12. Expected tag size= 16");
  expectError([&] { conv.decryptAesGcm(res, iv, one, std::vector<uint8_t>(16), U16); },
              "AesConverter::decryptAesGcm - H table is not set.");
  auto table = std::make_shared<AesHTable>(*he);
  table->heEncrypt(KEY, 2);
  conv.setHTable(table);
  expectError([&] { conv.decryptAesGcm(res, iv, plainBlocks(3), std::vector<uint8_t>(16), U16); },
              "AesConverter::decryptAesGcm - H table too small to authenticated the given number of blocks. H table "
              "size: 2. Given number of blocks: 3");

  auto plainCtx = sim::mockup(sim::requirement(4, 8));
  AesKey otherKey(*plainCtx);
  expectError([&] { AesConverter c(*plainCtx, otherKey); }, "AES converter requires bootstrappable HE context");
}

TEST(AesConverterKeyTest, CompressedKeyDecryptsRoundByRound)
{
  // The server keeps the client's compressed key and builds each round key when its round runs.
  auto big = aestest::bootstrappable(2048, 0, 20, true);
  AesKey packed(*big);
  packed.heEncrypt(KEY, true);
  AesConverter conv(*big, packed);
  const auto iv = AesUtils::getEmptyIv();
  const Blocks plain = plainBlocks(3);
  expectNumbers(*big, conv.decryptAesCtr(iv, AesUtils::encryptUnderPlainAes(KEY, plain, AES_CTR, iv).first, U16), 3);
  EXPECT_TRUE(packed.isCompressed());
  EXPECT_EQ(packed.getNumUsedTiles(), 1);
}

TEST(AesConverterPlanTest, ManualPlanWithoutAutomaticBootstrapping)
{
  const auto iv = AesUtils::getEmptyIv();
  const Blocks plain = plainBlocks(2);
  const Blocks ctr = AesUtils::encryptUnderPlainAes(KEY, plain, AES_CTR, iv).first;
  for (int gap : {5, 6, 7, 8, 9, 10, 11, 12, 13}) {
    SCOPED_TRACE(gap);
    auto he = aestest::bootstrappable(2, 1, 1 + gap, false);
    AesKey key(*he);
    key.heEncrypt(KEY, false);
    AesConverter conv(*he, key);
    EXPECT_TRUE(conv.getChainPlan().shouldManuallyHandleCi());
    EXPECT_EQ(conv.getChainPlan().getCiToEncrypt(), key.getChainIndex());
    expectNumbers(*he, conv.decryptAesCtr(iv, ctr, U16), 2);
    if (gap == 9)
      expectError([&] { conv.decryptAesEcb(ctr, U16); },
                  "AES decryption in ECB mode requires HE context with automatic bootstrapping");
    if (gap == 5 || gap == 13) {
      // GCM's tag check refreshes its own bits where they come near the minimum, without automatic bootstraps.
      auto table = std::make_shared<AesHTable>(*he);
      table->heEncrypt(KEY, 0);
      conv.setHTable(table);
      const auto gcmIv = hex("cafebabefacedbaddecaf88800000001");
      auto gcm = AesUtils::encryptUnderPlainAes(KEY, plain, AES_GCM, gcmIv);
      CTile verdict(*he);
      expectNumbers(*he, conv.decryptAesGcm(verdict, gcmIv, gcm.first, gcm.second, U16), 2);
      for (int v : Encoder(*he).decryptDecodeInt(verdict))
        EXPECT_EQ(v, 1);
    }
  }
  auto longGap = aestest::bootstrappable(2, 1, 15, false);
  AesKey key(*longGap);
  key.heEncrypt(KEY, false);
  AesConverter conv(*longGap, key);
  EXPECT_FALSE(conv.getChainPlan().shouldManuallyHandleCi());
  EXPECT_EQ(conv.getChainPlan().getCiToEncrypt(), 15);
  expectError([&] { conv.decryptAesCtr(iv, ctr, U16); },
              "AES converter requires HE context with automatic bootstrapping for the given HE context");
}

// GCM under the manual plan, at block counts that leave the last batch part full (the IV rides in its slot n mod S,
// and its bits, those of the last batch, reached the tag check two levels short) and that fill it (the IV is
// encrypted on its own): a good tag gives the numbers and a verdict of 1, a tag off by one bit zeros and 0.
TEST(AesConverterPlanTest, GcmUnderTheManualPlanAtEveryBlockCount)
{
  const auto iv = hex("cafebabefacedbaddecaf88800000001");
  for (int gap : {5, 8, 12}) {
    auto he = aestest::bootstrappable(8, 1, 1 + gap, false);
    AesKey key(*he);
    key.heEncrypt(KEY, false);
    AesConverter conv(*he, key);
    ASSERT_TRUE(conv.getChainPlan().shouldManuallyHandleCi());
    auto table = std::make_shared<AesHTable>(*he);
    table->heEncrypt(KEY, 9);
    conv.setHTable(table);
    for (size_t n : {3, 8, 9}) {
      SCOPED_TRACE("gap " + std::to_string(gap) + ", " + std::to_string(n) + " blocks");
      const Blocks plain = plainBlocks(n);
      auto gcm = AesUtils::encryptUnderPlainAes(KEY, plain, AES_GCM, iv);
      for (bool good : {true, false}) {
        if (!good && n != 3)
          continue;
        auto tag = gcm.second;
        if (!good)
          tag[5] ^= 0x10;
        CTile verdict(*he);
        expectNumbers(*he, conv.decryptAesGcm(verdict, iv, gcm.first, tag, U16), n, !good);
        for (int v : Encoder(*he).decryptDecodeInt(verdict))
          EXPECT_EQ(v, good ? 1 : 0);
      }
    }
  }
}

TEST_F(AesConverterTest, PrintsStepTitles)
{
  std::ostringstream low, regular, none;
  AesConverter(*he, key, VERBOSITY_LOW, low).printStepTitle("round 3");
  AesConverter(*he, key, VERBOSITY_REGULAR, regular).printStepTitle("round 3");
  AesConverter(*he, key, VERBOSITY_NONE, none).printStepTitle("round 3");
  EXPECT_EQ(low.str(), "*** Starting AES round 3 ***\n");
  EXPECT_EQ(regular.str(), "\n*** Starting AES round 3 ***\n");
  EXPECT_EQ(none.str(), "");
}

TEST(AesConverterPlanTest, HandlersAtTheirSpecialPoints)
{
  struct Case
  {
    int gap;
    int stateOffset;
    int handler; // 0 after subBytes, 1 after mixColumns, 2 after addRoundKey
    int expectedOffset;
  };
  const Case cases[] = {
      {8, 2, 0, 7},  // cleaned, bootstrapped and set to m + 7
      {12, 3, 1, 1}, // not fresh, but three levels above m: noise reduced
      {5, 3, 1, 2},  // lowered by one, nothing else
      {9, 0, 2, 9},  // at m: bootstrapped
      {14, 2, 0, 2}, // outside the manual range: untouched
      {14, 2, 1, 2},
  };
  const int m = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap);
    auto he = aestest::bootstrappable(2, m, m + c.gap, false);
    AesKey key(*he);
    key.heEncrypt(KEY, false);
    AesConverter conv(*he, key);
    AesState state(*he, true);
    state.heEncrypt(plainBlocks(1), m + c.stateOffset);
    if (c.handler == 0)
      conv.getChainPlan().handleCiAfterSubBytes(state);
    else if (c.handler == 1)
      conv.getChainPlan().handleCiAfterMixColumns(state);
    else
      conv.getChainPlan().handleCiAfterAddRoundKey(state);
    EXPECT_EQ(state.getChainIndex(), m + c.expectedOffset);
  }
}

// In automatic mode the library still knows which tiles hold bits: every bootstrap of a bit tile, in the
// cipher, its inverse, the CTR keystream, the extraction and the GCM check, covers the bits' bound rather than
// the declared range; only the numbers take the declared one. Compressed round keys, expanded per round, are
// checked on CTR.
TEST(AesConverterAutomaticTest, BitTilesBootstrapWithinTheirBound)
{
  const auto ctrIv = hex("f0f1f2f3f4f5f6f7f8f9fafb00000001");
  const auto gcmIv = hex("cafebabefacedbaddecaf88800000001");
  struct Case
  {
    int gap;
    bool compressed;
  };
  for (const Case& c : {Case{9, false}, Case{14, false}, Case{17, false}, Case{23, true}}) {
    SCOPED_TRACE(c.gap);
    auto he = aestest::watching(c.compressed ? 2048 : 4, 1, 1 + c.gap);
    AesKey key(*he);
    key.heEncrypt(KEY, c.compressed);
    AesConverter conv(*he, key);
    auto table = std::make_shared<AesHTable>(*he);
    table->heEncrypt(KEY, 0);
    conv.setHTable(table);
    const auto& counts = he->getCounts();

    auto bits = conv.encryptAesBatchEcb(plainBlocks(1));
    Encoder enc(*he);
    std::vector<uint8_t> out(16, 0);
    for (int i = 0; i < 128; ++i)
      out[i / 8] |= static_cast<uint8_t>(enc.decryptDecodeInt(*bits[i])[0] << (i % 8));
    EXPECT_EQ(out, AesUtils::encryptUnderPlainAes(KEY, plainBlocks(1), AES_ECB, {}).first[0]);
    EXPECT_GT(counts.bounded.load(), 0);
    EXPECT_EQ(counts.declaredOther.load() + counts.declaredOnBits.load(), 0);

    expectNumbers(*he,
                  conv.decryptAesCtr(ctrIv, AesUtils::encryptUnderPlainAes(KEY, plainBlocks(2), AES_CTR, ctrIv).first,
                                     U16),
                  2);
    if (!c.compressed) {
      expectNumbers(*he, conv.decryptAesEcb(AesUtils::encryptUnderPlainAes(KEY, plainBlocks(3), AES_ECB, {}).first, U16),
                    3);
      auto gcm = AesUtils::encryptUnderPlainAes(KEY, plainBlocks(3), AES_GCM, gcmIv);
      CTile verdict(*he);
      expectNumbers(*he, conv.decryptAesGcm(verdict, gcmIv, gcm.first, gcm.second, U16), 3);
      for (int v : enc.decryptDecodeInt(verdict))
        EXPECT_EQ(v, 1);
    }
    EXPECT_EQ(counts.declaredOnBits.load(), 0);
    EXPECT_EQ(counts.boundedOutside.load(), 0);
  }
}

namespace {

// The number at position v of a plain block under an integer or fixed-point layout (little-endian).
double plainNumber(const std::vector<uint8_t>& block, int v, const NumberConfig& config)
{
  const int n = config.getNumBits();
  uint64_t w = 0;
  for (int b = 0; b < n / 8; ++b)
    w |= static_cast<uint64_t>(block.at(v * n / 8 + b)) << (8 * b);
  double x = static_cast<double>(w);
  if (config.isSigned() && (w >> (n - 1)) != 0)
    x -= std::ldexp(1.0, n);
  return std::ldexp(x, -static_cast<int>(config.getFixedPointFracBits()));
}

// Pseudo-random plain blocks: every bit pattern of the numbers shows.
Blocks randomBlocks(size_t n, uint64_t seed)
{
  Blocks res(n, std::vector<uint8_t>(16));
  for (auto& b : res)
    for (auto& byte : b) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      byte = static_cast<uint8_t>(seed >> 56);
    }
  return res;
}

// Automatic mode on the real back end, at the smallest chain whose bootstrap gap lies above the manual plan's
// range: 512 slots, depth 32, 42 fractional and 18 integer bits (gap 14). The mockup holds its bits exact;
// here the S-box sums and MixColumns' XORs multiply the bits' noise every round, which the state must clean
// before it leaves the range a bit's bootstrap covers. The inverse cipher decrypts a block against OpenSSL; the
// forward cipher's modes, CTR and GCM, decrypt whole batches on this context in the Python property tests
// (test_whole_gcm_on_seal_is_bit_exact and its CTR twin), one whole decryption per mode on the real back end.
class AesConverterSealTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    HeConfigRequirement req = HeConfigRequirement::insecure(512, 32, 42, 18);
    req.bootstrappable = true;
    req.automaticBootstrapping = true;
    he = std::make_shared<SealCkksContext>();
    he->init(req);
  }
  static void TearDownTestSuite() { he.reset(); }

  static void expectExact(const std::vector<std::vector<std::shared_ptr<CTile>>>& batches, const Blocks& plain,
                          const NumberConfig& config)
  {
    ASSERT_EQ(batches.size(), 1u);
    const int perBlock = 128 / config.getNumBits();
    ASSERT_EQ(batches[0].size(), static_cast<size_t>(perBlock));
    // Half a unit of the last place, or 2^-30 for a fraction finer than the 42-bit scale holds beside noise.
    const double allowed = std::max(std::ldexp(0.5, -static_cast<int>(config.getFixedPointFracBits())),
                                    std::ldexp(1.0, -30));
    Encoder enc(*he);
    for (int v = 0; v < perBlock; ++v) {
      const std::vector<double> got = enc.decryptDecodeDouble(*batches[0][v]);
      for (size_t k = 0; k < plain.size(); ++k)
        EXPECT_NEAR(got[k], plainNumber(plain[k], v, config), allowed) << "block " << k << " number " << v;
    }
  }

  // The default key, expanded at 512 slots.
  AesConverter& converterFor(const std::vector<uint8_t>& plainKey)
  {
    key = std::make_unique<AesKey>(*he);
    key->heEncrypt(plainKey);
    conv = std::make_unique<AesConverter>(*he, *key);
    return *conv;
  }

  static std::shared_ptr<SealCkksContext> he;
  std::unique_ptr<AesKey> key;
  std::unique_ptr<AesConverter> conv;
};

std::shared_ptr<SealCkksContext> AesConverterSealTest::he;

} // namespace

TEST_F(AesConverterSealTest, EcbIsExactInAutomaticMode)
{
  const auto plainKey = hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Blocks plain = randomBlocks(1, 2);
  // 26 fractional bits are the most a 40-bit scale brings back exact (a 31-bit fraction is refused there).
  const auto config = NumberConfig::fixedPoint(SIZE_32_BIT, UNSIGNED, 26);
  expectExact(converterFor(plainKey).decryptAesEcb(AesUtils::encryptUnderPlainAes(plainKey, plain, AES_ECB, {}).first,
                                                   config),
              plain, config);
}

// The tag check under the manual plan, with the IV's bits at the bootstrapping minimum, two levels short of what
// the XOR and the comparison take (the last batch's bits, when it is not full, arrive as low as one above it):
// refreshed, and the true tag is accepted in every slot. At the chain indexes of the real back end's smallest
// 12-level gap (bootstrapping from 1 up to 13), on the mockup, which refuses a product at chain index 0 as the real
// back end does; the IV's encryption is computed in the clear and encrypted bit by bit into its slot.
TEST(AesConverterPlanTest, TagCheckRefreshesLowIvBitsUnderTheManualPlan)
{
  auto he = aestest::bootstrappable(512, 1, 13, false, 40);
  AesKey key(*he);
  key.heEncrypt(KEY);
  AesConverter conv(*he, key);
  ASSERT_TRUE(conv.getChainPlan().shouldManuallyHandleCi()) << conv.getChainPlan().getBootstrapGap();
  auto table = std::make_shared<AesHTable>(*he);
  table->heEncrypt(KEY, 3);
  conv.setHTable(table);
  const auto iv = hex("cafebabefacedbaddecaf88800000001");
  const Blocks plain = plainBlocks(3);
  const auto gcm = AesUtils::encryptUnderPlainAes(KEY, plain, AES_GCM, iv);
  const auto ivBlock = AesUtils::encryptUnderPlainAes(KEY, {iv}, AES_ECB, {}).first.at(0);
  const int m = he->getMinChainIndexForBootstrapping();
  const int ivSlot = 3;
  Encoder enc(*he);
  std::vector<std::shared_ptr<CTile>> encryptedIv;
  for (int b = 0; b < 16; ++b)
    for (int j = 0; j < 8; ++j) {
      std::vector<int> vals(he->slotCount(), 0);
      vals[ivSlot] = (ivBlock[b] >> j) & 1; // least significant bit first, as the state holds it
      encryptedIv.push_back(std::make_shared<CTile>(*he));
      enc.encodeEncrypt(*encryptedIv.back(), vals, m);
    }
  CTile verdict(*he);
  conv.authenticateAesBlocks(verdict, gcm.first, gcm.second, encryptedIv, ivSlot, m + 4);
  EXPECT_EQ(verdict.getChainIndex(), m + 4);
  for (double v : enc.decryptDecodeDouble(verdict))
    ASSERT_NEAR(v, 1.0, 1e-3);
}
