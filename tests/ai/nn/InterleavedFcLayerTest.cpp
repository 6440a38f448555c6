/*
 * Checks the dense layer that works straight on an interleaved image instead of a flattened
 * vector. The fixture plans a Flatten node that still holds the image in separate packed dims, and
 * puts a dense node of 8 inputs and 2 units behind it. Each matching test runs the layer on a
 * fixed image and compares it with the dense node applied to the same image reshaped to 8 values.
 * The variants change the order of packed dims, the state of the free units dim and whether the
 * output is flattened.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/nn/NnLayerTestUtils.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "ai/nn/layers/he/InterleavedFcLayer.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/FcNode.h"
#include "hebase/utils/Assert.h"

using namespace std;
using namespace ulvarix;

namespace {

TTDim inter(int orig, int tile) { return TTDim(orig, tile, 1, false, true); }

/// A channels-last image [batch, 2, 2, 2] packed as [C, X, Y, units, B] feeding a dense layer of 2 units.
struct InterleavedFcFixture : LayerFixture
{
  shared_ptr<TcNode> prev;
  shared_ptr<FcNode> fc;
  TTShape shape;
  TensorDimensionMapping layout;

  // The three arguments cover the variants: a wrong image size, another order of packed dims, and
  // a units dim that is already duplicated. The tile sizes multiply to 2*2*2*2*1 = 16 slots in
  // each of them.
  explicit InterleavedFcFixture(int xSize = 2, const vector<int>& perm = {3, 1, 2, -1, 0}, TTDim units = TTDim(1, 2))
      : LayerFixture(sim::mockup(sim::requirement(16, 8))), layout(TensorDimensionMapping::createFromPerm(perm))
  {
    // Channels, interleaved image rows and columns, the free units dim and the batch, wherever the layout puts them.
    for (int orig : perm)
      shape.addDim(orig == 3    ? TTDim(2, 2)
                   : orig == 1  ? inter(xSize, 2)
                   : orig == 2  ? inter(2, 2)
                   : orig == -1 ? units
                                : TTDim(1, 1));
    tc.getConfig().encryptedParameters = false;
    auto in = tc.addNode(NODE_INPUT, {});
    in->outputShape = NnDataShape({0, 2, 2, 2}, true, false);
    // The dense layer refuses to be first in the network, so a Flatten node stands between it and
    // the input.
    prev = tc.addNode(NODE_FLATTEN, {in});
    plan(*prev, shape, 6);
    prev->outputMetadata.tensorDimensionMapping = layout;
    fc = dynamic_pointer_cast<FcNode>(tc.addNode(FULLY_CONNECTED_NODE, {prev}));
    fc->units = 2;
    fc->interleaved = true;
    // The node sees the 2*2*2 image as 8 features, although the packing keeps rows, columns and
    // channels apart.
    fc->inputShapes = {NnDataShape({0, 8}, true, false)};
    fc->outputShape = NnDataShape({0, 2}, true, false);
    DoubleTensor w({8, 2});
    for (int i = 0; i < w.size(); ++i)
      w.data()[i] = 0.125 * ((i * 3) % 7) - 0.25;
    fc->setPlainWeightShape(0, {8, 2});
    fc->setPlainWeight(0, w);
    fc->setPlainWeightShape(1, {2});
    fc->setPlainWeight(1, tensorOf({2}, {0.5, -0.75}));
    fc->inputScaleFactors = {1};
    fc->outputMetadata.scale = 1;
  }

  shared_ptr<InterleavedFcLayer> layer()
  {
    auto l = make_shared<InterleavedFcLayer>(*he, nn, fc->index);
    l->init(*fc);
    return l;
  }

  /// Runs the layer on a fixed image and checks it against the dense node in the clear.
  CTileTensor forwardMatchesDense(InterleavedFcLayer& l)
  {
    DoubleTensor image({1, 2, 2, 2});
    for (int i = 0; i < image.size(); ++i)
      image.data()[i] = 0.3 * ((i * 5) % 8) - 1;
    CTileTensor out(*he);
    l.forwardWrapper({make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*he, image, shape, layout, 6))},
                     out);
    DoubleTensor flat = image;
    // The weight rows follow the row, column, channel order of the image, which is the order this
    // reshape keeps.
    flat.reshape({1, 8}, false, false);
    expectTensorsNear(TensorCircuitUtils::extractLogicalTensor(out, l.getOutputLayout(), 1),
                      fc->tcComputeForwardPlain({flat}), 1e-6);
    return out;
  }
};

} // namespace

TEST(InterleavedFcLayerTest, ForwardMatchesDenseLayer)
{
  InterleavedFcFixture f;
  auto l = f.layer();
  // The weights hold a different column for each unit, so the input is repeated along the free
  // packed dim 3. The sums run over rows, columns and channels, leaving only the units in dim 3
  // and the batch in dim 4.
  EXPECT_EQ(l->getDimDuplicated(), 3);
  EXPECT_EQ(l->getSummedDims(), (vector<int>{1, 2, 0}));
  EXPECT_TRUE(l->requiresDuplicate());
  EXPECT_TRUE(l->getFlattenedDims().empty());
  EXPECT_EQ(l->getOutputLayout(), TensorDimensionMapping::createFromPerm({-1, -1, -1, 1, 0}));
  f.forwardMatchesDense(*l);

  stringstream ss;
  l->save(ss);
  InterleavedFcLayer loaded(*f.he, f.nn, f.fc->index);
  loaded.load(ss);
  EXPECT_EQ(loaded.getSummedDims(), (vector<int>{1, 2, 0}));
}

TEST(InterleavedFcLayerTest, InputWithDuplicatedUnitsDimMatchesDenseLayer)
{
  // An activation before the layer may leave the free units dim duplicated; the weights must still be laid out.
  InterleavedFcFixture f(2, {3, 1, 2, -1, 0}, TTDim(1, 2, 2));
  auto l = f.layer();
  EXPECT_FALSE(l->requiresDuplicate());
  f.forwardMatchesDense(*l);
}

TEST(InterleavedFcLayerTest, Refusals)
{
  // Three rows give 3*2*2 = 12 packed values for a node with 8 inputs.
  InterleavedFcFixture wrongSize(3);
  EXPECT_EQ(errorOf([&] { wrongSize.layer(); }), "Interleaved FC input shape original sizes X*Y*C should equal 8 but equal 12");

  LayerFixture f;
  auto in = f.tc.addNode(NODE_INPUT, {});
  auto fc = f.tc.addNode(FULLY_CONNECTED_NODE, {in});
  InterleavedFcLayer l(*f.he, f.nn, fc->index);
  EXPECT_EQ(errorOf([&] { l.init(*fc); }), "Interleaved Fully-Connected layer cannot be a first layer of an NN");
}

TEST(InterleavedFcLayerTest, PerformFlattenMatchesDenseLayer)
{
  struct Case
  {
    vector<int> perm, flattened;
    TensorDimensionMapping out;
  };
  // The three image dims collapse into one free dim in their place, so five packed dims become
  // three. With the units after the image the output is {-1, 1, 0}; with the units first it is {1,
  // -1, 0}.
  const Case cases[] = {
      {{3, 1, 2, -1, 0}, {0, 1, 2}, TensorDimensionMapping::createFromPerm({-1, 1, 0})},
      {{-1, 1, 2, 3, 0}, {1, 2, 3}, TensorDimensionMapping::createFromPerm({1, -1, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.perm[0]);
    InterleavedFcFixture f(2, c.perm);
    // Must be set before layer(), because init plans the flattening from the node.
    f.fc->performFlatten = true;
    auto l = f.layer();
    EXPECT_EQ(l->getFlattenedDims(), c.flattened);
    EXPECT_EQ(l->getOutputLayout(), c.out);
    EXPECT_EQ(f.forwardMatchesDense(*l).getShape().getNumDims(), 3);
  }
}
