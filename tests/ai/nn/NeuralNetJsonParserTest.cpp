/*
 * Builds small Keras-style JSON models as strings, has the parser load them into a circuit, and
 * compares the resulting nodes with expected ones. The string helpers nest: layer texts go into a
 * model text, which is handed to the parser together with an empty circuit. The tests then read
 * the circuit by node index, so they rely on nodes being appended in layer order. The last test
 * feeds models that must be refused and compares the error text.
 */
#include <gtest/gtest.h>

#include "ai/nn/NeuralNetJsonParser.h"
#include "ai/nn/OnnxTestUtils.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/BinaryOpNodes.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/Sliding2DNode.h"

using namespace std;
using namespace ulvarix;

namespace {

// The config argument is the inside of a JSON object, without braces. An empty inbound leaves the
// "inbound_nodes" key out, as the sequential models need, while "[]" writes the key with an empty
// list, which the functional input layers use.
string layer(const string& cls, const string& config, const string& inbound = "")
{
  string s = "{\"class_name\": \"" + cls + "\", \"config\": {" + config + "}";
  if (!inbound.empty())
    s += ", \"inbound_nodes\": " + inbound;
  return s + "}";
}

// Layers are joined in the order given, and that order decides the node indexes the tests check.
// The separator goes before every layer but the first, so an empty list still gives valid JSON.
string model(const string& cls, const vector<string>& layers)
{
  string s = "{\"class_name\": \"" + cls + "\", \"config\": {\"layers\": [";
  for (size_t i = 0; i < layers.size(); ++i)
    s += (i > 0 ? ", " : "") + layers[i];
  return s + "]}}";
}

// An open fragment of key-value pairs, so a test can append more keys to it, as the sequential
// test does with "groups".
const string conv2d = "\"name\": \"conv\", \"filters\": 4, \"use_bias\": true, \"kernel_size\": [3, 3], "
                      "\"strides\": [1, 1], \"padding\": \"valid\", \"data_format\": \"channels_last\"";

// Lists node types by index, so one vector comparison checks the number of nodes, their kinds and
// their order together.
vector<NodeType> typesOf(const TensorCircuit& tc)
{
  vector<NodeType> res;
  for (int i = 0; i < tc.getNumNodes(); ++i)
    res.push_back(tc.getNode(i).getType());
  return res;
}

} // namespace

// One layer of each kind goes in, and eight layers give eight nodes. The activation layers become
// polynomial nodes, so NODE_POLYNOMIAL is expected twice, at indexes 2 and 6.
TEST(NeuralNetJsonParserTest, SequentialModel)
{
  string json = model("Sequential",
                      {layer("InputLayer", "\"name\": \"in\", \"batch_input_shape\": [null, 8, 8, 1]"),
                       layer("Conv2D", conv2d + ", \"groups\": 1"),
                       layer("SquareActivation", "\"name\": \"sq\""),
                       layer("AveragePooling2D", "\"name\": \"pool\", \"pool_size\": [2, 2], \"strides\": [2, 2], "
                                                 "\"padding\": \"same\", \"data_format\": \"channels_last\""),
                       layer("BatchNormalization", "\"name\": \"bn\", \"epsilon\": 0.001, \"axis\": [3]"),
                       layer("Flatten", "\"name\": \"flat\""),
                       layer("PolyActivation", "\"name\": \"poly\", \"coefs\": [3, 2, 1]"),
                       layer("Dense", "\"name\": \"dense\", \"units\": 2, \"use_bias\": false")});
  TensorCircuit tc{TensorCircuitConfig()};
  NeuralNetJsonParser::loadArchFromString(json, tc);
  // This is an ASSERT because the casts and index lookups below depend on these exact positions
  // and types.
  ASSERT_EQ(typesOf(tc), (vector<NodeType>{NODE_INPUT, CONV_2D_NODE, NODE_POLYNOMIAL, NODE_AVERAGE_POOLING,
                                          NODE_BATCH_NORM, NODE_FLATTEN, NODE_POLYNOMIAL, FULLY_CONNECTED_NODE}));
  // In a sequential model the input node's name stays empty although the layer is called "in"; the
  // functional test below expects the name to be kept.
  EXPECT_EQ(tc.getNode(0).name, "");
  // The null batch dimension is stored as 0, so [null, 8, 8, 1] becomes {0, 8, 8, 1}.
  EXPECT_EQ(tc.getNode(0).inputShapes.at(0).getDimSizes(), (vector<int>{0, 8, 8, 1}));
  EXPECT_TRUE(tc.getNode(0).inputShapes.at(0).getChannelsLast());
  // No sequential layer names its input, so the parser has to chain them: node i reads node i - 1.
  // The loop starts at 1 because the input node has no predecessor.
  for (int i = 1; i < tc.getNumNodes(); ++i)
    EXPECT_EQ(tc.getNode(i).inputNodes.at(0)->index, i - 1);
  auto& conv = dynamic_cast<ConvolutionNode&>(tc.getNode(1));
  EXPECT_EQ(conv.name, "conv");
  EXPECT_EQ(conv.numFilters, 4);
  EXPECT_EQ(conv.kernelRows, 3);
  EXPECT_EQ(conv.paddingMode, PADDING_VALID);
  // The activation type is what tells this square from the general polynomial at index 6, since
  // both share one node type.
  EXPECT_EQ(dynamic_cast<PolyNode&>(tc.getNode(2)).activationType, "square");
  EXPECT_EQ(dynamic_cast<AveragePoolingNode&>(tc.getNode(3)).paddingMode, PADDING_SAME);
  EXPECT_EQ(dynamic_cast<BatchNormNode&>(tc.getNode(4)).axis, 3);
  // The JSON lists coefficients from the highest power down and the node stores them from the
  // constant up: [3, 2, 1] means 3x^2 + 2x + 1 and is held as {1, 2, 3}.
  EXPECT_EQ(dynamic_cast<PolyNode&>(tc.getNode(6)).coefs, (vector<double>{1, 2, 3}));
  auto& fc = dynamic_cast<FcNode&>(tc.getNode(7));
  EXPECT_EQ(fc.units, 2);
  EXPECT_FALSE(fc.hasBias);

  // Without an InputLayer the first layer's batch input shape makes the input.
  TensorCircuit tc2{TensorCircuitConfig()};
  // A single Dense layer must yield two nodes here, the input built from its batch_input_shape and
  // then the layer itself.
  NeuralNetJsonParser::loadArchFromString(
      model("Sequential",
            {layer("Dense", "\"name\": \"d\", \"units\": 3, \"use_bias\": true, \"batch_input_shape\": [null, 784]")}),
      tc2);
  EXPECT_EQ(typesOf(tc2), (vector<NodeType>{NODE_INPUT, FULLY_CONNECTED_NODE}));
  EXPECT_EQ(tc2.getNode(0).inputShapes.at(0).getDimSizes(), (vector<int>{0, 784}));
}

// Here the wiring comes from the inbound names and not from the layer order, which the swapped
// operands of "sum" make visible.
TEST(NeuralNetJsonParserTest, FunctionalModel)
{
  string json = model(
      "Functional",
      {layer("InputLayer", "\"name\": \"in\", \"batch_input_shape\": [null, 4]", "[]"),
       layer("InputLayer", "\"name\": \"in2\", \"batch_input_shape\": [null, 4]", "[]"),
       layer("Dense", "\"name\": \"a\", \"units\": 4, \"use_bias\": true", "[[[\"in\", 0, 0, {}]]]"),
       layer("Dense", "\"name\": \"b\", \"units\": 4, \"use_bias\": true", "[[[\"in\", 0, 0, {}]]]"),
       layer("Add", "\"name\": \"sum\"", "[[[\"b\", 0, 0, {}], [\"a\", 0, 0, {}]]]"),
       layer("Concatenate", "\"name\": \"cat\", \"axis\": -1", "[[[\"sum\", 0, 0, {}], [\"a\", 0, 0, {}]]]")});
  TensorCircuit tc{TensorCircuitConfig()};
  NeuralNetJsonParser::loadArchFromString(json, tc);
  // Six layers give five nodes: "in2" is read by no layer and leaves no node behind. The remaining
  // indexes are in 0, a 1, b 2, sum 3, cat 4.
  ASSERT_EQ(typesOf(tc), (vector<NodeType>{NODE_INPUT, FULLY_CONNECTED_NODE, FULLY_CONNECTED_NODE, NODE_ADD_BINARY,
                                          NODE_CONCAT}));
  EXPECT_EQ(tc.getNode(0).name, "in");
  // "sum" names b before a, so its inputs are nodes 2 and 1 in that order. Sorting them by index
  // would break operators where the order of operands matters.
  EXPECT_EQ(tc.getNode(3).inputNodes.at(0)->index, 2);
  EXPECT_EQ(tc.getNode(3).inputNodes.at(1)->index, 1);
  // A negative axis is kept as written and not turned into a positive index at import.
  EXPECT_EQ(dynamic_cast<ConcatNode&>(tc.getNode(4)).axis, -1);
}

TEST(NeuralNetJsonParserTest, Refusals)
{
  // A valid input layer shared by the sequential cases that go wrong in a later layer, so that the
  // input itself cannot cause the error.
  const string in = layer("InputLayer", "\"name\": \"in\", \"batch_input_shape\": [null, 8, 8, 1]");
  struct Case
  {
    string name;
    string json;
    // The complete expected error text, except in the "missing key" case, where it is a fragment
    // to be found.
    string message;
  };
  // Two messages show how the input is reported: a null batch is left out, so [null, 28, 28] reads
  // [28, 28], while a given batch of 32 is listed with the other sizes. In the "batch norm axis"
  // case the bare 3 is not a list, so the message shows an empty one.
  vector<Case> cases = {
      {"model class", model("Model", {in}), "Only Keras Sequential or Functional APIs supported, received Model"},
      {"two input sizes", model("Sequential", {layer("InputLayer", "\"name\": \"in\", \"batch_input_shape\": [null, 28, 28]")}),
       "Input shape for Conv2D layer must be (height,width,channels), input shape for Dense layer must be (height,), "
       "any other shape is not supported. Received the following input sizes: [28, 28]"},
      {"batch size given", model("Sequential", {layer("InputLayer", "\"name\": \"in\", \"batch_input_shape\": [32, 28, 28, 1]")}),
       "Input shape for Conv2D layer must be (height,width,channels), input shape for Dense layer must be (height,), "
       "any other shape is not supported. Received the following input sizes: [32, 28, 28, 1]"},
      {"causal padding",
       model("Sequential", {in, layer("Conv2D", "\"name\": \"conv\", \"filters\": 4, \"use_bias\": true, \"kernel_size\": "
                                                "[3, 3], \"strides\": [1, 1], \"padding\": \"causal\"")}),
       "Supported padding modes for Conv2D are \"valid\" or \"same\", \"causal\" given"},
      {"channels first",
       model("Sequential",
             {in, layer("AveragePooling2D", "\"name\": \"p\", \"pool_size\": [2, 2], \"strides\": [2, 2], \"padding\": "
                                            "\"valid\", \"data_format\": \"channels_first\"")}),
       "Only channels_last data format is supported, channels_first given"},
      {"kernel", model("Sequential", {in, layer("Conv2D", "\"name\": \"c\", \"filters\": 1, \"use_bias\": true, \"kernel_size\": [3]")}),
       "Conv2D kernel_size must consist of 2 legal integers, [3] given"},
      {"relu activation", model("Sequential", {in, layer("Activation", "\"name\": \"a\", \"activation\": \"relu\"")}),
       "Using the \"Activation\" class is deprecated, please use the SquareActivation class"},
      {"dropout", model("Sequential", {in, layer("Dropout", "\"name\": \"d\"")}),
       "Neural network initialization from JSON encountered an operator type that is currently not supported: Dropout"},
      {"batch norm axis", model("Sequential", {in, layer("BatchNormalization", "\"name\": \"bn\", \"epsilon\": 0.1, \"axis\": 3")}),
       "Batch normalization axis attribute is expected to include a single axis, [] given"},
      {"unknown inbound",
       model("Functional", {layer("InputLayer", "\"name\": \"in\", \"batch_input_shape\": [null, 4]", "[]"),
                            layer("Flatten", "\"name\": \"f\"", "[[[\"nowhere\", 0, 0, {}]]]")}),
       "Layer f refers to an inbound layer nowhere that was not imported before it"},
      {"missing key", model("Sequential", {in, layer("Dense", "\"name\": \"d\", \"use_bias\": true")}), "config.units"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own circuit, so nodes added before one refusal cannot affect the next
    // case.
    TensorCircuit tc{TensorCircuitConfig()};
    string msg = errorOf([&] { NeuralNetJsonParser::loadArchFromString(c.json, tc); });
    // For a missing key the test pins just the path of the absent entry, "config.units", and
    // leaves the rest of the wording open.
    if (c.name == "missing key")
      EXPECT_NE(msg.find(c.message), string::npos) << msg;
    else
      EXPECT_EQ(msg, c.message);
  }
}
