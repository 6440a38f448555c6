/*
 * Turns values into blinded P-256 points, so that two key holders can match equal values by
 * comparing points. A hash is mapped to the curve and multiplied by one holder's secret key; the
 * other holder multiplies the received point by its own. Scalar multiplication commutes, so a(bH)
 * = b(aH), and the order of the two keys does not matter. Between the steps a point travels as
 * upper-case hex, checked again when read back. Scratch numbers come from a per-thread context
 * through nested frames, and failures surface as exceptions.
 */
#include "er/Encryptor.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace ulvarix {
namespace er {

namespace {

// One prefix byte and two 32-byte coordinates, which makes 130 hex digits.
const int POINT_BYTES = 65;
const char* const HEX_UPPER = "0123456789ABCDEF";

// Returns -1 for anything but 0-9 and A-F, lower-case digits included; 'B' gives 11.
int hexValue(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Owns a point until release(). The null check in the constructor covers every allocation wrapped
// in it, so callers need not test EC_POINT_new themselves.
struct PointGuard
{
  EC_POINT* p;
  explicit PointGuard(EC_POINT* q) : p(q)
  {
    if (p == nullptr)
      throw std::runtime_error("Out of memory allocating an elliptic-curve point.");
  }
  ~PointGuard() { EC_POINT_free(p); }
  // The caller must free the returned point; the destructor then sees null, which EC_POINT_free
  // ignores.
  EC_POINT* release()
  {
    EC_POINT* q = p;
    p = nullptr;
    return q;
  }
  PointGuard(const PointGuard&) = delete;
  PointGuard& operator=(const PointGuard&) = delete;
};

// Numbers from get() belong to the context and are valid only until this frame ends, so they must
// be neither freed nor kept. Frames on one context nest: mapToCurveSswu opens its own inside
// hashToCurve's.
struct BnCtxFrame
{
  BN_CTX* ctx;
  explicit BnCtxFrame(BN_CTX* c) : ctx(c) { BN_CTX_start(ctx); }
  ~BnCtxFrame() { BN_CTX_end(ctx); }
  BIGNUM* get()
  {
    BIGNUM* b = BN_CTX_get(ctx);
    if (b == nullptr)
      throw std::runtime_error("Out of memory allocating a big number.");
    return b;
  }
  BnCtxFrame(const BnCtxFrame&) = delete;
  BnCtxFrame& operator=(const BnCtxFrame&) = delete;
};

// Takes OpenSSL's 1-for-success results; calls that report failure by a null pointer are turned
// into check(0).
void check(int ok)
{
  if (ok != 1)
    throw std::runtime_error("Failed to hash a record-linkage value to the curve.");
}

// expand_message_xmd with SHA-256, for 96 bytes: two field elements of 48 bytes (RFC 9380, 5.3.1).
std::array<unsigned char, 96> expandMessageXmd(const std::string& msg, const std::string& dst)
{
  // The tag's length goes into a single byte, which is why hashToCurve limits tags to 255 bytes.
  const std::string dstPrime = dst + static_cast<char>(dst.size());
  std::string msgPrime(64, '\0');
  msgPrime += msg;
  // The output length 96 as two bytes, 0x00 0x60, then a zero byte. The explicit count of 3 is
  // needed because the literal starts with a NUL.
  msgPrime += std::string("\0\x60\0", 3);
  msgPrime += dstPrime;
  const Hash256 b0 = Encryptor::sha256Bytes(msgPrime.data(), msgPrime.size());
  std::array<unsigned char, 96> out{};
  std::array<unsigned char, 32> prev{};
  for (int i = 1; i <= 3; ++i) {
    std::string block(32, '\0');
    // Block 1 hashes b0 itself, blocks 2 and 3 hash b0 XOR the previous digest. Block 3 fills
    // bytes 64 to 95.
    for (size_t k = 0; k < 32; ++k)
      block[k] = static_cast<char>(i == 1 ? b0.bytes[k] : (b0.bytes[k] ^ prev[k]));
    block += static_cast<char>(i);
    block += dstPrime;
    const Hash256 bi = Encryptor::sha256Bytes(block.data(), block.size());
    std::copy(bi.bytes.begin(), bi.bytes.end(), prev.begin());
    std::copy(bi.bytes.begin(), bi.bytes.end(), out.begin() + 32 * (i - 1));
  }
  return out;
}

// The simplified SWU map of u to a point of y^2 = x^3 + ax + b with Z = -10 (RFC 9380, 6.6.2).
void mapToCurveSswu(const EC_GROUP* group, EC_POINT* out, const BIGNUM* u, const BIGNUM* p, const BIGNUM* a,
                    const BIGNUM* b, BN_CTX* ctx)
{
  BnCtxFrame f(ctx);
  BIGNUM *z = f.get(), *u2 = f.get(), *tv1 = f.get(), *t = f.get(), *x1 = f.get(), *x2 = f.get(),
         *gx = f.get(), *y = f.get(), *e = f.get(), *one = f.get();
  check(BN_one(one));
  check(BN_set_word(z, 10));
  // Z is held as its residue p - 10.
  check(BN_sub(z, p, z));
  // tv1 = inv0(Z^2 u^4 + Z u^2)
  check(BN_mod_sqr(u2, u, p, ctx));
  check(BN_mod_mul(t, z, u2, p, ctx));       // Z u^2
  check(BN_mod_sqr(tv1, t, p, ctx));         // Z^2 u^4
  check(BN_mod_add(tv1, tv1, t, p, ctx));
  // With t = Z u^2, tv1 is t(t + 1), which vanishes for u = 0 or t = -1. Zero has no inverse, so
  // that case needs its own x1.
  const bool zeroDenominator = BN_is_zero(tv1);
  if (!zeroDenominator && BN_mod_inverse(tv1, tv1, p, ctx) == nullptr)
    check(0);
  if (zeroDenominator) {
    // x1 = b / (Z a)
    check(BN_mod_mul(x1, z, a, p, ctx));
    if (BN_mod_inverse(x1, x1, p, ctx) == nullptr)
      check(0);
    check(BN_mod_mul(x1, x1, b, p, ctx));
  } else {
    // x1 = (-b / a)(1 + tv1)
    if (BN_mod_inverse(x1, a, p, ctx) == nullptr)
      check(0);
    check(BN_mod_mul(x1, x1, b, p, ctx));
    check(BN_mod_sub(x1, p, x1, p, ctx));
    check(BN_mod_add(tv1, tv1, one, p, ctx));
    check(BN_mod_mul(x1, x1, tv1, p, ctx));
  }
  // Evaluates the curve's right side as (x^2 + a)x + b. The result must not alias x, which is read
  // again after res is overwritten.
  auto g = [&](BIGNUM* res, const BIGNUM* x) {
    check(BN_mod_sqr(res, x, p, ctx));
    check(BN_mod_add(res, res, a, p, ctx));
    check(BN_mod_mul(res, res, x, p, ctx));
    check(BN_mod_add(res, res, b, p, ctx));
  };
  g(gx, x1);
  // is_square by Euler's criterion; p = 3 mod 4, so a root is gx^((p + 1) / 4).
  check(BN_sub(e, p, one));
  check(BN_rshift1(e, e));
  check(BN_mod_exp(y, gx, e, p, ctx));
  const BIGNUM* x = x1;
  // The power is 1 for a nonzero square and p - 1 for a non-square; gx = 0 counts as a square. If
  // g(x1) is no square, g(x2) = t^3 g(x1) is one, because Z is a non-square, so one of the
  // candidates has a root.
  if (!BN_is_zero(gx) && !BN_is_one(y)) {
    check(BN_mod_mul(x2, t, x1, p, ctx));      // Z u^2 x1
    g(gx, x2);
    x = x2;
  }
  check(BN_add(e, p, one));
  check(BN_rshift(e, e, 2));
  // For example, with p = 7 the exponent is 2: the root of 2 is 2^2 = 4, and 4^2 = 16 = 2 mod 7.
  check(BN_mod_exp(y, gx, e, p, ctx));
  // Picks the root with u's parity, so the map is deterministic. As p is odd, p - y flips the
  // parity; y = 0 is left alone, since p - 0 would not be reduced.
  if (BN_is_odd(u) != BN_is_odd(y) && !BN_is_zero(y))
    check(BN_sub(y, p, y));
  check(EC_POINT_set_affine_coordinates(group, out, x, y, ctx));
}

} // namespace

// Both holders must use the same tag: another tag sends the same value to an unrelated point, and
// nothing would match.
const std::string Encryptor::HASH_TO_CURVE_DST = "ULVARIX-V01-CS01-RECORD-LINKAGE-with-P256_XMD:SHA-256_SSWU_RO_";

// Maps two field elements separately and adds the points. The caller owns the result.
EC_POINT* Encryptor::hashToCurve(const std::string& msg, const std::string& dst) const
{
  if (dst.empty() || dst.size() > 255)
    throw std::invalid_argument("A hash-to-curve tag must have 1 to 255 bytes.");
  const EC_GROUP* group = config.getEcGroup();
  BN_CTX* ctx = getThisThreadBN_CTX();
  BnCtxFrame f(ctx);
  BIGNUM *p = f.get(), *a = f.get(), *b = f.get(), *u = f.get();
  check(EC_GROUP_get_curve(group, p, a, b, ctx));
  std::array<unsigned char, 96> uniform = expandMessageXmd(msg, dst);
  PointGuard res(EC_POINT_new(group));
  PointGuard q(EC_POINT_new(group));
  for (int i = 0; i < 2; ++i) {
    if (BN_bin2bn(uniform.data() + 48 * i, 48, u) == nullptr)
      check(0);
    // Reducing 384 bits modulo a 256-bit prime leaves a bias of only about 2^-128.
    check(BN_nnmod(u, u, p, ctx));
    mapToCurveSswu(group, i == 0 ? res.p : q.p, u, p, a, b, ctx);
  }
  OPENSSL_cleanse(uniform.data(), uniform.size());
  // P-256 has cofactor 1: the sum needs no clearing.
  check(EC_POINT_add(group, res.p, res.p, q.p, ctx));
  return res.release();
}

Encryptor::Encryptor(const RecordLinkageConfig& c) : config(c)
{
  if (!config.isFullyInitialized())
    throw std::runtime_error("RecordLinkageConfig is not fully initialized");
  bnContexts[0] = BN_CTX_secure_new();
  privateKey = BN_secure_new();
  // A constructor that throws does not run the destructor, so each failure path frees what was
  // allocated first.
  if (bnContexts[0] == nullptr || privateKey == nullptr) {
    freeAll();
    throw std::runtime_error("Out of memory creating the record-linkage key.");
  }
  // Asks OpenSSL for constant-time arithmetic wherever it handles the key.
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

// Wipes the key before releasing it. The pointers are reset to null, which the OpenSSL free
// functions accept.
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

// Reads the digest as a big-endian integer; the caller frees the result.
BIGNUM* Encryptor::hashToBignum(const Hash256& h) const
{
  BIGNUM* res = BN_bin2bn(h.bytes.data(), static_cast<int>(h.bytes.size()), nullptr);
  if (res == nullptr)
    throw std::runtime_error("Out of memory allocating a big number.");
  return res;
}

// The raw digest bytes, not their hex text, are the message hashed to the curve. The guard frees
// the unblinded point, and the caller owns the blinded one.
EC_POINT* Encryptor::encryptHashSideA(const Hash256& h) const
{
  const EC_GROUP* group = config.getEcGroup();
  BN_CTX* ctx = getThisThreadBN_CTX();
  PointGuard res(hashToCurve(std::string(h.bytes.begin(), h.bytes.end()), HASH_TO_CURVE_DST));
  if (EC_POINT_is_at_infinity(group, res.p))
    throw std::runtime_error("A record-linkage hash maps to the point at infinity and cannot be blinded.");
  PointGuard blinded(EC_POINT_new(group));
  // The null argument leaves out the generator term, so the result is just privateKey times the
  // point.
  if (EC_POINT_mul(group, blinded.p, nullptr, res.p, privateKey, ctx) != 1)
    throw std::runtime_error("Failed to blind a record-linkage hash.");
  return blinded.release();
}

// Blinds in place. The product goes to a temporary first, so p keeps its value if the
// multiplication fails.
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

// The hybrid form carries both coordinates plus y's parity in the prefix, 6 for even and 7 for
// odd. A first byte of 7 is written as "07".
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

// Fills a point the caller has allocated. Digits are paired high first: "AF" gives 10 * 16 + 15 =
// 175.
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
  // oct2point would also accept the plain uncompressed prefix 4 at this length, so the form is
  // checked here to keep one encoding per point.
  if (buf[0] != 6 && buf[0] != 7)
    throw std::invalid_argument("A serialized point is not in hybrid form.");
  const EC_GROUP* group = config.getEcGroup();
  BN_CTX* ctx = getThisThreadBN_CTX();
  // oct2point refuses coordinates off the curve and a prefix that disagrees with y's parity.
  if (out == nullptr || EC_POINT_oct2point(group, out, buf, sizeof(buf), ctx) != 1 ||
      EC_POINT_is_at_infinity(group, out) || EC_POINT_is_on_curve(group, out, ctx) != 1) {
    // Drops the queued OpenSSL errors, which a later call on this thread could otherwise mistake
    // for its own.
    ERR_clear_error();
    throw std::invalid_argument("A serialized point is not a point of the curve.");
  }
}

// Static, so expandMessageXmd can hash without an Encryptor.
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
