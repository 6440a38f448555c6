/*
 * Keeps a layer's two-stage readiness state, saves and restores its root fields, and looks up the
 * circuit node it stands for. The layer must be marked initialised before its weights can be, and
 * saving demands both. The node is found through layerIndex in the context's tensor circuit at
 * each call.
 */
#include "ai/nn/layers/Layer.h"

#include <stdexcept>

#include "ai/nn/NeuralNetContext.h"
#include "ai/tc/TensorCircuit.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"

namespace ulvarix {

Layer::Layer(const NeuralNetContext& nnContext, int layerIndex) : neuralNetContext(nnContext), layerIndex(layerIndex)
{}

// Only a layer with initialised weights can be saved. The fields carry no labels in the stream, so
// load must read them in exactly this order.
void Layer::save(std::ostream& out) const
{
  validateInitWeights();
  BinIoUtils::writeBool(out, reservedFlag);
  BinIoUtils::writeBool(out, initialized);
  BinIoUtils::writeBool(out, weightsInitialized);
  BinIoUtils::writeString(out, name);
  BinIoUtils::writeInt32(out, layerIndex);
}

void Layer::load(std::istream& in)
{
  reservedFlag = BinIoUtils::readBool(in);
  initialized = BinIoUtils::readBool(in);
  weightsInitialized = BinIoUtils::readBool(in);
  name = BinIoUtils::readString(in, 10240);
  layerIndex = BinIoUtils::readInt32(in);
}

void Layer::markInitWeights()
{
  validateInit();
  weightsInitialized = true;
}

void Layer::validateInit() const
{
  if (!initialized)
    throw std::runtime_error("Layer has not been initialized yet");
}

// Checks the earlier stage first, so the error names the first one that is missing.
void Layer::validateInitWeights() const
{
  validateInit();
  if (!weightsInitialized)
    throw std::runtime_error("Layer weights have not been initialized yet");
}

void Layer::validateNumInputs(int given, int expected) const
{
  if (given != expected)
    throw std::runtime_error("Neural Network " + getTypeAndNameAsString() + " layer expects " +
                             std::to_string(expected) + " input(s), " + std::to_string(given) + " given");
}

std::string Layer::getTypeAsString() const { return TcNode::convertTypeToString(type); }

std::string Layer::getTypeAndNameAsString() const
{
  std::string res = getTypeAsString();
  if (!name.empty())
    res += " (" + name + ")";
  return res;
}

TcNode& Layer::getTcNode()
{
  always_assert(layerIndex >= 0);
  return neuralNetContext.getTensorCircuit().getNode(layerIndex);
}

const TcNode& Layer::getTcNode() const
{
  always_assert(layerIndex >= 0);
  // The cast selects the const overload of getNode, so a const layer gives out only a const node.
  return static_cast<const TensorCircuit&>(neuralNetContext.getTensorCircuit()).getNode(layerIndex);
}

} // namespace ulvarix
