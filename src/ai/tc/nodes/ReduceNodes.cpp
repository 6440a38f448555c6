/*
 * Computes shapes, plain results and scale factors for nodes that sum, average or slice a tensor.
 * Validation comes first: it checks the reduction axis, writes it back and derives the output
 * shape, and the later passes rely on that stored axis. The mean additionally spreads gradients
 * back over the reduced axis and links its input and output scales by the size of that axis.
 */
#include "ai/tc/nodes/ReduceNodes.h"

#include <istream>
#include <ostream>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/DoubleTensorOperators.h"

using namespace std;

namespace ulvarix {

streamoff ReduceNode::save(ostream& out) const
{
  streamoff res = TcNode::save(out);
  BinIoUtils::writeDimInt(out, axis);
  BinIoUtils::writeBool(out, keepDims);
  // The axis and the flag add a fixed five bytes, so another field must raise this number here and
  // in load.
  return res + 5;
}

streamoff ReduceNode::load(istream& in)
{
  streamoff res = TcNode::load(in);
  axis = BinIoUtils::readDimInt(in);
  keepDims = BinIoUtils::readBool(in);
  return res + 5;
}

void ReduceNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  // The checked axis is stored back, so the forward and backward passes and the scale setters use
  // the same value.
  axis = validateAxis(axis);
  const NnDataShape& in = inputShapes.at(0);
  vector<int> sizes = in.getDimSizes();
  // Reducing axis 1 of {8, 16, 4} gives {8, 1, 4} with keepDims and {8, 4} without it.
  if (keepDims)
    sizes.at(axis) = 1;
  else
    sizes.erase(sizes.begin() + axis);
  // A 2D input therefore has to keep the reduced dimension, since dropping it would leave one
  // dimension.
  if (sizes.size() < 2)
    throw runtime_error("Cannot reduce a tensor of shape " + in.toString(VERBOSITY_REGULAR) +
                        " and not keep the reduced dim, tensor must be at least 2D");
  outputShape = NnDataShape(sizes, in.getChannelsLast(), in.getModelSpecifiedFixedBatchSize());
}

shared_ptr<TcNode> ReduceSumNode::cloneWithoutWeights() const { return make_shared<ReduceSumNode>(*this); }

DoubleTensor ReduceSumNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("ReduceSumNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  DoubleTensorOperators::reduceSum(res, axis, keepDims);
  return res;
}

shared_ptr<TcNode> ReduceMeanNode::cloneWithoutWeights() const { return make_shared<ReduceMeanNode>(*this); }

DoubleTensor ReduceMeanNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("ReduceMeanNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  DoubleTensorOperators::reduceMean(res, axis, keepDims);
  return res;
}

// Each of the n averaged elements contributed 1/n of the output, so each receives the output
// gradient divided by n. For input {2, 3, 4} and axis 1 without keepDims, a gradient of shape {2,
// 4} becomes {2, 1, 4} and then {2, 3, 4}, and an entry of 6 turns into three entries of 2.
vector<DoubleTensor> ReduceMeanNode::tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                            const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("ReduceMeanNode::tcComputeBackwardPlain");
  vector<DoubleTensor> res(inputs.size(), outputGradient);
  int n = inputs.at(0).getDimSize(axis);
  DoubleTensor& g = res.at(0);
  g.multiplyScalar(1.0 / n);
  // The dropped axis must be back, with size 1, before it can be widened to n.
  if (!keepDims)
    g.addDim(axis, 1);
  g.resizeDim(axis, n);
  g.duplicateOverDim(axis);
  always_assert(res.at(0).getShape() == inputs.at(0).getShape());
  return res;
}

void ReduceMeanNode::setInputScaleFactor(double scale, int index)
{
  always_assert(index == 0);
  inputScaleFactors.at(0) = scale;
  // Summing n values at scale s yields their mean at scale n * s: at scale 10, the values 1, 2, 3
  // and 6 sum to 120, which is their mean 3 at scale 40.
  outputMetadata.scale = scale * reducedSize();
}

void ReduceMeanNode::setOutputScaleFactor(double scale)
{
  outputMetadata.scale = scale;
  // The inverse of setInputScaleFactor: output scale 40 over four elements gives input scale 10.
  inputScaleFactors.at(0) = scale / reducedSize();
}

streamoff SliceNode::save(ostream& out) const
{
  streamoff res = TcNode::save(out);
  streampos start = out.tellp();
  // The three lists are written one after another, and load must read them in the same order to
  // keep bounds and axes matched.
  BinIoUtils::writeDimIntVector(out, starts);
  BinIoUtils::writeDimIntVector(out, ends);
  BinIoUtils::writeDimIntVector(out, axes);
  return res + (out.tellp() - start);
}

streamoff SliceNode::load(istream& in)
{
  streamoff res = TcNode::load(in);
  streampos start = in.tellg();
  starts = BinIoUtils::readDimIntVector(in, 100000);
  ends = BinIoUtils::readDimIntVector(in, 100000);
  axes = BinIoUtils::readDimIntVector(in, 100000);
  return res + (in.tellg() - start);
}

shared_ptr<TcNode> SliceNode::cloneWithoutWeights() const { return make_shared<SliceNode>(*this); }

void SliceNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  vector<int> sizes = in.getDimSizes();
  // The lists run in parallel: entry i of starts and ends belongs to axes[i]. A start of 2 and an
  // end of 5 leave size 3, and axes not listed keep their size. The bounds are subtracted as they
  // stand, so they must already be concrete positions.
  for (size_t i = 0; i < axes.size(); ++i)
    sizes.at(axes[i]) = ends.at(i) - starts.at(i);
  outputShape = NnDataShape(sizes, in.getChannelsLast(), in.getModelSpecifiedFixedBatchSize());
}

DoubleTensor SliceNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("SliceNode::tcComputeForwardPlain");
  return inputs.at(0).getMultiDimSlice(starts, ends, axes);
}

} // namespace ulvarix
