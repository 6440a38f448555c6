/*
 * Forecasts the next value of an encrypted time series that sits in a single tile, using
 * coefficients that are either encrypted or plain. init or loadImpl fills one of two parallel
 * sets, mu, phi, theta1 and varw or their Plain twins, and getIsEncryptedMode decides which set is
 * read. predictImpl checks the input and calls predict, which differences the series if d is 1,
 * builds lagged copies, combines them into the autoregressive part and then unrolls the
 * moving-average recursion. In fit mode init sets up only the parameters and input shape, without
 * coefficients.
 */
#include "ai/arima/Arima.h"

#include <iostream>
#include <stdexcept>

#include "ai/arima/ArimaIoEncoderImpl.h"
#include "ai/arima/ArimaPlain.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/LoadUtils.h"
#include "hebase/utils/SaveableRegistration.h"
#include "math/CTileTensor.h"
#include "math/TTShape.h"

using namespace std;

// Counts are compared with the order p, which is validated positive.
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace ulvarix {

namespace {

const bool registeredModel = registerSaveableClass<Arima>("Arima");

// Opens what a fit's encrypted inverses took, after the rest of the saved model: saves written before it end
// without it.
const uint64_t FIT_INVERSE_INPUTS_TAG = 0x7374757069766e49ull;
// Enforced both when saving and when loading, so raising it affects which saves can be read.
const int32_t MAX_FIT_INVERSE_INPUTS = 4;

} // namespace

Arima::Arima() = default;

Arima::Arima(const HeContext& context) : HeModel(context) {}

Arima::~Arima() = default;

// Limits the model to 1 to 10 lags, at most one differencing step and exactly one moving-average
// term. Loops over phi and the code in predict depend on these limits, so loadImpl applies them as
// well.
void Arima::validateParams()
{
  always_assert(p > 0 && p <= 10);
  always_assert(d < 2);
  always_assert(d >= 0);
  always_assert(q == 1);
}

void Arima::init(const PlainModel& plain, const HeProfile& profile, const vector<shared_ptr<const DoubleTensor>>&)
{
  always_assert(getProfile().getLazyMode() == NONE);
  verbosity = isVerbose() ? VERBOSITY_REGULAR : VERBOSITY_NONE;
  const ArimaPlain& arimaPlain = dynamic_cast<const ArimaPlain&>(plain);
  p = arimaPlain.p;
  d = arimaPlain.d;
  q = arimaPlain.q;
  validateParams();
  numSamples = arimaPlain.numSamples;
  numValuesUsedForPrediction = arimaPlain.numValuesUsedForPrediction;
  // The forecast lags the (differenced) series p times: with fewer values prediction would fail its assertions only
  // after the series was encrypted and sent (and with none its input could not be described).
  if (!isFitMode() && numValuesUsedForPrediction < p + d)
    throw invalid_argument("Arima prediction needs at least p + d = " + to_string(p + d) +
                           " values of the series (p = " + to_string(p) + ", d = " + to_string(d) +
                           "), while numValuesUsedForPrediction is " + to_string(numValuesUsedForPrediction));
  // Prediction takes one series, so the input is a single column with no batch dimension.
  if (!isFitMode())
    inputsHeTensorMetadata.at(0).plainTensorMetadata =
        PlainTensorMetadata({numValuesUsedForPrediction, 1}, true, nullopt);
  // Must come after the mode-dependent sizes are copied, because the helper reads numSamples or
  // numValuesUsedForPrediction.
  inputsHeTensorMetadata.at(0).ttShape = getInputShapeHelper();
  int numSlots = profile.getHeConfigRequirement().numSlots;
  // A fit starts without coefficients, so this branch ends init before anything is encoded.
  if (isFitMode()) {
    if (!getIsEncryptedMode())
      throw runtime_error("Arima training is supported only in encrypted mode.");
    if (numSamples > numSlots)
      throw runtime_error("Arima training is supported only for time-series of size at most numSlots.");
    return;
  }
  if (numValuesUsedForPrediction > numSlots)
    throw runtime_error("Arima prediction is supported only for time-series of size at most numSlots.");
  // The forecast lands in the slot right after the series, which must exist.
  if (numValuesUsedForPrediction >= getHeContext().slotCount())
    throw runtime_error("Arima prediction needs a slot after the series for the forecast: numValuesUsedForPrediction (" +
                        to_string(numValuesUsedForPrediction) + ") must be below the slot count (" +
                        to_string(getHeContext().slotCount()) + ").");
  Encoder enc(getHeContext());
  int ci = getBaseChainIndex();
  if (getIsEncryptedMode()) {
    mu = make_shared<CTile>(getHeContext());
    enc.encodeEncrypt(*mu, arimaPlain.mu, ci);
    always_assert(arimaPlain.phi.size() == p);
    // The loop appends, so leftovers from an earlier init would otherwise stay in front of the new
    // coefficients.
    phi.clear();
    for (int i = 0; i < p; ++i) {
      phi.push_back(make_shared<CTile>(getHeContext()));
      always_assert(phi[i] != nullptr);
      enc.encodeEncrypt(*phi[i], arimaPlain.phi[i], ci);
    }
    theta1 = make_shared<CTile>(getHeContext());
    enc.encodeEncrypt(*theta1, arimaPlain.theta1, ci);
    varw.reset();
    // NaN marks a variance that is not known. The pointer then stays null, and saveImpl records
    // its absence with a flag.
    if (!isnan(arimaPlain.varw)) {
      varw = make_shared<CTile>(getHeContext());
      enc.encodeEncrypt(*varw, arimaPlain.varw, ci);
    }
  } else {
    muPlain = make_shared<PTile>(getHeContext());
    enc.encode(*muPlain, arimaPlain.mu, ci);
    always_assert(arimaPlain.phi.size() == p);
    phiPlain.clear();
    for (int i = 0; i < p; ++i) {
      phiPlain.push_back(make_shared<PTile>(getHeContext()));
      enc.encode(*phiPlain[i], arimaPlain.phi[i], ci);
    }
    theta1Plain = make_shared<PTile>(getHeContext());
    enc.encode(*theta1Plain, arimaPlain.theta1, ci);
    varwPlain.reset();
    if (!isnan(arimaPlain.varw)) {
      varwPlain = make_shared<PTile>(getHeContext());
      enc.encode(*varwPlain, arimaPlain.varw, ci);
    }
  }
}

// Empties both the encrypted and the plain set. loadImpl needs this before reading, since it
// appends to phi, phiPlain and fitInverseInputs.
void Arima::clearCoefficients() noexcept
{
  mu.reset();
  phi.clear();
  theta1.reset();
  varw.reset();
  muPlain.reset();
  phiPlain.clear();
  theta1Plain.reset();
  varwPlain.reset();
  fitInverseInputs.clear();
}

// Sets p to 0, a value validateParams rejects, so the model needs a new init or load before it is
// usable.
void Arima::discardModelState() noexcept
{
  p = 0;
  d = 0;
  q = 0;
  clearCoefficients();
  numSamples = 0;
  numValuesUsedForPrediction = 0;
  verbosity = VERBOSITY_REGULAR;
}

// Puts the series along dimension 0 of a tile that spans the whole ciphertext, with a single
// column, so a series no longer than the slot count takes one tile.
TTShape Arima::getInputShapeHelper() const
{
  validateInit();
  TTShape shape({getHeContext().slotCount(), 1});
  shape.getDim(1).setOriginalSize(1);
  shape.getDim(0).setOriginalSize(isFitMode() ? numSamples : numValuesUsedForPrediction);
  return shape;
}

vector<ModelMode> Arima::getModelModes(const PlainModel& plain) const
{
  const ArimaPlain& arimaPlain = dynamic_cast<const ArimaPlain&>(plain);
  ModelMode m;
  m.name = "Default";
  m.tileDims = 2;
  m.degenerateDims = {1};
  // Requests tiles long enough for the whole series, since the rotations used here work within one
  // tile.
  m.minNumSlotsInTile = arimaPlain.isFitMode() ? arimaPlain.numSamples : arimaPlain.numValuesUsedForPrediction;
  return {m};
}

// Counts coefficient tiles per chain index: p + 2 of them, or p + 3 when the variance is known.
// With p = 2 and a variance, coefficients sharing one index yield a single entry of 5. Fails an
// assertion if there are no coefficients yet.
map<int, int> Arima::getUsedTiles() const
{
  validateInit();
  map<int, int> res;
  if (getIsEncryptedMode()) {
    validateCoeffs(true);
    ++res[mu->getChainIndex()];
    for (int i = 0; i < p; ++i)
      ++res[phi[i]->getChainIndex()];
    ++res[theta1->getChainIndex()];
    if (varw)
      ++res[varw->getChainIndex()];
  } else {
    validatePlainCoeffs(true);
    ++res[muPlain->getChainIndex()];
    for (int i = 0; i < p; ++i)
      ++res[phiPlain[i]->getChainIndex()];
    ++res[theta1Plain->getChainIndex()];
    if (varwPlain)
      ++res[varwPlain->getChainIndex()];
  }
  return res;
}

// Presence of mu stands for the whole set; the validate methods check the remaining coefficients.
bool Arima::isCoefsComputed() const { return mu != nullptr || muPlain != nullptr; }

// Passing false leaves theta1 out of the check, which lets predictSeriesByAr work with only mu and
// phi present.
void Arima::validateCoeffs(bool validateTheta) const
{
  always_assert(mu != nullptr);
  always_assert(!validateTheta || theta1 != nullptr);
  always_assert(phi.size() >= p);
  for (int i = 0; i < p; ++i)
    always_assert(phi[i] != nullptr);
}

void Arima::validatePlainCoeffs(bool validateTheta) const
{
  always_assert(muPlain != nullptr);
  always_assert(!validateTheta || theta1Plain != nullptr);
  always_assert(phiPlain.size() >= p);
  for (int i = 0; i < p; ++i)
    always_assert(phiPlain[i] != nullptr);
}

// Rejects shapes the computation cannot handle, with different rules per mode. In fit mode a
// series below the minimum is an error and one below p + 30 only prints a warning: for p = 2 and d
// = 1, fewer than 6 values fail and 6 to 31 warn. In prediction the length must equal the
// configured one.
void Arima::verifyInput(const TTShape& shape) const
{
  if (shape.getNumDims() != 2)
    shape.reportError("2D input tensor is expected.", -1);
  int n = shape.getDim(0).getOriginalSize();
  if (isFitMode()) {
    if (n < ArimaPlain::minFitSamples(p, d))
      shape.reportError("input series too short. Need at least p + d + 3 = " +
                            to_string(ArimaPlain::minFitSamples(p, d)) + " elements. Preferably at least " +
                            to_string(p + 30) + " for statistical significance.",
                        0);
    if (n < p + 30)
      cout << "WARNING: The input series is too short (" << n
           << " elements) and does not contain enough elements to give statistical significance for the estimated "
              "model coefficients, which would require at least "
           << p + 30 << " elements (preferably more)." << endl;
  } else if (n != numValuesUsedForPrediction) {
    shape.reportError("The first dimension of the given tensor has original size " + to_string(n) +
                          ", while it should be " + to_string(numValuesUsedForPrediction) +
                          " (set the expected number in the hyperparameters)",
                      0);
  }
  // A fit input from the model's encoder carries the inverse of the factor that scaled the series as a second
  // column and, for p = 1, the sign of the series' lag-1 autocovariance as a third.
  const int columns = shape.getDim(1).getOriginalSize();
  if (columns != 1 && !(isFitMode() && (columns == 2 || (columns == 3 && p == 1))))
    shape.reportError("The second dimension of the given tensor has original size " + to_string(columns) +
                          ", while it should be 1" +
                          (isFitMode() ? string(" (or 2, the series and its inverse scale") +
                                             (p == 1 ? ", or 3 with the sign of its lag-1 autocovariance)" : ")")
                                       : ""),
                      1);
  // With a tile width of 1 and one used tile per column, the series itself is the tile at flat
  // index 0, which predictImpl reads.
  if (shape.getNumUsedTiles() != columns || shape.getDim(1).getTileSize() != 1)
    shape.reportError("The given tensor has " + to_string(shape.getNumUsedTiles()) +
                          " used tiles, while it is expected to have only " +
                          (columns == 1 ? string("one") : "one per column"),
                      -1);
}

// Masks share the base chain index whatever the level of the tile they are applied to.
void Arima::encodeMask(PTile& out, const vector<int>& values) const
{
  Encoder(getHeContext()).encode(out, values, getBaseChainIndex());
}

// Replaces each value by the difference between its successor and itself, so slot i holds x[i+1] -
// x[i]: 3, 5, 9 begins with 2, 4. A negative or too large keptSlots falls back to the slots that
// no rotation wrapped into. With that fallback, the slot of the last series value holds its
// negation when a zero follows it, so callers must not use it as a difference.
void Arima::differentiateSeries(CTile& x, int steps, int keptSlots) const
{
  int slots = getHeContext().slotCount();
  if (keptSlots < 0 || keptSlots > slots - steps)
    keptSlots = max(0, slots - steps);
  vector<int> maskValues(slots, 1);
  for (int i = keptSlots; i < slots; ++i)
    maskValues[i] = 0;
  PTile mask(getHeContext());
  encodeMask(mask, maskValues);
  for (int i = 0; i < steps; ++i) {
    CTile c(x);
    x.rotate(1);
    x.sub(c);
  }
  // The rotations wrapped the first values around to the end of the tile.
  x.multiplyPlain(mask);
}

// Returns p + 1 copies of the series, the k-th delayed by k + 1 slots, so slot i of copy k holds
// x[i-k-1]. For a, b, c, d with n = 4, copy 0 is 0, a, b, c and copy 1 is 0, 0, a, b. Requires n >
// p.
shared_ptr<vector<CTile>> Arima::calcSeriesPrefixes(const CTile& x, int n) const
{
  auto prefixes = make_shared<vector<CTile>>();
  CTile lagged(x);
  for (int k = 0; k <= p; ++k) {
    lagged.rotate(-1);
    prefixes->push_back(lagged);
  }
  vector<int> nullifySlotsPlain(max(n, 0), 1);
  always_assert(nullifySlotsPlain.size() > p && prefixes->size() > p);
  for (int j = 0; j <= p; ++j) {
    // The mask is shared across the rounds and loses one more leading slot in each, matching the
    // growing number of slots that have no earlier value.
    nullifySlotsPlain[j] = 0;
    PTile mask(getHeContext());
    encodeMask(mask, nullifySlotsPlain);
    (*prefixes)[j].multiplyPlain(mask);
  }
  return prefixes;
}

// Mirror image of calcSeriesPrefixes: copy k is advanced by k + 1 slots, so a, b, c, d with n = 4
// gives b, c, d, 0 and then c, d, 0, 0. The cumulative mask here removes slots from the end of the
// series, and n must again exceed p.
shared_ptr<vector<CTile>> Arima::calcSeriesSuffixes(const CTile& x, int n) const
{
  auto suffixes = make_shared<vector<CTile>>();
  CTile lead(x);
  for (int k = 0; k <= p; ++k) {
    lead.rotate(1);
    suffixes->push_back(lead);
  }
  vector<int> ones(max(n, 0), 1);
  always_assert(ones.size() > p);
  for (int j = 0; j <= p; ++j) {
    ones[n - 1 - j] = 0;
    PTile mask(getHeContext());
    encodeMask(mask, ones);
    (*suffixes)[j].multiplyPlain(mask);
  }
  return suffixes;
}

// Leaves in slot i the autoregressive estimate of x[i], mu plus phi[k] times the value k + 1 steps
// back. With mu = 1, phi = 0.5 and 0.2 and preceding values 4 and 5, newest first, that is 1 + 2 +
// 1 = 4. Only the first p of the given copies are read.
void Arima::predictSeriesByAr(CTile& out, const vector<CTile>& prefixes) const
{
  bool encrypted = getIsEncryptedMode();
  if (encrypted)
    validateCoeffs(false);
  else
    validatePlainCoeffs(false);
  always_assert(prefixes.size() >= p);
  for (int k = 0; k < p; ++k) {
    CTile term(prefixes[k]);
    if (encrypted)
      term.multiply(*phi[k]);
    else
      term.multiplyPlain(*phiPlain[k]);
    // The first term is assigned rather than added because out may arrive as an empty tile.
    if (k == 0)
      out = term;
    else
      out.add(term);
  }
  if (encrypted)
    out.add(*mu);
  else
    out.addPlain(*muPlain);
}

void Arima::printCoefficients(bool encrypted) const
{
  if (encrypted) {
    mu->debugPrint("mu", VERBOSITY_REGULAR, cout);
    for (int i = 0; i < p; ++i)
      phi[i]->debugPrint("phi" + to_string(i + 1), VERBOSITY_REGULAR, cout);
    theta1->debugPrint("theta1", VERBOSITY_REGULAR, cout);
    if (varw)
      varw->debugPrint("varw", VERBOSITY_REGULAR, cout);
  } else {
    muPlain->debugPrint("mu", VERBOSITY_REGULAR, cout);
    for (int i = 0; i < p; ++i)
      phiPlain[i]->debugPrint("phi" + to_string(i + 1), VERBOSITY_REGULAR, cout);
    theta1Plain->debugPrint("theta1", VERBOSITY_REGULAR, cout);
    if (varwPlain)
      varwPlain->debugPrint("varw", VERBOSITY_REGULAR, cout);
  }
}

// Leaves the forecast in the slot right after the series. Slots other than that one hold working
// values, since no final mask is applied.
void Arima::predict(CTile& result, const CTile& series) const
{
  if (!isCoefsComputed())
    throw runtime_error("Arima::predict - the model is not initialized with weights or wasn't fit().");
  bool encrypted = getIsEncryptedMode();
  if (encrypted) {
    validateCoeffs(true);
    if (isVerbose()) {
      cout << "Running Arima::predict using encrypted coefficients." << endl;
      // Encrypted coefficients can be printed only where the secret key is at hand, while the
      // plain ones need no key.
      if (getHeContext().hasSecretKey())
        printCoefficients(true);
    }
  } else {
    validatePlainCoeffs(true);
    if (isVerbose()) {
      cout << "Running Arima::predict using plain coefficients." << endl;
      printCoefficients(false);
    }
  }
  int n = numValuesUsedForPrediction;
  CTile b(series);
  if (d > 1)
    throw runtime_error("no support for d>1 yet");
  if (d > 0) {
    differentiateSeries(b, d);
    // Differencing N values leaves N - 1 usable ones.
    n -= d;
  }
  // One slot more than the series is kept, because slot n is where the lagged copies line up for
  // the unknown next value. The length n + 1 also cuts off the slot behind the last valid
  // difference.
  shared_ptr<vector<CTile>> prefixesPtr = calcSeriesPrefixes(b, n + 1);
  always_assert(prefixesPtr != nullptr);
  CTile ar(getHeContext());
  predictSeriesByAr(ar, *prefixesPtr);
  result = ar;
  if (n >= p) {
    CTile err(getHeContext());
    // Each pass adds theta1 times the previous residual, moving correct values one slot further
    // right. Slot p starts from the autoregressive estimate alone, and n - p further passes carry
    // the recursion to slot n. For n = 3 and p = 1 there are three passes, and slot 3 ends as
    // ar[3] + theta1 * (b[2] - (ar[2] + theta1 * (b[1] - ar[1]))). As every pass builds on the one
    // before, n - p multiplications by theta1 are chained, which ties the depth to the series
    // length.
    for (int i = -1; i <= n - p - 1; ++i) {
      // Restarts from the autoregressive part, so only the newest residual estimate enters and
      // corrections from earlier passes are not added twice.
      result = ar;
      if (!err.isEmpty()) {
        if (encrypted)
          err.multiply(*theta1);
        else
          err.multiplyPlain(*theta1Plain);
        result.add(err);
      }
      // The last pass skips the residual, as nothing would use it.
      if (i + 1 < n - p) {
        err = b;
        err.sub(result);
        // Moves the residual of slot t to slot t + 1, where it corrects the next estimate.
        err.rotate(-1);
      }
    }
  }
  // Undoes the differencing. The predicted difference sits in the slot of the last series value,
  // so adding the series there gives the next value, and the rotation moves it one slot on. For 3,
  // 5, 9 and a predicted difference of 5, slot 2 becomes 14 and ends up in slot 3, the same place
  // as for d = 0.
  if (d == 1) {
    result.add(series);
    result.rotate(-1);
  }
}

vector<shared_ptr<const CTileTensor>> Arima::predictImpl(const vector<shared_ptr<const CTileTensor>>& inputs) const
{
  always_assert(inputs.size() == 1);
  if (!isCoefsComputed())
    throw runtime_error("coefficients are not computed yet. can not predict.");
  verifyInput(inputs[0]->getShape());
  CTile result(getHeContext());
  predict(result, inputs[0]->getTileByFlatIndex(0));
  int slots = getHeContext().slotCount();
  TTShape shape({slots, 1});
  // Declares the whole tile as output because the forecast lies past the end of the series, at
  // index numValuesUsedForPrediction.
  shape.setOriginalSizes({slots, 1});
  return {make_shared<CTileTensor>(CTileTensor::createSingleTile(getHeContext(), shape, result))};
}

shared_ptr<PlainModel> Arima::getPlainModel() const { return make_shared<ArimaPlain>(); }

shared_ptr<ModelIoEncoderImpl> Arima::createIoEncoderImpl() const
{
  validateInit();
  return make_shared<ArimaIoEncoderImpl>(*this, numValuesUsedForPrediction, p, d);
}

// Writes the coefficients of the active mode only. The mode itself is not written here, so
// loadImpl must run the base class load first and then take the same branch. The optional variance
// is preceded by a flag, and the fit inverses have to stay last because they may be absent.
void Arima::saveImpl(ostream& out) const
{
  validateInit();
  HeModel::saveImpl(out);
  BinIoUtils::writeInt32(out, p);
  BinIoUtils::writeInt32(out, d);
  BinIoUtils::writeInt32(out, q);
  bool hasCoefs = isCoefsComputed();
  BinIoUtils::writeBool(out, hasCoefs);
  if (hasCoefs) {
    if (getIsEncryptedMode()) {
      validateCoeffs(true);
      mu->save(out);
      for (int i = 0; i < p; ++i)
        phi[i]->save(out);
      theta1->save(out);
      BinIoUtils::writeBool(out, varw != nullptr);
      if (varw)
        varw->save(out);
    } else {
      validatePlainCoeffs(true);
      muPlain->save(out);
      for (int i = 0; i < p; ++i)
        phiPlain[i]->save(out);
      theta1Plain->save(out);
      BinIoUtils::writeBool(out, varwPlain != nullptr);
      if (varwPlain)
        varwPlain->save(out);
    }
  }
  BinIoUtils::writeInt32(out, numSamples);
  BinIoUtils::writeInt32(out, numValuesUsedForPrediction);
  saveFitInverseInputs(out);
}

void Arima::saveFitInverseInputs(ostream& out) const
{
  // An empty list writes neither tag nor count, which is why loading expects a count of at least
  // 1.
  if (fitInverseInputs.empty())
    return;
  always_assert(fitInverseInputs.size() <= MAX_FIT_INVERSE_INPUTS);
  BinIoUtils::writeUint64(out, FIT_INVERSE_INPUTS_TAG);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(fitInverseInputs.size()));
  for (const FitInverseInput& input : fitInverseInputs) {
    BinIoUtils::writeInt32(out, input.kind);
    input.value->save(out);
  }
}

// Returns quietly if the tag is absent. Otherwise the mode and mu are checked, so this must follow
// the loading of the coefficients.
void Arima::loadFitInverseInputs(istream& in)
{
  if (!BinIoUtils::readOptionalTag(in, FIT_INVERSE_INPUTS_TAG))
    return;
  if (!isFitMode() || mu == nullptr)
    throw runtime_error("Arima load failed: the save holds what a fit's inverses took, without fitted coefficients");
  const int32_t count = BinIoUtils::readInt32Checked(in, 1, MAX_FIT_INVERSE_INPUTS, "number of fit inverses");
  for (int32_t i = 0; i < count; ++i) {
    // Accepts kinds between the two named enumerators, so a kind added outside that range would be
    // refused until these bounds are changed.
    const auto kind = static_cast<FitInverse>(
        BinIoUtils::readInt32Checked(in, LAG_ONE_AUTOCOVARIANCE, RESIDUAL_VARIANCE, "kind of fit inverse"));
    fitInverseInputs.push_back({kind, loadSaveableAs<CTile>(getHeContext(), in, "CTile")});
  }
}

void Arima::loadImpl(istream& in)
{
  HeModel::loadImpl(in);
  p = BinIoUtils::readInt32(in);
  d = BinIoUtils::readInt32(in);
  q = BinIoUtils::readInt32(in);
  // Checked right after reading, before p controls how many coefficient tiles are loaded.
  validateParams();
  clearCoefficients();
  if (BinIoUtils::readBool(in)) {
    const HeContext& he = getHeContext();
    if (getIsEncryptedMode()) {
      mu = loadSaveableAs<CTile>(he, in, "CTile");
      for (int i = 0; i < p; ++i)
        phi.push_back(loadSaveableAs<CTile>(he, in, "CTile"));
      theta1 = loadSaveableAs<CTile>(he, in, "CTile");
      if (BinIoUtils::readBool(in))
        varw = loadSaveableAs<CTile>(he, in, "CTile");
    } else {
      muPlain = loadSaveableAs<PTile>(he, in, "PTile");
      for (int i = 0; i < p; ++i)
        phiPlain.push_back(loadSaveableAs<PTile>(he, in, "PTile"));
      theta1Plain = loadSaveableAs<PTile>(he, in, "PTile");
      if (BinIoUtils::readBool(in))
        varwPlain = loadSaveableAs<PTile>(he, in, "PTile");
    }
  }
  numSamples = BinIoUtils::readInt32(in);
  numValuesUsedForPrediction = BinIoUtils::readInt32(in);
  loadFitInverseInputs(in);
}

} // namespace ulvarix
