#ifndef TESTS_AI_FAKECANDIDATECONTEXT_H_
#define TESTS_AI_FAKECANDIDATECONTEXT_H_

#include <map>
#include <string>

#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/RunStats.h"

namespace ulvarix {

/// A candidate context for the optimiser tests: supported slot counts,
/// feasible depths and a cost table chosen by the test.
class FakeCandidateContext : public MockupContext
{
public:
  int minSlots = 4;
  int maxSlots = 64;
  int maxDepth = 30;
  int bestFracPrec = 40;
  int bootstrapTargetChainIndex = 10;
  bool acceptSecure = true;
  std::map<std::string, long long> measures;

  /// Imitated by the dry runs as a real back end would be: no mockup
  /// arithmetic, and no bootstrapping unless a test asks for it.
  FakeCandidateContext()
  {
    traits.isMockup = false;
    traits.supports_bootstrap_utils = false;
    fillMeasures();
  }

  int getMinSupportedNumSlots() const override { return minSlots; }
  int getMaxSupportedNumSlots() const override { return maxSlots; }
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override
  {
    if (req.securityLevel != 0 && !acceptSecure)
      return false;
    return req.numSlots >= minSlots && req.numSlots <= maxSlots && req.multiplicationDepth <= maxDepth;
  }
  int getBestFeasibleMulDepth(const HeConfigRequirement&) const override { return maxDepth; }
  int getBestFeasibleFractionalPartPrecision(const HeConfigRequirement&) const override { return bestFracPrec; }
  std::map<std::string, long long> getEstimatedMeasures() const override { return measures; }
  std::string getLibraryName() const override { return "FAKE"; }
  BootstrapConfig getBootstrapChainIndexes(const HeConfigRequirement&) const override
  {
    BootstrapConfig config;
    config.targetChainIndex = bootstrapTargetChainIndex;
    config.minChainIndexForBootstrapping = 2;
    return config;
  }
  void setSupportsBootstrapping(bool b) { traits.supports_bootstrap_utils = b; }
  std::string getSchemeName() const override { return "CKKS"; }

  /// Every operation costs slots * (chain index + 1) * timeScale
  /// microseconds; every object takes slots * (chain index + 1) bytes.
  void fillMeasures(int maxChainIndex = 40, long long timeScale = 1)
  {
    measures.clear();
    for (int slots = minSlots; slots <= maxSlots; slots *= 2)
      for (int ci = 0; ci <= maxChainIndex; ++ci) {
        for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
          measures[RunStats::getTimeKey(static_cast<RunStats::OperationType>(op), ci, slots, DEVICE_CPU)] =
              static_cast<long long>(slots) * (ci + 1) * timeScale;
        for (int obj = 0; obj < RunStats::NUM_OBJECT_TYPES; ++obj)
          measures[RunStats::getSizeKey(static_cast<RunStats::ObjectType>(obj), ci, slots)] =
              static_cast<long long>(slots) * (ci + 1);
      }
  }
};

} // namespace ulvarix

#endif /* TESTS_AI_FAKECANDIDATECONTEXT_H_ */
