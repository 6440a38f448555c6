// Rotations of ciphertext tile tensors along one dim.

#include <stdexcept>

#include "math/CTileTensor.h"
#include "math/TensorIterator.h"

using namespace std;

namespace ulvarix {

namespace {

// The C++ remainder takes the sign of a, so -3 % 4 is -3; adding b and reducing again gives 1.
int nonNegativeMod(int a, int b) { return ((a % b) + b) % b; }

} // namespace

void CTileTensor::rotateAlongDim(int dim, int offset) { pseudoRotateAlongDim(dim, offset, true); }

// Moves the value at index i to i - offset. With real set, the wrap-around must be a true cyclic
// one, which is checked further down; otherwise values may spill into unused slots.
void CTileTensor::pseudoRotateAlongDim(int dim, int offset, bool real)
{
  validatePacked();
  shape.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING}, {UNKNOWN_UNUSED_SLOTS},
                        "pseudoRotateAlongDim");
  if (offset == 0)
    return;
  const TTDim& d = shape.getDim(dim);
  // With a single tile, the index equals the slot in both layouts, so the interleaved routine also
  // serves basic dims.
  if (!d.isInterleaved() && d.getExternalSize() != 1)
    shape.reportError("pseudo-rotation failed: When the rotated dimension is not interleaved, it must "
                      "have an external size of 1",
                      dim);
  pseudoRotateAlongInterleavedDim(dim, offset, real);
  // Without a real rotation values fall out of one end of a tile into the unused slots of every dim, those
  // outside the rotated one as well as its own and those inside it: they are no longer known zeros.
  if (real)
    return;
  for (int d = 0; d < shape.getNumDims(); ++d)
    if (shape.getDim(d).getNumUnusedSlots() > 0)
      setDimUnknown(d);
}

CTileTensor CTileTensor::getPseudoRotateAlongDim(int dim, int offset, bool real) const
{
  CTileTensor res(*this);
  res.pseudoRotateAlongDim(dim, offset, real);
  return res;
}

// Rotating a ciphertext wraps over all its slots. That matches a cycle of this dim only if the dim
// is the outermost one in the tile and has no gaps.
bool CTileTensor::isRealRotate(int dim) const
{
  return shape.getDim(dim).getNumUnusedSlots() == 0 && shape.isFirstNonDegenerateTileDim(dim);
}

void CTileTensor::pseudoRotateAlongInterleavedDim(int dim, int offset, bool real)
{
  if (real && !isRealRotate(dim))
    shape.reportError("Real rotation is only supported when dim is the first non-trivial dimension and "
                      "it doesn't contain any unused slots.",
                      dim);
  int e = shape.getDim(dim).getExternalSize();
  // A multiple of the tile count keeps each value in its tile: with 4 tiles, offset 8 is a shift
  // by 2 slots everywhere.
  if (offset % e == 0) {
    rotateTilesAlongDim(dim, offset / e);
    return;
  }
  vector<int> tileIndices;
  vector<int> rotations;
  prepareRotateOffsets(tileIndices, rotations, dim, offset);
  doRotations(tileIndices, rotations);
}

// Computes, for each tile, the flat position it moves to and the rotation it needs. Doing so
// changes nothing in the tensor.
void CTileTensor::prepareRotateOffsets(vector<int>& tileIndices, vector<int>& rotations, int dim,
                                       int offset) const
{
  int e = shape.getDim(dim).getExternalSize();
  int r = shape.getRotateOffsetOfDim(dim);
  int n = shape.getNumUsedTiles();
  tileIndices.assign(n, 0);
  rotations.assign(n, 0);
  vector<size_t> strides = columnMajorStrides(shape.getExternalSizes());
  TensorIterator it = getExternalIterator();
  do {
    int v = it.getIndices()[dim];
    int diff = v - offset;
    int dest = nonNegativeMod(diff, e);
    // Here v - offset equals dest - q * e, so the tile's values drop by q slots. With e = 4 and
    // offset 1, tile 0 goes to tile 3 with q = 1, taking value 4 to index 3; with offset -5 it
    // goes to tile 1 with q = -1.
    int q = diff < 0 ? (-diff + e - 1) / e : -(diff / e);
    int pos = it.getPos();
    tileIndices[pos] = pos + (dest - v) * static_cast<int>(strides[dim]);
    rotations[pos] = r * q;
  } while (it.next());
}

void CTileTensor::doRotations(const vector<int>& tileIndices, const vector<int>& rotations)
{
  // Results go to a separate vector because a destination may still hold a tile that has not been
  // read yet.
  vector<CTile> fresh;
  fresh.reserve(tiles.size());
  for (size_t i = 0; i < tiles.size(); ++i)
    fresh.emplace_back(*he);
  for (size_t i = 0; i < tiles.size(); ++i) {
    CTile& target = fresh.at(tileIndices[i]);
    target = tiles[i];
    target.rotate(rotations[i]);
  }
  tiles.swap(fresh);
}

void CTileTensor::rotateTilesAlongDim(int dim, int n)
{
  int r = shape.getRotateOffsetOfDim(dim);
  updateTiles([n, r](CTile& t) { t.rotate(n * r); });
}

} // namespace ulvarix
