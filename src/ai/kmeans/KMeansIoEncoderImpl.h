#ifndef SRC_AI_KMEANS_KMEANSIOENCODERIMPL_H_
#define SRC_AI_KMEANS_KMEANSIOENCODERIMPL_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/ModelIoEncoderImpl.h"

namespace ulvarix {

/// Client side of k-means: turns decrypted squared distances into nearest-centroid indices.
class KMeansIoEncoderImpl : public ModelIoEncoderImpl
{
public:
  explicit KMeansIoEncoderImpl(const HeContext& context) : ModelIoEncoderImpl(context) {}
  explicit KMeansIoEncoderImpl(const HeModel& model) : ModelIoEncoderImpl(model) {}
  ~KMeansIoEncoderImpl() override = default;

  std::string getClassNameImpl() const override { return "KMeansIoEncoderImpl"; }

  /// One [1, batch] tensor: the index of the nearest centroid of each sample (lowest on ties).
  std::vector<std::shared_ptr<const DoubleTensor>>
  postprocess(const std::vector<std::shared_ptr<const DoubleTensor>>& outputs) const override;
};

} // namespace ulvarix

#endif /* SRC_AI_KMEANS_KMEANSIOENCODERIMPL_H_ */
