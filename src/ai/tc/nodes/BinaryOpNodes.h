/*
 * Declares the graph nodes that take two inputs: element-wise add, subtract and multiply, and
 * concatenation. The base fixes the input count at two and carries the ratio between the two input
 * scales. The three element-wise nodes share one shape step and differ in their forward and
 * backward passes, while concatenation extends the base directly because it needs its own axis,
 * shape step and saved form.
 */
#ifndef SRC_AI_TC_NODES_BINARYOPNODES_H_
#define SRC_AI_TC_NODES_BINARYOPNODES_H_

#include "ai/tc/TcNode.h"

namespace ulvarix {

/// Base of the two-input nodes: keeps the scales of both inputs and tells which input the encrypted
/// layer moves into the other's layout.
class BinaryOpNode : public TcNode
{
public:
  /// Scale of the stable input divided by the scale of the other input.
  double otherScaleRatio = 1.0;

  // Save and load form a pair: fields must be read back in the order they were written, and both
  // report an offset that derived nodes can add to.
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void setInputScaleFactor(double scale, int index) override;
  void setOutputScaleFactor(double requiredOutputScaleFactor) override;
  int getExpectedNumInputs() const override { return 2; }

  int getIndexOfOther() const;
  void handleInputScaleFactors();
};

/// Element-wise operation of two inputs with numpy-style broadcasting.
class ElementwiseBroadcastingBinaryNode : public BinaryOpNode
{
public:
  // Add, subtract and multiply inherit this one shape step, so a change here reaches all three.
  // Under numpy's rule, shapes [8, 1, 4] and [3, 1] broadcast to [8, 3, 4].
  void stepValidateAndInitPlainInfo() override;
};

class AddBinaryNode : public ElementwiseBroadcastingBinaryNode
{
public:
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return NODE_ADD_BINARY; }
  std::string getTypeAsString() const override { return "Add_Binary"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& gradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;
};

class SubBinaryNode : public ElementwiseBroadcastingBinaryNode
{
public:
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return NODE_SUB_BINARY; }
  std::string getTypeAsString() const override { return "Sub_Binary"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& gradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;
};

class MulBinaryNode : public ElementwiseBroadcastingBinaryNode
{
public:
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return NODE_MUL_BINARY; }
  std::string getTypeAsString() const override { return "Mul_Binary"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& gradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;
  // In a product the input scales multiply, while in a sum they must agree: 2a times 4b is 8ab,
  // but 2a + 4b is no multiple of a + b.
  bool isMultiplicativeBinaryOp() const override { return true; }
};

/// Joins its two inputs along an axis.
class ConcatNode : public BinaryOpNode
{
public:
  // Joining along axis 1 turns [2, 3] and [2, 5] into [2, 8].
  int axis = 0;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return NODE_CONCAT; }
  std::string getTypeAsString() const override { return "Concat"; }
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& gradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;
};

} // namespace ulvarix

#endif /* SRC_AI_TC_NODES_BINARYOPNODES_H_ */
