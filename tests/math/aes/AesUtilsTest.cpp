/*
 * Checks the clear-text AES helpers against published answers and against each other. The tests go
 * from the S-box and bit numbering through key expansion and block encryption to the GHASH
 * arithmetic that the GCM tag is built from, then to counters, validation and printing. The GCM
 * case ties several helpers together by recomputing the tag from ECB encryption, field
 * multiplication and XOR. Expected error types matter as much as values, because the helpers
 * separate failed assertions, out-of-range accesses and invalid arguments.
 */
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "hebase/utils/Assert.h"
#include "math/aes/AesUtils.h"

using namespace ulvarix;

namespace {

// Reads two hex digits per byte, in order. A trailing odd digit is dropped, and characters that
// are not hex make stoi throw.
AesBlock hex(const std::string& s)
{
  AesBlock res;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    res.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return res;
}

} // namespace

TEST(AesUtilsTest, SboxTables)
{
  EXPECT_EQ(AesUtils::sbox[0x00], 0x63);
  EXPECT_EQ(AesUtils::sbox[0x53], 0xed);
  EXPECT_EQ(AesUtils::sbox[0xff], 0x16);
  // The inverse table is checked on the pair 0x00 and 0x63, which undoes the first forward lookup.
  EXPECT_EQ(AesUtils::sboxInv[0x63], 0x00);
  EXPECT_EQ(AesUtils::sbox[0x52], 0x00);
}

TEST(AesUtilsTest, BitOrders)
{
  // With true, bits are numbered from the least significant end, with false from the most
  // significant one. Bit 0 of 0x01 is therefore bit 7 in the other order.
  EXPECT_EQ(AesUtils::getBitAt(0x01, 0, true), 1);
  EXPECT_EQ(AesUtils::getBitAt(0x01, 7, false), 1);
  EXPECT_EQ(AesUtils::getBitAt(0x80, 0, false), 1);
  AesBlock b(16, 0);
  b[2] = 0x04;
  // In a block, the index splits into byte and bit: 18 / 8 is byte 2 and 18 % 8 is bit 2, whose
  // mask is 0x04.
  EXPECT_EQ(AesUtils::getBitAt(b, 18, true), 1);
  EXPECT_THROW(AesUtils::getBitAt(0x01, 8, true), assert_error);
  EXPECT_THROW(AesUtils::getBitAt(b, 128, true), assert_error);
  // Index 20 is valid for a 16-byte block, so it passes the assertion on the range. It then asks
  // for byte 2 of a 2-byte block and fails on the access instead.
  EXPECT_THROW(AesUtils::getBitAt(AesBlock(2), 20, true), std::out_of_range);
}

TEST(AesUtilsTest, KeyExpansionMatchesStandardExamples)
{
  struct Case
  {
    std::string key;
    // The number of round keys, one more than the cipher's rounds because of the initial key
    // addition: 11, 13 and 15 for 128, 192 and 256-bit keys.
    size_t rounds;
    std::string last;
  };
  const Case cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", 11, "d014f9a8c9ee2589e13f0cc8b6630ca6"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 13, "e98ba06f448c773c8ecc720401002202"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 15, "fe4890d1e6188d0b046df344706c631e"},
  };
  for (const auto& c : cases) {
    auto rk = AesUtils::expandPlain(hex(c.key));
    ASSERT_EQ(rk.size(), c.rounds);
    EXPECT_EQ(rk.back(), hex(c.last));
  }
  auto rk = AesUtils::expandPlain(hex(cases[0].key));
  EXPECT_EQ(rk[1], hex("a0fafe1788542cb123a339392a6c7605"));
  try {
    AesUtils::expandPlain(AesBlock(20));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "This plain key size is not supported. Plain key size: 20");
  }
  // Round constants are numbered from 1 to 10. They double in the AES field, so after 0x80 come
  // 0x1b and then 0x36.
  EXPECT_EQ(AesUtils::rcon(10), (std::vector<uint8_t>{0x36, 0, 0, 0}));
  EXPECT_THROW(AesUtils::rcon(0), assert_error);
  EXPECT_THROW(AesUtils::rcon(11), assert_error);
}

TEST(AesUtilsTest, OpenSslEncryptionMatchesKnownAnswers)
{
  // ECB with the standard's example key.
  auto ecb = AesUtils::encryptUnderPlainAes(hex("000102030405060708090a0b0c0d0e0f"),
                                            {hex("00112233445566778899aabbccddeeff")}, AES_ECB, {});
  ASSERT_EQ(ecb.first.size(), 1u);
  EXPECT_EQ(ecb.first[0], hex("69c4e0d86a7b0430d8cdb78070b4c55a"));

  // CTR: counter block as IV.
  auto ctr = AesUtils::encryptUnderPlainAes(hex("2b7e151628aed2a6abf7158809cf4f3c"),
                                            {hex("6bc1bee22e409f96e93d7e117393172a")}, AES_CTR,
                                            hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
  EXPECT_EQ(ctr.first[0], hex("874d6191b620e3261bef6864990db6ce"));

  // GCM with zero key, zero 96-bit IV and one zero block.
  AesBlock zero(16, 0);
  auto gcm = AesUtils::encryptUnderPlainAes(zero, {zero}, AES_GCM, AesUtils::getEmptyIv());
  EXPECT_EQ(gcm.first[0], hex("0388dace60b6a392f328c2b971b2fe78"));
  EXPECT_EQ(gcm.second, hex("ab6e47d42cec13bdf53a67b21257bddf"));

  // The tag is GHASH over the ciphertext and length block, masked by E(J0).
  AesBlock h = AesUtils::encryptUnderPlainAes(zero, {zero}, AES_ECB, {}).first[0];
  EXPECT_EQ(h, hex("66e94bd4ef8a2c3b884cfa59ca342b2e"));
  AesBlock s = AesUtils::gfMult(gcm.first[0], h);
  AesBlock len(16, 0);
  // The last block hashed holds two 64-bit lengths in bits. There is no additional data, so the
  // first is 0, and the 16 ciphertext bytes make the second 128 = 0x80.
  len[15] = 0x80;
  AesUtils::xorInplace(s, len);
  s = AesUtils::gfMult(s, h);
  // The IV block itself is encrypted to mask the tag; the data blocks use the counters after it.
  AesBlock ej0 = AesUtils::encryptUnderPlainAes(zero, {AesUtils::getEmptyIv()}, AES_ECB, {}).first[0];
  AesUtils::xorInplace(s, ej0);
  EXPECT_EQ(s, gcm.second);

  EXPECT_TRUE(AesUtils::encryptUnderPlainAes(zero, {}, AES_CTR, AesUtils::getEmptyIv()).first.empty());
  EXPECT_THROW(AesUtils::encryptUnderPlainAes(zero, {AesBlock(15)}, AES_ECB, {}), assert_error);
  EXPECT_THROW(AesUtils::encryptUnderPlainAes(AesBlock(20), {zero}, AES_ECB, {}), std::invalid_argument);
}

TEST(AesUtilsTest, GhashFieldAndTable)
{
  AesBlock one(16, 0);
  one[0] = 0x80; // the unit in GCM bit order
  AesBlock x = hex("66e94bd4ef8a2c3b884cfa59ca342b2e");
  AesBlock y = hex("0388dace60b6a392f328c2b971b2fe78");
  EXPECT_EQ(AesUtils::gfMult(x, one), x);
  EXPECT_EQ(AesUtils::gfMult(x, y), AesUtils::gfMult(y, x));
  auto table = AesUtils::generateHTable(x, 3);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0], x);
  // Entry i holds the power i + 1 of x, so the last of three entries is the cube.
  EXPECT_EQ(table[2], AesUtils::gfMult(AesUtils::gfMult(x, x), x));
  EXPECT_THROW(AesUtils::generateHTable(x, 0), std::out_of_range);
  EXPECT_THROW(AesUtils::gfMult(AesBlock(15), x), std::out_of_range);

  AesBlock bytes = {0x01, 0x03, 0x80};
  // Shifts the byte string right by one bit, carrying across bytes. The low bit of 0x01 becomes
  // the top bit of the second byte (0x01 to 0x81), and the low bit of 0x03 does the same for the
  // third (0x40 to 0xC0).
  AesUtils::shiftInplace(bytes);
  EXPECT_EQ(bytes, (AesBlock{0x00, 0x81, 0xC0}));
}

TEST(AesUtilsTest, CountersAndConversions)
{
  AesBlock iv = AesUtils::getEmptyIv();
  std::vector<AesBlock> ctrs;
  // With true, the two counters start one after the IV, whose counter is 1, and the IV itself is
  // appended as a third block. Code that reads the result must expect that extra entry at the end.
  AesUtils::generateCounters(ctrs, iv, 2, true);
  ASSERT_EQ(ctrs.size(), 3u);
  EXPECT_EQ(ctrs[0][15], 2);
  EXPECT_EQ(ctrs[1][15], 3);
  EXPECT_EQ(ctrs[2], iv);

  AesBlock ff(16, 0xFF);
  // With false, the counters start at the IV and nothing is appended. The vector still holds three
  // blocks from before, so a size of 2 shows that they are replaced. Incrementing wraps through
  // the full 128 bits.
  AesUtils::generateCounters(ctrs, ff, 2, false);
  ASSERT_EQ(ctrs.size(), 2u);
  EXPECT_EQ(ctrs[0], ff);
  EXPECT_EQ(ctrs[1], AesBlock(16, 0));

  AesBlock b = hex("000102030405060708090a0b0c0d0e0f");
  // The conversion is big-endian, so the bytes 01 00 give 256.
  EXPECT_EQ(AesUtils::bigIntToAesBlock(AesUtils::aesBlockToBigInt(b)), b);
  EXPECT_EQ(AesUtils::aesBlockToBigInt(AesBlock{0x01, 0x00}), 256);
}

TEST(AesUtilsTest, ValidationMessages)
{
  try {
    AesUtils::validateIv(AesBlock(12));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "The given IV is not of valid size. Given IV size= 12. Expected IV size= 16");
  }
  try {
    // The length is right here, so the check moves on to the last four bytes.
    AesUtils::validateIv(AesBlock(16, 0));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "The given IV is not valid. The 4 last bytes, which represent the counter, must equal 0x00000001");
  }
  EXPECT_NO_THROW(AesUtils::validateIv(AesUtils::getEmptyIv()));
  try {
    AesUtils::validateAesBlocks({});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "No AES blocks were given");
  }
  try {
    // The valid first block shows that the check goes past the front of the list.
    AesUtils::validateAesBlocks({AesBlock(16), AesBlock(15)});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "AES block of size 15 bytes was given. Expecting each block to have16 bytes");
  }
}

TEST(AesUtilsTest, PrintBlock)
{
  AesBlock b = hex("000102030405060708090a0b0c0d0e0f");
  std::ostringstream m;
  // Prints the AES state as a matrix filled by columns: byte i stands in row i % 4 and column i /
  // 4.
  AesUtils::printAesBlock(b, 3, m, true, false);
  EXPECT_EQ(m.str(), "3: \n00 04 08 0c \n01 05 09 0d \n02 06 0a 0e \n03 07 0b 0f \n");
  std::ostringstream flat;
  // Without the matrix layout and in binary, the bytes follow one another with the most
  // significant bit first.
  AesUtils::printAesBlock(AesBlock{0x0a, 0x81}, 0, flat, false, true);
  EXPECT_EQ(flat.str(), "0: 0000101010000001\n");
}
