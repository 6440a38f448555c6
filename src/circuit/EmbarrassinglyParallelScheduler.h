#ifndef SRC_CIRCUIT_EMBARRASSINGLYPARALLELSCHEDULER_H_
#define SRC_CIRCUIT_EMBARRASSINGLYPARALLELSCHEDULER_H_

#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "circuit/Schedule.h"

namespace ulvarix {
namespace circuit {

/// Spreads the connected components of every "embarrassingly parallel" group over the workers; everything
/// else runs on worker 0. One object serves one compute.
class EmbarrassinglyParallelScheduler : public AbstractScheduler
{
public:
  using Component = std::set<std::shared_ptr<Node>>;

  std::map<std::shared_ptr<Node>, int> nodeToWorker;

  void scheduleParallelBlocks(const Schedule& schedule);
  static std::vector<Component> getConnectedComponents(const Circuit& circuit, const std::set<uint64_t>& nodeIds);
  static std::vector<std::pair<int, int>> findWorkerPreference(const Schedule& schedule, const Component& component);
  void assignComponentToWorker(const Component& component, int worker);

protected:
  void computeSchedule(Schedule& schedule) override;
};

} // namespace circuit
} // namespace ulvarix

#endif /* SRC_CIRCUIT_EMBARRASSINGLYPARALLELSCHEDULER_H_ */
