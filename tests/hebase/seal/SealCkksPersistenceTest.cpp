// Saving and loading of contexts, secret keys, plaintexts and ciphertexts of the real back end.
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/AbstractEncoder.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/CheckedSection.h"
#include "hebase/utils/SaveableHeader.h"
#include "hebase/utils/FileUtils.h"

#include "../TestUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <sys/stat.h>

namespace ulvarix {
namespace {

using hetest::errorOf;

const std::vector<double> VALUES = {0.5, -1.25, 2, 3.5, -0.75};
constexpr double EPS = 1e-5;

HeConfigRequirement requirement()
{
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 3, 40, 10);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {1, -2};
  req.publicFunctions.conjugate = TRUE;
  return req;
}

std::string saveContext(const HeContext& he)
{
  std::stringstream s;
  he.save(s);
  return s.str();
}

std::shared_ptr<SealCkksContext> loadContext(const std::string& bytes)
{
  auto he = std::make_shared<SealCkksContext>();
  std::istringstream in(bytes);
  he->load(in);
  return he;
}

std::string saveKey(HeContext& he, bool seedOnly)
{
  std::stringstream s;
  he.saveSecretKey(s, seedOnly);
  return s.str();
}

void loadKey(HeContext& he, const std::string& bytes, bool seedOnly)
{
  std::istringstream in(bytes);
  he.loadSecretKey(in, seedOnly);
}

// The back end's key in a key file: after the header, the content length and seedOnly, before the checksum.
std::string keyPartOf(const std::string& keyFile, int32_t contextId)
{
  const size_t at = SaveableHeader("SECRETKEY", contextId).getBytes().size() + 8 + 1;
  return keyFile.substr(at, keyFile.size() - at - 4);
}

// A key file written around a key part: checked whole (as saved now, or forged with a checksum made anew), the
// key after an empty checked section, or with no checksum (the forms of earlier versions).
enum class KeyForm
{
  CHECKED,
  AFTER_EMPTY_SECTION,
  NO_CHECKSUM
};

std::string keyFile(int32_t contextId, bool seedOnly, const std::string& keyPart, KeyForm form)
{
  SaveableHeader header("SECRETKEY", contextId);
  if (form == KeyForm::NO_CHECKSUM)
    header.magicNumber = SaveableHeader::MAGIC_NUMBER;
  std::ostringstream out;
  header.save(out);
  auto content = [&](std::ostream& o) {
    BinIoUtils::writeBool(o, seedOnly);
    o << keyPart;
  };
  if (form == KeyForm::CHECKED) {
    CheckedSection::write(out, header.getBytes(), content);
    return out.str();
  }
  if (form == KeyForm::AFTER_EMPTY_SECTION)
    CheckedSection::write(out, header.getBytes(), [](std::ostream&) {});
  content(out);
  return out.str();
}

class SealCkksPersistenceTest : public ::testing::Test
{
protected:
  void SetUp() override { he.init(requirement()); }

  // A ciphertext of VALUES made by the original context, as bytes.
  std::string encryptedBytes()
  {
    Encoder enc(he);
    CTile c(he);
    enc.encodeEncrypt(c, VALUES);
    std::stringstream s;
    c.save(s);
    return s.str();
  }

  SealCkksContext he;
};

TEST_F(SealCkksPersistenceTest, LoadedContextComputesButCannotDecrypt)
{
  std::string bytes = encryptedBytes();
  std::shared_ptr<SealCkksContext> server = loadContext(saveContext(he));
  EXPECT_FALSE(server->hasSecretKey());
  EXPECT_EQ(server->getTopChainIndex(), 3);
  EXPECT_EQ(server->getDefaultScale(), he.getDefaultScale());
  EXPECT_EQ(server->getContextId(), he.getContextId());
  EXPECT_EQ(server->getAccurateScale(1), he.getAccurateScale(1));
  EXPECT_EQ(server->getSignature(), he.getSignature());

  CTile c(*server);
  std::istringstream in(bytes);
  c.load(in);
  CTile d = c;
  c.multiply(d);
  c.rotate(1);
  c.conjugate();
  Encoder serverEncoder(*server);
  CTile fresh(*server);
  serverEncoder.encodeEncrypt(fresh, VALUES, c.getChainIndex());
  c.add(fresh);
  EXPECT_EQ(errorOf([&] { serverEncoder.decryptDecodeDouble(c); }), "This context has no secret key");
  EXPECT_EQ(errorOf([&] { server->saveSecretKey(std::cout); }), "this HeContext does not have a secret key");

  // The owner decrypts the server's result.
  std::stringstream result;
  c.save(result);
  CTile back(he);
  back.load(result);
  std::vector<double> expected;
  for (size_t i = 0; i < VALUES.size(); ++i) {
    double next = VALUES[(i + 1) % VALUES.size()];
    if (i + 1 == VALUES.size())
      next = 0;
    expected.push_back(next * next + VALUES[i]);
  }
  Encoder(he).assertEquals(back, "server result", expected, EPS);
}

TEST_F(SealCkksPersistenceTest, SecretKeyRoundTrips)
{
  std::string context = saveContext(he);
  std::string bytes = encryptedBytes();
  for (bool seedOnly : {true, false}) {
    std::shared_ptr<SealCkksContext> owner = loadContext(context);
    std::string key = saveKey(he, seedOnly);
    if (seedOnly) {
      EXPECT_LT(key.size(), 200u);
    }
    loadKey(*owner, key, seedOnly);
    EXPECT_TRUE(owner->hasSecretKey());
    CTile c(*owner);
    std::istringstream in(bytes);
    c.load(in);
    Encoder(*owner).assertEquals(c, "decrypted after key load", VALUES, EPS);
    EXPECT_EQ(errorOf([&] { loadKey(*owner, key, seedOnly); }), "this HeContext already has a secret key");
    if (!seedOnly) {
      EXPECT_THROW(saveKey(*owner, true), assert_error);
    }
  }
}

// The whole key file is checked: no damaged byte and no cut lets a key load (a wrong key would decrypt to noise
// as if it were data), and every refusal leaves the context without a key, ready for the intact file.
TEST_F(SealCkksPersistenceTest, DamagedOrCutSecretKeyIsRefused)
{
  std::shared_ptr<SealCkksContext> owner = loadContext(saveContext(he));
  for (bool seedOnly : {true, false}) {
    SCOPED_TRACE(seedOnly);
    const std::string key = saveKey(he, seedOnly);
    for (size_t i = 0; i < key.size(); ++i) {
      std::string damaged = key;
      damaged[i] ^= 0x20;
      EXPECT_NE(errorOf([&] { loadKey(*owner, damaged, seedOnly); }), "") << "byte " << i;
      ASSERT_FALSE(owner->hasSecretKey());
    }
    for (size_t n = 0; n < key.size(); ++n) {
      EXPECT_NE(errorOf([&] { loadKey(*owner, key.substr(0, n), seedOnly); }), "") << "cut at " << n;
      ASSERT_FALSE(owner->hasSecretKey());
    }
    // Damage in the key material is reported as such.
    std::string damaged = key;
    damaged[key.size() - 10] ^= 1;
    EXPECT_EQ(errorOf([&] { loadKey(*owner, damaged, seedOnly); }).substr(0, 32), "The saved secret key is damaged:");
  }

  // The key of another context with the same parameters, in a file forged with this context's id and a checksum
  // made anew, is not this context's key.
  SealCkksContext other;
  other.init(requirement());
  for (bool seedOnly : {true, false}) {
    std::string forged = keyFile(he.getContextId(), seedOnly,
                                 keyPartOf(saveKey(other, seedOnly), other.getContextId()), KeyForm::CHECKED);
    EXPECT_EQ(errorOf([&] { loadKey(*owner, forged, seedOnly); }).substr(0, 47),
              "The secret key does not belong to this context:");
    EXPECT_FALSE(owner->hasSecretKey());
  }

  loadKey(*owner, saveKey(he, false), false);
  CTile c(*owner);
  std::istringstream in(encryptedBytes());
  c.load(in);
  Encoder(*owner).assertEquals(c, "decrypted after refused loads", VALUES, EPS);
}

// Key files of earlier versions, which left the key outside the checksum, still load: the key behind an empty
// checked section, and the form from before checksums. Unchecked, a damaged one is still refused, since it does
// not decrypt what the public key encrypts.
TEST_F(SealCkksPersistenceTest, EarlierSecretKeyFormsStillLoad)
{
  const std::string context = saveContext(he);
  const std::string bytes = encryptedBytes();
  for (bool seedOnly : {true, false}) {
    SCOPED_TRACE(seedOnly);
    const std::string keyPart = keyPartOf(saveKey(he, seedOnly), he.getContextId());
    ASSERT_EQ(keyFile(he.getContextId(), seedOnly, keyPart, KeyForm::CHECKED), saveKey(he, seedOnly));
    for (KeyForm form : {KeyForm::AFTER_EMPTY_SECTION, KeyForm::NO_CHECKSUM}) {
      const std::string earlier = keyFile(he.getContextId(), seedOnly, keyPart, form);
      std::shared_ptr<SealCkksContext> owner = loadContext(context);
      if (seedOnly) {
        std::string damaged = earlier;
        damaged[damaged.size() - 64] ^= 1;
        EXPECT_EQ(errorOf([&] { loadKey(*owner, damaged, seedOnly); }).substr(0, 47),
                  "The secret key does not belong to this context:");
        ASSERT_FALSE(owner->hasSecretKey());
      }
      loadKey(*owner, earlier, seedOnly);
      CTile c(*owner);
      std::istringstream in(bytes);
      c.load(in);
      Encoder(*owner).assertEquals(c, "decrypted with an earlier key file", VALUES, EPS);
    }
  }
}

// A context is read in one pass, its checksum verified at the end: a damaged byte anywhere is reported as
// damage (also where the keys' own checks fail first), a cut file is refused, and a file forged with a checksum
// made anew that states absurd sizes is refused before anything is allocated for them. Every refusal leaves the
// context uninitialised, ready for the intact file.
TEST_F(SealCkksPersistenceTest, DamagedCutOrForgedContextIsRefused)
{
  const std::string good = saveContext(he);
  const std::string headerBytes = SaveableHeader("HeContext", he.getContextId()).getBytes();
  const size_t contentAt = headerBytes.size() + 8;
  const std::string content = good.substr(contentAt, good.size() - contentAt - 4);
  // The Galois keys: an engine object of kind 7 (11 when seeded) after the engine magic.
  size_t galois = std::string::npos;
  for (size_t at = content.find("ULVK"); at != std::string::npos; at = content.find("ULVK", at + 1))
    if (content[at + 5] == 7 || content[at + 5] == 11)
      galois = at;
  ASSERT_NE(galois, std::string::npos);

  auto forge = [&](const std::function<void(std::string&)>& change) {
    std::string changed = content;
    change(changed);
    std::ostringstream out;
    SaveableHeader("HeContext", he.getContextId()).save(out);
    CheckedSection::write(out, headerBytes, [&](std::ostream& o) { o << changed; });
    return out.str();
  };
  auto setWord = [](std::string& bytes, size_t at, uint64_t v) {
    for (int b = 0; b < 8; ++b)
      bytes[at + b] = static_cast<char>(v >> (8 * b));
  };
  ASSERT_EQ(forge([](std::string&) {}), good);

  SealCkksContext target;
  auto refusal = [&](const std::string& bytes) {
    std::string error = errorOf([&] {
      std::istringstream in(bytes);
      target.load(in);
    });
    EXPECT_FALSE(target.isInitialized());
    return error;
  };
  const std::string damaged = "The saved context is damaged";
  // Offsets: the code string, the parameters, the Galois keys' stated sizes and count (which their own checks
  // refuse first), deep in the key words, the checksum itself.
  for (size_t offset : {contentAt + 4, contentAt + 200, contentAt + galois + 8, contentAt + galois + 24,
                        contentAt + galois + 100000, good.size() / 2, good.size() - 1}) {
    std::string bytes = good;
    bytes[offset] ^= 0x40;
    EXPECT_EQ(refusal(bytes).substr(0, damaged.size()), damaged) << "offset " << offset;
  }
  for (size_t cut : {size_t(10), contentAt, contentAt + galois + 30, good.size() / 2, good.size() - 1})
    EXPECT_NE(refusal(good.substr(0, cut)), "") << "cut at " << cut;

  const std::string invalid = "KSwitchKeys data is invalid";
  // Stated body sizes far beyond the input, a key count beyond any ring, a digit count beyond the parameters.
  EXPECT_EQ(refusal(forge([&](std::string& c) {
              setWord(c, galois + 8, uint64_t(1) << 40);
              setWord(c, galois + 16, uint64_t(1) << 40);
            })),
            invalid);
  EXPECT_EQ(refusal(forge([&](std::string& c) { setWord(c, galois + 24, uint64_t(1) << 40); })), invalid);
  EXPECT_EQ(refusal(forge([&](std::string& c) { setWord(c, galois + 24 + 16, uint64_t(1) << 40); })), invalid);
  // The objects after the keys cut off: the keys' stated size is more than what follows, which the text says.
  EXPECT_EQ(refusal(forge([&](std::string& c) { c.resize(galois + 1000); })),
            invalid + ": it states more bytes than the input holds (truncated or incomplete)");

  std::istringstream in(good);
  target.load(in);
  CTile c(target);
  std::istringstream cipher(encryptedBytes());
  c.load(cipher);
  CTile d = c;
  c.multiply(d);
  c.rotate(1);
  std::stringstream result;
  c.save(result);
  CTile back(he);
  back.load(result);
  std::vector<double> expected;
  for (size_t i = 0; i + 1 < VALUES.size(); ++i)
    expected.push_back(VALUES[i + 1] * VALUES[i + 1]);
  expected.push_back(0);
  Encoder(he).assertEquals(back, "computed by a context loaded after refusals", expected, EPS);
}

TEST_F(SealCkksPersistenceTest, SecretKeyFileIsOwnerOnly)
{
  std::string dir = FileUtils::createUniqueTempDir();
  std::string path = dir + "/key.bin";
  he.saveSecretKeyToFile(path, true);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::shared_ptr<SealCkksContext> owner = loadContext(saveContext(he));
  owner->loadSecretKeyFromFile(path, true);
  EXPECT_TRUE(owner->hasSecretKey());
  FileUtils::removeDir(dir);
}

TEST_F(SealCkksPersistenceTest, GaloisKeysAreSavedAllOrNothing)
{
  PublicFunctions partial = he.getPublicFunctions();
  partial.conjugate = FALSE;
  std::ostringstream out;
  EXPECT_EQ(errorOf([&] { he.save(out, partial); }),
            "SealCkksContext does not support saving a non-trivial subset of the conjugation and rotation keys");

  PublicFunctions noGalois = he.getPublicFunctions();
  noGalois.rotate = NO_ROTATIONS;
  noGalois.rotationSteps.clear();
  noGalois.conjugate = FALSE;
  std::stringstream small;
  he.save(small, noGalois);
  EXPECT_LT(small.str().size(), saveContext(he).size());
  std::shared_ptr<SealCkksContext> loaded = loadContext(small.str());
  EXPECT_EQ(errorOf([&] { loaded->getGalKeys(); }), "This SealCkksContext doesn't have galois keys");
  EXPECT_EQ(errorOf([&] { loaded->load(small); }), "HE context has already been initialized");
}

TEST_F(SealCkksPersistenceTest, PlaintextAndCiphertextRoundTrip)
{
  Encoder enc(he);
  PTile p(he);
  enc.encode(p, VALUES, 2);
  std::stringstream ps;
  p.save(ps);
  PTile p2(he);
  p2.load(ps);
  EXPECT_EQ(p2.getChainIndex(), 2);
  EXPECT_EQ(p2.getScale(), p.getScale());
  std::vector<double> decoded = enc.decodeDouble(p2);
  for (size_t i = 0; i < VALUES.size(); ++i)
    EXPECT_NEAR(decoded[i], VALUES[i], EPS);

  SealCkksCiphertext c(he);
  SealCkksCiphertext copy(he);
  auto encoder = he.getEncoder();
  encoder->encodeEncrypt(c, VALUES, 1);
  std::stringstream cs;
  std::streamoff written = c.save(cs);
  EXPECT_EQ(copy.load(cs), written);
  EXPECT_EQ(copy.getChainIndex(), 1);
  EXPECT_EQ(copy.getScale(), c.getScale());
  std::vector<double> values = encoder->decryptDecodeDouble(copy);
  for (size_t i = 0; i < VALUES.size(); ++i)
    EXPECT_NEAR(values[i], VALUES[i], EPS);

  // Another context's parameters reject the data and leave the target as it was.
  SealCkksContext other;
  HeConfigRequirement r = HeConfigRequirement::insecure(1024, 2, 30, 10);
  r.publicFunctions.rotate = NO_ROTATIONS;
  r.publicFunctions.conjugate = FALSE;
  other.init(r);
  SealCkksCiphertext foreign(other);
  std::istringstream again(cs.str());
  EXPECT_THROW(foreign.load(again), std::logic_error);
  EXPECT_TRUE(foreign.isEmpty());
}

} // namespace
} // namespace ulvarix
