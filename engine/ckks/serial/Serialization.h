#pragma once

#include "ckks/scheme/EncryptionParameters.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>

namespace ckks {

class CkksContext;
class Plaintext;
class Ciphertext;
class SecretKey;
class PublicKey;
class RelinKeys;
class GaloisKeys;
class EncapsulationKeys;

enum class Compression : std::uint8_t { none = 0, zstd = 1 };

// Binary forms of the engine's objects: a fixed header (magic, format version, object kind,
// compression, body sizes) and a little-endian body, optionally zstd-compressed. Loading validates
// everything before it is used: sizes are bounded by the context before any allocation, every
// residue must lie below its prime, parameter ids must name a level of the context. Invalid, hostile
// or truncated input throws std::logic_error "<object> data is invalid" and leaves the target as it
// was. Every save and load returns the number of bytes written or read.
class Serialization {
public:
  static std::size_t save(const EncryptionParameters& params, std::ostream& out, Compression c = Compression::none);
  static EncryptionParameters loadParameters(std::istream& in, std::size_t* bytesRead = nullptr);

  static std::size_t save(const Plaintext& plain, std::ostream& out, Compression c = Compression::zstd);
  static std::size_t load(const CkksContext& context, std::istream& in, Plaintext& out);

  static std::size_t save(const Ciphertext& ct, std::ostream& out, Compression c = Compression::none);
  static std::size_t load(const CkksContext& context, std::istream& in, Ciphertext& out);

  // Secret-key material: every intermediate buffer is wiped.
  static std::size_t save(const SecretKey& key, std::ostream& out, Compression c = Compression::zstd);
  static std::size_t load(const CkksContext& context, std::istream& in, SecretKey& out);

  static std::size_t save(const PublicKey& key, std::ostream& out, Compression c = Compression::none);
  static std::size_t load(const CkksContext& context, std::istream& in, PublicKey& out);

  static std::size_t save(const RelinKeys& keys, std::ostream& out, Compression c = Compression::none);
  static std::size_t load(const CkksContext& context, std::istream& in, RelinKeys& out);

  static std::size_t save(const GaloisKeys& keys, std::ostream& out, Compression c = Compression::none);
  static std::size_t load(const CkksContext& context, std::istream& in, GaloisKeys& out);

  static std::size_t save(const EncapsulationKeys& keys, std::ostream& out, Compression c = Compression::none);
  static std::size_t load(const CkksContext& context, std::istream& in, EncapsulationKeys& out);

  // Largest ciphertext size (number of polynomials) accepted on load.
  static constexpr std::size_t maxCiphertextSize = 16;
};

} // namespace ckks
