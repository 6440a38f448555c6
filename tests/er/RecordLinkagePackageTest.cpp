/*
 * Checks that a package of points, record indices and a linkage rule survives a trip through a
 * byte stream, and that bad input is refused with the held content unchanged. The stream holds a
 * negative version mark, the entry count, each point with its own index count and indices, and
 * last the rule. Some tests let save write these bytes and others write them by hand, so a change
 * of the layout must be made in both. Because load also takes the rule from the stream, the rule
 * that a package was built with does not outlive a successful load.
 */
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include <gtest/gtest.h>
#include "er/ErTestUtils.h"
#include "er/RecordLinkagePackage.h"
#include "hebase/utils/BinIoUtils.h"

namespace ulvarix {
namespace er {
namespace {

SerializedPoint pointOf(char fill)
{
  SerializedPoint p;
  p.chars.fill(fill);
  return p;
}

TEST(RecordLinkagePackageTest, SavesInOrderAndLoadsBack)
{
  RecordLinkageConfig c = makeTestConfig();
  RecordLinkageRule rule(c);
  rule.setField("last", RL_RULE_EQUAL);
  RecordLinkagePackage empty(rule);
  std::stringstream es;
  empty.save(es);
  RecordLinkagePackage loadedEmpty{RecordLinkageRule(RecordLinkageConfig{})};
  loadedEmpty.load(es);
  EXPECT_TRUE(loadedEmpty == empty);
  // The version mark, then the entry count.
  EXPECT_EQ(es.str().substr(0, 8), std::string("\xfe\xff\xff\xff", 4) + std::string(4, '\0'));

  RecordLinkagePackage p(rule);
  p.pointToRecords[pointOf('B')] = {7, 2};
  p.pointToRecords[pointOf('A')] = {1};
  std::stringstream ss;
  const std::streamoff written = p.save(ss);
  const std::string bytes = ss.str();
  // Point 'B' was added first, yet 'A' comes right after the two 4-byte integers: entries are
  // written in point order, not in order of insertion.
  EXPECT_EQ(bytes.substr(8, 130), std::string(130, 'A'));
  // The braces keep this a variable; with RecordLinkageRule(c) in plain parentheses it would
  // declare a function.
  RecordLinkagePackage loaded(RecordLinkageRule{c});
  EXPECT_EQ(loaded.load(ss), written);
  EXPECT_TRUE(loaded == p);

  RecordLinkagePackage other = p;
  other.pointToRecords[pointOf('B')] = {7, 3};
  EXPECT_TRUE(other != p);
  other = p;
  other.rule.setField("city", RL_RULE_EQUAL);
  EXPECT_TRUE(other != p);
}

TEST(RecordLinkagePackageTest, DuplicatePointKeepsLastListAndBadIndicesAreRefused)
{
  RecordLinkageConfig c = makeTestConfig();
  RecordLinkageRule rule(c);
  std::stringstream ss;
  BinIoUtils::writeInt32(ss, -RecordLinkagePackage::FORMAT_VERSION);
  BinIoUtils::writeInt32(ss, 2);
  // Both entries carry point 'C', first with {4} and then with {9}. The second list replaces the
  // first instead of merging into {4, 9}.
  for (int32_t idx : {4, 9}) {
    pointOf('C').save(ss);
    BinIoUtils::writeInt32(ss, 1);
    BinIoUtils::writeInt32(ss, idx);
  }
  rule.save(ss);
  RecordLinkagePackage p(rule);
  p.load(ss);
  ASSERT_EQ(p.pointToRecords.size(), 1u);
  EXPECT_EQ(p.pointToRecords.begin()->second, (std::set<int32_t>{9}));

  std::stringstream neg;
  BinIoUtils::writeInt32(neg, -RecordLinkagePackage::FORMAT_VERSION);
  BinIoUtils::writeInt32(neg, 1);
  pointOf('C').save(neg);
  BinIoUtils::writeInt32(neg, 1);
  BinIoUtils::writeInt32(neg, -5);
  // The stream also ends before any rule. Expecting invalid_argument, which is not a
  // runtime_error, shows that the index -5 is refused before the missing bytes are noticed.
  EXPECT_THROW(p.load(neg), std::invalid_argument);

  // A huge count over a short stream fails where the stream ends, without reserving for the count.
  std::stringstream shortStream;
  BinIoUtils::writeInt32(shortStream, -RecordLinkagePackage::FORMAT_VERSION);
  BinIoUtils::writeInt32(shortStream, 0x7fffffff);
  pointOf('D').save(shortStream);
  BinIoUtils::writeInt32(shortStream, 0x7fffffff);
  BinIoUtils::writeInt32(shortStream, 3);
  EXPECT_THROW(p.load(shortStream), std::runtime_error);
  // Neither refusal changed what the package held.
  ASSERT_EQ(p.pointToRecords.size(), 1u);
  EXPECT_EQ(p.pointToRecords.begin()->second, (std::set<int32_t>{9}));
}

TEST(RecordLinkagePackageTest, PackageOfAnotherVersionIsRefused)
{
  // A peer of version 1 ran the equality key's fields together: its points match none of ours, and the phase would
  // link nothing without a word. Its package has no mark (its entry count comes first).
  RecordLinkageConfig c = makeTestConfig();
  RecordLinkageRule rule(c);
  RecordLinkagePackage p(rule);
  p.pointToRecords[pointOf('A')] = {1};
  std::stringstream current;
  p.save(current);
  // Drops the 4-byte mark, so the body starts with the entry count, 1.
  const std::string body = current.str().substr(4);
  // Read as little-endian int32, the marks are -3 and -2147483648. The second has no positive
  // counterpart in int32, so the message can show 2147483648 only if the negation is done in a
  // wider type. The explicit lengths keep the zero bytes in the strings.
  for (const auto& [mark, version] : std::vector<std::pair<std::string, std::string>>{
           {"", "1"}, {std::string("\xfd\xff\xff\xff", 4), "3"}, {std::string("\0\0\0\x80", 4), "2147483648"}}) {
    std::stringstream other(mark + body);
    RecordLinkagePackage loaded(rule);
    // A point that the stream lacks makes even a partly applied load show up in the comparison
    // with the copy.
    loaded.pointToRecords[pointOf('Z')] = {5};
    const RecordLinkagePackage before = loaded;
    try {
      loaded.load(other);
      ADD_FAILURE() << "version " << version << " was loaded";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind("The record-linkage package is of version " + version +
                                                ", while this library reads version 2 only: ",
                                            0),
                0u)
          << e.what();
      EXPECT_NE(std::string(e.what()).find("Both parties must run the same library version."), std::string::npos);
    }
    EXPECT_TRUE(loaded == before);
  }
}

TEST(RecordLinkagePackageTest, DebugPrint)
{
  RecordLinkageConfig c = makeTestConfig();
  RecordLinkagePackage p{RecordLinkageRule(c)};
  p.pointToRecords[pointOf('0')] = {1, 2};
  std::ostringstream low;
  p.debugPrint("P", VERBOSITY_LOW, low);
  EXPECT_EQ(low.str(), "P:\nCurrent Rule:\nPoint-to-Records map [size= 1]:\n");
  std::ostringstream reg;
  p.debugPrint("", VERBOSITY_REGULAR, reg);
  std::string hex;
  // The character '0' is byte 0x30, so each of the 130 point bytes prints as "30".
  for (int i = 0; i < 130; ++i)
    hex += "30";
  EXPECT_NE(reg.str().find("\t{Point: " + hex + "\n\tRecords: 1, 2}\n\n"), std::string::npos);
}

} // namespace
} // namespace er
} // namespace ulvarix
