#pragma once

#include "ckks/scheme/EncryptionParameters.h"
#include "ckks/word/AlignedBuffer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ckks {

// A CKKS ciphertext: size polynomials (2 when fresh or relinearised, 3 after a product) at one
// level, each as residues modulo the primes of the level (rows of N words, first prime first),
// polynomial after polynomial. Carries its level's parameter id, chain index, scale and form.
class Ciphertext {
public:
  Ciphertext() = default;

  // Shapes the ciphertext with all words zero, or with unspecified words when zero is false (for
  // callers that overwrite every word).
  void resize(const ParmsId& parmsId, std::size_t chainIndex, std::size_t polyDegree, std::size_t primeCount,
              std::size_t size, bool zero = true);
  // Changes the number of polynomials, keeping the first ones (new ones are zero).
  void resizePolys(std::size_t size);
  void clear();

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  const ParmsId& parmsId() const { return parmsId_; }
  std::size_t chainIndex() const { return chainIndex_; }
  std::size_t polyDegree() const { return polyDegree_; }
  std::size_t primeCount() const { return primeCount_; }
  double scale() const { return scale_; }
  void setScale(double s) { scale_ = s; }
  bool isNttForm() const { return nttForm_; }
  void setNttForm(bool ntt) { nttForm_ = ntt; }

  std::size_t polyWords() const { return polyDegree_ * primeCount_; }
  std::uint64_t* poly(std::size_t i) { return data_.data() + i * polyWords(); }
  const std::uint64_t* poly(std::size_t i) const { return data_.data() + i * polyWords(); }
  std::uint64_t* row(std::size_t i, std::size_t prime) { return poly(i) + prime * polyDegree_; }
  const std::uint64_t* row(std::size_t i, std::size_t prime) const { return poly(i) + prime * polyDegree_; }
  std::uint64_t* data() { return data_.data(); }
  const std::uint64_t* data() const { return data_.data(); }
  std::size_t wordCount() const { return data_.size(); }

  // A ciphertext is transparent when it reveals its content without the key: no data, fewer than
  // two polynomials, or every polynomial after the first entirely zero.
  bool isTransparent() const;

  bool operator==(const Ciphertext& o) const;

private:
  ParmsId parmsId_{};
  std::size_t chainIndex_ = 0;
  std::size_t polyDegree_ = 0;
  std::size_t primeCount_ = 0;
  std::size_t size_ = 0;
  double scale_ = 1.0;
  bool nttForm_ = true;
  AlignedBuffer<std::uint64_t> data_;
};

} // namespace ckks
