/*
 * Saves scheme objects to byte strings, loads them back and compares, then damages the bytes and
 * expects a refusal. A single shared kit supplies the context and keys. Most damage is aimed:
 * setWord overwrites a chosen field at an offset worked out from the layout, and expectInvalid
 * checks the kind of error and its message. The same target is passed through a run of bad loads
 * and compared afterwards, which shows that a failed load changes nothing. A fuzz test adds random
 * edits to the aimed ones.
 */
#include "../scheme/SchemeTestUtil.h"

#include "ckks/serial/Serialization.h"
#include "ckks/word/Parallel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <sstream>

#include <zstd.h>

using namespace ckkstest;
using ckks::Compression;
using ckks::Serialization;

namespace {

// 2^40, written out so that it is an exact double and can be compared with ==.
const double scale40 = 1099511627776.0;

// Built on first use and then shared by the tests in this process, which saves repeated key
// generation. Tests must not alter its keys; they copy a key before clearing its seeds.
Kit& kit() {
  static Kit k(makeContext(2048, {50, 30, 30, 50}));
  return k;
}

// Returns the saved bytes and checks on the way that save reports exactly the number it wrote.
template <class T>
std::string saved(const T& obj, Compression c) {
  std::ostringstream os;
  std::size_t n = Serialization::save(obj, os, c);
  EXPECT_EQ(n, os.str().size());
  return os.str();
}

// Loads bytes and expects std::logic_error with the given message.
template <class T>
void expectInvalidAt(int line, const std::string& bytes, T& target, const std::string& message) {
  // Adds the caller's line to a failure, which would otherwise point into this helper for every
  // case.
  SCOPED_TRACE(line);
  std::istringstream is(bytes);
  try {
    Serialization::load(*kit().ctx, is, target);
    FAIL() << "expected " << message;
  } catch (const std::logic_error& e) {
    // A cut input adds its cause after the kind's text.
    const std::string what = e.what();
    // rfind with position 0 matches only at the start, so this is a prefix test: the message may
    // be followed by the cut-input cause but by nothing else.
    EXPECT_TRUE(what == message || what.rfind(message + ": it states more bytes than the input holds", 0) == 0) << what;
  }
}

// A macro, since __LINE__ has to expand where the check is written. The variadic form lets
// arguments containing commas pass through.
#define expectInvalid(...) expectInvalidAt(__LINE__, __VA_ARGS__)

// Overwrites eight bytes in the stored order, lowest byte first: 0x0102 becomes 02 01 and six zero
// bytes. The caller must keep offset + 8 within the string.
void setWord(std::string& bytes, std::size_t offset, std::uint64_t v) {
  for (int b = 0; b < 8; ++b) bytes[offset + b] = static_cast<char>(v >> (8 * b));
}

} // namespace

TEST(SerializationTest, RoundTripsEveryObjectWithAndWithoutCompression) {
  Kit& k = kit();
  auto v = randomComplex(k.ctx->slotCount(), 1);
  auto ct = k.encrypt(v, scale40, 1);
  ckks::Plaintext pt;
  k.encoder.encode(v, k.ctx->level(2).parmsId, scale40, pt);
  ckks::RelinKeys rk;
  k.keygen.createRelinKeys(rk);
  ckks::GaloisKeys gk;
  k.keygen.createGaloisKeysForSteps({1, -3, 0}, gk);
  for (Compression c : {Compression::none, Compression::zstd}) {
    {
      std::istringstream is(saved(k.ctx->parameters(), c));
      std::size_t n = 0;
      EXPECT_TRUE(Serialization::loadParameters(is, &n) == k.ctx->parameters());
      // str() returns the whole buffer even after reading, so this says that loading consumed
      // every byte that was saved.
      EXPECT_EQ(n, is.str().size());
    }
    {
      std::string bytes = saved(ct, c);
      ckks::Ciphertext back;
      std::istringstream is(bytes);
      EXPECT_EQ(Serialization::load(*k.ctx, is, back), bytes.size());
      EXPECT_TRUE(back == ct);
      EXPECT_EQ(back.chainIndex(), 1u);
      EXPECT_EQ(back.scale(), scale40);
      EXPECT_LT(maxError(k.decrypt(back), v), 1e-7);
    }
    {
      ckks::Plaintext back;
      std::istringstream is(saved(pt, c));
      Serialization::load(*k.ctx, is, back);
      EXPECT_TRUE(back == pt);
    }
    {
      ckks::SecretKey back;
      std::istringstream is(saved(k.keygen.secretKey(), c));
      Serialization::load(*k.ctx, is, back);
      EXPECT_TRUE(back == k.keygen.secretKey());
    }
    {
      ckks::PublicKey back;
      std::istringstream is(saved(k.pk, c));
      Serialization::load(*k.ctx, is, back);
      EXPECT_TRUE(back.data() == k.pk.data());
      // The loaded public key encrypts correctly.
      ckks::Encryptor enc(k.ctx, back);
      ckks::Ciphertext fresh;
      enc.encrypt(pt, fresh);
      EXPECT_LT(maxError(k.decrypt(fresh), v), 1e-7);
    }
    {
      ckks::RelinKeys back;
      std::istringstream is(saved(rk, c));
      Serialization::load(*k.ctx, is, back);
      // Must stop the test on a mismatch, because the loop below indexes both lists with one
      // counter.
      ASSERT_EQ(back.key().digits().size(), rk.key().digits().size());
      for (std::size_t d = 0; d < rk.key().digits().size(); ++d)
        EXPECT_TRUE(back.key().digits()[d] == rk.key().digits()[d]);
    }
    {
      ckks::GaloisKeys back;
      std::istringstream is(saved(gk, c));
      Serialization::load(*k.ctx, is, back);
      // Compares only which elements are present; the key contents are compared in the seeded-key
      // tests.
      EXPECT_EQ(back.elements(), gk.elements());
    }
  }
  // Several objects follow each other in one stream.
  std::stringstream ss;
  // A compressed object followed by an uncompressed one: the first load has to stop exactly at its
  // own end, or the second would start at the wrong byte.
  Serialization::save(ct, ss, Compression::zstd);
  Serialization::save(pt, ss, Compression::none);
  ckks::Ciphertext c2;
  ckks::Plaintext p2;
  Serialization::load(*k.ctx, ss, c2);
  Serialization::load(*k.ctx, ss, p2);
  EXPECT_TRUE(c2 == ct);
  EXPECT_TRUE(p2 == pt);
}

TEST(SerializationTest, RejectsInvalidDataAndLeavesTheTargetUnchanged) {
  Kit& k = kit();
  auto ct = k.encrypt(randomComplex(8, 2), scale40, 2);
  std::string good = saved(ct, Compression::none);
  // Encrypted at another level and from other values than good, so a load that wrongly went
  // through would show in the target.
  auto keep = k.encrypt(randomComplex(8, 3), scale40, 0);
  ckks::Ciphertext target = keep;
  const std::string msg = "ciphertext data is invalid";
  // Offsets in an uncompressed ciphertext. The header takes 24 bytes, then come a 32-byte
  // parameter id, four 8-byte words and one more byte, so the first residue is at 24 + 32 + 32 + 1
  // = 89.
  const std::size_t body = 24, data = body + 32 + 8 * 4 + 1;

  expectInvalid(good.substr(0, 10), target, msg);            // truncated header
  expectInvalid(good.substr(0, good.size() - 1), target, msg); // truncated body
  expectInvalid(std::string(), target, msg);
  std::string bad = good;
  bad[0] = 'X'; // magic
  expectInvalid(bad, target, msg);
  bad = good;
  bad[5] = 2; // kind: plaintext
  expectInvalid(bad, target, msg);
  bad = good;
  setWord(bad, body, ~std::uint64_t(0)); // unknown parameter id
  expectInvalid(bad, target, msg);
  bad = good;
  // Residues run from 0 to the prime minus one, so the prime itself is the smallest value that
  // must be refused.
  setWord(bad, data, k.ctx->prime(0).value()); // residue not below its prime
  expectInvalid(bad, target, msg);
  bad = good;
  setWord(bad, 8, std::uint64_t(1) << 60); // absurd declared size: refused before any allocation
  expectInvalid(bad, target, msg);
  bad = good;
  setWord(bad, body + 32 + 16, 1000); // size 1000 polynomials
  expectInvalid(bad, target, msg);
  bad = good;
  // The bits of a quiet NaN. Every ordered comparison with NaN is false, so a check written as
  // "refuse if scale <= 0" would let it through.
  std::uint64_t nan = 0x7ff8000000000000ULL;
  setWord(bad, body + 32 + 24, nan); // scale NaN
  expectInvalid(bad, target, msg);
  // One comparison covers all the cases above, since they share the target.
  EXPECT_TRUE(target == keep);

  // Data from a context with other parameters is refused (its ids are unknown here).
  Kit other(makeContext(2048, {40, 30, 30, 40}));
  expectInvalid(saved(other.encrypt(randomComplex(8, 4), scale40, 1), Compression::none), target, msg);
  // Keys and plaintexts carry their own messages.
  ckks::SecretKey sk;
  expectInvalid(saved(other.keygen.secretKey(), Compression::zstd), sk, "SecretKey data is invalid");
  ckks::PublicKey pk;
  expectInvalid(saved(other.pk, Compression::none), pk, "PublicKey data is invalid");
  ckks::RelinKeys rk;
  // A ciphertext offered to loaders of other kinds: the message names the kind that was asked for,
  // not the one found in the data.
  expectInvalid(good, rk, "KSwitchKeys data is invalid");
  ckks::Plaintext pt;
  expectInvalid(good, pt, "Plaintext data is invalid");
  EXPECT_TRUE(pt.empty());
  std::istringstream is(good);
  EXPECT_THROW(Serialization::loadParameters(is), std::logic_error);
}

// Generated keys are saved as the seeds of their uniform halves (half the size); keys without seeds
// are saved in full. Both load to the same words.
TEST(SerializationTest, GeneratedKeysAreSavedSeededAndKeysWithoutSeedsInFull) {
  Kit& k = kit();
  ckks::RelinKeys rk;
  k.keygen.createRelinKeys(rk);
  ckks::GaloisKeys gk;
  k.keygen.createGaloisKeysForSteps({1, 0}, gk);
  ckks::RelinKeys rkFull = rk;
  // Dropping the seeds leaves the key words alone but takes away the short form, so save has to
  // write both halves.
  rkFull.key().uniformSeeds().clear();
  ckks::PublicKey pkFull = k.pk;
  pkFull.uniformSeed().reset();
  ckks::GaloisKeys gkMixed = gk;
  // Inserting an element that is already there must hand back its existing key with the digits
  // intact, as the mixed set is compared with gk below. The result holds one key in full beside a
  // seeded one.
  gkMixed.insert(gk.elements()[0]).uniformSeeds().clear();

  auto sameDigits = [](const ckks::KeySwitchKey& a, const ckks::KeySwitchKey& b) {
    EXPECT_TRUE(a.digits() == b.digits());
  };
  {
    std::string seeded = saved(rk, Compression::none), full = saved(rkFull, Compression::none);
    // One of two halves is stored, so the ratio is near 0.5; the margin up to 0.55 is for headers
    // and seeds.
    EXPECT_LT(seeded.size(), full.size() * 0.55);
    for (const std::string& bytes : {seeded, full}) {
      ckks::RelinKeys back;
      std::istringstream is(bytes);
      EXPECT_EQ(Serialization::load(*k.ctx, is, back), bytes.size());
      sameDigits(back.key(), rk.key());
    }
    // A loaded seeded key keeps its seeds and saves seeded again.
    ckks::RelinKeys back;
    std::istringstream is(seeded);
    Serialization::load(*k.ctx, is, back);
    // Byte equality holds only if the seeds survive the load; a key that had lost them would be
    // written in full.
    EXPECT_EQ(saved(back, Compression::none), seeded);
    // The first word of the stored half must lie below its prime.
    std::string bad = seeded;
    // Header 24, a word of 8, the parameter id 32, four words, one byte and the 64-byte seed: the
    // first residue is at 161.
    const std::size_t firstWord = 24 + 8 + 32 + 8 * 4 + 1 + 64;
    setWord(bad, firstWord, k.ctx->prime(0).value());
    expectInvalid(bad, back, "KSwitchKeys data is invalid");
    expectInvalid(seeded.substr(0, seeded.size() - 8), back, "KSwitchKeys data is invalid");
  }
  {
    std::string seeded = saved(k.pk, Compression::none), full = saved(pkFull, Compression::none);
    EXPECT_LT(seeded.size(), full.size() * 0.55);
    ckks::PublicKey back;
    std::istringstream is(seeded);
    Serialization::load(*k.ctx, is, back);
    EXPECT_TRUE(back.data() == k.pk.data());
  }
  {
    std::string seeded = saved(gk, Compression::zstd), mixed = saved(gkMixed, Compression::none);
    // Uncompressed, two seeded keys against a seeded and a full one would be 2 halves to 3, about
    // 0.67. The bound is met only because seeded is also compressed while mixed is not.
    EXPECT_LT(seeded.size(), mixed.size() * 0.55);
    for (const std::string& bytes : {seeded, mixed}) {
      ckks::GaloisKeys back;
      std::istringstream is(bytes);
      Serialization::load(*k.ctx, is, back);
      ASSERT_EQ(back.elements(), gk.elements());
      for (std::uint64_t g : gk.elements()) sameDigits(back.key(g), gk.key(g));
    }
  }
}

TEST(SerializationTest, EncapsulationKeysRoundTripAndAreValidated) {
  Kit& k = kit();
  ckks::EncapsulationKeys keys;
  k.keygen.createEncapsulationKeys(16, keys);
  std::string good = saved(keys, Compression::none);
  ckks::EncapsulationKeys loaded;
  std::istringstream is(good);
  EXPECT_EQ(Serialization::load(*k.ctx, is, loaded), good.size());
  EXPECT_EQ(loaded.hammingWeight(), 16u);
  // Both directions are compared, to sparse and to dense, since each has its own key data.
  EXPECT_TRUE(loaded.toSparse() == keys.toSparse());
  EXPECT_TRUE(loaded.toDense().digits() == keys.toDense().digits());

  const std::string msg = "KSwitchKeys data is invalid";
  // Three 8-byte words follow the header, with the weight first and the number of special rows
  // third, so the key words begin at 48.
  const std::size_t body = 24, words = body + 24;
  ckks::EncapsulationKeys target = keys;
  std::string bad = good;
  setWord(bad, body, 0); // weight 0
  expectInvalid(bad, target, msg);
  bad = good;
  setWord(bad, body + 16, 3); // another number of special rows
  expectInvalid(bad, target, msg);
  bad = good;
  // First word of the second row: a special prime's residue, which must lie below that prime.
  setWord(bad, words + 8 * k.ctx->polyDegree(), k.ctx->prime(k.ctx->primes().size() - 1).value());
  expectInvalid(bad, target, msg);
  expectInvalid(good.substr(0, good.size() - 8), target, msg);
  EXPECT_TRUE(target.toSparse() == keys.toSparse());
  Kit other(makeContext(2048, {40, 30, 30, 40}));
  ckks::EncapsulationKeys foreign;
  other.keygen.createEncapsulationKeys(16, foreign);
  expectInvalid(saved(foreign, Compression::zstd), target, msg);
}

// Damages saved objects at random and accepts two outcomes: the load succeeds, or it throws
// logic_error with the usual text. Any other exception leaves the loop and fails the test.
TEST(SerializationTest, FuzzedBuffersAreRejectedOrLoadValidObjects) {
  Kit& k = kit();
  auto ct = k.encrypt(randomComplex(8, 5), scale40, 1);
  ckks::Plaintext pt;
  k.encoder.encode(0.5, k.ctx->level(1).parmsId, scale40, pt);
  // Keys saved seeded.
  ckks::RelinKeys rk;
  k.keygen.createRelinKeys(rk);
  ckks::EncapsulationKeys encapsulation;
  k.keygen.createEncapsulationKeys(8, encapsulation);
  // Each entry pairs saved bytes with a loader for the same type. The loaders make a fresh object
  // per call, so rounds don't affect each other.
  std::vector<std::pair<std::string, std::function<void(std::istream&)>>> cases = {
      {saved(ct, Compression::none), [&](std::istream& is) { ckks::Ciphertext c; Serialization::load(*k.ctx, is, c); }},
      {saved(ct, Compression::zstd), [&](std::istream& is) { ckks::Ciphertext c; Serialization::load(*k.ctx, is, c); }},
      {saved(pt, Compression::zstd), [&](std::istream& is) { ckks::Plaintext p; Serialization::load(*k.ctx, is, p); }},
      {saved(k.keygen.secretKey(), Compression::zstd),
       [&](std::istream& is) { ckks::SecretKey s; Serialization::load(*k.ctx, is, s); }},
      {saved(k.ctx->parameters(), Compression::none), [&](std::istream& is) { Serialization::loadParameters(is); }},
      {saved(k.pk, Compression::none), [&](std::istream& is) { ckks::PublicKey p; Serialization::load(*k.ctx, is, p); }},
      {saved(rk, Compression::none), [&](std::istream& is) { ckks::RelinKeys r; Serialization::load(*k.ctx, is, r); }},
      {saved(encapsulation, Compression::none),
       [&](std::istream& is) { ckks::EncapsulationKeys e; Serialization::load(*k.ctx, is, e); }},
  };
  std::mt19937_64 rng(42);
  int rejected = 0, total = 0;
  for (auto& [bytes, load] : cases) {
    for (int round = 0; round < 150; ++round) {
      std::string m = bytes;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        // Odd rounds edit anywhere; even rounds stay within the first 120 bytes, where the header
        // and the size fields lie, which random positions in a long key would seldom hit. The
        // bound is worked out again for each edit because a cut may have shortened m.
        std::size_t at = rng() % std::min<std::size_t>(m.size(), round % 2 ? m.size() : 120);
        switch (rng() % 3) {
        case 0: m[at] = static_cast<char>(rng()); break;
        case 1: m[at] ^= static_cast<char>(1 << (rng() % 8)); break;
        default: m.resize(at); break;
        }
        // A cut at position 0 leaves nothing to edit, and the next draw would compute a remainder
        // by zero.
        if (m.empty()) break;
      }
      std::istringstream is(m);
      ++total;
      try {
        load(is);
      } catch (const std::logic_error& e) {
        ++rejected;
        EXPECT_NE(std::string(e.what()).find("data is invalid"), std::string::npos) << e.what();
      }
    }
  }
  // Not every edit can be detected: a flipped low bit in a residue usually leaves it below its
  // prime, and the object is still valid. So only more than half of the 1200 loads must be
  // refused.
  EXPECT_GT(rejected, total / 2);
}

TEST(SerializationTest, HighlyCompressedKeysAreRefusedBeforeInflating) {
  // A valid header of Galois keys whose zstd body would inflate 64 MiB of zeros.
  std::vector<char> zeros(64 << 20, 0);
  std::string packed(ZSTD_compressBound(zeros.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), zeros.data(), zeros.size(), 1));
  // The header is built by hand: eight leading bytes, then the inflated and the packed size as
  // 8-byte words, lowest byte first. That makes the 24 bytes the other tests skip. Both sizes are
  // true, so the refusal can't come from a mismatch between them.
  std::string bytes = {'U', 'L', 'V', 'K', 1, 7, 1, 0};
  for (std::uint64_t v : {static_cast<std::uint64_t>(zeros.size()), static_cast<std::uint64_t>(packed.size())})
    for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<char>(v >> (8 * b)));
  bytes += packed;
  ckks::GaloisKeys keys;
  expectInvalid(bytes, keys, "KSwitchKeys data is invalid");
}

// Galois keys are checked and expanded over the threads while the keys after them are still read: a fault in any
// key, or a cut anywhere, refuses the whole object and leaves the target as it was.
TEST(SerializationTest, GaloisKeysCheckedWhileReadRefuseAFaultAnywhere) {
  Kit& k = kit();
  ckks::GaloisKeys gk;
  k.keygen.createGaloisKeysForSteps({1, 2, 3, 5, -1, -4, 0}, gk);
  const int threads = ckks::Parallel::getThreadCount();
  // Forces several threads even on a machine with one core, so that keys are checked while others
  // are read. The old count is read before this line and put back by Restore, whichever way the
  // test ends.
  ckks::Parallel::setThreadCount(4);
  struct Restore {
    int threads;
    ~Restore() { ckks::Parallel::setThreadCount(threads); }
  } restore{threads};
  ckks::GaloisKeys keep;
  // Holds fewer keys than gk, so keys left behind by a partial load would change its element list.
  k.keygen.createGaloisKeysForSteps({1}, keep);
  for (bool seededForm : {true, false}) {
    SCOPED_TRACE(seededForm);
    ckks::GaloisKeys source = gk;
    if (!seededForm)
      for (std::uint64_t g : gk.elements()) source.insert(g).uniformSeeds().clear();
    const std::string good = saved(source, Compression::none);
    ckks::GaloisKeys back;
    std::istringstream is(good);
    EXPECT_EQ(Serialization::load(*k.ctx, is, back), good.size());
    ASSERT_EQ(back.elements(), gk.elements());
    for (std::uint64_t g : gk.elements()) EXPECT_TRUE(back.key(g).digits() == gk.key(g).digits());

    // A residue at its prime in the first key's first word, then in the last word of the last key.
    const std::size_t firstWord = 24 + 8 + 8 + 8 + 32 + 8 * 4 + 1 + (seededForm ? 64 : 0);
    ckks::GaloisKeys target = keep;
    // Rows follow the order of the primes. Row 0 is hit at its first word, and the last row at the
    // final 8 bytes of the data, each with the prime of its own row.
    for (std::size_t row : {std::size_t{0}, k.ctx->keyLevel().primeCount - 1}) {
      std::string bad = good;
      setWord(bad, row == 0 ? firstWord : good.size() - 8, k.ctx->prime(row).value());
      expectInvalid(bad, target, "KSwitchKeys data is invalid");
    }
    // The first cut removes whole keys from the end after earlier ones were read; the second
    // removes a single word of the last key.
    for (std::size_t cut : {good.size() / 3, good.size() - 8})
      expectInvalid(good.substr(0, cut), target, "KSwitchKeys data is invalid");
    ASSERT_EQ(target.elements(), keep.elements());
    EXPECT_TRUE(target.key(keep.elements()[0]).digits() == keep.key(keep.elements()[0]).digits());
  }
}
