/*
 * Binds a model to an HE context and takes it from empty to usable, either all the way or not at
 * all. Compiling, encoding and loading each run under an InitRollback, which puts the former state
 * back unless the last step commits. Both encode paths and compileAndEncode meet in
 * initRegularOrCircuit, which sets an init flag, fills the profile, metadata and mode, checks them
 * against the context, and then builds either the regular model or the circuit. The two init flags
 * gate the accessors and validators, so a model has to be encoded or loaded before it can be
 * queried.
 */
#include "ai/HeModel.h"

#include <iostream>
#include <stdexcept>

#include "ai/HeRunRequirements.h"
#include "ai/ModelIoEncoder.h"
#include "ai/ModelIoEncoderImpl.h"
#include "ai/PlainModel.h"
#include "circuit/Runner.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/bootstrap/BootstrapConfig.h"

using namespace std;

namespace ulvarix {

// Compares the flag in the requirements with what the caller is about to do; the message names
// encode or encodeEncrypt according to expectEncrypted, so pass the value that matches the calling
// method.
void validateModelEncryptedStatus(const HeRunRequirements& req, bool expectEncrypted)
{
  if (req.getModelEncrypted() != expectEncrypted)
    throw runtime_error(string("HeModel - encode") + (expectEncrypted ? "Encrypt" : "") +
                        " was called, but given HeRunRequirements has modelEncrypted=" +
                        PrintUtils::boolToString(req.getModelEncrypted()));
}

// Everything an encode may change in the base part: the context binding (compiling binds a new one), the
// flags, the profile and metadata, and the circuit members. An encode starts from an uninitialised model,
// whose own members hold nothing: on failure they are discarded.
class HeModel::InitRollback
{
  // The rollback refers to the model and does not own it, so it must not outlive it; here it is a
  // local of the member functions that use it.
  HeModel& model;
  const HeContext* he;
  // Sharing ownership here keeps the former context alive while compiling puts another one in the
  // model, so that the raw pointer he saved above still points to a live object when it is
  // restored.
  shared_ptr<HeContext> ownedHeContext;
  HeProfile profile;
  ModelMode mode;
  bool initialized;
  bool circuitInitialized;
  bool fitMode;
  PlainModelHyperParams hyperParams;
  bool canSwitchBetweenPredictFitModes;
  optional<int> requirementForFixedBatchSize;
  vector<HeTensorMetadata> inputsHeTensorMetadata;
  vector<HeTensorMetadata> outputsHeTensorMetadata;
  vector<PlainTensorMetadata> inputsPlainTensorMetadata;
  shared_ptr<circuit::Schedule> schedule;
  shared_ptr<circuit::CtxtCache> ctxtCache;
  shared_ptr<ModelIoEncoder> ioEncoder;
  shared_ptr<circuit::Runner> runner;
  // Starts false, so that leaving the scope by an exception restores the model without any catch
  // block.
  bool committed = false;

public:
  explicit InitRollback(HeModel& m)
      : model(m), he(m.he), ownedHeContext(m.ownedHeContext), profile(m.profile), mode(m.mode),
        initialized(m.initialized), circuitInitialized(m.circuitInitialized), fitMode(m.fitMode),
        hyperParams(m.hyperParams), canSwitchBetweenPredictFitModes(m.canSwitchBetweenPredictFitModes),
        requirementForFixedBatchSize(m.requirementForFixedBatchSize),
        inputsHeTensorMetadata(m.inputsHeTensorMetadata), outputsHeTensorMetadata(m.outputsHeTensorMetadata),
        inputsPlainTensorMetadata(m.inputsPlainTensorMetadata), schedule(m.schedule), ctxtCache(m.ctxtCache),
        ioEncoder(m.ioEncoder), runner(m.runner)
  {
    // Runs after the copies but still inside the constructor. If the model is already initialized
    // this throws, the destructor does not run, and the existing model is therefore neither
    // discarded nor overwritten.
    m.validateNotInit();
  }
  InitRollback(const InitRollback&) = delete;
  InitRollback& operator=(const InitRollback&) = delete;

  // Must be the last step of a successful operation: whatever throws after it is no longer undone.
  void commit() { committed = true; }

  ~InitRollback()
  {
    if (committed)
      return;
    // The model's own tiles may live on a context compiled for this encode: they go before it does.
    model.discardModelState();
    // The saved values are moved, not copied, since the rollback ends here and needs them no more.
    model.runner = std::move(runner);
    model.ioEncoder = std::move(ioEncoder);
    model.ctxtCache = std::move(ctxtCache);
    model.schedule = std::move(schedule);
    model.inputsPlainTensorMetadata = std::move(inputsPlainTensorMetadata);
    model.outputsHeTensorMetadata = std::move(outputsHeTensorMetadata);
    model.inputsHeTensorMetadata = std::move(inputsHeTensorMetadata);
    model.requirementForFixedBatchSize = requirementForFixedBatchSize;
    model.canSwitchBetweenPredictFitModes = canSwitchBetweenPredictFitModes;
    model.hyperParams = std::move(hyperParams);
    model.fitMode = fitMode;
    model.circuitInitialized = circuitInitialized;
    model.initialized = initialized;
    model.mode = std::move(mode);
    model.profile = std::move(profile);
    // The raw pointer is turned back before ownedHeContext is assigned. That assignment may
    // release the last reference to the context compiled for this encode, and in the other order
    // he would for a moment point to a destroyed object.
    model.he = he;
    model.ownedHeContext = std::move(ownedHeContext);
  }
};

// Keeps only the address of the caller's context and leaves ownedHeContext empty: the caller must
// keep the context alive as long as the model uses it.
HeModel::HeModel(const HeContext& he) : he(&he) {}

// Leaves the model unbound; getHeContext throws until a context is bound, for instance by
// compileAndEncode.
HeModel::HeModel() : he(nullptr) {}

const HeContext& HeModel::getHeContext() const
{
  if (he == nullptr)
    throw runtime_error(getClassNameImpl() + " is bound to no HeContext: construct it with one, or compile it "
                                             "through encode or encode_encrypt with run requirements");
  return *he;
}

namespace {

// A profile states where bootstrapping lands (its saved form holds nothing else of the configuration): the
// rest is the back end's own configuration, as for a context built from a requirement, whenever that fits the
// profile's chain. A target planned for a costlier configuration keeps the profile's record, and no profile
// writes encoded transforms to the working directory.
BootstrapConfig bootstrapConfigForProfile(const HeContext& he, const HeConfigRequirement& req)
{
  // Requires a value in req.bootstrapConfig; createContext tests for one before it calls.
  BootstrapConfig stated = *req.bootstrapConfig;
  stated.storeEncMatrices = false;
  stated.loadEncMatrices = false;
  // The probe asks for the same chain without any bootstrap configuration, so that the back end
  // answers with the one it would choose itself.
  HeConfigRequirement probe = req;
  probe.bootstrapConfig.reset();
  BootstrapConfig own;
  try {
    if (!he.isConfigRequirementFeasible(probe))
      return stated;
    own = he.getBootstrapChainIndexes(probe);
  } catch (const exception&) {
    // A back end that cannot answer the probe is no reason to fail here: the profile's own record
    // is used, as for an infeasible probe.
    return stated;
  }
  // A target of -1 states no landing point, and the back end's own target stays. Otherwise, with
  // an own target of 10, a stated 8 keeps the back end's configuration but lowers its target to 8,
  // while a stated 12 returns the profile's record unchanged.
  if (stated.targetChainIndex != -1) {
    if (stated.targetChainIndex > own.targetChainIndex)
      return stated;
    own.targetChainIndex = stated.targetChainIndex;
  }
  own.verbosity = stated.verbosity;
  own.storeEncMatrices = false;
  own.loadEncMatrices = false;
  return own;
}

} // namespace

// Looks up the back end by the profile's context name, checks the profile, settles the bootstrap
// configuration and only then builds the chain. For a bootstrappable profile on a real back end
// the base chain index is checked last: with a top of 20 and a landing point of 8, the values 20
// and 8 pass, 12 is refused, and -1 skips the check.
shared_ptr<HeContext> HeModel::createContext(const HeProfile& profile, bool allowInsecure)
{
  HeConfigRequirement req = profile.getHeConfigRequirement();
  shared_ptr<HeContext> he = HeContext::getRegisteredHeContext(profile.getContextName());
  const HeTraits& traits = he->getTraits();
  // The first argument is true only for a back end that is neither mockup, debug-empty nor
  // circuit; the same three traits decide below whether the bootstrap configuration is replaced
  // and the base chain index checked.
  profile.validateForContextCreation(!traits.getIsMockup() && !traits.getIsDebugEmpty() && !traits.getIsCircuit(),
                                     allowInsecure);
  if (req.bootstrappable && req.bootstrapConfig.has_value() && !he->getTraits().getIsMockup() &&
      !he->getTraits().getIsDebugEmpty() && !he->getTraits().getIsCircuit())
    req.bootstrapConfig = bootstrapConfigForProfile(*he, req);
  // The requirement must be final by now, because the chain indexes read below come from the
  // context this call builds.
  he->init(req);
  // A bootstrapped model starts at the top of the chain or where a bootstrap leaves it; the chain is known only
  // once built.
  if (req.bootstrappable && profile.getBaseChainIndex() != -1 && !traits.getIsMockup() &&
      !traits.getIsDebugEmpty() && !traits.getIsCircuit() &&
      profile.getBaseChainIndex() != he->getTopChainIndex() &&
      profile.getBaseChainIndex() != he->getChainIndexAfterBootstrapping())
    throw invalid_argument("The profile's base chain index " + to_string(profile.getBaseChainIndex()) +
                           " is neither the top of its chain (" + to_string(he->getTopChainIndex()) +
                           ") nor the chain index after bootstrapping (" +
                           to_string(he->getChainIndexAfterBootstrapping()) + ")");
  return he;
}

void HeModel::encode(const PlainModel& plain, const HeProfile& p, const vector<shared_ptr<const DoubleTensor>>& inputs)
{
  // Everything after this guard reads the encrypted flag from the profile, not from the method
  // called. Without it, encode with an encrypted profile would go on to build an encrypted model.
  if (p.getIsModelEncrypted())
    throw runtime_error(getClassNameImpl() +
                        "::encode was called with a profile that indicates an encrypted model. Either call "
                        "\"encodeEncrypt\", or set non-encrypted model when defining the HE run requirements.");
  initRegularOrCircuit(plain, p, inputs);
}

void HeModel::encodeEncrypt(const PlainModel& plain, const HeProfile& p,
                            const vector<shared_ptr<const DoubleTensor>>& inputs)
{
  if (!p.getIsModelEncrypted())
    throw runtime_error(getClassNameImpl() +
                        "::encodeEncrypt was called with a profile that indicates a non-encrypted model. Either call "
                        "\"encode\", or set encrypted model when defining the HE run requirements.");
  initRegularOrCircuit(plain, p, inputs);
}

void HeModel::compileAndEncode(const PlainModel& plain, const HeRunRequirements& req,
                               const vector<shared_ptr<const DoubleTensor>>& inputs)
{
  // Compiling rebinds the model to a new context: a failed encode gives the model its former one back.
  InitRollback rollback(*this);
  // Runs inside the rollback's scope, so a compile that fails after binding a new context is
  // undone too. The profile is copied, and the copy is what gets encoded.
  HeProfile p = *compileAndInitOwnedHeContext(plain, req);
  // The method follows the requirements while its guard reads the compiled profile, so the two
  // must agree on encryption or the call throws. The encode nests a second rollback: on failure
  // the inner one returns the model to the newly compiled context and the outer one to the former
  // context, so discardModelState runs twice.
  if (req.getModelEncrypted())
    encodeEncrypt(plain, p, inputs);
  else
    encode(plain, p, inputs);
  rollback.commit();
}

// Gives a caller-supplied load the same guarantee as an encode. The model must be uninitialized on
// entry; the rollback sets no flag itself, so load can still call markInit or markCircuitInit, and
// an exception from it clears whatever it had filled in.
void HeModel::loadOrRollBack(const function<void()>& load)
{
  InitRollback rollback(*this);
  load();
  rollback.commit();
}

void HeModel::initRegularOrCircuit(const PlainModel& plain, const HeProfile& p,
                                   const vector<shared_ptr<const DoubleTensor>>& inputs)
{
  bool circuit = p.getCircuitOptimization();
  // A circuit records a prediction: a fit under it was refused only after the model's checks and encoding.
  if (circuit && plain.isFitMode())
    throw invalid_argument("The profile sets circuit optimization, while the model is set to fit (trainable): a fit "
                           "runs without it; compile with set_circuit_optimization(False)");
  // Must come before the flags are set, because its constructor refuses a model on which either
  // flag is already true.
  InitRollback rollback(*this);
  // The flag goes up before the model is complete because the steps below, such as initModelMode,
  // validateBatchDimInfo and validateContext, start with validateAnyInit. If one of them fails,
  // the rollback takes the flag down again.
  if (circuit)
    circuitInitialized = true;
  else
    initialized = true;
  plain.validateInit();
  fitMode = plain.isFitMode();
  hyperParams = plain.getHyperParams();
  // Has to precede the input metadata and the mode, which read the tile layout, the base chain
  // index and the mode name from this member and not from the parameter.
  profile = p;
  initInputsHeTensorMetadata(plain);
  // A prediction gets one output entry with batch dimension 0; a fit leaves the output metadata as
  // it was.
  if (!fitMode) {
    HeTensorMetadata output;
    output.plainTensorMetadata.setBatchDim(0);
    outputsHeTensorMetadata = {output};
  }
  initModelMode(plain);
  requirementForFixedBatchSize = plain.getRequirementForFixedBatchSize();
  validateBatchDimInfo(plain);
  // Compares the public functions as well, but prints no device warning at this point.
  validateContext(true, false);
  if (fitMode && !profile.getIsModelEncrypted())
    throw runtime_error("Trainable mode is supported only if the model is in encrypted mode. Set encrypted model when "
                        "defining the HE run requirements.");
  if (profile.getLazyMode() == LAZY_ENCODING && profile.getIsModelEncrypted())
    throw runtime_error("Lazy encoding of the model weights is only supported for a model with non-encrypted weights. "
                        "When defining the HE run requirements, either turn off lazy encoding, or set a non-encrypted "
                        "model.");
  if (profile.getLazyMode() == LAZY_LOADING && profile.getLazyLoadDir().empty())
    throw runtime_error("Lazy loading of the model weights requires specifying a path in disk to write the objects in.");
  if (circuit) {
    const string what = "Initializing " + getClassNameImpl() + " with circuit optimization failed";
    try {
      initCircuit(plain, inputs);
    } catch (const circuit::RunInterrupted&) {
      throw; // the caller's own interrupt, not a failure of the model
    } catch (const exception& e) {
      // The original exception stays nested inside the new one, so a caller can still unwrap it,
      // while its text is also part of the outer message.
      throw_with_nested(runtime_error(what + ": " + e.what()));
    } catch (...) {
      throw runtime_error(what + ": unknown exception");
    }
  } else {
    // The dry run follows only a regular init; a circuit model does not get this check. It throws
    // before the commit, so a base chain index that is too low leaves the model uninitialized.
    init(plain, profile, inputs);
    validateBaseChainIndexByDryRun(plain);
  }
  for (HeTensorMetadata& m : inputsHeTensorMetadata)
    m.fillOrigSizesFromPlain();
  rollback.commit();
}

void HeModel::validateBaseChainIndexByDryRun(const PlainModel& plain) const
{
  // A compiled profile records the levels its model consumes, and creating its context checks them. One written
  // by hand does not: a prediction on a data-free context, from a chain deep enough for any model, counts them,
  // so that too low a base chain index is refused here rather than at the first prediction. A fit is counted the
  // same way: it was refused only when its chain ran out, after its work.
  const HeContext& he = getHeContext();
  const HeTraits& traits = he.getTraits();
  // Skips profiles whose consumption is already recorded, bootstrappable ones, lazy modes and back
  // ends whose traits say values do not wrap past the range. The EmptyContext test also ends a
  // recursion: the encode of the dry model below comes back to this method with such a context.
  if (profile.measures.chainIndexConsumedByModel != -1 || profile.heConfReq.bootstrappable ||
      profile.getLazyMode() != NONE || !traits.getValuesWrapPastRange() ||
      dynamic_cast<const EmptyContext*>(&he) != nullptr)
    return;
  const int top = 100;
  auto dry = make_shared<EmptyContext>();
  dry->imitateTraits(traits);
  HeConfigRequirement req = profile.heConfReq;
  // Depth and base chain index are both set to top. The depth must equal the dry context's top
  // chain index, or validateContext would refuse the dry model, and the index makes the inputs
  // start at the top, so that the distance to the lowest index is the consumption.
  req.multiplicationDepth = top;
  dry->init(req);
  HeProfile dryProfile = profile;
  dryProfile.heConfReq = req;
  dryProfile.baseChainIndex = top;
  // A prediction the dry run cannot make, or whose work it does not see (none counted), is left to the run itself.
  int lowest = -1;
  try {
    shared_ptr<HeModel> model = plain.getEmptyHeModel(*dry);
    if (!model)
      return;
    if (profile.getIsModelEncrypted())
      model->encodeEncrypt(plain, dryProfile);
    else
      model->encode(plain, dryProfile);
    ModelIoEncoder encoder(*model);
    EncryptedData in(*dry), out(*dry);
    const int iterations = plain.getHyperParams().fitHyperParams.numberOfIterations;
    // A fit gets as many random inputs as it has iterations, and at least one; a prediction needs
    // one.
    encoder.encodeEncryptRandomInputs(in, fitMode ? static_cast<size_t>(max(iterations, 1)) : 1);
    // Counting starts after the model and the inputs are encoded, so that only the fit or the
    // prediction is measured.
    dry->startOperationCountTrack();
    if (fitMode)
      model->fit(in);
    else
      model->predict(out, in);
    dry->stopOperationCountTrack();
    lowest = dry->getRunStats()->getMinChainIndex();
  } catch (const exception&) {
    return;
  }
  // With top at 100 and a lowest index of 88 the model consumes 12: a base chain index of 12
  // passes and 10 is refused. If nothing was counted, lowest is -1 and the test below ignores the
  // meaningless 101.
  const int consumed = top - lowest;
  if (lowest >= 0 && consumed > profile.getBaseChainIndex())
    throw invalid_argument("The profile's base chain index " + to_string(profile.getBaseChainIndex()) +
                           " is below the " + to_string(consumed) + " chain indexes its model consumes");
}

void HeModel::initInputsHeTensorMetadata(const PlainModel& plain)
{
  inputsPlainTensorMetadata = plain.getInputsPlainTensorMetadata();
  inputsHeTensorMetadata.assign(inputsPlainTensorMetadata.size(), HeTensorMetadata());
  // Inputs normally start at the profile's base chain index. Under bootstrapping they start at the
  // context's minimum index for bootstrapping instead, so getHeContext must already have a bound
  // context.
  int chainIndex = profile.getBaseChainIndex();
  if (profile.getHeConfigRequirement().bootstrappable)
    chainIndex = getHeContext().getMinChainIndexForBootstrapping();
  for (size_t i = 0; i < inputsPlainTensorMetadata.size(); ++i) {
    inputsHeTensorMetadata[i].plainTensorMetadata = inputsPlainTensorMetadata[i];
    inputsHeTensorMetadata[i].ttShape = profile.getTileLayout();
    inputsHeTensorMetadata[i].chainIndex = chainIndex;
  }
}

void HeModel::initModelMode(const PlainModel& plain)
{
  validateAnyInit();
  // Picks the first of the model's modes whose name equals the profile's and copies it into the
  // member; no match means the profile does not fit this kind of model.
  for (const ModelMode& m : getModelModes(plain))
    if (m.name == profile.getModeName()) {
      mode = m;
      return;
    }
  throw runtime_error(getClassNameImpl() + " encountered an unknown mode " + profile.getModeName() +
                      " in the HE profile");
}

void HeModel::validateBatchDimInfo(const PlainModel& plain) const
{
  validateAnyInit();
  // A mode with a batch dimension needs one in the plain model's inputs too. Otherwise the inputs
  // may have no batch dimension, or one with a fixed size of 1; a fixed size of 8, or no fixed
  // size at all, fails.
  if (mode.hasInputsBatchDim()) {
    always_assert(getMode().getInputsBatchDim().has_value());
    always_assert(plain.getInputsBatchDim().has_value());
  } else {
    // Reached by a model whose modes outside training take one sample, imported with a batch of any size.
    always_assert_msg(!plain.getInputsBatchDim().has_value() || (plain.getRequirementForFixedBatchSize().has_value() &&
                                                                 *plain.getRequirementForFixedBatchSize() == 1),
                      "(the " + mode.name +
                          " mode runs on a single sample, but the model's inputs have a batch dimension whose size is "
                          "not fixed to 1. Give the inputs a batch dimension of size 1 and set the model-specified "
                          "fixed batch size in the model's hyper-parameters.)");
  }
}

void HeModel::markInit()
{
  validateNotInit();
  initialized = true;
}

void HeModel::markCircuitInit()
{
  validateNotInit();
  circuitInitialized = true;
}

// Clears only the two flags. The profile, metadata and context binding stay until they are
// overwritten.
void HeModel::markNotInit()
{
  initialized = false;
  circuitInitialized = false;
}

void HeModel::validateNotInit() const
{
  if (initialized || circuitInitialized)
    throw runtime_error(getClassNameImpl() + " has already been initialized");
}

// Accepts only a regular model. A circuit model gets its own message, so that the user learns that
// the operation is unsupported there and not that the encode is missing.
void HeModel::validateInit() const
{
  if (initialized)
    return;
  if (circuitInitialized)
    throw runtime_error("An operation not yet supported when applying circuit optimization was invoked for " +
                        getClassNameImpl() +
                        ". Consider either avoiding the operation, or avoid setting a circuit optimization requirement "
                        "in the HE run requirements.");
  throw runtime_error(getClassNameImpl() +
                      " has not been initialized yet. Initialization is done by calling encode or encodeEncrypt methods.");
}

void HeModel::validateCircuitInit() const
{
  if (!circuitInitialized)
    throw runtime_error(getClassNameImpl() +
                        " with circuit optimization has not been initialized yet. Initialization is done by calling "
                        "encode or encodeEncrypt methods.");
}

// Accepts either kind of initialization, for operations that need just the profile, the mode or
// the hyper-parameters.
void HeModel::validateAnyInit() const
{
  if (!initialized && !circuitInitialized)
    throw runtime_error(getClassNameImpl() +
                        " has not been initialized yet. Initialization is done by calling encode or encodeEncrypt methods.");
}

void HeModel::validateFitMode() const
{
  validateAnyInit();
  if (!fitMode)
    throw runtime_error(getClassNameImpl() +
                        " cannot perform fit-related operations at it is in predict mode. To initialize a model in fit "
                        "mode, when creating a plain model, set the \"trainable\" flag to \"true\" in the "
                        "PlainModelHyperParams object.");
}

void HeModel::validatePredictMode() const
{
  validateAnyInit();
  if (fitMode)
    throw runtime_error(getClassNameImpl() +
                        " cannot perform predict-related operations at it is in fit mode. To initialize a model in "
                        "predict mode, when creating a plain model, set the \"trainable\" flag to \"false\" in the "
                        "PlainModelHyperParams object.");
}

// The checks run in order and the first difference throws, so the message names one mismatch even
// when there are several. A differing device only prints a warning, and only when the caller asks
// for it.
void HeModel::validateContext(bool checkPublicFunctions, bool warnOnDevice) const
{
  validateAnyInit();
  const HeContext& context = getHeContext();
  if (!context.isInitialized())
    throw runtime_error("HE model was constructed with an uninitialized HE context");
  const HeConfigRequirement& r = profile.getHeConfigRequirement();
  const HeTraits& traits = context.getTraits();
  bool simulated = traits.getIsMockup() || traits.getIsDebugEmpty() || traits.getIsDebug() || traits.getIsCircuit();
  auto mismatch = [&](const string& detail) {
    throw runtime_error("When building " + getClassNameImpl() +
                        " model, received HE context that does not match the HE profile: " + detail +
                        ". Be sure to provide HE context that was either initialized using the HE profile, or that "
                        "was already initialized before calling \"compile\" with its HE config requirement provided "
                        "as an explicit HE config requirement in the HE run requirements.");
  };
  if (!simulated && context.getContextFileHeaderCode() != profile.getContextName())
    mismatch("expecting " + profile.getContextName() + ", given " + context.getContextFileHeaderCode());
  if (context.getTopChainIndex() != r.multiplicationDepth)
    mismatch("expecting top chain index of " + to_string(r.multiplicationDepth) + ", given " +
             to_string(context.getTopChainIndex()));
  if (context.slotCount() != r.numSlots)
    mismatch("expecting " + to_string(r.numSlots) + " slots, given " + to_string(context.slotCount()));
  if (!simulated && context.getSecurityLevel() != r.securityLevel)
    mismatch("expecting security level of " + to_string(r.securityLevel) + ", given " +
             to_string(context.getSecurityLevel()));
  if (context.getBootstrappable() != r.bootstrappable)
    mismatch("bootstrappable flag mismatch");
  if (context.getHeConfigRequirement().automaticBootstrapping != r.automaticBootstrapping)
    mismatch("automatic bootstrapping flag mismatch");
  // The context's own configuration may differ from the profile's record in all but where a bootstrap lands
  // (a profile built context takes the back end's interpolant and cache policy) and may bootstrap earlier
  // than the profile planned (the real back end keeps one level for the declared range), never later.
  if (context.getBootstrappable()) {
    // A profile target of -1 accepts any landing point, otherwise the two must be equal. For the
    // minimum index, a profile value of 2 accepts a context value of 3, which bootstraps earlier,
    // while a profile value of 3 refuses a context value of 2.
    const BootstrapConfig& own = context.getBootstrapConfig();
    if (!r.bootstrapConfig.has_value() ||
        (r.bootstrapConfig->targetChainIndex != -1 && own.targetChainIndex != r.bootstrapConfig->targetChainIndex) ||
        r.bootstrapConfig->minChainIndexForBootstrapping > own.minChainIndexForBootstrapping)
      mismatch("bootstrap config mismatch");
  }
  if (checkPublicFunctions && context.getPublicFunctions() != r.publicFunctions)
    mismatch("public functions mismatch");
  if (warnOnDevice && (context.getDefaultDevice().first != profile.getOptimizedDevice() ||
                       context.getHybridDeviceUtilization() != profile.getHybridDeviceUtilization()))
    cout << "WARNING: this " << getClassNameImpl() << " model was optimized to run with a device type ("
         << static_cast<int>(profile.getOptimizedDevice()) << ") and utilization policy (hybrid: "
         << PrintUtils::boolToString(profile.getHybridDeviceUtilization())
         << ") different than the device type (" << static_cast<int>(context.getDefaultDevice().first)
         << ") and utilization policy (hybrid: " << PrintUtils::boolToString(context.getHybridDeviceUtilization())
         << ") currently used, which may result with non-optimized performance. Consider running with the device "
            "type and utilization policy this model was optimized for, or build a new model that is optimized for "
            "the currently-used device type and utilization policy, by specifying the desired optimized device and "
            "utilization policy in the HE run requirements."
         << endl;
}

int32_t HeModel::getContextId() const { return getHeContext().getContextId(); }

// Returns a reference into the model, which a rollback or a later encode overwrites; copy the
// profile if it has to last longer.
const HeProfile& HeModel::getProfile() const
{
  validateAnyInit();
  return profile;
}

const ModelMode& HeModel::getMode() const
{
  validateAnyInit();
  return mode;
}

bool HeModel::isFitMode() const
{
  validateAnyInit();
  return fitMode;
}

bool HeModel::isVerbose() const
{
  validateAnyInit();
  return hyperParams.verbose;
}

const FitHyperParams& HeModel::getFitHyperParams() const
{
  validateAnyInit();
  return hyperParams.fitHyperParams;
}

// This is the profile's value. For a bootstrappable profile the inputs start at a different index,
// the one stored in their metadata by initInputsHeTensorMetadata.
int HeModel::getBaseChainIndex() const
{
  validateAnyInit();
  return profile.getBaseChainIndex();
}

bool HeModel::getIsEncryptedMode() const
{
  validateAnyInit();
  return profile.getIsModelEncrypted();
}

bool HeModel::getIsCircuitOptimization() const
{
  validateAnyInit();
  return profile.getCircuitOptimization();
}

// Makes a new encoder on each call and leaves the ioEncoder member untouched.
shared_ptr<ModelIoEncoder> HeModel::createModelIoEncoder() const { return make_shared<ModelIoEncoder>(*this); }

// Refuses every call, so a model type that can be trained has to supply its own fitImpl.
void HeModel::fitImpl(const vector<shared_ptr<const CTileTensor>>&)
{
  throw runtime_error("Fit is not supported for " + getClassNameImpl() + " model");
}

shared_ptr<PlainModel> HeModel::decryptDecode() const
{
  // An uninitialized model gets the initialization error first; only an initialized one reaches
  // the not-implemented error.
  validateAnyInit();
  throw runtime_error("Internal error: " + getClassNameImpl() + "::decryptDecode is not implemented.");
}

EncryptedBatch HeModel::getEncryptedInternals() const
{
  throw runtime_error("Internal error: " + getClassNameImpl() + "::getEncryptedInternals is not implemented.");
}

shared_ptr<PlainModel> HeModel::getPlainModelFromDecodedInternals(const vector<shared_ptr<const DoubleTensor>>&) const
{
  throw runtime_error("Internal error: " + getClassNameImpl() + "::getPlainModelFromDecodedInternals is not implemented.");
}

void HeModel::switchToPredictMode() { throw runtime_error("HeModel::switchToPredictMode - not implemented"); }

} // namespace ulvarix
