#ifndef SRC_MATH_AES_AESBITWISEHTABLE_H_
#define SRC_MATH_AES_AESBITWISEHTABLE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "math/aes/AesElement.h"

namespace ulvarix {

/// GHASH values in the GCM bit order, one field element per slot, with GF(2^128) arithmetic
/// under encryption.
class AesBitwiseHTable : public AesElement
{
public:
  AesBitwiseHTable(const HeContext& he, Verbosity verbosity = VERBOSITY_NONE);

  /// Slot s becomes this[s] * blocks[s] in GF(2^128).
  void gfMultInplace(const std::vector<std::vector<uint8_t>>& blocks);
  /// Every slot becomes the XOR of all slots.
  void rotateAndXorInplace();
  /// Cleans the bits, first bootstrapping them where the cleaning's two levels would leave fewer than levelsAfter.
  void refresh(int levelsAfter = 0);
  /// XOR levels any bit has passed since it was last cleaned, counting those its operands brought.
  int getXorLevels() const { return xorLevels; }
  void xorInplace(const AesBitwiseHTable& other);
  /// Bit i is XORed with tiles[i ^ 7] (tiles in the least-significant-first order of the AES state).
  void xorInplace(const std::vector<std::shared_ptr<CTile>>& stateBits);
  /// Bit i becomes 1 where it equals bit i of the tag.
  void xnorInplace(const std::vector<uint8_t>& tag);

  /// Never prints the decrypted values, which reveal the hash key.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;

  /// XOR levels a bit may pass between two cleanings at the fewest fractional bits the layouts take (see the .cpp
  /// for the margin).
  static constexpr int maxXorLevelsAtFewestBits = 8;
  /// XOR levels a bit may pass between two cleanings on this context: one more per fractional bit beyond the
  /// fewest, each of which halves the noise a cleaning leaves.
  int getMaxXorLevels() const;
  /// XOR levels that bits bootstrapped since their last cleaning count as: a bit bootstrap leaves some five times
  /// the noise a cleaning does, and each XOR level doubles it.
  static constexpr int bootstrappedLevels = 3;

private:
  /// Makes room for one more XOR level with operands that passed operandLevels: cleans first where the result
  /// would pass getMaxXorLevels(), bootstraps and cleans where no level is left.
  void prepareXorLevel(int operandLevels);
  void xorLevelDone(int operandLevels);

  // The bootstrap and the cleaning go through refresh, which keeps the count of XOR levels.
  using AesElement::bootstrap;
  using AesElement::reduceNoise;

  int xorLevels = 0;
};

} // namespace ulvarix

#endif
