#ifndef SRC_CIRCUIT_SCHEDULE_H_
#define SRC_CIRCUIT_SCHEDULE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "circuit/Circuit.h"
#include "hebase/DeviceType.h"
#include "hebase/utils/SaveableBasic.h"

namespace ulvarix {
namespace circuit {

/// One worker of a run: its device and the memory it may use.
class WorkerMetadata : public SaveableBasic
{
public:
  DeviceType deviceType = DEVICE_CPU;
  int32_t deviceId = 0;
  int64_t memorySize = 0;

  WorkerMetadata() = default;
  WorkerMetadata(DeviceType type, int id, int64_t memory) : deviceType(type), deviceId(id), memorySize(memory) {}
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
};

bool operator==(const WorkerMetadata& a, const WorkerMetadata& b);
bool operator!=(const WorkerMetadata& a, const WorkerMetadata& b);

/// Which worker runs which node of a circuit, in which order, over the schedule's own copy of the circuit.
class Schedule : public Saveable
{
public:
  std::vector<WorkerMetadata> workerMetadata;
  std::vector<std::vector<uint64_t>> workerAssignments;
  std::vector<std::vector<uint64_t>> preRunAssignments;
  Circuit circuit;

  Schedule() = default;
  Schedule(const Schedule& other) = default;
  ~Schedule() override = default;

  std::vector<std::vector<std::shared_ptr<Node>>>
  convertAssignmentsToPNode(const std::vector<std::vector<uint64_t>>& assignments) const;
  std::vector<int> getNumberOfAssignedNodes() const;

  int32_t getContextId() const override { return -1; }
  std::string getClassNameImpl() const override { return "Schedule"; }
  bool allowsStorage() const override { return false; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
};

class AbstractScheduler
{
public:
  virtual ~AbstractScheduler() = default;
  void compute(Schedule& schedule, const Circuit& circuit, const std::vector<WorkerMetadata>& workerMetadata);

protected:
  virtual void computeSchedule(Schedule& schedule) = 0;
};

/// Every node on the first worker, in the recorded order.
class SingleThreadRecordedScheduler : public AbstractScheduler
{
protected:
  void computeSchedule(Schedule& schedule) override;
};

/// Every node on the worker of the device it was recorded on, in the recorded order.
class DevicePreservingRecordedScheduler : public AbstractScheduler
{
  bool preRunComplexInputs;

public:
  explicit DevicePreservingRecordedScheduler(bool preRunComplexInputs = false)
      : preRunComplexInputs(preRunComplexInputs)
  {
  }

protected:
  void computeSchedule(Schedule& schedule) override;
};

} // namespace circuit
} // namespace ulvarix

#endif /* SRC_CIRCUIT_SCHEDULE_H_ */
