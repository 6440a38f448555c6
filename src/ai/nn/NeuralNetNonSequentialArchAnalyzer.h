#ifndef SRC_AI_NN_NEURALNETNONSEQUENTIALARCHANALYZER_H_
#define SRC_AI_NN_NEURALNETNONSEQUENTIALARCHANALYZER_H_

#include <set>
#include <utility>
#include <vector>

namespace ulvarix {

class TensorCircuit;

/// Tells, for each additive two-input node and each of its inputs, whether the scale arriving at that
/// input can be changed at its source without changing the scale arriving at the other input.
class NeuralNetNonSequentialArchAnalyzer
{
  const TensorCircuit& tc;
  std::vector<bool> isOutputScaleIndependentOfInputScale;
  std::vector<std::pair<bool, bool>> safeToChange;

  void initScaleIndependentIndicators();
  void calcIsSafeToChangeMultipleInputsScales();

public:
  /// The circuit must outlive the analyzer and not change meanwhile.
  explicit NeuralNetNonSequentialArchAnalyzer(const TensorCircuit& tc);

  /// One pair per node: (input 0 may be changed, input 1 may be changed).
  std::vector<std::pair<bool, bool>> getSafeToChange() const { return safeToChange; }

  /// The node whose output scale can be set on its own, reached from `node` upwards through
  /// single-input nodes; -1 when there is none.
  int getFirstOutputScaleIndependentOfInputScaleNode(int node) const;

  /// The nodes whose output scale changes when `node` changes its own; the walk does not equalise
  /// the inputs of `stopNode`.
  std::set<int> getOutputScaleAffectedNodes(int node, int stopNode) const;
};

} // namespace ulvarix

#endif /* SRC_AI_NN_NEURALNETNONSEQUENTIALARCHANALYZER_H_ */
