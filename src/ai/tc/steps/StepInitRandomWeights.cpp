/*
 * Draws random plain weights for a circuit whose architecture is initialized, refusing one already
 * flagged as holding weights, and sets that flag once all nodes are filled.
 */
#include "ai/tc/steps/StepInitRandomWeights.h"

#include "ai/tc/TensorCircuit.h"

namespace ulvarix {

void StepInitRandomWeights::apply(TensorCircuit& tc)
{
  tc.assertHasFlags({TensorCircuit::FLAG_INIT_ARCH}, "Initializing random weights");
  tc.assertNoFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}, "Initializing random weights");
  for (int i = 0; i < tc.getNumNodes(); ++i)
    tc.getNode(i).stepInitRandomWeights(minValue, maxValue, sparseRate);
  tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
}

} // namespace ulvarix
