/*
 * Pins down how PlainTensorMetadata validates, queries, changes, saves and prints a shape together
 * with its optional batch dimension and channels-last flag. The size rule ties the fields
 * together: a size of -1 is accepted just in the batch dimension, so changing either the shape or
 * the batch dimension can break it. Setters are therefore tested for refusing a bad value and
 * keeping the old state. Image queries then derive height, width and channel positions from the
 * same fields.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/PlainTensorMetadata.h"
#include "hebase/utils/Assert.h"

using namespace std;
using namespace ulvarix;

namespace {

// Shared part of the size error, searched for within the message because the full text also lists
// the current values.
const string SIZES_MSG = "dimension sizes must be positive, except the batch dimension";

struct ValidityCase
{
  vector<int> shape;
  optional<int> batchDim;
  string error; // empty: valid
};

TEST(PlainTensorMetadataTest, ValidationTable)
{
  // With shape [-1,10], batch dimension 0 covers the -1, whereas 1 or nullopt leaves it uncovered.
  // Zero is refused even in the batch dimension. A batch dimension past the end, such as 5 for a
  // shape of order 2, is accepted here; a negative one is not.
  vector<ValidityCase> cases = {
      {{-1, 10}, 0, ""},
      {{-1, 10}, 1, SIZES_MSG},
      {{-1, 10}, nullopt, SIZES_MSG},
      {{0, 3}, 0, SIZES_MSG},
      {{0, 3}, nullopt, SIZES_MSG},
      {{}, -1, "The specified batch dimension (-1) is negative"},
      {{2, 3}, 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    if (c.error.empty()) {
      EXPECT_NO_THROW(PlainTensorMetadata(c.shape, true, c.batchDim));
      continue;
    }
    try {
      PlainTensorMetadata m(c.shape, true, c.batchDim);
      FAIL() << "expected a failure";
    } catch (const runtime_error& e) {
      EXPECT_NE(string(e.what()).find(c.error), string::npos) << e.what();
    }
  }
}

TEST(PlainTensorMetadataTest, SizesMessageCarriesTheRecordText)
{
  PlainTensorMetadata m({-1, 28, 28, 1}, true, 0);
  try {
    // The message must list 28 rather than the rejected 0, and the getter below confirms that the
    // size stayed 28.
    m.setDimSize(1, 0);
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_EQ(string(e.what()), "Plain tensor metadata : dimension sizes must be positive, except the batch "
                                "dimension which may have a size of -1. Current values: [-1 (batch), 28, 28, 1]");
  }
  EXPECT_EQ(m.getDimSize(1), 28);
  EXPECT_THROW(m.setShape({3, -1}), runtime_error);
  EXPECT_EQ(m.getShape(), vector<int>({-1, 28, 28, 1}));
  // Moving the batch to dimension 1 would leave the -1 in dimension 0 without its exemption.
  EXPECT_THROW(m.setBatchDim(1), runtime_error);
  EXPECT_EQ(m.getBatchDim(), 0);
}

TEST(PlainTensorMetadataTest, ShapeQueries)
{
  PlainTensorMetadata m({-1, 28, 28, 1}, true, 0);
  // The dynamic batch contributes no factor: 28 * 28 * 1 = 784. A shape without dimensions gives
  // the empty product, 1.
  EXPECT_EQ(m.getNumElements(), 784);
  EXPECT_EQ(PlainTensorMetadata().getNumElements(), 1);
  EXPECT_EQ(m.getShapeWithBatchSize(7), vector<int>({7, 28, 28, 1}));

  PlainTensorMetadata dyn({-1, 8}, true, 0);
  // A dynamic batch is replaced by 2, while a fixed batch of 4 is kept.
  EXPECT_EQ(dyn.getShapeWithNonDegenerateBatchSize(), vector<int>({2, 8}));
  PlainTensorMetadata fixed({4, 8}, true, 0);
  EXPECT_EQ(fixed.getShapeWithNonDegenerateBatchSize(), vector<int>({4, 8}));
  EXPECT_THROW(fixed.getShapeWithBatchSize(3), assert_error);
  EXPECT_THROW(PlainTensorMetadata({2, 3}, true, nullopt).getShapeWithBatchSize(3), assert_error);
  // The constructor allowed batch dimension 5, so the out-of-range index is detected on use, with
  // a different exception type from the two checks above.
  EXPECT_THROW(PlainTensorMetadata({2, 3}, true, 5).getShapeWithBatchSize(3), out_of_range);
}

TEST(PlainTensorMetadataTest, Padding)
{
  PlainTensorMetadata m({5, 3}, true, nullopt);
  m.padToDimNum(4);
  EXPECT_EQ(m.getShape(), vector<int>({5, 3, 1, 1}));
  PlainTensorMetadata m2({5, 3}, true, nullopt);
  try {
    m2.padToDimNum(1);
    FAIL();
  } catch (const invalid_argument& e) {
    EXPECT_EQ(string(e.what()), "Can not pad to a number of dimensions smaller than the current order. The "
                                "required number of dimensions is 1, while the current order is 2");
  }
}

TEST(PlainTensorMetadataTest, ImageDims)
{
  // With channels first, [2,3,10,12] reads as batch, channels, height, width; with channels last
  // the channels move to dimension 3.
  PlainTensorMetadata first({2, 3, 10, 12}, false, 0);
  EXPECT_EQ(first.getHeightDim(), 2);
  EXPECT_EQ(first.getWidthDim(), 3);
  EXPECT_EQ(first.getChannelsDim(), 1);
  EXPECT_EQ(first.getNumChannels(), 3);
  PlainTensorMetadata last({2, 10, 12, 3}, true, 0);
  EXPECT_EQ(last.getHeight(), 10);
  EXPECT_EQ(last.getWidth(), 12);
  EXPECT_EQ(last.getChannelsDim(), 3);
  last.setNumChannels(5);
  EXPECT_EQ(last.getNumChannels(), 5);

  // Three dimensions including the batch leave height and width but no channels.
  PlainTensorMetadata three({2, 10, 12}, true, 0);
  EXPECT_EQ(three.getWidthDim(), 2);
  try {
    three.getChannelsDim();
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_EQ(string(e.what()), "No channels dimension in plain tensor metadata [2 (batch), 10, 12]");
  }
  EXPECT_THROW(PlainTensorMetadata({5}, true, nullopt).getHeightDim(), runtime_error);
  EXPECT_THROW(PlainTensorMetadata({5, 6}, true, nullopt).getWidthDim(), runtime_error);
}

TEST(PlainTensorMetadataTest, SaveLoadAndEquality)
{
  PlainTensorMetadata m({-1, 28, 28, 1}, true, 0);
  stringstream ss;
  EXPECT_EQ(m.save(ss), 26);
  // Starts with a different shape, flag and batch dimension, so equality after loading shows that
  // these were replaced.
  PlainTensorMetadata loaded({3}, false, nullopt);
  EXPECT_EQ(loaded.load(ss), 26);
  EXPECT_EQ(loaded, m);

  PlainTensorMetadata noBatch({3, 4}, false, nullopt);
  stringstream ss2;
  noBatch.save(ss2);
  // Loading a record without a batch dimension must also clear the one left by the previous load.
  loaded.load(ss2);
  EXPECT_EQ(loaded, noBatch);

  PlainTensorMetadata otherFlag({-1, 28, 28, 1}, false, 0);
  EXPECT_NE(otherFlag, m);
}

TEST(PlainTensorMetadataTest, Printing)
{
  PlainTensorMetadata m({-1, 28, 28, 1}, true, 0);
  EXPECT_EQ(m.toString(), "[-1 (batch), 28, 28, 1]");
  EXPECT_EQ(m.toString(VERBOSITY_EXTRA_DETAILED), "[-1 (batch), 28, 28, 1] (channels last: true)");
  EXPECT_EQ(m.toString(VERBOSITY_NONE), "");
  // There is no entry to mark as batch in an empty shape, so the index is printed separately.
  EXPECT_EQ(PlainTensorMetadata({}, true, 2).toString(), "[] batchDim=2");
  ostringstream out;
  m.debugPrint("in", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "PlainTensorMetadata in:\n[-1 (batch), 28, 28, 1]");
}

} // namespace
