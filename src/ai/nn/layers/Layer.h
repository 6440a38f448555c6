/*
 * Declares the state shared by network layers and the checks that guard it. Derived layers extend
 * save and load, calling the root version first as ActivationLayer does through HeLayer, and set
 * the type in their constructor because it is not saved.
 */
#ifndef SRC_AI_NN_LAYERS_LAYER_H_
#define SRC_AI_NN_LAYERS_LAYER_H_

#include <iosfwd>
#include <string>

#include "ai/tc/TcNode.h"

namespace ulvarix {

class NeuralNetContext;

/// Root of the network layers: identity, state flags and the saved root fields.
class Layer
{
  // Held by reference and not owned, so the context must outlive the layer and its copies.
  const NeuralNetContext& neuralNetContext;

protected:
  std::string name;
  bool reservedFlag = false;
  bool initialized = false;
  bool weightsInitialized = false;
  // The value -1 means that no circuit node is attached, and getTcNode asserts against it.
  int32_t layerIndex = -1;
  NodeType type = NODE_UNSUPPORTED;

public:
  Layer(const NeuralNetContext& nnContext, int layerIndex);
  Layer(const Layer& other) = default;
  Layer& operator=(const Layer&) = delete;
  virtual ~Layer() = default;

  virtual void save(std::ostream& out) const;
  virtual void load(std::istream& in);

  const NeuralNetContext& getNeuralNetContext() const { return neuralNetContext; }
  const std::string& getName() const { return name; }
  int getLayerIndex() const { return layerIndex; }
  NodeType getType() const { return type; }
  bool isInitialized() const { return initialized; }
  bool isWeightsInitialized() const { return weightsInitialized; }

  void markInit() { initialized = true; }
  void markInitWeights();
  void validateInit() const;
  void validateInitWeights() const;
  void validateNumInputs(int given, int expected) const;

  std::string getTypeAsString() const;
  std::string getTypeAndNameAsString() const;

  TcNode& getTcNode();
  const TcNode& getTcNode() const;
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_LAYER_H_ */
