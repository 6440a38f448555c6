#ifndef SRC_AI_KMEANS_KMEANS_H_
#define SRC_AI_KMEANS_KMEANS_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/HeModel.h"

namespace ulvarix {

class TileTensor;
class TTShape;

/// Encrypted k-means: the server computes the squared distance of every encrypted sample to every
/// centroid; the client picks the nearest in the clear (KMeansIoEncoderImpl::postprocess).
/// Packed dimensions: features, centroids, batch.
class KMeans : public HeModel
{
  // CTileTensor in encrypted mode, PTileTensor when the weights are only encoded.
  std::shared_ptr<TileTensor> centroids;
  int centroidsDim = 1;
  int numFeatures = -1;
  int numCenters = -1;
  // Per feature, the least and greatest centroid coordinate: what the data owner's encoder needs to bound the
  // distances. Empty for models saved without them.
  std::vector<double> featureLows;
  std::vector<double> featureHighs;
  // The chain index the squared distances land at, and whether unused centroid slots (zeros) meet the samples.
  int distancesChainIndex = -1;
  bool unusedCentroidSlots = false;
  // Whether automatic bootstrapping takes the samples less the centroids before they are squared.
  bool bootstrapsDifferences = false;

  void discardModelState() noexcept override;

public:
  /// Bound to no context until compiled or loaded.
  KMeans();
  explicit KMeans(const HeContext& context);
  ~KMeans() override;

  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "KMeans"; }

  void init(const PlainModel& plain, const HeProfile& profile,
            const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  std::map<int, int> getUsedTiles() const override;
  std::vector<std::shared_ptr<const CTileTensor>>
  predictImpl(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;

  void validateTileLayout(const TTShape& layout) const;

  int getNumFeatures() const { return numFeatures; }
  int getNumCenters() const { return numCenters; }
  std::shared_ptr<const TileTensor> getCentroids() const { return centroids; }
  const std::vector<double>& getFeatureLows() const { return featureLows; }
  const std::vector<double>& getFeatureHighs() const { return featureHighs; }
  int getDistancesChainIndex() const { return distancesChainIndex; }
  bool getUnusedCentroidSlots() const { return unusedCentroidSlots; }
  bool getBootstrapsDifferences() const { return bootstrapsDifferences; }
};

} // namespace ulvarix

#endif /* SRC_AI_KMEANS_KMEANS_H_ */
