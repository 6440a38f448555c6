#include <iostream>
#include <stdexcept>

#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"

using namespace std;

namespace ulvarix {

vector<shared_ptr<const CTileTensor>> NeuralNet::predictImpl(const vector<shared_ptr<const CTileTensor>>& inputs) const
{
  always_assert(inputs.size() == 1);
  const HeContext& he = getHeContext();
  const Graph& graph = tensorCircuit.graph;
  int n = tensorCircuit.getNumNodes();

  vector<shared_ptr<CTileTensor>> outputs(n);
  vector<int> numConsumers(n);
  for (int i = 0; i < n; ++i) {
    outputs[i] = make_shared<CTileTensor>(he);
    numConsumers[i] = static_cast<int>(graph.getOutboundNodes(i).size());
  }
  outputs[inputLayerIndex] = make_shared<CTileTensor>(*inputs[0]);
  outputs[inputLayerIndex]->setChainIndex(getBaseChainIndex());

  for (int g : graph.getTopologicalOrder()) {
    if (g != inputLayerIndex) {
      vector<int> inboundNodes = graph.getInboundNodes(g);
      always_assert(inboundNodes.size() > 0);
      vector<shared_ptr<const CTileTensor>> layerInputs;
      for (int in : inboundNodes)
        layerInputs.push_back(outputs[in]);
      const HeLayer& layer = *layers.at(g);
      string prefix =
          "Neural network forward pass of " + to_string(g) + " " + layer.getTypeAndNameAsString() + " layer failed";
      try {
        layer.forwardWrapper(layerInputs, *outputs[g]);
      } catch (const exception& e) {
        throw runtime_error(prefix + ": " + e.what());
      } catch (...) {
        throw runtime_error(prefix + ": unknown exception");
      }
      if (!expectedForwardLayersOutputs.empty())
        TensorCircuitUtils::compareWithExpected(
            *outputs[g], layer.getOutputLayout(), tensorCircuit.getNode(g).outputMetadata.scale,
            expectedForwardLayersOutputs.at(g), compareTolerance, NeuralNetConfig::verbosity > 1,
            "accumulated error between FHE and plain forward pass up to " + layer.getTypeAndNameAsString() +
                " layer output");
      if (plainModelForDebug) {
        if (isVerbose())
          cout << "running plain layer on (decrypted) FHE input." << endl;
        DoubleTensor plainRes = forwardWithPlainLayer(layerInputs, inboundNodes, g);
        TensorCircuitUtils::compareWithExpected(*outputs[g], layer.getOutputLayout(),
                                                tensorCircuit.getNode(g).outputMetadata.scale, plainRes,
                                                compareTolerance, NeuralNetConfig::verbosity > 1,
                                                "error of running HeLayer compared to running PlainLayer on the same input");
      }
    }
    clearRedundantCache(outputs, numConsumers, g);
  }
  return {outputs[lastLayerIndex]};
}

void NeuralNet::clearRedundantCache(vector<shared_ptr<CTileTensor>>& outputs, vector<int>& numConsumers, int node) const
{
  for (int inNode : tensorCircuit.graph.getInboundNodes(node)) {
    always_assert(numConsumers[inNode] > 0);
    if (--numConsumers[inNode] == 0)
      outputs[inNode].reset();
  }
}

DoubleTensor NeuralNet::forwardWithPlainLayer(const vector<shared_ptr<const CTileTensor>>& inputs,
                                              const vector<int>& inputNodeIndices, int node) const
{
  always_assert(plainModelForDebug != nullptr);
  always_assert(inputs.size() == inputNodeIndices.size());
  for (const auto& in : inputs)
    if (in->getShape().getComplexPackedDim() != -1)
      in->getShape().reportError("forwardWithPlainLayer() failed: Can not run plain layer on a complex packed input",
                                 -1);
  vector<DoubleTensor> plainInputs;
  for (size_t i = 0; i < inputs.size(); ++i) {
    int src = inputNodeIndices[i];
    plainInputs.push_back(TensorCircuitUtils::extractLogicalTensor(*inputs[i], layers.at(src)->getOutputLayout(),
                                                                   tensorCircuit.getNode(src).outputMetadata.scale));
  }
  return plainModelForDebug->getTensorCircuit().getNode(node).tcComputeForwardPlainWrapper(plainInputs);
}

void NeuralNet::internalPrintScales() const
{
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i) {
    const TcNode& node = tensorCircuit.getNode(i);
    cout << "Layer scales " << i << " in=" << vectorToString<double>(node.inputScaleFactors)
         << " out=" << node.outputMetadata.scale << " " << TcNode::convertTypeToString(node.getType()) << " "
         << node.name << endl;
  }
}

} // namespace ulvarix
