#include "ai/kmeans/KMeansIoEncoderImpl.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ai/kmeans/KMeans.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/DoubleTensor.h"

using namespace std;

namespace ulvarix {

namespace {

// Follows the base fields in the saved form; encoders saved before the feature ranges end without it.
const uint64_t FEATURE_RANGES_TAG = 0x7365676e6152454bull;

} // namespace

KMeansIoEncoderImpl::KMeansIoEncoderImpl(const KMeans& model)
    : ModelIoEncoderImpl(model), featureLows(model.getFeatureLows()), featureHighs(model.getFeatureHighs())
{
}

void KMeansIoEncoderImpl::validateWholeInputs(const vector<shared_ptr<const DoubleTensor>>& inputs) const
{
  const HeContext& he = getHeContext();
  const int numFeatures = static_cast<int>(featureLows.size());
  if (inputs.empty() || numFeatures == 0 || !he.getTraits().getValuesWrapPastRange())
    return;
  // The squares land one chain index below the samples, and the sum over the features leaves, in the unused
  // feature slots, sums that reach into the next block: two distances at most. Past what that chain index holds,
  // a sum wraps around the modulus and spoils every distance of its ciphertext, returned as success.
  const int landing = getInputsHeTensorMetadata().at(0).chainIndex - 1;
  if (landing < 0)
    return;
  const double holds = he.getMaxAllowedValues().at(landing);
  const DoubleTensor& x = *inputs[0];
  if (x.order() != 2 || x.getDimSize(1) != numFeatures)
    return;
  // The distance to the farthest centroid, taking each feature at its farthest centroid coordinate. The unused
  // slots compare the zeros of unused batch rows with every centroid: the all-zero sample (-1) stands for them.
  auto farthest = [&](int sample) {
    double d = 0;
    for (int f = 0; f < numFeatures; ++f) {
      const double v = sample < 0 ? 0.0 : x.at(sample, f);
      d += max(pow(v - featureLows[f], 2), pow(v - featureHighs[f], 2));
    }
    return d;
  };
  for (int b = -1; b < x.getDimSize(0); ++b) {
    const double d = farthest(b);
    if (2 * d <= holds)
      continue;
    const string what = b < 0 ? "The centroids lie" : "Sample " + to_string(b) + " lies";
    throw invalid_argument("KMeans: " + what + " at squared distance up to " + to_string(d) +
                           (b < 0 ? " from the origin" : " from the centroids") + ", while chain index " +
                           to_string(landing) + ", where the distances are computed, holds sums of two of them up to " +
                           to_string(holds) +
                           ": a larger one wraps around the modulus and spoils every distance of its ciphertext. "
                           "Scale the features down, or compile the model at a higher chain index or for more "
                           "integer bits");
  }
}

void KMeansIoEncoderImpl::saveImpl(ostream& out) const
{
  ModelIoEncoderImpl::saveImpl(out);
  BinIoUtils::writeUint64(out, FEATURE_RANGES_TAG);
  BinIoUtils::writeDoubleVector(out, featureLows);
  BinIoUtils::writeDoubleVector(out, featureHighs);
}

void KMeansIoEncoderImpl::loadImpl(istream& in)
{
  // Read into a copy and taken over whole: a refused load leaves this object as it was.
  KMeansIoEncoderImpl loaded(*this);
  loaded.loadFields(in);
  loaded.featureLows.clear();
  loaded.featureHighs.clear();
  if (BinIoUtils::readOptionalTag(in, FEATURE_RANGES_TAG)) {
    const int32_t maxFeatures = 1 << 24;
    loaded.featureLows = BinIoUtils::readDoubleVector(in, maxFeatures);
    loaded.featureHighs = BinIoUtils::readDoubleVector(in, maxFeatures);
    if (loaded.featureHighs.size() != loaded.featureLows.size())
      throw runtime_error("KMeansIoEncoderImpl load failed: the saved centroid ranges differ in length");
  }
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
