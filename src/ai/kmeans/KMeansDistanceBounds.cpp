#include "ai/kmeans/KMeansDistanceBounds.h"

#include <stdexcept>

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

} // namespace ulvarix
