#pragma once

#include <cstddef>
#include <cstdint>

#include "ckks/word/AlignedBuffer.h"

namespace ckks {

// A non-owning view of a polynomial over the first primeCount primes of a basis: n words per prime,
// prime after prime.
struct PolyView {
  uint64_t* data = nullptr;
  size_t n = 0;
  size_t primeCount = 0;
  uint64_t* prime(size_t i) const { return data + i * n; }
};

struct ConstPolyView {
  const uint64_t* data = nullptr;
  size_t n = 0;
  size_t primeCount = 0;
  ConstPolyView() = default;
  ConstPolyView(const uint64_t* d, size_t n_, size_t k) : data(d), n(n_), primeCount(k) {}
  ConstPolyView(const PolyView& v) : data(v.data), n(v.n), primeCount(v.primeCount) {}
  const uint64_t* prime(size_t i) const { return data + i * n; }
};

// A polynomial in RNS form: n words for each of primeCount primes, contiguous and prime-major, with a flag
// telling whether it holds coefficients or NTT evaluations. Level changes shrink the prime count in place.
class RnsPoly {
 public:
  RnsPoly() = default;
  RnsPoly(size_t n, size_t primeCount, bool nttForm = false);

  size_t n() const { return n_; }
  size_t primeCount() const { return primeCount_; }
  bool isNttForm() const { return ntt_; }
  void setNttForm(bool ntt) { ntt_ = ntt; }
  bool empty() const { return primeCount_ == 0 || n_ == 0; }

  uint64_t* data() { return buffer_.data(); }
  const uint64_t* data() const { return buffer_.data(); }
  uint64_t* data(size_t prime) { return buffer_.data() + prime * n_; }
  const uint64_t* data(size_t prime) const { return buffer_.data() + prime * n_; }
  size_t wordCount() const { return n_ * primeCount_; }

  PolyView view() { return {data(), n_, primeCount_}; }
  ConstPolyView view() const { return {data(), n_, primeCount_}; }
  // View over the first `count` primes.
  PolyView view(size_t count);
  ConstPolyView view(size_t count) const;

  // Reshapes to n x primeCount zero words (reallocating only when the size changes).
  void resize(size_t n, size_t primeCount);
  // Keeps the first `count` primes' words.
  void truncatePrimes(size_t count);
  void setZero();
  bool isZero() const;
  // Zeroes the words (for secret material) before release.
  void wipe();

  bool operator==(const RnsPoly& o) const;
  bool operator!=(const RnsPoly& o) const { return !(*this == o); }

 private:
  size_t n_ = 0;
  size_t primeCount_ = 0;
  bool ntt_ = false;
  AlignedBuffer<uint64_t> buffer_;
};

}  // namespace ckks
