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
  void xorInplace(const AesBitwiseHTable& other);
  /// Bit i is XORed with tiles[i ^ 7] (tiles in the least-significant-first order of the AES state).
  void xorInplace(const std::vector<std::shared_ptr<CTile>>& stateBits);
  /// Bit i becomes 1 where it equals bit i of the tag.
  void xnorInplace(const std::vector<uint8_t>& tag);

  /// Never prints the decrypted values, which reveal the hash key.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;

private:
  void cleanAndRefresh();
  bool isTwoAboveMin() const;
};

} // namespace ulvarix

#endif
