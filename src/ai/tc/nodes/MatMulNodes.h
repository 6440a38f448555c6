/*
 * Declares two matrix-product nodes that differ in where the second factor comes from. The binary
 * node takes both factors from the graph and holds no weights of its own, so its backward pass
 * returns a gradient for each input. The unary node keeps one factor as a weight, saves the side
 * it stands on, and splits its backward pass between that weight's gradient and the input's.
 */
#ifndef SRC_AI_TC_NODES_MATMULNODES_H_
#define SRC_AI_TC_NODES_MATMULNODES_H_

#include "ai/tc/nodes/BinaryOpNodes.h"

namespace ulvarix {

/// Batched product of the last two dimensions of its two inputs; leading dimensions broadcast.
class MatMulBinaryNode : public BinaryOpNode
{
public:
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return NODE_MATMUL_BINARY; }
  std::string getTypeAsString() const override { return "Matrix_Multiplication_Binary"; }
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;
  // Like element-wise multiplication, the output scale is the product of both input scales: 2A
  // times 4B is 8AB.
  bool isMultiplicativeBinaryOp() const override { return true; }
  int getExpectedNumInputs() const override { return 2; }
  int getMinApplicableTileOrder() const override;
};

/// Batched product of its input with a constant matrix, on the left (weightFirst) or the right.
class MatMulUnaryNode : public TcNode
{
public:
  // The side matters because matrix products do not commute; shape checks, forward and backward
  // passes all branch on this flag.
  bool weightFirst = true;

  // The sole weight sits at index 0, which the shape step and both passes read.
  MatMulUnaryNode() : TcNode(std::vector<std::string>{"weights"}) {}

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return NODE_MATMUL_UNARY; }
  std::string getTypeAsString() const override { return "Matrix_Multiplication_Unary"; }
  int getNumParameters() const override;
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;
  bool isOutputScaleIndependentOfInputScale() const override { return true; }
  int getMinApplicableTileOrder() const override;
};

} // namespace ulvarix

#endif /* SRC_AI_TC_NODES_MATMULNODES_H_ */
