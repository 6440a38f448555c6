#ifndef SRC_MATH_AES_AESKEY_H_
#define SRC_MATH_AES_AESKEY_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "hebase/utils/Saveable.h"
#include "math/aes/AesBitwiseKey.h"

namespace ulvarix {

/// An AES key encrypted under the homomorphic scheme: its round keys bit by bit, or all key
/// bits in the slots of one ciphertext (the compressed form, for storage, transfer and use: a converter builds
/// each round key from it when its round runs).
class AesKey : public Saveable
{
public:
  AesKey(const HeContext& he, Verbosity verbosity = VERBOSITY_NONE);
  ~AesKey() override;

  /// Expands and encrypts a 16-, 24- or 32-byte key.
  void heEncrypt(const std::vector<uint8_t>& plainKey, bool compress);
  /// The same, compressed where the context has the slots for it (fitsCompressed) and expanded elsewhere.
  void heEncrypt(const std::vector<uint8_t>& plainKey);
  /// The fewest slots a compressed key of that many bits takes: one per bit of every round key, as 128 times a
  /// power of two (2048 for every key size).
  static int getSlotsForCompressed(int keySizeBits);
  /// Whether a compressed key of that many bits can be encrypted and used on the context: the slot count is at
  /// least that and 128 times a power of two.
  static bool fitsCompressed(const HeContext& he, int keySizeBits);
  void encryptCompressed(const std::vector<std::vector<uint8_t>>& roundKeys);
  void encryptBits(const std::vector<int>& bits);
  static std::vector<int> extractBits(const std::vector<uint8_t>& bytes);
  /// Rebuilds the round keys from the compressed form, under encryption.
  void uncompress();

  int getNumRoundKeys() const;
  int getChainIndexAtAddRoundKey() const;
  void setChainIndex(int chainIndex);
  int getChainIndex() const;
  void validateLegal() const;
  void validatePrepared() const;

  const AesBitwiseKey& getRoundKey(int i) const { return *roundKeys.at(i); }
  /// Round key i for a round about to run: the stored one, or for a compressed key one built from the
  /// compressed bits under encryption, which the caller drops after the round (so only one round key at a
  /// time takes memory: all of them take about 15 GB at 32768 slots).
  std::shared_ptr<const AesBitwiseKey> getRoundKeyForRound(int i) const;
  bool isCompressed() const { return compressed; }
  bool isInitialized() const { return initialized; }
  int getKeySize() const { return keySize; }

  const HeContext& getHeContext() const { return he; }
  int32_t getContextId() const override;
  int getNumUsedTiles() const;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  std::string getClassNameImpl() const override { return "AesKey"; }
  bool allowsStorage() const override { return false; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  const HeContext& he;
  std::vector<std::shared_ptr<AesBitwiseKey>> roundKeys;
  std::shared_ptr<CTile> compressedBits;
  bool initialized = false;
  bool compressed = true;
  int32_t keySize = -1;
  Verbosity verbosity;
};

} // namespace ulvarix

#endif
