#include "ai/arima/ArimaPlain.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "ai/ModelIoEncoder.h"
#include "ai/ModelIoEncoderImpl.h"
#include "ai/arima/Arima.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registered = PlainModel::registerModelType("ArimaPlain", [] { return make_shared<ArimaPlain>(); });

} // namespace

namespace {

// The forecast lags the (differenced) series p times: a prediction takes at least p + d values, and at least as many
// as the model was set to use (a setting below p + d, such as 0, asks for no more than the orders need).
int minPredictionLength(int numValuesUsedForPrediction, int p, int d)
{
  return max(numValuesUsedForPrediction, p + d);
}

} // namespace

void ArimaPlain::validateOrders(int p, int d, int q)
{
  auto refuse = [](const string& setting, int value, const string& accepted) {
    throw invalid_argument("ArimaPlain: " + setting + " is " + to_string(value) + ", while the model takes " +
                           accepted);
  };
  if (p < 1 || p > 10)
    refuse("p", p, "1 to 10 past values");
  // A negative order of differencing has no meaning; refusing it keeps the plain and encrypted forecasts alike.
  if (d < 0 || d > 1)
    refuse("d", d, "0 or 1 differentiations");
  if (q != 1)
    refuse("q", q, "one past error (q = 1)");
}

namespace {

// Signed and unsigned sizes are compared in the checks below; p and the index are never negative there.
#pragma GCC diagnostic ignored "-Wsign-compare"

} // namespace

void ArimaPlain::doInit(const PlainModelHyperParams& hyperParams, const vector<shared_ptr<istream>>& streams,
                        const vector<string>& files)
{
  // Its settings are all it takes: a file given to it (or a guess of the model type from one) is refused by name.
  if (!streams.empty() || !files.empty())
    throw invalid_argument("ArimaPlain: " + to_string(max(streams.size(), files.size())) +
                           " files or streams given, while the model takes none: its orders and coefficients are "
                           "set in its hyperparameters");
  // Every setting is the caller's: one left unset is named, before any member changes.
  if (hyperParams.numValuesUsedForPrediction < 0)
    throw invalid_argument("ArimaPlain: num_values_used_for_prediction is " +
                           to_string(hyperParams.numValuesUsedForPrediction) +
                           (hyperParams.numValuesUsedForPrediction == -1 ? " (unset)" : "") +
                           ": set it to the number of past values a forecast takes (0 or more; p + d at least for "
                           "the encrypted model)");
  validateOrders(hyperParams.p, hyperParams.d, hyperParams.q);
  if (hyperParams.trainable) {
    const int least = minFitSamples(hyperParams.p, hyperParams.d);
    if (hyperParams.numSamples < least)
      throw invalid_argument("ArimaPlain: num_samples is " + to_string(hyperParams.numSamples) +
                             (hyperParams.numSamples == -1 ? " (unset)" : "") +
                             ", while a trainable model needs the length of the series it fits, at least p + d + 3 = " +
                             to_string(least) + " (the fit's residuals, num_samples - d - p of them, need three for "
                             "their lag-1 autocorrelation)");
  } else {
    if (isnan(hyperParams.mu) || isnan(hyperParams.theta1))
      throw invalid_argument(string("ArimaPlain: ") + (isnan(hyperParams.mu) ? "mu" : "theta1") +
                             " is not set (NaN), while a model that is not trainable needs its coefficients mu, "
                             "phi and theta1 (or set trainable to fit them)");
    if (hyperParams.phi.size() != static_cast<size_t>(hyperParams.p))
      throw invalid_argument("ArimaPlain: phi holds " + to_string(hyperParams.phi.size()) +
                             " coefficients, while p is " + to_string(hyperParams.p));
    // An infinite coefficient forecasts inf or NaN: refused as an unset one is.
    if (!isfinite(hyperParams.mu) || !isfinite(hyperParams.theta1))
      throw invalid_argument(string("ArimaPlain: ") + (isfinite(hyperParams.mu) ? "theta1" : "mu") + " is " +
                             to_string(isfinite(hyperParams.mu) ? hyperParams.theta1 : hyperParams.mu) +
                             ", while a coefficient must be a finite number");
    for (double v : hyperParams.phi)
      if (isnan(v))
        throw invalid_argument("ArimaPlain: phi holds a coefficient that is not set (NaN)");
      else if (!isfinite(v))
        throw invalid_argument("ArimaPlain: phi holds the coefficient " + to_string(v) +
                               ", while a coefficient must be a finite number");
  }
  p = hyperParams.p;
  d = hyperParams.d;
  q = hyperParams.q;
  numValuesUsedForPrediction = hyperParams.numValuesUsedForPrediction;
  if (hyperParams.trainable) {
    numSamples = hyperParams.numSamples;
    return;
  }
  mu = hyperParams.mu;
  phi = hyperParams.phi;
  theta1 = hyperParams.theta1;
  varw = hyperParams.varw;
}

void ArimaPlain::validateSeries(const vector<vector<int>>& shapes, int numSamples)
{
  if (shapes.size() != 1)
    throw invalid_argument("ARIMA takes one series, " + to_string(shapes.size()) + " inputs were given");
  const vector<int>& shape = shapes[0];
  // Trailing dimensions of 1 go, as in the shape check, so [n, 1, 1] is a series of n values too.
  if (shape.empty() || !all_of(shape.begin() + 1, shape.end(), [](int size) { return size == 1; }))
    throw invalid_argument("ARIMA takes one series, a tensor of shape [n] or [n, 1]; the input has shape " +
                           vectorToString(shape));
  if (numSamples >= 0 && shape[0] != numSamples)
    throw invalid_argument("ARIMA fit: the series holds " + to_string(shape[0]) + " values, while num_samples is " +
                           to_string(numSamples) + ": the model is made for series of num_samples values; give a "
                           "series of that length, or a model whose num_samples is the series' length");
}

void ArimaPlain::validateInputs(const vector<shared_ptr<const DoubleTensor>>& inputs) const
{
  validateInit();
  vector<vector<int>> shapes;
  for (const auto& t : inputs)
    shapes.push_back(t->getShape());
  if (isFitMode()) {
    validateSeries(shapes, numSamples);
    PlainModel::validateInputs(inputs);
    return;
  }
  validateSeries(shapes);
  const int needed = minPredictionLength(numValuesUsedForPrediction, p, d);
  if (shapes[0].at(0) < needed)
    throw invalid_argument("Input has shape " + vectorToString(shapes[0]) + ", but expecting at least " +
                           to_string(needed) + " elements for prediction");
}

vector<PlainTensorMetadata> ArimaPlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  int n = isFitMode() ? numSamples : minPredictionLength(numValuesUsedForPrediction, p, d);
  return {PlainTensorMetadata({n, 1}, true, nullopt)};
}

double ArimaPlain::predictByAr(const vector<double>& x, int index) const
{
  // The left test keeps the index non-negative before it is compared with the unsigned size.
  always_assert((index >= p) && (index <= x.size()));
  double res = mu;
  for (int k = 1; k <= p; ++k)
    res += phi[k - 1] * x[index - k];
  return res;
}

vector<shared_ptr<DoubleTensor>> ArimaPlain::predictImpl(const vector<shared_ptr<const DoubleTensor>>& inputs) const
{
  // A trainable model only describes a fit: it holds no coefficients, and the recursion would read phi past its end.
  if (isFitMode())
    throw runtime_error("ArimaPlain: predict was called on a trainable model, which holds no coefficients: fit the "
                        "encrypted Arima and predict with the ArimaPlain its decrypt_decode returns");
  vector<double> x = inputs.at(0)->getFlattened(true);
  // The forecast takes the last values only, the window the encrypted model's encoder cuts the series to, so that
  // the two compute the same recursion: a longer history would otherwise change the forecast through the errors.
  const size_t window = minPredictionLength(numValuesUsedForPrediction, p, d);
  if (x.size() > window)
    x.erase(x.begin(), x.end() - window);
  int n = static_cast<int>(x.size());
  vector<double> y;
  if (d == 0) {
    y = x;
  } else {
    for (int t = 0; t + 1 < n; ++t)
      y.push_back(x[t + 1] - x[t]);
  }
  int n2 = static_cast<int>(y.size());
  always_assert(n2 >= numValuesUsedForPrediction - d);
  double forecast;
  if (n2 > p) {
    double e = y[p] - predictByAr(y, p);
    for (int j = p + 1; j < n2; ++j)
      e = y[j] - (predictByAr(y, j) + theta1 * e);
    forecast = predictByAr(y, n2) + theta1 * e;
  } else {
    forecast = predictByAr(y, p);
  }
  if (d == 1)
    forecast += x[n - 1];
  auto res = make_shared<DoubleTensor>();
  res->init(vector<int>{1, 1}, forecast);
  return {res};
}

shared_ptr<HeModel> ArimaPlain::getEmptyHeModel(const HeContext& context) const { return make_shared<Arima>(context); }

void ArimaPlain::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "ArimaPlain", title);
  out << endl;
  out << "mu     = " << mu << endl;
  for (size_t i = 0; i < phi.size(); ++i)
    out << "phi" << (i + 1) << "   = " << phi[i] << endl;
  out << "theta1 = " << theta1 << endl;
  if (!isnan(varw))
    out << "varw   = " << varw << endl;
}

} // namespace ulvarix
