/*
 * Declares a thin layer that offers bitwise operations on CTile objects in place of back-end
 * ciphertexts. Construction takes the evaluator from the context, and the methods then pass their
 * arguments to it and wrap the results.
 */
#ifndef ULVARIX_HEBASE_BITWISEEVALUATOR_H
#define ULVARIX_HEBASE_BITWISEEVALUATOR_H

#include "hebase/utils/Printable.h"

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace ulvarix {

// Declarations are enough here even for CTile returned by value, but code that calls these methods
// must include the full CTile definition.
class AbstractBitwiseEvaluator;
class AbstractCiphertext;
class CTile;
class HeContext;

// Arithmetic and comparisons on tiles that hold numbers as encrypted bits. Needs a context that supports
// bitwise operations and supplies a bitwise evaluator; every operation is the back end's.
class BitwiseEvaluator
{
public:
  // Throws std::runtime_error when the context's traits do not include bitwise operations.
  explicit BitwiseEvaluator(const HeContext& he);

  CTile getMSB(const CTile& c) const;
  CTile getFlippedMSB(const CTile& c) const;
  CTile hamming(const CTile& c, int a, int b) const;
  // Const refers to the evaluator only; the tile passed in is modified, as it is by setNumBits.
  void setIsSigned(CTile& c, bool isSigned) const;
  bool getIsSigned(const CTile& c) const;
  std::vector<CTile> split(const CTile& c) const;
  CTile combine(const std::vector<CTile>& bits, int a, int b, int c) const;
  CTile isEqual(const CTile& a, const CTile& b) const;
  CTile multiply(const CTile& a, const CTile& b, int n) const;
  CTile add(const CTile& a, const CTile& b, int n) const;
  CTile sub(const CTile& a, const CTile& b, int n) const;
  CTile multiplyBit(const CTile& a, const CTile& b) const;
  CTile bitwiseXor(const CTile& a, const CTile& b) const;
  CTile bitwiseXnor(const CTile& a, const CTile& b) const;
  CTile bitwiseOr(const CTile& a, const CTile& b) const;
  int getNumBits(const CTile& c) const;
  void setNumBits(CTile& c, int numBits) const;
  int getDefaultNumBits() const;
  void debugPrintWithBinary(const CTile& c, const std::string& title = "",
                            Verbosity verbosity = VERBOSITY_REGULAR, std::ostream& out = Printable::defaultOut()) const;
  double getScale(const CTile& c) const;
  CTile max(const CTile& a, const CTile& b) const;
  CTile min(const CTile& a, const CTile& b) const;
  CTile isGreater(const CTile& a, const CTile& b) const;
  CTile isLess(const CTile& a, const CTile& b) const;
  CTile isGreaterEqual(const CTile& a, const CTile& b) const;
  CTile isLessEqual(const CTile& a, const CTile& b) const;

private:
  // A tile of this context holding the given back-end ciphertext.
  CTile wrap(std::shared_ptr<AbstractCiphertext> c) const;

  // Held by reference, so the context must outlive the evaluator; it also means one evaluator
  // cannot be assigned to another.
  const HeContext& he;
  // Copies of this object share the same back-end evaluator.
  std::shared_ptr<AbstractBitwiseEvaluator> impl;
};

} // namespace ulvarix

#endif
