#include "math/bootstrap/seal/SealBootstrapEvaluator.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/AbstractCiphertext.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/bootstrap/BootstrapPasses.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include "ckks/scheme/Encoder.h"
#include "ckks/scheme/Evaluator.h"

using namespace std;

namespace ulvarix {

namespace {

const string SEPARATOR(53, '=');

} // namespace

SealBootstrapEvaluator::SealBootstrapEvaluator(const HeContext& he, const BootstrapConfig& cfg)
    : AbstractBootstrapEvaluator(he), config(cfg), encoder(he), slots(he.slotCount()),
      firstMod(he.getModulusChain()->at(0))
{
  always_assert(getHeContext().getTraits().getSupportsCKKSBootstrapping());
  if (config.bootstrapRange != 0)
    throw invalid_argument("Seal supports only default BootstrapRange");
  if (config.targetChainIndex == -1)
    config.targetChainIndex = he.getTopChainIndex() - SealBootstrapUtils::getExpectedBSCost(config, slots);
  utils = make_unique<SealBootstrapUtils>(he, config, firstMod);
  if (config.verbosity > 0)
    utils->printSignature(cout);
}

SealBootstrapEvaluator::~SealBootstrapEvaluator() = default;

void SealBootstrapEvaluator::bootstrap(CTile& c) const { bootstrapWithin(c, utils->declaredBound()); }

void SealBootstrapEvaluator::bootstrapBounded(CTile& c, int boundBits) const { bootstrapWithin(c, boundOf(boundBits)); }

void SealBootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const
{
  bootstrapRealWithin(c1, c2, utils->declaredBound());
}

void SealBootstrapEvaluator::bootstrapRealBounded(CTile& c1, CTile& c2, int boundBits) const
{
  bootstrapRealWithin(c1, c2, boundOf(boundBits));
}

int SealBootstrapEvaluator::passCount(int boundBits) const
{
  return config.duplicateRealInput ? 0 : inOnePass(boundOf(boundBits)) ? 1 : 2;
}

bool SealBootstrapEvaluator::inOnePass(double bound) const
{
  return config.useMockSinMod || config.useMockMod || utils->holdsInOnePass(bound);
}

double SealBootstrapEvaluator::boundOf(int boundBits) const
{
  double declared = utils->declaredBound();
  if (boundBits < 0)
    return declared;
  return min(declared, ldexp(1.0, boundBits));
}

int SealBootstrapEvaluator::shiftBitsFor(double bound) const
{
  if (config.useMockSinMod || config.useMockMod)
    return 0;
  return utils->rangeShiftBitsFor(bound);
}

void SealBootstrapEvaluator::bootstrapWithin(CTile& c, double bound) const
{
  unique_ptr<TimerSection> timer;
  if (config.verbosity > 0)
    timer = make_unique<TimerSection>("bootstrap");
  if (!config.duplicateRealInput) {
    checkInputScale(c);
    checkChainIndex0Bound(c, bound);
    const bool complexData = holdsComplexData(c);
    const bool complexPath = config.supportComplexData || complexData;
    if (!inOnePass(bound)) {
      bootstrapInTwoPasses(c, bound, complexPath);
    } else {
      checkInputRange(c, bound, false);
      bootstrapInOnePass(c, utils->liftBitsFor(bound), complexPath);
    }
    c.setHoldsComplexData(complexData);
  }
  if (config.verbosity > 0) {
    c.debugPrint("final ciphertext", VERBOSITY_LOW, cout);
    timer.reset();
    UlvarixTimer::printMeasuresSummary(cout);
    UlvarixTimer::printMeasuresSummaryFlat(cout);
    UlvarixTimer::printMeasureSummary("bootstrap", cout, false, 0);
  }
}

void SealBootstrapEvaluator::bootstrapInOnePass(CTile& c, int liftBits, bool complexPath) const
{
  int restore = boostBits() - liftBits;
  if (restore == 0 && complexPath && config.supportComplexData) {
    internalBootstrapComplex(c);
    return;
  }
  // A smaller lift keeps the bound clear of q0; the factor the decoding divides by is then made up exactly.
  // Real data without a lift is halved on the way down from chain index 1, for the doubling of its real part.
  CTile result = c;
  const bool halveAhead = !complexPath && liftBits == 0 && c.getChainIndex() >= 1;
  if (halveAhead)
    scaleIntoRange(result, 1);
  else
    result.setChainIndex(0);
  restore -= runStages(result, liftBits, complexPath, halveAhead) - (halveAhead ? 1 : 0);
  if (restore > 0)
    result.getImpl().multiplyScalar(1 << restore);
  c = std::move(result);
}

void SealBootstrapEvaluator::bootstrapRealWithin(CTile& c1, CTile& c2, double bound) const
{
  // Two real tiles ride one complex bootstrap as c1 + i c2 when the input's lift can absorb a halving: the
  // result is then (c1 + i c2) / 2, whose real and imaginary parts come out exactly (a conjugation each, no
  // level). Otherwise they are bootstrapped one after the other. Either way both change or neither.
  // Complex values do not survive the split into real and imaginary parts: such tiles go one at a time.
  if (!config.duplicateRealInput) {
    checkChainIndex0Bound(c1, bound);
    checkChainIndex0Bound(c2, bound);
  }
  const bool onePass = inOnePass(bound);
  const int shift = shiftBitsFor(bound);
  const int lift = utils->liftBitsFor(bound);
  // Dropping the tiles' imaginary parts doubles the packed sum once more (runPair): it needs a lift of two
  // bits, or inputs above chain index 0 to be halved on their way down.
  const bool aboveChainIndex0 = min(c1.getChainIndex(), c2.getChainIndex()) >= 1;
  const bool roomForPair = onePass ? (lift >= 2 || aboveChainIndex0)
                                   : ((aboveChainIndex0 && (shift > 0 || lift == 0)) || (shift == 0 && lift >= 2));
  bool packed = !config.supportComplexData && !config.duplicateRealInput && !config.useMockSinMod &&
                !config.useMockMod && config.coef2slotViaFFT && config.slot2coefViaFFT && utils->inputBoost >= 4 &&
                roomForPair && !holdsComplexData(c1) && !holdsComplexData(c2);
  if (!packed) {
    CTile first = c1;
    CTile second = c2;
    bootstrapWithin(first, bound);
    bootstrapWithin(second, bound);
    c1 = std::move(first);
    c2 = std::move(second);
    return;
  }
  checkInputScale(c1);
  checkInputScale(c2);
  CTile first = c1;
  CTile second = c2;
  if (onePass) {
    checkInputRange(c1, bound, false);
    checkInputRange(c2, bound, false);
    // The packed sum of twice the real parts reaches four times a tile's coefficients: it is lifted two bits
    // less than a tile would be, or, with no such lift to spare, halved on the way down from chain index 1.
    if (lift >= 2) {
      first.setChainIndex(0);
      second.setChainIndex(0);
      runPair(first, second, lift, boostBits() - lift);
    } else {
      scaleIntoRange(first, 2 - lift);
      scaleIntoRange(second, 2 - lift);
      runPair(first, second, 2, boostBits() - lift);
    }
    c1 = std::move(first);
    c2 = std::move(second);
    return;
  }
  checkInputRange(c1, bound, true);
  checkInputRange(c2, bound, true);
  // As bootstrapInTwoPasses, for the pair: the packed sum of twice the real parts reaches four times a
  // tile's coefficients, hence two more halvings on the way down. A bound that already lies 2^12 below q0
  // needs no scaling down: the first pass lifts the pair by what the bound leaves (two bits less than a tile),
  // or halves it from chain index 1 when that is not left (roomForPair).
  int firstLift = 2;
  int restore = 0;
  if (aboveChainIndex0 && (shift > 0 || lift == 0)) {
    scaleIntoRange(first, shift + 2);
    scaleIntoRange(second, shift + 2);
    restore = shift + boostBits();
  } else {
    first.setChainIndex(0);
    second.setChainIndex(0);
    firstLift = lift;
    restore = boostBits() - firstLift;
  }
  // As for one tile: from chain index 0 with the bound less than 2^12 below q0, the first pass's error is
  // bootstrapped even with nothing to restore.
  if (restore == 0 && shift == 0) {
    runPair(first, second, boostBits());
  } else {
    runPair(first, second, firstLift, restore);
    CTile firstError = residualAtChainIndex0(c1, first);
    CTile secondError = residualAtChainIndex0(c2, second);
    runPair(firstError, secondError, boostBits());
    first.getImpl().add(firstError.getImpl());
    second.getImpl().add(secondError.getImpl());
  }
  c1 = std::move(first);
  c2 = std::move(second);
}

void SealBootstrapEvaluator::runPair(CTile& c1, CTile& c2, int liftBits, int restoreBits) const
{
  // Each tile's own imaginary part would land in the other's real part: both are dropped first, by twice
  // the real parts, which the lift absorbs.
  auto twiceRealPart = [](const CTile& t) {
    CTile twice = t;
    CTile conjugate = t;
    conjugate.getImpl().conjugate();
    twice.getImpl().add(conjugate.getImpl());
    return twice;
  };
  CTile sum = twiceRealPart(c1);
  CTile imaginary = twiceRealPart(c2);
  imaginary.multiplyImaginaryUnit();
  sum.getImpl().add(imaginary.getImpl());
  if (liftBits < 2)
    throw logic_error("A packed pair of real tiles needs a lift of two bits for its real parts' doubling");
  if (liftBits > 2)
    sum.getImpl().multiplyScalar(1 << (liftBits - 2));
  remod(sum);
  auto [low, high] = utils->coef2slotFFT(sum, true);
  modComplex(low, high);
  CTile half = utils->slot2coefComplexFFT(low, high);
  if (restoreBits > 0)
    half.getImpl().multiplyScalar(1 << restoreBits);
  CTile conjugate = half;
  conjugate.conjugate();
  CTile first = half;
  first.getImpl().add(conjugate.getImpl());
  CTile second = half;
  second.getImpl().sub(conjugate.getImpl());
  second.multiplyImaginaryUnit();
  second.negate();
  first.setHoldsComplexData(false);
  second.setHoldsComplexData(false);
  c1 = std::move(first);
  c2 = std::move(second);
}

int SealBootstrapEvaluator::boostBits() const { return ilogb(utils->inputBoost); }

void SealBootstrapEvaluator::scaleIntoRange(CTile& c, int shiftBits) const
{
  // The last step down multiplies by 2^-shiftBits, so the declared bound lands 2^12 below q0 at the data
  // scale of chain index 0.
  c.setChainIndex(1);
  c.getImpl().multiplyScalar(ldexp(1.0, -shiftBits));
}

CTile SealBootstrapEvaluator::residualAtChainIndex0(const CTile& input, const CTile& approximation) const
{
  // The difference is taken at chain index 1 where the input has it: the step down to 0 multiplies by about
  // the scale first, which only a small value survives there. The drops to chain index 0 are not bounded as
  // for values near 1, which that index holds only where q0 is a few bits wider than the scale: the residual
  // is small, and an approximation of an input at chain index 0 fits there as the input does.
  auto dropTo0 = [](CTile& t) {
    if (auto* seal = dynamic_cast<SealCkksCiphertext*>(&t.getImpl()))
      seal->setChainIndexUnbounded(0);
    else
      t.setChainIndex(0);
  };
  // A drop of a single level rounds the factor that lands the scale on the table to an integer of about one
  // prime's bits, which changes the value by up to 2^-(those bits) of itself: 2^-18 at 2^20 on 36-bit primes,
  // more than the whole bootstrap may lose. Neither operand is brought down by exactly one level: the
  // difference is taken at the lowest chain index from 1 up that both reach in none or several steps.
  const int inputIndex = input.getChainIndex();
  const int approxIndex = approximation.getChainIndex();
  int at = min(1, inputIndex);
  for (int i = at; i <= min(inputIndex, approxIndex); ++i) {
    if (i >= 1 && inputIndex - i != 1 && approxIndex - i != 1) {
      at = i;
      break;
    }
  }
  CTile residual = input;
  residual.setChainIndex(at);
  CTile approx = approximation;
  if (residual.getChainIndex() == 0)
    dropTo0(approx);
  else
    approx.setChainIndex(residual.getChainIndex());
  // An input off the scale table is read at its own scale, as a single pass reads it.
  if (residual.getScale() != approx.getScale())
    approx.setScale(residual.getScale());
  residual.getImpl().sub(approx.getImpl());
  dropTo0(residual);
  return residual;
}

void SealBootstrapEvaluator::bootstrapInTwoPasses(CTile& c, double bound, bool complexData) const
{
  // One pass cannot serve both ends of the declared range: the sine is linear only well below q0, and a pass's
  // error grows with the factor that brings the range there. The first pass takes the input scaled into the linear part
  // (from chain index 1 and above the scale-down costs the level that the context keeps for it; at chain
  // index 0 there is none, and the pass only leaves out the lift), and the second pass bootstraps what the
  // first one missed, small enough for the lift, so values near 1 keep the single pass's precision.
  checkInputRange(c, bound, true);
  const int shiftBits = shiftBitsFor(bound);
  CTile coarse = c;
  // Lifted by firstLift (0 unless the bound lies 2^12 below q0 already), the first pass comes out divided by
  // inputBoost / 2^firstLift.
  int firstLift = shiftBits > 0 ? 0 : utils->liftBitsFor(bound);
  int restore = boostBits() - firstLift;
  // Real data without a lift is halved once more on the way down from chain index 1, for the doubling of its
  // real part (runStages); at chain index 0 its pass takes the complex path instead.
  const bool halveAhead = !complexData && firstLift == 0 && c.getChainIndex() >= 1;
  bool halved = false;
  if (shiftBits > 0 && c.getChainIndex() >= 1) {
    halved = halveAhead;
    scaleIntoRange(coarse, shiftBits + (halved ? 1 : 0));
    restore = shiftBits + boostBits();
  } else if (halveAhead && restore > 0) {
    halved = true;
    scaleIntoRange(coarse, 1);
  } else {
    coarse.setChainIndex(0);
  }
  // With nothing to restore the first pass is the whole bootstrap only where it ran in the linear part of the
  // sine. At chain index 0 a bound less than 2^12 below q0 is not scaled down, and without a lift to leave out
  // the pass keeps the sine's error on large coefficients (2^-15 of them at the limit that index holds): it is
  // bootstrapped too. Twice the real part of real data would need a halving, a level that chain index 0 does
  // not have: that error goes through the complex path instead, which corrects its imaginary part as well.
  const bool complexPathAvailable = config.supportComplexData || (config.coef2slotViaFFT && config.slot2coefViaFFT);
  if (restore == 0 && (shiftBits == 0 || !complexPathAvailable)) {
    runStages(coarse, boostBits(), complexData);
    c = std::move(coarse);
    return;
  }
  // A halved input comes back doubled (runStages): as it was.
  runStages(coarse, firstLift, complexData, halved);
  bool complexError = complexData;
  if (restore == 0) {
    // Nothing left to form twice the real part with: the error pass keeps the imaginary part instead.
    complexError = true;
  } else if (!complexData) {
    // The first pass's error lies in the coefficients, so it is complex in the slots; the second pass of real
    // data corrects real values only. Twice the real part, formed after the multiplication so that the
    // conjugation's own noise is not multiplied, leaves nothing else.
    coarse.getImpl().multiplyScalar(1 << (restore - 1));
    CTile conjugate = coarse;
    conjugate.getImpl().conjugate();
    coarse.getImpl().add(conjugate.getImpl());
  } else {
    coarse.getImpl().multiplyScalar(1 << restore);
  }
  CTile error = residualAtChainIndex0(c, coarse);
  runStages(error, boostBits(), complexError);
  coarse.getImpl().add(error.getImpl());
  c = std::move(coarse);
}

int SealBootstrapEvaluator::runStages(CTile& c, int liftBits, bool complexData, bool mayDouble) const
{
  int doubled = 0;
  if (!complexData) {
    // The real path decodes from the low coefficients alone, taking the high ones for their mirror, which
    // they are only where the imaginary parts are 0: an imaginary part of real data (a product's or a
    // conversion's noise, small imaginary parts left by the caller) would come back folded into every real
    // value. Twice the real part, formed here where a conjugation is exact and costs no level, leaves the
    // mirror exact; the lift or, failing that, the caller's restoring factor absorbs the doubling.
    if (liftBits >= 1 || mayDouble) {
      CTile conjugate = c;
      conjugate.getImpl().conjugate();
      c.getImpl().add(conjugate.getImpl());
      if (liftBits >= 1)
        --liftBits;
      else
        doubled = 1;
    } else if (config.supportComplexData || (config.coef2slotViaFFT && config.slot2coefViaFFT)) {
      // No factor to absorb it: both halves are reduced, so the imaginary part is kept rather than folded.
      complexData = true;
    } else {
      refuseImaginaryParts(c);
    }
  }
  if (liftBits > 0)
    c.getImpl().multiplyScalar(1 << liftBits);
  remod(c);
  if (!complexData) {
    CTile c0 = coef2slot(c).first;
    c = std::move(c0);
    mod(c);
    slot2coef(c);
  } else if (config.supportComplexData) {
    auto parts = coef2slot(c);
    modComplex(parts.first, parts.second);
    c = std::move(parts.first);
    slot2coefComplex(c, parts.second);
  } else {
    // Complex values under a configuration for real ones: the high coefficients are kept and both halves
    // reduced, as for a pair of real tiles (holdsComplexData has checked that the transforms allow it).
    auto [low, high] = utils->coef2slotFFT(c, true);
    modComplex(low, high);
    c = utils->slot2coefComplexFFT(low, high);
  }
  return doubled;
}

void SealBootstrapEvaluator::refuseImaginaryParts(const CTile& c) const
{
  // Only the secret key can see an imaginary part; without it the caller promises real values.
  if (!he.hasSecretKey())
    return;
  // What folds into the real parts stays within the bootstrap's own error below 2^-22, or below the noise
  // that real data carries at narrow scales.
  const double tolerated = max(ldexp(1.0, -22), 32.0 * he.slotCount() / c.getScale());
  const vector<complex<double>> values = encoder.decryptDecodeComplex(c);
  for (size_t i = 0; i < values.size(); ++i)
    if (abs(values[i].imag()) > tolerated)
      throw runtime_error("Cannot bootstrap as real data values with an imaginary part past " + to_string(tolerated) +
                          " (slot " + to_string(i) + ") with this bootstrapping configuration: its transforms are "
                          "not both by FFT layers and its first prime leaves no room to drop the imaginary part. "
                          "Clear the imaginary part (nullify_imaginary_part) or set support_complex_data");
}

double SealBootstrapEvaluator::chainIndex0Bound(bool complexData) const
{
  // What checkInputRange holds a coefficient to at chain index 0. No coefficient passes the largest slot's
  // modulus: a slot's real and imaginary parts each within a bound reach sqrt(2) times it.
  const double coefficientLimit = static_cast<double>(firstMod) / utils->baseScale / 512;
  return complexData ? coefficientLimit / sqrt(2.0) : coefficientLimit;
}

void SealBootstrapEvaluator::checkChainIndex0Bound(const CTile& c, double bound) const
{
  // The mock reductions and unscaled transforms take any input in one pass.
  if (c.isEmpty() || c.getChainIndex() != 0 || config.useMockSinMod || config.useMockMod || !config.scaleInMatrices)
    return;
  const bool complexData = c.holdsComplexData();
  const double held = chainIndex0Bound(complexData);
  if (bound <= held)
    return;
  throw runtime_error(BootstrapPasses::chainIndex0Refusal(bound, bound >= utils->declaredBound(), held, complexData,
                                                        he.getMinChainIndexForBootstrapping()));
}

void SealBootstrapEvaluator::checkInputRange(const CTile& c, double bound, bool twoPasses) const
{
  // Only the secret key can see the values; without it the range is the caller's promise.
  if (!he.hasSecretKey())
    return;
  const auto* seal = dynamic_cast<const SealCkksContext*>(&he);
  if (seal == nullptr)
    return;
  int integerBits = he.getHeConfigRequirement().integerPartPrecision;
  vector<complex<double>> values = encoder.decryptDecodeComplex(c);
  // Values inside the bound carry the ciphertext's noise, which at narrow scales reaches past it (about 2^-9
  // at a 20-bit scale, more after a bootstrap): up to 2^20 units of the scale beyond the bound, and at most the
  // bound itself, is taken for that noise. A pass holds it: the bound lies 2^12 below q0, twice it 2^11.
  // The refusal names the bound, never a value nor where one lies.
  const double noise = min(bound, ldexp(1.0, 20) / c.getScale());
  const bool callersBound = bound < utils->declaredBound();
  if (callersBound || integerBits >= 0) {
    const double limit = callersBound ? bound : ldexp(1.0, integerBits);
    for (size_t i = 0; i < values.size(); ++i) {
      if (max(abs(values[i].real()), abs(values[i].imag())) - noise < limit)
        continue;
      if (callersBound)
        throw runtime_error("Bootstrapping input outside the bound its caller gave: a slot is not within |x| < 2^" +
                            to_string(ilogb(bound)) + ", the bound given");
      throw runtime_error("Bootstrapping input outside the declared range: a slot is not within |x| < 2^" +
                          to_string(integerBits) + ", the range the context declares");
    }
  }
  // One pass holds every coefficient of the bound (none exceeds the largest slot).
  if (!twoPasses)
    return;
  if (c.getChainIndex() >= 1)
    return;
  // At chain index 0 the input cannot be scaled down: its coefficients themselves must keep 2^9 below q0.
  const double probeScale = ldexp(1.0, 20);
  vector<double> coefficients =
      seal->getCkksEncoder().encodeToCoefficients(values, seal->getParmsId(seal->getTopChainIndex()), probeScale);
  const double limit = chainIndex0Bound(false);
  for (size_t i = 0; i < coefficients.size(); ++i)
    if (abs(coefficients[i]) / probeScale > limit)
      throw runtime_error("Bootstrapping input at chain index 0 outside the range it can hold: a coefficient of its "
                          "values passes " + to_string(limit) +
                          ", what that index bootstraps at its scale; bootstrap from chain index 1 or above for the "
                          "declared range");
}

void SealBootstrapEvaluator::internalBootstrapReal(CTile& c) const
{
  dropChainIndexTo0(c);
  remod(c);
  CTile c0 = coef2slot(c).first;
  c = std::move(c0);
  mod(c);
  slot2coef(c);
}

void SealBootstrapEvaluator::internalBootstrapComplex(CTile& c) const
{
  dropChainIndexTo0(c);
  remod(c);
  auto parts = coef2slot(c);
  modComplex(parts.first, parts.second);
  c = std::move(parts.first);
  slot2coefComplex(c, parts.second);
}

void SealBootstrapEvaluator::bootstrapMockup(CTile& c) const
{
  CTile c0 = coef2slot(c).first;
  c = std::move(c0);
  mod(c);
  slot2coef(c);
}

void SealBootstrapEvaluator::bootstrapDuplicateReals(CTile&) const {}

void SealBootstrapEvaluator::dropChainIndexTo0(CTile& c) const
{
  if (config.verbosity > 0) {
    cout << SEPARATOR << endl << "1. Input" << endl << SEPARATOR << endl;
    PTile p(he);
    encoder.decrypt(p, c);
    c.debugPrint("c1 pre BS", config.verbosity, cout);
    if (config.verbosity == 1)
      cout << endl;
    cout << SEPARATOR << endl;
    p.debugPrint("p1 pre BS", config.verbosity, cout);
    if (config.verbosity == 1)
      cout << endl;
  }
  c.setChainIndex(0);
  if (utils->inputBoost != 1)
    c.multiplyScalar(static_cast<int>(utils->inputBoost));
}

void SealBootstrapEvaluator::remod(CTile& c) const
{
  // Every pass, single or packed, raises once.
  ++passesRun;
  if (config.verbosity > 0)
    cout << SEPARATOR << endl
         << "2. Remod" << endl
         << "raising chain-index from 0 to " << he.getTopChainIndex() << endl;
  c.getImpl().remod(utils->encodingChainIndex);
  if (auto* debug = dynamic_cast<DebugCiphertext*>(&c.getImpl()))
    debug->copyFirstToSecond();
  if (config.verbosity > 0) {
    PTile p(he);
    encoder.decrypt(p, c);
    p.debugPrint("p2: post remod to " + to_string(c.getChainIndex()), VERBOSITY_EXTRA_DETAILED, cout);
  }
}

pair<CTile, CTile> SealBootstrapEvaluator::coef2slot(CTile& c) const
{
  if (config.verbosity > 0) {
    cout << SEPARATOR << endl;
    c.debugPrint("pre coef2slot", PrintUtils::lowerVerbosity(config.verbosity), cout);
    if (config.verbosity == 2)
      cout << endl;
    cout << "3. Coef2Slot" << endl;
  }
  auto result = utils->coef2slot(c);
  if (config.verbosity > 0) {
    getPrintOptions().factor = utils->baseScale / utils->encodingFactor;
    result.first.debugPrint("post coef2slot", PrintUtils::lowerVerbosity(config.verbosity), cout);
    if (config.verbosity < 3)
      cout << endl;
  }
  return result;
}

void SealBootstrapEvaluator::mod(CTile& c) const
{
  const bool verbose = config.verbosity > 0;
  if (verbose)
    cout << SEPARATOR << endl
         << "4. Mod firstMod=" << firstMod << " = " << log2(static_cast<double>(firstMod)) << endl
         << "Mod 1st part" << endl;
  if (config.useMockSinMod)
    modByMockSin(c);
  else if (config.useMockMod)
    modByMockMod(c);
  else
    utils->modInPlaceForBootstrap(c, static_cast<double>(firstMod), verbose);
  if (verbose) {
    cout << SEPARATOR << endl;
    getPrintOptions().factor = utils->baseScale / (utils->encodingFactor * 2 * M_PI * utils->R);
    c.debugPrint("post mod", PrintUtils::lowerVerbosity(config.verbosity), cout);
    if (config.verbosity == 2)
      cout << endl;
  }
}

void SealBootstrapEvaluator::modComplex(CTile& c0, CTile& c1) const
{
  const bool verbose = config.verbosity > 0;
  if (verbose)
    cout << SEPARATOR << endl << "4. Mod firstMod=" << firstMod << endl << "Mod 1st part" << endl;
  utils->modInPlaceForBootstrap(c0, static_cast<double>(firstMod), verbose);
  if (verbose)
    cout << "Mod 2nd part" << endl;
  utils->modInPlaceForBootstrap(c1, static_cast<double>(firstMod), verbose);
  if (verbose) {
    cout << SEPARATOR << endl;
    c0.debugPrint("post mod", PrintUtils::lowerVerbosity(config.verbosity), cout);
  }
}

void SealBootstrapEvaluator::modByMockSin(CTile& c) const
{
  auto values = encoder.decryptDecodeComplex(c);
  for (auto& v : values)
    v = complex<double>(2 * sin(v.real() * M_PI * utils->R), v.imag());
  encoder.encodeEncrypt(c, values, utils->decodingChainIndex);
}

void SealBootstrapEvaluator::modByMockMod(CTile& c) const
{
  auto values = encoder.decryptDecodeComplex(c);
  for (auto& v : values) {
    double y = MathUtils::mod(v.real() * utils->R, 2.0);
    if (y > 1)
      y -= 2;
    v = complex<double>(2 * M_PI * y, v.imag());
  }
  encoder.encodeEncrypt(c, values, utils->decodingChainIndex);
}

void SealBootstrapEvaluator::slot2coef(CTile& c) const
{
  if (config.verbosity > 0)
    cout << SEPARATOR << endl << "5. Slot2Coef" << endl;
  CTile empty(he);
  c = utils->slot2coef(c, empty);
  if (config.verbosity > 0)
    c.debugPrint("final", config.verbosity, cout);
}

void SealBootstrapEvaluator::slot2coefComplex(CTile& c0, CTile& c1) const
{
  if (config.verbosity > 0)
    cout << SEPARATOR << endl << "5. Slot2Coef" << endl;
  c0 = utils->slot2coef(c0, c1);
}

void SealBootstrapEvaluator::checkInputScale(const CTile& c) const
{
  // A product not yet relinearized would be refused deep in the pipeline, by the raising of its modulus.
  const auto* sealCiphertext = c.isEmpty() ? nullptr : dynamic_cast<const SealCkksCiphertext*>(&c.getImpl());
  if (sealCiphertext != nullptr && sealCiphertext->getSize() > 2)
    throw invalid_argument("Cannot bootstrap a ciphertext of " + to_string(sealCiphertext->getSize()) +
                           " polynomials: bootstrapping takes a relinearized one (2 polynomials). Relinearize the "
                           "product before bootstrapping");
  // The transforms are encoded for the table's scale at chain index 0, which the drop reaches only from
  // the table's scale at the input's chain index.
  const auto* seal = dynamic_cast<const SealCkksContext*>(&he);
  if (seal == nullptr || !seal->getUseAccurateScaling())
    return;
  int chainIndex = c.getChainIndex();
  double expected = he.getAccurateScale(chainIndex);
  if (ckks::Evaluator::scalesMatch(c.getScale(), expected))
    return;
  ostringstream message;
  message << fixed << setprecision(2) << "Cannot bootstrap a ciphertext at scale 2^" << log2(c.getScale())
          << " on chain index " << chainIndex << ": bootstrapping takes its input at the context's scale for its "
          << "chain index, 2^" << log2(expected) << " (this one is " << defaultfloat << setprecision(10)
          << c.getScale() / expected << " times that). Rescale a product that has not been rescaled, and set "
          << "back a scale changed by hand, before bootstrapping";
  throw invalid_argument(message.str());
}

bool SealBootstrapEvaluator::holdsComplexData(const CTile& c) const
{
  // The tile's mark says what it was built from; with the secret key the values themselves are read, so
  // that a tile loaded or built by hand is not taken for real data. An imaginary part below 2^-20 of the
  // values' magnitude is the rounding of real data: the real path leaves an error of that order. So is one
  // below 32 units of the tile's scale a slot: the noise real data carries, which matters at narrow scales (a
  // fresh encryption reaches about 2^11 units at 512 slots and 2^18 at 32768, 2^-19 at a scale of 2^37). The
  // bound stays that tight because an imaginary part taken for noise is dropped: complex data from a tile
  // without its mark must keep imaginary parts above the bootstrap's own error.
  bool found = c.holdsComplexData();
  if (!found && he.hasSecretKey()) {
    double real = 1;
    double imaginary = 0;
    for (const complex<double>& v : encoder.decryptDecodeComplex(c)) {
      real = max(real, abs(v.real()));
      imaginary = max(imaginary, abs(v.imag()));
    }
    found = imaginary > max(ldexp(real, -20), 32.0 * he.slotCount() / c.getScale());
  }
  if (found && !config.supportComplexData && !(config.coef2slotViaFFT && config.slot2coefViaFFT))
    throw runtime_error("Cannot bootstrap complex values with this bootstrapping configuration: it is set "
                        "for real values and its transforms are not both by FFT layers. Set "
                        "support_complex_data in the configuration, or keep the imaginary parts at zero");
  return found;
}

} // namespace ulvarix
