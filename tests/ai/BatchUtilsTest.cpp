/*
 * Checks the helpers that choose batch sizes, cut sample tensors into batches, join them again and
 * read a common batch size from encrypted tensors. The tests work on small tensors filled with
 * consecutive numbers, so a misplaced row shows up as a wrong value. Error paths are checked by
 * exception type and, for mismatched sample counts, by the exact message.
 */
#include <gtest/gtest.h>

#include "ai/BatchUtils.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"

using namespace std;
using namespace ulvarix;

namespace {

shared_ptr<const DoubleTensor> samples(int n, int features, double offset = 0)
{
  auto t = make_shared<DoubleTensor>(vector<int>{n, features});
  vector<double> vals(t->size());
  for (size_t i = 0; i < vals.size(); ++i)
    vals[i] = offset + static_cast<double>(i);
  t->init(vals, false);
  return t;
}

TEST(BatchUtilsTest, BatchSizeRules)
{
  // Each row pairs the inputs with the expected results, given a default batch size of 32. A fixed
  // size wins over everything, so 16 beats the fitted 8. Without one, the fitted size counts only
  // when fitting: 8 with fit, 32 without.
  struct Case
  {
    bool hasBatchDim;
    bool fit;
    optional<int> fitBatch;
    optional<int> fixed;
    optional<int> division;
    int random;
  };
  vector<Case> cases = {
      {true, true, 8, 16, 16, 16},
      {true, false, 8, 16, 16, 16},
      {true, true, nullopt, nullopt, nullopt, 32},
      {true, true, 8, nullopt, 8, 8},
      {true, false, 8, nullopt, 32, 32},
      {false, false, nullopt, nullopt, nullopt, 32},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    EXPECT_EQ(BatchUtils::computeBatchSizeForInputDivision(c.hasBatchDim, c.fit, c.fitBatch, 32, c.fixed), c.division);
    EXPECT_EQ(BatchUtils::computeBatchSizeForRandomGeneration(c.fit, c.fitBatch, 32, c.fixed), c.random);
  }
  // A fitted batch size contradicts an input that has no batch dimension, so this combination is
  // rejected.
  EXPECT_THROW(BatchUtils::computeBatchSizeForInputDivision(false, true, 8, 32, nullopt), assert_error);
}

TEST(BatchUtilsTest, CutAndJoin)
{
  auto a = samples(10, 3);
  auto b = samples(10, 2, 100);
  vector<BatchUtils::Batch> batches = BatchUtils::extractBatches({a, b}, 0, 4);
  ASSERT_EQ(batches.size(), 3u);
  vector<int> sizes;
  for (const auto& batch : batches) {
    ASSERT_EQ(batch.size(), 2u);
    sizes.push_back(batch[0]->getDimSize(0));
    EXPECT_EQ(batch[1]->getDimSize(0), batch[0]->getDimSize(0));
  }
  EXPECT_EQ(sizes, vector<int>({4, 4, 2}));
  // Row 1 of the third batch is sample 4 + 4 + 1 = 9 of the whole.
  EXPECT_EQ(batches[2][0]->at(1, 2), a->at(9, 2));

  auto joined = BatchUtils::joinBatches(batches, 0);
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[0]->getShape(), a->getShape());
  EXPECT_EQ(joined[0]->getFlattened(false), a->getFlattened(false));
  EXPECT_EQ(joined[1]->getFlattened(false), b->getFlattened(false));

  try {
    BatchUtils::extractBatches({a, samples(9, 3)}, 0, 4);
    // Reached only when nothing was thrown; without it a missing exception would pass unnoticed.
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_EQ(string(e.what()), "HE model bad inputs: all inputs must have the same number of elements along the "
                                "batch dimension. Received input #0 with 10 elements and input #1 with 9 elements");
  }
  EXPECT_THROW(BatchUtils::extractBatches({}, 0, 4), assert_error);
  EXPECT_THROW(BatchUtils::joinBatches({}, 0), assert_error);
  EXPECT_THROW(BatchUtils::joinBatches({{a}, {a, b}}, 0), assert_error);
  // Batches that hold no tensors join to an empty result, whereas an empty list of batches is an
  // error.
  EXPECT_TRUE(BatchUtils::joinBatches({{}, {}}, 0).empty());
}

TEST(BatchUtilsTest, CommonBatchSizeOfTileTensors)
{
  MockupContext he;
  he.init(HeConfigRequirement::insecure(16, 3, 40, 10));
  TTEncoder encoder(he);
  auto encrypted = [&](int n) {
    auto t = make_shared<CTileTensor>(he);
    encoder.encodeEncrypt(*t, TTShape({4, 4}), *samples(n, 3), -1);
    return shared_ptr<const CTileTensor>(t);
  };
  EXPECT_EQ(BatchUtils::getBatchSizeAndVerifyAllSame({}, 0), -1);
  // Five samples spill over a tile of 4, so the answer must be the real count of 5, not the padded
  // 8.
  EXPECT_EQ(BatchUtils::getBatchSizeAndVerifyAllSame({encrypted(5), encrypted(5)}, 0), 5);
  try {
    BatchUtils::getBatchSizeAndVerifyAllSame({encrypted(5), encrypted(5), encrypted(3)}, 0);
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_EQ(string(e.what()), "Received multiple input items with different number of elements along the batch "
                                "dimension (item 0 has 5 elements while item 2 has 3");
  }
  // The tensors have dimensions 0 and 1 only, so dimension 2 is out of range.
  EXPECT_THROW(BatchUtils::getBatchSizeAndVerifyAllSame({encrypted(5)}, 2), invalid_argument);
}

} // namespace
