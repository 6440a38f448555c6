/*
 * Checks the BLAKE2b hash, its extendable-output form and the random generator against outside
 * references and against themselves. Stored vectors and OpenSSL confirm the values. Further tests
 * confirm that cutting the input or output into pieces changes nothing. The last two step through
 * the kernels up to the detected one: one pins a digest of the generator's stream, the other
 * compares reads with the portable code. The chosen kernel is shared state, so those two restore
 * it through a guard.
 */
#include "ckks/word/Blake2.h"
#include "ckks/word/RandomGenerator.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Kat {
  std::string hash;
  std::vector<std::uint8_t> in, key, out;
};

// Turns pairs of hex digits into bytes: "0aff" gives 10 and 255. An empty string gives an empty
// vector, which the vectors use for a missing input or key; a trailing odd digit is dropped.
std::vector<std::uint8_t> fromHex(const std::string& s) {
  std::vector<std::uint8_t> v;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return v;
}

std::string testDataDir() {
  // Without the variable the path is relative to the working directory, one level up.
  const char* src = std::getenv("ULVARIX_TEST_SOURCE_DIR");
  return std::string(src ? src : "..") + "/tests/ckks/data/";
}

// The file is a flat list of objects with four string fields; a full JSON parser is not needed.
std::string field(const std::string& obj, const std::string& name) {
  // The quotes are part of the search, so a short name such as "in" can't match inside a longer
  // word.
  auto k = obj.find("\"" + name + "\"");
  if (k == std::string::npos) return {};
  auto q1 = obj.find('"', obj.find(':', k) + 1);
  auto q2 = obj.find('"', q1 + 1);
  return obj.substr(q1 + 1, q2 - q1 - 1);
}

// Cuts the text at braces, which works because the objects are not nested. A file that can't be
// opened yields no entries, and the caller's count check reports it.
std::vector<Kat> loadKats() {
  std::ifstream f(testDataDir() + "blake2b-blake2xb-kat.json");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  std::vector<Kat> kats;
  std::size_t pos = 0;
  while ((pos = text.find('{', pos)) != std::string::npos) {
    auto end = text.find('}', pos);
    std::string obj = text.substr(pos, end - pos);
    kats.push_back({field(obj, "hash"), fromHex(field(obj, "in")), fromHex(field(obj, "key")), fromHex(field(obj, "out"))});
    pos = end;
  }
  return kats;
}

} // namespace

TEST(Blake2Test, KnownAnswers) {
  auto kats = loadKats();
  ASSERT_EQ(kats.size(), 1024u) << "test vectors not found under " << testDataDir();
  int checked = 0;
  for (const auto& k : kats) {
    // The output length is an input too: BLAKE2 mixes it into its parameters, so a shorter digest
    // is not a prefix of a longer one.
    std::vector<std::uint8_t> out(k.out.size());
    if (k.hash == "blake2b") {
      ckks::Blake2b::hash(out.data(), out.size(), k.in.data(), k.in.size(), k.key.data(), k.key.size());
    } else {
      ASSERT_EQ(k.hash, "blake2xb");
      ckks::Blake2xb::hash(out.data(), static_cast<std::uint32_t>(out.size()), k.in.data(), k.in.size(), k.key.data(),
                           k.key.size());
    }
    ASSERT_EQ(out, k.out) << k.hash << " input length " << k.in.size() << " key length " << k.key.size();
    ++checked;
  }
  EXPECT_EQ(checked, 1024);
}

TEST(Blake2Test, MatchesOpenSslForManyLengthsAndSplitUpdates) {
  ckks::RandomGenerator gen(ckks::Seed{1, 2, 3, 4, 5, 6, 7, 8});
  // Lengths on either side of one and two 128-byte blocks, plus empty input. A full last block is
  // the delicate case, since it must be held back until it is known to be final.
  for (std::size_t len : {0u, 1u, 127u, 128u, 129u, 255u, 256u, 257u, 1000u, 5000u}) {
    std::vector<std::uint8_t> in(len);
    gen.generate(in.data(), in.size());
    std::uint8_t ref[64];
    unsigned refLen = 0;
    ASSERT_EQ(EVP_Digest(in.data(), in.size(), ref, &refLen, EVP_blake2b512(), nullptr), 1);
    ASSERT_EQ(refLen, 64u);
    // Feed the input in uneven pieces so block boundaries fall everywhere.
    ckks::Blake2b h(64);
    // Pieces grow as 1, 4, 13, 40, 121 and so on. For 129 bytes the fifth is cut to the 71 that
    // remain. With length 0 update is never called.
    std::size_t off = 0, step = 1;
    while (off < len) {
      std::size_t take = std::min(step, len - off);
      h.update(in.data() + off, take);
      off += take;
      step = step * 3 + 1;
    }
    std::uint8_t out[64];
    h.final(out);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 64), std::vector<std::uint8_t>(ref, ref + 64)) << len;
  }
}

TEST(Blake2Test, XofReadInPiecesEqualsOneRead) {
  std::uint8_t key[64] = {9};
  ckks::Blake2xb a(ckks::Blake2xb::unknownLength, key, 64);
  ckks::Blake2xb b(ckks::Blake2xb::unknownLength, key, 64);
  a.finalize();
  b.finalize();
  std::vector<std::uint8_t> whole(1000), pieces(1000);
  a.read(whole.data(), whole.size());
  // Piece sizes rise by 7, so reads of 1, 8 and 15 bytes start at 0, 1 and 9; min cuts the last
  // one to fit.
  for (std::size_t off = 0, step = 1; off < pieces.size(); off += step, step += 7)
    b.read(pieces.data() + off, std::min(step, pieces.size() - off));
  EXPECT_EQ(whole, pieces);
}

TEST(Blake2Test, BadArgumentsAreRejected) {
  // Output and key lengths end at 64 bytes, and an output of 0 is refused as well.
  EXPECT_THROW(ckks::Blake2b(0), std::invalid_argument);
  EXPECT_THROW(ckks::Blake2b(65), std::invalid_argument);
  std::uint8_t key[65] = {};
  EXPECT_THROW(ckks::Blake2b(64, key, 65), std::invalid_argument);
  // A fixed output length is a limit: asking for 11 of 10 declared bytes must throw rather than go
  // on.
  ckks::Blake2xb x(10);
  x.finalize();
  std::uint8_t out[11];
  EXPECT_THROW(x.read(out, 11), std::length_error);
}

TEST(RandomGeneratorTest, SameSeedSameStreamOtherSeedOtherStream) {
  ckks::Seed s{11, 22, 33, 44, 55, 66, 77, 88};
  ckks::RandomGenerator a(s), b(s);
  ckks::Seed t = s;
  // A single changed bit in the last seed word must be enough, which shows that the whole seed is
  // used.
  t[7] ^= 1;
  ckks::RandomGenerator c(t);
  std::vector<std::uint8_t> x(10000), y(10000), z(10000);
  a.generate(x.data(), x.size());
  // Pieces across the internal buffer boundary give the same bytes.
  for (std::size_t off = 0, step = 1; off < y.size(); off += step, step = step * 2 + 1)
    b.generate(y.data() + off, std::min(step, y.size() - off));
  c.generate(z.data(), z.size());
  EXPECT_EQ(x, y);
  EXPECT_NE(x, z);
}

TEST(RandomGeneratorTest, UniformBelowStaysInRangeAndCoversIt) {
  ckks::RandomGenerator g(ckks::Seed{1});
  std::vector<int> counts(7, 0);
  for (int i = 0; i < 7000; ++i) {
    auto v = g.uniformBelow(7);
    ASSERT_LT(v, 7u);
    ++counts[v];
  }
  // About 1000 hits are expected per value. 800 lies more than six standard deviations below, and
  // the fixed seed makes the counts repeat anyway.
  for (int c : counts) EXPECT_GT(c, 800);
  EXPECT_THROW(g.uniformBelow(0), std::invalid_argument);
  double d = g.uniformDouble();
  EXPECT_GE(d, 0.0);
  EXPECT_LT(d, 1.0);
}

TEST(RandomGeneratorTest, OsSeedsDiffer) { EXPECT_NE(ckks::randomSeed(), ckks::randomSeed()); }

namespace {

std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Restores the best kernel when a test that lowered it ends.
struct KernelGuard {
  ~KernelGuard() { ckks::setBlake2Kernel(ckks::blake2DetectedKernel()); }
};

} // namespace

// The seeded stream is what secret keys are drawn from: it must never change.
TEST(RandomGeneratorTest, StreamIsPinned) {
  KernelGuard guard;
  // Kernel values run upward from 0, so the loop covers each one up to the detected one.
  for (int k = 0; k <= static_cast<int>(ckks::blake2DetectedKernel()); ++k) {
    ckks::setBlake2Kernel(static_cast<ckks::Blake2Kernel>(k));
    ckks::RandomGenerator g(ckks::Seed{1, 2, 3, 4, 5, 6, 7, 8});
    std::vector<std::uint8_t> buf(1 << 20);
    // Two reads of unequal size, so the pinned digest also covers a continuation from the middle
    // of the stream.
    g.generate(buf.data(), 1000);
    g.generate(buf.data() + 1000, buf.size() - 1000);
    std::uint8_t d[32];
    ckks::Blake2b::hash(d, 32, buf.data(), buf.size());
    EXPECT_EQ(hex(d, 32), "eda54c0f2ebb9524326d6b41bb19cc8ac1199d2bf43a02db2e096cb36f752855") << "kernel " << k;
  }
}

// Runs of whole blocks go through the vector kernels, single blocks through the scalar path: reads of
// every shape must give the same bytes on every kernel, for fixed and open-ended outputs.
TEST(Blake2Test, XofKernelsAgreeWithTheScalarPath) {
  KernelGuard guard;
  std::uint8_t key[64];
  for (int i = 0; i < 64; ++i) key[i] = static_cast<std::uint8_t>(3 * i + 1);
  // 19301 bytes, so the output ends in a partial block of 37.
  const std::uint32_t fixedLength = 64 * 301 + 37;
  for (std::uint32_t length : {ckks::Blake2xb::unknownLength, fixedLength}) {
    std::size_t total = length == ckks::Blake2xb::unknownLength ? 64 * 517 + 11 : length;
    // Reference: 32-byte reads never cover a whole block, so every block is made alone by the scalar code.
    ckks::setBlake2Kernel(ckks::Blake2Kernel::Portable);
    ckks::Blake2xb ref(length, key, 64);
    ref.update("kernel", 6);
    ref.finalize();
    std::vector<std::uint8_t> expected(total);
    for (std::size_t off = 0; off < total; off += 32) ref.read(expected.data() + off, std::min<std::size_t>(32, total - off));
    for (int k = 0; k <= static_cast<int>(ckks::blake2DetectedKernel()); ++k) {
      ckks::setBlake2Kernel(static_cast<ckks::Blake2Kernel>(k));
      // Sets where the long reads begin: at the start after an empty read, inside the first block,
      // exactly on a block, and 3 bytes past the ninth.
      for (std::size_t firstRead : {std::size_t{0}, std::size_t{5}, std::size_t{64}, std::size_t{64 * 9 + 3}}) {
        ckks::Blake2xb x(length, key, 64);
        x.update("kernel", 6);
        x.finalize();
        std::vector<std::uint8_t> got(total);
        x.read(got.data(), firstRead);
        // Long uneven reads: runs of every length modulo the vector width, starting inside and on blocks.
        for (std::size_t off = firstRead, step = 200; off < total; off += step, step = step * 5 / 3 + 61)
          x.read(got.data() + off, std::min(step, total - off));
        ASSERT_EQ(got, expected) << "kernel " << k << " first read " << firstRead << " length " << length;
      }
    }
  }
}
