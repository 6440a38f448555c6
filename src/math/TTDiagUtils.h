#ifndef SRC_MATH_TTDIAGUTILS_H_
#define SRC_MATH_TTDIAGUTILS_H_

#include <utility>
#include <vector>

#include "math/CTileTensor.h"
#include "math/TTShape.h"

namespace ulvarix {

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

  // Copy l of a vector tile rotated by l x r0, for l = 0 .. numBabySteps - 1.
  std::vector<CTile> babyStepCopies(const CTile& tile, int r0) const;
  // Adds giant step k of row block i into target: the sum over l of baby-step copy l times the matrix
  // tile at mIdx with dim-0 index i x tileSize1 + k x numBabySteps + l, rotated by k x numBabySteps x r0.
  void accumulateGiantStep(CTile& target, const std::vector<CTile>& rotatedCopies, int k, int i,
                           std::vector<int> mIdx, const TileTensor& matrix, bool lazyFetch, int r0) const;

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
  /// The accumulation into an already shaped res: rotated copies of all the vector tiles of a row
  /// block are shared by every result position.
  void computeMatrixVectorMultiplicationGpuOptimized(CTileTensor& res, const TileTensor& matrix,
                                                     const CTileTensor& vector) const;
  /// The same accumulation one vector tile at a time.
  void computeMatrixVectorMultiplicationTileWise(CTileTensor& res, const TileTensor& matrix,
                                                 const CTileTensor& vector) const;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

} // namespace ulvarix

#endif /* SRC_MATH_TTDIAGUTILS_H_ */
