/*
 * Prepares an imported circuit for plain computation. It checks the structure, gives unnamed nodes
 * a generated name, lets each node work out its shapes in topological order and compares the
 * node's weights with them. apply stores the circuit and its weight flag in members that
 * validatePlainShapes reads, so apply has to come first.
 */
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"

#include <set>
#include <stdexcept>

#include "ai/tc/TensorCircuit.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"

using namespace std;

namespace ulvarix {

void StepValidatePlainCircuitAndInitPlainInfo::apply(TensorCircuit& tc)
{
  circuit = &tc;
  hadPlainWeights = tc.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  tc.validateLegalSimpleCircuit();
  // Collects the given names of all nodes before any name is generated, so a generated one is also
  // checked against names that come later in the order.
  set<string> names;
  for (int i = 0; i < tc.getNumNodes(); ++i)
    if (!tc.getNode(i).name.empty())
      names.insert(tc.getNode(i).name);
  for (int i : tc.graph.getTopologicalOrder()) {
    TcNode& node = tc.getNode(i);
    if (node.name.empty()) {
      string name = node.getTypeAsString() + "_" + to_string(i) + "_ulvarix_autonamed";
      if (names.count(name) > 0)
        throw runtime_error("Node with name " + name + " already exists in the circuit, nodes names must be unique");
      names.insert(name);
      node.name = name;
    }
    node.stepValidateAndInitPlainInfo();
    validatePlainShapes(node);
  }
  // Set last, so a circuit with a refused node is not marked by this step, though names generated
  // up to then remain.
  tc.setFlags({TensorCircuit::FLAG_INIT_ARCH});
}

void StepValidatePlainCircuitAndInitPlainInfo::validatePlainShapes(const TcNode& node) const
{
  always_assert(node.getWeightNames().size() == node.getPlainWeightShapes().size());
  always_assert(node.getWeightNames().size() == node.getPlainWeights().size());
  for (size_t k = 0; k < node.getWeightNames().size(); ++k) {
    const vector<int>& shape = node.getPlainWeightShapes()[k];
    const DoubleTensor& w = node.getPlainWeights()[k];
    if (shape.empty())
      throw runtime_error("Node " + node.getTypeAndNameAsString() + " has empty plain shape " + to_string(k));
    // Without the plain-weights flag a weight tensor must be empty, yet its shape must still be
    // declared.
    if (hadPlainWeights) {
      if (w.getShape() != shape)
        throw runtime_error("Node " + node.getTypeAndNameAsString() + ", weight " + node.getWeightNames()[k] +
                            ": shape meta data is " + vectorToString(shape, false, true) + " while actual shape is " +
                            w.getShapeAsString());
    } else if (w.size() > 0) {
      throw runtime_error("Node " + node.getTypeAndNameAsString() + " has non empty weight at " + to_string(k) +
                          " of shape " + w.getShapeAsString() +
                          " though the circuit has flags indicating no weights should exist this point " +
                          circuit->getFlagsAsString());
    }
  }
}

} // namespace ulvarix
