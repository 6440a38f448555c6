/*
 * Checks how weighted shingles become min-hashes and how these are grouped into band hashes. Each
 * shingle is reduced to a sign-extended 32-bit value, the list yields one minimum per coefficient
 * pair, and each run of sizeBands minima is hashed into one band. Fixed values pin the results,
 * because two parties can compare bands only if both compute them identically.
 */
#include <sstream>
#include <gtest/gtest.h>
#include "er/Encryptor.h"
#include "er/ErTestUtils.h"
#include "er/MinHash.h"
#include "hebase/utils/Assert.h"

namespace ulvarix {
namespace er {
namespace {

TEST(MinHashTest, ShingleHashIsSignExtended)
{
  RecordLinkageConfig c = makeTestConfig();
  MinHash m(c);
  // The first four digest bytes of "abc" are ba7816bf; the top bit is set, so widening to 64 bits
  // gives ffffffffba7816bf. The two values below have a clear top bit and stay small.
  EXPECT_EQ(m.Sha256Hash32("abc"), 18446744072543016639ULL);
  EXPECT_EQ(m.Sha256Hash32("1_ab-_0_0"), 474225681ULL);
  EXPECT_EQ(m.Sha256Hash32("1_b-c_0_0_1"), 1077774256ULL);
}

TEST(MinHashTest, KnownMinHashes)
{
  RecordLinkageConfig c = makeTestConfig(1, 2);
  MinHash m(c);
  EXPECT_EQ(m.genMinHashes({"1_ab-_0_0", "1_b-c_0_0_1"}), (std::vector<uint64_t>{598101404ULL, 2291303723ULL}));
}

TEST(MinHashTest, EmptyListAndBandHashes)
{
  RecordLinkageConfig c = makeTestConfig(2, 3);
  MinHash m(c);
  const std::vector<uint64_t> empty = m.genMinHashes({});
  // Two bands of three hashes need six minima, and with no shingle each keeps the largest 32-bit
  // value.
  EXPECT_EQ(empty, std::vector<uint64_t>(6, 4294967295ULL));
  std::string bytes;
  // A band is hashed over its minima as 8-byte little-endian integers, here 24 bytes. The explicit
  // length 8 is needed because the literal contains zero bytes.
  for (int i = 0; i < 3; ++i)
    bytes += std::string("\xff\xff\xff\xff\0\0\0\0", 8);
  const Hash256 expected = Encryptor::sha256Bytes(bytes.data(), bytes.size());
  const std::vector<Hash256> bands = m.genBandHashes({});
  ASSERT_EQ(bands.size(), 2u);
  EXPECT_EQ(bands[0], expected);
  EXPECT_EQ(bands[1], expected);
}

TEST(MinHashTest, OrderAndDuplicatesDoNotMatterWeightsDo)
{
  RecordLinkageConfig c = makeTestConfig(8, 3);
  MinHash m(c);
  const std::vector<std::string> a = {"1_abc_0_0", "3_bcd_0_0", "2_cde_0_0", "5_def_0_0"};
  const std::vector<std::string> b = {"5_def_0_0", "2_cde_0_0", "1_abc_0_0", "3_bcd_0_0", "1_abc_0_0"};
  const std::vector<uint64_t> ma = m.genMinHashes(a);
  EXPECT_EQ(ma, m.genMinHashes(b));
  for (uint64_t v : ma)
    EXPECT_LE(v, 4294967295ULL);
  EXPECT_NE(m.Sha256Hash32("1_abc_0_0"), m.Sha256Hash32("2_abc_0_0"));
}

TEST(MinHashTest, AgreementEstimatesJaccard)
{
  RecordLinkageConfig c = makeTestConfig(100, 4);
  MinHash m(c);
  // 30 shared shingles and 10 of each side's own: Jaccard 30 / 50 = 0.6.
  std::vector<std::string> a, b;
  for (int i = 0; i < 30; ++i) {
    a.push_back("1_s" + std::to_string(i) + "_0_0");
    b.push_back(a.back());
  }
  for (int i = 0; i < 10; ++i) {
    a.push_back("1_a" + std::to_string(i) + "_0_0");
    b.push_back("1_b" + std::to_string(i) + "_0_0");
  }
  const std::vector<uint64_t> ma = m.genMinHashes(a), mb = m.genMinHashes(b);
  int agree = 0;
  // 100 bands of 4 give 400 positions, so about 240 should agree and 200 to 280 are accepted.
  for (size_t i = 0; i < ma.size(); ++i)
    agree += ma[i] == mb[i] ? 1 : 0;
  EXPECT_NEAR(agree / 400.0, 0.6, 0.1);
}

TEST(MinHashTest, BandsCoverConsecutiveMinHashes)
{
  RecordLinkageConfig c = makeTestConfig(2, 3);
  MinHash m(c);
  // Find two lists whose min-hashes differ in band 0 only.
  std::vector<std::string> base;
  for (int i = 0; i < 10; ++i)
    base.push_back("1_b" + std::to_string(i) + "_0_0");
  const std::vector<uint64_t> mb = m.genMinHashes(base);
  const std::vector<Hash256> hb = m.genBandHashes(base);
  bool tested = false;
  // Tries up to 200 extra shingles until one changes positions 0 to 2 but leaves 3 to 5 alone. The
  // flag keeps the test from passing when no such shingle is found.
  for (int i = 0; i < 200 && !tested; ++i) {
    std::vector<std::string> more = base;
    more.push_back("1_s" + std::to_string(i) + "_0_0");
    const std::vector<uint64_t> mm = m.genMinHashes(more);
    const bool band0Differs = !std::equal(mm.begin(), mm.begin() + 3, mb.begin());
    const bool band1Same = std::equal(mm.begin() + 3, mm.end(), mb.begin() + 3);
    if (band0Differs && band1Same) {
      const std::vector<Hash256> hm = m.genBandHashes(more);
      EXPECT_NE(hm[0], hb[0]);
      EXPECT_EQ(hm[1], hb[1]);
      tested = true;
    }
  }
  EXPECT_TRUE(tested);
}

TEST(MinHashTest, ShortCoefficientVectorsFailTheAssertion)
{
  // A loaded configuration whose band count outgrew its coefficients must not read past them.
  RecordLinkageConfig one = makeTestConfig(1, 1);
  std::stringstream bs;
  one.save(bs);
  // The tail is two ints of 4 bytes and two vectors of 4 + 8 bytes, so numBands starts 32 bytes
  // before the end. Its low byte comes first, and patching that turns 1 into 3.
  std::string raw = bs.str();
  // numBands sits before sizeBands and the two count-prefixed one-element vectors.
  raw[raw.size() - (4 + 8) - (4 + 8) - 4 - 4] = 3;
  std::istringstream in(raw);
  RecordLinkageConfig bad;
  bad.load(in);
  ASSERT_EQ(bad.getNumBands(), 3);
  // Three bands of one hash now need three coefficient pairs, while each vector still holds one.
  MinHash m(bad);
  EXPECT_THROW(m.genMinHashes({"1_a_0_0"}), assert_error);
}

TEST(MinHashTest, RefusesIncompleteConfig) { EXPECT_THROW(MinHash{RecordLinkageConfig{}}, std::runtime_error); }

} // namespace
} // namespace er
} // namespace ulvarix
