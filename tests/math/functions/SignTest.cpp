/*
 * Checks the sign-based functions of FunctionEvaluator (sign, compare, abs, the composite Remez
 * sign and the sigmoids) by encrypting known slot values, running one function and comparing the
 * decrypted slots with clear results. Most cases also pin the chain index left behind, so a change
 * that costs or saves a level fails even when the values stay right. The TEST_P cases run once per
 * back end with a tolerance adapted by c.tol, while the TEST cases use the Clear fixture and often
 * much tighter tolerances. Every test builds its own evaluator and tiles, so none depends on the
 * order of runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "math/FunctionEvaluator.h"
#include "math/functions/FunctionTestUtils.h"

namespace ulvarix {
namespace {

using fntest::Clear;

// Zero maps to -1 here, so inputs compared against this function must keep away from 0, where a
// polynomial sign has no sharp value.
double signOf(double x) { return x > 0 ? 1 : -1; }
double sigmoidOf(double x) { return 1 / (1 + std::exp(-x)); }

// Values at least 0.1 away from 0, in [-1, 1].
std::vector<double> signPoints() { return {-1, -0.7, -0.3, -0.1, 0.1, 0.25, 0.6, 1}; }

// Values, chain indexes and depths on every back end; the real one needs each scale to match.
class SignOnBackEndTest : public ::testing::TestWithParam<backends::BackEnd>
{
};

// Must cover the deepest circuit run on the back ends: the sign with two g and two f steps takes
// 12 levels, and a scaled composite sign takes 13.
constexpr int DEPTH = 16;

TEST_P(SignOnBackEndTest, signAndItsBinaryForm)
{
  fntest::OnBackEnd c(GetParam(), DEPTH);
  FunctionEvaluator fe(*c.he);
  std::vector<double> xs = signPoints();
  struct Case
  {
    int gRep;
    int fRep;
    bool binary;
  };
  for (Case cs : std::vector<Case>{{2, 2, false}, {2, 2, true}, {3, 0, true}, {2, 1, true}}) {
    std::string what = "g" + std::to_string(cs.gRep) + "f" + std::to_string(cs.fRep) + (cs.binary ? " binary" : "");
    CTile x = c.encrypt(xs);
    fe.signInPlace(x, cs.gRep, cs.fRep, 1, cs.binary);
    std::vector<double> expected = fntest::applyEach(xs, signOf);
    // The binary form maps -1 to (-1 + 1) / 2 = 0 and 1 to (1 + 1) / 2 = 1.
    if (cs.binary)
      for (double& e : expected)
        e = (e + 1) / 2;
    // Giant steps alone do not flatten the result onto +-1.
    double eps = cs.fRep >= 2 ? 1e-6 : 0.1;
    fntest::expectNear(c.decrypt(x), expected, c.tol(eps), what);
    // Each composition costs three levels, so g2f2 ends 12 below the top and g3f0 ends 9 below.
    // The binary form has the same cost as the signed one, so its shift and halving may not take a
    // level of their own.
    EXPECT_EQ(x.getChainIndex(), c.top() - 3 * (cs.gRep + cs.fRep)) << what;
  }
}

// With bound 2 the inputs may span [-2, 2], and dividing by the bound adds one level to the 3 * (2
// + 2) of the compositions, hence 13. With bound 1 that level must not be spent, so a single f
// step takes exactly 3.
TEST(SignTest, boundScalesAtTheCostOfALevelUnlessItIsOne)
{
  Clear c;
  FunctionEvaluator fe(*c.he);
  CTile x = c.encrypt(std::vector<double>{-2, -0.5, 0.5, 2, 1, -1, 0.3, -0.3});
  fe.signInPlace(x, 2, 2, 2, false);
  EXPECT_EQ(x.getChainIndex(), c.top() - 13);
  fntest::expectNear(c.decrypt(x), {-1, -1, 1, 1, 1, -1, 1, -1}, 1e-5);

  CTile one = c.encrypt(0.5);
  fe.signInPlace(one, 0, 1, 1, false);
  EXPECT_EQ(one.getChainIndex(), c.top() - 3);
  // One f step is (35x - 35x^3 + 21x^5 - 5x^7) / 16, which at 0.5 gives 13.7421875 / 16, about
  // 0.8589. The tight tolerance pins the coefficients rather than just the closeness to 1.
  EXPECT_NEAR(c.decrypt(one)[0], (35 * 0.5 - 35 * 0.125 + 21 * 0.03125 - 5 * 0.0078125) / 16, 1e-12);
}

TEST(SignTest, invalidArguments)
{
  Clear c;
  FunctionEvaluator fe(*c.he);
  CTile x = c.encrypt(0.5);
  // No composition at all is refused, and so is a negative count even when the other one is
  // positive.
  for (auto reps : std::vector<std::pair<int, int>>{{0, 0}, {-1, 2}, {2, -1}}) {
    try {
      fe.signInPlace(x, reps.first, reps.second, 1, false);
      FAIL() << "accepted " << reps.first << "," << reps.second;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "FunctionEvaluator::signInPlace - given gRep and fRep are invalid.");
    }
  }
  // A refused call must leave the tile as it was. The checks below rely on it, since x still has
  // to hold 0.5 when signGiant finally runs on it.
  EXPECT_EQ(x.getChainIndex(), c.top());
  EXPECT_THROW(fe.signGiant(x, 2, false), std::runtime_error);
  EXPECT_THROW(fe.signBaby(x, 1, false), std::runtime_error);
  EXPECT_EQ(x.getChainIndex(), c.top());
  // g1 at 1, and g3 is not yet 1 at 1.
  fe.signGiant(x, 1, false);
  EXPECT_NEAR(c.decrypt(x)[0], 2.076171875 * 0.5 - 1.3271484375 * 0.125, 1e-12);
  CTile y = c.encrypt(1.0);
  fe.signGiant(y, 3, false);
  EXPECT_NEAR(c.decrypt(y)[0], 0.748046875, 1e-12);
}

TEST_P(SignOnBackEndTest, compareAndAbs)
{
  fntest::OnBackEnd c(GetParam(), DEPTH);
  FunctionEvaluator fe(*c.he);
  std::vector<double> a = {1, 3, -2, 0.5, 4, -4, 0, 2};
  std::vector<double> b = {1, 1, -1, 2, -4, 4, 0.5, 2};
  CTile ca = c.encrypt(a);
  // The differences a - b are 0, 2, -1, -1.5, 8, -8, -0.5 and 0, so the bound of 8 is just large
  // enough. Equal slots give 0.5, the binary form of a sign of 0.
  std::vector<double> expected = {0.5, 1, 0, 0, 1, 0, 0, 0.5};
  fntest::expectNear(c.decrypt(fe.compare(ca, c.encrypt(b), 2, 2, 8)), expected, c.tol(1e-3), "cipher");
  PTile pb(*c.he);
  c.enc.encode(pb, b, -1);
  // The first compare must have left ca unchanged, because its copy is the operand of the
  // plaintext variant.
  CTile inPlace(ca);
  fe.compareInPlace(inPlace, pb, 2, 2, 8);
  fntest::expectNear(c.decrypt(inPlace), expected, c.tol(1e-3), "plain");

  CTile x = c.encrypt(std::vector<double>{-0.5, 0.5, -1, 0.2, -0.2, 1, 0.7, -0.7});
  fntest::expectNear(c.decrypt(fe.abs(x, 3, 2, 1)), {0.5, 0.5, 1, 0.2, 0.2, 1, 0.7, 0.7}, c.tol(1e-4));
}

TEST_P(SignOnBackEndTest, compositeRemezSign)
{
  fntest::OnBackEnd c(GetParam(), DEPTH);
  FunctionEvaluator fe(*c.he);
  std::vector<double> xs = {-1, -0.5, -0.05, -0.01, 0.01, 0.05, 0.5, 1};
  CTile s = fe.compositeRemezDepth12Sign(c.encrypt(xs), 1);
  EXPECT_EQ(s.getChainIndex(), c.top() - 12);
  fntest::expectNear(c.decrypt(s), fntest::applyEach(xs, signOf), 0.01);

  // Divided by the bound of 4, the smallest magnitude 0.04 becomes 0.01, the same closeness to 0
  // as in the unscaled case. The division accounts for the thirteenth level.
  CTile scaled = c.encrypt(std::vector<double>{-4, -2, -0.2, -0.04, 0.04, 0.2, 2, 4});
  fe.compositeRemezDepth12SignInPlace(scaled, 4, true);
  EXPECT_EQ(scaled.getChainIndex(), c.top() - 13);
  fntest::expectNear(c.decrypt(scaled), {0, 0, 0, 0, 1, 1, 1, 1}, 0.01);
}

TEST_P(SignOnBackEndTest, polynomialSigmoids)
{
  fntest::OnBackEnd c(GetParam(), DEPTH);
  FunctionEvaluator fe(*c.he);
  struct Case
  {
    SigmoidType type;
    double range;
    int depth;
    double eps;
  };
  // Each higher degree costs one more level and is held to a smaller error over a slightly wider
  // range.
  for (Case cs : std::vector<Case>{{SIGMOID_DEGREE_3_POLYNOMIAL, 7, 3, 0.1},
                                   {SIGMOID_DEGREE_7_POLYNOMIAL, 7.7, 4, 0.025},
                                   {SIGMOID_DEGREE_9_POLYNOMIAL, 7.8, 5, 0.011}}) {
    std::vector<double> xs;
    for (double v : fntest::samplePoints())
      xs.push_back(v * cs.range);
    CTile y(*c.he);
    fe.sigmoid(y, c.encrypt(xs), cs.type);
    fntest::expectNear(c.decrypt(y), fntest::applyEach(xs, sigmoidOf), cs.eps, "type " + std::to_string(cs.type));
    EXPECT_EQ(y.getChainIndex(), c.top() - cs.depth);
  }
  CTile x = c.encrypt(std::vector<double>{0, 4, 0, 0, 0, 0, 0, 0});
  fe.sigmoid3InPlace(x);
  EXPECT_NEAR(c.decrypt(x)[0], 0.5, c.tol(1e-12));
  // This is the value of the cubic, not of the sigmoid, which is about 0.9820 at 4. The gap of
  // about 0.017 fits the 0.1 allowed above, and the exact figure guards the coefficients.
  EXPECT_NEAR(c.decrypt(x)[1], 0.9985275, c.tol(1e-12));
  CTile z = c.encrypt(std::vector<double>{0, 0.1, 0, 0, 0, 0, 0, 0});
  fe.sigmoid7InPlace(z);
  EXPECT_NEAR(c.decrypt(z)[0], 0.5, c.tol(1e-12));
  EXPECT_GT(c.decrypt(z)[1], 0.5);
  EXPECT_THROW(fe.sigmoidInPlace(z, static_cast<SigmoidType>(5)), assert_error);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, SignOnBackEndTest, ::testing::ValuesIn(backends::all()), backends::nameOf);

// Both tiles start at chain index 5 and drop to 4 by scaling, two above the minimum of 2. The
// cubic needs just those two levels and ends at 2 without a bootstrap. The degree 7 polynomial
// needs three, so it is bootstrapped to 10 after the scaling and ends at 7; a bootstrap before the
// scaling would end at 6.
TEST(SignTest, sigmoidBootstrapsOnlyWhenTheTableIsDeeperThanTheLevelsLeft)
{
  Clear c(Clear::bootstrapping(12, 2, 10));
  FunctionEvaluator fe(*c.he);
  // Three levels above the minimum; the scaling leaves two.
  CTile x3 = c.encrypt(1.0, 5);
  fe.sigmoid3InPlace(x3);
  EXPECT_EQ(x3.getChainIndex(), 2);
  CTile x7 = c.encrypt(1.0, 5);
  fe.sigmoid7InPlace(x7);
  EXPECT_EQ(x7.getChainIndex(), 10 - 3);
  EXPECT_NEAR(c.decrypt(x7)[0], sigmoidOf(1), 0.025);
}

TEST(SignTest, sigmoidBySign)
{
  Clear c;
  FunctionEvaluator fe(*c.he);
  std::vector<double> xs = {-30, -10, -3, -1, 0, 1, 5, 30};
  CTile x = c.encrypt(xs);
  fe.sigmoidBySignScaled(x, 30, 1);
  fntest::expectNear(c.decrypt(x), fntest::applyEach(xs, sigmoidOf), 0.045);
  // Slot 4 holds the input 0, where the result must be exactly one half up to rounding, far
  // tighter than the 0.045 allowed elsewhere.
  EXPECT_NEAR(c.decrypt(x)[4], 0.5, 1e-12);
  EXPECT_EQ(x.getChainIndex(), c.top() - 9);
  CTile y = c.encrypt(0.0);
  // A bound just above 30 is refused, and the tile must keep its level.
  EXPECT_THROW(fe.sigmoidBySignScaled(y, 30.5, 1), std::runtime_error);
  EXPECT_EQ(y.getChainIndex(), c.top());
}

} // namespace
} // namespace ulvarix
