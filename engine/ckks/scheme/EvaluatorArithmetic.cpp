#include "ckks/scheme/Evaluator.h"

#include "ckks/word/ModArith.h"
#include "ckks/word/Modulus.h"

#include <stdexcept>
#include <vector>

namespace ckks {

void Evaluator::add(Ciphertext& a, const Ciphertext& b) const {
  const ContextLevel& level = checkPair(a, b);
  checkAddScales(a.scale(), b.scale());
  std::size_t N = context_->polyDegree();
  if (a.size() < b.size()) a.resizePolys(b.size());
  for (std::size_t p = 0; p < b.size(); ++p)
    for (std::size_t j = 0; j < level.primeCount; ++j) {
      const Modulus& q = context_->prime(j);
      std::uint64_t* x = a.row(p, j);
      const std::uint64_t* y = b.row(p, j);
      for (std::size_t i = 0; i < N; ++i) x[i] = addMod(x[i], y[i], q.value());
    }
}

void Evaluator::sub(Ciphertext& a, const Ciphertext& b) const {
  const ContextLevel& level = checkPair(a, b);
  checkAddScales(a.scale(), b.scale());
  std::size_t N = context_->polyDegree();
  if (a.size() < b.size()) a.resizePolys(b.size());
  for (std::size_t p = 0; p < b.size(); ++p)
    for (std::size_t j = 0; j < level.primeCount; ++j) {
      const Modulus& q = context_->prime(j);
      std::uint64_t* x = a.row(p, j);
      const std::uint64_t* y = b.row(p, j);
      for (std::size_t i = 0; i < N; ++i) x[i] = subMod(x[i], y[i], q.value());
    }
}

void Evaluator::negate(Ciphertext& a) const {
  const ContextLevel& level = levelOf(a);
  std::size_t N = context_->polyDegree();
  for (std::size_t p = 0; p < a.size(); ++p)
    for (std::size_t j = 0; j < level.primeCount; ++j) {
      const Modulus& q = context_->prime(j);
      std::uint64_t* x = a.row(p, j);
      for (std::size_t i = 0; i < N; ++i) x[i] = negMod(x[i], q.value());
    }
}

void Evaluator::multiply(Ciphertext& a, const Ciphertext& b) const {
  if (&a == &b) {
    square(a);
    return;
  }
  const ContextLevel& level = checkPair(a, b);
  double scale = a.scale() * b.scale();
  checkProductScale(level, scale);
  std::size_t N = context_->polyDegree(), sa = a.size(), sb = b.size(), size = sa + sb - 1;
  Ciphertext result;
  result.resize(level.parmsId, level.chainIndex, N, level.primeCount, size);
  for (std::size_t j = 0; j < level.primeCount; ++j) {
    const Modulus& q = context_->prime(j);
    for (std::size_t t = 0; t < size; ++t) {
      // Output t collects a_u·b_(t-u); the terms are reduced once per term, then summed mod q.
      std::uint64_t* dst = result.row(t, j);
      bool first = true;
      for (std::size_t u = 0; u < sa; ++u) {
        if (t < u || t - u >= sb) continue;
        const std::uint64_t* x = a.row(u, j);
        const std::uint64_t* y = b.row(t - u, j);
        if (first) {
          for (std::size_t i = 0; i < N; ++i) dst[i] = mulMod(x[i], y[i], q);
          first = false;
        } else {
          for (std::size_t i = 0; i < N; ++i) dst[i] = addMod(dst[i], mulMod(x[i], y[i], q), q.value());
        }
      }
    }
  }
  result.setNttForm(true);
  result.setScale(scale);
  a = std::move(result);
}

void Evaluator::square(Ciphertext& a) const {
  const ContextLevel& level = levelOf(a);
  double scale = a.scale() * a.scale();
  checkProductScale(level, scale);
  std::size_t N = context_->polyDegree(), sa = a.size(), size = 2 * sa - 1;
  Ciphertext result;
  result.resize(level.parmsId, level.chainIndex, N, level.primeCount, size);
  for (std::size_t j = 0; j < level.primeCount; ++j) {
    const Modulus& q = context_->prime(j);
    for (std::size_t t = 0; t < size; ++t) {
      // Pairs (u, t-u) and (t-u, u) give the same product: double it once.
      std::uint64_t* dst = result.row(t, j);
      for (std::size_t i = 0; i < N; ++i) dst[i] = 0;
      for (std::size_t u = 0; u < sa && u <= t; ++u) {
        std::size_t v = t - u;
        if (v >= sa || v < u) continue;
        const std::uint64_t* x = a.row(u, j);
        const std::uint64_t* y = a.row(v, j);
        for (std::size_t i = 0; i < N; ++i) {
          std::uint64_t m = mulMod(x[i], y[i], q);
          if (u != v) m = addMod(m, m, q.value());
          dst[i] = addMod(dst[i], m, q.value());
        }
      }
    }
  }
  result.setNttForm(true);
  result.setScale(scale);
  a = std::move(result);
}

void Evaluator::addPlain(Ciphertext& a, const Plaintext& p) const {
  const ContextLevel& level = checkPair(a, p);
  checkAddScales(a.scale(), p.scale());
  std::size_t N = context_->polyDegree();
  for (std::size_t j = 0; j < level.primeCount; ++j) {
    const Modulus& q = context_->prime(j);
    std::uint64_t* x = a.row(0, j);
    const std::uint64_t* y = p.row(j);
    for (std::size_t i = 0; i < N; ++i) x[i] = addMod(x[i], y[i], q.value());
  }
}

void Evaluator::subPlain(Ciphertext& a, const Plaintext& p) const {
  const ContextLevel& level = checkPair(a, p);
  checkAddScales(a.scale(), p.scale());
  std::size_t N = context_->polyDegree();
  for (std::size_t j = 0; j < level.primeCount; ++j) {
    const Modulus& q = context_->prime(j);
    std::uint64_t* x = a.row(0, j);
    const std::uint64_t* y = p.row(j);
    for (std::size_t i = 0; i < N; ++i) x[i] = subMod(x[i], y[i], q.value());
  }
}

void Evaluator::multiplyPlain(Ciphertext& a, const Plaintext& p) const {
  const ContextLevel& level = checkPair(a, p);
  double scale = a.scale() * p.scale();
  checkProductScale(level, scale);
  std::size_t N = context_->polyDegree();
  for (std::size_t c = 0; c < a.size(); ++c)
    for (std::size_t j = 0; j < level.primeCount; ++j) {
      const Modulus& q = context_->prime(j);
      std::uint64_t* x = a.row(c, j);
      const std::uint64_t* y = p.row(j);
      for (std::size_t i = 0; i < N; ++i) x[i] = mulMod(x[i], y[i], q);
    }
  a.setScale(scale);
}

} // namespace ckks
