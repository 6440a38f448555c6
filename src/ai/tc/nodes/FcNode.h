/*
 * Declares the dense layer node, whose settings (unit count, bias, flattening, interleaving) are
 * plain public fields written and read by save and load. They must be set before initialisation,
 * which turns units and hasBias into weight and output shapes used by the later steps.
 */
#ifndef SRC_AI_TC_NODES_FCNODE_H_
#define SRC_AI_TC_NODES_FCNODE_H_

#include "ai/tc/TcNode.h"

namespace ulvarix {

/// Dense layer Y = X W + b over a 2-D input [batch, inputSize].
class FcNode : public TcNode
{
public:
  // Holds -1 until set; initialisation uses it as the weight's second dimension and the output
  // height.
  int units = -1;
  bool hasBias = true;
  bool performFlatten = false;
  bool interleaved = false;

  // The order of the names matters: index 0 is the weight matrix and index 1 the bias throughout
  // the node.
  FcNode() : TcNode({"weights", "bias"}) {}

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return FULLY_CONNECTED_NODE; }
  std::string getTypeAsString() const override { return "Fully_Connected"; }
  int getNumParameters() const override;
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;
  void stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  bool isOutputScaleIndependentOfInputScale() const override { return true; }
  void updatePerFeatureScaleFactors(const std::vector<double>& scales, bool isInput) override;
  bool absorbsPerFeatureScales() const override { return interleaved; }
  int getMinApplicableTileOrder() const override;

  int getInputSize() const;
};

} // namespace ulvarix

#endif /* SRC_AI_TC_NODES_FCNODE_H_ */
