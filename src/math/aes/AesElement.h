#ifndef SRC_MATH_AES_AESELEMENT_H_
#define SRC_MATH_AES_AESELEMENT_H_

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hebase/DeviceType.h"
#include "hebase/utils/SaveableBasic.h"

namespace ulvarix {

class HeContext;
class CTile;

/// Equally long byte strings encrypted bit by bit: tiles[i][j] holds bit j of byte i,
/// string k in slot k of every ciphertext.
class AesElement : public SaveableBasic
{
public:
  AesElement(const HeContext& he, Verbosity verbosity = VERBOSITY_NONE, std::ostream& out = defaultOut());
  AesElement(const AesElement& src);
  AesElement(AesElement&& src) noexcept;
  AesElement& operator=(const AesElement& src);
  AesElement& operator=(AesElement&& src) noexcept;
  ~AesElement() override;

  void heEncrypt(const std::vector<std::vector<uint8_t>>& blocks, int chainIndex, bool lsbFirst);
  void validateData(const std::vector<std::vector<uint8_t>>& blocks) const;

  std::vector<std::shared_ptr<CTile>>& getByte(int row, int col);
  const std::vector<std::shared_ptr<CTile>>& getByte(int row, int col) const;
  std::shared_ptr<CTile>& getBitByByte(int byte, int bit);
  const std::shared_ptr<CTile>& getBitByByte(int byte, int bit) const;
  std::shared_ptr<CTile>& getBitByRowCol(int row, int col, int bit);
  const std::shared_ptr<CTile>& getBitByRowCol(int row, int col, int bit) const;
  std::vector<std::shared_ptr<CTile>> getFlattenedCTiles() const;
  std::shared_ptr<CTile> getBitFlattened(int index) const;

  int getChainIndex() const;
  void setChainIndex(int chainIndex);
  void alignChainIndexes();
  std::pair<DeviceType, int> getCurrentDevice() const;
  bool shouldParallelize() const;
  void bootstrap();
  /// Makes room for a step that takes `levels` multiplication levels on the bits. In automatic bootstrapping
  /// mode, where fewer are left above the bootstrapping chain index, the bits are bootstrapped here within their
  /// own bound: the step would otherwise reach automatic bootstraps, which cover the range the context declares
  /// for other values (two passes where bits take one) and bootstrap the step's temporaries too. In explicit mode
  /// the chain plan places the bootstraps, and this does nothing.
  void reserveLevels(int levels);
  /// Pulls every bit of the first 16 bytes towards 0 or 1 (costs two levels).
  void reduceNoise();

  virtual void validate(bool validateSameChainIndex) const;
  virtual int getNumUsedTiles() const;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  void debugPrintInternal(const std::string& title) const;
  void debugPrintAesBlocks(std::ostream& out, bool matrix, bool binary) const;
  void debugPrintAesBlock(unsigned index, std::ostream& out, bool matrix, bool binary) const;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  bool isPacked() const { return packed; }
  uint32_t getNumBlocks() const { return numBlocks; }
  bool isLsbFirst() const { return lsbFirst; }
  size_t getNumBytes() const { return tiles.size(); }
  const HeContext& getHeContext() const { return he; }

protected:
  void deepCopyFromOther(const AesElement& other);
  std::vector<std::vector<uint8_t>> decryptBlocks() const;

  const HeContext& he;
  bool packed = false;
  uint32_t numBlocks = 0;
  bool lsbFirst = true;
  std::vector<std::vector<std::shared_ptr<CTile>>> tiles;
  Verbosity verbosity;
  std::ostream& out;
  mutable std::optional<std::chrono::steady_clock::time_point> lastPrintTime;
};

} // namespace ulvarix

#endif
