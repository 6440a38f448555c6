// GCM decryption: CTR decryption plus the tag check under encryption, whose verdict multiplies
// every decrypted bit before the numbers are extracted.
#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesHTable.h"
#include "math/aes/AesUtils.h"
#include "math/aes/NumbersExtractor.h"
#include "math/aes/impl/AesTimerSection.h"

namespace ulvarix {

std::vector<std::vector<std::shared_ptr<CTile>>>
AesConverter::decryptAesGcm(CTile& authResult, const std::vector<uint8_t>& iv, const Blocks& blocks,
                            const std::vector<uint8_t>& tag, const NumberConfig& config) const
{
  AesTimerSection section("AesConverter::decryptAesGcm");
  NumbersExtractor::validateContext(he, config);
  AesUtils::validateIv(iv);
  AesUtils::validateAesBlocks(blocks);
  if (tag.size() != AesUtils::numBytesInAesBlock)
    throw std::invalid_argument("The given tag is not of valid size. Given tag size= " + std::to_string(tag.size()) +
                                ". Expected tag size= " + std::to_string(AesUtils::numBytesInAesBlock));
  if (hTable == nullptr)
    throw std::runtime_error("AesConverter::decryptAesGcm - H table is not set.");
  const size_t n = blocks.size();
  if (n > hTable->getSizeMaxAuthGroup())
    throw std::runtime_error(
        "AesConverter::decryptAesGcm - H table too small to authenticated the given number of blocks. H table size: " +
        std::to_string(hTable->getSizeMaxAuthGroup()) + ". Given number of blocks: " + std::to_string(n));

  Blocks counters;
  AesUtils::generateCounters(counters, iv, static_cast<int>(n), true);
  const size_t slots = he.slotCount();
  const int r = static_cast<int>(n % slots);
  const size_t numBatches = getNumBatches(n);
  // The verdict multiplies the decrypted bits rather than the numbers: a number of up to 32 bits would multiply
  // the verdict's noise (about 1e-7) into view, while the extraction cleans a bit's. The last batch therefore
  // comes first: where the last batch is not full, its bit tiles hold E(K, J0) in slot r.
  BitTiles lastBits = doDecryptAesBatchCtr(getBatch(blocks, numBatches - 1, slots),
                                           getBatch(counters, numBatches - 1, slots));
  printStepTitle("authentication");
  BitTiles encryptedIv = r != 0 ? lastBits : encryptAesBatchEcb({iv});
  always_assert(encryptedIv.at(0) != nullptr);
  const int encryptedIvCi = encryptedIv[0]->getChainIndex();
  for (const auto& tilePtr : encryptedIv)
    always_assert(tilePtr != nullptr && tilePtr->getChainIndex() == encryptedIvCi);
  // The IV's bits are XORed into the tag's GHASH and the result compared with the tag, a square each: they need two
  // levels above the bootstrapping minimum. Where they are the last batch's bits (not yet extracted, so not yet
  // refreshed by the extraction), they may hold fewer under the manual plan; refreshed here, the batch's bits are
  // refreshed with them.
  if (encryptedIvCi < he.getMinChainIndexForBootstrapping() + 2) {
    std::vector<CTile*> ptrs;
    for (auto& t : encryptedIv)
      ptrs.push_back(t.get());
    AesUtils::bootstrapTiles(ptrs);
  }
  // Bits at the bootstrapping minimum are refreshed before their product with the verdict.
  NumbersExtractor::bootstrap(lastBits, 1);
  // A last batch that is not full holds E(K, J0) in slot r: taken as numbers, they may lie far beyond the
  // context's integer bits (a binary32 of 2^30 did), and the chain's error on every other slot of their tile grows
  // with them (up to 2e-8 there). Its bits are multiplied by a verdict that is 0 in slot r (the slots past it
  // hold none, doDecryptAesBatchCtr).
  CTile lastVerdict(he);
  authenticateAesBlocks(authResult, blocks, tag, encryptedIv, r, lastBits.at(0)->getChainIndex(),
                        r != 0 ? &lastVerdict : nullptr);

  std::vector<std::vector<std::shared_ptr<CTile>>> res;
  for (size_t i = 0; i < numBatches; ++i) {
    const bool last = i + 1 == numBatches;
    BitTiles bits = last ? lastBits : doDecryptAesBatchCtr(getBatch(blocks, i, slots), getBatch(counters, i, slots));
    NumbersExtractor::bootstrap(bits, 1);
    const CTile& verdict = last && r != 0 ? lastVerdict : authResult;
    for (auto& bit : bits)
      bit->multiply(verdict);
    res.push_back(NumbersExtractor::extract(bits, config));
  }
  if (verbosity > VERBOSITY_LOW)
    out << "AES finished multiplying the AES-decrypted blocks by the authentication results, chain index: "
        << res.at(0).at(0)->getChainIndex() << std::endl;
  return res;
}

void AesConverter::authenticateAesBlocks(CTile& authResult, const Blocks& blocks, const std::vector<uint8_t>& tag,
                                         BitTiles encryptedIv, int ivSlot, int targetChainIndex,
                                         CTile* blockVerdict) const
{
  AesTimerSection section("AesConverter::authenticateAesBlocks");
  always_assert(hTable != nullptr);
  hTable->validateInit();
  hTable->validateLegal();
  const int m = he.getMinChainIndexForBootstrapping();
  const size_t slots = he.slotCount();

  // Ciphertext blocks and the length block, last first: entry k is multiplied by H^(k+1).
  Blocks ghashInput(blocks);
  ghashInput.push_back(AesUtils::bigIntToAesBlock(uint128(blocks.size()) * 128));
  std::reverse(ghashInput.begin(), ghashInput.end());

  AesBitwiseHTable acc(he, VERBOSITY_NONE);
  const size_t numBatches = getNumBatches(ghashInput.size());
  for (size_t i = 0; i < numBatches; ++i) {
    AesBitwiseHTable part(hTable->getBatch(i));
    part.gfMultInplace(getBatch(ghashInput, i, slots));
    part.debugPrint("finished multiplying batch of encrypted AES blocks by the corresponding H table batch", verbosity,
                    out);
    part.rotateAndXorInplace();
    part.debugPrint("finished computing the XOR of the resulted products", verbosity, out);
    // Each element counts the XOR levels its bits have passed since their last cleaning and cleans them before
    // they pass what the cleaning's margin allows (AesBitwiseHTable); a part is cleaned before it joins, with the
    // level its XOR takes.
    part.refresh(1);
    if (i == 0)
      acc = std::move(part);
    else
      acc.xorInplace(part);
  }
  // The XOR with the IV and the comparison with the tag take a level each, from the lower of the two operands.
  if (encryptedIv.at(0)->getChainIndex() < m + 2) {
    std::vector<CTile*> ptrs;
    for (auto& t : encryptedIv)
      ptrs.push_back(t.get());
    AesUtils::bootstrapTiles(ptrs);
  }
  acc.xorInplace(encryptedIv);
  acc.debugPrint("finished computing the XOR of the result and the initialization vector (IV)", verbosity, out);
  acc.xnorInplace(tag);
  acc.debugPrint("finished generating indicator of whether the result and the tag are equal", verbosity, out);
  acc.refresh();

  // AND of the 128 indicator bits by a balanced tree.
  auto bit = [&acc](size_t i) -> CTile& { return *acc.getBitByByte(static_cast<int>(i / 8), static_cast<int>(i % 8)); };
  const size_t numBits = AesUtils::numBitsInAesBlock;
  for (size_t l = 1; l < numBits; l *= 2) {
    if (bit(0).getChainIndex() == m) {
      std::vector<CTile*> read;
      for (size_t s = 0; s < numBits; s += l)
        read.push_back(&bit(s));
      AesUtils::bootstrapTiles(read);
    }
    for (size_t s = 0; s + l < numBits; s += 2 * l)
      bit(s).multiply(bit(s + l));
  }
  authResult = bit(0);
  if (authResult.getChainIndex() == m)
    AesUtils::bootstrapBit(authResult);

  // Keep only the IV slot's verdict and spread it to every slot.
  std::vector<int> oneHot(slots, 0);
  oneHot.at(ivSlot) = 1;
  PTile mask(he);
  Encoder(he).encode(mask, oneHot, authResult.getChainIndex());
  authResult.multiplyPlain(mask);
  // The IV slot's verdict alone, taken from the spread one: 0 in the IV slot, the same chain index.
  std::unique_ptr<CTile> alone;
  if (blockVerdict != nullptr)
    alone = std::make_unique<CTile>(authResult);
  authResult.innerSum(1, static_cast<int>(slots), false);
  auto raise = [targetChainIndex](CTile& t) {
    if (t.getChainIndex() < targetChainIndex)
      AesUtils::bootstrapBit(t);
    t.setChainIndex(targetChainIndex);
  };
  if (blockVerdict != nullptr) {
    *blockVerdict = authResult;
    blockVerdict->sub(*alone);
    raise(*blockVerdict);
  }
  raise(authResult);
}

} // namespace ulvarix
