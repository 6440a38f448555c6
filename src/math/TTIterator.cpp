/*
 * Tracks which dense element the current slot of the current tile holds, one logical index per
 * dim. The external iterator picks the tile and the internal one the slot; moves of the internal
 * one come back through set(), which refreshes the affected dims and the running counts of invalid
 * and unknown dims. A change of tile goes through resetDataForNewTile(), which recounts from slot
 * 0. A slot is used when no dim is invalid.
 */
#include "math/TTIterator.h"

#include <iostream>
#include <sstream>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/TTDiagUtils.h"
#include "math/TTShape.h"

using namespace std;

namespace ulvarix {

namespace {

// Called from the first member initializer, so an incomplete shape fails before its sizes are
// read.
const TTShape& checkedComplete(const TTShape& shape)
{
  always_assert(!shape.isIncomplete());
  return shape;
}

} // namespace

TTIterator::TTIterator(const TTShape& s)
    : internalIterator(checkedComplete(s).getTileSizes(), false),
      externalIterator(s.getExternalSizes(), true), originalIterator(s.getOriginalSizes(false), true),
      shape(s)
{
  int n = shape.getNumDims();
  for (int i = 0; i < n; ++i) {
    const TTDim& d = shape.getDim(i);
    // A duplicated dim counts its copies instead of its elements: with 4 copies, logical indices 0
    // to 3 are valid.
    logicalSizes.push_back(d.getNumDuplicated() > 1 ? d.getNumDuplicated() : d.getOriginalSize());
  }
  logicalAtTileStart.assign(n, 0);
  logicalCurrent.assign(n, 0);
  logicalValid.assign(n, true);
  complexPackedDim = shape.getComplexPackedDim();
  if (complexPackedDim >= 0) {
    // Flat distance between neighbours along the complex packed dim, dim 0 varying fastest:
    // original sizes 3 and 4 packed along dim 1 give 3, so the imaginary part sits 3 after the
    // real one.
    int stride = 1;
    for (int i = 0; i < complexPackedDim; ++i)
      stride *= shape.getDim(i).getOriginalSize();
    complexPackedDimStride = stride;
  }
  if (shape.isDiagonalized()) {
    diagonalized = true;
    diagUtils = make_shared<TTDiagUtils>(shape);
  }
  internalIterator.setTarget(*this);
  resetDataForNewTile();
}

TTIterator::TTIterator(const TTIterator& other)
    : TensorIteratorTarget(other), internalIterator(other.internalIterator),
      externalIterator(other.externalIterator), logicalSizes(other.logicalSizes),
      logicalAtTileStart(other.logicalAtTileStart), logicalCurrent(other.logicalCurrent),
      logicalValid(other.logicalValid), numInvalidDims(other.numInvalidDims),
      numUnknownDims(other.numUnknownDims), complexPackedDim(other.complexPackedDim),
      complexPackedDimStride(other.complexPackedDimStride), diagonalized(other.diagonalized),
      tileOutside(other.tileOutside), originalIterator(other.originalIterator), shape(other.shape),
      diagUtils(other.diagUtils)
{
  // Moves of the copy have to update its own counts, not those of other.
  internalIterator.setTarget(*this);
}

TTIterator::~TTIterator() = default;

int TTIterator::computeTileStart(int dim) const
{
  const TTDim& d = shape.getDims()[dim];
  int e = externalIterator.getIndices()[dim];
  return d.isInterleaved() ? e : e * d.getTileSize();
}

// With external size 3 and tile size 4, tile 1 holds 4, 5, 6, 7 when plain and 1, 4, 7, 10 when
// interleaved.
int TTIterator::computeLogical(int dim, int inTile) const
{
  const TTDim& d = shape.getDims()[dim];
  if (d.isInterleaved())
    return logicalAtTileStart[dim] + inTile * d.getExternalSize();
  return logicalAtTileStart[dim] + inTile;
}

// Shifts the counts only when the validity of the dim flips. While a dim is invalid,
// originalIterator keeps its last valid index, so getOriginalPos() has meaning only if isUsed(). A
// complex packed dim steps by 2: with size 5, slots 0, 1, 2 start at elements 0, 2, 4, and slot 3
// gives 6, which is invalid.
void TTIterator::updateLogicalCurrent(int dim, int logical)
{
  if (dim == complexPackedDim)
    logical *= 2;
  if (logical == logicalCurrent[dim])
    return;
  logicalCurrent[dim] = logical;
  bool valid = logical < logicalSizes[dim];
  if (valid != logicalValid[dim]) {
    logicalValid[dim] = valid;
    int delta = valid ? -1 : 1;
    numInvalidDims += delta;
    if (shape.getDims()[dim].getAreUnusedSlotsUnknown())
      numUnknownDims += delta;
  }
  if (valid && shape.getDims()[dim].getOriginalSize() >= 2)
    originalIterator.set(dim, logical);
}

// Both logical indices depend on both in-tile indices, so a move along either dim refreshes the
// two.
void TTIterator::updateDiagonal()
{
  const vector<int>& ext = externalIterator.getIndices();
  const vector<int>& in = internalIterator.getIndices();
  pair<int, int> rc = diagUtils->computeLogicalInTile(ext[0], ext[1], in[0], in[1]);
  updateLogicalCurrent(0, rc.first);
  updateLogicalCurrent(1, rc.second);
}

void TTIterator::set(int dim, int value)
{
  if (diagonalized && dim < 2)
    updateDiagonal();
  else
    updateLogicalCurrent(dim, computeLogical(dim, value));
}

// Adds to the counts without looking at the previous state, so they must be zeroed first and each
// dim recorded once.
void TTIterator::recordDim(int dim, int logical)
{
  if (dim == complexPackedDim)
    logical *= 2;
  logicalCurrent[dim] = logical;
  bool valid = logical < logicalSizes[dim];
  logicalValid[dim] = valid;
  if (!valid) {
    ++numInvalidDims;
    if (shape.getDims()[dim].getAreUnusedSlotsUnknown())
      ++numUnknownDims;
    tileOutside = true;
  } else if (shape.getDims()[dim].getOriginalSize() >= 2)
    originalIterator.set(dim, logical);
}

void TTIterator::resetDataForNewTile()
{
  // Rewinding comes before the counts are zeroed, as it may call set() and shift them.
  internalIterator.setPos(0);
  numInvalidDims = 0;
  numUnknownDims = 0;
  tileOutside = false;
  int n = shape.getNumDims();
  for (int d = 0; d < n; ++d)
    logicalAtTileStart[d] = computeTileStart(d);
  if (diagonalized) {
    const vector<int>& ext = externalIterator.getIndices();
    pair<int, int> rc = diagUtils->computeLogicalInTile(ext[0], ext[1], 0, 0);
    logicalAtTileStart[0] = rc.first;
    logicalAtTileStart[1] = rc.second;
  }
  for (int d = 0; d < n; ++d)
    recordDim(d, logicalAtTileStart[d]);
}

bool TTIterator::nextInTile() { return internalIterator.next(); }

// Unless diagonalized, logical indices only grow along a dim, so the first invalid one ends it:
// the dim returns to 0 and the step carries into the dim before. With original size 6 and tile
// size 4, tile 1 yields in-tile indices 0 and 1 (elements 4 and 5), then carries. Diagonalized
// tiles are searched slot by slot.
bool TTIterator::nextUsedInTile()
{
  if (diagonalized) {
    bool res;
    do
      res = nextInTile();
    while (res && numInvalidDims != 0);
    return res;
  }
  if (tileOutside)
    return false;
  for (int d = shape.getNumDims() - 1; d >= 0; --d) {
    if (internalIterator.nextDim(d)) {
      if (logicalValid[d])
        return true;
      internalIterator.set(d, 0);
      // Index 0 is the tile start, which is valid in each dim once tileOutside is known to be
      // false.
      always_assert(logicalValid[d]);
    }
  }
  return false;
}

// The reset also runs when no tile is left, so the data matches wherever the external iterator
// then stands.
bool TTIterator::nextTile()
{
  bool res = externalIterator.next();
  resetDataForNewTile();
  return res;
}

void TTIterator::setTile(int flatIndex)
{
  externalIterator.setPos(flatIndex);
  resetDataForNewTile();
}

void TTIterator::setExternalIndex(int dim, int index)
{
  externalIterator.set(dim, index);
  resetDataForNewTile();
}

void TTIterator::debugPrint(ostream& out) const
{
  out << "Tile tensor iterator: Shape=" << shape.toString() << endl;
  out << "    Internal: " << internalIterator << endl;
  out << "    External: " << externalIterator << endl;
  out << "    Original: " << originalIterator << endl;
  out << "    logical at tile start:" << logicalAtTileStart << endl;
  out << "    logical current: " << logicalCurrent << endl;
  out << "    logical valid:";
  for (bool v : logicalValid)
    out << " " << (v ? "T" : "F");
  out << endl;
  out << "    invalid/unknowns: " << numInvalidDims << " / " << numUnknownDims << endl;
}

// Recounts the invalid dims to check the running counts first, then gathers the mismatches with
// the expected values into one error. The original position is compared only for a slot expected
// to be used.
void TTIterator::assertEquals(int internalPos, int externalPos, int originalPos, bool used, bool unknown)
{
  int inv = 0;
  int unk = 0;
  for (size_t d = 0; d < logicalValid.size(); ++d)
    if (!logicalValid[d]) {
      ++inv;
      if (shape.getDims()[d].getAreUnusedSlotsUnknown())
        ++unk;
    }
  always_assert_msg(numInvalidDims == inv, "Internal: num invalid");
  always_assert_msg(numUnknownDims == unk, "Internal: num unknowns");
  ostringstream lines;
  if (internalPos != getInternalPos())
    lines << "Expecting internal pos=" << internalPos << endl;
  if (externalPos != getExternalPos())
    lines << "Expecting external pos=" << externalPos << endl;
  if (used != isUsed())
    lines << "Expecting used=" << used << endl;
  if (unknown != isUnknown())
    lines << "Expecting unknown=" << unknown << endl;
  if (used && originalPos != getOriginalPos())
    lines << "Expecting original pos=" << originalPos << endl;
  string text = lines.str();
  if (text.empty())
    return;
  debugPrint(cout);
  cout << endl << "ERROR: " << text << endl;
  throw runtime_error("TTIterator assertion failed: " + text);
}

ostream& operator<<(ostream& out, const TTIterator& it)
{
  it.debugPrint(out);
  return out;
}

} // namespace ulvarix
