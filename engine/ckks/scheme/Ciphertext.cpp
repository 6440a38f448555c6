#include "ckks/scheme/Ciphertext.h"

namespace ckks {

void Ciphertext::resize(const ParmsId& parmsId, std::size_t chainIndex, std::size_t polyDegree,
                        std::size_t primeCount, std::size_t size) {
  bool same = polyDegree == polyDegree_ && primeCount == primeCount_ && size == size_;
  parmsId_ = parmsId;
  chainIndex_ = chainIndex;
  polyDegree_ = polyDegree;
  primeCount_ = primeCount;
  size_ = size;
  if (!same) data_.assign(size * polyDegree * primeCount, 0);
}

void Ciphertext::resizePolys(std::size_t size) {
  size_ = size;
  data_.resize(size * polyWords(), 0);
}

void Ciphertext::clear() {
  *this = Ciphertext();
}

bool Ciphertext::isTransparent() const {
  if (data_.empty() || size_ < 2) return true;
  for (std::size_t i = polyWords(); i < data_.size(); ++i)
    if (data_[i] != 0) return false;
  return true;
}

bool Ciphertext::operator==(const Ciphertext& o) const {
  return parmsId_ == o.parmsId_ && chainIndex_ == o.chainIndex_ && polyDegree_ == o.polyDegree_ &&
         primeCount_ == o.primeCount_ && size_ == o.size_ && scale_ == o.scale_ && nttForm_ == o.nttForm_ &&
         data_ == o.data_;
}

} // namespace ckks
