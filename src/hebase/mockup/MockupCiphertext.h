/*
 * Declares the ciphertext that holds its slots in the clear and stays tied to one context. Public
 * operations change rawVals in place, while the validate methods compare device, size and chain
 * index with an operand before a binary operation. The fused operations build on their raw
 * counterparts, so a change to a raw form shows in both. Chain index and device come from the base
 * class.
 */
#ifndef ULVARIX_HEBASE_MOCKUP_MOCKUPCIPHERTEXT_H_
#define ULVARIX_HEBASE_MOCKUP_MOCKUPCIPHERTEXT_H_

#include <complex>
#include <cstddef>
#include <vector>

#include "hebase/mockup/TrackingCiphertext.h"

namespace ulvarix {

class MockupContext;
class MockupEncoder;
class MockupPlaintext;

/// A ciphertext of the mockup back end: one clear complex value per slot;
/// every operation applies to the values what CKKS computes on the slots.
class MockupCiphertext : public TrackingCiphertext
{
public:
  explicit MockupCiphertext(const MockupContext& context);
  MockupCiphertext(const MockupCiphertext& src) = default;
  // Empties the source's values but leaves its context reference valid.
  MockupCiphertext(MockupCiphertext&& src) noexcept;
  ~MockupCiphertext() override = default;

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
  // Stores the number only; the slot values are not rescaled to match.
  void setScale(double scale) override { this->scale = scale; }
  double getScale() const override { return scale; }
  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  void rotate(int n) override;
  using AbstractCiphertext::innerSum;
  void innerSum(int rot1, int rot2, bool reverse) override;
  void setChainIndex(int chainIndex) override;
  using AbstractCiphertext::setChainIndex;
  void multiplyByChangingScale(double factor) override;
  bool isEmpty() const override { return rawVals.empty(); }

  // Gives a reference into this object, which later operations change and its destruction
  // invalidates.
  const std::vector<std::complex<long double>>& getRawVals() const { return rawVals; }

  // The validate methods are public because file-local helpers in the implementation call them.
  void validateSameDevice(const AbstractCiphertext& other) const;
  void validateSameDevice(const AbstractPlaintext& other) const;
  void validateCompatibility(const MockupCiphertext& other) const;
  void validateCompatibility(const MockupPlaintext& other) const;

private:
  void reportValues() const;
  // Refuses, before the product, one whose rescale would find no level left.
  void requireLevelForProduct(const char* operation) const;
  // otherKind is only the word put into the error message, such as "plaintext".
  void validateSizeAndChainIndex(std::size_t otherSize, int otherChainIndex, const char* otherKind) const;

  // Slot i is element i. An empty vector means that the ciphertext holds no values, which is what
  // isEmpty tests.
  std::vector<std::complex<long double>> rawVals;
  double scale = 1.0;
  // A reference member: the context must outlive the ciphertext, and ciphertexts can be copied or
  // moved by construction but not assigned.
  const MockupContext& mockupContext;

  // Lets the encoder reach the private values and scale.
  friend class MockupEncoder;
};

} // namespace ulvarix

#endif
