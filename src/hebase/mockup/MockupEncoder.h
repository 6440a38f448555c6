/*
 * Declares the encoder that turns vectors of numbers into mockup plaintexts and back, and
 * plaintexts into ciphertexts and back. It holds one piece of changeable state, the default scale,
 * which encode reads at the time of the call.
 */
#ifndef ULVARIX_HEBASE_MOCKUP_MOCKUPENCODER_H_
#define ULVARIX_HEBASE_MOCKUP_MOCKUPENCODER_H_

#include "hebase/AbstractEncoder.h"

namespace ulvarix {

class MockupContext;

/// Moves clear values between mockup plaintexts and ciphertexts.
class MockupEncoder : public AbstractEncoder
{
public:
  explicit MockupEncoder(const MockupContext& context);
  ~MockupEncoder() override = default;

  void setDefaultScale(double scale) override { defaultScale = scale; }
  // One scale serves all chain indices, so the argument has no effect.
  double getDefaultScale(int chainIndex) const override { return defaultScale; }
  void restoreDefaultScale() override { defaultScale = 1.0; }

  using AbstractEncoder::encode;
  void encode(AbstractPlaintext& res, const std::vector<double>& vals, int chainIndex) const override;
  void encode(AbstractPlaintext& res, const std::vector<std::complex<double>>& vals,
              int chainIndex) const override;
  std::vector<double> decodeDouble(const AbstractPlaintext& src) const override;
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& src) const override;
  void encrypt(AbstractCiphertext& dst, const AbstractPlaintext& src) const override;
  void decrypt(AbstractPlaintext& dst, const AbstractCiphertext& src) const override;

  const HeContext& getHeContext() const override;

private:
  // Held by reference and not owned, so the context must outlive the encoder.
  const MockupContext& context;
  // Changing it affects later encodes only; plaintexts already encoded keep the scale they were
  // stamped with.
  double defaultScale;
};

} // namespace ulvarix

#endif
