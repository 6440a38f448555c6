/*
 * Runs the squeeze, unsqueeze and reshape layers on simulated encryption and checks their output
 * layouts and, for squeeze and reshape, the decrypted values. The fixture builds a circuit of an
 * input node feeding the node under test. A test then fills in that node's axes or shapes, builds
 * a layer on its index and calls init, which settles the layout, before any forward pass. A layout
 * written as a perm gives the logical dim held by each packed dim, with -1 for a free one.
 */
#include <gtest/gtest.h>

#include "ai/nn/NnLayerTestUtils.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "ai/nn/layers/he/ShapeLayers.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/ShapeNodes.h"
#include "hebase/utils/Assert.h"

using namespace std;
using namespace ulvarix;

namespace {

struct ShapeFixture : LayerFixture
{
  shared_ptr<TcNode> in;
  shared_ptr<TcNode> node;
  TTShape shape;
  TensorDimensionMapping layout;

  ShapeFixture(NodeType type, const vector<int>& dims, const TTShape& s, const TensorDimensionMapping& l, int slots)
      : LayerFixture(sim::mockup(sim::requirement(slots, 8))), shape(s), layout(l)
  {
    in = tc.addNode(NODE_INPUT, {});
    plan(*in, shape, 6);
    // The layer's init works out its output layout from this one, so it must be set before a test
    // calls init.
    in->outputMetadata.tensorDimensionMapping = layout;
    node = tc.addNode(type, {in});
    node->inputShapes = {NnDataShape(dims, false, true)};
  }

  DoubleTensor input(const vector<int>& dims) const
  {
    DoubleTensor x(dims);
    // Values climb in steps of 0.5 from -2, so no two are equal and a misplaced element shows up
    // in a comparison.
    for (int i = 0; i < x.size(); ++i)
      x.data()[i] = 0.5 * i - 2;
    return x;
  }
};

} // namespace

TEST(ShapeLayersTest, SqueezeRenumbersOverTheSamePackedDims)
{
  ShapeFixture f(NODE_SQUEEZE, {4, 1, 5}, shapeOf({{4, 4}, {1, 1}, {5, 8}}), identityMapping(3), 32);
  auto sq = dynamic_pointer_cast<SqueezeNode>(f.node);
  sq->axes = {1};
  sq->outputShape = NnDataShape({4, 5}, false, true);
  SqueezeLayer l(*f.he, f.nn, f.node->index);
  l.init(*f.node);
  // Packed dim 1 held the squeezed axis and becomes free. Packed dim 2 stays where it is but now
  // holds logical dim 1 instead of 2.
  EXPECT_EQ(l.getOutputLayout(), TensorDimensionMapping::createFromPerm({0, -1, 1}));
  auto x = f.encrypt(f.shape, f.input({4, 1, 5}), 6);
  CTileTensor out(*f.he);
  l.forwardWrapper({x}, out);
  EXPECT_EQ(out.getShape(), x->getShape());
  // Exact equality fits here because squeezing only relabels dims and leaves the packed values as
  // they were.
  EXPECT_EQ(f.decrypt(out).getFlattened(false), f.decrypt(*x).getFlattened(false));
}

TEST(ShapeLayersTest, UnsqueezeTakesFreePackedDims)
{
  TensorDimensionMapping layout = TensorDimensionMapping::createFromPerm({-1, 0, 1, -1});
  ShapeFixture f(NODE_UNSQUEEZE, {5, 6}, shapeOf({{1, 1}, {5, 8}, {6, 8}, {1, 1}}), layout, 64);
  auto un = dynamic_pointer_cast<UnsqueezeNode>(f.node);
  un->axes = {0, 2};
  un->outputShape = NnDataShape({1, 5, 1, 6}, false, true);
  UnsqueezeLayer l(*f.he, f.nn, f.node->index);
  l.init(*f.node);
  // The old dims 5 and 6 become logical dims 1 and 3 in place, and the new axes 0 and 2 go to the
  // free packed dims 0 and 3 in that order.
  EXPECT_EQ(l.getOutputLayout(), TensorDimensionMapping::createFromPerm({0, 1, 3, 2}));

  un->axes = {0, 1, 2};
  un->outputShape = NnDataShape({1, 1, 5, 1, 6}, false, true);
  UnsqueezeLayer tooMany(*f.he, f.nn, f.node->index);
  // Three new axes need three free packed dims, but the input layout has only two.
  EXPECT_THROW(tooMany.init(*f.node), assert_error);
}

TEST(ShapeLayersTest, ReshapeMovesSlots)
{
  TensorDimensionMapping layout = TensorDimensionMapping::createFromPerm({0, 1, -1});
  ShapeFixture f(NODE_RESHAPE, {2, 4}, shapeOf({{2, 2}, {4, 4}, {1, 1}}), layout, 8);
  auto r = dynamic_pointer_cast<ReshapeNode>(f.node);
  r->newShape = NnDataShape({2, 2, 2}, false, true);
  r->outputShape = r->newShape;
  ReshapeLayer l(*f.he, f.nn, f.node->index);
  l.init(*f.node);
  // The single free packed dim takes the third logical dim, so all three packed dims end up mapped
  // in order.
  EXPECT_EQ(l.getOutputLayout(), identityMapping(3));
  DoubleTensor x = f.input({2, 4});
  CTileTensor out(*f.he);
  auto cx = make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*f.he, x, f.shape, layout, 6));
  l.forward({cx}, out);
  DoubleTensor res = TensorCircuitUtils::extractLogicalTensor(out, l.getOutputLayout(), 1);
  DoubleTensor expected = x;
  expected.reshape({2, 2, 2}, false, false);
  expectTensorsNear(res, expected, 1e-6);

  // One dim more than free packed dims.
  r->newShape = NnDataShape({2, 1, 2, 2}, false, true);
  r->outputShape = r->newShape;
  ReshapeLayer tooDeep(*f.he, f.nn, f.node->index);
  EXPECT_EQ(errorOf([&] { tooDeep.init(*f.node); }), "Internal: NeuralNetUtils: no unmapped dimensions left");
}
