/*
 * Checks the clear-text forest model: how the counters of the leaves a sample falls into become
 * scores, probabilities and a category, and which models and inputs are refused. Small hand-built
 * forests keep the expected numbers checkable by hand. Prediction settings stay on a model between
 * calls, so the order of the setters within a test matters. The last test sends a model through a
 * stream and then alters the stored counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "ai/completely_random_forest/CrfPlain.h"
#include "hebase/TestUtils.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/LoadUtils.h"
#include "math/DoubleTensor.h"

using namespace std;
using namespace ulvarix;

namespace {

using hetest::errorOf;
using hetest::resealed;

// Columns within a set are alternatives and the sets are joined by AND, so {{0}, {2, 3}} accepts
// samples with column 0 set and column 2 or 3 set. c0 and c1 are the training samples counted for
// category 0 and 1.
CrfLeafPlain leaf(vector<set<int>> subsets, int c0, int c1)
{
  CrfLeafPlain l;
  l.partitionSubsets = subsets;
  l.sampleCounters = {c0, c1};
  return l;
}

// Two predictors of two columns each; trees of depth 1 split on predictor 0.
CrfPlain forest(const vector<vector<CrfLeafPlain>>& trees)
{
  CrfPlain f;
  for (const auto& t : trees)
    f.addTree(t);
  f.setPredictors({PredictorDescription(PREDICTOR_CATEGORICAL, {0, 1}), PredictorDescription(PREDICTOR_ORDINAL, {2, 3})});
  f.setNumCols(4);
  return f;
}

DoubleTensor samples(const vector<vector<double>>& rows)
{
  DoubleTensor t(vector<int>{static_cast<int>(rows.size()), static_cast<int>(rows[0].size())});
  t.init(rows);
  return t;
}

} // namespace

TEST(CrfPlainTest, SumAndVotingScores)
{
  // Sample 0 has column 0 set and reaches the leaf (3, 1); sample 1 reaches the empty leaf (0, 0),
  // whose 0/0 ratio is what the nan handling has to settle.
  CrfPlain f = forest({{leaf({{0}}, 3, 1), leaf({{1}}, 0, 0)}});
  DoubleTensor x = samples({{1, 0, 1, 0}, {0, 1, 0, 1}});
  DoubleTensor out;
  f.predictAux(out, x);
  EXPECT_EQ(out.getFlattened(false), vector<double>({3, 1, 0, 0}));
  f.setNanHandlingMethod("value", 0.2, 0.8);
  f.predictProba(out, x);
  EXPECT_EQ(out.getFlattened(false), vector<double>({0.75, 0.25, 0.2, 0.8}));
  f.predict(out, x);
  EXPECT_EQ(out.getFlattened(false), vector<double>({0, 1}));
  f.setNanHandlingMethod("nan");
  f.predictProba(out, x);
  EXPECT_TRUE(isnan(out.at(1, 0)) && isnan(out.at(1, 1)));
  f.predict(out, x);
  EXPECT_EQ(out.at(1, 0), 0);
  // Weights scale the counters: 3 * 1 against 1 * 4 turns sample 0 to category 1.
  f.setCategoryWeights(1, 4);
  f.predict(out, x);
  EXPECT_EQ(out.at(0, 0), 1);

  CrfPlain voting = forest({{leaf({{0}}, 3, 1), leaf({{1}}, 0, 0)}, {leaf({{0}}, 0, 2), leaf({{1}}, 5, 5)}});
  voting.setPredictionMethod("voting");
  // Voting averages the ratios of the trees: (3/4 + 0/2) / 2 = 0.375 for category 0, whereas
  // summing the counters first would give 3/6.
  voting.predictAux(out, x);
  EXPECT_DOUBLE_EQ(out.at(0, 0), 0.375);
  EXPECT_DOUBLE_EQ(out.at(0, 1), 0.625);
  voting.predictCountAllTrees(out, x);
  EXPECT_EQ(out.getShape(), vector<int>({2, 2, 2}));
  // The category is the last index: tree 1 gives sample 1 the counters (5, 5).
  EXPECT_EQ(out.at(1, 1, 0), 5);
  EXPECT_EQ(errorOf([&] { voting.setPredictionMethod("Sum"); }), "Unsupported prediction method");
  EXPECT_EQ(errorOf([&] { voting.setNanHandlingMethod("zero"); }), "Unsupported nan handling method");
  // Equal scores give category 0.
  CrfPlain tie = forest({{leaf({{0}}, 2, 2), leaf({{1}}, 1, 1)}});
  tie.predict(out, x);
  EXPECT_EQ(out.getFlattened(false), vector<double>({0, 0}));
}

TEST(CrfPlainTest, RatioCountersAndChecks)
{
  CrfPlain f = forest({{leaf({{0}}, 20, 4), leaf({{1}}, 10, 6)}});
  EXPECT_EQ(f.computeTrainingDataRatio(), vector<double>({0.75, 0.25}));
  f.setCategoryWeights(1, 2);
  // The weights turn the totals 30 and 10 into 30 and 20, hence 0.6 and 0.4.
  EXPECT_EQ(f.getNanProba(), vector<double>({0.6, 0.4}));
  f.verifyCounters(40);
  EXPECT_EQ(errorOf([&] { f.verifyCounters(41); }),
            "CrfPlain is invalid. the sum of counters of tree #0 is 40, while it should be 41");
  // The counters add up to 4, the total asked for, so the sign check alone can refuse this model.
  CrfPlain negative = forest({{leaf({{0}}, 1, 1), leaf({{1}}, -1, 3)}});
  EXPECT_NE(errorOf([&] { negative.verifyCounters(4); })
                .find("CrfPlain is invalid. Leaf #1 of tree #0 has at least one negative counter. The counters are (-1, 3)."),
            string::npos);

  DoubleTensor out;
  EXPECT_EQ(errorOf([&] { f.predict(out, samples({{1, 0, 1, 0, 0}})); }),
            "The given samples tensor has an invalid number of columns. The Given samples has 5, while 4 columns are "
            "expected.");
  EXPECT_EQ(errorOf([&] { f.predict(out, samples({{1, 1, 1, 0}})); }),
            "The given input samples tensor is not a one-hot representation of  the predictors. 2 of the columns of "
            "predictor #0 contain a value of '1' for sample #0, while exactly one column should.");

  // Predictor 1 has no column set in these six samples, which is accepted with a warning, unlike
  // two set columns. The warning lists samples 0 to 4 and then an ellipsis.
  vector<vector<double>> rows(6, {1, 0, 0, 0});
  testing::internal::CaptureStderr();
  f.predict(out, samples(rows));
  string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING: 6 samples have predictors"), string::npos);
  EXPECT_NE(err.find("(4: 1) ...\n"), string::npos);
  EXPECT_EQ(err.find("(5: 1)"), string::npos);

  int tp, fp, tn, fn;
  DoubleTensor p(vector<int>{4}), y(vector<int>{4});
  p.init({1, 0, 1, 0}, false);
  y.init({1, 1, 0, 0}, false);
  // The pairs (1, 1), (0, 1), (1, 0) and (0, 0) of prediction and label land once each in tp, fn,
  // fp and tn.
  CrfPlain::assessResults(p, y, tp, fp, tn, fn);
  EXPECT_EQ(vector<int>({tp, fp, tn, fn}), vector<int>({1, 1, 1, 1}));
  EXPECT_THROW(CrfPlain().predict(out, samples({{1, 0, 1, 0}})), runtime_error);
}

TEST(CrfPlainTest, SaveLoadAndPrint)
{
  CrfPlain f = forest({{leaf({{0}, {2, 3}}, 3, 1), leaf({{1}, {2}}, 0, 2)}});
  f.setPredictionMethod("voting");
  stringstream out;
  f.debugPrint("", VERBOSITY_REGULAR, out);
  EXPECT_NE(out.str().find("leaf #0: \ncounters: (3, 1)\ncondition: \n(0) AND (2 OR 3)\n"), string::npos);
  MockupContext he;
  he.init(HeConfigRequirement::insecure(16, 2, 40, 10));
  stringstream ss;
  f.save(ss);
  auto loaded = loadSaveableAs<CrfPlain>(he, ss, "CrfPlain");
  EXPECT_EQ(loaded->getNumInputCols(), 4);
  EXPECT_EQ(loaded->getPredictionMethod(), PREDICTION_METHOD_VOTING);
  EXPECT_EQ(loaded->getTrees().at(0).at(1).partitionSubsets, f.getTrees()[0][1].partitionSubsets);
  EXPECT_EQ(loaded->getTrees().at(0).at(0).sampleCounters, vector<int>({3, 1}));
  EXPECT_EQ(loaded->getPredictors().at(1).columns, set<int>({2, 3}));
  EXPECT_EQ(loaded->getNanProba(), vector<double>({0.5, 0.5}));

  // Forged counts of 10000 trees of 2048 leaves are refused before anything is allocated for them.
  string bytes = ss.str();
  // The voting method (1), one tree and two leaves.
  string counts(20, '\0');
  // The layout is a 4-byte method, an 8-byte tree count and an 8-byte leaf count, low byte first,
  // hence offsets 0, 4 and 12.
  counts[0] = static_cast<char>(PREDICTION_METHOD_VOTING);
  counts[4] = 1;
  counts[12] = 2;
  size_t at = bytes.find(counts);
  ASSERT_NE(at, string::npos);
  at += 4;
  // 10000 is 0x2710, stored as the bytes 10 27 and then zeros; the leaf count follows 8 bytes
  // later. Their product is the 20480000 of the expected error.
  for (int i = 0; i < 8; ++i) {
    bytes[at + i] = static_cast<char>((10000LL >> (8 * i)) & 0xff);
    bytes[at + 8 + i] = static_cast<char>((2048LL >> (8 * i)) & 0xff);
  }
  stringstream forged(resealed(bytes));
  string error = errorOf([&] { loadSaveableAs<CrfPlain>(he, forged, "CrfPlain"); });
  EXPECT_NE(error.find("announces 20480000 elements"), string::npos) << error;
}
