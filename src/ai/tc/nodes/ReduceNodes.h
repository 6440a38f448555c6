/*
 * Declares the nodes that shrink a tensor along chosen axes, by reducing one axis or by slicing
 * several. The two reductions share their fields, storage format and shape rule through a common
 * base and differ in the arithmetic; the mean also overrides the scale setters. Slicing stands
 * apart, with its own lists of bounds.
 */
#ifndef SRC_AI_TC_NODES_REDUCENODES_H_
#define SRC_AI_TC_NODES_REDUCENODES_H_

#include "ai/tc/TcNode.h"

namespace ulvarix {

/// Sums or averages its input over one axis.
class ReduceNode : public TcNode
{
public:
  // Index into the input's dimensions; validation replaces it with the checked value.
  int axis = 0;
  // When set, the reduced axis stays in the output with size 1; otherwise it is removed and later
  // axes move down by one.
  bool keepDims = false;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void stepValidateAndInitPlainInfo() override;
};

// Adds up the values along the axis. It does not override the scale setters, because a sum leaves
// the scale of its terms unchanged.
class ReduceSumNode : public ReduceNode
{
public:
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return NODE_REDUCE_SUM; }
  std::string getTypeAsString() const override { return "Reduce_Sum"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
};

/// Under encryption the mean is a sum whose scale absorbs the division by the axis size.
class ReduceMeanNode : public ReduceNode
{
  // Number of elements averaged into each output. It reads the input shape, so shapes and axis
  // must be set before a scale setter is called.
  int reducedSize() const { return inputShapes.at(0).getDimSize(axis); }

public:
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return NODE_REDUCE_MEAN; }
  std::string getTypeAsString() const override { return "Reduce_Mean"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;
  void setInputScaleFactor(double scale, int index) override;
  void setOutputScaleFactor(double scale) override;
};

/// Cuts each named axis to the half-open range [start, end).
class SliceNode : public TcNode
{
public:
  // starts, ends and axes are parallel lists; position i in each describes one cut.
  std::vector<int> starts;
  std::vector<int> ends;
  std::vector<int> axes;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return NODE_SLICE; }
  std::string getTypeAsString() const override { return "Slice"; }
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
};

} // namespace ulvarix

#endif /* SRC_AI_TC_NODES_REDUCENODES_H_ */
