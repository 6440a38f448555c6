/*
 * Declares the input node and the nodes that change only the arrangement of dimensions: flatten,
 * reshape, squeeze, unsqueeze and transpose. The last three differ in what their list of
 * dimensions means but store it alike, so a shared base saves and loads it through a virtual
 * accessor. Each node implements its own validation, which sets the output shape, and its own
 * plain forward pass.
 */
#ifndef SRC_AI_TC_NODES_SHAPENODES_H_
#define SRC_AI_TC_NODES_SHAPENODES_H_

#include "ai/tc/TcNode.h"

namespace ulvarix {

/// The network's input; its single input shape is the network input shape.
class InputNode : public TcNode
{
public:
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return NODE_INPUT; }
  std::string getTypeAsString() const override { return "Input"; }
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  void stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  void initScaleHandlingMembers() override;
  // It starts the circuit, so no other node feeds it.
  int getExpectedNumInputs() const override { return 0; }
  int getMinApplicableTileOrder() const override { return -1; }
};

/// Merges every dimension after the batch into one.
class FlattenNode : public TcNode
{
public:
  /// Whether the encrypted layer merges tile dimensions or passes its input on.
  bool performFlatten = true;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return NODE_FLATTEN; }
  std::string getTypeAsString() const override { return "Flatten"; }
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  void stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
};

// Gives the input a new shape with the same number of elements and the same channel layout.
class ReshapeNode : public TcNode
{
public:
  // The target shape, including its batch and layout flags. It becomes the output shape as it is,
  // and its batch size is filled in from the input at run time when the model leaves it open.
  NnDataShape newShape;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return NODE_RESHAPE; }
  std::string getTypeAsString() const override { return "Reshape"; }
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
};

/// Base of the nodes whose only own field is a list of dimensions.
class DimListNode : public TcNode
{
protected:
  // Returns the derived node's own list by reference. load assigns through it, so an override must
  // return the member itself and not a temporary copy.
  virtual std::vector<int>& dimList() = 0;
  // Lets the const save use the same single override; the result is handed out as const, so
  // nothing is modified through the cast.
  const std::vector<int>& dimList() const { return const_cast<DimListNode*>(this)->dimList(); }

public:
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
};

// Removes the listed dimensions, turning for example {8, 1, 5} with axis 1 into {8, 5}.
class SqueezeNode : public DimListNode
{
public:
  // Replaced during validation by the modified axes, so the values may differ afterwards from
  // those first set.
  std::vector<int> axes;

protected:
  std::vector<int>& dimList() override { return axes; }

public:
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return NODE_SQUEEZE; }
  std::string getTypeAsString() const override { return "Squeeze"; }
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
};

// Inserts dimensions of size 1 at the listed axes, the reverse of squeezing: {8, 5} with axis 1
// becomes {8, 1, 5}.
class UnsqueezeNode : public DimListNode
{
public:
  // Rewritten by validation, and used in that form by the forward pass.
  std::vector<int> axes;

protected:
  std::vector<int>& dimList() override { return axes; }

public:
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return NODE_UNSQUEEZE; }
  std::string getTypeAsString() const override { return "Unsqueeze"; }
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
};

// Reorders dimensions by a full permutation. Its backward pass needs only the permutation and the
// output gradient, not the input's values.
class TransposeNode : public DimListNode
{
public:
  // Entry j names the input dimension that ends up at output position j. It must list each
  // dimension once, and start with 0 when the batch size is open.
  std::vector<int> perm;

protected:
  std::vector<int>& dimList() override { return perm; }

public:
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return NODE_TRANSPOSE; }
  std::string getTypeAsString() const override { return "Transpose"; }
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;
};

} // namespace ulvarix

#endif /* SRC_AI_TC_NODES_SHAPENODES_H_ */
