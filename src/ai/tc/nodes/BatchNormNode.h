#ifndef SRC_AI_TC_NODES_BATCHNORMNODE_H_
#define SRC_AI_TC_NODES_BATCHNORMNODE_H_

#include "ai/tc/TcNode.h"

namespace ulvarix {

/// Normalises along one axis: biases[c] + scales[c] * (x - means[c]) / sqrt(vars[c] + epsilon).
class BatchNormNode : public TcNode
{
public:
  int axis = 0;
  double epsilon = 0;

  BatchNormNode() : TcNode({"means", "vars", "scales", "biases"}) {}

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return NODE_BATCH_NORM; }
  std::string getTypeAsString() const override { return "Batch_Norm"; }
  int getNumParameters() const override { return 4 * getNumFeatures(); }
  void stepValidateAndInitPlainInfo() override;
  void stepInitRandomWeights(double min, double max, double sparseRate) override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  void initScaleHandlingMembers() override;
  bool initiatesPerFeatureScales() const override;
  bool isEncryptedParameters() const override;

  int getNumFeatures() const { return inputShapes.at(0).getDimSize(axis); }
  /// Refuses (std::runtime_error naming displayName) plain weights the layer cannot compute with: a non-finite
  /// weight or epsilon, or vars[i] + epsilon not a positive number whose 1 / sqrt is finite. Run on import and
  /// on load; weights not held in the clear are not looked at.
  void validateWeights(const std::string& displayName) const;
  /// scales[i] / sqrt(vars[i] + epsilon) per feature.
  std::vector<double> calcPlainMultFactor() const;
};

} // namespace ulvarix

#endif /* SRC_AI_TC_NODES_BATCHNORMNODE_H_ */
