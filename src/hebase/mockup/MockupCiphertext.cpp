/*
 * Carries out homomorphic operations directly on clear slot values. A raw binary operation checks
 * its operand, updates rawVals slot by slot, counts itself and reports the new values to the
 * context. The fused forms chain these steps: a ciphertext product is the raw product, then
 * relinearize, then rescale. Rescaling leaves the values alone and only lowers the chain index by
 * one through setChainIndex. That index decides whether two operands fit together and under which
 * entry the context records the magnitudes.
 */
#include "hebase/mockup/MockupCiphertext.h"

#include <stdexcept>
#include <string>

#include "hebase/impl/TimerSection.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/utils/UlvarixTimer.h"

namespace ulvarix {

using std::complex;

MockupCiphertext::MockupCiphertext(const MockupContext& context)
    : TrackingCiphertext(context), mockupContext(context)
{}

// The named parameter src is an lvalue, so the base part is copied and only the value vector is
// moved. Afterwards src holds no values and isEmpty() is true for it.
MockupCiphertext::MockupCiphertext(MockupCiphertext&& src) noexcept
    : TrackingCiphertext(src), rawVals(std::move(src.rawVals)), scale(src.scale), mockupContext(src.mockupContext)
{}

// Records the values under the chain index held at the moment of the call, so call it after both
// are up to date.
void MockupCiphertext::reportValues() const { mockupContext.updateSeenValues(rawVals, getChainIndex()); }

std::shared_ptr<AbstractCiphertext> MockupCiphertext::doClone() const
{
  TimerSection t("MockupCiphertext::doClone");
  // A ciphertext at chain index -1 is copied without being counted.
  if (getChainIndex() != -1)
    increaseOpCounter(RunStats::C_COPY);
  return std::make_shared<MockupCiphertext>(*this);
}

std::streamoff MockupCiphertext::save(std::ostream& stream) const
{
  UlvarixTimer t("MockupCiphertext::save");
  // The base part goes first, then scale and values; load reads them back in the same order, so
  // the two must change together.
  std::streamoff res = TrackingCiphertext::save(stream);
  return res + mockup_io::saveValues(stream, scale, rawVals);
}

std::streamoff MockupCiphertext::load(std::istream& stream)
{
  UlvarixTimer t("MockupCiphertext::load");
  std::streampos start = stream.tellg();
  // The base load may replace the chain index before the values are read. The old index is put
  // back if loadValues throws, so a failed load does not leave the index of the new ciphertext
  // behind.
  int previousChainIndex = chainIndex;
  TrackingCiphertext::load(stream);
  try {
    mockup_io::loadValues(stream, scale, rawVals);
  } catch (...) {
    chainIndex = previousChainIndex;
    throw;
  }
  reportValues();
  // The size comes from two stream positions, so the stream must be able to report its position.
  return stream.tellg() - start;
}

// ---- operand checks ----

void MockupCiphertext::validateSameDevice(const AbstractCiphertext& other) const
{
  if (getCurrentDevice() != other.getCurrentDevice())
    throw std::runtime_error("Operands are not in the same device (CPU / GPU).");
}

void MockupCiphertext::validateSameDevice(const AbstractPlaintext& other) const
{
  if (getCurrentDevice() != other.getCurrentDevice())
    throw std::runtime_error("Operands are not in the same device (CPU / GPU).");
}

// Equal sizes let the raw loops index the other operand with this ciphertext's slot numbers. Chain
// indexes are compared only when the context does not manage them itself; then the caller must
// bring both operands to the same index first.
void MockupCiphertext::validateSizeAndChainIndex(std::size_t otherSize, int otherChainIndex, const char* otherKind) const
{
  if (rawVals.size() != otherSize)
    throw std::invalid_argument("mismatching sizes. 'this' size: " + std::to_string(rawVals.size()) +
                                ", while 'other' size: " + std::to_string(otherSize));
  if (!mockupContext.getTraits().automatically_manages_chain_indices && getChainIndex() != otherChainIndex)
    throw std::invalid_argument("MockupCiphertext: mismatching chain indexes. This ciphertext: " +
                                std::to_string(getChainIndex()) + ", other " + otherKind + ": " +
                                std::to_string(otherChainIndex));
}

void MockupCiphertext::validateCompatibility(const MockupCiphertext& other) const
{
  validateSameDevice(other);
  validateSizeAndChainIndex(other.rawVals.size(), other.getChainIndex(), "ciphertext");
}

void MockupCiphertext::validateCompatibility(const MockupPlaintext& other) const
{
  validateSameDevice(other);
  validateSizeAndChainIndex(other.rawVals.size(), other.getChainIndex(), "plaintext");
}

namespace {

// Compares devices before the cast, so a device mismatch is reported first. The reference cast
// throws std::bad_cast for a ciphertext of another back end.
const MockupCiphertext& checkedCipher(const MockupCiphertext& self, const AbstractCiphertext& other)
{
  self.validateSameDevice(other);
  const MockupCiphertext& o = dynamic_cast<const MockupCiphertext&>(other);
  self.validateCompatibility(o);
  return o;
}

const MockupPlaintext& checkedPlain(const MockupCiphertext& self, const AbstractPlaintext& other, bool checkDevice)
{
  if (checkDevice)
    self.validateSameDevice(other);
  const MockupPlaintext& o = dynamic_cast<const MockupPlaintext&>(other);
  self.validateCompatibility(o);
  return o;
}

} // namespace

// ---- raw binary operations ----

void MockupCiphertext::addRaw(const AbstractCiphertext& other)
{
  UlvarixTimer t("MockupCiphertext::addRaw");
  // The check throws before a slot is touched, so a refused operand leaves the values and the
  // counters as they were.
  const MockupCiphertext& o = checkedCipher(*this, other);
  for (size_t i = 0; i < rawVals.size(); ++i)
    rawVals[i] += o.rawVals[i];
  increaseOpCounter(RunStats::ADD_RAW);
  reportValues();
}

void MockupCiphertext::subRaw(const AbstractCiphertext& other)
{
  UlvarixTimer t("MockupCiphertext::subRaw");
  const MockupCiphertext& o = checkedCipher(*this, other);
  for (size_t i = 0; i < rawVals.size(); ++i)
    rawVals[i] -= o.rawVals[i];
  increaseOpCounter(RunStats::SUB_RAW);
  reportValues();
}

void MockupCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  UlvarixTimer t("MockupCiphertext::multiplyRaw");
  const MockupCiphertext& o = checkedCipher(*this, other);
  for (size_t i = 0; i < rawVals.size(); ++i)
    rawVals[i] *= o.rawVals[i];
  increaseOpCounter(RunStats::MULTIPLY_RAW);
  // The product is recorded at the chain index it was taken at; the rescale in multiply records it
  // again one index lower.
  reportValues();
}

void MockupCiphertext::addPlainRaw(const AbstractPlaintext& other)
{
  UlvarixTimer t("MockupCiphertext::addPlainRaw");
  const MockupPlaintext& o = checkedPlain(*this, other, false);
  for (size_t i = 0; i < rawVals.size(); ++i)
    rawVals[i] += o.rawVals[i];
  increaseOpCounter(RunStats::ADD_PLAIN_RAW);
  reportValues();
}

void MockupCiphertext::subPlainRaw(const AbstractPlaintext& other)
{
  UlvarixTimer t("MockupCiphertext::subPlainRaw");
  const MockupPlaintext& o = checkedPlain(*this, other, false);
  for (size_t i = 0; i < rawVals.size(); ++i)
    rawVals[i] -= o.rawVals[i];
  increaseOpCounter(RunStats::SUB_PLAIN_RAW);
  reportValues();
}

void MockupCiphertext::multiplyPlainRaw(const AbstractPlaintext& other)
{
  UlvarixTimer t("MockupCiphertext::multiplyPlainRaw");
  const MockupPlaintext& o = checkedPlain(*this, other, true);
  for (size_t i = 0; i < rawVals.size(); ++i)
    rawVals[i] *= o.rawVals[i];
  increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW);
  reportValues();
}

// ---- fused forms ----

void MockupCiphertext::add(const AbstractCiphertext& other)
{
  TimerSection t("MockupCiphertext::add");
  addRaw(other);
}

void MockupCiphertext::sub(const AbstractCiphertext& other)
{
  TimerSection t("MockupCiphertext::sub");
  subRaw(other);
}

// Called by the fused products before their raw step. At chain index 0 rescaleRaw would ask
// setChainIndex for -1, which throws, so the refusal has to come while the values are still
// unchanged. Without explicit chain indices there is no level to run out of and the check passes.
void MockupCiphertext::requireLevelForProduct(const char* operation) const
{
  // At chain index 0 the rescale fails with the product already taken: a refused square left x^2 in the tile.
  if (mockupContext.getTraits().supports_explicit_chain_indices && getChainIndex() == 0)
    throw std::invalid_argument(std::string("MockupCiphertext::") + operation +
                                " - the ciphertext is at chain index 0, which has no level left for a product. "
                                "Encrypt it at a higher chain index, or use a context of a larger multiplication "
                                "depth");
}

// The level check must stay ahead of multiplyRaw, and the rescale comes last. Starting at chain
// index 3, the product is taken at 3 and the result ends at 2.
void MockupCiphertext::multiply(const AbstractCiphertext& other)
{
  TimerSection t("MockupCiphertext::multiply");
  requireLevelForProduct("multiply");
  multiplyRaw(other);
  relinearize();
  rescale();
}

void MockupCiphertext::addPlain(const AbstractPlaintext& other)
{
  TimerSection t("MockupCiphertext::addPlain");
  addPlainRaw(other);
}

void MockupCiphertext::subPlain(const AbstractPlaintext& other)
{
  TimerSection t("MockupCiphertext::subPlain");
  subPlainRaw(other);
}

// Same order as multiply, but without relinearize: a product with a plaintext does not enlarge a
// CKKS ciphertext.
void MockupCiphertext::multiplyPlain(const AbstractPlaintext& other)
{
  TimerSection t("MockupCiphertext::multiplyPlain");
  requireLevelForProduct("multiplyPlain");
  multiplyPlainRaw(other);
  rescale();
}

void MockupCiphertext::square()
{
  TimerSection t("MockupCiphertext::square");
  requireLevelForProduct("square");
  squareRaw();
  relinearize();
  rescale();
}

void MockupCiphertext::rescale()
{
  TimerSection t("MockupCiphertext::rescale");
  rescaleRaw();
}

void MockupCiphertext::conjugate()
{
  TimerSection t("MockupCiphertext::conjugate");
  conjugateRaw();
}

// ---- unary operations ----

void MockupCiphertext::squareRaw()
{
  UlvarixTimer t("MockupCiphertext::squareRaw");
  for (auto& v : rawVals)
    v = v * v;
  increaseOpCounter(RunStats::SQUARE_RAW);
  reportValues();
}

void MockupCiphertext::relinearize()
{
  UlvarixTimer t("MockupCiphertext::relinearize");
  // Counting is all there is to do: slot values do not depend on how many parts a ciphertext has.
  increaseOpCounter(RunStats::RELINEARIZE);
}

void MockupCiphertext::rescaleRaw()
{
  UlvarixTimer t("MockupCiphertext::rescaleRaw");
  // Counted while the chain index is still the one being rescaled from. Where explicit chain
  // indices are off, setChainIndex returns at once and the count is the only effect.
  increaseOpCounter(RunStats::RESCALE_RAW);
  setChainIndex(getChainIndex() - 1);
}

// Counted as a raw plaintext product and not rescaled, so the chain index stays the same.
void MockupCiphertext::multiplyScalar(int scalar)
{
  TimerSection t("MockupCiphertext::multiplyScalar(int)");
  for (auto& v : rawVals)
    v *= static_cast<long double>(scalar);
  increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW);
  reportValues();
}

void MockupCiphertext::multiplyImaginaryUnit()
{
  TimerSection t("MockupCiphertext::multiplyImaginaryUnit()");
  // Turns each slot by a quarter circle: 3+4i becomes -4+3i, with the magnitude unchanged. No
  // level is spent.
  const complex<long double> unit(0, 1);
  for (auto& v : rawVals)
    v *= unit;
  increaseOpCounter(RunStats::MULTIPLY_IMAGINARY_UNIT);
  reportValues();
}

// Multiplies the slot values only: the scale field and chain index stay, and no operation is
// counted.
void MockupCiphertext::multiplyByChangingScale(double factor)
{
  UlvarixTimer t("MockupCiphertext::multiplyByChangingScale");
  for (auto& v : rawVals)
    v *= static_cast<long double>(factor);
  reportValues();
}

void MockupCiphertext::negate()
{
  UlvarixTimer t("MockupCiphertext::negate");
  for (auto& v : rawVals)
    v = -v;
  increaseOpCounter(RunStats::NEGATE);
  reportValues();
}

void MockupCiphertext::conjugateRaw()
{
  UlvarixTimer t("MockupCiphertext::conjugate");
  for (auto& v : rawVals)
    v = std::conj(v);
  reportValues();
}

// Rotates to the left for positive k: slot i receives slot i + k, wrapping around. With 8 slots
// and k = -3, shift is (-3 + 8) % 8 = 5, so slot 0 receives slot 5. The magnitudes do not change,
// so nothing is reported.
void MockupCiphertext::rotate(int k)
{
  UlvarixTimer t("MockupCiphertext::rotate");
  // Counted ahead of the empty check, so rotating an empty ciphertext still counts.
  increaseRotationCounter(k);
  int n = static_cast<int>(rawVals.size());
  if (n == 0)
    return;
  // Offsets outside [-n, n] are reduced: the result is the same rotation.
  int shift = ((k % n) + n) % n;
  // A separate vector is needed because slots are read after lower ones have been written.
  std::vector<complex<long double>> res(n);
  for (int i = 0; i < n; ++i)
    res[i] = rawVals[(i + shift) % n];
  rawVals.swap(res);
}

// Adds rotated copies of the running sum, doubling the offset each time. With rot1 = 1 and rot2 =
// 8 the offsets are 1, 2 and 4, and each slot ends as the sum of 8 neighbouring slots after three
// rotations. If rot2 is not above rot1, the values stay as they are.
void MockupCiphertext::innerSum(int rot1, int rot2, bool reverse)
{
  UlvarixTimer t("MockupCiphertext::innerSum");
  if (rot1 < 1 || rot2 < 1)
    throw std::invalid_argument("Rotation offsets should be positive.");
  // The offset is a long long because doubling an int just below a large rot2 could overflow.
  for (long long r = rot1; r < rot2; r *= 2) {
    std::shared_ptr<AbstractCiphertext> copy = doClone();
    copy->rotate(reverse ? -static_cast<int>(r) : static_cast<int>(r));
    add(*copy);
  }
}

// Only lowers or keeps the index: a ciphertext cannot regain levels this way. At index 2, asking
// for 3 throws and asking for 2 is accepted.
void MockupCiphertext::setChainIndex(int ci)
{
  UlvarixTimer t("MockupCiphertext::setChainIndex");
  if (!mockupContext.getTraits().supports_explicit_chain_indices)
    return;
  int current = getChainIndex();
  if (ci < 0 || ci > mockupContext.getTopChainIndex() || ci > current)
    throw std::invalid_argument("Given chain index is out of range or higher than current. Given CI= " +
                                std::to_string(ci) + " current CI= " + std::to_string(current));
  chainIndex = ci;
  // Follows the assignment so that the unchanged values are checked against the limit of the new
  // index too.
  reportValues();
  mockupContext.addChainIndex(ci);
}

} // namespace ulvarix
