/*
 * Tests polynomial evaluation on encrypted tiles, both for the values and for the levels spent,
 * which are read as the drop in chain index. A table of polynomials runs through the evaluation
 * strategies on each listed back end and is compared with clear evaluation and with the predicted
 * depth. The remaining tests cover depth prediction, constant and zero polynomials, bootstrapping
 * before evaluation, the depth-two cubic, encrypted coefficients, the Paterson-Stockmeyer steps,
 * composition and scaling.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "math/functions/FunctionTestUtils.h"
#include "hebase/utils/Assert.h"
#include "math/FunctionEvaluator.h"
#include "math/PatersonStockmeyerHe.h"

namespace ulvarix {
namespace {

using fntest::Clear;

// Entry i of coefs multiplies x^i, so the last entry is the leading coefficient and the degree is
// one less than the size.
struct PolyCase
{
  const char* name;
  std::vector<double> coefs;
};

// The entries vary what affects depth and scale: whether the degree is a power of two, whether the
// top coefficient is 1, -1, another integer or a fraction, gaps between monomials, and very small
// values.
const std::vector<PolyCase> polyCases = {
    {"quadratic", {0.5, -1, 2}},
    {"cubic", {1, 2, 3, 4}},
    {"cubic with top -1", {0.25, 1, 0, -1}},
    {"odd degree 5", {0, 1.5, 0, -0.7, 0, 0.2}},
    {"degree 7", {0.1, -0.3, 0.5, 0.7, -1.1, 0.13, 0.4, -0.25}},
    {"power of two with fraction", {0, 0, 0, 0, 0, 0, 0, 0, 0.5}},
    {"degree 15 with gaps", {1, 0, -2, 0, 0, 0.3, 0, 0, 0, 0, 0, 0, 0, 0.01, 0, 1.25}},
    {"small coefficients", {1e-7, 3e-5, 0, 2e-6, 1e-3}},
    // The fractional middle monomial sits a level below the top one before its last product.
    {"unit top over a fractional middle", {0, 0, 0, 0.5, 1}},
    {"unit top over a fractional odd middle", {0, 0, 0, 0, 0, 0.5, 0, 1}},
};

class PolyEvalOnBackEndTest : public ::testing::TestWithParam<backends::BackEnd>
{
};

TEST_P(PolyEvalOnBackEndTest, everyStrategyAgreesWithClearEvaluation)
{
  fntest::OnBackEnd c(GetParam(), 8);
  FunctionEvaluator fe(*c.he);
  std::vector<double> xs = fntest::samplePoints();
  for (EvalType type : {PATERSONSTOCKMAYER, EFFICIENT_POWERS, MIN_DEPTH, NUMERICAL_STABILITY}) {
    for (const PolyCase& pc : polyCases) {
      std::string what = std::string(pc.name) + " type " + std::to_string(type);
      CTile x = c.encrypt(xs);
      // Source and result are separate tiles, so x can be decrypted again at the end to show that
      // it kept its values.
      CTile y(*c.he);
      fe.polyEval(y, x, pc.coefs, type);
      std::vector<double> expected;
      for (double v : xs)
        expected.push_back(fntest::polyValue(pc.coefs, v));
      // The floor of 1e-9 leaves room for rounding when the back end's own eps is smaller.
      fntest::expectNear(c.decrypt(y), expected, std::max(c.eps, 1e-9), what);
      // The depth the strategy announces is the depth it uses.
      EXPECT_EQ(c.top() - y.getChainIndex(), FunctionEvaluator::getPolyEvalMulDepth(pc.coefs, type)) << what;
      // The source is untouched.
      fntest::expectNear(c.decrypt(x), xs, GetParam().isReal() ? c.eps : 0, what);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BackEnds, PolyEvalOnBackEndTest, ::testing::ValuesIn(backends::all()), backends::nameOf);

TEST(PolyEvalTest, predictedDepths)
{
  struct Case
  {
    std::vector<double> coefs;
    EvalType type;
    int depth;
  };
  // Integer coefficients cost no level, fractional ones may. For MIN_DEPTH, x^4 takes 2 levels and
  // 0.5 x^4 takes 3, but 0.5 x^5 stays at 3 because (0.5 x) x^4 absorbs the factor.
  // EFFICIENT_POWERS forms x^5 first and then scales it, which gives 4; with 2 x^5 and 0.5 x^3
  // both terms need 3.
  std::vector<Case> cases = {
      {{5}, MIN_DEPTH, 0},
      {{5}, EFFICIENT_POWERS, 0},
      {{0, 0, 0, 0, 1}, MIN_DEPTH, 2},
      {{0, 0, 0, 0, 0.5}, MIN_DEPTH, 3},
      {{0, 0, 0, 0, 0, 1}, MIN_DEPTH, 3},
      {{0, 0, 0, 0, 0, 0.5}, MIN_DEPTH, 3},
      {{0, 0, 0, 0, 1, 0.5}, EFFICIENT_POWERS, 4},
      {{0, 0, 0, 0.5, 0, 2}, EFFICIENT_POWERS, 3},
      {{0, 0.5}, EFFICIENT_POWERS, 1},
      {{0, 2}, MIN_DEPTH, 0},
  };
  for (const Case& cs : cases)
    EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth(cs.coefs, cs.type), cs.depth)
        << "type " << cs.type << " degree " << cs.coefs.size() - 1;
  EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth(7, true), 3);
  EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth(4, false), 2);
  EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth(0, false), 0);
}

TEST(PolyEvalTest, constantAndZeroPolynomials)
{
  Clear c;
  FunctionEvaluator fe(*c.he);
  for (EvalType type : {EFFICIENT_POWERS, MIN_DEPTH, NUMERICAL_STABILITY, PATERSONSTOCKMAYER}) {
    CTile x = c.encrypt(0.3, 7);
    fe.polyEvalInPlace(x, {5}, type);
    // A constant replaces the content without spending a level, whichever strategy is asked for.
    EXPECT_EQ(x.getChainIndex(), 7) << type;
    fntest::expectNear(c.decrypt(x), std::vector<double>(8, 5), 0, "constant");
  }
  for (EvalType type : {EFFICIENT_POWERS, MIN_DEPTH}) {
    CTile x = c.encrypt(0.3);
    try {
      // The only nonzero coefficient lies below the 1e-08 threshold, so the polynomial counts as
      // zero, and a clear zero cannot be returned as an encrypted tile.
      fe.polyEvalInPlace(x, {0, 0, 1e-9}, type);
      FAIL() << "zero polynomial accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Can't evaluate a zero polynomial (all coefficients are smaller than 1e-08) "
                                       "to a CTile: the result will be a clear-text zero");
    }
  }
  CTile x = c.encrypt(0.3);
  // 7 is not one of the strategies; evaluation and depth prediction refuse it with different
  // exception types.
  EXPECT_THROW(fe.polyEvalInPlace(x, {1, 1}, static_cast<EvalType>(7)), std::runtime_error);
  EXPECT_THROW(FunctionEvaluator::getPolyEvalMulDepth({1, 1}, static_cast<EvalType>(7)), assert_error);
  PatersonStockmeyerHe ps(*c.he);
  try {
    // The Paterson-Stockmeyer class has its own, lower threshold of 1e-10, so the coefficient here
    // must be smaller than in the test above.
    ps.sp(x, {1e-11, 0});
    FAIL() << "zero polynomial accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("smaller than 1e-10)"), std::string::npos) << e.what();
  }
}

TEST(PolyEvalTest, bootstrapFirstRule)
{
  // Minimum chain index for bootstrapping 2; a bootstrapped tile lands at 4.
  Clear c(8, 10, true, 2);
  FunctionEvaluator fe(*c.he);
  std::vector<double> cubic = {0, 1, 0, 0.5}; // MIN_DEPTH depth 2
  struct Case
  {
    int chainIndex;
    bool bootstraps;
  };
  // The cubic spends 2 levels and must not end below 2. From 4 or 5 it ends at 2 or 3, so no
  // bootstrap is needed. From 3 it would end at 1, so the tile is first bootstrapped to 4. At 1
  // the tile is already below the minimum for bootstrapping, so the answer is false.
  for (Case cs : std::vector<Case>{{4, false}, {5, false}, {3, true}, {1, false}}) {
    CTile x = c.encrypt(0.5, cs.chainIndex);
    EXPECT_EQ(fe.polyEvalNeedBs(x, cubic, MIN_DEPTH), cs.bootstraps) << cs.chainIndex;
    // A tile at chain index 1 lacks the levels for a depth of 2, so only the prediction is checked
    // for it.
    if (cs.chainIndex >= 2) {
      fe.polyEvalInPlace(x, cubic, MIN_DEPTH);
      EXPECT_EQ(x.getChainIndex(), (cs.bootstraps ? 4 : cs.chainIndex) - 2) << cs.chainIndex;
      EXPECT_NEAR(c.decrypt(x)[0], 0.5625, 1e-12);
    }
  }
  CTile x = c.encrypt(0.5, 3);
  // At chain index 3, degree 3 would leave 1, below the minimum of 2, while degree 2 takes one
  // level and leaves exactly 2.
  EXPECT_TRUE(fe.polyEvalNeedBs(x, 3, true));
  EXPECT_FALSE(fe.polyEvalNeedBs(x, 2, false));
}

TEST(PolyEvalTest, cubicInDepthTwo)
{
  Clear c;
  std::vector<double> xs = fntest::samplePoints();
  CTile x = c.encrypt(xs);
  FunctionEvaluator::deg3PolyEvalInPlace(x, {1, 2, 3, 4});
  std::vector<double> expected;
  for (double v : xs)
    expected.push_back(fntest::polyValue({1, 2, 3, 4}, v));
  fntest::expectNear(c.decrypt(x), expected, 1e-12);
  EXPECT_EQ(x.getChainIndex(), c.top() - 2);

  CTile y = c.encrypt(xs);
  FunctionEvaluator::deg3PolyEvalInPlace(y, {0, 0.3, 0, -0.7});
  EXPECT_EQ(y.getChainIndex(), c.top() - 2);
  // The first sample point is -1, where 0.3 x - 0.7 x^3 gives -0.3 + 0.7.
  EXPECT_NEAR(c.decrypt(y)[0], -0.3 + 0.7, 1e-12);

  // The function takes exactly four coefficients, and the leading one must not vanish: 1e-31 is
  // treated as zero.
  EXPECT_THROW(FunctionEvaluator::deg3PolyEvalInPlace(y, {1, 2, 3, 1e-31}), std::runtime_error);
  EXPECT_THROW(FunctionEvaluator::deg3PolyEvalInPlace(y, {1, 2}), std::runtime_error);
  EXPECT_THROW(FunctionEvaluator::deg3PolyEvalInPlace(y, {1, 2, 3, 4, 5}), std::runtime_error);
}

TEST(PolyEvalTest, encryptedCoefficients)
{
  Clear c;
  FunctionEvaluator fe(*c.he);
  std::vector<double> xs = fntest::samplePoints();
  std::vector<double> k = {0.5, -1, 0.25, 2};
  std::vector<CTile> coefs;
  for (double v : k)
    coefs.push_back(c.encrypt(v));
  struct Case
  {
    bool normalized;
    bool ignoreFree;
  };
  for (Case cs : std::vector<Case>{{false, false}, {true, false}, {false, true}, {true, true}}) {
    CTile x = c.encrypt(xs);
    fe.polyEvalInPlace(x, coefs, cs.normalized, cs.ignoreFree);
    std::vector<double> p = k;
    // A normalized polynomial has an implied leading 1 above the given coefficients, so four of
    // them describe degree 4 rather than degree 3.
    if (cs.normalized)
      p.push_back(1);
    // Ignoring the free term equals evaluating with a zero constant, although coefs still has to
    // carry an entry in that place.
    if (cs.ignoreFree)
      p[0] = 0;
    std::vector<double> expected;
    for (double v : xs)
      expected.push_back(fntest::polyValue(p, v));
    fntest::expectNear(c.decrypt(x), expected, 1e-12, "normalized " + std::to_string(cs.normalized));
  }
  CTile x = c.encrypt(xs);
  // One coefficient with the implied leading 1 is x + 3. In the last call neither that 1 nor the
  // free term is left, so there is nothing to evaluate.
  fe.polyEvalInPlace(x, {c.encrypt(3.0)}, true, false);
  EXPECT_NEAR(c.decrypt(x)[0], -1 + 3, 1e-12);
  EXPECT_THROW(fe.polyEvalInPlace(x, {c.encrypt(3.0)}, false, true), assert_error);
}

TEST(PolyEvalTest, patersonStockmeyerSetUp)
{
  Clear c;
  CTile x = c.encrypt(0.5);
  struct Case
  {
    int degree;
    int m;
  };
  // sp0 returns the m it selects for a degree. It grows slowly: 3 serves degrees 7 and 15, and 31
  // needs 4.
  for (Case cs : std::vector<Case>{{2, 2}, {3, 2}, {7, 3}, {15, 3}, {31, 4}}) {
    PatersonStockmeyerHe ps(*c.he);
    EXPECT_EQ(ps.sp0(x, cs.degree), cs.m) << cs.degree;
  }
  PatersonStockmeyerHe ps(*c.he);
  std::vector<double> p = {1, -2, 0.5, 0.25};
  CTile h = ps.horner(x, p);
  EXPECT_NEAR(c.decrypt(h)[0], fntest::polyValue(p, 0.5), 1e-12);
  // Horner's rule multiplies step by step, so this cubic costs 4 levels, against 2 for
  // deg3PolyEvalInPlace.
  EXPECT_EQ(h.getChainIndex(), c.top() - 4);
}

TEST(PolyEvalTest, compositionAndScaling)
{
  Clear c;
  FunctionEvaluator fe(*c.he);
  CTile x = c.encrypt(fntest::samplePoints());
  CTile y(*c.he);
  // The polynomials apply in list order, first 1 + 2x and then the square. At -0.8 this gives
  // (-0.6)^2 = 0.36; the reverse order would give 1 + 2 * 0.64 = 2.28.
  fe.compositePolynomialEvaluation(y, x, {{1, 2}, {0, 0, 1}}, MIN_DEPTH);
  EXPECT_NEAR(c.decrypt(y)[1], (1 + 2 * -0.8) * (1 + 2 * -0.8), 1e-12);

  std::vector<double> p = {1, 2, 3};
  // Scaling the input by 2 turns p(x) into p(2x), so coefficient i is multiplied by 2^i: 2 becomes
  // 4 and 3 becomes 12. Scaling the result multiplies each coefficient alike.
  fe.scalePolyInput(p, 2);
  EXPECT_EQ(p, (std::vector<double>{1, 4, 12}));
  fe.scalePolyRes(p, 0.5);
  EXPECT_EQ(p, (std::vector<double>{0.5, 2, 6}));
}

} // namespace
} // namespace ulvarix
