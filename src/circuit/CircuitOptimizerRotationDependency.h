#ifndef SRC_CIRCUIT_CIRCUITOPTIMIZERROTATIONDEPENDENCY_H_
#define SRC_CIRCUIT_CIRCUITOPTIMIZERROTATIONDEPENDENCY_H_

#include <map>
#include <memory>
#include <set>
#include <string>

#include "circuit/CircuitOptimizer.h"

namespace ulvarix {
namespace circuit {

/// Rewrites the rotations of one ciphertext by three or more offsets as rotations of one another by
/// supported steps (powers of two in either direction): rotate(x, 5) = rotate(rotate(x, 4), 1).
class CircuitOptimizerRotationDependency : public CircuitOptimizer
{
public:
  struct RotationInfo
  {
    int32_t source = 0;
    int32_t step = 0;
  };
  using DependencyMap = std::map<int, RotationInfo>;

  int32_t slotCount = 0;
  std::set<int> supportedOffsets;
  std::map<std::string, DependencyMap> dependencyMapCache;

  void optimize(Circuit& circuit) override;
  std::string getRotationSetSignature(std::map<int, std::shared_ptr<Node>>& rotations) const;
  void setSupportedOffsets();
  void searchForDependencyPathsStartingAt(int start, std::set<int>& remaining, DependencyMap& map);
  DependencyMap& createRotationDependencyMap(std::map<int, std::shared_ptr<Node>>& rotations);
  void printRotationDependencyMap(std::ostream& out) const;
};

} // namespace circuit
} // namespace ulvarix

#endif /* SRC_CIRCUIT_CIRCUITOPTIMIZERROTATIONDEPENDENCY_H_ */
