// Printing, comparison and the binary body of DoubleTensor.
#include "math/DoubleTensor.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/impl/TensorIo.h"

using namespace std;

namespace ulvarix {

streamoff DoubleTensor::save(ostream& os) const { return tensorio::save(impl, os); }

streamoff DoubleTensor::load(istream& is) { return tensorio::load(impl, is); }

void DoubleTensor::debugPrint(const string& title, int verbosity, ostream& os) const
{
  tensorio::debugPrint(impl, title, verbosity, os);
}

// Streams at verbosity 1 with no title, whereas the fallback in nicePrint asks for verbosity 2.
ostream& operator<<(ostream& os, const DoubleTensor& t)
{
  t.debugPrint("", 1, os);
  return os;
}

void DoubleTensor::printDoubleTable(ostream& os, bool printShape) const
{
  if (order() != 2)
    throw invalid_argument("Expecting a 2 dimensional tensor as input");
  if (printShape)
    os << "Tensor" << vectorToString<int>(getShape(), false, false) << endl;
  // Clamping keeps a negative or huge print option from reaching setw. At width 0 there is no
  // padding, and the check below then puts one space before each cell but the first of a row.
  const int width = std::clamp(getPrintOptions().tableCellWidth, 0, PrintOptions::maxTableCellWidth);
  for (int i = 0; i < getDimSize(0); ++i) {
    for (int j = 0; j < getDimSize(1); ++j) {
      // Each number is formatted into its own string first, since its length must be known before
      // the separator and the padding are chosen.
      ostringstream cell;
      PrintUtils::printDouble(cell, at(i, j));
      // A number as wide as the cell or wider would touch the one before it.
      if (j > 0 && static_cast<int>(cell.str().size()) >= width)
        os << ' ';
      // setw holds for one output only, so it is set again per cell. It pads but never cuts: at
      // width 6, "1.5" gets three leading spaces and "123456" is written in full.
      os << right << setw(width) << cell.str();
    }
    os << endl;
  }
}

// Returns positions, not sizes: shape {1, 5, 1, 3} gives {1, 3}.
vector<int> DoubleTensor::getNonTrivialDims(const vector<int>& shape)
{
  vector<int> res;
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] > 1)
      res.push_back(static_cast<int>(i));
  return res;
}

vector<int> DoubleTensor::getNonTrivialDims() const { return getNonTrivialDims(getShape()); }

// Picks the dims that serve as rows and columns of a printed table. One entry means a single row,
// and an empty result means that more than two dims exceed 1, so no flat table fits.
vector<int> DoubleTensor::getDimsFor2dArrayPrint(const vector<int>& shape)
{
  int n = static_cast<int>(shape.size());
  if (n == 0)
    throw invalid_argument("internal error: can't compute 2d array dims for empty shape");
  if (n == 1)
    return {0};
  if (n == 2)
    return {0, 1};
  vector<int> t = getNonTrivialDims(shape);
  if (t.size() > 2)
    return {};
  if (t.empty())
    return {n - 2, n - 1};
  if (t.size() == 2)
    return t;
  // With one dim above 1, its place decides the layout: {1, 1, 5} gives dims {1, 2}, a 1 x 5 row,
  // while {1, 5, 1} also gives {1, 2} but through the return below, a 5 x 1 column.
  if (t[0] == n - 1)
    return {n - 2, n - 1};
  return {t[0], n - 1};
}

void DoubleTensor::nicePrint(ostream& os, bool printShape) const
{
  if (order() == 2) {
    printDoubleTable(os, printShape);
    return;
  }
  vector<int> d = getDimsFor2dArrayPrint(getShape());
  if (d.empty()) {
    debugPrint("", 2, os);
    return;
  }
  // The reshape is done on a copy because this method is const. In a non-empty tensor the dims
  // left out have size 1, so the element count still matches. A printed shape is the reshaped one.
  DoubleTensor copy = *this;
  if (d.size() == 1)
    copy.impl.reshape({1, getDimSize(d[0])}, false);
  else
    copy.impl.reshape({getDimSize(d[0]), getDimSize(d[1])}, false);
  copy.printDoubleTable(os, printShape);
}

// Returns the mean squared difference. A negative eps turns the element checks off, leaving only
// the shape check and the returned value.
double DoubleTensor::assertEquals(const DoubleTensor& other, const string& title, double eps,
                                  bool relative) const
{
  assertSameShape(other, title, -1);
  const double* a = data();
  const double* b = other.data();
  int n = size();
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    double d = a[i] - b[i];
    if (eps >= 0) {
      // NaN is tested by itself because NaN > eps is false and would pass. Two infinities of the
      // same sign also fail here, since their difference is NaN.
      bool fail = std::isnan(d) || (relative ? !MathUtils::isEqual(a[i], b[i], eps) : abs(d) > eps);
      if (fail) {
        // cout is shared by the whole process, so its format is saved here and put back before the
        // throw.
        ios_base::fmtflags flags = cout.flags();
        streamsize precision = cout.precision(8);
        cout << "Error in checking diff:" << endl;
        cout << title << ", at index " << i << ", this value: " << a[i]
             << ", other value: " << b[i] << ", diff: " << abs(d) << ", epsilon: " << eps << endl;
        cout.flags(flags);
        cout.precision(precision);
        throw runtime_error("Assert Equals Failed");
      }
    }
    sum += d * d;
  }
  return sum / n;
}

// An empty title suppresses the printout, and a negative maxAllowed turns the limit off.
double DoubleTensor::testMse(const DoubleTensor& other, const string& title,
                             double maxAllowed) const
{
  assertSameShape(other, "", -1);
  const double* a = data();
  const double* b = other.data();
  int n = size();
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    double d = a[i] - b[i];
    sum = fma(d, d, sum);
  }
  double mse = sum / n;
  if (!title.empty())
    cout << title << " MSE: " << mse << endl;
  if (maxAllowed >= 0 && mse > maxAllowed)
    throw runtime_error(title + " MSE too large: " + to_string(mse) +
                        ", max-allowed: " + to_string(maxAllowed));
  return mse;
}

void DoubleTensor::calculateError(const DoubleTensor& other, double& mse, double& maxAbsError,
                                  int& maxAbsErrorIndex, double& maxRelError,
                                  int& maxRelErrorIndex) const
{
  // A larger other is accepted: only its first size() elements are compared.
  if (other.size() < size())
    throw invalid_argument("Cannot compare a tensor of " + to_string(size()) +
                           " elements with one of " + to_string(other.size()) + " elements");
  mse = 0;
  // Starting below zero lets the first element set the index even when its difference is 0.
  maxAbsError = -1;
  maxRelError = -1;
  const double* a = data();
  const double* b = other.data();
  int n = size();
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(a[i]) && std::isfinite(b[i])) {
      maxAbsError = maxRelError = numeric_limits<double>::max();
      maxAbsErrorIndex = maxRelErrorIndex = i;
      return;
    }
    double d = a[i] - b[i];
    mse = fma(d, d, mse);
    // The strict comparison keeps the first index when several elements share the largest error.
    if (abs(d) > maxAbsError) {
      maxAbsError = abs(d);
      maxAbsErrorIndex = i;
    }
    double r = MathUtils::getRelativeError(a[i], b[i]);
    if (maxRelError < r) {
      maxRelError = r;
      maxRelErrorIndex = i;
    }
  }
  mse = mse / n;
}

} // namespace ulvarix
