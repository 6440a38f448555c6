// Tensor import and data-item bookkeeping of the ONNX importer.
#include "ai/nn/NeuralNetOnnxParser.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "onnx-ml.pb.h"

#include "ai/tc/nodes/PolyNode.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"

using namespace std;

namespace ulvarix {

namespace {

// Size in bytes of one raw element, 0 for element types the importer refuses.
size_t rawElementSize(int dataType)
{
  // parseTensorContent divides the raw byte count by this size, so it must agree with the type
  // parseRawDataTensorContent decodes for the same case: 24 raw bytes of FLOAT count as 24 / 4 = 6
  // values.
  switch (dataType) {
  case onnx::TensorProto::UINT8:
  case onnx::TensorProto::INT8:
  case onnx::TensorProto::BOOL:
    return 1;
  case onnx::TensorProto::UINT16:
  case onnx::TensorProto::INT16:
    return 2;
  case onnx::TensorProto::FLOAT:
  case onnx::TensorProto::INT32:
  case onnx::TensorProto::UINT32:
    return 4;
  case onnx::TensorProto::INT64:
  case onnx::TensorProto::DOUBLE:
  case onnx::TensorProto::UINT64:
    return 8;
  default:
    return 0;
  }
}

// Counts the values in the typed list that parseTypeExplicitTensorContent would read, so both
// switches must list the same types. A result of 0 sends parseTensorContent to the raw bytes.
size_t typedListSize(const onnx::TensorProto& t)
{
  switch (t.data_type()) {
  case onnx::TensorProto::FLOAT:
    return t.float_data_size();
  case onnx::TensorProto::INT32:
    return t.int32_data_size();
  case onnx::TensorProto::INT64:
    return t.int64_data_size();
  case onnx::TensorProto::DOUBLE:
    return t.double_data_size();
  case onnx::TensorProto::UINT64:
    return t.uint64_data_size();
  default:
    return 0;
  }
}

// Throws on every call; callers rely on that and carry on as if the type were known to be
// supported.
void refuseDataType(int dataType)
{
  throw runtime_error("Bad data type " + to_string(dataType) +
                      " for a tensor. Expecting one of the following types: onnx::TensorProto::FLOAT (1), "
                      "TensorProto::DOUBLE (11), TensorProto::BOOL (9), TensorProto::UINT8 (2), TensorProto::INT8 "
                      "(3), TensorProto::UINT16 (4), TensorProto::INT16 (5), TensorProto::UINT32 (12), "
                      "TensorProto::INT32 (6), TensorProto::UINT64 (13), TensorProto::INT64 (7)");
}

// Little-endian load of an element of type T.
template <typename T>
T loadLittleEndian(const unsigned char* p)
{
  using U = std::conditional_t<sizeof(T) == 1, uint8_t,
                               std::conditional_t<sizeof(T) == 2, uint16_t,
                                                  std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
  // Built by shifts on an unsigned type, so the result does not depend on the host's byte order
  // and no sign bit is smeared: bytes 0x00 0x01 read as int16_t give 0 | (1 << 8) = 256.
  U u = 0;
  for (size_t i = 0; i < sizeof(T); ++i)
    u |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
  // The bits are copied, not converted: 0x3F800000 loaded as float is 1.0, where a cast would give
  // 1065353216.
  T res;
  memcpy(&res, &u, sizeof(T));
  return res;
}

// Widens each element to double, which represents every 32-bit integer exactly and 64-bit ones up
// to 2^53 in magnitude.
template <typename T>
void decodeRaw(vector<double>& values, const string& raw)
{
  size_t n = raw.size() / sizeof(T);
  values.resize(n);
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  for (size_t i = 0; i < n; ++i)
    values[i] = static_cast<double>(loadLittleEndian<T>(p + i * sizeof(T)));
}

// Narrows the declared dimensions to int. An empty list stays empty, which is the shape of a
// scalar, and a dimension of 0 passes here; parseTensorContent decides whether it is allowed.
vector<int> tensorDims(const onnx::TensorProto& t)
{
  vector<int> dims;
  dims.reserve(t.dims_size());
  for (int64_t d : t.dims()) {
    if (d < 0)
      throw runtime_error("Error when parsing tensor: tensor " + t.name() + " declares a negative dimension size " +
                          to_string(d));
    // Checked before the cast below, since a size such as 2^32 + 3 would typically narrow to 3 and
    // pass for a valid dimension.
    if (d > numeric_limits<int32_t>::max())
      throw runtime_error("Error when parsing tensor: tensor " + t.name() + " declares a dimension size " +
                          to_string(d) + ", outside the 32-bit integer range");
    dims.push_back(static_cast<int>(d));
  }
  return dims;
}

} // namespace

// An empty result is no error: it tells parseTensorContent to decode raw_data instead, for a type
// without a case here as much as for an empty list.
vector<double> NeuralNetOnnxParser::parseTypeExplicitTensorContent(const onnx::TensorProto& t)
{
  switch (t.data_type()) {
  case onnx::TensorProto::FLOAT:
    return vector<double>(t.float_data().begin(), t.float_data().end());
  case onnx::TensorProto::INT32:
    return vector<double>(t.int32_data().begin(), t.int32_data().end());
  case onnx::TensorProto::INT64:
    return vector<double>(t.int64_data().begin(), t.int64_data().end());
  case onnx::TensorProto::DOUBLE:
    return vector<double>(t.double_data().begin(), t.double_data().end());
  case onnx::TensorProto::UINT64:
    return vector<double>(t.uint64_data().begin(), t.uint64_data().end());
  default:
    return {};
  }
}

vector<double> NeuralNetOnnxParser::parseRawDataTensorContent(const onnx::TensorProto& t)
{
  vector<double> values;
  const string& raw = t.raw_data();
  switch (t.data_type()) {
  case onnx::TensorProto::FLOAT:
    decodeRaw<float>(values, raw);
    break;
  case onnx::TensorProto::UINT8:
    decodeRaw<uint8_t>(values, raw);
    break;
  case onnx::TensorProto::INT8:
    decodeRaw<int8_t>(values, raw);
    break;
  case onnx::TensorProto::UINT16:
    decodeRaw<uint16_t>(values, raw);
    break;
  case onnx::TensorProto::INT16:
    decodeRaw<int16_t>(values, raw);
    break;
  case onnx::TensorProto::INT32:
    decodeRaw<int32_t>(values, raw);
    break;
  case onnx::TensorProto::INT64:
    decodeRaw<int64_t>(values, raw);
    break;
  case onnx::TensorProto::BOOL:
    // Any non-zero byte is true, so a stored 2 becomes 1.0 and later arithmetic sees only 0 and 1.
    decodeRaw<uint8_t>(values, raw);
    for (double& v : values)
      v = v != 0 ? 1.0 : 0.0;
    break;
  case onnx::TensorProto::DOUBLE:
    decodeRaw<double>(values, raw);
    break;
  case onnx::TensorProto::UINT32:
    decodeRaw<uint32_t>(values, raw);
    break;
  case onnx::TensorProto::UINT64:
    decodeRaw<uint64_t>(values, raw);
    break;
  default:
    refuseDataType(t.data_type());
  }
  return values;
}

// Works in a fixed order: shape, count of values present, comparison of the two, decoding, then
// the finiteness check. Every check comes before out is assigned, so a refused tensor leaves the
// caller's object as it was.
void NeuralNetOnnxParser::parseTensorContent(const onnx::TensorProto& t, DoubleTensor& out)
{
  vector<int> dims = tensorDims(t);
  // The count of values present is known before decoding: the shape is checked against it first, so a
  // declared shape never drives an allocation beyond what the file holds.
  size_t found = typedListSize(t);
  // A tensor that really holds no values also comes through here and ends with found still 0,
  // provided its type is supported.
  if (found == 0) {
    size_t elementSize = rawElementSize(t.data_type());
    if (elementSize == 0)
      refuseDataType(t.data_type());
    found = t.raw_data().size() / elementSize;
  }
  // The product saturates at 2^62 instead of overflowing. Dimensions {3, 4} give 1, 3, 12, and an
  // empty list leaves 1, the single value of a scalar. The + 1 in the divisor keeps a dimension of
  // 0 from dividing by zero, and since cap / 1 is not below cap, a 0 after saturation still brings
  // the product to 0.
  uint64_t declared = 1;
  const uint64_t cap = uint64_t(1) << 62;
  for (int d : dims)
    declared = (declared > cap / (static_cast<uint64_t>(d) + 1)) ? cap : declared * d;
  if (declared != found)
    throw runtime_error("Error when parsing tensor: tensor declares a shape with " + to_string(declared) +
                        " values but the actual number of values found is " + to_string(found));
  // Dense tensors of order 2 or more cannot hold an empty dimension.
  if (declared == 0 && dims.size() >= 2)
    throw runtime_error("Error when parsing tensor: tensor " + t.name() +
                        " has an empty dimension, which is supported for one-dimensional tensors only");
  // The typed list takes precedence over the raw bytes, the same preference by which found was
  // counted above; changing one without the other would let the checked count differ from the
  // decoded one.
  vector<double> values = parseTypeExplicitTensorContent(t);
  if (values.empty())
    values = parseRawDataTensorContent(t);
  // A value that is not finite computes nothing a layer can hold, and a scalar's polynomial cannot even compare it.
  for (double v : values)
    if (!std::isfinite(v))
      throw runtime_error("Error when parsing tensor: tensor " + t.name() + " holds " + shortNumber(v) +
                          ", a value that is not finite, which no layer can hold");
  out = DoubleTensor(dims);
  out.init(values, false);
}

// Scans the initializers and returns the first match as a pointer into the model, which stays the
// owner, or nullptr when the name is not an initializer.
const onnx::TensorProto* NeuralNetOnnxParser::getTensorByName(const string& name) const
{
  for (const onnx::TensorProto& t : model->graph().initializer())
    if (t.name() == name)
      return &t;
  return nullptr;
}

// Reads the declared dimensions only, without decoding values or comparing their count with the
// shape, and leaves the tensors cache untouched.
vector<int> NeuralNetOnnxParser::getTensorShapeByName(const string& name) const
{
  const onnx::TensorProto* t = getTensorByName(name);
  if (t == nullptr)
    throw runtime_error("No tensor exists under the name " + name);
  return tensorDims(*t);
}

void NeuralNetOnnxParser::parseTensorContent(const string& name, DoubleTensor& out) const
{
  const onnx::TensorProto* t = getTensorByName(name);
  if (t == nullptr)
    throw runtime_error("No tensor exists under the name " + name);
  parseTensorContent(*t, out);
}

// The entry point for constants whose values will be computed with. Items marked in
// batchSizeEntries are refused first; code that can handle such marks calls importShapeTensor
// directly.
DoubleTensor& NeuralNetOnnxParser::importTensor(const string& dataItemName)
{
  if (holdsBatchSize(dataItemName))
    refuseBatchSize(dataItemName);
  return importShapeTensor(dataItemName);
}

// Throws on every call. Outside the processing of a node currentNode is null, and the message then
// speaks of the network as a whole.
void NeuralNetOnnxParser::refuseBatchSize(const string& dataItemName, const string& where) const
{
  throw runtime_error((currentNode != nullptr ? nodeRef(*currentNode) : string("The network")) + where +
                      " computes with " + dataItemName +
                      ", which holds the batch size the model input leaves symbolic: it has no value to fold into a "
                      "constant. Only a Reshape may take it, as the first entry of its shape (as exporters write "
                      "x.view(x.size(0), -1)); otherwise give the model input's first dimension a size");
}

// Copies the per-entry marks when an item's values pass unchanged to another name. Without it the
// new name would look like an ordinary constant and importTensor would accept it.
void NeuralNetOnnxParser::carryBatchSize(const string& from, const string& to)
{
  auto it = batchSizeEntries.find(from);
  if (it != batchSizeEntries.end())
    batchSizeEntries[to] = it->second;
}

// Decodes an initializer on first use and serves it from tensors afterwards. Constants computed
// during the import sit in the same map, so they are found without being initializers. The
// returned reference is to the cached tensor: a caller that reshapes it must copy first.
DoubleTensor& NeuralNetOnnxParser::importShapeTensor(const string& dataItemName)
{
  if (tensors.count(dataItemName) == 0) {
    DoubleTensor dt;
    parseTensorContent(dataItemName, dt);
    tensors.emplace(dataItemName, std::move(dt));
  }
  validateAndFillTensorAndCoeffsState(dataItemName);
  return tensors.at(dataItemName);
}

// Only an empty shape qualifies: a tensor of shape [1] holds one value but has order 1 and is
// refused.
double NeuralNetOnnxParser::importScalar(const string& dataItemName)
{
  const DoubleTensor& dt = importTensor(dataItemName);
  if (dt.order() != 0 || dt.size() != 1)
    throw runtime_error("Expected data item " + dataItemName +
                        " to contain a tensor with single scalar value with an empty shape, tensor has size " +
                        to_string(dt.size()) + " and shape " + vectorToString(dt.getShape(), false, true));
  return dt.at(0);
}

bool NeuralNetOnnxParser::doesTensorExist(const string& dataItemName) const { return tensors.count(dataItemName) > 0; }

bool NeuralNetOnnxParser::doesCoeffsStateExist(const string& dataItemName) const
{
  return coeffsStates.count(dataItemName) > 0;
}

bool NeuralNetOnnxParser::isConstantCoeffsState(const string& dataItemName) const
{
  auto it = coeffsStates.find(dataItemName);
  return it != coeffsStates.end() && it->second.isConstant();
}

// An item without a coefficients state counts as a weight, so a tensor of order 1 or more does,
// but so does a name nothing has registered yet. Callers that need the values must import the
// tensor as well.
bool NeuralNetOnnxParser::isWeight(const string& dataItemName) const
{
  return !doesCoeffsStateExist(dataItemName) || isConstantCoeffsState(dataItemName);
}

// The tensor must already be in tensors when the item is a weight. This and isNonScalarWeight are
// both false for network data, so one is not the negation of the other.
bool NeuralNetOnnxParser::isScalarWeight(const string& dataItemName) const
{
  if (!isWeight(dataItemName))
    return false;
  always_assert(doesTensorExist(dataItemName));
  return tensors.at(dataItemName).order() == 0;
}

bool NeuralNetOnnxParser::isNonScalarWeight(const string& dataItemName) const
{
  if (!isWeight(dataItemName))
    return false;
  always_assert(doesTensorExist(dataItemName));
  return tensors.at(dataItemName).order() > 0;
}

// Keeps the two maps in step. A scalar constant is in both with the same value, a tensor of higher
// order is in tensors alone, and network data is in coeffsStates alone. The missing half is filled
// in, and a contradiction trips an assertion.
void NeuralNetOnnxParser::validateAndFillTensorAndCoeffsState(const string& dataItemName)
{
  auto csIt = coeffsStates.find(dataItemName);
  auto tIt = tensors.find(dataItemName);
  if (csIt != coeffsStates.end()) {
    const CoefficientsState& cs = csIt->second;
    if (!cs.isConstant()) {
      always_assert(!doesTensorExist(dataItemName));
      return;
    }
    if (tIt == tensors.end()) {
      DoubleTensor dt(vector<int>{});
      dt.init(vector<int>{}, vector<double>{cs.readConstant()}, false);
      tensors.emplace(dataItemName, std::move(dt));
      return;
    }
    const DoubleTensor& dt = tIt->second;
    always_assert(dt.order() == 0);
    always_assert(dt.size() == 1);
    always_assert(cs.readConstant() == dt.at(0));
    return;
  }
  // A name in neither map is taken for network data, so constants have to be imported before this
  // is called for them.
  if (tIt == tensors.end()) {
    coeffsStates.emplace(dataItemName, CoefficientsState::getDefault(dataItemName));
    return;
  }
  const DoubleTensor& dt = tIt->second;
  if (dt.order() == 0) {
    always_assert(dt.size() == 1);
    coeffsStates.emplace(dataItemName, CoefficientsState::getConstant(dataItemName, dt.at(0)));
  }
}

void NeuralNetOnnxParser::validateAndFillTensorAndCoeffsState(const onnx::NodeProto& node)
{
  assertNumOutputs(node, 1);
  validateAndFillTensorAndCoeffsState(node.output(0));
}

// Makes sure the item has a node that a layer can take as input. Polynomial operations pending in
// its coefficients state are turned into one polynomial node here; an item that already has a node
// is left alone.
void NeuralNetOnnxParser::addActivationLayerIfNeeded(const string& dataItemName)
{
  if (isWeight(dataItemName))
    throw runtime_error(dataItemName + " is computed from constants alone, where the operator takes the network's "
                        "data, computed from its input");
  if (nodes.count(dataItemName) > 0)
    return;
  // The lookup cannot fail: an item without a state is a weight and was refused above.
  const CoefficientsState cs = coeffsStates.at(dataItemName);
  // A default state has nothing to compute, so the item shares its source's node and no layer is
  // added.
  if (cs.isDefault()) {
    markContinuingDataItem(cs.getSource(), dataItemName);
    return;
  }
  shared_ptr<TcNode> node = addNode(dataItemName, NODE_POLYNOMIAL, {cs.getSource()});
  auto& poly = dynamic_cast<PolyNode&>(*node);
  poly.coefs = cs.getCoeffs();
  poly.activationType = PolyNode::polyActivation;
  poly.stepValidateAndInitPlainInfo();
  // emplace would keep an existing entry, hence the erase. The fresh default state makes later
  // operators start from the node's output; with the old one the polynomial would be applied a
  // second time.
  coeffsStates.erase(dataItemName);
  coeffsStates.emplace(dataItemName, CoefficientsState::getDefault(dataItemName));
}

// Gives one node a second name; no layer is added, and both names then point to the same object.
// The existing item must have a node and the new one must not.
void NeuralNetOnnxParser::markContinuingDataItem(const string& existingItem, const string& newItem)
{
  if (nodes.count(newItem) > 0)
    throw runtime_error("Already added node corresponding to item " + newItem);
  auto it = nodes.find(existingItem);
  if (it == nodes.end())
    throw runtime_error("No node corresponding to item " + existingItem);
  nodes[newItem] = it->second;
}

} // namespace ulvarix
