#ifndef SRC_CIRCUIT_CIRCUITOPTIMIZERMERGENODES_H_
#define SRC_CIRCUIT_CIRCUITOPTIMIZERMERGENODES_H_

#include <map>
#include <memory>
#include <string>

#include "circuit/CircuitOptimizer.h"

namespace ulvarix {
namespace circuit {

/// Removes nodes that compute what another node computes: same operation, inputs and parameter.
class CircuitOptimizerMergeNodes : public CircuitOptimizer
{
public:
  /// Binary plaintext operations are signed by their plaintext's content, trusted without comparing.
  bool usePlaintextSignatures = false;

  explicit CircuitOptimizerMergeNodes(bool usePlaintextSignatures = false)
      : usePlaintextSignatures(usePlaintextSignatures)
  {
  }

  void optimize(Circuit& circuit) override;
  std::string getNodeSignature(std::shared_ptr<Node> node, Circuit& circuit);
  bool areNodesWithEqualSignaturesActuallyDuplicates(std::shared_ptr<Node> first, std::shared_ptr<Node> second,
                                                     Circuit& circuit);
  static bool isBootstrapRealNode(std::shared_ptr<Node> node);
  static void checkExecutionIndex(const std::shared_ptr<Node>& consumer, const std::shared_ptr<Node>& oldInput,
                                  const std::shared_ptr<Node>& newInput);
  static bool isSwapBootstrapRealDeadNode(const std::shared_ptr<Node>& kept, const std::shared_ptr<Node>& removed);
  static void removeNode(std::shared_ptr<Node>& node, Circuit& circuit, int& total, std::map<std::string, int>& perGate);
};

} // namespace circuit
} // namespace ulvarix

#endif /* SRC_CIRCUIT_CIRCUITOPTIMIZERMERGENODES_H_ */
