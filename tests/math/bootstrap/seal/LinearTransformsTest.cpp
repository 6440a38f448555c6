#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <iostream>
#include <sstream>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "math/bootstrap/seal/FFTUtils.h"
#include "math/bootstrap/seal/FunctionalMatrix.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include "BootstrapTestUtils.h"

using namespace ulvarix;
using namespace ulvarix::bootstrap_test;
using namespace std;

namespace {

const unsigned long long MOCK_PRIME = 1099511627791ULL;

vector<double> sample(int n)
{
  vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = sin(0.3 * i) * 0.8;
  return v;
}

// Coefficient k of the polynomial that encodes v (divided by the scale): the inverse canonical embedding.
double coefficient(const SealBootstrapUtils& u, const vector<double>& v, int k)
{
  double m = 0;
  for (size_t j = 0; j < v.size(); ++j)
    m += 2 * real(v[j] * conj(u.zeta(static_cast<int>(j), k)));
  return m / u.N;
}

CTile encryptForCoef2Slot(const HeContext& he, const SealBootstrapUtils& u, const vector<double>& v)
{
  Encoder enc(he);
  enc.setDefaultScale(he.getAccurateScale(0));
  CTile c(he);
  enc.encodeEncrypt(c, v, u.encodingChainIndex);
  return c;
}

BootstrapConfig unscaled(bool fft)
{
  BootstrapConfig config = inMemoryConfig(1);
  config.scaleInMatrices = false;
  config.coef2slotViaFFT = fft;
  config.slot2coefViaFFT = fft;
  return config;
}

} // namespace

TEST(LinearTransformsTest, CoefToSlotByFftHoldsTheCoefficientsBitReversed)
{
  // A chain of 40-bit primes keeps coefficient to slot in two factors; a bootstrappable 40/20 chain, whose
  // 60-bit primes hold one factor each, takes three. Either holds the coefficients times the encoding factor,
  // and slot to coefficient (real data: the transform with the constant halved plus its conjugate) brings
  // the input back: in two factors, or in three where the sparse raise frees a level of the reduction.
  HeConfigRequirement wide = HeConfigRequirement::insecure(512, 19, 40, 20);
  wide.bootstrappable = true;
  wide.bootstrapConfig = inMemoryConfig(-1);
  struct Case
  {
    shared_ptr<HeContext> he;
    BootstrapConfig config;
    size_t factors;
    size_t slot2coefFactors;
    double tolerance;
    // The restored input carries the transforms' noise divided by both factors.
    double restoreTolerance;
  };
  auto bootstrappable = HeContext::create("SEAL_CKKS", wide);
  for (const Case& t : vector<Case>{{context("SEAL_CKKS", 512, 17), unscaled(true), 2, 2, 1e-6, 1e-5},
                                    {bootstrappable, bootstrappable->getBootstrapConfig(), 3, 3, 1e-9, 1e-3}}) {
    const HeContext& he = *t.he;
    SealBootstrapUtils u(he, t.config, 0);
    ASSERT_EQ(u.fftUtils->c2sLayers.size(), t.factors);
    EXPECT_TRUE(u.fftUtils->s2cMirrorLayers.empty());
    // Each coefficient-to-slot factor after the first runs one prime lower, its rotated inputs rescaled;
    // slot to coefficient does the same in three factors and keeps two at its chain index.
    for (size_t i = 0; i < t.factors; ++i)
      EXPECT_EQ(u.fftUtils->c2sLayers[i].chainIndex(), u.encodingChainIndex - static_cast<int>(i)) << i;
    const auto& s2c = u.fftUtils->s2cHalvedConstantLayers;
    ASSERT_EQ(s2c.size(), t.slot2coefFactors);
    for (size_t i = 0; i < s2c.size(); ++i)
      EXPECT_EQ(s2c[i].chainIndex(), u.decodingChainIndex - (s2c.size() == 3 ? static_cast<int>(i) : 0)) << i;
    vector<double> v = sample(512);
    auto [slots, second] = u.coef2slot(encryptForCoef2Slot(he, u, v));
    EXPECT_TRUE(second.isEmpty());
    EXPECT_EQ(slots.getChainIndex(), u.encodingChainIndex - 3);
    EXPECT_EQ(slots.getScale(), he.getAccurateScale(slots.getChainIndex()));
    auto values = Encoder(he).decryptDecodeComplex(slots);
    double f = u.encodingFactor;
    for (int j = 0; j < 512; ++j) {
      ASSERT_NEAR(values[j].real(), f * coefficient(u, v, FunctionalMatrix::bitReverseIndex(j, 512)),
                  t.tolerance) << j;
      ASSERT_NEAR(values[j].imag(), 0, t.tolerance) << j;
    }

    // Slots to coefficients reads its first tile only; it multiplies by the decoding factor.
    slots.setChainIndex(u.decodingChainIndex);
    CTile ignored = slots;
    CTile back = u.slot2coef(slots, ignored);
    EXPECT_EQ(back.getChainIndex(), u.decodingChainIndex - static_cast<int>(t.slot2coefFactors));
    auto restored = Encoder(he).decryptDecodeDouble(back);
    double both = f * u.decodingFactor;
    for (int j = 0; j < 512; ++j)
      ASSERT_NEAR(restored[j] / both, v[j], t.restoreTolerance) << j;
  }
}

TEST(LinearTransformsTest, MatrixPathForRealAndComplexData)
{
  auto he = context("Mockup_Mockup", 16, 17);
  vector<double> v = sample(16);
  {
    SealBootstrapUtils u(*he, unscaled(false), MOCK_PRIME);
    auto [slots, second] = u.coef2slot(encryptForCoef2Slot(*he, u, v));
    EXPECT_TRUE(second.isEmpty());
    EXPECT_EQ(slots.getChainIndex(), u.encodingChainIndex - 2);
    auto values = Encoder(*he).decryptDecodeComplex(slots);
    for (int j = 0; j < 16; ++j)
      EXPECT_NEAR(values[j].real(), coefficient(u, v, j), 1e-9) << j;
    slots.setChainIndex(u.decodingChainIndex);
    CTile none(*he);
    auto back = Encoder(*he).decryptDecodeDouble(u.slot2coef(slots, none));
    for (int j = 0; j < 16; ++j)
      EXPECT_NEAR(back[j], v[j], 1e-9) << j;
  }
  {
    BootstrapConfig config = unscaled(false);
    config.supportComplexData = true;
    SealBootstrapUtils u(*he, config, MOCK_PRIME);
    auto [re, im] = u.coef2slot(encryptForCoef2Slot(*he, u, v));
    ASSERT_FALSE(im.isEmpty());
    auto low = Encoder(*he).decryptDecodeComplex(re);
    auto high = Encoder(*he).decryptDecodeComplex(im);
    for (int j = 0; j < 16; ++j) {
      EXPECT_NEAR(low[j].real(), coefficient(u, v, j), 1e-9) << j;
      EXPECT_NEAR(high[j].real(), coefficient(u, v, j + 16), 1e-9) << j;
    }
    re.setChainIndex(u.decodingChainIndex);
    im.setChainIndex(u.decodingChainIndex);
    auto back = Encoder(*he).decryptDecodeDouble(u.slot2coef(re, im));
    for (int j = 0; j < 16; ++j)
      EXPECT_NEAR(back[j], v[j], 1e-9) << j;
  }
}

TEST(LinearTransformsTest, DiagonalMethodInJobsAndChainIndexCheck)
{
  auto he = context("Mockup_Mockup", 64, 17);
  SealBootstrapUtils u(*he, unscaled(true), MOCK_PRIME);
  Encoder enc(*he);
  // 64 diagonals run as 32 jobs of two; the sum is the plain matrix product.
  vector<PTile> diagonals(64, PTile(*he));
  vector<vector<double>> d(64, vector<double>(64));
  for (int k = 0; k < 64; ++k) {
    for (int j = 0; j < 64; ++j)
      d[k][j] = cos(0.01 * (k * 64 + j));
    enc.encode(diagonals[k], d[k], 5);
  }
  vector<double> x = sample(64);
  CTile c(*he);
  enc.encodeEncrypt(c, x, 5);
  auto result = enc.decryptDecodeDouble(u.getMulCipherWithDiagonalizedMatrix(c, diagonals));
  for (int j = 0; j < 64; ++j) {
    double expected = 0;
    for (int k = 0; k < 64; ++k)
      expected += d[k][j] * x[(j + k) % 64];
    EXPECT_NEAR(result[j], expected, 1e-9);
  }

  CTile low(*he);
  enc.encodeEncrypt(low, x, 4);
  stringstream captured;
  streambuf* old = cout.rdbuf(captured.rdbuf());
  string message = errorOf([&] { u.getMulCipherWithDiagonalizedMatrix(low, diagonals); });
  cout.rdbuf(old);
  EXPECT_EQ(message, "Unexpected chain-index");
  EXPECT_EQ(captured.str(), "Expecting chain-index = 5 and got 4.\nMay need to fix default enc/decodingChainIndex "
                            "indices in setEncodingMatrices().\n");
}
