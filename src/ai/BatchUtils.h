#ifndef SRC_AI_BATCHUTILS_H_
#define SRC_AI_BATCHUTILS_H_

#include <memory>
#include <optional>
#include <vector>

namespace ulvarix {

class CTileTensor;
class DoubleTensor;

/// The rules by which model inputs are cut into batches and outputs joined again.
class BatchUtils
{
public:
  using Batch = std::vector<std::shared_ptr<const DoubleTensor>>;

  /// No value: the inputs are not cut.
  static std::optional<int> computeBatchSizeForInputDivision(bool hasBatchDim, bool isFitMode,
                                                             std::optional<int> fitBatchSize, int systemBatchSize,
                                                             std::optional<int> requirementForFixedBatchSize);
  static int computeBatchSizeForRandomGeneration(bool isFitMode, std::optional<int> fitBatchSize, int systemBatchSize,
                                                 std::optional<int> requirementForFixedBatchSize);
  /// The common original size of dimension batchDim of all tensors; -1 for none.
  static int getBatchSizeAndVerifyAllSame(const std::vector<std::shared_ptr<const CTileTensor>>& tensors, int batchDim);
  static std::vector<Batch> extractBatches(const std::vector<std::shared_ptr<const DoubleTensor>>& data, int batchDim,
                                           int batchSize);
  static std::vector<std::shared_ptr<const DoubleTensor>> joinBatches(const std::vector<Batch>& batches, int batchDim);
};

} // namespace ulvarix

#endif /* SRC_AI_BATCHUTILS_H_ */
