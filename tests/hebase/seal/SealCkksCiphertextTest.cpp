// Scale rules, chain-index changes, scalar paths and failures of the real ciphertext, plaintext and encoder.
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/utils/Assert.h"

#include "../TestUtils.h"

#include "ckks/scheme/Ciphertext.h"
#include "ckks/scheme/Plaintext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <thread>

namespace ulvarix {
namespace {

using hetest::errorOf;

// The six values fill only the first slots; the rest read as zero, which the rotation tests rely
// on. The signs are mixed and 1.5 is the largest magnitude.
const std::vector<double> VALUES = {0.5, -1.25, 0.75, 1.5, -0.25, 1};
constexpr double EPS = 1e-5;
constexpr int DEPTH = 5;

// DEPTH of 5 gives chain indexes 5 down to 0, with 40 fractional and 10 integer bits. The custom
// choice makes keys for steps 1 and 3 only, so any other step has to be composed from them.
HeConfigRequirement requirement(RotationSetType rotate = DEFAULT_ROTATIONS)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(512, DEPTH, 40, 10);
  req.publicFunctions.rotate = rotate;
  if (rotate == CUSTOM_ROTATIONS)
    req.publicFunctions.rotationSteps = {1, 3};
  return req;
}

// Accurate scaling must be chosen before init, since an initialised context refuses to change it.
std::shared_ptr<SealCkksContext> makeContext(bool accurate, RotationSetType rotate = DEFAULT_ROTATIONS)
{
  auto he = std::make_shared<SealCkksContext>();
  he->setUseAccurateScaling(accurate);
  he->init(requirement(rotate));
  return he;
}

// Built on the first call and then shared by the tests, so keys are generated once. It is handed
// out as const because a change made by one test would reach the others.
const SealCkksContext& accurateContext()
{
  static std::shared_ptr<SealCkksContext> he = makeContext(true);
  return *he;
}

const SealCkksContext& nominalContext()
{
  static std::shared_ptr<SealCkksContext> he = makeContext(false);
  return *he;
}

SealCkksCiphertext encrypt(const SealCkksContext& he, const std::vector<double>& values, int chainIndex)
{
  SealCkksCiphertext c(he);
  SealCkksEncoder(he).encodeEncrypt(c, values, chainIndex);
  return c;
}

// Compares only as many slots as expected holds, so a caller may pass a short prefix such as {0,
// 0, 0}; expected must not be longer than the slot count. The reference cast throws std::bad_cast
// for a ciphertext of another back end.
void expectValues(const SealCkksCiphertext& c, const std::vector<double>& expected, const std::string& what)
{
  std::vector<double> actual = SealCkksEncoder(dynamic_cast<const SealCkksContext&>(c.getHeContext()))
                                   .decryptDecodeDouble(c);
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], EPS) << what << " slot " << i;
}

std::vector<double> times(const std::vector<double>& v, double f)
{
  std::vector<double> res;
  for (double x : v)
    res.push_back(x * f);
  return res;
}

TEST(SealCkksCiphertextTest, SmallIntegersByAdditionsOthersByPlaintext)
{
  const SealCkksContext& he = accurateContext();
  // An integer factor, even 100, must cost no chain index and leave the scale exactly as it was. A
  // fraction does cost one, as the factor 0.5 shows in the test of the whole chain.
  for (int n : {6, -4, 7, -5, 1, 3, -1, 100}) {
    SealCkksCiphertext c = encrypt(he, VALUES, 3);
    double scale = c.getScale();
    c.multiplyScalar(n);
    EXPECT_EQ(c.getChainIndex(), 3) << n;
    EXPECT_EQ(c.getScale(), scale) << n;
    expectValues(c, times(VALUES, n), "multiplyScalar(" + std::to_string(n) + ")");
  }
  SealCkksCiphertext zero = encrypt(he, VALUES, 3);
  EXPECT_FALSE(zero.isTransparent());
  // Multiplying by zero leaves a transparent ciphertext. encryptZeroIfTransparent must end that
  // state while the slots still decrypt to zero.
  zero.multiplyScalar(0);
  EXPECT_TRUE(zero.isTransparent());
  zero.encryptZeroIfTransparent();
  EXPECT_FALSE(zero.isTransparent());
  expectValues(zero, {0, 0, 0}, "zero");
  EXPECT_TRUE(SealCkksCiphertext(he).isTransparent());
  EXPECT_TRUE(SealCkksCiphertext(he).isEmpty());
}

// Flooding adds noise of the requested deviation to every decrypted slot, at any level, without a level or a
// change of scale; the mockup, which holds no noise, keeps its values.
TEST(SealCkksCiphertextTest, FloodNoiseGivesSlotsTheRequestedDeviation)
{
  const SealCkksContext& he = accurateContext();
  // Zeros in all 512 slots make each decrypted value the noise itself, so the root mean square
  // below is its deviation.
  const std::vector<double> zeros(512, 0.0);
  for (int chainIndex : {DEPTH, 0})
    for (double deviation : {1.0 / 16, 1e-3}) {
      SealCkksCiphertext c = encrypt(he, zeros, chainIndex);
      const double scale = c.getScale();
      c.floodNoise(deviation);
      EXPECT_EQ(c.getChainIndex(), chainIndex);
      EXPECT_EQ(c.getScale(), scale);
      const std::vector<double> values = SealCkksEncoder(he).decryptDecodeDouble(c);
      double sum2 = 0;
      for (double v : values)
        sum2 += v * v;
      // For Gaussian noise the deviation measured over 512 samples strays by about 1/sqrt(2 x
      // 512), or 3%, so a tolerance of 15% is near five standard errors and chance failures are
      // rare.
      EXPECT_NEAR(std::sqrt(sum2 / values.size()) / deviation, 1.0, 0.15)
          << "chain index " << chainIndex << " deviation " << deviation;
    }
  SealCkksCiphertext c = encrypt(he, VALUES, 2);
  EXPECT_THROW(c.floodNoise(0), std::invalid_argument);
  EXPECT_THROW(c.floodNoise(-1), std::invalid_argument);

  MockupContext mockup;
  mockup.init(HeConfigRequirement::insecure(16, 3, 40, 10));
  CTile m(mockup);
  Encoder(mockup).encodeEncrypt(m, VALUES);
  m.floodNoise(1.0 / 16);
  const std::vector<double> kept = Encoder(mockup).decryptDecodeDouble(m);
  for (size_t i = 0; i < VALUES.size(); ++i)
    EXPECT_EQ(kept[i], VALUES[i]);
}

TEST(SealCkksCiphertextTest, NominalScaleAfterRescaleWithoutAccurateScaling)
{
  const SealCkksContext& he = nominalContext();
  SealCkksCiphertext a = encrypt(he, VALUES, 4);
  SealCkksCiphertext b = encrypt(he, VALUES, 4);
  EXPECT_EQ(a.getScale(), std::pow(2.0, 40));
  // The raw product has scale 2^80, and rescaling drops a prime close to 2^40. The reported scale
  // must still be exactly 2^40, not 2^80 divided by that prime.
  a.multiply(b);
  EXPECT_EQ(a.getChainIndex(), 3);
  EXPECT_EQ(a.getScale(), std::pow(2.0, 40));
  std::vector<double> squares;
  for (double x : VALUES)
    squares.push_back(x * x);
  // The prime differs from 2^40 by a relative 2^-20 at most, which goes into the value.
  std::vector<double> actual = SealCkksEncoder(he).decryptDecodeDouble(a);
  // The largest square is 2.25, so a relative 2^-20 shifts it by about 2.1e-6, well inside the
  // tolerance.
  for (size_t i = 0; i < VALUES.size(); ++i)
    EXPECT_NEAR(actual[i], squares[i], 1e-4);
}

TEST(SealCkksCiphertextTest, AccurateScalingStaysOnTheTableDownTheWholeChain)
{
  const SealCkksContext& he = accurateContext();
  SealCkksCiphertext c = encrypt(he, VALUES, DEPTH);
  SealCkksCiphertext other = encrypt(he, VALUES, DEPTH);
  std::vector<double> expected = VALUES;
  // Odd chain indexes multiply by the original values and even ones square, so the power of each
  // value goes 1, 2, 4, 5, 10, 11. The largest slot ends at 1.5^11, about 86.5, and is still held
  // to the absolute EPS.
  for (int ci = DEPTH; ci > 0; --ci) {
    if (ci % 2 == 0) {
      c.square();
      for (double& x : expected)
        x *= x;
    } else {
      // The second operand is lowered from 5 to 3 to 1, passing over the levels where c is
      // squared. It must land exactly on the table's scale each time, as the comparison has no
      // tolerance.
      other.setChainIndex(ci);
      EXPECT_EQ(other.getScale(), he.getAccurateScale(ci));
      c.multiply(other);
      for (size_t i = 0; i < expected.size(); ++i)
        expected[i] *= VALUES[i];
    }
    EXPECT_EQ(c.getChainIndex(), ci - 1);
    EXPECT_EQ(c.getScale(), he.getAccurateScale(ci - 1));
    EXPECT_TRUE(c.followsAccurateScaling());
    expectValues(c, expected, "chain index " + std::to_string(ci - 1));
  }
  SealCkksCiphertext d = encrypt(he, VALUES, DEPTH);
  // A fraction is encoded at a scale of its own, so the product needs a rescale and ends one chain
  // index lower.
  d.multiplyScalar(0.5);
  EXPECT_EQ(d.getScale(), he.getAccurateScale(DEPTH - 1));
  expectValues(d, times(VALUES, 0.5), "multiplyScalar(0.5)");
}

TEST(SealCkksCiphertextTest, SetChainIndex)
{
  const SealCkksContext& he = accurateContext();
  SealCkksCiphertext c = encrypt(he, VALUES, 5);
  // Asking for the current chain index is allowed and changes nothing.
  c.setChainIndex(5);
  EXPECT_EQ(c.getChainIndex(), 5);
  c.setChainIndex(2);
  EXPECT_EQ(c.getChainIndex(), 2);
  EXPECT_EQ(c.getScale(), he.getAccurateScale(2));
  expectValues(c, VALUES, "lowered");
  // Primes already dropped cannot be regained, so going up is refused. A target of -1 does lie
  // below 2 and would pass that rule, hence its separate check and message.
  EXPECT_EQ(errorOf([&] { c.setChainIndex(5); }),
            "can only set the chain index down the prime chain, and asked to go from 2 to 5");
  EXPECT_EQ(errorOf([&] { c.setChainIndex(-1); }), "cannot set the chain index below zero, and asked to set to -1");

  // Off the table, the scale stays and the primes are simply dropped.
  SealCkksCiphertext off = encrypt(he, VALUES, 4);
  // setScale changes only the recorded scale, not the encrypted polynomials, so decoding divides
  // by twice as much and yields half of each value.
  off.setScale(off.getScale() * 2);
  off.setChainIndex(1);
  EXPECT_EQ(off.getChainIndex(), 1);
  EXPECT_EQ(off.getScale(), he.getAccurateScale(4) * 2);
  expectValues(off, times(VALUES, 0.5), "modulus switched");

  const SealCkksContext& nominal = nominalContext();
  SealCkksCiphertext n = encrypt(nominal, VALUES, 5);
  n.setChainIndex(0);
  EXPECT_EQ(n.getScale(), std::pow(2.0, 40));
  expectValues(n, VALUES, "nominal lowered");
  // Both calls depend on the table of accurate scales, which this context does not have.
  EXPECT_THROW(n.followsAccurateScaling(), assert_error);
  EXPECT_THROW(n.multiplyByOneWithScale(2), assert_error);
}

TEST(SealCkksCiphertextTest, SizeCountsPolynomials)
{
  const SealCkksContext& he = accurateContext();
  SealCkksCiphertext c = encrypt(he, VALUES, 3);
  EXPECT_EQ(c.getSize(), 2);
  // Multiplying two ciphertexts of two polynomials gives three until relinearisation folds the
  // third back in. The operand is the ciphertext itself, so aliasing is covered too.
  c.multiplyRaw(c);
  EXPECT_EQ(c.getSize(), 3);
  c.relinearize();
  EXPECT_EQ(c.getSize(), 2);
  EXPECT_EQ(SealCkksCiphertext(he).getSize(), 0);
}

TEST(SealCkksCiphertextTest, MultiplyAtChainIndexZeroNamesTheOperand)
{
  const SealCkksContext& he = accurateContext();
  SealCkksCiphertext low = encrypt(he, VALUES, 0);
  // At this scale the product would reach 2^90, more than a single prime can hold, yet the error
  // must still name the chain index as the cause.
  low.setScale(std::pow(2.0, 45));
  SealCkksCiphertext low2 = low;
  EXPECT_EQ(errorOf([&] { low.multiplyRaw(low2); }),
            "SealCkksCiphertext::multiplyRaw - 'this' ciphertext is at chain index 0. Can't multiply ciphertexts "
            "once they reach chain index 0.");
  // At chain index 0 there is no further prime to drop.
  EXPECT_THROW(low2.rescale(), std::invalid_argument);
  // Operands at different levels are the engine's parameter mismatch, unchanged.
  SealCkksCiphertext high = encrypt(he, VALUES, 1);
  EXPECT_THROW(high.multiplyRaw(low2), std::invalid_argument);
  // The managed product says the same before any work, whatever the scale, and leaves this ciphertext as it was.
  SealCkksCiphertext fresh = encrypt(he, VALUES, 0);
  const SealCkksCiphertext before = fresh;
  EXPECT_EQ(errorOf([&] { fresh.multiply(high); }),
            "SealCkksCiphertext::multiplyRaw - 'this' ciphertext is at chain index 0. Can't multiply ciphertexts "
            "once they reach chain index 0.");
  // With the operands swapped the message must blame 'other'. It keeps the multiplyRaw prefix
  // although multiply was called.
  EXPECT_EQ(errorOf([&] { high.multiply(fresh); }),
            "SealCkksCiphertext::multiplyRaw - 'other' ciphertext is at chain index 0. Can't multiply ciphertexts "
            "once they reach chain index 0.");
  EXPECT_EQ(fresh.getChainIndex(), 0);
  EXPECT_EQ(fresh.getSize(), 2);
  EXPECT_EQ(fresh.getScale(), before.getScale());
}

TEST(SealCkksCiphertextTest, RotationPolicies)
{
  auto none = makeContext(true, NO_ROTATIONS);
  // Encryption works without rotation keys; only the rotation itself fails.
  SealCkksCiphertext c = encrypt(*none, VALUES, 1);
  EXPECT_EQ(errorOf([&] { c.rotate(1); }), "This SealCkksContext does not support rotations");

  auto custom = makeContext(true, CUSTOM_ROTATIONS);
  SealCkksCiphertext r = encrypt(*custom, VALUES, 1);
  // There is no key for step 4, so it must be composed, for example as 3 + 1. Slot 0 then holds
  // the old slot 4, which is -0.25.
  r.rotate(4);
  expectValues(r, {-0.25, 1, 0, 0}, "rotate(4) by steps 1 and 3");

  const SealCkksContext& he = accurateContext();
  SealCkksCiphertext d = encrypt(he, VALUES, 1);
  d.rotate(-2);
  expectValues(d, {0, 0, 0.5, -1.25, 0.75}, "rotate(-2)");
  // The two rotations add up to 5, bringing the last value, 1, into slot 0. Default keys cover
  // powers of two in both directions, so 7 takes several steps, such as 8 - 1.
  d.rotate(7);
  expectValues(d, {1, 0, 0}, "rotate(7) composed");
}

TEST(SealCkksCiphertextTest, BackEndsDoNotMix)
{
  const SealCkksContext& he = accurateContext();
  MockupContext mock;
  // The slot count equals that of the real context, so the refusals below come from the type of
  // the object and not from its size.
  mock.init(HeConfigRequirement::insecure(512, 2, 40, 10));
  SealCkksCiphertext c = encrypt(he, VALUES, 1);
  auto foreign = mock.createAbstractCipher();
  EXPECT_THROW(c.add(*foreign), std::bad_cast);
  EXPECT_THROW(c.multiplyPlain(*mock.createAbstractPlain()), std::bad_cast);
  EXPECT_THROW(SealCkksEncoder(he).encrypt(*foreign, SealCkksPlaintext(he)), std::bad_cast);
  // Two polynomials of 1024 coefficients at 8 bytes each, over the two primes of chain index 1,
  // make 32768 bytes.
  EXPECT_EQ(c.getEstimatedMemoryUsageBytes(), 2LL * 16 * 512 * 2);
}

TEST(SealCkksCiphertextTest, CiphertextsOfOneContextOnSeveralThreads)
{
  const SealCkksContext& he = accurateContext();
  std::vector<std::vector<double>> results(4);
  std::vector<std::thread> threads;
  // The threads share only the const context. Each writes its own element of results, which is
  // sized beforehand, so no lock is needed; t is captured by value because the loop goes on
  // changing it.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      SealCkksCiphertext c = encrypt(he, times(VALUES, t + 1), 3);
      SealCkksCiphertext d = c;
      c.multiply(d);
      c.rotate(1);
      results[t] = SealCkksEncoder(he).decryptDecodeDouble(c);
    });
  for (auto& thread : threads)
    thread.join();
  // The rotation moves slot i + 1 into slot i, so the last value has no successor to compare and
  // is left out. For t = 3 and i = 2 the expected value is 1.5 x 1.5 x 16 = 36.
  for (int t = 0; t < 4; ++t)
    for (size_t i = 0; i + 1 < VALUES.size(); ++i)
      EXPECT_NEAR(results[t][i], VALUES[i + 1] * VALUES[i + 1] * (t + 1) * (t + 1), EPS) << t;
}

TEST(SealCkksPlaintextTest, ChainIndexScaleAndZeroes)
{
  const SealCkksContext& he = accurateContext();
  SealCkksEncoder enc(he);
  SealCkksPlaintext p(he);
  // A plaintext that was never encoded counts as all zeroes.
  EXPECT_TRUE(p.isAllZeroes());
  enc.encode(p, VALUES, DEPTH);
  EXPECT_EQ(p.getScale(), he.getAccurateScale(DEPTH));
  p.setChainIndex(0);
  EXPECT_EQ(p.getChainIndex(), 0);
  EXPECT_EQ(p.getScale(), he.getAccurateScale(0));
  std::vector<double> decoded = enc.decodeDouble(p);
  for (size_t i = 0; i < VALUES.size(); ++i)
    EXPECT_NEAR(decoded[i], VALUES[i], EPS);
  EXPECT_EQ(errorOf([&] { p.setChainIndex(-1); }), "cannot set the chain index below zero, and asked to set to -1");
  // One polynomial of 1024 coefficients at 8 bytes, over the single prime left at chain index 0.
  EXPECT_EQ(p.getEstimatedMemoryUsageBytes(), 16 * 512);

  // The override replaces the per-level scales of the table until restoreDefaultScale brings them
  // back.
  enc.setDefaultScale(std::pow(2.0, 30));
  EXPECT_EQ(enc.getDefaultScale(0), std::pow(2.0, 30));
  enc.encode(p, 0.0, 2);
  EXPECT_TRUE(p.isAllZeroes());
  enc.encode(p, 1.0, 2);
  EXPECT_FALSE(p.isAllZeroes());
  enc.restoreDefaultScale();
  EXPECT_EQ(enc.getDefaultScale(3), he.getAccurateScale(3));
  SealCkksPlaintext three(he), threeD(he);
  // The integer and floating-point overloads must produce identical plaintexts, not merely close
  // ones.
  enc.encode(three, 3, 2);
  enc.encode(threeD, 3.0, 2);
  EXPECT_TRUE(three.getPlaintext() == threeD.getPlaintext());

  const SealCkksContext& nominal = nominalContext();
  SealCkksEncoder nominalEncoder(nominal);
  EXPECT_EQ(nominalEncoder.getDefaultScale(1), std::pow(2.0, 40));
  SealCkksPlaintext q(nominal);
  nominalEncoder.setDefaultScale(std::pow(2.0, 35));
  nominalEncoder.encode(q, VALUES, 3);
  // Lowering keeps the scale of 2^35 the plaintext was encoded with. Raising, which a ciphertext
  // refuses, is allowed here and yields the context's nominal 2^40, not the encoder's override,
  // with the values intact.
  q.setChainIndex(1);
  EXPECT_EQ(q.getScale(), std::pow(2.0, 35));
  q.setChainIndex(4);
  EXPECT_EQ(q.getScale(), std::pow(2.0, 40));
  decoded = nominalEncoder.decodeDouble(q);
  for (size_t i = 0; i < VALUES.size(); ++i)
    EXPECT_NEAR(decoded[i], VALUES[i], EPS);
}

TEST(SealCkksPlaintextTest, CrtIsCentred)
{
  // The product is 9797. Residues {96, 100} stand for 9796, which is above half of it and so reads
  // as 9796 - 9797 = -1, while 5 stays positive. A shorter residue list uses only as many moduli
  // as it has entries.
  std::vector<uint64_t> moduli = {97, 101};
  EXPECT_EQ(SealCkksPlaintext::crt({96, 100}, moduli), "-1");
  EXPECT_EQ(SealCkksPlaintext::crt({5, 5}, moduli), "5");
  EXPECT_EQ(SealCkksPlaintext::crt({5}, moduli), "5");
}

} // namespace
} // namespace ulvarix
