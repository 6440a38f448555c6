#ifndef SRC_AI_MODELIOENCODERIMPL_H_
#define SRC_AI_MODELIOENCODERIMPL_H_

#include <optional>
#include <vector>

namespace ulvarix {

/// The per-model input/output policy behind ModelIoEncoder.
class ModelIoEncoderImpl
{
public:
  /// Accepts a given shape equal to the expected one up to trailing size-1 dimensions and the batch size.
  static void validateGivenInputShape(std::vector<int> given, const std::vector<int>& expected,
                                      std::optional<int> batchDim);
};

} // namespace ulvarix

#endif /* SRC_AI_MODELIOENCODERIMPL_H_ */
