/*
 * Computes, prints and serialises the padding on the four sides of an image. The SAME rule is
 * worked out per axis and then combined, columns giving left and right, rows giving up and down.
 * Saving and loading use a field order of their own, which differs from that of the constructor
 * and set.
 */
#include "math/Padding2d.h"

#include <istream>
#include <ostream>
#include <stdexcept>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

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

// The last window starts so that it covers the final r elements, or a full stride when the size
// divides evenly. Input 6, filter 3, stride 2 gives r = 0 and total = 1, split as {0, 1}; input 5
// gives r = 1 and total = 2, split as {1, 1}.
pair<int, int> Padding2d::sameForDim(int inputSize, int filterSize, int stride)
{
  if (stride <= 0)
    throw invalid_argument("Illegal stride");
  int r = inputSize % stride;
  int total = filterSize - (r != 0 ? r : stride);
  // A filter shorter than the stride needs no padding, and the formula would go negative.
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

void Padding2d::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Padding-2d", title);
  out << "(left=" << left << ", right=" << right << ", up=" << up << ", down=" << down << ")";
}

streamoff Padding2d::save(ostream& out) const
{
  streampos start = out.tellp();
  BinIoUtils::writeInt32(out, right);
  BinIoUtils::writeInt32(out, left);
  BinIoUtils::writeInt32(out, up);
  BinIoUtils::writeInt32(out, down);
  return out.tellp() - start;
}

// Must read in exactly the order save writes, right before left, or the sides get swapped.
streamoff Padding2d::load(istream& in)
{
  streampos start = in.tellg();
  right = BinIoUtils::readInt32(in);
  left = BinIoUtils::readInt32(in);
  up = BinIoUtils::readInt32(in);
  down = BinIoUtils::readInt32(in);
  return in.tellg() - start;
}

} // namespace ulvarix
