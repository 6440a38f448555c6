/*
 * Computes an encrypted determinant by recursion over sub-matrices, each named by flags for its
 * remaining rows and columns. calcDeterminant starts with all flags set; calcSubMatrixDeterminant
 * switches off a row and a column, recurses, and sets the flags back, so one SubMatrixId object
 * serves the whole descent. Finished minors go into memo, keyed through SubMatrixIdCompare, and
 * are looked up before anything is multiplied.
 */
#include "math/DeterminantCalculator.h"

#include <iostream>
#include <stdexcept>

#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"

namespace ulvarix {

// ---- SubMatrixId ----

DeterminantCalculator::SubMatrixId::SubMatrixId(int n, const std::vector<bool>& activeRows,
                                                const std::vector<bool>& activeCols)
    : n(n), activeRows(activeRows), activeCols(activeCols)
{
  if (static_cast<int>(activeRows.size()) < n || static_cast<int>(activeCols.size()) < n)
    throw std::runtime_error("n is greater than the number of vector elements");
}

void DeterminantCalculator::SubMatrixId::debugPrint(const std::string&, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  out << "n=" << n << " N=" << activeRows.size() << std::endl;
  out << "R[ ";
  for (bool b : activeRows)
    out << (b ? 1 : 0) << " ";
  out << "]" << std::endl;
  out << "C[ ";
  for (bool b : activeCols)
    out << (b ? 1 : 0) << " ";
  out << "]" << std::endl;
}

// Strict ordering for the memo map: by n, then row flags, then column flags, where at the first
// difference the inactive side sorts first. Rows {0, 1, 1} therefore come before {1, 0, 1}.
bool DeterminantCalculator::SubMatrixIdCompare::operator()(const SubMatrixId& a, const SubMatrixId& b) const
{
  if (a.n != b.n)
    return a.n < b.n;
  if (a.activeRows.size() != b.activeRows.size())
    throw std::runtime_error("unexpected sub-matrix ids with different sizes");
  for (size_t i = 0; i < a.activeRows.size(); ++i)
    if (a.activeRows[i] != b.activeRows[i])
      return !a.activeRows[i] && b.activeRows[i];
  for (size_t i = 0; i < a.activeCols.size(); ++i)
    if (a.activeCols[i] != b.activeCols[i])
      return !a.activeCols[i] && b.activeCols[i];
  return false;
}

// ---- DeterminantCalculator ----

DeterminantCalculator::DeterminantCalculator(const HeContext&, const CTileTensor& matrix) : matrix(matrix)
{
  const TTShape& shape = matrix.getShape();
  std::vector<int> s = shape.getOriginalSizes();
  std::vector<int> t = shape.getTileSizes();
  int dims = shape.getNumDims();
  n = dims > 0 ? s[0] : 0;
  // The order is tested first so that s[1] and t[1] are read only where they exist. Tile size 1 in
  // both matrix dims makes a tile's coordinates equal its element's row and column, which
  // element() relies on.
  bool ok = (dims == 2 || dims == 3) && s[1] == n && (dims == 2 || s[2] == 1) && t[0] == 1 && t[1] == 1;
  if (!ok)
    shape.reportError("Determinants are only computed for square matrices.", -1);
}

const CTile& DeterminantCalculator::element(int row, int col) const
{
  std::vector<int> inds = {row, col};
  if (matrix.getShape().getNumDims() == 3)
    inds.push_back(0);
  return matrix.getTileAt(inds);
}

int DeterminantCalculator::nextActive(const std::vector<bool>& flags, int first)
{
  for (int i = first; i < static_cast<int>(flags.size()); ++i)
    if (flags[i])
      return i;
  return -1;
}

void DeterminantCalculator::calcDeterminant(CTile& res)
{
  UlvarixTimer timer("calc");
  SubMatrixId id(n, std::vector<bool>(n, true), std::vector<bool>(n, true));
  calcSubMatrixDeterminant(res, n, id);
}

void DeterminantCalculator::calcSubMatrixDeterminant(CTile& res, int k, SubMatrixId& id)
{
  auto found = memo.find(id);
  if (found != memo.end()) {
    res = found->second;
    return;
  }
  // Copied while the flags still describe this minor. n stays the full matrix size at each depth,
  // so sub-matrices of different k differ in their flags alone.
  SubMatrixId key(id);
  if (k == 1) {
    // A single element is its own determinant.
    res = element(nextActive(id.activeRows, 0), nextActive(id.activeCols, 0));
  } else if (k == 2) {
    int r0 = nextActive(id.activeRows, 0);
    int r1 = nextActive(id.activeRows, r0 + 1);
    int c0 = nextActive(id.activeCols, 0);
    int c1 = nextActive(id.activeCols, c0 + 1);
    // a*d - b*c, worked out on copies because multiply changes its object and the matrix must stay
    // unchanged.
    res = element(r0, c0);
    res.multiply(element(r1, c1));
    CTile w(element(r0, c1));
    w.multiply(element(r1, c0));
    res.sub(w);
  } else {
    // Expansion along row r: for k = 3 this is m0 - m1 + m2, each a row element times the minor
    // left without its column. The sign follows i, the position among active columns, not the
    // column number c.
    int r = nextActive(id.activeRows, 0);
    int c = nextActive(id.activeCols, 0);
    id.activeRows[r] = false;
    for (int i = 0; i < k; ++i) {
      id.activeCols[c] = false;
      CTile w(res.getHeContext());
      calcSubMatrixDeterminant(w, k - 1, id);
      id.activeCols[c] = true;
      w.multiply(element(r, c));
      if (i == 0)
        res = w;
      else if (i % 2 == 1)
        res.sub(w);
      else
        res.add(w);
      // After the last active column this gives -1, and the loop ends before c is used again.
      c = nextActive(id.activeCols, c + 1);
    }
    id.activeRows[r] = true;
  }
  // In a 4x4 matrix the 2x2 minors are asked for 12 times but only 6 differ; the repeats are
  // served from here.
  memo.emplace(key, res);
}

void DeterminantCalculator::printSubMatrix(const SubMatrixId& id)
{
  int q = 0;
  // q and p count positions inside the sub-matrix, j and c positions in the full matrix.
  for (int j = nextActive(id.activeRows, 0); j >= 0; j = nextActive(id.activeRows, j + 1), ++q) {
    std::cout << "ROW [" << q << "=" << j << "]:" << std::endl;
    int p = 0;
    for (int c = nextActive(id.activeCols, 0); c >= 0; c = nextActive(id.activeCols, c + 1), ++p)
      std::cout << "    COL[" << p << "=" << c << " row=" << j << " col=" << c << "]:" << element(j, c) << std::endl;
    std::cout << std::endl;
  }
}

void DeterminantCalculator::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "DeterminantCalculator", title);
  out << std::endl;
}

} // namespace ulvarix
