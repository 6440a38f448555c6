/*
 * Builds AES key bits as encrypted tiles with the same bit in every slot, by three routes:
 * encrypting plain key bytes, picking single slots out of one packed tile, or masking a repeating
 * 128-slot pattern. The two routes from ciphertext spend one chain index on a mask product, spread
 * the chosen bit by rotations and sums, and end in validateRoundKey, which asserts 16 bytes of
 * tiles at the requested chain index.
 */
#include "math/aes/AesBitwiseKey.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string>

#include <openssl/crypto.h>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "math/aes/AesUtils.h"

namespace ulvarix {

AesBitwiseKey::AesBitwiseKey(const HeContext& he, Verbosity verbosity) : AesElement(he, verbosity, std::cout) {}

void AesBitwiseKey::heEncrypt(const std::vector<uint8_t>& key, int chainIndex)
{
  always_assert(key.size() == AesUtils::numBytesInAesRoundKey);
  std::vector<std::vector<uint8_t>> copies(he.slotCount(), key);
  // The copies hold the key in plain, one per slot, so they are wiped on both the throwing and the
  // normal path; OPENSSL_cleanse is used because a plain memset before destruction may be
  // optimized away.
  try {
    AesElement::heEncrypt(copies, chainIndex, true);
  } catch (...) {
    for (auto& c : copies)
      OPENSSL_cleanse(c.data(), c.size());
    throw;
  }
  for (auto& c : copies)
    OPENSSL_cleanse(c.data(), c.size());
}

void AesBitwiseKey::initFromCompressed(const CTile& keyBits, size_t keySize, size_t startIndex, int chainIndex)
{
  always_assert(!keyBits.isEmpty());
  always_assert(keySize == AesUtils::numBitsInAesRoundKey || AesUtils::keySizeToNumRoundKeys.count(keySize) > 0);
  always_assert(startIndex + keySize <= static_cast<size_t>(he.slotCount()));
  // The mask product needs one index above its result. The top index has none above it, so the
  // tiles are then built at the bootstrapping minimum and raised at the end.
  int d = chainIndex;
  if (chainIndex == he.getTopChainIndex())
    d = he.getMinChainIndexForBootstrapping();
  Encoder enc(he);
  tiles.assign(keySize / AesUtils::numBitsInByte, std::vector<std::shared_ptr<CTile>>(AesUtils::numBitsInByte));
  std::vector<int> oneHot(he.slotCount(), 0);
  // With startIndex 128, n = 9 keeps slot 137 alone, and the sum over all slots copies it
  // everywhere as tiles[1][1]. The one-hot vector is reused, so its 1 is cleared once encoded.
  for (size_t n = 0; n < keySize; ++n) {
    oneHot[startIndex + n] = 1;
    PTile mask(he);
    enc.encode(mask, oneHot, d + 1);
    oneHot[startIndex + n] = 0;
    auto bit = std::make_shared<CTile>(keyBits);
    bit->setChainIndex(d + 1);
    bit->multiplyPlain(mask);
    bit->innerSum(1, he.slotCount(), false);
    tiles[n / AesUtils::numBitsInByte][n % AesUtils::numBitsInByte] = bit;
  }
  packed = true;
  if (getChainIndex() < chainIndex) {
    // A bootstrap reaches a single chain index, so no other target can be met from below.
    always_assert(chainIndex == he.getChainIndexAfterBootstrapping());
    bootstrap();
  }
  validateRoundKey(chainIndex);
}

void AesBitwiseKey::initFromPattern(const CTile& pattern, int chainIndex)
{
  const size_t n = AesUtils::numBitsInAesRoundKey;
  const int slots = he.slotCount();
  // The rotations wrap around, so each run of 128 slots holds exactly one masked slot only if 128
  // divides the slot count.
  always_assert(slots % static_cast<int>(n) == 0);
  always_assert(pattern.getChainIndex() == chainIndex + 1);
  std::vector<std::shared_ptr<CTile>> bits(n);
  // Jobs may run side by side: each has its own encoder and writes only bits[b].
  AesUtils::forEachTileJob(he, n, [&](size_t b) {
    Encoder enc(he);
    // Bit b of every window of 128 slots, then each slot sums its window: the bit in every slot.
    std::vector<int> mask(slots, 0);
    for (int j = static_cast<int>(b); j < slots; j += static_cast<int>(n))
      mask[j] = 1;
    PTile p(he);
    enc.encode(p, mask, chainIndex + 1);
    auto bit = std::make_shared<CTile>(pattern);
    bit->multiplyPlain(p);
    // Steps 1, 2, 4 up to 64 double the summed run each time, reaching 128 slots after seven
    // rotations.
    for (size_t step = 1; step < n; step *= 2) {
      CTile shifted = *bit;
      shifted.rotate(static_cast<int>(step));
      bit->add(shifted);
    }
    bits[b] = bit;
  });
  tiles.assign(AesUtils::numBytesInAesRoundKey, std::vector<std::shared_ptr<CTile>>(AesUtils::numBitsInByte));
  for (size_t b = 0; b < n; ++b)
    tiles[b / AesUtils::numBitsInByte][b % AesUtils::numBitsInByte] = bits[b];
  packed = true;
  validateRoundKey(chainIndex);
}

void AesBitwiseKey::debugPrint(const std::string& title, Verbosity v, std::ostream& os) const
{
  AesElement::debugPrint(title, std::min(v, VERBOSITY_DETAILED), os);
}

void AesBitwiseKey::validateRoundKey(int chainIndex) const
{
  always_assert(tiles.size() == AesUtils::numBytesInAesRoundKey);
  validate(true);
  always_assert(getChainIndex() == chainIndex);
}

void AesBitwiseKey::validateMasterKey() const
{
  validateMasterKeySize(AesUtils::numBitsInByte * tiles.size());
  validate(true);
}

void AesBitwiseKey::validateMasterKeySize(unsigned long numBits)
{
  if (AesUtils::keySizeToNumRoundKeys.count(static_cast<int>(numBits)) == 0)
    throw std::runtime_error("Unsupported AES key size: " + std::to_string(numBits) + "-bit");
}

} // namespace ulvarix
