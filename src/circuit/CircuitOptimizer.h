#ifndef SRC_CIRCUIT_CIRCUITOPTIMIZER_H_
#define SRC_CIRCUIT_CIRCUITOPTIMIZER_H_

#include <cstdint>
#include <map>
#include <memory>

namespace ulvarix {

class HeContext;

namespace circuit {

class Circuit;
class Node;

/// A rewriting pass over a recorded circuit, run before it is scheduled.
/// verbosity above 0 prints totals, above 1 per-gate totals, above 2 every change.
class CircuitOptimizer
{
public:
  int32_t verbosity = 0;

  virtual ~CircuitOptimizer() = default;
  virtual void optimize(Circuit& circuit) = 0;

  /// The largest need among the node's consumers, at least 0.
  static int getMaxConsumerNeeds(std::shared_ptr<Node>& node, std::map<uint64_t, int>& needs);
  /// Chain-index levels the node consumes.
  static int getNodeDepthConsumption(std::shared_ptr<Node>& node);

  /// The passes a recorded circuit goes through before scheduling, in their order: chain-index moves,
  /// merging, rotation dependencies, squares, zero additions. he is the context the circuit will run on.
  static void runAllPasses(Circuit& circuit, const HeContext& he, bool verbose);
};

/// MUL(x, x) becomes SQ(x).
class CircuitOptimizerReplaceMulWithSqr : public CircuitOptimizer
{
public:
  void optimize(Circuit& circuit) override;
  static bool isMulNode(const std::shared_ptr<Node>& node);
};

/// Additions of the scalar 0 disappear.
class CircuitOptimizerAddScalar0 : public CircuitOptimizer
{
public:
  void optimize(Circuit& circuit) override;
  static bool isAddScalar0(const std::shared_ptr<Node>& node);
};

} // namespace circuit
} // namespace ulvarix

#endif /* SRC_CIRCUIT_CIRCUITOPTIMIZER_H_ */
