/*
 * Records bootstraps as nodes of a circuit: a ciphertext's current id becomes the node's input, a
 * fresh id names its output, and the chain index is set to the configured target. The unbounded
 * calls pass a bound of -1 to the bounded ones, which pick a plain node or one carrying the bound.
 * The empty and chain index checks come before any id changes, so a refused input adds no node to
 * the circuit.
 */
#include "math/bootstrap/mockup/CircuitBootstrapEvaluator.h"

#include <stdexcept>

#include "circuit/OperationNodes.h"
#include "circuit/SpecialNodes.h"
#include "hebase/CTile.h"
#include "hebase/mockup/CircuitCiphertext.h"
#include "hebase/mockup/CircuitContext.h"
#include "math/bootstrap/BootstrapPasses.h"

using namespace std;

namespace ulvarix {

CircuitBootstrapEvaluator::CircuitBootstrapEvaluator(const CircuitContext& context, const BootstrapConfig& config)
    : AbstractBootstrapEvaluator(context), context(context), config(config)
{
}

namespace {

// A bound no chain reaches is the declared range: recorded as an ordinary bootstrap.
bool recordsBound(int boundBits) { return boundBits >= 0 && boundBits <= circuit::MAX_BOOTSTRAP_BOUND_BITS; }

} // namespace

void CircuitBootstrapEvaluator::bootstrap(CTile& c) const { bootstrapBounded(c, -1); }

void CircuitBootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const { bootstrapRealBounded(c1, c2, -1); }

int CircuitBootstrapEvaluator::passCount(int boundBits) const
{
  // A local copy, so putting in this evaluator's configuration leaves the context's own
  // requirement as it was.
  HeConfigRequirement req = context.getHeConfigRequirement();
  req.bootstrapConfig = config;
  return BootstrapPasses::passCount(req, boundBits);
}

void CircuitBootstrapEvaluator::bootstrapBounded(CTile& c, int boundBits) const
{
  if (c.isEmpty())
    throw runtime_error("CircuitBootstrapEvaluator::bootstrap - ciphertext is empty.");
  checkChainIndex0(c, boundBits, config);
  CircuitCiphertext& cc = dynamic_cast<CircuitCiphertext&>(c.getImpl());
  // Read before setNewId replaces it; afterwards the node would list its own output as its input.
  uint64_t in = cc.getId();
  cc.setNewId();
  shared_ptr<circuit::BootstrapNode> node;
  if (recordsBound(boundBits))
    node = make_shared<circuit::BoundedBootstrapNode>(cc.getId(), boundBits);
  else
    node = make_shared<circuit::BootstrapNode>(cc.getId());
  node->addInputId(in);
  // Setting the chain index directly would record a node; the bootstrap lands at the target itself.
  cc.assignChainIndex(config.targetChainIndex);
  node->setChainIndex(cc.getChainIndex());
  node->setRecordedDevice(cc.getCurrentDevice());
  context.logOperator(node);
}

void CircuitBootstrapEvaluator::bootstrapRealBounded(CTile& c1, CTile& c2, int boundBits) const
{
  if (c1.isEmpty() || c2.isEmpty())
    throw runtime_error("CircuitBootstrapEvaluator::bootstrap - ciphertext is empty.");
  checkChainIndex0(c1, boundBits, config);
  checkChainIndex0(c2, boundBits, config);
  CircuitCiphertext& a = dynamic_cast<CircuitCiphertext&>(c1.getImpl());
  CircuitCiphertext& b = dynamic_cast<CircuitCiphertext&>(c2.getImpl());
  // With two outputs the node takes an id of its own, whereas a single bootstrap's node shares the
  // id of its output ciphertext.
  uint64_t id = context.getCircuit().takeNewNodeId();
  shared_ptr<circuit::BootstrapRealNode> node;
  if (recordsBound(boundBits))
    node = make_shared<circuit::BoundedBootstrapRealNode>(id, boundBits);
  else
    node = make_shared<circuit::BootstrapRealNode>(id);
  node->addInputId(a.getId());
  node->addInputId(b.getId());
  a.setNewId();
  b.setNewId();
  a.assignChainIndex(config.targetChainIndex);
  b.assignChainIndex(config.targetChainIndex);
  // Either ciphertext's chain index would do, since both were just assigned the same target.
  node->setChainIndex(a.getChainIndex());
  node->setRecordedDevice(a.getCurrentDevice());
  context.logMultiOutputsOperator(node, {a.getId(), b.getId()});
}

} // namespace ulvarix
