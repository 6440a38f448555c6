/*
 * Checks how numbers travel through an Encoder on a simulated back end: encoded into a PTile,
 * encrypted into a CTile, then decrypted and decoded back. The tests pin down the chain index and
 * scale a tile receives, the conversions between value types, and the comparison and error
 * statistics helpers. The last test mixes the tiles of two contexts and expects a refusal each
 * time. Most tests use four slots, so padding and statistics can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "SimContexts.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "TestUtils.h"

using namespace ulvarix;
using ulvarix::hetest::errorOf;

TEST(EncoderTest, ChainIndexValidation)
{
  auto he = sim::mockup(sim::requirement(8, 10));
  Encoder enc(*he);
  PTile p(*he);
  struct Case
  {
    int given;
    int expected; // -100: refused
  };
  // -1 stands for the top of the chain, here 10, while 0 to 10 are taken as given. 11 and -2 lie
  // just outside the accepted range on either side.
  for (Case c : std::vector<Case>{{-1, 10}, {10, 10}, {0, 0}, {11, -100}, {-2, -100}}) {
    SCOPED_TRACE(c.given);
    if (c.expected == -100) {
      EXPECT_EQ(errorOf([&] { enc.encode(p, 1.0, c.given); }),
                "Illegal chain index value " + std::to_string(c.given) + " where max=10");
    } else {
      enc.encode(p, 1.0, c.given);
      EXPECT_EQ(p.getChainIndex(), c.expected);
    }
  }

  // Without explicit chain indexes the back end always receives -1.
  he->setSupportsChainIndices(false);
  // 57 is far above the maximum of 10, yet it is not refused: without chain index support the
  // argument is replaced by -1 before any range check can matter.
  EXPECT_EQ(enc.validateChainIndex(57), -1);
  enc.encode(p, std::vector<double>{1, 2}, 57);
  EXPECT_EQ(p.getChainIndex(), -1);
}

TEST(EncoderTest, EachEncoderHasItsOwnDefaultScale)
{
  auto he = std::make_shared<MockupContext>();
  // Set before init, so both encoders below start from 1024. The later change through first must
  // not reach the context or second.
  he->setDefaultScale(1024);
  he->init(sim::requirement());
  Encoder first(*he), second(*he);
  EXPECT_EQ(first.getDefaultScale(-1), 1024);
  first.setDefaultScale(8);
  PTile p1(*he), p2(*he);
  first.encode(p1, 1);
  second.encode(p2, 1);
  EXPECT_EQ(p1.getScale(), 8);
  EXPECT_EQ(p2.getScale(), 1024);
  EXPECT_FALSE(second.getDecryptAddedNoiseEnabled());
  // Switching off what is already off is accepted; only the attempt to switch it on throws here.
  second.setDecryptAddedNoiseEnabled(false);
  EXPECT_THROW(second.setDecryptAddedNoiseEnabled(true), std::runtime_error);
}

TEST(EncoderTest, EncodesEveryValueKind)
{
  auto he = sim::mockup(sim::requirement(4));
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, 7);
  // A single number fills all four slots, whereas a shorter vector, as below, is padded with
  // zeros.
  EXPECT_EQ(enc.decryptDecodeDouble(c), std::vector<double>(4, 7.0));
  enc.encodeEncrypt(c, std::vector<long>{1, 2});
  EXPECT_EQ(enc.decryptDecodeLong(c), (std::vector<long>{1, 2, 0, 0}));
  enc.encodeEncrypt(c, std::vector<double>{2.5, -2.5});
  // Decoding to int rounds to nearest with halves going away from zero: 2.5 becomes 3 and -2.5
  // becomes -3. Truncation would give 2 and -2.
  EXPECT_EQ(enc.decryptDecodeInt(c), (std::vector<int>{3, -3, 0, 0}));
  enc.encodeEncrypt(c, std::complex<double>(1, 2));
  c.multiplyImaginaryUnit();
  // (1 + 2i) * i = i - 2, hence (-2, 1). Slot 3 is read to show that the single complex value also
  // filled the last slot.
  EXPECT_EQ(enc.decryptDecodeComplex(c)[3], std::complex<double>(-2, 1));
  // Five values cannot fit in four slots; the encoder refuses them rather than dropping the last.
  EXPECT_THROW(enc.encodeEncrypt(c, std::vector<double>(5, 1.0)), assert_error);
}

TEST(EncoderTest, TilesOfEitherKind)
{
  auto he = sim::mockup(sim::requirement(4));
  Encoder enc(*he);
  PTile p(*he);
  enc.encode(p, std::vector<double>{1, 2, 3, 4}, 2);
  CTile c(*he);
  enc.encryptTile(c, p);
  // The ciphertext takes its chain index from the plaintext, which was encoded at 2 and not at the
  // top.
  EXPECT_EQ(c.getChainIndex(), 2);
  EXPECT_EQ(enc.decodeDouble(p), (std::vector<double>{1, 2, 3, 4}));

  CTile copy(*he);
  enc.encryptTile(copy, c);
  // Negating the source after the copy proves that the two tiles do not share a ciphertext: copy
  // must still decrypt to the positive values.
  c.negate();
  EXPECT_EQ(enc.decryptDecodeTileDouble(copy), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(enc.decryptDecodeTileDouble(p), (std::vector<double>{1, 2, 3, 4}));

  MTile m(*he);
  // An MTile is neither a CTile nor a PTile, so it reaches the assertion of the plaintext branch.
  // Only part of the message is matched, since the rest is not under test.
  EXPECT_NE(errorOf([&] { enc.encryptTile(c, m); }).find("typeid(src) == typeid(PTile)"), std::string::npos);
  EXPECT_NE(errorOf([&] { enc.decryptDecodeTileDouble(m); }).find("typeid(t) == typeid(PTile)"),
            std::string::npos);
}

TEST(EncoderTest, AssertEqualsReportsFirstFailingSlot)
{
  auto he = sim::mockup(sim::requirement(4));
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1, 2, 3, 4});
  // Returns the difference found, |2 - 2.5| = 0.5, which the tolerance of 1 allows. Slots 2 and 3
  // have no expected value and are not compared; against zero their 3 and 4 would exceed the
  // tolerance.
  EXPECT_NEAR(enc.assertEquals(c, "t", std::vector<double>{1, 2.5}, 1), 0.5, 1e-12);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(errorOf([&] { enc.assertEquals(c, "t", std::vector<int>{1, 3}); }), "Assert Equals Failed");
  std::string out = ::testing::internal::GetCapturedStdout();
  // Slot 0 agrees and slot 1 is off by one, so slot 1 must be the one reported. rfind with
  // position 0 tests for a prefix.
  EXPECT_EQ(out.rfind("Error in checking diff:\nt, at slot 1,", 0), 0u) << out;
  EXPECT_EQ(errorOf([&] { enc.assertEquals(c, "t", std::vector<double>(5, 0.0)); }),
            "Size of expected values vector is bigger than size of cipher");
}

TEST(EncoderTest, PrintErrorStats)
{
  auto he = sim::mockup(sim::requirement(4));
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1, 2, 0, 4});

  std::ostringstream csv;
  enc.printErrorStats(c, {1, 2, 0, 4}, csv, true);
  EXPECT_EQ(csv.str(), "0, 0, 0");

  // Slot 1 is off by 1 (50% of 2); slot 2 decrypts to exactly 0, so its
  // percentage is the difference times 100.
  std::ostringstream out;
  // The differences are 0, 1, 0.75 and 0, so the mean is 1.75 / 4 = 0.4375. The percentages 0, 50,
  // 75 and 0 average 31.25. The deviation also divides by the four slots: sqrt(1.5625 / 4 -
  // 0.4375^2) = 0.446339. The two maxima come from different slots, which is why each line prints
  // its own pair of values.
  enc.printErrorStats(c, {1, 3, 0.75, 4}, out);
  EXPECT_EQ(out.str(), "Max diff  : expected=3 actual=2 diff=1 diff%=50%\n"
                       "Max diff% : expected=0.75 actual=0 diff=0.75 diff%=75%\n"
                       "Mean diff : diff=0.4375 diff%= 31.25\n"
                       "STD diff  : diff=0.446339 diff%= 32.476\n");

  std::ostringstream ignored;
  // Unlike assertEquals, the statistics need a value for each slot, so three values for four slots
  // are refused.
  EXPECT_THROW(enc.printErrorStats(c, {1, 2, 0}, ignored), std::invalid_argument);
}

// Two contexts made from one requirement hold different keys: every call that would combine their objects is
// refused and changes nothing.
TEST(EncoderTest, RefusesTilesOfAnotherContext)
{
  auto he = sim::mockup(), other = sim::mockup();
  Encoder enc(*he), otherEnc(*other);
  const std::vector<double> values{1, 2};
  CTile mine(*he), theirs(*other);
  PTile myPlain(*he), theirPlain(*other);
  enc.encodeEncrypt(mine, values);
  enc.encode(myPlain, values);
  otherEnc.encodeEncrypt(theirs, values);
  otherEnc.encode(theirPlain, values);
  // The calls are stored as functions so that one loop can check them all; the name identifies the
  // failing one. Both the target and the source position are covered where a call has both.
  std::vector<std::pair<std::string, std::function<void()>>> calls{
      {"encode", [&] { enc.encode(theirPlain, 1.0); }},
      {"encodeEncrypt", [&] { enc.encodeEncrypt(theirs, values); }},
      {"encrypt into", [&] { enc.encrypt(theirs, myPlain); }},
      {"encrypt from", [&] { enc.encrypt(mine, theirPlain); }},
      {"decrypt into", [&] { enc.decrypt(theirPlain, mine); }},
      {"decrypt from", [&] { enc.decrypt(myPlain, theirs); }},
      {"decode", [&] { enc.decodeDouble(theirPlain); }},
      {"add", [&] { mine.add(theirs); }},
      {"multiplyPlain", [&] { mine.multiplyPlain(theirPlain); }},
      {"addProductRaw", [&] { mine.addProductRaw(theirs, myPlain); }},
      {"addProductRaw into an empty tile", [&] { CTile(*he).addProductRaw(theirs, theirPlain); }},
      {"plaintext product", [&] { myPlain.multiplyPlain(theirPlain); }},
  };
  for (const auto& call : calls)
    EXPECT_EQ(errorOf(call.second).rfind("The objects belong to two different contexts (context ids ", 0), 0u)
        << call.first;
  // The refused calls included writes into mine, theirs and theirPlain. Finding the old chain
  // index and values shows that the checks come before any change.
  EXPECT_EQ(mine.getChainIndex(), he->getTopChainIndex());
  EXPECT_EQ(enc.decryptDecodeDouble(mine)[1], 2);
  EXPECT_EQ(otherEnc.decryptDecodeDouble(theirs)[1], 2);
  EXPECT_EQ(otherEnc.decodeDouble(theirPlain)[1], 2);
}
