/*
 * Tests matrix multiplication nodes, both between two inputs and between an input and a weight on
 * either side. The common rule is that the batch dimension must never become a row, column or
 * summed dimension of the product, and the rejected shapes probe it from several directions.
 * Validation comes first and fixes the output shape; forward values and gradients are then checked
 * on small random tensors. validate() hands back the error text, empty on success, so a fixture
 * can be given a new weight shape and validated again.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/nn/BinaryBroadcastingUtils.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/MatMulNodes.h"
#include "ai/tc/NodeFixture.h"
#include "ai/tc/TcTestUtils.h"
#include "hebase/TestUtils.h"
#include "hebase/utils/Assert.h"

using namespace std;
using namespace ulvarix;

namespace {

// The middle part shared by the expected messages. Its leading and trailing spaces belong to the
// text, since the comparisons are exact.
const string NOTE = " with broadcasting. The batch dimension must not be manipulated. ";

} // namespace

TEST(MatMulNodesTest, MinApplicableTileOrder)
{
  // The three results fit one count: rows, summed dimension and columns make 3, and each leading
  // dimension larger than 1 adds one. {2, 1} against {1} adds one, giving 4; {2, 3} against {3}
  // adds two, giving 5.
  EXPECT_EQ(BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder({4, 8}, {8, 3}), 3);
  EXPECT_EQ(BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder({2, 1, 4, 8}, {1, 8, 3}), 4);
  EXPECT_EQ(BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder({2, 3, 4, 8}, {3, 8, 5}), 5);
}

TEST(MatMulNodesTest, BinaryValidationAndPasses)
{
  NodeFixture<MatMulBinaryNode> ok(NODE_MATMUL_BINARY, {sh({0, 4, 3}), sh({0, 3, 5})});
  EXPECT_EQ(ok.validate(), "");
  EXPECT_EQ(ok.node->outputShape, sh({0, 4, 5}));
  EXPECT_EQ(ok.node->getMinApplicableTileOrder(), 4);
  EXPECT_TRUE(ok.node->isMultiplicativeBinaryOp());

  // In 2D the batch dimension would serve as the rows of the left tensor and the summed dimension
  // of the right one.
  NodeFixture<MatMulBinaryNode> flat(NODE_MATMUL_BINARY, {sh({0, 3}), sh({0, 3})});
  EXPECT_EQ(flat.validate(), "NN cannot matrix-multiplay two tensors of shapes [batch,3] (channels last: true) and "
                             "[batch,3] (channels last: true)" +
                                 NOTE +
                                 "Therefore, both tensors must be at least 3D to avoid involving the batch dimension "
                                 "in the matrix multiplication that's performed on the last two dimensions of each "
                                 "tensor");
  NodeFixture<MatMulBinaryNode> orders(NODE_MATMUL_BINARY, {sh({0, 2, 4, 3}), sh({0, 3, 5})});
  EXPECT_NE(orders.validate().find("the order of input shapes must be the same"), string::npos);
  // Two 2D tensors pass here because no dimension is an unsized batch: 4 x 3 times 3 x 5 is a
  // plain product giving 4 x 5.
  NodeFixture<MatMulBinaryNode> fixed(NODE_MATMUL_BINARY, {sh({4, 3}, true), sh({3, 5}, true)});
  EXPECT_EQ(fixed.validate(), "");
  EXPECT_EQ(fixed.node->outputShape, sh({4, 5}, true));

  // b has batch size 1 against 2 in a, so this run also covers broadcasting; the hand-computed sum
  // therefore reads b at batch 0 for batch 1 of the result.
  DoubleTensor a({2, 4, 3}), b({1, 3, 5});
  a.initRandom(-1, 1, 0);
  b.initRandom(-1, 1, 0);
  DoubleTensor y = ok.node->tcComputeForwardPlain({a, b});
  double expected = 0;
  for (int k = 0; k < 3; ++k)
    expected += a.at(1, 2, k) * b.at(0, k, 4);
  EXPECT_NEAR(y.at(1, 2, 4), expected, 1e-12);
  // Both batch entries of a use the same b, so the gradient of b has to add up their
  // contributions.
  expectGradientsMatchFiniteDifferences(*ok.node, {a, b}, false);
  // The backward pass needs both inputs, and passing one trips an assertion.
  EXPECT_THROW(ok.node->tcComputeBackwardPlain(y, {a}), assert_error);
}

TEST(MatMulNodesTest, UnaryValidationAndPasses)
{
  string prefix = "NN cannot matrix-multiplay a tensor of shape [batch,7] (channels last: true) and a weight of shape ";
  NodeFixture<MatMulUnaryNode> right(NODE_MATMUL_UNARY, {sh({0, 7})});
  right.node->weightFirst = false;
  // Input times weight: the 7 columns of the input meet the 7 rows of the weight, the batch stays
  // as rows, and 7 * 2 gives the 14 parameters.
  right.node->setPlainWeightShape(0, {7, 2});
  EXPECT_EQ(right.validate(), "");
  EXPECT_EQ(right.node->outputShape, sh({0, 2}));
  EXPECT_EQ(right.node->getNumParameters(), 14);
  EXPECT_EQ(right.node->getMinApplicableTileOrder(), 3);
  // A 3D weight would make the 2D input gain a leading dimension, moving the batch away from
  // location 0.
  right.node->setPlainWeightShape(0, {1, 7, 2});
  EXPECT_EQ(right.validate(), prefix + "[1,7,2]" + NOTE +
                                  "Since dimensions are added at the beginning of a shape with too few dimensions, and "
                                  "since the batch dimension must stay at location 0, the order of the weight's shape "
                                  "cannot be bigger than that of the input");
  right.node->setPlainWeightShape(0, {7});
  // A 1D weight fails an assertion instead of a shape message, so the step is called directly to
  // check the exception type.
  EXPECT_THROW(right.node->stepValidateAndInitPlainInfo(), assert_error);

  // weightFirst keeps its default here, which puts the weight on the left. The batch of a 2D input
  // would then be the dimension summed against the weight's 7.
  NodeFixture<MatMulUnaryNode> left(NODE_MATMUL_UNARY, {sh({0, 7})});
  left.node->setPlainWeightShape(0, {3, 7});
  EXPECT_EQ(left.validate(), prefix + "[3,7]" + NOTE +
                                 "When the weight tensor is the left tensor of the multiplication, the input must be at "
                                 "least 3D to avoid involving the batch dimension of the input in the matrix "
                                 "multiplication");
  NodeFixture<MatMulUnaryNode> left3(NODE_MATMUL_UNARY, {sh({0, 7, 2})});
  left3.node->setPlainWeightShape(0, {3, 7});
  EXPECT_EQ(left3.validate(), "");
  // For each batch entry, 3 x 7 times 7 x 2 gives 3 x 2.
  EXPECT_EQ(left3.node->outputShape, sh({0, 3, 2}));

  DoubleTensor x({2, 7, 2}), w({3, 7});
  x.initRandom(-1, 1, 0);
  w.initRandom(-1, 1, 0);
  left3.node->setPlainWeight(0, w);
  expectGradientsMatchFiniteDifferences(*left3.node, {x}, true);
  DoubleTensor x2({4, 7}), w2({7, 2});
  x2.initRandom(-1, 1, 0);
  w2.initRandom(-1, 1, 0);
  // The last shape given to this node was the rejected {7}, so it is set back and validated again
  // before a 7 x 2 weight goes in.
  right.node->setPlainWeightShape(0, {7, 2});
  right.validate();
  right.node->setPlainWeight(0, w2);
  expectGradientsMatchFiniteDifferences(*right.node, {x2}, true);

  stringstream ss;
  right.node->save(ss);
  // A fresh node starts with weightFirst true, so reading false shows that the flag came from the
  // stream. The clone must keep it as well, although it drops the weights.
  MatMulUnaryNode loaded;
  loaded.load(ss);
  EXPECT_FALSE(loaded.weightFirst);
  auto clone = dynamic_pointer_cast<MatMulUnaryNode>(right.node->cloneWithoutWeights());
  EXPECT_FALSE(clone->weightFirst);
}
