/*
 * Chooses batch sizes and converts between whole tensors and batches. Both size functions try the
 * fixed requirement first, then the fit batch size in fit mode, then the system batch size; the
 * first two must be positive, while the system size is returned unchecked. extractBatches turns a
 * list of inputs into a list of batches, and joinBatches goes the other way, with the items of a
 * batch in input order both times.
 */
#include "ai/BatchUtils.h"

#include <stdexcept>
#include <string>

#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"

using namespace std;

namespace ulvarix {

namespace {

// Inputs are cut into batches of this size: a size below one would never advance.
int positiveBatchSize(int size, const char* what)
{
  if (size < 1)
    throw invalid_argument(string("The ") + what + " must be positive, while it is " + to_string(size));
  return size;
}

} // namespace

// In fit mode without a fit batch size the result is nullopt, even when there is a batch
// dimension; the system size is not used as a fallback there.
optional<int> BatchUtils::computeBatchSizeForInputDivision(bool hasBatchDim, bool isFitMode, optional<int> fitBatchSize,
                                                           int systemBatchSize,
                                                           optional<int> requirementForFixedBatchSize)
{
  if (requirementForFixedBatchSize.has_value())
    return positiveBatchSize(*requirementForFixedBatchSize, "fixed batch size");
  if (isFitMode) {
    if (!fitBatchSize.has_value())
      return nullopt;
    always_assert(hasBatchDim);
    return positiveBatchSize(*fitBatchSize, "fit batch size");
  }
  if (hasBatchDim)
    return systemBatchSize;
  return nullopt;
}

// Unlike the division variant, this one gives a number in fit mode without a fit size: the system
// batch size.
int BatchUtils::computeBatchSizeForRandomGeneration(bool isFitMode, optional<int> fitBatchSize, int systemBatchSize,
                                                    optional<int> requirementForFixedBatchSize)
{
  if (requirementForFixedBatchSize.has_value())
    return positiveBatchSize(*requirementForFixedBatchSize, "fixed batch size");
  if (isFitMode && fitBatchSize.has_value())
    return positiveBatchSize(*fitBatchSize, "fit batch size");
  return systemBatchSize;
}

int BatchUtils::getBatchSizeAndVerifyAllSame(const vector<shared_ptr<const CTileTensor>>& tensors, int batchDim)
{
  // Stays -1 when the list is empty, so callers get -1 and no exception.
  int size = -1;
  for (size_t i = 0; i < tensors.size(); ++i) {
    const TTShape& shape = tensors[i]->getShape();
    shape.validateDimExists(batchDim);
    int current = shape.getDim(batchDim).getOriginalSize();
    if (i > 0 && current != size)
      throw runtime_error("Received multiple input items with different number of elements along the batch "
                          "dimension (item 0 has " +
                          to_string(size) + " elements while item " + to_string(i) + " has " + to_string(current));
    size = current;
  }
  return size;
}

// Two inputs of 8 elements with batch size 4 become two batches, each with one slice of either
// input.
vector<BatchUtils::Batch> BatchUtils::extractBatches(const vector<shared_ptr<const DoubleTensor>>& data, int batchDim,
                                                     int batchSize)
{
  always_assert(!data.empty());
  int n = data[0]->getDimSize(batchDim);
  for (size_t i = 0; i < data.size(); ++i) {
    int current = data[i]->getDimSize(batchDim);
    if (current != n)
      throw runtime_error("HE model bad inputs: all inputs must have the same number of elements along the batch "
                          "dimension. Received input #0 with " +
                          to_string(n) + " elements and input #" + to_string(i) + " with " + to_string(current) +
                          " elements");
  }
  vector<Batch> batches;
  for (size_t i = 0; i < data.size(); ++i) {
    vector<shared_ptr<DoubleTensor>> slices = data[i]->getSlices(batchDim, batchSize);
    if (i == 0)
      batches.resize(slices.size());
    // at() throws if a later input gives fewer slices than the first one, which set the number of
    // batches.
    for (size_t b = 0; b < batches.size(); ++b)
      batches[b].push_back(slices.at(b));
  }
  return batches;
}

vector<shared_ptr<const DoubleTensor>> BatchUtils::joinBatches(const vector<Batch>& batches, int batchDim)
{
  always_assert(!batches.empty());
  size_t numItemsPerBatch = batches[0].size();
  // Equal batch lengths make the unchecked batch[i] below valid.
  for (size_t batch = 0; batch < batches.size(); ++batch)
    always_assert(batches.at(batch).size() == numItemsPerBatch);
  vector<shared_ptr<const DoubleTensor>> res;
  for (size_t i = 0; i < numItemsPerBatch; ++i) {
    vector<shared_ptr<const DoubleTensor>> slices;
    for (const Batch& batch : batches)
      slices.push_back(batch[i]);
    res.push_back(DoubleTensor::joinSlices(slices, batchDim));
  }
  return res;
}

} // namespace ulvarix
