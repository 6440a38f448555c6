/*
 * Moves ciphertexts and plaintexts down the modulus chain in two ways. Rescaling divides by the
 * level's last prime with rounding and lowers the scale to match, while modulus switching just
 * drops rows and keeps value and scale. Each operation looks up the source level, checks the
 * target, builds a new object and moves it over the argument at the end.
 */
#include "ckks/scheme/Evaluator.h"

#include "ckks/ring/NttTables.h"
#include "ckks/ring/BaseConverter.h"
#include "ckks/word/ModArith.h"
#include "ckks/word/Modulus.h"
#include "ckks/word/Parallel.h"

#include <cstring>
#include <stdexcept>
#include <vector>

namespace ckks {


namespace {

// Copies the first primeCount rows of every polynomial into a ciphertext at the target level.
void truncateTo(const Ciphertext& a, const ContextLevel& target, Ciphertext& out) {
  Ciphertext r;
  std::size_t N = a.polyDegree();
  r.resize(target.parmsId, target.chainIndex, N, target.primeCount, a.size(), false);
  // Rows lie one prime after another, so the kept primes form a prefix of each polynomial: going
  // from 3 primes to 2 copies the first 2N of 3N words.
  for (std::size_t p = 0; p < a.size(); ++p)
    Parallel::copyBytes(r.poly(p), a.poly(p), sizeof(std::uint64_t) * N * target.primeCount);
  r.setScale(a.scale());
  r.setNttForm(a.isNttForm());
  // Assigned last because callers pass the same ciphertext as a and out.
  out = std::move(r);
}

} // namespace

const ContextLevel& Evaluator::rescaleTarget(const ContextLevel& level) const {
  // The key level is refused as well, since it is not a level that ciphertexts are rescaled from.
  if (!level.next || level.isKeyLevel) throw std::invalid_argument("end of the modulus chain reached");
  return *level.next;
}

void Evaluator::rescaleToNext(Ciphertext& a) const {
  const ContextLevel& level = levelOf(a);
  const ContextLevel& next = rescaleTarget(level);
  std::size_t N = context_->polyDegree();
  const LastPrimesDivider& divider = context_->rescaler(level.chainIndex);
  Ciphertext result;
  result.resize(next.parmsId, next.chainIndex, N, next.primeCount, a.size(), false);
  std::vector<const std::uint64_t*> keep, drop;
  std::vector<std::uint64_t*> out;
  for (std::size_t p = 0; p < a.size(); ++p) {
    keep.push_back(a.poly(p));
    // The dropped prime's row is the last one: with 3 primes it starts at word 2N, right after the
    // two rows that are kept.
    drop.push_back(a.poly(p) + (level.primeCount - 1) * N);
    out.push_back(result.poly(p));
  }
  divider.divideRound(a.size(), keep.data(), drop.data(), out.data());
  result.setNttForm(true);
  // The encoded values stay the same because the scale shrinks by the same prime as the
  // coefficients. It is read from a before a is replaced.
  result.setScale(a.scale() / static_cast<double>(context_->prime(level.primeCount - 1).value()));
  a = std::move(result);
}

void Evaluator::modSwitchToNext(Ciphertext& a) const {
  const ContextLevel& level = levelOf(a);
  if (!level.next || level.isKeyLevel) throw std::invalid_argument("end of the modulus chain reached");
  truncateTo(a, *level.next, a);
}

void Evaluator::modSwitchTo(Ciphertext& a, const ParmsId& target) const {
  const ContextLevel& level = levelOf(a);
  const ContextLevel* t = context_->findLevel(target);
  if (!t || t->isKeyLevel) throw std::invalid_argument("parameter id is not a level of this context");
  // Going up would need rows for primes that the ciphertext no longer has; raiseModulus does that,
  // from chain index 0 only.
  if (t->chainIndex > level.chainIndex) throw std::invalid_argument("cannot switch up the modulus chain");
  if (t == &level) return;
  truncateTo(a, *t, a);
}

void Evaluator::modSwitchToChainIndex(Ciphertext& a, std::size_t chainIndex) const {
  // Checked before level() is asked for the index.
  if (chainIndex > context_->topChainIndex()) throw std::invalid_argument("illegal chain index count");
  modSwitchTo(a, context_->level(chainIndex).parmsId);
}

void Evaluator::modSwitchToNext(Plaintext& p) const {
  const ContextLevel& level = levelOf(p);
  if (!level.next || level.isKeyLevel) throw std::invalid_argument("end of the modulus chain reached");
  // The id belongs to the context's level, not to p, so it stays valid while p is replaced.
  modSwitchTo(p, level.next->parmsId);
}

void Evaluator::modSwitchTo(Plaintext& p, const ParmsId& target) const {
  const ContextLevel& level = levelOf(p);
  const ContextLevel* t = context_->findLevel(target);
  if (!t || t->isKeyLevel) throw std::invalid_argument("parameter id is not a level of this context");
  if (t->chainIndex > level.chainIndex) throw std::invalid_argument("cannot switch up the modulus chain");
  if (t == &level) return;
  Plaintext r;
  r.resize(t->parmsId, p.polyDegree(), t->primeCount, false);
  // A plaintext is a single polynomial, so one copy of the leading rows is enough.
  std::memcpy(r.data(), p.data(), sizeof(std::uint64_t) * p.polyDegree() * t->primeCount);
  r.setScale(p.scale());
  r.setNttForm(p.isNttForm());
  p = std::move(r);
}

} // namespace ckks
