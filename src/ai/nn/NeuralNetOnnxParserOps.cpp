// Operator handlers of the ONNX importer: dense and flatten layers, element-wise arithmetic with its folding
// into polynomial activations, and operators evaluated at import time.
#include "ai/nn/NeuralNetOnnxParser.h"

#include <cmath>
#include <stdexcept>

#include "onnx-ml.pb.h"

#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/UnaryOpNodes.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"

using namespace std;

namespace ulvarix {

void NeuralNetOnnxParser::parseGemmOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2, 3);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"alpha", "beta", "transA", "transB"});
  validateNodeAttributeIfExists(node, "transA", 0);
  string a = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(a);
  auto& fc = dynamic_cast<FcNode&>(*addNode(node.output(0), FULLY_CONNECTED_NODE, {a}));
  fc.name = node.name();
  fc.hasBias = getNumInputs(node) > 2;
  string b = getInputNameByIndex(node, 1);
  vector<int> shape = getTensorShapeByName(b);
  if (shape.size() != 2)
    throw runtime_error("Dense layer weights is expected to have 2D shape, while shape is " + to_string(shape.size()) +
                        "D");
  const onnx::AttributeProto* transB = findNodeAttribute(node, "transB");
  bool transposed = transB != nullptr && transB->i() == 1;
  fc.units = transposed ? shape[0] : shape[1];
  if (!initRandomWeights) {
    DoubleTensor weights;
    parseTensorContent(b, weights);
    if (const onnx::AttributeProto* alpha = findNodeAttribute(node, "alpha"))
      weights.multiplyScalar(alpha->f());
    if (transposed)
      weights.transpose(0, 1);
    fc.setPlainWeight(0, weights);
    if (fc.hasBias) {
      DoubleTensor bias;
      parseTensorContent(getInputNameByIndex(node, 2), bias);
      if (const onnx::AttributeProto* beta = findNodeAttribute(node, "beta"))
        bias.multiplyScalar(beta->f());
      fc.setPlainWeight(1, bias);
    }
  }
  finalizeNode(fc);
}

void NeuralNetOnnxParser::parseMatMulOperator(const onnx::NodeProto& node)
{
  throw runtime_error("Importing the ONNX operator MatMul is not available yet (node " + node.name() + ")");
}

void NeuralNetOnnxParser::parseFlattenLayer(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axis"});
  validateNodeAttributeIfExists(node, "axis", 1);
  string in = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(in);
  shared_ptr<TcNode> flatten = addNode(node.output(0), NODE_FLATTEN, {in});
  flatten->name = node.name();
  finalizeNode(*flatten);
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
  if (isWeight(a) && isWeight(b) && (isNonScalarWeight(a) || isNonScalarWeight(b)))
    throw runtime_error("Performing binary operation on two weights tensors (" + a + " and " + b +
                        ") where at least one is non-scalar is not supported");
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
  string a = getInputNameByIndex(node, 0);
  string b = getInputNameByIndex(node, 1);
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
    DoubleTensor copy = importTensor(x);
    DoubleTensor& out = tensors.emplace(node.output(0), std::move(copy)).first->second;
    switch (to) {
    case onnx::TensorProto::FLOAT:
    case onnx::TensorProto::DOUBLE:
      break;
    case onnx::TensorProto::BOOL:
      out.castToBool();
      break;
    case onnx::TensorProto::UINT8:
    case onnx::TensorProto::INT8:
    case onnx::TensorProto::UINT16:
    case onnx::TensorProto::INT16:
    case onnx::TensorProto::INT32:
    case onnx::TensorProto::INT64:
    case onnx::TensorProto::UINT32:
    case onnx::TensorProto::UINT64:
      out.castToInt();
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
  const onnx::AttributeProto& value = getNodeAttributeByName(node, "value");
  DoubleTensor dt;
  parseTensorContent(value.t(), dt);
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
