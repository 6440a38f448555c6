#ifndef ULVARIX_MATH_BOOTSTRAP_SEAL_FUNCTIONALMATRIX_H
#define ULVARIX_MATH_BOOTSTRAP_SEAL_FUNCTIONALMATRIX_H

#include <complex>
#include <cstdint>

namespace ulvarix {

class SealBootstrapUtils;

// A matrix whose entries are computed on demand, seen through a window (inclusive at both ends),
// optionally as generalized diagonals and with bit-reversed columns.
class FunctionalMatrix
{
public:
  int32_t n;
  int32_t startRow;
  int32_t startCol;
  int32_t endRow;
  int32_t endCol;
  bool diagonal = false;
  bool bitReverse = false;

  static int bitReverseIndex(int index, int size);

  // i and j relative to the window.
  std::complex<double> get(int i, int j);
  // Arguments relative to the current window, inclusive.
  void crop(int firstRow, int firstCol, int lastRow, int lastCol);
  void print();
  void printLogScale(double factor, std::complex<double> base);

  // Entry of the full matrix at absolute indices.
  virtual std::complex<double> getter(int row, int col) = 0;

protected:
  FunctionalMatrix(const SealBootstrapUtils& utils, int n, int endRow, int endCol)
      : n(n), startRow(0), startCol(0), endRow(endRow), endCol(endCol), utils(&utils)
  {
  }
  FunctionalMatrix(const FunctionalMatrix&) = default;
  FunctionalMatrix& operator=(const FunctionalMatrix&) = default;
  ~FunctionalMatrix() = default;

  const SealBootstrapUtils* utils;
};

// Coefficients to slots, window 0..2n-1 both ways.
class EncodingMatrix : public FunctionalMatrix
{
public:
  EncodingMatrix(const SealBootstrapUtils& utils, int n) : FunctionalMatrix(utils, n, 2 * n - 1, 2 * n - 1) {}
  std::complex<double> getter(int row, int col) override;
};

// Slots to coefficients, window 0..2n-1 both ways; defined on the first n rows only.
class DecodingMatrix : public FunctionalMatrix
{
public:
  DecodingMatrix(const SealBootstrapUtils& utils, int n) : FunctionalMatrix(utils, n, 2 * n - 1, 2 * n - 1) {}
  std::complex<double> getter(int row, int col) override;
};

// Slots to coefficients for real data, window 0..n-1 both ways.
class DecodingRealsMatrix : public FunctionalMatrix
{
public:
  DecodingRealsMatrix(const SealBootstrapUtils& utils, int n) : FunctionalMatrix(utils, n, n - 1, n - 1) {}
  std::complex<double> getter(int row, int col) override;
};

} // namespace ulvarix

#endif
