/*
 * Imitates an encoder by counting operations instead of computing them. The encode overrides go
 * through encodeAt, which counts one operation, then gives the plaintext its chain index and moves
 * it to the default device. Decoding returns slotCount() zeros whatever was encoded. encrypt and
 * decrypt pass chain index and device from source to destination.
 */
#ifndef ULVARIX_HEBASE_MOCKUP_EMPTYENCODER_H_
#define ULVARIX_HEBASE_MOCKUP_EMPTYENCODER_H_

#include "hebase/AbstractEncoder.h"
#include "hebase/mockup/RunStats.h"

namespace ulvarix {

class EmptyContext;

/// Encoder of the empty back end: ignores values, moves chain indexes and
/// devices, and counts.
class EmptyEncoder : public AbstractEncoder
{
public:
  explicit EmptyEncoder(const EmptyContext& context);
  ~EmptyEncoder() override = default;

  void setDefaultScale(double scale) override { defaultScale = scale; }
  // One scale serves the whole chain, so chainIndex has no effect on the answer.
  double getDefaultScale(int chainIndex) const override { return defaultScale; }
  void restoreDefaultScale() override { defaultScale = 1.0; }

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

private:
  void encodeAt(AbstractPlaintext& res, int chainIndex, RunStats::OperationType type = RunStats::ENCODE) const;

  // Held by reference: the context must outlive the encoder.
  const EmptyContext& context;
  double defaultScale = 1.0;
};

} // namespace ulvarix

#endif
