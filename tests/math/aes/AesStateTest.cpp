#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "AesTestContexts.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "math/aes/AesBitwiseKey.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesState.h"
#include "math/aes/AesUtils.h"

using namespace ulvarix;
using aestest::hex;

namespace {

using Blocks = std::vector<std::vector<uint8_t>>;

Blocks decrypt(const HeContext& he, const AesState& s, size_t numBlocks)
{
  Encoder enc(he);
  Blocks res(numBlocks, std::vector<uint8_t>(16, 0));
  for (int b = 0; b < 16; ++b)
    for (int j = 0; j < 8; ++j) {
      auto vals = enc.decryptDecodeInt(*s.getBitByByte(b, j));
      for (size_t k = 0; k < numBlocks; ++k)
        res[k][b] |= static_cast<uint8_t>(vals[k] << j);
    }
  return res;
}

class AesStateTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = aestest::bootstrappable(4, 0, 20, true);

  AesState encrypt(const Blocks& blocks, bool forward)
  {
    AesState s(*he, forward);
    s.heEncrypt(blocks, -1);
    return s;
  }
};

// A block whose byte i is i * 16 + i (distinct rows and columns).
Blocks sample()
{
  std::vector<uint8_t> b(16);
  for (int i = 0; i < 16; ++i)
    b[i] = static_cast<uint8_t>(i * 17);
  return {b, hex("00805763525300ff0102030405060708")};
}

} // namespace

TEST_F(AesStateTest, ShiftRowsMovesHandles)
{
  auto blocks = sample();
  AesState f = encrypt(blocks, true);
  f.shiftRows();
  auto out = decrypt(*he, f, 2);
  // Byte (row 1, col 0) moves to (1, 3); (2, 0) to (2, 2).
  EXPECT_EQ(out[0][1 + 4 * 3], blocks[0][1]);
  EXPECT_EQ(out[0][2 + 4 * 2], blocks[0][2]);
  EXPECT_EQ(out[0][0], blocks[0][0]);
  AesState inv = encrypt(blocks, false);
  inv.shiftRows();
  EXPECT_EQ(decrypt(*he, inv, 2)[0][1 + 4 * 1], blocks[0][1]);
}

TEST_F(AesStateTest, MultByXAndSubBytes)
{
  auto blocks = sample();
  AesState x = encrypt(blocks, true);
  x.multByX();
  AesState f = encrypt(blocks, true);
  f.subBytes();
  AesState inv = encrypt(blocks, false);
  inv.subBytes();
  auto mx = decrypt(*he, x, 2);
  auto sf = decrypt(*he, f, 2);
  auto si = decrypt(*he, inv, 2);
  for (size_t k = 0; k < 2; ++k)
    for (int i = 0; i < 16; ++i) {
      const uint8_t v = blocks[k][i];
      EXPECT_EQ(mx[k][i], static_cast<uint8_t>((v << 1) ^ ((v & 0x80) ? 0x1B : 0)));
      EXPECT_EQ(sf[k][i], AesUtils::sbox[v]);
      EXPECT_EQ(si[k][i], AesUtils::sboxInv[v]);
    }
  EXPECT_EQ(mx[1][1], 0x1B);
  EXPECT_EQ(mx[1][2], 0xAE);
  EXPECT_EQ(sf[1][4], 0x00); // 0x52 maps to 0
}

TEST_F(AesStateTest, MixColumnsAndItsInverse)
{
  // The standard's MixColumns example column db 13 53 45 -> 8e 4d a1 bc.
  Blocks blocks = {hex("db135345f20a225c01010101c6c6c6c6")};
  AesState f = encrypt(blocks, true);
  f.mixColumns();
  auto mixed = decrypt(*he, f, 1);
  EXPECT_EQ(mixed[0], hex("8e4da1bc9fdc589d01010101c6c6c6c6"));
  AesState inv = encrypt(mixed, false);
  inv.mixColumns();
  EXPECT_EQ(decrypt(*he, inv, 1)[0], blocks[0]);
}

TEST_F(AesStateTest, FullCipherAndInverseCipher)
{
  const auto key = hex("000102030405060708090a0b0c0d0e0f");
  const auto plain = hex("00112233445566778899aabbccddeeff");
  const auto expected = hex("69c4e0d86a7b0430d8cdb78070b4c55a");
  AesKey k(*he);
  k.heEncrypt(key, false);

  AesState s = encrypt({plain}, true);
  s.addRoundKey(k.getRoundKey(0));
  for (int r = 1; r < 10; ++r) {
    s.subBytes();
    s.shiftRows();
    s.mixColumns();
    s.addRoundKey(k.getRoundKey(r));
  }
  s.subBytes();
  s.shiftRows();
  s.addRoundKey(k.getRoundKey(10));
  EXPECT_EQ(decrypt(*he, s, 1)[0], expected);

  AesState d = encrypt({expected}, false);
  d.addRoundKey(k.getRoundKey(10));
  for (int r = 9; r >= 1; --r) {
    d.shiftRows();
    d.subBytes();
    d.addRoundKey(k.getRoundKey(r));
    d.mixColumns();
  }
  d.shiftRows();
  d.subBytes();
  d.addRoundKey(k.getRoundKey(0));
  EXPECT_EQ(decrypt(*he, d, 1)[0], plain);
}

TEST_F(AesStateTest, LiteralCoefficients)
{
  EXPECT_EQ(AesState::getLiteralCoeffInIndicator(0b0111, 0b0011, 4), -1);
  EXPECT_EQ(AesState::getLiteralCoeffInIndicator(0b0011, 0b0111, 4), 0);
  EXPECT_EQ(AesState::getLiteralCoeffInIndicator(0b1111, 0, 4), 1);
  EXPECT_EQ(AesState::getBits4to7(0xAB), 0xA);
  EXPECT_EQ(AesState::getBits0to3(0xAB), 0xB);
}

TEST_F(AesStateTest, RefusesBadInputAndPersistence)
{
  AesState s(*he, true);
  try {
    s.heEncrypt({}, -1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No data was given to encrypt in AES state");
  }
  try {
    s.heEncrypt({std::vector<uint8_t>(15)}, -1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "AES state should have blocks of size 16 bytes each. Received a block of size 15 bytes");
  }
  EXPECT_THROW(s.shiftRows(), std::runtime_error);
  s.heEncrypt(sample(), -1);
  EXPECT_EQ(s.getNumUsedTiles(), 130);
  std::stringstream ss;
  try {
    s.save(ss);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Saving AesState is not supported");
  }
  EXPECT_THROW(s.load(ss), std::runtime_error);
}

namespace {

// Round key 0, then one round of the cipher with round key 1, in the clear.
std::vector<uint8_t> clearRound(std::vector<uint8_t> x, const AesBlock& k0, const AesBlock& k1)
{
  auto xtime = [](uint8_t b) { return static_cast<uint8_t>((b << 1) ^ ((b & 0x80) ? 0x1b : 0)); };
  AesUtils::xorInplace(x, k0);
  for (auto& b : x)
    b = AesUtils::sbox[b];
  std::vector<uint8_t> t = x;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      x[r + 4 * c] = t[r + 4 * ((c + r) % 4)];
  for (int c = 0; c < 4; ++c) {
    uint8_t* col = &x[4 * c];
    const uint8_t all = col[0] ^ col[1] ^ col[2] ^ col[3];
    const uint8_t first = col[0];
    for (int r = 0; r < 4; ++r)
      col[r] ^= all ^ xtime(col[r] ^ (r == 3 ? first : col[r + 1]));
  }
  AesUtils::xorInplace(x, k1);
  return x;
}

// A full slot count of distinct blocks.
Blocks manyBlocks(size_t n)
{
  Blocks blocks(n, std::vector<uint8_t>(16));
  for (size_t k = 0; k < blocks.size(); ++k)
    for (int i = 0; i < 16; ++i)
      blocks[k][i] = static_cast<uint8_t>(k * 31 + i * 97 + (k >> 3));
  return blocks;
}

// The real back end at 40/20 (the declared range takes two passes, bits one), counting passes.
void initSeal(aestest::PassCountingSealContext& he, bool automatic)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 26, 40, 20);
  req.bootstrappable = true;
  req.automaticBootstrapping = automatic;
  he.init(req);
}

} // namespace

// One AES round on the real back end with the state's bits bootstrapped between its steps: one pass per real
// pair (the context declares 20 integer bits, which take two), and the state stays exact against clear AES.
TEST(AesStateSealTest, OneRoundWithOnePassBitBootstrapsMatchesClearAes)
{
  aestest::PassCountingSealContext he;
  initSeal(he, false);
  const auto key = hex("000102030405060708090a0b0c0d0e0f");
  const auto roundKeys = AesUtils::expandPlain(key);
  AesBitwiseKey k0(he), k1(he);
  const int keyCi = he.getChainIndexAfterBootstrapping();
  k0.heEncrypt(roundKeys[0], keyCi);
  k1.heEncrypt(roundKeys[1], keyCi);
  const Blocks blocks = manyBlocks(he.slotCount());
  AesState s(he, true);
  s.heEncrypt(blocks, keyCi);
  s.addRoundKey(k0);
  s.subBytes();
  const long long passes = he.passesRun();
  s.bootstrap();
  EXPECT_EQ(he.passesRun() - passes, 64);
  s.shiftRows();
  s.mixColumns();
  s.addRoundKey(k1);
  s.reduceNoise();

  const Blocks got = decrypt(he, s, blocks.size());
  for (size_t k = 0; k < blocks.size(); ++k)
    ASSERT_EQ(got[k], clearRound(blocks[k], roundKeys[0], roundKeys[1])) << "block " << k;
}

// The same round in automatic mode, the state left without the levels its steps take (at the bootstrapping
// chain index for the first, one above it before the cleaning): the steps bootstrap the bits first, one pass
// per real pair, rather than letting automatic bootstraps of the declared range (two passes) reach them.
TEST(AesStateSealTest, AutomaticModeBootstrapsBitsInOnePass)
{
  aestest::PassCountingSealContext he;
  initSeal(he, true);
  const int m = he.getMinChainIndexForBootstrapping();
  const int keyCi = he.getChainIndexAfterBootstrapping();
  const auto roundKeys = AesUtils::expandPlain(hex("2b7e151628aed2a6abf7158809cf4f3c"));
  AesBitwiseKey k0(he), k1(he);
  k0.heEncrypt(roundKeys[0], keyCi);
  k1.heEncrypt(roundKeys[1], keyCi);
  const Blocks blocks = manyBlocks(he.slotCount());
  AesState s(he, true);
  s.heEncrypt(blocks, m);
  const long long passes = he.passesRun();
  s.addRoundKey(k0);
  s.subBytes();
  s.shiftRows();
  s.mixColumns();
  s.addRoundKey(k1);
  s.setChainIndex(std::min(s.getChainIndex(), m + 1));
  s.reduceNoise();
  EXPECT_EQ(he.passesRun() - passes, 2 * 64);

  const Blocks got = decrypt(he, s, blocks.size());
  for (size_t k = 0; k < blocks.size(); ++k)
    ASSERT_EQ(got[k], clearRound(blocks[k], roundKeys[0], roundKeys[1])) << "block " << k;
}
