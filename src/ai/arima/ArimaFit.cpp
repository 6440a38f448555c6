// Coefficient estimation of the encrypted ARIMA model by the method of moments.
#include <cmath>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "ai/arima/Arima.h"
#include "ai/arima/ArimaPlain.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/DeterminantCalculator.h"
#include "math/EncryptedBatch.h"
#include "math/FunctionEvaluator.h"
#include "math/LinearEquationsSolver.h"
#include "math/TTShape.h"

using namespace std;

// Counts are compared with the order p, which is validated positive.
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace ulvarix {

namespace {

// The encrypted inverse used for every division by an encrypted quantity.
const int INVERSE_ITERATIONS = Arima::FIT_INVERSE_ITERATIONS;
const double INVERSE_LOWER_BOUND = Arima::FIT_INVERSE_LOWER_BOUND;
const double INVERSE_UPPER_BOUND = Arima::FIT_INVERSE_UPPER_BOUND;
// Cubic fit of the moving-average coefficient from the lag-1 autocorrelation of the residuals.
const double THETA_LINEAR = 0.7326498668393175;
const double THETA_CUBIC = 3.6117925383151372;

void inverse(const HeContext& he, CTile& x, double lowerBound, double upperBound)
{
  FunctionEvaluator(he, VERBOSITY_NONE).inversePositive(x, lowerBound, upperBound, INVERSE_ITERATIONS);
}

// Only slot 0 of a moment covers the whole series; the other slots cover windows that run into the
// zeros after it and can fall outside the range of an inverse, where its iteration explodes. Copying
// slot 0 everywhere keeps every later step exact in every slot, and leaves the coefficients usable
// slot-wise by a prediction.
void broadcastSlotZero(const HeContext& he, CTile& x)
{
  int slots = he.slotCount();
  vector<int> first(slots, 0);
  first[0] = 1;
  PTile mask(he);
  Encoder(he).encode(mask, first, x.getChainIndex());
  x.multiplyPlain(mask);
  x.innerSum(1, slots, true);
}

} // namespace

pair<double, double> Arima::solverInverseRange()
{
  // Goldschmidt's error at x is |1 - s x|^(2^iterations), s = 2 / (lower + upper): the x where the solver's reaches
  // the error the fit's inverse has at the edges of its range.
  const double fitScale = 2 / (FIT_INVERSE_LOWER_BOUND + FIT_INVERSE_UPPER_BOUND);
  const double fitError = pow(1 - fitScale * FIT_INVERSE_LOWER_BOUND, ldexp(1.0, FIT_INVERSE_ITERATIONS));
  const double c = pow(fitError, 1 / ldexp(1.0, LinearEquationsSolver::DEFAULT_INVERSE_PRECISION));
  const double s = 2 / (LinearEquationsSolver::DEFAULT_INVERSE_LOWER_BOUND + LinearEquationsSolver::DEFAULT_INVERSE_UPPER_BOUND);
  return {(1 - c) / s, (1 + c) / s};
}

string Arima::describeFitInverse(FitInverse kind)
{
  switch (kind) {
  case LAG_ONE_AUTOCOVARIANCE:
    return "the lag-1 autocovariance";
  case LAG_ONE_AUTOCOVARIANCE_MAGNITUDE:
    return "the magnitude of the lag-1 autocovariance";
  case SQUARED_YULE_WALKER_DETERMINANT:
    return "the squared determinant of the Yule-Walker system";
  case RESIDUAL_VARIANCE:
    return "the variance of the autoregression's residuals";
  }
  throw logic_error("Arima: unknown fit inverse " + to_string(static_cast<int>(kind)));
}

pair<double, double> Arima::fitInverseRange(FitInverse kind)
{
  if (kind == SQUARED_YULE_WALKER_DETERMINANT)
    return solverInverseRange();
  return {INVERSE_LOWER_BOUND, INVERSE_UPPER_BOUND};
}

void Arima::keepFitInverseInput(FitInverse kind, const CTile& value)
{
  // Kept at its own chain index: a value a hand-packed series took past the declared range would wrap if lowered,
  // and the check could not see it.
  fitInverseInputs.push_back({kind, make_shared<CTile>(value)});
}

void Arima::validateFitInverseInputs() const
{
  // A data-free context (the optimiser's dry run) decrypts zeros: there is nothing to check.
  if (!isFitMode() || getHeContext().getTraits().getIsDebugEmpty())
    return;
  // Every fit inverts at least one moment: none means a save written before they were kept.
  if (fitInverseInputs.empty())
    throw runtime_error("Arima::decryptDecode - this fit was loaded from a save that does not carry what its "
                        "encrypted inverses took (written by an earlier version), so whether they stayed in the range "
                        "where they hold cannot be checked, and a series packed without the model's encoder may have "
                        "made the coefficients wrong. Fit the series again and save the fit with this version");
  Encoder enc(getHeContext());
  for (const FitInverseInput& in : fitInverseInputs) {
    const double v = enc.decryptDecodeDouble(*in.value).at(0);
    const pair<double, double> range = fitInverseRange(in.kind);
    // A little past the range the inverse's error is still that of the edge; the slack absorbs the noise of a
    // value the encoder placed right on it.
    if (std::isfinite(v) && v >= range.first * (1 - 1e-3) && v <= range.second * (1 + 1e-3))
      continue;
    // Named by the statistic and its range: its value is a decrypted one, which no error text carries.
    throw runtime_error("Arima::decryptDecode - the fit inverted " + describeFitInverse(in.kind) + " outside [" +
                        shortNumber(range.first, 4) + ", " + shortNumber(range.second, 4) +
                        "] where its encrypted inverse holds: the fitted coefficients are wrong. Encrypt the series "
                        "with the model's encoder (create_model_io_encoder().encode_encrypt), which scales it into "
                        "that range, or refuses a series no scaling brings there");
  }
}

void Arima::fitImpl(const vector<shared_ptr<const CTileTensor>>& inputs)
{
  verbosity = isVerbose() ? VERBOSITY_REGULAR : VERBOSITY_NONE;
  always_assert(inputs.size() == 1);
  verifyInput(inputs[0]->getShape());
  CTile series(inputs[0]->getTileByFlatIndex(0));
  const int columns = inputs[0]->getShape().getDim(1).getOriginalSize();
  shared_ptr<CTile> inverseScale;
  shared_ptr<CTile> lagOneSign;
  if (columns >= 2)
    inverseScale = make_shared<CTile>(inputs[0]->getTileByFlatIndex(1));
  if (columns >= 3)
    lagOneSign = make_shared<CTile>(inputs[0]->getTileByFlatIndex(2));
  computeCoefs(series, inputs[0]->getShape().getDim(0).getOriginalSize(), inverseScale.get(), lagOneSign.get());
}

void Arima::computeMeanInPlace(CTile& x, int window, int numAveragedVals) const
{
  always_assert(numAveragedVals > 0);
  x.innerSum(1, window, false);
  x.multiplyScalar(1.0 / numAveragedVals);
}

void Arima::computeVar(CTile& out, const CTile& x, const CTile& mean, int window, int numAveragedVals)
{
  out = x;
  out.square();
  computeMeanInPlace(out, window, numAveragedVals);
  CTile meanSquared(mean);
  meanSquared.square();
  out.sub(meanSquared);
  out.debugPrint("VAR", verbosity, cout);
}

void Arima::computeCoefs(CTile& series, int n, const CTile* inverseScale, const CTile* lagOneSign)
{
  if (isVerbose())
    cout << "Running Arima::computeCoefs" << endl;
  fitInverseInputs.clear();
  vector<int> nullifySlotsPlain(max(n, 0), 1);
  always_assert(nullifySlotsPlain.size() >= p);
  for (int i = 0; i < p; ++i)
    nullifySlotsPlain[i] = 0;
  if (d > 0)
    for (int i = max(0, n - d); i < n; ++i)
      nullifySlotsPlain[i] = 0;
  PTile nullifySlots(getHeContext());
  encodeMask(nullifySlots, nullifySlotsPlain);
  if (d > 1)
    throw runtime_error("no support for d>1 yet");
  if (d > 0) {
    // Past its end the differenced series holds minus the last values of the series; the windows of the
    // mean and variance run up to the next power of two and would take them in, so only the n - d
    // differences are kept.
    differentiateSeries(series, d, n - d);
    n -= d;
  }
  CTile mean(series);
  computeMeanInPlace(mean, n, n);
  broadcastSlotZero(getHeContext(), mean);
  mean.debugPrint("MEAN", verbosity, cout);
  shared_ptr<vector<CTile>> prefixesPtr = calcSeriesPrefixes(series, n);
  always_assert(prefixesPtr != nullptr);
  CTile var(getHeContext());
  computeVar(var, series, mean, n, n);
  broadcastSlotZero(getHeContext(), var);
  vector<CTile> cov;
  computeCovars(cov, series, *prefixesPtr, n);
  for (CTile& c : cov)
    broadcastSlotZero(getHeContext(), c);
  unique_ptr<CTile> sign;
  if (lagOneSign != nullptr) {
    sign = make_unique<CTile>(*lagOneSign);
    broadcastSlotZero(getHeContext(), *sign);
  }
  computePhis(cov, var, INVERSE_LOWER_BOUND, INVERSE_UPPER_BOUND, sign.get());
  if (inverseScale == nullptr) {
    computeMu(mean);
    computeTheta(series, *prefixesPtr, nullifySlots, n, INVERSE_LOWER_BOUND, INVERSE_UPPER_BOUND);
    computeVarw(cov, var, INVERSE_LOWER_BOUND, INVERSE_UPPER_BOUND);
    return;
  }
  // The series came scaled by k: phi and theta1 do not change with k, mu scales by k and varw by k^2. The residuals
  // take the scaled mu; the unscaling products are shallow beside theta1's inverses and cost the fit no depth.
  CTile inverse(*inverseScale);
  broadcastSlotZero(getHeContext(), inverse);
  computeMu(mean);
  computeTheta(series, *prefixesPtr, nullifySlots, n, INVERSE_LOWER_BOUND, INVERSE_UPPER_BOUND);
  mu->multiply(inverse);
  mu->debugPrint("mu unscaled", verbosity, cout);
  // Twice by 1/k, not once by 1/k^2, which may lie past the context's range where 1/k and the moments do not.
  vector<CTile> unscaledCov(cov);
  unscaledCov.push_back(var);
  for (CTile& c : unscaledCov) {
    c.multiply(inverse);
    c.multiply(inverse);
  }
  CTile unscaledVar(unscaledCov.back());
  unscaledCov.pop_back();
  computeVarw(unscaledCov, unscaledVar, INVERSE_LOWER_BOUND, INVERSE_UPPER_BOUND);
}

void Arima::computeCovars(vector<CTile>& cov, const CTile& x, const vector<CTile>& prefixes, int n)
{
  shared_ptr<vector<CTile>> suffixesPtr = calcSeriesSuffixes(x, n);
  always_assert(suffixesPtr != nullptr);
  vector<CTile>& meanOfSuffix = *suffixesPtr;
  always_assert(meanOfSuffix.size() > p);
  for (int j = 0; j <= p; ++j)
    computeMeanInPlace(meanOfSuffix[j], n - 1 - j, n - 1 - j);
  always_assert(prefixes.size() > p);
  vector<CTile> meanOfPrefix;
  for (int j = 0; j <= p; ++j) {
    meanOfPrefix.push_back(prefixes[j]);
    computeMeanInPlace(meanOfPrefix[j], n, n - 1 - j);
  }
  for (int j = 0; j <= p; ++j) {
    CTile c(prefixes[j]);
    c.multiply(x);
    computeMeanInPlace(c, n, n - 1 - j);
    CTile means(meanOfSuffix[j]);
    means.multiply(meanOfPrefix[j]);
    c.sub(means);
    cov.push_back(c);
  }
  if (isVerbose() && getHeContext().hasSecretKey())
    for (int j = 0; j <= p; ++j)
      cout << "COV" << j + 1 << "=" << cov[cov.size() - p - 1 + j] << endl;
}

void Arima::computePhis(const vector<CTile>& cov, const CTile& var, double lowerBound, double upperBound,
                        const CTile* lagOneSign)
{
  phi.clear();
  if (p == 1) {
    // gamma(2) / gamma(1) = (s gamma(2)) / (s gamma(1)) with s the sign of gamma(1): the inverse takes only positive
    // values. The sign costs one level, beside the inverse's.
    CTile inv(cov[0]);
    auto phi1 = make_shared<CTile>(cov[1]);
    if (lagOneSign != nullptr) {
      inv.multiply(*lagOneSign);
      phi1->multiply(*lagOneSign);
    }
    always_assert(lowerBound == INVERSE_LOWER_BOUND && upperBound == INVERSE_UPPER_BOUND);
    keepFitInverseInput(lagOneSign != nullptr ? LAG_ONE_AUTOCOVARIANCE_MAGNITUDE : LAG_ONE_AUTOCOVARIANCE, inv);
    inverse(getHeContext(), inv, lowerBound, upperBound);
    phi1->multiply(inv);
    phi.push_back(phi1);
  } else {
    const HeContext& he = getHeContext();
    int slots = he.slotCount();
    // Element (r, c) is the autocovariance at lag |r + 1 - c|; dimension 0 varies fastest.
    vector<CTile> matrixTiles;
    for (int c = 0; c < p; ++c)
      for (int r = 0; r < p; ++r) {
        if (c == r + 1)
          matrixTiles.push_back(var);
        else if (c <= r)
          matrixTiles.push_back(cov[r - c]);
        else
          matrixTiles.push_back(cov[c - r - 2]);
      }
    TTShape matrixShape({1, 1, slots});
    matrixShape.setOriginalSizes({p, p, 1});
    matrixShape.getDim(2).setUnusedSlotsUnknown();
    CTileTensor matrix = CTileTensor::internalCreateFromCTileVector(he, matrixShape, matrixTiles);
    vector<CTile> rhsTiles(cov.begin() + 1, cov.begin() + 1 + p);
    TTShape rhsShape({1, slots});
    rhsShape.setOriginalSizes({p, 1});
    rhsShape.getDim(1).setUnusedSlotsUnknown();
    CTileTensor rhs = CTileTensor::internalCreateFromCTileVector(he, rhsShape, rhsTiles);
    CTile det(he);
    DeterminantCalculator(he, matrix).calcDeterminant(det);
    det.square();
    keepFitInverseInput(SQUARED_YULE_WALKER_DETERMINANT, det);
    CTileTensor result(he);
    LinearEquationsSolver(he, matrix, rhs).solve(result);
    for (int i = 0; i < p; ++i)
      phi.push_back(make_shared<CTile>(result.getTileByFlatIndex(i)));
  }
  if (isVerbose() && getHeContext().hasSecretKey())
    for (int i = 0; i < p; ++i)
      cout << "phi" << i + 1 << " = " << *phi[i] << endl;
}

void Arima::computeMu(const CTile& mean)
{
  mu = make_shared<CTile>(*phi.at(0));
  for (int i = 1; i < p; ++i)
    mu->add(*phi[i]);
  mu->negate();
  mu->addScalar(1);
  mu->multiply(mean);
  mu->debugPrint("mu", verbosity, cout);
}

void Arima::computeTheta(const CTile& x, const vector<CTile>& prefixes, const PTile& nullifySlots, int n,
                         double lowerBound, double upperBound)
{
  CTile h(getHeContext());
  predictSeriesByAr(h, prefixes);
  CTile g(x);
  g.sub(h);
  g.multiplyPlain(nullifySlots);
  CTile meanY(g);
  computeMeanInPlace(meanY, n, n - p);
  CTile varY(getHeContext());
  computeVar(varY, g, meanY, n, n - p);
  broadcastSlotZero(getHeContext(), meanY);
  broadcastSlotZero(getHeContext(), varY);
  always_assert(lowerBound == INVERSE_LOWER_BOUND && upperBound == INVERSE_UPPER_BOUND);
  keepFitInverseInput(RESIDUAL_VARIANCE, varY);
  CTile invVarY(varY);
  inverse(getHeContext(), invVarY, lowerBound, upperBound);
  CTile covY(g);
  covY.rotate(1);
  covY.multiply(g);
  computeMeanInPlace(covY, n, n - p - 1);
  CTile meanYSquared(meanY);
  meanYSquared.square();
  covY.sub(meanYSquared);
  CTile corY(covY);
  corY.multiply(invVarY);
  broadcastSlotZero(getHeContext(), corY);
  meanY.debugPrint("meanY", verbosity, cout);
  varY.debugPrint("VARY", verbosity, cout);
  covY.debugPrint("COVY", verbosity, cout);
  corY.debugPrint("CORY", verbosity, cout);
  theta1 = make_shared<CTile>(corY);
  theta1->square();
  theta1->multiplyScalar(THETA_CUBIC);
  theta1->addScalar(THETA_LINEAR);
  theta1->multiply(corY);
  theta1->debugPrint("theta1", verbosity, cout);
}

void Arima::computeVarw(const vector<CTile>& cov, const CTile& var, double lowerBound, double upperBound)
{
  varw = make_shared<CTile>(cov[0]);
  CTile term(*phi.at(0));
  term.multiply(var);
  varw->sub(term);
  always_assert(cov.size() >= p - 1);
  for (int i = 1; i < p; ++i) {
    CTile t(*phi[i]);
    t.multiply(cov[i - 1]);
    varw->sub(t);
  }
  CTile inv(*theta1);
  inv.square();
  inverse(getHeContext(), inv, lowerBound, upperBound);
  varw->multiply(*theta1);
  varw->multiply(inv);
  varw->debugPrint("varw", verbosity, cout);
}

EncryptedBatch Arima::getEncryptedInternals() const
{
  throw runtime_error("ARIMA models have no encrypted internals to return: the fitted coefficients are read with "
                      "decrypt_decode, which gives the plain model to the key holder.");
}

shared_ptr<PlainModel> Arima::decryptDecode() const
{
  if (mu == nullptr)
    throw runtime_error("Arima::decryptDecode - this model is not encrypted or not trained.");
  validateFitInverseInputs();
  PlainModelHyperParams hp;
  hp.verbose = isVerbose();
  hp.trainable = false;
  hp.p = p;
  hp.d = d;
  hp.q = q;
  hp.numValuesUsedForPrediction = numValuesUsedForPrediction;
  hp.numSamples = numSamples;
  Encoder enc(getHeContext());
  hp.mu = enc.decryptDecodeDouble(*mu).at(0);
  hp.phi.clear();
  for (int i = 0; i < p; ++i) {
    always_assert(phi[i] != nullptr);
    hp.phi.push_back(enc.decryptDecodeDouble(*phi[i]).at(0));
  }
  hp.theta1 = enc.decryptDecodeDouble(*theta1).at(0);
  // A fitted varw divides by theta1^2 through the inverse, which holds only over its range: outside it varw is
  // not known, and stays NaN.
  const double theta1Squared = hp.theta1 * hp.theta1;
  const bool inverted = theta1Squared >= FIT_INVERSE_LOWER_BOUND && theta1Squared <= FIT_INVERSE_UPPER_BOUND;
  if (varw && (!isFitMode() || inverted))
    hp.varw = enc.decryptDecodeDouble(*varw).at(0);
  auto plain = make_shared<ArimaPlain>();
  plain->init(hp, {}, {});
  if (isVerbose())
    plain->debugPrint("", VERBOSITY_REGULAR, cout);
  return plain;
}

} // namespace ulvarix
