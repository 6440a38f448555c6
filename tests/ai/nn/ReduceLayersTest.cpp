/*
 * Tests the encrypted sum and mean reductions against the plain computation of the same circuit
 * node. ReduceFixture builds the node and its packed input shape, and makeLayer creates and
 * initializes the layer under test from it. The tests cover the forward pass, the need to clear
 * unknown slots, the backward pass of the mean, and saving and loading.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/nn/NnLayerTestUtils.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "ai/nn/layers/he/ReduceLayers.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/ReduceNodes.h"

using namespace std;
using namespace ulvarix;

namespace {

/// An input [batch, 4] packed as [features, batch], reduced over the features.
struct ReduceFixture : LayerFixture
{
  shared_ptr<TcNode> in;
  shared_ptr<ReduceNode> node;
  TTShape shape;
  TensorDimensionMapping layout = TensorDimensionMapping::createFromPerm({1, 0});

  ReduceFixture(NodeType type, bool keepDims, bool unknowns = false)
  {
    // Three features in 4 slots leave one unused slot, which can then be marked as unknown; four
    // features fill the tile and leave none.
    int features = unknowns ? 3 : 4;
    shape = shapeOf({{features, 4}, {2, 2}});
    if (unknowns)
      shape.getDim(0).setAreUnusedSlotsUnknown(true);
    in = tc.addNode(NODE_INPUT, {});
    plan(*in, shape, 6);
    in->outputMetadata.tensorDimensionMapping = layout;
    node = dynamic_pointer_cast<ReduceNode>(tc.addNode(type, {in}));
    node->axis = 1;
    node->keepDims = keepDims;
    node->inputShapes = {NnDataShape({0, features}, false, false)};
    node->inputScaleFactors = {1};
    // The mean is carried as the plain sum with a scale of 4, so no division is done under
    // encryption. The first input row, -1, -0.5, 0, 0.5, sums to -1, and reading that at scale 4
    // gives the mean, -0.25.
    node->outputMetadata.scale = type == NODE_REDUCE_MEAN ? 4 : 1;
  }

  // Always [2, 4], so it fits the fixture with four features and not the one with unknown slots.
  DoubleTensor input() const
  {
    DoubleTensor x({2, 4});
    for (int i = 0; i < 8; ++i)
      x.data()[i] = 0.5 * i - 1;
    return x;
  }
};

template <typename L>
shared_ptr<L> makeLayer(ReduceFixture& f)
{
  auto l = make_shared<L>(*f.he, f.nn, f.node->index);
  l->init(*f.node);
  return l;
}

} // namespace

TEST(ReduceLayersTest, SumAndMeanShareTheCiphertext)
{
  for (bool keep : {false, true}) {
    ReduceFixture s(NODE_REDUCE_SUM, keep), m(NODE_REDUCE_MEAN, keep);
    auto sum = makeLayer<ReduceSumLayer>(s);
    auto mean = makeLayer<ReduceMeanLayer>(m);
    // The node reduces logical axis 1, which the layout places in tile dim 0.
    EXPECT_EQ(sum->getReducedDims(), vector<int>{0});
    EXPECT_EQ(sum->getReducedDimSize(), 4);
    // Dropping the reduced axis changes only the logical order; the tile tensor keeps its two dims
    // either way.
    EXPECT_EQ(sum->getOutputLayout().getOrigOrder(), keep ? 2 : 1);
    EXPECT_EQ(sum->getOutputLayout().getOrder(), 2);
    auto x = make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*s.he, s.input(), s.shape, s.layout, 6));
    CTileTensor outSum(*s.he), outMean(*m.he);
    sum->forwardWrapper({x}, outSum);
    // Each fixture has its own context, so the mean layer gets an input packed under its own
    // rather than sharing x.
    auto xm = make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*m.he, m.input(), m.shape, m.layout, 6));
    mean->forward({xm}, outMean);
    // The input was packed at chain index 6, so the sum must use up no level.
    EXPECT_EQ(outSum.getChainIndex(), 6);
    expectTensorsNear(TensorCircuitUtils::extractLogicalTensor(outSum, sum->getOutputLayout(), 1),
                      s.node->tcComputeForwardPlain({s.input()}), 1e-6);
    expectTensorsNear(TensorCircuitUtils::extractLogicalTensor(outMean, mean->getOutputLayout(), 4),
                      m.node->tcComputeForwardPlain({m.input()}), 1e-6);
  }
}

TEST(ReduceLayersTest, UnknownSlotsAreClearedFirst)
{
  // Summing over a dimension takes in its unused slots as well, so unknown content there would
  // spoil the total. Only the layer's decision to clear is checked here; no forward pass is run.
  ReduceFixture f(NODE_REDUCE_SUM, false, true);
  auto l = makeLayer<ReduceSumLayer>(f);
  EXPECT_TRUE(l->requiresClear());
  ReduceFixture clean(NODE_REDUCE_SUM, false);
  EXPECT_FALSE(makeLayer<ReduceSumLayer>(clean)->requiresClear());
}

TEST(ReduceLayersTest, MeanBackwardAndSaving)
{
  ReduceFixture f(NODE_REDUCE_MEAN, true);
  auto l = makeLayer<ReduceMeanLayer>(f);
  // One gradient value per batch entry, with the reduced axis kept at size 1 because the fixture
  // sets keepDims.
  DoubleTensor g({2, 1});
  g.data()[0] = 2;
  g.data()[1] = -1;
  DoubleTensor scaled = g;
  // The incoming gradient is packed at the scale of the node's output, which is 4 for the mean.
  scaled.multiplyScalar(4);
  TTShape gShape = shapeOf({{1, 4}, {2, 2}});
  CTileTensor cg = TensorCircuitUtils::packLogicalTensor(*f.he, scaled, gShape, f.layout, 6);
  vector<shared_ptr<CTileTensor>> grads;
  auto x = make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*f.he, f.input(), f.shape, f.layout, 6));
  l->backwardWrapper(cg, {x}, grads);
  ASSERT_EQ(grads.size(), 1u);
  // The gradient is duplicated over the reduced dim: one value stands for all.
  EXPECT_TRUE(grads[0]->getShape().getDim(0).isFullyDuplicated());
  DoubleTensor res = TensorCircuitUtils::extractLogicalTensor(*grads[0], f.layout, 1);
  DoubleTensor plain = f.node->tcComputeBackwardPlain(g, {f.input()}).at(0);
  for (int b = 0; b < 2; ++b)
    for (int j = 0; j < 4; ++j)
      EXPECT_NEAR(res.at(b, 0), plain.at(b, j), 1e-6);

  stringstream ss;
  l->save(ss);
  ReduceMeanLayer loaded(*f.he, f.nn, f.node->index);
  // This layer was never given init(), so its size is still the unset value -1; the dims and size
  // checked after load() come from the stream alone.
  EXPECT_EQ(loaded.getReducedDimSize(), -1);
  loaded.load(ss);
  EXPECT_EQ(loaded.getReducedDims(), vector<int>{0});
  EXPECT_EQ(loaded.getReducedDimSize(), 4);

  ReduceFixture s(NODE_REDUCE_SUM, true);
  auto sum = makeLayer<ReduceSumLayer>(s);
  // Drops the mean's gradient, so that the final check shows the refused call added nothing.
  grads.clear();
  EXPECT_EQ(errorOf([&] { sum->backward(cg, {x}, grads); }), "ReduceLayer::applyInverseReduceOp - not implemented.");
  EXPECT_TRUE(grads.empty());
}
