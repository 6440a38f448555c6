/*
 * Runs the rewriting passes over a recorded circuit in a fixed order and implements the two
 * simplest of them, squaring and the removal of zero additions. Both walk the nodes in topological
 * order, hand the consumers of a replaced node to its substitute, detach the node from its inputs
 * and then remove it. They need the edges built and build them first if necessary. The two static
 * helpers supply the level arithmetic for the chain-index pass.
 */
#include "circuit/CircuitOptimizer.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/CircuitOptimizerMergeNodes.h"
#include "circuit/CircuitOptimizerMoveSetCI.h"
#include "circuit/CircuitOptimizerRotationDependency.h"
#include "hebase/HeContext.h"
#include "circuit/OperationNodes.h"
#include "hebase/impl/TimerSection.h"

using namespace std;

namespace ulvarix {
namespace circuit {

int CircuitOptimizer::getMaxConsumerNeeds(shared_ptr<Node>& node, map<uint64_t, int>& needs)
{
  // A node without consumers needs 0.
  int res = 0;
  for (const auto& c : node->getConsumers()) {
    auto it = needs.find(c->getId());
    // Consumers must have their entry before the node is asked about, so callers have to walk from
    // the outputs towards the inputs.
    if (it == needs.end())
      throw out_of_range("map::at:  key not found");
    res = max(res, it->second);
  }
  return res;
}

int CircuitOptimizer::getNodeDepthConsumption(shared_ptr<Node>& node)
{
  // These gates set the chain index of their result themselves, so a difference from the input is
  // not consumption. A bootstrap's result may even be higher.
  string g = node->getGateListName();
  if (g == "SET_CI" || g == "BOOTSTRAP" || g == "BOOTSTRAPREAL")
    return 0;
  if (node->getInputs().empty())
    return 0;
  // The lowest input decides: inputs at 7 and 5 with a result at 4 give 5 - 4 = 1.
  int m = node->getInputs()[0]->getChainIndex();
  for (const auto& in : node->getInputs())
    m = min(m, in->getChainIndex());
  if (m < node->getChainIndex())
    throw runtime_error("Unexpected rise of CI ");
  return m - node->getChainIndex();
}

void CircuitOptimizer::runAllPasses(Circuit& circuit, const HeContext& he, bool verbose)
{
  int v = verbose ? 1 : 0;
  {
    // The outputs keep the chain index the model left them at, on every context: a model may keep them above
    // chain index 0 past the last bootstrap too (k-means' squared distances).
    CircuitOptimizerMoveSetCI pass(he.getBootstrappable() ? he.getMinChainIndexForBootstrapping() : 0);
    pass.verbosity = v;
    pass.optimize(circuit);
  }
  {
    // The pass before adds a separate SET_CI for each consumer. Two consumers that want the same
    // lower level of one producer therefore have equal nodes between, which are merged here.
    CircuitOptimizerMergeNodes pass(false);
    pass.verbosity = v;
    pass.optimize(circuit);
  }
  {
    CircuitOptimizerRotationDependency pass;
    pass.verbosity = v;
    pass.optimize(circuit);
  }
  {
    // Runs after merging, which can turn MUL(a, b) into MUL(a, a) when b duplicated a. Only then
    // do the input ids match.
    CircuitOptimizerReplaceMulWithSqr pass;
    pass.verbosity = v;
    pass.optimize(circuit);
  }
  {
    CircuitOptimizerAddScalar0 pass;
    pass.verbosity = v;
    pass.optimize(circuit);
  }
}

bool CircuitOptimizerReplaceMulWithSqr::isMulNode(const shared_ptr<Node>& node)
{
  return string(node->getGateListName()) == "MUL";
}

void CircuitOptimizerReplaceMulWithSqr::optimize(Circuit& circuit)
{
  TimerSection timer("CircuitOptimizerReplaceMulWithSqr::optimize");
  if (!circuit.areEdgesBuilt())
    circuit.buildEdges();
  if (verbosity > 2)
    cout << "Circuit optimization: Replace nodes Mul(In, In) with SQ(In)" << endl;
  int count = 0;
  for (auto& mul : circuit.getNodesInTopologicalOrder()) {
    // Ids are compared, not values, so two separate nodes holding equal data are not taken for a
    // square.
    const vector<uint64_t>& ins = mul->getInputIds();
    if (!isMulNode(mul) || ins.size() != 2 || ins[0] != ins[1])
      continue;
    auto square = make_shared<SquareNode>(circuit.takeNewNodeId());
    square->addInputId(ins[0]);
    square->copyMetadata(mul);
    // A copy, so that the loop does not walk a list that rewiring may change.
    vector<shared_ptr<Node>> consumers = mul->getConsumers();
    for (const auto& c : consumers)
      Node::replaceInputs(c, mul, square);
    // The inputs must forget the old node before it is removed, or they would keep listing a
    // consumer that is gone.
    vector<shared_ptr<Node>> inputs = mul->getInputs();
    for (const auto& in : inputs)
      in->removeConsumer(mul->getId());
    if (verbosity > 2)
      cout << "replace (" << mul->getId() << "):" << mul->getGateListName() << "  with (" << square->getId()
           << "): " << square->getGateListName() << endl;
    circuit.addNode(square);
    circuit.removeNode(mul);
    ++count;
  }
  if (verbosity > 0)
    cout << "Circuit optimization: Replace mul with sqr - replaced " << count << " nodes" << endl;
  // Leaves the edges built for the next pass, in case adding and removing nodes has marked them as
  // not built.
  if (!circuit.areEdgesBuilt())
    circuit.buildEdges();
}

bool CircuitOptimizerAddScalar0::isAddScalar0(const shared_ptr<Node>& node)
{
  string g = node->getGateListName();
  if (g == "ADD_SCALAR_INT")
    return dynamic_cast<const AddScalarIntNode&>(*node).getParameter() == 0;
  // Doubles count as zero within a tolerance: -5e-11 is dropped, 1e-10 is kept.
  if (g == "ADD_SCALAR_DOUBLE")
    return fabs(dynamic_cast<const AddScalarDoubleNode&>(*node).getParameter()) < 1e-10;
  return false;
}

void CircuitOptimizerAddScalar0::optimize(Circuit& circuit)
{
  TimerSection timer("CircuitOptimizerAddScalar0::optimize");
  if (!circuit.areEdgesBuilt())
    circuit.buildEdges();
  if (verbosity > 2)
    cout << "Circuit optimization: Remove Add Scalar 0" << endl;
  int count = 0;
  for (auto& node : circuit.getNodesInTopologicalOrder()) {
    if (!isAddScalar0(node))
      continue;
    // A run of zero additions collapses in one walk. For x -> A -> B, A goes first and B is fed by
    // x, so B's removal then hands x on to its consumers.
    shared_ptr<Node> input = node->getInputs().at(0);
    vector<shared_ptr<Node>> consumers = node->getConsumers();
    for (const auto& c : consumers)
      Node::replaceInputs(c, node, input);
    vector<shared_ptr<Node>> inputs = node->getInputs();
    for (const auto& in : inputs)
      in->removeConsumer(node->getId());
    if (verbosity > 2)
      cout << "Remove Add Scalar with 0: remove node (" << node->getId() << ") " << endl;
    circuit.removeNode(node);
    ++count;
  }
  if (verbosity > 0)
    cout << "Circuit optimization: Remove Add Scalar with 0 - removed " << count << " nodes" << endl;
}

} // namespace circuit
} // namespace ulvarix
