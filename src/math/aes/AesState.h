/*
 * Declares the AES state held as encrypted tiles; the row shift, byte substitution, column mix and
 * key addition are non-const void methods that work on the object itself. The direction is given
 * to the constructor and read back through isForward, with no setter to change it later. The
 * indicator, literal and multiply helpers are const or static and hand back their results instead.
 * Validation, tile count, save and load override the AesElement interface.
 */
#ifndef SRC_MATH_AES_AESSTATE_H_
#define SRC_MATH_AES_AESSTATE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "hebase/CTile.h"
#include "math/aes/AesElement.h"

namespace ulvarix {

class AesBitwiseKey;

/// The 16-byte AES state on encrypted bits, with the round transformations of the cipher
/// (forward) or of the inverse cipher.
class AesState : public AesElement
{
public:
  AesState(const HeContext& he, bool forward, Verbosity verbosity = VERBOSITY_NONE, std::ostream& out = defaultOut());
  AesState(const AesState& src);

  void heEncrypt(const std::vector<std::vector<uint8_t>>& blocks, int chainIndex);

  void shiftRows();
  void subBytes();
  void mixColumns();
  void addRoundKey(const AesBitwiseKey& key);
  void multByX();

  void shift(bool isRow, bool left, int index);
  void xorAllBitsByOffsets(const AesState& other, const std::vector<int>& offsets);
  std::vector<std::vector<std::shared_ptr<CTile>>> calcFourBitIndicators(bool low) const;
  std::vector<std::shared_ptr<CTile>> getLiterals(size_t byteIndex, bool low) const;
  static int getLiteralCoeffInIndicator(size_t literal, size_t indicator, size_t numBits);
  static std::shared_ptr<CTile> getMultiply(const std::shared_ptr<CTile>& a, const std::shared_ptr<CTile>& b);
  // Splits a byte into nibbles together with getBits4to7: 0xA7 gives 7 here and 10 there.
  static uint8_t getBits0to3(uint8_t v) { return v & 0xF; }
  static uint8_t getBits4to7(uint8_t v) { return v >> 4; }

  void validate(bool validateSameChainIndex) const override;
  int getNumUsedTiles() const override;
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  bool isForward() const { return forward; }

private:
  int sboxSize = 256;
  bool forward;
  CTile zeroTile;
  std::shared_ptr<CTile> oneTile;
};

} // namespace ulvarix

#endif
