/*
 * Writes a neural network to a stream and restores it. The format has no field names, so loading
 * must read the values in exactly the order in which saving wrote them: base model, layer indexes,
 * scales, context, circuit, then layers. Loading also reconnects the restored parts to this object
 * and checks the layer indexes against the circuit before any layer is built.
 */
#include <istream>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ai/nn/NeuralNet.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "hebase/utils/BinIoUtils.h"

using namespace std;

namespace ulvarix {

void NeuralNet::saveImpl(ostream& out) const
{
  HeModel::saveImpl(out);
  BinIoUtils::writeInt32(out, inputLayerIndex);
  BinIoUtils::writeInt32(out, leadingFirstLayerIndex);
  BinIoUtils::writeInt32(out, lastLayerIndex);
  BinIoUtils::writeDouble(out, inputScale);
  BinIoUtils::writeDouble(out, outputScale);
  neuralNetContext.save(out);
  tensorCircuit.save(out);
  for (const auto& layer : layers)
    layer->save(out);
}

// The layer count is not stored. The layers are rebuilt from the loaded circuit, and each then
// reads its own data in sequence, so construction must give the same layers in the same order as
// when saving.
void NeuralNet::loadImpl(istream& in)
{
  HeModel::loadImpl(in);
  inputLayerIndex = BinIoUtils::readInt32(in);
  leadingFirstLayerIndex = BinIoUtils::readInt32(in);
  lastLayerIndex = BinIoUtils::readInt32(in);
  inputScale = BinIoUtils::readDouble(in);
  outputScale = BinIoUtils::readDouble(in);
  neuralNetContext.load(in);
  tensorCircuit.setHeContext(getHeContext());
  tensorCircuit.load(in);
  // Nodes reading the configuration through the circuit see this network's one.
  tensorCircuit.neuralNetConfig = &neuralNetContext.getConfig();
  neuralNetContext.setNeuralNet(*this);
  neuralNetContext.setTensorCircuit(tensorCircuit);
  neuralNetContext.setProfile(profile);
  validateLoadedLayerIndexes();
  layers = constructLayers(getHeContext(), neuralNetContext, tensorCircuit);
  for (const auto& layer : layers)
    layer->load(in);
}

// Needs the circuit to be loaded already, since the expected indexes come from it. An index of -1
// stands for no layer, the only value accepted for a circuit-optimised network.
void NeuralNet::validateLoadedLayerIndexes() const
{
  int n = tensorCircuit.getNumNodes();
  // A circuit-optimised network runs its recorded schedule: it keeps no layers and names none.
  if (getIsCircuitOptimization()) {
    if (n != 0 || inputLayerIndex != -1 || leadingFirstLayerIndex != -1 || lastLayerIndex != -1)
      throw runtime_error("A saved circuit-optimised neural network holds layers it does not run");
    return;
  }
  // Prediction indexes its outputs by these: they must be the ones the loaded circuit gives.
  if (n == 0)
    throw runtime_error("A saved neural network holds no layers");
  vector<pair<int, int>> indexes = {{inputLayerIndex, tensorCircuit.getInputNodeIndex()},
                                    {leadingFirstLayerIndex, tensorCircuit.getLeadingFirstNodeIndex()},
                                    {lastLayerIndex, tensorCircuit.getLastNodeIndex()}};
  for (const auto& [loaded, expected] : indexes)
    if (loaded != expected)
      throw runtime_error("A saved neural network names layer " + to_string(loaded) + " where its circuit has " +
                          to_string(expected) + " (of " + to_string(n) + " layers)");
}

} // namespace ulvarix
