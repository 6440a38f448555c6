/*
 * Keeps the plain metadata, dimension mapping and tile layout of one tensor consistent with one
 * another, and derives one part from another. Parts are checked in pairs, so a partly filled
 * object can be saved and loaded while a complete one has to agree throughout. The batch helpers
 * translate the batch dimension between original and packed numbering through the mapping. The
 * fill methods carry sizes across it in either direction, multiplying the packed sizes that make
 * up one original dimension. An order below 1 is how the code recognises an absent part.
 */
#include "ai/HeTensorMetadata.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

using namespace std;

namespace ulvarix {

HeTensorMetadata::HeTensorMetadata(const PlainTensorMetadata& plain, const TensorDimensionMapping& mapping,
                                   const TTShape& shape, int chainIndex, double scale)
    : plainTensorMetadata(plain), tensorDimensionMapping(mapping), ttShape(shape), chainIndex(chainIndex), scale(scale)
{
  validate(true);
}

// With requireAll the three parts must be present; without it an absent part just skips the checks
// that need it. Throws runtime_error at the first mismatch and changes nothing.
void HeTensorMetadata::validate(bool requireAll) const
{
  const int p = plainTensorMetadata.getOrder();
  const int m = tensorDimensionMapping.getOrder();
  const int t = ttShape.getNumDims();
  const string prefix = "Illegal HE tensor metadata: ";
  if (requireAll) {
    if (p < 1)
      throw runtime_error(prefix + "plain tensor metadata is missing");
    if (m < 1)
      throw runtime_error(prefix + "tensor dimension mapping is missing");
    if (t < 1)
      throw runtime_error(prefix + "TT shape is missing");
  }
  if (t >= 1 && ttShape.getNumIncompleteDims() > 1)
    throw runtime_error(prefix + "TT shape " + ttShape.toString(VERBOSITY_REGULAR) +
                        " contains more than one incomplete dimension");
  if (p >= 1 && m >= 1) {
    if (tensorDimensionMapping.getOrigOrder() != p)
      throw runtime_error(prefix + "plain tensor metadata: " + plainTensorMetadata.toString(VERBOSITY_REGULAR) +
                          " has order that mismatches the original order of tensor dimension mapping: " +
                          tensorDimensionMapping.toString(VERBOSITY_REGULAR));
    // An unmapped original dimension has nowhere to go in the layout, so it may hold just one
    // element; a larger one would lose data.
    for (int i = 0; i < p; ++i)
      if (tensorDimensionMapping.origToPackedDims(i).empty() && plainTensorMetadata.getDimSize(i) != 1)
        throw runtime_error(prefix + "plain tensor metadata: " + plainTensorMetadata.toString(VERBOSITY_REGULAR) +
                            " mismatches tensor dimension mapping: " + tensorDimensionMapping.toString(VERBOSITY_REGULAR) +
                            ", unmapped original dimension " + to_string(i) + " must be of size 1 in the original tensor");
  }
  if (m >= 1 && t >= 1) {
    if (m != t)
      throw runtime_error(prefix + "TT shape: " + ttShape.toString(VERBOSITY_REGULAR) +
                          " has number of dims that mismatches the order of tensor dimension mapping: " +
                          tensorDimensionMapping.toString(VERBOSITY_REGULAR));
    // The converse of the check above: a packed dimension that no original one feeds can have no
    // extent beyond 1.
    for (int j = 0; j < t; ++j)
      if (!tensorDimensionMapping.packedToOrigDim(j).has_value() && ttShape.getDim(j).getOriginalSize() != 1)
        throw runtime_error(prefix + text() + ", no original dimension is mapped into dimension " + to_string(j) +
                            " of the TT shape and it should therefore have original size of 1");
    if (p >= 1)
      for (int i = 0; i < p; ++i) {
        // The packed sizes must multiply to the plain size: 12 may be split as 3 and 4, but not as
        // 3 and 5. An unmapped dimension gives the empty product 1, which agrees with the earlier
        // check. The wide type keeps a product of several int sizes from overflowing early.
        long long prod = 1;
        for (int d : tensorDimensionMapping.origToPackedDims(i))
          prod *= ttShape.getDim(d).getOriginalSize();
        if (prod != plainTensorMetadata.getDimSize(i))
          throw runtime_error(prefix + text() + ", the size of plain dimension " + to_string(i) +
                              " mismatches the size of the dimension(s) it is mapped to");
      }
  }
  if (p >= 1 && t >= 1 && m < 1) {
    // Without a mapping the order of dimensions is unknown, so sizes are matched as a multiset.
    // Each match is erased so that it cannot serve twice: plain sizes 5, 5 do not fit a layout of
    // 5, 8.
    vector<int> sizes = ttShape.getOriginalSizes(false);
    bool toleratedOne = false;
    for (int s : plainTensorMetadata.getShape()) {
      auto it = find(sizes.begin(), sizes.end(), s);
      if (it != sizes.end()) {
        sizes.erase(it);
        continue;
      }
      // One size of 1 may be missing from the layout: plain 1, 5, 8 fits a layout of 8, 5, while
      // plain 1, 1, 5, 8 is refused at the second 1.
      if (s == 1 && !toleratedOne) {
        toleratedOne = true;
        continue;
      }
      throw runtime_error(prefix + text() + ", some dimension sizes of the plain tensor do not appear in the TT shape");
    }
  }
}

// Needs the plain metadata and the mapping in place beforehand. The current ttShape is an input to
// the new one, and the full validation afterwards rejects a result that leaves a part missing.
void HeTensorMetadata::populateSimpleTtShape()
{
  ttShape = tensorDimensionMapping.buildSimpleTtShape(plainTensorMetadata, ttShape);
  validate(true);
}

int HeTensorMetadata::getUnmappedPackedDimWithLargestTile() const
{
  return tensorDimensionMapping.getUnmappedPackedDimWithLargestTile(ttShape);
}

int HeTensorMetadata::getSystemBatchSize() const
{
  optional<int> batchDim = plainTensorMetadata.getBatchDim();
  if (!batchDim.has_value())
    return 1;
  int b = *batchDim;
  if (tensorDimensionMapping.getOrder() >= 1) {
    // An unmapped batch dimension has size 1, so there is a single batch element whatever the tile
    // sizes are.
    if (tensorDimensionMapping.origToPackedDims(b).empty()) {
      always_assert(plainTensorMetadata.getDimSize(*batchDim) == 1);
      return 1;
    }
    b = tensorDimensionMapping.origToPackedDim(b);
  }
  // Here b is a packed index, either translated above or, without a mapping, the original index
  // itself.
  ttShape.validateDimExists(b);
  return ttShape.getDim(b).getTileSize();
}

optional<int> HeTensorMetadata::getPackedBatchDim() const
{
  optional<int> batchDim = plainTensorMetadata.getBatchDim();
  // Without a mapping the two numberings coincide, so the original index, or its absence, is
  // already the answer.
  if (!batchDim.has_value() || tensorDimensionMapping.getOrder() < 1)
    return batchDim;
  vector<int> dims = tensorDimensionMapping.origToPackedDims(*batchDim);
  if (dims.empty()) {
    // The size can be looked up only when plain metadata is present.
    if (plainTensorMetadata.getOrder() > 0)
      always_assert(plainTensorMetadata.getDimSize(*batchDim) == 1);
    return nullopt;
  }
  // A batch split over several packed dimensions has no single index to return.
  always_assert(dims.size() == 1);
  return dims[0];
}

void HeTensorMetadata::setBatchDimByPackedDim(int packedDim)
{
  if (tensorDimensionMapping.getOrder() < 1) {
    plainTensorMetadata.setBatchDim(packedDim);
    return;
  }
  optional<int> orig = tensorDimensionMapping.packedToOrigDim(packedDim);
  // Callers must name a packed dimension that some original one maps to, since the batch is stored
  // in original numbering.
  if (!orig.has_value())
    throw invalid_argument("The given packedDim (" + to_string(packedDim) + ") is not mapped to any original dimension");
  plainTensorMetadata.setBatchDim(orig);
}

void HeTensorMetadata::fillOrigSizesFromPlain()
{
  if (tensorDimensionMapping.getOrder() < 1) {
    for (int i = 0; i < plainTensorMetadata.getOrder(); ++i) {
      ttShape.validateDimExists(i);
      ttShape.getDim(i).setOriginalSize(plainTensorMetadata.getDimSize(i), false);
    }
    return;
  }
  // The mapping decides how an original size is divided among its packed dimensions, guided by
  // their tile sizes, so these must be set first.
  ttShape.setOriginalSizes(tensorDimensionMapping.defaultSplitSizes(plainTensorMetadata.getShape(), ttShape.getTileSizes()),
                           true);
}

void HeTensorMetadata::fillPlainFromOrigSizes()
{
  vector<int> shape;
  if (tensorDimensionMapping.getOrder() >= 1) {
    // Starting from 1 and multiplying gives unmapped dimensions size 1, as validate requires;
    // packed sizes 3 and 4 of one original dimension give 12.
    shape.assign(tensorDimensionMapping.getOrigOrder(), 1);
    for (int i = 0; i < tensorDimensionMapping.getOrigOrder(); ++i) {
      int prod = 1;
      for (int d : tensorDimensionMapping.origToPackedDims(i))
        prod *= ttShape.getDim(d).getOriginalSize();
      shape[i] = prod;
    }
  } else {
    shape = ttShape.getOriginalSizes(false);
  }
  plainTensorMetadata.setShape(shape);
}

// The fields carry no tags, so load has to read them in this same order. Partial metadata can be
// saved, but inconsistent metadata throws before anything is written.
streamoff HeTensorMetadata::save(ostream& out) const
{
  validate(false);
  streampos start = out.tellp();
  plainTensorMetadata.save(out);
  tensorDimensionMapping.save(out);
  ttShape.save(out);
  BinIoUtils::writeInt32(out, chainIndex);
  BinIoUtils::writeDouble(out, scale);
  return out.tellp() - start;
}

streamoff HeTensorMetadata::load(istream& in)
{
  streampos start = in.tellg();
  plainTensorMetadata.load(in);
  tensorDimensionMapping.load(in);
  ttShape.load(in);
  chainIndex = BinIoUtils::readInt32(in);
  scale = BinIoUtils::readDouble(in);
  streamoff read = in.tellg() - start;
  // Checked after the byte count is taken, with absent parts accepted just as save accepts them.
  validate(false);
  return read;
}

void HeTensorMetadata::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "HeTensorMetadata", title);
    out << endl;
  }
  out << "Plain tensor metadata: " << plainTensorMetadata << endl;
  out << "Tensor dimension mapping: " << tensorDimensionMapping << endl;
  out << "TT shape: " << ttShape << endl;
  out << "Chain index: " << chainIndex << ", scale factor: " << scale << endl;
}

} // namespace ulvarix
