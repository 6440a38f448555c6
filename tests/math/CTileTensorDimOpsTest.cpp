/*
 * Checks operations that work along one dimension of an encrypted tile tensor: sums, products and
 * duplication, and also masking a tile by a tensor's shape. Dense tensors give the expected
 * values, while the shape text shows in what state the tile's other slots are left. That state
 * limits what may follow; duplication, for example, refuses a dimension whose unused slots are
 * unknown.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "hebase/Encoder.h"
#include "support/BackEnds.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

// Runs on every back end; the real one has more slots, which widen the last dim's tiles.
class CTileTensorDimOpsTest : public testing::TestWithParam<backends::BackEnd>
{
protected:
  shared_ptr<HeContext> he = backends::context(GetParam(), 16, 8);
  TTEncoder enc{*he, NONE};
  double eps = GetParam().eps;
  // Slots per 16.
  int x = he->slotCount() / 16;

  // A shape text whose last tile size is written L.
  string withLast(string text, int tileSize) const
  {
    // The three characters /L] are replaced, so tile size 4 with x = 2 gives /8].
    size_t at = text.rfind("/L]");
    return text.replace(at, 3, "/" + to_string(tileSize * x) + "]");
  }

  CTileTensor encrypt(const DoubleTensor& vals, const TTShape& shape)
  {
    CTileTensor res(*he);
    enc.encodeEncrypt(res, shape, vals);
    return res;
  }

  // The tensor is taken by value, so the caller's copy keeps its unsummed values.
  static DoubleTensor summed(DoubleTensor t, int dim)
  {
    t.sumOverDim(dim);
    return t;
  }
};

} // namespace

TEST_P(CTileTensorDimOpsTest, SumOverDimMarksTheDim)
{
  struct Case {
    vector<int> sizes;
    int dim;
    string shapeAfter;
  };
  // A sum over the last dimension ends in one slot with leftovers beside it (1?), while a sum over
  // the first fills all four rows of the tile with the result (*). Size 11 spans three tiles, the
  // last partly filled, so tiles are also summed with each other.
  const Case cases[] = {
      {{4, 3}, 1, "[4/4, 1?/L]"},
      {{4, 3}, 0, "[*/4, 3/L]"},
      {{11, 3}, 0, "[*/4, 3/L]"},
      {{4, 13}, 1, "[4/4, 1?/L]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shapeAfter);
    DoubleTensor vals = counting(c.sizes);
    CTileTensor t = encrypt(vals, TTShape({4, 4 * x}));
    t.sumOverDim(c.dim);
    EXPECT_EQ(t.getShape().toString(), withLast(c.shapeAfter, 4));
    expectNear(enc.decryptDecodeDouble(t), summed(vals, c.dim), eps);
    EXPECT_NEAR(t.assertIntegrity(eps), 0, eps);
  }
}

TEST_P(CTileTensorDimOpsTest, SumTilesAloneAndErrors)
{
  CTileTensor t = encrypt(counting({8, 3}), TTShape({4, 4 * x}));
  EXPECT_EQ(errorOf([&] { t.sumInTilesOverDim(0); }),
            "Dimension 0 spans 2 tiles, and a sum in tiles sums within one: sum over the tiles first "
            "(sum_tiles_over_dim), or sum over the whole dimension (sum_over_dim)");
  // Adds the two tiles into one, after which the dimension has size 4 and fits a single tile.
  t.sumTilesOverDim(0);
  EXPECT_EQ(t.getShape().toString(), withLast("[4/4, 3/L]", 4));
  EXPECT_EQ(t.getNumUsedTiles(), 1);
  CTileTensor u = encrypt(counting({4, 3}), TTShape({4, 4 * x}));
  // The scalar makes the unused slots unknown. This tensor also has three columns, so the message
  // shows that unknown slots are checked before the original size.
  u.addScalar(1);
  EXPECT_EQ(errorOf([&] { u.duplicateOverDim(1); }),
            "Operation duplicateOverDim is not applicable to a dimension with unknown values in unused slots");
  EXPECT_EQ(errorOf([&] { encrypt(counting({4, 3}), TTShape({4, 4 * x})).duplicateOverDim(1); }),
            "Duplicate operator not allowed with original size larger than one");
}

TEST_P(CTileTensorDimOpsTest, DuplicateOverDimFillsTheTile)
{
  DoubleTensor col = counting({4, 1});
  CTileTensor t = encrypt(col, TTShape({4, 4 * x}));
  t.duplicateOverDim(1);
  EXPECT_EQ(t.getShape().toString(), withLast("[4/4, */L]", 4));
  expectNear(enc.decryptDecodeDouble(t), col, eps);
  EXPECT_NEAR(t.assertIntegrity(eps), 0, eps);
}

TEST_P(CTileTensorDimOpsTest, MultiplyAndSumIsMatrixVector)
{
  DoubleTensor m = counting({4, 6});
  DoubleTensor v = counting({1, 6}, -2);
  CTileTensor cm = encrypt(m, TTShape({2, 8 * x}));
  // With the vector repeated along dimension 0, its one tile meets both tile rows of the matrix,
  // and summing the products over dimension 1 gives the 4 x 1 matrix-vector product.
  CTileTensor cv = encrypt(v, TTShape({2, 8 * x}).getWithDuplicatedDim(0));
  DoubleTensor prod(m);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 6; ++j)
      prod.at(i, j) *= v.at(0, j);
  CTileTensor res = cm.getMultiplyAndSum(cv, 1);
  expectNear(enc.decryptDecodeDouble(res), summed(prod, 1), eps);
  PTileTensor pv(*he);
  enc.encode(pv, TTShape({2, 8 * x}).getWithDuplicatedDim(0), v);
  expectNear(enc.decryptDecodeDouble(pv.getMultiplyAndSum(cm, 1)), summed(prod, 1), eps);
}

TEST_P(CTileTensorDimOpsTest, MultiplyOverDimUsesBalancedTree)
{
  // Scaled so that the products fit the real back end's integer precision.
  DoubleTensor vals = counting({5, 3}, 1);
  vals.multiplyScalar(0.4);
  CTileTensor t = encrypt(vals, TTShape({1, 16 * x}));
  int ci = t.getChainIndex();
  t.multiplyOverDim(0);
  // Five factors shrink to 3, 2 and then 1 tile in three rounds of multiplication; a chain from
  // left to right would cost four.
  EXPECT_EQ(t.getChainIndex(), ci - 3);
  DoubleTensor expected({1, 3});
  for (int j = 0; j < 3; ++j) {
    double p = 1;
    for (int i = 0; i < 5; ++i)
      p *= vals.at(i, j);
    expected.at(0, j) = p;
  }
  expectNear(enc.decryptDecodeDouble(t), expected, GetParam().isReal() ? 0.05 : 1e-3);
  EXPECT_EQ(errorOf([&] { encrypt(vals, TTShape({2, 8 * x})).multiplyOverDim(0); }),
            "CTileTensor::multiplyOverDim - dim to multiply over must be of width 1");
}

TEST_P(CTileTensorDimOpsTest, DuplicateAndMaskTileZeroesUnusedSlots)
{
  CTileTensor t = encrypt(counting({3, 3}), TTShape({4, 4 * x}));
  CTile ones(*he);
  // This tile holds 5 in all slots, also those t does not use. The result takes only the shape
  // from t: 5 in the 3 x 3 used slots and zero elsewhere.
  Encoder(*he).encodeEncrypt(ones, vector<double>(he->slotCount(), 5.0));
  CTileTensor masked = t.duplicateAndMaskTile(ones);
  DoubleTensor fives({3, 3});
  fives.init({3, 3}, 5.0);
  expectNear(enc.decryptDecodeDouble(masked), fives, eps);
  EXPECT_NEAR(masked.assertIntegrity(eps), 0, eps);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, CTileTensorDimOpsTest, testing::ValuesIn(backends::all()), backends::nameOf);
