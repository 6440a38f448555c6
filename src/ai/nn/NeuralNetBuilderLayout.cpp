/*
 * Settles two packing questions for a network: which external sizes the interleaved height and
 * width need, and which layers work interleaved or flatten their input. The size calculation
 * starts from the given tile layout, handles height and width separately, and yields no layout if
 * either has no answer. The flatten rules look at the mode, the neighbouring nodes and the input's
 * packing, and their results end up as flags on the circuit's nodes.
 */
#include <algorithm>
#include <cmath>
#include <map>

#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetBuilder.h"
#include "ai/nn/NeuralNetModes.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/ShapeNodes.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"

using namespace std;

namespace ulvarix {

namespace {

bool isSliding(const TcNode& node) { return node.getType() == CONV_2D_NODE || node.getType() == NODE_AVERAGE_POOLING; }

int axisSize(const NnDataShape& shape, bool isHeight) { return isHeight ? shape.getHeight() : shape.getWidth(); }

} // namespace

optional<TTShape> NeuralNetBuilder::getTileLayoutWithRequiredExternalSizes() const
{
  const string& mode = nn.getMode().name;
  // Without convolution or pooling there is no sliding window to pack for, and the image-to-column
  // mode uses the layout as given.
  if (tc.getNumNodes({CONV_2D_NODE, NODE_AVERAGE_POOLING}) == 0 || mode == NeuralNetModes::convImageToCol())
    return tileLayout;
  TTShape res = tileLayout;
  bool flattening = NeuralNetModes::isConvInternalStrideFlattening(mode);
  if (!flattening)
    res.setAllInterleaved();
  // These modes need interleaving but no particular external size, so none is set.
  if (!NeuralNetModes::isConvInterExtSizePlan(mode) && !NeuralNetModes::isConvInternalStride(mode))
    return res;
  always_assert(nn.getInputLayout().getOrigOrder() == 4);
  const NnDataShape& in = tc.getNode(nn.getInputLayerIndex()).inputShapes.at(0);
  int h = nn.getInputLayout().origToPackedDim(in.getHeightDim());
  int w = nn.getInputLayout().origToPackedDim(in.getWidthDim());
  // With internal-stride flattening only height and width become interleaved; the other modes
  // interleaved every dimension above. The external sizes follow below.
  if (flattening) {
    res.getDim(h).setInterleaved(true, 1);
    res.getDim(w).setInterleaved(true, 1);
  }
  optional<int> sizeH = calculateRequiredExternalSize(mode, tileLayout.getDim(h).getTileSize(), true);
  optional<int> sizeW = calculateRequiredExternalSize(mode, tileLayout.getDim(w).getTileSize(), false);
  if (!sizeH.has_value() || !sizeW.has_value())
    return nullopt;
  res.getDim(h).setInterleavedExternalSize(*sizeH);
  res.getDim(w).setInterleavedExternalSize(*sizeW);
  return res;
}

optional<int> NeuralNetBuilder::calculateRequiredExternalSize(const string& mode, int tileSize, bool isHeight) const
{
  if (NeuralNetModes::isConvInterExtSizePlan(mode))
    return calculateRequiredExternalSizePlan(tileSize, isHeight);
  int n = axisSize(tc.getNode(tc.getInputNodeIndex()).inputShapes.at(0), isHeight);
  // For example, 28 rows on tiles of size 4 need 7 tiles, which rounds up to 8.
  return static_cast<int>(MathUtils::roundUpToPowerOf2(MathUtils::integerDivisionCeil(n, tileSize)));
}

// Walks the circuit in topological order, carrying a plan from each layer to its consumers and
// adjusting it at every stride. It stops early once a sliding layer no longer constrains the size,
// and returns nullopt when two joined branches disagree.
optional<int> NeuralNetBuilder::calculateRequiredExternalSizePlan(int t, bool isHeight) const
{
  struct Plan
  {
    // ext is the external size planned so far, cur the part of it still in use after the strides
    // passed, and prod the product of those strides.
    int ext = 0, cur = 0, prod = 0;
    bool operator!=(const Plan& o) const { return ext != o.ext || cur != o.cur || prod != o.prod; }
  };
  map<int, Plan> plans;
  int first = 0;
  for (int i : tc.graph.getTopologicalOrder()) {
    // The input layer's plan is stored when the leading first layer is reached, since that layer's
    // padding can affect it.
    if (i == nn.getInputLayerIndex())
      continue;
    const TcNode& node = tc.getNode(i);
    Plan p;
    if (i == nn.getLeadingFirstLayerIndex()) {
      int size = axisSize(node.inputShapes.at(0), isHeight);
      if (isSliding(node)) {
        const Padding2d& pad = dynamic_cast<const Sliding2DNode&>(node).padding;
        int padding = isHeight ? max(pad.up, pad.down) : max(pad.left, pad.right);
        // Padding is counted only if the padded size still needs no more tiles than there are
        // unpadded elements. With size 28, padding 1 and t = 4, ceil(29 / 4) = 8 is at most 28, so
        // the size becomes 29 and e is 8.
        if (static_cast<int>(ceil(static_cast<double>(size + padding) / t)) <= size)
          size += padding;
      }
      int e = static_cast<int>(ceil(static_cast<double>(size) / t));
      p = {e, e, 1};
      plans[nn.getInputLayerIndex()] = p;
      first = e;
    } else {
      vector<int> inbound = tc.graph.getInboundNodes(i);
      // Topological order guarantees that the producers' plans are already in the map.
      p = plans.at(inbound.at(0));
      if (inbound.size() > 1) {
        always_assert(inbound.size() == 2);
        if (plans.at(inbound[1]) != p)
          return nullopt;
      }
    }
    if (isSliding(node)) {
      const auto& s = dynamic_cast<const Sliding2DNode&>(node);
      int originalSize = axisSize(node.inputShapes.at(0), isHeight);
      int out = axisSize(node.outputShape, isHeight);
      int stride = isHeight ? s.strideRows : s.strideCols;
      int currExternalSize = p.cur;
      always_assert(originalSize >= currExternalSize);
      // Once the external size covers the whole axis, or the output has shrunk to a single
      // element, later layers are not consulted.
      if (originalSize == p.cur || out < 2)
        return p.ext;
      p.prod *= stride;
      if (p.cur % stride == 0)
        p.cur = min(out, p.cur / stride);
      else {
        // An uneven stride enlarges the external size to a multiple of all strides so far. With
        // first = 7 and a first stride of 2, ext becomes 7 - 1 + 2 = 8 and cur at most 8 / 2 = 4;
        // a second stride of 2 then divides evenly and keeps ext at 8.
        p.ext = first - (first % p.prod) + p.prod;
        p.cur = min(out, p.ext / p.prod);
      }
    }
    plans[i] = p;
  }
  return plans.at(nn.getLastLayerIndex()).ext;
}

void NeuralNetBuilder::markInterleavedNodes(TensorCircuit& tc, const string& mode)
{
  if (mode == NeuralNetModes::convImageToCol())
    return;
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    TcNode& node = tc.getNode(i);
    if (node.getType() == CONV_2D_NODE)
      dynamic_cast<ConvolutionNode&>(node).interleaved = true;
    else if (node.getType() == NODE_FLATTEN && !shouldPerformOrigTensorFlatteningByFlatten(tc, mode, i))
      for (int neighbor : tc.graph.getOutboundNodes(i)) {
        // Holds because, outside the image-to-column mode, a Flatten node gets here only if all
        // its consumers are fully connected.
        always_assert(tc.getNode(neighbor).getType() == FULLY_CONNECTED_NODE);
        dynamic_cast<FcNode&>(tc.getNode(neighbor)).interleaved = true;
      }
  }
}

bool NeuralNetBuilder::shouldPerformOrigTensorFlatteningByFlatten(const TensorCircuit& tc, const string& mode,
                                                                  int node)
{
  const TcNode& n = tc.getNode(node);
  if (n.getType() != NODE_FLATTEN)
    return false;
  // In this mode a Flatten directly after a convolution does not flatten the original tensor;
  // after anything else it does.
  if (mode == NeuralNetModes::convImageToCol()) {
    vector<int> inbound = tc.graph.getInboundNodes(node);
    return inbound.empty() || tc.getNode(inbound[0]).getType() != CONV_2D_NODE;
  }
  if (n.inputShapes.at(0).getOrder() != 4)
    return true;
  vector<int> consumers = tc.graph.getOutboundNodes(node);
  if (consumers.empty())
    return true;
  for (int c : consumers)
    if (tc.getNode(c).getType() != FULLY_CONNECTED_NODE)
      return true;
  return false;
}

// True only if a four-dimensional input is packed in five dimensions with the first unmapped one
// at 0 or 3, and everything from this node to the last is a single chain whose outputs have fewer
// than three dimensions.
bool NeuralNetBuilder::shouldPerformTileFlatteningByFc(const TensorCircuit& tc, int node,
                                                       const TensorDimensionMapping& inputLayout)
{
  if (tc.getNode(node).getType() != FULLY_CONNECTED_NODE || inputLayout.getOrigOrder() != 4 ||
      inputLayout.getOrder() != 5)
    return false;
  int unmapped = inputLayout.getFirstUnmappedPackedDim();
  if (unmapped != 0 && unmapped != 3)
    return false;
  int cur = tc.getLastNodeIndex();
  int maxOrder = tc.getNode(cur).outputShape.getOrder();
  // Walks back from the last node through single producers; the order of this node's own output is
  // included in the maximum.
  while (cur != node) {
    vector<int> inbound = tc.graph.getInboundNodes(cur);
    if (inbound.size() > 1)
      return false;
    cur = inbound.at(0);
    maxOrder = max(maxOrder, tc.getNode(cur).outputShape.getOrder());
  }
  return maxOrder < 3;
}

bool NeuralNetBuilder::shouldPerformFlatten(const TensorCircuit& tc, const string& mode, int node,
                                            const TensorDimensionMapping& inputLayout)
{
  return shouldPerformOrigTensorFlatteningByFlatten(tc, mode, node) ||
         shouldPerformTileFlatteningByFc(tc, node, inputLayout);
}

void NeuralNetBuilder::fillNodePerformFlatten(int node) const
{
  TcNode& n = tc.getNode(node);
  if (n.getType() != NODE_FLATTEN && n.getType() != FULLY_CONNECTED_NODE)
    return;
  // The first producer's output metadata must already be filled in, so nodes have to be handled in
  // producer-first order.
  const TensorDimensionMapping& inputLayout =
      tc.getNode(tc.graph.getInboundNodes(node).at(0)).outputMetadata.tensorDimensionMapping;
  bool flag = shouldPerformFlatten(tc, nn.getMode().name, node, inputLayout);
  if (n.getType() == NODE_FLATTEN)
    dynamic_cast<FlattenNode&>(n).performFlatten = flag;
  else
    dynamic_cast<FcNode&>(n).performFlatten = flag;
}

} // namespace ulvarix
