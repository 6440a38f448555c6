#ifndef ULVARIX_HEBASE_SEAL_SEALCKKSENCODER_H
#define ULVARIX_HEBASE_SEAL_SEALCKKSENCODER_H

#include "hebase/AbstractEncoder.h"

#include <complex>
#include <vector>

namespace ulvarix {

class SealCkksContext;

// Encodes numbers into CKKS plaintexts at a chain index and scale, decodes them, and encrypts and decrypts
// with the context's keys. Unless a scale is pinned, it follows the context's accurate scales.
class SealCkksEncoder : public AbstractEncoder
{
public:
  explicit SealCkksEncoder(const SealCkksContext& he);

  void setDefaultScale(double scale) override { defaultScale = scale; }
  double getDefaultScale(int chainIndex) const override;
  void restoreDefaultScale() override { defaultScale = -1.0; }

  using AbstractEncoder::encode;
  void encode(AbstractPlaintext& res, int val, int chainIndex) const override;
  void encode(AbstractPlaintext& res, double val, int chainIndex) const override;
  void encode(AbstractPlaintext& res, const std::vector<double>& vals, int chainIndex) const override;
  void encode(AbstractPlaintext& res, const std::vector<std::complex<double>>& vals,
              int chainIndex) const override;
  std::vector<double> decodeDouble(const AbstractPlaintext& src) const override;
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& src) const override;
  void encrypt(AbstractCiphertext& dst, const AbstractPlaintext& src) const override;
  void decrypt(AbstractPlaintext& dst, const AbstractCiphertext& src) const override;
  const HeContext& getHeContext() const override;

  /// The magnitude below which values encoded at chainIndex and scale always fit the level's modulus:
  /// the engine's bound on rounded coefficients over the scale (no coefficient exceeds the largest value
  /// times the scale).
  double getValueBound(int chainIndex, double scale) const;

private:
  // Runs an engine encode at chainIndex; a refusal of too large values names the bound of that level.
  template <typename EncodeCall>
  void encodeWithinBound(int chainIndex, double scale, EncodeCall encodeCall) const;

  const SealCkksContext& heContext;
  double defaultScale = -1.0;
};

} // namespace ulvarix

#endif
