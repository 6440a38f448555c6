/*
 * Declares the interface through which callers compute on bitwise ciphertexts without knowing the
 * back end. It holds no state and no default behavior: apart from the destructor, each method is
 * pure virtual, so a back end must implement the full set before it can be instantiated. Operands
 * come in by reference and results go out as shared pointers to the abstract type.
 */
#ifndef ULVARIX_HEBASE_ABSTRACTBITWISEEVALUATOR_H
#define ULVARIX_HEBASE_ABSTRACTBITWISEEVALUATOR_H

#include "hebase/utils/Printable.h"

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace ulvarix {

// A forward declaration is enough, since the interface uses the type only through references and
// shared pointers.
class AbstractCiphertext;

// Arithmetic and comparisons on ciphertexts that hold numbers as encrypted bits, for back ends that
// support bitwise operations. Every result is a new ciphertext; the int arguments mean what the back end
// says they mean.
class AbstractBitwiseEvaluator
{
public:
  using CipherPtr = std::shared_ptr<AbstractCiphertext>;

  // Lets a back end's evaluator be destroyed correctly through a pointer to this base.
  virtual ~AbstractBitwiseEvaluator() = default;

  virtual CipherPtr getMSB(const AbstractCiphertext& c) const = 0;
  virtual CipherPtr getFlippedMSB(const AbstractCiphertext& c) const = 0;
  virtual CipherPtr hamming(const AbstractCiphertext& c, int a, int b) const = 0;
  // This and setNumBits are const for the evaluator but take the ciphertext by non-const
  // reference: the change lands on the argument, and no new ciphertext is returned.
  virtual void setIsSigned(AbstractCiphertext& c, bool isSigned) const = 0;
  virtual bool getIsSigned(const AbstractCiphertext& c) const = 0;
  virtual std::vector<CipherPtr> split(const AbstractCiphertext& c) const = 0;
  virtual CipherPtr combine(const std::vector<CipherPtr>& bits, int a, int b, int c) const = 0;
  // The answer is itself a ciphertext, not a bool, so calling code cannot branch on it and has to
  // feed it into further encrypted operations. The ordering comparisons below work the same way.
  virtual CipherPtr isEqual(const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual CipherPtr multiply(const AbstractCiphertext& a, const AbstractCiphertext& b, int n) const = 0;
  virtual CipherPtr add(const AbstractCiphertext& a, const AbstractCiphertext& b, int n) const = 0;
  virtual CipherPtr sub(const AbstractCiphertext& a, const AbstractCiphertext& b, int n) const = 0;
  virtual CipherPtr multiplyBit(const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual CipherPtr bitwiseXor(const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual CipherPtr bitwiseXnor(const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual CipherPtr bitwiseOr(const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual int getNumBits(const AbstractCiphertext& c) const = 0;
  virtual void setNumBits(AbstractCiphertext& c, int numBits) const = 0;
  // Takes no ciphertext, unlike getNumBits, so the answer belongs to the evaluator and not to a
  // particular value.
  virtual int getDefaultNumBits() const = 0;
  virtual void debugPrintWithBinary(const AbstractCiphertext& c, const std::string& title, Verbosity verbosity,
                                    std::ostream& out) const = 0;
  virtual double getScale(const AbstractCiphertext& c) const = 0;
  virtual CipherPtr max(const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual CipherPtr min(const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual CipherPtr isGreater(const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual CipherPtr isLess(const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual CipherPtr isGreaterEqual(const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual CipherPtr isLessEqual(const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
};

} // namespace ulvarix

#endif
