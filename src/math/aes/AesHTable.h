#ifndef SRC_MATH_AES_AESHTABLE_H_
#define SRC_MATH_AES_AESHTABLE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "hebase/utils/Saveable.h"
#include "math/aes/AesBitwiseHTable.h"

namespace ulvarix {

/// The powers H, H^2, ... of the GHASH key, encrypted bit by bit, one power per slot.
class AesHTable : public Saveable
{
public:
  AesHTable(const HeContext& he, Verbosity verbosity = VERBOSITY_NONE);
  ~AesHTable() override;

  /// Derives H from the plain key and encrypts H^1 .. H^(size + 1); size 0 means the slot count.
  void heEncrypt(const std::vector<uint8_t>& plainKey, unsigned sizeMaxAuthGroup);

  uint32_t getSizeMaxAuthGroup() const { return sizeMaxAuthGroup; }
  size_t getRequiredNumBatches() const;
  const AesBitwiseHTable& getBatch(size_t i) const { return *hTableBatches.at(i); }
  bool isInitialized() const { return initialized; }

  void validateInit() const;
  void validateLegal() const;
  void setChainIndex(int chainIndex);
  int getChainIndex() const;
  int getNumUsedTiles() const;

  const HeContext& getHeContext() const { return he; }
  int32_t getContextId() const override;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  std::string getClassNameImpl() const override { return "AesHTable"; }
  bool allowsStorage() const override { return false; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  const HeContext& he;
  std::vector<std::shared_ptr<AesBitwiseHTable>> hTableBatches;
  uint32_t sizeMaxAuthGroup = 0;
  bool initialized = false;
  Verbosity verbosity;
};

} // namespace ulvarix

#endif
