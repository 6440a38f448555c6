/*
 * Checks the validation of a table of packings by item and batch, and the conversion of packed
 * slot positions into coordinates of the original tensor. The assertion tests search for the text
 * of the violated condition, so rewriting a condition in the library breaks them.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "hebase/utils/Assert.h"
#include "math/DataPacking.h"

using namespace std;
using namespace ulvarix;

namespace {

// Returns the assertion's text, or an empty string if nothing was thrown, in which case the
// caller's search fails. Other exception types pass through.
string assertionOf(const function<void()>& f)
{
  try {
    f();
  } catch (const assert_error& e) {
    return e.what();
  }
  return "";
}

} // namespace

TEST(DataPackingTest, Validation)
{
  DataPacking dp(3, 2);
  EXPECT_EQ(dp.getNumBatches(), 2u);
  EXPECT_EQ(dp.getNumSlotsInOrigTensors(), (vector<int>{-1, -1, -1}));
  EXPECT_NE(assertionOf([&] { dp.validate(); }).find("numSlotsInOrigTensors.at(item) > 0"), string::npos);

  DataPacking one(1, 1);
  one.setNumSlotsInOrigTensor(6, 0);
  one.at(0, 0).origTensorShape = {2, 3};
  EXPECT_NO_THROW(one.validate());
  // Four elements now, against the six slots declared for the item.
  one.at(0, 0).origTensorShape = {2, 2};
  EXPECT_NE(assertionOf([&] { one.validate(); }).find("numSlotsInOrigTensor == numSlotsInOrigTensors.at(item)"),
            string::npos);

  EXPECT_EQ(DataPacking(0, 2).getNumItems(), 0u);
  EXPECT_NO_THROW(DataPacking(0, 2).validate());
  EXPECT_THROW(DataPacking(3, 0).validate(), out_of_range);
}

TEST(DataPackingTest, CoordinateMap)
{
  TensorPacking p;
  p.shape = TTShape({2, 2});
  p.shape.setOriginalSizes({2, 2});
  p.origTensorShape = {2, 2};
  // This mapping is a transpose: packed (1, 0) is slot 1, which holds flat index 2, and that is
  // (0, 1) in the original.
  p.packedToOrigTensorMapping = {0, 2, 1, 3};
  auto m = p.getPackedToOrigCordsMapping(2);
  EXPECT_EQ(m.at({1, 0}), (vector<int>{0, 1}));
  EXPECT_EQ(m.at({0, 1}), (vector<int>{1, 0}));

  // The mapping lists packed slots in storage order (first dim fastest) and holds storage-order flat
  // indexes: here columns 3 to 5 of a [2, 6] tensor.
  TensorPacking wide;
  wide.shape = TTShape({2, 4});
  wide.shape.setOriginalSizes({2, 3});
  wide.origTensorShape = {2, 6};
  wide.packedToOrigTensorMapping = {6, 7, 8, 9, 10, 11};
  auto w = wide.getPackedToOrigCordsMapping(2);
  // Packed (0, 2) is slot 0 + 2 * 2 = 4, which holds 10 = 0 + 2 * 5, hence column 5.
  EXPECT_EQ(w.at({0, 2}), (vector<int>{0, 5}));
  EXPECT_EQ(w.at({1, 0}), (vector<int>{1, 3}));

  TensorPacking col;
  col.shape = TTShape({4, 1});
  col.shape.setOriginalSizes({4, 1});
  col.origTensorShape = {4, 2};
  col.packedToOrigTensorMapping = {0, 1, 2, 3};
  // Asking for fewer coordinates than the original has dims drops the last one, which is allowed
  // only if its size is 1. Asking for more pads with zeros, as shown next.
  EXPECT_NE(assertionOf([&] { col.getPackedToOrigCordsMapping(1); }).find("origActualShape.back() == 1"),
            string::npos);
  col.origTensorShape = {4};
  EXPECT_EQ(col.getPackedToOrigCordsMapping(3).at({3, 0}), (vector<int>{3, 0, 0}));
}
