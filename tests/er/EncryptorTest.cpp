/*
 * Checks the hashing, curve blinding and point encoding that the record linkage rests on. The main
 * path runs from a string through SHA-256 to a curve point blinded with one party's key, then
 * through the text form of that point to the other party, who blinds it again. blindA and blindB
 * wrap these two halves and free the temporary points, so the tests compare plain serialized
 * values. The remaining tests pin fixed vectors, round trips and the refusal of malformed input.
 */
#include <set>
#include <sstream>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include "er/Encryptor.h"
#include "er/ErTestUtils.h"

namespace ulvarix {
namespace er {
namespace {

Hash256 hashOf(const Encryptor& e, const std::string& s) { return e.sha256(s); }

SerializedPoint blindA(const Encryptor& e, const Hash256& h)
{
  EC_POINT* p = e.encryptHashSideA(h);
  SerializedPoint s;
  e.serializePoint(s, p);
  EC_POINT_free(p);
  return s;
}

// Parses the other party's point into a fresh point on the config's curve, blinds it in place with
// e's key and returns the new text form.
SerializedPoint blindB(const RecordLinkageConfig& c, const Encryptor& e, const SerializedPoint& in)
{
  EC_POINT* p = EC_POINT_new(c.getEcGroup());
  e.deserializePoint(p, in);
  e.encryptPointSideB(p);
  SerializedPoint s;
  e.serializePoint(s, p);
  EC_POINT_free(p);
  return s;
}

TEST(EncryptorTest, Sha256KnownValues)
{
  RecordLinkageConfig c = makeTestConfig();
  Encryptor e(c);
  EXPECT_EQ(e.sha256("").toHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(e.sha256("abc").toHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(EncryptorTest, HashOrderIsUnsignedBytewise)
{
  // The first byte decides: 0x80 is 128 unsigned but -128 as a signed char, so a signed comparison
  // would put a before b and fail here.
  Hash256 a, b;
  a.bytes[0] = 0x80;
  b.bytes[0] = 0x7F;
  EXPECT_TRUE(b < a);
  EXPECT_TRUE(a > b);
  EXPECT_TRUE(b <= a && a >= b && !(a <= b));
  EXPECT_TRUE(a <= a && a >= a && !(a < a));
}

TEST(EncryptorTest, BlindingCommutes)
{
  RecordLinkageConfig c = makeTestConfig();
  Encryptor a(c), b(c);
  std::set<std::string> seen;
  for (const char* v : {"alice", "bob", "carol"}) {
    const Hash256 h = hashOf(a, v);
    const SerializedPoint pa = blindA(a, h), pb = blindA(b, h);
    EXPECT_NE(pa, pb) << "two encryptors must hold different keys";
    EXPECT_EQ(pa, blindA(a, h));
    // The keys are applied in opposite orders, a then b and b then a, and both must end at the
    // same point, or equal values of two parties could not be recognised.
    const SerializedPoint ab = blindB(c, b, pa), ba = blindB(c, a, pb);
    EXPECT_EQ(ab, ba);
    // A first byte of 06 or 07 is the hybrid point form, which carries both coordinates and the
    // parity of y.
    EXPECT_TRUE(ab.str().rfind("06", 0) == 0 || ab.str().rfind("07", 0) == 0);
    seen.insert(ab.str());
  }
  EXPECT_EQ(seen.size(), 3u);
}

std::string coordinateHex(const BIGNUM* v)
{
  unsigned char buf[32];
  // Left padding keeps leading zeros, so an x that begins with 0b still gives 64 digits.
  EXPECT_EQ(BN_bn2binpad(v, buf, sizeof(buf)), 32);
  static const char* digits = "0123456789abcdef";
  std::string res;
  for (unsigned char c : buf)
    res += std::string{digits[c >> 4], digits[c & 15]};
  return res;
}

// The published vectors of the P256_XMD:SHA-256_SSWU_RO_ suite.
TEST(EncryptorTest, HashToCurveMatchesPublishedVectors)
{
  RecordLinkageConfig c = makeTestConfig();
  Encryptor e(c);
  const std::string dst = "QUUX-V01-CS02-with-P256_XMD:SHA-256_SSWU_RO_";
  struct Case
  {
    std::string msg, x, y;
  };
  for (const Case& k : {Case{"", "2c15230b26dbc6fc9a37051158c95b79656e17a1a920b11394ca91c44247d3e4",
                             "8a7a74985cc5c776cdfe4b1f19884970453912e9d31528c060be9ab5c43e8415"},
                        Case{"abc", "0bb8b87485551aa43ed54f009230450b492fead5f1cc91658775dac4a3388a0f",
                             "5c41b3d0731a27a7b14bc0bf0ccded2d8751f83493404c84a88e71ffd424212e"},
                        Case{"abcdef0123456789", "65038ac8f2b1def042a5df0b33b1f4eca6bff7cb0f9c6c1526811864e544ed80",
                             "cad44d40a656e7aff4002a8de287abc8ae0482b5ae825822bb870d6df9b56ca3"}}) {
    EC_POINT* p = e.hashToCurve(k.msg, dst);
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    ASSERT_EQ(EC_POINT_get_affine_coordinates(c.getEcGroup(), p, x, y, nullptr), 1);
    EXPECT_EQ(coordinateHex(x), k.x) << "msg '" << k.msg << "'";
    EXPECT_EQ(coordinateHex(y), k.y) << "msg '" << k.msg << "'";
    BN_free(x);
    BN_free(y);
    EC_POINT_free(p);
  }
  // The domain separation tag must not be empty, and 256 bytes is one more than its length byte
  // can express.
  EXPECT_THROW(e.hashToCurve("abc", ""), std::invalid_argument);
  EXPECT_THROW(e.hashToCurve("abc", std::string(256, 'x')), std::invalid_argument);
}

// One value of side A and its blinded point let side B test guesses of A's other values when the point is
// linear in the value's hash ((H d)G = H (dG)); through the hash to the curve that guess no longer matches.
TEST(EncryptorTest, OneKnownPointDoesNotRevealTheOthers)
{
  RecordLinkageConfig c = makeTestConfig();
  const EC_GROUP* group = c.getEcGroup();
  Encryptor a(c);
  const Hash256 known = a.sha256("Alice Smith"), secret = a.sha256("Bob Jones");
  EC_POINT* knownPoint = a.encryptHashSideA(known);
  EC_POINT* secretPoint = a.encryptHashSideA(secret);
  BN_CTX* ctx = BN_CTX_new();
  // If points were linear in the hash, scaling would forge the secret one: with hashes 2 and 6,
  // the inverse of 2 times 6 gives 3, and 3 times 2dG is 6dG. The arithmetic is modulo the group
  // order, as for any scalar.
  BIGNUM* h = a.hashToBignum(known);
  BIGNUM* g = a.hashToBignum(secret);
  BN_mod_inverse(h, h, EC_GROUP_get0_order(group), ctx);
  BN_mod_mul(g, g, h, EC_GROUP_get0_order(group), ctx);
  // The guess: H(guess) / H(known) times A's known point.
  EC_POINT* guess = EC_POINT_new(group);
  ASSERT_EQ(EC_POINT_mul(group, guess, nullptr, knownPoint, g, ctx), 1);
  EXPECT_NE(EC_POINT_cmp(group, guess, secretPoint, ctx), 0);
  EC_POINT_free(guess);
  BN_free(g);
  BN_free(h);
  BN_CTX_free(ctx);
  EC_POINT_free(knownPoint);
  EC_POINT_free(secretPoint);
}

TEST(EncryptorTest, SerializeRoundTrip)
{
  RecordLinkageConfig c = makeTestConfig();
  Encryptor e(c);
  EC_POINT* p = e.encryptHashSideA(e.sha256("x"));
  SerializedPoint s;
  e.serializePoint(s, p);
  EC_POINT* q = EC_POINT_new(c.getEcGroup());
  e.deserializePoint(q, s);
  EXPECT_EQ(EC_POINT_cmp(c.getEcGroup(), p, q, nullptr), 0);
  SerializedPoint again;
  e.serializePoint(again, q);
  EXPECT_EQ(s, again);

  std::stringstream ss;
  s.save(ss);
  // One prefix byte and two 32-byte coordinates make 65 bytes, written as 130 hex digits with no
  // length or terminator.
  EXPECT_EQ(ss.str().size(), 130u);
  SerializedPoint loaded;
  loaded.load(ss);
  EXPECT_EQ(loaded, s);
  EC_POINT_free(p);
  EC_POINT_free(q);
}

TEST(EncryptorTest, MalformedPointsAreRefused)
{
  RecordLinkageConfig c = makeTestConfig();
  Encryptor e(c);
  SerializedPoint good = blindA(e, e.sha256("y"));
  EC_POINT* q = EC_POINT_new(c.getEcGroup());

  SerializedPoint offCurve = good;
  // Index 129 is the last hex digit of y; choosing between 0 and 1 makes sure that it really
  // changes.
  offCurve.chars[129] = offCurve.chars[129] == '0' ? '1' : '0';
  SerializedPoint wrongParity = good;
  wrongParity.chars[1] = good.chars[1] == '6' ? '7' : '6';
  SerializedPoint compressed = good;
  // 04 marks the plain uncompressed form, which is refused although both coordinates are valid.
  compressed.chars[1] = '4';
  SerializedPoint notHex = good;
  notHex.chars[10] = 'g';
  SerializedPoint lowerCase = good;
  for (char& ch : lowerCase.chars)
    ch = static_cast<char>(std::tolower(ch));
  // If the digits happen to hold no letter, lowering changes nothing and the point is still valid,
  // so the refusal is expected only when the two differ.
  bool anyLetter = lowerCase != good;
  SerializedPoint zeros;
  zeros.chars.fill('0');
  for (const SerializedPoint* bad : {&offCurve, &wrongParity, &compressed, &notHex, &zeros})
    EXPECT_THROW(e.deserializePoint(q, *bad), std::invalid_argument) << bad->str();
  if (anyLetter) {
    EXPECT_THROW(e.deserializePoint(q, lowerCase), std::invalid_argument);
  }
  // Infinity times any key is infinity again, so blinding it would hide nothing and must be
  // refused.
  EC_POINT_set_to_infinity(c.getEcGroup(), q);
  EXPECT_THROW(e.encryptPointSideB(q), std::invalid_argument);
  EC_POINT_free(q);
}

TEST(EncryptorTest, RefusesIncompleteConfig) { EXPECT_THROW(Encryptor{RecordLinkageConfig{}}, std::runtime_error); }

} // namespace
} // namespace er
} // namespace ulvarix
