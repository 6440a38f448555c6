#ifndef SRC_CIRCUIT_CIRCUIT_H_
#define SRC_CIRCUIT_CIRCUIT_H_

#include <array>
#include <atomic>
#include <complex>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "circuit/Node.h"
#include "circuit/Types.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/Saveable.h"
#include "math/TTShape.h"

namespace ulvarix {

class CTile;
class CTileTensor;
class CircuitCiphertext;
class TensorRepository;

namespace circuit {

class CtxtCache;

/// A named phase of a recording.
class EraInfo : public SaveableBasic
{
public:
  std::string name;
  int32_t value = 0;

  EraInfo() = default;
  explicit EraInfo(const std::string& name, int value = 0) : name(name), value(value) {}
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
};

/// The computation graph: nodes by id, their edges, labels, unlabeled inputs, groups and eras.
/// Nodes recorded before the edges are built go to one of 100 shards, so that recording threads
/// rarely share a lock.
class Circuit : public Saveable
{
public:
  static constexpr int NUM_SHARDS = 100;

  std::atomic<int32_t> nextNodeId{1};

private:
  std::array<std::map<uint64_t, std::shared_ptr<Node>>, NUM_SHARDS> nodeByIdWhenBuilding;
  mutable std::array<std::mutex, NUM_SHARDS> buildingMutexes;
  std::map<uint64_t, std::shared_ptr<Node>> nodeById;
  std::map<uint64_t, LeveledRawValues> unlabeledInputs;
  std::map<std::string, uint64_t> labels;
  std::map<std::string, TTShape> tensorMetadata;
  mutable std::mutex mainMutex;
  mutable std::atomic<bool> edgesBuilt{false};
  // Recording threads read the open groups under a shared lock; starting or ending a group takes it alone.
  mutable std::shared_mutex groupsMutex;
  std::set<std::string> openGroups;
  std::map<std::string, std::set<uint64_t>> nodeIdsByGroup;
  HeConfigRequirement heConfigRequirement;
  std::shared_ptr<TensorRepository> tensorRepository;
  std::vector<std::shared_ptr<EraInfo>> eras;

  static std::atomic<int32_t> groupInstanceCounter;

  void copyNodesFrom(const Circuit& src);
  void takeOver(Circuit&& src);
  void loadContent(std::istream& in);
  std::shared_ptr<Node> nodeOfLabel(const std::string& label) const;

public:
  Circuit();
  Circuit(const Circuit& src);
  Circuit(Circuit&& src) noexcept;
  Circuit& operator=(const Circuit& src);
  Circuit& operator=(Circuit&& src) noexcept;
  ~Circuit() override;

  // Recording and lookup
  std::shared_ptr<Node> addNode(std::shared_ptr<Node> node);
  std::shared_ptr<Node> getNodeById(const unsigned long long& id) const;
  bool hasNodeWithOutputId(const unsigned long long& id) const;
  int getNumNodes() const;
  std::vector<std::shared_ptr<Node>> getNodes() const;
  uint64_t takeNewNodeId() { return static_cast<uint64_t>(nextNodeId.fetch_add(1)); }

  // Finishing
  void uniteNodeMaps();
  void populateNodesToGroups();
  void populateGroupsToNodes();
  void buildEdges() const;
  void clearEdges() const;
  bool areEdgesBuilt() const { return edgesBuilt.load(); }

  // Ordering and editing
  std::vector<std::shared_ptr<Node>> getNodesInTopologicalOrder() const;
  void removeNode(std::shared_ptr<Node> node);
  void deleteUnaryNodeAndReconnectInputToOutputs(std::shared_ptr<Node>& node);
  void deleteBootstrapRealNodeAndReconnectInputsToOutputs(std::shared_ptr<Node>& node);

  // Groups and eras
  void startGroup(const std::string& name, bool unique);
  void endGroup(const std::string& name);
  const std::set<std::string>& getOpenGroups() const { return openGroups; }
  const std::map<std::string, std::set<uint64_t>>& getNodeIdsByGroup() const { return nodeIdsByGroup; }
  const std::vector<std::shared_ptr<EraInfo>>& getEras() const { return eras; }
  void addEra(const EraInfo& era);

  // Labels, unlabeled inputs and run-time values
  std::shared_ptr<Node> addInputNode(const CircuitCiphertext& c);
  void setUnlabeledInput(const unsigned long long& id, const std::vector<std::complex<double>>& values,
                         int32_t chainIndex);
  void unsetUnlabeledInput(const unsigned long long& id);
  bool isUnlabeledParameters(const std::shared_ptr<Node>& node) const;
  const std::map<uint64_t, LeveledRawValues>& getUnlabeledInputs() const { return unlabeledInputs; }
  std::vector<std::complex<double>> getRawValues(const unsigned long long& id) const;
  void setLabelCtxt(const std::string& label, uint64_t id);
  unsigned long long getNodeIdByLabel(const std::string& label) const;
  const std::map<std::string, uint64_t>& getLabels() const { return labels; }
  static std::string getTileTensorTileLabel(const std::string& label, int32_t index);
  void setTensorMetadata(const std::string& label, const TTShape& shape);
  const TTShape& getTensorMetadataShape(const std::string& label) const;
  void setByLabelShare(const std::string& label, std::shared_ptr<CTile> tile);
  void setByLabelCopy(const std::string& label, const CTile& tile);
  /// Sets every tile of a tile tensor recorded under the label, once the tensor was found to be one the
  /// circuit was recorded for (validateTensorShape): a refused tensor sets nothing.
  void setByLabelCopy(const std::string& label, const CTileTensor& tensor, int anySizeDim = -1);
  /// Refuses (std::invalid_argument) a shape the circuit cannot compute on as it computed on the tensor
  /// recorded under the label: another layout, another number of elements along a dim, or unknown unused
  /// slots where the recorded tensor had none. Along anySizeDim (a batch dim; -1 for none) fewer elements than
  /// were recorded fit too, never more: the circuit computed on those it recorded only. A label recorded
  /// without a tensor shape is not checked.
  void validateTensorShape(const std::string& label, const TTShape& shape, int anySizeDim = -1) const;
  std::shared_ptr<CTile> getCTileByLabel(const std::string& label) const;
  void getCTileTensorByLabel(const std::string& label, CTileTensor& out) const;
  void saveUnlabeledInputs(CtxtCache* cache, bool clear);
  void reuseParams(bool reuse);

  const HeConfigRequirement& getHeConfigRequirement() const { return heConfigRequirement; }
  void setHeConfigRequirement(const HeConfigRequirement& req) { heConfigRequirement = req; }
  std::shared_ptr<TensorRepository> getTensorRepository() const { return tensorRepository; }

  // Persistence and listings
  int32_t getContextId() const override { return -1; }
  std::string getClassNameImpl() const override { return "Circuit"; }
  bool allowsStorage() const override { return false; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  void writeGateList(std::ostream& out) const;
  void printStats(std::ostream& out) const;
};

} // namespace circuit
} // namespace ulvarix

#endif /* SRC_CIRCUIT_CIRCUIT_H_ */
