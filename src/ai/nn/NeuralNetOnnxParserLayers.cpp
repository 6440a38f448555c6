// Layer operators of the ONNX importer: convolution, pooling with its padding, matrix products,
// concatenation and batch normalisation.
#include "ai/nn/NeuralNetOnnxParser.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "onnx-ml.pb.h"

#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/BinaryOpNodes.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/MatMulNodes.h"
#include "ai/tc/nodes/ShapeNodes.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "hebase/utils/Assert.h"

using namespace std;

namespace ulvarix {

namespace {

// Formats a shape for messages: {2, 3} becomes [2,3] and an empty list becomes [].
string listToString(const vector<int>& values)
{
  string s = "[";
  for (size_t i = 0; i < values.size(); ++i)
    s += (i > 0 ? "," : "") + to_string(values[i]);
  return s + "]";
}

// ONNX spatial pads [top, left, bottom, right].
Padding2d toPadding(const vector<int>& pads) { return Padding2d(pads[1], pads[3], pads[0], pads[2]); }

// Kernel and strides of a sliding window, "what" naming the layer in messages.
void parseWindow(const onnx::NodeProto& node, Sliding2DNode& window, const string& what)
{
  // The two entries are rows first, then columns, and the strides below follow the same order.
  vector<int> kernel = NeuralNetOnnxParser::attributeIntsToVector(
      node, NeuralNetOnnxParser::getNodeAttributeByName(node, "kernel_shape"));
  if (kernel.size() != 2)
    throw runtime_error(what + " layer kernel_shape should contain 2 integers, " + to_string(kernel.size()) +
                        " found");
  window.kernelRows = kernel[0];
  window.kernelCols = kernel[1];
  // A step of 1 in each direction is the ONNX default when the node has no strides.
  window.strideRows = 1;
  window.strideCols = 1;
  if (const onnx::AttributeProto* a = NeuralNetOnnxParser::findNodeAttribute(node, "strides")) {
    vector<int> strides = NeuralNetOnnxParser::attributeIntsToVector(node, *a);
    if (strides.size() != 2)
      throw runtime_error(what + " layer strides should contain 2 integers, " + to_string(strides.size()) +
                          " found");
    window.strideRows = strides[0];
    window.strideCols = strides[1];
  }
}

// Returns the node's own pads as [top, left, bottom, right], the order toPadding expects. A
// missing attribute means no padding, while a list of another length is refused, because toPadding
// indexes four entries unchecked.
vector<int> ownPads(const onnx::NodeProto& node, const string& what)
{
  const onnx::AttributeProto* a = NeuralNetOnnxParser::findNodeAttribute(node, "pads");
  if (a == nullptr)
    return {0, 0, 0, 0};
  vector<int> pads = NeuralNetOnnxParser::attributeIntsToVector(node, *a);
  if (pads.size() != 4)
    throw runtime_error(what + " layer pads should contain 4 integers, " + to_string(pads.size()) + " found");
  return pads;
}

} // namespace

// Adds the convolution node, then checks the filters and bias against the input and the attributes
// before any weight is copied, so that a mismatch is reported with the names and shapes of the
// model. The node is finalized last, once its attributes and weights are set.
void NeuralNetOnnxParser::parseConv2DLayer(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2, 3);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"auto_pad", "dilations", "group", "kernel_shape", "pads", "strides"});
  // Nothing is passed on to the layer for auto_pad or dilations, so only the values that change
  // nothing are accepted: padding comes from pads alone and the kernel is dense.
  validateNodeAttributeIfExists(node, "auto_pad", string("NOTSET"));
  validateNodeAttributeIfExists(node, "dilations", vector<int>{1, 1});
  string x = getInputNameByIndex(node, 0);
  // The input needs a node before addNode can link to it; any pending polynomial becomes a layer
  // at this point.
  addActivationLayerIfNeeded(x);
  auto& conv = dynamic_cast<ConvolutionNode&>(*addNode(node.output(0), CONV_2D_NODE, {x}));
  conv.name = node.name();
  // ONNX lets a node leave out an optional input by giving it an empty name, so the number of
  // inputs alone does not prove there is a bias.
  conv.hasBias = getNumInputs(node) > 2 && !node.input(2).empty();
  parseWindow(node, conv, "Conv2D");
  conv.padding = toPadding(ownPads(node, "Conv2D"));
  setNodeAttributeByNameWithDefault(conv.numGroups, node, "group", 1);
  // ONNX orders the filters as [filters, channels per group, rows, columns], which is how the
  // indices 0 to 3 are read in the checks below.
  vector<int> shape = importConstant(node, 1, "filters").getShape();
  if (shape.size() != 4)
    throw runtime_error("Conv2D layer filters is expected to have 4D shape, while shape is " +
                        to_string(shape.size()) + "D");
  conv.numFilters = shape[0];
  // The filters against the input's channels and the kernel, and the bias against the filters.
  const vector<int> in = getLayerOutputShape(x).getDimSizes();
  const string filters = "its filters " + getInputNameByIndex(node, 1) + " of shape " + listToString(shape);
  // The group count is tested first, so the remainder is never taken by zero.
  if (conv.numGroups < 1 || shape[0] % conv.numGroups != 0)
    throw runtime_error(filters + " do not divide into its " + to_string(conv.numGroups) + " group(s)");
  // Each filter sees only the channels of its own group: filters of shape [32,1,3,3] in 32 groups
  // need an input of 1 * 32 = 32 channels.
  if (in.size() == 4 && shape[1] * conv.numGroups != in[1])
    throw runtime_error(filters + " take " + to_string(shape[1]) + " channel(s) in each of " +
                        to_string(conv.numGroups) + " group(s), while its input " + x + " has " + to_string(in[1]) +
                        " channels");
  if (shape[2] != conv.kernelRows || shape[3] != conv.kernelCols)
    throw runtime_error(filters + " do not match its kernel_shape [" + to_string(conv.kernelRows) + "," +
                        to_string(conv.kernelCols) + "]");
  // One bias value is needed for each filter, whatever the shape that holds them.
  if (conv.hasBias) {
    const DoubleTensor& bias = importConstant(node, 2, "bias");
    if (bias.size() != shape[0])
      throw runtime_error("its bias " + getInputNameByIndex(node, 2) + " of shape " + listToString(bias.getShape()) +
                          " holds " + to_string(bias.size()) + " values for its " + to_string(shape[0]) + " filters");
  }
  // With random weights the values from the model are not copied, but the shape checks above have
  // still run.
  if (!initRandomWeights)
    parseConv2DWeights(node, conv);
  finalizeNode(conv);
}

// Works on local copies, since both tensors are rearranged before they are handed to the node.
// Slot 0 takes the filters and slot 1 the bias.
void NeuralNetOnnxParser::parseConv2DWeights(const onnx::NodeProto& node, ConvolutionNode& conv)
{
  assertNumInputs(node, 2, 3);
  DoubleTensor filters = importConstant(node, 1, "filters");
  // The layer wants the spatial dimensions ahead of the channel and filter ones, unlike ONNX. From
  // two groups on, the last two entries of the order are swapped, so the grouped and ungrouped
  // layouts differ and must not be merged.
  filters.reorderDims(conv.numGroups < 2 ? vector<int>{2, 3, 1, 0} : vector<int>{2, 3, 0, 1});
  conv.setPlainWeight(0, filters);
  if (conv.hasBias) {
    DoubleTensor bias = importConstant(node, 2, "bias");
    bias.addDim(0, 1);
    conv.setPlainWeight(1, bias);
  }
}

// The padding may come from the node itself or from a Pad operator just before it, but not from
// both. The window attributes are read as for a convolution; there are no weights to import.
void NeuralNetOnnxParser::parseAveragePooling2DLayer(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node,
                         {"auto_pad", "ceil_mode", "count_include_pad", "dilations", "kernel_shape", "pads", "strides"});
  validateNodeAttributeIfExists(node, "auto_pad", string("NOTSET"));
  validateNodeAttributeIfExists(node, "ceil_mode", 0);
  validateNodeAttributeIfExists(node, "dilations", vector<int>{1, 1});
  string x = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(x);
  auto& pool = dynamic_cast<AveragePoolingNode&>(*addNode(node.output(0), NODE_AVERAGE_POOLING, {x}));
  pool.name = node.name();
  parseWindow(node, pool, "AveragePooling2D");
  vector<int> previousPads;
  // The graph input has no producing node, and so no Pad before it.
  if (getInputByName(x) == nullptr) {
    // parsePadOperator adds no layer and gives its output its input's node, so the padding would
    // be lost unless it were read again from the producer here.
    const onnx::NodeProto& producer = getNodeByOutputName(x);
    if (producer.op_type() == "Pad") {
      previousPads = getPadOperatorPads(producer);
      always_assert(previousPads.size() == 4);
    }
  }
  vector<int> pads = ownPads(node, "AveragePooling2D");
  // A Pad with only zeros counts as no Pad. With Pad pads {0,0,1,1,0,0,1,1} previousPads is
  // {1,1,1,1}; if the pool's own pads are all zero, the layer is padded by 1 on each side.
  bool previousNonZero = !previousPads.empty() && !isAllZeros(previousPads);
  if (!isAllZeros(pads) && previousNonZero)
    throw runtime_error("AveragePooling2D layer cannot specify non-zero pads if previous Pad operator specifies "
                        "non-zero pads, received pads of " +
                        listToString(pads) + " in AveragePooling2D layer and pads of " +
                        listToString(previousPads) + " in previous Pad operator");
  pool.padding = toPadding(previousNonZero ? previousPads : pads);
  // The attribute matters only when something is padded. A value given in the model must be 1,
  // matching the average this layer computes; a missing one only prints a warning and the import
  // goes on.
  if (!pool.padding.allZero()) {
    if (findNodeAttribute(node, "count_include_pad") != nullptr)
      validateNodeAttributeIfExists(node, "count_include_pad", 1);
    else
      cout << "WARNING: AveragePooling2D node " << node.name()
           << " has non-zero padding and excludes the \"count_include_pad\" attribute which in ONNX has a default "
              "value of 0. Ulvarix supported behaviour is to include the pads when averaging, which may "
              "contradict the model expected behaviour."
           << endl;
  }
  finalizeNode(pool);
}

// Adds no layer: it validates the operator and lets its output continue the input's node. The
// amounts reach the circuit through parseAveragePooling2DLayer, which reads them from this node
// again.
void NeuralNetOnnxParser::parsePadOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"mode", "paddings", "pads", "value"});
  validateNodeAttributeIfExists(node, "mode", string("constant"));
  // The padding value is a float attribute.
  double padValue = 0;
  // Layers pad with zeros, so any other constant is refused.
  setNodeAttributeByNameWithDefault(padValue, node, "value", 0.0);
  if (padValue != 0)
    throw runtime_error(nodeTitle(node) +
                        " includes an attribute \"value\" for which the only value currently supported is 0, value "
                        "given: " +
                        to_string(padValue));
  string x = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(x);
  // Read here too, so that faulty pads are refused by this node rather than by the pooling that takes them.
  getPadOperatorPads(node);
  // Average pooling is the operator that looks back for a Pad; with any other reader the padding
  // would silently disappear.
  if (getNodeByInputName(node.output(0)).op_type() != "AveragePool")
    throw runtime_error("Pad operator must be followed by an AveragePool operator");
  markContinuingDataItem(x, node.output(0));
}

// Takes the pads from the second input or else from the attributes, and drops the batch and
// channel entries. ONNX lists the starts of all four dimensions, then the ends: {0,0,1,2,0,0,3,4}
// gives {1,2,3,4}, that is top 1, left 2, bottom 3, right 4.
vector<int> NeuralNetOnnxParser::getPadOperatorPads(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1, 2);
  vector<int> pads = parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 1), {"pads", "paddings"},
                                                    false);
  if (pads.size() != 8)
    throw runtime_error("Pad operator pads should contain 8 integers, " + to_string(pads.size()) + " found");
  if (pads[0] != 0 || pads[1] != 0 || pads[4] != 0 || pads[5] != 0)
    throw runtime_error("Pad operator pads should contain 0 padding for the channels and batch dimensions, received " +
                        listToString(pads));
  return {pads[2], pads[3], pads[6], pads[7]};
}

// Ends in one of three layers: a dense layer for rows times a constant matrix, a unary product
// when one operand is constant, and a binary product when both are network data.
void NeuralNetOnnxParser::parseMatMulOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  string a = getInputNameByIndex(node, 0);
  string b = getInputNameByIndex(node, 1);
  // Constants are imported and data operands get their nodes before anything is added. The code
  // below relies on it when it reads tensors.at and the layer shapes.
  for (const string& operand : {a, b}) {
    if (isWeight(operand)) {
      if (importTensor(operand).order() == 0)
        throw runtime_error("Performing MatMul operation involving a scalar weight (" + operand +
                            ") is not supported");
      // numpy's product by a vector drops the dimension it sums; the layers keep both of a matrix.
      if (importTensor(operand).order() == 1) {
        // The suggested shape depends on the side: a vector of 5 values should be [5,1] on the
        // right and [1,5] on the left.
        const string n = to_string(tensors.at(operand).size());
        const string matrix = operand == b ? "[" + n + ",1]" : "[1," + n + "]";
        throw runtime_error("its weights " + operand + " of shape [" + n + "] are a vector, which a MatMul does not "
                            "take: give them the shape of a matrix, " + matrix +
                            ", and drop the dimension that adds with a Squeeze or Reshape after it");
      }
    } else {
      addActivationLayerIfNeeded(operand);
    }
  }
  bool aWeight = isWeight(a), bWeight = isWeight(b);
  if (aWeight && bWeight)
    throw runtime_error("Performing MatMul operation on two non-scalar weights tensors (" + a + " and " + b +
                        ") is not supported");
  if (bWeight && !aWeight && tensors.at(b).order() == 2) {
    // Rows of the batch (a fixed batch's first dimension may have been squeezed away) times a matrix.
    const NnDataShape rows = getLayerOutputShape(a);
    // Two dimensions are rows of a batch only if the first one is the batch. With a batch fixed at
    // 4, data of shape [4,128] becomes a dense layer, while [10,128] is a matrix of its own and
    // takes the unary product.
    if (rows.getOrder() == 2 &&
        (!rows.getModelSpecifiedFixedBatchSize() || rows.getDimSize(0) == modelInputBatchSize)) {
      parseMatMulAsDense(node, a, b);
      return;
    }
  }
  if (aWeight || bWeight) {
    // Exactly one operand is a weight here, since two were refused above. weightFirst records its
    // side, because a matrix product does not commute.
    const string& weightName = aWeight ? a : b;
    auto& mm = dynamic_cast<MatMulUnaryNode&>(*addNode(node.output(0), NODE_MATMUL_UNARY, {aWeight ? b : a}));
    mm.name = node.name();
    const DoubleTensor& weight = tensors.at(weightName);
    // The shape is set even when random weights are used, as the values that would otherwise carry
    // it are not copied then.
    mm.setPlainWeightShape(0, weight.getShape());
    mm.weightFirst = aWeight;
    if (!initRandomWeights)
      mm.setPlainWeight(0, weight);
    finalizeNode(mm);
    return;
  }
  shared_ptr<TcNode> mm = addNode(node.output(0), NODE_MATMUL_BINARY, {a, b});
  mm->name = node.name();
  finalizeNode(*mm);
}

void NeuralNetOnnxParser::parseMatMulAsDense(const onnx::NodeProto& node, const string& input, const string& weight)
{
  // Rows times a matrix is a dense layer, and a bias vector added to it alone its bias: the network computes the
  // same as its Gemm export, with the same circuit.
  auto& fc = dynamic_cast<FcNode&>(*addNode(node.output(0), FULLY_CONNECTED_NODE, {input}));
  fc.name = node.name();
  // The caller has imported the weight and checked that it and the input both have two dimensions,
  // so the indices 0 and 1 used below exist.
  const DoubleTensor& weights = tensors.at(weight);
  const vector<int> rows = getLayerOutputShape(input).getDimSizes();
  if (weights.getDimSize(0) != rows[1])
    throw runtime_error("its weights " + weight + " of shape " + listToString(weights.getShape()) + " take rows of " +
                        to_string(weights.getDimSize(0)) + " values, while its input " + input + " has rows of " +
                        to_string(rows[1]));
  // Weights of shape [128,10] take rows of 128 values and give 10 units.
  fc.units = weights.getDimSize(1);
  // Looked up even with random weights, because whether the layer has a bias is part of its
  // structure.
  const optional<string> bias = getBiasAddedAlone(node.output(0), fc.units);
  fc.hasBias = bias.has_value();
  if (!initRandomWeights) {
    fc.setPlainWeight(0, weights);
    if (fc.hasBias) {
      // A copy is flattened, as the bias may have the shape [1,units]; the cached tensor keeps the
      // shape the model gave it.
      DoubleTensor b = tensors.at(*bias);
      b.reshape({fc.units}, false, false);
      fc.setPlainWeight(1, b);
    }
  }
  finalizeNode(fc);
}

// Returns the name of the constant that the next Add puts on this product, or nullopt if the
// product must stay without a bias. On success the bias is already in tensors, and the Add is
// recorded in biasesTaken.
optional<string> NeuralNetOnnxParser::getBiasAddedAlone(const string& dataItem, int units)
{
  const onnx::GraphProto& graph = model->graph();
  // A product that is itself an output of the graph must keep its value without the bias.
  for (const onnx::ValueInfoProto& output : graph.output())
    if (output.name() == dataItem)
      return nullopt;
  const onnx::NodeProto* reader = nullptr;
  // Counts input slots, not nodes, so an Add that takes the product twice gives 2 and is refused.
  // With exactly one read, no other operator can see the value before the bias is added.
  int reads = 0;
  for (const onnx::NodeProto& other : graph.node())
    for (const string& item : other.input())
      if (item == dataItem) {
        ++reads;
        reader = &other;
      }
  if (reads != 1 || reader->op_type() != "Add" || reader->input_size() != 2 || reader->output_size() != 1)
    return nullopt;
  // Add is commutative, so the bias may stand on either side of the product.
  const string bias = reader->input(0) == dataItem ? reader->input(1) : reader->input(0);
  // Only a constant known by now: an operand the graph computes later (another layer's output) is data, and the
  // Add then sums two layers element-wise.
  if (!isWeight(bias) || (!doesTensorExist(bias) && getTensorByName(bias) == nullptr))
    return nullopt;
  const DoubleTensor& b = importTensor(bias);
  // The addition must give each unit one value in every row. For 10 units the shapes [10] and
  // [1,10] do so, whereas [10,1] has the right size but would broadcast down the rows.
  if (b.size() != units || !(b.order() == 1 || (b.order() == 2 && b.getDimSize(0) == 1)))
    return nullopt;
  // Keyed by the Add's output, with the product that took the bias as the value. The layer now
  // includes the addition, so carrying out that Add as well would count the bias twice.
  biasesTaken[reader->output(0)] = dataItem;
  return bias;
}

// Follows one of two paths, chosen by the first input. Constants are joined at once into a new
// constant without any layer, for any number of pieces; network data becomes a concat layer of
// exactly two inputs. Mixing both kinds is refused.
void NeuralNetOnnxParser::parseConcatLayer(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2, -1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axis"});
  int axis = 0;
  setNodeAttributeByName(axis, node, "axis");
  string first = getInputNameByIndex(node, 0);
  if (isWeight(first)) {
    // Pieces of a shape: the symbolic batch size keeps its place in the joined list.
    vector<bool> marks;
    string marked;
    bool lists = true;
    // Collects one mark for each value of every piece. A constant that is network data ends the
    // loop early, and the second loop below then reports it.
    for (int i = 0; i < getNumInputs(node); ++i) {
      string piece = getInputNameByIndex(node, i);
      if (!isWeight(piece))
        break;
      // importTensor would refuse a piece holding the symbolic batch size, which is legitimate in
      // a shape being put together.
      const DoubleTensor& t = importShapeTensor(piece);
      bool held = holdsBatchSize(piece);
      lists = lists && t.order() == 1;
      if (held)
        marked = piece;
      // A piece of one marked value followed by one of two plain values gives {true, false,
      // false}. The test of held comes first because an unmarked piece has no entry to look up.
      for (int k = 0; k < t.size(); ++k)
        marks.push_back(held && batchSizeEntries.at(piece).at(k));
    }
    if (!marked.empty()) {
      // The marks follow the order of values in a flat list, so they have a meaning only if all
      // pieces are one-dimensional.
      if (!lists)
        refuseBatchSize(marked);
      batchSizeEntries[node.output(0)] = marks;
    }
    const vector<int> firstShape = importShapeTensor(first).getShape();
    const int order = static_cast<int>(firstShape.size());
    if (order == 0)
      throw runtime_error("Performing Concat operation on scalar weight " + first + " is not supported");
    // A negative axis counts from the end: -1 with two dimensions becomes 1.
    int dim = axis < 0 ? axis + order : axis;
    if (dim < 0 || dim >= order)
      throw runtime_error("Concat operator axis " + to_string(axis) + " is out of range for weight " + first);
    // The pieces checked and the result bounded before it is built.
    double count = 0;
    for (int i = 0; i < getNumInputs(node); ++i) {
      string other = getInputNameByIndex(node, i);
      if (!isWeight(other))
        throw runtime_error("Performing Concat operation between a weight and a non-weight tensors (" + first +
                            " and " + other + ") is not supported");
      vector<int> shape = importShapeTensor(other).getShape();
      // Copies the other piece's size at the joined axis, so only the remaining dimensions are
      // compared: [2,3] and [2,5] along axis 1 match. With a different number of dimensions
      // nothing is copied and the comparison fails.
      vector<int> expected = firstShape;
      if (shape.size() == firstShape.size())
        expected[dim] = shape[dim];
      if (shape != expected)
        throw runtime_error("it joins " + first + " of shape " + listToString(firstShape) + " and " + other +
                            " of shape " + listToString(shape) + " along axis " + to_string(dim) +
                            ": their other dimensions differ");
      count += importShapeTensor(other).size();
    }
    // The sum is kept as a double, so adding up large pieces cannot overflow an integer before
    // this bound is applied.
    reserveComputedConstant(count);
    // The result starts as a copy of the first piece and grows in place, leaving the cached piece
    // unchanged.
    DoubleTensor& out = tensors.emplace(node.output(0), importShapeTensor(first)).first->second;
    for (int i = 1; i < getNumInputs(node); ++i) {
      const DoubleTensor& piece = importShapeTensor(getInputNameByIndex(node, i));
      // The old extent is where the next piece begins: with 2 entries present and a piece of 3,
      // the dimension grows to 5 and the piece is written from index 2.
      int start = out.getDimSize(dim);
      out.resizeDim(dim, start + piece.getDimSize(dim));
      out.putSlice(dim, start, piece);
    }
    return;
  }
  assertNumInputs(node, 2);
  string second = getInputNameByIndex(node, 1);
  if (isWeight(second))
    throw runtime_error("Performing Concat operation between a weight and a non-weight tensors (" + second + " and " +
                        first + ") is not supported");
  // Both inputs need their nodes first, since the comparison below looks them up with at, which
  // throws for a missing name.
  addActivationLayerIfNeeded(first);
  addActivationLayerIfNeeded(second);
  // Nodes are compared, not names, because two different items can share one node through
  // markContinuingDataItem.
  if (nodes.at(first) == nodes.at(second)) {
    // The circuit links two nodes once: the second read of the same layer comes through a copy, a reshape that
    // keeps the shape.
    const string copy = node.output(0) + "/copy";
    auto& same = dynamic_cast<ReshapeNode&>(*addNode(copy, NODE_RESHAPE, {second}));
    same.name = node.name();
    same.newShape = getLayerOutputShape(second);
    finalizeNode(same);
    second = copy;
  }
  auto& concat = dynamic_cast<ConcatNode&>(*addNode(node.output(0), NODE_CONCAT, {first, second}));
  concat.name = node.name();
  concat.axis = axis;
  finalizeNode(concat);
}

// Imports the inference form only: a single output, computed with the stored means and variances,
// so training_mode must be 0 if it is given.
void NeuralNetOnnxParser::parseBatchNormLayer(const onnx::NodeProto& node)
{
  assertNumInputs(node, 5);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"epsilon", "momentum", "training_mode"});
  validateNodeAttributeIfExists(node, "training_mode", 0);
  string x = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(x);
  auto& bn = dynamic_cast<BatchNormNode&>(*addNode(node.output(0), NODE_BATCH_NORM, {x}));
  bn.name = node.name();
  setNodeAttributeByNameWithDefault(bn.epsilon, node, "epsilon", 1e-5);
  // epsilon is added to the variances in the normalisation, so a value that is not finite would
  // spoil every output.
  if (bn.epsilon == 0 || !isfinite(bn.epsilon))
    throw runtime_error("Batch normalization layer epsilon attribute should contain a non-zero float value");
  // ONNX places the channels in dimension 1, right after the batch.
  bn.axis = 1;
  if (!initRandomWeights) {
    parseBatchNormLayerWeights(node, bn);
    // Has to follow the import of the weights, and is skipped with random weights because none
    // have been set.
    bn.validateWeights(bn.name);
  }
  finalizeNode(bn);
}

// Hands the four constants to the node as flat vectors with one value per channel, refusing any
// whose size differs from the input's channel count.
void NeuralNetOnnxParser::parseBatchNormLayerWeights(const onnx::NodeProto& node, TcNode& bn)
{
  assertNumInputs(node, 5);
  // The order is that of ONNX inputs 1 to 4, so i = 2 reads input 3, the means. Reordering the
  // names would attach values to the wrong weight.
  const vector<string> names = {"scales", "biases", "means", "vars"};
  for (int i = 0; i < 4; ++i) {
    DoubleTensor t = importConstant(node, i + 1, names[i]);
    const vector<int> in = getLayerOutputShape(getInputNameByIndex(node, 0)).getDimSizes();
    if (in.size() >= 2 && t.size() != in[1])
      throw runtime_error("its " + names[i] + " " + getInputNameByIndex(node, i + 1) + " of shape " +
                          listToString(t.getShape()) + " holds " + to_string(t.size()) + " values for the " +
                          to_string(in[1]) + " channels of its input");
    t.reshape(vector<int>{static_cast<int>(t.size())}, false, false);
    // The slot is looked up by name, so the node's own order of weights need not match that of the
    // ONNX inputs.
    bn.setPlainWeight(bn.getWeightIndexByName(names[i]), t);
  }
}

} // namespace ulvarix
