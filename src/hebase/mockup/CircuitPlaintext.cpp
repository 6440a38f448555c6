/*
 * Implements a plaintext that holds its slot values in clear, with creation, level changes and
 * binary input and output. An id comes from the context's circuit at construction and again on
 * load, while a clone keeps the id of its source.
 */
#include "hebase/mockup/CircuitPlaintext.h"

#include <stdexcept>

#include "hebase/mockup/CircuitContext.h"
#include "hebase/utils/BinIoUtils.h"

using namespace std;

namespace ulvarix {

namespace {

// Plaintexts hold one value per slot; this bounds what a corrupt stream can make us allocate.
constexpr uint64_t MAX_VALUES = 1ULL << 24;

} // namespace

// Here context names the parameter, so drawing the id works although the member of that name is
// initialised after id.
CircuitPlaintext::CircuitPlaintext(const CircuitContext& context)
    : AbstractPlaintext(context), id(context.getCircuit().takeNewNodeId()), context(context)
{
}

shared_ptr<AbstractPlaintext> CircuitPlaintext::doClone() const { return make_shared<CircuitPlaintext>(*this); }

// Reports -1 for contexts without explicit levels, whatever the field holds.
int CircuitPlaintext::getChainIndex() const
{
  return context.getTraits().getSupportsExplicitChainIndices() ? chainIndex : -1;
}

void CircuitPlaintext::setChainIndex(int v)
{
  if (!context.getTraits().getSupportsExplicitChainIndices())
    return;
  // The level can only stay or go down: from 5, a call with 3 succeeds and one with 6 throws.
  // Before encoding the field is -1, so any value is refused.
  if (v < 0 || v > context.getTopChainIndex() || v > chainIndex)
    throw invalid_argument("Given chain index is out of range or higher than current");
  chainIndex = v;
}

int CircuitPlaintext::slotCount() const { return context.slotCount(); }

// Writes the count, then real and imaginary parts in turn, then level and flag; load must read in
// this order. Id and device are not stored.
streamoff CircuitPlaintext::save(ostream& stream) const
{
  streampos start = stream.tellp();
  BinIoUtils::writeUint64(stream, rawVals.size());
  for (const auto& v : rawVals) {
    BinIoUtils::writeDouble(stream, v.real());
    BinIoUtils::writeDouble(stream, v.imag());
  }
  BinIoUtils::writeInt32(stream, chainIndex);
  BinIoUtils::writeBool(stream, encodedWithMTile);
  return stream.tellp() - start;
}

streamoff CircuitPlaintext::load(istream& stream)
{
  streampos start = stream.tellg();
  uint64_t n = BinIoUtils::readSizeTChecked(stream, MAX_VALUES);
  // Each value takes two 8-byte doubles, so a count of 1000 needs 16000 bytes. Checking this
  // before the resize avoids a large allocation for a short stream.
  BinIoUtils::checkCountFitsInput(stream, static_cast<int64_t>(n), 16);
  rawVals.resize(n);
  for (auto& v : rawVals) {
    double re = BinIoUtils::readDouble(stream);
    double im = BinIoUtils::readDouble(stream);
    v = {re, im};
  }
  chainIndex = BinIoUtils::readInt32(stream);
  encodedWithMTile = BinIoUtils::readBool(stream);
  // Ids belong to a circuit, so loaded content gets one from this context.
  id = context.getCircuit().takeNewNodeId();
  return stream.tellg() - start;
}

} // namespace ulvarix
