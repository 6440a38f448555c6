#pragma once

#include "ckks/scheme/EncryptionParameters.h"
#include "ckks/word/AlignedBuffer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ckks {

// An encoded message: one polynomial at a level, as residues modulo each prime of the level (rows
// of N words, first prime first), normally in NTT form. An empty plaintext has no level.
class Plaintext {
public:
  Plaintext() = default;

  // Shapes the plaintext for a level of primeCount primes, all words zero (unspecified when zero is
  // false).
  void resize(const ParmsId& parmsId, std::size_t polyDegree, std::size_t primeCount, bool zero = true);
  void clear();

  bool empty() const { return data_.empty(); }
  const ParmsId& parmsId() const { return parmsId_; }
  std::size_t polyDegree() const { return polyDegree_; }
  std::size_t primeCount() const { return primeCount_; }
  double scale() const { return scale_; }
  void setScale(double s) { scale_ = s; }
  bool isNttForm() const { return nttForm_; }
  void setNttForm(bool ntt) { nttForm_ = ntt; }

  std::uint64_t* data() { return data_.data(); }
  const std::uint64_t* data() const { return data_.data(); }
  std::uint64_t* row(std::size_t prime) { return data_.data() + prime * polyDegree_; }
  const std::uint64_t* row(std::size_t prime) const { return data_.data() + prime * polyDegree_; }
  std::size_t wordCount() const { return data_.size(); }

  // True when every stored word is zero (also for an empty plaintext).
  bool isZero() const;

  bool operator==(const Plaintext& o) const;

private:
  ParmsId parmsId_{};
  std::size_t polyDegree_ = 0;
  std::size_t primeCount_ = 0;
  double scale_ = 1.0;
  bool nttForm_ = true;
  AlignedBuffer<std::uint64_t> data_;
};

} // namespace ckks
