/*
 * Checks the maximum over one dimension of an encrypted tile tensor against a search over the
 * clear values. Each test packs a matrix into tiles of 4 by 2 slots and passes it to the
 * evaluator, which overwrites the source with the maxima and fills a second tensor with the
 * indicator. The cases cover one and several tiles, a dimension that is already duplicated, and
 * shapes that must be refused.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "math/CTileTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/MinMaxEvaluator.h"
#include "math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"
#include "math/functions/FunctionTestUtils.h"

namespace ulvarix {
namespace {

struct MaxOverDimFixture : public ::testing::Test
{
  // Members are built in declaration order, and the later ones take c.he or fe, so c has to stay
  // first and fe before mme.
  fntest::Clear c{8, 200};
  TTEncoder enc{*c.he};
  FunctionEvaluator fe{*c.he};
  MinMaxEvaluator mme{*c.he, fe};

  // Distinct values in [0, 1] over [rows, 2], row-major.
  static DoubleTensor values(int rows)
  {
    DoubleTensor t(std::vector<int>{rows, 2});
    std::vector<double> v;
    // 7 shares no factor with rows * 2 for the row counts used here, so no value repeats and each
    // column has one argmax. With 4 rows the columns hold 0, 6, 4, 2 and 7, 5, 3, 1 eighths. A
    // multiple of 7 rows would bring ties.
    for (int i = 0; i < rows * 2; ++i)
      v.push_back(((i * 7) % (rows * 2)) / (rows * 2.0));
    t.init(v, false);
    return t;
  }
};

TEST_F(MaxOverDimFixture, maximumAndIndicatorOverTilesAndSlots)
{
  // With 4 slots along dimension 0 these counts fill one, two and three tiles, so three also
  // covers a tile count that is not a power of two.
  for (int rows : {4, 8, 12}) {
    DoubleTensor vals = values(rows);
    CTileTensor src(*c.he);
    enc.encodeEncrypt(src, TTShape({4, 2}), vals);
    CTileTensor ind(*c.he);
    mme.maxOverDim(src, ind, 0, 3, 2, 1);

    std::vector<double> maxima(2, -1);
    std::vector<int> argmax(2, -1);
    for (int r = 0; r < rows; ++r)
      for (int col = 0; col < 2; ++col)
        if (vals.at(r, col) > maxima[col]) {
          maxima[col] = vals.at(r, col);
          argmax[col] = r;
        }
    // The source shrinks to one row whose value fills the whole dimension, while the indicator
    // keeps the original rows.
    EXPECT_TRUE(src.getShape().getDim(0).isFullyDuplicated()) << rows;
    DoubleTensor got = enc.decryptDecodeDouble(src);
    ASSERT_EQ(got.getShape(), (std::vector<int>{1, 2}));
    EXPECT_NEAR(got.at(0, 0), maxima[0], 1e-3) << rows;
    EXPECT_NEAR(got.at(0, 1), maxima[1], 1e-3) << rows;

    DoubleTensor indicator = enc.decryptDecodeDouble(ind);
    ASSERT_EQ(indicator.getShape(), (std::vector<int>{rows, 2}));
    for (int r = 0; r < rows; ++r)
      for (int col = 0; col < 2; ++col)
        EXPECT_NEAR(indicator.at(r, col), r == argmax[col] ? 1 : 0, 1e-3) << rows << " rows, at " << r << "," << col;
  }
}

TEST_F(MaxOverDimFixture, duplicatedDimIsItsOwnMaximum)
{
  DoubleTensor vals = values(1);
  CTileTensor src(*c.he);
  enc.encodeEncrypt(src, TTShape({4, 2}).getWithDuplicatedDim(0), vals, 30);
  CTileTensor ind(*c.he);
  mme.maxOverDim(src, ind, 0, 3, 2, 1);
  tt::expectNear(enc.decryptDecodeDouble(src), vals);
  DoubleTensor ones;
  ones.init(std::vector<int>{1, 2}, 1.0);
  tt::expectNear(enc.decryptDecodeDouble(ind), ones);
  // With a single duplicated row there is nothing to compare, so the indicator is all ones and
  // stays at the source's chain index.
  EXPECT_EQ(ind.getChainIndex(), 30);
}

TEST_F(MaxOverDimFixture, refusedDims)
{
  CTileTensor unused(*c.he);
  // Six rows need two tiles of four, which leaves two row positions unused.
  enc.encodeEncrypt(unused, TTShape({4, 2}), values(6));
  CTileTensor ind(*c.he);
  EXPECT_EQ(tt::errorOf([&] { mme.maxOverDim(unused, ind, 0, 3, 2, 1); }),
            "MinMaxEvaluator::maxOverDim() does not support computing maximum over a dimension with unused slots");
  EXPECT_EQ(tt::errorOf([&] { mme.maxOverDim(unused, ind, 2, 3, 2, 1); }),
            "Dimension 2 does not exist in this tile tensor");
  CTileTensor twoTiles(*c.he);
  enc.encodeEncrypt(twoTiles, TTShape({4, 2}), values(8));
  EXPECT_NE(tt::errorOf([&] { mme.maxInTilesOverDim(twoTiles, ind, 0, 3, 2, 1); }).find("external size larger"),
            std::string::npos);
}

} // namespace
} // namespace ulvarix
