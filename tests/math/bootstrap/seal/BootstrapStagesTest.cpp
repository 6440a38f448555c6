// The stages after modulus raising, run on real ciphertexts whose plaintext coefficients carry integer
// multiples of the first prime, as a raised ciphertext's do.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include "ckks/scheme/Evaluator.h"

#include "BootstrapTestUtils.h"

using namespace ulvarix;
using namespace ulvarix::bootstrap_test;
using namespace std;

namespace {

// A first prime 2^10 times the scale (40 fractional bits, 9 integer bits and the sign's bit), what the
// stages' precision below is stated for.
shared_ptr<HeContext> stageContext()
{
  static shared_ptr<HeContext> he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(512, 17, 40, 9));
  return he;
}

} // namespace

TEST(BootstrapStagesTest, RemoveMultiplesOfTheFirstPrime)
{
  const int slots = 512;
  auto he = stageContext();
  SealBootstrapUtils u(*he, inMemoryConfig(1), 0);
  double q0 = static_cast<double>(he->getModulusChain()->at(0));
  double delta = he->getAccurateScale(0);

  vector<double> v(slots);
  for (int i = 0; i < slots; ++i)
    v[i] = 0.9 * sin(0.21 * i + 0.5);
  // Slot values of the polynomial m(X) + (q0 / delta) * I(X), I with small integer coefficients.
  vector<complex<double>> raised(slots);
  for (int j = 0; j < slots; ++j) {
    complex<double> extra = 0;
    for (int k = 0; k < 2 * slots; ++k)
      extra += static_cast<double>((k * 5 + 3) % 7 - 3) * u.zeta(j, k);
    raised[j] = v[j] + q0 / delta * extra;
  }
  Encoder enc(*he);
  enc.setDefaultScale(delta);
  CTile c(*he);
  enc.encodeEncrypt(c, raised, u.encodingChainIndex);
  enc.restoreDefaultScale();

  CTile slotsTile = u.coef2slot(c).first;
  u.modInPlaceForBootstrap(slotsTile, q0, false);
  CTile none(*he);
  CTile out = u.slot2coef(slotsTile, none);
  EXPECT_EQ(out.getChainIndex(), 1);
  // The first prime is only 2^10 times the scale here, which bounds the precision left after reduction.
  auto values = enc.decryptDecodeComplex(out);
  double worst = 0;
  for (int i = 0; i < slots; ++i)
    worst = max(worst, abs(values[i] - v[i]));
  EXPECT_LT(worst, 3e-2);
}

// With the engine's modulus raising standing in for the back end's, the whole pipeline refreshes a
// chain-index-0 ciphertext.
TEST(BootstrapStagesTest, FullPipelineWithEngineModulusRaising)
{
  const int slots = 512;
  auto he = stageContext();
  const auto& seal = dynamic_cast<const SealCkksContext&>(*he);
  SealBootstrapUtils u(*he, inMemoryConfig(1), 0);
  vector<double> v(slots);
  for (int i = 0; i < slots; ++i)
    v[i] = 0.8 * cos(0.13 * i + 0.2);
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, v, 3);
  c.setChainIndex(0);
  auto& cipher = dynamic_cast<SealCkksCiphertext&>(c.getImpl());
  seal.getEvaluator().raiseModulus(cipher.getCiphertext(), u.encodingChainIndex);
  EXPECT_EQ(c.getChainIndex(), u.encodingChainIndex);

  CTile slotsTile = u.coef2slot(c).first;
  u.modInPlaceForBootstrap(slotsTile, static_cast<double>(he->getModulusChain()->at(0)), false);
  CTile none(*he);
  CTile out = u.slot2coef(slotsTile, none);
  EXPECT_EQ(out.getChainIndex(), 1);
  auto values = enc.decryptDecodeDouble(out);
  double worst = 0;
  for (int i = 0; i < slots; ++i)
    worst = max(worst, abs(values[i] - v[i]));
  EXPECT_LT(worst, 3e-2);
}
