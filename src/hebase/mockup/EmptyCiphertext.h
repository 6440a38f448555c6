/*
 * Declares the data-free ciphertext of the simulation. Its state is the chain index inherited from
 * the tracking base and a flag saying whether it holds a value, and the flag is tied to a counter
 * shared with the context.
 */
#ifndef ULVARIX_HEBASE_MOCKUP_EMPTYCIPHERTEXT_H_
#define ULVARIX_HEBASE_MOCKUP_EMPTYCIPHERTEXT_H_

#include <memory>

#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/TrackingCiphertext.h"

namespace ulvarix {

/// A ciphertext without data: only a chain index, a device, and whether it
/// was ever given a chain index.
class EmptyCiphertext : public TrackingCiphertext
{
public:
  explicit EmptyCiphertext(const EmptyContext& context);
  EmptyCiphertext(const EmptyCiphertext& src);
  ~EmptyCiphertext() override;

  std::shared_ptr<AbstractCiphertext> doClone() const override;
  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;

  void add(const AbstractCiphertext& other) override;
  void addRaw(const AbstractCiphertext& other) override;
  void sub(const AbstractCiphertext& other) override;
  void subRaw(const AbstractCiphertext& other) override;
  void multiply(const AbstractCiphertext& other) override;
  void multiplyRaw(const AbstractCiphertext& other) override;
  void addPlain(const AbstractPlaintext& other) override;
  void addPlainRaw(const AbstractPlaintext& other) override;
  void subPlain(const AbstractPlaintext& other) override;
  void subPlainRaw(const AbstractPlaintext& other) override;
  void multiplyPlain(const AbstractPlaintext& other) override;
  void multiplyPlainRaw(const AbstractPlaintext& other) override;
  void square() override;
  void squareRaw() override;
  void multiplyScalar(int scalar) override;
  using AbstractCiphertext::multiplyScalar;
  void multiplyImaginaryUnit() override;
  void relinearize() override;
  void rescale() override;
  void rescaleRaw() override;
  // Scale is not simulated: a set value is dropped and 1.0 is reported back, so code that compares
  // scales sees them as equal.
  void setScale(double) override {}
  double getScale() const override { return 1.0; }
  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  void rotate(int n) override;
  using AbstractCiphertext::innerSum;
  void innerSum(int rot1, int rot2, bool reverse) override;
  void setChainIndex(int chainIndex) override;
  using AbstractCiphertext::setChainIndex;
  void multiplyByChangingScale(double factor) override;
  // Goes by the flag and not by the chain index, since moveToChainIndex leaves the index alone
  // when the context has no explicit ones.
  bool isEmpty() const override { return !assigned; }

  void validateCompatibility(const AbstractCiphertext& other) const;
  void validateCompatibility(const AbstractPlaintext& other) const;

private:
  // Lets the encoder use the private members, such as moveToChainIndex, which sets an index
  // without counting work.
  friend class EmptyEncoder;

  void validateChainIndex(int otherChainIndex) const;
  // Sets the chain index without counting any work: rescaling and encryption move a ciphertext this way.
  void moveToChainIndex(int ci);
  // Keeps the context's count of ciphertexts holding a value.
  void setAssigned(bool value);

  // Used when chain indexes change, so the context must still exist for such calls.
  const EmptyContext& emptyContext;
  // Shared ownership lets the destructor release its value even after the context is gone.
  std::shared_ptr<EmptyContext::CiphertextCount> count;
  // Change it through setAssigned only; a direct write would leave the live count wrong.
  bool assigned = false;
};

} // namespace ulvarix

#endif
