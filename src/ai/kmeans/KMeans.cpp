#include "ai/kmeans/KMeans.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "ai/kmeans/KMeansIoEncoderImpl.h"
#include "ai/kmeans/KMeansPlain.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/LoadUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/SaveableRegistration.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registeredEncoder = registerSaveableClass<KMeansIoEncoderImpl>("KMeansIoEncoderImpl");

const bool registeredModel = registerSaveableClass<KMeans>("KMeans");

// Follows the centroids in the saved form; models saved before the feature ranges end without it.
const uint64_t FEATURE_RANGES_TAG = 0x7365676e6152464bull;
// Follows the feature ranges where the centroids are not secret (a model only encoded); absent otherwise.
const uint64_t CLEAR_CENTROIDS_TAG = 0x73646f72746e434bull;

} // namespace

KMeans::KMeans() = default;

KMeans::KMeans(const HeContext& context) : HeModel(context) {}

KMeans::~KMeans() = default;

void KMeans::validateTileLayout(const TTShape& layout) const
{
  if (layout.getNumDims() != 3)
    throw invalid_argument("A 3-dimensional shape is expected, while the received shape has " +
                           to_string(layout.getNumDims()) + " dimensions.");
  if (!layout.areAllDimsIncomplete())
    throw invalid_argument("Tile layout is expected to be incomplete");
}

void KMeans::init(const PlainModel& plain, const HeProfile& profile, const vector<shared_ptr<const DoubleTensor>>&)
{
  always_assert(getProfile().getLazyMode() == NONE);
  const KMeansPlain& km = dynamic_cast<const KMeansPlain&>(plain);
  validateTileLayout(profile.getTileLayout());
  numFeatures = km.getNumFeatures();
  numCenters = km.getNumCenters();
  const DoubleTensor& plainCentroids = km.getCentroids();
  // Centroids past the declared range spoil the precision of every distance beside them (a centroid of 1e9 gave
  // 10 of 16 nearest centroids wrong), as a sample past it would.
  const HeContext& he = getHeContext();
  const int bits = he.getHeConfigRequirement().withDefaultPrecisions().integerPartPrecision;
  const double* values = plainCentroids.data();
  for (int k = 0; k < plainCentroids.size(); ++k)
    if (!(fabs(values[k]) < ldexp(1.0, bits)))
      throw invalid_argument("KMeans: a centroid holds " + shortNumber(values[k]) +
                             ", outside the range the model is compiled for: its context holds values with |x| < 2^" +
                             to_string(bits) + ". Scale the centroids and samples down, or use more integer bits");
  KMeansDistanceBounds& bounds = distanceBounds;
  bounds = KMeansDistanceBounds();
  // Encrypted centroids stay secret from whoever holds the model or its encoder: nothing computed from them (their
  // ranges, themselves) is kept, and the distances are then the caller's part, checked at decryption.
  if (!getIsEncryptedMode()) {
    bounds.featureLows.assign(numFeatures, numeric_limits<double>::infinity());
    bounds.featureHighs.assign(numFeatures, -numeric_limits<double>::infinity());
    bounds.centroids.assign(static_cast<size_t>(numFeatures) * numCenters, 0);
    for (int f = 0; f < numFeatures; ++f)
      for (int c = 0; c < numCenters; ++c) {
        const double v = plainCentroids.at(f, c, 0);
        bounds.featureLows[f] = min(bounds.featureLows[f], v);
        bounds.featureHighs[f] = max(bounds.featureHighs[f], v);
        bounds.centroids[static_cast<size_t>(c) * numFeatures + f] = v;
      }
  }
  // Prediction brings the samples of a bootstrappable context to the chain index after bootstrapping; encrypted
  // centroids meet them at their own. The differences are squared one chain index below, or after the bootstrap
  // automatic bootstrapping runs there. A recorded circuit's passes keep the outputs' chain index.
  int samplesAt =
      he.getBootstrappable() ? he.getChainIndexAfterBootstrapping() : inputsHeTensorMetadata.at(0).chainIndex;
  if (getIsEncryptedMode())
    samplesAt = min(samplesAt, getBaseChainIndex());
  // Encrypted centroids low in the chain take the samples there with them: the differences must still be
  // squared, or bootstrapped first.
  const int lowest = he.getAutomaticBootstrapping() ? he.getMinChainIndexForBootstrapping() : 1;
  if (samplesAt < lowest)
    throw invalid_argument("KMeans: the samples meet the centroids at chain index " + to_string(samplesAt) +
                           (he.getAutomaticBootstrapping()
                                ? ", below chain index " + to_string(lowest) +
                                      ", the lowest automatic bootstrapping starts from, where their differences "
                                      "can be neither squared nor bootstrapped"
                                : ", which leaves no level to square their differences") +
                           "; use a base chain index of at least " + to_string(lowest));
  if (he.getAutomaticBootstrapping() && samplesAt <= he.getMinChainIndexForBootstrapping()) {
    bounds.distancesChainIndex = he.getChainIndexAfterBootstrapping() - 1;
    bounds.bootstrapsDifferences = true;
  } else
    bounds.distancesChainIndex = samplesAt - 1;
  const int centroidsPerTile = profile.getTileLayout().getDim(centroidsDim).getTileSize();
  bounds.unusedCentroidSlots = numCenters % centroidsPerTile != 0;
  TTEncoder encoder(getHeContext(), NONE);
  // Each centroid is repeated along the batch dimension of its tile.
  TTShape shape = profile.getTileLayout().getWithDuplicatedDim(2);
  if (getIsEncryptedMode()) {
    auto c = make_shared<CTileTensor>(getHeContext());
    encoder.encodeEncrypt(*c, shape, km.getCentroids(), getBaseChainIndex());
    centroids = c;
  } else {
    auto p = make_shared<PTileTensor>(getHeContext());
    encoder.encode(*p, shape, km.getCentroids(), getBaseChainIndex());
    centroids = p;
  }
  always_assert(inputsHeTensorMetadata.size() == 1);
  HeTensorMetadata& in = inputsHeTensorMetadata.at(0);
  in.tensorDimensionMapping = TensorDimensionMapping({1, nullopt, 0});
  // Each sample is repeated along the centroid dimension of its tile.
  TTDim& dim = in.ttShape.getDim(centroidsDim);
  dim.setOriginalSize(1, false);
  dim.setFullyDuplicated();
  outputsHeTensorMetadata.at(0).plainTensorMetadata.setBatchDim(2);
}

void KMeans::discardModelState() noexcept
{
  centroids.reset();
  numFeatures = -1;
  numCenters = -1;
  distanceBounds = KMeansDistanceBounds();
}

vector<shared_ptr<const CTileTensor>> KMeans::predictImpl(const vector<shared_ptr<const CTileTensor>>& inputs) const
{
  always_assert(inputs.size() == 1);
  auto x = make_shared<CTileTensor>(*inputs[0]);
  centroids->subFrom(*x);
  x->square();
  x->sumOverDim(0);
  return {x};
}

vector<ModelMode> KMeans::getModelModes(const PlainModel&) const
{
  ModelMode m;
  m.name = "DEFAULT";
  m.tileDims = 3;
  m.inputsBatchDim = 2;
  m.outputsBatchDim = 2;
  return {m};
}

map<int, int> KMeans::getUsedTiles() const
{
  validateInit();
  return {{centroids->getChainIndex(), centroids->getNumUsedTiles()}};
}

shared_ptr<PlainModel> KMeans::getPlainModel() const { return make_shared<KMeansPlain>(); }

shared_ptr<ModelIoEncoderImpl> KMeans::createIoEncoderImpl() const
{
  validateInit();
  return make_shared<KMeansIoEncoderImpl>(*this);
}

void KMeans::saveImpl(ostream& out) const
{
  // A circuit-optimised model runs its saved schedule and cache, which the base writes; it holds no
  // centroids of its own, so its body ends after the two counts.
  validateAnyInit();
  HeModel::saveImpl(out);
  BinIoUtils::writeInt32(out, numFeatures);
  BinIoUtils::writeInt32(out, numCenters);
  if (!circuitInitialized)
    centroids->save(out);
  distanceBounds.save(out, FEATURE_RANGES_TAG);
  // Encrypted centroids stay secret from whoever holds the model: it keeps none of them.
  if (!getIsEncryptedMode() && !distanceBounds.featureLows.empty())
    distanceBounds.saveCentroids(out, CLEAR_CENTROIDS_TAG);
}

void KMeans::loadImpl(istream& in)
{
  HeModel::loadImpl(in);
  numFeatures = BinIoUtils::readInt32(in);
  numCenters = BinIoUtils::readInt32(in);
  if (!circuitInitialized)
    centroids = loadSaveableAs<TileTensor>(getHeContext(), in, "TileTensor");
  distanceBounds =
      KMeansDistanceBounds::load(in, FEATURE_RANGES_TAG, max(numFeatures, 0), getHeContext().getTopChainIndex());
  // A circuit-optimised model holds no centroids, nor their ranges.
  const int saved = static_cast<int>(distanceBounds.featureLows.size());
  if (saved != 0 && saved != numFeatures)
    throw runtime_error("KMeans load failed: the saved centroid ranges do not cover its " + to_string(numFeatures) +
                        " features");
  const int64_t values = static_cast<int64_t>(max(numFeatures, 0)) * max(numCenters, 0);
  distanceBounds.loadCentroids(in, CLEAR_CENTROIDS_TAG, static_cast<int32_t>(min<int64_t>(values, 1 << 30)));
  if (!distanceBounds.centroids.empty() && distanceBounds.getNumKnownCentroids() != numCenters)
    throw runtime_error("KMeans load failed: the saved centroids are not its " + to_string(numCenters));
  // Earlier versions saved an encrypted model's centroid ranges in clear: they are not kept.
  if (getIsEncryptedMode())
    distanceBounds.forgetCentroids();
}

} // namespace ulvarix
