#include "ckks/scheme/Evaluator.h"

#include "ckks/ring/NttTables.h"
#include "ckks/scheme/LevelOps.h"
#include "ckks/word/Modulus.h"

#include <cstring>
#include <stdexcept>
#include <vector>

namespace ckks {

namespace levelops {

void divideByLastPrime(std::uint64_t* poly, std::size_t N, std::size_t k, const CkksContext& ctx) {
  if (k < 2) throw std::invalid_argument("end of modulus switching chain reached");
  std::size_t l = k - 1;
  const Modulus& ql = ctx.prime(l);
  std::uint64_t* last = poly + l * N;
  inverseNtt(last, ctx.nttTables(l));
  // x - [x]_ql, with [x]_ql the centred residue, is divisible by ql and (x - [x]_ql)/ql = round(x/ql).
  std::uint64_t half = ql.value() >> 1;
  std::vector<std::uint64_t> t(N);
  for (std::size_t j = 0; j < l; ++j) {
    const Modulus& q = ctx.prime(j);
    for (std::size_t i = 0; i < N; ++i) {
      // centred = last[i] - ql when last[i] > half; its residue mod q.
      std::uint64_t v = last[i];
      t[i] = v > half ? subMod(reduce(v, q), reduce(ql.value(), q), q) : reduce(v, q);
    }
    forwardNtt(t.data(), ctx.nttTables(j));
    std::uint64_t inv = invMod(reduce(ql.value(), q), q);
    std::uint64_t* row = poly + j * N;
    for (std::size_t i = 0; i < N; ++i) row[i] = mulMod(subMod(row[i], t[i], q), inv, q);
  }
}

} // namespace levelops

namespace {

// Copies the first primeCount rows of every polynomial into a ciphertext at the target level.
void truncateTo(const Ciphertext& a, const ContextLevel& target, Ciphertext& out) {
  Ciphertext r;
  std::size_t N = a.polyDegree();
  r.resize(target.parmsId, target.chainIndex, N, target.primeCount, a.size());
  for (std::size_t p = 0; p < a.size(); ++p)
    std::memcpy(r.poly(p), a.poly(p), sizeof(std::uint64_t) * N * target.primeCount);
  r.setScale(a.scale());
  r.setNttForm(a.isNttForm());
  out = std::move(r);
}

} // namespace

void Evaluator::rescaleToNext(Ciphertext& a) const {
  const ContextLevel& level = levelOf(a);
  if (!level.next || level.isKeyLevel) throw std::invalid_argument("end of modulus switching chain reached");
  std::size_t N = context_->polyDegree();
  Ciphertext work = a;
  for (std::size_t p = 0; p < work.size(); ++p) levelops::divideByLastPrime(work.poly(p), N, level.primeCount, *context_);
  Ciphertext result;
  truncateTo(work, *level.next, result);
  result.setScale(a.scale() / static_cast<double>(context_->prime(level.primeCount - 1).value()));
  a = std::move(result);
}

void Evaluator::modSwitchToNext(Ciphertext& a) const {
  const ContextLevel& level = levelOf(a);
  if (!level.next || level.isKeyLevel) throw std::invalid_argument("end of modulus switching chain reached");
  truncateTo(a, *level.next, a);
}

void Evaluator::modSwitchTo(Ciphertext& a, const ParmsId& target) const {
  const ContextLevel& level = levelOf(a);
  const ContextLevel* t = context_->findLevel(target);
  if (!t || t->isKeyLevel) throw std::invalid_argument("parms_id is not valid for encryption parameters");
  if (t->chainIndex > level.chainIndex) throw std::invalid_argument("cannot switch to higher level modulus");
  if (t == &level) return;
  truncateTo(a, *t, a);
}

void Evaluator::modSwitchToChainIndex(Ciphertext& a, std::size_t chainIndex) const {
  if (chainIndex > context_->topChainIndex()) throw std::invalid_argument("illegal chain index count");
  modSwitchTo(a, context_->level(chainIndex).parmsId);
}

void Evaluator::modSwitchToNext(Plaintext& p) const {
  const ContextLevel& level = levelOf(p);
  if (!level.next || level.isKeyLevel) throw std::invalid_argument("end of modulus switching chain reached");
  modSwitchTo(p, level.next->parmsId);
}

void Evaluator::modSwitchTo(Plaintext& p, const ParmsId& target) const {
  const ContextLevel& level = levelOf(p);
  const ContextLevel* t = context_->findLevel(target);
  if (!t || t->isKeyLevel) throw std::invalid_argument("parms_id is not valid for encryption parameters");
  if (t->chainIndex > level.chainIndex) throw std::invalid_argument("cannot switch to higher level modulus");
  if (t == &level) return;
  Plaintext r;
  r.resize(t->parmsId, p.polyDegree(), t->primeCount);
  std::memcpy(r.data(), p.data(), sizeof(std::uint64_t) * p.polyDegree() * t->primeCount);
  r.setScale(p.scale());
  r.setNttForm(p.isNttForm());
  p = std::move(r);
}

} // namespace ckks
