#pragma once

#include <cstdint>
#include <vector>

#include "ckks/word/Modulus.h"

namespace ckks {

// Deterministic primality test for every 64-bit value.
bool isPrime(uint64_t value);

// Distinct primes congruent to 1 modulo 2n, one for each requested bit size (2..61, the widest a Modulus holds), each of exactly that
// many bits; primes of one size are handed out in downward order from 2^bits. std::invalid_argument when
// n is not a power of two or not enough primes of a size exist.
std::vector<Modulus> createPrimes(uint64_t n, const std::vector<int>& bitSizes);

// The smallest primitive 2n-th root of unity modulo the prime q (q = 1 mod 2n).
uint64_t minimalPrimitiveRoot(uint64_t twoN, const Modulus& q);

}  // namespace ckks
