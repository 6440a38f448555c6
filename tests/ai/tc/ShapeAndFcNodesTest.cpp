/*
 * Runs the nodes that flatten, reshape, squeeze, transpose, slice, reduce or fully connect
 * tensors, one node at a time and on plain data. Each circuit holds an input node and the node
 * under test; a test sets the node's fields, validates it, then reads the derived shapes,
 * parameters and scales or runs small tensors forward and backward. Validation comes before the
 * shape checks because it derives the output shape and rewrites negative axes. Several tests
 * change a field and validate the same node again, so the order of statements matters.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/ReduceNodes.h"
#include "ai/tc/nodes/ShapeNodes.h"
#include "ai/tc/NodeFixture.h"
#include "ai/tc/TcTestUtils.h"
#include "hebase/TestUtils.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

using namespace std;
using namespace ulvarix;

namespace {

using hetest::errorOf;

/// A one-node circuit over the given input shape; the node is validated unless told otherwise.
template <typename T>
struct OneNode
{
  // Declared before node so that it is constructed first; the constructor body then adds both
  // nodes to it.
  TensorCircuit tc{TensorCircuitConfig()};
  shared_ptr<T> node;

  OneNode(NodeType type, const NnDataShape& in)
  {
    // The input is validated at once, which fills its output shape. The node under test is only
    // created here, so that a test can still set fields such as axes or units before calling
    // validate().
    auto input = addInput(tc, in);
    input->stepValidateAndInitPlainInfo();
    node = addTyped<T>(tc, type, {input});
  }
  // Gives the error text, or an empty string when validation succeeds. Calls that drop the result
  // rely on the expectations after them to notice a failure.
  string validate()
  {
    return errorOf([&] { node->stepValidateAndInitPlainInfo(); });
  }
};

} // namespace

// An input node has no predecessor to take a shape from, so it copies inputShapes to its output. A
// default-constructed shape is refused, while a leading 0 is accepted and stands for a batch size
// left open.
TEST(ShapeNodesTest, InputNode)
{
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = tc.addNode(NODE_INPUT, {});
  in->inputShapes = {NnDataShape()};
  EXPECT_THROW(in->stepValidateAndInitPlainInfo(), assert_error);
  in->inputShapes = {sh({0, 4})};
  in->stepValidateAndInitPlainInfo();
  EXPECT_EQ(in->outputShape, sh({0, 4}));
  EXPECT_EQ(in->getMinApplicableTileOrder(), -1);
  EXPECT_EQ(errorOf([&] { in->tcComputeForwardPlain({}); }), "InputNode::tcComputeForwardPlain should not be called");
  // The input node passes its scale through: an output scale of 8 becomes the single input scale
  // factor 8.
  in->outputMetadata.scale = 8;
  in->initScaleHandlingMembers();
  EXPECT_EQ(in->inputScaleFactors, vector<double>{8});
}

// Flattening multiplies the dimensions after the batch, 28 * 28 * 1 = 784, and both flatten and
// reshape keep the elements in their order.
TEST(ShapeNodesTest, FlattenAndReshape)
{
  OneNode<FlattenNode> f(NODE_FLATTEN, sh({0, 28, 28, 1}));
  f.validate();
  EXPECT_EQ(f.node->outputShape, sh({0, 784}));
  // A concrete first dimension is kept as it is: 4 samples of 2 * 3 * 5 = 30 values each.
  OneNode<FlattenNode> fixed(NODE_FLATTEN, sh({4, 2, 3, 5}, true));
  fixed.validate();
  EXPECT_EQ(fixed.node->outputShape, sh({4, 30}, true));
  OneNode<FlattenNode> bad(NODE_FLATTEN, sh({0, 2, 3}));
  EXPECT_EQ(bad.validate(),
            "Flatten layer must have a 4D input, received the following input: [batch,2,3] (channels last: true)");
  // The forward pass goes by the tensor it receives and not by the validated shape: the node was
  // validated for [4,2,3,5], yet [2,2,3,1] comes out as [2,6].
  DoubleTensor x({2, 2, 3, 1});
  x.initRandom(-1, 1, 0);
  DoubleTensor y = fixed.node->tcComputeForwardPlain({x});
  EXPECT_EQ(y.getShape(), (vector<int>{2, 6}));
  EXPECT_EQ(y.getFlattened(false), x.getFlattened(false));

  OneNode<ReshapeNode> r(NODE_RESHAPE, sh({0, 6}));
  // The 0 keeps the batch open, so only the rest has to match: 2 * 3 = 6. The forward pass then
  // takes the batch size, 5 here, from the tensor.
  r.node->newShape = sh({0, 2, 3});
  r.validate();
  EXPECT_EQ(r.node->outputShape, sh({0, 2, 3}));
  DoubleTensor in({5, 6});
  in.initRandom(-1, 1, 0);
  DoubleTensor out = r.node->tcComputeForwardPlain({in});
  EXPECT_EQ(out.getShape(), (vector<int>{5, 2, 3}));
  EXPECT_EQ(out.getFlattened(false), in.getFlattened(false));
  // 7 values per sample cannot hold the 6 that come in, so validating again with the new target is
  // refused.
  r.node->newShape = sh({0, 7});
  EXPECT_EQ(r.validate(), "NN reshape: existing shape [batch,6] (channels last: true) and new shape [batch,7] "
                          "(channels last: true) have different number of elements");
  // Here the element count does match, 3 * 2 = 6, so it is the flags given with the shape that get
  // it refused.
  r.node->newShape = NnDataShape({0, 3, 2}, false, false);
  EXPECT_THROW(r.node->stepValidateAndInitPlainInfo(), assert_error);
}

TEST(ShapeNodesTest, SqueezeUnsqueeze)
{
  // Axis 0 may be squeezed here because its size is a real 1, not an open batch.
  OneNode<SqueezeNode> s(NODE_SQUEEZE, sh({1, 3, 1}, true));
  s.node->axes = {0};
  s.validate();
  EXPECT_EQ(s.node->outputShape.getDimSizes(), (vector<int>{3, 1}));
  OneNode<SqueezeNode> batch(NODE_SQUEEZE, sh({0, 3, 1}));
  // With an open batch the size of axis 0 is not known to be 1, so squeezing it is refused.
  batch.node->axes = {0};
  EXPECT_NE(batch.validate(), "");
  // Negative axes count from the end, and validation writes the result back into the field: -1 in
  // a shape of three dimensions becomes 2.
  batch.node->axes = {-1};
  batch.validate();
  EXPECT_EQ(batch.node->axes, vector<int>{2});
  EXPECT_EQ(batch.node->outputShape, sh({0, 3}));
  DoubleTensor x({4, 3, 1});
  EXPECT_EQ(batch.node->tcComputeForwardPlain({x}).getShape(), (vector<int>{4, 3}));

  OneNode<UnsqueezeNode> u(NODE_UNSQUEEZE, sh({0, 3}));
  u.node->axes = {0};
  EXPECT_EQ(u.validate(), "Illegal axis 0 for unsqueeze, cannot unsqueeze before the batch dimension");
  // Axis 2 lies one past the last dimension of [batch,3], which is allowed and appends a dimension
  // of size 1.
  u.node->axes = {2};
  u.validate();
  EXPECT_EQ(u.node->outputShape, sh({0, 3, 1}));
  EXPECT_EQ(u.node->tcComputeForwardPlain({DoubleTensor({4, 3})}).getShape(), (vector<int>{4, 3, 1}));
}

// Entry i of perm names the input dimension that becomes output dimension i, so {0, 2, 1} turns
// [batch,3,4] into [batch,4,3].
TEST(ShapeNodesTest, Transpose)
{
  OneNode<TransposeNode> t(NODE_TRANSPOSE, sh({0, 3, 4}));
  string prefix = "NN transpose illegal permutation ";
  struct Case
  {
    vector<int> perm;
    string suffix;
  };
  // Each permutation breaks a different rule: two entries for three dimensions, a repeated 1 that
  // leaves out 2, and a complete permutation that moves the batch.
  vector<Case> cases = {
      {{0, 1}, ", permutation and tensor must have the same order"},
      {{0, 1, 1}, ", permutation must include all dimensions, missing dimension 2"},
      {{1, 0, 2}, ", permutation cannot move the batch dimension (0)"},
  };
  for (const Case& c : cases) {
    t.node->perm = c.perm;
    EXPECT_EQ(t.validate(), prefix + vectorToString(c.perm) + " for tensor of shape [batch,3,4] (channels last: true)" +
                                c.suffix);
  }
  t.node->perm = {0, 2, 1};
  t.validate();
  EXPECT_EQ(t.node->outputShape, sh({0, 4, 3}));
  DoubleTensor x({2, 3, 4});
  x.initRandom(-1, 1, 0);
  DoubleTensor y = t.node->tcComputeForwardPlain({x});
  // Swapping the last two dimensions swaps the last two indices, while the sample index 1 stays in
  // front.
  EXPECT_EQ(y.at(1, 3, 2), x.at(1, 2, 3));
  expectGradientsMatchFiniteDifferences(*t.node, {x}, false);

  OneNode<TransposeNode> t4(NODE_TRANSPOSE, sh({0, 2, 3, 4}));
  // This permutation is not its own inverse, unlike {0, 2, 1}. The backward pass must undo it with
  // {0, 3, 1, 2} to take [5,3,4,2] back to [5,2,3,4]; applying perm a second time would give
  // [5,4,2,3].
  t4.node->perm = {0, 2, 3, 1};
  t4.validate();
  DoubleTensor g({5, 3, 4, 2});
  EXPECT_EQ(t4.node->tcComputeBackwardPlain(g, {DoubleTensor({5, 2, 3, 4})}).at(0).getShape(),
            (vector<int>{5, 2, 3, 4}));
}

// The nodes here are built without a circuit, which shows that saving, loading and cloning need
// neither a circuit nor a validated node. The lists have to survive, since they define what the
// node computes.
TEST(ShapeNodesTest, SavedListsAndLimits)
{
  TransposeNode t;
  t.perm = {0, 2, 1};
  stringstream ss;
  t.save(ss);
  TransposeNode loaded;
  loaded.load(ss);
  EXPECT_EQ(loaded.perm, t.perm);
  auto clone = dynamic_pointer_cast<TransposeNode>(t.cloneWithoutWeights());
  EXPECT_EQ(clone->perm, t.perm);
  UnsqueezeNode u;
  u.axes = {1, 3};
  stringstream su;
  u.save(su);
  UnsqueezeNode lu;
  lu.load(su);
  EXPECT_EQ(lu.axes, u.axes);

  // A list count above the limit is refused.
  SqueezeNode s;
  stringstream bad;
  // The qualified call writes only the base class part, so that the list count can be written by
  // hand right behind it, where the load expects it.
  static_cast<TcNode&>(s).TcNode::save(bad);
  BinIoUtils::writeInt32(bad, 100001);
  EXPECT_ANY_THROW(SqueezeNode().load(bad));
}

// Follows one node through changes of its flags. With 784 inputs and 10 units it has 784 * 10
// weights and 10 biases, 7850 parameters in all.
TEST(FcNodeTest, ShapesParametersAndTileOrder)
{
  OneNode<FcNode> fc(FULLY_CONNECTED_NODE, sh({0, 784}));
  fc.node->units = 10;
  fc.validate();
  EXPECT_EQ(fc.node->getPlainWeightShapes(), (vector<vector<int>>{{784, 10}, {10}}));
  EXPECT_EQ(fc.node->outputShape, sh({0, 10}));
  EXPECT_EQ(fc.node->getNumParameters(), 7850);
  EXPECT_EQ(fc.node->getMinApplicableTileOrder(), 3);
  // Interleaving raises the smallest usable tile order from 3 to 5, and it is also the condition
  // for taking per-feature scales on the input.
  fc.node->interleaved = true;
  EXPECT_EQ(fc.node->getMinApplicableTileOrder(), 5);
  EXPECT_TRUE(fc.node->absorbsPerFeatureScales());
  fc.node->updatePerFeatureScaleFactors({1, 2}, true);
  EXPECT_EQ(fc.node->inputPerFeatureScaleFactors, (vector<double>{1, 2}));
  // The last argument selects input (true) or output (false). A fully-connected node takes
  // per-feature scales on its input only, even when interleaved.
  EXPECT_EQ(errorOf([&] { fc.node->updatePerFeatureScaleFactors({1}, false); }),
            "per-feature scales supported only for input");
  fc.node->interleaved = false;
  EXPECT_EQ(errorOf([&] { fc.node->updatePerFeatureScaleFactors({1}, true); }),
            "per-feature scales supported only for interleaved");

  fc.node->hasBias = false;
  // Validated twice on purpose: the list of weight names must be rebuilt each time and not grow.
  // Without the bias one name and 784 * 10 = 7840 parameters remain.
  fc.validate();
  fc.validate();
  EXPECT_EQ(fc.node->getWeightNames(), vector<string>{"weights"});
  EXPECT_EQ(fc.node->getNumParameters(), 7840);

  // A fully-connected node wants [batch, features]; with a third dimension both validation and the
  // tile order query fail.
  OneNode<FcNode> bad(FULLY_CONNECTED_NODE, sh({0, 2, 3}));
  bad.node->units = 2;
  EXPECT_EQ(bad.validate(),
            "Fully-connected layer must have a 2D input, received the following input: [batch,2,3] (channels last: true)");
  EXPECT_THROW(bad.node->getMinApplicableTileOrder(), assert_error);
}

// Checks the arithmetic of one layer from forward pass to weight update, first against a direct
// computation and then against numeric gradients.
TEST(FcNodeTest, ForwardBackwardAndTraining)
{
  OneNode<FcNode> fc(FULLY_CONNECTED_NODE, sh({0, 3}));
  fc.node->units = 2;
  fc.validate();
  fc.node->stepInitRandomWeights(-1, 1, 0);
  DoubleTensor x = tensorOf({4, 3}, {1, 2, 3, 0, -1, 2, 0.5, 0.5, 0.5, 3, -2, 1});
  DoubleTensor y = fc.node->tcComputeForwardPlain({x});
  const DoubleTensor& w = fc.node->getPlainWeights()[0];
  const DoubleTensor& b = fc.node->getPlainWeights()[1];
  // Recomputes each output as b[j] plus the sum over k of x[i][k] * w[k][j], so weights are
  // indexed by input feature first and unit second.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 2; ++j) {
      double expected = b.at(j);
      for (int k = 0; k < 3; ++k)
        expected += x.at(i, k) * w.at(k, j);
      EXPECT_NEAR(y.at(i, j), expected, 1e-12);
    }
  expectGradientsMatchFiniteDifferences(*fc.node, {x}, true);

  // The bias gradient is the column sums of the output gradient.
  fc.node->resetPlainGradients();
  // Rows are samples, so the columns add up to 1 + 3 + 5 + 7 = 16 and 2 + 4 + 6 + 8 = 20. The
  // reset above is needed because backward passes accumulate, and the finite-difference check has
  // already added its own gradients.
  DoubleTensor g = tensorOf({4, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
  fc.node->tcComputeBackwardPlain(g, {x});
  EXPECT_EQ(fc.node->getPlainGradients()[1].getFlattened(false), (vector<double>{16, 20}));

  DoubleTensor before = fc.node->getPlainWeights()[1];
  // The update subtracts rate times gradient, 0.1 * 16 = 1.6 for the first bias, and then zeroes
  // the gradients so that the next backward pass starts afresh.
  fc.node->updatePlainWeights(0.1);
  EXPECT_NEAR(fc.node->getPlainWeights()[1].at(0), before.at(0) - 1.6, 1e-12);
  EXPECT_EQ(fc.node->getPlainGradients()[1].maxAbs(), 0);
  // A node that has no weights or gradients yet must accept an update without throwing.
  OneNode<FcNode> fresh(FULLY_CONNECTED_NODE, sh({0, 3}));
  EXPECT_NO_THROW(fresh.node->updatePlainWeights(0.1));
}

TEST(FcNodeTest, SavedFormAndClone)
{
  OneNode<FcNode> fc(FULLY_CONNECTED_NODE, sh({0, 3}));
  fc.node->units = 2;
  // The bias and interleaved flags are set against their defaults, so a flag lost on the way
  // through the stream would show.
  fc.node->hasBias = false;
  fc.node->performFlatten = true;
  fc.node->interleaved = true;
  fc.validate();
  fc.node->stepInitRandomWeights(-1, 1, 0);
  stringstream ss;
  streamoff n = fc.node->save(ss);
  FcNode loaded;
  // The load must consume exactly as many bytes as the save reported, or whatever follows in the
  // same stream would be read from the wrong place.
  EXPECT_EQ(loaded.load(ss), n);
  EXPECT_EQ(loaded.units, 2);
  EXPECT_FALSE(loaded.hasBias);
  EXPECT_TRUE(loaded.performFlatten);
  EXPECT_TRUE(loaded.interleaved);
  EXPECT_EQ(loaded.getPlainWeights()[0].getFlattened(false), fc.node->getPlainWeights()[0].getFlattened(false));
  auto clone = dynamic_pointer_cast<FcNode>(fc.node->cloneWithoutWeights());
  EXPECT_EQ(clone->units, 2);
  // The clone keeps one slot per weight, but the tensor in it is empty. The expected weight shapes
  // are still known, and the clone belongs to no circuit.
  EXPECT_EQ(clone->getPlainWeights().size(), 1u);
  EXPECT_EQ(clone->getPlainWeights()[0].size(), 0);
  EXPECT_EQ(clone->getPlainWeightShapes(), fc.node->getPlainWeightShapes());
  EXPECT_EQ(clone->tensorCircuit, nullptr);
}

TEST(ReduceNodesTest, ShapesAndScales)
{
  OneNode<ReduceSumNode> r(NODE_REDUCE_SUM, sh({0, 4, 6}));
  // Validation turns -1 into axis 2 of the three dimensions. The reduced dimension is dropped
  // unless keepDims is set, in which case it stays with size 1.
  r.node->axis = -1;
  r.validate();
  EXPECT_EQ(r.node->axis, 2);
  EXPECT_EQ(r.node->outputShape, sh({0, 4}));
  r.node->keepDims = true;
  r.validate();
  EXPECT_EQ(r.node->outputShape, sh({0, 4, 1}));
  // Sums along the last axis: 1 + 2 + 3 = 6 and 4 + 5 + 6 = 15.
  EXPECT_EQ(r.node->tcComputeForwardPlain({tensorOf({1, 2, 3}, {1, 2, 3, 4, 5, 6})}).getFlattened(false),
            (vector<double>{6, 15}));

  OneNode<ReduceMeanNode> small(NODE_REDUCE_MEAN, sh({0, 6}));
  // Reducing axis 1 of [batch,6] would leave the batch dimension alone, which is refused; keepDims
  // makes it legal as [batch,1].
  small.node->axis = 1;
  EXPECT_EQ(small.validate(), "Cannot reduce a tensor of shape [batch,6] (channels last: true) and not keep the "
                              "reduced dim, tensor must be at least 2D");
  small.node->keepDims = true;
  small.validate();
  EXPECT_EQ(small.node->outputShape, sh({0, 1}));
  // The batch axis cannot be reduced, even with keepDims set.
  small.node->axis = 0;
  EXPECT_NE(small.validate(), "");

  OneNode<ReduceMeanNode> mean(NODE_REDUCE_MEAN, sh({0, 8, 3}));
  mean.node->axis = 1;
  mean.validate();
  // The slot for the single input is made by hand because the scale setup is not run here. The
  // mean over 8 elements puts its division into the scale: an input scale of 2 gives 2 * 8 = 16,
  // and asking for an output scale of 4 needs 4 / 8 = 0.5 on the input.
  mean.node->inputScaleFactors = {0};
  mean.node->setInputScaleFactor(2.0, 0);
  EXPECT_EQ(mean.node->outputMetadata.scale, 16.0);
  mean.node->setOutputScaleFactor(4.0);
  EXPECT_EQ(mean.node->inputScaleFactors[0], 0.5);
  // The second argument is the input's index, and this node has only input 0.
  EXPECT_THROW(mean.node->setInputScaleFactor(1, 1), assert_error);
}

TEST(ReduceNodesTest, MeanBackwardAndSlice)
{
  OneNode<ReduceMeanNode> mean(NODE_REDUCE_MEAN, sh({0, 3, 2}));
  mean.node->axis = 1;
  mean.validate();
  DoubleTensor x({2, 3, 2});
  x.initRandom(-1, 1, 0);
  expectGradientsMatchFiniteDifferences(*mean.node, {x}, false);

  OneNode<ReduceMeanNode> m2(NODE_REDUCE_MEAN, sh({0, 3}, false));
  m2.node->axis = 1;
  m2.node->keepDims = true;
  m2.validate();
  // Each of the 3 averaged inputs gets a third of its row's gradient: 3 / 3 = 1 and 6 / 3 = 2.
  vector<DoubleTensor> g = m2.node->tcComputeBackwardPlain(tensorOf({2, 1}, {3, 6}), {DoubleTensor({2, 3})});
  EXPECT_EQ(g[0].getFlattened(false), (vector<double>{1, 1, 1, 2, 2, 2}));
  OneNode<ReduceSumNode> sum(NODE_REDUCE_SUM, sh({0, 3, 2}));
  EXPECT_EQ(errorOf([&] { sum.node->tcComputeBackwardPlain(x, {x}); }), "not implemented");

  OneNode<SliceNode> s(NODE_SLICE, sh({0, 10}));
  // The start is included and the end is not: [2, 5) keeps indices 2, 3 and 4, so the size is 5 -
  // 2 = 3.
  s.node->axes = {1};
  s.node->starts = {2};
  s.node->ends = {5};
  s.validate();
  EXPECT_EQ(s.node->outputShape, sh({0, 3}));
  DoubleTensor in = tensorOf({1, 10}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(s.node->tcComputeForwardPlain({in}).getFlattened(false), (vector<double>{2, 3, 4}));
  // With empty lists validation passes the input shape through unchanged, but the forward pass
  // insists on having something to slice.
  s.node->axes.clear();
  s.node->starts.clear();
  s.node->ends.clear();
  s.validate();
  EXPECT_EQ(s.node->outputShape, sh({0, 10}));
  EXPECT_THROW(s.node->tcComputeForwardPlain({in}), assert_error);
  stringstream ss;
  s.node->axes = {1};
  s.node->starts = {2};
  s.node->ends = {5};
  s.node->save(ss);
  SliceNode loaded;
  loaded.load(ss);
  EXPECT_EQ(loaded.ends, vector<int>{5});
}
