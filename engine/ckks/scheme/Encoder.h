#pragma once

#include "ckks/scheme/CkksContext.h"
#include "ckks/scheme/Plaintext.h"
#include "ckks/scheme/SlotFft.h"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ckks {

// CKKS encoding between slot values and plaintexts. Slot j holds the value at ω^(5^j), ω = e^(iπ/N).
// Encoding rounds value × scale to the nearest integer exactly, whatever its size, and reduces it
// into every prime; decoding lifts the full CRT value, centred, to double. Read-only once built.
class Encoder {
public:
  explicit Encoder(std::shared_ptr<const CkksContext> context);

  std::size_t slotCount() const { return context_->slotCount(); }
  const CkksContext& context() const { return *context_; }

  // Fills the first slots with the values and the rest with zeros, at the level of parmsId.
  // Throws std::invalid_argument "values_size is too large" for more values than slots, "scale out
  // of bounds" for a scale that is not positive or reaches the level's modulus, and "encoded values
  // are too large" when a rounded coefficient does not fit in the level's modulus.
  void encode(const std::vector<double>& values, const ParmsId& parmsId, double scale, Plaintext& out) const;
  void encode(const std::vector<std::complex<double>>& values, const ParmsId& parmsId, double scale,
              Plaintext& out) const;
  // Every slot holds value: the constant polynomial round(value × scale).
  void encode(double value, const ParmsId& parmsId, double scale, Plaintext& out) const;
  // An integer is encoded exactly as the double of the same value, so 3 and 3.0 agree.
  void encode(std::int64_t value, const ParmsId& parmsId, double scale, Plaintext& out) const;

  // The bound below which every rounded coefficient of an encoding at the level of parmsId must stay,
  // 2^(bits of the level's modulus - 2): what decryption reads back, with room for the noise and an
  // addition. Values of magnitude below coefficientBound / scale always fit.
  double coefficientBound(const ParmsId& parmsId) const;

  void decode(const Plaintext& plain, std::vector<std::complex<double>>& out) const;
  void decode(const Plaintext& plain, std::vector<double>& out) const;

  // The rounded coefficients (integers held as doubles, N of them) that encode would reduce into every prime
  // of the level: for products formed prime by prime (Evaluator::multiplyCoefficientsSum). The same checks
  // as encode.
  std::vector<double> encodeToCoefficients(const std::vector<std::complex<double>>& values, const ParmsId& parmsId,
                                           double scale) const;
  // Residues of rounded coefficients modulo one prime, exact whatever their size.
  static void reduceCoefficients(const double* rounded, std::size_t count, const Modulus& q, std::uint64_t* row);

private:
  const ContextLevel& levelFor(const ParmsId& parmsId) const;
  void checkScale(const ContextLevel& level, double scale) const;
  // The polynomial's coefficients of count values (the rest zero) times scale, rounded, after the checks.
  std::vector<double> roundedCoefficients(const std::complex<double>* values, std::size_t count,
                                          const ContextLevel& level, double scale) const;
  void encodeComplex(const std::complex<double>* values, std::size_t count, const ParmsId& parmsId, double scale,
                     Plaintext& out) const;

  std::shared_ptr<const CkksContext> context_;
  SlotFft fft_;
};

} // namespace ckks
