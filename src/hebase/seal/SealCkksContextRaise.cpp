// Modulus raising for bootstrapping on the real CKKS context, and the bound on its overflow.
#include "hebase/seal/SealCkksContext.h"

#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include "ckks/ring/NttTables.h"
#include "ckks/scheme/Ciphertext.h"
#include "ckks/scheme/CkksContext.h"
#include "ckks/scheme/Decryptor.h"
#include "ckks/scheme/Evaluator.h"
#include "ckks/scheme/Plaintext.h"
#include "ckks/word/ModArith.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

using namespace std;

namespace ulvarix {

namespace {

// Bits of failure probability allowed per bootstrap.
constexpr double overflowSecurityBits = 40;

// Largest |I| the modular reduction covers: its interpolants see x = 2t / (R q0) in [-1, 1], that is
// |t| <= (R / 2) q0, and t = m + q0 I with |m| well below q0 / 2.
int coveredMultiple(int r) { return r / 2 - 1; }

} // namespace

// Bootstrappable contexts raise under a sparse secret s' of Hamming weight h by encapsulation: the
// ciphertext at chain index 0 is switched from the dense secret to s' (a switching key that exposes s'
// only modulo q0 times the special primes, a modulus far too small for the attacks that exploit
// sparsity), raised, and switched back to the dense secret, under which everything at a large modulus
// stays. After raising, coefficient k of c0 + c1 s' (over the integers) is m_k + q0 I_k, where c0 and c1
// are centred modulo q0. So I_k is the sum of c0_k / q0 and of ±c1_{k-j} / q0 over the h positions j of the
// secret's non-zero coefficients: h + 1 independent terms (the ciphertext is pseudo-random modulo q0),
// each within [-1/2, 1/2]. By Hoeffding's inequality P(|I_k| >= t) <= 2 exp(-2 t^2 / (h + 1)). The
// reduction fails when some |I_k| exceeds R/2 - 1, i.e. |I_k| >= R/2, which needs the sum to reach
// R/2 - 1/2 once m_k / q0 is accounted for. A union bound over the N coefficients gives
//   P(overflow) <= 2 N exp(-2 (R/2 - 1/2)^2 / (h + 1)),
// and this is below 2^-40 exactly when h + 1 <= 2 (R/2 - 1/2)^2 / ((41 + log2 N) ln 2). With R = 72 that
// allows h = 62 at N = 2^16 and h = 68 at N = 2^11; the densest such secret is taken, since a denser
// sparse secret is the harder one to attack. These weights also keep the hard bound |I_k| <= (h + 1) / 2
// below R/2 - 1, so the key-switching noise the encapsulation adds (far below q0) is all that is left.
int SealCkksContext::getBootstrapHammingWeight(int polyDegree)
{
  double half = SealBootstrapUtils::computeR(polyDegree / 2) / 2.0 - 0.5;
  double budget = (overflowSecurityBits + 1 + log2(static_cast<double>(polyDegree))) * log(2.0);
  int weight = static_cast<int>(floor(2 * half * half / budget)) - 1;
  return max(1, min(weight, polyDegree));
}

void SealCkksContext::raiseModulus(ckks::Ciphertext& ct, int chainIndex) const
{
  validateInit();
  // Under the dense secret the multiple of q0 grows with the degree and overflows the reduction's range;
  // without the secret key that cannot be seen, so it is refused.
  if (encapsulationKeys == nullptr && secretKey == nullptr)
    throw runtime_error("Modulus raising needs a bootstrappable context");
  if (chainIndex < 0 || chainIndex > getTopChainIndex())
    throw invalid_argument("illegal chain index count");
  ckks::Ciphertext raised;
  if (encapsulationKeys != nullptr)
    evaluator->raiseModulusEncapsulated(ct, static_cast<size_t>(chainIndex), *encapsulationKeys, raised);
  else {
    raised = ct;
    evaluator->raiseModulus(raised, static_cast<size_t>(chainIndex));
  }
  if (secretKey != nullptr && chainIndex > 0)
    checkRaisedRange(raised);
  ct = std::move(raised);
}

// With the secret key the multiple is read cheaply from the first two primes: x = m + q0 I modulo q0 q1,
// where x mod q0 gives m and I = (x - m) / q0 modulo q1.
void SealCkksContext::checkRaisedRange(const ckks::Ciphertext& raised) const
{
  ckks::Ciphertext low = raised;
  evaluator->modSwitchToChainIndex(low, 1);
  ckks::Plaintext plain;
  decryptor->decrypt(low, plain);
  const size_t n = sealContext->polyDegree();
  vector<uint64_t> r0(plain.row(0), plain.row(0) + n);
  vector<uint64_t> r1(plain.row(1), plain.row(1) + n);
  if (plain.isNttForm()) {
    ckks::inverseNtt(r0.data(), sealContext->nttTables(0));
    ckks::inverseNtt(r1.data(), sealContext->nttTables(1));
  }
  const uint64_t q0 = sealContext->prime(0).value();
  const ckks::Modulus& q1 = sealContext->prime(1);
  const uint64_t q0Inverse = ckks::invMod(q0 % q1.value(), q1.value());
  const long long limit = coveredMultiple(SealBootstrapUtils::computeR(slotCount()));
  for (size_t k = 0; k < n; ++k) {
    // m centred modulo q0, then reduced modulo q1.
    bool negative = r0[k] > q0 / 2;
    uint64_t magnitude = negative ? q0 - r0[k] : r0[k];
    uint64_t m = q1.reduce(magnitude);
    uint64_t diff = negative ? ckks::addMod(r1[k], m, q1.value()) : ckks::subMod(r1[k], m, q1.value());
    uint64_t multiple = ckks::mulMod(diff, q0Inverse, q1);
    long long centred = multiple > q1.value() / 2 ? -static_cast<long long>(q1.value() - multiple)
                                                  : static_cast<long long>(multiple);
    if (llabs(centred) > limit)
      throw runtime_error("Bootstrapping failed: modulus raising left a multiple of the first prime of " +
                          to_string(centred) + ", outside the range " + to_string(limit) +
                          " the modular reduction covers");
  }
}

} // namespace ulvarix
