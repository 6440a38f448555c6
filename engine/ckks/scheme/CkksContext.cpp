/*
 * Builds, once per parameter set, the chain of levels and the precomputed tables that evaluation
 * needs, then hands them out by reference. The constructor checks security, loads the primes,
 * builds each level's numbers and basis, then makes the dividers and key switching from the full
 * basis. That order matters: buildLevel reads the primes in Tables, and nttTables goes through the
 * key level's basis. Accessors throw when asked for a step the parameters do not offer.
 */
#include "ckks/scheme/CkksContext.h"

#include "ckks/ring/BaseConverter.h"
#include "ckks/ring/Galois.h"
#include "ckks/ring/HybridKeySwitch.h"
#include "ckks/ring/NttTables.h"
#include "ckks/word/ModArith.h"
#include "ckks/word/Modulus.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace ckks {

struct CkksContext::Tables {
  std::vector<Modulus> primes;
  std::vector<std::unique_ptr<LastPrimesDivider>> rescalers; // index: chain index
  std::unique_ptr<LastPrimesDivider> specialDivider;
  std::unique_ptr<HybridKeySwitch> keySwitch;
  std::unique_ptr<GaloisTool> galois;
};

std::shared_ptr<const CkksContext> CkksContext::create(const EncryptionParameters& params, SecurityLevel security) {
  return std::shared_ptr<const CkksContext>(new CkksContext(params, security));
}

CkksContext::~CkksContext() = default;

CkksContext::CkksContext(const EncryptionParameters& params, SecurityLevel security)
    : params_(params), security_(security), tables_(std::make_unique<Tables>()) {
  SecurityTable::check(params.polyDegree(), params.totalBits(), security);
  // A bad ULVARIX_SIMD_LEVEL is reported here, before any kernel runs.
  activeSimdLevel();
  for (std::uint64_t q : params.primes()) tables_->primes.emplace_back(q);
  RnsBasis all(params.polyDegree(), tables_->primes);
  tables_->galois = std::make_unique<GaloisTool>(params.polyDegree());

  std::size_t dataPrimes = params.dataPrimeCount();
  // Chain index c holds the first c + 1 data primes, and one more level at the end holds all
  // primes. Three data primes and one special prime give levels of 1, 2, 3 and 4 primes at indices
  // 0 to 3.
  levels_.resize(dataPrimes + 1);
  for (std::size_t c = 0; c < dataPrimes; ++c) buildLevel(levels_[c], c + 1);
  buildLevel(levels_.back(), params.primeCount());
  levels_.back().isKeyLevel = true;
  for (auto& l : levels_) l.basis = all.prefix(l.primeCount);
  tables_->rescalers.resize(dataPrimes);
  // Entry c drops prime c and keeps primes 0 to c - 1, which takes level c to level c - 1. Entry 0
  // stays null because the lowest level has no prime to give up.
  for (std::size_t c = 1; c < dataPrimes; ++c)
    tables_->rescalers[c] = std::make_unique<LastPrimesDivider>(all.prefix(c), all.select({c}));
  std::vector<std::size_t> special;
  for (std::size_t j = dataPrimes; j < params.primeCount(); ++j) special.push_back(j);
  if (!special.empty()) {
    tables_->specialDivider = std::make_unique<LastPrimesDivider>(all.prefix(dataPrimes), all.select(special));
    tables_->keySwitch = std::make_unique<HybridKeySwitch>(all, special.size(), params.digitPrimeCount());
  }
  // The links point into levels_ itself, so the vector must not be resized after this loop. next
  // leads to fewer primes, previous to more.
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
        // Cannot overflow: a product of two 64-bit words plus a 64-bit carry stays below 2^128. k
        // words are enough because at most k one-word factors are multiplied.
        carry += static_cast<unsigned __int128>(p[w]) * params_.primes()[j];
        p[w] = static_cast<std::uint64_t>(carry);
        carry >>= 64;
      }
    }
    return p;
  };
  // No prime has index k, so nothing is skipped and the result is the full product.
  level.modulusProduct = productExcept(k);
  level.puncturedProducts.assign(k * k, 0);
  level.inversePunctured.assign(k, 0);
  for (std::size_t j = 0; j < k; ++j) {
    std::vector<std::uint64_t> p = productExcept(j);
    std::copy(p.begin(), p.end(), level.puncturedProducts.begin() + static_cast<std::ptrdiff_t>(j * k));
    const Modulus& q = tables_->primes[j];
    // Q/q_j modulo q_j is rebuilt from residues, with no need to divide the k-word integer. For
    // primes 3, 5, 7 and j = 0, rem goes 1, 2, 2 (35 mod 3), and its inverse is 2.
    std::uint64_t rem = 1;
    for (std::size_t i = 0; i < k; ++i)
      if (i != j) rem = mulMod(rem, q.reduce(params_.primes()[i]), q);
    level.inversePunctured[j] = invMod(rem, q.value());
  }
}

const ContextLevel& CkksContext::level(std::size_t chainIndex) const {
  if (chainIndex >= levels_.size()) throw std::invalid_argument("illegal chain index count");
  return levels_[chainIndex];
}

const ContextLevel* CkksContext::findLevel(const ParmsId& id) const {
  // Scans from the lowest level up. Without special primes the top data level and the key level
  // share a prime count and so an id, and the data level is found first.
  for (const ContextLevel& l : levels_)
    if (l.parmsId == id) return &l;
  return nullptr;
}

const Modulus& CkksContext::prime(std::size_t index) const { return tables_->primes.at(index); }
const NttTables& CkksContext::nttTables(std::size_t index) const { return keyLevel().basis.ntt(index); }

const LastPrimesDivider& CkksContext::rescaler(std::size_t chainIndex) const {
  // rescalers has one entry per data prime, so this also rejects the key level's index.
  if (chainIndex == 0 || chainIndex >= tables_->rescalers.size())
    throw std::invalid_argument("end of the modulus chain reached");
  return *tables_->rescalers[chainIndex];
}

const GaloisTool& CkksContext::galoisTool() const { return *tables_->galois; }

const HybridKeySwitch& CkksContext::keySwitch() const {
  if (!tables_->keySwitch) throw std::logic_error("parameters have no special primes");
  return *tables_->keySwitch;
}

const LastPrimesDivider& CkksContext::specialDivider() const {
  if (!tables_->specialDivider) throw std::logic_error("parameters have no special primes");
  return *tables_->specialDivider;
}
const std::vector<Modulus>& CkksContext::primes() const { return tables_->primes; }

} // namespace ckks
