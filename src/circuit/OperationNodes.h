#ifndef SRC_CIRCUIT_OPERATIONNODES_H_
#define SRC_CIRCUIT_OPERATIONNODES_H_

#include <complex>
#include <istream>
#include <memory>
#include <utility>

#include "circuit/Node.h"

namespace ulvarix {

class CTile;
class PTile;

namespace circuit {

/// An operation on two ciphertexts, applied in place to the first.
class BinaryCtxtNode : public NonInputNode
{
public:
  using NonInputNode::NonInputNode;
  void executeOp() override;
  virtual void executeBinaryOp(CTile& a, const CTile& b) = 0;
  NodeKind getNodeKind() const override { return KIND_BINARY_CTXT; }
};

class BinaryCommutativeCtxtNode : public BinaryCtxtNode
{
public:
  using BinaryCtxtNode::BinaryCtxtNode;
  bool isCommutative() const override { return true; }
};

/// An operation on a ciphertext and a plaintext, applied in place to the ciphertext.
class BinaryPtxtNode : public NonInputNode
{
public:
  using NonInputNode::NonInputNode;
  void executeOp() override;
  virtual void executeBinaryOp(CTile& a, const PTile& b) = 0;
  NodeKind getNodeKind() const override { return KIND_BINARY_PTXT; }
};

class UnaryNode : public NonInputNode
{
public:
  using NonInputNode::NonInputNode;
  void executeOp() override;
  virtual void executeUnaryOp(CTile& a) = 0;
  NodeKind getNodeKind() const override { return KIND_UNARY; }
};

/// A unary operation with one parameter fixed at recording time.
template <typename T>
class GenericUnaryNode : public UnaryNode
{
protected:
  T parameter{};

public:
  GenericUnaryNode() = default;
  explicit GenericUnaryNode(uint64_t id, const T& p = T()) : UnaryNode(id), parameter(p) {}
  const T& getParameter() const { return parameter; }
  void setParameter(const T& p) { parameter = p; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  void printGateListParameters(std::ostream& out) const override;
};

#define ULVARIX_NODE_CLASS(Name, Base, Gate)                                                                    \
  class Name : public Base                                                                                      \
  {                                                                                                             \
  public:                                                                                                       \
    using Base::Base;                                                                                           \
    std::string getClassNameImpl() const override { return #Name; }                                             \
    const char* getGateListName() const override { return Gate; }                                               \
    std::shared_ptr<Node> clone() const override { return std::make_shared<Name>(*this); }                      \
    ULVARIX_NODE_OP_##Base                                                                                      \
  };

#define ULVARIX_NODE_OP_BinaryCtxtNode void executeBinaryOp(CTile& a, const CTile& b) override;
#define ULVARIX_NODE_OP_BinaryCommutativeCtxtNode ULVARIX_NODE_OP_BinaryCtxtNode
#define ULVARIX_NODE_OP_BinaryPtxtNode void executeBinaryOp(CTile& a, const PTile& b) override;
#define ULVARIX_NODE_OP_UnaryNode void executeUnaryOp(CTile& a) override;
#define ULVARIX_NODE_OP_IntUnaryNode ULVARIX_NODE_OP_UnaryNode
#define ULVARIX_NODE_OP_DoubleUnaryNode ULVARIX_NODE_OP_UnaryNode
#define ULVARIX_NODE_OP_ComplexUnaryNode ULVARIX_NODE_OP_UnaryNode
#define ULVARIX_NODE_OP_DeviceUnaryNode ULVARIX_NODE_OP_UnaryNode

using IntUnaryNode = GenericUnaryNode<int>;
using DoubleUnaryNode = GenericUnaryNode<double>;
using ComplexUnaryNode = GenericUnaryNode<std::complex<double>>;
using DeviceUnaryNode = GenericUnaryNode<std::pair<DeviceType, int>>;

ULVARIX_NODE_CLASS(AddNode, BinaryCommutativeCtxtNode, "ADD")
ULVARIX_NODE_CLASS(AddRawNode, BinaryCommutativeCtxtNode, "ADD_RAW")
ULVARIX_NODE_CLASS(MulNode, BinaryCommutativeCtxtNode, "MUL")
ULVARIX_NODE_CLASS(MulRawNode, BinaryCommutativeCtxtNode, "MUL_RAW")
ULVARIX_NODE_CLASS(SubNode, BinaryCtxtNode, "SUB")
ULVARIX_NODE_CLASS(SubRawNode, BinaryCtxtNode, "SUB_RAW")
ULVARIX_NODE_CLASS(AddPlainNode, BinaryPtxtNode, "PADD")
ULVARIX_NODE_CLASS(AddPlainRawNode, BinaryPtxtNode, "PADD_RAW")
ULVARIX_NODE_CLASS(SubPlainNode, BinaryPtxtNode, "PSUB")
ULVARIX_NODE_CLASS(SubPlainRawNode, BinaryPtxtNode, "PSUB_RAW")
ULVARIX_NODE_CLASS(MulPlainNode, BinaryPtxtNode, "PMUL")
ULVARIX_NODE_CLASS(MulPlainRawNode, BinaryPtxtNode, "PMUL_RAW")
ULVARIX_NODE_CLASS(OutputNode, UnaryNode, "OUTPUT")
ULVARIX_NODE_CLASS(SquareNode, UnaryNode, "SQ")
ULVARIX_NODE_CLASS(SquareRawNode, UnaryNode, "SQ_RAW")
ULVARIX_NODE_CLASS(RelinNode, UnaryNode, "RELIN")
ULVARIX_NODE_CLASS(RescNode, UnaryNode, "RESC")
ULVARIX_NODE_CLASS(RescRawNode, UnaryNode, "RESC_RAW")
ULVARIX_NODE_CLASS(NegNode, UnaryNode, "NEG")
ULVARIX_NODE_CLASS(ConjNode, UnaryNode, "CONJ")
ULVARIX_NODE_CLASS(ConjRawNode, UnaryNode, "CONJ_RAW")
ULVARIX_NODE_CLASS(MultiplyImaginaryUnitNode, UnaryNode, "MUL_IMAGINARY_UNIT")
ULVARIX_NODE_CLASS(NullifyImaginaryPartNode, UnaryNode, "NULLIFY_IMAGINARY_PART")
ULVARIX_NODE_CLASS(RotateNode, IntUnaryNode, "ROTATE")
ULVARIX_NODE_CLASS(SetCINode, IntUnaryNode, "SET_CI")
ULVARIX_NODE_CLASS(AddScalarIntNode, IntUnaryNode, "ADD_SCALAR_INT")
ULVARIX_NODE_CLASS(MultiplyScalarIntNode, IntUnaryNode, "MUL_SCALAR_INT")
ULVARIX_NODE_CLASS(AddScalarDoubleNode, DoubleUnaryNode, "ADD_SCALAR_DOUBLE")
ULVARIX_NODE_CLASS(MultiplyScalarDoubleNode, DoubleUnaryNode, "MUL_SCALAR_DOUBLE")
ULVARIX_NODE_CLASS(AddScalarComplexNode, ComplexUnaryNode, "ADD_SCALAR_COMPLEX")
ULVARIX_NODE_CLASS(MultiplyScalarComplexNode, ComplexUnaryNode, "MUL_SCALAR_COMPLEX")
ULVARIX_NODE_CLASS(ToDeviceNode, DeviceUnaryNode, "TO_DEVICE")

/// Bootstraps its input over the declared range.
class BootstrapNode : public UnaryNode
{
public:
  using UnaryNode::UnaryNode;
  std::string getClassNameImpl() const override { return "BootstrapNode"; }
  const char* getGateListName() const override { return "BOOTSTRAP"; }
  std::shared_ptr<Node> clone() const override { return std::make_shared<BootstrapNode>(*this); }
  void executeUnaryOp(CTile& a) override;
  /// -1: the declared range; else the bound 2^boundBits that the recording caller knew its values to lie in.
  int getBoundBits() const { return boundBits; }

protected:
  int32_t boundBits = -1;
};

/// A bootstrap of values its recording caller knew to lie in |x| < 2^boundBits, replayed as such (in one pass
/// where the real back end holds them in one). Saved under its own class name: a saved BootstrapNode, which
/// carries no bound, keeps its form and stays a bootstrap over the declared range.
class BoundedBootstrapNode : public BootstrapNode
{
public:
  BoundedBootstrapNode() = default;
  BoundedBootstrapNode(uint64_t id, int boundBits);
  std::string getClassNameImpl() const override { return "BoundedBootstrapNode"; }
  std::shared_ptr<Node> clone() const override { return std::make_shared<BoundedBootstrapNode>(*this); }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
};

/// The largest bound a saved bounded bootstrap may carry: wider than any value a chain holds.
constexpr int MAX_BOOTSTRAP_BOUND_BITS = 60;
// A bounded bootstrap's bound bits, checked: as given (std::invalid_argument) or as a saved node holds them
// (std::runtime_error, the file is damaged).
int checkedBootstrapBoundBits(int bits);
int readBootstrapBoundBits(std::istream& in);

} // namespace circuit
} // namespace ulvarix

#endif /* SRC_CIRCUIT_OPERATIONNODES_H_ */
