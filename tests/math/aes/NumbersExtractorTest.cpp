#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>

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
  // A float32 takes 42 fractional bits.
  std::shared_ptr<MockupContext> he = aestest::bootstrappable(4, 0, 12, true, 42);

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

TEST(NumbersExtractorGapTest, FloatsNeedTheirLevelsBetweenBootstraps)
{
  // Nine levels between bootstraps are one too few for a float: refused, not extracted wrong.
  auto he = aestest::bootstrappable(4, 0, 9, true, 42);
  NumbersExtractor::Bits bits;
  for (int i = 0; i < 16; ++i) {
    bits.push_back(std::make_shared<CTile>(*he));
    Encoder(*he).encodeEncrypt(*bits.back(), std::vector<int>(he->slotCount(), 0), he->getChainIndexAfterBootstrapping());
  }
  const std::string fewLevels = "Extracting floating-point numbers takes 10 multiplication levels between "
                                "bootstraps, and this context leaves 9: choose a context of a larger "
                                "multiplication depth";
  try {
    NumbersExtractor::extract(bits, NumberConfig::floatingPoint(SIZE_16_BIT));
    FAIL() << "extracted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), fewLevels);
  }
  // The converter refuses before the AES work.
  try {
    NumbersExtractor::validateContext(*he, NumberConfig::floatingPoint(SIZE_32_BIT));
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), fewLevels);
  }
  EXPECT_NO_THROW(NumbersExtractor::validateContext(*he, NumberConfig::integer(SIZE_32_BIT, SIGNED)));
}

// Integers take the cleaning's three levels, fixed point one more to land its fraction: with fewer, the numbers
// would come out below the bootstrapping minimum, where only a decryption reads them.
TEST(NumbersExtractorGapTest, IntegersAndFixedPointNeedTheirLevelsBetweenBootstraps)
{
  struct Case
  {
    int gap;
    NumberConfig config;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {2, NumberConfig::integer(SIZE_8_BIT, UNSIGNED),
       "Extracting 8-bit unsigned integers takes 3 multiplication levels between bootstraps, and this context "
       "leaves 2: choose a context of a larger multiplication depth"},
      {3, NumberConfig::integer(SIZE_32_BIT, SIGNED), ""},
      {3, NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 8),
       "Extracting 16-bit signed fixed-point numbers of 8 fractional bits takes 4 multiplication levels between "
       "bootstraps, and this context leaves 3: choose a context of a larger multiplication depth"},
      {4, NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 8), ""},
      {1, NumberConfig::bit(), ""},
  };
  for (const auto& c : cases) {
    auto he = aestest::bootstrappable(4, 1, 1 + c.gap, true, 42);
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(NumbersExtractor::validateContext(*he, c.config)) << c.gap;
      continue;
    }
    try {
      NumbersExtractor::validateContext(*he, c.config);
      ADD_FAILURE() << "accepted at a gap of " << c.gap;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
  }
}

// Every layout needs the fractional bits of one table (NumberConfig::getFractionalPartBits, which the optimiser
// gives AES-input profiles): a float's exponent weights lift what its cleaned bits keep of their noise, and a
// fixed-point fraction of f bits needs the chain's error below its last place (an unsigned 32-bit number of 31
// fractional bits came back 1.26 half-units off at 40 bits). Such a context is refused up front, with the levels
// or without, and so is a direct extraction.
TEST(NumbersExtractorGapTest, LayoutsNeedTheirFractionalBits)
{
  // The cleaning also takes 12 bits more than the integer bits: 16-bit integers failed its bound at 26 fractional
  // and 17 integer bits, and came back exact at 29.
  EXPECT_EQ(NumberConfig::integer(SIZE_16_BIT, SIGNED).getFractionalPartBits(512, 10), 26);
  EXPECT_EQ(NumberConfig::integer(SIZE_16_BIT, SIGNED).getFractionalPartBits(512, 17), 29);
  EXPECT_EQ(NumberConfig::integer(SIZE_16_BIT, SIGNED).getFractionalPartBits(2048, 17), 32);
  struct Case
  {
    int fractionalBits;
    NumberConfig config;
    std::string layout; // empty where accepted
    int needed;
  };
  const std::string f32 = "32-bit floating-point numbers", u31 = "32-bit unsigned fixed-point numbers of 31 "
                                                                 "fractional bits";
  const Case cases[] = {
      {40, NumberConfig::floatingPoint(SIZE_32_BIT), f32, 42},
      {41, NumberConfig::floatingPoint(SIZE_32_BIT), f32, 42},
      {42, NumberConfig::floatingPoint(SIZE_32_BIT), "", 42},
      {28, NumberConfig::floatingPoint(SIZE_16_BIT), "16-bit floating-point numbers", 29},
      {29, NumberConfig::floatingPoint(SIZE_16_BIT), "", 29},
      {40, NumberConfig::fixedPoint(SIZE_32_BIT, UNSIGNED, 31), u31, 45},
      {44, NumberConfig::fixedPoint(SIZE_32_BIT, UNSIGNED, 31), u31, 45},
      {45, NumberConfig::fixedPoint(SIZE_32_BIT, UNSIGNED, 31), "", 45},
      {25, NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 8), "16-bit signed fixed-point numbers of 8 fractional bits",
       26},
      {28, NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 15),
       "16-bit signed fixed-point numbers of 15 fractional bits", 29},
      // The AES rounds' cleaning of the bits takes at least 26 (8-bit integers failed its bound at 22 and 24 bits).
      {25, NumberConfig::fixedPoint(SIZE_8_BIT, UNSIGNED, 8), "8-bit unsigned fixed-point numbers of 8 fractional bits",
       26},
      {26, NumberConfig::fixedPoint(SIZE_8_BIT, UNSIGNED, 8), "", 26},
      // Integers take the more of n/2 + 18 and n + 10 bits: a 32-bit one came back off by 8.6 units at 34 bits (on
      // SEAL_CKKS, 512 slots), 1.1 at 36 and 0.35 at 38; an unsigned one by 0.77 at 40.
      {41, NumberConfig::integer(SIZE_32_BIT, UNSIGNED), "32-bit unsigned integers", 42},
      {42, NumberConfig::integer(SIZE_32_BIT, SIGNED), "", 42},
      {25, NumberConfig::integer(SIZE_16_BIT, UNSIGNED), "16-bit unsigned integers", 26},
      {41, NumberConfig::fixedPoint(SIZE_32_BIT, SIGNED, 0), "32-bit signed fixed-point numbers of 0 fractional bits",
       42},
      {41, NumberConfig::fixedPoint(SIZE_32_BIT, UNSIGNED, 16),
       "32-bit unsigned fixed-point numbers of 16 fractional bits", 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fractionalBits) + " bits, " + c.layout);
    EXPECT_EQ(c.config.getFractionalPartBits(512, 10), c.needed); // these contexts' 10 integer bits
    auto he = aestest::bootstrappable(4, 0, 12, true, c.fractionalBits);
    if (c.layout.empty()) {
      EXPECT_NO_THROW(NumbersExtractor::validateContext(*he, c.config));
      continue;
    }
    const std::string message = "Extracting " + c.layout + " exactly takes " + std::to_string(c.needed) +
                                " fractional bits of precision, and this context has " +
                                std::to_string(c.fractionalBits) + ": choose a context of at least " +
                                std::to_string(c.needed) + " fractional bits";
    try {
      NumbersExtractor::validateContext(*he, c.config);
      FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    // Extracting directly is refused too, before any work on the bits.
    const int n = c.config.getNumBits();
    NumbersExtractor::Bits bits;
    for (int i = 0; i < n; ++i) {
      bits.push_back(std::make_shared<CTile>(*he));
      Encoder(*he).encodeEncrypt(*bits.back(), std::vector<int>(he->slotCount(), 0), 1);
    }
    try {
      NumbersExtractor::extract(bits, c.config);
      FAIL() << "extracted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_EQ(bits[0]->getChainIndex(), 1);
  }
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
  // The lowest bit of a number decides, not its first: a binary32 whose exponent bit lies at the minimum, the
  // others well above it, is refreshed whole. Judged by its first bit it was left as it was, to run out of levels
  // midway, where an automatic bootstrap would take a product of powers of two for a value of the declared range.
  auto mixed = bits({{0x00, 0x00, 0xC0, 0x3F}}, he->getChainIndexAfterBootstrapping());
  mixed[25]->setChainIndex(m);
  auto f = NumbersExtractor::extract(mixed, NumberConfig::floatingPoint(SIZE_32_BIT));
  for (const auto& b : mixed)
    EXPECT_EQ(b->getChainIndex(), he->getChainIndexAfterBootstrapping());
  EXPECT_DOUBLE_EQ(values(*f[0])[0], 1.5);
}

// A bootstrappable context of the real back end as the profile optimiser builds it for AES inputs: its default
// precisions raised to the integer and fractional bits the numbers need, automatic bootstrapping at the deepest
// feasible chain. 32-bit
// numbers need more integer bits than a first prime holds beside the fraction: they get the most that fit (their
// sums exceed the declared range, which the chain index of the result still holds).
std::unique_ptr<SealCkksContext> profileContext(const NumberConfig& config)
{
  auto he = std::make_unique<SealCkksContext>();
  HeConfigRequirement req;
  for (int bits = std::max(10, config.getIntegerPartBits());; --bits) {
    req = HeConfigRequirement::insecure(512, 100, std::max(36, config.getFractionalPartBits()), bits);
    req.bootstrappable = true;
    req.automaticBootstrapping = true;
    req.multiplicationDepth = -1;
    req.multiplicationDepth = he->getBestFeasibleMulDepth(req);
    if (req.multiplicationDepth >= 1 && he->isConfigRequirementFeasible(req))
      break;
  }
  req.bootstrapConfig = he->getBootstrapChainIndexes(req);
  he->init(req);
  return he;
}

// Bit tiles of the words' low n bits, off by up to the given noise, at the chain index a bootstrap leaves.
NumbersExtractor::Bits noisyBits(const HeContext& he, const std::vector<uint32_t>& words, int n, double amplitude,
                                 std::mt19937_64& rng)
{
  Encoder enc(he);
  std::uniform_real_distribution<double> noise(-amplitude, amplitude);
  NumbersExtractor::Bits bits;
  for (int i = 0; i < n; ++i) {
    std::vector<double> v(words.size());
    for (size_t k = 0; k < words.size(); ++k)
      v[k] = ((words[k] >> i) & 1) + noise(rng);
    auto t = std::make_shared<CTile>(he);
    enc.encodeEncrypt(*t, v, he.getChainIndexAfterBootstrapping());
    bits.push_back(t);
  }
  return bits;
}

double halfToDouble(uint32_t h)
{
  const int e = (h >> 10) & 31;
  const double frac = (h & 1023) / 1024.0;
  const double sign = (h >> 15) != 0 ? -1 : 1;
  // Zero and subnormal numbers give 0, as the extraction does.
  return e == 0 ? 0.0 : sign * (1 + frac) * std::ldexp(1.0, e - 15);
}

// Bits leave AES and its bootstraps with noise; weighted unclean (by up to 2^31, or 2^16 - 1 in a float's
// exponent), they were off by about 2e4 for integers and 7e-5 relative for floats on the real back end, and a
// fixed-point scaling by 2^-f rounded to fewer bits than a 32-bit number has. Every layout comes back exact to
// its own precision: integers and fixed point within half a unit of the last place, floating point within half
// a unit of its mantissa's last place, or of the chain's own precision (2^-(scale bits - 12)) for smaller values.
TEST(NumbersExtractorSealTest, NoisyBitsGiveExactNumbers)
{
  std::mt19937_64 rng(7);
  struct Case
  {
    NumberConfig config;
    // Largest magnitude of a random number, as a power of two, within the context's integer bits.
    int maxExponent;
  };
  const Case cases[] = {
      {NumberConfig::integer(SIZE_32_BIT, SIGNED), 0},         {NumberConfig::integer(SIZE_32_BIT, UNSIGNED), 0},
      {NumberConfig::integer(SIZE_16_BIT, SIGNED), 0},         {NumberConfig::integer(SIZE_8_BIT, UNSIGNED), 0},
      {NumberConfig::fixedPoint(SIZE_32_BIT, SIGNED, 8), 0},   {NumberConfig::fixedPoint(SIZE_32_BIT, SIGNED, 16), 0},
      {NumberConfig::fixedPoint(SIZE_32_BIT, UNSIGNED, 31), 0}, {NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 10), 0},
      {NumberConfig::floatingPoint(SIZE_32_BIT), 9},           {NumberConfig::floatingPoint(SIZE_16_BIT), 9},
  };
  for (const Case& c : cases) {
    auto he = profileContext(c.config);
    const int slots = he->slotCount();
    const int n = c.config.getNumBits();
    const bool isFloat = c.config.isFloatingPoint();
    std::vector<uint32_t> words(slots);
    std::vector<double> expected(slots);
    for (int k = 0; k < slots; ++k) {
      uint32_t w = static_cast<uint32_t>(rng()) & static_cast<uint32_t>((uint64_t{1} << n) - 1);
      if (isFloat) {
        // Exponents from 2^-12 to the bound, both signs, every mantissa.
        const int e = -12 + static_cast<int>(rng() % static_cast<uint64_t>(c.maxExponent + 13));
        if (n == 32)
          w = (w & 0x807FFFFFu) | (static_cast<uint32_t>(e + 127) << 23);
        else
          w = (w & 0x83FFu) | (static_cast<uint32_t>(e + 15) << 10);
      }
      words[k] = w;
    }
    if (isFloat) {
      // Zero, one, a subnormal number, the largest of the range, and -3160.016 (from the report).
      const float fromReport = -3160.016f;
      uint32_t reportBits;
      std::memcpy(&reportBits, &fromReport, 4);
      const std::vector<uint32_t> special =
          n == 32 ? std::vector<uint32_t>{0, 0x3F800000u, 0x00000001u, 0x447FFFFFu, reportBits, 0x80000000u}
                  : std::vector<uint32_t>{0, 0x3C00u, 0x0001u, 0x63FFu, 0xEA2Cu, 0x8000u};
      std::copy(special.begin(), special.end(), words.begin());
    } else {
      words[0] = static_cast<uint32_t>((uint64_t{1} << n) - 1);
      words[1] = static_cast<uint32_t>(uint64_t{1} << (n - 1));
      words[2] = 0;
    }
    for (int k = 0; k < slots; ++k) {
      const uint32_t w = words[k];
      if (isFloat && n == 32) {
        float f;
        std::memcpy(&f, &w, 4);
        expected[k] = std::fpclassify(f) == FP_SUBNORMAL ? 0.0 : f;
      } else if (isFloat) {
        expected[k] = halfToDouble(w);
      } else {
        double v = static_cast<double>(w);
        if (c.config.isSigned() && (w >> (n - 1)) != 0)
          v -= std::ldexp(1.0, n);
        expected[k] = std::ldexp(v, -static_cast<int>(c.config.getFixedPointFracBits()));
      }
    }
    // Bootstraps leave bits off by about 1e-7: integers take 30 times that, a float's exponent (whose weights
    // reach 2^32) 10 times.
    auto numbers = NumbersExtractor::extract(noisyBits(*he, words, n, isFloat ? 1e-6 : 3e-6, rng), c.config);
    ASSERT_EQ(numbers.size(), 1u);
    std::vector<double> got = Encoder(*he).decryptDecodeDouble(*numbers[0]);
    // Half a unit of the last place: of the fraction for integers and fixed point, of the mantissa (11 or 24
    // bits) for floating point, with the chain's precision as a floor.
    const double floor = std::ldexp(1.0, 12 - std::max(36, c.config.getFractionalPartBits()));
    double worst = 0;
    for (int k = 0; k < slots; ++k) {
      double allowed = std::ldexp(1.0, -static_cast<int>(c.config.getFixedPointFracBits()) - 1);
      if (isFloat) {
        const int mantissa = n == 32 ? 24 : 11;
        allowed = std::max(std::abs(expected[k]) * std::ldexp(1.0, -mantissa - 1), floor);
      }
      worst = std::max(worst, std::abs(got[k] - expected[k]) / allowed);
    }
    EXPECT_LT(worst, 1) << n << " bits, fixed point " << c.config.isFixedPoint() << " with "
                        << c.config.getFixedPointFracBits() << " fractional bits, floating point " << isFloat
                        << ": the largest error is " << worst << " of what the layout's precision allows";
  }
}
