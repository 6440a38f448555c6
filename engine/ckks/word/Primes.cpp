/*
 * Searches for primes congruent to 1 modulo 2n and for roots of unity modulo them. createPrimes
 * steps down through the candidates of each bit size and keeps those that pass isPrime's
 * Miller-Rabin test. For such a prime 2n divides q - 1, the condition that minimalPrimitiveRoot
 * checks before it looks for a root of that order. Nothing is random, so equal arguments give
 * equal results.
 */
#include "ckks/word/Primes.h"

#include <map>
#include <stdexcept>
#include <string>

#include "ckks/word/ModArith.h"

namespace ckks {

namespace {

uint64_t mulMod64(uint64_t a, uint64_t b, uint64_t m) {
  return static_cast<uint64_t>(static_cast<uint128_t>(a) * b % m);
}

uint64_t powMod64(uint64_t b, uint64_t e, uint64_t m) {
  uint64_t r = 1 % m;
  b %= m;
  while (e) {
    if (e & 1) r = mulMod64(r, b, m);
    b = mulMod64(b, b, m);
    e >>= 1;
  }
  return r;
}

bool isPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

bool isPrime(uint64_t n) {
  if (n < 2) return false;
  static const uint64_t smallPrimes[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  for (uint64_t p : smallPrimes) {
    if (n % p == 0) return n == p;
  }
  // Splits n - 1 into d * 2^s with d odd: 41 gives d = 5 and s = 3.
  uint64_t d = n - 1;
  int s = 0;
  while ((d & 1) == 0) {
    d >>= 1;
    ++s;
  }
  // These twelve bases decide primality for every n below 3.3 * 10^24.
  for (uint64_t a : smallPrimes) {
    uint64_t x = powMod64(a, d, n);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    for (int i = 1; i < s; ++i) {
      x = mulMod64(x, x, n);
      if (x == n - 1) {
        composite = false;
        break;
      }
    }
    if (composite) return false;
  }
  return true;
}

std::vector<Modulus> createPrimes(uint64_t n, const std::vector<int>& bitSizes) {
  if (!isPowerOfTwo(n) || n < 2) {
    throw std::invalid_argument("polynomial degree must be a power of two");
  }
  if (bitSizes.empty()) {
    throw std::invalid_argument("no prime bit sizes given");
  }
  std::map<int, int> counts;
  for (int b : bitSizes) {
    if (b < 2 || b > 61) {
      throw std::invalid_argument("prime bit size must be between 2 and 61");
    }
    counts[b]++;
  }
  const uint64_t step = 2 * n;
  std::map<int, std::vector<uint64_t>> found;
  for (auto [bits, count] : counts) {
    std::vector<uint64_t>& list = found[bits];
    const uint64_t top = uint64_t(1) << bits;
    const uint64_t bottom = uint64_t(1) << (bits - 1);
    if (top <= step) {
      throw std::invalid_argument("not enough primes of " + std::to_string(bits) + " bits for degree " +
                                  std::to_string(n));
    }
    // Both top and step are powers of two, so top - step + 1 is the largest number below top that
    // is 1 modulo step. For n = 4 and 5 bits the loop tries 25, then takes 17.
    for (uint64_t c = top - step + 1; c > bottom && static_cast<int>(list.size()) < count; c -= step) {
      if (isPrime(c)) list.push_back(c);
      if (c <= step) break;
    }
    if (static_cast<int>(list.size()) < count) {
      throw std::invalid_argument("not enough primes of " + std::to_string(bits) + " bits for degree " +
                                  std::to_string(n));
    }
  }
  std::vector<Modulus> result;
  std::map<int, size_t> next;
  for (int b : bitSizes) {
    // The position kept per size makes repeated sizes distinct: {50, 40, 50} gets the largest
    // 50-bit prime found first and the next one down third.
    result.emplace_back(found[b][next[b]++]);
  }
  return result;
}

uint64_t minimalPrimitiveRoot(uint64_t twoN, const Modulus& q) {
  const uint64_t p = q.value();
  if (!isPowerOfTwo(twoN) || twoN < 2 || (p - 1) % twoN != 0) {
    throw std::invalid_argument("modulus has no primitive root of the requested order");
  }
  // A generator's power of order twoN: psi^(twoN/2) = -1 marks a primitive root of that order.
  uint64_t psi = 0;
  for (uint64_t g = 2; g < p; ++g) {
    uint64_t cand = powMod(g, (p - 1) / twoN, q);
    if (powMod(cand, twoN / 2, q) == p - 1) {
      psi = cand;
      break;
    }
  }
  if (psi == 0) {
    throw std::invalid_argument("modulus has no primitive root of the requested order");
  }
  // Every primitive root is an odd power of psi; pick the smallest for tables independent of the search.
  uint64_t best = psi;
  uint64_t psiSquare = mulMod(psi, psi, q);
  uint64_t cur = psi;
  // Steps of psi^2 visit psi^3 up to psi^(twoN - 1). With q = 17 and twoN = 8, psi is 9 and the
  // walk gives 15, 8 and 2, so 2 is returned.
  for (uint64_t i = 1; i < twoN / 2; ++i) {
    cur = mulMod(cur, psiSquare, q);
    if (cur < best) best = cur;
  }
  return best;
}

}  // namespace ckks
