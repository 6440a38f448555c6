/*
 * Checks the settings that both parties must share: field names, the name field, the band layout
 * and the min-hash coefficients derived from it. The setters validate their input,
 * isFullyInitialized tells whether fields and bands have both been set, and save and load carry
 * the whole through a byte stream. Equality covers what the parties must agree on and leaves out
 * local choices such as verbosity.
 */
#include <sstream>
#include <gtest/gtest.h>
#include "er/ErTestUtils.h"
#include "er/RecordLinkageConfig.h"

namespace ulvarix {
namespace er {
namespace {

TEST(RecordLinkageConfigTest, FullyInitializedNeedsFieldsAndPositiveBands)
{
  RecordLinkageConfig c;
  EXPECT_FALSE(c.isFullyInitialized());
  c.setRecordsFields({"name"}, "name");
  EXPECT_FALSE(c.isFullyInitialized());
  c.setNumBandsAndSizeBands(1, 1);
  EXPECT_TRUE(c.isFullyInitialized());
}

TEST(RecordLinkageConfigTest, BandCountsOutsideTheirRangeAreRefusedAndChangeNothing)
{
  RecordLinkageConfig c;
  c.setRecordsFields({"name"}, "name");
  c.setNumBandsAndSizeBands(4, 2);
  const std::vector<uint64_t> a = c.getMinHashA();
  // The product of the last pair passes 32 bits.
  const std::pair<int, int> refused[] = {{0, 5}, {-1, 5}, {-2, -3}, {4, 0}, {4, -1}, {4097, 1}, {65, 64}, {65536, 65536}};
  // The limit is on the product: 65 x 64 is 4160, above 4096. Each factor needs its own check as
  // well, since -2 x -3 is a positive 6 and 65536 x 65536 wraps to 0 in 32 bits.
  for (const auto& [nb, sb] : refused) {
    EXPECT_THROW(c.setNumBandsAndSizeBands(nb, sb), std::invalid_argument) << nb << " x " << sb;
    EXPECT_EQ(c.getNumBands(), 4);
    EXPECT_EQ(c.getSizeBands(), 2);
    EXPECT_EQ(c.getMinHashA(), a);
  }
  c.setNumBandsAndSizeBands(64, 64);
  EXPECT_EQ(c.getMinHashA().size(), static_cast<size_t>(RecordLinkageConfig::MAX_MIN_HASHES));
}

TEST(RecordLinkageConfigTest, CoefficientsAreTheFixedSequence)
{
  RecordLinkageConfig c;
  c.setNumBandsAndSizeBands(1, 2);
  EXPECT_EQ(c.getMinHashA(), (std::vector<uint64_t>{743041217351113454ULL, 1598905077367594326ULL}));
  EXPECT_EQ(c.getMinHashB(), (std::vector<uint64_t>{321129111929374709ULL, 2293171702468444171ULL}));
  // Growing the layout appends to the sequence: entries 2 and 3 are new, and the first two stay as
  // they were.
  c.setNumBandsAndSizeBands(2, 2);
  EXPECT_EQ(c.getMinHashA()[2], 1948195950593570467ULL);
  EXPECT_EQ(c.getMinHashB()[2], 2100980735251350371ULL);
  EXPECT_EQ(c.getMinHashA()[3], 2239936831985820734ULL);
  EXPECT_EQ(c.getMinHashB()[3], 1993775658323819620ULL);

  // The first 20 coefficients must not depend on the total, whether 20 or 25 are made.
  RecordLinkageConfig small, large;
  small.setNumBandsAndSizeBands(4, 5);
  large.setNumBandsAndSizeBands(5, 5);
  // Coefficients lie at or below 2^61 - 1; those of A must also be at least 1.
  const uint64_t top = (uint64_t(1) << 61) - 1;
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(small.getMinHashA()[i], large.getMinHashA()[i]);
    EXPECT_EQ(small.getMinHashB()[i], large.getMinHashB()[i]);
  }
  for (size_t i = 0; i < 25; ++i) {
    EXPECT_GE(large.getMinHashA()[i], 1u);
    EXPECT_LE(large.getMinHashA()[i], top);
    EXPECT_LE(large.getMinHashB()[i], top);
  }
}

TEST(RecordLinkageConfigTest, FieldListErrors)
{
  RecordLinkageConfig c;
  // The inner handler checks the text and throws again, so that the outer macro can check the
  // type.
  EXPECT_THROW(
      {
        try {
          c.setRecordsFields({}, "x");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "fieldsNames is empty.");
          throw;
        }
      },
      std::runtime_error);
  c.setRecordsFields({"a", "b"}, "b");
  EXPECT_THROW(c.setRecordsFields({"c", "d"}, "x"), std::runtime_error);
  // The title is looked up after the list has been stored, so the refused call leaves the new
  // fields together with the old title.
  EXPECT_EQ(c.getFieldsNames(), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(c.getTitleOfNameField(), "b");
}

TEST(RecordLinkageConfigTest, CopyCompareSaveLoad)
{
  RecordLinkageConfig c = makeTestConfig();
  RecordLinkageConfig copy(c);
  copy.setVerbosity(VERBOSITY_LOW);
  EXPECT_TRUE(copy == c);
  // A copy gets a curve group of its own, so neither object frees the one the other uses.
  EXPECT_NE(copy.getEcGroup(), c.getEcGroup());

  RecordLinkageConfig other = makeTestConfig();
  // The same names in another order make a different configuration, and so does another name field
  // below.
  other.setRecordsFields({"last", "first", "city"}, "first");
  EXPECT_TRUE(other != c);
  other = c;
  other.setRecordsFields({"first", "last", "city"}, "last");
  EXPECT_TRUE(other != c);

  RecordLinkageConfig& self = copy;
  copy = self;
  EXPECT_TRUE(copy == c);

  std::stringstream ss;
  const std::streamoff written = c.save(ss);
  RecordLinkageConfig loaded;
  // load returns the number of bytes it consumed, which must equal what save reported.
  EXPECT_EQ(loaded.load(ss), written);
  EXPECT_TRUE(loaded == c);
}

TEST(RecordLinkageConfigTest, LoadBoundsNameLengths)
{
  // 10240 is the longest name load accepts. save writes the longer one without complaint, so the
  // limit guards reading only.
  for (size_t len : {size_t(10240), size_t(10241)}) {
    RecordLinkageConfig c;
    const std::string name(len, 'n');
    c.setRecordsFields({name}, name);
    c.setNumBandsAndSizeBands(1, 1);
    std::stringstream ss;
    c.save(ss);
    RecordLinkageConfig loaded;
    if (len == 10240) {
      loaded.load(ss);
      EXPECT_TRUE(loaded == c);
    } else {
      EXPECT_THROW(loaded.load(ss), std::runtime_error);
    }
  }
}

TEST(RecordLinkageConfigTest, DebugPrint)
{
  RecordLinkageConfig c = makeTestConfig(3, 2);
  std::ostringstream out;
  c.debugPrint("", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "RecordLinkageConfig\nnumber of bands: 3\nhashes per band: 2\n");
  std::ostringstream none;
  c.debugPrint("x", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

} // namespace
} // namespace er
} // namespace ulvarix
