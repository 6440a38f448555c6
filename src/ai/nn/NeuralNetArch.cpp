/*
 * Decides from a circuit's node types, shapes and strides whether a convolution packing mode can
 * be used. The predicates only inspect the circuit and answer yes or no, while alignToMode turns a
 * no into an exception and afterwards adjusts the circuit. The stricter predicates work with a
 * list of permitted node types, so a type not listed rules the mode out.
 */
#include "ai/nn/NeuralNetArch.h"

#include <stdexcept>

#include "ai/nn/NeuralNetModes.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "hebase/utils/MathUtils.h"

using namespace std;

namespace ulvarix {

// An image is recognised purely by an order of 4 in the first input shape. An input node without
// shapes counts as no image.
bool NeuralNetArch::hasImageInput(const TensorCircuit& tc) const
{
  const TcNode& in = tc.getNode(tc.getInputNodeIndex());
  return !in.inputShapes.empty() && in.inputShapes[0].getOrder() == 4;
}

bool NeuralNetArch::hasSlidingNodes(const TensorCircuit& tc) const
{
  return tc.getNumNodes({CONV_2D_NODE, NODE_AVERAGE_POOLING}) > 0;
}

bool NeuralNetArch::isConvInterExtSizePlanModeApplicable(const TensorCircuit& tc) const
{
  return hasImageInput(tc) && hasSlidingNodes(tc);
}

// Needs an image input, at least one sliding node, power-of-two strides in both directions and
// permitted node types throughout. Strides 1, 2 and 4 pass, while a stride of 3 in either
// direction fails.
bool NeuralNetArch::isConvInternalStrideModeApplicable(const TensorCircuit& tc) const
{
  if (!hasImageInput(tc) || !hasSlidingNodes(tc))
    return false;
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    const TcNode& node = tc.getNode(i);
    if (node.getType() != CONV_2D_NODE && node.getType() != NODE_AVERAGE_POOLING)
      continue;
    const auto& s = dynamic_cast<const Sliding2DNode&>(node);
    if (!MathUtils::isPowerOf2(s.strideRows) || !MathUtils::isPowerOf2(s.strideCols))
      return false;
  }
  static const set<NodeType> allowed = {NODE_INPUT,      CONV_2D_NODE, NODE_AVERAGE_POOLING,  NODE_POLYNOMIAL,
                                        NODE_BATCH_NORM, NODE_FLATTEN, FULLY_CONNECTED_NODE,  NODE_CONCAT,
                                        NODE_RESHAPE,    NODE_ADD_BINARY, NODE_SUB_BINARY, NODE_MUL_BINARY};
  // The counts agree only if no node has a type outside the permitted set.
  if (tc.getNumNodes(allowed) != tc.getNumNodes())
    return false;
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    const TcNode& node = tc.getNode(i);
    NodeType t = node.getType();
    // Binary nodes must have two inputs of identical shape, which excludes broadcasting and any
    // other number of inputs.
    if ((t == NODE_ADD_BINARY || t == NODE_SUB_BINARY || t == NODE_MUL_BINARY) &&
        !(node.inputShapes.size() == 2 && node.inputShapes[0] == node.inputShapes[1]))
      return false;
  }
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    const TcNode& node = tc.getNode(i);
    // A reshape is tolerated only where it leaves the shape as it was.
    if (node.getType() == NODE_RESHAPE && !(node.inputShapes.at(0) == node.outputShape))
      return false;
  }
  return true;
}

bool NeuralNetArch::isConvInternalStrideFlatteningModeApplicable(const TensorCircuit& tc) const
{
  return isConvInternalStrideModeApplicable(tc);
}

// Accepts a narrow form: exactly one convolution and one flatten, with the convolution as the sole
// node fed by the input. The convolution must take one channel, use a single group and have no
// padding.
bool NeuralNetArch::isConvImageToColModeApplicable(const TensorCircuit& tc) const
{
  if (tc.getNumNodes(CONV_2D_NODE) != 1 || tc.getNumNodes(NODE_FLATTEN) != 1)
    return false;
  // A second consumer of the input would need the image itself, so a branch at the input is
  // refused.
  vector<int> fed = tc.getNodesFedByInput();
  if (fed.size() != 1 || tc.getNode(fed[0]).getType() != CONV_2D_NODE)
    return false;
  const auto& conv = dynamic_cast<const ConvolutionNode&>(tc.getNode(fed[0]));
  if (conv.inputShapes.at(0).getNumChannels() != 1 || conv.hasMultiGroups() || !conv.padding.allZero())
    return false;
  static const set<NodeType> allowed = {NODE_INPUT,   NODE_FLATTEN,    NODE_POLYNOMIAL,
                                        CONV_2D_NODE, NODE_BATCH_NORM, FULLY_CONNECTED_NODE};
  return tc.getNumNodes(allowed) == tc.getNumNodes();
}

// The applicability checks come before the flatten nodes are moved. A mode other than the four
// tested here passes straight to the alignment, with imageToCol false.
void NeuralNetArch::alignToMode(const string& mode, TensorCircuit& tc)
{
  tc.validateLegalSimpleCircuit();
  if (NeuralNetModes::isConvInterExtSizePlan(mode) && !isConvInterExtSizePlanModeApplicable(tc))
    throw runtime_error("NN convInterExtSizePlan mode is not applicable with respect to the NN architecture");
  if (NeuralNetModes::isConvInternalStride(mode) && !isConvInternalStrideModeApplicable(tc))
    throw runtime_error("NN convInternalStride mode is not applicable with respect to the NN architecture");
  if (NeuralNetModes::isConvInternalStrideFlattening(mode) && !isConvInternalStrideFlatteningModeApplicable(tc))
    throw runtime_error("NN convInternalStrideFlattening mode is not applicable with respect to the NN architecture");
  bool imageToCol = mode == NeuralNetModes::convImageToCol();
  if (imageToCol && !isConvImageToColModeApplicable(tc))
    throw runtime_error("NN convImageToCol mode is not applicable with respect to the NN architecture");
  tc.alignFlattenNodes(imageToCol);
  // Runs last so that it works on the circuit with its flatten nodes already in place.
  StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
}

} // namespace ulvarix
