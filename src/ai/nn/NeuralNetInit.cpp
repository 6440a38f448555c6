/*
 * Turns a plain network into an encrypted one for a given profile. The plain circuit is copied,
 * adapted to the model mode and simulated by the builder; if the simulation finds the profile
 * feasible, scales and chain indexes are settled and the layers are built and initialized. The
 * metadata of the model's inputs and outputs is filled in two phases, before and after the layers
 * exist. The order matters throughout, because each stage reads what the previous one wrote into
 * the shared circuit and network context.
 */
#include <stdexcept>

#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetArch.h"
#include "ai/nn/NeuralNetBuilder.h"
#include "ai/nn/TransformerCircuitSemantics.h"
#include "ai/tc/steps/StepAlignChainIndexes.h"
#include "ai/tc/steps/ComputationStep.h"
#include "ai/tc/steps/StepScaleHandling.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "math/TTShape.h"
#include "math/TileTensor.h"

using namespace std;

namespace ulvarix {

// Ends in one of three ways: initialized, marked as not initialized when the builder finds the
// profile infeasible, or an exception. The infeasible case returns normally, so a normal return
// alone does not mean the network is ready.
void NeuralNet::init(const PlainModel& plain, const HeProfile& prof, const vector<shared_ptr<const DoubleTensor>>&)
{
  const string& modeName = mode.name;
  if (isFitMode() && modeName != ModelMode::TRANSFORMER_MODE)
    throw runtime_error("Neural network training currently supported only in transformer mode. Set hyper-param "
                        "modelSubclass to 'bert'");

  // A plain model of another class makes this reference cast throw std::bad_cast.
  const auto& nnPlain = dynamic_cast<const NeuralNetPlain&>(plain);
  neuralNetContext = NeuralNetContext(nnPlain.getNeuralNetConfig());
  tensorCircuit = nnPlain.getTensorCircuit();
  tensorCircuit.copyPlainWeights(nnPlain.getTensorCircuit());

  tensorCircuit.getConfig().encryptedParameters = getIsEncryptedMode();
  tensorCircuit.getConfig().mode = modeName;
  // The circuit keeps a pointer into neuralNetContext, so that member has to outlive the circuit's
  // use of its configuration.
  tensorCircuit.neuralNetConfig = &neuralNetContext.getConfig();

  // The mode may reshape the circuit, so validation and the sharing with the context come after
  // it.
  NeuralNetArch().alignToMode(modeName, tensorCircuit);
  tensorCircuit.validateLegalSimpleCircuit();
  neuralNetContext.setTensorCircuit(tensorCircuit);
  neuralNetContext.setProfile(profile);
  if (modeName == ModelMode::TRANSFORMER_MODE && ulvarixInternalFlags().multiTcNodeActivationCompression)
    TransformerCircuitSemantics(tensorCircuit, hyperParams.verbose ? 1 : 0).run(); // a summary only when asked
  neuralNetContext.setNeuralNet(*this);
  NeuralNetBuilder::markInterleavedNodes(tensorCircuit, modeName);

  if (neuralNetContext.getConfig().extraLowMemory && prof.getLazyMode() != LAZY_ENCODING)
    throw runtime_error("Extra low memory only supported for lazy encoding");
  if (!prof.getTileLayout().areAllDimsIncomplete())
    prof.getTileLayout().reportError("Tile layout should have incomplete dims", -1);

  // Read only now, after the steps above that take the circuit and may change it; predictImpl()
  // uses these indices directly.
  inputLayerIndex = tensorCircuit.getInputNodeIndex();
  leadingFirstLayerIndex = tensorCircuit.getLeadingFirstNodeIndex();
  lastLayerIndex = tensorCircuit.getLastNodeIndex();

  // Failure and infeasibility are kept apart: false from deduceInfo() stops quietly, while an
  // exception is reported with its cause.
  bool feasible = false;
  try {
    NeuralNetBuilder builder(*this, tensorCircuit, prof.getTileLayout());
    feasible = builder.deduceInfo();
  } catch (const exception& e) {
    // An abort is wrapped too: the profile search reads the context's abort flag, not the exception type.
    throw runtime_error(string("Neural network internal simulation failed: ") + e.what());
  } catch (...) {
    throw runtime_error("Neural network internal simulation failed: unknown exception");
  }
  if (!feasible) {
    // Nothing below runs in this case, so no layers are built.
    markNotInit();
    return;
  }
  initHeTensorMetadataPhase1();

  const HeContext& he = getHeContext();
  tensorCircuit.setHeContext(he);
  StepScaleHandling scaleHandling(tensorCircuit);
  StepAlignChainIndexes alignChainIndexes(he, neuralNetContext, tensorCircuit, modeName, getBaseChainIndex());
  // predictImpl() gives the encrypted input the base chain index, so the input node must have been
  // planned for the same one.
  always_assert(tensorCircuit.getNode(inputLayerIndex).outputMetadata.chainIndex == getBaseChainIndex());

  // Each network writes its weights into a directory of its own: another network given the same
  // lazy-load directory must neither overwrite nor remove them.
  if (prof.getLazyMode() == LAZY_LOADING && !he.getTraits().getIsDebugEmpty())
    neuralNetContext.setWeightsLazyLoadDir(FileUtils::createUniqueDir(prof.getLazyLoadDir()));

  layers = constructLayers(he, neuralNetContext, tensorCircuit);
  // Off the mockup, the "gpu_mem" strategy spreads the layers over the GPUs in node order.
  bool spreadGpus = prof.getCircuitSchedulingStrategy() == "gpu_mem" && !he.getTraits().getIsMockup();
  // Saved because the loop changes the default device of a context shared with others; both the
  // failure path and the normal end put it back.
  pair<DeviceType, int> savedDevice = he.getDefaultDevice();
  auto& mutableHe = const_cast<HeContext&>(he);
  int n = tensorCircuit.getNumNodes();
  for (int i = 0; i < n; ++i) {
    if (spreadGpus)
      mutableHe.setDefaultDevice(DEVICE_GPU, ulvarixInternalFlags().numGpus * i / n, false);
    try {
      // Each layer takes its own node first, then its place in the graph together with the whole
      // vector of layers, which is already fully constructed though later entries are not yet
      // initialized.
      layers[i]->init(tensorCircuit.getNode(i));
      layers[i]->initGraphInfo(i, tensorCircuit.graph, layers);
    } catch (...) {
      // The context is shared: give its default device back before reporting.
      if (spreadGpus)
        mutableHe.setDefaultDevice(savedDevice.first, savedDevice.second, false);
      string prefix = "Neural network initialization of " + layers[i]->getTypeAndNameAsString() + " layer failed";
      // Rethrows the current exception inside a nested try, so restoring the device and building
      // the prefix are written once while the two kinds of exception still get different messages.
      try {
        throw;
      } catch (const exception& e) {
        throw runtime_error(prefix + ": " + e.what());
      } catch (...) {
        throw runtime_error(prefix + ": unknown exception");
      }
    }
  }
  if (spreadGpus)
    mutableHe.setDefaultDevice(savedDevice.first, savedDevice.second, false);
  initHeTensorMetadataPhase2();

  // Comes last because the layers' initialization reads the circuit's nodes. In debug mode the
  // information is kept.
  if (!hyperParams.debugMode) {
    StepClearConfidentialInfo().apply(tensorCircuit);
    removeConfidentialInfo();
  }
}

// Returns the model to an empty state: no layers, an empty circuit and context, and -1 for every
// index and scale. It is noexcept, so an exception thrown inside would end the program.
void NeuralNet::discardModelState() noexcept
{
  // The layers refer to the circuit and the network context: they go first.
  layers.clear();
  // Replaced before the context, since the old circuit points into the context's configuration.
  tensorCircuit = TensorCircuit(TensorCircuitConfig());
  neuralNetContext = NeuralNetContext();
  inputLayerIndex = -1;
  leadingFirstLayerIndex = -1;
  lastLayerIndex = -1;
  inputScale = -1.0;
  outputScale = -1.0;
}

// Takes the input's layout and shape from the circuit right after the builder's simulation, before
// any layer exists. There is one input for prediction and two for training.
void NeuralNet::initHeTensorMetadataPhase1()
{
  always_assert(inputsHeTensorMetadata.size() == (isFitMode() ? 2 : 1));
  const HeTensorMetadata& in = tensorCircuit.getNode(inputLayerIndex).outputMetadata;
  inputsHeTensorMetadata[0].tensorDimensionMapping = in.tensorDimensionMapping;
  inputsHeTensorMetadata[0].ttShape = in.ttShape;
  inputsHeTensorMetadata[0].fillPlainFromOrigSizes();
  if (isFitMode()) {
    // The second training input has a fixed layout written here instead of one read from the
    // circuit, and its original sizes are derived from the plain ones, the reverse of the first
    // input.
    inputsHeTensorMetadata[1].tensorDimensionMapping = TensorDimensionMapping(vector<optional<int>>{nullopt, 1, 0});
    inputsHeTensorMetadata[1].fillOrigSizesFromPlain();
  }
}

// Needs initialized layers: the shape from phase 1 is replaced by the one the leading layer wants
// for encoding, and the plain sizes are then refilled to match it. Output metadata is set only for
// prediction; training returns before it.
void NeuralNet::initHeTensorMetadataPhase2()
{
  inputScale = tensorCircuit.getNode(inputLayerIndex).inputScaleFactors.at(0);
  outputScale = tensorCircuit.getNode(lastLayerIndex).outputMetadata.scale;
  inputsHeTensorMetadata[0].scale = inputScale;
  inputsHeTensorMetadata[0].ttShape = layers.at(leadingFirstLayerIndex)->getInputShapeForEncoding(0);
  inputsHeTensorMetadata[0].fillPlainFromOrigSizes();
  if (isFitMode())
    return;
  always_assert(outputsHeTensorMetadata.size() == 1);
  outputsHeTensorMetadata[0].tensorDimensionMapping = layers.at(lastLayerIndex)->getOutputLayout();
  outputsHeTensorMetadata[0].scale = outputScale;
}

} // namespace ulvarix
