/*
 * Implements the add, subtract and multiply nodes that combine one input with one stored weight
 * under broadcasting. The shared base saves the operand order, keeps the weight away from the
 * batch dimension and derives the output shape, while the derived nodes do the arithmetic. For
 * training, addition and multiplication hand the weight's gradient to updatePlainGradient and
 * return the input's.
 */
#include "ai/tc/nodes/UnaryOpNodes.h"

#include <iostream>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/DoubleTensorOperators.h"

using namespace std;

namespace ulvarix {

// The flag follows the base data and load reads it back in the same order, so the two must change
// together. The returned count adds one for it.
streamoff ElementwiseBroadcastingUnaryNode::save(ostream& out) const
{
  streamoff res = TcNode::save(out);
  BinIoUtils::writeBool(out, weightFirst);
  return res + 1;
}

streamoff ElementwiseBroadcastingUnaryNode::load(istream& in)
{
  streamoff res = TcNode::load(in);
  weightFirst = BinIoUtils::readBool(in);
  return res + 1;
}

// Multiplies the dimensions of the weight's shape, so the weight values are not needed: {1, 3, 4}
// gives 12, and an empty shape gives 1.
int ElementwiseBroadcastingUnaryNode::getNumParameters() const
{
  int res = 1;
  for (int s : plainWeightShapes.at(0))
    res *= s;
  return res;
}

void ElementwiseBroadcastingUnaryNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const vector<int>& w = plainWeightShapes.at(0);
  const NnDataShape& in = inputShapes.at(0);
  bool fixed = in.getModelSpecifiedFixedBatchSize();
  string prefix = "NN cannot perform element-wise binary operation with broadcasting on a tensor of shape " +
                  in.toString(VERBOSITY_REGULAR) + " and a weight of shape " + vectorToString(w) +
                  ", the batch dimension must not be manipulated. ";
  // With an open batch size and an input of order 3, weights of shape {3} or {1, 5, 3} pass these
  // checks, while {2, 5, 3} and {1, 1, 5, 3} throw.
  if (!fixed) {
    int order = in.getOrder();
    if (order < static_cast<int>(w.size()))
      throw runtime_error(prefix + "Since dimensions are added at the beginning of a shape with too few dimensions, "
                                   "and since the batch dimension must stay at location 0, the order of the weight's "
                                   "shape cannot be bigger than that of the input");
    if (order == static_cast<int>(w.size()) && w.at(0) != 1)
      throw runtime_error(prefix + "The given input and weight have shapes of the same order, but dimension 0 of the "
                                   "weight (the batch dimension) must be of size 1 in order to be duplicated against the "
                                   "batch dimension of the input");
  }
  vector<int> out =
      DoubleTensorOperators::calcMatBroadcastingOutputShape(in.getDimSizesWithNonDegenerateBatchSize(), w, false);
  // An open batch size is recorded as 0, so the size used for the broadcast does not end up in the
  // output shape.
  if (!fixed)
    out.at(0) = 0;
  outputShape = NnDataShape(out, in.getChannelsLast(), fixed);
}

void ElementwiseBroadcastingUnaryNode::printGradientUpdate(const DoubleTensor& gradient) const
{
  if (getVerbosity() > 3)
    cout << "   Gradient update" << endl << gradient << endl;
}

shared_ptr<TcNode> AddUnaryNode::cloneWithoutWeights() const { return make_shared<AddUnaryNode>(*this); }

DoubleTensor AddUnaryNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("AddUnaryNode::tcComputeForwardPlain");
  DoubleTensor out;
  DoubleTensorOperators::broadcastingAdd(inputs.at(0), plainWeights.at(0), out);
  return out;
}

vector<DoubleTensor> AddUnaryNode::tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                          const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("AddUnaryNode::tcComputeBackwardPlain");
  // The derivative of a sum is 1 for both operands, so each gets the output gradient itself,
  // reduced to its own shape because broadcasting may have repeated it.
  DoubleTensor gw = reducedTo(outputGradient, plainGradients.at(0).getShape());
  printGradientUpdate(gw);
  updatePlainGradient(0, gw);
  always_assert(inputs.size() == 1);
  return {reducedTo(outputGradient, inputs.at(0).getShape())};
}

shared_ptr<TcNode> SubUnaryNode::cloneWithoutWeights() const { return make_shared<SubUnaryNode>(*this); }

DoubleTensor SubUnaryNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("SubUnaryNode::tcComputeForwardPlain");
  DoubleTensor out;
  // Operand order changes the sign: input 5 and weight 2 give -3 when the weight comes first and 3
  // otherwise.
  if (weightFirst)
    DoubleTensorOperators::broadcastingSub(plainWeights.at(0), inputs.at(0), out);
  else
    DoubleTensorOperators::broadcastingSub(inputs.at(0), plainWeights.at(0), out);
  return out;
}

shared_ptr<TcNode> MulUnaryNode::cloneWithoutWeights() const { return make_shared<MulUnaryNode>(*this); }

DoubleTensor MulUnaryNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("MulUnaryNode::tcComputeForwardPlain");
  DoubleTensor out;
  DoubleTensorOperators::broadcastingMul(inputs.at(0), plainWeights.at(0), out);
  return out;
}

// Each operand's gradient is the output gradient times the other operand, reduced to its own
// shape. With input 2, weight 3 and output gradient 0.5, the input gets 1.5 and the weight gets 1.
vector<DoubleTensor> MulUnaryNode::tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                          const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("MulUnaryNode::tcComputeBackwardPlain");
  vector<DoubleTensor> res;
  DoubleTensor gx, gw;
  DoubleTensorOperators::broadcastingMul(plainWeights.at(0), outputGradient, gx);
  res.push_back(reducedTo(gx, inputs.at(0).getShape()));
  DoubleTensorOperators::broadcastingMul(inputs.at(0), outputGradient, gw);
  gw = reducedTo(gw, plainGradients.at(0).getShape());
  printGradientUpdate(gw);
  updatePlainGradient(0, gw);
  return res;
}

} // namespace ulvarix
