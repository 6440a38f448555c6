/*
 * Writes and reads the distance bounds as two optional tagged sections of a model stream: feature
 * ranges with the distance settings, then the clear centroids. A section whose tag is absent loads
 * as unknown rather than failing. The ranges must be loaded first, since their length is the
 * feature count that the centroid values are checked against.
 */
#include "ai/kmeans/KMeansDistanceBounds.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "hebase/utils/BinIoUtils.h"

using namespace std;

namespace ulvarix {

void KMeansDistanceBounds::save(ostream& out, uint64_t tag) const
{
  BinIoUtils::writeUint64(out, tag);
  BinIoUtils::writeDoubleVector(out, featureLows);
  BinIoUtils::writeDoubleVector(out, featureHighs);
  BinIoUtils::writeInt32(out, distancesChainIndex);
  BinIoUtils::writeBool(out, unusedCentroidSlots);
  BinIoUtils::writeBool(out, bootstrapsDifferences);
}

// Without the tag, the result keeps its default values. Fields are read in exactly the order save
// writes them.
KMeansDistanceBounds KMeansDistanceBounds::load(istream& in, uint64_t tag, int32_t maxFeatures, int topChainIndex)
{
  KMeansDistanceBounds res;
  if (!BinIoUtils::readOptionalTag(in, tag))
    return res;
  res.featureLows = BinIoUtils::readDoubleVector(in, maxFeatures);
  res.featureHighs = BinIoUtils::readDoubleVector(in, maxFeatures);
  if (res.featureHighs.size() != res.featureLows.size())
    throw runtime_error("KMeans load failed: the saved centroid ranges differ in length");
  res.distancesChainIndex = BinIoUtils::readInt32Checked(in, -1, topChainIndex, "distancesChainIndex");
  res.unusedCentroidSlots = BinIoUtils::readBool(in);
  res.bootstrapsDifferences = BinIoUtils::readBool(in);
  return res;
}

void KMeansDistanceBounds::saveCentroids(ostream& out, uint64_t tag) const
{
  // Nothing is written here, not even the tag, because loadCentroids rejects a tagged but empty
  // list.
  if (centroids.empty())
    return;
  BinIoUtils::writeUint64(out, tag);
  BinIoUtils::writeDoubleVector(out, centroids);
}

void KMeansDistanceBounds::loadCentroids(istream& in, uint64_t tag, int32_t maxValues)
{
  centroids.clear();
  if (!BinIoUtils::readOptionalTag(in, tag))
    return;
  // Also keeps the modulo below from dividing by zero.
  if (featureLows.empty())
    throw runtime_error("KMeans load failed: saved centroids without their feature ranges");
  vector<double> read = BinIoUtils::readDoubleVector(in, max(maxValues, 0));
  // With 3 features, 6 values pass as two centroids, while 7 throw.
  if (read.empty() || read.size() % featureLows.size() != 0)
    throw runtime_error("KMeans load failed: the saved centroids do not hold whole centroids of " +
                        to_string(featureLows.size()) + " features");
  for (double v : read)
    if (!isfinite(v))
      throw runtime_error("KMeans load failed: a saved centroid is not finite");
  // Assigned only after every check, so a throw leaves the centroids empty.
  centroids = std::move(read);
}

} // namespace ulvarix
