/*
 * Declares circuit nodes that add, subtract or multiply an input by a constant weight. The base
 * class owns what does not depend on the operation: the single weight slot, serialization, the
 * parameter count and the shape check. Each derived class adds its type, its cloning and its plain
 * forward computation, and addition and multiplication also override the backward one.
 */
#ifndef SRC_AI_TC_NODES_UNARYOPNODES_H_
#define SRC_AI_TC_NODES_UNARYOPNODES_H_

#include "ai/tc/TcNode.h"

namespace ulvarix {

/// Combines its input with a constant weight element by element, with numpy-style broadcasting.
class ElementwiseBroadcastingUnaryNode : public TcNode
{
protected:
  // Registers one weight, which the methods reach at index 0 of the shapes, values and gradients.
  ElementwiseBroadcastingUnaryNode() : TcNode(std::vector<std::string>{"weights"}) {}

  void printGradientUpdate(const DoubleTensor& gradient) const;

public:
  /// Whether the weight is the left operand (read by subtraction only).
  bool weightFirst = true;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  int getNumParameters() const override;
  // Sets outputShape from the input and weight shapes, and throws if the weight would alter an
  // open batch dimension.
  void stepValidateAndInitPlainInfo() override;
};

class AddUnaryNode : public ElementwiseBroadcastingUnaryNode
{
public:
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return NODE_ADD_UNARY; }
  std::string getTypeAsString() const override { return "Add_Unary"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;
};

class SubUnaryNode : public ElementwiseBroadcastingUnaryNode
{
public:
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return NODE_SUB_UNARY; }
  std::string getTypeAsString() const override { return "Sub_Unary"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
};

class MulUnaryNode : public ElementwiseBroadcastingUnaryNode
{
public:
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return NODE_MUL_UNARY; }
  std::string getTypeAsString() const override { return "Mul_Unary"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;
  // A factor on the input can be cancelled in the weight, as (2x) * (w / 2) = x * w, so the output
  // scale need not follow the input's. A sum has no such freedom.
  bool isOutputScaleIndependentOfInputScale() const override { return true; }
};

} // namespace ulvarix

#endif /* SRC_AI_TC_NODES_UNARYOPNODES_H_ */
