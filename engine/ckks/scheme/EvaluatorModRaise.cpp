/*
 * Lifts a ciphertext from the single prime q0 at chain index 0 to a higher level by reading each
 * coefficient as a centred integer and reducing it modulo the added primes. Since c0 + c1 s was
 * fixed only modulo q0, the raised ciphertext decrypts to the old value plus some multiple of q0.
 * The encapsulated variant wraps that lift in two key switches, from s to s' before it and back to
 * s after it, so that multiple depends on s' instead of s.
 */
#include "ckks/scheme/Evaluator.h"

#include "ckks/ring/HybridKeySwitch.h"
#include "ckks/ring/NttTables.h"
#include "ckks/scheme/KeySwitchSupport.h"
#include "ckks/word/ModArith.h"
#include "ckks/word/Modulus.h"
#include "ckks/word/Parallel.h"

#include <cstring>
#include <stdexcept>
#include <vector>

namespace ckks {

void Evaluator::raiseModulus(Ciphertext& a, std::size_t chainIndex) const {
  const ContextLevel& level = levelOf(a);
  if (level.chainIndex != 0 || level.isKeyLevel)
    throw std::invalid_argument("modulus raising starts at chain index 0");
  if (chainIndex > context_->topChainIndex()) throw std::invalid_argument("illegal chain index count");
  const ContextLevel& target = context_->level(chainIndex);
  if (&target == &level) return;
  const std::size_t N = context_->polyDegree();
  const std::uint64_t q0 = context_->prime(0).value();
  const std::uint64_t half = q0 >> 1;
  const bool ntt = a.isNttForm();

  Ciphertext result;
  result.resize(target.parmsId, target.chainIndex, N, target.primeCount, a.size(), false);
  // The lift needs plain coefficients, so each polynomial gets one copy to inverse transform,
  // which all of its added primes then share read-only.
  std::vector<std::uint64_t> coefficients(a.size() * N);
  Parallel::parallelFor(0, a.size(), [&](std::size_t p) {
    std::uint64_t* c = coefficients.data() + p * N;
    std::memcpy(c, a.row(p, 0), sizeof(std::uint64_t) * N);
    if (ntt) inverseNtt(c, context_->nttTables(0));
    // The first prime's row is unchanged.
    std::memcpy(result.row(p, 0), a.row(p, 0), sizeof(std::uint64_t) * N);
  });
  const std::size_t added = target.primeCount - 1;
  Parallel::parallelFor(0, a.size() * added, [&](std::size_t job) {
    // Each job is one row, numbered polynomial first: with added = 3, job 4 gives p = 1 and i = 2.
    // Index 0 is skipped because that row is already copied.
    const std::size_t p = job / added, i = 1 + job % added;
    const Modulus& q = context_->prime(i);
    const std::uint64_t qv = q.value();
    const std::uint64_t q0Mod = q.reduce(q0);
    const std::uint64_t* c = coefficients.data() + p * N;
    std::uint64_t* row = result.row(p, i);
    // Centred lift: values above q0 / 2 stand for c - q0.
    for (std::size_t k = 0; k < N; ++k) {
      // With q0 = 17 and q = 5, c = 16 stands for -1: r = 1, q0 mod q = 2, and 1 - 2 gives 4,
      // which is -1 mod 5. Without the subtraction the rows would represent 16.
      const std::uint64_t r = q.reduce(c[k]);
      row[k] = c[k] > half ? subMod(r, q0Mod, qv) : r;
    }
    if (ntt) forwardNtt(row, context_->nttTables(i));
  });
  result.setScale(a.scale());
  result.setNttForm(ntt);
  a = std::move(result);
}

void Evaluator::raiseModulusEncapsulated(const Ciphertext& lowest, std::size_t chainIndex,
                                         const EncapsulationKeys& keys, Ciphertext& out) const {
  const ContextLevel& level = levelOf(lowest);
  if (level.chainIndex != 0 || level.isKeyLevel)
    throw std::invalid_argument("modulus raising starts at chain index 0");
  if (chainIndex > context_->topChainIndex()) throw std::invalid_argument("illegal chain index count");
  if (lowest.size() != 2) throw std::invalid_argument("encrypted size must be 2");
  const HybridKeySwitch& ks = context_->keySwitch();
  const std::size_t N = context_->polyDegree();
  const Ciphertext& toSparse = keys.toSparse();
  // This key is used at chain index 0 only, so it spans one data prime plus the special primes and
  // carries a default ParmsId, unlike the key-level digits that keyDigits accepts.
  if (keys.empty() || toSparse.size() != 2 || toSparse.polyDegree() != N ||
      toSparse.primeCount() != 1 + ks.specialCount() || toSparse.wordCount() != 2 * N * toSparse.primeCount() ||
      toSparse.parmsId() != ParmsId{} || !toSparse.isNttForm())
    throw std::invalid_argument("encapsulation keys are not valid for encryption parameters");
  const std::vector<HybridKeySwitch::KeyDigit> toDense = keyswitch::keyDigits(*context_, keys.toDense());

  // Under s' at chain index 0: (c0 + r0, r1) with r0 + r1 s' = c1 s + small.
  Ciphertext sparse = lowest;
  // apply adds onto its outputs, so the old c1 must be cleared; the switch reads it from lowest
  // instead. One row of N words is the whole polynomial at this level.
  std::memset(sparse.poly(1), 0, N * sizeof(std::uint64_t));
  const HybridKeySwitch::KeyDigit toSparseDigit{toSparse.poly(0), toSparse.poly(1), 1};
  ks.apply(lowest.poly(1), 1, &toSparseDigit, 1, sparse.poly(0), sparse.poly(1), true);

  raiseModulus(sparse, chainIndex);

  // Back under s: (c0 + r0, r1) with r0 + r1 s = c1 s' + small, now at the raised level.
  const std::size_t k = sparse.primeCount();
  // The copy leaves c0 in place for the sum and keeps c1 readable in sparse while its counterpart
  // in result is cleared.
  Ciphertext result = sparse;
  std::memset(result.poly(1), 0, k * N * sizeof(std::uint64_t));
  ks.apply(sparse.poly(1), k, toDense.data(), toDense.size(), result.poly(0), result.poly(1), true);
  out = std::move(result);
}

} // namespace ckks
