#ifndef ULVARIX_MATH_DETERMINANTCALCULATOR_H_
#define ULVARIX_MATH_DETERMINANTCALCULATOR_H_

#include <map>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/utils/Printable.h"

namespace ulvarix {

class CTileTensor;
class HeContext;

/// The determinant of a small square matrix whose elements are encrypted one
/// per tile, by cofactor expansion along the first remaining row with every
/// minor computed once.
class DeterminantCalculator : public Printable
{
public:
  /// A sub-matrix named by its sets of remaining rows and columns.
  class SubMatrixId : public Printable
  {
  public:
    SubMatrixId(int n, const std::vector<bool>& activeRows, const std::vector<bool>& activeCols);
    void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                    std::ostream& out = defaultOut()) const override;

    int n;
    std::vector<bool> activeRows;
    std::vector<bool> activeCols;
  };

  struct SubMatrixIdCompare
  {
    bool operator()(const SubMatrixId& a, const SubMatrixId& b) const;
  };

  /// The matrix must outlive the calculator and stay unchanged: minors are memoised.
  DeterminantCalculator(const HeContext& he, const CTileTensor& matrix);

  void calcDeterminant(CTile& res);
  void calcSubMatrixDeterminant(CTile& res, int k, SubMatrixId& id);
  static int nextActive(const std::vector<bool>& flags, int first);
  void printSubMatrix(const SubMatrixId& id);
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;

private:
  const CTile& element(int row, int col) const;

  std::map<SubMatrixId, CTile, SubMatrixIdCompare> memo;
  int n;
  const CTileTensor& matrix;
};

} // namespace ulvarix

#endif
