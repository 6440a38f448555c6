// Recording an encrypted model's forward pass as a circuit and replaying it.
#include <iostream>
#include <stdexcept>
#include <thread>

#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "ai/PlainModel.h"
#include "circuit/BuildMtileOnCpuScheduler.h"
#include "circuit/CircuitOptimizer.h"
#include "circuit/CircuitOptimizerMergeNodes.h"
#include "circuit/CircuitOptimizerMoveSetCI.h"
#include "circuit/CircuitOptimizerRotationDependency.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/EmbarrassinglyParallelScheduler.h"
#include "circuit/HeftScheduler.h"
#include "circuit/Runner.h"
#include "circuit/Schedule.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/utils/InternalFlags.h"
#include "math/CTileTensor.h"
#include "math/EncryptedData.h"

using namespace std;

namespace ulvarix {

namespace {

// A result of 0 makes circuitWorkers add no CPU workers for a thread count of -1, so initCircuit
// then refuses the profile unless it also gives GPU workers.
int hostCpuCount()
{
  // The number of logical CPUs; 0 when the host does not report it.
  return static_cast<int>(thread::hardware_concurrency());
}

// Lists the GPU workers first, then the CPU workers, numbering each kind from 0 and giving it its
// own memory limit. With 2 GPU workers and 3 threads the list is GPU 0, GPU 1, CPU 0, CPU 1, CPU
// 2. The counts are used as given: initCircuit checks their ranges before calling.
vector<circuit::WorkerMetadata> circuitWorkers(const HeProfile& profile)
{
  vector<circuit::WorkerMetadata> workers;
  for (int i = 0; i < profile.getCircuitGpuWorkers(); ++i)
    workers.emplace_back(DEVICE_GPU, i, profile.getCircuitGpuMemoryLimit());
  int cpus = profile.getCircuitNumThreads();
  // Any negative count is read here as one worker per logical CPU.
  if (cpus < 0)
    cpus = hostCpuCount();
  for (int j = 0; j < cpus; ++j)
    workers.emplace_back(DEVICE_CPU, j, profile.getCircuitMemoryLimit());
  return workers;
}

// The scheduler prints its estimate only for a verbose model.
unique_ptr<circuit::AbstractScheduler> circuitScheduler(const HeContext& he, const string& strategy, bool verbose)
{
  // A mockup context takes this scheduler whatever strategy is named, so on one an unrecognized
  // name is not refused.
  if (he.getTraits().getIsMockup() || strategy.empty())
    return make_unique<circuit::SingleThreadRecordedScheduler>();
  if (strategy == "heft")
    return make_unique<circuit::HeftScheduler>(he, verbose ? VERBOSITY_REGULAR : VERBOSITY_NONE);
  if (strategy == "emb")
    return make_unique<circuit::EmbarrassinglyParallelScheduler>();
  // This strategy and gpu_mem use the same scheduler class and differ only in the flag passed to
  // it.
  if (strategy == "dev_pres")
    return make_unique<circuit::DevicePreservingRecordedScheduler>(false);
  if (strategy == "gpu_mem")
    return make_unique<circuit::DevicePreservingRecordedScheduler>(true);
  if (strategy == "mtiles_on_cpu")
    return make_unique<circuit::BuildMtileOnCpuScheduler>(he.slotCount());
  throw runtime_error("HeModel::initCircuit - unrecognized circuit scheduling strategy. Given strategy: " + strategy);
}

} // namespace

HeModel::~HeModel() = default;

// Hands the reason back as text and leaves the caller to decide: initCircuit turns a non-empty
// answer into an exception. The item count is tested first because the tile layout is read from
// item 0.
string HeModel::circuitFault(const HeModel& model, const EncryptedBatch& batch)
{
  if (batch.getNumItems() != 1)
    return "Circuit optimization is currently only supported for a model with a single input for predict";
  // The circuit returns the one output it labels: the others would be lost.
  if (model.outputsHeTensorMetadata.size() != 1)
    return "Circuit optimization is currently only supported for a model with a single output; this one gives " +
           to_string(model.outputsHeTensorMetadata.size());
  // The circuit computes on one tile along the batch dim: a fixed batch spread over more would be refused at
  // every prediction.
  if (!model.mode.hasInputsBatchDim())
    return "";
  const TTShape& shape = batch.getItem(0)->getShape();
  const int batchDim = *model.mode.getInputsBatchDim();
  shape.validateDimExists(batchDim);
  const TTDim& dim = shape.getDim(batchDim);
  // The external size is the number of tiles along the dimension. A batch of 8 elements over 2
  // tiles of 4 has external size 2 and is refused, while 4 elements in one tile of 4 pass.
  if (dim.getExternalSize() == 1)
    return "";
  return "Circuit optimization can be used only with number of elements not exceeding the batch size: the model's "
         "batch of " + to_string(dim.getOriginalSize()) + " elements spreads over " + to_string(dim.getExternalSize()) +
         " tiles of " + to_string(dim.getTileSize()) + " along dim " + to_string(batchDim) +
         "; choose a tile layout whose batch dim holds it";
}

// Builds an equal model on a recording context, runs its predict once on random inputs and takes
// the recorded operations as the circuit. The circuit is then optimised, its captured ciphertexts
// go to ctxtCache, and the schedule and runner are made for the real context. Nothing here marks
// the model as circuit-initialised, yet initCircuitRunner checks for that at the end, so the mark
// must be set beforehand.
void HeModel::initCircuit(const PlainModel& plain, const vector<shared_ptr<const DoubleTensor>>& inputs)
{
  validateAnyInit();
  if (fitMode)
    throw runtime_error("Fit is not yet supported for a model with circuit optimization");
  bool verbose = hyperParams.verbose;
  // The workers and the scheduler come from the profile alone: checked before anything is recorded, so that a
  // profile that cannot run refuses at once rather than after the recording and the passes.
  // A profile read from a file has not passed through HeRunRequirements' checks: the counts are checked here.
  const int maxThreads = 1024;
  if (profile.getCircuitNumThreads() > maxThreads)
    throw invalid_argument("The profile asks for " + to_string(profile.getCircuitNumThreads()) +
                           " CPU threads: a circuit runs on at most " + to_string(maxThreads) +
                           " threads (-1 takes one per CPU)");
  // Without this check -5 would behave just like -1, since circuitWorkers treats every negative
  // count alike. A count of 0 passes here and suits a profile that runs on GPU workers alone.
  if (profile.getCircuitNumThreads() < -1)
    throw invalid_argument("The profile asks for " + to_string(profile.getCircuitNumThreads()) +
                           " CPU threads: give a count of threads, or -1 for one per CPU");
  if (profile.getCircuitGpuWorkers() < 0)
    throw invalid_argument("The profile asks for " + to_string(profile.getCircuitGpuWorkers()) +
                           " GPU workers: the number of GPU workers cannot be negative");
  if (profile.getCircuitGpuWorkers() > 0 && !getHeContext().getTraits().getSupportsGpu())
    throw invalid_argument("The profile asks for " + to_string(profile.getCircuitGpuWorkers()) +
                           " GPU workers, and the model's context runs on CPU only: give 0 GPU workers");
  if (profile.getCircuitSchedulingStrategy() == "gpu_mem" && profile.getCircuitGpuWorkers() == 0)
    throw invalid_argument("The gpu_mem scheduler keeps the circuit's tiles in GPU memory: it needs GPU workers, "
                           "and the profile gives none");
  vector<circuit::WorkerMetadata> workers = circuitWorkers(profile);
  // The list is empty for 0 threads with 0 GPU workers, and also for -1 threads with 0 GPU workers
  // when the host does not report its CPU count.
  if (workers.empty())
    throw invalid_argument("Circuit optimization runs the circuit on CPU threads and GPU workers, and the profile "
                           "gives none: " + to_string(profile.getCircuitNumThreads()) + " CPU threads (-1 takes one "
                           "per CPU the host reports) and " + to_string(profile.getCircuitGpuWorkers()) +
                           " GPU workers");
  unique_ptr<circuit::AbstractScheduler> scheduler =
      circuitScheduler(getHeContext(), profile.getCircuitSchedulingStrategy(), verbose);
  // This context lives only as long as this call. It is declared before the recorded model and its
  // data, which refer to it, so it is destroyed after them.
  CircuitContext circuitHe;
  circuitHe.imitate(getHeContext());
  if (verbose) {
    cout << "Starting to record circuit." << endl << "Circuit context imitates:" << endl;
    getHeContext().printSignature(cout);
  }
  // The recorded model must run its ordinary forward pass, so circuit optimization is switched off
  // in a copy, and this model's own profile keeps the setting.
  HeProfile recordedProfile = profile;
  recordedProfile.setNoCircuitOptimization();
  shared_ptr<HeModel> recorded = plain.getEmptyHeModel(circuitHe);
  if (!recorded)
    throw runtime_error(plain.getClassNameImpl() + " provides no encrypted model to record");
  if (profile.getIsModelEncrypted())
    recorded->encodeEncrypt(plain, recordedProfile, inputs);
  else
    recorded->encode(plain, recordedProfile, inputs);

  EncryptedData data(circuitHe);
  ioEncoder = make_shared<ModelIoEncoder>(*recorded);
  // Random values are enough, because the recording is made for its operations and the real input
  // takes this one's place at each run.
  ioEncoder->encodeEncryptRandomInputs(data, 1);
  inputsHeTensorMetadata = recorded->inputsHeTensorMetadata;
  outputsHeTensorMetadata = recorded->outputsHeTensorMetadata;
  if (data.getNumBatches() != 1)
    throw runtime_error("INTERNAL error: circuit optimization is currently only supported for a model with a single "
                        "batch of inputs for predict, \"ModelIoEncoder::encodeEncryptRandomInputs\" violates this");
  // Checked before predict is recorded. It also guarantees the single input and the single output
  // that are labelled below.
  if (const string fault = circuitFault(*recorded, data.getBatch(0)); !fault.empty())
    throw invalid_argument(fault);
  EncryptedBatch batch = data.getBatch(0);

  circuit::Circuit recordedCircuit;
  const InternalFlags& flags = ulvarixInternalFlags();
  // Loading replaces only the recording of predict: the encoder and the metadata still come from
  // the recorded model above. The file is written before the optimiser passes, so a loaded circuit
  // goes through them as well.
  if (flags.loadCircuitFromFile) {
    cout << "Loading circuit from file '" << flags.cachedCircuitPath << "' . . ." << endl;
    recordedCircuit.loadFromFile(flags.cachedCircuitPath);
  } else {
    // The label separates the input, which changes with each run, from the weights: inputs left
    // unlabeled are moved to ctxtCache below.
    circuitHe.labelCtxt(*batch.getItem(0), "input");
    vector<shared_ptr<const CTileTensor>> outputs = recorded->predict(batch.getItems());
    circuitHe.labelCtxt(*outputs.at(0), "output");
    circuitHe.flush();
    recordedCircuit = circuitHe.getCircuit();
    if (flags.saveCircuitToFile) {
      cout << "Saving circuit to file '" << flags.cachedCircuitPath << "' . . ." << endl;
      recordedCircuit.saveToFile(flags.cachedCircuitPath);
    }
  }
  if (verbose)
    recordedCircuit.printStats(cout);
  circuit::CircuitOptimizer::runAllPasses(recordedCircuit, getHeContext(), verbose);
  if (verbose) {
    cout << "Post optimization statistics" << endl;
    recordedCircuit.printStats(cout);
  }
  // The cache is created on the real context rather than the recording one, as the runner that
  // reads it computes there.
  ctxtCache = make_shared<circuit::CtxtCacheMem>(getHeContext());
  // The weights are marked to keep their values across runs before their values move to the cache: the
  // marking looks them up among the unlabeled inputs, which the move empties.
  recordedCircuit.reuseParams(true);
  recordedCircuit.saveUnlabeledInputs(ctxtCache.get(), true);
  ctxtCache->encrypt();

  schedule = make_shared<circuit::Schedule>();
  scheduler->compute(*schedule, recordedCircuit, workers);
  // The encoder was built from the recorded model, whose context ends with this call, so it is
  // moved to the context this model keeps.
  ioEncoder->setHeContext(getHeContext());
  initCircuitRunner();
}

// Works from schedule and ctxtCache alone, without recording anything, so it can also serve a
// model whose schedule and cache were restored from a saved body. Each call replaces the previous
// runner.
void HeModel::initCircuitRunner()
{
  validateCircuitInit();
  if (!schedule || !ctxtCache)
    throw runtime_error(getClassNameImpl() + " holds no circuit schedule to run");
  runner = make_shared<circuit::Runner>(getHeContext(), *schedule);
  // The cached weights and the verbosity are both set before preRun, so that it starts with them
  // in place.
  runner->fillUnlabeledData(*ctxtCache);
  if (hyperParams.verbose)
    runner->verbosity = VERBOSITY_REGULAR;
  runner->preRun();
}

} // namespace ulvarix
