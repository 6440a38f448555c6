#pragma once

#include <cstddef>

namespace ckks {

// Security of the parameters against the known classical attacks, for ternary secrets.
enum class SecurityLevel : int { none = 0, tc128 = 128, tc192 = 192, tc256 = 256 };

// The largest total bit count of the coefficient modulus for a polynomial degree and a security
// level, after the homomorphic-encryption security standard. Degrees outside its table give 0;
// SecurityLevel::none has no bound.
class SecurityTable {
public:
  static int maxModulusBits(std::size_t polyDegree, SecurityLevel level);
  // Rounds a requested level in bits up to the next level of the table: 0 stays none, up to 128
  // (negative included) gives 128, then 192, then 256; above 256 throws std::invalid_argument.
  static SecurityLevel roundUp(int bits);
  // Throws std::invalid_argument when totalBits is above the bound.
  static void check(std::size_t polyDegree, int totalBits, SecurityLevel level);
};

} // namespace ckks
