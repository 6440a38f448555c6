/*
 * Implements layers that slide a 2D window over an image: convolution and average pooling. Shared
 * validation settles the padding, checks that the window fits and computes the output height and
 * width; convolution then adds its channel count and weight shapes. The plain passes move the
 * tensor into one common image layout, run the kernel and move the result back, so they work for
 * both channel orders. Pooling also ties its input and output scales together by the window's
 * area.
 */
#include "ai/tc/nodes/Sliding2DNode.h"

#include <cmath>
#include <istream>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "ai/tc/TensorCircuit.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/UlvarixTimer.h"

using namespace std;

namespace ulvarix {

streamoff Sliding2DNode::save(ostream& out) const
{
  streamoff res = TcNode::save(out);
  streampos start = out.tellp();
  BinIoUtils::writeDimInt(out, kernelRows);
  BinIoUtils::writeDimInt(out, kernelCols);
  BinIoUtils::writeDimInt(out, strideRows);
  BinIoUtils::writeDimInt(out, strideCols);
  // The mode is stored along with the padding itself, because for modes other than SAME and VALID
  // the stored padding is what validation keeps and uses.
  BinIoUtils::writeInt32(out, paddingMode);
  padding.save(out);
  return res + (out.tellp() - start);
}

streamoff Sliding2DNode::load(istream& in)
{
  streamoff res = TcNode::load(in);
  streampos start = in.tellg();
  kernelRows = BinIoUtils::readDimInt(in);
  kernelCols = BinIoUtils::readDimInt(in);
  strideRows = BinIoUtils::readDimInt(in);
  strideCols = BinIoUtils::readDimInt(in);
  paddingMode = BinIoUtils::readInt32(in);
  padding.load(in);
  return res + (in.tellg() - start);
}

void Sliding2DNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  if (in.getOrder() != 4)
    throw runtime_error("Convolution or average pooling layers must have a 4D input, received the following input: " +
                        in.toString(VERBOSITY_REGULAR));
  // A window without cells has no output size, and an empty pooling window would divide by zero.
  if (kernelRows < 1 || kernelCols < 1)
    throw invalid_argument("Illegal kernel size " + to_string(kernelRows) + "x" + to_string(kernelCols) + " for " +
                           getTypeAsString());
  // The padding has to be settled before the fit checks and output sizes below, which read it.
  // Modes other than these two leave the given padding alone.
  if (paddingMode == PADDING_SAME)
    padding = Padding2d::same(in.getHeight(), in.getWidth(), kernelRows, kernelCols, strideRows, strideCols);
  else if (paddingMode == PADDING_VALID)
    padding = Padding2d();
  // The padded input holds at least one window, and the output's sizes are ints (pads from a file may be huge).
  const auto validateFits = [&](const char* what, int64_t size, int kernel, int stride, int64_t before, int64_t after) {
    // Adds in 64 bits, since two large int pads could overflow an int. Negative pads count as 0
    // here.
    const int64_t padded = size + max<int64_t>(before, 0) + max<int64_t>(after, 0);
    // Testing the stride first keeps the division from seeing a zero. With 28 rows, pads of 2 and
    // 2, a window of 5 and a stride of 2, the padded size is 32 and the output has (32 - 5) / 2 +
    // 1 = 14 rows.
    if (stride > 0 && (padded < kernel || (padded - kernel) / stride + 1 > numeric_limits<int>::max()))
      throw invalid_argument(getTypeAsString() + " layer's window of " + to_string(kernel) + " " + what +
                             " does not fit its input's " + to_string(size) + " " + what + " padded to " +
                             to_string(padded) + " (a window larger than the padded input, or an output of more "
                             "than 2147483647 " + what + ")");
  };
  validateFits("rows", in.getHeight(), kernelRows, strideRows, padding.up, padding.down);
  validateFits("columns", in.getWidth(), kernelCols, strideCols, padding.left, padding.right);
  int outRows = MathUtils::getConvolutionOutputSize(in.getHeight(), kernelRows, strideRows, padding.up, padding.down);
  int outCols =
      MathUtils::getConvolutionOutputSize(in.getWidth(), kernelCols, strideCols, padding.left, padding.right);
  // Starting from the input shape keeps batch size, channel count and layout; only height and
  // width are replaced.
  outputShape = in;
  outputShape.setHeight(outRows);
  outputShape.setWidth(outCols);
}

// Reorders the input to height, width, channels, batch and returns through inverse the permutation
// that undoes it. Channels-last input {b, h, w, c} uses {1, 2, 3, 0} and channels-first {b, c, h,
// w} uses {2, 3, 1, 0}. Callers apply inverse to the result, whose dimensions have the same order
// with new sizes.
DoubleTensor Sliding2DNode::toImageLayout(const DoubleTensor& input, vector<int>& inverse) const
{
  bool channelsLast = getConfig().channelsLast;
  DoubleTensor res = input;
  res.reorderDims(channelsLast ? vector<int>{1, 2, 3, 0} : vector<int>{2, 3, 1, 0});
  inverse = channelsLast ? vector<int>{3, 0, 1, 2} : vector<int>{3, 2, 0, 1};
  return res;
}

streamoff ConvolutionNode::save(ostream& out) const
{
  streamoff res = Sliding2DNode::save(out);
  BinIoUtils::writeInt32(out, numFilters);
  BinIoUtils::writeInt32(out, numGroups);
  BinIoUtils::writeBool(out, hasBias);
  BinIoUtils::writeBool(out, interleaved);
  // Two 32-bit integers and two flags of one byte each make ten bytes; load must add the same.
  return res + 10;
}

streamoff ConvolutionNode::load(istream& in)
{
  streamoff res = Sliding2DNode::load(in);
  numFilters = BinIoUtils::readInt32(in);
  numGroups = BinIoUtils::readInt32(in);
  hasBias = BinIoUtils::readBool(in);
  interleaved = BinIoUtils::readBool(in);
  return res + 10;
}

shared_ptr<TcNode> ConvolutionNode::cloneWithoutWeights() const { return make_shared<ConvolutionNode>(*this); }

int ConvolutionNode::getNumChannelsPerFilter() const
{
  // Checked before the division, which would otherwise fail on zero groups.
  if (numGroups < 1)
    throw invalid_argument("Illegal number of convolution groups " + to_string(numGroups));
  return inputShapes.at(0).getNumChannels() / numGroups;
}

// Window area times channels per filter times filters, plus one bias per filter. A 3x3 window over
// 16 channels with 32 filters, one group and a bias has 9 * 16 * 32 + 32 = 4640 parameters.
int ConvolutionNode::getNumParameters() const
{
  return numFilters * kernelCols * kernelRows * getNumChannelsPerFilter() + (hasBias ? numFilters : 0);
}

void ConvolutionNode::stepValidateAndInitPlainInfo()
{
  Sliding2DNode::stepValidateAndInitPlainInfo();
  // Without a bias the filters are the only weight, so the three parallel weight lists are cut to
  // one entry.
  if (!hasBias) {
    plainWeights.resize(1);
    plainWeightShapes.resize(1);
    weightNames.resize(1);
  }
  int perFilter = getNumChannelsPerFilter();
  // The last two dimensions swap in the grouped case. With 8 channels, 8 filters and 8 groups,
  // each filter sees one channel and a 3x3 window gives {3, 3, 8, 1}; a single group gives {3, 3,
  // 8, 8}.
  if (numGroups < 2)
    plainWeightShapes.at(0) = {kernelRows, kernelCols, perFilter, numFilters};
  else
    plainWeightShapes.at(0) = {kernelRows, kernelCols, numFilters, perFilter};
  if (hasBias)
    plainWeightShapes.at(1) = {1, numFilters};
  // The base step copied the input's channel count, but a convolution outputs one channel per
  // filter.
  outputShape.setNumChannels(numFilters);
  int channels = inputShapes.at(0).getNumChannels();
  if (numGroups >= 2 && !(numFilters == channels && channels == numGroups))
    throw runtime_error("In convolution layer, multiple groups are currently supported only if the number of input "
                        "channels, the number of filters and the number of groups are all the same. Received " +
                        to_string(channels) + " input channels, " + to_string(numFilters) + " filters and " +
                        to_string(numGroups) + " groups");
}

DoubleTensor ConvolutionNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("ConvolutionNode::tcComputeForwardPlain");
  vector<int> inverse;
  DoubleTensor image = toImageLayout(inputs.at(0), inverse);
  optional<DoubleTensor> bias;
  // An empty optional stands for no bias; index 1 exists only when hasBias is set.
  if (hasBias)
    bias = plainWeights.at(1);
  DoubleTensor out;
  // The last argument tells an ordinary convolution from a grouped one, matching the two filter
  // layouts chosen in validation.
  image.calcConvolution(out, plainWeights.at(0), bias, strideRows, strideCols, padding, numGroups < 2);
  out.reorderDims(inverse);
  return out;
}

// Maps the weights 0.5, -2 and 0 to 0.5, 2, 0 as magnitudes, to 0.25, 4, 0 as squares and to 1, 1,
// 0 as support. Other map values return the weight unchanged.
double ConvolutionNode::mapWeight(double w, WeightMap map)
{
  switch (map) {
  case WeightMap::MAGNITUDES:
    return std::abs(w);
  case WeightMap::SQUARES:
    return w * w;
  case WeightMap::SUPPORT:
    return w != 0 ? 1.0 : 0.0;
  }
  return w;
}

// Runs the same convolution as the plain forward pass but with each filter weight mapped and no
// bias. With magnitudes and an input of absolute values, the result bounds the absolute value of
// the real output before its bias.
DoubleTensor ConvolutionNode::computeWithMappedFilters(const DoubleTensor& input, WeightMap map) const
{
  vector<int> inverse;
  DoubleTensor image = toImageLayout(input, inverse);
  // Works on a copy, so the node's own weights stay as they are.
  DoubleTensor filters = plainWeights.at(0);
  double* f = filters.data();
  for (int i = 0; i < filters.size(); ++i)
    f[i] = mapWeight(f[i], map);
  DoubleTensor out;
  image.calcConvolution(out, filters, nullopt, strideRows, strideCols, padding, numGroups < 2);
  out.reorderDims(inverse);
  return out;
}

void ConvolutionNode::stepRunHe(const vector<shared_ptr<const CTileTensor>>&, CTileTensor&) const
{
  throw runtime_error("ConvolutionNode::stepRunHe not implemented");
}

void ConvolutionNode::updatePerFeatureScaleFactors(const vector<double>& factors, bool isInput)
{
  // Outside interleaved mode only the output side accepts per-feature scales.
  if (isInput && !interleaved)
    throw runtime_error("Setting per-feature input scales is supported for convolution only in interleaved mode");
  if (isInput)
    inputPerFeatureScaleFactors = factors;
  else
    outputPerFeatureScaleFactors = factors;
}

// Interleaved mode needs two more tile dimensions than the regular one.
int ConvolutionNode::getMinApplicableTileOrder() const
{
  always_assert(inputShapes.at(0).getOrder() == 4);
  return interleaved ? 5 : 3;
}

shared_ptr<TcNode> AveragePoolingNode::cloneWithoutWeights() const { return make_shared<AveragePoolingNode>(*this); }

DoubleTensor AveragePoolingNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("AveragePoolingNode::tcComputeForwardPlain");
  vector<int> inverse;
  DoubleTensor image = toImageLayout(inputs.at(0), inverse);
  DoubleTensor out;
  image.calcSumPooling(out, kernelRows, kernelCols, strideRows, strideCols, padding);
  out.reorderDims(inverse);
  // Divides by the full window area even where the window overlaps padding: a 2x2 window with a
  // sum of 8 gives 2, however many of its cells are padding.
  out.multiplyScalar(1.0 / (kernelRows * kernelCols));
  return out;
}

void AveragePoolingNode::stepRunHe(const vector<shared_ptr<const CTileTensor>>&, CTileTensor&) const
{
  throw runtime_error("AveragePoolingNode::stepRunHe not implemented");
}

// Pooling does not mix channels, so each feature leaves with the scale it came in with; the
// factors go to both sides and the input flag is ignored.
void AveragePoolingNode::updatePerFeatureScaleFactors(const vector<double>& factors, bool)
{
  inputPerFeatureScaleFactors = factors;
  outputPerFeatureScaleFactors = factors;
}

void AveragePoolingNode::setInputScaleFactor(double scale, int index)
{
  inputScaleFactors.at(index) = scale;
  // The scale takes over the division by the window area: summing a 2x2 window at scale 10 gives
  // the average at scale 40.
  outputMetadata.scale = kernelRows * scale * kernelCols;
}

void AveragePoolingNode::setOutputScaleFactor(double scale)
{
  outputMetadata.scale = scale;
  // Reverses setInputScaleFactor: an output scale of 40 over a 2x2 window needs an input scale of
  // 10.
  inputScaleFactors.at(0) = scale / (kernelRows * kernelCols);
}

int AveragePoolingNode::getMinApplicableTileOrder() const
{
  always_assert(inputShapes.at(0).getOrder() == 4);
  return 4;
}

} // namespace ulvarix
