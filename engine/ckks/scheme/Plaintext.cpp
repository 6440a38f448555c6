/*
 * Sets the shape, resets, zero-tests and compares an encoded polynomial whose residue rows lie in
 * one contiguous word buffer.
 */
#include "ckks/scheme/Plaintext.h"

#include <cstring>

namespace ckks {

// Scale and the NTT flag keep their earlier values, so a reused object needs them set separately.
void Plaintext::resize(const ParmsId& parmsId, std::size_t polyDegree, std::size_t primeCount, bool zero) {
  parmsId_ = parmsId;
  polyDegree_ = polyDegree;
  primeCount_ = primeCount;
  data_.resize(polyDegree * primeCount, zero);
}

void Plaintext::clear() {
  parmsId_ = ParmsId{};
  polyDegree_ = primeCount_ = 0;
  scale_ = 1.0;
  nttForm_ = true;
  data_ = AlignedBuffer<std::uint64_t>();
}

bool Plaintext::isZero() const {
  for (std::size_t i = 0; i < data_.size(); ++i)
    if (data_[i] != 0) return false;
  return true;
}

// Scales must match exactly, with no tolerance; the size test comes before memcmp, which therefore
// stays within both buffers.
bool Plaintext::operator==(const Plaintext& o) const {
  return parmsId_ == o.parmsId_ && polyDegree_ == o.polyDegree_ && primeCount_ == o.primeCount_ &&
         scale_ == o.scale_ && nttForm_ == o.nttForm_ && data_.size() == o.data_.size() &&
         (data_.size() == 0 || std::memcmp(data_.data(), o.data_.data(), data_.size() * sizeof(std::uint64_t)) == 0);
}

} // namespace ckks
