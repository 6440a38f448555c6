#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "ckks/ring/Galois.h"
#include "ckks/ring/HybridKeySwitch.h"
#include "ckks/scheme/Evaluator.h"
#include "ckks/scheme/KeySwitchSupport.h"
#include "ckks/ring/InnerProduct.h"
#include "ckks/ring/RnsOps.h"
#include "ckks/word/MemoryPool.h"
#include "ckks/word/Parallel.h"

namespace ckks {

namespace {

// Non-adjacent form of v: signed powers of two, fewest terms.
std::vector<int64_t> signedPowersOfTwo(int64_t v) {
  std::vector<int64_t> terms;
  int64_t bit = 1;
  while (v != 0) {
    if (v & 1) {
      int64_t digit = 2 - (v & 3);  // +1 when v = 1 mod 4, -1 when v = 3 mod 4
      terms.push_back(digit * bit);
      v -= digit;
    }
    v >>= 1;
    bit <<= 1;
  }
  return terms;
}

// Plain binary form of v >= 0, each power with the given sign.
std::vector<int64_t> powersOfTwo(int64_t v, int64_t sign) {
  std::vector<int64_t> terms;
  for (int64_t bit = 1; v != 0; bit <<= 1, v >>= 1) {
    if (v & 1) terms.push_back(sign * bit);
  }
  return terms;
}

// Galois element of each step (1 for steps that are multiples of the slot count) and the digits of its
// key; std::invalid_argument when a step has no key of its own.
void hoistingKeys(const Evaluator& evaluator, const std::vector<int>& steps, const GaloisKeys& keys,
                  std::vector<uint64_t>& elements, std::vector<std::vector<HybridKeySwitch::KeyDigit>>& digits) {
  const CkksContext& context = evaluator.context();
  const int64_t slots = static_cast<int64_t>(context.slotCount());
  const GaloisTool& tool = context.galoisTool();
  for (int step : steps) {
    int64_t s = static_cast<int64_t>(step) % slots;
    if (s < 0) s += slots;
    const uint64_t g = s == 0 ? 1 : evaluator.galoisElementOfStep(static_cast<int>(s));
    if (g != 1 && !keys.has(g))
      throw std::invalid_argument("Galois key not present for rotation by " + std::to_string(step));
    elements.push_back(g);
    digits.push_back(g == 1 ? std::vector<HybridKeySwitch::KeyDigit>{} : keyswitch::keyDigits(context, keys.key(g)));
    if (g != 1) tool.nttPermutation(g);  // fill the cache before the threads read it
  }
}

}  // namespace

void Evaluator::applyGalois(Ciphertext& a, std::uint64_t galoisElement, const GaloisKeys& keys) const {
  const ContextLevel& level = levelOf(a);
  if (a.size() != 2) throw std::invalid_argument("encrypted size must be 2");
  const size_t n = context_->polyDegree();
  const GaloisTool& tool = context_->galoisTool();
  tool.checkElement(galoisElement);
  const std::vector<HybridKeySwitch::KeyDigit> digits = keyswitch::keyDigits(*context_, keys.key(galoisElement));
  const size_t k = level.primeCount;
  tool.nttPermutation(galoisElement);  // fill the cache before the threads read it

  // (c0, c1)(X^g) decrypts under s(X^g); switching c1(X^g) back to s finishes the job.
  PoolBuffer buf = MemoryPool::global().acquire(k * n);
  uint64_t* c1 = buf.data();
  // Each row is read by its own item only, so the rotated first part is written back, and the second
  // cleared for the key switch's sums, row by row within the loop: a copy of the whole ciphertext after
  // it would run on one thread.
  Parallel::parallelFor(0, k, [&](size_t i) {
    PoolBuffer rotated = MemoryPool::global().acquire(n);
    tool.applyNtt(a.row(0, i), galoisElement, rotated.data());
    std::memcpy(a.row(0, i), rotated.data(), n * sizeof(uint64_t));
    tool.applyNtt(a.row(1, i), galoisElement, c1 + i * n);
    std::memset(a.row(1, i), 0, n * sizeof(uint64_t));
  });
  context_->keySwitch().apply(c1, k, digits.data(), digits.size(), a.poly(0), a.poly(1), true);
}

void Evaluator::rotate(Ciphertext& a, int steps, const GaloisKeys& keys) const {
  levelOf(a);
  const int64_t slots = static_cast<int64_t>(context_->slotCount());
  int64_t s = static_cast<int64_t>(steps) % slots;
  if (s < 0) s += slots;
  if (s == 0) return;
  const uint64_t direct = galoisElementOfStep(static_cast<int>(s));
  if (keys.has(direct)) {
    applyGalois(a, direct, keys);
    return;
  }
  // Compose rotations by powers of two: the signed (non-adjacent) forms of s to the left and of slots - s
  // to the right, then the plain binary forms in case the keys hold one direction only; the fewest
  // rotations among the forms whose keys all exist.
  std::vector<int64_t> best;
  bool found = false;
  for (const std::vector<int64_t>& terms : {signedPowersOfTwo(s), signedPowersOfTwo(s - slots), powersOfTwo(s, 1),
                                            powersOfTwo(slots - s, -1)}) {
    bool all = true;
    for (int64_t t : terms) {
      int64_t r = ((t % slots) + slots) % slots;
      if (r != 0 && !keys.has(galoisElementOfStep(static_cast<int>(r)))) all = false;
    }
    if (all && (!found || terms.size() < best.size())) {
      best = terms;
      found = true;
    }
  }
  if (!found) throw std::invalid_argument("Galois key not present for rotation by " + std::to_string(steps));
  for (int64_t t : best) {
    int64_t r = ((t % slots) + slots) % slots;
    if (r != 0) applyGalois(a, galoisElementOfStep(static_cast<int>(r)), keys);
  }
}

void Evaluator::conjugate(Ciphertext& a, const GaloisKeys& keys) const { applyGalois(a, conjugationElement(), keys); }

void Evaluator::rotateHoisted(const Ciphertext& a, const std::vector<int>& steps, const GaloisKeys& keys,
                              std::vector<Ciphertext>& outs) const {
  rotateHoisted(a, steps, keys, outs, std::vector<bool>(steps.size(), false));
}

void Evaluator::rotateHoisted(const Ciphertext& a, const std::vector<int>& steps, const GaloisKeys& keys,
                              std::vector<Ciphertext>& outs, const std::vector<bool>& rescaled) const {
  const ContextLevel& level = levelOf(a);
  if (a.size() != 2) throw std::invalid_argument("encrypted size must be 2");
  if (rescaled.size() != steps.size()) throw std::invalid_argument("one rescale flag per rotation step is needed");
  const bool anyRescaled = std::find(rescaled.begin(), rescaled.end(), true) != rescaled.end();
  const ContextLevel* next = anyRescaled ? &rescaleTarget(level) : nullptr;
  const size_t n = context_->polyDegree(), k = level.primeCount;
  const GaloisTool& tool = context_->galoisTool();
  std::vector<uint64_t> elements;
  std::vector<std::vector<HybridKeySwitch::KeyDigit>> digits;
  hoistingKeys(*this, steps, keys, elements, digits);

  // Everything is checked: from here on outs is written in place, reusing its memory. An input that is
  // one of the outputs is copied first.
  Ciphertext inputCopy;
  const Ciphertext* in = &a;
  for (const Ciphertext& o : outs) {
    if (&o == &a) {
      inputCopy = a;
      in = &inputCopy;
    }
  }
  const HybridKeySwitch& ks = context_->keySwitch();
  HybridKeySwitch::Decomposed decomposed;
  outs.resize(steps.size());
  for (size_t r = 0; r < steps.size(); ++r) {
    Ciphertext& out = outs[r];
    const bool rescale = rescaled[r];
    if (elements[r] == 1) {
      out = *in;
      if (rescale) rescaleToNext(out);
      continue;
    }
    if (decomposed.empty()) ks.decompose(in->poly(1), k, decomposed);
    // c0(X^g) + the switch of c1(X^g), whose lifted digits are the shared ones permuted.
    const uint64_t g = elements[r];
    if (rescale) {
      // P c0(X^g) joins the switch's extended sum, and one division by P q_last ends both.
      const size_t extWords = (k + ks.specialCount()) * n;
      PoolBuffer ext = MemoryPool::global().acquire(2 * extWords);
      PoolBuffer rotated = MemoryPool::global().acquire(k * n);
      ks.applyDecomposedExtended(decomposed, tool.nttPermutation(g).data(), digits[r].data(), digits[r].size(),
                                 ext.data(), ext.data() + extWords);
      Parallel::parallelFor(0, k, [&](size_t i) { tool.applyNtt(in->row(0, i), g, rotated.data() + i * n); });
      ks.addTimesSpecial(k, rotated.data(), ext.data());
      out.resize(next->parmsId, next->chainIndex, n, next->primeCount, 2, false);
      out.setScale(in->scale() / static_cast<double>(context_->prime(k - 1).value()));
      out.setNttForm(true);
      ks.divideBySpecialAndLast(k, ext.data(), ext.data() + extWords, out.poly(0), out.poly(1));
      continue;
    }
    out.resize(in->parmsId(), in->chainIndex(), n, k, 2, false);
    out.setScale(in->scale());
    out.setNttForm(true);
    Parallel::parallelFor(0, k, [&](size_t i) {
      tool.applyNtt(in->row(0, i), g, out.row(0, i));
      std::memset(out.row(1, i), 0, n * sizeof(uint64_t));
    });
    ks.applyDecomposed(decomposed, tool.nttPermutation(g).data(), digits[r].data(), digits[r].size(), out.poly(0),
                       out.poly(1), true);
  }
}

void Evaluator::hoistedLinearCombination(const Ciphertext& a, const std::vector<int>& steps,
                                         const std::vector<Plaintext>& plains, const GaloisKeys& keys,
                                         Ciphertext& out) const {
  const ContextLevel& level = levelOf(a);
  if (a.size() != 2) throw std::invalid_argument("encrypted size must be 2");
  if (steps.empty() || steps.size() != plains.size())
    throw std::invalid_argument("one plaintext per rotation step is needed");
  const ContextLevel& keyLevel = context_->keyLevel();
  for (const Plaintext& p : plains) {
    if (&levelOf(p) != &keyLevel) throw std::invalid_argument("plaintexts must be encoded at the key level");
    checkAddScales(p.scale(), plains[0].scale());
  }
  const double scale = a.scale() * plains[0].scale();
  checkProductScale(level, scale);
  std::vector<uint64_t> elements;
  std::vector<std::vector<HybridKeySwitch::KeyDigit>> digits;
  hoistingKeys(*this, steps, keys, elements, digits);

  const HybridKeySwitch& ks = context_->keySwitch();
  const GaloisTool& tool = context_->galoisTool();
  const size_t n = context_->polyDegree(), k = level.primeCount, s = ks.specialCount();
  const size_t dataPrimes = ks.dataPrimeCount();
  const size_t extWords = (k + s) * n;
  // Rows of the extended basis: the level's data primes, then the special primes.
  auto basisRow = [&](size_t row) { return row < k ? row : dataPrimes + (row - k); };
  // The switched rotations of a chunk of steps are kept, then each row's products with the plaintexts
  // are summed by one inner product.
  constexpr size_t chunk = 4;
  PoolBuffer buffers = MemoryPool::global().acquire(2 * extWords * (1 + chunk));
  uint64_t* acc0 = buffers.data();
  uint64_t* acc1 = acc0 + extWords;
  uint64_t* terms = acc1 + extWords;
  HybridKeySwitch::Decomposed decomposed;
  for (size_t r0 = 0; r0 < steps.size(); r0 += chunk) {
    const size_t r1 = std::min(steps.size(), r0 + chunk);
    for (size_t r = r0; r < r1; ++r) {
      uint64_t* ext0 = terms + 2 * (r - r0) * extWords;
      uint64_t* ext1 = ext0 + extWords;
      const uint64_t g = elements[r];
      if (g == 1) {
        // a itself times P: (P c0, P c1), zero on the special primes.
        std::memset(ext0 + k * n, 0, s * n * sizeof(uint64_t));
        std::memset(ext1 + k * n, 0, s * n * sizeof(uint64_t));
        Parallel::parallelFor(0, k, [&](size_t i) {
          const uint64_t q = context_->prime(i).value(), p = ks.specialProductMod(i);
          multiplyScalarWords(a.row(0, i), p, ext0 + i * n, n, q);
          multiplyScalarWords(a.row(1, i), p, ext1 + i * n, n, q);
        });
        continue;
      }
      if (decomposed.empty()) ks.decompose(a.poly(1), k, decomposed);
      ks.applyDecomposedExtended(decomposed, tool.nttPermutation(g).data(), digits[r].data(), digits[r].size(), ext0,
                                 ext1);
      // Plus P c0(X^g) on the data primes.
      Parallel::parallelFor(0, k, [&](size_t i) {
        PoolBuffer row = MemoryPool::global().acquire(n);
        const uint64_t q = context_->prime(i).value();
        tool.applyNtt(a.row(0, i), g, row.data());
        multiplyScalarAddWords(row.data(), ks.specialProductMod(i), ext0 + i * n, ext0 + i * n, n, q);
      });
    }
    Parallel::parallelFor(0, k + s, [&](size_t row) {
      const uint64_t* srcs[chunk];
      const uint64_t* bs[chunk];
      const uint64_t* as[chunk];
      for (size_t r = r0; r < r1; ++r) {
        srcs[r - r0] = plains[r].row(basisRow(row));
        bs[r - r0] = terms + 2 * (r - r0) * extWords + row * n;
        as[r - r0] = bs[r - r0] + extWords;
      }
      innerProduct2(srcs, bs, as, r1 - r0, n, context_->prime(basisRow(row)), acc0 + row * n, acc1 + row * n,
                    r0 > 0);
    });
  }
  Ciphertext result;
  result.resize(a.parmsId(), a.chainIndex(), n, k, 2, false);
  ks.divideBySpecial(k, acc0, acc1, result.poly(0), result.poly(1));
  result.setScale(scale);
  result.setNttForm(true);
  out = std::move(result);
}

void Evaluator::addRotation(const Ciphertext& a, int steps, const GaloisKeys& keys, RotationSum& sum) const {
  const ContextLevel& level = levelOf(a);
  if (a.size() != 2) throw std::invalid_argument("encrypted size must be 2");
  if (!sum.empty()) {
    if (&level != sum.level_) throw std::invalid_argument("parameter mismatch: the terms of a sum differ in level");
    checkAddScales(a.scale(), sum.scale_);
  }
  std::vector<uint64_t> elements;
  std::vector<std::vector<HybridKeySwitch::KeyDigit>> digits;
  hoistingKeys(*this, {steps}, keys, elements, digits);
  const HybridKeySwitch& ks = context_->keySwitch();
  const GaloisTool& tool = context_->galoisTool();
  const size_t n = context_->polyDegree(), k = level.primeCount, s = ks.specialCount();
  const size_t extWords = (k + s) * n;
  const uint64_t g = elements[0];
  // The term over the extended basis: P c0(X^g) and P c1(X^g) on the data primes for no rotation, else
  // P c0(X^g) plus the switch of c1(X^g). c1 is permuted before the switch, as in a plain rotation: its digits
  // are then lifted row by row while in cache, not all stored and gathered.
  PoolBuffer term = MemoryPool::global().acquire(2 * extWords + k * n);
  uint64_t* term0 = term.data();
  uint64_t* term1 = term0 + extWords;
  uint64_t* rotated1 = term1 + extWords;
  if (g == 1) {
    std::memset(term0, 0, 2 * extWords * sizeof(uint64_t));
    ks.addTimesSpecial(k, a.poly(1), term1);
  } else {
    Parallel::parallelFor(0, k, [&](size_t i) { tool.applyNtt(a.row(1, i), g, rotated1 + i * n); });
    ks.applyExtended(rotated1, k, digits[0].data(), digits[0].size(), term0, term1);
  }
  // P c0(X^g) row by row, and the term into the sum.
  const size_t dataPrimes = ks.dataPrimeCount();
  const bool first = sum.empty();
  if (first) sum.ext_ = MemoryPool::global().acquire(2 * extWords);
  Parallel::parallelFor(0, 2 * (k + s), [&](size_t item) {
    const size_t row = item % (k + s);
    const uint64_t q = context_->prime(row < k ? row : dataPrimes + (row - k)).value();
    uint64_t* t = term0 + item * n;
    if (item < k) {
      PoolBuffer permuted = MemoryPool::global().acquire(n);
      const uint64_t* c0 = a.row(0, row);
      if (g != 1) {
        tool.applyNtt(c0, g, permuted.data());
        c0 = permuted.data();
      }
      multiplyScalarAddWords(c0, ks.specialProductMod(row), t, t, n, q);
    }
    uint64_t* acc = sum.ext_.data() + item * n;
    if (first) {
      std::memcpy(acc, t, n * sizeof(uint64_t));
    } else {
      addWords(acc, t, acc, n, q);
    }
  });
  if (first) {
    sum.level_ = &level;
    sum.scale_ = a.scale();
  }
  ++sum.terms_;
}

void Evaluator::finishRotationSum(RotationSum& sum, Ciphertext& out) const {
  if (sum.empty()) throw std::invalid_argument("a sum of rotations needs at least one term");
  const ContextLevel& level = *sum.level_;
  const HybridKeySwitch& ks = context_->keySwitch();
  const size_t n = context_->polyDegree(), k = level.primeCount;
  const size_t extWords = (k + ks.specialCount()) * n;
  Ciphertext result;
  result.resize(level.parmsId, level.chainIndex, n, k, 2, false);
  ks.divideBySpecial(k, sum.ext_.data(), sum.ext_.data() + extWords, result.poly(0), result.poly(1));
  result.setScale(sum.scale_);
  result.setNttForm(true);
  sum = RotationSum();
  out = std::move(result);
}

}  // namespace ckks
