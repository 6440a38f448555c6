// Operator handlers of the ONNX importer: dense and flatten layers, element-wise arithmetic with its folding
// into polynomial activations, and operators evaluated at import time.
#include "ai/nn/NeuralNetOnnxParser.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "onnx-ml.pb.h"

#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/UnaryOpNodes.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensorOperators.h"

using namespace std;

namespace ulvarix {

namespace {

// Truncates toward zero, as a cast of a float to an integer type does; a value the type cannot hold is
// refused rather than saturated.
void castToIntegerType(DoubleTensor& t, double lowest, double highest, const string& typeName,
                       const string& nodeName)
{
  double* d = t.data();
  for (int i = 0, n = t.size(); i < n; ++i) {
    double x = std::trunc(d[i]);
    if (!(x >= lowest && x <= highest))
      throw runtime_error("Cast node " + nodeName + " cannot cast the value " + to_string(d[i]) + " to " + typeName);
    d[i] = x;
  }
}

// A data shape with its free batch named.
string shapeWithBatch(const vector<int>& dims)
{
  string s = "[";
  for (size_t i = 0; i < dims.size(); ++i)
    s += (i > 0 ? "," : "") + (i == 0 && dims[0] == 0 ? string("batch") : to_string(dims[i]));
  return s + "]";
}

// Element-wise op of two constants with numpy broadcasting, evaluated at import. The result is bounded as an
// Expand's is: its shape comes from the file.
DoubleTensor foldBroadcasting(const DoubleTensor& a, const DoubleTensor& b, double (*op)(double, double),
                              const string& where, int64_t maxCount)
{
  vector<int> sa = a.getShape(), sb = b.getShape();
  size_t order = std::max(sa.size(), sb.size());
  sa.insert(sa.begin(), order - sa.size(), 1);
  sb.insert(sb.begin(), order - sb.size(), 1);
  vector<int> shape(order);
  int64_t count = 1;
  for (size_t i = 0; i < order; ++i) {
    if (sa[i] != sb[i] && sa[i] != 1 && sb[i] != 1)
      throw runtime_error(where + ": constants of shapes " + vectorToString(a.getShape(), false, true) + " and " +
                          vectorToString(b.getShape(), false, true) + " do not broadcast");
    shape[i] = sa[i] == 1 ? sb[i] : sa[i];
    count = std::min<int64_t>(count * shape[i], maxCount + 1);
  }
  if (count > maxCount)
    throw runtime_error(where + ": its result of shape " + vectorToString(shape, false, true) +
                        " is too large for the constants computed at import");
  const vector<double> va = a.getFlattened(false), vb = b.getFlattened(false);
  vector<double> res(static_cast<size_t>(count));
  vector<int> index(order, 0);
  for (size_t n = 0; n < res.size(); ++n) {
    size_t ia = 0, ib = 0;
    for (size_t i = 0; i < order; ++i) {
      ia = ia * sa[i] + (sa[i] == 1 ? 0 : index[i]);
      ib = ib * sb[i] + (sb[i] == 1 ? 0 : index[i]);
    }
    res[n] = op(va[ia], vb[ib]);
    if (!std::isfinite(res[n]))
      throw runtime_error(where + ": its constants give a value that is not finite (a division by 0, or an "
                          "overflow), which no layer can hold");
    for (size_t i = order; i-- > 0;) {
      if (++index[i] < shape[i])
        break;
      index[i] = 0;
    }
  }
  DoubleTensor out(shape);
  out.init(shape, res, false);
  return out;
}

} // namespace

string NeuralNetOnnxParser::nodeRef(const onnx::NodeProto& node)
{
  if (!node.name().empty())
    return node.name();
  return "(unnamed " + node.op_type() + ", output " + (node.output_size() > 0 ? node.output(0) : string("none")) +
         ")";
}

string NeuralNetOnnxParser::describeNode(const onnx::NodeProto& node)
{
  if (!node.name().empty())
    return node.op_type() + " node " + node.name();
  return node.op_type() + " node (unnamed, output " + (node.output_size() > 0 ? node.output(0) : string("none")) +
         ")";
}

const DoubleTensor& NeuralNetOnnxParser::importConstant(const onnx::NodeProto& node, int index,
                                                        const string& role)
{
  const string name = getInputNameByIndex(node, index);
  // A constant is an initializer, a Constant node's value or what the import folded from such alone.
  if (!isWeight(name) || (!doesTensorExist(name) && getTensorByName(name) == nullptr))
    throw runtime_error(describeNode(node) + ": input " + to_string(index) + " (" + name + ", the layer's " + role +
                        ") is computed from the network's input, while a layer's " + role +
                        " must be constant: an initializer, a Constant node, or operators on those alone");
  return importTensor(name);
}

bool NeuralNetOnnxParser::foldConstants(const onnx::NodeProto& node, double (*op)(double, double))
{
  string a = getInputNameByIndex(node, 0);
  string b = getInputNameByIndex(node, 1);
  if (!isWeight(a) || !isWeight(b))
    return false;
  const DoubleTensor& ta = importTensor(a);
  const DoubleTensor& tb = importTensor(b);
  // Two scalars fold through the coefficients as before.
  if (ta.order() == 0 && tb.order() == 0)
    return false;
  tensors.emplace(node.output(0), foldBroadcasting(ta, tb, op, describeNode(node), computedElementsLeft()));
  return true;
}

bool NeuralNetOnnxParser::validateGemmBiasShape(const onnx::NodeProto& node, const vector<int>& shape, int units)
{
  // One row shared by every row of the batch is the layer's bias.
  bool oneRow = shape.size() <= 2;
  for (size_t i = 0; oneRow && i + 1 < shape.size(); ++i)
    oneRow = shape[i] == 1;
  bool fitsUnits = shape.empty() || shape.back() == units || shape.back() == 1;
  if (oneRow && fitsUnits)
    return true;
  // A bias per row is added element-wise, as to MatMul's product: only a batch the model fixes takes it.
  if (shape.size() == 2 && fitsUnits)
    return false;
  throw runtime_error(describeNode(node) + ": its bias of shape " + vectorToString(shape, false, true) +
                      " does not broadcast to rows of " + to_string(units) + " values; a bias of shape [" +
                      to_string(units) + "], [1, " + to_string(units) + "], [rows, " + to_string(units) +
                      "], [rows, 1] or of one value is supported");
}

void NeuralNetOnnxParser::parseGemmOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2, 3);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"alpha", "beta", "transA", "transB"});
  validateNodeAttributeIfExists(node, "transA", 0);
  string a = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(a);
  const DoubleTensor& weightsIn = importConstant(node, 1, "weights");
  vector<int> shape = weightsIn.getShape();
  if (shape.size() != 2)
    throw runtime_error("Dense layer weights is expected to have 2D shape, while shape is " + to_string(shape.size()) +
                        "D");
  bool transposed = getNodeFlagAttributeWithDefault(node, "transB", false);
  double alpha = 1, beta = 1;
  setNodeAttributeByNameWithDefault(alpha, node, "alpha", 1.0);
  setNodeAttributeByNameWithDefault(beta, node, "beta", 1.0);
  if (!isfinite(alpha) || !isfinite(beta))
    throw runtime_error("Node " + nodeRef(node) + " has a non-finite alpha or beta");
  int units = transposed ? shape[0] : shape[1];
  // An empty name leaves an optional input out.
  bool hasBias = getNumInputs(node) > 2 && !node.input(2).empty();
  DoubleTensor bias;
  if (hasBias) {
    bias = importConstant(node, 2, "bias");
    if (beta != 1)
      bias.multiplyScalar(beta);
  }
  bool rowBias = hasBias && !validateGemmBiasShape(node, bias.getShape(), units);
  // A bias per row follows the product as its own element-wise addition.
  const string product = rowBias ? node.output(0) + "/product" : node.output(0);
  auto& fc = dynamic_cast<FcNode&>(*addNode(product, FULLY_CONNECTED_NODE, {a}));
  fc.name = node.name();
  fc.units = units;
  fc.hasBias = hasBias && !rowBias;
  if (!initRandomWeights) {
    DoubleTensor weights = weightsIn;
    if (alpha != 1)
      weights.multiplyScalar(alpha);
    if (transposed)
      weights.transpose(0, 1);
    fc.setPlainWeight(0, weights);
    if (fc.hasBias) {
      // The same bias for every row: [units], [1, units] or one value broadcast over the units.
      vector<double> vals = bias.getFlattened(false);
      if (vals.size() == 1)
        vals.assign(fc.units, vals[0]);
      bias.init({fc.units}, vals, false);
      fc.setPlainWeight(1, bias);
    }
  }
  finalizeNode(fc);
  if (!rowBias)
    return;
  auto& add = dynamic_cast<ElementwiseBroadcastingUnaryNode&>(
      *addNode(node.output(0), getNodeTypeForElementwise("add", false), {product}));
  add.name = node.name().empty() ? "" : node.name() + "/bias";
  add.setPlainWeightShape(0, bias.getShape());
  add.weightFirst = false;
  if (!initRandomWeights)
    add.setPlainWeight(0, bias);
  add.stepValidateAndInitPlainInfo();
}

void NeuralNetOnnxParser::parseFlattenLayer(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axis"});
  int axis = 1;
  setNodeAttributeByNameWithDefault(axis, node, "axis", 1);
  string in = getInputNameByIndex(node, 0);
  bool data = !isWeight(in);
  if (data)
    addActivationLayerIfNeeded(in);
  vector<int> dims = data ? getLayerOutputShape(in).getDimSizes() : importTensor(in).getShape();
  int order = static_cast<int>(dims.size());
  if (axis < -order || axis > order)
    throw runtime_error(describeNode(node) + " has axis " + to_string(axis) + ", outside the range [" +
                        to_string(-order) + ", " + to_string(order) + "] of its input's " + to_string(order) +
                        " dimensions");
  if (axis < 0)
    axis += order;
  // The sizes before and after the axis; the batch, free, counts as one.
  int64_t outer = 1, inner = 1;
  for (int i = 0; i < order; ++i)
    (i < axis ? outer : inner) *= (i == 0 && data && !modelSpecifiedFixedBatchSize) ? 1 : dims[i];
  if (!data) {
    DoubleTensor copy = importTensor(in);
    copy.reshape({static_cast<int>(outer), static_cast<int>(inner)}, false, false);
    tensors.emplace(node.output(0), std::move(copy));
    return;
  }
  if (order == 4 && axis == 1) {
    shared_ptr<TcNode> flatten = addNode(node.output(0), NODE_FLATTEN, {in});
    flatten->name = node.name();
    finalizeNode(*flatten);
    return;
  }
  if (!modelSpecifiedFixedBatchSize && (axis == 0 || outer != 1))
    throw runtime_error(describeNode(node) + " flattens its input of shape " +
                        shapeWithBatch(dims) + " at axis " + to_string(axis) +
                        ", which moves values between the samples of the batch: with a batch size left free each "
                        "sample stays one row. Flatten at axis 1, or fix the batch size in the model and set "
                        "model_specified_fixed_batch_size");
  if (order == 2 && axis == 1) {
    addEquivalence(node.output(0), in);
    return;
  }
  if (outer > numeric_limits<int>::max() || inner > numeric_limits<int>::max())
    throw runtime_error(describeNode(node) + " flattens into sizes beyond the 32-bit range");
  vector<int> shape = {modelSpecifiedFixedBatchSize ? static_cast<int>(outer) : -1, static_cast<int>(inner)};
  addReshapeLayer(node, in, shape);
}

NodeType NeuralNetOnnxParser::getNodeTypeForElementwise(const string& opName, bool binary)
{
  if (opName == "add")
    return binary ? NODE_ADD_BINARY : NODE_ADD_UNARY;
  if (opName == "sub")
    return binary ? NODE_SUB_BINARY : NODE_SUB_UNARY;
  if (opName == "mul")
    return binary ? NODE_MUL_BINARY : NODE_MUL_UNARY;
  throw runtime_error("Unknown op '" + opName + "'");
}

void NeuralNetOnnxParser::parseMulOperator(const onnx::NodeProto& node)
{
  parseElementWiseBinaryOperator(node, CoefficientsState::multiply, "mul");
}

void NeuralNetOnnxParser::parseAddOperator(const onnx::NodeProto& node)
{
  // A bias a dense layer before it took.
  auto taken = biasesTaken.find(node.output(0));
  if (taken != biasesTaken.end()) {
    addEquivalence(node.output(0), taken->second);
    return;
  }
  parseElementWiseBinaryOperator(node, CoefficientsState::add, "add");
}

void NeuralNetOnnxParser::parseSubOperator(const onnx::NodeProto& node)
{
  parseElementWiseBinaryOperator(node, CoefficientsState::sub, "sub");
}

void NeuralNetOnnxParser::parseElementWiseBinaryOperator(
    const onnx::NodeProto& node, CoefficientsState (*op)(const CoefficientsState&, const CoefficientsState&),
    const string& opName)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  string a = getInputNameByIndex(node, 0);
  string b = getInputNameByIndex(node, 1);
  if (isWeight(a))
    importTensor(a);
  if (isWeight(b))
    importTensor(b);
  if (isWeight(a) && isWeight(b) && (isNonScalarWeight(a) || isNonScalarWeight(b))) {
    double (*fold)(double, double) = opName == "add"   ? [](double x, double y) { return x + y; }
                                     : opName == "sub" ? [](double x, double y) { return x - y; }
                                                       : [](double x, double y) { return x * y; };
    always_assert(foldConstants(node, fold));
    return;
  }
  if (isNonScalarWeight(a)) {
    parseElementWiseBinaryTensorOperator(node, b, a, opName);
    return;
  }
  if (isNonScalarWeight(b)) {
    parseElementWiseBinaryTensorOperator(node, a, b, opName);
    return;
  }
  const CoefficientsState sa = coeffsStates.at(a);
  const CoefficientsState sb = coeffsStates.at(b);
  if (CoefficientsState::areDifferentBranches(sa, sb)) {
    addActivationLayerIfNeeded(a);
    addActivationLayerIfNeeded(b);
    shared_ptr<TcNode> binary = addNode(node.output(0), getNodeTypeForElementwise(opName, true), {a, b});
    binary->name = node.name();
    binary->stepValidateAndInitPlainInfo();
    return;
  }
  coeffsStates.emplace(node.output(0), op(sa, sb));
}

void NeuralNetOnnxParser::parseElementWiseBinaryTensorOperator(const onnx::NodeProto& node,
                                                               const string& mainDataItemName,
                                                               const string& tensorDataItemName, const string& opName)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  always_assert(isNonScalarWeight(tensorDataItemName));
  always_assert(!isWeight(mainDataItemName));
  addActivationLayerIfNeeded(mainDataItemName);
  shared_ptr<TcNode> added =
      addNode(node.output(0), getNodeTypeForElementwise(opName, false), {mainDataItemName});
  auto& unary = dynamic_cast<ElementwiseBroadcastingUnaryNode&>(*added);
  unary.name = node.name();
  const DoubleTensor& weight = tensors.at(tensorDataItemName);
  unary.setPlainWeightShape(0, weight.getShape());
  unary.weightFirst = getInputNameByIndex(node, 0) == tensorDataItemName;
  if (!initRandomWeights)
    unary.setPlainWeight(0, weight);
  unary.stepValidateAndInitPlainInfo();
}

void NeuralNetOnnxParser::parseDivOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  if (foldConstants(node, [](double x, double y) { return x / y; }))
    return;
  string a = getInputNameByIndex(node, 0);
  string b = getInputNameByIndex(node, 1);
  if (!isWeight(b))
    throw runtime_error(describeNode(node) + " divides by " + b +
                        ", computed from the network's input: only a division by a constant is supported");
  if (isWeight(a))
    importScalar(a);
  double v = importScalar(b);
  coeffsStates.emplace(node.output(0), CoefficientsState::divide(coeffsStates.at(a), v));
}

void NeuralNetOnnxParser::parsePowOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  if (foldConstants(node, [](double x, double y) { return std::pow(x, y); }))
    return;
  string a = getInputNameByIndex(node, 0);
  string b = getInputNameByIndex(node, 1);
  bool baseIsWeight = isWeight(a);
  if (baseIsWeight)
    importScalar(a);
  if (!coeffsStates.at(a).isMonomial())
    addActivationLayerIfNeeded(a);
  double e = importScalar(b);
  const CoefficientsState cs1 = coeffsStates.at(a);
  if (baseIsWeight) {
    coeffsStates.emplace(node.output(0), CoefficientsState::getConstant(cs1.getSource(), std::pow(cs1.readConstant(), e)));
    return;
  }
  double t = std::trunc(e);
  if (!MathUtils::isEqual(e, t, 1e-10) || e < 0)
    throw runtime_error("Pow operator should have a positive integer exponent, " + to_string(e) + " found");
  // Bound the exponent: a polynomial of huge degree cannot be evaluated and would allocate its dense
  // coefficients.
  if (t > 1024)
    throw runtime_error("Pow operator exponent " + to_string(e) + " is too large");
  always_assert(cs1.isMonomial());
  coeffsStates.emplace(node.output(0), CoefficientsState::pow(cs1, static_cast<int>(t)));
}

void NeuralNetOnnxParser::parseNegOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  string a = getInputNameByIndex(node, 0);
  if (isWeight(a) && importTensor(a).order() > 0) {
    DoubleTensor negated = importTensor(a);
    negated.multiplyScalar(-1);
    tensors.emplace(node.output(0), std::move(negated));
    return;
  }
  if (isWeight(a))
    importScalar(a);
  coeffsStates.emplace(node.output(0), CoefficientsState::negate(coeffsStates.at(a)));
}

void NeuralNetOnnxParser::parseIdentityOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  addEquivalence(node.output(0), getInputNameByIndex(node, 0));
}

void NeuralNetOnnxParser::parseCastOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"to"});
  int to = 0;
  setNodeAttributeByName(to, node, "to");
  string x = getInputNameByIndex(node, 0);
  if (isWeight(x)) {
    DoubleTensor copy = importShapeTensor(x);
    carryBatchSize(x, node.output(0));
    DoubleTensor& out = tensors.emplace(node.output(0), std::move(copy)).first->second;
    switch (to) {
    case onnx::TensorProto::FLOAT:
    case onnx::TensorProto::DOUBLE:
      break;
    case onnx::TensorProto::BOOL:
      out.castToBool();
      break;
    case onnx::TensorProto::UINT8:
      castToIntegerType(out, 0, 255.0, "UINT8", node.name());
      break;
    case onnx::TensorProto::INT8:
      castToIntegerType(out, -128.0, 127.0, "INT8", node.name());
      break;
    case onnx::TensorProto::UINT16:
      castToIntegerType(out, 0, 65535.0, "UINT16", node.name());
      break;
    case onnx::TensorProto::INT16:
      castToIntegerType(out, -32768.0, 32767.0, "INT16", node.name());
      break;
    case onnx::TensorProto::INT32:
      castToIntegerType(out, -2147483648.0, 2147483647.0, "INT32", node.name());
      break;
    case onnx::TensorProto::UINT32:
      castToIntegerType(out, 0, 4294967295.0, "UINT32", node.name());
      break;
    // The bounds of the 64-bit types are powers of two that doubles hold; their largest values round up to them.
    case onnx::TensorProto::INT64:
      castToIntegerType(out, -0x1p63, std::nextafter(0x1p63, 0.0), "INT64", node.name());
      break;
    case onnx::TensorProto::UINT64:
      castToIntegerType(out, 0, std::nextafter(0x1p64, 0.0), "UINT64", node.name());
      break;
    default:
      throw runtime_error("Cast operator \"to\" attribute encountered data type " + to_string(to) +
                          " that is not supported. Expecting one of the following types: onnx::TensorProto::FLOAT "
                          "(1), TensorProto::DOUBLE (11), TensorProto::BOOL (9), TensorProto::UINT8 (2), "
                          "TensorProto::INT8 (3), TensorProto::UINT16 (4), TensorProto::INT16 (5), "
                          "TensorProto::UINT32 (12), TensorProto::INT32 (6), TensorProto::UINT64 (13), "
                          "TensorProto::INT64 (7)");
    }
    return;
  }
  if (to != onnx::TensorProto::FLOAT && to != onnx::TensorProto::DOUBLE)
    throw runtime_error("Ulvarix only supports Cast operator on a non-weight with \"to\" attribute that specifies "
                        "casting into onnx::TensorProto::FLOAT (1) or onnx::TensorProto::DOUBLE (11), a value of " +
                        to_string(to) + " given");
  addEquivalence(node.output(0), x);
}

void NeuralNetOnnxParser::parseConstantOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 0);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"value"});
  DoubleTensor dt;
  parseTensorContent(getNodeTensorAttributeByName(node, "value"), dt);
  tensors.emplace(node.output(0), std::move(dt));
}

void NeuralNetOnnxParser::parseReciprocalOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  string x = getInputNameByIndex(node, 0);
  if (!isWeight(x))
    throw runtime_error("Reciprocal operator is only supported on weights, cannot apply it on data item " + x);
  DoubleTensor copy = importTensor(x);
  auto [it, inserted] = tensors.emplace(node.output(0), std::move(copy));
  it->second.elementInverse();
}

} // namespace ulvarix

namespace ulvarix {

namespace {

string shapeToList(const vector<int>& values)
{
  string s = "[";
  for (size_t i = 0; i < values.size(); ++i)
    s += (i > 0 ? "," : "") + to_string(values[i]);
  return s + "]";
}

// An integral double as int. Where values beyond the int range stand for "to the end" (the bounds of a
// slice) they are clamped; elsewhere they are refused.
int toIntChecked(double v, const string& element, const string& nodeName, bool clampOpenEnds)
{
  if (v != std::round(v))
    throw runtime_error("Parsing " + element + " for node " + nodeName + " encountered a value of " + to_string(v) +
                        " which is not an integer");
  if (v >= -2147483648.0 && v <= 2147483647.0)
    return static_cast<int>(v);
  if (!clampOpenEnds)
    throw runtime_error("Parsing " + element + " for node " + nodeName + " encountered a value of " +
                        to_string(static_cast<long long>(v)) + ", outside the 32-bit integer range");
  return v > 0 ? 2147483647 : -2147483647 - 1;
}

} // namespace

vector<int> NeuralNetOnnxParser::parseIntsFromInputOrAttributes(const onnx::NodeProto& node,
                                                                const optional<string>& inputName,
                                                                const vector<string>& attributeOptions,
                                                                bool allowMissing, bool clampOpenEnds)
{
  always_assert(!attributeOptions.empty());
  const string& element = attributeOptions[0];
  if (inputName) {
    // A Reshape takes the symbolic batch size at the first entry of its shape, and checks that itself.
    if (holdsBatchSize(*inputName) && node.op_type() != "Reshape")
      refuseBatchSize(*inputName, describeNode(node));
    if (getTensorByName(*inputName) != nullptr)
      importTensor(*inputName);
    auto it = tensors.find(*inputName);
    if (it != tensors.end()) {
      const DoubleTensor& dt = it->second;
      if (dt.order() != 1)
        throw runtime_error("Parsing " + element + " for node " + nodeRef(node) + " encountered a tensor of shape " +
                            shapeToList(dt.getShape()) + " while expecting 1D tensor of integers");
      vector<int> res;
      for (double v : dt.getFlattened(false))
        res.push_back(toIntChecked(v, element, node.name(), clampOpenEnds));
      return res;
    }
    if (doesCoeffsStateExist(*inputName)) {
      always_assert(isConstantCoeffsState(*inputName));
      return {toIntChecked(coeffsStates.at(*inputName).readConstant(), element, node.name(), clampOpenEnds)};
    }
  }
  for (const string& name : attributeOptions)
    if (const onnx::AttributeProto* a = findNodeAttribute(node, name))
      return attributeIntsToVector(node, *a, clampOpenEnds);
  if (allowMissing)
    return {};
  throw runtime_error("Parsing " + element + " for node " + nodeRef(node) +
                      " failed: could not detect the desired element either as a separate input or as an attribute "
                      "of the node");
}

void NeuralNetOnnxParser::parseShapeOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"start", "end"});
  string x = getInputNameByIndex(node, 0);
  vector<int> d;
  // The model input's batch dim may be symbolic: it then has no value to fold.
  bool batchUnknown = false;
  if (isWeight(x)) {
    d = importShapeTensor(x).getShape();
  } else {
    addActivationLayerIfNeeded(x);
    d = getLayerOutputShape(x).getDimSizes();
    if (!modelSpecifiedFixedBatchSize) {
      batchUnknown = modelInputBatchSize <= 0;
      d.at(0) = modelInputBatchSize;
    }
  }
  int order = static_cast<int>(d.size());
  int start = 0, end = order;
  setNodeAttributeByNameWithDefault(start, node, "start", 0);
  setNodeAttributeByNameWithDefault(end, node, "end", order);
  vector<double> values;
  if (order == 0) {
    always_assert(start == 0);
    always_assert(end == 0);
  } else {
    if (start < 0)
      start += order;
    if (end < 0)
      end += order;
    always_assert(start >= 0);
    always_assert(start < order);
    always_assert(end <= order);
    always_assert(start < end);
    for (int i = start; i < end; ++i)
      values.push_back(d[i]);
    // The symbolic batch size has no value: its entry holds 0 and is marked, for a Reshape to keep the batch.
    if (start == 0 && batchUnknown) {
      values[0] = 0;
      vector<bool> marks(values.size(), false);
      marks[0] = true;
      batchSizeEntries[node.output(0)] = marks;
    }
  }
  DoubleTensor out(vector<int>{static_cast<int>(values.size())});
  out.init(values, false);
  tensors.emplace(node.output(0), std::move(out));
}

void NeuralNetOnnxParser::parseExpandOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  string x = getInputNameByIndex(node, 0);
  if (!isWeight(x))
    throw runtime_error("Expand operator is only supported on weights, cannot apply it on data item " + x);
  vector<int> shape = parseIntsFromInputOrAttributes(node, getInputNameByIndex(node, 1), {"shape"}, false);
  if (shape.empty())
    throw runtime_error("Expand operator shape should not be empty");
  if (!isAllPositives(shape))
    throw runtime_error("Expand operator shape must include positive values for all dimension sizes, a shape of " +
                        shapeToList(shape) + " received");
  // The result is allocated from the shape: bound it by the weights a model may sensibly carry.
  const int64_t maxElements = computedElementsLeft();
  int64_t count = static_cast<int64_t>(importTensor(x).size());
  for (int s : shape)
    count = std::min<int64_t>(count * s, maxElements + 1);
  if (count > maxElements)
    throw runtime_error("Expand operator result of node " + nodeRef(node) + " is too large, shape " +
                        shapeToList(shape));
  DoubleTensor copy = importTensor(x);
  DoubleTensor& out = tensors.emplace(node.output(0), std::move(copy)).first->second;
  DoubleTensorOperators::expand(out, shape);
}

void NeuralNetOnnxParser::parseGatherOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axis"});
  int axis = 0;
  setNodeAttributeByNameWithDefault(axis, node, "axis", 0);
  string x = getInputNameByIndex(node, 0);
  string indices = getInputNameByIndex(node, 1);
  if (!isWeight(x) || !isWeight(indices))
    throw runtime_error("Gather operator is only supported on data and indices which are weights, cannot apply it "
                        "on data and indices associated with data items " +
                        x + " and " + indices);
  DoubleTensor copy = importShapeTensor(x);
  const DoubleTensor& idx = importTensor(indices);
  if (holdsBatchSize(x)) {
    // The dims of a shape picked by index: the batch size goes where its entry is picked.
    if (copy.order() != 1 || (axis != 0 && axis != -1))
      refuseBatchSize(x, describeNode(node));
    const vector<bool>& marks = batchSizeEntries.at(x);
    vector<bool> picked;
    for (double v : idx.getFlattened(false)) {
      int64_t i = static_cast<int64_t>(v) < 0 ? static_cast<int64_t>(v) + copy.size() : static_cast<int64_t>(v);
      picked.push_back(i >= 0 && i < copy.size() && v == std::trunc(v) && marks[i]);
    }
    if (std::find(picked.begin(), picked.end(), true) != picked.end())
      batchSizeEntries[node.output(0)] = picked;
  }
  // The result holds one slice per index: bound it before gathering.
  if (copy.order() > 0 && axis >= -copy.order() && axis < copy.order()) {
    int dim = axis < 0 ? axis + copy.order() : axis;
    int64_t sliceSize = copy.getDimSize(dim) == 0 ? 0 : static_cast<int64_t>(copy.size()) / copy.getDimSize(dim);
    if (static_cast<double>(sliceSize) * static_cast<double>(idx.size()) > double(computedElementsLeft()))
      throw runtime_error("Gather operator result of node " + nodeRef(node) + " is too large");
  }
  DoubleTensor& out = tensors.emplace(node.output(0), std::move(copy)).first->second;
  DoubleTensorOperators::gather(out, idx, axis);
}

} // namespace ulvarix
