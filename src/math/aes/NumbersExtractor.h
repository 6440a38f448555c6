#ifndef SRC_MATH_AES_NUMBERSEXTRACTOR_H_
#define SRC_MATH_AES_NUMBERSEXTRACTOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "math/aes/NumberConfig.h"

namespace ulvarix {

class CTile;
class HeContext;

/// Turns encrypted bits (least significant first, numbers one after the other) into encrypted
/// numbers of a NumberConfig.
class NumbersExtractor
{
public:
  using Bits = std::vector<std::shared_ptr<CTile>>;

  static Bits extract(const Bits& bits, const NumberConfig& config);
  static std::shared_ptr<CTile> extractSingleVal(const Bits& bits, const NumberConfig& config);
  static std::shared_ptr<CTile> extractBit(const Bits& bits);
  static std::shared_ptr<CTile> extractInteger(const Bits& bits, bool isSigned);
  static std::shared_ptr<CTile> extractFixedPoint(const Bits& bits, bool isSigned, size_t fracBits);
  static std::shared_ptr<CTile> extractFloat(const Bits& bits);
  static std::shared_ptr<CTile> extractFloatFrac(const Bits& bits);
  static CTile extractFloat16Exp(const Bits& bits);
  static CTile extractFloat32Exp(const Bits& bits);
  static std::shared_ptr<CTile> extractWeightedBits(const Bits& bits, bool complement, size_t fracBits,
                                                    bool multiplyByBit);

  /// Chain indexes that cleanWeightedSum takes (one more with fractional bits), and that a floating-point number
  /// takes from its bits.
  static constexpr size_t cleaningDepth = 3;
  static constexpr size_t floatDepth = 10;
  /// Sum of w_i h(b_i) times 2^-f, h(b) = 3b^2 - 2b^3 pushing each bit back to 0 or 1: a bit off by e keeps
  /// about 3e^2, which its weight (an integer up to 2^30, or a power of two up to 2^32) multiplies.
  static std::shared_ptr<CTile> cleanWeightedSum(const Bits& bits, const std::vector<int64_t>& weights, size_t f);
  /// The same with weights 2^i, the last one negative when signed (two's complement).
  static std::shared_ptr<CTile> cleanWeightedSum(const Bits& bits, bool isSigned, size_t f = 0);
  /// Factors, each 0, 1 or above 1, whose product is 2^(E - 15) 2^15 for binary16 exponent bits (0 for E = 0)
  /// and 2^(E - 127) 2^31 for binary32 ones (E from 96 to 159, 0 for the others).
  static Bits exponentFactors(const Bits& bits);
  /// The product of copies of the factors, those with more levels left first.
  static std::shared_ptr<CTile> multiplyAll(const Bits& factors);
  /// Brings an unrescaled product (after the given rescales) to the chain's own scale, its value times 2^-f
  /// exactly.
  static void land(CTile& t, int rescalesBefore, size_t f);
  /// Refuses a configuration on a context of less fractional precision than its numbers need to come back exact
  /// (NumberConfig::getFractionalPartBits, the one table the optimiser uses too), and a floating-point one on a
  /// bootstrappable context with fewer levels between bootstraps than a float takes (before any work on the bits).
  static void validateContext(const HeContext& he, const NumberConfig& config);
  /// Refreshes the bits when fewer than margin levels remain above the bootstrapping minimum.
  static void bootstrap(const Bits& bits, size_t margin);
  static void bootstrap(CTile& tile, size_t margin);

  static std::shared_ptr<CTile> oneMinus(const CTile& t);
  static std::shared_ptr<CTile> bitPower(int base, const CTile& bit);
  static std::shared_ptr<CTile> getSign(const CTile& bit);
  static Bits getPoweredBits(const Bits& bits);
};

} // namespace ulvarix

#endif
