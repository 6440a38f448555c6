#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace ckks {

// Galois automorphisms X -> X^g of Z_q[X]/(X^n + 1), g odd below 2n.
class GaloisTool {
 public:
  explicit GaloisTool(size_t n);

  size_t n() const { return n_; }
  // Element rotating slots left by `step` (negative: right): 5^step mod 2n.
  uint64_t rotationElement(int64_t step) const;
  // Element of complex conjugation: 2n - 1.
  uint64_t conjugationElement() const { return 2 * n_ - 1; }
  // std::invalid_argument unless g is odd and below 2n.
  void checkElement(uint64_t g) const;

  // Permutation for NTT-form (bit-reversed evaluation) polynomials: out[i] = in[perm[i]]. Cached, thread-safe.
  const std::vector<uint32_t>& nttPermutation(uint64_t g) const;

  // One prime's words: out = in(X^g). out must not alias in.
  void applyNtt(const uint64_t* in, uint64_t g, uint64_t* out) const;
  void applyCoeff(const uint64_t* in, uint64_t g, uint64_t q, uint64_t* out) const;

 private:
  size_t n_;
  int logN_;
  mutable std::mutex mutex_;
  mutable std::map<uint64_t, std::unique_ptr<std::vector<uint32_t>>> cache_;
};

}  // namespace ckks
