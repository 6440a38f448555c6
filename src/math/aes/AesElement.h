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
  /// Pulls every bit of the first 16 bytes towards 0 or 1 by h(x) = 3x^2 - 2x^3 (costs two levels).
  ///
  /// Margin of every bit cleaning (this one, and the extraction's single one before its weights): h keeps 0 and 1
  /// and is flat at both, so a noise e becomes about 3e^2. A bit leaves on the wrong side of 1/2 only from
  /// |e| > 0.366 (h(-0.366) = 1/2, the mirror at 1), and one step takes it below 0.05 only from |e| < 0.137; the
  /// bits' bootstraps also need |x| < 2. The noise a cleaning sees is the bits' bootstrap error times what the steps
  /// since multiply it by: a SubBytes output sums the products of its byte's eight input bits, and an XOR adds its
  /// operands' noises and doubles them where the result is 1. Measured on the real back end (tools/AesNoiseMargin:
  /// 512 slots, 42/18 bits, AES-128 and AES-256 over full batches, automatic mode): a bit bootstrap leaves a
  /// deviation of 5e-9 (largest of 4e5 bits 2e-8); a round's cleaning, after SubBytes and MixColumns, sees 6e-8
  /// (largest of 1.7e6 bits 1.2e-6); the last round's and the extraction's see 2e-8; each leaves 1.4e-10. A Gaussian
  /// noise passes 7.5 deviations with probability 2^-40: 7.5 deviations stay below 5e-7, some 2^18 times below the
  /// bound 0.137, so a bit ends a cleaning on the wrong side, or beyond what the next one contracts, with a
  /// probability far below 2^-40 per bit. The fewest fractional bits AES layouts are accepted with (26, more with the
  /// slots) make every noise at most 2^16 times larger: 7.5 deviations then reach 0.03, the largest seen 0.08, both
  /// still below 0.137. One cleaning per round is therefore enough, and the extraction's one before its weights.
  /// GCM's GHASH runs longer chains of XORs between cleanings, each doubling the noise: AesBitwiseHTable bounds them.
  void reduceNoise();
  /// The same cleaning of the given bit tiles (two levels below the lowest of them, side by side where the back
  /// end allows).
  static void cleanBits(const HeContext& he, const std::vector<CTile*>& bits);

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
