#ifndef SRC_ER_MINHASH_H_
#define SRC_ER_MINHASH_H_

#include <cstdint>
#include <string>
#include <vector>
#include "er/Hash256.h"
#include "er/RecordLinkageConfig.h"

namespace ulvarix {
namespace er {

/// Weighted MinHash signatures of shingle lists and their band hashes. Both parties must get bit-identical
/// values, so every arithmetic step (including the mixed float and double precision of the weight
/// transform) is fixed.
class MinHash
{
  const RecordLinkageConfig& config;
  Verbosity verbosity;
  const uint64_t prime = (uint64_t(1) << 61) - 1;
  const uint64_t maxHash = (uint64_t(1) << 32) - 1;

public:
  explicit MinHash(const RecordLinkageConfig& config);

  /// The first four digest bytes as a signed big-endian int32, sign-extended to 64 bits.
  uint64_t Sha256Hash32(const std::string& s) const;
  /// numBands x sizeBands min-hash values; each at most 2^32 - 1.
  std::vector<uint64_t> genMinHashes(const std::vector<std::string>& shingles) const;
  /// One SHA-256 per band over its sizeBands min-hashes, each 8 bytes little-endian.
  std::vector<Hash256> genBandHashes(const std::vector<std::string>& shingles) const;

  void printAllMinHashes(const std::vector<uint64_t>& minHashes) const;
  void printAllBandHashes(const std::vector<Hash256>& bandHashes) const;
};

} // namespace er
} // namespace ulvarix

#endif /* SRC_ER_MINHASH_H_ */
