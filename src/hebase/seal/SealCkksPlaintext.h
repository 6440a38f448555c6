#ifndef ULVARIX_HEBASE_SEAL_SEALCKKSPLAINTEXT_H
#define ULVARIX_HEBASE_SEAL_SEALCKKSPLAINTEXT_H

#include "hebase/AbstractPlaintext.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace ckks {
class Plaintext;
class CkksContext;
} // namespace ckks

namespace ulvarix {

class SealCkksContext;
class AbstractEncoder;

// One encoded CKKS plaintext at a chain index and scale, in NTT form.
class SealCkksPlaintext : public AbstractPlaintext
{
public:
  explicit SealCkksPlaintext(const SealCkksContext& he);
  SealCkksPlaintext(const SealCkksPlaintext& src);
  ~SealCkksPlaintext() override;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  std::shared_ptr<AbstractPlaintext> doClone() const override;
  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;
  void setChainIndex(int chainIndex) override;
  using AbstractPlaintext::setChainIndex;
  int getChainIndex() const override;
  bool isEmpty() const override;
  void setScale(double scale) override;
  double getScale() const override;
  int slotCount() const override;
  bool isAllZeroes() const override;
  int64_t getEstimatedMemoryUsageBytes() const override;

  bool followsAccurateScaling() const;

  const ckks::Plaintext& getPlaintext() const { return *plaintext; }
  // Whoever may change the encoding through this reference also invalidates the recorded magnitude.
  ckks::Plaintext& getPlaintext()
  {
    scaledMagnitude = -1;
    return *plaintext;
  }

  // The largest magnitude of the values held times the scale: a product with this plaintext multiplies a
  // ciphertext's coefficients by about that much. The encoder records it; a plaintext filled otherwise
  // (loaded, decrypted into) is decoded once to find it.
  double getScaledMagnitude() const;
  void setScaledMagnitude(double magnitude) { scaledMagnitude = magnitude; }

  // Debug: the residues of each coefficient (one vector per coefficient, first prime first).
  static std::vector<std::vector<uint64_t>> getCoefsCRT(const ckks::CkksContext& context,
                                                        const ckks::Plaintext& plaintext);
  // The centred integer whose residues modulo the first moduli are given, in decimal.
  static std::string crt(const std::vector<uint64_t>& residues, const std::vector<uint64_t>& moduli);
  void printLongCoefs(int n, std::ostream& out) const;
  // A copy of the first n words as signed integers.
  static std::shared_ptr<std::vector<int64_t>> getLongArray(const uint64_t* array, size_t n);
  static bool equalCoefs(const uint64_t* array, size_t count, size_t rows);
  static bool constCoefs(const uint64_t* array, size_t count, size_t rows);
  static void debugPrintArray(const uint64_t* array, size_t count, size_t rows, std::ostream& out);
  // Coefficient-level report of a plaintext, above VERBOSITY_REGULAR only.
  static void debugPrintPlaintext(const SealCkksContext& context, const ckks::Plaintext& plaintext,
                                  Verbosity verbosity, std::ostream& out);

private:
  // Decodes and encodes again at the chain index, with the encoder's scale there.
  void reencode(int chainIndex);

  const SealCkksContext& heContext;
  std::unique_ptr<ckks::Plaintext> plaintext;
  // Negative while unknown.
  mutable double scaledMagnitude = -1;
};

} // namespace ulvarix

#endif
