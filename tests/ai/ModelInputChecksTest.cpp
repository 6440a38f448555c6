/*
 * Checks the guards on model inputs: the number of inputs must match exactly, and a given shape
 * must match the expected one except along the batch dimension and in trailing dimensions of size
 * 1.
 */
#include <gtest/gtest.h>

#include "ai/ModelIoEncoder.h"
#include "ai/ModelIoEncoderImpl.h"

using namespace std;
using namespace ulvarix;

namespace {

TEST(ModelInputChecksTest, NumInputs)
{
  EXPECT_NO_THROW(ModelIoEncoder::validateNumInputs(3, 3));
  try {
    ModelIoEncoder::validateNumInputs(2, 1);
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_EQ(string(e.what()), "The model requires 1 input(s), 2 input(s) given");
  }
}

struct ShapeCase
{
  vector<int> given;
  vector<int> expected;
  optional<int> batchDim;
  string error; // empty: accepted
};

TEST(ModelInputChecksTest, GivenShapeTable)
{
  // In the first row, [5,3,1,1] fits [-1,3]: 5 is taken as the batch and the trailing ones are
  // ignored. An expected size of 0 also accepts 2 without a batch dimension.
  vector<ShapeCase> cases = {
      {{5, 3, 1, 1}, {-1, 3}, 0, ""},
      {{5, 3}, {-1, 3, 1}, 0, ""},
      {{5, 4}, {-1, 3}, 0, "Expecting shape [-1,3] but found "},
      {{5, 3}, {4, 3}, nullopt, "Expecting shape "},
      {{4, 3, 7}, {4, 3}, 2, "Batch dimension 2 is not a valid dimension in the expected shape [4,3]"},
      {{2, 3}, {0, 3}, nullopt, ""},
      {{3}, {3, 4}, nullopt, "Expecting shape "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.given));
    if (c.error.empty()) {
      EXPECT_NO_THROW(ModelIoEncoderImpl::validateGivenInputShape(c.given, c.expected, c.batchDim));
      continue;
    }
    try {
      ModelIoEncoderImpl::validateGivenInputShape(c.given, c.expected, c.batchDim);
      FAIL() << "expected a failure";
    } catch (const exception& e) {
      EXPECT_NE(string(e.what()).find(c.error), string::npos) << e.what();
    }
  }
  // The loop catches exceptions of different types, so the type for an out-of-range batch
  // dimension is checked here.
  EXPECT_THROW(ModelIoEncoderImpl::validateGivenInputShape({4, 3, 7}, {4, 3}, 2), invalid_argument);
}

} // namespace
