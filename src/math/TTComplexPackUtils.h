#ifndef SRC_MATH_TTCOMPLEXPACKUTILS_H_
#define SRC_MATH_TTCOMPLEXPACKUTILS_H_

#include <memory>

#include "math/TTDim.h"

namespace ulvarix {

class ComplexTensor;
class DoubleTensor;
class Encoder;
class PTileTensor;
class TTShape;
class TTTileMapping;

/// Packing of two real values per slot along one dim of a shape.
class TTComplexPackUtils
{
public:
  static void validateDimValues(const TTDim& dim);
  static bool isCompatible(const TTDim& a, const TTDim& b, ActionType actionType);

  /// The packing block of the complex-packed dim c: its tile size, or T0 x T1 for dim 0 of a
  /// diagonalized shape.
  static int getComplexBlockSize(const TTShape& shape, int c);

  /// Whether some used slot along the complex-packed dim c holds no element in its imaginary half: the
  /// dim's size is not a multiple of twice its packing block, or the dim is duplicated. The shape cannot
  /// mark such halves unknown, since the slot itself is used.
  static bool hasUnusedImaginaryHalves(const TTShape& shape, int c);

  static TTShape createPreprocessedShapeForComplexPacking(const TTShape& shape);
  static void complexPackingPreprocessing(const TTShape& shape, const DoubleTensor& data,
                                          TTShape& preprocessedShape, ComplexTensor& packed);

  static void encodeComplex(PTileTensor& res, const TTShape& preprocessedShape, const Encoder& encoder,
                            const ComplexTensor& packed, int chainIndex,
                            std::shared_ptr<const TTTileMapping> mapping, bool fillValues);
};

} // namespace ulvarix

#endif /* SRC_MATH_TTCOMPLEXPACKUTILS_H_ */
