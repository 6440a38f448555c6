/*
 * Checks and prepares tile tensor shapes whose chosen dimension holds two real values per slot,
 * one in the real and one in the imaginary part. Preprocessing turns such a shape into an ordinary
 * one counted in slots and the real data into a complex tensor. Encoding then walks the tiles of
 * that ordinary shape and writes them under the same flat indices.
 */
#include "math/TTComplexPackUtils.h"

#include <cstdint>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

using namespace std;

namespace ulvarix {

void TTComplexPackUtils::validateDimValues(const TTDim& dim)
{
  if (!dim.getIsComplexPacked())
    return;
  if (dim.isInterleaved())
    throw invalid_argument("complex-packing currently does not support the interleaved mode");
  int n = dim.getOriginalSize();
  int dup = dim.getNumDuplicated();
  // Values are paired up, so an undivided dimension needs an even size. With duplication the
  // copies are paired instead: 4 copies pass and 3 are refused.
  if (dup == 1 && n > 0 && n % 2 == 1)
    throw invalid_argument("complex-packing currently supports only even number of values");
  if (dup != 1 && dup % 2 == 1)
    throw invalid_argument("complex-packing currently supports only even number of duplicated values");
}

bool TTComplexPackUtils::isCompatible(const TTDim& a, const TTDim& b, ActionType actionType)
{
  bool ca = a.getIsComplexPacked();
  bool cb = b.getIsComplexPacked();
  if (!ca && !cb)
    return true;
  switch (actionType) {
  case ADDITIVE_ACTION_TYPE:
    return ca && cb;
  case MULTIPLICATIVE_ACTION_TYPE:
    // Multiplying two packed operands would mix the halves, since (a+bi)(c+di) has real part
    // ac-bd. A packed operand times a real one keeps them apart: (a+bi)c = ac + bci. Hence the
    // real side must be fully duplicated, giving both halves the same factor.
    if (ca == cb)
      return false;
    if (ca)
      return a.getNumDuplicated() == 1 && b.isFullyDuplicated();
    return b.getNumDuplicated() == 1 && a.isFullyDuplicated();
  default:
    return false;
  }
}

int TTComplexPackUtils::getComplexBlockSize(const TTShape& shape, int c)
{
  if (shape.isDiagonalized() && c == 0)
    return shape.getDim(0).getTileSize() * shape.getDim(1).getTileSize();
  return shape.getDim(c).getTileSize();
}

bool TTComplexPackUtils::hasUnusedImaginaryHalves(const TTShape& shape, int c)
{
  const TTDim& dim = shape.getDim(c);
  if (dim.getNumDuplicated() > 1)
    return true;
  // With a block of 4, size 16 fills both halves, while size 12 leaves a remainder of 4 modulo 8.
  // The doubling is done in 64 bits so that it cannot overflow.
  return dim.getOriginalSize() % (2 * static_cast<int64_t>(getComplexBlockSize(shape, c))) != 0;
}

TTShape TTComplexPackUtils::createPreprocessedShapeForComplexPacking(const TTShape& shape)
{
  TTShape res(shape);
  int c = res.getComplexPackedDim();
  res.validateDimExists(c);
  TTDim& dim = res.getDim(c);
  // Both slot counts are read while the dim is still marked complex-packed, before the setters
  // below change it.
  int d = dim.getNumDuplicatedSlots();
  int s = dim.getOriginalSizeSlots();
  dim.setNumDuplicated(d);
  dim.setIsComplexPacked(false);
  dim.setOriginalSize(s, false);
  // Tiles are matched by flat index during encoding, so both shapes must use the same number of
  // them.
  if (res.getNumUsedTiles() != shape.getNumUsedTiles())
    throw runtime_error("Original shape " + shape.toString() + " and result shape " + res.toString() +
                        " has mismatching tile numbers: " + to_string(shape.getNumUsedTiles()) +
                        " vs " + to_string(res.getNumUsedTiles()));
  return res;
}

void TTComplexPackUtils::complexPackingPreprocessing(const TTShape& shape, const DoubleTensor& data,
                                                     TTShape& preprocessedShape, ComplexTensor& packed)
{
  int c = shape.getComplexPackedDim();
  if (c < 0)
    shape.reportError("Cannot perform complex-packing preprocessing: no complex packed dimension", -1);
  int block = shape.getDim(c).getTileSize();
  if (shape.isDiagonalized() && c == 0) {
    // The first tile size must be 1, which makes the block equal to the second tile size. If that
    // is 8, the original size must be a multiple of 16.
    if (shape.getDim(0).getTileSize() > 1)
      shape.reportError("Complex packing of the first diagonalized dimension is currently only "
                        "supported for tile size=1",
                        -1);
    block = shape.getDim(0).getTileSize() * shape.getDim(1).getTileSize();
    if (shape.getDim(0).getOriginalSize() % (2 * block) != 0)
      shape.reportError("Complex packing of the first diagonalized dimension is currently only "
                        "supported for original size which is a multiple of twice the tile sizes "
                        "of the first two dimensions",
                        -1);
  }
  preprocessedShape = createPreprocessedShapeForComplexPacking(shape);
  packed = ComplexTensor::createPacked(data, c, block);
}

void TTComplexPackUtils::encodeComplex(PTileTensor& res, const TTShape& preprocessedShape,
                                       const Encoder& encoder, const ComplexTensor& packed,
                                       int chainIndex, shared_ptr<const TTTileMapping> mapping,
                                       bool fillValues)
{
  int numTiles = preprocessedShape.getNumUsedTiles();
  vector<complex<double>> values;
  for (int k = 0; k < numTiles; ++k) {
    // The buffer is reused between tiles. Without fillValues it stays empty, and the encoder
    // receives an empty vector for each tile.
    values.clear();
    if (fillValues)
      TTEncoder::extractTileValues(values, packed, preprocessedShape, k, mapping);
    encoder.encode(res.getTileByFlatIndexImpl(k), values, chainIndex);
  }
}

} // namespace ulvarix
