#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/bootstrap/seal/Chebyshev.h"
#include "math/bootstrap/seal/FFTUtils.h"
#include "math/bootstrap/seal/FunctionalMatrix.h"
#include "math/bootstrap/seal/PatersonStockmeyerChHe.h"

using namespace std;

namespace ulvarix {

int SealBootstrapUtils::defaultTargetChainIndex = 4;

SealBootstrapUtils::SealBootstrapUtils(const HeContext& he) : SealBootstrapUtils(he, BootstrapConfig(), 0) {}

SealBootstrapUtils::SealBootstrapUtils(const HeContext& he, const BootstrapConfig& config,
                                       unsigned long long firstMod)
    : context(he), configuration(config)
{
  if (configuration.targetChainIndex == -1)
    configuration.targetChainIndex = defaultTargetChainIndex;
  chebyshev = make_shared<Chebyshev>(13, 50);
  slots = context.slotCount();
  M = 4 * slots;
  N = 2 * slots;
  const auto* seal = dynamic_cast<const SealCkksContext*>(&context);
  R = computeR(slots, seal != nullptr ? seal->getEncapsulationHammingWeight() : 0);
  bsCost = getExpectedBSCost(configuration, slots);
  cisPower = R;
  cosCoefficients = chebyshev->getCcos(configuration.nT);
  sinCoefficients = chebyshev->getCsin(configuration.nT);
  if (R != computeR(slots)) {
    // The narrow range of a sparse raise: x in [-1, 1] holds |t| <= 16 q0. Interpolants of degree 26 give
    // cis(2 pi x) to about 2^-47 in the 5 levels that the plan's degree 19 takes for cis(pi x), and four
    // squarings give cis(32 pi x): the reduction's own noise is amplified 16 times instead of 72, and it
    // takes 9 levels instead of the plan's depth(nT - 1) + 7. The plan is kept (the chain, the target and the
    // cost the optimiser sees); of the levels left over, one takes slot to coefficient to three factors and
    // the others raise the modulus lower, so the coefficient-to-slot transform runs over fewer primes. A plan
    // too shallow for that keeps nT's interpolants of cis(pi x) and raises them to the 32nd power, two levels
    // fewer than the 72nd.
    const int points = 27;
    int planned = PatersonStockmeyerChHe::depthOf(configuration.nT - 1) + powerLevels(computeR(slots));
    int used = PatersonStockmeyerChHe::depthOf(points - 1) + powerLevels(16);
    if (used <= planned) {
      cisPower = 16;
      angleFactor = static_cast<long double>(R) / cisPower;
      cosCoefficients = Chebyshev::interpolate(points, false, angleFactor);
      sinCoefficients = Chebyshev::interpolate(points, true, angleFactor);
    } else {
      used = PatersonStockmeyerChHe::depthOf(configuration.nT - 1) + powerLevels(R);
    }
    freedLevels = planned - used;
  }
  targetChainIndexUsed = configuration.targetChainIndex;
  // A freed level, where there is one, takes slot to coefficient from two factors to three (the modulus is
  // raised one level higher). The transform cache's files and the mockup keep two.
  bool cached = configuration.loadEncMatrices || configuration.storeEncMatrices;
  if (freedLevels >= 1 && configuration.slot2coefViaFFT && !cached && !isMockup())
    slot2coefFactors = 3;
  encodingChainIndex = targetChainIndexUsed + bsCost - freedLevels + (slot2coefFactors - 2);
  int top = context.getTopChainIndex();
  if (top < encodingChainIndex)
    throw runtime_error("Can't bootstrap. Need chain with at least " + to_string(encodingChainIndex) +
                        " primes, but max chain depth was set to " + to_string(top));
  decodingChainIndex = targetChainIndexUsed + (configuration.slot2coefViaFFT ? slot2coefFactors : 1);
  double q0 = firstMod != 0 ? static_cast<double>(firstMod) : static_cast<double>(context.getModulusChain()->at(0));
  r1 = 2.0 / (q0 * R);
  baseScale = context.getAccurateScale(0);
  encodingFactor = r1 * baseScale;
  qOver4Pi = q0 / (4 * M_PI);
  decodingFactor = qOver4Pi / baseScale;
  // The input is taken as values of about [-1, 1] at the data scale. With many integer bits q0 lies far
  // above them, and the transforms' rounding, amplified by the raised coefficients' range R q0 over the
  // values, would swamp them. An integral factor at chain index 0 (no level) lifts them to 2^10 below q0,
  // where the sine is still linear to about 17 bits; slot-to-coefficient divides it out.
  if (!isMockup()) {
    inputBoost = ldexp(1.0, BootstrapPasses::boostBits(q0 / baseScale));
  }
  // The declared range, |x| < 2^integer bits, reaches q0 itself at the data scale on a chain whose first prime
  // is fractional plus integer bits. A first pass then scales its input down by 2^rangeShiftBits on the way to
  // chain index 0, so that the bound lies 2^12 below q0, where the sine is linear to about 2^-21 of it; a second
  // pass takes the first one's error with the lift above. A wider first prime may hold the bound unscaled, and
  // a narrow bound even in one pass (holdsInOnePass).
  firstPrime = q0;
  rangeShiftBits = rangeShiftBitsFor(declaredBound());
  decodingFactor /= inputBoost;
  if (!configuration.scaleInMatrices) {
    decodingFactor = 1;
    encodingFactor = 1;
    inputBoost = 1;
  }
  setRootsOfUnity();
  invN = complex<double>(1.0 / N, 0);
  minusHalfI = make_shared<vector<complex<double>>>(slots, complex<double>(0, -0.5));
  if (configuration.slot2coefViaFFT || configuration.coef2slotViaFFT)
    fftUtils = make_shared<FFTUtils>(*this);
  if (configuration.verbosity > 0) {
    cout << "R    = " << R << ", cis power " << cisPower << ", levels freed " << freedLevels << endl;
    cout << "cost = " << bsCost << endl;
    cout << "EncodingChainIndex=" << encodingChainIndex << endl;
    cout << "DecodingChainIndex=" << decodingChainIndex << endl;
  }
  createRotationDependencyMap();
  setEncodingMatrices();
}

SealBootstrapUtils::~SealBootstrapUtils() = default;

int SealBootstrapUtils::computeR(int) { return 72; }

int SealBootstrapUtils::computeR(int slots, int hammingWeight)
{
  // A raise under a sparse secret of weight h leaves |t| <= (h + 1) q0 / 2 (see the overflow bound in
  // SealCkksContextRaise.cpp): at h <= 32 the multiples of q0 reach 15 but for a negligible probability, and
  // R = 32 covers them. Other weights, and dense raises, keep the range of the plan.
  if (hammingWeight > 0 && hammingWeight <= sparseHammingWeight)
    return 32;
  return computeR(slots);
}

int SealBootstrapUtils::getExpectedBSCost(const BootstrapConfig& config, int slots)
{
  // Coefficient-to-slot rescales three times by FFT layers and twice by matrix; the modular reduction
  // evaluates a Chebyshev interpolant of degree nT - 1 and then raises to the power R; slot-to-coefficient
  // rescales twice by FFT layers and once by matrix. The interpolant's depth follows nT, so the cost does.
  // Complex data takes the same transforms, with two reductions side by side.
  int coef2slotCost = config.coef2slotViaFFT ? 3 : 2;
  int powerCost = powerLevels(computeR(slots));
  return coef2slotCost + PatersonStockmeyerChHe::depthOf(config.nT - 1) + powerCost + getSlot2CoefCost(config);
}

int SealBootstrapUtils::powerLevels(int power)
{
  return static_cast<int>(ceil(log2(static_cast<double>(power))));
}

int SealBootstrapUtils::getSlot2CoefCost(const BootstrapConfig& config)
{
  return config.slot2coefViaFFT ? 2 : 1;
}

int SealBootstrapUtils::getDefaultExpectedBSCost() { return getExpectedBSCost(BootstrapConfig(), 0); }

double SealBootstrapUtils::declaredBound() const
{
  int integerBits = context.getHeConfigRequirement().integerPartPrecision;
  return integerBits >= 0 ? ldexp(1.0, integerBits) : firstPrime / baseScale;
}

int SealBootstrapUtils::rangeExcessBits(double bound) const
{
  return BootstrapPasses::rangeExcessBits(firstPrime / baseScale, bound);
}

int SealBootstrapUtils::rangeShiftBitsFor(double bound) const
{
  if (isMockup() || !configuration.scaleInMatrices)
    return 0;
  return max(0, rangeExcessBits(bound));
}

bool SealBootstrapUtils::holdsInOnePass(double bound) const
{
  if (isMockup() || !configuration.scaleInMatrices)
    return true;
  return BootstrapPasses::holdsInOnePass(firstPrime / baseScale, bound);
}

int SealBootstrapUtils::liftBitsFor(double bound) const
{
  if (isMockup() || !configuration.scaleInMatrices)
    return ilogb(inputBoost);
  return BootstrapPasses::liftBits(firstPrime / baseScale, bound);
}

bool SealBootstrapUtils::isMockup() const { return context.getTraits().getIsMockup(); }

double SealBootstrapUtils::primeAt(int chainIndex) const
{
  return static_cast<double>(context.getModulusChain()->at(chainIndex));
}

void SealBootstrapUtils::setRootsOfUnity()
{
  cout.precision(16);
  rootsOfUnity.resize(M);
  for (int k = 0; k < M; ++k) {
    double theta = (static_cast<double>(k) * 2 * M_PI) / M;
    rootsOfUnity[k] = polar(1.0, theta);
  }
}

void SealBootstrapUtils::createRotationDependencyMap()
{
  TimerSection timer("createRotationDependencyMap");
  if (!rotationParent.empty())
    return;
  int s = slots;
  rotationParent.assign(s, -1);
  rotationStep.assign(s, -1);
  rotationDepth.assign(s, -1);
  rotationParent[0] = 0;
  rotationStep[0] = 0;
  rotationDepth[0] = 0;
  int visited = 1;
  int depths = 1;
  if (s >= 2) {
    int level = 0;
    for (; visited < s; ++level) {
      for (int j = 0; j < s && visited < s; ++j) {
        if (rotationDepth[j] != level)
          continue;
        for (int b = 1; b < s && visited < s; b *= 2) {
          for (int sign : {1, -1}) {
            int t = ((j + sign * b) % s + s) % s;
            bool accept = rotationParent[t] == -1 || (b < abs(rotationStep[t]) && rotationDepth[t] == level + 1);
            if (!accept)
              continue;
            if (rotationParent[t] == -1)
              ++visited;
            rotationParent[t] = j;
            rotationStep[t] = sign * b;
            rotationDepth[t] = level + 1;
          }
        }
      }
    }
    // level has moved one past the last level processed.
    depths = level + 1;
  }
  rotationsByDepth.assign(depths, {});
  for (int j = 0; j < s; ++j)
    rotationsByDepth[rotationDepth[j]].push_back(j);
}

void SealBootstrapUtils::setEncodingMatrices()
{
  if (configuration.verbosity > 0)
    cout << "setEncodingMatrices" << endl;
  // The coefficient-to-slot side is the same for real and complex data.
  setEncodingRealsMatrices();
  if (!configuration.supportComplexData || configuration.slot2coefViaFFT || encodedDecodingMatrixLow)
    return;
  TimerSection timer("setEncodingMatrices");
  // Complex data decoded by matrix: the low and the high halves of the coefficients, read in the order the
  // coefficient-to-slot transform left them.
  DecodingMatrix low(*this, slots);
  low.crop(0, 0, slots - 1, slots - 1);
  low.diagonal = true;
  low.bitReverse = configuration.coef2slotViaFFT;
  DecodingMatrix high(*this, slots);
  high.crop(0, slots, slots - 1, 2 * slots - 1);
  high.diagonal = true;
  high.bitReverse = configuration.coef2slotViaFFT;
  encodedDecodingMatrixLow = getEncodedVectorsFromFunctionalMatrix(low, decodingChainIndex, decodingFactor, -1);
  encodedDecodingMatrixHigh = getEncodedVectorsFromFunctionalMatrix(high, decodingChainIndex, decodingFactor, -1);
}

PTile SealBootstrapUtils::encode(int value, int chainIndex, double scale) const
{
  Encoder enc(context);
  enc.setDefaultScale(scale);
  PTile p(context);
  enc.encode(p, value, chainIndex);
  return p;
}

PTile SealBootstrapUtils::encode(double value, int chainIndex, double scale) const
{
  Encoder enc(context);
  enc.setDefaultScale(scale);
  PTile p(context);
  enc.encode(p, value, chainIndex);
  return p;
}

PTile SealBootstrapUtils::getScale1Encoding(const complex<double>& value, int chainIndex) const
{
  Encoder enc(context);
  enc.setDefaultScale(1);
  PTile p(context);
  // A real constant marks no tile complex.
  if (value.imag() == 0)
    enc.encode(p, vector<double>(slots, value.real()), chainIndex);
  else
    enc.encode(p, vector<complex<double>>(slots, value), chainIndex);
  return p;
}

double SealBootstrapUtils::getRequiredScaleOfMultipliedPTile(double inputScale, int chainIndex, double) const
{
  if (isMockup())
    return context.getDefaultScale();
  return context.getAccurateScale(chainIndex - 2) / inputScale * primeAt(chainIndex - 1) * primeAt(chainIndex);
}

void SealBootstrapUtils::printSignature(ostream& os) const
{
  const string separator(53, '=');
  os << separator << endl;
  context.debugPrint("", VERBOSITY_REGULAR, os);
  os << endl;
  os << "BS config: " << endl;
  os << "R=" << R << endl;
  os << "nT=" << configuration.nT << endl;
  if (cisPower != R)
    os << "cis power=" << cisPower << endl;
  os << separator << endl;
}

} // namespace ulvarix
