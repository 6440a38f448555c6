#include "math/LinearEquationsSolver.h"

#include <iostream>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/DeterminantCalculator.h"
#include "math/TTFunctionEvaluator.h"

namespace ulvarix {

LinearEquationsSolver::LinearEquationsSolver(const HeContext& he, const CTileTensor& lhs, const CTileTensor& rhs)
    : he(he), lhs(lhs), rhs(rhs)
{
  const TTShape& rs = rhs.getShape();
  n = rs.getNumDims() > 0 ? rs.getOriginalSizes()[0] : 0;
  const TTShape& ls = lhs.getShape();
  if (ls.getNumDims() != 3 || ls.getOriginalSizes() != std::vector<int>{n, n, 1} || ls.getTileSizes()[0] != 1 ||
      ls.getTileSizes()[1] != 1)
    ls.reportError("expecting lhs tensor to be of shape nxnx1", -1);
  if (rs.getNumDims() != 2 || rs.getOriginalSizes()[1] != 1 || rs.getTileSizes()[0] != 1)
    rs.reportError("expecting rhs tensor to be of shape nx1", -1);
}

void LinearEquationsSolver::replaceColumn(CTileTensor& out, int col)
{
  std::vector<CTile> tiles;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      tiles.push_back(i == col ? rhs.getTileAt({j, 0}) : lhs.getTileAt({j, i, 0}));
  TTShape shape = lhs.getShape();
  shape.getDim(2).setUnusedSlotsUnknown();
  out = CTileTensor::internalCreateFromCTileVector(he, shape, tiles);
}

void LinearEquationsSolver::solve(CTileTensor& res)
{
  Verbosity v = static_cast<Verbosity>(verbosity);
  if (verbosity != 0) {
    std::cout << "Solving a system of " << n << " equations with " << n << " unknowns" << std::endl;
    std::cout << "LHS=" << lhs << std::endl;
    std::cout << "RHS=" << rhs << std::endl;
  }
  CTile det(he);
  DeterminantCalculator(he, lhs).calcDeterminant(det);
  det.debugPrint("determinant", v, std::cout);

  // 1/det = det / det^2, and det^2 is positive whatever the sign of det. It is inverted as a tensor of one value
  // laid out as lhs's elements: unused slots that are zeros there are zeros in det^2 too, and the tensor's inverse
  // puts the bounds' middle in them, where 1/0's approximation would grow as 2^inversePrecision and pass the
  // range a bootstrap takes.
  CTile squared(det);
  squared.square();
  squared.debugPrint("determinant^2", v, std::cout);
  TTShape one = lhs.getShape();
  one.setOriginalSizes({1, 1, 1});
  CTileTensor inverse = CTileTensor::internalCreateFromCTileVector(he, one, {squared});
  TTFunctionEvaluator(he).inversePositive(inverse, inverseLowerBound, inverseUpperBound, inversePrecision);
  CTile inv = inverse.getTileByFlatIndex(0);
  inv.debugPrint("1/determinant^2", v, std::cout);
  inv.multiply(det);
  inv.debugPrint("detInverse", v, std::cout);

  std::vector<CTile> xs;
  for (int i = 0; i < n; ++i) {
    CTileTensor buffer(he);
    replaceColumn(buffer, i);
    CTile x(he);
    DeterminantCalculator(he, buffer).calcDeterminant(x);
    x.multiply(inv);
    xs.push_back(x);
  }
  TTShape shape = rhs.getShape();
  shape.getDim(1).setUnusedSlotsUnknown();
  res = CTileTensor::internalCreateFromCTileVector(he, shape, xs);
}

void LinearEquationsSolver::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "LinearEquationSolver", title);
  out << std::endl;
}

} // namespace ulvarix
