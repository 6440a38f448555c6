#ifndef SRC_AI_NN_LAYERS_HE_BATCHNORMLAYER_H_
#define SRC_AI_NN_LAYERS_HE_BATCHNORMLAYER_H_

#include "ai/nn/layers/he/HeLayer.h"

namespace ulvarix {

class BatchNormNode;

/// y = x * valsToMult + valsToAdd per feature; the multiplication is skipped when the per-feature
/// factors travel to a neighbouring layer.
class BatchNormLayer : public HeLayer
{
  const BatchNormNode* node;
  int32_t numFeatures = -1;

public:
  BatchNormLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  BatchNormLayer(const BatchNormLayer& other) = default;

  void save(std::ostream& out) const override;
  void load(std::istream& in) override;
  void loadWeightsFromPlain(const TcNode& node) override;
  void decryptDecode(TcNode& dst) const override;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;

  void initValsToMult(const std::vector<double>& vals);
  void updateValsToAdd(const TcNode& node);
  std::shared_ptr<TileTensor> buildWeightFromVals(const std::vector<double>& vals, int chainIndex,
                                                  int weightIndex) const;
  int getNumFeatures() const { return numFeatures; }
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_BATCHNORMLAYER_H_ */
