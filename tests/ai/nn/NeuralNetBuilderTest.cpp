/*
 * Builds small ONNX models in memory, parses them into circuits and checks the planning decisions
 * taken on them. The static functions get a circuit, in one test first aligned to a mode by
 * NeuralNetArch, and mark its nodes or answer a question about one. The other decisions need a
 * builder object over an encrypted network, a circuit and a tile layout, so those tests encrypt a
 * small dense network just to have one and plan a different circuit.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetArch.h"
#include "ai/nn/NeuralNetBuilder.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/nn/NnTestNetworks.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/ShapeNodes.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"

using namespace std;
using namespace ulvarix;

namespace {

// Scans in circuit order, so the lowest position wins; -1 means that no node has the type and must
// not reach getNode.
int firstOfType(const TensorCircuit& tc, NodeType type)
{
  for (int i = 0; i < tc.getNumNodes(); ++i)
    if (tc.getNode(i).getType() == type)
      return i;
  return -1;
}

// x [N, 1, 28, 28] -> three 1x1 convolutions with strides (2, 1): input, three convolutions, in that order.
string stridedChainOnnx()
{
  OnnxBuilder o;
  o.input("x", {-1, 1, 28, 28});
  string in = "x";
  for (int i = 0; i < 3; ++i) {
    string w = "w" + to_string(i), out = "c" + to_string(i);
    o.init(w, {1, 1, 1, 1}, {1});
    auto& n = o.node("Conv", {in, w}, {out}, out);
    attrInts(n, "kernel_shape", {1, 1});
    // Strides go rows first. With a 1x1 kernel and no padding n rows become floor((n - 1) / 2) +
    // 1, so 7 rows give 4 and not 3.
    attrInts(n, "strides", {2, 1});
    in = out;
  }
  return o.bytes();
}

// x [N, 1, 4, 4] through the given operators: "conv" (1x1), "bn", "square".
string chainOnnx(const vector<string>& ops)
{
  OnnxBuilder o;
  o.input("x", {-1, 1, 4, 4});
  o.init("two", {}, {2});
  // One value each, since the image has one channel; the node below reads them in the operator's
  // order of scale, bias, mean and variance. All normalisations in a chain share them.
  o.init("s", {1}, {2}).init("b", {1}, {0.5f}).init("m", {1}, {0.1f}).init("v", {1}, {1});
  string in = "x";
  for (size_t i = 0; i < ops.size(); ++i) {
    // Names come from the position, so an operator may occur twice. A string that is neither
    // "conv" nor "bn" ends up as a square.
    string out = "n" + to_string(i);
    if (ops[i] == "conv") {
      string w = "w" + to_string(i);
      o.init(w, {1, 1, 1, 1}, {1});
      attrInts(o.node("Conv", {in, w}, {out}, out), "kernel_shape", {1, 1});
    } else if (ops[i] == "bn")
      o.node("BatchNormalization", {in, "s", "b", "m", "v"}, {out}, out);
    else
      o.node("Pow", {in, "two"}, {out}, out);
    in = out;
  }
  return o.bytes();
}

} // namespace

TEST(NeuralNetBuilderTest, PerFeatureScalesPropagation)
{
  auto he = make_shared<MockupContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(64, 12, 40, 10);
  he->init(req);
  NeuralNetPlain plain;
  plain.init(PlainModelHyperParams(), {make_shared<istringstream>(denseSquareOnnx())}, {"model.onnx"});
  NeuralNet net(*he);
  net.encodeEncrypt(plain, HeProfile::createForTest(req, TTShape({4, 2, 8}), "regular_3D", 2, true, false, NONE,
                                                    false, "SEAL_CKKS"));
  struct Case
  {
    vector<string> ops;
    PerFeatureScalesPropagation expected;
  };
  // The convolution's place decides the three cases: after the normalisation the scales go
  // forward, before it they go backward, and with only a square beside it they stay put.
  for (const Case& c : vector<Case>{{{"bn", "conv"}, FORWARD_PROPAGATION},
                                    {{"conv", "bn", "square"}, BACKWARD_PROPAGATION},
                                    {{"bn", "square"}, NO_PROPAGATION}}) {
    ParsedModel m(chainOnnx(c.ops));
    // Only clear batch-normalisation weights ask for per-feature scales.
    m.tc.getConfig().encryptedParameters = false;
    // The builder is a temporary; its answer stays behind in the nodes of m.tc, where the checks
    // read it.
    NeuralNetBuilder(net, m.tc, TTShape({4, 2, 8})).calcPerFeatureScalesPropagations();
    int bn = firstOfType(m.tc, NODE_BATCH_NORM);
    ASSERT_GE(bn, 0);
    EXPECT_EQ(m.tc.getNode(bn).perFeatureScalesPropagation, c.expected) << c.ops.size();
    for (int i = 0; i < m.tc.getNumNodes(); ++i)
      if (i != bn) {
        EXPECT_EQ(m.tc.getNode(i).perFeatureScalesPropagation, NO_PROPAGATION);
      }
  }
}

TEST(NeuralNetBuilderTest, InterleavingAndFlattenDecisions)
{
  ParsedModel regular(convOnnx());
  NeuralNetArch().alignToMode("regular_5D", regular.tc);
  NeuralNetBuilder::markInterleavedNodes(regular.tc, "regular_5D");
  int conv = firstOfType(regular.tc, CONV_2D_NODE), flatten = firstOfType(regular.tc, NODE_FLATTEN),
      fc = firstOfType(regular.tc, FULLY_CONNECTED_NODE);
  EXPECT_TRUE(dynamic_cast<ConvolutionNode&>(regular.tc.getNode(conv)).interleaved);
  EXPECT_TRUE(dynamic_cast<FcNode&>(regular.tc.getNode(fc)).interleaved);
  // The image feeds only a fully connected node, which does the flattening.
  EXPECT_FALSE(NeuralNetBuilder::shouldPerformOrigTensorFlatteningByFlatten(regular.tc, "regular_5D", flatten));

  ParsedModel columns(convOnnx());
  NeuralNetArch().alignToMode("conv_image_to_col", columns.tc);
  NeuralNetBuilder::markInterleavedNodes(columns.tc, "conv_image_to_col");
  conv = firstOfType(columns.tc, CONV_2D_NODE);
  flatten = firstOfType(columns.tc, NODE_FLATTEN);
  EXPECT_FALSE(dynamic_cast<ConvolutionNode&>(columns.tc.getNode(conv)).interleaved);
  EXPECT_FALSE(dynamic_cast<FcNode&>(columns.tc.getNode(firstOfType(columns.tc, FULLY_CONNECTED_NODE))).interleaved);
  // Right after the convolution the columns are already flat.
  EXPECT_FALSE(NeuralNetBuilder::shouldPerformOrigTensorFlatteningByFlatten(columns.tc, "conv_image_to_col", flatten));
  EXPECT_FALSE(NeuralNetBuilder::shouldPerformOrigTensorFlatteningByFlatten(columns.tc, "conv_image_to_col", conv));
}

TEST(NeuralNetBuilderTest, TileFlatteningByFullyConnectedNode)
{
  ParsedModel dense(denseSquareOnnx());
  int fc = firstOfType(dense.tc, FULLY_CONNECTED_NODE);
  struct Case
  {
    vector<optional<int>> packedToOrig;
    bool expected;
  };
  // Each entry gives the original dimension held by a tile dimension, nullopt for none. The
  // accepted cases keep 1, 2, 3 side by side with the unused dimension just before or after them;
  // the refused ones have a gap inside the run or lack dimension 3.
  for (const Case& c : vector<Case>{{{1, 2, 3, nullopt, 0}, true},
                                    {{nullopt, 1, 2, 3, 0}, true},
                                    {{1, nullopt, 2, 3, 0}, false},
                                    {{1, 2, nullopt, 0}, false},
                                    {{1, 2, 0}, false}})
    EXPECT_EQ(NeuralNetBuilder::shouldPerformTileFlatteningByFc(dense.tc, fc, TensorDimensionMapping(c.packedToOrig)),
              c.expected);
  // Not a fully connected node.
  EXPECT_FALSE(NeuralNetBuilder::shouldPerformTileFlatteningByFc(
      dense.tc, firstOfType(dense.tc, NODE_POLYNOMIAL), TensorDimensionMapping({1, 2, 3, nullopt, 0})));
}

TEST(NeuralNetBuilderTest, RequiredExternalSizes)
{
  // A builder over a network of four nodes; the planned circuit has the same node positions.
  auto he = make_shared<MockupContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(64, 12, 40, 10);
  he->init(req);
  NeuralNetPlain plain;
  plain.init(PlainModelHyperParams(), {make_shared<istringstream>(denseSquareOnnx())}, {"model.onnx"});
  NeuralNet net(*he);
  net.encodeEncrypt(plain, HeProfile::createForTest(req, TTShape({4, 2, 8}), "regular_3D", 2, true, false, NONE,
                                                    false, "SEAL_CKKS"));
  ParsedModel chain(stridedChainOnnx());
  // The builder gets the network and the circuit together, and node positions must mean the same
  // in both, so a differing count ends the test here.
  ASSERT_EQ(chain.tc.getNumNodes(), net.getTensorCircuit().getNumNodes());
  TTShape layout({4, 8, 8, 1, 1});
  NeuralNetBuilder builder(net, chain.tc, layout);

  struct Case
  {
    int tileSize;
    bool isHeight;
    // Columns need just enough tiles to cover them: 28 / 8 rounds up to 4, 28 / 16 to 2, and 28 /
    // 28 is 1. Rows would also fit in 4 tiles of 8, yet 8 is expected, the product of the three
    // strides 2 * 2 * 2.
    int expected;
  };
  // Rows: strides 2 take 28 to 14, 7 and 4; columns keep 28.
  for (const Case& c : vector<Case>{{8, true, 8}, {8, false, 4}, {16, false, 2}, {28, false, 1}})
    EXPECT_EQ(builder.calculateRequiredExternalSizePlan(c.tileSize, c.isHeight), optional<int>(c.expected))
        << c.tileSize << " " << c.isHeight;
  // The stride modes round the tile count up to a power of two.
  EXPECT_EQ(builder.calculateRequiredExternalSize("conv_internal_stride_5D", 8, true), optional<int>(4));
  // 28 / 3 rounds up to 10 tiles, and the next power of two is 16.
  EXPECT_EQ(builder.calculateRequiredExternalSize("conv_internal_stride_5D", 3, true), optional<int>(16));
  // This mode goes by the plan, so it expects the 8 found above and not the 4 of the stride mode.
  EXPECT_EQ(builder.calculateRequiredExternalSize("conv_inter_ext_size_plan_5D", 8, true), optional<int>(8));

  // In a regular mode every dimension becomes interleaved with minimal external sizes.
  optional<TTShape> res = builder.getTileLayoutWithRequiredExternalSizes();
  ASSERT_TRUE(res.has_value());
  for (int i = 0; i < res->getNumDims(); ++i)
    EXPECT_TRUE(res->getDim(i).isInterleaved()) << i;
}
