#ifndef SRC_AI_NN_NEURALNETCONTEXT_H_
#define SRC_AI_NN_NEURALNETCONTEXT_H_

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "ai/nn/NeuralNetConfig.h"

namespace ulvarix {

class TensorCircuit;
class HeProfile;
class NeuralNet;

/// What the layers of a network share: the network configuration, the network's tensor circuit, the
/// owning network and the profile of the run. The references are not owned and must outlive the context;
/// only the configuration is saved.
class NeuralNetContext
{
  NeuralNetConfig config;
  TensorCircuit* tensorCircuit = nullptr;
  const NeuralNet* neuralNet = nullptr;
  const HeProfile* profile = nullptr;
  std::optional<int> fixedBatchSize;
  std::string weightsLazyLoadDir;

public:
  NeuralNetContext() = default;
  explicit NeuralNetContext(const NeuralNetConfig& config) : config(config) {}

  NeuralNetConfig& getConfig() { return config; }
  const NeuralNetConfig& getConfig() const { return config; }

  void setTensorCircuit(TensorCircuit& tc) { tensorCircuit = &tc; }
  TensorCircuit& getTensorCircuit() const;
  bool hasTensorCircuit() const { return tensorCircuit != nullptr; }

  void setNeuralNet(const NeuralNet& net) { neuralNet = &net; }
  const NeuralNet& getNeuralNet() const;
  bool hasNeuralNet() const { return neuralNet != nullptr; }

  /// The configuration only; both return the number of bytes written or read.
  int64_t save(std::ostream& out) const { return config.save(out); }
  int64_t load(std::istream& in) { return config.load(in); }

  /// The profile of the owning network's run; the layers read its lazy mode and lazy-load directory.
  void setProfile(const HeProfile& p) { profile = &p; }
  bool hasProfile() const { return profile != nullptr; }
  const HeProfile& getProfile() const;

  /// This network's own directory of lazy-load weight files, unique inside the profile's lazy-load
  /// directory so that networks sharing that directory never share files; empty until the network
  /// is initialised, and then the layers use the profile's directory itself.
  void setWeightsLazyLoadDir(const std::string& dir) { weightsLazyLoadDir = dir; }
  const std::string& getWeightsLazyLoadDir() const { return weightsLazyLoadDir; }

  void setFixedBatchSizeRequirement(std::optional<int> size) { fixedBatchSize = size; }
  std::optional<int> getFixedBatchSizeRequirement() const { return fixedBatchSize; }
};

} // namespace ulvarix

#endif /* SRC_AI_NN_NEURALNETCONTEXT_H_ */
