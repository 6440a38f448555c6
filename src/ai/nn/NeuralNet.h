#ifndef SRC_AI_NN_NEURALNET_H_
#define SRC_AI_NN_NEURALNET_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/HeModel.h"
#include "ai/nn/NeuralNetContext.h"
#include "ai/TensorDimensionMapping.h"
#include "ai/tc/NnDataShape.h"
#include "ai/tc/TensorCircuit.h"
#include "math/DoubleTensor.h"

namespace ulvarix {

class HeLayer;
class NeuralNetPlain;
class TcNode;

/// The encrypted neural network: a copy of a plain network's tensor circuit with one encrypted layer
/// per node. Its context refers to its own circuit and to itself, so it is shared and never copied.
class NeuralNet : public HeModel
{
  NeuralNetContext neuralNetContext;
  TensorCircuit tensorCircuit{TensorCircuitConfig()};
  std::vector<std::shared_ptr<HeLayer>> layers;
  int32_t inputLayerIndex = -1;
  int32_t leadingFirstLayerIndex = -1;
  int32_t lastLayerIndex = -1;
  double inputScale = -1.0;
  double outputScale = -1.0;
  double compareTolerance = 0.1;
  mutable std::shared_ptr<NeuralNetPlain> plainModelForDebug;
  mutable std::vector<DoubleTensor> expectedForwardLayersOutputs;
  mutable std::vector<std::vector<DoubleTensor>> expectedBackwardLayersInGradients;

  void validateLoadedLayerIndexes() const;

  /// Releases the outputs of the inputs of `node` whose last consumer it was.
  void initHeTensorMetadataPhase1();
  void initHeTensorMetadataPhase2();
  void clearRedundantCache(std::vector<std::shared_ptr<CTileTensor>>& outputs, std::vector<int>& numConsumers,
                           int node) const;

  void discardModelState() noexcept override;

public:
  /// Bound to no context until compiled or loaded.
  NeuralNet();
  explicit NeuralNet(const HeContext& he);
  NeuralNet(const NeuralNet&) = delete;
  NeuralNet& operator=(const NeuralNet&) = delete;
  ~NeuralNet() override;

  std::string getClassNameImpl() const override { return "NeuralNet"; }
  bool allowsStorage() const override { return false; }

  static std::vector<std::shared_ptr<HeLayer>> constructLayers(const HeContext& he, const NeuralNetContext& nnContext,
                                                               const TensorCircuit& tc);
  static std::shared_ptr<HeLayer> constructLayer(const HeContext& he, const NeuralNetContext& nnContext,
                                                 const TcNode& node, int index);

  void init(const PlainModel& plain, const HeProfile& profile,
            const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  static ModelMode buildMode(int tileOrder, const std::string& name, const TensorDimensionMapping& inputMapping);
  static int getMinApplicableTileOrder(const TensorCircuit& tc, const std::string& modeName);
  /// The input mapping of this network's own mode.
  TensorDimensionMapping getInputLayout() const;
  /// The fewest tile dimensions the regular layout needs for an input of this shape.
  static int getRegularLayoutMinOrder(const NnDataShape& shape);
  static TensorDimensionMapping getRegularLayout(int tileOrder, const NnDataShape& shape, bool unused = false);
  static TensorDimensionMapping getConvInternalStrideFlatteningLayout(int tileOrder, const NnDataShape& shape);
  static TensorDimensionMapping getTransformerMapping(bool fitMode = false);
  int64_t getEstimatedModelMemoryUsageBytes() const override;
  std::map<int, int> getUsedTiles() const override;
  std::vector<std::shared_ptr<const CTileTensor>>
  predictImpl(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  void fitImpl(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) override;
  void fitBatchEnd() override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;
  std::shared_ptr<PlainModel> decryptDecode() const override;

  void removeConfidentialInfo();

  /// The plain output of node `node` of the plain twin, computed on the decrypted inputs.
  DoubleTensor forwardWithPlainLayer(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                                     const std::vector<int>& inputNodeIndices, int node) const;
  bool isNeuralNetVerbose() const;
  void startOperationCountTrack() const;
  /// Prints and returns the estimated milliseconds of the counted operations: (without bootstrapping,
  /// bootstrapping).
  std::pair<long long, long long> stopOperationCountTrack(const std::map<std::string, long long>& measures) const;
  void printTimeEstimationPerLayerType(const std::map<NodeType, long long>& times, long long bootstrapMs) const;
  void internalPrintScales() const;

  // One training step: forward pass keeping every output, squared-error loss gradient, backward pass.
  void fitForwardPass(std::vector<std::shared_ptr<CTileTensor>>& outputs, const CTileTensor& samples);
  std::shared_ptr<CTileTensor> fitComputeLossGradient(const std::vector<std::shared_ptr<CTileTensor>>& outputs,
                                                      const CTileTensor& labels);
  void fitBackwardPass(std::shared_ptr<CTileTensor> gradient, const std::vector<std::shared_ptr<CTileTensor>>& outputs);
  void fitUpdateWeights();
  void fitPrintTitle(const std::string& title) const;

  // Debug aids, accepted only in debug mode (the backward ones in fit mode too).
  void setExpectedBackwardLayersInGradients(const std::vector<std::vector<DoubleTensor>>& expected) const;
  void setExpectedBackwardLayersWeightsGradients(const std::vector<std::vector<DoubleTensor>>& expected) const;
  void setExpectedForwardLayersOutputs(const std::vector<DoubleTensor>& expected) const;
  void setPlainModelForDebug(std::shared_ptr<NeuralNetPlain> plain);
  void setCompareTolerance(double tolerance) { compareTolerance = tolerance; }

  const NeuralNetContext& getNeuralNetContext() const { return neuralNetContext; }
  NeuralNetContext& getNeuralNetContext() { return neuralNetContext; }
  const TensorCircuit& getTensorCircuit() const { return tensorCircuit; }
  const std::vector<std::shared_ptr<HeLayer>>& getLayers() const { return layers; }
  int getInputLayerIndex() const { return inputLayerIndex; }
  int getLeadingFirstLayerIndex() const { return leadingFirstLayerIndex; }
  int getLastLayerIndex() const { return lastLayerIndex; }
  double getInputScale() const { return inputScale; }
  double getOutputScale() const { return outputScale; }

  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
};

} // namespace ulvarix

#endif /* SRC_AI_NN_NEURALNET_H_ */
