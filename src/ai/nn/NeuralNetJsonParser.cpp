/*
 * Builds a circuit from the JSON description of a Keras model, architecture only and without
 * weights. The static loaders parse the text and hand its root to one walk over the layers, which
 * adds a node per layer and connects it to nodes already added. Sequential models are chained in
 * order, while Functional ones are connected by layer name. The circuit belongs to the caller and
 * is filled in place, so nodes added before an exception stay in it. The walk counts on starting
 * with an empty circuit, because positions in its list of names serve as node indices.
 */
#include "ai/nn/NeuralNetJsonParser.h"

#include <sstream>
#include <stdexcept>

#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/BinaryOpNodes.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/ShapeNodes.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"

using namespace std;

namespace ulvarix {

namespace {

// Goes through the stream operator for vectors, for use in error messages.
string sizesToString(const vector<int>& sizes)
{
  ostringstream out;
  out << sizes;
  return out.str();
}

// The padding mode of a Keras sliding window; "layer" names it in the message.
int parsePaddingMode(const JsonSubtree& layer, const string& what)
{
  string padding = layer.getString("config.padding");
  if (padding == "valid")
    return PADDING_VALID;
  if (padding == "same")
    return PADDING_SAME;
  throw runtime_error("Supported padding modes for " + what + " are \"valid\" or \"same\", \"" + padding + "\" given");
}

// The parsers read heights, widths and channels in this order only, so any other format is refused
// rather than reinterpreted.
void validateDataFormat(const JsonSubtree& layer)
{
  string format = layer.getString("config.data_format");
  if (format != "channels_last")
    throw runtime_error("Only channels_last data format is supported, " + format + " given");
}

// Reads a (rows, columns) pair; a list of any other length throws, so callers may index 0 and 1
// freely.
vector<int> pairOf(const JsonSubtree& layer, const string& key, const string& what)
{
  vector<int> values = layer.getIntArray(key);
  if (values.size() != 2)
    throw runtime_error(what + " must consist of 2 legal integers, " + sizesToString(values) + " given");
  return values;
}

} // namespace

// The node starts without inbound edges, which parseArch() adds later. T must be the class the
// circuit creates for the given type: otherwise the cast yields null and setting the name
// dereferences it.
template <typename T>
shared_ptr<T> NeuralNetJsonParser::addNamedNode(NodeType type, const string& name)
{
  shared_ptr<T> node = dynamic_pointer_cast<T>(circuit.addNode(type, {}));
  node->name = name;
  return node;
}

void NeuralNetJsonParser::loadArchFromFile(const string& path, TensorCircuit& circuit)
{
  ifstream in = FileUtils::openIfstream(path, ios::binary, ios::badbit | ios::failbit);
  loadArchFromStream(in, circuit);
}

// The other two loaders follow the same path: parse the whole JSON first, then walk it, so
// malformed text fails before the circuit is touched.
void NeuralNetJsonParser::loadArchFromStream(istream& in, TensorCircuit& circuit)
{
  JsonWrapper json;
  json.load(in);
  NeuralNetJsonParser(circuit).parseArch(json.getRoot());
}

void NeuralNetJsonParser::loadArchFromString(const string& text, TensorCircuit& circuit)
{
  JsonWrapper json;
  json.load(text);
  NeuralNetJsonParser(circuit).parseArch(json.getRoot());
}

// Returns the position of the first match, or -1 if there is none; parseArch() turns -1 into an
// error.
int NeuralNetJsonParser::getIndexInVector(const vector<string>& values, const string& value)
{
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i] == value)
      return static_cast<int>(i);
  return -1;
}

// Adds the layers in file order and connects each as soon as it is added, so a layer may refer
// only to earlier ones.
void NeuralNetJsonParser::parseArch(const JsonSubtree& root)
{
  string modelClass = root.getString("class_name");
  bool sequential = modelClass == "Sequential";
  if (!sequential && modelClass != "Functional")
    throw runtime_error("Only Keras Sequential or Functional APIs supported, received " + modelClass);
  // Filled only for Functional models, one name for each node added, so that a name's position
  // equals its node's index.
  vector<string> names;
  bool inputAdded = false;
  for (const JsonSubtree& layer : root.getArrayChild("config.layers")) {
    bool isInputLayer = layer.getString("class_name") == "InputLayer";
    // Only the first input layer is imported. A later one gets no node and no name, so a layer
    // that refers to it fails below.
    if (isInputLayer && inputAdded)
      continue;
    // A Sequential model may state its input shape on its first real layer. An unnamed input node
    // is then added first, and the layer itself is parsed next as a node of its own; if the entry
    // is an input layer, the added node already stands for it.
    if (sequential && !inputAdded && layer.doesChildExist("config.batch_input_shape")) {
      parseInputLayer(layer, false);
      inputAdded = true;
      if (isInputLayer)
        continue;
    }
    shared_ptr<TcNode> node = parseLayer(layer);
    // The node just added has index count - 1. In a Sequential model it follows count - 2: a dense
    // layer after the input makes count 2 and gets the edge 0 to 1. The very first node has no
    // predecessor.
    int count = circuit.getNumNodes();
    vector<int> inbound;
    if (sequential) {
      if (count >= 2)
        inbound.push_back(count - 2);
    } else {
      // Pushed before the inbound names are looked up, so a layer naming itself is found at count
      // - 1 and rejected by the range check below.
      names.push_back(node->name);
      vector<JsonSubtree> inboundNodes = layer.getArrayChild("inbound_nodes");
      if (!inboundNodes.empty()) {
        // Only the first element of inbound_nodes is read, and each of its entries starts with a
        // layer name. For [[["a",0,0,{}],["b",0,0,{}]]] the node gets edges from a and b, in that
        // order.
        for (const JsonSubtree& entry : inboundNodes[0].getArrayChild("")) {
          vector<JsonSubtree> parts = entry.getArrayChild("");
          // A reference to a layer that was not imported cannot be connected.
          if (parts.empty() || !parts[0].doesStringExist(""))
            throw runtime_error("Layer " + node->name + " has an inbound entry without a layer name");
          string inboundName = parts[0].getString("");
          int index = getIndexInVector(names, inboundName);
          if (index < 0 || index >= count - 1)
            throw runtime_error("Layer " + node->name + " refers to an inbound layer " + inboundName +
                                " that was not imported before it");
          inbound.push_back(index);
        }
      }
    }
    // Edges are added in the order listed, which gives the node its order of inputs.
    for (int i : inbound)
      circuit.connectNodes(i, count - 1);
    // Covers input nodes that came through parseLayer(); the implicit one set the flag above.
    if (node->getType() == NODE_INPUT)
      inputAdded = true;
  }
  // Checked once at the end, since a half-built circuit has nodes whose consumers are still to
  // come.
  circuit.validateLegalSimpleCircuit();
}

// Matches the class name exactly and adds one node to the circuit. An unknown class throws instead
// of being skipped, because a skipped layer would change what the network computes.
shared_ptr<TcNode> NeuralNetJsonParser::parseLayer(const JsonSubtree& layer)
{
  string cls = layer.getString("class_name");
  if (cls == "InputLayer")
    return parseInputLayer(layer, true);
  if (cls == "Dense")
    return parseDenseLayer(layer);
  if (cls == "Conv2D")
    return parseConv2DLayer(layer);
  if (cls == "AveragePooling2D")
    return parseAveragePooling2DLayer(layer);
  if (cls == "Activation" || cls == "SquareActivation" || cls == "PolyActivation")
    return parseActivationLayer(layer);
  if (cls == "Flatten")
    return parseFlattenLayer(layer);
  if (cls == "Add")
    return parseAddLayer(layer);
  if (cls == "Concatenate")
    return parseConcatLayer(layer);
  if (cls == "BatchNormalization")
    return parseBatchNormLayer(layer);
  throw runtime_error("Neural network initialization from JSON encountered an operator type that is currently not "
                      "supported: " +
                      cls);
}

// The flag is false when the shape was found in a Sequential model's layer entry; the name then
// stays empty, so that it does not repeat that layer's own name.
shared_ptr<TcNode> NeuralNetJsonParser::parseInputLayer(const JsonSubtree& layer, bool isInputLayer)
{
  shared_ptr<TcNode> node = addNamedNode<InputNode>(NODE_INPUT, "");
  if (isInputLayer)
    node->name = layer.getString("config.name");
  vector<int> sizes = layer.getIntArray("config.batch_input_shape");
  if (sizes.size() != 1 && sizes.size() != 3)
    throw runtime_error("Input shape for Conv2D layer must be (height,width,channels), input shape for Dense layer "
                        "must be (height,), any other shape is not supported. Received the following input sizes: " +
                        sizesToString(sizes));
  // The accepted lists hold no batch entry, so a 0 is put in front for it: [28, 28, 1] becomes [0,
  // 28, 28, 1], and [784] becomes [0, 784].
  sizes.insert(sizes.begin(), 0);
  node->inputShapes = {NnDataShape(sizes, true, false)};
  return node;
}

// Sets only the number of units and the bias flag; the input size is not read here.
shared_ptr<TcNode> NeuralNetJsonParser::parseDenseLayer(const JsonSubtree& layer)
{
  auto fc = addNamedNode<FcNode>(FULLY_CONNECTED_NODE, layer.getString("config.name"));
  fc->units = layer.getInt("config.units");
  fc->hasBias = layer.getBool("config.use_bias");
  return fc;
}

shared_ptr<TcNode> NeuralNetJsonParser::parseConv2DLayer(const JsonSubtree& layer)
{
  auto conv = addNamedNode<ConvolutionNode>(CONV_2D_NODE, layer.getString("config.name"));
  conv->numFilters = layer.getInt("config.filters");
  // The number of groups is optional in the file; without it the node keeps its own default.
  if (layer.doesIntExist("config.groups"))
    conv->numGroups = layer.getInt("config.groups");
  conv->hasBias = layer.getBool("config.use_bias");
  vector<int> kernel = pairOf(layer, "config.kernel_size", "Conv2D kernel_size");
  conv->kernelRows = kernel[0];
  conv->kernelCols = kernel[1];
  // The order is rows, then columns, as for the kernel.
  vector<int> strides = pairOf(layer, "config.strides", "Conv2D strides");
  conv->strideRows = strides[0];
  conv->strideCols = strides[1];
  conv->paddingMode = parsePaddingMode(layer, "Conv2D");
  validateDataFormat(layer);
  return conv;
}

// Takes the same window settings as a convolution, through the same helpers, but has no filters,
// groups or bias.
shared_ptr<TcNode> NeuralNetJsonParser::parseAveragePooling2DLayer(const JsonSubtree& layer)
{
  auto pool = addNamedNode<AveragePoolingNode>(NODE_AVERAGE_POOLING, layer.getString("config.name"));
  vector<int> size = pairOf(layer, "config.pool_size", "AveragePooling2D pool_size");
  pool->kernelRows = size[0];
  pool->kernelCols = size[1];
  vector<int> strides = pairOf(layer, "config.strides", "AveragePooling2D strides");
  pool->strideRows = strides[0];
  pool->strideCols = strides[1];
  pool->paddingMode = parsePaddingMode(layer, "AveragePooling2D");
  validateDataFormat(layer);
  return pool;
}

// Three class names lead to the same node type. Both square forms need no coefficients, and the
// older "Activation" class is accepted only when its function is "square".
shared_ptr<TcNode> NeuralNetJsonParser::parseActivationLayer(const JsonSubtree& layer)
{
  auto poly = addNamedNode<PolyNode>(NODE_POLYNOMIAL, layer.getString("config.name"));
  string cls = layer.getString("class_name");
  if (cls == "SquareActivation") {
    poly->activationType = PolyNode::squareActivation;
  } else if (cls == "Activation") {
    if (layer.getString("config.activation") != "square")
      throw runtime_error("Using the \"Activation\" class is deprecated, please use the SquareActivation class");
    poly->activationType = PolyNode::squareActivation;
  } else if (cls == "PolyActivation") {
    poly->activationType = PolyNode::polyActivation;
    vector<double> coefs = layer.getDoubleArray("config.coefs");
    // The node holds the coefficients in the reverse of the file's order: [1, 2, 3] in the file is
    // stored as [3, 2, 1].
    poly->coefs.assign(coefs.rbegin(), coefs.rend());
  } else {
    throw runtime_error("Unsupported activation: " + cls);
  }
  return poly;
}

// Has no settings besides its name, as with addition below.
shared_ptr<TcNode> NeuralNetJsonParser::parseFlattenLayer(const JsonSubtree& layer)
{
  return addNamedNode<FlattenNode>(NODE_FLATTEN, layer.getString("config.name"));
}

shared_ptr<TcNode> NeuralNetJsonParser::parseAddLayer(const JsonSubtree& layer)
{
  return addNamedNode<AddBinaryNode>(NODE_ADD_BINARY, layer.getString("config.name"));
}

shared_ptr<TcNode> NeuralNetJsonParser::parseConcatLayer(const JsonSubtree& layer)
{
  auto concat = addNamedNode<ConcatNode>(NODE_CONCAT, layer.getString("config.name"));
  // Passed on exactly as the file gives it, with no range check at this point.
  concat->axis = layer.getInt("config.axis");
  return concat;
}

shared_ptr<TcNode> NeuralNetJsonParser::parseBatchNormLayer(const JsonSubtree& layer)
{
  auto bn = addNamedNode<BatchNormNode>(NODE_BATCH_NORM, layer.getString("config.name"));
  bn->epsilon = layer.getDouble("config.epsilon");
  // The file gives the axis as a list while the node holds a single number, so a list of any other
  // length than one is refused.
  vector<int> axis = layer.getIntArray("config.axis");
  if (axis.size() != 1)
    throw runtime_error("Batch normalization axis attribute is expected to include a single axis, " +
                        sizesToString(axis) + " given");
  bn->axis = axis[0];
  return bn;
}

} // namespace ulvarix
