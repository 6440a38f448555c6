/*
 * Turns the nodes of a tensor circuit into encrypted layers and offers whole-network operations
 * over them. The layer built for a node has the node's index, and that shared numbering lets
 * decryption write each layer back into the matching node of a copied circuit. Layer construction
 * is static and takes its context as an argument, so it also serves simulated contexts. The debug
 * setters store reference data and refuse to do so outside debug mode.
 */
#include "ai/nn/NeuralNet.h"

#include <stdexcept>

#include "ai/nn/NeuralNetPlain.h"
#include "ai/nn/layers/he/ActivationLayer.h"
#include "ai/nn/layers/he/AddBinaryLayer.h"
#include "ai/nn/layers/he/AddUnaryLayer.h"
#include "ai/nn/layers/he/BatchNormLayer.h"
#include "ai/nn/layers/he/ConcatLayer.h"
#include "ai/nn/layers/he/ConvolutionLayer.h"
#include "ai/nn/layers/he/ElementWiseBinaryLayers.h"
#include "ai/nn/layers/he/ElementWiseUnaryLayers.h"
#include "ai/nn/layers/he/FcLayer.h"
#include "ai/nn/layers/he/FlattenLayer.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "ai/nn/layers/he/InputLayer.h"
#include "ai/nn/layers/he/InterleavedConvolutionLayer.h"
#include "ai/nn/layers/he/InterleavedFcLayer.h"
#include "ai/nn/layers/he/InterleavedMeanPoolingLayer.h"
#include "ai/nn/layers/he/MatMulLayers.h"
#include "ai/nn/layers/he/PolyApproxLayer.h"
#include "ai/nn/layers/he/ReduceLayers.h"
#include "ai/nn/layers/he/ShapeLayers.h"
#include "ai/nn/layers/he/SliceTransposeLayers.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "hebase/utils/Saveable.h"

using namespace std;

namespace ulvarix {

namespace {

// Runs during static initialisation, which lets a saved network be recreated from its class name.
// The header has already been read from the stream when the lambda is called, so loading continues
// after it.
const bool registered = Saveable::internalRegisterSaveable(
    "NeuralNet", [](const HeContext& he, const SaveableHeader& header, istream& in) -> shared_ptr<Saveable> {
      auto res = make_shared<NeuralNet>(he);
      res->loadAfterLoadingHeader(in, header);
      return res;
    });

} // namespace

NeuralNet::NeuralNet() = default;

NeuralNet::NeuralNet(const HeContext& he) : HeModel(he) {}

NeuralNet::~NeuralNet() = default;

// Keeps position i of the result equal to node i. Callers look layers up by node index, so no node
// may be skipped or reordered here.
vector<shared_ptr<HeLayer>> NeuralNet::constructLayers(const HeContext& he, const NeuralNetContext& nnContext,
                                                       const TensorCircuit& tc)
{
  vector<shared_ptr<HeLayer>> res;
  res.reserve(tc.getNumNodes());
  for (int i = 0; i < tc.getNumNodes(); ++i)
    res.push_back(constructLayer(he, nnContext, tc.getNode(i), i));
  return res;
}

// Chooses the layer class from the node type. The layer receives the index and not the node
// itself, so the index must be the node's position in the circuit. A new node type needs a case
// here, otherwise building the network throws.
shared_ptr<HeLayer> NeuralNet::constructLayer(const HeContext& he, const NeuralNetContext& nnContext,
                                              const TcNode& node, int index)
{
  switch (node.getType()) {
  case NODE_INPUT:
    return make_shared<InputLayer>(he, nnContext, index);
  case NODE_ADD_BINARY:
    return make_shared<AddBinaryLayer>(he, nnContext, index);
  case NODE_ADD_UNARY:
    return make_shared<AddUnaryLayer>(he, nnContext, index);
  case NODE_SUB_BINARY:
    return make_shared<SubBinaryLayer>(he, nnContext, index);
  case NODE_SUB_UNARY:
    return make_shared<SubUnaryLayer>(he, nnContext, index);
  case NODE_MUL_BINARY:
    return make_shared<MulBinaryLayer>(he, nnContext, index);
  case NODE_MUL_UNARY:
    return make_shared<MulUnaryLayer>(he, nnContext, index);
  case NODE_CONCAT:
    return make_shared<ConcatLayer>(he, nnContext, index);
  case NODE_FLATTEN:
    return make_shared<FlattenLayer>(he, nnContext, index);
  case NODE_REDUCE_SUM:
    return make_shared<ReduceSumLayer>(he, nnContext, index);
  case NODE_REDUCE_MEAN:
    return make_shared<ReduceMeanLayer>(he, nnContext, index);
  case NODE_POLYNOMIAL:
    return make_shared<ActivationLayer>(he, nnContext, index);
  case NODE_BATCH_NORM:
    return make_shared<BatchNormLayer>(he, nnContext, index);
  case CONV_2D_NODE:
    // The node type alone does not settle the class: the interleaved flag on the node picks
    // between two implementations. The reference cast throws std::bad_cast if the node is not of
    // the class its type announces.
    if (dynamic_cast<const ConvolutionNode&>(node).interleaved)
      return make_shared<InterleavedConvolutionLayer>(he, nnContext, index);
    return make_shared<ConvolutionLayer>(he, nnContext, index);
  case FULLY_CONNECTED_NODE:
    if (dynamic_cast<const FcNode&>(node).interleaved)
      return make_shared<InterleavedFcLayer>(he, nnContext, index);
    return make_shared<FcLayer>(he, nnContext, index);
  case NODE_MATMUL_BINARY:
    return make_shared<MatMulBinaryLayer>(he, nnContext, index);
  case NODE_MATMUL_UNARY:
    return make_shared<MatMulUnaryLayer>(he, nnContext, index);
  case NODE_RESHAPE:
    return make_shared<ReshapeLayer>(he, nnContext, index);
  case NODE_TRANSPOSE:
    return make_shared<TransposeLayer>(he, nnContext, index);
  case NODE_SQUEEZE:
    return make_shared<SqueezeLayer>(he, nnContext, index);
  case NODE_UNSQUEEZE:
    return make_shared<UnsqueezeLayer>(he, nnContext, index);
  case NODE_POLY_APPROX:
    return make_shared<PolyApproxLayer>(he, nnContext, index);
  // Average pooling has one implementation here, so no flag is consulted.
  case NODE_AVERAGE_POOLING:
    return make_shared<InterleavedMeanPoolingLayer>(he, nnContext, index);
  case NODE_SLICE:
    return make_shared<SliceLayer>(he, nnContext, index);
  default:
    throw runtime_error("Unknown or unsupported layer type " + to_string(static_cast<int>(node.getType())));
  }
}

// Merges the per-layer counts by chain index: layers reporting {3: 2} and {3: 5, 4: 1} give {3: 7,
// 4: 1}. A chain index seen for the first time starts from zero through operator[].
map<int, int> NeuralNet::getUsedTiles() const
{
  validateInit();
  map<int, int> res;
  for (const auto& layer : layers)
    for (const auto& [chainIndex, count] : layer->getUsedTiles())
      res[chainIndex] += count;
  return res;
}

void NeuralNet::removeConfidentialInfo()
{
  for (const auto& layer : layers)
    layer->removeConfidentialInfo();
}

// Gives a newly constructed plain network that carries nothing over from this one; decryptDecode
// is the call that copies the circuit and the weights.
shared_ptr<PlainModel> NeuralNet::getPlainModel() const { return make_shared<NeuralNetPlain>(); }

// Copies configuration and circuit into a new plain network, then lets each layer decrypt into the
// node with its own index. The circuit must be copied first, because the layers write into its
// nodes.
shared_ptr<PlainModel> NeuralNet::decryptDecode() const
{
  // A network that is not initialised, or runs a recorded circuit, has no layers to decrypt.
  validateInit();
  auto plain = make_shared<NeuralNetPlain>();
  plain->getNeuralNetConfig() = neuralNetContext.getConfig();
  // A reference into the plain network, so the assignment and the decryption below fill it in
  // place.
  TensorCircuit& dst = plain->getTensorCircuit();
  dst = tensorCircuit;
  // The copy belongs to the plain network: it reads the plain network's configuration.
  dst.neuralNetConfig = &plain->getNeuralNetConfig();
  for (int i = 0; i < dst.getNumNodes() && i < static_cast<int>(layers.size()); ++i)
    layers[i]->decryptDecode(dst.getNode(i));
  // A trained network comes back ready to predict, like the other models' decrypted forms.
  PlainModelHyperParams predicting = hyperParams;
  // Only the local copy of the hyperparameters changes; this network keeps its own training
  // settings.
  predicting.trainable = false;
  predicting.fitHyperParams = FitHyperParams();
  plain->initFromDecrypted(predicting);
  return plain;
}

// Callable on a const network because the stored tensors are a mutable member. Each call replaces
// the earlier list as a whole.
void NeuralNet::setExpectedForwardLayersOutputs(const vector<DoubleTensor>& expected) const
{
  if (!hyperParams.debugMode)
    throw runtime_error(
        "NeuralNet::setExpectedForwardLayersOutputs - can set expected outputs to compare with only in debug mode.");
  expectedForwardLayersOutputs = expected;
}

// Shares ownership of the plain network, which therefore lives at least as long as this object
// holds it.
void NeuralNet::setPlainModelForDebug(shared_ptr<NeuralNetPlain> plain)
{
  if (!hyperParams.debugMode)
    throw runtime_error("NeuralNet::setPlainModelForDebug - can set plain model only in debug mode.");
  plainModelForDebug = move(plain);
}

// Verbosity belongs to the configuration class and not to this network's own configuration, so the
// answer is the same for all networks.
bool NeuralNet::isNeuralNetVerbose() const { return NeuralNetConfig::verbosity > 1; }

} // namespace ulvarix
