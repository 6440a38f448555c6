/*
 * Replaces and releases secret key storage so that old words are overwritten before their buffer
 * is reused or freed, and looks up Galois keys by element.
 */
#include "ckks/scheme/Keys.h"

#include "ckks/word/Blake2.h"

#include <stdexcept>
#include <string>

namespace ckks {

SecretKey::SecretKey(const SecretKey& o)
    : parmsId_(o.parmsId_), polyDegree_(o.polyDegree_), primeCount_(o.primeCount_), data_(o.data_) {}

SecretKey& SecretKey::operator=(const SecretKey& o) {
  // Without this test, self-assignment would wipe the very words about to be copied.
  if (this != &o) {
    // Wiping comes first because the assignment below may free the old buffer, or reuse it and
    // leave a longer key's tail behind.
    wipe();
    parmsId_ = o.parmsId_;
    polyDegree_ = o.polyDegree_;
    primeCount_ = o.primeCount_;
    data_ = o.data_;
  }
  return *this;
}

SecretKey::SecretKey(SecretKey&& o) noexcept
    : parmsId_(o.parmsId_), polyDegree_(o.polyDegree_), primeCount_(o.primeCount_), data_(std::move(o.data_)) {
  // The source now reports empty() but keeps its old degree and prime count, so resize it before
  // using row().
  o.data_.clear();
}

SecretKey& SecretKey::operator=(SecretKey&& o) noexcept {
  if (this != &o) {
    wipe();
    parmsId_ = o.parmsId_;
    polyDegree_ = o.polyDegree_;
    primeCount_ = o.primeCount_;
    data_ = std::move(o.data_);
    o.data_.clear();
  }
  return *this;
}

SecretKey::~SecretKey() { wipe(); }

void SecretKey::wipe() {
  // The vector keeps its length, so empty() stays false after a wipe.
  if (!data_.empty()) secureWipe(data_.data(), data_.size() * sizeof(std::uint64_t));
}

void SecretKey::resize(const ParmsId& parmsId, std::size_t polyDegree, std::size_t primeCount) {
  wipe();
  parmsId_ = parmsId;
  polyDegree_ = polyDegree;
  primeCount_ = primeCount;
  // A fresh buffer: a reallocation by assign could leave a copy of the old words behind.
  std::vector<std::uint64_t> fresh(polyDegree * primeCount, 0);
  data_.swap(fresh);
  if (!fresh.empty()) secureWipe(fresh.data(), fresh.size() * sizeof(std::uint64_t));
}

bool SecretKey::operator==(const SecretKey& o) const {
  return parmsId_ == o.parmsId_ && polyDegree_ == o.polyDegree_ && primeCount_ == o.primeCount_ && data_ == o.data_;
}

const KeySwitchKey& GaloisKeys::key(std::uint64_t galoisElement) const {
  auto it = keys_.find(galoisElement);
  if (it == keys_.end())
    throw std::invalid_argument("Galois key not present for element " + std::to_string(galoisElement));
  return it->second;
}

std::vector<std::uint64_t> GaloisKeys::elements() const {
  std::vector<std::uint64_t> e;
  // The map is ordered, so elements come out ascending: keys inserted as 25, 5 are listed as 5,
  // 25.
  for (const auto& kv : keys_) e.push_back(kv.first);
  return e;
}

} // namespace ckks
