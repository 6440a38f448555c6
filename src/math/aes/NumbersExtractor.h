#ifndef SRC_MATH_AES_NUMBERSEXTRACTOR_H_
#define SRC_MATH_AES_NUMBERSEXTRACTOR_H_

#include <cstddef>
#include <memory>
#include <vector>

#include "math/aes/NumberConfig.h"

namespace ulvarix {

class CTile;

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

  /// Chain indexes that cleanWeightedSum takes.
  static constexpr size_t cleaningDepth = 3;
  /// Sum of 2^i h(b_i), h(b) = 3b^2 - 2b^3 pushing each bit back to exactly 0 or 1, the last weight negative
  /// when signed (two's complement); exact integers for bits off by up to about 4e-6.
  static std::shared_ptr<CTile> cleanWeightedSum(const Bits& bits, bool isSigned);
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
