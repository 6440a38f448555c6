/*
 * Modular powers by binary square-and-multiply through Modulus, and inverses by extended Euclid on
 * a plain integer modulus.
 */
#include "ckks/word/ModArith.h"

#include <stdexcept>

namespace ckks {

uint64_t powMod(uint64_t base, uint64_t exponent, const Modulus& q) {
  // Modulo 1 the only residue is 0, even for exponent 0.
  uint64_t result = q.value() == 1 ? 0 : 1;
  base = q.reduce(base);
  while (exponent != 0) {
    if (exponent & 1) {
      result = mulMod(result, base, q);
    }
    base = mulMod(base, base, q);
    exponent >>= 1;
  }
  return result;
}

uint64_t invMod(uint64_t a, uint64_t q) {
  if (q < 2) {
    throw std::invalid_argument("modulus of an inverse must be at least 2");
  }
  // Extended Euclid on signed 128-bit values: the coefficients stay below q in magnitude.
  __int128 r0 = q, r1 = a % q, t0 = 0, t1 = 1;
  while (r1 != 0) {
    __int128 quot = r0 / r1;
    __int128 r2 = r0 - quot * r1;
    r0 = r1;
    r1 = r2;
    __int128 t2 = t0 - quot * t1;
    t0 = t1;
    t1 = t2;
  }
  if (r0 != 1) {
    throw std::invalid_argument("value is not invertible modulo the modulus");
  }
  // For a = 3 and q = 7 the coefficient ends at -2, which becomes 5, and 3 * 5 = 15 leaves 1.
  if (t0 < 0) {
    t0 += q;
  }
  return static_cast<uint64_t>(t0);
}

}  // namespace ckks
