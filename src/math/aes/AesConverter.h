#ifndef SRC_MATH_AES_AESCONVERTER_H_
#define SRC_MATH_AES_AESCONVERTER_H_

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "hebase/utils/Printable.h"
#include "math/aes/AesChainPlan.h"
#include "math/aes/NumberConfig.h"

namespace ulvarix {

class HeContext;
class CTile;
class AesKey;
class AesHTable;
class AesState;

/// Decrypts AES-encrypted data homomorphically, under an encrypted AES key, into encrypted numbers.
class AesConverter
{
public:
  using Blocks = std::vector<std::vector<uint8_t>>;
  using BitTiles = std::vector<std::shared_ptr<CTile>>;

  AesConverter(const HeContext& he, const AesKey& key, Verbosity verbosity = VERBOSITY_NONE,
               std::ostream& out = std::cout);

  void setHTable(std::shared_ptr<const AesHTable> hTable);
  bool isHTableSet() const { return hTable != nullptr; }

  BitTiles encryptAesBatchEcb(const Blocks& blocks) const;
  std::vector<std::shared_ptr<CTile>> decryptAesBatchEcb(const Blocks& blocks, const NumberConfig& config) const;
  std::vector<std::vector<std::shared_ptr<CTile>>> decryptAesEcb(const Blocks& blocks,
                                                                 const NumberConfig& config) const;
  BitTiles doDecryptAesBatchCtr(const Blocks& blocks, const Blocks& counters) const;
  /// The decrypted bits of each batch of slotCount() blocks, before they are combined into numbers: bit j of a
  /// block's byte b is tile 8b + j.
  std::vector<BitTiles> decryptAesCtrBits(const std::vector<uint8_t>& iv, const Blocks& blocks) const;
  std::vector<std::vector<std::shared_ptr<CTile>>> decryptAesCtr(const std::vector<uint8_t>& iv, const Blocks& blocks,
                                                                 const NumberConfig& config) const;
  std::vector<std::vector<std::shared_ptr<CTile>>> decryptAesGcm(CTile& authResult, const std::vector<uint8_t>& iv,
                                                                 const Blocks& blocks, const std::vector<uint8_t>& tag,
                                                                 const NumberConfig& config) const;
  /// When blockVerdict is given, it receives the verdict in every slot but ivSlot, and 0 there (the factor for a
  /// last batch that holds E(K, J0) in slot ivSlot), at the same chain index and with no extra level.
  void authenticateAesBlocks(CTile& authResult, const Blocks& blocks, const std::vector<uint8_t>& tag,
                             BitTiles encryptedIv, int ivSlot, int targetChainIndex,
                             CTile* blockVerdict = nullptr) const;

  /// Chain-index plan for contexts whose bootstrap gap is short.
  const AesChainPlan& getChainPlan() const { return plan; }

  void printStepTitle(const std::string& title) const;
  bool shouldParallelize() const;
  int getNumUsedTiles() const;

private:
  static Blocks getBatch(const Blocks& list, size_t batch, size_t batchSize);
  size_t getNumBatches(size_t n) const;

  const HeContext& he;
  const AesKey& key;
  AesChainPlan plan;
  std::shared_ptr<const AesHTable> hTable;
  int numRounds = -1;
  Verbosity verbosity;
  std::ostream& out;
};

} // namespace ulvarix

#endif
