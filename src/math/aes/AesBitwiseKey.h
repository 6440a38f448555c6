#ifndef SRC_MATH_AES_AESBITWISEKEY_H_
#define SRC_MATH_AES_AESBITWISEKEY_H_

#include <cstdint>
#include <vector>

#include "math/aes/AesElement.h"

namespace ulvarix {

/// One AES round key, bit by bit: every slot of a bit tile holds the same key bit.
class AesBitwiseKey : public AesElement
{
public:
  AesBitwiseKey(const HeContext& he, Verbosity verbosity = VERBOSITY_NONE);

  void heEncrypt(const std::vector<uint8_t>& key, int chainIndex);
  /// Extracts keySize consecutive slots of keyBits, starting at startIndex, into bit tiles.
  void initFromCompressed(const CTile& keyBits, size_t keySize, size_t startIndex, int chainIndex);

  /// Builds the 128 bit tiles at chainIndex from a tile one chain index above whose slot j holds bit j mod 128,
  /// side by side on the worker threads where the back end allows.
  void initFromPattern(const CTile& pattern, int chainIndex);

  void validateRoundKey(int chainIndex) const;
  void validateMasterKey() const;
  static void validateMasterKeySize(unsigned long numBits);

  /// Never prints the decrypted key bytes, whatever the verbosity.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

} // namespace ulvarix

#endif
