/*
 * Tests the two-input layers for addition, concatenation, subtraction and product by comparing
 * decrypted results with the same node evaluated on plain tensors. TwoInputs builds a small
 * circuit with two planned inputs; a test adjusts its node, has layer() plan from it, then
 * encrypts ramps in the layouts of the inputs and runs the layer. One input is the stable operand,
 * and the other is duplicated, reordered or scaled to fit it. Node changes that affect the layout
 * plan have to come before layer(), since init() reads the node there.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/nn/NnLayerTestUtils.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/nn/layers/he/AddBinaryLayer.h"
#include "ai/nn/layers/he/ConcatLayer.h"
#include "ai/nn/layers/he/ElementWiseBinaryLayers.h"
#include "ai/tc/nodes/BinaryOpNodes.h"
#include "hebase/utils/Assert.h"

using namespace std;
using namespace ulvarix;

namespace {

// Distinct values make a misplaced slot show up in the comparison. With start -2 the data runs -2,
// -1.5, -1 and so on in storage order.
DoubleTensor ramp(const vector<int>& shape, double start)
{
  DoubleTensor t(shape);
  for (int i = 0; i < t.size(); ++i)
    t.data()[i] = start + 0.5 * i;
  return t;
}

/// Two planned inputs of a two-input node, both in identity layouts over 3 dims.
template <typename Node>
struct TwoInputs : LayerFixture
{
  shared_ptr<TcNode> in, a, b;
  shared_ptr<Node> node;
  TTShape shapeA, shapeB;

  // The given type must create a node of class Node, or the cast below yields null and the next
  // line dereferences it. dimsA and dimsB are logical sizes, while sa and sb pair the size of a
  // dim with its tile size.
  TwoInputs(NodeType type, const vector<int>& dimsA, const vector<int>& dimsB, const TTShape& sa, const TTShape& sb)
      : shapeA(sa), shapeB(sb)
  {
    in = tc.addNode(NODE_INPUT, {});
    a = tc.addNode(NODE_FLATTEN, {in});
    b = tc.addNode(NODE_FLATTEN, {in});
    plan(*a, shapeA, 6);
    plan(*b, shapeB, 6);
    node = dynamic_pointer_cast<Node>(tc.addNode(type, {a, b}));
    node->inputShapes = {NnDataShape(dimsA, false, true), NnDataShape(dimsB, false, true)};
    node->inputScaleFactors = {1, 1};
    node->outputMetadata.scale = 1;
    node->outputMetadata.ttShape = shapeA;
  }

  // Builds a new layer at every call, so one fixture can serve several tests of the same plan.
  template <typename Layer>
  shared_ptr<Layer> layer()
  {
    auto l = make_shared<Layer>(*he, nn, node->index);
    l->init(*node);
    return l;
  }
};

} // namespace

TEST(BinaryLayersTest, AddBroadcastsTheSmallerInput)
{
  // Input 1 has size 1 in dim 1 where input 0 has size 4, so it becomes the other operand and is
  // duplicated along that dim. The first output element is -2 + 3 = 1.
  TwoInputs<AddBinaryNode> f(NODE_ADD_BINARY, {1, 4, 2}, {1, 1, 2}, shapeOf({{1, 1}, {4, 4}, {2, 2}}),
                             shapeOf({{1, 1}, {1, 4}, {2, 2}}));
  auto l = f.layer<AddBinaryLayer>();
  EXPECT_EQ(l->getIndexOfOther(), 1);
  EXPECT_EQ(l->getInfo().dimsToDupInOther, vector<int>{1});
  EXPECT_TRUE(l->getInfo().dimsToDupInStable.empty());
  EXPECT_FALSE(l->shouldReorderDimsAndModifyTileLayoutOfOther());
  EXPECT_TRUE(l->getUsedTiles().empty());

  DoubleTensor x = ramp({1, 4, 2}, -2), y = ramp({1, 1, 2}, 3);
  auto cx = f.encrypt(f.shapeA, x, 6);
  auto cy = f.encrypt(f.shapeB, y, 6);
  CTileTensor out(*f.he);
  l->forwardWrapper({cx, cy}, out);
  DoubleTensor expected = f.node->tcComputeForwardPlain({x, y});
  expectTensorsNear(f.decrypt(out), expected, 1e-6);
  // The duplication must work on a copy: the caller's tensor is unchanged and is used again below.
  EXPECT_EQ(cy->getShape().getDim(1).getNumDuplicated(), 1);

  // Saved and reloaded, the layer plans the same and computes the same.
  stringstream ss;
  l->save(ss);
  AddBinaryLayer loaded(*f.he, f.nn, f.node->index);
  loaded.load(ss);
  EXPECT_EQ(loaded.getIndexOfOther(), 1);
  CTileTensor out2(*f.he);
  loaded.forward({cx, cy}, out2);
  expectTensorsNear(f.decrypt(out2), expected, 1e-6);

  // Backward: the broadcast input's gradient is summed over the broadcast dim.
  DoubleTensor g = ramp({1, 4, 2}, 1);
  vector<shared_ptr<CTileTensor>> grads;
  l->backwardWrapper(*f.encrypt(f.shapeA, g, 6), {cx, cy}, grads);
  ASSERT_EQ(grads.size(), 2u);
  expectTensorsNear(f.decrypt(*grads[0]), g, 1e-6);
  vector<DoubleTensor> plainGrads = f.node->tcComputeBackwardPlain(g, {x, y});
  // Only row 0 is read, since input 1 has logical size 1 in dim 1. Its two entries total 22, the
  // sum of the eight values 1 to 4.5 in g.
  DoubleTensor g1 = f.decrypt(*grads[1]);
  for (int j = 0; j < 2; ++j)
    EXPECT_NEAR(g1.at(0, 0, j), plainGrads[1].at(0, 0, j), 1e-6);
}

TEST(BinaryLayersTest, AddRescalesTheOtherOperand)
{
  TTShape s = shapeOf({{1, 1}, {4, 4}, {2, 2}});
  TwoInputs<AddBinaryNode> f(NODE_ADD_BINARY, {1, 4, 2}, {1, 4, 2}, s, s);
  // A ratio of 2 makes the layer multiply input 1 before adding: the first element is 0 + 2 * 1 =
  // 2 and the next 0.5 + 2 * 1.5 = 3.5.
  f.node->otherScaleRatio = 2;
  auto l = f.layer<AddBinaryLayer>();
  EXPECT_TRUE(l->shouldExplicitlyMultOther());
  DoubleTensor x = ramp({1, 4, 2}, 0), y = ramp({1, 4, 2}, 1);
  CTileTensor out(*f.he);
  l->forward({f.encrypt(s, x, 6), f.encrypt(s, y, 6)}, out);
  DoubleTensor res = f.decrypt(out);
  for (int i = 0; i < res.size(); ++i)
    EXPECT_NEAR(res.data()[i], x.data()[i] + 2 * y.data()[i], 1e-6);

  // The existing layer sees the new ratio without another init(). A ratio this close to 1 counts
  // as 1 and needs no multiplication.
  f.node->otherScaleRatio = 1 + 1e-12;
  EXPECT_FALSE(l->shouldExplicitlyMultOther());

  // Unequal input and output scales cannot be trained through.
  f.node->outputMetadata.scale = 2;
  vector<shared_ptr<CTileTensor>> grads;
  EXPECT_THROW(l->backward(out, {f.encrypt(s, x, 6), f.encrypt(s, y, 6)}, grads), assert_error);

  EXPECT_THROW(l->getEstimatedMemoryUsageBytes(), assert_error);
}

TEST(BinaryLayersTest, ConcatJoinsAlongAxis)
{
  // Sizes 2 and 3 join to 5 along dim 1. Input 0 fills a whole tile of size 2 there, so input 1
  // starts on a tile boundary.
  TwoInputs<ConcatNode> f(NODE_CONCAT, {1, 2, 4}, {1, 3, 4}, shapeOf({{1, 1}, {2, 2}, {4, 4}}),
                          shapeOf({{1, 1}, {3, 2}, {4, 4}}));
  f.node->axis = 1;
  auto l = f.layer<ConcatLayer>();
  EXPECT_EQ(l->getConcatDim(), 1);
  TTShape newLayout = l->getNewTileLayoutForOther();
  EXPECT_EQ(newLayout.getDim(1).getTileSize(), 2);
  EXPECT_EQ(newLayout.getDim(1).getOriginalSize(), -1);

  DoubleTensor x = ramp({1, 2, 4}, 0), y = ramp({1, 3, 4}, 10);
  auto cx = f.encrypt(f.shapeA, x, 6);
  auto cy = f.encrypt(f.shapeB, y, 6);
  CTileTensor out(*f.he);
  l->forward({cx, cy}, out);
  expectTensorsNear(f.decrypt(out), f.node->tcComputeForwardPlain({x, y}), 1e-6);

  // The gradient has the joined size 5: rows 0 and 1 belong to input 0, rows 2 to 4 to input 1.
  DoubleTensor g = ramp({1, 5, 4}, 1);
  vector<shared_ptr<CTileTensor>> grads;
  l->backward(*f.encrypt(shapeOf({{1, 1}, {5, 2}, {4, 4}}), g, 6), {cx, cy}, grads);
  vector<DoubleTensor> plainGrads = f.node->tcComputeBackwardPlain(g, {x, y});
  expectTensorsNear(f.decrypt(*grads[0]), plainGrads[0], 1e-6);
  expectTensorsNear(f.decrypt(*grads[1]), plainGrads[1], 1e-6);

  stringstream ss;
  l->save(ss);
  ConcatLayer loaded(*f.he, f.nn, f.node->index);
  loaded.load(ss);
  EXPECT_EQ(loaded.getConcatDim(), 1);
}

TEST(BinaryLayersTest, ReorderedOtherOperand)
{
  // Input 1 is packed with its two last dims swapped; the layer moves it into input 0's layout.
  TwoInputs<AddBinaryNode> f(NODE_ADD_BINARY, {1, 2, 4}, {1, 2, 4}, shapeOf({{1, 1}, {2, 2}, {4, 4}}),
                             shapeOf({{1, 1}, {4, 2}, {2, 4}}));
  // Must be set before layer(), which plans the permutation from it.
  f.b->outputMetadata.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({0, 2, 1});
  auto l = f.layer<AddBinaryLayer>();
  ASSERT_EQ(l->getIndexOfOther(), 1);
  EXPECT_TRUE(l->shouldReorderDimsAndModifyTileLayoutOfOther());
  EXPECT_EQ(l->getInfo().permToApplyOnOther, (vector<int>{0, 2, 1}));
  DoubleTensor x = ramp({1, 2, 4}, 0), y = ramp({1, 2, 4}, 5);
  // The packed copy holds y.at(0, 1, 0) at (0, 0, 1) to match shapeB, while y keeps the logical
  // order for the plain computation.
  DoubleTensor yPacked = y;
  yPacked.reorderDims({0, 2, 1});
  CTileTensor out(*f.he);
  l->forward({f.encrypt(f.shapeA, x, 6), f.encrypt(f.shapeB, yPacked, 6)}, out);
  expectTensorsNear(f.decrypt(out), f.node->tcComputeForwardPlain({x, y}), 1e-6);
}

TEST(BinaryLayersTest, SubtractionKeepsInputOrder)
{
  TTShape big = shapeOf({{1, 1}, {4, 4}, {2, 2}});
  TTShape small = shapeOf({{1, 1}, {1, 4}, {2, 2}});
  // Equal shapes: input 1 is the other operand and the difference is negated.
  TwoInputs<SubBinaryNode> same(NODE_SUB_BINARY, {1, 4, 2}, {1, 4, 2}, big, big);
  // A smaller input 0 is the other operand and is duplicated.
  TwoInputs<SubBinaryNode> bcast(NODE_SUB_BINARY, {1, 1, 2}, {1, 4, 2}, small, big);
  // The first element is -1 - 3 = -4 in both cases, so swapped operands would show as 4.
  for (auto* f : {&same, &bcast}) {
    auto l = f->layer<SubBinaryLayer>();
    DoubleTensor x = ramp(f->node->inputShapes[0].getDimSizesWithNonDegenerateBatchSize(), -1);
    DoubleTensor y = ramp(f->node->inputShapes[1].getDimSizesWithNonDegenerateBatchSize(), 3);
    CTileTensor out(*f->he);
    l->forward({f->encrypt(f->shapeA, x, 6), f->encrypt(f->shapeB, y, 6)}, out);
    expectTensorsNear(f->decrypt(out), f->node->tcComputeForwardPlain({x, y}), 1e-6);
  }
  EXPECT_EQ(same.layer<SubBinaryLayer>()->getIndexOfOther(), 1);
  EXPECT_EQ(bcast.layer<SubBinaryLayer>()->getIndexOfOther(), 0);

  // Backward of equal shapes: the output gradient and its negation.
  auto l = same.layer<SubBinaryLayer>();
  DoubleTensor g = ramp({1, 4, 2}, 1);
  vector<shared_ptr<CTileTensor>> grads;
  auto x = same.encrypt(big, g, 6);
  // The gradients of a difference do not depend on the input values, so one tensor can serve as
  // both inputs.
  l->backwardWrapper(*same.encrypt(big, g, 6), {x, x}, grads);
  DoubleTensor g0 = same.decrypt(*grads[0]), g1 = same.decrypt(*grads[1]);
  for (int i = 0; i < g.size(); ++i) {
    EXPECT_NEAR(g0.data()[i], g.data()[i], 1e-6);
    EXPECT_NEAR(g1.data()[i], -g.data()[i], 1e-6);
  }
}

TEST(BinaryLayersTest, ProductForwardAndBackward)
{
  TTShape big = shapeOf({{1, 1}, {4, 4}, {2, 2}});
  TTShape small = shapeOf({{1, 1}, {1, 4}, {2, 2}});
  TwoInputs<MulBinaryNode> f(NODE_MUL_BINARY, {1, 4, 2}, {1, 1, 2}, big, small);
  f.node->otherScaleRatio = 2; // ignored by a product
  auto l = f.layer<MulBinaryLayer>();
  EXPECT_FALSE(l->shouldExplicitlyMultOther());
  DoubleTensor x = ramp({1, 4, 2}, -1), y = ramp({1, 1, 2}, 2);
  auto cx = f.encrypt(big, x, 6), cy = f.encrypt(small, y, 6);
  CTileTensor out(*f.he);
  l->forward({cx, cy}, out);
  // The inputs are at chain index 6, and the multiplication uses up one level.
  EXPECT_EQ(out.getChainIndex(), 5);
  expectTensorsNear(f.decrypt(out), f.node->tcComputeForwardPlain({x, y}), 1e-6);

  DoubleTensor g = ramp({1, 4, 2}, 0.5);
  vector<shared_ptr<CTileTensor>> grads;
  l->backward(*f.encrypt(big, g, 6), {cx, cy}, grads);
  // Input 0 gets g times y. Input 1 gets g times x summed over the broadcast dim, and its two
  // entries total 24.
  vector<DoubleTensor> plain = f.node->tcComputeBackwardPlain(g, {x, y});
  expectTensorsNear(f.decrypt(*grads[0]), plain[0], 1e-6);
  DoubleTensor g1 = f.decrypt(*grads[1]);
  for (int j = 0; j < 2; ++j)
    EXPECT_NEAR(g1.at(0, 0, j), plain[1].at(0, 0, j), 1e-6);
}
