#include "ckks/scheme/Evaluator.h"

#include "ckks/ring/InnerProduct.h"
#include "ckks/ring/NttTables.h"
#include "ckks/ring/RnsOps.h"
#include "ckks/scheme/Encoder.h"
#include "ckks/word/MemoryPool.h"
#include "ckks/word/ModArith.h"
#include "ckks/word/Modulus.h"
#include "ckks/word/Parallel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace ckks {

namespace {

using WordsOp = void (*)(const std::uint64_t*, const std::uint64_t*, std::uint64_t*, std::size_t, std::uint64_t);

// a = a op b on every polynomial of b and every prime of the level; a grows to b's size first.
void combineInPlace(const CkksContext& ctx, const ContextLevel& level, Ciphertext& a, const Ciphertext& b, WordsOp op) {
  std::size_t N = ctx.polyDegree();
  if (a.size() < b.size()) a.resizePolys(b.size());
  Parallel::parallelFor(0, level.primeCount, [&](std::size_t j) {
    std::uint64_t q = ctx.prime(j).value();
    for (std::size_t p = 0; p < b.size(); ++p) op(a.row(p, j), b.row(p, j), a.row(p, j), N, q);
  });
}

// The first polynomial of a = itself op p, on every prime of the level.
void combinePlainInPlace(const CkksContext& ctx, const ContextLevel& level, Ciphertext& a, const Plaintext& p,
                         WordsOp op) {
  std::size_t N = ctx.polyDegree();
  Parallel::parallelFor(0, level.primeCount,
                        [&](std::size_t j) { op(a.row(0, j), p.row(j), a.row(0, j), N, ctx.prime(j).value()); });
}

} // namespace

void Evaluator::add(Ciphertext& a, const Ciphertext& b) const {
  const ContextLevel& level = checkPair(a, b);
  checkAddScales(a.scale(), b.scale());
  combineInPlace(*context_, level, a, b, addWords);
}

void Evaluator::sub(Ciphertext& a, const Ciphertext& b) const {
  const ContextLevel& level = checkPair(a, b);
  checkAddScales(a.scale(), b.scale());
  combineInPlace(*context_, level, a, b, subWords);
}

void Evaluator::negate(Ciphertext& a) const {
  const ContextLevel& level = levelOf(a);
  std::size_t N = context_->polyDegree();
  Parallel::parallelFor(0, level.primeCount, [&](std::size_t j) {
    std::uint64_t q = context_->prime(j).value();
    for (std::size_t p = 0; p < a.size(); ++p) negateWords(a.row(p, j), a.row(p, j), N, q);
  });
}

namespace {

// Product of two ciphertexts on one prime: output t collects a_u·b_(t-u). A sum of two products
// stays below q·2^64 (q < 2^61) and is reduced once; longer sums accumulate with a reduction each.
void convolveRow(const Ciphertext& a, const Ciphertext& b, Ciphertext& out, std::size_t j, const Modulus& q) {
  std::size_t N = a.polyDegree(), sa = a.size(), sb = b.size(), size = sa + sb - 1;
  for (std::size_t t = 0; t < size; ++t) {
    std::uint64_t* dst = out.row(t, j);
    std::size_t uBegin = t >= sb ? t - sb + 1 : 0, uEnd = std::min(t + 1, sa);
    if (uEnd - uBegin == 1) {
      multiplyWords(a.row(uBegin, j), b.row(t - uBegin, j), dst, N, q);
      continue;
    }
    if (uEnd - uBegin == 2) {
      const std::uint64_t* xs[2] = {a.row(uBegin, j), a.row(uBegin + 1, j)};
      const std::uint64_t* ys[2] = {b.row(t - uBegin, j), b.row(t - uBegin - 1, j)};
      innerProduct(xs, ys, 2, N, q, dst);
      continue;
    }
    multiplyWords(a.row(uBegin, j), b.row(t - uBegin, j), dst, N, q);
    for (std::size_t u = uBegin + 1; u < uEnd; ++u) multiplyAddWords(a.row(u, j), b.row(t - u, j), dst, N, q);
  }
}

} // namespace

void Evaluator::multiply(Ciphertext& a, const Ciphertext& b) const {
  const ContextLevel& level = checkPair(a, b);
  double scale = a.scale() * b.scale();
  checkProductScale(level, scale);
  std::size_t N = context_->polyDegree(), size = a.size() + b.size() - 1;
  Ciphertext result;
  result.resize(level.parmsId, level.chainIndex, N, level.primeCount, size, false);
  Parallel::parallelFor(0, level.primeCount,
                        [&](std::size_t j) { convolveRow(a, b, result, j, context_->prime(j)); });
  result.setNttForm(true);
  result.setScale(scale);
  a = std::move(result);
}

void Evaluator::square(Ciphertext& a) const {
  const ContextLevel& level = levelOf(a);
  double scale = a.scale() * a.scale();
  checkProductScale(level, scale);
  std::size_t N = context_->polyDegree(), sa = a.size();
  Ciphertext result;
  result.resize(level.parmsId, level.chainIndex, N, level.primeCount, 2 * sa - 1, false);
  Parallel::parallelFor(0, level.primeCount, [&](std::size_t j) {
    const Modulus& q = context_->prime(j);
    if (sa != 2) {
      convolveRow(a, a, result, j, q);
      return;
    }
    // (c0, c1)² = (c0², 2·c0·c1, c1²)
    const std::uint64_t *c0 = a.row(0, j), *c1 = a.row(1, j);
    std::uint64_t *d0 = result.row(0, j), *d1 = result.row(1, j), *d2 = result.row(2, j);
    multiplyWords(c0, c0, d0, N, q);
    multiplyWords(c0, c1, d1, N, q);
    addWords(d1, d1, d1, N, q.value());
    multiplyWords(c1, c1, d2, N, q);
  });
  result.setNttForm(true);
  result.setScale(scale);
  a = std::move(result);
}

void Evaluator::addPlain(Ciphertext& a, const Plaintext& p) const {
  const ContextLevel& level = checkPair(a, p);
  checkAddScales(a.scale(), p.scale());
  combinePlainInPlace(*context_, level, a, p, addWords);
}

void Evaluator::subPlain(Ciphertext& a, const Plaintext& p) const {
  const ContextLevel& level = checkPair(a, p);
  checkAddScales(a.scale(), p.scale());
  combinePlainInPlace(*context_, level, a, p, subWords);
}

void Evaluator::multiplyPlain(Ciphertext& a, const Plaintext& p) const {
  const ContextLevel& level = checkPair(a, p);
  double scale = a.scale() * p.scale();
  checkProductScale(level, scale);
  std::size_t N = context_->polyDegree();
  Parallel::parallelFor(0, level.primeCount, [&](std::size_t j) {
    for (std::size_t c = 0; c < a.size(); ++c) multiplyWords(a.row(c, j), p.row(j), a.row(c, j), N, context_->prime(j));
  });
  a.setScale(scale);
}

void Evaluator::multiplyPlainAccumulate(const Ciphertext& a, const Plaintext& p, Ciphertext& sum) const {
  if (sum.size() == 0) {
    sum = a;
    multiplyPlain(sum, p);
    return;
  }
  const ContextLevel& level = checkPair(a, p);
  if (&checkPair(sum, p) != &level || sum.size() != a.size() || sum.isNttForm() != a.isNttForm())
    throw std::invalid_argument("parameter mismatch: the sum and the product differ in level or size");
  double scale = a.scale() * p.scale();
  checkProductScale(level, scale);
  checkAddScales(sum.scale(), scale);
  std::size_t N = context_->polyDegree();
  Parallel::parallelFor(0, level.primeCount, [&](std::size_t j) {
    for (std::size_t c = 0; c < a.size(); ++c) multiplyAddWords(a.row(c, j), p.row(j), sum.row(c, j), N, context_->prime(j));
  });
}

void Evaluator::multiplyCoefficientsSum(const std::vector<const Ciphertext*>& a,
                                        const std::vector<const std::vector<double>*>& coefficients, double scale,
                                        Ciphertext& out) const {
  if (a.empty() || a.size() != coefficients.size())
    throw std::invalid_argument("a sum of products needs as many plaintexts as ciphertexts, and at least one");
  const ContextLevel& level = levelOf(*a[0]);
  std::size_t N = context_->polyDegree();
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (&levelOf(*a[k]) != &level || a[k]->size() != a[0]->size() || !a[k]->isNttForm())
      throw std::invalid_argument("parameter mismatch: the ciphertexts of a sum differ in level or size");
    checkAddScales(a[k]->scale(), a[0]->scale());
    if (coefficients[k] == nullptr || coefficients[k]->size() != N)
      throw std::invalid_argument("a plaintext's coefficients must number the polynomial degree");
  }
  double productScale = a[0]->scale() * scale;
  checkProductScale(level, productScale);
  // Each plaintext's coefficients are kept at the multiples of its stride only: the largest power of two
  // off whose multiples they vanish (the plaintexts of slots repeated with a short period are sparse this
  // way), and their NTT then costs a fraction of a full one. Coefficients below 2^63 (the usual case) are
  // converted to integers once, not once a prime.
  std::vector<std::size_t> strides(a.size(), N);
  std::vector<std::vector<std::int64_t>> integral(a.size());
  std::vector<std::vector<double>> compactReal(a.size());
  Parallel::parallelFor(0, a.size(), [&](std::size_t k) {
    const std::vector<double>& c = *coefficients[k];
    std::size_t stride = N;
    bool small = true;
    for (std::size_t x = 0; x < N; ++x) {
      if (c[x] == 0) continue;
      while (x % stride != 0) stride >>= 1;
      if (!(std::fabs(c[x]) < 0x1.0p63)) small = false;
    }
    strides[k] = stride;
    const std::size_t m = N / stride;
    if (small) {
      integral[k].resize(m);
      for (std::size_t i = 0; i < m; ++i) integral[k][i] = static_cast<std::int64_t>(c[i * stride]);
    } else {
      compactReal[k].resize(m);
      for (std::size_t i = 0; i < m; ++i) compactReal[k][i] = c[i * stride];
    }
  });
  Ciphertext result;
  result.resize(level.parmsId, level.chainIndex, N, level.primeCount, a[0]->size(), false);
  // The wide primes first: their transforms cost about twice the others'.
  const std::vector<std::size_t> order = level.basis.widestFirst(level.primeCount);
  const std::size_t terms = a.size();
  // The primes go in waves of as many as there are threads, each in two loops: the plaintext rows' transforms,
  // one item each, then the sums of products, each prime's cut in slices. With a prime an item, the threads
  // would wait for the last few primes' transforms; a wave keeps no more plaintext rows at once than the
  // threads would hold.
  const std::size_t threads = Parallel::insideParallel() ? 1 : static_cast<std::size_t>(Parallel::getThreadCount());
  const std::size_t wave = std::min(level.primeCount, threads);
  PoolBuffer plains = MemoryPool::global().acquire(wave * terms * N);
  for (std::size_t w0 = 0; w0 < level.primeCount; w0 += wave) {
    const std::size_t primes = std::min(wave, level.primeCount - w0);
    Parallel::parallelFor(0, primes * terms, [&](std::size_t item) {
      const std::size_t j = order[w0 + item / terms], k = item % terms;
      const Modulus& q = context_->prime(j);
      const std::size_t m = N / strides[k];
      PoolBuffer compact = MemoryPool::global().acquire(m);
      if (integral[k].empty()) {
        Encoder::reduceCoefficients(compactReal[k].data(), m, q, compact.data());
      } else {
        reduceSignedWords(integral[k].data(), compact.data(), m, q);
      }
      forwardNttStrided(compact.data(), strides[k], plains.data() + item * N, level.basis.ntt(j));
    });
    // The products summed in 128 bits and reduced once: a modular reduction per product would cost more
    // than the product. Four slices a thread or more: the rows of wide and narrow primes differ in cost.
    std::size_t slices = 1;
    while (threads > 1 && slices < 8 && N % (64 * slices) == 0 && slices * 1024 < N && primes * slices < 4 * threads)
      slices *= 2;
    const std::size_t len = N / slices;
    Parallel::parallelFor(0, primes * slices, [&](std::size_t item) {
      const std::size_t p = item / slices, x0 = (item % slices) * len;
      const std::size_t j = order[w0 + p];
      const Modulus& q = context_->prime(j);
      std::vector<const std::uint64_t*> rows(terms), plainRows(terms);
      for (std::size_t k = 0; k < terms; ++k) plainRows[k] = plains.data() + (p * terms + k) * N + x0;
      if (a[0]->size() == 2) {
        // Both parts in one pass: each plaintext word is read once for the two products.
        std::vector<const std::uint64_t*> rows1(terms);
        for (std::size_t k = 0; k < terms; ++k) {
          rows[k] = a[k]->row(0, j) + x0;
          rows1[k] = a[k]->row(1, j) + x0;
        }
        innerProduct2(plainRows.data(), rows.data(), rows1.data(), terms, len, q, result.row(0, j) + x0,
                      result.row(1, j) + x0);
        return;
      }
      for (std::size_t c = 0; c < a[0]->size(); ++c) {
        for (std::size_t k = 0; k < terms; ++k) rows[k] = a[k]->row(c, j) + x0;
        innerProduct(rows.data(), plainRows.data(), terms, len, q, result.row(c, j) + x0);
      }
    });
  }
  result.setNttForm(true);
  result.setScale(productScale);
  out = std::move(result);
}

void Evaluator::multiplyImaginaryUnit(Ciphertext& a) const {
  const ContextLevel& level = levelOf(a);
  if (!a.isNttForm()) throw std::invalid_argument("ciphertext is not in NTT form");
  // X^(N/2) takes the value i at every slot's root of unity, so a product with it multiplies every
  // slot by i with no noise and no rescaling.
  std::size_t N = context_->polyDegree();
  Plaintext monomial;
  monomial.resize(a.parmsId(), N, level.primeCount);
  for (std::size_t j = 0; j < level.primeCount; ++j) monomial.row(j)[N / 2] = 1;
  level.basis.forwardNtt(monomial.data(), level.primeCount);
  monomial.setNttForm(true);
  monomial.setScale(1.0);
  multiplyPlain(a, monomial);
}

} // namespace ckks
