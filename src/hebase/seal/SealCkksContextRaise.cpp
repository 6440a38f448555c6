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

// Largest |I| the modular reduction covers: its interpolants see x = 2t / (R q0) in [-1, 1], that is
// |t| <= (R / 2) q0, and t = m + q0 I with |m| well below q0 / 2.
int coveredMultiple(int r) { return r / 2 - 1; }

} // namespace

// Bootstrappable contexts raise under a sparse secret s' of Hamming weight h by encapsulation: the
// ciphertext at chain index 0 is switched from the dense secret to s' (a switching key that exposes s'
// only modulo q0 times the special primes, a modulus small enough that the attacks that exploit sparsity
// stay out of reach: see below), raised, and switched back to the dense secret, under which everything at a large modulus
// stays. After raising, coefficient k of c0 + c1 s' (over the integers) is t_k = m_k + q0 I_k, where c0 and c1
// are centred modulo q0. So t_k / q0 is the sum of c0_k / q0 and of ±c1_{k-j} / q0 over the h positions j of
// the secret's non-zero coefficients: h + 1 terms, each within [-1/2, 1/2], hence |t_k| <= (h + 1) q0 / 2
// whatever the ciphertext. With h = 32 that is 16.5 q0; the reduction (R = 32) covers |I_k| <= 15, and
// |I_k| >= 16 needs the sum to reach 15.5 in magnitude, within 1 of its extreme. The ciphertext being
// pseudo-random modulo q0, the terms are independent and uniform; the sum reaches 15.5 only when the h + 1
// gaps 1/2 - term add up to at most 1, with probability 1 / (h + 1)! (the volume of the unit simplex). Both
// signs give 2 / 33! < 2^-121 per coefficient, below 2^-105 over the 2^16 coefficients of a bootstrap, far
// below the 2^-40 asked of it. Sparser secrets would not narrow the range without a smaller R, and a denser
// sparse secret is the harder one to attack, so the weight is 32. Keys saved with a denser weight (earlier
// versions drew the densest weight R = 72 allowed by Hoeffding's bound, 62 at degree 2^16) keep that range.
// Security of the weight-32 secret. It must hold as well as the dense secret does: the key that switches
// to s' carries s encrypted under s', so whoever recovers s' reads s from it. It protects data only modulo
// q0 times the special primes, log2(q0 P) = 360 bits at degree 2^16 (the dense secret is allowed 1747 bits
// there). Unguessed, that lattice is far out of reach; the attack that exploits sparsity keeps k of the 2^16
// positions, guessing the others zero, and solves the primal problem of the k kept ones (secret scaled to
// its variance 32 / k): it succeeds when all 32 non-zero coefficients are kept, with probability
// C(k, 32) / C(2^16, 32), about (k / 2^16)^32. Modulo 2^360 the kept lattice is easy for k up to about 6000
// (block size 40 to 80), and the guesses then cost 2^110 to 2^120; the total is smallest near k = 5000 to
// 6000, about 2^126 to 2^131 in core-SVP terms (2^(0.292 beta) per reduction times the guesses), against
// about 2^95 for the dense parameters at their 1747-bit bound in the same measure: the sparse secret is not
// the weaker one. Exhaustive or meet-in-the-middle search over the C(2^16, 32) 2^32 > 2^420 secrets costs
// above 2^210. The key back to the dense secret is a switching key under the dense secret like any other.
int SealCkksContext::getBootstrapHammingWeight(int polyDegree)
{
  return max(1, min(SealBootstrapUtils::sparseHammingWeight, polyDegree));
}

int SealCkksContext::getEncapsulationHammingWeight() const
{
  return encapsulationKeys == nullptr ? 0 : static_cast<int>(encapsulationKeys->hammingWeight());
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
  const long long limit =
      coveredMultiple(SealBootstrapUtils::computeR(slotCount(), getEncapsulationHammingWeight()));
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
