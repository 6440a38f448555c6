/*
 * Computes matrix entries on demand and packs them, one window row per plaintext, into encoded
 * vectors. getEncodedVectorsFromFunctionalMatrix asks get for entries by window position; get maps
 * the position to absolute indices and calls the subclass's getter, which builds the value from
 * zeta, a root of unity looked up through powMod. The window, diagonal and bitReverse are read at
 * that moment, so set them, and crop, before encoding.
 */
#include "math/bootstrap/seal/FunctionalMatrix.h"

#include <cmath>
#include <iomanip>
#include <iostream>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/impl/TimerSection.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

using namespace std;

namespace ulvarix {

// Reverses the low floor(log2(size)) bits and drops higher ones: index 3 of size 8 is 011, giving
// 110 = 6.
int FunctionalMatrix::bitReverseIndex(int index, int size)
{
  int bits = static_cast<int>(floor(log2(static_cast<double>(size))));
  if (bits < 1)
    return 0;
  int r = 0;
  for (int b = 0; b < bits; ++b)
    if (index & (1 << b))
      r |= 1 << (bits - 1 - b);
  return r;
}

complex<double> FunctionalMatrix::get(int i, int j)
{
  TimerSection timer("get");
  int row = i;
  int col = j;
  if (diagonal) {
    // Entry j of diagonal i lies in row j, with the column wrapped at n: for n = 4, i = 1, j = 3
    // that is row 3, column 0. The window's start is added after the wrap and the bit reversal, so
    // startCol = n reaches the right half of a 2n-wide matrix.
    row = j;
    col = (i + j) % n;
  }
  if (bitReverse)
    col = bitReverseIndex(col, n);
  return getter(row + startRow, col + startCol);
}

void FunctionalMatrix::crop(int firstRow, int firstCol, int lastRow, int lastCol)
{
  if (startRow + lastRow > endRow || startCol + lastCol > endCol) {
    cout << "WARNING: crop extends previous matrix scope. " << endl;
    cout << "Was " << "[" << startRow << "," << startCol << "]-[" << endRow << "," << endCol
         << "], and crop params are " << "[" << firstRow << "," << firstCol << "]-[" << lastRow << "," << lastCol
         << "]" << endl;
  }
  // Both new ends count from the old starts, hence the copies: rows 4..7 cropped to 1..2 become
  // 5..6.
  int r0 = startRow;
  int c0 = startCol;
  startRow = r0 + firstRow;
  endRow = r0 + lastRow;
  startCol = c0 + firstCol;
  endCol = c0 + lastCol;
}

void FunctionalMatrix::print()
{
  cout.precision(16);
  for (int i = 0; i <= endRow - startRow; ++i) {
    for (int j = 0; j <= endCol - startCol; ++j)
      cout << get(i, j) << " ";
    cout << endl;
  }
}

void FunctionalMatrix::printLogScale(double factor, complex<double> base)
{
  for (int i = 0; i <= endRow - startRow; ++i) {
    for (int j = 0; j <= endCol - startCol; ++j) {
      complex<double> v = log(factor * get(i, j)) / log(base);
      cout << setw(5) << static_cast<double>(round(v.real())) << " ";
    }
    cout << endl;
  }
}

complex<double> EncodingMatrix::getter(int row, int col)
{
  int r = row % (2 * n);
  int c = col % (2 * n);
  if (c < n)
    return utils->zeta(c, -r) * utils->invN;
  return utils->zeta(c - n, r) * utils->invN;
}

complex<double> DecodingMatrix::getter(int row, int col)
{
  int r = row % (2 * n);
  if (r >= n)
    throw runtime_error("decoding matrix is not defined below the first half");
  return utils->zeta(r, col % (2 * n));
}

complex<double> DecodingRealsMatrix::getter(int row, int col)
{
  if (row >= n || col >= n || row < 0 || col < 0)
    throw runtime_error("decoding reals matrix is not defined beyond the first quarter");
  // Column 0 has no partner n - col within 0..n-1, so it skips the second term.
  if (col == 0)
    return 1;
  return utils->zeta(row, col) - complex<double>(0, 1) * utils->zeta(row, n - col);
}

long SealBootstrapUtils::powMod(int base, int exponent, int modulus)
{
  long r = base % modulus;
  if (r == 0)
    return 0;
  if (exponent < 1)
    return 1;
  long result = 1;
  long b = r;
  // Square and multiply: for 5^3 mod 16, result goes 1, 5, then 5 * 9 = 45, reduced to 13.
  for (unsigned e = static_cast<unsigned>(exponent); e > 0; e >>= 1) {
    if (e & 1)
      result = (result * b) % modulus;
    b = (b * b) % modulus;
  }
  return result;
}

complex<double> SealBootstrapUtils::zeta(int a, int b) const
{
  long e = powMod(5, a, M);
  long k = (e * b) % M;
  // EncodingMatrix passes negative b and % keeps the sign: M = 16, a = 1, b = -3 gives -15, lifted
  // to 1.
  if (k < 0)
    k += M;
  return rootsOfUnity[k];
}

shared_ptr<vector<PTile>> SealBootstrapUtils::getEncodedVectorsFromFunctionalMatrix(FunctionalMatrix& matrix,
                                                                                    int chainIndex, double factor,
                                                                                    double scale) const
{
  TimerSection timer("getEncodedVectorsFromFunctionalMatrix");
  Encoder enc(context);
  if (scale != -1)
    enc.setDefaultScale(scale);
  int rows = matrix.endRow - matrix.startRow + 1;
  int lastCol = matrix.endCol - matrix.startCol;
  if (lastCol >= slots)
    cout << "WARNING: Functional matrix is wider than number of slots. Ignoring finals matrix row entries.";
  auto result = make_shared<vector<PTile>>(rows, PTile(context));
  vector<complex<double>> values(slots);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < slots; ++j) {
      // The buffer is reused between rows, so slots past the window must be zeroed again.
      if (j > lastCol) {
        values[j] = 0;
        continue;
      }
      complex<double> v = matrix.get(i, j);
      values[j] = factor == 1.0 ? v : v * factor;
    }
    if (rows > 256 && i % 256 == 0)
      cout << i << " ";
    enc.encode((*result)[i], values, chainIndex);
  }
  if (rows > 256)
    cout << endl;
  return result;
}

} // namespace ulvarix
