#ifndef SRC_MATH_AES_AESUTILS_H_
#define SRC_MATH_AES_AESUTILS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

namespace ulvarix {

class CTile;
class HeContext;

enum AesModeOfOperation
{
  AES_ECB = 0,
  AES_CTR = 1,
  AES_GCM = 2
};

using AesBlock = std::vector<uint8_t>;
using uint128 = boost::multiprecision::uint128_t;

/// Clear-text AES helpers (key schedule, GHASH field arithmetic, counters, checks,
/// OpenSSL encryption) and the XOR of encrypted bits.
class AesUtils
{
public:
  static constexpr unsigned long numBytesInAesBlock = 16;
  static constexpr unsigned long numBitsInAesBlock = 128;
  static constexpr unsigned long numBytesInAesRoundKey = 16;
  static constexpr unsigned long numBitsInAesRoundKey = 128;
  static constexpr unsigned long numBitsInByte = 8;
  static constexpr unsigned long numBytesInAesRow = 4;
  static constexpr unsigned long maxNumBytesInElement = 32;

  static const std::vector<uint8_t> sbox;
  static const std::vector<uint8_t> sboxInv;
  static const std::map<int, int> keySizeToNumRoundKeys;

  static int getBitAt(unsigned char byte, unsigned long i, bool lsbFirst);
  static int getBitAt(const AesBlock& block, unsigned long i, bool lsbFirst);

  static std::vector<AesBlock> expandPlain(const AesBlock& key);
  static void rotWord(std::vector<uint8_t>& word);
  static void subWord(std::vector<uint8_t>& word);
  static std::vector<uint8_t> rcon(int i);

  static std::vector<AesBlock> generateHTable(const AesBlock& h, unsigned count);
  static AesBlock gfMult(const AesBlock& x, const AesBlock& y);
  static void xorInplace(std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
  static void shiftInplace(std::vector<uint8_t>& bytes);

  /// Encrypts the blocks with OpenSSL; returns the ciphertext blocks and the GCM tag
  /// (16 zero bytes for ECB and CTR).
  static std::pair<std::vector<AesBlock>, AesBlock>
  encryptUnderPlainAes(const AesBlock& key, const std::vector<AesBlock>& blocks, AesModeOfOperation mode,
                       const AesBlock& iv);
  /// Prints the OpenSSL error queue to standard error and throws.
  [[noreturn]] static void handleErrors();

  static AesBlock bigIntToAesBlock(const uint128& v);
  static uint128 aesBlockToBigInt(const AesBlock& block);
  static void printAesBlock(const AesBlock& block, int index, std::ostream& out, bool matrix, bool binary);

  static AesBlock getEmptyIv();
  static void validateIv(const AesBlock& iv);
  static void validateAesBlocks(const std::vector<AesBlock>& blocks);
  static void generateCounters(std::vector<AesBlock>& out, const AesBlock& iv, int count, bool withIvEntry);

  /// Bit tiles hold 0 and 1 with a little noise, whatever range the context declares for other values: their
  /// bootstraps cover |x| < 2^1, one pass where the first prime leaves room.
  static constexpr int bitBoundBits = 1;
  /// Bootstraps each distinct bit tile once, two at a time where the back end can, within the bits' bound; on
  /// a CPU back end of real ciphertexts the pairs run side by side on the worker threads (a worker's own
  /// operations then run inline, which keeps every thread busy where spreading one bootstrap's primes over
  /// them does not).
  static void bootstrapTiles(const std::vector<CTile*>& tiles);
  /// Bootstraps one bit tile within the bits' bound.
  static void bootstrapBit(CTile& tile);
  /// Runs body(i) for i in [0, n): side by side on the worker threads on a CPU back end of real ciphertexts (the
  /// mockup, circuit and debug ones keep records), one after the other elsewhere. The bodies must touch
  /// disjoint tiles.
  static void forEachTileJob(const HeContext& he, size_t n, const std::function<void(size_t)>& body);

  static void bitwiseXor(const std::shared_ptr<CTile>& a, const std::shared_ptr<CTile>& b);
  static void bitwiseXor(CTile& a, const CTile& b);
  static void bitwiseXor(CTile& a, const std::shared_ptr<CTile>& b);
  static void bitwiseXor(const std::shared_ptr<CTile>& a, const CTile& b);
};

} // namespace ulvarix

#endif
