#include "er/Encryptor.h"

#include <stdexcept>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace ulvarix {
namespace er {

namespace {

const int POINT_BYTES = 65;
const char* const HEX_UPPER = "0123456789ABCDEF";

int hexValue(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

/// Frees a scalar (wiping it) when leaving scope.
struct SecretBn
{
  BIGNUM* bn;
  explicit SecretBn(BIGNUM* b) : bn(b)
  {
    if (bn == nullptr)
      throw std::runtime_error("Out of memory allocating a big number.");
    BN_set_flags(bn, BN_FLG_CONSTTIME);
  }
  ~SecretBn() { BN_clear_free(bn); }
  SecretBn(const SecretBn&) = delete;
  SecretBn& operator=(const SecretBn&) = delete;
};

struct PointGuard
{
  EC_POINT* p;
  explicit PointGuard(EC_POINT* q) : p(q)
  {
    if (p == nullptr)
      throw std::runtime_error("Out of memory allocating an elliptic-curve point.");
  }
  ~PointGuard() { EC_POINT_free(p); }
  EC_POINT* release()
  {
    EC_POINT* q = p;
    p = nullptr;
    return q;
  }
  PointGuard(const PointGuard&) = delete;
  PointGuard& operator=(const PointGuard&) = delete;
};

} // namespace

Encryptor::Encryptor(const RecordLinkageConfig& c) : config(c)
{
  if (!config.isFullyInitialized())
    throw std::runtime_error("RecordLinkageConfig is not fully initialized");
  bnContexts[0] = BN_CTX_secure_new();
  privateKey = BN_secure_new();
  if (bnContexts[0] == nullptr || privateKey == nullptr) {
    freeAll();
    throw std::runtime_error("Out of memory creating the record-linkage key.");
  }
  BN_set_flags(privateKey, BN_FLG_CONSTTIME);
  const BIGNUM* order = EC_GROUP_get0_order(config.getEcGroup());
  // Uniform in [1, n): zero would map every value to the point at infinity.
  do {
    if (order == nullptr || BN_priv_rand_range(privateKey, order) != 1) {
      freeAll();
      throw std::runtime_error("Failed to draw the record-linkage secret key.");
    }
  } while (BN_is_zero(privateKey));
}

void Encryptor::freeAll()
{
  BN_clear_free(privateKey);
  privateKey = nullptr;
  for (BN_CTX*& ctx : bnContexts) {
    BN_CTX_free(ctx);
    ctx = nullptr;
  }
}

Encryptor::~Encryptor() { freeAll(); }

BIGNUM* Encryptor::hashToBignum(const Hash256& h) const
{
  BIGNUM* res = BN_bin2bn(h.bytes.data(), static_cast<int>(h.bytes.size()), nullptr);
  if (res == nullptr)
    throw std::runtime_error("Out of memory allocating a big number.");
  return res;
}

EC_POINT* Encryptor::encryptHashSideA(const Hash256& h) const
{
  const EC_GROUP* group = config.getEcGroup();
  BN_CTX* ctx = getThisThreadBN_CTX();
  SecretBn hashBn(hashToBignum(h));
  SecretBn k(BN_secure_new());
  // (H d mod n)G is the point (H d)G: G has order n.
  if (BN_mod_mul(k.bn, hashBn.bn, privateKey, EC_GROUP_get0_order(group), ctx) != 1)
    throw std::runtime_error("Failed to blind a record-linkage hash.");
  if (BN_is_zero(k.bn))
    throw std::runtime_error("A record-linkage hash is a multiple of the group order and cannot be blinded.");
  PointGuard res(EC_POINT_new(group));
  if (EC_POINT_mul(group, res.p, k.bn, nullptr, nullptr, ctx) != 1)
    throw std::runtime_error("Failed to blind a record-linkage hash.");
  return res.release();
}

void Encryptor::encryptPointSideB(EC_POINT* p) const
{
  const EC_GROUP* group = config.getEcGroup();
  BN_CTX* ctx = getThisThreadBN_CTX();
  if (p == nullptr || EC_POINT_is_at_infinity(group, p) || EC_POINT_is_on_curve(group, p, ctx) != 1)
    throw std::invalid_argument("The point to blind is not a finite point of the curve.");
  PointGuard tmp(EC_POINT_new(group));
  if (EC_POINT_mul(group, tmp.p, nullptr, p, privateKey, ctx) != 1 || EC_POINT_copy(p, tmp.p) != 1)
    throw std::runtime_error("Failed to blind a record-linkage point.");
}

void Encryptor::serializePoint(SerializedPoint& out, const EC_POINT* p) const
{
  const EC_GROUP* group = config.getEcGroup();
  unsigned char buf[POINT_BYTES];
  if (p == nullptr || EC_POINT_is_at_infinity(group, p) ||
      EC_POINT_point2oct(group, p, POINT_CONVERSION_HYBRID, buf, sizeof(buf), getThisThreadBN_CTX()) !=
          size_t(POINT_BYTES))
    throw std::runtime_error("Failed to serialize a record-linkage point.");
  for (int i = 0; i < POINT_BYTES; ++i) {
    out.chars[2 * i] = HEX_UPPER[buf[i] >> 4];
    out.chars[2 * i + 1] = HEX_UPPER[buf[i] & 15];
  }
}

void Encryptor::deserializePoint(EC_POINT* out, const SerializedPoint& s) const
{
  unsigned char buf[POINT_BYTES];
  for (int i = 0; i < POINT_BYTES; ++i) {
    const int hi = hexValue(s.chars[2 * i]);
    const int lo = hexValue(s.chars[2 * i + 1]);
    if (hi < 0 || lo < 0)
      throw std::invalid_argument("A serialized point holds a character that is not an upper-case hex digit.");
    buf[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  if (buf[0] != 6 && buf[0] != 7)
    throw std::invalid_argument("A serialized point is not in hybrid form.");
  const EC_GROUP* group = config.getEcGroup();
  BN_CTX* ctx = getThisThreadBN_CTX();
  // oct2point refuses coordinates off the curve and a prefix that disagrees with y's parity.
  if (out == nullptr || EC_POINT_oct2point(group, out, buf, sizeof(buf), ctx) != 1 ||
      EC_POINT_is_at_infinity(group, out) || EC_POINT_is_on_curve(group, out, ctx) != 1) {
    ERR_clear_error();
    throw std::invalid_argument("A serialized point is not a point of the curve.");
  }
}

Hash256 Encryptor::sha256Bytes(const void* data, size_t size)
{
  Hash256 res;
  unsigned int len = 0;
  if (EVP_Digest(data, size, res.bytes.data(), &len, EVP_sha256(), nullptr) != 1 || len != res.bytes.size())
    throw std::runtime_error("Error calculating sha256");
  return res;
}

Hash256 Encryptor::sha256(const std::string& text) const { return sha256Bytes(text.data(), text.size()); }

} // namespace er
} // namespace ulvarix
