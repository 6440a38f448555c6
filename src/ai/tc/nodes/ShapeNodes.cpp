/*
 * Implements the network input and the nodes that rearrange a tensor's dimensions without changing
 * its values. Validation derives each output shape from the input shape and rejects arguments that
 * do not fit; the plain passes then copy the input and rearrange the copy. A recurring concern is
 * the batch dimension: unless the model fixes its size, dimension 0 must stay in place. Squeeze
 * and unsqueeze rewrite their axes during validation, so it has to run before their forward pass.
 */
#include "ai/tc/nodes/ShapeNodes.h"

#include <istream>
#include <ostream>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/DoubleTensorOperators.h"

using namespace std;

namespace ulvarix {

shared_ptr<TcNode> InputNode::cloneWithoutWeights() const { return make_shared<InputNode>(*this); }

void InputNode::stepValidateAndInitPlainInfo()
{
  // The importer gives the input node its one input shape; there are no input nodes to copy from.
  always_assert(inputShapes.at(0).getOrder() > 1);
  outputShape = inputShapes.at(0);
}

// The input's values come from the caller of the network, so there is nothing to compute from
// other nodes.
DoubleTensor InputNode::tcComputeForwardPlain(const vector<DoubleTensor>&) const
{
  throw runtime_error("InputNode::tcComputeForwardPlain should not be called");
}

void InputNode::stepRunHe(const vector<shared_ptr<const CTileTensor>>&, CTileTensor&) const
{
  throw runtime_error("InputNode::stepRunHe not implemented");
}

void InputNode::initScaleHandlingMembers()
{
  TcNode::initScaleHandlingMembers();
  // The node has no predecessors, yet one input scale is stored, equal to its output scale, to
  // match its single input shape. It comes after the base call so that this list is the one that
  // stays.
  inputScaleFactors = {outputMetadata.scale};
}

streamoff FlattenNode::save(ostream& out) const
{
  streamoff res = TcNode::save(out);
  BinIoUtils::writeBool(out, performFlatten);
  // The flag counts as one byte; load adds the same amount.
  return res + 1;
}

streamoff FlattenNode::load(istream& in)
{
  streamoff res = TcNode::load(in);
  performFlatten = BinIoUtils::readBool(in);
  return res + 1;
}

shared_ptr<TcNode> FlattenNode::cloneWithoutWeights() const { return make_shared<FlattenNode>(*this); }

void FlattenNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  if (in.getOrder() != 4)
    throw runtime_error("Flatten layer must have a 4D input, received the following input: " +
                        in.toString(VERBOSITY_REGULAR));
  vector<int> dims;
  // With a fixed batch the element count includes the batch, so it is divided out: {2, 3, 4, 5}
  // has 120 elements and becomes {2, 60}. Otherwise the count is taken as that of one sample and
  // the batch size is recorded as 0, giving {0, 60}.
  if (in.getModelSpecifiedFixedBatchSize())
    dims = {in.getDimSize(0), in.getNumElements() / in.getDimSize(0)};
  else
    dims = {0, in.getNumElements()};
  outputShape = in.copyWithNewDimSizes(dims);
}

DoubleTensor FlattenNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("FlattenNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  // Merging starts at dimension 1, so the batch survives. performFlatten plays no part in the
  // plain result.
  res.flatten(1, false);
  return res;
}

void FlattenNode::stepRunHe(const vector<shared_ptr<const CTileTensor>>&, CTileTensor&) const
{
  throw runtime_error("FlattenNode::stepRunHe not implemented");
}

streamoff ReshapeNode::save(ostream& out) const { return TcNode::save(out) + newShape.save(out); }

streamoff ReshapeNode::load(istream& in) { return TcNode::load(in) + newShape.load(in); }

shared_ptr<TcNode> ReshapeNode::cloneWithoutWeights() const { return make_shared<ReshapeNode>(*this); }

void ReshapeNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  // A reshape only regroups elements, so {0, 4, 6} can become {0, 24} but not {0, 20}.
  if (in.getNumElements() != newShape.getNumElements())
    throw runtime_error("NN reshape: existing shape " + in.toString(VERBOSITY_REGULAR) + " and new shape " +
                        newShape.toString(VERBOSITY_REGULAR) + " have different number of elements");
  // Both shapes must agree on where channels lie, because the output takes over the new shape
  // together with its layout flag.
  always_assert(inputShapes.at(0).getChannelsLast() == newShape.getChannelsLast());
  outputShape = newShape;
}

DoubleTensor ReshapeNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("ReshapeNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  // Without a fixed batch the new shape does not know the batch size, so it is taken from
  // dimension 0 of the actual input.
  vector<int> sizes = newShape.getModelSpecifiedFixedBatchSize() ? newShape.getDimSizes()
                                                                   : newShape.getDimSizesWithBatchSize(res.getDimSize(0));
  res.reshape(sizes, false, false);
  return res;
}

streamoff DimListNode::save(ostream& out) const
{
  streamoff res = TcNode::save(out);
  streampos start = out.tellp();
  // Goes through the accessor, so the list written is whichever field the concrete node exposes.
  BinIoUtils::writeDimIntVector(out, dimList());
  return res + (out.tellp() - start);
}

streamoff DimListNode::load(istream& in)
{
  streamoff res = TcNode::load(in);
  streampos start = in.tellg();
  // The accessor returns a reference, so this assignment fills the derived node's own field.
  dimList() = BinIoUtils::readDimIntVector(in, 100000);
  return res + (in.tellg() - start);
}

shared_ptr<TcNode> SqueezeNode::cloneWithoutWeights() const { return make_shared<SqueezeNode>(*this); }

void SqueezeNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  // The modified axes replace the given ones, and the batch check, the output shape and the
  // forward pass all use them.
  axes = DoubleTensorOperators::modifySqueezeAxes(axes, in.getDimSizes());
  // When the model fixes the batch size, dimension 0 is an ordinary dimension and may be squeezed.
  if (!in.getModelSpecifiedFixedBatchSize())
    for (int a : axes)
      if (a == 0)
        throw runtime_error("Illegal axis 0 for squeeze, cannot squeeze the batch dimension");
  outputShape = in.copyWithNewDimSizes(DoubleTensorOperators::getSqueezeOutputShape(axes, in.getDimSizes()));
}

DoubleTensor SqueezeNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("SqueezeNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  DoubleTensorOperators::squeeze(res, axes);
  return res;
}

shared_ptr<TcNode> UnsqueezeNode::cloneWithoutWeights() const { return make_shared<UnsqueezeNode>(*this); }

void UnsqueezeNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  // As in squeeze, the axes are rewritten first, so the test for 0 below sees the modified values.
  axes = DoubleTensorOperators::modifyUnsqueezeAxes(axes, in.getDimSizes());
  // A new dimension at position 0 would push an open batch dimension to position 1, so it is
  // allowed only with a fixed batch size.
  if (!in.getModelSpecifiedFixedBatchSize())
    for (int a : axes)
      if (a == 0)
        throw runtime_error("Illegal axis 0 for unsqueeze, cannot unsqueeze before the batch dimension");
  outputShape = in.copyWithNewDimSizes(DoubleTensorOperators::getUnsqueezeOutputShape(axes, in.getDimSizes()));
}

DoubleTensor UnsqueezeNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("UnsqueezeNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  DoubleTensorOperators::unsqueeze(res, axes);
  return res;
}

shared_ptr<TcNode> TransposeNode::cloneWithoutWeights() const { return make_shared<TransposeNode>(*this); }

void TransposeNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  // Built up front because all three errors below start with it.
  string prefix = "NN transpose illegal permutation " + vectorToString(perm) + " for tensor of shape " +
                  in.toString(VERBOSITY_REGULAR);
  int order = in.getOrder();
  if (static_cast<int>(perm.size()) != order)
    throw runtime_error(prefix + ", permutation and tensor must have the same order");
  // With the length already equal to the order, finding every dimension also rules out duplicates
  // and values out of range.
  for (int i = 0; i < order; ++i) {
    bool found = false;
    for (int p : perm)
      found = found || p == i;
    if (!found)
      throw runtime_error(prefix + ", permutation must include all dimensions, missing dimension " + to_string(i));
  }
  if (!in.getModelSpecifiedFixedBatchSize() && perm.at(0) != 0)
    throw runtime_error(prefix + ", permutation cannot move the batch dimension (0)");
  vector<int> sizes(order);
  for (int j = 0; j < order; ++j)
    sizes[j] = in.getDimSize(perm[j]);
  outputShape = in.copyWithNewDimSizes(sizes);
}

DoubleTensor TransposeNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("TransposeNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  res.reorderDims(perm);
  return res;
}

// The gradient has the output's layout, so the inverse permutation brings it back to the input's.
vector<DoubleTensor> TransposeNode::tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                           const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("TransposeNode::tcComputeBackwardPlain");
  always_assert(inputs.size() == 1);
  // If output position i came from dimension perm[i], then that dimension must go back to i. For
  // perm {0, 2, 3, 1} the inverse is {0, 3, 1, 2}, which takes {8, 5, 7, 3} back to {8, 3, 5, 7}.
  vector<int> inv(perm.size());
  for (size_t i = 0; i < perm.size(); ++i)
    inv.at(perm[i]) = static_cast<int>(i);
  DoubleTensor res = outputGradient;
  res.reorderDims(inv);
  return {res};
}

} // namespace ulvarix
