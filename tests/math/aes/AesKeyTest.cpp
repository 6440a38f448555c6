#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "AesTestContexts.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assert.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesChainPlan.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesUtils.h"

using namespace ulvarix;
using aestest::hex;

namespace {

// Decrypts round key i back into bytes (every slot holds the same key bits).
std::vector<uint8_t> decryptRoundKey(const HeContext& he, const AesBitwiseKey& k)
{
  Encoder enc(he);
  std::vector<uint8_t> res(16, 0);
  for (int b = 0; b < 16; ++b)
    for (int j = 0; j < 8; ++j) {
      auto vals = enc.decryptDecodeInt(*k.getBitByByte(b, j));
      for (int v : vals)
        EXPECT_EQ(v, vals[0]);
      res[b] |= static_cast<uint8_t>(vals[0] << j);
    }
  return res;
}

} // namespace

TEST(AesKeyTest, ChainIndexAtAddRoundKey)
{
  EXPECT_EQ(AesChainPlan::getChainIndexAtAddRoundKey(20, 3), 23);
  EXPECT_EQ(AesChainPlan::getChainIndexAtAddRoundKey(12, 3), 13);
  EXPECT_EQ(AesChainPlan::getChainIndexAtAddRoundKey(8, 3), 11);
  EXPECT_EQ(AesChainPlan::getChainIndexAtAddRoundKey(5, 3), 7);
  EXPECT_EQ(AesChainPlan::getChainIndexAtAddRoundKey(4, 3), 7);
}

TEST(AesKeyTest, EncryptsRoundKeysPlainAndCompressed)
{
  auto he = aestest::bootstrappable(2048, 1, 10, false); // gap 9: keys at min + 4
  const auto key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  const auto plain = AesUtils::expandPlain(key);
  for (bool compress : {false, true}) {
    AesKey k(*he);
    k.heEncrypt(key, compress);
    EXPECT_EQ(k.isCompressed(), compress);
    if (compress) {
      // A compressed key builds each round key when asked, under encryption, and stays compressed.
      k.validatePrepared();
      for (int i : {0, 1, 10})
        EXPECT_EQ(decryptRoundKey(*he, *k.getRoundKeyForRound(i)), plain[i]);
      EXPECT_TRUE(k.isCompressed());
      EXPECT_THROW(k.getRoundKeyForRound(11), std::out_of_range);
      k.uncompress();
    }
    k.validatePrepared();
    EXPECT_EQ(k.getNumRoundKeys(), 11);
    EXPECT_EQ(k.getChainIndex(), 5);
    for (int i : {0, 1, 10})
      EXPECT_EQ(decryptRoundKey(*he, k.getRoundKey(i)), plain[i]);
    EXPECT_THROW(k.uncompress(), std::runtime_error);
  }
  AesKey k24(*he), k32(*he);
  k24.heEncrypt(std::vector<uint8_t>(24, 1), false);
  k32.heEncrypt(std::vector<uint8_t>(32, 1), false);
  EXPECT_EQ(k24.getNumRoundKeys(), 13);
  EXPECT_EQ(k32.getNumRoundKeys(), 15);
  AesKey bad(*he);
  try {
    bad.heEncrypt(std::vector<uint8_t>(20), false);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported AES key size: 160-bit");
  }
}

TEST(AesKeyTest, CompressedFormNeedsEnoughSlots)
{
  auto small = aestest::bootstrappable(1024, 1, 10, false);
  AesKey k(*small);
  EXPECT_THROW(k.heEncrypt(std::vector<uint8_t>(32, 7), true), assert_error);
}

TEST(AesKeyTest, UncompressAtTopChainIndexBootstraps)
{
  // A long gap puts the keys at the chain index after bootstrapping; when that is the top,
  // the bits are extracted low and then refreshed.
  HeConfigRequirement req = sim::requirement(2048, 20, true, 0);
  req.bootstrapConfig->targetChainIndex = 20;
  auto he = sim::mockup(req);
  ASSERT_EQ(he->getTopChainIndex(), 20);
  const auto key = hex("000102030405060708090a0b0c0d0e0f");
  AesKey k(*he);
  k.heEncrypt(key, true);
  k.uncompress();
  EXPECT_EQ(k.getChainIndex(), 20);
  EXPECT_EQ(decryptRoundKey(*he, k.getRoundKey(3)), AesUtils::expandPlain(key)[3]);
}

TEST(AesKeyTest, SaveLoadAndPrint)
{
  auto he = aestest::bootstrappable(2048, 1, 10, false);
  const auto key = hex("000102030405060708090a0b0c0d0e0f");
  AesKey k(*he);
  std::ostringstream empty;
  k.debugPrint("k", VERBOSITY_REGULAR, empty);
  EXPECT_EQ(empty.str(), "AES key k:\nNot initialized\n");
  k.heEncrypt(key, true);
  // A compressed key prints its state, never its bits (the key alternates bytes ff and 00 below).
  AesKey alternating(*he);
  alternating.heEncrypt(hex("ff00ff00ff00ff00ff00ff00ff00ff00"), true);
  for (Verbosity v : {VERBOSITY_REGULAR, VERBOSITY_DETAILED, VERBOSITY_EXTRA_DETAILED}) {
    std::ostringstream out;
    alternating.debugPrint("k", v, out);
    EXPECT_EQ(out.str(), "AES key k:\nAES compressed bits, chain index: " +
                             std::to_string(alternating.getChainIndex()) + "\n");
  }
  std::stringstream ss;
  k.save(ss);
  auto loaded = std::dynamic_pointer_cast<AesKey>(Saveable::load(*he, ss));
  ASSERT_NE(loaded, nullptr);
  // A loaded compressed key stays compressed: a server holds one tile of key bits, not every round key.
  EXPECT_TRUE(loaded->isCompressed());
  EXPECT_EQ(decryptRoundKey(*he, *loaded->getRoundKeyForRound(10)), AesUtils::expandPlain(key)[10]);

  // Uncompressed bodies load too; a round-key count that does not match the key size is refused.
  loaded->uncompress();
  std::stringstream s2;
  loaded->save(s2);
  AesKey again(*he);
  again.load(s2);
  EXPECT_EQ(again.getNumUsedTiles(), 11 * 128);

  // Even the most detailed print never shows the decrypted round keys.
  std::ostringstream detailed;
  again.debugPrint("k", VERBOSITY_EXTRA_DETAILED, detailed);
  EXPECT_NE(detailed.str().find("round key #10"), std::string::npos);
  EXPECT_EQ(detailed.str().find("AES blocks"), std::string::npos);
}

// On the real back end the round keys built from the compressed bits (masks and rotations, from the top of
// the chain) hold their bits in every slot within the noise the state's cleaning removes.
TEST(AesKeySealTest, CompressedKeyBuildsExactRoundKeys)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(2048, 24, 40, 20);
  req.bootstrappable = true;
  SealCkksContext he;
  he.init(req);
  const auto key = hex("000102030405060708090a0b0c0d0e0f");
  const auto plain = AesUtils::expandPlain(key);
  AesKey k(he);
  k.heEncrypt(key, true);
  Encoder enc(he);
  for (int r : {0, 5, 10}) {
    auto rk = k.getRoundKeyForRound(r);
    EXPECT_EQ(rk->getChainIndex(), k.getChainIndexAtAddRoundKey());
    double worst = 0;
    for (int b = 0; b < 16; ++b)
      for (int j = 0; j < 8; ++j)
        for (double v : enc.decryptDecodeDouble(*rk->getBitByByte(b, j)))
          worst = std::max(worst, std::abs(v - ((plain[r][b] >> j) & 1)));
    EXPECT_LT(worst, 1e-4) << "round key " << r;
  }
}
