/*
 * Validates a polynomial degree and prime list, and derives an identifier for each prefix of that
 * list. The constructor rejects bad input by throwing, so the other methods rely on its checks
 * without repeating them. Identifiers are recomputed on each call from the degree and primes
 * alone; the special and digit prime counts affect equality but not the identifiers.
 */
#include "ckks/scheme/EncryptionParameters.h"

#include "ckks/word/Blake2.h"
#include "ckks/word/Primes.h"

#include <set>
#include <stdexcept>
#include <string>

namespace ckks {

int EncryptionParameters::bitCount(std::uint64_t v) {
  int b = 0;
  // Counts shifts until v is zero: 5 (binary 101) gives 3, and 0 gives 0.
  while (v) {
    ++b;
    v >>= 1;
  }
  return b;
}

EncryptionParameters::EncryptionParameters(std::size_t polyDegree, std::vector<std::uint64_t> primes,
                                           std::size_t specialPrimeCount, std::size_t digitPrimeCount)
    : polyDegree_(polyDegree), primes_(std::move(primes)), specialPrimeCount_(specialPrimeCount),
      digitPrimeCount_(digitPrimeCount) {
  if (polyDegree_ < minPolyDegree || polyDegree_ > maxPolyDegree || (polyDegree_ & (polyDegree_ - 1)) != 0)
    throw std::invalid_argument("polynomial degree must be a power of two between " + std::to_string(minPolyDegree) +
                                " and " + std::to_string(maxPolyDegree));
  // Keeps dataPrimeCount at 1 or more, so its unsigned subtraction cannot wrap.
  if (primes_.size() <= specialPrimeCount_)
    throw std::invalid_argument("coefficient modulus needs at least one prime besides the special primes");
  if (digitPrimeCount_ == 0) throw std::invalid_argument("key-switching digits need at least one prime");
  std::set<std::uint64_t> seen;
  for (std::uint64_t q : primes_) {
    if (bitCount(q) < 2 || bitCount(q) > maxPrimeBits)
      throw std::invalid_argument("coefficient modulus primes must have 2 to 61 bits");
    // The NTT needs a primitive 2N-th root of unity, which a prime q has only if 2N divides q - 1;
    // for N = 1024, 12289 = 6·2048 + 1 passes.
    if (q % (2 * polyDegree_) != 1)
      throw std::invalid_argument("coefficient modulus prime " + std::to_string(q) + " is not 1 mod 2N");
    if (!isPrime(q)) throw std::invalid_argument("coefficient modulus value " + std::to_string(q) + " is not prime");
    // CRT needs coprime moduli, and a repeated prime would leave Q/q_i without an inverse modulo
    // q_i.
    if (!seen.insert(q).second) throw std::invalid_argument("coefficient modulus primes must be distinct");
  }
}

int EncryptionParameters::totalBits() const {
  int bits = 0;
  for (std::uint64_t q : primes_) bits += bitCount(q);
  return bits;
}

ParmsId EncryptionParameters::parmsIdOf(std::size_t primeCount) const {
  if (primeCount == 0 || primeCount > primes_.size()) throw std::invalid_argument("no level with that many primes");
  std::vector<std::uint64_t> words;
  words.push_back(0x756c76636b6b7331ULL); // format tag, so ids of other objects never collide
  words.push_back(polyDegree_);
  words.push_back(primeCount);
  words.insert(words.end(), primes_.begin(), primes_.begin() + static_cast<std::ptrdiff_t>(primeCount));
  std::uint8_t bytes[32];
  std::vector<std::uint8_t> in;
  // Words are written lowest byte first by shifting, so the hash input is the same on any host
  // byte order.
  for (std::uint64_t w : words)
    for (int b = 0; b < 8; ++b) in.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  Blake2b::hash(bytes, sizeof(bytes), in.data(), in.size());
  ParmsId id{};
  // Reads each group of eight digest bytes as a little-endian word: byte 7 enters first and ends
  // up highest.
  for (int i = 0; i < 4; ++i)
    for (int b = 7; b >= 0; --b) id[i] = (id[i] << 8) | bytes[8 * i + b];
  return id;
}

bool EncryptionParameters::operator==(const EncryptionParameters& o) const {
  return polyDegree_ == o.polyDegree_ && primes_ == o.primes_ && specialPrimeCount_ == o.specialPrimeCount_ &&
         digitPrimeCount_ == o.digitPrimeCount_;
}

} // namespace ckks
