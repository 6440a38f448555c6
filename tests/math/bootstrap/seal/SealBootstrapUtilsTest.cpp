/*
 * Checks the constants, rotation plan, roots of unity and matrix views used in CKKS bootstrapping
 * against values worked out by hand. The mock contexts have 8, 16 slots, small enough to follow
 * each index on paper, while the scale-one encoding is tested on a SEAL context. A
 * SealBootstrapUtils object derives its tables in the constructor from the context, the
 * configuration and the first prime. The matrix views then read its zeta and invN, so the utils
 * object must be built first and outlive them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <utility>
#include <vector>

#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "math/bootstrap/seal/FunctionalMatrix.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include "BootstrapTestUtils.h"

using namespace ulvarix;
using namespace ulvarix::bootstrap_test;
using namespace std;

namespace {

const unsigned long long MOCK_PRIME = 1099511627791ULL;

// Captures standard output for the duration of a scope.
class CoutCapture
{
public:
  // Members are initialised in declaration order, so buffer must stay declared above old, because
  // its stream buffer is handed to cout here. The destructor body restores cout before buffer is
  // destroyed.
  CoutCapture() : old(cout.rdbuf(buffer.rdbuf())) {}
  ~CoutCapture() { cout.rdbuf(old); }
  string text() const { return buffer.str(); }

private:
  stringstream buffer;
  streambuf* old;
};

} // namespace

TEST(SealBootstrapUtilsTest, CostFollowsTheFftOptionsAndTheInterpolant)
{
  BootstrapConfig config;
  // Indexed as [c2s][s2c]. Each transform done through FFT adds one chain index to the 14 of the
  // pure matrix form, so both together cost 14 + 1 + 1 = 16.
  int expected[2][2] = {{14, 15}, {15, 16}};
  for (bool c2s : {false, true})
    for (bool s2c : {false, true}) {
      config.coef2slotViaFFT = c2s;
      config.slot2coefViaFFT = s2c;
      for (int slots : {8, 4096})
        EXPECT_EQ(SealBootstrapUtils::getExpectedBSCost(config, slots), expected[c2s][s2c]);
    }
  EXPECT_EQ(SealBootstrapUtils::getDefaultExpectedBSCost(), 16);
  // The reduction's interpolant of degree nT - 1 takes more chain indexes as nT grows (not monotonically:
  // its baby and giant steps are rounded); complex data costs what real data costs.
  BootstrapConfig longer;
  // nT = 27 costs 17, less than the 18 of nT = 23, so exact costs are listed instead of checking
  // that they rise.
  for (auto [nT, cost] : vector<pair<int, int>>{{13, 16}, {16, 17}, {20, 17}, {23, 18}, {27, 17}, {50, 19}}) {
    longer.nT = nT;
    EXPECT_EQ(SealBootstrapUtils::getExpectedBSCost(longer, 4096), cost) << nT;
  }
  // The loop left nT at 50. With 14 restored, the costs below can be compared with the 16 and 14
  // found for real data.
  longer.nT = 14;
  longer.supportComplexData = true;
  EXPECT_EQ(SealBootstrapUtils::getExpectedBSCost(longer, 4096), 16);
  longer.coef2slotViaFFT = longer.slot2coefViaFFT = false;
  EXPECT_EQ(SealBootstrapUtils::getExpectedBSCost(longer, 4096), 14);
  EXPECT_EQ(SealBootstrapUtils::computeR(1), 72);
  EXPECT_EQ(SealBootstrapUtils::computeR(1 << 14), 72);
}

TEST(SealBootstrapUtilsTest, RefusesAChainShorterThanTheCost)
{
  auto he = context("Mockup_Mockup", 8, 19);
  // The default target index 4 plus the cost 16 needs 20, so a chain of 19 is one short.
  EXPECT_EQ(errorOf([&] { SealBootstrapUtils u(*he); }),
            "Can't bootstrap. Need chain with at least 20 primes, but max chain depth was set to 19");
  auto enough = context("Mockup_Mockup", 8, 20);
  SealBootstrapUtils u(*enough, inMemoryConfig(-1), MOCK_PRIME);
  // Encoding starts at 4 + 16 = 20, and decoding at 4 + 2 = 6, which leaves two indexes for the
  // FFT form of slot2coef.
  EXPECT_EQ(u.targetChainIndexUsed, 4);
  EXPECT_EQ(u.encodingChainIndex, 20);
  EXPECT_EQ(u.decodingChainIndex, 6);
  EXPECT_EQ(u.bsCost, 16);
}

TEST(SealBootstrapUtilsTest, DerivedConstants)
{
  auto he = context("Mockup_Mockup", 8, 17);
  BootstrapConfig config = inMemoryConfig(1);
  SealBootstrapUtils scaled(*he, config, MOCK_PRIME);
  double q0 = static_cast<double>(MOCK_PRIME);
  // r1 carries 1 / q0 and qOver4Pi carries q0, and the two factors below apply the scale in
  // opposite directions. Their product is therefore 2 / (72 * 4 * pi), whatever the prime and the
  // scale.
  EXPECT_DOUBLE_EQ(scaled.r1, 2 / (q0 * 72));
  EXPECT_DOUBLE_EQ(scaled.qOver4Pi, q0 / (4 * M_PI));
  EXPECT_DOUBLE_EQ(scaled.encodingFactor, scaled.r1 * he->getAccurateScale(0));
  EXPECT_DOUBLE_EQ(scaled.decodingFactor, scaled.qOver4Pi / he->getAccurateScale(0));
  EXPECT_EQ(scaled.cosCoefficients.size(), 14u);
  EXPECT_EQ(scaled.minusHalfI->size(), 8u);
  EXPECT_EQ(scaled.invN, complex<double>(1.0 / 16, 0));

  // Without scaling in the matrices both factors become 1, but r1 and qOver4Pi keep their values.
  // Dropping both FFTs lowers the decoding index from 3 to 2, and no FFT helper is created.
  config.scaleInMatrices = false;
  config.coef2slotViaFFT = false;
  config.slot2coefViaFFT = false;
  SealBootstrapUtils plain(*he, config, MOCK_PRIME);
  EXPECT_EQ(plain.encodingFactor, 1);
  EXPECT_EQ(plain.decodingFactor, 1);
  EXPECT_DOUBLE_EQ(plain.r1, scaled.r1);
  EXPECT_DOUBLE_EQ(plain.qOver4Pi, scaled.qOver4Pi);
  EXPECT_EQ(plain.bsCost, 14);
  EXPECT_EQ(plain.decodingChainIndex, 2);
  EXPECT_FALSE(plain.fftUtils);

  // There are four roots per slot, so index 8 of 32 is a quarter turn, which is the imaginary unit
  // up to rounding.
  ASSERT_EQ(scaled.rootsOfUnity.size(), 32u);
  EXPECT_EQ(scaled.rootsOfUnity[0], complex<double>(1, 0));
  EXPECT_NEAR(scaled.rootsOfUnity[8].real(), 0, 1e-15);
  EXPECT_NEAR(scaled.rootsOfUnity[8].imag(), 1, 1e-15);

  // Mockups take the default scale whatever the arguments.
  EXPECT_EQ(scaled.getRequiredScaleOfMultipliedPTile(3.0, 5, 0), he->getDefaultScale());
  BootstrapConfig badNt = inMemoryConfig(1);
  badNt.nT = 12;
  EXPECT_EQ(errorOf([&] { SealBootstrapUtils u(*he, badNt, MOCK_PRIME); }), "i too small");

  stringstream signature;
  scaled.printSignature(signature);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(signature.str().rfind(string(53, '=') + "\n", 0), 0u);
  EXPECT_NE(signature.str().find("BS config: \nR=72\nnT=14\n"), string::npos);
}

TEST(SealBootstrapUtilsTest, RotationDependencyMap)
{
  auto he8 = context("Mockup_Mockup", 8, 17);
  SealBootstrapUtils u(*he8, inMemoryConfig(1), MOCK_PRIME);
  // Rotation r is its parent's rotation plus its step, modulo the slot count: 3 = 1 + 2, 5 = 1 +
  // 4, and 7 is a step of -1 from 0. Depth counts the steps from 0, so a parent must be computed
  // before its children.
  EXPECT_EQ(u.rotationParent, (vector<int>{0, 0, 0, 1, 0, 1, 0, 0}));
  EXPECT_EQ(u.rotationStep, (vector<int>{0, 1, 2, 2, 4, 4, -2, -1}));
  EXPECT_EQ(u.rotationDepth, (vector<int>{0, 1, 1, 2, 1, 2, 1, 1}));
  EXPECT_EQ(u.rotationsByDepth, (vector<vector<int>>{{0}, {1, 2, 4, 6, 7}, {3, 5}}));
  auto before = u.rotationsByDepth;
  // Building the map again must replace the depth lists, not append to them.
  u.createRotationDependencyMap();
  EXPECT_EQ(u.rotationsByDepth, before);

  auto he16 = context("Mockup_Mockup", 16, 17);
  SealBootstrapUtils v(*he16, inMemoryConfig(1), MOCK_PRIME);
  ASSERT_EQ(v.rotationsByDepth.size(), 3u);
  EXPECT_EQ(v.rotationsByDepth[1], (vector<int>{1, 2, 4, 8, 12, 14, 15}));
  EXPECT_EQ(v.rotationsByDepth[2], (vector<int>{3, 5, 6, 7, 9, 10, 11, 13}));
  EXPECT_EQ(v.rotationStep[12], -4);
  // 7 is reached as 8 - 1, two steps, where adding powers of two would take three (4 + 2 + 1).
  EXPECT_EQ(v.rotationParent[7], 8);
  EXPECT_EQ(v.rotationStep[7], -1);
}

TEST(SealBootstrapUtilsTest, ScaleOneEncodingOfTheImaginaryUnit)
{
  auto he = context("SEAL_CKKS", 512, 17);
  SealBootstrapUtils u(*he, inMemoryConfig(1), 0);
  // Scale 1 rounds coefficients to integers, yet i in every slot is a single monomial with
  // coefficient 1, so nothing is lost. The constant 2 below is exact for the same reason.
  PTile p = u.getScale1Encoding(complex<double>(0, 1), 3);
  EXPECT_EQ(p.getChainIndex(), 3);
  EXPECT_EQ(p.getScale(), 1.0);
  Encoder enc(*he);
  for (const auto& v : enc.decodeComplex(p)) {
    EXPECT_NEAR(v.real(), 0, 1e-9);
    EXPECT_NEAR(v.imag(), 1, 1e-9);
  }
  PTile two = u.encode(2, 5, 1.0);
  EXPECT_EQ(two.getChainIndex(), 5);
  EXPECT_NEAR(enc.decodeDouble(two).at(7), 2, 1e-9);
}

TEST(FunctionalMatrixTest, IndexArithmetic)
{
  // With 3 bits, 001 becomes 100 and 011 becomes 110. A size of 1 has no bits to reverse, so the
  // result is 0.
  EXPECT_EQ(FunctionalMatrix::bitReverseIndex(1, 8), 4);
  EXPECT_EQ(FunctionalMatrix::bitReverseIndex(3, 8), 6);
  EXPECT_EQ(FunctionalMatrix::bitReverseIndex(5, 1), 0);
  // A base that is a multiple of the modulus gives 0 even for exponent 0. In the last case 125 = 7
  // * 16 + 13.
  EXPECT_EQ(SealBootstrapUtils::powMod(32, 0, 16), 0);
  EXPECT_EQ(SealBootstrapUtils::powMod(5, 0, 16), 1);
  EXPECT_EQ(SealBootstrapUtils::powMod(5, 3, 16), 13);

  auto he = context("Mockup_Mockup", 8, 17);
  SealBootstrapUtils u(*he, inMemoryConfig(1), MOCK_PRIME);
  // zeta(j, k) is the root at index 5^j * k modulo 32: -3 wraps to 29, and zeta(2, 1) lands on 25.
  EXPECT_EQ(u.zeta(0, 3), u.rootsOfUnity[3]);
  EXPECT_EQ(u.zeta(4, 0), u.rootsOfUnity[0]);
  EXPECT_EQ(u.zeta(0, -3), u.rootsOfUnity[29]);
  EXPECT_EQ(u.zeta(2, 1), u.rootsOfUnity[25]);
}

TEST(FunctionalMatrixTest, ViewsAndEntries)
{
  auto he = context("Mockup_Mockup", 8, 17);
  SealBootstrapUtils u(*he, inMemoryConfig(1), MOCK_PRIME);
  EncodingMatrix enc(u, 4);
  enc.diagonal = true;
  // The diagonal view maps (i, j) to row j and column (i + j) mod 4, so (1, 3) reads (3, 0).
  EXPECT_EQ(enc.get(1, 3), enc.getter(3, 0));
  EXPECT_EQ(enc.getter(3, 0), u.zeta(0, -3) * u.invN);
  // Columns from 4 on repeat the first ones with the sign of the exponent flipped: column 5 uses
  // zeta(1, 1) where column 1 would use zeta(1, -1).
  EXPECT_EQ(enc.getter(1, 5), u.zeta(1, 1) * u.invN);

  DecodingRealsMatrix reals(u, 8);
  for (int r = 0; r < 8; ++r)
    EXPECT_EQ(reals.getter(r, 0), complex<double>(1, 0));
  // The second exponent is 8 - 3 = 5. As zeta(2, 8) is i, the subtracted term equals adding
  // zeta(2, -3), the conjugate of the first, so the entry is real up to rounding.
  EXPECT_EQ(reals.getter(2, 3), u.zeta(2, 3) - complex<double>(0, 1) * u.zeta(2, 5));
  EXPECT_EQ(errorOf([&] { reals.getter(8, 0); }), "decoding reals matrix is not defined beyond the first quarter");
  DecodingMatrix dec(u, 8);
  EXPECT_EQ(errorOf([&] { dec.getter(8, 0); }), "decoding matrix is not defined below the first half");
  // Columns repeat with period 16, so 17 reads as 1.
  EXPECT_EQ(dec.getter(3, 17), u.zeta(3, 1));

  reals.bitReverse = true;
  // Only the column is reversed, over 3 bits: 1 becomes 4.
  EXPECT_EQ(reals.get(2, 1), reals.getter(2, 4));

  DecodingMatrix window(u, 4);
  CoutCapture quiet;
  window.crop(0, 0, 3, 3);
  EXPECT_EQ(quiet.text(), "");
  // Bounds are inclusive. A crop beyond the current window warns but is still applied, as the last
  // two checks show.
  window.crop(1, 1, 5, 5);
  EXPECT_EQ(quiet.text(), "WARNING: crop extends previous matrix scope. \nWas [0,0]-[3,3], and crop params are "
                          "[1,1]-[5,5]\n");
  EXPECT_EQ(window.startRow, 1);
  EXPECT_EQ(window.endCol, 5);
}

TEST(FunctionalMatrixTest, EncodedRowsHoldTheScaledView)
{
  auto he = context("Mockup_Mockup", 8, 17);
  SealBootstrapUtils u(*he, inMemoryConfig(1), MOCK_PRIME);
  DecodingRealsMatrix reals(u, 8);
  reals.diagonal = true;
  auto rows = u.getEncodedVectorsFromFunctionalMatrix(reals, 3, 2.0, -1);
  ASSERT_EQ(rows->size(), 8u);
  Encoder enc(*he);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ((*rows)[i].getChainIndex(), 3);
    auto values = enc.decodeComplex((*rows)[i]);
    for (int j = 0; j < 8; ++j)
      EXPECT_NEAR(abs(values[j] - 2.0 * reals.get(i, j)), 0, 1e-9);
  }
}
