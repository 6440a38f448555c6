#ifndef SRC_AI_NN_NEURALNETNONSEQUENTIALARCHANALYZER_H_
#define SRC_AI_NN_NEURALNETNONSEQUENTIALARCHANALYZER_H_

#include <utility>
#include <vector>

namespace ulvarix {

class TensorCircuit;

/// Tells, for each additive two-input node, whether the scale of each of its inputs may be lowered
/// without disturbing the node's other input.
class NeuralNetNonSequentialArchAnalyzer
{
  const TensorCircuit& tc;

  /// The node whose output scale can be set on its own, reached from node `from` upwards through
  /// single-input scale-transparent nodes; -1 when there is none.
  int findScaleSource(int from) const;

public:
  explicit NeuralNetNonSequentialArchAnalyzer(const TensorCircuit& tc) : tc(tc) {}

  /// One pair per node: (input 0 may be lowered, input 1 may be lowered).
  std::vector<std::pair<bool, bool>> getSafeToChange() const;
};

} // namespace ulvarix

#endif /* SRC_AI_NN_NEURALNETNONSEQUENTIALARCHANALYZER_H_ */
