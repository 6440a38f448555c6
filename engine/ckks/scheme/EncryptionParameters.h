#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ckks {

// Names one level of a context: a hash of the degree and the primes of that level.
using ParmsId = std::array<std::uint64_t, 4>;

// CKKS encryption parameters: the polynomial degree N and the coefficient modulus as a list of
// primes. The last specialPrimeCount primes form the special modulus used only by key switching;
// key-switching digits hold digitPrimeCount primes each. Validated once, at construction, and
// immutable afterwards.
class EncryptionParameters {
public:
  static constexpr std::size_t minPolyDegree = 1024;
  static constexpr std::size_t maxPolyDegree = 65536;
  static constexpr int maxPrimeBits = 61;

  EncryptionParameters(std::size_t polyDegree, std::vector<std::uint64_t> primes, std::size_t specialPrimeCount = 1,
                       std::size_t digitPrimeCount = 1);

  std::size_t polyDegree() const { return polyDegree_; }
  std::size_t slotCount() const { return polyDegree_ / 2; }
  const std::vector<std::uint64_t>& primes() const { return primes_; }
  std::size_t primeCount() const { return primes_.size(); }
  std::size_t specialPrimeCount() const { return specialPrimeCount_; }
  std::size_t dataPrimeCount() const { return primes_.size() - specialPrimeCount_; }
  std::size_t digitPrimeCount() const { return digitPrimeCount_; }
  // Sum of the bit counts of all primes.
  int totalBits() const;

  // Id of the level holding the first primeCount primes.
  ParmsId parmsIdOf(std::size_t primeCount) const;

  bool operator==(const EncryptionParameters& o) const;
  bool operator!=(const EncryptionParameters& o) const { return !(*this == o); }

  // Bit count of one word.
  static int bitCount(std::uint64_t v);

private:
  std::size_t polyDegree_;
  std::vector<std::uint64_t> primes_;
  std::size_t specialPrimeCount_;
  std::size_t digitPrimeCount_;
};

} // namespace ckks
