/*
 * Carries a circuit operation from its recorded description to an executed result. Input ids are
 * recorded first, graph edges are laid over them, and resetRunState turns both into two countdowns
 * for a run. One countdown ripens a node once its inputs have finished; the other frees a node's
 * output once its consumers are done with it. Between them, execute fetches the input tiles,
 * applies executeOp in place, publishes the result and notifies the consumers, which other threads
 * may be handling, hence the atomics. Saving covers the description and scheduling fields but
 * neither edges nor run state.
 */
#include "circuit/Node.h"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "hebase/Tile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"

using namespace std;

namespace ulvarix {
namespace circuit {

namespace {

// Limit that loadImpl hands to the vector reader for inputIds.
constexpr int32_t MAX_INPUT_IDS = 100000;

// An input ciphertext whose value was never set leaves an empty output; say so instead of crashing.
void requireTile(const shared_ptr<Tile>& tile, const Node& input)
{
  if (tile == nullptr)
    throw runtime_error("Node " + to_string(input.getId()) + " (" + input.getGateListName() +
                        ") has no output tile; was its value set before the run?");
}

// The id is a separate argument because loadImpl checks a node before storing the id it has just
// read, and the error has to name that one.
void checkKeepableOutput(const Node& node, uint64_t id)
{
  if (node.getNodeKind() != KIND_INPUT)
    throw runtime_error("Node " + to_string(id) + " (" + node.getGateListName() +
                        ") is computed from other nodes and cannot keep its output across runs: only input nodes "
                        "may be persistent");
}

} // namespace

chrono::steady_clock::time_point Node::Timestamps::startTime = chrono::steady_clock::now();

// Nanoseconds on the steady clock, which does not jump when the wall clock is set. Its epoch is
// unspecified, so values are meaningful relative to one another, not as dates.
int64_t Node::Timestamps::now()
{
  return chrono::duration_cast<chrono::nanoseconds>(chrono::steady_clock::now().time_since_epoch()).count();
}

Node::Node(uint64_t id) : id(id), executionIndex(static_cast<int32_t>(id)) {}

// Copies the description but no edges, tiles, counters or timestamps, so the copy starts in
// NODE_WAITING. It has input ids without input nodes, and validateEdgesInformation rejects it
// until edges are added, unless it has no inputs.
Node::Node(const Node& other)
    : Saveable(other), id(other.id), executionIndex(other.executionIndex), persistentOutput(other.persistentOutput),
      chainIndex(other.chainIndex), recordedDevice(other.recordedDevice), inputIds(other.inputIds),
      executionDevice(other.executionDevice), expectedStart(other.expectedStart),
      expectedFinish(other.expectedFinish), groups(other.groups), era(other.era)
{
}

// The graph position is not transferred: neighbours refer to the old object through its own shared
// and weak pointers. Both nodes therefore end up without edges.
Node::Node(Node&& other) noexcept
    : Saveable(other), id(other.id), executionIndex(other.executionIndex), persistentOutput(other.persistentOutput),
      chainIndex(other.chainIndex), recordedDevice(other.recordedDevice), inputIds(std::move(other.inputIds)),
      executionDevice(other.executionDevice), expectedStart(other.expectedStart),
      expectedFinish(other.expectedFinish), groups(std::move(other.groups)), era(other.era)
{
  other.inputNodes.clear();
  other.consumers.clear();
}

Node::~Node() = default;

void Node::setPersistentOutput(bool p)
{
  if (p)
    checkKeepableOutput(*this, id);
  persistentOutput = p;
}

void Node::requireKeepableOutput() const { checkKeepableOutput(*this, id); }

void Node::addInputId(const unsigned long long& inputId)
{
  // inputIds and inputNodes are parallel lists, so an id may be appended only while no edges
  // exist; otherwise their lengths would drift apart.
  validateNoEdgesInformation();
  inputIds.push_back(inputId);
}

// Add one back-link per input slot. numPendingInputs counts slots and numRemainingConsumers counts
// back-links, so a consumer that reads this node in two slots has to be added twice.
void Node::addConsumer(const shared_ptr<Node>& consumer) { consumers.push_back(consumer); }

// Consumers that have already been destroyed are skipped, so the result can be shorter than the
// stored list.
vector<shared_ptr<Node>> Node::getConsumers() const
{
  vector<shared_ptr<Node>> res;
  res.reserve(consumers.size());
  for (const auto& c : consumers)
    if (auto node = c.lock())
      res.push_back(std::move(node));
  return res;
}

// Erases the first matching back-link and leaves others, so a consumer linked twice keeps one. An
// unknown id is ignored.
void Node::removeConsumer(unsigned long long consumerId)
{
  auto it = find_if(consumers.begin(), consumers.end(), [&](const weak_ptr<Node>& c) {
    auto node = c.lock();
    return node != nullptr && node->getId() == consumerId;
  });
  if (it != consumers.end())
    consumers.erase(it);
}

// Redirects one edge and keeps ids, input nodes and back-links in step. If oldInput fills several
// slots, the last one is taken: with input ids {5, 5} and a new input 9 the result is {5, 9}, and
// one back-link moves from 5 to 9.
void Node::replaceInputs(shared_ptr<Node> consumer, shared_ptr<Node> oldInput, shared_ptr<Node> newInput)
{
  consumer->validateEdgesInformation();
  int pos = -1;
  for (size_t i = 0; i < consumer->inputIds.size(); ++i)
    if (consumer->inputIds[i] == oldInput->getId()) {
      always_assert(consumer->inputNodes[i] == oldInput);
      pos = static_cast<int>(i);
    }
  if (pos < 0)
    throw runtime_error("Node::replaceInputs - given oldInputId is not an input of this node.");
  consumer->inputIds[pos] = newInput->getId();
  consumer->inputNodes[pos] = newInput;
  oldInput->removeConsumer(consumer->getId());
  newInput->addConsumer(consumer);
}

// inputIds survive, so the edges can be rebuilt from them, and addInputId is allowed again.
void Node::clearEdges()
{
  inputNodes.clear();
  consumers.clear();
}

void Node::validateNoEdgesInformation() const
{
  if (!inputNodes.empty() || !consumers.empty())
    throw runtime_error("Node::validateNoEdgesInformation failed");
}

void Node::validateEdgesInformation() const
{
  // A node without inputs has nothing to link, so it passes even when no edges were built.
  if (inputIds.empty())
    return;
  if (inputNodes.empty())
    throw runtime_error("This node has no edges information. Edges information is expected at this step.");
  if (inputNodes.size() != inputIds.size())
    throw runtime_error("Inconsistent edge information");
}

void Node::validateNoRuntimeInformation() const
{
  // resetRunState leaves one null slot in outputs, so a node merely prepared for a run already
  // fails this check.
  if (state.load() != NODE_WAITING || !inputs.empty() || !outputs.empty())
    throw runtime_error("Node::validateNoRuntimeInformation failed");
}

// Identity stays with the target: id, inputs, era, execution device and the persistent flag are
// not copied.
void Node::copyMetadata(const shared_ptr<Node>& other)
{
  executionIndex = other->executionIndex;
  chainIndex = other->chainIndex;
  recordedDevice = other->recordedDevice;
  groups = other->groups;
}

void Node::prepareForCircuitRun(const Runner&) { resetRunState(); }

// Starts both countdowns from the graph as it is now, so edges must be complete before this call.
// Any earlier output is dropped, a persistent one included.
void Node::resetRunState()
{
  state.store(NODE_WAITING, memory_order_release);
  inputs.assign(inputIds.size(), nullptr);
  outputs.assign(1, nullptr);
  numPendingInputs.store(static_cast<int32_t>(inputIds.size()));
  numRemainingConsumers.store(static_cast<int32_t>(consumers.size()));
}

void Node::clearAfterCircuitRun()
{
  // A persistent node keeps its output and its state, and the count below relies on that state
  // when its consumers are cleared, whatever the order of clearing.
  if (persistentOutput)
    return;
  state.store(NODE_WAITING, memory_order_release);
  inputs.assign(inputIds.size(), nullptr);
  outputs.assign(1, nullptr);
  numRemainingConsumers.store(static_cast<int32_t>(consumers.size()));
  // Only a persistent input that has run keeps its output and never notifies again. One a failed run
  // never reached still runs, and notifies, in the next run: it must be waited for.
  int pending = 0;
  // With one kept input in NODE_READY and one computed input the count is 1, where resetRunState
  // would give 2.
  for (const auto& in : inputNodes)
    if (!in->persistentOutput || in->getState() != NODE_READY)
      ++pending;
  numPendingInputs.store(pending);
}

void Node::moveToExecutionDevice(Tile& tile) const
{
  // Throws bad_optional_access if no execution device has been assigned.
  const DeviceId& d = executionDevice.value();
  tile.toDevice(d.first, d.second);
}

void Node::markRipened()
{
  // A late notification must not overwrite a state a worker has already moved on from.
  int32_t expected = NODE_WAITING;
  // The strong form matters: a weak exchange may fail spuriously, and with no retry the node would
  // stay in NODE_WAITING.
  if (state.compare_exchange_strong(expected, NODE_RIPENED))
    timestamps.ripened = Timestamps::now();
}

void Node::notifyConsumers() const
{
  for (const auto& c : consumers)
    if (auto node = c.lock())
      node->reduceInputs();
}

// Two threads can both read zero here: from 2, both may subtract before either loads. The exchange
// in markRipened lets just one of them change the state.
void Node::reduceInputs()
{
  numPendingInputs.fetch_sub(1);
  if (numPendingInputs.load() == 0)
    markRipened();
}

void Node::reduceConsumer()
{
  // fetch_sub returns the value before the subtraction, so of several consumers finishing together
  // exactly one sees 1 and releases the output.
  int prev = numRemainingConsumers.fetch_sub(1);
  if (prev == 1 && !persistentOutput) {
    while (!outputs.empty())
      outputs.pop_back();
    state.store(NODE_RETIRED, memory_order_release);
    timestamps.retired = Timestamps::now();
  }
}

void Node::setReady()
{
  // The state must be published before the notification, because a ripened consumer throws if it
  // finds its input not ready. The release store pairs with the acquire load in getState, making
  // the outputs visible too.
  state.store(NODE_READY, memory_order_release);
  notifyConsumers();
}

// Returns a tile that the operation may overwrite. The last consumer of a non-persistent input
// takes the tile itself; others get a clone. The tile is fetched and, if needed, cloned before
// reduceConsumer, since that call can empty the input's outputs or let another consumer see itself
// as the last.
shared_ptr<Tile> Node::bringExclusiveInputCopy(int index) const
{
  const shared_ptr<Node>& in = inputNodes.at(index);
  if (in->getState() != NODE_READY)
    throw runtime_error("Node::bringExclusiveInputCopy - input node is not ready.");
  // A persistent output is kept for later runs, so it is never handed over for in-place use.
  shared_ptr<Tile> tile = in->getOutput();
  requireTile(tile, *in);
  if (in->numRemainingConsumers.load() != 1 || in->persistentOutput)
    tile = tile->cloneShared();
  moveToExecutionDevice(*tile);
  in->reduceConsumer();
  return tile;
}

// Returns a tile for reading. It does not call reduceConsumer; the caller does so after the
// operation, which keeps the input's count up and stops another consumer from taking the tile for
// in-place use meanwhile.
shared_ptr<Tile> Node::bringInputShareOrCopy(int index) const
{
  const shared_ptr<Node>& in = inputNodes.at(index);
  if (in->getState() != NODE_READY)
    throw runtime_error("Node::bringInputShareOrCopy - input node is not ready.");
  const DeviceId& mine = executionDevice.value();
  const DeviceId& theirs = in->executionDevice.value();
  shared_ptr<Tile> tile = in->getOutput();
  requireTile(tile, *in);
  // Moving a tile that other consumers still need would pull it off their device, so it is cloned
  // first. On the same device it is shared.
  if (mine != theirs && in->numRemainingConsumers.load() != 1)
    tile = tile->cloneShared();
  moveToExecutionDevice(*tile);
  return tile;
}

// Picks one tile from a multi-output input. Each call uses up one consumer count, so an input with
// three consumers frees its outputs at the third call.
shared_ptr<Tile> Node::bringInputFromOutputsVector(int index) const
{
  if (inputNodes.size() != 1)
    throw runtime_error("Node::bringInputFromOutputsVector - the node has multiple input nodes.");
  const shared_ptr<Node>& in = inputNodes.at(0);
  if (in->getState() != NODE_READY)
    throw runtime_error("Node::bringInputFromOutputsVector - input node is not ready.");
  shared_ptr<Tile> tile = in->getOutputs().at(index);
  moveToExecutionDevice(*tile);
  in->reduceConsumer();
  return tile;
}

shared_ptr<Tile> Node::getOutput() const
{
  // Also throws for an empty vector, which is what a retired node has.
  if (outputs.size() != 1)
    throw runtime_error("Node::getOutput - node has more than a single output.");
  return outputs[0];
}

vector<shared_ptr<Tile>> Node::getOutputs() const
{
  if (outputs.size() < 2)
    throw runtime_error("Node::getOutputs - node has " + to_string(outputs.size()) + " output.");
  return outputs;
}

void Node::bringInputs()
{
  for (size_t i = 1; i < inputIds.size(); ++i)
    inputs.at(i) = bringInputShareOrCopy(static_cast<int>(i));
  inputs.at(0) = bringExclusiveInputCopy(0);
}

// Needs at least one input, since slot 0 becomes the output. Input 0 gives up its consumer count
// while being fetched, the others only after executeOp has finished reading them.
void Node::execute()
{
  bringInputs();
  timestamps.finishedFetchingPhase = Timestamps::now();
  executeOp();
  // The operation worked in place, so input slot 0 now holds the result. The slot is then cleared
  // to leave outputs as this node's one reference to it.
  outputs.assign(1, inputs.at(0));
  inputs.at(0).reset();
  for (size_t i = 1; i < inputIds.size(); ++i) {
    inputs.at(i).reset();
    inputNodes.at(i)->reduceConsumer();
  }
  state.store(NODE_READY, memory_order_release);
  notifyConsumers();
}

void Node::printGateListParameters(ostream& out) const
{
  for (uint64_t in : inputIds)
    out << " " << in;
}

void Node::writeGateListString(ostream& out) const
{
  out << getGateListName() << " (" << id << ")";
  printGateListParameters(out);
}

void Node::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << "\t";
  writeGateListString(out);
  if (verbosity <= VERBOSITY_REGULAR) {
    out << endl;
    return;
  }
  out << " ";
  const pair<const char*, int64_t> times[] = {{"ripened", timestamps.ripened},
                                              {"startedExecuting", timestamps.startedExecuting},
                                              {"finishedFetchingPhase", timestamps.finishedFetchingPhase},
                                              {"finishedExecuting", timestamps.finishedExecuting},
                                              {"retired", timestamps.retired}};
  for (const auto& t : times)
    if (t.second >= 1000)
      out << t.first << ":" << t.second / 1000 << " ";
}

// The column order must match the order in which getProfilingCsvData writes its values.
string Node::getProfilingCsvHeader()
{
  return "Node id,Gate Name,Ripened,Started Executing,Finished Fetching Phase,Finished Executing,Retired,"
         "Executing Worker,(optional) Expected Execution Window";
}

// Times become microseconds since startTime: a stamp 5,000,000 ns after it prints as 5000. An
// unset stamp prints as 0 rather than a large negative number. The node needs an execution device,
// or value() throws.
string Node::getProfilingCsvData() const
{
  int64_t start =
      chrono::duration_cast<chrono::nanoseconds>(Timestamps::startTime.time_since_epoch()).count();
  ostringstream out;
  out << id << "," << getGateListName();
  for (int64_t t : {timestamps.ripened, timestamps.startedExecuting, timestamps.finishedFetchingPhase,
                    timestamps.finishedExecuting, timestamps.retired}) {
    out << ",";
    if (t == 0)
      out << "0";
    else
      out << (t - start) / 1000;
  }
  const DeviceId& d = executionDevice.value();
  out << ",";
  if (d.first == DEVICE_CPU)
    out << "CPU";
  else if (d.first == DEVICE_GPU)
    out << "GPU";
  else
    throw runtime_error("unknown device type");
  out << d.second << ",";
  // A negative start, the default of -1, means no window was set.
  if (expectedStart < 0)
    out << "-";
  else
    out << expectedStart << "-" << expectedFinish;
  return out.str();
}

// loadImpl reads these fields back in the same order and widths, so the two must change together.
// Groups are not written.
void Node::saveImpl(ostream& out) const
{
  BinIoUtils::writeUint64(out, id);
  // Widening through int64_t keeps the sign, so an index of -1 comes back as -1 when loadImpl
  // narrows it.
  BinIoUtils::writeUint64(out, static_cast<uint64_t>(static_cast<int64_t>(executionIndex)));
  BinIoUtils::writeBool(out, persistentOutput);
  BinIoUtils::writeInt32(out, chainIndex);
  BinIoUtils::writeInt32(out, recordedDevice.first);
  BinIoUtils::writeInt32(out, recordedDevice.second);
  BinIoUtils::writeUint64Vector(out, inputIds);
  BinIoUtils::writeInt32(out, executionDevice.has_value() ? 1 : 0);
  if (executionDevice) {
    BinIoUtils::writeInt32(out, executionDevice->first);
    BinIoUtils::writeInt32(out, executionDevice->second);
  }
  BinIoUtils::writeInt64(out, expectedStart);
  BinIoUtils::writeInt64(out, expectedFinish);
  BinIoUtils::writeInt64(out, era);
}

void Node::loadImpl(istream& in)
{
  validateNoRuntimeInformation();
  // The first fields go into locals so that a rejected persistent flag leaves this node's own
  // fields untouched.
  const uint64_t loadedId = BinIoUtils::readUint64(in);
  const int32_t loadedIndex = static_cast<int32_t>(BinIoUtils::readUint64(in));
  const bool persistent = BinIoUtils::readBool(in);
  // A saved node is untrusted: the flag it carries obeys the rule of setPersistentOutput.
  if (persistent)
    checkKeepableOutput(*this, loadedId);
  id = loadedId;
  executionIndex = loadedIndex;
  persistentOutput = persistent;
  chainIndex = BinIoUtils::readInt32(in);
  recordedDevice.first = deviceTypeOf(BinIoUtils::readInt32(in));
  recordedDevice.second = BinIoUtils::readInt32(in);
  inputIds = BinIoUtils::readUint64Vector(in, MAX_INPUT_IDS);
  if (BinIoUtils::readInt32(in) != 0) {
    DeviceType type = deviceTypeOf(BinIoUtils::readInt32(in));
    int devId = BinIoUtils::readInt32(in);
    executionDevice = DeviceId(type, devId);
  } else {
    executionDevice.reset();
  }
  expectedStart = BinIoUtils::readInt64(in);
  expectedFinish = BinIoUtils::readInt64(in);
  era = static_cast<int32_t>(BinIoUtils::readInt64(in));
}

} // namespace circuit
} // namespace ulvarix
