/*
 * Declares a tile that holds its slot values in a message object rather than in a ciphertext.
 * Values go in through set and are read back by other code through getMessage, while the remaining
 * overrides exist to make the class concrete. A forward declaration of the message type is enough
 * here, since the header only refers to it by pointer and reference.
 */
#ifndef ULVARIX_HEBASE_MTILE_H_
#define ULVARIX_HEBASE_MTILE_H_

#include <complex>
#include <memory>
#include <vector>

#include "hebase/Tile.h"

namespace ulvarix {

class AbstractMessage;

/// Slot values in the clear before encoding; almost every tile operation is
/// refused.
class MTile : public Tile
{
public:
  explicit MTile(const HeContext& he);
  ~MTile() override;

  void set(std::vector<std::complex<double>> values);

  int slotCount() const override;
  void toDevice(DeviceType type, int deviceId) override;
  std::pair<DeviceType, int> getCurrentDevice() const override;

  Tile* clone() const override;
  std::shared_ptr<Tile> cloneShared() const override;
  int64_t getEstimatedMemoryUsageBytes() const override;
  void reduceChainIndex() override;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  void setScale(double scale) override;
  double getScale() const override;
  void addTo(CTile& target) const override;
  void addToRaw(CTile& target) const override;
  void subFrom(CTile& target) const override;
  void subFromRaw(CTile& target) const override;
  void multiplyToRaw(CTile& target) const override;
  void multiplyTo(CTile& target) const override;
  void rotate(int n) override;
  int32_t getContextId() const override;

  const AbstractMessage& getMessage() const { return *message; }

protected:
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "MTile"; }
  // Matches saveImpl and loadImpl, which both throw: a tile of this kind has no stored form.
  bool allowsStorage() const override { return false; }

private:
  // Shared, so a member-wise copy of the tile would refer to the same message, and a set on one
  // would show in the other.
  std::shared_ptr<AbstractMessage> message;
};

} // namespace ulvarix

#endif
