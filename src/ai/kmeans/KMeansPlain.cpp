/*
 * Assigns each clear-text sample the index of its nearest centroid by squared distance. Centroids
 * come in through doInit (random values or one CSV stream) or setCentroids, and end up in one
 * feature-major tensor whose sizes numFeatures and numCenters must match. predictImpl checks the
 * batch against those sizes and then asks findClosest for one index per row, so the centroids must
 * be in place before a prediction.
 */
#include "ai/kmeans/KMeansPlain.h"

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

#include "ai/kmeans/KMeans.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TextIoUtils.h"

using namespace std;

namespace ulvarix {

namespace {

// The initializer is run for its side effect: it registers the factory during static
// initialization, so no other code here has to call it.
const bool registered = PlainModel::registerModelType("KMeansPlain", [] { return make_shared<KMeansPlain>(); });

} // namespace

// With no stream the centroids are random, otherwise they are read from a single CSV stream. In
// both branches the checks on the settings come before numFeatures, numCenters and centroids are
// written, so refused settings leave those three as they were.
void KMeansPlain::doInit(const PlainModelHyperParams& hyperParams, const vector<shared_ptr<istream>>& streams,
                         const vector<string>& fileNames)
{
  if (hyperParams.trainable)
    throw invalid_argument("KMeansPlain: trainable is set, while k-means is not trained here: give its centroids "
                           "(set_centroids, or a CSV of one centroid a line)");
  if (streams.empty()) {
    // Without centroids the model is random: each setting that shapes it is named where it is missing.
    if (!hyperParams.initRandomWeights)
      throw invalid_argument("KMeansPlain: no centroids given and init_random_weights is not set: give the "
                             "centroids (set_centroids, or a CSV of one centroid a line), or set init_random_weights "
                             "with number_of_features and num_centers");
    // -1 is the unset marker, so the message tells a forgotten setting from a wrong one such as 0.
    if (hyperParams.numberOfFeatures <= 0)
      throw invalid_argument("KMeansPlain: number_of_features is " + to_string(hyperParams.numberOfFeatures) +
                             (hyperParams.numberOfFeatures == -1 ? " (unset)" : "") +
                             ", while random centroids need 1 or more");
    if (hyperParams.numCenters <= 0)
      throw invalid_argument("KMeansPlain: num_centers is " + to_string(hyperParams.numCenters) +
                             (hyperParams.numCenters == -1 ? " (unset)" : "") +
                             ", while random centroids need 1 or more");
    const double low = hyperParams.minRandValue, high = hyperParams.maxRandValue;
    // Tested before the order of the bounds, because a NaN bound makes low > high false and would
    // slip past that check. When low is finite the culprit must be high, which is how the message
    // picks the name.
    if (!isfinite(low) || !isfinite(high))
      throw invalid_argument("KMeansPlain: " + string(isfinite(low) ? "max_rand_value" : "min_rand_value") + " is " +
                             to_string(isfinite(low) ? high : low) + ", while random centroids are drawn from a "
                             "finite range");
    // Equal bounds pass this check.
    if (low > high)
      throw invalid_argument("KMeansPlain: min_rand_value is " + to_string(low) + ", above max_rand_value " +
                             to_string(high) + ": random centroids are drawn from [min_rand_value, max_rand_value)");
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too.
    if (!(hyperParams.sparseRate >= 0 && hyperParams.sparseRate <= 1))
      throw invalid_argument("KMeansPlain: sparse_rate is " + to_string(hyperParams.sparseRate) +
                             ", while it is the share of random centroid values set to 0, from 0 to 1");
    // Both sizes must be set before initRandomWeights, which shapes the tensor from them.
    numFeatures = hyperParams.numberOfFeatures;
    numCenters = hyperParams.numCenters;
    initRandomWeights(hyperParams.minRandValue, hyperParams.maxRandValue, hyperParams.sparseRate);
    return;
  }
  if (streams.size() > 1)
    throw runtime_error("KMeans initialization takes no more than one file/stream, " + to_string(streams.size()) +
                        " were given");
  // at(0) throws if a stream arrives without a file name; the extension is the only sign of the
  // format used here.
  string ext = FileUtils::extractExtension(fileNames.at(0));
  if (ext != PlainModel::CSV)
    throw runtime_error("KMeans initialization: expecting CSV file/stream, " + ext + " given");
  always_assert(streams.size() == 1);
  // The file gives the centroids' shape and values: a setting that would also give them contradicts it.
  if (hyperParams.numberOfFeatures != -1 || hyperParams.numCenters != -1 || hyperParams.initRandomWeights)
    throw invalid_argument("KMeansPlain: the centroids come from the file, while " +
                           string(hyperParams.initRandomWeights ? "init_random_weights is set"
                                  : hyperParams.numberOfFeatures != -1 ? "number_of_features is set"
                                                                       : "num_centers is set") +
                           ": leave number_of_features, num_centers and init_random_weights unset");
  // The CSV has one centroid a row, while the stored form has features first: 3 centroids of 2
  // features are read as [3, 2], transposed to [2, 3] and extended to [2, 3, 1]. The sizes are
  // taken before m is moved from.
  DoubleTensor m = TextIoUtils::readMatrixFromCsvStream(*streams[0], false);
  m.transpose(0, 1);
  numFeatures = m.getDimSize(0);
  numCenters = m.getDimSize(1);
  m.addDim(2, 1);
  centroids = std::move(m);
}

// Needs numFeatures and numCenters to be positive already; both start at -1. Replaces whatever
// centroids were held.
void KMeansPlain::initRandomWeights(double minValue, double maxValue, double sparseRate)
{
  centroids = DoubleTensor(vector<int>{numFeatures, numCenters, 1});
  centroids.initRandom(minValue, maxValue, sparseRate);
}

// Takes one centroid a row, as the CSV does, and stores the same feature-major form.
void KMeansPlain::setCentroids(const DoubleTensor& c)
{
  if (c.order() != 2)
    throw invalid_argument("KMeansPlain: the centroids must be a two-dimensional array [centroids, features], "
                           "while their shape is " + c.getShapeAsString());
  // A NaN or infinite centroid is never, or always, nearest: every assignment would be wrong.
  for (int i = 0; i < c.getDimSize(0); ++i)
    for (int f = 0; f < c.getDimSize(1); ++f)
      if (!std::isfinite(c.at(i, f)))
        throw invalid_argument("KMeansPlain: centroid " + to_string(i) + " holds the value " + to_string(c.at(i, f)) +
                               " at feature " + to_string(f) + ": centroids must be finite");
  // Comes after the checks, so a refused array does not start the initialization.
  initCommon(PlainModelHyperParams());
  // The transpose works on the model's own copy; the caller's array keeps its row order.
  centroids = c;
  centroids.transpose(0, 1);
  numFeatures = centroids.getDimSize(0);
  numCenters = centroids.getDimSize(1);
  centroids.addDim(2, 1);
}

// Returns -1 when there are no centroids. The row index and the feature count are not checked
// here; predictImpl does that for its batch.
int KMeansPlain::findClosest(const DoubleTensor& samples, int sampleIndex) const
{
  if (numCenters < 1)
    return -1;
  // Each centroid against the best so far, by the difference of their squared distances, summed as
  // (a - b)(a + b - 2x) in extended precision: the squares themselves would overflow a double past 1e154, or lose
  // a sample's offset beside far centroids, and tie every centroid at index 0. Ties keep the earlier index.
  int bestIndex = 0;
  // Starts at 1 because centroid 0 is the first best so far.
  for (int c = 1; c < numCenters; ++c) {
    long double difference = 0;
    for (int f = 0; f < numFeatures; ++f) {
      // The values are widened before the arithmetic, so the subtraction and the products are not
      // first rounded to double.
      const long double a = centroids.at(f, c, 0);
      const long double b = centroids.at(f, bestIndex, 0);
      const long double x = samples.at(sampleIndex, f);
      // With one feature, a = 5, b = 1 and x = 4 this adds 4 * (6 - 8) = -8, which is 1 - 9, the
      // difference of the squared distances. Being negative, it makes a's centroid the new best.
      difference += (a - b) * (a + b - 2 * x);
    }
    if (difference < 0)
      bestIndex = c;
  }
  return bestIndex;
}

vector<shared_ptr<DoubleTensor>> KMeansPlain::predictImpl(const vector<shared_ptr<const DoubleTensor>>& inputs) const
{
  validateInit();
  const DoubleTensor& in = *inputs.at(0);
  if (in.order() != 2)
    throw invalid_argument("KMeansPlain expects a two dimension input tensor. Received tensor with shape " +
                           in.getShapeAsString());
  if (in.getDimSize(1) != numFeatures)
    throw invalid_argument("KMeansPlain expects inputs of shape [batch," + to_string(numFeatures) +
                           "]Received tensor with shape " + in.getShapeAsString());
  int batch = in.getDimSize(0);
  // A NaN in a sample would make every difference NaN, no comparison would succeed, and
  // findClosest would return index 0 as if it were an answer.
  for (int i = 0; i < batch; ++i)
    for (int f = 0; f < numFeatures; ++f)
      if (!std::isfinite(in.at(i, f)))
        throw invalid_argument("KMeansPlain: the sample at row " + to_string(i) + " holds the value " +
                               to_string(in.at(i, f)) + " at feature " + to_string(f) +
                               ": it has no nearest centroid");
  // The indices are stored as doubles in a [1, batch] tensor, the same shape
  // KMeansIoEncoderImpl::postprocess gives for the encrypted model.
  auto out = make_shared<DoubleTensor>(vector<int>{1, batch});
  for (int i = 0; i < batch; ++i)
    out->at(0, i) = findClosest(in, i);
  return {out};
}

vector<PlainTensorMetadata> KMeansPlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  // There is no fit mode to describe, as doInit refuses trainable.
  always_assert(!isFitMode());
  return {PlainTensorMetadata({-1, numFeatures}, true, 0)};
}

// The new model gets the context alone; no centroids are handed over here.
shared_ptr<HeModel> KMeansPlain::getEmptyHeModel(const HeContext& context) const
{
  return make_shared<KMeans>(context);
}

void KMeansPlain::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "KMeansPlain", title);
  out << endl;
  PlainModel::debugPrint("", verbosity, out);
  out << endl;
  out << numCenters << " centroids with " << numFeatures << " features:" << endl;
  // Printed in the stored layout, features first, so it reads transposed compared with the CSV.
  out << centroids << endl;
  out << endl;
  out << "Expecting input of shape [batch," << numFeatures << "]" << endl;
  out << "Returning output of shape [1,batch], where the i'th element is the index of the closest centroid of the "
         "i'th sample"
      << endl;
}

} // namespace ulvarix
