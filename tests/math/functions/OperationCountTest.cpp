#include <gtest/gtest.h>

#include "hebase/mockup/RunStats.h"
#include "math/CTileTensor.h"
#include "math/DeterminantCalculator.h"
#include "math/FunctionEvaluator.h"
#include "math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"
#include "math/functions/FunctionTestUtils.h"

namespace ulvarix {
namespace {

// Ciphertext-by-ciphertext products counted by the mockup context while f runs.
template <typename F>
int cipherProducts(const fntest::Clear& c, F f)
{
  c.he->startOperationCountTrack();
  f();
  c.he->stopOperationCountTrack();
  auto stats = c.he->getRunStats();
  return stats->getOperationCount(RunStats::MULTIPLY_RAW) + stats->getOperationCount(RunStats::SQUARE_RAW);
}

TEST(OperationCountTest, patersonStockmeyerNeedsFewerProductsOnDensePolynomials)
{
  fntest::Clear c;
  FunctionEvaluator fe(*c.he);
  std::vector<double> dense;
  for (int i = 0; i <= 31; ++i)
    dense.push_back(0.01 * (i % 7) + 0.05);
  std::map<EvalType, int> counts;
  for (EvalType type : {PATERSONSTOCKMAYER, EFFICIENT_POWERS, MIN_DEPTH}) {
    CTile x = c.encrypt(0.5);
    counts[type] = cipherProducts(c, [&] { fe.polyEvalInPlace(x, dense, type); });
  }
  // Every power once.
  EXPECT_EQ(counts[EFFICIENT_POWERS], 30);
  EXPECT_LT(counts[PATERSONSTOCKMAYER], counts[EFFICIENT_POWERS]);
  EXPECT_LE(counts[EFFICIENT_POWERS], counts[MIN_DEPTH]);
}

TEST(OperationCountTest, determinantComputesEveryMinorOnce)
{
  fntest::Clear c;
  CTileTensor m(*c.he);
  DoubleTensor vals = tt::counting({4, 4, 1});
  TTEncoder(*c.he).encodeEncrypt(m, TTShape({1, 1, 8}), vals);
  DeterminantCalculator calc(*c.he, m);
  CTile det(*c.he);
  // Six 2x2 minors of two products, four 3x3 minors of three, and four products on top.
  EXPECT_EQ(cipherProducts(c, [&] { calc.calcDeterminant(det); }), 6 * 2 + 4 * 3 + 4);
  EXPECT_EQ(cipherProducts(c, [&] { calc.calcDeterminant(det); }), 0);
}

TEST(OperationCountTest, signBootstrapsBeforeEachStepThatWouldRunOut)
{
  fntest::Clear c(fntest::Clear::bootstrapping(12, 2, 8));
  FunctionEvaluator fe(*c.he);
  CTile x = c.encrypt(0.5, 8);
  c.he->startOperationCountTrack();
  fe.signInPlace(x, 2, 2, 1, false);
  c.he->stopOperationCountTrack();
  // 8 -> 5 -> 2 by the giant steps; each baby step then starts with a bootstrap, since clearing
  // the imaginary part after it spends a level and f3 leaves 4.
  EXPECT_EQ(c.he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP), 2);
  EXPECT_NEAR(c.decrypt(x)[0], 1, 1e-6);
}

} // namespace
} // namespace ulvarix
