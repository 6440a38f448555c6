#ifndef SRC_AI_KMEANS_KMEANSPLAIN_H_
#define SRC_AI_KMEANS_KMEANSPLAIN_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/PlainModel.h"
#include "math/DoubleTensor.h"

namespace ulvarix {

/// Clear-text k-means inference: assigns each sample the index of its nearest centroid.
/// Centroids come from a CSV file (one row per centroid), from random values, or from setCentroids.
class KMeansPlain : public PlainModel
{
  // Feature-major [numFeatures, numCenters, 1]: the layout the encrypted model encodes directly.
  DoubleTensor centroids;
  int numCenters = -1;
  int numFeatures = -1;

public:
  KMeansPlain() = default;
  ~KMeansPlain() override = default;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;

  void doInit(const PlainModelHyperParams& hyperParams, const std::vector<std::shared_ptr<std::istream>>& streams,
              const std::vector<std::string>& fileNames) override;
  std::vector<std::shared_ptr<DoubleTensor>>
  predictImpl(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) const override;
  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const override;
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& context) const override;
  std::string getClassNameImpl() const override { return "KMeansPlain"; }

  void initRandomWeights(double minValue, double maxValue, double sparseRate);
  /// Initialises a fresh model from a [numCenters, numFeatures] matrix, one row per centroid.
  void setCentroids(const DoubleTensor& c);
  int findClosest(const DoubleTensor& samples, int sampleIndex) const;

  const DoubleTensor& getCentroids() const { return centroids; }
  int getNumCenters() const { return numCenters; }
  int getNumFeatures() const { return numFeatures; }
};

} // namespace ulvarix

#endif /* SRC_AI_KMEANS_KMEANSPLAIN_H_ */
