#ifndef SRC_CIRCUIT_BUILDMTILEONCPUSCHEDULER_H_
#define SRC_CIRCUIT_BUILDMTILEONCPUSCHEDULER_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "circuit/Schedule.h"

namespace ulvarix {
namespace circuit {

/// One GPU worker runs the circuit while CPU workers build its message tiles in turn. A CPU worker that
/// holds as many unencoded message tiles as its memory allows is held back by a barrier on an earlier
/// encode node.
class BuildMtileOnCpuScheduler : public AbstractScheduler
{
public:
  static constexpr double quotaFactor = 0.1;

  struct CpuTrack
  {
    uint64_t workerIndex = 0;
    uint64_t mtileCount = 0;
    uint64_t mtilesInMemory = 0;
    std::deque<uint64_t> encodeNodeIds;
    uint64_t mtileLimit = 0;
    uint64_t mtileQuota = 0;
  };

  int64_t gpuWorkerIndex = -1;
  uint64_t numCpus = 0;
  uint64_t currentTrack = 0;
  std::vector<CpuTrack> tracks;
  uint64_t mtileSize;

  explicit BuildMtileOnCpuScheduler(int slotCount);

  void initDevicesInfo(const Schedule& schedule);
  void initSchedulerConstants(const Schedule& schedule);
  void assignNodeToWorker(Schedule& schedule, std::shared_ptr<Node> node, uint64_t worker) const;
  void handleMtileNode(Schedule& schedule, std::shared_ptr<Node> node);
  uint64_t getAssignedWorkerId(bool isMtile) const;

protected:
  void computeSchedule(Schedule& schedule) override;
};

} // namespace circuit
} // namespace ulvarix

#endif /* SRC_CIRCUIT_BUILDMTILEONCPUSCHEDULER_H_ */
