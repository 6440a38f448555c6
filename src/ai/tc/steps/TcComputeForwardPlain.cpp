/*
 * Walks the circuit in topological order, feeding each node from the stored results of its
 * predecessors, after the input tensor has been entered as the result of the input node.
 */
#include "ai/tc/steps/TcComputeForwardPlain.h"

#include <stdexcept>

#include "ai/tc/TensorCircuit.h"

using namespace std;

namespace ulvarix {

void TcComputeForwardPlain::apply(const TensorCircuit& tc, const vector<shared_ptr<const DoubleTensor>>& inputs)
{
  vector<int> order = tc.graph.getTopologicalOrder();
  int in = tc.getInputNodeIndex();
  tc.assertHasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS, TensorCircuit::FLAG_INIT_ARCH},
                    "Running compute-forward-plain");
  // Works on a copy, since the caller's tensor is const and its order may have to change.
  DoubleTensor input = *inputs.at(0);
  input.changeOrder(tc.getNode(in).inputShapes.at(0).getOrder());
  // at() does not grow the vector: the caller must have sized outputs to cover every node index,
  // or this throws out_of_range.
  outputs.at(in) = input;
  for (int i : order) {
    if (i == in)
      continue;
    const TcNode& node = tc.getNode(i);
    vector<DoubleTensor> nodeInputs;
    for (const TcNode* p : node.inputNodes)
      nodeInputs.push_back(outputs.at(p->index));
    try {
      outputs.at(i) = node.tcComputeForwardPlainWrapper(nodeInputs);
    } catch (const exception& e) {
      throw runtime_error("Tensor circuit plain forward pass of " + node.getTypeAndNameAsString() +
                          " layer failed: " + e.what());
    } catch (...) {
      throw runtime_error("Tensor circuit plain forward pass of " + node.getTypeAndNameAsString() +
                          " layer failed: unknown exception");
    }
  }
}

} // namespace ulvarix
