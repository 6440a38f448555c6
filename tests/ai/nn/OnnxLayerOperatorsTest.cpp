/*
 * Builds small ONNX graphs in memory, imports them as tensor circuits and checks node types,
 * attributes, folded weights or the text of a refusal. Many checks start from convModel, whose
 * output c has shape [N, 2, 2, 2], and append the operator under test; refusals go through
 * prefixError. Where output values matter, the plain info is set up first and the circuit is then
 * run in the clear and compared with values computed in the test. Operators on constants alone
 * leave no node, so the node indexes used here count only what remains.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "ai/nn/OnnxTestUtils.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/BinaryOpNodes.h"
#include "ai/tc/nodes/MatMulNodes.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/ReduceNodes.h"
#include "ai/tc/nodes/ShapeNodes.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "ai/tc/steps/TcComputeForwardPlain.h"
#include "hebase/utils/Assert.h"
#include "math/PlainPolyApprox.h"

using namespace std;
using namespace ulvarix;

namespace {

// Appends to a new attribute, so an empty list still leaves the attribute on the node; the refusal
// of empty Unsqueeze axes depends on that.
void attrInts(onnx::NodeProto& node, const string& name, const vector<int64_t>& values)
{
  auto& a = addAttr(node, name, onnx::AttributeProto::INTS);
  for (int64_t v : values)
    a.add_ints(v);
}

void attrString(onnx::NodeProto& node, const string& name, const string& value)
{
  addAttr(node, name, onnx::AttributeProto::STRING).set_s(value);
}

// x [N, 1, 3, 3] -> Conv(W [2, 1, 2, 2], B [2]) -> "c" of shape [N, 2, 2, 2]
OnnxBuilder convModel(bool bias = true, int64_t batch = -1)
{
  // Tests edit the result by position: the convolution is node 0 and kernel_shape its attribute 0,
  // so anything added ahead of these shifts the indexes they use. Without a bias, B stays in the
  // graph as an initializer that the convolution does not read. A batch of -1 leaves the first
  // dimension symbolic.
  OnnxBuilder b;
  b.input("x", {batch, 1, 3, 3});
  b.init("W", {2, 1, 2, 2}, {1, 0, 0, -1, 0.5, 0.5, 0.5, 0.5});
  b.init("B", {2}, {1, -1});
  auto& n = b.node("Conv", bias ? vector<string>{"x", "W", "B"} : vector<string>{"x", "W"}, {"c"}, "conv");
  attrInts(n, "kernel_shape", {2, 2});
  return b;
}

// A PolyApprox node named "approx" after the convolution of convModel.
onnx::NodeProto& addPolyApprox(OnnxBuilder& b, const string& function, const string& method)
{
  // Sets only the function and the method; the range, iteration count or scale is left to the
  // caller, which lets a test omit one or give it a bad value.
  auto& p = b.node("PolyApprox", {"c"}, {"out"}, "approx");
  attrString(p, "function", function);
  attrString(p, "approximationMethod", method);
  return p;
}

// Imports the bytes and drops the result, so only the refusal text is left, empty when the import
// succeeds. With fixed set, the batch size is taken as the model's own, which a symbolic first
// dimension does not allow.
string prefixError(const string& bytes, bool fixed = false)
{
  return errorOf([&] { ParsedModel(bytes, fixed); });
}

} // namespace

// Follows one convolution from its ONNX weights to its output values, then checks the import of a
// convolution without bias and of a grouped one with uneven strides and pads.
TEST(OnnxLayerOperatorsTest, ConvolutionWeightsAndForwardPass)
{
  ParsedModel m(convModel().bytes());
  ASSERT_EQ(m.types(), (vector<NodeType>{NODE_INPUT, CONV_2D_NODE}));
  auto& conv = dynamic_cast<ConvolutionNode&>(m.tc.getNode(1));
  EXPECT_EQ(conv.name, "conv");
  EXPECT_EQ(conv.numFilters, 2);
  EXPECT_EQ(conv.numGroups, 1);
  EXPECT_EQ(conv.strideRows, 1);
  EXPECT_TRUE(conv.padding.allZero());
  // ONNX stores filters as [filters, channels, rows, columns], here [2, 1, 2, 2]; the circuit node
  // holds them as [rows, columns, channels, filters], so [2, 2, 1, 2]. The bias [2] becomes [1,
  // 2], with the filters in the last dimension.
  EXPECT_EQ(conv.getPlainWeights().at(0).getShape(), (vector<int>{2, 2, 1, 2}));
  EXPECT_EQ(conv.getPlainWeights().at(1).getShape(), (vector<int>{1, 2}));

  // One image 0..8: filter 0 is x[r][c] - x[r+1][c+1] + 1, filter 1 the window mean times 2 minus 1.
  StepValidatePlainCircuitAndInitPlainInfo().apply(m.tc);
  DoubleTensor input;
  // With false the last dimension varies fastest, so the value at row r and column c is 3 * r + c,
  // which the expected values rely on.
  input.init({1, 1, 3, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, false);
  // One slot per circuit node, the input included, so the convolution's result lands in outs[1].
  vector<DoubleTensor> outs(2);
  TcComputeForwardPlain(outs).apply(m.tc, {make_shared<const DoubleTensor>(input)});
  vector<double> expected;
  for (int f = 0; f < 2; ++f)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) {
        // The four names are the corners of the window. Filter 0 gives a - e + 1 = -3 for every
        // window, as e is always a + 4; filter 1 at r = c = 0 gives 0.5 * (0 + 1 + 3 + 4) - 1 = 3.
        double a = 3 * r + c, b = a + 1, d = a + 3, e = a + 4;
        expected.push_back(f == 0 ? a - e + 1 : 0.5 * (a + b + d + e) - 1);
      }
  ASSERT_EQ(outs[1].getShape(), (vector<int>{1, 2, 2, 2}));
  vector<double> got = outs[1].getFlattened(false);
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], expected[i], 1e-9) << i;

  ParsedModel noBias(convModel(false).bytes());
  EXPECT_FALSE(dynamic_cast<ConvolutionNode&>(noBias.tc.getNode(1)).hasBias);

  // Grouped filters keep the group's channels last.
  OnnxBuilder grouped;
  grouped.input("x", {-1, 2, 3, 3});
  // Two groups over two channels, so each filter sees one channel: the ONNX shape [2, 1, 2, 2]
  // becomes [2, 2, 2, 1], with the two filters ahead of the single channel of a group.
  grouped.init("W", {2, 1, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
  auto& g = grouped.node("Conv", {"x", "W"}, {"c"});
  attrInts(g, "kernel_shape", {2, 2});
  attrInt(g, "group", 2);
  // ONNX lists the begin pads for rows and columns and then the end pads. Four different values
  // show that none is swapped: up 1, left 2, down 3, right 4.
  attrInts(g, "pads", {1, 2, 3, 4});
  attrInts(g, "strides", {2, 1});
  ParsedModel mg(grouped.bytes());
  auto& gc = dynamic_cast<ConvolutionNode&>(mg.tc.getNode(1));
  EXPECT_EQ(gc.getPlainWeights().at(0).getShape(), (vector<int>{2, 2, 2, 1}));
  EXPECT_EQ(gc.numGroups, 2);
  EXPECT_EQ(gc.strideRows, 2);
  EXPECT_EQ(gc.strideCols, 1);
  EXPECT_EQ(gc.padding.up, 1);
  EXPECT_EQ(gc.padding.left, 2);
  EXPECT_EQ(gc.padding.down, 3);
  EXPECT_EQ(gc.padding.right, 4);
}

// Every case breaks one thing in an otherwise valid convolution and expects the full message,
// which names the node.
TEST(OnnxLayerOperatorsTest, ConvolutionRefusals)
{
  struct Case
  {
    string name;
    function<void(onnx::NodeProto&)> edit;
    string message;
  };
  // The stride of 2^32 + 2 = 4294967298 has 2 in its low 32 bits, so a narrowing read would accept
  // it as an ordinary stride; the message has to show the full value. The kernel case appends a
  // third size to attribute 0, and the last case points the filters at the graph input.
  vector<Case> cases = {
      {"auto pad", [](auto& n) { attrString(n, "auto_pad", "SAME_UPPER"); },
       "Node conv includes an attribute \"auto_pad\" for which the only value currently supported is "
       "\"NOTSET\", value given: SAME_UPPER"},
      {"dilations", [](auto& n) { attrInts(n, "dilations", {2, 2}); },
       "Node conv includes an attribute \"dilations\" for which the only value currently supported is [1,1], "
       "value given: [2,2]"},
      {"strides", [](auto& n) { attrInts(n, "strides", {1}); }, "Conv node conv: Conv2D layer strides should "
                                                                "contain 2 integers, 1 found"},
      {"strides beyond 32 bits", [](auto& n) { attrInts(n, "strides", {(int64_t(1) << 32) + 2, 2}); },
       "Conv node conv: An element of attribute strides has the value 4294967298, outside the 32-bit integer range"},
      {"pads", [](auto& n) { attrInts(n, "pads", {1, 1}); }, "Conv node conv: Conv2D layer pads should contain 4 "
                                                             "integers, 2 found"},
      {"kernel", [](auto& n) { n.mutable_attribute(0)->add_ints(3); },
       "Conv node conv: Conv2D layer kernel_shape should contain 2 integers, 3 found"},
      {"no kernel", [](auto& n) { n.clear_attribute(); }, "Conv node conv is missing an attribute kernel_shape"},
      {"filters from data", [](auto& n) { n.set_input(1, "x"); },
       "Conv node conv: input 1 (x, the layer's filters) is computed from the network's input, while a layer's "
       "filters must be constant: an initializer, a Constant node, or operators on those alone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh model per case keeps one edit from reaching the next.
    OnnxBuilder b = convModel();
    c.edit(*b.graph().mutable_node(0));
    EXPECT_EQ(prefixError(b.bytes()), c.message);
  }
  // NOTSET is what ONNX assumes when auto_pad is absent, so writing it out must still import.
  OnnxBuilder notAuto = convModel();
  attrString(*notAuto.graph().mutable_node(0), "auto_pad", "NOTSET");
  EXPECT_NO_THROW(ParsedModel(notAuto.bytes()));
}

TEST(OnnxLayerOperatorsTest, PoolingOfTheGraphInput)
{
  // x [N, 1, 4, 4] -> AveragePool 2x2 stride 2, with no node before it.
  OnnxBuilder b;
  b.input("x", {-1, 1, 4, 4});
  auto& pool = b.node("AveragePool", {"x"}, {"out"}, "pool");
  attrInts(pool, "kernel_shape", {2, 2});
  attrInts(pool, "strides", {2, 2});
  ParsedModel m(b.bytes());
  ASSERT_EQ(m.types(), (vector<NodeType>{NODE_INPUT, NODE_AVERAGE_POOLING}));
  EXPECT_TRUE(dynamic_cast<AveragePoolingNode&>(m.tc.getNode(1)).padding.allZero());
  StepValidatePlainCircuitAndInitPlainInfo().apply(m.tc);
  vector<double> image;
  for (int i = 0; i < 16; ++i)
    image.push_back(i * i * 0.25);
  DoubleTensor input;
  input.init({1, 1, 4, 4}, image, false);
  vector<DoubleTensor> outs(2);
  TcComputeForwardPlain(outs).apply(m.tc, {make_shared<const DoubleTensor>(input)});
  ASSERT_EQ(outs[1].getShape(), (vector<int>{1, 1, 2, 2}));
  vector<double> got = outs[1].getFlattened(false);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) {
      // Windows do not overlap at stride 2, so their corners are at 0, 2, 8 and 10 in the flat
      // image. For the first, pixels 0, 1, 4 and 5 hold 0, 0.25, 4 and 6.25, with a mean of 2.625.
      int corner = 8 * r + 2 * c;
      double mean = (image[corner] + image[corner + 1] + image[corner + 4] + image[corner + 5]) / 4;
      EXPECT_NEAR(got[2 * r + c], mean, 1e-12);
    }
}

// A Pad ahead of an average pooling is merged into the pooling node. Both therefore cannot bring
// non-zero padding, and merged padding is subject to the same count_include_pad check as the
// pooling's own.
TEST(OnnxLayerOperatorsTest, PoolingAndPad)
{
  // Makes the chain convolution, Pad, consumer as nodes 0, 1 and 2. An empty poolPads or a
  // negative countIncludePad leaves the attribute off the node. For count_include_pad that
  // matters: with padding, a missing attribute only prints a warning, while an explicit 0 is
  // refused.
  auto build = [](const vector<int64_t>& padPads, const vector<int64_t>& poolPads, int countIncludePad,
                  const string& consumer) {
    OnnxBuilder b = convModel();
    auto& pad = b.node("Pad", {"c"}, {"p"}, "pad");
    attrInts(pad, "pads", padPads);
    auto& pool = b.node(consumer, {"p"}, {"out"}, "pool");
    attrInts(pool, "kernel_shape", {2, 2});
    if (!poolPads.empty())
      attrInts(pool, "pads", poolPads);
    if (countIncludePad >= 0)
      attrInt(pool, "count_include_pad", countIncludePad);
    return b;
  };
  {
    // The warning is printed to standard output during the import, so the capture has to start
    // before ParsedModel is constructed and end before the text is compared.
    testing::internal::CaptureStdout();
    ParsedModel m(build({0, 0, 1, 2, 0, 0, 3, 4}, {}, -1, "AveragePool").bytes());
    string out = testing::internal::GetCapturedStdout();
    // Pad lists the begins of all four dimensions and then the ends, so [0,0,1,2,0,0,3,4] means up
    // 1, left 2, down 3, right 4. The Pad leaves no node of its own: the pooling reads node 1, the
    // convolution, directly.
    ASSERT_EQ(m.types(), (vector<NodeType>{NODE_INPUT, CONV_2D_NODE, NODE_AVERAGE_POOLING}));
    auto& pool = dynamic_cast<AveragePoolingNode&>(m.tc.getNode(2));
    EXPECT_EQ(pool.inputNodes.at(0)->index, 1);
    EXPECT_EQ(pool.padding.up, 1);
    EXPECT_EQ(pool.padding.left, 2);
    EXPECT_EQ(pool.padding.down, 3);
    EXPECT_EQ(pool.padding.right, 4);
    EXPECT_EQ(out, "WARNING: AveragePooling2D node pool has non-zero padding and excludes the \"count_include_pad\" "
                   "attribute which in ONNX has a default value of 0. Ulvarix supported behaviour is to include the "
                   "pads when averaging, which may contradict the model expected behaviour.\n");
  }
  {
    // A Pad of zeros does not clash with the pooling's own pads, which are kept.
    ParsedModel m(build({0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1}, 1, "AveragePool").bytes());
    EXPECT_EQ(dynamic_cast<AveragePoolingNode&>(m.tc.getNode(2)).padding.right, 1);
  }
  // Without padding the flag changes no average, so an explicit 0 is accepted here, while the same
  // 0 with a padded input is refused below.
  EXPECT_NO_THROW(ParsedModel(build({0, 0, 0, 0, 0, 0, 0, 0}, {}, 0, "AveragePool").bytes()));
  EXPECT_EQ(prefixError(build({0, 0, 1, 1, 0, 0, 1, 1}, {1, 1, 1, 1}, 1, "AveragePool").bytes()),
            "AveragePool node pool: AveragePooling2D layer cannot specify non-zero pads if previous Pad operator "
            "specifies non-zero pads, received pads of [1,1,1,1] in AveragePooling2D layer and pads of [1,1,1,1] "
            "in previous Pad operator");
  EXPECT_EQ(prefixError(build({0, 0, 1, 1, 0, 0, 1, 1}, {}, 0, "AveragePool").bytes()),
            "Node pool includes an attribute \"count_include_pad\" for which the only value currently "
            "supported is 1, value given: 0");
  // Entries 1 and 5 pad the channels at the start and at the end; the pooling's padding has sides
  // for rows and columns only.
  EXPECT_EQ(prefixError(build({0, 1, 0, 0, 0, 1, 0, 0}, {}, 1, "AveragePool").bytes()),
            "Pad node pad: Pad operator pads should contain 0 padding for the channels and batch dimensions, "
            "received [0,1,0,0,0,1,0,0]");
  // Four dimensions, each with a begin and an end, need 2 * 4 = 8 entries.
  EXPECT_EQ(prefixError(build({1, 1}, {}, 1, "AveragePool").bytes()),
            "Pad node pad: Pad operator pads should contain 8 integers, 2 found");
  OnnxBuilder toConv = build({0, 0, 0, 0, 0, 0, 0, 0}, {}, 1, "Conv");
  // The helper gives the consumer only its data input, so the filters are added here to make a
  // complete Conv; the refusal then concerns the Pad alone.
  toConv.graph().mutable_node(2)->add_input("W");
  EXPECT_EQ(prefixError(toConv.bytes()), "Pad node pad: Pad operator must be followed by an AveragePool operator");
  // Pads given as an int64 tensor: a value beyond 32 bits is refused, not clamped into a negative shape.
  OnnxBuilder wide = convModel();
  // The builder's init takes float values, so this tensor is filled directly to hold 64-bit
  // integers. Its third entry, 2^32 + 1 = 4294967297, has 1 in its low 32 bits and would look like
  // an ordinary pad if narrowed.
  onnx::TensorProto pads;
  pads.set_name("pads");
  pads.set_data_type(onnx::TensorProto::INT64);
  pads.add_dims(8);
  for (int64_t v : {0LL, 0LL, (1LL << 32) + 1, 0LL, 0LL, 0LL, 0LL, 0LL})
    pads.add_int64_data(v);
  *wide.graph().add_initializer() = pads;
  wide.node("Pad", {"c", "pads"}, {"p"}, "pad");
  attrInts(wide.node("AveragePool", {"p"}, {"out"}, "pool"), "kernel_shape", {2, 2});
  EXPECT_EQ(prefixError(wide.bytes()),
            "Pad node pad: Parsing pads for node pad encountered a value of 4294967297, outside the 32-bit integer "
            "range");
  OnnxBuilder ceil = build({0, 0, 0, 0, 0, 0, 0, 0}, {}, 1, "AveragePool");
  attrInt(*ceil.graph().mutable_node(2), "ceil_mode", 1);
  EXPECT_EQ(prefixError(ceil.bytes()),
            "Node pool includes an attribute \"ceil_mode\" for which the only value currently "
            "supported is 0, value given: 1");
}

// Separates constant operands from data: an operator with one constant operand becomes a unary
// node that carries it, two data operands give a binary node or a Concat node, and the mixes
// listed here are refused.
TEST(OnnxLayerOperatorsTest, MatMulConcatBatchNorm)
{
  // The product of x [N, 2, 3] and W [3, 2] gives h of shape [N, 2, 2], which the blocks below
  // feed into a second MatMul.
  auto dense = [] {
    OnnxBuilder b;
    b.input("x", {-1, 2, 3});
    b.init("W", {3, 2}, {1, 2, 3, 4, 5, 6});
    b.node("MatMul", {"x", "W"}, {"h"}, "mm");
    return b;
  };
  {
    ParsedModel m(dense().bytes());
    ASSERT_EQ(m.types(), (vector<NodeType>{NODE_INPUT, NODE_MATMUL_UNARY}));
    auto& mm = dynamic_cast<MatMulUnaryNode&>(m.tc.getNode(1));
    EXPECT_EQ(mm.name, "mm");
    EXPECT_FALSE(mm.weightFirst);
    EXPECT_EQ(mm.getPlainWeights().at(0).getShape(), (vector<int>{3, 2}));
    // The third argument asks for random weights; the weight shape still has to come out as [3,
    // 2].
    ParsedModel random(dense().bytes(), false, true);
    EXPECT_EQ(random.tc.getNode(1).getPlainWeightShapes().at(0), (vector<int>{3, 2}));
  }
  {
    OnnxBuilder b = dense();
    b.init("s", {}, {2});
    // An unnamed node is reported by its operator and its place in the graph counted from 1, so
    // this second node is MatMul_2.
    b.node("MatMul", {"s", "h"}, {"out"});
    EXPECT_EQ(prefixError(b.bytes()), "MatMul node MatMul_2: Performing MatMul operation involving a scalar weight "
                                      "(s) is not supported");
    OnnxBuilder two = dense();
    two.node("MatMul", {"W", "W"}, {"out"});
    EXPECT_EQ(prefixError(two.bytes()),
              "MatMul node MatMul_2: Performing MatMul operation on two non-scalar weights tensors (W and W) is "
              "not supported");
  }
  {
    OnnxBuilder b = dense();
    b.init("W2", {3, 2}, {1, 0, 0, 1, 1, 1});
    // With this second product of x, both operands of the last MatMul depend on the input, each of
    // shape [N, 2, 2], so neither can be carried as a weight.
    b.node("MatMul", {"x", "W2"}, {"g"});
    b.node("MatMul", {"h", "g"}, {"out"});
    ParsedModel m(b.bytes());
    EXPECT_EQ(m.types().back(), NODE_MATMUL_BINARY);
  }
  auto denseFc = [] {
    OnnxBuilder b;
    b.input("x", {-1, 3});
    b.init("W", {3, 2}, {1, 2, 3, 4, 5, 6});
    b.node("Gemm", {"x", "W"}, {"h"});
    return b;
  };
  {
    // Weights concatenate at import time; a negative axis counts from the end.
    OnnxBuilder b = denseFc();
    // Two [1, 1] weights joined along the last axis give [1, 2] with the values 1 and 7. The
    // Concat leaves no node; its result becomes the weight of the subtraction, which is node 2.
    b.init("A", {1, 1}, {1}).init("B", {1, 1}, {7});
    auto& cat = b.node("Concat", {"A", "B"}, {"abc"});
    attrInt(cat, "axis", -1);
    b.node("Sub", {"h", "abc"}, {"out"});
    ParsedModel m(b.bytes());
    ASSERT_EQ(m.types(), (vector<NodeType>{NODE_INPUT, FULLY_CONNECTED_NODE, NODE_SUB_UNARY}));
    const DoubleTensor& w = m.tc.getNode(2).getPlainWeights().at(0);
    EXPECT_EQ(w.getShape(), (vector<int>{1, 2}));
    EXPECT_EQ(w.getFlattened(false), (vector<double>{1, 7}));
  }
  {
    OnnxBuilder b = denseFc();
    b.node("Gemm", {"x", "W"}, {"g"});
    auto& cat = b.node("Concat", {"h", "g"}, {"out"});
    attrInt(cat, "axis", 1);
    ParsedModel m(b.bytes());
    // A Concat of data stays a node: it is number 3, after the input and the two dense layers.
    EXPECT_EQ(dynamic_cast<ConcatNode&>(m.tc.getNode(3)).axis, 1);
    OnnxBuilder mixed = denseFc();
    auto& bad = mixed.node("Concat", {"h", "W"}, {"out"});
    attrInt(bad, "axis", 1);
    EXPECT_EQ(prefixError(mixed.bytes()),
              "Concat node Concat_2: Performing Concat operation between a weight and a non-weight tensors (W and "
              "h) is not supported");
  }
  {
    OnnxBuilder b = convModel();
    // Scale, bias, mean and variance, in the order BatchNormalization reads them, with one entry
    // for each of the 2 channels of c.
    b.init("sc", {2}, {1, 2}).init("bi", {2}, {0, 1}).init("me", {2}, {0.5, 0.5}).init("va", {2}, {1, 4});
    auto& bn = b.node("BatchNormalization", {"c", "sc", "bi", "me", "va"}, {"out"}, "bn");
    attrFloat(bn, "epsilon", 0.001f);
    attrFloat(bn, "momentum", 0.9f);
    ParsedModel m(b.bytes());
    auto& node = dynamic_cast<BatchNormNode&>(m.tc.getNode(2));
    // The attribute is a 32-bit float, and 0.001f widened to double differs from the literal
    // 0.001, so the expected value is widened the same way.
    EXPECT_EQ(node.epsilon, static_cast<double>(0.001f));
    EXPECT_EQ(node.axis, 1);
    EXPECT_EQ(node.getPlainWeights().at(node.getWeightIndexByName("vars")).getFlattened(false),
              (vector<double>{1, 4}));
    // A saved circuit whose variance was changed (to -4) is refused on load as the importer would refuse it.
    stringstream saved;
    m.tc.save(saved);
    // The saved bytes are patched in place: the 8 bytes of the double 4.0 are replaced with those
    // of -4.0, which keeps the length. The asserts require exactly one match, so that it is the
    // variance that changes; another 4 saved anywhere in this circuit would make the search
    // ambiguous.
    const double four = 4, minusFour = -4;
    const string from(reinterpret_cast<const char*>(&four), 8), to(reinterpret_cast<const char*>(&minusFour), 8);
    string forged = saved.str();
    const size_t at = forged.find(from);
    ASSERT_NE(at, string::npos);
    ASSERT_EQ(forged.find(from, at + 1), string::npos);
    forged.replace(at, 8, to);
    stringstream in(forged);
    EXPECT_EQ(errorOf([&] { TensorCircuit{TensorCircuitConfig()}.load(in); }),
              "Batch normalization layer bn has a variance of -4.000000 with epsilon 0.001000: variance + epsilon "
              "must be positive (and not vanishingly small)");
    // Node 1 is the batch normalization, and its attribute 0 is epsilon because it was added
    // before momentum.
    b.graph().mutable_node(1)->mutable_attribute(0)->set_f(0);
    EXPECT_EQ(prefixError(b.bytes()),
              "BatchNormalization node bn: Batch normalization layer epsilon attribute should contain a non-zero "
              "float value");
  }
  // 1 / sqrt(var + epsilon) must be a finite number: a non-positive sum (a negative epsilon or variance) or a
  // non-finite weight (refused as the constant is read) is refused at import rather than predicting NaN or infinity.
  struct BnCase
  {
    float epsilon;
    vector<float> vars, means;
    string error; // empty: accepted
  };
  // The sum decides, not the sign of epsilon: 0.5 - 1 = -0.5 and 1 - 1 = 0 are refused, while -0.5
  // with variances 1 and 4 gives 0.5 and 3.5 and is accepted.
  for (const BnCase& c : vector<BnCase>{
           {-1, {0.5, 4}, {0, 0}, "BatchNormalization node bn: Batch normalization layer bn has a variance of "
                                  "0.500000 with epsilon -1.000000"},
           {1e-5f, {1, -0.5}, {0, 0}, "BatchNormalization node bn: Batch normalization layer bn has a variance of "
                                      "-0.500000 with epsilon"},
           {-1, {1, 4}, {0, 0}, "BatchNormalization node bn: Batch normalization layer bn has a variance of "
                                "1.000000 with epsilon -1.000000"},
           {1e-5f, {1, NAN}, {0, 0}, "BatchNormalization node bn: Error when parsing tensor: tensor va holds nan, "
                                     "a value that is not finite, which no layer can hold"},
           {1e-5f, {1, 4}, {INFINITY, 0}, "BatchNormalization node bn: Error when parsing tensor: tensor me holds "
                                          "inf, a value that is not finite, which no layer can hold"},
           {-0.5f, {1, 4}, {0, 0}, ""}}) {
    SCOPED_TRACE(c.epsilon);
    OnnxBuilder b = convModel();
    b.init("sc", {2}, {1, 2}).init("bi", {2}, {0, 1}).init("me", {2}, c.means).init("va", {2}, c.vars);
    attrFloat(b.node("BatchNormalization", {"c", "sc", "bi", "me", "va"}, {"out"}, "bn"), "epsilon", c.epsilon);
    string error = prefixError(b.bytes());
    // An empty expected prefix would match any error, so an accepted case is compared with the
    // whole string instead.
    if (c.error.empty())
      EXPECT_EQ(error, "");
    else
      EXPECT_EQ(error.substr(0, c.error.size()), c.error);
  }
}

TEST(OnnxLayerOperatorsTest, ReduceAndPolyApprox)
{
  {
    OnnxBuilder b = convModel();
    auto& r = b.node("ReduceSum", {"c"}, {"out"}, "rs");
    // The axis may come as an attribute, as here, or as a second input, as in the next block,
    // where keepdims is absent and so defaults to true.
    attrInts(r, "axes", {1});
    attrInt(r, "keepdims", 0);
    attrInt(r, "noop_with_empty_axes", 0);
    ParsedModel m(b.bytes());
    auto& node = dynamic_cast<ReduceNode&>(m.tc.getNode(2));
    EXPECT_EQ(node.getType(), NODE_REDUCE_SUM);
    EXPECT_EQ(node.axis, 1);
    EXPECT_FALSE(node.keepDims);
  }
  {
    OnnxBuilder b = convModel();
    b.init("ax", {1}, {1});
    b.node("ReduceMean", {"c", "ax"}, {"out"});
    ParsedModel m(b.bytes());
    EXPECT_EQ(m.tc.getNode(2).getType(), NODE_REDUCE_MEAN);
    EXPECT_TRUE(dynamic_cast<ReduceNode&>(m.tc.getNode(2)).keepDims);
  }
  {
    OnnxBuilder b = convModel();
    // One axis per node: two are refused by their count, and a node without axes is refused as
    // incomplete rather than read as reducing over everything.
    attrInts(b.node("ReduceMean", {"c"}, {"out"}), "axes", {1, 2});
    EXPECT_EQ(prefixError(b.bytes()), "ReduceMean node ReduceMean_2: Reduce layer axes should contain a single "
                                      "integer, 2 found");
    OnnxBuilder none = convModel();
    none.node("ReduceMean", {"c"}, {"out"}, "rm");
    EXPECT_EQ(prefixError(none.bytes()), "ReduceMean node rm: Parsing axes for node rm failed: could not detect the "
                                         "desired element either as a separate input or as an attribute of the node");
  }
  {
    OnnxBuilder b = convModel();
    auto& p = addPolyApprox(b, "relu", "reluByRoots");
    attrInt(p, "minInput", -20);
    attrInt(p, "maxInput", 20);
    ParsedModel m(b.bytes());
    auto& node = dynamic_cast<PolyApproxNode&>(m.tc.getNode(2));
    EXPECT_EQ(node.function, "relu");
    EXPECT_EQ(node.minInput, -20);
    EXPECT_EQ(node.maxInput, 20);
    // The circuit node gets a name other than the ONNX one, although refusals of such nodes quote
    // approx.
    EXPECT_NE(node.name, "approx");
  }
  {
    // A range written as floats, the usual form of exporters, is read as written, and the plain
    // network then computes the approximation over it.
    OnnxBuilder b = convModel();
    auto& p = addPolyApprox(b, "relu", "reluByRoots");
    attrFloat(p, "minInput", -12.5f);
    attrFloat(p, "maxInput", 12.5f);
    ParsedModel m(b.bytes());
    auto& node = dynamic_cast<PolyApproxNode&>(m.tc.getNode(2));
    // 12.5 is exact in binary, so the float attribute and the double compare equal.
    EXPECT_EQ(node.minInput, -12.5);
    EXPECT_EQ(node.maxInput, 12.5);
    DoubleTensor in(vector<int>{1, 4});
    vector<double> xs = {-10, -1, 0.5, 9};
    for (int i = 0; i < 4; ++i)
      in.at(0, i) = xs[i];
    // Runs the node alone on a [1, 4] tensor, without the rest of the circuit. Its result must be
    // what reluBySign15, which works in place, gives for a bound of 12.5, and must also lie within
    // 0.05 * 12.5 = 0.625 of the true ReLU.
    DoubleTensor out = node.tcComputeForwardPlain({in});
    DoubleTensor expected = in;
    PlainPolyApprox::reluBySign15(expected, 12.5);
    for (int i = 0; i < 4; ++i) {
      EXPECT_DOUBLE_EQ(out.at(0, i), expected.at(0, i));
      // The approximation is close to ReLU over its range.
      EXPECT_NEAR(out.at(0, i), max(xs[i], 0.0), 0.05 * 12.5);
    }
  }
  // A range must be finite and within what the encrypted approximation can scale by.
  for (auto range : vector<pair<float, float>>{{-INFINITY, INFINITY}, {NAN, 1}, {-1e30f, 1e30f}, {-1, 0x1p31f}}) {
    // The accepted limit is 2^30 = 1073741824 on either side: 2^31 and 1e30 exceed it, and the
    // block after this loop shows that 2^30 itself passes. Either of the two messages is allowed
    // for each pair, but it has to stand at the start of the error.
    OnnxBuilder b = convModel();
    auto& p = addPolyApprox(b, "relu", "reluByRoots");
    attrFloat(p, "minInput", range.first);
    attrFloat(p, "maxInput", range.second);
    string error = prefixError(b.bytes());
    EXPECT_TRUE(error.find("Node approx has a non-finite input range") == 0 ||
                error.find("Node approx has an input range beyond what the approximation can honour: "
                           "minInput and maxInput must lie within +-1073741824") == 0)
        << range.first << " " << range.second << ": " << error;
  }
  {
    OnnxBuilder b = convModel();
    auto& p = addPolyApprox(b, "relu", "reluByRoots");
    attrFloat(p, "minInput", -0x1p30f);
    attrFloat(p, "maxInput", 0x1p30f);
    EXPECT_EQ(prefixError(b.bytes()), "");
  }
  // A range of zero width counts as empty just like a reversed one.
  for (auto range : vector<pair<float, float>>{{0, 0}, {5, -5}}) {
    OnnxBuilder b = convModel();
    auto& p = addPolyApprox(b, "gelu", "geluBySigmoid");
    attrFloat(p, "minInput", range.first);
    attrFloat(p, "maxInput", range.second);
    EXPECT_NE(prefixError(b.bytes()).find("Node approx has an empty input range: minInput"), string::npos);
  }
  {
    OnnxBuilder b = convModel();
    addPolyApprox(b, "1/sqrt", "goldschmidt");
    EXPECT_EQ(prefixError(b.bytes()), "PolyApprox node approx is missing an attribute numIterations");
  }
  // Goldschmidt divides by its scale and runs numIterations steps in the clear too: a scale that is not a
  // positive finite number, or a count beyond what can ever add precision, is refused at import.
  struct GoldschmidtCase
  {
    int64_t iterations;
    float scale;
    string error; // empty: accepted
  };
  // The limits on the count are inclusive: 1 and 64 iterations pass, while 0, -3 and 2147483647 do
  // not. A scale as small as 1e-30 or as large as 1e30 is accepted, since it only has to be
  // positive and finite.
  for (const GoldschmidtCase& c : vector<GoldschmidtCase>{
           {3, NAN, "Node approx has a scale of nan for its Goldschmidt approximation: the scale (the "
                    "largest input expected) must be a positive finite number"},
           {3, INFINITY, "Node approx has a scale of inf"},
           {3, 0, "Node approx has a scale of 0.000000"},
           {3, -4, "Node approx has a scale of -4.000000"},
           {2147483647, 1, "Node approx asks for 2147483647 Goldschmidt iterations: from 1 to 64 are "
                           "supported (64 converge for every input above 2^-52 of the scale)"},
           {0, 1, "Node approx asks for 0 Goldschmidt iterations"},
           {-3, 1, "Node approx asks for -3 Goldschmidt iterations"},
           {64, 1e-30f, ""},
           {1, 1e30f, ""}}) {
    SCOPED_TRACE(c.error);
    OnnxBuilder b = convModel();
    auto& p = addPolyApprox(b, "1/sqrt", "goldschmidt");
    attrInt(p, "numIterations", c.iterations);
    attrFloat(p, "scale", c.scale);
    string error = prefixError(b.bytes());
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    }
  }
}

// Every numeric attribute is read by its declared type and range: a value of another type, or one whose
// low 32 bits alone would pass, is refused rather than read as 0 or as another value.
TEST(OnnxLayerOperatorsTest, NumericAttributesAreTypedAndRangeChecked)
{
  struct Case
  {
    string name;
    function<void(onnx::NodeProto&)> attributes;
    vector<double> weights, bias; // empty weights: the error is expected
    string error;
  };
  // W is [[1, 2], [3, 4]], so its transpose read row by row is 1, 3, 2, 4.
  const vector<double> w = {1, 2, 3, 4}, wT = {1, 3, 2, 4}, b = {0.5, -1};
  // Alpha scales the weights and beta the bias during the import: with alpha 0.5 and beta 3, W
  // becomes 0.5, 1, 1.5, 2 and B becomes 1.5, -3. The values 2^32 and 2^32 + 1 have 0 and 1 in
  // their low 32 bits, which would pass as flags if the upper half were dropped.
  vector<Case> cases = {
      {"none", [](onnx::NodeProto&) {}, w, b, ""},
      {"INT alpha", [](onnx::NodeProto& n) { attrInt(n, "alpha", 2); }, {2, 4, 6, 8}, b, ""},
      {"FLOAT alpha and beta",
       [](onnx::NodeProto& n) {
         attrFloat(n, "alpha", 0.5f);
         attrFloat(n, "beta", 3);
       },
       {0.5, 1, 1.5, 2},
       {1.5, -3},
       ""},
      {"untyped float alpha", [](onnx::NodeProto& n) { addAttr(n, "alpha", onnx::AttributeProto::UNDEFINED).set_f(3); },
       {3, 6, 9, 12}, b, ""},
      {"INT transB", [](onnx::NodeProto& n) { attrInt(n, "transB", 1); }, wT, b, ""},
      // Untyped and holding only a float: read as what it holds, then checked as the flag it is.
      {"untyped float transB", [](onnx::NodeProto& n) { addAttr(n, "transB", onnx::AttributeProto::UNDEFINED).set_f(1); },
       wT, b, ""},
      {"untyped float transB of 2", [](onnx::NodeProto& n) {
         addAttr(n, "transB", onnx::AttributeProto::UNDEFINED).set_f(2);
       }, {}, {}, "Attribute transB of Gemm node fc must be 0 or 1, while it is 2"},
      {"untyped float transB of 0.5", [](onnx::NodeProto& n) {
         // A float without a declared type is let through when it equals an integer. 0.5 does not,
         // so it gets a message of its own, unlike the 2 above, which is an integer but no flag.
         addAttr(n, "transB", onnx::AttributeProto::UNDEFINED).set_f(0.5);
       }, {}, {}, "Attribute transB of Gemm node fc does not represent an integer: it holds 0.500000"},
      {"untyped float transA", [](onnx::NodeProto& n) { addAttr(n, "transA", onnx::AttributeProto::UNDEFINED).set_f(1); },
       {}, {}, "Node fc includes an attribute \"transA\" for which the only value currently supported is 0, "
               "value given: 1"},
      {"untyped NaN transA", [](onnx::NodeProto& n) {
         // NaN has to be caught before any conversion to an integer, for which C++ defines no
         // result.
         addAttr(n, "transA", onnx::AttributeProto::UNDEFINED).set_f(NAN);
       }, {}, {}, "Attribute transA of Gemm node fc does not represent an integer: it holds nan"},
      {"STRING alpha", [](onnx::NodeProto& n) { attrString(n, "alpha", "2"); }, {}, {},
       "Attribute alpha of Gemm node fc holds a string where a number is needed"},
      {"FLOAT transB", [](onnx::NodeProto& n) { attrFloat(n, "transB", 1); }, {}, {},
       "Attribute transB of Gemm node fc does not represent an integer"},
      {"transB of 2^32 + 1", [](onnx::NodeProto& n) { attrInt(n, "transB", (1LL << 32) + 1); }, {}, {},
       "Attribute transB of Gemm node fc must be 0 or 1, while it is 4294967297"},
      {"transA of 2^32", [](onnx::NodeProto& n) { attrInt(n, "transA", 1LL << 32); }, {}, {},
       "Node fc includes an attribute \"transA\" for which the only value currently supported is 0, value "
       "given: 4294967296"},
      {"infinite alpha", [](onnx::NodeProto& n) { attrFloat(n, "alpha", INFINITY); }, {}, {},
       "Gemm node fc has a non-finite alpha or beta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnnxBuilder builder;
    builder.input("x", {-1, 2});
    builder.init("W", {2, 2}, {1, 2, 3, 4}).init("B", {2}, {0.5, -1});
    c.attributes(builder.node("Gemm", {"x", "W", "B"}, {"out"}, "fc"));
    if (c.weights.empty()) {
      EXPECT_EQ(prefixError(builder.bytes()), c.error);
      continue;
    }
    ParsedModel m(builder.bytes());
    ASSERT_EQ(m.types(), (vector<NodeType>{NODE_INPUT, FULLY_CONNECTED_NODE}));
    // Weight 0 is the matrix and weight 1 the bias, both as they stand after alpha, beta and
    // transB have been applied.
    EXPECT_EQ(m.tc.getNode(1).getPlainWeights().at(0).getFlattened(false), c.weights);
    EXPECT_EQ(m.tc.getNode(1).getPlainWeights().at(1).getFlattened(false), c.bias);
  }

  // The same readers serve the other operators.
  OnnxBuilder reduce = convModel();
  auto& r = reduce.node("ReduceSum", {"c"}, {"out"}, "rs");
  attrInts(r, "axes", {1});
  attrInt(r, "keepdims", 2);
  EXPECT_EQ(prefixError(reduce.bytes()), "Attribute keepdims of ReduceSum node rs must be 0 or 1, while it is 2");
  OnnxBuilder floatAxes = convModel();
  auto& f = floatAxes.node("ReduceSum", {"c"}, {"out"}, "rs");
  // The value 1 would be a valid axis, but the attribute declares a float list, so its type alone
  // causes the refusal. A list with no declared type is read more loosely, as the Slice attributes
  // show.
  addAttr(f, "axes", onnx::AttributeProto::FLOATS).add_floats(1);
  EXPECT_EQ(prefixError(floatAxes.bytes()), "Attribute axes of ReduceSum node rs does not represent a list of "
                                            "integers");
  OnnxBuilder bn = convModel();
  bn.init("sc", {2}, {1, 2}).init("bi", {2}, {0, 1}).init("me", {2}, {0.5, 0.5}).init("va", {2}, {1, 4});
  attrString(bn.node("BatchNormalization", {"c", "sc", "bi", "me", "va"}, {"out"}, "bn"), "epsilon", "0.001");
  EXPECT_EQ(prefixError(bn.bytes()), "Attribute epsilon of BatchNormalization node bn holds a string where a "
                                     "number is needed");
  // A fill value of 0 is accepted even when spelled out as a float; 5 is refused although all pads
  // are zero and no cell would be filled with it.
  for (float value : {0.0f, 5.0f}) {
    OnnxBuilder pad = convModel();
    auto& p = pad.node("Pad", {"c"}, {"p"}, "pad");
    attrInts(p, "pads", {0, 0, 0, 0, 0, 0, 0, 0});
    attrFloat(p, "value", value);
    attrInts(pad.node("AveragePool", {"p"}, {"out"}, "pool"), "kernel_shape", {2, 2});
    EXPECT_EQ(prefixError(pad.bytes()),
              value == 0 ? ""
                         : "Node pad includes an attribute \"value\" for which the only value currently "
                           "supported is 0, value given: 5.000000");
  }
  OnnxBuilder constant;
  constant.input("x", {-1, 2, 2});
  // Constant needs a tensor under this name. The message names the Constant node k, not the MatMul
  // that reads its output.
  attrFloat(constant.node("Constant", {}, {"w"}, "k"), "value", 2);
  constant.node("MatMul", {"x", "w"}, {"out"});
  EXPECT_EQ(prefixError(constant.bytes()), "Attribute value of Constant node k does not represent a tensor");
}

TEST(OnnxLayerOperatorsTest, ShapeOperators)
{
  // Data items become nodes.
  {
    OnnxBuilder b = convModel();
    b.init("shape", {2}, {1, -1});
    b.node("Reshape", {"c", "shape"}, {"r"});
    // A symbolic batch cannot take a size of 1; its shapes are tested with the other symbolic-batch cases.
    EXPECT_EQ(prefixError(b.bytes()),
              "Cannot reshape into shape [1,-1] (Reshape node Reshape_2). The batch size of the model input is "
              "symbolic: the shape must start with -1 for it, followed by sizes that hold the 8 values of each "
              "sample. The batch size must not be manipulated");
  }
  {
    OnnxBuilder b;
    // The batch is given as 1 and the 1x1 convolution keeps two channels of 3 by 4, so the Reshape
    // has 1 * 2 * 3 * 4 = 24 values to place.
    b.input("x", {1, 2, 3, 4});
    b.init("W", {2, 2, 1, 1}, {1, 2, 3, 4});
    auto& conv = b.node("Conv", {"x", "W"}, {"c"});
    attrInts(conv, "kernel_shape", {1, 1});
    b.init("shape", {2}, {1, -1});
    b.node("Reshape", {"c", "shape"}, {"r"});
    // Imported with a free batch, the node records 0 for the batch dimension; with the model's own
    // batch size it records the 1. The -1 resolves to 24 in both.
    ParsedModel free(b.bytes());
    EXPECT_EQ(dynamic_cast<ReshapeNode&>(free.tc.getNode(2)).newShape.getDimSizes(), (vector<int>{0, 24}));
    ParsedModel fixed(b.bytes(), true);
    EXPECT_EQ(dynamic_cast<ReshapeNode&>(fixed.tc.getNode(2)).newShape.getDimSizes(), (vector<int>{1, 24}));

    // Initializer 1 is the shape, after W. Setting its first entry to 2 makes the -1 resolve to 24
    // / 2 = 12, so the value count fits and the refusal is about the batch alone.
    b.graph().mutable_initializer(1)->set_float_data(0, 2);
    EXPECT_EQ(prefixError(b.bytes()), "Reshape node Reshape_2: Cannot reshape into shape [2,12]. The shape has "
                                      "batch size of 2 while the batch size of the model input is 1. The batch "
                                      "size must not be manipulated");
    // A 0 copies the input's size in its place (the batch, here), as ONNX reads it.
    b.graph().mutable_initializer(1)->set_float_data(0, 0);
    EXPECT_EQ(dynamic_cast<ReshapeNode&>(ParsedModel(b.bytes()).tc.getNode(2)).newShape.getDimSizes(),
              (vector<int>{0, 24}));
    EXPECT_EQ(dynamic_cast<ReshapeNode&>(ParsedModel(b.bytes(), true).tc.getNode(2)).newShape.getDimSizes(),
              (vector<int>{1, 24}));
    // As 5 does not divide 24, the -1 cannot be resolved, and that is reported instead of the
    // changed batch size.
    b.graph().mutable_initializer(1)->set_float_data(0, 5);
    EXPECT_EQ(prefixError(b.bytes()),
              "Reshape node Reshape_2: Cannot reshape into shape [5,-1]. The new shape defines 5 slots and a "
              "\"-1\" value, while the original shape has 24 slots. No integer value can replace the \"-1\" value "
              "such that the new shape has the same number of slots.");
  }
  {
    // On data each of the three operators becomes a node, even though the Squeeze undoes the
    // Unsqueeze.
    OnnxBuilder b = convModel();
    attrInts(b.node("Transpose", {"c"}, {"t"}), "perm", {0, 1, 3, 2});
    attrInts(b.node("Unsqueeze", {"t"}, {"u"}), "axes", {4});
    attrInts(b.node("Squeeze", {"u"}, {"s"}), "axes", {4});
    ParsedModel m(b.bytes());
    EXPECT_EQ(m.types(), (vector<NodeType>{NODE_INPUT, CONV_2D_NODE, NODE_TRANSPOSE, NODE_UNSQUEEZE, NODE_SQUEEZE}));
    OnnxBuilder e = convModel();
    attrInts(e.node("Unsqueeze", {"c"}, {"u"}), "axes", {});
    EXPECT_EQ(prefixError(e.bytes()), "Unsqueeze node Unsqueeze_2: Unsqueeze layer axes should not be empty");
    OnnxBuilder t = convModel();
    t.node("Transpose", {"c"}, {"t"}, "tr");
    EXPECT_EQ(prefixError(t.bytes()), "Transpose node tr is missing an attribute perm");
  }
  // Weights fold: squeeze, unsqueeze, transpose and reshape of initializers feed a MatMul weight.
  {
    OnnxBuilder b;
    b.input("x", {-1, 2, 3});
    b.init("A", {1, 6, 1}, {1, 2, 3, 4, 5, 6});
    // The shape goes from [1, 6, 1] to [6], [1, 6], [2, 3] and at last [3, 2]. The transpose turns
    // the rows 1 2 3 and 4 5 6 into 1 4, 2 5 and 3 6, which is the weight order checked below.
    attrInts(b.node("Squeeze", {"A"}, {"a1"}), "axes", {0, 2});
    attrInts(b.node("Unsqueeze", {"a1"}, {"a2"}), "axes", {0});
    b.init("shape", {2}, {2, 3});
    b.node("Reshape", {"a2", "shape"}, {"a3"});
    attrInts(b.node("Transpose", {"a3"}, {"a4"}), "perm", {1, 0});
    b.node("MatMul", {"x", "a4"}, {"out"});
    ParsedModel m(b.bytes());
    ASSERT_EQ(m.types(), (vector<NodeType>{NODE_INPUT, NODE_MATMUL_UNARY}));
    const DoubleTensor& w = m.tc.getNode(1).getPlainWeights().at(0);
    EXPECT_EQ(w.getShape(), (vector<int>{3, 2}));
    EXPECT_EQ(w.getFlattened(false), (vector<double>{1, 4, 2, 5, 3, 6}));
  }
}

TEST(OnnxLayerOperatorsTest, SliceAndConstantFolding)
{
  // The default batch of 1 is a real size rather than a symbolic one, so these models can be
  // imported with the batch fixed or free.
  auto sliceModel = [](const vector<float>& starts, const vector<float>& ends, const vector<float>& axes,
                       int64_t batch = 1) {
    OnnxBuilder b = convModel(true, batch); // c: [batch, 2, 2, 2]
    b.init("st", {static_cast<int64_t>(starts.size())}, starts);
    b.init("en", {static_cast<int64_t>(ends.size())}, ends);
    b.init("ax", {static_cast<int64_t>(axes.size())}, axes);
    b.node("Slice", {"c", "st", "en", "ax"}, {"s"}, "slice");
    return b;
  };
  {
    // Axis 0 runs from 0 to 1e18, which is clamped to its size of 1, so it is not cut and drops
    // out of the node. Only axis 1, cut to 0 up to 1 of 2, is left.
    ParsedModel m(sliceModel({0, 0}, {1e18f, 1}, {0, 1}).bytes(), true);
    ASSERT_EQ(m.types().back(), NODE_SLICE);
    auto& s = dynamic_cast<SliceNode&>(m.tc.getNode(2));
    EXPECT_EQ(s.axes, (vector<int>{1}));
    EXPECT_EQ(s.starts, (vector<int>{0}));
    EXPECT_EQ(s.ends, (vector<int>{1}));
  }
  {
    // Negative values count from the end, for a dimension of size 2 and a tensor of 4 dimensions:
    // axis -1 is 3, start -2 is 0 and end -1 is 1.
    ParsedModel m(sliceModel({-2}, {-1}, {-1}).bytes(), true);
    auto& s = dynamic_cast<SliceNode&>(m.tc.getNode(2));
    EXPECT_EQ(s.axes, (vector<int>{3}));
    EXPECT_EQ(s.starts, (vector<int>{0}));
    EXPECT_EQ(s.ends, (vector<int>{1}));
  }
  // Nothing cut: an alias, no node.
  EXPECT_EQ(ParsedModel(sliceModel({0}, {100}, {2}).bytes(), true).types().back(), CONV_2D_NODE);
  // Keeping one of two samples would change the batch, so it is allowed only when the import fixes
  // the batch size, which is not asked for here.
  EXPECT_EQ(prefixError(sliceModel({0}, {1}, {0}, 2).bytes()),
            "Slice node slice: Cannot slice along a batch dimension (0) unless a model-specified fixed batch size "
            "is effective.");
  {
    // Slice reads steps as its fifth input, so the name is appended after the axes on node 1, the
    // slice.
    OnnxBuilder steps = sliceModel({0}, {1}, {1});
    steps.init("sp", {1}, {2});
    steps.graph().mutable_node(1)->add_input("sp");
    EXPECT_EQ(prefixError(steps.bytes()), "Slice node slice: Slice operator is currently supported only with steps "
                                          "equal 1, 2 received");
  }
  // The opset-1 form keeps starts, ends and axes in attributes; exporters write INT64_MAX for "to the end",
  // which is clamped there as in the input form (an untyped list of floats reads the same).
  for (bool untyped : {false, true}) {
    SCOPED_TRACE(untyped);
    OnnxBuilder b = convModel(true, 1);
    auto& n = b.node("Slice", {"c"}, {"s"}, "slice");
    auto list = [&](const string& name, const vector<int64_t>& values) {
      auto& a = addAttr(n, name, untyped ? onnx::AttributeProto::UNDEFINED : onnx::AttributeProto::INTS);
      for (int64_t v : values)
        if (untyped)
          a.add_floats(static_cast<float>(v));
        else
          a.add_ints(v);
    };
    list("starts", {1, 0});
    // INT64_MAX has no exact float form and would round up to 2^63, so the untyped list carries
    // 2^40. Both lie far past the size 2 of axis 2, where the end is clamped to 2.
    list("ends", {untyped ? (int64_t(1) << 40) : numeric_limits<int64_t>::max(), 1});
    list("axes", {2, 3});
    ParsedModel m(b.bytes(), true);
    ASSERT_EQ(m.types().back(), NODE_SLICE);
    auto& s = dynamic_cast<SliceNode&>(m.tc.getNode(2));
    EXPECT_EQ(s.axes, (vector<int>{2, 3}));
    EXPECT_EQ(s.starts, (vector<int>{1, 0}));
    EXPECT_EQ(s.ends, (vector<int>{2, 1}));
  }
  EXPECT_EQ(prefixError(sliceModel({1.5f}, {2}, {1}).bytes()),
            "Slice node slice: Parsing starts for node slice encountered a value of 1.500000 which is not an integer");
  EXPECT_EQ(prefixError(sliceModel({2}, {2}, {1}).bytes(), true),
            "Slice node slice selects no element along axis 1: its start and end, clamped to the dim size 2, give "
            "[2, 2); empty tensors are not supported");

  // Shape, Gather, Unsqueeze, Concat, Reshape: the classic batch-size chain folds into a shape weight.
  {
    // With a batch of 8, h is [8, 4] and its shape folds to the list 8, 4. Gather picks the 8,
    // Unsqueeze makes it a list of one, and Concat gives [8, 2, 2], whose 2 * 2 matches the 4
    // values per sample. The node records the batch as 0 because the import leaves it free.
    OnnxBuilder b;
    b.input("x", {8, 3});
    b.init("W", {3, 4}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    b.node("Gemm", {"x", "W"}, {"h"});
    b.node("Shape", {"h"}, {"sh"});
    auto& idx = b.node("Constant", {}, {"zero"});
    onnx::TensorProto zero;
    // No dims are added, so the index is a scalar and Gather returns a scalar; the chain therefore
    // needs the Unsqueeze before the Concat.
    zero.set_data_type(onnx::TensorProto::INT64);
    zero.add_int64_data(0);
    *addAttr(idx, "value", onnx::AttributeProto::TENSOR).mutable_t() = zero;
    b.node("Gather", {"sh", "zero"}, {"batch"});
    attrInts(b.node("Unsqueeze", {"batch"}, {"b1"}), "axes", {0});
    b.init("rest", {2}, {2, 2});
    attrInt(b.node("Concat", {"b1", "rest"}, {"newShape"}), "axis", 0);
    b.node("Reshape", {"h", "newShape"}, {"r"});
    ParsedModel m(b.bytes());
    ASSERT_EQ(m.types(), (vector<NodeType>{NODE_INPUT, FULLY_CONNECTED_NODE, NODE_RESHAPE}));
    EXPECT_EQ(dynamic_cast<ReshapeNode&>(m.tc.getNode(2)).newShape.getDimSizes(), (vector<int>{0, 2, 2}));
  }
  // Expand, Cast and Slice of weights.
  {
    OnnxBuilder b;
    b.input("x", {-1, 2, 3});
    b.init("v", {3, 1}, {1.7f, -1.7f, 0.5f});
    b.init("shape", {2}, {3, 2});
    b.node("Expand", {"v", "shape"}, {"e"});
    // Type 6 is INT32, and the cast truncates towards zero: 1.7 becomes 1, -1.7 becomes -1 and 0.5
    // becomes 0. Expand has already repeated each value across two columns, and the Slice from 0
    // to 2 then cuts nothing.
    attrInt(b.node("Cast", {"e"}, {"ci"}), "to", 6);
    b.init("st", {1}, {0}).init("en", {1}, {2}).init("ax", {1}, {1});
    b.node("Slice", {"ci", "st", "en", "ax"}, {"w"});
    b.node("MatMul", {"x", "w"}, {"out"});
    ParsedModel m(b.bytes());
    const DoubleTensor& w = m.tc.getNode(1).getPlainWeights().at(0);
    EXPECT_EQ(w.getShape(), (vector<int>{3, 2}));
    EXPECT_EQ(w.getFlattened(false), (vector<double>{1, 1, -1, -1, 0, 0}));
  }
  {
    OnnxBuilder b;
    b.input("x", {-1, 3});
    b.init("v", {1}, {1});
    b.init("shape", {2}, {2, 0});
    b.node("Expand", {"v", "shape"}, {"e"});
    EXPECT_EQ(prefixError(b.bytes()), "Expand node Expand_1: Expand operator shape must include positive values "
                                      "for all dimension sizes, a shape of [2,0] received");
    // Both sizes are now positive, so the check above no longer applies, but 1e9 by 1e9 would be
    // 1e18 values. Only a fragment of the message is matched.
    b.graph().mutable_initializer(1)->set_float_data(1, 1e9f);
    b.graph().mutable_initializer(1)->set_float_data(0, 1e9f);
    EXPECT_NE(prefixError(b.bytes()).find("past their bound"), string::npos);
  }
}

// Bounds at the ends of the 64-bit range must be clamped while they are still 64 bits wide:
// INT64_MAX cut to its low 32 bits would be -1 and so mean the last element.
TEST(OnnxLayerOperatorsTest, SliceBoundsAreClampedAsOnnxDoes)
{
  const int64_t big = numeric_limits<int64_t>::max(), small = numeric_limits<int64_t>::min();
  // A Slice of c [batch, 2, 2, 2] with 64-bit bounds, as an exporter writes them, in the input or attribute form.
  auto sliceModel = [](bool attributes, const vector<int64_t>& starts, const vector<int64_t>& ends,
                       const vector<int64_t>& axes, int64_t batch) {
    OnnxBuilder b = convModel(true, batch);
    if (attributes) {
      auto& n = b.node("Slice", {"c"}, {"s"}, "slice");
      for (auto [name, values] : {pair{"starts", starts}, pair{"ends", ends}, pair{"axes", axes}}) {
        auto& a = addAttr(n, name, onnx::AttributeProto::INTS);
        for (int64_t v : values)
          a.add_ints(v);
      }
      return b;
    }
    for (auto [name, values] : {pair{"st", starts}, pair{"en", ends}, pair{"ax", axes}}) {
      // Filled as an INT64 tensor by hand, since a float initializer could not hold INT64_MAX
      // exactly.
      onnx::TensorProto* t = b.graph().add_initializer();
      t->set_name(name);
      t->set_data_type(onnx::TensorProto::INT64);
      t->add_dims(static_cast<int64_t>(values.size()));
      for (int64_t v : values)
        t->add_int64_data(v);
    }
    b.node("Slice", {"c", "st", "en", "ax"}, {"s"}, "slice");
    return b;
  };
  struct Case
  {
    string name;
    vector<int64_t> starts, ends, axes;
    int64_t batch;
    // The slice node's (axes, starts, ends); all empty: no node, an alias of c; or else the error.
    vector<int> cutAxes, cutStarts, cutEnds;
    string error;
  };
  const string batchError = "Cannot slice along a batch dimension (0) unless a model-specified fixed batch size is "
                            "effective (Slice node slice, whose input has a symbolic batch size).";
  // A negative bound counts from the end and is then clamped to the range from 0 to the size, here
  // 2. So start -INT64_MAX gives 0, end INT64_MAX gives 2, and start 1 with end -2 gives [1, 0),
  // which is refused as empty. The node keeps the axes in the order listed, such as 3 before 2.
  // INT64_MIN to INT64_MAX on a symbolic batch covers it whatever its size, so no node is needed.
  vector<Case> cases = {
      {"start -INT64_MAX clamps to 0", {-big, 1}, {1, big}, {3, 2}, 1, {3, 2}, {0, 1}, {1, 2}, ""},
      {"start INT64_MIN clamps to 0", {small}, {1}, {2}, 1, {2}, {0}, {1}, ""},
      {"start from the end", {-1}, {big}, {-1}, 1, {3}, {1}, {2}, ""},
      {"start past the end", {big}, {big}, {1}, 1, {}, {}, {},
       "Slice node slice selects no element along axis 1: its start and end, clamped to the dim size 2, give "
       "[2, 2); empty tensors are not supported"},
      {"end -INT64_MAX", {0}, {-big}, {1}, 1, {}, {}, {},
       "Slice node slice selects no element along axis 1: its start and end, clamped to the dim size 2, give "
       "[0, 0); empty tensors are not supported"},
      {"end before start", {1}, {-2}, {3}, 1, {}, {}, {},
       "Slice node slice selects no element along axis 3: its start and end, clamped to the dim size 2, give "
       "[1, 0); empty tensors are not supported"},
      {"symbolic batch, another axis", {0}, {1}, {1}, -1, {1}, {0}, {1}, ""},
      {"symbolic batch, the whole batch", {small}, {big}, {0}, -1, {}, {}, {}, ""},
      {"symbolic batch, all of it from 0", {0}, {big}, {0}, -1, {}, {}, {}, ""},
      {"symbolic batch, a part of it", {0}, {1}, {0}, -1, {}, {}, {}, batchError},
  };
  // Both forms must give the same node or the same message, so one table serves them.
  for (bool attributes : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (attributes ? " (attributes)" : " (inputs)"));
      string bytes = sliceModel(attributes, c.starts, c.ends, c.axes, c.batch).bytes();
      if (!c.error.empty()) {
        EXPECT_EQ(prefixError(bytes), c.error);
        continue;
      }
      ParsedModel m(bytes);
      if (c.cutAxes.empty()) {
        EXPECT_EQ(m.types().back(), CONV_2D_NODE);
        continue;
      }
      ASSERT_EQ(m.types().back(), NODE_SLICE);
      auto& s = dynamic_cast<SliceNode&>(m.tc.getNode(2));
      EXPECT_EQ(s.axes, c.cutAxes);
      EXPECT_EQ(s.starts, c.cutStarts);
      EXPECT_EQ(s.ends, c.cutEnds);
    }
}

// With the batch symbolic, a target shape can only be checked per sample, so every accepted one
// starts with the batch and its other sizes multiply to 8.
TEST(OnnxLayerOperatorsTest, SymbolicBatchDimInShapeOperators)
{
  // c is [N, 2, 2, 2] with N symbolic: 8 values per sample.
  const string batchRule = ". The batch size of the model input is symbolic: the shape must start with -1 for it, "
                           "followed by sizes that hold the 8 values of each sample. The batch size must not be "
                           "manipulated";
  struct Case
  {
    vector<float> shape;
    vector<int> nodeShape; // or else the error
    string error;
  };
  // The node stores 0 for the batch and resolved sizes for the rest: in [0,2,-1] the -1 becomes 8
  // / 2 = 4. In [-1,0] the 0 copies the 2 channels, which leaves room for 2 values where a sample
  // has 8, so it is refused in its resolved form [-1,2]. A 3 does not divide 8, and the fifth 0
  // finds no dimension to copy among 4.
  vector<Case> cases = {
      {{-1, 8}, {0, 8}, ""},
      {{-1, 2, 4}, {0, 2, 4}, ""},
      {{-1, 4}, {}, "Cannot reshape into shape [-1,4] (Reshape node r)" + batchRule},
      {{-1, 16}, {}, "Cannot reshape into shape [-1,16] (Reshape node r)" + batchRule},
      {{2, 4}, {}, "Cannot reshape into shape [2,4] (Reshape node r)" + batchRule},
      {{1, 8}, {}, "Cannot reshape into shape [1,8] (Reshape node r)" + batchRule},
      // A 0 copies the input's size in its place: the batch, or a dim of each sample.
      {{0, -1}, {0, 8}, ""},
      {{0, 2, -1}, {0, 2, 4}, ""},
      {{-1, 0, 2, 2}, {0, 2, 2, 2}, ""},
      {{-1, 0}, {}, "Cannot reshape into shape [-1,2] (Reshape node r)" + batchRule},
      {{0, 3, -1}, {}, "Reshape node r reshapes into [0,3,-1] each sample of 8 values: no size for its -1 fits"},
      {{0, 0, 0, 0, 0}, {}, "Reshape node r reshapes into [0,0,0,0,0]: its 0 at place 4 copies a dimension its "
                            "input of 4 dimensions does not have"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.empty() ? "reshaped" : c.error);
    OnnxBuilder b = convModel();
    b.init("shape", {static_cast<int64_t>(c.shape.size())}, c.shape);
    b.node("Reshape", {"c", "shape"}, {"r"}, "r");
    if (!c.error.empty()) {
      EXPECT_EQ(prefixError(b.bytes()), c.error);
      continue;
    }
    ParsedModel m(b.bytes());
    ASSERT_EQ(m.types().back(), NODE_RESHAPE);
    EXPECT_EQ(dynamic_cast<ReshapeNode&>(m.tc.getNode(2)).newShape.getDimSizes(), c.nodeShape);
  }

  // A batch of 3 keeps its samples through [-1, 8], each the convolution's 8 outputs in order.
  {
    OnnxBuilder b = convModel();
    b.init("shape", {2}, {-1, 8});
    b.node("Reshape", {"c", "shape"}, {"r"}, "r");
    ParsedModel m(b.bytes());
    StepValidatePlainCircuitAndInitPlainInfo().apply(m.tc);
    DoubleTensor input;
    vector<double> values;
    for (int i = 0; i < 27; ++i)
      values.push_back(0.1 * i - 1);
    input.init({3, 1, 3, 3}, values, false);
    // Three slots for the input, the convolution and the Reshape, the last of which is checked.
    vector<DoubleTensor> outs(3);
    TcComputeForwardPlain(outs).apply(m.tc, {make_shared<const DoubleTensor>(input)});
    ASSERT_EQ(outs[2].getShape(), (vector<int>{3, 8}));
    // Filter 0 is x[r][c] - x[r+1][c+1] + 1, filter 1 twice the 2x2 window's mean minus 1.
    vector<double> expected;
    // Sample, filter, row, column is the flat order of the reshaped result, so samples that were
    // mixed or reordered would show up as mismatches.
    for (int n = 0; n < 3; ++n)
      for (int f = 0; f < 2; ++f)
        for (int r = 0; r < 2; ++r)
          for (int col = 0; col < 2; ++col) {
            // Pixel rr, cc of image n, whose 9 values start at 9 * n. They rise by 0.1 per pixel,
            // so filter 0 gives -0.4 + 1 = 0.6 everywhere, while filter 1 on the first window of
            // image 0 gives 0.5 * (-1 - 0.9 - 0.7 - 0.6) - 1 = -2.6.
            auto x = [&](int rr, int cc) { return values[9 * n + 3 * rr + cc]; };
            expected.push_back(f == 0 ? x(r, col) - x(r + 1, col + 1) + 1
                                      : 0.5 * (x(r, col) + x(r, col + 1) + x(r + 1, col) + x(r + 1, col + 1)) - 1);
          }
    vector<double> got = outs[2].getFlattened(false);
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], expected[i], 1e-9) << i;
  }

  // Shape has no value for the symbolic batch: its entry reaches a Reshape as the first of its shape, where it
  // keeps the batch, through the operators exporters put between (Gather, Unsqueeze, Slice, Cast, Concat); any
  // other use of it is refused, naming the node. The dims after it fold, and a Reshape target built from them
  // with a leading -1 keeps the batch.
  {
    struct Case
    {
      function<void(OnnxBuilder&)> target; // builds "target" from "dims", Shape of c
      string error;                         // or else reshaped to [batch, 8]
    };
    vector<Case> cases = {
        {[](OnnxBuilder& b) {
           // The list dims is [N, 2, 2, 2]. Gather takes N, Unsqueeze makes it a list of one, the
           // cast to type 7, INT64, keeps it, and Concat yields [N, -1], whose -1 resolves to 8.
           b.init("zero", {}, {0});
           b.node("Gather", {"dims", "zero"}, {"n"});
           attrInts(b.node("Unsqueeze", {"n"}, {"n1"}), "axes", {0});
           attrInt(b.node("Cast", {"n1"}, {"n2"}), "to", 7);
           b.init("rest", {1}, {-1});
           attrInt(b.node("Concat", {"n2", "rest"}, {"target"}), "axis", 0);
         },
         ""},
        {[](OnnxBuilder& b) {
           // Slice keeps entry 0 as a list of one, so no Unsqueeze is needed. It names no axes,
           // which is allowed because its one start covers the single dimension of dims.
           b.init("st", {1}, {0});
           b.init("en", {1}, {1});
           b.node("Slice", {"dims", "st", "en"}, {"n"});
           b.init("rest", {1}, {8});
           attrInt(b.node("Concat", {"n", "rest"}, {"target"}), "axis", 0);
         },
         ""},
        {[](OnnxBuilder& b) {
           // Halving N would need its value, which is unknown during the import, so the refusal
           // names the Div rather than the Reshape after it.
           b.init("zero", {}, {0});
           b.node("Gather", {"dims", "zero"}, {"n"});
           b.init("two", {}, {2});
           b.node("Div", {"n", "two"}, {"half"}, "div");
           attrInts(b.node("Unsqueeze", {"half"}, {"target"}), "axes", {0});
         },
         "Div node div computes with n, which holds the batch size the model input leaves symbolic: it has no "
         "value to fold into a constant. Only a Reshape may take it, as the first entry of its shape (as exporters "
         "write x.view(x.size(0), -1)); otherwise give the model input's first dimension a size"},
        {[](OnnxBuilder& b) {
           // The leading -1 pushes N to place 1 of the shape, where it is refused, although the
           // same entry is accepted at place 0.
           b.init("lead", {1}, {-1});
           attrInt(b.node("Concat", {"lead", "dims"}, {"target"}), "axis", 0);
         },
         "Reshape node r (at place 1 of its shape) computes with target, which holds the batch size"},
        {[](OnnxBuilder& b) { attrInts(b.node("Transpose", {"dims"}, {"target"}, "t"), "perm", {0}); },
         "Transpose node t computes with dims, which holds the batch size"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.error);
      OnnxBuilder b = convModel();
      // ONNX lists a node after those whose outputs it reads, so Shape comes first, then the
      // operators that build target, then the Reshape.
      b.node("Shape", {"c"}, {"dims"}, "shape");
      c.target(b);
      b.node("Reshape", {"c", "target"}, {"r"}, "r");
      if (!c.error.empty()) {
        EXPECT_EQ(prefixError(b.bytes()).substr(0, c.error.size()), c.error);
        continue;
      }
      ParsedModel m(b.bytes());
      ASSERT_EQ(m.types().back(), NODE_RESHAPE);
      EXPECT_EQ(dynamic_cast<ReshapeNode&>(m.tc.getNode(2)).newShape.getDimSizes(), (vector<int>{0, 8}));
    }
  }
  {
    OnnxBuilder b = convModel();
    // A start of 2 skips the batch and the channels, so dims is just [2, 2], with no symbolic
    // entry. Behind [-1, 2] it gives [-1, 2, 2, 2], and the leading -1 keeps the batch.
    attrInt(b.node("Shape", {"c"}, {"dims"}, "shape"), "start", 2);
    b.init("lead", {2}, {-1, 2});
    attrInt(b.node("Concat", {"lead", "dims"}, {"target"}), "axis", 0);
    b.node("Reshape", {"c", "target"}, {"r"}, "r");
    ParsedModel m(b.bytes());
    ASSERT_EQ(m.types().back(), NODE_RESHAPE);
    EXPECT_EQ(dynamic_cast<ReshapeNode&>(m.tc.getNode(2)).newShape.getDimSizes(), (vector<int>{0, 2, 2, 2}));
  }

  // The input's symbolic dims: only the batch may be one, and only while the batch size is free.
  EXPECT_EQ(prefixError(convModel().bytes(), true),
            "The NN input x has a symbolic batch dimension, while the batch size is to be the model's own: give the "
            "input's first dimension a size in the model, or leave the batch size free");
  // The batch is free here, so its -1 is allowed and the refusal is about the second -1, in
  // dimension 2.
  OnnxBuilder wide;
  wide.input("x", {-1, 3, -1});
  EXPECT_EQ(prefixError(wide.bytes()),
            "The NN input x has no size for its dimension 2: only its batch dimension (0) may be symbolic");
}

TEST(OnnxLayerOperatorsTest, SliceListsThatDoNotMatchAreRefusedByNode)
{
  // A Slice of c [1, 2, 2, 2] whose lists come as inputs; an absent axes or steps list is left out.
  auto sliceModel = [](const vector<float>& starts, const vector<float>& ends, optional<vector<float>> axes,
                       optional<vector<float>> steps) {
    OnnxBuilder b = convModel(true, 1);
    vector<string> inputs = {"c", "st", "en"};
    b.init("st", {static_cast<int64_t>(starts.size())}, starts);
    b.init("en", {static_cast<int64_t>(ends.size())}, ends);
    // Slice reads its inputs by position. An empty name holds the place of a missing axes list
    // when steps follow; otherwise the steps would be read as axes.
    if (axes || steps) {
      inputs.push_back(axes ? "ax" : "");
      if (axes)
        b.init("ax", {static_cast<int64_t>(axes->size())}, *axes);
    }
    if (steps) {
      inputs.push_back("sp");
      b.init("sp", {static_cast<int64_t>(steps->size())}, *steps);
    }
    b.node("Slice", inputs, {"s"}, "slice");
    return b;
  };
  struct Case
  {
    string name;
    OnnxBuilder model;
    string error;
  };
  // The input c has 4 dimensions, so axes run from -4 to 3. Negative axes are resolved before
  // duplicates are looked for: -3 + 4 = 1 clashes with the 1 listed first. The last case gives a
  // step of 1 for both axes and is accepted.
  vector<Case> cases = {
      {"ends short", sliceModel({0, 0}, {1}, vector<float>{1, 2}, nullopt),
       "Slice node slice has 2 starts and 1 ends: it needs one start and one end for each sliced axis"},
      {"empty", sliceModel({}, {}, nullopt, nullopt),
       "Slice node slice has no starts and ends: it needs one start and one end for each sliced axis"},
      {"no axes, fewer starts than dims", sliceModel({0, 0}, {1, 1}, nullopt, nullopt),
       "Slice node slice lists no axes, so its 2 starts and ends must cover all 4 dims of its input c"},
      {"more axes", sliceModel({0}, {1}, vector<float>{1, 2}, nullopt),
       "Slice node slice has 2 axes for its 1 starts and ends: it needs one axis for each"},
      {"fewer steps", sliceModel({0, 0}, {1, 1}, vector<float>{1, 2}, vector<float>{1}),
       "Slice node slice has 1 steps for its 2 starts and ends: it needs one step for each"},
      {"axis past the last", sliceModel({0}, {1}, vector<float>{4}, nullopt),
       "Slice node slice has axis 4, outside the range [-4, 3] of the dims of its input c"},
      {"axis before the first", sliceModel({0}, {1}, vector<float>{-5}, nullopt),
       "Slice node slice has axis -5, outside the range [-4, 3] of the dims of its input c"},
      {"axis twice", sliceModel({0, 0}, {1, 1}, vector<float>{1, -3}, nullopt),
       "Slice node slice lists axis 1 more than once"},
      {"steps for every axis", sliceModel({0, 0}, {1, 1}, vector<float>{1, 2}, vector<float>{1, 1}), ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prefixError(c.model.bytes(), true), c.error);
  }
  // With all the dims listed by position, the slice cuts those that are cut.
  ParsedModel m(sliceModel({0, 1, 0, 0}, {1, 2, 2, 1}, nullopt, nullopt).bytes(), true);
  // Without axes, entry i applies to dimension i of [1, 2, 2, 2]. 0 to 1 on axis 0 and 0 to 2 on
  // axis 2 take everything and are dropped, leaving 1 to 2 on axis 1 and 0 to 1 on axis 3.
  auto& s = dynamic_cast<SliceNode&>(m.tc.getNode(2));
  EXPECT_EQ(s.axes, (vector<int>{1, 3}));
  EXPECT_EQ(s.starts, (vector<int>{1, 0}));
  EXPECT_EQ(s.ends, (vector<int>{2, 1}));

  // A scalar weight has no axis to slice.
  OnnxBuilder scalar;
  scalar.input("x", {-1, 3});
  // Empty dims make k a tensor without dimensions. The Slice is refused even though no later node
  // reads its output.
  scalar.init("k", {}, {2});
  scalar.init("st", {1}, {0}).init("en", {1}, {1});
  scalar.node("Slice", {"k", "st", "en"}, {"s"}, "slice");
  EXPECT_EQ(prefixError(scalar.bytes()), "Slice node slice cannot slice k, a scalar");
}

TEST(OnnxLayerOperatorsTest, ConstantFoldingTable)
{
  // Each case folds weights into "w", which a MatMul on x [N, 2, 2] then carries as its weight.
  struct Case
  {
    string name;
    // Must leave a tensor named w in the graph, as the MatMul added after it reads that name; x is
    // already declared when it runs.
    function<void(OnnxBuilder&)> build;
    vector<double> weight; // empty: the error below is expected
    string error;
  };
  vector<Case> cases = {
      {"cast to bool",
       [](OnnxBuilder& b) {
         // Type 9 is BOOL, and the cast tests for non-zero instead of truncating: 0.5 becomes 1
         // rather than 0, and -2 becomes 1.
         b.init("v", {2, 2}, {0, 0.5f, -2, 0});
         attrInt(b.node("Cast", {"v"}, {"w"}), "to", 9);
       },
       {0, 1, 1, 0},
       ""},
      {"identity of a weight",
       [](OnnxBuilder& b) {
         b.init("v", {2, 2}, {1, 2, 3, 4});
         b.node("Identity", {"v"}, {"w"});
       },
       {1, 2, 3, 4},
       ""},
      {"reciprocal",
       [](OnnxBuilder& b) {
         b.init("v", {2, 2}, {1, 2, 4, -0.5f});
         b.node("Reciprocal", {"v"}, {"w"});
       },
       {1, 0.5, 0.25, -2},
       ""},
      {"reciprocal of zero",
       [](OnnxBuilder& b) {
         // One zero entry is enough to refuse the whole tensor, as 1 / 0 has no finite value.
         b.init("v", {2, 2}, {1, 0, 1, 1});
         b.node("Reciprocal", {"v"}, {"w"});
       },
       {},
       "Reciprocal node Reciprocal_1: Cannot apply element-wise inverse on a tensor with zero values"},
      {"cast to INT64 keeps 64-bit values",
       [](OnnxBuilder& b) {
         // 2^40 does not fit in 32 bits, so it comes through only if the cast works on 64 bits.
         // Fractions are dropped towards zero, -2.75 to -2 and 3.5 to 3.
         b.init("v", {2, 2}, {0x1p40f, -2.75f, 3.5f, -0x1p40f});
         attrInt(b.node("Cast", {"v"}, {"w"}), "to", onnx::TensorProto::INT64);
       },
       {0x1p40, -2, 3, -0x1p40},
       ""},
      {"cast to INT32 beyond its range",
       [](OnnxBuilder& b) {
         // 2^40 = 1099511627776 is above the INT32 maximum of 2147483647, and it is refused rather
         // than wrapped or clamped.
         b.init("v", {2, 2}, {1, 0x1p40f, 3, 4});
         attrInt(b.node("Cast", {"v"}, {"w"}, "cast"), "to", onnx::TensorProto::INT32);
       },
       {},
       "Cast node cast cannot cast the value 1099511627776.000000 to INT32"},
      {"cast to UINT8 of a negative value",
       [](OnnxBuilder& b) {
         // An unsigned type has no -1, and wrapping it into 8 bits would have given 255.
         b.init("v", {2, 2}, {1, -1, 3, 4});
         attrInt(b.node("Cast", {"v"}, {"w"}, "cast"), "to", onnx::TensorProto::UINT8);
       },
       {},
       "Cast node cast cannot cast the value -1.000000 to UINT8"},
      {"cast to float16",
       [](OnnxBuilder& b) {
         // The target type alone causes the refusal: the values 1 to 4 would all be exact in 16
         // bits.
         b.init("v", {2, 2}, {1, 2, 3, 4});
         attrInt(b.node("Cast", {"v"}, {"w"}), "to", 10);
       },
       {},
       "Cast node Cast_1: Cast operator \"to\" attribute encountered data type 10 that is not supported. Expecting "
       "one of the following types: onnx::TensorProto::FLOAT (1), TensorProto::DOUBLE (11), TensorProto::BOOL (9), "
       "TensorProto::UINT8 (2), TensorProto::INT8 (3), TensorProto::UINT16 (4), TensorProto::INT16 (5), "
       "TensorProto::UINT32 (12), TensorProto::INT32 (6), TensorProto::UINT64 (13), TensorProto::INT64 (7)"},
      {"expand of data",
       [](OnnxBuilder& b) {
         // The shape is constant but x is not, so there is no value to expand during the import.
         b.init("shape", {1}, {2});
         b.node("Expand", {"x", "shape"}, {"w"});
       },
       {},
       "Expand node Expand_1: Expand operator is only supported on weights, cannot apply it on data item x"},
      {"gather of data",
       [](OnnxBuilder& b) {
         // Here the index is constant and the data is not; Gather needs both to be weights, and
         // the message lists the two.
         b.init("i", {}, {0});
         b.node("Gather", {"x", "i"}, {"w"});
       },
       {},
       "Gather node Gather_1: Gather operator is only supported on data and indices which are weights, cannot "
       "apply it on data and indices associated with data items x and i"},
      {"two-dimensional integer list",
       [](OnnxBuilder& b) {
         // The shape tensor holds the usable sizes 2 and 2, but it has two dimensions itself, [1,
         // 2], where a list of integers has to have one.
         b.init("v", {2, 2}, {1, 2, 3, 4});
         b.init("shape", {1, 2}, {2, 2});
         b.node("Expand", {"v", "shape"}, {"w"}, "ex");
       },
       {},
       "Expand node ex: Parsing shape for node ex encountered a tensor of shape [1,2] while expecting 1D tensor of "
       "integers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnnxBuilder b;
    b.input("x", {-1, 2, 2});
    c.build(b);
    b.node("MatMul", {"x", "w"}, {"out"});
    if (c.weight.empty()) {
      EXPECT_EQ(prefixError(b.bytes()), c.error);
      continue;
    }
    ParsedModel m(b.bytes());
    ASSERT_EQ(m.types(), (vector<NodeType>{NODE_INPUT, NODE_MATMUL_UNARY}));
    EXPECT_EQ(m.tc.getNode(1).getPlainWeights().at(0).getFlattened(false), c.weight);
  }

  // Convolutions with random weights still need the filter initializer for their filter count.
  ParsedModel random(convModel().bytes(), false, true);
  EXPECT_EQ(dynamic_cast<ConvolutionNode&>(random.tc.getNode(1)).numFilters, 2);
  // The node either holds no plain weights or a first one of at most a single value, so the 8
  // filter values of the model are not in it.
  EXPECT_TRUE(random.tc.getNode(1).getPlainWeights().empty() ||
              random.tc.getNode(1).getPlainWeights().at(0).size() <= 1);
}
