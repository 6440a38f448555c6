#ifndef SRC_MATH_TTDIAGUTILS_H_
#define SRC_MATH_TTDIAGUTILS_H_

#include <utility>

#include "math/TTShape.h"

namespace ulvarix {

class CTileTensor;
class TileTensor;

/// Sizes of the diagonal packing of dims 0 and 1 of a diagonalized shape, and the map from tile
/// coordinates of those dims to matrix coordinates.
class TTDiagUtils : public Printable
{
  TTShape shape;
  int tileSize0 = 1;
  int tileSize1 = 1;
  int blockSize0 = 1;
  int blockSize1 = 1;
  int tilesInBlock = 1;
  int numBabySteps = 1;

public:
  explicit TTDiagUtils(const TTShape& shape);
  ~TTDiagUtils() override = default;

  static void validateShape(const TTShape& shape);

  int getNumBabySteps() const { return numBabySteps; }
  int getTilesInBlock() const { return tilesInBlock; }
  const TTShape& getShape() const { return shape; }

  /// The (row, column) held by in-tile position (t0, t1) of the tile at external indices (e0, e1).
  std::pair<int, int> computeLogicalInTile(int e0, int e1, int t0, int t1) const;

  /// Replaces res by the product of a diagonally packed matrix (this object's shape) and a vector.
  void computeMatrixVectorMultiplication(CTileTensor& res, const TileTensor& matrix,
                                         const CTileTensor& vector) const;
  void computeMatrixVectorMultiplicationGpuOptimized(CTileTensor& res, const TileTensor& matrix,
                                                     const CTileTensor& vector) const;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

} // namespace ulvarix

#endif /* SRC_MATH_TTDIAGUTILS_H_ */
