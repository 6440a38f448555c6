/*
 * Turns a model's plain inputs into encrypted batches and encrypted outputs back into plain
 * tensors. It handles splitting, joining and refusals, while the implementation object does the
 * layout, scaling and encryption of a single batch. Inputs pass through validation, division into
 * batches, preprocessing and a range check before encryption; outputs are decrypted, joined in
 * packed layout and then postprocessed. Inputs already encrypted in the generic layout take
 * another path, where they are lowered to a suitable chain index and permuted into the model's
 * tile shapes. An encoder built from a context alone needs a load before these operations work.
 */
#include "ai/ModelIoEncoder.h"

#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "ai/BatchUtils.h"
#include "ai/HeModel.h"
#include "ai/ModelIoEncoderImpl.h"
#include "hebase/DecryptionCheck.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/LoadUtils.h"
#include "hebase/utils/SaveableRegistration.h"
#include "math/CTileTensor.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/GenericPackingUtils.h"
#include "math/TTPermutator.h"

using namespace std;

namespace ulvarix {

namespace {

// Runs during static initialization, registering the class under the same name that
// getClassNameImpl returns.
const bool registered = registerSaveableClass<ModelIoEncoder>("ModelIoEncoder");

// A model's user chose its inputs and its compile requirements, not the tile operations inside it: the remedies of
// a wrap found in its output are said in those terms.
const char* const modelOutputRemedies =
    "Keep the model's inputs inside the range it was compiled for, and small enough that the values the model "
    "computes from them (each layer's outputs, the squared distances of k-means, their sums) stay inside it too: "
    "the plain model's predict on the same inputs shows those values. Or compile the model again for more integer "
    "bits (set_integer_part_precision in its HeRunRequirements)";

// Runs the given decryption and rethrows a wrap error with advice a model's user can act on. Other
// exceptions pass through unchanged.
template <typename F>
auto withModelRemedies(F decrypt) -> decltype(decrypt())
{
  try {
    return decrypt();
  } catch (const DecryptionWrapError& e) {
    throw e.withRemedies(modelOutputRemedies, "Decryption of the model's output");
  }
}

} // namespace

// The context is kept by address, so it has to outlive the encoder or be replaced through
// setHeContext.
ModelIoEncoder::ModelIoEncoder(const HeContext& he) : he(&he) {}

ModelIoEncoder::ModelIoEncoder(const HeModel& model)
    : he(&model.getHeContext()), impl(model.getIoEncoderImpl()), madeFromModel(true)
{
}

void ModelIoEncoder::validateNumInputs(int given, int required)
{
  if (given != required)
    throw runtime_error("The model requires " + to_string(required) + " input(s), " + to_string(given) +
                        " input(s) given");
}

// The single gate to the implementation: methods that go through it fail with a clear message on
// an encoder that has not been loaded, instead of dereferencing null.
const ModelIoEncoderImpl& ModelIoEncoder::getImpl() const
{
  if (!impl)
    throw runtime_error("ModelIoEncoder has no model description; load one before use");
  return *impl;
}

const vector<HeTensorMetadata>& ModelIoEncoder::getInputsHeTensorMetadata() const
{
  return getImpl().getInputsHeTensorMetadata();
}

// The implementation keeps its own context pointer, so both must be switched together; otherwise
// encryption would go on using the earlier context.
void ModelIoEncoder::setHeContext(const HeContext& context)
{
  he = &context;
  if (impl)
    impl->setHeContext(context);
}

int32_t ModelIoEncoder::getContextId() const { return he->getContextId(); }

// Appends to data, leaving batches it already holds in place. Nothing is added until all batches
// have been laid out and have passed the range check, so a value out of range does not leave data
// half filled.
void ModelIoEncoder::encodeEncrypt(EncryptedData& data, const vector<shared_ptr<const DoubleTensor>>& inputs) const
{
  const ModelIoEncoderImpl& im = getImpl();
  im.validateInputs(inputs);
  im.validateWholeInputs(inputs);
  optional<int> batchDim = im.getBatchDim();
  // No value means the inputs are not divided and go through as one batch.
  optional<int> size = BatchUtils::computeBatchSizeForInputDivision(
      batchDim.has_value(), im.getIsFitMode(), im.getFitBatchSize(), im.getInputsHeTensorMetadata().at(0).getSystemBatchSize(),
      im.getRequirementForFixedBatchSize());
  vector<BatchUtils::Batch> batches;
  if (size.has_value()) {
    // A fixed batch size is only meaningful for inputs that have a batch dimension.
    always_assert(batchDim.has_value());
    // A batch the model fixes is encrypted whole: a remainder of rows would meet a layout made for the full batch.
    const int rows = inputs.at(0)->getDimSize(*batchDim);
    // With a fixed batch of 16, inputs of 16 or 32 rows pass and 40 rows are refused, because 40 %
    // 16 leaves 8.
    if (const optional<int> fixed = im.getRequirementForFixedBatchSize(); fixed.has_value() && rows % *fixed != 0)
      throw invalid_argument("The model was compiled for a batch of " + to_string(*fixed) + " rows (the batch size " +
                             "the model fixes); the input has " + to_string(rows) + ": give it " + to_string(*fixed) +
                             " rows, or a multiple of " + to_string(*fixed) + " (each " + to_string(*fixed) +
                             " encrypted as one batch)");
    // The split happens before preprocessing, so it uses the batch dimension in original
    // numbering.
    batches = BatchUtils::extractBatches(inputs, *batchDim, *size);
  }
  else
    batches.push_back(inputs);
  // The range check follows preprocessing because the limit applies to the scaled values that get
  // encoded, not to the raw inputs.
  for (BatchUtils::Batch& batch : batches) {
    batch = im.preprocess(batch, false);
    im.validateEncodedValuesInRange(batch);
  }
  for (const BatchUtils::Batch& batch : batches)
    data.addBatch(im.encodeEncryptBatch(batch));
}

void ModelIoEncoder::encodeEncryptRandomInputs(EncryptedData& data, size_t numBatches) const
{
  const ModelIoEncoderImpl& im = getImpl();
  always_assert(!getInputsHeTensorMetadata().empty());
  vector<shared_ptr<const DoubleTensor>> tensors;
  for (const HeTensorMetadata& m : im.getInputsHeTensorMetadata()) {
    // The tensors are made directly in the packed shape, so they skip preprocess and the batch
    // dimension is addressed by its packed index.
    vector<int> shape = m.ttShape.getOriginalSizes(false);
    optional<int> packedBatchDim = m.getPackedBatchDim();
    if (packedBatchDim.has_value())
      shape.at(*packedBatchDim) = BatchUtils::computeBatchSizeForRandomGeneration(
          im.getIsFitMode(), im.getFitBatchSize(), im.getInputsHeTensorMetadata().at(0).getSystemBatchSize(),
          im.getRequirementForFixedBatchSize());
    auto t = make_shared<DoubleTensor>(shape);
    t->initRandom();
    tensors.push_back(t);
  }
  // The same random tensors are encrypted again for each batch, so batches share their plain
  // values.
  for (size_t i = 0; i < numBatches; ++i)
    data.addBatch(im.encodeEncryptBatch(tensors));
}

vector<shared_ptr<const DoubleTensor>> ModelIoEncoder::decryptDecodeOutputs(const EncryptedData& outputs) const
{
  const ModelIoEncoderImpl& im = getImpl();
  const vector<HeTensorMetadata>& outMeta = im.getOutputsHeTensorMetadata();
  // The first output decides for the whole set whether there is a batch to join along. With no
  // outputs described there is none.
  optional<int> outBatchDim = outMeta.empty() ? nullopt : outMeta[0].getPackedBatchDim();
  if (outputs.getNumBatches() == 0)
    throw invalid_argument("The outputs to decrypt hold no batch: pass the EncryptedData a prediction filled");
  // Several batches can arise when the outputs carry a batch and the run either is not fit mode or
  // is fit mode with a set batch size. Fit without such a size takes the whole data as one batch.
  if (outBatchDim.has_value() && (!im.getIsFitMode() || im.getFitBatchSize().has_value())) {
    vector<BatchUtils::Batch> batches;
    for (size_t i = 0; i < outputs.getNumBatches(); ++i)
      batches.push_back(withModelRemedies([&] { return im.decryptDecodeBatch(outputs.getBatch(i)); }));
    // Joining comes first because the decrypted batches are still in packed layout, where
    // outBatchDim is valid; postprocess then restores the original dimensions and undoes the
    // scale.
    return im.postprocess(BatchUtils::joinBatches(batches, *outBatchDim));
  }
  if (outputs.getNumBatches() != 1)
    throw invalid_argument("The outputs to decrypt hold " + to_string(outputs.getNumBatches()) +
                           " batches, where this model's outputs come in one: decrypt each batch with the "
                           "EncryptedBatch form");
  return im.postprocess(withModelRemedies([&] { return im.decryptDecodeBatch(outputs.getBatch(0)); }));
}

// Handles one batch on its own, so there is nothing to join and no batch count to check.
vector<shared_ptr<const DoubleTensor>> ModelIoEncoder::decryptDecodeOutputs(const EncryptedBatch& batch) const
{
  const ModelIoEncoderImpl& im = getImpl();
  return im.postprocess(withModelRemedies([&] { return im.decryptDecodeBatch(batch); }));
}

shared_ptr<const DoubleTensor> ModelIoEncoder::decryptDecodeOutput(const EncryptedData& outputs) const
{
  vector<shared_ptr<const DoubleTensor>> res = decryptDecodeOutputs(outputs);
  // A model with several outputs is refused rather than having the others silently dropped.
  if (res.size() != 1)
    throw runtime_error("Decrypt decode of a single output failed: the decrypted result contains" +
                        to_string(res.size()) + " outputs. Use decryptDecodeOutputs() instead");
  return res[0];
}

DataPacking ModelIoEncoder::getDataPacking(optional<int> numElements) const { return getImpl().getDataPacking(numElements); }

// Works in stages: align chain indexes, plan, permute, then append. Batches reach data only after
// all of them have been built, so a failure in an earlier stage leaves it untouched.
bool ModelIoEncoder::adjustGenericPackingInputs(EncryptedData& data,
                                                const vector<shared_ptr<const CTileTensor>>& inputs) const
{
  const ModelIoEncoderImpl& im = getImpl();
  im.validateInputs(inputs);
  vector<shared_ptr<const CTileTensor>> aligned = alignGenericPackingInputsCi(inputs);
  // Inputs without a batch dimension count as one element. Otherwise the inputs must agree on
  // their number of rows, which getDataPacking then divides into the model's batches.
  int batchSize = 1;
  optional<int> batchDim = im.getBatchDim();
  if (batchDim.has_value())
    batchSize = BatchUtils::getBatchSizeAndVerifyAllSame(aligned, *batchDim);
  DataPacking packing = getDataPacking(batchSize);
  const vector<HeTensorMetadata>& meta = getInputsHeTensorMetadata();
  // Every re-packing is planned before any runs: a context whose rotation keys were chosen for the model alone
  // is refused up front, naming the setting that gives it the keys, and data is left as it was.
  vector<vector<unique_ptr<TTPermutator>>> plans(packing.getNumBatches());
  for (size_t i = 0; i < packing.getNumBatches(); ++i)
    for (size_t j = 0; j < aligned.size(); ++j) {
      // The packing is indexed by input first and batch second, while plans is indexed the other
      // way round because batches are assembled one at a time.
      const TensorPacking& tp = packing.at(j, i);
      auto coords = tp.getPackedToOrigCordsMapping(aligned[j]->getShape().getNumDims());
      // Each plan reads from the aligned tensor of input j, so one generic input can feed several
      // model batches.
      plans[i].push_back(make_unique<TTPermutator>(*aligned[j], coords, tp.shape, 1.0));
      if (!plans[i].back()->getUnsupportedRotations().empty())
        throw invalid_argument(
            "This model's context lacks the rotation keys that re-packing generically packed inputs takes: its "
            "profile was compiled for inputs from the model's encoder, and its keys cover the model's own "
            "rotations only. Compile the model for such inputs: set_simple_generic_packing() in its "
            "HeRunRequirements (it combines with set_not_secure()), or "
            "set_explicit_he_config_requirement_for_generic_packing() with the requirement the inputs were packed "
            "under");
    }
  vector<EncryptedBatch> batches;
  bool changed = false;
  for (size_t i = 0; i < plans.size(); ++i) {
    EncryptedBatch batch(*he);
    for (size_t j = 0; j < plans[i].size(); ++j) {
      auto packed = make_shared<CTileTensor>(*he);
      plans[i][j]->getPermutation(*packed);
      // Compared before the lowering below, so that it records a level used by the permutation
      // itself and not one dropped to meet the model's chain index.
      if (packed->getChainIndex() != aligned[j]->getChainIndex())
        changed = true;
      // A chain index can be lowered here but not raised, so a tensor already at or below the
      // model's index is left alone. Bootstrappable contexts skip this step.
      if (!he->getBootstrappable() && meta.at(j).chainIndex < packed->getChainIndex())
        packed->setChainIndex(meta.at(j).chainIndex);
      batch.addItem(packed);
    }
    batches.push_back(batch);
  }
  for (const EncryptedBatch& batch : batches)
    data.addBatch(batch);
  return changed;
}

vector<shared_ptr<const CTileTensor>>
ModelIoEncoder::alignGenericPackingInputsCi(const vector<shared_ptr<const CTileTensor>>& inputs) const
{
  const vector<HeTensorMetadata>& meta = getInputsHeTensorMetadata();
  vector<shared_ptr<const CTileTensor>> res;
  for (size_t i = 0; i < inputs.size(); ++i) {
    int currCi = inputs[i]->getChainIndex();
    int expectedChainIndex = meta.at(i).chainIndex;
    // Inputs must come at the chain index of generic packing in this context; one that has already
    // been computed on is rejected.
    always_assert(currCi == GenericPackingUtils::getChainIndex(getHeContext()));
    bool bootstrappable = he->getBootstrappable();
    if (!bootstrappable)
      always_assert(currCi >= expectedChainIndex);
    // With an expected index of 5, inputs at 5 or 6 pass unchanged and one at 9 is lowered to 6.
    // Bootstrappable contexts take the input as it is.
    if (bootstrappable || currCi <= expectedChainIndex + 1) {
      res.push_back(inputs[i]);
      continue;
    }
    // One level above the model's chain index stays for the re-packing.
    auto lowered = make_shared<CTileTensor>(*inputs[i]);
    // Done on a copy, since the caller's tensor is shared and const.
    lowered->setChainIndex(expectedChainIndex + 1);
    res.push_back(lowered);
  }
  return res;
}

vector<int> ModelIoEncoder::getInputChainIndexes() const
{
  vector<int> res;
  for (const HeTensorMetadata& m : getInputsHeTensorMetadata())
    res.push_back(m.chainIndex);
  return res;
}

// Writes the implementation alone; loadImpl reads it back as a saveable object of its own.
void ModelIoEncoder::saveImpl(ostream& out) const { getImpl().save(out); }

void ModelIoEncoder::loadImpl(istream& in)
{
  shared_ptr<Saveable> loaded = Saveable::load(*he, in);
  // The stream names the type of the object it holds, so a valid saved object of another class can
  // arrive here and has to be refused.
  auto loadedImpl = dynamic_pointer_cast<ModelIoEncoderImpl>(loaded);
  if (!loadedImpl)
    throw runtime_error("Expected input to contain an object of type ModelIoEncoder. Instead found " +
                        loaded->getClassNameImpl());
  requireContentReadWhole(in);
  // An encoder made from a model would otherwise become another model's: its data would reach the model mapped and
  // selected for that other one (a tree model's features by other thresholds), and the results look right.
  if (madeFromModel && impl) {
    // The two descriptions are compared by their saved bytes, which covers what the implementation
    // saves without a field by field comparison.
    ostringstream own;
    ostringstream given;
    impl->save(own);
    loadedImpl->save(given);
    if (own.str() != given.str())
      throw invalid_argument("The saved encoder describes another model than the one this encoder was made from: "
                             "load it into an encoder made from the context, and use it with its own model");
  }
  // Assigned last, so a refused load leaves the earlier implementation in use.
  impl = loadedImpl;
}

} // namespace ulvarix
