#ifndef ULVARIX_HEBASE_MOCKUP_TRACKINGCONTEXT_H_
#define ULVARIX_HEBASE_MOCKUP_TRACKINGCONTEXT_H_

#include <iosfwd>
#include <map>
#include <memory>
#include <string>

#include "hebase/HeContext.h"
#include "hebase/mockup/RunStats.h"

namespace ulvarix {

/// Base of the counting contexts: counts simulated operations into a
/// RunStats while tracking is on, and reports estimated measures of its own.
class TrackingContext : public HeContext
{
public:
  TrackingContext() = default;
  ~TrackingContext() override = default;

  /// Slots and chain indices as the configuration requirement gives them; bootstrapping goes from
  /// chain index 0 (unless configured) up to 4 (unless configured).
  int slotCount() const override;
  int getTopChainIndex() const override;
  int getMinChainIndexForBootstrapping() const override;
  int getChainIndexAfterBootstrapping() const override;
  int getNumDevicesOfType(DeviceType type) const override;
  std::map<std::string, long long> getEstimatedMeasures() const override;

  /// Copies the given traits over this context's, without the circuit trait.
  virtual void imitateTraits(const HeTraits& traits);

  /// Starts counting into a fresh RunStats, replacing any previous one.
  void startOperationCountTrack();
  /// Counts again into the current RunStats; refused before any start.
  void resumeOperationCountTrack();
  void stopOperationCountTrack();
  bool isTrackingEnabled() const { return trackingEnabled; }

  std::shared_ptr<RunStats> getRunStats() const { return runStats; }

  void increaseOpCounter(RunStats::OperationType type, int chainIndex, DeviceType device,
                         int count = 1) const;
  void increaseRotationCounter(int rotation, int chainIndex, DeviceType device) const;
  void addChainIndex(int chainIndex) const;

  void printStatsAndClear(std::ostream& out) const;

  void setEstimatedMeasures(const std::map<std::string, long long>& measures);

private:
  bool trackingEnabled = false;
  std::shared_ptr<RunStats> runStats;
  std::map<std::string, long long> estimatedMeasures;
};

} // namespace ulvarix

#endif
