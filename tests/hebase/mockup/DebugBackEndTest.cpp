/*
 * Runs a DebugContext over two mockup contexts and checks that it answers as the first one while
 * carrying out ciphertext operations on both and comparing the results. A DebugCiphertext holds
 * one ciphertext per half and a log of operations; a difference above the threshold prints a
 * report and throws. The tests create differences by writing to the second half directly, past the
 * debug layer, so nothing is noticed until the next operation.
 */
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/DebugEncoder.h"
#include "hebase/mockup/DebugPlaintext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assert.h"

#include "../SimContexts.h"
#include "../TestUtils.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace ulvarix;
using ulvarix::hetest::errorOf;

namespace {

// Eight values for eight slots, all exactly representable in binary, so a decoded vector can be
// compared for equality.
const std::vector<double> X{1, 2, 3, 4, 0.5, -1, 0, 2};
const std::vector<double> Y{2, 0.5, -1, 1, 1, 1, 3, -2};

// A debug context over two mockup contexts; either half can be disturbed directly.
struct DebugFixture : ::testing::Test
{
  // Both halves are declared before he, because members are built in declaration order and the
  // debug context is constructed from them.
  std::shared_ptr<MockupContext> h1 = sim::mockup();
  std::shared_ptr<MockupContext> h2 = sim::mockup();
  DebugContext he{*h1, *h2, 1e-6, false};
  Encoder enc{he};

  CTile encrypt(const std::vector<double>& v)
  {
    CTile c(he);
    enc.encodeEncrypt(c, v);
    return c;
  }
  // Returns a reference into the tile; the cast throws std::bad_cast for a tile of another back
  // end.
  static DebugCiphertext& halves(CTile& c) { return dynamic_cast<DebugCiphertext&>(c.getImpl()); }
  // Adds a value to one slot of the second half only.
  void disturbSecond(CTile& c, int slot, double by)
  {
    std::vector<double> delta(h2->slotCount(), 0);
    delta[slot] = by;
    auto e2 = h2->getEncoder();
    auto p = h2->createAbstractPlain();
    // Encoded at the chain index of the second half, and given its scale on the next line, so that
    // both operands of the raw addition match.
    e2->encode(*p, delta, halves(c).getSecond()->getChainIndex());
    p->setScale(halves(c).getSecond()->getScale());
    halves(c).getSecond()->addPlainRaw(*p);
  }
};

} // namespace

TEST_F(DebugFixture, AnswersAsTheFirstContext)
{
  EXPECT_TRUE(he.isInitialized());
  EXPECT_TRUE(he.getTraits().isDebug);
  EXPECT_FALSE(h1->getTraits().isDebug);
  EXPECT_EQ(he.getLibraryName(), "DEBUG:Mockup:Mockup");
  EXPECT_EQ(he.getSchemeName(), "DEBUG:Mockup:Mockup");
  EXPECT_EQ(he.getSignature(), "DEBUG_" + h1->getSignature());
  EXPECT_EQ(he.slotCount(), h1->slotCount());
  EXPECT_EQ(he.getTopChainIndex(), h1->getTopChainIndex());
  // The setter must reach both halves, or later encodings would differ in scale between them.
  he.setDefaultScale(1024);
  EXPECT_EQ(h1->getDefaultScale(), 1024);
  EXPECT_EQ(h2->getDefaultScale(), 1024);
  EXPECT_EQ(he.getDefaultScale(), 1024);
  EXPECT_EQ(errorOf([&] { he.getMultiPartyUtils(); }), "This HeContext cannot provide MultiPartyUtils");
  EXPECT_EQ(errorOf([&] { he.clone(); }).empty(), false);
}

TEST(DebugContextTest, HalvesMustAgreeOnInitialisation)
{
  auto ready = sim::mockup();
  MockupContext fresh;
  try {
    // An initialised half cannot be paired with a fresh one, and the failed constructor must leave
    // the fresh one as it was.
    DebugContext he(*ready, fresh, 0, false);
    ADD_FAILURE() << "accepted";
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("DebugContext: Assertion failed: h1.isInitialized() == h2.isInitialized()"),
              std::string::npos);
  }
  EXPECT_FALSE(fresh.isInitialized());

  MockupContext a, b;
  // Two fresh halves agree, so the pairing is accepted, and init on the debug context then
  // initialises both.
  DebugContext he(a, b, 0, false);
  EXPECT_FALSE(he.isInitialized());
  he.init(sim::requirement());
  EXPECT_TRUE(he.isInitialized() && a.isInitialized() && b.isInitialized());
}

TEST_F(DebugFixture, AChainOfOperationsAgreesAndIsLogged)
{
  CTile a = encrypt(X);
  CTile b = encrypt(Y);
  PTile p(he);
  enc.encode(p, Y);
  a.add(b);
  a.multiply(b);
  a.multiplyPlain(p);
  a.rotate(-3);
  a.negate();
  a.multiplyScalar(2);
  a.addScalar(0.5);
  a.square();
  std::vector<double> expected(8);
  for (int i = 0; i < 8; ++i) {
    // After rotate(-3) slot i holds what was in slot i - 3, written (i + 5) % 8 to stay
    // non-negative. For i = 3, j is 0: (1 + 2) * 2 * 2 is 12, v is -23.5 and the result 552.25.
    int j = (i + 5) % 8;
    double v = -((X[j] + Y[j]) * Y[j] * Y[j]) * 2 + 0.5;
    expected[i] = v * v;
  }
  std::vector<double> got = enc.decryptDecodeDouble(a);
  for (int i = 0; i < 8; ++i)
    EXPECT_NEAR(got[i], expected[i], 1e-9) << i;
  const std::string& log = halves(a).getOperationLog();
  // Only the first entry and the run from rotate to addScalar are pinned; what the log holds
  // between them is left open.
  EXPECT_EQ(log.substr(0, log.find("rotate")).find("add\n"), 0u);
  EXPECT_NE(log.find("rotate -3\nnegate\nmultiplyScalar-int\naddScalar\n"), std::string::npos) << log;
  EXPECT_DOUBLE_EQ(halves(a).getMeanAbsoluteError(), 0);
  // A copy starts a log of its own.
  CTile copy(a);
  EXPECT_EQ(halves(copy).getOperationLog(), "");
  EXPECT_EQ(halves(a).getOperationLog(), log);
}

TEST_F(DebugFixture, ReportsTheFirstDivergingOperationWithTheLog)
{
  CTile a = encrypt(X);
  CTile b = encrypt(Y);
  a.add(b);
  a.multiplyScalar(2.5);
  // The change is reported by the rotation, which moves it from slot 3 to slot 1, the slot named
  // in the report.
  disturbSecond(a, 3, 0.25);
  // The details go to standard output, while the exception carries just a short text.
  testing::internal::CaptureStdout();
  EXPECT_EQ(errorOf([&] { a.rotate(2); }), "DebugCiphertext verification error");
  std::string report = testing::internal::GetCapturedStdout();
  EXPECT_NE(report.find("DebugCiphertext verification error:"), std::string::npos);
  EXPECT_NE(report.find("Operation log (beta):\nadd\nmultiplyScalar-double\nrotate 2\n\nSlot: 1\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("Difference: 0.25\nDifference threshold: 1e-06\n"), std::string::npos) << report;

  // The first half now differs from the second; copying it over makes them agree again.
  halves(a).copyFirstToSecond();
  EXPECT_DOUBLE_EQ(halves(a).getMeanAbsoluteError(), 0);
  // A negative threshold switches the check off: negate turns the halves into -v and -(v + 5)
  // without throwing, and the difference of 5 can still be read through diffDouble.
  he.setDiffThreshold(-1);
  disturbSecond(a, 0, 5);
  EXPECT_NO_THROW(a.negate());
  EXPECT_DOUBLE_EQ(DebugEncoder(he).diffDouble(halves(a))[0], 5);
}

TEST_F(DebugFixture, LogNamesOfScaleAndIdenticalHalvesAtZeroThreshold)
{
  // Identical halves pass at threshold 0, so a difference equal to the threshold is accepted.
  he.setDiffThreshold(0);
  CTile a = encrypt(X);
  a.getImpl().setScale(1099511627776.0);
  // The log tells the fractional factor 3.5 (double) from the integer factor 2 (int).
  a.getImpl().multiplyScalar(3.5);
  a.getImpl().multiplyScalar(2);
  a.getImpl().multiplyByChangingScale(2);
  EXPECT_EQ(halves(a).getOperationLog(), "set scale 1099511627776.000000\nmultiplyScalar-double\n"
                                         "multiplyScalar-int\nmultiplyByChangingScale\n");
}

TEST_F(DebugFixture, EncoderDecodesTheFirstHalfAndRefusesOtherBackEnds)
{
  PTile p(he);
  enc.encode(p, X);
  auto& dp = dynamic_cast<DebugPlaintext&>(p.getImpl());
  // Only the second half is overwritten, so getting X back shows that decoding reads the first
  // half and does not compare the two.
  h2->getEncoder()->encode(*dp.getSecond(), Y, -1);
  EXPECT_EQ(enc.decodeDouble(p), X);

  // Made on h1, one of the debug context's own halves, yet still refused, because its
  // implementation is not a DebugCiphertext.
  CTile foreign(*h1);
  CTile a = encrypt(X);
  EXPECT_THROW(a.getImpl().add(foreign.getImpl()), std::bad_cast);
  PTile foreignPlain(*h1);
  EXPECT_THROW(enc.getImpl().encrypt(a.getImpl(), foreignPlain.getImpl()), std::bad_cast);
}

TEST(DebugContextTest, SavedContextHoldsBothHalves)
{
  auto h1 = sim::mockup();
  // A requirement of its own gives this half top chain index 3, which must turn up in b, the
  // second context, after loading.
  auto h2 = sim::mockup(sim::requirement(8, 3));
  DebugContext he(*h1, *h2, 0.5, false);
  std::stringstream bytes;
  he.save(bytes);
  // Loading initialises the two contexts the debug context was built on, so they may start out
  // fresh.
  MockupContext a, b;
  DebugContext loaded(a, b, 0.5, false);
  loaded.load(bytes);
  EXPECT_TRUE(a.isInitialized() && b.isInitialized());
  EXPECT_EQ(a.getTopChainIndex(), h1->getTopChainIndex());
  EXPECT_EQ(b.getTopChainIndex(), 3);
  EXPECT_EQ(loaded.getContextId(), he.getContextId());
}

TEST_F(DebugFixture, PrintsBothHalvesAndTheirMeanErrors)
{
  CTile a = encrypt(X);
  // The added value is real, so the imaginary mean stays 0 and the complex mean equals the real
  // one.
  disturbSecond(a, 2, 0.8);
  std::ostringstream out;
  a.debugPrint("t", VERBOSITY_REGULAR, out);
  const std::string s = out.str();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(s.rfind("DebugCiphertext t:", 0), 0u) << s;
  EXPECT_NE(s.find("c1: t"), std::string::npos);
  EXPECT_NE(s.find("c2: t"), std::string::npos);
  // Only slot 2 differs, by 0.8 over 8 slots; the mockup has no scaled encoding, so no bit counts.
  EXPECT_NE(s.find("Mean abs error complex/real/imag        (t): 0.1/0.1/0\n"), std::string::npos) << s;
  EXPECT_EQ(s.find("Mean (used/good) bits"), std::string::npos);
}
