/*
 * Runs the Flatten layer over simulated encrypted tiles in its two modes. The fixture builds an
 * input node and a Flatten node by hand, and each test packs the same six values, runs the layer
 * and unpacks or decrypts the result. With flattening off, the tiles and layout must come out
 * unchanged. With it on, the feature dims merge into one, and the result is compared with the
 * node's clear computation and with a layer restored from a stream.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/nn/NnLayerTestUtils.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "ai/nn/layers/he/FlattenLayer.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/ShapeNodes.h"

using namespace std;
using namespace ulvarix;

namespace {

/// A [batch, 2, 3, 1] activation, logical dims in packed dims 3, 0, 1, 2, feeding a Flatten node.
struct FlattenFixture : LayerFixture
{
  shared_ptr<TcNode> in;
  shared_ptr<FlattenNode> flat;
  TTShape shape = shapeOf({{2, 2}, {3, 4}, {1, 1}, {1, 1}});
  // Entry i names the logical dim held by packed dim i, so the batch (logical 0) sits last, in
  // packed dim 3.
  TensorDimensionMapping layout = TensorDimensionMapping::createFromPerm({1, 2, 3, 0});

  explicit FlattenFixture(bool perform)
  {
    in = tc.addNode(NODE_INPUT, {});
    in->outputMetadata.ttShape = shape;
    in->outputMetadata.tensorDimensionMapping = layout;
    in->outputMetadata.chainIndex = 5;
    flat = dynamic_pointer_cast<FlattenNode>(tc.addNode(NODE_FLATTEN, {in}));
    flat->performFlatten = perform;
    flat->inputShapes = {NnDataShape({0, 2, 3, 1}, true, false)};
    flat->outputShape = NnDataShape({0, 6}, true, false);
  }

  shared_ptr<FlattenLayer> layer()
  {
    auto l = make_shared<FlattenLayer>(*he, nn, flat->index);
    l->init(*flat);
    return l;
  }

  DoubleTensor input() const
  {
    DoubleTensor x({1, 2, 3, 1});
    for (int i = 0; i < 6; ++i)
      x.data()[i] = i - 2.5;
    return x;
  }
};

} // namespace

TEST(FlattenLayerTest, PassThroughKeepsLayout)
{
  FlattenFixture f(false);
  auto l = f.layer();
  EXPECT_EQ(l->getOutputLayout(), f.layout);
  auto x = make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*f.he, f.input(), f.shape, f.layout, 5));
  CTileTensor out(*f.he);
  l->forwardWrapper({x}, out);
  EXPECT_EQ(out.getShape(), x->getShape());
  EXPECT_EQ(f.decrypt(out).getFlattened(false), f.decrypt(*x).getFlattened(false));
}

TEST(FlattenLayerTest, MergesFeatureDims)
{
  FlattenFixture f(true);
  auto l = f.layer();
  // Packed dim 0 now carries the merged logical dim of 2*3*1 = 6 features, packed dims 1 and 2
  // become free (-1), and the batch stays in packed dim 3.
  EXPECT_EQ(l->getOutputLayout(), TensorDimensionMapping::createFromPerm({1, -1, -1, 0}));
  auto x = make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*f.he, f.input(), f.shape, f.layout, 5));
  CTileTensor out(*f.he);
  l->forward({x}, out);
  DoubleTensor res = TensorCircuitUtils::extractLogicalTensor(out, l->getOutputLayout(), 1);
  expectTensorsNear(res, f.flat->tcComputeForwardPlain({f.input()}), 1e-6);

  stringstream ss;
  l->save(ss);
  FlattenLayer loaded(*f.he, f.nn, f.flat->index);
  loaded.load(ss);
  CTileTensor out2(*f.he);
  loaded.forward({x}, out2);
  EXPECT_EQ(f.decrypt(out2).getFlattened(false), f.decrypt(out).getFlattened(false));
}
