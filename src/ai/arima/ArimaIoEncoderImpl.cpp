#include "ai/arima/ArimaIoEncoderImpl.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "ai/ModelIoEncoder.h"
#include "ai/arima/Arima.h"
#include "ai/arima/ArimaPlain.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/SaveableRegistration.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"
#include "math/LinearEquationsSolver.h"
#include "math/TTEncoder.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registered = registerSaveableClass<ArimaIoEncoderImpl>("ArimaIoEncoderImpl");

// Written in place of numValuesUsedForPrediction by a fit encoder that saves the model's order after it; an encoder
// saved before the order was kept writes numValuesUsedForPrediction (never negative) there.
const int32_t FIT_ORDER_MARKER = -2;

// One quantity of the fit that must lie in [low, high]; scaling the series by k scales it by k^exponent.
struct FitQuantity
{
  string name;
  double value;
  double low;
  double high;
  int exponent;
  string why;
};

double determinant(vector<vector<double>> a)
{
  const size_t n = a.size();
  double det = 1;
  for (size_t c = 0; c < n; ++c) {
    size_t pivot = c;
    for (size_t r = c + 1; r < n; ++r)
      if (fabs(a[r][c]) > fabs(a[pivot][c]))
        pivot = r;
    if (a[pivot][c] == 0)
      return 0;
    if (pivot != c) {
      swap(a[pivot], a[c]);
      det = -det;
    }
    det *= a[c][c];
    for (size_t r = c + 1; r < n; ++r) {
      const double f = a[r][c] / a[c][c];
      for (size_t k = c; k < n; ++k)
        a[r][k] -= f * a[c][k];
    }
  }
  return det;
}

// Solves a x = b by Gaussian elimination (a non-singular, as its checked determinant shows).
vector<double> solve(vector<vector<double>> a, vector<double> b)
{
  const size_t n = a.size();
  for (size_t c = 0; c < n; ++c) {
    size_t pivot = c;
    for (size_t r = c + 1; r < n; ++r)
      if (fabs(a[r][c]) > fabs(a[pivot][c]))
        pivot = r;
    swap(a[pivot], a[c]);
    swap(b[pivot], b[c]);
    for (size_t r = 0; r < n; ++r) {
      if (r == c)
        continue;
      const double f = a[r][c] / a[c][c];
      for (size_t k = c; k < n; ++k)
        a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  for (size_t c = 0; c < n; ++c)
    b[c] /= a[c][c];
  return b;
}

string rangeText(double low, double high) { return "[" + shortNumber(low, 4) + ", " + shortNumber(high, 4) + "]"; }

// The most integer bits a remedy names: beyond them a context keeps too few fractional bits in its primes.
const int MAX_REMEDY_INTEGER_BITS = 50;

struct FitScaleOutcome
{
  double factor = 1;
  double lagOneSign = 1;
  std::optional<FitQuantity> failed;
};

// The series differenced d times, as the fit takes it.
vector<double> differenced(const vector<double>& series, int d)
{
  vector<double> x = series;
  if (d == 1) {
    for (size_t t = 0; t + 1 < series.size(); ++t)
      x[t] = series[t + 1] - series[t];
    x.pop_back();
  }
  return x;
}

// The factor that brings every statistic the fit of order (p, d, 1) forms from the series into its range at the
// given integer bits, or the quantity no factor brings in.
FitScaleOutcome checkFitScale(const vector<double>& series, int p, int d, int integerBits, bool bootstraps)
{
  FitScaleOutcome res;
  const vector<double> x = differenced(series, d);
  const int n = static_cast<int>(x.size());
  // The sample moments as the fit forms them: autocovariances with the means of the two overlapping parts.
  double mean = 0, sumSquares = 0;
  for (double v : x) {
    mean += v / n;
    sumSquares += v * v;
  }
  vector<double> gamma = {sumSquares / n - mean * mean}; // gamma[m]: the autocovariance at lag m
  for (int lag = 1; lag <= p + 1; ++lag) {
    const int count = n - lag;
    double s = 0, a = 0, b = 0;
    for (int t = lag; t < n; ++t) {
      s += x[t] * x[t - lag] / count;
      a += x[t] / count;
      b += x[t - lag] / count;
    }
    gamma.push_back(s - a * b);
  }

  const string fitInverse = "the range of the fit's encrypted inverse";
  vector<FitQuantity> checks;
  vector<double> phi;
  if (p == 1) {
    // The fit inverts the autocovariance times its sign, which comes with the series.
    checks.push_back({"the magnitude of the lag-1 autocovariance of the series", fabs(gamma[1]),
                      Arima::FIT_INVERSE_LOWER_BOUND, Arima::FIT_INVERSE_UPPER_BOUND, 2, fitInverse});
    res.lagOneSign = gamma[1] < 0 ? -1 : 1;
    if (gamma[1] != 0)
      phi.push_back(gamma[2] / gamma[1]);
  } else {
    vector<vector<double>> a(p, vector<double>(p));
    vector<double> b(p);
    for (int r = 0; r < p; ++r) {
      for (int c = 0; c < p; ++c)
        a[r][c] = gamma[abs(r + 1 - c)];
      b[r] = gamma[r + 2];
    }
    const double det = determinant(a);
    const pair<double, double> range = Arima::solverInverseRange();
    checks.push_back({"the squared determinant of the series' Yule-Walker system", det * det, range.first, range.second,
                      4 * p, "the range of the linear solver's encrypted inverse"});
    if (det != 0)
      phi = solve(a, b);
  }
  const double integerBound = ldexp(1.0, integerBits);
  const string integerRange = "the range of values the context holds (2^" + to_string(integerBits) + ")";
  // The fit unscales the moments and coefficients of a scaled series: they must lie in the context's range as they
  // are, whatever the factor.
  checks.push_back({"the mean of the series", mean, -integerBound, integerBound, 0, integerRange});
  for (int lag = 0; lag <= p + 1; ++lag)
    checks.push_back({"the autocovariance of the series at lag " + to_string(lag), gamma[lag], -integerBound,
                      integerBound, 0, integerRange});
  // The residuals of the autoregression, their variance and lag-1 autocorrelation, and theta1 from it.
  double sumResidualSquares = 0;
  if (!phi.empty()) {
    double mu = mean;
    for (double ph : phi)
      mu -= ph * mean;
    vector<double> g;
    for (int t = p; t < n; ++t) {
      double h = mu;
      for (int k = 0; k < p; ++k)
        h += phi[k] * x[t - k - 1];
      g.push_back(x[t] - h);
    }
    double meanG = 0, lagG = 0;
    for (size_t i = 0; i < g.size(); ++i) {
      meanG += g[i] / (n - p);
      sumResidualSquares += g[i] * g[i];
      if (i + 1 < g.size())
        lagG += g[i] * g[i + 1] / (n - p - 1);
    }
    const double varG = sumResidualSquares / (n - p) - meanG * meanG;
    checks.push_back({"the variance of the autoregression's residuals", varG, Arima::FIT_INVERSE_LOWER_BOUND,
                      Arima::FIT_INVERSE_UPPER_BOUND, 2, fitInverse});
    const double r = (lagG - meanG * meanG) / varG;
    const double theta1 = r * (0.7326498668393175 + 3.6117925383151372 * r * r);
    // Only the noise variance divides by theta1^2: outside the inverse's range it comes back NaN, and the other
    // coefficients hold. Above the range, though, the inverse's iterations grow without bound, past what a
    // bootstrap takes.
    if (bootstraps)
      checks.push_back({"the squared moving-average coefficient theta1", theta1 * theta1, 0,
                        Arima::FIT_INVERSE_UPPER_BOUND, 0,
                        "the range of the fit's encrypted inverse, above which its iterations pass what a bootstrap "
                        "takes"});
    double varwTimesTheta1 = gamma[1];
    for (int k = 0; k < p; ++k)
      varwTimesTheta1 -= phi[k] * gamma[k];
    checks.push_back({"the fitted mu", mu, -integerBound, integerBound, 0, integerRange});
    checks.push_back({"the fitted varw times theta1", varwTimesTheta1, -integerBound, integerBound, 0, integerRange});
    if (theta1 * theta1 >= Arima::FIT_INVERSE_LOWER_BOUND && theta1 * theta1 <= Arima::FIT_INVERSE_UPPER_BOUND)
      checks.push_back(
          {"the fitted varw", varwTimesTheta1 / theta1, -integerBound, integerBound, 0, integerRange});
  }
  // The series itself is encrypted scaled, below the bound.
  double largest = 0;
  for (double v : series)
    largest = max(largest, fabs(v));
  checks.push_back({"the largest magnitude in the series", largest, 0, integerBound * (1 - 1e-9), 1, integerRange});
  // The window sums of squares are the largest values the fit forms before dividing by a count.
  checks.push_back({"the sum of squares of the series", sumSquares, 0, integerBound, 2, integerRange});
  checks.push_back({"the sum of squares of the residuals", sumResidualSquares, 0, integerBound, 2, integerRange});

  // The scale factors that would bring every quantity into its range, if any.
  double lowScale = 0, highScale = numeric_limits<double>::infinity();
  bool scalable = true;
  const FitQuantity* failed = nullptr;
  for (const FitQuantity& q : checks) {
    const bool inside = q.value >= q.low && q.value <= q.high;
    const bool scales = q.exponent != 0 && q.value > 0;
    // Name the quantity that no factor mends, where there is one.
    if (!inside && (failed == nullptr || (!scales && scalable)))
      failed = &q;
    if (!scales) {
      scalable = scalable && inside;
      continue;
    }
    lowScale = max(lowScale, pow(q.low / q.value, 1.0 / q.exponent));
    highScale = min(highScale, pow(q.high / q.value, 1.0 / q.exponent));
  }
  if (failed == nullptr)
    return res;
  // The fit multiplies by the factor's inverse, which must lie in the context's range too.
  lowScale = max(lowScale, 2 / integerBound);
  if (scalable && lowScale < highScale) {
    res.factor = sqrt(lowScale * highScale);
    return res;
  }
  res.failed = *failed;
  return res;
}

// The least integer bits, above those given and up to MAX_REMEDY_INTEGER_BITS, at which every statistic of the
// series' fit lies in its range after scaling; -1 where none do.
int leastIntegerBitsForFit(const vector<double>& series, int p, int d, int integerBits, bool bootstraps)
{
  for (int bits = integerBits + 1; bits <= MAX_REMEDY_INTEGER_BITS; ++bits)
    if (!checkFitScale(series, p, d, bits, bootstraps).failed)
      return bits;
  return -1;
}

} // namespace

double ArimaIoEncoderImpl::fitScaleForSeries(const vector<double>& series, int p, int d, int integerBits,
                                             bool bootstraps, double* lagOneSign)
{
  const vector<double> x = differenced(series, d);
  const int n = static_cast<int>(x.size());
  if (n <= p + 1)
    throw invalid_argument("Arima fit: the series gives " + to_string(n) + " values after differencing " +
                           to_string(d) + " times; a fit of order p=" + to_string(p) + " needs at least " +
                           to_string(p + 2));
  for (double v : x)
    if (!isfinite(v))
      throw invalid_argument("Arima fit: the series holds a value that is not finite");
  const FitScaleOutcome outcome = checkFitScale(series, p, d, integerBits, bootstraps);
  if (lagOneSign != nullptr)
    *lagOneSign = outcome.lagOneSign;
  if (!outcome.failed)
    return outcome.factor;
  const FitQuantity& failed = *outcome.failed;
  // The remedies, from the series the caller holds in the clear: the integer bits that hold it and, without
  // differencing, the series centred on its mean (whose level otherwise swells its sums of squares beside the
  // autocovariances the fit inverts).
  string remedies;
  const int enough = leastIntegerBitsForFit(series, p, d, integerBits, bootstraps);
  if (enough > 0)
    remedies += " Compile the model for " + to_string(enough) + " integer bits (integer_part_precision) or more, "
                "which hold every statistic of this series' fit.";
  if (d == 0) {
    double mean = 0;
    for (double v : series)
      mean += v / n;
    vector<double> centred = series;
    for (double& v : centred)
      v -= mean;
    const int centredBits = checkFitScale(centred, p, d, integerBits, bootstraps).failed
                                ? leastIntegerBitsForFit(centred, p, d, integerBits, bootstraps)
                                : integerBits;
    if (centredBits > 0 && (enough < 0 || centredBits < enough))
      remedies += string(enough > 0 ? " Or" : "") + " subtract the series' mean from it before the fit, which " +
                  (centredBits == integerBits ? "these " + to_string(integerBits) + " integer bits hold"
                                              : "holds at " + to_string(centredBits) + " integer bits") +
                  ", and add that mean times (1 - the sum of phi) to the fitted mu.";
  }
  if (remedies.empty())
    remedies = " No context's integer bits nor centring hold it: the series cannot be fitted under encryption.";
  throw invalid_argument("Arima fit: " + failed.name + " is " + shortNumber(failed.value, 4) + ", outside " +
                         rangeText(failed.low, failed.high) + ", " + failed.why +
                         ": the encrypted fit would return wrong coefficients, and no scaling of the series brings "
                         "every statistic of the fit into its range at " + to_string(integerBits) +
                         " integer bits." + remedies);
}

void ArimaIoEncoderImpl::validateInputShapes(const vector<vector<int>>& shapes) const
{
  if (getIsFitMode()) {
    ArimaPlain::validateSeries(shapes, inputsPlainTensorMetadata.at(0).getShape().at(0));
    ModelIoEncoderImpl::validateInputShapes(shapes);
    return;
  }
  ArimaPlain::validateSeries(shapes);
  if (shapes[0].at(0) < numValuesUsedForPrediction)
    throw invalid_argument("Input has shape " + vectorToString(shapes[0]) + ", but expecting at least " +
                           to_string(numValuesUsedForPrediction) + " elements for prediction");
}

vector<shared_ptr<const DoubleTensor>> ArimaIoEncoderImpl::preprocess(const vector<shared_ptr<const DoubleTensor>>& originals,
                                                                      bool) const
{
  always_assert_msg(originals.size() == 1, "expecting input series to be a single DoubleTensor vector");
  if (getIsFitMode()) {
    if (p < 0)
      throw runtime_error("This ARIMA encoder was saved without the order of its model, which it needs to check a "
                          "series for the fit: create the encoder again from the model");
    const DoubleTensor& series = *originals[0];
    const vector<double> values(series.data(), series.data() + series.size());
    const int integerBits = getHeContext().getHeConfigRequirement().withDefaultPrecisions().integerPartPrecision;
    double sign = 1;
    const double scale = fitScaleForSeries(values, p, d, integerBits, getHeContext().getBootstrappable(), &sign);
    // Column 0 the scaled series, column 1 the factor's inverse, by which the fit unscales mu and varw, and for
    // p = 1 column 2 the sign of the lag-1 autocovariance.
    const int n = static_cast<int>(values.size());
    auto packed = make_shared<DoubleTensor>(vector<int>{n, fitColumns()});
    for (int t = 0; t < n; ++t) {
      packed->at(t, 0) = values[t] * scale;
      packed->at(t, 1) = 1 / scale;
      if (fitColumns() == 3)
        packed->at(t, 2) = sign;
    }
    return {packed};
  }
  const DoubleTensor& series = *originals[0];
  always_assert_msg(series.getDimSize(0) >= numValuesUsedForPrediction,
                    "expecting input series with at least " + to_string(numValuesUsedForPrediction) +
                        " values, as set by the hyper parameter 'numValuesUsedForPrediction'.");
  int m = series.getDimSize(0);
  auto last = make_shared<DoubleTensor>(series.getSlice(0, m - numValuesUsedForPrediction, numValuesUsedForPrediction));
  // A series given flat or with more trailing dimensions of 1 goes into the input's column.
  last->reshape({numValuesUsedForPrediction, 1}, false, false);
  return {last};
}

EncryptedBatch ArimaIoEncoderImpl::encodeEncryptBatch(const vector<shared_ptr<const DoubleTensor>>& batch) const
{
  if (!getIsFitMode())
    return ModelIoEncoderImpl::encodeEncryptBatch(batch);
  always_assert(batch.size() == 1 && inputsHeTensorMetadata.size() == 1);
  shared_ptr<const DoubleTensor> packed = batch[0];
  const int columns = fitColumns();
  if (packed->order() != 2 || packed->getDimSize(1) != columns) {
    // A series as given (the optimiser's random one): unscaled, of positive sign.
    const int n = static_cast<int>(packed->size());
    auto withScale = make_shared<DoubleTensor>(vector<int>{n, columns});
    for (int t = 0; t < n; ++t) {
      withScale->at(t, 0) = packed->data()[t];
      for (int c = 1; c < columns; ++c)
        withScale->at(t, c) = 1;
    }
    packed = withScale;
  }
  const HeTensorMetadata& m = inputsHeTensorMetadata[0];
  TTShape shape = m.ttShape;
  shape.getDim(0).setOriginalSize(packed->getDimSize(0));
  shape.getDim(1).setOriginalSize(columns);
  auto tensor = make_shared<CTileTensor>(getHeContext());
  TTEncoder(getHeContext(), NONE).encodeEncrypt(*tensor, shape, *packed, m.chainIndex);
  EncryptedBatch res(getHeContext());
  res.addItem(tensor);
  return res;
}

vector<shared_ptr<const DoubleTensor>>
ArimaIoEncoderImpl::postprocess(const vector<shared_ptr<const DoubleTensor>>& originals) const
{
  always_assert(originals.size() == 1);
  const DoubleTensor& o = *originals[0];
  if (numValuesUsedForPrediction < 0 || numValuesUsedForPrediction >= o.size())
    throw out_of_range("The decrypted output has " + to_string(o.size()) + " elements, no forecast at position " +
                       to_string(numValuesUsedForPrediction));
  auto res = make_shared<DoubleTensor>();
  res->init(vector<int>{1, 1}, o.getImpl().at(numValuesUsedForPrediction));
  return {res};
}

void ArimaIoEncoderImpl::saveImpl(ostream& out) const
{
  ModelIoEncoderImpl::saveImpl(out);
  if (getIsFitMode() && p >= 0) {
    BinIoUtils::writeInt32(out, FIT_ORDER_MARKER);
    BinIoUtils::writeInt32(out, numValuesUsedForPrediction);
    BinIoUtils::writeInt32(out, p);
    BinIoUtils::writeInt32(out, d);
  } else {
    BinIoUtils::writeInt32(out, numValuesUsedForPrediction);
  }
}

void ArimaIoEncoderImpl::loadImpl(istream& in)
{
  ArimaIoEncoderImpl loaded(*this);
  loaded.loadFields(in);
  loaded.numValuesUsedForPrediction = BinIoUtils::readInt32(in);
  loaded.p = -1;
  loaded.d = 0;
  if (loaded.getIsFitMode() && loaded.numValuesUsedForPrediction == FIT_ORDER_MARKER) {
    loaded.numValuesUsedForPrediction = BinIoUtils::readInt32(in);
    loaded.p = BinIoUtils::readInt32(in);
    loaded.d = BinIoUtils::readInt32(in);
    if (loaded.p < 1 || loaded.d < 0 || loaded.d > 1)
      throw runtime_error("ArimaIoEncoderImpl: invalid order p=" + to_string(loaded.p) + ", d=" +
                          to_string(loaded.d) + " in the saved encoder");
  }
  // A forecast encodes the series' last numValuesUsedForPrediction values into its input of that many.
  if (!loaded.getIsFitMode()) {
    const vector<int> shape = loaded.inputsPlainTensorMetadata.size() == 1
                                  ? loaded.inputsPlainTensorMetadata[0].getShape()
                                  : vector<int>();
    if (loaded.numValuesUsedForPrediction < 1 || shape.empty() || shape[0] != loaded.numValuesUsedForPrediction)
      throw runtime_error("ArimaIoEncoderImpl: the saved encoder forecasts from " +
                          to_string(loaded.numValuesUsedForPrediction) + " values, while its input has shape " +
                          vectorToString(shape) + ": it is damaged");
  }
  requireContentReadWhole(in);
  *this = std::move(loaded);
}

} // namespace ulvarix
