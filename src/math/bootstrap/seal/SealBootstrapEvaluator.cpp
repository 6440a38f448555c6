#include "math/bootstrap/seal/SealBootstrapEvaluator.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "hebase/AbstractCiphertext.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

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

void SealBootstrapEvaluator::bootstrap(CTile& c) const
{
  unique_ptr<TimerSection> timer;
  if (config.verbosity > 0)
    timer = make_unique<TimerSection>("bootstrap");
  if (!config.duplicateRealInput) {
    if (!config.supportComplexData)
      internalBootstrapReal(c);
    else
      internalBootstrapComplex(c);
  }
  if (config.verbosity > 0) {
    c.debugPrint("final ciphertext", VERBOSITY_LOW, cout);
    timer.reset();
    UlvarixTimer::printMeasuresSummary(cout);
    UlvarixTimer::printMeasuresSummaryFlat(cout);
    UlvarixTimer::printMeasureSummary("bootstrap", cout, false, 0);
  }
}

void SealBootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const
{
  // Two real tiles ride one complex bootstrap as c1 + i c2 when the input's lift can absorb a halving: the
  // result is then (c1 + i c2) / 2, whose real and imaginary parts come out exactly (a conjugation each, no
  // level). Otherwise they are bootstrapped one after the other. Either way both change or neither.
  bool packed = !config.supportComplexData && !config.duplicateRealInput && !config.useMockSinMod &&
                !config.useMockMod && config.coef2slotViaFFT && config.slot2coefViaFFT && utils->inputBoost >= 2;
  if (!packed) {
    CTile first = c1;
    CTile second = c2;
    bootstrap(first);
    bootstrap(second);
    c1 = std::move(first);
    c2 = std::move(second);
    return;
  }
  CTile sum = c1;
  CTile imaginary = c2;
  sum.setChainIndex(0);
  imaginary.setChainIndex(0);
  imaginary.multiplyImaginaryUnit();
  sum.add(imaginary);
  sum.multiplyScalar(static_cast<int>(utils->inputBoost / 2));
  remod(sum);
  auto [low, high] = utils->coef2slotFFT(sum, true);
  modComplex(low, high);
  CTile half = utils->slot2coefComplexFFT(low, high);
  CTile conjugate = half;
  conjugate.conjugate();
  CTile first = half;
  first.add(conjugate);
  CTile second = half;
  second.sub(conjugate);
  second.multiplyImaginaryUnit();
  second.negate();
  c1 = std::move(first);
  c2 = std::move(second);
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

} // namespace ulvarix
