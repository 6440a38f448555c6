#ifndef SRC_AI_KMEANS_KMEANSDISTANCEBOUNDS_H_
#define SRC_AI_KMEANS_KMEANSDISTANCEBOUNDS_H_

#include <cstdint>
#include <istream>
#include <ostream>
#include <vector>

namespace ulvarix {

/// What the data owner's encoder needs to bound an encrypted k-means model's distances. The model and its
/// encoder keep them and save them after their own fields, behind a tag that files saved before them lack.
struct KMeansDistanceBounds
{
  // Per feature, the least and greatest centroid coordinate.
  std::vector<double> featureLows;
  std::vector<double> featureHighs;
  // The chain index the squared distances land at; -1 when not known.
  int distancesChainIndex = -1;
  // Whether unused centroid slots (zeros) meet the samples.
  bool unusedCentroidSlots = false;
  // Whether automatic bootstrapping takes the samples less the centroids before they are squared.
  bool bootstrapsDifferences = false;

  bool isKnown() const { return !featureLows.empty() && distancesChainIndex >= 0; }

  void save(std::ostream& out, uint64_t tag) const;
  /// Reads them where the saved form goes on with tag; otherwise leaves them unknown and the stream where it was.
  static KMeansDistanceBounds load(std::istream& in, uint64_t tag, int32_t maxFeatures, int topChainIndex);
};

} // namespace ulvarix

#endif /* SRC_AI_KMEANS_KMEANSDISTANCEBOUNDS_H_ */
