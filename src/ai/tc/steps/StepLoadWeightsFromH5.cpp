/*
 * Copies weights from a parsed HDF5 file into the circuit's nodes, choosing a loader by node type.
 * Each loader builds its dataset path from the node's name, rearranges what it reads into the
 * layout the node expects and stores it by weight index. The circuit is flagged as holding weights
 * only after the whole loop succeeds.
 */
#include "ai/tc/steps/StepLoadWeightsFromH5.h"

#include <stdexcept>
#include <utility>

#include "ai/H5Parser.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/Sliding2DNode.h"

using namespace std;

namespace ulvarix {

void StepLoadWeightsFromH5::apply(TensorCircuit& tc)
{
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    TcNode& node = tc.getNode(i);
    if (node.getWeightNames().empty())
      continue;
    switch (node.getType()) {
    case CONV_2D_NODE:
      loadWeightsForConvolution(node);
      break;
    case FULLY_CONNECTED_NODE:
      loadWeightsForFc(node);
      break;
    case NODE_BATCH_NORM:
      loadWeightsForBatchNorm(node);
      break;
    // A node that has weights but no loader stops the step, rather than being left without values.
    default:
      throw runtime_error("Loading weights from H5 for node of type " + node.getTypeAsString() + " is not supported");
    }
  }
  tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
}

void StepLoadWeightsFromH5::loadWeightsForConvolution(TcNode& node) const
{
  ConvolutionNode& conv = dynamic_cast<ConvolutionNode&>(node);
  string prefix = node.name + "/" + node.name;
  DoubleTensor filters;
  parser.parseFilters(prefix, filters);
  // Grouped filters have their last two dimensions swapped: {3, 3, 8, 1} becomes {3, 3, 1, 8}.
  if (conv.hasMultiGroups())
    filters.reorderDims({0, 1, 3, 2});
  node.setPlainWeight(0, filters);
  if (conv.hasBias) {
    DoubleTensor bias;
    parser.parseBias(prefix, bias);
    // Turns the column of biases into a row, one column per filter.
    bias.transpose(0, 1);
    node.setPlainWeight(1, bias);
    bias.assertShapeEquals({1, conv.numFilters});
  }
}

void StepLoadWeightsFromH5::loadWeightsForFc(TcNode& node) const
{
  FcNode& fc = dynamic_cast<FcNode&>(node);
  string prefix = node.name + "/" + node.name;
  DoubleTensor kernel;
  parser.parseFC(prefix, kernel);
  node.setPlainWeight(0, kernel);
  if (fc.hasBias) {
    DoubleTensor bias;
    parser.parseBias(prefix, bias);
    bias.assertShapeEquals({fc.units, 1});
    bias.reshape({fc.units}, false, true);
    node.setPlainWeight(1, bias);
  }
}

void StepLoadWeightsFromH5::loadWeightsForBatchNorm(TcNode& node) const
{
  string prefix = node.name + "/" + node.name;
  const vector<pair<string, string>> datasets = {
      {"means", "moving_mean"}, {"vars", "moving_variance"}, {"scales", "gamma"}, {"biases", "beta"}};
  // A node named bn reads its means from bn/bn/moving_mean:0. Weights are placed by name, so the
  // order of this table does not matter.
  for (const auto& [weightName, dataset] : datasets) {
    DoubleTensor t;
    parser.readData(prefix + "/" + dataset + ":0", t);
    t.reshape({t.size()}, false, true);
    node.setPlainWeight(node.getWeightIndexByName(weightName), t);
  }
}

} // namespace ulvarix
