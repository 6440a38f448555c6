/*
 * Gives SHA-256 digests and serialized curve points their text form, their raw stream form and a
 * total order. For both types only == and < look at the stored bytes; the other operators are
 * built on these two, so a change to either carries over to the rest. Both hexadecimal outputs
 * share one digit table.
 */
#include "er/Hash256.h"

#include <cstring>
#include <iostream>

namespace ulvarix {
namespace er {

namespace {
const char* const HEX_LOWER = "0123456789abcdef";
}

std::string Hash256::toHex() const
{
  std::string res;
  for (uint8_t b : bytes) {
    // High nibble first, so byte 0xA7 gives "a7" and a small byte keeps its zero: 0x05 gives "05".
    res += HEX_LOWER[b >> 4];
    res += HEX_LOWER[b & 15];
  }
  return res;
}

void Hash256::print(const std::string& title) const { std::cout << title << ": " << toHex() << std::endl; }

bool operator==(const Hash256& a, const Hash256& b) { return a.bytes == b.bytes; }
bool operator!=(const Hash256& a, const Hash256& b) { return !(a == b); }
bool operator<(const Hash256& a, const Hash256& b)
{
  return std::memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size()) < 0;
}
bool operator>(const Hash256& a, const Hash256& b) { return b < a; }
bool operator<=(const Hash256& a, const Hash256& b) { return !(b < a); }
bool operator>=(const Hash256& a, const Hash256& b) { return !(a < b); }

void SerializedPoint::save(std::ostream& out) const { out.write(chars.data(), SIZE); }

void SerializedPoint::load(std::istream& in) { in.read(chars.data(), SIZE); }

void SerializedPoint::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << ": ";
  for (char c : chars) {
    // Where char is signed, a character above 0x7F would be negative and index before the table;
    // as unsigned char both nibbles lie in 0 to 15.
    const unsigned char u = static_cast<unsigned char>(c);
    out << HEX_LOWER[u >> 4] << HEX_LOWER[u & 15];
  }
  out << std::endl;
}

bool operator==(const SerializedPoint& a, const SerializedPoint& b) { return a.chars == b.chars; }
bool operator!=(const SerializedPoint& a, const SerializedPoint& b) { return !(a == b); }
bool operator<(const SerializedPoint& a, const SerializedPoint& b)
{
  return std::memcmp(a.chars.data(), b.chars.data(), SerializedPoint::SIZE) < 0;
}
bool operator>(const SerializedPoint& a, const SerializedPoint& b) { return b < a; }
bool operator<=(const SerializedPoint& a, const SerializedPoint& b) { return !(b < a); }
bool operator>=(const SerializedPoint& a, const SerializedPoint& b) { return !(a < b); }

} // namespace er
} // namespace ulvarix
