/*
 * Runs bootstrapping on contexts that simulate it, EmptyContext and MockupContext, and checks the
 * outcome through chain indexes, error texts, operation counts and, for the mockup, decrypted
 * values. The tests build a requirement, initialise a context with it, encrypt small tiles and
 * bootstrap them through the tile or the context's evaluator. Counts gather in the context's run
 * statistics, so tracking is started before the operations to be counted. Where the landing index
 * is checked it is 4, whatever index the tile started from.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/TestUtils.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/bootstrap/mockup/MockupBootstrapEvaluator.h"

using namespace ulvarix;
using hetest::errorOf;

namespace {

// The arguments 40 and 10 are the fractional and integer bits, so the declared range reaches 2^10
// = 1024, which lets a value of 300 through when no narrower bound is given.
HeConfigRequirement bootstrappable(bool hybrid = false)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(8, 10, 40, 10);
  req.bootstrappable = true;
  req.hybridDeviceUtilization = hybrid;
  // The simulation contexts take their chain indexes from the given configuration.
  req.bootstrapConfig = BootstrapConfig();
  return req;
}

// The context's own traits are copied, changed in one flag and put back before init, so support
// for bootstrapping two real tiles together is already declared when the context is set up.
// Without the flag the mockup refuses the pair call.
template <typename Context>
std::shared_ptr<Context> initialised(const HeConfigRequirement& req, bool bootstrapReal = false)
{
  auto he = std::make_shared<Context>();
  if (bootstrapReal) {
    HeTraits traits = he->getTraits();
    traits.supportsBootstrapReal = true;
    he->imitateTraits(traits);
  }
  he->init(req);
  return he;
}

} // namespace

TEST(SimulatedBootstrapEvaluatorTest, TrackingAdoptsTheContextTargetAndCounts)
{
  auto he = initialised<EmptyContext>(bootstrappable());
  TrackingBootstrapEvaluator eval(*he, BootstrapConfig());
  EXPECT_EQ(eval.getTargetChainIndex(), 4);

  BootstrapConfig mismatched;
  mismatched.targetChainIndex = 7;
  EXPECT_EQ(errorOf([&] { TrackingBootstrapEvaluator bad(*he, mismatched); }),
            "The given BootstrapConfig specifies a target chain index of 7, while the target chain index of the "
            "given HE context is 4");

  he->startOperationCountTrack();
  CTile c(*he);
  // Encrypted at chain index 0 with tracking already on, so the statistics span 0 to 4. The
  // bootstrap itself is counted at 4, the index it lands at, not at 0.
  Encoder(*he).encodeEncrypt(c, 1, 0);
  c.bootstrap();
  EXPECT_EQ(c.getChainIndex(), 4);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP, 4), 1);
  EXPECT_EQ(he->getRunStats()->getMinChainIndex(), 0);
  EXPECT_EQ(he->getRunStats()->getMaxChainIndex(), 4);
  EXPECT_EQ(errorOf([&] { he->getBootstrapEvaluator().bootstrapMockup(c); }), "bootstrapMockup not implemented");
}

TEST(SimulatedBootstrapEvaluatorTest, TwoTilesAtOnce)
{
  // Both tiles here are encrypted and valid, so the refusal comes from the context's traits and
  // not from the ciphertexts.
  auto without = initialised<MockupContext>(bootstrappable());
  CTile a(*without), b(*without);
  Encoder(*without).encodeEncrypt(a, 1, 1);
  Encoder(*without).encodeEncrypt(b, 2, 2);
  EXPECT_EQ(errorOf([&] { without->getBootstrapEvaluator().bootstrapReal(a, b); }),
            "HE scheme does not support bootstrap optimization for two ciphertexts at once");

  auto he = initialised<MockupContext>(bootstrappable(), true);
  he->startOperationCountTrack();
  CTile c(*he), d(*he), empty(*he);
  Encoder enc(*he);
  enc.encodeEncrypt(c, std::vector<double>{1, 2}, 1);
  enc.encodeEncrypt(d, std::vector<double>{3, 4}, 2);
  // The tiles start at different chain indexes, 1 and 2, and both land at 4. The pair is counted
  // as one BOOTSTRAP_REAL and adds nothing to BOOTSTRAP.
  he->getBootstrapEvaluator().bootstrapReal(c, d);
  EXPECT_EQ(c.getChainIndex(), 4);
  EXPECT_EQ(d.getChainIndex(), 4);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP_REAL), 1);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP), 0);
  enc.assertEquals(d, "values kept", std::vector<double>{3, 4});

  EXPECT_EQ(errorOf([&] { he->getBootstrapEvaluator().bootstrapReal(c, empty); }),
            "MockupBootstrapEvaluator::bootstrapReal - ciphertext is empty.");
  EXPECT_EQ(errorOf([&] { empty.bootstrap(); }), "MockupBootstrapEvaluator::bootstrap - ciphertext is empty.");
}

TEST(SimulatedBootstrapEvaluatorTest, HybridDevicesBootstrapOnTheGpu)
{
  auto he = initialised<MockupContext>(bootstrappable(true));
  he->startOperationCountTrack();
  CTile cpu(*he), gpu(*he);
  Encoder enc(*he);
  enc.encodeEncrypt(cpu, 1, 0);
  enc.encodeEncrypt(gpu, 1, 0);
  // Only this tile is moved. After bootstrapping, each tile still reports the device it had
  // before, though both runs are priced as GPU work: 2 x 10 = 20.
  gpu.toDevice(DEVICE_GPU, 0);
  cpu.bootstrap();
  gpu.bootstrap();
  EXPECT_EQ(cpu.getCurrentDevice().first, DEVICE_CPU);
  EXPECT_EQ(gpu.getCurrentDevice().first, DEVICE_GPU);
  // Both bootstraps were counted on the GPU: only GPU time is priced.
  RunStats::Measures gpuOnly = {{"time_gpu.bootstrap.8.4", 10}};
  EXPECT_EQ(he->getRunStats()->getOperationTotalCpuTime(gpuOnly, RunStats::BOOTSTRAP, 0), 20);
}

// The mockup sees the values the real back end checks with the secret key: a slot at or beyond the caller's
// bound (real or imaginary part) refuses the bootstrap, leaves both tiles and counts nothing; bounds at or above
// the declared integer bits, and -1, bootstrap as the declared range does.
TEST(SimulatedBootstrapEvaluatorTest, MockupRefusesValuesOutsideTheCallersBound)
{
  using Complex = std::complex<double>;
  auto he = initialised<MockupContext>(bootstrappable(), true);
  he->startOperationCountTrack();
  const BootstrapEvaluator& bs = he->getBootstrapEvaluator();
  Encoder enc(*he);
  const std::string refused = "Bootstrapping input outside the bound its caller gave: a slot is not within |x| < 2^";
  struct Case
  {
    const char* name;
    std::vector<Complex> values;
    int boundBits;
    std::string error; // empty: bootstraps
  };
  // With a bound of 1 bit each part of a slot must stay below 2 in size: -1.999 passes, -2 does
  // not, and 0.5 + 3i fails through its imaginary 3. The value 300 passes under -1 and 10, where
  // the limit is the declared 1024, but not under 8, since 2^8 = 256.
  for (const Case& t : std::vector<Case>{
           {"inside", {1.5, -1.999, Complex(0, 1.9)}, 1, ""},
           {"at the bound", {1, -2}, 1, refused + "1, the bound given"},
           {"imaginary part", {Complex(0.5, 3)}, 1, refused + "1, the bound given"},
           {"strictly inside (-1, 1)", {0.5, 1}, 0, refused + "0, the bound given"},
           {"declared range", {300}, -1, ""},
           {"bound at the integer bits", {300}, 10, ""},
           {"bound below the integer bits", {300}, 8, refused + "8, the bound given"}}) {
    SCOPED_TRACE(t.name);
    CTile c(*he), d(*he);
    enc.encodeEncrypt(c, t.values, 1);
    // The partner's 0.25 fits every bound in the table, even 2^0, so a refused pair can only be
    // due to the other tile.
    enc.encodeEncrypt(d, std::vector<double>{0.25}, 2);
    // The context is shared by the cases and its counts accumulate, so a refusal is compared with
    // the count just before it, not with zero.
    const int64_t before = he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP) +
                           he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP_REAL);
    // Alone, and as either tile of a pair.
    EXPECT_EQ(errorOf([&] { bs.bootstrapBounded(c, t.boundBits); }), t.error);
    if (!t.error.empty()) {
      // The offending tile is passed second, which shows that the check is not limited to the
      // first of the pair.
      EXPECT_EQ(errorOf([&] { bs.bootstrapRealBounded(d, c, t.boundBits); }), t.error);
      EXPECT_EQ(errorOf([&] { c.bootstrapBounded(t.boundBits); }), t.error);
      EXPECT_EQ(c.getChainIndex(), 1);
      EXPECT_EQ(d.getChainIndex(), 2);
      EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP) +
                    he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP_REAL),
                before);
    } else {
      EXPECT_EQ(c.getChainIndex(), 4);
      EXPECT_EQ(errorOf([&] { bs.bootstrapRealBounded(c, d, t.boundBits); }), "");
      EXPECT_EQ(d.getChainIndex(), 4);
    }
    enc.assertEquals(c, "values kept", t.values);
    enc.assertEquals(d, "partner kept", std::vector<double>{0.25});
  }
}

// The counting back ends count a bootstrap as one pass where the real back end would take one on the chain of
// their requirement: bits bounded by 2 on a 60-bit first prime (40/20), the whole declared range of 40/1, and
// neither where the first prime leaves no room (37/10). The bound reaches the pass rule through every entry
// point, real pairs included, and the tile lands at the target either way.
TEST(SimulatedBootstrapEvaluatorTest, OnePassBootstrapsCountedApart)
{
  struct Case
  {
    int fractionalBits;
    int integerBits;
    bool declaredInOnePass;
    bool bitsInOnePass;
  };
  using R = RunStats;
  for (const Case& t : std::vector<Case>{{40, 20, false, true}, {40, 1, true, true}, {37, 10, false, false}}) {
    const std::string name = std::to_string(t.fractionalBits) + "/" + std::to_string(t.integerBits);
    HeConfigRequirement req = bootstrappable();
    req.fractionalPartPrecision = t.fractionalBits;
    req.integerPartPrecision = t.integerBits;
    auto he = initialised<MockupContext>(req, true);
    he->startOperationCountTrack();
    Encoder enc(*he);
    CTile a(*he), b(*he);
    enc.encodeEncrypt(a, std::vector<double>{1, 0}, 1);
    enc.encodeEncrypt(b, std::vector<double>{0, 1}, 1);
    const BootstrapEvaluator& bs = he->getBootstrapEvaluator();
    // Five bootstraps follow: three of a single tile, two of them bounded by 2, and two of a pair,
    // one of them bounded. The slots hold 0 and 1, so the bound is met.
    bs.bootstrap(a);
    bs.bootstrapBounded(a, 1);
    a.bootstrapBounded(1);
    bs.bootstrapReal(a, b);
    bs.bootstrapRealBounded(a, b, 1);
    EXPECT_EQ(a.getChainIndex(), 4) << name;
    enc.assertEquals(b, "values kept", std::vector<double>{0, 1});
    const RunStats& stats = *he->getRunStats();
    const int declaredOne = t.declaredInOnePass ? 1 : 0;
    // Stands for the two bounded single bootstraps; half of it is the one bounded pair. One-pass
    // and ordinary counts are then 2 and 1 for singles, 1 and 1 for pairs at 40/20; 3 and 0, 2 and
    // 0 at 40/1; 0 and 3, 0 and 2 at 37/10.
    const int bitsOne = t.bitsInOnePass ? 2 : 0;
    EXPECT_EQ(stats.getOperationCount(R::BOOTSTRAP_ONE_PASS), declaredOne + bitsOne) << name;
    EXPECT_EQ(stats.getOperationCount(R::BOOTSTRAP), 3 - declaredOne - bitsOne) << name;
    EXPECT_EQ(stats.getOperationCount(R::BOOTSTRAP_REAL_ONE_PASS), declaredOne + bitsOne / 2) << name;
    EXPECT_EQ(stats.getOperationCount(R::BOOTSTRAP_REAL), 2 - declaredOne - bitsOne / 2) << name;
    EXPECT_EQ(bs.passCount(1), t.bitsInOnePass ? 1 : 2) << name;
    EXPECT_EQ(bs.passCount(), t.declaredInOnePass ? 1 : 2) << name;
  }
}
