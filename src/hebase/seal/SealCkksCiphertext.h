#ifndef ULVARIX_HEBASE_SEAL_SEALCKKSCIPHERTEXT_H
#define ULVARIX_HEBASE_SEAL_SEALCKKSCIPHERTEXT_H

#include "hebase/AbstractCiphertext.h"

#include <array>
#include <cstdint>
#include <memory>

namespace ckks {
class Ciphertext;
}

namespace ulvarix {

class SealCkksContext;

// A CKKS ciphertext of the real back end. Every operation runs in place on the engine's evaluator with the
// context's keys; the tile layer aligns chain indexes and scales before calling.
class SealCkksCiphertext : public AbstractCiphertext
{
public:
  explicit SealCkksCiphertext(const SealCkksContext& he);
  SealCkksCiphertext(const SealCkksCiphertext& src);
  ~SealCkksCiphertext() override;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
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
  void addProductRaw(const AbstractCiphertext& a, const AbstractPlaintext& p) override;
  void square() override;
  void squareRaw() override;
  using AbstractCiphertext::multiplyScalar;
  void multiplyScalar(int scalar) override;
  void multiplyScalar(double scalar) override;
  void multiplyScalar(const std::complex<double>& scalar) override;
  void multiplyScalarRaw(double scalar) override;
  void multiplyScalarRaw(const std::complex<double>& scalar) override;
  void relinearize() override;
  void requireRelinearization() const override;
  // The number of polynomials: 2 when fresh or relinearised, 3 after a raw product.
  int getSize() const override;
  void rescale() override;
  void rescaleRaw() override;
  void setScale(double scale) override;
  double getScale() const override;
  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  void multiplyImaginaryUnit() override;
  void rotate(int n) override;
  using AbstractCiphertext::setChainIndex;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  void remod(int chainIndex) override;
  int slotCount() const override;
  bool isEmpty() const override;
  bool isTransparent() const override;
  void floodNoise(double slotDeviation) override;
  int64_t getEstimatedMemoryUsageBytes() const override;

  bool followsAccurateScaling() const;
  void alignWithAccurateScaling();
  // Multiplies by an encoding of one at scale x: values unchanged, scale times x, no rescale. The product is
  // bounded as any plaintext product (values of magnitude 1 must fit) unless checkProduct is false.
  void multiplyByOneWithScale(double x, bool checkProduct = true);
  // setChainIndex without the bound for values of magnitude 1, for values the caller knows to fit the target
  // chain index (what a bootstrap pass left over, an approximation of an input already there): the drop holds
  // them also where values of magnitude 1 would not fit (chain index 0 under a first prime a bit or two wider
  // than the scale).
  void setChainIndexUnbounded(int chainIndex);
  // Modulus switching down to the level of the parameter id.
  void setChainIndex(const std::array<uint64_t, 4>& parmsId);

  const ckks::Ciphertext& getCiphertext() const { return *ciphertext; }
  ckks::Ciphertext& getCiphertext() { return *ciphertext; }

private:
  // relinearize() then rescale(), the same result from one key switch that divides by the rescaled prime too.
  void relinearizeAndRescale();
  // The scale after a rescale from chain index c and scale s0: the table's where it is followed, else the
  // nominal power of two's quotient.
  void setRescaledScale(int c, double s0);
  void dropChainIndex(int chainIndex, bool checkProduct);
  // Refuses, before any work, a drop to a chain index whose modulus cannot hold a value of the declared range
  // at the scale the ciphertext would have there, when the secret key shows a value it would wrap.
  void requireValuesFitChainIndex(int target) const;
  static const SealCkksCiphertext& of(const AbstractCiphertext& other);
  // Refuses a scalar whose product with values of magnitude 1 at this ciphertext's scale, the scalar
  // encoded at plainScale, would pass what the level's modulus holds: decryption would read it back
  // reduced, as a wrong value. what names the factor in the message ("scalar" or "plaintext value").
  void requireScalarProductFits(double magnitude, double plainScale, const char* what = "scalar") const;
  // The same bound for a plaintext factor, by the largest value it holds.
  void requirePlainProductFits(const AbstractPlaintext& plain) const;
  // The scale at which the scalar operations encode a scalar at this ciphertext's chain index.
  double scalarScale() const;
  // Why a product at chain index 0 is refused, and what the caller can do instead.
  std::string noLevelLeftForProduct() const;
  // What a product of two ciphertexts, one of them (this one first) at chain index 0, is refused with.
  std::string productAtChainIndexZero() const;
  // Refuses, before any work, a product that rescales (operation names it) at chain index 0: whatever its
  // factors, no level is left for it, and that, not their size, is what the caller must hear.
  void requireLevelForProduct(const char* operation) const;
  // Refuses, before any work, a relinearized product of a factor that is a raw product not yet relinearized.
  static void requireRelinearizedFactor(const SealCkksCiphertext& factor, const char* operation);

  const SealCkksContext& heContext;
  std::unique_ptr<ckks::Ciphertext> ciphertext;
};

} // namespace ulvarix

#endif
