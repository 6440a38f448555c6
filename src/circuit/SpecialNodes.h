#ifndef SRC_CIRCUIT_SPECIALNODES_H_
#define SRC_CIRCUIT_SPECIALNODES_H_

#include <complex>
#include <memory>
#include <vector>

#include "circuit/Node.h"
#include "circuit/Types.h"

namespace ulvarix {

class CTile;
class HeContext;
class TensorRepository;

namespace circuit {

class Circuit;

#define ULVARIX_SPECIAL_NODE_COMMON(Name, Gate, Kind)                                                           \
  std::string getClassNameImpl() const override { return #Name; }                                               \
  const char* getGateListName() const override { return Gate; }                                                 \
  NodeKind getNodeKind() const override { return Kind; }                                                        \
  std::shared_ptr<Node> clone() const override { return std::make_shared<Name>(*this); }

/// Base of nodes without inputs: nothing to bring, ready as soon as the operation ran.
class InputNodeBase : public Node
{
public:
  using Node::Node;
  void execute() override;
};

/// A ciphertext the caller supplies before the run.
class InputCtxtNode : public InputNodeBase
{
public:
  using InputNodeBase::InputNodeBase;
  ULVARIX_SPECIAL_NODE_COMMON(InputCtxtNode, "READ", KIND_INPUT)
  void initOutput(std::shared_ptr<CTile> tile);
  void executeOp() override {}
};

/// Plaintext values recorded with the circuit, encoded anew in every run.
class InputPtxtNode : public InputNodeBase
{
  LeveledRawValues values;
  const HeContext* heContext = nullptr;

public:
  InputPtxtNode() = default;
  InputPtxtNode(const unsigned long long& id, const LeveledRawValues& values);
  ULVARIX_SPECIAL_NODE_COMMON(InputPtxtNode, "SET", KIND_INPUT)
  const LeveledRawValues& getValues() const { return values; }
  void setValuesChainIndex(int chainIndex) { values.setChainIndex(chainIndex); }
  void setHeContext(const HeContext* he) { heContext = he; }
  void prepareForCircuitRun(const Runner& runner) override;
  void executeOp() override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
};

/// The values of one tile of a repository tensor, as a message tile.
class ExtractMTileNode : public InputNodeBase
{
  const HeContext* heContext = nullptr;
  const TensorRepository* tensorRepository = nullptr;
  int32_t tensorId = 0;
  int32_t tileFlatIndex = 0;

public:
  ExtractMTileNode() = default;
  ExtractMTileNode(const unsigned long long& id, int tensorId, int tileFlatIndex);
  ULVARIX_SPECIAL_NODE_COMMON(ExtractMTileNode, "EXTRACT_MTILE", KIND_INPUT)
  int getTensorId() const { return tensorId; }
  int getTileFlatIndex() const { return tileFlatIndex; }
  void setRunContext(const HeContext* he, const TensorRepository* repo)
  {
    heContext = he;
    tensorRepository = repo;
  }
  std::vector<double> getRawValues(Circuit& circuit) const;
  std::vector<std::complex<double>> getRawValuesComplex(Circuit& circuit) const;
  uint64_t getSignature(Circuit& circuit, int chainIndex) const;
  void prepareForCircuitRun(const Runner& runner) override;
  void executeOp() override;
  void printGateListParameters(std::ostream& out) const override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
};

/// Encodes the message tile of its one input into a plaintext.
class EncodeNode : public NonInputNode
{
  const HeContext* heContext = nullptr;
  int32_t encodeChainIndex = 0;

public:
  EncodeNode() = default;
  EncodeNode(const unsigned long long& id, const unsigned long long& inputId, int chainIndex);
  ULVARIX_SPECIAL_NODE_COMMON(EncodeNode, "ENCODE", KIND_UNARY)
  int getEncodeChainIndex() const { return encodeChainIndex; }
  void setEncodeChainIndex(int chainIndex) { encodeChainIndex = chainIndex; }
  void setHeContext(const HeContext* he) { heContext = he; }
  void prepareForCircuitRun(const Runner& runner) override;
  void execute() override;
  void executeOp() override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
};

/// Bootstraps two real-valued ciphertexts together; its two outputs are taken by selectors.
class BootstrapRealNode : public Node
{
  const HeContext* heContext = nullptr;

public:
  using Node::Node;
  ULVARIX_SPECIAL_NODE_COMMON(BootstrapRealNode, "BOOTSTRAPREAL", KIND_BOOTSTRAP_REAL)
  void setHeContext(const HeContext* he) { heContext = he; }
  void prepareForCircuitRun(const Runner& runner) override;
  void execute() override;
  void executeOp() override;
  /// -1: the declared range; else the bound 2^boundBits that the recording caller knew the values to lie in.
  int getBoundBits() const { return boundBits; }

protected:
  int32_t boundBits = -1;
};

/// A real pair whose recording caller knew its values to lie in |x| < 2^boundBits, saved under its own class
/// name as BoundedBootstrapNode is.
class BoundedBootstrapRealNode : public BootstrapRealNode
{
public:
  BoundedBootstrapRealNode() = default;
  BoundedBootstrapRealNode(uint64_t id, int boundBits);
  std::string getClassNameImpl() const override { return "BoundedBootstrapRealNode"; }
  std::shared_ptr<Node> clone() const override { return std::make_shared<BoundedBootstrapRealNode>(*this); }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
};

/// Takes one output of a node with several outputs.
class SelectorNode : public Node
{
  int32_t index = 0;

public:
  SelectorNode() = default;
  SelectorNode(const unsigned long long& id, int index) : Node(id), index(index) {}
  ULVARIX_SPECIAL_NODE_COMMON(SelectorNode, "SELECTOR", KIND_UNARY)
  int getIndex() const { return index; }
  void execute() override;
  void executeOp() override {}
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
};

/// Only orders execution: runs after its inputs and lets them retire.
class BarrierNode : public NonInputNode
{
public:
  using NonInputNode::NonInputNode;
  ULVARIX_SPECIAL_NODE_COMMON(BarrierNode, "BARRIER", KIND_BARRIER)
  void execute() override;
  void executeOp() override {}
};

} // namespace circuit
} // namespace ulvarix

#endif /* SRC_CIRCUIT_SPECIALNODES_H_ */
