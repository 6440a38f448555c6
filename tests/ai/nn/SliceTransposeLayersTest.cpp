/*
 * Checks the slice and transpose layers on simulated encryption: the layout each reports after
 * init, the decrypted result of a forward pass, and the input that must be refused. Node fields
 * are filled in before init. Results are decoded through the layer's own output layout, so a wrong
 * layout fails the value checks as well. The transpose test also covers the backward pass and a
 * round trip through a stream.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/nn/NnLayerTestUtils.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "ai/nn/layers/he/SliceTransposeLayers.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/ReduceNodes.h"
#include "ai/tc/nodes/ShapeNodes.h"
#include "hebase/utils/Assert.h"

using namespace std;
using namespace ulvarix;

TEST(SliceTransposeLayersTest, SliceByTilesOrByRemap)
{
  // The 16 values span two tiles of 8. Start 8 falls on a tile boundary and keeps 8 to 11 from the
  // second tile, while start 4 falls inside the first tile and keeps 4 to 11 from both.
  for (int start : {8, 4}) {
    LayerFixture f;
    TTShape shape = shapeOf({{16, 8}, {1, 1}});
    // Logical [1, 16] is packed with its long axis first, so slicing logical axis 1 acts on packed
    // dim 0.
    TensorDimensionMapping layout = TensorDimensionMapping::createFromPerm({1, 0});
    auto in = f.tc.addNode(NODE_INPUT, {});
    LayerFixture::plan(*in, shape, 6);
    in->outputMetadata.tensorDimensionMapping = layout;
    auto node = dynamic_pointer_cast<SliceNode>(f.tc.addNode(NODE_SLICE, {in}));
    node->inputShapes = {NnDataShape({1, 16}, false, true)};
    node->axes = {1};
    node->starts = {start};
    node->ends = {12};
    SliceLayer l(*f.he, f.nn, node->index);
    l.init(*node);
    EXPECT_EQ(l.getOutputLayout(), layout);
    DoubleTensor x({1, 16});
    for (int i = 0; i < 16; ++i)
      x.data()[i] = i;
    CTileTensor out(*f.he);
    l.forwardWrapper({make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*f.he, x, shape, layout, 6))},
                     out);
    DoubleTensor res = TensorCircuitUtils::extractLogicalTensor(out, layout, 1);
    ASSERT_EQ(res.getShape(), (vector<int>{1, 12 - start}));
    // Each input value equals its own index, so element i of the result must read start + i.
    for (int i = 0; i < 12 - start; ++i)
      EXPECT_NEAR(res.at(0, i), start + i, 1e-6);
  }
}

TEST(SliceTransposeLayersTest, EmptySliceIsRefused)
{
  LayerFixture f;
  auto in = f.tc.addNode(NODE_INPUT, {});
  auto node = f.tc.addNode(NODE_SLICE, {in});
  SliceLayer l(*f.he, f.nn, node->index);
  // The node's axes, starts and ends were left empty, and init has to reject that rather than pass
  // the input through.
  EXPECT_THROW(l.init(*node), invalid_argument);
}

TEST(SliceTransposeLayersTest, TransposeIsMetadataOnly)
{
  LayerFixture f;
  TTShape shape = shapeOf({{1, 1}, {2, 2}, {4, 4}});
  auto in = f.tc.addNode(NODE_INPUT, {});
  LayerFixture::plan(*in, shape, 6);
  auto node = dynamic_pointer_cast<TransposeNode>(f.tc.addNode(NODE_TRANSPOSE, {in}));
  node->inputShapes = {NnDataShape({1, 2, 4}, false, true)};
  node->outputShape = NnDataShape({1, 4, 2}, false, true);
  node->perm = {0, 2, 1};
  node->inputScaleFactors = {1};
  node->outputMetadata.scale = 1;
  TransposeLayer l(*f.he, f.nn, node->index);
  l.init(*node);
  // The packed dim of size 2 now holds logical dim 2 and the one of size 4 holds logical dim 1,
  // which gives [1, 4, 2] without moving a slot.
  EXPECT_EQ(l.getOutputLayout(), TensorDimensionMapping::createFromPerm({0, 2, 1}));
  EXPECT_EQ(l.getPackedPerm(), (vector<int>{0, 2, 1}));

  DoubleTensor x({1, 2, 4});
  for (int i = 0; i < 8; ++i)
    x.data()[i] = i;
  auto cx = f.encrypt(shape, x, 6);
  CTileTensor out(*f.he);
  l.forward({cx}, out);
  DoubleTensor res = TensorCircuitUtils::extractLogicalTensor(out, l.getOutputLayout(), 1);
  DoubleTensor expected = x;
  expected.reorderDims({0, 2, 1});
  expectTensorsNear(res, expected, 1e-6);

  vector<shared_ptr<CTileTensor>> grads;
  l.backward(out, {cx}, grads);
  // The output stands in for the incoming gradient. Since transposing only relabels dims, the
  // gradient comes back with the same packed values.
  EXPECT_EQ(f.decrypt(*grads.at(0)).getFlattened(false), f.decrypt(out).getFlattened(false));
  // The scale is changed on the node after init, and the next backward call must still notice that
  // it no longer agrees with the input factor of 1.
  node->outputMetadata.scale = 2;
  EXPECT_THROW(l.backward(out, {cx}, grads), assert_error);

  stringstream ss;
  l.save(ss);
  TransposeLayer loaded(*f.he, f.nn, node->index);
  // The loaded layer is never initialised, so both perms can only come from the stream.
  loaded.load(ss);
  EXPECT_EQ(loaded.getPerm(), (vector<int>{0, 2, 1}));
  EXPECT_EQ(loaded.getPackedPerm(), (vector<int>{0, 2, 1}));
}
