/*
 * Checks the way from a line of text to weighted shingles. A line is split into raw values, which
 * are kept for reports and equality keys, and a cleaned copy with nicknames resolved, which feeds
 * the shingles. Both tables must stay aligned by record index, also after the shuffle done while
 * reading a stream. The tests also pin which malformed lines and nickname files are refused, and
 * the Jaccard index computed on shingle lists.
 */
#include <cmath>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include "er/ErTestUtils.h"
#include "er/Preprocessor.h"

namespace ulvarix {
namespace er {
namespace {

using Values = std::vector<std::string>;

TEST(PreprocessorTest, ParsesQuotedAndPlainValues)
{
  RecordLinkageConfig c = makeTestConfig();
  Preprocessor p(c);
  // White space around the quoted value is dropped and doubled quotes become one. In the cleaned
  // copy the comma and the space merge into one space, and the closing quote leaves the space at
  // the end of "smith jr ".
  p.addRecordFromLine("   Anne-Marie ,\"Smith, \"\"Jr\"\"\" , 42");
  ASSERT_EQ(p.rawRecords.size(), 1u);
  EXPECT_EQ(p.rawRecords[0], (Values{"Anne-Marie", "Smith, \"Jr\"", "42"}));
  EXPECT_EQ(p.records[0], (Values{"anne marie", "smith jr ", "42"}));

  struct Case
  {
    const char* line;
    bool accepted;
    Values raw;
  };
  const std::vector<Case> cases = {
      // A line ending in a comma has an empty last value; backslashes are plain characters.
      {"a,b,", true, {"a", "b", ""}}, {"a,,c", true, {"a", "", "c"}}, {"a,b,c,", false, {}},
      {"a,b,c,d", false, {}},         {"\"x,y\",b,c", true, {"x,y", "b", "c"}},
      {"a\\b,\"c\\\",d", true, {"a\\b", "c\\", "d"}},
      {"\"open,b,c", false, {}}, // a quote left open
      {"\"Robert \"Bob\" Smith\",b,c", false, {}}, // a quote inside quotes not written as two
  };
  for (const Case& tc : cases) {
    // Each case gets a fresh object, so a refused line can be shown to leave no record behind.
    Preprocessor q(c);
    if (!tc.accepted) {
      EXPECT_ANY_THROW(q.addRecordFromLine(tc.line)) << tc.line;
      EXPECT_TRUE(q.records.empty());
      continue;
    }
    q.addRecordFromLine(tc.line);
    EXPECT_EQ(q.rawRecords.at(0), tc.raw) << tc.line;
  }

  RecordLinkageConfig two;
  two.setRecordsFields({"x", "y"}, "x");
  two.setNumBandsAndSizeBands(1, 1);
  Preprocessor q(two);
  EXPECT_NO_THROW(q.addRecordFromLine("a,b"));
  try {
    q.addRecordFromLine("a,b,");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Number of columns in the row doesn't match number of fields: line 1 has 3 values, while "
                           "the records have 2 fields.");
  }
}

TEST(PreprocessorTest, CleaningTable)
{
  RecordLinkageConfig c = makeTestConfig();
  Preprocessor p(c);
  // A run of characters other than ASCII letters and digits becomes one space, dropped at the
  // start but kept at the end: " J.R. " gives "j r ". The two bytes of an accented letter are such
  // a run too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Anne-Marie", "anne marie"}, {" J.R. ", "j r "}, {"--Ann", "ann"},
      {"Jos\xc3\xa9", "jos "},      {"  ", ""},         {"O'Brien  Jr", "o brien jr"},
  };
  for (const auto& tc : cases) {
    Values v = {tc.first};
    p.cleanElements(v);
    EXPECT_EQ(v[0], tc.second) << tc.first;
  }
}

TEST(PreprocessorTest, NicknamesApplyToTheNameFieldOnly)
{
  RecordLinkageConfig c = makeTestConfig();
  Preprocessor p(c);
  // Only "first" is the name field, so the Bob in the second column is lowered but not turned into
  // robert.
  p.addRecordFromLine(" Bob,Bob,Springfield");
  EXPECT_EQ(p.records[0], (Values{"robert", "bob", "springfield"}));
  EXPECT_EQ(p.rawRecords[0][0], "Bob") << "white space before a value is dropped";
}

TEST(PreprocessorTest, NicknameFileErrors)
{
  RecordLinkageConfig c = makeTestConfig();
  Preprocessor p(c);
  const std::string path = testing::TempDir() + "/ulvarix_er_nicks.csv";
  // The flag tells whether the file loads. A repeated nickname or a header alone is fine; an empty
  // file, a blank line, a missing comma or an empty name is refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"header\nbob,Robert\nbob,Rob\n", true}, {"", false},           {"header\n\nbob,x\n", false},
      {"header\r\n\r\nbob,x\r\n", false},
      {"header\nnocomma\n", false},            {"header\nbob,\n", false}, {"header only", true},
  };
  for (const auto& tc : cases) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path) << tc.first;
    if (tc.second) {
      EXPECT_NO_THROW(p.readNamesCsv(path)) << tc.first;
    } else {
      EXPECT_THROW(p.readNamesCsv(path), std::runtime_error) << tc.first;
    }
  }
  std::ofstream(path) << "header\nbob,Robert\nbob,Rob\n";
  p.readNamesCsv(path);
  // For a repeated nickname the last line wins.
  EXPECT_EQ(p.nickToName.at("bob"), "Rob");
  std::ofstream(path) << "header\r\nbob,Robert\r\nliz,Elizabeth";
  p.readNamesCsv(path);
  // The second file replaces Rob, its CR is not part of the name, and the last line counts without
  // a line end.
  EXPECT_EQ(p.nickToName.at("bob"), "Robert");
  EXPECT_EQ(p.nickToName.at("liz"), "Elizabeth");
  EXPECT_THROW(p.readNamesCsv(path + ".missing"), std::runtime_error);
}

TEST(PreprocessorTest, ReadingSkipsBlankLinesAndStopsAtCount)
{
  RecordLinkageConfig c = makeTestConfig();
  {
    Preprocessor p(c);
    std::istringstream in("a,b,c\nd,e,f\n\n  \ng,h,i\n");
    p.initFromStream(in, -1);
    EXPECT_EQ(p.records.size(), 3u);
    std::istringstream again("x,y,z\n");
    // An object that already holds records refuses a second stream.
    EXPECT_THROW(p.initFromStream(again, -1), std::runtime_error);
  }
  {
    Preprocessor p(c);
    std::istringstream in("a,b,c\nd,e,f\ng,h,i\nj,k,l\nm,n,o\n");
    p.initFromStream(in, 2);
    ASSERT_EQ(p.records.size(), 2u);
    // Records are shuffled, so only the set is compared: a count of 2 takes the first two lines,
    // not a random sample of all five.
    std::set<std::string> firsts = {p.records[0][0], p.records[1][0]};
    EXPECT_EQ(firsts, (std::set<std::string>{"a", "d"}));
    for (size_t i = 0; i < 2; ++i)
      EXPECT_EQ(p.records[i][1], p.rawRecords[i][1]) << "the shuffle keeps both tables aligned";
  }
  {
    Preprocessor p(c);
    std::istringstream in("a,b,c\n");
    p.initFromStream(in, 0);
    EXPECT_TRUE(p.records.empty());
  }
  {
    // CR LF and CR CR LF line ends: no CR is part of the last raw value; a quoted line break is part of a value;
    // a line of CR LF alone holds no record.
    Preprocessor p(c);
    std::istringstream in("a,b,c\r\nd,e,f\r\r\n\r\ng,\"h\r\nh\",i\r\n");
    p.initFromStream(in, -1);
    ASSERT_EQ(p.rawRecords.size(), 3u);
    for (const Values& raw : p.rawRecords)
      EXPECT_TRUE(raw[2] == "c" || raw[2] == "f" || (raw[2] == "i" && raw[1] == "h\nh")) << raw[2];
  }
  {
    // A wrong count of values names the line the record starts on.
    Preprocessor p(c);
    std::istringstream in("a,b,c\n\n\"d\ne\",f,g\nh,i\n");
    try {
      p.initFromStream(in, -1);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("line 5 has 2 values"), std::string::npos) << e.what();
    }
    // Two good records came before the faulty one, and neither is kept.
    EXPECT_TRUE(p.records.empty());
  }
}

TEST(PreprocessorTest, Shingles)
{
  RecordLinkageConfig c = makeTestConfig();
  Preprocessor p(c);
  Values out;
  // Each entry starts with the weight and the characters, followed by the group number. The text
  // is read as a ring, so five characters give five shingles and the last two wrap round: "cda"
  // and "dab".
  p.breakToShingles("ab-cd", 0, 1, 3, out);
  EXPECT_EQ(out, (Values{"1_ab-_0_0", "1_b-c_0_0_1", "1_-cd_0_1", "1_cda_0_1", "1_dab_0_1"}));
  out.clear();
  p.breakToShingles("", 0, 1, 3, out);
  EXPECT_TRUE(out.empty());
  // A value shorter than the shingle size still yields one: "a" wraps onto itself as "aa", with
  // weight 5 and group 2.
  p.breakToShingles("a", 2, 5, 3, out);
  EXPECT_EQ(out, (Values{"5_aa_2_0"}));
  EXPECT_THROW(p.breakToShingles("abc", 0, 1, 1, out), std::invalid_argument);

  p.addRecordFromLine("Ab,Cd,X");
  RecordLinkageRule rule(c);
  rule.setField("last", RL_RULE_SIMILAR, 1, 3);
  rule.setField("first", RL_RULE_SIMILAR, 1, 3);
  rule.setField("city", RL_RULE_SIMILAR, 2, 2);
  // Group 0 joins first and last in name order; group 1 is the city alone.
  EXPECT_EQ(p.breakToShinglesByRule(0, rule),
            (Values{"1_ab-_0_0", "1_b-c_0_0_1", "1_-cd_0_1", "1_cda_0_1", "1_dab_0_1", "2_xx_1_0"}));
  // The object holds one record, so index 1 is past the end.
  EXPECT_THROW(p.breakToShinglesByRule(1, rule), std::out_of_range);
  EXPECT_TRUE(p.breakToShinglesByRule(0, RecordLinkageRule(c)).empty());
}

TEST(PreprocessorTest, Jaccard)
{
  // Lists are compared as sets, so the duplicate counts once and the result is 1 / 1. The next
  // line shares 2 of 4 distinct entries, and two empty lists give 0 / 0, which is NaN.
  EXPECT_EQ(Preprocessor::Jaccard({"1_ab_0_0", "1_ab_0_0"}, {"1_ab_0_0"}, VERBOSITY_NONE), 1.0);
  EXPECT_DOUBLE_EQ(Preprocessor::Jaccard({"a", "b", "c"}, {"b", "c", "d"}, VERBOSITY_NONE), 0.5);
  EXPECT_TRUE(std::isnan(Preprocessor::Jaccard({}, {}, VERBOSITY_NONE)));
}

TEST(PreprocessorTest, RefusesIncompleteConfig) { EXPECT_THROW(Preprocessor{RecordLinkageConfig{}}, std::runtime_error); }

} // namespace
} // namespace er
} // namespace ulvarix
