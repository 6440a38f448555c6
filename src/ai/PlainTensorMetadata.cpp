/*
 * Checks and edits the shape record of a clear-text tensor, whose batch dimension may hold size -1
 * until data arrives. The constructor, setShape and setBatchDim run validate over the whole
 * record, while setDimSize tests just the one new size through validateNewDimSize. The lookups of
 * the height, width and channels dimensions derive an index from the order and channelsLast, and
 * the inline size accessors build on them. Saving and loading depend on the same field order.
 */
#include "ai/PlainTensorMetadata.h"

#include <iostream>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

using namespace std;

namespace ulvarix {

PlainTensorMetadata::PlainTensorMetadata(const vector<int>& shape, bool channelsLast, optional<int> batchDim)
    : shape(shape), channelsLast(channelsLast), batchDim(batchDim)
{
  validate();
}

void PlainTensorMetadata::throwSizesError() const
{
  throw runtime_error("Plain tensor metadata : dimension sizes must be positive, except the batch dimension "
                      "which may have a size of -1. Current values: " +
                      toString(VERBOSITY_REGULAR));
}

// A batch index at or past the end of the shape passes, so an empty shape with batch dimension 0
// is valid; a negative index is refused. With batch dimension 0, {-1, 8} passes and {8, -1}
// throws.
void PlainTensorMetadata::validate() const
{
  if (batchDim.has_value() && *batchDim < 0)
    throw runtime_error("Plain tensor metadata: The specified batch dimension (" + to_string(*batchDim) +
                        ") is negative");
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] > 0)
      continue;
    if (shape[i] == -1 && isBatchDim(static_cast<int>(i)))
      continue;
    throwSizesError();
  }
}

void PlainTensorMetadata::validateNewDimSize(int dim, int size) const
{
  if (size > 0 || (size == -1 && isBatchDim(dim)))
    return;
  throwSizesError();
}

void PlainTensorMetadata::padToDimNum(int n)
{
  if (n < getOrder())
    throw invalid_argument("Can not pad to a number of dimensions smaller than the current order. The required "
                           "number of dimensions is " +
                           to_string(n) + ", while the current order is " + to_string(getOrder()));
  // Sizes of 1 go at the end, so existing indices, the batch dimension's included, keep their
  // meaning: {5, 7} padded to 4 becomes {5, 7, 1, 1}.
  shape.resize(n, 1);
}

void PlainTensorMetadata::setShape(const vector<int>& newShape)
{
  // The check runs on a copy, so a refused shape throws before this object changes.
  PlainTensorMetadata copy(*this);
  copy.shape = newShape;
  copy.validate();
  shape = newShape;
}

void PlainTensorMetadata::setBatchDim(optional<int> newBatchDim)
{
  PlainTensorMetadata copy(*this);
  copy.batchDim = newBatchDim;
  // Moving the batch dimension away from a size of -1 is refused, since that size is valid at the
  // batch index alone.
  copy.validate();
  batchDim = newBatchDim;
}

void PlainTensorMetadata::setDimSize(int dim, int size)
{
  validateNewDimSize(dim, size);
  shape.at(dim) = size;
}

int PlainTensorMetadata::getNumElements() const
{
  int res = 1;
  for (int s : shape)
    res *= (s == -1 ? 1 : s);
  return res;
}

vector<int> PlainTensorMetadata::getShapeWithBatchSize(int batchSize) const
{
  always_assert(batchDim.has_value());
  always_assert(shape.at(*batchDim) == -1);
  vector<int> res = shape;
  res.at(*batchDim) = batchSize;
  return res;
}

vector<int> PlainTensorMetadata::getShapeWithNonDegenerateBatchSize() const
{
  vector<int> res = shape;
  // The order test is needed because validate lets the batch index lie beyond the shape, where
  // res[*batchDim] would be out of bounds.
  if (batchDim.has_value() && *batchDim < getOrder() && res[*batchDim] == -1)
    res[*batchDim] = 2;
  return res;
}

int PlainTensorMetadata::getHeightDim() const
{
  int order = getOrder();
  // Height is index 2 when an order-4 shape has its channels at index 1; in the other accepted
  // cases it is index 1.
  if (order >= 2 && order <= 4)
    return (order == 4 && !channelsLast) ? 2 : 1;
  throw runtime_error("No height dimension in plain tensor metadata " + toString(VERBOSITY_REGULAR));
}

int PlainTensorMetadata::getWidthDim() const
{
  int order = getOrder();
  if (order == 3 || order == 4)
    return (order == 4 && !channelsLast) ? 3 : 2;
  throw runtime_error("No width dimension in plain tensor metadata " + toString(VERBOSITY_REGULAR));
}

int PlainTensorMetadata::getChannelsDim() const
{
  if (getOrder() == 4)
    return channelsLast ? 3 : 1;
  throw runtime_error("No channels dimension in plain tensor metadata " + toString(VERBOSITY_REGULAR));
}

bool PlainTensorMetadata::operator==(const PlainTensorMetadata& other) const
{
  return shape == other.shape && channelsLast == other.channelsLast && batchDim == other.batchDim;
}

streamoff PlainTensorMetadata::save(ostream& out) const
{
  streampos start = out.tellp();
  BinIoUtils::writeDimIntVector(out, shape);
  BinIoUtils::writeBool(out, channelsLast);
  BinIoUtils::writeOptionalDimInt(out, batchDim);
  return out.tellp() - start;
}

streamoff PlainTensorMetadata::load(istream& in)
{
  streampos start = in.tellg();
  shape = BinIoUtils::readDimIntVector(in, 100000);
  channelsLast = BinIoUtils::readBool(in);
  batchDim = BinIoUtils::readOptionalDimInt(in);
  return in.tellg() - start;
}

void PlainTensorMetadata::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "PlainTensorMetadata", title);
    out << endl;
  }
  out << "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0)
      out << ", ";
    out << shape[i];
    if (isBatchDim(static_cast<int>(i)))
      out << " (batch)";
  }
  out << "]";
  // With no dimensions the loop has nowhere to print its batch mark, so the index is printed by
  // itself.
  if (batchDim.has_value() && shape.empty())
    out << " batchDim=" << *batchDim;
  if (verbosity == VERBOSITY_EXTRA_DETAILED)
    out << " (channels last: " << PrintUtils::boolToString(channelsLast) << ")";
}

} // namespace ulvarix
