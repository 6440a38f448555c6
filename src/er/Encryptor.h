#ifndef SRC_ER_ENCRYPTOR_H_
#define SRC_ER_ENCRYPTOR_H_

#include <cstddef>
#include <string>
#include "er/OpenSslFwd.h"
#include "er/Hash256.h"
#include "er/RecordLinkageConfig.h"

namespace ulvarix {
namespace er {

/// One party's commutative encryption on P-256: a value's SHA-256 digest H becomes d * HashToCurve(H) under
/// this party's secret scalar d, and a point P from the other party becomes dP. Equal values blinded by both
/// parties, in either order, give the same point.
///
/// The digest is mapped to the curve with a random-oracle hash (hash_to_curve of RFC 9380, suite
/// P256_XMD:SHA-256_SSWU_RO_, under this library's domain-separation tag), never as the scalar of G: a point
/// (H d)G is linear in H, so one known value and its point would give dG to anybody, who could then test
/// guesses of every other value offline. The point of a mapped digest has no known discrete logarithm.
///
/// The secret scalar is drawn from OpenSSL's CSPRNG (seeded by the operating system) at construction, never
/// leaves the object and is wiped when the object dies: a protocol run must keep one encryptor throughout.
/// Points received from the other party are checked to lie on the curve. Nothing here authenticates that
/// party: the caller's transport must.
class Encryptor
{
  const RecordLinkageConfig& config;
  BIGNUM* privateKey = nullptr;
  BN_CTX* bnContexts[1] = {nullptr};
  const int numBnContexts = 1;

  void freeAll();

public:
  explicit Encryptor(const RecordLinkageConfig& config);
  ~Encryptor();
  Encryptor(const Encryptor&) = delete;
  Encryptor& operator=(const Encryptor&) = delete;

  /// The scratch context every operation uses; an encryptor is used by one thread at a time.
  BN_CTX* getThisThreadBN_CTX() const { return bnContexts[0]; }

  /// The digest as an unsigned big-endian integer; the caller frees it (BN_clear_free).
  BIGNUM* hashToBignum(const Hash256& h) const;
  /// A new point d * HashToCurve(H); the caller frees it with EC_POINT_free.
  EC_POINT* encryptHashSideA(const Hash256& h) const;
  /// The domain-separation tag of the record-linkage hash to the curve.
  static const std::string HASH_TO_CURVE_DST;
  /// A new point hash_to_curve(msg) of the P256_XMD:SHA-256_SSWU_RO_ suite under the given tag (1 to 255
  /// bytes); the caller frees it with EC_POINT_free.
  EC_POINT* hashToCurve(const std::string& msg, const std::string& dst) const;
  /// p <- d p. Refuses a point that is not a finite point of the group with std::invalid_argument.
  void encryptPointSideB(EC_POINT* p) const;
  void serializePoint(SerializedPoint& out, const EC_POINT* p) const;
  /// Refuses text that is not the canonical hybrid form of a finite point of the group
  /// with std::invalid_argument.
  void deserializePoint(EC_POINT* out, const SerializedPoint& s) const;
  Hash256 sha256(const std::string& text) const;

  /// One-shot SHA-256 of raw bytes; "Error calculating sha256" on failure.
  static Hash256 sha256Bytes(const void* data, size_t size);
};

} // namespace er
} // namespace ulvarix

#endif /* SRC_ER_ENCRYPTOR_H_ */
