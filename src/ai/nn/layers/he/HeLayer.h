/*
 * Gives encrypted layers their common state, kept in vectors that run parallel by input or by
 * weight, so that a derived layer supplies only its own setup, computation, output layout and
 * clone. A layer is set up through init, which can call initCommonInfo and then
 * loadWeightsFromPlain; forward is const and works from what that setup left behind. Weights are
 * held through a base pointer, so the same code handles plain and encrypted ones, and a slot may
 * be null when an optional weight is absent. In a lazy mode, weights are woken before use and put
 * back to sleep afterwards.
 */
#ifndef SRC_AI_NN_LAYERS_HE_HELAYER_H_
#define SRC_AI_NN_LAYERS_HE_HELAYER_H_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/TensorDimensionMapping.h"
#include "ai/nn/layers/Layer.h"
#include "ai/tc/NnDataShape.h"
#include "math/DoubleTensor.h"
#include "math/TileTensor.h"
#include "math/TTShape.h"

namespace ulvarix {

class HeContext;
class TileTensor;
class CTileTensor;
class TTEncoder;
class Graph;

/// Base of every encrypted layer: the expected layout and chain index of each input, the weights as
/// tile tensors, the gradients of encrypted training, the output layout, and the run cycle.
class HeLayer : public Layer
{
protected:
  // Held by reference, so the context must outlive the layer and its clones.
  const HeContext& he;
  // Stays -1 until the layer is given a place in the graph; the printing methods use it to name
  // this node and the origin of an input.
  int32_t graphNodeIndex = -1;
  // Empty when the input comes from the network itself, which printInputsInfo reports as "NN
  // Input"; otherwise entry i is the layer that produced input i.
  std::vector<std::shared_ptr<HeLayer>> inputLayers;
  std::vector<TTShape> expectedInputsShapes;
  std::vector<int> expectedInputsChainIndexes;
  // Entry i describes input i. The printing code accepts a shorter list and then shows that input
  // without a mapping.
  std::vector<TensorDimensionMapping> inputLayouts;
  std::vector<NnDataShape> inputShapes;
  // Parallel to weights and weightNames: printing gradient i reads the name and the shape of
  // weight i.
  std::vector<std::shared_ptr<CTileTensor>> gradients;
  // A slot holds a CTileTensor when the node has encrypted parameters and a PTileTensor otherwise.
  // Check for null before use, since an absent bias leaves its slot empty.
  std::vector<std::shared_ptr<TileTensor>> weights;
  std::vector<std::string> weightNames;
  // decryptDecode needs exactly one layout and one scale for each weight left after trailing empty
  // slots are dropped; with fewer or more it throws.
  std::vector<TensorDimensionMapping> weightLayouts;
  std::vector<double> weightScales;
  TensorDimensionMapping outputLayout;

public:
  std::vector<DoubleTensor> expectedWeightsGradients;

  HeLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex,
          const std::vector<std::string>& weightNames);
  HeLayer(const HeLayer& other);
  ~HeLayer() override = default;

  void save(std::ostream& out) const override;
  void load(std::istream& in) override;

  // Kept apart from init so that a layer can replace just the weight step, as the convolution does
  // to rescale its filters before encoding.
  virtual void loadWeightsFromPlain(const TcNode& node);
  virtual void validateInputShapesInInit();
  virtual void validateInputLayouts(const TcNode& node) const;
  virtual std::shared_ptr<HeLayer> shallowClone() const = 0;
  virtual void init(const TcNode& node) = 0;
  virtual bool canOnlyOutputScaleAffectBootstrapVals() const { return false; }
  // Being const, it cannot record anything in the layer's own fields, so choices that depend on
  // setup must be made before the first run.
  virtual void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const = 0;
  virtual void backwardWrapper(const CTileTensor& outputGradient,
                               const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                               std::vector<std::shared_ptr<CTileTensor>>& inputGradients);
  virtual void backward(const CTileTensor& outputGradient, const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                        std::vector<std::shared_ptr<CTileTensor>>& inputGradients);
  virtual void updateWeights(double learningRate);
  // Maps a chain index to the number of tiles at that index, summed over the weights.
  virtual std::map<int, int> getUsedTiles() const;
  // The first number comes from encoded tiles and the second from data that stays in memory.
  // Layers override this because some need their weights together and others one at a time.
  virtual std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytes() const;
  virtual TTShape getInputShapeForEncoding(int index) const;
  virtual TensorDimensionMapping calculateOutputLayout(const TcNode& node) const = 0;
  // The default removes nothing and only checks that the layer is initialised.
  virtual void removeConfidentialInfo() { validateInit(); }

  // Initialisation and checks
  void initCommonInfo(const TcNode& node, bool computeOutputLayout);
  int validateInputChainIndex(int chainIndex) const;
  void validateInputs(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;
  static void validateInputShapeInForward(const TTShape& actual, const TTShape& expected,
                                          bool modelSpecifiedFixedBatchSize);
  static void validateInputShapeInInit(const TensorDimensionMapping& layout, const TTShape& shape,
                                       const NnDataShape& plainShape);
  void handleIncompleteInputShapes();
  int getAdjustedWeightCi(int chainIndex, bool forMultiplication) const;
  void initGraphInfo(int index, const Graph& graph, const std::vector<std::shared_ptr<HeLayer>>& layers);

  // Run cycle
  void forwardWrapper(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const;
  void updateGradient(int index, const CTileTensor& update);
  void resetGradients();

  // Weights
  LazyMode getLazyMode() const;
  std::shared_ptr<TTEncoder> getEncoder() const;
  std::shared_ptr<TileTensor> buildWeight(const TTShape& shape, const DoubleTensor& values, int chainIndex,
                                          int weightIndex) const;
  std::string getWeightLazyLoadFile(int weightIndex) const;
  virtual void decryptDecode(TcNode& dst) const;
  void wakeupWeights(const std::shared_ptr<TileTensor>& weight) const;
  void sleepWeights(const std::shared_ptr<TileTensor>& weight) const;
  void loadWeight(std::shared_ptr<TileTensor>& slot, std::istream& in) const;
  /// A lazy-load file read from saved bytes must lie inside the profile's lazy-load directory.
  void validateLoadedLazyLoadFile(const TileTensor* weight) const;
  void addUsedTilesCount(std::map<int, int>& counts, const std::shared_ptr<const TileTensor>& t) const;
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytesForList(const std::vector<std::shared_ptr<TileTensor>>& tensors,
                                                                  bool sum) const;
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytesAlwaysAwakeLayer() const;

  // Getters
  const HeContext& getHeContext() const { return he; }
  int getGraphNodeIndex() const { return graphNodeIndex; }
  const std::vector<std::shared_ptr<HeLayer>>& getInputLayers() const { return inputLayers; }
  const std::vector<TTShape>& getExpectedInputsShapes() const { return expectedInputsShapes; }
  const std::vector<int>& getExpectedInputsChainIndexes() const { return expectedInputsChainIndexes; }
  const std::vector<NnDataShape>& getInputShapes() const { return inputShapes; }
  const std::vector<std::shared_ptr<TileTensor>>& getWeights() const { return weights; }
  const std::vector<std::string>& getWeightNames() const { return weightNames; }
  const std::vector<TensorDimensionMapping>& getWeightLayouts() const { return weightLayouts; }
  const std::vector<double>& getWeightScales() const { return weightScales; }
  const std::vector<std::shared_ptr<CTileTensor>>& getGradients() const { return gradients; }
  // This getter and getOutputLayout return copies, so changing the result leaves the layer as it
  // was.
  std::vector<TensorDimensionMapping> getInputLayouts() const;
  TensorDimensionMapping getOutputLayout() const;
  const TTShape& getOutputShape() const;
  std::string getMode() const;

  // Diagnostics
  bool isVerbose() const;
  bool isExtraVerbose() const;
  void printNodeInfo(const std::string& title) const;
  void printInputsInfo(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, bool gradients) const;
  void printInputsInfo(const std::vector<std::shared_ptr<CTileTensor>>& inputs, bool gradients) const;
  void printWeightsInfo() const;
  void printOutputInfo(const CTileTensor& output, bool gradient) const;
  void printWeightsGradientsInfo() const;
  void printTensorMetadata(const std::string& title, const TensorDimensionMapping* mapping, const TTShape& shape,
                           double scale) const;
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_HELAYER_H_ */
