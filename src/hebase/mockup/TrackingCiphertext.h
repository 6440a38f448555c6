#ifndef ULVARIX_HEBASE_MOCKUP_TRACKINGCIPHERTEXT_H_
#define ULVARIX_HEBASE_MOCKUP_TRACKINGCIPHERTEXT_H_

#include "hebase/AbstractCiphertext.h"
#include "hebase/mockup/RunStats.h"

namespace ulvarix {

class TrackingContext;
class TrackingBootstrapEvaluator;

/// Base of the counting contexts' ciphertexts: a simulated chain index and
/// device, and the reporting of operations to the context.
class TrackingCiphertext : public AbstractCiphertext
{
public:
  explicit TrackingCiphertext(const TrackingContext& context);
  TrackingCiphertext(const TrackingCiphertext& src) = default;
  ~TrackingCiphertext() override = default;

  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;

  void toDevice(DeviceType type, int deviceId) override;
  std::pair<DeviceType, int> getCurrentDevice() const override;

  void increaseOpCounter(RunStats::OperationType type) const;
  void increaseRotationCounter(int rotation) const;

  const TrackingContext& getTrackingContext() const { return trackingContext; }

protected:
  int32_t chainIndex = -1;
  DeviceType device = DEVICE_CPU;
  int deviceId = 0;
  const TrackingContext& trackingContext;

  // Bootstrapping sets the chain index directly, bypassing setChainIndex.
  friend class TrackingBootstrapEvaluator;
};

} // namespace ulvarix

#endif
