/*
 * Spreads a circuit over one GPU worker and one or more CPU workers. Message tiles are dealt to
 * the CPU workers in turn, while their encodes and the other nodes go to the GPU. A track per CPU
 * worker counts the tiles it holds, and a barrier node is added when the count reaches the memory
 * limit. computeSchedule rebuilds the tracks before its walk, so their state belongs to one
 * schedule.
 */
#include "circuit/BuildMtileOnCpuScheduler.h"

#include <stdexcept>
#include <string>

#include "circuit/SpecialNodes.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/Assert.h"

using namespace std;

namespace ulvarix {
namespace circuit {

// Widened before the multiplication so that it cannot overflow int: 32768 slots give 524288.
BuildMtileOnCpuScheduler::BuildMtileOnCpuScheduler(int slotCount) : mtileSize(static_cast<uint64_t>(slotCount) * 16)
{
}

void BuildMtileOnCpuScheduler::computeSchedule(Schedule& schedule)
{
  TimerSection timer("BuildMtileOnCpuScheduler::computeSchedule");
  always_assert(schedule.workerAssignments.size() == schedule.workerMetadata.size());
  initDevicesInfo(schedule);
  initSchedulerConstants(schedule);
  for (const auto& n : schedule.circuit.getNodesInTopologicalOrder()) {
    string g = n->getGateListName();
    // Skipped because handleMtileNode assigns an encode together with its tile; assigning it here
    // too would list it twice.
    if (g == "ENCODE")
      continue;
    bool isMtile = g == "EXTRACT_MTILE";
    assignNodeToWorker(schedule, n, getAssignedWorkerId(isMtile));
    if (isMtile)
      handleMtileNode(schedule, n);
  }
}

void BuildMtileOnCpuScheduler::initDevicesInfo(const Schedule& schedule)
{
  gpuWorkerIndex = -1;
  numCpus = 0;
  tracks.clear();
  for (size_t i = 0; i < schedule.workerMetadata.size(); ++i) {
    DeviceType type = schedule.workerMetadata[i].deviceType;
    if (type == DEVICE_GPU) {
      gpuWorkerIndex = static_cast<int64_t>(i);
      continue;
    }
    always_assert(type == DEVICE_CPU);
    CpuTrack t;
    t.workerIndex = i;
    tracks.push_back(t);
    ++numCpus;
  }
  if (numCpus == 0 || numCpus + 1 != schedule.workerMetadata.size())
    throw invalid_argument("The mtiles_on_cpu scheduler builds tiles on CPU threads for one GPU: it needs exactly one "
                           "GPU worker and at least one CPU thread, and was given " +
                           to_string(schedule.workerMetadata.size() - numCpus) + " GPU workers and " +
                           to_string(numCpus) + " CPU threads");
}

void BuildMtileOnCpuScheduler::initSchedulerConstants(const Schedule& schedule)
{
  currentTrack = 0;
  for (CpuTrack& track : tracks) {
    int64_t memory = schedule.workerMetadata.at(track.workerIndex).memorySize;
    track.mtileLimit = mtileSize == 0 || memory <= 0 ? 0 : static_cast<uint64_t>(memory) / mtileSize;
    // Rounds down: a limit of 25 tiles gives a quota of 2. A limit below 10 gives 0, which is
    // refused because handleMtileNode divides by the quota.
    track.mtileQuota = static_cast<uint64_t>(static_cast<double>(track.mtileLimit) * quotaFactor);
    always_assert(track.mtileQuota <= track.mtileLimit);
    if (track.mtileQuota == 0)
      throw runtime_error("CPU memory size too low for the quota factor, MTile quota size is zero");
  }
}

void BuildMtileOnCpuScheduler::assignNodeToWorker(Schedule& schedule, shared_ptr<Node> node, uint64_t worker) const
{
  schedule.workerAssignments.at(worker).push_back(node->getId());
  const WorkerMetadata& w = schedule.workerMetadata.at(worker);
  node->setExecutionDevice(DeviceId(w.deviceType, w.deviceId));
}

uint64_t BuildMtileOnCpuScheduler::getAssignedWorkerId(bool isMtile) const
{
  return isMtile ? tracks.at(currentTrack).workerIndex : static_cast<uint64_t>(gpuWorkerIndex);
}

void BuildMtileOnCpuScheduler::handleMtileNode(Schedule& schedule, shared_ptr<Node> node)
{
  CpuTrack& t = tracks.at(currentTrack);
  ++t.mtileCount;
  ++t.mtilesInMemory;
  always_assert(node->getConsumers().size() == 1);
  shared_ptr<Node> encodeNode = node->getConsumers()[0];
  always_assert(string(encodeNode->getGateListName()) == "ENCODE");
  assignNodeToWorker(schedule, encodeNode, static_cast<uint64_t>(gpuWorkerIndex));
  if (t.mtileCount % t.mtileQuota == 0)
    t.encodeNodeIds.push_back(encodeNode->getId());
  // With limit 25 and quota 2, the encodes of tiles 2, 4, 6 and so on are queued. Tile 25 brings a
  // barrier on the encode of tile 2 and the count drops to 23; tile 27 brings the next, on that of
  // tile 4. The count grows by one, so equality cannot be missed, and a quota within the limit
  // means the queue has an entry here.
  if (t.mtilesInMemory == t.mtileLimit) {
    auto barrier = make_shared<BarrierNode>(schedule.circuit.takeNewNodeId());
    // Goes in before addNode, which reads the input ids to link the barrier.
    barrier->addInputId(t.encodeNodeIds.front());
    schedule.circuit.addNode(barrier);
    t.encodeNodeIds.pop_front();
    t.mtilesInMemory -= t.mtileQuota;
  }
  currentTrack = (currentTrack + 1) % numCpus;
}

} // namespace circuit
} // namespace ulvarix
