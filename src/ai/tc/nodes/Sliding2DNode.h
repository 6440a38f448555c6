#ifndef SRC_AI_TC_NODES_SLIDING2DNODE_H_
#define SRC_AI_TC_NODES_SLIDING2DNODE_H_

#include "ai/tc/TcNode.h"
#include "math/Padding2d.h"

namespace ulvarix {

enum PaddingMode : int32_t
{
  PADDING_VALID = 0,
  PADDING_SAME = 1,
  PADDING_EXPLICIT = 2,
};

/// A 2-D window sliding over image data: kernel, strides and padding.
class Sliding2DNode : public TcNode
{
protected:
  using TcNode::TcNode;

  /// The first input reordered to [rows, cols, channels, batch], and the order that undoes it.
  DoubleTensor toImageLayout(const DoubleTensor& input, std::vector<int>& inverse) const;

public:
  int kernelRows = 0;
  int kernelCols = 0;
  int strideRows = 0;
  int strideCols = 0;
  Padding2d padding;
  int paddingMode = PADDING_EXPLICIT;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void stepValidateAndInitPlainInfo() override;
};

class ConvolutionNode : public Sliding2DNode
{
public:
  int numFilters = -1;
  int numGroups = 1;
  bool hasBias = true;
  bool interleaved = false;

  ConvolutionNode() : Sliding2DNode(std::vector<std::string>{"filters", "bias"}) {}

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return CONV_2D_NODE; }
  std::string getTypeAsString() const override { return "Convolution"; }
  int getNumParameters() const override;
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  void stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  bool isOutputScaleIndependentOfInputScale() const override { return true; }
  void updatePerFeatureScaleFactors(const std::vector<double>& factors, bool isInput) override;
  bool absorbsPerFeatureScales() const override { return true; }
  int getMinApplicableTileOrder() const override;

  int getNumChannelsPerFilter() const;
  bool hasMultiGroups() const { return numGroups > 1; }
  /// What each filter weight is replaced by in computeWithMappedFilters.
  enum class WeightMap
  {
    MAGNITUDES, // |w|: on a non-negative input, a bound on how much each output moves by input changes that size
    SQUARES,    // w^2: the same for independent changes of those variances
    SUPPORT,    // 1 for each non-zero weight: each output's sum of its terms' inputs
  };
  /// The forward pass with the filters mapped as above and no bias.
  DoubleTensor computeWithMappedFilters(const DoubleTensor& input, WeightMap map) const;
  /// A weight as the map replaces it.
  static double mapWeight(double w, WeightMap map);
};

/// The window sum under encryption; the window area carried by the scale makes it the average.
class AveragePoolingNode : public Sliding2DNode
{
public:
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return NODE_AVERAGE_POOLING; }
  std::string getTypeAsString() const override { return "Average_Pooling"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  void stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  void updatePerFeatureScaleFactors(const std::vector<double>& factors, bool isInput) override;
  void setInputScaleFactor(double scale, int index) override;
  void setOutputScaleFactor(double scale) override;
  bool propagatesPerFeatureScales() const override { return true; }
  int getMinApplicableTileOrder() const override;
};

} // namespace ulvarix

#endif /* SRC_AI_TC_NODES_SLIDING2DNODE_H_ */
