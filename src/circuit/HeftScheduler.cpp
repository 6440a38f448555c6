/*
 * Places nodes one by one, in topological order, on the worker where each would finish earliest by
 * estimated times. Each worker has a set of free time slots, and a node may fill a gap left
 * between nodes placed before it. The estimate adds up the operations a node stands for and the
 * cost of bringing its inputs from other workers. The chosen finish time is stored in the node,
 * where the placement of its consumers reads it, so inputs must be placed first. A placed node is
 * not moved again.
 */
#include "circuit/HeftScheduler.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "circuit/OperationNodes.h"
#include "circuit/SpecialNodes.h"
#include "hebase/HeContext.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/UlvarixTimer.h"

using namespace std;

namespace ulvarix {
namespace circuit {

namespace {

// Marks the open end of a worker's last slot, and serves as the starting value when looking for
// the smallest finish time.
constexpr int64_t NEVER = numeric_limits<int64_t>::max();

// The operations a node is priced as. With nextChainIndex they are timed one chain index above the
// node's own, because the rescale among them lowers the result by one.
struct Cost
{
  vector<RunStats::OperationType> ops;
  bool nextChainIndex;
};

// Keyed by gate list name. An empty list makes a node free, while a name that is absent makes
// getNodeEstimatedDuration throw, so a new node type needs an entry here.
const map<string, Cost>& costTable()
{
  using R = RunStats;
  static const map<string, Cost> table = {
      {"SET", {{R::ENCODE}, false}},
      {"ENCODE", {{R::ENCODE}, false}},
      {"ADD", {{R::ADD_RAW}, false}},
      {"ADD_RAW", {{R::ADD_RAW}, false}},
      {"SUB", {{R::SUB_RAW}, false}},
      {"SUB_RAW", {{R::SUB_RAW}, false}},
      {"MUL", {{R::MULTIPLY_RAW, R::RELINEARIZE, R::RESCALE_RAW}, true}},
      {"MUL_RAW", {{R::MULTIPLY_RAW}, false}},
      {"SQ", {{R::SQUARE_RAW, R::RELINEARIZE, R::RESCALE_RAW}, true}},
      {"SQ_RAW", {{R::SQUARE_RAW}, false}},
      {"PADD", {{R::ADD_PLAIN_RAW}, false}},
      {"PADD_RAW", {{R::ADD_PLAIN_RAW}, false}},
      {"ADD_SCALAR_INT", {{R::ADD_PLAIN_RAW}, false}},
      {"ADD_SCALAR_DOUBLE", {{R::ADD_PLAIN_RAW}, false}},
      {"PSUB", {{R::SUB_PLAIN_RAW}, false}},
      {"PSUB_RAW", {{R::SUB_PLAIN_RAW}, false}},
      {"PMUL", {{R::MULTIPLY_PLAIN_RAW, R::RESCALE_RAW}, true}},
      {"PMUL_RAW", {{R::MULTIPLY_PLAIN_RAW}, false}},
      {"MUL_SCALAR_INT", {{R::MULTIPLY_PLAIN_RAW}, false}},
      {"MUL_SCALAR_DOUBLE", {{R::MULTIPLY_PLAIN_RAW}, false}},
      {"RELIN", {{R::RELINEARIZE}, false}},
      {"RESC", {{R::RESCALE_RAW}, true}},
      {"RESC_RAW", {{R::RESCALE_RAW}, true}},
      {"NEG", {{R::NEGATE}, false}},
      {"CONJ", {{R::CONJUGATE}, false}},
      {"CONJ_RAW", {{R::CONJUGATE}, false}},
      {"MUL_IMAGINARY_UNIT", {{R::MULTIPLY_IMAGINARY_UNIT}, false}},
      {"BOOTSTRAP", {{R::BOOTSTRAP}, false}},
      {"BOOTSTRAPREAL", {{R::BOOTSTRAP_REAL}, false}},
      {"ROTATE", {{R::ROTATE}, false}},
      {"READ", {{}, false}},
      {"SET_CI", {{}, false}},
      {"SELECTOR", {{}, false}},
      {"EXTRACT_MTILE", {{}, false}},
      // Bookkeeping nodes: an output passes its input on, a barrier only orders, and a device move
      // is priced as communication between the workers rather than as work.
      {"OUTPUT", {{}, false}},
      {"BARRIER", {{}, false}},
      {"TO_DEVICE", {{}, false}},
  };
  return table;
}

} // namespace

HeftScheduler::HeftScheduler(const HeContext& he, Verbosity verbosity)
    : he(he), verbosity(verbosity), measures(he.getEstimatedMeasures())
{
}

void HeftScheduler::computeSchedule(Schedule& schedule)
{
  TimerSection timer("HeftScheduler::computeSchedule");
  vector<shared_ptr<Node>> nodes = schedule.circuit.getNodesInTopologicalOrder();
  // At the start each worker is free from time 0 on, without end.
  FreeSlots freeSlots(schedule.workerMetadata.size(), {{0, NEVER}});
  map<uint64_t, int> nodeWorker;
  for (const auto& n : nodes)
    assignNodeToWorker(n, schedule, freeSlots, nodeWorker);
  if (verbosity > VERBOSITY_NONE) {
    int64_t c = nodes.empty() ? 0 : nodes.back()->getExpectedFinish();
    // Times are in microseconds, hence the division: 2500000 is printed as 2500 ms.
    cout << "HeftScheduler estimated circuit runtime: " << UlvarixTimer::getDurationAsString(c, true) << " ("
         << c / 1000 << " ms)" << endl;
  }
}

// Prices one move between CPU and GPU at t, timed for the chain index of the node that is moved.
// Between two different GPUs it counts twice: if t is 300, the result is 600. The same worker, or
// two CPU workers, cost nothing.
int64_t HeftScheduler::getEstimatedCommunicationDuration(const shared_ptr<Node>& node, const WorkerMetadata& from,
                                                         const WorkerMetadata& to) const
{
  if (from == to || (from.deviceType == DEVICE_CPU && to.deviceType == DEVICE_CPU))
    return 0;
  int64_t t = RunStats::getOperationTime(measures, RunStats::TO_DEVICE, node->getChainIndex(), he.slotCount(),
                                         DEVICE_GPU);
  return from.deviceType == to.deviceType ? 2 * t : t;
}

int64_t HeftScheduler::getNodeEstimatedDuration(const shared_ptr<Node>& node, const WorkerMetadata& worker) const
{
  string name = node->getGateListName();
  auto it = costTable().find(name);
  if (it == costTable().end())
    throw runtime_error("HeftScheduler::getNodeEstimatedDuration - unrecognized node gate list name: " + name);
  // A MUL node at chain index 4 is priced as multiply, relinearize and rescale, all at index 5.
  int ci = node->getChainIndex() + (it->second.nextChainIndex ? 1 : 0);
  int64_t res = 0;
  for (RunStats::OperationType op : it->second.ops)
    res += RunStats::getOperationTime(measures, onePassKindIfSo(node, op), ci, he.slotCount(), worker.deviceType);
  return res;
}

// Swaps a bootstrap operation for its one-pass kind when the evaluator needs exactly one pass for
// the node's bound. Other operations come back unchanged.
RunStats::OperationType HeftScheduler::onePassKindIfSo(const shared_ptr<Node>& node, RunStats::OperationType op) const
{
  // The evaluator is asked for only after getBootstrappable has confirmed that the context can
  // bootstrap.
  if ((op != RunStats::BOOTSTRAP && op != RunStats::BOOTSTRAP_REAL) || !he.getBootstrappable())
    return op;
  int boundBits = -1;
  if (auto single = dynamic_pointer_cast<const BootstrapNode>(node))
    boundBits = single->getBoundBits();
  else if (auto pair = dynamic_pointer_cast<const BootstrapRealNode>(node))
    boundBits = pair->getBoundBits();
  if (he.getBootstrapEvaluator().passCount(boundBits) != 1)
    return op;
  return op == RunStats::BOOTSTRAP ? RunStats::BOOTSTRAP_ONE_PASS : RunStats::BOOTSTRAP_REAL_ONE_PASS;
}

void HeftScheduler::assignNodeToWorker(const shared_ptr<Node>& node, Schedule& schedule, FreeSlots& freeSlots,
                                       map<uint64_t, int>& nodeWorker) const
{
  if (freeSlots.empty())
    throw runtime_error("HeftScheduler::computeSchedule - unexpected error");
  int64_t best = NEVER;
  int g = -1;
  pair<int64_t, int64_t> chosen;
  int64_t start = 0;
  for (size_t i = 0; i < freeSlots.size(); ++i) {
    const WorkerMetadata& w = schedule.workerMetadata.at(i);
    // Earliest time at which the inputs are all on worker i. Inputs that finish at 100 with a
    // transfer of 300 and at 350 with none give 400; a node without inputs can start at 0.
    int64_t r = 0;
    for (const auto& in : node->getInputs()) {
      auto found = nodeWorker.find(in->getId());
      // Happens if a node comes before one of its inputs, since only placed nodes are in the map.
      if (found == nodeWorker.end())
        throw out_of_range("map::at:  key not found");
      const WorkerMetadata& from = schedule.workerMetadata.at(found->second);
      r = max(r, in->getExpectedFinish() + getEstimatedCommunicationDuration(in, from, w));
    }
    int64_t d = getNodeEstimatedDuration(node, w);
    for (const auto& interval : freeSlots[i]) {
      if (interval.second < r)
        continue;
      int64_t s = max(interval.first, r);
      int64_t f = s + d;
      // The node must end strictly before the slot does, so the rest of the slot is never empty.
      // On equal finish times the worker with the lower index stays chosen.
      if (f < interval.second && f < best) {
        best = f;
        g = static_cast<int>(i);
        chosen = interval;
        start = s;
        // Slots are visited from the earliest on, so a later one on this worker could not give an
        // earlier finish.
        break;
      }
    }
  }
  if (g < 0)
    throw runtime_error("HeftScheduler::computeSchedule - unexpected error");
  nodeWorker[node->getId()] = g;
  auto& slots = freeSlots[g];
  // Cuts the node's time out of the slot. Slot 100 to 900 with a start of 250 and a duration of
  // 300 leaves 550 to 900 and 100 to 250; a start of 100 would leave no front part.
  slots.erase(chosen);
  slots.insert({best, chosen.second});
  if (start != chosen.first)
    slots.insert({chosen.first, start});
  // Appended in the order of placement, so a node put into an early gap is listed after nodes that
  // start later.
  schedule.workerAssignments.at(g).push_back(node->getId());
  const WorkerMetadata& w = schedule.workerMetadata.at(g);
  // A GPU keeps its own id; for other device types the id is set to 0.
  node->setExecutionDevice(w.deviceType == DEVICE_GPU ? DeviceId(DEVICE_GPU, w.deviceId) : DeviceId(w.deviceType, 0));
  node->setExpectedWindow(start, best);
}

} // namespace circuit
} // namespace ulvarix
