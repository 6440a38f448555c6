/*
 * Runs rearrangements on encrypted tile tensors and compares the decrypted result with the same
 * change made to plain values. The fixture owns the context and the encoder; a test encrypts
 * counting values under a chosen tile shape, calls the operation, then checks shape, values or
 * both. Refusals are checked by exception type, or by full message through errorOf.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "hebase/SimContexts.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTRemapOps.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

class TTRemapOpsTest : public testing::Test
{
protected:
  // Tile sizes in these tests multiply to 16, the first number here, as in 2 x 4 x 2. Members
  // initialize in declaration order, so the context must stay above the encoder that uses it.
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(16, 6));
  TTEncoder enc{*he, NONE};

  CTileTensor encrypt(const DoubleTensor& vals, const TTShape& shape)
  {
    CTileTensor res(*he);
    enc.encodeEncrypt(res, shape, vals);
    return res;
  }

  DoubleTensor decrypt(const CTileTensor& t) { return enc.decryptDecodeDouble(t); }
};

DoubleTensor reshaped(DoubleTensor t, const vector<int>& sizes, bool colMajor)
{
  t.reshape(sizes, false, colMajor);
  return t;
}

} // namespace

TEST_F(TTRemapOpsTest, ReorderDimsMatchesDense)
{
  struct Case {
    vector<int> sizes;
    vector<int> tiles;
    vector<int> order;
  };
  const Case cases[] = {
      {{4, 3}, {4, 4}, {0, 1}},       {{4, 3}, {4, 4}, {1, 0}},       {{3, 5}, {2, 8}, {1, 0}},
      {{2, 3, 2}, {2, 4, 2}, {2, 0, 1}}, {{4, 1}, {4, 4}, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order[0] * 100 + c.sizes[0]);
    DoubleTensor vals = counting(c.sizes);
    CTileTensor src = encrypt(vals, TTShape(c.tiles));
    CTileTensor res = TTRemapOps::getReorderDims(src, c.order);
    DoubleTensor expected = vals;
    expected.reorderDims(c.order);
    DoubleTensor got = decrypt(res);
    got.reshape(expected.getShape(), false, false);
    expectNear(got, expected);
    // Only the original sizes are permuted. Sizes {3, 5} in tiles {2, 8} with order {1, 0} become
    // {5, 3}, still in tiles {2, 8}.
    EXPECT_EQ(res.getShape().getTileSizes(), src.getShape().getTileSizes());
  }
  CTileTensor src = encrypt(counting({4, 4}), TTShape({4, 4}));
  EXPECT_EQ(TTRemapOps::getReorderDims(src, {0, 1}).getChainIndex(), src.getChainIndex());
  // An order must name each source dim once: {0, 0} repeats one and {0} leaves one out.
  EXPECT_THROW(TTRemapOps::getReorderDims(src, {0, 0}), invalid_argument);
  EXPECT_THROW(TTRemapOps::getReorderDims(src, {0}), invalid_argument);
}

TEST_F(TTRemapOpsTest, MoveDimAgreesWithPermutator)
{
  DoubleTensor vals = counting({4, 1});
  CTileTensor src = encrypt(vals, TTShape({4, 4}));
  TTShape layout({4, 4});
  // Incomplete dims supply tile sizes only; the original sizes come from the reordered source.
  layout.getDim(0).setIncomplete();
  layout.getDim(1).setIncomplete();
  int s = 0;
  int d = 0;
  ASSERT_TRUE(TTRemapOps::reorderFitsMoveDim(src.getShape(), {1, 0}, layout, s, d));
  EXPECT_EQ(s, 0);
  EXPECT_EQ(d, 1);
  // The calls differ just in the last flag, so both routes must give equal shapes and values.
  CTileTensor fast = TTRemapOps::getReorderDimsAndModifyTileLayout(src, {1, 0}, layout, 2, false);
  CTileTensor slow = TTRemapOps::getReorderDimsAndModifyTileLayout(src, {1, 0}, layout, 2, true);
  EXPECT_EQ(fast.getShape().getOriginalSizes(), vector<int>({1, 4}));
  EXPECT_EQ(slow.getShape().getOriginalSizes(), vector<int>({1, 4}));
  DoubleTensor a = decrypt(fast);
  expectNear(a, decrypt(slow));
  // Counting starts at 1, so index 2 holds 3, and the scalar 2 makes it 6.
  EXPECT_NEAR(a.at(0, 2), 6, 1e-6);
  EXPECT_THROW(TTRemapOps::isShapeValidForMoveDim(src.getShape(), 0, 5), out_of_range);
}

TEST_F(TTRemapOpsTest, ReorderWithLayoutDropsUnitDims)
{
  DoubleTensor vals = counting({1, 3, 1, 2});
  CTileTensor src = encrypt(vals, TTShape({1, 4, 1, 4}));
  TTShape layout({4, 2, 2});
  for (int i = 0; i < 3; ++i)
    layout.getDim(i).setIncomplete();
  // An entry of -1 inserts a dim of size 1. From {1, 3, 1, 2}, this order takes size 2, adds 1,
  // takes size 3 and gives {2, 1, 3}.
  CTileTensor res = TTRemapOps::getReorderDimsAndModifyTileLayout(src, {3, -1, 1}, layout);
  EXPECT_EQ(res.getShape().getOriginalSizes(), vector<int>({2, 1, 3}));
  EXPECT_EQ(res.getShape().getTileSizes(), vector<int>({4, 2, 2}));
  DoubleTensor got = decrypt(res);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_NEAR(got.at(i, 0, j), vals.at(0, j, 0, i), 1e-6);

  // The order leaves out dim 0, which has size 2 here, so dropping it would lose values.
  CTileTensor wide = encrypt(counting({2, 3, 1, 2}), TTShape({2, 2, 1, 4}));
  EXPECT_THROW(TTRemapOps::getReorderDimsAndModifyTileLayout(wide, {3, -1, 1}, layout), assert_error);
}

TEST_F(TTRemapOpsTest, ReshapeAndFlatten)
{
  DoubleTensor vals = counting({2, 3});
  CTileTensor src = encrypt(vals, TTShape({4, 4}));
  for (bool colMajor : {false, true}) {
    SCOPED_TRACE(colMajor);
    CTileTensor res = TTRemapOps::getReshape(src, {3, 2}, {0, 1}, {0, 1}, colMajor);
    expectNear(decrypt(res), reshaped(vals, {3, 2}, colMajor));
  }
  // The last argument multiplies the values. The lambda scales a copy, because vals is needed
  // unscaled below.
  expectNear(decrypt(TTRemapOps::getReshape(src, {2, 3}, {0, 1}, {0, 1}, false, 2)), [&] {
    DoubleTensor t = vals;
    t.multiplyScalar(2);
    return t;
  }());
  EXPECT_EQ(errorOf([&] { TTRemapOps::getReshape(src, {3, 3}, {0, 1}, {0, 1}); }),
            "Reshape must keep the same number of original slots, the destination original shape provided is [3,3]");
  EXPECT_THROW(TTRemapOps::getReshape(src, {6, 0}, {0, 1}, {0, 1}), runtime_error);
  EXPECT_THROW(TTRemapOps::getReshape(src, {6}, {0, 1}, {0, 1}), runtime_error);

  // Dims before the axis are multiplied into the first result dim, the others into the second: {2,
  // 3} gives {1, 6} for axis 0 and {6, 1} for axis 2, the highest axis accepted.
  CTileTensor f0 = TTRemapOps::getFlatten(src, 0, {0, 1}, {0, 1});
  EXPECT_EQ(f0.getShape().getOriginalSizes(), vector<int>({1, 6}));
  CTileTensor f2 = TTRemapOps::getFlatten(src, 2, {0, 1}, {0, 1});
  EXPECT_EQ(f2.getShape().getOriginalSizes(), vector<int>({6, 1}));
  expectNear(decrypt(f2), reshaped(vals, {6, 1}, false));
  EXPECT_EQ(errorOf([&] { TTRemapOps::getFlatten(src, -1, {0, 1}, {0, 1}); }),
            "Illegal flatten axis -1, axis cannot be negative");
  EXPECT_THROW(TTRemapOps::getFlatten(src, 3, {0, 1}, {0, 1}), runtime_error);
}

TEST_F(TTRemapOpsTest, SliceAndInterleave)
{
  DoubleTensor vals = counting({5, 2});
  CTileTensor src = encrypt(vals, TTShape({4, 4}));
  // The end is exclusive, so 1 to 3 keeps rows 1 and 2.
  CTileTensor sl = TTRemapOps::getSlice(src, {1}, {3}, {0});
  EXPECT_EQ(sl.getShape().getOriginalSizes(), vector<int>({2, 2}));
  expectNear(decrypt(sl), vals.getSlice(0, 1, 2));
  EXPECT_THROW(TTRemapOps::getSlice(src, {1}, {6}, {0}), assert_error);

  // One entry per dim is required, and -1 keeps that dim's tiling as it is.
  CTileTensor same = TTRemapOps::getModifyInterleavedDims(src, {-1, -1});
  expectNear(decrypt(same), vals);
  CTileTensor inter = TTRemapOps::getModifyInterleavedDims(src, {2, -1});
  EXPECT_TRUE(inter.getShape().getDim(0).isInterleaved());
  expectNear(decrypt(inter), vals);
  EXPECT_THROW(TTRemapOps::getModifyInterleavedDims(src, {-1}), invalid_argument);
}
