#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assert.h"

#include "../TestUtils.h"

#include "ckks/scheme/KeyGenerator.h"
#include "ckks/scheme/Keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace ulvarix {
namespace {

using hetest::errorOf;

PublicFunctions noGaloisKeys()
{
  PublicFunctions pf;
  pf.rotate = NO_ROTATIONS;
  pf.conjugate = FALSE;
  return pf;
}

HeConfigRequirement smallInsecure(int depth = 3)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(512, depth, 40, 10);
  req.publicFunctions = noGaloisKeys();
  return req;
}

HeConfigRequirement req(int slots, int depth, int frac, int intBits, int security)
{
  HeConfigRequirement r;
  r.numSlots = slots;
  r.multiplicationDepth = depth;
  r.fractionalPartPrecision = frac;
  r.integerPartPrecision = intBits;
  r.securityLevel = security;
  r.publicFunctions = noGaloisKeys();
  return r;
}

TEST(SealCkksContextTest, MaxModulusBitsFollowTheSecurityStandard)
{
  SealCkksContext he;
  const int degrees[] = {1024, 2048, 4096, 8192, 16384, 32768};
  const int bits128[] = {27, 54, 109, 218, 438, 881};
  const int bits192[] = {19, 37, 75, 152, 305, 611};
  const int bits256[] = {14, 29, 58, 118, 237, 476};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(he.getMaxPolyModulusLength(128, degrees[i]), bits128[i]);
    EXPECT_EQ(he.getMaxPolyModulusLength(-7, degrees[i]), bits128[i]);
    EXPECT_EQ(he.getMaxPolyModulusLength(150, degrees[i]), bits192[i]);
    EXPECT_EQ(he.getMaxPolyModulusLength(256, degrees[i]), bits256[i]);
  }
  EXPECT_EQ(he.getMaxPolyModulusLength(128, 3000), 0);
  EXPECT_EQ(he.getMaxPolyModulusLength(0, 3000), 2147483647);
  EXPECT_EQ(errorOf([&] { he.getMaxPolyModulusLength(300, 1024); }), "Security level above 256 not supported");
}

TEST(SealCkksContextTest, Feasibility)
{
  SealCkksContext he;
  // 61 bits for one prime is too many, at any security level.
  EXPECT_FALSE(he.isConfigRequirementFeasible(req(512, 1, 40, 21, 0)));
  EXPECT_FALSE(he.isConfigRequirementFeasible(req(16384, 1, 40, 21, 128)));
  // 880 of 881 bits.
  EXPECT_TRUE(he.isConfigRequirementFeasible(req(16384, 19, 40, 20, 128)));
  EXPECT_FALSE(he.isConfigRequirementFeasible(req(16384, 20, 40, 20, 128)));
  EXPECT_EQ(he.getBestFeasibleMulDepth(req(16384, -1, 40, 20, 128)), 19);
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(req(16384, 19, -1, 20, 128)), 40);
  EXPECT_EQ(he.getBestFeasibleMulDepth(req(512, -1, 50, 10, 0)), 30);
  EXPECT_EQ(he.getBestFeasibleMulDepth(req(512, -1, 0, 10, 128)), -1);
  // Slot counts the engine builds no ring for are infeasible at every security level, none included.
  EXPECT_FALSE(he.isConfigRequirementFeasible(req(1000, 1, 20, 10, 128)));
  EXPECT_FALSE(he.isConfigRequirementFeasible(req(1000, 1, 20, 10, 0)));
  EXPECT_EQ(errorOf([&] { he.isConfigRequirementFeasible(req(2048, 1, 20, 10, 300)); }),
            "Security level above 256 not supported");
  // A bootstrappable chain must hold the bootstrapping's cost above the target chain index (1 by default).
  HeConfigRequirement boot = req(1024, 16, 40, 10, 0);
  boot.bootstrappable = true;
  EXPECT_FALSE(he.isConfigRequirementFeasible(boot));
  // The refusal says why, and what would bootstrap with these bits.
  const std::string refusal = errorOf([&] { SealCkksContext().init(boot); });
  EXPECT_EQ(refusal.rfind("Given configuration requirement is not feasible: bootstrapping does not fit in depth 16 at "
                          "1024 slots at 0-bit security; with 40 fractional and 10 integer bits at 0-bit security it "
                          "needs at least 512 slots and a depth of at least ",
                          0),
            0u)
      << refusal;
  // The context's own configuration takes the 20-term interpolant, which costs one chain index more than
  // the 14-term one.
  boot.multiplicationDepth = 17;
  EXPECT_FALSE(he.isConfigRequirementFeasible(boot));
  boot.bootstrapConfig = BootstrapConfig();
  EXPECT_TRUE(he.isConfigRequirementFeasible(boot));
  boot.bootstrapConfig->nT = 20;
  EXPECT_FALSE(he.isConfigRequirementFeasible(boot));
  boot.bootstrapConfig->nT = 14;
  boot.bootstrapConfig->bootstrapRange = 2;
  EXPECT_FALSE(he.isConfigRequirementFeasible(boot));
  // Full slots at 128-bit security: 1747 bits hold 31 levels with one special prime, but in a bootstrappable
  // chain the 17 levels a bootstrap consumes hold 60-bit primes, and it takes digits of several primes and
  // as many 60-bit special primes as the largest digit needs. At 52/8 bits: depth 24 in five digits of five
  // primes and five special primes (1744 bits); 25 do not fit.
  HeConfigRequirement full = req(32768, -1, 52, 8, 128);
  EXPECT_EQ(he.getBestFeasibleMulDepth(full), 31);
  full.bootstrappable = true;
  EXPECT_EQ(he.getBestFeasibleMulDepth(full), 24);
  full.multiplicationDepth = 24;
  EXPECT_TRUE(he.isConfigRequirementFeasible(full));
  SealCkksContext::KeySwitchShape shape = he.keySwitchShapeFor(full);
  EXPECT_EQ(shape.digitPrimes, 5);
  EXPECT_EQ(shape.specialPrimes, 5);
  EXPECT_EQ(shape.specialPrimeBits, 60);
  std::vector<int> bits = he.dataPrimeBitsFor(full);
  ASSERT_EQ(bits.size(), 25u);
  EXPECT_EQ(std::count(bits.begin(), bits.end(), 52), 7);
  EXPECT_TRUE(std::all_of(bits.begin() + 8, bits.end(), [](int b) { return b == 60; }));
  full.multiplicationDepth = 25;
  EXPECT_FALSE(he.isConfigRequirementFeasible(full));
  // At the default 40/20 bits, depth 26 (1740 bits in six digits) leaves 9 chain indexes after bootstrapping.
  HeConfigRequirement defaults = req(32768, -1, 40, 20, 128);
  defaults.bootstrappable = true;
  EXPECT_EQ(he.getBestFeasibleMulDepth(defaults), 26);
  defaults.multiplicationDepth = 26;
  EXPECT_EQ(he.getBootstrapChainIndexes(defaults).targetChainIndex, 9);
  EXPECT_THROW(he.isConfigRequirementFeasible(req(512, -1, 40, 10, 0)), std::exception);
}

// Primes of b bits must be 1 modulo twice the degree, so narrow ones run out as the slots grow: the feasibility
// queries count them as creation does, and every depth they report as feasible builds.
TEST(SealCkksContextTest, FeasibleDepthsAreTheOnesCreationBuilds)
{
  struct Case {
    int slots, frac, security, best;
  };
  // The modulus bound alone would allow depths 7, 17, 3, 30 and 6.
  for (const Case& c : {Case{4096, 20, 128, 5}, Case{8192, 22, 128, 5}, Case{2048, 16, 128, 1}, Case{1024, 20, 0, 19},
                        Case{4096, 22, 128, 6}}) {
    SCOPED_TRACE(::testing::Message() << c.slots << " slots, " << c.frac << " bits, security " << c.security);
    SealCkksContext probe;
    ASSERT_EQ(probe.getBestFeasibleMulDepth(req(c.slots, -1, c.frac, 10, c.security)), c.best);
    for (int depth = 0; depth <= c.best + 1; ++depth) {
      const HeConfigRequirement r = req(c.slots, depth, c.frac, 10, c.security);
      const bool feasible = depth <= c.best;
      EXPECT_EQ(probe.isConfigRequirementFeasible(r), feasible) << depth;
      SealCkksContext he;
      if (feasible) {
        he.init(r);
        EXPECT_EQ(he.getTopChainIndex(), depth);
      } else {
        EXPECT_THROW(he.init(r), std::exception) << depth;
      }
    }
    // The widest fractional precision at the best depth builds too.
    HeConfigRequirement widest = req(c.slots, c.best, -1, 10, c.security);
    widest.fractionalPartPrecision = probe.getBestFeasibleFractionalPartPrecision(widest);
    EXPECT_GE(widest.fractionalPartPrecision, c.frac);
    SealCkksContext he;
    he.init(widest);
    EXPECT_EQ(he.getTopChainIndex(), c.best);
  }
  SealCkksContext he;
  // Past the modulus bound the refusal names the largest depth that builds, not the one the bound allows.
  const std::string refusal = errorOf([&] { SealCkksContext().init(req(8192, 18, 22, 10, 128)); });
  EXPECT_NE(refusal.find("; the largest feasible depth there is 5"), std::string::npos) << refusal;
  // At depth 17 the bound leaves 22 bits, of which only 5 primes exist at 8192 slots, and narrower ones are
  // scarcer still: no precision fits.
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(req(8192, 17, -1, 10, 128)), 0);
  EXPECT_FALSE(he.isConfigRequirementFeasible(req(8192, 17, 22, 10, 128)));
  // No prime has one bit: a chain of 1-bit fractional primes is not feasible, however small its modulus.
  const HeConfigRequirement oneBit = req(1024, 5, 1, 15, 128);
  EXPECT_FALSE(he.isConfigRequirementFeasible(oneBit));
  EXPECT_NE(errorOf([&] { SealCkksContext().init(oneBit); }).find("needs 5 primes of 1 bits, and at 1024 slots only 0 exist"),
            std::string::npos);
}

TEST(SealCkksContextTest, SecurityLevelIsRounded)
{
  for (auto [requested, stored] : std::vector<std::pair<int, int>>{{100, 128}, {-3, 128}, {150, 192}, {0, 0}}) {
    SealCkksContext he;
    // 4096 slots, 30 + 4 x 20 + 30 bits: within every bound.
    he.init(req(4096, 2, 20, 10, requested));
    EXPECT_EQ(he.getSecurityLevel(), stored);
  }
  SealCkksContext he;
  EXPECT_EQ(errorOf([&] { he.init(req(4096, 2, 20, 10, 300)); }), "Security level above 256 not supported");
}

TEST(SealCkksContextTest, ParametersAndChainIndexes)
{
  SealCkksContext he;
  he.init(smallInsecure(3));
  EXPECT_EQ(he.slotCount(), 512);
  EXPECT_EQ(he.getTopChainIndex(), 3);
  EXPECT_EQ(he.getLibraryName(), "SEAL");
  EXPECT_EQ(he.getSchemeName(), "CKKS");
  auto chain = he.getModulusChain();
  ASSERT_EQ(chain->size(), 4u);
  // The first prime takes a bit for the sign that the special prime goes without.
  EXPECT_EQ(he.getBitCountAtChainIndex(0), 51);
  EXPECT_EQ(he.getBitCountAtChainIndex(1), 40);
  EXPECT_EQ(he.getBitCountAtChainIndex(4), 50);
  EXPECT_EQ(he.getTotalBitCountAtChainIndex(2), 131);
  EXPECT_EQ(he.getTotalBitCountAtChainIndex(-1), 0);
  for (uint64_t q : *chain)
    EXPECT_EQ(q % 2048, 1u);
  EXPECT_NE(he.getParmsId(4), he.getParmsId(3));
  EXPECT_EQ(he.getParmsId(-1), he.getParmsId(0));
  EXPECT_EQ(errorOf([&] { he.getParmsId(5); }), "illegal chain index count");
  EXPECT_EQ(errorOf([&] { he.init(smallInsecure()); }), "HE context has already been initialized");
  EXPECT_EQ(errorOf([&] { he.setUseAccurateScaling(false); }), "This context is already initialized");
  std::vector<double> maxValues = he.getMaxAllowedValues();
  ASSERT_EQ(maxValues.size(), 4u);
  // The default scale is about 2^40 and the first prime has 51 bits.
  EXPECT_EQ(maxValues[0], std::pow(2.0, 9) - 1);
  EXPECT_EQ(maxValues[3], std::pow(2.0, 129) - 1);
}

// Chain index 0 keeps its prime's bits less the scale's and two of headroom: a context with one integer bit gets
// 0 there (it holds no value within the headroom), never a negative bound; the index above is unaffected. The
// first prime has a bit for the sign, and one more where the scale there is 2^40 exactly (no accurate scaling).
TEST(SealCkksContextTest, MaxAllowedValuesAreNeverNegative)
{
  struct Case
  {
    int integerBits;
    bool accurateScaling;
    int firstPrimeBits;
  };
  for (const Case& t : std::vector<Case>{{1, true, 42}, {2, true, 43}, {2, false, 44}, {3, true, 44}, {5, true, 46}}) {
    SealCkksContext he;
    he.setUseAccurateScaling(t.accurateScaling);
    HeConfigRequirement req = HeConfigRequirement::insecure(512, 2, 40, t.integerBits);
    req.publicFunctions = noGaloisKeys();
    he.init(req);
    EXPECT_EQ(he.getBitCountAtChainIndex(0), t.firstPrimeBits) << t.integerBits;
    std::vector<double> bounds = he.getMaxAllowedValues();
    ASSERT_EQ(bounds.size(), 3u);
    EXPECT_EQ(bounds[0], std::max(0.0, std::pow(2.0, t.firstPrimeBits - 42) - 1)) << t.integerBits;
    EXPECT_EQ(bounds[1], std::pow(2.0, t.firstPrimeBits - 2) - 1) << t.integerBits;
  }
}

TEST(SealCkksContextTest, AccurateScalesTable)
{
  SealCkksContext he;
  he.init(smallInsecure(4));
  auto chain = he.getModulusChain();
  EXPECT_EQ(he.getDefaultScale(), he.getAccurateScale(4));
  EXPECT_NE(he.getDefaultScale(), std::pow(2.0, 40));
  for (int i = 4; i >= 1; --i)
    EXPECT_NEAR(he.getAccurateScale(i - 1) / (he.getAccurateScale(i) * he.getAccurateScale(i) / (*chain)[i]), 1.0,
                1e-14);
  EXPECT_NEAR(he.getAccurateScale(0) / he.getAccurateScale(4), 1.0, 1e-9);

  // Rounding must not build up down a deep chain: every level keeps close to the nominal 2^40.
  SealCkksContext deep;
  deep.init(smallInsecure(60));
  auto deepChain = deep.getModulusChain();
  for (int i = 60; i >= 1; --i) {
    EXPECT_NEAR(std::log2(deep.getAccurateScale(i)), 40, 0.01) << i;
    EXPECT_NEAR(deep.getAccurateScale(i - 1) /
                    (deep.getAccurateScale(i) * deep.getAccurateScale(i) / (*deepChain)[i]),
                1.0, 1e-14)
        << i;
  }
  EXPECT_THROW(he.getAccurateScale(5), assert_error);

  SealCkksContext nominal;
  nominal.setUseAccurateScaling(false);
  nominal.init(smallInsecure(2));
  EXPECT_EQ(nominal.getDefaultScale(), std::pow(2.0, 40));
  EXPECT_EQ(errorOf([&] { nominal.getAccurateScale(0); }), "Accurate scaling is not enabled");
  std::shared_ptr<HeContext> fresh = nominal.clone();
  EXPECT_FALSE(fresh->isInitialized());
  EXPECT_TRUE(std::dynamic_pointer_cast<SealCkksContext>(fresh)->getUseAccurateScaling());

  // Depth 0 has no rescale to balance: the scale stays that of the requested precision, and values survive.
  SealCkksContext flat;
  flat.init(smallInsecure(0));
  EXPECT_EQ(flat.getDefaultScale(), std::pow(2.0, 40));
  EXPECT_EQ(flat.getAccurateScale(0), std::pow(2.0, 40));
  Encoder enc(flat);
  CTile c(flat);
  std::vector<double> vals(flat.slotCount());
  for (size_t i = 0; i < vals.size(); ++i)
    vals[i] = 0.001 * static_cast<double>(i) - 0.25;
  enc.encodeEncrypt(c, vals);
  std::vector<double> back = enc.decryptDecodeDouble(c);
  for (size_t i = 0; i < vals.size(); ++i)
    EXPECT_NEAR(back[i], vals[i], 1e-6) << i;
}

TEST(SealCkksContextTest, Signature)
{
  EXPECT_EQ(SealCkksContext::signatureOf(16384, SealCkksContext::genPrimeBitSizes(40, 10, 20), 128),
            "context_SEAL_KEY_DEG16384_MID40_EXT21_D10_SEC");
  SealCkksContext he;
  he.init(smallInsecure(2));
  EXPECT_EQ(he.getSignature(), "context_SEAL_KEY_DEG1024_MID40_EXT11_D2_INSEC");
  std::ostringstream out;
  he.printSignature(out);
  EXPECT_NE(out.str().find("PolyDegree=1024\nSecurityLevel=0\nDefault scale=2^40\n"), std::string::npos);

  // Depth 0 and a negative level both agree with what init computes; at depth 0 the scale is 2^frac exactly, and
  // the first prime takes a second bit above it.
  SealCkksContext depth0;
  depth0.initAndSaveOrLoad(req(2048, 0, 30, 10, -5));
  EXPECT_EQ(depth0.getSignature(), "context_SEAL_KEY_DEG4096_MID40_EXT2_D0_SEC");
  SealCkksContext plain;
  plain.initAndSaveOrLoad(smallInsecure(2));
  EXPECT_EQ(plain.getSignature(), he.getSignature());
}

std::vector<uint64_t> galoisElements(const PublicFunctions& pf)
{
  HeConfigRequirement r = HeConfigRequirement::insecure(512, 1, 30, 10);
  r.publicFunctions = pf;
  SealCkksContext he;
  he.init(r);
  return he.getGalKeys().elements();
}

TEST(SealCkksContextTest, GaloisKeysFollowThePublicFunctions)
{
  const uint64_t m = 2048;
  auto elementOf = [&](int step) {
    uint64_t g = 1;
    for (int i = 0; i < ((step % 512) + 512) % 512; ++i)
      g = g * 5 % m;
    return g;
  };
  auto sorted = [](std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  PublicFunctions all;
  std::vector<uint64_t> defaults;
  for (int h = 1; h < 512; h *= 2) {
    defaults.push_back(elementOf(h));
    defaults.push_back(elementOf(-h));
  }
  std::sort(defaults.begin(), defaults.end());
  defaults.erase(std::unique(defaults.begin(), defaults.end()), defaults.end());
  std::vector<uint64_t> withConjugation = defaults;
  withConjugation.push_back(m - 1);
  EXPECT_EQ(sorted(galoisElements(all)), sorted(withConjugation));

  PublicFunctions noConjugation;
  noConjugation.conjugate = FALSE;
  EXPECT_EQ(sorted(galoisElements(noConjugation)), defaults);

  PublicFunctions custom;
  custom.rotate = CUSTOM_ROTATIONS;
  custom.rotationSteps = {3, -5};
  custom.conjugate = TRUE;
  EXPECT_EQ(sorted(galoisElements(custom)), sorted({elementOf(3), elementOf(-5), m - 1}));

  // The memory rule counts the keys these functions make.
  for (const PublicFunctions& pf : {all, noConjugation, custom}) {
    HeConfigRequirement r = HeConfigRequirement::insecure(512, 1, 30, 10);
    r.publicFunctions = pf;
    EXPECT_EQ(SealCkksContext::rotationKeyCount(r), static_cast<int>(galoisElements(pf).size()));
  }

  SealCkksContext none;
  none.init(smallInsecure(1));
  EXPECT_EQ(errorOf([&] { none.getGalKeys(); }), "This SealCkksContext doesn't have galois keys");
}

TEST(SealCkksContextTest, EveryKeyOfTheContextMustFitInMemory)
{
  // A depth at which one key takes about a quarter of this machine's memory: the relinearisation key alone fits,
  // the 19 keys of the default public functions do not. The rule is reckoned only; nothing that size is built.
  const long double memory = static_cast<long double>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
  // A key holds a part a data prime (depth + 1), each two polynomials of 1024 words over depth + 2 primes.
  const int depth = static_cast<int>(std::sqrt(memory / 4 / (2 * 1024 * 8)));
  HeConfigRequirement req = HeConfigRequirement::insecure(512, depth, 45, 10);
  SealCkksContext he;
  const std::string fault = he.keyMemoryFault(req);
  EXPECT_EQ(fault.rfind("depth " + std::to_string(depth) + " at 512 slots needs keys and tables of about ", 0), 0u)
      << fault;
  EXPECT_NE(fault.find(" GiB of memory: 19 key-switching keys of "), std::string::npos) << fault;
  EXPECT_TRUE(hetest::endsWith(fault, "; ask for a smaller depth or fewer slots, or fewer rotation keys (custom "
                                      "rotation steps, or none)"))
      << fault;
  EXPECT_FALSE(he.isConfigRequirementFeasible(req));
  EXPECT_EQ(errorOf([&] { he.init(req); }), "Given configuration requirement is not feasible: " + fault);
  req.publicFunctions.rotate = NO_ROTATIONS;
  req.publicFunctions.conjugate = FALSE;
  EXPECT_EQ(he.keyMemoryFault(req), "");
}

TEST(SealCkksContextTest, EstimatedMeasuresNameTheMissingFile)
{
  std::string dir = std::filesystem::temp_directory_path().string() + "/ulvarix_no_measures";
  const char* old = std::getenv("ULVARIX_RESOURCES_DIR");
  std::string saved = old ? old : "";
  setenv("ULVARIX_RESOURCES_DIR", dir.c_str(), 1);
  SealCkksContext he;
  std::string error = errorOf([&] { he.getEstimatedMeasures(); });
  if (old)
    setenv("ULVARIX_RESOURCES_DIR", saved.c_str(), 1);
  else
    unsetenv("ULVARIX_RESOURCES_DIR");
  EXPECT_EQ(error, "SEAL measures file not found at: " + dir + "/optimizer/seal.json");
}

TEST(SealCkksContextTest, ShippedMeasuresPriceEveryCountedOperation)
{
  std::map<std::string, long long> measures = SealCkksContext().getEstimatedMeasures();
  for (int slots = 512; slots <= 16384; slots *= 2) {
    for (int t = 0; t < RunStats::NUM_OPERATION_TYPES; ++t) {
      auto type = static_cast<RunStats::OperationType>(t);
      if (RunStats::isBootstrap(type))
        continue;
      EXPECT_GT(RunStats::getOperationTime(measures, type, 1, slots, DEVICE_CPU), 0)
          << RunStats::operationTypeStrs[t] << " " << slots;
    }
    EXPECT_GT(RunStats::getObjectSize(measures, RunStats::OBJ_CTILE, 0, slots), 0);
    EXPECT_GT(RunStats::getObjectSize(measures, RunStats::OBJ_PTILE, 4, slots), 0);
    EXPECT_GT(RunStats::getObjectSize(measures, RunStats::OBJ_CONTEXT, 4, slots),
              RunStats::getObjectSize(measures, RunStats::OBJ_ROTATION_KEY, 4, slots));
  }
}

// The optimiser prices an ordinary context only where the table has its size: the table must cover every
// depth a 128-bit context builds with some precision, up to its deepest chain index.
TEST(SealCkksContextTest, ShippedMeasuresSizeEveryContextThatBuilds)
{
  std::map<std::string, long long> measures = SealCkksContext().getEstimatedMeasures();
  const int deepestPriced = 30;
  for (int slots = 512; slots <= 32768; slots *= 2) {
    const int deepest = SealCkksContext().getDeepestFeasibleMulDepth(slots, 128, deepestPriced);
    for (int depth = 0; depth <= deepest; ++depth)
      for (auto type : {RunStats::OBJ_CONTEXT, RunStats::OBJ_ROTATION_KEY})
        EXPECT_EQ(measures.count(RunStats::getSizeKey(type, depth, slots)), 1u)
            << RunStats::getSizeKey(type, depth, slots) << ": a 128-bit context of depth " << depth << " builds";
  }
  // Narrow primes reach deeper than 30-bit ones: at 4096 slots 30-bit scales stop at depth 4.
  EXPECT_GE(SealCkksContext().getDeepestFeasibleMulDepth(4096, 128, deepestPriced), 7);
  EXPECT_EQ(SealCkksContext().getDeepestFeasibleMulDepth(512, 128, deepestPriced), -1);
}

TEST(SealCkksContextTest, UnsupportedSlotsAndBootstrapping)
{
  SealCkksContext he;
  EXPECT_EQ(he.getMinSupportedNumSlots(), 512);
  EXPECT_EQ(he.getMaxSupportedNumSlots(), 32768);
  EXPECT_EQ(errorOf([&] { he.setModulusChain(nullptr); }), "setModulusChain() not implemented");
  // Objects of an uninitialised context fail cleanly.
  EXPECT_EQ(errorOf([&] { he.getEvaluator(); }), "This context has not been initialized");
  EXPECT_EQ(errorOf([&] { he.getTopChainIndex(); }), "This context has not been initialized");
  he.init(smallInsecure(1));
  // One chain index cannot hold a bootstrapping, and the context was not made bootstrappable.
  EXPECT_THROW(he.createAbstractBootstrapEvaluator(BootstrapConfig()), std::runtime_error);
  EXPECT_THROW(he.getMinChainIndexForBootstrapping(), assert_error);
}

} // namespace
} // namespace ulvarix
