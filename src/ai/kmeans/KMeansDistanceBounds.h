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
  // The centroids themselves, row by row, so that the data owner's encoder can bound the distances a batch really
  // reaches; empty where they are secret (an encrypted model's saved form) or were saved without them.
  std::vector<double> centroids;

  bool isKnown() const { return !featureLows.empty() && distancesChainIndex >= 0; }
  /// Drops everything computed from the centroids, keeping the public facts.
  void forgetCentroids()
  {
    featureLows.clear();
    featureHighs.clear();
    centroids.clear();
  }

  void save(std::ostream& out, uint64_t tag) const;
  /// Reads them where the saved form goes on with tag; otherwise leaves them unknown and the stream where it was.
  static KMeansDistanceBounds load(std::istream& in, uint64_t tag, int32_t maxFeatures, int topChainIndex);

  /// Writes the centroids behind their own tag, or nothing where they are not kept.
  void saveCentroids(std::ostream& out, uint64_t tag) const;
  /// Reads centroids of the known features (at most maxValues coordinates) where the saved form goes on with tag;
  /// otherwise keeps none and leaves the stream where it was.
  void loadCentroids(std::istream& in, uint64_t tag, int32_t maxValues);
  int getNumKnownCentroids() const
  {
    return featureLows.empty() ? 0 : static_cast<int>(centroids.size() / featureLows.size());
  }
};

} // namespace ulvarix

#endif /* SRC_AI_KMEANS_KMEANSDISTANCEBOUNDS_H_ */
