/*
 * Brings a ciphertext of three polynomials back to two by key switching its c2 term, either at the
 * same level or together with the division by the level's last prime. keyDigits checks a key's
 * shape against the context and passes its rows on as pointers. Both operations call it before
 * they write to the ciphertext, so a key of the wrong shape is refused with the input still
 * intact.
 */
#include <stdexcept>

#include "ckks/ring/HybridKeySwitch.h"
#include "ckks/scheme/Evaluator.h"
#include "ckks/scheme/KeySwitchSupport.h"
#include "ckks/word/MemoryPool.h"

namespace ckks {

namespace keyswitch {

std::vector<HybridKeySwitch::KeyDigit> keyDigits(const CkksContext& context, const KeySwitchKey& key) {
  const HybridKeySwitch& ks = context.keySwitch();
  const ContextLevel& keyLevel = context.keyLevel();
  const size_t n = context.polyDegree();
  if (key.digits().size() != ks.digitCount()) throw std::invalid_argument("key switching key is not valid for encryption parameters");
  std::vector<HybridKeySwitch::KeyDigit> digits;
  digits.reserve(key.digits().size());
  for (const Ciphertext& d : key.digits()) {
    if (d.size() != 2 || d.parmsId() != keyLevel.parmsId || d.primeCount() != keyLevel.primeCount ||
        d.polyDegree() != n || d.wordCount() != 2 * n * keyLevel.primeCount || !d.isNttForm()) {
      throw std::invalid_argument("key switching key is not valid for encryption parameters");
    }
    // The digits carry pointers without lengths, so the shape checks above are what bounds later
    // reads, and the key must outlive the returned vector.
    digits.push_back({d.poly(0), d.poly(1)});
  }
  return digits;
}

}  // namespace keyswitch

void Evaluator::relinearize(Ciphertext& a, const RelinKeys& keys) const {
  const ContextLevel& level = levelOf(a);
  if (a.size() == 2) return;
  if (a.size() != 3) throw std::invalid_argument("only ciphertexts of size 3 can be relinearized");
  if (keys.empty()) throw std::invalid_argument("relinearization keys are empty");
  const std::vector<HybridKeySwitch::KeyDigit> digits = keyswitch::keyDigits(*context_, keys.key());
  // c2 * s^2 becomes (r0, r1) with r0 + r1 s = c2 s^2 + small: added onto (c0, c1).
  context_->keySwitch().apply(a.poly(2), level.primeCount, digits.data(), digits.size(), a.poly(0), a.poly(1),
                              true);
  // c2 is the input of the switch, so it can be dropped only after apply has returned.
  a.resizePolys(2);
}

void Evaluator::relinearizeAndRescale(Ciphertext& a, const RelinKeys& keys) const {
  const ContextLevel& level = levelOf(a);
  // Throws at the end of the chain, before any work and even for a ciphertext that needs no
  // relinearization.
  const ContextLevel& next = rescaleTarget(level);
  if (a.size() == 2) {
    rescaleToNext(a);
    return;
  }
  if (a.size() != 3) throw std::invalid_argument("only ciphertexts of size 3 can be relinearized");
  if (keys.empty()) throw std::invalid_argument("relinearization keys are empty");
  const std::vector<HybridKeySwitch::KeyDigit> digits = keyswitch::keyDigits(*context_, keys.key());
  const HybridKeySwitch& ks = context_->keySwitch();
  const size_t n = context_->polyDegree(), k = level.primeCount;
  // One extended polynomial has a row per level prime, then one per special prime. With k = 3 and
  // 2 special primes that is 5n words, so the second polynomial starts at word 5n.
  const size_t extWords = (k + ks.specialCount()) * n;
  // (P c0 + r0, P c1 + r1) over the extended basis, with r0 + r1 s = P c2 s^2 + small, divided by P q_last.
  PoolBuffer ext = MemoryPool::global().acquire(2 * extWords);
  ks.applyExtended(a.poly(2), k, digits.data(), digits.size(), ext.data(), ext.data() + extWords);
  // The switch result carries a factor P, so c0 and c1 are scaled by P too before the shared
  // division. This adds onto ext, which applyExtended must have filled first.
  ks.addTimesSpecial(k, a.poly(0), ext.data());
  ks.addTimesSpecial(k, a.poly(1), ext.data() + extWords);
  Ciphertext result;
  result.resize(next.parmsId, next.chainIndex, n, next.primeCount, 2, false);
  ks.divideBySpecialAndLast(k, ext.data(), ext.data() + extWords, result.poly(0), result.poly(1));
  result.setNttForm(true);
  result.setScale(a.scale() / static_cast<double>(context_->prime(k - 1).value()));
  a = std::move(result);
}

}  // namespace ckks
