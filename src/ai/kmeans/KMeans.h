#ifndef SRC_AI_KMEANS_KMEANS_H_
#define SRC_AI_KMEANS_KMEANS_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/HeModel.h"
#include "ai/kmeans/KMeansDistanceBounds.h"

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
  // Unknown for models saved without them.
  KMeansDistanceBounds distanceBounds;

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
  int getOutputLevelsKept() const override { return 1; }
  std::vector<std::shared_ptr<const CTileTensor>>
  predictImpl(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;

  void validateTileLayout(const TTShape& layout) const;

  int getNumFeatures() const { return numFeatures; }
  int getNumCenters() const { return numCenters; }
  std::shared_ptr<const TileTensor> getCentroids() const { return centroids; }
  const KMeansDistanceBounds& getDistanceBounds() const { return distanceBounds; }
};

} // namespace ulvarix

#endif /* SRC_AI_KMEANS_KMEANS_H_ */
