/*
 * Computes once, at construction, the rounded-down quotients that the header's reductions multiply
 * by instead of dividing.
 */
#include "ckks/word/Modulus.h"

#include <stdexcept>

namespace ckks {

Modulus::Modulus(uint64_t value) : value_(value) {
  if (value < 2 || (value >> maxBitCount) != 0) {
    throw std::invalid_argument("modulus must be at least 2 and below 2^61");
  }
  bitCount_ = 64 - __builtin_clzll(value);
  // floor(2^128 / q) from (2^128 - 1) / q, one more when q divides 2^128.
  uint128_t all = ~static_cast<uint128_t>(0);
  uint128_t quot = all / value;
  if (all - quot * value == value - 1) {
    quot += 1;
  }
  barrettLo_ = static_cast<uint64_t>(quot);
  barrettHi_ = static_cast<uint64_t>(quot >> 64);
  // The value is at least 2^(bitCount_ - 1), so this quotient is at most 2^(bitCount_ + 1) and
  // fits one word.
  productBarrett_ = static_cast<uint64_t>((static_cast<uint128_t>(1) << (2 * bitCount_)) / value);
}

}  // namespace ckks
