#include "ckks/scheme/CkksContext.h"

#include "ckks/ring/NttTables.h"
#include "ckks/word/Modulus.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace ckks {

struct CkksContext::Tables {
  std::vector<Modulus> primes;
  std::vector<NttTables> ntt;
};

std::shared_ptr<const CkksContext> CkksContext::create(const EncryptionParameters& params, SecurityLevel security) {
  return std::shared_ptr<const CkksContext>(new CkksContext(params, security));
}

CkksContext::~CkksContext() = default;

CkksContext::CkksContext(const EncryptionParameters& params, SecurityLevel security)
    : params_(params), security_(security), tables_(std::make_unique<Tables>()) {
  SecurityTable::check(params.polyDegree(), params.totalBits(), security);
  for (std::uint64_t q : params.primes()) tables_->primes.emplace_back(q);
  for (const Modulus& q : tables_->primes) tables_->ntt.emplace_back(params.polyDegree(), q);

  std::size_t dataPrimes = params.dataPrimeCount();
  levels_.resize(dataPrimes + 1);
  for (std::size_t c = 0; c < dataPrimes; ++c) buildLevel(levels_[c], c + 1);
  buildLevel(levels_.back(), params.primeCount());
  levels_.back().isKeyLevel = true;
  for (std::size_t c = 0; c < levels_.size(); ++c) {
    levels_[c].chainIndex = c;
    levels_[c].next = c > 0 ? &levels_[c - 1] : nullptr;
    levels_[c].previous = c + 1 < levels_.size() ? &levels_[c + 1] : nullptr;
  }
}

void CkksContext::buildLevel(ContextLevel& level, std::size_t k) {
  level.primeCount = k;
  level.parmsId = params_.parmsIdOf(k);
  level.totalBits = 0;
  level.logModulus = 0;
  for (std::size_t j = 0; j < k; ++j) {
    level.totalBits += EncryptionParameters::bitCount(params_.primes()[j]);
    level.logModulus += std::log2(static_cast<double>(params_.primes()[j]));
  }
  // Q and Q/q_j as k-word integers, by repeated multiplication with one-word factors.
  auto productExcept = [&](std::size_t skip) {
    std::vector<std::uint64_t> p(k, 0);
    p[0] = 1;
    for (std::size_t j = 0; j < k; ++j) {
      if (j == skip) continue;
      unsigned __int128 carry = 0;
      for (std::size_t w = 0; w < k; ++w) {
        carry += static_cast<unsigned __int128>(p[w]) * params_.primes()[j];
        p[w] = static_cast<std::uint64_t>(carry);
        carry >>= 64;
      }
    }
    return p;
  };
  level.modulusProduct = productExcept(k);
  level.puncturedProducts.assign(k * k, 0);
  level.inversePunctured.assign(k, 0);
  for (std::size_t j = 0; j < k; ++j) {
    std::vector<std::uint64_t> p = productExcept(j);
    std::copy(p.begin(), p.end(), level.puncturedProducts.begin() + static_cast<std::ptrdiff_t>(j * k));
    const Modulus& q = tables_->primes[j];
    std::uint64_t rem = 1;
    for (std::size_t i = 0; i < k; ++i)
      if (i != j) rem = mulMod(rem, reduce(params_.primes()[i], q), q);
    level.inversePunctured[j] = invMod(rem, q);
  }
}

const ContextLevel& CkksContext::level(std::size_t chainIndex) const {
  if (chainIndex >= levels_.size()) throw std::invalid_argument("illegal chain index count");
  return levels_[chainIndex];
}

const ContextLevel* CkksContext::findLevel(const ParmsId& id) const {
  for (const ContextLevel& l : levels_)
    if (l.parmsId == id) return &l;
  return nullptr;
}

const Modulus& CkksContext::prime(std::size_t index) const { return tables_->primes.at(index); }
const NttTables& CkksContext::nttTables(std::size_t index) const { return tables_->ntt.at(index); }
const std::vector<Modulus>& CkksContext::primes() const { return tables_->primes; }

} // namespace ckks
