/*
 * Declares a dense layer that takes an interleaved image and weights tiled in the same way. The
 * dims and sizes below are derived once from the input shape and stored with the layer. The dim
 * for the output units and the two permutations are worked out again on each call.
 */
#ifndef SRC_AI_NN_LAYERS_HE_INTERLEAVEDFCLAYER_H_
#define SRC_AI_NN_LAYERS_HE_INTERLEAVEDFCLAYER_H_

#include <optional>

#include "ai/nn/layers/he/HeLayer.h"

namespace ulvarix {

/// A dense layer over an interleaved image left unflattened: the weights are laid out like the image,
/// with the output units along a spare packed dim.
class InterleavedFcLayer : public HeLayer
{
  int32_t inputSize = -1;
  int32_t outputSize = -1;
  // Packed positions of the image axes; -1 until validateInputShapesInInit() maps them.
  int32_t xDim = -1;
  int32_t yDim = -1;
  int32_t cDim = -1;
  int32_t batchDim = -1;
  int32_t xSize = -1;
  int32_t ySize = -1;
  int32_t cSize = -1;

  // Relies on the input layout and shape held by the base class, so both must be set first.
  int resDim() const;
  bool channelsLast() const;
  bool performFlatten() const;
  std::vector<int> weightsPerm() const;
  std::vector<int> biasPerm() const;

public:
  InterleavedFcLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  InterleavedFcLayer(const InterleavedFcLayer& other) = default;

  void save(std::ostream& out) const override;
  void load(std::istream& in) override;
  void loadWeightsFromPlain(const TcNode& node) override;
  void decryptDecode(TcNode& dst) const override;
  void validateInputShapesInInit() override;
  // Accepts each layout at this point; the checks on dim order are made in
  // validateInputShapesInInit().
  void validateInputLayouts(const TcNode&) const override {}
  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  bool canOnlyOutputScaleAffectBootstrapVals() const override { return true; }
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;

  int getDimDuplicated() const;
  std::vector<int> getSummedDims() const;
  bool requiresClear() const;
  bool requiresDuplicate() const;
  std::vector<int> getFlattenedDims() const;
  // Takes non-const references because it replaces the contents in the debug-empty case.
  void initWeights(DoubleTensor& weights, std::optional<DoubleTensor>& bias);
  std::pair<TTShape, TTShape> buildWeightsAndBiasShapes() const;
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_INTERLEAVEDFCLAYER_H_ */
