#ifndef SRC_ER_HASH256_H_
#define SRC_ER_HASH256_H_

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include "hebase/utils/Printable.h"

namespace ulvarix {
namespace er {

/// A SHA-256 digest, bytes in their natural order; ordered bytewise so that it can key maps.
struct Hash256
{
  std::array<uint8_t, 32> bytes{};

  /// 64 lower-case hexadecimal digits.
  std::string toHex() const;
  /// "title: <hex>" and an end of line to standard output.
  void print(const std::string& title) const;
};

bool operator==(const Hash256& a, const Hash256& b);
bool operator!=(const Hash256& a, const Hash256& b);
bool operator<(const Hash256& a, const Hash256& b);
bool operator>(const Hash256& a, const Hash256& b);
bool operator<=(const Hash256& a, const Hash256& b);
bool operator>=(const Hash256& a, const Hash256& b);

/// A P-256 point as 130 upper-case hexadecimal characters of its 65-byte hybrid encoding
/// (prefix 06 or 07, then x and y big-endian). No terminator.
struct SerializedPoint
{
  static constexpr int SIZE = 130;
  std::array<char, SIZE> chars{};

  std::string str() const { return std::string(chars.data(), SIZE); }
  /// The 130 characters raw.
  void save(std::ostream& out) const;
  /// Exactly 130 characters raw; a short stream is left failed.
  void load(std::istream& in);
  /// Each character as the two lower-case hex digits of its code.
  void debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const;
};

bool operator==(const SerializedPoint& a, const SerializedPoint& b);
bool operator!=(const SerializedPoint& a, const SerializedPoint& b);
bool operator<(const SerializedPoint& a, const SerializedPoint& b);
bool operator>(const SerializedPoint& a, const SerializedPoint& b);
bool operator<=(const SerializedPoint& a, const SerializedPoint& b);
bool operator>=(const SerializedPoint& a, const SerializedPoint& b);

} // namespace er
} // namespace ulvarix

#endif /* SRC_ER_HASH256_H_ */
