#include "hebase/seal/SealCkksCiphertext.h"

#include "hebase/impl/TimerSection.h"
#include "hebase/seal/SealCkksContext.h"
#include "ckks/scheme/Encoder.h"
#include "ckks/scheme/Encryptor.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/UlvarixTimer.h"

#include "ckks/scheme/Ciphertext.h"
#include "ckks/scheme/CkksContext.h"
#include "ckks/scheme/Evaluator.h"
#include "ckks/scheme/Plaintext.h"
#include "ckks/ring/Sampling.h"
#include "ckks/serial/Serialization.h"

#include <cmath>
#include <complex>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <vector>

using namespace std;

namespace ulvarix {

namespace {

const ckks::Plaintext& plainOf(const AbstractPlaintext& p) { return dynamic_cast<const SealCkksPlaintext&>(p).getPlaintext(); }

} // namespace

SealCkksCiphertext::SealCkksCiphertext(const SealCkksContext& he)
    : AbstractCiphertext(he), heContext(he), ciphertext(make_unique<ckks::Ciphertext>())
{
}

SealCkksCiphertext::SealCkksCiphertext(const SealCkksCiphertext& src)
    : AbstractCiphertext(src), heContext(src.heContext), ciphertext(make_unique<ckks::Ciphertext>(*src.ciphertext))
{
}

SealCkksCiphertext::~SealCkksCiphertext() = default;

const SealCkksCiphertext& SealCkksCiphertext::of(const AbstractCiphertext& other)
{
  return dynamic_cast<const SealCkksCiphertext&>(other);
}

shared_ptr<AbstractCiphertext> SealCkksCiphertext::doClone() const
{
  UlvarixTimer timer("SealCkksCipher::doClone");
  return make_shared<SealCkksCiphertext>(*this);
}

streamoff SealCkksCiphertext::save(ostream& stream) const
{
  UlvarixTimer timer("SealCkksCipher::save");
  streampos start = stream.tellp();
  ckks::Serialization::save(*ciphertext, stream, ckks::Compression::none);
  streampos end = stream.tellp();
  return start == streampos(-1) || end == streampos(-1) ? -1 : end - start;
}

streamoff SealCkksCiphertext::load(istream& stream)
{
  UlvarixTimer timer("SealCkksCipher::load");
  streampos start = stream.tellg();
  // Read into a temporary so that a failed load leaves this ciphertext as it was.
  ckks::Ciphertext loaded;
  ckks::Serialization::load(*heContext.getSealContext(), stream, loaded);
  *ciphertext = std::move(loaded);
  streampos end = stream.tellg();
  return start == streampos(-1) || end == streampos(-1) ? -1 : end - start;
}

void SealCkksCiphertext::add(const AbstractCiphertext& other)
{
  TimerSection t("SealCkksCipher::add");
  addRaw(other);
}

void SealCkksCiphertext::addRaw(const AbstractCiphertext& other)
{
  const ckks::Ciphertext& o = *of(other).ciphertext;
  TimerSection t("SealCkksCipher::addRaw");
  UlvarixTimer timer("SEAL::add");
  heContext.getEvaluator().add(*ciphertext, o);
}

void SealCkksCiphertext::sub(const AbstractCiphertext& other)
{
  TimerSection t("SealCkksCipher::sub");
  subRaw(other);
}

void SealCkksCiphertext::subRaw(const AbstractCiphertext& other)
{
  const ckks::Ciphertext& o = *of(other).ciphertext;
  UlvarixTimer timer("SEAL::sub");
  heContext.getEvaluator().sub(*ciphertext, o);
}

void SealCkksCiphertext::multiply(const AbstractCiphertext& other)
{
  TimerSection t("SealCkksCipher::multiply");
  // Refused before any work, in the words of the raw product that would fail on it, so that this ciphertext
  // is left as it was.
  if (getChainIndex() == 0 || of(other).getChainIndex() == 0)
    throw invalid_argument(productAtChainIndexZero());
  requireRelinearization();
  requireRelinearizedFactor(*this, "multiply");
  requireRelinearizedFactor(of(other), "multiply");
  multiplyRaw(other);
  relinearizeAndRescale();
}

void SealCkksCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  const SealCkksCiphertext& o = of(other);
  UlvarixTimer timer("SEAL::multiply");
  try {
    heContext.getEvaluator().multiply(*ciphertext, *o.ciphertext);
  } catch (const invalid_argument& e) {
    if (string(e.what()) == "scale out of bounds" && (getChainIndex() == 0 || o.getChainIndex() == 0))
      throw invalid_argument(productAtChainIndexZero());
    throw;
  }
}

string SealCkksCiphertext::productAtChainIndexZero() const
{
  return string("SealCkksCiphertext::multiplyRaw - ") + (getChainIndex() == 0 ? "'this'" : "'other'") +
         " ciphertext is at chain index 0. Can't multiply ciphertexts once they reach chain index 0.";
}

void SealCkksCiphertext::addPlain(const AbstractPlaintext& other)
{
  TimerSection t("SealCkksCipher::addPlain");
  addPlainRaw(other);
}

void SealCkksCiphertext::addPlainRaw(const AbstractPlaintext& other)
{
  const ckks::Plaintext& p = plainOf(other);
  UlvarixTimer timer("SealCkksCipher::addPlainRaw");
  heContext.getEvaluator().addPlain(*ciphertext, p);
}

void SealCkksCiphertext::subPlain(const AbstractPlaintext& other)
{
  TimerSection t("SealCkksCipher::subPlain");
  subPlainRaw(other);
}

void SealCkksCiphertext::subPlainRaw(const AbstractPlaintext& other)
{
  const ckks::Plaintext& p = plainOf(other);
  UlvarixTimer timer("SealCkksCipher::subPlainRaw");
  heContext.getEvaluator().subPlain(*ciphertext, p);
}

void SealCkksCiphertext::multiplyPlain(const AbstractPlaintext& other)
{
  TimerSection t("SealCkksCipher::multiplyPlain");
  requireLevelForProduct("multiplyPlain");
  multiplyPlainRaw(other);
  rescale();
}

void SealCkksCiphertext::multiplyPlainRaw(const AbstractPlaintext& other)
{
  const ckks::Plaintext& p = plainOf(other);
  UlvarixTimer timer("SealCkksCipher::multiplyPlainRaw");
  requirePlainProductFits(other);
  try {
    heContext.getEvaluator().multiplyPlain(*ciphertext, p);
  } catch (const invalid_argument& e) {
    // A plaintext small enough (a mask of zeros) still meets the scale the level cannot hold.
    if (string(e.what()) == "scale out of bounds" && getChainIndex() == 0)
      throw invalid_argument("SealCkksCiphertext::multiplyPlainRaw - " + noLevelLeftForProduct());
    throw;
  }
}

void SealCkksCiphertext::addProductRaw(const AbstractCiphertext& a, const AbstractPlaintext& p)
{
  UlvarixTimer timer("SealCkksCipher::addProductRaw");
  of(a).requirePlainProductFits(p);
  heContext.getEvaluator().multiplyPlainAccumulate(*of(a).ciphertext, plainOf(p), *ciphertext);
}

void SealCkksCiphertext::square()
{
  TimerSection t("SealCkksCipher::square");
  requireLevelForProduct("square");
  requireRelinearization();
  requireRelinearizedFactor(*this, "square");
  squareRaw();
  relinearizeAndRescale();
}

void SealCkksCiphertext::squareRaw()
{
  UlvarixTimer timer("SEAL::square");
  try {
    heContext.getEvaluator().square(*ciphertext);
  } catch (const invalid_argument& e) {
    if (string(e.what()) == "scale out of bounds" && getChainIndex() == 0)
      throw invalid_argument("SealCkksCiphertext::squareRaw - " + noLevelLeftForProduct());
    throw;
  }
}

void SealCkksCiphertext::requireRelinearizedFactor(const SealCkksCiphertext& factor, const char* operation)
{
  // A raw product's third polynomial, multiplied in, leaves four or five, which nothing relinearizes: refused
  // before the product, so that both tiles stay usable.
  const int size = factor.getSize();
  if (size != 2)
    throw invalid_argument(string("SealCkksCiphertext::") + operation + " - a factor holds " + to_string(size) +
                           " polynomials (a raw product): relinearize it first, or take a raw product");
}

void SealCkksCiphertext::requireLevelForProduct(const char* operation) const
{
  if (getChainIndex() == 0)
    throw invalid_argument(string("SealCkksCiphertext::") + operation + " - " + noLevelLeftForProduct());
}

string SealCkksCiphertext::noLevelLeftForProduct() const
{
  return string("the ciphertext is at chain index 0, which has no level left for a product. ") +
         (heContext.getBootstrappable()
              ? "Bootstrap it before it reaches chain index 0, or encrypt it at a higher chain index."
              : "Encrypt it at a higher chain index, or use a context of a larger multiplication depth or one that "
                "bootstraps.");
}

void SealCkksCiphertext::multiplyScalar(int n)
{
  TimerSection t("SealCkksCipher::multiplyScalar(int)");
  if (n != 0 && n >= -4 && n <= 6) {
    // Small factors by doublings and at most one extra addition: no encoding, no scale change.
    if (n < 0) {
      negate();
      n = -n;
    }
    int c = static_cast<int>(MathUtils::roundDownToPowerOf2(static_cast<unsigned long long>(n)));
    unique_ptr<ckks::Ciphertext> kept;
    for (int d = 1; d < c; d *= 2) {
      if (d == n - c)
        kept = make_unique<ckks::Ciphertext>(*ciphertext);
      add(*this);
    }
    if (c < n) {
      if (kept == nullptr)
        kept = make_unique<ckks::Ciphertext>(*ciphertext);
      heContext.getEvaluator().add(*ciphertext, *kept);
    }
    return;
  }
  requireScalarProductFits(fabs(static_cast<double>(n)), 1.0);
  SealCkksEncoder encoder(heContext);
  SealCkksPlaintext plain(heContext);
  encoder.setDefaultScale(1.0);
  encoder.encode(plain, n, getChainIndex());
  multiplyPlainRaw(plain);
}

void SealCkksCiphertext::multiplyScalar(double x)
{
  TimerSection t("SealCkksCipher::multiplyScalar(double)");
  requireLevelForProduct("multiplyScalar");
  requireScalarProductFits(fabs(x), scalarScale());
  SealCkksEncoder encoder(heContext);
  SealCkksPlaintext plain(heContext);
  encoder.encode(plain, x, getChainIndex());
  multiplyPlain(plain);
}

void SealCkksCiphertext::multiplyScalar(const complex<double>& x)
{
  requireLevelForProduct("multiplyScalar");
  requireScalarProductFits(abs(x), scalarScale());
  AbstractCiphertext::multiplyScalar(x);
}

void SealCkksCiphertext::multiplyScalarRaw(double x)
{
  requireScalarProductFits(fabs(x), scalarScale());
  AbstractCiphertext::multiplyScalarRaw(x);
}

void SealCkksCiphertext::multiplyScalarRaw(const complex<double>& x)
{
  requireScalarProductFits(abs(x), scalarScale());
  AbstractCiphertext::multiplyScalarRaw(x);
}

double SealCkksCiphertext::scalarScale() const { return SealCkksEncoder(heContext).getDefaultScale(getChainIndex()); }

void SealCkksCiphertext::requireScalarProductFits(double magnitude, double plainScale, const char* what) const
{
  int c = getChainIndex();
  double bound = SealCkksEncoder(heContext).getValueBound(c, getScale() * plainScale);
  if (magnitude < bound)
    return;
  ostringstream message;
  message << "A " << what << " of magnitude " << magnitude << " is too large to multiply a ciphertext at chain index "
          << c << ": the product fits the level's modulus only for " << what << "s of magnitude below "
          << setprecision(3) << bound;
  throw invalid_argument(message.str());
}

void SealCkksCiphertext::requirePlainProductFits(const AbstractPlaintext& plain) const
{
  const SealCkksPlaintext& p = dynamic_cast<const SealCkksPlaintext&>(plain);
  double scale = p.getScale();
  requireScalarProductFits(p.getScaledMagnitude() / scale, scale, "plaintext value");
}

// Refused before a product: without the keys its size-3 result could never be brought back.
void SealCkksCiphertext::requireRelinearization() const { heContext.getRelinKeys(); }

void SealCkksCiphertext::relinearize()
{
  const ckks::RelinKeys& keys = heContext.getRelinKeys();
  UlvarixTimer timer("SEAL::relinearize");
  heContext.getEvaluator().relinearize(*ciphertext, keys);
}

void SealCkksCiphertext::relinearizeAndRescale()
{
  int c = getChainIndex();
  double s0 = getScale();
  {
    UlvarixTimer timer("SEAL::relinearizeRescale");
    heContext.getEvaluator().relinearizeAndRescale(*ciphertext, heContext.getRelinKeys());
  }
  setRescaledScale(c, s0);
}

void SealCkksCiphertext::rescale()
{
  UlvarixTimer timer("SEAL::rescale");
  int c = getChainIndex();
  double s0 = getScale();
  rescaleRaw();
  setRescaledScale(c, s0);
}

void SealCkksCiphertext::setRescaledScale(int c, double s0)
{
  if (heContext.getUseAccurateScaling()) {
    // Snapping to the table removes the drift of repeated multiply-and-rescale.
    if (followsAccurateScaling())
      alignWithAccurateScaling();
  } else {
    // The nominal power of two stays; the prime's distance from it goes into the value.
    setScale(s0 / std::ldexp(1.0, heContext.getBitCountAtChainIndex(c)));
  }
}

void SealCkksCiphertext::rescaleRaw()
{
  UlvarixTimer timer("SEAL::rescaleRaw");
  heContext.getEvaluator().rescaleToNext(*ciphertext);
}

void SealCkksCiphertext::setScale(double scale) { ciphertext->setScale(scale); }

double SealCkksCiphertext::getScale() const { return ciphertext->scale(); }

void SealCkksCiphertext::conjugate() { conjugateRaw(); }

void SealCkksCiphertext::conjugateRaw()
{
  const ckks::GaloisKeys& keys = heContext.getGalKeys();
  UlvarixTimer timer("SEAL::conjugate");
  heContext.getEvaluator().conjugate(*ciphertext, keys);
}

void SealCkksCiphertext::negate()
{
  UlvarixTimer timer("SealCkksCipher::negate");
  heContext.getEvaluator().negate(*ciphertext);
}

void SealCkksCiphertext::multiplyImaginaryUnit()
{
  UlvarixTimer timer("SealCkksCipher::multiplyImaginaryUnit");
  heContext.getEvaluator().multiplyImaginaryUnit(*ciphertext);
}

void SealCkksCiphertext::rotate(int n)
{
  UlvarixTimer timer("SealCkksCipher::rotate");
  RotationSetType policy = heContext.getPublicFunctions().rotate;
  if (policy == NO_ROTATIONS)
    throw runtime_error("This SealCkksContext does not support rotations");
  const ckks::GaloisKeys& keys = heContext.getGalKeys();
  if (policy == DEFAULT_ROTATIONS) {
    UlvarixTimer inner("SEAL::rotate");
    heContext.getEvaluator().rotate(*ciphertext, n, keys);
    return;
  }
  vector<int> steps;
  if (!heContext.composeRotate(n, steps))
    throw runtime_error("The used SealCKKSContext does not support the required rotation.");
  for (int step : steps) {
    UlvarixTimer inner("SEAL::rotate");
    heContext.getEvaluator().rotate(*ciphertext, step, keys);
  }
}

int SealCkksCiphertext::getChainIndex() const
{
  if (ciphertext->empty())
    throw runtime_error("The ciphertext holds no data");
  const ckks::ContextLevel* level = heContext.getSealContext()->findLevel(ciphertext->parmsId());
  if (level == nullptr)
    throw runtime_error("The ciphertext is not of this context");
  return static_cast<int>(level->chainIndex);
}

bool SealCkksCiphertext::followsAccurateScaling() const
{
  if (!heContext.getUseAccurateScaling())
    always_assert_fail("he.getUseAccurateScaling()", __FILE__, __LINE__, "followsAccurateScaling");
  // Up to the rounding of how scales are computed, by the rule of the evaluator's additions.
  return ckks::Evaluator::scalesMatch(getScale(), heContext.getAccurateScale(getChainIndex()));
}

void SealCkksCiphertext::alignWithAccurateScaling()
{
  if (!heContext.getUseAccurateScaling())
    always_assert_fail("he.getUseAccurateScaling()", __FILE__, __LINE__, "alignWithAccurateScaling");
  setScale(heContext.getAccurateScale(getChainIndex()));
}

void SealCkksCiphertext::multiplyByOneWithScale(double x, bool checkProduct)
{
  UlvarixTimer timer("SealCkksCiphertext::multiplyByOneWithScale");
  if (!heContext.getUseAccurateScaling())
    always_assert_fail("he.getUseAccurateScaling()", __FILE__, __LINE__, "multiplyByOneWithScale");
  SealCkksEncoder encoder(heContext);
  SealCkksPlaintext one(heContext);
  encoder.setDefaultScale(x);
  encoder.encode(one, 1, getChainIndex());
  if (checkProduct)
    requirePlainProductFits(one);
  heContext.getEvaluator().multiplyPlain(*ciphertext, plainOf(one));
}

void SealCkksCiphertext::setChainIndex(int target) { dropChainIndex(target, true); }

void SealCkksCiphertext::setChainIndexUnbounded(int target) { dropChainIndex(target, false); }

void SealCkksCiphertext::dropChainIndex(int target, bool checkProduct)
{
  TimerSection t("SealCkksCipher::setChainIndex(int)");
  int cur = getChainIndex();
  if (cur < target)
    throw runtime_error("can only set the chain index down the prime chain, and asked to go from " + to_string(cur) +
                        " to " + to_string(target));
  if (target < 0)
    throw runtime_error("cannot set the chain index below zero, and asked to set to " + to_string(target));
  if (target == cur)
    return;
  requireValuesFitChainIndex(target);
  if (heContext.getUseAccurateScaling() && followsAccurateScaling()) {
    // The last steps down are rescales rather than modulus switches, so that the scale lands on the table:
    // a product by 1 encoded at the scale x that the rescales divide back to the target's. Encoding rounds
    // x to an integer, which changes the value by up to 1/(2x): x is taken over as many primes as make it
    // at least 2^52 (one step down from a wide prime's scale to a narrow one's gives only about 2^20),
    // so the drop is exact to double precision.
    std::shared_ptr<std::vector<uint64_t>> primes = heContext.getModulusChain();
    int from = target + 1;
    double x = heContext.getAccurateScale(target) * static_cast<double>(primes->at(from)) / getScale();
    while (x < std::ldexp(1.0, 52) && from < cur) {
      ++from;
      x *= static_cast<double>(primes->at(from));
    }
    setChainIndex(heContext.getParmsId(from));
    multiplyByOneWithScale(x, checkProduct);
    while (getChainIndex() > target)
      rescaleRaw();
    alignWithAccurateScaling();
    return;
  }
  setChainIndex(heContext.getParmsId(target));
}

void SealCkksCiphertext::requireValuesFitChainIndex(int target) const
{
  int integerBits = heContext.getHeConfigRequirement().integerPartPrecision;
  if (integerBits < 0)
    return;
  double targetScale = heContext.getUseAccurateScaling() && followsAccurateScaling()
                           ? heContext.getAccurateScale(target)
                           : getScale();
  // A coefficient wraps once it passes half the target's modulus.
  std::shared_ptr<std::vector<uint64_t>> primes = heContext.getModulusChain();
  double log2HalfModulus = -1;
  for (int i = 0; i <= target; ++i)
    log2HalfModulus += std::log2(static_cast<double>(primes->at(i)));
  double log2Capacity = log2HalfModulus - std::log2(targetScale);
  // Far above the declared range nothing wraps; near it (chain index 0) values past the range would.
  if (log2Capacity >= integerBits + 20)
    return;
  // Only the secret key shows the values; without it the declared range is the caller's promise. No
  // coefficient exceeds the largest slot, but the coefficients themselves decide: measured at a probe scale
  // the top level holds.
  if (!heContext.hasSecretKey())
    return;
  vector<complex<double>> values = SealCkksEncoder(heContext).decryptDecodeComplex(*this);
  // As fine as the target's scale, so that values just past what it holds are told apart, while twice the
  // declared range stays within a double's exact integers.
  const double probeScale =
      std::ldexp(1.0, std::max(20, std::min(static_cast<int>(std::log2(targetScale)), 50 - integerBits)));
  vector<double> coefficients = heContext.getCkksEncoder().encodeToCoefficients(
      values, heContext.getParmsId(heContext.getTopChainIndex()), probeScale);
  double largest = 0;
  for (double coefficient : coefficients)
    largest = std::max(largest, std::fabs(coefficient) / probeScale);
  // Room for the noise the values carry and the drop adds: 2^20 units of the scale.
  const double wrapsAt = std::exp2(log2Capacity);
  double capacity = wrapsAt - std::ldexp(1.0, 20) / targetScale;
  // At the context's own scale the first prime holds the declared range with a product's noise to spare
  // (the context is built so): values inside it, and their noise, pass, with 2^10 units of the scale kept
  // below where they would wrap.
  const int fractionalBits = heContext.getHeConfigRequirement().fractionalPartPrecision;
  const double ownScale = heContext.getUseAccurateScaling() ? heContext.getAccurateScale(target)
                                                            : std::ldexp(1.0, fractionalBits);
  const double noise = std::ldexp(1.0, 10) / targetScale;
  if (targetScale <= ownScale * (1 + 1e-12))
    capacity = std::max(capacity, std::min(std::ldexp(1.0, integerBits) + noise, wrapsAt - noise));
  if (largest < capacity)
    return;
  ostringstream message;
  // The text names the bound and the chain index, never a value nor where one lies.
  message << "SealCkksCiphertext::setChainIndex - a coefficient of the ciphertext's values passes"
          << " the " << setprecision(3) << capacity << " that chain index " << target
          << " holds at its scale: lowered there they would wrap. Keep the values below that bound (the context "
             "declares "
          << integerBits << " integer bits) before lowering the chain index";
  throw invalid_argument(message.str());
}

void SealCkksCiphertext::setChainIndex(const array<uint64_t, 4>& parmsId)
{
  if (parmsId == heContext.getParmsId(getChainIndex()))
    return;
  UlvarixTimer timer("SEAL::mod_switch_to");
  int cur = getChainIndex();
  if (cur > 0 && parmsId == heContext.getParmsId(cur - 1))
    heContext.getEvaluator().modSwitchToNext(*ciphertext);
  else
    heContext.getEvaluator().modSwitchTo(*ciphertext, parmsId);
}

void SealCkksCiphertext::remod(int chainIndex) { heContext.raiseModulus(*ciphertext, chainIndex); }

int SealCkksCiphertext::slotCount() const { return heContext.slotCount(); }

bool SealCkksCiphertext::isEmpty() const { return ciphertext->size() == 0; }

int SealCkksCiphertext::getSize() const { return static_cast<int>(ciphertext->size()); }

bool SealCkksCiphertext::isTransparent() const
{
  UlvarixTimer timer("SealCkksCiphertext::isTransparent");
  return ciphertext->isTransparent();
}

void SealCkksCiphertext::floodNoise(double slotDeviation)
{
  UlvarixTimer timer("SealCkksCiphertext::floodNoise");
  if (!(slotDeviation > 0) || !std::isfinite(slotDeviation))
    throw invalid_argument("The deviation of the flooding noise must be positive.");
  // Decoding sums the N coefficients with unit-modulus weights: the real part of a slot has deviation
  // sigma·sqrt(N/2)/scale when every coefficient has deviation sigma.
  const double degree = static_cast<double>(2 * slotCount());
  // The engine draws noise below a quarter of each prime of the level. A bootstrappable chain's upper levels
  // have scales as wide as their primes, above the narrower primes below them: there the ciphertext first
  // goes down to the highest chain index whose scale the noise fits.
  std::shared_ptr<std::vector<uint64_t>> primes = heContext.getModulusChain();
  auto scaleAt = [this](int chainIndex) {
    return heContext.getUseAccurateScaling() && followsAccurateScaling() ? heContext.getAccurateScale(chainIndex)
                                                                         : getScale();
  };
  auto fits = [&](int chainIndex) {
    double smallest = static_cast<double>(primes->at(0));
    for (int i = 1; i <= chainIndex; ++i)
      smallest = std::min(smallest, static_cast<double>(primes->at(i)));
    return ckks::sampling::gaussianClip * slotDeviation * scaleAt(chainIndex) / std::sqrt(degree / 2) <
           smallest / 4;
  };
  int target = getChainIndex();
  while (target > 0 && !fits(target))
    --target;
  if (!fits(target))
    throw invalid_argument("The deviation of the flooding noise is too large for this context's primes at any "
                           "chain index");
  if (getSize() > 2)
    relinearize();
  if (target < getChainIndex())
    setChainIndex(target);
  const double coefficientDeviation = slotDeviation * getScale() / std::sqrt(degree / 2);
  ckks::Ciphertext zero;
  heContext.getEncryptor().encryptZeroWithNoise(ciphertext->parmsId(), getScale(), coefficientDeviation, zero);
  heContext.getEvaluator().add(*ciphertext, zero);
}

int64_t SealCkksCiphertext::getEstimatedMemoryUsageBytes() const
{
  return static_cast<int64_t>(ciphertext->size()) * 16 * slotCount() * (getChainIndex() + 1);
}

void SealCkksCiphertext::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  UlvarixTimer timer("SealCkksCiphertext::debugPrint");
  if (getPrintOptions().printEncryptedContent) {
    vector<uint64_t> words(ciphertext->data(), ciphertext->data() + ciphertext->wordCount());
    out << "CIPHERTEXT [";
    printVector(out, words);
    out << " ]";
    return;
  }
  if (verbosity <= VERBOSITY_REGULAR || isEmpty()) {
    AbstractCiphertext::debugPrint(title, verbosity, out);
    return;
  }
  // The layout prints whoever holds the tile; the values only where the key can decrypt them.
  const char* hidden = nullptr;
  if (heContext.isMultiParty())
    hidden = "MULTI KEY";
  else if (!heContext.hasSecretKey())
    hidden = "NO SECRET KEY";
  else if (DecryptedValuesHidden::active())
    hidden = "VALUES HIDDEN";
  SealCkksEncoder encoder(heContext);
  vector<complex<double>> values;
  if (hidden == nullptr)
    values = encoder.decryptDecodeComplex(*this);
  double m = 0;
  for (const auto& v : values)
    m = max(m, abs(v));
  const ckks::Ciphertext& ct = *ciphertext;
  size_t degree = ct.polyDegree();
  size_t primes = ct.primeCount();
  PrintUtils::printLargeTitle(out, "SEAL-CKKS Ciphertext", title);
  out << "chain index         : " << getChainIndex() << endl;
  if (hidden == nullptr) {
    out << "max value           : " << m << endl;
    out << "bit usage           : " << log2(m * getScale()) << endl;
  }
  out << "slots               : " << slotCount() << endl;
  out << "size (polys)        : " << ct.size() << endl;
  out << "scale               : " << getScale() << " = 2^" << log(getScale()) / log(2.0) << endl;
  out << "poly_modulus_degree_: " << degree << endl;
  out << "coeff_modulus_size_ : " << primes << endl;
  out << "is_ntt_form         : " << (ct.isNttForm() ? 1 : 0) << endl;
  out << "data_               : size=" << ct.wordCount()
      << " capacity=" << (degree * primes == 0 ? 0 : ct.wordCount() / (degree * primes)) << endl;
  if (hidden != nullptr)
    out << hidden << endl;
  else {
    PrintUtils::printComplexArray(out, values);
    out << endl;
    if (getPrintOptions().factor != 1)
      PrintUtils::printFactoredComplexArray(out, values, getPrintOptions().factor);
    out << endl;
  }
  if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
    out << "ciphertext polynomials: " << endl;
    int k = getPrintOptions().numPrintedElements;
    for (size_t i = 0; i < ct.size(); ++i) {
      out << "Poly[" << i << "]:" << endl;
      for (size_t j = 0; j < degree; ++j) {
        if (k != -1 && j == static_cast<size_t>(k) && j < degree - 1) {
          out << ":" << endl;
          j = degree - 2;
          continue;
        }
        out << "coef[" << j << "]=";
        for (size_t r = 0; r < primes; ++r)
          out << " " << ct.row(i, r)[j];
        out << endl;
      }
      out << endl;
    }
  }
  if (hidden == nullptr) {
    SealCkksPlaintext plain(heContext);
    encoder.decrypt(plain, *this);
    plain.debugPrint(title + ": plaintext", verbosity, out);
  }
  PrintUtils::printSeparator(out);
}

} // namespace ulvarix
