// Reductions, the polynomial-approximation operator, shape operators and Slice of the ONNX importer.
#include "ai/nn/NeuralNetOnnxParser.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "onnx-ml.pb.h"

#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/ReduceNodes.h"
#include "ai/tc/nodes/ShapeNodes.h"
#include "hebase/utils/Assert.h"
#include "math/DoubleTensorOperators.h"

using namespace std;

namespace ulvarix {

namespace {

// Gives "[2,-1,4]" for three entries and "[]" for none. It is used for the text of error messages.
string listToString(const vector<int>& values)
{
  string s = "[";
  for (size_t i = 0; i < values.size(); ++i)
    s += (i > 0 ? "," : "") + to_string(values[i]);
  return s + "]";
}

// Accepts positive sizes plus at most one -1, so [2,-1,8] passes while [-1,-1] and [4,-2] throw. A
// 0 is refused as well, so a caller that gives 0 a meaning has to replace it before calling.
void checkReshapeEntries(const vector<int>& shape)
{
  int minusOnes = 0;
  for (int s : shape) {
    if (s == -1)
      ++minusOnes;
    if ((s <= 0 && s != -1) || minusOnes > 1)
      throw runtime_error("Cannot reshape into shape " + listToString(shape) +
                          ", shape must include positive values only, with the exception of an optional single -1 "
                          "value");
  }
}

} // namespace

void NeuralNetOnnxParser::parseReduceSumOperator(const onnx::NodeProto& node) { parseReduceOperator(node, "sum"); }

void NeuralNetOnnxParser::parseReduceMeanOperator(const onnx::NodeProto& node) { parseReduceOperator(node, "mean"); }

// Sum and mean differ only in the node type chosen from op. The axis may come from the second
// input or from the "axes" attribute, and both forms end up in the same list.
void NeuralNetOnnxParser::parseReduceOperator(const onnx::NodeProto& node, const string& op)
{
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axes", "keepdims", "noop_with_empty_axes"});
  string x = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(x);
  vector<int> axes = parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 1), {"axes"}, false);
  // The node stores one axis, so a list of two or more is refused rather than split into several
  // reductions. An empty list is refused too, which is why noop_with_empty_axes can be accepted
  // above without ever being read.
  if (axes.size() != 1)
    throw runtime_error("Reduce layer axes should contain a single integer, " + to_string(axes.size()) + " found");
  bool keepDims = getNodeFlagAttributeWithDefault(node, "keepdims", true);
  NodeType type;
  if (op == "sum")
    type = NODE_REDUCE_SUM;
  else if (op == "mean")
    type = NODE_REDUCE_MEAN;
  else
    throw invalid_argument("Unknown op type '" + op + "'");
  // The cast is to a reference, so a node of another class raises std::bad_cast instead of giving
  // a null pointer. The axis and keepDims are filled in before finalizeNode receives the node.
  auto& reduce = dynamic_cast<ReduceNode&>(*addNode(node.output(0), type, {x}));
  reduce.name = node.name();
  reduce.axis = axes[0];
  reduce.keepDims = keepDims;
  finalizeNode(reduce);
}

// The approximation method decides which attributes are read: iteration settings for one method,
// an input range for two others. A method matching none of them reads nothing more and goes
// straight to validateParameters.
void NeuralNetOnnxParser::parsePolyApproxOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"function", "approximationMethod", "numIterations", "scale", "minInput", "maxInput"});
  string x = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(x);
  auto& approx = dynamic_cast<PolyApproxNode&>(*addNode(node.output(0), NODE_POLY_APPROX, {x}));
  approx.function = getNodeStringAttributeByName(node, "function");
  approx.approximationMethod = getNodeStringAttributeByName(node, "approximationMethod");
  bool verbose = verbosity >= VERBOSITY_DETAILED;
  if (verbose)
    cout << "Custom approximation operator: " << endl
         << "   function='" << approx.function << "'" << endl
         << "   method='" << approx.approximationMethod << "'" << endl;
  if (approx.approximationMethod == PolyApproxNode::APPROXIMATION_METHOD_GOLDSCHMIDT) {
    setNodeAttributeByName(approx.numIterations, node, "numIterations");
    // The scale is optional and becomes 1.0 when the node does not give it, while numIterations is
    // read without a default.
    setNodeAttributeByNameWithDefault(approx.scale, node, "scale", 1.0);
    if (verbose)
      cout << "   scale=" << approx.scale << endl << "   numIterations=" << approx.numIterations << endl;
  } else if (approx.approximationMethod == PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS ||
             approx.approximationMethod == PolyApproxNode::APPROXIMATION_METHOD_GELU_BY_SIGMOID) {
    setNodeAttributeByName(approx.minInput, node, "minInput");
    setNodeAttributeByName(approx.maxInput, node, "maxInput");
    if (verbose)
      cout << "   minInput=" << approx.minInput << endl << "   maxInput=" << approx.maxInput << endl;
  }
  // Runs after the attributes are stored, so it sees the final values. An unnamed node is
  // identified by its output name, which keeps the error message traceable to the model.
  approx.validateParameters(node.name().empty() ? node.output(0) : node.name());
  finalizeNode(approx);
}

void NeuralNetOnnxParser::parseSqueezeOperator(const onnx::NodeProto& node) { parseSqueezeOrUnsqueeze(node, true); }

void NeuralNetOnnxParser::parseUnsqueezeOperator(const onnx::NodeProto& node)
{
  parseSqueezeOrUnsqueeze(node, false);
}

// A weight is reshaped right here during import and stored under the output name, so no circuit
// node is made for it. Other inputs get a squeeze or unsqueeze node. Empty axes are refused for
// unsqueeze only, since there would be no place to insert a dimension.
void NeuralNetOnnxParser::parseSqueezeOrUnsqueeze(const onnx::NodeProto& node, bool squeeze)
{
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axes"});
  vector<int> axes = parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 1), {"axes"}, false);
  if (!squeeze && axes.empty())
    throw runtime_error("Unsqueeze layer axes should not be empty");
  string x = getInputNameByIndex(node, 0);
  if (isWeight(x)) {
    // The change is made on a copy, so x keeps its own shape for other nodes that read it.
    // carryBatchSize passes the record of symbolic batch size entries on to the output name,
    // because later operators look it up by name.
    DoubleTensor copy = importShapeTensor(x);
    carryBatchSize(x, node.output(0));
    DoubleTensor& out = tensors.emplace(node.output(0), std::move(copy)).first->second;
    if (squeeze)
      DoubleTensorOperators::squeeze(out, axes);
    else
      DoubleTensorOperators::unsqueeze(out, axes);
    return;
  }
  addActivationLayerIfNeeded(x);
  shared_ptr<TcNode> added = addNode(node.output(0), squeeze ? NODE_SQUEEZE : NODE_UNSQUEEZE, {x});
  added->name = node.name();
  if (squeeze)
    dynamic_cast<SqueezeNode&>(*added).axes = axes;
  else
    dynamic_cast<UnsqueezeNode&>(*added).axes = axes;
  finalizeNode(*added);
}

// As with squeeze, a weight is permuted during import and stored under the output name, while
// other inputs get a transpose node carrying perm.
void NeuralNetOnnxParser::parseTransposeOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"perm"});
  vector<int> perm = attributeIntsToVector(node, getNodeAttributeByName(node, "perm"));
  if (perm.empty())
    throw runtime_error("Transpose layer perm should not be empty");
  string x = getInputNameByIndex(node, 0);
  if (isWeight(x)) {
    DoubleTensor copy = importTensor(x);
    DoubleTensor& out = tensors.emplace(node.output(0), std::move(copy)).first->second;
    // Each entry must name an existing dimension before reorderDims uses it: for a weight of order
    // 3 the entries may be 0, 1 or 2.
    for (int p : perm)
      if (p < 0 || p >= out.order())
        throw runtime_error("Transpose layer perm " + listToString(perm) + " does not fit weight " + x);
    out.reorderDims(perm);
    return;
  }
  addActivationLayerIfNeeded(x);
  auto& transpose = dynamic_cast<TransposeNode&>(*addNode(node.output(0), NODE_TRANSPOSE, {x}));
  transpose.name = node.name();
  transpose.perm = perm;
  finalizeNode(transpose);
}

// Computes the size that -1 stands for from the slot count of dataItem and writes it into shape.
// For dims [2,3,4] and shape [6,-1], 6 slots are known out of 24, so the -1 becomes 4. A shape
// without -1 is only checked for legal entries and returned as it is, without comparing slot
// counts.
void NeuralNetOnnxParser::replaceMinusOneInShape(vector<int>& shape, const string& dataItem) const
{
  checkReshapeEntries(shape);
  if (std::find(shape.begin(), shape.end(), -1) == shape.end())
    return;
  // Sizes from the file: a product past 64 bits fits no input, and must not wrap to 0 and divide by it.
  int64_t known = 1;
  bool overflow = false;
  // The -1 is left out of the product. Once an overflow is seen, the short circuit stops further
  // multiplication, and the throw below keeps the wrapped value from being used.
  for (int s : shape)
    if (s > 0)
      overflow = overflow || __builtin_mul_overflow(known, int64_t(s), &known);
  if (overflow)
    throw runtime_error("Cannot reshape into shape " + listToString(shape) +
                        ": its sizes hold more slots than any input has");
  vector<int> dims = getLayerOutputShape(dataItem).getDimSizes();
  // The first dimension reported for the layer is replaced by the batch size of the model input,
  // so that the total counts whole batches. Callers must come here with a positive batch size or
  // with a fixed one; addReshapeLayer handles the symbolic case on its own.
  if (!modelSpecifiedFixedBatchSize) {
    int batchSize = modelInputBatchSize;
    always_assert(batchSize > 0);
    dims.at(0) = batchSize;
  }
  int64_t total = 1;
  for (int d : dims)
    overflow = overflow || __builtin_mul_overflow(total, int64_t(d), &total);
  if (overflow)
    throw runtime_error("Cannot reshape into shape " + listToString(shape) + ": its input holds more slots than 64 "
                        "bits count");
  // Every known size is positive, so the divisor is at least 1. Multiplying back exposes a
  // remainder: 24 slots with 5 known give 4, and 5 * 4 is 20, so the shape is refused. The upper
  // bound keeps the cast to int below exact.
  int64_t e = total / known;
  if (known * e != total || e > 2147483647)
    throw runtime_error("Cannot reshape into shape " + listToString(shape) + ". The new shape defines " +
                        to_string(known) + " slots and a \"-1\" value, while the original shape has " +
                        to_string(total) +
                        " slots. No integer value can replace the \"-1\" value such that the new shape has the same "
                        "number of slots.");
  for (int& s : shape)
    if (s == -1)
      s = static_cast<int>(e);
}

// Turns the requested shape into one without zeros, then either reshapes a weight during import or
// hands the shape to addReshapeLayer. Zeros must be resolved first, because the later checks
// reject them and addReshapeLayer uses a leading 0 with a meaning of its own.
void NeuralNetOnnxParser::parseReshapeOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"shape", "allowzero"});
  bool allowZero = getNodeFlagAttributeWithDefault(node, "allowzero", false);
  vector<int> shape = parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 1), {"shape"}, false);
  if (shape.empty())
    throw runtime_error("Reshape layer shape should not be empty");
  string x = getInputNameByIndex(node, 0);
  bool data = !isWeight(x);
  if (data)
    addActivationLayerIfNeeded(x);
  vector<int> dims = data ? getLayerOutputShape(x).getDimSizes() : importShapeTensor(x).getShape();
  // The symbolic batch size is taken where a 0 keeps the batch: at the first entry of the shape of data.
  if (optional<string> target = getInputNameByIndexIfExists(node, 1); target && holdsBatchSize(*target)) {
    const vector<bool>& marks = batchSizeEntries.at(*target);
    // A marked entry is acceptable only at place 0 of the shape of a data input. Anywhere else, or
    // for a weight, the symbolic size would become an ordinary dimension, so it is refused.
    for (size_t i = 0; i < marks.size(); ++i)
      if (marks[i] && (i > 0 || !data))
        refuseBatchSize(*target, " (at place " + to_string(i) + " of its shape)");
  }
  // ONNX: a 0 copies the input's size in that place, unless allowzero makes it an empty dimension.
  const vector<int> requested = shape;
  bool batchCopied = false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] != 0)
      continue;
    if (allowZero)
      throw runtime_error(nodeRef(node) + " reshapes into " + listToString(requested) +
                          " with allowzero set, an empty tensor; empty tensors are not supported");
    if (i >= dims.size())
      throw runtime_error(nodeRef(node) + " reshapes into " + listToString(requested) + ": its 0 at place " +
                          to_string(i) + " copies a dimension its input of " + to_string(dims.size()) +
                          " dimensions does not have");
    bool batch = data && i == 0 && !modelSpecifiedFixedBatchSize;
    batchCopied = batchCopied || batch;
    // With a batch size that is not fixed, the copied batch gets a placeholder of 1. It passes
    // checkReshapeEntries without counting as a -1, and is overwritten by -1 once any other -1 has
    // been resolved. For dims [8,3,4], the shape [0,0,-1] becomes [1,3,-1] here.
    shape[i] = batch ? 1 : dims[i];
  }
  if (batchCopied) {
    // The batch kept in place, a -1 elsewhere takes the rest of each sample; the leading -1 then stands for the
    // batch as exporters write it.
    checkReshapeEntries(shape);
    auto minusOne = std::find(shape.begin(), shape.end(), -1);
    if (minusOne != shape.end()) {
      int64_t sample = 1, known = 1;
      bool overflow = false;
      // Both products skip place 0, so they count the values of one sample, and the -1 counts as
      // 1. Continuing with [1,3,-1] and dims [8,3,4], the sample holds 12 values, 3 are known, and
      // the -1 becomes 4.
      for (size_t i = 1; i < dims.size(); ++i)
        overflow = overflow || __builtin_mul_overflow(sample, int64_t(dims[i]), &sample);
      for (size_t i = 1; i < shape.size(); ++i)
        overflow = overflow || __builtin_mul_overflow(known, int64_t(shape[i] > 0 ? shape[i] : 1), &known);
      // The overflow test comes first, so the remainder is taken only of exact products. The known
      // product starts at 1 and takes only positive factors, so it cannot be 0.
      if (overflow || sample % known != 0)
        throw runtime_error(nodeRef(node) + " reshapes into " + listToString(requested) +
                            " each sample of " + to_string(sample) + " values: no size for its -1 fits");
      *minusOne = static_cast<int>(sample / known);
    }
    // Has to follow the step above, or the shape could hold two -1 entries and be rejected later.
    // The example ends as [-1,3,4].
    shape[0] = -1;
  }
  // No size is inferred for a weight, so a -1 left in its shape is an error. Zeros were already
  // replaced by the weight's own sizes.
  if (!data) {
    for (int s : shape)
      if (s < 0)
        throw runtime_error("Cannot reshape weight " + x + " into shape " + listToString(shape));
    DoubleTensor copy = importShapeTensor(x);
    carryBatchSize(x, node.output(0));
    DoubleTensor& out = tensors.emplace(node.output(0), std::move(copy)).first->second;
    out.reshape(shape, false, false);
    return;
  }
  addReshapeLayer(node, x, shape);
}

// Expects a non-empty shape whose zeros are already resolved. With a batch size that is not fixed,
// the first entry is verified to be the batch and then stored as 0 in the node's newShape. With a
// fixed one, the resolved sizes are stored unchanged, including the first.
void NeuralNetOnnxParser::addReshapeLayer(const onnx::NodeProto& node, const string& x, vector<int> shape)
{
  if (!modelSpecifiedFixedBatchSize && modelInputBatchSize <= 0) {
    // A symbolic batch: ONNX resolves a leading -1 to it when the other entries hold each sample's values;
    // any other shape would move values between the batch and the other dims.
    checkReshapeEntries(shape);
    vector<int> dims = getLayerOutputShape(x).getDimSizes();
    int64_t sample = 1, rest = 1;
    // Place 0 is skipped because the batch size is unknown here. For an input of 3 by 4 values per
    // sample, [-1,12] and [-1,2,6] are accepted, while [-1,6] and [12,-1] are refused.
    for (size_t i = 1; i < dims.size(); ++i)
      sample *= dims[i];
    // Stops as soon as the product exceeds the sample size: further positive sizes could not bring
    // it back to equality, and going on would only let it grow.
    for (size_t i = 1; i < shape.size() && rest <= sample; ++i)
      rest *= shape[i];
    if (shape[0] != -1 || rest != sample)
      throw runtime_error("Cannot reshape into shape " + listToString(shape) + " (" + nodeRef(node) +
                          "). The batch size of the model input is symbolic: the shape must start with -1 for it, "
                          "followed by sizes that hold the " + to_string(sample) +
                          " values of each sample. The batch size must not be manipulated");
    shape[0] = 0;
  } else {
    replaceMinusOneInShape(shape, x);
    if (!modelSpecifiedFixedBatchSize) {
      // Catches shapes that fit in total but move values across samples. With a batch of 8 and
      // dims [8,12], the shape [-1,6] resolves to [16,6], whose first entry is not 8.
      if (shape[0] != modelInputBatchSize)
        throw runtime_error("Cannot reshape into shape " + listToString(shape) + ". The shape has batch size of " +
                            to_string(shape[0]) + " while the batch size of the model input is " +
                            to_string(modelInputBatchSize) + ". The batch size must not be manipulated");
      shape[0] = 0;
    }
  }
  auto& reshape = dynamic_cast<ReshapeNode&>(*addNode(node.output(0), NODE_RESHAPE, {x}));
  reshape.name = node.name();
  reshape.newShape = NnDataShape(shape, false, modelSpecifiedFixedBatchSize);
  finalizeNode(reshape);
}

// Reduces the request to a list of real cuts, with non-negative axes and clamped bounds, and then
// applies it in one of three ways: an alias when data is not cut, a slice node when it is, or a
// new tensor when x is a weight. The optional inputs are starts, ends, axes and steps, in that
// order.
void NeuralNetOnnxParser::parseSliceOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1, 5);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axes", "ends", "starts"});
  vector<int> starts =
      parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 1), {"starts"}, false, true);
  vector<int> ends = parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 2), {"ends"}, false, true);
  vector<int> axes = parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 3), {"axes"}, true);
  vector<int> steps = parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 4), {"steps"}, true);
  string x = getInputNameByIndex(node, 0);
  bool data = !isWeight(x);
  vector<int> d;
  if (data) {
    addActivationLayerIfNeeded(x);
    d = getLayerOutputShape(x).getDimSizes();
  } else {
    // Batch size marks are cut along a single dimension at the end of this method, so a weight
    // that carries them must be one-dimensional.
    d = importShapeTensor(x).getShape();
    if (holdsBatchSize(x) && d.size() != 1)
      refuseBatchSize(x);
  }
  int order = static_cast<int>(d.size());
  const string where = nodeRef(node);
  if (order == 0)
    throw runtime_error(where + " cannot slice " + x + ", a scalar");
  // Without a fixed batch size the batch dim is the model input's, unknown when the input names it symbolically.
  bool batchUnknown = false;
  // If the size is unknown, d[0] keeps whatever the layer reports and must not be used as a bound.
  // The loop below handles axis 0 before it reads d for that reason.
  if (data && !modelSpecifiedFixedBatchSize) {
    if (modelInputBatchSize > 0)
      d[0] = modelInputBatchSize;
    else
      batchUnknown = true;
  }
  // ONNX gives one start, end, axis and step per sliced axis; the lists are checked before any is read.
  const string counted = to_string(starts.size()) + " starts";
  if (starts.size() != ends.size())
    throw runtime_error(where + " has " + counted + " and " + to_string(ends.size()) +
                        " ends: it needs one start and one end for each sliced axis");
  if (starts.empty())
    throw runtime_error(where + " has no starts and ends: it needs one start and one end for each sliced axis");
  if (axes.empty()) {
    if (static_cast<int>(starts.size()) != order)
      throw runtime_error(where + " lists no axes, so its " + counted + " and ends must cover all " +
                          to_string(order) + " dims of its input " + x);
    for (int i = 0; i < order; ++i)
      axes.push_back(i);
  } else if (axes.size() != starts.size()) {
    throw runtime_error(where + " has " + to_string(axes.size()) + " axes for its " + counted +
                        " and ends: it needs one axis for each");
  }
  if (!steps.empty()) {
    if (steps.size() != starts.size())
      throw runtime_error(where + " has " + to_string(steps.size()) + " steps for its " + counted +
                          " and ends: it needs one step for each");
    for (int s : steps)
      if (s != 1)
        throw runtime_error("Slice operator is currently supported only with steps equal 1, " + to_string(s) +
                            " received");
  }
  // These three lists run in parallel and receive only axes that lose elements, so they may end up
  // shorter than starts, or empty.
  vector<int> cutStarts, cutEnds, cutAxes;
  vector<bool> seen(order, false);
  for (size_t i = 0; i < starts.size(); ++i) {
    int axis = axes[i] < 0 ? axes[i] + order : axes[i];
    if (axis < 0 || axis >= order)
      throw runtime_error(where + " has axis " + to_string(axes[i]) + ", outside the range [" + to_string(-order) +
                          ", " + to_string(order - 1) + "] of the dims of its input " + x);
    // Tested after negative axes are converted, so -1 and 3 count as the same axis for an input of
    // order 4.
    if (seen[axis])
      throw runtime_error(where + " lists axis " + to_string(axis) + " more than once");
    seen[axis] = true;
    if (axis == 0 && batchUnknown) {
      // Only the whole batch (a start of 0 or "from the very start", an end "to the end") is known to be cut
      // nowhere.
      if ((starts[i] == 0 || starts[i] == std::numeric_limits<int>::min()) &&
          ends[i] == std::numeric_limits<int>::max())
        continue;
      throw runtime_error("Cannot slice along a batch dimension (0) unless a model-specified fixed batch size is "
                          "effective (" + nodeRef(node) + ", whose input has a symbolic batch size).");
    }
    int dimSize = d[axis];
    // Bounds count from the end when negative and are then clamped to the dim, as ONNX does.
    int64_t start = starts[i] < 0 ? int64_t(starts[i]) + dimSize : starts[i];
    int64_t end = ends[i] < 0 ? int64_t(ends[i]) + dimSize : ends[i];
    start = std::clamp<int64_t>(start, 0, dimSize);
    end = std::clamp<int64_t>(end, 0, dimSize);
    if (start >= end)
      throw runtime_error(nodeRef(node) + " selects no element along axis " + to_string(axis) +
                          ": its start and end, clamped to the dim size " + to_string(dimSize) + ", give [" +
                          to_string(start) + ", " + to_string(end) + "); empty tensors are not supported");
    // A range covering the whole dim is not a cut. This test comes before the batch check below,
    // so with a known batch of 8 a slice [0, 8) along axis 0 is accepted, while [0, 4) is refused.
    if (start == 0 && end == dimSize)
      continue;
    cutStarts.push_back(static_cast<int>(start));
    cutEnds.push_back(static_cast<int>(end));
    cutAxes.push_back(axis);
    if (axis == 0 && data && !modelSpecifiedFixedBatchSize)
      throw runtime_error(
          "Cannot slice along a batch dimension (0) unless a model-specified fixed batch size is effective.");
  }
  if (data) {
    // Nothing is removed, so the output name is made equivalent to x and no node is added.
    if (cutAxes.empty()) {
      addEquivalence(node.output(0), x);
      return;
    }
    auto& slice = dynamic_cast<SliceNode&>(*addNode(node.output(0), NODE_SLICE, {x}));
    slice.name = node.name();
    slice.starts = cutStarts;
    slice.ends = cutEnds;
    slice.axes = cutAxes;
    slice.stepValidateAndInitPlainInfo();
    return;
  }
  // A weight cut nowhere is kept whole.
  const DoubleTensor& whole = importShapeTensor(x);
  DoubleTensor sliced = cutAxes.empty() ? whole : whole.getMultiDimSlice(cutStarts, cutEnds, cutAxes);
  if (holdsBatchSize(x)) {
    // A list of dims, cut: the symbolic batch size goes with its entry if kept.
    const vector<bool>& marks = batchSizeEntries.at(x);
    // The marks match the entries of the list one to one, and the list has a single dimension, so
    // the first cut is the only one. Marks of [true, false, false] cut to [0, 2) keep the batch
    // entry and are recorded, while a cut to [1, 3) drops it and records nothing.
    vector<bool> kept = cutAxes.empty() ? marks : vector<bool>(marks.begin() + cutStarts[0], marks.begin() + cutEnds[0]);
    if (std::find(kept.begin(), kept.end(), true) != kept.end())
      batchSizeEntries[node.output(0)] = kept;
  }
  // The source weight stays under its own name, and the cut copy is stored under the output name.
  tensors.emplace(node.output(0), std::move(sliced));
}

} // namespace ulvarix
