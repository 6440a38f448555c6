#ifndef SRC_CIRCUIT_NODE_H_
#define SRC_CIRCUIT_NODE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hebase/DeviceType.h"
#include "hebase/utils/Saveable.h"

namespace ulvarix {

class Tile;

namespace circuit {

class Runner;

enum NodeKind
{
  KIND_BINARY_CTXT = 1,
  KIND_BINARY_PTXT = 2,
  KIND_UNARY = 3,
  KIND_INPUT = 4,
  KIND_BOOTSTRAP_REAL = 5,
  KIND_BARRIER = 6
};

enum NodeState
{
  NODE_WAITING = 1,
  NODE_RIPENED = 2,
  NODE_READY = 4,
  NODE_RETIRED = 5
};

/// One recorded operation of a circuit. Holds its saved description, the graph edges and the
/// lock-free run state used by the runner's workers.
class Node : public Saveable
{
public:
  struct Timestamps
  {
    static std::chrono::steady_clock::time_point startTime;
    int64_t ripened = 0;
    int64_t finishedFetchingPhase = 0;
    int64_t startedExecuting = 0;
    int64_t finishedExecuting = 0;
    int64_t retired = 0;

    static int64_t now();
  };

protected:
  uint64_t id = 0;
  int32_t executionIndex = 0;
  bool persistentOutput = false;
  int32_t chainIndex = 0;
  DeviceId recordedDevice{DEVICE_CPU, 0};
  std::vector<uint64_t> inputIds;
  std::optional<DeviceId> executionDevice;
  int64_t expectedStart = -1;
  int64_t expectedFinish = -1;
  std::vector<std::shared_ptr<Node>> inputNodes;
  // Back-links: a node keeps its inputs alive, not its consumers, so a graph frees itself when dropped.
  std::vector<std::weak_ptr<Node>> consumers;
  std::vector<std::string> groups;
  int32_t era = 0;
  std::atomic<int32_t> state{NODE_WAITING};

public:
  Timestamps timestamps;

protected:
  std::atomic<int32_t> numPendingInputs{0};
  std::atomic<int32_t> numRemainingConsumers{0};
  std::vector<std::shared_ptr<Tile>> inputs;
  std::vector<std::shared_ptr<Tile>> outputs;

  void moveToExecutionDevice(Tile& tile) const;
  void notifyConsumers() const;
  void markRipened();

public:
  Node() = default;
  explicit Node(uint64_t id);
  Node(const Node& other);
  Node(Node&& other) noexcept;
  Node& operator=(const Node&) = delete;
  ~Node() override;

  // Description
  uint64_t getId() const { return id; }
  void setId(uint64_t newId) { id = newId; }
  int getExecutionIndex() const { return executionIndex; }
  void setExecutionIndex(int i) { executionIndex = i; }
  bool isPersistentOutput() const { return persistentOutput; }
  /// Only an input node may keep its output across runs: a computed node is recomputed by every run, and
  /// a kept output would leave its consumers counting it ready before it is. Throws for a computed node.
  void setPersistentOutput(bool p);
  /// Throws, as setPersistentOutput(true) would, unless this node may keep its output.
  void requireKeepableOutput() const;
  int getChainIndex() const { return chainIndex; }
  void setChainIndex(int ci) { chainIndex = ci; }
  const DeviceId& getRecordedDevice() const { return recordedDevice; }
  void setRecordedDevice(const DeviceId& d) { recordedDevice = d; }
  const std::vector<uint64_t>& getInputIds() const { return inputIds; }
  void setInputId(int pos, uint64_t newId) { inputIds.at(pos) = newId; }
  const std::optional<DeviceId>& getExecutionDevice() const { return executionDevice; }
  void setExecutionDevice(const std::optional<DeviceId>& d) { executionDevice = d; }
  int64_t getExpectedStart() const { return expectedStart; }
  int64_t getExpectedFinish() const { return expectedFinish; }
  void setExpectedWindow(int64_t start, int64_t finish)
  {
    expectedStart = start;
    expectedFinish = finish;
  }
  const std::vector<std::string>& getGroups() const { return groups; }
  void setGroups(const std::vector<std::string>& g) { groups = g; }
  int getEra() const { return era; }
  void setEra(int e) { era = e; }
  int getState() const { return state.load(std::memory_order_acquire); }
  int getNumPendingInputs() const { return numPendingInputs.load(); }
  void setNumPendingInputs(int n) { numPendingInputs.store(n); }
  int getNumRemainingConsumers() const { return numRemainingConsumers.load(); }

  // Edges
  void addInputId(const unsigned long long& inputId);
  void addInputNode(const std::shared_ptr<Node>& node) { inputNodes.push_back(node); }
  void addConsumer(const std::shared_ptr<Node>& consumer);
  void removeConsumer(unsigned long long consumerId);
  static void replaceInputs(std::shared_ptr<Node> consumer, std::shared_ptr<Node> oldInput,
                            std::shared_ptr<Node> newInput);
  void clearEdges();
  const std::vector<std::shared_ptr<Node>>& getInputs() const { return inputNodes; }
  std::vector<std::shared_ptr<Node>> getConsumers() const;
  void validateNoEdgesInformation() const;
  void validateEdgesInformation() const;
  void validateNoRuntimeInformation() const;
  void copyMetadata(const std::shared_ptr<Node>& other);

  // Run protocol
  virtual void prepareForCircuitRun(const Runner& runner);
  /// The base reset of prepareForCircuitRun, which needs nothing from the runner.
  void resetRunState();
  virtual void clearAfterCircuitRun();
  virtual void execute();
  virtual void executeOp() = 0;
  void bringInputs();
  std::shared_ptr<Tile> bringExclusiveInputCopy(int index) const;
  std::shared_ptr<Tile> bringInputShareOrCopy(int index) const;
  std::shared_ptr<Tile> bringInputFromOutputsVector(int index) const;
  std::shared_ptr<Tile> getOutput() const;
  std::vector<std::shared_ptr<Tile>> getOutputs() const;
  void setReady();
  void updateConsumers() const { notifyConsumers(); }
  void reduceConsumer();
  void reduceInputs();

  // Printing and profiling
  virtual const char* getGateListName() const = 0;
  virtual void printGateListParameters(std::ostream& out) const;
  void writeGateListString(std::ostream& out) const;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  static std::string getProfilingCsvHeader();
  std::string getProfilingCsvData() const;

  virtual bool isCommutative() const { return false; }
  virtual NodeKind getNodeKind() const = 0;
  virtual std::shared_ptr<Node> clone() const = 0;

  int32_t getContextId() const override { return -1; }
  bool allowsStorage() const override { return false; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
};

/// Base of the nodes that take inputs and apply an operation to them.
class NonInputNode : public Node
{
public:
  using Node::Node;
};

} // namespace circuit
} // namespace ulvarix

#endif /* SRC_CIRCUIT_NODE_H_ */
