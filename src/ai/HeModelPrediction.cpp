// Running an initialised encrypted model: prediction and training batch by batch.
#include <iostream>
#include <stdexcept>

#include "ai/BatchUtils.h"
#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "ai/ModelIoEncoderImpl.h"
#include "circuit/Runner.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/LoadUtils.h"
#include "math/CTileTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"

using namespace std;

namespace ulvarix {

using CTileTensors = vector<shared_ptr<const CTileTensor>>;

namespace {

// The number of weight updates a fit run makes, following the loop of HeModel::fit.
int countFitBatches(const vector<int>& batchSizes, int epochs, optional<int> fitBatchSize)
{
  // Three batches of 4 with a fit batch size of 8 count 4, 8 (an update, back to 0), 4, and the
  // leftover makes a second update. Over two epochs the leftover 4 carries over: the next batch
  // completes it, and the last two make another 8, so there are 3 updates and nothing is left.
  int updates = 0, count = 0;
  for (int epoch = 0; epoch < epochs; ++epoch)
    for (int size : batchSizes) {
      count += size;
      // Without a fit batch size each batch is an update of its own.
      if (!fitBatchSize.has_value() || count >= *fitBatchSize) {
        ++updates;
        count = 0;
      }
    }
  // Counts the closing update that fitEpochs makes for samples left after the last epoch.
  return count > 0 ? updates + 1 : updates;
}

} // namespace

// A regular model asks createIoEncoderImpl on each call, while a circuit model hands out the one
// held by its ioEncoder, which must therefore be set.
shared_ptr<ModelIoEncoderImpl> HeModel::getIoEncoderImpl() const
{
  validateAnyInit();
  if (!circuitInitialized)
    return createIoEncoderImpl();
  validateCircuitInit();
  always_assert(ioEncoder != nullptr);
  return ioEncoder->impl;
}

// Goes through the EncryptedBatch overload for each batch, which in turn calls the tensor
// overload, where the checks and the computation are.
void HeModel::predict(EncryptedData& outputs, const EncryptedData& inputs) const
{
  validateAnyInit();
  // Nothing predicted would leave outputs that no encoder can decrypt.
  if (inputs.getNumBatches() == 0)
    throw invalid_argument("The inputs to predict hold no batch: encrypt the samples into them first "
                           "(ModelIoEncoder.encode_encrypt)");
  // Every batch is predicted before any is added: a batch that fails leaves the outputs as they were.
  vector<EncryptedBatch> predicted;
  for (size_t i = 0; i < inputs.getNumBatches(); ++i) {
    // The result batch is created inside the vector, bound to this model's context, and then
    // filled in place through back().
    predicted.emplace_back(getHeContext());
    predict(predicted.back(), inputs.getBatch(i));
  }
  for (const EncryptedBatch& batch : predicted)
    outputs.addBatch(batch);
}

void HeModel::predict(EncryptedBatch& outputs, const EncryptedBatch& inputs) const
{
  outputs.addItems(predict(inputs.getItems()));
}

// Checks the inputs, brings them to the chain index the model expects, widens their batch
// dimension to whole tiles, runs the circuit or predictImpl, and finally narrows the outputs back
// to the real number of samples.
CTileTensors HeModel::predict(const CTileTensors& inputs) const
{
  validatePredictMode();
  ModelIoEncoder::validateNumInputs(static_cast<int>(inputs.size()), static_cast<int>(inputsPlainTensorMetadata.size()));
  validateContext(true, true);
  // Refused before any work: an input of another key set could meet this model's weights only in a failure.
  for (const auto& input : inputs)
    getHeContext().requireSameContext(input->getHeContext());
  // Taken from the inputs as given, before reinterpretInputs widens them: reinterpretOutputs needs
  // the real counts to undo that.
  vector<int> numBatchElements = getNumBatchElements(inputs);
  // A model compiled for a fixed batch computes on exactly that many samples: fewer would come back with rows
  // made up, more with samples dropped.
  if (hyperParams.modelSpecifiedFixedBatchSize && requirementForFixedBatchSize.has_value())
    for (size_t i = 0; i < numBatchElements.size(); ++i)
      if (numBatchElements[i] != *requirementForFixedBatchSize)
        throw invalid_argument(getClassNameImpl() + " takes batches of exactly " +
                               to_string(*requirementForFixedBatchSize) + " samples, the batch size its model fixes; "
                               "input " + to_string(i) + " holds " + to_string(numBatchElements[i]) +
                               " along its batch dimension");
  CTileTensors modifiedInputs = validateCiAndBootstrapInputs(inputs);
  // Only the first input's metadata decides. A model with a fixed batch size is left out, because
  // its inputs must keep the exact size it was compiled for.
  bool reinterpret = inputsHeTensorMetadata.at(0).plainTensorMetadata.getBatchDim().has_value() &&
                     !hyperParams.modelSpecifiedFixedBatchSize;
  if (reinterpret)
    modifiedInputs = reinterpretInputs(modifiedInputs);
  CTileTensors outputs;
  if (profile.getCircuitOptimization()) {
    // The circuit has a single node labelled "input", so it can take just one tensor.
    always_assert(modifiedInputs.size() == 1);
    const string what = "Running " + getClassNameImpl() + " with circuit optimization failed";
    try {
      outputs = {runCircuit(modifiedInputs[0])};
    } catch (const circuit::RunInterrupted&) {
      throw; // the caller's own interrupt, not a failure of the model
    } catch (const exception& e) {
      // The original exception stays reachable as the nested one, while its text is also put in
      // the message for callers that print only that.
      throw_with_nested(runtime_error(what + ": " + e.what()));
    } catch (...) {
      throw runtime_error(what + ": unknown exception");
    }
  } else {
    outputs = predictImpl(modifiedInputs);
  }
  if (reinterpret)
    return reinterpretOutputs(outputs, numBatchElements);
  return outputs;
}

// Gives one count per input, in input order. The list is empty when the mode has no batch
// dimension for inputs, and then the fixed batch check in predict has nothing to compare.
vector<int> HeModel::getNumBatchElements(const CTileTensors& inputs) const
{
  validateAnyInit();
  vector<int> res;
  if (!mode.hasInputsBatchDim())
    return res;
  int d = *mode.getInputsBatchDim();
  for (const auto& input : inputs) {
    input->getShape().validateDimExists(d);
    res.push_back(input->getShape().getDim(d).getOriginalSize());
  }
  return res;
}

// Returns tensors that all sit at their target chain index. The caller's inputs are never changed:
// one already at its target is shared, the others are copied and adjusted.
CTileTensors HeModel::validateCiAndBootstrapInputs(const CTileTensors& inputs) const
{
  validateAnyInit();
  vector<int> chainIndexes;
  // A circuit model takes the minimum indexes from its encoder, a regular one from the metadata of
  // its inputs.
  if (profile.getCircuitOptimization()) {
    always_assert(ioEncoder != nullptr);
    chainIndexes = ioEncoder->getInputChainIndexes();
  } else {
    for (const HeTensorMetadata& m : inputsHeTensorMetadata)
      chainIndexes.push_back(m.chainIndex);
  }
  always_assert(inputs.size() == chainIndexes.size());
  // This must compare against the model's own minimums, so it comes before they are replaced for
  // bootstrapping below.
  for (size_t i = 0; i < inputs.size(); ++i)
    if (inputs[i]->getChainIndex() < chainIndexes[i])
      throw runtime_error(getClassNameImpl() + " was provided with an input at chain index " +
                          to_string(inputs[i]->getChainIndex()) +
                          ", below the minimum chain-index expected by the model " + to_string(chainIndexes[i]));
  // From here on the list holds targets, not minimums. Say the model's minimum is 3 and
  // bootstrapping lands on 8: an input at 5 passes the check above, is then below the target and
  // gets bootstrapped, while one at 10 is only lowered to 8.
  if (getHeContext().getBootstrappable())
    for (int& ci : chainIndexes)
      ci = getHeContext().getChainIndexAfterBootstrapping();
  CTileTensors res;
  for (size_t i = 0; i < inputs.size(); ++i) {
    int ci = inputs[i]->getChainIndex();
    if (ci == chainIndexes[i]) {
      res.push_back(inputs[i]);
      continue;
    }
    // The inputs are const and shared with the caller, so the adjustment needs a copy.
    auto copy = make_shared<CTileTensor>(*inputs[i]);
    // Reached only when the context can bootstrap; otherwise the targets are still the minimums,
    // and a lower input has been refused above.
    if (ci < chainIndexes[i])
      copy->bootstrap();
    // Tested on the copy's current index, so it covers both an input that started too high and one
    // that bootstrapping left above the target.
    if (copy->getChainIndex() > chainIndexes[i])
      copy->setChainIndex(chainIndexes[i]);
    res.push_back(copy);
  }
  return res;
}

// Declares the whole tile capacity along the batch dimension as used, so the model runs on full
// tiles whatever the number of samples. reinterpretOutputs takes this back on the results.
CTileTensors HeModel::reinterpretInputs(const CTileTensors& inputs) const
{
  validateAnyInit();
  if (!mode.hasInputsBatchDim())
    return inputs;
  int d = *mode.getInputsBatchDim();
  CTileTensors res;
  for (const auto& input : inputs) {
    input->getShape().validateDimExists(d);
    const TTDim& dim = input->getShape().getDim(d);
    // Slots per tile times number of tiles: with tiles of 16 and 2 tiles, an input of 20 samples
    // is treated as holding 32.
    int capacity = dim.getTileSize() * dim.getExternalSize();
    if (dim.getOriginalSize() == capacity) {
      res.push_back(input);
      continue;
    }
    auto copy = make_shared<CTileTensor>(*input);
    copy->reinterpretOriginalSize(d, capacity);
    res.push_back(copy);
  }
  return res;
}

// Pairs output i with the sample count of input i, so both lists must have the same length. The
// batch dimension is looked up for each output, as it need not be the one the inputs use.
CTileTensors HeModel::reinterpretOutputs(const CTileTensors& outputs, const vector<int>& numBatchElements) const
{
  validateAnyInit();
  always_assert(outputsHeTensorMetadata.size() > 0);
  // Outputs without a packed batch dimension have no sample count to restore. That is accepted
  // only in fit mode, and the first output speaks for all.
  if (!outputsHeTensorMetadata[0].getPackedBatchDim().has_value()) {
    always_assert(isFitMode());
    return outputs;
  }
  always_assert(outputs.size() == numBatchElements.size());
  CTileTensors res;
  for (size_t i = 0; i < outputs.size(); ++i) {
    optional<int> optOutputBatchDim = outputsHeTensorMetadata.at(i).getPackedBatchDim();
    always_assert(optOutputBatchDim.has_value());
    int d = *optOutputBatchDim;
    outputs[i]->getShape().validateDimExists(d);
    // A size that is already right needs no copy.
    if (outputs[i]->getShape().getDim(d).getOriginalSize() == numBatchElements[i]) {
      res.push_back(outputs[i]);
      continue;
    }
    auto copy = make_shared<CTileTensor>(*outputs[i]);
    copy->reinterpretOriginalSize(d, numBatchElements[i]);
    res.push_back(copy);
  }
  return res;
}

// Feeds the tensor into the recorded circuit under the label "input", runs it and collects the
// node labelled "output". The runner is shared state of the model, so it is cleared on success and
// on failure alike.
shared_ptr<const CTileTensor> HeModel::runCircuit(shared_ptr<const CTileTensor> input) const
{
  validateCircuitInit();
  always_assert(runner != nullptr);
  // The circuit computes on up to the number of elements it recorded along the batch dim (on exactly that
  // number when the model fixes it), and on nothing else than it recorded.
  int batchDim = -1;
  if (mode.hasInputsBatchDim()) {
    batchDim = *mode.getInputsBatchDim();
    const TTShape& shape = input->getShape();
    shape.validateDimExists(batchDim);
    // The external size is the number of tiles along the dimension: with a tile size of 16, up to
    // 16 samples fit the single tile the circuit takes, and 17 would need a second.
    if (shape.getDim(batchDim).getExternalSize() != 1)
      shape.reportError("Circuit optimization can be used only with number of elements not exceeding the batch size",
                        batchDim);
  }
  // Names the one dimension whose size may differ from the recorded one; -1 allows none, as a
  // fixed batch size demands.
  int anySizeDim = hyperParams.modelSpecifiedFixedBatchSize ? -1 : batchDim;
  auto res = make_shared<CTileTensor>(getHeContext());
  try {
    runner->setByLabelCopy("input", *input, anySizeDim);
    runner->run();
    // The output has to be fetched before clearAfterRun drops the state of the run.
    runner->getCTileTensorByLabel("output", *res);
  } catch (...) {
    // The next run must not start from this one's node states.
    runner->clearAfterRun();
    throw;
  }
  runner->clearAfterRun();
  return res;
}

// Refuses unsuitable inputs first, then trains through fitBegin and fitEpochs. If either throws,
// the state saved beforehand is put back and the exception goes on to the caller.
void HeModel::fit(const EncryptedData& inputs)
{
  validateFitMode();
  validateContext(true, true);
  const FitHyperParams& fhp = hyperParams.fitHyperParams;
  fhp.validateCounts();
  size_t numBatches = inputs.getNumBatches();
  if (numBatches == 0)
    throw invalid_argument("The inputs to fit hold no batch: encrypt the samples into them first "
                           "(ModelIoEncoder.encode_encrypt)");
  // Other models need as many batches as iterations: with 10 iterations, 9 or 11 batches are
  // refused. The exemption hangs on the string getClassNameImpl() returns, so renaming that class
  // would lose it.
  if (getClassNameImpl() != "NeuralNet" && numBatches != static_cast<size_t>(fhp.numberOfIterations))
    throw runtime_error(getClassNameImpl() + "::fit was called with inputs divided into " + to_string(numBatches) +
                        " batches, while the number of iterations defined in the model hyperparameters per epoch is " +
                        to_string(fhp.numberOfIterations) +
                        ". Please provide a different number of elements or set a different number of iterations or "
                        "fit batch size in the model hyperparameters");
  validateFitDepth(inputs);
  // Taken before fitBegin, so it captures the model untouched by this run. It may be empty, hence
  // the test before calling it.
  const function<void()> restore = fitStateRestorer();
  try {
    fitBegin();
    fitEpochs(inputs);
  } catch (...) {
    if (restore)
      restore();
    throw;
  }
}

// Runs fitImpl on each batch of each epoch and calls fitBatchEnd whenever a full fit batch has
// been gathered. The count is kept across epochs, so a fit batch may begin in one epoch and end in
// the next.
void HeModel::fitEpochs(const EncryptedData& inputs)
{
  const FitHyperParams& fhp = hyperParams.fitHyperParams;
  size_t numBatches = inputs.getNumBatches();
  optional<int> fbs = fhp.fitBatchSize;
  int count = 0;
  for (int epoch = 0; epoch < fhp.numberOfEpochs; ++epoch) {
    for (size_t b = 0; b < numBatches; ++b) {
      CTileTensors items = inputs.getBatch(b).getItems();
      ModelIoEncoder::validateNumInputs(static_cast<int>(items.size()),
                                        static_cast<int>(inputsPlainTensorMetadata.size()));
      fitImpl(validateCiAndBootstrapInputs(items));
      // Looked at after each batch; the exception leaves through fit, which restores the model.
      if (getHeContext().wasAbortFlagRaised())
        throw HeModelAbort();
      if (!fbs.has_value()) {
        fitBatchEnd();
        continue;
      }
      // The first input gives the sample count. With a fit batch size of 32, batches of 16 update
      // after every second one, while batches of 24 reach 48 without hitting 32 and are refused.
      count += getNumBatchElements(items).at(0);
      if (count == *fbs) {
        fitBatchEnd();
        count = 0;
      } else if (count > *fbs) {
        throw runtime_error("HeModel::fit - expecting the fit batch size to be a multiple of the system batch size.");
      }
    }
  }
  // Samples still waiting after the last epoch get a final update before training is closed.
  if (count > 0)
    fitBatchEnd();
  fitEnd();
}

// Each weight update leaves the weights where its gradient ended in the chain; without bootstrapping, the
// next fit batch starts from there, so a run needs about the depth of one fit batch times their number. The
// compiled profile tells the depth its simulated fit batches consumed.
void HeModel::validateFitDepth(const EncryptedData& inputs) const
{
  const FitHyperParams& fhp = hyperParams.fitHyperParams;
  int consumed = profile.getModelMeasures().chainIndexConsumedByModel;
  // There is nothing to judge when the context can refresh chain indexes, when no consumption was
  // measured, or when there is no batch dimension to count samples on.
  if (getHeContext().getBootstrappable() || consumed <= 0 || fhp.numberOfIterations < 1 ||
      !mode.hasInputsBatchDim())
    return;
  int batchDim = *mode.getInputsBatchDim();
  const TTShape& layout = profile.getTileLayout();
  if (batchDim >= layout.getNumDims())
    return;
  int simulatedSize = BatchUtils::computeBatchSizeForRandomGeneration(
      true, fhp.fitBatchSize, layout.getDim(batchDim).getTileSize(), requirementForFixedBatchSize);
  // The simulated run is rebuilt as numberOfIterations equal batches per epoch and counted by the
  // same rule as the real one, so the two numbers can be compared.
  int simulated =
      countFitBatches(vector<int>(fhp.numberOfIterations, simulatedSize), fhp.numberOfEpochs, fhp.fitBatchSize);
  vector<int> sizes;
  for (size_t b = 0; b < inputs.getNumBatches(); ++b)
    sizes.push_back(getNumBatchElements(inputs.getBatch(b).getItems()).at(0));
  int run = countFitBatches(sizes, fhp.numberOfEpochs, fhp.fitBatchSize);
  if (simulated < 1 || run <= simulated)
    return;
  // Scales the measured depth to the real number of updates, rounding up: 10 levels over 4
  // simulated updates make (10 * 5 + 3) / 4 = 13 for 5 updates. The product is taken in 64 bits so
  // that long runs do not overflow an int.
  long long needed = (static_cast<long long>(consumed) * run + simulated - 1) / simulated;
  int available = getBaseChainIndex();
  if (needed <= available)
    return;
  throw runtime_error("Training " + to_string(run) +
                      " fit batches without bootstrapping needs a multiplication depth of about " + to_string(needed) +
                      ", while the profile provides " + to_string(available) +
                      " (its simulated fit of " + to_string(simulated) + " batches consumed " + to_string(consumed) +
                      "): compile the model for the number of fit batches it trains on, or use a context that can "
                      "bootstrap");
}

// A single training step: it calls fitImpl alone, so fitBegin, fitBatchEnd and fitEnd are not part
// of it.
void HeModel::fit(const CTileTensors& inputs)
{
  ModelIoEncoder::validateNumInputs(static_cast<int>(inputs.size()), static_cast<int>(inputsPlainTensorMetadata.size()));
  // A step refused midway leaves the model as it was, as a whole fit does.
  const function<void()> restore = fitStateRestorer();
  try {
    fitImpl(validateCiAndBootstrapInputs(inputs));
  } catch (...) {
    if (restore)
      restore();
    throw;
  }
}

// The data is loaded onto this model's context, which predict requires its inputs to share.
shared_ptr<EncryptedData> HeModel::loadEncryptedData(istream& in) const
{
  return loadSaveableAs<EncryptedData>(getHeContext(), in, "EncryptedData");
}

shared_ptr<EncryptedData> HeModel::loadEncryptedDataFromFile(const string& path) const
{
  return loadSaveableFromFileAs<EncryptedData>(getHeContext(), path, "EncryptedData");
}

} // namespace ulvarix
