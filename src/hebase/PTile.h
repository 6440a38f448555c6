/*
 * Declares the tile that pairs a back end plaintext with a mark for possibly complex values.
 * Copying clones the plaintext and moving hands it over, so two tiles do not come to share one
 * through these operations. A moved-from tile can be assigned to again, while operations that need
 * its plaintext throw.
 */
#ifndef ULVARIX_HEBASE_PTILE_H_
#define ULVARIX_HEBASE_PTILE_H_

#include <memory>

#include "hebase/Tile.h"

namespace ulvarix {

class AbstractPlaintext;

/// One encoded (not encrypted) vector of slot values.
class PTile : public Tile
{
public:
  explicit PTile(const HeContext& he);
  PTile(const PTile& src);
  PTile(PTile&& src) noexcept;
  PTile& operator=(const PTile& src);
  PTile& operator=(PTile&& src) noexcept;
  ~PTile() override;

  const HeContext& getHeContext() const;

  Tile* clone() const override;
  std::shared_ptr<Tile> cloneShared() const override;

  int64_t getEstimatedMemoryUsageBytes() const override;
  void reduceChainIndex() override;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  void setScale(double scale) override;
  double getScale() const override;
  void toDevice(DeviceType type, int deviceId) override;
  std::pair<DeviceType, int> getCurrentDevice() const override;
  int slotCount() const override;

  void addTo(CTile& target) const override;
  void addToRaw(CTile& target) const override;
  void subFrom(CTile& target) const override;
  void subFromRaw(CTile& target) const override;
  void multiplyToRaw(CTile& target) const override;
  void multiplyTo(CTile& target) const override;

  void rotate(int n) override;

  bool isAllZeroes() const;
  void multiplyPlain(const PTile& other);

  /// Decodes this plaintext and encodes the values again into target at
  /// chainIndex, with the encoder's default scale for that chain index.
  void reencode(PTile& target, int chainIndex) const;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;

  int32_t getContextId() const override;

  /// Whether the encoded values may have an imaginary part (see CTile::holdsComplexData).
  bool holdsComplexData() const { return complexData; }
  void setHoldsComplexData(bool value) { complexData = value; }

  // Throws std::runtime_error on a moved-from tile. The reference is mutable even from a const
  // tile, so a change made through it changes this tile.
  AbstractPlaintext& getImpl() const;
  // Shares ownership and checks nothing: the pointer is null after a move. Assigning to the tile
  // or loading it installs another plaintext, and a pointer taken earlier keeps the old one.
  std::shared_ptr<AbstractPlaintext> getImplPtr() const { return impl; }

protected:
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "PTile"; }
  bool allowsStorage() const override { return false; }

private:
  std::shared_ptr<AbstractPlaintext> impl;
  // Kept beside the plaintext, so code that replaces the values through getImpl() has to set it as
  // well.
  bool complexData = false;
};

} // namespace ulvarix

#endif
