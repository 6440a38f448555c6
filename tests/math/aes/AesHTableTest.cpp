/*
 * Checks an encrypted table of powers of the GHASH key H, stored one power per slot and split into
 * batches when the slots run out. The fixture derives H in the clear, and clear AesUtils
 * arithmetic then gives the values that the decrypted batches must match. The cases follow a batch
 * through multiplication, folding across slots and XNOR, and take a table through a stream and
 * back.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "AesTestContexts.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/utils/Assert.h"
#include "math/aes/AesHTable.h"
#include "math/aes/AesUtils.h"

using namespace ulvarix;
using aestest::hex;

namespace {

using Blocks = std::vector<std::vector<uint8_t>>;

// Reads the GCM-ordered bits of an element back into one block per slot.
Blocks decrypt(const HeContext& he, const AesElement& e)
{
  Encoder enc(he);
  Blocks res(he.slotCount(), std::vector<uint8_t>(16, 0));
  for (int b = 0; b < 16; ++b)
    for (int p = 0; p < 8; ++p) {
      // Position 0 is the most significant bit here, so a byte with only tile 0 set reads back as
      // 0x80.
      auto vals = enc.decryptDecodeInt(*e.getBitByByte(b, p));
      for (int s = 0; s < he.slotCount(); ++s)
        res[s][b] |= static_cast<uint8_t>(vals[s] << (7 - p));
    }
  return res;
}

class AesHTableTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = aestest::bootstrappable(4, 0, 20, true);
  // Members are initialised in declaration order, so the key must stay above h, whose initialiser
  // encrypts a zero block under it.
  std::vector<uint8_t> key = hex("feffe9928665731c6d6a8f9467308308");
  std::vector<uint8_t> h =
      AesUtils::encryptUnderPlainAes(key, {std::vector<uint8_t>(16, 0)}, AES_ECB, {}).first.at(0);
};

} // namespace

TEST_F(AesHTableTest, HoldsPowersOfH)
{
  AesHTable t(*he);
  t.heEncrypt(key, 0);
  // Passing 0 yields a group size equal to the slot count, 4. The table holds one power more than
  // the group size, so 5 powers need two batches, while size 3 below needs one.
  EXPECT_EQ(t.getSizeMaxAuthGroup(), 4u);
  EXPECT_EQ(t.getRequiredNumBatches(), 2u);
  const auto powers = AesUtils::generateHTable(h, 5);
  auto first = decrypt(*he, t.getBatch(0));
  for (int s = 0; s < 4; ++s)
    EXPECT_EQ(first[s], powers[s]);
  auto second = decrypt(*he, t.getBatch(1));
  EXPECT_EQ(second[0], powers[4]);
  EXPECT_EQ(second[1], std::vector<uint8_t>(16, 0));

  AesHTable one(*he);
  one.heEncrypt(key, 3);
  EXPECT_EQ(one.getRequiredNumBatches(), 1u);
  EXPECT_EQ(one.getNumUsedTiles(), 128);

  AesHTable bad(*he);
  EXPECT_THROW(bad.heEncrypt(std::vector<uint8_t>(10), 1), std::runtime_error);
  // A refused key size leaves the table uninitialised, and asking for its chain index then
  // asserts.
  EXPECT_FALSE(bad.isInitialized());
  EXPECT_THROW(bad.getChainIndex(), assert_error);
}

TEST_F(AesHTableTest, MultipliesInTheGhashField)
{
  AesHTable t(*he);
  t.heEncrypt(key, 3);
  AesBitwiseHTable e(t.getBatch(0));
  std::vector<uint8_t> unit(16, 0);
  // In GHASH bit order the top bit of byte 0 is the coefficient of x^0, so this block is the
  // field's one and slot 0 must come back unchanged.
  unit[0] = 0x80;
  const auto x = hex("42831ec2217774244b7221b784d0d49c");
  const auto y = hex("0388dace60b6a392f328c2b971b2fe78");
  // Each slot is multiplied by its own plain block, so one call covers one, zero and two general
  // factors.
  e.gfMultInplace({unit, std::vector<uint8_t>(16, 0), x, y});
  const auto powers = AesUtils::generateHTable(h, 4);
  auto out = decrypt(*he, e);
  EXPECT_EQ(out[0], powers[0]);
  EXPECT_EQ(out[1], std::vector<uint8_t>(16, 0));
  EXPECT_EQ(out[2], AesUtils::gfMult(powers[2], x));
  EXPECT_EQ(out[3], AesUtils::gfMult(powers[3], y));

  // Folding the slots gives the XOR of all four products everywhere.
  std::vector<uint8_t> all = out[0];
  for (int s = 1; s < 4; ++s)
    AesUtils::xorInplace(all, out[s]);
  e.rotateAndXorInplace();
  for (const auto& b : decrypt(*he, e))
    EXPECT_EQ(b, all);

  // XNOR with an equal value sets every bit, since both 0 with 0 and 1 with 1 give 1.
  e.xnorInplace(all);
  Encoder enc(*he);
  for (int i = 0; i < 128; ++i)
    EXPECT_EQ(enc.decryptDecodeInt(*e.getBitByByte(i / 8, i % 8))[1], 1);
}

TEST_F(AesHTableTest, SaveLoadAndPrint)
{
  AesHTable empty(*he);
  std::ostringstream os;
  empty.debugPrint("t", VERBOSITY_REGULAR, os);
  EXPECT_EQ(os.str(), "AES H table t:\nNot initialized\n");

  AesHTable t(*he);
  t.heEncrypt(key, 5);
  std::stringstream ss;
  t.save(ss);
  // The loader returns a general pointer; the cast gives null for any other type, and the ASSERT
  // stops the test before it is dereferenced.
  auto loaded = std::dynamic_pointer_cast<AesHTable>(Saveable::load(*he, ss));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getSizeMaxAuthGroup(), 5u);
  EXPECT_EQ(loaded->getRequiredNumBatches(), 2u);
  EXPECT_EQ(loaded->getChainIndex(), t.getChainIndex());
  // Six powers in four slots leave the second batch partly filled, so its unused slots are
  // compared as well.
  EXPECT_EQ(decrypt(*he, loaded->getBatch(1)), decrypt(*he, t.getBatch(1)));
}
