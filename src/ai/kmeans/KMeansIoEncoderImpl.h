#ifndef SRC_AI_KMEANS_KMEANSIOENCODERIMPL_H_
#define SRC_AI_KMEANS_KMEANSIOENCODERIMPL_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/ModelIoEncoderImpl.h"
#include "ai/kmeans/KMeansDistanceBounds.h"

namespace ulvarix {

class KMeans;

/// Client side of k-means: turns decrypted squared distances into nearest-centroid indices.
class KMeansIoEncoderImpl : public ModelIoEncoderImpl
{
  // The model's (KMeans::getDistanceBounds); unknown for a model saved without them.
  KMeansDistanceBounds bounds;

  // 2^integer bits: what every value the context holds stays below.
  double declaredRange() const;
  // The bound every distance could reach from samples of the declared range.
  double farthestDeclaredDistance() const;
  // What the chain index the distances land at holds.
  double distancesHeld() const;

  /// Refuses samples whose squared distances the chain index they land at cannot hold.
  void validateWholeInputs(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) const override;

public:
  explicit KMeansIoEncoderImpl(const HeContext& context) : ModelIoEncoderImpl(context) {}
  explicit KMeansIoEncoderImpl(const KMeans& model);
  ~KMeansIoEncoderImpl() override = default;

  std::string getClassNameImpl() const override { return "KMeansIoEncoderImpl"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

  using ModelIoEncoderImpl::getDataPacking;
  /// Inputs packed on the server skip the distance check: refused where a sample of the declared range could pass
  /// what the distances' chain index holds.
  DataPacking getDataPacking(std::optional<int> numElements) const override;

  /// One [1, batch] tensor: the index of the nearest centroid of each sample (lowest on ties).
  std::vector<std::shared_ptr<const DoubleTensor>>
  postprocess(const std::vector<std::shared_ptr<const DoubleTensor>>& outputs) const override;
};

} // namespace ulvarix

#endif /* SRC_AI_KMEANS_KMEANSIOENCODERIMPL_H_ */
