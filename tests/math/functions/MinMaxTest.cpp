/*
 * Tests encrypted minimum and maximum together with the indicators that tell which input won. It
 * starts from two tiles compared slot by slot, goes on to lists of tiles and to tournaments
 * between the slots of one tile, and ends with the argmax variants. Comparisons are approximate,
 * so results are matched within tolerances, and the last numeric argument of the calls has to
 * bound the differences between the inputs. The two-operand test runs on each listed back end, the
 * others on the clear fixture.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "math/FunctionEvaluator.h"
#include "math/MinMaxEvaluator.h"
#include "math/functions/FunctionTestUtils.h"

namespace ulvarix {
namespace {

using fntest::Clear;

struct MinMaxFixture : public ::testing::Test
{
  // The evaluators are constructed from c.he and mme also from fe, so this declaration order is
  // required.
  Clear c{8, 300};
  FunctionEvaluator fe{*c.he};
  MinMaxEvaluator mme{*c.he, fe};
};

// The comparisons of two tiles on every back end.
class MinMaxOnBackEndTest : public ::testing::TestWithParam<backends::BackEnd>
{
protected:
  fntest::OnBackEnd c{GetParam(), 24};
  FunctionEvaluator fe{*c.he};
  MinMaxEvaluator mme{*c.he, fe};
};

TEST_P(MinMaxOnBackEndTest, twoOperands)
{
  CTile a = c.encrypt(std::vector<double>{3, 1, -2, 0.5, 4, -4, 0, 2});
  CTile b = c.encrypt(std::vector<double>{1, 3, -1, 0.5, -4, 4, 1, -2});
  CTile res(*c.he), ind(*c.he);
  // The indicator is 1 where the first operand wins, 0 where the second does, and 0.5 on a tie, as
  // in slot 3. The largest difference, 4 - (-4), just reaches the bound of 8.
  mme.max(res, ind, a, b, 3, 2, 8);
  fntest::expectNear(c.decrypt(res), {3, 3, -1, 0.5, 4, 4, 1, 2}, c.tol(1e-3), "max");
  fntest::expectNear(c.decrypt(ind), {1, 0, 0, 0.5, 1, 0, 0, 1}, c.tol(1e-3), "max indicator");
  // With the flag set the result is left at twice the maximum: max(3, 1) comes out as 6.
  mme.max(res, ind, a, b, 3, 2, 8, true);
  EXPECT_NEAR(c.decrypt(res)[0], 6, c.tol(1e-3));
  mme.min(res, ind, a, b, 3, 2, 8);
  fntest::expectNear(c.decrypt(res), {1, 1, -2, 0.5, -4, -4, 0, -2}, c.tol(1e-3), "min");
  // For the minimum, 1 marks the slots where the first operand is the smaller one, so this is the
  // complement of the maximum's indicator, and ties stay at 0.5.
  fntest::expectNear(c.decrypt(ind), {0, 1, 1, 0.5, 0, 1, 1, 0}, c.tol(1e-3), "min indicator");
  // The result may overwrite an operand.
  fe.min(a, ind, a, b, 3, 2, 8, false);
  fntest::expectNear(c.decrypt(a), {1, 1, -2, 0.5, -4, -4, 0, -2}, c.tol(1e-3), "min in place");
  EXPECT_THROW(mme.max(res, ind, a, b, -1, 2, 8), std::invalid_argument);
  EXPECT_THROW(mme.min(res, ind, a, b, 2, -1, 8), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, MinMaxOnBackEndTest, ::testing::ValuesIn(backends::all()), backends::nameOf);

TEST_F(MinMaxFixture, minimumOfAList)
{
  struct Case
  {
    std::vector<double> values;
    int argmin;
  };
  // The lengths include one, which needs no comparison, and the odd sizes 3 and 5, where the tiles
  // cannot all be paired. The minimum appears at the front, in the middle and at the end.
  for (const Case& cs : std::vector<Case>{{{5, 2, 7}, 1}, {{5}, 0}, {{4, 6}, 0}, {{9, 8, 7, 6, 5}, 4}, {{3, 4, 5, 1, 6}, 3}}) {
    std::vector<CTile> tiles;
    for (double v : cs.values)
      tiles.push_back(c.encrypt(v));
    CTile res(*c.he);
    std::vector<CTile> inds;
    mme.min(res, inds, tiles, 3, 2, 16);
    EXPECT_NEAR(c.decrypt(res)[0], cs.values[cs.argmin], 1e-3);
    ASSERT_EQ(inds.size(), cs.values.size());
    for (size_t i = 0; i < inds.size(); ++i)
      EXPECT_NEAR(c.decrypt(inds[i])[0], static_cast<int>(i) == cs.argmin ? 1 : 0, 1e-3)
          << "list of " << cs.values.size() << " index " << i;
  }
  CTile res(*c.he);
  std::vector<CTile> inds;
  EXPECT_THROW(mme.min(res, inds, {}, 3, 2, 16), std::invalid_argument);
}

TEST_F(MinMaxFixture, indicatorStates)
{
  // A new Indicator stands for all ones without needing a tile; storing a real tile requires
  // isAllOnes to be cleared as well.
  Indicator ones(*c.he);
  Indicator tile(*c.he);
  tile.tile = c.encrypt(0.25);
  tile.isAllOnes = false;
  Indicator zeros(ones);
  zeros.negate();
  EXPECT_TRUE(zeros.isAllZeros);

  Indicator x(ones);
  // Multiplying all ones by a tile gives that tile's value. multiplyNeg then multiplies by one
  // minus the tile: 0.25 * (1 - 0.25) = 0.1875.
  x.multiply(tile);
  EXPECT_NEAR(c.decrypt(x.tile)[0], 0.25, 1e-12);
  x.multiplyNeg(tile);
  EXPECT_NEAR(c.decrypt(x.tile)[0], 0.25 * 0.75, 1e-12);
  // All zeros absorbs everything: the tile is dropped, and a later product with a real tile leaves
  // the state unchanged.
  x.multiply(zeros);
  EXPECT_TRUE(x.isAllZeros);
  EXPECT_TRUE(x.tile.isEmpty());
  x.multiply(tile);
  EXPECT_TRUE(x.isAllZeros);

  // All ones and all zeros at once is a contradiction. It is rejected as an argument too, even
  // though x is already all zeros and the product would not depend on it.
  Indicator broken(*c.he);
  broken.isAllZeros = true;
  EXPECT_THROW(broken.validate(), assert_error);
  EXPECT_THROW(x.multiply(broken), assert_error);
}

TEST_F(MinMaxFixture, tournamentInsideATile)
{
  std::vector<double> xs = {0.2, 0.9, -0.3, 0.4, 0.1, 0.5, 0.6, -0.8};
  CTile src = c.encrypt(xs);
  CTile ind(*c.he);
  // Blocks of two adjacent slots.
  mme.tournamentMax(src, ind, 1, 2, 3, 2, 2);
  // Both slots of a pair receive the pair's maximum, while the indicator marks only the slot it
  // came from.
  fntest::expectNear(c.decrypt(src), {0.9, 0.9, 0.4, 0.4, 0.5, 0.5, 0.6, 0.6}, 1e-3, "pairs");
  fntest::expectNear(c.decrypt(ind), {0, 1, 0, 1, 0, 1, 1, 0}, 1e-3, "pair indicators");

  CTile same = c.encrypt(xs);
  // Equal start and end sizes leave no round to play: the values stay exact and ind, filled by the
  // call before, becomes empty.
  mme.tournamentMax(same, ind, 4, 4, 3, 2, 2);
  EXPECT_TRUE(ind.isEmpty());
  fntest::expectNear(c.decrypt(same), xs, 0);

  // The differences must stay within the bound of 1 after scaling by 1 / maxAbs.
  CTile arg = c.encrypt(std::vector<double>{0.4, 1.8, 0.6, 0.8, 0.2, 1, 1.2, 0});
  mme.tournamentArgmax(arg, 3, 2, 2);
  fntest::expectNear(c.decrypt(arg), {0, 1, 0, 0, 0, 0, 0, 0}, 1e-3, "argmax");

  CTile tie = c.encrypt(std::vector<double>{0.2, 0.7, 0.7, 0.1, 0, 0, 0, 0});
  mme.tournamentArgmax(tie, 3, 2, 1);
  // Equal maxima share the indicator, 0.5 each, instead of one slot being picked.
  fntest::expectNear(c.decrypt(tie), {0, 0.5, 0.5, 0, 0, 0, 0, 0}, 1e-3, "tie");

  // Doubling from 3 never reaches 8, and 16 exceeds the 8 slots of the tile.
  EXPECT_THROW(mme.tournamentMax(src, ind, 3, 8, 3, 2, 2), assert_error);
  EXPECT_THROW(mme.tournamentMax(src, ind, 1, 16, 3, 2, 2), assert_error);
}

TEST_F(MinMaxFixture, softAndThresholdArgmax)
{
  std::vector<double> xs = {2, 9, 3, 4, 1, 5, 6, 0};
  CTile soft = c.encrypt(xs);
  mme.argmax(soft, 8, 5, 10);
  std::vector<double> got = c.decrypt(soft);
  for (size_t i = 0; i < got.size(); ++i) {
    if (i != 1) {
      // Only the ratio to the winner is checked, since the winner's own slot is not compared with
      // 1 here; the threshold variant below does have to come close to 0 and 1.
      EXPECT_LT(got[i], got[1] * 0.05) << i;
    }
  }

  CTile thr = c.encrypt(xs);
  mme.approxArgmax(thr, 4, 3, 2, 10);
  fntest::expectNear(c.decrypt(thr), {0, 1, 0, 0, 0, 0, 0, 0}, 1e-2, "threshold");
}

} // namespace
} // namespace ulvarix
