/*
 * Keeps an ordered list of primes as shared pointers to their transform tables. Deriving a
 * sub-basis or joining two copies pointers, not tables, and builds the result through the
 * constructor that validates it. The transforms treat the data as one row of n words per prime and
 * run the rows in parallel.
 */
#include "ckks/ring/RnsBasis.h"

#include <stdexcept>

#include "ckks/word/Parallel.h"

namespace ckks {

namespace {

// Rejects a null table before using it, then compares each prime with those before it. An empty
// list passes.
void validate(size_t n, const std::vector<std::shared_ptr<const NttTables>>& tables) {
  if (n < 2 || (n & (n - 1)) != 0) throw std::invalid_argument("polynomial degree must be a power of two");
  for (size_t i = 0; i < tables.size(); ++i) {
    if (!tables[i] || tables[i]->n() != n) throw std::invalid_argument("NTT tables do not match the degree");
    for (size_t j = 0; j < i; ++j) {
      if (tables[j]->modulus() == tables[i]->modulus()) throw std::invalid_argument("primes of a basis must be distinct");
    }
  }
}

}  // namespace

RnsBasis::RnsBasis(size_t n, const std::vector<Modulus>& primes) : n_(n) {
  if (n < 2 || (n & (n - 1)) != 0) throw std::invalid_argument("polynomial degree must be a power of two");
  // Checked before any table is built, since the tables need a root of order 2n. For n = 8, 17
  // passes (16 mod 16 = 0) and 13 does not.
  for (const Modulus& q : primes) {
    if ((q.value() - 1) % (2 * n) != 0) throw std::invalid_argument("prime is not 1 modulo twice the degree");
  }
  // Sized beforehand so that each task writes only its own slot, which keeps the order of the
  // primes and needs no lock.
  tables_.resize(primes.size());
  Parallel::parallelFor(0, primes.size(), [&](size_t i) { tables_[i] = std::make_shared<NttTables>(n, primes[i]); });
  validate(n, tables_);
}

RnsBasis::RnsBasis(size_t n, std::vector<std::shared_ptr<const NttTables>> tables) : n_(n), tables_(std::move(tables)) {
  validate(n, tables_);
}

std::vector<Modulus> RnsBasis::primes() const {
  std::vector<Modulus> r;
  r.reserve(size());
  for (const auto& t : tables_) r.push_back(t->modulus());
  return r;
}

size_t RnsBasis::indexOf(uint64_t prime) const {
  for (size_t i = 0; i < tables_.size(); ++i) {
    if (tables_[i]->modulus().value() == prime) return i;
  }
  return tables_.size();
}

std::vector<size_t> RnsBasis::widestFirst(size_t count) const {
  if (count > size()) throw std::invalid_argument("prefix longer than the basis");
  std::vector<size_t> order;
  order.reserve(count);
  // Two passes over the same range keep each group in order: primes of 60, 40 and 55 bits give 0,
  // 2, 1.
  for (int wide = 1; wide >= 0; --wide) {
    for (size_t i = 0; i < count; ++i) {
      if ((prime(i).value() >= (uint64_t(1) << 50)) == (wide == 1)) order.push_back(i);
    }
  }
  return order;
}

RnsBasis RnsBasis::prefix(size_t count) const {
  if (count > size()) throw std::invalid_argument("prefix longer than the basis");
  return RnsBasis(n_, std::vector<std::shared_ptr<const NttTables>>(tables_.begin(), tables_.begin() + count));
}

// The result follows the order of `indices`. A repeated index throws, because the new basis would
// hold the same prime twice.
RnsBasis RnsBasis::select(const std::vector<size_t>& indices) const {
  std::vector<std::shared_ptr<const NttTables>> t;
  for (size_t i : indices) {
    if (i >= size()) throw std::invalid_argument("prime index out of range");
    t.push_back(tables_[i]);
  }
  return RnsBasis(n_, std::move(t));
}

RnsBasis RnsBasis::concat(const RnsBasis& other) const {
  // An empty `other` is accepted whatever its degree, so a default-constructed basis can be
  // appended. A prime present in both makes the constructor throw.
  if (other.n_ != n_ && other.size() != 0) throw std::invalid_argument("bases of different degrees");
  auto t = tables_;
  t.insert(t.end(), other.tables_.begin(), other.tables_.end());
  return RnsBasis(n_, std::move(t));
}

void RnsBasis::forwardNtt(uint64_t* data, size_t count) const {
  if (count > size()) throw std::invalid_argument("more primes than the basis holds");
  // The qualifier is needed because the member function hides the free one of the same name.
  Parallel::parallelFor(0, count, [&](size_t i) { ckks::forwardNtt(data + i * n_, *tables_[i]); });
}

void RnsBasis::inverseNtt(uint64_t* data, size_t count) const {
  if (count > size()) throw std::invalid_argument("more primes than the basis holds");
  Parallel::parallelFor(0, count, [&](size_t i) { ckks::inverseNtt(data + i * n_, *tables_[i]); });
}

}  // namespace ckks
