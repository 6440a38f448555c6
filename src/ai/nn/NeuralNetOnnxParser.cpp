/*
 * Imports an ONNX model into a TensorCircuit, all within the constructor: the bytes are parsed,
 * operator types checked, the input node made, then the nodes handled in file order. Results are
 * kept by output name, as circuit nodes, constant tensors, polynomial coefficients or aliases of
 * earlier names. Later nodes look their inputs up there, so a node must come after those it reads.
 * Errors raised while a node is handled come out as invalid_argument naming that node, except for
 * lack of memory. The helpers at the end read names, counts and attributes, and refuse values of
 * the wrong kind.
 */
#include "ai/nn/NeuralNetOnnxParser.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <limits>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "onnx-ml.pb.h"

#include "ai/HeRunRequirements.h"
#include "ai/tc/nodes/PolyNode.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/PrintUtils.h"

using namespace std;

namespace ulvarix {

namespace {

// Must stay in step with the handler table in dispatch: a type listed here without a handler there
// would pass the check and then fail in handlers.at with an out_of_range that says nothing useful.
const set<string> supportedOperators = {
    "Conv",      "AveragePool", "Gemm",       "MatMul",    "Flatten",   "Concat", "BatchNormalization", "Pad",
    "Identity",  "Cast",        "Mul",        "Div",       "Add",       "Sub",    "Pow",                "Neg",
    "Constant",  "Squeeze",     "Unsqueeze",  "Transpose", "PolyApprox", "ReduceSum", "ReduceMean",     "Reshape",
    "Shape",     "Reciprocal",  "Slice",      "Expand",    "Gather"};

// The limit is 4096. parseNode compares it with the folded degree after each node, so a chain of
// powers is stopped at the node that first goes past it.
const int maxPolynomialDegree = 1 << 12;

// The file stores 64-bit integers; a value the int fields cannot hold is refused rather than wrapped.
int toInt32(int64_t v, const string& what)
{
  if (v < numeric_limits<int32_t>::min() || v > numeric_limits<int32_t>::max())
    throw runtime_error(what + " has the value " + to_string(v) + ", outside the 32-bit integer range");
  return static_cast<int>(v);
}

// An untyped float read where an integer is expected: whole values are taken as they are, others refused.
int64_t integralFloat(double f, const string& what)
{
  // 2^53: beyond it a double no longer tells neighbouring integers apart.
  if (!(std::fabs(f) <= 9007199254740992.0) || f != std::trunc(f))
    throw runtime_error(what + " does not represent an integer: it holds " + to_string(f));
  // The cast is exact, as the value is whole and within 2^53. NaN has been refused too: its
  // comparison is false, and the negated test turns that into a refusal.
  return static_cast<int64_t>(f);
}

// A size in the unit that shows it: "48 KiB", "512 MiB", "1.5 GiB".
string bytesText(double bytes)
{
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  ostringstream out;
  // Four significant digits are enough for any value below 1024, so 512 MiB keeps its digits. A
  // value below 10 in a larger unit gets two: 1610612736 bytes are divided three times and shown
  // as 1.5 GiB.
  out << setprecision(bytes < 10 && u > 0 ? 2 : 4) << bytes << " " << units[u];
  return out.str();
}

using AttributeType = onnx::AttributeProto::AttributeType;

string describeAttribute(const onnx::AttributeProto& a, const onnx::NodeProto* node)
{
  return "Attribute " + a.name() + (node != nullptr ? " of " + NeuralNetOnnxParser::nodeRef(*node) : "");
}

// The kind of value an attribute holds: its declared type or, for one written without a type (hand-made models
// do that), the kind of the one field that holds a value. Reading a field that is not there gives 0 or empty,
// so an untyped attribute holding no value, or several, is refused rather than guessed; so is a declared one
// whose value lies in the field of another type (a FLOAT holding only floats would read as 0). A declared one
// holding nothing is that type's default, as ONNX reads it.
AttributeType heldType(const onnx::AttributeProto& a, const string& what)
{
  // Scalar fields have a presence bit, so a stored 0 still counts as held. Repeated fields have
  // none, so for them held means not empty, and an empty list looks the same as a missing one.
  const pair<bool, AttributeType> fields[] = {
      {a.has_f(), onnx::AttributeProto::FLOAT},
      {a.has_i(), onnx::AttributeProto::INT},
      {a.has_s(), onnx::AttributeProto::STRING},
      {a.has_t(), onnx::AttributeProto::TENSOR},
      {a.has_g(), onnx::AttributeProto::GRAPH},
      {a.has_sparse_tensor(), onnx::AttributeProto::SPARSE_TENSOR},
      {a.has_tp(), onnx::AttributeProto::TYPE_PROTO},
      {a.floats_size() > 0, onnx::AttributeProto::FLOATS},
      {a.ints_size() > 0, onnx::AttributeProto::INTS},
      {a.strings_size() > 0, onnx::AttributeProto::STRINGS},
      {a.tensors_size() > 0, onnx::AttributeProto::TENSORS},
      {a.graphs_size() > 0, onnx::AttributeProto::GRAPHS},
      {a.sparse_tensors_size() > 0, onnx::AttributeProto::SPARSE_TENSORS},
      {a.type_protos_size() > 0, onnx::AttributeProto::TYPE_PROTOS}};
  vector<AttributeType> held;
  for (const auto& [present, type] : fields)
    if (present)
      held.push_back(type);
  // A declared type is returned even when nothing is held. The caller then reads the field's
  // default: an INT attribute without a value gives 0, an INTS one an empty list.
  if (a.type() != onnx::AttributeProto::UNDEFINED) {
    for (AttributeType t : held)
      if (t != a.type())
        throw runtime_error(what + " is declared " + onnx::AttributeProto::AttributeType_Name(a.type()) +
                            " but holds a value of type " + onnx::AttributeProto::AttributeType_Name(t));
    return a.type();
  }
  if (held.empty())
    throw runtime_error(what + " has no declared type and holds no value");
  if (held.size() > 1) {
    string names;
    for (AttributeType t : held)
      names += (names.empty() ? "" : ", ") + onnx::AttributeProto::AttributeType_Name(t);
    throw runtime_error(what + " has no declared type and holds several values (" + names +
                        "): give it the type of the one it means");
  }
  return held[0];
}

bool isListType(AttributeType t)
{
  return t == onnx::AttributeProto::FLOATS || t == onnx::AttributeProto::INTS || t == onnx::AttributeProto::STRINGS ||
         t == onnx::AttributeProto::TENSORS || t == onnx::AttributeProto::GRAPHS ||
         t == onnx::AttributeProto::SPARSE_TENSORS || t == onnx::AttributeProto::TYPE_PROTOS;
}

// Does not return, which lets integerAttributeValue and doubleAttributeValue end on it without a
// return statement. The expected text appears just in the last message; lists and strings have
// messages of their own.
[[noreturn]] void refuseAsNumber(AttributeType held, const string& what, const string& expected)
{
  if (isListType(held))
    throw runtime_error(what + " holds a list where a single value is needed");
  if (held == onnx::AttributeProto::STRING)
    throw runtime_error(what + " holds a string where a number is needed");
  throw runtime_error(what + " does not represent " + expected);
}

// A float is converted just when the attribute is untyped: an untyped 2.0 gives 2 and an untyped
// 2.5 is refused, while an attribute declared FLOAT is refused even if it holds 2.0.
int64_t integerAttributeValue(const onnx::AttributeProto& a, const onnx::NodeProto& node)
{
  const string what = describeAttribute(a, &node);
  AttributeType held = heldType(a, what);
  if (held == onnx::AttributeProto::INT)
    return a.i();
  // Untyped and holding a float: whole values are taken as they are, others refused.
  if (held == onnx::AttributeProto::FLOAT && a.type() == onnx::AttributeProto::UNDEFINED)
    return integralFloat(a.f(), what);
  refuseAsNumber(held, what, "an integer");
}

int intAttributeValue(const onnx::AttributeProto& a, const onnx::NodeProto& node)
{
  return toInt32(integerAttributeValue(a, node), describeAttribute(a, &node));
}

// Integers are accepted here whether or not the type is declared, as widening one to a number
// changes its kind and not its meaning; above 2^53 in magnitude the conversion may round.
double doubleAttributeValue(const onnx::AttributeProto& a, const onnx::NodeProto& node)
{
  const string what = describeAttribute(a, &node);
  AttributeType held = heldType(a, what);
  if (held == onnx::AttributeProto::FLOAT)
    return a.f();
  if (held == onnx::AttributeProto::INT)
    return static_cast<double>(a.i());
  refuseAsNumber(held, what, "a number");
}

// The node serves the messages alone and may be null, in which case they name just the attribute.
// An attribute declared FLOATS is refused even if its values are whole, in line with
// integerAttributeValue.
vector<int> intsAttributeValue(const onnx::AttributeProto& a, const onnx::NodeProto* node, bool clampOpenEnds)
{
  const string what = describeAttribute(a, node);
  AttributeType held = heldType(a, what);
  vector<int64_t> values;
  if (held == onnx::AttributeProto::INTS)
    values.assign(a.ints().begin(), a.ints().end());
  else if (held == onnx::AttributeProto::FLOATS && a.type() == onnx::AttributeProto::UNDEFINED)
    // Untyped and holding floats: read what it holds, as for a single value.
    for (float f : a.floats())
      values.push_back(integralFloat(f, "An element of attribute " + a.name()));
  else
    throw runtime_error(what + " does not represent a list of integers");
  vector<int> res;
  res.reserve(values.size());
  for (int64_t v : values) {
    // Exporters write INT64_MAX (or MIN) for "to the end"; where that is the meaning, it is clamped.
    if (clampOpenEnds && (v > numeric_limits<int32_t>::max() || v < numeric_limits<int32_t>::min()))
      v = v > 0 ? numeric_limits<int32_t>::max() : numeric_limits<int32_t>::min();
    // With clampOpenEnds an INT64_MAX has become 2147483647 by now and passes. Without it the
    // value arrives unchanged and toInt32 throws, so callers must ask for clamping where open ends
    // are allowed.
    res.push_back(toInt32(v, "An element of attribute " + a.name()));
  }
  return res;
}

string vectorToString(const vector<int>& values, bool elide)
{
  ostringstream out;
  if (elide)
    printVector(out, values);
  else
    printVectorAll(out, values);
  return out.str();
}

} // namespace

// The whole import runs here, and the circuit belongs to the caller and is filled along the way.
// If an exception leaves the constructor, the nodes added so far are still in that circuit.
NeuralNetOnnxParser::NeuralNetOnnxParser(const string& fileName, bool modelSpecifiedFixedBatchSize,
                                         TensorCircuit& circuit, bool initRandomWeights, Verbosity verbosity)
    : model(make_unique<onnx::ModelProto>()),
      modelSpecifiedFixedBatchSize(modelSpecifiedFixedBatchSize),
      computedBytesBound(computedConstantsBound()),
      circuit(circuit),
      initRandomWeights(initRandomWeights),
      verbosity(verbosity)
{
  ifstream in = FileUtils::openIfstream(fileName, ios::binary, ios::badbit);
  parseModel(in);
  parseArch();
}

// Reads from a stream the caller has opened, which should be in binary mode as the model is a
// protobuf message. Otherwise it takes the same steps as the constructor from a file name.
NeuralNetOnnxParser::NeuralNetOnnxParser(istream& stream, bool modelSpecifiedFixedBatchSize, TensorCircuit& circuit,
                                         bool initRandomWeights, Verbosity verbosity)
    : model(make_unique<onnx::ModelProto>()),
      modelSpecifiedFixedBatchSize(modelSpecifiedFixedBatchSize),
      computedBytesBound(computedConstantsBound()),
      circuit(circuit),
      initRandomWeights(initRandomWeights),
      verbosity(verbosity)
{
  parseModel(stream);
  parseArch();
}

// Defined here, where onnx::ModelProto is a complete type, as deleting the model through a
// unique_ptr requires.
NeuralNetOnnxParser::~NeuralNetOnnxParser() = default;

void NeuralNetOnnxParser::parseModel(istream& in)
{
  // Bytes of something else fail to parse: say what they are not rather than what the empty model lacks. (An empty
  // stream parses as an empty model, refused for its inputs.)
  if (!model->ParseFromIstream(&in))
    throw runtime_error("The bytes given are not an ONNX model: they do not parse as one (a file of another kind, "
                        "or a truncated model)");
}

// The order of steps matters: the operator check comes before dispatch relies on it, the input
// node before the nodes that read it, and the circuit's validation after the last node has been
// added.
void NeuralNetOnnxParser::parseArch()
{
  validateSupportedOperators();
  // ONNX image operators take their data as batch, channels, height, width, so the circuit is set
  // to channels first.
  circuit.getConfig().channelsLast = false;
  string lastDataItem = extractSingleInputName();
  parseInputLayer(lastDataItem);
  const onnx::GraphProto& graph = model->graph();
  set<string> initializers;
  for (const onnx::TensorProto& t : graph.initializer())
    initializers.insert(t.name());
  for (const onnx::NodeProto& node : graph.node()) {
    // Remembered beyond the loop: after it, currentNode still points to the last node, so that
    // errors in the closing steps can be put down to it.
    currentNode = &node;
    try {
      parseNode(node, initializers);
    } catch (const bad_alloc&) {
      // Passed on unchanged, because bad_alloc is also an exception and the handler below would
      // turn a lack of memory into an invalid_argument about the model.
      throw;
    } catch (const exception& e) {
      refuseAt(node, e.what());
    }
    // The last node in file order supplies the network's output; with no nodes at all it remains
    // the input's name. Reading output(0) is valid because parseNode has checked that there is
    // exactly one output.
    lastDataItem = node.output(0);
  }
  // The last node may have added just an alias, for which no circuit node exists under its own
  // name, so the name is resolved before it is used.
  const string output = getEquivalentName(lastDataItem);
  try {
    // Constants fold at import: a last node computed from constants alone leaves nothing to run on the input.
    if (isWeight(output))
      throw runtime_error("it computes " + output +
                          " from constants alone, without the network's input: there is no network to run");
    addActivationLayerIfNeeded(output);
  } catch (const exception& e) {
    // No current node means the graph had no nodes, so there is none to name and the exception
    // goes on as it is.
    if (currentNode == nullptr)
      throw;
    refuseAt(*currentNode, e.what());
  }
  currentNode = nullptr;
  circuit.validateLegalSimpleCircuit();
  circuit.aggregateSliceNodes();
  // With random weights the file's values are not used, so the circuit is not marked as holding
  // plain weights.
  if (!initRandomWeights)
    circuit.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
}

// Checks the names a node writes and reads, runs its handler, then checks what the handler
// produced. The name checks must precede dispatch, since the handler itself adds the output's name
// to one of the tables and the node would then seem to write a name already taken.
void NeuralNetOnnxParser::parseNode(const onnx::NodeProto& node, const set<string>& initializers)
{
  // The rest of the import follows output(0) alone, so a node with further outputs, such as a
  // batch normalization in training form, is refused.
  assertNumOutputs(node, 1);
  // Each name is written once: a second write would leave readers of the name with the first value.
  for (const string& written : node.output())
    if (initializers.count(written) > 0 || tensors.count(written) > 0 || nodes.count(written) > 0 ||
        coeffsStates.count(written) > 0 || equivalences.count(written) > 0)
      throw runtime_error(nodeRef(node) + " writes " + written +
                          ", a name the graph already holds: each name is written once");
  // An optional input left out has an empty name.
  for (const string& read : node.input())
    if (!read.empty() && initializers.count(read) == 0 && tensors.count(read) == 0 && coeffsStates.count(read) == 0 &&
        nodes.count(read) == 0 && equivalences.count(read) == 0)
      throw runtime_error("its input " + read + " is neither the graph's input, an initializer, nor the output of an "
                          "earlier node");
  dispatch(node);
  // Runs after the handler, when the size of a computed tensor is known, and before the next node
  // can add another one.
  countComputedConstant(node);
  // Folded polynomials become dense coefficient lists: refuse degrees no activation could have.
  auto cs = coeffsStates.find(node.output(0));
  if (cs != coeffsStates.end() && cs->second.getDegree() > maxPolynomialDegree)
    throw runtime_error("Folding the element-wise operators up to " + nodeRef(node) + " gives a polynomial of degree " +
                        to_string(cs->second.getDegree()) + ", above the supported " +
                        to_string(maxPolynomialDegree));
  validateAndFillTensorAndCoeffsState(node.output(0));
}

// Throws on every path, always as invalid_argument. It puts the node's reference in front unless
// the text already has it, so a message that names its node is not given the name twice.
void NeuralNetOnnxParser::refuseAt(const onnx::NodeProto& node, const string& what)
{
  const string ref = nodeRef(node);
  if (what.find(ref) != string::npos)
    throw invalid_argument(what);
  // A text that opens with "Node " and the node's name (the attribute checks, the layers' own) names it already.
  if (what.rfind(nodeTitle(node) + " ", 0) == 0)
    throw invalid_argument(what);
  throw invalid_argument(ref + ": " + what);
}

int64_t NeuralNetOnnxParser::computedConstantsBound()
{
  const int64_t machine = HeRunRequirements::getMachineMemory();
  // A machine of 8 GiB gives a bound of 1 GiB, unless maxComputedBytes is smaller. When the memory
  // size is not known, reported as 0 or less, maxComputedBytes alone applies.
  return machine > 0 ? min(maxComputedBytes, machine / 8) : maxComputedBytes;
}

// Checks without recording anything: the total grows in countComputedConstant. The count is a
// double, so a product of large dimensions can be passed in without integer overflow. For 1000
// values it tests computedBytes + 8000 against the bound; reaching the bound exactly is allowed.
void NeuralNetOnnxParser::reserveComputedConstant(double values) const
{
  const double bytes = values * sizeof(double);
  if (computedBytes + bytes <= computedBytesBound)
    return;
  throw runtime_error("its result of " + to_string(static_cast<int64_t>(values)) + " values (" + bytesText(bytes) +
                      ") would bring the constants computed at import to " + bytesText(computedBytes + bytes) +
                      ", past their bound of " + bytesText(computedBytesBound) +
                      " (an eighth of this machine's memory, 2 GiB at most)");
}

// Adds the node's output to the running total if it is a constant tensor; layers, polynomials and
// aliases are not in tensors and cost nothing here. As a name is written once, no tensor is
// counted twice.
void NeuralNetOnnxParser::countComputedConstant(const onnx::NodeProto& node)
{
  auto it = tensors.find(node.output(0));
  if (it == tensors.end())
    return;
  reserveComputedConstant(it->second.size());
  computedBytes += static_cast<int64_t>(it->second.size() * sizeof(double));
}

void NeuralNetOnnxParser::validateSupportedOperators() const
{
  // Each unsupported type once, with the first node of it.
  map<string, string> unsupported;
  // All nodes are looked at before refusing, so one message lists every unsupported type. The map
  // sorts by type, and emplace keeps the entry already there.
  for (const onnx::NodeProto& node : model->graph().node())
    if (supportedOperators.count(node.op_type()) == 0)
      unsupported.emplace(node.op_type(), nodeRef(node));
  if (unsupported.empty())
    return;
  // The nodes first, as every refusal names its node; the types' list keeps its own form at the end.
  string nodes, types;
  for (const auto& [type, node] : unsupported) {
    nodes += (nodes.empty() ? "" : ", ") + node;
    types += (types.empty() ? " " : ", ") + type;
  }
  throw invalid_argument(nodes + ": Neural network initialization from ONNX encountered the following "
                         "currently-unsupported operator type(s):" + types);
}

void NeuralNetOnnxParser::dispatch(const onnx::NodeProto& node)
{
  using Handler = void (NeuralNetOnnxParser::*)(const onnx::NodeProto&);
  static const map<string, Handler> handlers = {
      {"Conv", &NeuralNetOnnxParser::parseConv2DLayer},
      {"AveragePool", &NeuralNetOnnxParser::parseAveragePooling2DLayer},
      {"Pad", &NeuralNetOnnxParser::parsePadOperator},
      {"Gemm", &NeuralNetOnnxParser::parseGemmOperator},
      {"MatMul", &NeuralNetOnnxParser::parseMatMulOperator},
      {"Flatten", &NeuralNetOnnxParser::parseFlattenLayer},
      {"Concat", &NeuralNetOnnxParser::parseConcatLayer},
      {"BatchNormalization", &NeuralNetOnnxParser::parseBatchNormLayer},
      {"PolyApprox", &NeuralNetOnnxParser::parsePolyApproxOperator},
      {"ReduceSum", &NeuralNetOnnxParser::parseReduceSumOperator},
      {"ReduceMean", &NeuralNetOnnxParser::parseReduceMeanOperator},
      {"Squeeze", &NeuralNetOnnxParser::parseSqueezeOperator},
      {"Unsqueeze", &NeuralNetOnnxParser::parseUnsqueezeOperator},
      {"Transpose", &NeuralNetOnnxParser::parseTransposeOperator},
      {"Reshape", &NeuralNetOnnxParser::parseReshapeOperator},
      {"Mul", &NeuralNetOnnxParser::parseMulOperator},
      {"Add", &NeuralNetOnnxParser::parseAddOperator},
      {"Sub", &NeuralNetOnnxParser::parseSubOperator},
      {"Div", &NeuralNetOnnxParser::parseDivOperator},
      {"Pow", &NeuralNetOnnxParser::parsePowOperator},
      {"Neg", &NeuralNetOnnxParser::parseNegOperator},
      {"Reciprocal", &NeuralNetOnnxParser::parseReciprocalOperator},
      {"Identity", &NeuralNetOnnxParser::parseIdentityOperator},
      {"Cast", &NeuralNetOnnxParser::parseCastOperator},
      {"Constant", &NeuralNetOnnxParser::parseConstantOperator},
      {"Shape", &NeuralNetOnnxParser::parseShapeOperator},
      {"Slice", &NeuralNetOnnxParser::parseSliceOperator},
      {"Expand", &NeuralNetOnnxParser::parseExpandOperator},
      {"Gather", &NeuralNetOnnxParser::parseGatherOperator},
  };
  // The supported-operator check has run: every operator here has a handler.
  (this->*handlers.at(node.op_type()))(node);
}

// Finds the one graph input that is real data. A model may list its initializers among the inputs
// as well, so these are taken out: inputs x, w and b with initializers w and b leave x.
string NeuralNetOnnxParser::extractSingleInputName() const
{
  const onnx::GraphProto& graph = model->graph();
  set<string> inputs;
  for (const onnx::ValueInfoProto& in : graph.input())
    inputs.insert(in.name());
  // The set drops repeated names, so a smaller size than the list's reveals a duplicate. The same
  // test is applied to the initializers below.
  if (inputs.size() != static_cast<size_t>(graph.input_size()))
    throw runtime_error("The graph lists an input name more than once: each input is listed once");
  set<string> initializers;
  for (const onnx::TensorProto& t : graph.initializer())
    initializers.insert(t.name());
  if (initializers.size() != static_cast<size_t>(graph.initializer_size()))
    throw runtime_error("The graph holds two initializers of the same name: each name is written once");
  vector<string> candidates;
  for (const string& name : inputs)
    if (initializers.count(name) == 0)
      candidates.push_back(name);
  if (candidates.empty())
    throw runtime_error("NN with a single non-initializer input only is supported. Received NN with multiple inputs "
                        "and no non-initializer inputs");
  if (candidates.size() > 1)
    throw runtime_error("NN with a single non-initializer input only is supported. Received NN with multiple "
                        "non-initializer inputs (for example, " +
                        candidates[0] + " and " + candidates[1] + ")");
  return candidates[0];
}

// Turns the declared shape of the graph's input into the circuit's input node. Dimension 0 is the
// batch, which may stay open while the batch size is free; the others need a positive size.
void NeuralNetOnnxParser::parseInputLayer(const string& inputName)
{
  vector<int> dims = getInputShapeByName(inputName);
  if (dims.size() < 2)
    throw runtime_error("Expecting the NN input to be at least 2D, while " + inputName + " has " +
                        to_string(dims.size()) + " dimension(s)");
  for (int d : dims)
    if (d < 0)
      throw runtime_error("The NN input " + inputName + " has a negative dimension size " + to_string(d));
  // A dim without a value reads as 0; only the batch dim may be left so, and only while the batch size is free.
  for (size_t i = 1; i < dims.size(); ++i)
    if (dims[i] == 0)
      throw runtime_error("The NN input " + inputName + " has no size for its dimension " + to_string(i) +
                          ": only its batch dimension (0) may be symbolic");
  if (modelSpecifiedFixedBatchSize && dims[0] == 0)
    throw runtime_error("The NN input " + inputName + " has a symbolic batch dimension, while the batch size is to "
                        "be the model's own: give the input's first dimension a size in the model, or leave the "
                        "batch size free");
  // A tensor holds at most 2^31 - 1 values: the input (one sample of it, where the batch is free) must fit.
  double values = 1;
  // Multiplied as doubles, so that the product cannot overflow before it is compared with the
  // limit. A free batch is left out: [16, 3, 32, 32] then counts 3072 values per sample.
  for (size_t i = modelSpecifiedFixedBatchSize ? 0 : 1; i < dims.size(); ++i)
    values *= dims[i];
  if (values > numeric_limits<int32_t>::max())
    throw invalid_argument("The NN input " + inputName + " of shape " + dataShapeText(dims) + " holds " +
                           shortNumber(values, 4) + " values" + (modelSpecifiedFixedBatchSize ? "" : " per sample") +
                           ", more than a tensor holds (2147483647)");
  // Kept before the next step overwrites dims[0]. With a free batch and a declared shape of [16,
  // 3, 32, 32], modelInputBatchSize is 16 while the input node gets [0, 3, 32, 32].
  modelInputBatchSize = dims[0];
  if (!modelSpecifiedFixedBatchSize)
    dims[0] = 0;
  shared_ptr<TcNode> node = addNode(inputName, NODE_INPUT, {});
  node->inputShapes = {NnDataShape(dims, false, modelSpecifiedFixedBatchSize)};
  node->stepValidateAndInitPlainInfo();
  validateAndFillTensorAndCoeffsState(inputName);
}

// Adds a circuit node and files it under the name of the data it produces. The inputs are looked
// up without resolving aliases, so callers pass names that have been through getEquivalentName,
// and the nodes behind them must exist already.
shared_ptr<TcNode> NeuralNetOnnxParser::addNode(const string& dataItem, NodeType type,
                                                const vector<string>& inputDataItems)
{
  if (nodes.count(dataItem) > 0)
    throw runtime_error("Already added node corresponding to item " + dataItem);
  vector<shared_ptr<const TcNode>> inputs;
  for (const string& item : inputDataItems) {
    auto it = nodes.find(item);
    if (it == nodes.end())
      throw runtime_error("No node corresponding to item " + item);
    inputs.push_back(it->second);
  }
  shared_ptr<TcNode> node = circuit.addNode(type, inputs);
  nodes[dataItem] = node;
  return node;
}

// To be called once a handler has set the node's attributes and weights: the layer works out its
// shapes in the first step, and the expected weight shapes used below come from it.
void NeuralNetOnnxParser::finalizeNode(TcNode& node)
{
  node.stepValidateAndInitPlainInfo();
  if (initRandomWeights)
    return;
  // The weights the file gave against those the layer, from its input, takes (the handlers check the common
  // mismatches in the file's own terms first).
  for (size_t k = 0; k < node.getWeightNames().size() && k < node.getPlainWeights().size(); ++k) {
    // An empty tensor is a weight that was not given, so there is no shape to compare and it is
    // passed over.
    const DoubleTensor& w = node.getPlainWeights()[k];
    if (w.size() > 0 && w.getShape() != node.getPlainWeightShapes().at(k))
      throw runtime_error("its " + node.getWeightNames()[k] + " of shape " + w.getShapeAsString() +
                          " does not fit the layer, which takes " +
                          vectorToString(node.getPlainWeightShapes().at(k), false, true) + " from its input");
  }
}

// Aliases are not resolved here; the name must be the one the node was added under.
NnDataShape NeuralNetOnnxParser::getLayerOutputShape(const string& dataItem) const
{
  auto it = nodes.find(dataItem);
  if (it == nodes.end())
    throw runtime_error("No layer corresponding to item " + dataItem);
  return it->second->outputShape;
}

string NeuralNetOnnxParser::getEquivalentName(const string& dataItem) const
{
  auto it = equivalences.find(dataItem);
  if (it == equivalences.end())
    return dataItem;
  const string& res = it->second;
  // One lookup is enough because an alias points directly to a final name. The assert guards that
  // rule, which addEquivalence keeps when it stores an entry.
  always_assert(equivalences.find(res) == equivalences.end());
  return res;
}

// The target is resolved before it is stored, so chains do not build up: with b standing for a,
// adding c for b stores c for a. An alias already present keeps its first target, as emplace does
// not overwrite.
void NeuralNetOnnxParser::addEquivalence(const string& alias, const string& name)
{
  equivalences.emplace(alias, getEquivalentName(name));
}

const onnx::NodeProto& NeuralNetOnnxParser::getNode(int index) const { return model->graph().node(index); }

const onnx::NodeProto& NeuralNetOnnxParser::getNode(const string& nodeName) const
{
  for (const onnx::NodeProto& node : model->graph().node())
    if (node.name() == nodeName)
      return node;
  throw runtime_error("Node " + nodeName + " not found");
}

// Compares names as the file writes them. The graph's input and the initializers are not written
// by a node, so asking for them throws.
const onnx::NodeProto& NeuralNetOnnxParser::getNodeByOutputName(const string& dataItem) const
{
  for (const onnx::NodeProto& node : model->graph().node())
    for (const string& out : node.output())
      if (out == dataItem)
        return node;
  throw runtime_error("Node with output name " + dataItem + " not found");
}

// Inputs are resolved before comparing, so a node that reads an alias of dataItem is found too;
// dataItem itself must be a resolved name. With several readers the first in file order is
// returned.
const onnx::NodeProto& NeuralNetOnnxParser::getNodeByInputName(const string& dataItem) const
{
  for (const onnx::NodeProto& node : model->graph().node())
    for (const string& in : node.input())
      if (getEquivalentName(in) == dataItem)
        return node;
  throw runtime_error("Node with input name " + dataItem + " not found");
}

// Takes nodes with a single input. The input is resolved first, so a node whose output is a mere
// alias is stepped over: if i stands for c, the node before a reader of i is the one that writes
// c.
const onnx::NodeProto& NeuralNetOnnxParser::getPrevNode(const onnx::NodeProto& node) const
{
  assertNumInputs(node, 1);
  return getNodeByOutputName(getEquivalentName(node.input(0)));
}

const onnx::NodeProto& NeuralNetOnnxParser::getNextNode(const onnx::NodeProto& node) const
{
  assertNumOutputs(node, 1);
  return getNodeByInputName(node.output(0));
}

const onnx::ValueInfoProto* NeuralNetOnnxParser::getInputByName(const string& name) const
{
  for (const onnx::ValueInfoProto& in : model->graph().input())
    if (in.name() == name)
      return &in;
  return nullptr;
}

string NeuralNetOnnxParser::getInputNameByIndex(int index) const { return model->graph().input(index).name(); }

// A dimension without a number, such as a symbolic batch, becomes 0, so [N, 3, 32, 32] gives {0,
// 3, 32, 32}. An input that is not a tensor gives an empty list, which parseInputLayer refuses as
// having fewer than two dimensions.
vector<int> NeuralNetOnnxParser::getInputShapeByName(const string& name) const
{
  const onnx::ValueInfoProto* in = getInputByName(name);
  if (in == nullptr)
    throw runtime_error("No input exists under the name " + name);
  vector<int> res;
  if (!in->type().has_tensor_type())
    return res;
  for (const auto& dim : in->type().tensor_type().shape().dim())
    res.push_back(dim.has_dim_value() ? toInt32(dim.dim_value(), "A dimension of input " + name) : 0);
  return res;
}

int NeuralNetOnnxParser::getNumInputs(const onnx::NodeProto& node) { return node.input_size(); }

// The index is not checked here; use getInputNameByIndexIfExists for inputs a node may leave out
// at its end.
string NeuralNetOnnxParser::getInputNameByIndex(const onnx::NodeProto& node, int index) const
{
  return getEquivalentName(node.input(index));
}

// Gives nullopt just for positions beyond the node's list. An optional input skipped in the middle
// is still listed, with an empty name, so callers must allow for that name as well.
optional<string> NeuralNetOnnxParser::getInputNameByIndexIfExists(const onnx::NodeProto& node, int index) const
{
  if (index < 0 || index >= node.input_size())
    return nullopt;
  return getInputNameByIndex(node, index);
}

void NeuralNetOnnxParser::assertNumInputs(const onnx::NodeProto& node, int n)
{
  assertNumInputs(node, n, n);
}

// A max of -1 means no upper limit. The message names the limit that was missed: for a range of 2
// to 3, one input gives "at least 2" and four inputs give "at most 3".
void NeuralNetOnnxParser::assertNumInputs(const onnx::NodeProto& node, int min, int max)
{
  // The texts of the counts stay as they are; refuseAt puts the node before them.
  int k = node.input_size();
  const string expected =
      min == max ? to_string(min) : k < min ? "at least " + to_string(min) : "at most " + to_string(max);
  if (k < min || (max != -1 && k > max))
    throw runtime_error("Expecting " + node.op_type() + " operator to have " + expected + " input(s), " + to_string(k) +
                        " found");
}

void NeuralNetOnnxParser::assertNumOutputs(const onnx::NodeProto& node, int n)
{
  int k = node.output_size();
  if (k != n)
    throw runtime_error("Expecting " + node.op_type() + " operator to have " + to_string(n) + " output(s), " +
                        to_string(k) + " found");
}

// Refuses attributes the caller does not list instead of ignoring them, so a setting that could
// change the result does not go unnoticed. A handler that starts to read another attribute must
// add it to its list.
void NeuralNetOnnxParser::validateNodeAttributes(const onnx::NodeProto& node, const vector<string>& allowedNames)
{
  for (const onnx::AttributeProto& a : node.attribute()) {
    bool known = false;
    for (const string& name : allowedNames)
      known = known || name == a.name();
    if (!known)
      throw runtime_error(nodeTitle(node) + " includes an unknown attribute: \"" + a.name() + " \"");
  }
}

// For attributes of which one value is supported. An absent attribute passes; one that is present
// must match exactly, letter case included, and one that holds no string is refused.
void NeuralNetOnnxParser::validateNodeAttributeIfExists(const onnx::NodeProto& node, const string& name,
                                                        const string& value)
{
  optional<string> given = getNodeStringAttributeByNameIfExists(node, name);
  if (given.has_value() && *given != value)
    throw runtime_error(nodeTitle(node) + " includes an attribute \"" + name +
                        "\" for which the only value currently supported is \"" + value + "\", value given: " +
                        *given);
}

void NeuralNetOnnxParser::validateNodeAttributeIfExists(const onnx::NodeProto& node, const string& name, int value)
{
  const onnx::AttributeProto* a = findNodeAttribute(node, name);
  if (a == nullptr)
    return;
  // Compared in 64 bits: a value that only agrees in its low 32 bits is another value.
  int64_t given = integerAttributeValue(*a, node);
  if (given != value)
    throw runtime_error(nodeTitle(node) + " includes an attribute \"" + name +
                        "\" for which the only value currently supported is " + to_string(value) +
                        ", value given: " + to_string(given));
}

bool NeuralNetOnnxParser::getNodeFlagAttributeWithDefault(const onnx::NodeProto& node, const string& name,
                                                          bool defaultValue)
{
  const onnx::AttributeProto* a = findNodeAttribute(node, name);
  if (a == nullptr)
    return defaultValue;
  // Read in 64 bits, so that 4294967296, whose low 32 bits are all zero, is refused and not taken
  // for 0.
  int64_t v = integerAttributeValue(*a, node);
  if (v != 0 && v != 1)
    throw runtime_error("Attribute " + name + " of " + nodeRef(node) + " must be 0 or 1, while it is " +
                        to_string(v));
  return v == 1;
}

void NeuralNetOnnxParser::validateNodeAttributeIfExists(const onnx::NodeProto& node, const string& name,
                                                        const vector<int>& value)
{
  const onnx::AttributeProto* a = findNodeAttribute(node, name);
  if (a == nullptr)
    return;
  vector<int> given = attributeIntsToVector(node, *a);
  // Length counts as well as content: {1} does not match a supported value of {1, 1}.
  if (given != value)
    throw runtime_error(nodeTitle(node) + " includes an attribute \"" + name +
                        "\" for which the only value currently supported is " + vectorToString(value, true) +
                        ", value given: " + vectorToString(given, false));
}

// Returns the first attribute of that name, or null when there is none. The pointer leads into the
// node, so it is valid just as long as the model holds that node unchanged.
const onnx::AttributeProto* NeuralNetOnnxParser::findNodeAttribute(const onnx::NodeProto& node, const string& name)
{
  for (const onnx::AttributeProto& a : node.attribute())
    if (a.name() == name)
      return &a;
  return nullptr;
}

const onnx::AttributeProto& NeuralNetOnnxParser::getNodeAttributeByName(const onnx::NodeProto& node,
                                                                        const string& name)
{
  const onnx::AttributeProto* a = findNodeAttribute(node, name);
  if (a == nullptr)
    throw runtime_error(nodeRef(node) + " is missing an attribute " + name);
  return *a;
}

optional<string> NeuralNetOnnxParser::getNodeStringAttributeByNameIfExists(const onnx::NodeProto& node,
                                                                           const string& name)
{
  const onnx::AttributeProto* a = findNodeAttribute(node, name);
  if (a == nullptr)
    return nullopt;
  AttributeType held = heldType(*a, describeAttribute(*a, &node));
  if (held == onnx::AttributeProto::STRING)
    return a->s();
  // A list of exactly one string is taken as that string; an empty or longer list is refused, as
  // there would be no single value to choose.
  if (held == onnx::AttributeProto::STRINGS) {
    if (a->strings_size() != 1)
      throw runtime_error("Attribute " + name + " of " + nodeRef(node) + " contains an array of " +
                          to_string(a->strings_size()) + " strings, while exactly one string is expected.");
    return a->strings(0);
  }
  throw runtime_error("Attribute " + name + " of " + nodeRef(node) + " does not represent a string");
}

string NeuralNetOnnxParser::getNodeStringAttributeByName(const onnx::NodeProto& node, const string& name)
{
  optional<string> res = getNodeStringAttributeByNameIfExists(node, name);
  if (!res)
    throw runtime_error(nodeRef(node) + " is missing an attribute " + name);
  return *res;
}

// Requires the attribute to be there. The value is read completely before the assignment, so out
// keeps its old value if this throws.
void NeuralNetOnnxParser::setNodeAttributeByName(int& out, const onnx::NodeProto& node, const string& name)
{
  out = intAttributeValue(getNodeAttributeByName(node, name), node);
}

void NeuralNetOnnxParser::setNodeAttributeByName(double& out, const onnx::NodeProto& node, const string& name)
{
  out = doubleAttributeValue(getNodeAttributeByName(node, name), node);
}

// The default stands in for a missing attribute alone. One that is present but of the wrong kind
// throws, and one declared INT without a value gives 0, not the default.
void NeuralNetOnnxParser::setNodeAttributeByNameWithDefault(int& out, const onnx::NodeProto& node,
                                                            const string& name, int defaultValue)
{
  const onnx::AttributeProto* a = findNodeAttribute(node, name);
  out = a == nullptr ? defaultValue : intAttributeValue(*a, node);
}

void NeuralNetOnnxParser::setNodeAttributeByNameWithDefault(double& out, const onnx::NodeProto& node,
                                                            const string& name, double defaultValue)
{
  const onnx::AttributeProto* a = findNodeAttribute(node, name);
  out = a == nullptr ? defaultValue : doubleAttributeValue(*a, node);
}

// For callers that have no node at hand; messages then name just the attribute. The overload below
// names the node too.
vector<int> NeuralNetOnnxParser::attributeIntsToVector(const onnx::AttributeProto& attribute, bool clampOpenEnds)
{
  return intsAttributeValue(attribute, nullptr, clampOpenEnds);
}

vector<int> NeuralNetOnnxParser::attributeIntsToVector(const onnx::NodeProto& node, const onnx::AttributeProto& attribute,
                                                       bool clampOpenEnds)
{
  return intsAttributeValue(attribute, &node, clampOpenEnds);
}

// The reference points into the node's own attribute, so no tensor data is copied and the result
// must not outlive the model.
const onnx::TensorProto& NeuralNetOnnxParser::getNodeTensorAttributeByName(const onnx::NodeProto& node,
                                                                           const string& name)
{
  const onnx::AttributeProto& a = getNodeAttributeByName(node, name);
  const string what = describeAttribute(a, &node);
  if (heldType(a, what) != onnx::AttributeProto::TENSOR)
    throw runtime_error(what + " does not represent a tensor");
  return a.t();
}

// An empty list counts as all zeros, as no element contradicts it.
bool NeuralNetOnnxParser::isAllZeros(const vector<int>& values)
{
  for (int v : values)
    if (v != 0)
      return false;
  return true;
}

// Zero is not positive here, so {1, 0} gives false. An empty list gives true, and callers that
// need at least one value must check the size themselves.
bool NeuralNetOnnxParser::isAllPositives(const vector<int>& values)
{
  for (int v : values)
    if (v <= 0)
      return false;
  return true;
}

} // namespace ulvarix
