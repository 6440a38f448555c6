/*
 * Ties labels to circuit nodes and moves ciphertexts in and out through them. An input starts out
 * unlabeled; setLabelCtxt either labels it or, for a computed node, adds an output node to carry
 * the label. A tile tensor is handled as one label per tile plus a recorded shape, which is
 * checked when a tensor is given and used to rebuild one when results are read. Before execution,
 * reuseParams can mark the inputs still unlabeled as persistent.
 */
#include <stdexcept>

#include "circuit/Circuit.h"
#include "circuit/OperationNodes.h"
#include "circuit/SpecialNodes.h"
#include "hebase/CTile.h"
#include "math/CTileTensor.h"

using namespace std;

namespace ulvarix {
namespace circuit {

void Circuit::setUnlabeledInput(const unsigned long long& id, const vector<complex<double>>& values,
                                int32_t chainIndex)
{
  // An id may be recorded only once; a second insertion throws and keeps the first values. The
  // caller is expected to hold mainMutex, as addInputNode does.
  if (unlabeledInputs.count(id) > 0)
    throw runtime_error("Inserting unlabeled ciphertext twice. Id = " + to_string(id));
  unlabeledInputs.emplace(id, LeveledRawValues(values, chainIndex));
}

void Circuit::unsetUnlabeledInput(const unsigned long long& id) { unlabeledInputs.erase(id); }

bool Circuit::isUnlabeledParameters(const shared_ptr<Node>& node) const
{
  return unlabeledInputs.count(node->getId()) > 0;
}

vector<complex<double>> Circuit::getRawValues(const unsigned long long& id) const
{
  lock_guard<mutex> lock(mainMutex);
  auto it = nodeById.find(id);
  // An unknown id and a node that is no plaintext input both end up as null here, so they give the
  // same error.
  auto p = it == nodeById.end() ? nullptr : dynamic_pointer_cast<InputPtxtNode>(it->second);
  if (p == nullptr)
    throw runtime_error("Cannot find plaintext with id " + to_string(id));
  const LeveledRawValues& v = p->getValues();
  if (v.getType() == LeveledRawValues::COMPLEX_VALUES)
    return v.getComplexVals();
  // Real values are kept as doubles; hand them back in the complex form they were recorded in.
  vector<double> reals =
      v.getType() == LeveledRawValues::PACKED_DOUBLE_VALUES ? v.unpack8dup64() : v.getDoubleVals();
  vector<complex<double>> res;
  res.reserve(reals.size());
  for (double r : reals)
    res.emplace_back(r, 0);
  return res;
}

void Circuit::setLabelCtxt(const string& label, uint64_t id)
{
  shared_ptr<Node> node = getNodeById(id);
  shared_ptr<Node> named = node;
  // A node without inputs is itself an input of the circuit: it takes the label directly and stops
  // being an unlabeled parameter. A computed node is left as it is, and the label goes to a new
  // output node fed by it, with the same chain index and device.
  if (node->getInputIds().empty()) {
    lock_guard<mutex> lock(mainMutex);
    unlabeledInputs.erase(id);
  } else {
    // The output node is added before the main mutex is taken: recording-phase adds take a shard mutex.
    auto out = make_shared<OutputNode>(takeNewNodeId());
    out->addInputId(id);
    out->setChainIndex(node->getChainIndex());
    out->setRecordedDevice(node->getRecordedDevice());
    named = addNode(out);
  }
  lock_guard<mutex> lock(mainMutex);
  // emplace does not overwrite, so a label already in use keeps the node it was first given.
  labels.emplace(label, named->getId());
}

unsigned long long Circuit::getNodeIdByLabel(const string& label) const
{
  auto it = labels.find(label);
  if (it == labels.end())
    throw invalid_argument("Unknown label " + label);
  return it->second;
}

string Circuit::getTileTensorTileLabel(const string& label, int32_t index)
{
  // Tile numbers in labels start at 1: index 0 of "x" becomes "x-tensor-1". Writing and reading
  // tensors both go through this method, so the two sides agree on the names.
  return label + "-tensor-" + to_string(index + 1);
}

void Circuit::setTensorMetadata(const string& label, const TTShape& shape)
{
  lock_guard<mutex> lock(mainMutex);
  tensorMetadata.emplace(label, shape);
}

const TTShape& Circuit::getTensorMetadataShape(const string& label) const
{
  lock_guard<mutex> lock(mainMutex);
  auto it = tensorMetadata.find(label);
  if (it == tensorMetadata.end())
    throw runtime_error("No tensor-shape registered wit label " + label);
  return it->second;
}

shared_ptr<Node> Circuit::nodeOfLabel(const string& label) const { return getNodeById(getNodeIdByLabel(label)); }

void Circuit::setByLabelShare(const string& label, shared_ptr<CTile> tile)
{
  // The cast is to a reference, so a label that names anything but an input ciphertext throws
  // bad_cast instead of yielding null.
  InputCtxtNode& node = dynamic_cast<InputCtxtNode&>(*nodeOfLabel(label));
  node.initOutput(std::move(tile));
}

void Circuit::setByLabelCopy(const string& label, const CTile& tile)
{
  // The move to the node's execution device is made on a fresh copy, because the caller's tile is
  // const. The node must have an execution device by now.
  auto copy = make_shared<CTile>(tile);
  shared_ptr<Node> node = nodeOfLabel(label);
  const DeviceId& d = node->getExecutionDevice().value();
  copy->toDevice(d.first, d.second);
  setByLabelShare(label, copy);
}

void Circuit::validateTensorShape(const string& label, const TTShape& shape, int anySizeDim) const
{
  TTShape recorded;
  {
    // The shape is copied out under the lock, so the comparisons and message building below run
    // without holding it. A label with no recorded shape has nothing to be compared with and is
    // accepted.
    lock_guard<mutex> lock(mainMutex);
    auto it = tensorMetadata.find(label);
    if (it == tensorMetadata.end())
      return;
    recorded = it->second;
  }
  auto refuse = [&](const string& why) {
    throw invalid_argument("The tile tensor given for \"" + label + "\", of shape " + shape.toString() +
                           ", does not fit the shape " + recorded.toString() + " the circuit was recorded for: " + why);
  };
  // Has to come before the loop, which uses the same index d for both shapes. refuse throws, so
  // nothing after a failed check is reached.
  if (shape.getNumDims() != recorded.getNumDims())
    refuse("it has " + to_string(shape.getNumDims()) + " dims, the circuit " + to_string(recorded.getNumDims()));
  if (shape.isDiagonalized() != recorded.isDiagonalized())
    refuse(string("it is ") + (shape.isDiagonalized() ? "" : "not ") + "diagonalized");
  for (int d = 0; d < shape.getNumDims(); ++d) {
    const TTDim& g = shape.getDim(d);
    const TTDim& r = recorded.getDim(d);
    const string dim = "dim " + to_string(d);
    // Sizes must match exactly except in anySizeDim, which may be smaller. With 100 elements
    // recorded, 60 pass there and 120 are refused, while any other dimension needs exactly 100. A
    // negative anySizeDim matches no dimension, so all sizes must then be equal.
    if (d != anySizeDim && g.getOriginalSize() != r.getOriginalSize())
      refuse(dim + " holds " + to_string(g.getOriginalSize()) + " elements, the circuit's " +
             to_string(r.getOriginalSize()));
    // Slots past the recorded elements may have been masked or left out of the recorded computation.
    if (d == anySizeDim && g.getOriginalSize() > r.getOriginalSize())
      refuse(dim + " holds " + to_string(g.getOriginalSize()) + " elements, more than the " +
             to_string(r.getOriginalSize()) + " the circuit was recorded for");
    // This holds for anySizeDim too: fewer elements are accepted only if the tiles are still laid
    // out exactly as recorded.
    if (g.getTileSize() != r.getTileSize() || g.getExternalSize() != r.getExternalSize() ||
        g.isInterleaved() != r.isInterleaved() || g.getNumDuplicated() != r.getNumDuplicated() ||
        g.getIsComplexPacked() != r.getIsComplexPacked() || g.isDiagonalized() != r.isDiagonalized() ||
        g.getDiagonalizedDimIndex() != r.getDiagonalizedDimIndex())
      refuse(dim + " is laid out in tiles otherwise");
    // Unknown slots where the circuit had zeros could carry any value into its results.
    if (g.getAreUnusedSlotsUnknown() && !r.getAreUnusedSlotsUnknown())
      refuse(dim + " has unknown unused slots, which the circuit's input had clear (clear_unknowns clears them)");
  }
}

void Circuit::setByLabelCopy(const string& label, const CTileTensor& tensor, int anySizeDim)
{
  // The whole shape is checked before the first tile is set, so a tensor refused here changes no
  // input node.
  validateTensorShape(label, tensor.getShape(), anySizeDim);
  int n = tensor.getShape().getNumUsedTiles();
  for (int i = 0; i < n; ++i)
    setByLabelCopy(getTileTensorTileLabel(label, i), tensor.getTileByFlatIndex(i));
}

shared_ptr<CTile> Circuit::getCTileByLabel(const string& label) const
{
  // Gives null when the node has no output or its output is not a CTile; getCTileTensorByLabel
  // turns that null into an error naming the tile.
  return dynamic_pointer_cast<CTile>(nodeOfLabel(label)->getOutput());
}

void Circuit::getCTileTensorByLabel(const string& label, CTileTensor& out) const
{
  TTShape shape = getTensorMetadataShape(label);
  int n = shape.getNumUsedTiles();
  vector<CTile> tiles;
  tiles.reserve(n);
  for (int i = 0; i < n; ++i) {
    string tileLabel = getTileTensorTileLabel(label, i);
    shared_ptr<CTile> t = getCTileByLabel(tileLabel);
    if (t == nullptr)
      throw runtime_error("Circuit::getCTileTensorByLabel - no ciphertext output for label " + tileLabel);
    tiles.push_back(*t);
  }
  // out also serves as an argument, since it supplies the context, so it must already belong to
  // one. It is assigned only once all tiles are found, and a missing tile leaves it unchanged.
  out = CTileTensor::internalCreateFromCTileVector(out.getHeContext(), shape, tiles);
}

void Circuit::reuseParams(bool reuse)
{
  // Every node is checked before any changes: a refused call leaves every mark as it was.
  vector<shared_ptr<Node>> params;
  // The parameters are the inputs that never got a label, because setLabelCtxt removes the labeled
  // ones from this map.
  for (const auto& e : unlabeledInputs) {
    auto it = nodeById.find(e.first);
    if (it == nodeById.end())
      throw out_of_range("map::at:  key not found");
    // Only turning persistence on can be refused; turning it off needs no such check.
    if (reuse)
      it->second->requireKeepableOutput();
    params.push_back(it->second);
  }
  for (const auto& n : params)
    n->setPersistentOutput(reuse);
}

} // namespace circuit
} // namespace ulvarix
