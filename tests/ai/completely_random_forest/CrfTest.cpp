/*
 * Exercises training of the encrypted forest on a mock context: predictor and shape checks first,
 * then the counters that fitting collects, then saving and loading. Hyperparameters must be set
 * before fitting, and fitting must come before decryption, which yields a clear-text forest that
 * can be compared with a direct count. Fitting again adds to the counters already held until the
 * training data is cleared.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/completely_random_forest/Crf.h"
#include "hebase/TestUtils.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/LoadUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"

using namespace std;
using namespace ulvarix;

namespace {

using hetest::errorOf;

const vector<PredictorDescription> PREDICTORS = {PredictorDescription(PREDICTOR_CATEGORICAL, {0, 1, 2}),
                                                 PredictorDescription(PREDICTOR_ORDINAL, {3, 4, 5, 6})};

class CrfTest : public ::testing::Test
{
protected:
  shared_ptr<MockupContext> he;

  void SetUp() override
  {
    he = make_shared<MockupContext>();
    he->init(HeConfigRequirement::insecure(16, 4, 40, 10));
  }

  // One-hot samples: predictor 0 takes value i % 3, predictor 1 takes (i * 7) % 4; label by a rule.
  static void data(int n, DoubleTensor& x, DoubleTensor& y, int offset = 0)
  {
    // Only the ones are written below, so the rest of each row depends on new tensors starting at
    // zero.
    x = DoubleTensor(vector<int>{n, 7});
    y = DoubleTensor(vector<int>{n, 1});
    for (int i = 0; i < n; ++i) {
      // The offset continues the same sequence: n = 12 with offset 12 gives rows 12 to 23 of a
      // longer run. Row 1 sets columns 1 and 3 + 7 % 4 = 6 and gets label 1, as 7 % 4 is 3; row 2
      // sets columns 2 and 5 and gets 0. Any 12 consecutive rows hold each pair of values once.
      int k = i + offset;
      x.at(i, k % 3) = 1;
      x.at(i, 3 + (k * 7) % 4) = 1;
      y.at(i, 0) = (k % 3 == 0 || (k * 7) % 4 == 3) ? 1 : 0;
    }
  }

  void fitBatch(Crf& crf, const DoubleTensor& x, const DoubleTensor& y) const
  {
    // Encoding goes through the model itself, so its hyperparameters must be set by now.
    CTileTensor ex(*he), ey(*he);
    crf.encodeEncryptInput(ex, ey, x, y);
    crf.fit(ex, ey);
  }
};

} // namespace

TEST_F(CrfTest, PredictorChecks)
{
  EXPECT_EQ(Crf::computeNumCols({PredictorDescription(PREDICTOR_CATEGORICAL, {0, 1}),
                                 PredictorDescription(PREDICTOR_CATEGORICAL, {2, 3, 4})}),
            5);
  auto check = [](vector<set<int>> sets) {
    vector<PredictorDescription> p;
    for (const auto& s : sets)
      p.emplace_back(PREDICTOR_CATEGORICAL, s);
    return errorOf([&] { Crf::verifyPredictorDescriptions(p); });
  };
  EXPECT_EQ(check({{0, 1}, {1, 2}}), "Invalid predictor descriptions. The predcitors with indexes 1 and 0 both include "
                                     "column 1 in their representative columns set.");
  EXPECT_EQ(check({{1, 2}, {3}}), "Invalid predictorDescriptions. Column 0 is not matched to any predictor.");
  EXPECT_EQ(check({{0, 1}, {3}}), "Invalid predictorDescriptions. Column 2 Is not matched to any predictor.");
  Crf crf(*he);
  // A single column leaves nothing to split. Both refused calls must leave the hyperparameters
  // unset.
  EXPECT_THROW(crf.setHyperParams(2, 2, {PredictorDescription(PREDICTOR_CATEGORICAL, {0})}, 1), invalid_argument);
  EXPECT_THROW(crf.setHyperParams(0, 2, PREDICTORS, 1), invalid_argument);
  EXPECT_FALSE(crf.areHyperParamsSet());
  uint32_t seed = crf.getSeed();
  // Without a seed argument the model keeps the seed it already had.
  crf.setHyperParams(2, 2, PREDICTORS);
  EXPECT_EQ(crf.getSeed(), seed);

  DoubleTensor x(vector<int>{1, 7});
  // Column 3 satisfies predictor 1, so the error names predictor 0. Here a predictor without a set
  // column is refused, where prediction on the clear forest just warns.
  x.at(0, 3) = 1;
  EXPECT_EQ(errorOf([&] { crf.verifyInputTensor(x); }),
            "The given input samples tensor is not a one-hot representation of the predictors. 0 of the columns of "
            "predictor #0 contain a value of '1' for sample #0, while exactly one column should.");
  EXPECT_EQ(errorOf([&] { crf.verifyValidShapes({4, 6}, {4, 1}); }),
            "xTrain tensor is expected to be of shape [n, 7]. The shape of the given tensor is [4,6]");
  EXPECT_EQ(errorOf([&] { crf.verifyValidShapes({4, 7}, {3, 1}); }),
            "Mismatching number of samples and labels in xTrain and yTrain. xTrain includes 4 smaples, while yTrain "
            "includes 3 labels.");
  EXPECT_EQ(errorOf([&] { crf.decryptDecode(); }), "model is not fit yet. Can not decrypt and post process.");
  EXPECT_EQ(errorOf([&] { Crf(*he).save(*make_shared<stringstream>()); }),
            "saving a Crf object is only supported after setting its hyperparameters");
}

TEST_F(CrfTest, CountersMatchClearCounting)
{
  Crf crf(*he);
  crf.setHyperParams(3, 3, PREDICTORS, 12345);
  DoubleTensor x, y;
  data(24, x, y);
  CTileTensor ex(*he), ey(*he);
  crf.encodeEncryptInput(ex, ey, x, y);
  // The labels start two levels lower than the samples, and fitting has to work within the levels
  // left.
  EXPECT_EQ(ex.getChainIndex(), 3);
  EXPECT_EQ(ey.getChainIndex(), 1);
  crf.fit(ex, ey);
  CrfPlain plain = crf.decryptDecode();
  ASSERT_EQ(plain.getTrees().size(), 3u);
  for (const auto& tree : plain.getTrees()) {
    // Three splits per tree give 2^3 = 8 leaves, each holding one column set per split.
    ASSERT_EQ(tree.size(), 8u);
    for (const CrfLeafPlain& leaf : tree) {
      EXPECT_EQ(leaf.partitionSubsets.size(), 3u);
      int c0 = 0, c1 = 0;
      // The reference count: the decrypted splits are applied to the clear samples, and the label
      // of each match picks the counter.
      for (int s = 0; s < 24; ++s)
        if (leaf.isLeafCorrect(x, s))
          (y.at(s, 0) == 1 ? c1 : c0)++;
      EXPECT_EQ(leaf.sampleCounters, vector<int>({c0, c1}));
    }
  }

  // The same seed and data give the same forest; two half batches count as one.
  Crf halves(*he);
  halves.setHyperParams(3, 3, PREDICTORS, 12345);
  DoubleTensor x1, y1, x2, y2;
  data(12, x1, y1);
  // Offset 12 makes this the second half of the 24 rows, so the counters must equal those of the
  // single fit.
  data(12, x2, y2, 12);
  fitBatch(halves, x1, y1);
  fitBatch(halves, x2, y2);
  EXPECT_EQ(halves.getNumSamples(), 24);
  CrfPlain other = halves.decryptDecode();
  for (size_t t = 0; t < 3; ++t)
    for (size_t l = 0; l < 8; ++l) {
      EXPECT_EQ(other.getTrees()[t][l].partitionSubsets, plain.getTrees()[t][l].partitionSubsets);
      EXPECT_EQ(other.getTrees()[t][l].sampleCounters, plain.getTrees()[t][l].sampleCounters);
    }
  halves.clearTrainingData();
  EXPECT_EQ(halves.getNumSamples(), 0);
  EXPECT_THROW(halves.decryptDecode(), runtime_error);
}

TEST_F(CrfTest, SavedForests)
{
  DoubleTensor x, y;
  data(10, x, y);
  // Saved before any fit, a forest draws the same trees as the original.
  Crf original(*he);
  original.setHyperParams(2, 2, PREDICTORS, 99);
  stringstream ss;
  original.save(ss);
  auto loaded = loadSaveableAs<Crf>(*he, ss, "Crf");
  // Both are fitted only after the save, so equal splits must come from what the stream carried.
  fitBatch(original, x, y);
  fitBatch(*loaded, x, y);
  CrfPlain a = original.decryptDecode(), b = loaded->decryptDecode();
  for (size_t t = 0; t < 2; ++t)
    for (size_t l = 0; l < 4; ++l)
      EXPECT_EQ(a.getTrees()[t][l].partitionSubsets, b.getTrees()[t][l].partitionSubsets);

  // A fitted forest keeps its counters and can go on counting.
  stringstream fs;
  original.save(fs);
  auto fitted = loadSaveableAs<Crf>(*he, fs, "Crf");
  EXPECT_EQ(fitted->getNumSamples(), 10);
  CrfPlain c = fitted->decryptDecode();
  EXPECT_EQ(c.getTrees()[1][3].sampleCounters, a.getTrees()[1][3].sampleCounters);
  fitBatch(*fitted, x, y);
  // The same ten samples counted twice double the counter, which needs the loaded model to keep
  // its splits along with its counters.
  EXPECT_EQ(fitted->decryptDecode().getTrees()[0][0].sampleCounters[0], 2 * a.getTrees()[0][0].sampleCounters[0]);
}
