#pragma once

#include "ckks/ring/RnsBasis.h"
#include "ckks/scheme/EncryptionParameters.h"
#include "ckks/scheme/SecurityTable.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ckks {

class GaloisTool;
class HybridKeySwitch;
class LastPrimesDivider;

// One level of the modulus chain: the first primeCount primes of the parameters.
struct ContextLevel {
  ParmsId parmsId{};
  // Data levels count from 0 (first prime only) up to the top; the key level is top + 1.
  std::size_t chainIndex = 0;
  std::size_t primeCount = 0;
  bool isKeyLevel = false;
  int totalBits = 0;            // sum of the bit counts of the primes
  double logModulus = 0;        // log2 of the product of the primes
  const ContextLevel* next = nullptr;     // one prime fewer; null at chain index 0
  const ContextLevel* previous = nullptr; // one prime more; null at the key level
  RnsBasis basis;                         // the primes of the level with their NTT tables

  // Centred CRT reconstruction: the product Q of the primes (primeCount words, least significant
  // first), Q/q_i as primeCount words each, and (Q/q_i)^-1 mod q_i.
  std::vector<std::uint64_t> modulusProduct;
  std::vector<std::uint64_t> puncturedProducts;
  std::vector<std::uint64_t> inversePunctured;
};

// The context of a set of encryption parameters: the modulus chain expanded into levels, each with
// a stable parameter id, and the per-prime tables. Shared and read-only once built.
class CkksContext {
public:
  // Throws std::invalid_argument when the modulus is above the security bound.
  static std::shared_ptr<const CkksContext> create(const EncryptionParameters& params,
                                                   SecurityLevel security = SecurityLevel::tc128);
  ~CkksContext();

  const EncryptionParameters& parameters() const { return params_; }
  SecurityLevel securityLevel() const { return security_; }
  std::size_t polyDegree() const { return params_.polyDegree(); }
  std::size_t slotCount() const { return params_.slotCount(); }

  // Chain index of the first data level (the data primes minus one).
  std::size_t topChainIndex() const { return levels_.size() - 2; }
  const ContextLevel& keyLevel() const { return levels_.back(); }
  const ContextLevel& topLevel() const { return levels_[levels_.size() - 2]; }
  // Data levels 0..top, and top + 1 for the key level; std::invalid_argument above.
  const ContextLevel& level(std::size_t chainIndex) const;
  // Null when no level has the id.
  const ContextLevel* findLevel(const ParmsId& id) const;

  // Every prime of the parameters, first prime first, with its tables.
  const Modulus& prime(std::size_t index) const;
  const NttTables& nttTables(std::size_t index) const;
  const std::vector<Modulus>& primes() const;
  // All primes (the key level's basis).
  const RnsBasis& basis() const { return keyLevel().basis; }
  // Division with rounding by the last prime of a data level (chain index 1..top).
  const LastPrimesDivider& rescaler(std::size_t chainIndex) const;
  // Division with rounding by the special modulus: from the key level to the top data level.
  const LastPrimesDivider& specialDivider() const;
  // Key switching through the special primes, digits of digitPrimeCount primes.
  const HybridKeySwitch& keySwitch() const;
  // Galois automorphisms of the degree (permutations cached, thread-safe).
  const GaloisTool& galoisTool() const;

private:
  CkksContext(const EncryptionParameters& params, SecurityLevel security);
  void buildLevel(ContextLevel& level, std::size_t primeCount);

  EncryptionParameters params_;
  SecurityLevel security_;
  std::vector<ContextLevel> levels_; // index = chain index; the key level last
  struct Tables;
  std::unique_ptr<Tables> tables_;
};

} // namespace ckks
