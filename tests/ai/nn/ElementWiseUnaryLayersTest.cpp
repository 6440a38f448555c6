/*
 * Tests layers that combine one encrypted input with a weight from the node, as a product or a
 * difference. WeightFixture creates the node with its weight, scales and input packing, and
 * layer() plans from it. Results are unpacked by the layer's output layout and compared with the
 * node's plain computation. The layer scales the weight so that the output ends at the requested
 * scale, and duplicates an operand where the sizes call for it.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/nn/NnLayerTestUtils.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "ai/nn/layers/he/ElementWiseUnaryLayers.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/UnaryOpNodes.h"
#include "hebase/utils/Assert.h"

using namespace std;
using namespace ulvarix;

namespace {

DoubleTensor ramp(const vector<int>& shape, double start, double step)
{
  DoubleTensor t(shape);
  for (int i = 0; i < t.size(); ++i)
    t.data()[i] = start + step * i;
  return t;
}

/// An input [batch, 4] packed as [features, batch] combined with a constant weight.
template <typename Node>
struct WeightFixture : LayerFixture
{
  shared_ptr<TcNode> in;
  shared_ptr<Node> node;
  TTShape shape;
  TensorDimensionMapping layout = TensorDimensionMapping::createFromPerm({1, 0});

  WeightFixture(NodeType type, int batch, const DoubleTensor& weight, double sIn = 1, double sOut = 1)
  {
    tc.getConfig().encryptedParameters = false;
    shape = shapeOf({{4, 4}, {batch, 2}});
    in = tc.addNode(NODE_INPUT, {});
    plan(*in, shape, 6);
    in->outputMetadata.tensorDimensionMapping = layout;
    node = dynamic_pointer_cast<Node>(tc.addNode(type, {in}));
    node->inputShapes = {NnDataShape({batch, 4}, false, true)};
    node->setPlainWeightShape(0, weight.getShape());
    node->setPlainWeight(0, weight);
    node->inputScaleFactors = {sIn};
    node->outputMetadata.scale = sOut;
    // The output has batch size 2 even when the input has 1, since the [2, 4] weight then
    // broadcasts it.
    node->outputMetadata.ttShape = shapeOf({{4, 4}, {2, 2}});
  }

  template <typename L>
  shared_ptr<L> layer()
  {
    auto l = make_shared<L>(*he, nn, node->index);
    l->init(*node);
    return l;
  }

  // Takes unscaled values, so the caller passes the same scale that was given as sIn.
  shared_ptr<CTileTensor> encryptInput(const DoubleTensor& x, double scale) const
  {
    DoubleTensor s = x;
    s.multiplyScalar(scale);
    return make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*he, s, shape, layout, 6));
  }
};

} // namespace

TEST(ElementWiseUnaryLayersTest, ProductWithScalesAndBroadcast)
{
  // A [4] weight is padded and duplicated over the batch; a [2, 4] weight duplicates a [1, 4] input.
  for (auto [batch, wShape] : {make_pair(2, vector<int>{4}), make_pair(1, vector<int>{2, 4})}) {
    DoubleTensor w = ramp(wShape, -1, 0.25);
    WeightFixture<MulUnaryNode> f(NODE_MUL_UNARY, batch, w, 2, 8);
    auto l = f.layer<MulUnaryLayer>();
    // The input carries scale 2 and the output needs 8, so the weight gets 8 / 2 = 4. For x = 0.5
    // and w = -1 the product is 1 * -4 = -4, read back at scale 8 as -0.5.
    EXPECT_EQ(l->getWeightScales(), vector<double>{4});
    EXPECT_EQ(l->getWeightLayouts().size(), 1u);
    EXPECT_EQ(l->getDimsDuplicated().empty(), batch == 2);
    DoubleTensor x = ramp({batch, 4}, 0.5, 0.5);
    CTileTensor out(*f.he);
    l->forwardWrapper({f.encryptInput(x, 2)}, out);
    expectTensorsNear(TensorCircuitUtils::extractLogicalTensor(out, l->getOutputLayout(), 8),
                      f.node->tcComputeForwardPlain({x}), 1e-6);
  }
}

TEST(ElementWiseUnaryLayersTest, ProductBackward)
{
  DoubleTensor w = ramp({1, 4}, -1, 0.5);
  WeightFixture<MulUnaryNode> f(NODE_MUL_UNARY, 2, w);
  auto l = f.layer<MulUnaryLayer>();
  DoubleTensor x = ramp({2, 4}, 0.5, 0.25), g = ramp({2, 4}, 1, -0.125);
  auto cx = f.encryptInput(x, 1);
  vector<shared_ptr<CTileTensor>> grads;
  l->backwardWrapper(TensorCircuitUtils::packLogicalTensor(*f.he, g, f.shape, f.layout, 6), {cx}, grads);
  f.node->resetPlainGradients();
  vector<DoubleTensor> plain = f.node->tcComputeBackwardPlain(g, {x});
  // The input gradient is g * w, which is 1 * -1 = -1 in the first element. The weight gradient
  // adds up g * x over the batch, because the weight has batch size 1.
  expectTensorsNear(TensorCircuitUtils::extractLogicalTensor(*grads.at(0), f.layout, 1), plain.at(0), 1e-6);
  DoubleTensor dW =
      TensorCircuitUtils::extractLogicalTensor(*l->getGradients().at(0), l->getWeightLayouts().at(0), 1);
  expectTensorsNear(dW, f.node->getPlainGradients().at(0), 1e-6);

  // The weight decrypts back into the node's plain weight.
  MulUnaryNode copy;
  copy.setPlainWeightShape(0, {1, 4});
  l->decryptDecode(copy);
  expectTensorsNear(copy.getPlainWeights().at(0), w, 1e-6);
}

TEST(ElementWiseUnaryLayersTest, DifferenceInBothOrders)
{
  DoubleTensor w = ramp({1, 4}, 3, -1);
  for (bool weightFirst : {false, true}) {
    WeightFixture<SubUnaryNode> f(NODE_SUB_UNARY, 2, w, 2, 2);
    f.node->weightFirst = weightFirst;
    auto l = f.layer<SubUnaryLayer>();
    // Both operands of a difference need the same scale, here 2. The first element is 0.5 - 3 =
    // -2.5, or 2.5 with the weight first.
    EXPECT_EQ(l->getWeightScales(), vector<double>{2});
    DoubleTensor x = ramp({2, 4}, 0.5, 0.5);
    CTileTensor out(*f.he);
    l->forward({f.encryptInput(x, 2)}, out);
    // No multiplication takes place, so the chain index stays at the input's 6.
    EXPECT_EQ(out.getChainIndex(), 6);
    expectTensorsNear(TensorCircuitUtils::extractLogicalTensor(out, l->getOutputLayout(), 2),
                      f.node->tcComputeForwardPlain({x}), 1e-6);
    vector<shared_ptr<CTileTensor>> grads;
    EXPECT_EQ(errorOf([&] { l->backward(out, {f.encryptInput(x, 2)}, grads); }),
              "HeLayer::backward method not implemented");
  }
}

TEST(ElementWiseUnaryLayersTest, SavedPlanAndUnknownSlots)
{
  DoubleTensor w = ramp({2, 4}, -1, 0.25);
  WeightFixture<MulUnaryNode> f(NODE_MUL_UNARY, 1, w);
  // The batch dim has one sample in two slots, and the spare slot may hold leftovers. The input is
  // therefore cleared before it is duplicated, which takes one level and puts the weight at chain
  // index 5.
  f.in->outputMetadata.ttShape.getDim(1).setAreUnusedSlotsUnknown(true);
  auto l = f.layer<MulUnaryLayer>();
  EXPECT_TRUE(l->requiresClear());
  EXPECT_EQ(l->getWeights().at(0)->getChainIndex(), 5);
  stringstream ss;
  l->save(ss);
  MulUnaryLayer loaded(*f.he, f.nn, f.node->index);
  // The plan comes back through load() alone, without init().
  loaded.load(ss);
  EXPECT_EQ(loaded.getInfo().dimsToDupInStable, l->getInfo().dimsToDupInStable);
  EXPECT_EQ(loaded.getInfo().permToApplyOnOther, l->getInfo().permToApplyOnOther);
}
