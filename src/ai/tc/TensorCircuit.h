/*
 * Declares a circuit that owns its nodes and keeps them in step with a public graph. Build it with
 * addNode and connectNodes, which update both, or edit the graph directly and then call
 * connectNodesByGraph. Copies duplicate the structure but share the HE context.
 */
#ifndef SRC_AI_TC_TENSORCIRCUIT_H_
#define SRC_AI_TC_TENSORCIRCUIT_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ai/tc/TcNode.h"
#include "ai/tc/TensorCircuitConfig.h"
#include "hebase/utils/Graph.h"

namespace ulvarix {

/// The graph form of a neural network: one node per operation, a graph whose ids are the node
/// positions, a configuration and the flags of the preparation steps that ran.
class TensorCircuit : public SaveableBasic
{
public:
  // Names are stored as plain strings in the flag set and written out by save, so changing one
  // stops circuits saved earlier from matching it.
  static const std::string FLAG_INIT_ARCH;
  static const std::string FLAG_PLAIN_WEIGHTS;
  static const std::string FLAG_CONFIDENTIAL_INFO_CLEARED;

  /// Set by the owning network; never copied nor saved.
  const NeuralNetConfig* neuralNetConfig = nullptr;

private:
  // Not owned, and null until setHeContext is called; getHeContext throws while it is null.
  const HeContext* heContext = nullptr;

public:
  // Code that changes edges here directly must call connectNodesByGraph afterwards, or the nodes
  // keep their former neighbours.
  Graph graph;

private:
  // The position of a node equals its graph id and its index. Nodes refer to each other and to
  // this circuit by raw pointers.
  std::vector<std::shared_ptr<TcNode>> nodes;
  TensorCircuitConfig config;
  std::set<std::string> flags;

  void replaceNodesByClones(const std::vector<std::shared_ptr<TcNode>>& source);

public:
  explicit TensorCircuit(const TensorCircuitConfig& config);
  /// The copy has no plain weights.
  TensorCircuit(const TensorCircuit& other);
  // Declaring the copy operations suppresses the implicit moves, so std::move on a circuit still
  // clones its nodes.
  TensorCircuit& operator=(const TensorCircuit& other);
  ~TensorCircuit() override = default;

  void copyPlainWeights(const TensorCircuit& other);

  int getNumNodes() const { return static_cast<int>(nodes.size()); }
  int getNumNodes(NodeType type) const;
  int getNumNodes(const std::set<NodeType>& types) const;
  TcNode& getNode(int i) { return *nodes.at(i); }
  const TcNode& getNode(int i) const { return *nodes.at(i); }
  // Shares ownership of the node, but its pointer back to the circuit does not keep the circuit
  // alive.
  std::shared_ptr<TcNode> getNodePtr(int i) { return nodes.at(i); }
  std::shared_ptr<const TcNode> getNodePtr(int i) const { return nodes.at(i); }
  int getNumParameters() const;

  std::shared_ptr<TcNode> addNode(NodeType type, const std::vector<std::shared_ptr<const TcNode>>& inputs);
  void connectNodes(int from, int to);
  void connectNodesInternalPointers(int from, int to);
  void connectNodesByGraph();
  void removeNode(int i);

  int getInputNodeIndex() const;
  std::vector<int> getNodesFedByInput() const;
  int getLeadingFirstNodeIndex() const;
  int getLastNodeIndex() const;
  bool getChannelsLast() const;

  void aggregateSliceNodes();
  void alignFlattenNodes(bool towardsConvolution);

  void validateLegalSimpleCircuit() const;

  void setFlags(const std::vector<std::string>& names);
  void clearFlags(const std::vector<std::string>& names);
  bool hasFlags(const std::vector<std::string>& names) const;
  void assertHasFlags(const std::vector<std::string>& names, const std::string& operation) const;
  void assertNoFlags(const std::vector<std::string>& names, const std::string& operation) const;
  std::string getFlagsAsString() const;

  // Only the address is kept, so the context must outlive this circuit and every copy made from
  // it.
  void setHeContext(const HeContext& context) { heContext = &context; }
  const HeContext& getHeContext() const;
  const NeuralNetConfig& getNeuralNetConfig() const;
  const TensorCircuitConfig& getConfig() const { return config; }
  TensorCircuitConfig& getConfig() { return config; }
  bool isVerbose() const { return config.verbosity > 0; }

  /// The encrypted run belongs to the encrypted network.
  void runHe(const std::map<std::string, std::shared_ptr<const CTileTensor>>& inputs) const;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
};

} // namespace ulvarix

#endif /* SRC_AI_TC_TENSORCIRCUIT_H_ */
