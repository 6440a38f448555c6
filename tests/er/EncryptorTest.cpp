#include <set>
#include <sstream>
#include <gtest/gtest.h>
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
    const SerializedPoint ab = blindB(c, b, pa), ba = blindB(c, a, pb);
    EXPECT_EQ(ab, ba);
    EXPECT_TRUE(ab.str().rfind("06", 0) == 0 || ab.str().rfind("07", 0) == 0);
    seen.insert(ab.str());
  }
  EXPECT_EQ(seen.size(), 3u);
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
  offCurve.chars[129] = offCurve.chars[129] == '0' ? '1' : '0';
  SerializedPoint wrongParity = good;
  wrongParity.chars[1] = good.chars[1] == '6' ? '7' : '6';
  SerializedPoint compressed = good;
  compressed.chars[1] = '4';
  SerializedPoint notHex = good;
  notHex.chars[10] = 'g';
  SerializedPoint lowerCase = good;
  for (char& ch : lowerCase.chars)
    ch = static_cast<char>(std::tolower(ch));
  bool anyLetter = lowerCase != good;
  SerializedPoint zeros;
  zeros.chars.fill('0');
  for (const SerializedPoint* bad : {&offCurve, &wrongParity, &compressed, &notHex, &zeros})
    EXPECT_THROW(e.deserializePoint(q, *bad), std::invalid_argument) << bad->str();
  if (anyLetter) {
    EXPECT_THROW(e.deserializePoint(q, lowerCase), std::invalid_argument);
  }
  EC_POINT_set_to_infinity(c.getEcGroup(), q);
  EXPECT_THROW(e.encryptPointSideB(q), std::invalid_argument);
  EC_POINT_free(q);
}

TEST(EncryptorTest, RefusesIncompleteConfig) { EXPECT_THROW(Encryptor{RecordLinkageConfig{}}, std::runtime_error); }

} // namespace
} // namespace er
} // namespace ulvarix
