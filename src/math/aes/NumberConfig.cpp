#include "math/aes/NumberConfig.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

#include "hebase/utils/BinIoUtils.h"

namespace ulvarix {

namespace {
constexpr uint64_t MAX_FRAC_BITS = 100000;
}

NumberConfig NumberConfig::bit()
{
  NumberConfig c;
  c.sign = UNSIGNED;
  return c;
}

NumberConfig NumberConfig::integer(NumberSize size, NumberSigned sign)
{
  if (size == SIZE_1_BIT)
    throw std::runtime_error("A single bit cannot represent an integer");
  NumberConfig c;
  c.kind = 1;
  c.size = size;
  c.sign = sign;
  return c;
}

NumberConfig NumberConfig::fixedPoint(NumberSize size, NumberSigned sign, size_t fractionalPartBits)
{
  if (size == SIZE_1_BIT)
    throw std::runtime_error("A single bit cannot represent a fixed point fraction");
  if (size != SIZE_8_BIT && size != SIZE_16_BIT && size != SIZE_32_BIT)
    throw std::runtime_error("Unknown or unsupported number of bits");
  NumberConfig c;
  c.kind = 2;
  c.size = size;
  c.sign = sign;
  c.isFixed = true;
  const size_t magnitudeBits = static_cast<size_t>(c.getNumBits()) - (sign == SIGNED ? 1 : 0);
  if (fractionalPartBits > magnitudeBits)
    throw std::runtime_error("A fixed point fraction with " + std::to_string(magnitudeBits) +
                             " magnitude bits cannot contain " + std::to_string(fractionalPartBits) +
                             " fractional part bits");
  c.fixedPointFracBits = fractionalPartBits;
  return c;
}

NumberConfig NumberConfig::floatingPoint(NumberSize size)
{
  if (size != SIZE_16_BIT && size != SIZE_32_BIT)
    throw std::runtime_error("Floating point is supported for 16 or 32 bits only");
  NumberConfig c;
  c.kind = 2;
  c.size = size;
  c.sign = SIGNED;
  return c;
}

int NumberConfig::getIntegerPartBits() const
{
  if (isBit())
    return 1;
  if (isFloatingPoint())
    return 0;
  // Signed values lie in [-2^(n-1), 2^(n-1)), unsigned ones below 2^n; a fixed-point fraction divides by 2^f.
  int magnitude = getNumBits() - (isSigned() ? 1 : 0) - static_cast<int>(fixedPointFracBits);
  return std::max(1, magnitude + 1);
}

int NumberConfig::getFractionalPartBits() const
{
  // A float's mantissa (11 or 24 bits) is relative: a product of some ten factors each adds its error.
  if (isFloatingPoint())
    return (getNumBits() == 16 ? 11 : 24) + 18;
  if (!isInteger() && !isFixedPoint())
    return 0;
  // Each bit keeps some of its noise after cleaning, which its weight (up to 2^(n-1-f)) lifts, and the sum must
  // stay within half the last place 2^-(f+1): a 16-bit integer came back off by half a unit at 22 bits, and 32-bit
  // ones off by up to 8.6 units at 34, 1.1 at 36 and 0.35 at 38 (the error falls about fourfold with two bits);
  // unsigned ones, biased low, still up to 0.77 at 40 over 500 numbers. So n + 10 bits. A fraction of f bits also
  // needs the chain's error below its last place.
  const int n = getNumBits();
  const int f = static_cast<int>(fixedPointFracBits);
  return std::max({n / 2 + 18, n + 10, f > 0 ? f + 14 : 0});
}

namespace {

// The chain's error grows with the slot count: 1.2 bits more per doubling beyond the 512 slots measured.
int slotCountBits(int numSlots)
{
  return numSlots <= 512 ? 0 : static_cast<int>(std::ceil(1.2 * std::log2(numSlots / 512.0)));
}

} // namespace

int NumberConfig::getFractionalPartBits(int numSlots) const
{
  const int base = getFractionalPartBits();
  return base == 0 ? 0 : base + slotCountBits(numSlots);
}

int NumberConfig::getFractionalPartBits(int numSlots, int integerBits) const
{
  const int numbers = getFractionalPartBits(numSlots);
  if (numbers == 0)
    return 0;
  return std::max({numbers, getFewestFractionalBits(numSlots), integerBits + 12 + slotCountBits(numSlots)});
}

int NumberConfig::getFewestFractionalBits(int numSlots) { return 26 + slotCountBits(numSlots); }

int NumberConfig::getNumBits() const
{
  switch (size) {
  case SIZE_1_BIT:
    return 1;
  case SIZE_8_BIT:
    return 8;
  case SIZE_16_BIT:
    return 16;
  case SIZE_32_BIT:
    return 32;
  }
  throw std::runtime_error("Unknown or unsupported number of bits");
}

std::streamoff NumberConfig::save(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, kind);
  BinIoUtils::writeInt32(out, size);
  BinIoUtils::writeInt32(out, sign);
  BinIoUtils::writeBool(out, isFixed);
  BinIoUtils::writeSizeT(out, fixedPointFracBits);
  return 4 + 4 + 4 + 1 + 8;
}

std::streamoff NumberConfig::load(std::istream& in)
{
  // Read into a copy: a refused load leaves this config as it was.
  NumberConfig c;
  c.kind = BinIoUtils::readInt32Checked(in, 0, 2, "number kind");
  c.size = BinIoUtils::readEnum(in, SIZE_1_BIT, SIZE_32_BIT, "number size");
  c.sign = BinIoUtils::readEnum(in, SIGNED, UNSIGNED, "number signedness");
  c.isFixed = BinIoUtils::readBool(in);
  c.fixedPointFracBits = BinIoUtils::readSizeTChecked(in, MAX_FRAC_BITS);
  *this = c;
  return 4 + 4 + 4 + 1 + 8;
}

bool NumberConfig::operator==(const NumberConfig& o) const
{
  return kind == o.kind && size == o.size && sign == o.sign && isFixed == o.isFixed &&
         fixedPointFracBits == o.fixedPointFracBits;
}

} // namespace ulvarix
