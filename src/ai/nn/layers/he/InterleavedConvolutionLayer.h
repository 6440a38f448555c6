/*
 * Declares a convolution layer whose image rows and columns are packed in interleaved tiles.
 * init() reads the input layout once and fixes the packed dims, the strides, an optional re-lay of
 * the image and the choice of physical padding, and these results are saved with the layer.
 * Planning helpers that need no layer state are static, so the interleaved mean pooling layer
 * calls several of them too. The non-static ones read members that init() fills in a set order.
 */
#ifndef SRC_AI_NN_LAYERS_HE_INTERLEAVEDCONVOLUTIONLAYER_H_
#define SRC_AI_NN_LAYERS_HE_INTERLEAVEDCONVOLUTIONLAYER_H_

#include <optional>
#include <tuple>

#include "ai/nn/layers/he/ConvInfo.h"
#include "ai/nn/layers/he/HeLayer.h"

namespace ulvarix {

class ConvolutionNode;
class Sliding2DNode;
class TTConvFilters;

/// A convolution over an interleaved image layout: planned once (re-lay, strides, physical padding,
/// output layout), then run by the interleaved tile-tensor convolution.
class InterleavedConvolutionLayer : public HeLayer
{
  std::shared_ptr<TTConvFilters> convFilters;
  // Points at the circuit's node, which this layer doesn't own; copies share the pointer, so the
  // node has to outlive them all.
  const ConvolutionNode* convNode;
  bool lowerInputChainIndex = false;
  // Strides for both axes plus the external sizes the image must be re-laid to; an empty size list
  // means the input keeps its layout.
  ConvInfo convInfo;
  // These are positions in the packed tile tensor, not in the plain image, and stay -1 until
  // init() maps them.
  int32_t rowsDim = -1;
  int32_t colsDim = -1;
  int32_t channelsDim = -1;
  // Stays -1 after init() for a convolution with multiple groups, where no packed dim is set aside
  // for filters.
  int32_t filtersDim = -1;
  bool usePhysicalPadding = false;
  int32_t numFilters = -1;
  int32_t numChannels = -1;
  // Equals filtersDim for an ordinary convolution and channelsDim with multiple groups.
  int32_t outputChannelsDim = -1;

  bool isFlatteningMode() const;
  bool inputNeedsClear() const;

public:
  InterleavedConvolutionLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  InterleavedConvolutionLayer(const InterleavedConvolutionLayer& other);

  void save(std::ostream& out) const override;
  void load(std::istream& in) override;
  void loadWeightsFromPlain(const TcNode& node) override;
  void decryptDecode(TcNode& dst) const override;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  std::map<int, int> getUsedTiles() const override;
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytes() const override;
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;

  // Planning
  static int getRowsDim(const TensorDimensionMapping& mapping, const TcNode& node);
  static int getColsDim(const TensorDimensionMapping& mapping, const TcNode& node);
  static int getChannelsDim(const TensorDimensionMapping& mapping, const TcNode& node);
  int getFiltersDim() const;
  static ConvInfo calculateConvInfo(const std::string& mode, const TTShape& inputShape,
                                    const TensorDimensionMapping& mapping, const Sliding2DNode& node);
  // Returns, in this order, the new external size (-1 to keep the current one), the stride and the
  // internal stride.
  static std::tuple<int, int, int> calculateConvInfoForDim(const std::string& mode, const TTDim& dim, int stride,
                                                           int outputSize);
  // Returns the stride and the internal stride, whose product is the requested stride.
  static std::pair<int, int> calculateStrideInfo(const std::string& mode, const TTDim& dim, int stride,
                                                 int outputSize);
  // Returns -1 when the present external size can stay.
  static int getModifiedInterleavedExternalSize(const std::string& mode, const TTDim& dim, int stride,
                                                int outputSize);
  static bool isCurrExternalSizeOk(const TTDim& dim, int stride, int outputSize);
  static int getRequiredExternalSize(const TTDim& dim, int stride, int outputSize);
  void deduceTTConvolutionPhysicalPadding();
  bool requiresClearIfNoPhysicalPadding() const;
  bool requiresClear() const;
  bool requiresDuplicate() const;
  int getDimDuplicated() const;
  TensorDimensionMapping getLayoutAfterConv() const;
  static TensorDimensionMapping getFlattenedTensorLayout(const TensorDimensionMapping& mapping);
  // The mapping has to describe the tensor as it is before flattening, one entry for each packed
  // dim.
  static void flattenCTileTensor(CTileTensor& tensor, const TensorDimensionMapping& mapping);

  // Filters
  void initFilters(DoubleTensor& filters, std::optional<DoubleTensor>& biases);
  std::pair<int, int> getFiltersAndBiasesChainIndexes();

  const ConvInfo& getConvInfo() const { return convInfo; }
  bool getUsePhysicalPadding() const { return usePhysicalPadding; }
  bool getLowerInputChainIndex() const { return lowerInputChainIndex; }
  int getFiltersDimValue() const { return filtersDim; }
  int getOutputChannelsDim() const { return outputChannelsDim; }
  std::shared_ptr<TTConvFilters> getConvFilters() const { return convFilters; }
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_INTERLEAVEDCONVOLUTIONLAYER_H_ */
