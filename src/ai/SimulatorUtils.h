#ifndef SRC_AI_SIMULATORUTILS_H_
#define SRC_AI_SIMULATORUTILS_H_

#include "hebase/HeConfigRequirement.h"

namespace ulvarix {

class HeContext;

/// Requirements of the data-free contexts that dry runs use.
class SimulatorUtils
{
public:
  /// An insecure requirement imitating `he` from baseChainIndex on. The depth
  /// is the context's top chain index when depthFromContext is set, else the
  /// distance from the top to the base plus 100. numSlots -1 takes the
  /// context's slot count.
  static HeConfigRequirement createConfigRequirement(const HeContext& he, int baseChainIndex, bool bootstrappable,
                                                     bool depthFromContext, int numSlots = -1);
};

} // namespace ulvarix

#endif /* SRC_AI_SIMULATORUTILS_H_ */
