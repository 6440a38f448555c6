/*
 * Checks how HeTensorMetadata ties together a plain shape, a mapping from plain to packed
 * dimensions, and a tile tensor shape. validate() compares the three, the batch queries translate
 * a batch dimension through the mapping, and the fill methods carry sizes across in either
 * direction. The constructor and save() refuse inconsistent parts, so tests that need such parts
 * assign the fields directly.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/HeTensorMetadata.h"
#include "hebase/TestUtils.h"
#include "hebase/utils/Assert.h"

using namespace std;
using namespace ulvarix;

namespace {

// The first list gives the tile sizes and the second the original sizes. A TTShape built from
// tiles alone leaves its original sizes unset.
TTShape layout(const vector<int>& tiles, const vector<int>& origSizes)
{
  TTShape s(tiles);
  s.setOriginalSizes(origSizes);
  return s;
}

using hetest::errorOf;

TEST(HeTensorMetadataTest, ValidationTable)
{
  // Plain dimension 0 has no packed counterpart and plain dimension 1 goes to packed dimension 1,
  // out of 2 packed dimensions. Packed dimension 0 therefore has no source, and both unmapped
  // sides must have size 1.
  auto mapping = TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}}, 2);
  struct Case
  {
    HeTensorMetadata m;
    // Empty means the metadata must be accepted; otherwise this is a fragment of the expected
    // message.
    string error;
  };
  // Fills the fields one by one because the constructor with arguments validates and would throw
  // before an invalid case reached the table.
  auto make = [](PlainTensorMetadata p, TensorDimensionMapping map, TTShape s) {
    HeTensorMetadata m;
    m.plainTensorMetadata = p;
    m.tensorDimensionMapping = map;
    m.ttShape = s;
    return m;
  };
  // Neither dimension has an original size, and validate() tolerates at most one such incomplete
  // dimension.
  TTShape twoIncomplete({4, 8});
  // Without a mapping, plain [1,5] passes against original sizes 5 and 3, so an exact match is not
  // demanded. With the mapping, plain size 6 is refused because packed dimension 1 holds 4.
  vector<Case> cases = {
      {make({{1, 4}, true, nullopt}, mapping, layout({2, 4}, {1, 4})), ""},
      {make({{2, 4}, true, nullopt}, mapping, layout({2, 4}, {1, 4})),
       "unmapped original dimension 0 must be of size 1 in the original tensor"},
      {make(PlainTensorMetadata(), TensorDimensionMapping(), twoIncomplete), "contains more than one incomplete dimension"},
      {make({{1, 5}, true, nullopt}, TensorDimensionMapping(), layout({8, 4}, {5, 3})), ""},
      {make({{1, 1, 5}, true, nullopt}, TensorDimensionMapping(), layout({8}, {5})),
       "some dimension sizes of the plain tensor do not appear in the TT shape"},
      {make({{1, 4}, true, nullopt}, mapping, layout({2, 4}, {2, 4})),
       "no original dimension is mapped into dimension 0 of the TT shape"},
      {make({{1, 6}, true, nullopt}, mapping, layout({2, 8}, {1, 4})),
       "the size of plain dimension 1 mismatches the size of the dimension(s) it is mapped to"},
      {make({{1, 4}, true, nullopt}, mapping, layout({1, 2, 4}, {1, 1, 4})), "has number of dims that mismatches"},
      {make({{4}, true, nullopt}, mapping, layout({2, 4}, {1, 4})),
       "has order that mismatches the original order of tensor dimension mapping"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    string msg = errorOf([&] { cases[i].m.validate(false); });
    if (cases[i].error.empty())
      EXPECT_EQ(msg, "");
    else
      EXPECT_NE(msg.find(cases[i].error), string::npos) << msg;
  }
  // Empty metadata passes with false; passing true makes the plain metadata mandatory.
  EXPECT_EQ(errorOf([] { HeTensorMetadata().validate(false); }), "");
  EXPECT_EQ(errorOf([] { HeTensorMetadata().validate(true); }),
            "Illegal HE tensor metadata: plain tensor metadata is missing");
  EXPECT_THROW(HeTensorMetadata(PlainTensorMetadata({2, 4}, true, nullopt), mapping, layout({2, 4}, {1, 4}), -1, 1),
               runtime_error);
}

TEST(HeTensorMetadataTest, BatchQueries)
{
  HeTensorMetadata none;
  none.plainTensorMetadata = PlainTensorMetadata({3, 4}, true, nullopt);
  EXPECT_EQ(none.getSystemBatchSize(), 1);

  // The batch of 10 samples maps to packed dimension 2, whose tile size is 16. The system batch
  // size is that tile size, not the 10 samples present.
  HeTensorMetadata mapped(PlainTensorMetadata({10, 16}, true, 0), TENSOR_DIM_MAPPING_XB, layout({1, 32, 16}, {1, 16, 10}),
                          -1, 1);
  EXPECT_EQ(mapped.getSystemBatchSize(), 16);
  EXPECT_EQ(mapped.getPackedBatchDim(), 2);

  // With no mapping set, the packed batch dimension equals the plain one.
  HeTensorMetadata direct;
  direct.plainTensorMetadata = PlainTensorMetadata({5, 3}, true, 1);
  EXPECT_EQ(direct.getPackedBatchDim(), 1);

  // The batch sits on a plain dimension with no packed counterpart, so there is no packed batch
  // dimension and the system batch size falls back to 1.
  auto unmappedBatch = TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}}, 2);
  HeTensorMetadata m(PlainTensorMetadata({1, 4}, true, 0), unmappedBatch, layout({2, 4}, {1, 4}), -1, 1);
  EXPECT_FALSE(m.getPackedBatchDim().has_value());
  EXPECT_EQ(m.getSystemBatchSize(), 1);

  // No plain dimension maps to packed dimension 0, so the call throws and the batch dimension
  // stays 0.
  EXPECT_THROW(m.setBatchDimByPackedDim(0), invalid_argument);
  EXPECT_EQ(m.plainTensorMetadata.getBatchDim(), 0);
  m.setBatchDimByPackedDim(1);
  EXPECT_EQ(m.plainTensorMetadata.getBatchDim(), 1);
  direct.setBatchDimByPackedDim(0);
  EXPECT_EQ(direct.plainTensorMetadata.getBatchDim(), 0);
}

TEST(HeTensorMetadataTest, FillSizes)
{
  HeTensorMetadata m;
  m.plainTensorMetadata = PlainTensorMetadata({6, 3}, true, nullopt);
  m.ttShape = TTShape({8, 4});
  m.fillOrigSizesFromPlain();
  EXPECT_EQ(m.ttShape.getOriginalSizes(false), vector<int>({6, 3}));
  // Overwrites the plain shape so that the reverse fill has something to restore.
  m.plainTensorMetadata = PlainTensorMetadata({1, 1}, true, nullopt);
  m.fillPlainFromOrigSizes();
  EXPECT_EQ(m.plainTensorMetadata.getShape(), vector<int>({6, 3}));

  HeTensorMetadata g;
  g.plainTensorMetadata = PlainTensorMetadata({-1, 12}, true, 0);
  // Plain dimension 0 goes to packed dimension 2, and plain dimension 1 is spread over packed
  // dimensions 0 and 1. Size 12 fills the first tile of 4 and leaves 12 / 4 = 3 for the next; the
  // unknown batch size -1 is carried to dimension 2.
  g.tensorDimensionMapping = TensorDimensionMapping::createOriginalToPackedGeneral({{2}, {0, 1}}, 3);
  g.ttShape = TTShape({4, 8, 16});
  g.fillOrigSizesFromPlain();
  EXPECT_EQ(g.ttShape.getOriginalSizes(false), vector<int>({4, 3, -1}));
  g.ttShape.setOriginalSizes({4, 3, 7});
  // The way back multiplies the split sizes, 4 * 3 = 12, and takes the batch size 7 from packed
  // dimension 2.
  g.fillPlainFromOrigSizes();
  EXPECT_EQ(g.plainTensorMetadata.getShape(), vector<int>({7, 12}));
  EXPECT_EQ(g.plainTensorMetadata.getBatchDim(), 0);
}

TEST(HeTensorMetadataTest, PopulateSimpleTtShape)
{
  HeTensorMetadata m;
  m.plainTensorMetadata = PlainTensorMetadata({-1, 10}, true, 0);
  m.tensorDimensionMapping = TENSOR_DIM_MAPPING_XB;
  m.ttShape = TTShape({1, 16, 8});
  m.populateSimpleTtShape();
  // The unmapped packed dimension 0 gets size 1, and the unknown batch size stays -1 until the
  // second call replaces it with 5.
  EXPECT_EQ(m.ttShape.getOriginalSizes(false), vector<int>({1, 10, -1}));
  m.plainTensorMetadata = PlainTensorMetadata({5, 10}, true, 0);
  m.populateSimpleTtShape();
  EXPECT_EQ(m.ttShape.getOriginalSizes(false), vector<int>({1, 10, 5}));
  EXPECT_EQ(m.getUnmappedPackedDimWithLargestTile(), 0);
}

TEST(HeTensorMetadataTest, SaveLoadAndPrint)
{
  HeTensorMetadata m(PlainTensorMetadata({10, 16}, true, 0), TENSOR_DIM_MAPPING_XB, layout({1, 32, 16}, {1, 16, 10}),
                     3, 2.5);
  // The empty object is included because it must also survive a round trip.
  for (const HeTensorMetadata& src : {m, HeTensorMetadata()}) {
    stringstream ss;
    streamoff written = src.save(ss);
    HeTensorMetadata loaded;
    // load() must consume exactly as many bytes as save() reported, or an object stored after this
    // one would be read from the wrong place.
    EXPECT_EQ(loaded.load(ss), written);
    EXPECT_EQ(loaded.plainTensorMetadata, src.plainTensorMetadata);
    EXPECT_EQ(loaded.tensorDimensionMapping, src.tensorDimensionMapping);
    EXPECT_EQ(loaded.ttShape.getOriginalSizes(false), src.ttShape.getOriginalSizes(false));
    EXPECT_EQ(loaded.ttShape.getTileSizes(), src.ttShape.getTileSizes());
    EXPECT_EQ(loaded.chainIndex, src.chainIndex);
    EXPECT_EQ(loaded.scale, src.scale);
  }
  HeTensorMetadata bad = m;
  // Plain size 15 no longer matches the packed size 16. save() has to validate before writing, so
  // the stream stays empty.
  bad.plainTensorMetadata = PlainTensorMetadata({10, 15}, true, 0);
  stringstream ss;
  EXPECT_THROW(bad.save(ss), runtime_error);
  EXPECT_EQ(ss.str().size(), 0u);

  string text = m.toString();
  EXPECT_EQ(text.rfind("Plain tensor metadata: [10 (batch), 16]\nTensor dimension mapping: plainToPacked: ", 0), 0u);
  EXPECT_NE(text.find("\nChain index: 3, scale factor: 2.5\n"), string::npos);
}

} // namespace
