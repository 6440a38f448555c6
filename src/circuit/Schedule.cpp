/*
 * Holds a circuit together with one ordered list of node ids per worker, saves and loads that
 * plan, and fills it through schedulers. AbstractScheduler::compute copies the circuit in, builds
 * missing edges and resets the lists before handing over to a computeSchedule override, which
 * places the nodes. Runner later resolves the ids to nodes with convertAssignmentsToPNode and
 * gives list i to worker i, so the lists and workerMetadata must stay parallel.
 */
#include "circuit/Schedule.h"

#include <map>
#include <stdexcept>

#include "circuit/SpecialNodes.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableRegistration.h"

using namespace std;

namespace ulvarix {
namespace circuit {

namespace {

const bool registered = registerSaveableClassNoContext<Schedule>("Schedule");

// Bounds the worker count read from a stream, before two vectors are sized by it.
constexpr uint64_t MAX_WORKERS = 1000;

} // namespace

// Field order must match load; the result is the stream distance covered.
streamoff WorkerMetadata::save(ostream& out) const
{
  streampos start = out.tellp();
  BinIoUtils::writeInt32(out, deviceType);
  BinIoUtils::writeInt32(out, deviceId);
  BinIoUtils::writeInt64(out, memorySize);
  return out.tellp() - start;
}

streamoff WorkerMetadata::load(istream& in)
{
  streampos start = in.tellg();
  deviceType = deviceTypeOf(BinIoUtils::readInt32(in));
  deviceId = BinIoUtils::readInt32(in);
  memorySize = BinIoUtils::readInt64(in);
  return in.tellg() - start;
}

bool operator==(const WorkerMetadata& a, const WorkerMetadata& b)
{
  return a.deviceType == b.deviceType && a.deviceId == b.deviceId && a.memorySize == b.memorySize;
}

bool operator!=(const WorkerMetadata& a, const WorkerMetadata& b) { return !(a == b); }

vector<vector<shared_ptr<Node>>> Schedule::convertAssignmentsToPNode(const vector<vector<uint64_t>>& assignments) const
{
  vector<vector<shared_ptr<Node>>> res(assignments.size());
  for (size_t w = 0; w < assignments.size(); ++w) {
    res[w].reserve(assignments[w].size());
    for (uint64_t id : assignments[w])
      res[w].push_back(circuit.getNodeById(id));
  }
  return res;
}

// Counts the main lists only: nodes moved to preRunAssignments are left out of these figures.
vector<int> Schedule::getNumberOfAssignedNodes() const
{
  vector<int> res;
  for (const auto& l : workerAssignments)
    res.push_back(static_cast<int>(l.size()));
  return res;
}

// The number of lists is not written: loadImpl reads as many as there are workers, so both vectors
// must have equal length here.
void Schedule::saveImpl(ostream& out) const
{
  circuit.save(out);
  BinIoUtils::writeSizeT(out, workerMetadata.size());
  for (const auto& w : workerMetadata)
    w.save(out);
  for (const auto& l : workerAssignments)
    BinIoUtils::writeUint64Vector(out, l);
}

void Schedule::loadImpl(istream& in)
{
  // Read whole before anything changes: a refused load leaves the schedule as it was.
  Circuit loadedCircuit;
  loadedCircuit.load(in);
  uint64_t w = BinIoUtils::readSizeTChecked(in, MAX_WORKERS);
  vector<WorkerMetadata> loadedWorkers(w);
  for (auto& m : loadedWorkers)
    m.load(in);
  vector<vector<uint64_t>> loadedAssignments(w);
  for (auto& l : loadedAssignments)
    l = BinIoUtils::readUint64Vector(in, loadedCircuit.getNumNodes());
  requireContentReadWhole(in);
  circuit = std::move(loadedCircuit);
  circuit.markPopulated();
  workerMetadata.swap(loadedWorkers);
  workerAssignments.swap(loadedAssignments);
}

void AbstractScheduler::compute(Schedule& schedule, const Circuit& circuit, const vector<WorkerMetadata>& workers)
{
  TimerSection timer("AbstractScheduler::compute");
  // Checked before the schedule is touched, so a refused call leaves it unchanged.
  if (workers.empty())
    throw invalid_argument("A circuit schedule assigns the circuit's nodes to workers, and was given no worker: "
                           "give at least one CPU thread or GPU worker");
  schedule.circuit = circuit;
  if (!schedule.circuit.areEdgesBuilt())
    schedule.circuit.buildEdges();
  schedule.workerMetadata = workers;
  // One empty list per worker, so that overrides can index by worker and a reused schedule keeps
  // no earlier ids.
  schedule.workerAssignments.assign(workers.size(), {});
  schedule.preRunAssignments.assign(workers.size(), {});
  computeSchedule(schedule);
}

// Worker 0 gets every node; further workers keep empty lists, and their threads return at once.
// Topological order is essential: a lone worker that met a node before its input would wait for
// something only it could compute.
void SingleThreadRecordedScheduler::computeSchedule(Schedule& schedule)
{
  TimerSection timer("SingleThreadRecordedScheduler::computeSchedule");
  vector<shared_ptr<Node>> nodes = schedule.circuit.getNodesInTopologicalOrder();
  vector<uint64_t>& list = schedule.workerAssignments.at(0);
  const WorkerMetadata& w = schedule.workerMetadata.at(0);
  list.reserve(nodes.size());
  for (const auto& n : nodes) {
    list.push_back(n->getId());
    n->setExecutionDevice(DeviceId(w.deviceType, w.deviceId));
  }
}

void DevicePreservingRecordedScheduler::computeSchedule(Schedule& schedule)
{
  TimerSection timer("DevicePreservingRecordedScheduler::computeSchedule");
  map<DeviceId, size_t> workerOfDevice;
  for (size_t i = 0; i < schedule.workerMetadata.size(); ++i) {
    const WorkerMetadata& w = schedule.workerMetadata[i];
    // Of several workers on one device the last wins: with CPU 0, GPU 0, GPU 0, the GPU nodes all
    // go to worker 2 and worker 1 gets none.
    workerOfDevice[DeviceId(w.deviceType, w.deviceId)] = i;
  }
  // Each list is a subsequence of one topological order, so workers cannot end up waiting on each
  // other in a circle.
  for (const auto& n : schedule.circuit.getNodesInTopologicalOrder()) {
    const DeviceId& d = n->getRecordedDevice();
    auto it = workerOfDevice.find(d);
    if (it == workerOfDevice.end())
      throw runtime_error("DevicePreservingRecordedScheduler::computeSchedule - there is no worker with device for "
                          "node " +
                          to_string(n->getId()) + "(" + n->getGateListName() +
                          "). Required device: " + (d.first == DEVICE_CPU ? "CPU" : "GPU") + to_string(d.second));
    size_t w = it->second;
    bool preRun = false;
    // The gate name is tested first because the reference cast throws std::bad_cast on a node of
    // another type. A node lands in exactly one of the two list sets, so those chosen here are
    // executed by Runner::preRun and not by Runner::run.
    if (preRunComplexInputs && string(n->getGateListName()) == "SET")
      preRun = dynamic_cast<const InputPtxtNode&>(*n).getValues().getType() == LeveledRawValues::COMPLEX_VALUES;
    (preRun ? schedule.preRunAssignments : schedule.workerAssignments).at(w).push_back(n->getId());
    const WorkerMetadata& wm = schedule.workerMetadata.at(w);
    n->setExecutionDevice(DeviceId(wm.deviceType, wm.deviceId));
  }
}

} // namespace circuit
} // namespace ulvarix
