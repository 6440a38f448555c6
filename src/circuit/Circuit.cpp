/*
 * Holds a computation graph through its two phases. While recording, addNode puts nodes into
 * shards chosen by id and leaves their input ids unresolved; uniteNodeMaps then moves them into
 * the main map, and buildEdges links inputs and consumers. Once edges exist, nodes can be linked
 * as they are added, ordered topologically or removed. The main map and each shard have their own
 * mutex, and edgesBuilt tells which phase holds.
 */
#include "circuit/Circuit.h"

#include <queue>
#include <stdexcept>

#include "circuit/SpecialNodes.h"
#include "circuit/TensorRepository.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/SaveableRegistration.h"

using namespace std;

namespace ulvarix {
namespace circuit {

namespace {

const bool registered = registerSaveableClassNoContext<Circuit>("Circuit");

} // namespace

// One era is there from the start, so addNode, which numbers the current era as size minus one,
// gives at least 0.
Circuit::Circuit() : tensorRepository(make_shared<TensorRepository>())
{
  eras.push_back(make_shared<EraInfo>("prehistoric"));
}

// Clones the nodes map by map, locking just the source. Callers clear the edges afterwards, since
// any link a clone brought along would lead into the source's graph.
void Circuit::copyNodesFrom(const Circuit& src)
{
  {
    lock_guard<mutex> lock(src.mainMutex);
    for (const auto& e : src.nodeById)
      nodeById[e.first] = e.second->clone();
  }
  for (int i = 0; i < NUM_SHARDS; ++i) {
    lock_guard<mutex> lock(src.buildingMutexes[i]);
    for (const auto& e : src.nodeByIdWhenBuilding[i])
      nodeByIdWhenBuilding[i][e.first] = e.second->clone();
  }
}

// Nodes are cloned, but the tensor repository and the EraInfo objects are shared with the source.
// Open groups are not taken over, so the copy starts with none.
Circuit::Circuit(const Circuit& src)
    : Saveable(src), unlabeledInputs(src.unlabeledInputs), labels(src.labels), tensorMetadata(src.tensorMetadata),
      nodeIdsByGroup(src.nodeIdsByGroup), heConfigRequirement(src.heConfigRequirement),
      tensorRepository(src.tensorRepository), eras(src.eras)
{
  copyNodesFrom(src);
  nextNodeId = src.nextNodeId.load();
  clearEdges();
  if (src.edgesBuilt)
    buildEdges();
}

Circuit& Circuit::operator=(const Circuit& src)
{
  // Without this check the clearing below would empty the source as well.
  if (this == &src)
    return *this;
  // Nodes link to each other: unlink the ones dropped here, or they keep each other alive.
  clearEdges();
  nodeById.clear();
  for (auto& shard : nodeByIdWhenBuilding)
    shard.clear();
  copyNodesFrom(src);
  nextNodeId = src.nextNodeId.load();
  unlabeledInputs = src.unlabeledInputs;
  labels = src.labels;
  tensorMetadata = src.tensorMetadata;
  nodeIdsByGroup = src.nodeIdsByGroup;
  eras = src.eras;
  heConfigRequirement = src.heConfigRequirement;
  tensorRepository = src.tensorRepository;
  clearEdges();
  if (src.edgesBuilt)
    buildEdges();
  return *this;
}

// The maps are moved without their locks, so no other thread may be using either circuit. The
// source gives up its tensor repository and is then fit to be assigned to or destroyed.
void Circuit::takeOver(Circuit&& src)
{
  // Nodes link to each other: unlink the ones dropped here, or they keep each other alive.
  clearEdges();
  // The nodes move with their edges, which link node to node and hold nothing of the circuit: nothing is
  // rebuilt, so a move cannot fail, even on a circuit whose edges could not be built again.
  const bool built = src.edgesBuilt.load();
  nodeById = std::move(src.nodeById);
  src.nodeById.clear();
  for (int i = 0; i < NUM_SHARDS; ++i) {
    nodeByIdWhenBuilding[i] = std::move(src.nodeByIdWhenBuilding[i]);
    src.nodeByIdWhenBuilding[i].clear();
  }
  unlabeledInputs = std::move(src.unlabeledInputs);
  labels = std::move(src.labels);
  tensorMetadata = std::move(src.tensorMetadata);
  nodeIdsByGroup = std::move(src.nodeIdsByGroup);
  heConfigRequirement = std::move(src.heConfigRequirement);
  tensorRepository = std::move(src.tensorRepository);
  eras = std::move(src.eras);
  nextNodeId = src.nextNodeId.load();
  edgesBuilt = built;
  src.edgesBuilt = false;
}

Circuit::Circuit(Circuit&& src) noexcept : Saveable(src) { takeOver(std::move(src)); }

Circuit& Circuit::operator=(Circuit&& src) noexcept
{
  if (this != &src)
    takeOver(std::move(src));
  return *this;
}

Circuit::~Circuit() { clearEdges(); }

// Before edges are built, the node gets the open groups and the latest era and goes to the shard
// of its id: 205 goes to shard 5. Its inputs need not exist yet. Once edges are built, the node
// keeps the groups it came with, and an unknown input or an id already in the main map is refused.
shared_ptr<Node> Circuit::addNode(shared_ptr<Node> node)
{
  if (!edgesBuilt) {
    if (!node->getGroups().empty())
      throw runtime_error("Edges are not built but a node already has groups set.");
    int s = static_cast<int>(node->getId() % NUM_SHARDS);
    {
      shared_lock<shared_mutex> groupsLock(groupsMutex);
      lock_guard<mutex> lock(buildingMutexes[s]);
      vector<string> g(openGroups.begin(), openGroups.end());
      node->setGroups(g);
      nodeByIdWhenBuilding[s].emplace(node->getId(), node);
    }
    node->setEra(static_cast<int>(eras.size()) - 1);
    return node;
  }
  // Everything that can be refused is checked before the circuit changes.
  vector<shared_ptr<Node>> inputs;
  // Inputs are looked up before mainMutex is taken: getNodeById locks it itself, and a std::mutex
  // cannot be locked twice by one thread.
  inputs.reserve(node->getInputIds().size());
  for (uint64_t in : node->getInputIds())
    inputs.push_back(getNodeById(in));
  {
    lock_guard<mutex> lock(mainMutex);
    if (!nodeById.emplace(node->getId(), node).second)
      throw runtime_error("Circuit::addNode - the circuit already holds a node with id " + to_string(node->getId()));
  }
  for (const auto& input : inputs) {
    node->addInputNode(input);
    input->addConsumer(node);
  }
  for (const string& g : node->getGroups())
    nodeIdsByGroup[g].insert(node->getId());
  return node;
}

// Searches the main map and then the shard of the id, so it works before and after uniteNodeMaps.
// An unknown id throws instead of giving null.
shared_ptr<Node> Circuit::getNodeById(const unsigned long long& id) const
{
  {
    lock_guard<mutex> lock(mainMutex);
    auto it = nodeById.find(id);
    if (it != nodeById.end())
      return it->second;
  }
  int s = static_cast<int>(id % NUM_SHARDS);
  lock_guard<mutex> lock(buildingMutexes[s]);
  auto it = nodeByIdWhenBuilding[s].find(id);
  if (it != nodeByIdWhenBuilding[s].end())
    return it->second;
  throw runtime_error("Could not find node with id " + to_string(id));
}

// Looks in the main map alone, as do getNumNodes and getNodes: a node still in its shard is not
// seen until uniteNodeMaps has run.
bool Circuit::hasNodeWithOutputId(const unsigned long long& id) const
{
  lock_guard<mutex> lock(mainMutex);
  return nodeById.count(id) > 0;
}

int Circuit::getNumNodes() const
{
  lock_guard<mutex> lock(mainMutex);
  return static_cast<int>(nodeById.size());
}

// Gives a snapshot in ascending id order, which buildEdges can walk without the lock while it
// calls getNodeById.
vector<shared_ptr<Node>> Circuit::getNodes() const
{
  lock_guard<mutex> lock(mainMutex);
  vector<shared_ptr<Node>> res;
  res.reserve(nodeById.size());
  for (const auto& e : nodeById)
    res.push_back(e.second);
  return res;
}

void Circuit::uniteNodeMaps()
{
  for (int i = 0; i < NUM_SHARDS; ++i) {
    lock_guard<mutex> lock(buildingMutexes[i]);
    auto& shard = nodeByIdWhenBuilding[i];
    for (auto it = shard.begin(); it != shard.end();) {
      // An id that the main map already has stays in the shard, and the assertion below then
      // fails.
      if (nodeById.emplace(it->first, it->second).second)
        it = shard.erase(it);
      else
        ++it;
    }
    always_assert(nodeByIdWhenBuilding[i].size() == 0);
  }
}

void Circuit::buildEdges() const
{
  TimerSection timer("Circuit::buildEdges");
  if (edgesBuilt)
    clearEdges();
  // Walks the main map, so nodes still in shards get no input links: unite the maps first.
  for (const auto& node : getNodes())
    for (uint64_t in : node->getInputIds()) {
      shared_ptr<Node> input = getNodeById(in);
      node->addInputNode(input);
      input->addConsumer(node);
    }
  edgesBuilt = true;
}

// Locks the main mutex first and a shard's after it; other code that holds both has to keep this
// order to avoid a deadlock.
void Circuit::clearEdges() const
{
  lock_guard<mutex> lock(mainMutex);
  for (const auto& e : nodeById)
    e.second->clearEdges();
  for (int i = 0; i < NUM_SHARDS; ++i) {
    lock_guard<mutex> shardLock(buildingMutexes[i]);
    for (const auto& e : nodeByIdWhenBuilding[i])
      e.second->clearEdges();
  }
  edgesBuilt = false;
}

// Repeatedly takes the best ready node and releases its consumers. Say nodes 1 and 2 have no
// inputs and execution index 0, and node 3 reads node 1 and has index -1. Node 1 comes first by
// its lower id, then node 3 becomes ready and overtakes node 2, giving 1, 3, 2.
vector<shared_ptr<Node>> Circuit::getNodesInTopologicalOrder() const
{
  if (!edgesBuilt)
    throw runtime_error("Expecting edges to be built when calling getNodesInTopologicalOrder");
  vector<shared_ptr<Node>> nodes = getNodes();
  // Smallest execution index first; among equals, the one that became ready first.
  using Entry = pair<int32_t, size_t>;
  priority_queue<Entry, vector<Entry>, greater<Entry>> ready;
  vector<shared_ptr<Node>> bySeq;
  auto makeReady = [&](const shared_ptr<Node>& n) {
    ready.emplace(n->getExecutionIndex(), bySeq.size());
    bySeq.push_back(n);
  };
  for (const auto& n : nodes) {
    // The counters live in the nodes, so although the method is const, two threads must not order
    // the same circuit at once. The count is per input id and drops per consumer entry, so an
    // input used twice needs two entries.
    n->setNumPendingInputs(static_cast<int>(n->getInputIds().size()));
    if (n->getInputIds().empty())
      makeReady(n);
  }
  vector<shared_ptr<Node>> res;
  res.reserve(nodes.size());
  while (!ready.empty()) {
    shared_ptr<Node> n = bySeq[ready.top().second];
    ready.pop();
    res.push_back(n);
    for (const auto& c : n->getConsumers()) {
      c->reduceInputs();
      if (c->getNumPendingInputs() == 0)
        makeReady(c);
    }
  }
  // Nodes on a cycle, and those that depend on them, keep pending inputs and do not become ready.
  if (res.size() < nodes.size())
    throw runtime_error("getNodesInTopologicalOrder: Not all nodes were ordered. Most probably the circuit contains "
                        "a circle.");
  return res;
}

void Circuit::removeNode(shared_ptr<Node> node)
{
  if (!edgesBuilt)
    throw runtime_error("Can't remove a node before edges are built");
  if (unlabeledInputs.count(node->getId()) > 0)
    throw runtime_error("Removing an unlabeled parameter leaks information");
  if (string(node->getGateListName()) == "OUTPUT")
    throw runtime_error("Cannot remove an output node");
  if (!node->getConsumers().empty())
    throw runtime_error("Can't remove a node with consumers");
  // The inputs drop this node first, because clearEdges below makes the node forget who they are.
  for (const auto& in : node->getInputs())
    in->removeConsumer(node->getId());
  for (const string& g : node->getGroups())
    nodeIdsByGroup[g].erase(node->getId());
  node->clearEdges();
  nodeById.erase(node->getId());
}

void Circuit::deleteUnaryNodeAndReconnectInputToOutputs(shared_ptr<Node>& node)
{
  if (node->getInputs().size() != 1)
    throw runtime_error("Expecting unary node");
  shared_ptr<Node> input = node->getInputs()[0];
  // A copy, because replaceInputs takes consumers off the node while the loop runs; removeNode
  // then needs none to be left.
  vector<shared_ptr<Node>> consumers = node->getConsumers();
  for (const auto& c : consumers)
    Node::replaceInputs(c, node, input);
  removeNode(node);
}

// Bypasses the node together with its two selectors: consumers of the selector with index 0 get
// the first input, those of the other selector the second.
void Circuit::deleteBootstrapRealNodeAndReconnectInputsToOutputs(shared_ptr<Node>& node)
{
  if (string(node->getGateListName()) != "BOOTSTRAPREAL")
    throw runtime_error("Expecting BootstrapReal Node");
  if (node->getInputs().size() != 2 || node->getConsumers().size() != 2)
    throw runtime_error("Expecting two inputs and two consumers for BOOTSTRAPREAL node");
  auto s0 = dynamic_pointer_cast<SelectorNode>(node->getConsumers()[0]);
  auto s1 = dynamic_pointer_cast<SelectorNode>(node->getConsumers()[1]);
  if (s0 == nullptr || s1 == nullptr)
    throw runtime_error("Expecting selector consumers for BOOTSTRAPREAL node");
  // The consumers may be stored in either order, so the selector with index 0 is brought to the
  // front to match the first input.
  if (s0->getIndex() != 0)
    swap(s0, s1);
  shared_ptr<Node> in0 = node->getInputs()[0];
  shared_ptr<Node> in1 = node->getInputs()[1];
  vector<shared_ptr<Node>> c0 = s0->getConsumers();
  for (const auto& c : c0)
    Node::replaceInputs(c, s0, in0);
  vector<shared_ptr<Node>> c1 = s1->getConsumers();
  for (const auto& c : c1)
    Node::replaceInputs(c, s1, in1);
  // The selectors go first, since removeNode refuses a node that still has consumers.
  removeNode(s0);
  removeNode(s1);
  removeNode(node);
}

} // namespace circuit
} // namespace ulvarix
