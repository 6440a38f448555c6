/*
 * Connects recorded node classes to the tile calls that carry them out. executeOp checks the
 * number of inputs, casts them to the expected tile types and passes them to the class's
 * executeBinaryOp or executeUnaryOp. Each operation works in place on the first tile, which
 * Node::execute then publishes as the node's output. Operations with a parameter save it after the
 * common node fields and load it in the same order.
 */
#include "circuit/OperationNodes.h"

#include <ostream>
#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"

using namespace std;

namespace ulvarix {
namespace circuit {

// The first tile is overwritten and the second is only read, since other consumers may share it. A
// reference cast throws bad_cast if an input is not a CTile.
void BinaryCtxtNode::executeOp()
{
  always_assert(inputs.size() == 2);
  executeBinaryOp(dynamic_cast<CTile&>(*inputs[0]), dynamic_cast<const CTile&>(*inputs[1]));
}

// Same contract as the ciphertext version, except that the second input must be a PTile.
void BinaryPtxtNode::executeOp()
{
  always_assert(inputs.size() == 2);
  executeBinaryOp(dynamic_cast<CTile&>(*inputs[0]), dynamic_cast<const PTile&>(*inputs[1]));
}

void UnaryNode::executeOp()
{
  always_assert(inputs.size() == 1);
  executeUnaryOp(dynamic_cast<CTile&>(*inputs[0]));
}

namespace {

// Overload resolution picks the writer for GenericUnaryNode's T. A new parameter type needs
// matching writeParam, readParam and printParam overloads plus an explicit instantiation below.
void writeParam(ostream& out, int p) { BinIoUtils::writeInt32(out, p); }
void writeParam(ostream& out, double p) { BinIoUtils::writeDouble(out, p); }
void writeParam(ostream& out, const complex<double>& p) { BinIoUtils::writeComplex(out, p); }
void writeParam(ostream& out, const pair<DeviceType, int>& p)
{
  BinIoUtils::writeInt32(out, p.first);
  BinIoUtils::writeInt32(out, p.second);
}

// Each reader must consume exactly what the writer of the same type produced, or the fields after
// it are misread.
void readParam(istream& in, int& p) { p = BinIoUtils::readInt32(in); }
void readParam(istream& in, double& p) { p = BinIoUtils::readDouble(in); }
void readParam(istream& in, complex<double>& p) { p = BinIoUtils::readComplex(in); }
void readParam(istream& in, pair<DeviceType, int>& p)
{
  p.first = deviceTypeOf(BinIoUtils::readInt32(in));
  p.second = BinIoUtils::readInt32(in);
}

void printParam(ostream& out, int p) { out << " " << p; }
void printParam(ostream& out, double p) { out << " " << p; }
// Complex parameters are left out of the gate list, so such a node shows just its input ids.
void printParam(ostream&, const complex<double>&) {}
void printParam(ostream& out, const pair<DeviceType, int>& p)
{
  // A device pair prints as one word, for example GPU1 for device 1 of type GPU.
  out << " " << (p.first == DEVICE_CPU ? "CPU" : "GPU") << p.second;
}

} // namespace

// The common fields go first because loadImpl restores the base before the parameter.
template <typename T>
void GenericUnaryNode<T>::saveImpl(ostream& out) const
{
  Node::saveImpl(out);
  writeParam(out, parameter);
}

template <typename T>
void GenericUnaryNode<T>::loadImpl(istream& in)
{
  Node::loadImpl(in);
  readParam(in, parameter);
}

template <typename T>
void GenericUnaryNode<T>::printGateListParameters(ostream& out) const
{
  Node::printGateListParameters(out);
  printParam(out, parameter);
}

// The template's members are defined in this source file, so each T used elsewhere must be
// instantiated here to link.
template class GenericUnaryNode<int>;
template class GenericUnaryNode<double>;
template class GenericUnaryNode<complex<double>>;
template class GenericUnaryNode<pair<DeviceType, int>>;

// In these overrides a receives the result and b is left as it was.
void AddNode::executeBinaryOp(CTile& a, const CTile& b) { a.add(b); }
void AddRawNode::executeBinaryOp(CTile& a, const CTile& b) { a.addRaw(b); }
void MulNode::executeBinaryOp(CTile& a, const CTile& b) { a.multiply(b); }
void MulRawNode::executeBinaryOp(CTile& a, const CTile& b) { a.multiplyRaw(b); }
void SubNode::executeBinaryOp(CTile& a, const CTile& b) { a.sub(b); }
void SubRawNode::executeBinaryOp(CTile& a, const CTile& b) { a.subRaw(b); }
void AddPlainNode::executeBinaryOp(CTile& a, const PTile& b) { a.addPlain(b); }
void AddPlainRawNode::executeBinaryOp(CTile& a, const PTile& b) { a.addPlainRaw(b); }
void SubPlainNode::executeBinaryOp(CTile& a, const PTile& b) { a.subPlain(b); }
void SubPlainRawNode::executeBinaryOp(CTile& a, const PTile& b) { a.subPlainRaw(b); }
void MulPlainNode::executeBinaryOp(CTile& a, const PTile& b) { a.multiplyPlain(b); }
void MulPlainRawNode::executeBinaryOp(CTile& a, const PTile& b) { a.multiplyPlainRaw(b); }
// Nothing to compute: the input tile passes through unchanged and becomes this node's output.
void OutputNode::executeUnaryOp(CTile&) {}
void SquareNode::executeUnaryOp(CTile& a) { a.square(); }
void SquareRawNode::executeUnaryOp(CTile& a) { a.squareRaw(); }
void RelinNode::executeUnaryOp(CTile& a) { a.relinearize(); }
void RescNode::executeUnaryOp(CTile& a) { a.rescale(); }
void RescRawNode::executeUnaryOp(CTile& a) { a.rescaleRaw(); }
void NegNode::executeUnaryOp(CTile& a) { a.negate(); }
void ConjNode::executeUnaryOp(CTile& a) { a.conjugate(); }
void ConjRawNode::executeUnaryOp(CTile& a) { a.conjugateRaw(); }
void BootstrapNode::executeUnaryOp(CTile& a)
{
  // A negative bound selects the plain bootstrap; 0 is a valid bound and takes the bounded path.
  if (boundBits < 0)
    a.bootstrap();
  else
    a.bootstrapBounded(boundBits);
}

// Returns the value so it can be used within an assignment. Both ends of the range are accepted.
int checkedBootstrapBoundBits(int bits)
{
  if (bits < 0 || bits > MAX_BOOTSTRAP_BOUND_BITS)
    throw invalid_argument("A bounded bootstrap's bound bits must lie in [0, " +
                           to_string(MAX_BOOTSTRAP_BOUND_BITS) + "], not " + to_string(bits));
  return bits;
}

// Applies the same range as checkedBootstrapBoundBits but throws runtime_error, since here the bad
// value comes from the stream and not from a caller's argument.
int readBootstrapBoundBits(istream& in)
{
  int32_t bits = BinIoUtils::readInt32(in);
  if (bits < 0 || bits > MAX_BOOTSTRAP_BOUND_BITS)
    throw runtime_error("A saved bounded bootstrap carries bound bits " + to_string(bits) + ", outside [0, " +
                        to_string(MAX_BOOTSTRAP_BOUND_BITS) + "]: the file is damaged");
  return bits;
}

BoundedBootstrapNode::BoundedBootstrapNode(uint64_t id, int bits) : BootstrapNode(id)
{
  // The check runs once the base is built; if it throws, construction fails and no node with a bad
  // bound exists.
  boundBits = checkedBootstrapBoundBits(bits);
}

void BoundedBootstrapNode::saveImpl(ostream& out) const
{
  Node::saveImpl(out);
  BinIoUtils::writeInt32(out, boundBits);
}

// Reads the bound after the common fields, as saveImpl wrote them, and range-checks it before
// storing.
void BoundedBootstrapNode::loadImpl(istream& in)
{
  Node::loadImpl(in);
  boundBits = readBootstrapBoundBits(in);
}

void MultiplyImaginaryUnitNode::executeUnaryOp(CTile& a) { a.multiplyImaginaryUnit(); }
void NullifyImaginaryPartNode::executeUnaryOp(CTile& a) { a.nullifyImaginaryPart(); }
void RotateNode::executeUnaryOp(CTile& a) { a.rotate(parameter); }
void SetCINode::executeUnaryOp(CTile& a) { a.setChainIndex(parameter); }
void AddScalarIntNode::executeUnaryOp(CTile& a) { a.addScalar(parameter); }
void MultiplyScalarIntNode::executeUnaryOp(CTile& a) { a.multiplyScalar(parameter); }
void AddScalarDoubleNode::executeUnaryOp(CTile& a) { a.addScalar(parameter); }
void MultiplyScalarDoubleNode::executeUnaryOp(CTile& a) { a.multiplyScalar(parameter); }
void AddScalarComplexNode::executeUnaryOp(CTile& a) { a.addScalar(parameter); }
void MultiplyScalarComplexNode::executeUnaryOp(CTile& a) { a.multiplyScalar(parameter); }
// Under Node::execute the tile is first brought to the execution device and only then sent to the
// device in the parameter, so the published output lies on the latter.
void ToDeviceNode::executeUnaryOp(CTile& a) { a.toDevice(parameter.first, parameter.second); }

} // namespace circuit
} // namespace ulvarix
