#ifndef ULVARIX_HEBASE_MOCKUP_TRACKINGPLAINTEXT_H_
#define ULVARIX_HEBASE_MOCKUP_TRACKINGPLAINTEXT_H_

#include "hebase/AbstractPlaintext.h"
#include "hebase/mockup/RunStats.h"

namespace ulvarix {

class TrackingContext;

/// Base of the counting contexts' plaintexts: a simulated chain index and
/// device, and the reporting of operations to the context.
class TrackingPlaintext : public AbstractPlaintext
{
public:
  explicit TrackingPlaintext(const TrackingContext& context);
  TrackingPlaintext(const TrackingPlaintext& src) = default;
  ~TrackingPlaintext() override = default;

  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;

  void toDevice(DeviceType type, int deviceId) override;
  std::pair<DeviceType, int> getCurrentDevice() const override;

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
