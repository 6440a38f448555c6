/*
 * Declares two layers that change how a tensor's logical dims are read or how far they extend.
 * Slice keeps no state of its own beyond a pointer to its node, whereas transpose copies its
 * permutation in init and so has to save and load it.
 */
#ifndef SRC_AI_NN_LAYERS_HE_SLICETRANSPOSELAYERS_H_
#define SRC_AI_NN_LAYERS_HE_SLICETRANSPOSELAYERS_H_

#include "ai/nn/layers/he/HeLayer.h"

namespace ulvarix {

class SliceNode;

/// Keeps an index range along some original dims of its input.
class SliceLayer : public HeLayer
{
  // Points at the layer's own graph node and is shared by copies, so the node must outlive them
  // all; forward reads the ranges from it on each call.
  const SliceNode* sliceNode;

public:
  SliceLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  SliceLayer(const SliceLayer& other) = default;

  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;
};

/// Permutes the original dims of its input by its output mapping alone: no data moves.
class TransposeLayer : public HeLayer
{
  // The permutation over packed dims, derived in init from perm and the input layout; empty when
  // that layout is general.
  std::vector<int> packedPerm;
  // The permutation over logical dims: output dim i is input dim perm[i].
  std::vector<int> perm;

public:
  TransposeLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  TransposeLayer(const TransposeLayer& other) = default;

  void save(std::ostream& out) const override;
  void load(std::istream& in) override;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  void backward(const CTileTensor& outputGradient, const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;

  const std::vector<int>& getPackedPerm() const { return packedPerm; }
  const std::vector<int>& getPerm() const { return perm; }
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_SLICETRANSPOSELAYERS_H_ */
