#ifndef ULVARIX_HEBASE_ABSTRACTCIPHERTEXT_H
#define ULVARIX_HEBASE_ABSTRACTCIPHERTEXT_H

#include "hebase/DeviceType.h"
#include "hebase/utils/Printable.h"

#include <complex>
#include <cstdint>
#include <iosfwd>
#include <memory>

namespace ulvarix {

class HeContext;
class AbstractPlaintext;

// The ciphertext every back end implements. Operations act in place; operands are read only and belong
// to the same context. Managed forms may add the scheme's auxiliary steps, Raw forms do not.
class AbstractCiphertext : public Printable
{
public:
  explicit AbstractCiphertext(const HeContext& he) : he(he) {}
  AbstractCiphertext(const AbstractCiphertext& src) = default;
  ~AbstractCiphertext() override = default;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;

  std::shared_ptr<AbstractCiphertext> clone() const { return doClone(); }
  virtual std::shared_ptr<AbstractCiphertext> doClone() const = 0;

  virtual std::streamoff save(std::ostream& stream) const = 0;
  virtual std::streamoff load(std::istream& stream) = 0;

  virtual void add(const AbstractCiphertext& other) = 0;
  virtual void addRaw(const AbstractCiphertext& other) = 0;
  virtual void sub(const AbstractCiphertext& other) = 0;
  virtual void subRaw(const AbstractCiphertext& other) = 0;
  virtual void multiply(const AbstractCiphertext& other) = 0;
  virtual void multiplyRaw(const AbstractCiphertext& other) = 0;
  virtual void addPlain(const AbstractPlaintext& other) = 0;
  virtual void addPlainRaw(const AbstractPlaintext& other) = 0;
  virtual void subPlain(const AbstractPlaintext& other) = 0;
  virtual void subPlainRaw(const AbstractPlaintext& other) = 0;
  virtual void multiplyPlain(const AbstractPlaintext& other) = 0;
  virtual void multiplyPlainRaw(const AbstractPlaintext& other) = 0;
  // this += a times p, neither rescaled; this must not be empty. Back ends may do it in one pass.
  virtual void addProductRaw(const AbstractCiphertext& a, const AbstractPlaintext& p);
  virtual void square() = 0;
  virtual void squareRaw() = 0;

  virtual void addScalar(int scalar);
  virtual void addScalar(double scalar);
  virtual void addScalar(const std::complex<double>& scalar);
  virtual void multiplyScalar(int scalar);
  virtual void multiplyScalar(double scalar);
  virtual void multiplyScalar(const std::complex<double>& scalar);
  virtual void multiplyScalarRaw(double scalar);
  virtual void multiplyScalarRaw(const std::complex<double>& scalar);
  virtual void multiplyImaginaryUnit();
  virtual void nullifyImaginaryPart();

  virtual void relinearize() = 0;
  /// Refuses (std::runtime_error) when a product could not be relinearised, so that multiply and square can
  /// refuse before they change anything.
  virtual void requireRelinearization() const {}
  virtual void rescale() = 0;
  virtual void rescaleRaw();
  virtual void setScale(double scale) = 0;
  virtual double getScale() const = 0;
  // Number of polynomials.
  virtual int getSize() const;
  virtual void conjugate() = 0;
  virtual void conjugateRaw() = 0;
  virtual void negate() = 0;
  // Cyclic left rotation: slot i moves to slot i - n.
  virtual void rotate(int n) = 0;
  virtual void innerSum(int n);
  virtual void innerSum(int rot1, int rot2, bool reverse);
  virtual void toDevice(DeviceType type, int deviceId) {}
  virtual std::pair<DeviceType, int> getCurrentDevice() const { return {DEVICE_CPU, 0}; }
  // Lowers the chain index without changing the values.
  virtual void setChainIndex(int chainIndex) = 0;
  virtual int getChainIndex() const = 0;
  virtual void remod(int chainIndex);
  virtual int slotCount() const = 0;
  virtual void sumExpBySquaringLeftToRight(int n);
  virtual void sumExpBySquaringRightToLeft(int n);
  virtual void multiplyByChangingScale(double factor);
  virtual bool isEmpty() const = 0;
  // True when the encryption carries no secret-key component.
  virtual bool isTransparent() const { return false; }
  virtual void encryptZeroIfTransparent();
  /// Adds an encryption of zero whose noise gives every decoded slot a standard deviation of about
  /// slotDeviation (in units of the encoded values), drowning the noise this ciphertext's computation left in
  /// what a decryptor sees. Back ends that hold exact values (the simulation and recording back ends, and the
  /// debug back end, whose halves must keep agreeing) have no noise to drown: there it changes nothing.
  virtual void floodNoise(double slotDeviation) {}
  virtual int64_t getEstimatedMemoryUsageBytes() const { return -1; }

  void reduceChainIndex() { setChainIndex(getChainIndex() - 1); }
  void setChainIndex(const AbstractCiphertext& other) { setChainIndex(other.getChainIndex()); }

  const HeContext& getHeContext() const { return he; }

protected:
  const HeContext& he;

  // Assignment would rebind nothing: the context reference is fixed for life.
  AbstractCiphertext& operator=(const AbstractCiphertext&) = delete;
};

} // namespace ulvarix

#endif
