/*
 * Declares the activation layer, which reads its polynomial from the circuit node and keeps only
 * encrypted coefficients of its own. The choice of normalisation and evaluation type is worked out
 * on each call from the node and the configuration, so nothing is cached.
 */
#ifndef SRC_AI_NN_LAYERS_HE_ACTIVATIONLAYER_H_
#define SRC_AI_NN_LAYERS_HE_ACTIVATIONLAYER_H_

#include "ai/nn/layers/he/HeLayer.h"
#include "hebase/CTile.h"
#include "math/FunctionEvaluator.h"

namespace ulvarix {

class PolyNode;

/// Applies a square or polynomial activation element-wise, with clear coefficients that fold in the
/// scales, or with coefficients encrypted once at initialisation.
class ActivationLayer : public HeLayer
{
  // Not owned: it points into the tensor circuit and is shared by copies of the layer.
  const PolyNode* node;
  // Stays empty when the node's parameters are clear. Otherwise encryptCoeffs or load replaces the
  // whole content, with index 0 holding the first of the node's actualCoeffs.
  std::vector<CTile> encryptedCoeffs;

  bool hasTag(const char* tag) const;

public:
  ActivationLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  ActivationLayer(const ActivationLayer& other);

  void save(std::ostream& out) const override;
  void load(std::istream& in) override;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  void backward(const CTileTensor& outputGradient, const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;
  std::map<int, int> getUsedTiles() const override;
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytes() const override;

  void encryptCoeffs();
  bool isNormalizedPolyMode() const;
  EvalType getPolyEvalType() const;
  bool isNegate() const;
  const std::vector<CTile>& getEncryptedCoeffs() const { return encryptedCoeffs; }
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_ACTIVATIONLAYER_H_ */
