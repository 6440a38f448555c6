/*
 * Supplies a simulated context's figures and decides whether reported operations are counted. Slot
 * count and top chain index come from the configuration requirement, and tiles report their
 * operations through the const counting methods into one shared RunStats. Starting creates that
 * object, stopping only lowers a flag, and resuming raises it again, so counts survive a pause.
 */
#include "hebase/mockup/TrackingContext.h"

#include <ostream>
#include <stdexcept>
#include <vector>

#include "hebase/PublicFunctions.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/HeUtils.h"

namespace ulvarix {

int TrackingContext::slotCount() const { return getHeConfigRequirement().numSlots; }

int TrackingContext::getTopChainIndex() const { return getHeConfigRequirement().multiplicationDepth; }

int TrackingContext::getMinChainIndexForBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  int res = getBootstrapConfig().minChainIndexForBootstrapping;
  // -1 means not configured and becomes 0; a configured 3 is returned as 3.
  return res == -1 ? 0 : res;
}

int TrackingContext::getChainIndexAfterBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  int res = getBootstrapConfig().targetChainIndex;
  return res == -1 ? 4 : res;
}

int TrackingContext::getNumDevicesOfType(DeviceType) const
{
  // One of each kind, so device-dependent paths can be simulated.
  return 1;
}

std::map<std::string, long long> TrackingContext::getEstimatedMeasures() const { return estimatedMeasures; }

void TrackingContext::imitateTraits(const HeTraits& other)
{
  traits = other;
  // Cleared after the copy, because the assignment overwrites the whole set of traits, this flag
  // included.
  traits.isCircuit = false;
}

void TrackingContext::startOperationCountTrack()
{
  validateInit();
  const HeConfigRequirement& req = getHeConfigRequirement();
  int n = req.numSlots;
  const PublicFunctions& pf = req.publicFunctions;
  std::vector<int> offsets;
  switch (pf.rotate) {
  case NO_ROTATIONS:
    break;
  case DEFAULT_ROTATIONS:
    offsets = HeUtils::getPowerOf2Rotations(n);
    break;
  case CUSTOM_ROTATIONS:
    offsets = pf.rotationSteps;
    break;
  default:
    throw std::runtime_error("Unknown rotation policy " + std::to_string(static_cast<int>(pf.rotate)));
  }
  // Replaced only after the switch, so an unknown policy throws with the previous counters and
  // flag untouched. Whoever holds the old shared pointer keeps the old counts.
  runStats = std::make_shared<RunStats>(n, offsets);
  trackingEnabled = true;
}

void TrackingContext::resumeOperationCountTrack()
{
  // Without a counter every later operation would be counted into nothing.
  if (!runStats)
    throw std::runtime_error(
        "Operation count tracking was never started. Call startOperationCountTrack() before resuming it.");
  trackingEnabled = true;
}

void TrackingContext::stopOperationCountTrack() { trackingEnabled = false; }

void TrackingContext::increaseOpCounter(RunStats::OperationType type, int chainIndex, DeviceType device,
                                        int count) const
{
  // No null check is needed: the flag is raised only once runStats exists, and nothing in this
  // class resets the pointer.
  if (trackingEnabled)
    runStats->increaseOpCounter(type, chainIndex, device, count);
}

void TrackingContext::increaseRotationCounter(int rotation, int chainIndex, DeviceType device) const
{
  if (trackingEnabled)
    runStats->increaseRotationCounter(rotation, chainIndex, device);
}

void TrackingContext::addChainIndex(int chainIndex) const
{
  if (trackingEnabled)
    runStats->addChainIndex(chainIndex);
}

void TrackingContext::printStatsAndClear(std::ostream& out) const
{
  // Tests for the counter rather than the flag, so counts gathered before a stop can still be
  // printed.
  if (!runStats) {
    out << "Performance tracking is disabled." << std::endl;
    out << "Call startOperationCountTrack() (Python: start_operation_count_track()) to enable tracking."
        << std::endl;
    return;
  }
  runStats->debugPrint("", VERBOSITY_LOW, out);
  // The flag stays as it is, so active tracking goes on in the same object.
  runStats->resetAll();
}

void TrackingContext::setEstimatedMeasures(const std::map<std::string, long long>& measures)
{
  estimatedMeasures = measures;
}

} // namespace ulvarix
