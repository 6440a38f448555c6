#ifndef ULVARIX_MATH_BOOTSTRAP_IMPL_ABSTRACTBOOTSTRAPEVALUATOR_H
#define ULVARIX_MATH_BOOTSTRAP_IMPL_ABSTRACTBOOTSTRAPEVALUATOR_H

#include "hebase/DeviceType.h"

#include <utility>

namespace ulvarix {

class HeContext;
class CTile;
class BootstrapConfig;

// A back end's bootstrapping, behind the BootstrapEvaluator facade. All operations work in place.
class AbstractBootstrapEvaluator
{
public:
  explicit AbstractBootstrapEvaluator(const HeContext& he) : he(he) {}
  virtual ~AbstractBootstrapEvaluator() = default;

  virtual void bootstrap(CTile& c) const = 0;
  virtual void bootstrapReal(CTile& c1, CTile& c2) const;
  virtual void bootstrapMockup(CTile& c) const;
  // A tile whose values the library itself knows to lie in |x| < 2^boundBits (bits, for instance): a back end
  // may then take fewer passes than the declared range needs. The default bootstraps as for the declared range.
  virtual void bootstrapBounded(CTile& c, int boundBits) const;
  virtual void bootstrapRealBounded(CTile& c1, CTile& c2, int boundBits) const;
  // Passes a bootstrap of values within |x| < 2^boundBits takes (boundBits -1: the declared range).
  virtual int passCount(int boundBits) const;

  // Moves a CPU tile to a GPU under hybrid device utilisation; returns the device it was on.
  std::pair<DeviceType, int> moveToGpuIfHybrid(CTile& c) const;
  void switchBackFromGpuIfHybrid(CTile& c, const std::pair<DeviceType, int>& previous) const;

  const HeContext& getHeContext() const { return he; }

protected:
  // For the back ends without a chain: refuses, as the real back end does, a tile at chain index 0 whose bound
  // (boundBits as bootstrapBounded takes it, negative: the declared range) is past what that index holds on the
  // chain built for the context's requirement with config. A context set to bootstrap from chain index 0 models
  // no chain that keeps a level for the scale-down, and refuses nothing.
  void checkChainIndex0(const CTile& c, int boundBits, const BootstrapConfig& config) const;

  const HeContext& he;
};

} // namespace ulvarix

#endif
