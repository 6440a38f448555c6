/*
 * Runs the circuit nodes that supply, encode, bootstrap, select or merely order tiles, and saves
 * and loads their parameters. An execute method puts its outputs in place, stores NODE_READY and
 * then notifies its consumers, in that order, because a consumer may refuse an input that is not
 * ready. Extracted message tiles can feed encode nodes, which turn them into plaintexts; a
 * bootstrap pair leaves two outputs for selectors. Each saveImpl has a loadImpl that reads the
 * same fields in the same order.
 */
#include "circuit/SpecialNodes.h"

#include <ostream>
#include <stdexcept>

#include "circuit/OperationNodes.h"
#include "circuit/TensorRepository.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/BootstrapEvaluator.h"

using namespace std;

namespace ulvarix {
namespace circuit {

namespace {

// value() throws bad_optional_access when no device is set, so a node needs its execution device
// before it can encode.
Encoder encoderOn(const HeContext* he, const optional<DeviceId>& device)
{
  Encoder enc(*he);
  const DeviceId& d = device.value();
  enc.setDefaultDevice(d.first, d.second);
  return enc;
}

} // namespace

void InputNodeBase::execute()
{
  // A persistent input kept its output from an earlier run and its consumers already count it as
  // ready; notifying them again would count it twice.
  if (persistentOutput && getState() == NODE_READY)
    return;
  executeOp();
  // The release store follows the writing of the outputs, so a thread that sees NODE_READY through
  // an acquiring load also sees them.
  state.store(NODE_READY, memory_order_release);
  notifyConsumers();
}

// The tile is installed ahead of the run: executeOp of this node is empty, so execute merely marks
// what is already in outputs as ready.
void InputCtxtNode::initOutput(shared_ptr<CTile> tile) { outputs.assign(1, std::move(tile)); }

InputPtxtNode::InputPtxtNode(const unsigned long long& id, const LeveledRawValues& vals)
    : InputNodeBase(id), values(vals)
{
  values.compress();
}

void InputPtxtNode::executeOp()
{
  Encoder enc = encoderOn(heContext, executionDevice);
  auto p = make_shared<PTile>(*heContext);
  switch (values.getType()) {
  case LeveledRawValues::COMPLEX_VALUES:
    enc.encode(*p, values.getComplexVals(), values.getChainIndex());
    break;
  case LeveledRawValues::DOUBLE_VALUES:
    enc.encode(*p, values.getDoubleVals(), values.getChainIndex());
    break;
  case LeveledRawValues::PACKED_DOUBLE_VALUES:
    // Packed values hold 512 doubles and are expanded to the full 32768 before they reach the
    // encoder.
    enc.encode(*p, values.unpack8dup64(), values.getChainIndex());
    break;
  default:
    throw runtime_error("Bad raw values type");
  }
  outputs.assign(1, p);
}

void InputPtxtNode::saveImpl(ostream& out) const
{
  Node::saveImpl(out);
  values.save(out);
}

void InputPtxtNode::loadImpl(istream& in)
{
  Node::loadImpl(in);
  values.load(in);
}

ExtractMTileNode::ExtractMTileNode(const unsigned long long& id, int tensorId, int tileFlatIndex)
    : InputNodeBase(id), tensorId(tensorId), tileFlatIndex(tileFlatIndex)
{
}

void ExtractMTileNode::executeOp()
{
  vector<double> real;
  tensorRepository->extractTileValues(real, tensorId, tileFlatIndex);
  vector<complex<double>> vals;
  // An empty real result means the repository holds this tensor as complex. Real values get a zero
  // imaginary part, because the message tile is set from complex values either way.
  if (real.empty()) {
    tensorRepository->extractTileValues(vals, tensorId, tileFlatIndex);
  } else {
    vals.reserve(real.size());
    for (double v : real)
      vals.emplace_back(v, 0);
  }
  auto m = make_shared<MTile>(*heContext);
  m->set(vals);
  outputs.assign(1, m);
}

void ExtractMTileNode::printGateListParameters(ostream& out) const
{
  out << " Tensor ID: " << tensorId << ", Tile flat index: " << tileFlatIndex;
}

void ExtractMTileNode::saveImpl(ostream& out) const
{
  Node::saveImpl(out);
  BinIoUtils::writeInt32(out, tensorId);
  BinIoUtils::writeInt32(out, tileFlatIndex);
}

void ExtractMTileNode::loadImpl(istream& in)
{
  Node::loadImpl(in);
  tensorId = BinIoUtils::readInt32(in);
  tileFlatIndex = BinIoUtils::readInt32(in);
}

EncodeNode::EncodeNode(const unsigned long long& id, const unsigned long long& inputId, int chainIndex)
    : NonInputNode(id), encodeChainIndex(chainIndex)
{
  addInputId(inputId);
}

void EncodeNode::execute()
{
  always_assert(getInputs().size() == 1);
  const shared_ptr<Node>& in = inputNodes[0];
  if (in->getState() != NODE_READY)
    throw runtime_error("EncodeNode::execute - input node not ready.");
  inputs.clear();
  inputs.push_back(in->getOutput());
  always_assert(getInputs().at(0)->getNumRemainingConsumers() > 0);
  // When one consumer is left, it is this node, so the input tile itself can be moved without
  // disturbing another reader.
  if (in->getNumRemainingConsumers() == 1)
    moveToExecutionDevice(*inputs[0]);
  executeOp();
  // Drops this node's reference before the input counts the consumer off, so that it does not keep
  // the tile alive.
  inputs.clear();
  in->reduceConsumer();
  state.store(NODE_READY, memory_order_release);
  notifyConsumers();
}

void EncodeNode::executeOp()
{
  always_assert(inputs.size() == 1);
  const MTile& m = dynamic_cast<const MTile&>(*inputs[0]);
  Encoder enc = encoderOn(heContext, executionDevice);
  auto p = make_shared<PTile>(*heContext);
  enc.encode(*p, m, encodeChainIndex);
  outputs.assign(1, p);
}

void EncodeNode::saveImpl(ostream& out) const
{
  Node::saveImpl(out);
  BinIoUtils::writeInt32(out, encodeChainIndex);
}

void EncodeNode::loadImpl(istream& in)
{
  Node::loadImpl(in);
  encodeChainIndex = BinIoUtils::readInt32(in);
}

void BootstrapRealNode::execute()
{
  // The outputs start as exclusive copies of the two inputs because executeOp bootstraps them in
  // place; other users of the inputs must not see the change.
  outputs.resize(2);
  outputs[0] = bringExclusiveInputCopy(0);
  outputs[1] = bringExclusiveInputCopy(1);
  executeOp();
  state.store(NODE_READY, memory_order_release);
  notifyConsumers();
}

void BootstrapRealNode::executeOp()
{
  CTile& a = dynamic_cast<CTile&>(*outputs.at(0));
  CTile& b = dynamic_cast<CTile&>(*outputs.at(1));
  // The context's own evaluator, as CTile::bootstrap takes it: its configuration sets the chain index reached.
  heContext->getBootstrapEvaluator().bootstrapRealBounded(a, b, boundBits);
}

BoundedBootstrapRealNode::BoundedBootstrapRealNode(uint64_t id, int bits) : BootstrapRealNode(id)
{
  boundBits = checkedBootstrapBoundBits(bits);
}

void BoundedBootstrapRealNode::saveImpl(ostream& out) const
{
  Node::saveImpl(out);
  BinIoUtils::writeInt32(out, boundBits);
}

void BoundedBootstrapRealNode::loadImpl(istream& in)
{
  Node::loadImpl(in);
  boundBits = readBootstrapBoundBits(in);
}

void SelectorNode::execute()
{
  // For a bootstrap pair, index 0 takes the first refreshed ciphertext and index 1 the second.
  shared_ptr<Tile> tile = bringInputFromOutputsVector(index);
  outputs.assign(1, tile);
  state.store(NODE_READY, memory_order_release);
  notifyConsumers();
}

void SelectorNode::saveImpl(ostream& out) const
{
  Node::saveImpl(out);
  BinIoUtils::writeInt32(out, index);
}

void SelectorNode::loadImpl(istream& in)
{
  Node::loadImpl(in);
  index = BinIoUtils::readInt32(in);
}

void BarrierNode::execute()
{
  // No tile is fetched and outputs stay untouched; each input just has this consumer counted off
  // once it is found ready.
  inputs.clear();
  for (size_t i = 0; i < inputIds.size(); ++i) {
    const shared_ptr<Node>& in = inputNodes.at(i);
    if (in->getState() != NODE_READY)
      throw runtime_error("BarrierNode::execute - input node not ready.");
    in->reduceConsumer();
  }
  state.store(NODE_READY, memory_order_release);
  notifyConsumers();
}

} // namespace circuit
} // namespace ulvarix
