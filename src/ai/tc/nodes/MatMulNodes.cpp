/*
 * Computes matrix products over the last two dimensions, either of two graph inputs or of one
 * input and a stored weight, with the leading dimensions broadcast. Initialisation refuses shapes
 * that would draw a batch dimension of unknown size into the product or the broadcasting, then
 * derives the output shape. The forward pass is a single product. The backward pass multiplies the
 * output gradient by the other factor transposed and reduces the result to the shape of the factor
 * it belongs to; weight gradients go to updatePlainGradient and input gradients are returned.
 */
#include "ai/tc/nodes/MatMulNodes.h"

#include <iostream>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "ai/nn/BinaryBroadcastingUtils.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/DoubleTensorOperators.h"

using namespace std;

namespace ulvarix {

namespace {

const string BATCH_NOTE = " with broadcasting. The batch dimension must not be manipulated. ";

// Takes its tensor by value, so the swap happens on a copy and the caller's input or weight stays
// as it was. Needs at least two dimensions; [8, 3, 4] becomes [8, 4, 3].
DoubleTensor transposed(DoubleTensor t)
{
  t.transpose(t.order() - 1, t.order() - 2);
  return t;
}

DoubleTensor product(const DoubleTensor& a, const DoubleTensor& b)
{
  DoubleTensor out;
  DoubleTensorOperators::broadcastingMatMul(a, b, out);
  return out;
}

} // namespace

shared_ptr<TcNode> MatMulBinaryNode::cloneWithoutWeights() const { return make_shared<MatMulBinaryNode>(*this); }

void MatMulBinaryNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in0 = inputShapes.at(0);
  const NnDataShape& in1 = inputShapes.at(1);
  // With a fixed batch size dimension 0 is an ordinary known size, so the checks below apply to
  // the free case alone.
  bool fixed = in0.getModelSpecifiedFixedBatchSize();
  if (!fixed) {
    string prefix = "NN cannot matrix-multiplay two tensors of shapes " + in0.toString(VERBOSITY_REGULAR) + " and " +
                    in1.toString(VERBOSITY_REGULAR) + BATCH_NOTE;
    // Shapes [b, 3, 4] and [b, 2, 4, 5] show the problem: the first would be padded to [1, b, 3,
    // 4], and its batch would meet the 2.
    if (in0.getOrder() != in1.getOrder())
      throw runtime_error(prefix + "Since dimensions are added at the beginning of a shape with too few dimensions, "
                                   "and since the batch dimension must stay at location 0, the order of input shapes "
                                   "must be the same");
    if (in0.getOrder() < 3)
      throw runtime_error(prefix + "Therefore, both tensors must be at least 3D to avoid involving the batch "
                                   "dimension in the matrix multiplication that's performed on the last two "
                                   "dimensions of each tensor");
  }
  // Leading dimensions broadcast and the inner pair must match: [b, 2, 3, 4] times [b, 1, 4, 5]
  // gives [b, 2, 3, 5].
  vector<int> out = DoubleTensorOperators::calcMatBroadcastingOutputShape(
      in0.getDimSizesWithNonDegenerateBatchSize(), in1.getDimSizesWithNonDegenerateBatchSize(), true);
  // A size of 0 marks the batch as free, replacing the size that was used just to work out the
  // broadcast.
  if (!fixed)
    out.at(0) = 0;
  outputShape = NnDataShape(out, in0.getChannelsLast(), fixed);
}

DoubleTensor MatMulBinaryNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("MatMulBinaryNode::tcComputeForwardPlain");
  return product(inputs.at(0), inputs.at(1));
}

vector<DoubleTensor> MatMulBinaryNode::tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                              const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("MatMulBinaryNode::tcComputeBackwardPlain");
  always_assert(inputs.size() == 2);
  // For Y = A B the gradients are G B^T and A^T G. With A [8, 3, 4] and B [1, 4, 5], G is [8, 3,
  // 5] and A^T G is [8, 4, 5], which has to be reduced to [1, 4, 5] because B was broadcast over
  // the first dimension.
  return {reducedTo(product(outputGradient, transposed(inputs[1])), inputs[0].getShape()),
          reducedTo(product(transposed(inputs[0]), outputGradient), inputs[1].getShape())};
}

int MatMulBinaryNode::getMinApplicableTileOrder() const
{
  // Reads the input shapes, so both must be known before this is called.
  always_assert(inputShapes.size() == 2);
  return BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder(
      inputShapes[0].getDimSizesWithNonDegenerateBatchSize(), inputShapes[1].getDimSizesWithNonDegenerateBatchSize());
}

streamoff MatMulUnaryNode::save(ostream& out) const
{
  streamoff res = TcNode::save(out);
  BinIoUtils::writeBool(out, weightFirst);
  // One byte for the flag, which load reads back after the base fields and counts the same way.
  return res + 1;
}

streamoff MatMulUnaryNode::load(istream& in)
{
  streamoff res = TcNode::load(in);
  weightFirst = BinIoUtils::readBool(in);
  return res + 1;
}

shared_ptr<TcNode> MatMulUnaryNode::cloneWithoutWeights() const { return make_shared<MatMulUnaryNode>(*this); }

int MatMulUnaryNode::getNumParameters() const
{
  // The weight count is the product of its dimensions: [3, 4, 5] gives 60.
  int res = 1;
  for (int s : plainWeightShapes.at(0))
    res *= s;
  return res;
}

void MatMulUnaryNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  const vector<int>& otherShape = plainWeightShapes.at(0);
  // The weight's shape is not derived from the input, unlike in the dense layer, so it must be set
  // before this step.
  always_assert(otherShape.size() > 1);
  bool fixed = in.getModelSpecifiedFixedBatchSize();
  if (!fixed) {
    string prefix = "NN cannot matrix-multiplay a tensor of shape " + in.toString(VERBOSITY_REGULAR) +
                    " and a weight of shape " + vectorToString(otherShape) + BATCH_NOTE;
    int order = in.getOrder();
    int wOrder = static_cast<int>(otherShape.size());
    if (order < 2 || wOrder < 2)
      throw runtime_error(prefix + "Since dimensions are added at the beginning of a shape with too few dimensions, "
                                   "both tensors must be at least 2D to avoid involving the batch dimension in the "
                                   "matrix multiplication");
    // An input [b, 3, 4] with a weight [2, 1, 4, 5] would be padded to [1, b, 3, 4], moving the
    // batch to location 1.
    if (order < wOrder)
      throw runtime_error(prefix + "Since dimensions are added at the beginning of a shape with too few dimensions, "
                                   "and since the batch dimension must stay at location 0, the order of the weight's "
                                   "shape cannot be bigger than that of the input");
    // Of equal orders past the matrices' two, the weight's first dimension meets the batch's, of unknown size.
    if (order == wOrder && order > 2 && otherShape[0] != 1)
      throw runtime_error(prefix + "The weight's first dimension, of size " + to_string(otherShape[0]) +
                          ", meets the batch dimension of the input: with the batch size left free it must be 1 (or "
                          "fix the batch size in the model and set model_specified_fixed_batch_size)");
    // A weight [m, n] on the left of a 2D input [b, k] would sum over n against b, mixing the
    // samples. On the right, a 2D input works, since the batch is then the row dimension.
    if (weightFirst && order < 3)
      throw runtime_error(prefix + "When the weight tensor is the left tensor of the multiplication, the input must be "
                                   "at least 3D to avoid involving the batch dimension of the input in the matrix "
                                   "multiplication");
  }
  vector<int> sizes = in.getDimSizesWithNonDegenerateBatchSize();
  // Operand order decides which dimensions meet: for an input [b, 4, 5], a left weight [3, 4]
  // gives [b, 3, 5] and a right weight [5, 6] gives [b, 4, 6].
  vector<int> out = weightFirst ? DoubleTensorOperators::calcMatBroadcastingOutputShape(otherShape, sizes, true)
                                : DoubleTensorOperators::calcMatBroadcastingOutputShape(sizes, otherShape, true);
  if (!fixed)
    out.at(0) = 0;
  outputShape = NnDataShape(out, in.getChannelsLast(), fixed);
}

DoubleTensor MatMulUnaryNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("MatMulUnaryNode::tcComputeForwardPlain");
  return weightFirst ? product(plainWeights.at(0), inputs.at(0)) : product(inputs.at(0), plainWeights.at(0));
}

vector<DoubleTensor> MatMulUnaryNode::tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                             const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("MatMulUnaryNode::tcComputeBackwardPlain");
  const DoubleTensor& x = inputs.at(0);
  const DoubleTensor& w = plainWeights.at(0);
  // The weight gradient is G X^T for Y = W X and X^T G for Y = X W. With W [3, 4] on the left and
  // X [8, 4, 5], G is [8, 3, 5] and the product is [8, 3, 4].
  DoubleTensor gw = weightFirst ? product(outputGradient, transposed(x)) : product(transposed(x), outputGradient);
  // Brings the [8, 3, 4] of that case down to the weight's [3, 4]. The target shape comes from the
  // stored gradient, which must exist before the backward pass runs.
  gw = reducedTo(gw, plainGradients.at(0).getShape());
  updatePlainGradient(0, gw);
  if (getVerbosity() > 3)
    cout << "   Gradient update" << endl << gw << endl;
  // The input gradient mirrors this, with the weight transposed on the side where it stood in the
  // forward pass.
  DoubleTensor gx = weightFirst ? product(transposed(w), outputGradient) : product(outputGradient, transposed(w));
  vector<DoubleTensor> res(inputs.size());
  res.at(0) = reducedTo(gx, x.getShape());
  return res;
}

int MatMulUnaryNode::getMinApplicableTileOrder() const
{
  always_assert(inputShapes.size() == 1);
  // The shapes are passed input first, whichever side the weight is on.
  return BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder(inputShapes[0].getDimSizesWithNonDegenerateBatchSize(),
                                                                  plainWeightShapes.at(0));
}

} // namespace ulvarix
