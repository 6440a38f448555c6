#ifndef SRC_MATH_AES_AESTTPACKER_H_
#define SRC_MATH_AES_AESTTPACKER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "math/aes/NumberConfig.h"

namespace ulvarix {

class CTile;
class CTileTensor;
class DataPacking;
class DoubleTensor;
class EncryptedData;
class AesKey;
class HeContext;
struct TensorPacking;

/// Where one number travels: its position in the block (in numbers) and the block's index.
struct NumberLocation
{
  size_t indexInBlock = 0;
  size_t blockIndex = 0;
};

using AesLocations = std::vector<std::optional<NumberLocation>>;
using AesLocationPlan = std::vector<AesLocations>;

/// Places the numbers of tensors into AES blocks on the client, and packs the numbers decrypted
/// under HE into tile tensors on the server, both by one location plan.
class AesTtPacker
{
public:
  using Blocks = std::vector<std::vector<uint8_t>>;
  using NumberBatches = std::vector<std::vector<std::shared_ptr<CTile>>>;
  /// Per batch of AES blocks, the 128 decrypted bit tiles (bit j of byte b is tile 8b + j).
  using BitBatches = std::vector<std::vector<std::shared_ptr<CTile>>>;

  static AesLocationPlan getDefaultLocationsForEncryption(const std::vector<int>& sizes, const NumberConfig& config);
  static AesLocationPlan getLocationsForEncryption(const DataPacking& dataPacking, const NumberConfig& config);
  /// Tensor elements are taken in storage order (first dimension fastest).
  static Blocks getBlocksForEncryption(const std::vector<std::shared_ptr<const DoubleTensor>>& tensors,
                                       const AesLocationPlan& plan, const NumberConfig& config);
  /// The n/8 bytes of a number, least significant first; a number the layout cannot hold is refused naming it.
  static std::vector<uint8_t> getBytes(double value, const NumberConfig& config);
  /// The value a number comes back as (truncated, scaled or rounded as its layout writes it); refuses, naming it, a
  /// number that is not finite or lies outside the layout's range.
  static double getCarriedValue(double value, const NumberConfig& config);
  /// Refuses, naming it, the first number of the tensors that its layout cannot carry, or, given a context, whose
  /// magnitude reaches 2 to the context's integer bits.
  static void validateNumbers(const std::vector<std::shared_ptr<const DoubleTensor>>& tensors,
                              const NumberConfig& config, const HeContext* he);
  static size_t getNumRequiredBlocks(const AesLocationPlan& plan);
  static size_t getNumRequiredBatches(const AesLocationPlan& plan, size_t blocksPerBatch);

  static void pack(EncryptedData& res, const DataPacking& dataPacking, const NumberBatches& batchesOfBlocks,
                   const AesLocationPlan& plan);
  static void pack(CTileTensor& res, const TensorPacking& packing, const NumberBatches& batchesOfBlocks,
                   const AesLocations& locations);
  /// Moves the decrypted bits into the packing and only then combines them into numbers of config, so that no
  /// number's precision depends on the others sharing its tile.
  static void packBits(EncryptedData& res, const DataPacking& dataPacking, const BitBatches& batchesOfBits,
                       const AesLocationPlan& plan, const NumberConfig& config);
  static void packBits(CTileTensor& res, const TensorPacking& packing, const BitBatches& batchesOfBits,
                       const AesLocations& locations, const NumberConfig& config);
};

std::vector<std::vector<uint8_t>>
prepareDefaultPlainBlocksForAesEncryption(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs,
                                          const NumberConfig& config, const HeContext* he = nullptr);

/// Decrypts AES-CTR blocks under HE and packs the numbers by the default plan.
void decryptDefaultAesEncryptedBlocksUnderFhe(EncryptedData& res, const std::vector<std::vector<uint8_t>>& encryptedBlocks,
                                              const AesKey& aesKey, const std::vector<uint8_t>& iv,
                                              const NumberConfig& config, const DataPacking& dataPacking);

} // namespace ulvarix

#endif
