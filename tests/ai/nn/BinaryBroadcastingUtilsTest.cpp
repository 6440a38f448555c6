/*
 * Checks the planning of operations between two tensors of different shapes, where the first one,
 * called stable, comes with a given packed layout. From that layout and the two shapes the
 * utilities deduce where the other operand's dims go, which packed dims to duplicate in either
 * operand, which one a matrix product sums over, and how the result is laid out. Nothing is
 * encrypted: the tests compare plans and the errors of refused ones. Element-wise plans come
 * first, then layouts that spread a dim over several packed dims, weight permutation and matrix
 * products.
 */
#include <gtest/gtest.h>

#include "ai/nn/BinaryBroadcastingUtils.h"
#include "ai/nn/NnLayerTestUtils.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"

using namespace std;
using namespace ulvarix;

TEST(BinaryBroadcastingUtilsTest, ElementWisePlans)
{
  struct Case
  {
    vector<int> stable, other;
    // perm[i] is the dim of the other operand placed in packed dim i, with -1 for none. The dup
    // lists name packed dims.
    vector<int> perm, dupOther, dupStable;
  };
  TensorDimensionMapping id3 = identityMapping(3);
  // Shapes align from the right. {4} against {1, 8, 4} lands in packed dim 2 and is repeated over
  // dim 1 only, since dim 0 has size 1. {8, 1} with {1, 8} gives an 8x8 result, so both operands
  // are repeated, in different dims.
  for (const Case& c : {
           Case{{1, 8, 4}, {4}, {-1, -1, 0}, {1}, {}},
           Case{{8, 1}, {1, 8}, {0, 1, -1}, {0}, {1}},
           Case{{1, 8, 4}, {1, 8, 4}, {0, 1, 2}, {}, {}},
       }) {
    BinaryOpInfo info = BinaryBroadcastingUtils::deduceElementWiseInfo(id3, c.stable, c.other);
    EXPECT_EQ(info.permToApplyOnOther, c.perm) << vectorToString(c.stable) << vectorToString(c.other);
    EXPECT_EQ(info.dimsToDupInOther, c.dupOther) << vectorToString(c.stable) << vectorToString(c.other);
    EXPECT_EQ(info.dimsToDupInStable, c.dupStable) << vectorToString(c.stable) << vectorToString(c.other);
    EXPECT_EQ(info.opDim, -1);
  }
  // A shorter stable operand lends the first free packed dimensions to the leading output dimensions.
  TensorDimensionMapping lastOnly = TensorDimensionMapping::createFromPerm({-1, -1, 0});
  BinaryOpInfo wide = BinaryBroadcastingUtils::deduceElementWiseInfo(lastOnly, {4}, {2, 3, 4});
  EXPECT_EQ(wide.permToApplyOnOther, (vector<int>{0, 1, 2}));
  EXPECT_EQ(wide.dimsToDupInStable, (vector<int>{0, 1}));
  EXPECT_EQ(wide.outputMapping, identityMapping(3));
  // With a leading 1 in place of 2, packed dim 0 needs no duplication, so only dim 1 is left.
  EXPECT_EQ(BinaryBroadcastingUtils::deduceElementWiseInfo(lastOnly, {4}, {1, 3, 4}).dimsToDupInStable, vector<int>{1});
  // The output keeps the stable layout when the stable operand has the full order.
  EXPECT_EQ(BinaryBroadcastingUtils::deduceElementWiseInfo(id3, {1, 8, 4}, {4}).outputMapping, id3);
}

TEST(BinaryBroadcastingUtilsTest, ElementWiseRefusals)
{
  EXPECT_EQ(errorOf([] { BinaryBroadcastingUtils::deduceElementWiseInfo(identityMapping(2), {2, 3, 4}, {4}); }),
            "Cannot perform element-wise binary operation with broadcasting on tensors with result of order 3 in a "
            "tile of order 2");
  TensorDimensionMapping general = TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}, {2, 0}}, 3);
  EXPECT_EQ(errorOf([&] { BinaryBroadcastingUtils::deduceElementWiseInfo(general, {1, 2, 4}, {4}); }),
            "not implemented for generalized");
  EXPECT_EQ(errorOf([] {
              BinaryBroadcastingUtils::deduceElementWiseInfoForGeneralized(identityMapping(3), {1, 2, 4}, {4});
            }),
            "not generalized");
  EXPECT_EQ(errorOf([] {
              BinaryBroadcastingUtils::deduceElementWiseInfoForBinGeneralized(identityMapping(3), {1, 2, 4}, {4});
            }),
            "not generalized");
  EXPECT_THROW(BinaryBroadcastingUtils::deduceElementWiseInfo(identityMapping(3), {}, {4}), assert_error);
}

TEST(BinaryBroadcastingUtilsTest, GeneralizedLayouts)
{
  TensorDimensionMapping split = TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}, {2, 0}}, 3);
  BinaryOpInfo vec = BinaryBroadcastingUtils::deduceElementWiseInfoForGeneralized(split, {1, 5, 8}, {8});
  // {8} takes over the layout of the last stable dim, packed dims 2 and 0, and is repeated over
  // packed dim 1 for the 5 rows.
  EXPECT_EQ(vec.dimsToDupInOther, vector<int>{1});
  EXPECT_EQ(vec.otherLayout, TensorDimensionMapping::createOriginalToPackedGeneral({{2, 0}}, 3));
  EXPECT_EQ(vec.outputMapping, split);
  BinaryOpInfo mat = BinaryBroadcastingUtils::deduceElementWiseInfoForGeneralized(split, {1, 5, 8}, {5, 8});
  EXPECT_TRUE(mat.dimsToDupInOther.empty());
  EXPECT_EQ(mat.otherLayout, TensorDimensionMapping::createOriginalToPackedGeneral({{1}, {2, 0}}, 3));
  BinaryOpInfo narrow = BinaryBroadcastingUtils::deduceElementWiseInfoForGeneralized(split, {1, 5, 8}, {1, 5, 1});
  // Size 1 meets 8 in a dim spread over two packed dims, so both are duplicated, listed in the
  // layout's order.
  EXPECT_EQ(narrow.dimsToDupInOther, (vector<int>{2, 0}));
  EXPECT_THROW(BinaryBroadcastingUtils::deduceElementWiseInfoForGeneralized(split, {1, 5, 8}, {4}), assert_error);

  BinaryOpInfo bin = BinaryBroadcastingUtils::deduceElementWiseInfoForBinGeneralized(split, {1, 1, 8}, {1, 5, 8});
  // This variant lets the stable operand be the one that is repeated. Sizes 4 and 5 below are
  // refused, since neither is 1.
  EXPECT_EQ(bin.dimsToDupInStable, vector<int>{1});
  EXPECT_TRUE(bin.permToApplyOnOther.empty());
  EXPECT_THROW(BinaryBroadcastingUtils::deduceElementWiseInfoForBinGeneralized(split, {1, 4, 8}, {1, 5, 8}),
               assert_error);
}

TEST(BinaryBroadcastingUtilsTest, PermOnWeight)
{
  DoubleTensor w({4, 5});
  for (int i = 0; i < w.size(); ++i)
    w.data()[i] = i;
  DoubleTensor moved = w;
  // Result dim i comes from source dim perm[i]. Index 2 lies beyond this order-2 weight and yields
  // a dim of size 1, so 4x5 becomes 1x4x5.
  BinaryBroadcastingUtils::applyPermOnOther(moved, {2, 0, 1});
  EXPECT_EQ(moved.getShape(), (vector<int>{1, 4, 5}));
  DoubleTensor same = w;
  BinaryBroadcastingUtils::applyPermOnOther(same, {0, 1});
  EXPECT_EQ(same.getFlattened(false), w.getFlattened(false));
  DoubleTensor three({2, 2, 2});
  EXPECT_THROW(BinaryBroadcastingUtils::applyPermOnOther(three, {0, 1}), assert_error);

  int dim = 0, size = 0;
  // Output dim 0 of 3 has no counterpart in a shape of order 2, which gives -1 and size 1. Output
  // dim 2 maps to 2 - (3 - 2) = 1, of size 4.
  BinaryBroadcastingUtils::getInfoForOrigDim({3, 4}, 3, 0, dim, size);
  EXPECT_EQ(make_pair(dim, size), make_pair(-1, 1));
  BinaryBroadcastingUtils::getInfoForOrigDim({3, 4}, 3, 2, dim, size);
  EXPECT_EQ(make_pair(dim, size), make_pair(1, 4));
  EXPECT_TRUE(BinaryBroadcastingUtils::isMapped({nullopt, 2}, 2));
  EXPECT_FALSE(BinaryBroadcastingUtils::isMapped({nullopt, 2}, 0));
}

TEST(BinaryBroadcastingUtilsTest, MatMulPlans)
{
  // Two matrix dims in the first two of three packed dims.
  TensorDimensionMapping id3 = TensorDimensionMapping::createFromPerm({0, 1, -1});
  struct Case
  {
    vector<int> stable, other;
    bool otherLeft;
    vector<int> perm, dupOther, dupStable;
    int opDim;
    vector<int> outPackedToOrig;
  };
  // In 4x8 times 8x2 the shared 8 sits in packed dim 1, which is summed, and the 2 columns take
  // the free packed dim 2. With the other operand on the left, packed dim 0 is summed instead. In
  // the last case the stable row dim has size 1, so the 5 columns reuse packed dim 0 and need no
  // free dim.
  for (const Case& c : {
           Case{{4, 8}, {8, 2}, false, {-1, 0, 1}, {0}, {2}, 1, {0, -1, 1}},
           Case{{8, 2}, {4, 8}, true, {1, -1, 0}, {1}, {2}, 0, {-1, 1, 0}},
           Case{{1, 8}, {8, 5}, false, {1, 0, -1}, {}, {0}, 1, {1, 0, -1}},
       }) {
    BinaryOpInfo info =
        BinaryBroadcastingUtils::deduceMatMulInfo(id3, c.stable, c.other, c.otherLeft, MULTIPLY_AND_SUM);
    EXPECT_EQ(info.permToApplyOnOther, c.perm) << vectorToString(c.stable);
    EXPECT_EQ(info.dimsToDupInOther, c.dupOther) << vectorToString(c.stable);
    EXPECT_EQ(info.dimsToDupInStable, c.dupStable) << vectorToString(c.stable);
    EXPECT_EQ(info.opDim, c.opDim);
    EXPECT_EQ(info.outputMapping, TensorDimensionMapping::createFromPerm(c.outPackedToOrig)) << vectorToString(c.stable);
  }
  // The sizes 4 and 8 occupy both packed dims, which leaves no place for the 2 result columns.
  EXPECT_EQ(errorOf([] {
              BinaryBroadcastingUtils::deduceMatMulInfo(identityMapping(2), {4, 8}, {8, 2}, false, MULTIPLY_AND_SUM);
            }),
            "Internal: NeuralNetUtils: no unmapped dimensions left");
  EXPECT_EQ(errorOf([] {
              BinaryBroadcastingUtils::deduceMatMulInfo(identityMapping(2), {2, 4, 8}, {8, 2}, false, MULTIPLY_AND_SUM);
            }),
            "Cannot matrix-multiply tensors with result of order 3 in a tile of order 2");
}

TEST(BinaryBroadcastingUtilsTest, DiagonalizedMatMulPlans)
{
  TensorDimensionMapping rev = TensorDimensionMapping::createFromPerm({2, 1, 0});
  EXPECT_EQ(errorOf([&] {
              BinaryBroadcastingUtils::deduceMatMulInfo(rev, {1, 4, 4}, {4, 4}, true, DIAGONALIZED_MAT_VEC);
            }),
            "DIAGONALIZED_MAT_VEC currently not supported when \"other\" is left");
  EXPECT_EQ(errorOf([&] {
              BinaryBroadcastingUtils::deduceMatMulInfo(rev, {1, 4, 4}, {4, 4}, true, DIAGONALIZED_MAT_MAT);
            }),
            "DIAGONALIZED_MAT_MAT currently not supported when \"other\" is left");
  BinaryOpInfo two = BinaryBroadcastingUtils::deduceMatMulInfo(rev, {1, 4, 4}, {4, 4}, false, DIAGONALIZED_MAT_MAT);
  // In the reversed layout packed dim 2 carries the leading dim, which the order-2 operand lacks,
  // so it is listed for duplication even though the stable size there is 1.
  EXPECT_EQ(two.dimsToDupInOther, vector<int>{2});
  EXPECT_EQ(two.permToApplyOnOther, (vector<int>{1, 0, -1}));
  BinaryOpInfo three = BinaryBroadcastingUtils::deduceMatMulInfo(rev, {1, 4, 4}, {1, 4, 4}, false, DIAGONALIZED_MAT_MAT);
  EXPECT_EQ(three.permToApplyOnOther, (vector<int>{2, 1, 0}));
  EXPECT_THROW(BinaryBroadcastingUtils::deduceMatMulInfo(identityMapping(3), {1, 4, 4}, {4, 4}, false,
                                                         DIAGONALIZED_MAT_MAT),
               assert_error);
  BinaryOpInfo vec = BinaryBroadcastingUtils::deduceMatMulInfo(rev, {1, 4, 4}, {4, 4}, false, DIAGONALIZED_MAT_VEC);
  EXPECT_EQ(vec.permToApplyOnOther, (vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(vec.opDim, -1);
}
