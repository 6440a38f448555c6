#ifndef SRC_CIRCUIT_SCHEDULERHINTS_H_
#define SRC_CIRCUIT_SCHEDULERHINTS_H_

#include <string>

namespace ulvarix {

class HeContext;

namespace circuit {

class EraInfo;

/// Marks stretches of recorded work for the schedulers; does nothing unless the context records a circuit.
class SchedulerHints
{
public:
  static const std::string EMBARRASSINGLY_PARALLEL;

  static void startBlock(const HeContext& he, const std::string& name, bool unique);
  static void endBlock(const HeContext& he, const std::string& name);
  static bool isBlock(const std::string& groupName, const std::string& blockName);
  static void startEra(const HeContext& he, const EraInfo& era);
};

} // namespace circuit
} // namespace ulvarix

#endif /* SRC_CIRCUIT_SCHEDULERHINTS_H_ */
