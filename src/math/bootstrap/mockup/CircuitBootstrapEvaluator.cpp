#include "math/bootstrap/mockup/CircuitBootstrapEvaluator.h"

#include <stdexcept>

#include "circuit/OperationNodes.h"
#include "circuit/SpecialNodes.h"
#include "hebase/CTile.h"
#include "hebase/mockup/CircuitCiphertext.h"
#include "hebase/mockup/CircuitContext.h"

using namespace std;

namespace ulvarix {

CircuitBootstrapEvaluator::CircuitBootstrapEvaluator(const CircuitContext& context, const BootstrapConfig& config)
    : AbstractBootstrapEvaluator(context), context(context), config(config)
{
}

void CircuitBootstrapEvaluator::bootstrap(CTile& c) const
{
  if (c.isEmpty())
    throw runtime_error("CircuitBootstrapEvaluator::bootstrap - ciphertext is empty.");
  CircuitCiphertext& cc = dynamic_cast<CircuitCiphertext&>(c.getImpl());
  uint64_t in = cc.getId();
  cc.setNewId();
  auto node = make_shared<circuit::BootstrapNode>(cc.getId());
  node->addInputId(in);
  // Setting the chain index directly would record a node; the bootstrap lands at the target itself.
  cc.assignChainIndex(config.targetChainIndex);
  node->setChainIndex(cc.getChainIndex());
  node->setRecordedDevice(cc.getCurrentDevice());
  context.logOperator(node);
}

void CircuitBootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const
{
  if (c1.isEmpty() || c2.isEmpty())
    throw runtime_error("CircuitBootstrapEvaluator::bootstrap - ciphertext is empty.");
  CircuitCiphertext& a = dynamic_cast<CircuitCiphertext&>(c1.getImpl());
  CircuitCiphertext& b = dynamic_cast<CircuitCiphertext&>(c2.getImpl());
  auto node = make_shared<circuit::BootstrapRealNode>(context.getCircuit().takeNewNodeId());
  node->addInputId(a.getId());
  node->addInputId(b.getId());
  a.setNewId();
  b.setNewId();
  a.assignChainIndex(config.targetChainIndex);
  b.assignChainIndex(config.targetChainIndex);
  node->setChainIndex(a.getChainIndex());
  node->setRecordedDevice(a.getCurrentDevice());
  context.logMultiOutputsOperator(node, {a.getId(), b.getId()});
}

} // namespace ulvarix
