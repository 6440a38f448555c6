/*
 * Dry-runs a network on a simulated encryption context to learn the layout, chain index and scale
 * at every node. It first decides where per-feature scales can travel, then builds simulated
 * layers, settles the tile layout and runs the layers in topological order. Each layer reads the
 * simulated outputs of its predecessors and leaves its results in the output metadata of its
 * circuit node. Encrypted zeros stand for the input samples.
 */
#include "ai/nn/NeuralNetBuilder.h"

#include <exception>
#include <iostream>
#include <stdexcept>

#include "ai/SimulatorUtils.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "ai/tc/TensorCircuit.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"

using namespace std;

namespace ulvarix {

namespace {

// Rethrows the current exception once, naming the pass and the layer.
[[noreturn]] void rethrowLayerFailure(const string& pass, const HeLayer& layer)
{
  // Must be called from inside a catch block: the bare throw below ends the program when no
  // exception is active. Standard exceptions stay attached as nested ones, so the original type is
  // still reachable.
  string prefix = pass + layer.getTypeAndNameAsString() + " layer failed";
  try {
    throw;
  } catch (const exception& e) {
    throw_with_nested(runtime_error(prefix + ": " + e.what()));
  } catch (...) {
    throw runtime_error(prefix + ": unknown exception");
  }
}

} // namespace

NeuralNetBuilder::NeuralNetBuilder(const NeuralNet& nn, TensorCircuit& tc, const TTShape& tileLayout)
    : nn(nn), tileLayout(tileLayout), tc(tc)
{
  nn.validateInit();
}

// Returns false when no tile layout satisfies the external sizes, in which case no layer has been
// simulated. Scale propagation is decided for the whole circuit before any node sets up its scale
// handling.
bool NeuralNetBuilder::deduceInfo()
{
  calcPerFeatureScalesPropagations();
  for (int i = 0; i < tc.getNumNodes(); ++i)
    tc.getNode(i).initScaleHandlingMembers();

  const HeContext& real = nn.getHeContext();
  bool autoBs = real.getAutomaticBootstrapping();
  HeConfigRequirement req = SimulatorUtils::createConfigRequirement(real, nn.getBaseChainIndex(), autoBs, autoBs, -1);
  inputChainIndex = autoBs ? nn.getBaseChainIndex() : 100;
  // The simulated context takes its traits and its abort behaviour from the real one, and the
  // circuit is switched to it before the layers are built.
  simulationContext.imitateTraits(real.getTraits());
  simulationContext.init(req);
  simulationContext.followAbortBehaviour(real);
  tc.setHeContext(simulationContext);

  simulatedLayers = NeuralNet::constructLayers(simulationContext, nn.getNeuralNetContext(), tc);
  optional<TTShape> layout = getTileLayoutWithRequiredExternalSizes();
  if (!layout.has_value())
    return false;
  tileLayout = *layout;
  simulatedOutputs.clear();
  // One tensor per node is created up front, because the simulation addresses outputs by node
  // index.
  for (int i = 0; i < tc.getNumNodes(); ++i)
    simulatedOutputs.push_back(make_shared<CTileTensor>(simulationContext));
  // Topological order ensures that a node's inputs are computed before the node runs.
  for (int node : tc.graph.getTopologicalOrder())
    runLayerSimulation(node);
  return true;
}

// Prefers moving scales towards the consumers and tries the producers only if that fails. When
// neither works, the layer multiplies explicitly, at the cost of a chain index.
void NeuralNetBuilder::calcPerFeatureScalesPropagations()
{
  for (int i : tc.graph.getTopologicalOrder()) {
    TcNode& node = tc.getNode(i);
    if (!node.initiatesPerFeatureScales())
      node.perFeatureScalesPropagation = NO_PROPAGATION;
    else if (isPerFeatureScalesPropagationPossible(i, true))
      node.perFeatureScalesPropagation = FORWARD_PROPAGATION;
    else if (isPerFeatureScalesPropagationPossible(i, false))
      node.perFeatureScalesPropagation = BACKWARD_PROPAGATION;
    else {
      node.perFeatureScalesPropagation = NO_PROPAGATION;
      if (nn.isVerbose())
        cout << "NOTE: a layer that requires per-feature scales exists in a location that does not allow scales "
                "propagation. This will result in explicit multiplication that consumes chain index."
             << endl;
    }
  }
}

// Walks in one direction until every path ends in a node that absorbs the scales. A neighbour that
// merely passes them on is followed recursively, so one path that runs out of nodes makes the
// whole answer false.
bool NeuralNetBuilder::isPerFeatureScalesPropagationPossible(int node, bool towardsConsumers) const
{
  vector<int> neighbours = towardsConsumers ? tc.graph.getOutboundNodes(node) : tc.graph.getInboundNodes(node);
  // Going backwards, a node with several inputs is refused outright; going forwards, several
  // consumers are fine if all of them succeed.
  if (neighbours.empty() || (!towardsConsumers && neighbours.size() > 1))
    return false;
  for (int n : neighbours) {
    const TcNode& nb = tc.getNode(n);
    if (nb.absorbsPerFeatureScales())
      continue;
    if (!nb.propagatesPerFeatureScales() || !isPerFeatureScalesPropagationPossible(n, towardsConsumers))
      return false;
  }
  return true;
}

void NeuralNetBuilder::runLayerSimulation(int node)
{
  vector<int> inbound = tc.graph.getInboundNodes(node);
  TcNode& tcNode = tc.getNode(node);
  // The input node runs no layer. It only receives starting metadata, and its tensor is filled
  // later by initNnInput.
  if (node == nn.getInputLayerIndex()) {
    always_assert(inbound.empty());
    tcNode.outputMetadata.ttShape = tileLayout;
    tcNode.outputMetadata.chainIndex = inputChainIndex;
    tcNode.outputMetadata.tensorDimensionMapping = nn.getInputLayout();
    tcNode.outputMetadata.scale = 1.0;
    fillNodePerformFlatten(node);
    return;
  }
  always_assert(!inbound.empty());
  fillNodePerformFlatten(node);
  const shared_ptr<HeLayer>& layer = simulatedLayers.at(node);
  try {
    layer->init(tcNode);
    layer->initGraphInfo(node, tc.graph, simulatedLayers);
  } catch (...) {
    rethrowLayerFailure("Neural network initialization of ", *layer);
  }
  // The input can be encoded only now, since its shape comes from this layer after initialisation.
  // It must also happen before the inputs are gathered below.
  if (node == nn.getLeadingFirstLayerIndex())
    initNnInput(layer);
  vector<shared_ptr<const CTileTensor>> inputs;
  for (int in : inbound)
    inputs.push_back(simulatedOutputs.at(in));
  try {
    layer->forwardWrapper(inputs, *simulatedOutputs.at(node));
  } catch (...) {
    rethrowLayerFailure("Neural network forward pass of ", *layer);
  }
  const CTileTensor& out = *simulatedOutputs.at(node);
  tcNode.outputMetadata.ttShape = out.getShape();
  tcNode.outputMetadata.chainIndex = out.getChainIndex();
  tcNode.outputMetadata.tensorDimensionMapping = layer->getOutputLayout();
  tcNode.outputMetadata.scale = layer->getTcNode().outputMetadata.scale;
  // An abort in the simulation is passed on to the real context before the exception leaves.
  if (simulationContext.wasAbortFlagRaised()) {
    nn.getHeContext().raiseAbortFlag();
    throw HeModelAbort();
  }
}

void NeuralNetBuilder::initNnInput(const shared_ptr<HeLayer>& firstLayer)
{
  TTShape shape = firstLayer->getInputShapeForEncoding(0);
  vector<int> sizes = shape.getOriginalSizes(false);
  optional<int> batchDim = nn.getMode().getInputsBatchDim();
  optional<int> fixedBatch = nn.getRequirementForFixedBatchSize();
  if (!batchDim.has_value()) {
    always_assert_msg(fixedBatch.has_value(), "nn.getFixedBatchSizeRequirement().has_value()");
    always_assert_msg(*fixedBatch == 1, "*nn.getFixedBatchSizeRequirement() == 1");
  } else {
    // With no fixed batch size, the batch fills one tile: a tile size of 16 along that dimension
    // gives 16 samples.
    sizes.at(*batchDim) = fixedBatch.has_value() ? *fixedBatch : shape.getDim(*batchDim).getTileSize();
  }
  DoubleTensor zeros(sizes);
  CTileTensor input(simulationContext);
  TTEncoder(simulationContext, NONE).encodeEncrypt(input, shape, zeros, inputChainIndex);
  int in = nn.getInputLayerIndex();
  *simulatedOutputs.at(in) = input;
  // Replaces the provisional tile layout stored for the input node with the shape actually
  // encoded.
  tc.getNode(in).outputMetadata.ttShape = input.getShape();
}

} // namespace ulvarix
