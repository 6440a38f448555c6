/*
 * Provides exact integers against which modular arithmetic can be checked. Zero is an empty limb
 * list, and the operators trim high zero limbs from their results; compare() relies on this. There
 * is no subtraction, so callers take differences after mod() or add an offset first.
 */
#pragma once

// A small unsigned big integer for reference results in tests (schoolbook, little-endian 64-bit limbs).

#include <cstdint>
#include <vector>

namespace ckks::testing {

struct BigUint {
  std::vector<uint64_t> limbs;

  BigUint() = default;
  explicit BigUint(uint64_t v) {
    if (v) limbs.push_back(v);
  }

  void trim() {
    while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
  }

  BigUint operator*(const BigUint& o) const {
    BigUint r;
    // The slots start at zero because the rows are accumulated into them. If either factor is zero
    // they all stay zero, and trim() leaves the empty list.
    r.limbs.assign(limbs.size() + o.limbs.size() + 1, 0);
    for (size_t i = 0; i < limbs.size(); ++i) {
      unsigned __int128 carry = 0;
      for (size_t j = 0; j < o.limbs.size(); ++j) {
        // This cannot overflow: with M = 2^64 - 1, the largest sum M * M + M + M is exactly 2^128
        // - 1.
        unsigned __int128 cur = (unsigned __int128)limbs[i] * o.limbs[j] + r.limbs[i + j] + carry;
        r.limbs[i + j] = (uint64_t)cur;
        carry = cur >> 64;
      }
      size_t k = i + o.limbs.size();
      while (carry) {
        unsigned __int128 cur = (unsigned __int128)r.limbs[k] + carry;
        r.limbs[k++] = (uint64_t)cur;
        carry = cur >> 64;
      }
    }
    r.trim();
    return r;
  }

  BigUint operator+(const BigUint& o) const {
    BigUint r;
    size_t m = std::max(limbs.size(), o.limbs.size());
    r.limbs.assign(m + 1, 0);
    unsigned __int128 carry = 0;
    for (size_t i = 0; i < m; ++i) {
      unsigned __int128 cur = carry;
      if (i < limbs.size()) cur += limbs[i];
      if (i < o.limbs.size()) cur += o.limbs[i];
      r.limbs[i] = (uint64_t)cur;
      carry = cur >> 64;
    }
    r.limbs[m] = (uint64_t)carry;
    r.trim();
    return r;
  }

  uint64_t mod(uint64_t m) const {
    unsigned __int128 r = 0;
    // Works from the top limb down. The remainder stays below m, hence below 2^64, so the shift
    // loses no bits; m must not be zero.
    for (size_t i = limbs.size(); i-- > 0;) r = ((r << 64) | limbs[i]) % m;
    return (uint64_t)r;
  }

  // -1, 0, 1
  int compare(const BigUint& o) const {
    // More limbs means a larger number only because neither side has high zero limbs.
    if (limbs.size() != o.limbs.size()) return limbs.size() < o.limbs.size() ? -1 : 1;
    for (size_t i = limbs.size(); i-- > 0;) {
      if (limbs[i] != o.limbs[i]) return limbs[i] < o.limbs[i] ? -1 : 1;
    }
    return 0;
  }

  // Halves (floor).
  BigUint half() const {
    BigUint r = *this;
    for (size_t i = 0; i < r.limbs.size(); ++i) {
      r.limbs[i] >>= 1;
      // The next limb is read before its own shift, so its lowest bit is still there to become bit
      // 63 here: limbs {0, 1} turn into {2^63}.
      if (i + 1 < r.limbs.size()) r.limbs[i] |= r.limbs[i + 1] << 63;
    }
    r.trim();
    return r;
  }
};

// Random value below the product `bound` of the given primes, built from mixed-radix digits.
template <typename Rng>
BigUint randomBelowProduct(const std::vector<uint64_t>& primes, Rng& rng) {
  // With primes 3 and 5, the largest digits 2 and 4 give 2 + 4 * 3 = 14, one below the product 15.
  BigUint r;
  BigUint scale(1);
  for (uint64_t p : primes) {
    r = r + scale * BigUint(rng() % p);
    scale = scale * BigUint(p);
  }
  return r;
}

}  // namespace ckks::testing
