/*
 * Derives, from a live context, the requirement for an insecure context that a dry run can use in
 * its place, copying over the slot count and the bootstrapping indices where they apply.
 */
#include "ai/SimulatorUtils.h"

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"

namespace ulvarix {

HeConfigRequirement SimulatorUtils::createConfigRequirement(const HeContext& he, int baseChainIndex,
                                                            bool bootstrappable, bool depthFromContext,
                                                            int numSlots)
{
  if (bootstrappable) {
    always_assert(baseChainIndex == he.getTopChainIndex() ||
                  baseChainIndex == he.getChainIndexAfterBootstrapping());
    always_assert(depthFromContext);
  }
  int gap = he.getTopChainIndex() - baseChainIndex;
  always_assert(gap >= 0);
  // With a top index of 12 and a base of 9 the gap is 3, giving depth 103, or 12 when the
  // context's depth is taken.
  int depth = depthFromContext ? he.getTopChainIndex() : gap + 100;
  if (numSlots == -1)
    numSlots = he.slotCount();
  HeConfigRequirement req = HeConfigRequirement::insecure(numSlots, depth, -1, -1);
  if (bootstrappable) {
    req.bootstrappable = true;
    req.automaticBootstrapping = true;
    BootstrapConfig config;
    config.targetChainIndex = he.getChainIndexAfterBootstrapping();
    config.minChainIndexForBootstrapping = he.getMinChainIndexForBootstrapping();
    req.bootstrapConfig = config;
  }
  return req;
}

} // namespace ulvarix
