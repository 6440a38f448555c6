#ifndef ULVARIX_HEBASE_MOCKUP_DEBUGENCODER_H_
#define ULVARIX_HEBASE_MOCKUP_DEBUGENCODER_H_

#include "hebase/AbstractEncoder.h"

#include <memory>

namespace ulvarix {

class DebugCiphertext;
class DebugContext;

// Encodes and encrypts into both halves of the debug plaintexts and ciphertexts; decodes the first half.
class DebugEncoder : public AbstractEncoder
{
public:
  explicit DebugEncoder(const DebugContext& he);
  ~DebugEncoder() override = default;

  void setDefaultScale(double scale) override;
  double getDefaultScale(int chainIndex) const override;
  void restoreDefaultScale() override;
  // Noise settings concern the first context's encoder only.
  void setDecryptAddedNoiseEnabled(bool enabled) override;
  bool getDecryptAddedNoiseEnabled() const override;
  void setDecryptAddedNoisePrecision(int precision) override;
  int getDecryptAddedNoisePrecision() const override;

  using AbstractEncoder::encode;
  void encode(AbstractPlaintext& res, const std::vector<double>& vals, int chainIndex) const override;
  void encode(AbstractPlaintext& res, const std::vector<std::complex<double>>& vals, int chainIndex) const override;
  std::vector<double> decodeDouble(const AbstractPlaintext& src) const override;
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& src) const override;
  void encrypt(AbstractCiphertext& dst, const AbstractPlaintext& src) const override;
  void decrypt(AbstractPlaintext& dst, const AbstractCiphertext& src) const override;
  const HeContext& getHeContext() const override;

  // Per slot, the magnitude of the difference between the two halves' decryptions.
  std::vector<double> diffComplex(const DebugCiphertext& c) const;
  // Per slot, the first half's decrypted real value minus the second's.
  std::vector<double> diffDouble(const DebugCiphertext& c) const;

private:
  const DebugContext& he;
  std::shared_ptr<AbstractEncoder> encoder1;
  std::shared_ptr<AbstractEncoder> encoder2;
};

} // namespace ulvarix

#endif
