/*
 * Lowers chain indexes to what later nodes really need, by dropping the recorded SET_CI nodes and
 * inserting new ones where a producer stands higher than a consumer requires. The upward pass
 * walks from outputs to inputs, works out the level each node needs from its inputs and removes
 * SET_CI nodes and bootstraps that are not needed. The downward pass then assigns the new chain
 * indexes from those needs. The two share the needs and depthConsumption maps, so they must run in
 * this order on the same circuit.
 */
#include "circuit/CircuitOptimizerMoveSetCI.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/OperationNodes.h"
#include "circuit/SpecialNodes.h"
#include "hebase/impl/TimerSection.h"

using namespace std;

namespace ulvarix {
namespace circuit {

namespace {

int needOf(const map<uint64_t, int>& needs, uint64_t id)
{
  // A missing entry counts as no need at all, whereas atOrThrow treats it as an error.
  auto it = needs.find(id);
  return it == needs.end() ? 0 : it->second;
}

int& atOrThrow(map<uint64_t, int>& m, uint64_t id)
{
  auto it = m.find(id);
  if (it == m.end())
    throw out_of_range("map::at:  key not found");
  return it->second;
}

const char* const RISE = "Unexpected rise in chain index due to optimization";

} // namespace

void CircuitOptimizerMoveSetCI::optimize(Circuit& circuit)
{
  TimerSection timer("CircuitOptimizerMoveSetCI::optimize");
  if (!circuit.areEdgesBuilt())
    circuit.buildEdges();
  if (verbosity > 2)
    cout << "Circuit optimization: Move Set CI" << endl;
  map<uint64_t, int> needs;
  map<uint64_t, int> depthConsumption;
  NamedCounters counters;
  // Cleared first, so a pass that throws leaves no counters from an earlier run.
  lastCounters.clear();
  upwardPass(circuit, needs, depthConsumption, counters);
  downwardPass(circuit, needs, depthConsumption, counters);
  lastCounters = counters;
  if (verbosity > 0) {
    cout << "Circuit optimization: Move Set CI - " << endl;
    for (const auto& e : counters)
      cout << "Circuit optimization:   " << e.first << ": " << e.second << endl;
  }
}

void CircuitOptimizerMoveSetCI::upwardPass(Circuit& circuit, map<uint64_t, int>& needs,
                                           map<uint64_t, int>& depthConsumption, NamedCounters& counters)
{
  if (verbosity > 2)
    cout << "Circuit optimization: Going up" << endl;
  vector<shared_ptr<Node>> order = circuit.getNodesInTopologicalOrder();
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    shared_ptr<Node>& n = *it;
    uint64_t i = n->getId();
    string g = n->getGateListName();
    // Measured while the SET_CI nodes feeding this node are still in place, since the reverse walk
    // reaches them later. For an input at 9 lowered to 3 before a MUL that ends at 2, this gives
    // 1; without the SET_CI it would give 7. The downward pass overwrites chain indexes, so the
    // value is kept for it.
    depthConsumption[i] = getNodeDepthConsumption(n);
    int mx = getMaxConsumerNeeds(n, needs);
    // Unless outputs may be lowered, an output asks for at least the chain index it was recorded
    // at, and this carries back through the nodes that feed it.
    if (g == "OUTPUT" && !lowerOutputs)
      mx = max(mx, n->getChainIndex());
    if (g == "SET_CI") {
      if (verbosity > 2)
        cout << "Removing " << g << " (" << i << ")" << endl;
      // The producer now feeds this node's consumers directly, so their needs are counted when the
      // walk gets to it.
      circuit.deleteUnaryNodeAndReconnectInputToOutputs(n);
      ++counters["removed " + g];
    } else if (g == "BOOTSTRAP" || g == "BOOTSTRAPREAL") {
      // A bootstrap is worth keeping only if its consumers need more than its own input must have.
      // With a minimum of 2, consumers needing 3 keep it and it asks for 2 from its input;
      // consumers needing 2 can use that input directly, and it is removed.
      if (minChainIndexForBootstrapping < mx) {
        needs[i] = minChainIndexForBootstrapping;
        continue;
      }
      if (verbosity > 2)
        cout << "Removing " << g << " (" << i << ")" << endl;
      if (g == "BOOTSTRAP") {
        circuit.deleteUnaryNodeAndReconnectInputToOutputs(n);
      } else {
        circuit.deleteBootstrapRealNodeAndReconnectInputsToOutputs(n);
        counters["removed SELECTOR"] += 2;
      }
      ++counters["removed " + g];
    } else {
      // What the consumers need plus what this node uses up: consumers needing 2 and a node
      // consuming 1 give 3.
      needs[i] = depthConsumption.at(i) + mx;
    }
  }
}

void CircuitOptimizerMoveSetCI::downwardPass(Circuit& circuit, map<uint64_t, int>& needs,
                                             map<uint64_t, int>& depthConsumption, NamedCounters& counters)
{
  if (verbosity > 2)
    cout << "Circuit optimization: Going down" << endl;
  for (auto& n : circuit.getNodesInTopologicalOrder()) {
    uint64_t i = n->getId();
    string g = n->getGateListName();
    int h;
    if (g == "SET") {
      auto p = dynamic_pointer_cast<InputPtxtNode>(n);
      if (p == nullptr)
        throw runtime_error("expecting InputPtxtNode");
      // Plaintexts can only be lowered. If more is needed than was recorded, the pass throws
      // instead of raising the level.
      h = needOf(needs, i);
      int c = p->getValues().getChainIndex();
      if (h > c)
        throw runtime_error(RISE);
      if (h < c) {
        if (verbosity > 2)
          cout << "Lowering chain index of plain input (" << i << ") from " << c << " to " << h << endl;
        p->setValuesChainIndex(h);
        ++counters["reduced " + g];
      }
    } else if (g == "ENCODE") {
      auto e = dynamic_pointer_cast<EncodeNode>(n);
      if (e == nullptr)
        throw runtime_error("expecting EncodeNode");
      h = needOf(needs, i);
      int c = e->getEncodeChainIndex();
      if (h > c)
        throw runtime_error(RISE);
      if (h < c) {
        if (verbosity > 2)
          cout << "Lowering chain index of encode node (" << i << ") from " << c << " to " << h << endl;
        e->setEncodeChainIndex(h);
        ++counters["reduced " + g];
      }
    } else if (g == "READ") {
      if (dynamic_pointer_cast<InputCtxtNode>(n) == nullptr)
        throw runtime_error("expecting InputCtxtNode");
      // A ciphertext input keeps its recorded chain index, which must cover the need. Consumers
      // that want less get a SET_CI below.
      h = n->getChainIndex();
      if (h < needOf(needs, i))
        throw runtime_error(RISE);
    } else if (g == "BOOTSTRAP") {
      h = n->getChainIndex();
    } else if (g == "BOOTSTRAPREAL") {
      // Its consumers are selectors, which take over its chain index in their own turn, so no
      // SET_CI goes between them.
      continue;
    } else if (g == "SELECTOR") {
      if (n->getInputs().empty())
        throw out_of_range("vector");
      h = n->getInputs()[0]->getChainIndex();
      needs[i] = h;
    } else {
      // Takes the node's own consumption off again, which leaves the highest need among its
      // consumers: 3 - 1 = 2 in the case of a node that needs 3 and consumes 1.
      h = atOrThrow(needs, i) - atOrThrow(depthConsumption, i);
    }
    n->setChainIndex(h);
    // A copy is needed, because addSetCINode takes consumers off this node's list during the loop.
    vector<shared_ptr<Node>> consumers = n->getConsumers();
    for (auto& q : consumers) {
      int l = needOf(needs, q->getId());
      // Only consumers below the producer's level get a node. With the producer at 5 and consumers
      // needing 5 and 3, just the second is given a SET_CI to 3.
      if (l < h) {
        addSetCINode(circuit, n, q, l);
        ++counters["reduced CI"];
      }
    }
  }
}

shared_ptr<Node> CircuitOptimizerMoveSetCI::addSetCINode(Circuit& circuit, shared_ptr<Node>& producer,
                                                         shared_ptr<Node>& consumer, int chainIndex)
{
  uint64_t id = circuit.takeNewNodeId();
  if (verbosity > 2)
    cout << "Adding SetCI(" << id << ") " << chainIndex << " node between " << producer->getId() << " and "
         << consumer->getId() << endl;
  auto node = make_shared<SetCINode>(id, chainIndex);
  node->addInputId(producer->getId());
  node->copyMetadata(producer);
  // Set after copyMetadata, so that nothing copied from the producer can replace the new level.
  node->setChainIndex(chainIndex);
  // Sharing the consumer's execution index places the lowering right at its use, and merging
  // accepts a consumer with the same index as its input.
  node->setExecutionIndex(consumer->getExecutionIndex());
  Node::replaceInputs(consumer, producer, node);
  // The producer now reaches this consumer through the new node, so the direct link has to go.
  producer->removeConsumer(consumer->getId());
  circuit.addNode(node);
  return node;
}

} // namespace circuit
} // namespace ulvarix
