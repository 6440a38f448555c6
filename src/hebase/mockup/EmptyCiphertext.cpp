/*
 * Simulates ciphertext arithmetic without any data: an operation checks that chain indexes fit,
 * counts itself and, where it rescales, lowers the chain index. Composite operations are built
 * from the raw ones, so their parts are counted singly. Changes of chain index end in
 * moveToChainIndex, which marks the ciphertext as assigned, checks the range and reports to the
 * context. The assigned flag changes through setAssigned alone, which keeps the context's live
 * count in step.
 */
#include "hebase/mockup/EmptyCiphertext.h"

#include <stdexcept>

#include "hebase/AbstractPlaintext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/BinIoUtils.h"

namespace ulvarix {

EmptyCiphertext::EmptyCiphertext(const EmptyContext& context)
    : TrackingCiphertext(context), emptyContext(context), count(context.getCiphertextCount())
{}

EmptyCiphertext::EmptyCiphertext(const EmptyCiphertext& src)
    : TrackingCiphertext(src), emptyContext(src.emptyContext), count(src.count)
{
  // The flag starts as false and is raised through setAssigned, so that the copy is counted.
  // Copying the flag directly would let the destructor release a value that was never added.
  setAssigned(src.assigned);
}

EmptyCiphertext::~EmptyCiphertext() { setAssigned(false); }

void EmptyCiphertext::setAssigned(bool value)
{
  // Only a real change reaches the counter; assigning twice counts one value, and destroying an
  // unassigned ciphertext releases none.
  if (value == assigned)
    return;
  assigned = value;
  if (value)
    count->assigned();
  else
    count->released();
}

std::shared_ptr<AbstractCiphertext> EmptyCiphertext::doClone() const
{
  // A chain index of -1 means none was set, and such a copy is not counted as work.
  if (getChainIndex() != -1)
    increaseOpCounter(RunStats::C_COPY);
  return std::make_shared<EmptyCiphertext>(*this);
}

std::streamoff EmptyCiphertext::save(std::ostream& stream) const
{
  std::streampos start = stream.tellp();
  TrackingCiphertext::save(stream);
  BinIoUtils::writeBool(stream, assigned);
  return stream.tellp() - start;
}

std::streamoff EmptyCiphertext::load(std::istream& stream)
{
  std::streampos start = stream.tellg();
  // The base load may already have replaced the chain index when reading the flag fails, so the
  // old one is kept to be put back.
  int previousChainIndex = chainIndex;
  TrackingCiphertext::load(stream);
  try {
    setAssigned(BinIoUtils::readBool(stream));
  } catch (...) {
    chainIndex = previousChainIndex;
    throw;
  }
  return stream.tellg() - start;
}

void EmptyCiphertext::validateChainIndex(int otherChainIndex) const
{
  // Where the context manages chain indexes itself, differing operands are accepted; otherwise the
  // caller must align them first.
  if (!emptyContext.getTraits().automatically_manages_chain_indices && getChainIndex() != otherChainIndex)
    throw std::invalid_argument("mismatching chain indexes");
}

void EmptyCiphertext::validateCompatibility(const AbstractCiphertext& other) const
{
  validateChainIndex(other.getChainIndex());
}

void EmptyCiphertext::validateCompatibility(const AbstractPlaintext& other) const
{
  validateChainIndex(other.getChainIndex());
}

void EmptyCiphertext::addRaw(const AbstractCiphertext& other)
{
  // The check comes first, so a refused operation is not counted.
  validateCompatibility(other);
  increaseOpCounter(RunStats::ADD_RAW);
}

void EmptyCiphertext::subRaw(const AbstractCiphertext& other)
{
  validateCompatibility(other);
  increaseOpCounter(RunStats::SUB_RAW);
}

void EmptyCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  validateCompatibility(other);
  increaseOpCounter(RunStats::MULTIPLY_RAW);
}

void EmptyCiphertext::addPlainRaw(const AbstractPlaintext& other)
{
  validateCompatibility(other);
  increaseOpCounter(RunStats::ADD_PLAIN_RAW);
}

void EmptyCiphertext::subPlainRaw(const AbstractPlaintext& other)
{
  validateCompatibility(other);
  increaseOpCounter(RunStats::SUB_PLAIN_RAW);
}

void EmptyCiphertext::multiplyPlainRaw(const AbstractPlaintext& other)
{
  validateCompatibility(other);
  increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW);
}

void EmptyCiphertext::add(const AbstractCiphertext& other) { addRaw(other); }
void EmptyCiphertext::sub(const AbstractCiphertext& other) { subRaw(other); }

void EmptyCiphertext::multiply(const AbstractCiphertext& other)
{
  // With explicit chain indexes, two operands at 5 leave the result at 4, and one raw
  // multiplication, one relinearisation and one rescale are counted.
  multiplyRaw(other);
  relinearize();
  rescale();
}

void EmptyCiphertext::addPlain(const AbstractPlaintext& other) { addPlainRaw(other); }
void EmptyCiphertext::subPlain(const AbstractPlaintext& other) { subPlainRaw(other); }

void EmptyCiphertext::multiplyPlain(const AbstractPlaintext& other)
{
  multiplyPlainRaw(other);
  rescale();
}

void EmptyCiphertext::square()
{
  squareRaw();
  relinearize();
  rescale();
}

void EmptyCiphertext::squareRaw() { increaseOpCounter(RunStats::SQUARE_RAW); }
void EmptyCiphertext::relinearize() { increaseOpCounter(RunStats::RELINEARIZE); }
void EmptyCiphertext::negate() { increaseOpCounter(RunStats::NEGATE); }
void EmptyCiphertext::rescale() { rescaleRaw(); }

void EmptyCiphertext::rescaleRaw()
{
  // Counted before the move, while the ciphertext is still at its old chain index. At index 0 the
  // move asks for -1 and throws when chain indexes are explicit.
  increaseOpCounter(RunStats::RESCALE_RAW);
  moveToChainIndex(getChainIndex() - 1);
}

void EmptyCiphertext::conjugate() { increaseOpCounter(RunStats::CONJUGATE); }
void EmptyCiphertext::conjugateRaw() { increaseOpCounter(RunStats::CONJUGATE); }
// Counted like a raw plaintext multiplication, with no rescale, so the chain index stays.
void EmptyCiphertext::multiplyScalar(int) { increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW); }
void EmptyCiphertext::multiplyImaginaryUnit() { increaseOpCounter(RunStats::MULTIPLY_IMAGINARY_UNIT); }
void EmptyCiphertext::multiplyByChangingScale(double) { throw std::runtime_error("Not implemented"); }
void EmptyCiphertext::rotate(int n) { increaseRotationCounter(n); }

void EmptyCiphertext::innerSum(int rot1, int rot2, bool reverse)
{
  if (rot1 < 1 || rot2 < 1)
    throw std::invalid_argument("Rotation offsets should be positive.");
  // The offset doubles each round: rot1 = 1 and rot2 = 8 give rotations by 1, 2 and 4. The wide
  // type keeps the last doubling from overflowing, and inside the loop r is below rot2, so the
  // casts to int fit. With rot1 >= rot2 nothing happens.
  for (long long r = rot1; r < rot2; r *= 2) {
    std::shared_ptr<AbstractCiphertext> copy = doClone();
    copy->rotate(reverse ? -static_cast<int>(r) : static_cast<int>(r));
    add(*copy);
  }
}

void EmptyCiphertext::setChainIndex(int ci)
{
  const int from = chainIndex;
  // Lowering a held value costs work under this trait. Going from 10 to 7 counts a scalar encoding
  // and a plaintext multiplication at 10, then a single rescale at 8, the index just above the
  // target.
  if (assigned && from != -1 && ci >= 0 && ci < from && emptyContext.getTraits().getLowersChainIndexByRescale()) {
    const DeviceType device = getCurrentDevice().first;
    emptyContext.increaseOpCounter(RunStats::ENCODE_SCALAR, from, device);
    emptyContext.increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW, from, device);
    emptyContext.increaseOpCounter(RunStats::RESCALE_RAW, ci + 1, device);
  }
  moveToChainIndex(ci);
}

void EmptyCiphertext::moveToChainIndex(int ci)
{
  // Comes before the early return, so a ciphertext counts as holding a value even where chain
  // indexes are not explicit.
  setAssigned(true);
  if (!emptyContext.getTraits().supports_explicit_chain_indices)
    return;
  // Once set, the index can only stay or fall; from -1, any index between 0 and the top is
  // accepted.
  if (ci < 0 || ci > emptyContext.getTopChainIndex() || (ci > chainIndex && chainIndex != -1))
    throw std::invalid_argument("Given chain index is out of range or higher than current");
  emptyContext.checkAbort(ci);
  chainIndex = ci;
  emptyContext.addChainIndex(ci);
}

} // namespace ulvarix
