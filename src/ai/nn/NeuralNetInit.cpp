#include <stdexcept>

#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "math/TTShape.h"
#include "math/TileTensor.h"

using namespace std;

namespace ulvarix {

void NeuralNet::init(const PlainModel& plain, const HeProfile& prof, const vector<shared_ptr<const DoubleTensor>>&)
{
  const string& modeName = mode.name;
  if (isFitMode() && modeName != ModelMode::TRANSFORMER_MODE)
    throw runtime_error("Neural network training currently supported only in transformer mode. Set hyper-param "
                        "modelSubclass to 'bert'");

  const auto& nnPlain = dynamic_cast<const NeuralNetPlain&>(plain);
  neuralNetContext = NeuralNetContext(nnPlain.getNeuralNetConfig());
  tensorCircuit = nnPlain.getTensorCircuit();
  tensorCircuit.copyPlainWeights(nnPlain.getTensorCircuit());

  tensorCircuit.getConfig().encryptedParameters = getIsEncryptedMode();
  tensorCircuit.getConfig().mode = modeName;
  tensorCircuit.neuralNetConfig = &neuralNetContext.getConfig();
  tensorCircuit.validateLegalSimpleCircuit();
  neuralNetContext.setTensorCircuit(tensorCircuit);
  neuralNetContext.setNeuralNet(*this);
  neuralNetContext.setProfile(profile);

  if (neuralNetContext.getConfig().extraLowMemory && prof.getLazyMode() != LAZY_ENCODING)
    throw runtime_error("Extra low memory only supported for lazy encoding");
  if (!prof.getTileLayout().areAllDimsIncomplete())
    prof.getTileLayout().reportError("Tile layout should have incomplete dims", -1);

  inputLayerIndex = tensorCircuit.getInputNodeIndex();
  leadingFirstLayerIndex = tensorCircuit.getLeadingFirstNodeIndex();
  lastLayerIndex = tensorCircuit.getLastNodeIndex();

  // The layouts of the layers are planned by simulating them on an empty context; without that
  // planner no layer can be initialised.
  throw runtime_error("Neural network internal simulation failed: the build planner is not available in this build");
}

} // namespace ulvarix
