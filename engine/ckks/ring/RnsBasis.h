#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ckks/ring/NttTables.h"
#include "ckks/word/Modulus.h"

namespace ckks {

// An ordered list of distinct NTT-friendly primes for degree n, each with its NTT tables. Copies and
// sub-bases share the tables.
class RnsBasis {
 public:
  RnsBasis() = default;
  // std::invalid_argument unless n is a power of two >= 2 and the primes are distinct and 1 mod 2n.
  RnsBasis(size_t n, const std::vector<Modulus>& primes);
  RnsBasis(size_t n, std::vector<std::shared_ptr<const NttTables>> tables);

  size_t n() const { return n_; }
  size_t size() const { return tables_.size(); }
  const Modulus& prime(size_t i) const { return tables_[i]->modulus(); }
  const NttTables& ntt(size_t i) const { return *tables_[i]; }
  const std::shared_ptr<const NttTables>& nttShared(size_t i) const { return tables_[i]; }
  std::vector<Modulus> primes() const;
  // Index of the prime with this value, or size() when absent.
  size_t indexOf(uint64_t prime) const;
  // The indexes 0 .. count - 1, those of the primes of 2^50 and above first (each group in order): their
  // transforms cost about twice the others', and a parallel loop over rows that starts with them leaves
  // the cheap rows to fill the threads' last round.
  std::vector<size_t> widestFirst(size_t count) const;

  RnsBasis prefix(size_t count) const;
  RnsBasis select(const std::vector<size_t>& indices) const;
  // This basis followed by other's primes.
  RnsBasis concat(const RnsBasis& other) const;

  // NTTs over the first `count` primes of prime-major data (n words per prime), spread over threads.
  void forwardNtt(uint64_t* data, size_t count) const;
  void inverseNtt(uint64_t* data, size_t count) const;

 private:
  size_t n_ = 0;
  std::vector<std::shared_ptr<const NttTables>> tables_;
};

}  // namespace ckks
