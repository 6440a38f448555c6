#ifndef SRC_CIRCUIT_HEFTSCHEDULER_H_
#define SRC_CIRCUIT_HEFTSCHEDULER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "circuit/Schedule.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/Printable.h"

namespace ulvarix {

class HeContext;

namespace circuit {

/// Places every node, in topological order, on the worker where it is expected to finish earliest,
/// fitting it into the earliest free interval of that worker's timeline. Durations come from the
/// context's measured operation costs, in microseconds.
class HeftScheduler : public AbstractScheduler
{
public:
  using FreeSlots = std::vector<std::set<std::pair<int64_t, int64_t>>>;

  HeftScheduler(const HeContext& he, Verbosity verbosity);

  void assignNodeToWorker(const std::shared_ptr<Node>& node, Schedule& schedule, FreeSlots& freeSlots,
                          std::map<uint64_t, int>& nodeWorker) const;
  int64_t getEstimatedCommunicationDuration(const std::shared_ptr<Node>& node, const WorkerMetadata& from,
                                            const WorkerMetadata& to) const;
  int64_t getNodeEstimatedDuration(const std::shared_ptr<Node>& node, const WorkerMetadata& worker) const;
  // A bootstrap that the context takes in one pass is priced as one.
  RunStats::OperationType onePassKindIfSo(const std::shared_ptr<Node>& node, RunStats::OperationType op) const;

protected:
  void computeSchedule(Schedule& schedule) override;

private:
  const HeContext& he;
  Verbosity verbosity;
  std::map<std::string, long long> measures;
};

} // namespace circuit
} // namespace ulvarix

#endif /* SRC_CIRCUIT_HEFTSCHEDULER_H_ */
