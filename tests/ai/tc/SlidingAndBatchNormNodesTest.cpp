/*
 * Checks convolution, average pooling and batch normalization on plain data: derived padding and
 * shapes, forward results, scale factors and saved form. A test picks the channel layout, sets the
 * window or axis on a single node behind an input node, and validates it before asking for shapes
 * or outputs. Expected outputs are recomputed with plain loops or worked out by hand, and refused
 * settings are mostly compared by message. The last test saves batch normalization nodes with
 * unusable weights and expects the load to refuse them.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "ai/tc/TcTestUtils.h"
#include "hebase/TestUtils.h"
#include "hebase/utils/Assert.h"

using namespace std;
using namespace ulvarix;

namespace {

using hetest::errorOf;

// One input node and the node under test, in a circuit whose channel layout the test chooses. The
// constructor validates only the input, so fields of the other node can be set before validate().
template <typename T>
struct OneNode
{
  // Must stay ahead of node: members are constructed in this order, and the constructor body adds
  // nodes to the circuit.
  TensorCircuit tc;
  shared_ptr<T> node;

  OneNode(NodeType type, const NnDataShape& in, bool channelsLast = true) : tc(config(channelsLast))
  {
    auto input = addInput(tc, in);
    input->stepValidateAndInitPlainInfo();
    node = addTyped<T>(tc, type, {input});
  }
  // Static because it runs in the constructor's initializer list, before the members exist.
  static TensorCircuitConfig config(bool channelsLast)
  {
    TensorCircuitConfig c;
    c.channelsLast = channelsLast;
    return c;
  }
  // Gives the error text, or an empty string when the node is accepted.
  string validate()
  {
    return errorOf([&] { node->stepValidateAndInitPlainInfo(); });
  }
};

// Sets a square window with equal strides. It leaves the padding sizes alone, so with
// PADDING_EXPLICIT the caller has to fill them in separately.
void setWindow(Sliding2DNode& n, int kernel, int stride, int mode)
{
  n.kernelRows = n.kernelCols = kernel;
  n.strideRows = n.strideCols = stride;
  n.paddingMode = mode;
}

} // namespace

TEST(Sliding2DNodeTest, PaddingAndOutputSizes)
{
  // The before and after values are the expected rows of padding above and below the image; output
  // is the expected number of rows and columns.
  struct Case
  {
    int input, kernel, stride, mode;
    Padding2d explicitPadding;
    int before, after, output;
  };
  Padding2d upDown;
  upDown.set(1, 1, 1, 1);
  // With PADDING_SAME the output is input / stride rounded up, and the padding is what the windows
  // then lack. For 5, 3, 2: 3 outputs span 2 * 2 + 3 = 7, so 2 rows are added, 1 on each side. For
  // 4, 3, 2: 2 outputs span 5, and the single extra row goes after. For 5, 1, 3: the windows span
  // only 4, so nothing is added. Explicit padding gives 5 + 2 - 3 + 1 = 5.
  vector<Case> cases = {
      {5, 3, 2, PADDING_SAME, {}, 1, 1, 3},    {4, 3, 2, PADDING_SAME, {}, 0, 1, 2},
      {5, 3, 1, PADDING_VALID, {}, 0, 0, 3},   {5, 3, 1, PADDING_EXPLICIT, upDown, 1, 1, 5},
      {5, 1, 3, PADDING_SAME, {}, 0, 0, 2},
  };
  for (const Case& c : cases) {
    OneNode<AveragePoolingNode> p(NODE_AVERAGE_POOLING, NnDataShape({0, c.input, c.input, 2}, true, false));
    setWindow(*p.node, c.kernel, c.stride, c.mode);
    // Assigned before validation, which keeps explicit padding but overwrites the field with the
    // computed sizes for PADDING_SAME.
    p.node->padding = c.explicitPadding;
    EXPECT_EQ(p.validate(), "");
    EXPECT_EQ(p.node->padding.up, c.before) << c.input << " " << c.kernel << " " << c.stride;
    EXPECT_EQ(p.node->padding.down, c.after);
    EXPECT_EQ(p.node->outputShape, NnDataShape({0, c.output, c.output, 2}, true, false));
  }
  OneNode<AveragePoolingNode> bad(NODE_AVERAGE_POOLING, NnDataShape({0, 5, 5}, true, false));
  EXPECT_EQ(bad.validate(), "Convolution or average pooling layers must have a 4D input, received the following "
                            "input: [batch,5,5] (channels last: true)");
  EXPECT_THROW(bad.node->getMinApplicableTileOrder(), assert_error);

  // Meaningless windows and group counts are refused instead of dividing by zero.
  OneNode<AveragePoolingNode> empty(NODE_AVERAGE_POOLING, NnDataShape({0, 5, 5, 1}, true, false));
  // The kernel and then the stride are set to 0 in turn, with the other one valid, so that each
  // check is reached by itself.
  setWindow(*empty.node, 0, 1, PADDING_VALID);
  EXPECT_EQ(empty.validate(), "Illegal kernel size 0x0 for Average_Pooling");
  setWindow(*empty.node, 2, 0, PADDING_VALID);
  EXPECT_EQ(empty.validate(), "Illegal stride");
  OneNode<ConvolutionNode> groups(CONV_2D_NODE, NnDataShape({0, 5, 5, 2}, true, false));
  setWindow(*groups.node, 2, 1, PADDING_VALID);
  groups.node->numFilters = 2;
  // The window and filter count are valid here, so the group count is what gets refused.
  groups.node->numGroups = 0;
  EXPECT_EQ(groups.validate(), "Illegal number of convolution groups 0");
}

TEST(Sliding2DNodeTest, ConvolutionShapesGroupsAndParameters)
{
  OneNode<ConvolutionNode> c(CONV_2D_NODE, NnDataShape({0, 6, 6, 3}, true, false));
  setWindow(*c.node, 3, 1, PADDING_VALID);
  c.node->numFilters = 8;
  EXPECT_EQ(c.validate(), "");
  // The filter tensor is rows, columns, input channels, filters, and the bias holds one value per
  // filter in a [1, 8] tensor. Without padding the output size is 6 - 3 + 1 = 4.
  EXPECT_EQ(c.node->getPlainWeightShapes(), (vector<vector<int>>{{3, 3, 3, 8}, {1, 8}}));
  EXPECT_EQ(c.node->outputShape, NnDataShape({0, 4, 4, 8}, true, false));
  // Each filter has 3 * 3 * 3 = 27 weights, plus one bias per filter.
  EXPECT_EQ(c.node->getNumParameters(), 8 * 27 + 8);
  EXPECT_EQ(c.node->getMinApplicableTileOrder(), 3);
  c.node->interleaved = true;
  EXPECT_EQ(c.node->getMinApplicableTileOrder(), 5);
  c.node->hasBias = false;
  c.validate();
  EXPECT_EQ(c.node->getWeightNames().size(), 1u);
  EXPECT_EQ(c.node->getNumParameters(), 8 * 27);

  // With groups, input channels and filters all equal to 3, each filter sees a single channel, so
  // the last dimension of the filter tensor shrinks to 1.
  c.node->numGroups = 3;
  c.node->numFilters = 3;
  EXPECT_EQ(c.validate(), "");
  EXPECT_EQ(c.node->getPlainWeightShapes()[0], (vector<int>{3, 3, 3, 1}));
  OneNode<ConvolutionNode> g(CONV_2D_NODE, NnDataShape({0, 6, 6, 4}, true, false));
  setWindow(*g.node, 3, 1, PADDING_VALID);
  g.node->numFilters = 4;
  // Two groups on 4 channels and 4 filters is neither the plain case nor the
  // one-channel-per-filter case, so it is refused.
  g.node->numGroups = 2;
  EXPECT_EQ(g.validate(), "In convolution layer, multiple groups are currently supported only if the number of "
                          "input channels, the number of filters and the number of groups are all the same. Received "
                          "4 input channels, 4 filters and 2 groups");

  // Output per-feature scales are accepted in either mode, while input ones need interleaving,
  // which is off for this node.
  EXPECT_EQ(errorOf([&] { g.node->updatePerFeatureScaleFactors({1}, true); }),
            "Setting per-feature input scales is supported for convolution only in interleaved mode");
  g.node->updatePerFeatureScaleFactors({2}, false);
  EXPECT_EQ(g.node->outputPerFeatureScaleFactors, vector<double>{2});
}

// Runs the same image and filters through a channels-last and a channels-first circuit. The first
// result is checked against a direct computation and then serves as the reference for the second.
TEST(Sliding2DNodeTest, ConvolutionForwardInBothLayouts)
{
  // Channels last: image [1, 3, 3, 2], two 2x2 filters, stride 1, valid padding.
  OneNode<ConvolutionNode> last(CONV_2D_NODE, NnDataShape({0, 3, 3, 2}, true, false), true);
  setWindow(*last.node, 2, 1, PADDING_VALID);
  last.node->numFilters = 2;
  last.validate();
  last.node->stepInitRandomWeights(-1, 1, 0);
  DoubleTensor x({1, 3, 3, 2});
  x.initRandom(-1, 1, 0);
  DoubleTensor y = last.node->tcComputeForwardPlain({x});
  ASSERT_EQ(y.getShape(), (vector<int>{1, 2, 2, 2}));
  const DoubleTensor& f = last.node->getPlainWeights()[0];
  const DoubleTensor& b = last.node->getPlainWeights()[1];
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c)
      for (int k = 0; k < 2; ++k) {
        // Starts from the filter's bias and adds the 2x2 window at (r, c) over both channels,
        // without flipping the filter.
        double expected = b.at(0, k);
        for (int i = 0; i < 2; ++i)
          for (int j = 0; j < 2; ++j)
            for (int ch = 0; ch < 2; ++ch)
              expected += x.at(0, r + i, c + j, ch) * f.at(i, j, ch, k);
        EXPECT_NEAR(y.at(0, r, c, k), expected, 1e-12);
      }

  // Channels first means [batch, channels, rows, columns], so the 2 channels move to the second
  // place.
  OneNode<ConvolutionNode> first(CONV_2D_NODE, NnDataShape({0, 2, 3, 3}, false, false), false);
  setWindow(*first.node, 2, 1, PADDING_VALID);
  first.node->numFilters = 2;
  first.validate();
  // The filter layout does not depend on the image layout, so the weights can be handed over
  // without reordering.
  first.node->setPlainWeight(0, f);
  first.node->setPlainWeight(1, b);
  DoubleTensor xFirst = x;
  // Only the image needs reordering: {0, 3, 1, 2} brings the channels forward, and {0, 2, 3, 1}
  // puts the output back so it can be compared element by element.
  xFirst.reorderDims({0, 3, 1, 2});
  DoubleTensor yFirst = first.node->tcComputeForwardPlain({xFirst});
  yFirst.reorderDims({0, 2, 3, 1});
  expectTensorsNear(yFirst, y);
}

// The divisor is always the full window of 9, even where part of it lies on padding. On an image
// of ones the padding of 1 per side leaves 9 ones under an inner window, 6 at an edge and 4 in a
// corner.
TEST(Sliding2DNodeTest, AveragePoolingCountsPaddingAsZeros)
{
  OneNode<AveragePoolingNode> p(NODE_AVERAGE_POOLING, NnDataShape({0, 4, 4, 1}, true, false));
  setWindow(*p.node, 3, 1, PADDING_SAME);
  p.validate();
  EXPECT_EQ(p.node->getMinApplicableTileOrder(), 4);
  DoubleTensor ones;
  ones.init({1, 4, 4, 1}, 1.0);
  DoubleTensor y = p.node->tcComputeForwardPlain({ones});
  EXPECT_NEAR(y.at(0, 1, 1, 0), 1.0, 1e-12);
  EXPECT_NEAR(y.at(0, 0, 1, 0), 6.0 / 9, 1e-12);
  EXPECT_NEAR(y.at(0, 0, 0, 0), 4.0 / 9, 1e-12);

  // As with the mean, the division goes into the scale: 2 * 9 = 18 from input to output, and 9 / 9
  // = 1 from output back to input.
  p.node->inputScaleFactors = {0};
  p.node->setInputScaleFactor(2, 0);
  EXPECT_EQ(p.node->outputMetadata.scale, 18);
  p.node->setOutputScaleFactor(9);
  EXPECT_EQ(p.node->inputScaleFactors[0], 1);
  // Pooling does not mix channels, so a per-feature scale set on the output must appear unchanged
  // on the input as well.
  p.node->updatePerFeatureScaleFactors({3}, false);
  EXPECT_EQ(p.node->inputPerFeatureScaleFactors, vector<double>{3});
  EXPECT_TRUE(p.node->propagatesPerFeatureScales());
}

TEST(Sliding2DNodeTest, SavedForm)
{
  ConvolutionNode c;
  setWindow(c, 3, 2, PADDING_EXPLICIT);
  // Four different values, so that sides swapped while saving or loading would be noticed.
  c.padding.set(1, 2, 3, 4);
  c.numFilters = 5;
  c.numGroups = 1;
  c.hasBias = false;
  c.interleaved = true;
  stringstream ss;
  streamoff n = c.save(ss);
  ConvolutionNode loaded;
  EXPECT_EQ(loaded.load(ss), n);
  EXPECT_EQ(loaded.padding, c.padding);
  EXPECT_EQ(loaded.paddingMode, PADDING_EXPLICIT);
  EXPECT_EQ(loaded.kernelRows, 3);
  EXPECT_EQ(loaded.strideCols, 2);
  EXPECT_EQ(loaded.numFilters, 5);
  EXPECT_FALSE(loaded.hasBias);
  EXPECT_TRUE(loaded.interleaved);
  auto clone = dynamic_pointer_cast<ConvolutionNode>(c.cloneWithoutWeights());
  EXPECT_EQ(clone->padding, c.padding);
}

// Walks one node through axis checks, weights, the forward pass and scale handling. The steps
// build on each other: the multipliers derived from the weights set here return later as scale
// factors.
TEST(BatchNormNodeTest, ValidationForwardAndScales)
{
  OneNode<BatchNormNode> bn(NODE_BATCH_NORM, NnDataShape({0, 2, 2, 2}, true, false));
  // Axis 0 is the batch and 4 is past the end. Unlike the reduce nodes, this one does not count -1
  // from the end but refuses it.
  for (int axis : {0, 4, -1}) {
    bn.node->axis = axis;
    EXPECT_EQ(bn.validate(),
              "Illegal axis " + to_string(axis) + " for batch normalization with input [batch,2,2,2] (channels last: true)");
  }
  bn.node->axis = 3;
  // A zero epsilon keeps the expected values below exact.
  bn.node->epsilon = 0;
  bn.validate();
  EXPECT_EQ(bn.node->getPlainWeightShapes()[0], vector<int>{2});
  // Four weights (means, variances, scales, biases) with 2 channels each.
  EXPECT_EQ(bn.node->getNumParameters(), 8);
  bn.node->stepInitRandomWeights(-1, 1, 0);
  // Random initialization leaves the variances at 1 although the range given is -1 to 1, as a
  // negative one could not go under the square root.
  EXPECT_EQ(bn.node->getPlainWeights()[1].getFlattened(false), (vector<double>{1, 1}));

  bn.node->setPlainWeight(0, tensorOf({2}, {0.5, -1}));
  bn.node->setPlainWeight(1, tensorOf({2}, {4, 1}));
  bn.node->setPlainWeight(2, tensorOf({2}, {2, 4}));
  bn.node->setPlainWeight(3, tensorOf({2}, {1, 0}));
  // The multiplier is scale / sqrt(variance + epsilon): 2 / sqrt(4) = 1 for channel 0 and 4 /
  // sqrt(1) = 4 for channel 1.
  EXPECT_EQ(bn.node->calcPlainMultFactor(), (vector<double>{1, 4}));
  DoubleTensor x({1, 2, 2, 2});
  x.initRandom(-1, 1, 0);
  DoubleTensor y = bn.node->tcComputeForwardPlain({x});
  // Expected output is multiplier * (x - mean) + bias, with mean 0.5 and bias 1 for channel 0, and
  // mean -1 and bias 0 for channel 1.
  EXPECT_NEAR(y.at(0, 1, 0, 0), 1 + (x.at(0, 1, 0, 0) - 0.5), 1e-12);
  EXPECT_NEAR(y.at(0, 1, 0, 1), 4 * (x.at(0, 1, 0, 1) + 1), 1e-12);

  EXPECT_FALSE(bn.node->initiatesPerFeatureScales());
  // The node reads the circuit's configuration when asked, so the switch takes effect without
  // validating again.
  bn.tc.getConfig().plainBatchNormInEncryptedNn = true;
  EXPECT_FALSE(bn.node->isEncryptedParameters());
  EXPECT_TRUE(bn.node->initiatesPerFeatureScales());

  // Forward propagation puts the inverse multipliers on the output, 1 / 1 and 1 / 4 = 0.25;
  // backward propagation puts the multipliers themselves on the input. Each setup also clears the
  // other side, so the two never apply together.
  bn.node->perFeatureScalesPropagation = FORWARD_PROPAGATION;
  bn.node->initScaleHandlingMembers();
  EXPECT_EQ(bn.node->outputPerFeatureScaleFactors, (vector<double>{1, 0.25}));
  EXPECT_TRUE(bn.node->inputPerFeatureScaleFactors.empty());
  bn.node->perFeatureScalesPropagation = BACKWARD_PROPAGATION;
  bn.node->initScaleHandlingMembers();
  EXPECT_EQ(bn.node->inputPerFeatureScaleFactors, (vector<double>{1, 4}));
  EXPECT_TRUE(bn.node->outputPerFeatureScaleFactors.empty());
  EXPECT_EQ(errorOf([&] { bn.node->updatePerFeatureScaleFactors({1}, true); }),
            "Setting per-feature scales is not supported for Batch_Norm layer");

  OneNode<BatchNormNode> flat(NODE_BATCH_NORM, NnDataShape({0, 3}, true, false));
  flat.node->axis = 1;
  flat.validate();
  // Switching off encryption of parameters for the whole circuit, unlike the switch for batch
  // normalization alone, does not make the node start per-feature scales.
  flat.tc.getConfig().encryptedParameters = false;
  EXPECT_FALSE(flat.node->initiatesPerFeatureScales());

  stringstream ss;
  // A value without a short decimal form, compared exactly after loading, so epsilon must be
  // stored with full double precision.
  bn.node->epsilon = 1e-3 / 7;
  bn.node->save(ss);
  BatchNormNode loaded;
  loaded.load(ss);
  EXPECT_EQ(loaded.axis, 3);
  EXPECT_EQ(loaded.epsilon, bn.node->epsilon);
}

// A saved model is untrusted input: weights the importer refuses, which would make every prediction NaN or
// infinite, are refused on load too.
TEST(BatchNormNodeTest, LoadRefusesWhatTheImporterRefuses)
{
  struct Case
  {
    int weight; // means, vars, scales, biases
    double value;
    double epsilon;
    string error; // empty: accepted
  };
  // What counts is variance plus epsilon, which must be above zero: 0.5 - 1 and 0 + 0 are refused,
  // while 0.5 - 0.25 = 0.25 is accepted although epsilon is negative. Non-finite values are
  // refused in each of the four weights and in epsilon.
  for (const Case& c : vector<Case>{
           {1, -0.5, 1e-5, "Batch normalization layer bn has a variance of -0.500000 with epsilon 0.000010"},
           {1, 0.5, -1, "Batch normalization layer bn has a variance of 0.500000 with epsilon -1.000000"},
           {1, 0, 0, "Batch normalization layer bn has a variance of 0.000000 with epsilon 0.000000"},
           {1, NAN, 1e-5, "Batch normalization layer bn has a non-finite value in its vars"},
           {0, INFINITY, 1e-5, "Batch normalization layer bn has a non-finite value in its means"},
           {2, NAN, 1e-5, "Batch normalization layer bn has a non-finite value in its scales"},
           {3, -INFINITY, 1e-5, "Batch normalization layer bn has a non-finite value in its biases"},
           {1, 1, NAN, "Batch normalization layer bn has a non-finite epsilon (nan)"},
           {1, 0.5, -0.25, ""}}) {
    SCOPED_TRACE(c.error);
    OneNode<BatchNormNode> bn(NODE_BATCH_NORM, NnDataShape({0, 3}, true, false));
    bn.node->name = "bn";
    bn.node->axis = 1;
    bn.validate();
    for (int i = 0; i < 4; ++i)
      bn.node->setPlainWeight(i, tensorOf({3}, {1, 2, 3}));
    // Only the middle element is replaced, so a check that looks at the first or last element
    // alone would miss it. This happens after validation and before saving, which leaves the
    // refusal to the load.
    bn.node->setPlainWeight(c.weight, tensorOf({3}, {2, c.value, 3}));
    bn.node->epsilon = c.epsilon;
    stringstream ss;
    bn.node->save(ss);
    BatchNormNode loaded;
    string error = errorOf([&] { loaded.load(ss); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(loaded.getPlainWeights().at(c.weight).getFlattened(false), (vector<double>{2, c.value, 3}));
    } else {
      // Compares just the beginning, so the message may go on after the expected text; a shorter
      // message still fails.
      EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    }
  }
}
