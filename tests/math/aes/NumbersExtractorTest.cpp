#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "AesTestContexts.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assert.h"
#include "math/aes/NumbersExtractor.h"

using namespace ulvarix;

namespace {

class NumbersExtractorTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = aestest::bootstrappable(4, 0, 12, true);

  // Bit tiles of little-endian byte strings, one string per slot.
  NumbersExtractor::Bits bits(const std::vector<std::vector<uint8_t>>& strings, int chainIndex = -1)
  {
    Encoder enc(*he);
    NumbersExtractor::Bits res;
    for (size_t b = 0; b < strings[0].size(); ++b)
      for (int j = 0; j < 8; ++j) {
        std::vector<int> v(he->slotCount(), 0);
        for (size_t k = 0; k < strings.size(); ++k)
          v[k] = (strings[k][b] >> j) & 1;
        auto t = std::make_shared<CTile>(*he);
        enc.encodeEncrypt(*t, v, chainIndex);
        res.push_back(t);
      }
    return res;
  }

  std::vector<double> values(const CTile& t) { return Encoder(*he).decryptDecodeDouble(t); }
};

} // namespace

TEST_F(NumbersExtractorTest, Integers)
{
  auto b = bits({{0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {0x80, 0, 0, 0x80, 0, 0, 0, 0}});
  auto u = NumbersExtractor::extract(b, NumberConfig::integer(SIZE_32_BIT, UNSIGNED));
  ASSERT_EQ(u.size(), 2u);
  EXPECT_DOUBLE_EQ(values(*u[0])[0], 1);
  EXPECT_DOUBLE_EQ(values(*u[1])[0], 4294967295.0);
  EXPECT_DOUBLE_EQ(values(*u[0])[1], 2147483776.0);

  auto s8 = NumbersExtractor::extract(bits({{0xFF, 0x80, 0x7F, 0x00}}), NumberConfig::integer(SIZE_8_BIT, SIGNED));
  ASSERT_EQ(s8.size(), 4u);
  EXPECT_DOUBLE_EQ(values(*s8[0])[0], -1);
  EXPECT_DOUBLE_EQ(values(*s8[1])[0], -128);
  EXPECT_DOUBLE_EQ(values(*s8[2])[0], 127);
  EXPECT_DOUBLE_EQ(values(*s8[3])[0], 0);

  auto fp = NumbersExtractor::extract(bits({{0x80, 0xFF}}), NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 8));
  EXPECT_DOUBLE_EQ(values(*fp[0])[0], -0.5);
  auto ufp = NumbersExtractor::extract(bits({{0x80, 0x01}}), NumberConfig::fixedPoint(SIZE_16_BIT, UNSIGNED, 8));
  EXPECT_DOUBLE_EQ(values(*ufp[0])[0], 1.5);

  auto bit = bits({{0x05}});
  auto single = NumbersExtractor::extract(bit, NumberConfig::bit());
  ASSERT_EQ(single.size(), 8u);
  EXPECT_EQ(single[2], bit[2]);

  EXPECT_THROW(NumbersExtractor::extract(NumbersExtractor::Bits(bit.begin(), bit.begin() + 4),
                                         NumberConfig::integer(SIZE_8_BIT, SIGNED)),
               assert_error);
}

TEST_F(NumbersExtractorTest, Floats)
{
  // binary16 little-endian: 1.0 = 0x3C00, -2.0 = 0xC000, 0, subnormal 0x0001.
  auto h = NumbersExtractor::extract(bits({{0x00, 0x3C, 0x00, 0xC0, 0x00, 0x00, 0x01, 0x00}}),
                                     NumberConfig::floatingPoint(SIZE_16_BIT));
  ASSERT_EQ(h.size(), 4u);
  EXPECT_DOUBLE_EQ(values(*h[0])[0], 1.0);
  EXPECT_DOUBLE_EQ(values(*h[1])[0], -2.0);
  EXPECT_DOUBLE_EQ(values(*h[2])[0], 0.0);
  EXPECT_DOUBLE_EQ(values(*h[3])[0], 0.0);

  // binary32: 1.0, 2^32, 2^64 (out of range, gives 0), -0.15625 = 0xBE200000.
  auto f = NumbersExtractor::extract(bits({{0, 0, 0x80, 0x3F, 0, 0, 0x80, 0x4F, 0, 0, 0x80, 0x5F, 0, 0, 0x20, 0xBE}}),
                                     NumberConfig::floatingPoint(SIZE_32_BIT));
  ASSERT_EQ(f.size(), 4u);
  EXPECT_DOUBLE_EQ(values(*f[0])[0], 1.0);
  EXPECT_DOUBLE_EQ(values(*f[1])[0], std::ldexp(1.0, 32));
  EXPECT_DOUBLE_EQ(values(*f[2])[0], 0.0);
  EXPECT_DOUBLE_EQ(values(*f[3])[0], -0.15625);
}

TEST_F(NumbersExtractorTest, BootstrapsOnlyWhenTooLow)
{
  const int m = he->getMinChainIndexForBootstrapping();
  auto low = bits({{0x03}}, m);
  NumbersExtractor::extract(low, NumberConfig::integer(SIZE_8_BIT, UNSIGNED));
  EXPECT_EQ(low[0]->getChainIndex(), he->getChainIndexAfterBootstrapping());
  // Cleaning the bits takes three chain indexes.
  auto enough = bits({{0x03}}, m + 3);
  auto n = NumbersExtractor::extract(enough, NumberConfig::integer(SIZE_8_BIT, UNSIGNED));
  EXPECT_EQ(enough[0]->getChainIndex(), m + 3);
  EXPECT_DOUBLE_EQ(values(*n[0])[0], 3);
}

// Bits leave AES and its bootstraps with noise; weighted by up to 2^31 unclean, they were off by about 2e4 on
// the real back end. With bits off by up to 3e-6 (bootstraps now leave about 1e-7), every integer size and a
// fixed-point number come back within 0.5, so rounding gives the exact value.
TEST(NumbersExtractorSealTest, NoisyBitsGiveExactNumbers)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 24, 40, 20);
  req.bootstrappable = true;
  SealCkksContext he;
  he.init(req);
  Encoder enc(he);
  const int slots = he.slotCount();
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> noise(-3e-6, 3e-6);
  struct Case
  {
    NumberConfig config;
    double scale;
  };
  for (const Case& c : {Case{NumberConfig::integer(SIZE_32_BIT, SIGNED), 1},
                        Case{NumberConfig::integer(SIZE_32_BIT, UNSIGNED), 1},
                        Case{NumberConfig::integer(SIZE_16_BIT, SIGNED), 1},
                        Case{NumberConfig::integer(SIZE_8_BIT, UNSIGNED), 1},
                        Case{NumberConfig::fixedPoint(SIZE_32_BIT, SIGNED, 8), 256}}) {
    const int n = c.config.getNumBits();
    std::vector<uint32_t> words(slots);
    for (auto& w : words)
      w = static_cast<uint32_t>(rng()) & static_cast<uint32_t>((uint64_t{1} << n) - 1);
    words[0] = static_cast<uint32_t>((uint64_t{1} << n) - 1);
    words[1] = static_cast<uint32_t>(uint64_t{1} << (n - 1));
    NumbersExtractor::Bits bits;
    for (int i = 0; i < n; ++i) {
      std::vector<double> v(slots);
      for (int k = 0; k < slots; ++k)
        v[k] = ((words[k] >> i) & 1) + noise(rng);
      auto t = std::make_shared<CTile>(he);
      enc.encodeEncrypt(*t, v, he.getChainIndexAfterBootstrapping());
      bits.push_back(t);
    }
    auto numbers = NumbersExtractor::extract(bits, c.config);
    ASSERT_EQ(numbers.size(), 1u);
    std::vector<double> got = enc.decryptDecodeDouble(*numbers[0]);
    double worst = 0;
    for (int k = 0; k < slots; ++k) {
      double expected = static_cast<double>(words[k]);
      if (c.config.isSigned() && n < 64 && (words[k] >> (n - 1)) != 0)
        expected -= std::ldexp(1.0, n);
      worst = std::max(worst, std::abs(got[k] * c.scale - expected));
    }
    EXPECT_LT(worst, 0.5) << n << " bits, signed " << c.config.isSigned();
  }
}
