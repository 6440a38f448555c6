/*
 * Tests powers, monomials and polynomials evaluated from their roots on encrypted tiles. Powers
 * are checked for value and depth, and monomials for folding the coefficient into the base. The
 * polynomial tests then follow one path: a coefficient list is matched up to a factor with a saved
 * polynomial, whose roots are grouped into blocks, expanded and multiplied together. The saved
 * table, the expansion and the class that pairs coefficients with roots are also checked on their
 * own in the clear.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "math/FunctionEvaluator.h"
#include "math/PolyRootsSaver.h"
#include "math/functions/FunctionTestUtils.h"

namespace ulvarix {
namespace {

using fntest::Clear;
using Roots = std::vector<std::complex<double>>;

class RootsOnBackEndTest : public ::testing::TestWithParam<backends::BackEnd>
{
};

TEST_P(RootsOnBackEndTest, integerPowers)
{
  fntest::OnBackEnd c(GetParam(), 8);
  FunctionEvaluator fe(*c.he);
  struct Case
  {
    int degree;
    int depth;
  };
  // The depth is the base-2 logarithm of the degree, rounded up: 5 to 8 take 3 levels and 10 takes
  // 4. Degrees 0 and 1 need no product.
  for (Case cs : std::vector<Case>{{0, 0}, {1, 0}, {2, 1}, {3, 2}, {5, 3}, {6, 3}, {7, 3}, {8, 3}, {10, 4}}) {
    CTile x = c.encrypt(std::vector<double>{1.1, -0.9, 0.5, 2, 0, 1, -1, 0.3});
    CTile y(*c.he);
    fe.pow(y, x, cs.degree);
    std::vector<double> expected;
    for (double v : c.decrypt(x))
      expected.push_back(std::pow(v, cs.degree));
    // 2^10 needs the real back end's integer precision; relative to the value.
    double tolerance = c.tol(1e-12) * std::max(1.0, std::pow(2.0, cs.degree) / 8);
    fntest::expectNear(c.decrypt(y), expected, tolerance, "degree " + std::to_string(cs.degree));
    EXPECT_EQ(c.top() - y.getChainIndex(), cs.depth) << cs.degree;
  }
  CTile x = c.encrypt(0.5);
  const std::vector<double> before = c.decrypt(x);
  try {
    fe.powInPlace(x, -1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "degree must be >= 0");
  }
  // The degree is checked before the tile is touched, so a refused call leaves the values as they
  // were.
  EXPECT_EQ(c.decrypt(x), before);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, RootsOnBackEndTest, ::testing::ValuesIn(backends::all()), backends::nameOf);

TEST(RootsTest, lastRawProductAtATargetChainIndex)
{
  Clear c;
  FunctionEvaluator fe(*c.he);
  // x^7 = x^4 * x^3: x^4 sits at 28; only the base is lowered, to 25, and the
  // last product is raw, so no level is spent on it.
  CTile x = c.encrypt(0.9, 30);
  fe.powInPlace(x, 7, false, true, 25);
  EXPECT_EQ(x.getChainIndex(), 25);
  EXPECT_NEAR(c.decrypt(x)[0], std::pow(0.9, 7), 1e-12);

  CTile y = c.encrypt(0.9, 30);
  fe.powInPlace(y, 4, true, false, 0);
  // Without a target the power only pays for its two squarings, from 30 to 28; the trailing 0 does
  // not pull the result down.
  EXPECT_EQ(y.getChainIndex(), 28);
  EXPECT_NEAR(c.decrypt(y)[0], std::pow(0.9, 4), 1e-12);
}

TEST(RootsTest, monomialsFromRootsOfTheirCoefficients)
{
  Clear c;
  FunctionEvaluator fe(*c.he);
  CTile x = c.encrypt(std::vector<double>{0.5, -0.5, 1, -1, 0.2, -0.2, 0.8, 0}, 30);
  struct Case
  {
    double coef;
    int exp;
  };
  // The coefficient is folded in by raising root * x to the power. -3 has a real cube root but no
  // real square root, so both parities are needed. 5e-9 is below the size that polyEvalInPlace
  // treats as zero, yet its root of about 7e-5 is usable and the product must keep it.
  for (Case cs : std::vector<Case>{{-3, 2}, {-3, 3}, {5e-9, 2}, {2, 1}, {1, 4}}) {
    CTile m(*c.he);
    ASSERT_TRUE(fe.numericallyStableComputeMonomial(m, cs.coef, x, cs.exp, false, false, 0));
    std::vector<double> expected;
    for (double v : c.decrypt(x))
      expected.push_back(cs.coef * std::pow(v, cs.exp));
    fntest::expectNear(c.decrypt(m), expected, 1e-12, "coef " + std::to_string(cs.coef));
  }
  CTile m(*c.he);
  try {
    // The square root of 1e-70 is 1e-35, which is too small to encode. The message shows both
    // numbers as 0.000000 because they are printed with six decimals.
    fe.numericallyStableComputeMonomial(m, 1e-70, x, 2, false, false, 0);
    FAIL() << "tiny root accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "expRootOfCoef: 0.000000 smaller than epsilon: 0.000000");
  }
}

TEST(RootsTest, numericalStabilitySpecialForms)
{
  Clear c;
  FunctionEvaluator fe(*c.he);
  std::vector<double> xs = fntest::samplePoints();

  // x + 1 needs no multiplication.
  CTile a = c.encrypt(xs);
  fe.polyEvalInPlace(a, {1, 1}, NUMERICAL_STABILITY);
  EXPECT_EQ(a.getChainIndex(), c.top());
  fntest::expectNear(c.decrypt(a), fntest::applyEach(xs, [](double v) { return v + 1; }), 1e-12);

  // A multiple of a saved polynomial is evaluated from its roots.
  CTile b = c.encrypt(xs);
  fe.polyEvalInPlace(b, {10, 15, 5}, NUMERICAL_STABILITY);
  fntest::expectNear(c.decrypt(b), fntest::applyEach(xs, [](double v) { return 5 * (v + 1) * (v + 2); }), 1e-12);

  PolyRootsSaver found;
  // Matching ignores a common factor: {4, 6, 2} is twice {2, 3, 1}, that is (x + 1)(x + 2). A top
  // coefficient of 1.02 moves the ratios by about 2 percent, which is too far.
  EXPECT_TRUE(FunctionEvaluator::findSavedPolynomial(found, {4, 6, 2}));
  EXPECT_EQ(found.getRoots(), (Roots{{-1, 0}, {-2, 0}}));
  EXPECT_FALSE(FunctionEvaluator::findSavedPolynomial(found, {2, 3, 1.02}));
  // A negative factor matches as well: -2 + 3x - x^2 is -(x - 1)(x - 2).
  EXPECT_TRUE(FunctionEvaluator::findSavedPolynomial(found, {-2, 3, -1}));
  EXPECT_EQ(found.getRoots(), (Roots{{1, 0}, {2, 0}}));
}

TEST(RootsTest, savedPolynomialsAreTheProductsOfTheirRoots)
{
  for (const PolyRootsSaver& saved : FunctionEvaluator::savedPolynomials) {
    // Expansion enumerates every subset of the roots: the long tables are left to the evaluation tests.
    if (saved.getRoots().size() > 16)
      continue;
    std::vector<std::complex<double>> expanded = FunctionEvaluator::expandPoly(saved.getRoots());
    ASSERT_EQ(expanded.size(), saved.getCoefs().size());
    for (size_t i = 0; i < expanded.size(); ++i)
      EXPECT_NEAR(expanded[i].real(), saved.getCoefs()[i], 1e-6 * (1 + std::abs(saved.getCoefs()[i])))
          << "degree " << expanded.size() - 1 << " coefficient " << i;
  }
}

TEST(RootsTest, savedOddPolynomialsThroughNumericalStability)
{
  Clear c;
  FunctionEvaluator fe(*c.he);
  // Entries 3 to 5 with their original leading coefficients.
  std::vector<std::pair<int, double>> entries = {{2, -0.424938020467471}, {3, -16860.262134719}, {4, 0.17814215695649502}};
  std::vector<double> xs = {-1, -0.7, -0.3, -0.05, 0.05, 0.3, 0.7, 1};
  for (auto [index, lead] : entries) {
    std::vector<double> coefs = FunctionEvaluator::savedPolynomials[index].getCoefs();
    // Saved coefficients are stored with a leading 1, so multiplying by lead restores the
    // polynomial that the evaluator must then recognise as a multiple of the entry.
    for (double& v : coefs)
      v *= lead;
    CTile x = c.encrypt(xs);
    fe.polyEvalInPlace(x, coefs, NUMERICAL_STABILITY);
    std::vector<double> expected;
    for (double v : xs)
      expected.push_back(fntest::polyValue(coefs, v));
    fntest::expectNear(c.decrypt(x), expected, 1e-6, "entry " + std::to_string(index + 1));
  }
}

TEST(RootsTest, evaluationByRoots)
{
  Clear c;
  FunctionEvaluator fe(*c.he);
  std::vector<double> xs = fntest::samplePoints();

  CTile a = c.encrypt(xs);
  fe.polyEvalByRootsInPlace(a, {{2, 0}}, 3);
  // One root with an integer factor needs only a subtraction and an integer multiplication, so no
  // level is spent.
  EXPECT_EQ(a.getChainIndex(), c.top());
  fntest::expectNear(c.decrypt(a), fntest::applyEach(xs, [](double v) { return 3 * (v - 2); }), 1e-12);

  struct Case
  {
    int numRoots;
    double scalar;
    int blockSize;
  };
  // A block size of -1 leaves the choice to the evaluator. The others cover a short last block (7
  // roots in threes), a block larger than the number of roots, and blocks of one and two.
  for (Case cs : std::vector<Case>{{29, 1.5, -1}, {7, -2, 3}, {5, 0.5, 30}, {9, 4, 1}, {6, 1, 2}}) {
    Roots roots;
    for (int i = 0; i < cs.numRoots; ++i) {
      // Complex roots are added as conjugate pairs so that the product has real coefficients. A
      // pair takes two indices, hence the extra increment, and the bound keeps the total exact: 7
      // roots become three real ones and two pairs, at i = 2 and i = 5.
      if (i % 3 == 2 && i + 1 < cs.numRoots) {
        roots.emplace_back(0.1 * i - 1, 0.2);
        roots.emplace_back(0.1 * i - 1, -0.2);
        ++i;
      } else {
        roots.emplace_back(0.07 * i - 0.9, 0);
      }
    }
    CTile y(*c.he);
    fe.polyEvalByRoots(y, c.encrypt(xs), roots, cs.scalar, cs.blockSize);
    std::vector<double> expected;
    for (double v : xs) {
      std::complex<double> p = cs.scalar;
      for (const auto& r : roots)
        p *= v - r;
      // The imaginary parts of the conjugate factors cancel, up to rounding.
      expected.push_back(p.real());
    }
    fntest::expectNear(c.decrypt(y), expected, 1e-9, std::to_string(cs.numRoots) + " roots");
    if (cs.numRoots == 29) {
      // Blocks of 5: x^5 = (t x) x^4 and the scaled lower terms take 3 levels; ceil(log2 6) more
      // for the product of six blocks.
      EXPECT_EQ(y.getChainIndex(), c.top() - 3 - 3);
    }
  }
  CTile b = c.encrypt(xs);
  // Block size 30 was accepted above and 31 is not; expandPoly refuses 31 roots as well, and an
  // empty root list is refused too.
  EXPECT_THROW(fe.polyEvalByRootsInPlace(b, Roots(3, {0.5, 0}), 1, 31), std::invalid_argument);
  EXPECT_THROW(fe.polyEvalByRootsInPlace(b, Roots(), 1, -1), assert_error);
  EXPECT_THROW(FunctionEvaluator::expandPoly(Roots(31, {1, 0})), assert_error);
}

TEST(RootsTest, rootsSaverChecksAndMatches)
{
  // Three coefficients mean degree 2, which needs two roots, but only one is given.
  EXPECT_THROW(PolyRootsSaver({1, 2, 3}, {{1, 0}}), std::invalid_argument);
  PolyRootsSaver p({2, 3, 1}, {{-1, 0}, {-2, 0}});
  EXPECT_TRUE(p.isEqual({4, 6, 2}, 0.01));
  EXPECT_FALSE(p.isEqual({2, 3, 1.02}, 0.01));
  // Lists of different length never match, whatever the tolerance.
  EXPECT_FALSE(p.isEqual({2, 3}, 0.01));
  PolyRootsSaver scaled({4, 6, 2}, {{-1, 0}, {-2, 0}});
  // The constructor divides by the leading coefficient, here 2, so that multiples of one
  // polynomial are stored alike.
  EXPECT_EQ(scaled.getCoefs(), (std::vector<double>{2, 3, 1}));
}

} // namespace
} // namespace ulvarix
