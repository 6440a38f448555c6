#include "ai/kmeans/KMeansIoEncoderImpl.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ai/kmeans/KMeans.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"

using namespace std;

namespace ulvarix {

namespace {

// Follows the base fields in the saved form; encoders saved before the feature ranges end without it.
const uint64_t FEATURE_RANGES_TAG = 0x7365676e6152454bull;
// Follows the feature ranges; encoders saved before it, or made from a loaded encrypted model, bound the distances
// by the ranges alone.
const uint64_t CLEAR_CENTROIDS_TAG = 0x73646f72746e434full;

} // namespace

KMeansIoEncoderImpl::KMeansIoEncoderImpl(const KMeans& model)
    : ModelIoEncoderImpl(model), bounds(model.getDistanceBounds())
{
}

double KMeansIoEncoderImpl::declaredRange() const
{
  return ldexp(1.0, getHeContext().getHeConfigRequirement().withDefaultPrecisions().integerPartPrecision);
}

double KMeansIoEncoderImpl::farthestDeclaredDistance() const
{
  const double declared = declaredRange();
  double d = 0;
  for (size_t f = 0; f < bounds.featureLows.size(); ++f)
    d += pow(declared + max(fabs(bounds.featureLows[f]), fabs(bounds.featureHighs[f])), 2);
  return d;
}

double KMeansIoEncoderImpl::distancesHeld() const
{
  // The lowest chain index keeps no headroom for products of its own: its modulus holds the declared range
  // (2^integer bits at the scale), as it does every value a model computes there. A margin of 2^-10 covers the
  // noise and the scale's distance from its power of two.
  const vector<double> held = getHeContext().getMaxAllowedValues();
  return max(held.at(bounds.distancesChainIndex), 2 * (held.at(0) + 1) * (1 - ldexp(1.0, -10)));
}

DataPacking KMeansIoEncoderImpl::getDataPacking(optional<int> numElements) const
{
  const HeContext& he = getHeContext();
  if (bounds.isKnown() && he.getTraits().getValuesWrapPastRange() &&
      (bounds.bootstrapsDifferences ||
       2 * farthestDeclaredDistance() > distancesHeld()))
    throw invalid_argument("KMeans: inputs packed on the server (generic packing, AES) skip the encoder's check of "
                           "the distances, and a sample of the declared range could take them past what chain index " +
                           to_string(bounds.distancesChainIndex) +
                           " holds, spoiling every distance of its ciphertext: encrypt the samples with the "
                           "encoder's encode_encrypt, or compile the model at a higher chain index");
  return ModelIoEncoderImpl::getDataPacking(numElements);
}

void KMeansIoEncoderImpl::validateWholeInputs(const vector<shared_ptr<const DoubleTensor>>& inputs) const
{
  const HeContext& he = getHeContext();
  const int numFeatures = static_cast<int>(bounds.featureLows.size());
  if (inputs.empty() || !bounds.isKnown() || !he.getTraits().getValuesWrapPastRange())
    return;
  // Past what their chain index holds the distances wrap around the modulus and spoil every distance of their
  // ciphertext, returned as success. The sum over the features leaves, in the slots between the sums, sums that
  // reach into the next block: two distances at most.
  const double holds = distancesHeld();
  // Row-major, the samples follow each other whatever trailing dimensions of size 1 the input has.
  const vector<double> x = inputs[0]->getFlattened(false);
  if (x.size() % numFeatures != 0)
    return;
  const int numSamples = static_cast<int>(x.size() / numFeatures);
  // Unused centroid slots hold zeros, which meet every sample; unused batch slots hold zeros, which meet every
  // centroid (the all-zero sample, -1, stands for them).
  const int samplesPerTile = getInputsHeTensorMetadata().at(0).ttShape.getDim(2).getTileSize();
  const bool unusedBatchSlots = numSamples % samplesPerTile != 0;
  // The largest squared distance each sample really reaches: to every centroid, and to the zeros of the unused
  // centroid slots. Without the centroids (files saved before them), each feature's farthest centroid coordinate
  // bounds it.
  const int numCentroids = bounds.getNumKnownCentroids();
  auto farthest = [&](int sample) {
    auto at = [&](int f) { return sample < 0 ? 0.0 : x[static_cast<size_t>(sample) * numFeatures + f]; };
    double d = 0;
    if (numCentroids > 0) {
      for (int c = 0; c < numCentroids; ++c) {
        double dc = 0;
        for (int f = 0; f < numFeatures; ++f)
          dc += pow(at(f) - bounds.centroids[static_cast<size_t>(c) * numFeatures + f], 2);
        d = max(d, dc);
      }
      if (sample >= 0 && bounds.unusedCentroidSlots) {
        double d0 = 0;
        for (int f = 0; f < numFeatures; ++f)
          d0 += at(f) * at(f);
        d = max(d, d0);
      }
      return d;
    }
    for (int f = 0; f < numFeatures; ++f) {
      const double v = at(f);
      double low = bounds.featureLows[f];
      double high = bounds.featureHighs[f];
      if (sample >= 0 && bounds.unusedCentroidSlots) {
        low = min(low, 0.0);
        high = max(high, 0.0);
      }
      d += max(pow(v - low, 2), pow(v - high, 2));
    }
    return d;
  };
  // Where automatic bootstrapping takes the samples less the centroids, they must lie in its range.
  const double declared = declaredRange();
  if (bounds.bootstrapsDifferences)
    for (int b = 0; b < numSamples; ++b)
      for (int f = 0; f < numFeatures; ++f) {
        const double v = x[static_cast<size_t>(b) * numFeatures + f];
        const double diff = max(fabs(v - bounds.featureLows[f]), fabs(v - bounds.featureHighs[f]));
        if (!(diff < declared))
          throw invalid_argument("KMeans: Sample " + to_string(b) + " lies " + shortNumber(diff) +
                                 " from a centroid at feature " + to_string(f) +
                                 ", while the bootstrap that takes the differences before they are squared "
                                 "holds |x| < " +
                                 shortNumber(declared) + ": scale the features down");
      }
  for (int b = unusedBatchSlots ? -1 : 0; b < numSamples; ++b) {
    const double d = farthest(b);
    if (2 * d <= holds)
      continue;
    const string what = b < 0 ? "The centroids lie" : "Sample " + to_string(b) + " lies";
    throw invalid_argument("KMeans: " + what + " at squared distance up to " + shortNumber(d) +
                           (b < 0 ? " from the origin (the unused batch slots)" : " from the centroids") +
                           ", while chain index " + to_string(bounds.distancesChainIndex) +
                           ", where the distances are computed, holds sums of two of them up to " + shortNumber(holds) +
                           ": a larger one wraps around the modulus and spoils every distance of its ciphertext. "
                           "Scale the features down, or compile the model at a higher chain index or for more "
                           "integer bits");
  }
}

void KMeansIoEncoderImpl::saveImpl(ostream& out) const
{
  ModelIoEncoderImpl::saveImpl(out);
  bounds.save(out, FEATURE_RANGES_TAG);
  bounds.saveCentroids(out, CLEAR_CENTROIDS_TAG);
}

void KMeansIoEncoderImpl::loadImpl(istream& in)
{
  // Read into a copy and taken over whole: a refused load leaves this object as it was.
  KMeansIoEncoderImpl loaded(*this);
  loaded.loadFields(in);
  loaded.bounds = KMeansDistanceBounds::load(in, FEATURE_RANGES_TAG, 1 << 24, getHeContext().getTopChainIndex());
  loaded.bounds.loadCentroids(in, CLEAR_CENTROIDS_TAG, 1 << 26);
  requireContentReadWhole(in);
  *this = std::move(loaded);
}

vector<shared_ptr<const DoubleTensor>>
KMeansIoEncoderImpl::postprocess(const vector<shared_ptr<const DoubleTensor>>& outputs) const
{
  const DoubleTensor& o = *outputs.at(0);
  int batch = o.getDimSize(2);
  auto r = make_shared<DoubleTensor>(o);
  r->argMinOverDim(1);
  r->reshape({1, batch}, false, false);
  return {r};
}

} // namespace ulvarix
