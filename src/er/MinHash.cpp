/*
 * Turns a record's shingles into one SHA-256 per band, so that two records share a band hash when
 * all min-hashes of that band agree. Each shingle is hashed once to 64 bits; every permutation
 * then applies its own pair of coefficients from the config, bends the result by the shingle's
 * weight and keeps the smallest. The bands are consecutive slices of that list.
 */
#include "er/MinHash.h"

#include <cmath>
#include <iostream>
#include <stdexcept>
#include "er/Encryptor.h"
#include "hebase/utils/Assert.h"

namespace ulvarix {
namespace er {

MinHash::MinHash(const RecordLinkageConfig& c) : config(c), verbosity(c.getVerbosity())
{
  if (!config.isFullyInitialized())
    throw std::runtime_error("RecordLinkageConfig is not fully initialized");
}

uint64_t MinHash::Sha256Hash32(const std::string& s) const
{
  const Hash256 d = Encryptor::sha256Bytes(s.data(), s.size());
  const uint32_t u = (uint32_t(d.bytes[0]) << 24) | (uint32_t(d.bytes[1]) << 16) | (uint32_t(d.bytes[2]) << 8) |
                     uint32_t(d.bytes[3]);
  // Sign extension: first bytes 7F FF FF FF give 0x7FFFFFFF, while 80 00 00 00 give
  // 0xFFFFFFFF80000000.
  const uint64_t res = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(u)));
  return res;
}

std::vector<uint64_t> MinHash::genMinHashes(const std::vector<std::string>& shingles) const
{
  std::vector<int> weights;
  std::vector<uint64_t> hashes;
  for (const std::string& s : shingles) {
    // Preprocessor::breakToShingles writes the weight first, so "2_abc_0_0" has weight 2.
    weights.push_back(static_cast<int>(s.empty() ? 0 : s[0]) - '0');
    hashes.push_back(Sha256Hash32(s));
  }
  const uint64_t numOfPermutations = uint64_t(int64_t(config.getNumBands()) * int64_t(config.getSizeBands()));
  const std::vector<uint64_t>& as = config.getMinHashA();
  const std::vector<uint64_t>& bs = config.getMinHashB();
  if (!(as.size() == numOfPermutations && bs.size() == numOfPermutations))
    always_assert_fail("config.minHashA.size() == numOfPermutations && config.minHashB.size() == numOfPermutations",
                       "er/MinHash", __LINE__, "genMinHashes");
  const double m = static_cast<double>(maxHash);
  const float mf = static_cast<float>(maxHash);
  std::vector<uint64_t> res(numOfPermutations, maxHash);
  for (uint64_t i = 0; i < numOfPermutations; ++i) {
    uint64_t best = maxHash;
    for (size_t j = 0; j < hashes.size(); ++j) {
      // Product and sum wrap modulo 2^64 before the remainder is taken; a wider type would change
      // the values and break the match with the other party.
      uint64_t v = ((as[i] * hashes[j] + bs[i]) % prime) & maxHash;
      if (weights[j] == 2) {
        // The result follows 1 - (1 - v/maxHash)^(1/weight), distributed like the smallest of
        // `weight` uniform draws, so heavier shingles win the minimum more often. For weight 2, a
        // v at three quarters of maxHash comes out near half. The integer product fits 64 bits
        // because both factors are below 2^32.
        const double x = static_cast<double>((maxHash - v) * maxHash);
        v = static_cast<uint64_t>(std::trunc(m - std::sqrt(x)));
      } else if (weights[j] != 1) {
        const float xf = static_cast<float>(v) / mf;
        const float yf = 1.0f - xf;
        const double z = std::pow(static_cast<double>(yf), 1.0 / weights[j]);
        const float t = static_cast<float>(1.0 - z);
        // As a float, maxHash rounds up to 2^32, so v = maxHash comes out as 2^32; best starts at
        // maxHash and does not take it.
        v = static_cast<uint64_t>(std::trunc(mf * t));
      }
      if (v < best)
        best = v;
    }
    res[i] = best;
  }
  if (verbosity >= VERBOSITY_EXTRA_DETAILED)
    printAllMinHashes(res);
  return res;
}

std::vector<Hash256> MinHash::genBandHashes(const std::vector<std::string>& shingles) const
{
  const std::vector<uint64_t> m = genMinHashes(shingles);
  const size_t numBands = static_cast<size_t>(config.getNumBands());
  const size_t sizeBands = static_cast<size_t>(config.getSizeBands());
  std::vector<Hash256> res;
  res.reserve(numBands);
  std::vector<unsigned char> band(sizeBands * 8);
  for (size_t i = 0; i < numBands; ++i) {
    for (size_t j = 0; j < sizeBands; ++j) {
      const uint64_t v = m[i * sizeBands + j];
      // Shifts, unlike a memory copy, give the same hashed bytes on hosts of either byte order.
      for (int b = 0; b < 8; ++b)
        band[j * 8 + b] = static_cast<unsigned char>(v >> (8 * b));
    }
    res.push_back(Encryptor::sha256Bytes(band.data(), band.size()));
  }
  if (verbosity >= VERBOSITY_EXTRA_DETAILED)
    printAllBandHashes(res);
  return res;
}

// Min-hashes and band hashes are fingerprints of a record's fields, open to a dictionary: only counts are printed.
void MinHash::printAllMinHashes(const std::vector<uint64_t>& minHashes) const
{
  std::cout << "minHashes = " << minHashes.size() << " values" << std::endl;
}

void MinHash::printAllBandHashes(const std::vector<Hash256>& bandHashes) const
{
  std::cout << "bandHashes = " << bandHashes.size() << " values" << std::endl;
}

} // namespace er
} // namespace ulvarix
