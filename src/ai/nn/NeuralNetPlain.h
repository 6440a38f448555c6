/*
 * Keeps the configuration and the circuit that loading, prediction and training share. An init
 * path fills the circuit, prediction runs it, and training runs it and then updates the weights
 * inside it. When saving is switched on, outputs and gradients are also kept in mutable members,
 * so even a const prediction can record them. The getters return references, so a later pass
 * changes what a caller sees through them.
 */
#ifndef SRC_AI_NN_NEURALNETPLAIN_H_
#define SRC_AI_NN_NEURALNETPLAIN_H_

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "ai/PlainModel.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"

namespace ulvarix {

// A forward declaration is enough, since the class is used here just by reference.
class H5Parser;

/// A neural network in the clear: a tensor circuit with plain weights, created from an ONNX model, a Keras
/// JSON architecture with HDF5 weights, or a JSON architecture with random weights; predicts and trains.
class NeuralNetPlain : public PlainModel
{
  // Declared before circuit and therefore destroyed after it, which matters because circuit holds
  // a pointer to it once initialization is complete.
  NeuralNetConfig config;
  TensorCircuit circuit{TensorCircuitConfig()};
  mutable bool saveLayersOutputs = false;
  // Indexed by node index. Holds the latest recorded pass, so during training each batch replaces
  // the one before.
  mutable std::vector<DoubleTensor> forwardLayersOutputs;
  // Indexed by node, then by inbound edge in graph order. The input node's entry stays empty, as
  // backpropagation skips it.
  mutable std::vector<std::vector<DoubleTensor>> backwardLayersInGradients;
  // Indexed by node like the member above, and recorded before the weights are updated.
  mutable std::vector<std::vector<DoubleTensor>> backwardLayersWeightsGradients;

  void validateInitParams(const PlainModelHyperParams& hyperParams, const std::vector<std::string>& names) const;
  void initHelper(const PlainModelHyperParams& hyperParams, const std::vector<std::shared_ptr<std::istream>>& streams,
                  const std::vector<std::string>& names);
  void applyPlainInEncryptedFlags(const PlainModelHyperParams& hyperParams);

  // The four fit steps run in this order for one batch. outputs must already have one slot per
  // node, and the update relies on gradients that the backward pass leaves in the nodes.
  void fitForwardPass(std::vector<DoubleTensor>& outputs, const DoubleTensor& samples);
  void fitComputeLossGradient(DoubleTensor& gradient, const std::vector<DoubleTensor>& outputs,
                              const DoubleTensor& labels);
  void fitBackwardPass(const std::vector<DoubleTensor>& outputs, const DoubleTensor& lossGradient);
  void fitUpdateWeights();
  void printBanner(const std::string& title) const;

public:
  NeuralNetPlain() = default;
  ~NeuralNetPlain() override = default;
  // A copied circuit would still point to the config of the source object.
  NeuralNetPlain(const NeuralNetPlain&) = delete;
  NeuralNetPlain& operator=(const NeuralNetPlain&) = delete;

  void doInit(const PlainModelHyperParams& hyperParams, const std::vector<std::shared_ptr<std::istream>>& streams,
              const std::vector<std::string>& names) override;
  void doInitFromFiles(const PlainModelHyperParams& hyperParams, const std::vector<std::string>& names) override;
  void clearPartialInit() override;
  std::vector<std::shared_ptr<DoubleTensor>>
  predictImpl(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) const override;
  void fitImpl(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) override;
  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const override;
  std::optional<int> getInputsBatchDim() const override;
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassNameImpl() const override { return "NeuralNetPlain"; }
  void compareWeights(const PlainModel& other, bool verbose, double epsilon) const override;

  // Building blocks for callers that assemble a network by hand. The architecture comes before
  // HDF5 weights, and completeArchInit follows; random weights are drawn after completeArchInit.
  // These calls skip the name and flag checks of validateInitParams.
  void initArchFromOnnxFile(const std::string& path);
  void initArchFromOnnxStream(std::istream& in);
  void initArchFromJsonFile(const std::string& path);
  void initArchFromJsonStream(std::istream& in);
  void initWeightsFromHdf5File(const std::string& path);
  void initWeightsFromHdf5Stream(std::istream& in);
  void initWeightsFromHdf5(const H5Parser& parser);
  void initRandomWeights(const PlainModelHyperParams& hyperParams);
  void completeArchInit();
  void initFromArch(const PlainModelHyperParams& hyperParams, const TensorCircuit& arch);
  /// Completes a network whose circuit and weights were written by decrypting an encrypted network.
  void initFromDecrypted(const PlainModelHyperParams& hyperParams);

  int getNumTransformerAttentionHeads() const;

  TensorCircuit& getTensorCircuit() { return circuit; }
  const TensorCircuit& getTensorCircuit() const { return circuit; }
  NeuralNetConfig& getNeuralNetConfig() { return config; }
  const NeuralNetConfig& getNeuralNetConfig() const { return config; }

  // Can be const because the flag is mutable. Switching it off stops recording but keeps what was
  // stored earlier.
  void setSaveLayersOutputs(bool save) const { saveLayersOutputs = save; }
  const std::vector<DoubleTensor>& getForwardLayersOutputs() const { return forwardLayersOutputs; }
  const std::vector<std::vector<DoubleTensor>>& getBackwardLayersInGradients() const
  {
    return backwardLayersInGradients;
  }
  const std::vector<std::vector<DoubleTensor>>& getBackwardLayersWeightsGradients() const
  {
    return backwardLayersWeightsGradients;
  }
};

} // namespace ulvarix

#endif /* SRC_AI_NN_NEURALNETPLAIN_H_ */
