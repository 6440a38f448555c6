/*
 * Holds the checks that the evaluator's operations run before touching data, and the two Galois
 * elements they need. A level check turns an operand into a reference to its context level, and
 * the pair checks compare two such references. Scale checks are separate, because additions need
 * matching scales while products need one that fits the level.
 */
#include "ckks/scheme/Evaluator.h"

#include "ckks/ring/Galois.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ckks {

Evaluator::Evaluator(std::shared_ptr<const CkksContext> context) : context_(std::move(context)) {
  if (!context_) throw std::invalid_argument("context is null");
}

const ContextLevel& Evaluator::levelOf(const Ciphertext& a) const {
  const ContextLevel* level = context_->findLevel(a.parmsId());
  std::size_t N = context_->polyDegree();
  // The total word count is tested along with the shape, so loops over each polynomial and prime
  // stay inside the buffer.
  if (a.empty() || !level || a.primeCount() != level->primeCount || a.polyDegree() != N ||
      a.wordCount() != a.size() * N * level->primeCount || a.chainIndex() != level->chainIndex)
    throw std::invalid_argument("ciphertext is not valid for this context");
  if (!a.isNttForm()) throw std::invalid_argument("ciphertext must be in NTT form");
  return *level;
}

// Key-level plaintexts pass, unlike in the encryptor; hoistedLinearCombination takes its
// plaintexts there.
const ContextLevel& Evaluator::levelOf(const Plaintext& p) const {
  const ContextLevel* level = context_->findLevel(p.parmsId());
  std::size_t N = context_->polyDegree();
  if (p.empty() || !level || p.primeCount() != level->primeCount || p.polyDegree() != N ||
      p.wordCount() != N * level->primeCount)
    throw std::invalid_argument("plaintext is not valid for this context");
  if (!p.isNttForm()) throw std::invalid_argument("plaintext must be in NTT form");
  return *level;
}

const ContextLevel& Evaluator::checkPair(const Ciphertext& a, const Ciphertext& b) const {
  const ContextLevel& la = levelOf(a);
  const ContextLevel& lb = levelOf(b);
  // Comparing addresses suffices, as both references come from lookups in the same context.
  if (&la != &lb) throw std::invalid_argument("parameter mismatch: the ciphertexts are at different levels");
  return la;
}

const ContextLevel& Evaluator::checkPair(const Ciphertext& a, const Plaintext& p) const {
  const ContextLevel& la = levelOf(a);
  const ContextLevel& lp = levelOf(p);
  if (&la != &lp) throw std::invalid_argument("parameter mismatch: the ciphertext and the plaintext are at different levels");
  return la;
}

bool Evaluator::scalesMatch(double a, double b) {
  // A NaN difference never matches.
  double bound = std::max({std::fabs(a), std::fabs(b), 1.0}) * 0x1.0p-48;
  return std::fabs(a - b) < bound;
}

void Evaluator::checkAddScales(double a, double b) {
  if (!scalesMatch(a, b)) throw std::invalid_argument("scale mismatch");
}

void Evaluator::checkProductScale(const ContextLevel& level, double scale) const {
  // Finiteness is tested before the cast, since converting an infinite logarithm to int is
  // undefined. The cast truncates: with totalBits 100, 2^99.9 passes and 2^100 is refused.
  if (!(scale > 0) || !std::isfinite(scale) || static_cast<int>(std::log2(scale)) >= level.totalBits)
    throw std::invalid_argument("scale out of bounds");
}

std::uint64_t Evaluator::galoisElementOfStep(int steps) const { return context_->galoisTool().rotationElement(steps); }

// 2N - 1 is -1 modulo 2N, so X goes to its inverse, which is the complex conjugate at a root of
// unity.
std::uint64_t Evaluator::conjugationElement() const { return 2 * context_->polyDegree() - 1; }

} // namespace ckks
