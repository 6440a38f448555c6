#include <gtest/gtest.h>

#include "hebase/TestUtils.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include "BootstrapTestUtils.h"
#include "ckks/scheme/KeyGenerator.h"
#include "ckks/scheme/Keys.h"
#include "ckks/serial/Serialization.h"
#include "ckks/word/Parallel.h"
#include "ckks/word/Primes.h"
#include "ckks/scheme/EncryptionParameters.h"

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

// A bootstrappable real context: 512 slots, by default 50-bit scales and a first prime 2^10 above the scale.
shared_ptr<HeContext> bootstrappable(int depth, const BootstrapConfig& config, int fractionalBits = 50,
                                     int integerBits = 10)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(512, depth, fractionalBits, integerBits);
  req.bootstrappable = true;
  req.bootstrapConfig = config;
  return HeContext::create("SEAL_CKKS", req);
}

double worstError(const vector<double>& a, const vector<double>& b)
{
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i)
    worst = max(worst, fabs(a[i] - b[i]));
  return worst;
}

// The client encrypts at chain index 1, the server (holding no secret key) bootstraps the saved tile, and
// the client decrypts the result at the chain index after bootstrapping.
void expectServerBootstrapsForClient(const HeContext& client, const HeContext& server)
{
  vector<double> v(512);
  for (int i = 0; i < 512; ++i)
    v[i] = cos(0.11 * i);
  Encoder clientEnc(client);
  CTile c(client);
  clientEnc.encodeEncrypt(c, v, 1);
  stringstream tile;
  c.save(tile);
  CTile onServer(server);
  onServer.load(tile);
  onServer.bootstrap();
  stringstream back;
  onServer.save(back);
  CTile result(client);
  result.load(back);
  EXPECT_EQ(result.getChainIndex(), client.getChainIndexAfterBootstrapping());
  EXPECT_LT(worstError(clientEnc.decryptDecodeDouble(result), v), 1e-2);
}

TEST(SealBootstrapEvaluatorTest, RealBackEndBootstraps)
{
  vector<complex<double>> v(512);
  for (int i = 0; i < 512; ++i)
    v[i] = complex<double>(sin(0.37 * i + 0.1), 0.6 * cos(0.23 * i));
  // The default interpolant, a longer one that costs one more chain index, complex data by the FFT
  // transforms and by matrices, and the default 40/20 bits, whose first prime lies 2^20 above the scale;
  // each must land exactly on its target. The 14-term interpolant limits precision to about 9 bits here,
  // the 20-term one to about 20.
  struct Case
  {
    int nT;
    bool complexData;
    bool viaFft;
    int fractionalBits;
    int integerBits;
    double tolerance;
  };
  for (const Case& t : vector<Case>{{14, false, true, 50, 10, 1e-2},
                                    {20, false, true, 50, 10, 1e-4},
                                    {20, true, true, 50, 10, 1e-4},
                                    {20, true, false, 50, 10, 1e-4},
                                    {20, false, true, 40, 20, 1e-4}}) {
    string name = "nT " + to_string(t.nT) + (t.complexData ? " complex" : " real") + (t.viaFft ? " FFT " : " matrix ") +
                  to_string(t.fractionalBits) + "/" + to_string(t.integerBits);
    BootstrapConfig config = inMemoryConfig(-1);
    config.nT = t.nT;
    config.supportComplexData = t.complexData;
    config.coef2slotViaFFT = config.slot2coefViaFFT = t.viaFft;
    auto he = bootstrappable(19, config, t.fractionalBits, t.integerBits);
    ASSERT_TRUE(he->getTraits().getSupportsCKKSBootstrapping());
    int target = he->getChainIndexAfterBootstrapping();
    EXPECT_EQ(target, 19 - SealBootstrapUtils::getExpectedBSCost(config, 512)) << name;
    Encoder enc(*he);
    CTile c(*he);
    vector<complex<double>> input = v;
    if (!t.complexData)
      for (auto& x : input)
        x = x.real();
    enc.encodeEncrypt(c, input, 1);
    c.bootstrap();
    EXPECT_EQ(c.getChainIndex(), target) << name;
    vector<complex<double>> output = enc.decryptDecodeComplex(c);
    double worst = 0;
    for (int i = 0; i < 512; ++i)
      worst = max(worst, abs(output[i] - input[i]));
    EXPECT_LT(worst, t.tolerance) << name;
    if (!t.complexData) {
      // Two real tiles in one call: one complex bootstrap where the input's lift absorbs a halving (40/20
      // bits), else one after the other.
      vector<double> x(512);
      for (int i = 0; i < 512; ++i)
        x[i] = v[i].real();
      CTile a(*he), b(*he);
      vector<double> w(x.rbegin(), x.rend());
      enc.encodeEncrypt(a, x, 1);
      enc.encodeEncrypt(b, w, 1);
      he->getBootstrapEvaluator().bootstrapReal(a, b);
      EXPECT_EQ(a.getChainIndex(), target);
      EXPECT_EQ(b.getChainIndex(), target);
      EXPECT_LT(worstError(enc.decryptDecodeDouble(a), x), t.tolerance);
      EXPECT_LT(worstError(enc.decryptDecodeDouble(b), w), t.tolerance);
    }
  }
}

// The transforms spread their groups and the engine its primes over threads: the sums are exact, so a
// threaded bootstrap gives the single-threaded ciphertext bit for bit. The threaded one runs first, on a
// fresh context, so that everything built on first use is built by several threads.
TEST(SealBootstrapEvaluatorTest, EngineThreadsGiveTheSameCiphertext)
{
  struct ThreadCount
  {
    int saved = ckks::Parallel::getThreadCount();
    ~ThreadCount() { ckks::Parallel::setThreadCount(saved); }
  } restore;
  vector<double> v(512);
  for (int i = 0; i < 512; ++i)
    v[i] = cos(0.23 * i);
  auto he = bootstrappable(19, inMemoryConfig(-1));
  Encoder enc(*he);
  CTile input(*he);
  enc.encodeEncrypt(input, v, 1);
  vector<string> saved;
  for (int threads : {3, 1}) {
    ckks::Parallel::setThreadCount(threads);
    CTile c = input;
    c.bootstrap();
    EXPECT_LT(worstError(enc.decryptDecodeDouble(c), v), 1e-2) << threads;
    stringstream out;
    c.save(out);
    saved.push_back(out.str());
  }
  EXPECT_TRUE(saved[0] == saved[1]);
}

// A server holding the saved context (no secret key) bootstraps with the saved encapsulation keys.
TEST(SealBootstrapEvaluatorTest, SavedContextBootstraps)
{
  auto client = bootstrappable(19, inMemoryConfig(-1));
  stringstream saved;
  client->save(saved);
  SealCkksContext server;
  server.load(saved);
  EXPECT_FALSE(server.hasSecretKey());
  EXPECT_TRUE(server.getBootstrappable());
  EXPECT_EQ(server.getEncapsulationHammingWeight(), 32);
  expectServerBootstrapsForClient(*client, server);
  // Without encapsulation keys or a secret key nothing can bound the raised multiple.
  stringstream plainSaved;
  context("SEAL_CKKS", 2048, 17)->save(plainSaved);
  SealCkksContext plainServer;
  plainServer.load(plainSaved);
  SealCkksCiphertext cipher(plainServer);
  EXPECT_EQ(errorOf([&] { cipher.remod(3); }), "Modulus raising needs a bootstrappable context");
}

// Bootstrappable contexts raise under a weight-32 sparse secret, so the reduction covers multiples of q0 up
// to 15 (R = 32) and interpolates cis(2 pi x) raised to the 16th power: 9 levels of the plan's 12 at nT 20,
// one of the other 3 spent on a third slot-to-coefficient factor and 2 taken off the raise. The plan itself
// (target, cost) is unchanged. Every case of the declared
// range, from the bootstrapping minimum and from chain index 0, comes back to the clear values.
TEST(SealBootstrapEvaluatorTest, SparseRaiseTakesTheNarrowReduction)
{
  BootstrapConfig config = inMemoryConfig(-1);
  config.nT = 20;
  auto he = bootstrappable(19, config, 40, 20);
  const auto& seal = dynamic_cast<const SealCkksContext&>(*he);
  EXPECT_EQ(seal.getEncapsulationHammingWeight(), 32);
  int target = he->getChainIndexAfterBootstrapping();
  EXPECT_EQ(target, 19 - SealBootstrapUtils::getExpectedBSCost(config, 512));
  SealBootstrapEvaluator eval(*he, he->getBootstrapConfig());
  const SealBootstrapUtils& utils = eval.getUtils();
  EXPECT_EQ(utils.R, 32);
  EXPECT_EQ(utils.cisPower, 16);
  EXPECT_EQ(utils.freedLevels, 3);
  EXPECT_EQ(utils.slot2coefFactors, 3);
  EXPECT_EQ(utils.decodingChainIndex, target + 3);
  EXPECT_EQ(utils.encodingChainIndex, target + utils.bsCost - 2);

  Encoder enc(*he);
  const double bound = 0.99 * (1 << 20);
  vector<double> uniform(512), oneSlot(512);
  for (int i = 0; i < 512; ++i)
    uniform[i] = sin(1.7 * i + 0.3);
  oneSlot = uniform;
  oneSlot[5] = -bound;
  int low = he->getMinChainIndexForBootstrapping();
  struct Case
  {
    string name;
    vector<double> values;
    int chainIndex;
    double tolerance;
  };
  for (const Case& t : vector<Case>{{"uniform", uniform, low, 1e-6},
                                    {"uniform at chain index 0", uniform, 0, 1e-6},
                                    {"zeros", vector<double>(512, 0), low, 1e-6},
                                    {"constant at the bound", vector<double>(512, bound), low, 1e-5},
                                    {"negative constant at the bound", vector<double>(512, -bound), low, 1e-5},
                                    {"one slot at the bound", oneSlot, low, 1e-5}}) {
    CTile c(*he);
    enc.encodeEncrypt(c, t.values, t.chainIndex);
    // Chain index 0 holds values below 2^(20 - 9) only, which the caller says.
    if (t.chainIndex == 0)
      eval.bootstrapBounded(c, 11);
    else
      eval.bootstrap(c);
    EXPECT_EQ(c.getChainIndex(), target) << t.name;
    EXPECT_LT(worstError(enc.decryptDecodeDouble(c), t.values), t.tolerance) << t.name;
  }
}

// Contexts saved before the sparse secret was narrowed carry encapsulation keys of weight 62, whose
// multiples of q0 need the wide reduction (R = 72) and the whole plan: such a context, loaded, still
// bootstraps. The file is made by putting weight-62 keys of the same secret in place of the saved ones.
TEST(SealBootstrapEvaluatorTest, ContextSavedWithDenserEncapsulationKeysBootstraps)
{
  auto client = bootstrappable(19, inMemoryConfig(-1));
  auto& seal = dynamic_cast<SealCkksContext&>(*client);
  stringstream seedStream;
  seal.saveSecretKey(seedStream, true);
  string seedBytes = seedStream.str();
  SealCkksContext::SeedArray seed{};
  // The seed words end the key file's checked content, before its four-byte checksum.
  ASSERT_GE(seedBytes.size(), sizeof seed + 4);
  memcpy(seed.data(), seedBytes.data() + seedBytes.size() - 4 - sizeof seed, sizeof seed);
  const ckks::CkksContext& engine = *seal.getSealContext();
  ckks::SecretKey secret = ckks::KeyGenerator::secretKeyFromSeed(engine, seed);
  ckks::KeyGenerator generator(seal.getSealContext(), secret);
  auto serialized = [&](size_t weight) {
    ckks::EncapsulationKeys keys;
    generator.createEncapsulationKeys(weight, keys);
    stringstream out;
    ckks::Serialization::save(keys, out, ckks::Compression::none);
    return out.str();
  };
  string current = serialized(32);
  string denser = serialized(62);
  ASSERT_EQ(current.size(), denser.size());
  stringstream saved;
  client->save(saved);
  string bytes = saved.str();
  // The saved keys' own randomness differs, not their header (format, kind, sizes).
  size_t at = bytes.find(current.substr(0, 24));
  ASSERT_NE(at, string::npos);
  ASSERT_EQ(bytes.find(current.substr(0, 24), at + 1), string::npos);
  bytes.replace(at, current.size(), denser);
  stringstream oldFile(hetest::resealed(bytes));
  SealCkksContext server;
  server.load(oldFile);
  EXPECT_EQ(server.getEncapsulationHammingWeight(), 62);
  SealBootstrapEvaluator eval(server, server.getBootstrapConfig());
  EXPECT_EQ(eval.getUtils().R, 72);
  EXPECT_EQ(eval.getUtils().freedLevels, 0);
  EXPECT_EQ(eval.getUtils().encodingChainIndex, server.getChainIndexAfterBootstrapping() + eval.getUtils().bsCost);

  expectServerBootstrapsForClient(*client, server);
}

// Under a dense secret the multiple of the first prime outgrows the reduction's range at this degree;
// with the secret key at hand the raising sees it and refuses instead of returning garbage.
TEST(SealBootstrapEvaluatorTest, RaisingDetectsAnOverflowingMultiple)
{
  auto he = context("SEAL_CKKS", 2048, 17);
  SealBootstrapEvaluator eval(*he, inMemoryConfig(-1));
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, vector<double>(2048, 0.5), 0);
  // Chain index 0 of this 40/10 chain holds values below 2^1.
  string error = errorOf([&] { eval.bootstrapBounded(c, 1); });
  EXPECT_NE(error.find("outside the range 35 the modular reduction covers"), string::npos) << error;
  EXPECT_EQ(c.getChainIndex(), 0);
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
  // Complex data keeps the FFT transforms, which cost what they cost real data.
  EXPECT_TRUE(complexData.getConfig().coef2slotViaFFT);
  EXPECT_TRUE(complexData.getConfig().slot2coefViaFFT);
  EXPECT_EQ(complexData.getUtils().bsCost, 16);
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
  // A failed bootstrap leaves the tile as it was.
  EXPECT_EQ(c.getChainIndex(), 5);
  CTile other = c;
  EXPECT_EQ(errorOf([&] { eval.bootstrapReal(c, other); }), "remod operation not implemented for this class of ciphertext");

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

// The library's own tiles of bits (|x| < 2) in a context that declares 20 integer bits: the declared range
// takes two passes under its 60-bit first prime, the bits one, alone and as a packed pair; a bound that
// still reaches q0 keeps two. With the secret key a value beyond the given bound raises and leaves the tile.
TEST(SealBootstrapEvaluatorTest, BoundedValuesTakeThePassesTheirBoundNeeds)
{
  BootstrapConfig config = inMemoryConfig(-1);
  config.nT = 20;
  auto he = bootstrappable(19, config, 40, 20);
  SealBootstrapEvaluator eval(*he, he->getBootstrapConfig());
  const BootstrapEvaluator& facade = he->getBootstrapEvaluator();
  EXPECT_EQ(facade.passCount(), 2);
  EXPECT_EQ(facade.passCount(1), 1);
  EXPECT_EQ(facade.passCount(0), 1);
  EXPECT_EQ(facade.passCount(10), 2);
  EXPECT_EQ(facade.passCount(30), 2);
  EXPECT_EQ(eval.passCount(1), 1);

  const int target = he->getChainIndexAfterBootstrapping();
  const int low = he->getMinChainIndexForBootstrapping();
  Encoder enc(*he);
  vector<double> bits(512), otherBits(512), large(512);
  for (int i = 0; i < 512; ++i) {
    bits[i] = (i * 7 + i / 3) % 2;
    otherBits[i] = (i * i + 1) % 3 == 0 ? 1 : 0;
    large[i] = 900 * sin(0.31 * i);
  }
  struct Case
  {
    string name;
    vector<double> values;
    int boundBits;
    int chainIndex;
    long long passes;
  };
  for (const Case& t : vector<Case>{{"bits", bits, 1, low, 1},
                                    {"bits at chain index 0", bits, 1, 0, 1},
                                    {"bits as the declared range", bits, -1, low, 2},
                                    {"values within 2^10", large, 10, low, 2}}) {
    CTile c(*he);
    enc.encodeEncrypt(c, t.values, t.chainIndex);
    long long before = eval.getPassesRun();
    if (t.boundBits >= 0)
      eval.bootstrapBounded(c, t.boundBits);
    else
      eval.bootstrap(c);
    EXPECT_EQ(eval.getPassesRun() - before, t.passes) << t.name;
    EXPECT_EQ(c.getChainIndex(), target) << t.name;
    EXPECT_LT(worstError(enc.decryptDecodeDouble(c), t.values), 1e-5) << t.name;
  }

  CTile a(*he), b(*he);
  enc.encodeEncrypt(a, bits, low);
  enc.encodeEncrypt(b, otherBits, low);
  long long before = eval.getPassesRun();
  eval.bootstrapRealBounded(a, b, 1);
  EXPECT_EQ(eval.getPassesRun() - before, 1);
  EXPECT_EQ(a.getChainIndex(), target);
  EXPECT_EQ(b.getChainIndex(), target);
  EXPECT_LT(worstError(enc.decryptDecodeDouble(a), bits), 1e-5);
  EXPECT_LT(worstError(enc.decryptDecodeDouble(b), otherBits), 1e-5);
  // Through the tile, as the library's callers reach it.
  CTile viaTile(*he);
  enc.encodeEncrypt(viaTile, otherBits, low);
  viaTile.bootstrapBounded(1);
  EXPECT_LT(worstError(enc.decryptDecodeDouble(viaTile), otherBits), 1e-5);

  vector<double> beyond = bits;
  beyond[17] = 2.5;
  CTile out(*he), partner(*he);
  enc.encodeEncrypt(out, beyond, low);
  enc.encodeEncrypt(partner, bits, low);
  const string expected = "Bootstrapping input outside the bound its caller gave: a slot is not within |x| < 2^1, the bound given";
  EXPECT_EQ(errorOf([&] { eval.bootstrapBounded(out, 1); }).rfind(expected, 0), 0u);
  EXPECT_EQ(errorOf([&] { eval.bootstrapRealBounded(partner, out, 1); }).rfind(expected, 0), 0u);
  EXPECT_EQ(out.getChainIndex(), low);
  EXPECT_EQ(partner.getChainIndex(), low);
  EXPECT_LT(worstError(enc.decryptDecodeDouble(partner), bits), 1e-6);
}

// Bootstrappable chains with fewer than 10 integer bits take a first prime 2^12 above the declared bound where
// that fits in 60 bits, and stay within the security table at every slot count; other splits, and chains that
// are not bootstrappable, keep fractional plus integer bits and a bit for the sign.
TEST(SealBootstrapEvaluatorTest, FirstPrimeLeavesTheReductionItsHeadroom)
{
  struct Case
  {
    int fractionalBits;
    int integerBits;
    bool bootstrappable;
    int firstPrimeBits;
  };
  SealCkksContext probe;
  for (const Case& t : vector<Case>{{40, 8, true, 60},
                                    {37, 9, true, 58},
                                    {37, 10, true, 48},
                                    {45, 3, true, 60},
                                    {40, 1, true, 53},
                                    {40, 20, true, 61},
                                    {30, 20, true, 51},
                                    {50, 10, true, 61},
                                    {40, 8, false, 49}}) {
    string name = to_string(t.fractionalBits) + "/" + to_string(t.integerBits) + (t.bootstrappable ? "" : " plain");
    int slotCounts = 0;
    for (int slots = 512; slots <= 32768; slots *= 2) {
      HeConfigRequirement req = HeConfigRequirement::insecure(slots, 20, t.fractionalBits, t.integerBits);
      req.securityLevel = 128;
      req.bootstrappable = t.bootstrappable;
      // The deepest chain the table allows (bootstrapping fits at 128 bits from 32768 slots only).
      req.multiplicationDepth = probe.getBestFeasibleMulDepth(req);
      if (req.multiplicationDepth < 1 || !probe.isConfigRequirementFeasible(req))
        continue;
      ++slotCounts;
      vector<int> bits = probe.dataPrimeBitsFor(req);
      EXPECT_EQ(bits[0], t.firstPrimeBits) << name << " " << slots;
      if (!t.bootstrappable)
        continue;
      ckks::EncryptionParameters params = SealCkksContext::genParams(2 * slots, bits, probe.keySwitchShapeFor(req));
      int total = 0;
      for (uint64_t q : params.primes())
        total += ckks::EncryptionParameters::bitCount(q);
      EXPECT_LE(total, probe.getMaxPolyModulusLength(128, 2 * slots)) << name << " " << slots;
    }
    EXPECT_GE(slotCounts, 1) << name;
  }
}

// Whether the declared range bootstraps in one pass follows from the chain: one pass where the first prime
// leaves the bound 2^12 of headroom and values near 1 nearly the full lift (up to 1 integer bit at 40
// fractional bits), two otherwise, the coarse one unscaled where the first prime already holds the bound.
// A chain saved before the first prime grew (q0 of fractional plus integer bits) keeps two passes scaled
// down by 2^12. Every case of the declared range comes back to the clear values; beyond it the key refuses.
TEST(SealBootstrapEvaluatorTest, DeclaredRangeTakesThePassesItsChainAllows)
{
  BootstrapConfig config = inMemoryConfig(-1);
  config.nT = 20;
  struct Case
  {
    int integerBits;
    int passes;
    // A packed pair takes the passes of a tile, except where the lift has not two bits to spare for the packed
    // sum of twice the tiles' real parts and chain index 0 no level to halve it: then its tiles go one by one.
    int pairPassesFrom0;
    double tolerance;
  };
  for (const Case& t : vector<Case>{{8, 2, 4, 1e-6}, {1, 1, 2, 1e-6}, {0, 1, 2, 1e-6}, {2, 2, 4, 1e-6}}) {
    const string name = "40/" + to_string(t.integerBits);
    auto he = bootstrappable(19, config, 40, t.integerBits);
    SealBootstrapEvaluator eval(*he, he->getBootstrapConfig());
    EXPECT_EQ(eval.passCount(-1), t.passes) << name;
    EXPECT_EQ(eval.getUtils().rangeShiftBits, 0) << name;
    // The same context's evaluator over a first prime of the former width.
    const uint64_t formerFirstPrime = ckks::createPrimes(1024, {40 + t.integerBits}).at(0).value();
    SealBootstrapUtils former(*he, eval.getConfig(), formerFirstPrime);
    EXPECT_EQ(former.rangeShiftBits, 12) << name;
    EXPECT_FALSE(former.holdsInOnePass(former.declaredBound())) << name;

    const int target = he->getChainIndexAfterBootstrapping();
    const int low = he->getMinChainIndexForBootstrapping();
    const double nearBound = 0.99 * ldexp(1.0, t.integerBits);
    vector<double> uniform(512), oneSlot(512);
    for (int i = 0; i < 512; ++i)
      uniform[i] = sin(1.7 * i + 0.3);
    oneSlot = uniform;
    oneSlot[5] = -nearBound;
    Encoder enc(*he);
    struct Input
    {
      string name;
      vector<double> values;
      int chainIndex;
    };
    for (const Input& in : vector<Input>{{"near 1", vector<double>(512, 0.999), low},
                                         {"uniform", uniform, low},
                                         {"uniform at chain index 0", uniform, 0},
                                         {"constant near the bound", vector<double>(512, nearBound), low},
                                         {"negative constant near the bound", vector<double>(512, -nearBound), low},
                                         {"one slot near the bound", oneSlot, low}}) {
      CTile c(*he);
      enc.encodeEncrypt(c, in.values, in.chainIndex);
      long long before = eval.getPassesRun();
      eval.bootstrap(c);
      EXPECT_EQ(eval.getPassesRun() - before, t.passes) << name << " " << in.name;
      EXPECT_EQ(c.getChainIndex(), target) << name << " " << in.name;
      EXPECT_LT(worstError(enc.decryptDecodeDouble(c), in.values), t.tolerance) << name << " " << in.name;
    }
    // A pair of real tiles rides one complex bootstrap per pass, from the bootstrapping minimum and from 0.
    for (int chainIndex : {low, 0}) {
      CTile a(*he), b(*he);
      enc.encodeEncrypt(a, oneSlot, chainIndex);
      enc.encodeEncrypt(b, vector<double>(512, -nearBound), chainIndex);
      long long before = eval.getPassesRun();
      eval.bootstrapReal(a, b);
      EXPECT_EQ(eval.getPassesRun() - before, chainIndex == 0 ? t.pairPassesFrom0 : t.passes)
          << name << " pair from " << chainIndex;
      EXPECT_LT(worstError(enc.decryptDecodeDouble(a), oneSlot), t.tolerance) << name << " pair from " << chainIndex;
      EXPECT_LT(worstError(enc.decryptDecodeDouble(b), vector<double>(512, -nearBound)), t.tolerance)
          << name << " pair from " << chainIndex;
    }
    vector<double> beyond = uniform;
    beyond[9] = ldexp(1.0, t.integerBits) + 0.5;
    CTile c(*he);
    enc.encodeEncrypt(c, beyond, low);
    string error = errorOf([&] { eval.bootstrap(c); });
    EXPECT_EQ(error.rfind("Bootstrapping input outside the declared range: a slot is not within |x| < 2^", 0), 0u) << name << error;
    EXPECT_EQ(c.getChainIndex(), low) << name;
  }
}

// Real data returns its real parts within the bootstrap's precision whatever imaginary part it carries (the
// noise of a product or a conversion, small imaginary parts left by the caller): they used to fold into every
// real value, zeros included. Single tiles and packed pairs, from the minimum and from chain index 0, on
// chains with and without the input boost, one pass and two.
TEST(SealBootstrapEvaluatorTest, RealDataDropsItsImaginaryParts)
{
  BootstrapConfig config = inMemoryConfig(-1);
  config.nT = 20;
  for (auto [frac, integerBits] : vector<pair<int, int>>{{42, 18}, {50, 10}, {40, 1}, {40, 8}}) {
    const string name = to_string(frac) + "/" + to_string(integerBits);
    auto he = bootstrappable(19, config, frac, integerBits);
    SealBootstrapEvaluator eval(*he, he->getBootstrapConfig());
    Encoder enc(*he);
    const double scale = min(ldexp(1.0, 13), 0.99 * ldexp(1.0, integerBits));
    vector<complex<double>> a(512), b(512);
    vector<double> realA(512), realB(512);
    for (int i = 0; i < 512; ++i) {
      realA[i] = i % 7 == 0 ? 0 : scale * sin(1.3 * i + 0.2);
      realB[i] = scale * cos(0.7 * i);
      a[i] = {realA[i], i % 2 ? 1e-4 : -1e-4};
      b[i] = {realB[i], 1e-4 * sin(5.0 * i)};
    }
    for (int chainIndex : {he->getMinChainIndexForBootstrapping(), 0}) {
      // From chain index 0 only coefficients under 2^(integer bits - 9) are held.
      const double shrink = chainIndex == 0 ? ldexp(1.0, integerBits - 10) / scale : 1.0;
      vector<complex<double>> ta(a), tb(b);
      vector<double> ea(realA), eb(realB);
      for (int i = 0; i < 512; ++i) {
        ta[i] = {a[i].real() * min(1.0, shrink), a[i].imag()};
        tb[i] = {b[i].real() * min(1.0, shrink), b[i].imag()};
        ea[i] = ta[i].real();
        eb[i] = tb[i].real();
      }
      CTile single(*he), first(*he), second(*he);
      // Where chain index 0 does not hold the declared range the caller gives the bound it holds.
      const int boundBits = chainIndex == 0 && integerBits >= 10 ? integerBits - 9 : -1;
      enc.encodeEncrypt(single, ta, chainIndex);
      single.setHoldsComplexData(false);
      eval.bootstrapBounded(single, boundBits);
      EXPECT_LT(worstError(enc.decryptDecodeDouble(single), ea), 2e-6) << name << " from " << chainIndex;
      enc.encodeEncrypt(first, ta, chainIndex);
      enc.encodeEncrypt(second, tb, chainIndex);
      first.setHoldsComplexData(false);
      second.setHoldsComplexData(false);
      eval.bootstrapRealBounded(first, second, boundBits);
      EXPECT_LT(worstError(enc.decryptDecodeDouble(first), ea), 2e-6) << name << " pair from " << chainIndex;
      EXPECT_LT(worstError(enc.decryptDecodeDouble(second), eb), 2e-6) << name << " pair from " << chainIndex;
    }
  }
}

// Transforms by matrices and a first prime with no room for the input boost (50/10) leave a real tile at chain
// index 0 no way to drop its imaginary part nor to keep it: with the secret key one that would fold into the real
// parts is refused, the tile left as it was; real values still bootstrap.
TEST(SealBootstrapEvaluatorTest, MatrixTransformsRefuseImaginaryPartsTheyWouldFold)
{
  BootstrapConfig config = inMemoryConfig(-1);
  config.nT = 20;
  config.coef2slotViaFFT = false;
  config.slot2coefViaFFT = false;
  auto he = bootstrappable(24, config, 50, 10);
  SealBootstrapEvaluator eval(*he, he->getBootstrapConfig());
  Encoder enc(*he);
  vector<double> real(512);
  vector<complex<double>> z(512);
  for (int i = 0; i < 512; ++i) {
    real[i] = 1.5 * sin(0.3 * i);
    z[i] = {real[i], 1e-6};
  }
  real[3] = 1.5;
  z[3] = {1.5, 1e-6};
  // 1e-6 lies below 2^-20 of the values, where a tile reads as real data, and above 2^-22.
  CTile c(*he);
  enc.encodeEncrypt(c, z, 0);
  c.setHoldsComplexData(false);
  CTile copy = c;
  // Chain index 0 holds values below 2^1 here.
  const string error = errorOf([&] { eval.bootstrapBounded(c, 1); });
  EXPECT_EQ(error.rfind("Cannot bootstrap as real data values with an imaginary part past", 0), 0u) << error;
  EXPECT_EQ(c.getChainIndex(), 0);
  EXPECT_LT(worstError(enc.decryptDecodeDouble(c), enc.decryptDecodeDouble(copy)), 1e-12);
  enc.encodeEncrypt(c, real, 0);
  eval.bootstrapBounded(c, 1);
  EXPECT_LT(worstError(enc.decryptDecodeDouble(c), real), 2e-6);
}

// From chain index 0 nothing scales the input down: where the first prime leaves the bound less than 2^12 of
// headroom, a first pass without a lift to leave out still keeps the sine's error on coefficients near the
// most that index holds, and a second pass takes it, for a tile (50/10: no lift at all) and for a pair
// (40/11). Inputs from chain index 1 give the precision to match.
TEST(SealBootstrapEvaluatorTest, FirstPassErrorFromChainIndex0IsBootstrapped)
{
  BootstrapConfig config = inMemoryConfig(-1);
  config.nT = 20;
  struct Case
  {
    int fractionalBits;
    int integerBits;
    bool pair;
  };
  for (const Case& t : vector<Case>{{50, 10, false}, {40, 11, true}}) {
    const string name = to_string(t.fractionalBits) + "/" + to_string(t.integerBits) + (t.pair ? " pair" : "");
    auto he = bootstrappable(19, config, t.fractionalBits, t.integerBits);
    Encoder enc(*he);
    // Values below the bound chain index 0 holds, 2^(integer bits - 9), most of it in the constant
    // coefficient: about half the most that index holds.
    const int boundBits = t.integerBits - 9;
    vector<double> a(512), b(512);
    for (int i = 0; i < 512; ++i) {
      a[i] = ldexp(0.9 + 0.09 * sin(1.7 * i + 0.3), boundBits);
      b[i] = ldexp(-0.9 + 0.09 * cos(0.9 * i + 0.1), boundBits);
    }
    double worst[2];
    for (int chainIndex : {0, 1}) {
      CTile x(*he), y(*he);
      enc.encodeEncrypt(x, a, chainIndex);
      enc.encodeEncrypt(y, b, chainIndex);
      if (t.pair) {
        he->getBootstrapEvaluator().bootstrapRealBounded(x, y, boundBits);
      } else {
        x.bootstrapBounded(boundBits);
        y.bootstrapBounded(boundBits);
      }
      worst[chainIndex] =
          max(worstError(enc.decryptDecodeDouble(x), a), worstError(enc.decryptDecodeDouble(y), b));
    }
    EXPECT_LT(worst[1], 1e-7) << name;
    EXPECT_LT(worst[0], 4 * worst[1]) << name;
  }
}
