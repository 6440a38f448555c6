/*
 * Decides which worker runs each node of a circuit. First, scheduleParallelBlocks splits the
 * groups marked as embarrassingly parallel into connected components and records a worker for
 * their nodes in nodeToWorker. Then computeSchedule walks the circuit in topological order and
 * appends each node to its recorded worker, or to worker 0 if it has none. Because nodeToWorker is
 * never cleared, scheduling the same nodes twice with one object would throw.
 */
#include "circuit/EmbarrassinglyParallelScheduler.h"

#include <algorithm>
#include <deque>
#include <stdexcept>

#include "circuit/SchedulerHints.h"
#include "hebase/impl/TimerSection.h"

using namespace std;

namespace ulvarix {
namespace circuit {

void EmbarrassinglyParallelScheduler::computeSchedule(Schedule& schedule)
{
  TimerSection timer("EmbarrassinglyParallelScheduler::computeSchedule");
  scheduleParallelBlocks(schedule);
  const WorkerMetadata& first = schedule.workerMetadata.at(0);
  for (const auto& n : schedule.circuit.getNodesInTopologicalOrder()) {
    auto it = nodeToWorker.find(n);
    int w = it == nodeToWorker.end() ? 0 : it->second;
    schedule.workerAssignments.at(w).push_back(n->getId());
    n->setExecutionDevice(DeviceId(first.deviceType, first.deviceId));
  }
}

// Runs before computeSchedule sets any device, so the devices it sees are those the nodes already
// had.
void EmbarrassinglyParallelScheduler::scheduleParallelBlocks(const Schedule& schedule)
{
  vector<int> candidates;
  for (size_t i = 0; i < schedule.workerMetadata.size(); ++i) {
    const WorkerMetadata& w = schedule.workerMetadata[i];
    // GPU 0 takes no components; a CPU worker with device id 0 still does.
    if (!(w.deviceType == DEVICE_GPU && w.deviceId == 0))
      candidates.push_back(static_cast<int>(i));
  }
  // With fewer than two candidates there is nothing to spread; nodeToWorker stays empty and the
  // nodes go to worker 0.
  if (candidates.size() < 2)
    return;
  map<string, set<uint64_t>> groups = schedule.circuit.getNodeIdsByGroup();
  for (const auto& g : groups) {
    if (!SchedulerHints::isBlock(g.first, SchedulerHints::EMBARRASSINGLY_PARALLEL))
      continue;
    vector<Component> components = getConnectedComponents(schedule.circuit, g.second);
    if (components.empty())
      continue;
    vector<int> freeList;
    // Whole rounds of candidates keep the load even: 3 candidates and 7 components give 9 entries,
    // so no worker gets more than 3 components. Each placement uses up one entry, so the list
    // cannot run out below.
    while (freeList.size() < components.size())
      freeList.insert(freeList.end(), candidates.begin(), candidates.end());
    vector<bool> placed(components.size(), false);
    for (size_t c = 0; c < components.size(); ++c)
      for (const auto& pref : findWorkerPreference(schedule, components[c])) {
        auto it = find(freeList.begin(), freeList.end(), pref.first);
        // The preferred worker is no candidate or has used up its entries, so the next preference
        // is tried.
        if (it == freeList.end())
          continue;
        assignComponentToWorker(components[c], pref.first);
        freeList.erase(it);
        placed[c] = true;
        break;
      }
    // A component placed by preference is not placed again.
    for (size_t c = 0; c < components.size(); ++c) {
      // A component whose first node already has a device gets no entry here, which leaves its
      // nodes to worker 0.
      if (placed[c] || (*components[c].begin())->getExecutionDevice().has_value())
        continue;
      int w = freeList.front();
      freeList.erase(freeList.begin());
      assignComponentToWorker(components[c], w);
    }
  }
}

// Searches breadth first along inputs and consumers alike, staying inside the group. Two nodes
// joined only through a node outside the group therefore land in different components. Components
// come out ordered by their lowest id.
vector<EmbarrassinglyParallelScheduler::Component>
EmbarrassinglyParallelScheduler::getConnectedComponents(const Circuit& circuit, const set<uint64_t>& nodeIds)
{
  set<shared_ptr<Node>> inGroup;
  for (uint64_t id : nodeIds)
    inGroup.insert(circuit.getNodeById(id));
  set<shared_ptr<Node>> visited;
  vector<Component> res;
  for (uint64_t id : nodeIds) {
    shared_ptr<Node> start = circuit.getNodeById(id);
    if (visited.count(start) > 0)
      continue;
    Component component;
    deque<shared_ptr<Node>> queue = {start};
    while (!queue.empty()) {
      shared_ptr<Node> n = queue.front();
      queue.pop_front();
      // A node can be queued more than once before it is visited; inserting into sets makes the
      // repeats harmless.
      component.insert(n);
      visited.insert(n);
      const vector<shared_ptr<Node>> consumers = n->getConsumers();
      for (const auto* edges : {&consumers, &n->getInputs()})
        for (const auto& m : *edges)
          if (visited.count(m) == 0 && inGroup.count(m) > 0)
            queue.push_back(m);
    }
    res.push_back(std::move(component));
  }
  return res;
}

// Returns pairs of worker index and number of outside inputs on that worker's device.
vector<pair<int, int>> EmbarrassinglyParallelScheduler::findWorkerPreference(const Schedule& schedule,
                                                                             const Component& component)
{
  // A set, so an outside node that feeds three nodes of the component counts once.
  set<shared_ptr<Node>> external;
  for (const auto& n : component)
    for (const auto& in : n->getInputs())
      if (component.count(in) == 0)
        external.insert(in);
  map<int, int> counts;
  for (const auto& in : external) {
    const auto& d = in->getExecutionDevice();
    if (!d.has_value())
      continue;
    int found = -1;
    // If several workers share a device, the first one gets the count. A device that belongs to no
    // worker throws.
    for (size_t i = 0; i < schedule.workerMetadata.size() && found < 0; ++i)
      if (schedule.workerMetadata[i].deviceType == d->first && schedule.workerMetadata[i].deviceId == d->second)
        found = static_cast<int>(i);
    if (found < 0)
      throw runtime_error("EmbarrassinglyParallelScheduler: invalid worker");
    ++counts[found];
  }
  vector<pair<int, int>> res(counts.begin(), counts.end());
  stable_sort(res.begin(), res.end(), [](const pair<int, int>& a, const pair<int, int>& b) {
    return a.second < b.second;
  });
  return res;
}

// Throws if a node already has a worker, as when two parallel groups contain it.
void EmbarrassinglyParallelScheduler::assignComponentToWorker(const Component& component, int worker)
{
  for (const auto& n : component) {
    if (nodeToWorker.count(n) > 0)
      throw runtime_error("Node " + to_string(n->getId()) + " appears in 2 embarrassingly parallel groups");
    nodeToWorker[n] = worker;
  }
}

} // namespace circuit
} // namespace ulvarix
