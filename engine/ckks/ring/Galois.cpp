/*
 * Applies X -> X^g to the residues of one prime. In NTT form this only reorders words, so no
 * modulus is needed; the order comes from a table built on the first request for g and shared by
 * later calls. In coefficient form words also change sign, which needs q.
 */
#include "ckks/ring/Galois.h"

#include <stdexcept>

#include "ckks/ring/NttKernels.h"

namespace ckks {

namespace {

uint32_t bitReverse(uint32_t x, int bits) {
  uint32_t r = 0;
  for (int i = 0; i < bits; ++i) {
    r = (r << 1) | (x & 1);
    x >>= 1;
  }
  return r;
}

}  // namespace

GaloisTool::GaloisTool(size_t n) : n_(n) {
  // The 2^30 cap keeps products of two values below 2n under 2^62 and slot indices within 32 bits.
  if (n < 2 || (n & (n - 1)) != 0 || n > (size_t(1) << 30)) throw std::invalid_argument("polynomial degree must be a power of two");
  logN_ = __builtin_ctzll(n);
}

uint64_t GaloisTool::rotationElement(int64_t step) const {
  const uint64_t m = 2 * n_;
  // 5 generates a cyclic subgroup of order n/2 in Z_2n^*.
  const uint64_t order = n_ / 2;
  int64_t e = step % static_cast<int64_t>(order);
  // The remainder keeps the sign of step: for n = 8, step -1 becomes 3, giving 5^3 mod 16 = 13,
  // the inverse of 5.
  if (e < 0) e += static_cast<int64_t>(order);
  uint64_t r = 1, b = 5 % m;
  for (uint64_t x = static_cast<uint64_t>(e); x; x >>= 1) {
    if (x & 1) r = r * b % m;
    b = b * b % m;
  }
  return r;
}

void GaloisTool::checkElement(uint64_t g) const {
  if ((g & 1) == 0 || g >= 2 * n_) throw std::invalid_argument("Galois element must be odd and below twice the degree");
}

const std::vector<uint32_t>& GaloisTool::nttPermutation(uint64_t g) const {
  checkElement(g);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = cache_.find(g);
  if (it != cache_.end()) return *it->second;
  auto perm = std::make_unique<std::vector<uint32_t>>(n_);
  const uint64_t mask = 2 * n_ - 1;
  // Slot i evaluates at psi^(2 bitrev(i) + 1); the image evaluates there as the input at that power times g.
  for (uint32_t i = 0; i < n_; ++i) {
    uint64_t e = 2 * uint64_t(bitReverse(i, logN_)) + 1;
    // Odd times odd stays odd, so the halving below is exact. For n = 4, g = 3, slot 1: e = 5, eg
    // = 7, perm[1] = 3.
    uint64_t eg = (e * g) & mask;
    (*perm)[i] = bitReverse(static_cast<uint32_t>((eg - 1) >> 1), logN_);
  }
  const auto& ref = *perm;
  cache_.emplace(g, std::move(perm));
  // Stays valid after the lock is released: entries are never erased or changed, and map growth
  // does not move the vector.
  return ref;
}

void GaloisTool::applyNtt(const uint64_t* in, uint64_t g, uint64_t* out) const {
  const std::vector<uint32_t>& perm = nttPermutation(g);
  const uint32_t* p = perm.data();
  if (activeSimdLevel() >= SimdLevel::Avx512 && n_ % 8 == 0) {
    detail::permuteAvx512(in, p, out, n_);
    return;
  }
  for (size_t i = 0; i < n_; ++i) out[i] = in[p[i]];
}

void GaloisTool::applyCoeff(const uint64_t* in, uint64_t g, uint64_t q, uint64_t* out) const {
  checkElement(g);
  const uint64_t mask = 2 * n_ - 1;
  for (size_t i = 0; i < n_; ++i) {
    uint64_t idx = (i * g) & mask;
    if (idx < n_) {
      out[idx] = in[i];
    } else {
      // X^n = -1 negates wrapped terms; zero stays 0, since q - 0 would not be reduced.
      out[idx - n_] = in[i] == 0 ? 0 : q - in[i];
    }
  }
}

}  // namespace ckks
