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
class CircuitOptimizerMoveSetCI : public CircuitOptimizer
{
public:
  using NamedCounters = std::map<std::string, int>;

  int32_t minChainIndexForBootstrapping = 0;

  explicit CircuitOptimizerMoveSetCI(int minChainIndexForBootstrapping = 0)
      : minChainIndexForBootstrapping(minChainIndexForBootstrapping)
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
