#ifndef ULVARIX_HEBASE_TILE_H_
#define ULVARIX_HEBASE_TILE_H_

#include <cstdint>
#include <memory>
#include <utility>

#include "hebase/DeviceType.h"
#include "hebase/utils/Saveable.h"

namespace ulvarix {

class CTile;
class HeContext;

/// Common base of ciphertext, plaintext and message tiles: a vector of
/// slotCount() numbers with a scale and a chain index.
class Tile : public Saveable
{
public:
  ~Tile() override = default;

  virtual Tile* clone() const = 0;
  virtual std::shared_ptr<Tile> cloneShared() const = 0;

  virtual int64_t getEstimatedMemoryUsageBytes() const = 0;

  virtual void reduceChainIndex() = 0;
  virtual void setChainIndex(int chainIndex) = 0;
  virtual int getChainIndex() const = 0;

  virtual void setScale(double scale) = 0;
  virtual double getScale() const = 0;

  virtual void toDevice(DeviceType type, int deviceId) = 0;
  virtual std::pair<DeviceType, int> getCurrentDevice() const = 0;

  virtual int slotCount() const = 0;

  // Apply this tile to a ciphertext tile; dispatching on the kind of the
  // operand lets CTile::addTile and its kin accept any tile.
  virtual void addTo(CTile& target) const = 0;
  virtual void addToRaw(CTile& target) const = 0;
  virtual void subFrom(CTile& target) const = 0;
  virtual void subFromRaw(CTile& target) const = 0;
  virtual void multiplyToRaw(CTile& target) const = 0;
  virtual void multiplyTo(CTile& target) const = 0;

  virtual void rotate(int n) = 0;

  /// Rotation offset normalised into (-m, m), keeping the sign of n.
  static int mod(int n, int m);

protected:
  /// Refuses, with std::invalid_argument naming the caller, a scale that is not a positive finite number: no
  /// encoding or decryption takes one, so it would only fail later, far from its cause.
  static void requireValidScale(double scale, const char* caller);
};

} // namespace ulvarix

#endif
