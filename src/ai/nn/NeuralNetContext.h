#ifndef SRC_AI_NN_NEURALNETCONTEXT_H_
#define SRC_AI_NN_NEURALNETCONTEXT_H_

#include <optional>

#include "ai/nn/NeuralNetConfig.h"

namespace ulvarix {

class TensorCircuit;
class HeProfile;

/// What the layers of a network share: the network configuration, the network's tensor circuit and
/// the profile of the run. The circuit and the profile are not owned and must outlive the context.
class NeuralNetContext
{
  NeuralNetConfig config;
  TensorCircuit* tensorCircuit = nullptr;
  const HeProfile* profile = nullptr;
  std::optional<int> fixedBatchSize;

public:
  NeuralNetContext() = default;
  explicit NeuralNetContext(const NeuralNetConfig& config) : config(config) {}

  NeuralNetConfig& getConfig() { return config; }
  const NeuralNetConfig& getConfig() const { return config; }

  void setTensorCircuit(TensorCircuit& tc) { tensorCircuit = &tc; }
  TensorCircuit& getTensorCircuit() const;

  /// The profile of the owning network's run; the layers read its lazy mode and lazy-load directory.
  void setProfile(const HeProfile& p) { profile = &p; }
  bool hasProfile() const { return profile != nullptr; }
  const HeProfile& getProfile() const;

  void setFixedBatchSizeRequirement(std::optional<int> size) { fixedBatchSize = size; }
  std::optional<int> getFixedBatchSizeRequirement() const { return fixedBatchSize; }
};

} // namespace ulvarix

#endif /* SRC_AI_NN_NEURALNETCONTEXT_H_ */
