/*
 * Computes a dense layer in the clear: the input times a weight matrix, plus an optional bias.
 * Initialisation drops the bias slot when there is none, derives the weight shapes from the
 * upstream node and sets the output shape. The forward pass reads those weights, and the backward
 * pass passes their gradients to updatePlainGradient and returns the gradient for the input.
 */
#include "ai/tc/nodes/FcNode.h"

#include <istream>
#include <ostream>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/DoubleTensorOperators.h"

using namespace std;

namespace ulvarix {

streamoff FcNode::save(ostream& out) const
{
  streamoff res = TcNode::save(out);
  BinIoUtils::writeDimInt(out, units);
  BinIoUtils::writeBool(out, hasBias);
  BinIoUtils::writeBool(out, performFlatten);
  BinIoUtils::writeBool(out, interleaved);
  // Three bytes for the booleans and four for units; a new field must change this count here and
  // in load.
  return res + 7;
}

streamoff FcNode::load(istream& in)
{
  streamoff res = TcNode::load(in);
  units = BinIoUtils::readDimInt(in);
  hasBias = BinIoUtils::readBool(in);
  performFlatten = BinIoUtils::readBool(in);
  interleaved = BinIoUtils::readBool(in);
  return res + 7;
}

shared_ptr<TcNode> FcNode::cloneWithoutWeights() const { return make_shared<FcNode>(*this); }

// Reads the upstream node's output shape, which must therefore be settled before this node is
// initialised.
int FcNode::getInputSize() const { return inputNodes.at(0)->outputShape.getHeight(); }

int FcNode::getNumParameters() const
{
  int inputSize = inputShapes.at(0).getHeight();
  int outputSize = outputShape.getHeight();
  // With 784 inputs and 10 units this gives 7840 weights plus 10 biases, 7850 in total.
  return inputSize * outputSize + (hasBias ? outputSize : 0);
}

void FcNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  // The constructor names two weights, so without a bias the three parallel lists are cut to one
  // entry and stay equal in length.
  if (!hasBias) {
    plainWeights.resize(1);
    plainWeightShapes.resize(1);
    weightNames.resize(1);
  }
  plainWeightShapes.at(0) = {getInputSize(), units};
  if (hasBias)
    plainWeightShapes.at(1) = {units};
  const NnDataShape& in = inputShapes.at(0);
  if (in.getOrder() != 2)
    throw runtime_error("Fully-connected layer must have a 2D input, received the following input: " +
                        in.toString(VERBOSITY_REGULAR));
  // Copying the input shape keeps its batch settings; the height alone changes, from input size to
  // units.
  outputShape = in;
  outputShape.setHeight(units);
}

DoubleTensor FcNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("FcNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingMatMul(inputs.at(0), plainWeights.at(0), res);
  if (hasBias) {
    DoubleTensor withBias;
    DoubleTensorOperators::broadcastingAdd(res, plainWeights.at(1), withBias);
    return withBias;
  }
  return res;
}

vector<DoubleTensor> FcNode::tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                    const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("FcNode::tcComputeBackwardPlain");
  // The weight gradient is X^T G: [inputSize, batch] times [batch, units] gives the weight's own
  // shape.
  DoubleTensor xt = inputs.at(0);
  xt.transpose(0, 1);
  xt.matrixMultiply(outputGradient);
  updatePlainGradient(0, xt);
  if (hasBias) {
    DoubleTensor biasGrad = outputGradient;
    // The same bias is added to each row of the batch, so its gradient is the sum over dimension
    // 0, leaving [units].
    DoubleTensorOperators::reduceSum(biasGrad, 0, false);
    updatePlainGradient(1, biasGrad);
  }
  DoubleTensor wt = plainWeights.at(0);
  wt.transpose(0, 1);
  // Multiplying from the left yields G W^T, [batch, units] times [units, inputSize], which is the
  // input's shape.
  wt.matrixMultiplyLeft(outputGradient);
  return vector<DoubleTensor>(inputs.size(), wt);
}

void FcNode::stepRunHe(const vector<shared_ptr<const CTileTensor>>&, CTileTensor&) const
{
  throw runtime_error("FcNode::stepRunHe not implemented");
}

void FcNode::updatePerFeatureScaleFactors(const vector<double>& scales, bool isInput)
{
  // absorbsPerFeatureScales returns the interleaved flag, so a caller that asks it first knows
  // whether input scales are accepted here.
  if (!isInput)
    throw invalid_argument("per-feature scales supported only for input");
  if (!interleaved)
    throw invalid_argument("per-feature scales supported only for interleaved");
  inputPerFeatureScaleFactors = scales;
}

int FcNode::getMinApplicableTileOrder() const
{
  always_assert(inputShapes.at(0).getOrder() == 2);
  return interleaved ? 5 : 3;
}

} // namespace ulvarix
