/*
 * Holds a model's input and output descriptions and uses them to move tensors between their
 * original form and the packed, scaled form that is encrypted. Preprocessing maps dimensions and
 * applies the scale, encryption places the result in tiles at the expected chain index, and
 * decryption followed by postprocessing reverses this. The packing description is found by sending
 * position numbers through the same preprocessing as real data, so the two cannot drift apart. The
 * batch dimension of the first input stands for the whole set of inputs. The descriptions can be
 * saved and loaded without the model.
 */
#include "ai/ModelIoEncoderImpl.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "ai/BatchUtils.h"
#include "ai/HeModel.h"
#include "ai/MetadataListIo.h"
#include "ai/ModelIoEncoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/SaveableRegistration.h"
#include "math/CTileTensor.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"
#include "math/TTEncoder.h"
#include "math/TensorUtils.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registered = registerSaveableClass<ModelIoEncoderImpl>("ModelIoEncoderImpl");

} // namespace

ModelIoEncoderImpl::ModelIoEncoderImpl(const HeContext& he) : he(&he) {}

// Copies the descriptions out of the model, keeping just the address of its context, which must
// therefore stay alive.
ModelIoEncoderImpl::ModelIoEncoderImpl(const HeModel& model)
    : inputsPlainTensorMetadata(model.inputsPlainTensorMetadata), he(&model.getHeContext()),
      isFitMode(model.isFitMode()), inputsHeTensorMetadata(model.inputsHeTensorMetadata),
      outputsHeTensorMetadata(model.outputsHeTensorMetadata)
{
  if (inputsHeTensorMetadata.empty())
    throw runtime_error("ModelIoEncoderImpl: inputsHeTensorMetadata must be non-empty()");
  fitBatchSize = model.getFitHyperParams().fitBatchSize;
  requirementForFixedBatchSize = model.requirementForFixedBatchSize;
  // Fit mode has no outputs to decrypt through this encoder, so descriptions of them point to a
  // model set up inconsistently.
  if (isFitMode && !outputsHeTensorMetadata.empty())
    throw runtime_error("ModelIoEncoderImpl: No outputs should exist in fit mode, " +
                        to_string(outputsHeTensorMetadata.size()) + " outputs are given");
  // Partial descriptions are accepted, for example one without a mapping; the parts that are
  // present must agree.
  for (const HeTensorMetadata& m : inputsHeTensorMetadata)
    m.validate(false);
  for (const HeTensorMetadata& m : outputsHeTensorMetadata)
    m.validate(false);
}

shared_ptr<ModelIoEncoderImpl> HeModel::createIoEncoderImpl() const { return make_shared<ModelIoEncoderImpl>(*this); }

int32_t ModelIoEncoderImpl::getContextId() const { return he->getContextId(); }

// Gives the index in original numbering. Code that works on preprocessed tensors needs
// getPackedBatchDim instead.
optional<int> ModelIoEncoderImpl::getBatchDim() const
{
  return inputsHeTensorMetadata.at(0).plainTensorMetadata.getBatchDim();
}

// Takes the shapes from the plain descriptions; the overload replaces their batch size with
// numElements.
DataPacking ModelIoEncoderImpl::getDataPacking(optional<int> numElements) const
{
  vector<vector<int>> shapes;
  for (const PlainTensorMetadata& m : inputsPlainTensorMetadata)
    shapes.push_back(m.getShape());
  return getDataPacking(shapes, numElements);
}

// For each input and batch, finds which original position fills each packed slot. It numbers the
// original elements, runs the numbers through preprocess and reads off where they land. With a
// batch dimension numElements is required and counts rows over all batches.
DataPacking ModelIoEncoderImpl::getDataPacking(const vector<vector<int>>& shapes, optional<int> numElements) const
{
  const size_t numInputs = inputsHeTensorMetadata.size();
  always_assert(shapes.size() == numInputs);
  always_assert(numInputs > 0);
  optional<int> batchDim = getBatchDim();
  optional<int> packedBatchDim = inputsHeTensorMetadata[0].getPackedBatchDim();
  int batchSize = 0;
  int numBatches = 1;
  if (batchDim.has_value()) {
    always_assert(numElements.has_value());
    if (isFitMode) {
      // A set fit batch size may give several batches; without one the whole data forms a single
      // batch.
      if (fitBatchSize.has_value()) {
        batchSize = *fitBatchSize;
        numBatches = MathUtils::integerDivisionCeil(*numElements, batchSize);
      } else {
        batchSize = *numElements;
      }
    } else {
      batchSize = inputsHeTensorMetadata[0].getSystemBatchSize();
      // Rounded up so that a remainder gets a batch of its own: 10 rows at 4 per batch make 3
      // batches.
      numBatches = MathUtils::integerDivisionCeil(*numElements, batchSize);
    }
  }
  DataPacking packing(numInputs, numBatches);
  vector<shared_ptr<const DoubleTensor>> indexTensors;
  for (size_t e = 0; e < numInputs; ++e) {
    vector<int> shape = shapes[e];
    // The original shape covers the rows of all batches, so positions count through the whole
    // input and not from the start of each batch.
    if (batchDim.has_value())
      shape.at(*batchDim) = *numElements;
    auto index = make_shared<DoubleTensor>(shape);
    packing.setNumSlotsInOrigTensor(index->size(), e);
    // Each element holds its own position. Int positions are exact in a double, so the cast back
    // at the end loses nothing.
    vector<double> positions(index->size());
    for (size_t l = 0; l < positions.size(); ++l)
      positions[l] = static_cast<double>(l);
    // Storage order on both sides: packed slots and original positions run with the first dim fastest,
    // the order the AES client lays out its numbers and the packer walks the tile tensor.
    index->init(positions, true);
    indexTensors.push_back(index);
    for (int k = 0; k < numBatches; ++k) {
      TensorPacking& tp = packing.at(e, k);
      tp.shape = inputsHeTensorMetadata[e].ttShape;
      if (batchDim.has_value() && packedBatchDim.has_value()) {
        // The last batch takes what is left: 10 rows at 4 per batch give sizes 4, 4 and 10 - 4 * 2
        // = 2.
        int size = k + 1 < numBatches ? batchSize : *numElements - batchSize * (numBatches - 1);
        tp.shape.getDim(*packedBatchDim).setOriginalSize(size, false);
      }
      tp.origTensorShape = shape;
      tp.packedToOrigTensorMapping.clear();
    }
  }
  // Scaling is skipped because it would turn positions into other numbers.
  vector<shared_ptr<const DoubleTensor>> preprocessed = preprocess(indexTensors, true);
  vector<BatchUtils::Batch> batches;
  if (numBatches < 2)
    batches.push_back(preprocessed);
  else
    batches = BatchUtils::extractBatches(preprocessed, *packedBatchDim, batchSize);
  // The split was made in packed numbering, after preprocessing. Flattening with the first
  // dimension fastest matches the order in which the positions were numbered, as the mapping
  // requires.
  for (size_t i = 0; i < numInputs; ++i)
    for (int l = 0; l < numBatches; ++l) {
      vector<int>& mapping = packing.at(i, l).packedToOrigTensorMapping;
      for (double v : batches.at(l).at(i)->getFlattened(true))
        mapping.push_back(static_cast<int>(v));
    }
  return packing;
}

// The number of inputs is checked first, so the indexing below stays within the plain
// descriptions.
void ModelIoEncoderImpl::validateInputShapes(const vector<vector<int>>& shapes) const
{
  ModelIoEncoder::validateNumInputs(static_cast<int>(shapes.size()), static_cast<int>(inputsPlainTensorMetadata.size()));
  for (size_t i = 0; i < shapes.size(); ++i)
    validateGivenInputShape(shapes[i], inputsPlainTensorMetadata[i].getShape(), inputsPlainTensorMetadata[i].getBatchDim());
}

void ModelIoEncoderImpl::validateInputs(const vector<shared_ptr<const DoubleTensor>>& inputs) const
{
  vector<vector<int>> shapes;
  for (const auto& t : inputs)
    shapes.push_back(t->getShape());
  validateInputShapes(shapes);
  // Shapes come first, then the values: an infinity or NaN is refused here with the index of its
  // input.
  for (size_t i = 0; i < inputs.size(); ++i)
    inputs[i]->validateFinite("Input " + to_string(i) + " of the model");
}

// Encrypted inputs can be checked by shape only, using the original sizes their tile shapes
// declare.
void ModelIoEncoderImpl::validateInputs(const vector<shared_ptr<const CTileTensor>>& inputs) const
{
  vector<vector<int>> shapes;
  for (const auto& t : inputs)
    shapes.push_back(t->getShape().getOriginalSizes(false));
  validateInputShapes(shapes);
}

// Expects tensors after preprocess, because the bound applies to scaled values.
void ModelIoEncoderImpl::validateEncodedValuesInRange(const vector<shared_ptr<const DoubleTensor>>& preprocessed) const
{
  // A value past the range wraps around the modulus on decryption, and through the decoding it shifts every slot
  // of its ciphertext: the other samples of the batch come back wrong with no sign of it. Only the data owner
  // sees the values in clear, so the check is here.
  const int bits = he->getHeConfigRequirement().withDefaultPrecisions().integerPartPrecision;
  // The limit is exclusive: with 10 integer bits it is 1024, so 1023.9 passes and 1024 does not.
  const double bound = ldexp(1.0, bits);
  for (size_t i = 0; i < preprocessed.size(); ++i) {
    const DoubleTensor& t = *preprocessed[i];
    // Used for the message alone, to state value and limit in the user's own units. With bits 10
    // and scale 2, an input of 600 is encoded as 1200 and reported as 600 against a limit of 512.
    const double scale = i < inputsHeTensorMetadata.size() ? inputsHeTensorMetadata[i].scale : 1.0;
    const double* v = t.data();
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused too.
    for (int k = 0; k < t.size(); ++k)
      if (!(fabs(v[k]) < bound))
        throw invalid_argument(
            "Input " + to_string(i) + " holds the value " + shortNumber(v[k] / scale) +
            ", outside the range the model was compiled for: its context holds values with |x| < 2^" +
            to_string(bits) + " (" + shortNumber(bound / fabs(scale)) +
            " for this input). A value outside the range would spoil every sample encrypted in the same "
            "ciphertext, not only its own: scale the inputs down, or compile the model for more integer bits");
  }
}

// Compares shapes while forgiving two differences: trailing dimensions of size 1 and the size of
// the batch dimension. Takes given by value because it is adjusted before the comparison.
void ModelIoEncoderImpl::validateGivenInputShape(vector<int> given, const vector<int>& expected, optional<int> batchDim)
{
  // For an expected 16, 5 and a given 3, 5, 1 the last 1 is dropped. In the other direction, an
  // expected 16, 5, 1 lets a given 3, 5 gain a 1.
  while (given.size() > expected.size() && given.back() == 1)
    given.pop_back();
  while (given.size() < expected.size() && expected.at(given.size()) == 1)
    given.push_back(1);
  if (batchDim.has_value() && *batchDim >= 0 && *batchDim < static_cast<int>(given.size())) {
    if (*batchDim >= static_cast<int>(expected.size()))
      throw invalid_argument("Batch dimension " + to_string(*batchDim) +
                             " is not a valid dimension in the expected shape " + vectorToString(expected));
    // The number of rows is free, so the expected size is put in its place: 3, 5 becomes 16, 5 and
    // then compares equal.
    given.at(*batchDim) = expected.at(*batchDim);
  }
  TensorUtils::assertShapeEquals(expected, given, 0);
}

vector<shared_ptr<const DoubleTensor>> ModelIoEncoderImpl::preprocess(const vector<shared_ptr<const DoubleTensor>>& inputs,
                                                                      bool skipScaling) const
{
  return layOutAndScale(inputs, skipScaling, false);
}

// Works on copies, so the caller's tensors stay as they are. The mapping is applied first and the
// scale last; a description without a mapping leaves the dimensions alone.
vector<shared_ptr<const DoubleTensor>>
ModelIoEncoderImpl::layOutAndScale(const vector<shared_ptr<const DoubleTensor>>& inputs, bool skipScaling,
                                   bool byOwnSizes) const
{
  vector<shared_ptr<const DoubleTensor>> res;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const HeTensorMetadata& m = inputsHeTensorMetadata.at(i);
    auto t = make_shared<DoubleTensor>(*inputs[i]);
    const TensorDimensionMapping& mapping = m.tensorDimensionMapping;
    if (mapping.getOrder() != 0) {
      // The mapping expects a tensor of its original order, while validation also accepts one that
      // differs in trailing dimensions of size 1.
      t->changeOrder(mapping.getOrigOrder());
      // A general mapping can split a dimension by the tensor's actual sizes, with the layout
      // giving the tile sizes. Otherwise the split follows the sizes stored in the layout.
      if (byOwnSizes && mapping.getIsGeneral())
        mapping.mapTensor(*t, mapping.defaultSplitSizes(t->getShape(), m.ttShape.getTileSizes()));
      else
        mapping.convertTensorFromOrigToPacked(*t, m.ttShape);
    }
    if (!skipScaling && m.scale != 1)
      t->multiplyScalar(m.scale);
    res.push_back(t);
  }
  return res;
}

// Undoes what the model's outputs carry: packed dimensions go back to the original ones, and a
// scale of 4 is removed by multiplying by 0.25. More tensors than described outputs throws through
// at().
vector<shared_ptr<const DoubleTensor>>
ModelIoEncoderImpl::postprocess(const vector<shared_ptr<const DoubleTensor>>& outputs) const
{
  vector<shared_ptr<const DoubleTensor>> res;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const HeTensorMetadata& m = outputsHeTensorMetadata.at(i);
    auto t = make_shared<DoubleTensor>(*outputs[i]);
    if (m.tensorDimensionMapping.getOrder() != 0)
      m.tensorDimensionMapping.convertTensorFromPackedToOrig(*t);
    if (m.scale != 1)
      t->multiplyScalar(1 / m.scale);
    res.push_back(t);
  }
  return res;
}

EncryptedBatch ModelIoEncoderImpl::encodeEncryptBatch(const vector<shared_ptr<const DoubleTensor>>& batch) const
{
  return encodeEncryptRows(batch, false);
}

// Fills the unused rows of the last tile with copies of the real ones instead of leaving them
// empty.
EncryptedBatch ModelIoEncoderImpl::encodeEncryptBatchRepeatingRows(const vector<shared_ptr<const DoubleTensor>>& batch) const
{
  return encodeEncryptRows(batch, true);
}

// Encrypts one preprocessed batch, with one tile tensor for each input in the order of the
// descriptions. Range checking and scaling must already have happened, as nothing here does
// either.
EncryptedBatch ModelIoEncoderImpl::encodeEncryptRows(const vector<shared_ptr<const DoubleTensor>>& batch,
                                                     bool repeatRows) const
{
  always_assert(inputsHeTensorMetadata.size() == batch.size());
  EncryptedBatch res(*he);
  TTEncoder encoder(*he, NONE);
  for (size_t i = 0; i < batch.size(); ++i) {
    const HeTensorMetadata& m = inputsHeTensorMetadata[i];
    auto tensor = make_shared<CTileTensor>(*he);
    // A copy, because padding changes the size of the batch dimension and the model's description
    // must keep its own.
    TTShape shape = m.ttShape;
    optional<int> d = m.getPackedBatchDim();
    const DoubleTensor& vals = *batch[i];
    // Rows are repeated only along a plain batch dimension. Interleaved and diagonalized
    // dimensions, and inputs without a batch dimension, are encrypted as given.
    const bool repeat = repeatRows && d.has_value() && *d < vals.order() && *d < shape.getNumDims() &&
                        !shape.getDim(*d).isInterleaved() && !shape.getDim(*d).isDiagonalized();
    const int rows = repeat ? vals.getDimSize(*d) : 0;
    const int capacity =
        repeat ? MathUtils::integerDivisionCeil(rows, shape.getDim(*d).getTileSize()) * shape.getDim(*d).getTileSize() : 0;
    // Full tiles have no room to fill, and zero rows would leave nothing to copy and a loop below
    // that never advances.
    if (!repeat || rows == 0 || rows == capacity) {
      encoder.encodeEncrypt(*tensor, shape, vals, m.chainIndex);
      res.addItem(tensor);
      continue;
    }
    vector<int> paddedShape = vals.getShape();
    paddedShape[*d] = capacity;
    DoubleTensor padded(paddedShape);
    // Copies whole runs of rows and cuts the last one to fit: 3 rows with tile size 8 go in at 0,
    // 3 and 6, the last being 2 rows long.
    for (int start = 0; start < capacity; start += rows)
      padded.putSlice(*d, start, vals.getSlice(*d, 0, min(rows, capacity - start)));
    // The encoder must see the padded size, or the shape would not match the values it is given.
    shape.getDim(*d).setOriginalSize(capacity, false);
    encoder.encodeEncrypt(*tensor, shape, padded, m.chainIndex);
    // The slots past the real rows hold copies, not zeros: the shape says they are unknown.
    tensor->reinterpretOriginalSize(*d, rows);
    res.addItem(tensor);
  }
  return res;
}

// Returns values still in packed layout and still scaled; postprocess has to follow, after any
// joining of batches.
vector<shared_ptr<const DoubleTensor>> ModelIoEncoderImpl::decryptDecodeBatch(const EncryptedBatch& batch) const
{
  TTEncoder encoder(*he, NONE);
  vector<shared_ptr<const DoubleTensor>> res;
  for (const auto& item : batch.getItems())
    res.push_back(make_shared<DoubleTensor>(encoder.decryptDecodeDouble(*item)));
  return res;
}

// The order of the fields is the format: loadFields reads them in the same sequence.
void ModelIoEncoderImpl::saveImpl(ostream& out) const
{
  BinIoUtils::writeBool(out, isFitMode);
  BinIoUtils::writeOptionalDimInt(out, fitBatchSize);
  metadataio::saveList(out, inputsHeTensorMetadata);
  metadataio::saveList(out, outputsHeTensorMetadata);
  metadataio::saveList(out, inputsPlainTensorMetadata);
}

void ModelIoEncoderImpl::loadImpl(istream& in)
{
  // Read into a copy and taken over whole: a refused load leaves this object as it was.
  ModelIoEncoderImpl loaded(*this);
  loaded.loadFields(in);
  // Leftover content is refused before the copy replaces this object.
  requireContentReadWhole(in);
  *this = std::move(loaded);
}

// Overwrites fields one after another and can throw midway, so loadImpl runs it on a temporary
// copy. The context pointer is not read and stays the one the copy started with.
void ModelIoEncoderImpl::loadFields(istream& in)
{
  isFitMode = BinIoUtils::readBool(in);
  fitBatchSize = BinIoUtils::readOptionalDimInt(in);
  requirementForFixedBatchSize.reset();
  metadataio::loadList(in, inputsHeTensorMetadata);
  metadataio::loadList(in, outputsHeTensorMetadata);
  metadataio::loadList(in, inputsPlainTensorMetadata);
}

} // namespace ulvarix
