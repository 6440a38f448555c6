/*
 * Encodes values into plaintexts, decodes them back and compares, with error bounds that depend on
 * the scale, then checks that input the encoder can't hold is refused. The tests build their
 * encoders over one context made on first use; one test adds a wider context of its own. Encoding
 * takes a level id and a scale, and decoding needs nothing but the plaintext. The last prime given
 * to makeContext stays out of the data levels, so six primes give a top level of five.
 */
#include "SchemeTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace ckkstest;

namespace {

std::shared_ptr<const ckks::CkksContext> context() {
  static auto ctx = makeContext(4096, {60, 40, 40, 60, 60, 60});
  return ctx;
}

} // namespace

TEST(EncoderTest, RoundTripAtScale40) {
  ckks::Encoder enc(context());
  auto v = randomComplex(enc.slotCount(), 1);
  for (std::size_t c : {std::size_t{0}, std::size_t{2}, context()->topChainIndex()}) {
    ckks::Plaintext p;
    enc.encode(v, context()->level(c).parmsId, std::pow(2.0, 40), p);
    EXPECT_EQ(p.scale(), std::pow(2.0, 40));
    std::vector<Complex> out;
    enc.decode(p, out);
    // Rounding to an integer has deviation 1 / sqrt(12) per coefficient; a slot sums 4096 of them,
    // about 18.5 / 2^40 = 1.7e-11, so 1e-9 leaves ample room.
    EXPECT_LT(maxError(out, v), 1e-9) << "chain index " << c;
  }
}

TEST(EncoderTest, HugeScalesRoundExactlyIntoEveryPrime) {
  // value × scale far beyond 2^64: the centred CRT lift must still give the full double precision.
  ckks::Encoder enc(context());
  auto v = randomComplex(enc.slotCount(), 2);
  const auto& top = context()->topLevel(); // 60+40+40+60+60 = 260 bits
  for (double logScale : {70.0, 120.0, 200.0}) {
    ckks::Plaintext p;
    enc.encode(v, top.parmsId, std::pow(2.0, logScale), p);
    std::vector<Complex> out;
    enc.decode(p, out);
    EXPECT_LT(maxError(out, v), 1e-13) << logScale;
  }
  // A 900-bit level: the lift runs over all fifteen primes.
  auto wide = makeContext(4096, std::vector<int>(16, 60));
  ckks::Encoder wideEnc(wide);
  for (double logScale : {40.0, 500.0, 880.0}) {
    ckks::Plaintext p;
    wideEnc.encode(v, wide->topLevel().parmsId, std::pow(2.0, logScale), p);
    std::vector<Complex> out;
    wideEnc.decode(p, out);
    // At 2^40 the rounding to integers dominates; above, only double precision remains.
    EXPECT_LT(maxError(out, v), logScale < 50 ? 1e-9 : 1e-13) << logScale;
  }
  ckks::Plaintext p;
  // The constant scales to about -2^147, past any machine word, and a lift that is not centred
  // would decode it as a huge positive number.
  enc.encode(-0.123456789, top.parmsId, std::pow(2.0, 150), p);
  std::vector<double> out;
  enc.decode(p, out);
  for (double x : out) ASSERT_NEAR(x, -0.123456789, 1e-15);
}

TEST(EncoderTest, ScalarsZeroAndIntegers) {
  ckks::Encoder enc(context());
  auto id = context()->level(1).parmsId;
  ckks::Plaintext zero, three, threeInt;
  enc.encode(0.0, id, std::pow(2.0, 40), zero);
  EXPECT_TRUE(zero.isZero());
  // Level 1 holds two primes, and zero still gets a full row of 4096 words for each.
  EXPECT_EQ(zero.wordCount(), 2u * 4096u);
  enc.encode(3.0, id, std::pow(2.0, 40), three);
  // 3 · 2^40 is an exact integer on both paths, so the plaintexts must match word for word.
  enc.encode(std::int64_t{3}, id, std::pow(2.0, 40), threeInt);
  EXPECT_TRUE(three == threeInt);
  EXPECT_FALSE(three.isZero());
  std::vector<double> out;
  enc.decode(three, out);
  for (double x : out) ASSERT_NEAR(x, 3.0, 1e-9);
  // A full vector of zeros also gives all-zero words.
  ckks::Plaintext zeros;
  enc.encode(std::vector<double>(10, 0.0), id, std::pow(2.0, 40), zeros);
  EXPECT_TRUE(zeros.isZero());
}

TEST(EncoderTest, FewerValuesThanSlotsLeaveZeros) {
  ckks::Encoder enc(context());
  std::vector<double> v{0.5, -0.25, 0.125};
  ckks::Plaintext p;
  enc.encode(v, context()->topLevel().parmsId, std::pow(2.0, 40), p);
  std::vector<double> out;
  enc.decode(p, out);
  ASSERT_EQ(out.size(), enc.slotCount());
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], i < 3 ? v[i] : 0.0, 1e-9);
}

TEST(EncoderTest, Errors) {
  ckks::Encoder enc(context());
  auto id0 = context()->level(0).parmsId; // one 60-bit prime
  ckks::Plaintext p;
  auto expectMessage = [](auto f, const char* msg) {
    try {
      f();
      FAIL() << "expected " << msg;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), msg);
    }
  };
  expectMessage([&] { enc.encode(std::vector<double>(enc.slotCount() + 1, 0.0), id0, 1e6, p); },
                "values_size is too large");
  expectMessage([&] { enc.encode(std::vector<double>{1.0}, id0, std::pow(2.0, 60), p); }, "scale out of bounds");
  expectMessage([&] { enc.encode(std::vector<double>{1.0}, id0, -1.0, p); }, "scale out of bounds");
  // 2^55 passes the scale check on a 60-bit level, but 1e9 · 2^55 is about 2^85, far over the 2^58
  // bound.
  expectMessage([&] { enc.encode(std::vector<double>{1e9}, id0, std::pow(2.0, 55), p); },
                "encoded values are too large");
  expectMessage([&] { enc.encode(1e9, id0, std::pow(2.0, 55), p); }, "encoded values are too large");
  // NaN compares false with every bound, so a plain "larger than" test would let it through.
  expectMessage([&] { enc.encode(std::vector<double>{NAN}, id0, 2.0, p); }, "encoded values are too large");
  // The bound is 2^(bits of the level - 2), for constants and vectors alike.
  EXPECT_EQ(enc.coefficientBound(id0), 0x1.0p58);
  // The bound is exclusive: 2^57 at scale 1 fits, while 2^58 itself is refused.
  EXPECT_NO_THROW(enc.encode(0x1.0p57, id0, 1.0, p));
  expectMessage([&] { enc.encode(0x1.0p58, id0, 1.0, p); }, "encoded values are too large");
  expectMessage([&] { enc.encode(std::vector<double>(enc.slotCount(), 0x1.0p58), id0, 1.0, p); },
                "encoded values are too large");
  ckks::ParmsId bogus{1, 2, 3, 4};
  EXPECT_THROW(enc.encode(1.0, bogus, 2.0, p), std::invalid_argument);
  std::vector<double> sink;
  EXPECT_THROW(enc.decode(ckks::Plaintext(), sink), std::invalid_argument);
}
