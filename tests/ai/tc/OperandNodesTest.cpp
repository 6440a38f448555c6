/*
 * Checks the element-wise two-input nodes, their counterparts with a stored weight, concatenation
 * and the polynomial activation, all on plain values. Tests build a one-node circuit with
 * NodeFixture, set the node's public members, call validate where axes or output shapes matter,
 * and then run the plain passes or the scale setters directly. Analytic gradients are compared
 * with finite differences. The scale tests take one node through a sequence of settings, so later
 * checks depend on members and flags that earlier lines left behind.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/ModelMode.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/BinaryOpNodes.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/UnaryOpNodes.h"
#include "ai/tc/NodeFixture.h"
#include "ai/tc/TcTestUtils.h"
#include "hebase/TestUtils.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"

using namespace std;
using namespace ulvarix;

namespace {

using hetest::errorOf;

} // namespace

TEST(BinaryOpNodesTest, BroadcastingShapes)
{
  // Shapes are aligned at their last dimension, so [batch,4] would be padded to [1,batch,4] and
  // its batch would land on the dimension of size 8. With an open batch size that is an error.
  NodeFixture<AddBinaryNode> diff(NODE_ADD_BINARY, {sh({0, 8, 4}), sh({0, 4})});
  EXPECT_EQ(diff.validate(),
            "NN cannot perform element-wise binary operation with broadcasting on two tensors of shapes "
            "[batch,8,4] (channels last: true) and [batch,4] (channels last: true), the batch dimension must not be "
            "manipulated. Since dimensions are added at the beginning of a shape with too few dimensions, and since "
            "the batch dimension must stay at location 0, the order of input shapes must be the same");
  // With the batch size fixed at 1 the same padding is accepted: [1,4] becomes [1,1,4] and
  // stretches to [1,8,4].
  NodeFixture<AddBinaryNode> fixed(NODE_ADD_BINARY, {sh({1, 8, 4}, true), sh({1, 4}, true)});
  EXPECT_EQ(fixed.validate(), "");
  EXPECT_EQ(fixed.node->outputShape, sh({1, 8, 4}, true));
  // Both operands may stretch at once: 8 against 1 and 1 against 4 give [batch,8,4].
  NodeFixture<MulBinaryNode> bc(NODE_MUL_BINARY, {sh({0, 8, 1}), sh({0, 1, 4})});
  EXPECT_EQ(bc.validate(), "");
  EXPECT_EQ(bc.node->outputShape, sh({0, 8, 4}));
  EXPECT_TRUE(bc.node->isMultiplicativeBinaryOp());
  EXPECT_EQ(bc.node->getExpectedNumInputs(), 2);
}

TEST(BinaryOpNodesTest, OtherOperandAndScales)
{
  NodeFixture<AddBinaryNode> add(NODE_ADD_BINARY, {sh({0, 8, 4}), sh({0, 8, 4})});
  add.validate();
  EXPECT_EQ(add.node->getIndexOfOther(), 1);
  // The shapes are overwritten without validating again, because the choice is recomputed from
  // them on each call. The smaller operand, 4 against 32, becomes the other one.
  add.node->inputShapes[0] = sh({0, 4});
  add.node->inputShapes[1] = sh({0, 32});
  EXPECT_EQ(add.node->getIndexOfOther(), 0);
  // Transformer mode overrides the size comparison: the second input is the other one although it
  // is larger.
  add.tc.getConfig().mode = ModelMode::TRANSFORMER_MODE;
  EXPECT_EQ(add.node->getIndexOfOther(), 1);
  add.tc.getConfig().mode = "";
  add.node->inputShapes[0] = sh({0, 8, 4});
  add.node->inputShapes[1] = sh({0, 8, 4});
  // An addition needs both terms at one scale, so the ratio brings the other input to the main
  // one: 2 / 8 = 0.25. The output takes the main input's scale of 2.
  add.node->inputScaleFactors = {2, 0};
  add.node->setInputScaleFactor(8, 1);
  EXPECT_EQ(add.node->outputMetadata.scale, 2);
  EXPECT_EQ(add.node->otherScaleRatio, 0.25);
  // Doubling the output scale from 2 to 4 doubles both input scales, so the ratio stays 4 / 16 =
  // 0.25.
  add.node->setOutputScaleFactor(4);
  EXPECT_EQ(add.node->inputScaleFactors, (vector<double>{4, 16}));
  EXPECT_EQ(add.node->otherScaleRatio, 0.25);

  NodeFixture<MulBinaryNode> mul(NODE_MUL_BINARY, {sh({0, 4}), sh({0, 4})});
  mul.validate();
  // Scales multiply in a product, 2 * 8 = 16, so the operands need no aligning and the ratio
  // checked below is 1.
  mul.node->inputScaleFactors = {2, 8};
  mul.node->handleInputScaleFactors();
  EXPECT_EQ(mul.node->outputMetadata.scale, 16);
  // Going from 16 to 64 is a factor of 4, shared evenly as sqrt(4) = 2 per input: 2 becomes 4 and
  // 8 becomes 16.
  mul.node->setOutputScaleFactor(64);
  EXPECT_EQ(mul.node->inputScaleFactors, (vector<double>{4, 16}));
  EXPECT_EQ(mul.node->otherScaleRatio, 1.0);
}

TEST(BinaryOpNodesTest, PlainPassesMatchFiniteDifferences)
{
  // b has size 1 in the middle dimension, so one entry of b meets three entries of a. Its gradient
  // is the sum over those three, and the finite differences below would expose a missing sum.
  DoubleTensor a({2, 3, 4}), b({2, 1, 4});
  a.initRandom(-1, 1, 0);
  b.initRandom(-2, 2, 0);
  NodeFixture<AddBinaryNode> add(NODE_ADD_BINARY, {sh({0, 3, 4}), sh({0, 1, 4})});
  NodeFixture<SubBinaryNode> sub(NODE_SUB_BINARY, {sh({0, 3, 4}), sh({0, 1, 4})});
  NodeFixture<MulBinaryNode> mul(NODE_MUL_BINARY, {sh({0, 3, 4}), sh({0, 1, 4})});
  DoubleTensor sum = add.node->tcComputeForwardPlain({a, b});
  DoubleTensor diff = sub.node->tcComputeForwardPlain({a, b});
  DoubleTensor prod = mul.node->tcComputeForwardPlain({a, b});
  EXPECT_NEAR(sum.at(1, 2, 3), a.at(1, 2, 3) + b.at(1, 0, 3), 1e-12);
  EXPECT_NEAR(diff.at(1, 2, 3), a.at(1, 2, 3) - b.at(1, 0, 3), 1e-12);
  EXPECT_NEAR(prod.at(0, 1, 2), a.at(0, 1, 2) * b.at(0, 0, 2), 1e-12);
  expectGradientsMatchFiniteDifferences(*add.node, {a, b}, false);
  expectGradientsMatchFiniteDifferences(*sub.node, {a, b}, false);
  expectGradientsMatchFiniteDifferences(*mul.node, {a, b}, false);
}

TEST(BinaryOpNodesTest, Concat)
{
  NodeFixture<ConcatNode> c(NODE_CONCAT, {sh({1, 3, 4}, true), sh({1, 5, 4}, true)});
  // A negative axis counts from the end, so -2 of three dimensions is 1. It must be set before
  // validate, which rewrites it and sizes the output as 3 + 5 = 8 along it.
  c.node->axis = -2;
  EXPECT_EQ(c.validate(), "");
  EXPECT_EQ(c.node->axis, 1);
  EXPECT_EQ(c.node->outputShape, sh({1, 8, 4}, true));
  DoubleTensor a({1, 3, 4}), b({1, 5, 4});
  a.initRandom(-1, 1, 0);
  // The value ranges of a and b do not overlap, so an entry taken from the wrong input cannot
  // match by chance. Position 4 lies past a's three rows and is therefore row 4 - 3 = 1 of b.
  b.initRandom(2, 3, 0);
  DoubleTensor y = c.node->tcComputeForwardPlain({a, b});
  EXPECT_EQ(y.at(0, 4, 2), b.at(0, 1, 2));
  EXPECT_EQ(y.at(0, 2, 2), a.at(0, 2, 2));
  expectGradientsMatchFiniteDifferences(*c.node, {a, b}, false);

  // The last dimensions, 4 and 2, differ outside the concatenation axis, where no broadcasting is
  // done.
  NodeFixture<ConcatNode> bad(NODE_CONCAT, {sh({1, 3, 4}, true), sh({1, 5, 2}, true)});
  bad.node->axis = 1;
  EXPECT_EQ(bad.validate(), "The two inputs of Concat layer must be of the same shape along the non-concatenated "
                            "axis, received inputs [1,3,4] (channels last: true) and [1,5,2] (channels last: true) "
                            "with axis 1");
  stringstream ss;
  c.node->otherScaleRatio = 0.5;
  c.node->save(ss);
  ConcatNode loaded;
  loaded.load(ss);
  EXPECT_EQ(loaded.axis, 1);
  EXPECT_EQ(loaded.otherScaleRatio, 0.5);
}

TEST(UnaryOpNodesTest, ValidationMessages)
{
  string prefix = "NN cannot perform element-wise binary operation with broadcasting on a tensor of shape [batch,5] "
                  "(channels last: true) and a weight of shape ";
  // One weight shape and the exact message expected for it; an empty message means that the shape
  // is accepted.
  struct Case
  {
    vector<int> weight;
    string error;
  };
  // The first two are equivalent, as [5] is padded at the front to [1,5]. [3,5] would apply
  // different weights along the batch, and [2,3,5] would push the input's batch away from location
  // 0.
  vector<Case> cases = {
      {{1, 5}, ""},
      {{5}, ""},
      {{3, 5},
       prefix + "[3,5], the batch dimension must not be manipulated. The given input and weight have shapes of the "
                "same order, but dimension 0 of the weight (the batch dimension) must be of size 1 in order to be "
                "duplicated against the batch dimension of the input"},
      {{2, 3, 5},
       prefix + "[2,3,5], the batch dimension must not be manipulated. Since dimensions are added at the beginning of "
                "a shape with too few dimensions, and since the batch dimension must stay at location 0, the order of "
                "the weight's shape cannot be bigger than that of the input"},
  };
  for (const Case& c : cases) {
    // A fresh node per case keeps one weight shape from influencing the next. The weight shape has
    // to be in place before validate, which checks the input against it.
    NodeFixture<AddUnaryNode> f(NODE_ADD_UNARY, {sh({0, 5})});
    f.node->setPlainWeightShape(0, c.weight);
    EXPECT_EQ(f.validate(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(f.node->outputShape, sh({0, 5}));
    }
  }
  // A fixed batch size of 4 lets the weight vary along the batch, so [4,5] is accepted and counts
  // 4 * 5 = 20 parameters.
  NodeFixture<MulUnaryNode> fixed(NODE_MUL_UNARY, {sh({4, 5}, true)});
  fixed.node->setPlainWeightShape(0, {4, 5});
  EXPECT_EQ(fixed.validate(), "");
  EXPECT_EQ(fixed.node->getNumParameters(), 20);
  // No dimensions describe a single scalar: the product over an empty shape is 1, not 0.
  fixed.node->setPlainWeightShape(0, {});
  EXPECT_EQ(fixed.node->getNumParameters(), 1);
}

TEST(UnaryOpNodesTest, PlainPasses)
{
  DoubleTensor x({3, 4}), w({1, 4});
  x.initRandom(-1, 1, 0);
  w.initRandom(-1, 1, 0);
  NodeFixture<SubUnaryNode> sub(NODE_SUB_UNARY, {sh({0, 4})});
  sub.node->setPlainWeight(0, w);
  // The node starts out with the weight as the minuend, w - x; clearing weightFirst turns it into
  // x - w.
  EXPECT_NEAR(sub.node->tcComputeForwardPlain({x}).at(2, 1), w.at(0, 1) - x.at(2, 1), 1e-12);
  sub.node->weightFirst = false;
  EXPECT_NEAR(sub.node->tcComputeForwardPlain({x}).at(2, 1), x.at(2, 1) - w.at(0, 1), 1e-12);
  EXPECT_EQ(errorOf([&] { sub.node->tcComputeBackwardPlain(x, {x}); }), "not implemented");

  NodeFixture<AddUnaryNode> add(NODE_ADD_UNARY, {sh({0, 4})});
  add.node->setPlainWeight(0, w);
  expectGradientsMatchFiniteDifferences(*add.node, {x}, true);
  NodeFixture<MulUnaryNode> mul(NODE_MUL_UNARY, {sh({0, 4})});
  mul.node->setPlainWeight(0, w);
  EXPECT_TRUE(mul.node->isOutputScaleIndependentOfInputScale());
  expectGradientsMatchFiniteDifferences(*mul.node, {x}, true);
  // A node with one input refuses a list of two, even though the shapes agree.
  EXPECT_THROW(add.node->tcComputeBackwardPlain(x, {x, x}), assert_error);

  // False differs from the value the node started with, so reading it back shows that the flag was
  // written to the stream.
  stringstream ss;
  sub.node->save(ss);
  SubUnaryNode loaded;
  loaded.load(ss);
  EXPECT_FALSE(loaded.weightFirst);
}

TEST(PolyNodeTest, PlainPasses)
{
  NodeFixture<PolyNode> p(NODE_POLYNOMIAL, {sh({0, 3})});
  p.node->activationType = PolyNode::polyActivation;
  // Coefficients run from the constant upwards, giving 1 + 2x + 3x^2: 6 at 1, 2 at -1 and 1 + 1 +
  // 0.75 = 2.75 at 0.5.
  p.node->coefs = {1, 2, 3};
  p.validate();
  EXPECT_EQ(p.node->outputShape, sh({0, 3}));
  DoubleTensor x = tensorOf({1, 3}, {1, -1, 0.5});
  EXPECT_EQ(p.node->tcComputeForwardPlain({x}).getFlattened(false), (vector<double>{6, 2, 2.75}));
  // The incoming gradient multiplies the derivative 2 + 6x: 8 * 1, -4 * 1 and 5 * 2 = 10.
  vector<DoubleTensor> g = p.node->tcComputeBackwardPlain(tensorOf({1, 3}, {1, 1, 2}), {x});
  EXPECT_EQ(g[0].getFlattened(false), (vector<double>{8, -4, 10}));
  DoubleTensor r({2, 3});
  r.initRandom(-1, 1, 0);
  expectGradientsMatchFiniteDifferences(*p.node, {r}, false);
  // The square ignores coefs, which still hold the polynomial from above.
  p.node->activationType = PolyNode::squareActivation;
  EXPECT_EQ(p.node->tcComputeForwardPlain({x}).getFlattened(false), (vector<double>{1, 1, 0.25}));
  expectGradientsMatchFiniteDifferences(*p.node, {r}, false);
  // The type is a free string that is checked when a pass runs, so a wrong name shows up there and
  // not on assignment.
  p.node->activationType = "cube";
  EXPECT_EQ(errorOf([&] { p.node->tcComputeForwardPlain({x}); }), "Unsupported activation type: cube");
  EXPECT_EQ(errorOf([&] { p.node->tcComputeBackwardPlain(x, {x}); }), "Unsupported activation type: cube");
}

TEST(PolyNodeTest, NormalisationAndScales)
{
  NodeFixture<PolyNode> p(NODE_POLYNOMIAL, {sh({0, 3})});
  NeuralNetConfig netConfig;
  p.tc.neuralNetConfig = &netConfig;
  p.tc.getConfig().encryptedParameters = false;
  p.node->inputScaleFactors = {1};

  // Squaring squares the scale, 3 to 9, and a requested output scale of 16 is met with sqrt(16) =
  // 4 at the input.
  p.node->activationType = PolyNode::squareActivation;
  EXPECT_TRUE(p.node->isNormalizedPolyMode());
  p.node->setInputScaleFactor(3, 0);
  EXPECT_EQ(p.node->outputMetadata.scale, 9);
  p.node->setOutputScaleFactor(16);
  EXPECT_EQ(p.node->inputScaleFactors[0], 4);

  p.node->activationType = PolyNode::polyActivation;
  // For -x normalised mode holds even with the global flag off. The sign moves into negation,
  // which leaves a leading coefficient of 1 and an output scale of 5 / |-1| = 5.
  p.node->coefs = {0, -1};
  ulvarixInternalFlags().allowPolyNormalization = false;
  EXPECT_TRUE(p.node->isNormalizedPolyMode());
  ulvarixInternalFlags().allowPolyNormalization = true;
  p.node->setInputScaleFactor(5, 0);
  EXPECT_TRUE(p.node->negation);
  EXPECT_EQ(p.node->outputMetadata.scale, 5);
  EXPECT_EQ(p.node->actualCoeffs, (vector<double>{0, 1}));

  // Normalising picks the output scale that turns the leading coefficient into 1. For 5x^4 with
  // input scale 2 that is 2^4 / 5 = 16/5, since 5 * (16/5) / 2^4 = 1.
  p.node->coefs = {1, 2, 3, 4, 5};
  EXPECT_TRUE(p.node->isNormalizedPolyMode());
  EXPECT_EQ(p.node->getPolyEvalType(), MIN_DEPTH);
  p.node->setInputScaleFactor(2, 0);
  EXPECT_EQ(p.node->outputMetadata.scale, 16.0 / 5);
  EXPECT_NEAR(p.node->actualCoeffs.back(), 1, 1e-12);
  // Degree 5 falls outside normalised mode, and the evaluation type moves from least depth to
  // numerical stability. An explicit choice in the network configuration then wins over that
  // default.
  p.node->coefs = {1, 2, 3, 4, 5, 6};
  EXPECT_FALSE(p.node->isNormalizedPolyMode());
  EXPECT_EQ(p.node->getPolyEvalType(), NUMERICAL_STABILITY);
  netConfig.setPolyActivationEvalType(PATERSONSTOCKMAYER);
  EXPECT_EQ(p.node->getPolyEvalType(), PATERSONSTOCKMAYER);

  // Without normalisation, coefficient c of power i becomes c * out / in^i, here with out = 8 and
  // in = 2: 1 * 8, 2 * 8 / 2 and 3 * 8 / 4. The negation is cleared by hand because the -x case
  // turned it on.
  netConfig.setNormalizePolyActivation(false);
  p.node->coefs = {1, 2, 3};
  p.node->negation = false;
  p.node->inputScaleFactors = {2};
  p.node->setOutputScaleFactor(8);
  EXPECT_EQ(p.node->actualCoeffs, (vector<double>{8, 8, 6}));

  netConfig.setNormalizePolyActivation(true);
  // Normalising divides by the leading coefficient, so one close to zero is refused. The limit
  // lies between 1e-11, refused here, and 1e-9, accepted below. The message prints six decimals,
  // hence 0.000000.
  p.node->coefs = {1, 2, 1e-11};
  string msg = errorOf([&] { p.node->setInputScaleFactor(2, 0); });
  EXPECT_EQ(msg, "Encountered polynomial activation of degree 2 where the coefficient of the highest power has a value "
                 "of 0.000000 which equals zero or is very close to zero. This is not allowed unless normalization of "
                 "coefficients is turned off. Please turn it off using NeuralNetConfig::setNormalizePolyActivation(false) "
                 "applied on the NeuralNetConfig object of the plain neural network.");
  p.node->coefs = {1, 2, 1e-9};
  EXPECT_NO_THROW(p.node->setInputScaleFactor(2, 0));
  // The node has one input, so index 1 is out of range; a scale of 0 is refused as well.
  EXPECT_THROW(p.node->setInputScaleFactor(2, 1), assert_error);
  EXPECT_THROW(p.node->setInputScaleFactor(0, 0), assert_error);
  p.node->coefs = {1, 2, 3};
  // Squaring 1e200 exceeds the range of a double, and the resulting infinity is reported as an
  // error.
  EXPECT_NE(errorOf([&] { p.node->setInputScaleFactor(1e200, 0); }).find("Reached an output scale factor of infinity"),
            string::npos);

  // Encrypted coefficients are never normalised.
  p.tc.getConfig().encryptedParameters = true;
  EXPECT_FALSE(p.node->isNormalizedPolyMode());
  // When the activation coefficients stay plain although other parameters are encrypted,
  // normalisation is possible again.
  p.tc.getConfig().plainPolyActivationCoeffsInEncryptedNn = true;
  EXPECT_TRUE(p.node->isNormalizedPolyMode());
}

TEST(PolyNodeTest, SavedFormAndClearing)
{
  NodeFixture<PolyNode> p(NODE_POLYNOMIAL, {sh({0, 3})});
  p.node->activationType = PolyNode::polyActivation;
  p.node->coefs = {0.5, 1, 0.25};
  // These values do not follow from coefs, so the checks below can tell the two stored lists
  // apart.
  p.node->actualCoeffs = {1, 2, 3};
  p.node->negation = true;
  stringstream ss;
  streamoff n = p.node->save(ss);
  PolyNode loaded;
  // The byte count load reports must equal what save wrote, or anything stored after the node
  // would be read from the wrong place.
  EXPECT_EQ(loaded.load(ss), n);
  EXPECT_EQ(loaded.coefs, p.node->coefs);
  EXPECT_EQ(loaded.actualCoeffs, p.node->actualCoeffs);
  EXPECT_TRUE(loaded.negation);
  EXPECT_EQ(loaded.activationType, "poly");
  // The scaled coefficients are derived from the model's parameters, so clearing confidential data
  // has to drop them too.
  p.node->stepClearConfidentialInfo();
  EXPECT_TRUE(p.node->actualCoeffs.empty());
}
