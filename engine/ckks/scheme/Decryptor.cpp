/*
 * Recovers a message polynomial by evaluating the ciphertext polynomials at the secret key,
 * separately for each prime of the ciphertext's level. The constructor fixes the context and key,
 * and decrypt checks its input against both before computing.
 */
#include "ckks/scheme/Decryptor.h"

#include "ckks/ring/RnsOps.h"
#include "ckks/word/ModArith.h"
#include "ckks/word/Modulus.h"
#include "ckks/word/Parallel.h"

#include <stdexcept>

namespace ckks {

Decryptor::Decryptor(std::shared_ptr<const CkksContext> context, const SecretKey& secretKey)
    : context_(std::move(context)), secretKey_(secretKey) {
  if (!context_) throw std::invalid_argument("context is null");
  const ContextLevel& key = context_->keyLevel();
  // The key must carry a row for every prime of the key level; lower levels use a prefix of those
  // primes, so row j fits prime j at each.
  if (secretKey.parmsId() != key.parmsId || secretKey.wordCount() != key.primeCount * context_->polyDegree())
    throw std::invalid_argument("secret key is not valid for this context");
}

void Decryptor::decrypt(const Ciphertext& ct, Plaintext& out) const {
  const ContextLevel* level = context_->findLevel(ct.parmsId());
  std::size_t N = context_->polyDegree();
  if (ct.empty() || !level || level->isKeyLevel || ct.primeCount() != level->primeCount || ct.polyDegree() != N ||
      ct.wordCount() != ct.size() * N * level->primeCount || !ct.isNttForm())
    throw std::invalid_argument("ciphertext is not valid for this context");
  // m = c0 + c1·s + c2·s² + ..., Horner from the last polynomial.
  Plaintext result;
  result.resize(level->parmsId, N, level->primeCount, false);
  Parallel::parallelFor(0, level->primeCount, [&](std::size_t j) {
    const Modulus& q = context_->prime(j);
    const std::uint64_t* s = secretKey_.row(j);
    std::uint64_t* m = result.row(j);
    std::size_t last = ct.size() - 1;
    const std::uint64_t* c = ct.row(last, j);
    for (std::size_t i = 0; i < N; ++i) m[i] = c[i];
    // Starts at last - 1 and ends at 0: with three polynomials m goes c2, c2·s + c1, (c2·s + c1)·s
    // + c0.
    for (std::size_t p = last; p-- > 0;) {
      const std::uint64_t* cp = ct.row(p, j);
      multiplyAddWords(m, s, cp, m, N, q);
    }
  });
  result.setNttForm(true);
  result.setScale(ct.scale());
  // Assigned last, so a rejected ciphertext leaves out unchanged.
  out = std::move(result);
}

} // namespace ckks
