/*
 * Bounds the coefficient modulus by looking up the polynomial degree and security level in a fixed
 * table. The check compares a total bit count with that lookup and throws when it is larger, while
 * a separate rounding step turns a requested bit level into one the lookup knows. Nothing is
 * stored between calls.
 */
#include "ckks/scheme/SecurityTable.h"

#include <climits>
#include <stdexcept>
#include <string>

namespace ckks {

namespace {

struct Row {
  std::size_t degree;
  int bits128, bits192, bits256;
};

constexpr Row table[] = {
    {1024, 27, 19, 14},     {2048, 54, 37, 29},     {4096, 109, 75, 58},
    {8192, 218, 152, 118},  {16384, 438, 305, 237}, {32768, 881, 611, 476},
    // Degree 65536 after the 2024 community guidelines (ternary secrets, classical attacks).
    {65536, 1747, 1199, 929},
};

} // namespace

int SecurityTable::maxModulusBits(std::size_t polyDegree, SecurityLevel level) {
  // INT_MAX lets every int bit count pass the comparison in check.
  if (level == SecurityLevel::none) return INT_MAX;
  for (const Row& r : table) {
    if (r.degree != polyDegree) continue;
    switch (level) {
    case SecurityLevel::tc128: return r.bits128;
    case SecurityLevel::tc192: return r.bits192;
    case SecurityLevel::tc256: return r.bits256;
    default: break;
    }
  }
  // A degree without a row ends here, so check then rejects any positive bit count.
  return 0;
}

SecurityLevel SecurityTable::roundUp(int bits) {
  if (bits == 0) return SecurityLevel::none;
  // The tests ascend, so the first match is the smallest sufficient level: 129 fails here and
  // gives tc192.
  if (bits <= 128) return SecurityLevel::tc128;
  if (bits <= 192) return SecurityLevel::tc192;
  if (bits <= 256) return SecurityLevel::tc256;
  throw std::invalid_argument("Security level above 256 not supported");
}

void SecurityTable::check(std::size_t polyDegree, int totalBits, SecurityLevel level) {
  int bound = maxModulusBits(polyDegree, level);
  // The bound itself is allowed: at degree 8192 and tc128, 218 bits pass and 219 throw.
  if (totalBits > bound)
    throw std::invalid_argument("coefficient modulus of " + std::to_string(totalBits) + " bits is above the " +
                                std::to_string(bound) + " bits allowed for degree " + std::to_string(polyDegree) +
                                " at " + std::to_string(static_cast<int>(level)) + "-bit security");
}

} // namespace ckks
