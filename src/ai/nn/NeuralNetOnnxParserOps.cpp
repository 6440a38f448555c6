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
    // Truncation comes before the range check, so for UINT8 a value of 255.9 becomes 255 and -0.5
    // becomes zero, while 256 and -1 are refused.
    double x = std::trunc(d[i]);
    // The condition is a negated conjunction so that NaN, for which both comparisons are false,
    // ends in the error.
    if (!(x >= lowest && x <= highest))
      throw runtime_error(nodeName + " cannot cast the value " + to_string(d[i]) + " to " + typeName);
    d[i] = x;
  }
}

string shapeToList(const vector<int>& values) { return vectorToString(values, false, true); }

// The values a tensor of that shape holds, as a double: products of sizes from a file may pass 64 bits.
double valuesOf(const vector<int>& shape)
{
  // An empty shape leaves the product at 1, the one value of a scalar.
  double res = 1;
  for (int d : shape)
    res *= d;
  return res;
}

// The shape numpy's broadcasting gives two constants; refused where they do not broadcast.
vector<int> broadcastShape(const vector<int>& a, const vector<int>& b, const string& where)
{
  vector<int> sa = a, sb = b;
  size_t order = std::max(sa.size(), sb.size());
  // Shapes are aligned at their last dimension by putting 1s in front: [3] against [2,3] is
  // compared as [1,3] against [2,3] and gives [2,3].
  sa.insert(sa.begin(), order - sa.size(), 1);
  sb.insert(sb.begin(), order - sb.size(), 1);
  vector<int> shape(order);
  for (size_t i = 0; i < order; ++i) {
    if (sa[i] != sb[i] && sa[i] != 1 && sb[i] != 1)
      throw runtime_error(where + ": constants of shapes " + vectorToString(a, false, true) + " and " +
                          vectorToString(b, false, true) + " do not broadcast");
    // A size of 1 yields to the other operand's size; otherwise the check above has made sure that
    // the two are equal or that the other one is 1.
    shape[i] = sa[i] == 1 ? sb[i] : sa[i];
  }
  return shape;
}

// Element-wise op of two constants into a result of their broadcast shape, read and written in the tensors' own
// storage order (the first dim fastest), with no copy of either.
DoubleTensor foldBroadcasting(const DoubleTensor& a, const DoubleTensor& b, const vector<int>& shape,
                              double (*op)(double, double), const string& where)
{
  // The shape must be the one broadcastShape gave for these two operands: with a lower order the
  // subtractions below would wrap around, and with other sizes the offsets would leave the
  // operands' storage.
  const size_t order = shape.size();
  vector<int> sa = a.getShape(), sb = b.getShape();
  sa.insert(sa.begin(), order - sa.size(), 1);
  sb.insert(sb.begin(), order - sb.size(), 1);
  // An operand's step along each dim, 0 where it is broadcast.
  vector<size_t> stepA(order), stepB(order);
  size_t na = 1, nb = 1;
  for (size_t i = 0; i < order; ++i) {
    // For operands [2,3] and [3], the second is padded to [1,3]; the steps become {1,2} and {0,1},
    // so moving along the first dimension leaves the second operand's offset where it is.
    stepA[i] = sa[i] == 1 ? 0 : na;
    stepB[i] = sb[i] == 1 ? 0 : nb;
    na *= sa[i];
    nb *= sb[i];
  }
  DoubleTensor out(shape);
  const double* pa = a.data();
  const double* pb = b.data();
  double* res = out.data();
  vector<int> index(order, 0);
  size_t ia = 0, ib = 0;
  for (size_t n = 0, count = out.size(); n < count; ++n) {
    res[n] = op(pa[ia], pb[ib]);
    // Each result is tested, so an infinity or NaN already present in an operand is refused here
    // too if it reaches the result, even when the operation merely passes the value through, as
    // for Expand.
    if (!std::isfinite(res[n]))
      throw runtime_error(where + ": its constants give a value that is not finite (a division by 0, or an "
                          "overflow), which no layer can hold");
    // Counts through the result like an odometer. With shape [2,3] and steps {1,2}, after offset 1
    // the first dimension steps to 2, wraps and goes back to 0, then the second adds 2: the next
    // element read is at offset 2.
    for (size_t i = 0; i < order; ++i) {
      ia += stepA[i];
      ib += stepB[i];
      if (++index[i] < shape[i])
        break;
      // Undoes the whole run along this dimension, its last step included, before the next
      // dimension advances. Without it the offsets would drift past the end of the operand.
      ia -= stepA[i] * shape[i];
      ib -= stepB[i] * shape[i];
      index[i] = 0;
    }
  }
  return out;
}

} // namespace

// Formats a data shape for messages. A first size of 0 stands for a batch size left free, so
// {0,10} prints as [batch,10]; a 0 at a later position is printed as it is.
string NeuralNetOnnxParser::dataShapeText(const vector<int>& dims)
{
  string s = "[";
  for (size_t i = 0; i < dims.size(); ++i)
    s += (i > 0 ? "," : "") + (i == 0 && dims[0] == 0 ? string("batch") : to_string(dims[i]));
  return s + "]";
}

// Title of a node for messages; an unnamed one is described through nodeRef by its type and first
// output, so that it can still be found in the model.
string NeuralNetOnnxParser::nodeTitle(const onnx::NodeProto& node)
{
  return node.name().empty() ? "Node " + nodeRef(node) : "Node " + node.name();
}

string NeuralNetOnnxParser::nodeRef(const onnx::NodeProto& node)
{
  const string type = node.op_type().empty() ? "A" : node.op_type();
  if (!node.name().empty())
    return type + " node " + node.name();
  return type + " node (unnamed, output " + (node.output_size() > 0 ? node.output(0) : string("none")) + ")";
}

// Fetches an input that a layer needs as a constant and throws if it is not available as one. The
// role, such as "weights" or "bias", is used for the message alone.
const DoubleTensor& NeuralNetOnnxParser::importConstant(const onnx::NodeProto& node, int index,
                                                        const string& role)
{
  const string name = getInputNameByIndex(node, index);
  // A constant is an initializer, a Constant node's value or what the import folded from such alone.
  if (!isWeight(name) || (!doesTensorExist(name) && getTensorByName(name) == nullptr))
    throw runtime_error(nodeRef(node) + ": input " + to_string(index) + " (" + name + ", the layer's " + role +
                        ") is computed from the network's input, while a layer's " + role +
                        " must be constant: an initializer, a Constant node, or operators on those alone");
  return importTensor(name);
}

// Tries to evaluate a two-operand node at import time. True means that the result is stored under
// the node's output and the caller must stop; false means that nothing was stored, because an
// operand is computed from the network's input or both are scalars, and the caller goes on with
// its other cases.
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
  // The result's size is known from the shapes alone, so it is charged before the memory is
  // allocated: two small constants of shapes [1000,1] and [1,1000] already give a million values.
  const vector<int> shape = broadcastShape(ta.getShape(), tb.getShape(), nodeRef(node));
  reserveComputedConstant(valuesOf(shape));
  tensors.emplace(node.output(0), foldBroadcasting(ta, tb, shape, op, nodeRef(node)));
  return true;
}

// Tells how a Gemm bias can be applied: true if it fits into the dense layer, false if it needs an
// addition of its own, an exception otherwise. With 10 units, [10], [1,10], [1] and [] give true,
// [4,10] and [4,1] give false, and [3] or [1,1,10] throws.
bool NeuralNetOnnxParser::validateGemmBiasShape(const onnx::NodeProto& node, const vector<int>& shape, int units)
{
  // One row shared by every row of the batch is the layer's bias.
  bool oneRow = shape.size() <= 2;
  // Looks at the sizes before the last one; all of them must be 1 for the bias to be a single row.
  for (size_t i = 0; oneRow && i + 1 < shape.size(); ++i)
    oneRow = shape[i] == 1;
  // The last size must match the units or be 1, in which case the value is spread over the units.
  // An empty shape is tested first because back() needs an element.
  bool fitsUnits = shape.empty() || shape.back() == units || shape.back() == 1;
  if (oneRow && fitsUnits)
    return true;
  // A bias per row is added element-wise, as to MatMul's product: only a batch the model fixes takes it.
  if (shape.size() == 2 && fitsUnits)
    return false;
  throw runtime_error(nodeRef(node) + ": its bias of shape " + vectorToString(shape, false, true) +
                      " does not broadcast to rows of " + to_string(units) + " values; a bias of shape [" +
                      to_string(units) + "], [1, " + to_string(units) + "], [rows, " + to_string(units) +
                      "], [rows, 1] or of one value is supported");
}

// Imports Gemm, alpha * A * B + beta * C, as a dense layer. The two factors are multiplied into
// the weights and the bias here, so the layer itself knows nothing of them. A bias with several
// rows cannot live in the layer and becomes a second, element-wise node after it.
void NeuralNetOnnxParser::parseGemmOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2, 3);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"alpha", "beta", "transA", "transB"});
  // The input's rows are the samples of the batch, so a transposed input is refused.
  validateNodeAttributeIfExists(node, "transA", 0);
  string a = getInputNameByIndex(node, 0);
  // Operators on the input may so far have been collected as a polynomial in coeffsStates; the
  // dense layer needs them as an actual layer to read from.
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
  // Both factors are multiplied into stored constants below, where an infinity or NaN would spread
  // over the whole tensor.
  if (!isfinite(alpha) || !isfinite(beta))
    throw runtime_error(nodeRef(node) + " has a non-finite alpha or beta");
  // Weights come as [inputs, units], or as [units, inputs] with transB. A [10,784] tensor with
  // transB set therefore gives 10 units that take rows of 784 values.
  int units = transposed ? shape[0] : shape[1];
  const vector<int> rows = getLayerOutputShape(a).getDimSizes();
  const int takes = transposed ? shape[1] : shape[0];
  // Compared just for two-dimensional inputs, whose second size is the row length; other orders
  // are not judged at this point.
  if (rows.size() == 2 && rows[1] != takes)
    throw runtime_error("its weights " + getInputNameByIndex(node, 1) + " of shape " + shapeToList(shape) +
                        (transposed ? " (transposed)" : "") + " take rows of " + to_string(takes) +
                        " values, while its input " + a + " of shape " + dataShapeText(rows) + " has rows of " +
                        to_string(rows[1]));
  // An empty name leaves an optional input out.
  bool hasBias = getNumInputs(node) > 2 && !node.input(2).empty();
  DoubleTensor bias;
  if (hasBias) {
    // This is a copy, so scaling it by beta leaves the imported constant as it was for other nodes
    // that use it.
    bias = importConstant(node, 2, "bias");
    if (beta != 1)
      bias.multiplyScalar(beta);
  }
  // The validation also throws on shapes that fit neither way, so this must run before a node is
  // added. Without a bias it is skipped.
  bool rowBias = hasBias && !validateGemmBiasShape(node, bias.getShape(), units);
  // A bias per row follows the product as its own element-wise addition.
  const string product = rowBias ? node.output(0) + "/product" : node.output(0);
  auto& fc = dynamic_cast<FcNode&>(*addNode(product, FULLY_CONNECTED_NODE, {a}));
  fc.name = node.name();
  fc.units = units;
  fc.hasBias = hasBias && !rowBias;
  // With random weights requested, the values of the constants are not copied into the layer;
  // their shapes were still needed above for the units and the checks.
  if (!initRandomWeights) {
    DoubleTensor weights = weightsIn;
    // Alpha scales the weights and not the bias, as it applies to the product alone.
    if (alpha != 1)
      weights.multiplyScalar(alpha);
    // Brings [units, inputs] into the [inputs, units] order in which untransposed weights arrive.
    if (transposed)
      weights.transpose(0, 1);
    fc.setPlainWeight(0, weights);
    if (fc.hasBias) {
      // The same bias for every row: [units], [1, units] or one value broadcast over the units.
      vector<double> vals = bias.getFlattened(false);
      if (vals.size() == 1)
        vals.assign(fc.units, vals[0]);
      // Whichever accepted form the bias had, the layer receives it as one dimension of length
      // units.
      bias.init({fc.units}, vals, false);
      fc.setPlainWeight(1, bias);
    }
  }
  finalizeNode(fc);
  if (!rowBias)
    return;
  // Reads the output shape of the product, so the dense layer has to be in place by now. The
  // validation above looked at the units alone; here the row count is compared too: a [4,10] bias
  // passes for a fixed batch of 4 and is refused for a fixed batch of 8 or a free one.
  validateConstantOperand(node, product, getInputNameByIndex(node, 2), bias.getShape(), "bias",
                          "the product of its input and weights");
  auto& add = dynamic_cast<ElementwiseBroadcastingUnaryNode&>(
      *addNode(node.output(0), getNodeTypeForElementwise("add", false), {product}));
  // An unnamed node stays unnamed, instead of producing an addition called just "/bias".
  add.name = node.name().empty() ? "" : node.name() + "/bias";
  // The shape is set in both cases, since the node needs it for its validation even when the
  // values are left to random initialization.
  add.setPlainWeightShape(0, bias.getShape());
  add.weightFirst = false;
  if (!initRandomWeights)
    add.setPlainWeight(0, bias);
  add.stepValidateAndInitPlainInfo();
}

// Flatten turns its input into two dimensions, the sizes before the axis multiplied and the sizes
// from the axis on multiplied. Constants are reshaped at once; data becomes a flatten node, a
// reshape, or a mere alias if nothing changes.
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
  // An axis equal to the order is valid here, unlike for Gather: all sizes then fall before the
  // axis and the second size is 1.
  if (axis < -order || axis > order)
    throw runtime_error(nodeRef(node) + " has axis " + to_string(axis) + ", outside the range [" +
                        to_string(-order) + ", " + to_string(order) + "] of its input's " + to_string(order) +
                        " dimensions");
  if (axis < 0)
    axis += order;
  // The sizes before and after the axis; the batch, free, counts as one.
  int64_t outer = 1, inner = 1;
  // For data [batch,3,4,5] with a free batch, axis 1 gives 1 and 60, axis 2 gives 3 and 20. With
  // the batch fixed at 8, axis 2 gives 24 and 20.
  for (int i = 0; i < order; ++i)
    (i < axis ? outer : inner) *= (i == 0 && data && !modelSpecifiedFixedBatchSize) ? 1 : dims[i];
  if (!data) {
    // The reshape works on a copy because the source constant may have other readers. A constant
    // has no batch, so the restrictions below do not concern it.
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
  // With a free batch each sample must remain one row. Axis 2 on [batch,3,4] would make three rows
  // of each sample and is refused, while on [batch,1,10] the product before the axis is 1 and the
  // flatten goes through.
  if (!modelSpecifiedFixedBatchSize && (axis == 0 || outer != 1))
    throw runtime_error(nodeRef(node) + " flattens its input of shape " +
                        dataShapeText(dims) + " at axis " + to_string(axis) +
                        ", which moves values between the samples of the batch: with a batch size left free each "
                        "sample stays one row. Flatten at axis 1, or fix the batch size in the model and set "
                        "model_specified_fixed_batch_size");
  // A two-dimensional input flattened at axis 1 keeps its shape, so the output becomes another
  // name for the input and no layer is spent on it.
  if (order == 2 && axis == 1) {
    addEquivalence(node.output(0), in);
    return;
  }
  // The products are kept in 64 bits up to here; the reshape takes 32-bit sizes, so larger ones
  // must be stopped before the casts.
  if (outer > numeric_limits<int>::max() || inner > numeric_limits<int>::max())
    throw runtime_error(nodeRef(node) + " flattens into sizes beyond the 32-bit range");
  // A -1 leaves the first size open for a batch size that is not fixed.
  vector<int> shape = {modelSpecifiedFixedBatchSize ? static_cast<int>(outer) : -1, static_cast<int>(inner)};
  addReshapeLayer(node, in, shape);
}

// Picks the node type by operator and by operand kinds: binary stands for two data operands, unary
// for one data operand combined with a constant tensor stored in the node.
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
  // The bias is already part of the layer recorded here, so this output is just another name for
  // that layer's result; parsing the addition again would count the bias twice.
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

// Common path of Add, Sub and Mul, chosen by the operands. Two constants with a non-scalar among
// them are folded, data with a constant tensor becomes a node that holds the tensor, data from two
// different branches becomes a two-input node, and what remains is combined as polynomials without
// adding a node.
void NeuralNetOnnxParser::parseElementWiseBinaryOperator(
    const onnx::NodeProto& node, CoefficientsState (*op)(const CoefficientsState&, const CoefficientsState&),
    const string& opName)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  string a = getInputNameByIndex(node, 0);
  string b = getInputNameByIndex(node, 1);
  // Constants are loaded first because the choices below depend on whether they hold a single
  // value or a tensor, and the tensor path reads them from the stored tensors.
  if (isWeight(a))
    importTensor(a);
  if (isWeight(b))
    importTensor(b);
  if (isWeight(a) && isWeight(b) && (isNonScalarWeight(a) || isNonScalarWeight(b))) {
    // The callers pass "add", "sub" or "mul", so the last alternative stands for the
    // multiplication. A new operator routed through here needs its own case, or its constants
    // would be multiplied.
    double (*fold)(double, double) = opName == "add"   ? [](double x, double y) { return x + y; }
                                     : opName == "sub" ? [](double x, double y) { return x - y; }
                                                       : [](double x, double y) { return x * y; };
    // The call does the folding and must not be dropped with the assertion. foldConstants returns
    // false for a computed operand or for two scalars, neither of which belongs in this branch.
    always_assert(foldConstants(node, fold));
    return;
  }
  if (isNonScalarWeight(a)) {
    // The data operand is passed first whatever its place in the node; the callee looks up the
    // original order again, which matters for a subtraction.
    parseElementWiseBinaryTensorOperator(node, b, a, opName);
    return;
  }
  if (isNonScalarWeight(b)) {
    parseElementWiseBinaryTensorOperator(node, a, b, opName);
    return;
  }
  const CoefficientsState sa = coeffsStates.at(a);
  const CoefficientsState sb = coeffsStates.at(b);
  // Two polynomials can be merged when they are in the same variable: x + 1 times x - 2 becomes
  // x^2 - x - 2. Polynomials of different layers' outputs cannot, so both are turned into layers
  // and joined by a two-input node.
  if (CoefficientsState::areDifferentBranches(sa, sb)) {
    addActivationLayerIfNeeded(a);
    addActivationLayerIfNeeded(b);
    shared_ptr<TcNode> binary = addNode(node.output(0), getNodeTypeForElementwise(opName, true), {a, b});
    binary->name = node.name();
    binary->stepValidateAndInitPlainInfo();
    return;
  }
  // The result is a polynomial recorded under the output's name. It becomes a layer when a later
  // handler asks for one through addActivationLayerIfNeeded, so a chain of such operators can
  // share one activation.
  coeffsStates.emplace(node.output(0), op(sa, sb));
}

// Checks that a constant broadcasts to a data shape without touching a free batch dimension, and
// throws with both shapes otherwise. An empty dataRole makes the message name the data item
// itself; Gemm passes a description because its product has a name that the model does not
// contain.
void NeuralNetOnnxParser::validateConstantOperand(const onnx::NodeProto& node, const string& data,
                                                  const string& constant, const vector<int>& shape,
                                                  const string& role, const string& dataRole) const
{
  const NnDataShape in = getLayerOutputShape(data);
  const vector<int> dims = in.getDimSizes();
  const bool freeBatch = !in.getModelSpecifiedFixedBatchSize();
  const string what = nodeRef(node) + ": its " + role + " " + constant + " of shape " + shapeToList(shape);
  const string input = " " + (dataRole.empty() ? "its input " + data : dataRole) + " of shape " + dataShapeText(dims);
  // Dimensions are aligned at the end, so extra leading ones would put the constant's sizes in
  // front of the batch.
  if (freeBatch && shape.size() > dims.size())
    throw runtime_error(what + " has more dimensions than" + input + ", whose first is the batch");
  // With data [batch,10], the shapes [10] and [1,10] pass, while [4,10] would tie the model to
  // four samples.
  if (freeBatch && shape.size() == dims.size() && shape[0] != 1)
    throw runtime_error(what + " holds " + to_string(shape[0]) + " rows against" + input +
                        ", one for each sample of a batch whose size is left free. Give it one row (shape " +
                        shapeToList(vector<int>(shape.begin() + 1, shape.end())) +
                        "), or fix the batch size in the model and set model_specified_fixed_batch_size");
  // numpy's broadcasting, from the last dimension back; a free batch meets the constant's 1.
  for (size_t k = 1; k <= std::min(shape.size(), dims.size()); ++k) {
    const int w = shape[shape.size() - k];
    const int d = freeBatch && k == dims.size() ? 1 : dims[dims.size() - k];
    if (w != d && w != 1 && d != 1)
      throw runtime_error(what + " does not broadcast to" + input + ": its dimension " +
                          to_string(shape.size() - k) + " holds " + to_string(w) + " where the input's holds " +
                          to_string(d));
  }
}

// Adds a node that combines a data item with a constant tensor. The tensor must have been imported
// already, since it is read from the stored tensors, and the two names come in the order data,
// constant, not in the node's order.
void NeuralNetOnnxParser::parseElementWiseBinaryTensorOperator(const onnx::NodeProto& node,
                                                               const string& mainDataItemName,
                                                               const string& tensorDataItemName, const string& opName)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  always_assert(isNonScalarWeight(tensorDataItemName));
  always_assert(!isWeight(mainDataItemName));
  addActivationLayerIfNeeded(mainDataItemName);
  // Checked before the node is added, so a shape that does not broadcast is reported in terms of
  // the model's node.
  validateConstantOperand(node, mainDataItemName, tensorDataItemName, tensors.at(tensorDataItemName).getShape(),
                          "constant");
  shared_ptr<TcNode> added =
      addNode(node.output(0), getNodeTypeForElementwise(opName, false), {mainDataItemName});
  auto& unary = dynamic_cast<ElementwiseBroadcastingUnaryNode&>(*added);
  unary.name = node.name();
  const DoubleTensor& weight = tensors.at(tensorDataItemName);
  unary.setPlainWeightShape(0, weight.getShape());
  // Keeps the operand order that the arguments have lost: for Sub, true means constant - data and
  // false means data - constant.
  unary.weightFirst = getInputNameByIndex(node, 0) == tensorDataItemName;
  if (!initRandomWeights)
    unary.setPlainWeight(0, weight);
  unary.stepValidateAndInitPlainInfo();
}

// Division is imported in two forms: constants folded element by element, or a polynomial divided
// by one scalar. A divisor computed from the network's input is refused, as the quotient would not
// be a polynomial.
void NeuralNetOnnxParser::parseDivOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  // Passing this point means that an operand is computed or that both are scalars. A zero in a
  // folded divisor is caught by the finiteness check on the results.
  if (foldConstants(node, [](double x, double y) { return x / y; }))
    return;
  string a = getInputNameByIndex(node, 0);
  string b = getInputNameByIndex(node, 1);
  if (!isWeight(b))
    throw runtime_error(nodeRef(node) + " divides by " + b +
                        ", computed from the network's input: only a division by a constant is supported");
  // The test is on the order and not on the number of values, so a divisor of shape [1] is refused
  // as well.
  if (!isWeight(a) && importTensor(b).order() > 0)
    throw runtime_error(nodeRef(node) + " divides " + a + " by " + b + ", a constant of shape " +
                        vectorToString(tensors.at(b).getShape(), false, true) +
                        ": a division is by a single value of shape [] only. Multiply by the reciprocal instead: a "
                        "Mul by a constant holding 1 / " + b + ", or by Reciprocal(" + b + "), imports");
  // Gives a constant dividend an entry in coeffsStates, which the last line reads for constants
  // and data alike.
  if (isWeight(a))
    importScalar(a);
  double v = importScalar(b);
  // The polynomial's division takes a divisor within 1e-10 of 0 as 0.
  if (v == 0)
    throw runtime_error(nodeRef(node) + " divides by " + b + ", a constant holding 0");
  if (std::abs(v) <= 1e-10)
    throw runtime_error(nodeRef(node) + " divides by " + b + ", a constant holding " + shortNumber(v) +
                        ", within 1e-10 of 0, which a division cannot take: multiply by its reciprocal instead (a Mul "
                        "by a constant holding 1 / " + b + ")");
  // Dividing 2x + 4 by 2 records x + 2; a constant 6 divided by 4 records 1.5.
  coeffsStates.emplace(node.output(0), CoefficientsState::divide(coeffsStates.at(a), v));
}

// Powers of constants are evaluated directly with whatever exponent they have; powers of data
// become polynomials and so need a whole, non-negative exponent of limited size.
void NeuralNetOnnxParser::parsePowOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  if (foldConstants(node, [](double x, double y) { return std::pow(x, y); }))
    return;
  string a = getInputNameByIndex(node, 0);
  string b = getInputNameByIndex(node, 1);
  if (!isWeight(b))
    throw runtime_error(nodeRef(node) + " raises to " + b + ", computed from the network's input: only a constant "
                        "exponent is supported");
  bool baseIsWeight = isWeight(a);
  if (baseIsWeight)
    importScalar(a);
  // Expanding the power of a sum is avoided: for (x + 1)^3 the sum first becomes a layer of its
  // own, and the cube is then taken of that layer's output.
  if (!coeffsStates.at(a).isMonomial())
    addActivationLayerIfNeeded(a);
  double e = importScalar(b);
  // Must be read after the step above, which may have replaced the state of the base by that of a
  // new layer.
  const CoefficientsState cs1 = coeffsStates.at(a);
  // No exponent check is needed in this case, since the result is just a number: 4 to the power
  // 0.5 is stored as 2.
  if (baseIsWeight) {
    coeffsStates.emplace(node.output(0), CoefficientsState::getConstant(cs1.getSource(), std::pow(cs1.readConstant(), e)));
    return;
  }
  double t = std::trunc(e);
  // An exponent of 0 passes, while 2.5 and -1 are refused because they do not give a polynomial.
  if (!MathUtils::isEqual(e, t, 1e-10) || e < 0)
    throw runtime_error("Pow operator should have a positive integer exponent, " + to_string(e) + " found");
  // Bound the exponent: a polynomial of huge degree cannot be evaluated and would allocate its dense
  // coefficients.
  if (t > 1024)
    throw runtime_error("Pow operator exponent " + to_string(e) + " is too large");
  always_assert(cs1.isMonomial());
  // Since the base has a single term, so does the result: 2x to the power 3 becomes 8x^3.
  coeffsStates.emplace(node.output(0), CoefficientsState::pow(cs1, static_cast<int>(t)));
}

void NeuralNetOnnxParser::parseNegOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  string a = getInputNameByIndex(node, 0);
  // A constant tensor is negated in a copy stored under the output's name. Scalars and data go
  // through their coefficients instead, where 2x - 1 becomes -2x + 1.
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

// Adds no node: the output is registered as another name for the input.
void NeuralNetOnnxParser::parseIdentityOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  addEquivalence(node.output(0), getInputNameByIndex(node, 0));
}

// Casts of constants are carried out on the values, which stay stored as doubles whatever the
// target type. On data a cast to a floating-point type changes nothing and becomes an alias.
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
    // A shape often passes through a Cast on its way to a Reshape. An unknown batch size is stored
    // there as 0 with a separate mark, so the mark has to follow the copy or the 0 would look like
    // a real size.
    carryBatchSize(x, node.output(0));
    // The copy is stored first and then converted in place through this reference, leaving the
    // source constant unchanged.
    DoubleTensor& out = tensors.emplace(node.output(0), std::move(copy)).first->second;
    switch (to) {
    // The values are left as they are, so a cast to FLOAT does not round them to single precision.
    case onnx::TensorProto::FLOAT:
    case onnx::TensorProto::DOUBLE:
      break;
    case onnx::TensorProto::BOOL:
      out.castToBool();
      break;
    case onnx::TensorProto::UINT8:
      castToIntegerType(out, 0, 255.0, "UINT8", nodeRef(node));
      break;
    case onnx::TensorProto::INT8:
      castToIntegerType(out, -128.0, 127.0, "INT8", nodeRef(node));
      break;
    case onnx::TensorProto::UINT16:
      castToIntegerType(out, 0, 65535.0, "UINT16", nodeRef(node));
      break;
    case onnx::TensorProto::INT16:
      castToIntegerType(out, -32768.0, 32767.0, "INT16", nodeRef(node));
      break;
    case onnx::TensorProto::INT32:
      castToIntegerType(out, -2147483648.0, 2147483647.0, "INT32", nodeRef(node));
      break;
    case onnx::TensorProto::UINT32:
      castToIntegerType(out, 0, 4294967295.0, "UINT32", nodeRef(node));
      break;
    // The bounds of the 64-bit types are powers of two that doubles hold; their largest values round up to them.
    case onnx::TensorProto::INT64:
      // The largest INT64, 2^63 - 1, is not a double and would round up to 2^63, which the type
      // cannot hold. The upper bound is therefore the double just below, 2^63 - 1024.
      castToIntegerType(out, -0x1p63, std::nextafter(0x1p63, 0.0), "INT64", nodeRef(node));
      break;
    case onnx::TensorProto::UINT64:
      // Here too the bound is the last double below the power of two, 2^64 - 2048.
      castToIntegerType(out, 0, std::nextafter(0x1p64, 0.0), "UINT64", nodeRef(node));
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
  // An integer or boolean cast would have to truncate or compare values known at inference time,
  // which an alias cannot express.
  if (to != onnx::TensorProto::FLOAT && to != onnx::TensorProto::DOUBLE)
    throw runtime_error("Ulvarix only supports Cast operator on a non-weight with \"to\" attribute that specifies "
                        "casting into onnx::TensorProto::FLOAT (1) or onnx::TensorProto::DOUBLE (11), a value of " +
                        to_string(to) + " given");
  addEquivalence(node.output(0), x);
}

// Stores the tensor of the "value" attribute under the output's name, where later handlers find it
// like the result of a fold.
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
  // Inverts the stored copy in place, so other users of the source constant still see the original
  // values. This is the route that the error of parseDivOperator suggests for divisors that are
  // tensors.
  auto [it, inserted] = tensors.emplace(node.output(0), std::move(copy));
  it->second.elementInverse();
}

} // namespace ulvarix

namespace ulvarix {

namespace {

// An integral double as int. Where values beyond the int range stand for "to the end" (the bounds of a
// slice) they are clamped; elsewhere they are refused.
int toIntChecked(double v, const string& element, const string& nodeName, bool clampOpenEnds)
{
  // NaN differs from itself and is therefore refused by this comparison as well.
  if (v != std::round(v))
    throw runtime_error("Parsing " + element + " for node " + nodeName + " encountered a value of " + to_string(v) +
                        " which is not an integer");
  if (v >= -2147483648.0 && v <= 2147483647.0)
    return static_cast<int>(v);
  if (!clampOpenEnds)
    throw runtime_error("Parsing " + element + " for node " + nodeName + " encountered a value of " +
                        to_string(static_cast<long long>(v)) + ", outside the 32-bit integer range");
  // ONNX models commonly write an open slice end as 9223372036854775807, which becomes 2147483647
  // here. The minimum is spelled as a difference because 2147483648 does not fit an int literal.
  return v > 0 ? 2147483647 : -2147483647 - 1;
}

} // namespace

// Reads a list of integers that, depending on the operator's version, is an input or an attribute.
// A usable input takes precedence; otherwise the attribute names are tried in the given order and
// the first one present wins.
vector<int> NeuralNetOnnxParser::parseIntsFromInputOrAttributes(const onnx::NodeProto& node,
                                                                const optional<string>& inputName,
                                                                const vector<string>& attributeOptions,
                                                                bool allowMissing, bool clampOpenEnds)
{
  always_assert(!attributeOptions.empty());
  // The first attribute name also serves as the name of the element in error messages, hence the
  // assertion that there is one.
  const string& element = attributeOptions[0];
  if (inputName) {
    // A Reshape takes the symbolic batch size at the first entry of its shape, and checks that itself.
    if (holdsBatchSize(*inputName) && node.op_type() != "Reshape")
      refuseBatchSize(*inputName);
    // Loads an initializer into the stored tensors; folded constants are there already, so the
    // lookup below covers both.
    if (getTensorByName(*inputName) != nullptr)
      importTensor(*inputName);
    auto it = tensors.find(*inputName);
    if (it != tensors.end()) {
      const DoubleTensor& dt = it->second;
      if (dt.order() != 1)
        throw runtime_error("Parsing " + element + " for node " + node.name() + " encountered a tensor of shape " +
                            shapeToList(dt.getShape()) + " while expecting 1D tensor of integers");
      vector<int> res;
      for (double v : dt.getFlattened(false))
        res.push_back(toIntChecked(v, element, node.name(), clampOpenEnds));
      return res;
    }
    // A scalar constant may exist just as a coefficient state. It is taken as a list of one entry,
    // so 3 becomes {3}.
    if (doesCoeffsStateExist(*inputName)) {
      if (!isConstantCoeffsState(*inputName))
        throw runtime_error("its " + element + " " + *inputName + " is computed from the network's input, while it "
                            "must be constant: an initializer, a Constant node, or operators on those alone");
      return {toIntChecked(coeffsStates.at(*inputName).readConstant(), element, node.name(), clampOpenEnds)};
    }
  }
  for (const string& name : attributeOptions)
    if (const onnx::AttributeProto* a = findNodeAttribute(node, name))
      return attributeIntsToVector(node, *a, clampOpenEnds);
  // The caller cannot tell a missing element from an empty list.
  if (allowMissing)
    return {};
  throw runtime_error("Parsing " + element + " for node " + node.name() +
                      " failed: could not detect the desired element either as a separate input or as an attribute "
                      "of the node");
}

// Evaluates Shape at import time into a one-dimensional constant. A batch size that is not known
// is written as 0 and marked in batchSizeEntries, which Cast and Gather pass on.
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
      // The size given for the model's input replaces the first dimension; if it is not positive,
      // the entry is overwritten by 0 and marked further down.
      d.at(0) = modelInputBatchSize;
    }
  }
  int order = static_cast<int>(d.size());
  int start = 0, end = order;
  setNodeAttributeByNameWithDefault(start, node, "start", 0);
  setNodeAttributeByNameWithDefault(end, node, "end", order);
  vector<double> values;
  // Counted from the back when negative, then clamped to the dims, as ONNX does.
  start = std::clamp(start < 0 ? start + order : start, 0, order);
  end = std::clamp(end < 0 ? end + order : end, 0, order);
  // A scalar constant is exempt: it has no dimensions, and its shape is the empty list.
  if (order > 0 && start >= end)
    throw runtime_error("its start and end select no dimension of " + x + ", of " + to_string(order) +
                        " dimensions; empty tensors are not supported");
  if (order > 0) {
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

// Repeats a constant to a larger shape at import time, using the broadcasting of the element-wise
// folds.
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
  // The result's size is known from the shapes: bounded before it is computed.
  const DoubleTensor& source = importTensor(x);
  // Broadcasting works both ways, so a requested size of 1 does not shrink the source: [3]
  // expanded to [1] stays [3], and [1,4] expanded to [3,1] becomes [3,4].
  const vector<int> outShape = broadcastShape(source.getShape(), shape, nodeRef(node));
  reserveComputedConstant(valuesOf(outShape));
  // The fold needs two operands; the source is passed for both and the second value is ignored.
  tensors.emplace(node.output(0), foldBroadcasting(source, source, outShape, [](double v, double) { return v; },
                                                   nodeRef(node)));
}

// Picks slices of a constant at import time. Its common use is choosing sizes from the result of a
// Shape, so it also tracks where an unknown batch size ends up.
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
  // The source may be a shape with a marked batch entry, which is dealt with below; indices are
  // imported as ordinary values.
  const DoubleTensor& source = importShapeTensor(x);
  const DoubleTensor& idx = importTensor(indices);
  // Checked here, before gathering, rather than left to the gather's internal checks.
  const int order = source.order();
  if (order == 0)
    throw runtime_error(nodeRef(node) + " gathers from " + x + ", a single value: it needs a constant of at least "
                        "one dimension");
  if (axis < -order || axis >= order)
    throw runtime_error(nodeRef(node) + " has axis " + to_string(axis) + ", outside the range [" + to_string(-order) +
                        ", " + to_string(order - 1) + "] of the dimensions of " + x);
  const int dim = axis < 0 ? axis + order : axis;
  const int dimSize = source.getDimSize(dim);
  // Read in place: the indices may be a constant as large as the import's bound, not to be copied.
  for (const double* v = idx.data(), *end = v + idx.size(); v != end; ++v)
    if (!(*v == std::trunc(*v) && *v >= -dimSize && *v < dimSize))
      throw runtime_error(nodeRef(node) + " gathers index " + shortNumber(*v) + " of " + indices +
                          " along dimension " + to_string(dim) + " of " + x + ", of size " + to_string(dimSize) +
                          ": indices are whole numbers in [" + to_string(-dimSize) + ", " + to_string(dimSize) + ")");
  if (holdsBatchSize(x)) {
    // The dims of a shape picked by index: the batch size goes where its entry is picked.
    if (order != 1)
      refuseBatchSize(x);
    const vector<bool>& marks = batchSizeEntries.at(x);
    vector<bool> picked;
    for (double v : idx.getFlattened(false))
      picked.push_back(marks[static_cast<size_t>(v < 0 ? v + dimSize : v)]);
    // Nothing is recorded when the batch entry was not picked, so the result then counts as an
    // ordinary constant that other operators accept.
    if (std::find(picked.begin(), picked.end(), true) != picked.end())
      batchSizeEntries[node.output(0)] = picked;
  }
  // The result holds one slice per index: bound it before gathering.
  const int64_t sliceSize = dimSize == 0 ? 0 : static_cast<int64_t>(source.size()) / dimSize;
  // The product is formed as a double, so many indices into a large source cannot overflow an
  // integer before the bound is checked.
  reserveComputedConstant(sliceSize * static_cast<double>(idx.size()));
  DoubleTensor copy = source;
  // The gather works in place on the copy under the output's name; the source constant keeps its
  // values.
  DoubleTensor& out = tensors.emplace(node.output(0), std::move(copy)).first->second;
  DoubleTensorOperators::gather(out, idx, axis);
}

} // namespace ulvarix
