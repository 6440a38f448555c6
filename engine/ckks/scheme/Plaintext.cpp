#include "ckks/scheme/Plaintext.h"

namespace ckks {

void Plaintext::resize(const ParmsId& parmsId, std::size_t polyDegree, std::size_t primeCount) {
  parmsId_ = parmsId;
  polyDegree_ = polyDegree;
  primeCount_ = primeCount;
  data_.assign(polyDegree * primeCount, 0);
}

void Plaintext::clear() {
  parmsId_ = ParmsId{};
  polyDegree_ = primeCount_ = 0;
  scale_ = 1.0;
  nttForm_ = true;
  data_.clear();
  data_.shrink_to_fit();
}

bool Plaintext::isZero() const {
  for (std::uint64_t w : data_)
    if (w != 0) return false;
  return true;
}

bool Plaintext::operator==(const Plaintext& o) const {
  return parmsId_ == o.parmsId_ && polyDegree_ == o.polyDegree_ && primeCount_ == o.primeCount_ &&
         scale_ == o.scale_ && nttForm_ == o.nttForm_ && data_ == o.data_;
}

} // namespace ckks
