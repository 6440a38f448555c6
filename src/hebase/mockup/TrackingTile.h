#ifndef ULVARIX_HEBASE_MOCKUP_TRACKINGTILE_H_
#define ULVARIX_HEBASE_MOCKUP_TRACKINGTILE_H_

#include <cstdint>
#include <iosfwd>
#include <utility>

#include "hebase/mockup/RunStats.h"

namespace ulvarix {

class TrackingContext;

/// What the counting contexts' ciphertexts and plaintexts share: a simulated chain index and device, saved
/// as the chain index alone, and the reporting of operations to the context. Base is AbstractCiphertext or
/// AbstractPlaintext; saving and loading are counted as SaveOp and LoadOp.
template <typename Base, RunStats::OperationType SaveOp, RunStats::OperationType LoadOp>
class TrackingTile : public Base
{
public:
  explicit TrackingTile(const TrackingContext& context);
  TrackingTile(const TrackingTile& src) = default;
  ~TrackingTile() override = default;

  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;

  void toDevice(DeviceType type, int deviceId) override;
  std::pair<DeviceType, int> getCurrentDevice() const override { return {device, deviceId}; }

  /// The tracked chain index, or -1 where the context's traits hide chain indices.
  int getChainIndex() const override;
  int slotCount() const override;

  void increaseOpCounter(RunStats::OperationType type) const;

  const TrackingContext& getTrackingContext() const { return trackingContext; }

protected:
  int32_t chainIndex = -1;
  DeviceType device = DEVICE_CPU;
  int deviceId = 0;
  const TrackingContext& trackingContext;
};

} // namespace ulvarix

#endif
