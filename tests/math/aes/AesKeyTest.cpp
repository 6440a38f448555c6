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

// The compressed form takes a slot per bit of every round key. Asked for where the slots are too few, it is
// refused naming the slot count it needs, and a key encrypted earlier stays as it was; by default a key is
// compressed where it fits and expanded elsewhere.
TEST(AesKeyTest, CompressedFormNeedsEnoughSlots)
{
  struct Case
  {
    int slots;
    size_t keyBytes;
    bool fits;
  };
  const Case cases[] = {{512, 16, false}, {1024, 32, false}, {1024, 16, false}, {2048, 16, true},
                        {2048, 32, true}, {4, 16, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.slots) + " slots, " + std::to_string(c.keyBytes) + " key bytes");
    auto he = aestest::bootstrappable(c.slots, 1, 10, false);
    const std::vector<uint8_t> key(c.keyBytes, 7);
    EXPECT_EQ(AesKey::fitsCompressed(*he, static_cast<int>(8 * c.keyBytes)), c.fits);
    AesKey k(*he);
    k.heEncrypt(key);
    EXPECT_EQ(k.isCompressed(), c.fits);
    EXPECT_EQ(decryptRoundKey(*he, *k.getRoundKeyForRound(1)), AesUtils::expandPlain(key)[1]);
    if (c.fits)
      continue;
    const int bits = static_cast<int>(8 * c.keyBytes);
    const int roundKeys = AesUtils::keySizeToNumRoundKeys.at(bits);
    try {
      k.heEncrypt(std::vector<uint8_t>(c.keyBytes, 9), true);
      FAIL() << "compressed";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "A compressed " + std::to_string(bits) + "-bit AES key holds the bits of its " +
                    std::to_string(roundKeys) + " round keys in the slots of one ciphertext and needs a context of "
                    "2048 slots or more; this context has " + std::to_string(c.slots) +
                    ": encrypt the key uncompressed or choose a context of more slots");
    }
    EXPECT_FALSE(k.isCompressed());
    EXPECT_EQ(decryptRoundKey(*he, *k.getRoundKeyForRound(1)), AesUtils::expandPlain(key)[1]);
  }
  // Nor is a compressed key loaded where its round keys' masks would not fit.
  auto wide = aestest::bootstrappable(2048, 1, 10, false);
  AesKey packed(*wide);
  packed.heEncrypt(std::vector<uint8_t>(16, 7), true);
  // The body alone: a forged file would carry the narrow context's id.
  std::stringstream saved;
  packed.saveImpl(saved);
  auto narrow = aestest::bootstrappable(512, 1, 10, false);
  AesKey loaded(*narrow);
  try {
    loaded.loadImpl(saved);
    FAIL() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "The saved AES key is compressed, which takes a context of 2048 slots or more; this context has 512");
  }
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
