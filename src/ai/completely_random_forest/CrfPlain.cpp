/*
 * Evaluates a decrypted forest on clear one-hot samples. For each sample, predictAux finds the
 * matching leaves and combines their two category counters into scores, which predictProba
 * normalizes and predict turns into a 0 or 1 label. Samples whose scores total zero take the
 * fallback pair nanProba instead, which is either set by the caller or derived from the training
 * counts and category weights. Trees therefore have to be added or loaded before predicting,
 * saving, setting weights or asking for the data ratio.
 */
#include "ai/completely_random_forest/CrfPlain.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "hebase/utils/BinIoUtils.h"
#include "math/DoubleTensor.h"

using namespace std;

namespace ulvarix {

namespace {

const uint64_t MAX_SAVED_TREES = 10000;
const uint64_t MAX_SAVED_LEAVES = 2048;
const uint64_t MAX_SAVED_PREDICTORS = 10000;
const uint64_t MAX_SAVED_SUBSETS = 100000;
const uint64_t MAX_SAVED_COLUMNS = 100000;
const int MAX_REPORTED_SAMPLES = 5;

// The context is ignored by the loader because a clear forest needs no keys or ciphertexts to be
// rebuilt.
const bool registered = Saveable::internalRegisterSaveable(
    "CrfPlain", [](const HeContext&, const SaveableHeader& header, istream& in) -> shared_ptr<Saveable> {
      auto res = make_shared<CrfPlain>();
      res->loadAfterLoadingHeader(in, header);
      return res;
    });

// Sum of a sample's values over columns, truncated to an integer after each addition.
int sumColumns(const DoubleTensor& samples, int sample, const set<int>& columns)
{
  int sum = 0;
  for (int col : columns)
    sum = static_cast<int>(sum + samples.at(sample, col));
  return sum;
}

} // namespace

// A leaf matches when each of its subsets has one set column, so the product of the subset sums is
// 1. With subsets {0, 2} and {3}, a sample with columns 2 and 3 set gives 1 * 1 and matches; with
// columns 2 and 4 set it gives 1 * 0 and does not. A leaf without subsets matches every sample,
// while an empty subset matches none.
bool CrfLeafPlain::isLeafCorrect(const DoubleTensor& samples, int sample) const
{
  if (partitionSubsets.empty())
    return true;
  int c = 1;
  for (const set<int>& subset : partitionSubsets) {
    int factor = subset.empty() ? 0 : sumColumns(samples, sample, subset);
    if (factor != 0 && factor != 1)
      throw invalid_argument(
          "The given input tensor is invalid. The columns don't form a one-hot representation of the predictors.");
    // There is no early exit on a zero product, so the remaining subsets are still checked for
    // sums other than 0 and 1.
    c *= factor;
  }
  return c != 0;
}

void CrfLeafPlain::save(ostream& out) const
{
  BinIoUtils::writeSizeT(out, partitionSubsets.size());
  for (const set<int>& subset : partitionSubsets) {
    BinIoUtils::writeSizeT(out, subset.size());
    for (int col : subset)
      BinIoUtils::writeInt32(out, col);
  }
  BinIoUtils::writeInt32(out, sampleCounters.at(0));
  BinIoUtils::writeInt32(out, sampleCounters.at(1));
}

void CrfLeafPlain::load(istream& in)
{
  uint64_t subsets = BinIoUtils::readSizeTChecked(in, MAX_SAVED_SUBSETS);
  // Each subset holds at least its count.
  BinIoUtils::checkCountFitsInput(in, static_cast<int64_t>(subsets), 8);
  partitionSubsets.assign(subsets, set<int>());
  for (set<int>& subset : partitionSubsets) {
    uint64_t count = BinIoUtils::readSizeTChecked(in, MAX_SAVED_COLUMNS);
    for (uint64_t i = 0; i < count; ++i)
      subset.insert(BinIoUtils::readInt32(in));
  }
  // Elements of a braced list are evaluated from left to right, so the two reads happen in the
  // order in which save wrote the counters.
  sampleCounters = {BinIoUtils::readInt32(in), BinIoUtils::readInt32(in)};
}

void CrfPlain::validateHasTrees() const
{
  if (trees.empty())
    throw runtime_error("CrfPlain has no trees: decrypt it from a fitted forest or load one first.");
}

void CrfPlain::verifyInputTensor(const DoubleTensor& samples) const
{
  if (samples.order() != 2)
    throw invalid_argument("Two dimensional input tensor is expected. The given input tensor has " +
                           to_string(samples.order()) + " dimensions.");
  // This has to precede the scan below, which indexes the samples by the predictors' column
  // numbers.
  if (samples.getDimSize(1) != numCols)
    throw invalid_argument("The given samples tensor has an invalid number of columns. The Given samples has " +
                           to_string(samples.getDimSize(1)) + ", while " + to_string(numCols) +
                           " columns are expected.");
  reportSamplesWithZeroPredictors(getSamplesWithZeroPredictors(samples));
}

map<int, vector<int>> CrfPlain::getSamplesWithZeroPredictors(const DoubleTensor& samples) const
{
  map<int, vector<int>> res;
  for (int s = 0; s < samples.getDimSize(0); ++s)
    for (size_t j = 0; j < predictors.size(); ++j) {
      const set<int>& columns = predictors[j].columns;
      // A predictor without columns can never have a value, so it is listed for every sample.
      if (columns.empty()) {
        res[s].push_back(static_cast<int>(j));
        continue;
      }
      int sum = sumColumns(samples, s, columns);
      if (sum > 1)
        throw invalid_argument("The given input samples tensor is not a one-hot representation of  the predictors. " +
                               to_string(sum) + " of the columns of predictor #" + to_string(j) +
                               " contain a value of '1' for sample #" + to_string(s) +
                               ", while exactly one column should.");
      if (sum == 0)
        res[s].push_back(static_cast<int>(j));
    }
  return res;
}

void CrfPlain::reportPredictorsList(int sample, const vector<int>& predictorList) const
{
  cerr << "(" << sample << ": ";
  for (size_t i = 0; i < predictorList.size(); ++i)
    cerr << (i > 0 ? ", " : "") << predictorList[i];
  cerr << ")";
}

void CrfPlain::reportSamplesWithZeroPredictors(const map<int, vector<int>>& samples) const
{
  if (samples.empty())
    return;
  cerr << "WARNING: " << samples.size()
       << " samples have predictors with zero value for all possible categories. The following list reports all such "
          "cases in the format of (sample: predictors):"
       << endl;
  int reported = 0;
  for (const auto& entry : samples) {
    reportPredictorsList(entry.first, entry.second);
    ++reported;
    if (reported < MAX_REPORTED_SAMPLES) {
      cerr << endl;
    } else {
      // The ellipsis appears only if samples remain unlisted: five samples print without it, six
      // print five entries and then the dots.
      if (samples.size() > static_cast<size_t>(MAX_REPORTED_SAMPLES))
        cerr << " ..." << endl;
      break;
    }
  }
}

// Adds up scores per sample and category, not yet normalized. The sum method adds weighted
// counters, so large leaves dominate; voting adds each tree's category share divided by the number
// of trees. For matching leaves (3, 1) and (0, 2) with weights of 1, the sum gives (3, 3), a tie,
// and voting gives (0.375, 0.625).
void CrfPlain::predictAux(DoubleTensor& output, const DoubleTensor& samples) const
{
  validateHasTrees();
  verifyInputTensor(samples);
  int n = samples.getDimSize(0);
  // The output is replaced before the samples are read, so the two must not be the same tensor.
  output = DoubleTensor(vector<int>{n, 2});
  double numTrees = static_cast<double>(trees.size());
  for (int s = 0; s < n; ++s)
    for (const vector<CrfLeafPlain>& tree : trees)
      for (const CrfLeafPlain& leaf : tree) {
        if (!leaf.isLeafCorrect(samples, s))
          continue;
        double e = categoryWeights[0] * leaf.sampleCounters[0];
        double f = categoryWeights[1] * leaf.sampleCounters[1];
        if (predictionMethod == PREDICTION_METHOD_SUM) {
          output.at(s, 0) += e;
          output.at(s, 1) += f;
        } else {
          double m = e + f;
          // A leaf no training sample reached has no share to vote with, and dividing would give
          // NaN. Its vote is missing from the total, which predictProba makes up for: one empty
          // leaf and one (3, 1) give (0.375, 0.125), normalized to (0.75, 0.25).
          if (m == 0)
            continue;
          output.at(s, 0) += (e / m) / numTrees;
          output.at(s, 1) += (1 - e / m) / numTrees;
        }
      }
}

void CrfPlain::predictProba(DoubleTensor& output, const DoubleTensor& samples) const
{
  predictAux(output, samples);
  for (int s = 0; s < output.getDimSize(0); ++s) {
    // The total is taken before either score is overwritten, so both are divided by the same
    // number. It is zero when no matching leaf holds counts.
    double b = output.at(s, 0) + output.at(s, 1);
    for (int i = 0; i < 2; ++i)
      output.at(s, i) = b == 0 ? nanProba[i] : output.at(s, i) / b;
  }
}

void CrfPlain::predict(DoubleTensor& output, const DoubleTensor& samples) const
{
  DoubleTensor scores;
  predictAux(scores, samples);
  int n = scores.getDimSize(0);
  output = DoubleTensor(vector<int>{n, 1});
  for (int s = 0; s < n; ++s) {
    double s0 = scores.at(s, 0), s1 = scores.at(s, 1);
    if (s0 + s1 == 0) {
      s0 = nanProba[0];
      s1 = nanProba[1];
    }
    // Scores need no normalizing here, since dividing both by a positive total keeps their order.
    // Ties go to category 0, and so does a NaN fallback, because comparisons with NaN are false.
    output.at(s, 0) = s1 > s0 ? 1.0 : 0.0;
  }
}

// Returns the matching leaf's raw counters per tree and sample, shaped [trees, samples, 2].
// Category weights, prediction method and fallback play no part.
void CrfPlain::predictCountAllTrees(DoubleTensor& output, const DoubleTensor& samples) const
{
  validateHasTrees();
  verifyInputTensor(samples);
  int n = samples.getDimSize(0);
  int numTrees = static_cast<int>(trees.size());
  output = DoubleTensor(vector<int>{numTrees, n, 2});
  for (int s = 0; s < n; ++s)
    for (int t = 0; t < numTrees; ++t)
      for (const CrfLeafPlain& leaf : trees[t])
        if (leaf.isLeafCorrect(samples, s)) {
          output.at(t, s, 0) = leaf.sampleCounters[0];
          output.at(t, s, 1) = leaf.sampleCounters[1];
        }
}

// Reads the first tree only, since verifyCounters holds the counters of each tree to the same
// sample total and more trees would count samples again. Leaves (3, 1) and (2, 4) with weights 1
// and 2 give 5 and 10, hence (1/3, 2/3). If both totals are zero, the result is NaN.
vector<double> CrfPlain::computeTrainingDataRatio() const
{
  validateHasTrees();
  double r0 = 0, r1 = 0;
  for (const CrfLeafPlain& leaf : trees[0]) {
    r0 += categoryWeights[0] * leaf.sampleCounters[0];
    r1 += categoryWeights[1] * leaf.sampleCounters[1];
  }
  return {r0 / (r0 + r1), r1 / (r0 + r1)};
}

void CrfPlain::verifyCounters(int numSamples) const
{
  for (size_t t = 0; t < trees.size(); ++t) {
    long long sum = 0;
    for (size_t l = 0; l < trees[t].size(); ++l) {
      const vector<int>& c = trees[t][l].sampleCounters;
      // Signs are tested apart from the total, because a wrapped counter can hide in it: -3 and 13
      // add up to a plausible 10.
      if (c[0] < 0 || c[1] < 0)
        throw runtime_error("CrfPlain is invalid. Leaf #" + to_string(l) + " of tree #" + to_string(t) +
                            " has at least one negative counter. The counters are (" + to_string(c[0]) + ", " +
                            to_string(c[1]) +
                            "). Values might have been wrapped around due to small values range supported by the "
                            "HeContext. Consider using a context which supports a larger range of values.");
      sum += c[0] + c[1];
    }
    if (sum != numSamples)
      throw runtime_error("CrfPlain is invalid. the sum of counters of tree #" + to_string(t) + " is " +
                          to_string(sum) + ", while it should be " + to_string(numSamples));
  }
}

// Counts outcomes arithmetically, with 1 as the positive category: each product is 1 for exactly
// one of the four counters when both values are 0 or 1. Prediction 1 with label 0 adds 1 * (1 - 0)
// to falsePositives and 0 to the others.
void CrfPlain::assessResults(const DoubleTensor& predictions, const DoubleTensor& labels, int& truePositives,
                             int& falsePositives, int& trueNegatives, int& falseNegatives)
{
  predictions.assertSameShape(labels, "", -1);
  truePositives = falsePositives = trueNegatives = falseNegatives = 0;
  vector<double> p = predictions.getFlattened(true);
  vector<double> y = labels.getFlattened(true);
  for (size_t k = 0; k < p.size(); ++k) {
    truePositives = static_cast<int>(fma(p[k], y[k], truePositives));
    falsePositives = static_cast<int>(fma(p[k], 1 - y[k], falsePositives));
    trueNegatives = static_cast<int>(fma(1 - p[k], 1 - y[k], trueNegatives));
    falseNegatives = static_cast<int>(fma(1 - p[k], y[k], falseNegatives));
  }
}

void CrfPlain::setCategoryWeights(double w0, double w1)
{
  // The ratio is computed from the member weights, so the new ones must be in place first. The
  // computation throws when there are no trees, and the old weights are then put back.
  vector<double> old = categoryWeights;
  categoryWeights = {w0, w1};
  try {
    nanProba = computeTrainingDataRatio();
  } catch (...) {
    categoryWeights = old;
    throw;
  }
}

void CrfPlain::setPredictionMethod(const string& method)
{
  if (method == "sum")
    predictionMethod = PREDICTION_METHOD_SUM;
  else if (method == "voting")
    predictionMethod = PREDICTION_METHOD_VOTING;
  else
    throw invalid_argument("Unsupported prediction method");
}

// p0 and p1 matter only for "value". With "nan", predictProba returns NaN for samples without
// counts, while predict still returns 0.
void CrfPlain::setNanHandlingMethod(const string& method, double p0, double p1)
{
  if (method == "nan") {
    nanHandling = NAN_HANDLING_NAN;
    nanProba = {numeric_limits<double>::quiet_NaN(), numeric_limits<double>::quiet_NaN()};
  } else if (method == "value") {
    nanHandling = NAN_HANDLING_VALUE;
    nanProba = {p0, p1};
  } else if (method == "data_ratio") {
    // Computed before the mode is changed, so a forest without trees throws and keeps its previous
    // handling.
    nanProba = computeTrainingDataRatio();
    nanHandling = NAN_HANDLING_DATA_RATIO;
  } else {
    throw invalid_argument("Unsupported nan handling method");
  }
}

void CrfPlain::setNanDataRatio()
{
  nanHandling = NAN_HANDLING_DATA_RATIO;
  nanProba = computeTrainingDataRatio();
}

// Prints each leaf's condition in the form isLeafCorrect evaluates: subsets {0, 2} and {3} appear
// as (0 OR 2) AND (3). A leaf that matches everything shows an empty condition.
void CrfPlain::debugPrint(const string&, Verbosity, ostream& out) const
{
  for (size_t t = 0; t < trees.size(); ++t) {
    out << "tree #" << t << ": " << endl;
    for (size_t l = 0; l < trees[t].size(); ++l) {
      const CrfLeafPlain& leaf = trees[t][l];
      out << "leaf #" << l << ": " << endl;
      out << "counters: (" << leaf.sampleCounters[0] << ", " << leaf.sampleCounters[1] << ")" << endl;
      out << "condition: " << endl;
      for (size_t s = 0; s < leaf.partitionSubsets.size(); ++s) {
        if (s > 0)
          out << " AND ";
        out << "(";
        bool first = true;
        for (int col : leaf.partitionSubsets[s]) {
          out << (first ? "" : " OR ") << col;
          first = false;
        }
        out << ")";
      }
      out << endl;
    }
  }
}

// The leaf count is written once for the whole forest, which is why trees of unequal size are
// refused. The fallback mode and its probabilities are not written, so an object that loads the
// forest keeps its own mode.
void CrfPlain::saveImpl(ostream& out) const
{
  validateHasTrees();
  BinIoUtils::writeInt32(out, numCols);
  BinIoUtils::writeDouble(out, categoryWeights[0]);
  BinIoUtils::writeDouble(out, categoryWeights[1]);
  BinIoUtils::writeInt32(out, predictionMethod);
  BinIoUtils::writeSizeT(out, trees.size());
  size_t numLeaves = trees[0].size();
  BinIoUtils::writeSizeT(out, numLeaves);
  for (const vector<CrfLeafPlain>& tree : trees) {
    if (tree.size() != numLeaves)
      throw runtime_error("CrfPlain::save - all trees must have the same number of leaves.");
    for (const CrfLeafPlain& leaf : tree)
      leaf.save(out);
  }
  BinIoUtils::writeSizeT(out, predictors.size());
  for (const PredictorDescription& p : predictors)
    p.save(out);
}

void CrfPlain::loadImpl(istream& in)
{
  // Everything is read before anything is set: a refused load leaves this forest as it was.
  int32_t loadedNumCols = BinIoUtils::readInt32(in);
  double w0 = BinIoUtils::readDouble(in);
  double w1 = BinIoUtils::readDouble(in);
  CrfPredictionMethod method =
      BinIoUtils::readEnum(in, PREDICTION_METHOD_SUM, PREDICTION_METHOD_VOTING, "forest prediction method");
  // Both counts are capped before they are multiplied below, so the product stays within 10000 *
  // 2048 = 20480000 and cannot overflow.
  uint64_t numTrees = BinIoUtils::readSizeTChecked(in, MAX_SAVED_TREES);
  uint64_t numLeaves = BinIoUtils::readSizeTChecked(in, MAX_SAVED_LEAVES);
  // A leaf holds at least its subset count and two counters.
  BinIoUtils::checkCountFitsInput(in, static_cast<int64_t>(numTrees * numLeaves), 16);
  vector<vector<CrfLeafPlain>> loadedTrees(numTrees, vector<CrfLeafPlain>(numLeaves));
  for (vector<CrfLeafPlain>& tree : loadedTrees)
    for (CrfLeafPlain& leaf : tree)
      leaf.load(in);
  uint64_t numPredictors = BinIoUtils::readSizeTChecked(in, MAX_SAVED_PREDICTORS);
  // A description holds at least its type and column count.
  BinIoUtils::checkCountFitsInput(in, static_cast<int64_t>(numPredictors), 12);
  vector<PredictorDescription> loaded(numPredictors);
  for (PredictorDescription& p : loaded)
    p.load(in);
  // The last step that can refuse the input, placed before the first member is assigned.
  requireContentReadWhole(in);
  numCols = loadedNumCols;
  categoryWeights = {w0, w1};
  predictionMethod = method;
  trees = std::move(loadedTrees);
  predictors = std::move(loaded);
  // The ratio belongs to the loaded counts, not to whatever this object held before.
  if (nanHandling == NAN_HANDLING_DATA_RATIO && !trees.empty())
    nanProba = computeTrainingDataRatio();
}

} // namespace ulvarix
