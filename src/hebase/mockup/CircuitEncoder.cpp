/*
 * Moves clear values between vectors, plaintexts and ciphertexts, and tells the circuit about the
 * steps that matter to it. Encoding pads the values to the slot count and draws a node id, and
 * encrypting copies them into a ciphertext that is logged as an input. The combined
 * encode-and-encrypt and decrypt-and-decode methods chain these steps through a temporary
 * plaintext. The MTile path differs: it logs two operator nodes that refer to a registered tensor,
 * and leaves the plaintext's own values at zero.
 */
#include "hebase/mockup/CircuitEncoder.h"

#include "circuit/SpecialNodes.h"
#include "hebase/mockup/CircuitCiphertext.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/CircuitPlaintext.h"
#include "hebase/utils/Assert.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"

using namespace std;

namespace ulvarix {

CircuitEncoder::CircuitEncoder(const CircuitContext& context) : context(context) {}

const HeContext& CircuitEncoder::getHeContext() const { return context; }

namespace {

// Pads with zeros up to the slot count: 3 values in a context of 8 slots give 3 values and 5
// zeros. Longer input is not cut, and is left for the caller's assertion. As raw is cleared first,
// vals must not be the same vector. A double becomes a complex number with imaginary part 0.
template <typename T>
void fill(CircuitPlaintext& p, vector<complex<double>>& raw, const vector<T>& vals)
{
  raw.clear();
  raw.reserve(vals.size());
  for (const T& v : vals)
    raw.emplace_back(v);
  while (raw.size() < static_cast<size_t>(p.slotCount()))
    raw.emplace_back(0, 0);
}

} // namespace

void CircuitEncoder::encode(AbstractPlaintext& res, const vector<double>& vals, int chainIndex) const
{
  CircuitPlaintext& p = dynamic_cast<CircuitPlaintext&>(res);
  fill(p, p.rawVals, vals);
  // Fails when more values than slots were given, since fill only ever lengthens the vector.
  always_assert(p.rawVals.size() == static_cast<size_t>(p.slotCount()));
  p.chainIndex = chainIndex;
  p.device = getDefaultDevice();
  // A new id keeps a re-encoded plaintext apart from what the same object held before. No node is
  // logged here.
  p.id = context.getCircuit().takeNewNodeId();
}

void CircuitEncoder::encode(AbstractPlaintext& res, const vector<complex<double>>& vals, int chainIndex) const
{
  CircuitPlaintext& p = dynamic_cast<CircuitPlaintext&>(res);
  fill(p, p.rawVals, vals);
  always_assert(p.rawVals.size() == static_cast<size_t>(p.slotCount()));
  p.chainIndex = chainIndex;
  p.device = getDefaultDevice();
  p.id = context.getCircuit().takeNewNodeId();
}

vector<double> CircuitEncoder::decodeDouble(const AbstractPlaintext& src) const
{
  const CircuitPlaintext& p = dynamic_cast<const CircuitPlaintext&>(src);
  vector<double> res;
  res.reserve(p.rawVals.size());
  // Imaginary parts are dropped: 3+2i decodes to 3.
  for (const auto& v : p.rawVals)
    res.push_back(v.real());
  return res;
}

// Returns a copy with the padding included, so the result can be longer than the vector that was
// encoded.
vector<complex<double>> CircuitEncoder::decodeComplex(const AbstractPlaintext& src) const
{
  return dynamic_cast<const CircuitPlaintext&>(src).rawVals;
}

// The ciphertext gets an id of its own instead of the plaintext's, and must be complete before it
// is logged as an input.
void CircuitEncoder::encrypt(AbstractCiphertext& dst, const AbstractPlaintext& src) const
{
  CircuitCiphertext& c = dynamic_cast<CircuitCiphertext&>(dst);
  const CircuitPlaintext& p = dynamic_cast<const CircuitPlaintext&>(src);
  c.rawVals = p.rawVals;
  c.chainIndex = p.chainIndex;
  c.device = p.device;
  c.setNewId();
  context.logInputNode(c);
}

// Adds nothing to the circuit, and dst keeps the id it already had.
void CircuitEncoder::decrypt(AbstractPlaintext& dst, const AbstractCiphertext& src) const
{
  CircuitPlaintext& p = dynamic_cast<CircuitPlaintext&>(dst);
  const CircuitCiphertext& c = dynamic_cast<const CircuitCiphertext&>(src);
  p.rawVals = c.rawVals;
  p.chainIndex = c.chainIndex;
  p.device = c.device;
}

// The temporary plaintext uses up two ids, one in its constructor and one in encode, without a
// node being logged for either, so ids in the circuit need not be consecutive.
void CircuitEncoder::encodeEncrypt(AbstractCiphertext& c, const vector<double>& vals, int chainIndex) const
{
  shared_ptr<AbstractPlaintext> p = context.createAbstractPlain();
  encode(*p, vals, chainIndex);
  encrypt(c, *p);
}

void CircuitEncoder::encodeEncrypt(AbstractCiphertext& c, const vector<complex<double>>& vals, int chainIndex) const
{
  shared_ptr<AbstractPlaintext> p = context.createAbstractPlain();
  encode(*p, vals, chainIndex);
  encrypt(c, *p);
}

vector<double> CircuitEncoder::decryptDecodeDouble(const AbstractCiphertext& c) const
{
  shared_ptr<AbstractPlaintext> p = context.createAbstractPlain();
  decrypt(*p, c);
  return decodeDouble(*p);
}

vector<complex<double>> CircuitEncoder::decryptDecodeComplex(const AbstractCiphertext& c) const
{
  shared_ptr<AbstractPlaintext> p = context.createAbstractPlain();
  decrypt(*p, c);
  return decodeComplex(*p);
}

// Records the encoding as a chain of two nodes: the first, with id a, picks tile tileFlatIndex out
// of tensor tensorId, and the second, with id b, encodes the output of a at chainIndex.
template <typename Tensor>
void CircuitEncoder::encodeWithMTileImpl(AbstractPlaintext& res, int tensorId, const Tensor& tensor,
                                         const TTShape& shape, int tileFlatIndex, int chainIndex) const
{
  // The extract node holds only the tensor's id, so the tensor itself is registered first.
  context.addToTensorRepository(tensorId, tensor, shape);
  CircuitPlaintext& p = dynamic_cast<CircuitPlaintext&>(res);
  p.chainIndex = chainIndex;
  p.device = getDefaultDevice();
  // The tile's numbers are not copied here, so decoding this plaintext gives zeros; the flag below
  // marks that case.
  p.rawVals.assign(p.slotCount(), complex<double>(0, 0));
  p.encodedWithMTile = true;
  circuit::Circuit& c = context.getCircuit();
  uint64_t a = c.takeNewNodeId();
  uint64_t b = c.takeNewNodeId();
  // Operations that use this plaintext must link to the encoded result b, not to the raw tile a.
  p.id = b;
  // The raw tile carries no ciphertext level: it takes its encoding's, so that the optimiser sees no
  // level rise between the two.
  auto extract = make_shared<circuit::ExtractMTileNode>(a, tensorId, tileFlatIndex);
  extract->setChainIndex(chainIndex);
  extract->setRecordedDevice(getDefaultDevice());
  // Logged before the encode node, which names a as its input.
  context.logOperator(extract);
  auto encode = make_shared<circuit::EncodeNode>(b, a, chainIndex);
  encode->setChainIndex(chainIndex);
  encode->setRecordedDevice(getDefaultDevice());
  context.logOperator(encode);
}

// Both public overloads forward to the template, whose body is in this source file, so a further
// tensor type needs its own overload here.
void CircuitEncoder::encodeWithMTile(AbstractPlaintext& p, int tensorId, const DoubleTensor& tensor,
                                     const TTShape& shape, int tileFlatIndex, int chainIndex) const
{
  encodeWithMTileImpl(p, tensorId, tensor, shape, tileFlatIndex, chainIndex);
}

void CircuitEncoder::encodeWithMTile(AbstractPlaintext& p, int tensorId, const ComplexTensor& tensor,
                                     const TTShape& shape, int tileFlatIndex, int chainIndex) const
{
  encodeWithMTileImpl(p, tensorId, tensor, shape, tileFlatIndex, chainIndex);
}

} // namespace ulvarix
