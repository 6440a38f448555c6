/*
 * Records operations as nodes of the context's circuit instead of computing them. An operation
 * builds its node and passes it to recordUnary, recordBinary or recordPlain, which takes a fresh
 * id, links the node to the old id as input, sets chain index and device, and logs it. The
 * ciphertext then stands for the new node, so a series of calls becomes a chain of nodes. The
 * operations leave rawVals untouched; its length serves to check operand sizes. Loading enters the
 * values as a new input node.
 */
#include "hebase/mockup/CircuitCiphertext.h"

#include <stdexcept>
#include <string>

#include "circuit/OperationNodes.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/CircuitPlaintext.h"
#include "hebase/utils/BinIoUtils.h"

using namespace std;

namespace ulvarix {

using namespace circuit;

namespace {

constexpr int32_t MAX_VALUES = 100000;

} // namespace

CircuitCiphertext::CircuitCiphertext(const CircuitContext& context) : AbstractCiphertext(context), context(context)
{
}

void CircuitCiphertext::setNewId() { id = context.getCircuit().takeNewNodeId(); }

// Sizes must match in every case, chain indexes only where the traits leave them to the caller.
// The traits a CircuitContext starts with manage them automatically, but imitate copies those of
// another context; if these do not, operands at 5 and 4 are refused. otherKind only serves the
// wording of the error.
void CircuitCiphertext::validateSizeAndChainIndex(std::size_t otherSize, int otherChainIndex, const char* otherKind) const
{
  if (rawVals.size() != otherSize)
    throw invalid_argument("mismatching sizes");
  if (context.getTraits().getAutomaticallyManagesChainIndices())
    return;
  if (getChainIndex() != otherChainIndex)
    throw invalid_argument("CircuitCiphertext: mismatching chain indexes. This ciphertext: " +
                           to_string(getChainIndex()) + ", other " + otherKind + ": " + to_string(otherChainIndex));
}

void CircuitCiphertext::validateCompatibility(const CircuitCiphertext& other) const
{
  validateSizeAndChainIndex(other.rawVals.size(), other.getChainIndex(), "ciphertext");
}

void CircuitCiphertext::validateCompatibility(const CircuitPlaintext& other) const
{
  validateSizeAndChainIndex(other.getRawVals().size(), other.getChainIndex(), "plaintext");
}

// Common path of the one-operand operations. The old id is saved before setNewId replaces it: a
// ciphertext at node 7 that receives id 8 is recorded as node 8 with input 7. A resultChainIndex
// of 0 or more becomes the tracked index, while -1 keeps the current one. Logging comes last, when
// the node has its id, input, chain index and device.
void CircuitCiphertext::recordUnary(shared_ptr<Node> node, int resultChainIndex)
{
  uint64_t in = id;
  setNewId();
  node->setId(id);
  node->setExecutionIndex(static_cast<int32_t>(id));
  node->addInputId(in);
  if (resultChainIndex >= 0)
    chainIndex = resultChainIndex;
  node->setChainIndex(chainIndex);
  node->setRecordedDevice(device);
  context.logOperator(node);
}

// The cast and the validation come before any change, so a ciphertext of another back end
// (std::bad_cast) or a mismatch (std::invalid_argument) leaves this object and the circuit as they
// were. The other operand is only read.
void CircuitCiphertext::recordBinary(shared_ptr<Node> node, const AbstractCiphertext& other, int resultChainIndex)
{
  const CircuitCiphertext& o = dynamic_cast<const CircuitCiphertext&>(other);
  validateCompatibility(o);
  // Both ids are read before setNewId because other may be this same object: adding node 7 to
  // itself must record inputs 7 and 7, not 7 and the new id.
  uint64_t first = id;
  uint64_t second = o.id;
  setNewId();
  node->setId(id);
  node->setExecutionIndex(static_cast<int32_t>(id));
  node->addInputId(first);
  node->addInputId(second);
  if (resultChainIndex >= 0)
    chainIndex = resultChainIndex;
  node->setChainIndex(chainIndex);
  node->setRecordedDevice(device);
  context.logOperator(node);
}

// Works like recordBinary with the plaintext's id as second input. The node goes through
// logPlaintextOperator, since logOperator refuses nodes of kind KIND_BINARY_PTXT and the plaintext
// may need an input node of its own.
void CircuitCiphertext::recordPlain(shared_ptr<BinaryPtxtNode> node, const AbstractPlaintext& other,
                                    int resultChainIndex)
{
  const CircuitPlaintext& p = dynamic_cast<const CircuitPlaintext&>(other);
  validateCompatibility(p);
  uint64_t first = id;
  setNewId();
  node->setId(id);
  node->setExecutionIndex(static_cast<int32_t>(id));
  node->addInputId(first);
  node->addInputId(p.getId());
  if (resultChainIndex >= 0)
    chainIndex = resultChainIndex;
  node->setChainIndex(chainIndex);
  node->setRecordedDevice(device);
  context.logPlaintextOperator(node, p);
}

void CircuitCiphertext::add(const AbstractCiphertext& o)
{
  TimerSection timer("CircuitCiphertext::add");
  recordBinary(make_shared<AddNode>(), o, -1);
}

void CircuitCiphertext::addRaw(const AbstractCiphertext& o)
{
  TimerSection timer("CircuitCiphertext::addRaw");
  recordBinary(make_shared<AddRawNode>(), o, -1);
}

void CircuitCiphertext::sub(const AbstractCiphertext& o)
{
  TimerSection timer("CircuitCiphertext::sub");
  recordBinary(make_shared<SubNode>(), o, -1);
}

void CircuitCiphertext::subRaw(const AbstractCiphertext& o)
{
  TimerSection timer("CircuitCiphertext::subRaw");
  recordBinary(make_shared<SubRawNode>(), o, -1);
}

// The result sits one chain index lower: operands at 5 give a product at 4. multiplyRaw instead
// stays at 5, and a following rescaleRaw takes it to 4. The plaintext products and the squares
// follow the same pattern.
void CircuitCiphertext::multiply(const AbstractCiphertext& o)
{
  TimerSection timer("CircuitCiphertext::multiply");
  recordBinary(make_shared<MulNode>(), o, lowered());
}

void CircuitCiphertext::multiplyRaw(const AbstractCiphertext& o)
{
  TimerSection timer("CircuitCiphertext::multiplyRaw");
  recordBinary(make_shared<MulRawNode>(), o, -1);
}

void CircuitCiphertext::addPlain(const AbstractPlaintext& o)
{
  TimerSection timer("CircuitCiphertext::addPlain");
  recordPlain(make_shared<AddPlainNode>(), o, -1);
}

void CircuitCiphertext::addPlainRaw(const AbstractPlaintext& o)
{
  TimerSection timer("CircuitCiphertext::addPlainRaw");
  recordPlain(make_shared<AddPlainRawNode>(), o, -1);
}

void CircuitCiphertext::subPlain(const AbstractPlaintext& o)
{
  TimerSection timer("CircuitCiphertext::subPlain");
  recordPlain(make_shared<SubPlainNode>(), o, -1);
}

void CircuitCiphertext::subPlainRaw(const AbstractPlaintext& o)
{
  TimerSection timer("CircuitCiphertext::subPlainRaw");
  recordPlain(make_shared<SubPlainRawNode>(), o, -1);
}

void CircuitCiphertext::multiplyPlain(const AbstractPlaintext& o)
{
  TimerSection timer("CircuitCiphertext::multiplyPlain");
  recordPlain(make_shared<MulPlainNode>(), o, lowered());
}

void CircuitCiphertext::multiplyPlainRaw(const AbstractPlaintext& o)
{
  TimerSection timer("CircuitCiphertext::multiplyPlainRaw");
  recordPlain(make_shared<MulPlainRawNode>(), o, -1);
}

void CircuitCiphertext::square()
{
  TimerSection timer("CircuitCiphertext::square");
  recordUnary(make_shared<SquareNode>(), lowered());
}

void CircuitCiphertext::squareRaw()
{
  TimerSection timer("CircuitCiphertext::squareRaw");
  recordUnary(make_shared<SquareRawNode>(), -1);
}

void CircuitCiphertext::relinearize()
{
  TimerSection timer("CircuitCiphertext::relinearize");
  recordUnary(make_shared<RelinNode>(), -1);
}

void CircuitCiphertext::rescale()
{
  TimerSection timer("CircuitCiphertext::rescale");
  recordUnary(make_shared<RescNode>(), lowered());
}

void CircuitCiphertext::rescaleRaw()
{
  TimerSection timer("CircuitCiphertext::rescaleRaw");
  recordUnary(make_shared<RescRawNode>(), lowered());
}

void CircuitCiphertext::negate()
{
  TimerSection timer("CircuitCiphertext::negate");
  recordUnary(make_shared<NegNode>(), -1);
}

void CircuitCiphertext::conjugate()
{
  TimerSection timer("CircuitCiphertext::conjugate");
  recordUnary(make_shared<ConjNode>(), -1);
}

void CircuitCiphertext::conjugateRaw()
{
  TimerSection timer("CircuitCiphertext::conjugate");
  recordUnary(make_shared<ConjRawNode>(), -1);
}

void CircuitCiphertext::multiplyImaginaryUnit()
{
  TimerSection timer("CircuitCiphertext::multiplyImaginaryUnit");
  recordUnary(make_shared<MultiplyImaginaryUnitNode>(), -1);
}

// Uses up one chain index, unlike negate, conjugate and multiplyImaginaryUnit, which keep it.
void CircuitCiphertext::nullifyImaginaryPart()
{
  TimerSection timer("CircuitCiphertext::nullifyImaginaryPart");
  recordUnary(make_shared<NullifyImaginaryPartNode>(), lowered());
}

void CircuitCiphertext::setChainIndex(int v)
{
  TimerSection timer("CircuitCiphertext::setChainIndex");
  // The 0 is a placeholder id that recordUnary overwrites with the new one; the same holds for the
  // rotate, scalar and device nodes below.
  recordUnary(make_shared<SetCINode>(0, v), v);
}

void CircuitCiphertext::rotate(int n)
{
  TimerSection timer("CircuitCiphertext::rotate");
  recordUnary(make_shared<RotateNode>(0, n), -1);
}

void CircuitCiphertext::addScalar(int v)
{
  TimerSection timer("CircuitCiphertext::addScalar");
  recordUnary(make_shared<AddScalarIntNode>(0, v), -1);
}

void CircuitCiphertext::addScalar(double v)
{
  TimerSection timer("CircuitCiphertext::addScalar");
  recordUnary(make_shared<AddScalarDoubleNode>(0, v), -1);
}

void CircuitCiphertext::multiplyScalar(int v)
{
  TimerSection timer("CircuitCiphertext::multiplyScalar");
  recordUnary(make_shared<MultiplyScalarIntNode>(0, v), -1);
}

// A double factor costs a chain index and an int factor does not: from 5, multiplyScalar(2) stays
// at 5 and multiplyScalar(2.0) goes to 4.
void CircuitCiphertext::multiplyScalar(double v)
{
  TimerSection timer("CircuitCiphertext::multiplyScalar");
  recordUnary(make_shared<MultiplyScalarDoubleNode>(0, v), lowered());
}

void CircuitCiphertext::toDevice(DeviceType type, int deviceId)
{
  TimerSection timer("CircuitCiphertext::toDevice");
  recordUnary(make_shared<ToDeviceNode>(0, make_pair(type, deviceId)), -1);
  // Changed only after recording, so the transfer node carries the device the value came from and
  // later nodes carry the new one.
  device = {type, deviceId};
}

// Adds rotated copies with doubling steps. With rot1 = 1 and rot2 = 8 the steps are 1, 2 and 4,
// which sums rotations 0 to 7 using three rotate nodes and three add nodes. When rot2 is not above
// rot1 the loop does not run and nothing is recorded. With reverse the steps are negated.
void CircuitCiphertext::innerSum(int rot1, int rot2, bool reverse)
{
  TimerSection timer("CircuitCiphertext::innerSum");
  // A step of 0 or below would double forever.
  if (rot1 <= 0 && rot2 > rot1)
    throw invalid_argument("CircuitCiphertext::innerSum - the first rotation must be positive");
  for (int s = rot1; s < rot2; s *= 2) {
    // rotate changes its object in place, so it works on a clone; this ciphertext keeps the
    // running sum and stays the first input of the add.
    shared_ptr<AbstractCiphertext> copy = doClone();
    copy->rotate(reverse ? -s : s);
    add(*copy);
  }
}

void CircuitCiphertext::multiplyByChangingScale(double factor)
{
  TimerSection timer("CircuitCiphertext::multiplyByChangingScale");
  // Refused before anything changes: the recorded values stay those of the ciphertext.
  (void)factor;
  throw runtime_error("Not implemented");
}

int CircuitCiphertext::slotCount() const { return context.slotCount(); }

// The clone keeps the id, so both objects stand for the same node until one of them records an
// operation. No node is logged for the copy itself.
shared_ptr<AbstractCiphertext> CircuitCiphertext::doClone() const
{
  TimerSection timer("CircuitCiphertext::doClone");
  return make_shared<CircuitCiphertext>(*this);
}

// Writes values, chain index, device type and device id, in the order load reads them. The id is
// left out because it only has meaning within this context's circuit. The result is the number of
// bytes, taken from the stream positions.
streamoff CircuitCiphertext::save(ostream& stream) const
{
  streampos start = stream.tellp();
  BinIoUtils::writeComplexVector(stream, rawVals);
  BinIoUtils::writeInt32(stream, chainIndex);
  BinIoUtils::writeInt32(stream, device.first);
  BinIoUtils::writeInt32(stream, device.second);
  return stream.tellp() - start;
}

streamoff CircuitCiphertext::load(istream& stream)
{
  streampos start = stream.tellg();
  rawVals = BinIoUtils::readComplexVector(stream, MAX_VALUES);
  chainIndex = BinIoUtils::readInt32(stream);
  device.first = deviceTypeOf(BinIoUtils::readInt32(stream));
  device.second = BinIoUtils::readInt32(stream);
  // A loaded value has no producer in this circuit, so it gets a fresh id and is logged as an
  // input. This comes after the fields are read, because the input node is made from this object.
  setNewId();
  context.logInputNode(*this);
  return stream.tellg() - start;
}

} // namespace ulvarix
