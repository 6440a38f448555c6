/*
 * Exercises TensorDimensionMapping, which relates the dimensions of a plain tensor to those of a
 * packed one, in both directions. A packed dimension may be unmapped, and in general mappings a
 * plain dimension may have no packed dimension or be split over several. The tests go from
 * construction and queries to choosing split sizes, building a TTShape and moving tensor data
 * there and back, then to edits and saving. Queries that need a one-to-one answer are expected to
 * fail on mappings that cannot give one.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/PlainTensorMetadata.h"
#include "ai/TensorDimensionMapping.h"
#include "hebase/TestUtils.h"
#include "hebase/utils/Assert.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"

using namespace std;
using namespace ulvarix;

namespace {

using hetest::errorOf;

// Fills the tensor with 0, 1, 2 and so on, so that an element's value identifies its original
// position and a misplaced one is noticed.
DoubleTensor sequential(const vector<int>& shape)
{
  DoubleTensor t(shape);
  vector<double> vals(t.size());
  for (size_t i = 0; i < vals.size(); ++i)
    vals[i] = static_cast<double>(i);
  t.init(vals, false);
  return t;
}

TEST(TensorDimensionMappingTest, ConstantsAndText)
{
  EXPECT_EQ(TensorDimensionMapping().toString(), "plainToPacked: [] (packedOrder=0) packedToPlain=");
  // Plain dimension 0 goes to packed 2 and plain 1 to packed 1; the underscore marks packed
  // dimension 0 as unmapped.
  EXPECT_EQ(TENSOR_DIM_MAPPING_XB.toString(), "plainToPacked: [[2], [1]] (packedOrder=3) packedToPlain=_,1,0,");
  EXPECT_EQ(TENSOR_DIM_MAPPING_XYB_C.toString(),
            "plainToPacked: [[2], [], [0], [1]] (packedOrder=3) packedToPlain=2,3,0,");
  EXPECT_EQ(TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST.toString(),
            "plainToPacked: [[2], [0], [1], []] (packedOrder=3) packedToPlain=1,2,0,");
  EXPECT_TRUE(TENSOR_DIM_MAPPING_XYB_C.getIsGeneral());
  // The list is indexed by packed dimension and holds plain dimensions, with -1 for unmapped.
  EXPECT_EQ(TensorDimensionMapping::createFromPerm({-1, 1, 0}), TENSOR_DIM_MAPPING_XB);
  EXPECT_EQ(TENSOR_DIM_MAPPING_XB.getFirstUnmappedPackedDim(), 0);
  EXPECT_EQ(TENSOR_DIM_MAPPING_XB.origToPackedDim(0), 2);
  EXPECT_EQ(TENSOR_DIM_MAPPING_XB.getOrigToPackedMapping(), vector<int>({2, 1}));
  ostringstream titled;
  TENSOR_DIM_MAPPING_XB.debugPrint("m", VERBOSITY_REGULAR, titled);
  EXPECT_EQ(titled.str().substr(0, 25), "TensorDimensionMapping m:");
}

TEST(TensorDimensionMappingTest, ConstructionErrors)
{
  EXPECT_EQ(errorOf([] { TensorDimensionMapping({0, 0}); }),
            "Illegal map provided. Plain dimension 0 appears more than once");
  // Plain dimension 1 is named although no packed dimension holds plain dimension 0.
  EXPECT_THROW(TensorDimensionMapping({1, nullopt}), out_of_range);
  // Two plain dimensions claim packed dimension 0. The next check names packed dimension 2, which
  // is outside a packed order of 2.
  EXPECT_THROW(TensorDimensionMapping::createOriginalToPackedGeneral({{0}, {0}}, 2), invalid_argument);
  EXPECT_THROW(TensorDimensionMapping::createOriginalToPackedGeneral({{2}}, 2), out_of_range);
}

TEST(TensorDimensionMappingTest, QueryErrors)
{
  EXPECT_EQ(errorOf([] { TENSOR_DIM_MAPPING_XYB_C.origToPackedDim(1); }),
            "Tensor dimension mapping " + TENSOR_DIM_MAPPING_XYB_C.toString() +
                " defined that original dimension 1 is unmapped");
  // Plain dimension 1 spans packed dimensions 0 and 1, so it has no single packed counterpart and
  // the flat mapping queries fail.
  auto split = TensorDimensionMapping::createOriginalToPackedGeneral({{2}, {0, 1}}, 3);
  EXPECT_NE(errorOf([&] { split.origToPackedDim(1); }).find(" is mapped to multiple dimensions"), string::npos);
  EXPECT_THROW(split.getPackedToOrigMapping(), runtime_error);
  EXPECT_THROW(split.getOrigToPackedMapping(), runtime_error);
  vector<int> perm = {0, 1};
  EXPECT_EQ(errorOf([&] { split.convertPermFromOrigToPacked(perm); }), "convertPermFromOrigToPacked not implemented");
  // Entries are plain dimensions, rewritten in place as packed ones: 1 stays 1, 0 becomes 2, and
  // -1 is kept.
  vector<int> perm2 = {1, -1, 0};
  TENSOR_DIM_MAPPING_XB.convertPermFromOrigToPacked(perm2);
  EXPECT_EQ(perm2, vector<int>({1, -1, 2}));
  auto full = TensorDimensionMapping::createFromPerm({0, 1});
  EXPECT_NE(errorOf([&] { full.getFirstUnmappedPackedDim(); }).find("No unmapped packed dims left"), string::npos);
}

TEST(TensorDimensionMappingTest, DefaultSplitSizes)
{
  auto m = TensorDimensionMapping::createOriginalToPackedGeneral({{2}, {0, 1}}, 3);
  // The 12 elements of plain dimension 1 first fill the tile of 4 in packed dimension 0, leaving
  // 12 / 4 = 3 for packed dimension 1. The dynamic batch stays -1 in packed dimension 2. A size of
  // 10 fails because 4 does not divide it.
  EXPECT_EQ(m.defaultSplitSizes({-1, 12}, {4, 8, 16}), vector<int>({4, 3, -1}));
  EXPECT_THROW(m.defaultSplitSizes({-1, 10}, {4, 8, 16}), assert_error);
  EXPECT_THROW(m.defaultSplitSizes({-1}, {4, 8, 16}), assert_error);
  auto three = TensorDimensionMapping::createFromPerm({0, 1, 2});
  EXPECT_EQ(errorOf([&] { three.defaultSplitSizes({-1, 3, -1}, {1, 1, 1}); }), "Duplicate dynamic batch dim: 0 and 2");
  // Plain dimension 1 has no packed dimension here, so its size of 3 has nowhere to go. A -1 in
  // the same place gets its own message.
  EXPECT_NE(errorOf([] { TENSOR_DIM_MAPPING_XYB_C.defaultSplitSizes({2, 3, 4, 5}, {4, 4, 4}); })
                .find("Plain shape [2,3,4,5] mismatches tensor dimension mapping: "),
            string::npos);
  EXPECT_NE(errorOf([] { TENSOR_DIM_MAPPING_XYB_C.defaultSplitSizes({2, -1, 4, 5}, {4, 4, 4}); })
                .find(" must map a dynamic batch dimension 1"),
            string::npos);
  // An unknown size cannot be divided among several packed dimensions.
  EXPECT_NE(errorOf([&] { m.defaultSplitSizes({3, -1}, {4, 8, 16}); }).find("to multiple packed dimensions"),
            string::npos);
}

TEST(TensorDimensionMappingTest, BuildSimpleTtShape)
{
  TTShape layout({1, 16, 8});
  // Packed dimension 0 is unmapped and becomes a duplicated dimension of size 1, the 10 features
  // go into a tile of 16, and the dynamic batch leaves packed dimension 2 incomplete.
  TTShape shape = TENSOR_DIM_MAPPING_XB.buildSimpleTtShape(PlainTensorMetadata({-1, 10}, true, 0), layout);
  ASSERT_EQ(shape.getNumDims(), 3);
  EXPECT_EQ(shape.getDim(0).getOriginalSize(), 1);
  EXPECT_EQ(shape.getDim(0).getTileSize(), 1);
  EXPECT_TRUE(shape.getDim(0).isFullyDuplicated());
  EXPECT_EQ(shape.getDim(1).getOriginalSize(), 10);
  EXPECT_EQ(shape.getDim(1).getTileSize(), 16);
  EXPECT_TRUE(shape.getDim(2).isIncomplete());
  EXPECT_EQ(shape.getDim(2).getTileSize(), 8);

  // With a tile of 4 in the unmapped dimension, its single value is duplicated 4 times.
  TTShape unmapped = TENSOR_DIM_MAPPING_XB.buildSimpleTtShape(PlainTensorMetadata({4, 10}, true, 0), TTShape({4, 16, 8}));
  EXPECT_EQ(unmapped.getDim(0).getNumDuplicated(), 4);

  EXPECT_NE(errorOf([&] { TENSOR_DIM_MAPPING_XB.buildSimpleTtShape(PlainTensorMetadata({4}, true, 0), layout); })
                .find("has order that mismatches the original order"),
            string::npos);
  EXPECT_NE(errorOf([&] {
              TENSOR_DIM_MAPPING_XB.buildSimpleTtShape(PlainTensorMetadata({4, 3}, true, 0), TTShape({16, 8}));
            }).find("has number of dims that mismatches the order"),
            string::npos);
}

TEST(TensorDimensionMappingTest, UnmappedDimWithLargestTile)
{
  // Packed dimension 1 is mapped, so its tile of 32 never counts. Among the others, a tie goes to
  // the lowest index: tiles 4, 8, 8 in dimensions 0, 2, 3 select 2.
  auto m = TensorDimensionMapping::createFromPerm({-1, 0, -1, -1});
  EXPECT_EQ(m.getUnmappedPackedDimWithLargestTile(TTShape({4, 32, 8, 8})), 2);
  EXPECT_EQ(m.getUnmappedPackedDimWithLargestTile(TTShape({8, 32, 8, 8})), 0);
  EXPECT_EQ(m.getUnmappedPackedDimWithLargestTile(TTShape({2, 32, 4, 8})), 3);
  EXPECT_THROW(m.getUnmappedPackedDimWithLargestTile(TTShape({2, 32})), runtime_error);
}

TEST(TensorDimensionMappingTest, SimpleConversionRoundTrip)
{
  DoubleTensor orig = sequential({3, 5});
  DoubleTensor t = orig;
  TENSOR_DIM_MAPPING_XB.convertTensorFromOrigToPacked(t);
  // The batch of 3 moves to the last packed dimension, the 5 features to the middle, and the
  // unmapped first dimension gets size 1. Converting back drops that dimension again.
  ASSERT_EQ(t.getShape(), vector<int>({1, 5, 3}));
  for (int b = 0; b < 3; ++b)
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(t.at(0, x, b), orig.at(b, x));
  TENSOR_DIM_MAPPING_XB.convertTensorFromPackedToOrig(t);
  EXPECT_EQ(t.getShape(), orig.getShape());
  EXPECT_EQ(t.getFlattened(false), orig.getFlattened(false));

  DoubleTensor wrongOrder = sequential({3, 5, 2});
  EXPECT_NE(errorOf([&] { TENSOR_DIM_MAPPING_XB.convertTensorFromOrigToPacked(wrongOrder); })
                .find("Original tensor of shape: [3,5,2] has order that mismatches"),
            string::npos);
  DoubleTensor packedWrong = sequential({3, 5});
  EXPECT_NE(errorOf([&] { TENSOR_DIM_MAPPING_XB.convertTensorFromPackedToOrig(packedWrong); })
                .find("Packed tensor of shape: [3,5] has order that mismatches"),
            string::npos);
  // A general mapping needs a TTShape for this conversion, so the overload without one refuses it.
  DoubleTensor img = sequential({2, 3, 4, 5});
  EXPECT_EQ(errorOf([&] { TENSOR_DIM_MAPPING_XYB_C.convertTensorFromOrigToPacked(img); }),
            "convertTensorFromOrigToPacked without ttshape not implemented for generalized");
  // Just one plain dimension is mapped, so a tensor of order 2 does not fit.
  auto withUnmapped = TensorDimensionMapping::createFromPerm({0, -1});
  DoubleTensor bad = sequential({3, 2});
  EXPECT_THROW(withUnmapped.convertTensorFromOrigToPacked(bad), runtime_error);
}

TEST(TensorDimensionMappingTest, GeneralConversionRoundTrip)
{
  // Original dim 1 (12 features) is split over packed dims 0 and 1; the batch goes to dim 2.
  auto m = TensorDimensionMapping::createOriginalToPackedGeneral({{2}, {0, 1}}, 3);
  DoubleTensor orig = sequential({2, 12});
  DoubleTensor t = orig;
  TTShape shape({4, 8, 16});
  // Gives the split explicitly: 4 * 3 covers the 12 features, and 2 is the batch.
  shape.setOriginalSizes({4, 3, 2});
  m.convertTensorFromOrigToPacked(t, shape);
  ASSERT_EQ(t.getShape(), vector<int>({4, 3, 2}));
  // Feature x lands at x / 3 in packed dimension 0 and x % 3 in packed dimension 1; feature 7, for
  // example, is found at (2, 1).
  for (int b = 0; b < 2; ++b)
    for (int x = 0; x < 12; ++x)
      EXPECT_EQ(t.at(x / 3, x % 3, b), orig.at(b, x));
  m.convertTensorFromPackedToOrig(t);
  EXPECT_EQ(t.getShape(), orig.getShape());
  EXPECT_EQ(t.getFlattened(false), orig.getFlattened(false));

  // Incomplete layouts take their split from the tensor's shape and the tile sizes.
  DoubleTensor t2 = orig;
  m.convertTensorFromOrigToPacked(t2, TTShape({4, 8, 16}));
  EXPECT_EQ(t2.getShape(), vector<int>({4, 3, 2}));
  DoubleTensor wrong = sequential({2, 10});
  // Ten features cannot fill the 4 * 3 = 12 places of the requested split.
  EXPECT_THROW(m.mapTensor(wrong, {4, 3, 2}), runtime_error);
}

TEST(TensorDimensionMappingTest, Changes)
{
  auto m = TensorDimensionMapping::createOriginalToPackedGeneral({{2}, {}, {0}, {1}}, 3);
  // The remaining plain dimensions are renumbered: old 1, which was unmapped, becomes 0, and old 3
  // becomes 1 and keeps packed dimension 1. The packed order stays 3, with packed dimensions 0 and
  // 2 now unmapped.
  m.removeDimsFromOrig({0, 2});
  EXPECT_EQ(m.getOrigOrder(), 2);
  EXPECT_EQ(m.getOrder(), 3);
  EXPECT_EQ(m.origToPackedDims(1), vector<int>({1}));
  EXPECT_FALSE(m.packedToOrigDim(0).has_value());
  EXPECT_FALSE(m.packedToOrigDim(2).has_value());
  EXPECT_THROW(m.removeDimsFromOrig({5}), out_of_range);

  auto r = TensorDimensionMapping::createFromPerm({-1, 1, 0});
  // Swaps the plain dimensions while the packed side stays in place, so plain 0 now maps to packed
  // 1 and packed 2 points back to plain 1.
  r.reorderOriginalDims({1, 0});
  EXPECT_EQ(r.origToPackedDim(0), 1);
  EXPECT_EQ(r.packedToOrigDim(2), 1);
  // The new order must list both plain dimensions.
  EXPECT_THROW(r.reorderOriginalDims({0}), assert_error);
}

TEST(TensorDimensionMappingTest, SaveLoad)
{
  for (const TensorDimensionMapping& m : {TENSOR_DIM_MAPPING_XB, TENSOR_DIM_MAPPING_XYB_C, TensorDimensionMapping()}) {
    stringstream ss;
    streamoff written = m.save(ss);
    // Starts from a different mapping, so leftovers from before the load would break the
    // comparison.
    TensorDimensionMapping loaded = TensorDimensionMapping::createFromPerm({0});
    EXPECT_EQ(loaded.load(ss), written);
    EXPECT_EQ(loaded, m);
    EXPECT_EQ(loaded.toString(), m.toString());
  }
  // Saves and reloads a mapping with n plain dimensions, none of them mapped. The round trip works
  // with 100 and is refused with 101; since both steps run here, the check does not tell which one
  // throws.
  auto saveWithOrigCount = [](int n) {
    auto m = TensorDimensionMapping::createOriginalToPackedGeneral(vector<vector<int>>(n), 0);
    stringstream ss;
    m.save(ss);
    TensorDimensionMapping loaded;
    loaded.load(ss);
    return loaded.getOrigOrder();
  };
  EXPECT_EQ(saveWithOrigCount(100), 100);
  EXPECT_THROW(saveWithOrigCount(101), runtime_error);
}

} // namespace
