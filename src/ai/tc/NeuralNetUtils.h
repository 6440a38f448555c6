#ifndef SRC_AI_TC_NEURALNETUTILS_H_
#define SRC_AI_TC_NEURALNETUTILS_H_

#include <optional>
#include <vector>

namespace ulvarix {

/// Helpers shared by the broadcasting and reshaping code of network layers.
class NeuralNetUtils
{
public:
  /// Index of the first entry that holds no value.
  static int getFirstUnmappedLocation(const std::vector<std::optional<int>>& mapping);
};

} // namespace ulvarix

#endif /* SRC_AI_TC_NEURALNETUTILS_H_ */
