#include "math/Padding2d.h"

#include <ostream>

using namespace std;

namespace ulvarix {

void Padding2d::set(int l, int r, int u, int d)
{
  left = l;
  right = r;
  up = u;
  down = d;
}

int Padding2d::getPadding(int dim, int side) const
{
  if (dim == 0)
    return side == 0 ? up : down;
  return side == 0 ? left : right;
}

pair<int, int> Padding2d::sameForDim(int inputSize, int filterSize, int stride)
{
  int r = inputSize % stride;
  int total = filterSize - (r != 0 ? r : stride);
  if (total < 0)
    total = 0;
  int before = total >> 1;
  return {before, total - before};
}

Padding2d Padding2d::same(int inputRows, int inputCols, int filterRows, int filterCols,
                          int strideRows, int strideCols)
{
  pair<int, int> cols = sameForDim(inputCols, filterCols, strideCols);
  pair<int, int> rows = sameForDim(inputRows, filterRows, strideRows);
  return Padding2d(cols.first, cols.second, rows.first, rows.second);
}

} // namespace ulvarix
