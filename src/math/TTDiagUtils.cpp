/*
 * Works out the sizes of the diagonal packing of a shape's first two dims and maps tile
 * coordinates back to matrix coordinates. The constructor validates the shape before it reads any
 * size from it. The number of baby steps is the square root of the second tile size rounded up, so
 * as many giant steps of that length cover every diagonal, 3 x 3 for 8. The packing map uses the
 * same number, so the product and the packing must agree on it.
 */
#include "math/TTDiagUtils.h"

#include <cmath>
#include <ostream>

#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"

using namespace std;

namespace ulvarix {

namespace {

int nonNegativeMod(int a, int b) { return ((a % b) + b) % b; }

} // namespace

TTDiagUtils::TTDiagUtils(const TTShape& s)
{
  validateShape(s);
  shape = s;
  tileSize0 = shape.getDim(0).getTileSize();
  tileSize1 = shape.getDim(1).getTileSize();
  blockSize0 = tileSize0 * tileSize1;
  blockSize1 = tileSize1;
  tilesInBlock = tileSize1;
  numBabySteps = static_cast<int>(ceil(sqrt(static_cast<double>(tileSize1))));
  always_assert(numBabySteps >= 1);
}

void TTDiagUtils::validateShape(const TTShape& shape)
{
  if (!shape.isDiagonalized())
    shape.reportError("Internal error: TTDiagUtils::validate called on shape without diag", -1);
  const TTDim& d0 = shape.getDim(0);
  const TTDim& d1 = shape.getDim(1);
  if (d0.isInterleaved() || d1.isInterleaved())
    shape.reportError(
        "Diagonal shapes must not have interleaved flags in their first two dimensions", -1);
  if (d0.getNumDuplicated() > 1 || d1.getNumDuplicated() > 1)
    shape.reportError("Diagonal shaped must not have duplications in the first two dimensions", -1);
}

// Row minus column is e0 modulo tileSize1 on the whole tile, which makes it a diagonal. With tile
// sizes [2, 4] and 2 baby steps, e0 = 3 gives d = 3 and r = 1; at e1 = 0, t0 = 1, t1 = 0 the row
// is 4 + 0 + 1 = 5 and the column is -2 modulo 4 = 2.
pair<int, int> TTDiagUtils::computeLogicalInTile(int e0, int e1, int t0, int t1) const
{
  int d = e0 % tileSize1;
  int r = d % numBabySteps;
  int row = blockSize0 * (e0 / tileSize1) + ((tileSize1 * t0 + t1 + r) % blockSize0);
  int col = tileSize1 * e1 + nonNegativeMod(t1 + r - d, tileSize1);
  return {row, col};
}

void TTDiagUtils::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "TTDiagUtils", title);
  out << endl;
  out << "Diagonalized matrix shape: " << shape.toString() << endl;
  out << "On dims 0,1:"
      << " tile sizes [" << tileSize0 << "," << tileSize1 << "], "
      << " block size [" << blockSize0 << "," << blockSize1 << "], "
      << " tiles in block: " << tilesInBlock << endl;
}

} // namespace ulvarix
