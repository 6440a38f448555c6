/*
 * Runs PolyApproxLayer on a mock backend and compares the decrypted results with the exact
 * functions. The fixture builds a two-node circuit, an input feeding an approximation node, and
 * run() packs a plain tensor, applies the layer and unpacks the output. Further tests check the
 * refusal of unsupported settings and the tile shapes for which the layer may split or compress
 * its input before approximating.
 */
#include <gtest/gtest.h>

#include "ai/ModelMode.h"
#include "ai/nn/NnLayerTestUtils.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "ai/nn/layers/he/PolyApproxLayer.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/PolyApproxNode.h"

using namespace std;
using namespace ulvarix;

namespace {

struct ApproxFixture : LayerFixture
{
  shared_ptr<TcNode> in;
  shared_ptr<PolyApproxNode> node;
  // Four features in 4 slots by two batch entries in 2 slots, which fills the 8 slots of the mock
  // context. The logical tensor is [batch, features], so the permutation below puts features in
  // tile dim 0.
  TTShape shape = shapeOf({{4, 4}, {2, 2}});
  TensorDimensionMapping layout = TensorDimensionMapping::createFromPerm({1, 0});

  ApproxFixture(const string& function, const string& method, double minInput, double maxInput)
      : LayerFixture(sim::mockup(sim::requirement(8, 16, true, 3)))
  {
    in = tc.addNode(NODE_INPUT, {});
    plan(*in, shape, -1);
    in->outputMetadata.tensorDimensionMapping = layout;
    node = dynamic_pointer_cast<PolyApproxNode>(tc.addNode(NODE_POLY_APPROX, {in}));
    node->inputShapes = {NnDataShape({0, 4}, false, false)};
    node->function = function;
    node->approximationMethod = method;
    node->minInput = minInput;
    node->maxInput = maxInput;
    node->numIterations = 6;
    node->scale = 4;
    // Input and output scales are both 1, so run() can unpack the result with scale 1 and compare
    // it directly with the function values.
    node->inputScaleFactors = {1};
    node->outputMetadata.scale = 1;
  }

  // Builds a new layer from the node's current fields, so a node must be fully set up before this
  // call.
  shared_ptr<PolyApproxLayer> layer()
  {
    auto l = make_shared<PolyApproxLayer>(*he, nn, node->index);
    l->init(*node);
    return l;
  }

  // Packing uses the same shape, layout and chain index that the constructor planned for the input
  // node. Unpacking asks the layer for its output layout instead of assuming the input's. An
  // unsupported setting surfaces as an exception from this call.
  DoubleTensor run(const DoubleTensor& x)
  {
    auto l = layer();
    CTileTensor out(*he);
    auto cx = make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*he, x, shape, layout, -1));
    l->forwardWrapper({cx}, out);
    return TensorCircuitUtils::extractLogicalTensor(out, l->getOutputLayout(), 1);
  }
};

// Eight evenly spaced samples with both ends included, hence the division by 7. For values(-3, 5)
// the step is 8/7, running from -3 at i = 0 to 5 at i = 7.
DoubleTensor values(double lo, double hi)
{
  DoubleTensor x({2, 4});
  for (int i = 0; i < 8; ++i)
    x.data()[i] = lo + (hi - lo) * i / 7;
  return x;
}

} // namespace

TEST(PolyApproxLayerTest, ApproximationsMatchTheFunctions)
{
  ApproxFixture relu(PolyApproxNode::FUNCTION_RELU, PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS, -3, 5);
  DoubleTensor x = values(-3, 5);
  DoubleTensor r = relu.run(x);
  for (int i = 0; i < 8; ++i)
    EXPECT_NEAR(r.data()[i], max(0.0, x.data()[i]), 0.1) << x.data()[i];

  ApproxFixture isqrt(PolyApproxNode::FUNCTION_INVERSE_SQUARE_ROOT, PolyApproxNode::APPROXIMATION_METHOD_GOLDSCHMIDT,
                      0, 4);
  // Samples start at 0.5 although the declared range starts at 0, because 1/sqrt(x) grows without
  // bound near 0. The expected results run from about 1.414 down to 0.5.
  DoubleTensor y = values(0.5, 4);
  DoubleTensor s = isqrt.run(y);
  for (int i = 0; i < 8; ++i)
    EXPECT_NEAR(s.data()[i], 1 / sqrt(y.data()[i]), 0.05) << y.data()[i];
}

TEST(PolyApproxLayerTest, UnsupportedPairsAreRefused)
{
  const string prefix = "PolyApproxLayer forward failed: the given TcNode specifies an unsupported ";
  struct Case
  {
    string function, method, message;
  };
  // Function names are case-sensitive: "relu" is recognized and only its method is refused, while
  // "ReLU" is refused as a function. The messages are compared in full.
  for (const Case& c : {Case{"1/sqrt", "reluByRoots", prefix + "approximation method for 1/sqrt: reluByRoots"},
                        Case{"relu", "goldschmidt", prefix + "approximation method for ReLU: goldschmidt"},
                        Case{"ReLU", "reluByRoots", prefix + "functionReLU"}}) {
    ApproxFixture f(c.function, c.method, -1, 1);
    EXPECT_EQ(errorOf([&] { f.run(values(-1, 1)); }), c.message);
  }
  // Lying inside the supported range is not enough: [-20, 20] is narrower than [-30, 30] and is
  // still refused.
  ApproxFixture gelu(PolyApproxNode::FUNCTION_GELU, PolyApproxNode::APPROXIMATION_METHOD_GELU_BY_SIGMOID, -20, 20);
  EXPECT_EQ(errorOf([&] { gelu.run(values(-1, 1)); }), "GeLU approximation currently supports only range of [-30,30]");
}

TEST(PolyApproxLayerTest, SplitAndCompressionAroundTheApproximation)
{
  struct Case
  {
    vector<pair<int, int>> dims;
    bool transformer;
  };
  // Each pair is a dimension's size and its slots per tile, and the slots multiply to 16, the size
  // of the mock context. In the first case 8 values in tiles of 2 make 4 tiles along dim 1, and
  // dim 2 has 4 slots for its single value, enough to take them all.
  const Case cases[] = {
      {{{2, 2}, {8, 2}, {1, 4}}, true},  // dim 1 spills into the free dim 2
      {{{1, 8}, {8, 2}}, false},         // tiles of dim 1 compressed into the slack of dim 0
      {{{4, 2}, {4, 2}, {1, 4}}, true},  // both: split, then compression of the split tensor
      {{{2, 2}, {8, 2}, {1, 4}}, false}, // outside transformer mode no split
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.dims[0].first) + "," + to_string(c.dims.size()) + " dims, transformer " + to_string(c.transformer));
    LayerFixture f(sim::mockup(sim::requirement(16, 16, true, 3)));
    // The first and last cases have the same dims, so this mode is the only difference between
    // them. It is set before the nodes are added and the layer is initialized.
    if (c.transformer)
      f.tc.getConfig().mode = ModelMode::TRANSFORMER_MODE;
    TTShape shape = shapeOf(c.dims);
    TensorDimensionMapping layout = identityMapping(shape.getNumDims());
    auto in = f.tc.addNode(NODE_INPUT, {});
    LayerFixture::plan(*in, shape, -1);
    auto node = dynamic_pointer_cast<PolyApproxNode>(f.tc.addNode(NODE_POLY_APPROX, {in}));
    vector<int> sizes = shape.getOriginalSizes(false);
    node->inputShapes = {NnDataShape(sizes, false, true)};
    node->function = PolyApproxNode::FUNCTION_RELU;
    node->approximationMethod = PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS;
    node->minInput = -4;
    node->maxInput = 4;
    node->inputScaleFactors = {1};
    node->outputMetadata.scale = 1;
    PolyApproxLayer l(*f.he, f.nn, node->index);
    l.init(*node);

    DoubleTensor x(sizes);
    // The largest case has 16 values, so inputs run from -3.5 to exactly 4, the upper end of the
    // declared range. A bigger shape would need a wider range or a smaller step.
    for (int i = 0; i < x.size(); ++i)
      x.data()[i] = -3.5 + 0.5 * i;
    auto cx = make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*f.he, x, shape, layout, -1));
    CTileTensor out(*f.he);
    l.forwardWrapper({cx}, out);
    // Whatever regrouping took place inside the layer, the output tile tensor must show the
    // original sizes again.
    EXPECT_EQ(out.getShape().getOriginalSizes(false), sizes);
    DoubleTensor r = TensorCircuitUtils::extractLogicalTensor(out, l.getOutputLayout(), 1);
    // Must stop the test on a mismatch, since the loop below indexes r by the size of x.
    ASSERT_EQ(r.getShape(), sizes);
    for (int i = 0; i < x.size(); ++i)
      EXPECT_NEAR(r.data()[i], max(0.0, x.data()[i]), 0.1) << x.data()[i];
  }
}
