/*
 * Builds ONNX models in memory, imports them, and checks the circuit that results or the error
 * that refuses them. Most tests start from one dense layer producing "h" and add nodes that read
 * it. Where values matter, the circuit is run on plain numbers and compared with a hand-written
 * dense product. The import folds scalar arithmetic on one tensor into polynomial nodes and
 * computes constant-only nodes at once, so the number of circuit nodes often differs from the
 * number of ONNX nodes. The remaining tests cover attribute reading, memory bounds and damaged
 * input.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "ai/HeRunRequirements.h"
#include "ai/nn/OnnxTestUtils.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/UnaryOpNodes.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "ai/tc/steps/TcComputeForwardPlain.h"
#include "hebase/utils/Assert.h"

using namespace std;
using namespace ulvarix;

namespace {

// x [N, 3] -> Gemm(W1 [3, 2], b1 [2]) -> "h"
OnnxBuilder denseModel()
{
  OnnxBuilder b;
  b.input("x", {-1, 3});
  // Stored row by row with one row per input, so output 0 uses the weights 1, 2, -3 and output 1
  // uses -1, 0.5, 1. For x = (1, 2, 3) the layer gives h = (-4 + 0.25, 3 - 0.5) = (-3.75, 2.5).
  b.init("W1", {3, 2}, {1, -1, 2, 0.5, -3, 1});
  b.init("b1", {2}, {0.25, -0.5});
  b.node("Gemm", {"x", "W1", "b1"}, {"h"}, "fc1");
  return b;
}

vector<DoubleTensor> runForward(TensorCircuit& tc, const DoubleTensor& input)
{
  // Has to run before the forward step, as it validates the circuit and sets up the information
  // for running on plain values.
  StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
  // One slot per node, so a test can look at the output of an inner node and not just the final
  // one.
  vector<DoubleTensor> outputs(tc.getNumNodes());
  TcComputeForwardPlain(outputs).apply(tc, {make_shared<const DoubleTensor>(input)});
  return outputs;
}

DoubleTensor matrix(const vector<int>& shape, const vector<double>& values)
{
  DoubleTensor t;
  // The same false flag is passed when expectValues flattens a result, so values go in and come
  // out in the same row-by-row order that dense() uses.
  t.init(shape, values, false);
  return t;
}

// x W + b, row by row.
vector<double> dense(const vector<double>& x, int rows, int in, const vector<double>& w, int out,
                     const vector<double>& b)
{
  vector<double> res(rows * out);
  for (int r = 0; r < rows; ++r)
    for (int o = 0; o < out; ++o) {
      // An empty bias vector stands for a layer without bias.
      double s = b.empty() ? 0 : b[o];
      for (int i = 0; i < in; ++i)
        s += x[r * in + i] * w[i * out + o];
      res[r * out + o] = s;
    }
  return res;
}

void expectValues(const DoubleTensor& t, const vector<double>& expected)
{
  vector<double> got = t.getFlattened(false);
  // Stops this helper before the loop when the sizes differ, since the loop indexes both vectors
  // by the size of the first.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], expected[i], 1e-6) << "at " << i;
}

} // namespace

TEST(NeuralNetOnnxParserTest, SingleInputRules)
{
  const string single = "NN with a single non-initializer input only is supported. ";
  // Zero bytes are a valid, empty protobuf message, so parsing succeeds and the complaint is about
  // the inputs, not about the format.
  EXPECT_EQ(errorOf([] { ParsedModel(""); }),
            single + "Received NN with multiple inputs and no non-initializer inputs");
  // Bytes of another kind say so, not what the empty model lacks.
  const string notOnnx = "The bytes given are not an ONNX model: they do not parse as one (a file of another kind, "
                         "or a truncated model)";
  EXPECT_EQ(errorOf([] { ParsedModel("PK\x03\x04 not a model at all"); }), notOnnx);

  OnnxBuilder allInit;
  // "W" is both an input and an initializer, which leaves no input for the caller to feed.
  allInit.input("W", {2, 2}).init("W", {2, 2}, {1, 2, 3, 4});
  EXPECT_EQ(errorOf([&] { ParsedModel(allInit.bytes()); }),
            single + "Received NN with multiple inputs and no non-initializer inputs");

  OnnxBuilder two;
  // The inputs are declared as b, then a, but the message names them as a and b.
  two.input("b", {1, 2}).input("a", {1, 2});
  EXPECT_EQ(errorOf([&] { ParsedModel(two.bytes()); }),
            single + "Received NN with multiple non-initializer inputs (for example, a and b)");

  OnnxBuilder oneD;
  oneD.input("x", {10});
  EXPECT_EQ(errorOf([&] { ParsedModel(oneD.bytes()); }),
            "Expecting the NN input to be at least 2D, while x has 1 dimension(s)");

  // Initializers listed among the inputs, as older files do, are not candidates.
  OnnxBuilder old = denseModel();
  // These repeat names that already have initializers, so "x" remains the single real input and
  // the circuit is the same as without them.
  old.input("W1", {3, 2}).input("b1", {2});
  ParsedModel parsed(old.bytes());
  EXPECT_EQ(parsed.types(), (vector<NodeType>{NODE_INPUT, FULLY_CONNECTED_NODE}));

  // Garbage bytes are refused, never a crash.
  EXPECT_EQ(errorOf([] { ParsedModel(string("\x0a\xff\xff\xff\xff\x0f garbage", 15)); }), notOnnx);
}

TEST(NeuralNetOnnxParserTest, UnsupportedOperatorsListedBeforeAnyNode)
{
  // Four nodes follow the dense layer. The message shows unnamed nodes as type and position
  // counted from 1, gives Relu once with its first node although it occurs twice, and treats
  // lowercase "conv" as a type of its own.
  OnnxBuilder b = denseModel();
  b.node("Softmax", {"h"}, {"s"});
  b.node("Relu", {"s"}, {"r"});
  b.node("Relu", {"r"}, {"r2"});
  b.node("conv", {"r2"}, {"c"});
  // The parser is called directly on a circuit that outlives the exception, so the test can look
  // at it afterwards.
  TensorCircuit tc{TensorCircuitConfig()};
  istringstream in(b.bytes());
  EXPECT_EQ(errorOf([&] { NeuralNetOnnxParser(in, false, tc, false, VERBOSITY_NONE); }),
            "Relu node Relu_3, Softmax node Softmax_2, conv node conv_5: Neural network initialization from ONNX "
            "encountered the following currently-unsupported operator type(s): Relu, Softmax, conv");
  // Not even the supported dense layer was added, so the operator check covers the whole graph
  // before nodes are created.
  EXPECT_EQ(tc.getNumNodes(), 0);
}

TEST(NeuralNetOnnxParserTest, InputShapeAndBatch)
{
  struct Case
  {
    vector<int64_t> dims;
    // When set, the model's own batch size stays in the circuit's input shape; otherwise that
    // dimension is stored as 0.
    bool fixed;
    int batch;
    vector<int> shape;
  };
  // An open batch (-1) is reported as 0. A batch of 1 is reported as 1 in both other rows, but it
  // shows up in the shape just when it is fixed: {0, 3} against {1, 3}.
  for (const Case& c : vector<Case>{{{-1, 3}, false, 0, {0, 3}}, {{1, 3}, false, 1, {0, 3}}, {{1, 3}, true, 1, {1, 3}}}) {
    OnnxBuilder b;
    b.input("x", c.dims).init("W1", {3, 2}, {1, 2, 3, 4, 5, 6});
    b.node("Gemm", {"x", "W1"}, {"h"});
    ParsedModel m(b.bytes(), c.fixed);
    EXPECT_EQ(m.modelInputBatchSize, c.batch);
    EXPECT_EQ(m.tc.getNode(0).inputShapes.at(0).getDimSizes(), c.shape);
    EXPECT_FALSE(m.tc.getConfig().channelsLast);
  }
  OnnxBuilder neg;
  neg.input("x", {2, 3});
  // Written straight into the model's protobuf, past the builder. The size sits in dimension 1,
  // not in the batch dimension where the tests use -1 for an open size.
  neg.graph().mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(1)->set_dim_value(-7);
  EXPECT_NE(errorOf([&] { ParsedModel(neg.bytes()); }).find("negative dimension"), string::npos);
  OnnxBuilder wide;
  // Cut to 32 bits, 2^32 + 6 would become 6 and match the six rows of W1, so a wrapped value would
  // import without notice. The error has to show the full 4294967302.
  wide.input("x", {2, (int64_t(1) << 32) + 6}).init("W1", {6, 2}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  wide.node("Gemm", {"x", "W1"}, {"h"});
  EXPECT_NE(errorOf([&] { ParsedModel(wide.bytes()); })
                .find("A dimension of input x has the value 4294967302, outside the 32-bit integer range"),
            string::npos);
}

// Each way of writing the same layer must end in the same weight layout and the same forward
// result.
TEST(NeuralNetOnnxParserTest, GemmWeightsAndForwardPass)
{
  struct Case
  {
    int transB; // -1: absent
    float alpha; // 0: absent
    float beta;
  };
  const vector<double> w = {1, -1, 2, 0.5, -3, 1};
  const vector<double> bias = {0.25, -0.5};
  const vector<double> x = {1, 2, 3, -1, 0.5, 2};
  // Absent transB and transB 0 must behave alike, and transB 1 comes with the transposed matrix.
  // The last row scales instead: the weights by 0.5 and the bias by 2.
  for (const Case& c : vector<Case>{{-1, 0, 0}, {0, 0, 0}, {1, 0, 0}, {-1, 0.5f, 2}}) {
    SCOPED_TRACE(c.transB);
    OnnxBuilder b;
    b.input("x", {-1, 3});
    if (c.transB == 1)
      b.init("W1", {2, 3}, {1, 2, -3, -1, 0.5, 1}); // the transpose of w
    else
      b.init("W1", {3, 2}, {1, -1, 2, 0.5, -3, 1});
    b.init("b1", {2}, {0.25, -0.5});
    auto& n = b.node("Gemm", {"x", "W1", "b1"}, {"h"}, "fc1");
    if (c.transB >= 0)
      attrInt(n, "transB", c.transB);
    if (c.alpha != 0) {
      attrFloat(n, "alpha", c.alpha);
      attrFloat(n, "beta", c.beta);
    }
    ParsedModel m(b.bytes());
    ASSERT_EQ(m.types(), (vector<NodeType>{NODE_INPUT, FULLY_CONNECTED_NODE}));
    auto& fc = dynamic_cast<FcNode&>(m.tc.getNode(1));
    EXPECT_EQ(fc.name, "fc1");
    EXPECT_EQ(fc.units, 2);
    EXPECT_TRUE(fc.hasBias);
    // The stored weights have one row per input whichever way the file held them, so [2, 3] with
    // transB 1 also ends as [3, 2].
    EXPECT_EQ(fc.getPlainWeights().at(0).getShape(), (vector<int>{3, 2}));
    // beta counts just when alpha is set, matching how the attributes were added above; otherwise
    // both take the value 1.
    double alpha = c.alpha != 0 ? c.alpha : 1, beta = c.alpha != 0 ? c.beta : 1;
    vector<double> ws = w, bs = bias;
    for (double& v : ws)
      v *= alpha;
    for (double& v : bs)
      v *= beta;
    EXPECT_TRUE(m.tc.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
    // In the scaled case the first row (1, 2, 3) has products (-4, 3), halved to (-2, 1.5), and
    // the doubled bias (0.5, -1) brings the result to (-1.5, 0.5).
    auto outs = runForward(m.tc, matrix({2, 3}, x));
    expectValues(outs.at(1), dense(x, 2, 3, ws, 2, bs));
  }

  OnnxBuilder transA = denseModel();
  // Node 0 is "fc1", the name the message must carry. Even with matching shapes, a transposed data
  // input is refused.
  attrInt(*transA.graph().mutable_node(0), "transA", 1);
  EXPECT_EQ(errorOf([&] { ParsedModel(transA.bytes()); }),
            "Node fc1 includes an attribute \"transA\" for which the only value currently supported is 0, "
            "value given: 1");

  OnnxBuilder threeD;
  threeD.input("x", {-1, 3}).init("W", {3, 2, 1}, {1, 2, 3, 4, 5, 6});
  threeD.node("Gemm", {"x", "W"}, {"h"});
  EXPECT_EQ(errorOf([&] { ParsedModel(threeD.bytes()); }),
            "Gemm node Gemm_1: Dense layer weights is expected to have 2D shape, while shape is 3D");

  // Random weights: shapes only, and no plain-weights flag.
  ParsedModel random(denseModel().bytes(), false, true);
  auto& fc = dynamic_cast<FcNode&>(random.tc.getNode(1));
  // The unit count still comes from the weight's shape, although its values were not imported.
  EXPECT_EQ(fc.units, 2);
  // Either no tensor or an empty one is accepted; the first test also keeps at(0) from being
  // reached on an empty list.
  EXPECT_TRUE(fc.getPlainWeights().empty() || fc.getPlainWeights().at(0).size() == 0);
  EXPECT_FALSE(random.tc.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
}

TEST(NeuralNetOnnxParserTest, ScalarChainsFoldIntoOnePolynomial)
{
  // h = Gemm(x); z = 2 h + 1 (through Mul then Add); then a second Gemm reads z.
  OnnxBuilder b = denseModel();
  b.init("two", {}, {2}).init("one", {}, {1}).init("W2", {2, 1}, {1, -2});
  b.node("Mul", {"h", "two"}, {"y"});
  b.node("Add", {"y", "one"}, {"z"});
  b.node("Gemm", {"z", "W2"}, {"out"});
  ParsedModel m(b.bytes());
  // Mul and Add leave a single polynomial between the dense layers, so "y" has no node of its own.
  ASSERT_EQ(m.types(), (vector<NodeType>{NODE_INPUT, FULLY_CONNECTED_NODE, NODE_POLYNOMIAL, FULLY_CONNECTED_NODE}));
  auto& poly = dynamic_cast<PolyNode&>(m.tc.getNode(2));
  // Coefficients run from the constant upwards: 2h + 1 is {1, 2}.
  EXPECT_EQ(poly.coefs, (vector<double>{1, 2}));
  EXPECT_EQ(poly.activationType, "poly");
  EXPECT_EQ(m.tc.getNode(2).inputNodes.at(0)->index, 1);
  // The second Gemm reads "z" by name, which has to lead to the polynomial at index 2 and not back
  // to "h".
  EXPECT_EQ(m.tc.getNode(3).inputNodes.at(0)->index, 2);

  const vector<double> x = {1, 2, 3, -1, 0.5, 2};
  auto outs = runForward(m.tc, matrix({2, 3}, x));
  // The expected values apply the polynomial by hand. The first row has h = (-3.75, 2.5), so z =
  // (-6.5, 6), and the weights (1, -2) give -6.5 - 12 = -18.5.
  vector<double> h = dense(x, 2, 3, {1, -1, 2, 0.5, -3, 1}, 2, {0.25, -0.5});
  for (double& v : h)
    v = 2 * v + 1;
  expectValues(outs.at(3), dense(h, 2, 2, {1, -2}, 1, {}));
}

// Each case appends nodes to the dense model and states the node types that remain, which shows
// what was folded and what became a node of its own.
TEST(NeuralNetOnnxParserTest, FoldingTable)
{
  struct Case
  {
    string name;
    function<void(OnnxBuilder&)> build; // reads "h", ends in "out"
    vector<NodeType> types;
    vector<double> coefs; // of the last polynomial node, when there is one
  };
  const vector<NodeType> withPoly = {NODE_INPUT, FULLY_CONNECTED_NODE, NODE_POLYNOMIAL};
  const vector<NodeType> plain = {NODE_INPUT, FULLY_CONNECTED_NODE};
  // Two uses of the same tensor fold as one variable: h * h becomes {0, 0, 1} and h + h becomes
  // {0, 2}, so neither needs a two-input node.
  vector<Case> cases = {
      {"square by Mul", [](OnnxBuilder& b) { b.node("Mul", {"h", "h"}, {"out"}); }, withPoly, {0, 0, 1}},
      {"times one continues the node",
       [](OnnxBuilder& b) {
         // The folded polynomial would be h itself, so no node is made and "out" stands for the
         // dense layer's output.
         b.init("one", {}, {1});
         b.node("Mul", {"h", "one"}, {"out"});
       },
       plain,
       {}},
      {"x plus x", [](OnnxBuilder& b) { b.node("Add", {"h", "h"}, {"out"}); }, withPoly, {0, 2}},
      {"divide",
       [](OnnxBuilder& b) {
         b.init("four", {}, {4});
         b.node("Div", {"h", "four"}, {"out"});
       },
       withPoly,
       {0, 0.25}},
      {"power then negate",
       [](OnnxBuilder& b) {
         // The negation is applied to the pending square, turning {0, 0, 1} into {0, 0, -1} within
         // one node.
         b.init("two", {}, {2});
         b.node("Pow", {"h", "two"}, {"p"});
         b.node("Neg", {"p"}, {"out"});
       },
       withPoly,
       {0, 0, -1}},
      {"power of a sum materialises the sum first",
       [](OnnxBuilder& b) {
         // The sum h + 1 is emitted as a node first and the square is taken of its output. That is
         // why the last node has {0, 0, 1} and not the expanded {1, 2, 1}.
         b.init("one", {}, {1});
         b.init("two", {}, {2});
         b.node("Add", {"h", "one"}, {"s"});
         b.node("Pow", {"s", "two"}, {"out"});
       },
       {NODE_INPUT, FULLY_CONNECTED_NODE, NODE_POLYNOMIAL, NODE_POLYNOMIAL},
       {0, 0, 1}},
      {"constant node and scalar product of weights",
       [](OnnxBuilder& b) {
         auto& c = b.node("Constant", {}, {"c"});
         // The constant's value 3 sits in an attribute of the node rather than in an initializer.
         // Both constants combine to k = 3 * 0.5 = 1.5 at import, so h - k gives {-1.5, 1}.
         auto& a = addAttr(c, "value", onnx::AttributeProto::TENSOR);
         *a.mutable_t() = OnnxBuilder::floatTensor("", {}, {3});
         b.init("half", {}, {0.5});
         b.node("Mul", {"c", "half"}, {"k"});
         b.node("Sub", {"h", "k"}, {"out"});
       },
       withPoly,
       {-1.5, 1}},
      {"reciprocal of a weight",
       [](OnnxBuilder& b) {
         // The reciprocal is taken at import, 1 / 4 = 0.25, and then acts like a scalar weight,
         // here as the left operand.
         b.init("four", {}, {4});
         b.node("Reciprocal", {"four"}, {"q"});
         b.node("Mul", {"q", "h"}, {"out"});
       },
       withPoly,
       {0, 0.25}},
      {"a graph ending in an identity outputs the item behind it",
       [](OnnxBuilder& b) {
         // "out" belongs to the Identity, which makes no node, so the circuit has to end at the
         // pending negation behind it.
         b.node("Neg", {"h"}, {"n"});
         b.node("Identity", {"n"}, {"out"});
       },
       withPoly,
       {0, -1}},
      {"identity chain and cast to float are aliases",
       [](OnnxBuilder& b) {
         // Both operands of the Mul lead back to "h" by different routes, through two identities
         // and a cast or through one identity. Recognising them as the same tensor is what makes
         // this a square.
         b.node("Identity", {"h"}, {"i1"});
         b.node("Identity", {"i1"}, {"i2"});
         auto& c = b.node("Cast", {"i2"}, {"c"});
         attrInt(c, "to", 1);
         b.node("Mul", {"c", "i1"}, {"out"});
       },
       withPoly,
       {0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because the case's own function adds nodes to it.
    OnnxBuilder b = denseModel();
    c.build(b);
    ParsedModel m(b.bytes());
    ASSERT_EQ(m.types(), c.types);
    if (!c.coefs.empty()) {
      // The index assumes the polynomial comes last; the type comparison above has already made
      // sure of that.
      EXPECT_EQ(dynamic_cast<PolyNode&>(m.tc.getNode(m.tc.getNumNodes() - 1)).coefs, c.coefs);
    }
  }
}

TEST(NeuralNetOnnxParserTest, ElementwiseNodes)
{
  // Two branches meet in a binary node.
  OnnxBuilder b = denseModel();
  b.init("W2", {3, 2}, {1, 2, 3, 4, 5, 6});
  b.init("two", {}, {2});
  b.node("Gemm", {"x", "W2"}, {"g"});
  b.node("Mul", {"g", "two"}, {"g2"});
  b.node("Add", {"h", "g2"}, {"out"});
  ParsedModel m(b.bytes());
  // A two-input node needs finished operands, so the pending 2g becomes a polynomial node at index
  // 3, just before the addition. "h" has nothing pending and is used directly from node 1.
  ASSERT_EQ(m.types(), (vector<NodeType>{NODE_INPUT, FULLY_CONNECTED_NODE, FULLY_CONNECTED_NODE, NODE_POLYNOMIAL,
                                         NODE_ADD_BINARY}));
  EXPECT_EQ(m.tc.getNode(4).inputNodes.at(0)->index, 1);
  EXPECT_EQ(m.tc.getNode(4).inputNodes.at(1)->index, 3);

  // A tensor weight makes a unary node; its side matters for subtraction.
  for (bool weightLeft : {true, false}) {
    // The loop subtracts in both directions, since V - h and h - V differ in sign and a lost
    // operand order would show.
    OnnxBuilder u = denseModel();
    u.init("V", {2}, {10, 20});
    u.node("Sub", weightLeft ? vector<string>{"V", "h"} : vector<string>{"h", "V"}, {"out"});
    ParsedModel mu(u.bytes());
    ASSERT_EQ(mu.types(), (vector<NodeType>{NODE_INPUT, FULLY_CONNECTED_NODE, NODE_SUB_UNARY}));
    auto& node = dynamic_cast<ElementwiseBroadcastingUnaryNode&>(mu.tc.getNode(2));
    // The node keeps one tensor input, so this flag alone records which side the weight was on.
    EXPECT_EQ(node.weightFirst, weightLeft);
    const vector<double> x = {1, 2, 3, -1, 0.5, 2};
    auto outs = runForward(mu.tc, matrix({2, 3}, x));
    vector<double> h = dense(x, 2, 3, {1, -1, 2, 0.5, -3, 1}, 2, {0.25, -0.5});
    // V has shape [2] and repeats along each row, so even flat indexes use 10 and odd ones 20. For
    // h[0] = -3.75 the result is 13.75 with the weight on the left and -13.75 with it on the
    // right.
    for (size_t i = 0; i < h.size(); ++i)
      h[i] = weightLeft ? (i % 2 == 0 ? 10 : 20) - h[i] : h[i] - (i % 2 == 0 ? 10 : 20);
    expectValues(outs.at(2), h);
  }
}

// Each case adds nodes to the valid dense model, so the refusal comes from the added part. Most
// messages name the node, by its own name or by type and position.
TEST(NeuralNetOnnxParserTest, ElementwiseRefusals)
{
  struct Case
  {
    string name;
    function<void(OnnxBuilder&)> build;
    string message; // a prefix of the error, or of the assertion's condition text
  };
  vector<Case> cases = {
      // Two constants fold at import; a network ending in them has nothing to run.
      {"output of constants alone",
       [](OnnxBuilder& b) {
         // Neither operand depends on "x", so the product is computed at import and "out" is left
         // as a constant.
         b.init("A", {2}, {1, 2});
         b.init("s", {}, {2});
         b.node("Mul", {"A", "s"}, {"out"});
       },
       "Mul node Mul_2: it computes out from constants alone, without the network's input: there is no network to "
       "run"},
      {"constants that do not broadcast",
       [](OnnxBuilder& b) {
         b.init("A", {2}, {1, 2});
         b.init("B", {3}, {1, 2, 3});
         b.node("Add", {"A", "B"}, {"out"}, "sum");
       },
       "Add node sum: constants of shapes [2] and [3] do not broadcast"},
      {"constants divided by 0",
       [](OnnxBuilder& b) {
         // The second elements give 2 / 0, which is caught as a value that is not finite.
         b.init("A", {2}, {1, 2});
         b.init("B", {2}, {1, 0});
         b.node("Div", {"A", "B"}, {"out"}, "div");
       },
       "Div node div: its constants give a value that is not finite (a division by 0, or an overflow), which no "
       "layer can hold"},
      {"fractional power",
       [](OnnxBuilder& b) {
         b.init("e", {}, {2.5});
         b.node("Pow", {"h", "e"}, {"out"});
       },
       "Pow node Pow_2: Pow operator should have a positive integer exponent, 2.500000 found"},
      {"negative power",
       [](OnnxBuilder& b) {
         b.init("e", {}, {-1});
         b.node("Pow", {"h", "e"}, {"out"});
       },
       "Pow node Pow_2: Pow operator should have a positive integer exponent, -1.000000 found"},
      {"huge power",
       [](OnnxBuilder& b) {
         // A whole and positive exponent, so it passes the check the two cases above fail and is
         // refused for its size instead.
         b.init("e", {}, {1e9});
         b.node("Pow", {"h", "e"}, {"out"});
       },
       "Pow node Pow_2: Pow operator exponent"},
      {"repeated squaring",
       [](OnnxBuilder& b) {
         // Every Mul squares the one before, so the degree doubles at each step and would reach
         // 2^40. The expected text stops before the node number and leaves open at which step
         // folding gives up.
         string prev = "h";
         for (int i = 0; i < 40; ++i) {
           string next = "sq" + to_string(i);
           b.node("Mul", {prev, prev}, {next});
           prev = next;
         }
       },
       "Folding the element-wise operators up to Mul node Mul_"},
      {"divide by data",
       [](OnnxBuilder& b) {
         // "y" is just another name for "h", and the message names the item behind the alias.
         b.node("Identity", {"h"}, {"y"});
         b.node("Div", {"h", "y"}, {"out"});
       },
       "Div node Div_3 divides by h, computed from the network's input: only a division by a "
       "constant is supported"},
      {"divide by a vector",
       [](OnnxBuilder& b) {
         // The vector holds one value, but its shape is [1] and not [], which is enough for the
         // refusal.
         b.init("v", {1}, {2});
         b.node("Div", {"h", "v"}, {"out"});
       },
       "Div node Div_2 divides h by v, a constant of shape [1]: a division is by a single value of shape [] only. "
       "Multiply by the reciprocal instead: a Mul by a constant holding 1 / v, or by Reciprocal(v), imports"},
      {"reciprocal of data",
       [](OnnxBuilder& b) { b.node("Reciprocal", {"h"}, {"out"}); },
       "Reciprocal node Reciprocal_2: Reciprocal operator is only supported on weights, cannot apply it on data "
       "item h"},
      {"cast of data to an integer type",
       [](OnnxBuilder& b) {
         // A cast of a constant is a different matter; for data, type codes other than 1 and 11
         // are refused.
         auto& c = b.node("Cast", {"h"}, {"out"});
         attrInt(c, "to", 7);
       },
       "Cast node Cast_2: Ulvarix only supports Cast operator on a non-weight with \"to\" attribute that specifies "
       "casting into onnx::TensorProto::FLOAT (1) or onnx::TensorProto::DOUBLE (11), a value of 7 given"},
      {"unknown attribute",
       [](OnnxBuilder& b) {
         auto& n = b.node("Mul", {"h", "h"}, {"out"}, "m");
         attrInt(n, "axis", 1);
       },
       "Node m includes an unknown attribute: \"axis \""},
      {"wrong input count",
       [](OnnxBuilder& b) { b.node("Add", {"h"}, {"out"}); },
       "Add node Add_2: Expecting Add operator to have 2 input(s), 1 found"},
      {"two outputs",
       [](OnnxBuilder& b) { b.node("Neg", {"h"}, {"out", "out2"}); },
       "Neg node Neg_2: Expecting Neg operator to have 1 output(s), 2 found"},
      // The handler asks for the pending polynomial of its input first.
      {"node before its producer",
       [](OnnxBuilder& b) {
         // "later" is an output of this graph, but of a node that comes after its reader. Nodes
         // are taken in file order, so the name is still unknown at this point.
         b.init("W2", {2, 2}, {1, 2, 3, 4});
         b.node("Gemm", {"later", "W2"}, {"out"});
         b.node("Neg", {"h"}, {"later"});
       },
       "Gemm node Gemm_2: its input later is neither the graph's input, an initializer, nor the output of an "
       "earlier node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnnxBuilder b = denseModel();
    c.build(b);
    string msg = errorOf([&] { ParsedModel(b.bytes()); });
    // Comparing a prefix lets a case leave out the variable tail of a message. A shorter message
    // also fails, as substr then returns all of it.
    EXPECT_EQ(msg.substr(0, c.message.size()), c.message) << msg;
  }

  OnnxBuilder divZero = denseModel();
  divZero.init("z", {}, {0});
  divZero.node("Div", {"h", "z"}, {"out"});
  EXPECT_EQ(errorOf([&] { ParsedModel(divZero.bytes()); }), "Div node Div_2 divides by z, a constant holding 0");
  // A divisor the polynomial's division takes as 0 reached the user as its assertion.
  OnnxBuilder divTiny = denseModel();
  // The magnitude 1e-11 lies below the 1e-10 limit. The value is not exact as a float, so the
  // check below stops at the minus sign and does not pin the digits.
  divTiny.init("t", {}, {-1e-11f});
  divTiny.node("Div", {"h", "t"}, {"out"});
  const string tiny = errorOf([&] { ParsedModel(divTiny.bytes()); });
  EXPECT_EQ(tiny.substr(0, 49), "Div node Div_2 divides by t, a constant holding -") << tiny;
  EXPECT_NE(tiny.find(", within 1e-10 of 0, which a division cannot take: multiply by its reciprocal instead"),
            string::npos) << tiny;
}

// Works on a bare node without a model, calling the static attribute readers directly. Attributes
// are added along the way, and later checks depend on those added earlier.
TEST(NeuralNetOnnxParserTest, AttributeHelpers)
{
  onnx::NodeProto n;
  n.set_name("n");
  n.set_op_type("Gemm");
  // A list of strings is accepted in place of a string when it holds exactly one, so the test
  // needs both an empty list and a list of one.
  addAttr(n, "empty", onnx::AttributeProto::STRINGS);
  addAttr(n, "one", onnx::AttributeProto::STRINGS).add_strings("v");
  addAttr(n, "s", onnx::AttributeProto::STRING).set_s("same");
  attrFloat(n, "f", 2.5f);
  attrInt(n, "i", 5);
  auto& ints = addAttr(n, "ints", onnx::AttributeProto::INTS);
  for (int v : {1, 2, 3, 4, 5, 6})
    ints.add_ints(v);

  EXPECT_EQ(errorOf([&] { NeuralNetOnnxParser::getNodeStringAttributeByName(n, "empty"); }),
            "Attribute empty of Gemm node n contains an array of 0 strings, while exactly one string is expected.");
  EXPECT_EQ(NeuralNetOnnxParser::getNodeStringAttributeByName(n, "one"), "v");
  EXPECT_EQ(errorOf([&] { NeuralNetOnnxParser::getNodeStringAttributeByName(n, "i"); }),
            "Attribute i of Gemm node n does not represent a string");
  EXPECT_EQ(errorOf([&] { NeuralNetOnnxParser::getNodeStringAttributeByName(n, "none"); }),
            "Gemm node n is missing an attribute none");
  // The optional form reports a missing attribute as an empty result where the plain form above
  // throws.
  EXPECT_FALSE(NeuralNetOnnxParser::getNodeStringAttributeByNameIfExists(n, "none").has_value());

  // Numbers are read by their declared type; integers that do not fit 32 bits are refused, not wrapped.
  attrInt(n, "wide", (int64_t(1) << 32) + 6);
  addAttr(n, "wideInts", onnx::AttributeProto::INTS).add_ints((int64_t(1) << 32) + 1);
  // A starting value that no attribute holds, so a read that stored nothing would be noticed.
  double d = -1;
  NeuralNetOnnxParser::setNodeAttributeByName(d, n, "f");
  EXPECT_EQ(d, 2.5);
  // An integer attribute may be read into a double, 5 becoming 5.0; the reverse is refused further
  // down.
  NeuralNetOnnxParser::setNodeAttributeByName(d, n, "i");
  EXPECT_EQ(d, 5.0);
  // The default 1.0 must not win over a value that is there.
  NeuralNetOnnxParser::setNodeAttributeByNameWithDefault(d, n, "f", 1.0);
  EXPECT_EQ(d, 2.5);
  int k = 0;
  NeuralNetOnnxParser::setNodeAttributeByNameWithDefault(k, n, "absent", 7);
  EXPECT_EQ(k, 7);
  NeuralNetOnnxParser::setNodeAttributeByName(k, n, "i");
  EXPECT_EQ(k, 5);
  // Wrapped to 32 bits the value would read as 6, a plausible number, so the error has to report
  // the original.
  EXPECT_EQ(errorOf([&] { NeuralNetOnnxParser::setNodeAttributeByName(k, n, "wide"); }),
            "Attribute wide of Gemm node n has the value 4294967302, outside the 32-bit integer range");
  // An attribute that is present with the wrong type is an error. Neither the default 1 nor a
  // truncated 2 may take its place.
  EXPECT_EQ(errorOf([&] { NeuralNetOnnxParser::setNodeAttributeByNameWithDefault(k, n, "f", 1); }),
            "Attribute f of Gemm node n does not represent an integer");
  EXPECT_EQ(errorOf([&] { NeuralNetOnnxParser::setNodeAttributeByName(d, n, "s"); }),
            "Attribute s of Gemm node n holds a string where a number is needed");
  EXPECT_EQ(errorOf([&] {
              NeuralNetOnnxParser::attributeIntsToVector(*NeuralNetOnnxParser::findNodeAttribute(n, "wideInts"));
            }),
            "An element of attribute wideInts has the value 4294967297, outside the 32-bit integer range");
  // The refused calls above were given k as their target and must have left the earlier 5 in it.
  EXPECT_EQ(k, 5);

  // An attribute without a declared type is read from the one field that holds a value, when that value is of
  // the kind the reader needs; reading a field that is not there would give 0 or nothing.
  auto untyped = [&](const string& name) -> onnx::AttributeProto& {
    return addAttr(n, name, onnx::AttributeProto::UNDEFINED);
  };
  untyped("uS").set_s("text");
  untyped("uStrings").add_strings("one");
  untyped("uInts").add_ints(3);
  untyped("uNone");
  // Two fields are filled, so there is no telling which one is meant; the refusal lists both kinds
  // it found.
  auto& several = untyped("uSeveral");
  several.set_s("a");
  several.set_i(1);
  *untyped("uTensor").mutable_t() = OnnxBuilder::floatTensor("t", {1}, {2});
  EXPECT_EQ(NeuralNetOnnxParser::getNodeStringAttributeByName(n, "uS"), "text");
  EXPECT_EQ(NeuralNetOnnxParser::getNodeStringAttributeByName(n, "uStrings"), "one");
  // Passing the node as well lets the error name it, as the refusals below show; the form without
  // a node used above can name just the attribute.
  EXPECT_EQ(NeuralNetOnnxParser::attributeIntsToVector(n, *NeuralNetOnnxParser::findNodeAttribute(n, "uInts")),
            vector<int>{3});
  EXPECT_EQ(NeuralNetOnnxParser::getNodeTensorAttributeByName(n, "uTensor").float_data(0), 2);
  // Each entry holds a call and its expected text. The calls run in the loop below and capture by
  // reference, so they see the node with all attributes added so far.
  const vector<pair<function<void()>, string>> refusals = {
      {[&] { NeuralNetOnnxParser::getNodeStringAttributeByName(n, "uNone"); },
       "Attribute uNone of Gemm node n has no declared type and holds no value"},
      {[&] { NeuralNetOnnxParser::setNodeAttributeByName(d, n, "uSeveral"); },
       "Attribute uSeveral of Gemm node n has no declared type and holds several values (INT, STRING): give it the "
       "type of the one it means"},
      {[&] { NeuralNetOnnxParser::getNodeStringAttributeByName(n, "uInts"); },
       "Attribute uInts of Gemm node n does not represent a string"},
      {[&] { NeuralNetOnnxParser::setNodeAttributeByName(k, n, "uInts"); },
       "Attribute uInts of Gemm node n holds a list where a single value is needed"},
      {[&] { NeuralNetOnnxParser::setNodeAttributeByName(d, n, "uS"); },
       "Attribute uS of Gemm node n holds a string where a number is needed"},
      {[&] { NeuralNetOnnxParser::attributeIntsToVector(n, *NeuralNetOnnxParser::findNodeAttribute(n, "uS")); },
       "Attribute uS of Gemm node n does not represent a list of integers"},
      {[&] { NeuralNetOnnxParser::attributeIntsToVector(n, *NeuralNetOnnxParser::findNodeAttribute(n, "uNone")); },
       "Attribute uNone of Gemm node n has no declared type and holds no value"},
      {[&] { NeuralNetOnnxParser::getNodeTensorAttributeByName(n, "uS"); },
       "Attribute uS of Gemm node n does not represent a tensor"},
      {[&] { NeuralNetOnnxParser::validateNodeAttributeIfExists(n, "uNone", 0); },
       "Attribute uNone of Gemm node n has no declared type and holds no value"},
  };
  for (const auto& [call, message] : refusals)
    EXPECT_EQ(errorOf(call), message);

  // A matching value and an absent attribute both pass silently; the cases after these show that a
  // differing value throws.
  NeuralNetOnnxParser::validateNodeAttributeIfExists(n, "s", string("same"));
  NeuralNetOnnxParser::validateNodeAttributeIfExists(n, "absent", 3);
  EXPECT_EQ(errorOf([&] { NeuralNetOnnxParser::validateNodeAttributeIfExists(n, "s", string("other")); }),
            "Node n includes an attribute \"s\" for which the only value currently supported is \"other\", "
            "value given: same");
  // The supported list is elided by the print options, the given one written in full.
  EXPECT_EQ(errorOf([&] { NeuralNetOnnxParser::validateNodeAttributeIfExists(n, "ints", vector<int>{1, 2, 3, 4, 5, 7}); }),
            "Node n includes an attribute \"ints\" for which the only value currently supported is [1,2,3,4 "
            "...  7], value given: [1,2,3,4,5,6]");
  // With an empty list of known attributes every attribute is unknown; the message names "empty",
  // the first one added to the node.
  EXPECT_EQ(errorOf([&] { NeuralNetOnnxParser::validateNodeAttributes(n, {}); }),
            "Node n includes an unknown attribute: \"empty \"");
  // An empty list counts as all zeros. Zero itself is not positive, so {1, 0} fails the other
  // check.
  EXPECT_TRUE(NeuralNetOnnxParser::isAllZeros({}));
  EXPECT_TRUE(NeuralNetOnnxParser::isAllPositives({1, 2}));
  EXPECT_FALSE(NeuralNetOnnxParser::isAllPositives({1, 0}));
  EXPECT_EQ(errorOf([] { NeuralNetOnnxParser::getNodeTypeForElementwise("div", true); }), "Unknown op 'div'");
}

TEST(NeuralNetOnnxParserTest, RefusalsAreTheCallersAndNameTheirNode)
{
  // Every refusal is an invalid_argument naming the node, an internal check's text included (here the index a
  // gather's assertion met).
  OnnxBuilder gather = denseModel();
  gather.init("c", {2, 2}, {1, 2, 3, 4}).init("half", {}, {0.5});
  // The index 0.5 is a constant, so the gather is evaluated during import and the bad index is
  // found there.
  gather.node("Gather", {"c", "half"}, {"g"}, "pick");
  gather.node("Mul", {"h", "g"}, {"out"});
  // A try block is used here because the exception's type matters as well as its text. Another
  // type would not be caught and would fail the test, and FAIL covers the case of no exception.
  try {
    ParsedModel m(gather.bytes());
    FAIL();
  } catch (const invalid_argument& e) {
    EXPECT_EQ(string(e.what()), "Gather node pick gathers index 0.5 of half along dimension 0 of c, of size 2: "
                                "indices are whole numbers in [-2, 2)");
  }

  // Folds are bounded by bytes against the machine's memory before they are computed: on a machine of 32 MiB, the
  // constants computed at import take 4 MiB in all: one fold of 4 MiB, and not two.
  const char* before = getenv(HeRunRequirements::MACHINE_MEMORY_VARIABLE);
  // Copied into a string at once, since the pointer from getenv may no longer be valid after the
  // setenv below.
  const string saved = before != nullptr ? before : "";
  // 2^25 bytes are 32 MiB, and an eighth of that is the 4 MiB bound in the expected message.
  setenv(HeRunRequirements::MACHINE_MEMORY_VARIABLE, to_string(1 << 25).c_str(), 1);
  auto folds = [](int count) {
    OnnxBuilder b = denseModel();
    // A [512, 1] by [1, 1024] product broadcasts to 512 * 1024 = 524288 values, which at 8 bytes
    // each are exactly 4 MiB. The inputs stay small, so the size comes from the fold alone.
    b.init("col", {512, 1}, vector<float>(512, 1)).init("row", {1, 1024}, vector<float>(1024, 1));
    for (int k = 1; k <= count; ++k)
      b.node("Mul", {"col", "row"}, {"f" + to_string(k)}, "fold" + to_string(k));
    // The folded constants are not read by the output, so the network stays valid and the folds
    // count against the bound even when unused.
    b.node("Neg", {"h"}, {"out"});
    return b.bytes();
  };
  // Exactly reaching the bound is allowed, and the second fold is the first to pass it.
  EXPECT_EQ(errorOf([&] { ParsedModel(folds(1)); }), "");
  EXPECT_EQ(errorOf([&] { ParsedModel(folds(2)); }),
            "Mul node fold2: its result of 524288 values (4 MiB) would bring the constants computed at import to 8 "
            "MiB, past their bound of 4 MiB (an eighth of this machine's memory, 2 GiB at most)");
  // Puts the environment back for tests that run later in the same process. A variable that was
  // unset is removed, not set to an empty string. The checks above are EXPECTs, so a failed
  // comparison still reaches this point.
  if (before != nullptr)
    setenv(HeRunRequirements::MACHINE_MEMORY_VARIABLE, saved.c_str(), 1);
  else
    unsetenv(HeRunRequirements::MACHINE_MEMORY_VARIABLE);
}

TEST(NeuralNetOnnxParserTest, DamagedFilesAreRefusedWithoutCrashing)
{
  // Every truncation and a sweep of single-byte corruptions of a valid model either parses or throws.
  OnnxBuilder b = denseModel();
  // Adds a scalar and a foldable Mul, so the damage also falls on initializers and on the folding
  // path, not just on the dense layer.
  b.init("two", {}, {2});
  b.node("Mul", {"h", "two"}, {"out"});
  const string bytes = b.bytes();
  int refused = 0;
  auto attempt = [&](const string& data) {
    // Both outcomes are fine, a parsed model or a standard exception. Another kind of exception
    // escapes and fails the test, and a crash ends the run.
    try {
      ParsedModel m(data);
    } catch (const std::exception&) {
      ++refused;
    }
  };
  // Runs from the empty string up to one byte short of the full model.
  for (size_t len = 0; len < bytes.size(); ++len)
    attempt(bytes.substr(0, len));
  for (size_t i = 0; i < bytes.size(); ++i)
    for (unsigned char v : {0x00, 0x7f, 0xff}) {
      // Copied from the intact model for each attempt, so exactly one position is overwritten at a
      // time. Where the byte already has the value v, the model stays unchanged and should parse.
      string damaged = bytes;
      damaged[i] = static_cast<char>(v);
      attempt(damaged);
    }
  // Asks for at least one refusal and no exact number, because some damage, such as a changed
  // weight byte, leaves a model that still parses.
  EXPECT_GT(refused, 0);
}
