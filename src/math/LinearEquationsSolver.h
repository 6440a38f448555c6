#ifndef ULVARIX_MATH_LINEAREQUATIONSSOLVER_H_
#define ULVARIX_MATH_LINEAREQUATIONSSOLVER_H_

#include "hebase/utils/Printable.h"

namespace ulvarix {

class CTileTensor;
class HeContext;

/// Solves an n x n system A x = b encrypted one element per tile, by
/// Cramer's rule. 1/det(A) is approximated as det(A) / det(A)^2, so
/// det(A)^2 must lie in [inverseLowerBound, inverseUpperBound].
class LinearEquationsSolver : public Printable
{
public:
  /// lhs of shape [n, n, 1] and rhs of shape [n, 1], one element per tile;
  /// both must outlive the solver.
  LinearEquationsSolver(const HeContext& he, const CTileTensor& lhs, const CTileTensor& rhs);

  void solve(CTileTensor& res);
  void replaceColumn(CTileTensor& out, int col);
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;

  static constexpr double DEFAULT_INVERSE_LOWER_BOUND = 0.001;
  static constexpr double DEFAULT_INVERSE_UPPER_BOUND = 10.0;
  static constexpr int DEFAULT_INVERSE_PRECISION = 13;

  int n;
  double inverseLowerBound = DEFAULT_INVERSE_LOWER_BOUND;
  double inverseUpperBound = DEFAULT_INVERSE_UPPER_BOUND;
  int inversePrecision = DEFAULT_INVERSE_PRECISION;

private:
  const HeContext& he;
  const CTileTensor& lhs;
  const CTileTensor& rhs;

public:
  int verbosity = 0;
};

} // namespace ulvarix

#endif
