/*
 * Checks how a number layout is described, which layouts are refused, and that a layout survives
 * saving and loading. Factories build the layouts, and a bad size or fraction raises a
 * runtime_error with a fixed message.
 */
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "math/aes/NumberConfig.h"

using namespace ulvarix;

TEST(NumberConfigTest, FactoriesAndQueries)
{
  NumberConfig b = NumberConfig::bit();
  EXPECT_TRUE(b.isBit());
  EXPECT_EQ(b.getNumBits(), 1);
  EXPECT_FALSE(b.isSigned());
  // A default layout is signed, unlike the single bit above.
  EXPECT_TRUE(NumberConfig().isSigned());

  NumberConfig f = NumberConfig::floatingPoint(SIZE_16_BIT);
  EXPECT_TRUE(f.isFloatingPoint());
  EXPECT_EQ(f.getNumBits(), 16);
  EXPECT_TRUE(f.isSigned());

  // Fixed point with no fractional bits remains a separate kind from an integer, though both hold
  // whole numbers.
  NumberConfig x = NumberConfig::fixedPoint(SIZE_32_BIT, SIGNED, 0);
  EXPECT_TRUE(x.isFixedPoint());
  EXPECT_FALSE(x.isInteger());
  // The sign takes one of the 8 bits, so a signed fraction has at most 7 bits and an unsigned one
  // 8.
  EXPECT_EQ(NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 7).getFixedPointFracBits(), 7u);
  EXPECT_NO_THROW(NumberConfig::fixedPoint(SIZE_8_BIT, UNSIGNED, 8));
  EXPECT_TRUE(NumberConfig::integer(SIZE_8_BIT, UNSIGNED).isInteger());
}

TEST(NumberConfigTest, RejectsBadArguments)
{
  // The lambda returns void, as FAIL() requires, and a failure inside it does not stop the calls
  // that follow.
  auto expectMsg = [](auto f, const char* msg) {
    try {
      f();
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), msg);
    }
  };
  expectMsg([] { NumberConfig::integer(SIZE_1_BIT, SIGNED); }, "A single bit cannot represent an integer");
  expectMsg([] { NumberConfig::fixedPoint(SIZE_1_BIT, SIGNED, 0); },
            "A single bit cannot represent a fixed point fraction");
  expectMsg([] { NumberConfig::fixedPoint(static_cast<NumberSize>(7), SIGNED, 0); },
            "Unknown or unsupported number of bits");
  expectMsg([] { NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 8); },
            "A fixed point fraction with 7 magnitude bits cannot contain 8 fractional part bits");
  expectMsg([] { NumberConfig::floatingPoint(SIZE_8_BIT); }, "Floating point is supported for 16 or 32 bits only");
  // Querying the size inside the lambda lets the error come from either the factory or the query.
  expectMsg([] { NumberConfig::integer(static_cast<NumberSize>(9), SIGNED).getNumBits(); },
            "Unknown or unsupported number of bits");
}

TEST(NumberConfigTest, SaveLoadRoundTrip)
{
  NumberConfig c = NumberConfig::fixedPoint(SIZE_16_BIT, UNSIGNED, 4);
  std::stringstream ss;
  // Both save and load return the number of bytes they handled, which must agree with the stream's
  // size.
  EXPECT_EQ(c.save(ss), 21);
  EXPECT_EQ(ss.str().size(), 21u);
  NumberConfig d;
  EXPECT_EQ(d.load(ss), 21);
  EXPECT_EQ(c, d);

  // A fractional-bit count beyond the limit is refused.
  std::string bytes = ss.str();
  // str() returns the whole buffer even after load has read it, so the copy is a full record. Only
  // this byte differs, and the refusal comes from its value and not from missing data.
  bytes[13 + 2] = 0x7f;
  std::stringstream bad(bytes);
  EXPECT_THROW(d.load(bad), std::runtime_error);
}
