/*
 * Pins down the binary format that BinIoUtils writes and checks that its readers refuse damaged
 * input. The first test compares written bytes with literal ones, the second reads a mixed
 * sequence back, and the rest feed the readers wrong lengths, counts and limits. Numbers are
 * stored low byte first, and strings and vectors start with a 32-bit length or count. Nothing in
 * the stream names the type of a value, so reads must follow the exact order of the writes.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "hebase/utils/BinIoUtils.h"
#include "../TestUtils.h"

using namespace ulvarix;
using ulvarix::hetest::errorOf;

namespace {

// Takes ints so that values such as 0xfe can be listed without a narrowing error, then casts each
// one to char. Zero bytes are kept, because the string grows by push_back and not from a C string.
std::string bytes(std::initializer_list<int> b)
{
  std::string s;
  for (int c : b)
    s.push_back(static_cast<char>(c));
  return s;
}

// Gives f a fresh stream on each call, so the result holds the bytes of that one write only.
template <typename F>
std::string written(F f)
{
  std::ostringstream out;
  f(out);
  return out.str();
}

} // namespace

TEST(BinIoUtilsTest, byteLayouts)
{
  using B = BinIoUtils;
  EXPECT_EQ(written([](auto& o) { B::writeInt16(o, -2); }), bytes({0xfe, 0xff}));
  EXPECT_EQ(written([](auto& o) { B::writeInt32(o, 0x01020304); }), bytes({4, 3, 2, 1}));
  // The low byte 0x58 is 'X' and goes first, followed by 0x52 'R', 0x56 'V' and 0x55 'U'.
  EXPECT_EQ(written([](auto& o) { B::writeUint32(o, 0x55565258u); }), "XRVU");
  EXPECT_EQ(written([](auto& o) { B::writeInt64(o, -1); }), std::string(8, '\xff'));
  EXPECT_EQ(written([](auto& o) { B::writeSizeT(o, 258); }), bytes({2, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(written([](auto& o) { B::writeResultType(o, 7); }), bytes({7, 0, 0, 0}));
  EXPECT_EQ(written([](auto& o) { B::writeBool(o, true); }), bytes({1}));
  // An absent value takes one zero byte. A present one is a 1 followed by the four-byte integer,
  // as the next check shows.
  EXPECT_EQ(written([](auto& o) { B::writeOptionalDimInt(o, std::nullopt); }), bytes({0}));
  EXPECT_EQ(written([](auto& o) { B::writeOptionalDimInt(o, 7); }), bytes({1, 7, 0, 0, 0}));
  EXPECT_EQ(written([](auto& o) { B::writeDouble(o, 1.0); }), bytes({0, 0, 0, 0, 0, 0, 0xf0, 0x3f}));
  // A long double is stored in the same eight bytes as a double, so its size in the file doesn't
  // depend on the platform's own long double.
  EXPECT_EQ(written([](auto& o) { B::writeLongDouble(o, 1.0L); }), bytes({0, 0, 0, 0, 0, 0, 0xf0, 0x3f}));
  // The stored length counts the closing zero byte, so an empty string has length 1 and "abc" has
  // length 4.
  EXPECT_EQ(written([](auto& o) { B::writeString(o, ""); }), bytes({1, 0, 0, 0, 0}));
  EXPECT_EQ(written([](auto& o) { B::writeString(o, "abc"); }), bytes({4, 0, 0, 0, 'a', 'b', 'c', 0}));
  EXPECT_EQ(written([](auto& o) { B::writeDimIntVector(o, {5, -1}); }),
            bytes({2, 0, 0, 0, 5, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(written([](auto& o) { B::writeStringVector(o, {"a"}); }), bytes({1, 0, 0, 0, 2, 0, 0, 0, 'a', 0}));
  // Four bytes of count plus one element of two 8-byte doubles.
  EXPECT_EQ(written([](auto& o) { B::writeComplexVector(o, {{1, 2}}); }).size(), 4u + 16u);
}

TEST(BinIoUtilsTest, roundTrip)
{
  // All values share one stream, so a reader that takes one byte too many or too few also spoils
  // the checks after it.
  std::stringstream s;
  BinIoUtils::writeInt16(s, -5);
  BinIoUtils::writeUint64(s, std::numeric_limits<uint64_t>::max());
  BinIoUtils::writeComplex(s, {1.5, -2.5});
  BinIoUtils::writeOptionalDimInt(s, 9);
  BinIoUtils::writeOptionalDimInt(s, std::nullopt);
  BinIoUtils::writeString(s, "");
  BinIoUtils::writeDoubleVector(s, {0.5, -3});
  BinIoUtils::writeInt32Vector(s, {1, 2, 3});
  BinIoUtils::writeUint64Vector(s, {42});
  BinIoUtils::writeComplexVector(s, {{0, 1}});
  BinIoUtils::writeStringVector(s, {"x", "yz"});
  BinIoUtils::writeBool(s, false);

  EXPECT_EQ(BinIoUtils::readInt16(s), -5);
  EXPECT_EQ(BinIoUtils::readUint64(s), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(BinIoUtils::readComplex(s), std::complex<double>(1.5, -2.5));
  EXPECT_EQ(BinIoUtils::readOptionalDimInt(s), std::optional<int32_t>(9));
  EXPECT_EQ(BinIoUtils::readOptionalDimInt(s), std::nullopt);
  EXPECT_EQ(BinIoUtils::readString(s, 10240), "");
  EXPECT_EQ(BinIoUtils::readDoubleVector(s, 100000), (std::vector<double>{0.5, -3}));
  // The limit equals the stored count here: a maximum is inclusive.
  EXPECT_EQ(BinIoUtils::readInt32Vector(s, 3), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(BinIoUtils::readUint64Vector(s, 1), (std::vector<uint64_t>{42}));
  EXPECT_EQ(BinIoUtils::readComplexVector(s, 1), (std::vector<std::complex<double>>{{0, 1}}));
  EXPECT_EQ(BinIoUtils::readStringVector(s, 100000, 1024), (std::vector<std::string>{"x", "yz"}));
  EXPECT_FALSE(BinIoUtils::readBool(s));
}

TEST(BinIoUtilsTest, stringLimitsAndCorruption)
{
  // Builds a string record with a chosen length field and as many zero bytes behind it. A zero or
  // negative length gets no payload, as does one of 20000 or more.
  auto lengthField = [](int32_t len) {
    std::stringstream s;
    BinIoUtils::writeInt32(s, len);
    s << std::string(len > 0 && len < 20000 ? len : 0, '\0');
    return s;
  };
  {
    auto s = lengthField(10240);
    // The limit applies to the stored length, closing zero included, so 10240 passes and leaves
    // 10239 characters.
    EXPECT_EQ(BinIoUtils::readString(s, 10240).size(), 10239u);
  }
  {
    auto s = lengthField(10241);
    EXPECT_EQ(errorOf([&] { BinIoUtils::readString(s, 10240); }),
              "Input stream is corrupt.\nAttempting to load from stream a string of size 10241 where the expected "
              "maximum at current position is 10240");
  }
  {
    auto s = lengthField(10241);
    // A maximum of -1 lifts the limit, so the length refused just above is now read. Other
    // negative maximums are errors, as the next case shows.
    EXPECT_EQ(BinIoUtils::readString(s, -1).size(), 10240u);
  }
  {
    auto s = lengthField(5);
    EXPECT_EQ(errorOf([&] { BinIoUtils::readString(s, -2); }), "Internal error. Maximum length too large");
  }
  {
    auto s = lengthField(0);
    // Length 0 leaves no room for the closing zero byte, which even an empty string has.
    EXPECT_EQ(errorOf([&] { BinIoUtils::readString(s, 100); }), "illegal string");
  }
  {
    auto s = lengthField(-3);
    // A negative length gives std::length_error, which is not a std::runtime_error, so a caller
    // that catches only the latter will miss it.
    EXPECT_THROW(BinIoUtils::readString(s, 100), std::length_error);
  }
  {
    // All three announced bytes are there, but the last one is 'c' instead of the closing zero.
    std::stringstream s(bytes({3, 0, 0, 0, 'a', 'b', 'c'}));
    EXPECT_EQ(errorOf([&] { BinIoUtils::readString(s, 100); }), "illegal string");
  }
}

TEST(BinIoUtilsTest, checkedReaders)
{
  auto int32Stream = [](int32_t v) {
    std::stringstream s;
    BinIoUtils::writeInt32(s, v);
    return s;
  };
  // Both ends of the range are valid values.
  for (int32_t ok : {0, 100000}) {
    auto s = int32Stream(ok);
    EXPECT_EQ(BinIoUtils::readInt32Checked(s, 0, 100000), ok);
  }
  {
    auto s = int32Stream(-1);
    EXPECT_EQ(errorOf([&] { BinIoUtils::readInt32Checked(s, 0, 100000); }),
              "BinIoUtils::readInt32Checked() failed: The loaded value (-1) doesn't fall in the specified valid range "
              "([0, 100000]).");
  }
  {
    auto s = int32Stream(100001);
    EXPECT_THROW(BinIoUtils::readDoubleVector(s, 100000), std::runtime_error);
  }
  {
    std::stringstream s;
    BinIoUtils::writeSizeT(s, 11);
    EXPECT_EQ(errorOf([&] { BinIoUtils::readSizeTChecked(s, 10); }),
              "BinIoUtils::readSizeTChecked() failed: the loaded value (11) is larger than the specified maximum (10).");
  }
  {
    auto s = int32Stream(0);
    EXPECT_TRUE(BinIoUtils::readStringVector(s, 100000, 1024).empty());
  }
  {
    auto s = int32Stream(3);
    EXPECT_EQ(errorOf([&] { BinIoUtils::readStringVector(s, 2, 1024); }),
              "Internal error. Number of elements exceeds maximum allowed");
  }
  // The stream stays empty on purpose. Bad limits must be reported with their own messages, not as
  // a failed read.
  std::stringstream unread;
  EXPECT_EQ(errorOf([&] { BinIoUtils::readStringVector(unread, 0, 5); }),
            "Internal error. Maximum number of elements and element length must be positive");
  // 2^31 is one more than a signed 32-bit count can hold.
  EXPECT_EQ(errorOf([&] { BinIoUtils::readStringVector(unread, int64_t(1) << 31, 5); }),
            "Internal error. Maximum number of elements and/or element length too large");
  // Each limit fits in 32 bits by itself, but together they would allow 2^60 bytes.
  EXPECT_EQ(errorOf([&] { BinIoUtils::readStringVector(unread, 1 << 30, 1 << 30); }),
            "Internal error. Maximum amount of data too large");
}

TEST(BinIoUtilsTest, shortReadsThrow)
{
  // Truncated data must never yield a value silently, whatever the stream's exception mask.
  std::stringstream s(bytes({1, 2}));
  EXPECT_THROW(BinIoUtils::readInt32(s), std::runtime_error);
  std::stringstream empty;
  EXPECT_THROW(BinIoUtils::readBool(empty), std::runtime_error);
  // Announces two integers but holds only one.
  std::stringstream vec(bytes({2, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_THROW(BinIoUtils::readInt32Vector(vec, 10), std::runtime_error);
  std::stringstream str(bytes({4, 0, 0, 0, 'a'}));
  EXPECT_THROW(BinIoUtils::readString(str, 10), std::runtime_error);
  std::stringstream withExceptions(bytes({1}));
  // With this mask the stream itself throws on the short read, and its exception reaches the
  // caller.
  withExceptions.exceptions(std::ios::badbit | std::ios::failbit);
  EXPECT_THROW(BinIoUtils::readDouble(withExceptions), std::ios_base::failure);
}

TEST(BinIoUtilsTest, countsBeyondTheRemainingInputAreRefusedBeforeAllocating)
{
  // Each count below is within the caller's limit but larger than what follows it: a few bytes must
  // not allocate gigabytes.
  auto counted = [](int32_t count, size_t following) {
    std::stringstream s;
    BinIoUtils::writeInt32(s, count);
    s << std::string(following, '\1');
    return s;
  };
  {
    auto s = counted(1 << 30, 8);
    EXPECT_EQ(errorOf([&] { BinIoUtils::readDoubleVector(s, 1 << 30); }),
              "Input stream is corrupt or truncated: it announces 1073741824 elements of at least 8 bytes, but "
              "only 8 bytes remain.");
  }
  {
    // Three complex values need 48 bytes, so this input is one byte short.
    auto s = counted(3, 47);
    EXPECT_THROW(BinIoUtils::readComplexVector(s, 10), std::runtime_error);
  }
  {
    auto s = counted(2000000000, 3);
    // The maximum of -1 sets no limit, so only the comparison with the remaining bytes can stop
    // this length.
    EXPECT_THROW(BinIoUtils::readString(s, -1), std::runtime_error);
  }
  {
    auto s = counted(1 << 20, 16);
    EXPECT_THROW(BinIoUtils::readStringVector(s, 1 << 20, 1024), std::runtime_error);
  }
  // Exactly enough input is accepted.
  auto s = counted(2, 8);
  EXPECT_EQ(BinIoUtils::readInt32Vector(s, 10).size(), 2u);
  // The vector used up the stream, yet a count of zero needs no bytes and must pass.
  EXPECT_NO_THROW(BinIoUtils::checkCountFitsInput(s, 0, 8));
}
