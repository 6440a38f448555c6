/*
 * Stores a ciphertext's polynomials back to back in one buffer and changes its shape. The shape
 * fields and the buffer size are set together, since row addresses are computed from the former.
 */
#include "ckks/scheme/Ciphertext.h"

#include "ckks/word/Parallel.h"

#include <cstring>

namespace ckks {

void Ciphertext::resize(const ParmsId& parmsId, std::size_t chainIndex, std::size_t polyDegree,
                        std::size_t primeCount, std::size_t size, bool zero) {
  // Scale and NTT form are not touched here, so a reused ciphertext keeps its old ones until the
  // caller sets them.
  parmsId_ = parmsId;
  chainIndex_ = chainIndex;
  polyDegree_ = polyDegree;
  primeCount_ = primeCount;
  size_ = size;
  data_.resize(size * polyDegree * primeCount, zero);
}

void Ciphertext::resizePolys(std::size_t size) {
  AlignedBuffer<std::uint64_t> grown(size * polyWords(), false);
  // Going from 2 to 3 polynomials copies two and zeroes the third; going from 3 to 2 copies two
  // and zeroes nothing.
  std::size_t keep = std::min(size, size_) * polyWords();
  if (keep) Parallel::copyBytes(grown.data(), data_.data(), keep * sizeof(std::uint64_t));
  if (grown.size() > keep) Parallel::zeroBytes(grown.data() + keep, (grown.size() - keep) * sizeof(std::uint64_t));
  data_.swap(grown);
  size_ = size;
}

void Ciphertext::clear() {
  *this = Ciphertext();
}

bool Ciphertext::isTransparent() const {
  if (data_.empty() || size_ < 2) return true;
  // Starts at polyWords() to skip polynomial 0, whose content does not matter here.
  for (std::size_t i = polyWords(); i < data_.size(); ++i)
    if (data_[i] != 0) return false;
  return true;
}

bool Ciphertext::operator==(const Ciphertext& o) const {
  return parmsId_ == o.parmsId_ && chainIndex_ == o.chainIndex_ && polyDegree_ == o.polyDegree_ &&
         primeCount_ == o.primeCount_ && size_ == o.size_ && scale_ == o.scale_ && nttForm_ == o.nttForm_ &&
         data_.size() == o.data_.size() &&
         (data_.size() == 0 || std::memcmp(data_.data(), o.data_.data(), data_.size() * sizeof(std::uint64_t)) == 0);
}

} // namespace ckks
