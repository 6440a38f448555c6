#ifndef SRC_MATH_AES_NUMBERCONFIG_H_
#define SRC_MATH_AES_NUMBERCONFIG_H_

#include <cstddef>
#include <cstdint>

#include "hebase/utils/SaveableBasic.h"

namespace ulvarix {

enum NumberSize : int32_t
{
  SIZE_1_BIT = 0,
  SIZE_8_BIT = 1,
  SIZE_16_BIT = 2,
  SIZE_32_BIT = 3
};

enum NumberSigned : int32_t
{
  SIGNED = 0,
  UNSIGNED = 1
};

/// How numbers carried in AES plaintext are represented: bits, integers,
/// fixed-point or floating-point fractions.
class NumberConfig : public SaveableBasic
{
public:
  NumberConfig() = default;
  ~NumberConfig() override = default;

  static NumberConfig bit();
  static NumberConfig integer(NumberSize size, NumberSigned sign);
  static NumberConfig fixedPoint(NumberSize size, NumberSigned sign, size_t fractionalPartBits);
  static NumberConfig floatingPoint(NumberSize size);

  bool isBit() const { return kind == 0; }
  bool isInteger() const { return kind == 1; }
  bool isFixedPoint() const { return kind == 2 && isFixed; }
  bool isFloatingPoint() const { return kind == 2 && !isFixed; }
  bool isSigned() const { return sign == SIGNED; }
  size_t getFixedPointFracBits() const { return fixedPointFracBits; }
  int getNumBits() const;
  /// Integer bits that the values of this layout need in a slot (|x| < 2^bits), once extracted from their
  /// bits: the numbers' own range, the bits' 0 and 1 included; 0 for floating point, whose range exceeds
  /// any slot's.
  int getIntegerPartBits() const;
  /// Fractional bits a chain's scale needs for these values to come back exact to their own precision once
  /// extracted: the fixed-point fraction or the float's mantissa, and room for the rounding of the products
  /// that extract them (the chain's absolute error is some 2^-(scale bits - 13) at 2^16 slots), and for integers
  /// and fixed point of n bits at least n/2 + 18 and n + 10, which keep the noise of their cleaned bits, lifted by
  /// weights up to 2^(n-1), below half their last place; 0 for bits.
  int getFractionalPartBits() const;
  /// The fractional bits these values need on a context of the given slot count: those above, measured at 512
  /// slots, and 1.2 more per doubling of the slots beyond, since the chain's error grows with them (at 16384 slots
  /// a 32-bit integer came back 2 units off at 34 bits, a float 2.4 half-ulps off at 42).
  int getFractionalPartBits(int numSlots) const;
  /// The fractional bits these values need on a context of the given slot count and integer bits: those above, and
  /// what the AES rounds' cleaning of their bits needs, at least 26 bits and 12 more than the integer bits (at 512
  /// slots and 10 integer bits, 8-bit numbers failed the cleaning's bound at 22 and 24 fractional bits after the
  /// whole evaluation, and 16-bit ones at 26 bits and 17 integer bits; 26 and 10, 29 and 17 came back exact).
  int getFractionalPartBits(int numSlots, int integerBits) const;
  /// The fewest fractional bits any layout but bits takes on a context of the given slot count: 26 at 512 slots.
  static int getFewestFractionalBits(int numSlots);

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  bool operator==(const NumberConfig& o) const;
  bool operator!=(const NumberConfig& o) const { return !(*this == o); }

private:
  int32_t kind = 0;
  NumberSize size = SIZE_1_BIT;
  NumberSigned sign = SIGNED;
  bool isFixed = false;
  size_t fixedPointFracBits = 0;
};

} // namespace ulvarix

#endif
