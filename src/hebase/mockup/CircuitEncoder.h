/*
 * Declares the encoder of the recording back end, which passes clear values through instead of
 * transforming them. Its methods work on plaintexts and ciphertexts of the same back end, since
 * the implementation casts the abstract arguments down to those types. The scale setting is held
 * for callers only and does not alter encoded values.
 */
#ifndef ULVARIX_HEBASE_MOCKUP_CIRCUITENCODER_H_
#define ULVARIX_HEBASE_MOCKUP_CIRCUITENCODER_H_

#include <complex>
#include <vector>

#include "hebase/AbstractEncoder.h"

namespace ulvarix {

class CircuitContext;
class ComplexTensor;
class DoubleTensor;
class TTShape;

/// Keeps clear values where a real encoder would encode them, and records encryptions as circuit inputs.
class CircuitEncoder : public AbstractEncoder
{
  // Held by reference, so the context must outlive the encoder.
  const CircuitContext& context;
  // Stored and reported back, but not read by the encode methods, as clear values are not scaled.
  double defaultScale = 1.0;

  template <typename Tensor>
  void encodeWithMTileImpl(AbstractPlaintext& p, int tensorId, const Tensor& tensor, const TTShape& shape,
                           int tileFlatIndex, int chainIndex) const;

public:
  explicit CircuitEncoder(const CircuitContext& context);
  ~CircuitEncoder() override = default;

  const HeContext& getHeContext() const override;
  void setDefaultScale(double scale) override { defaultScale = scale; }
  // One scale serves all levels, so chainIndex is ignored.
  double getDefaultScale(int chainIndex) const override { return defaultScale; }
  void restoreDefaultScale() override { defaultScale = 1.0; }

  using AbstractEncoder::encode;
  void encode(AbstractPlaintext& p, const std::vector<double>& vals, int chainIndex) const override;
  void encode(AbstractPlaintext& p, const std::vector<std::complex<double>>& vals, int chainIndex) const override;
  std::vector<double> decodeDouble(const AbstractPlaintext& p) const override;
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& p) const override;
  void encrypt(AbstractCiphertext& c, const AbstractPlaintext& p) const override;
  void decrypt(AbstractPlaintext& p, const AbstractCiphertext& c) const override;
  using AbstractEncoder::encodeEncrypt;
  void encodeEncrypt(AbstractCiphertext& c, const std::vector<double>& vals, int chainIndex) const override;
  void encodeEncrypt(AbstractCiphertext& c, const std::vector<std::complex<double>>& vals,
                     int chainIndex) const override;
  std::vector<double> decryptDecodeDouble(const AbstractCiphertext& c) const override;
  std::vector<std::complex<double>> decryptDecodeComplex(const AbstractCiphertext& c) const override;

  // Not an override: callers need the CircuitEncoder type to reach it. The plaintext it fills
  // holds zeros, and the data is found through tensorId and tileFlatIndex.
  void encodeWithMTile(AbstractPlaintext& p, int tensorId, const DoubleTensor& tensor, const TTShape& shape,
                       int tileFlatIndex, int chainIndex) const;
  void encodeWithMTile(AbstractPlaintext& p, int tensorId, const ComplexTensor& tensor, const TTShape& shape,
                       int tileFlatIndex, int chainIndex) const;
};

} // namespace ulvarix

#endif
