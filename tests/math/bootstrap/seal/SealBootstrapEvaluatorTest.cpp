#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include "BootstrapTestUtils.h"

using namespace ulvarix;
using namespace ulvarix::bootstrap_test;
using namespace std;

namespace {

const int SLOTS = 16;
const int TOP = 18;

// A clear-text context that reports the bootstrapping trait and carries a prime chain, so that the
// pipeline's stages run on it. Its scale is that of real encryption, which puts the coefficients where the
// sine approximation is accurate.
shared_ptr<MockupContext> mockupWithChain()
{
  auto he = make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(SLOTS, TOP, 40, 10));
  auto chain = make_shared<vector<uint64_t>>();
  // As with real parameters, the first prime is well above the scale.
  chain->push_back(1ULL << 50);
  for (int i = 1; i <= TOP; ++i)
    chain->push_back(1099511627791ULL + 2 * i);
  he->setModulusChain(chain);
  he->setDefaultScale(std::pow(2.0, 40));
  return he;
}

vector<double> inputs()
{
  vector<double> v(SLOTS);
  for (int i = 0; i < SLOTS; ++i)
    v[i] = 0.7 * sin(0.9 * i + 0.4);
  return v;
}

} // namespace

TEST(SealBootstrapEvaluatorTest, RealBackEndLacksTheTrait)
{
  auto he = context("SEAL_CKKS", 512, 17);
  try {
    SealBootstrapEvaluator eval(*he, BootstrapConfig());
    FAIL() << "constructed";
  } catch (const assert_error& e) {
    string what = e.what();
    EXPECT_NE(what.find("SealBootstrapEvaluator: Assertion failed: "
                        "getHeContext().getTraits().getSupportsCKKSBootstrapping()"),
              string::npos)
        << what;
  }
  EXPECT_THROW(he->createAbstractBootstrapEvaluator(BootstrapConfig()), assert_error);
}

TEST(SealBootstrapEvaluatorTest, ConstructionAdjustsTheConfiguration)
{
  auto he = mockupWithChain();
  BootstrapConfig config = inMemoryConfig(-1);
  SealBootstrapEvaluator derived(*he, config);
  EXPECT_EQ(derived.getConfig().targetChainIndex, TOP - 16);
  EXPECT_EQ(derived.getUtils().encodingChainIndex, TOP);

  config.supportComplexData = true;
  SealBootstrapEvaluator complexData(*he, config);
  EXPECT_FALSE(complexData.getConfig().coef2slotViaFFT);
  EXPECT_EQ(complexData.getUtils().bsCost, 15);
  EXPECT_EQ(complexData.getUtils().decodingChainIndex, complexData.getConfig().targetChainIndex + 2);
  // The facade accepts both FFT flags with complex data.
  BootstrapEvaluator facade(*he, config, make_shared<SealBootstrapEvaluator>(*he, config));

  BootstrapConfig ranged = inMemoryConfig(-1);
  ranged.bootstrapRange = 2;
  EXPECT_EQ(errorOf([&] { SealBootstrapEvaluator e(*he, ranged); }), "Seal supports only default BootstrapRange");
  BootstrapConfig tooHigh = inMemoryConfig(3);
  EXPECT_EQ(errorOf([&] { SealBootstrapEvaluator e(*he, tooHigh); }),
            "Can't bootstrap. Need chain with at least 19 primes, but max chain depth was set to 18");
}

TEST(SealBootstrapEvaluatorTest, StagesThreeToFiveKeepTheValues)
{
  auto he = mockupWithChain();
  Encoder enc(*he);
  vector<double> v = inputs();
  for (int variant = 0; variant < 3; ++variant) {
    BootstrapConfig config = inMemoryConfig(-1);
    config.useMockSinMod = variant == 1;
    config.useMockMod = variant == 2;
    SealBootstrapEvaluator eval(*he, config);
    CTile c(*he);
    enc.encodeEncrypt(c, v, TOP);
    eval.bootstrapMockup(c);
    EXPECT_EQ(c.getChainIndex(), eval.getConfig().targetChainIndex) << variant;
    auto out = enc.decryptDecodeDouble(c);
    for (int i = 0; i < SLOTS; ++i)
      EXPECT_NEAR(out[i], v[i], 1e-4) << "variant " << variant << " slot " << i;
  }
}

TEST(SealBootstrapEvaluatorTest, FullBootstrapNeedsModulusRaising)
{
  auto he = mockupWithChain();
  Encoder enc(*he);
  BootstrapConfig config = inMemoryConfig(-1);
  SealBootstrapEvaluator eval(*he, config);
  CTile c(*he);
  enc.encodeEncrypt(c, inputs(), 5);
  EXPECT_EQ(errorOf([&] { eval.bootstrap(c); }), "remod operation not implemented for this class of ciphertext");
  EXPECT_EQ(c.getChainIndex(), 0);
  CTile other = c;
  EXPECT_EQ(errorOf([&] { eval.bootstrapReal(c, other); }), "bootstrapReal not implemented");

  config.duplicateRealInput = true;
  SealBootstrapEvaluator duplicate(*he, config);
  CTile d(*he);
  enc.encodeEncrypt(d, inputs(), 5);
  duplicate.bootstrap(d);
  EXPECT_EQ(d.getChainIndex(), 5);
  auto out = enc.decryptDecodeDouble(d);
  EXPECT_EQ(out, enc.decryptDecodeDouble(d));
  EXPECT_NEAR(out[3], inputs()[3], 1e-12);
}

TEST(SealBootstrapEvaluatorTest, TraceFramesTheStages)
{
  auto he = mockupWithChain();
  Encoder enc(*he);
  BootstrapConfig config = inMemoryConfig(-1);
  config.verbosity = VERBOSITY_LOW;
  stringstream captured;
  streambuf* old = cout.rdbuf(captured.rdbuf());
  SealBootstrapEvaluator eval(*he, config);
  CTile c(*he);
  enc.encodeEncrypt(c, inputs(), TOP);
  eval.bootstrapMockup(c);
  cout.rdbuf(old);
  string text = captured.str();
  const string separator(53, '=');
  for (const string& line : {separator + "\n3. Coef2Slot\n", separator + "\n5. Slot2Coef\n", string("Mod 1st part\n"),
                             string("BS config: \nR=72\nnT=14\n")})
    EXPECT_NE(text.find(line), string::npos) << line;
  const SealBootstrapUtils& u = eval.getUtils();
  EXPECT_DOUBLE_EQ(getPrintOptions().factor, u.baseScale / (u.encodingFactor * 2 * M_PI * u.R));
  getPrintOptions().factor = 1.0;
}
