#pragma once

#include <cstdint>

#include "ckks/word/Modulus.h"

namespace ckks {

// All inputs are in [0, q) unless a function says otherwise; outputs are in [0, q) unless named lazy.

inline uint64_t addMod(uint64_t a, uint64_t b, uint64_t q) {
  uint64_t s = a + b;
  return s >= q ? s - q : s;
}

inline uint64_t subMod(uint64_t a, uint64_t b, uint64_t q) {
  return a >= b ? a - b : a + q - b;
}

inline uint64_t negMod(uint64_t a, uint64_t q) { return a == 0 ? 0 : q - a; }

inline uint64_t mulMod(uint64_t a, uint64_t b, const Modulus& q) {
  return q.reduce128(static_cast<uint128_t>(a) * b);
}

// Multiply-add a * b + c mod q; a, b, c may each be any value below 2^64 / whatever keeps
// a * b + c < q * 2^64.
inline uint64_t mulAddMod(uint64_t a, uint64_t b, uint64_t c, const Modulus& q) {
  return q.reduce128(static_cast<uint128_t>(a) * b + c);
}

// Shoup's precomputed quotient floor(w * 2^64 / q) for a fixed operand w < q.
inline uint64_t shoupPrecompute(uint64_t w, uint64_t q) {
  return static_cast<uint64_t>((static_cast<uint128_t>(w) << 64) / q);
}

// x * w mod q with w's Shoup quotient; x may be any 64-bit value. Output in [0, 2q).
inline uint64_t mulModShoupLazy(uint64_t x, uint64_t w, uint64_t wShoup, uint64_t q) {
  uint64_t qhat = static_cast<uint64_t>((static_cast<uint128_t>(x) * wShoup) >> 64);
  return x * w - qhat * q;
}

// x * w mod q with w's Shoup quotient; x may be any 64-bit value. Output in [0, q).
inline uint64_t mulModShoup(uint64_t x, uint64_t w, uint64_t wShoup, uint64_t q) {
  uint64_t r = mulModShoupLazy(x, w, wShoup, q);
  return r >= q ? r - q : r;
}

uint64_t powMod(uint64_t base, uint64_t exponent, const Modulus& q);

// Inverse of a modulo q (q need not be prime); std::invalid_argument when a is not invertible.
uint64_t invMod(uint64_t a, uint64_t q);

}  // namespace ckks
