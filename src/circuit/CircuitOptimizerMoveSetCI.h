#ifndef SRC_CIRCUIT_CIRCUITOPTIMIZERMOVESETCI_H_
#define SRC_CIRCUIT_CIRCUITOPTIMIZERMOVESETCI_H_

#include <map>
#include <memory>
#include <string>

#include "circuit/CircuitOptimizer.h"

namespace ulvarix {
namespace circuit {

/// Recomputes from the outputs up how many levels each part of the graph consumes, drops the
/// chain-index settings and bootstraps that are not needed, then gives every node the lowest chain
/// index that still serves its consumers, adding a SET_CI node on each edge that delivers too much.
/// The outputs keep the chain index they were recorded at unless lowerOutputs is set: a model may leave
/// them above chain index 0 because they would not fit there (values past the declared range on the way,
/// squared distances). Lowering them is sound only where every value they carry lies within the declared range.
class CircuitOptimizerMoveSetCI : public CircuitOptimizer
{
public:
  using NamedCounters = std::map<std::string, int>;

  int32_t minChainIndexForBootstrapping = 0;
  bool lowerOutputs = false;

  explicit CircuitOptimizerMoveSetCI(int minChainIndexForBootstrapping = 0, bool lowerOutputs = false)
      : minChainIndexForBootstrapping(minChainIndexForBootstrapping), lowerOutputs(lowerOutputs)
  {
  }

  void optimize(Circuit& circuit) override;
  void upwardPass(Circuit& circuit, std::map<uint64_t, int>& needs, std::map<uint64_t, int>& depthConsumption,
                  NamedCounters& counters);
  void downwardPass(Circuit& circuit, std::map<uint64_t, int>& needs, std::map<uint64_t, int>& depthConsumption,
                    NamedCounters& counters);
  std::shared_ptr<Node> addSetCINode(Circuit& circuit, std::shared_ptr<Node>& producer,
                                     std::shared_ptr<Node>& consumer, int chainIndex);
  /// The counters of the latest optimize call.
  const NamedCounters& getCounters() const { return lastCounters; }

private:
  NamedCounters lastCounters;
};

} // namespace circuit
} // namespace ulvarix

#endif /* SRC_CIRCUIT_CIRCUITOPTIMIZERMOVESETCI_H_ */
