/*
 * Checks that PseudoRandomGenerator gives a repeatable byte stream for a given seed, that words
 * and bytes come from the same stream, and that copies share their position in it. Unseeded
 * generators must differ.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "hebase/utils/PseudoRandomGenerator.h"

using namespace ulvarix;

namespace {

std::vector<unsigned char> draw(PseudoRandomGenerator& prg, unsigned long count)
{
  std::vector<unsigned char> bytes(count);
  prg.generate(bytes.data(), count);
  return bytes;
}

} // namespace

TEST(PseudoRandomGeneratorTest, sameSeedSameStreamAndShortSeedsArePaddedWithZeros)
{
  PseudoRandomGenerator a({42});
  PseudoRandomGenerator b({42, 0, 0, 0, 0, 0, 0, 0});
  PseudoRandomGenerator c({43});
  std::vector<unsigned char> fromA = draw(a, 100);
  EXPECT_EQ(fromA, draw(b, 100));
  EXPECT_NE(fromA, draw(c, 100));
}

TEST(PseudoRandomGeneratorTest, wordsAreTheNextEightBytesLittleEndian)
{
  PseudoRandomGenerator a({7, 8});
  PseudoRandomGenerator b({7, 8});
  std::vector<unsigned char> bytes = draw(a, 8);
  unsigned long long expected = 0;
  // The last byte goes in first and ends up highest, so bytes[0] is the low byte of the word.
  for (int i = 7; i >= 0; --i)
    expected = (expected << 8) | bytes[i];
  EXPECT_EQ(expected, b.generate());
}

TEST(PseudoRandomGeneratorTest, copiesShareOneStream)
{
  PseudoRandomGenerator a({1});
  PseudoRandomGenerator copy = a;
  PseudoRandomGenerator reference({1});
  // The copy continues where the original stopped: its first word is the second word of the
  // reference.
  unsigned long long first = a.generate();
  unsigned long long second = copy.generate();
  EXPECT_EQ(first, reference.generate());
  EXPECT_EQ(second, reference.generate());
}

TEST(PseudoRandomGeneratorTest, refusesLongSeedsAndSystemSeedsDiffer)
{
  try {
    // Nine words are one more than the seed can hold.
    PseudoRandomGenerator tooLong(std::vector<unsigned long long>(9, 1));
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("seed must be at most 8 elements long", e.what());
  }
  PseudoRandomGenerator x, y;
  // Two independent 32-byte draws coincide with negligible probability.
  EXPECT_NE(draw(x, 32), draw(y, 32));
}
