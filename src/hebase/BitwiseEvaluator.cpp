/*
 * Forwards each operation on tiles to the context's bitwise evaluator. Tiles are unwrapped to
 * their back-end ciphertexts on the way in, and each ciphertext that comes back is put into a new
 * tile by wrap. Setters act on the given tile's own ciphertext, and queries return plain values.
 * No arithmetic is done here, so limits on bit counts and operands are the back end's to enforce.
 */
#include "hebase/BitwiseEvaluator.h"

#include "hebase/AbstractBitwiseEvaluator.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"

#include <stdexcept>

namespace ulvarix {

using std::vector;

// The evaluator is fetched in the initializer list, before the trait is checked, so an exception
// from getBitwiseEvaluator would reach the caller first.
BitwiseEvaluator::BitwiseEvaluator(const HeContext& he) : he(he), impl(he.getBitwiseEvaluator())
{
  if (!he.getTraits().getSupportsBitwiseOperations())
    throw std::runtime_error("Can't create BitwiseEvaluator with an HeContext that does not support bitwise "
                             "operations. Such a context included in full ulvarix version.");
}

CTile BitwiseEvaluator::wrap(std::shared_ptr<AbstractCiphertext> c) const
{
  // The tile is first made for this context and then given the ciphertext, so c must come from the
  // same context.
  CTile res(he);
  // Moving hands over the by-value pointer without another reference count change.
  res.impl = std::move(c);
  return res;
}

CTile BitwiseEvaluator::getMSB(const CTile& c) const { return wrap(impl->getMSB(c.getImpl())); }
CTile BitwiseEvaluator::getFlippedMSB(const CTile& c) const { return wrap(impl->getFlippedMSB(c.getImpl())); }
CTile BitwiseEvaluator::hamming(const CTile& c, int a, int b) const { return wrap(impl->hamming(c.getImpl(), a, b)); }
// Changes the ciphertext inside c in place, so nothing is wrapped or returned.
void BitwiseEvaluator::setIsSigned(CTile& c, bool isSigned) const { impl->setIsSigned(c.getImpl(), isSigned); }
bool BitwiseEvaluator::getIsSigned(const CTile& c) const { return impl->getIsSigned(c.getImpl()); }

// Keeps the order in which the back end returns the parts, so position in the result identifies a
// part. No parts gives an empty vector.
vector<CTile> BitwiseEvaluator::split(const CTile& c) const
{
  vector<CTile> res;
  for (auto& part : impl->split(c.getImpl()))
    res.push_back(wrap(part));
  return res;
}

// The back end takes shared pointers here, not references, hence getImplPtr. The parts keep the
// order of bits, and the parameter c is a plain integer, unlike the tile called c elsewhere.
CTile BitwiseEvaluator::combine(const vector<CTile>& bits, int a, int b, int c) const
{
  vector<std::shared_ptr<AbstractCiphertext>> parts;
  parts.reserve(bits.size());
  for (const CTile& t : bits)
    parts.push_back(t.getImplPtr());
  return wrap(impl->combine(parts, a, b, c));
}

// Comparisons answer with a tile and not a bool, so a caller cannot branch on the result directly.
CTile BitwiseEvaluator::isEqual(const CTile& a, const CTile& b) const { return wrap(impl->isEqual(a.getImpl(), b.getImpl())); }
// The integer n is passed on unchanged here and in add and sub; no range is checked.
CTile BitwiseEvaluator::multiply(const CTile& a, const CTile& b, int n) const
{
  return wrap(impl->multiply(a.getImpl(), b.getImpl(), n));
}
CTile BitwiseEvaluator::add(const CTile& a, const CTile& b, int n) const { return wrap(impl->add(a.getImpl(), b.getImpl(), n)); }
CTile BitwiseEvaluator::sub(const CTile& a, const CTile& b, int n) const { return wrap(impl->sub(a.getImpl(), b.getImpl(), n)); }
CTile BitwiseEvaluator::multiplyBit(const CTile& a, const CTile& b) const
{
  return wrap(impl->multiplyBit(a.getImpl(), b.getImpl()));
}
CTile BitwiseEvaluator::bitwiseXor(const CTile& a, const CTile& b) const { return wrap(impl->bitwiseXor(a.getImpl(), b.getImpl())); }
CTile BitwiseEvaluator::bitwiseXnor(const CTile& a, const CTile& b) const
{
  return wrap(impl->bitwiseXnor(a.getImpl(), b.getImpl()));
}
CTile BitwiseEvaluator::bitwiseOr(const CTile& a, const CTile& b) const { return wrap(impl->bitwiseOr(a.getImpl(), b.getImpl())); }
// The bit count is read from and written to the back-end ciphertext; this class keeps no copy that
// could go stale.
int BitwiseEvaluator::getNumBits(const CTile& c) const { return impl->getNumBits(c.getImpl()); }
void BitwiseEvaluator::setNumBits(CTile& c, int numBits) const { impl->setNumBits(c.getImpl(), numBits); }
int BitwiseEvaluator::getDefaultNumBits() const { return impl->getDefaultNumBits(); }

void BitwiseEvaluator::debugPrintWithBinary(const CTile& c, const std::string& title, Verbosity verbosity,
                                            std::ostream& out) const
{
  impl->debugPrintWithBinary(c.getImpl(), title, verbosity, out);
}

// Asks the bitwise evaluator for the scale, not the tile itself.
double BitwiseEvaluator::getScale(const CTile& c) const { return impl->getScale(c.getImpl()); }
// The result is a new tile, not a reference to a or b as with std::max and std::min.
CTile BitwiseEvaluator::max(const CTile& a, const CTile& b) const { return wrap(impl->max(a.getImpl(), b.getImpl())); }
CTile BitwiseEvaluator::min(const CTile& a, const CTile& b) const { return wrap(impl->min(a.getImpl(), b.getImpl())); }
CTile BitwiseEvaluator::isGreater(const CTile& a, const CTile& b) const { return wrap(impl->isGreater(a.getImpl(), b.getImpl())); }
CTile BitwiseEvaluator::isLess(const CTile& a, const CTile& b) const { return wrap(impl->isLess(a.getImpl(), b.getImpl())); }
CTile BitwiseEvaluator::isGreaterEqual(const CTile& a, const CTile& b) const
{
  return wrap(impl->isGreaterEqual(a.getImpl(), b.getImpl()));
}
CTile BitwiseEvaluator::isLessEqual(const CTile& a, const CTile& b) const
{
  return wrap(impl->isLessEqual(a.getImpl(), b.getImpl()));
}

} // namespace ulvarix
