// The debug back end pairing real encryption (first) with the mockup (second).
#include "hebase/AbstractEncoder.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/seal/SealCkksContext.h"

#include "../TestUtils.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace ulvarix;
using ulvarix::hetest::errorOf;

namespace {

constexpr int SLOTS = 512;

// Both halves are built from this one requirement. It has to be an insecure one, because the
// mockup context refuses a security level other than 0.
HeConfigRequirement requirement() { return HeConfigRequirement::insecure(SLOTS, 4, 40, 10); }

// Sines keep the values within [-1, 1], so products along the chain stay small. The seed changes
// the frequency, which makes the operands differ: slot 0 holds sin(0.37) for seed 0 and sin(0.74)
// for seed 1.
std::vector<double> inputs(int seed)
{
  std::vector<double> v(SLOTS);
  for (int i = 0; i < SLOTS; ++i)
    v[i] = std::sin(0.37 * (i + 1) * (seed + 1));
  return v;
}

struct RealPair : ::testing::Test
{
  // Key generation dominates: one pair of contexts for every test.
  static std::shared_ptr<HeContext> real()
  {
    static std::shared_ptr<HeContext> he = HeContext::create("SEAL_CKKS", requirement());
    return he;
  }
  static std::shared_ptr<HeContext> mockup()
  {
    static std::shared_ptr<HeContext> he = HeContext::create("Mockup_Mockup", requirement());
    return he;
  }
  // Declared before enc, which is built from it: members are initialised in declaration order.
  DebugContext he{*real(), *mockup(), 1e-3, false};
  Encoder enc{he};
};

} // namespace

TEST_F(RealPair, ReportsTheRealContext)
{
  EXPECT_EQ(he.getLibraryName(), "DEBUG:SEAL:Mockup");
  EXPECT_EQ(he.getSchemeName(), "DEBUG:CKKS:Mockup");
  EXPECT_EQ(he.getSignature(), "DEBUG_" + real()->getSignature());
  EXPECT_EQ(he.slotCount(), SLOTS);
  EXPECT_EQ(he.getTopChainIndex(), real()->getTopChainIndex());
  EXPECT_EQ(he.getSecurityLevel(), real()->getSecurityLevel());
}

TEST_F(RealPair, AgreesOnAChainAndNamesTheFirstDivergingOperation)
{
  CTile a(he), b(he);
  PTile p(he);
  enc.encodeEncrypt(a, inputs(0));
  enc.encodeEncrypt(b, inputs(1));
  enc.encode(p, inputs(2));
  a.add(b);
  a.multiply(b);
  a.rotate(5);
  a.multiplyPlain(p);
  a.negate();
  std::vector<double> got = enc.decryptDecodeDouble(a);
  for (int i = 0; i < SLOTS; ++i) {
    // Rotating by 5 brings slot i + 5 to slot i, wrapping at the end: slot 510 reads slot 3 of a
    // and b. The plaintext is multiplied in after the rotation, so it is indexed by i and not by
    // j.
    int j = (i + 5) % SLOTS;
    double expected = -((inputs(0)[j] + inputs(1)[j]) * inputs(1)[j]) * inputs(2)[i];
    ASSERT_NEAR(got[i], expected, 1e-3) << i;
  }
  auto& halves = dynamic_cast<DebugCiphertext&>(a.getImpl());
  EXPECT_LT(halves.getMeanAbsoluteError(), 1e-3);
  if (he.getTraits().getSupportsScaledEncoding()) {
    std::ostringstream out;
    a.debugPrint("chain", VERBOSITY_LOW, out);
    EXPECT_NE(out.str().find("Mean (used/good) bits complex/real/imag (chain): ("), std::string::npos) << out.str();
  }

  // Make the mockup half differ, then run one more operation.
  std::vector<double> bump(SLOTS, 0);
  // The shift goes straight to the mockup half, bypassing the pair. It is encoded at that half's
  // own chain index and given its scale, so that the raw addition finds matching operands.
  bump[7] = 0.5;
  auto e2 = mockup()->getEncoder();
  auto shift = mockup()->createAbstractPlain();
  e2->encode(*shift, bump, halves.getSecond()->getChainIndex());
  shift->setScale(halves.getSecond()->getScale());
  halves.getSecond()->addPlainRaw(*shift);
  testing::internal::CaptureStdout();
  // Adding 1.0 to both halves keeps them 0.5 apart in slot 7, so this operation is the one that
  // reports the gap.
  EXPECT_EQ(errorOf([&] { a.addScalar(1.0); }), "DebugCiphertext verification error");
  std::string report = testing::internal::GetCapturedStdout();
  const std::string& log = halves.getOperationLog();
  // The log goes from negate to addScalar, because the raw addition on one half left no entry.
  EXPECT_EQ(log.substr(log.size() - std::string("negate\naddScalar\n").size()), "negate\naddScalar\n");
  EXPECT_NE(report.find("Operation log (beta):\n" + log + "\nSlot: 7\n"), std::string::npos) << report;
}
