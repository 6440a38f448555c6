/*
 * Keeps a polynomial's residues in one buffer, prime after prime, and reshapes, clears, compares
 * or exposes them. The counts n_ and primeCount_ decide which words are live: views, isZero and
 * comparison stop at their product, even when truncation has left more words behind. The NTT flag
 * is only carried along, and no method here transforms the words.
 */
#include "ckks/ring/RnsPoly.h"

#include <cstring>
#include <stdexcept>

namespace ckks {

RnsPoly::RnsPoly(size_t n, size_t primeCount, bool nttForm) : ntt_(nttForm) { resize(n, primeCount); }

PolyView RnsPoly::view(size_t count) {
  if (count > primeCount_) throw std::invalid_argument("view over more primes than the polynomial holds");
  return {data(), n_, count};
}

ConstPolyView RnsPoly::view(size_t count) const {
  if (count > primeCount_) throw std::invalid_argument("view over more primes than the polynomial holds");
  return {data(), n_, count};
}

void RnsPoly::resize(size_t n, size_t primeCount) {
  // Dividing avoids the overflow that n * primeCount could hit, and throwing before the
  // assignments leaves the old shape intact.
  if (primeCount != 0 && n > SIZE_MAX / primeCount) throw std::invalid_argument("polynomial too large");
  n_ = n;
  primeCount_ = primeCount;
  buffer_.resize(n * primeCount, true);
}

void RnsPoly::truncatePrimes(size_t count) {
  if (count > primeCount_) throw std::invalid_argument("cannot grow a polynomial by truncation");
  // The words of the dropped primes stay allocated: levels only go down in a computation.
  primeCount_ = count;
}

void RnsPoly::setZero() {
  if (wordCount()) std::memset(buffer_.data(), 0, wordCount() * sizeof(uint64_t));
}

bool RnsPoly::isZero() const {
  uint64_t acc = 0;
  for (size_t i = 0; i < wordCount(); ++i) acc |= buffer_[i];
  return acc == 0;
}

void RnsPoly::wipe() { buffer_.wipe(); }

bool RnsPoly::operator==(const RnsPoly& o) const {
  return n_ == o.n_ && primeCount_ == o.primeCount_ && ntt_ == o.ntt_ &&
         (wordCount() == 0 || std::memcmp(data(), o.data(), wordCount() * sizeof(uint64_t)) == 0);
}

}  // namespace ckks
