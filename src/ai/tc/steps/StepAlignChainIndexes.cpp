/*
 * Finds the chain index at the output of each computed node by a trial run, then moves all indexes
 * down by one common offset. The constructor runs both phases in order, since the second reads the
 * metadata that the first leaves in the circuit's nodes. The trial uses its own context, built to
 * resemble the real one, so the caller's context is only read.
 */
#include "ai/tc/steps/StepAlignChainIndexes.h"

#include <iostream>
#include <stdexcept>

#include "ai/SimulatorUtils.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetContext.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "ai/tc/TensorCircuit.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"

using namespace std;

namespace ulvarix {

namespace {

// Where a simulation without automatic bootstrapping starts.
const int SIMULATION_CHAIN_INDEX = 100;

} // namespace

StepAlignChainIndexes::StepAlignChainIndexes(const HeContext& he, const NeuralNetContext& nnContext, TensorCircuit& tc,
                                             const string& mode, int baseChainIndex)
    : he(he), nnContext(nnContext), tc(tc), mode(mode), baseChainIndex(baseChainIndex)
{
  setupClean();
  alignChainIndexesToBase();
}

// The traits are copied before init, so that the context is initialized with them already in
// place.
shared_ptr<HeContext> StepAlignChainIndexes::initContext() const
{
  bool autoBs = he.getAutomaticBootstrapping();
  HeConfigRequirement req = SimulatorUtils::createConfigRequirement(he, baseChainIndex, autoBs, autoBs, -1);
  auto ctx = make_shared<EmptyContext>();
  ctx->imitateTraits(he.getTraits());
  ctx->init(req);
  return ctx;
}

shared_ptr<CTileTensor> StepAlignChainIndexes::initNeuralNetInput(const HeContext& ctx,
                                                                  const shared_ptr<HeLayer>& firstLayer) const
{
  const NeuralNet& nn = nnContext.getNeuralNet();
  TTShape shape = firstLayer->getInputShapeForEncoding(0);
  vector<int> sizes = shape.getOriginalSizes(false);
  optional<int> batchDim = nn.getMode().getInputsBatchDim();
  optional<int> fixedBatch = nn.getRequirementForFixedBatchSize();
  // Without a batch dimension in the input, there is no place for several samples, so the fixed
  // batch size must be 1. Otherwise the batch dimension takes the fixed size or, failing that,
  // fills one tile: a tile size of 16 gives 16 samples.
  if (!batchDim.has_value()) {
    always_assert_msg(fixedBatch.has_value(), "nn.getFixedBatchSizeRequirement().has_value()");
    always_assert_msg(*fixedBatch == 1, "*nn.getFixedBatchSizeRequirement() == 1");
  } else {
    shape.validateDimExists(*batchDim);
    sizes.at(*batchDim) = fixedBatch.has_value() ? *fixedBatch : shape.getDim(*batchDim).getTileSize();
  }
  // Automatic bootstrapping must start at the real base index, because the alignment then accepts
  // no offset.
  int ci = ctx.getAutomaticBootstrapping() ? nn.getBaseChainIndex() : SIMULATION_CHAIN_INDEX;
  auto res = make_shared<CTileTensor>(ctx);
  TTEncoder(ctx, NONE).encodeEncrypt(*res, shape, DoubleTensor(sizes), ci);
  return res;
}

void StepAlignChainIndexes::setupClean()
{
  if (NeuralNetConfig::verbosity > 2)
    cout << "Clean setup layers" << endl;
  shared_ptr<HeContext> ctx = initContext();
  vector<shared_ptr<HeLayer>> layers = NeuralNet::constructLayers(*ctx, nnContext, tc);
  vector<shared_ptr<CTileTensor>> outputs;
  for (int i = 0; i < tc.getNumNodes(); ++i)
    outputs.push_back(make_shared<CTileTensor>(*ctx));
  int inputNode = tc.getInputNodeIndex();
  // Topological order ensures that the outputs a node reads were computed before it runs.
  for (int e : tc.graph.getTopologicalOrder()) {
    TcNode& node = tc.getNode(e);
    layers[e]->init(node);
    layers[e]->initGraphInfo(e, tc.graph, layers);
    if (e == inputNode)
      continue;
    // The input node runs no forward pass. Its tensor is made here because the shape to encode
    // comes from the layer that reads it, which has just been initialized.
    if (e == tc.getLeadingFirstNodeIndex())
      outputs[inputNode] = initNeuralNetInput(*ctx, layers[e]);
    vector<shared_ptr<const CTileTensor>> inputs;
    for (int in : tc.graph.getInboundNodes(e))
      inputs.push_back(outputs[in]);
    layers[e]->forwardWrapper(inputs, *outputs[e]);
    node.outputMetadata.ttShape = outputs[e]->getShape();
    node.outputMetadata.chainIndex = outputs[e]->getChainIndex();
    node.outputMetadata.tensorDimensionMapping = layers[e]->getOutputLayout();
  }
}

void StepAlignChainIndexes::alignChainIndexesToBase()
{
  int inputChainIndex = tc.getNode(tc.getInputNodeIndex()).outputMetadata.chainIndex;
  int offset = inputChainIndex - baseChainIndex;
  always_assert(offset >= 0);
  if (tc.getHeContext().getAutomaticBootstrapping()) {
    always_assert(offset == 0);
    return;
  }
  int lastChainIndex = tc.getNode(tc.getLastNodeIndex()).outputMetadata.chainIndex;
  // The last node's index would turn negative after the shift. With input index 100 and base 12
  // the offset is 88: a last index of 91 becomes 3, while 85 throws, reporting 15 needed and 12
  // allowed.
  if (lastChainIndex < offset)
    throw runtime_error("Given NN expected to consume too much chain index: " +
                        to_string(inputChainIndex - lastChainIndex) + " needed, " + to_string(baseChainIndex) +
                        " allowed");
  // One offset for all nodes keeps the differences between them, and so the levels each
  // computation uses.
  for (int i = 0; i < tc.getNumNodes(); ++i)
    tc.getNode(i).outputMetadata.chainIndex -= offset;
}

} // namespace ulvarix
