/*
 * Declares the interface for turning values into plaintexts and ciphertexts and back. A back end
 * must supply encode for double and complex vectors, decodeDouble, decodeComplex, encrypt, decrypt
 * and getHeContext; the remaining conversions have defaults that end in those. Data flows from
 * values through encode to a plaintext and through encrypt to a ciphertext, and returns by decrypt
 * and decode. The default device is the only setting stored in the base class.
 */
#ifndef ULVARIX_HEBASE_ABSTRACTENCODER_H
#define ULVARIX_HEBASE_ABSTRACTENCODER_H

#include "hebase/DeviceType.h"

#include <complex>
#include <string>
#include <vector>

namespace ulvarix {

class HeContext;
class AbstractCiphertext;
class AbstractPlaintext;
class AbstractMessage;

// The encoder every back end implements. Each HeContext::getEncoder() call makes a new one, so settings made
// on one encoder are never seen by another.
class AbstractEncoder
{
public:
  // Compares decrypted values with expected ones; returns the largest absolute difference.
  virtual double assertEqualsHelper(const std::string& title, const std::vector<std::complex<double>>& actual,
                                    const std::vector<std::complex<double>>& expected, double eps,
                                    bool percent) const;

  AbstractEncoder() = default;
  // Virtual because encoders are used through base pointers, and deleting one must run the back
  // end's destructor.
  virtual ~AbstractEncoder() = default;

  virtual void setDefaultDevice(DeviceType type, int deviceId);
  virtual std::pair<DeviceType, int> getDefaultDevice() const;
  // These three throw in the base class, so a caller can use them only with a back end that
  // overrides them.
  virtual void setDefaultScale(double scale);
  virtual double getDefaultScale(int chainIndex) const;
  virtual void restoreDefaultScale();
  // The defaults describe an encoder without this feature: the flag reads false, enabling it
  // throws, and both precision methods throw.
  virtual void setDecryptAddedNoiseEnabled(bool enabled);
  virtual bool getDecryptAddedNoiseEnabled() const { return false; }
  virtual void setDecryptAddedNoisePrecision(int precision);
  virtual int getDecryptAddedNoisePrecision() const;

  // The scalar overloads fill all slots of res with the one value.
  virtual void encode(AbstractPlaintext& res, int val, int chainIndex) const;
  virtual void encode(AbstractPlaintext& res, double val, int chainIndex) const;
  virtual void encode(AbstractPlaintext& res, const std::complex<double>& val, int chainIndex) const;
  virtual void encode(AbstractPlaintext& res, const std::vector<int>& vals, int chainIndex) const;
  virtual void encode(AbstractPlaintext& res, const std::vector<long>& vals, int chainIndex) const;
  // The two overloads every back end must define. Overriding them hides the other encode overloads
  // from calls made on the derived type, unless it brings them back with a using declaration.
  virtual void encode(AbstractPlaintext& res, const std::vector<double>& vals, int chainIndex) const = 0;
  virtual void encode(AbstractPlaintext& res, const std::vector<std::complex<double>>& vals,
                      int chainIndex) const = 0;
  // Accepts only a VectorMessage; another kind of message raises std::bad_cast.
  virtual void encode(AbstractPlaintext& res, const AbstractMessage& msg, int chainIndex) const;

  // The integer forms round what decodeDouble returns and throw std::invalid_argument for a slot
  // the integer type cannot hold.
  virtual std::vector<int> decodeInt(const AbstractPlaintext& src) const;
  virtual std::vector<long> decodeLong(const AbstractPlaintext& src) const;
  virtual std::vector<double> decodeDouble(const AbstractPlaintext& src) const = 0;
  virtual std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& src) const = 0;

  // In both directions the destination comes first and is overwritten, while the source is only
  // read.
  virtual void encrypt(AbstractCiphertext& dst, const AbstractPlaintext& src) const = 0;
  virtual void decrypt(AbstractPlaintext& dst, const AbstractCiphertext& src) const = 0;

  // Each overload passes chainIndex to encode and lets encrypt follow from the plaintext.
  virtual void encodeEncrypt(AbstractCiphertext& res, int val, int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& res, double val, int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& res, const std::complex<double>& val, int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& res, const std::vector<int>& vals, int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& res, const std::vector<long>& vals, int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& res, const std::vector<double>& vals, int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& res, const std::vector<std::complex<double>>& vals,
                             int chainIndex) const;

  // Integer results go through decryptDecodeDouble, so overriding that method changes them too.
  virtual std::vector<int> decryptDecodeInt(const AbstractCiphertext& src) const;
  virtual std::vector<long> decryptDecodeLong(const AbstractCiphertext& src) const;
  virtual std::vector<double> decryptDecodeDouble(const AbstractCiphertext& src) const;
  virtual std::vector<std::complex<double>> decryptDecodeComplex(const AbstractCiphertext& src) const;

  // Throws std::runtime_error at the first slot whose difference exceeds eps, or when more values
  // are expected than there are slots. With percent set, eps is a fraction, so 0.01 means one
  // percent.
  virtual double assertEquals(const AbstractCiphertext& c, const std::string& title,
                              const std::vector<int>& expected, double eps, bool percent) const;
  virtual double assertEquals(const AbstractCiphertext& c, const std::string& title,
                              const std::vector<long>& expected, double eps, bool percent) const;
  virtual double assertEquals(const AbstractCiphertext& c, const std::string& title,
                              const std::vector<double>& expected, double eps, bool percent) const;
  virtual double assertEquals(const AbstractCiphertext& c, const std::string& title,
                              const std::vector<std::complex<double>>& expected, double eps, bool percent) const;

  // Temporary plaintexts are created from this context, so it must be the one whose ciphertexts
  // the encoder handles.
  virtual const HeContext& getHeContext() const = 0;

protected:
  // Until setDefaultDevice is called the pair reads as CPU, device 0.
  DeviceType defaultDeviceType = DEVICE_CPU;
  int defaultDeviceId = 0;
};

} // namespace ulvarix

#endif
