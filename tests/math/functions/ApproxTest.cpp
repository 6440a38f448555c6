/*
 * Tests the approximations of inverse, square root, ReLU, GELU and one-hot encoding on encrypted
 * values, checking both the decrypted results and the chain indexes used. Each test encrypts its
 * inputs, lets FunctionEvaluator overwrite the tile or fill a result vector, and compares with the
 * plain function. Inverse and square root run on each back end in the list, while the others use
 * the Clear context. Exact chain index checks mean that a change in multiplication depth fails a
 * test even when the values stay right.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "math/FunctionEvaluator.h"
#include "math/functions/FunctionTestUtils.h"

namespace ulvarix {
namespace {

using fntest::Clear;

double reluOf(double x) { return x > 0 ? x : 0; }
double geluOf(double x) { return x / (1 + std::exp(-1.702 * x)); }

// Kept apart from the ApproxTest suite because GoogleTest does not allow TEST and TEST_P in one
// suite.
class ApproxOnBackEndTest : public ::testing::TestWithParam<backends::BackEnd>
{
};

TEST_P(ApproxOnBackEndTest, inverseOfPositiveValues)
{
  fntest::OnBackEnd c(GetParam(), 16);
  FunctionEvaluator fe(*c.he);
  std::vector<double> xs = {1, 1.5, 2.5, 4, 5.5, 7, 8.5, 10};
  CTile x = c.encrypt(xs);
  fe.inversePositive(x, 1, 10, 7);
  fntest::expectNear(c.decrypt(x), fntest::applyEach(xs, [](double v) { return 1 / v; }), c.tol(1e-4));
  // Two scalings, six iterations, and the last product one behind its factor.
  EXPECT_EQ(x.getChainIndex(), c.top() - 2 - 6 - 1);

  CTile y = c.encrypt(0.3);
  // With a count of 1 only the starting term 2 - x is returned: 2 - 0.3 = 1.7, still far from 1 /
  // 0.3. It takes no multiplication, so the chain index stays at the top.
  fe.inversePositiveWithoutScaling(y, 1);
  EXPECT_EQ(y.getChainIndex(), c.top());
  EXPECT_NEAR(c.decrypt(y)[0], 1.7, c.tol(1e-12));
}

TEST(ApproxTest, inverseBoundsAreValidated)
{
  struct Case
  {
    double lower;
    double upper;
    const char* message;
  };
  // Each row passes the checks before the one it fails: {0, 0} is ordered and non-negative, and
  // fails only because the upper bound is zero. A lower bound of 0 is accepted.
  std::vector<Case> cases = {
      {2, 1, "The given \"lowerBound\" (2.000000) is larger than \"upperBound\" (1.000000)."},
      {-1, 1, "\"lowerBound\" must be non-negative, while the given \"lowerBound\" is -1.000000."},
      {0, 0, "\"upperBound\" must be strictly positive, while the given \"upperBound\" is 0.000000."},
  };
  for (const Case& cs : cases) {
    try {
      FunctionEvaluator::inverseValidateBounds(cs.lower, cs.upper);
      FAIL() << "accepted " << cs.lower << ", " << cs.upper;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("FunctionEvaluator::inversePositive() failed: ") + cs.message);
    }
  }
  EXPECT_NO_THROW(FunctionEvaluator::inverseValidateBounds(0, 2));
}

TEST_P(ApproxOnBackEndTest, squareRoot)
{
  fntest::OnBackEnd c(GetParam(), 16);
  FunctionEvaluator fe(*c.he);
  std::vector<double> xs = {0.1, 0.2, 0.35, 0.5, 0.64, 0.8, 0.95, 1};
  CTile x = c.encrypt(xs);
  fe.sqrt(x, 6);
  std::vector<double> got = c.decrypt(x);
  fntest::expectNear(got, fntest::applyEach(xs, std::sqrt), c.tol(2e-3));
  // An input of 1 must come back as exactly 1 on back ends that do not really encrypt.
  EXPECT_NEAR(got[7], 1, GetParam().isReal() ? c.eps : 0);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, ApproxOnBackEndTest, ::testing::ValuesIn(backends::all()), backends::nameOf);

TEST(ApproxTest, squareRootBootstrapsTheFactorBeforeItRunsOut)
{
  Clear c(Clear::bootstrapping(30, 2, 20));
  FunctionEvaluator fe(*c.he);
  // Starts at index 9 instead of the top, so that the six iterations have to refresh the tile on
  // the way.
  CTile x = c.encrypt(0.5, 9);
  fe.sqrt(x, 6);
  EXPECT_NEAR(c.decrypt(x)[0], std::sqrt(0.5), 1e-3);
  EXPECT_GE(x.getChainIndex(), 2);
}

TEST(ApproxTest, reluBySign15)
{
  Clear c;
  FunctionEvaluator fe(*c.he);
  std::vector<double> xs = {-3, -1.5, -0.6, -0.2, 0, 0.3, 1.2, 3};
  CTile x = c.encrypt(xs);
  fe.reluBySign15(x, 3);
  // Inputs are divided by the bound 3 and the result multiplied back, so the error of the unit
  // range grows by 3 as well.
  fntest::expectNear(c.decrypt(x), fntest::applyEach(xs, reluOf), 3 * 2e-3);
  // Scaling, two tables of four, the final product.
  EXPECT_EQ(x.getChainIndex(), c.top() - 1 - 4 - 4 - 1);

  CTile unit = c.encrypt(std::vector<double>{-1, 0, 1, 0.5, -0.5, 0, 0, 0});
  // A bound of 1 needs no scaling, which saves one level: 4 + 4 + 1 = 9.
  fe.reluBySign15(unit, 1);
  EXPECT_EQ(unit.getChainIndex(), c.top() - 9);
  fntest::expectNear(c.decrypt(unit), {0, 0, 1, 0.5, 0, 0, 0, 0}, 2e-3);
}

TEST(ApproxTest, productOfFactorsRejectsOtherShapes)
{
  Clear c;
  CTile x = c.encrypt(0.5);
  // Coefficients run from the constant term up. The rejected shapes are a cubic with leading 0, a
  // quartic whose leading coefficient is not 1, a quadratic, and a valid cubic followed by degree
  // 5.
  for (const auto& polys : std::vector<std::vector<std::vector<double>>>{
           {{1, 2, 3, 0}}, {{1, 2, 3, 4, 2}}, {{1, 2, 3}}, {{0, 1, 0, 1}, {1, 1, 1, 1, 1, 1}}})
    EXPECT_THROW(FunctionEvaluator::evalProductOfPolyDeg4Or3(x, polys), std::runtime_error);
  CTile y = c.encrypt(0.5);
  FunctionEvaluator::evalProductOfPolyDeg4Or3(y, {{1, 2, 3, 4.5}, {0.5, 0, 0, 1.5, 1}, {1, 1, 1, 1.5}});
  double v = 0.5;
  // At 0.5 the factors are 3.3125, 0.75 and 1.9375, and their product is about 4.8135.
  double expected = (1 + 2 * v + 3 * v * v + 4.5 * v * v * v) * (0.5 + 1.5 * v * v * v + v * v * v * v) *
                    (1 + v + v * v + 1.5 * v * v * v);
  EXPECT_NEAR(c.decrypt(y)[0], expected, 1e-12);
  // Two levels per factor; two factors meet at once, the third on flush.
  EXPECT_EQ(y.getChainIndex(), c.top() - 4);
}

TEST(ApproxTest, geluBySigmoid)
{
  Clear c;
  FunctionEvaluator fe(*c.he);
  std::vector<double> xs = {-5, -2, -1, -0.3, 0, 0.5, 2, 5};
  CTile x = c.encrypt(xs);
  fe.geluBySigmoid(x, 30);
  fntest::expectNear(c.decrypt(x), fntest::applyEach(xs, geluOf), 0.045);
  // The sigmoid is multiplied by x itself, so an input of 0 gives exactly 0 whatever the sigmoid's
  // error.
  EXPECT_EQ(c.decrypt(x)[4], 0);
  CTile y = c.encrypt(1.0);
  // A bound of 29 is refused where 30 was accepted above.
  EXPECT_THROW(fe.geluBySigmoid(y, 29), std::runtime_error);
}

TEST(ApproxTest, oneHot)
{
  Clear c;
  FunctionEvaluator fe(*c.he);
  struct Case
  {
    std::vector<double> values;
    int depth;
  };
  std::vector<double> xs = {0, 1, 2, 3, 4, 2, 1, 0};
  // The depth is the largest number of levels a result may use, so finishing higher in the chain
  // also passes.
  for (const Case& cs : std::vector<Case>{{{0, 1}, 2}, {{0, 1, 2}, 3}, {{0, 1, 2, 3, 4}, 4}, {{4, 2}, 2}}) {
    std::vector<CTile> res;
    fe.oneHot(res, c.encrypt(xs), cs.values);
    ASSERT_EQ(res.size(), cs.values.size());
    for (size_t i = 0; i < res.size(); ++i) {
      std::vector<double> got = c.decrypt(res[i]);
      for (size_t s = 0; s < xs.size(); ++s) {
        bool listed = false;
        for (double v : cs.values)
          listed = listed || v == xs[s];
        // Slots holding a value outside the list have no defined result, for example 3 with the
        // list {4, 2}, so they are not compared.
        if (listed) {
          EXPECT_NEAR(got[s], xs[s] == cs.values[i] ? 1 : 0, 1e-9) << "value " << cs.values[i] << " slot " << s;
        }
      }
      EXPECT_GE(res[i].getChainIndex(), c.top() - cs.depth);
    }
  }
  std::vector<CTile> res;
  fe.oneHot(res, c.encrypt(xs), {});
  EXPECT_TRUE(res.empty());
  // With a single listed value there is nothing to tell it apart from, so each slot becomes 1 even
  // though 7 does not occur in the input.
  fe.oneHot(res, c.encrypt(xs), {7});
  ASSERT_EQ(res.size(), 1u);
  fntest::expectNear(c.decrypt(res[0]), std::vector<double>(8, 1), 0);
  // A repeated value is rejected, not merged.
  EXPECT_THROW(fe.oneHot(res, c.encrypt(xs), {1, 2, 1}), std::invalid_argument);
}

} // namespace
} // namespace ulvarix
