/*
 * Implements the nodes that combine two inputs: broadcasting addition, subtraction and
 * multiplication, and concatenation. The shared base tracks the scale factor of each input and
 * derives that of the output, multiplying the two for products and choosing one of them otherwise.
 * Each operation adds a plain forward pass and a backward pass that returns one gradient per
 * input, in the shape of that input. Shapes have to be validated before scales are handled, as the
 * choice between inputs may depend on their sizes.
 */
#include "ai/tc/nodes/BinaryOpNodes.h"

#include <cmath>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "ai/ModelMode.h"
#include "ai/tc/TensorCircuit.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/DoubleTensorOperators.h"

using namespace std;

namespace ulvarix {

streamoff BinaryOpNode::save(ostream& out) const
{
  streamoff res = TcNode::save(out);
  BinIoUtils::writeDouble(out, otherScaleRatio);
  return res + 8;
}

streamoff BinaryOpNode::load(istream& in)
{
  streamoff res = TcNode::load(in);
  otherScaleRatio = BinIoUtils::readDouble(in);
  return res + 8;
}

// Picks the input whose scale is to be adapted to that of its partner. Outside transformer mode it
// is the one with fewer elements, and input 1 on a tie; transformer mode takes input 1 whatever
// the sizes.
int BinaryOpNode::getIndexOfOther() const
{
  if (getConfig().mode == ModelMode::TRANSFORMER_MODE)
    return 1;
  return inputShapes.at(0).getNumElements() >= inputShapes.at(1).getNumElements() ? 1 : 0;
}

void BinaryOpNode::handleInputScaleFactors()
{
  double s0 = inputScaleFactors.at(0);
  double s1 = inputScaleFactors.at(1);
  if (isMultiplicativeBinaryOp()) {
    outputMetadata.scale = s0 * s1;
    return;
  }
  int o = getIndexOfOther();
  // The other input needs this ratio to reach the scale of the main one, which the output then
  // keeps. With scales 8 and 2 and input 1 as the other, the ratio is 4 and the output scale 8.
  otherScaleRatio = inputScaleFactors.at(1 - o) / inputScaleFactors.at(o);
  outputMetadata.scale = inputScaleFactors.at(1 - o);
}

void BinaryOpNode::setInputScaleFactor(double scale, int index)
{
  inputScaleFactors.at(index) = scale;
  handleInputScaleFactors();
}

// Reaches the wanted output scale by multiplying both inputs by the same factor, which leaves
// their ratio unchanged. The current output scale must have been computed already, since the
// factor is derived from it.
void BinaryOpNode::setOutputScaleFactor(double requiredOutputScaleFactor)
{
  double f = requiredOutputScaleFactor / outputMetadata.scale;
  // A product picks up the factor once from each input, hence the root. With input scales 2 and 3
  // and a required 24, f is sqrt(24 / 6) = 2, giving 4 * 6 = 24.
  if (isMultiplicativeBinaryOp())
    f = sqrt(f);
  inputScaleFactors.at(0) *= f;
  inputScaleFactors.at(1) *= f;
  handleInputScaleFactors();
  always_assert(MathUtils::isEqual(requiredOutputScaleFactor, outputMetadata.scale, 1e-10));
}

void ElementwiseBroadcastingBinaryNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  always_assert(inputShapes.size() == 2);
  const NnDataShape& a = inputShapes[0];
  const NnDataShape& b = inputShapes[1];
  // Only the first input decides whether the batch size counts as fixed. If it does, differing
  // orders are left to the broadcasting rules; otherwise added leading dimensions would displace
  // the batch from position 0.
  bool fixed = a.getModelSpecifiedFixedBatchSize();
  if (!fixed && a.getOrder() != b.getOrder())
    throw runtime_error("NN cannot perform element-wise binary operation with broadcasting on two tensors of shapes " +
                        a.toString(VERBOSITY_REGULAR) + " and " + b.toString(VERBOSITY_REGULAR) +
                        ", the batch dimension must not be manipulated. Since dimensions are added at the beginning of "
                        "a shape with too few dimensions, and since the batch dimension must stay at location 0, the "
                        "order of input shapes must be the same");
  vector<int> out = DoubleTensorOperators::calcMatBroadcastingOutputShape(
      a.getDimSizesWithNonDegenerateBatchSize(), b.getDimSizesWithNonDegenerateBatchSize(), false);
  // Broadcasting was worked out with a non-degenerate batch size, which must not leak into the
  // result when the model leaves it open, so the batch entry goes back to 0.
  if (!fixed)
    out.at(0) = 0;
  outputShape = NnDataShape(out, a.getChannelsLast(), fixed);
}

shared_ptr<TcNode> AddBinaryNode::cloneWithoutWeights() const { return make_shared<AddBinaryNode>(*this); }

DoubleTensor AddBinaryNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("AddBinaryNode::tcComputeForwardPlain");
  DoubleTensor out;
  DoubleTensorOperators::broadcastingAdd(inputs.at(0), inputs.at(1), out);
  return out;
}

vector<DoubleTensor> AddBinaryNode::tcComputeBackwardPlain(const DoubleTensor& gradient,
                                                           const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("AddBinaryNode::tcComputeBackwardPlain");
  // The gradient has the broadcast output shape, so it is brought back to the shape of each input,
  // which may be smaller.
  return {reducedTo(gradient, inputs.at(0).getShape()), reducedTo(gradient, inputs.at(1).getShape())};
}

shared_ptr<TcNode> SubBinaryNode::cloneWithoutWeights() const { return make_shared<SubBinaryNode>(*this); }

DoubleTensor SubBinaryNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("SubBinaryNode::tcComputeForwardPlain");
  DoubleTensor out;
  DoubleTensorOperators::broadcastingSub(inputs.at(0), inputs.at(1), out);
  return out;
}

vector<DoubleTensor> SubBinaryNode::tcComputeBackwardPlain(const DoubleTensor& gradient,
                                                           const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("SubBinaryNode::tcComputeBackwardPlain");
  DoubleTensor second = reducedTo(gradient, inputs.at(1).getShape());
  // The second input is subtracted, so its gradient has the opposite sign.
  second.multiplyScalar(-1);
  return {reducedTo(gradient, inputs.at(0).getShape()), second};
}

shared_ptr<TcNode> MulBinaryNode::cloneWithoutWeights() const { return make_shared<MulBinaryNode>(*this); }

DoubleTensor MulBinaryNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("MulBinaryNode::tcComputeForwardPlain");
  DoubleTensor out;
  DoubleTensorOperators::broadcastingMul(inputs.at(0), inputs.at(1), out);
  return out;
}

vector<DoubleTensor> MulBinaryNode::tcComputeBackwardPlain(const DoubleTensor& gradient,
                                                           const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("MulBinaryNode::tcComputeBackwardPlain");
  // Product rule: each input's gradient is the incoming one times the other input. For inputs 3
  // and 5 and a gradient of 2, the results are 10 and 6. Reduction to the input shapes follows the
  // multiplication, which needs the full broadcast shape.
  DoubleTensor g0, g1;
  DoubleTensorOperators::broadcastingMul(inputs.at(1), gradient, g0);
  DoubleTensorOperators::broadcastingMul(inputs.at(0), gradient, g1);
  return {reducedTo(g0, inputs.at(0).getShape()), reducedTo(g1, inputs.at(1).getShape())};
}

streamoff ConcatNode::save(ostream& out) const
{
  streamoff res = BinaryOpNode::save(out);
  BinIoUtils::writeDimInt(out, axis);
  return res + 4;
}

streamoff ConcatNode::load(istream& in)
{
  streamoff res = BinaryOpNode::load(in);
  axis = BinIoUtils::readDimInt(in);
  return res + 4;
}

shared_ptr<TcNode> ConcatNode::cloneWithoutWeights() const { return make_shared<ConcatNode>(*this); }

void ConcatNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  // The validated axis is stored back, as the comparison below and both passes use it directly as
  // an index.
  axis = validateAxis(axis);
  const NnDataShape& a = inputShapes.at(0);
  const NnDataShape& b = inputShapes.at(1);
  bool same = a.getOrder() == b.getOrder();
  // Testing same first ends the loop at the first mismatch and skips it altogether when the orders
  // differ, so b is not asked for a dimension it lacks.
  for (int i = 0; same && i < a.getOrder(); ++i)
    same = i == axis || a.getDimSize(i) == b.getDimSize(i);
  if (!same)
    throw runtime_error("The two inputs of Concat layer must be of the same shape along the non-concatenated axis, "
                        "received inputs " +
                        a.toString(VERBOSITY_REGULAR) + " and " + b.toString(VERBOSITY_REGULAR) + " with axis " +
                        to_string(axis));
  outputShape = a;
  outputShape.setDimSize(axis, a.getDimSize(axis) + b.getDimSize(axis));
}

DoubleTensor ConcatNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("ConcatNode::tcComputeForwardPlain");
  // The result starts as a copy of the first input, so the second is put into it along the axis.
  DoubleTensor out = inputs.at(0);
  out.putSlice(axis, -1, inputs.at(1));
  return out;
}

vector<DoubleTensor> ConcatNode::tcComputeBackwardPlain(const DoubleTensor& gradient,
                                                        const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("ConcatNode::tcComputeBackwardPlain");
  vector<DoubleTensor> res;
  // Cuts the gradient back into the pieces that were joined, in input order. For sizes 3 and 5
  // along the axis, the first piece starts at 0 and the second at 3. The assertion confirms that
  // each piece matches its input in the remaining dimensions too.
  int offset = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    int size = inputs[i].getDimSize(axis);
    res.push_back(gradient.getSlice(axis, offset, size));
    offset += size;
    always_assert(res.at(i).getShape() == inputs.at(i).getShape());
  }
  return res;
}

} // namespace ulvarix
